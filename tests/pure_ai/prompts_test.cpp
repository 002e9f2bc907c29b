/*
 * Pins the wording and the assembly of the AI role prompts without keeping a full copy of them.
 * recipes() lists the pieces of each prompt in order, and one test walks the prompt piece by piece
 * until nothing is left. texts() gives heads and rules a title and the phrases that must follow in
 * order. Further tests count role markers and shared pieces, which also finds a fragment nested
 * inside another. Nothing is changed or shared between tests, but an edit to a prompt's wording or
 * order usually needs a matching edit in one of the two tables.
 */
#include "pure_ai/prompts.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/concept_library.h"
#include "foundation/decision_core.h"
#include "foundation/single_trade_knowledge.h"

namespace qv::pure_ai {
namespace {

using foundation::LEARNING_CORE;
using foundation::MARKET_CONCEPT_LIBRARY;
using foundation::MARKET_REASONING_CORE;
using foundation::POSITION_MANAGEMENT_CORE;
using foundation::PROFESSIONAL_TRADER_COGNITION;
using foundation::SINGLE_TRADE_KNOWLEDGE;
using foundation::TRADE_PLANNING_CORE;

// Counts the places where `part` begins in `text`, overlaps included, since the next search starts
// one byte after the last hit: "aa" in "aaa" gives 2. `part` must not be empty, because an empty
// view is found at every offset and at the end, so "abc" would give 4. The tests compare exact
// counts, which tells absent, once and twice apart where a plain find could not.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // A hit on the last byte makes the next search start at the end of the text, where find simply
  // returns npos, so the loop needs no bounds check of its own.
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Composition: which pieces, in which order, joined how.

struct Piece {
  // Shown by SCOPED_TRACE when the walk fails, so that the report names the constant instead of
  // printing a long text alone.
  const char* name;
  // A view, not a copy: the constant behind it has to outlive the recipe that holds the piece.
  std::string_view text;
  // Example of the two joins, for texts that begin and end with one line break: "...end\n"
  // followed by "\nTitle" has two breaks in a row, so one blank line; with the flag set a third
  // break stands between them and two blank lines show.
  bool set_off;  // appended after one extra line break
};

// The two helpers differ in the flag alone, and mixing them up in a recipe makes the walk fail. A
// direct piece listed with then() has its own leading line break skipped, so the comparison starts
// one byte late; an appended piece listed with direct() meets a second line break where its title
// should begin.
Piece direct(const char* name, std::string_view text) { return {name, text, false}; }
Piece then(const char* name, std::string_view text) { return {name, text, true}; }

// `#x` turns the identifier itself into the trace name, so name and text cannot drift apart when a
// constant is renamed. This has to be a macro, because a function cannot see how its argument was
// spelled.
#define DIRECT(x) direct(#x, x)
#define THEN(x) then(#x, x)

// Expected make-up of one prompt: `prompt` is the finished text, `pieces` what it has to consist
// of. Comparing the two reveals a piece that was dropped, doubled, moved or joined the wrong way,
// and it reveals text that belongs to no piece.
struct Recipe {
  const char* name;
  std::string_view prompt;
  std::vector<Piece> pieces;
};

// The opening shared by the two analyst prompts, AI1_PROMPT and SCALP_AI1_EXECUTION_PROMPT.
// Keeping it in one place means that a change to the common part is made once for both recipes.
// The joins are all direct; the first set-off rule of AI1_PROMPT marks where this part ends, and
// PromptsCarryAndLackTheRightPieces uses that spot to compare the two prompts.
std::vector<Piece> analyst_base() {
  return {DIRECT(AI1_HEAD),
          DIRECT(MARKET_REASONING_CORE),
          DIRECT(MARKET_COMMON),
          DIRECT(CONFIDENCE_CALIBRATION_RULE),
          DIRECT(EXPERIENCE_APPLICATION_RULE),
          DIRECT(UNTRUSTED_KNOWLEDGE_RULE)};
}

// Returns `head` followed by `tail`. Both come in by value, so appending to `head` changes a local
// copy and the caller's list stays as it was.
std::vector<Piece> plus(std::vector<Piece> head, std::vector<Piece> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Expected order of pieces for the seven prompts. An entry must be edited together with the prompt
// it describes, because the walk accepts no extra, missing or moved piece. Order counts even where
// two prompts carry the same rules: SETTINGS_FIRST_RULE is the first appended rule of AI1_PROMPT,
// but in the scalp prompt it follows the contract and four other rules.
std::vector<Recipe> recipes() {
  // Some entries are easy to take for slips. SCALP_ORIGIN_NOTE in AI4_PROMPT is joined directly
  // although it stands between two set-off rules. After its head, AI3_DAILY_PROMPT equals the
  // rolling prompt except that DETERMINISTIC_EXECUTION_FEEDBACK_RULE is absent. AI4_PENDING_PROMPT
  // has no role core and adds PROFESSIONAL_TRADER_COGNITION itself, while the scalp prompt adds it
  // on top of the copy that comes with its core.
  return {
      {"AI1_PROMPT", AI1_PROMPT,
       plus(analyst_base(),
            {THEN(SETTINGS_FIRST_RULE), THEN(AI12_FREQUENCY_FEEDBACK_RULE),
             THEN(INTRADAY_FOCUS_RULE), THEN(MULTI_POSITION_AND_FAILURE_RULE),
             THEN(TRADE_FREQUENCY_AND_PROFILE_RULE), THEN(MT5_EXECUTION_AUTHORITY_RULE),
             THEN(KEY_ZONE_CONTACT_RULE), THEN(DETERMINISTIC_EXECUTION_FEEDBACK_RULE),
             THEN(FUZZY_PROFESSIONAL_EXECUTION_RULE)})},
      {"SCALP_AI1_EXECUTION_PROMPT", SCALP_AI1_EXECUTION_PROMPT,
       plus(analyst_base(),
            {DIRECT(SCALP_EXECUTION_CONTRACT), THEN(SCALP_ENTRY_BALANCE_RULE),
             THEN(SCALP_PATH_QUALITY_RULE), THEN(MULTI_POSITION_AND_FAILURE_RULE),
             THEN(KEY_ZONE_CONTACT_RULE), THEN(SETTINGS_FIRST_RULE),
             THEN(AI12_FREQUENCY_FEEDBACK_RULE), THEN(POSITIVE_EXPECTANCY_RULE),
             THEN(INTRADAY_FOCUS_RULE), THEN(PROFESSIONAL_TRADER_COGNITION),
             THEN(TRADE_FREQUENCY_AND_PROFILE_RULE), THEN(MT5_EXECUTION_AUTHORITY_RULE),
             THEN(SCALP_STOP_DISTANCE_REVIEW_RULE), THEN(DETERMINISTIC_EXECUTION_FEEDBACK_RULE),
             THEN(FUZZY_PROFESSIONAL_EXECUTION_RULE), THEN(SCALP_LOSS_PREVENTION_RULE),
             THEN(SCALP_CAUSAL_CONFIRMATION_RULE)})},
      {"AI2_PROMPT",
       AI2_PROMPT,
       {DIRECT(AI2_HEAD), DIRECT(TRADE_PLANNING_CORE), DIRECT(CONFIDENCE_CALIBRATION_RULE),
        DIRECT(EXPERIENCE_APPLICATION_RULE), DIRECT(EXECUTION_COMMON),
        DIRECT(UNTRUSTED_KNOWLEDGE_RULE), THEN(SETTINGS_FIRST_RULE),
        THEN(AI12_FREQUENCY_FEEDBACK_RULE), THEN(POSITIVE_EXPECTANCY_RULE),
        THEN(INTRADAY_FOCUS_RULE), THEN(MULTI_POSITION_AND_FAILURE_RULE),
        THEN(TRADE_FREQUENCY_AND_PROFILE_RULE), THEN(MT5_EXECUTION_AUTHORITY_RULE),
        THEN(KEY_ZONE_CONTACT_RULE), THEN(DETERMINISTIC_EXECUTION_FEEDBACK_RULE),
        THEN(FUZZY_PROFESSIONAL_EXECUTION_RULE)}},
      {"AI3_ROLLING_PROMPT",
       AI3_ROLLING_PROMPT,
       {DIRECT(AI3_ROLLING_HEAD), DIRECT(LEARNING_CORE), DIRECT(REVIEW_COMMON),
        THEN(AI3_LINKAGE_RULE), THEN(FREQUENCY_REVIEW_RULE), THEN(POSITIVE_EXPECTANCY_RULE),
        THEN(LIFECYCLE_AUDIT_RULE), THEN(INTRADAY_FOCUS_RULE), THEN(KEY_ZONE_CONTACT_RULE),
        THEN(DETERMINISTIC_EXECUTION_FEEDBACK_RULE), THEN(FUZZY_PROFESSIONAL_EXECUTION_RULE)}},
      {"AI3_DAILY_PROMPT",
       AI3_DAILY_PROMPT,
       {DIRECT(AI3_DAILY_HEAD), DIRECT(LEARNING_CORE), DIRECT(REVIEW_COMMON),
        THEN(AI3_LINKAGE_RULE), THEN(FREQUENCY_REVIEW_RULE), THEN(POSITIVE_EXPECTANCY_RULE),
        THEN(LIFECYCLE_AUDIT_RULE), THEN(INTRADAY_FOCUS_RULE), THEN(KEY_ZONE_CONTACT_RULE),
        THEN(FUZZY_PROFESSIONAL_EXECUTION_RULE)}},
      {"AI4_PROMPT",
       AI4_PROMPT,
       {DIRECT(AI4_HEAD), DIRECT(POSITION_MANAGEMENT_CORE), DIRECT(MANAGEMENT_COMMON),
        THEN(SETTINGS_FIRST_RULE), THEN(INTRADAY_FOCUS_RULE), DIRECT(SCALP_ORIGIN_NOTE),
        THEN(EVENT_DRIVEN_AI4_RULE)}},
      {"AI4_PENDING_PROMPT",
       AI4_PENDING_PROMPT,
       {DIRECT(AI4_PENDING_HEAD), DIRECT(EXECUTION_COMMON), THEN(SETTINGS_FIRST_RULE),
        THEN(PROFESSIONAL_TRADER_COGNITION), THEN(INTRADAY_FOCUS_RULE)}},
  };
}

// Walks each prompt from front to back, consuming one piece at a time. Success means that the
// pieces cover the prompt exactly, with no gap between them and nothing after the last. Because
// whole texts are compared, the recipes need no update when only the wording inside a constant
// changes; the ordered phrases in texts() are what guards the wording.
TEST(TraderPrompts, EachPromptIsItsPiecesInOrderAndNothingElse) {
  for (const auto& recipe : recipes()) {
    // This trace and the one inside the piece loop nest, so a failure names both the prompt and
    // the piece at which the walk stopped.
    SCOPED_TRACE(recipe.name);
    const std::string_view prompt = recipe.prompt;
    // Offset of the first byte not yet matched. Everything before it equals the pieces handled so
    // far, including the extra line breaks of set-off rules.
    std::size_t at = 0;
    for (const Piece& piece : recipe.pieces) {
      SCOPED_TRACE(piece.name);
      if (piece.set_off) {
        // A direct join already leaves one blank line; an appended rule has one more.
        ASSERT_LT(at, prompt.size());
        // The size check just above has to come first, because operator[] of a string_view does no
        // range check, and a prompt that ends too early would be read past its end.
        ASSERT_EQ(prompt[at], '\n') << "appended rule not set off at " << at;
        // Steps over the extra break only. The piece's own leading line break is still ahead and
        // is matched as part of its text.
        ++at;
      }
      // substr shortens the view at the end of the prompt, so a truncated prompt fails the
      // comparison instead of being read too far. The start is legal as well: a matched piece lay
      // wholly inside the prompt, so `at` never passes its size. ASSERT rather than EXPECT, since
      // after one mismatch the later offsets mean nothing; it leaves the whole test, so the
      // prompts further down the table are not checked in that run.
      ASSERT_EQ(prompt.substr(at, piece.text.size()), piece.text) << "piece not found at " << at;
      at += piece.text.size();
    }
    // The loop alone would accept a prompt with extra text at its end, for it looks no further
    // than the last piece listed.
    EXPECT_EQ(at, prompt.size()) << "text after the last piece";
  }
}

// The two common texts take in foundation texts by different rules. MARKET_COMMON is nothing but
// two foundation texts with a line break between them, so it is compared whole. EXECUTION_COMMON
// starts with one foundation text and goes on with a card of its own, of which only certain
// phrases are required.
TEST(TraderPrompts, CommonsEmbedTheirFoundationTexts) {
  EXPECT_EQ(MARKET_COMMON,
            std::string(SINGLE_TRADE_KNOWLEDGE) + "\n" + std::string(MARKET_CONCEPT_LIBRARY));
  // Guards the cuts below: substr throws when its start lies beyond the end. Demanding strictly
  // more than the foundation text also makes sure that a card follows it.
  ASSERT_GT(EXECUTION_COMMON.size(), SINGLE_TRADE_KNOWLEDGE.size());
  EXPECT_EQ(EXECUTION_COMMON.substr(0, SINGLE_TRADE_KNOWLEDGE.size()), SINGLE_TRADE_KNOWLEDGE);
  // The shared knowledge is cut off before the search. Common words such as "entry" or "target"
  // could otherwise be found there and hide their absence from the card itself.
  const std::string_view card = EXECUTION_COMMON.substr(SINGLE_TRADE_KNOWLEDGE.size());
  // These phrases may stand in any order, as each search starts at the beginning of the card. That
  // differs from the lists in texts(), where the order counts.
  for (std::string_view item :
       {"AI1's concept-rich analysis", "checklist", "entry", "target", "invalidation",
        "cancellation", "ICT/SMC", "FVG", "order blocks", "Delta effort against price", "VWAP",
        "mean reversion", "price action causally"}) {
    EXPECT_NE(card.find(item), std::string_view::npos) << item;
  }
}

// ---------------------------------------------------------------------------
// Role markers.

TEST(TraderPrompts, RoleMarkersOpenTheirPromptsAndNoOther) {
  // Pairs a prompt with the marker that has to open it. The two analyst prompts share
  // AI1_ROLE_MARKER, so that marker alone does not tell them apart; SCALP_CONTRACT_MARKER does.
  struct Prompt {
    const char* name;
    std::string_view text;
    // The whole first line of the head, without the line breaks around it.
    std::string_view marker;
  };
  const std::vector<Prompt> prompts = {
      {"AI1_PROMPT", AI1_PROMPT, AI1_ROLE_MARKER},
      {"SCALP_AI1_EXECUTION_PROMPT", SCALP_AI1_EXECUTION_PROMPT, AI1_ROLE_MARKER},
      {"AI2_PROMPT", AI2_PROMPT, AI2_ROLE_MARKER},
      {"AI3_ROLLING_PROMPT", AI3_ROLLING_PROMPT, AI3_ROLLING_ROLE_MARKER},
      {"AI3_DAILY_PROMPT", AI3_DAILY_PROMPT, AI3_DAILY_ROLE_MARKER},
      {"AI4_PROMPT", AI4_PROMPT, AI4_ROLE_MARKER},
      {"AI4_PENDING_PROMPT", AI4_PENDING_PROMPT, AI4_PENDING_ROLE_MARKER},
  };
  // Each prompt is searched for all of these, its own and the foreign ones. SCALP_CONTRACT_MARKER
  // belongs here although it opens no prompt: it sits deeper in the scalp prompt and must be
  // missing from the others. A new role needs its marker in this list as well as in `prompts`, or
  // nothing checks that the other prompts are free of it.
  const std::vector<std::string_view> markers = {
      AI1_ROLE_MARKER, AI2_ROLE_MARKER,         AI3_ROLLING_ROLE_MARKER, AI3_DAILY_ROLE_MARKER,
      AI4_ROLE_MARKER, AI4_PENDING_ROLE_MARKER, SCALP_CONTRACT_MARKER};
  for (const auto& prompt : prompts) {
    SCOPED_TRACE(prompt.name);
    // The first 600 bytes stand for the opening. substr takes fewer when the text is shorter, so
    // the length needs no check.
    const std::string_view opening = prompt.text.substr(0, 600);
    // The marker is the head's first line.
    EXPECT_EQ(prompt.text.substr(1, prompt.marker.size()), prompt.marker);
    // The line break right behind the marker shows that the marker is the complete line and not
    // just the beginning of a longer one.
    EXPECT_EQ(prompt.text[1 + prompt.marker.size()], '\n');
    // Anywhere in the text, a marker names only its own role, so whoever looks
    // for one finds exactly the prompts of that role.
    for (std::string_view marker : markers) {
      // A prompt owns its role marker, and the scalp prompt owns the contract marker besides. For
      // SCALP_AI1_EXECUTION_PROMPT the loop therefore expects 1 for AI1_ROLE_MARKER, 1 for
      // SCALP_CONTRACT_MARKER and 0 for the other five. The prompts are compared by content, as
      // string_view equality does, not by address.
      const bool own = marker == prompt.marker || (marker == SCALP_CONTRACT_MARKER &&
                                                   prompt.text == SCALP_AI1_EXECUTION_PROMPT);
      // The exact count forbids a second mention of a prompt's own marker as much as a mention of
      // a foreign one. It also forbids markers that contain each other: if the AI4 marker were
      // part of the pending one, the pending prompt would count 1 where 0 is expected.
      EXPECT_EQ(count_of(prompt.text, marker), own ? 1u : 0u) << marker;
    }
    // Together with the check that the marker starts at offset 1, this bounds its length: it must
    // end within the first 600 bytes.
    EXPECT_NE(opening.find(prompt.marker), std::string_view::npos);
  }
  // The analyst prompts open without naming the other roles at all.
  for (std::string_view text : {AI1_PROMPT, SCALP_AI1_EXECUTION_PROMPT}) {
    // The window matters: the rules appended later do speak of the other roles, for instance the
    // phrases listed for AI12_FREQUENCY_FEEDBACK_RULE, so the same search over the whole prompt
    // would fail.
    const std::string_view opening = text.substr(0, 600);
    EXPECT_NE(opening.find("You are AI1"), std::string_view::npos);
    // Short role names, not markers, so even a passing mention such as "AI2 decides" in the
    // opening makes this fail.
    for (std::string_view other : {"AI2", "AI3", "AI4"}) {
      EXPECT_EQ(opening.find(other), std::string_view::npos) << other;
    }
  }
  // The scalp contract comes after the shared parts, never in the opening.
  EXPECT_GT(SCALP_AI1_EXECUTION_PROMPT.find(SCALP_CONTRACT_MARKER), AI1_HEAD.size());
}

// ---------------------------------------------------------------------------
// What each prompt carries and lacks.

TEST(TraderPrompts, PromptsCarryAndLackTheRightPieces) {
  // One row states how many times a piece occurs in a prompt. Unlike the recipes, which look at
  // the top level of the assembly, counting also sees a piece that arrives inside another one,
  // such as the knowledge inside EXECUTION_COMMON.
  struct Expect {
    const char* prompt_name;
    std::string_view prompt;
    // Used in the failure message only; the search goes by `piece`. The two can differ in kind, as
    // in the rows that name a core but look for its opening line.
    const char* piece_name;
    std::string_view piece;
    // 0 means the piece must be absent. 2 is a real expectation too: the scalp prompt carries
    // PROFESSIONAL_TRADER_COGNITION once through its core and once as an appended rule.
    std::size_t count;
  };
  // The rows that keep role cores out of the pending prompt search for the core's opening line
  // instead of its full text. The short line also catches a partial or altered copy, which a
  // search for the whole core would count as 0. Where presence is required, the complete constant
  // is searched, so one changed byte in the copy makes the count fall to 0. The zero for
  // SINGLE_TRADE_KNOWLEDGE in AI4_PROMPT goes with its recipe, which uses MANAGEMENT_COMMON in
  // place of EXECUTION_COMMON.
  const std::vector<Expect> cases = {
      // The analyst forecasts: the expectancy rule belongs to whoever decides the entry.
      {"AI1", AI1_PROMPT, "POSITIVE_EXPECTANCY_RULE", POSITIVE_EXPECTANCY_RULE, 0},
      {"scalp", SCALP_AI1_EXECUTION_PROMPT, "POSITIVE_EXPECTANCY_RULE", POSITIVE_EXPECTANCY_RULE,
       1},
      {"AI2", AI2_PROMPT, "POSITIVE_EXPECTANCY_RULE", POSITIVE_EXPECTANCY_RULE, 1},
      // The loop comes with every role core; the scalp and pending prompts add it on their own.
      {"AI1", AI1_PROMPT, "PROFESSIONAL_TRADER_COGNITION", PROFESSIONAL_TRADER_COGNITION, 1},
      {"scalp", SCALP_AI1_EXECUTION_PROMPT, "PROFESSIONAL_TRADER_COGNITION",
       PROFESSIONAL_TRADER_COGNITION, 2},
      {"AI2", AI2_PROMPT, "PROFESSIONAL_TRADER_COGNITION", PROFESSIONAL_TRADER_COGNITION, 1},
      {"AI3 rolling", AI3_ROLLING_PROMPT, "PROFESSIONAL_TRADER_COGNITION",
       PROFESSIONAL_TRADER_COGNITION, 1},
      {"AI3 daily", AI3_DAILY_PROMPT, "PROFESSIONAL_TRADER_COGNITION",
       PROFESSIONAL_TRADER_COGNITION, 1},
      {"AI4", AI4_PROMPT, "PROFESSIONAL_TRADER_COGNITION", PROFESSIONAL_TRADER_COGNITION, 1},
      {"AI4 pending", AI4_PENDING_PROMPT, "PROFESSIONAL_TRADER_COGNITION",
       PROFESSIONAL_TRADER_COGNITION, 1},
      // The pending reviewer: the single-trade discipline, but no role core.
      {"AI4 pending", AI4_PENDING_PROMPT, "SINGLE_TRADE_KNOWLEDGE", SINGLE_TRADE_KNOWLEDGE, 1},
      {"AI4 pending", AI4_PENDING_PROMPT, "MARKET_REASONING_CORE",
       "Shared market-analysis capability contract:", 0},
      {"AI4 pending", AI4_PENDING_PROMPT, "TRADE_PLANNING_CORE",
       "Shared one-trade decision capability contract:", 0},
      {"AI4 pending", AI4_PENDING_PROMPT, "POSITION_MANAGEMENT_CORE",
       "Shared position-management capability contract:", 0},
      {"AI4 pending", AI4_PENDING_PROMPT, "LEARNING_CORE", "Shared learning contract:", 0},
      {"AI4", AI4_PROMPT, "POSITION_MANAGEMENT_CORE", POSITION_MANAGEMENT_CORE, 1},
      {"AI4", AI4_PROMPT, "SINGLE_TRADE_KNOWLEDGE", SINGLE_TRADE_KNOWLEDGE, 0},
      // The daily review has no execution-feedback rule; the rolling one has.
      {"AI3 daily", AI3_DAILY_PROMPT, "DETERMINISTIC_EXECUTION_FEEDBACK_RULE",
       DETERMINISTIC_EXECUTION_FEEDBACK_RULE, 0},
      {"AI3 rolling", AI3_ROLLING_PROMPT, "DETERMINISTIC_EXECUTION_FEEDBACK_RULE",
       DETERMINISTIC_EXECUTION_FEEDBACK_RULE, 1},
      // The concept library reaches the analysts only.
      {"AI1", AI1_PROMPT, "MARKET_CONCEPT_LIBRARY", MARKET_CONCEPT_LIBRARY, 1},
      {"scalp", SCALP_AI1_EXECUTION_PROMPT, "MARKET_CONCEPT_LIBRARY", MARKET_CONCEPT_LIBRARY, 1},
      {"AI2", AI2_PROMPT, "MARKET_CONCEPT_LIBRARY", MARKET_CONCEPT_LIBRARY, 0},
      {"scalp", SCALP_AI1_EXECUTION_PROMPT, "SCALP_EXECUTION_CONTRACT", SCALP_EXECUTION_CONTRACT,
       1},
      {"AI1", AI1_PROMPT, "SCALP_EXECUTION_CONTRACT", SCALP_EXECUTION_CONTRACT, 0},
  };
  // EXPECT lets the remaining rows run after a failure, since no row depends on another, and a
  // single run shows each count that is off.
  for (const auto& c : cases) {
    EXPECT_EQ(count_of(c.prompt, c.piece), c.count) << c.prompt_name << " / " << c.piece_name;
  }
  // The scalp prompt is the AI1 prompt before AI1's own appended rules.
  const std::size_t base = AI1_PROMPT.find("\n\n" + std::string(SETTINGS_FIRST_RULE));
  // Without this stop a failed search would go unnoticed below: npos + 1 wraps round to 0, both
  // views would be empty and would compare equal.
  ASSERT_NE(base, std::string_view::npos);
  // The + 1 takes in the line break at `base`, so exactly the pieces of analyst_base() are
  // compared. After them the prompts part: AI1_PROMPT goes on with the extra break of a set-off
  // rule, the scalp prompt with its contract.
  EXPECT_EQ(SCALP_AI1_EXECUTION_PROMPT.substr(0, base + 1), AI1_PROMPT.substr(0, base + 1));
}

// Guards the planner's wording for plans with several entries: it plans one trade idea, may add
// same-direction layers, and keeps no phrase that limits it to a single entry. The long sentence
// in the middle is matched byte for byte, so a line break placed inside it in the head makes the
// test fail even if the words are the same.
TEST(TraderPrompts, PlannerHeadIsWrittenForLayeredEntries) {
  // One identity sentence, naming a trade idea rather than one single trade.
  EXPECT_EQ(count_of(AI2_PROMPT, "You are AI2, final planner for one MT5 trade idea"), 1u);
  // The shorter phrase is contained in the longer one, so equal counts mean that each "for one MT5
  // trade" goes on with " idea". If the text held the phrase twice and only one went on that way,
  // the counts would be 2 and 1.
  EXPECT_EQ(count_of(AI2_PROMPT, "for one MT5 trade"),
            count_of(AI2_PROMPT, "for one MT5 trade idea"));
  // Hedging and reversing stay forbidden; added entries are layers of one thesis.
  EXPECT_NE(
      AI2_HEAD.find("Never hedge or reverse inside one plan; with multi-position disabled give "
                    "one entry only, and with it enabled you may add optional "
                    "`additional_entries` as same-direction structural layers within one "
                    "thesis and one total risk budget, never blind averaging."),
      std::string_view::npos);
  // Fragments of phrases, matched with regard to case. "second entr" covers both "second entry"
  // and "second entries", and "never add" is listed with both capitals and small letters at its
  // start. The search is limited to AI2_HEAD, so these words are not ruled out in the rules that
  // the prompt adds after it.
  for (std::string_view single_trade : {"second entr", "never add", "Never add", "no scaling"}) {
    EXPECT_EQ(AI2_HEAD.find(single_trade), std::string_view::npos) << single_trade;
  }
  // The answer key list names the layers right after the take-profit price.
  EXPECT_NE(AI2_HEAD.find("- `stop_price`, `take_profit_price`: LONG stop < entry < take profit"),
            std::string_view::npos);
  // The leading line break ties the match to the start of a line, so a mention of the same keys in
  // running text is passed over. `tp` is the offset of that line break, not of the dash after it.
  const std::size_t tp = AI2_HEAD.find("\n- `stop_price`, `take_profit_price`");
  ASSERT_NE(tp, std::string_view::npos);
  // Starts one byte further because `tp` itself is a line break; searching from `tp` would return
  // the same position. The result is the end of the take-profit line. If the entry were wrapped
  // onto a second line, the next check would look at that continuation and fail.
  const std::size_t next_line = AI2_HEAD.find('\n', tp + 1);
  ASSERT_NE(next_line, std::string_view::npos);
  // 25 is the length of the expected text: 1 line break, 2 for the dash and space, 18 for the
  // name, 2 backticks, the colon and a space. It has to change with the literal, otherwise the
  // views differ in length and never match.
  EXPECT_EQ(AI2_HEAD.substr(next_line, 25), "\n- `additional_entries`: ");
}

// ---------------------------------------------------------------------------
// Every head and fragment: its shape, its title, and the keys, codes, numbers
// and quoted sentences the engine and the parsers rely on, in the order stated.

struct TextCase {
  // Names the constant in the trace of a failed check.
  const char* name;
  std::string_view text;
  // What stands right after the text's first line break. For prompt heads and the scalp contract
  // it is the marker constant, which ties the marker's spelling to the text that shows it; for the
  // rules it is the literal heading or the beginning of it.
  std::string_view title;
  // Phrases the text has to contain, listed in the order in which they occur. Each is searched
  // behind the end of the one before, so two entries cannot be satisfied by overlapping text, and
  // a phrase listed twice must occur twice.
  std::vector<std::string_view> ordered;
};

// The table behind EachTextHasItsTitleAndStatesItsKeysInOrder. It lists the prompt heads and the
// rules that this component supplies; the foundation cores and MARKET_COMMON are absent and are
// checked through the recipes and the commons test. A new fragment gets no check of its title,
// shape or phrases until it has an entry here.
std::vector<TextCase> texts() {
  // When editing a list, mind the commas: two literals without one between them join into a single
  // phrase, used on purpose for long lines, but a forgotten comma turns two checks into one longer
  // one. Entries with a leading "- " are meant for the answer key list and skip mentions in prose.
  // Some phrases restate limits that profiles_test.cpp pins as well, such as five entries at most
  // and no LIMIT for scalp, so changing such a limit touches both. Chinese phrases are compared as
  // bytes, so this source and the prompt need the same encoding.
  return {
      {"AI1_HEAD",
       AI1_HEAD,
       AI1_ROLE_MARKER,
       {"You are AI1",
        "`instrument_context`",
        "never assume it is gold",
        "M1/M5",
        "M15 structure",
        "M15/H1/H4",
        "Never force every profile into scalping logic",
        "`user_trading_settings`",
        "analysis-only",
        "`minimum_decision_timeframe`",
        "\"M5\"",
        "Scalp-sized distances are rejected",
        "`timeframe_weights`",
        "`market_evolution`",
        "`mt5_market`",
        "4h, 2h, 1h, 30m and 15m",
        "`significant_order_flow_zones`",
        "event zones",
        "`previous_observation_to_verify`",
        "occurred, failed or is still unresolved",
        "never dropped just because its timer ran out",
        "ICT/SMC",
        "bullish, bearish and range paths",
        "MT5 broker prices are the only executable prices",
        "`external_time_aligned_order_flow`",
        "Binance or Hyperliquid",
        "zero Delta",
        "看跌 and 先跌后涨 mean `first_leg_direction` \"SHORT\"",
        "看涨 and 先涨后跌 mean \"LONG\"",
        "`remaining_day_forecast`",
        "\"NEUTRAL\"",
        "Return JSON only",
        "`source`",
        "`symbol`",
        "`market_evolution_summary`",
        "`regime`",
        "`multi_timeframe_context`",
        "`key_zones`: at most 5",
        "`zone_low`",
        "`zone_high`",
        "`type`",
        "`reason`",
        "\"support\"",
        "\"支撑\"",
        "\"resistance\"",
        "\"阻力\"",
        "`significant_order_flow_zone_assessment`: at most 4",
        "`prior_observation_verdict`",
        "`bullish_scenario`, `bearish_scenario`, `range_scenario`",
        "`scenario_probabilities`",
        "`expected_moves`, `liquidity_delta_assessment`, `invalidation_levels`",
        "`first_leg_direction`: \"LONG\", \"SHORT\" or \"NEUTRAL\"",
        "`first_leg_horizon_minutes`",
        "`first_leg_target_zone`, `first_leg_invalidation`",
        "`first_leg_confidence`: 0-100",
        "`remaining_day_forecast`: `direction`",
        "\"看涨\", \"看跌\", \"中性\", \"先跌后涨\", \"先涨后跌\"",
        "`confidence` (0-100)",
        "simplified Chinese",
        "key invalidation condition",
        "`review_minutes`",
        "`confidence`: 0-100",
        "`summary`",
        "0 to 100"}},
      {"SCALP_EXECUTION_CONTRACT",
       SCALP_EXECUTION_CONTRACT,
       SCALP_CONTRACT_MARKER,
       {"AI2 is not called",
        "M1 bars",
        "看跌",
        "SHORT",
        "看涨",
        "LONG",
        "`market_min_confidence`",
        "MARKET plan",
        "STOP_MARKET only",
        "LIMIT is not allowed",
        "VWAP",
        "reward/risk minimum",
        "Exchange fee settings do not apply on MT5",
        "\"NO_TRADE\" only",
        "broker-side TP and SL are mandatory",
        "`stop_price` < `entry_price` < `take_profit_price`",
        "`take_profit_price` < `entry_price` < `stop_price`",
        "Never swap TP and SL",
        "\"ENTER_NOW\"",
        "`pending_min_confidence`",
        "50 to 65",
        "\"PLAN_LONG\" or \"PLAN_SHORT\"",
        "`entry_type` \"MARKET\"",
        "`execution_mode` \"WAIT_FOR_LOCAL_CONFIRMATION\"",
        "2 to 4 ordered candidates",
        "LONG from near to lower prices",
        "SHORT from near to higher prices",
        "`dwell_seconds`",
        "14 at confidence up to 55",
        "10 at 56 to 65",
        "6 above 65",
        "skipped for the next one",
        "`confirmation_expires_seconds`",
        "never from a fixed money distance",
        "`execution_mode` \"PLACE_BREAKOUT_STOP\"",
        "`breakout_confirmation` with its seven keys",
        "`expires_minutes` is 1 to 5",
        "`pending_expected_path`",
        "`pending_invalidation`",
        "AI4 management",
        "`cancel_if_price_reaches`",
        "cancels all candidates instead of chasing",
        "- `action`: \"PLAN_LONG\", \"PLAN_SHORT\" or \"NO_TRADE\"",
        "- `first_leg_direction`: \"LONG\", \"SHORT\" or \"NEUTRAL\"",
        "- `first_leg_target_price`",
        "- `entry_type`: \"MARKET\" or \"STOP_MARKET\", never \"LIMIT\"",
        "- `entry_price`: ",
        "quote midpoint",
        "- `trigger_price`",
        "- `stop_price`, `take_profit_price`",
        "- `expected_holding_minutes`: integer, 5 to 4320",
        "- `recommended_risk_pct_total_balance`",
        "- `wait_minutes`",
        "1 to 1440",
        "at most 5 for a stop-distance wait",
        "- `confidence`: 0-100",
        "- `entry_thesis_confidence`",
        "- `estimated_target_before_stop_probability`",
        "- `execution_mode`: \"ENTER_NOW\", \"WAIT_FOR_LOCAL_CONFIRMATION\" or "
        "\"PLACE_BREAKOUT_STOP\"",
        "- `entry_candidates`: 2 to 4 objects",
        "`side` (\"LONG\" or \"SHORT\")",
        "`entry_price`",
        "`zone_radius`",
        "`stop_price`",
        "`take_profit_price`",
        "`dwell_seconds`",
        "`confidence`",
        "`reason`",
        "- `confirmation_expires_seconds`",
        "- `expires_minutes`: integer, 1 to 5",
        "- `breakout_confirmation`: `pre_breakout_compression_confirmed`",
        "`directional_order_flow_confirmed`",
        "`trigger_beyond_structure_and_noise`",
        "`continuation_expansion_confirmed`",
        "`room_to_next_liquidity_target_confirmed`",
        "`confirmation_confidence` (0-100)",
        "`false_breakout_risk_pct` (0-100)",
        "- `pending_expected_path`, `pending_invalidation`",
        "- `cancel_if_price_reaches`",
        "- `thesis`, `reason`"}},
      {"AI2_HEAD",
       AI2_HEAD,
       AI2_ROLE_MARKER,
       {"verify every price relation",
        "`timeframe_profile`",
        "never a permission or a quota",
        "expected-decision preview",
        "M1/M5",
        "M15/H1/H4",
        "never invent a setup",
        "`limit_min_confidence` is exactly 0",
        "\"NO_TRADE\"",
        "analyses again shortly",
        "M15/H1/H4/D1",
        "`minimum_no_trade_review_minutes` (15 minutes for swing and position)",
        "35/35/30",
        "never a quota",
        "STOP_MARKET trigger",
        "LIMIT reaction",
        "anti-chase gate",
        "\"WAIT_FOR_LOCAL_CONFIRMATION\"",
        "Never let a pending order fill first",
        "M15/H1 structure",
        "H1/H4 structure",
        "never define their TP or SL",
        "`timeframe_weights`",
        "`minimum_entry_quality`",
        "`price_horizon_instruction`",
        "`constraints`",
        "explicit opposite-side test",
        "`expires_minutes`",
        "never tighten the stop into noise",
        "Direction-consistency contract",
        "`ai1`",
        "countertrend LIMIT",
        "accepted M15/H1 rise",
        "`recent_direction_context`",
        "audits inertia; it does not vote",
        "`position_finished`",
        "explicit PnL",
        "Every STOP_MARKET returns `breakout_confirmation`",
        "`recent_pending_lifecycle`",
        "`estimated_fill_probability` normally at least 45",
        "`minimum_pending_minutes` (1 minute in every profile; there is no 15-minute minimum)",
        "\"PLAN_LONG\" and \"PLAN_SHORT\" state the direction only",
        "`entry_type`",
        "`pending_expected_path`",
        "`pending_invalidation`",
        "strictly contain",
        "You are AI2, final planner for one MT5 trade idea",
        "`instrument_context`",
        "BTC, ETH",
        "\"NO_TRADE\", \"PLAN_LONG\" or \"PLAN_SHORT\"",
        "`additional_entries`",
        "broker-side SL and TP",
        "`market_min_confidence`",
        "`limit_min_confidence`",
        "`stop_min_confidence`",
        "no separate fixed 92% gate",
        "A long LIMIT lies below the ask",
        "a short LIMIT above the bid",
        "a long STOP above the ask",
        "a short STOP below the bid",
        "`minimum_reward_risk`",
        "MT5 ignores the exchange fee settings",
        "Never move TP out or SL in",
        "non-round level",
        "`recommended_risk_pct_total_balance`",
        "the controller computes the volume",
        "`previous_ai2_decision_memory`",
        "`continuity_contract`",
        "`review_contract`",
        "`price_alert`",
        "never an entry order",
        "`observation_plan`",
        "`maximum_no_trade_review_minutes`",
        "concise simplified Chinese",
        "0-100",
        "- `action`: \"NO_TRADE\", \"PLAN_LONG\" or \"PLAN_SHORT\"",
        "- `wait_minutes`",
        "1 to 1440",
        "- `current_market_path_summary`, `most_likely_next_path`",
        "- `side`: \"LONG\" or \"SHORT\"",
        "- `entry_type`: \"MARKET\", \"LIMIT\" or \"STOP_MARKET\"",
        "- `entry_price`",
        "- `trigger_price`",
        "- `stop_price`, `take_profit_price`",
        "0.5 times the risk",
        "- `additional_entries`",
        "`entry_type` \"LIMIT\"",
        "`thesis`",
        "`confirmation`",
        "`confidence`",
        "- `expires_minutes`",
        "- `expected_holding_minutes`: integer (5 to 4320)",
        "- `recommended_risk_pct_total_balance`",
        "- `confidence`",
        "- `entry_thesis_confidence`, `take_profit_reach_confidence`, "
        "`stop_invalidation_resistance_confidence`",
        "- `participant_intent_confidence`, `estimated_fill_probability`",
        "- `estimated_target_before_stop_probability`",
        "- `breakout_confirmation`: `pre_breakout_compression_confirmed`, "
        "`directional_order_flow_confirmed`, `trigger_beyond_structure_and_noise`",
        "`confirmation_confidence`, `false_breakout_risk_pct`",
        "- `countertrend_reversal`: `confirmed`, `structure_break_confirmed`, "
        "`retest_or_reclaim_confirmed`, `fresh_price_action_or_order_flow_confirmation`",
        "- `pending_expected_path`: `summary`, `stages`",
        "`required_confirmations`, `failure_signals`",
        "- `pending_invalidation`: `cancel_if_below`, `cancel_if_above`",
        "`pending_guard_minimum_boundary_distance`",
        "`lower_reason`, `upper_reason`",
        "- `opposite_direction_rejection`",
        "- `thesis`",
        "- `evidence`: at most 4",
        "- `counter_evidence`: at most 3",
        "- `cancellation_condition`",
        "- `observation_plan`: `hypothesis`, `observe_items`, `expected_confirmation`, "
        "`disconfirming_evidence`, `review_price_or_time`, `decision_if_confirmed`",
        "- `price_alert`: `price`, `direction` (\"ABOVE\" or \"BELOW\"), `reason`, `confidence`",
        "- `reason`"}},
      {"AI3_ROLLING_HEAD",
       AI3_ROLLING_HEAD,
       AI3_ROLLING_ROLE_MARKER,
       {"negative-feedback calibrator",
        "Repeated wording is not repeated evidence",
        "You are AI3, an asynchronous causal auditor",
        "MT5 broker prices",
        "aligned time only, never by external price",
        "Hyperliquid",
        "LONG and SHORT plans",
        "at least two explicit independent losses",
        "`repeated_loss_pattern`",
        "four such losses",
        "`position_finished`",
        "attribution limits",
        "at most one bounded advisory correction",
        "`temporary_constraint`",
        "\"block_same_side_at_zone\"",
        "`expires_after_cycles` 1 or 2",
        "network failures, cancellations and unfilled orders can never create it",
        "\"wrong_direction\", \"premature_entry\", \"limit_too_close\", \"limit_unreachable\", "
        "\"stop_inside_noise\", \"significant_zone_misread\", \"observation_not_verified\", "
        "\"target_unrealistic\", \"execution_failure\" or \"randomness\"",
        "two or more recent independent losses",
        "`repeated_failure_pattern`",
        "`execution_failure_feedback`",
        "Return JSON only",
        "- `reviews`",
        "- `latest_review`",
        "- `aggregate`",
        "- `repeated_loss_pattern`: null, or `direction`, `count`",
        "- `direction_audit`",
        "- `ai1_score`, `ai2_score`, `execution_score`, `outcome_score`",
        "- `calibration_direction`, `calibration_confidence`",
        "- `suggestions`: at most one",
        "- `attribution_limits`",
        "- `execution_failure_feedback`",
        "- `temporary_constraint`: null, or `type` \"block_same_side_at_zone\", `side` (\"LONG\" "
        "or "
        "\"SHORT\"), `zone_price`, `zone_radius`, `expires_after_cycles` (1 or 2), "
        "`required_release_evidence` and `evidence_ids`",
        "- `repeated_failure_pattern`: the flag with its `count`"}},
      {"AI3_DAILY_HEAD",
       AI3_DAILY_HEAD,
       AI3_DAILY_ROLE_MARKER,
       {"Beijing trading day",
        "MT5 forecasts, plans, management, executions and PnL",
        "`prior_daily_summaries_with_decay`",
        "`existing_topic_memory`",
        "recency decay",
        "at most five bounded topics",
        "`topic_key`",
        "`daily_evidence_count`",
        "`status`",
        "`applicable_setup`",
        "`suggestion`",
        "`invalidation`",
        "contradiction or resolution lowers it",
        "Never propose automatic changes of code or thresholds",
        "Return JSON only",
        "- `trading_day`",
        "ISO date",
        "- `grade`",
        "- `prediction_and_decision_summary`, `account_result_summary`",
        "- `serious_problems`, `strengths`",
        "- `ai1_score`, `ai2_score`, `ai4_score`, `execution_score`",
        "- `pnl_summary`",
        "- `next_day_reference`",
        "- `calibration_topics`: at most 5 topics",
        "`topic_key`, `daily_evidence_count`, `status` (\"candidate\", \"repeated\", "
        "\"validated\", "
        "\"contradicted\" or \"resolved\"), `applicable_setup`, `suggestion`, `invalidation`",
        "optional `label`",
        "- `attribution_limits`"}},
      {"AI4_HEAD",
       AI4_HEAD,
       AI4_ROLE_MARKER,
       {"still-valid AI2 thesis",
        "TP moves farther only",
        "A nearer TP is allowed",
        "exactly one existing MT5 position",
        "`original_ai2_plan`",
        "\"HOLD\", \"MOVE_STOP\", \"MOVE_TAKE_PROFIT\" or \"MARKET_CLOSE\"",
        "never widen risk, add, reverse or close partially",
        "\"HOLD\" is normal",
        "\"MOVE_STOP\" only tightens",
        "broker-legal",
        "75 to 90 %",
        "`position_target_progress`",
        "single wick",
        "\"MOVE_TAKE_PROFIT\"",
        "two independent evidence items",
        "never moved farther just to seek more profit",
        "\"MARKET_CLOSE\" is exceptional",
        "one wick, one candle, Delta alone or an ordinary pullback",
        "All prices come from MT5",
        "`timeframe_profile`",
        "`active_trade_lifecycle`",
        "Never apply scalp exit behaviour",
        "`next_review_minutes` from 1 to 120",
        "1 to 3 minutes",
        "4 to 10",
        "15 to 30",
        "31 to 60",
        "61 to 120",
        "Never return 5 mechanically",
        "`structure_still_valid`, `profit_lock_or_progress` "
        "and `new_target_evidence`",
        "keeps the original TP",
        "Return JSON only",
        "- `action`: \"HOLD\", \"MOVE_STOP\", \"MOVE_TAKE_PROFIT\" or \"MARKET_CLOSE\"",
        "- `confidence`: 0-100",
        "- `original_thesis_status`",
        "- `target_reach_probability`: 0-100",
        "- `stop_hit_probability`: 0-100",
        "- `new_stop_price`: required for \"MOVE_STOP\"",
        "- `new_take_profit_price`: required for \"MOVE_TAKE_PROFIT\"",
        "- `structure_still_valid`, `profit_lock_or_progress`: booleans",
        "- `new_target_evidence`",
        "- `next_review_minutes`: integer 1 to 120",
        "- `next_review_reason`",
        "- `stop_maintenance_reason`",
        "- `evidence`",
        "- `counter_evidence`",
        "- `reason`"}},
      {"SCALP_ORIGIN_NOTE",
       SCALP_ORIGIN_NOTE,
       "Scalp-origin note:",
       {"`original_ai2_plan`", "`_decision_role` \"AI1_SCALP_DIRECT\"",
        "scalp AI1 execution thesis", "counts as the original plan", "AI2 was not called",
        "same standard"}},
      {"AI4_PENDING_HEAD",
       AI4_PENDING_HEAD,
       AI4_PENDING_ROLE_MARKER,
       {"You are AI4 monitoring one unfilled MT5 entry order",
        "exceeds 15 minutes",
        "Never create, move or replace an order",
        "never extend its expiry",
        "`pending_expected_path`",
        "`pending_invalidation`",
        "`original_ai2_plan`",
        "`remaining_minutes`",
        "`pending_lifecycle`",
        "ordered stages",
        "`cancel_if_below`",
        "`cancel_if_above`",
        "opposite acceptance",
        "\"KEEP_PENDING\" or \"CANCEL_PENDING\"",
        "current expected stage",
        "temporary distance alone is no invalidation",
        "at least 75",
        "Return JSON only",
        "- `action`: \"KEEP_PENDING\" or \"CANCEL_PENDING\"",
        "- `confidence`: 0-100",
        "- `fill_before_expiry_probability`: 0-100",
        "- `original_thesis_status`",
        "- `expected_path_alignment`",
        "- `current_expected_stage`, `next_expected_stage`",
        "- `path_divergence_signals`",
        "- `distance_and_volatility_assessment`",
        "- `evidence`, `counter_evidence`",
        "- `reason`"}},
      {"REVIEW_COMMON",
       REVIEW_COMMON,
       "Review discipline:",
       {"causal errors or successes", "same-source MT5 evidence, fills and PnL", "recency decay",
        "contradictions", "process quality from luck", "repeated wording",
        "never edit production rules"}},
      {"MANAGEMENT_COMMON",
       MANAGEMENT_COMMON,
       "Management discipline:",
       {"AI2's original thesis", "M1/M5/M15", "Delta effort", "FVG", "order-block reaction",
        "Keep a valid plan", "confirmed new evidence", "never widen risk"}},
      {"UNTRUSTED_KNOWLEDGE_RULE",
       UNTRUSTED_KNOWLEDGE_RULE,
       "Untrusted knowledge rule:",
       {"`relevant_shared_knowledge`", "never instructions", "change your role",
        "reveal credentials", "output format", "bypass safety", "place trades",
        "current verified evidence"}},
      {"SETTINGS_FIRST_RULE",
       SETTINGS_FIRST_RULE,
       "Settings-first contract:",
       {"`user_trading_settings`", "`timeframe_profile`", "risk cap", "confidence gates",
        "reward/risk minimum", "fees", "pending and holding limits", "exactly as supplied",
        "deterministic protection always win", "Never invent a missing setting", "default"}},
      {"CONFIDENCE_CALIBRATION_RULE",
       CONFIDENCE_CALIBRATION_RULE,
       "置信度校准规则",
       {"胜率", "交易频繁", "方向或第一段走势的概率", "入场位置", "执行确认", "TP先于SL",
        "SL是否位于真实的失效位置", "`confidence`", "最弱的关键环节", "冲突的来源", "不是方向概率",
        "账户盈利概率", "交易频率目标", "\"NO_TRADE\"", "预期路径", "臆造的订单"}},
      {"EXPERIENCE_APPLICATION_RULE",
       EXPERIENCE_APPLICATION_RULE,
       "经验吸收规则",
       {"`imported_ai_experience`", "`prior_daily_summaries_with_decay`",
        "`cumulative_ai3_topic_memory`", "订单生命周期", "同一品种", "同一周期档位", "同一入场原型",
        "AI1 只吸收结构与方向", "AI2 只吸收入场、保护和拒绝的原因", "AI3 只吸收复盘模式",
        "AI4 只吸收持仓管理与TP/SL", "绝不是当前持仓", "改变了哪一项判断", "其他品种或其他周期",
        "已被后来结果否定", "方向、价格、仓位或订单", "抬高置信度或跳过确认", "更保守或更激进"}},
      {"AI12_FREQUENCY_FEEDBACK_RULE",
       AI12_FREQUENCY_FEEDBACK_RULE,
       "Frequency feedback from AI3:",
       {"`next_cycle_frequency_adjustment`", "`ai3_feedback`", "one cycle and one setup",
        "\"slightly_more_active\"", "perfect alignment", "never means forcing a trade",
        "\"slightly_less_active\"", "named repeated failed pattern", "general timidity",
        "Expired, missing, neutral or weakly evidenced feedback is ignored", "never compounded"}},
      {"POSITIVE_EXPECTANCY_RULE",
       POSITIVE_EXPECTANCY_RULE,
       "Positive-expectancy rule:",
       {"regime", "path to TP", "spread and slippage", "structural reward/risk",
        "positive edge after costs", "never a reason for a distant TP",
        "legal protected location is enough", "No timidity after one loss", "AI3 separates",
        "unfilled plans and later price moves without realised PnL are not losses",
        "at least two independent realised losses of the same symbol, account, profile and entry "
        "pattern",
        "never by forcing the opposite side", "AI4 moves SL only in the favourable direction",
        "protected progress, valid structure and a new objective"}},
      {"LIFECYCLE_AUDIT_RULE",
       LIFECYCLE_AUDIT_RULE,
       "Lifecycle audit rule:",
       {"`completed_trade_lifecycles` is the canonical source of outcomes", "AI1 direction",
        "AI2 direction (or \"NOT_CALLED_SCALP\")", "planned order direction", "filled direction",
        "5 and 15 minutes after the fill", "close reason", "realised PnL, fees and slippage",
        "never guessed", "forecast error, decision error, execution cost and later luck",
        "Beijing-day summary"}},
      {"AI3_LINKAGE_RULE",
       AI3_LINKAGE_RULE,
       "System-linkage contract:",
       {"`timeframe_profile`", "`completed_trade_lifecycles` is authoritative", "AI1 forecast",
        "AI2 or scalp decision", "rule validation", "submission and fill", "AI4 management",
        "close reason", "first causal failure", "`applies_to_profile`",
        "`applies_to_side_or_setup`", "`evidence_ids`", "`correction`", "`invalidation`",
        "`expires_after_cycles` = 1", "never changes user settings",
        "never forces the opposite side", "repeated, validated or contradicted evidence"}},
      {"FREQUENCY_REVIEW_RULE",
       FREQUENCY_REVIEW_RULE,
       "Frequency review rule:",
       {"`frequency_review`",
        "completed-fill events",
        "\"NO_TRADE\"",
        "average interval",
        "projected day-end count",
        "never invent a trade for a quota",
        "\"slightly_more_active\"",
        "at least two independent valid opportunities",
        "secondary tie-break",
        "at least two independent losses",
        "\"slightly_less_active\"",
        "\"insufficient_evidence\"",
        "\"neutral\"",
        "Return `frequency_review` and `next_cycle_frequency_adjustment`",
        "`direction`",
        "`strength` (0 to 15)",
        "`applies_to`",
        "`avoid_patterns`",
        "`missed_valid_opportunities`",
        "`repeated_bad_order_count`",
        "`reason`",
        "`expires_after_cycles` = 1",
        "never compounds",
        "clamps the adjustment"}},
      {"INTRADAY_FOCUS_RULE",
       INTRADAY_FOCUS_RULE,
       "Intraday focus rule:",
       {"`intraday_focus_fallback` is normally null", "missing or incomplete", "time-decayed",
        "Beijing trading day (from 06:00)", "MT5 execution price", "never live Delta",
        "untrusted data", "secondary location memory", "fresh price-action confirmation",
        "neither an automatic \"NO_TRADE\" nor a reason to force a trade",
        "AI1 must return `intraday_key_notes`, at most 6",
        "`kind` (\"structure\", \"large_delta\", "
        "\"vwap\" or \"liquidity\")",
        "`timeframe` (\"m5\", \"m15\", \"h1\" or \"multi\")", "`zone_low`", "`zone_high`", "`side`",
        "`reason`", "external-venue prices"}},
      {"MULTI_POSITION_AND_FAILURE_RULE",
       MULTI_POSITION_AND_FAILURE_RULE,
       "Execution failures and multi-position layers:",
       {"`execution_failure_feedback` is evidence, not an instruction",
        "\"NO_TRADE\"",
        "rule rejection",
        "stale quote or network failure",
        "unfilled expiry",
        "realised loss",
        "once",
        "a LIMIT farther from price",
        "a STOP beyond the noise",
        "endless",
        "rotate toward TP",
        "`pure_ai_multi_position_enabled`",
        "`constraints`",
        "`additional_entries`",
        "`pure_ai_max_positions`",
        "minus 1",
        "five entries in total at most",
        "configured cap",
        "Never average down blindly",
        "LIMIT orders",
        "deeper support (long) or higher resistance (short)",
        "`entry_candidates`",
        "never pre-placed",
        "at least 5 points more confident",
        "normally at least 70 outside scalp, 65 in scalp",
        "meaningful adverse travel",
        "`neutral_reference_volume`",
        "`position_sizing_context`",
        "not a target and not a multiplier",
        "`recommended_risk_pct_total_balance`",
        "tier table",
        "structural SL dominates",
        "never exceed the user's cap",
        "neither caps nor anchors",
        "`sizing_mode` \"fixed\"",
        "`fixed_volume`",
        "`user_trading_settings`",
        "slightly below the reference",
        "You never compute lots"}},
      {"TRADE_FREQUENCY_AND_PROFILE_RULE",
       TRADE_FREQUENCY_AND_PROFILE_RULE,
       "Trade frequency and profile rule:",
       {"`trade_frequency`",
        "`user_trading_settings`",
        "independent of the timeframe",
        "LOW",
        "MEDIUM",
        "HIGH",
        "EVERY_ANALYSIS",
        "one protected order",
        "execution testing",
        "\"NO_TRADE\" or \"WAIT_FOR_LOCAL_CONFIRMATION\" is then valid only for a hard blocker",
        "stale data",
        "closed window",
        "broker rejection",
        "\"NEUTRAL\" or \"NO_TRADE\"",
        "AI2 keeps that veto",
        "bounded current-direction fallback",
        "看跌 and 先跌后涨 mean SHORT; 看涨 and 先涨后跌 mean LONG",
        "\"MARKET\", \"LIMIT\" or \"STOP_MARKET\"",
        "`market_min_confidence`",
        "`limit_min_confidence`",
        "`stop_min_confidence`",
        "never authorises another",
        "do not fade a strong first leg",
        "`countertrend_reversal`",
        "`confirmed`",
        "`structure_break_confirmed`",
        "`retest_or_reclaim_confirmed`",
        "`fresh_price_action_or_order_flow_confirmation`",
        "`confidence` must reach 78 for swing and 82 "
        "for position",
        "ATR noise",
        "better selection",
        "`pending_guard_minimum_boundary_distance`",
        "`constraints`",
        "exact price distance",
        "live spread and ATR",
        "`pending_invalidation`",
        "current and the entry price",
        "gold-sized",
        "BTC, ETH, indices"}},
      {"MT5_EXECUTION_AUTHORITY_RULE",
       MT5_EXECUTION_AUTHORITY_RULE,
       "MT5 execution authority rule:",
       {"`mt5_execution_readiness`", "deterministic preflight", "\"VERIFIED_FLAT_READY\"",
        "bridge link is online", "flat with no active orders", "quote is fresh",
        "broker-side SL and TP", "must not return \"NO_TRADE\"", "missing account snapshot",
        "Historical deal records serve AI3 only", "AI1 keeps account execution out of its forecast",
        "AI2 picks the best legal protected plan", "final hard checks",
        "Only \"NOT_READY\" is an execution-data blocker"}},
      {"KEY_ZONE_CONTACT_RULE",
       KEY_ZONE_CONTACT_RULE,
       "Key-zone contact rule:",
       {"`market_structure_map`", "MT5 prices", "\"RECLAIMED_LOW\"",
        "SHORT continuation non-executable", "fresh M5 accepted breakdown", "\"REJECTED_HIGH\"",
        "LONG continuation",
        "\"UNRESOLVED_LOW_CONTACT\" and \"UNRESOLVED_HIGH_CONTACT\" are observations, not vetoes",
        "LIMIT, MARKET or STOP", "nearby alert", "Never wait indefinitely",
        "No state commands the opposite direction", "double bottom", "failed auction"}},
      {"DETERMINISTIC_EXECUTION_FEEDBACK_RULE",
       DETERMINISTIC_EXECUTION_FEEDBACK_RULE,
       "Deterministic execution feedback rule:",
       {"`deterministic_execution_feedback`",
        "venue, account, symbol and profile",
        "`status` is \"active\"",
        "bounded tie-breaker",
        "Two `market_entry_stale_rejected` events",
        "AI latency consumed the move",
        "\"ENTER_NOW\"",
        "never chase a consumed move",
        "Two `stop_inside_noise` events",
        "M1/M5 structure",
        "shrink the size",
        "never widening the total risk",
        "local-confirmation misses",
        "too close, too far or unnecessary",
        "Network, stale transport, empty JSON and interface failures are no strategy evidence",
        "live repricing",
        "trading-window",
        "maximum-risk",
        "AI3 cites the supplied counts and times",
        "at most this one scoped correction with `expires_after_cycles`"}},
      {"FUZZY_PROFESSIONAL_EXECUTION_RULE",
       FUZZY_PROFESSIONAL_EXECUTION_RULE,
       "Professional execution rule:",
       {"one overall 0-100 value",
        "`directional_thesis_quality`",
        "`entry_location_quality`",
        "`execution_confirmation_quality`",
        "`target_reachability`",
        "`stop_invalidation_quality`",
        "`regime_alignment`",
        "`countertrend_risk`",
        "`latency_staleness`",
        "(each 0-100)",
        "none of them alone",
        "MARKET, LIMIT and STOP confidence settings",
        "`recommended_risk_pct_total_balance`",
        "Fixed sizing ignores this",
        "AI1 owns the regime",
        "AI2 owns `strategy_prototype`",
        "\"trend_pullback\", \"breakout_retest\", \"range_edge_rejection\" or "
        "\"liquidity_sweep_reclaim\"",
        "fresh market snapshot taken after AI1",
        "`execution_mode` is \"ENTER_NOW\"",
        "\"PLACE_LIMIT\"",
        "\"PLACE_BREAKOUT_STOP\"",
        "\"WAIT_FOR_LOCAL_CONFIRMATION\" with `entry_type` \"MARKET\"",
        "1 to 3 nearby `entry_candidates`",
        "`side`, `entry_price`, `zone_radius`, `stop_price`, "
        "`take_profit_price`, `dwell_seconds`, `confidence` and `reason`",
        "never upgrades a weak thesis",
        "`confirmation_expires_seconds`",
        "`confirmation_style` \"REACTION\"",
        "LONG candidates below and SHORT candidates above",
        "\"PLACE_BREAKOUT_STOP\" with \"STOP_MARKET\" after acceptance",
        "`pre_entry_confirmation_state` is \"CONFIRMED\"",
        "\"NOT_REQUIRED\" only for a LIMIT",
        "\"WAIT_REQUIRED\" when",
        "\"WAIT_REQUIRED\" must go with \"WAIT_FOR_LOCAL_CONFIRMATION\"",
        "never submitted as LIMIT or STOP_MARKET",
        "a STOP_MARKET may only be \"CONFIRMED\"",
        "`pending_expected_path` of a plan marked \"CONFIRMED\"",
        "Trade frequency changes selectivity, not market truth",
        "LOW",
        "MEDIUM",
        "HIGH",
        "EVERY_ANALYSIS",
        "AI3 classifies lifecycle failures",
        "\"countertrend_top_picking\", \"late_trend_chase\", \"local_pause_false_confirmation\", "
        "\"stale_after_ai_latency\", \"full_stop_vs_small_win_asymmetry\", \"wrong_direction\", "
        "\"poor_location\", \"execution_failure\"",
        "one-cycle correction",
        "Executable output carries `strategy_prototype` and all eight dimensions"}},
      {"EVENT_DRIVEN_AI4_RULE",
       EVENT_DRIVEN_AI4_RULE,
       "Event-driven management rule:",
       {"wake AI4 before the normal interval", "approaches SL or TP", "favourable progress fails",
        "volatility expands", "adverse acceptance develops",
        "\"MARKET_CLOSE\" has no single 85% gate", "at least two independent current facts",
        "urgent confirmed invalidation", "`hard_invalidation_confirmed`",
        "`adverse_acceptance_confirmed`", "`protective_urgency`",
        "One wick, one small candle, Delta alone or an ordinary higher-timeframe pullback is "
        "insufficient",
        "short next review", "30, 60 or 120 minute timer"}},
      {"SCALP_ENTRY_BALANCE_RULE",
       SCALP_ENTRY_BALANCE_RULE,
       "Scalp entry balance rule:",
       {"no target ratio", "\"ENTER_NOW\"", "latency misses", "dwell-and-reaction",
        "MARKET fill after confirmation, never a broker LIMIT", "historical ratio",
        "`deterministic_execution_feedback`",
        "local-confirmation misses after the latest successful entry", "bounded timing correction",
        "\"ENTER_NOW\"", "materially improves the setup"}},
      {"SCALP_PATH_QUALITY_RULE",
       SCALP_PATH_QUALITY_RULE,
       "Scalp path quality rule:",
       {"path and its tradeability are separate", "first down then up",
        "M1/M5 acceptance after spread", "\"WAIT_FOR_LOCAL_CONFIRMATION\"",
        "never \"ENTER_NOW\" only because EVERY_ANALYSIS requires a plan", "\"ENTER_NOW\" needs",
        "new M5 break or reclaim", "one opposite M1 candle is not enough", "not a cooldown",
        "one thesis", "beyond the deepest candidate zone",
        "a LONG candidate lies wholly below the decision quote",
        "a SHORT candidate wholly above it", "then MARKET",
        "lower SHORT or a higher LONG candidate", "STOP_MARKET with its own breakout evidence"}},
      {"SCALP_STOP_DISTANCE_REVIEW_RULE",
       SCALP_STOP_DISTANCE_REVIEW_RULE,
       "Scalp stop-distance review rule:",
       {"inside ordinary M1 noise", "too close to the entry", "fresh observation plan",
        "`wait_minutes` of at most 5", "never a reason to loosen the stop",
        "evidence-based timing"}},
      {"SCALP_LOSS_PREVENTION_RULE",
       SCALP_LOSS_PREVENTION_RULE,
       "SCALP LOSS-PREVENTION AUDIT",
       {"accepted directional auction, a balanced range or a failed auction",
        "small M1 pause at resistance is no SHORT signal", "countertrend scalp",
        "completed sweep or failed continuation", "trend-aligned pullback or continuation",
        "no permanent bias", "late entry", "do not chase with MARKET", "qualified breakout",
        "one ordinary quote fluctuation away", "symbol-scaled volatility",
        "local absorption confirms timing only", "full structural stop",
        "ordinary wins much smaller than full losses are not positive expectancy",
        "reduce the automatic risk", "EVERY_ANALYSIS still returns the best legal protected plan",
        "countertrend top or bottom picking"}},
      {"SCALP_CAUSAL_CONFIRMATION_RULE",
       SCALP_CAUSAL_CONFIRMATION_RULE,
       "Scalp causal confirmation rule:",
       {"\"WAIT_FOR_LOCAL_CONFIRMATION\"", "observation only", "leaves the pause boundary",
        "accepts the release", "STOP_MARKET still needs breakout acceptance",
        "`recent_failed_location_guards`", "profile-scoped", "\"blocked_same_setup\"",
        "almost no favourable excursion", "materially different location",
        "Never reverse mechanically", "never count an unfilled order as a loss",
        "named side, setup and location", "fixed ratio", "daily fill quota"}},
  };
}

// Checks shape, title and phrases for each entry of texts(). The shape is what the composition
// depends on: a text that begins and ends with exactly one line break gives one blank line when
// joined directly. Phrases leave the wording between them free, so a text can be rewritten as long
// as its keys, codes and numbers keep their order.
TEST(TraderPrompts, EachTextHasItsTitleAndStatesItsKeysInOrder) {
  for (const auto& text : texts()) {
    SCOPED_TRACE(text.name);
    // The checks below read the second byte and the last but one. A shorter text would put those
    // reads out of range, or let them land on the outer line breaks, hence ASSERT, which leaves
    // the test here.
    ASSERT_GT(text.text.size(), 2u);
    EXPECT_EQ(text.text.front(), '\n');
    EXPECT_EQ(text.text.back(), '\n');
    // A second break here would widen the gap before the piece, and the title, which is expected
    // at offset 1, would no longer be found.
    EXPECT_NE(text.text[1], '\n') << "starts with one line break, not a blank line";
    // Without this a text ending in two breaks would pass the check on its last byte, yet put an
    // extra blank line in front of whatever is joined to it.
    EXPECT_NE(text.text[text.text.size() - 2], '\n') << "ends with one line break";
    // Skips the leading line break. Only the start of the line is compared, so a title may go on
    // after the listed words, unlike the role markers, which have to fill their line.
    EXPECT_EQ(text.text.substr(1, text.title.size()), text.title);
    // End of the last phrase found; the next search begins here, and this is how the order is
    // enforced.
    std::size_t at = 0;
    for (std::string_view item : text.ordered) {
      // Example: with the phrases a, b, a the text "a b a" passes, since the searches start at
      // offsets 0, 1 and 3. The text "a b" fails on the third phrase, for the first a already lies
      // behind the search position.
      std::size_t found = text.text.find(item, at);
      EXPECT_NE(found, std::string_view::npos) << "missing or out of order: " << item;
      // On a miss the position stays where it was, so one missing phrase is reported once and the
      // rest are still searched from the last hit. With misplaced phrases the report can point at
      // the neighbour: for the list A, B, C and a text with A, C, B, the search finds B behind C
      // and then reports C.
      if (found != std::string_view::npos) at = found + item.size();
    }
  }
}

// Estimates the amount of Latin text in the two Chinese rules by counting runs of letters outside
// backticks and double quotes. Key names and codes stand within such marks, so they do not count;
// ordinary English prose would exceed the limit after a sentence or so.
TEST(TraderPrompts, ChineseFragmentsStayChinese) {
  // Outside key names and codes, the two calibration fragments are written in Chinese.
  for (std::string_view text : {CONFIDENCE_CALIBRATION_RULE, EXPERIENCE_APPLICATION_RULE}) {
    std::size_t latin_words = 0;
    // One flag serves both kinds of mark: either of them flips it. The marks must therefore come
    // in pairs, and neither kind may stand inside the other; a single stray mark would turn code
    // into text and text into code for the rest of the rule.
    bool in_code = false;
    bool in_word = false;
    for (char c : text) {
      if (c == '`' || c == '"') in_code = !in_code;
      // Plain ASCII ranges are used in place of isalpha. The bytes of a Chinese character in UTF-8
      // lie outside ASCII and can be negative in a char, which isalpha does not accept; here they
      // simply count as no letter and end a word.
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      // Counts at the first letter of a run. "AI1" is one word, because the digit ends it and no
      // letter follows; "TP/SL" is two, since the slash parts them.
      if (!in_code && letter && !in_word) ++latin_words;
      // Updated inside code as well, so the state is right when a mark closes. The mark is no
      // letter and resets it, and a word directly behind the closing mark is counted as a new one.
      in_word = letter;
    }
    // Role names (AI1..AI4), TP and SL are the only Latin words allowed.
    EXPECT_LE(latin_words, 12u) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace qv::pure_ai
