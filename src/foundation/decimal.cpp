#include "foundation/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/errors.h"

namespace qv::foundation {

namespace {

using Int = boost::multiprecision::cpp_int;

// The default context of Python's decimal module.
constexpr int kPrecision = 28;
constexpr long long kEmax = 999999;
constexpr long long kEmin = -999999;
constexpr long long kEtiny = kEmin - kPrecision + 1;
constexpr long long kEtop = kEmax - kPrecision + 1;
// Parsed exponents beyond what arithmetic can produce (the smallest subnormal
// exponent) are refused: exponent sums never overflow, and the plain text of any
// value read stays near a megabyte instead of the gigabytes of "1E-900000000".
constexpr long long kParseExponentLimit = -kEtiny;

Int pow10(long long n) {
  static const std::vector<Int> table = [] {
    std::vector<Int> t(64);
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  if (n < static_cast<long long>(table.size())) return table[static_cast<std::size_t>(n)];
  return boost::multiprecision::pow(Int(10), static_cast<unsigned>(n));
}

// Number of decimal digits; 1 for zero, as Python counts its coefficient.
long long digit_count(const Int& c) {
  if (c == 0) return 1;
  // 2^msb <= c < 2^(msb+1): the estimate is off by at most one either way.
  const auto msb = static_cast<long long>(boost::multiprecision::msb(c));
  long long n = static_cast<long long>(static_cast<double>(msb) * 0.30102999566398120) + 1;
  while (n > 1 && c < pow10(n - 1)) --n;
  while (c >= pow10(n)) ++n;
  return n;
}

bool rounds_away(Rounding rounding, bool negative, const Int& quotient, const Int& remainder,
                 const Int& divisor) {
  if (remainder == 0) return false;
  switch (rounding) {
    case Rounding::Down:
      return false;
    case Rounding::Up:
      return true;
    case Rounding::Floor:
      return negative;
    case Rounding::Ceiling:
      return !negative;
    case Rounding::HalfUp:
    case Rounding::HalfEven: {
      const Int twice = remainder * 2;
      if (twice != divisor) return twice > divisor;
      return rounding == Rounding::HalfUp || bit_test(quotient, 0);
    }
  }
  return false;
}

// The coefficient with `drop` trailing digits removed, rounded as asked (drop <= 0 pads).
Int shift_round(const Int& coefficient, long long drop, Rounding rounding, bool negative) {
  if (drop <= 0) return coefficient * pow10(-drop);
  // Anything dropped past the first digit only tells "below half and not zero".
  drop = std::min(drop, digit_count(coefficient) + 1);
  const Int divisor = pow10(drop);
  Int quotient, remainder;
  boost::multiprecision::divide_qr(coefficient, divisor, quotient, remainder);
  if (rounds_away(rounding, negative, quotient, remainder, divisor)) ++quotient;
  return quotient;
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

ValueError invalid(std::string_view text) {
  return ValueError(fmt::format("无效的小数: {}", text));
}

}  // namespace

Decimal::Decimal() = default;

Decimal::Decimal(long long value) : negative_(value < 0), coefficient_(value), exponent_(0) {
  if (negative_) coefficient_ = -coefficient_;
}

Decimal::Decimal(bool negative, Int coefficient, int exponent)
    : negative_(negative), coefficient_(std::move(coefficient)), exponent_(exponent) {}

Decimal Decimal::finish(bool negative, Int coefficient, long long exponent) {
  if (coefficient == 0) {
    return Decimal(negative, 0, static_cast<int>(std::clamp(exponent, kEtiny, kEmax)));
  }
  long long exp_min = digit_count(coefficient) + exponent - kPrecision;
  if (exp_min > kEtop) throw ValueError("小数溢出");
  exp_min = std::max(exp_min, kEtiny);
  if (exponent >= exp_min)
    return Decimal(negative, std::move(coefficient), static_cast<int>(exponent));
  Int rounded = shift_round(coefficient, exp_min - exponent, Rounding::HalfEven, negative);
  if (digit_count(rounded) > kPrecision) {
    rounded /= 10;
    ++exp_min;
    if (exp_min > kEtop) throw ValueError("小数溢出");
  }
  return Decimal(negative, std::move(rounded), static_cast<int>(exp_min));
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  std::string_view s = trim_blanks(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;  // without leading zeros
  bool any_digit = false;
  long long fraction_digits = 0;
  bool seen_point = false;
  for (; i < s.size(); ++i) {
    if (is_digit(s[i])) {
      any_digit = true;
      if (seen_point) ++fraction_digits;
      if (digits.empty() && s[i] == '0') continue;
      // Longer coefficients would cost the square of their length to convert.
      if (digits.size() == kMaxParseDigits) return std::nullopt;
      digits += s[i];
    } else if (s[i] == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponent_negative = s[i++] == '-';
    const std::size_t exponent_start = i;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Saturate: the limit check below refuses anything this large.
      exponent = std::min(exponent * 10 + (s[i] - '0'), 4 * kParseExponentLimit);
    }
    if (i == exponent_start) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  // Saturated too: a run of leading zeros after the point can be as long as the text.
  exponent = std::max(exponent - fraction_digits, -4 * kParseExponentLimit);
  if (exponent > kParseExponentLimit || exponent < -kParseExponentLimit) return std::nullopt;
  // cpp_int reads a leading zero as octal: the digits start with a non-zero one.
  Int coefficient = digits.empty() ? Int(0) : Int(digits);
  return Decimal(negative, std::move(coefficient), static_cast<int>(exponent));
}

std::optional<Decimal> Decimal::parse_amount(std::string_view text) {
  std::optional<Decimal> value = parse(text);
  if (value && !value->is_plausible_amount()) return std::nullopt;
  return value;
}

Decimal Decimal::from_string(std::string_view text) {
  std::optional<Decimal> d = parse(text);
  if (!d) throw invalid(text);
  return *std::move(d);
}

Decimal Decimal::from_double(double value) {
  if (!std::isfinite(value)) throw ValueError(fmt::format("无效的小数: {}", value));
  // Shortest round-trip digits, then the form Python's repr() would print:
  // plain with ".0" for whole numbers, exponent form below 1e-4 and from 1e16.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e_pos = sci.find('e');
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);
  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (is_digit(c)) digits += c;
  }
  const long long n = static_cast<long long>(digits.size());
  long long exponent = exp10 - (n - 1);
  Int coefficient(digits);
  if (exp10 >= -4 && exp10 < 16 && exponent >= 0) {
    coefficient *= pow10(exponent + 1);  // "2650.0"
    exponent = -1;
  }
  return Decimal(negative, std::move(coefficient), static_cast<int>(exponent));
}

Decimal Decimal::operator-() const {
  // As Python: -Decimal(0) is 0, not -0; the result is rounded to the context.
  return finish(coefficient_ == 0 ? false : !negative_, coefficient_, exponent_);
}

Decimal Decimal::abs() const { return finish(false, coefficient_, exponent_); }

namespace {

// The signed sum of two operands already brought to one exponent.
struct Signed {
  bool negative;
  Int magnitude;
};

}  // namespace

Decimal operator+(const Decimal& a, const Decimal& b) {
  const long long exp = std::min(a.exponent_, b.exponent_);
  const bool a_zero = a.coefficient_ == 0;
  const bool b_zero = b.coefficient_ == 0;
  if (a_zero && b_zero) return Decimal::finish(a.negative_ && b.negative_, 0, exp);
  if (a_zero || b_zero) {
    // Zero only lowers the exponent, by no more than the context can show.
    const Decimal& x = a_zero ? b : a;
    const long long target = std::max(exp, static_cast<long long>(x.exponent_) - kPrecision - 1);
    return Decimal::finish(x.negative_, x.coefficient_ * pow10(x.exponent_ - target), target);
  }
  const Decimal& high = a.exponent_ < b.exponent_ ? b : a;
  const Decimal& low = a.exponent_ < b.exponent_ ? a : b;
  // An operand far below the other's last kept digit acts like any tiny value of its sign;
  // replacing it keeps the alignment short.
  Int low_c = low.coefficient_;
  long long low_e = low.exponent_;
  const long long floor_exp =
      high.exponent_ + std::min(-1LL, digit_count(high.coefficient_) - kPrecision - 2);
  if (digit_count(low_c) + low_e - 1 < floor_exp) {
    low_c = 1;
    low_e = floor_exp;
  }
  const Int high_c = high.coefficient_ * pow10(high.exponent_ - low_e);
  if (high.negative_ == low.negative_) {
    return Decimal::finish(high.negative_, high_c + low_c, low_e);
  }
  if (high_c == low_c) return Decimal::finish(false, 0, exp);
  if (high_c > low_c) return Decimal::finish(high.negative_, high_c - low_c, low_e);
  return Decimal::finish(low.negative_, low_c - high_c, low_e);
}

Decimal operator-(const Decimal& a, const Decimal& b) {
  return a + Decimal(!b.negative_, b.coefficient_, b.exponent_);
}

Decimal operator*(const Decimal& a, const Decimal& b) {
  return Decimal::finish(a.negative_ != b.negative_, a.coefficient_ * b.coefficient_,
                         static_cast<long long>(a.exponent_) + b.exponent_);
}

Decimal operator/(const Decimal& a, const Decimal& b) {
  const bool negative = a.negative_ != b.negative_;
  if (b.coefficient_ == 0) throw ValueError("除数不能为零");
  const long long ideal = static_cast<long long>(a.exponent_) - b.exponent_;
  if (a.coefficient_ == 0) return Decimal::finish(negative, 0, ideal);
  // One digit more than the context keeps, so the last step rounds correctly.
  const long long shift =
      digit_count(b.coefficient_) - digit_count(a.coefficient_) + kPrecision + 1;
  long long exp = ideal - shift;
  Int quotient, remainder;
  if (shift >= 0) {
    boost::multiprecision::divide_qr(a.coefficient_ * pow10(shift), b.coefficient_, quotient,
                                     remainder);
  } else {
    boost::multiprecision::divide_qr(a.coefficient_, b.coefficient_ * pow10(-shift), quotient,
                                     remainder);
  }
  if (remainder != 0) {
    // A last digit of 0 or 5 would read as an exact tie or exact value: nudge it.
    if (quotient % 5 == 0) ++quotient;
  } else {
    // Exact: come as close to the ideal exponent as the digits allow.
    while (exp < ideal && quotient % 10 == 0) {
      quotient /= 10;
      ++exp;
    }
  }
  return Decimal::finish(negative, std::move(quotient), exp);
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  const int sa = a.coefficient_ == 0 ? 0 : (a.negative_ ? -1 : 1);
  const int sb = b.coefficient_ == 0 ? 0 : (b.negative_ ? -1 : 1);
  if (sa != sb || sa == 0) return sa <=> sb;
  const long long adj_a = digit_count(a.coefficient_) + a.exponent_;
  const long long adj_b = digit_count(b.coefficient_) + b.exponent_;
  std::strong_ordering magnitude = adj_a <=> adj_b;
  if (magnitude == 0) {
    // Same leading position: the exponents differ by at most the digit counts.
    const int low = std::min(a.exponent_, b.exponent_);
    const int c = (a.coefficient_ * pow10(a.exponent_ - low))
                      .compare(b.coefficient_ * pow10(b.exponent_ - low));
    magnitude = c <=> 0;
  }
  return sa > 0 ? magnitude : 0 <=> magnitude;
}

bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

Decimal Decimal::quantize(const Decimal& exp, Rounding rounding) const {
  const long long target = exp.exponent_;
  const auto too_many = [&] {
    return ValueError(
        fmt::format("无法按 {} 量化 {}: 超出28位有效数字", exp.to_string(), to_string()));
  };
  if (target < kEtiny || target > kEmax) throw too_many();
  if (coefficient_ == 0) return finish(negative_, 0, target);
  const long long adjusted = digit_count(coefficient_) + exponent_ - 1;
  if (adjusted > kEmax || adjusted - target + 1 > kPrecision) throw too_many();
  Int c = shift_round(coefficient_, target - exponent_, rounding, negative_);
  if (digit_count(c) > kPrecision || digit_count(c) + target - 1 > kEmax) throw too_many();
  return finish(negative_, std::move(c), target);
}

Decimal Decimal::to_integral(Rounding rounding) const {
  if (exponent_ >= 0) return *this;
  return Decimal(negative_, shift_round(coefficient_, -exponent_, rounding, negative_), 0);
}

Decimal Decimal::snap_to_step(const Decimal& step, Rounding rounding) const {
  if (step.coefficient_ == 0 || step.negative_) {
    throw ValueError(fmt::format("步长必须大于0: {}", step.to_string()));
  }
  return ((*this / step).to_integral(rounding) * step).quantize(step);
}

bool Decimal::is_zero() const { return coefficient_ == 0; }

bool Decimal::is_negative() const { return negative_ && coefficient_ != 0; }

bool Decimal::is_plausible_amount() const {
  constexpr long long kMaxWholeDigits = 12;  // below 10^12
  constexpr long long kMaxWrittenDigits = 40;
  const long long whole_digits =
      coefficient_ == 0 ? 0 : std::max(digit_count(coefficient_) + exponent_, 0LL);
  const long long fraction_digits = std::max(-static_cast<long long>(exponent_), 0LL);
  return whole_digits <= kMaxWholeDigits && whole_digits + fraction_digits <= kMaxWrittenDigits;
}

std::string Decimal::to_string() const {
  const std::string digits = coefficient_.str();
  const long long n = static_cast<long long>(digits.size());
  const long long left_digits = exponent_ + n;
  // Plain form unless the exponent is positive or the value is below 1E-6.
  const long long dot = (exponent_ <= 0 && left_digits > -6) ? left_digits : 1;
  std::string out = negative_ ? "-" : "";
  if (dot <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dot), '0');
    out += digits;
  } else if (dot >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(dot - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dot));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dot));
  }
  if (left_digits != dot) out += fmt::format("E{:+d}", left_digits - dot);
  return out;
}

std::string Decimal::to_fixed() const {
  const std::string digits = coefficient_.str();
  // Venues get no negative zero.
  std::string out = is_negative() ? "-" : "";
  if (exponent_ >= 0) {
    out += digits;
    if (coefficient_ != 0) out.append(static_cast<std::size_t>(exponent_), '0');
    return out;
  }
  const std::size_t scale = static_cast<std::size_t>(-exponent_);
  if (digits.size() <= scale) {
    out += "0.";
    out.append(scale - digits.size(), '0');
    out += digits;
  } else {
    out.append(digits, 0, digits.size() - scale);
    out += '.';
    out.append(digits, digits.size() - scale);
  }
  return out;
}

double Decimal::to_double() const {
  // from_chars is correctly rounded like strtod, and never depends on the locale.
  const std::string text = to_string();
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    const bool large = digit_count(coefficient_) + exponent_ > 0;
    value = large ? HUGE_VAL : 0.0;
    if (negative_) value = -value;
  }
  return value;
}

}  // namespace qv::foundation
