/*
 * Guards the wording and layout of the prompt texts that are compiled into the program. One table
 * lists each text with its title and the phrases it must contain in order, and the first test
 * walks that table. The other two look at how the texts are put together: the four role cores each
 * end with the same reasoning loop, while the two knowledge texts contain none of it. An edit to a
 * prompt that drops, moves or repeats such a part fails here.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/concept_library.h"
#include "foundation/decision_core.h"
#include "foundation/single_trade_knowledge.h"

namespace qv::foundation {
namespace {

// Holds views and pointers, not copies, so what they refer to must outlive the case. The string
// literals and the prompt constants do.
struct CoreCase {
  const char* name;
  std::string_view text;
  const char* title;
  // Keys, codes and numbers the roles rely on, in the order the text states them.
  std::vector<std::string_view> ordered;
};

// Phrases are matched byte for byte, including case, quotes, backticks and the UTF-8 Chinese
// terms. Reordering a list here is only right when the prompt text itself has been reordered.
// Entries such as "\n2. Location" begin with a line break so that they match a rule's number at
// the start of a line and not a number inside a sentence.
std::vector<CoreCase> cores() {
  return {
      {"PROFESSIONAL_TRADER_COGNITION",
       PROFESSIONAL_TRADER_COGNITION,
       "Professional discretionary reasoning loop shared by all roles and venues:",
       {"checklist", "concise JSON", "observation", "inference", "ICT/SMC", "VWAP",
        "`relevant_shared_knowledge`", "untrusted", "unknown", "falsifiable", "AI3 memory"}},
      {"MARKET_REASONING_CORE",
       MARKET_REASONING_CORE,
       "Shared market-analysis capability contract:",
       {"V-shaped repair", "significant order-flow zone", "breakout-retest",
        "Delta measures aggressive pressure", "ATR", "strongest contrary evidence",
        "previous observation plan", "M1/M5", "M15/H1/H4", "feedback loop"}},
      {"TRADE_PLANNING_CORE",
       TRADE_PLANNING_CORE,
       "Shared one-trade decision capability contract:",
       {"`user_trading_settings`",
        "`constraints`",
        "\"MARKET\", \"LIMIT\" or \"STOP_MARKET\"",
        "`market_min_confidence`",
        "`limit_min_confidence`",
        "`stop_min_confidence`",
        "opposite direction",
        "why TP is more likely than SL",
        "Pass 1",
        "Pass 2",
        "\"NO_TRADE\"",
        "tick size, spread, profile ATR",
        "\"LIMIT\" is a pullback",
        "\"STOP_MARKET\" is for",
        "`observation_plan`",
        "`price_alert`",
        "5, 10 or 15 minutes",
        "gold-sized",
        "active observation",
        "pending lifecycle",
        "must-trade loop",
        "SL and TP"}},
      {"POSITION_MANAGEMENT_CORE",
       POSITION_MANAGEMENT_CORE,
       "Shared position-management capability contract:",
       {"\"HOLD\"", "Delta effort", "Never add, reverse, partially close or widen risk",
        "immediate market close is exceptional", "`position_target_progress`", "\"MARKET_CLOSE\"",
        "next review interval", "untrusted text"}},
      {"LEARNING_CORE",
       LEARNING_CORE,
       "Shared learning contract:",
       {"luck", "independent occurrences", "`topic_key`", "`daily_evidence_count`", "recency decay",
        "untrusted evidence"}},
      {"MARKET_CONCEPT_LIBRARY",
       MARKET_CONCEPT_LIBRARY,
       "Market concept library",
       {"checklist",
        "Delta",
        "Regime/structure: ",
        "上涨趋势",
        "更高高点(HH)",
        "Swing High",
        "ABC修正",
        "Measured Move",
        "Failure Swing",
        "Levels/price action: ",
        "支撑转换阻力",
        "Demand Zone",
        "Pin Bar",
        "吞没形态(Engulfing)",
        "Acceptance",
        "Rejection",
        "Breakout/liquidity/SMC: ",
        "回踩确认",
        "止损猎杀(Stop Hunt)",
        "BOS",
        "CHoCH",
        "MSS",
        "FVG",
        "Order Block",
        "Displacement",
        "Inducement",
        "Volume/order flow: ",
        "Cumulative Delta",
        "Volume Profile",
        "POC",
        "VAH",
        "VAL",
        "吸收(Absorption)",
        "Footprint",
        "DOM",
        "VWAP",
        "Open Interest",
        "Funding Rate",
        "量价背离",
        "Volatility/momentum: ",
        "ATR扩张",
        "波动率收缩",
        "Compression",
        "Expansion",
        "Momentum Shift",
        "Directional Efficiency",
        "趋势衰竭",
        "超买",
        "超卖",
        "Auction/Wyckoff/behavior: ",
        "价格发现",
        "Balance",
        "Imbalance",
        "Mean Reversion",
        "Auction Market Theory(AMT)",
        "Wyckoff累积",
        "Spring",
        "Upthrust",
        "Sign of Strength(SOS)",
        "Traps/sentiment/positioning: ",
        "多头陷阱",
        "诱空",
        "获利回吐",
        "逼空(Short Squeeze)",
        "Liquidation Cascade",
        "风险偏好",
        "Gaps/divergence/session: ",
        "跳空缺口",
        "Exhaustion Gap",
        "开盘驱动",
        "Hidden Divergence",
        "Regular Divergence",
        "Interpretation discipline",
        "option/Gamma",
        "OHLCV"}},
      {"SINGLE_TRADE_KNOWLEDGE",
       SINGLE_TRADE_KNOWLEDGE,
       "Single-position trading knowledge and discipline for XAUUSDT",
       {"\n1. Process before outcome",
        "\n2. Location",
        "\n3. Structure and path",
        "\n4. Breakouts",
        "CHoCH",
        "MSS",
        "\n5. Delta",
        "Binance taker Delta",
        "\n6. Entry choice",
        "\"MARKET\"",
        "\"LIMIT\"",
        "\n7. Stop",
        "AI4",
        "\n8. Target",
        "\n9. Management",
        "\n10. One attempt and cooldown",
        "\n11. Limits",
        "\n12. Evidence quality",
        "POC",
        "right-side confirmation",
        "waiting as a required action"}},
  };
}

TEST(PromptCores, EachTextStartsAndEndsWithALineBreakAndKeepsItsOrder) {
  for (const auto& core : cores()) {
    SCOPED_TRACE(core.name);
    // Stops the test for a text too short to hold anything between its two line breaks; front,
    // back and substr(1) below rely on it.
    ASSERT_GT(core.text.size(), 2u);
    EXPECT_EQ(core.text.front(), '\n');
    EXPECT_EQ(core.text.back(), '\n');
    // Position 1 skips the leading line break. substr shortens itself at the end of the text, so a
    // short text compares unequal and does not throw.
    EXPECT_EQ(core.text.substr(1, std::string_view(core.title).size()), core.title);
    // The search position only moves forward, which is what enforces the order. If "checklist" is
    // found at 100, the next phrase is searched from 109, so a phrase that occurs only earlier
    // counts as missing.
    std::size_t at = 0;
    for (std::string_view item : core.ordered) {
      std::size_t found = core.text.find(item, at);
      EXPECT_NE(found, std::string_view::npos) << "missing or out of order: " << item;
      // After a miss the position stays where it was, so the remaining phrases are still checked
      // and one run reports each gap.
      if (found != std::string_view::npos) at = found + item.size();
    }
  }
}

TEST(PromptCores, RoleCoresEndWithTheWholeReasoningLoop) {
  const std::string_view loop = PROFESSIONAL_TRADER_COGNITION;
  for (std::string_view core :
       {MARKET_REASONING_CORE, TRADE_PLANNING_CORE, POSITION_MANAGEMENT_CORE, LEARNING_CORE}) {
    // Sizes are unsigned: without this check the subtractions below could wrap around. It must be
    // strictly greater, because the last check reads the character just before the loop.
    ASSERT_GT(core.size(), loop.size());
    EXPECT_EQ(core.substr(core.size() - loop.size()), loop);
    // find returns the first match, so getting the final position means that no earlier copy
    // exists.
    EXPECT_EQ(core.find(loop), core.size() - loop.size()) << "exactly once";
    // The own part ends with a line break too, so the loop starts a new paragraph.
    EXPECT_EQ(core[core.size() - loop.size() - 1], '\n');
  }
  // The loop belongs to the role cores alone: the knowledge texts that prompts
  // embed beside a core carry none of it, not even its title, so a prompt's
  // copies of the loop are exactly the ones it appends on purpose.
  const std::string_view title = "Professional discretionary reasoning loop";
  // Steps on by one character after a match, so overlapping matches would be counted too.
  const auto occurrences = [](std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  // The title must occur once in the loop itself; otherwise a count of one in a role core would
  // not stand for one copy of the loop.
  EXPECT_EQ(occurrences(loop, title), 1u);
  for (std::string_view core :
       {MARKET_REASONING_CORE, TRADE_PLANNING_CORE, POSITION_MANAGEMENT_CORE, LEARNING_CORE}) {
    EXPECT_EQ(occurrences(core, title), 1u);
  }
  for (std::string_view knowledge : {MARKET_CONCEPT_LIBRARY, SINGLE_TRADE_KNOWLEDGE}) {
    EXPECT_EQ(occurrences(knowledge, title), 0u);
    // Starts after the loop's leading line break, so a copy that was joined on without it would be
    // found as well. The 200 counts bytes.
    EXPECT_EQ(knowledge.find(loop.substr(1, 200)), std::string_view::npos);
  }
}

TEST(PromptCores, BulletAndRuleCountsMatchTheirShape) {
  // Counts lines that begin with a dash and a space. Because the line break is part of the
  // pattern, a dash inside a sentence is not counted.
  auto bullets = [](std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("\n- "); at != std::string_view::npos;
         at = text.find("\n- ", at + 1)) {
      ++n;
    }
    return n;
  };
  // The role cores include the loop's bullets, so their expected totals are their own bullets plus
  // these: 8 + 6 = 14 for market reasoning, 12 + 6 = 18 for planning. A bullet added to the loop
  // therefore changes only the 6 below.
  const std::size_t loop = bullets(PROFESSIONAL_TRADER_COGNITION);
  EXPECT_EQ(loop, 6u);
  EXPECT_EQ(bullets(MARKET_REASONING_CORE), 8u + loop);
  EXPECT_EQ(bullets(TRADE_PLANNING_CORE), 12u + loop);
  EXPECT_EQ(bullets(POSITION_MANAGEMENT_CORE), 7u + loop);
  EXPECT_EQ(bullets(LEARNING_CORE), 4u + loop);
  // The first test finds rules 1 to 12 in order; the absence of a thirteenth fixes the number of
  // rules at twelve.
  EXPECT_EQ(SINGLE_TRADE_KNOWLEDGE.find("\n13. "), std::string_view::npos);
}

}  // namespace
}  // namespace qv::foundation
