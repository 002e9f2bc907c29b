/*
 * Checks how user settings become a timeframe profile and trading settings, and how later steps
 * judge a trade plan: confidence calibration, breakout rejection, the market fallback and price
 * alerts. Where settings matter, a test builds a Config with with(), derives the profile JSON
 * through timeframe_profile and passes it on; the calibration and alert tests feed literal JSON.
 * Tests share no state, so they can run in any order.
 */
#include "pure_ai/profiles.h"

#include <gtest/gtest.h>

namespace qv::pure_ai {
namespace {
using foundation::Config;

// Sets three fields and leaves the rest at Config's defaults, so some expectations, such as the
// STOP setting of 55 below, also move when a default changes.
Config with(const std::string& profile, const std::string& frequency = "medium",
            const std::string& symbol = "XAUUSD") {
  Config c;
  c.pure_ai_timeframe_profile = profile;
  c.pure_ai_trade_frequency = frequency;
  c.trading_symbol = symbol;
  return c;
}

TEST(TimeframeProfile, ReviewLimitsFollowTheFrequency) {
  struct Case {
    const char* profile;
    const char* frequency;
    long long max_no_trade_review, max_wait, base;
  };
  // The base limit ignores the frequency, the review limit does not: swing goes 180, 90, 45 for
  // medium, high and every_analysis. Scalp's 5 gives 3 and 2, as halving and quartering with
  // rounding up would. For short even a quarter of 60 is 15, above the maximum wait, and the limit
  // stays at 10.
  const Case cases[] = {
      {"scalp", "low", 5, 5, 5},          {"scalp", "high", 3, 5, 5},
      {"scalp", "every_analysis", 2, 5, 5}, {"short", "high", 10, 10, 60},
      {"short", "every_analysis", 10, 10, 60}, {"swing", "medium", 180, 600, 180},
      {"swing", "high", 90, 600, 180},    {"swing", "every_analysis", 45, 600, 180},
      {"position", "low", 360, 1200, 360}, {"position", "every_analysis", 90, 1200, 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + "/" + c.frequency);
    const Json p = timeframe_profile(with(c.profile, c.frequency));
    EXPECT_EQ(p.at("key"), c.profile);
    EXPECT_EQ(p.at("max_no_trade_review_minutes").get<long long>(), c.max_no_trade_review);
    EXPECT_EQ(p.at("max_wait_minutes").get<long long>(), c.max_wait);
    EXPECT_EQ(p.at("base_max_no_trade_review_minutes").get<long long>(), c.base);
    EXPECT_EQ(p.at("trade_frequency").at("mode"), c.frequency);
    // The symbol is XAUUSD here; the M5 floor belongs to the crypto case tested below.
    EXPECT_FALSE(p.contains("minimum_decision_timeframe"));
  }
}

TEST(TimeframeProfile, FixedValuesAndUnknownKeys) {
  const Json swing = timeframe_profile(with("swing"));
  EXPECT_EQ(swing.at("name"), "中线");
  EXPECT_EQ(swing.at("max_pending_minutes"), 720);
  EXPECT_EQ(swing.at("max_holding_minutes"), 1440);
  EXPECT_EQ(swing.at("min_no_trade_review_minutes"), 15);
  EXPECT_EQ(swing.at("minimum_confidence_floor"), 65);
  // Comparing the dumped text pins the key order too; sorted keys would start with h1.
  EXPECT_EQ(swing.at("timeframe_weights").dump(),
            R"({"m5":"execution","m15":"highest","h1":"high","h4":"context"})");
  // An unknown profile falls back to short and reports that key, not the one given.
  const Json other = timeframe_profile(with("intraday"));
  EXPECT_EQ(other.at("key"), "short");
  EXPECT_FALSE(other.contains("minimum_confidence_floor"));
  EXPECT_FALSE(other.contains("min_no_trade_review_minutes"));
}

TEST(TimeframeProfile, CryptoShortProfileNeedsM5) {
  const Json p = timeframe_profile(with("short", "high", "BTCUSDT"));
  EXPECT_EQ(p.at("minimum_decision_timeframe"), "M5");
  EXPECT_EQ(p.at("timeframe_weights").at("m1"), "execution-confirmation-only");
  EXPECT_TRUE(p.contains("decision_floor_instruction"));
  EXPECT_FALSE(timeframe_profile(with("swing", "high", "BTCUSDT")).contains("minimum_decision_timeframe"));
}

TEST(UserTradingSettings, ClampsAndEntryTypes) {
  Config c = with("scalp");
  c.pure_ai_max_risk_pct = 80;
  c.pure_ai_market_min_confidence = 120;
  c.pure_ai_pending_min_confidence = -3;
  c.pure_ai_min_reward_risk = 20;
  c.pure_ai_max_positions = 9;
  const Json s = user_trading_settings(c, timeframe_profile(c));
  EXPECT_EQ(s.at("max_risk_pct"), 50.0);
  EXPECT_EQ(s.at("market_min_confidence"), 100.0);
  EXPECT_EQ(s.at("limit_min_confidence"), 0.0);
  EXPECT_EQ(s.at("pending_min_confidence"), 0.0);
  // Out of range does not mean clamped here: 20 becomes 1.0, not some upper limit, while the risk
  // of 80 above becomes 50.
  EXPECT_EQ(s.at("minimum_reward_risk"), 1.0);
  EXPECT_EQ(s.at("pure_ai_max_positions"), 5);
  EXPECT_EQ(s.at("supported_entry_types").dump(), R"(["MARKET","STOP_MARKET"])");
  EXPECT_FALSE(s.at("trade_frequency").contains("target_trades_per_day"));
  EXPECT_EQ(s.at("selected_profile"), "scalp");
  EXPECT_EQ(user_trading_settings(with("short"), timeframe_profile(with("short")))
                .at("supported_entry_types").size(), 3u);
}

TEST(SafetyRetry, TenMinutesOnlyForShort) {
  for (const char* key : {"scalp", "swing", "position"}) {
    EXPECT_EQ(safety_retry_minutes(timeframe_profile(with(key))), 30) << key;
  }
  EXPECT_EQ(safety_retry_minutes(timeframe_profile(with("short"))), 10);
}

TEST(ConfidenceCalibration, WeakestComponentLimitsTheHeadline) {
  // Three notations meet on one scale: "80%" is 80, 0.7 is 70 and 90 stays 90. The lowest
  // component, 70, is below the headline and replaces it.
  Json plan = {{"action", "PLAN_LONG"}, {"confidence", "80%"},
               {"entry_thesis_confidence", 0.7}, {"take_profit_reach_confidence", 90}};
  calibrate_plan_confidence(plan);
  EXPECT_EQ(plan.at("confidence"), 70.0);
  EXPECT_EQ(plan.at("confidence_before_calibration"), 80.0);
  EXPECT_EQ(plan.at("confidence_calibration").at("limiting_component"), "entry_thesis_confidence");

  struct Case {
    const char* name;
    Json plan;
  };
  // Each plan misses one condition: two components, a plan action, a component below the headline
  // (65 against 60), or a numeric headline.
  const Case unchanged[] = {
      {"one component", {{"action", "PLAN_LONG"}, {"confidence", 80}, {"entry_thesis_confidence", 50}}},
      {"no trade", {{"action", "no_trade"}, {"confidence", 80}, {"entry_thesis_confidence", 50},
                    {"take_profit_reach_confidence", 40}}},
      {"components above", {{"action", "PLAN_SHORT"}, {"confidence", 60}, {"entry_thesis_confidence", 70},
                            {"take_profit_reach_confidence", 65}}},
      {"boolean headline", {{"action", "PLAN_SHORT"}, {"confidence", true}, {"entry_thesis_confidence", 10},
                            {"take_profit_reach_confidence", 20}}},
  };
  for (const auto& c : unchanged) {
    // The function edits its argument, so a copy is compared with the original as a whole, which
    // also catches added keys.
    Json copy = c.plan;
    calibrate_plan_confidence(copy);
    EXPECT_EQ(copy, c.plan) << c.name;
  }
}

TEST(BreakoutGate, ExactFlagsAndThresholds) {
  const Config c = with("short");  // STOP setting 55
  // Fractions count as percentages here too: 0.6 passes the gate of 55.
  Json plan = {{"confidence", 0.6},
               {"entry_thesis_confidence", 0.6},
               {"estimated_target_before_stop_probability", 0.6},
               {"breakout_confirmation",
                {{"confirmation_confidence", 0.6},
                 {"false_breakout_risk_pct", 0.3},
                 {"pre_breakout_compression_confirmed", true},
                 {"directional_order_flow_confirmed", true},
                 {"trigger_beyond_structure_and_noise", true}}}};
  EXPECT_EQ(breakout_rejection(c, plan), "");
  // A string is not accepted for the boolean true, and the exact message shows that nothing else
  // was rejected.
  plan["breakout_confirmation"]["directional_order_flow_confirmed"] = "true";
  EXPECT_EQ(breakout_rejection(c, plan), "方向订单流未确认");
  // Scalp also asks for the continuation flag, which this plan lacks.
  EXPECT_NE(breakout_rejection(with("scalp"), plan).find("突破后的波动扩张未确认"), std::string::npos);

  Config high = c;
  high.pure_ai_stop_min_confidence = 62.5;
  // rfind with position 0 is a prefix test: 62 misses 62.5, and further reasons may follow the
  // separator.
  EXPECT_EQ(breakout_rejection(high, Json{{"confidence", 62}}).rfind("总置信度低于设置门槛62.5%；", 0), 0u);
}

TEST(MandatoryFallback, DistanceFromSpreadAndClampedRewardRisk) {
  Config c = with("short");
  c.pure_ai_min_reward_risk = 20;  // out of range: 1
  // With an ATR of 0 the distance comes from the spread: 2650.3 - 2650.0 = 0.3, times 4 is 1.2.
  // The reset reward/risk of 1 puts the target equally far.
  const Json context = {{"bid", 2650.0}, {"ask", 2650.3},
                        {"timeframe_features", {{"m5", {{"atr14", 0}}}}}};
  const Json raw = {{"first_leg_direction", "SHORT"}, {"confidence", 40}};
  const Json ai1 = {{"first_leg_direction", "LONG"}};
  const auto plan = mandatory_market_fallback(c, raw, ai1, context, 2650.0,
                                              timeframe_profile(c), 0.01);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->at("execution_mode"), "DIRECT_MARKET_FALLBACK");
  const double distance = std::abs(plan->at("entry_price").get<double>() - plan->at("stop_price").get<double>());
  EXPECT_NEAR(distance, 1.2, 1e-9);
  EXPECT_NEAR(std::abs(plan->at("take_profit_price").get<double>() - 2650.0), 1.2, 1e-9);
  EXPECT_EQ(plan->at("entry_thesis_confidence"), 40);

  EXPECT_FALSE(mandatory_market_fallback(c, Json::object(), Json::object(), context, 2650.0,
                                         timeframe_profile(c), 0.01))
      << "no direction anywhere";
  EXPECT_FALSE(mandatory_market_fallback(c, Json{{"confidence", "high"}}, ai1, context, 2650.0,
                                         timeframe_profile(c), 0.01))
      << "a confidence that is no number";
}

TEST(PriceAlert, ReachAndExpiry) {
  const Json below = {{"price", 2650}, {"direction", "BELOW"}, {"expires_at", 100.0}};
  EXPECT_TRUE(price_alert_hit(below, 2650.00));
  EXPECT_FALSE(price_alert_hit(below, 2650.01));
  // A price of 0 lies below the alert level but must not trigger it.
  EXPECT_FALSE(price_alert_hit(below, 0.0));
  EXPECT_TRUE(price_alert_hit(Json{{"price", 2650}, {"direction", "ABOVE"}}, 2651));
  EXPECT_FALSE(price_alert_expired(below, 99.0));
  // Expiry is inclusive, and an alert without expires_at counts as expired.
  EXPECT_TRUE(price_alert_expired(below, 100.0));
  EXPECT_TRUE(price_alert_expired(Json::object(), 1.0));
}

}  // namespace
}  // namespace qv::pure_ai
