/*
 * Checks how outside values become exact decimals and how a trade plan is written back as JSON.
 * The first two tests feed numbers, text and other JSON kinds to read_decimal and DecimalInput,
 * and pin which are accepted, refused, or told apart as non-finite or non-numeric. The last test
 * fills a TradePlan with such decimals and checks that its JSON keeps their digits as text. The
 * tests share only two double constants and no mutable state.
 */
#include "rules/models.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace qv::rules {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ReadDecimal, ExactFromNumbersAndText) {
  // A double is read by its short decimal form, so 0.1 gives exactly 0.1 and not its long binary
  // expansion. Text keeps its trailing zero, as in 2650.50, but loses surrounding blanks, here
  // also a full-width and a no-break space. Booleans and null are refused rather than read as 1 or
  // 0.
  const struct {
    Json value;
    std::optional<std::string> text;  // to_string of the result; nullopt: refused
  } cases[] = {
      {2650, "2650"},
      {2650.5, "2650.5"},
      {0.1, "0.1"},
      {" 2650.50 ", "2650.50"},
      {"\u30002650.5\u00a0", "2650.5"},
      {"1.2E+3", "1.2E+3"},
      {"-0.5", "-0.5"},
      {Json(999999999999ULL), "999999999999"},
      {"999999999999.99", "999999999999.99"},
      {"0.000000012345", "1.2345E-8"},
      {"1E-40", "1E-40"},
      // Absurd for any price, size or balance: 10^12 or more, or over 40 digits written out.
      {Json(std::numeric_limits<unsigned long long>::max()), std::nullopt},
      {Json(1000000000000LL), std::nullopt},
      {1e300, std::nullopt},
      {"1e12", std::nullopt},
      {"-1E+15", std::nullopt},
      {"1E-41", std::nullopt},
      {"0." + std::string(40, '0') + "1", std::nullopt},
      {std::string(41, '1'), std::nullopt},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
      {kNan, std::nullopt},
      {kInf, std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"12abc", std::nullopt},
      {"1_000", std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = read_decimal(c.value);
    // ASSERT ends the test on a mismatch, so c.text holds a value whenever it is dereferenced
    // below.
    ASSERT_EQ(value.has_value(), c.text.has_value()) << c.value.dump();
    if (value) {
      EXPECT_EQ(value->to_string(), *c.text) << c.value.dump();
    }
  }
  EXPECT_TRUE(is_non_finite_text(" -inf "));
  EXPECT_TRUE(is_non_finite_text("NaN"));
  EXPECT_FALSE(is_non_finite_text("12"));
  EXPECT_FALSE(is_non_finite_text("abc"));
}

TEST(DecimalInput, ReadsEveryNumberForm) {
  EXPECT_EQ(DecimalInput(2.5).finite(), Decimal::from_string("2.5"));
  EXPECT_EQ(DecimalInput(7).finite(), Decimal(7));
  EXPECT_EQ(DecimalInput("0.01").finite(), Decimal::from_string("0.01"));
  EXPECT_EQ(DecimalInput(Json(3)).finite(), Decimal(3));
  EXPECT_FALSE(DecimalInput(kNan).finite());
  EXPECT_FALSE(DecimalInput(kInf).finite());
  EXPECT_FALSE(DecimalInput(Json(true)).finite());
  EXPECT_TRUE(DecimalInput("abc").non_numeric_text());
  EXPECT_FALSE(DecimalInput("inf").non_numeric_text());  // a number, only not finite
  EXPECT_FALSE(DecimalInput(Json(nullptr)).non_numeric_text());
  // Unreadable input becomes zero here, so a caller that must tell it from a real zero has to ask
  // finite() first.
  EXPECT_TRUE(DecimalInput("abc").or_zero().is_zero());
}

TEST(TradePlanRecord, JsonFormWritesDecimalsAsText) {
  TradePlan plan;
  plan.action = "PLAN_SHORT";
  plan.side = "SHORT";
  plan.entry_type = "STOP_MARKET";
  plan.entry_price = Decimal::from_string("2650.50");
  plan.trigger_price = plan.entry_price;
  plan.stop_price = Decimal::from_string("2655");
  plan.take_profit_price = Decimal::from_string("2640.0");
  plan.confidence = 81.5;
  plan.recommended_risk_pct = Decimal::from_string("0.75");
  plan.reason = "跌破支撑";
  AdditionalEntry entry;
  entry.entry_type = "LIMIT";
  entry.entry_price = "2652";
  entry.stop_price = "2656";
  entry.take_profit_price = "2641";
  entry.confidence = 0.8;
  plan.additional_entries.push_back(entry);
  const Json expected = Json::parse(R"({
    "action": "PLAN_SHORT", "side": "SHORT", "entry_type": "STOP_MARKET",
    "entry_price": "2650.50", "stop_price": "2655", "take_profit_price": "2640.0",
    "trigger_price": "2650.50", "expires_minutes": 10, "confidence": 81.5,
    "sizing_confidence": 0.0, "recommended_risk_pct": "0.75", "expected_holding_minutes": 30,
    "reason": "跌破支撑", "alert_price": null, "alert_direction": "", "alert_reason": "",
    "additional_entries": [{"entry_type": "LIMIT", "entry_price": "2652", "stop_price": "2656",
                            "take_profit_price": "2641", "confidence": 0.8}]})");
  // Comparing the dumped text also tells 0.0 from 0, which are equal as JSON numbers. Fields not
  // set above pin their defaults, such as 10 for expires_minutes and 30 for
  // expected_holding_minutes.
  EXPECT_EQ(plan.to_json().dump(), expected.dump());
}

}  // namespace
}  // namespace qv::rules
