/*
 * Checks the readers that turn a loose JSON value into a number, a truth value, a probability or
 * text. One table drives five number readers, so that read_finite and finite_or stay in step with
 * read_number, while read_whole and whole_or share a column of their own. The other tests each fix
 * one rule set with a separate table. On a value of the wrong type the readers answer with
 * nullopt, a fallback or a default instead of throwing.
 */
#include "foundation/values.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qv::foundation {
namespace {

// NaN is unequal to itself, so rows holding it need an isnan check and cannot be compared with ==.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One untrusted value and what every reader makes of it (nullopt: refused).
struct ReaderCase {
  Json value;
  std::optional<double> number;  // read_number; NaN compares as NaN
  std::optional<long long> whole;
};

// A JSON fraction is cut toward zero, -5.9 to -5, while the text 5.9 is no whole number; 5.0 and
// 1e3 are. The text 9223372036854775807 must come out exact though its double rounds up to 2^63,
// so the whole reader cannot go through a double. Trailing zeros count as digits: 1 with 39 zeros
// passes at 40, 1.5 with 39 zeros fails at 41.
std::vector<ReaderCase> reader_cases() {
  return {
      {5, 5.0, 5},
      {-3, -3.0, -3},
      {2650.0, 2650.0, 2650},
      {5.9, 5.9, 5},
      {-5.9, -5.9, -5},
      {0.0, 0.0, 0},
      {Json(std::numeric_limits<unsigned long long>::max()), 18446744073709551615.0, std::nullopt},
      {1e300, 1e300, std::nullopt},
      {"7.5", 7.5, std::nullopt},
      {" 7.5 ", 7.5, std::nullopt},
      {"\u30007.5\u00a0", 7.5, std::nullopt},
      {"5", 5.0, 5},
      {" -3 ", -3.0, -3},
      {"+4", 4.0, 4},
      {"1_000", 1000.0, 1000},
      {"1_234.5_6", 1234.56, std::nullopt},
      {"5.9", 5.9, std::nullopt},
      {"5.0", 5.0, 5},
      {"1e3", 1000.0, 1000},
      {"1E-3", 0.001, std::nullopt},
      {".5", 0.5, std::nullopt},
      {"5.", 5.0, 5},
      {"9223372036854775807", 9223372036854775807.0, 9223372036854775807LL},
      {"9223372036854775808", 9223372036854775808.0, std::nullopt},
      {"1e999", kInf, std::nullopt},
      {"nan", kNan, std::nullopt},
      {" -Infinity ", -kInf, std::nullopt},
      {"INF", kInf, std::nullopt},
      {"+nan", kNan, std::nullopt},
      {kNan, kNan, std::nullopt},
      {-kInf, -kInf, std::nullopt},
      // Refused text.
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"1 234.5", std::nullopt, std::nullopt},
      {"_1", std::nullopt, std::nullopt},
      {"1_", std::nullopt, std::nullopt},
      {"1__0", std::nullopt, std::nullopt},
      {"1._5", std::nullopt, std::nullopt},
      {"1,000", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"85%", std::nullopt, std::nullopt},
      {"e5", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"nanx", std::nullopt, std::nullopt},
      {"high", std::nullopt, std::nullopt},
      // At most 40 significant digits; leading zeros do not count.
      {"1" + std::string(39, '0'), 1e39, std::nullopt},
      {"0.000" + std::string(40, '1'), 0.000111111111111111111111111111111111111111, std::nullopt},
      {"1" + std::string(40, '0'), std::nullopt, std::nullopt},
      {"1.5" + std::string(39, '0') + "e2", std::nullopt, std::nullopt},
      {std::string(3'000'000, '7'), std::nullopt, std::nullopt},
      // Never numbers.
      {true, std::nullopt, std::nullopt},
      {false, std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
      {Json::array({1}), std::nullopt, std::nullopt},
      {Json::object({{"v", 1}}), std::nullopt, std::nullopt},
  };
}

TEST(Values, NumberReaders) {
  for (const ReaderCase& c : reader_cases()) {
    const std::string shown = c.value.dump();
    const auto number = read_number(c.value);
    // ASSERT ends the test here, because the lines below read both optionals and need them to
    // agree.
    ASSERT_EQ(number.has_value(), c.number.has_value()) << shown;
    const bool finite = number && std::isfinite(*number);
    if (number) {
      if (std::isnan(*c.number)) {
        EXPECT_TRUE(std::isnan(*number)) << shown;
      } else {
        EXPECT_EQ(*number, *c.number) << shown;
      }
    }
    EXPECT_EQ(read_finite(c.value).has_value(), finite) << shown;
    if (finite) {
      EXPECT_EQ(*read_finite(c.value), *number) << shown;
    }
    // -7.25 and, below, -99 occur in no row, so a returned fallback cannot pass for a reading.
    EXPECT_EQ(finite_or(c.value, -7.25), finite ? *number : -7.25) << shown;
    EXPECT_EQ(read_whole(c.value), c.whole) << shown;
    EXPECT_EQ(whole_or(c.value, -99), c.whole.value_or(-99)) << shown;
  }
}

// truthy follows Python: NaN, the text false and a non-empty array count as true; 0, empty text
// and empty containers do not. is_json_true accepts the boolean true alone. truthy_text trims,
// ignores case and looks for a known word, so the text 1 passes but the text 2 fails; a JSON
// number passes when it is non-zero and not NaN.
TEST(Values, ThreeStrengthsOfTruth) {
  struct Case {
    Json value;
    bool plain, exactly_true, text;
  };
  for (const Case& c : {
           Case{true, true, true, true},
           Case{false, false, false, false},
           Case{nullptr, false, false, false},
           Case{1, true, false, true},
           Case{-2.5, true, false, true},
           Case{0, false, false, false},
           Case{0.0, false, false, false},
           Case{kNan, true, false, false},
           Case{"", false, false, false},
           Case{"1", true, false, true},
           Case{" TRUE ", true, false, true},
           Case{"Yes", true, false, true},
           Case{"y", true, false, true},
           Case{"On", true, false, true},
           Case{"\u3000是\u3000", true, false, true},
           Case{"已确认", true, false, true},
           Case{"false", true, false, false},
           Case{"0", true, false, false},
           Case{"no", true, false, false},
           Case{"否", true, false, false},
           Case{"2", true, false, false},
           Case{"yess", true, false, false},
           Case{Json::array(), false, false, false},
           Case{Json::array({0}), true, false, false},
           Case{Json::object(), false, false, false},
           Case{Json::object({{"a", 1}}), true, false, false},
       }) {
    const std::string shown = c.value.dump();
    EXPECT_EQ(truthy(c.value), c.plain) << shown;
    EXPECT_EQ(is_json_true(c.value), c.exactly_true) << shown;
    EXPECT_EQ(truthy_text(c.value), c.text) << shown;
  }
}

// Zero counts as missing, as a number and as the text 0 after trimming, but the text 0.0 does not.
// false and empty containers are present values.
TEST(Values, Missing) {
  struct Case {
    Json value;
    bool missing;
  };
  for (const Case& c : {
           Case{nullptr, true},
           Case{"", true},
           Case{" \u3000\t", true},
           Case{0, true},
           Case{0.0, true},
           Case{-0.0, true},
           Case{"0", true},
           Case{" 0 ", true},
           Case{"0.0", false},
           Case{0.5, false},
           Case{"x", false},
           Case{false, false},
           Case{true, false},
           Case{Json::array(), false},
           Case{Json::object(), false},
       }) {
    EXPECT_EQ(is_missing(c.value), c.missing) << c.value.dump();
  }
}

// A bare value from 0 to 1 is a fraction and is multiplied by 100: 0.82 gives 82 and 1 gives 100,
// while 1.5 is already a percentage. A percent sign turns the scaling off, so 1% stays 1. Results
// are held between 0 and 100, and booleans, arrays and unreadable text give 0.
TEST(Values, ProbabilityRule) {
  struct Case {
    Json value;
    double percent;
  };
  for (const Case& c : {
           Case{0, 0.0},      Case{0.5, 50.0},      Case{0.82, 82.0},
           Case{1, 100.0},    Case{1.0, 100.0},     Case{1.5, 1.5},
           Case{85, 85.0},    Case{150, 100.0},     Case{-3, 0.0},
           Case{-0.5, 0.0},   Case{"85", 85.0},     Case{"0.8", 80.0},
           Case{"85%", 85.0}, Case{" 82 % ", 82.0}, Case{"1%", 1.0},
           Case{"0.5%", 0.5}, Case{"250%", 100.0},  Case{"%", 0.0},
           Case{"high", 0.0}, Case{"", 0.0},        Case{true, 0.0},
           Case{false, 0.0},  Case{nullptr, 0.0},   Case{kNan, 0.0},
           Case{kInf, 0.0},   Case{"nan", 0.0},     Case{Json::array({80}), 0.0},
       }) {
    EXPECT_DOUBLE_EQ(read_probability(c.value), c.percent) << c.value.dump();
  }
  // A risk reads the same, except that what is not finite is the worst case.
  for (const Case& c : {Case{0.3, 30.0}, Case{"85%", 85.0}, Case{150, 100.0}, Case{nullptr, 0.0},
                        Case{"high", 0.0}, Case{true, 0.0}}) {
    EXPECT_DOUBLE_EQ(read_probability(c.value, Probability::Risk), c.percent) << c.value.dump();
  }
  // The sign does not matter: even -inf reads as a risk of 100. Text that is no number, such as
  // high, stays at 0 in both modes.
  for (const Json& unknown : {Json(kInf), Json(-kInf), Json(kNan), Json("nan"), Json("-inf %")}) {
    EXPECT_DOUBLE_EQ(read_probability(unknown, Probability::Risk), 100.0) << unknown.dump();
    EXPECT_DOUBLE_EQ(read_probability(unknown), 0.0) << unknown.dump();
  }
}

// Numbers and booleans are spelled as Python's str would, so 2650.0 keeps its .0 and 1e16 becomes
// 1e+16. Null gives empty text instead of None, and arrays and objects come out as compact JSON
// with the keys in insertion order.
TEST(Values, TextAsPythonWritesIt) {
  struct Case {
    Json value;
    std::string text;
  };
  for (const Case& c : {
           Case{"  做多 ", "  做多 "},
           Case{nullptr, ""},
           Case{true, "True"},
           Case{false, "False"},
           Case{5, "5"},
           Case{-12, "-12"},
           Case{Json(18446744073709551615ULL), "18446744073709551615"},
           Case{2650.0, "2650.0"},
           Case{0.1, "0.1"},
           Case{1e-05, "1e-05"},
           Case{1e16, "1e+16"},
           Case{kNan, "nan"},
           Case{-kInf, "-inf"},
           Case{Json::array({1, "a"}), "[1,\"a\"]"},
           Case{Json::object({{"b", 1}, {"a", nullptr}}), "{\"b\":1,\"a\":null}"},
       }) {
    EXPECT_EQ(to_text(c.value), c.text) << c.value.dump();
  }
  // Outer spaces go only in the trimmed form; to_text keeps them, as its first row shows.
  EXPECT_EQ(to_trimmed_text("\u3000 止损过紧 \n"), "止损过紧");
  EXPECT_EQ(to_trimmed_text(nullptr), "");
  EXPECT_EQ(to_trimmed_text(7.5), "7.5");
}

}  // namespace
}  // namespace qv::foundation
