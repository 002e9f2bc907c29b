#pragma once
// Supervision of the trader's own trades: the failure kinds the loop backs off
// from, the back-off table, and what a cancel sent to the bridge came to.
// Everything here is pure; the engine applies it (supervision*.cpp).
#include <optional>
#include <string>

#include "foundation/decimal.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "venues/market_data.h"

namespace qv::pure_ai {

// The bridge is offline where a pass needs it online.
class BridgeOfflineError : public foundation::Error {
 public:
  using foundation::Error::Error;
  const char* type_name() const noexcept override { return "BridgeOfflineError"; }
};
// The bridge's chart symbol is not the configured one.
class SymbolMismatchError : public foundation::Error {
 public:
  using foundation::Error::Error;
  const char* type_name() const noexcept override { return "SymbolMismatchError"; }
};

// The HTTP status a provider failure reports in its category ("[AI HTTP错误] HTTP 402；…"),
// 0 for any other failure.
int provider_http_status(const std::exception& error);

// One row of the loop's back-off table.
struct Backoff {
  double delay_seconds = 0.0;
  std::string mode;
  std::string message;
  std::string log_line;  // what the application log gets
  enum class Level { kInfo, kWarn, kError } level = Level::kWarn;
};

// The row for a failure of one pass. The row is chosen by the failure's type
// (and a provider failure's HTTP status), never by digits in the explained
// text: a price such as 1.4020 must not read as a payment failure. `failures`
// is the consecutive-failure count after this one (1..5), `safety_minutes`
// the profile's safety pause, `plan_retry_seconds` the plan-refusal delay for
// this failure's text.
Backoff backoff_for(const std::exception& error, const std::string& explained, int failures,
                    int safety_minutes, int plan_retry_seconds);

// What a cancel of the origin's pending orders came to.
struct CancelResult {
  bool sent = false;       // the command was answered (or its outcome read back)
  bool succeeded = false;  // answered with success, or confirmed by a fresh read
  std::string error;       // the failure text when not succeeded
  long long positions = 0, orders = 0;  // the origin's counts after the command
  Json ack = Json::object();
};

// What the entry counter keeps of one record file: a closed trade's fill time
// and identity, or an orders-log event's kind, time and identity.
struct EntryRecordNote {
  bool fill = false;  // a closed trade, or an "entry_filled" event
  std::optional<double> time;
  std::string id;
};

// The hybrid volume after the share AI3 approved: below 1 the volume times the
// factor floored to the step (volume_step, else volume_min, else 0.01), never
// below the minimum (volume_min, else the step).
foundation::Decimal hybrid_sized_volume(const foundation::Decimal& volume, double factor,
                                        const venues::SymbolRules& rules);

}  // namespace qv::pure_ai
