/*
 * Converts market data between JSON and typed bars, symbol rules, time normalization and whole
 * snapshots. Reading a snapshot fills its bar lists first, then its header, and keys without a
 * typed field go into `extra`; writing emits the typed fields and then fills in what `extra` still
 * holds. Strictness differs by level: a bar without a readable time or price throws ValueError and
 * so rejects the whole snapshot, while an unreadable header number is left unset or becomes 0. The
 * rvalue overloads move the bars' own JSON objects into `extra` instead of copying them, so the
 * value passed in is used up.
 */
#include "venues/market_data.h"

#include <cmath>
#include <initializer_list>
#include <utility>

#include "foundation/errors.h"
#include "foundation/values.h"

namespace qv::venues {
namespace {

using foundation::read_finite;
using foundation::read_number;
using foundation::read_whole;

// A null member counts as absent, so the readers below treat {"bid": null} and {} alike.
bool has(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

template <std::size_t N>
bool named(std::string_view key, const std::string_view (&names)[N]) {
  for (auto name : names) {
    if (key == name) return true;
  }
  return false;
}

// Text is taken without its JSON quotes, null gives "", and a number or other value goes through
// the foundation's text form.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return foundation::to_text(value);
}

// Empty for an absent or null member; whether a present one counts is left to read_finite.
// SymbolRules and the snapshot header use this for fields that may be missing, so a caller can
// tell "not given" from 0.
std::optional<double> optional_finite(const Json& object, const char* key) {
  if (!has(object, key)) return std::nullopt;
  return read_finite(object.at(key));
}

std::optional<long long> optional_whole(const Json& object, const char* key) {
  if (!has(object, key)) return std::nullopt;
  return read_whole(object.at(key));
}

// A declared offset that is present counts, even when it does not read (it then
// counts 0), so an unreadable value never falls through to another source.
std::optional<double> optional_declared(const Json& object, const char* key) {
  // Only absence or null gives an empty result: "abc" reads as 0.0, whereas optional_finite would
  // go by what read_finite makes of it.
  if (!has(object, key)) return std::nullopt;
  return read_number(object.at(key)).value_or(0.0);
}

// Epoch values stay integers in the text when they are whole.
Json epoch_json(double value) {
  // The limit lies just under 2^53 (about 9.007e15), up to which a double holds each whole number
  // exactly, so the cast loses nothing. 1700000000.0 becomes 1700000000, while 1700000000.5 stays
  // a double. The finite test comes first because casting NaN or infinity to an integer is
  // undefined.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) {
    return static_cast<long long>(value);
  }
  return value;
}

template <typename T>
void put(Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// A missing or non-array member gives an empty list, but one malformed element throws out of the
// loop and the bars read before it are lost.
std::vector<PriceBar> bar_list(const Json& object, const char* key) {
  std::vector<PriceBar> bars;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return bars;
  bars.reserve(it->size());
  for (const auto& item : *it) bars.push_back(PriceBar::from_json(item));
  return bars;
}

Json bar_list_json(const std::vector<PriceBar>& bars) {
  Json list = Json::array();
  for (const auto& bar : bars) list.push_back(bar.to_json());
  return list;
}

// The one exit for an unusable bar, shared by both from_json overloads and priced(), so callers
// see the same ValueError whether the item is no object or lacks a price.
[[noreturn]] void bad_bar() { throw foundation::ValueError("行情K线缺少有效的时间或价格"); }

// Must stay in step with SymbolRules::from_json and to_json: a key listed here is kept out of
// `extra`, so one without a typed field would vanish on the way through.
constexpr std::string_view kRuleKeys[] = {"tick_size",
                                          "point",
                                          "digits",
                                          "stops_level_points",
                                          "freeze_level_points",
                                          "spread_points",
                                          "volume_min",
                                          "volume_max",
                                          "volume_step",
                                          "tick_value",
                                          "tick_value_profit",
                                          "tick_value_loss",
                                          "calculated_tick_loss",
                                          "contract_size"};

constexpr std::string_view kNormalizationKeys[] = {"source", "broker_utc_offset_seconds",
                                                   "heartbeat_utc"};

// The keys read_header or the bar loops handle, kept out of `extra`. The six timeframes are listed
// so that the bar arrays are not also copied there; in the rvalue overload those arrays have
// already been moved from by then.
constexpr std::string_view kSnapshotKeys[] = {"symbol",
                                              "bid",
                                              "ask",
                                              "timestamp",
                                              "timestamp_utc",
                                              "broker_utc_offset_seconds",
                                              "source",
                                              "m1",
                                              "m5",
                                              "m15",
                                              "h1",
                                              "h4",
                                              "d1",
                                              "symbol_rules",
                                              "quote_age_seconds",
                                              "latest_bar_age_seconds",
                                              "bar_clock_skew_seconds",
                                              "latest_bar_time_utc",
                                              "latest_bar_time_beijing",
                                              "time_normalization",
                                              "external_time_aligned_order_flow"};

}  // namespace

// ---- PriceBar ----

std::optional<double> PriceBar::number(std::string_view key) const {
  // Looks only among the unnamed keys: "close" or "volume" of a parsed bar is not found here,
  // since those went into fields. `extra` is not an object when the bar had no other key, hence
  // the check before find.
  if (!extra.is_object()) return std::nullopt;
  auto it = extra.find(std::string(key));
  if (it == extra.end()) return std::nullopt;
  return read_finite(*it);
}

namespace {

// A JSON number takes the short way; text and the rest go through the reader.
std::optional<double> bar_number(const Json& item) {
  if (const auto* x = item.get_ptr<const Json::number_float_t*>()) {
    return std::isfinite(*x) ? std::optional<double>(*x) : std::nullopt;
  }
  if (const auto* i = item.get_ptr<const Json::number_integer_t*>()) return static_cast<double>(*i);
  return read_finite(item);
}

// Named keys have a field in PriceBar; Other marks the ones that travel in `extra`.
enum class BarKey { Time, Open, High, Low, Close, Volume, TimeSource, TimeUtc, Other };

// By length first: every key of every bar passes here.
BarKey bar_key(std::string_view key) {
  // Each name sits under its own length, so a key costs at most three comparisons and usually one
  // or none. A new named key has to go under the case of its exact length, or it silently ends up
  // as Other.
  switch (key.size()) {
    case 3:
      return key == "low" ? BarKey::Low : BarKey::Other;
    case 4:
      if (key == "time") return BarKey::Time;
      if (key == "open") return BarKey::Open;
      return key == "high" ? BarKey::High : BarKey::Other;
    case 5:
      return key == "close" ? BarKey::Close : BarKey::Other;
    case 6:
      return key == "volume" ? BarKey::Volume : BarKey::Other;
    case 8:
      return key == "time_utc" ? BarKey::TimeUtc : BarKey::Other;
    case 11:
      return key == "time_source" ? BarKey::TimeSource : BarKey::Other;
    default:
      return BarKey::Other;
  }
}

}  // namespace

namespace {

// Holds the required values apart from the bar while its keys are read, because the bar's plain
// numbers could not show which of them were missing. priced() checks and copies them.
struct BarPrices {
  std::optional<double> time, open, high, low, close;
};

// One named key of a bar into the bar.
void read_named(BarKey kind, const Json& item, PriceBar& bar, BarPrices& prices) {
  switch (kind) {
    case BarKey::Time:
      prices.time = bar_number(item);
      break;
    case BarKey::Open:
      prices.open = bar_number(item);
      break;
    case BarKey::High:
      prices.high = bar_number(item);
      break;
    case BarKey::Low:
      prices.low = bar_number(item);
      break;
    case BarKey::Close:
      prices.close = bar_number(item);
      break;
    case BarKey::Volume:
      // Volume is optional: null leaves the bar's default and an unreadable value counts as 0, so
      // volume alone never rejects a bar.
      if (!item.is_null()) bar.volume = bar_number(item).value_or(0.0);
      break;
    case BarKey::TimeSource:
      // Kept as raw JSON, null included, so to_json writes back what was read; time_utc below
      // skips null instead.
      bar.time_source = item;
      break;
    case BarKey::TimeUtc:
      if (!item.is_null()) bar.time_utc = read_whole(item);
      break;
    case BarKey::Other:
      break;
  }
}

PriceBar& priced(PriceBar& bar, const BarPrices& p) {
  // The bound stays below 2^63 (about 9.22e18), so the cast to long long on the next line is
  // defined. Fractions are cut toward zero: 1700000000.9 becomes 1700000000. Only presence is
  // checked here, not whether high and low fit the other prices.
  if (!p.time || std::fabs(*p.time) >= 9.0e18 || !p.open || !p.high || !p.low || !p.close) bad_bar();
  bar.time = static_cast<long long>(std::trunc(*p.time));
  bar.open = *p.open;
  bar.high = *p.high;
  bar.low = *p.low;
  bar.close = *p.close;
  return bar;
}

}  // namespace

// One pass over the bar's keys: a market holds thousands of bars, so the other
// keys go into `extra` without a lookup (an object's keys are unique) and with
// room made once.
PriceBar PriceBar::from_json(const Json& value) {
  if (!value.is_object()) bad_bar();
  PriceBar bar;
  BarPrices prices;
  const auto& keys = value.get_ref<const Json::object_t&>();
  std::size_t left = keys.size();
  for (const auto& [key, item] : keys) {
    // Counts the keys after the current one, so the reserve below fits the rest. With 10 keys and
    // the first unnamed one in seventh place, `left` is 3 and room is made for 4.
    --left;
    const BarKey kind = bar_key(key);
    if (kind != BarKey::Other) {
      read_named(kind, item, bar, prices);
      continue;
    }
    if (!bar.extra.is_object()) {
      bar.extra = Json::object();
      bar.extra.get_ref<Json::object_t&>().reserve(left + 1);
    }
    // emplace_back skips the search for an existing key that operator[] would make; that is
    // correct only because the source object's keys are unique.
    bar.extra.get_ref<Json::object_t&>().emplace_back(key, item);
  }
  return priced(bar, prices);
}

// A bar whose other keys all follow its named ones (as the service writes
// them) keeps its own object as `extra`, with the named keys cut off the front;
// otherwise the other keys are moved into a new one.
PriceBar PriceBar::from_json(Json&& value) {
  if (!value.is_object()) bad_bar();
  auto& keys = value.get_ref<Json::object_t&>();
  PriceBar bar;
  BarPrices prices;
  std::size_t others = 0;
  // Set once a named key follows an unnamed one. Order time, open, x, y leaves it false, and
  // cutting the front is enough; time, x, open sets it, since `open` would be left inside `extra`.
  bool interleaved = false;
  auto first_other = keys.end();
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    const BarKey kind = bar_key(it->first);
    if (kind == BarKey::Other) {
      if (others++ == 0) first_other = it;
      continue;
    }
    interleaved = interleaved || others > 0;
    read_named(kind, it->second, bar, prices);
  }
  // Runs before anything is erased or moved, so a bar that is rejected leaves the caller's JSON
  // untouched.
  priced(bar, prices);
  if (others == 0) return bar;
  if (!interleaved) {
    // `first_other` is still valid because the loop above changed nothing in the object. The erase
    // has to come before the move, which hands the remaining keys over to `extra`.
    keys.erase(keys.begin(), first_other);
    bar.extra = std::move(value);
    return bar;
  }
  bar.extra = Json::object();
  auto& extra = bar.extra.get_ref<Json::object_t&>();
  extra.reserve(others);
  for (auto& [key, item] : keys) {
    // Classifies each key a second time, as the first pass kept only a count and the first
    // position; the values are moved, not copied.
    if (bar_key(key) == BarKey::Other) extra.emplace_back(key, std::move(item));
  }
  return bar;
}

// Recent bars of every summary pass through here: the named keys are appended
// without a lookup, into room made once.
Json PriceBar::to_json() const {
  Json out = Json::object();
  auto& keys = out.get_ref<Json::object_t&>();
  // Eight is the number of named keys at most; time_source and time_utc may stay unwritten.
  keys.reserve(8 + (extra.is_object() ? extra.size() : 0));
  keys.emplace_back("time", time);
  keys.emplace_back("open", open);
  keys.emplace_back("high", high);
  keys.emplace_back("low", low);
  keys.emplace_back("close", close);
  keys.emplace_back("volume", volume);
  if (time_source) keys.emplace_back("time_source", *time_source);
  if (time_utc) keys.emplace_back("time_utc", *time_utc);
  if (!extra.is_object()) return out;
  // An extra key never replaces a named one that was written.
  for (const auto& [key, item] : extra.get_ref<const Json::object_t&>()) {
    // Since emplace_back does not look for duplicates, this test alone keeps the keys unique. A
    // "close" in `extra` is always dropped because the field was written, whereas a "time_utc"
    // there is passed on when the bar has no time_utc of its own.
    const BarKey named_key = bar_key(key);
    const bool written = named_key == BarKey::TimeSource ? time_source.has_value()
                         : named_key == BarKey::TimeUtc  ? time_utc.has_value()
                                                         : named_key != BarKey::Other;
    if (!written) keys.emplace_back(key, item);
  }
  return out;
}

// ---- SymbolRules ----

SymbolRules SymbolRules::from_json(const Json& value) {
  SymbolRules rules;
  // A value that is no object yields rules with no typed field set rather than an error, so bad
  // rules do not reject the snapshot.
  if (!value.is_object()) return rules;
  rules.tick_size = optional_finite(value, "tick_size");
  rules.point = optional_finite(value, "point");
  rules.digits = optional_whole(value, "digits");
  rules.stops_level_points = optional_whole(value, "stops_level_points");
  rules.freeze_level_points = optional_whole(value, "freeze_level_points");
  rules.spread_points = optional_whole(value, "spread_points");
  rules.volume_min = optional_finite(value, "volume_min");
  rules.volume_max = optional_finite(value, "volume_max");
  rules.volume_step = optional_finite(value, "volume_step");
  rules.tick_value = optional_finite(value, "tick_value");
  rules.tick_value_profit = optional_finite(value, "tick_value_profit");
  rules.tick_value_loss = optional_finite(value, "tick_value_loss");
  rules.calculated_tick_loss = optional_finite(value, "calculated_tick_loss");
  rules.contract_size = optional_finite(value, "contract_size");
  // Broker fields without a typed member survive here, and to_json adds them back after the typed
  // ones.
  rules.extra = foundation::members_except(value, kRuleKeys);
  return rules;
}

Json SymbolRules::to_json() const {
  Json out = Json::object();
  put(out, "tick_size", tick_size);
  put(out, "point", point);
  put(out, "digits", digits);
  put(out, "stops_level_points", stops_level_points);
  put(out, "freeze_level_points", freeze_level_points);
  put(out, "spread_points", spread_points);
  put(out, "volume_min", volume_min);
  put(out, "volume_max", volume_max);
  put(out, "volume_step", volume_step);
  put(out, "tick_value", tick_value);
  put(out, "tick_value_profit", tick_value_profit);
  put(out, "tick_value_loss", tick_value_loss);
  put(out, "calculated_tick_loss", calculated_tick_loss);
  put(out, "contract_size", contract_size);
  foundation::add_missing_members(out, extra);
  return out;
}

// ---- TimeNormalization ----

TimeNormalization TimeNormalization::from_json(const Json& value) {
  TimeNormalization normalization;
  if (!value.is_object()) return normalization;
  if (has(value, "source")) normalization.source = text_of(value.at("source"));
  // Read as declared, so an unreadable offset counts 0 instead of looking absent; the heartbeat
  // below simply stays empty when it is missing.
  normalization.broker_utc_offset_seconds = optional_declared(value, "broker_utc_offset_seconds");
  normalization.heartbeat_utc = optional_whole(value, "heartbeat_utc");
  normalization.extra = foundation::members_except(value, kNormalizationKeys);
  return normalization;
}

Json TimeNormalization::to_json() const {
  Json out = Json::object();
  // An empty source is left out, so text that was never given does not come back as "".
  if (!source.empty()) out["source"] = source;
  if (broker_utc_offset_seconds) {
    out["broker_utc_offset_seconds"] = epoch_json(*broker_utc_offset_seconds);
  }
  put(out, "heartbeat_utc", heartbeat_utc);
  foundation::add_missing_members(out, extra);
  return out;
}

// ---- MarketSnapshot ----

std::vector<PriceBar>& MarketSnapshot::bars(std::string_view timeframe) {
  // Reuses the const lookup so the timeframe names are matched in one place. Casting the const
  // away is well defined because this overload is only reached through a non-const snapshot.
  return const_cast<std::vector<PriceBar>&>(std::as_const(*this).bars(timeframe));
}

const std::vector<PriceBar>& MarketSnapshot::bars(std::string_view timeframe) const {
  if (timeframe == "m1") return m1;
  if (timeframe == "m5") return m5;
  if (timeframe == "m15") return m15;
  if (timeframe == "h1") return h1;
  if (timeframe == "h4") return h4;
  if (timeframe == "d1") return d1;
  // An unknown name throws instead of giving an empty list, so each entry of kTimeframes needs a
  // branch here or reading and writing a snapshot would fail.
  throw foundation::ValueError("未知的K线周期：" + std::string(timeframe));
}

namespace {

// Everything of a snapshot but its bars.
void read_header(MarketSnapshot& snapshot, const Json& value) {
  if (has(value, "symbol")) snapshot.symbol = text_of(value.at("symbol"));
  // A missing or null price keeps the snapshot's default, and an unreadable one becomes 0.0, so a
  // reader has to treat 0 as "no quote".
  if (has(value, "bid")) snapshot.bid = foundation::finite_or(value.at("bid"), 0.0);
  if (has(value, "ask")) snapshot.ask = foundation::finite_or(value.at("ask"), 0.0);
  // The choice goes by presence, not by readability: timestamp_utc is used only when timestamp is
  // absent or null, and an unreadable timestamp does not fall back to it.
  snapshot.timestamp = has(value, "timestamp") ? optional_finite(value, "timestamp")
                                               : optional_finite(value, "timestamp_utc");
  snapshot.broker_utc_offset_seconds = optional_declared(value, "broker_utc_offset_seconds");
  if (has(value, "source")) snapshot.source = text_of(value.at("source"));
  if (has(value, "symbol_rules"))
    snapshot.symbol_rules = SymbolRules::from_json(value.at("symbol_rules"));
  snapshot.quote_age_seconds = optional_finite(value, "quote_age_seconds");
  snapshot.latest_bar_age_seconds = optional_whole(value, "latest_bar_age_seconds");
  snapshot.bar_clock_skew_seconds = optional_whole(value, "bar_clock_skew_seconds");
  snapshot.latest_bar_time_utc = optional_whole(value, "latest_bar_time_utc");
  if (has(value, "latest_bar_time_beijing")) {
    snapshot.latest_bar_time_beijing = text_of(value.at("latest_bar_time_beijing"));
  }
  // Anything but an object leaves the field unset and is not kept in `extra` either, because its
  // key is in kSnapshotKeys.
  if (has(value, "time_normalization") && value.at("time_normalization").is_object()) {
    snapshot.time_normalization = TimeNormalization::from_json(value.at("time_normalization"));
  }
  if (has(value, "external_time_aligned_order_flow")) {
    snapshot.external_time_aligned_order_flow = value.at("external_time_aligned_order_flow");
  }
  snapshot.extra = foundation::members_except(value, kSnapshotKeys);
  // With both times given, only `timestamp` has a field, so timestamp_utc is put back into `extra`
  // to survive a round trip. When timestamp_utc came alone it already filled the field, and
  // to_json writes it as "timestamp".
  if (has(value, "timestamp") && has(value, "timestamp_utc")) {
    snapshot.extra["timestamp_utc"] = value.at("timestamp_utc");
  }
}

}  // namespace

MarketSnapshot MarketSnapshot::from_json(const Json& value) {
  if (!value.is_object()) throw foundation::ValueError("行情数据不是JSON对象");
  MarketSnapshot snapshot;
  for (auto timeframe : kTimeframes) {
    // The temporary string lives until the end of this full statement, which covers the whole
    // bar_list call that uses its pointer.
    snapshot.bars(timeframe) = bar_list(value, std::string(timeframe).c_str());
  }
  read_header(snapshot, value);
  return snapshot;
}

MarketSnapshot MarketSnapshot::from_json(Json&& value) {
  if (!value.is_object()) throw foundation::ValueError("行情数据不是JSON对象");
  MarketSnapshot snapshot;
  for (auto timeframe : kTimeframes) {
    auto it = value.find(std::string(timeframe));
    if (it == value.end() || !it->is_array()) continue;
    std::vector<PriceBar>& bars = snapshot.bars(timeframe);
    bars.reserve(it->size());
    // Each bar is handed over by move, so its object can become the bar's `extra`; a bar that
    // throws here leaves the earlier items of `value` already used up.
    for (Json& item : *it) bars.push_back(PriceBar::from_json(std::move(item)));
  }
  // Works on `value` after the bars were moved out, which is fine because the header reads none of
  // the timeframe keys.
  read_header(snapshot, value);
  return snapshot;
}

Json MarketSnapshot::to_json() const { return to_json(true); }

Json MarketSnapshot::to_json_without_bars() const { return to_json(false); }

Json MarketSnapshot::to_json(bool with_bars) const {
  Json out = Json::object();
  out["symbol"] = symbol;
  out["bid"] = bid;
  out["ask"] = ask;
  if (timestamp) out["timestamp"] = epoch_json(*timestamp);
  if (broker_utc_offset_seconds) {
    out["broker_utc_offset_seconds"] = epoch_json(*broker_utc_offset_seconds);
  }
  if (!source.empty()) out["source"] = source;
  for (auto timeframe : kTimeframes) {
    // With bars, each timeframe is written even when empty, as []; without bars the keys are left
    // out entirely.
    if (with_bars) out[std::string(timeframe)] = bar_list_json(bars(timeframe));
  }
  out["symbol_rules"] = symbol_rules.to_json();
  put(out, "quote_age_seconds", quote_age_seconds);
  put(out, "latest_bar_age_seconds", latest_bar_age_seconds);
  put(out, "bar_clock_skew_seconds", bar_clock_skew_seconds);
  put(out, "latest_bar_time_utc", latest_bar_time_utc);
  if (!latest_bar_time_beijing.empty()) out["latest_bar_time_beijing"] = latest_bar_time_beijing;
  if (time_normalization) out["time_normalization"] = time_normalization->to_json();
  if (external_time_aligned_order_flow) {
    out["external_time_aligned_order_flow"] = *external_time_aligned_order_flow;
  }
  // Without bars, timeframe keys are also cut from `extra`, or bars stored there would slip into
  // the output. Parsing never puts them there, so this matters for an `extra` filled in another
  // way.
  if (with_bars || !extra.is_object()) {
    foundation::add_missing_members(out, extra);
  } else {
    foundation::add_missing_members(out, foundation::members_except(extra, kTimeframes));
  }
  return out;
}

}  // namespace qv::venues
