#include "foundation/decimal.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "foundation/errors.h"

namespace qv::foundation {
namespace {

Decimal D(const char* text) { return Decimal::from_string(text); }

// Exact digits and exponent, as Python's str(Decimal) shows them.
std::string S(const Decimal& d) { return d.to_string(); }

TEST(Decimal, ParsesAndKeepsDigitsAndExponent) {
  struct Case {
    const char* text;
    const char* str;
    int exponent;
  };
  for (const Case& c : {
           Case{"2650.00", "2650.00", -2},
           Case{"-0.5", "-0.5", -1},
           Case{"+12", "12", 0},
           Case{"1E-7", "1E-7", -7},
           Case{"1e+3", "1E+3", 3},
           Case{"1.23e5", "1.23E+5", 3},
           Case{"  7.5\t\n", "7.5", -1},
           Case{"1.000", "1.000", -3},
           Case{"000.100", "0.100", -3},
           Case{".5", "0.5", -1},
           Case{"5.", "5", 0},
           Case{"-0", "-0", 0},
           Case{"0E-8", "0E-8", -8},
           Case{"1E0000000005", "1E+5", 5},
           Case{"12345678901234567890123456789012345", "12345678901234567890123456789012345", 0},
       }) {
    Decimal d = Decimal::from_string(c.text);
    EXPECT_EQ(d.to_string(), c.str) << c.text;
    EXPECT_EQ(d.exponent(), c.exponent) << c.text;
  }
}

TEST(Decimal, RefusesMalformedText) {
  for (const char* text :
       {"",    "   ",   "NaN",   "nan",   "Infinity", "-Infinity",   "inf",   "1e",
        "1e+", "1.2.3", ".",     "-",     "+-1",      "1 2",         "1_000", "0x10",
        "1,5", "e5",    "1e5.5", "12abc", "１２",     "1e9999999999", "1E-934344893",
        "1E+1000027"}) {
    EXPECT_THROW(Decimal::from_string(text), ValueError) << text;
    EXPECT_FALSE(Decimal::parse(text).has_value()) << text;
  }
  try {
    Decimal::from_string("abc");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "无效的小数: abc");
  }
  EXPECT_EQ(S(*Decimal::parse("3.14")), "3.14");
}

TEST(Decimal, ReadingCostsTheLengthOfTheTextNotItsSquare) {
  // Forty significant digits are read; more are refused, however long the text.
  EXPECT_EQ(S(D(std::string(40, '9').c_str())), std::string(40, '9'));
  EXPECT_FALSE(Decimal::parse(std::string(41, '9')).has_value());
  EXPECT_FALSE(Decimal::parse("1." + std::string(40, '0')).has_value());
  EXPECT_EQ(S(D((std::string(100, '0') + "12.50").c_str())), "12.50");  // leading zeros are free
  const std::string digits(3'000'000, '7');
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(Decimal::parse(digits).has_value());  // 11 s before
  EXPECT_FALSE(Decimal::parse("1." + digits).has_value());
  const auto tiny = Decimal::parse("0." + std::string(900'000, '0') + "1");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->exponent(), -900'001);
  // Past the smallest exponent arithmetic can give, a text is refused.
  EXPECT_FALSE(Decimal::parse("0." + std::string(3'000'000, '0') + "1").has_value());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2.0);
}

TEST(Decimal, PlausibleAmounts) {
  struct Case {
    std::string text;
    bool plausible;
  };
  for (const Case& c : {
           Case{"2650.25", true},
           Case{"-999999999999.99", true},
           Case{"1000000000000", false},
           Case{"1E+12", false},
           Case{"5E+11", true},
           Case{"0.00000001", true},
           Case{"1E-40", true},
           Case{"1E-41", false},
           Case{"123456789012." + std::string(28, '1'), true},  // 40 digits written out
           Case{"0.0" + std::string(40, '1'), false},  // 41 written out, 40 significant
           Case{"0E-50", false},
           Case{"0E+20", true},
           Case{"0", true},
       }) {
    EXPECT_EQ(D(c.text.c_str()).is_plausible_amount(), c.plausible) << c.text;
    EXPECT_EQ(Decimal::parse_amount(c.text).has_value(), c.plausible) << c.text;
  }
  EXPECT_FALSE(Decimal::parse_amount("abc").has_value());
}

TEST(Decimal, FromDoubleUsesShortestText) {
  struct Case {
    double value;
    const char* str;
  };
  for (const Case& c : {
           Case{0.1, "0.1"},
           Case{2650.0, "2650.0"},
           Case{1e-07, "1E-7"},
           Case{0.0001, "0.0001"},
           Case{1e15, "1000000000000000.0"},
           Case{1e16, "1E+16"},
           Case{123.456, "123.456"},
           Case{0.0, "0.0"},
           Case{-0.0, "-0.0"},
           Case{-2.5, "-2.5"},
       }) {
    EXPECT_EQ(S(Decimal::from_double(c.value)), c.str) << c.value;
  }
  EXPECT_EQ(Decimal::from_double(2650.0).exponent(), -1);
  EXPECT_THROW(Decimal::from_double(std::numeric_limits<double>::quiet_NaN()), ValueError);
  EXPECT_THROW(Decimal::from_double(-std::numeric_limits<double>::infinity()), ValueError);
}

TEST(Decimal, ArithmeticKeepsScale) {
  struct Case {
    Decimal result;
    const char* str;
  };
  for (const Case& c : {
           Case{Decimal(100) * D("0.01"), "1.00"},
           Case{D("1.10") + 1, "2.10"},
           Case{D("0.1") + D("0.2"), "0.3"},
           Case{D("1.5") - D("1.5"), "0.0"},
           Case{D("-0") + D("-0"), "-0"},
           Case{D("-0") - D("0"), "-0"},
           Case{D("0") + D("-0"), "0"},
           Case{D("1E+3") + 1, "1001"},
           Case{D("-2.50") * D("4"), "-10.00"},
           Case{D("0.00") * D("-3"), "-0.00"},
           Case{D("5") - D("7.25"), "-2.25"},
           Case{Decimal(-9223372036854775807LL - 1) - 1, "-9223372036854775809"},
       }) {
    EXPECT_EQ(S(c.result), c.str);
  }
  Decimal total = D("0.5");
  total += D("0.25");
  total *= Decimal(4);
  total -= Decimal(1);
  total /= Decimal(4);
  EXPECT_EQ(S(total), "0.50");
}

TEST(Decimal, RoundsToTwentyEightDigitsHalfEven) {
  struct Case {
    Decimal result;
    const char* str;
  };
  for (const Case& c : {
           // A tie at the 29th digit goes to the even 28th digit.
           Case{D("1.0000000000000000000000000005") + 0, "1.000000000000000000000000000"},
           Case{D("1.0000000000000000000000000015") + 0, "1.000000000000000000000000002"},
           // Anything beyond the tie rounds up.
           Case{D("1.0000000000000000000000000005000001") + 0, "1.000000000000000000000000001"},
           // Sums whose 29th digit is exactly 5, with an even and an odd 28th digit.
           Case{D("1000000000000000000000000000") + D("0.5"), "1000000000000000000000000000"},
           Case{D("1000000000000000000000000001") + D("0.5"), "1000000000000000000000000002"},
           Case{D("9999999999999999999999999999") + D("0.5"), "1.000000000000000000000000000E+28"},
           Case{D("2") / D("3"), "0.6666666666666666666666666667"},
           Case{D("-2") / D("3"), "-0.6666666666666666666666666667"},
           Case{D("1") / D("3"), "0.3333333333333333333333333333"},
           // The 29th digit is 5 with more behind it: not a tie.
           Case{D("1") / D("7"), "0.1428571428571428571428571429"},
           Case{D("1234567890.123456789") * D("1234567890.123456789"),
                "1524157875323883675.019051999"},
           // The small operand only tips the rounding, however far below it sits.
           Case{D("1E+999") + D("1E-999"), "1.000000000000000000000000000E+999"},
           Case{D("1") - D("1E-60"), "1.000000000000000000000000000"},
           Case{D("1000000000000000000000000000.5") + D("1E-60"), "1000000000000000000000000001"},
           Case{D("1000000000000000000000000001.5") - D("1E-60"), "1000000000000000000000000001"},
           // Unary minus and abs round to the context too, and never give -0.
           Case{-D("1.00000000000000000000000000005"), "-1.000000000000000000000000000"},
           Case{-D("0"), "0"},
           Case{-D("-0"), "0"},
           Case{D("-0.00").abs(), "0.00"},
           Case{D("-1.5").abs(), "1.5"},
       }) {
    EXPECT_EQ(S(c.result), c.str);
  }
}

TEST(Decimal, DivisionUsesIdealExponentWhenExact) {
  struct Case {
    const char* a;
    const char* b;
    const char* str;
  };
  for (const Case& c : {
           Case{"1", "4", "0.25"},
           Case{"1.00", "2", "0.50"},
           Case{"10", "4", "2.5"},
           Case{"100", "0.5", "2.0E+2"},
           Case{"6", "3", "2"},
           Case{"0", "5", "0"},
           Case{"0.00", "0.1", "0.0"},
           Case{"-7.5", "2.5", "-3"},
       }) {
    EXPECT_EQ(S(D(c.a) / D(c.b)), c.str) << c.a << " / " << c.b;
  }
  EXPECT_THROW(D("1") / D("0.00"), ValueError);
  EXPECT_THROW(D("0") / D("0"), ValueError);
}

TEST(Decimal, OverflowIsRefused) {
  EXPECT_THROW(D("1E+999999") * D("10"), ValueError);
  // Below the smallest exponent the value loses digits instead.
  EXPECT_EQ(S(D("1E-999999") * D("1E-999999")), "0E-1000026");
}

TEST(Decimal, QuantizeInEveryRounding) {
  struct Case {
    const char* value;
    const char* half_even;
    const char* half_up;
    const char* down;
    const char* up;
    const char* floor;
    const char* ceiling;
  };
  for (const Case& c : {
           Case{"2.5", "2", "3", "2", "3", "2", "3"},
           Case{"-2.5", "-2", "-3", "-2", "-3", "-3", "-2"},
           Case{"3.5", "4", "4", "3", "4", "3", "4"},
           Case{"-3.5", "-4", "-4", "-3", "-4", "-4", "-3"},
           Case{"2.51", "3", "3", "2", "3", "2", "3"},
           Case{"-2.51", "-3", "-3", "-2", "-3", "-3", "-2"},
           Case{"2.4", "2", "2", "2", "3", "2", "3"},
           Case{"-2.4", "-2", "-2", "-2", "-3", "-3", "-2"},
           Case{"2.0", "2", "2", "2", "2", "2", "2"},
           Case{"0.0001", "0", "0", "0", "1", "0", "1"},
           Case{"-0.0001", "-0", "-0", "-0", "-1", "-1", "-0"},
       }) {
    const Decimal v = D(c.value);
    const Decimal one = Decimal(1);
    EXPECT_EQ(S(v.quantize(one, Rounding::HalfEven)), c.half_even) << c.value;
    EXPECT_EQ(S(v.quantize(one, Rounding::HalfUp)), c.half_up) << c.value;
    EXPECT_EQ(S(v.quantize(one, Rounding::Down)), c.down) << c.value;
    EXPECT_EQ(S(v.quantize(one, Rounding::Up)), c.up) << c.value;
    EXPECT_EQ(S(v.quantize(one, Rounding::Floor)), c.floor) << c.value;
    EXPECT_EQ(S(v.quantize(one, Rounding::Ceiling)), c.ceiling) << c.value;
  }
}

TEST(Decimal, QuantizeTakesTheTargetExponent) {
  EXPECT_EQ(S(D("1.2").quantize(D("0.001"))), "1.200");
  EXPECT_EQ(S(D("2650.125").quantize(D("0.01"))), "2650.12");
  EXPECT_EQ(S(D("2650.135").quantize(D("0.01"))), "2650.14");
  EXPECT_EQ(S(D("-0.001").quantize(D("0.01"))), "-0.00");
  EXPECT_EQ(S(D("123.456").quantize(D("1E+1"))), "1.2E+2");
  EXPECT_EQ(S(D("0").quantize(D("0.0001"))), "0.0000");
  // Tiny values far below the target round on their sign alone.
  EXPECT_EQ(S(D("1E-900").quantize(D("1"), Rounding::Up)), "1");
  EXPECT_EQ(S(D("1E-900").quantize(D("1"), Rounding::HalfUp)), "0");
  EXPECT_EQ(S(D("9E-900").quantize(D("1"), Rounding::HalfUp)), "0");
  EXPECT_EQ(S(D("0.5").quantize(D("1"), Rounding::HalfUp)), "1");
  // More than 28 digits would be needed.
  EXPECT_THROW(D("1E+30").quantize(D("1")), ValueError);
  EXPECT_THROW(D("1").quantize(D("1E-28")), ValueError);
  EXPECT_THROW(D("9999999999999999999999999999.5").quantize(D("1")), ValueError);
  EXPECT_EQ(S(D("1").quantize(D("1E-27"))), "1.000000000000000000000000000");
}

TEST(Decimal, ToIntegral) {
  EXPECT_EQ(S(D("2.5").to_integral()), "2");
  EXPECT_EQ(S(D("3.5").to_integral()), "4");
  EXPECT_EQ(S(D("12.345").to_integral(Rounding::Ceiling)), "13");
  EXPECT_EQ(S(D("-12.345").to_integral(Rounding::Down)), "-12");
  EXPECT_EQ(S(D("-0.4").to_integral()), "-0");
  EXPECT_EQ(S(D("1E+3").to_integral()), "1E+3");
  EXPECT_EQ(D("12.00").to_integral().exponent(), 0);
}

TEST(Decimal, SnapToStep) {
  struct Case {
    const char* value;
    const char* step;
    Rounding rounding;
    const char* str;
  };
  for (const Case& c : {
           Case{"2650.037", "0.01", Rounding::Floor, "2650.03"},
           Case{"2650.037", "0.01", Rounding::Ceiling, "2650.04"},
           Case{"-2650.037", "0.01", Rounding::Floor, "-2650.04"},
           Case{"2650.037", "0.05", Rounding::HalfEven, "2650.05"},
           Case{"2650.025", "0.05", Rounding::HalfEven, "2650.00"},
           Case{"2650.075", "0.05", Rounding::HalfEven, "2650.10"},
           Case{"2650.025", "0.05", Rounding::HalfUp, "2650.05"},
           Case{"0.12345", "0.001", Rounding::Down, "0.123"},
           Case{"7", "0.5", Rounding::Up, "7.0"},
           Case{"2650", "0.01", Rounding::Floor, "2650.00"},
           Case{"1234", "1E+1", Rounding::HalfUp, "1.23E+3"},
       }) {
    EXPECT_EQ(S(D(c.value).snap_to_step(D(c.step), c.rounding)), c.str)
        << c.value << " to " << c.step;
  }
  EXPECT_EQ(D("2650.037").snap_to_step(D("0.01"), Rounding::Floor).scale(), 2);
  EXPECT_THROW(D("1").snap_to_step(D("0"), Rounding::Floor), ValueError);
  EXPECT_THROW(D("1").snap_to_step(D("-0.01"), Rounding::Floor), ValueError);
}

TEST(Decimal, ComparesByValue) {
  EXPECT_EQ(D("1.0"), D("1.00"));
  EXPECT_EQ(D("-0"), D("0"));
  EXPECT_EQ(D("0E-8"), D("0E+3"));
  EXPECT_EQ(D("1E+2"), Decimal(100));
  EXPECT_NE(D("1.01"), D("1.0"));
  EXPECT_LT(D("-1"), D("-0.5"));
  EXPECT_LT(D("-0.5"), D("0"));
  EXPECT_LT(D("0"), D("1E-30"));
  EXPECT_LT(D("0.99999999999999999999999999999999"), D("1"));
  EXPECT_GT(D("12"), D("9.99"));
  EXPECT_GT(D("1E+5"), D("99999.9"));
  EXPECT_LT(D("-1E+5"), D("-99999.9"));
  EXPECT_GE(D("2.50"), D("2.5"));
}

TEST(Decimal, TextForms) {
  struct Case {
    const char* text;
    const char* str;
    const char* fixed;
  };
  for (const Case& c : {
           Case{"1E-7", "1E-7", "0.0000001"},
           Case{"0.0000001", "1E-7", "0.0000001"},
           Case{"0.000001", "0.000001", "0.000001"},
           Case{"1E+3", "1E+3", "1000"},
           Case{"1.23E+5", "1.23E+5", "123000"},
           Case{"123E-10", "1.23E-8", "0.0000000123"},
           Case{"-1.5E-10", "-1.5E-10", "-0.00000000015"},
           Case{"2650.00", "2650.00", "2650.00"},
           Case{"-0.5", "-0.5", "-0.5"},
           Case{"-0", "-0", "0"},
           Case{"-0.00", "-0.00", "0.00"},
           Case{"0E-8", "0E-8", "0.00000000"},
           Case{"1E+0", "1", "1"},
       }) {
    const Decimal d = D(c.text);
    EXPECT_EQ(d.to_string(), c.str) << c.text;
    EXPECT_EQ(d.to_fixed(), c.fixed) << c.text;
  }
}

TEST(Decimal, ToDouble) {
  EXPECT_EQ(D("0.1").to_double(), 0.1);
  EXPECT_EQ(D("2.675").to_double(), 2.675);
  EXPECT_EQ(D("1E-7").to_double(), 1e-7);
  EXPECT_EQ(D("-2650.00").to_double(), -2650.0);
  EXPECT_EQ(D("1E-400").to_double(), 0.0);
  EXPECT_TRUE(std::signbit(D("-0").to_double()));
  EXPECT_EQ(D("-1E+400").to_double(), -std::numeric_limits<double>::infinity());
}

TEST(Decimal, SignAndScale) {
  EXPECT_TRUE(D("-0.01").is_negative());
  EXPECT_FALSE(D("-0").is_negative());
  EXPECT_TRUE(D("-0.00").is_zero());
  EXPECT_FALSE(D("0.01").is_zero());
  EXPECT_TRUE(Decimal().is_zero());
  EXPECT_EQ(D("2650.00").scale(), 2);
  EXPECT_EQ(D("1E+3").scale(), 0);
  EXPECT_EQ(D("1E+3").exponent(), 3);
}

}  // namespace
}  // namespace qv::foundation
