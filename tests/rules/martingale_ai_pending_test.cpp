#include "rules/martingale_ai_pending.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_keys.h"

#include "foundation/errors.h"
#include "venues/market_features.h"

namespace qv::rules {
namespace {

using foundation::ValueError;

// Runs fn and returns the refusal text, or "" when it passed.
template <typename Fn>
std::string refusal(Fn&& fn) {
  try {
    fn();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

Json bar(double open, double high, double low, double close) {
  return Json{{"open", open}, {"high", high}, {"low", low}, {"close", close}};
}

// n bars around `price` with a constant range, closes alternating so the true
// range equals the range.
Json flat_bars(int n, double price, double range) {
  Json bars = Json::array();
  for (int i = 0; i < n; ++i) bars.push_back(bar(price, price + range / 2, price - range / 2, price));
  return bars;
}

TEST(LadderGoldSymbol, NamesAfterCleaning) {
  struct Case {
    const char* symbol;
    bool gold;
  };
  for (const Case& c : {Case{"XAUUSD.m", true}, Case{"xauusd", true}, Case{"GOLDmicro", true},
                        Case{"#XAU-USD", true}, Case{"XAGUSD", false}, Case{"BTCUSDT", false}}) {
    EXPECT_EQ(is_gold_symbol(c.symbol), c.gold) << c.symbol;
  }
}

TEST(LadderAtr, WindowAndPreviousClose) {
  EXPECT_EQ(_atr(Json::array({bar(1, 2, 0, 1)})), 0.0);
  EXPECT_EQ(_atr(Json("not a list")), 0.0);
  // Two bars: the market's ATR, one true range, the second bar's range widened
  // to the gap from the first bar's close (|5 - 1| = 4); the first bar gives
  // only its close.
  Json two = Json::array({bar(1, 2, 0, 1), bar(4, 5, 4, 4.5)});
  EXPECT_DOUBLE_EQ(_atr(two), 4.0);
  EXPECT_DOUBLE_EQ(_atr(two), venues::atr(venues::read_feature_bars(two)));
  // Unreadable entries are skipped without breaking the previous-close chain.
  Json gapped = Json::array({bar(1, 2, 0, 1), Json("x"), Json{{"high", "n/a"}}, bar(4, 5, 4, 4.5)});
  EXPECT_DOUBLE_EQ(_atr(gapped), 4.0);
  // 20 bars of range 1: only the last 14 values count.
  Json many = flat_bars(20, 100, 1.0);
  many[19] = bar(100, 115, 100, 100);  // last range 15
  EXPECT_NEAR(_atr(many), (13 * 1.0 + 15.0) / 14.0, 1e-12);
  EXPECT_NEAR(_average_candle_length(many), (4 * 1.0 + 15.0) / 5.0, 1e-12);
}

TEST(LadderSpacingPolicy, GoldLegacyWhenQuoteIsFarFromLastClose) {
  Json market{{"bid", 2060.0}, {"ask", 2060.2}, {"m1", flat_bars(30, 2000, 0.5)},
              {"m5", flat_bars(30, 2000, 1.0)}};
  SpacingPolicy p = adaptive_spacing_policy("XAUUSD", market, 0.01, 0.1);
  EXPECT_EQ(p.kind, "xau_legacy");
  EXPECT_TRUE(p.xau_legacy_unchanged);
  EXPECT_EQ(p.quote_aligned, false);
  EXPECT_DOUBLE_EQ(p.minimum_spacing, 1.0);
  EXPECT_DOUBLE_EQ(p.normal_maximum_spacing, 5.0);
  EXPECT_FALSE(p.hard_maximum_spacing.has_value());
  // Base: max(3*0.1, 8*0.01, 0.12*0.5, 0.04*1, 0.00001*2060, 0.2) = 0.3
  EXPECT_NEAR(p.first_entry_minimum_distance, 0.3, 1e-12);
  EXPECT_EQ(testing::keys_of(p.to_json()), (std::vector<std::string>{
                      "kind", "xau_legacy_unchanged", "quote_aligned", "m1_atr",
                      "m1_average_candle_length", "m5_atr", "range_expansion_ratio",
                      "high_volatility", "volatility_multiplier", "first_entry_minimum_distance",
                      "minimum_spacing", "normal_maximum_spacing", "instruction"}));
}

TEST(LadderSpacingPolicy, NegativeBidIsNoQuoteReference) {
  Json frames{{"m1", flat_bars(30, 2000, 10.0)}, {"m5", flat_bars(30, 2000, 30.0)}};
  Json market{{"bid", -5.0}, {"ask", 2000.3}, {"timeframes", frames}};
  SpacingPolicy p = adaptive_spacing_policy("XAUUSD", market, 0.01, 0.1);
  EXPECT_TRUE(p.quote_aligned) << "the ask serves when the bid is negative";
  EXPECT_EQ(p.kind, "xau_adaptive_structure");
}

TEST(LadderSpacingPolicy, GoldAdaptiveScalesWithAtr) {
  // M1 range 10 (ATR 10), M5 range 30 (ATR 30 > 10/0.45? no: 10 < 13.5, so not high volatility).
  Json frames{{"m1", flat_bars(30, 2000, 10.0)}, {"m5", flat_bars(30, 2000, 30.0)}};
  Json market{{"bid", 2000.0}, {"ask", 2000.3}, {"timeframes", frames}};
  SpacingPolicy p = adaptive_spacing_policy("XAUUSDc", market, 0.01, 0.1);
  EXPECT_EQ(p.kind, "xau_adaptive_structure");
  EXPECT_FALSE(p.xau_legacy_unchanged);
  EXPECT_EQ(p.quote_aligned, true);
  EXPECT_FALSE(p.high_volatility);
  EXPECT_NEAR(p.volatility_multiplier, 1.32, 1e-12);  // min(1.5, 1 + 0.04 * (10 - 2))
  EXPECT_NEAR(p.minimum_spacing, std::max({1.0, 1.2, 1.6, 1.2}), 1e-12);
  EXPECT_NEAR(p.normal_maximum_spacing, std::max({5.0, 4.0, 6.5, 6.6}), 1e-12);
  EXPECT_NEAR(*p.hard_maximum_spacing, 2 * 6.6, 1e-12);
  Json j = p.to_json();
  auto it = j.find("quote_aligned");
  ASSERT_NE(it, j.end());
  EXPECT_EQ(std::prev(it).key(), "high_volatility");
}

TEST(LadderSpacingPolicy, OtherSymbolsScaleToTheirOwnVolatility) {
  // Range expansion: 25 quiet bars then 5 bars twice as wide, plus an M1/M5 ATR ratio >= 0.45.
  Json m1 = flat_bars(25, 100, 0.1);
  for (int i = 0; i < 5; ++i) m1.push_back(bar(100, 100.2, 99.8, 100));
  Json market{{"bid", 100.0}, {"ask", 100.01}, {"m1", m1}, {"m5", flat_bars(30, 100, 0.3)}};
  SpacingPolicy p = adaptive_spacing_policy("BTCUSDT", market, 0.01, 0.02);
  EXPECT_EQ(p.kind, "adaptive_structure");
  EXPECT_FALSE(p.quote_aligned.has_value());
  EXPECT_DOUBLE_EQ(p.range_expansion_ratio, 4.0);  // 0.4 / 0.1, rounded to 4 decimals
  EXPECT_TRUE(p.high_volatility);
  EXPECT_DOUBLE_EQ(p.volatility_multiplier, 1.5);
  const double acl = 0.4;
  EXPECT_NEAR(p.first_entry_minimum_distance, std::max({0.02, 0.08, acl * 2 / 3, 0.001}) * 1.5, 1e-12);
  const double noise = std::max({0.04, 0.025, 0.25 * acl, 0.002}) * 1.5;
  EXPECT_NEAR(p.minimum_spacing, noise, 1e-12);
  EXPECT_NEAR(p.normal_maximum_spacing,
              std::max({2.5 * noise, 1.5 * p.m1_atr, 0.55 * p.m5_atr, 0.01}) * 1.5, 1e-12);
  EXPECT_NEAR(*p.hard_maximum_spacing, 2 * p.normal_maximum_spacing, 1e-12);
}

TEST(LadderSpacingPolicy, TickRules) {
  EXPECT_EQ(refusal([] { adaptive_spacing_policy("EURUSD", Json::object(), 0.0, 0.0); }),
            "品种层距规则缺少有效tick或最小挂单距离");
  EXPECT_EQ(refusal([] { adaptive_spacing_policy("EURUSD", Json::object(), 0.0001, -1.0); }),
            "品种层距规则缺少有效tick或最小挂单距离");
  // Gold still gets a policy with tick 0: the floor 0.2 of the first-entry distance holds.
  SpacingPolicy gold = adaptive_spacing_policy("XAUUSD", Json::object(), 0.0, 0.0);
  EXPECT_EQ(gold.kind, "xau_legacy");
  EXPECT_DOUBLE_EQ(gold.first_entry_minimum_distance, 0.2);
}

TEST(LadderLimitPrice, MeasuredFromTheExecutableSide) {
  struct Case {
    const char* side;
    double price, bid, ask, distance;
    const char* error;
  };
  const Case cases[] = {
      {"LONG", 1999.5, 2000.0, 2000.2, 0.5, ""},
      {"long", 1999.51, 2000.0, 2000.2, 0.5, "多单Limit必须低于Bid至少0.5"},
      {"SHORT", 2000.5, 1999.75, 2000.0, 0.5, ""},
      {"SHORT", 2000.49, 1999.75, 2000.0, 0.5, "空单Limit必须高于Ask至少0.5"},
      {"LONG", 1990.0, 0.0, 2000.2, 0.5, "经纪商实时报价或最小挂单距离无效"},
      {"LONG", 1990.0, 2000.3, 2000.2, 0.5, "经纪商实时报价或最小挂单距离无效"},
      {"LONG", 1990.0, 2000.0, 2000.2, -0.1, "经纪商实时报价或最小挂单距离无效"},
      {"BOTH", 1990.0, 2000.0, 2000.2, 0.5, "挂单方向无效"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { validate_limit_price(c.side, c.price, c.bid, c.ask, c.distance); }),
              c.error)
        << c.side << " " << c.price;
  }
  SpacingPolicy p;
  p.first_entry_minimum_distance = 1.25;
  EXPECT_EQ(refusal([&] { validate_first_entry_buffer("LONG", 1999.0, 2000.0, 2000.2, p); }),
            "多单Limit必须低于Bid至少1.25");
}

TEST(LadderAdaptiveSpacing, DensityBeforeSparseness) {
  SpacingPolicy p;
  p.minimum_spacing = 1.0;
  p.hard_maximum_spacing = 4.0;
  struct Case {
    std::vector<double> prices;
    const char* error;
  };
  const Case cases[] = {
      {{2000, 1999}, ""},  // exactly the minimum passes
      {{2000, 1999.5}, "挂单层距过密，低于当前噪声下限 1"},
      {{2000, 1996}, ""},
      {{2000, 1995.9}, "挂单层距过远，超过当前短线结构上限 4"},
      {{2000, 1999.5, 1990}, "挂单层距过密，低于当前噪声下限 1"},
      {{2000}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { validate_adaptive_spacing("XAUUSD", c.prices, p); }), c.error);
  }
  p.xau_legacy_unchanged = true;
  EXPECT_EQ(refusal([&] { validate_adaptive_spacing("XAUUSD", {2000, 1999.9, 1980}, p); }), "");
}

TEST(LadderTrimExcessiveSpacing, KeepsTheNearStructure) {
  SpacingPolicy p;
  p.hard_maximum_spacing = 3.0;
  const std::vector<double> prices{2000, 1998, 1996, 1990, 1988};
  TrimmedLadder t = trim_excessive_spacing("long", prices, p, 2);
  EXPECT_EQ(t.prices, (std::vector<double>{2000, 1998, 1996}));
  ASSERT_TRUE(t.feedback.has_value());
  EXPECT_EQ((*t.feedback)["code"], "ladder_spacing_trimmed");
  EXPECT_EQ((*t.feedback)["requested_levels"], 5);
  EXPECT_EQ((*t.feedback)["kept_levels"], 3);
  EXPECT_EQ((*t.feedback)["message"], "LONG第4层与近端结构相距6，超过当前上限3；保留最近3层");
  EXPECT_EQ(refusal([&] { trim_excessive_spacing("LONG", prices, p, 4); }),
            "挂单层距过远，最近可用结构仅3层，低于最少4层");
  EXPECT_EQ(refusal([&] { trim_excessive_spacing("LONG", prices, p, 6); }), "挂单层数低于最小结构要求");
  EXPECT_EQ(refusal([&] { trim_excessive_spacing("LONG", {2000, -1}, p, 1); }), "挂单价格必须是有效正数");
  EXPECT_EQ(refusal([&] { trim_excessive_spacing("UP", prices, p, 1); }), "挂单方向无效");
  SpacingPolicy legacy;  // no hard maximum: never trimmed
  TrimmedLadder same = trim_excessive_spacing("LONG", prices, legacy, 1);
  EXPECT_EQ(same.prices, prices);
  EXPECT_FALSE(same.feedback.has_value());
}

TEST(LadderStructureSpacing, RefusesEqualGrids) {
  constexpr const char* kGrid = "AI挂单层级形成等距网格，未体现各自的短线结构；本轮不下单并重新分析";
  EXPECT_EQ(refusal([] { validate_structure_spacing({2000, 1999, 1998, 1996.99}, 0.01); }), kGrid);
  EXPECT_EQ(refusal([] { validate_structure_spacing({2000, 1999, 1997.5, 1995}, 0.01); }), "");
  EXPECT_EQ(refusal([] { validate_structure_spacing({2000, 1999}, 0.01); }), "");
  EXPECT_EQ(refusal([] { validate_structure_spacing({2000, 2000, 1998}, 0.01); }), "AI挂单层级间距无效");
}

TEST(LadderNormalizeLadderSpacing, MovesOnlyAwayFromTheQuote) {
  NormalizedLadder n = normalize_ladder_spacing("LONG", {2000, 1999.5, 1999.2}, 0.1, 1.0);
  ASSERT_EQ(n.prices.size(), 3u);
  EXPECT_DOUBLE_EQ(n.prices[0], 2000);
  EXPECT_NEAR(n.prices[1], 1999.0, 1e-9);
  EXPECT_NEAR(n.prices[2], 1998.0, 1e-9);
  EXPECT_TRUE(n.changed);

  NormalizedLadder s = normalize_ladder_spacing("SHORT", {2000, 2003, 2003.5}, 0.5, 1.0);
  EXPECT_NEAR(s.prices[1], 2003, 1e-9);
  EXPECT_NEAR(s.prices[2], 2004, 1e-9);
  EXPECT_TRUE(s.changed);

  // Alignment alone does not count as a change.
  NormalizedLadder aligned = normalize_ladder_spacing("LONG", {2000, 1997.33}, 0.1, 1.0);
  EXPECT_NEAR(aligned.prices[1], 1997.3, 1e-9);
  EXPECT_FALSE(aligned.changed);

  EXPECT_EQ(refusal([] { normalize_ladder_spacing("LONG", {2000}, 0.0, 1.0); }), "层距修正参数无效");
  EXPECT_EQ(refusal([] { normalize_ladder_spacing("LONG", {2000, NAN}, 0.1, 1.0); }),
            "挂单价格必须是有效正数");
  EXPECT_EQ(refusal([] { normalize_ladder_spacing("LONG", {1.0, 0.9}, 0.1, 1.0); }),
            "层距修正后价格超出有效范围");
}

TEST(LadderPlanChecks, MinimumPendingLevels) {
  struct Case {
    int n, expected;
  };
  for (const Case& c : {Case{1, 1}, Case{3, 2}, Case{4, 2}, Case{5, 3}, Case{100, 50}}) {
    EXPECT_EQ(minimum_pending_levels(c.n), c.expected) << c.n;
  }
  for (int bad : {0, 101}) {
    EXPECT_EQ(refusal([&] { minimum_pending_levels(bad); }), "用户设置的挂单数量无效");
  }
}

Json order(const char* side, const char* reason, double price) {
  return Json{{"side", side}, {"reason", reason}, {"entry_price", price}, {"extra", 1}};
}

Json orders(const char* side, int n, double start, double step) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    std::string reason = "结构" + std::to_string(i);
    list.push_back(order(side, reason.c_str(), start + step * i));
  }
  return list;
}

TEST(LadderPlanChecks, GroupExactPendingOrders) {
  Json both = orders("LONG", 3, 1999, -1);
  for (const Json& o : orders("short", 5, 2001, 1)) both.push_back(o);
  Json groups = group_exact_pending_orders(both, "two_way", 5, true, 3);
  EXPECT_EQ(groups["LONG"].size(), 3u);
  EXPECT_EQ(groups["SHORT"].size(), 5u);
  EXPECT_EQ(groups["SHORT"][0]["extra"], 1);  // further keys pass through

  Json short_two = orders("LONG", 3, 1999, -1);
  for (const Json& o : orders("SHORT", 2, 2001, 1)) short_two.push_back(o);
  EXPECT_EQ(refusal([&] { group_exact_pending_orders(short_two, "two_way", 5, true, 3); }),
            "SHORT允许层数为3-5层，实际为2层");
  EXPECT_EQ(refusal([&] { group_exact_pending_orders(orders("LONG", 4, 1999, -1), "one_way", 5); }),
            "LONG允许层数为5层，实际为4层");
  EXPECT_EQ(refusal([&] { group_exact_pending_orders(both, "one_way", 5, true); }),
            "单向模式必须且只能返回一个方向的完整挂单");
  Json only_short = group_exact_pending_orders(orders("SHORT", 5, 2001, 1), "one_way", 5);
  EXPECT_TRUE(only_short["LONG"].empty());
  EXPECT_EQ(only_short["SHORT"].size(), 5u);

  Json copies = Json::array({order("LONG", "前低支撑", 1999), order("LONG", "  前低支撑 ", 1998)});
  EXPECT_EQ(refusal([&] { group_exact_pending_orders(copies, "one_way", 2); }),
            "LONG每一层必须给出各自不同的短线结构依据，不能复制同一理由");
  Json case_copies = Json::array({order("LONG", "Swing Low", 1999), order("LONG", "swing low", 1998)});
  EXPECT_NE(refusal([&] { group_exact_pending_orders(case_copies, "one_way", 2); }), "");

  struct Bad {
    Json orders;
    Json minimum;
    const char* error;
  };
  const Bad bad[] = {
      {Json("x"), nullptr, "AI挂单数组或用户设置的挂单数量无效"},
      {Json::array({Json(1)}), nullptr, "AI挂单层级格式无效"},
      {Json::array({order("BOTH", "r", 1)}), nullptr, "AI挂单层级缺少有效方向"},
      {Json::array({order("LONG", "  ", 1)}), nullptr, "每一层挂单都必须说明对应的短线结构理由"},
      {orders("LONG", 5, 1999, -1), Json("many"), "AI挂单最少层数无效"},
      {orders("LONG", 5, 1999, -1), Json{{"LONG", 6}}, "AI挂单最少层数超出用户设置范围"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(refusal([&] { group_exact_pending_orders(b.orders, "one_way", 5, true, b.minimum); }),
              b.error);
  }
}

TEST(LadderPlanChecks, PrefillLifetimeAndBand) {
  auto plan = [](Json lifetime_keys) {
    Json p{{"cancel_if_below", 1990.0}, {"cancel_if_above", 2010.0}, {"expected_path", " 先回踩再反弹 "}};
    for (auto it = lifetime_keys.begin(); it != lifetime_keys.end(); ++it) p[it.key()] = it.value();
    return p;
  };
  PrefillPlan ok = validate_prefill_plan(plan({{"pending_expiry_minutes", 0}, {"expires_minutes", 30}}),
                                         2000.0, 2000.2);
  EXPECT_EQ(ok.lifetime_minutes, 30);
  EXPECT_EQ(ok.expected_path, "先回踩再反弹");
  EXPECT_EQ(validate_prefill_plan(plan({{"pending_expiry_minutes", "0"}, {"expires_minutes", 30}}),
                                  2000.0, 2000.2)
                .lifetime_minutes,
            30);
  EXPECT_DOUBLE_EQ(ok.cancel_below, 1990.0);

  struct Case {
    Json plan;
    double bid;
    int minimum;
    const char* error;
  };
  const Case cases[] = {
      {plan({{"duration_minutes", 120}}), 2000.0, 1, ""},
      {plan({{"pending_expiry_minutes", 14.9}}), 2000.0, 1, "AI挂单时效必须在15到120分钟之间"},
      {plan({{"pending_expiry_minutes", 121}}), 2000.0, 1, "AI挂单时效必须在15到120分钟之间"},
      {plan({{"pending_expiry_minutes", 20}}), 2000.0, 30, "AI挂单时效必须在30到120分钟之间"},
      {plan({{"pending_expiry_minutes", 20}}), 2000.0, 121, "AI挂单最低时效必须在15到120分钟之间"},
      {plan({{"pending_expiry_minutes", "soon"}}), 2000.0, 1, "AI必须给出挂单时效和上下失效线"},
      {plan({}), 2000.0, 1, "AI挂单时效必须在15到120分钟之间"},
      {plan({{"pending_expiry_minutes", 30}}), 1990.0, 1,
       "AI上下失效线必须包围当前Bid/Ask，且当前价格尚未触发失效"},
      {plan({{"pending_expiry_minutes", 30}}), 0.0, 1, "实时报价或AI失效线无效"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { validate_prefill_plan(c.plan, c.bid, c.bid + 0.2, c.minimum); }), c.error)
        << c.plan.dump();
  }
  Json no_band{{"pending_expiry_minutes", 30}, {"expected_path", "x"}};
  EXPECT_EQ(refusal([&] { validate_prefill_plan(no_band, 2000, 2000.2); }), "AI必须给出挂单时效和上下失效线");
  Json no_path = plan({{"pending_expiry_minutes", 30}});
  no_path["expected_path"] = "   ";
  EXPECT_EQ(refusal([&] { validate_prefill_plan(no_path, 2000, 2000.2); }),
            "AI必须说明挂单成交前希望价格走出的路径");
}

TEST(LadderLevels, VolumesTruncateToTheBrokerGrid) {
  struct Case {
    double volume, minimum, step, maximum, expected;
  };
  for (const Case& c : {Case{0.011, 0.01, 0.01, 100, 0.01}, Case{0.019, 0.01, 0.01, 100, 0.01},
                        Case{0.005, 0.01, 0.01, 100, 0.01}, Case{1.25, 0.1, 0.1, 100, 1.2},
                        Case{7.9, 1, 1, 100, 7}}) {
    EXPECT_DOUBLE_EQ(normalize_volume(c.volume, c.minimum, c.step, c.maximum), c.expected) << c.volume;
  }
  EXPECT_EQ(refusal([] { normalize_volume(0.5, 0.01, 0.01, 0.3); }), "计算后的手数超过经纪商上限");
  EXPECT_EQ(refusal([] { normalize_volume(0, 0.01, 0.01, 1); }), "手数参数无效");
  EXPECT_EQ(refusal([] { normalize_volume(0.1, 0.01, 0, 1); }), "手数参数无效");

  std::vector<PendingLevel> levels =
      build_levels("long", {2000, 1998, 1996, 1993, 1990}, 0.01, 1.5, 0.01, 0.01, 100, 1985, {"a", "b"});
  std::vector<double> volumes;
  for (const PendingLevel& l : levels) volumes.push_back(l.volume);
  EXPECT_EQ(volumes, (std::vector<double>{0.01, 0.01, 0.02, 0.03, 0.05}));
  EXPECT_EQ(levels[0].side, "LONG");
  EXPECT_EQ(levels[1].reason, "b");
  EXPECT_EQ(levels[2].reason, "AI计划层级");
  EXPECT_DOUBLE_EQ(levels[4].stop_loss, 1985);

  struct Bad {
    const char* side;
    std::vector<double> prices;
    double multiplier, stop;
    const char* error;
  };
  const Bad bad[] = {
      {"LONG", {}, 1.5, 0, "马丁挂单计划参数无效"},
      {"LONG", {2000}, 0.9, 0, "马丁挂单计划参数无效"},
      {"FLAT", {2000}, 1.5, 0, "马丁挂单计划参数无效"},
      {"LONG", {2000, 2000}, 1.5, 0, "挂单价格必须是唯一的正数"},
      {"LONG", {2000, 1999, 2001}, 1.5, 0, "多单层级必须按由近到远递减排列"},
      {"SHORT", {2000, 1999}, 1.5, 0, "空单层级必须按由近到远递增排列"},
      {"LONG", {2000, 1990}, 1.5, 1990, "多单统一止损必须低于最后一个挂单"},
      {"SHORT", {2000, 2010}, 1.5, 2005, "空单统一止损必须高于最后一个挂单"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(refusal([&] { build_levels(b.side, b.prices, 0.01, b.multiplier, 0.01, 0.01, 100, b.stop); }),
              b.error);
  }
}

TEST(LadderStops, RemoteAndNoiseDistances) {
  EXPECT_DOUBLE_EQ(remote_stop_distance("XAUUSD", 0.2, 1.0, 0.01), 5.0);
  EXPECT_DOUBLE_EQ(remote_stop_distance("XAUUSD", 0.2, 8.0, 0.01), 8.0);
  EXPECT_NEAR(remote_stop_distance("EURUSD", 0.0002, 0.0, 0.00001), 0.001, 1e-15);
  EXPECT_EQ(refusal([] { remote_stop_distance("EURUSD", 0.0002, 0.0, 0.0); }), "AI马丁止损距离参数无效");
  EXPECT_EQ(refusal([] { remote_stop_distance("EURUSD", -1, 0.0, 0.1); }), "AI马丁止损距离参数无效");

  SpacingPolicy p;
  p.m1_atr = 2.0;
  p.m5_atr = 10.0;  // 3.5
  p.m1_average_candle_length = 3.0;
  EXPECT_DOUBLE_EQ(stop_noise_distance(p, 1.0, 0.01), 3.5);
  EXPECT_DOUBLE_EQ(stop_noise_distance(p, 9.0, 0.01), 9.0);  // never closer than configured
  EXPECT_DOUBLE_EQ(stop_noise_distance(SpacingPolicy{}, NAN, 0.5), 5.0);
  EXPECT_EQ(refusal([] { stop_noise_distance(SpacingPolicy{}, 1.0, 0.0); }), "止损噪声带tick参数无效");
}

TEST(LadderStops, EffectiveTickValue) {
  EXPECT_DOUBLE_EQ(effective_tick_value(0.01, 1.0, 100), 1.0);
  EXPECT_DOUBLE_EQ(effective_tick_value(0.01, 0.01, 100), 1.0);  // 100x off: replaced
  EXPECT_DOUBLE_EQ(effective_tick_value(0.01, 10.0, 100), 10.0);  // within 20x: kept
  EXPECT_DOUBLE_EQ(effective_tick_value(0.01, 0.7, 0), 0.7);
  EXPECT_EQ(refusal([] { effective_tick_value(0.01, 0, 0); }), "经纪商未提供有效tick value");
  EXPECT_EQ(refusal([] { effective_tick_value(0, 1, 0); }), "tick size无效");
}

TEST(LadderTargets, ProfitTargetFromTheWeightedEntry) {
  std::vector<LadderPosition> rows{{"long", 2000, 0.01}, {"LONG", 1990, 0.02}, {"SHORT", 2100, 5},
                                   {"LONG", 1000, 0}};
  EXPECT_DOUBLE_EQ(target_price_for_profit("LONG", rows, 10, 0, 0.01, 1), 1996.67);
  EXPECT_DOUBLE_EQ(target_price_for_profit("SHORT", rows, 5, 0, 0.5, 1), 2099.5);
  EXPECT_EQ(refusal([&] { target_price_for_profit("LONG", {{"SHORT", 1, 1}}, 10, 0, 0.01, 1); }),
            "该方向没有持仓");
  EXPECT_EQ(refusal([&] { target_price_for_profit("LONG", rows, -1, 0, 0.01, 1); }),
            "目标盈利或合约规格无效");
  EXPECT_EQ(refusal([&] { target_price_for_profit("SHORT", {{"SHORT", 1, 1}}, 10, 0, 1, 1); }),
            "目标盈利价格计算失败");

  std::vector<PendingLevel> levels = build_levels("LONG", {2000, 1990, 1980}, 0.01, 2, 0.01, 0.01, 10, 1970);
  std::vector<double> targets = target_prices_by_filled_count("LONG", levels, 10, 0, 0.01, 1);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_DOUBLE_EQ(targets[0], target_price_for_profit("LONG", {{"LONG", 2000, 0.01}}, 10, 0, 0.01, 1));
  EXPECT_DOUBLE_EQ(targets[1], 1996.67);
  EXPECT_LT(targets[2], targets[1]);
}

TEST(LadderStops, TheoreticalLoss) {
  std::vector<PendingLevel> levels{{"LONG", 2000, 0.01, 1990, ""}, {"LONG", 1995, 0.02, 1990, ""}};
  // (10 / 0.01 * 1 * 0.01) + (5 / 0.01 * 1 * 0.02) = 10 + 10
  EXPECT_NEAR(theoretical_stop_loss(levels, 0.01, 1), 20.0, 1e-9);
  levels[1].stop_loss = 1996;
  EXPECT_EQ(refusal([&] { theoretical_stop_loss(levels, 0.01, 1); }), "挂单止损方向无效");
  levels[1].stop_loss = 0;
  EXPECT_EQ(refusal([&] { theoretical_stop_loss(levels, 0.01, 1); }), "挂单未设置有效止损，无法计算理论止损");
  EXPECT_EQ(refusal([] { theoretical_stop_loss({}, 0.01, 1); }), "挂单层级或合约价值无效，无法计算理论止损");
}

TEST(LadderStops, FirstLevelStopDropsLevelsInsideTheBrokerBand) {
  std::vector<PendingLevel> levels{{"LONG", 2000, 0.01, 0, "a"},
                                   {"LONG", 1995, 0.01, 0, "b"},
                                   {"LONG", 1990.3, 0.02, 0, "c"},
                                   {"LONG", 1989, 0.03, 0, "d"}};
  FirstLevelStop s = first_level_stop_and_trim("LONG", levels, 10, 0.01, 1, 0.5);
  EXPECT_NEAR(s.stop_price, 1990.0, 1e-9);
  ASSERT_EQ(s.levels.size(), 2u);
  EXPECT_EQ(s.levels[1].reason, "b");
  EXPECT_NEAR(s.levels[1].stop_loss, 1990.0, 1e-9);
  EXPECT_DOUBLE_EQ(s.levels[1].volume, 0.01);

  std::vector<PendingLevel> shorts{{"SHORT", 2000, 0.01, 0, ""}};
  FirstLevelStop ss = first_level_stop_and_trim("SHORT", shorts, 0.1, 0.01, 1, 0.5);
  EXPECT_NEAR(ss.stop_price, 2000.5, 1e-9);  // the broker band outweighs a tiny loss

  EXPECT_EQ(refusal([&] { first_level_stop_and_trim("SHORT", levels, 10, 0.01, 1); }),
            "第一层总止损方向不一致");
  EXPECT_EQ(refusal([&] { first_level_stop_and_trim("LONG", levels, 0, 0.01, 1); }), "第一层总止损参数无效");
  EXPECT_EQ(refusal([&] { first_level_stop_and_trim("LONG", levels, NAN, 0.01, 1); }),
            "第一层总止损参数不是有限数");
  EXPECT_EQ(refusal([&] { first_level_stop_and_trim("LONG", {}, 10, 0.01, 1); }), "第一层总止损层级无效");
}

TEST(LadderStops, FilledBasketStopAndBreach) {
  struct Case {
    const char* side;
    double weighted, volume, loss, bid, ask;
    double stop;
    bool breached;
  };
  const Case cases[] = {
      // Loss stop 1990 lies well below bid - minimum: the loss stop holds.
      {"LONG", 2000, 0.01, 10, 1999, 1999.2, 1990.0, false},
      // Loss stop 1990 lies above bid - 0.5: the broker edge below the bid is used.
      {"LONG", 2000, 0.01, 10, 1990.2, 1990.4, 1989.7, false},
      // The bid is already beyond the loss stop: the cap is breached.
      {"LONG", 2000, 0.01, 10, 1989.0, 1989.2, 1988.5, true},
      {"LONG", 2000, 0.01, 10, 0, 0, 1990.0, false},
      {"SHORT", 2000, 0.01, 10, 2000, 2000.2, 2010.0, false},
      {"SHORT", 2000, 0.01, 10, 2011, 2011.2, 2011.7, true},
  };
  for (const Case& c : cases) {
    ActiveLossStop s =
        shared_stop_price_for_active_loss(c.side, c.weighted, c.volume, c.loss, 0.01, 1, c.bid, c.ask, 0.5);
    EXPECT_NEAR(s.stop_price, c.stop, 1e-9) << c.side << " " << c.bid;
    EXPECT_EQ(s.loss_cap_breached, c.breached) << c.side << " " << c.bid;
  }
  EXPECT_EQ(refusal([] { shared_stop_price_for_active_loss("LONG", 2000, 0, 10, 0.01, 1); }), "共同止损参数无效");
  EXPECT_EQ(refusal([] { shared_stop_price_for_active_loss("UP", 2000, 1, 10, 0.01, 1); }), "共同止损参数无效");
}

// Bars with swing lows at fixed places, for the structural stop.
Json swing_bars(double base, const std::vector<std::pair<int, double>>& lows) {
  Json bars = Json::array();
  for (int i = 0; i < 20; ++i) bars.push_back(bar(base, base + 1, base - 1, base));
  for (auto [index, low] : lows) bars[index]["low"] = low;
  return bars;
}

TEST(LadderStops, HybridStructuralStop) {
  const std::vector<double> prices{2000, 1998, 1996};
  // Swing lows at 1994.0 (M1) and 1993.8 (M5), both beyond the farthest level.
  Json market{{"m1", swing_bars(1999, {{10, 1994.0}})}, {"m5", swing_bars(1999, {{8, 1993.8}})}};
  const double stop = hybrid_nearer_structural_stop("LONG", prices, 1980, market, 0.01, 0.5, 2001, 2001.2);
  // anchor 1993.8, clearance max(0.03, 0.3 * M1 ATR)
  EXPECT_LT(stop, 1993.8);
  EXPECT_GT(stop, 1980);
  // Never looser than the old stop.
  EXPECT_DOUBLE_EQ(hybrid_nearer_structural_stop("LONG", prices, 1993.9, market, 0.01, 0.5, 2001, 2001.2),
                   1993.9);
  // An invalidation line below the candidate keeps the old stop.
  EXPECT_DOUBLE_EQ(
      hybrid_nearer_structural_stop("LONG", prices, 1980, market, 0.01, 0.5, 2001, 2001.2, 1990), 1980);
  // Structures that disagree by more than the agreement band keep the old stop.
  Json apart{{"m1", swing_bars(1999, {{10, 1994.0}})}, {"m5", swing_bars(1999, {{8, 1985.0}})}};
  EXPECT_DOUBLE_EQ(hybrid_nearer_structural_stop("LONG", prices, 1980, apart, 0.01, 0.5, 2001, 2001.2), 1980);
  // No market: unchanged.
  EXPECT_DOUBLE_EQ(hybrid_nearer_structural_stop("LONG", prices, 1980, Json(), 0.01, 0.5, 2001, 2001.2), 1980);
}


TEST(LadderGrid, PricesLandOnTheTickGridItself) {
  // A stop already on the grid stays there despite binary rounding.
  ActiveLossStop s = shared_stop_price_for_active_loss("SHORT", 2038.01, 0.01, 10, 0.01, 1);
  EXPECT_EQ(s.stop_price, 2048.01);
  ActiveLossStop l = shared_stop_price_for_active_loss("LONG", 2058.01, 0.01, 10, 0.01, 1);
  EXPECT_EQ(l.stop_price, 2048.01);
  // Tick 0.25: 4500.08 is not a venue price; the target is the nearest grid
  // price, never the entry itself.
  EXPECT_EQ(target_price_for_profit("LONG", {{"LONG", 4500, 1}}, 0.32, 0, 0.25, 1), 4500.25);
  EXPECT_EQ(target_price_for_profit("LONG", {{"LONG", 4500, 1}}, 0.6, 0, 0.25, 1), 4500.25);
  EXPECT_EQ(target_price_for_profit("SHORT", {{"SHORT", 4500, 1}}, 0.32, 0, 0.25, 1), 4499.75);
  EXPECT_EQ(target_price_for_profit("LONG", {{"LONG", 4500, 1}}, 1.0, 0, 0.25, 1), 4500.25);
  // A tiny tick never rounds a target to 0.
  const double tiny = target_price_for_profit("LONG", {{"LONG", 0.000001, 1}}, 1, 0, 1e-11, 1);
  EXPECT_NEAR(tiny, 0.00000100001, 1e-17);
  // Volumes are exact multiples of the step.
  EXPECT_EQ(normalize_volume(0.03, 0.01, 0.01, 100), 0.03);
  EXPECT_EQ(normalize_volume(0.1 + 0.2, 0.1, 0.1, 100), 0.3);
}

// The target is the nearest price on the tick grid to the exact profit price;
// only when that lands on or behind the average entry it moves one tick further
// in the profit direction. SHORT cases mirror the LONG ones.
TEST(LadderGrid, TargetsTakeTheNearestGridPriceBeyondTheEntry) {
  struct Case {
    const char* side;
    std::vector<LadderPosition> rows;
    double profit, tick, tick_value;
    double expected;
  };
  const Case cases[] = {
      // 1.17 + 100: 101.17 rounds down to 101, not up to 102.
      {"LONG", {{"LONG", 1.17, 0.1}}, 100, 1, 10, 101},
      {"SHORT", {{"SHORT", 1000.83, 0.1}}, 100, 1, 10, 901},
      // 100 + 0.3 on a quarter tick: 100.25, not 100.5.
      {"LONG", {{"LONG", 100, 1}}, 12, 0.25, 10, 100.25},
      {"SHORT", {{"SHORT", 100, 1}}, 12, 0.25, 10, 99.75},
      // 4500.08 rounds onto the entry: one tick further.
      {"LONG", {{"LONG", 4500, 1}}, 0.32, 0.25, 1, 4500.25},
      {"SHORT", {{"SHORT", 4500, 1}}, 0.32, 0.25, 1, 4499.75},
      // Three lots averaging 4500.0833: the nearest grid price, 4500.0, is behind it.
      {"LONG", {{"LONG", 4500, 1}, {"LONG", 4500, 1}, {"LONG", 4500.25, 1}}, 0.1, 0.25, 1, 4500.25},
      {"SHORT", {{"SHORT", 4500, 1}, {"SHORT", 4500, 1}, {"SHORT", 4499.75, 1}}, 0.1, 0.25, 1, 4499.75},
      {"LONG", {{"LONG", 1993.333, 0.03}}, 10, 0.01, 1, 1996.67},
      // Weighted 2101.2389 less 10.4167: 2090.82 is nearest 2091.0.
      {"SHORT", {{"SHORT", 2100.2, 0.07}, {"SHORT", 2101.9, 0.11}}, 3, 0.5, 0.8, 2091.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.side) + " " + std::to_string(c.rows.front().price) + " " + std::to_string(c.profit));
    EXPECT_EQ(target_price_for_profit(c.side, c.rows, c.profit, 0, c.tick, c.tick_value), c.expected);
  }
}

// A zero profit target is the entry itself: the grid price nearest to it may
// lie on the losing side, so the target is the nearest grid price at or beyond
// the entry. An entry on the grid stays, whatever binary rounding made of it.
TEST(LadderGrid, ZeroProfitTargetsNeverLandBehindTheEntry) {
  struct Case {
    const char* name;
    const char* side;
    std::vector<LadderPosition> rows;
    double expected;
  };
  const Case cases[] = {
      {"nearest is above a short entry", "SHORT", {{"SHORT", 1969.462, 1}}, 1969.0},
      {"nearest is below a long entry", "LONG", {{"LONG", 1969.538, 1}}, 1970.0},
      {"nearest already above a long entry", "LONG", {{"LONG", 1969.3, 1}}, 1969.5},
      {"nearest already below a short entry", "SHORT", {{"SHORT", 1969.7, 1}}, 1969.5},
      {"long basket averaging 1969.667", "LONG", {{"LONG", 1969.0, 0.01}, {"LONG", 1970.0, 0.02}}, 1970.0},
      {"short basket averaging 1969.333", "SHORT", {{"SHORT", 1970.0, 0.01}, {"SHORT", 1969.0, 0.02}}, 1969.0},
      // Averaged in binary these entries come out a hair below the grid price.
      {"short entry on the grid", "SHORT", {{"SHORT", 1969.5, 0.1}, {"SHORT", 1969.5, 0.2}}, 1969.5},
      {"long entry on the grid", "LONG", {{"LONG", 1969.5, 0.1}, {"LONG", 1969.5, 0.2}}, 1969.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(target_price_for_profit(c.side, c.rows, 0.0, 0, 0.5, 1), c.expected);
  }
}

// Whatever the rows, the target lies on the grid, beyond the average entry, and
// within half a tick of the exact profit price unless it had to leave the entry.
TEST(LadderGrid, TargetsStayOnTheGridAndBeyondTheEntry) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double ticks[] = {0.25, 0.01, 0.5, 0.00001, 1.0};
  for (int i = 0; i < 1000; ++i) {
    const double tick = ticks[i % 5];
    const bool long_side = i % 2 == 0;
    const char* side = long_side ? "LONG" : "SHORT";
    std::vector<LadderPosition> rows;
    double volume = 0, sum = 0;
    for (int k = 0; k < 1 + i % 4; ++k) {
      const double price = 1.0 + std::nearbyint(unit(rng) * 4000 / tick) * tick;
      const double lots = 0.01 * (1 + static_cast<int>(unit(rng) * 20));
      rows.push_back({side, price, lots});
      volume += lots;
      sum += price * lots;
    }
    const double profit = unit(rng) * 30;
    const double tick_value = 0.2 + unit(rng) * 10;
    const double entry = sum / volume;
    const double sign = long_side ? 1.0 : -1.0;
    const double exact = entry + sign * profit * tick / (volume * tick_value);
    const double target = target_price_for_profit(side, rows, profit, 0, tick, tick_value);
    SCOPED_TRACE(std::to_string(i));
    if (profit > 0) {
      EXPECT_GT(sign * (target - entry), 0.0);
    }
    const double q = target / tick;
    EXPECT_NEAR(q, std::nearbyint(q), 1e-6);
    const double nearer = target - sign * tick;
    const bool nearest = std::fabs(target - exact) <= tick / 2 + 1e-9;
    const bool off_the_entry = sign * (nearer - entry) <= 1e-9 && std::fabs(nearer - exact) <= tick / 2 + 1e-9;
    EXPECT_TRUE(nearest || off_the_entry) << target << " for " << exact << " entry " << entry;
  }
}

bool on_grid(double value, double origin, double step) {
  const double q = (value - origin) / step;
  return std::fabs(q - std::nearbyint(q)) < 1e-6;
}

TEST(LadderProperties, VolumesStayOnTheGrid) {
  std::mt19937 rng(20261221);
  const double steps[] = {0.01, 0.001, 0.1, 1.0, 0.05};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 2000; ++i) {
    const double step = steps[i % 5];
    const double minimum = step * (1 + static_cast<int>(unit(rng) * 3));
    const double maximum = minimum + step * 200;
    const double volume = unit(rng) * (maximum * 1.2) + 1e-6;
    try {
      const double v = normalize_volume(volume, minimum, step, maximum);
      EXPECT_GE(v, minimum);
      EXPECT_LE(v, maximum + 1e-9);
      EXPECT_TRUE(on_grid(v, minimum, step)) << v;
      EXPECT_LE(v, std::max(minimum, volume) + 1e-9);  // truncated, never rounded up
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "计算后的手数超过经纪商上限");
      EXPECT_GT(volume, maximum);
    }
  }
}

TEST(LadderProperties, SpacingRepairOnlyMovesAwayAndKeepsTheGap) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> gap(0.0, 3.0);
  for (int i = 0; i < 500; ++i) {
    const bool long_side = i % 2 == 0;
    const double tick = (i % 3 == 0) ? 0.01 : 0.1;
    const double minimum = 0.5 + (i % 4) * 0.5;
    std::vector<double> prices{2000.0};
    for (int k = 0; k < 5; ++k) {
      const double g = std::nearbyint((gap(rng) + tick) / tick) * tick;
      prices.push_back(long_side ? prices.back() - g : prices.back() + g);
    }
    NormalizedLadder n = normalize_ladder_spacing(long_side ? "LONG" : "SHORT", prices, tick, minimum);
    ASSERT_EQ(n.prices.size(), prices.size());
    EXPECT_EQ(n.prices[0], prices[0]);
    for (std::size_t k = 1; k < prices.size(); ++k) {
      if (long_side) {
        EXPECT_LE(n.prices[k], prices[k] + 1e-9);
        EXPECT_LE(n.prices[k], n.prices[k - 1] - minimum + 1e-9);
      } else {
        EXPECT_GE(n.prices[k], prices[k] - 1e-9);
        EXPECT_GE(n.prices[k], n.prices[k - 1] + minimum - 1e-9);
      }
      EXPECT_TRUE(on_grid(n.prices[k], 0.0, tick)) << n.prices[k];
    }
  }
}

TEST(LadderProperties, StopsTargetsAndLossesAgreeWithTheMoney) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 500; ++i) {
    const double tick = i % 2 ? 0.01 : 0.25;
    const double tick_value = 0.5 + unit(rng) * 2;
    const double price = 1000 + std::nearbyint(unit(rng) * 4000 / tick) * tick;
    const double volume = 0.01 * (1 + static_cast<int>(unit(rng) * 10));
    const double loss = 5 + unit(rng) * 50;
    const bool long_side = i % 3 != 0;
    const char* side = long_side ? "LONG" : "SHORT";

    // The first-level stop loses at most the amount when the broker band allows it.
    std::vector<PendingLevel> levels{{side, price, volume, 0, "a"}};
    FirstLevelStop first = first_level_stop_and_trim(side, levels, loss, tick, tick_value, 0.0);
    const double first_loss = std::fabs(price - first.stop_price) / tick * tick_value * volume;
    const double move = loss * tick / (volume * tick_value);
    if (move >= tick) {
      EXPECT_LE(first_loss, loss + 1e-6);
    }

    // The target earns the target profit within one tick of money.
    const double target_profit = unit(rng) * 100;
    const double target = target_price_for_profit(side, {{side, price, volume}}, target_profit, 0, tick, tick_value);
    const double earned = (long_side ? target - price : price - target) / tick * tick_value * volume;
    EXPECT_NEAR(earned, target_profit, volume * tick_value + 1e-6);

    // The worst-case loss is the sum of each level's loss to its stop.
    std::vector<double> ladder{price};
    for (int k = 1; k < 4; ++k) ladder.push_back(long_side ? ladder.back() - tick * (10 + k) : ladder.back() + tick * (10 + k));
    const double stop = long_side ? ladder.back() - 50 * tick : ladder.back() + 50 * tick;
    std::vector<PendingLevel> built = build_levels(side, ladder, volume, 1.5, 0.01, 0.01, 100, stop);
    double expected = 0.0;
    for (const PendingLevel& level : built) {
      expected += std::fabs(level.price - stop) / tick * tick_value * level.volume;
    }
    EXPECT_NEAR(theoretical_stop_loss(built, tick, tick_value), expected, 1e-6);
  }
}

}  // namespace
}  // namespace qv::rules
