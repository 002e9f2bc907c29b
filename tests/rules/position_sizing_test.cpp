/*
 * Checks the arithmetic that turns confidence, balance and stop loss distance into a risk
 * percentage and a volume. Confidence selects a share of the user's risk cap, and the suggested
 * risk is held below that; a separate reference volume is computed from the balance and can limit
 * single layers. Past trades supply a reference for the JSON context, which gathers these figures
 * for either sizing mode. Random tests back the fixed examples with bounds that must hold for
 * generated input. Unusable numbers mostly lead to zero or the lowest share, while
 * effective_auto_risk_pct throws on text it cannot read.
 */
#include "rules/position_sizing.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors.h"

namespace qv::rules {
namespace {

using foundation::Rounding;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Parsed from text so that expected values are exact decimals, free of binary rounding.
Decimal D(const char* text) { return Decimal::from_string(text); }

// Values between two anchors are interpolated linearly: 80 lies halfway from 75 (0.58) to 85
// (0.78) and gives 0.68. Confidences up to 1 are read as fractions, so 0.7 equals 70 and 1 means
// 100 %, not 1 %. Results stay within 0.12 and 1, and unreadable or non-finite input gets the
// lowest share instead of an error.
TEST(ConfidenceEnvelope, InterpolatesBetweenAnchors) {
  const struct {
    DecimalInput confidence;
    const char* share;
  } cases[] = {
      {0, "0.12"},
      {55, "0.25"},
      {60, "0.315"},
      {70, "0.48"},
      {0.7, "0.48"},
      {80, "0.68"},
      {100, "1"},
      {1, "1"},
      {150, "1"},
      {-5, "0.12"},
      {85, "0.78"},
      {92.5, "0.89"},
      {"75", "0.58"},
      {kNan, "0.12"},
      {kInf, "0.12"},
      {Json(true), "0.12"},
      {Json("high"), "0.12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(confidence_risk_scale(c.confidence), D(c.share)) << c.share;
  }
  // Full precision of the division is kept: 10 / 55 of the way from 0.12 to 0.25.
  EXPECT_EQ(confidence_risk_scale(10).to_string(), "0.1436363636363636363636363636");
}

// The result is the smaller of the suggestion and the cap times the confidence share. At 70 the
// share is 0.48, so a cap of 2 allows 0.96: a suggestion of 1.5 is cut to that and 0.3 stays. A
// suggestion of zero or less is replaced by a quarter of the cap, here 0.5.
TEST(EffectiveAutoRisk, WorkedExamples) {
  EXPECT_EQ(effective_auto_risk_pct(D("1.5"), D("2"), 70), D("0.96"));
  EXPECT_EQ(effective_auto_risk_pct(D("0"), D("2"), 70), D("0.5"));  // neutral reference
  EXPECT_EQ(effective_auto_risk_pct(D("-1"), D("2"), 70), D("0.5"));
  EXPECT_EQ(effective_auto_risk_pct(D("0.3"), D("2"), 70), D("0.3"));  // the suggestion
  EXPECT_EQ(effective_auto_risk_pct(D("9"), D("2"), 100), D("2"));     // never above the cap
  EXPECT_EQ(effective_auto_risk_pct(D("9"), D("2"), 0.8), D("1.36"));  // the envelope's share
  EXPECT_TRUE(effective_auto_risk_pct(D("1"), D("0"), 90).is_zero());
  EXPECT_TRUE(effective_auto_risk_pct(D("1"), D("-2"), 90).is_zero());
  EXPECT_TRUE(effective_auto_risk_pct(D("1"), kNan, 90).is_zero());
  // An infinite suggestion counts as no suggestion and gives the neutral 0.5, not the full cap,
  // even at confidence 100.
  EXPECT_EQ(effective_auto_risk_pct(kInf, 2.0, 100), D("0.5"));
  // Unreadable text is an error in each of the three arguments, unlike the NaN cap above, which
  // gives zero, and unlike confidence_risk_scale, which gives Json("high") the lowest share.
  EXPECT_THROW(effective_auto_risk_pct("lots", 2.0, 70), foundation::ValueError);
  EXPECT_THROW(effective_auto_risk_pct(1.0, "two", 70), foundation::ValueError);
  EXPECT_THROW(effective_auto_risk_pct(1.0, 2.0, "sure"), foundation::ValueError);
}

// With the cap and suggestion held fixed, more confidence must not lower the risk, and the result
// must respect each limit. The fixed seed makes the draws repeatable.
TEST(EffectiveAutoRiskProperty, BoundedAndNeverFallingWithConfidence) {
  std::mt19937 rng(20261221);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int i = 0; i < 2000; ++i) {
    const Decimal cap = Decimal::from_double(std::round(unit(rng) * 1000) / 100);
    // Runs from -2 to 12, so it includes suggestions that fall back to the neutral reference and
    // others above the highest cap of 10.
    const Decimal recommended = Decimal::from_double(std::round((unit(rng) * 14 - 2) * 100) / 100);
    // Two confidences on one scale: fractions, or percent above 1.
    const bool fractions = unit(rng) < 0.3;
    // The offset keeps percentages above 1, where they would be read as fractions. The range
    // reaches about 121 to cover confidences over 100.
    double a = fractions ? unit(rng) : 1.0001 + unit(rng) * 120;
    double b = fractions ? unit(rng) : 1.0001 + unit(rng) * 120;
    if (a > b) std::swap(a, b);
    const Decimal low = effective_auto_risk_pct(recommended, cap, a);
    const Decimal high = effective_auto_risk_pct(recommended, cap, b);
    EXPECT_GE(low, Decimal());
    EXPECT_LE(high, cap);
    EXPECT_LE(high, cap * confidence_risk_scale(b));
    // Without a positive suggestion the neutral reference applies, which is larger than the
    // suggestion, so this bound would not hold.
    if (recommended > Decimal()) {
      EXPECT_LE(high, recommended);
    }
    EXPECT_LE(low, high) << "confidence " << a << " -> " << b << " cap " << cap.to_string();
    // EXPECT does not stop the loop, so this ends it after the first failing draw and avoids
    // repeated output.
    if (HasFailure()) break;
  }
}

TEST(NeutralReferenceRisk, AQuarterOfTheCap) {
  // Compared as text to pin the trailing zero: the product keeps the decimals of its factors, and
  // such text appears in the sizing context.
  EXPECT_EQ(neutral_reference_risk_pct(D("2")).to_string(), "0.50");
  EXPECT_TRUE(neutral_reference_risk_pct(D("0")).is_zero());
  EXPECT_TRUE(neutral_reference_risk_pct(kInf).is_zero());
  EXPECT_TRUE(neutral_reference_risk_pct(Json("x")).is_zero());
}

// The budget is a quarter of balance times risk: 10000 at 2 % is 200, so 50 is available, and a
// loss of 50 per unit gives 1.00. With a loss of 30 the result 1.666 is rounded down to 1.66. A
// volume under the minimum becomes 0 and is not raised to it, since that would exceed the budget.
// A minimum or maximum of 0 sets no limit.
TEST(ReferencePositionSize, Examples) {
  const struct {
    const char* name;
    // Filled by position: balance, risk, loss per unit, step, minimum, maximum. Reordering the
    // struct's fields would shift these numbers without a compile error.
    ReferenceSizeArgs args;
    const char* expected;
  } cases[] = {
      {"worked example", {D("10000"), D("2"), D("50"), D("0.01")}, "1.00"},
      {"rounded down to the step", {D("10000"), D("2"), D("30"), D("0.01")}, "1.66"},
      {"capped by the maximum", {D("10000"), D("2"), D("50"), D("0.01"), 0, D("0.5")}, "0.50"},
      // A maximum off the grid is taken down to the grid too.
      {"maximum off the grid", {D("10000"), D("2"), D("50"), D("0.1"), 0, D("0.55")}, "0.5"},
      {"below the minimum", {D("10000"), D("2"), D("50"), D("0.01"), D("1.5")}, "0"},
      {"at the minimum", {D("10000"), D("2"), D("50"), D("0.01"), D("1")}, "1.00"},
      {"less than one step", {D("100"), D("1"), D("50"), D("0.01")}, "0"},
      {"zero balance", {D("0"), D("2"), D("50"), D("0.01")}, "0"},
      {"negative risk", {D("10000"), D("-2"), D("50"), D("0.01")}, "0"},
      {"no loss per unit", {D("10000"), D("2"), 0, D("0.01")}, "0"},
      {"no step", {D("10000"), D("2"), D("50"), 0}, "0"},
      {"unreadable balance", {Json("lots"), D("2"), D("50"), D("0.01")}, "0"},
      {"infinite balance", {kInf, D("2"), D("50"), D("0.01")}, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reference_position_size(c.args), D(c.expected)) << c.name;
  }
}

// Checks both sides of the result: it fits the budget, the maximum and the step grid, and it is
// also the largest volume that does.
TEST(ReferencePositionSizeProperty, WithinTheBudgetAndOnTheStep) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> unit(0, 1);
  // Steps of 5 and 0.3 are included because rounding to a number of decimals would not put a
  // volume on their grid.
  const std::vector<Decimal> steps = {D("0.01"), D("0.001"),   D("1"),  D("0.1"),
                                      D("5"),    D("0.00001"), D("0.3")};
  int sized = 0;
  for (int i = 0; i < 3000; ++i) {
    ReferenceSizeArgs args;
    const Decimal balance = Decimal::from_double(std::round(unit(rng) * 1e7) / 100);
    const Decimal risk = Decimal::from_double(std::round(unit(rng) * 1000) / 100);
    // The power of ten varies from -2 to 4, so losses range from tiny to thousands and yield both
    // large volumes and zero.
    const Decimal loss = Decimal::from_double(unit(rng) * std::pow(10, unit(rng) * 6 - 2));
    const Decimal step = steps[i % steps.size()];
    // About seven draws in ten leave the maximum at zero, meaning no maximum, so the budget alone
    // limits those.
    const Decimal maximum = unit(rng) < 0.3 ? Decimal::from_double(unit(rng) * 50) : Decimal();
    args.balance = balance;
    args.configured_risk_pct = risk;
    args.typical_loss_per_unit = loss;
    args.step = step;
    args.maximum = maximum;
    const Decimal volume = reference_position_size(args);
    const Decimal budget = balance * risk / Decimal(100) * REFERENCE_RISK_FRACTION;
    EXPECT_GE(volume, Decimal());
    EXPECT_LE(volume * loss, budget);
    // Flooring a volume that is already on the grid must leave it unchanged.
    EXPECT_EQ(volume.snap_to_step(step, Rounding::Floor), volume) << "on the step";
    if (maximum > Decimal()) {
      EXPECT_LE(volume, maximum);
    }
    // No whole step more would still fit the budget and the maximum.
    const Decimal more = volume + step;
    // If one more step still fits the budget, the maximum must be what stopped it. Without this
    // check a function returning 0 would pass.
    if (more * loss <= budget) {
      EXPECT_TRUE(maximum > Decimal() && more > maximum);
    }
    if (volume > Decimal()) ++sized;
    if (HasFailure()) break;
  }
  // Ensures that enough draws give a real volume, since zero satisfies the upper bounds trivially.
  EXPECT_GT(sized, 1000);
}

// A layer is limited to 1.15 times the reference, rounded down to the step, and smaller volumes
// are left as they are. With a reference of 0.005 the limit of 0.00575 would round down to 0, so
// it is raised to one step of 0.01.
TEST(CapMultiPositionSize, LimitsALayerNearTheReference) {
  EXPECT_EQ(cap_multi_position_size(D("2"), D("1.00"), D("0.01")), D("1.15"));
  EXPECT_EQ(cap_multi_position_size(D("0.5"), D("1.00"), D("0.01")), D("0.5"));
  EXPECT_EQ(cap_multi_position_size(D("1"), D("0.005"), D("0.01")), D("0.01"));  // one step
  EXPECT_EQ(cap_multi_position_size(D("3"), D("1.3"), D("0.1")), D("1.4"));      // 1.495 down
  // With no usable reference or step there is nothing to limit against, so the volume is returned
  // unchanged instead of becoming zero.
  EXPECT_EQ(cap_multi_position_size(D("2"), D("0"), D("0.01")), D("2"));
  EXPECT_EQ(cap_multi_position_size(D("2"), kNan, D("0.01")), D("2"));
  EXPECT_EQ(cap_multi_position_size(D("2"), D("1"), D("0")), D("2"));
  EXPECT_EQ(cap_multi_position_size(D("2"), Json("x"), D("0.01")), D("2"));
}

// The figures are Json so that a case can pass a number, numeric text, null or unreadable text in
// the same field.
Json record(const char* venue, const char* symbol, Json pnl, Json fees, Json quantity,
            Json balance) {
  return Json{{"venue", venue},
              {"symbol", symbol},
              {"realized_pnl", pnl},
              {"fees", fees},
              {"filled_quantity", quantity},
              {"account_balance_at_entry", balance}};
}

// The list runs from oldest to newest and the newest usable match wins, so 0.2 is chosen over the
// earlier 0.30. Profit is judged after fees: 5 less 6 is a loss. Null fees count as none, but
// unreadable fees rule the record out. Venue and symbol match regardless of case.
TEST(LatestSuccessfulReference, NewestProfitableTradeOfTheSymbol) {
  const std::vector<Json> records = {
      record("mt5", "XAUUSD", 50, 1, "0.30", 9800),
      record("mt5", "XAUUSD", "12.5", nullptr, 0.2, "10000"),
      record("mt5", "XAUUSD", 5, 6, 0.9, 10100),       // fees exceed the gross result
      record("mt5", "EURUSD", 80, 0, 1.5, 10200),      // another symbol
      record("binance", "XAUUSD", 80, 0, 2.5, 10300),  // another venue
      record("mt5", "XAUUSD", "n/a", 0, 3, 10400),     // unreadable result
      record("mt5", "XAUUSD", 40, "x", 3, 10400),      // unreadable fees
  };
  SuccessfulReference ref = latest_successful_reference(records, "MT5", "xauusd");
  EXPECT_EQ(ref.volume, D("0.2"));
  EXPECT_EQ(ref.balance, D("10000"));
  // Without filters any venue and symbol qualify, so the newest profitable record with readable
  // figures wins, the one with 2.5.
  ref = latest_successful_reference(records);
  EXPECT_EQ(ref.volume, D("2.5"));
  ref = latest_successful_reference(records, "", "EURUSD");
  EXPECT_EQ(ref.volume, D("1.5"));
  // A negative balance is reported as zero, but the trade still counts and its volume is kept.
  ref = latest_successful_reference({record("mt5", "XAUUSD", 10, 0, 1, -5)}, "mt5", "XAUUSD");
  EXPECT_EQ(ref.volume, D("1"));
  EXPECT_TRUE(ref.balance.is_zero());
  // A zero quantity cannot serve as a reference and an entry that is no object is skipped, so both
  // results stay zero.
  ref = latest_successful_reference({record("mt5", "XAUUSD", 10, 0, 0, 100), Json("junk")});
  EXPECT_TRUE(ref.volume.is_zero());
  EXPECT_TRUE(ref.balance.is_zero());
}

// The same arguments are used for both modes, so a null in the output shows that the mode hides
// the value, not that it was missing.
TEST(SizingContext, AutomaticAndFixedModes) {
  const std::vector<Json> records = {record("mt5", "XAUUSD", 20, 1, "0.05", "5000.5")};
  SizingContextArgs args;
  args.venue = "mt5";
  args.symbol = "XAUUSD";
  args.current_balance = D("5200.25");
  args.configured_risk_pct = 2.0;
  args.reference_volume = D("0.12");
  args.typical_stop_distance = D("1.6");
  args.fixed_volume = D("0.03");
  Json context = sizing_context(records, args);
  // The keys are collected in iteration order and compared as a list. They are not alphabetical,
  // so Json has to keep insertion order for this to pass.
  std::vector<std::string> keys;
  for (const auto& item : context.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "sizing_mode", "user_fixed_volume", "neutral_reference_volume",
                      "reference_typical_stop_distance", "configured_max_risk_pct",
                      "neutral_reference_risk_pct", "current_balance",
                      "latest_profitable_trade_for_review_only", "confidence_risk_policy",
                      "stop_distance_policy", "multi_position_policy", "authority"}));
  EXPECT_EQ(context["sizing_mode"], "auto");
  // Null although the arguments hold 0.03, because automatic mode does not use the fixed volume.
  EXPECT_TRUE(context["user_fixed_volume"].is_null());
  EXPECT_EQ(context["neutral_reference_volume"], "0.12");
  EXPECT_EQ(context["reference_typical_stop_distance"], "1.6");
  // Figures are written as text with their decimals kept: 2.0 stays "2.0", and a quarter of it
  // becomes "0.500".
  EXPECT_EQ(context["configured_max_risk_pct"], "2.0");
  EXPECT_EQ(context["neutral_reference_risk_pct"], "0.500");
  EXPECT_EQ(context["current_balance"], "5200.25");
  EXPECT_EQ(context["latest_profitable_trade_for_review_only"],
            (Json{{"volume", "0.05"}, {"entry_balance", "5000.5"}}));
  EXPECT_EQ(context["authority"],
            "固定模式每层只使用用户固定手数，忽略AI风险建议和参考手数；自动模式由AI建议风险，规则程"
            "序按实际止损、合约规格和用户风险上限计算。上一笔订单仅供复盘，不限制本单。");

  // The mode is recognised despite the surrounding spaces and capitals, and is written back as
  // "fixed".
  args.sizing_mode = " FIXED ";
  args.current_balance = kNan;
  context = sizing_context({}, args);
  EXPECT_EQ(context["sizing_mode"], "fixed");
  EXPECT_EQ(context["user_fixed_volume"], "0.03");
  // In fixed mode the reference figures are null, although the arguments still hold 0.12 and 1.6.
  EXPECT_TRUE(context["neutral_reference_volume"].is_null());
  EXPECT_TRUE(context["reference_typical_stop_distance"].is_null());
  EXPECT_TRUE(context["neutral_reference_risk_pct"].is_null());
  // A NaN balance is written as "0", which keeps the field readable as a number.
  EXPECT_EQ(context["current_balance"], "0");
  // With no past trades the object remains and holds zeros, so readers need not handle a null
  // here.
  EXPECT_EQ(context["latest_profitable_trade_for_review_only"],
            (Json{{"volume", "0"}, {"entry_balance", "0"}}));
}

}  // namespace
}  // namespace qv::rules
