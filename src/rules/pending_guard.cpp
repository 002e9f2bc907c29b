/*
 * Checks the cancellation band of a pending entry and watches its lines against the price, then
 * rules on AI4's answers for an open position. normalize_pending_guard builds a PendingGuard from
 * the raw plan; pending_guard_trigger later reads the lines back from its to_json record by the
 * same keys. validate_ai4 routes each action to its own proof checks, which throw for a forbidden
 * move or hand back a HOLD answer when evidence is lacking. position_target_progress measures the
 * position, and its percentages feed both the target check and the two review timing functions.
 * Data passes through arguments and results; no state is shared.
 */
#include "rules/pending_guard.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/models.h"
#include "rules/validation.h"

namespace qv::rules {
namespace {

using foundation::field;

using foundation::KeyError;
using foundation::ValueError;

// Constants are built from text so that 0.05 or 0.70 is exact; a double would bring its binary
// rounding into the comparisons.
Decimal dec(const char* text) { return Decimal::from_string(text); }

// Normal form for the code words compared in this file, so " hold " and "HOLD" are the same
// action.
std::string code_text(const Json& value) {
  return foundation::to_upper(foundation::to_trimmed_text(value));
}

// A text counts as one element, a list element by element; blanks are dropped.
Json text_list(const Json& value, std::size_t limit) {
  Json out = Json::array();
  auto add = [&](const Json& item) {
    // The limit counts kept texts, not elements read: blanks do not use up a place, and whatever
    // follows the last place is dropped without an error.
    if (out.size() >= limit) return;
    std::string text = foundation::to_trimmed_text(item);
    if (!text.empty()) out.push_back(std::move(text));
  };
  if (value.is_string()) {
    add(value);
  } else if (value.is_array()) {
    for (const Json& item : value) add(item);
  }
  return out;
}

// The first non-blank source wins: the plan's pre_entry_confirmation_state, then its
// entry_confirmation_state, then the one inside the path. Synonyms collapse to WAIT_REQUIRED or
// CONFIRMED, which normalize_pending_guard tests by exact text; other words pass through in upper
// case.
std::string confirmation_state(const Json& raw, const Json& path) {
  std::string state;
  for (const Json* value :
       {&field(raw, "pre_entry_confirmation_state"), &field(raw, "entry_confirmation_state"),
        &field(path, "pre_entry_confirmation_state")}) {
    state = code_text(*value);
    if (!state.empty()) break;
  }
  // Plans that state nothing get a value of their own, which neither refusal in
  // normalize_pending_guard matches.
  if (state.empty()) return "LEGACY_UNSPECIFIED";
  if (state == "PENDING" || state == "UNCONFIRMED" || state == "NOT_CONFIRMED" ||
      state == "OBSERVE_FIRST") {
    return "WAIT_REQUIRED";
  }
  if (state == "ALREADY_CONFIRMED") return "CONFIRMED";
  return state;
}

// Brings both accepted forms of the path, plain text or an object, to one object with the same
// keys. Any other type is refused.
Json expected_path(const Json& raw) {
  const Json& path = field(raw, "pending_expected_path");
  Json out = Json::object();
  if (path.is_string()) {
    const std::string summary = foundation::trim(path.get_ref<const std::string&>());
    out["summary"] = summary;
    // A plain text serves as its own single stage, so it meets the stage requirement below; a
    // blank text leaves the list empty and is refused there.
    out["stages"] = summary.empty() ? Json::array() : Json::array({summary});
    out["required_confirmations"] = Json::array();
    out["failure_signals"] = Json::array();
  } else if (path.is_object()) {
    out["summary"] = foundation::to_trimmed_text(field(path, "summary"));
    out["stages"] = text_list(field(path, "stages"), 6);
    out["required_confirmations"] = text_list(field(path, "required_confirmations"), 5);
    out["failure_signals"] = text_list(field(path, "failure_signals"), 5);
  } else {
    throw PlanValidationError("pending order requires pending_expected_path");
  }
  // Blank stages were already dropped by text_list, so a list such as ["", " "] counts as having
  // no stage.
  if (out["summary"].get_ref<const std::string&>().empty() || out["stages"].empty()) {
    throw PlanValidationError("pending_expected_path requires summary and stages");
  }
  out["pre_entry_confirmation_state"] = confirmation_state(raw, path);
  return out;
}

// A band line: a finite decimal, "not numeric", or numeric but not finite.
enum class LineRead { Finite, NotNumeric, NotFinite };

// Sets out only for Finite; otherwise it keeps its previous value. A JSON number that read_decimal
// refuses, such as 10^12, is reported as NotFinite, while the same amount written as text comes
// back as NotNumeric.
LineRead read_line(const Json& value, Decimal& out) {
  if (const auto parsed = read_decimal(value)) {
    out = *parsed;
    return LineRead::Finite;
  }
  if (value.is_number()) return LineRead::NotFinite;
  if (value.is_string() && is_non_finite_text(value.get_ref<const std::string&>())) {
    return LineRead::NotFinite;
  }
  return LineRead::NotNumeric;
}

void read_band(const Json& raw, PendingGuard& guard) {
  const Json& band = field(raw, "pending_invalidation");
  if (!band.is_object()) throw PlanValidationError("pending order requires pending_invalidation");
  // Both lines are read before either is judged, so a non-numeric line is reported ahead of a
  // non-finite one, whichever side it is on.
  const LineRead lower = read_line(field(band, "cancel_if_below"), guard.cancel_if_below);
  const LineRead upper = read_line(field(band, "cancel_if_above"), guard.cancel_if_above);
  if (lower == LineRead::NotNumeric || upper == LineRead::NotNumeric) {
    throw PlanValidationError(
        "pending_invalidation requires numeric cancel_if_below/cancel_if_above");
  }
  // Equal lines are refused too, since no price could lie strictly between them.
  if (lower != LineRead::Finite || upper != LineRead::Finite ||
      !(guard.cancel_if_below < guard.cancel_if_above)) {
    throw PlanValidationError("pending invalidation requires finite lower < upper");
  }
  guard.lower_reason = foundation::to_trimmed_text(field(band, "lower_reason"));
  guard.upper_reason = foundation::to_trimmed_text(field(band, "upper_reason"));
}

// Both ends are exclusive, matching pending_guard_trigger, where a price exactly on a line already
// cancels. An inclusive test here would accept an order that triggers at once.
bool inside(const Decimal& price, const PendingGuard& guard) {
  return guard.cancel_if_below < price && price < guard.cancel_if_above;
}

// Moves lines outward so both keep the distance from the price and the entry.
void widen_band(PendingGuard& guard, const Decimal& current, const Decimal& entry) {
  const Decimal& distance = guard.minimum_boundary_distance;
  // The farther of the two prices sets each side. With current 100, entry 98 and distance 1 the
  // lines must reach 97 and 101, so a band of 97.5 to 103 becomes 97 to 103 and is flagged.
  const Decimal required_lower = std::min(current, entry) - distance;
  const Decimal required_upper = std::max(current, entry) + distance;
  // A lower line is not pushed to zero or below, where no price could reach it. It then stays
  // where it was, and the distance check at the end of normalize_pending_guard decides whether the
  // plan is refused.
  if (guard.cancel_if_below > required_lower && required_lower > Decimal()) {
    guard.cancel_if_below = required_lower;
    guard.boundary_adjusted_for_noise = true;
  }
  if (guard.cancel_if_above < required_upper) {
    guard.cancel_if_above = required_upper;
    guard.boundary_adjusted_for_noise = true;
  }
}

std::optional<Decimal> finite_decimal(const Json& value) { return read_decimal(value); }

// A price term of the noise floor: a finite decimal, else 0.
Decimal decimal_or_zero(const Json& value) { return read_decimal(value).value_or(Decimal()); }

// Unknown or empty profile keys fall to m5. One timeframe is named with no fallback, so a missing
// ATR there simply adds nothing to the noise floor.
std::string profile_timeframe(std::string_view profile_key) {
  const std::string key = foundation::to_lower(foundation::trim(profile_key));
  if (key == "scalp") return "m1";
  if (key == "swing") return "m15";
  if (key == "position") return "h1";
  return "m5";
}

// JSON true, or a trimmed lower-case "1", "yes", "true", "是", "已确认".
bool strictly_true(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string() && !value.is_number()) return false;
  const std::string text = foundation::to_lower(foundation::to_trimmed_text(value));
  return text == "1" || text == "yes" || text == "true" || text == "是" || text == "已确认";
}

// Counts non-blank elements; repeated texts count each time. Evidence given as a plain text
// instead of an array counts as none.
std::size_t evidence_count(const Json& raw) {
  const Json& evidence = field(raw, "evidence");
  if (!evidence.is_array()) return 0;
  return static_cast<std::size_t>(
      std::count_if(evidence.begin(), evidence.end(),
                    [](const Json& e) { return !foundation::to_trimmed_text(e).empty(); }));
}

// Keeps the answer's other fields and replaces action, confidence and reason. The prefix goes in
// front of AI4's own reason, so the record shows both why the action was turned down and what was
// asked for.
Json hold_answer(const Json& raw, double confidence, const std::string& prefix) {
  Json out = raw.is_object() ? raw : Json::object();
  out["action"] = "HOLD";
  out["confidence"] = confidence;
  out["reason"] = prefix + foundation::to_text(field(raw, "reason"));
  return out;
}

// A new stop or target of an AI4 answer: missing is a key failure, unreadable a value failure.
Decimal required_price(const Json& raw, const char* key) {
  const Json& value = field(raw, key);
  // Null must be tested before reading, because read_decimal gives nullopt for null as well and
  // the two failures have different exception types.
  if (value.is_null()) throw KeyError(std::string(key));
  const auto price = read_decimal(value);
  if (!price) throw ValueError(std::string(key) + " 不是有效数字");
  return *price;
}

// The explicit flag is enough by itself; otherwise the status must equal one of the listed words
// after trimming and lower-casing, so a sentence containing "failed" does not count.
bool thesis_invalidated(const Json& raw) {
  if (strictly_true(field(raw, "hard_invalidation_confirmed"))) return true;
  const std::string status =
      foundation::to_lower(foundation::to_trimmed_text(field(raw, "original_thesis_status")));
  return status == "failed" || status == "invalid" || status == "invalidated" ||
         status == "已失效" || status == "结构失效";
}

// Closing at market needs an invalidated thesis plus one of two supports: confirmed adverse
// acceptance with at least two pieces of evidence, or protective urgency. Urgency without an
// invalidated thesis is not enough.
bool market_close_allowed(const Json& raw) {
  if (!thesis_invalidated(raw)) return false;
  const bool adverse =
      strictly_true(field(raw, "adverse_acceptance_confirmed")) && evidence_count(raw) >= 2;
  return adverse || strictly_true(field(raw, "protective_urgency"));
}

// A stop may only tighten, and repeating the current one is refused. For a long with stop 95 and
// mark 100, 97 passes while 95 and 100 throw; a short mirrors this.
void check_stop_move(const Json& raw, bool is_long, const Decimal& mark,
                     const std::optional<Decimal>& current_stop) {
  const Decimal stop = required_price(raw, "new_stop_price");
  if (is_long) {
    // Without a stop any stop above zero and below the mark tightens.
    const Decimal floor = current_stop.value_or(Decimal());
    if (!(stop > floor)) throw PlanValidationError("long stop cannot move downward");
    if (!(stop < mark)) throw PlanValidationError("long stop must remain below current mark price");
  } else {
    // A short without a stop has no upper bound to compare with, so the mark check below is its
    // only limit.
    if (current_stop && !(stop < *current_stop))
      throw PlanValidationError("short stop cannot move upward");
    if (!(stop > mark))
      throw PlanValidationError("short stop must remain above current mark price");
  }
}

// `target_reach_probability`: absent counts as 100, null or zero as 0, unreadable as 100.
double target_reach_probability(const Json& raw) {
  if (!raw.is_object() || !raw.contains("target_reach_probability")) return 100.0;
  const Json& value = raw["target_reach_probability"];
  if (!foundation::truthy(value)) return 0.0;
  return foundation::read_finite(value).value_or(100.0);
}

// Allows a target on the losing side of the entry. Adverse acceptance and two pieces of evidence
// are required in both cases; then either confidence 80 with a confirmed hard invalidation, or
// confidence 78 with a reach probability of at most 45. An absent probability counts as 100 and so
// closes the second way.
bool controlled_loss_proven(const Json& raw, double confidence) {
  const bool adverse = strictly_true(field(raw, "adverse_acceptance_confirmed"));
  if (!adverse || evidence_count(raw) < 2) return false;
  const bool invalidated = strictly_true(field(raw, "hard_invalidation_confirmed"));
  if (confidence >= 80.0 && invalidated) return true;
  return confidence >= 78.0 && target_reach_probability(raw) <= 45.0;
}

// nullopt when the move stands; a HOLD answer when its proof is missing.
std::optional<Json> check_target_move(const Json& raw, double confidence, bool is_long,
                                      const Decimal& entry, const Decimal& mark,
                                      const std::optional<Decimal>& current_take) {
  const Decimal take = required_price(raw, "new_take_profit_price");
  // Without a current target nothing is extended.
  const bool extends = current_take && (is_long ? take > *current_take : take < *current_take);
  if (extends) {
    // Progress is measured to the current target, not the requested one. If the current target
    // already lies on the losing side of the entry, its distance is not positive and progress is
    // 0, so moving it farther cannot be proven.
    const Json progress =
        position_target_progress(is_long ? "LONG" : "SHORT", entry, mark, *current_take);
    // The percentage is rounded to one place before this test: 49.96 becomes 50.0 and passes. For
    // a long from 100 with target 110, the mark must be at about 105.
    const bool proven = progress["favorable_progress_to_take_profit_pct"].get<double>() >= 50.0 &&
                        foundation::truthy(field(raw, "structure_still_valid")) &&
                        foundation::truthy(field(raw, "profit_lock_or_progress")) &&
                        foundation::cp_length(
                            foundation::to_trimmed_text(field(raw, "new_target_evidence"))) >= 12 &&
                        confidence >= 75.0;
    // This comes before the mark checks, so an unproven extension is answered with HOLD even where
    // the new price would otherwise throw.
    if (!proven) return hold_answer(raw, confidence, "TP后移条件不足，保持原目标；");
  }
  if (is_long && !(take > mark))
    throw PlanValidationError("long take profit must remain above current mark price");
  if (!is_long && !(take < mark))
    throw PlanValidationError("short take profit must remain below current mark price");
  // A target exactly at the entry belongs to the losing side. For a long from 100 with the mark at
  // 95, a target of 98 is above the mark but still locks in a loss, so it needs the proof.
  const bool losing_side = is_long ? take <= entry : take >= entry;
  if (losing_side && !controlled_loss_proven(raw, confidence)) {
    return hold_answer(raw, confidence,
                       "受控亏损TP缺少已确认失效、反向接受或独立证据，保持原保护；");
  }
  return std::nullopt;
}

// Whole minutes; null, zero or unreadable give 5.
long long review_minutes(const Json& value) {
  // Negative requests are returned unchanged; both callers clamp the result to at least 1.
  const auto minutes = foundation::read_whole(value);
  return (!minutes || *minutes == 0) ? 5 : *minutes;
}

// Progress over a distance, clamped to 0..2; 0 when the distance is not above zero.
Decimal clamped_progress(const Decimal& move, const Decimal& distance) {
  if (!(distance > Decimal())) return Decimal();
  // A move in the wrong direction gives 0 and one beyond twice the distance gives 2. std::clamp
  // returns a reference to one of these temporaries, so the result must be copied out, as the
  // return by value does.
  return std::clamp(move / distance, Decimal(), Decimal(2));
}

// Turns a fraction into a percentage with one decimal, so 0.4 is reported as 40.0.
double percent(const Decimal& progress) {
  return foundation::py_round((progress * Decimal(100)).to_double(), 1);
}

// A missing or unreadable percentage counts as no progress, which leaves the review time without a
// shortening from that side.
double pct_or_zero(const Json& progress, const char* key) {
  return foundation::finite_or(field(progress, key), 0.0);
}

}  // namespace

// The keys are a stored format: pending_guard_trigger looks up the two lines and the two reasons
// by these names. Prices go out as text so they return without passing through a double.
Json PendingGuard::to_json() const {
  return Json{{"expected_path", expected_path},
              {"cancel_if_below", cancel_if_below.to_string()},
              {"cancel_if_above", cancel_if_above.to_string()},
              {"lower_reason", lower_reason},
              {"upper_reason", upper_reason},
              {"boundary_adjusted_for_noise", boundary_adjusted_for_noise},
              {"minimum_boundary_distance", minimum_boundary_distance.to_string()}};
}

// Checks run from the path to the band to the distances, and the first failure throws. The band
// must hold both prices as given before any widening, so the repair cannot bring an outside price
// into the band.
PendingGuard normalize_pending_guard(const Json& raw, const Decimal& current_price,
                                     const Decimal& entry_price,
                                     const Decimal& minimum_boundary_distance,
                                     bool repair_boundary_noise) {
  PendingGuard guard;
  guard.expected_path = expected_path(raw);
  // This reference points into guard.expected_path, so that object must not be replaced while
  // state is in use.
  const std::string& state =
      guard.expected_path["pre_entry_confirmation_state"].get_ref<const std::string&>();
  if (state == "WAIT_REQUIRED") {
    throw PlanValidationError(
        "pre-entry confirmation is unresolved; use WAIT_FOR_LOCAL_CONFIRMATION before placing the "
        "pending order");
  }
  // A breakout entry may not declare confirmation unnecessary. LIMIT entries may.
  if (code_text(field(raw, "entry_type")) == "STOP_MARKET" && state == "NOT_REQUIRED") {
    throw PlanValidationError("breakout STOP_MARKET requires confirmed pre-entry acceptance");
  }
  read_band(raw, guard);
  if (!inside(current_price, guard)) {
    throw PlanValidationError("current price must start inside pending invalidation band");
  }
  if (!inside(entry_price, guard)) {
    throw PlanValidationError("entry price must remain inside pending invalidation band");
  }
  // A negative distance counts as 0, which turns off both the repair and the final distance check.
  guard.minimum_boundary_distance = std::max(minimum_boundary_distance, Decimal());
  if (repair_boundary_noise && guard.minimum_boundary_distance > Decimal()) {
    widen_band(guard, current_price, entry_price);
  }
  // Runs after the repair because widen_band can leave a lower line in place. With current 3,
  // entry 2, distance 2.5 and a line at 1, the required line would be -0.5, so the line stays and
  // 3 - 1 < 2.5 refuses the plan.
  if (current_price - guard.cancel_if_below < guard.minimum_boundary_distance ||
      guard.cancel_if_above - current_price < guard.minimum_boundary_distance) {
    throw PlanValidationError(
        "pending invalidation boundary is inside normal spread/volatility noise");
  }
  return guard;
}

// Needs both lines: if either cannot be read there is no trigger, even when the other has been
// reached. A stored reason that is blank is replaced by a fixed text, so the result always carries
// one.
std::optional<Json> pending_guard_trigger(const Json& pending_guard, const Decimal& current_price) {
  if (!pending_guard.is_object()) return std::nullopt;
  const auto lower = finite_decimal(field(pending_guard, "cancel_if_below"));
  const auto upper = finite_decimal(field(pending_guard, "cancel_if_above"));
  if (!lower || !upper) return std::nullopt;
  auto trigger = [&](const char* boundary, const Decimal& line, const char* reason_key,
                     const char* fallback) {
    std::string reason = foundation::to_trimmed_text(field(pending_guard, reason_key));
    if (reason.empty()) reason = fallback;
    return Json{{"boundary", boundary},
                {"threshold", line.to_string()},
                {"current_price", current_price.to_string()},
                {"reason", reason}};
  };
  // Touching the line is enough. The lower line is tested first and would win for a record whose
  // lines cross.
  if (current_price <= *lower)
    return trigger("BELOW", *lower, "lower_reason", "AI2预期结构下限已失效");
  if (current_price >= *upper)
    return trigger("ABOVE", *upper, "upper_reason", "AI2预期结构上限已失效");
  return std::nullopt;
}

bool pending_ai4_requests_cancel(const Json& raw, double minimum_confidence) {
  if (!raw.is_object()) return false;
  const Json& action = field(raw, "action");
  // An absent or empty action means the order stays in place.
  const std::string code = foundation::truthy(action) ? code_text(action) : "KEEP_PENDING";
  // Leaving before the confidence is read means that a malformed confidence on a keep answer
  // cannot throw.
  if (code != "CANCEL_PENDING") return false;
  return _probability(field(raw, "confidence")) >= minimum_confidence;
}

// Takes the largest of the noise measures, starting from 0, so absent data adds nothing. With bid
// 2650.00, ask 2650.30, ATR 6 and tick 0.01 the terms are 0.90 from the spread, about 0.00265 from
// the mid, 0.30 and 0.08, giving 0.90.
Decimal pending_guard_noise_floor(const Json& market, std::string_view profile_key) {
  Decimal floor;
  const auto bid = finite_decimal(field(market, "bid"));
  const auto ask = finite_decimal(field(market, "ask"));
  // A one-sided quote is no quote: counting the missing side as 0 would turn
  // the other price into the spread.
  if (bid && ask && *bid > Decimal() && *ask > Decimal()) {
    // The absolute value keeps the spread term positive when bid and ask are crossed.
    floor = std::max(floor, Decimal(3) * (*ask - *bid).abs());
    floor = std::max(floor, ((*ask + *bid) / Decimal(2)).abs() * dec("0.000001"));
  }
  const Json& features =
      field(field(market, "timeframe_features"), profile_timeframe(profile_key).c_str());
  floor = std::max(floor, dec("0.05") * decimal_or_zero(field(features, "atr14")));
  const Json& rules = field(market, "symbol_rules");
  Decimal tick;
  // The first positive source wins. If none is positive, tick holds the last value read, zero or
  // less, and the maximum below ignores it.
  for (const Json* value :
       {&field(rules, "tick_size"), &field(rules, "point"), &field(market, "tick_size")}) {
    tick = decimal_or_zero(*value);
    if (tick > Decimal()) break;
  }
  floor = std::max(floor, Decimal(8) * tick);
  return floor;
}

Json validate_ai4(const Json& raw, std::string_view side, const Decimal& entry_price,
                  const Decimal& mark_price, const std::optional<Decimal>& current_stop,
                  const std::optional<Decimal>& current_take_profit) {
  const Json& action_value = field(raw, "action");
  std::string action = code_text(action_value);
  if (action.empty()) action = "HOLD";
  // Read before the action is examined, so a non-numeric confidence throws for any action, HOLD
  // included.
  const double confidence = _probability(field(raw, "confidence"));
  // Any side other than LONG, after trimming and upper-casing, is treated as short in the checks
  // below.
  const bool is_long = code_text(Json(std::string(side))) == "LONG";
  // A stop or target of 0 is no stop or target.
  auto present = [](const std::optional<Decimal>& price) {
    return (price && !price->is_zero()) ? price : std::nullopt;
  };
  if (action == "MARKET_CLOSE") {
    if (!market_close_allowed(raw)) {
      return hold_answer(raw, confidence,
                         "MARKET_CLOSE缺少已确认结构失效与反向接受证据，保持保护并提前复核；");
    }
  } else if (action == "MOVE_STOP") {
    check_stop_move(raw, is_long, mark_price, present(current_stop));
  } else if (action == "MOVE_TAKE_PROFIT") {
    if (auto hold = check_target_move(raw, confidence, is_long, entry_price, mark_price,
                                      present(current_take_profit))) {
      return *hold;
    }
  } else if (action != "HOLD") {
    throw PlanValidationError("invalid AI4 action");
  }
  // The answer's remaining fields, such as its reason and new prices, are carried over unchanged.
  Json out = raw.is_object() ? raw : Json::object();
  out["action"] = action;
  out["confidence"] = confidence;
  // A request of 500 becomes 120, -3 becomes 1, and 0 or unreadable text becomes 5.
  out["next_review_minutes"] =
      std::clamp(review_minutes(field(raw, "next_review_minutes")), 1LL, 120LL);
  return out;
}

// Example for a short from 100 with target 90 and stop 104: at mark 96 the favorable progress is 4
// of 10, or 40.0, and the adverse progress is 0; at mark 103 the favorable progress is 0 and the
// adverse is 3 of 4, or 75.0. The side must be exactly "LONG" to be measured as long.
Json position_target_progress(std::string_view side, const Decimal& entry_price,
                              const Decimal& mark_price, const Decimal& take_profit,
                              const std::optional<Decimal>& stop_price) {
  const bool is_long = side == "LONG";
  const Decimal target_distance = is_long ? take_profit - entry_price : entry_price - take_profit;
  const Decimal favorable = is_long ? mark_price - entry_price : entry_price - mark_price;
  const Decimal progress = clamped_progress(favorable, target_distance);
  // Stays 0 without a stop, so such a position does not report being near one.
  Decimal adverse_progress;
  if (stop_price)
    adverse_progress = clamped_progress(-favorable, (entry_price - *stop_price).abs());
  // The two near flags compare the unrounded fraction: 0.6996 is reported as 70.0 percent yet does
  // not count as near.
  const Decimal near = dec("0.70");
  return Json{
      {"favorable_progress_to_take_profit_pct", percent(progress)},
      {"is_profitable", favorable > Decimal()},
      {"near_take_profit", progress >= near},
      {"remaining_distance_to_take_profit", (take_profit - mark_price).abs().to_string()},
      {"adverse_progress_to_stop_pct", percent(adverse_progress)},
      {"near_structural_stop", adverse_progress >= near},
      {"usage",
       "Urgency context only; never close or modify protection without fresh confirmed evidence."}};
}

// Adverse progress is judged first, but in a record from position_target_progress at most one of
// the two percentages is above 0. With a request of 30, a cap of 15 and favorable progress of 55,
// the request becomes 15 and then 2.
int cap_position_review_minutes(const Json& requested_minutes, const Json& progress,
                                int profile_cap) {
  // A cap below 1 is raised to 1, because std::clamp needs its upper bound to be no less than its
  // lower one.
  const long long cap = std::max(1, profile_cap);
  const long long minutes = std::clamp(review_minutes(requested_minutes), 1LL, cap);
  const double adverse = pct_or_zero(progress, "adverse_progress_to_stop_pct");
  const double favorable = pct_or_zero(progress, "favorable_progress_to_take_profit_pct");
  if (adverse >= 70.0) return 1;
  if (adverse >= 50.0) return static_cast<int>(std::min(minutes, 3LL));
  if (favorable >= 70.0) return 1;
  if (favorable >= 50.0) return static_cast<int>(std::min(minutes, 2LL));
  if (favorable >= 30.0) return static_cast<int>(std::min(minutes, 3LL));
  return static_cast<int>(minutes);
}

// Limits how far away an already scheduled review may be at the current progress. Each limit is at
// least as long as the interval cap_position_review_minutes gives for the same progress, so a
// review just scheduled that way is not pulled forward.
double expedite_position_review_at(double review_at, const Json& progress, double now) {
  const double adverse = pct_or_zero(progress, "adverse_progress_to_stop_pct");
  const double favorable = pct_or_zero(progress, "favorable_progress_to_take_profit_pct");
  double limit = 0.0;
  if (adverse >= 70.0) {
    limit = 60.0;
  } else if (adverse >= 50.0 || favorable >= 70.0) {
    limit = 180.0;
  } else if (favorable >= 50.0) {
    limit = 300.0;
  } else if (favorable >= 30.0) {
    limit = 600.0;
  }
  // A limit of 0 means progress sets no bound. Past the bound the review becomes due at once, not
  // at the bound: with now 1000 and favorable progress 55, a review at 1400 moves to 1000, while
  // one at 1200 stays.
  if (limit > 0.0 && review_at != 0.0 && review_at - now > limit) return now;
  return review_at;
}

}  // namespace qv::rules
