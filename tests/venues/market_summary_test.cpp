#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "support/fixtures.h"
#include "support/market_fixtures.h"
#include "support/temp_dir.h"
#include "venues/market_data.h"
#include "venues/market_features.h"
#include "support/json_keys.h"

namespace qv::venues {
namespace {

using testing::BarLayout;
using testing::MarketFixtureOptions;

Json candles(const std::vector<std::array<double, 4>>& rows, long long t0 = 1767225000) {
  Json list = Json::array();
  for (const auto& r : rows) {
    list.push_back({{"time", t0},
                    {"open", r[0]},
                    {"high", r[1]},
                    {"low", r[2]},
                    {"close", r[3]},
                    {"volume", 10}});
    t0 += 60;
  }
  return list;
}

using qv::testing::keys_of;

// Every number in a record is finite (nothing reaches an AI payload as NaN/Infinity).
bool all_finite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const Json& v : value) {
      if (!all_finite(v)) return false;
    }
  }
  return true;
}

TEST(MarketSummary, SnapshotWithoutBars) {
  const Json snap = Json::parse(R"({"symbol":"XAUUSD","bid":2650.1,"ask":2650.3,
      "m1":[],"source":"MT5 Broker","timeframes":{"m5":{"atr14":1.0}}})");
  const Json s = summarize_market(snap);
  EXPECT_EQ(keys_of(s),
            (std::vector<std::string>{"symbol", "bid", "ask", "source", "timeframes", "micro_shock",
                                      "short_term_pressure", "fixed_horizon_history"}));
  EXPECT_EQ(s["timeframes"], Json::object());  // a feature record under timeframes is no bars
  EXPECT_EQ(s["micro_shock"]["available"], false);
  EXPECT_EQ(s["micro_shock"]["direction"], "UNKNOWN");
  EXPECT_EQ(s["short_term_pressure"]["state"], "NORMAL");
  EXPECT_EQ(s["short_term_pressure"]["score"], 0.0);
  EXPECT_EQ(s["short_term_pressure"]["direction"], "NONE");
  EXPECT_EQ(s["short_term_pressure"]["reason"], "未形成独立短线方向压力证据");
  EXPECT_EQ(keys_of(s["fixed_horizon_history"]),
            (std::vector<std::string>{"past_4_hours", "past_2_hours", "past_1_hour",
                                      "past_30_minutes", "past_15_minutes"}));
  for (const Json& w : s["fixed_horizon_history"]) EXPECT_EQ(w, Json::object());
  EXPECT_THROW(summarize_market(Json::array()), MarketDataError);
}

TEST(MarketSummary, BothLayoutsGiveTheSameSummary) {
  MarketFixtureOptions o;
  o.seed = 5;
  o.counts = {150, 80, 60, 40, 20, 10};
  Json top = testing::make_market_snapshot(o, BarLayout::TopLevel);
  top["external_time_aligned_order_flow"] = testing::make_external_order_flow(top, 9);
  const Json nested = testing::to_nested_layout(top);
  const Json copy = top;
  const Json a = summarize_market(top);
  const Json b = summarize_market(nested);
  EXPECT_EQ(a, b);
  EXPECT_EQ(top, copy);  // the input is not changed
  EXPECT_EQ(keys_of(a).back(), "forward_market_outlook");
  EXPECT_EQ(a["timeframes"]["m1"]["history_bars"], 150);
  // The top-level key wins over `timeframes` when it holds bars; an empty one does not.
  Json mixed = nested;
  mixed["m1"] = Json::array();
  EXPECT_EQ(summarize_market(mixed), a);
  // The record form gives the same features.
  const Json from_record = summarize_market(MarketSnapshot::from_json(top));
  EXPECT_EQ(from_record["timeframes"], a["timeframes"]);
}

TEST(MarketSummary, WithoutRecentBarsIsTheSummaryLessThoseLists) {
  // Seeds give directional and flat markets; order flow feeds the M1 delta
  // evidence, which is drawn from the recent bars.
  for (const unsigned seed : {1u, 5u, 11u, 23u}) {
    for (const bool flow : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << (flow ? " with" : " without") << " order flow");
      MarketFixtureOptions o;
      o.seed = seed;
      Json top = testing::make_market_snapshot(o, BarLayout::TopLevel);
      if (flow) top["external_time_aligned_order_flow"] = testing::make_external_order_flow(top, seed);
      const MarketSnapshot record = MarketSnapshot::from_json(top);
      Json full = summarize_market(record);
      for (auto& frame : full["timeframes"]) {
        ASSERT_TRUE(frame.contains("recent_bars"));
        frame.erase("recent_bars");
      }
      EXPECT_EQ(summarize_market_without_recent_bars(record), full);
    }
  }
}

TEST(MarketSummary, TimeAlignedExternalDeltaMerge) {
  Json snap = {{"symbol", "XAUUSD"}};
  snap["m1"] = candles({{10, 11, 9, 10.5}, {10.5, 11, 10, 10.8}, {10.8, 11.5, 10.5, 11}});
  const long long t0 = snap["m1"][0]["time"], t1 = snap["m1"][1]["time"],
                  t2 = snap["m1"][2]["time"];
  snap["m1"][0]["delta"] = 5;  // the venue's own delta is never overwritten
  snap["m5"] = candles({{10, 11, 9, 10.5}});
  Json evidence = Json::array({
      {{"mt5_bar_time", t0}, {"external_delta", 9}},
      {{"mt5_bar_time", static_cast<double>(t1) + 0.7},
       {"binance_delta", "12"},
       {"delta_ratio", 0.3}},
      {{"mt5_bar_time", "soon"}, {"external_delta", 1}},  // unreadable time: skipped
      {{"mt5_bar_time", t2}, {"external_delta", 4}},
      {{"mt5_bar_time", t2}, {"external_delta", -6}},     // a later entry replaces it
      {{"mt5_bar_time", t1}, {"external_delta", "n/a"}},  // unreadable delta: skipped
  });
  snap["external_time_aligned_order_flow"] = {
      {"source", "binance"},
      {"timeframes", {{"m1", {{"bars", evidence}}}, {"m5", {{"bars", Json::array()}}}}}};
  const Json input = snap;
  const Json s = summarize_market(snap);
  EXPECT_EQ(snap, input);
  const Json& bars = s["timeframes"]["m1"]["recent_bars"];
  EXPECT_EQ(bars[0], input["m1"][0]);
  EXPECT_EQ(bars[1]["delta"], 12.0);
  EXPECT_EQ(bars[1]["delta_ratio"], 0.3);
  EXPECT_EQ(bars[1]["delta_source"], "time_aligned_external");
  EXPECT_EQ(bars[2]["delta"], -6.0);
  EXPECT_EQ(bars[2]["delta_ratio"], 0.0);
  EXPECT_EQ(s["timeframes"]["m1"]["delta_sum_5_bars"], 11.0);
  EXPECT_EQ(s["timeframes"]["m5"]["recent_bars"][0], input["m5"][0]);  // no evidence: untouched
  EXPECT_EQ(s["external_time_aligned_order_flow"], input["external_time_aligned_order_flow"]);

  // A flow of the wrong shape is ignored.
  for (const Json& flow : {Json("x"), Json{{"timeframes", Json::array()}},
                           Json{{"timeframes", {{"m1", {{"bars", "none"}}}}}}}) {
    Json odd = input;
    odd["external_time_aligned_order_flow"] = flow;
    EXPECT_EQ(summarize_market(odd)["timeframes"]["m1"]["recent_bars"], input["m1"]);
  }
}

TEST(MarketSummary, MicroShockOfARapidBar) {
  std::vector<std::array<double, 4>> rows(8, {100, 100.5, 99.5, 100});  // baseline range 1
  rows.push_back({100, 100.5, 99.5, 100});
  rows.push_back({100, 100.5, 99.5, 100});
  rows.push_back({100, 101.2, 99.9, 101});
  rows.push_back({101, 102.2, 100.9, 102});
  rows.push_back({102, 106, 101.9, 105.8});
  const Json shock = micro_shock(candles(rows));
  // move(1) 3.8 >= 0.55 x move(3) 5.8: the bar leads; its body beats 3.5 baselines;
  // range expansion 4.1 with a 3-bar efficiency of 1 is extended, hence reversal risk.
  EXPECT_EQ(shock, Json::parse(R"({"available":true,"window_1m":1,"window_3m":3,"window_5m":5,
      "net_displacement_1m":3.8,"net_displacement_3m":5.8,"net_displacement_5m":5.8,
      "range_1m":4.1,"range_3m":6.1,"range_5m":6.5,"baseline_atr":1.0,
      "displacement_atr_ratio":5.8,"one_bar_atr_ratio":4.1,"range_expansion_ratio":4.1,
      "directional_efficiency_3m":1.0,"same_direction_ratio_3m":1.0,"last_candle_body":3.8,
      "last_candle_close_location":0.9512,"direction":"LONG","rapid_directional_move":true,
      "reversal_risk":true,"blocks_martingale":false,"martingale_restricted_side":"LONG",
      "reason":"最近M1出现LONG方向快速位移，优先防止同向马丁继续摊平"})"));
}

TEST(MarketSummary, MicroShockEdgeCases) {
  // Exactly 3 usable bars: no baseline, so only the percentage floor decides.
  const Json three =
      candles({{100, 101, 99, 100.5}, {100.5, 101, 100, 100.8}, {100.8, 102, 100.7, 101.9}});
  const Json s = micro_shock(three);
  EXPECT_EQ(s["baseline_atr"], 0.0);
  EXPECT_EQ(s["displacement_atr_ratio"], 0.0);
  EXPECT_EQ(s["one_bar_atr_ratio"], 0.0);
  EXPECT_EQ(s["window_5m"], 3);
  EXPECT_EQ(s["rapid_directional_move"], true);  // body 1.1 >= 0.08 % of 101.9
  const Json calm =
      candles({{100, 100.1, 99.9, 100}, {100, 100.1, 99.9, 100.01}, {100, 100.1, 99.9, 100.02}});
  EXPECT_EQ(micro_shock(calm)["rapid_directional_move"], false);
  EXPECT_EQ(micro_shock(calm)["reason"], "最近M1未形成足够独立证据的急速单边");

  // Unusable bars are skipped: high below low, text prices, non-objects.
  Json messy = three;
  messy.insert(messy.begin() + 1, Json{{"open", 1}, {"high", 0.5}, {"low", 1}, {"close", 1}});
  messy.insert(messy.begin() + 1, Json{{"open", "x"}, {"high", 1}, {"low", 0}, {"close", 1}});
  messy.insert(messy.begin() + 1, Json(17));
  EXPECT_EQ(micro_shock(messy), s);
  messy.erase(messy.end() - 1);
  EXPECT_EQ(micro_shock(messy)["available"], false);
  EXPECT_EQ(micro_shock(messy)["reason"], "M1数据不足，无法判断急速单边");
}

Json pressure_record(const std::vector<std::pair<double, double>>& open_close, double atr14) {
  Json recent = Json::array();
  for (auto [o, c] : open_close) recent.push_back({{"open", o}, {"close", c}});
  return {{"atr14", atr14}, {"recent_bars", recent}};
}

Json delta_record(const std::vector<Json>& deltas) {
  Json recent = Json::array();
  for (const Json& d : deltas) {
    Json bar = {{"open", 1}, {"close", 1}};
    if (!d.is_string()) bar["delta"] = d;  // text marks a bar without the key
    recent.push_back(bar);
  }
  return {{"delta_available", false}, {"recent_bars", recent}};
}

TEST(MarketSummary, ShortTermPressureStates) {
  const Json up_strong = pressure_record({{10, 11}, {11, 12}, {12, 13}}, 1);  // eff 1, 3 ATR
  const Json up_weak = pressure_record({{10, 11}, {11, 12}, {12, 13}}, 10);   // eff 1, 0.3 ATR
  const Json rapid = {
      {"direction", "LONG"}, {"rapid_directional_move", true}, {"reversal_risk", false}};
  const Json rapid_rev = {
      {"direction", "long"}, {"rapid_directional_move", true}, {"reversal_risk", true}};
  const Json calm = {{"direction", "NONE"}};
  const Json pressing = delta_record({1, 2, 3, 4, 5, -1, 0, nullptr});  // 5 of 6 signed
  const Json leaning = delta_record({"-", "-", "-", 1, 2, 3, -1, -2});  // 3 of 5 signed
  struct Case {
    const char* name;
    Json shock, timeframes;
    double score;
    const char* state;
    const char* execution;
    const char* direction;
  };
  const std::vector<Case> cases = {
      {"nothing", calm, Json::object(), 0, "NORMAL", "MARTINGALE_OR_TRADER_SETUP", "NONE"},
      {"M5 and M15 without displacement: 30",
       calm,
       {{"m5", up_weak}, {"m15", up_weak}},
       30,
       "NORMAL",
       "MARTINGALE_OR_TRADER_SETUP",
       "LONG"},
      {"M5 with displacement and weak delta: 34",
       calm,
       {{"m5", up_strong}, {"m1", leaning}},
       34,
       "PRESSURE_WATCH",
       "REDUCED_MARTINGALE_OR_TRADER_SETUP",
       "LONG"},
      {"M5, M15 and delta pressure: 48",
       calm,
       {{"m5", up_weak}, {"m1", pressing}, {"m15", up_weak}},
       48,
       "PRESSURE_WATCH",
       "REDUCED_MARTINGALE_OR_TRADER_SETUP",
       "LONG"},
      {"rapid alone: 55", rapid, Json::object(), 55, "DIRECTIONAL_PRESSURE",
       "TRADER_BREAKOUT_OR_PULLBACK", "LONG"},
      {"M5, M15 and delta pressure with displacement: 64",
       calm,
       {{"m5", up_strong}, {"m15", up_strong}, {"m1", pressing}},
       64,
       "DIRECTIONAL_PRESSURE",
       "TRADER_BREAKOUT_OR_PULLBACK",
       "LONG"},
      {"rapid with reversal and M5: 91",
       rapid_rev,
       {{"m5", up_strong}},
       91,
       "SHOCK",
       "BOTTOM_CONFIRMATION",
       "LONG"},
      {"rapid, M5, M15: 85",
       rapid,
       {{"m5", up_weak}, {"m15", up_weak}},
       85,
       "SHOCK",
       "TRADER_BREAKOUT_OR_PULLBACK",
       "LONG"},
      {"capped at 100",
       rapid_rev,
       {{"m5", up_strong}, {"m15", up_strong}, {"m1", pressing}},
       100,
       "SHOCK",
       "BOTTOM_CONFIRMATION",
       "LONG"},
      {"delta pressure alone sets the direction",
       calm,
       {{"m1", pressing}},
       18,
       "NORMAL",
       "MARTINGALE_OR_TRADER_SETUP",
       "LONG"},
  };
  for (const Case& c : cases) {
    const Json p = short_term_pressure(c.timeframes, c.shock);
    EXPECT_EQ(p["score"], c.score) << c.name;
    EXPECT_EQ(p["state"], c.state) << c.name;
    EXPECT_EQ(p["preferred_execution"], c.execution) << c.name;
    EXPECT_EQ(p["direction"], c.direction) << c.name;
    EXPECT_TRUE(p["evidence"].size() <= 6) << c.name;
  }
  const Json p = short_term_pressure({{"m1", pressing}}, calm);
  EXPECT_EQ(p["delta_observations"], 8);
  EXPECT_EQ(p["delta_directional_observations"], 6);
  EXPECT_EQ(p["delta_persistence"], 0.8333);
  EXPECT_EQ(p["delta_available"], true);
  EXPECT_EQ(p["evidence"], Json::array({"M1 Delta最近6根有83%持续LONG压力"}));
  EXPECT_EQ(p["reason"], "M1 Delta最近6根有83%持续LONG压力");
  const Json w = short_term_pressure({{"m1", leaning}, {"m5", up_strong}}, calm);
  EXPECT_EQ(w["evidence"], Json::array({"M5与短线方向一致且路径效率偏高",
                                        "M1 Delta有60%同向性，但尚未达到持续压力确认"}));
  EXPECT_EQ(w["reason"],
            "M5与短线方向一致且路径效率偏高；M1 Delta有60%同向性，但尚未达到持续压力确认");
  EXPECT_EQ(w["delta_pressure"], false);
  EXPECT_EQ(w["delta_evidence_sufficient"], true);
}

TEST(MarketSummary, DeltaTieGoesLong) {
  const Json p = short_term_pressure({{"m1", delta_record({1, 1, 1, 1, -1, -1, -1, -1})}},
                                     Json{{"direction", "NONE"}});
  EXPECT_EQ(p["delta_direction"], "LONG");
  EXPECT_EQ(p["delta_persistence"], 0.5);
  EXPECT_EQ(p["delta_pressure"], false);
  EXPECT_EQ(p["direction"], "NONE");
}

TEST(MarketSummary, KeyZonesMergeAcrossTimeframes) {
  auto record = [](double atr, std::vector<double> supports, std::vector<double> resistances,
                   Json volume = Json::array()) {
    Json r = {{"atr14", atr},
              {"nearest_support", Json::array()},
              {"nearest_resistance", Json::array()},
              {"significant_volume_zones", volume}};
    for (double p : supports) r["nearest_support"].push_back({{"price", p}});
    for (double p : resistances) r["nearest_resistance"].push_back({{"price", p}});
    return r;
  };
  // Merge distance max(100 x 0.00025, 0.15 x m5 ATR 1) = 0.15; reach max(3, 12 x 2).
  const Json tfs = {
      {"m1", record(5, {99.9}, {})},  // m1 and d1 contribute nothing
      {"m5",
       record(1, {99.9}, {},
              Json::array({{{"zone_low", 100.5}, {"zone_high", 100.7}, {"volume_share", 0.3}}}))},
      {"m15", record(1, {99.95}, {101})},
      {"h1", record(2, {99.92, 130}, {})},
      {"h4", record(1, {99.91}, {})},
  };
  const Json zones = consolidated_key_zones(tfs, 100, 8);
  ASSERT_EQ(zones.size(), 3u);
  EXPECT_EQ(zones[0], Json::parse(R"({"price":99.92,"role":"support","distance_price_units":-0.08,
      "importance_score":13.0,"timeframes":["h1","h4","m15","m5"],"evidence_types":["support"]})"));
  EXPECT_EQ(zones[1], Json::parse(R"({"price":100.6,"role":"resistance","distance_price_units":0.6,
      "importance_score":2.5,"timeframes":["m5"],"evidence_types":["volume"]})"));
  EXPECT_EQ(zones[2]["price"], 101.0);
  EXPECT_EQ(zones[2]["importance_score"], 1.5);
  // Keeping the best two drops the weakest, the rest stays ordered by price.
  const Json best = consolidated_key_zones(tfs, 100, 2);
  ASSERT_EQ(best.size(), 2u);
  EXPECT_EQ(best[0]["price"], 99.92);
  EXPECT_EQ(best[1]["price"], 100.6);
  // A zone exactly at the price is a support.
  EXPECT_EQ(consolidated_key_zones({{"m5", record(1, {100}, {})}}, 100)[0]["role"], "support");
}

// A zone's price is rounded once from the candidate's own price (one candidate)
// or from the weighted mean of its candidates (a merged zone). Each case sits on
// a rounding tie that a price one ulp off would flip: a running mean updated
// candidate by candidate gives 2650.2253 instead of 2650.2252, and (p x w) / w
// for a lone candidate lands on the other side of p's tie.
TEST(MarketSummary, KeyZonePriceIsRoundedOnceFromTheExactPrice) {
  auto levels = [](std::vector<double> prices) {
    Json r = {{"atr14", 0.0}, {"nearest_support", Json::array()}};
    for (double p : prices) r["nearest_support"].push_back({{"price", p}});
    return r;
  };
  const Json volume_zone = Json::parse(R"({"atr14":1.0,"nearest_support":[],"nearest_resistance":[],
      "significant_volume_zones":[{"zone_low":1898.7297,"zone_high":1898.7298,
      "volume_share":0.043573572560790555}]})");
  const struct {
    const char* name;
    Json timeframes;
    double current;
    double price, score;
  } cases[] = {
      // Weights 2 (h1), 1 (m5), 2 (h1); merge distance 2650.5 x 0.00025.
      {"merged mean", {{"m5", levels({2650.33125})}, {"h1", levels({2650.0525, 2650.345})}},
       2650.5, 2650.2252, 7.0},
      // Weight 2 + 0.43573572560790555: the centre's double lies just below the tie.
      {"lone volume centre", {{"h1", volume_zone}}, 1900.0, 1898.7297, 2.44},
      {"lone m15 support", {{"m15", levels({1586.74455})}}, 1590.0, 1586.7445, 1.5},
      {"lone h4 support", {{"h4", levels({1951.03805})}}, 1950.0, 1951.0381, 2.5},
  };
  for (const auto& c : cases) {
    const Json zones = consolidated_key_zones(c.timeframes, c.current, 8);
    ASSERT_EQ(zones.size(), 1u) << c.name;
    EXPECT_EQ(zones[0]["price"], c.price) << c.name;
    EXPECT_EQ(zones[0]["importance_score"], c.score) << c.name;
  }
}

Json trend_bars(std::size_t n) {
  std::vector<std::array<double, 4>> rows;
  for (std::size_t k = 0; k < n; ++k) rows.push_back({10.0 + k, 11.2 + k, 9.9 + k, 11.0 + k});
  return candles(rows);
}

TEST(MarketSummary, ForwardOutlookScores) {
  struct Case {
    const char* name;
    Json horizon, regime;
    bool trend_frames;
    int range, one_way;
    bool pretrend, confirmed;
    const char* hint;
  };
  auto horizon = [](double e30, double same, double e60) {
    return Json{
        {"last_30m", {{"directional_efficiency", e30}, {"same_direction_closes_ratio", same}}},
        {"last_60m", {{"directional_efficiency", e60}}}};
  };
  auto regime = [](double overlap, double alternation, double expansion, double location) {
    return Json{{"average_consecutive_range_overlap", overlap},
                {"close_direction_alternation_ratio", alternation},
                {"recent_range_expansion_ratio", expansion},
                {"close_location_in_window", location}};
  };
  const std::vector<Case> cases = {
      {"range", horizon(0.2, 0.5, 0.2), regime(0.5, 0.5, 1.0, 0.5), false, 92, 0, false, false,
       "tradeable_rotation"},
      // Location 0 (the close at the window low) is at the boundary.
      {"boundary at the low", horizon(0.5, 0.5, 0.4), regime(0.2, 0.2, 1.2, 0.0), false, 31, 24,
       false, false, "observe_transition"},
      {"same without the boundary", horizon(0.5, 0.5, 0.4), regime(0.2, 0.2, 1.2, 0.5), false, 31,
       12, false, false, "observe_transition"},
      {"pretrend", horizon(0.5, 0.72, 0.5), regime(0.45, 0.3, 1.3, 0.1), false, 59, 57, true, false,
       "short_authorization"},
      {"one way", horizon(0.8, 0.8, 0.8), regime(0.1, 0.1, 1.6, 0.9), true, 0, 100, false, true,
       "pause_new_ladder"},
  };
  const Json trend = trend_bars(12);
  const auto trend_view = read_feature_bars(trend);
  for (const Case& c : cases) {
    const BarSpan frames = c.trend_frames ? BarSpan(trend_view) : BarSpan();
    const Json o = forward_market_outlook(Json::object(), c.horizon, c.regime, frames, frames);
    EXPECT_EQ(o["range_case_strength"], c.range) << c.name;
    EXPECT_EQ(o["one_way_risk_strength"], c.one_way) << c.name;
    EXPECT_EQ(o["pretrend_watch"], c.pretrend) << c.name;
    EXPECT_EQ(o["confirmed_one_way"], c.confirmed) << c.name;
    EXPECT_EQ(o["authorization_hint"], c.hint) << c.name;
    EXPECT_LE(o["range_evidence"].size(), 5u) << c.name;
    EXPECT_LE(o["one_way_evidence"].size(), 5u) << c.name;
  }
  const Json boundary =
      forward_market_outlook(Json::object(), cases[1].horizon, cases[1].regime, {}, {});
  EXPECT_EQ(boundary["one_way_evidence"], Json::array({"价格贴近窗口边界且回撤变浅"}));
  EXPECT_EQ(boundary["range_evidence"], Json::array({"30分钟方向效率中低"}));
  const Json range =
      forward_market_outlook(Json::object(), cases[0].horizon, cases[0].regime, {}, {});
  EXPECT_EQ(range["range_evidence"],
            Json::array({"30分钟方向效率低", "60分钟净位移未持续扩大", "相邻K线重叠较多",
                         "收盘方向交替", "近期波幅未扩张"}));
}

TEST(MarketSummary, FourM1Bars) {
  const Json snap = {{"m1", candles({{10, 11, 9, 10.5},
                                     {10.5, 11, 10, 10.8},
                                     {10.8, 11.5, 10.5, 11},
                                     {11, 11.2, 10.9, 11.1}})}};
  const Json s = summarize_market(snap);
  EXPECT_EQ(s["short_horizon"], Json::object());
  EXPECT_EQ(s["martingale_micro_regime"]["low_directional_efficiency"], false);
  EXPECT_EQ(s["martingale_micro_regime"]["regime_30m"], Json::object());
  EXPECT_EQ(s["fixed_horizon_history"]["past_15_minutes"]["bars"], 4);
  EXPECT_EQ(s["consolidated_key_zones"], Json::array());
  EXPECT_EQ(keys_of(s).back(), "forward_market_outlook");
  // Five bars bring the windows in.
  Json five = snap;
  five["m1"].push_back(
      {{"time", 1767225300}, {"open", 11.1}, {"high", 11.3}, {"low", 11}, {"close", 11.2}});
  EXPECT_EQ(keys_of(summarize_market(five)["short_horizon"]),
            (std::vector<std::string>{"last_5m", "last_15m", "last_30m", "last_60m"}));
}

TEST(MarketSummary, MalformedBarsFailWhole) {
  MarketFixtureOptions o;
  o.counts = {30, 20, 10, 10, 0, 0};
  const Json good = testing::make_market_snapshot(o);
  for (const char* tf : {"m1", "h1"}) {
    Json bad = good;
    bad[tf][3]["close"] = "n/a";
    EXPECT_THROW(summarize_market(bad), MarketDataError) << tf;
    Json nan = good;
    nan[tf][5]["high"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(summarize_market(nan), MarketDataError) << tf;
  }
}

// ---------------------------------------------------------------- golden files

std::filesystem::path fixture_dir() { return testing::fixture_path("venues/fixtures"); }

struct Golden {
  const char* name;
  MarketFixtureOptions options;
  BarLayout layout;
  bool external_flow;
};

std::vector<Golden> goldens() {
  const std::array<std::size_t, 6> small{90, 60, 40, 30, 20, 10};
  Golden utc{"mt5_utc", {}, BarLayout::TopLevel, false};
  utc.options.seed = 7;
  utc.options.counts = small;
  Golden offset{"mt5_broker_offset", {}, BarLayout::TopLevel, true};
  offset.options.seed = 11;
  offset.options.counts = small;
  offset.options.broker_offset_seconds = 7200;
  Golden exchange{"exchange_layout", {}, BarLayout::Nested, false};
  exchange.options.seed = 23;
  exchange.options.counts = small;
  exchange.options.symbol = "XAUUSDT";
  exchange.options.with_delta = true;
  exchange.options.m1_volatility = 0.6;
  return {utc, offset, exchange};
}

// QV_WRITE_MARKET_GOLDEN=1 rewrites the committed snapshots and summaries; review
// the diff by hand before committing it.
TEST(MarketSummaryGolden, RecordedSnapshotsMatchExpectedSummaries) {
  const bool write = std::getenv("QV_WRITE_MARKET_GOLDEN") != nullptr;
  for (const Golden& g : goldens()) {
    const auto snapshot_path = fixture_dir() / (std::string(g.name) + ".snapshot.json");
    const auto summary_path = fixture_dir() / (std::string(g.name) + ".summary.json");
    if (write) {
      Json snap = testing::make_market_snapshot(g.options, g.layout);
      if (g.external_flow)
        snap["external_time_aligned_order_flow"] = testing::make_external_order_flow(snap, 3);
      testing::write_text(snapshot_path,
                          foundation::to_json_text(snap, foundation::kFileJson) + "\n");
      testing::write_text(
          summary_path,
          foundation::to_json_text(summarize_market(snap), foundation::kFileJson) + "\n");
    }
    const Json snapshot = foundation::read_json_file(snapshot_path);
    const Json expected = foundation::read_json_file(summary_path);
    const Json actual = summarize_market(snapshot);
    EXPECT_EQ(actual, expected) << g.name << ": "
                                << Json::diff(expected, actual).dump().substr(0, 2000);
    const Json other = g.layout == BarLayout::Nested ? testing::to_top_level_layout(snapshot)
                                                     : testing::to_nested_layout(snapshot);
    EXPECT_EQ(summarize_market(other), actual) << g.name;
  }
}

// ---------------------------------------------------------------- randomised

// Damages a few bars the way venues and files do; some of these make the summary
// refuse the snapshot, none may crash it or leak a non-finite number.
void damage(Json& snap, testing::SeededRandom& rng) {
  static const char* kFrames[] = {"m1", "m5", "m15", "h1", "h4", "d1"};
  const std::size_t hits = rng.below(4);
  for (std::size_t h = 0; h < hits; ++h) {
    Json& list = snap[kFrames[rng.below(6)]];
    if (!list.is_array() || list.empty()) continue;
    Json& bar = list[rng.below(list.size())];
    switch (rng.below(12)) {
      case 0:
        bar["close"] = 0.0;
        break;
      case 1:
        for (const char* k : {"open", "high", "low", "close"}) bar[k] = bar["close"];
        break;
      case 2:
        bar["volume"] = 0;
        break;
      case 3:
        bar["delta"] = nullptr;
        break;
      case 4:
        std::swap(bar["high"], bar["low"]);
        break;
      case 5:
        bar["open"] = "2650.5";
        break;
      case 6:
        bar["high"] = "wide";
        break;
      case 7:
        bar["low"] = std::numeric_limits<double>::infinity();
        break;
      case 8:
        bar.erase("time");
        break;
      case 9:
        bar = 4;
        break;
      case 10:
        for (Json& b : list) b["volume"] = 0;
        break;
      default:
        for (Json& b : list)
          for (const char* k : {"open", "high", "low", "close"}) b[k] = 0.0;
    }
  }
}

TEST(MarketSummaryRandom, OnlyInvalidDataErrorsAndFiniteOutput) {
  testing::SeededRandom rng(20261221);
  int summarized = 0, refused = 0;
  for (int round = 0; round < 100; ++round) {
    MarketFixtureOptions o;
    o.seed = rng.next();
    const std::size_t limits[] = {260, 220, 220, 220, 60, 20};
    for (std::size_t k = 0; k < 6; ++k) o.counts[k] = rng.chance(0.15) ? 0 : rng.below(limits[k]);
    o.with_delta = rng.chance(0.4);
    o.m1_volatility = 0.01 + rng.uniform() * 2;
    o.start_price = rng.chance(0.2) ? 0.5 + rng.uniform() : 50 + rng.uniform() * 60000;
    o.digits = static_cast<int>(rng.below(6));
    if (rng.chance(0.3)) o.broker_offset_seconds = 3600 * static_cast<long long>(rng.below(4));
    Json snap = testing::make_market_snapshot(o);
    if (rng.chance(0.3))
      snap["external_time_aligned_order_flow"] =
          testing::make_external_order_flow(snap, rng.next());
    damage(snap, rng);
    const Json nested = testing::to_nested_layout(snap);
    try {
      const Json s = summarize_market(snap);
      ++summarized;
      ASSERT_TRUE(all_finite(s)) << "round " << round;
      ASSERT_EQ(summarize_market(nested), s) << "round " << round;
    } catch (const MarketDataError&) {
      ++refused;
      EXPECT_THROW(summarize_market(nested), MarketDataError) << "round " << round;
    }
  }
  // Both paths must have been exercised for the test to mean anything.
  EXPECT_GT(summarized, 30);
  EXPECT_GT(refused, 5);
}

// The record is summarised from its own bars; the result must be byte for byte
// what its JSON form gives, whatever the layout, delta and order flow.
TEST(MarketSummaryRecord, SameTextAsTheSummaryOfItsJsonForm) {
  std::vector<Json> snapshots;
  for (const Golden& g : goldens()) {
    snapshots.push_back(
        foundation::read_json_file(fixture_dir() / (std::string(g.name) + ".snapshot.json")));
  }
  testing::SeededRandom rng(20261226);
  for (int round = 0; round < 60; ++round) {
    MarketFixtureOptions o;
    o.seed = rng.next();
    for (std::size_t k = 0; k < 6; ++k) o.counts[k] = rng.chance(0.15) ? 0 : rng.below(150);
    o.with_delta = rng.chance(0.5);
    if (rng.chance(0.3)) o.broker_offset_seconds = 3600;
    Json snap =
        testing::make_market_snapshot(o, rng.chance(0.3) ? BarLayout::Nested : BarLayout::TopLevel);
    if (rng.chance(0.4)) {
      snap["external_time_aligned_order_flow"] =
          testing::make_external_order_flow(snap, rng.next());
    }
    damage(snap, rng);
    snapshots.push_back(std::move(snap));
  }
  // Damage the record itself: text in the delta or its ratio, a price or volume
  // that is no number.
  Json odd = snapshots.front();
  odd["m1"].back()["delta_ratio"] = "n/a";
  odd["m5"][3]["delta"] = nullptr;
  snapshots.push_back(odd);
  int compared = 0, refused = 0;
  for (std::size_t k = 0; k < snapshots.size(); ++k) {
    SCOPED_TRACE(k);
    MarketSnapshot record;
    try {
      record = MarketSnapshot::from_json(snapshots[k]);
    } catch (const foundation::ValueError&) {
      continue;  // the bridge drops such a file before any summary
    }
    std::vector<MarketSnapshot> variants{record};
    MarketSnapshot bad_delta = record;
    if (!bad_delta.m5.empty()) bad_delta.m5[0].extra["delta"] = "lots";
    variants.push_back(bad_delta);
    MarketSnapshot bad_price = record;
    if (!bad_price.h1.empty()) bad_price.h1.back().high = std::numeric_limits<double>::infinity();
    variants.push_back(bad_price);
    for (const MarketSnapshot& v : variants) {
      std::string expected;
      try {
        expected = summarize_market(v.to_json()).dump();
      } catch (const MarketDataError&) {
        EXPECT_THROW(summarize_market(v), MarketDataError);
        ++refused;
        continue;
      }
      EXPECT_EQ(summarize_market(v).dump(), expected);
      ++compared;
    }
  }
  EXPECT_GT(compared, 40);
  EXPECT_GT(refused, 20);
}

}  // namespace
}  // namespace qv::venues
