/*
 * Decides from JSON reviews and market summaries how to treat an open position at risk, and turns
 * raw broker times and forecast words into usable values. Nothing here keeps state or sends an
 * order: each function returns a value, and nullopt or 0.0 from the escalation and stop functions
 * means no action. Data runs from the M1 and M5 bars through frame_risk into
 * ai4_adverse_delta_breakout_risk, whose high_risk and delta_confirmed fields are what the two
 * escalation functions read from their delta_breakout_risk option, so it has to be computed before
 * them. The protective stop is worked out separately, in exact decimals, from M1 bars and live
 * prices.
 */
#include "rules/lifecycle_risk.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "foundation/clock.h"
#include "foundation/decimal.h"
#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/models.h"

namespace qv::rules {
namespace {

using foundation::field;

using foundation::py_round;

constexpr double kMaxBrokerOffsetSeconds = 50400.0;  // 14 h
// Epoch seconds of 2000-01-01 UTC; an earlier result is taken as no real trade time.
constexpr double kYear2000 = 946684800.0;

// The first of two keys whose value is present and not null.
const Json& first_given(const Json& object, const char* key, const char* fallback_key) {
  // Only null moves on to the fallback key. A first value that is present but unreadable is still
  // returned, and the caller then treats it as unreadable.
  const Json& value = field(object, key);
  return value.is_null() ? field(object, fallback_key) : value;
}

// Stricter than read_finite in that only a JSON number counts: the string "1700000000" gives
// nullopt.
std::optional<double> json_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double x = value.get<double>();
  return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
}

std::string code_of(const Json& value) {
  return foundation::to_upper(foundation::to_trimmed_text(value));
}

// The protective urgency hides the general one whenever it is truthy: "LOW" there with "HIGH" in
// urgency yields LOW, and the position is not urgent.
std::string urgency_of(const Json& review) {
  const Json& primary = field(review, "protective_urgency");
  return code_of(foundation::truthy(primary) ? primary : field(review, "urgency"));
}

// Whole-word match against upper-case codes, so the word must come through code_of first, as
// urgency_of ensures.
bool is_urgent(const std::string& word) {
  for (const char* urgent : {"HIGH", "URGENT", "CRITICAL", "高", "紧急"}) {
    if (word == urgent) return true;
  }
  return false;
}

bool is_pressure_shock(const std::string& pressure_state) {
  const std::string state = foundation::to_upper(foundation::trim(pressure_state));
  return state == "SHOCK" || state == "DIRECTIONAL_PRESSURE";
}

// Also false for an empty optional, so after this test the callers may dereference.
bool finite(const std::optional<double>& x) { return x && std::isfinite(*x); }

// A value that may be missing (0) but must otherwise be a finite number.
std::optional<double> number_or_zero(const Json& value) {
  // Null and blank text count as 0, while other unreadable content gives nullopt, which makes
  // frame_risk discard the whole frame.
  if (value.is_null()) return 0.0;
  if (value.is_string() && foundation::trim(value.get_ref<const std::string&>()).empty()) {
    return 0.0;
  }
  return foundation::read_finite(value);
}

// The first leg decides for two-part forecasts: 先涨后跌 is LONG although it ends falling. The prefix
// tests catch endings that the lists lack. Expects text already upper-cased.
std::string map_direction(const std::string& value) {
  for (const char* word : {"BUY", "LONG", "BULLISH", "看涨", "先涨后跌", "先涨后震荡"}) {
    if (value == word) return "LONG";
  }
  if (std::string_view(value).starts_with("先涨")) return "LONG";
  for (const char* word : {"SELL", "SHORT", "BEARISH", "看跌", "先跌后涨", "先跌后震荡"}) {
    if (value == word) return "SHORT";
  }
  if (std::string_view(value).starts_with("先跌")) return "SHORT";
  for (const char* word : {"RANGE", "NEUTRAL", "中性", "震荡"}) {
    if (value == word) return "NEUTRAL";
  }
  return "UNKNOWN";
}

// One frame of the adverse breakout test.
struct FrameRisk {
  // All three flags stay false in a default frame, so an unreadable frame can never raise the
  // risk.
  bool aligned = false;
  bool path_aligned = false;
  bool fallback_aligned = false;
  int directional_closes = 0;
  double price_move = 0.0;
  double delta = 0.0;
  double delta_ratio = 0.0;
  double volume_ratio = 0.0;
  double efficiency = 0.0;

  // Rounding happens only here, for the report; the thresholds in frame_risk are tested on the
  // unrounded figures.
  Json to_json() const {
    return Json{{"aligned", aligned},
                {"path_aligned", path_aligned},
                {"fallback_aligned", fallback_aligned},
                {"directional_closes", directional_closes},
                {"price_move", py_round(price_move, 8)},
                {"delta_sum_5_bars", py_round(delta, 4)},
                {"latest_delta_ratio", py_round(delta_ratio, 4)},
                {"latest_volume_vs_median", py_round(volume_ratio, 3)},
                {"directional_efficiency", py_round(efficiency, 3)}};
  }
};

// Cuts to the last entries first and drops non-objects after, so fewer than `last` rows may come
// back. The pointers refer into `frame` and are valid only while it lives unchanged.
std::vector<const Json*> last_bar_objects(const Json& frame, std::size_t last) {
  std::vector<const Json*> rows;
  const Json& bars = field(frame, "recent_bars");
  if (!bars.is_array()) return rows;
  const std::size_t start = bars.size() > last ? bars.size() - last : 0;
  for (std::size_t i = start; i < bars.size(); ++i) {
    if (bars[i].is_object()) rows.push_back(&bars[i]);
  }
  return rows;
}

// adverse_sign is the price direction that hurts the position: -1 for a long, +1 for a short, 0
// when the side is unknown. Multiplying a move by it makes harmful moves positive, so closes of
// 100, 99, 98 against a long count as two directional closes.
FrameRisk frame_risk(const Json& frame, int adverse_sign, bool is_m1) {
  FrameRisk risk;
  const auto rows = last_bar_objects(frame, 5);
  std::vector<double> opens, closes;
  for (const Json* row : rows) {
    const auto open = foundation::read_finite(field(*row, "open"));
    const auto close = foundation::read_finite(field(*row, "close"));
    if (!open || !close) return {};  // an unreadable bar empties the frame
    opens.push_back(*open);
    closes.push_back(*close);
  }
  const auto delta = number_or_zero(field(frame, "delta_sum_5_bars"));
  const auto ratio = number_or_zero(field(frame, "latest_delta_ratio"));
  const auto volume = number_or_zero(field(frame, "latest_volume_vs_median"));
  const auto efficiency = number_or_zero(field(frame, "directional_efficiency"));
  if (!delta || !ratio || !volume || !efficiency) return {};
  risk.delta = *delta;
  risk.delta_ratio = *ratio;
  risk.volume_ratio = *volume;
  risk.efficiency = *efficiency;
  // With fewer than three bars the move stays 0, so adverse_move is false and no flag below can be
  // set.
  if (rows.size() >= 3) risk.price_move = closes.back() - opens.front();
  for (std::size_t i = 1; i < closes.size(); ++i) {
    if ((closes[i] - closes[i - 1]) * adverse_sign > 0) ++risk.directional_closes;
  }
  // An unknown side still reports its figures, but without any alignment.
  if (adverse_sign == 0) return risk;
  // M1 has to move more cleanly than M5 to count, on both the normal and the fallback route.
  const double min_efficiency = is_m1 ? 0.5 : 0.42;
  const double fallback_efficiency = is_m1 ? 0.68 : 0.6;
  const bool adverse_move = risk.price_move * adverse_sign > 0;
  risk.path_aligned = rows.size() >= 3 && adverse_move && risk.efficiency >= min_efficiency &&
                      risk.directional_closes >= 2;
  // The delta route needs order flow and volume to agree with the price, but no minimum of
  // directional closes.
  risk.aligned = foundation::is_json_true(field(frame, "delta_available")) && adverse_move &&
                 risk.delta * adverse_sign > 0 && risk.delta_ratio * adverse_sign > 0 &&
                 risk.volume_ratio >= 1.05 && risk.efficiency >= min_efficiency;
  // Without delta the price path alone must carry the proof, hence three adverse closes and a
  // higher efficiency. An M1 frame with efficiency 0.6 and three such closes is path-aligned but
  // misses the 0.68 needed here.
  risk.fallback_aligned =
      risk.path_aligned && risk.directional_closes >= 3 && risk.efficiency >= fallback_efficiency;
  return risk;
}

std::optional<foundation::Decimal> price_decimal(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  return foundation::Decimal::from_double(x);
}

}  // namespace

// Returns epoch seconds that are never later than now. A missing, non-numeric or non-positive
// input, or a result that stays implausible after correction, becomes now.
double normalize_mt5_timestamp(const Json& raw_timestamp, const foundation::Clock& clock,
                               const Mt5TimestampOptions& options) {
  const double now = clock.now();
  const auto raw = json_number(raw_timestamp);
  if (!raw || *raw <= 0) return now;
  double result = *raw;
  const auto broker = json_number(options.broker_time);
  const auto utc = json_number(options.utc_time);
  bool offset_known = false;
  // A measured broker offset is preferred. Once it is accepted, even as zero, the guess below is
  // skipped, so the time is not shifted twice.
  if (broker && utc && *broker > 0 && *utc > 0) {
    const double offset = *broker - *utc;
    if (std::isfinite(offset) && std::fabs(offset) <= kMaxBrokerOffsetSeconds) {
      result -= offset;
      offset_known = true;
    }
  }
  // Without a measured offset, a future time is taken as broker local time if it lies within 15
  // minutes of a whole number of hours, 1 to 14. Being 10750 s ahead rounds to 3 h and becomes 50
  // s ago; 9000 s rounds to 2 h, misses by 1800 s and is not shifted.
  if (!offset_known && result - now > 60.0) {
    const double future = result - now;
    const double hours = foundation::round_half_even(future / 3600.0);
    if (hours >= 1 && hours <= 14 && std::fabs(future - hours * 3600.0) <= 900.0) {
      result -= hours * 3600.0;
    }
  }
  // Up to 60 s ahead is tolerated as clock difference and cut back to now on the next line.
  if (result - now > 60.0 || result < kYear2000) return now;
  return std::min(result, now);
}

// The first non-empty source wins: first leg, then remaining-day forecast, then side. A filled but
// unknown first leg gives UNKNOWN and does not fall through to the others.
std::string forecast_direction(const Json& ai_output) {
  if (!ai_output.is_object()) return "UNKNOWN";
  std::string first_leg = code_of(field(ai_output, "first_leg_direction"));
  const Json& remaining = field(ai_output, "remaining_day_forecast");
  std::string forecast = remaining.is_object() ? code_of(field(remaining, "direction")) : "";
  const std::string side = code_of(field(ai_output, "side"));

  if (first_leg == "BUY" || first_leg == "LONG" || first_leg == "BULLISH" || first_leg == "看涨") {
    first_leg = "LONG";
  } else if (first_leg == "SELL" || first_leg == "SHORT" || first_leg == "BEARISH" ||
             first_leg == "看跌") {
    first_leg = "SHORT";
  }
  // Searches the whole text, so it also finds a first-leg phrase that does not stand at the start,
  // which the prefix test in map_direction would miss. Other words pass on unchanged for
  // map_direction to judge.
  if (forecast.find("先跌") != std::string::npos) {
    forecast = "SHORT";
  } else if (forecast.find("先涨") != std::string::npos) {
    forecast = "LONG";
  } else if (forecast == "BUY" || forecast == "LONG" || forecast == "BULLISH") {
    forecast = "LONG";
  } else if (forecast == "SELL" || forecast == "SHORT" || forecast == "BEARISH") {
    forecast = "SHORT";
  }
  return map_direction(!first_leg.empty() ? first_leg : !forecast.empty() ? forecast : side);
}

// Accepts both fractions and percentages: values up to and including 1 are scaled, so 0.65 gives
// 65 and 1 gives 100, while 1.5 stays 1.5 percent. Booleans, unreadable values and values outside
// 0 to 100 give the default.
std::optional<double> _probability_percent(const Json& value, std::optional<double> default_value) {
  if (value.is_boolean()) return default_value;
  const auto x = foundation::read_finite(value);
  if (!x || *x < 0.0 || *x > 100.0) return default_value;
  const double percent = *x <= 1.0 ? *x * 100.0 : *x;
  return std::clamp(percent, 0.0, 100.0);
}

// Proposes a market close only for a losing position whose review is urgent and whose stop is
// clearly likelier than its target. Nullopt when a probability, the profit or the age is missing.
std::optional<Json> ai4_tail_risk_escalation(const Json& review, const TailRiskOptions& options) {
  const auto target =
      _probability_percent(first_given(review, "target_reach_probability", "tp_reachability"));
  const auto stop = _probability_percent(field(review, "stop_hit_probability"));
  if (!target || !stop || !finite(options.floating_profit) ||
      !finite(options.position_age_seconds)) {
    return std::nullopt;
  }
  const double age = *options.position_age_seconds;
  const std::string urgency = urgency_of(review);
  // Any one of the three sources is enough for a shock, which halves the age required below but
  // demands stronger odds.
  const bool shock =
      is_pressure_shock(options.pressure_state) ||
      foundation::is_json_true(field(options.micro_shock, "rapid_directional_move")) ||
      foundation::is_json_true(field(options.delta_breakout_risk, "high_risk"));
  const double gap = *stop - *target;
  // The gap is a condition of its own: stop 55 with target 45 meets both limits, yet its gap of 10
  // is too small; 60 with 45 passes.
  const bool aging_loss = age >= 600 && *stop >= 55 && *target <= 45 && gap >= 15;
  const bool acute_loss = shock && age >= 300 && *stop >= 65 && *target <= 35 && gap >= 25;
  if (!(*options.floating_profit < 0 && is_urgent(urgency) && (aging_loss || acute_loss))) {
    return std::nullopt;
  }
  return Json{{"action", "MARKET_CLOSE"},
              {"reason", "deterministic_tail_risk_stop_probability_dominates_target"},
              {"stop_hit_probability", py_round(*stop, 2)},
              {"target_reach_probability", py_round(*target, 2)},
              {"position_age_seconds", py_round(age, 1)},
              {"protective_urgency", urgency},
              {"cancel_pending_before_exit", true}};
}

// Tests both timeframes against the side held. A side other than LONG or SHORT still returns a
// full object, with high_risk false and the direction UNKNOWN.
Json ai4_adverse_delta_breakout_risk(const std::string& side, const Json& market_summary) {
  const std::string position_side = foundation::to_upper(foundation::trim(side));
  const int sign = position_side == "LONG" ? -1 : position_side == "SHORT" ? 1 : 0;
  const Json& timeframes = field(market_summary, "timeframes");
  const FrameRisk m1 = frame_risk(field(timeframes, "m1"), sign, true);
  const FrameRisk m5 = frame_risk(field(timeframes, "m5"), sign, false);
  const bool known = sign != 0;
  // Both frames must qualify by the same route: M1 aligned only through delta and M5 only through
  // the fallback do not add up to high risk.
  const bool delta_confirmed = known && m1.aligned && m5.aligned;
  const bool price_fallback = known && m1.fallback_aligned && m5.fallback_aligned;

  Json evidence = Json::array();
  // Evidence is gathered per frame, so it can name one frame while high_risk is false.
  for (const auto& [name, frame] : {std::pair{"M1", &m1}, std::pair{"M5", &m5}}) {
    if (frame->aligned) {
      evidence.push_back(std::string(name) + "价格、Delta与放量同向指向持仓止损侧");
    } else if (frame->fallback_aligned) {
      evidence.push_back(std::string(name) +
                         "连续收盘和方向效率同向，Delta不可用，采用价格路径保守替代证据");
    }
  }
  return Json{
      {"available", true},
      {"high_risk", delta_confirmed || price_fallback},
      {"delta_confirmed", delta_confirmed},
      {"price_fallback", price_fallback},
      {"position_side", position_side},
      {"adverse_direction", sign < 0   ? "SHORT"
                            : sign > 0 ? "LONG"
                                       : "UNKNOWN"},
      {"frames", Json{{"m1", m1.to_json()}, {"m5", m5.to_json()}}},
      {"evidence", evidence},
      {"instruction", "高风险时优先撤销扩展层并评估收紧SL、缩短TP或退出；不得扩大原始风险"}};
}

// Grades the response as WATCH, REDUCE or EXIT; nullopt when there is neither a confirmed
// exclusion nor a high breakout risk, or when the profit is unknown. A missing age counts as 0,
// which keeps the age-based conditions from being met.
std::optional<Json> hybrid_adverse_breakout_response(const Json& review,
                                                     const BreakoutResponseOptions& options) {
  const double raw_age = options.position_age_seconds.value_or(0.0);
  if (!std::isfinite(raw_age) || !finite(options.floating_profit)) return std::nullopt;
  const double age = std::max(0.0, raw_age);
  const double profit = *options.floating_profit;

  const Json& exclusion = options.breakout_exclusion;
  // Checked before the breakout risk, so an accepted and confirmed exclusion exits without age,
  // urgency or probabilities. Break-even counts as losing here, unlike in the phases below.
  if (foundation::is_json_true(field(exclusion, "accepted")) &&
      foundation::is_json_true(field(exclusion, "confirmed")) && profit <= 0) {
    return Json{{"phase", "EXIT"},
                {"reason", "confirmed_breakout_exclusion_accepted_against_open_basket"},
                {"position_age_seconds", py_round(age, 1)},
                {"floating_profit", py_round(profit, 8)},
                {"cancel_pending_before_protection", true},
                {"source", "deterministic_hybrid_breakout_exclusion"},
                {"breakout_exclusion", exclusion}};
  }
  const Json& risk = options.delta_breakout_risk;
  if (!foundation::is_json_true(field(risk, "high_risk"))) return std::nullopt;

  // The summary writes the fast-move efficiency as directional_efficiency_3m.
  const Json& shock_record = options.micro_shock;
  const Json* efficiency_value = &field(shock_record, "directional_efficiency_3m");
  for (const char* key : {"directional_efficiency", "efficiency"}) {
    // Older keys are consulted only while the value is null; an unreadable value is kept and rules
    // out a shock event.
    if (efficiency_value->is_null()) efficiency_value = &field(shock_record, key);
  }
  const auto displacement = foundation::read_finite(field(shock_record, "displacement_atr_ratio"));
  const auto efficiency = foundation::read_finite(*efficiency_value);
  const bool shock_event =
      foundation::is_json_true(field(shock_record, "rapid_directional_move")) && displacement &&
      efficiency && *displacement >= 3.25 && *efficiency >= 0.9;

  // The defaults are the favourable extremes, so a missing probability cannot lead to EXIT. They
  // also guarantee a value, which makes the dereference valid.
  const double stop = *_probability_percent(field(review, "stop_hit_probability"), 0.0);
  const double target = *_probability_percent(
      first_given(review, "tp_reachability", "target_reach_probability"), 100.0);
  const bool urgent = is_urgent(urgency_of(review));
  // A loss of 120 s age under calm pressure stays at WATCH; a pressure shock or an age of 300 s
  // makes it REDUCE. EXIT needs the shock event, urgency and the odds together, and must be tested
  // first because REDUCE would also match.
  std::string phase = "WATCH";
  if (profit < 0 && shock_event && urgent && age >= 300 && stop >= 65 && target <= 35 &&
      stop - target >= 25) {
    phase = "EXIT";
  } else if (profit < 0 && (age >= 300 || is_pressure_shock(options.pressure_state))) {
    phase = "REDUCE";
  }
  const char* reason = foundation::is_json_true(field(risk, "delta_confirmed"))
                           ? "M1/M5价格、Delta和放量已一致指向持仓止损侧"
                           : "M1/M5连续收盘和方向效率已一致指向持仓止损侧，Delta不可用采用保守保护";
  return Json{{"phase", phase},
              {"reason", reason},
              {"position_age_seconds", py_round(age, 1)},
              {"floating_profit", py_round(profit, 8)},
              {"shock_event", shock_event},
              {"stop_hit_probability", py_round(stop, 2)},
              {"target_reach_probability", py_round(target, 2)},
              {"cancel_pending_before_protection", true},
              {"source", "deterministic_hybrid_adverse_breakout"}};
}

// Returns a stop closer to the price than the legacy one, on a tick and at least the minimum
// distance from the live price, or 0.0 when no such stop exists or an input is unusable. The
// caller must treat 0.0 as no change, not as a price.
double hybrid_adverse_protective_stop(const std::string& side, double legacy_stop,
                                      const Json& market_summary, double tick_size,
                                      double minimum_distance, double bid, double ask) {
  using foundation::Decimal;
  using foundation::Rounding;
  // Prices on a tick are exact decimals: 2000.0 - 3 x (2000.2 - 2000.0) must
  // land on 1999.4, not one tick lower.
  const std::string side_code = foundation::to_upper(foundation::trim(side));
  const auto old = price_decimal(legacy_stop);
  const auto tick = price_decimal(tick_size);
  const auto min_distance = price_decimal(minimum_distance);
  const auto bid_d = price_decimal(bid);
  const auto ask_d = price_decimal(ask);
  if (!old || !tick || !min_distance || !bid_d || !ask_d) return 0.0;
  const bool is_long = side_code == "LONG";
  if (!is_long && side_code != "SHORT") return 0.0;
  const Decimal minimum = std::max(*min_distance, *tick);
  // The price at which the position would be closed: bid for a long, ask for a short.
  const Decimal live = is_long ? *bid_d : *ask_d;
  if (*old <= Decimal() || *tick <= Decimal() || live <= Decimal()) return 0.0;

  const Json& m1 = field(field(market_summary, "timeframes"), "m1");
  const Json& bars = field(m1, "recent_bars");
  if (!bars.is_array()) return 0.0;
  std::vector<const Json*> rows;
  for (const Json& bar : bars) {
    if (bar.is_object()) rows.push_back(&bar);
  }
  if (rows.size() < 3) return 0.0;
  std::optional<Decimal> lowest, highest;
  // Non-objects were dropped before this cut, so it covers the last five usable bars, unlike
  // last_bar_objects.
  for (std::size_t i = rows.size() > 5 ? rows.size() - 5 : 0; i < rows.size(); ++i) {
    for (const char* key : {"high", "low"}) {
      const Json& value = field(*rows[i], key);
      // Null and non-positive prices are skipped, but one unreadable price abandons the
      // calculation.
      if (value.is_null()) continue;
      const auto price = read_decimal(value);
      if (!price) return 0.0;
      if (*price <= Decimal()) continue;
      auto& extreme = key[0] == 'h' ? highest : lowest;
      if (!extreme || (key[0] == 'h' ? *price > *extreme : *price < *extreme)) extreme = *price;
    }
  }
  const Json& atr_value = field(m1, "atr14");
  const auto atr14 =
      atr_value.is_null() ? std::optional<Decimal>(Decimal()) : read_decimal(atr_value);
  if (!atr14) return 0.0;
  // The floor of four ticks also stands in for a missing or zero ATR.
  const Decimal atr = std::max(*atr14, Decimal(4) * *tick);
  const Decimal spread = std::max(Decimal(), *ask_d - *bid_d);
  const Decimal clearance = std::max(
      {minimum, Decimal::from_string("0.35") * atr, Decimal(3) * spread, Decimal(3) * *tick});
  // Negative when the price has already passed the old stop, so that case ends here too, as does a
  // stop already near the minimum distance.
  const Decimal old_gap = is_long ? live - *old : *old - live;
  if (old_gap <= Decimal::from_string("1.2") * minimum) return 0.0;
  // Caps the new distance at 45% of the old one, so the stop always tightens noticeably. For bid
  // 2000, old stop 1990 and clearance 0.7 the cap is 4.5 and the distance stays 0.7, giving
  // 1999.3.
  const Decimal distance = std::min(clearance, Decimal::from_string("0.45") * old_gap);
  const Decimal tenth_atr = Decimal::from_string("0.1") * atr;

  if (is_long) {
    if (!lowest) return 0.0;
    Decimal candidate = live - distance;
    const Decimal anchor = *lowest - tenth_atr;
    // The recent low, less a tenth of the ATR, may only pull the stop nearer to the price. With
    // ATR 2, low 1999.6 and minimum 0.5 the anchor is 1999.4, which replaces a candidate of
    // 1999.3.
    if (*old < anchor && anchor < live - minimum) candidate = std::max(candidate, anchor);
    // Rounding goes away from the price, so snapping cannot eat into the minimum distance; the
    // short side rounds up for the same reason.
    candidate = candidate.snap_to_step(*tick, Rounding::Floor);
    if (*old < candidate && candidate < *bid_d && *bid_d - candidate >= minimum) {
      return candidate.to_double();
    }
    return 0.0;
  }
  if (!highest) return 0.0;
  Decimal candidate = live + distance;
  const Decimal anchor = *highest + tenth_atr;
  // Mirror of the long case: the recent high may only lower the candidate, and only if it lies
  // beyond the minimum distance and below the old stop.
  if (live + minimum < anchor && anchor < *old) candidate = std::min(candidate, anchor);
  candidate = candidate.snap_to_step(*tick, Rounding::Ceiling);
  if (*ask_d < candidate && candidate < *old && candidate - *ask_d >= minimum) {
    return candidate.to_double();
  }
  return 0.0;
}

}  // namespace qv::rules
