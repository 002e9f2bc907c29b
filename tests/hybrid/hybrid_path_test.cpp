// One cycle's deterministic path on a recorded MT5 read: summary, classifier,
// router (with AI1's markers), governor, gates, bundle, AI3 verdict and the two
// executor requests. AI answers are canned; everything else is computed.
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "support/fixtures.h"
#include "hybrid/hybrid_classifier.h"
#include "hybrid/hybrid_controls.h"
#include "hybrid/hybrid_plan_gates.h"
#include "hybrid/hybrid_plans.h"
#include "hybrid/hybrid_router.h"
#include "venues/market_features.h"

namespace qv::hybrid {
namespace {

constexpr double kNow = 1767225600.0;  // 20 s after the newest M1 bar closed
const std::string kCycle = "0123456789abcdef0123456789abcdef";

// All recordings for this suite sit below one folder, so a test names just the file and the path
// helper finds the rest.
std::filesystem::path fixture_dir() { return testing::fixture_path("hybrid/fixtures"); }

Json fixture(const char* name) { return foundation::read_json_file(fixture_dir() / name); }

// Builds a ladder level in the shape used both for AI2's answer and for the expected executor
// orders, so comparing the two also proves that the reason text is carried through unchanged.
Json level(const char* side, double price) { return Json{{"side", side}, {"entry_price", price}, {"reason", "结构位"}}; }

// Each stage works on the output of the one before it. The first failed expectation is therefore
// nearest to the cause, and the later ones may only follow from it.
TEST(HybridPath, RecordedSnapshotToExecutorRequests) {
  const Json snapshot = fixture("mt5_xauusd.snapshot.json");
  const Json summary = venues::summarize_market(snapshot);
  // No setting is overridden, so the limits used below are the built-in ones, and a changed
  // default can move the expected numbers further down.
  const HybridControls controls = hybrid_controls(foundation::Config());

  // Classifier: the summary and the raw snapshot read alike.
  const HybridRegimeClassification classified =
      classify_hybrid_regime(snapshot, PreviousRegime{"RANGE", kNow - 3600.0}, kNow, 900.0);
  // The previous regime handed in is RANGE as well, dated 3600 s before kNow, so the state_held
  // check is needed to tell a regime found in the data from one carried over.
  EXPECT_EQ(classified.regime, "RANGE");
  EXPECT_TRUE(classified.hard_data_blockers.empty());
  EXPECT_FALSE(classified.state_held);
  EXPECT_EQ(classified.data_quality, "OK");
  // Neither call gets a previous regime, so only the form of the input differs. The router below
  // reads the summary beside a classification made from the snapshot, which is sound only while
  // both forms classify identically.
  EXPECT_EQ(classify_hybrid_regime(summary, std::nullopt, kNow).to_json(),
            classify_hybrid_regime(snapshot, std::nullopt, kNow).to_json());
  EXPECT_TRUE(classified.range_edge_breakout.at_edge);
  EXPECT_DOUBLE_EQ(classified.range_edge_breakout.level, 2633.58);  // the nearest M5 support

  // Second route, with AI1's candidate zone at that support; it replaces the
  // classifier's own route for AI2, AI3 and the gates.
  const Json ai1 = {{"regime", "RANGE"}, {"confidence", 72}, {"one_way_risk", 35}, {"trend_probability", 30},
                    {"candidate_zone", {{"direction", "LONG"}, {"zone_low", 2633.4}, {"zone_high", 2633.9},
                                        {"probability", 80}, {"structure_confirmed", true},
                                        {"entry_confirmed", true}, {"market_entry_eligible", false}}}};
  // The support found above, 2633.58, lies inside AI1's zone of 2633.4 to 2633.9. The route
  // includes CANDIDATE_ZONE_MARKET although market_entry_eligible is false. The order of the list
  // matters, because the rejection text further down joins it as it stands.
  const HybridStrategyRoute route = build_hybrid_strategy_route(summary, classified.to_json(), controls.max_pending_per_side, ai1);
  EXPECT_EQ(route.allowed_strategies,
            (std::vector<std::string>{"TRADER_PULLBACK", "CANDIDATE_ZONE_MARKET", "MARTINGALE"}));
  EXPECT_EQ(route.preferred_execution, "CANDIDATE_ZONE_MARKET");
  EXPECT_EQ(route.max_levels_by_side.to_json(), (Json{{"LONG", 5}, {"SHORT", 5}}));
  Json classifier = classified.to_json();
  classifier["strategy_route"] = route.to_json();
  // This is a reference into classifier, not a copy. Calls that take classifier and calls that
  // take route_json thus see one route, and strategy_route must not be replaced while the
  // reference is in use.
  const Json& route_json = classifier["strategy_route"];

  // AI2: a two-way ladder with one level too many on the long side, a pullback
  // add-on and a breakout add-on the route does not allow.
  Json ai2 = {{"execution", "MARTINGALE_TWO_WAY"}, {"direction", "BOTH"}, {"confidence", 70},
              {"reason", "区间下沿支撑与上沿压力之间双向轮动"}, {"expected_path", "2633.6至2636.9之间往返"},
              {"plan", {{"entries", Json::array({level("LONG", 2633.6), level("LONG", 2632.9), level("SHORT", 2635.2),
                                                  level("LONG", 2632.1), level("LONG", 2631.2), level("LONG", 2630.4),
                                                  level("LONG", 2629.5), level("SHORT", 2636.0), level("SHORT", 2636.9)})},
                        {"invalidation_below", 2627.5}, {"invalidation_above", 2640.5},
                        {"side_profit_targets", {{"LONG", 12}, {"SHORT", 9}}}}},
              {"async_plans", Json::array({
                  {{"execution", "TRADER"}, {"strategy_kind", "TRADER_PULLBACK"}, {"direction", "LONG"},
                   {"entry_type", "LIMIT"}, {"entry_price", 2633.7}, {"trigger_price", 2633.7},
                   {"stop_price", 2631.9}, {"take_profit_price", 2637.5}, {"expires_minutes", 20},
                   {"confidence", 68}, {"reason", "支撑回踩确认后挂Limit"}},
                  {{"execution", "TRADER"}, {"strategy_kind", "TRADER_BREAKOUT"}, {"direction", "SHORT"},
                   {"entry_type", "STOP"}, {"entry_price", 2633.2}, {"trigger_price", 2633.2},
                   {"stop_price", 2634.6}, {"take_profit_price", 2630.0}, {"reason", "跌破支撑追空"}}})}};

  // First-pass gates of a martingale answer: shock filter (no shock) and the governor.
  const ShockFilterResult shock = _filter_martingale_for_micro_shock(ai2, summary);
  EXPECT_TRUE(shock.note.empty());
  // The governor takes shock.ai2 and not the raw answer, so a weight reduction made by the shock
  // filter would carry over into the governed plan.
  ai2 = _apply_hybrid_martingale_governor(ai1, classifier, shock.ai2, nullptr, controls);
  // AI2 sent nine entries, six LONG and three SHORT. LONG is cut to five by dropping 2629.5, the
  // last one listed, and SHORT keeps its three: 5 + 3 = 8.
  EXPECT_EQ(ai2["pending_orders"].size(), 8u);  // the sixth long level is cut by the user's maximum
  EXPECT_EQ(ai2["martingale_risk_governor"]["risk_score"], 35.0);
  EXPECT_EQ(ai2["martingale_risk_governor"]["total_stop_level_policy"], "USER_MAX_THEN_STOP_SUFFIX_TRIM");

  // Both add-ons clear this ratio: the pullback risks 1.8 for 3.8 (about 2.1), the breakout 1.4
  // for 3.2 (about 2.3). What separates them is the route.
  const Json requirements = _trader_plan_requirements(1.0);
  const char* execution = "MARTINGALE_TWO_WAY";
  // An empty string means no objection. The last of these four checks also gets
  // total_stop_enabled, since that decides whether levels above the route's cap count as a
  // violation.
  EXPECT_EQ(_ai2_semantic_contract_issue(ai2, execution), "");
  EXPECT_EQ(_breakout_exclusion_issue(route_json, ai2, execution), "");
  EXPECT_EQ(_strategy_route_conflict(route_json, ai2, execution), "");
  EXPECT_EQ(_hybrid_route_plan_violation(route_json, ai2, execution, controls.total_stop_enabled), "");
  ai2["strategy_route"] = route_json;
  ai2["cycle_id"] = kCycle;

  const HybridPlanBundle bundle = _normalize_hybrid_plan_bundle(ai2, route_json, kCycle, ai1, classifier, summary,
                                                                nullptr, requirements);
  // Item 0 is the ladder and item 1 the pullback add-on. A refused add-on costs only itself, not
  // the bundle. These are assertions because the items are indexed below.
  ASSERT_EQ(bundle.items.size(), 2u);
  ASSERT_EQ(bundle.rejections.size(), 1u);
  EXPECT_EQ(bundle.rejections[0]["reason"],
            "确定性路由仅允许TRADER_PULLBACK,CANDIDATE_ZONE_MARKET,MARTINGALE，AI2返回TRADER_BREAKOUT");

  // AI3 approves 0.8 within the budget; the primary gets 70 %, the add-on 30 %.
  const Json account = {{"online", true}, {"equity", 10000.0}, {"balance", 10000.0}};
  // The verdict is taken on bundle.ai2, whose add-on list holds only the accepted plans, and not
  // on the answer as AI2 gave it.
  const HybridAi3Verdict verdict = review_hybrid_ai3_answer(
      Json{{"allow", true}, {"size_factor", 0.8}, {"max_loss", 150}, {"risk_reasons", Json::array()}, {"reason", "预算内"}},
      bundle.ai2, execution, classifier, false, account, controls);
  ASSERT_TRUE(verdict.allow);
  // 0.8 * 0.7 = 0.56 for the ladder and 0.8 * 0.3 = 0.24 for the add-on, so together the two
  // requests use exactly what AI3 approved.
  const double primary_share = verdict.size_factor * 0.7;
  const double async_share = verdict.size_factor * 0.3;
  const Json lineage = {{"strategy_origin", "hybrid"}, {"cycle_id", kCycle}};

  const Json martingale = build_hybrid_martingale_plan(bundle.items[0]["plan"], snapshot, ai1, classifier, controls,
                                                       primary_share, lineage)
                              .to_json();
  // AI2's order is kept with the sides interleaved. JSON arrays compare position by position, so
  // grouping the levels by side would fail here even with the same prices.
  Json expected_orders = Json::array();
  for (const auto& [side, price] : std::vector<std::pair<const char*, double>>{
           {"LONG", 2633.6}, {"LONG", 2632.9}, {"SHORT", 2635.2}, {"LONG", 2632.1}, {"LONG", 2631.2},
           {"LONG", 2630.4}, {"SHORT", 2636.0}, {"SHORT", 2636.9}})
    expected_orders.push_back(level(side, price));
  EXPECT_EQ(martingale["action"], "ALLOW_EA");
  EXPECT_EQ(martingale["direction"], "BOTH");
  EXPECT_EQ(martingale["direction_mode"], "two_way");
  EXPECT_EQ(martingale["max_pending_per_side"], 5);
  EXPECT_EQ(martingale["start_volume"], 0.01);
  EXPECT_EQ(martingale["duration_minutes"], 30);
  EXPECT_EQ(martingale["pending_expiry_minutes"], 30);
  EXPECT_EQ(martingale["confidence"], 70);
  EXPECT_EQ(martingale["pending_orders"], expected_orders);
  EXPECT_EQ(martingale["expected_path"], "2633.6至2636.9之间往返");
  // AI2 sent only the invalidation prices; the request repeats each under a cancel name, and the
  // two must stay equal.
  EXPECT_EQ(martingale["cancel_if_below"], 2627.5);
  EXPECT_EQ(martingale["invalidation_below"], 2627.5);
  EXPECT_EQ(martingale["cancel_if_above"], 2640.5);
  EXPECT_EQ(martingale["invalidation_above"], 2640.5);
  // The factor is a floating-point product, so it is compared with a tolerance instead of exactly.
  EXPECT_DOUBLE_EQ(martingale["size_factor"].get<double>(), 0.56);
  EXPECT_EQ(martingale["_hybrid_side_level_caps"], (Json{{"LONG", 5}, {"SHORT", 5}}));
  EXPECT_EQ(martingale["_hybrid_minimum_levels_by_side"], (Json{{"LONG", 1}, {"SHORT", 1}}));
  EXPECT_EQ(martingale["_hybrid_side_size_factors"], (Json{{"LONG", 1.0}, {"SHORT", 1.0}}));
  EXPECT_TRUE(martingale["_hybrid_risk_cap_pct"].is_null());
  // AI2 asked for 12 on LONG and 9 on SHORT, yet both sides carry 5.0, so the model's own targets
  // do not decide this field.
  EXPECT_EQ(martingale["_hybrid_profit_targets"], (Json{{"LONG", 5.0}, {"SHORT", 5.0}}));
  EXPECT_EQ(martingale["breakout_exclusion_zone"]["armed"], false);
  EXPECT_EQ(martingale["breakout_exclusion_zone"]["reason"], "未形成突破排除区");
  EXPECT_EQ(martingale["hybrid_lineage"], lineage);

  const Json& add_on = bundle.items[1]["plan"];
  // The kind is worked out from the plan again instead of being written as a literal, and the
  // route's hedge_stop is handed over even though this plan is a pullback.
  const Json trader = build_hybrid_trader_plan(add_on, _hybrid_strategy_kind(add_on), async_share, lineage,
                                               route_json["hedge_stop"])
                          .to_json();
  // The whole object is compared, so extra keys fail too. The bundle's plan_id and AI2's execution
  // and direction must not appear; the direction survives as PLAN_LONG and side.
  const Json expected_trader = {{"action", "PLAN_LONG"},
                                {"side", "LONG"},
                                {"entry_type", "LIMIT"},
                                {"entry_price", 2633.7},
                                {"trigger_price", 2633.7},
                                {"stop_price", 2631.9},
                                {"take_profit_price", 2637.5},
                                {"expires_minutes", 20},
                                {"confidence", 68},
                                {"reason", "支撑回踩确认后挂Limit"},
                                {"size_factor", async_share},
                                {"cycle_id", kCycle},
                                {"strategy_kind", "TRADER_PULLBACK"},
                                {"hybrid_lineage", lineage}};
  EXPECT_EQ(trader, expected_trader) << Json::diff(expected_trader, trader).dump();
  // Reading the request back and writing it again must lose or add nothing, or the executor's side
  // would see another plan than the one built here.
  EXPECT_EQ(HybridTraderPlan::from_json(trader).to_json(), trader);
}

}  // namespace
}  // namespace qv::hybrid
