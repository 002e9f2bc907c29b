// The three hybrid role prompts: marker first, the rules in their order, every
// answer key the cycle and the gates read, and a closing request for bare JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ai_client.h"
#include "foundation/json.h"
#include "foundation/provider_client.h"
#include "hybrid/hybrid_prompts.h"

namespace qv::hybrid {
namespace {

// Searches the whole prompt and gives npos when the text is absent, which is the result the marker
// test wants for another role's marker.
std::size_t at(std::string_view prompt, std::string_view text) { return prompt.find(text); }

// Each text must appear, in this order.
void expect_in_order(std::string_view prompt, const std::vector<std::string>& texts) {
  // The cursor moves past each match, so matches cannot overlap and a text listed twice needs two
  // occurrences. In a prompt "B A B", the list A, B passes because the search for B starts after
  // A; the list A, A fails.
  std::size_t last = 0;
  for (const std::string& text : texts) {
    const std::size_t where = prompt.find(text, last);
    // A fatal assertion inside a helper returns from the helper only: the rest of this list is
    // skipped, while the calling test goes on to its next prompt.
    ASSERT_NE(where, std::string_view::npos) << "missing or out of order: " << text;
    last = where + text.size();
  }
}

// The schema is the JSON object after the last "结构如下：" line.
Json schema_of(std::string_view prompt) {
  const std::size_t start = prompt.rfind("结构如下：");
  EXPECT_NE(start, std::string_view::npos);
  const auto schema = foundation::extract_json_object(prompt.substr(start));
  EXPECT_TRUE(schema.has_value());
  // When no object can be extracted, the failure is already recorded and the caller gets an empty
  // object, so its top-level key checks still run and name each missing key.
  return schema.value_or(Json::object());
}

TEST(HybridPrompts, EachOpensWithItsOwnMarkerAndEndsWithItsSchema) {
  const std::vector<std::pair<std::string_view, std::string_view>> prompts = {
      {HYBRID_AI1_PROMPT, HYBRID_AI1_MARKER}, {HYBRID_AI2_PROMPT, HYBRID_AI2_MARKER},
      {HYBRID_AI3_PROMPT, HYBRID_AI3_MARKER}};
  for (const auto& [prompt, marker] : prompts) {
    // With a start position of 0, rfind can match at index 0 only, which makes this a prefix test:
    // a single blank before the marker would already give npos.
    EXPECT_EQ(prompt.rfind(marker, 0), 0u) << marker;
    // Every pair of roles is compared, since a prompt that quoted another role's marker would be
    // ambiguous to anything that picks an answer by marker text.
    for (const auto& [other_prompt, other_marker] : prompts) {
      if (other_marker != marker) {
        EXPECT_EQ(at(prompt, other_marker), std::string_view::npos);
      }
    }
    // The request for bare JSON closes the text, followed only by the schema.
    const std::size_t ask = prompt.rfind("只返回一个裸 JSON 对象");
    ASSERT_NE(ask, std::string_view::npos) << marker;
    // The tail begins after the newline that ends the request and is parsed whole, so prose after
    // the schema would fail here, whereas schema_of only extracts an object. Without that newline,
    // npos + 1 wraps to 0 and the tail becomes the entire prompt, marker included.
    const std::string tail = std::string(prompt.substr(prompt.find('\n', ask) + 1));
    EXPECT_EQ(foundation::parse_json(tail).is_object(), true) << marker;
  }
  EXPECT_EQ(foundation::infer_role(HYBRID_AI1_PROMPT), "ai1");
}

TEST(HybridPrompts, SchemasCarryEveryKeyTheCycleReads) {
  const Json ai1 = schema_of(HYBRID_AI1_PROMPT);
  // These loops test presence only: a key whose sample value is null passes, and extra keys in the
  // AI1 and AI2 schemas go unnoticed.
  for (const char* key : {"regime", "confidence", "trend_probability", "range_probability", "one_way_risk",
                          "continuation_risk", "reversal_risk", "breakout_probability", "mean_reversion_probability",
                          "preferred_execution", "martingale_max_levels", "supporting_evidence", "contrary_evidence",
                          "invalidation", "news_trade_setup", "range_edge_breakout", "candidate_zone", "summary"})
    EXPECT_TRUE(ai1.contains(key)) << "AI1 " << key;
  for (const char* key : {"phase", "event_title", "direction", "structure_confirmed", "market_entry_eligible", "reason"})
    EXPECT_TRUE(ai1["news_trade_setup"].contains(key)) << key;
  for (const char* key : {"at_edge", "direction", "delta_confirmation", "breakout_probability", "structure_confirmed"})
    EXPECT_TRUE(ai1["range_edge_breakout"].contains(key)) << key;
  for (const char* key : {"direction", "zone_low", "zone_high", "probability", "structure_confirmed",
                          "entry_confirmed", "market_entry_eligible"})
    EXPECT_TRUE(ai1["candidate_zone"].contains(key)) << key;
  // Compares the whole object, so a further side or a different sample number fails, unlike the
  // presence checks above.
  EXPECT_EQ(ai1["martingale_max_levels"], (Json{{"LONG", 1}, {"SHORT", 1}}));

  const Json ai2 = schema_of(HYBRID_AI2_PROMPT);
  for (const char* key : {"execution", "strategy_kind", "confidence", "entry_type", "direction", "plan", "wait_minutes",
                          "price_alert", "reason", "expected_path", "expires_minutes", "async_plans", "retest_confirmed"})
    EXPECT_TRUE(ai2.contains(key)) << "AI2 " << key;
  for (const char* key : {"entry_price", "trigger_price", "stop_price", "take_profit_price", "entries",
                          "planned_levels_per_side", "layer_count_reason", "invalidation_below", "invalidation_above",
                          "side_profit_targets", "profit_target_reason"})
    EXPECT_TRUE(ai2["plan"].contains(key)) << "plan " << key;
  EXPECT_EQ(ai2["plan"]["planned_levels_per_side"], (Json{{"LONG", 3}, {"SHORT", 4}}));
  // The sample wait of 1 is the lower bound that the AI2 rule text gives (1 to 1440), and the 15
  // below is the upper bound of its 5 to 15 expiry range.
  EXPECT_EQ(ai2["wait_minutes"], 1);
  EXPECT_EQ(ai2["expires_minutes"], 15);
  // Fatal, because the checks that follow index element 0.
  ASSERT_EQ(ai2["async_plans"].size(), 1u);
  for (const char* key : {"execution", "strategy_kind", "direction", "entry_type", "entry_price", "trigger_price",
                          "stop_price", "take_profit_price", "expires_minutes", "reason"})
    EXPECT_TRUE(ai2["async_plans"][0].contains(key)) << "async " << key;
  EXPECT_EQ(ai2["async_plans"][0]["expires_minutes"], 10);

  const Json ai3 = schema_of(HYBRID_AI3_PROMPT);
  // The size together with the seven keys below pins the AI3 schema exactly: adding a key fails
  // here, and renaming one fails in the loop.
  EXPECT_EQ(ai3.size(), 7u);
  for (const char* key : {"allow", "size_factor", "max_loss", "reward_risk", "risk_reasons", "adjustments", "reason"})
    EXPECT_TRUE(ai3.contains(key)) << "AI3 " << key;
}

// The listed texts are verbatim fragments of the prompts, so rewording a rule breaks this test
// just as moving it does. Text between two fragments is free to change.
TEST(HybridPrompts, RulesComeInTheirFixedOrder) {
  // AI1: the mandatory fields first, then the role, evidence and news, shock
  // and pressure, range edge and candidate zone.
  expect_in_order(HYBRID_AI1_PROMPT,
                  {"continuation_risk、reversal_risk、breakout_probability、mean_reversion_probability、"
                   "preferred_execution 和 martingale_max_levels",
                   "不下任何订单", "TREND、RANGE、TRANSITION、EXTREME_RISK", "Delta 只是同一来源的辅助证据",
                   "time_and_news_context", "market_entry_eligible", "micro_shock",
                   "NORMAL、PRESSURE_WATCH、DIRECTIONAL_PRESSURE 和 SHOCK", "range_edge_breakout 为 eligible",
                   "candidate_zone"});
  // AI2: route and exclusion zone first, the English spacing paragraph, then the role.
  expect_in_order(HYBRID_AI2_PROMPT,
                  {"allowed_strategies", "max_levels_by_side 和 minimum_levels_by_side", "返回 WAIT",
                   "breakout_exclusion_zone", "retest_confirmed 为 true", "Ladder spacing:",
                   "never answer WAIT only because the spacing is equal", "永远不调用任何交易接口",
                   "TRADER、MARTINGALE_SINGLE、MARTINGALE_TWO_WAY、ANTI_MARTINGALE、WAIT", "wait_minutes（至少 1，最多 1440）",
                   "ladder_spacing_trimmed 或 ladder_spacing_rejected", "trader_breakout_score",
                   "概率至少 60", "minimum_reward_risk", "HEDGE_STOP", "expires_minutes 为 5 到 15",
                   "最多为首仓的 75%", "invalidation_below 与 invalidation_above", "layer_count_reason",
                   "绝不是固定 5U", "MARTINGALE_SINGLE 与 MARTINGALE_TWO_WAY 互斥",
                   "STOP 为 TRADER_BREAKOUT 或 HEDGE_STOP", "async_plans 可选，最多 4 项", "绝不为凑数而编造"});
  // AI3: route and add-on review, then the role and the budget.
  expect_in_order(HYBRID_AI3_PROMPT,
                  {"先检查路由允许的策略", "永远不是第二个马丁", "反向计划并不等于零风险", "allow 才能为 true",
                   "永远不改变市场方向", "base_volume", "由执行层根据最新经纪商快照计算",
                   "stop_price 或 take_profit_price 为空", "绝不建议收紧止损"});
}

}  // namespace
}  // namespace qv::hybrid
