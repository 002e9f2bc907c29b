/*
 * Reads loosely typed JSON fields into bounded numbers, flags and texts, so the callers need no
 * error handling of their own for odd values. The readers build on each other: a path lookup
 * yields a reference, as_record turns a non-record into an empty one, and the number readers
 * replace the unreadable with a fallback. Lookups return references, not copies, so a result taken
 * from an input must not outlive that input.
 */
#include "hybrid/hybrid_values.h"

#include <algorithm>
#include <cmath>

#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::hybrid {

namespace {
// Static, so as_record can return a reference that stays valid after the call.
const Json& empty_record() {
  static const Json empty = Json::object();
  return empty;
}
const Json& null_json() {
  static const Json null;
  return null;
}
}  // namespace

bool is_unset(const Json& value) {
  if (value.is_boolean()) return !value.get<bool>();
  return foundation::is_missing(value);
}

// Order of keys is priority: with a = 0 and b = 3, asking for a then b gives 3, because 0 counts
// as unset.
const Json& first_set(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json& value = foundation::field(object, key);
    if (!is_unset(value)) return value;
  }
  return null_json();
}

const Json& record_or_empty(const Json& object, std::string_view key) {
  return as_record(foundation::field(object, key));
}

const Json& as_record(const Json& value) { return value.is_object() ? value : empty_record(); }

std::string upper_text(const Json& value) {
  return foundation::to_upper(foundation::to_trimmed_text(value));
}

std::optional<double> read_percent(const Json& value) {
  const std::optional<double> number = foundation::read_finite(value);
  if (!number) return std::nullopt;
  double result = *number;
  // 0.35 becomes 35 and 1 becomes 100, but 1.5 stays 1.5 percent; values above 1 are taken as
  // percentages already.
  if (result >= 0.0 && result <= 1.0) result *= 100.0;
  return std::clamp(result, 0.0, 100.0);
}

double percent_or(const Json& value, double fallback) {
  return read_percent(value).value_or(fallback);
}

std::optional<double> finite(const Json& value) { return foundation::read_finite(value); }

double clamped_or(const Json& value, double fallback, double low, double high) {
  const std::optional<double> number = foundation::read_finite(value);
  // The fallback is returned as given, without the clamp, so it may lie outside [low, high].
  if (!number) return fallback;
  return std::clamp(*number, low, high);
}

long long whole_clamped(const Json& value, long long fallback, long long low, long long high) {
  long long result = fallback;
  if (!is_unset(value)) result = foundation::whole_or(value, fallback);
  // Unlike clamped_or, the fallback passes through the clamp too.
  return std::clamp(result, low, high);
}

double num(const Json& value, double fallback) {
  return foundation::finite_or(value, fallback);
}

bool flag(const Json& value) { return foundation::is_json_true(value); }

double round_to(double x, int digits) { return foundation::py_round(x, digits); }

double clamp100(double x) { return std::clamp(x, 0.0, 100.0); }

const Json& at_path(const Json& object, std::initializer_list<std::string_view> keys) {
  const Json* current = &object;
  for (std::string_view key : keys) current = &foundation::field(*current, key);
  return *current;
}

const Json& timeframe(const Json& summary, std::string_view name) {
  return as_record(at_path(summary, {"timeframes", name}));
}

double directional_efficiency(const Json& frame) {
  const double de = num(foundation::field(frame, "directional_efficiency"));
  if (de != 0.0) return de;
  return num(at_path(frame, {"regime", "close_path_efficiency"}));
}

std::string opposite_side(std::string_view side) {
  if (side == "LONG") return "SHORT";
  if (side == "SHORT") return "LONG";
  return "";
}

bool is_side(std::string_view side) { return side == "LONG" || side == "SHORT"; }

std::string cut(std::string_view text, std::size_t max_code_points) {
  return foundation::cp_cut(text, max_code_points);
}

std::string join_nonempty(std::initializer_list<std::string_view> parts, std::string_view sep) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // Testing the output rather than the position keeps a skipped first part from leaving a
    // leading separator.
    if (!out.empty()) out += sep;
    out += part;
  }
  return out;
}

}  // namespace qv::hybrid
