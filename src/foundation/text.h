#pragma once
// UTF-8 text helpers. Lengths and cuts count code points and never split one;
// trimming and splitting use Unicode White_Space (U+3000 and U+00A0 included);
// case mapping goes through utf8proc. Substring tests on Chinese text work on
// bytes (std::string_view::find is right for them).
#include <string>
#include <string_view>
#include <vector>

namespace qv::foundation {

// Invalid UTF-8 sequences become U+FFFD.
std::string sanitize_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Number of code points (invalid bytes count one each).
std::size_t cp_length(std::string_view text);
// The first `max_code_points` code points.
std::string cp_cut(std::string_view text, std::size_t max_code_points);
// Code points [start, start + count), as Python's text[start:start+count].
std::string cp_substr(std::string_view text, std::size_t start,
                      std::size_t count = std::string::npos);

std::u32string to_u32(std::string_view text);
std::string from_u32(std::u32string_view text);
// Appends one code point (surrogates and values above U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// White_Space as Python's str.isspace() sees it (U+001C..U+001F included).
bool is_unicode_space(char32_t cp);
// Python's str.strip() / lstrip() / rstrip() with no argument.
std::string trim(std::string_view text);
std::string trim_left(std::string_view text);
std::string trim_right(std::string_view text);
// Python's str.split() with no argument: runs of White_Space separate, no empty parts.
std::vector<std::string> split_ws(std::string_view text);
// Python's str.split(sep): every occurrence separates, empty parts kept.
// An empty separator throws ValueError.
std::vector<std::string> split(std::string_view text, std::string_view separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Simple per-code-point mapping (no final sigma), except that to_upper gives
// "SS" for "ß" as Python does; compare with casefold. Invalid bytes become U+FFFD.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Full case folding, as Python's str.casefold(): "ß" folds to "ss".
std::string casefold(std::string_view text);

// ASCII-only case mapping, for protocol codes.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

bool contains(std::string_view haystack, std::string_view needle);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace qv::foundation
