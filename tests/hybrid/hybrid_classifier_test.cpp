/*
 * Checks the hybrid regime classifier and the range-edge detector on hand-built JSON snapshots,
 * mostly at the exact values where a verdict flips. Two builders supply the input: one sets the
 * trend and range start scores directly, the other places resistance and support around a quote of
 * 100. A test takes such a snapshot, changes a few fields and compares regime, confidence, reason
 * text and blockers. The clock is passed in as a constant, so results do not depend on the time of
 * the run. Reason and evidence strings are compared literally, so rewording them in the classifier
 * breaks these tests.
 */
#include "hybrid/hybrid_classifier.h"

#include <gtest/gtest.h>

namespace qv::hybrid {
namespace {

constexpr double kNow = 1767225600.0;

// A summary with clean quotes whose outlook sets the start scores; no higher
// timeframes, so nothing else moves the scores.
Json summary(double trend, double range) {
  // The spread is 0.2 against an M1 ATR of 2.0, or 0.1 ATR, well under the 0.35 ATR limit. A test
  // that wants a blocker therefore has to break one of these fields itself.
  return Json{{"bid", 2000.0},
              {"ask", 2000.2},
              {"quote_age_seconds", 1.0},
              {"latest_bar_age_seconds", 20.0},
              {"bar_clock_skew_seconds", 0.0},
              {"timeframes", {{"m1", {{"atr14", 2.0}}}}},
              {"forward_market_outlook", {{"one_way_risk_strength", trend}, {"range_case_strength", range}}}};
}

// Passes no previous regime, so the minimum hold cannot take part. Tests of the hold call
// classify_hybrid_regime directly.
HybridRegimeClassification classify(const Json& s) { return classify_hybrid_regime(s, std::nullopt, kNow); }

TEST(HybridClassifier, RegimeThresholds) {
  // The pairs sit on both sides of a limit. TREND holds at exactly 62/50 and is lost at 61.99 or
  // 50.01; RANGE holds at 48/58 and is lost at 57.99. A range score of 80 still gives RANGE with
  // trend at 65.99, well above 48, but no longer at 66.
  struct Case {
    double trend, range;
    const char* regime;
  } cases[] = {
      {62, 50, "TREND"},      {61.99, 50, "TRANSITION"}, {62, 50.01, "TRANSITION"},
      {48, 58, "RANGE"},      {48, 57.99, "TRANSITION"}, {66, 80, "TRANSITION"},
      {65.99, 80, "RANGE"},   {50, 59.99, "TRANSITION"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify(summary(c.trend, c.range)).regime, c.regime) << c.trend << "/" << c.range;
  }
  // The 12 in the confidence is the gap between the scores, 62 - 50. Missing higher timeframes
  // lower the data quality to PARTIAL and add a last evidence line, yet they do not block the
  // verdict.
  const HybridRegimeClassification trend = classify(summary(62, 50));
  EXPECT_DOUBLE_EQ(trend.confidence, 64.6);  // 55 + 0.8 x 12, no higher timeframe
  EXPECT_EQ(trend.reason, "多周期方向效率和波幅扩张支持趋势状态");
  EXPECT_EQ(trend.data_quality, "PARTIAL");
  EXPECT_EQ(trend.evidence.back(), "高周期数据尚未完整");
}

TEST(HybridClassifier, EmptySnapshotIsBlocked) {
  // An empty object has no quote, which is a hard blocker: the regime becomes EXTREME_RISK with
  // full confidence and the route allows WAIT alone. The edge result must equal a
  // default-constructed one.
  const HybridRegimeClassification out = classify(Json::object());
  EXPECT_EQ(out.regime, "EXTREME_RISK");
  EXPECT_DOUBLE_EQ(out.confidence, 100.0);
  EXPECT_EQ(out.reason, "实时报价无效");
  EXPECT_EQ(out.data_quality, "BLOCKED");
  EXPECT_EQ(out.range_edge_breakout.to_json(), RangeEdgeBreakout{}.to_json());
  EXPECT_EQ(out.strategy_route["allowed_strategies"], Json::array({"WAIT"}));
  EXPECT_EQ(out.strategy_route["state"], "WAIT_DATA");
  // The literal converts to a JSON string, so this passes a value that is no object; it has to end
  // in the same blocked result instead of throwing.
  EXPECT_EQ(classify("not a snapshot").regime, "EXTREME_RISK");
}

TEST(HybridClassifier, BlockerBoundariesAndOrder) {
  // Puts the four measured inputs exactly on their limits, which still pass. Prices below 1 keep
  // rounding out of the spread: 0.85 - 0.5 gives 0.35, while the same gap near 2000 would come out
  // slightly off and decide the comparison by accident.
  Json edge = summary(62, 50);
  edge["bid"] = 0.5;
  edge["ask"] = 0.85;  // spread exactly 0.35 x ATR 1
  edge["timeframes"]["m1"]["atr14"] = 1.0;
  edge["quote_age_seconds"] = 10.0;
  edge["latest_bar_age_seconds"] = 240.0;
  edge["bar_clock_skew_seconds"] = -120.0;
  EXPECT_TRUE(classify(edge).hard_data_blockers.empty());

  // Moves the same inputs just past their limits, with the spread now 0.36 ATR. The joined reason
  // also fixes the order of the blockers: quote age, bar age, clock skew, then spread.
  Json over = edge;
  over["ask"] = 0.86;
  over["quote_age_seconds"] = 10.01;
  over["latest_bar_age_seconds"] = 240.5;
  over["bar_clock_skew_seconds"] = -120.5;
  const HybridRegimeClassification out = classify(over);
  EXPECT_EQ(out.regime, "EXTREME_RISK");
  EXPECT_EQ(out.reason, "实时报价过期；最新K线过期；K线时钟偏移异常；点差相对当前波动过大");

  Json absent = summary(62, 50);
  absent.erase("quote_age_seconds");
  absent.erase("latest_bar_age_seconds");
  EXPECT_TRUE(classify(absent).hard_data_blockers.empty());  // an absent age never blocks
  // The ask lies below the bid. That counts as an invalid quote and is the sole reason given; the
  // negative spread adds none of its own.
  Json crossed = summary(62, 50);
  crossed["ask"] = 1999.0;
  EXPECT_EQ(classify(crossed).reason, "实时报价无效");
}

TEST(HybridClassifier, ShockGuardNeedsHigherTimeframeFollowThrough) {
  // Scores of 50/50 alone would give TRANSITION. The shock without higher-timeframe confirmation
  // turns that into RANGE, with confidence capped at 55 and the shock's side and reason copied
  // into the martingale guard.
  Json s = summary(50, 50);
  s["micro_shock"] = {{"rapid_directional_move", true}, {"reason", "M1急跌"}, {"martingale_restricted_side", "SHORT"}};
  const HybridRegimeClassification guarded = classify(s);
  EXPECT_EQ(guarded.regime, "RANGE");
  EXPECT_LE(guarded.confidence, 55.0);
  EXPECT_EQ(guarded.reason, "M1快速单边尚未获高周期确认，保留震荡候选并降低受冲击方向风险");
  EXPECT_EQ(guarded.martingale_guard.restricted_side, "SHORT");
  EXPECT_EQ(guarded.martingale_guard.reason, "M1急跌");

  // Efficiencies of 0.58 on M5 and 0.52 on M15 count as follow-through, so the guard steps aside
  // and the plain 50/50 verdict returns.
  s["timeframes"]["m5"] = {{"directional_efficiency", 0.58}};
  s["timeframes"]["m15"] = {{"directional_efficiency", 0.52}};
  EXPECT_EQ(classify(s).regime, "TRANSITION");

  // Scores that already reach TREND keep it in spite of the shock; the shock merely appends its
  // note to the reason.
  Json trend = summary(70, 40);
  trend["micro_shock"] = {{"rapid_directional_move", true}};
  const HybridRegimeClassification kept = classify(trend);
  EXPECT_EQ(kept.regime, "TREND");
  EXPECT_EQ(kept.reason, "多周期方向效率和波幅扩张支持趋势状态；M1快速单边仅作为马丁降权信号，仍需执行层复核");
}

TEST(HybridClassifier, MinimumHoldBetweenTrendAndRange) {
  // RANGE began 600 s ago and the hold is 900 s, so a TREND candidate must wait. The confidence
  // still belongs to that candidate: the gap is 70 - 40 = 30, which gives 79.
  const PreviousRegime range{"RANGE", kNow - 600.0};
  const HybridRegimeClassification held = classify_hybrid_regime(summary(70, 40), range, kNow, 900.0);
  EXPECT_EQ(held.regime, "RANGE");
  EXPECT_TRUE(held.state_held);
  EXPECT_EQ(held.reason, "当前证据准备切换，但仍在最短状态保持期内：多周期方向效率和波幅扩张支持趋势状态");
  EXPECT_DOUBLE_EQ(held.confidence, 55.0 + 0.8 * 30.0);  // the candidate's confidence

  // The hold ends once the elapsed time equals it: 600 s against 600 s switches. A TRANSITION
  // candidate passes at once, as does a switch away from TRANSITION. A start time of 0 or a
  // negative hold does not delay the change either.
  EXPECT_EQ(classify_hybrid_regime(summary(70, 40), range, kNow, 600.0).regime, "TREND");
  EXPECT_EQ(classify_hybrid_regime(summary(50, 50), range, kNow, 900.0).regime, "TRANSITION");
  EXPECT_EQ(classify_hybrid_regime(summary(70, 40), PreviousRegime{"RANGE", 0.0}, kNow, 900.0).regime, "TREND");
  EXPECT_EQ(classify_hybrid_regime(summary(70, 40), PreviousRegime{"TRANSITION", kNow - 10}, kNow, 900.0).regime,
            "TREND");
  EXPECT_EQ(classify_hybrid_regime(summary(70, 40), range, kNow, -5.0).regime, "TREND");
}

TEST(HybridClassifier, ProbabilitiesAndScoreAdjustments) {
  // With both scores at 0 the whole 100 goes to transition, so the shares stay defined when there
  // is nothing to divide.
  const HybridRegimeClassification flat = classify(summary(0, 0));
  EXPECT_DOUBLE_EQ(flat.probability_trend, 0.0);
  EXPECT_DOUBLE_EQ(flat.probability_range, 0.0);
  EXPECT_DOUBLE_EQ(flat.probability_transition, 100.0);

  Json s = summary(50, 40);
  // M5 carries two efficiencies. The nested 0.7 must win over 0.1, since with 0.1 just M15 would
  // be aligned instead of two of the three frames.
  s["timeframes"]["m5"] = {{"regime", {{"close_path_efficiency", 0.7}}}, {"directional_efficiency", 0.1}};
  s["timeframes"]["m15"] = {{"directional_efficiency", 0.6}};
  s["timeframes"]["h1"] = {{"directional_efficiency", 0.2}};
  s["timeframes"]["m1"]["latest_delta_ratio"] = -0.4;
  s["timeframes"]["m1"]["latest_volume_vs_median"] = 1.5;
  s["martingale_micro_regime"] = {{"regime_30m", {{"recent_range_expansion_ratio", 1.3}}}};
  const HybridRegimeClassification out = classify(s);
  // aligned 2 of 3: +2.33; Delta with expansion: +8.
  EXPECT_DOUBLE_EQ(out.trend_score, 60.33);
  EXPECT_EQ(out.data_quality, "OK");
  EXPECT_NE(std::find(out.evidence.begin(), out.evidence.end(), "放量Delta与真实波幅扩张同向"), out.evidence.end());

  // An expansion of 1.1 no longer backs the strong Delta, so the same volume reads as absorption:
  // the range score goes from 40 to 44 instead of the trend score gaining 8.
  s["martingale_micro_regime"]["regime_30m"]["recent_range_expansion_ratio"] = 1.1;
  EXPECT_DOUBLE_EQ(classify(s).range_score, 44.0);  // Delta absorbed: range +4
}

TEST(HybridClassifier, SustainedDeltaRaisesOneWayRiskAndGuards) {
  // The outlook itself gives a one-way strength of 40; the expected 50 comes from adding the Delta
  // pressure. The direction is written in lower case on purpose of input variety, and the fourth
  // evidence entry lets the copy limit of three show.
  Json s = summary(40, 40);
  s["short_term_pressure"] = {{"score", 30}, {"delta_pressure", true}, {"delta_direction", "short"},
                              {"evidence", Json::array({"e1", "e2", "e3", "e4"})}};
  s["timeframes"]["m1"]["directional_efficiency"] = 0.55;
  const HybridRegimeClassification out = classify(s);
  EXPECT_DOUBLE_EQ(out.one_way_risk, 50.0);
  EXPECT_TRUE(out.martingale_guard.blocks_new_martingale);
  EXPECT_EQ(out.martingale_guard.reason, "持续同向Delta与价格路径确认单边压力，等待突破/回撤重新确认");
  EXPECT_EQ(std::count(out.evidence.begin(), out.evidence.end(), "e4"), 0);  // the first 3 only
}

// An edge frame: quote at 100, ATR 4, resistance and support as given.
Json edge_summary(double resistance, double support) {
  // A level of 0 means none: its array is left out altogether. Bid and ask are equal, so distances
  // are measured from exactly 100, and one ATR is 4.
  Json m5 = {{"atr14", 4.0}};
  if (resistance > 0) m5["nearest_resistance"] = Json::array({{{"price", resistance}}});
  if (support > 0) m5["nearest_support"] = Json::array({{{"price", support}}});
  return Json{{"bid", 100.0}, {"ask", 100.0}, {"timeframes", {{"m5", m5}, {"m1", Json::object()}}}};
}

TEST(HybridClassifier, RangeEdgeChoiceAndReach) {
  // Both levels are 2 away, 2 / 4 = 0.5 ATR, so the tie rule alone decides. Being at the edge is
  // not a confirmation: without Delta or volume the reason says so.
  const RangeEdgeBreakout tie = range_edge_breakout(edge_summary(102.0, 98.0));
  EXPECT_TRUE(tie.at_edge);
  EXPECT_DOUBLE_EQ(tie.level, 102.0);  // equal distance: the upper edge
  EXPECT_DOUBLE_EQ(*tie.distance_atr, 0.5);
  EXPECT_EQ(tie.reason, "已到震荡边缘，但Delta方向或成交量未达到突破确认条件");

  EXPECT_TRUE(range_edge_breakout(edge_summary(103.0, 0)).at_edge);  // exactly 0.75 ATR
  // The distance is 3.01 / 4 = 0.7525 ATR, just out of reach, and the distance then disappears
  // from the JSON. In the next check 99 wins over 110 because 0.25 ATR is nearer than 2.5.
  const RangeEdgeBreakout far = range_edge_breakout(edge_summary(103.01, 0));
  EXPECT_FALSE(far.at_edge);
  EXPECT_FALSE(far.to_json().contains("distance_atr"));
  EXPECT_DOUBLE_EQ(range_edge_breakout(edge_summary(110.0, 99.0)).level, 99.0);
}

TEST(HybridClassifier, RangeEdgeConfirmations) {
  // Positive Delta ratio, positive five-bar sum and raised volume at a resistance confirm a LONG
  // break. Setting delta_available to false must cancel that although the same numbers are still
  // present.
  Json s = edge_summary(101.0, 0);
  s["timeframes"]["m5"]["latest_delta_ratio"] = 0.4;
  s["timeframes"]["m5"]["delta_sum_5_bars"] = 12.0;
  s["timeframes"]["m5"]["latest_volume_vs_median"] = 1.4;
  const RangeEdgeBreakout delta = range_edge_breakout(s);
  EXPECT_TRUE(delta.delta_confirmed);
  EXPECT_TRUE(delta.eligible);
  EXPECT_EQ(delta.direction, "LONG");
  EXPECT_EQ(delta.direction_source, "DELTA");
  s["timeframes"]["m5"]["delta_available"] = false;
  EXPECT_FALSE(range_edge_breakout(s).delta_confirmed);

  // The second way to confirm, without any Delta: three bars closing above their opens, efficient
  // M1 and M5 movement, and a displacement of 1.6 ATR for the impulse flag.
  Json p = edge_summary(101.0, 0);
  const Json rising = Json::array({{{"open", 99.0}, {"close", 99.5}},
                                   {{"open", 99.5}, {"close", 99.8}},
                                   {{"open", 99.8}, {"close", 100.0}}});
  p["timeframes"]["m1"] = {{"directional_efficiency", 0.8}, {"recent_bars", rising}};
  p["timeframes"]["m5"]["directional_efficiency"] = 0.6;
  p["micro_shock"] = {{"displacement_atr_ratio", 1.6}};
  const RangeEdgeBreakout price = range_edge_breakout(p);
  EXPECT_TRUE(price.price_structure_confirmed);
  EXPECT_TRUE(price.price_impulse);
  EXPECT_EQ(price.direction_source, "PRICE_STRUCTURE");
  EXPECT_EQ(price.reason, "Delta不可用或不足，但M1/M5连续收盘与方向效率支持价格结构突破观察");

  // The middle bar now opens and closes at 99.5. One bar without a body breaks the run of three,
  // and as no Delta stands in for it, the direction falls back to NONE.
  p["timeframes"]["m1"]["recent_bars"][1]["close"] = 99.5;  // a doji among the three
  const RangeEdgeBreakout doji = range_edge_breakout(p);
  EXPECT_FALSE(doji.price_structure_confirmed);
  EXPECT_EQ(doji.direction, "NONE");
}

}  // namespace
}  // namespace qv::hybrid
