#include "rules/scalp_execution.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/decimal.h"
#include "foundation/errors.h"
#include "rules/validation.h"

namespace qv::rules {
namespace {

using foundation::PlanValidationError;

Json bar(double open, double close, double wick = 0.1) {
  return Json{{"open", open},
              {"high", std::max(open, close) + wick},
              {"low", std::min(open, close) - wick},
              {"close", close}};
}

// Ten quiet bars at `price` with a high-low range of 2 * wick.
Json quiet_bars(double price, double wick, int n = 10) {
  Json bars = Json::array();
  for (int i = 0; i < n; ++i) bars.push_back(bar(price, price, wick));
  return bars;
}

Json market(double bid, double ask, double atr, const Json& bars, double tick = 0.01) {
  return Json{{"bid", bid},
              {"ask", ask},
              {"timeframe_features", {{"m1", {{"atr14", atr}}}}},
              {"timeframes", {{"m1", bars}}},
              {"symbol_rules", {{"tick_size", tick}}}};
}

TEST(ScalpMarketMetrics, MeasuresAndFallbacks) {
  ScalpMarketMetrics m = scalp_market_metrics(market(1999.9, 2000.1, 2.5, quiet_bars(2000, 0.5)));
  EXPECT_NEAR(m.spread, 0.2, 1e-9);
  EXPECT_EQ(m.atr_m1, 2.5);
  EXPECT_EQ(m.tick_size, 0.01);
  EXPECT_TRUE(m.quote_available);

  // ATR from the bars' true ranges when the feature is missing (the market's
  // ATR over the readable bars): the reach from the previous close, 4.5 and 3.5.
  Json bars = Json::array({bar(10, 10, 1), bar(14, 14, 0.5), Json("torn"), bar(11, 11, 0.5)});
  Json own = {
      {"bid", 10}, {"ask", 10}, {"m1", bars}, {"symbol_rules", {{"point", 0.5}}}, {"tick_size", 9}};
  m = scalp_market_metrics(own);
  EXPECT_DOUBLE_EQ(m.atr_m1, 4.0);
  EXPECT_EQ(m.tick_size, 0.5);
  EXPECT_EQ(m.spread, 0.0);
  own.erase("symbol_rules");
  EXPECT_EQ(scalp_market_metrics(own).tick_size, 9);

  // A one-sided quote is unavailable: the ask alone is not a spread.
  for (const Json& quote : {Json{{"ask", 2000.0}}, Json{{"bid", 0}, {"ask", 2000.0}},
                            Json{{"bid", "n/a"}, {"ask", 1}}}) {
    m = scalp_market_metrics(quote);
    EXPECT_FALSE(m.quote_available) << quote.dump();
    EXPECT_EQ(m.spread, 0.0) << quote.dump();
  }
}

TEST(ScalpMarketMetrics, MinimumPriceDistanceAndRows) {
  Json m = market(2000, 2000, 0, quiet_bars(2000, 0.3));
  // Two thirds of the mean 0.6 range.
  EXPECT_NEAR(scalp_minimum_price_distance(m, 2000, 0, 0.01), 0.4, 1e-9);
  EXPECT_NEAR(scalp_minimum_price_distance(m, 2000, 3.0, 0.01), 0.6, 1e-9);
  EXPECT_NEAR(scalp_minimum_price_distance(m, 2000, 0, 0.1), 0.8, 1e-9);
  m["symbol_rules"] = {{"tick_size", 0.01},
                       {"point", 0.01},
                       {"stops_level_points", 80},
                       {"freeze_level_points", "120"}};
  EXPECT_NEAR(scalp_minimum_price_distance(m, 2000, 0, 0.01), 1.2, 1e-9);
  EXPECT_NEAR(scalp_minimum_price_distance(Json::object(), 100000, 0, 0), 1.0, 1e-9);

  Json bars = quiet_bars(2000, 0.3, 12);
  bars[11] = Json{{"open", 1}, {"high", 0.5}, {"low", 1}, {"close", 1}};  // high below low
  bars[10] = Json{{"open", "2000"}, {"high", 2001}, {"low", 1999}, {"close", 0}};
  bars[9] = "torn";
  const std::vector<M1Bar> rows = _m1_rows(Json{{"m1", bars}}, 5);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(_m1_rows(Json{{"m1", bars}}).size(), 9u);
  EXPECT_EQ(_m1_rows(Json{{"m1", bars}}, 0).size(), 0u);
  EXPECT_EQ(_m1_rows(Json{{"timeframes", {{"m1", quiet_bars(5, 1, 3)}}}, {"m1", bars}}).size(), 3u);
}

// Spread 0.02, tick 0.01, ATR 1: noise 0.08; thresholds 1.05, 1.15 and 0.85 ATR.
class MarketEntryGuardTest : public ::testing::Test {
 protected:
  Json with_bars(const std::vector<Json>& last) {
    Json bars = quiet_bars(2000, 0.1, 10 - static_cast<int>(last.size()));
    for (const Json& b : last) bars.push_back(b);
    return market(1999.99, 2000.01, 1.0, bars);
  }
  static Json reversal() {
    return Json{{"strategy_prototype", "Liquidity_Sweep_Reclaim"},
                {"countertrend_reversal",
                 {{"confirmed", true},
                  {"structure_break_confirmed", true},
                  {"retest_or_reclaim_confirmed", true},
                  {"fresh_price_action_or_order_flow_confirmation", true}}}};
  }
  static Json continuation(Json confidence, Json false_risk) {
    return Json{{"breakout_confirmation",
                 {{"pre_breakout_compression_confirmed", true},
                  {"directional_order_flow_confirmed", true},
                  {"trigger_beyond_structure_and_noise", true},
                  {"confirmation_confidence", confidence},
                  {"false_breakout_risk_pct", false_risk}}}};
  }
};

TEST_F(MarketEntryGuardTest, AgainstTheImpulse) {
  const std::string against =
      "最近三根M1仍在向计划反方向位移，尚无完成的扫流动性、结构破坏与收复确认";
  // Falling 1.2 from the open of the fourth-last bar; the last bar turns up 0.3 from its
  // predecessor's open.
  const Json falling =
      with_bars({bar(2002, 2001.5), bar(2001.5, 2001.0), bar(2000.5, 2000.4), bar(2000.4, 2000.8)});
  EXPECT_EQ(scalp_market_entry_guard(Json::object(), falling, 2000.8, "LONG"), against);
  EXPECT_EQ(scalp_market_entry_guard(reversal(), falling, 2000.8, "LONG"), "");
  Json one_flag_short = reversal();
  one_flag_short["countertrend_reversal"]["confirmed"] = "true";
  EXPECT_EQ(scalp_market_entry_guard(one_flag_short, falling, 2000.8, "LONG"), against);
  Json other_prototype = reversal();
  other_prototype["strategy_prototype"] = "trend_pullback";
  EXPECT_EQ(scalp_market_entry_guard(other_prototype, falling, 2000.8, "LONG"), against);
  // Too weak a turn (0.1 < 0.12 ATR).
  const Json weak =
      with_bars({bar(2002, 2001.5), bar(2001.5, 2001.0), bar(2000.7, 2000.4), bar(2000.4, 2000.8)});
  EXPECT_EQ(scalp_market_entry_guard(reversal(), weak, 2000.8, "LONG"), against);
  // The same path is in favour of a short: no objection from this rule.
  EXPECT_EQ(scalp_market_entry_guard(Json::object(), falling, 2000.8, "SHORT"), "");
}

TEST_F(MarketEntryGuardTest, ChaseAtTheRangeEdge) {
  const std::string chase = "最近M1顺势位移已扩展到十根K线区间边缘，市价入场属于追逐已消耗行情";
  // Lowest low 1999.0 (first bar), highest high 2001.5: price 2001.25 sits at 90 %.
  Json m = with_bars(
      {bar(2000.0, 2000.4), bar(2000.4, 2000.8), bar(2000.8, 2001.0), bar(2001.0, 2001.2)});
  m["timeframes"]["m1"][0] =
      Json{{"open", 2000}, {"high", 2000.1}, {"low", 1999.0}, {"close", 2000}};
  m["timeframes"]["m1"][9]["high"] = 2001.5;
  EXPECT_EQ(scalp_market_entry_guard(Json::object(), m, 2001.25, "long"), chase);
  EXPECT_EQ(scalp_market_entry_guard(continuation(65, 35), m, 2001.25, "LONG"), "");
  EXPECT_EQ(scalp_market_entry_guard(continuation(65, 0), m, 2001.25, "LONG"), chase);
  EXPECT_EQ(scalp_market_entry_guard(continuation(64, 35), m, 2001.25, "LONG"), chase);
  EXPECT_EQ(scalp_market_entry_guard(continuation("high", 10), m, 2001.25, "LONG"), chase);
  // Lower in the range it is no chase.
  EXPECT_EQ(scalp_market_entry_guard(Json::object(), m, 2001.0, "LONG"), "");
}

TEST_F(MarketEntryGuardTest, OpposingZoneAndNoObjection) {
  const std::string zone_text =
      "价格已随短时冲量进入AI标注的对手方结构区，必须等待回抽或真实突破接受，不能市价追入";
  // A short after a 0.9 push down, price inside an AI "support" zone.
  const Json m = with_bars(
      {bar(2001.0, 2000.8), bar(2000.8, 2000.5), bar(2000.5, 2000.3), bar(2000.3, 2000.1)});
  const Json zones = {
      {"key_zones",
       {{{"zone_low", "1999.9"}, {"zone_high", 2000.3}, {"type", "Support"}, {"reason", ""}}}}};
  EXPECT_EQ(scalp_market_entry_guard(zones, m, 2000.1, "SHORT"), zone_text);
  const Json notes = {{"key_zones", "none"},
                      {"intraday_key_notes",
                       {{{"zone_low", 2000.15}, {"zone_high", 2000.4}, {"reason", "日内支撑"}}}}};
  EXPECT_EQ(scalp_market_entry_guard(notes, m, 2000.1, "SHORT"),
            zone_text);  // within the 0.1 buffer
  Json confirmed = continuation(80, 10);
  confirmed.update(zones);
  EXPECT_EQ(scalp_market_entry_guard(confirmed, m, 2000.1, "SHORT"), "");
  const Json resistance = {
      {"key_zones", {{{"zone_low", 1999.9}, {"zone_high", 2000.3}, {"type", "resistance"}}}}};
  EXPECT_EQ(scalp_market_entry_guard(resistance, m, 2000.1, "SHORT"), "");

  // Only three valid bars: no objection to even a plain fall.
  Json few =
      with_bars({bar(2002, 2001.5), bar(2001.5, 2001.0), bar(2000.5, 2000.4), bar(2000.4, 2000.8)});
  for (int i = 0; i < 7; ++i) few["timeframes"]["m1"][i] = "torn";
  EXPECT_EQ(scalp_market_entry_guard(Json::object(), few, 2000.8, "LONG"), "");
  EXPECT_EQ(scalp_market_entry_guard(Json::object(), m, 2000.1, "FLAT"), "");
  EXPECT_EQ(scalp_market_entry_guard(Json::object(), m, 0, "LONG"), "");
  // Without a two-sided quote there is no market entry.
  Json no_quote = m;
  no_quote.erase("bid");
  EXPECT_EQ(scalp_market_entry_guard(Json::object(), no_quote, 2000.1, "LONG"),
            "报价缺少有效的买价或卖价，无法确认点差，暂不市价入场");
}

// Fresh distance 1.0 (4 spreads of 0.25); zero-excursion limit 0.5 (2 spreads).
class RecentFailureGuardTest : public ::testing::Test {
 protected:
  foundation::ManualClock clock;
  const Json context = market(1999.875, 2000.125, 1.0, quiet_bars(2000, 0.3));

  Json trade(double closed_minutes_ago, Json extra = Json::object()) const {
    Json record = {{"trade_id", "t-1"},
                   {"profile", "scalp"},
                   {"filled_direction", "long"},
                   {"realized_pnl", -12.5},
                   {"fill_price", 2000.0},
                   {"maximum_favorable_excursion", 0},
                   {"initial_stop_loss", 1998.0},
                   {"close_time_utc", foundation::iso_utc(clock.now() - closed_minutes_ago * 60)}};
    for (auto& [key, value] : extra.items()) record[key] = value;
    return record;
  }
  Json guard(const Json& records, double price, const Json& raw = nullptr,
             const char* side = "LONG") const {
    return scalp_recent_failure_guard(records, context, price, side, raw, clock.now());
  }
};

TEST_F(RecentFailureGuardTest, BlockedAndReleased) {
  const Json blocked = guard(Json::array({trade(10)}), 2000.3);
  EXPECT_EQ(blocked, (Json{{"status", "blocked_same_setup"},
                           {"blocked", true},
                           {"side", "LONG"},
                           {"failed_trade_id", "t-1"},
                           {"failed_entry_price", 2000.0},
                           {"failed_mfe", 0.0},
                           {"age_minutes", 10.0},
                           {"required_location_change", 1.0},
                           {"current_location_change", blocked["current_location_change"]},
                           {"instruction",
                            "上一笔同方向交易几乎没有有利波动便亏损；当前仍在同一区域，禁止重复原入"
                            "场。等待价格到达明显不同的位置或形成新的突破接受。"},
                           {"hard_safety_unchanged", true}}));
  EXPECT_NEAR(blocked["current_location_change"].get<double>(), 0.3, 1e-9);
  EXPECT_EQ(guard(Json::array({trade(10)}), 2001.5)["status"], "released_new_location");
  const Json reversal = {{"countertrend_reversal",
                          {{"confirmed", true},
                           {"structure_break_confirmed", true},
                           {"retest_or_reclaim_confirmed", true},
                           {"fresh_price_action_or_order_flow_confirmation", true}}}};
  const Json released = guard(Json::array({trade(10)}), 2000.3, reversal);
  EXPECT_EQ(released["status"], "released_new_evidence");
  EXPECT_EQ(released["blocked"], false);
  // The failure guard asks more of a breakout than the entry guard: 70 and 30.
  auto breakout = [](double confidence, double risk) {
    return Json{{"breakout_confirmation",
                 {{"pre_breakout_compression_confirmed", true},
                  {"directional_order_flow_confirmed", true},
                  {"trigger_beyond_structure_and_noise", true},
                  {"confirmation_confidence", confidence},
                  {"false_breakout_risk_pct", risk}}}};
  };
  EXPECT_EQ(guard(Json::array({trade(10)}), 2000.3, breakout(70, 30))["status"],
            "released_new_evidence");
  EXPECT_EQ(guard(Json::array({trade(10)}), 2000.3, breakout(65, 35))["status"],
            "blocked_same_setup");
}

TEST_F(RecentFailureGuardTest, WhichTradesCount) {
  struct Case {
    const char* name;
    Json records;
    std::string status;
  };
  const Case cases[] = {
      {"closed 50 minutes ago", Json::array({trade(50)}), "neutral"},
      {"short profile", Json::array({trade(10, {{"profile", "short"}})}), "neutral"},
      {"other side", Json::array({trade(10, {{"filled_direction", "SHORT"}})}), "neutral"},
      {"planned direction stands in",
       Json::array({trade(10, {{"filled_direction", ""}, {"planned_order_direction", "LONG"}})}),
       "blocked_same_setup"},
      {"break-even", Json::array({trade(10, {{"realized_pnl", 0}})}), "neutral"},
      {"moved in favour first", Json::array({trade(10, {{"maximum_favorable_excursion", 0.6}})}),
       "neutral"},
      {"a wide stop allows more excursion",
       Json::array(
           {trade(10, {{"maximum_favorable_excursion", 0.6}, {"initial_stop_loss", 1995.0}})}),
       "blocked_same_setup"},
      {"closed in the future", Json::array({trade(-2)}), "neutral"},
      {"unreadable close time", Json::array({trade(10, {{"close_time_utc", "yesterday"}})}),
       "neutral"},
      {"initial fill stands in",
       Json::array({trade(10, {{"fill_price", nullptr}, {"initial_fill_price", "2000"}})}),
       "blocked_same_setup"},
      // The newest record that qualifies decides; a winner in between is skipped.
      {"older loser behind a winner",
       Json::array({trade(20), trade(5, {{"realized_pnl", 30}}), "torn"}), "blocked_same_setup"},
  };
  for (const Case& c : cases) EXPECT_EQ(guard(c.records, 2000.3)["status"], c.status) << c.name;
  // A naive close time is UTC.
  const std::string naive = foundation::format_time(clock.now() - 600, 0, "%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(guard(Json::array({trade(0, {{"close_time_utc", naive}})}), 2000.3)["age_minutes"],
            10.0);
  EXPECT_EQ(scalp_recent_failure_guard(Json::array({trade(50)}), context, 2000.3, "LONG", nullptr,
                                       clock.now(), 60)["status"],
            "blocked_same_setup");
  EXPECT_EQ(guard(Json::array({trade(10)}), 2000.3, nullptr, "both"),
            (Json{{"status", "neutral"}, {"side", "BOTH"}, {"hard_safety_unchanged", true}}));
}

// Price 2000, spread 0.02, tick 0.01, ATR 2, M1 ranges 0.6: minimum distance
// 0.4, base noise 0.14, invalidation distance 0.8; live noise 0.08.
class WatchTest : public ::testing::Test {
 protected:
  foundation::ManualClock clock;
  const Json context = market(1999.99, 2000.01, 2.0, quiet_bars(2000, 0.3));
  const ScalpMarketMetrics live{0.02, 2.0, 0.01, true};

  static Json long_answer() {
    return Json{{"action", "PLAN_LONG"},
                {"execution_mode", "WAIT_FOR_LOCAL_CONFIRMATION"},
                {"side", "long"},
                {"confidence", 72},
                {"stop_price", 1995.0},
                {"take_profit_price", 2006.0},
                {"expected_holding_minutes", 20},
                {"thesis", "回踩需求区后反弹"},
                {"execution_confirmation_quality", 90},
                {"entry_candidates",
                 {{{"entry_price", 1998.0},
                   {"zone_radius", 0.3},
                   {"confidence", 70},
                   {"reason", "前低需求区"}},
                  {{"entry_price", 1997.5}, {"zone_radius", 0.3}, {"confidence", 74}},
                  {{"entry_price", 1996.8}, {"zone_radius", 0.3}, {"confidence", 80}}}}};
  }
  Json build(const Json& answer, const char* profile = "scalp") {
    return build_scalp_trigger_watch(answer, 2000.0, context, clock.now(), profile);
  }
  std::string refusal(const Json& answer) {
    try {
      build(answer);
    } catch (const PlanValidationError& e) {
      return e.what();
    }
    return "";
  }
  WatchUpdate step(Json& watch, double price, double seconds = 2.0) {
    clock.advance(seconds);
    return update_scalp_trigger_watch(watch, price, live, clock.now());
  }
};

TEST_F(WatchTest, BuildKeepsTheNearestAndClearlyStrongerCandidates) {
  const Json watch = build(long_answer());
  EXPECT_EQ(watch["side"], "LONG");
  EXPECT_EQ(watch["entry_semantics"], "REACTION_MARKET_AFTER_CONFIRMATION");
  EXPECT_EQ(watch["expires_at"].get<double>() - watch["created_at"].get<double>(), 180.0);
  EXPECT_EQ(watch["decision_confidence"], 72.0);
  ASSERT_EQ(watch["candidates"].size(), 2u);
  const Json& first = watch["candidates"][0];
  EXPECT_EQ(first["index"], 1);
  EXPECT_EQ(watch["candidates"][1]["index"], 3);  // 74 needs 75 and is dropped
  EXPECT_EQ(first["zone_radius"], 0.3);
  EXPECT_EQ(first["dwell_seconds"], 6);
  EXPECT_EQ(first["status"], "WAITING");
  EXPECT_EQ(first["reason"], "前低需求区");
  EXPECT_EQ(watch["candidates"][1]["reason"], "短线结构反应候选区");
  EXPECT_NEAR(watch["minimum_price_distance"].get<double>(), 0.4, 1e-9);
  EXPECT_NEAR(watch["base_noise"].get<double>(), 0.14, 1e-9);
  EXPECT_NEAR(watch["invalidation_distance"].get<double>(), 0.8, 1e-9);
  // Escape line: 22 % of the way to the nearest target.
  EXPECT_NEAR(watch["cancel_if_price_reaches"].get<double>(), 2001.32, 1e-9);
  EXPECT_EQ(watch["confirmation_policy"]["dwell_seconds_range"], Json::array({6, 30}));
  EXPECT_EQ(watch["confirmation_policy"]["minimum_samples"], 3);

  // The AI's own line counts inside (price + 0.8, target - 0.14].
  Json answer = long_answer();
  answer["cancel_if_price_reaches"] = 2005.86;
  EXPECT_NEAR(build(answer)["cancel_if_price_reaches"].get<double>(), 2005.86, 1e-9);
  answer["cancel_if_price_reaches"] = 2000.8;
  EXPECT_NEAR(build(answer)["cancel_if_price_reaches"].get<double>(), 2001.32, 1e-9);

  // Zone radius: at least the base noise, at most 0.35 ATR.
  answer = long_answer();
  answer["entry_candidates"][0]["zone_radius"] = -5;
  EXPECT_NEAR(build(answer)["candidates"][0]["zone_radius"].get<double>(), 0.7, 1e-9);
  answer["entry_candidates"][0]["zone_radius"] = 0.01;
  EXPECT_NEAR(build(answer)["candidates"][0]["zone_radius"].get<double>(), 0.14, 1e-9);
  // A second candidate too close to the first is dropped.
  answer = long_answer();
  answer["entry_candidates"][2]["entry_price"] = 1997.7;
  EXPECT_EQ(build(answer)["candidates"].size(), 1u);
}

TEST_F(WatchTest, BuildProfilesDwellAndLifetime) {
  Json answer = long_answer();
  answer["entry_candidates"][0]["confidence"] = 60;
  answer["entry_candidates"][2]["confidence"] = 90;
  // Short profile: only the nearest; dwell 10 x 2.5 = 25.
  Json watch = build(answer, "short");
  ASSERT_EQ(watch["candidates"].size(), 1u);
  EXPECT_EQ(watch["candidates"][0]["dwell_seconds"], 25);
  EXPECT_EQ(watch["expires_at"].get<double>() - watch["created_at"].get<double>(), 600.0);
  answer["entry_candidates"][0]["dwell_seconds"] = 12;
  EXPECT_EQ(build(answer, "short")["candidates"][0]["dwell_seconds"], 25);
  EXPECT_EQ(build(answer, "scalp")["candidates"][0]["dwell_seconds"], 12);
  answer["entry_candidates"][0]["dwell_seconds"] = 3;
  EXPECT_EQ(build(answer, "scalp")["candidates"][0]["dwell_seconds"], 6);
  answer["entry_candidates"][0]["dwell_seconds"] = 500;
  EXPECT_EQ(build(answer, "scalp")["candidates"][0]["dwell_seconds"], 30);
  // An unknown profile behaves as short but keeps its key.
  watch = build(answer, "Intraday");
  EXPECT_EQ(watch["profile_key"], "intraday");
  EXPECT_EQ(watch["confirmation_policy"]["sample_window_seconds"], 110);

  struct Life {
    Json seconds;
    double expected;
  };
  for (const Life& l :
       {Life{5000, 300}, Life{10, 60}, Life{"120", 120}, Life{"soon", 180}, Life{nullptr, 180}}) {
    answer = long_answer();
    answer["confirmation_expires_seconds"] = l.seconds;
    watch = build(answer);
    EXPECT_EQ(watch["expires_at"].get<double>() - watch["created_at"].get<double>(), l.expected)
        << l.seconds;
  }
}

TEST_F(WatchTest, BuildRefusals) {
  Json answer = long_answer();
  answer.erase("entry_candidates");
  EXPECT_EQ(refusal(answer), "短线等待确认需要返回entry_candidates");

  answer = long_answer();
  answer["side"] = "NEUTRAL";
  EXPECT_EQ(refusal(answer), "短线观察计划缺少明确的第一段方向");
  // The side from the most confident candidate that names one.
  answer["entry_candidates"][0]["direction"] = "SHORT";
  answer["entry_candidates"][1]["side"] = "long";
  answer["entry_candidates"][0]["confidence"] = 73;
  EXPECT_EQ(build(answer)["side"], "LONG");
  answer["entry_candidates"][1]["confidence"] = 60;
  EXPECT_EQ(refusal(answer),
            "AI未返回位于当前价格路径上的有效短线候选入场区");  // SHORT: every zone is below

  // A zone reaching within the base noise of the price is dropped.
  answer = long_answer();
  answer["entry_candidates"] = Json::array({{{"entry_price", 1999.6}, {"zone_radius", 0.3}}});
  EXPECT_EQ(refusal(answer), "AI未返回位于当前价格路径上的有效短线候选入场区");
  for (const Json& bad : {Json{{"entry_price", 1998}, {"stop_price", 1999}},
                          Json{{"entry_price", 1998}, {"take_profit_price", 2000.1}},
                          Json{{"entry_price", 1998}, {"confirmation_style", "breakout"}},
                          Json{{"entry_price", "n/a"}}, Json("1998")}) {
    answer["entry_candidates"] = Json::array({bad});
    EXPECT_EQ(refusal(answer), "AI未返回位于当前价格路径上的有效短线候选入场区") << bad.dump();
  }
  // The shared stop must clear the deepest zone and its buffer.
  answer = long_answer();
  answer["entry_candidates"][2]["stop_price"] = 1996.4;
  answer["stop_price"] = 1996.4;
  EXPECT_EQ(refusal(answer), "短线止损必须位于最深候选观察区和正常波动缓冲之外");
  answer["stop_price"] = 1990;
  EXPECT_EQ(build(answer)["candidates"][1]["stop_price"], 1990.0);  // the farthest stop is shared

  answer = long_answer();
  answer["entry_candidates"][0]["confidence"] = "very";
  EXPECT_THROW(build(answer), foundation::ValueError);
}

TEST_F(WatchTest, PathToConfirmationYieldsAnAcceptedMarketPlan) {
  Json watch = build(long_answer());
  EXPECT_FALSE(step(watch, 1999.0).end_reason);
  // Into the first zone [1997.7, 1998.3], narrowly, every 2 seconds.
  for (double price : {1998.05, 1998.10, 1998.00}) {
    const WatchUpdate u = step(watch, price);
    EXPECT_FALSE(u.confirmed || u.end_reason);
  }
  EXPECT_FALSE(watch["candidates"][0].contains("pause_ready_at"));
  step(watch, 1998.08);  // the fourth sample, 6 seconds after the first
  const Json& first = watch["candidates"][0];
  ASSERT_TRUE(first.contains("pause_ready_at"));
  EXPECT_EQ(first["pause_low"], 1998.00);
  EXPECT_EQ(first["pause_high"], 1998.10);
  EXPECT_NEAR(first["release_buffer"].get<double>(), 0.04, 1e-9);
  EXPECT_EQ(first["pause_observation"]["dwell_seconds"], 6.0);
  EXPECT_EQ(first["touched_at"], clock.now() - 6);

  // Release level 1998.14: one accepted price is not yet a confirmation.
  EXPECT_FALSE(step(watch, 1998.15).confirmed);
  const WatchUpdate u = step(watch, 1998.16);
  ASSERT_TRUE(u.confirmed);
  EXPECT_FALSE(u.end_reason);
  const Json& c = *u.confirmed;
  EXPECT_EQ(c["status"], "CONFIRMED");
  EXPECT_EQ(watch["candidates"][0]["status"], "CONFIRMED");
  EXPECT_EQ(c["confirmation"]["accepted_release_samples"], 2);
  EXPECT_EQ(c["confirmation"]["favorable_steps"], 1);
  EXPECT_EQ(c["confirmation"]["strong_release"], false);
  const double boost = c["confirmation"]["confirmation_boost"].get<double>();
  EXPECT_GE(boost, 1.0);
  EXPECT_LE(boost, 2.0);
  EXPECT_EQ(boost, 1.5);
  EXPECT_EQ(c["confirmation"]["confirmed_confidence"], 71.5);

  const Json plan = market_plan_from_candidate(watch, c, 1998.16);
  EXPECT_EQ(plan["action"], "PLAN_LONG");
  EXPECT_EQ(plan["entry_type"], "MARKET");
  EXPECT_EQ(plan["expires_minutes"], 1);
  EXPECT_EQ(plan["expected_holding_minutes"], 20);
  EXPECT_EQ(plan["recommended_risk_pct_total_balance"], 0);
  EXPECT_EQ(plan["confidence"], 71.5);
  EXPECT_EQ(plan["thesis"], "回踩需求区后反弹");
  EXPECT_FALSE(plan.contains("execution_confirmation_quality"));
  EXPECT_EQ(plan["reason"], "候选区1完成停顿观察后向计划方向有效离开并保持：前低需求区");
  EXPECT_EQ(plan["trigger_confirmation"], c["confirmation"]);
  const TradePlan parsed = parse_trade_plan(plan, foundation::Decimal::from_string("1998.16"));
  EXPECT_EQ(parsed.action, "PLAN_LONG");
  EXPECT_EQ(parsed.entry_type, "MARKET");
  EXPECT_EQ(*parsed.stop_price, foundation::Decimal::from_string("1995.0"));
  EXPECT_EQ(*parsed.take_profit_price, foundation::Decimal::from_string("2006.0"));
  EXPECT_DOUBLE_EQ(parsed.confidence, 71.5);
}

TEST_F(WatchTest, PauseCancelledThenEveryZonePassed) {
  Json watch = build(long_answer());
  for (double price : {1998.05, 1998.10, 1998.00, 1998.08}) step(watch, price);
  ASSERT_TRUE(watch["candidates"][0].contains("pause_ready_at"));
  // Below the pause low by more than the noise: the pause is released and sampling starts over.
  EXPECT_FALSE(step(watch, 1997.85).end_reason);
  const Json& first = watch["candidates"][0];
  EXPECT_FALSE(first.contains("pause_ready_at"));
  EXPECT_FALSE(first.contains("pause_observation"));
  EXPECT_EQ(first["samples"], Json::array());
  EXPECT_EQ(first["status"], "WAITING");
  // Samples are forgotten after 8 seconds outside the zone.
  step(watch, 1998.0);
  step(watch, 1999.0, 8.5);
  EXPECT_EQ(watch["candidates"][0]["samples"], Json::array());
  // A gap through both zones passes them: the watch ends.
  const WatchUpdate u = step(watch, 1996.0);
  EXPECT_EQ(u.end_reason, "all_candidates_passed_without_confirmation");
  EXPECT_EQ(watch["candidates"][0]["status"], "PASSED_WITHOUT_CONFIRMATION");
  EXPECT_EQ(watch["candidates"][1]["status"], "PASSED_WITHOUT_CONFIRMATION");
}

TEST_F(WatchTest, StrongReleaseAndShortSide) {
  Json watch = build(long_answer());
  for (double price : {1998.05, 1998.10, 1998.00, 1998.08}) step(watch, price);
  EXPECT_FALSE(step(watch, 1998.12).confirmed);
  const WatchUpdate u = step(watch, 1998.25);  // beyond the pause high by 1.75 buffers
  ASSERT_TRUE(u.confirmed);
  EXPECT_EQ((*u.confirmed)["confirmation"]["strong_release"], true);
  EXPECT_EQ((*u.confirmed)["confirmation"]["accepted_release_samples"], 1);

  // The mirror image for a short plan above the price.
  Json answer = {{"side", "SHORT"},
                 {"confidence", 66},
                 {"entry_candidates",
                  {{{"entry_price", 2002.0},
                    {"zone_radius", 0.3},
                    {"stop_price", 2005},
                    {"take_profit_price", 1994}}}}};
  watch = build(answer);
  EXPECT_LT(watch["cancel_if_price_reaches"].get<double>(), 2000.0);
  for (double price : {2001.95, 2001.90, 2002.00, 2001.92}) step(watch, price);
  ASSERT_TRUE(watch["candidates"][0].contains("pause_ready_at"));
  EXPECT_FALSE(step(watch, 2001.85).confirmed);
  const WatchUpdate s = step(watch, 2001.84);
  ASSERT_TRUE(s.confirmed);
  const Json plan = market_plan_from_candidate(watch, *s.confirmed, 2001.84);
  EXPECT_EQ(plan["action"], "PLAN_SHORT");
  EXPECT_EQ(parse_trade_plan(plan, foundation::Decimal::from_string("2001.84")).side, "SHORT");
}

TEST_F(WatchTest, EndsAndFreezes) {
  Json watch = build(long_answer());
  // Toward the target first: the escape line ends the watch.
  EXPECT_EQ(step(watch, 2001.4).end_reason, "price_moved_to_target_without_entry");
  // A wide live spread freezes the watch, but expiry and the escape line come first.
  watch = build(long_answer());
  const Json before = watch;
  const ScalpMarketMetrics wide{0.5, 2.0, 0.01, true};
  clock.advance(2);
  WatchUpdate u = update_scalp_trigger_watch(watch, 1998.0, wide, clock.now());
  EXPECT_FALSE(u.confirmed || u.end_reason);
  EXPECT_EQ(watch, before);
  EXPECT_EQ(update_scalp_trigger_watch(watch, 2001.4, wide, clock.now()).end_reason,
            "price_moved_to_target_without_entry");
  clock.advance(180);
  EXPECT_EQ(update_scalp_trigger_watch(watch, 2001.4, wide, clock.now()).end_reason,
            "confirmation_expired");
  watch = build(long_answer());
  EXPECT_EQ(step(watch, 0).end_reason, "invalid_confirmation_state");
  watch["side"] = "BOTH";
  EXPECT_EQ(step(watch, 1998).end_reason, "invalid_confirmation_state");
  Json empty = build(long_answer());
  empty["candidates"] = Json::array();
  EXPECT_EQ(step(empty, 1998).end_reason, "all_candidates_passed_without_confirmation");
}

TEST_F(WatchTest, RestoredWatchCompatibility) {
  const Json watch = build(long_answer());
  // A saved and reloaded watch continues.
  Json restored = foundation::parse_json(foundation::to_json_text(watch));
  EXPECT_EQ(scalp_trigger_watch_compatibility_reason(restored), "");
  step(restored, 1998.0);
  EXPECT_EQ(restored["candidates"][0]["samples"].size(), 1u);

  struct Case {
    const char* name;
    Json watch;
    const char* reason;
  };
  auto changed = [&](auto change) {
    Json w = watch;
    change(w);
    return w;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"not an object", Json::array(), "候选区观察状态格式无效"},
      {"older semantics",
       changed([](Json& w) { w["entry_semantics"] = "BREAKOUT_AFTER_CONFIRMATION"; }),
       "候选区观察计划来自旧版本，需要按最新报价重新分析"},
      {"no candidates", changed([](Json& w) { w["candidates"] = Json::array(); }),
       "候选区观察计划缺少有效候选区"},
      {"candidate not an object", changed([](Json& w) { w["candidates"][1] = "x"; }),
       "候选区观察计划包含无效候选区"},
      {"breakout style",
       changed([](Json& w) { w["candidates"][0]["confirmation_style"] = "breakout"; }),
       "候选区观察计划使用了已废弃的突破确认语义"},
      {"style missing counts as reaction",
       changed([](Json& w) { w["candidates"][0].erase("confirmation_style"); }), ""},
      {"expiry as text", changed([](Json& w) { w["expires_at"] = "soon"; }),
       "候选区观察计划包含无效数值，需要按最新报价重新分析"},
      {"escape line missing", changed([](Json& w) { w.erase("cancel_if_price_reaches"); }),
       "候选区观察计划包含无效数值，需要按最新报价重新分析"},
      {"zone centre not finite", changed([&](Json& w) { w["candidates"][0]["entry_price"] = nan; }),
       "候选区观察计划包含无效数值，需要按最新报价重新分析"},
      {"sample price as text", changed([](Json& w) {
         w["candidates"][1]["samples"] = Json::array({{{"timestamp", 1.0}, {"price", "1998"}}});
       }),
       "候选区观察计划包含无效数值，需要按最新报价重新分析"},
      {"pause without its low",
       changed([](Json& w) { w["candidates"][0]["pause_ready_at"] = 5.0; }),
       "候选区观察计划包含无效数值，需要按最新报价重新分析"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scalp_trigger_watch_compatibility_reason(c.watch), c.reason) << c.name;
}

TEST(ScalpTexts, ZonesAndStatus) {
  const Json answer = {{"entry_candidates",
                        {{{"entry_price", 2345.678}, {"zone_radius", -0.5}},
                         {{"entry_price", "n/a"}},
                         "x",
                         {{"entry_price", 2300}},
                         {{"entry_price", 2290}, {"zone_radius", 0}}}}};
  EXPECT_EQ(scalp_candidate_zone_text(answer), "2345.68±0.5、2300、2290");
  EXPECT_EQ(scalp_candidate_zone_text(answer, 0), "2345.68±0.5");
  EXPECT_EQ(scalp_candidate_zone_text(Json{{"candidates", {{{"entry_price", 1.5}}}}}), "1.5");
  EXPECT_EQ(scalp_candidate_zone_text(Json::object()), "");

  Json ai1 = {{"action", "plan_long"},
              {"execution_mode", "ENTER_NOW"},
              {"side", "LONG"},
              {"confidence", 81.6}};
  EXPECT_EQ(scalp_analysis_status(ai1),
            "短线AI1已完成：看涨/做多，置信度82%，当前位置合适，正在校验市价入场");
  ai1["execution_mode"] = "WAIT_FOR_LOCAL_CONFIRMATION";
  ai1["side"] = nullptr;
  ai1["first_leg_direction"] = "SHORT";
  EXPECT_EQ(scalp_analysis_status(ai1),
            "短线AI1已完成：看跌/做空，置信度82%；候选等待区：等待AI1候选区校验");
  ai1["entry_candidates"] = answer["entry_candidates"];
  EXPECT_EQ(scalp_analysis_status(ai1),
            "短线AI1已完成：看跌/做空，置信度82%；候选等待区：2345.68±0.5、2300、2290");
  const Json wait = {{"action", "NO_TRADE"},
                     {"wait_minutes", 40},
                     {"side", "sideways"},
                     {"reason", std::string(200, 'a')}};
  EXPECT_EQ(scalp_analysis_status(wait),
            "短线AI1已完成：暂不入场，最多15分钟后复核；" + std::string(160, 'a'));
  EXPECT_EQ(scalp_analysis_status(Json::object()),
            "短线AI1已完成：暂不入场，最多1分钟后复核；当前没有合法的短线优势");
}

TEST(ScalpEntryRecord, ProfileAndAnswersComeFromTheWatch) {
  const Json analysis = {{"action", "PLAN_SHORT"}, {"confidence", 74}};
  const LifecycleOrder order{.side = "SHORT",
                             .entry_type = "MARKET",
                             .requested_entry = 2001.5,
                             .stop_loss = 2006.0,
                             .take_profit = 1990.0};
  struct Case {
    const char* name;
    Json profile_key;
    const char* profile;
    bool ai2_given;
  };
  const Case cases[] = {
      {"no profile named", nullptr, "scalp", false},
      {"blank profile", "", "scalp", false},
      {"scalp profile", "scalp", "scalp", false},
      {"swing profile", "swing", "swing", true},
  };
  for (const Case& c : cases) {
    const Json watch = {{"profile_key", c.profile_key}, {"analysis", analysis}};
    const LifecycleBegin begin = scalp_entry_lifecycle_begin(watch,
                                                             {.venue = "okx",
                                                              .symbol = "BTC-USDT-SWAP",
                                                              .decision_price = 2001.0,
                                                              .account_balance = 1500.0},
                                                             order);
    EXPECT_EQ(begin.profile, c.profile) << c.name;
    EXPECT_EQ(begin.ai1, analysis) << c.name;
    EXPECT_EQ(begin.ai2, c.ai2_given ? analysis : Json(nullptr)) << c.name;
    EXPECT_EQ(begin.venue, "okx") << c.name;
    EXPECT_EQ(begin.symbol, "BTC-USDT-SWAP") << c.name;
    EXPECT_DOUBLE_EQ(begin.decision_price, 2001.0) << c.name;
    EXPECT_EQ(begin.account_balance, Json(1500.0)) << c.name;
    EXPECT_TRUE(begin.market_structure.is_null()) << c.name;
    EXPECT_EQ(begin.planned_side, "SHORT") << c.name;
    EXPECT_EQ(begin.entry_type, "MARKET") << c.name;
    EXPECT_DOUBLE_EQ(begin.requested_entry, 2001.5) << c.name;
    EXPECT_DOUBLE_EQ(begin.stop_loss, 2006.0) << c.name;
    EXPECT_DOUBLE_EQ(begin.take_profit, 1990.0) << c.name;
  }
}

}  // namespace
}  // namespace qv::rules
