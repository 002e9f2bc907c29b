#pragma once
// Readers of untrusted values: AI answers, venue rows, state files. Every rule
// reads through these, so one answer is read the same way everywhere. A JSON
// boolean is never a number here: `true` must not read as 100 %.
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace qv::foundation {

// The member `key` of an object, or null when it is absent or `object` is no
// object. Never inserts.
const Json& field(const Json& object, std::string_view key);

// A number from a JSON number or numeric text (" 7.5 ", "1_234.5", "1e-3"): the
// text is trimmed of Unicode blanks and read as Python's float() reads it, so "_"
// goes only between digits and "1 234.5" (a blank inside) is refused, as is
// text with more than 40 significant digits.
// "nan", "inf", "-infinity" (any case) are read (and NaN / Infinity numbers pass
// through); booleans, null, objects, arrays and other text give nullopt.
std::optional<double> read_number(const Json& value);

// As read_number, but a value that is not finite gives nullopt.
std::optional<double> read_finite(const Json& value);

// read_finite, or the fallback.
double finite_or(const Json& value, double fallback);

// A whole number: JSON integers as they are, finite floats truncated toward zero,
// text holding a whole number ("5", " -3 ", "1_000", "5.0", "1e3"); "5.9" as text
// is refused, and so are values outside the range of long long.
std::optional<long long> read_whole(const Json& value);
long long whole_or(const Json& value, long long fallback);

// Plain truthiness as Python has it: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& value);
// Exactly JSON true.
bool is_json_true(const Json& value);
// JSON true, a non-zero number, or text such as "1", "true", "yes", "y", "on",
// "是", "已确认" (trimmed, case ignored).
bool truthy_text(const Json& value);

// "Missing": null, empty text (after trimming), 0 or "0". false is not missing.
bool is_missing(const Json& value);

// What a probability stands for: a not finite one must never make a plan look
// safer, so it reads as 0 for a confidence and as 100 for a risk or penalty.
enum class Probability { Confidence, Risk };

// The probability rule: a number from 0 to 1 inclusive is a fraction (1 means
// 100 %), larger numbers are percent; clamped to 0..100; a missing or unreadable
// value (booleans too) is 0. Text such as "85" or "85%" is read as a number;
// text with "%" is percent already ("1%" is 1, not 100). NaN and infinities
// (as numbers or text) give 0 for a confidence and 100 for a risk.
double read_probability(const Json& value, Probability kind = Probability::Confidence);

// Python's str() of a value: text as it is, null as "", true/false as
// "True"/"False", numbers as Python prints them (2650.0, 5), containers as
// compact JSON.
std::string to_text(const Json& value);

// to_text, trimmed (Unicode White_Space).
std::string to_trimmed_text(const Json& value);

}  // namespace qv::foundation
