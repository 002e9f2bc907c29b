// Whole cycles through the status tick: market and account read, classifier,
// route, AI1, AI2 with its gates and repair, floor, bundle, AI3, the card and
// the hand-over, with the AI answers scripted on the fake provider.
#include "hybrid_engine_fixture.h"

#include "foundation/json.h"
#include "support/temp_dir.h"

namespace qv::hybrid::test {
namespace {

class HybridCycle : public HybridEngineFixture {};

TEST_F(HybridCycle, LadderAndAddOnAreHandedOverOneByOne) {
  answer(range_ai1(), ladder_ai2(), allow_ai3());
  HybridEngine& e = build();
  e.enable();
  const HybridEngineState state = e.refresh();

  ASSERT_TRUE(state.last_result) << state.message;
  const Json& card = *state.last_result;
  EXPECT_EQ(state.mode, "HYBRID_EXECUTING") << state.message;
  EXPECT_EQ(card["regime"], "RANGE");
  EXPECT_EQ(card["execution"], "MARTINGALE_TWO_WAY");
  EXPECT_EQ(card["can_execute"], true);
  EXPECT_EQ(card["executed_plan_count"], 2);
  EXPECT_EQ(card["message"], "混合模式本轮已提交2/2项受保护计划");
  EXPECT_EQ(state.message, "混合模式本轮已提交2/2项受保护计划");
  ASSERT_EQ(martingale->submissions().size(), 1u);
  ASSERT_EQ(trader->submissions().size(), 1u);
  EXPECT_DOUBLE_EQ(martingale->submissions()[0].plan["size_factor"].get<double>(), 0.56);
  EXPECT_DOUBLE_EQ(trader->submissions()[0].plan["size_factor"].get<double>(), 0.8 * 0.3);
  EXPECT_EQ(trader->submissions()[0].plan["hybrid_lineage"]["strategy_origin"], "hybrid");
  EXPECT_EQ(card["frequency"], "medium");
  EXPECT_DOUBLE_EQ(card["next_analysis_at"].get<double>(), kNow + 300.0);
}

}  // namespace
}  // namespace qv::hybrid::test
