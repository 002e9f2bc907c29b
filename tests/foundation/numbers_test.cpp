/*
 * Checks number helpers that must reproduce Python's results: rounding to n decimal places,
 * rounding to a whole number and turning a double into text. The rounding tables compare doubles
 * exactly, so an answer that is off by the last bit fails. The sign of a zero and NaN cannot be
 * judged by such a comparison and get checks of their own.
 */
#include "foundation/numbers.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qv::foundation {
namespace {

// A negative n rounds to the left of the decimal point. With n = -2, 1250.0 lies halfway and goes
// to the even hundred, 1200, while 1250.5 is past halfway and gives 1300.
TEST(PyRound, MatchesPythonOnTiesAndExactBinaryValues) {
  struct Case {
    double x;
    int n;
    double expected;
  };
  // Expected values are Python's round(x, n).
  const Case cases[] =
      {
          {2.675, 2, 2.67},  // 2.675 is stored just below the tie
          {0.125, 2, 0.12},  // exact tie: to even
          {0.375, 2, 0.38},  // exact tie: to even
          {2.5, 0, 2.0},           {3.5, 0, 4.0},        {-2.5, 0, -2.0},
          {0.5, 0, 0.0},           {9.995, 2, 9.99},     {123.456, 10, 123.456},
          {1e-20, 5, 0.0},         {1234.5, -2, 1200.0}, {1250.0, -2, 1200.0},
          {1350.0, -2, 1400.0},    {1250.5, -2, 1300.0},  // the fraction breaks the tie
          {-1250.0, -2, -1200.0},  {15.0, -1, 20.0},     {25.0, -1, 20.0},
          {1.5, -1, 0.0},          {1e300, -301, 0.0},   {5e-324, 400, 5e-324},
          {99999.0, -3, 100000.0},
      };
  for (const Case& c : cases) {
    EXPECT_EQ(py_round(c.x, c.n), c.expected) << c.x << " " << c.n;
  }
}

TEST(PyRound, KeepsSignsAndNonFiniteValues) {
  // -0.0 equals 0.0 in a comparison, so the sign bit is what shows that a negative input rounded
  // to zero stays negative.
  EXPECT_TRUE(std::signbit(py_round(-0.4, 0)));
  EXPECT_TRUE(std::signbit(py_round(-4.0, -1)));
  EXPECT_TRUE(std::signbit(py_round(-1.0, -400)));
  EXPECT_TRUE(std::isnan(py_round(std::nan(""), 2)));
  EXPECT_EQ(py_round(-HUGE_VAL, 2), -HUGE_VAL);
  // Scaling this largest double by 100 would overflow to infinity; the value must come back
  // unchanged.
  EXPECT_EQ(py_round(1.7976931348623157e308, 2), 1.7976931348623157e308);
}

TEST(RoundHalfEven, TiesGoToEven) {
  const double cases[][2] = {{0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {-2.5, -2.0}, {2.6, 3.0}};
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c[0]), c[1]) << c[0];
}

TEST(PyFloatText, ReadsLikePythonRepr) {
  struct Case {
    double x;
    const char* text;
  };
  // Digits are written out from 1e-4 up to just below 1e16. Outside that range an exponent of at
  // least two digits appears, as in 1e-05.
  const Case cases[] = {
      {2650.0, "2650.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {2.0 / 3.0, "0.6666666666666666"},
      {1e-4, "0.0001"},
      {1e-05, "1e-05"},
      {-1.5e-7, "-1.5e-07"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {1e22, "1e+22"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(py_float_text(c.x), c.text);
}

}  // namespace
}  // namespace qv::foundation
