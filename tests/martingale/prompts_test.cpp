/*
 * Checks the text of the nine role prompts against a second, hand-kept list of the blocks each one
 * is built from. recipes() holds that list, and four of the tests walk it: one rebuilds each
 * prompt by joining its blocks, and the others check line feeds at block edges, role markers and
 * leftover placeholders. The remaining tests search the prompts directly for blocks that must be
 * absent and for wording that must be present or absent. Adding, dropping or moving a block in a
 * prompt therefore needs the same edit in recipes(). The tests share no changing state and can run
 * in any order.
 */
#include "martingale/prompts.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/concept_library.h"
#include "foundation/decision_core.h"

namespace qv::martingale {
namespace {

using foundation::LEARNING_CORE;
using foundation::MARKET_CONCEPT_LIBRARY;
using foundation::MARKET_REASONING_CORE;

// One block of prompt text. The view does not own its characters, so it has to point at text that
// outlives the list, as the prompt constants do.
struct Piece {
  // Used in failure messages alone; no check compares it.
  const char* name;
  std::string_view text;
  // Decides the join: true means the text is appended as it is, false means a blank-line gap is
  // put before it.
  bool paragraph;  // carries its own leading line feeds
};

// Both macros turn the argument's spelling into the name, so a failure shows the constant's
// identifier instead of its long text. Choose P for a block that begins with two line feeds and B
// for one that begins with a single line feed; the wrong choice fails both the join test and the
// line-feed test.
#define B(x) Piece{#x, x, false}
#define P(x) Piece{#x, x, true}

// The expected make-up of one prompt. The pieces must not be empty, because the join test reads
// the front one without checking.
struct Recipe {
  const char* name;
  std::string_view prompt;
  // The text that identifies the role. It excludes the line feed that stands before it in the
  // prompt.
  std::string_view marker;
  std::vector<Piece> pieces;  // role text first
};

// Builds the whole list anew on each call. The order inside each piece list matters, since the
// join test compares the full text and two swapped blocks fail it.
std::vector<Recipe> recipes() {
  // The common tail of the pending_plan and side_replenish prompts, which differ just in their
  // role text. An edit here changes what is expected of both.
  const std::vector<Piece> ladder = {B(MARTINGALE_CONTEXT_CONTRACT), B(MARTINGALE_REGIME_GUARD),
                                     B(MARTINGALE_FREQUENCY_RULE),
                                     B(MARTINGALE_FORWARD_OUTLOOK_RULE),
                                     B(AI_PENDING_ACTION_SEMANTICS),
                                     B(MARTINGALE_CHINESE_OUTPUT_RULE)};
  // Takes the list by value, so putting the role in front changes a copy and the shared tail can
  // be used again for the next prompt.
  auto with_role = [](Piece role, std::vector<Piece> rest) {
    rest.insert(rest.begin(), role);
    return rest;
  };
  // The common tail of the rolling and end_of_day prompts.
  const std::vector<Piece> review = {B(REVIEW_CONCEPT_RULE), B(AI3_EVIDENCE_DISCIPLINE),
                                     B(LEARNING_CORE), B(AI5_PREFERENCE_REVIEW_RULE),
                                     B(INSTRUMENT_REVIEW_RULE), B(REVIEW_FREQUENCY_RULE)};
  // A copy, so the additional rule reaches end_of_day alone. It goes last, after the frequency
  // rule, and ExclusionsOfTheNarrowPrompts checks that rolling does not hold it.
  auto end_of_day = review;
  end_of_day.push_back(B(VOLATILITY_MEMORY_RULE));
  // Role text comes first in every entry, whether written out or added by with_role, because the
  // joined text starts from the front piece.
  return {
      {"market", MARKET_PROMPT, MARKET_ROLE_MARKER,
       {B(MARKET_ROLE_TEXT), B(EVIDENCE_DISCIPLINE_RULE), B(MARKET_REASONING_CORE),
        B(MARKET_CONCEPT_LIBRARY), B(INSTRUMENT_SCOPE_RULE), B(SETTINGS_FIRST_RULE),
        B(USER_PREFERENCE_RULE), B(INTRADAY_FOCUS_RULE), B(MARTINGALE_CONTEXT_CONTRACT),
        B(POSITIVE_EXPECTANCY_AND_LOSS_RULE), B(MARTINGALE_REGIME_GUARD),
        B(MARTINGALE_FREQUENCY_RULE), B(MARTINGALE_RANGE_FOCUS_RULE),
        B(MARTINGALE_FORWARD_OUTLOOK_RULE), B(MARTINGALE_CHINESE_OUTPUT_RULE)}},
      {"control", CONTROL_PROMPT, CONTROL_ROLE_MARKER,
       {B(CONTROL_ROLE_TEXT), B(MARTINGALE_AI_PENDING_RULE), B(EVIDENCE_DISCIPLINE_RULE),
        P(AI2_CONCEPT_PARAGRAPH), B(INSTRUMENT_SCOPE_RULE), B(SETTINGS_FIRST_RULE),
        B(USER_PREFERENCE_RULE), P(AI2_PREFERENCE_PARAGRAPH), B(INTRADAY_FOCUS_RULE),
        B(MARTINGALE_CONTEXT_CONTRACT), B(POSITIVE_EXPECTANCY_AND_LOSS_RULE),
        B(MARTINGALE_REGIME_GUARD), B(MARTINGALE_FREQUENCY_RULE), B(MARTINGALE_RANGE_FOCUS_RULE),
        B(MARTINGALE_FORWARD_OUTLOOK_RULE), B(AI_PENDING_ACTION_SEMANTICS),
        B(MARTINGALE_CHINESE_OUTPUT_RULE)}},
      {"closing", CLOSING_PROMPT, CLOSING_ROLE_MARKER,
       {B(CLOSING_ROLE_TEXT), B(EVIDENCE_DISCIPLINE_RULE), P(AI4_EXIT_QUALITY_PARAGRAPH),
        B(INSTRUMENT_SCOPE_RULE), B(SETTINGS_FIRST_RULE), B(USER_PREFERENCE_RULE),
        B(INTRADAY_FOCUS_RULE), B(MARTINGALE_CONTEXT_CONTRACT),
        B(POSITIVE_EXPECTANCY_AND_LOSS_RULE), B(MARTINGALE_CHINESE_OUTPUT_RULE)}},
      {"pending_plan", MARTINGALE_PENDING_PLAN_PROMPT, PENDING_PLAN_ROLE_MARKER,
       with_role(B(PENDING_PLAN_ROLE_TEXT), ladder)},
      {"side_replenish", MARTINGALE_SIDE_REPLENISH_PROMPT, SIDE_REPLENISH_ROLE_MARKER,
       with_role(B(SIDE_REPLENISH_ROLE_TEXT), ladder)},
      {"pending_review", MARTINGALE_PENDING_REVIEW_PROMPT, PENDING_REVIEW_ROLE_MARKER,
       {B(PENDING_REVIEW_ROLE_TEXT), B(MARTINGALE_CONTEXT_CONTRACT),
        B(MARTINGALE_FORWARD_OUTLOOK_RULE), B(AI_PENDING_ACTION_SEMANTICS),
        B(MARTINGALE_CHINESE_OUTPUT_RULE)}},
      {"position_protection", MARTINGALE_POSITION_PROTECTION_PROMPT,
       POSITION_PROTECTION_ROLE_MARKER,
       {B(POSITION_PROTECTION_ROLE_TEXT), B(MARTINGALE_CONTEXT_CONTRACT)}},
      {"rolling", ROLLING_REVIEW_PROMPT, ROLLING_REVIEW_ROLE_MARKER,
       with_role(B(ROLLING_REVIEW_ROLE_TEXT), review)},
      {"end_of_day", END_OF_DAY_PROMPT, END_OF_DAY_ROLE_MARKER,
       with_role(B(END_OF_DAY_ROLE_TEXT), end_of_day)},
  };
}

// Joining "\nA\n" and the plain piece "\nB\n" gives "\nA\n\n\n\nB\n", four line feeds between A
// and B: one from A, two from the join, one from B. A paragraph "\n\nC\n" after A gives three, as
// the join adds none.
TEST(MartingalePrompts, EachPromptIsItsPiecesInOrderWithTheJoinRule) {
  for (const auto& recipe : recipes()) {
    SCOPED_TRACE(recipe.name);
    // The first piece is taken without a gap, so the loop starts at index 1.
    std::string expected(recipe.pieces.front().text);
    for (std::size_t i = 1; i < recipe.pieces.size(); ++i) {
      if (!recipe.pieces[i].paragraph) expected += "\n\n";
      expected += recipe.pieces[i].text;
    }
    // Full equality also catches stray text before, between or after the pieces, which a search
    // for each piece would miss.
    EXPECT_EQ(recipe.prompt, expected);
  }
}

// The join rule relies on these edges. Pieces used by several prompts are checked once for each
// use, and the trace names the prompt and the piece.
TEST(MartingalePrompts, PiecesStartAndEndWithALineFeedAndParagraphsCarryTheirOwnGap) {
  for (const auto& recipe : recipes()) {
    for (const auto& piece : recipe.pieces) {
      SCOPED_TRACE(std::string(recipe.name) + "/" + piece.name);
      // Has to stop the test, because front() and back() on an empty view are undefined.
      ASSERT_FALSE(piece.text.empty());
      EXPECT_EQ(piece.text.front(), '\n');
      EXPECT_EQ(piece.text.back(), '\n');
      // Works in both directions: a plain piece with two leading line feeds fails just as a
      // paragraph with one does. A one-character text gives a shorter substr, which compares
      // unequal and does not throw.
      EXPECT_EQ(piece.text.substr(0, 2) == "\n\n", piece.paragraph);
    }
  }
}

// A marker has to single out one prompt: the order-path tests hand a marker to the fake AI
// provider to choose which prompt gets a scripted answer.
TEST(MartingalePrompts, RoleMarkersOpenTheirPromptAndNoOther) {
  const auto all = recipes();
  for (const auto& recipe : all) {
    SCOPED_TRACE(recipe.name);
    // One character more than the marker, for the line feed that opens the role text.
    EXPECT_EQ(recipe.prompt.substr(0, recipe.marker.size() + 1),
              "\n" + std::string(recipe.marker));
    // find returns npos, the largest value of its type, when the marker is absent, so a missing
    // marker fails here too.
    EXPECT_LT(recipe.prompt.find(recipe.marker), 600u);
    for (const auto& other : all) {
      // Compares pointers, not characters. That is enough because both loops walk the same vector,
      // where an entry's name pointer equals itself and the other entries point at different
      // literals.
      if (other.name == recipe.name) continue;
      EXPECT_EQ(other.prompt.find(recipe.marker), std::string_view::npos) << other.name;
    }
  }
}

// Blocks that must stay out of some prompts: membership mistakes here change
// what a role is allowed to do.
TEST(MartingalePrompts, ExclusionsOfTheNarrowPrompts) {
  struct Case {
    const char* name;
    std::string_view prompt;
    // Only name and text are used here; the paragraph flag plays no part in the search.
    std::vector<Piece> absent;
  };
  // Each list names selected blocks, not all that the prompt lacks. A block that is rightly added
  // to one of these prompts must leave its list here and join the matching recipe.
  const std::vector<Case> cases = {
      {"closing", CLOSING_PROMPT,
       {B(MARTINGALE_REGIME_GUARD), B(MARTINGALE_FREQUENCY_RULE), B(MARTINGALE_RANGE_FOCUS_RULE),
        B(MARTINGALE_FORWARD_OUTLOOK_RULE), B(AI_PENDING_ACTION_SEMANTICS),
        B(MARTINGALE_AI_PENDING_RULE)}},
      {"pending_review", MARTINGALE_PENDING_REVIEW_PROMPT,
       {B(MARTINGALE_REGIME_GUARD), B(MARTINGALE_FREQUENCY_RULE)}},
      {"position_protection", MARTINGALE_POSITION_PROTECTION_PROMPT,
       {B(MARTINGALE_CHINESE_OUTPUT_RULE), B(MARTINGALE_FORWARD_OUTLOOK_RULE),
        B(EVIDENCE_DISCIPLINE_RULE)}},
      {"market", MARKET_PROMPT, {B(AI_PENDING_ACTION_SEMANTICS), B(MARTINGALE_AI_PENDING_RULE)}},
      {"rolling", ROLLING_REVIEW_PROMPT,
       {B(VOLATILITY_MEMORY_RULE), B(MARTINGALE_FREQUENCY_RULE)}},
  };
  for (const auto& c : cases) {
    for (const auto& piece : c.absent) {
      // Matches a verbatim copy of the whole block, its outer line feeds included.
      EXPECT_EQ(c.prompt.find(piece.text), std::string_view::npos) << c.name << " holds " << piece.name;
    }
  }
}

// The join test passes when a block's wording changes, since prompt and recipe share the constant.
// This test pins the wording itself, so rewording a listed sentence means editing it here as well.
TEST(MartingalePrompts, FixedPhrasesAndKeysArePresent) {
  struct Case {
    std::string_view prompt;
    std::vector<std::string_view> phrases;
  };
  // Neighbouring literals without a comma form one phrase, which is how long sentences are split;
  // a lost comma would merge two phrases into one. Backticks and escaped quotes belong to the
  // search, so `target_side` without its backticks does not count.
  const std::vector<Case> cases = {
      {MARKET_PROMPT,
       {"You are AI1, the market-regime forecaster for a gold martingale EA. AI2 owns actions.",
        "All probability fields and diagnosis_confidence must be numeric percentages from 0 to 100, "
        "never 0 to 1.",
        "Below USD 8 expected 30m one-way movement with two-sided M5/M15 structure is normally "
        "suitable; USD 8-15 can remain suitable/observe depending on follow-through; above USD 15 "
        "needs strong counter-evidence.",
        "`next_30m_large_trend_probability`", "`martingale_suitability_probability`",
        "`probability_one_way_move_over_8_usd_30m`", "`recommended_review_minutes`",
        "`intraday_key_notes`", "\"m5|m15|h1|multi\"", "Martingale regime gate (must be applied before action):",
        "a low-40s", "Highest-priority martingale focus:"}},
      {CONTROL_PROMPT,
       {"You are AI2, the action controller for a gold martingale EA.",
        "<8 USD normally permits 10-30m when genuinely two-sided; 8-15 USD may permit 10-15m when "
        "reversion evidence is stronger; 15-20 USD needs strong counter-evidence; >=20 USD normally "
        "pause/exit.",
        "ALLOW duration 10-180m, normally 10-30m. PAUSE duration is the next-review delay, normally "
        "10-30m. SAFE_EXIT duration is 0.",
        "All probability and confidence outputs must be numeric 0-100, never 0-1.",
        "Execution priority: prefer distinct structural spacing.",
        "a five-level setting requires at least three levels per authorized side, and two_way "
        "requires that minimum on both LONG and SHORT",
        "For XAU, in quiet conditions adjacent levels are often around 1-5 broker-price units apart",
        "Strength is capped at 30/100", "PAUSE review delay must be 1-10 minutes",
        "an arbitrary 90% threshold", "normally 5-15 minutes",
        "three consecutive realized Quorvantis stop-losses", "active Quorvantis orders",
        "\"暂停新挂单\"", "\"管理本策略持仓\"", "\"MT5保持开启\"", "\"关闭MT5\"", "\"打开MT5\"",
        "\"EA停止\"", "Language contract (do not change the decision):", "`broker_execution_quote`",
        "`planned_levels_per_side`", "`layer_count_reason`", "`pending_expiry_minutes`",
        "`cancel_if_below`", "`cancel_if_above`", "Decision-quality discipline:",
        "Settings-first contract:", "\"precious_metal\"", "Fixed USD 8/15/20 movement examples",
        "0-40/100", "Forward range/one-way outlook (highest-priority evidence discipline):",
        "Martingale frequency policy"}},
      {CLOSING_PROMPT,
       {"You are AI4, an exit-timing probability assessor for an already accumulated martingale EA "
        "book.",
        "The configured target may be -30 or another account-currency value; never assume it is "
        "always -60.",
        "HOLDING THE CURRENT EXIT LINE is the normal rating outcome",
        "Use <5% only when the exact target is structurally implausible and at least three "
        "independent, current facts align",
        "Mixed evidence with any realistic recovery path should normally remain 35-65",
        "Exit-quality hierarchy", "`recovery_to_minus_60_probability`",
        "`recommended_exit_floating_profit`", "+100 account-currency units",
        "\"reference X must reach target Y by moving D USD direction Z\""}},
      {MARTINGALE_PENDING_PLAN_PROMPT,
       {"You are AI2 completing an already-authorized AI-managed martingale LIMIT plan.",
        "Execution priority: prefer distinct structural spacing.",
        "For XAU, in quiet conditions adjacent levels often fall roughly 1-5 broker-price units apart",
        "Return concise Simplified-Chinese JSON only", "`first_entry_minimum_distance`",
        "`current_ai1`", "`authorization`"}},
      {MARTINGALE_SIDE_REPLENISH_PROMPT,
       {"You are AI2 refreshing exactly one completed side of an already-running two-way "
        "AI-managed martingale plan.",
        "pending_expiry_minutes must be 15-120.",
        "Settings belong only to martingale AI pending mode; ignore pure-AI settings.",
        "`target_side`", "`surviving_plan`"}},
      {MARTINGALE_PENDING_REVIEW_PROMPT,
       {"You are AI4 reviewing one still-unfilled AI-managed martingale LIMIT ladder.",
        "Set confirmed_one_way_breakout true only after clear multi-bar acceptance and "
        "continuation, never from a forecast or isolated spike.",
        "CANCEL_PENDING requires confidence >=75 and concrete current evidence.",
        "`fill_before_expiry_probability`", "`one_way_risk_history`"}},
      {MARTINGALE_POSITION_PROTECTION_PROMPT,
       {"You are AI4 reviewing protection for one already-filled, Quorvantis-managed",
        "`delta_breakout_risk`", "`high_risk`", "\"CLOSE_INVALIDATED\"", "\"TIGHTEN_PROTECTION\"",
        "`structure_still_valid`", "`adverse_acceptance_confirmed`", "Simplified Chinese"}},
      {ROLLING_REVIEW_PROMPT,
       {"You are AI3, the independent rolling auditor for a gold martingale EA.",
        "Return JSON only with:", "`latest_decision_review`", "`six_call_aggregate`",
        "\"slightly_less_conservative\"", "Review discipline:", "capped at 40/100",
        "`limited_bridge_history`", "`next_cycle_frequency_adjustment`"}},
      {END_OF_DAY_PROMPT,
       {"You are AI3, the concise end-of-day calibration auditor for a gold martingale EA.",
        "(06:00 through next-day 06:00)",
        "Give at most 3 quantified bounded suggestions: normally no more than 5 percentage points "
        "of probability calibration or one review-interval step.",
        "Return JSON only:", "`calibration_topics`", "`prior_daily_summaries_with_decay`",
        "normally a generous +/-20-30% band", "`volatility_profile`"}},
  };
  // Cases carry no name, so the failure message gives the index, counted from 0 in the order
  // above: 0 is the market prompt, 4 side_replenish, 8 end_of_day.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (auto phrase : cases[i].phrases) {
      // Matching is exact on case, spaces and line breaks, so a phrase wrapped onto a second line
      // in the prompt is reported as lacking. Where and how often it occurs is not checked.
      EXPECT_NE(cases[i].prompt.find(phrase), std::string_view::npos)
          << "prompt #" << i << " lacks: " << phrase;
    }
  }
}

TEST(MartingalePrompts, ClosingPromptSpeaksOfTheConfiguredLineOnly) {
  // The shorter "-60" does not trip this search, and it has to stay: the phrase test requires
  // "always -60." in this same prompt.
  EXPECT_EQ(CLOSING_PROMPT.find("-600"), std::string_view::npos);
  EXPECT_NE(CLOSING_PROMPT.find("configured expanded loss line"), std::string_view::npos);
}

// Looks for template marks that were never filled in. A single brace passes, and so does a percent
// sign in prose such as "90% threshold", because only "%" directly followed by "s" matches.
TEST(MartingalePrompts, NoPlaceholders) {
  for (const auto& recipe : recipes()) {
    EXPECT_EQ(recipe.prompt.find("{{"), std::string_view::npos) << recipe.name;
    EXPECT_EQ(recipe.prompt.find("%s"), std::string_view::npos) << recipe.name;
  }
}

}  // namespace
}  // namespace qv::martingale
