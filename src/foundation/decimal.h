#pragma once
// Decimal: venue prices, quantities, risk, and everything snapped to a tick or step.
// Sign, coefficient (arbitrary precision) and exponent; arithmetic results are
// rounded to 28 significant digits with round-half-even, as Python's default
// decimal context. Scale is kept: 100 * 0.01 is 1.00, 1.10 + 1 is 2.10.
// Analysis code works in doubles; the two never mix in one expression.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

namespace qv::foundation {

enum class Rounding { HalfEven, HalfUp, Down, Up, Floor, Ceiling };

class Decimal {
 public:
  Decimal();  // 0
  Decimal(long long value);  // NOLINT: integers convert exactly

  // Parses "2650.00", "-0.5", "1E-7", "1e+3", "+12", surrounding blanks allowed.
  // Throws ValueError for anything else, including NaN, infinities and more
  // than kMaxParseDigits significant digits (so reading costs time in
  // proportion to the text, never its square).
  static constexpr int kMaxParseDigits = 40;
  static Decimal from_string(std::string_view text);
  static std::optional<Decimal> parse(std::string_view text);
  // An amount read from untrusted text (a price, size or balance of an AI answer
  // or a venue row): parse, but nullopt unless is_plausible_amount().
  static std::optional<Decimal> parse_amount(std::string_view text);
  // A double enters through its shortest text: 0.1 becomes 0.1, 2650.0 becomes 2650.0.
  // Throws ValueError for NaN and infinities.
  static Decimal from_double(double value);

  Decimal operator-() const;
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  // Throws ValueError on division by zero.
  friend Decimal operator/(const Decimal& a, const Decimal& b);
  Decimal& operator+=(const Decimal& o) { return *this = *this + o; }
  Decimal& operator-=(const Decimal& o) { return *this = *this - o; }
  Decimal& operator*=(const Decimal& o) { return *this = *this * o; }
  Decimal& operator/=(const Decimal& o) { return *this = *this / o; }

  // Compares by value: 1.0 == 1.00.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

  // The value with the exponent of `exp` (quantize(Decimal::from_string("0.01"))
  // gives two decimals), rounded as asked.
  Decimal quantize(const Decimal& exp, Rounding rounding = Rounding::HalfEven) const;
  // The nearest whole number in the given rounding, exponent 0.
  Decimal to_integral(Rounding rounding = Rounding::HalfEven) const;
  // A whole multiple of step (step > 0), rounded as asked; the result has step's scale.
  // Throws ValueError when step is not above 0.
  Decimal snap_to_step(const Decimal& step, Rounding rounding) const;

  Decimal abs() const;
  bool is_zero() const;
  bool is_negative() const;  // false for -0
  // Below 10^12 in magnitude and at most 40 digits when written out plainly
  // (to_fixed): anything else is absurd for a price, size or balance.
  bool is_plausible_amount() const;
  int exponent() const { return exponent_; }
  // Digits after the decimal point (0 when the exponent is positive).
  int scale() const { return exponent_ < 0 ? -exponent_ : 0; }

  // The usual decimal text, as Python's str(Decimal): "2650.00", "1E-7", "1E+3", "-0".
  std::string to_string() const;
  // Plain fixed-point text for venues, never an exponent: "0.0000001", "1000".
  std::string to_fixed() const;
  double to_double() const;

 private:
  using Int = boost::multiprecision::cpp_int;
  Decimal(bool negative, Int coefficient, int exponent);
  // An exact result brought into the context: 28 digits half-even, exponent limits.
  static Decimal finish(bool negative, Int coefficient, long long exponent);
  bool negative_ = false;
  Int coefficient_ = 0;
  int exponent_ = 0;
};

}  // namespace qv::foundation
