#include "foundation/numbers.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace qv::foundation {
namespace {

// Beyond these, round(x, n) cannot change x (or leaves only a signed zero), as in
// Python: 323 decimals reach below the smallest subnormal, 10^309 exceeds DBL_MAX.
constexpr int kMaxDigits = 323;
constexpr int kMinDigits = -308;

double read_back(std::string_view text) {
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Only an overflow of a negative-n rounding gets here (10^308 steps above DBL_MAX).
    return text.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  return value;
}

// Adds one to a string of decimal digits.
void increment_digits(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return;
    }
    *it = '0';
  }
  digits.insert(digits.begin(), '1');
}

// Rounds to a multiple of 10^places (places >= 1) on the exact decimal digits of x.
double round_to_tens(double x, int places) {
  const double whole = std::trunc(x);
  const bool has_fraction = x != whole;
  char buffer[400];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(whole), std::chars_format::fixed, 0);
  std::string digits(buffer, result.ptr);
  const std::size_t k = static_cast<std::size_t>(places);
  if (digits.size() < k + 1) digits.insert(0, k + 1 - digits.size(), '0');
  std::string kept = digits.substr(0, digits.size() - k);
  const std::string dropped = digits.substr(digits.size() - k);
  const std::string half = "5" + std::string(k - 1, '0');
  const int order = dropped.compare(half);
  const bool odd = (kept.back() - '0') % 2 == 1;
  if (order > 0 || (order == 0 && (has_fraction || odd))) increment_digits(kept);
  std::string text = std::signbit(x) ? "-" : "";
  text += kept;
  text.append(k, '0');
  return read_back(text);
}

}  // namespace

double py_round(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  if (ndigits > kMaxDigits) return x;
  if (ndigits < kMinDigits) return 0.0 * x;
  if (ndigits < 0) return round_to_tens(x, -ndigits);
  // to_chars with a precision prints the exact binary value rounded half to even,
  // and reading the text back gives the nearest double, as Python does.
  char buffer[720];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, ndigits);
  return read_back(std::string_view(buffer, result.ptr - buffer));
}

double round_half_even(double x) { return std::nearbyint(x); }

std::string py_float_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  const std::string_view sci(buffer, result.ptr - buffer);
  const std::size_t e_pos = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  // repr switches to the exponent form below 1e-4 and from 1e16 on; that form is
  // exactly to_chars' scientific text ("1e-05", "1.5e+300").
  if (exponent < -4 || exponent >= 16) return std::string(sci);

  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  std::string text = negative ? "-" : "";
  if (exponent < 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
    return text;
  }
  const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() < int_len) digits.append(int_len - digits.size(), '0');
  text += digits.substr(0, int_len);
  text += '.';
  text += digits.size() > int_len ? digits.substr(int_len) : "0";
  return text;
}

}  // namespace qv::foundation
