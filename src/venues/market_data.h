#pragma once
// Market records as the MT5 bridge service publishes them in market.json, and as
// every other venue adapter fills them: one snapshot of a symbol with its quote,
// its bar lists per timeframe (oldest first) and the symbol's trading rules.
//
// Each record keeps the keys it does not name in `extra`, in their order, so a
// snapshot is handed on with every key the service wrote. to_json() writes the
// named keys first, in the order of the mailbox record, then `extra`.
//
// from_json() throws foundation::ValueError when the value is not an object or a
// bar lacks a readable time or price: such a snapshot cannot be analysed and is
// treated like a file that did not parse.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace qv::venues {

// One bar. `time` is the bar's open time in epoch seconds; after the bridge has
// read the file it is UTC, `time_source` holds the value as the service delivered
// it and `time_utc` repeats `time`.
struct PriceBar {
  long long time = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;  // tick volume on MT5; 0 when the bar carries none
  std::optional<Json> time_source;
  std::optional<long long> time_utc;
  // delta, delta_ratio, close_time, ...; null when the bar carries no other key
  // (operator[] makes it an object).
  Json extra;

  // A number among the extra keys (delta, delta_ratio, ...), read as values.h reads it.
  std::optional<double> number(std::string_view key) const;

  static PriceBar from_json(const Json& value);
  // The same, taking what it keeps out of `value` rather than copying it.
  static PriceBar from_json(Json&& value);
  Json to_json() const;
};

// MT5 symbol properties. A property the service did not send (or sent in a form
// that does not read as a number) is absent: the consumers pick the first present
// of calculated_tick_loss, tick_value_loss, tick_value, tick_value_profit.
struct SymbolRules {
  std::optional<double> tick_size;
  std::optional<double> point;
  std::optional<long long> digits;
  std::optional<long long> stops_level_points;  // minimum stop distance in points
  std::optional<long long> freeze_level_points;
  std::optional<long long> spread_points;
  std::optional<double> volume_min;
  std::optional<double> volume_max;
  std::optional<double> volume_step;
  std::optional<double> tick_value;
  std::optional<double> tick_value_profit;
  std::optional<double> tick_value_loss;
  std::optional<double> calculated_tick_loss;  // loss of one tick on one lot
  std::optional<double> contract_size;
  Json extra = Json::object();

  // A value that is not an object gives empty rules.
  static SymbolRules from_json(const Json& value);
  Json to_json() const;
};

// How the bar times were brought to UTC. The service may send an object holding
// only its offset; the bridge sets all three keys when it reads the file.
struct TimeNormalization {
  std::string source;  // "broker_server_epoch" or "utc_epoch"; empty when not set
  std::optional<double> broker_utc_offset_seconds;
  std::optional<long long> heartbeat_utc;
  Json extra = Json::object();

  static TimeNormalization from_json(const Json& value);
  Json to_json() const;
};

struct MarketSnapshot {
  std::string symbol;
  double bid = 0.0;  // 0 when missing or unreadable (never an executable quote)
  double ask = 0.0;
  // The service's write time, epoch seconds or milliseconds ("timestamp", else
  // "timestamp_utc"); written back as "timestamp".
  std::optional<double> timestamp;
  // The offset the service declared, as delivered (present but unreadable reads 0).
  std::optional<double> broker_utc_offset_seconds;
  std::string source;  // "MT5 Broker" once the bridge has read it; empty when not given
  std::vector<PriceBar> m1, m5, m15, h1, h4, d1;
  SymbolRules symbol_rules;

  // Added by the bridge when it reads the file.
  std::optional<double> quote_age_seconds;
  std::optional<long long> latest_bar_age_seconds;
  std::optional<long long> bar_clock_skew_seconds;
  std::optional<long long> latest_bar_time_utc;
  std::string latest_bar_time_beijing;  // "2026-03-10T12:05:00+08:00"; empty when not set
  std::optional<TimeNormalization> time_normalization;

  // The time-aligned order flow a caller may add: the delta module's OrderFlowDelta
  // record as JSON (that module owns its shape).
  std::optional<Json> external_time_aligned_order_flow;

  Json extra = Json::object();

  // The six bar lists by their keys "m1" ... "d1", in that order.
  static constexpr std::string_view kTimeframes[] = {"m1", "m5", "m15", "h1", "h4", "d1"};
  std::vector<PriceBar>& bars(std::string_view timeframe);
  const std::vector<PriceBar>& bars(std::string_view timeframe) const;

  static MarketSnapshot from_json(const Json& value);
  // The same, taking the bars out of `value` rather than copying them.
  static MarketSnapshot from_json(Json&& value);
  Json to_json() const;
  // to_json() without the six bar lists: every other key, in the same order.
  Json to_json_without_bars() const;

 private:
  Json to_json(bool with_bars) const;
};

}  // namespace qv::venues
