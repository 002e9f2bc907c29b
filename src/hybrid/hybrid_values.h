#pragma once
// Small readers shared by the hybrid rules. AI answers are untrusted: none, an
// empty text, 0, "0" and false all count as unset, so a lookup falls through to
// the next key or the default.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace qv::hybrid {

// Null, empty (trimmed) text, "0", a number equal to 0 or false.
bool is_unset(const Json& value);

// The first of `keys` in `object` whose value is set; null when none is.
const Json& first_set(const Json& object, std::initializer_list<std::string_view> keys);

// The record under `key`, or an empty record when it is absent or not a record.
const Json& record_or_empty(const Json& object, std::string_view key);
// `value` itself when it is a record, else an empty record.
const Json& as_record(const Json& value);

// Python's str(value).strip().upper() ("" for null).
std::string upper_text(const Json& value);

// The percent reading: a value read as a number (booleans refused); from 0 to 1
// inclusive it is a fraction (1 reads as 100); clamped to 0..100. Unreadable or
// non-finite values give nullopt, so each caller keeps its own default.
std::optional<double> read_percent(const Json& value);
double percent_or(const Json& value, double fallback);

// Finite number or nullopt (booleans refused).
std::optional<double> finite(const Json& value);

// A fraction: a finite number clamped to [low, high], else the fallback.
double clamped_or(const Json& value, double fallback, double low, double high);

// A whole number clamped to [low, high]; unset or unreadable gives the fallback.
long long whole_clamped(const Json& value, long long fallback, long long low, long long high);

// A finite number (booleans refused), else the fallback.
double num(const Json& value, double fallback = 0.0);
// Exactly JSON true: flags of untrusted records never read "true" or 1 as true.
bool flag(const Json& value);
// Python's round(x, n), ties to even on the exact binary value.
double round_to(double x, int digits);
double clamp100(double x);
// The member at a path of keys; null when any step is missing.
const Json& at_path(const Json& object, std::initializer_list<std::string_view> keys);
// The feature record of a timeframe in a summary (`timeframes`.<name>), or an empty record.
const Json& timeframe(const Json& summary, std::string_view name);
// A frame's directional efficiency, or its regime's close-path efficiency when that is 0 or missing.
double directional_efficiency(const Json& frame);
// The opposite side: LONG <-> SHORT, anything else "".
std::string opposite_side(std::string_view side);
bool is_side(std::string_view side);

// Text cut to `max_code_points` code points.
std::string cut(std::string_view text, std::size_t max_code_points);

// Python's ";".join(non-empty parts) style helpers.
std::string join_nonempty(std::initializer_list<std::string_view> parts, std::string_view sep);

}  // namespace qv::hybrid
