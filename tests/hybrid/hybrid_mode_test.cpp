/*
 * Covers how loosely typed AI and classifier values become the regime, percentages and state that
 * the hybrid mode shows. Text is normalised to known codes with a cautious fallback, numbers are
 * brought to a 0 to 100 scale, and the display state then combines both sources into one regime,
 * confidence and source label. The runtime state uses the same normalised codes to decide whether
 * its timestamps move.
 */
#include "hybrid/hybrid_mode.h"

#include <gtest/gtest.h>

namespace qv::hybrid {
namespace {

TEST(HybridMode, NormalisersFallBackToTransitionAndWait) {
  EXPECT_EQ(normalize_hybrid_regime("  range "), "RANGE");
  EXPECT_EQ(normalize_hybrid_regime("sideways"), "TRANSITION");
  EXPECT_EQ(normalize_hybrid_regime(nullptr), "TRANSITION");
  EXPECT_EQ(normalize_hybrid_regime(""), "TRANSITION");
  EXPECT_EQ(normalize_hybrid_execution("martingale_two_way"), "MARTINGALE_TWO_WAY");
  EXPECT_EQ(normalize_hybrid_execution("BUY"), "WAIT");
  EXPECT_EQ(normalize_hybrid_execution(true), "WAIT");
}

// Values from 0 to 1 are multiplied by 100, so 1 means 100 percent and not 1; larger ones are
// taken as percent and clamped. Display confidence above 70 is compressed by 0.55: 100 gives 70 +
// 30 x 0.55 = 86.5 and 80 gives 75.5.
TEST(HybridMode, PercentReadingTakesZeroToOneAsFraction) {
  EXPECT_DOUBLE_EQ(*read_hybrid_percent(1), 100.0);
  EXPECT_DOUBLE_EQ(*read_hybrid_percent(0.5), 50.0);
  EXPECT_DOUBLE_EQ(*read_hybrid_percent("82"), 82.0);
  EXPECT_DOUBLE_EQ(*read_hybrid_percent(250), 100.0);
  EXPECT_DOUBLE_EQ(*read_hybrid_percent(-5), 0.0);
  EXPECT_FALSE(read_hybrid_percent(true).has_value());  // a flag is not 100 %
  EXPECT_FALSE(read_hybrid_percent("n/a").has_value());
  EXPECT_DOUBLE_EQ(hybrid_display_confidence(100), 86.5);
  EXPECT_DOUBLE_EQ(hybrid_display_confidence(80), 75.5);
  EXPECT_DOUBLE_EQ(hybrid_display_confidence(70), 70.0);
}

// The comparison is made on normalised codes, so an unknown regime counts as a change only when
// the current one is not already TRANSITION. The reason is cut to 500 characters.
TEST(HybridMode, RuntimeStateMovesSinceOnlyOnChange) {
  HybridRuntimeState state(100.0);
  state.set_regime("TRANSITION", "", 150.0);
  EXPECT_DOUBLE_EQ(state.regime_since, 100.0);
  state.set_regime("bogus", "", 160.0);  // still TRANSITION
  EXPECT_DOUBLE_EQ(state.regime_since, 100.0);
  state.set_regime("range", "震荡", 170.0);
  EXPECT_EQ(state.regime, "RANGE");
  EXPECT_DOUBLE_EQ(state.regime_since, 170.0);
  EXPECT_EQ(state.last_reason, "震荡");
  state.set_regime("bogus", std::string(600, 'x'), 180.0);
  EXPECT_EQ(state.regime, "TRANSITION");
  EXPECT_DOUBLE_EQ(state.regime_since, 180.0);
  EXPECT_EQ(state.last_reason.size(), 500u);

  state.set_strategy_route(Json{{"state", "exit_review"}}, 200.0);
  EXPECT_EQ(state.strategy_state, "EXIT_REVIEW");
  EXPECT_DOUBLE_EQ(state.strategy_state_since, 200.0);
  state.set_strategy_route(Json{{"state", "EXIT_REVIEW"}}, 210.0);
  EXPECT_DOUBLE_EQ(state.strategy_state_since, 200.0);
  state.set_strategy_route(Json{{"state", "DANCING"}}, 220.0);
  EXPECT_EQ(state.strategy_state, "WAIT_DATA");
  // A value that is not an object also means WAIT_DATA, which is already the state, so the time
  // stays at 220.
  state.set_strategy_route("not a route", 230.0);
  EXPECT_EQ(state.strategy_state, "WAIT_DATA");
  EXPECT_DOUBLE_EQ(state.strategy_state_since, 220.0);
}

// AI1 confidence is compressed, the classifier's own is not: 0.8 stays 80. In the one-way row, 95
// becomes 83.75, which exceeds the risk of 82 and rounds to 84. A half rounds to the even number,
// so 86.5 shows as 86. In the last row 100 becomes 86.5 and then 79.075, shown as 79.
TEST(HybridMode, DisplayStateRows) {
  struct Case {
    const char* name;
    Json ai1, classifier;
    std::string regime;
    long long confidence;
    std::string source;
  } cases[] = {
      {"classifier only", nullptr, Json{{"regime", "RANGE"}, {"confidence", 0.8}}, "RANGE", 80, "分类器"},
      {"one-way risk", Json{{"regime", "RANGE"}, {"confidence", 95}, {"one_way_risk", 82}}, Json::object(),
       "DIRECTIONAL_RISK", 84, "AI1单边风险"},
      {"blocked overrides AI1", Json{{"regime", "RANGE"}, {"confidence", 60}},
       Json{{"regime", "EXTREME_RISK"}, {"confidence", 100}}, "EXTREME_RISK", 100, "数据保护"},
      {"fraction one is 100", Json{{"regime", "RANGE"}, {"confidence", 1}, {"one_way_risk", 10}},
       Json::object(), "RANGE", 86, "AI1"},
      {"AI1 trend", Json{{"regime", "TREND"}, {"confidence", 60}, {"one_way_risk", 40}},
       Json{{"regime", "RANGE"}}, "DIRECTIONAL_RISK", 60, "AI1趋势风险"},
      {"trend probability stands in", Json{{"regime", "RANGE"}, {"confidence", 50}, {"trend_probability", 66}},
       Json::object(), "DIRECTIONAL_RISK", 66, "AI1趋势风险"},  // the larger of 50 and the risk
      {"AI1 without confidence uses classifier twice compressed",
       Json{{"regime", "RANGE"}, {"one_way_risk", 10}}, Json{{"regime", "RANGE"}, {"confidence", 100}},
       "RANGE", 79, "AI1"},
  };
  for (const Case& c : cases) {
    // Each row passes TREND as the fallback and none expects it, which shows that it gives way to
    // a regime from either source.
    const HybridDisplayState display = hybrid_display_state(c.ai1, c.classifier, "TREND");
    EXPECT_EQ(display.regime, c.regime) << c.name;
    EXPECT_EQ(display.confidence, c.confidence) << c.name;
    EXPECT_EQ(display.source, c.source) << c.name;
  }
  const HybridDisplayState fallback = hybrid_display_state(nullptr, nullptr, "trend");
  EXPECT_EQ(fallback.regime, "TREND");
  EXPECT_EQ(fallback.confidence, 0);
  // The fraction 0.825 is 82.5 percent and is displayed as 82.
  EXPECT_EQ(hybrid_display_state(Json{{"one_way_risk", 0.825}}, nullptr).one_way_risk, 82);
}

// The time given to the constructor reaches the nested runtime state. A new engine reports
// analysis only and has no last result.
TEST(HybridMode, EngineStateDefaults) {
  const Json state = HybridEngineState(5.0).to_json();
  EXPECT_EQ(state["mode"], "HYBRID_ANALYZING");
  EXPECT_EQ(state["message"], "混合模式尚未分析");
  EXPECT_EQ(state["analysis_only"], true);
  EXPECT_TRUE(state["last_result"].is_null());
  EXPECT_EQ(state["runtime"]["regime"], "TRANSITION");
  EXPECT_EQ(state["runtime"]["strategy_state"], "WAIT_DATA");
  EXPECT_EQ(state["runtime"]["regime_since"], 5.0);
  EXPECT_EQ(state["runtime"]["last_reason"], "等待混合模式行情分类");
}

}  // namespace
}  // namespace qv::hybrid
