#pragma once
// UTF-8 text helpers. Lengths and cuts count code points and never split one;
// trimming and splitting use Unicode White_Space (U+3000 and U+00A0 included);
// case mapping goes through utf8proc. Substring tests on Chinese text work on
// bytes (std::string_view::find is right for them).
#include <string>
#include <string_view>
#include <vector>

namespace qv::foundation {

// One unit of UTF-8 text: a well-formed code point, or one ill-formed sequence
// (cp is then U+FFFD and valid is false).
struct Utf8Unit {
  char32_t cp;
  std::size_t size;  // bytes, at least 1
  bool valid;
};

// The one UTF-8 decoder of the program: the unit at text[pos] (pos < size).
// An ill-formed sequence is as long as its maximal subpart (a lead byte and the
// continuation bytes that could still complete it), so a cut-off "中" is one
// U+FFFD while an overlong form, a surrogate or a value above U+10FFFF is one
// U+FFFD per byte, as Python's "replace" decoding does. Every reader, writer
// and text helper here replaces broken text by this rule.
inline Utf8Unit decode_utf8(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  // Most text here is CJK: a three-byte lead that puts no limit on the second byte.
  if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && pos + 2 < text.size()) {
    const auto b1 = static_cast<unsigned char>(text[pos + 1]);
    const auto b2 = static_cast<unsigned char>(text[pos + 2]);
    if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
      return {((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu), 3, true};
    }
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the next byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= text.size()) return {0xFFFD, i, false};
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (b < lo || b > hi) return {0xFFFD, i, false};
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Each ill-formed sequence (decode_utf8) becomes one U+FFFD.
std::string sanitize_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Number of code points (each ill-formed sequence counts one, as its U+FFFD).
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
