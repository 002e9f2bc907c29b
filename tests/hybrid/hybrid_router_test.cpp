/*
 * Feeds small hand-made market summaries and classifier results to build_hybrid_strategy_route and
 * pins the route that comes back: allowed and preferred strategies, level caps per side, scores,
 * breakout stage, exclusion zone and reason texts. Each test starts from a quiet quote and a
 * neutral classifier, then changes the few fields that should drive the result. The configured
 * maximum and the AI1 answer are optional arguments, passed where a test depends on them. No state
 * is shared, so the tests can run in any order.
 */
#include "hybrid/hybrid_router.h"

#include <gtest/gtest.h>

namespace qv::hybrid {
namespace {

// The mid price is 100.1, the spread 0.2 and the one-minute ATR 1.0. There are no bars and no
// support levels, so a test that needs those adds them itself.
Json quiet_summary() {
  return Json{{"bid", 100.0}, {"ask", 100.2}, {"timeframes", {{"m1", {{"atr14", 1.0}}}}}};
}

// The pressure, shock and range-edge sections are present but neutral, so whatever a route shows
// beyond the baseline comes from the regime, the risk or the fields a test overwrites.
Json classifier_with(const char* regime, double one_way_risk) {
  return Json{{"regime", regime},
              {"one_way_risk", one_way_risk},
              {"trend_score", 0},
              {"short_term_pressure", {{"state", "NORMAL"}, {"score", 0}}},
              {"micro_shock", Json::object()},
              {"range_edge_breakout", Json::object()}};
}

std::vector<std::string> allowed(const HybridStrategyRoute& route) { return route.allowed_strategies; }

TEST(HybridRouter, ExtremeRiskAllowsOnlyWait) {
  const HybridStrategyRoute route = build_hybrid_strategy_route(quiet_summary(), classifier_with("EXTREME_RISK", 100));
  EXPECT_EQ(allowed(route), std::vector<std::string>{"WAIT"});
  EXPECT_EQ(route.preferred_execution, "WAIT");
  EXPECT_EQ(route.state, "WAIT_DATA");
  const Json json = route.to_json();
  // The JSON form carries the same caps under two keys, and readers of either must see equal
  // values.
  EXPECT_EQ(json["max_orders_by_side"], json["max_levels_by_side"]);
  EXPECT_EQ(json["cooldown_seconds"], 60);
  EXPECT_EQ(json["exit_conditions"].size(), 3u);
}

TEST(HybridRouter, LevelCapsFollowContinuationRisk) {
  struct Case {
    double risk;
    // Both thresholds belong to the stricter band: 70 gives one level and 69.99 two, 52 gives two
    // levels and 51.99 the full configured five. Only that last band raises the minimum to 2.
    long long cap, minimum;
  } cases[] = {{70, 1, 1}, {69.99, 2, 1}, {52, 2, 1}, {51.99, 5, 2}, {0.6, 2, 1}};  // 0.6 reads as 60
  for (const Case& c : cases) {
    const HybridStrategyRoute route = build_hybrid_strategy_route(quiet_summary(), classifier_with("RANGE", c.risk), 5);
    EXPECT_EQ(route.max_levels_by_side.long_side, c.cap) << c.risk;
    EXPECT_EQ(route.max_levels_by_side.short_side, c.cap) << c.risk;
    EXPECT_EQ(route.minimum_levels_by_side.long_side, c.minimum) << c.risk;
  }
  struct Max {
    Json configured;
    // Held as Json so that a case can be text or a boolean. Numbers are cut to whole levels and
    // kept within 1 to 100 (3.9 gives 3, 250 gives 100), numeric text is read, and "abc" or true
    // falls back to 5. The risk of 0 keeps the risk caps from hiding these results.
    long long cap;
  } maxima[] = {{0, 1}, {250, 100}, {3.9, 3}, {"abc", 5}, {true, 5}, {"7", 7}};
  for (const Max& m : maxima) {
    EXPECT_EQ(build_hybrid_strategy_route(quiet_summary(), classifier_with("RANGE", 0), m.configured)
                  .max_levels_by_side.long_side,
              m.cap)
        << m.configured.dump();
  }
}

// Three bars that each open at the previous close and end lower, from 101.0 down to 100.1: a fall
// of 0.9 against an ATR of 1.0.
Json falling_bars() {
  return Json::array({{{"open", 101.0}, {"close", 100.8}}, {{"open", 100.8}, {"close", 100.5}},
                      {{"open", 100.5}, {"close", 100.1}}});
}

TEST(HybridRouter, OneWayPressureBlocksTheCounterSide) {
  Json summary = quiet_summary();
  summary["timeframes"]["m1"]["recent_bars"] = falling_bars();
  summary["timeframes"]["m5"] = {{"recent_bars", falling_bars()}, {"nearest_support", Json::array({{{"price", 99}}})}};
  Json classifier = classifier_with("RANGE", 0);
  // The state stays NORMAL on purpose: the falling bars on both timeframes, together with this
  // direction, have to establish the pressure.
  classifier["short_term_pressure"] = {{"state", "NORMAL"}, {"score", 45}, {"direction", "SHORT"}};
  const HybridStrategyRoute route = build_hybrid_strategy_route(summary, classifier, 5);
  EXPECT_TRUE(route.price_one_way_pressure);
  EXPECT_TRUE(route.effective_one_way_pressure);
  EXPECT_EQ(route.blocked_martingale_side, "LONG");
  // The blocked side keeps a cap of one level rather than zero, yet it is left out of the allowed
  // sides below.
  EXPECT_EQ(route.max_levels_by_side.long_side, 1);
  EXPECT_EQ(route.max_levels_by_side.short_side, 5);
  EXPECT_EQ(route.martingale_allowed_sides, std::vector<std::string>{"SHORT"});
  // Counts exact matches, so an entry such as ANTI_MARTINGALE would not be counted.
  EXPECT_EQ(std::count(route.allowed_strategies.begin(), route.allowed_strategies.end(), "MARTINGALE"), 0);
  EXPECT_TRUE(route.martingale_suppressed);
  EXPECT_EQ(route.risk_event, "SUSTAINED_ONE_WAY_PRESSURE");
  EXPECT_EQ(route.reasons[0], "短线压力45%/NORMAL，马丁最多保留受控近端层");
  EXPECT_EQ(route.reasons[1], "价格路径确认SHORT方向压力，限制逆势LONG马丁为近端单层，等待突破/回撤重新确认");
}

TEST(HybridRouter, TrendEfficiencyAloneArmsTheBreakout) {
  Json summary = quiet_summary();
  // The range-edge section stays empty, so the score of 65 is reached without any edge marker and
  // the stage stops at prepare.
  summary["timeframes"]["m1"]["directional_efficiency"] = 0.7;
  Json classifier = classifier_with("TREND", 0);
  classifier["short_term_pressure"]["score"] = 51;
  const HybridStrategyRoute route = build_hybrid_strategy_route(summary, classifier, 5);
  EXPECT_DOUBLE_EQ(route.trader_breakout_score, 65.0);
  EXPECT_EQ(route.allowed_strategies[0], "TRADER_BREAKOUT");
  EXPECT_EQ(route.breakout_stage, "BREAKOUT_PREPARE");
  EXPECT_EQ(route.preferred_execution, "TRADER_BREAKOUT");
  EXPECT_EQ(route.reasons.back(), "震荡边缘突破评分65%，阶段BREAKOUT_PREPARE");
}

TEST(HybridRouter, ExclusionBandIsTheSameForBothDirections) {
  for (const char* direction : {"LONG", "SHORT"}) {
    Json classifier = classifier_with("RANGE", 0);
    classifier["range_edge_breakout"] = {{"direction", direction}, {"level", 100.0}, {"price_structure_confirmed", true}};
    const BreakoutExclusionZone zone =
        build_hybrid_strategy_route(quiet_summary(), classifier, 5).breakout_exclusion_zone;
    EXPECT_TRUE(zone.armed) << direction;
    EXPECT_EQ(zone.direction, direction);
    // The band reaches 0.12 below and 0.24 above the level of 100.0 for LONG and SHORT alike; it
    // is not mirrored with the direction.
    EXPECT_DOUBLE_EQ(zone.lower, 99.88) << direction;
    EXPECT_DOUBLE_EQ(zone.upper, 100.24) << direction;
    EXPECT_EQ(zone.expires_minutes, 6);
    EXPECT_FALSE(zone.confirmed);
    EXPECT_EQ(zone.reason, "价格结构/Delta突破观察期间，禁止边界及延续侧的反向回撤LIMIT");
  }
  // Accepted at route: the quote (mid 100.1) already left the band on the breakout side.
  Json classifier = classifier_with("RANGE", 0);
  // With the same offsets, a level of 100.3 gives a band from 100.18 to 100.54, and the mid of
  // 100.1 lies below it, the breakout side for SHORT.
  classifier["range_edge_breakout"] = {{"direction", "SHORT"}, {"level", 100.3}, {"delta_confirmed", true}};
  EXPECT_TRUE(build_hybrid_strategy_route(quiet_summary(), classifier).breakout_exclusion_zone.accepted_at_route);
  // A direction and a level alone do not arm the zone: price structure armed it in the loop and
  // delta just above, and here neither is set.
  classifier["range_edge_breakout"]["delta_confirmed"] = false;
  const BreakoutExclusionZone unarmed = build_hybrid_strategy_route(quiet_summary(), classifier).breakout_exclusion_zone;
  EXPECT_FALSE(unarmed.armed);
  EXPECT_EQ(unarmed.expires_minutes, 0);
  EXPECT_EQ(unarmed.reason, "未形成突破排除区");
}

TEST(HybridRouter, QuietRangePrefersMartingaleOverPullback) {
  Json summary = quiet_summary();
  summary["timeframes"]["m5"] = {{"nearest_support", Json::array({{{"price", 99}}})}};
  Json classifier = classifier_with("RANGE", 0);
  classifier["short_term_pressure"]["score"] = 0.35;  // reads as 35 %
  const HybridStrategyRoute route = build_hybrid_strategy_route(summary, classifier, 5);
  EXPECT_EQ(route.allowed_strategies, (std::vector<std::string>{"TRADER_PULLBACK", "MARTINGALE"}));
  // Pullback is listed first, but martingale is preferred with 83.43 against 65, so list order
  // does not decide the choice.
  EXPECT_EQ(route.preferred_execution, "MARTINGALE");
  EXPECT_EQ(route.state, "MARTINGALE_ACTIVE");
  EXPECT_DOUBLE_EQ(route.trader_pullback_score, 65.0);
  EXPECT_NEAR(route.martingale_score, 83.43, 1e-9);
  EXPECT_DOUBLE_EQ(route.execution_confidence, 87.57);
}

TEST(HybridRouter, Ai1MarkersOnlyCorroborate) {
  Json classifier = classifier_with("RANGE", 0);
  classifier["range_edge_breakout"] = {{"direction", "LONG"}, {"at_edge", true}, {"eligible", true},
                                       {"delta_confirmed", true}, {"level", 100.3}};
  const Json ai1 = {{"range_edge_breakout", {{"direction", "LONG"}, {"structure_confirmed", true}}},
                    {"candidate_zone", {{"structure_confirmed", true}, {"entry_confirmed", true}, {"probability", 0.9}}},
                    {"reversal_risk", 40}};
  const HybridStrategyRoute route = build_hybrid_strategy_route(quiet_summary(), classifier, 5, ai1);
  EXPECT_DOUBLE_EQ(route.trader_breakout_score, 100.0);
  EXPECT_EQ(route.breakout_stage, "BREAKOUT_CONFIRMED");
  EXPECT_DOUBLE_EQ(route.candidate_market_score, 97.0);
  EXPECT_DOUBLE_EQ(route.reversal_risk, 40.0);
  EXPECT_EQ(route.allowed_strategies,
            (std::vector<std::string>{"TRADER_BREAKOUT", "CANDIDATE_ZONE_MARKET", "MARTINGALE", "ANTI_MARTINGALE"}));
  // A string "true" from AI1 is not a confirmation.
  Json loose = ai1;
  // Only the JSON type changes, from true to "true", and the stage drops from confirmed to prepare
  // although the classifier's own markers are untouched.
  loose["range_edge_breakout"]["structure_confirmed"] = "true";
  EXPECT_EQ(build_hybrid_strategy_route(quiet_summary(), classifier, 5, loose).breakout_stage, "BREAKOUT_PREPARE");
}

}  // namespace
}  // namespace qv::hybrid
