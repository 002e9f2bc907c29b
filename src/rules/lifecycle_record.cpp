/*
 * Builds and updates the JSON record of one trade, from the decision through submission, fill and
 * price samples to the confirmed close. The update steps take the record by value and return the
 * changed one, so a caller has to store the result. A fill writes the entry price, side and time
 * that later samples, movements and checks measure from, and it should therefore come before the
 * samples. Closing turns the record into its final form: it settles costs and result, judges
 * whether the trade is fit for learning, and drops the raw samples. Times come in as arguments.
 */
#include "rules/lifecycle_record.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/lifecycle_risk.h"

namespace qv::rules {

using foundation::finite_or;
using foundation::iso_utc;
using foundation::read_finite;

namespace {

// Samples are bounded by age and by count. With more than 600 inside the time window, the oldest
// go first.
constexpr std::size_t kMaxSamples = 600;
// Sixteen minutes. A sample exactly this old is still kept.
constexpr double kSampleSeconds = 960.0;
// Applies to bridge_events and ai4_actions separately.
constexpr std::size_t kMaxEvents = 30;
// Dropping old fills loses no totals, since the average price and the held quantity are kept on
// the record itself.
constexpr std::size_t kMaxFills = 5;
constexpr std::size_t kMaxOwnFills = 100;

// These are looked up in the deciding answer and copied under the same names; one that is absent
// or null is left out of decision_quality.
const char* const kQualityKeys[] = {"confidence",
                                    "directional_thesis_quality",
                                    "entry_location_quality",
                                    "execution_confirmation_quality",
                                    "target_reachability",
                                    "stop_invalidation_quality",
                                    "regime_alignment",
                                    "countertrend_risk",
                                    "latency_staleness"};

// Re-encoded through JSON text so the stored value is plain JSON (invalid
// UTF-8 repaired); what cannot be written at all is kept as short text.
Json compacted(const Json& value) {
  try {
    // Writing and parsing again may throw; the fallback then stores at most a short text, so an
    // odd value from outside cannot stop the record from being updated.
    return foundation::parse_json(foundation::to_json_text(value, foundation::kCompactJson));
  } catch (const std::exception&) {
    return foundation::cp_cut(foundation::to_text(value), 2000);
  }
}

// An unreadable or non-finite number becomes null, which JSON can hold, unlike NaN or infinity.
Json number_check(const Json& value) {
  auto number = read_finite(value);
  return number ? Json(*number) : Json(nullptr);
}

// An id that reads as the number zero counts as no id and is stored as null. Others are kept as
// text, whatever type they arrived in.
Json broker_id_text(const Json& value) {
  if (foundation::is_missing(value)) return nullptr;
  if (auto n = read_finite(value); n && *n == 0) return nullptr;
  return foundation::to_text(value);
}

// The side of the actual fill wins. Until there is one, the planned side is used, so a sample
// taken before the fill can still be signed.
std::string side_of(const Json& record) {
  std::string side = foundation::ascii_upper(
      foundation::to_trimmed_text(record.value("filled_direction", Json(""))));
  if (side.empty())
    side = foundation::ascii_upper(
        foundation::to_trimmed_text(record.value("planned_order_direction", Json(""))));
  return side;
}

// The sign is turned so that favourable is positive for both sides. A SHORT filled at 100 with the
// price at 97 has a raw change of -3 and a favourable change of 3. Sides other than LONG are
// counted as short.
Json movement(double price, double fill_price, const std::string& side, double age) {
  double raw = price - fill_price;
  double favourable = side == "LONG" ? raw : -raw;
  Json out = Json::object();
  out["elapsed_seconds"] = static_cast<long long>(std::trunc(age));
  out["price"] = price;
  out["raw_price_change"] = raw;
  out["favorable_price_change"] = favourable;
  out["direction"] = favourable > 0 ? "FAVORABLE" : favourable < 0 ? "ADVERSE" : "FLAT";
  return out;
}

// Removes from the front, so the newest entries survive. The argument must be an array.
void keep_last(Json& list, std::size_t count) {
  if (list.size() > count) list.erase(list.begin(), list.end() - static_cast<long>(count));
}

// Creates the list, or replaces a value of another type with an empty one, so callers can append
// without a check. The reference points into the record and must not outlive it.
Json& list_of(Json& record, const char* key) {
  if (!record.contains(key) || !record[key].is_array()) record[key] = Json::array();
  return record[key];
}

// Refuses only NaN and infinity. Zero and negative prices pass, and the name serves only the error
// text.
double required_price(double value, const char* name) {
  if (!std::isfinite(value))
    throw foundation::ValueError(fmt::format("交易记录的价格无效：{}", name));
  return value;
}

// A missing, zero or non-finite fill time falls back to the time of the call.
double fill_time(const LifecycleFill& fill, double t) {
  return fill.filled_at && *fill.filled_at != 0 && std::isfinite(*fill.filled_at) ? *fill.filled_at
                                                                                  : t;
}

void push_event(Json& record, const char* key, Json event) {
  Json& events = list_of(record, key);
  events.push_back(std::move(event));
  keep_last(events, kMaxEvents);
}

}  // namespace

// The plan must already hold its entry, stop and take-profit prices, as all three are dereferenced
// here.
LifecycleOrder planned_order(const TradePlan& plan) {
  return LifecycleOrder{.side = plan.side,
                        .entry_type = plan.entry_type,
                        .requested_entry = plan.entry_price->to_double(),
                        .stop_loss = plan.stop_price->to_double(),
                        .take_profit = plan.take_profit_price->to_double()};
}

// Joins where the trade came from with what was ordered. The origin is taken by value so that its
// larger JSON parts can be moved. strategy_origin and extra are not set here, so a caller that
// wants them assigns them afterwards.
LifecycleBegin lifecycle_begin(LifecycleOrigin origin, const LifecycleOrder& order) {
  LifecycleBegin begin;
  begin.venue = std::move(origin.venue);
  begin.symbol = std::move(origin.symbol);
  begin.profile = std::move(origin.profile);
  begin.ai1 = std::move(origin.ai1);
  begin.ai2 = std::move(origin.ai2);
  begin.decision_price = origin.decision_price;
  begin.planned_side = order.side;
  begin.entry_type = order.entry_type;
  begin.requested_entry = order.requested_entry;
  begin.stop_loss = order.stop_loss;
  begin.take_profit = order.take_profit;
  begin.account_balance = std::move(origin.account_balance);
  begin.market_structure = std::move(origin.market_structure);
  return begin;
}

Json new_lifecycle_record(const LifecycleBegin& args, const std::string& trade_id, double t) {
  // Everything that can refuse runs before the journal changes.
  double decision_price = required_price(args.decision_price, "decision_price");
  double requested = required_price(args.requested_entry, "requested_entry");
  double stop = required_price(args.stop_loss, "stop_loss");
  double take = required_price(args.take_profit, "take_profit");
  std::string side = foundation::ascii_upper(foundation::trim(args.planned_side));
  // The side was trimmed and raised to upper case first, so " long " passes. The message shows the
  // text as it was given.
  if (side != "LONG" && side != "SHORT")
    throw foundation::ValueError(fmt::format("交易记录的方向无效：{}", args.planned_side));
  // A null or empty AI2 answer does not count as a decision, and the quality, trigger and
  // prototype then come from AI1.
  const bool ai2_given = !args.ai2.is_null() && !(args.ai2.is_object() && args.ai2.empty());
  const Json& deciding = ai2_given ? args.ai2 : args.ai1;
  std::string ai1_direction = forecast_direction(args.ai1);
  // Only a null AI2 answer is recorded as not called. An empty object still goes through
  // forecast_direction, although AI1 supplies the quality values in that case.
  std::string ai2_direction =
      args.ai2.is_null() ? "NOT_CALLED_SCALP" : forecast_direction(args.ai2);

  Json quality = Json::object();
  Json trigger = nullptr;
  std::string prototype;
  if (deciding.is_object()) {
    for (const char* key : kQualityKeys)
      if (deciding.contains(key) && !deciding[key].is_null()) quality[key] = deciding[key];
    quality = compacted(quality);
    if (deciding.contains("trigger_confirmation"))
      trigger = compacted(deciding["trigger_confirmation"]);
    prototype = foundation::to_text(deciding.value("strategy_prototype", Json()));
  }

  const std::string& id = trade_id;
  Json r = Json::object();
  r["schema_version"] = 2;
  r["trade_id"] = id;
  r["venue"] = args.venue;
  r["symbol"] = args.symbol;
  r["profile"] = args.profile;
  r["decision_time_utc"] = iso_utc(t);
  r["decision_timestamp"] = t;
  r["ai1_direction"] = ai1_direction;
  r["ai1_forecast"] = args.ai1.is_object() && args.ai1.contains("remaining_day_forecast")
                          ? args.ai1["remaining_day_forecast"]
                          : Json(nullptr);
  r["ai2_direction"] = ai2_direction;
  r["planned_order_direction"] = side;
  r["strategy_prototype"] = prototype;
  r["market_structure_at_decision"] =
      args.market_structure.is_object() ? compacted(args.market_structure) : Json::object();
  r["decision_quality"] = quality;
  r["trigger_confirmation"] = trigger;
  r["entry_type"] = foundation::ascii_upper(foundation::trim(args.entry_type));
  r["decision_price"] = decision_price;
  r["requested_entry_price"] = requested;
  r["initial_stop_loss"] = stop;
  r["initial_take_profit"] = take;
  r["account_balance_at_entry"] = number_check(args.account_balance);
  // filled_timestamp is left out of these null keys on purpose of the is_filled test, which asks
  // only whether that key exists. Adding it here would make a new record count as filled.
  for (const char* key : {"submitted_at", "filled_at", "filled_direction", "fill_price",
                          "entry_slippage", "movement_after_5m", "movement_after_15m"})
    r[key] = nullptr;
  // Starts at zero, because with_sample keeps the larger of the stored and the new value.
  r["maximum_favorable_excursion"] = 0.0;
  r["maximum_adverse_excursion"] = 0.0;
  for (const char* key :
       {"close_time_utc", "close_reason", "exit_price", "realized_pnl", "fees", "slippage"})
    r[key] = nullptr;
  r["plan_id"] = id;
  r["bridge_events"] = Json::array();
  r["ai4_actions"] = Json::array();
  // The state goes from OPEN to REQUESTED and ACKNOWLEDGED through the bridge calls, and to
  // CONFIRMED in closed_lifecycle_record. No step checks the state before it.
  r["close_state"] = "OPEN";
  for (const char* key : {"close_requested_at", "close_acknowledged_at", "close_confirmed_at",
                          "close_failed_at", "terminal_pnl"})
    r[key] = nullptr;
  r["samples"] = Json::array();
  r["fills"] = Json::array();
  if (!args.strategy_origin.empty()) r["strategy_origin"] = args.strategy_origin;
  // Added last and only under unused names, so extra data cannot replace a field set above, not
  // even one that is still null.
  if (args.extra.is_object())
    for (const auto& [key, value] : args.extra.items())
      if (!r.contains(key)) r[key] = compacted(value);
  return r;
}

// Presence of the key decides, not its value, so a null filled_timestamp would also count as
// filled.
bool is_filled(const Json& record) {
  return record.is_object() && record.contains("filled_timestamp");
}

// The request is logged for whatever action is given, but only "close" also moves the closing
// state.
Json with_bridge_request(Json record, const std::string& action, const Json& request,
                         const std::string& event_id, double t) {
  Json event = Json::object();
  event["event_id"] = event_id;
  event["timestamp"] = iso_utc(t);
  event["stage"] = "request";
  event["action"] = action;
  event["request"] = request.is_object() ? compacted(request) : Json::object();
  push_event(record, "bridge_events", std::move(event));
  if (action == "close") {
    record["close_requested_at"] = iso_utc(t);
    // Kept apart from close_reason, which holds the reason given at the final close and may differ
    // from the one requested.
    record["close_requested_reason"] =
        request.is_object() ? foundation::to_text(request.value("reason", Json())) : "";
    record["close_state"] = "REQUESTED";
  }
  return record;
}

Json with_bridge_ack(Json record, const std::string& action, const Json& ack,
                     const std::string& request_id, const std::string& event_id, double t) {
  Json event = Json::object();
  event["event_id"] = event_id;
  event["timestamp"] = iso_utc(t);
  event["stage"] = "ack";
  event["action"] = action;
  event["ack"] = compacted(ack);
  // Stored only when given, so an acknowledgement without a request id has no empty field.
  if (!request_id.empty()) event["request_id"] = request_id;
  push_event(record, "bridge_events", std::move(event));
  if (action == "close") {
    // Whatever the acknowledgement says: the venue has answered the request.
    record["close_acknowledged_at"] = iso_utc(t);
    // An answer is not yet a close: the exit price and the result are written only by
    // closed_lifecycle_record.
    record["close_state"] = "ACKNOWLEDGED";
  }
  return record;
}

// The fields of an object result are laid flat beside the event id and time. A result of another
// type goes under "result", so the entry is always an object.
Json with_ai4_action(Json record, const Json& result, const std::string& event_id, double t) {
  Json entry = Json::object();
  entry["event_id"] = event_id;
  entry["timestamp"] = iso_utc(t);
  Json value = compacted(result);
  if (value.is_object())
    for (const auto& [key, item] : value.items()) entry[key] = item;
  else
    entry["result"] = value;
  push_event(record, "ai4_actions", std::move(entry));
  return record;
}

// Inserts or replaces by client_id, so repeated reports of one order leave one entry.
Json with_own_order(Json record, const Json& order) {
  const std::string id = foundation::to_trimmed_text(foundation::field(order, "client_id"));
  // Thrown before the list is touched. Without an id, a later report could not find its entry
  // again.
  if (!order.is_object() || id.empty()) throw foundation::ValueError("订单记录缺少客户订单号");
  Json& orders = list_of(record, "own_orders");
  for (Json& kept : orders) {
    if (foundation::to_trimmed_text(foundation::field(kept, "client_id")) == id) {
      // Replaces the whole entry at its place in the list; fields that the newer report lacks are
      // not carried over.
      kept = compacted(order);
      return record;
    }
  }
  // Unlike the events and fills, this list is not trimmed.
  orders.push_back(compacted(order));
  return record;
}

// Replaces the stored list, so the caller passes the full set and not just the new fills. A value
// that is no array empties it.
Json with_own_fills(Json record, const Json& fills) {
  Json kept = fills.is_array() ? compacted(fills) : Json::array();
  keep_last(kept, kMaxOwnFills);
  record["own_fills"] = std::move(kept);
  return record;
}

bool holds_own_orders(const Json& record) {
  const Json& orders = foundation::field(record, "own_orders");
  return orders.is_array() && !orders.empty();
}

Json with_submission(Json record, const Json& result, double t) {
  record["submitted_at"] = iso_utc(t);
  // A null result leaves an earlier submission_result in place, while the submission time is still
  // renewed.
  if (!result.is_null()) record["submission_result"] = compacted(result);
  return record;
}

// Sets the entry that later measurements use. It does not add to the "fills" list; with_added_fill
// does that.
Json with_fill(Json record, const LifecycleFill& fill, double t) {
  const double price = required_price(fill.fill_price, "fill_price");
  // From here on t is the fill's own time when one is given, so the stored times and the first
  // sample agree.
  t = fill_time(fill, t);
  std::string side = foundation::ascii_upper(foundation::trim(fill.side));
  record["filled_at"] = iso_utc(t);
  record["filled_timestamp"] = t;
  record["filled_direction"] = side;
  // Stays at the first price when a later fill turns fill_price into an average.
  record["initial_fill_price"] = price;
  record["fill_price"] = price;
  record["filled_quantity"] = number_check(fill.quantity);
  record["broker_position_id"] = broker_id_text(fill.broker_id);
  double slippage = price - finite_or(record.value("requested_entry_price", Json()), price);
  // Signed so that positive means a worse price. With 100 requested, a LONG filled at 100.5 and a
  // SHORT filled at 99.5 both give 0.5. Without a readable requested price the slippage is 0.
  record["entry_slippage"] = side == "SHORT" ? -slippage : slippage;
  // The fill price becomes the first sample. It equals the entry, so it adds nothing to either
  // excursion.
  return with_sample(std::move(record), price, t);
}

// Serves both the first fill and later scale-ins, and lists the fill either way.
Json with_added_fill(Json record, const LifecycleFill& fill, double t) {
  const double price = required_price(fill.fill_price, "fill_price");
  t = fill_time(fill, t);
  Json quantity = number_check(fill.quantity);
  if (!is_filled(record)) {
    record = with_fill(std::move(record), fill, t);
  } else {
    double added = quantity.is_number() ? quantity.get<double>() : 0.0;
    double held = finite_or(record.value("filled_quantity", Json()), 0.0);
    // A weighted average needs both quantities. If one is missing or not positive, price, quantity
    // and excursions stay as they are and the fill is only listed.
    if (added > 0 && held > 0) {
      double average = finite_or(record.value("fill_price", Json()), price);
      // With 2 held at 100 and 1 added at 106, the new entry is (200 + 106) / 3 = 102.
      record["fill_price"] = (average * held + price * added) / (held + added);
      record["filled_quantity"] = held + added;
      // The excursions measure from the new average entry.
      record["samples"] = Json::array();
      record["maximum_favorable_excursion"] = 0.0;
      record["maximum_adverse_excursion"] = 0.0;
      // filled_timestamp is not moved, so the five and fifteen minute marks still count from the
      // first fill.
      record["last_scale_in_at"] = iso_utc(t);
    }
  }
  Json entry = Json::object();
  entry["filled_at"] = iso_utc(t);
  entry["side"] = foundation::ascii_upper(foundation::trim(fill.side));
  entry["fill_price"] = price;
  entry["quantity"] = quantity;
  entry["broker_id"] = broker_id_text(fill.broker_id);
  entry["layer_index"] = fill.layer_index;
  Json& fills = list_of(record, "fills");
  fills.push_back(std::move(entry));
  keep_last(fills, kMaxFills);
  return record;
}

// Updates the excursions, the sample window and the two timed movements from one price. A price
// that is not finite is refused before anything changes.
Json with_sample(Json record, double price, double t) {
  if (!std::isfinite(price)) throw foundation::ValueError("交易记录的价格无效：price");
  // Without a stored fill price the sample is compared with itself and moves no excursion.
  double entry = finite_or(record.value("fill_price", Json()), price);
  std::string side = side_of(record);
  double favourable = side == "LONG" ? price - entry : entry - price;
  record["maximum_favorable_excursion"] =
      std::max(finite_or(record.value("maximum_favorable_excursion", Json()), 0.0), favourable);
  // Stored as a positive size. For a LONG at 100 that sees 103 and then 98, the favourable
  // excursion is 3 and the adverse one is 2.
  record["maximum_adverse_excursion"] =
      std::max(finite_or(record.value("maximum_adverse_excursion", Json()), 0.0), -favourable);
  Json& samples = list_of(record, "samples");
  Json point = Json::object();
  point["timestamp"] = t;
  point["price"] = price;
  samples.push_back(std::move(point));
  // Looks for the first sample young enough and drops all before it, which relies on samples being
  // added in time order. One without a readable timestamp counts as infinitely old.
  auto first_kept = std::find_if(samples.begin(), samples.end(), [&](const Json& s) {
    return !(finite_or(s.is_object() ? s.value("timestamp", Json()) : Json(), -INFINITY) <
             t - kSampleSeconds);
  });
  samples.erase(samples.begin(), first_kept);
  keep_last(samples, kMaxSamples);
  double filled_at = finite_or(record.value("filled_timestamp", Json()), t);
  double age = t - filled_at;
  // The first sample at or after the mark is taken, and the null test stops later ones from
  // replacing it. If it comes at 312 seconds, elapsed_seconds says 312, not 300. A first sample
  // after 900 seconds fills both marks with the same price.
  if (age >= 300 && record.value("movement_after_5m", Json()).is_null())
    record["movement_after_5m"] = movement(price, entry, side, age);
  if (age >= 900 && record.value("movement_after_15m", Json()).is_null())
    record["movement_after_15m"] = movement(price, entry, side, age);
  return record;
}

// Holds only the latest lock; a further call overwrites all three values.
Json with_profit_lock(Json record, double stop_price, double progress_pct, double t) {
  record["profit_lock_stop"] = stop_price;
  record["profit_lock_progress_pct"] = progress_pct;
  record["profit_lock_applied_at"] = iso_utc(t);
  return record;
}

Json with_exit_signal(Json record, const Json& signal, double t) {
  record["rule_exit_signal"] = compacted(signal);
  record["rule_exit_signal_at"] = iso_utc(t);
  return record;
}

// Corrects a fill time only when the stored one looks like a clock shifted by whole hours or lies
// in the future. An empty result means there is nothing to change.
std::optional<Json> with_reconciled_fill_time(Json record, const Json& timestamp, double now) {
  if (!is_filled(record)) return std::nullopt;
  auto fresh = foundation::read_number(timestamp);
  auto old = foundation::read_number(record["filled_timestamp"]);
  if (!fresh || !old || !std::isfinite(*old)) return std::nullopt;
  // The replacement must be a positive time and no more than a minute ahead of now.
  if (!std::isfinite(*fresh) || *fresh <= 0 || *fresh > now + 60) return std::nullopt;
  double difference = std::fabs(*old - *fresh);
  // Under a minute apart, the two count as the same time.
  if (difference < 60) return std::nullopt;
  double hours = std::nearbyint(difference / 3600.0);
  // A difference of 28900 seconds rounds to 8 hours and is 100 seconds off, so it passes. One of
  // 8200 seconds rounds to 2 hours but is 1000 seconds off, more than the 900 allowed.
  bool offset_like = hours >= 1 && hours <= 14 && std::fabs(difference - hours * 3600.0) <= 900;
  // A stored time more than a minute in the future cannot be right, so it is replaced even when
  // the gap is no whole number of hours.
  if (!(*old > now + 60) && !offset_like) return std::nullopt;
  // The replaced value is kept, so the correction can be traced.
  record["filled_timestamp_original"] = *old;
  record["filled_timestamp"] = *fresh;
  record["filled_at"] = iso_utc(*fresh);
  record["filled_time_reconciled"] = true;
  return record;
}

// Takes the record by value and returns its final form. Unreadable numbers become null and do not
// stop the close.
Json closed_lifecycle_record(Json r, const LifecycleClose& args, double t) {
  std::string reason = foundation::to_trimmed_text(Json(args.reason));
  r["close_time_utc"] = iso_utc(t);
  r["close_reason"] = reason.empty() ? "unknown" : reason;
  r["exit_price"] = number_check(args.exit_price);
  r["realized_pnl"] = number_check(args.realized_pnl);
  r["terminal_pnl"] = r["realized_pnl"];
  r["close_state"] = "CONFIRMED";
  r["close_confirmed_at"] = iso_utc(t);
  r["fees"] = number_check(args.fees);
  Json slippage = number_check(args.slippage);
  // A given total wins, and 0 counts as given. Otherwise the slippage of the entry stands in, and
  // slippage_scope tells the reader which of the two it is.
  if (!slippage.is_null()) {
    r["slippage"] = slippage;
    r["slippage_scope"] = "total";
  } else {
    Json entry_slippage = r.value("entry_slippage", Json());
    r["slippage"] = number_check(entry_slippage);
    r["slippage_scope"] = entry_slippage.is_null() ? "unavailable" : "entry_only";
  }
  // Removed first, so a record closed again without broker data does not keep the old details.
  r.erase("broker_close_details");
  if (foundation::truthy(args.broker)) r["broker_close_details"] = compacted(args.broker);
  // Must come after close_time_utc is set, because the check compares it with the fill time.
  std::vector<std::string> codes = _learning_invalid_reasons(r);
  r["learning_eligible"] = codes.empty();
  r.erase("learning_exclusion_reasons");
  if (!codes.empty()) r["learning_exclusion_reasons"] = codes;
  // The excursions and timed movements already hold what was drawn from the samples, so the raw
  // points need not be stored for good.
  r.erase("samples");
  if (!args.fees_basis.empty()) {
    r.erase("fees_basis");
    r["fees_basis"] = args.fees_basis;
  }
  return r;
}

// Fills in the timed movements without touching samples or excursions, so it can also serve a
// record whose samples are gone. It needs the side of an actual fill; the planned side is not
// enough.
std::optional<Json> with_due_movements(Json record, double price, double t) {
  auto filled_at = read_finite(record.value("filled_timestamp", Json()));
  auto fill_price = read_finite(record.value("fill_price", Json()));
  std::string side = foundation::ascii_upper(
      foundation::to_trimmed_text(record.value("filled_direction", Json(""))));
  if (!filled_at || !fill_price || side.empty()) return std::nullopt;
  double age = t - *filled_at;
  bool added = false;
  if (age >= 300 && record.value("movement_after_5m", Json()).is_null()) {
    record["movement_after_5m"] = movement(price, *fill_price, side, age);
    added = true;
  }
  if (age >= 900 && record.value("movement_after_15m", Json()).is_null()) {
    record["movement_after_15m"] = movement(price, *fill_price, side, age);
    added = true;
  }
  // An empty result tells the caller that nothing changed and nothing needs storing.
  if (!added) return std::nullopt;
  return record;
}

// Tells whether a filled record may still need with_due_movements. With a fill at 1000 it is true
// at 1500 in any case, and at 2000 only while the fifteen minute movement is null.
bool awaits_movement(const Json& record, double t) {
  auto filled_at = read_finite(record.value("filled_timestamp", Json()));
  auto fill_price = read_finite(record.value("fill_price", Json()));
  std::string side = foundation::ascii_upper(
      foundation::to_trimmed_text(record.value("filled_direction", Json(""))));
  if (!filled_at || !fill_price || side.empty()) return false;
  return t - *filled_at < 900 || record.value("movement_after_15m", Json()).is_null();
}

// Returns codes for what makes the numbers unfit to learn from; an empty list means eligible.
// Apart from the early returns, several codes can apply together.
std::vector<std::string> _learning_invalid_reasons(const Json& record) {
  if (!record.is_object()) return {"non_numeric_lifecycle_price"};
  auto read = [&](const char* key) -> std::optional<double> {
    const Json value = record.value(key, Json());
    // A missing value reads as 0 and an unreadable one as empty. A missing fill price is therefore
    // reported by its own code below, not as non-numeric.
    if (value.is_null()) return 0.0;
    return read_finite(value);
  };
  auto fill = read("fill_price"), requested = read("requested_entry_price"),
       stop = read("initial_stop_loss"), take = read("initial_take_profit"),
       favourable = read("maximum_favorable_excursion"),
       adverse = read("maximum_adverse_excursion");
  if (!fill || !requested || !stop || !take || !favourable || !adverse)
    return {"non_numeric_lifecycle_price"};
  std::vector<std::string> codes;
  if (!(*fill > 0)) codes.push_back("missing_or_invalid_fill_price");
  // Both prices must be positive, which also guards the division. With 100 requested, a fill at
  // 121 is 0.21 away and is reported.
  if (*fill > 0 && *requested > 0 && std::fabs(*fill - *requested) / *requested > 0.2)
    codes.push_back("fill_price_far_from_requested_entry");
  // The scale of the trade is the larger distance from fill to stop or target. The last term, a
  // millionth of the price, keeps it above zero when both equal the fill.
  double structure =
      std::max({std::fabs(*fill - *stop), std::fabs(*take - *fill), std::fabs(*fill) * 0.000001});
  double excursion = std::max(std::fabs(*favourable), std::fabs(*adverse));
  // For a fill at 100, stop 98 and target 104 the scale is 4, so an excursion above 200 is
  // reported as inconsistent.
  if (*fill > 0 && excursion > 50.0 * structure)
    codes.push_back("excursion_inconsistent_with_trade_structure");
  const Json filled_ts = record.value("filled_timestamp", Json());
  const Json close_time = record.value("close_time_utc", Json());
  // Times are judged only when both are present, so a trade that was never filled gets no time
  // code.
  if (!filled_ts.is_null() && !close_time.is_null()) {
    auto filled = read_finite(filled_ts);
    std::optional<double> closed;
    if (close_time.is_string())
      closed = foundation::parse_iso_time(close_time.get<std::string>(), 0);
    // A close time that is not text, or cannot be parsed, leaves this empty and counts as invalid.
    // Otherwise the fill may lie up to 60 seconds after the close before it is reported.
    if (!filled || !closed)
      codes.push_back("invalid_lifecycle_time");
    else if (*filled > *closed + 60.0)
      codes.push_back("fill_time_after_close_time");
  }
  return codes;
}

}  // namespace qv::rules
