/*
 * Checks how a loosely written AI plan becomes a HybridTraderPlan and how that plan travels as
 * JSON. _trader_raw_plan reads the keys and fills defaults, build_hybrid_trader_plan then applies
 * the size and expiry limits of a strategy kind, and to_json with from_json carry the result. The
 * cases separate input that is refused with a ValueError from input that quietly falls back to a
 * default.
 */
#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "hybrid/hybrid_plans.h"
#include "support/json_keys.h"

namespace qv::hybrid {
namespace {

using qv::testing::keys_of;

// Mixes a string, a decimal and an integer as prices, uses lower-case words and asks for 500
// minutes, above the limit. Each call parses a new object, so a test may change its copy.
Json stop_plan() {
  return Json::parse(R"({
    "execution": "TRADER", "direction": "long", "entry_type": "stop",
    "strategy_kind": "TRADER_BREAKOUT", "confidence": 72, "expires_minutes": 500,
    "reason": "上沿突破", "cycle_id": "0123456789abcdef0123456789abcdef",
    "plan": {"entry": "2350.5", "stop_loss": 2344.0, "target": 2362}
  })");
}

TEST(HybridTraderPlan, RawPlanMapsKeysAndKeepsValuesAsGiven) {
  const HybridTraderPlan plan = _trader_raw_plan(stop_plan());
  EXPECT_EQ(plan.action, "PLAN_LONG");
  EXPECT_EQ(plan.side, "LONG");
  EXPECT_EQ(plan.entry_type, "STOP_MARKET");
  // The price is still the string it came as; mapping does not turn it into a number.
  EXPECT_EQ(plan.entry_price, Json("2350.5"));
  // For a stop entry the trigger is the entry price itself.
  EXPECT_EQ(plan.trigger_price, plan.entry_price);
  EXPECT_EQ(plan.stop_price, Json(2344.0));
  EXPECT_EQ(plan.take_profit_price, Json(2362));
  // 500 minutes is cut to 180.
  EXPECT_EQ(plan.expires_minutes, 180);
  EXPECT_EQ(plan.confidence, Json(72));
  EXPECT_EQ(plan.reason, "上沿突破");
}

TEST(HybridTraderPlan, RawPlanDefaultsAndRefusals) {
  // Here direction and entry type sit inside "plan", and the prices use their longer key names;
  // both layouts must be read.
  Json plan = Json::parse(R"({"plan": {"direction": "SHORT", "entry_type": "LIMIT",
      "entry_price": 10, "stop_price": 11, "take_profit_price": 8}})");
  HybridTraderPlan raw = _trader_raw_plan(plan);
  EXPECT_EQ(raw.action, "PLAN_SHORT");
  EXPECT_EQ(raw.entry_type, "LIMIT");
  EXPECT_EQ(raw.expires_minutes, 30);
  EXPECT_EQ(raw.confidence, Json(0));
  EXPECT_EQ(raw.reason, "混合模式趋势计划");

  // The text "0" counts as a missing price, just as an absent key would.
  plan["plan"]["take_profit_price"] = "0";
  try {
    _trader_raw_plan(plan);
    FAIL() << "a missing target must be refused";
  } catch (const foundation::ValueError& e) {
    EXPECT_STREQ(e.what(), "趋势计划缺少入场、止损或止盈");
  }
  // The target is still "0" at this point, so getting the direction message shows that direction
  // is checked before prices.
  plan["plan"]["direction"] = "BUY";
  try {
    _trader_raw_plan(plan);
    FAIL() << "an unknown side must be refused";
  } catch (const foundation::ValueError& e) {
    EXPECT_STREQ(e.what(), "趋势计划方向无效");
  }
}

TEST(HybridTraderPlan, KindExtrasAndCaps) {
  Json hedge = stop_plan();
  hedge["expires_minutes"] = 30;
  // A size of 0.5 under a given cap of 0.5 still ends at 0.35, and the 40-minute window ends at
  // 15: given limits can't exceed the built-in ones.
  const HybridTraderPlan capped = build_hybrid_trader_plan(
      hedge, "HEDGE_STOP", 0.5, Json{{"cycle_id", "c1"}},
      Json{{"size_factor_cap", 0.5}, {"expiry_minutes", 40}});
  ASSERT_TRUE(capped.hedge.has_value());
  EXPECT_DOUBLE_EQ(capped.hedge->size_factor_cap, 0.35);
  EXPECT_DOUBLE_EQ(capped.size_factor, 0.35);
  EXPECT_EQ(capped.expires_minutes, 15);
  EXPECT_EQ(capped.hedge->hedge_for_cycle_id, "c1");

  // 0.2 is already under 0.35 and stays. With no cycle id in the fourth argument, the plan's own
  // id is used.
  const HybridTraderPlan small = build_hybrid_trader_plan(hedge, "HEDGE_STOP", 0.2, Json::object(), nullptr);
  EXPECT_DOUBLE_EQ(small.size_factor, 0.2);
  EXPECT_EQ(small.expires_minutes, 15);  // the plan's 30 clamped to the hedge window
  EXPECT_EQ(small.hedge->hedge_for_cycle_id, "0123456789abcdef0123456789abcdef");

  const HybridTraderPlan anti = build_hybrid_trader_plan(stop_plan(), "ANTI_MARTINGALE", 0.9,
                                                         Json::object(), nullptr);
  EXPECT_DOUBLE_EQ(anti.size_factor, 0.75);
  const Json json = anti.to_json();
  // The complete list is compared, so an anti-martingale plan must not carry hedge keys.
  EXPECT_EQ(keys_of(json),
            (std::vector<std::string>{"action", "side", "entry_type", "entry_price",
                                      "trigger_price", "stop_price", "take_profit_price",
                                      "expires_minutes", "confidence", "reason", "size_factor",
                                      "cycle_id", "strategy_kind", "hybrid_lineage",
                                      "anti_martingale_add_on_authorized",
                                      "anti_martingale_max_entries",
                                      "anti_martingale_add_size_cap"}));
}

TEST(HybridTraderPlan, JsonRoundTripAndTolerantReading) {
  const HybridTraderPlan hedge = build_hybrid_trader_plan(
      stop_plan(), "HEDGE_STOP", 0.3, Json{{"cycle_id", "c9"}}, nullptr);
  // The round trip is compared as JSON, so it covers the fields that to_json writes.
  const Json json = hedge.to_json();
  EXPECT_EQ(HybridTraderPlan::from_json(json).to_json(), json);

  Json odd = json;
  odd["hedge_stop"] = "true";          // only JSON true counts
  odd["expires_minutes"] = "soon";
  odd["reason"] = 5;
  const HybridTraderPlan read = HybridTraderPlan::from_json(odd);
  EXPECT_FALSE(read.hedge.has_value());
  EXPECT_EQ(read.expires_minutes, 30);
  EXPECT_EQ(read.reason, "混合模式趋势计划");
  // Input that is not an object gives a default plan, not an exception.
  EXPECT_EQ(HybridTraderPlan::from_json("text").to_json(), HybridTraderPlan{}.to_json());
}

}  // namespace
}  // namespace qv::hybrid
