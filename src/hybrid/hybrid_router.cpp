#include "hybrid/hybrid_router.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "foundation/values.h"
#include "hybrid/hybrid_values.h"

namespace qv::hybrid {

using foundation::field;

namespace {

double percent0(const Json& value) { return read_percent(value).value_or(0.0); }

// Directional efficiency, or the regime's close-path efficiency when that is 0 or missing.
double efficiency(const Json& frame) {
  const double de = num(field(frame, "directional_efficiency"));
  if (de != 0.0) return de;
  return num(at_path(frame, {"regime", "close_path_efficiency"}));
}

bool non_empty_list(const Json& value) { return value.is_array() && !value.empty(); }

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
  for (const Json& bar : bars) {
    if (bar.is_object()) records.push_back(&bar);
  }
  if (records.size() < 3) return "";
  const auto open = foundation::read_finite(field(*records.front(), "open"));
  const auto close = foundation::read_finite(field(*records.back(), "close"));
  if (!open || !close) return "";
  const double net = *close - *open;
  if (net > 0.0) return "LONG";
  if (net < 0.0) return "SHORT";
  return "";
}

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
  out["max_orders_by_side"] = max_levels_by_side.to_json();
  out["breakout_stage"] = breakout_stage;
  out["breakout_exclusion_zone"] = breakout_exclusion_zone.to_json();
  out["price_impulse"] = price_impulse;
  out["breakout_pressure_stage"] = breakout_pressure_stage;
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

HybridStrategyRoute build_hybrid_strategy_route(const Json& summary_value, const Json& classifier_value,
                                                const Json& configured_max_levels,
                                                const Json& ai1_value) {
  const Json& summary = as_record(summary_value);
  const Json& classifier = as_record(classifier_value);
  const Json& ai1 = as_record(ai1_value);
  const Json& pressure = record_or_empty(classifier, "short_term_pressure");
  const Json& shock = record_or_empty(classifier, "micro_shock");
  const Json& edge = record_or_empty(classifier, "range_edge_breakout");
  const Json& m1 = timeframe(summary, "m1");
  const Json& m5 = timeframe(summary, "m5");
  const Json& m15 = timeframe(summary, "m15");
  HybridStrategyRoute route;

  // 1. Inputs.
  std::string background = upper_text(field(classifier, "regime"));
  if (background.empty()) background = "TRANSITION";
  std::string pressure_state = upper_text(field(pressure, "state"));
  if (pressure_state.empty()) pressure_state = "NORMAL";
  const double pressure_score = percent0(field(pressure, "score"));
  const double m1_eff = efficiency(m1);
  const double m5_eff = efficiency(m5);
  const double m15_eff = efficiency(m15);
  const double overlap = num(at_path(m1, {"regime", "average_consecutive_range_overlap"}));
  const double alternation = num(at_path(m1, {"regime", "close_direction_alternation_ratio"}));
  const double expansion = num(
      at_path(summary, {"martingale_micro_regime", "regime_30m", "recent_range_expansion_ratio"}), 1.0);
  const bool rapid = foundation::truthy(field(shock, "rapid_directional_move"));
  const bool is_range = background == "RANGE";
  const bool is_trend = background == "TREND";
  const bool range_or_trend = is_range || is_trend;

  // 2. Martingale score.
  int range_tests = 0;
  range_tests += m1_eff <= 0.45;
  range_tests += m5.empty() || m5_eff <= 0.55;
  range_tests += m15.empty() || m15_eff <= 0.55;
  range_tests += overlap >= 0.3;
  range_tests += alternation >= 0.3;
  range_tests += expansion <= 1.6;
  range_tests += has_structure(m5) || has_structure(m15) || has_structure(m1);
  double martingale_score = range_tests / 7.0 * 100.0;
  if (is_range) martingale_score = std::min(100.0, martingale_score + 12.0);
  if (is_trend) martingale_score = std::max(0.0, martingale_score - 20.0);

  // 3. Pressure direction.
  std::string direction = first_text({&field(pressure, "direction"), &field(shock, "direction")});
  if (!is_side(direction)) {
    direction = "NONE";
    const auto price = foundation::read_finite(field(m5, "current_price_source_only"));
    const Json& bars = field(m5, "recent_bars");
    if (price && bars.is_array() && !bars.empty()) {
      if (const auto open = foundation::read_finite(field(bars[0], "open"))) {
        if (*price - *open > 0.0) direction = "LONG";
        else if (*price - *open < 0.0) direction = "SHORT";
      }
    }
  }

  // 4. Sustained one-way Delta.
  const std::string delta_direction = upper_text(field(pressure, "delta_direction"));
  const bool sustained = foundation::truthy(field(pressure, "delta_pressure")) &&
                         is_side(delta_direction) && delta_direction == direction &&
                         (m1_eff >= 0.55 || m5_eff >= 0.6 || m15_eff >= 0.55 || pressure_score >= 52.0);

  // 5. Price path.
  const double displacement = num(field(shock, "displacement_atr_ratio"));
  const std::string m1_path = net_direction(m1);
  const std::string m5_path = net_direction(m5);
  const std::string path = (!m1_path.empty() && m1_path == m5_path) ? m1_path : "NONE";
  const bool price_one_way = is_side(direction) && direction == path &&
                             ((m1_eff >= 0.62 && m5_eff >= 0.55) || pressure_score >= 45.0 ||
                              displacement >= 1.5);
  const bool effective = sustained || price_one_way;

  // 6. Continuation risk.
  double continuation = std::max({percent0(field(classifier, "one_way_risk")),
                                  percent0(field(classifier, "trend_score")), pressure_score});
  if (rapid) {
    continuation += foundation::truthy(field(shock, "blocks_martingale")) ? 12.0 : 6.0;
    continuation = std::min(100.0, continuation);
  }

  // 7. Impulse grades.
  const bool price_impulse = displacement >= 1.5 && m1_eff >= 0.72 && is_side(direction);
  const bool early = price_impulse && (rapid || pressure_state == "SHOCK" ||
                                       pressure_state == "DIRECTIONAL_PRESSURE" || m1_eff >= 0.78);
  const bool protective = price_impulse && displacement >= 2.5 && m1_eff >= 0.78;
  const bool acute = price_impulse && displacement >= 3.25 && m1_eff >= 0.9;

  // 8. Reversal risk.
  double reversal = 0.0;
  if (foundation::truthy(field(shock, "reversal_risk"))) reversal = 72.0;
  const std::string shock_direction = upper_text(field(shock, "direction"));
  const double close_location = num(field(shock, "last_candle_close_location"), 0.5);
  if (rapid && (displacement >= 4.0 || (shock_direction == "SHORT" && close_location > 0.35) ||
                (shock_direction == "LONG" && close_location < 0.65)))
    reversal = std::max(reversal, 62.0);
  // A close at an extreme of the 30-bar window of the outlook (when it carries one).
  const double window_location =
      num(at_path(summary, {"forward_market_outlook", "regime_30m", "close_location_in_window"}), 0.5);
  if (is_side(direction) && (window_location <= 0.18 || window_location >= 0.82))
    reversal = std::max(reversal, 58.0);
  reversal = std::max(reversal, percent0(field(ai1, "reversal_risk")));

  // 9. Trader breakout score.
  std::string edge_direction = upper_text(field(edge, "direction"));
  if (edge_direction.empty()) edge_direction = "NONE";
  const bool edge_delta = foundation::truthy(field(edge, "delta_confirmed"));
  const bool edge_price = foundation::truthy(field(edge, "price_structure_confirmed"));
  const bool at_edge = foundation::truthy(field(edge, "at_edge"));
  const Json& marker = record_or_empty(ai1, "range_edge_breakout");
  std::string marker_direction = upper_text(field(marker, "direction"));
  if (marker_direction.empty()) marker_direction = "NONE";
  const bool marker_structure = flag(field(marker, "structure_confirmed"));
  double breakout = 0.0;
  if (at_edge) breakout += 35.0;
  if (edge_delta) breakout += 30.0;
  else if (edge_price) breakout += 22.0;
  if (foundation::truthy(field(edge, "eligible"))) breakout += 25.0;
  if (pressure_score >= 52.0 && direction == edge_direction) breakout += 10.0;
  if (is_trend && m1_eff >= 0.7) breakout += 65.0;
  if (marker_direction == edge_direction && marker_structure) breakout = std::min(100.0, breakout + 10.0);
  breakout = std::min(100.0, breakout);
  std::string stage = "EARLY_OBSERVE";
  if (breakout >= 45.0) stage = "BREAKOUT_PREPARE";
  if (breakout >= 65.0 && marker_structure) stage = "BREAKOUT_CONFIRMED";

  // 10. Candidate market and pullback scores.
  const Json& zone = record_or_empty(ai1, "candidate_zone");
  double candidate = 0.0;
  if (!zone.empty()) {
    if (flag(field(zone, "structure_confirmed"))) candidate += 30.0;
    if (flag(field(zone, "entry_confirmed"))) candidate += 30.0;
    candidate += std::min(30.0, 0.3 * percent0(field(zone, "probability")));
    if (pressure_state != "SHOCK") candidate += 10.0;
    candidate = std::min(100.0, candidate);
  }
  double pullback = is_trend ? 35.0 : 20.0;
  if (pressure_score >= 32.0) pullback += 25.0;
  if (has_structure(m5) || has_structure(m15)) pullback += 20.0;
  if (flag(field(zone, "structure_confirmed"))) pullback += 20.0;
  pullback = clamp100(pullback);

  // 11. Level caps.
  const long long maximum = configured_maximum(configured_max_levels);
  long long cap = maximum;
  if (continuation >= 70.0 || pressure_state == "SHOCK" || early) cap = 1;
  else if (continuation >= 52.0 || reversal >= 62.0) cap = std::min<long long>(maximum, 2);
  route.max_levels_by_side = {cap, cap};
  if (effective) {
    route.blocked_martingale_side = opposite_side(direction);
    if (route.blocked_martingale_side == "LONG") route.max_levels_by_side.long_side = 1;
    if (route.blocked_martingale_side == "SHORT") route.max_levels_by_side.short_side = 1;
  }
  auto minimum_for = [&](long long side_cap) {
    return (side_cap <= 2 || continuation >= 52.0) ? 1LL : 2LL;
  };
  route.minimum_levels_by_side = {minimum_for(route.max_levels_by_side.long_side),
                                  minimum_for(route.max_levels_by_side.short_side)};
  for (const char* side : {"LONG", "SHORT"}) {
    if (route.blocked_martingale_side != side) route.martingale_allowed_sides.push_back(side);
  }

  // 12. Range re-entry.
  route.price_reentry_confirmed = is_range && m1_eff <= 0.45 && m5_eff <= 0.55 && overlap >= 0.3 &&
                                  alternation >= 0.25 && !rapid;
  const bool delta_available = foundation::truthy(field(pressure, "delta_available"));
  const bool evidence_ok = foundation::truthy(field(pressure, "delta_evidence_sufficient"));
  const bool directional_ok = foundation::truthy(field(pressure, "delta_directional_evidence_sufficient"));
  const double directional_observations = num(field(pressure, "delta_directional_observations"));
  const double persistence = num(field(pressure, "delta_persistence"));
  const bool delta_pressure = foundation::truthy(field(pressure, "delta_pressure"));
  route.delta_pressure_released =
      !delta_available ||
      (evidence_ok && (directional_observations == 0.0 ||
                       (directional_ok && (!delta_pressure || persistence <= 0.6))));
  route.range_reentry_confirmed = route.price_reentry_confirmed && route.delta_pressure_released;

  // 13. Breakout exclusion zone.
  const auto bid = foundation::read_finite(field(summary, "bid"));
  const auto ask = foundation::read_finite(field(summary, "ask"));
  const double current = (bid && ask) ? (*bid + *ask) / 2.0 : 0.0;
  const double atr = std::max(num(field(m1, "atr14")), num(field(m5, "atr14")));
  const double level = num(field(edge, "level"));
  const std::string zone_direction = is_side(edge_direction) ? edge_direction : direction;
  BreakoutExclusionZone& exclusion = route.breakout_exclusion_zone;
  exclusion.level = round_to(level, 8);
  if (is_side(zone_direction) && level > 0.0 && atr > 0.0 && (edge_price || edge_delta || early)) {
    exclusion.armed = true;
    exclusion.direction = zone_direction;
    exclusion.lower = round_to(level - 0.12 * atr, 8);
    exclusion.upper = round_to(level + (protective ? 0.38 : 0.24) * atr, 8);
    exclusion.confirmed = protective && (edge_delta || edge_price);
    exclusion.accepted_at_route = zone_direction == "LONG" ? current >= exclusion.upper
                                                           : current <= exclusion.lower;
    exclusion.expires_minutes = protective ? 10 : 6;
    exclusion.reason = "价格结构/Delta突破观察期间，禁止边界及延续侧的反向回撤LIMIT";
  }

  // 14. Allowed strategies and the preferred one.
  std::vector<std::string>& allowed = route.allowed_strategies;
  if (background != "EXTREME_RISK") {
    if (breakout >= 45.0) allowed.push_back("TRADER_BREAKOUT");
    if ((range_or_trend && pullback >= 45.0) || (is_trend && pullback >= 35.0))
      allowed.push_back("TRADER_PULLBACK");
    if (range_or_trend && candidate >= 60.0 && pressure_state != "SHOCK")
      allowed.push_back("CANDIDATE_ZONE_MARKET");
    if (is_range && martingale_score >= 45.0 && !acute && !effective) allowed.push_back("MARTINGALE");
    if (protective && (at_edge || has_structure(m1) || has_structure(m5))) allowed.push_back("HEDGE_STOP");
    if (stage == "BREAKOUT_CONFIRMED" && reversal < 62.0) allowed.push_back("ANTI_MARTINGALE");
  }
  if (allowed.empty()) allowed.push_back("WAIT");
  const bool hedge_allowed = contains(allowed, "HEDGE_STOP");
  const bool breakout_allowed = contains(allowed, "TRADER_BREAKOUT");
  const bool pullback_allowed = contains(allowed, "TRADER_PULLBACK");
  const bool martingale_allowed = contains(allowed, "MARTINGALE");
  if (hedge_allowed) route.preferred_execution = "HEDGE_STOP";
  else if (breakout_allowed) route.preferred_execution = "TRADER_BREAKOUT";
  else if (contains(allowed, "CANDIDATE_ZONE_MARKET")) route.preferred_execution = "CANDIDATE_ZONE_MARKET";
  else if (pullback_allowed && (continuation >= 45.0 || is_trend)) route.preferred_execution = "TRADER_PULLBACK";
  else if (martingale_allowed) route.preferred_execution = "MARTINGALE";

  // 15. Strategy state.
  const bool directional_pressure = pressure_state == "SHOCK" || pressure_state == "DIRECTIONAL_PRESSURE";
  if (background == "EXTREME_RISK") route.state = "WAIT_DATA";
  else if (background == "TRANSITION") route.state = reversal >= 62.0 ? "BOTTOM_CONFIRMATION" : "PRESSURE_WATCH";
  else if (effective) route.state = breakout_allowed ? "BREAKOUT_ACTIVE" : "PRESSURE_WATCH";
  else if (acute) route.state = "BREAKOUT_ACTIVE";
  else if (protective && hedge_allowed) route.state = "HEDGE_STOP_ARMED";
  else if (early) route.state = "BREAKOUT_WATCH";
  else if (directional_pressure)
    route.state = breakout_allowed ? "TRADER_BREAKOUT_ARMED"
                                   : (pullback_allowed ? "TRADER_PULLBACK_READY" : "PRESSURE_WATCH");
  else if (martingale_allowed) route.state = "MARTINGALE_ACTIVE";
  else route.state = pullback_allowed ? "TRADER_PULLBACK_READY" : "PRESSURE_WATCH";

  // 16. Execution confidence.
  const double best = std::max({martingale_score, pullback, breakout, candidate});
  route.execution_confidence = round_to(std::clamp(0.75 * best + (range_or_trend ? 25.0 : 0.0), 0.0, 95.0), 2);

  // 17. Reasons.
  std::vector<std::string>& reasons = route.reasons;
  if (pressure_score >= 32.0)
    reasons.push_back(fmt::format("短线压力{}%/{}，马丁最多保留受控近端层", whole_text(pressure_score),
                                  pressure_state));
  if (effective) {
    reasons.push_back(fmt::format(
        "{}价格路径确认{}方向压力，限制逆势{}马丁为近端单层，等待突破/回撤重新确认",
        sustained ? "Delta与" : "", direction, route.blocked_martingale_side));
  } else if (is_range && !route.range_reentry_confirmed) {
    reasons.push_back("震荡恢复证据不足，若刚结束单边仍保持观察，不能因一根反向K线立即恢复马丁");
  }
  if (reversal >= 62.0) reasons.push_back("快速位移后存在V型反转风险，禁止追击式完整阶梯");
  if (acute) reasons.push_back("急速单边冲击已触发，暂停新增马丁层，等待交易员方向重新评估");
  else if (early) reasons.push_back("分级突破观察已触发，缩减逆势马丁层并评估突破保护单");
  if (protective && hedge_allowed)
    reasons.push_back("突破保护STOP满足初步动量和结构条件，仅允许一次小仓位、短有效期计划");
  if (breakout >= 45.0)
    reasons.push_back(fmt::format("震荡边缘突破评分{}%，阶段{}", whole_text(breakout), stage));
  if (reasons.empty()) reasons.push_back("当前没有足够独立证据把等待升级为高风险策略");

  route.background_regime = background;
  route.pressure_state = pressure_state;
  route.pressure_direction = direction;
  route.delta_pressure = Json{
      {"available", delta_available},
      {"observations", foundation::whole_or(field(pressure, "delta_observations"), 0)},
      {"directional_observations", foundation::whole_or(field(pressure, "delta_directional_observations"), 0)},
      {"evidence_sufficient", evidence_ok},
      {"directional_evidence_sufficient", directional_ok},
      {"direction", delta_direction.empty() ? std::string("NONE") : delta_direction},
      {"persistence", round_to(persistence, 4)},
      {"confirmed", delta_pressure}};
  route.sustained_one_way = sustained;
  route.price_one_way_pressure = price_one_way;
  route.effective_one_way_pressure = effective;
  route.path_direction = path;
  route.martingale_suppressed = effective || acute;
  route.martingale_score = round_to(martingale_score, 2);
  route.trader_pullback_score = round_to(pullback, 2);
  route.trader_breakout_score = round_to(breakout, 2);
  route.candidate_market_score = round_to(candidate, 2);
  route.continuation_risk = round_to(continuation, 2);
  route.reversal_risk = round_to(reversal, 2);
  route.breakout_stage = stage;
  route.price_impulse = price_impulse;
  route.breakout_pressure_stage = acute ? "ACUTE" : protective ? "PROTECTIVE_STOP" : early ? "WATCH" : "NORMAL";
  route.hedge_stop_eligible = hedge_allowed;
  route.risk_event = effective ? "SUSTAINED_ONE_WAY_PRESSURE" : acute ? "ACUTE_DIRECTIONAL_SHOCK" : "";
  route.requires_trader_reassessment = effective || acute;
  route.minimum_hold_seconds =
      (pressure_state == "SHOCK" || pressure_state == "PRESSURE_WATCH" || pressure_state == "DIRECTIONAL_PRESSURE")
          ? 180
          : 300;
  return route;
}

}  // namespace qv::hybrid
