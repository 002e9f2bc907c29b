/*
 * Checks prompt texts that are put together from shared rule blocks, as pure string comparisons.
 * One test settles how the single blocks begin and end, and the next relies on exact block texts
 * to walk each assembled prompt from its role text to its last byte. The other tests look at the
 * same prompts from the side: how often a shared block occurs, where the role marker sits, and
 * which literal sentences, keys and codes can be found. A reworded block still passes the layout
 * walk, because the walk compares against the block constants themselves, so the literal searches
 * are what pin the wording.
 */
#include "exchange/exchange_prompts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/concept_library.h"
#include "foundation/decision_core.h"
#include "foundation/single_trade_knowledge.h"
#include "martingale/prompts.h"

namespace qv::exchange {
namespace {
namespace fd = qv::foundation;

// One expected block after the role text. The view owns nothing, so it has to refer to text that
// outlives the check, as the prompt constants do.
struct Part {
  std::string_view text;
  bool joined;
};
// J marks a block that follows the previous one directly. When the previous text ends in one line
// feed and this one starts with one, the two together already make a blank line.
Part J(std::string_view t) { return {t, true}; }
// A marks a block with two extra line feeds in front. Between texts that end and start with one
// line feed this gives four in a row, so a wrong choice between J and A shows up as a mismatch.
Part A(std::string_view t) { return {t, false}; }

// Counts overlapping matches too, since the search resumes one byte after the last hit: "aa" is
// found twice in "aaa". The needle should not be empty, because an empty one matches at every
// position, the end included.
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

// Walks the prompt part by part: each part must start where the previous one
// ended, directly when joined, after two line feeds when appended, and the
// prompt must end with the last part.
void expect_layout(std::string_view name, std::string_view prompt, std::string_view role,
                   const std::vector<Part>& parts) {
  // Adds the prompt's name to each failure below, as the part index alone would not tell which of
  // the seven layouts broke.
  SCOPED_TRACE(std::string(name));
  // A failed ASSERT leaves only this helper, not the calling test, so the layouts that come after
  // it are still checked. A prompt shorter than the role text gives a plain mismatch, because
  // substr cuts the length at the end of the view.
  ASSERT_EQ(prompt.substr(0, role.size()), role);
  // Offset of the first byte not yet accounted for. It moves only past text that has just matched,
  // so it can't pass prompt.size() and the substr calls below can't throw. With a role of 10
  // bytes, a joined part of 5 and an appended part of 4, it goes 10, 15, 17, 21.
  std::size_t at = role.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& p = parts[i];
    if (!p.joined) {
      // Stopping at the first wrong part matters: once the offset is off, each later comparison
      // would fail as well and hide the real place.
      ASSERT_EQ(prompt.substr(at, 2), "\n\n") << "part " << i << " is not appended";
      at += 2;
    }
    ASSERT_EQ(prompt.substr(at, p.text.size()), p.text) << "part " << i << " out of place";
    at += p.text.size();
  }
  // Without this a prompt with extra text after its last listed part would pass, as the loop only
  // looks at the parts it is given.
  EXPECT_EQ(at, prompt.size());
}

TEST(ExchangePrompts, EveryTextStartsAndEndsWithALineFeed) {
  // The list is kept by hand. A new rule block is only held to the line feed rule once it is added
  // here.
  const std::string_view texts[] = {
      EXCHANGE_AI1_ROLE_TEXT, EXCHANGE_SCALP_EXECUTION_CONTRACT, EXCHANGE_SCALP_PRICE_INVARIANT,
      EXCHANGE_AI2_ROLE_TEXT, EXCHANGE_PENDING_ROLE_TEXT, EXCHANGE_AI4_ROLE_TEXT,
      EXCHANGE_AI4_TAKE_PROFIT_PARAGRAPH, EXCHANGE_AI4_SCALP_ORIGIN_PARAGRAPH, EXCHANGE_AI3_ROLE_TEXT,
      EXCHANGE_AI3_DAILY_ROLE_TEXT, SETTINGS_FIRST_RULE, KEY_ZONE_CONTACT_RULE,
      EXCHANGE_SCALP_ENTRY_BALANCE_RULE, EXCHANGE_SCALP_PATH_QUALITY_RULE, EXCHANGE_AI3_LINKAGE_RULE,
      EXCHANGE_VENUE_CAPABILITY_RULE, FREQUENCY_REVIEW_RULE, AI12_FREQUENCY_FEEDBACK_RULE,
      EXCHANGE_SHORT_ACTIVITY_RULE, POSITIVE_EXPECTANCY_RULE, EXCHANGE_LIFECYCLE_AUDIT_RULE,
      INTRADAY_FOCUS_RULE, MULTI_POSITION_AND_FAILURE_RULE, TRADE_FREQUENCY_AND_PROFILE_RULE,
      DETERMINISTIC_EXECUTION_FEEDBACK_RULE, EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE,
      EXCHANGE_EVENT_DRIVEN_AI4_RULE, EXCHANGE_SCALP_LOSS_PREVENTION_RULE,
      EXCHANGE_SCALP_CAUSAL_CONFIRMATION_RULE};
  for (auto t : texts) {
    // Three bytes are the least that can hold a line feed, some text and a line feed. The check
    // also comes first because front(), back() and the index size() - 2 below are not defined for
    // an empty view.
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t.front(), '\n') << t.substr(0, 60);
    EXPECT_EQ(t.back(), '\n') << t.substr(0, 60);
    // Together with the line above this means exactly one line feed at the end. The start gets no
    // such check, because two of the texts open with two line feeds.
    EXPECT_NE(t[t.size() - 2], '\n') << t.substr(0, 60);
  }
  // The two scalp paragraphs carry their own blank line.
  EXPECT_EQ(EXCHANGE_SCALP_EXECUTION_CONTRACT.substr(0, 2), "\n\n");
  EXPECT_EQ(EXCHANGE_SCALP_PRICE_INVARIANT.substr(0, 2), "\n\n");
}

// Each list is the full expected order, so adding, dropping or moving a block in a prompt means
// changing the matching list here, along with its J or A.
TEST(ExchangePrompts, BlocksStandInTheirOrderJoinedOrAppended) {
  expect_layout("ai1", EXCHANGE_AI1_PROMPT, EXCHANGE_AI1_ROLE_TEXT,
                {J(fd::MARKET_REASONING_CORE), J(fd::SINGLE_TRADE_KNOWLEDGE),
                 J(fd::MARKET_CONCEPT_LIBRARY), J(KEY_ZONE_CONTACT_RULE), A(SETTINGS_FIRST_RULE),
                 A(EXCHANGE_VENUE_CAPABILITY_RULE), A(AI12_FREQUENCY_FEEDBACK_RULE),
                 A(INTRADAY_FOCUS_RULE), A(MULTI_POSITION_AND_FAILURE_RULE),
                 A(TRADE_FREQUENCY_AND_PROFILE_RULE), A(DETERMINISTIC_EXECUTION_FEEDBACK_RULE),
                 A(EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE)});
  // Starts from the same role text as the plain AI1 prompt and shares its first four joined
  // blocks, then departs at the execution contract. The contract and the price invariant are
  // joined because they bring their own two leading line feeds; with A in front of them the walk
  // would expect four.
  expect_layout(
      "scalp ai1", EXCHANGE_SCALP_AI1_EXECUTION_PROMPT, EXCHANGE_AI1_ROLE_TEXT,
      {J(fd::MARKET_REASONING_CORE), J(fd::SINGLE_TRADE_KNOWLEDGE), J(fd::MARKET_CONCEPT_LIBRARY),
       J(KEY_ZONE_CONTACT_RULE), J(EXCHANGE_SCALP_EXECUTION_CONTRACT),
       A(EXCHANGE_SCALP_ENTRY_BALANCE_RULE), A(EXCHANGE_SCALP_PATH_QUALITY_RULE),
       A(EXCHANGE_VENUE_CAPABILITY_RULE), A(MULTI_POSITION_AND_FAILURE_RULE),
       J(EXCHANGE_SCALP_PRICE_INVARIANT), A(SETTINGS_FIRST_RULE), A(AI12_FREQUENCY_FEEDBACK_RULE),
       A(POSITIVE_EXPECTANCY_RULE), A(INTRADAY_FOCUS_RULE), A(fd::PROFESSIONAL_TRADER_COGNITION),
       A(TRADE_FREQUENCY_AND_PROFILE_RULE), A(DETERMINISTIC_EXECUTION_FEEDBACK_RULE),
       A(EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE), A(EXCHANGE_SCALP_LOSS_PREVENTION_RULE),
       A(EXCHANGE_SCALP_CAUSAL_CONFIRMATION_RULE)});
  // Unlike the two AI1 layouts this one has neither the concept library nor the key zone contact
  // rule, and only the core and the trade knowledge are joined.
  expect_layout("ai2", EXCHANGE_AI2_PROMPT, EXCHANGE_AI2_ROLE_TEXT,
                {J(fd::TRADE_PLANNING_CORE), J(fd::SINGLE_TRADE_KNOWLEDGE), A(SETTINGS_FIRST_RULE),
                 A(EXCHANGE_VENUE_CAPABILITY_RULE), A(AI12_FREQUENCY_FEEDBACK_RULE),
                 A(EXCHANGE_SHORT_ACTIVITY_RULE), A(POSITIVE_EXPECTANCY_RULE),
                 A(INTRADAY_FOCUS_RULE), A(MULTI_POSITION_AND_FAILURE_RULE),
                 A(TRADE_FREQUENCY_AND_PROFILE_RULE), A(DETERMINISTIC_EXECUTION_FEEDBACK_RULE),
                 A(EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE)});
  expect_layout("pending", EXCHANGE_PENDING_PROMPT, EXCHANGE_PENDING_ROLE_TEXT,
                {J(fd::POSITION_MANAGEMENT_CORE), A(SETTINGS_FIRST_RULE),
                 A(fd::PROFESSIONAL_TRADER_COGNITION), A(INTRADAY_FOCUS_RULE)});
  // The take profit and scalp origin paragraphs are joined although they stand between appended
  // rules. They rest on the closing line feed of the rule before them, so the order here can't be
  // changed without looking at the separators again.
  expect_layout("ai4", EXCHANGE_AI4_PROMPT, EXCHANGE_AI4_ROLE_TEXT,
                {J(fd::POSITION_MANAGEMENT_CORE), A(SETTINGS_FIRST_RULE),
                 J(EXCHANGE_AI4_TAKE_PROFIT_PARAGRAPH), A(INTRADAY_FOCUS_RULE),
                 J(EXCHANGE_AI4_SCALP_ORIGIN_PARAGRAPH), A(EXCHANGE_EVENT_DRIVEN_AI4_RULE)});
  expect_layout("ai3", EXCHANGE_AI3_PROMPT, EXCHANGE_AI3_ROLE_TEXT,
                {J(fd::LEARNING_CORE), A(EXCHANGE_AI3_LINKAGE_RULE), A(SETTINGS_FIRST_RULE),
                 A(FREQUENCY_REVIEW_RULE), A(POSITIVE_EXPECTANCY_RULE),
                 A(EXCHANGE_LIFECYCLE_AUDIT_RULE), A(INTRADAY_FOCUS_RULE),
                 A(DETERMINISTIC_EXECUTION_FEEDBACK_RULE), A(EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE)});
  // Same order as the AI3 list above except that the deterministic execution feedback rule is left
  // out.
  expect_layout("ai3 daily", EXCHANGE_AI3_DAILY_PROMPT, EXCHANGE_AI3_DAILY_ROLE_TEXT,
                {J(fd::LEARNING_CORE), A(EXCHANGE_AI3_LINKAGE_RULE), A(SETTINGS_FIRST_RULE),
                 A(FREQUENCY_REVIEW_RULE), A(POSITIVE_EXPECTANCY_RULE),
                 A(EXCHANGE_LIFECYCLE_AUDIT_RULE), A(INTRADAY_FOCUS_RULE),
                 A(EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE)});
}

// Repetition is invisible to the layout walk when one block contains the text of another, so it is
// counted here over the whole prompt.
TEST(ExchangePrompts, SharedBlocksStandAsOftenAsTheRolesNeedThem) {
  struct Case {
    const char* name;
    std::string_view prompt;
    std::string_view marker;
    // Expected number of copies of the trader cognition text. The scalp and pending layouts append
    // it once as a block of its own, and their count of 2 includes one more copy that comes from
    // within the other parts. The remaining prompts list no such block, so their single copy is an
    // embedded one.
    std::size_t cognition;
  };
  const Case cases[] = {
      {"ai1", EXCHANGE_AI1_PROMPT, EXCHANGE_AI1_ROLE_MARKER, 1},
      {"scalp ai1", EXCHANGE_SCALP_AI1_EXECUTION_PROMPT, EXCHANGE_AI1_ROLE_MARKER, 2},
      {"ai2", EXCHANGE_AI2_PROMPT, EXCHANGE_AI2_ROLE_MARKER, 1},
      {"pending", EXCHANGE_PENDING_PROMPT, EXCHANGE_PENDING_ROLE_MARKER, 2},
      {"ai4", EXCHANGE_AI4_PROMPT, EXCHANGE_AI4_ROLE_MARKER, 1},
      {"ai3", EXCHANGE_AI3_PROMPT, EXCHANGE_AI3_ROLE_MARKER, 1},
      {"ai3 daily", EXCHANGE_AI3_DAILY_PROMPT, EXCHANGE_AI3_DAILY_ROLE_MARKER, 1},
  };
  std::vector<std::string_view> markers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing which core or knowledge block carries this text shifts the count in several prompts
    // at once, even if no layout list changes.
    EXPECT_EQ(count(c.prompt, fd::PROFESSIONAL_TRADER_COGNITION), c.cognition);
    EXPECT_EQ(count(c.prompt, SETTINGS_FIRST_RULE), 1u);
    EXPECT_EQ(count(c.prompt, INTRADAY_FOCUS_RULE), 1u);
    // The role marker sits near the top, where a log reader or a fake
    // provider looks for it.
    const auto at = c.prompt.find(c.marker);
    // Also catches a marker that is absent: find then returns npos, the largest size_t, which is
    // not below 600.
    EXPECT_LT(at, 600u);
    EXPECT_NE(c.prompt.find("JSON"), std::string_view::npos);
  }
  // The scalp prompt is told apart from the plain AI1 prompt by its contract.
  EXPECT_NE(EXCHANGE_SCALP_AI1_EXECUTION_PROMPT.find(EXCHANGE_SCALP_CONTRACT_MARKER), std::string_view::npos);
  // Both prompts share the AI1 role text and the AI1 role marker, so only the contract marker can
  // separate them. Code that tells them apart by text depends on its absence here as much as on
  // its presence above.
  EXPECT_EQ(EXCHANGE_AI1_PROMPT.find(EXCHANGE_SCALP_CONTRACT_MARKER), std::string_view::npos);
  // The exchange blocks are the exchange's own, not the MT5 or martingale texts.
  EXPECT_NE(SETTINGS_FIRST_RULE, martingale::SETTINGS_FIRST_RULE);
  // The unqualified name is looked up from qv::exchange outward, so the two sides would become
  // equal if the exchange name were made a mere alias of the martingale text.
  EXPECT_NE(INTRADAY_FOCUS_RULE, martingale::INTRADAY_FOCUS_RULE);
}

// Pins wording as literals instead of through the constants, so an edit to a prompt that changes a
// key, a code or an answer list fails here even though the layout test still passes.
TEST(ExchangePrompts, FixedSentencesKeysAndCodesAreSent) {
  struct Case {
    const char* name;
    std::string_view prompt;
    // Each needle is matched byte for byte, including case, backticks, quotes and the UTF-8
    // Chinese text.
    std::vector<std::string_view> needles;
  };
  // Neighbouring literals without a comma between them form one needle, so the long answer list
  // must occur unbroken and in this order. A comma lost between two entries would silently merge
  // them into one string that no prompt is likely to contain.
  const std::vector<std::string_view> ai1_answer = {
      "Return concise JSON only: source, symbol, timeframe_profile, market_evolution_summary, "
      "significant_order_flow_zone_assessment, prior_observation_verdict, regime, "
      "multi_timeframe_context, key_zones, bullish_scenario, bearish_scenario, range_scenario, "
      "scenario_probabilities, expected_moves, order_flow_assessment, invalidation_levels, "
      "first_leg_direction (LONG|SHORT|NEUTRAL), first_leg_horizon_minutes, first_leg_target_zone, "
      "first_leg_invalidation, first_leg_confidence (0-100), remaining_day_forecast "
      "{direction:看涨|看跌|中性|先跌后涨|先涨后跌, confidence:0-100, "
      "reason:一句简体中文并含关键失效条件}, review_minutes, confidence, summary.",
      "看跌 and 先跌后涨 mean first_leg_direction=SHORT; 看涨 and 先涨后跌 mean first_leg_direction=LONG",
      "`RECLAIMED_LOW`", "`REJECTED_HIGH`", "`UNRESOLVED_LOW_CONTACT`", "`UNRESOLVED_HIGH_CONTACT`",
      "`market_structure_map`",
      "AI1 must return intraday_key_notes (maximum 6): kind, timeframe (m5|m15|h1|multi), zone_low, "
      "zone_high, side, reason",
      "\"trade_frequency.mode=every_analysis\"", "`hard_blocker`", "`data_freshness`",
      "`account_permission`", "`minimum_quantity`", "`price_legality`", "`protection_capability`",
      "`risk_limit`", "`venue_rule`", "\"看跌/先跌后涨 is SHORT; 看涨/先涨后跌 is LONG\"",
      "\"status=active\"", "\"sizing_mode=fixed\"", "`user_fixed_volume`",
      "`pure_ai_max_positions`-1", "maximum five total", "`strategy_prototype`",
      "`latency_staleness`", "`liquidity_sweep_reclaim`", "`pre_entry_confirmation_state`",
      "`WAIT_REQUIRED`"};
  // Needles are listed per prompt, and a sentence required of one prompt is not thereby required
  // of another. A rule shared by several prompts is therefore only pinned where its words appear
  // in that prompt's row.
  const Case cases[] = {
      {"ai1", EXCHANGE_AI1_PROMPT, ai1_answer},
      {"scalp ai1",
       EXCHANGE_SCALP_AI1_EXECUTION_PROMPT,
       {"LONG must satisfy stop_price < entry_price < take_profit_price; SHORT must satisfy",
        "`PLACE_BREAKOUT_STOP`", "`cancel_if_price_reaches`", "`confirmation_expires_seconds`",
        "room_to_next_liquidity_target_confirmed", "false_breakout_risk_pct", "Return one JSON object only.",
        "\"先跌后涨\" or \"先涨后跌\"", "`recent_failed_location_guards`", "`blocked_same_setup`",
        "dwell_seconds", "often around 50-65", "`EVERY_ANALYSIS`"}},
      {"ai2",
       EXCHANGE_AI2_PROMPT,
       {"You are AI2, final planner for one perpetual-swap trade idea.",
        "Never hedge or reverse inside one plan. When multi-position is disabled return one entry; "
        "when enabled, optional additional_entries are same-direction structural LIMIT layers inside "
        "one total risk budget, never blind averaging.",
        "roughly 35/35/30 as a rolling preference", "rather than a fixed 92% gate",
        "15 minutes for swing/position", "such as 4310 or 4132",
        "currently 1 minute for every profile", "`_pending_outcome`", "`_pending_rule_trigger`",
        "cancel_if_below, cancel_if_above, lower_reason, upper_reason",
        "summary, stages, required_confirmations, failure_signals",
        "中短线", "Simplified-Chinese JSON"}},
      {"pending",
       EXCHANGE_PENDING_PROMPT,
       {"You are AI4 monitoring one unfilled exchange entry order whose AI2-approved lifetime exceeds 15 minutes.",
        "confidence >=75",
        "Return concise Simplified-Chinese JSON only: action, confidence, fill_before_expiry_probability, "
        "original_thesis_status, expected_path_alignment, current_expected_stage, next_expected_stage, "
        "path_divergence_signals, distance_and_volatility_assessment, evidence, counter_evidence, reason.",
        "KEEP_PENDING", "CANCEL_PENDING", "`cancel_if_below`"}},
      {"ai4",
       EXCHANGE_AI4_PROMPT,
       {"Return JSON only: action, confidence, original_thesis_status, target_reach_probability, "
        "stop_hit_probability, new_stop_price, new_take_profit_price, structure_still_valid, "
        "hard_invalidation_confirmed, adverse_acceptance_confirmed, profit_lock_or_progress, "
        "new_target_evidence, next_review_minutes, next_review_reason, evidence, counter_evidence, reason.",
        "TP后移不是默认动作：只有已有浮盈至少达到原目标路径约50%、结构仍有效、锁定利润/进度成立、"
        "出现新的流动性或结构目标证据且置信度至少75时才可把TP向更远处移动；否则HOLD并保持原TP。"
        "止损只能向有利方向前移，绝不能后移。",
        "`AI1_SCALP_DIRECT`", "`protective_urgency`", "MARKET_CLOSE has no single 85 % gate",
        "30, 60 or 120-minute"}},
      {"ai3",
       EXCHANGE_AI3_PROMPT,
       {"Return JSON only: reviews, latest_review, aggregate, repeated_loss_pattern, direction_audit, "
        "ai1_score, ai2_score, execution_score, outcome_score, calibration_direction, "
        "calibration_confidence, suggestions, attribution_limits, execution_failure_feedback.",
        "\"expires_after_cycles=1\"", "`applies_to_profile`", "`applies_to_side_or_setup`",
        "`evidence_ids`", "`slightly_more_active`", "`slightly_less_active`", "strength 0 to 15",
        "`stop_inside_noise`", "`limit_unreachable`", "`randomness`", "`NOT_CALLED_SCALP`",
        "`countertrend_top_picking`", "`full_stop_vs_small_win_asymmetry`",
        "`missed_valid_opportunities`", "`repeated_bad_order_count`"}},
      {"ai3 daily",
       EXCHANGE_AI3_DAILY_PROMPT,
       {"Return concise JSON only: trading_day, grade, prediction_and_decision_summary, "
        "account_result_summary, serious_problems, strengths, ai1_score, ai2_score, ai4_score, "
        "execution_score, pnl_summary, next_day_reference, calibration_topics, attribution_limits.",
        "status:candidate|repeated|validated|contradicted|resolved", "`topic_key`",
        "`daily_evidence_count`", "`prior_daily_summaries_with_decay`", "`existing_topic_memory`"}},
  };
  for (const auto& c : cases) {
    for (auto needle : c.needles) {
      // EXPECT instead of ASSERT, so one run reports all missing needles with their prompt names.
      // A hit proves presence only; place and number of copies are left to the other tests.
      EXPECT_NE(c.prompt.find(needle), std::string_view::npos) << c.name << ": " << needle;
    }
  }
  // The role sentence, the multi-position sentence and additional_entries in
  // the answer list stand once each in the AI2 text.
  EXPECT_EQ(count(EXCHANGE_AI2_PROMPT, "You are AI2, final planner for one perpetual-swap trade idea."), 1u);
  // This is the opening of the longer sentence searched for in the ai2 row. A count of one means
  // that the long sentence is its sole occurrence, with no second, shortened version elsewhere in
  // the prompt.
  EXPECT_EQ(count(EXCHANGE_AI2_PROMPT, "When multi-position is disabled return one entry"), 1u);
  // Counted in the role text and not in the assembled prompt, so blocks added after the role text
  // have no influence on this number.
  EXPECT_EQ(count(EXCHANGE_AI2_ROLE_TEXT, "take_profit_price, additional_entries, expires_minutes"), 1u);
  // OKX lacks STOP_MARKET for protected entries: only MARKET or LIMIT.
  EXPECT_NE(EXCHANGE_VENUE_CAPABILITY_RULE.find("choose only MARKET or LIMIT"), std::string_view::npos);
}

}  // namespace
}  // namespace qv::exchange
