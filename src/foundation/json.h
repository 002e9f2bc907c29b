#pragma once
// JSON text: one reader and one serializer with the forms the system writes.
//
// Json keeps key order (ordered_json): key order is part of almost every record.
// Floats are written as the shortest text that reads back (2650.0, 1e-05, 1e+16),
// integers stay integers, and NaN / Infinity / -Infinity are written and read as
// those bare tokens (some state files hold Infinity).
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {
using Json = nlohmann::ordered_json;
}  // namespace qv

namespace qv::foundation {

struct JsonForm {
  int indent = -1;                      // < 0: one line
  std::string_view item_separator = ",";
  std::string_view key_separator = ":";
  bool ascii = false;                   // \uXXXX (lower-case hex, surrogate pairs) for non-ASCII
  bool sort_keys = false;               // only where a record says so
  bool fixed_point = false;             // finite numbers never in exponent form ("0.00001")
};

// File form: indent 2, non-ASCII kept (UTF-8, no BOM).
inline constexpr JsonForm kFileJson{2, ",", ": ", false, false};
// Compact: "," and ":".
inline constexpr JsonForm kCompactJson{-1, ",", ":", false, false};
// The default Python form: ", " and ": " on one line (AI user content, small marker files).
inline constexpr JsonForm kPythonJson{-1, ", ", ": ", false, false};

constexpr JsonForm ascii_escaped(JsonForm form) {
  form.ascii = true;
  return form;
}
constexpr JsonForm sorted_keys(JsonForm form) {
  form.sort_keys = true;
  return form;
}
constexpr JsonForm fixed_point(JsonForm form) {
  form.fixed_point = true;
  return form;
}

// Serializes in the given form, laid out as Python's json.dumps does. Invalid
// UTF-8 in strings is written as U+FFFD.
std::string to_json_text(const Json& value, const JsonForm& form = kFileJson);

// Parses JSON text. Accepts a leading byte-order mark, replaces invalid UTF-8 with
// U+FFFD, and reads the bare tokens NaN, Infinity and -Infinity as doubles.
// Integers read as int64, else uint64, else (beyond 64 bits) as doubles.
// Throws JsonDecodeError on malformed text or trailing garbage; its text names the
// fault and the place: "Expecting value: line 1 column 5 (char 4)".
Json parse_json(std::string_view text);

// ordered_json finds a key by a linear search, so an object built member by
// member through operator[] or contains() costs the square of its size. These
// two copy members in one pass (a mailbox file may carry any number of keys).

// The members of `object` whose keys are not among `skipped`, in their order;
// an empty object when `object` is no object.
Json members_except(const Json& object, std::span<const std::string_view> skipped);
Json members_except(const Json& object, std::initializer_list<std::string_view> skipped);

// Appends to the object `out` the members of `extra` whose keys it lacks, in
// their order; nothing when `extra` is no object.
void add_missing_members(Json& out, const Json& extra);

// Reads and parses a file. Throws OsError (errno kept) when it cannot be read and
// JsonDecodeError when it does not parse.
Json read_json_file(const std::filesystem::path& path);

}  // namespace qv::foundation
