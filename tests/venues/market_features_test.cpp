#include "venues/market_features.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace qv::venues {
namespace {

struct Ohlc {
  double open, high, low, close, volume = 0;
};

Json bars_of(const std::vector<Ohlc>& rows, long long first_time = 1700000000) {
  Json list = Json::array();
  long long t = first_time;
  for (const Ohlc& r : rows) {
    list.push_back({{"time", t},
                    {"open", r.open},
                    {"high", r.high},
                    {"low", r.low},
                    {"close", r.close},
                    {"volume", r.volume}});
    t += 60;
  }
  return list;
}

// A zig-zag: closes rise to 104 at index 4, fall to 98 at index 10 and recover to
// 102; each bar spans close +- 0.5 and opens at the previous close.
Json zigzag() {
  const double closes[] = {100, 101, 102, 103, 104, 103, 102, 101, 100, 99, 98, 99, 100, 101, 102};
  std::vector<Ohlc> rows;
  double prev = 99;
  for (double c : closes) {
    rows.push_back({prev, c + 0.5, c - 0.5, c, 100});
    prev = c;
  }
  return bars_of(rows);
}

TEST(MarketFeatures, AtrIsTheSimpleMeanOfTrueRanges) {
  struct Case {
    const char* name;
    std::vector<Ohlc> rows;
    double expected;
  };
  std::vector<Ohlc> spike(15, Ohlc{10, 10.5, 9.5, 10});  // true range 1 each
  spike.back() = {10, 25, 10, 24};                       // true range 15
  std::vector<Ohlc> long_list(5, Ohlc{10, 100, 0, 10});  // older bars outside the window
  long_list.insert(long_list.end(), 15, Ohlc{10, 11, 9, 10});
  const std::vector<Case> cases = {
      {"single bar", {{10, 12, 8, 11}}, 0.0},
      {"two bars: gap above the previous close", {{10, 10, 9, 10}, {11, 12, 11, 12}}, 2.0},
      {"two bars: gap below", {{10, 10, 9, 10}, {7, 8, 6.5, 7}}, 3.5},
      // Wilder's smoothing would give far less than the plain mean (13 + 15) / 14.
      {"a spike weighs 1/14", spike, 2.0},
      {"only the newest 15 bars count", long_list, 2.0},
  };
  for (const Case& c : cases) {
    const auto bars = read_feature_bars(bars_of(c.rows));
    EXPECT_DOUBLE_EQ(atr(bars), c.expected) << c.name;
  }
}

// The true ranges behind the ATR, and the two ways the one reader meets a bar
// it cannot read: the summary refuses the list, a guard goes on without it.
TEST(MarketFeatures, TrueRangesAndUnreadableBars) {
  const Json list = bars_of({{10, 10, 9, 10}, {11, 12, 11, 12}, {7, 8, 6.5, 7}, {7, 7.5, 7, 7.5}});
  const auto bars = read_feature_bars(list);
  EXPECT_EQ(true_ranges(bars, 10), (std::vector<double>{2.0, 5.5, 0.5}));
  EXPECT_EQ(true_ranges(bars, 2), (std::vector<double>{5.5, 0.5}));
  EXPECT_TRUE(true_ranges(BarSpan(bars).first(1), 10).empty());
  EXPECT_DOUBLE_EQ(atr(bars, 2), 3.0);

  Json torn = list;
  torn.insert(torn.begin() + 2, Json("torn"));
  torn.insert(torn.begin() + 1, Json{{"open", 1}, {"high", "n/a"}, {"low", 1}, {"close", 1}});
  EXPECT_THROW(read_feature_bars(torn, "m1"), MarketDataError);
  const auto usable = read_feature_bars(torn, "m1", UnreadableBar::skip);
  ASSERT_EQ(usable.size(), 4u);
  // The skipped entries leave the previous-close chain as it was.
  EXPECT_EQ(true_ranges(usable, 10), true_ranges(bars, 10));
  EXPECT_TRUE(read_feature_bars(Json("no list"), "m1", UnreadableBar::skip).empty());
}

TEST(MarketFeatures, FrameBarsOfEitherLayout) {
  const Json m1 = bars_of({{10, 11, 9, 10}});
  const Json m5 = bars_of({{10, 11, 9, 10}, {10, 12, 9, 11}});
  EXPECT_EQ(frame_bars(Json{{"timeframes", {{"m1", m1}}}, {"m1", m5}}, "m1"), m1);
  EXPECT_EQ(frame_bars(Json{{"m5", m5}}, "m5"), m5);
  // A `timeframes` without the list falls back to the record's own.
  EXPECT_EQ(frame_bars(Json{{"timeframes", {{"m1", "none"}}}, {"m1", m5}}, "m1"), m5);
  EXPECT_EQ(frame_bars(Json{{"timeframes", {{"m1", m1}}}}, "h1"), Json::array());
  EXPECT_EQ(frame_bars(Json("no market"), "m1"), Json::array());
}

TEST(MarketFeatures, PivotsAreExtremesOfSevenBars) {
  const Json list = zigzag();
  const auto bars = read_feature_bars(list);
  const SwingPivots p = pivots(bars);
  ASSERT_EQ(p.highs.size(), 1u);
  EXPECT_EQ(p.highs[0].index, 4u);
  EXPECT_EQ(p.highs[0].price, 104.5);
  ASSERT_EQ(p.lows.size(), 1u);
  EXPECT_EQ(p.lows[0].index, 10u);
  EXPECT_EQ(p.lows[0].price, 97.5);

  // Fewer than 7 bars: nothing can be a pivot.
  const Json six =
      bars_of({{1, 2, 0, 1}, {1, 9, 0, 1}, {1, 2, 0, 1}, {1, 2, 0, 1}, {1, 2, 0, 1}, {1, 2, 0, 1}});
  const auto few = read_feature_bars(six);
  EXPECT_TRUE(pivots(few).highs.empty());
  EXPECT_TRUE(pivots(few).lows.empty());

  // Two bars sharing the highest high are both swing highs; a flat bar in a flat
  // stretch is a high and a low at once; the first and last 3 bars never count.
  const Json twins = bars_of({{1, 2, 1, 1},
                              {1, 2, 1, 1},
                              {1, 2, 1, 1},
                              {1, 5, 1, 1},
                              {1, 5, 1, 1},
                              {1, 2, 1, 1},
                              {1, 2, 1, 1},
                              {1, 2, 1, 1}});
  const auto t = read_feature_bars(twins);
  const SwingPivots tp = pivots(t);
  ASSERT_EQ(tp.highs.size(), 2u);
  EXPECT_EQ(tp.highs[0].index, 3u);
  EXPECT_EQ(tp.highs[1].index, 4u);
  ASSERT_EQ(tp.lows.size(), 2u);  // every low is 1: bars 3 and 4 are the only candidates
  EXPECT_EQ(tp.lows[0].index, 3u);
}

TEST(MarketFeatures, PivotWithoutTimeIsInvalidData) {
  Json list = zigzag();
  list[4].erase("time");
  const auto bars = read_feature_bars(list);
  EXPECT_THROW(pivots(bars), MarketDataError);
  list = zigzag();
  list[5].erase("time");  // not a pivot: no time needed
  const auto ok = read_feature_bars(list);
  EXPECT_NO_THROW(pivots(ok));
}

TEST(MarketFeatures, VolumeZonesRankBinsInsideTheBand) {
  // Sample range 100 .. 140: 40 bins of width 1.
  const Json list = bars_of({{120, 140, 100, 120, 10},     // typical 120 -> bin 20
                             {100, 101, 100, 100.5, 30},   // bin 0
                             {129, 130, 129, 129.5, 30},   // bin 29
                             {110, 111, 110, 110.5, 5}});  // bin 10
  const auto bars = read_feature_bars(list);
  const auto zones = volume_zones(bars, 125, 10);  // band 115 .. 135: bins 14 .. 35
  ASSERT_EQ(zones.size(), 6u);
  EXPECT_EQ(zones[0].zone_low, 129);
  EXPECT_EQ(zones[0].zone_high, 130);
  EXPECT_DOUBLE_EQ(zones[0].volume_share, 30.0 / 75.0);
  EXPECT_EQ(zones[0].touch_count, 1);
  EXPECT_EQ(zones[1].zone_low, 120);
  EXPECT_DOUBLE_EQ(zones[1].volume_share, 10.0 / 75.0);
  // Empty bins follow, lower bins first.
  for (int k = 2; k < 6; ++k) {
    EXPECT_EQ(zones[k].zone_low, 112 + k) << k;
    EXPECT_EQ(zones[k].volume_share, 0.0);
    EXPECT_EQ(zones[k].touch_count, 0);
  }
}

TEST(MarketFeatures, VolumeZonesEdgeCases) {
  const Json flat = bars_of({{5, 5, 5, 5, 10}, {5, 5, 5, 5, 10}});
  EXPECT_TRUE(volume_zones(read_feature_bars(flat), 5, 1).empty());
  EXPECT_TRUE(volume_zones({}, 5, 1).empty());

  // No volume at all: still ranked, shares 0, touches counted, lower bins first.
  const Json silent =
      bars_of({{0, 40, 0, 20, 0}, {20, 21, 20, 20.5, 0}, {20, 21, 20, 20.5, 0}, {1, 2, 1, 1.5, 0}});
  const auto zones = volume_zones(read_feature_bars(silent), 20, 100);
  ASSERT_EQ(zones.size(), 6u);
  EXPECT_EQ(zones[0].zone_low, 0);
  EXPECT_EQ(zones[0].touch_count, 0);
  EXPECT_EQ(zones[1].zone_low, 1);
  EXPECT_EQ(zones[1].touch_count, 1);
  for (const auto& z : zones) EXPECT_EQ(z.volume_share, 0.0);
}

TEST(MarketFeatures, WindowSummaryFields) {
  Json list = bars_of({{10, 12, 9, 11, 100}, {11, 11.5, 10, 10.5, 50}, {10.5, 13, 10.5, 12, 50}});
  list[1]["delta"] = nullptr;  // present but null: available, counts 0
  list[2]["delta"] = 40;
  const auto bars = read_feature_bars(list);
  const Json w = window_summary(bars, 10);
  EXPECT_EQ(w, Json::parse(R"({"bars":3,"start_open":10.0,"end_close":12.0,"high":13.0,
      "low":9.0,"high_low_range_price_units":4.0,"net_displacement_price_units":2.0,
      "directional_efficiency":0.6666666666666666,"close_location_in_range":0.75,
      "up_close_ratio":0.6666666666666666,"total_volume":200.0,"delta_available":true,
      "cumulative_delta":40.0,"delta_ratio":0.2})"));
  // Without delta: nulls. A flat window: location 0.5. An empty window: {}.
  const Json flat = bars_of({{5, 5, 5, 5, 0}});
  const Json f = window_summary(read_feature_bars(flat), 5);
  EXPECT_EQ(f["close_location_in_range"], 0.5);
  EXPECT_EQ(f["directional_efficiency"], 0.0);
  EXPECT_TRUE(f["cumulative_delta"].is_null());
  EXPECT_TRUE(f["delta_ratio"].is_null());
  EXPECT_EQ(window_summary({}, 5), Json::object());
  // Delta present but no volume: the ratio is null, the sum is not.
  Json zero_volume = bars_of({{5, 6, 4, 5, 0}});
  zero_volume[0]["delta"] = 3;
  const Json z = window_summary(read_feature_bars(zero_volume), 5);
  EXPECT_EQ(z["cumulative_delta"], 3.0);
  EXPECT_TRUE(z["delta_ratio"].is_null());
}

TEST(MarketFeatures, RegimeMetricsOfSixBars) {
  const Json list = bars_of({{10, 11, 9, 10.5},
                             {10.5, 12, 10, 11.5},
                             {11.5, 12, 10.5, 11},
                             {11, 11.5, 10, 10.5},
                             {10.5, 13, 10.5, 12.5},
                             {12.5, 14, 12, 13.5}});
  const auto bars = read_feature_bars(list);
  // path 5, net 3; overlaps 0.5, 1, 2/3, 2/3, 0.5; signs + - - + +; recent count 2:
  // ranges 2, 2, 1.5, 1.5 | 2.5, 2; close 13.5 in 9 .. 14.
  EXPECT_EQ(regime_metrics(bars, 12), Json::parse(R"({"bars":6,"close_path_efficiency":0.6,
      "average_consecutive_range_overlap":0.6667,"close_direction_alternation_ratio":0.5,
      "recent_range_expansion_ratio":1.2857,"close_location_in_window":0.9})"));
  EXPECT_EQ(regime_metrics(BarSpan(bars).first(5), 12), Json::object());
  EXPECT_EQ(regime_metrics(bars, 5), Json::object());
}

TEST(MarketFeatures, FramePressure) {
  const Json unavailable = Json::parse(R"({"available":false,"direction":"NONE",
      "efficiency":0.0,"displacement_atr":0.0,"same_direction_ratio":0.0})");
  auto record = [](Json recent, Json atr) {
    Json r = {{"recent_bars", std::move(recent)}};
    if (!atr.is_null()) r["atr14"] = std::move(atr);
    return r;
  };
  const Json three = Json::parse(R"([{"open":9,"close":9.5},{"open":10,"close":11},
      {"open":11,"close":10.5},{"open":10.5,"close":12}])");
  EXPECT_EQ(frame_pressure(record(three, 0.5)),
            Json::parse(R"({"available":true,"direction":"LONG","efficiency":0.6667,
      "displacement_atr":4.0,"same_direction_ratio":0.6667,"net_displacement_price_units":2.0})"));
  // atr14 0 or missing: no displacement ratio, still available.
  EXPECT_EQ(frame_pressure(record(three, 0))["displacement_atr"], 0.0);
  EXPECT_EQ(frame_pressure(record(three, nullptr))["available"], true);
  // Flat: NONE with a same-direction ratio of 0.
  const Json flat = Json::parse(R"([{"open":10,"close":11},{"open":11,"close":10}])");
  const Json f = frame_pressure(record(flat, 1));
  EXPECT_EQ(f["direction"], "NONE");
  EXPECT_EQ(f["same_direction_ratio"], 0.0);
  // Non-objects are dropped before the last bars are taken.
  const Json mixed = Json::parse(R"([{"open":10,"close":11},{"open":11,"close":9},7,"x"])");
  EXPECT_EQ(frame_pressure(record(mixed, 1))["direction"], "SHORT");

  struct Bad {
    const char* name;
    Json record;
  };
  const std::vector<Bad> bad = {
      {"not an object", Json(3)},
      {"no recent bars", Json::object()},
      {"one recent bar", record(Json::parse(R"([{"open":1,"close":2}])"), 1)},
      {"text close", record(Json::parse(R"([{"open":1,"close":2},{"open":1,"close":"x"}])"), 1)},
      {"missing open", record(Json::parse(R"([{"close":2},{"open":1,"close":3}])"), 1)},
      {"text atr", record(three, "wide")},
      {"NaN atr", record(three, std::numeric_limits<double>::quiet_NaN())},
  };
  for (const Bad& b : bad) EXPECT_EQ(frame_pressure(b.record), unavailable) << b.name;
}

TEST(MarketFeatures, RecordOfTheZigzag) {
  const Json list = zigzag();
  const auto bars = read_feature_bars(list);
  const Json r = timeframe_features(bars, "m5");
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "history_bars", "current_price_source_only", "atr14",
                      "directional_efficiency", "regime", "nearest_resistance", "nearest_support",
                      "volume_median_200", "latest_volume_vs_median", "delta_available",
                      "latest_delta", "latest_delta_ratio", "delta_sum_5_bars", "delta_sum_20_bars",
                      "range_mean_100", "significant_volume_zones", "recent_bars"}));
  EXPECT_EQ(r["history_bars"], 15);
  EXPECT_EQ(r["current_price_source_only"], 102.0);
  EXPECT_DOUBLE_EQ(r["atr14"].get<double>(), 1.5);  // every true range is 1.5
  EXPECT_EQ(r["directional_efficiency"], r["regime"]["close_path_efficiency"]);
  ASSERT_EQ(r["nearest_resistance"].size(), 1u);
  const Json& res = r["nearest_resistance"][0];
  EXPECT_EQ(res["time"], 1700000000 + 4 * 60);
  EXPECT_EQ(res["price"], 104.5);
  EXPECT_DOUBLE_EQ(res["distance_pct"].get<double>(), 2.5 / 102 * 100);
  EXPECT_DOUBLE_EQ(res["distance_atr"].get<double>(), 2.5 / 1.5);
  ASSERT_EQ(r["nearest_support"].size(), 1u);
  EXPECT_EQ(r["nearest_support"][0]["price"], 97.5);
  EXPECT_DOUBLE_EQ(r["nearest_support"][0]["distance_pct"].get<double>(), 4.5 / 102 * 100);
  EXPECT_EQ(r["volume_median_200"], 100.0);
  EXPECT_EQ(r["latest_volume_vs_median"], 1.0);
  EXPECT_EQ(r["delta_available"], false);
  EXPECT_EQ(r["range_mean_100"], 1.0);
  EXPECT_EQ(r["recent_bars"].size(), 15u);
  EXPECT_EQ(r["recent_bars"].back(), list.back());
}

TEST(MarketFeatures, RecordEdgeCases) {
  // A single bar: no ATR, no pivots, no regime; its volume is its own median.
  const Json one = bars_of({{10, 11, 9, 10.5, 40}});
  const Json r = timeframe_features(read_feature_bars(one), "h1");
  EXPECT_EQ(r["atr14"], 0.0);
  EXPECT_EQ(r["regime"], Json::object());
  EXPECT_EQ(r["directional_efficiency"], 0.0);
  EXPECT_EQ(r["nearest_resistance"], Json::array());
  EXPECT_EQ(r["nearest_support"], Json::array());
  EXPECT_EQ(r["latest_volume_vs_median"], 1.0);

  // Median of an even count is the mean of the two middle volumes; delta null counts 0.
  Json four = bars_of({{1, 2, 0, 1, 10}, {1, 2, 0, 1, 40}, {1, 2, 0, 1, 20}, {1, 2, 0, 1, 30}});
  four[3]["delta"] = nullptr;
  four[2]["delta"] = -5;
  four[3]["delta_ratio"] = 0.25;
  const Json f = timeframe_features(read_feature_bars(four), "m1");
  EXPECT_EQ(f["volume_median_200"], 25.0);
  EXPECT_EQ(f["latest_volume_vs_median"], 1.2);
  EXPECT_EQ(f["delta_available"], true);
  EXPECT_EQ(f["latest_delta"], 0.0);
  EXPECT_EQ(f["latest_delta_ratio"], 0.25);
  EXPECT_EQ(f["delta_sum_5_bars"], -5.0);

  // recent_bars: 120 for m1, 7 for d1.
  std::vector<Ohlc> many(130, Ohlc{10, 11, 9, 10, 1});
  const Json long_list = bars_of(many);
  const auto bars = read_feature_bars(long_list);
  EXPECT_EQ(timeframe_features(bars, "m1")["recent_bars"].size(), 120u);
  EXPECT_EQ(timeframe_features(bars, "d1")["recent_bars"].size(), 7u);
}

// Only the newest bar's ratio is read, as evidence: whatever it holds that is no
// finite number counts as 0, like a missing one, and the record is still built.
TEST(MarketFeatures, UnreadableNewestDeltaRatioCountsZero) {
  const Json values[] = {Json(),           Json("n/a"),
                         Json(true),       Json::object(),
                         Json::array({1}), Json(std::numeric_limits<double>::infinity())};
  for (const Json& value : values) {
    Json list = zigzag();
    list.back()["delta_ratio"] = value;
    const Json f = timeframe_features(read_feature_bars(list, "m1"), "m1");
    EXPECT_EQ(f["latest_delta_ratio"], 0.0) << value.dump();
  }
  Json text = zigzag();
  text.back()["delta_ratio"] = "0.4";
  EXPECT_EQ(timeframe_features(read_feature_bars(text, "m1"), "m1")["latest_delta_ratio"], 0.4);
}

TEST(MarketFeatures, ZeroPriceWithLevelsIsInvalidData) {
  // The zig-zag shifted so that the newest close is 0: the levels lie within the
  // search distance and their percentage distance would divide by zero.
  Json list = zigzag();
  for (Json& bar : list) {
    for (const char* k : {"open", "high", "low", "close"}) bar[k] = bar[k].get<double>() - 102;
  }
  const auto bars = read_feature_bars(list);
  EXPECT_THROW(timeframe_features(bars, "m5"), MarketDataError);
}

TEST(MarketFeatures, MalformedBarsAreInvalidData) {
  struct Case {
    const char* name;
    const char* key;
    Json value;
  };
  const std::vector<Case> cases = {
      {"missing close", "close", Json()},  // erased below
      {"text close", "close", "abc"},
      {"boolean open", "open", true},
      {"NaN high", "high", std::numeric_limits<double>::quiet_NaN()},
      {"infinite low", "low", -std::numeric_limits<double>::infinity()},
      {"text volume", "volume", "many"},
      {"object delta", "delta", Json::object()},
      {"infinite delta", "delta", std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    Json list = zigzag();
    if (c.value.is_null())
      list[2].erase(c.key);
    else
      list[2][c.key] = c.value;
    EXPECT_THROW(read_feature_bars(list, "m5"), MarketDataError) << c.name;
  }
  Json not_object = zigzag();
  not_object[1] = 5;
  EXPECT_THROW(read_feature_bars(not_object), MarketDataError);
  // Numeric text and a null volume are read.
  Json text = zigzag();
  text[2]["close"] = "102.5";
  text[3]["volume"] = nullptr;
  const auto bars = read_feature_bars(text);
  EXPECT_EQ(bars[2].close, 102.5);
  EXPECT_EQ(bars[3].volume, 0.0);
}

}  // namespace
}  // namespace qv::venues
