/*
 * Feeds hand-built plan, market and config values to the functions that prepare and vet an
 * exchange trade plan, and checks the JSON or text they return. Confidence calibration edits the
 * plan it is given, while the fallback, the profile and the order-flow zones return new JSON, with
 * null or an empty array for no result. The breakout gate and the flow check return text, where an
 * empty string means no objection. Tests share no state, so they can run in any order.
 */
#include "exchange/exchange_inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/values.h"

namespace qv::exchange {
namespace {

namespace fd = qv::foundation;
using ::testing::HasSubstr;

// Values may be fractions, percents or text, and are compared on one percent scale: 0.7 counts as
// 70, "90%" as 90. With 80 as headline and components 60 and 0.7, the lowest is 60, so the
// headline becomes 60. A zero is dropped before counting, so 0 and 40 leave a single component and
// the 80 stands.
TEST(ExchangeConfidenceCalibration, TheWeakestOfTwoOrMoreComponentsCapsTheHeadline) {
  struct Case {
    const char* name;
    Json plan;
    Json confidence;
    // Null means the plan must come back without any calibration record; otherwise this names the
    // component that set the cap.
    Json limiting;
  };
  const std::vector<Case> cases = {
      {"entry thesis limits",
       Json{{"action", "PLAN_LONG"}, {"confidence", 80}, {"entry_thesis_confidence", 60},
            {"take_profit_reach_confidence", 0.7}},
       60.0, "entry_thesis_confidence"},
      {"percent text and a fraction",
       Json{{"action", "PLAN_LONG"}, {"confidence", "90%"}, {"take_profit_reach_confidence", 0.55},
            {"estimated_target_before_stop_probability", "70"}},
       55.0, "take_profit_reach_confidence"},
      {"one component: unchanged",
       Json{{"action", "PLAN_LONG"}, {"confidence", 80}, {"entry_thesis_confidence", 50}}, 80, nullptr},
      {"zero components do not count",
       Json{{"action", "PLAN_LONG"}, {"confidence", 80}, {"entry_thesis_confidence", 0},
            {"take_profit_reach_confidence", 40}},
       80, nullptr},
      {"components above the headline: unchanged",
       Json{{"action", "PLAN_LONG"}, {"confidence", 0.6}, {"entry_thesis_confidence", 70},
            {"take_profit_reach_confidence", 80}},
       0.6, nullptr},
      {"a waiting answer is left alone",
       Json{{"action", "NO_TRADE"}, {"confidence", 80}, {"entry_thesis_confidence", 10},
            {"take_profit_reach_confidence", 10}},
       80, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calibration writes into its argument, so it works on a copy and the table row stays as
    // declared.
    Json plan = c.plan;
    calibrate_plan_confidence(plan);
    // An untouched headline keeps its original form too: 0.6 stays 0.6 and is not rewritten as 60.
    EXPECT_EQ(plan["confidence"], c.confidence);
    if (c.limiting.is_null()) {
      EXPECT_FALSE(plan.contains("confidence_calibration"));
    } else {
      EXPECT_EQ(plan["confidence_calibration"]["limiting_component"], c.limiting);
      EXPECT_EQ(plan["confidence_calibration"]["method"], "weakest_critical_component");
      EXPECT_TRUE(plan.contains("confidence_before_calibration"));
    }
  }
}

// Both frames carry the same ATR, so the result does not depend on which of them the fallback
// reads. The spread comes from the two quotes: 99.5 and 100.5 give 1.
Json compact_with(double atr, const char* bid, const char* ask) {
  return Json{{"bid", bid}, {"ask", ask}, {"timeframe_features", {{"m5", {{"atr14", atr}}}, {"m1", {{"atr14", atr}}}}}};
}

TEST(ExchangeMandatoryFallback, FollowsTheLatestDirectionWithAProtectedMarketPlan) {
  // With ATR 2 the long stop lies 2 below the mid of 100, at 98, and the target 1.8 above it, 0.9
  // of the stop distance.
  const fd::Decimal mid = fd::Decimal::from_string("100");
  const Json waiting{{"action", "NO_TRADE"}, {"first_leg_direction", "LONG"}, {"confidence", 66}};
  Json plan = mandatory_market_fallback(waiting, Json::object(), compact_with(2, "99.99", "100.01"), mid, "short");
  ASSERT_TRUE(plan.is_object());
  EXPECT_EQ(plan["action"], "PLAN_LONG");
  EXPECT_EQ(plan["entry_type"], "MARKET");
  // Prices are text in the plan; comparing them as decimals ignores formatting such as trailing
  // zeros and avoids binary rounding.
  EXPECT_EQ(fd::Decimal::from_string(plan["stop_price"].get<std::string>()), fd::Decimal::from_string("98"));
  EXPECT_EQ(fd::Decimal::from_string(plan["take_profit_price"].get<std::string>()), fd::Decimal::from_string("101.8"));
  EXPECT_EQ(plan["confidence"], 66);
  EXPECT_EQ(plan["entry_thesis_confidence"], 66);

  // A short from AI1 when the plan has no side; the spread floor when ATR is tiny.
  const Json ai1{{"first_leg_direction", "SHORT"}, {"confidence", 50}};
  plan = mandatory_market_fallback(Json{{"action", "NO_TRADE"}}, ai1, compact_with(0, "99.5", "100.5"), mid, "short");
  ASSERT_TRUE(plan.is_object());
  EXPECT_EQ(plan["side"], "SHORT");
  // ATR is 0 here, so the distance comes from the spread: four times 1 above the mid of 100. A
  // short's stop lies above the entry.
  EXPECT_EQ(fd::Decimal::from_string(plan["stop_price"].get<std::string>()), fd::Decimal::from_string("104"));
  EXPECT_EQ(plan["confidence"], 50);

  // No direction anywhere, or no volatility base: nothing.
  EXPECT_TRUE(mandatory_market_fallback(Json{{"action", "NO_TRADE"}}, Json::object(), compact_with(2, "99", "101"),
                                        mid, "short")
                  .is_null());
  // The direction is known, but ATR and spread are both 0, so no stop distance can be formed and
  // no plan may be made.
  EXPECT_TRUE(mandatory_market_fallback(waiting, Json::object(), compact_with(0, "100", "100"), mid, "short").is_null());
}

TEST(ExchangeBreakoutGate, StopEntriesNeedEveryConfirmation) {
  fd::Config c;
  // Passes every check of the short profile under the default config. The 0.7 headline must be
  // read as 70, or it would miss the 55% threshold.
  const Json strong{{"confidence", 0.7},
                    {"entry_thesis_confidence", 70},
                    {"estimated_target_before_stop_probability", 65},
                    {"breakout_confirmation",
                     {{"confirmation_confidence", 70},
                      {"pre_breakout_compression_confirmed", true},
                      {"directional_order_flow_confirmed", true},
                      {"trigger_beyond_structure_and_noise", true}}}};
  EXPECT_EQ(breakout_rejection(c, "short", strong, "STOP_MARKET"), "");
  // An empty plan passes as a LIMIT entry, because the confirmations are asked of stop entries.
  EXPECT_EQ(breakout_rejection(c, "short", Json::object(), "LIMIT"), "");
  // The scalp profile asks for two more flags.
  const std::string scalp = breakout_rejection(c, "scalp", strong, "STOP_MARKET");
  // Failures are gathered into one text instead of stopping at the first, hence the substring
  // checks.
  EXPECT_THAT(scalp, HasSubstr("突破后的波动扩张未确认"));
  EXPECT_THAT(scalp, HasSubstr("突破后到下一流动性目标的空间不足"));
  // No confirmation object: the confidence check and the three flags fail.
  Json bare = strong;
  bare.erase("breakout_confirmation");
  const std::string text = breakout_rejection(c, "short", bare, "STOP_MARKET");
  EXPECT_THAT(text, HasSubstr("突破确认不足"));
  EXPECT_THAT(text, HasSubstr("方向订单流未确认"));
  // A missing risk figure is not treated as high risk; the 45 set below is what triggers that
  // reason.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("假突破风险过高")));
  Json risky = strong;
  risky["breakout_confirmation"]["false_breakout_risk_pct"] = 45;
  risky["confidence"] = 50;
  const std::string r = breakout_rejection(c, "short", risky, "STOP_MARKET");
  EXPECT_THAT(r, HasSubstr("假突破风险过高"));
  EXPECT_THAT(r, HasSubstr("总置信度低于设置的突破门槛55%"));
}

TEST(ExchangeTimeframeProfile, FrequencyShortensWaitsAndBtcEthShortUsesM5) {
  struct Case {
    const char* profile;
    const char* frequency;
    long long review;
    long long retry;
  };
  // An unknown profile behaves like short: "bogus" with medium gives the same 10 and 6. For short,
  // every_analysis cuts the retry from 6 to 2 but leaves the review at 10.
  const std::vector<Case> cases = {
      {"scalp", "high", 3, 1}, {"scalp", "every_analysis", 2, 1}, {"short", "medium", 10, 6},
      {"short", "every_analysis", 10, 2}, {"swing", "high", 90, 8}, {"bogus", "medium", 10, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.frequency);
    fd::Config config;
    config.pure_ai_timeframe_profile = c.profile;
    config.pure_ai_trade_frequency = c.frequency;
    const Json p = exchange_timeframe_profile(config, "SOLUSDT");
    EXPECT_EQ(p["max_no_trade_review_minutes"], c.review);
    EXPECT_EQ(p["rejected_retry_minutes"], c.retry);
    EXPECT_FALSE(p.contains("minimum_decision_timeframe"));
  }
  // The default config already selects the short profile; the symbol is what adds the M5 minimum,
  // which SOLUSDT did not get above.
  fd::Config config;
  const Json eth = exchange_timeframe_profile(config, "ETHUSDT");
  EXPECT_EQ(eth["key"], "short");
  EXPECT_EQ(eth["minimum_decision_timeframe"], "M5");
  // The compact context then keeps at most 12 M1 bars.
  Json bars = Json::array();
  for (int i = 0; i < 40; ++i) bars.push_back(Json{{"time", i}, {"open", 1}, {"high", 2}, {"low", 0.5}, {"close", 1.5}, {"volume", 1}});
  const Json compact = compact_market(Json{{"source", "t"}, {"bid", "1"}, {"ask", "1.1"}, {"timeframes", {{"m1", bars}}}}, eth);
  EXPECT_EQ(compact["timeframes"]["m1"].size(), 12u);
}

TEST(ExchangeOrderFlow, ZonesNeedTenDeltaBarsAndTheGapNamesMissingFrames) {
  // Builds with_delta countable bars plus two newest ones, so rows(10) holds 12. Bar 3 stands out
  // with delta 500 against 10; the last two carry 9999 and would win if they were counted.
  auto rows = [](int with_delta) {
    Json out = Json::array();
    for (int i = 0; i < with_delta; ++i) {
      out.push_back(Json{{"time", i}, {"high", 101}, {"low", 99}, {"close", 100 + (i % 2)}, {"delta", i == 3 ? 500 : 10}});
    }
    out.push_back(Json{{"time", 98}, {"high", 101}, {"low", 99}, {"close", 100}, {"delta", 9999}});
    out.push_back(Json{{"time", 99}, {"high", 101}, {"low", 99}, {"close", 100}, {"delta", 9999}});
    return out;
  };
  // There are 11 bars in total, but just 9 remain once the two newest are left out, one short of
  // the ten needed.
  EXPECT_TRUE(significant_order_flow_zones(Json{{"timeframes", {{"m1", rows(9)}}}}).empty());
  const Json zones = significant_order_flow_zones(Json{{"source", "binance"}, {"timeframes", {{"m5", rows(10)}}}});
  ASSERT_EQ(zones.size(), 1u);  // the two newest bars never count, however large
  EXPECT_EQ(zones[0]["event_time"], 3);
  // The side follows the sign of the delta: +500 is buying.
  EXPECT_EQ(zones[0]["aggressive_side"], "buy");
  EXPECT_EQ(zones[0]["timeframe"], "m5");

  // Short needs m5 and m15, scalp needs m1 and m5. Missing frames are listed in that order, joined
  // by commas.
  EXPECT_EQ(flow_issue(Json{{"timeframes", {{"m5", rows(10)}, {"m15", rows(10)}}}}, "short"), "");
  EXPECT_EQ(flow_issue(Json{{"timeframes", {{"m5", rows(10)}}}}, "short"), "交易所实时订单流缺少时间框架：m15");
  EXPECT_EQ(flow_issue(Json::object(), "scalp"), "交易所实时订单流缺少时间框架：m1,m5");
}

}  // namespace
}  // namespace qv::exchange
