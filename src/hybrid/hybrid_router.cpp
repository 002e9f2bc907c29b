/*
 * Scores market evidence from a summary, a classifier record and an AI1 answer, and turns it into
 * one strategy route with fixed thresholds. build_hybrid_strategy_route gathers references to the
 * records it needs in a RouteRun, then runs small scoring steps in order, each storing its result
 * there for later steps. A second group of steps writes the HybridStrategyRoute: level caps, range
 * re-entry, the breakout exclusion zone, allowed strategies, state, confidence and reasons. The
 * order matters, because direction feeds the pressure and impulse grades, and the allowed
 * strategies feed the state, the reasons and hedge eligibility. The to_json methods then lay the
 * route out as a payload.
 */
#include "hybrid/hybrid_router.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "foundation/values.h"
#include "hybrid/hybrid_values.h"

namespace qv::hybrid {

using foundation::field;

namespace {

// An unreadable percentage counts as 0, so missing evidence adds nothing to a score or a risk.
double percent0(const Json& value) { return read_percent(value).value_or(0.0); }

bool non_empty_list(const Json& value) { return value.is_array() && !value.empty(); }

// One non-empty list out of the three is enough; an empty array counts as no structure.
bool has_structure(const Json& frame) {
  return non_empty_list(field(frame, "nearest_support")) ||
         non_empty_list(field(frame, "nearest_resistance")) ||
         non_empty_list(field(frame, "significant_volume_zones"));
}

// Net move of a frame's recent bars: LONG, SHORT or "" (fewer than 3 bars, flat, unreadable).
std::string net_direction(const Json& frame) {
  const Json& bars = field(frame, "recent_bars");
  if (!bars.is_array()) return "";
  std::vector<const Json*> records;
  // Entries that are not objects are dropped before counting, so the minimum of three applies to
  // usable bars, not to the array length.
  for (const Json& bar : bars) {
    if (bar.is_object()) records.push_back(&bar);
  }
  if (records.size() < 3) return "";
  // The bars are read as oldest first: the move runs from the first bar's open to the last bar's
  // close. An open of 100 and a last close of 99.5 give SHORT, whatever happened in between.
  const auto open = foundation::read_finite(field(*records.front(), "open"));
  const auto close = foundation::read_finite(field(*records.back(), "close"));
  if (!open || !close) return "";
  const double net = *close - *open;
  if (net > 0.0) return "LONG";
  if (net < 0.0) return "SHORT";
  return "";
}

// The argument order is the priority, since the first non-empty text wins. The values come in as
// pointers because an initializer_list cannot hold references, and this way no Json is copied.
std::string first_text(std::initializer_list<const Json*> values) {
  for (const Json* value : values) {
    std::string text = upper_text(*value);
    if (!text.empty()) return text;
  }
  return "NONE";
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A boolean or a value that is not a whole number gives the default of 5. Other values are clamped
// to 1..100, so 0 becomes 1 and 250 becomes 100; cap_levels relies on the result being at least 1.
long long configured_maximum(const Json& value) {
  const auto whole = foundation::read_whole(value);
  if (!whole || value.is_boolean()) return 5;
  return std::clamp<long long>(*whole, 1, 100);
}

std::string whole_text(double value) { return fmt::format("{:.0f}", value); }

}  // namespace

Json BreakoutExclusionZone::to_json() const {
  Json out = Json::object();
  out["armed"] = armed;
  out["confirmed"] = confirmed;
  out["direction"] = direction;
  out["level"] = level;
  out["lower"] = lower;
  out["upper"] = upper;
  out["accepted_at_route"] = accepted_at_route;
  out["expires_minutes"] = expires_minutes;
  out["reason"] = reason;
  return out;
}

Json HybridStrategyRoute::to_json() const {
  // The reasons are cut from the front, so their order in route_reasons decides what survives.
  // With five reasons, all five go out under reasons, but only the first four under
  // entry_conditions. The min keeps the end iterator inside a shorter list.
  std::vector<std::string> kept(reasons.begin(), reasons.begin() + std::min<std::size_t>(6, reasons.size()));
  std::vector<std::string> entry(reasons.begin(), reasons.begin() + std::min<std::size_t>(4, reasons.size()));
  Json out = Json::object();
  out["background_regime"] = background_regime;
  out["pressure_state"] = pressure_state;
  out["pressure_direction"] = pressure_direction;
  out["delta_pressure"] = delta_pressure;
  out["sustained_one_way"] = sustained_one_way;
  out["price_one_way_pressure"] = price_one_way_pressure;
  out["effective_one_way_pressure"] = effective_one_way_pressure;
  out["path_direction"] = path_direction;
  out["blocked_martingale_side"] = blocked_martingale_side;
  out["martingale_allowed_sides"] = martingale_allowed_sides;
  out["martingale_suppressed"] = martingale_suppressed;
  out["price_reentry_confirmed"] = price_reentry_confirmed;
  out["delta_pressure_released"] = delta_pressure_released;
  out["range_reentry_confirmed"] = range_reentry_confirmed;
  out["martingale_score"] = martingale_score;
  out["trader_pullback_score"] = trader_pullback_score;
  out["trader_breakout_score"] = trader_breakout_score;
  out["candidate_market_score"] = candidate_market_score;
  out["continuation_risk"] = continuation_risk;
  out["reversal_risk"] = reversal_risk;
  out["execution_confidence"] = execution_confidence;
  out["preferred_execution"] = preferred_execution;
  out["allowed_strategies"] = allowed_strategies;
  out["max_levels_by_side"] = max_levels_by_side.to_json();
  out["minimum_levels_by_side"] = minimum_levels_by_side.to_json();
  // Carries the same numbers as max_levels_by_side, so a change to the level caps reaches both
  // keys.
  out["max_orders_by_side"] = max_levels_by_side.to_json();
  out["breakout_stage"] = breakout_stage;
  out["breakout_exclusion_zone"] = breakout_exclusion_zone.to_json();
  out["price_impulse"] = price_impulse;
  out["breakout_pressure_stage"] = breakout_pressure_stage;
  // Eligibility and direction come from the route, while the plan count, the size cap and the
  // expiry are constants that stay the same when the hedge is not eligible.
  out["hedge_stop"] = Json{{"eligible", hedge_stop_eligible},
                           {"direction", pressure_direction},
                           {"max_per_plan", 1},
                           {"size_factor_cap", 0.35},
                           {"expiry_minutes", 10},
                           {"requires", Json::array({"range_or_structure_edge", "short_trend_pressure",
                                                     "momentum_confirmation"})}};
  out["risk_event"] = risk_event;
  out["requires_trader_reassessment"] = requires_trader_reassessment;
  out["state"] = state;
  out["minimum_hold_seconds"] = minimum_hold_seconds;
  out["cooldown_seconds"] = 60;
  out["next_wakeup"] = 0.0;
  out["entry_conditions"] = entry;
  out["exit_conditions"] = Json::array(
      {"数据过期或归属无法确认", "保护线/账户风险预算不再满足", "确定性路由切换并完成旧挂单确认"});
  out["reasons"] = kept;
  return out;
}

namespace {

// The records the route reads; every one is a record (possibly empty).
struct RouteSources {
  // These are references, not copies, so the JSON records they point to must stay alive and
  // unchanged while the run is in use.
  const Json& summary;
  const Json& classifier;
  const Json& ai1;
  const Json& pressure;
  const Json& shock;
  const Json& edge;
  const Json& m1;
  const Json& m5;
  const Json& m15;
};

// The numbers and texts read once from the sources, so that the scoring steps share the same
// fallbacks. is_range and is_trend exclude each other, and both are false for any other regime.
struct RouteInputs {
  std::string background;
  std::string pressure_state;
  double pressure_score = 0.0;
  double m1_eff = 0.0;
  double m5_eff = 0.0;
  double m15_eff = 0.0;
  double overlap = 0.0;
  double alternation = 0.0;
  double expansion = 1.0;
  bool rapid = false;
  bool is_range = false;
  bool is_trend = false;
  bool range_or_trend = false;
};

// sustained rests on Delta agreeing with the direction, price_one_way on the M1 and M5 paths
// agreeing with it. effective is true when either holds, and it is the flag later steps use to
// restrict martingale.
struct OneWayPressure {
  std::string delta_direction;
  bool sustained = false;
  double displacement = 0.0;
  std::string path = "NONE";
  bool price_one_way = false;
  bool effective = false;
};

// The grades nest: acute implies protective, protective implies early, and early implies
// price_impulse. Code that picks a single label therefore has to test the strongest grade first.
struct ImpulseGrades {
  bool price_impulse = false;
  bool early = false;
  bool protective = false;
  bool acute = false;
};

struct BreakoutEvidence {
  std::string edge_direction = "NONE";
  bool edge_delta = false;
  bool edge_price = false;
  bool at_edge = false;
  double score = 0.0;
  std::string stage = "EARLY_OBSERVE";
};

struct DeltaEvidence {
  bool available = false;
  bool evidence_ok = false;
  bool directional_ok = false;
  double persistence = 0.0;
  bool confirmed = false;
};

// What the steps have found so far; each step reads the earlier ones.
struct RouteRun {
  // The fields are filled from top to bottom by build_hybrid_strategy_route. A step that reads a
  // field before it is set would see its default, such as direction NONE, and not fail visibly.
  RouteSources src;
  RouteInputs in;
  double martingale = 0.0;
  std::string direction = "NONE";
  OneWayPressure one_way;
  double continuation = 0.0;
  ImpulseGrades impulse;
  double reversal = 0.0;
  BreakoutEvidence breakout;
  double candidate = 0.0;
  double pullback = 0.0;
  DeltaEvidence delta;
};

RouteSources route_sources(const Json& summary_value, const Json& classifier_value, const Json& ai1_value) {
  // The outer values are normalised to records first, so the nested lookups below work on a record
  // even when a caller passes another JSON type.
  const Json& summary = as_record(summary_value);
  const Json& classifier = as_record(classifier_value);
  return RouteSources{summary,
                      classifier,
                      as_record(ai1_value),
                      record_or_empty(classifier, "short_term_pressure"),
                      record_or_empty(classifier, "micro_shock"),
                      record_or_empty(classifier, "range_edge_breakout"),
                      timeframe(summary, "m1"),
                      timeframe(summary, "m5"),
                      timeframe(summary, "m15")};
}

RouteInputs read_inputs(const RouteSources& src) {
  RouteInputs in;
  in.background = upper_text(field(src.classifier, "regime"));
  // A missing regime becomes TRANSITION, which is neither range nor trend. That closes the
  // pullback, candidate zone and martingale strategies in allow_strategies.
  if (in.background.empty()) in.background = "TRANSITION";
  in.pressure_state = upper_text(field(src.pressure, "state"));
  if (in.pressure_state.empty()) in.pressure_state = "NORMAL";
  in.pressure_score = percent0(field(src.pressure, "score"));
  in.m1_eff = directional_efficiency(src.m1);
  in.m5_eff = directional_efficiency(src.m5);
  in.m15_eff = directional_efficiency(src.m15);
  in.overlap = num(at_path(src.m1, {"regime", "average_consecutive_range_overlap"}));
  in.alternation = num(at_path(src.m1, {"regime", "close_direction_alternation_ratio"}));
  // The fallback of 1.0 passes the limit of 1.6 in score_martingale, so a missing expansion ratio
  // does not count against martingale.
  in.expansion = num(
      at_path(src.summary, {"martingale_micro_regime", "regime_30m", "recent_range_expansion_ratio"}), 1.0);
  in.rapid = foundation::truthy(field(src.shock, "rapid_directional_move"));
  in.is_range = in.background == "RANGE";
  in.is_trend = in.background == "TREND";
  in.range_or_trend = in.is_range || in.is_trend;
  return in;
}

// Seven tests of equal weight are scaled to 100, then shifted by the regime. Three passes give
// 42.86; in a range that becomes 54.86 and clears the limit of 45 in allow_strategies, while two
// passes reach only 40.57 and do not.
double score_martingale(const RouteRun& run) {
  const RouteSources& src = run.src;
  const RouteInputs& in = run.in;
  int range_tests = 0;
  range_tests += in.m1_eff <= 0.45;
  // An empty M5 or M15 record passes its test, so an absent higher frame does not lower the score.
  // M1 has no such exemption.
  range_tests += src.m5.empty() || in.m5_eff <= 0.55;
  range_tests += src.m15.empty() || in.m15_eff <= 0.55;
  range_tests += in.overlap >= 0.3;
  range_tests += in.alternation >= 0.3;
  range_tests += in.expansion <= 1.6;
  // Structure on any of the three frames counts as a single pass, not one per frame.
  range_tests += has_structure(src.m5) || has_structure(src.m15) || has_structure(src.m1);
  double martingale_score = range_tests / 7.0 * 100.0;
  if (in.is_range) martingale_score = std::min(100.0, martingale_score + 12.0);
  if (in.is_trend) martingale_score = std::max(0.0, martingale_score - 20.0);
  return martingale_score;
}

// The pressure's or the shock's direction, else the M5 move from the first bar's open.
std::string pressure_direction(const RouteSources& src) {
  // A non-empty pressure text hides the shock's direction even when it names no side; the M5 move
  // then decides.
  std::string direction = first_text({&field(src.pressure, "direction"), &field(src.shock, "direction")});
  if (is_side(direction)) return direction;
  direction = "NONE";
  const auto price = foundation::read_finite(field(src.m5, "current_price_source_only"));
  const Json& bars = field(src.m5, "recent_bars");
  // Without a readable price and first open, or when they are equal, the direction stays NONE.
  // Checks such as is_side(run.direction) then fail, so no one-way pressure or impulse is graded.
  if (price && bars.is_array() && !bars.empty()) {
    if (const auto open = foundation::read_finite(field(bars[0], "open"))) {
      if (*price - *open > 0.0) direction = "LONG";
      else if (*price - *open < 0.0) direction = "SHORT";
    }
  }
  return direction;
}

// Sustained one-way Delta, then the price path that may confirm the pressure alone.
OneWayPressure read_one_way_pressure(const RouteRun& run) {
  const RouteSources& src = run.src;
  const RouteInputs& in = run.in;
  OneWayPressure out;
  out.delta_direction = upper_text(field(src.pressure, "delta_direction"));
  // Four things must hold: the pressure record flags Delta pressure, its direction is a side, that
  // side matches the run's direction, and at least one strength test passes. With agreeing
  // directions, an M5 efficiency of 0.6 is enough alone.
  out.sustained = foundation::truthy(field(src.pressure, "delta_pressure")) &&
                  is_side(out.delta_direction) && out.delta_direction == run.direction &&
                  (in.m1_eff >= 0.55 || in.m5_eff >= 0.6 || in.m15_eff >= 0.55 || in.pressure_score >= 52.0);

  // Kept in the result because grade_impulse and reversal_risk read the displacement from here
  // too.
  out.displacement = num(field(src.shock, "displacement_atr_ratio"));
  const std::string m1_path = net_direction(src.m1);
  const std::string m5_path = net_direction(src.m5);
  // The check for a non-empty text matters: two unreadable or flat frames both yield "", and would
  // otherwise count as agreement.
  out.path = (!m1_path.empty() && m1_path == m5_path) ? m1_path : "NONE";
  // This can confirm pressure without any Delta. If the direction and both paths are LONG, a
  // pressure score of 46 is enough even when the efficiencies are low.
  out.price_one_way = is_side(run.direction) && run.direction == out.path &&
                      ((in.m1_eff >= 0.62 && in.m5_eff >= 0.55) || in.pressure_score >= 45.0 ||
                       out.displacement >= 1.5);
  out.effective = out.sustained || out.price_one_way;
  return out;
}

double continuation_risk(const RouteRun& run) {
  const RouteSources& src = run.src;
  // The strongest of the three readings is taken, not their sum. A rapid move then adds 6, or 12
  // when the shock blocks martingale: 60 becomes 66 or 72, and only the latter crosses the limit
  // of 70 at which cap_levels drops to one level.
  double continuation = std::max({percent0(field(src.classifier, "one_way_risk")),
                                  percent0(field(src.classifier, "trend_score")), run.in.pressure_score});
  if (run.in.rapid) {
    continuation += foundation::truthy(field(src.shock, "blocks_martingale")) ? 12.0 : 6.0;
    continuation = std::min(100.0, continuation);
  }
  return continuation;
}

ImpulseGrades grade_impulse(const RouteRun& run) {
  const RouteInputs& in = run.in;
  const double displacement = run.one_way.displacement;
  ImpulseGrades out;
  // The other grades build on this one, so without a directional side none of them can be set. A
  // displacement of 2.6 with an M1 efficiency of 0.80 gives early and protective but not acute.
  out.price_impulse = displacement >= 1.5 && in.m1_eff >= 0.72 && is_side(run.direction);
  out.early = out.price_impulse && (in.rapid || in.pressure_state == "SHOCK" ||
                                    in.pressure_state == "DIRECTIONAL_PRESSURE" || in.m1_eff >= 0.78);
  out.protective = out.price_impulse && displacement >= 2.5 && in.m1_eff >= 0.78;
  out.acute = out.price_impulse && displacement >= 3.25 && in.m1_eff >= 0.9;
  return out;
}

// Each sign of reversal sets a floor and the highest wins; they do not add up. The AI1 answer can
// raise the result but cannot lower it below what the shock and window signs gave.
double reversal_risk(const RouteRun& run) {
  const RouteSources& src = run.src;
  const double displacement = run.one_way.displacement;
  double reversal = 0.0;
  if (foundation::truthy(field(src.shock, "reversal_risk"))) reversal = 72.0;
  const std::string shock_direction = upper_text(field(src.shock, "direction"));
  // The middle fallback meets both close tests below, so in a rapid move with a known shock
  // direction a missing close location still counts as a reversal sign.
  const double close_location = num(field(src.shock, "last_candle_close_location"), 0.5);
  // A rapid SHORT that closes above 0.35 of its candle, or a rapid LONG that closes below 0.65,
  // has given back part of the move. A displacement of 4 or more counts whatever the close was.
  if (run.in.rapid && (displacement >= 4.0 || (shock_direction == "SHORT" && close_location > 0.35) ||
                       (shock_direction == "LONG" && close_location < 0.65)))
    reversal = std::max(reversal, 62.0);
  // A close at an extreme of the 30-bar window of the outlook (when it carries one).
  const double window_location =
      num(at_path(src.summary, {"forward_market_outlook", "regime_30m", "close_location_in_window"}), 0.5);
  // Both window extremes count, whichever side the direction is on. The fallback of 0.5 lies
  // between them, so a missing window has no effect.
  if (is_side(run.direction) && (window_location <= 0.18 || window_location >= 0.82))
    reversal = std::max(reversal, 58.0);
  return std::max(reversal, percent0(field(src.ai1, "reversal_risk")));
}

BreakoutEvidence score_breakout(const RouteRun& run) {
  const RouteSources& src = run.src;
  const RouteInputs& in = run.in;
  BreakoutEvidence out;
  out.edge_direction = upper_text(field(src.edge, "direction"));
  if (out.edge_direction.empty()) out.edge_direction = "NONE";
  out.edge_delta = foundation::truthy(field(src.edge, "delta_confirmed"));
  out.edge_price = foundation::truthy(field(src.edge, "price_structure_confirmed"));
  out.at_edge = foundation::truthy(field(src.edge, "at_edge"));
  const Json& marker = record_or_empty(src.ai1, "range_edge_breakout");
  std::string marker_direction = upper_text(field(marker, "direction"));
  if (marker_direction.empty()) marker_direction = "NONE";
  const bool marker_structure = flag(field(marker, "structure_confirmed"));
  double breakout = 0.0;
  // The parts add up, with the total capped at 100. Being at the edge gives 35, below the prepare
  // limit of 45; Delta confirmation lifts it to 65.
  if (out.at_edge) breakout += 35.0;
  // Delta outranks price structure and the two are not added together, so an edge with both
  // confirmed earns 30 here, not 52.
  if (out.edge_delta) breakout += 30.0;
  else if (out.edge_price) breakout += 22.0;
  if (foundation::truthy(field(src.edge, "eligible"))) breakout += 25.0;
  if (in.pressure_score >= 52.0 && run.direction == out.edge_direction) breakout += 10.0;
  // A trend with an M1 efficiency of at least 0.7 reaches the prepare stage on its own, without
  // any range edge.
  if (in.is_trend && in.m1_eff >= 0.7) breakout += 65.0;
  if (marker_direction == out.edge_direction && marker_structure) breakout = std::min(100.0, breakout + 10.0);
  out.score = std::min(100.0, breakout);
  if (out.score >= 45.0) out.stage = "BREAKOUT_PREPARE";
  // A score of 65 is not enough for the confirmed stage: the AI1 marker must also report confirmed
  // structure. Otherwise the stage set on the line before stands.
  if (out.score >= 65.0 && marker_structure) out.stage = "BREAKOUT_CONFIRMED";
  return out;
}

double candidate_market_score(const RouteRun& run) {
  const Json& zone = record_or_empty(run.src.ai1, "candidate_zone");
  double candidate = 0.0;
  // An empty zone scores 0 outright; without this check it would still earn the 10 points for not
  // being in SHOCK.
  if (!zone.empty()) {
    if (flag(field(zone, "structure_confirmed"))) candidate += 30.0;
    if (flag(field(zone, "entry_confirmed"))) candidate += 30.0;
    // Probability adds at most 30. Outside SHOCK, both confirmations give 70 before it counts and
    // pass the limit of 60, while a single confirmation needs a probability of about 67 to get
    // there.
    candidate += std::min(30.0, 0.3 * percent0(field(zone, "probability")));
    if (run.in.pressure_state != "SHOCK") candidate += 10.0;
    candidate = std::min(100.0, candidate);
  }
  return candidate;
}

double pullback_score(const RouteRun& run) {
  const RouteSources& src = run.src;
  const Json& zone = record_or_empty(src.ai1, "candidate_zone");
  // The trend base of 35 already equals the trend limit in allow_strategies, so a trend qualifies
  // without further evidence. A range starts at 20 and needs, for example, the 25 pressure points
  // to reach its limit of 45.
  double pullback = run.in.is_trend ? 35.0 : 20.0;
  if (run.in.pressure_score >= 32.0) pullback += 25.0;
  if (has_structure(src.m5) || has_structure(src.m15)) pullback += 20.0;
  if (flag(field(zone, "structure_confirmed"))) pullback += 20.0;
  return clamp100(pullback);
}

// Works out one cap for both sides, then tightens the side that runs against the pressure. With a
// maximum of 5, a continuation risk of 55 and effective LONG pressure, the caps are LONG 2 and
// SHORT 1.
void cap_levels(const RouteRun& run, const Json& configured_max_levels, HybridStrategyRoute& route) {
  const long long maximum = configured_maximum(configured_max_levels);
  long long cap = maximum;
  if (run.continuation >= 70.0 || run.in.pressure_state == "SHOCK" || run.impulse.early) cap = 1;
  else if (run.continuation >= 52.0 || run.reversal >= 62.0) cap = std::min<long long>(maximum, 2);
  route.max_levels_by_side = {cap, cap};
  if (run.one_way.effective) {
    // The side against the pressure is blocked but keeps a cap of 1, not 0. It is also left out of
    // martingale_allowed_sides below, so readers of the route should look at both.
    route.blocked_martingale_side = opposite_side(run.direction);
    if (route.blocked_martingale_side == "LONG") route.max_levels_by_side.long_side = 1;
    if (route.blocked_martingale_side == "SHORT") route.max_levels_by_side.short_side = 1;
  }
  // A minimum of 2 needs a cap of at least 3 and a continuation risk below 52. As caps start at 1,
  // the minimum cannot exceed the maximum.
  auto minimum_for = [&](long long side_cap) {
    return (side_cap <= 2 || run.continuation >= 52.0) ? 1LL : 2LL;
  };
  route.minimum_levels_by_side = {minimum_for(route.max_levels_by_side.long_side),
                                  minimum_for(route.max_levels_by_side.short_side)};
  for (const char* side : {"LONG", "SHORT"}) {
    if (route.blocked_martingale_side != side) route.martingale_allowed_sides.push_back(side);
  }
}

// Price re-entry into the range, and whether the Delta pressure has let go.
DeltaEvidence confirm_range_reentry(const RouteRun& run, HybridStrategyRoute& route) {
  const RouteSources& src = run.src;
  const RouteInputs& in = run.in;
  // Price re-entry needs every condition at once: a range regime, low M1 and M5 efficiency,
  // overlapping and alternating bars, and no rapid move.
  route.price_reentry_confirmed = in.is_range && in.m1_eff <= 0.45 && in.m5_eff <= 0.55 && in.overlap >= 0.3 &&
                                  in.alternation >= 0.25 && !in.rapid;
  DeltaEvidence delta;
  delta.available = foundation::truthy(field(src.pressure, "delta_available"));
  delta.evidence_ok = foundation::truthy(field(src.pressure, "delta_evidence_sufficient"));
  delta.directional_ok = foundation::truthy(field(src.pressure, "delta_directional_evidence_sufficient"));
  const double directional_observations = num(field(src.pressure, "delta_directional_observations"));
  delta.persistence = num(field(src.pressure, "delta_persistence"));
  delta.confirmed = foundation::truthy(field(src.pressure, "delta_pressure"));
  // With no Delta data the pressure counts as released, so price alone decides. When data exists,
  // the evidence must be sufficient; then either there are no directional observations, or these
  // are sufficient too and the pressure is unconfirmed or its persistence is at most 0.6.
  route.delta_pressure_released =
      !delta.available ||
      (delta.evidence_ok && (directional_observations == 0.0 ||
                             (delta.directional_ok && (!delta.confirmed || delta.persistence <= 0.6))));
  route.range_reentry_confirmed = route.price_reentry_confirmed && route.delta_pressure_released;
  return delta;
}

void arm_exclusion_zone(const RouteRun& run, HybridStrategyRoute& route) {
  const RouteSources& src = run.src;
  const BreakoutEvidence& edge = run.breakout;
  const bool protective = run.impulse.protective;
  const auto bid = foundation::read_finite(field(src.summary, "bid"));
  const auto ask = foundation::read_finite(field(src.summary, "ask"));
  const double current = (bid && ask) ? (*bid + *ask) / 2.0 : 0.0;
  // The wider of the M1 and M5 ranges sizes the zone. If neither is above zero, the zone is not
  // armed.
  const double atr = std::max(num(field(src.m1, "atr14")), num(field(src.m5, "atr14")));
  const double level = num(field(src.edge, "level"));
  // The edge's own direction comes first; the run's direction stands in when the edge names no
  // side.
  const std::string zone_direction = is_side(edge.edge_direction) ? edge.edge_direction : run.direction;
  BreakoutExclusionZone& exclusion = route.breakout_exclusion_zone;
  exclusion.level = round_to(level, 8);
  // Arming needs a side, a positive level, a positive ATR and at least one sign of a breakout. If
  // any is missing, the zone keeps its defaults apart from the rounded level.
  if (is_side(zone_direction) && level > 0.0 && atr > 0.0 &&
      (edge.edge_price || edge.edge_delta || run.impulse.early)) {
    exclusion.armed = true;
    exclusion.direction = zone_direction;
    exclusion.lower = round_to(level - 0.12 * atr, 8);
    // A protective impulse widens the upper margin. With level 100 and ATR 2, the zone is 99.76 to
    // 100.48, or up to 100.76 when protective.
    exclusion.upper = round_to(level + (protective ? 0.38 : 0.24) * atr, 8);
    exclusion.confirmed = protective && (edge.edge_delta || edge.edge_price);
    // Acceptance means the mid price is already past the far boundary: at or above upper for LONG,
    // at or below lower for SHORT.
    exclusion.accepted_at_route = zone_direction == "LONG" ? current >= exclusion.upper
                                                           : current <= exclusion.lower;
    exclusion.expires_minutes = protective ? 10 : 6;
    exclusion.reason = "价格结构/Delta突破观察期间，禁止边界及延续侧的反向回撤LIMIT";
  }
}

void allow_strategies(const RouteRun& run, HybridStrategyRoute& route) {
  const RouteSources& src = run.src;
  const RouteInputs& in = run.in;
  std::vector<std::string>& allowed = route.allowed_strategies;
  // EXTREME_RISK skips every strategy, which leaves WAIT as the sole entry below.
  if (in.background != "EXTREME_RISK") {
    if (run.breakout.score >= 45.0) allowed.push_back("TRADER_BREAKOUT");
    if ((in.range_or_trend && run.pullback >= 45.0) || (in.is_trend && run.pullback >= 35.0))
      allowed.push_back("TRADER_PULLBACK");
    if (in.range_or_trend && run.candidate >= 60.0 && in.pressure_state != "SHOCK")
      allowed.push_back("CANDIDATE_ZONE_MARKET");
    // Martingale has the strictest gate: range regime only, and neither an acute impulse nor
    // effective one-way pressure. The level caps still set in cap_levels do not reopen it.
    if (in.is_range && run.martingale >= 45.0 && !run.impulse.acute && !run.one_way.effective)
      allowed.push_back("MARTINGALE");
    if (run.impulse.protective && (run.breakout.at_edge || has_structure(src.m1) || has_structure(src.m5)))
      allowed.push_back("HEDGE_STOP");
    // The confirmed stage implies a breakout score of at least 65, so TRADER_BREAKOUT is in the
    // list whenever this entry is.
    if (run.breakout.stage == "BREAKOUT_CONFIRMED" && run.reversal < 62.0) allowed.push_back("ANTI_MARTINGALE");
  }
  if (allowed.empty()) allowed.push_back("WAIT");
  // The first match wins, so this chain is the priority order. A pullback is preferred only with a
  // continuation risk of 45 or more, or in a trend; otherwise martingale is taken if allowed.
  if (contains(allowed, "HEDGE_STOP")) route.preferred_execution = "HEDGE_STOP";
  else if (contains(allowed, "TRADER_BREAKOUT")) route.preferred_execution = "TRADER_BREAKOUT";
  else if (contains(allowed, "CANDIDATE_ZONE_MARKET")) route.preferred_execution = "CANDIDATE_ZONE_MARKET";
  else if (contains(allowed, "TRADER_PULLBACK") && (run.continuation >= 45.0 || in.is_trend))
    route.preferred_execution = "TRADER_PULLBACK";
  else if (contains(allowed, "MARTINGALE")) route.preferred_execution = "MARTINGALE";
}

std::string strategy_state(const RouteRun& run, const HybridStrategyRoute& route) {
  const RouteInputs& in = run.in;
  const ImpulseGrades& impulse = run.impulse;
  const bool breakout_allowed = contains(route.allowed_strategies, "TRADER_BREAKOUT");
  const bool pullback_allowed = contains(route.allowed_strategies, "TRADER_PULLBACK");
  const bool directional_pressure = in.pressure_state == "SHOCK" || in.pressure_state == "DIRECTIONAL_PRESSURE";
  // The checks run from the most to the least overriding, and the first match returns. The two
  // regime checks come before the pressure ones, so a TRANSITION market reports a watching state
  // even under effective pressure.
  if (in.background == "EXTREME_RISK") return "WAIT_DATA";
  if (in.background == "TRANSITION") return run.reversal >= 62.0 ? "BOTTOM_CONFIRMATION" : "PRESSURE_WATCH";
  if (run.one_way.effective) return breakout_allowed ? "BREAKOUT_ACTIVE" : "PRESSURE_WATCH";
  if (impulse.acute) return "BREAKOUT_ACTIVE";
  // A protective impulse without an allowed hedge falls through to BREAKOUT_WATCH, because
  // protective implies early.
  if (impulse.protective && contains(route.allowed_strategies, "HEDGE_STOP")) return "HEDGE_STOP_ARMED";
  if (impulse.early) return "BREAKOUT_WATCH";
  if (directional_pressure)
    return breakout_allowed ? "TRADER_BREAKOUT_ARMED"
                            : (pullback_allowed ? "TRADER_PULLBACK_READY" : "PRESSURE_WATCH");
  if (contains(route.allowed_strategies, "MARTINGALE")) return "MARTINGALE_ACTIVE";
  return pullback_allowed ? "TRADER_PULLBACK_READY" : "PRESSURE_WATCH";
}

double execution_confidence(const RouteRun& run) {
  // The best single strategy score carries the confidence. A best score of 80 in a range gives 60
  // + 25 = 85; the ceiling is 95, and outside range and trend the result cannot exceed 75.
  const double best = std::max({run.martingale, run.pullback, run.breakout.score, run.candidate});
  return round_to(std::clamp(0.75 * best + (run.in.range_or_trend ? 25.0 : 0.0), 0.0, 95.0), 2);
}

// Each test adds at most one reason, six in all, so the limit of six in to_json drops none. Only
// the shorter entry_conditions list loses the later ones.
std::vector<std::string> route_reasons(const RouteRun& run, const HybridStrategyRoute& route) {
  const RouteInputs& in = run.in;
  const ImpulseGrades& impulse = run.impulse;
  const bool hedge_allowed = contains(route.allowed_strategies, "HEDGE_STOP");
  std::vector<std::string> reasons;
  if (in.pressure_score >= 32.0)
    reasons.push_back(fmt::format("短线压力{}%/{}，马丁最多保留受控近端层", whole_text(in.pressure_score),
                                  in.pressure_state));
  // The Delta prefix appears only if Delta itself was sustained; pressure confirmed by the price
  // path alone is worded without it.
  if (run.one_way.effective) {
    reasons.push_back(fmt::format(
        "{}价格路径确认{}方向压力，限制逆势{}马丁为近端单层，等待突破/回撤重新确认",
        run.one_way.sustained ? "Delta与" : "", run.direction, route.blocked_martingale_side));
  } else if (in.is_range && !route.range_reentry_confirmed) {
    reasons.push_back("震荡恢复证据不足，若刚结束单边仍保持观察，不能因一根反向K线立即恢复马丁");
  }
  if (run.reversal >= 62.0) reasons.push_back("快速位移后存在V型反转风险，禁止追击式完整阶梯");
  if (impulse.acute) reasons.push_back("急速单边冲击已触发，暂停新增马丁层，等待交易员方向重新评估");
  else if (impulse.early) reasons.push_back("分级突破观察已触发，缩减逆势马丁层并评估突破保护单");
  if (impulse.protective && hedge_allowed)
    reasons.push_back("突破保护STOP满足初步动量和结构条件，仅允许一次小仓位、短有效期计划");
  if (run.breakout.score >= 45.0)
    reasons.push_back(fmt::format("震荡边缘突破评分{}%，阶段{}", whole_text(run.breakout.score), run.breakout.stage));
  // Keeps the list from being empty, so the payload has at least one reason.
  if (reasons.empty()) reasons.push_back("当前没有足够独立证据把等待升级为高风险策略");
  return reasons;
}

// The evidence the steps found, in the route's own fields.
void record_evidence(const RouteRun& run, HybridStrategyRoute& route) {
  // Runs last because it reads the finished run and the route's allowed strategies. Called before
  // allow_strategies, it would report the hedge as not eligible.
  const RouteInputs& in = run.in;
  const Json& pressure = run.src.pressure;
  const OneWayPressure& one_way = run.one_way;
  const ImpulseGrades& impulse = run.impulse;
  route.background_regime = in.background;
  route.pressure_state = in.pressure_state;
  route.pressure_direction = run.direction;
  route.delta_pressure = Json{
      {"available", run.delta.available},
      {"observations", foundation::whole_or(field(pressure, "delta_observations"), 0)},
      {"directional_observations", foundation::whole_or(field(pressure, "delta_directional_observations"), 0)},
      {"evidence_sufficient", run.delta.evidence_ok},
      {"directional_evidence_sufficient", run.delta.directional_ok},
      {"direction", one_way.delta_direction.empty() ? std::string("NONE") : one_way.delta_direction},
      {"persistence", round_to(run.delta.persistence, 4)},
      {"confirmed", run.delta.confirmed}};
  route.sustained_one_way = one_way.sustained;
  route.price_one_way_pressure = one_way.price_one_way;
  route.effective_one_way_pressure = one_way.effective;
  route.path_direction = one_way.path;
  route.martingale_suppressed = one_way.effective || impulse.acute;
  route.martingale_score = round_to(run.martingale, 2);
  route.trader_pullback_score = round_to(run.pullback, 2);
  route.trader_breakout_score = round_to(run.breakout.score, 2);
  route.candidate_market_score = round_to(run.candidate, 2);
  route.continuation_risk = round_to(run.continuation, 2);
  route.reversal_risk = round_to(run.reversal, 2);
  route.breakout_stage = run.breakout.stage;
  route.price_impulse = impulse.price_impulse;
  // Tested from the strongest grade down, since an acute impulse also satisfies the weaker ones.
  route.breakout_pressure_stage =
      impulse.acute ? "ACUTE" : impulse.protective ? "PROTECTIVE_STOP" : impulse.early ? "WATCH" : "NORMAL";
  route.hedge_stop_eligible = contains(route.allowed_strategies, "HEDGE_STOP");
  // One-way pressure takes precedence over an acute impulse when both are present, and an empty
  // text means no risk event.
  route.risk_event = one_way.effective ? "SUSTAINED_ONE_WAY_PRESSURE" : impulse.acute ? "ACUTE_DIRECTIONAL_SHOCK" : "";
  route.requires_trader_reassessment = one_way.effective || impulse.acute;
  // The three pressure states shorten the minimum hold from 300 to 180 seconds.
  route.minimum_hold_seconds = (in.pressure_state == "SHOCK" || in.pressure_state == "PRESSURE_WATCH" ||
                                in.pressure_state == "DIRECTIONAL_PRESSURE")
                                   ? 180
                                   : 300;
}

}  // namespace

HybridStrategyRoute build_hybrid_strategy_route(const Json& summary_value, const Json& classifier_value,
                                                const Json& configured_max_levels,
                                                const Json& ai1_value) {
  // Only the sources are given; the other fields start from their defaults. The references point
  // into the caller's arguments, which is sound because the run does not outlive this call.
  RouteRun run{route_sources(summary_value, classifier_value, ai1_value)};
  run.in = read_inputs(run.src);
  run.martingale = score_martingale(run);
  // Must come before the pressure, impulse, reversal and breakout steps, which all compare against
  // this direction.
  run.direction = pressure_direction(run.src);
  run.one_way = read_one_way_pressure(run);  // sustained Delta, then the price path
  run.continuation = continuation_risk(run);
  // Needs read_one_way_pressure to have run, as the displacement it grades is stored there.
  run.impulse = grade_impulse(run);
  run.reversal = reversal_risk(run);
  run.breakout = score_breakout(run);
  run.candidate = candidate_market_score(run);
  run.pullback = pullback_score(run);

  HybridStrategyRoute route;
  // Sets the blocked side that route_reasons quotes later, using the continuation, impulse and
  // reversal results from above.
  cap_levels(run, configured_max_levels, route);
  run.delta = confirm_range_reentry(run, route);
  arm_exclusion_zone(run, route);
  allow_strategies(run, route);
  // The state, and the reasons after it, look up entries in allowed_strategies, so they have to
  // follow allow_strategies.
  route.state = strategy_state(run, route);
  route.execution_confidence = execution_confidence(run);
  route.reasons = route_reasons(run, route);
  record_evidence(run, route);
  return route;
}

}  // namespace qv::hybrid
