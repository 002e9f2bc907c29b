/*
 * Reads loosely typed JSON values as numbers, flags, probabilities or text, following Python's
 * conversions in many places. Text numbers pass through two strict parsers, one for whole numbers
 * and one for floats, which expect trimmed input and must consume it entirely. The readers on top
 * pick a parser by JSON type and return nothing for what they cannot read, and the `_or` forms put
 * a fallback in its place. Nothing here changes its input, and the only shared state is a constant
 * null and a locale, each created once.
 */
#include "foundation/values.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <locale.h>

#include "foundation/numbers.h"
#include "foundation/text.h"

namespace qv::foundation {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// No value read here needs more digits than a double holds twice over; longer
// text from an answer or a venue row is refused, not read.
constexpr std::size_t kMaxNumberDigits = 40;

// Appends digit (["_"] digit)* at `pos` to `out` without the underscores, as
// Python's float() and int() read them. False when there is no such run.
bool take_digits(std::string_view text, std::size_t& pos, std::string& out) {
  if (pos >= text.size() || !is_digit(text[pos])) return false;
  while (pos < text.size()) {
    if (is_digit(text[pos])) {
      // `pos` moves past what was read, so the caller can go on from there. "1_000" yields "1000",
      // while "1__0" stops at the first underscore and leaves a rest that the parsers refuse.
      out += text[pos++];
    } else if (text[pos] == '_' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return true;
}

std::optional<double> special_value(std::string_view body, bool negative) {
  const std::string word = ascii_lower(body);
  double value;
  if (word == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (word == "inf" || word == "infinity") {
    value = std::numeric_limits<double>::infinity();
  } else {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Digits of the mantissa from its first non-zero one: "0.00120" has 3.
std::size_t significant_digits(std::string_view clean) {
  std::size_t count = 0;
  for (char c : clean) {
    if (c == 'e' || c == 'E') break;
    if (is_digit(c) && (count > 0 || c != '0')) ++count;
  }
  return count;
}

// Created on first use and kept for the life of the process. Parsing through it keeps "." as the
// decimal point whatever locale the process has set.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// Python's float() of already trimmed text: [sign] digits ["." digits]
// ["e" [sign] digits], or nan / inf / infinity, "_" allowed between digits.
std::optional<double> parse_float_text(std::string_view text) {
  std::size_t pos = 0;
  std::string clean;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) clean += text[pos++];
  // The words must be tested before the digits, since they contain none and would be refused
  // below. `clean` holds just the sign at this point.
  if (auto special = special_value(text.substr(pos), clean == "-")) return special;
  const bool whole = take_digits(text, pos, clean);
  bool fraction = false;
  if (pos < text.size() && text[pos] == '.') {
    clean += text[pos++];
    fraction = take_digits(text, pos, clean);
  }
  // One side of the point may be empty: "5." and ".5" are numbers, "." alone is not.
  if (!whole && !fraction) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    clean += text[pos++];
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) clean += text[pos++];
    if (!take_digits(text, pos, clean)) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Leading zeros and the exponent do not count towards the limit, so "1e300" has one digit and
  // passes.
  if (significant_digits(clean) > kMaxNumberDigits) return std::nullopt;
  // strtod_l in the C locale: overflow gives inf and underflow 0, as Python.
  return strtod_l(clean.c_str(), nullptr, c_locale());
}

// Python's int() of already trimmed text: [sign] digits, "_" between digits.
std::optional<long long> parse_int_text(std::string_view text) {
  std::size_t pos = 0;
  std::string clean;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    // Only a minus is copied, because std::from_chars accepts no leading plus.
    if (text[pos] == '-') clean += '-';
    ++pos;
  }
  if (!take_digits(text, pos, clean) || pos != text.size()) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  // A value outside long long sets an error and is refused, not clipped.
  if (error != std::errc() || end != clean.data() + clean.size()) return std::nullopt;
  return value;
}

// Drops the fraction towards zero, so -2.7 gives -2. The range test must come before the cast,
// which is undefined for values that do not fit.
std::optional<long long> whole_of(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  const double t = std::trunc(x);
  // 2^63 is exact in a double; the range of long long is [-2^63, 2^63).
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<long long>(t);
}

}  // namespace

std::optional<double> read_number(const Json& value) {
  // Integers are converted to double, so beyond 2^53 they may lose their last digits; read_whole
  // keeps them exact.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_float_text(trim(value.get_ref<const std::string&>()));
  return std::nullopt;  // booleans, null, containers
}

std::optional<double> read_finite(const Json& value) {
  const auto x = read_number(value);
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

double finite_or(const Json& value, double fallback) {
  return read_finite(value).value_or(fallback);
}

// JSON numbers and text differ here: the number 5.9 is truncated to 5, while the text "5.9" is
// refused.
std::optional<long long> read_whole(const Json& value) {
  // is_number_integer() is also true for unsigned values, so they are excluded here and get their
  // own range test below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (value.is_number_float()) return whole_of(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  const std::string text = trim(value.get_ref<const std::string&>());
  // The exact parse comes first so that "9007199254740993" does not pass through a double and lose
  // its last digit. Text it refuses for size, such as "9223372036854775808", is refused again by
  // the range test in whole_of.
  if (auto exact = parse_int_text(text)) return exact;
  // "5.0" or "1e3" hold whole numbers; "5.9" does not and is refused.
  const auto x = parse_float_text(text);
  if (!x || !std::isfinite(*x) || std::trunc(*x) != *x) return std::nullopt;
  return whole_of(*x);
}

long long whole_or(const Json& value, long long fallback) {
  return read_whole(value).value_or(fallback);
}

// Non-empty text is true whatever it says, "0" and "false" included; truthy_text is the one that
// reads the words.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is true, as in Python
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
  }
  return false;
}

// The number 1 and the text "true" do not count, unlike in truthy_text.
bool is_json_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

bool truthy_text(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    const double x = value.get<double>();
    // NaN and infinity count as false here, although truthy takes them as true.
    return std::isfinite(x) && x != 0.0;
  }
  if (!value.is_string()) return false;
  const std::string text = to_lower(trim(value.get_ref<const std::string&>()));
  // Only these words are true, in any letter case and with blanks around them. The text "2" is
  // therefore false while the number 2 is true.
  for (const char* word : {"1", "true", "yes", "y", "on", "是", "已确认"}) {
    if (text == word) return true;
  }
  return false;
}

// Zero counts as missing, as a number or as the exact text "0", but the text "0.0" does not.
// Booleans and empty containers are present values.
bool is_missing(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) {
    const std::string text = trim(value.get_ref<const std::string&>());
    return text.empty() || text == "0";
  }
  return false;
}

// Gives a percentage from 0 to 100. A bare value from 0 to 1 is read as a fraction: 0.65 gives 65
// and 1 gives 100, but 1.5 stays 1.5. A percent sign switches that off, so "0.5%" stays 0.5.
double read_probability(const Json& value, Probability kind) {
  std::optional<double> x;
  bool percent = false;  // written with "%": already percent, never a fraction
  if (value.is_string()) {
    std::string text = trim(value.get_ref<const std::string&>());
    if (text.ends_with('%')) {
      percent = true;
      // The second trim allows a blank before the sign, as in "65 %".
      text = trim(std::string_view(text).substr(0, text.size() - 1));
    }
    x = parse_float_text(text);
  } else {
    x = read_number(value);
  }
  if (!x) return 0.0;
  // NaN or infinity gives the highest value for a risk and 0 for the other kinds, whereas an
  // unreadable value gives 0 for every kind.
  if (!std::isfinite(*x)) return kind == Probability::Risk ? 100.0 : 0.0;
  double p = *x;
  if (!percent && p >= 0.0 && p <= 1.0) p *= 100.0;
  return std::clamp(p, 0.0, 100.0);
}

// Text comes back without quotes and null as empty text. Booleans take Python's spelling, "True"
// and "False", and containers become compact JSON.
std::string to_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<long long>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<unsigned long long>());
    case Json::value_t::number_float:
      return py_float_text(value.get<double>());
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      break;
  }
  return to_json_text(value, kCompactJson);
}

std::string to_trimmed_text(const Json& value) { return trim(to_text(value)); }

// find() never inserts a key, and a missing one yields the shared null. The reference is valid
// only as long as `object` is alive and unchanged.
const Json& field(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

}  // namespace qv::foundation
