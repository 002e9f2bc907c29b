/*
 * Checks how a raw JSON answer becomes a trade plan or is turned down, together with the number
 * readers and the sizing blend that parsing relies on. The table tests start from a plan that
 * passes, change one or two fields and compare the full refusal text, so each row shows which rule
 * speaks first. Two failure kinds are kept apart throughout: a plan refusal with a fixed text, and
 * the general invalid-value error. The last part feeds seeded random plans through the same parser
 * and checks the rules that an accepted plan must keep. It also counts the outcomes, so that a
 * generator which stops reaching one of them fails the test.
 */
#include "rules/validation.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::rules {
namespace {

using foundation::ValueError;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Goes through text so that an expected price such as 99.5 is built as a decimal and never passes
// through a binary double.
Decimal D(const char* text) { return Decimal::from_string(text); }

// A long LIMIT plan below a current price of 100.
Json long_limit() {
  // Entry 99, stop 98 and target 102 give risk 1 and reward 3, well over the 0.5 floor, and 99
  // lies below 100 as a long LIMIT needs. Changing these numbers shifts the arithmetic behind many
  // rows below, for instance a target of 99.4 meaning a ratio of 0.4.
  return Json{{"action", "PLAN_LONG"}, {"entry_type", "LIMIT"},    {"entry_price", 99},
              {"stop_price", 98},      {"take_profit_price", 102}, {"confidence", 80}};
}

// The plan is taken by value, so the caller's copy stays as it was and calls can be nested to
// change several fields. A key that is absent is added, one that exists is overwritten.
Json with(Json plan, const std::string& key, Json value) {
  plan[key] = std::move(value);
  return plan;
}

// Removes the key altogether, which is a different input from setting it to null. Both forms are
// tested.
Json without(Json plan, const std::string& key) {
  plan.erase(key);
  return plan;
}

// Returns the refusal text, or an empty string when the plan is accepted, so comparing with ""
// asserts acceptance. Only plan refusals are caught: a plain ValueError leaves this function and
// fails the calling test instead of passing for a refusal.
std::string refusal(const Json& raw, const char* current = "100", bool allow_filled = false) {
  try {
    parse_trade_plan(raw, D(current), allow_filled);
  } catch (const PlanValidationError& e) {
    return e.what();
  }
  return "";
}

struct RefusalCase {
  const char* name;
  Json raw;
  const char* message;
};

TEST(ParseTradePlan, RefusesWithItsFixedTexts) {
  // One text covers an entry, stop or take-profit price that is missing, null, of the wrong type,
  // not finite, zero or negative. It says that one of these price fields is not a valid number.
  const char* kPrices = "入场、止损或止盈价格字段不是有效数字";
  // The mirror of the long plan, with risk 1 and reward 3. It names no entry type, yet the row
  // with entry 99.9 expects the maker LIMIT text, so a missing type is read as LIMIT.
  const Json short_limit{{"action", "PLAN_SHORT"},
                         {"entry_price", 101},
                         {"stop_price", 102},
                         {"take_profit_price", 98}};
  // Rows that aim at a late rule must pass the earlier ones. A short entry of 99.9 with stop 102
  // and target 98 still has reward 1.9 against risk 2.1, so only the current-price rule can refuse
  // it. A stop of 0 would also fail the ratio, 1.5 to 99, but the price text is expected, so
  // positivity is tested first. Triggers and limits equal to the current price are refused, which
  // makes those comparisons strict. A STOP_MARKET plan does not fall back to its entry price when
  // the trigger is missing.
  const std::vector<RefusalCase> cases = {
      {"unknown entry type", with(long_limit(), "entry_type", "ICEBERG"), "invalid entry type"},
      {"entry type not text", with(long_limit(), "entry_type", Json::array({1})),
       "invalid entry type"},
      {"missing entry", without(long_limit(), "entry_price"), kPrices},
      {"missing stop", without(long_limit(), "stop_price"), kPrices},
      {"null take profit", with(long_limit(), "take_profit_price", nullptr), kPrices},
      {"text entry", with(long_limit(), "entry_price", "ninety"), kPrices},
      {"boolean stop", with(long_limit(), "stop_price", true), kPrices},
      {"NaN text", with(long_limit(), "entry_price", "NaN"), kPrices},
      {"NaN number", with(long_limit(), "stop_price", kNan), kPrices},
      {"infinite take profit", with(long_limit(), "take_profit_price", kInf), kPrices},
      {"infinity text", with(long_limit(), "take_profit_price", "Infinity"), kPrices},
      {"zero stop", with(with(long_limit(), "stop_price", 0), "take_profit_price", 100.5), kPrices},
      {"negative stop", with(long_limit(), "stop_price", -5), kPrices},
      {"object entry", with(long_limit(), "entry_price", Json{{"p", 1}}), kPrices},
      {"stop market without trigger",
       with(with(long_limit(), "entry_type", "STOP_MARKET"), "entry_price", 101), kPrices},
      {"long order", with(long_limit(), "stop_price", 99.5),
       "long requires stop < entry < take profit"},
      {"long target below entry", with(long_limit(), "take_profit_price", 98.5),
       "long requires stop < entry < take profit"},
      {"short order", with(short_limit, "stop_price", 100.5),
       "short requires take profit < entry < stop"},
      {"reward below half", with(long_limit(), "take_profit_price", 99.4),
       "reward/risk must be at least 0.5"},
      {"long trigger at price",
       Json{{"action", "PLAN_LONG"},
            {"entry_type", "STOP_MARKET"},
            {"trigger_price", 100},
            {"stop_price", 99},
            {"take_profit_price", 103}},
       "long STOP_MARKET trigger must be above current price"},
      {"short trigger above price",
       Json{{"action", "PLAN_SHORT"},
            {"entry_type", "stop_market"},
            {"trigger_price", 100.5},
            {"stop_price", 101.5},
            {"take_profit_price", 97}},
       "short STOP_MARKET trigger must be below current price"},
      {"long limit at price",
       with(with(long_limit(), "entry_price", 100), "take_profit_price", 103),
       "long maker LIMIT entry must be below current price"},
      {"short limit below price", with(short_limit, "entry_price", "99.9"),
       "short maker LIMIT entry must be above current price"},
      {"risk text", with(long_limit(), "recommended_risk_pct_total_balance", "lots"),
       "推荐风险比例字段不是有效数字"},
      {"risk boolean", with(long_limit(), "recommended_risk_pct_total_balance", true),
       "推荐风险比例字段不是有效数字"},
      {"alert price text",
       Json{{"action", "NO_TRADE"},
            {"price_alert", {{"direction", "ABOVE"}, {"price", "soon"}, {"reason", "x"}}}},
       "价格提醒字段不是有效数字"},
  };
  for (const auto& c : cases) {
    // The whole text is compared, so rewording a message breaks its row. EXPECT lets the remaining
    // rows run, and the streamed name tells which one failed.
    EXPECT_EQ(refusal(c.raw), c.message) << c.name;
  }
}

TEST(ParseTradePlan, AcceptsALongLimitPlan) {
  Json raw = long_limit();
  // Surrounding spaces are dropped but the trailing zero must survive, which is why this price is
  // later compared as the text "99.50". The target in exponent form is compared by value:
  // 1.0250E+2 equals 102.5.
  raw["entry_price"] = " 99.50 ";
  raw["take_profit_price"] = "1.0250E+2";
  raw["expires_minutes"] = 30;
  raw["expected_holding_minutes"] = "90";
  raw["reason"] = "回踩支撑";
  raw["recommended_risk_pct_total_balance"] = "0.75";
  const TradePlan plan = parse_trade_plan(raw, D("100"));
  EXPECT_EQ(plan.action, "PLAN_LONG");
  EXPECT_EQ(plan.side, "LONG");
  EXPECT_EQ(plan.entry_type, "LIMIT");
  EXPECT_EQ(plan.entry_price->to_string(), "99.50");
  EXPECT_EQ(*plan.stop_price, D("98"));
  EXPECT_EQ(*plan.take_profit_price, D("102.5"));
  EXPECT_FALSE(plan.trigger_price.has_value());
  EXPECT_EQ(plan.expires_minutes, 30);
  EXPECT_EQ(plan.expected_holding_minutes, 90);
  EXPECT_DOUBLE_EQ(plan.confidence, 80.0);
  // The plan carries no quality or penalty keys, so the sizing confidence is the plain confidence
  // unchanged.
  EXPECT_DOUBLE_EQ(plan.sizing_confidence, 80.0);
  // The risk percentage is taken as written. Unlike a confidence, 0.75 is not read as a fraction
  // and scaled to 75.
  EXPECT_EQ(plan.recommended_risk_pct, D("0.75"));
  EXPECT_EQ(plan.reason, "回踩支撑");
  EXPECT_FALSE(plan.alert_price.has_value());
}

TEST(ParseTradePlan, ActionsAndSides) {
  // A general word such as TRADE, plan or entry takes its direction from the side, and becomes
  // NO_TRADE when the side is null or unknown. HOLD, null and a number give NO_TRADE even beside a
  // valid side. Letter case does not matter.
  const struct {
    Json action;
    Json side;
    const char* expected;
  } cases[] = {
      {"TRADE", "short", "PLAN_SHORT"},       {"plan", "LONG", "PLAN_LONG"},
      {"entry", "Long", "PLAN_LONG"},         {"TRADE", nullptr, "NO_TRADE"},
      {"TRADE", "FLAT", "NO_TRADE"},          {"HOLD", "LONG", "NO_TRADE"},
      {nullptr, "LONG", "NO_TRADE"},          {5, "LONG", "NO_TRADE"},
      {" plan_short ", "LONG", "PLAN_SHORT"},  // the side is not read with an explicit action
  };
  for (const auto& c : cases) {
    Json raw{{"action", c.action},
             {"side", c.side},
             {"entry_type", "MARKET"},
             {"stop_price", 0},
             {"take_profit_price", 0}};
    // The two prices must suit the expected direction, or the price order would refuse the plan
    // before its action could be compared. From a market entry at 100 both directions risk 2 for a
    // reward of 3. The NO_TRADE rows get the short prices, which are not tested there.
    const bool is_long = std::string(c.expected) == "PLAN_LONG";
    raw["stop_price"] = is_long ? 98 : 102;
    raw["take_profit_price"] = is_long ? 103 : 97;
    EXPECT_EQ(parse_trade_plan(raw, D("100")).action, c.expected) << raw.dump();
  }
}

// The stated entry of 50 lies below the stop of 98 and would break the price order if it were
// used. Acceptance at 100.25 therefore shows that a MARKET plan ignores it.
TEST(ParseTradePlan, MarketEntersAtTheCurrentPrice) {
  const Json raw{{"action", "PLAN_LONG"},
                 {"entry_type", "market"},
                 {"entry_price", 50},
                 {"stop_price", 98},
                 {"take_profit_price", 103}};
  const TradePlan plan = parse_trade_plan(raw, D("100.25"));
  EXPECT_EQ(plan.entry_type, "MARKET");
  EXPECT_EQ(*plan.entry_price, D("100.25"));
  // The price order and the 0.5 floor are tested against the current price.
  EXPECT_EQ(refusal(raw, "98"), "long requires stop < entry < take profit");
  EXPECT_EQ(refusal(raw, "101.5"), "reward/risk must be at least 0.5");  // 1.5 / 3.5
  // The current price becomes the entry here, so a current price of zero is refused with the same
  // text as a bad price field.
  EXPECT_EQ(refusal(raw, "0"), "入场、止损或止盈价格字段不是有效数字");
}

// The entry of 90 would break the short order, since it lies below the target of 96. With the
// trigger of 99 as entry the plan risks 1.5 for a reward of 3 and passes.
TEST(ParseTradePlan, StopMarketEntersAtItsTrigger) {
  const Json raw{{"action", "PLAN_SHORT"}, {"entry_type", "STOP_MARKET"},
                 {"entry_price", 90},      {"trigger_price", "99"},
                 {"stop_price", 100.5},    {"take_profit_price", 96}};
  const TradePlan plan = parse_trade_plan(raw, D("100"));
  EXPECT_EQ(*plan.entry_price, D("99"));
  EXPECT_EQ(*plan.trigger_price, D("99"));
}

TEST(ParseTradePlan, FilledEntriesSkipTheCurrentPriceChecks) {
  // Entry 101 is above the current price, but stop 98 and target 104 give a ratio of 3 to 3. The
  // current-price rule is thus the only one in the way, and the flag for filled entries lifts
  // exactly that one.
  const Json limit = with(with(long_limit(), "entry_price", 101), "take_profit_price", 104);
  EXPECT_EQ(refusal(limit), "long maker LIMIT entry must be below current price");
  EXPECT_EQ(refusal(limit, "100", true), "");
  // Trigger 99 is already below the current price of 100, which an unfilled long STOP_MARKET plan
  // may not have.
  const Json trigger{{"action", "PLAN_LONG"},
                     {"entry_type", "STOP_MARKET"},
                     {"trigger_price", 99},
                     {"stop_price", 98},
                     {"take_profit_price", 101}};
  EXPECT_EQ(refusal(trigger, "100", true), "");
  // The price order still holds for rebuilt plans.
  EXPECT_EQ(refusal(with(limit, "stop_price", 102), "100", true),
            "long requires stop < entry < take profit");
}

TEST(Probability, FractionsPercentsAndHostileValues) {
  // Numbers up to 1 are read as fractions and larger ones as percents, then held within 0 to 100:
  // 0.75 gives 75, 1 gives 100, 150 gives 100 and -5 gives 0. Text follows the same rule after
  // spaces and a trailing percent sign are removed. Null, blank text, booleans and empty
  // containers count as missing and give 0.
  const struct {
    Json value;
    double expected;
  } cases[] = {
      {0.75, 75},  {75, 75},     {1, 100},           {1.0, 100},          {0.5, 50}, {0, 0},
      {"0.8", 80}, {" 85 ", 85}, {"85%", 85},        {150, 100},          {-5, 0},   {nullptr, 0},
      {"", 0},     {false, 0},   {true, 0},          {kNan, 0},           {kInf, 0}, {-kInf, 0},
      {"nan", 0},  {"inf", 0},   {Json::array(), 0}, {Json::object(), 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(_probability(c.value), c.expected) << c.value.dump();
  // As a risk, what cannot be known is the worst case; the rest reads the same.
  for (const Json& unknown : {Json(kNan), Json(kInf), Json(-kInf), Json("nan"), Json("-inf%")}) {
    EXPECT_DOUBLE_EQ(_probability(unknown, foundation::Probability::Risk), 100) << unknown.dump();
  }
  for (const auto& c : cases) {
    // Values that are not finite were checked above as 100 and would contradict the expected 0 of
    // this table. The number test comes first because reading a double out of text, null or a
    // container would throw.
    if (c.value.is_number() && !std::isfinite(c.value.get<double>())) continue;
    if (c.value == "nan" || c.value == "inf") continue;
    EXPECT_DOUBLE_EQ(_probability(c.value, foundation::Probability::Risk), c.expected)
        << c.value.dump();
  }
  // Content that cannot be read as a number throws, whereas empty content reads as 0. An array
  // holding 80 therefore fails while an empty array passes, and "80 percent" fails although "85%"
  // is accepted.
  for (const Json& bad : {Json("high"), Json("80 percent"), Json::array({80}), Json{{"p", 80}}}) {
    EXPECT_THROW(_probability(bad), ValueError) << bad.dump();
  }
}

TEST(ParseTradePlan, ConfidenceRule) {
  EXPECT_DOUBLE_EQ(parse_trade_plan(with(long_limit(), "confidence", 0.75), D("100")).confidence,
                   75);
  EXPECT_DOUBLE_EQ(parse_trade_plan(with(long_limit(), "confidence", 1), D("100")).confidence, 100);
  // A boolean is no number: missing, not 100 %.
  EXPECT_DOUBLE_EQ(parse_trade_plan(with(long_limit(), "confidence", true), D("100")).confidence,
                   0);
  // Non-numeric text is the general invalid-value failure, not a plan refusal.
  try {
    parse_trade_plan(with(long_limit(), "confidence", "high"), D("100"));
    // Reached only when nothing was thrown. The refusal handler stands before the general one so
    // that a refusal is reported even if it could also be caught as a ValueError.
    ADD_FAILURE() << "no failure";
  } catch (const PlanValidationError&) {
    ADD_FAILURE() << "a plan refusal";
  } catch (const ValueError&) {
  }
  // Confidence is read for NO_TRADE as well, so unreadable text fails there too, although the
  // entry prices of such a plan are not tested.
  EXPECT_THROW(parse_trade_plan(Json{{"action", "NO_TRADE"}, {"confidence", "high"}}, D("100")),
               ValueError);
}

TEST(BoundedInt, TruncatesClampsAndDefaults) {
  // A fraction is cut toward zero and the result is then held within the bounds: 2.9 gives 2,
  // while -3.7 gives -3 and then 1. Unreadable, missing, boolean and non-finite values give the
  // default of 10 and not a bound. Finite values too large for the integer type, such as 1e300 or
  // the largest unsigned number, must end at 1440, so they cannot simply be cast first, which
  // might wrap or be undefined.
  const struct {
    Json value;
    long long expected;
  } cases[] = {
      {"2.9", 2},
      {2.9, 2},
      {0, 1},
      {5000, 1440},
      {"soon", 10},
      {nullptr, 10},
      {true, 10},
      {false, 10},
      {kNan, 10},
      {kInf, 10},
      {"", 10},
      {-3.7, 1},
      {1e300, 1440},
      {-1e300, 1},
      {" 45 ", 45},
      {Json::array({5}), 10},
      {Json(std::numeric_limits<unsigned long long>::max()), 1440},
  };
  for (const auto& c : cases) {
    // The arguments after the value are the default, the lower bound and the upper bound, in that
    // order.
    EXPECT_EQ(_bounded_int(c.value, 10, 1, 1440), c.expected) << c.value.dump();
  }
}

// The wait of "2.9" minutes arrives in expires_minutes as 2, and the alert direction is turned to
// upper case. Entry type and side stay empty because no order is described.
TEST(ParseTradePlan, NoTradeKeepsItsWaitAndAlert) {
  Json raw{{"action", "NO_TRADE"},
           {"wait_minutes", "2.9"},
           {"confidence", 0.6},
           {"reason", "等待回踩"},
           {"entry_price", "garbage is not tested"},
           {"price_alert", {{"direction", "above"}, {"price", "101.5"}, {"reason", "突破"}}}};
  const TradePlan plan = parse_trade_plan(raw, D("100"));
  EXPECT_EQ(plan.action, "NO_TRADE");
  EXPECT_EQ(plan.side, "");
  EXPECT_EQ(plan.entry_type, "");
  EXPECT_EQ(plan.expires_minutes, 2);
  EXPECT_DOUBLE_EQ(plan.confidence, 60);
  EXPECT_EQ(plan.reason, "等待回踩");
  EXPECT_EQ(*plan.alert_price, D("101.5"));
  EXPECT_EQ(plan.alert_direction, "ABOVE");
  EXPECT_EQ(plan.alert_reason, "突破");
  EXPECT_FALSE(plan.entry_price.has_value());
}

TEST(ParseTradePlan, AlertsThatCannotWakeAreDroppedWhole) {
  // An alert must lie strictly ahead of the current price: over it for ABOVE, under it for BELOW.
  // Price -3 with BELOW meets that condition, so only the rule that prices are above zero drops
  // it. A blank or null price counts as absent and drops the alert quietly, while unreadable text
  // such as "soon" refuses the whole plan.
  const struct {
    const char* name;
    Json alert;
  } cases[] = {
      {"above below the price", {{"direction", "ABOVE"}, {"price", 99}, {"reason", "r"}}},
      {"above at the price", {{"direction", "ABOVE"}, {"price", "100.0"}, {"reason", "r"}}},
      {"below above the price", {{"direction", "BELOW"}, {"price", 100.5}, {"reason", "r"}}},
      {"direction without price", {{"direction", "BELOW"}, {"reason", "r"}}},
      {"direction with null price", {{"direction", "BELOW"}, {"price", nullptr}, {"reason", "r"}}},
      {"direction with blank price", {{"direction", "BELOW"}, {"price", " "}, {"reason", "r"}}},
      {"price not above zero", {{"direction", "BELOW"}, {"price", -3}, {"reason", "r"}}},
      {"unknown direction", {{"direction", "SIDEWAYS"}, {"price", 101}, {"reason", "r"}}},
      {"no direction", {{"price", 101}, {"reason", "r"}}},
  };
  for (const auto& c : cases) {
    const TradePlan plan =
        parse_trade_plan(Json{{"action", "NO_TRADE"}, {"price_alert", c.alert}}, D("100"));
    // Price, direction and reason are cleared together, so a reader of the plan never finds a
    // direction or reason left over from a dropped alert.
    EXPECT_FALSE(plan.alert_price.has_value()) << c.name;
    EXPECT_EQ(plan.alert_direction, "") << c.name;
    EXPECT_EQ(plan.alert_reason, "") << c.name;
  }
  const TradePlan not_object =
      parse_trade_plan(Json{{"action", "NO_TRADE"}, {"price_alert", "above 101"}}, D("100"));
  EXPECT_FALSE(not_object.alert_price.has_value());
}

TEST(ParseTradePlan, KeepsAtMostFiveWellFormedAdditionalEntries) {
  // The limit counts the elements looked at, not those kept. Of the first five, the plain text,
  // the entry without a target and the OCO entry are dropped, leaving two. Dropped elements do not
  // make room for the sixth, whose confidence could not be read as a number.
  Json entries = Json::array();
  entries.push_back("not an object");
  // Type and prices are normalised to text, so 98.5 becomes "98.5" and "limit" becomes "LIMIT".
  // Empty text and null both end as an absent optional, and the unknown key has no effect.
  entries.push_back({{"entry_type", "limit"},
                     {"entry_price", 98.5},
                     {"stop_price", "97"},
                     {"take_profit_price", 102},
                     {"thesis", "更深支撑"},
                     {"confirmation", ""},
                     {"trigger_price", nullptr},
                     {"confidence", 0.8},
                     {"extra", 1}});
  entries.push_back({{"entry_type", "LIMIT"}, {"entry_price", 98}, {"stop_price", 97}});
  entries.push_back({{"entry_type", "OCO"}, {"stop_price", 97}, {"take_profit_price", 102}});
  // The entry price may be missing, unlike stop and target. The confidence of 250 is capped at
  // 100.
  entries.push_back({{"entry_type", "LIMIT"},
                     {"stop_price", 97},
                     {"take_profit_price", 102},
                     {"confidence", 250}});
  entries.push_back({{"entry_type", "LIMIT"},
                     {"stop_price", 97},
                     {"take_profit_price", 102},
                     {"confidence", "high"}});  // the sixth element is not looked at
  const TradePlan plan =
      parse_trade_plan(with(long_limit(), "additional_entries", entries), D("100"));
  // ASSERT is needed here because the lines below index both entries and would read past the end
  // of a shorter list.
  ASSERT_EQ(plan.additional_entries.size(), 2u);
  const AdditionalEntry& first = plan.additional_entries[0];
  EXPECT_EQ(first.entry_type, "LIMIT");
  EXPECT_EQ(first.entry_price, "98.5");
  EXPECT_EQ(first.stop_price, "97");
  EXPECT_EQ(first.take_profit_price, "102");
  EXPECT_EQ(first.thesis, "更深支撑");
  EXPECT_FALSE(first.confirmation.has_value());
  EXPECT_FALSE(first.trigger_price.has_value());
  EXPECT_DOUBLE_EQ(first.confidence, 0.8);  // not scaled here
  EXPECT_DOUBLE_EQ(plan.additional_entries[1].confidence, 100);
  EXPECT_FALSE(plan.additional_entries[1].entry_price.has_value());
}

TEST(CompositeSizingConfidence, BlendsQualitiesAndPenalties) {
  // The rows fit one formula: 0.4 of the fallback plus 0.6 of the mean quality, times 1 minus the
  // mean penalty over 140, with that factor not going below 0.35. In the worked example the
  // qualities 70 and 90 average 80, the blend is 32 + 48 = 80, and a penalty of 35 takes a
  // quarter, leaving 60. Without any readable quality the fallback stands alone. A penalty of 100
  // would leave a factor of about 0.29, so the floor applies and 80 becomes 28.
  const struct {
    const char* name;
    Json raw;
    double fallback;
    double expected;
  } cases[] = {
      {"worked example",
       {{"directional_thesis_quality", 70}, {"regime_alignment", 0.9}, {"countertrend_risk", 35}},
       80,
       60},
      {"all qualities zero",
       {{"directional_thesis_quality", 0},
        {"entry_location_quality", 0},
        {"execution_confirmation_quality", 0},
        {"target_reachability", 0},
        {"stop_invalidation_quality", 0},
        {"regime_alignment", 0}},
       100,
       40},
      {"no keys", Json::object(), 73, 73},
      {"unreadable values skipped",
       {{"entry_location_quality", "good"},
        {"target_reachability", true},
        {"regime_alignment", nullptr},
        {"stop_invalidation_quality", ""},
        {"latency_staleness", Json::array({1})}},
       73,
       73},
      {"penalty floor", {{"countertrend_risk", 100}, {"latency_staleness", 91}}, 80, 28},
      // An unknowable penalty is the full penalty, never none.
      {"infinite penalty", {{"countertrend_risk", kInf}}, 80, 28},
      {"NaN penalty text", {{"latency_staleness", "NaN"}}, 80, 28},
      {"infinite quality counts nothing",
       {{"directional_thesis_quality", kInf}, {"countertrend_risk", 0}},
       80,
       32},
      {"two penalties averaged",
       {{"countertrend_risk", 0.2}, {"latency_staleness", 0.5}},
       70,
       70 * (1 - 35.0 / 140)},
  };
  for (const auto& c : cases) {
    // The blend divides in binary floating point, so results are compared within a tiny tolerance
    // and not for equality.
    EXPECT_NEAR(_composite_sizing_confidence(c.raw, c.fallback), c.expected, 1e-9) << c.name;
  }
  // The worked example again, this time through the parser. The plan's own confidence of 80 serves
  // as the fallback and stays visible unchanged, while only the sizing value falls to 60.
  Json raw = long_limit();
  raw["directional_thesis_quality"] = 70;
  raw["regime_alignment"] = 90;
  raw["countertrend_risk"] = 35;
  const TradePlan plan = parse_trade_plan(raw, D("100"));
  EXPECT_DOUBLE_EQ(plan.confidence, 80);
  EXPECT_NEAR(plan.sizing_confidence, 60, 1e-9);
}

TEST(ParseTradePlan, AbsurdAndHugePriceTextIsRefusedQuickly) {
  // Three million digits took 15 s to read before being refused.
  const std::string digits(3'000'000, '7');
  // The clock starts after the long string is built, and both refusals share the limit of two
  // seconds. A steady clock is used because it does not jump when the system time is set.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal(with(long_limit(), "entry_price", digits)), "入场、止损或止盈价格字段不是有效数字");
  EXPECT_EQ(refusal(with(long_limit(), "stop_price", "0." + digits)),
            "入场、止损或止盈价格字段不是有效数字");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2.0);
  // A target of 1e13 would satisfy the long price order and the reward ratio, so only a limit on
  // size can refuse it. 1E-50 is above zero but would fail the price order, so the expected text
  // shows that the size limit is applied earlier.
  for (const Json& absurd : {Json("1e13"), Json(1e13), Json(2000000000000LL), Json("1E-50")}) {
    EXPECT_EQ(refusal(with(long_limit(), "take_profit_price", absurd)),
              "入场、止损或止盈价格字段不是有效数字")
        << absurd.dump();
  }
}

// Missing, null and blank all mean zero, while other unreadable text is refused. A negative value
// is kept with its sign and not raised to zero.
TEST(ParseTradePlan, RecommendedRiskIsOptional) {
  for (const Json& empty : {Json(nullptr), Json(""), Json("  ")}) {
    EXPECT_TRUE(
        parse_trade_plan(with(long_limit(), "recommended_risk_pct_total_balance", empty), D("100"))
            .recommended_risk_pct.is_zero());
  }
  EXPECT_TRUE(parse_trade_plan(long_limit(), D("100")).recommended_risk_pct.is_zero());
  EXPECT_EQ(
      parse_trade_plan(with(long_limit(), "recommended_risk_pct_total_balance", "-1.5"), D("100"))
          .recommended_risk_pct,
      D("-1.5"));
}

// An array around a valid plan is not unwrapped, and the bare text of an action is not taken for a
// plan.
TEST(ParseTradePlan, RefusesAnAnswerThatIsNoObject) {
  for (const Json& raw : {Json(nullptr), Json("PLAN_LONG"), Json::array({long_limit()})}) {
    EXPECT_THROW(parse_trade_plan(raw, D("100")), ValueError) << raw.dump();
  }
}

// --- Property tests: hostile answers never get through -------------------------------------

const std::set<std::string>& refusal_texts() {
  static const std::set<std::string> texts = {
      "价格提醒字段不是有效数字",
      "invalid entry type",
      "入场、止损或止盈价格字段不是有效数字",
      "long requires stop < entry < take profit",
      "short requires take profit < entry < stop",
      "reward/risk must be at least 0.5",
      "long STOP_MARKET trigger must be above current price",
      "short STOP_MARKET trigger must be below current price",
      "long maker LIMIT entry must be below current price",
      "short maker LIMIT entry must be above current price",
      "推荐风险比例字段不是有效数字"};
  return texts;
}

// All draws come from one generator, so a seed together with the order of calls fixes the whole
// sequence. Adding or moving a single draw changes every plan after it. The standard distributions
// may also give different numbers under another standard library.
class HostilePlans {
 public:
  explicit HostilePlans(unsigned seed) : rng_(seed) {}

  // The depth ends the recursion: containers below depth 2 hold further random values, those at
  // depth 2 are empty. Twelve of the sixteen outcomes have their own case and the other four yield
  // a usable price, so a quarter of the values are ordinary.
  Json value(int depth = 0) {
    switch (pick(16)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return kNan;
      case 3:
        return pick(2) ? kInf : -kInf;
      case 4:
        return static_cast<long long>(pick(2000)) - 1000;
      case 5:
        return std::numeric_limits<unsigned long long>::max();
      case 6:
        return uniform(-1e6, 1e6);
      case 7:
        return text();
      case 8:
        return depth < 2 ? Json::array({value(depth + 1), value(depth + 1)}) : Json::array();
      case 9:
        return depth < 2 ? Json{{"price", value(depth + 1)}} : Json::object();
      case 10:
        return uniform(0, 1);
      case 11:
        return 1e308;
      default:
        return price();
    }
  }

  // A price near the current price of 100, as a number or as text.
  Json price() {
    // Rounding to two places keeps the number equal in value to its text form, which prints two
    // decimals. The spaces around that text exercise trimming.
    const double p = std::round(uniform(90, 110) * 100) / 100;
    return pick(3) == 0 ? Json(fmt_price(p)) : Json(p);
  }

  // A plan that is mostly well formed, with now and then one hostile field, so
  // that the accepted road is walked as often as the refusals.
  Json plausible() {
    const bool is_long = pick(2) == 0;
    static const std::vector<std::string> types = {"LIMIT", "MARKET", "STOP_MARKET"};
    const std::string type = types[pick(types.size())];
    const double sign = is_long ? 1 : -1;
    const double away = uniform(0.01, 4);
    // A LIMIT entry must wait on the better side of the price and a STOP_MARKET entry on the far
    // side. For a long plan 1.5 away this gives 98.5 and 101.5, and for a short plan the two are
    // swapped.
    const double entry = type == "MARKET"  ? 100
                         : type == "LIMIT" ? 100 - sign * away
                                           : 100 + sign * away;
    // Entry and trigger carry the same price, so either type finds a usable one. The target
    // distance starts at zero while the stop can be up to 5 away, so some plans still fall under
    // the ratio floor: reward 1 against risk 4 is 0.25.
    Json raw{{"action", is_long ? "PLAN_LONG" : "PLAN_SHORT"},
             {"entry_type", type},
             {"entry_price", round2(entry)},
             {"trigger_price", round2(entry)},
             {"stop_price", round2(entry - sign * uniform(0.05, 5))},
             {"take_profit_price", round2(entry + sign * uniform(0.0, 8))},
             {"confidence", uniform(0, 1.2) > 1 ? Json(uniform(0, 100)) : Json(uniform(0, 1))},
             {"regime_alignment", uniform(0, 100)},
             {"latency_staleness", uniform(0, 100)}};
    if (pick(3) == 0) {
      static const std::vector<std::string> keys = {"entry_price",
                                                    "trigger_price",
                                                    "stop_price",
                                                    "take_profit_price",
                                                    "confidence",
                                                    "expires_minutes",
                                                    "recommended_risk_pct_total_balance",
                                                    "regime_alignment"};
      raw[keys[pick(keys.size())]] = value();
    }
    return raw;
  }

  // Half of the plans come from the well-formed generator. The rest choose each field
  // independently and often leave it out, which reaches combinations such as a trade without a
  // stop or a side without a known action.
  Json plan() {
    if (pick(2) == 0) return plausible();
    static const std::vector<Json> actions = {
        "PLAN_LONG", "PLAN_SHORT", "plan_long", "TRADE", "ENTRY",
        "NO_TRADE",  "HOLD",       nullptr,     true,    7};
    static const std::vector<Json> types = {"LIMIT", "MARKET", "STOP_MARKET", "stop_market", "OCO",
                                            nullptr, "",       false};
    Json raw = Json::object();
    raw["action"] = actions[pick(actions.size())];
    if (pick(2)) raw["side"] = pick(2) ? Json(pick(2) ? "LONG" : "short") : value();
    if (pick(4)) raw["entry_type"] = types[pick(types.size())];
    for (const char* key : {"entry_price", "trigger_price", "stop_price", "take_profit_price"}) {
      if (pick(6)) raw[key] = pick(4) ? price() : value();
    }
    for (const char* key : {"expires_minutes", "wait_minutes", "expected_holding_minutes",
                            "recommended_risk_pct_total_balance", "confidence",
                            "directional_thesis_quality", "countertrend_risk", "reason"}) {
      if (pick(3) == 0) raw[key] = pick(2) ? Json(uniform(0, 100)) : value();
    }
    if (pick(4) == 0)
      raw["price_alert"] = pick(2) ? Json{{"direction", pick(2) ? "ABOVE" : "BELOW"},
                                          {"price", pick(2) ? price() : value()}}
                                   : value();
    if (pick(4) == 0) {
      Json entries = Json::array();
      // Draws from zero to seven entries, so the list is at times longer than the five elements
      // that parsing looks at.
      for (int i = pick(8); i > 0; --i) {
        entries.push_back(pick(3) ? Json{{"entry_type", types[pick(types.size())]},
                                         {"entry_price", value()},
                                         {"stop_price", value()},
                                         {"take_profit_price", value()},
                                         {"confidence", value()}}
                                  : value());
      }
      raw["additional_entries"] = entries;
    }
    return raw;
  }

 private:
  // Gives an index from 0 to n - 1, both included. n must be at least 1, since n - 1 on an
  // unsigned zero would wrap to the largest value.
  int pick(std::size_t n) {
    return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_));
  }
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
  static double round2(double x) { return std::round(x * 100) / 100; }
  static std::string fmt_price(double p) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " %.2f ", p);
    return buffer;
  }
  Json text() {
    // Covers text that number readers often disagree on: exponents beyond the range of a double,
    // hexadecimal, digit separators, full-width digits, two decimal points, a bare leading or
    // trailing point, and bytes that are not valid UTF-8.
    static const std::vector<std::string> texts = {
        "",     " ",         "abc",  "1e400", "-0",     "0",      "1_000", "１００",
        "NaN",  "-Infinity", "100%", "0x10",  "1e-400", "99.5.5", "高",    std::string("\xff\xfe"),
        "+101", ".5",        "5."};
    return texts[pick(texts.size())];
  }
  std::mt19937 rng_;
};

// States what holds for a plan accepted without the flag for filled entries. With that flag the
// comparisons against the current price would not apply.
void check_accepted(const TradePlan& plan, const Decimal& current) {
  EXPECT_TRUE(plan.action == "NO_TRADE" || plan.action == "PLAN_LONG" ||
              plan.action == "PLAN_SHORT");
  EXPECT_GE(plan.confidence, 0.0);
  EXPECT_LE(plan.confidence, 100.0);
  EXPECT_GE(plan.sizing_confidence, 0.0);
  EXPECT_LE(plan.sizing_confidence, 100.0);
  EXPECT_GE(plan.expires_minutes, 1);
  EXPECT_LE(plan.expires_minutes, 1440);
  if (plan.action == "NO_TRADE") {
    EXPECT_FALSE(plan.entry_price.has_value());
    if (plan.alert_price) {
      EXPECT_GT(*plan.alert_price, Decimal());
      EXPECT_TRUE(plan.alert_direction == "ABOVE" ? *plan.alert_price > current
                                                  : *plan.alert_price < current);
    } else {
      EXPECT_EQ(plan.alert_direction, "");
    }
    // The checks below need prices that a NO_TRADE plan does not have, so its branch must end
    // here.
    return;
  }
  // On failure ASSERT leaves this function before the optionals are dereferenced. It does not end
  // the calling test, which looks for recorded failures itself.
  ASSERT_TRUE(plan.entry_price && plan.stop_price && plan.take_profit_price);
  const Decimal& entry = *plan.entry_price;
  const Decimal& stop = *plan.stop_price;
  const Decimal& target = *plan.take_profit_price;
  EXPECT_GT(stop, Decimal());
  EXPECT_GT(target, Decimal());
  if (plan.side == "LONG") {
    EXPECT_TRUE(stop < entry && entry < target);
  } else {
    EXPECT_EQ(plan.side, "SHORT");
    EXPECT_TRUE(target < entry && entry < stop);
  }
  // Both distances are taken without sign, so one line serves long and short plans.
  EXPECT_GE((target - entry).abs() / (entry - stop).abs(), D("0.5"));
  EXPECT_GE(plan.expected_holding_minutes, 5);
  EXPECT_LE(plan.expected_holding_minutes, 4320);
  EXPECT_LE(plan.additional_entries.size(), 5u);
  if (plan.entry_type == "LIMIT") {
    EXPECT_TRUE(plan.is_long() ? entry < current : entry > current);
  }
  if (plan.entry_type == "STOP_MARKET") {
    EXPECT_TRUE(plan.is_long() ? entry > current : entry < current);
    // Two optionals are equal only if both are empty or both hold equal values. The entry is known
    // to be set here, so this also requires a trigger.
    EXPECT_EQ(plan.trigger_price, plan.entry_price);
  }
  if (plan.entry_type == "MARKET") {
    EXPECT_EQ(entry, current);
  }
}

// Each plan must end in one of three ways: accepted, refused with a listed text, or rejected as an
// invalid value. Any other standard exception is a failure.
TEST(ParseTradePlanProperty, HostileAnswersGetOnlyTheKnownFailures) {
  HostilePlans plans(20261221);
  const Decimal current = D("100");
  int accepted = 0, trades = 0, refused = 0, invalid = 0;
  for (int i = 0; i < 4000; ++i) {
    const Json raw = plans.plan();
    try {
      const TradePlan plan = parse_trade_plan(raw, current);
      ++accepted;
      if (plan.is_trade()) ++trades;
      check_accepted(plan, current);
    } catch (const PlanValidationError& e) {
      ++refused;
      EXPECT_EQ(refusal_texts().count(e.what()), 1u) << e.what() << " for " << raw.dump();
    } catch (const ValueError&) {
      ++invalid;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected failure " << e.what() << " for " << raw.dump();
    }
    // Stops at the first plan that fails and prints it, since thousands of further plans could
    // repeat the same failure.
    if (HasFailure()) {
      ADD_FAILURE() << "plan: " << raw.dump();
      break;
    }
  }
  // The generator must reach every road, or the property says little.
  EXPECT_GT(trades, 100);
  EXPECT_GT(refused, 500);
  EXPECT_GT(invalid, 20);
  EXPECT_GT(accepted, 500);
}

}  // namespace
}  // namespace qv::rules
