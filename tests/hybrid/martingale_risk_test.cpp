/*
 * Checks how govern_hybrid_martingale turns risk readings into limits on a two-sided ladder of
 * entries. The readings come from two risk records and an optional news record; they add up to a
 * score, and the score sets levels, size factors and the risk cap for the entries that are kept.
 * Small builders make the ladder, and most inputs are left null so that a case shows the effect of
 * one reading. The later cases cover the order of entries, input that can't be used and the limits
 * on the numeric arguments.
 */
#include "hybrid/martingale_risk.h"

#include <gtest/gtest.h>

namespace qv::hybrid {
namespace {

// Puts entries under plan.entries, with both sides allowed unless a direction is given.
Json ladder(const Json& entries, const char* direction = "BOTH") {
  return Json{{"direction", direction}, {"plan", {{"entries", entries}}}};
}

Json entry(const char* side, double price) { return Json{{"side", side}, {"entry_price", price}}; }

// Five levels a side around 2000: longs from 1999 down to 1995, shorts from 2001 up to 2005. With
// a maximum of 5 nothing has to be trimmed, so any smaller result comes from the readings.
Json five_each() {
  Json entries = Json::array();
  for (int i = 1; i <= 5; ++i) {
    entries.push_back(entry("LONG", 2000.0 - i));
    entries.push_back(entry("SHORT", 2000.0 + i));
  }
  return ladder(entries);
}

TEST(MartingaleGovernor, ScoreBands) {
  // The rows sit on the band edges. The lower edge belongs to the higher band: 39.99 still keeps 5
  // levels, 40 keeps 3.
  struct Case {
    double risk;
    long long levels;
    double factor, cap;
    const char* reason;
  } cases[] = {
      {0, 5, 1.0, 2.0, nullptr},
      {39.99, 5, 1.0, 2.0, nullptr},
      {40, 3, 0.8, 1.7, "单边风险偏高，限制远端加仓暴露"},
      {55, 2, 0.6, 1.4, "单边风险升高，减少远端马丁层并降低仓位"},
      {70, 1, 0.4, 1.0, "单边/冲击风险较高，保留近端结构探测层并收紧总风险预算"},
  };
  for (const Case& c : cases) {
    const MartingaleGovernorResult out =
        govern_hybrid_martingale(Json{{"one_way_risk", c.risk}}, nullptr, five_each(), 5, 2.0);
    EXPECT_DOUBLE_EQ(out.risk_score, c.risk);
    EXPECT_EQ(out.max_levels_by_side["LONG"], c.levels) << c.risk;
    EXPECT_EQ(out.max_levels_by_side["SHORT"], c.levels) << c.risk;
    // The minimum is half the maximum, rounded up: 5 gives 3, 3 gives 2, 2 gives 1 and 1 stays 1,
    // so it doesn't reach zero.
    EXPECT_EQ(out.minimum_levels_by_side["LONG"], (c.levels + 1) / 2) << c.risk;
    EXPECT_DOUBLE_EQ(out.size_factors_by_side["LONG"].get<double>(), c.factor) << c.risk;
    EXPECT_DOUBLE_EQ(out.risk_cap_pct, c.cap) << c.risk;
    // Both sides are trimmed alike, so a limit of 3 leaves 6 of the 10 entries.
    EXPECT_EQ(out.entries.size(), static_cast<std::size_t>(2 * c.levels));
    EXPECT_EQ(out.applied, c.levels < 5) << c.risk;
    if (c.reason) {
      ASSERT_FALSE(out.reasons.empty());
      EXPECT_EQ(out.reasons[0], c.reason);
    } else {
      EXPECT_TRUE(out.reasons.empty());
    }
  }
}

TEST(MartingaleGovernor, ShockAndNewsClock) {
  // The two blocks differ only in blocks_martingale. The scores of 18 and 8 show that the flag
  // adds 10 to the 8 for the rapid move.
  const Json shock_block = {{"micro_shock", {{"rapid_directional_move", true}, {"blocks_martingale", true}}}};
  const Json shock_plain = {{"micro_shock", {{"rapid_directional_move", true}}}};
  EXPECT_DOUBLE_EQ(govern_hybrid_martingale(nullptr, shock_block, five_each(), 5, 2.0).risk_score, 18.0);
  EXPECT_DOUBLE_EQ(govern_hybrid_martingale(nullptr, shock_plain, five_each(), 5, 2.0).risk_score, 8.0);

  // The low-impact event one minute away is in each calendar. Rows that score 0 therefore also
  // show that only the high-impact event counts.
  auto news_with = [](const char* freshness, double minutes) {
    return Json{{"calendar_freshness", freshness},
                {"nearby_usd_events", Json::array({{{"impact", "low"}, {"minutes_from_now", 1}},
                                                   {{"impact", "high"}, {"minutes_from_now", minutes}}})}};
  };
  struct Case {
    Json news;
    double score;
  } cases[] = {
      {news_with("fresh_network_data", 15), 12},   {news_with("fresh_network_data", -15), 12},
      {news_with("fresh_network_data", 15.1), 0},  {news_with("fresh_network_data", -15.1), 0},
      {news_with("cached_data_age_hours:1.0", 0), 0}, {nullptr, 0},
  };
  for (const Case& c : cases) {
    // The window reaches 15 minutes to either side, ends included: 15 and -15 score 12, 15.1 and
    // -15.1 score 0. A cached calendar scores 0 even with the event at this very minute.
    const MartingaleGovernorResult out = govern_hybrid_martingale(nullptr, nullptr, five_each(), 5, 2.0, c.news);
    EXPECT_DOUBLE_EQ(out.risk_score, c.score) << c.news.dump();
  }

  const Json half_hour = {{"time_nodes", {{"nearest_hour_or_half_hour_minutes", 3}}}};
  // Being 3 minutes from the half hour changes nothing at 39.9 but adds 6 at 40, giving 46 below.
  EXPECT_DOUBLE_EQ(
      govern_hybrid_martingale(Json{{"one_way_risk", 39.9}}, nullptr, five_each(), 5, 2.0, half_hour).risk_score, 39.9);
  const MartingaleGovernorResult node =
      govern_hybrid_martingale(Json{{"one_way_risk", 40}}, nullptr, five_each(), 5, 2.0, half_hour);
  EXPECT_DOUBLE_EQ(node.risk_score, 46.0);
  EXPECT_EQ(node.reasons.back(), "波动时间节点与现有方向风险叠加，额外降低远端层暴露");
  const Json open = {{"time_nodes", {{"minutes_to_new_york_cash_open", -15.0}}}};
  // The open 15 minutes ago adds 6 to the shock's 8, although 8 is far under the 40 that the
  // half-hour cases needed.
  EXPECT_DOUBLE_EQ(govern_hybrid_martingale(nullptr, shock_plain, five_each(), 5, 2.0, open).risk_score, 14.0);
  Json both = news_with("fresh_network_data", 5);
  both["time_nodes"] = half_hour["time_nodes"];
  // trend_probability serves as the base score here. The sum is 40 + 12, not 40 + 12 + 6 = 58: the
  // larger addition replaces the smaller.
  EXPECT_DOUBLE_EQ(govern_hybrid_martingale(Json{{"trend_probability", 40}}, nullptr, five_each(), 5, 2.0, both)
                       .risk_score,
                   52.0);  // 12 when both apply
}

TEST(MartingaleGovernor, RestrictedSideAndDirection) {
  // The risk of 45 comes from the second record this time and puts both sides in the 3-level band.
  // The restricted side, written in lower case, then drops to 2 levels and from 0.8 to 0.6.
  const Json classifier = {{"one_way_risk", 45}, {"micro_shock", {{"martingale_restricted_side", "short"}}}};
  const MartingaleGovernorResult out = govern_hybrid_martingale(nullptr, classifier, five_each(), 5, 2.0);
  EXPECT_EQ(out.max_levels_by_side, (Json{{"LONG", 3}, {"SHORT", 2}}));
  EXPECT_DOUBLE_EQ(out.size_factors_by_side["LONG"].get<double>(), 0.8);
  EXPECT_DOUBLE_EQ(out.size_factors_by_side["SHORT"].get<double>(), 0.6);
  // The band's own reason comes first, so the side's reason is second.
  EXPECT_EQ(out.reasons[1], "SHORT方向受短线冲击影响，额外降低该侧暴露");

  Json buy = five_each();
  // BUY is read as LONG, and the SHORT side gets no key at all rather than a limit of 0.
  buy["direction"] = "BUY";
  const MartingaleGovernorResult longs = govern_hybrid_martingale(nullptr, nullptr, buy, 5, 2.0);
  EXPECT_EQ(longs.max_levels_by_side, (Json{{"LONG", 5}}));
  EXPECT_EQ(longs.entries.size(), 5u);
  for (const Json& e : longs.entries) EXPECT_EQ(e["side"], "LONG");
  // All five long levels are kept at score 0, yet leaving out the five shorts counts as applied.
  EXPECT_TRUE(longs.applied);
}

TEST(MartingaleGovernor, NearestLevelsFirstAndStable) {
  // Nearest means the highest price for longs and the lowest for shorts. With two places a side,
  // both longs at 1995 go ahead of 1990, and 2005 and 2010 go ahead of 2020. The HOLD side, the
  // bare string and the zero price are skipped without an error.
  const Json entries = Json::array({entry("LONG", 1990), entry("LONG", 1995), entry("LONG", 1985),
                                    entry("SHORT", 2010), entry("SHORT", 2005), entry("SHORT", 2020),
                                    Json{{"side", "LONG"}, {"entry_price", 1995}, {"reason", "second"}},
                                    entry("HOLD", 2000), "junk", entry("LONG", 0)});
  const MartingaleGovernorResult out = govern_hybrid_martingale(nullptr, nullptr, ladder(entries), 2, 2.0);
  ASSERT_EQ(out.entries.size(), 4u);
  EXPECT_EQ(out.entries[0]["entry_price"], 1995);
  EXPECT_FALSE(out.entries[0].contains("reason"));  // equal prices keep AI2's order
  EXPECT_EQ(out.entries[1]["entry_price"], 1995);
  EXPECT_EQ(out.entries[2]["entry_price"], 2005);
  EXPECT_EQ(out.entries[3]["entry_price"], 2010);
  EXPECT_TRUE(out.applied);

  // Fewer candidates than the maximum: the limit is the count, and the result is "applied".
  const MartingaleGovernorResult few = govern_hybrid_martingale(
      nullptr, nullptr, ladder(Json::array({entry("LONG", 1990), entry("SHORT", 2010)})), 5, 2.0);
  // One usable entry a side brings the limit down from 5 to 1.
  EXPECT_EQ(few.effective_max_levels, 1);
  EXPECT_TRUE(few.applied);
  EXPECT_FALSE(few.to_json(false).contains("entries"));
}

TEST(MartingaleGovernor, RiskCapAndLadderSources) {
  // The cap is held between 0.01 and 50, and text that is not a number gives 2.0.
  EXPECT_DOUBLE_EQ(govern_hybrid_martingale(nullptr, nullptr, five_each(), 5, 0).risk_cap_pct, 0.01);
  EXPECT_DOUBLE_EQ(govern_hybrid_martingale(nullptr, nullptr, five_each(), 5, 80).risk_cap_pct, 50.0);
  EXPECT_DOUBLE_EQ(govern_hybrid_martingale(nullptr, nullptr, five_each(), 5, "abc").risk_cap_pct, 2.0);
  // A maximum of 0 is raised to 1.
  EXPECT_EQ(govern_hybrid_martingale(nullptr, nullptr, five_each(), 0, 2.0).effective_max_levels, 1);

  // Without plan.entries the ladder is read from pending_orders, where "price" may stand in for
  // "entry_price".
  const Json from_orders = {{"direction", "LONG"},
                            {"pending_orders", Json::array({entry("LONG", 10), {{"side", "LONG"}, {"price", 11}}})}};
  EXPECT_EQ(govern_hybrid_martingale(nullptr, nullptr, from_orders, 5, 2.0).entries.size(), 2u);
  // The first present price key counts even when empty.
  const Json empty_first = {{"direction", "LONG"},
                            {"pending_orders", Json::array({{{"side", "LONG"}, {"entry_price", ""}, {"price", 11}}})}};
  EXPECT_TRUE(govern_hybrid_martingale(nullptr, nullptr, empty_first, 5, 2.0).entries.empty());
}

}  // namespace
}  // namespace qv::hybrid
