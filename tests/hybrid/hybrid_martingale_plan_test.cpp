/*
 * Checks the path from an AI2 ladder answer to the plan given to the ladder executor. The governor
 * first trims the entries per side and records its limits in the answer; the raw plan step then
 * reads those limits, cleans the entries and fills in bounds and targets from the controls; the
 * final builder adds the size factor and lineage. The governor has to run before the plan step for
 * its limits to be carried over. Separate tests cover the defensive reading of the controls and
 * the sorting of AI3 refusals by their text.
 */
#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "hybrid/hybrid_controls.h"
#include "hybrid/hybrid_plans.h"
#include "support/json_keys.h"

namespace qv::hybrid {
namespace {

using qv::testing::keys_of;

// The reason doubles as a label, so a test can tell which entries survived and in what order
// without comparing prices.
Json level(const char* side, double price, const char* name) {
  return Json{{"side", side}, {"entry_price", price}, {"reason", name}};
}

std::vector<std::string> names(const Json& entries) {
  std::vector<std::string> out;
  for (const Json& e : entries) out.push_back(e["reason"].get<std::string>());
  return out;
}

// Goes through hybrid_controls instead of setting fields, so the values receive the same defaults
// and derived minimum as real settings.
HybridControls controls_with(long long maximum, bool total_stop) {
  HybridControls controls = hybrid_controls(Json{{"hybrid_max_pending_per_side", maximum},
                                                 {"hybrid_martingale_total_stop_enabled", total_stop}});
  return controls;
}

// With the total stop on, only the user's maximum of 3 limits a side. Entries are counted in the
// order AI2 gave them, not by price: L4 is the fourth LONG and falls out, although L3 at 1995 is
// the nearest to the SHORT side. The FLAT entry belongs to no side and is dropped. The SHORT limit
// stays 3 even though only two SHORT levels exist.
TEST(HybridMartingaleGovernorApplication, TotalStopKeepsUserMaximumInAi2Order) {
  const Json ai2 = {{"execution", "MARTINGALE_TWO_WAY"}, {"direction", "BOTH"}, {"reason", "区间双向"},
                    {"plan", {{"entries", Json::array({level("LONG", 1990, "L1"), level("LONG", 1985, "L2"),
                                                       level("SHORT", 2010, "S1"), level("LONG", 1995, "L3"),
                                                       level("LONG", 1980, "L4"), level("SHORT", 2015, "S2"),
                                                       level("FLAT", 2000, "X")})}}}};
  const Json out = _apply_hybrid_martingale_governor(nullptr, nullptr, ai2, nullptr, controls_with(3, true));
  EXPECT_EQ(names(out["plan"]["entries"]), (std::vector<std::string>{"L1", "L2", "S1", "L3", "S2"}));
  // The trimmed list is written to both places, so a reader of either one sees the same orders.
  EXPECT_EQ(out["pending_orders"], out["plan"]["entries"]);
  const Json& governor = out["martingale_risk_governor"];
  EXPECT_EQ(governor["max_levels_by_side"], (Json{{"LONG", 3}, {"SHORT", 3}}));
  EXPECT_EQ(governor["minimum_levels_by_side"], (Json{{"LONG", 1}, {"SHORT", 1}}));
  EXPECT_EQ(governor["total_stop_level_policy"], "USER_MAX_THEN_STOP_SUFFIX_TRIM");
  EXPECT_FALSE(governor.contains("entries"));
  EXPECT_EQ(ai2["plan"]["entries"].size(), 7u);  // the answer itself is left alone

  const HybridMartingalePlan plan = _martingale_raw_plan(out, Json::object(), nullptr, nullptr, controls_with(3, true));
  // No risk cap is set in this mode, and the key is still present with null.
  EXPECT_TRUE(plan.to_json()["_hybrid_risk_cap_pct"].is_null());
  EXPECT_EQ(plan.side_level_caps, (Json{{"LONG", 3}, {"SHORT", 3}}));
  EXPECT_EQ(plan.max_pending_per_side, 3);
}

// With the total stop off, a side's cap is also bound by its number of candidates, and the route
// can only lower it further. LONG goes from 4 to 3 and loses L4; SHORT stays at 2, below the
// route's 3. The SHORT minimum is expected at 1 although the route asks for 2.
TEST(HybridMartingaleGovernorApplication, RouteCapsCutTheGovernorWithTotalStopOff) {
  Json entries = Json::array({level("LONG", 1990, "L1"), level("LONG", 1985, "L2"), level("LONG", 1980, "L3"),
                              level("LONG", 1975, "L4"), level("SHORT", 2010, "S1"), level("SHORT", 2015, "S2")});
  const Json ai2 = {{"execution", "MARTINGALE_TWO_WAY"}, {"direction", "BOTH"}, {"reason", "区间双向"},
                    {"plan", {{"entries", entries}}}};
  const Json classifier = {{"strategy_route", {{"max_levels_by_side", {{"LONG", 3}, {"SHORT", 3}}},
                                               {"minimum_levels_by_side", {{"LONG", 2}, {"SHORT", 2}}}}}};
  // Governor caps 4/2 (the short side has two candidates), route caps 3/3.
  const Json out = _apply_hybrid_martingale_governor(nullptr, classifier, ai2, nullptr, controls_with(4, false));
  const Json& governor = out["martingale_risk_governor"];
  EXPECT_EQ(governor["max_levels_by_side"], (Json{{"LONG", 3}, {"SHORT", 2}}));
  EXPECT_EQ(governor["minimum_levels_by_side"], (Json{{"LONG", 2}, {"SHORT", 1}}));
  // The single figure is the larger of the two side caps, 3 and 2.
  EXPECT_EQ(governor["effective_max_levels"], 3);
  EXPECT_EQ(governor["applied"], true);
  EXPECT_EQ(names(out["pending_orders"]), (std::vector<std::string>{"L1", "L2", "L3", "S1", "S2"}));
  // When the route really lowers a cap, its explanation is put in front of AI2's own reason and
  // joined by a full-width semicolon.
  EXPECT_EQ(out["reason"], "确定性策略路由再次限制各方向马丁层数；区间双向");

  // The plan has to repeat the governor's limits exactly. Its pending maximum is the reduced 3,
  // not the 4 from the controls.
  const HybridMartingalePlan plan = _martingale_raw_plan(out, Json::object(), nullptr, classifier, controls_with(4, false));
  EXPECT_EQ(plan.side_level_caps, governor["max_levels_by_side"]);
  EXPECT_EQ(plan.minimum_levels_by_side, governor["minimum_levels_by_side"]);
  EXPECT_EQ(plan.risk_cap_pct, governor["risk_cap_pct"]);
  EXPECT_EQ(plan.max_pending_per_side, 3);
}

// The route's LONG 3 lies above the governor's 2 and so has no effect. Its SHORT 0 does not bring
// that side below 1. As nothing was cut, the reason must stay as AI2 wrote it.
TEST(HybridMartingaleGovernorApplication, RouteCapsThatChangeNothingAddNoReason) {
  const Json ai2 = {{"execution", "MARTINGALE_SINGLE"}, {"direction", "LONG"}, {"reason", "下沿"},
                    {"plan", {{"entries", Json::array({level("LONG", 1990, "L1"), level("LONG", 1985, "L2")})}}}};
  const Json classifier = {{"strategy_route", {{"max_levels_by_side", {{"LONG", 3}, {"SHORT", 0}}}}}};
  const Json out = _apply_hybrid_martingale_governor(nullptr, classifier, ai2, nullptr, controls_with(5, false));
  EXPECT_EQ(out["reason"], "下沿");
  EXPECT_EQ(out["martingale_risk_governor"]["max_levels_by_side"], (Json{{"LONG", 2}, {"SHORT", 1}}));
  EXPECT_EQ(names(out["pending_orders"]), (std::vector<std::string>{"L1", "L2"}));
}

// Synonyms such as BULLISH and dual are mapped to LONG and BOTH. In a one-way plan, an entry
// without a side inherits the plan's direction, "price" serves as entry_price, and a missing
// reason gets a default text.
TEST(HybridMartingalePlan, DirectionsSidesAndDurations) {
  const HybridControls controls = controls_with(5, true);
  const Json bullish = {{"direction", "BULLISH"}, {"expires_minutes", 5}, {"pending_expiry_minutes", 500},
                        {"plan", {{"entries", Json::array({level("LONG", 1990, "a"), level("SHORT", 2010, "b"),
                                                           Json{{"price", 1980}}, Json{{"side", "LONG"}}})}}}};
  const HybridMartingalePlan one_way = _martingale_raw_plan(bullish, Json::object(), nullptr, nullptr, controls);
  EXPECT_EQ(one_way.direction, "LONG");
  EXPECT_EQ(one_way.direction_mode, "one_way");
  ASSERT_EQ(one_way.pending_orders.size(), 2u);  // the SHORT and the priceless entry are dropped
  EXPECT_EQ(one_way.pending_orders[1], (Json{{"side", "LONG"}, {"entry_price", 1980}, {"reason", "AI识别的结构反应位"}}));
  // Times are clamped, not refused: a duration of 5 is raised to 15 and an expiry of 500 is
  // lowered to 120. Without any value the duration is 30.
  EXPECT_EQ(one_way.duration_minutes, 15);
  EXPECT_EQ(one_way.pending_expiry_minutes, 120);

  // A two-way plan gives no direction to inherit, so an entry without a side cannot be placed and
  // is dropped.
  const Json two_way = {{"direction", "dual"}, {"plan", {{"entries", Json::array({Json{{"entry_price", 1990}}})}}}};
  const HybridMartingalePlan both = _martingale_raw_plan(two_way, Json::object(), nullptr, nullptr, controls);
  EXPECT_EQ(both.direction, "BOTH");
  EXPECT_TRUE(both.pending_orders.empty());
  EXPECT_EQ(both.duration_minutes, 30);

  // An unknown direction is the one input here that stops the plan with an exception; FAIL covers
  // the case where the call returns normally.
  try {
    _martingale_raw_plan(Json{{"direction", "sideways"}}, Json::object(), nullptr, nullptr, controls);
    FAIL() << "an unknown direction must be refused";
  } catch (const foundation::ValueError& e) {
    EXPECT_STREQ(e.what(), "震荡计划方向无效");
  }
}

// The bounds may come from either level of the answer: the lower one from cancel_if_below inside
// the nested plan, the upper one from invalidation_above at the top. The configured target of 6 is
// used for both sides.
TEST(HybridMartingalePlan, BoundsTargetsAndKeyOrder) {
  HybridControls controls = hybrid_controls(Json{{"hybrid_martingale_single_side_profit_target", 6},
                                                 {"hybrid_base_volume", 0.02}});
  const Json plan = {{"direction", "SHORT"},
                     {"execution", "MARTINGALE_SINGLE"},
                     {"confidence", 71},
                     {"invalidation_above", 2030},
                     {"side_profit_targets", {{"LONG", 20}, {"SHORT", 8}}},
                     {"martingale_risk_adjustment", {{"size_factor", 0.35}}},
                     {"plan", {{"entries", Json::array({level("SHORT", 2010, "s")})},
                               {"cancel_if_below", 1900}, {"layer_count_reason", "结构"}}}};
  const Json market = {{"bid", 2000.0}, {"ask", 2000.5}};
  const HybridMartingalePlan raw = _martingale_raw_plan(plan, market, nullptr, nullptr, controls);
  EXPECT_EQ(raw.lower_bound, 1900);
  EXPECT_EQ(raw.upper_bound, 2030);
  EXPECT_EQ(raw.profit_targets, (Json{{"LONG", 6.0}, {"SHORT", 6.0}}));  // AI2's 20 and 8 are ignored
  EXPECT_EQ(raw.profit_target_policy["target_source"], "hybrid_configured_collective_target");
  EXPECT_DOUBLE_EQ(raw.start_volume, 0.02);

  // A plan without bounds gets them from the market. The spread is 0.5, so the buffer is 5: 2000 -
  // 5 = 1995 below the bid and 2000.5 + 5 = 2005.5 above the ask.
  const HybridMartingalePlan defaults =
      _martingale_raw_plan(Json{{"direction", "LONG"}}, market, nullptr, nullptr, controls);
  EXPECT_DOUBLE_EQ(defaults.lower_bound.get<double>(), 1995.0);  // buffer 10 x spread
  EXPECT_DOUBLE_EQ(defaults.upper_bound.get<double>(), 2005.5);
  EXPECT_EQ(defaults.reason, "混合模式识别为震荡");
  EXPECT_EQ(defaults.breakout_exclusion_zone, Json::object());

  const HybridMartingalePlan full = build_hybrid_martingale_plan(plan, market, nullptr, nullptr, controls, 0.8,
                                                                 Json{{"cycle_id", "c1"}});
  EXPECT_DOUBLE_EQ(*full.size_factor, 0.35);  // the lower of the adjustment and the share
  // The expected keys are not in alphabetical order, so the comparison fixes the order of the
  // serialised plan as well as the set of keys. A new field has to be added here at its exact
  // position.
  EXPECT_EQ(keys_of(full.to_json()),
            (std::vector<std::string>{"action", "direction", "direction_mode", "max_pending_per_side", "start_volume",
                                      "duration_minutes", "pending_expiry_minutes", "confidence", "pending_orders",
                                      "planned_levels_per_side", "layer_count_reason", "expected_path",
                                      "cancel_if_below", "invalidation_below", "cancel_if_above", "invalidation_above",
                                      "reason", "size_factor", "martingale_risk_adjustment", "_hybrid_side_level_caps",
                                      "_hybrid_minimum_levels_by_side", "_hybrid_side_size_factors",
                                      "_hybrid_risk_cap_pct", "martingale_risk_governor", "_hybrid_profit_targets",
                                      "hybrid_profit_target_policy", "breakout_exclusion_zone", "hybrid_lineage"}));
  // The raw step leaves the size factor unset even when the answer holds a risk adjustment; only
  // the final builder combines the two.
  EXPECT_TRUE(_martingale_raw_plan(plan, market, nullptr, nullptr, controls).to_json()["size_factor"].is_null());
}

// A maximum of 0 falls back to 5. The minimum level count in these rows is half the maximum
// rounded up: 5 gives 3, 4 gives 2 and 100 gives 50. The older martingale key is used only when
// the hybrid key is absent; a hybrid key holding null gives the default 5, not 7.
TEST(HybridControlsRecord, DefensiveReading) {
  EXPECT_EQ(hybrid_controls(Json{{"hybrid_max_pending_per_side", 0}}).max_pending_per_side, 5);
  EXPECT_EQ(hybrid_controls(Json{{"hybrid_max_pending_per_side", 0}}).minimum_pending_levels_per_side, 3);
  EXPECT_EQ(hybrid_controls(Json{{"hybrid_max_pending_per_side", 100}}).minimum_pending_levels_per_side, 50);
  EXPECT_EQ(hybrid_controls(Json{{"hybrid_max_pending_per_side", 4}}).minimum_pending_levels_per_side, 2);
  EXPECT_EQ(hybrid_controls(Json{{"martingale_ai_max_pending_per_side", 7}}).max_pending_per_side, 7);
  EXPECT_EQ(hybrid_controls(Json{{"hybrid_max_pending_per_side", nullptr},
                                 {"martingale_ai_max_pending_per_side", 7}})
                .max_pending_per_side,
            5);
  EXPECT_DOUBLE_EQ(hybrid_controls(Json{{"hybrid_base_volume", 0}}).base_volume, 0.01);
  EXPECT_DOUBLE_EQ(hybrid_controls(Json{{"hybrid_martingale_single_side_profit_target", -3}}).single_side_profit_target, 5.0);
  // The text "false" does not switch the total stop off; it stays enabled.
  EXPECT_TRUE(hybrid_controls(Json{{"hybrid_martingale_total_stop_enabled", "false"}}).total_stop_enabled);
  EXPECT_DOUBLE_EQ(hybrid_controls(Json{{"hybrid_trade_frequency", "LOW"}}).frequency_quality_floor, 0.78);
  EXPECT_EQ(keys_of(hybrid_controls(foundation::Config()).to_json()).size(), 7u);
}

// Each class accepts a refusal only if its whole text fits that class. One further objection, such
// as an exceeded risk budget, a price that is too close or insufficient margin, takes it out. The
// reason and the risk_reasons list both count, so an empty reason can still match through the
// list.
TEST(HybridAi3RefusalClasses, Table) {
  auto answer = [](const char* reason, Json risk_reasons = Json::array()) {
    return Json{{"allow", false}, {"reason", reason}, {"risk_reasons", std::move(risk_reasons)}};
  };
  EXPECT_TRUE(_ai3_rejection_is_executor_field_only(answer("缺少止盈价格")));
  EXPECT_FALSE(_ai3_rejection_is_executor_field_only(answer("缺少止盈价格，超过风险预算")));
  EXPECT_TRUE(_ai3_rejection_is_executor_field_only(answer("", Json::array({"未提供止损价"}))));
  EXPECT_TRUE(_ai3_rejection_is_governed_minimum_only(answer("每侧最少3层")));
  EXPECT_FALSE(_ai3_rejection_is_governed_minimum_only(answer("每侧最少3层，价格过近")));
  EXPECT_TRUE(_ai3_rejection_is_governed_minimum_only(answer("Minimum Ladder not met")));  // lower-cased
  EXPECT_TRUE(_ai3_rejection_is_hybrid_total_stop_review_only(answer("理论止损 共同止损 盈亏比")));
  EXPECT_FALSE(_ai3_rejection_is_hybrid_total_stop_review_only(answer("理论止损 共同止损 盈亏比 保证金不足")));
  EXPECT_FALSE(_ai3_rejection_is_hybrid_total_stop_review_only(answer("")));
  // A bare "RR" is not enough to match, while the same letters followed by more words are.
  EXPECT_FALSE(_ai3_rejection_is_hybrid_total_stop_review_only(answer("RR")));
  EXPECT_TRUE(_ai3_rejection_is_hybrid_total_stop_review_only(answer("RR too low")));
  // An answer that is plain text instead of an object never matches, whatever words it holds.
  EXPECT_FALSE(_ai3_rejection_is_executor_field_only("缺少"));
}

}  // namespace
}  // namespace qv::hybrid
