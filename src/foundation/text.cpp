/*
 * Cuts, trims, splits, joins, re-cases and repairs UTF-8 text held in ordinary byte strings.
 * Functions that count or classify characters step through the bytes with decode_utf8, which
 * yields one unit at a time with its size and a valid flag; their counts are in such units, not
 * bytes. split, contains, the ASCII case functions and the main path of replace_all work on plain
 * bytes instead. The forward loops rely on a unit's size being above zero to get ahead.
 */
#include "foundation/text.h"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include "foundation/errors.h"

namespace qv::foundation {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Byte offset of the unit after `count` units from `pos` (or the end).
std::size_t skip_units(std::string_view text, std::size_t pos, std::size_t count) {
  while (count > 0 && pos < text.size()) {
    pos += decode_utf8(text, pos).size;
    --count;
  }
  return pos;
}

// Byte length of the leading run of spaces.
std::size_t leading_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Unit u = decode_utf8(text, pos);
    if (!u.valid || !is_unicode_space(u.cp)) break;
    pos += u.size;
  }
  return pos;
}

// Byte offset where the trailing run of spaces begins.
std::size_t trailing_space(std::string_view text) {
  // Walks back one code point at a time, so a long text costs only its tail. A
  // unit counts as space only when the bytes from its lead byte decode exactly
  // to the end; anything else (invalid bytes) ends the run, as a forward walk would.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, as a UTF-8 sequence has no more than four
    // bytes. For "a" followed by U+3000 (61 E3 80 80), start goes from 3 to 1, the unit decodes to
    // 3 bytes, 1 + 3 equals end, and end becomes 1.
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    const Utf8Unit u = decode_utf8(text, start);
    if (!u.valid || start + u.size != end || !is_unicode_space(u.cp)) break;
    end = start;
  }
  return end;
}

template <typename Map>
std::string map_code_points(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit u = decode_utf8(text, pos);
    // An invalid unit becomes one U+FFFD and is not passed to map, so the output is valid UTF-8
    // whatever the input.
    append_utf8(out, u.valid ? map(u.cp) : kReplacement);
    pos += u.size;
  }
  return out;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above 0x10FFFF have no UTF-8 form and are replaced. Otherwise the value
  // is cut into groups of six bits from the low end: 0xE9 gives C3 (0xC0 | 3) and A9 (0x80 |
  // 0x29).
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string sanitize_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  return map_code_points(text, [](char32_t cp) { return cp; });
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit u = decode_utf8(text, pos);
    if (!u.valid) return false;
    pos += u.size;
  }
  return true;
}

std::size_t cp_length(std::string_view text) {
  std::size_t count = 0;
  // An invalid unit counts as one, the same measure that cp_cut and cp_substr use.
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_utf8(text, pos).size;
  return count;
}

std::string cp_cut(std::string_view text, std::size_t max_code_points) {
  return std::string(text.substr(0, skip_units(text, 0, max_code_points)));
}

std::string cp_substr(std::string_view text, std::size_t start, std::size_t count) {
  // The second walk goes on from begin, so only the text up to the end of the piece is decoded.
  // For "héllo" with start 1 and count 2, begin is 1 and end is 4, as é takes two bytes: the
  // result is "él". A start past the end gives an empty string.
  const std::size_t begin = skip_units(text, 0, start);
  const std::size_t end = skip_units(text, begin, count);
  return std::string(text.substr(begin, end - begin));
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit u = decode_utf8(text, pos);
    out += u.cp;
    pos += u.size;
  }
  return out;
}

std::string from_u32(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

bool is_unicode_space(char32_t cp) {
  // Python's str.isspace(): White_Space plus the separators U+001C..U+001F.
  if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The zero width space U+200B lies just outside this range and is not a space here.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim(std::string_view text) { return trim_right(trim_left(text)); }

std::string trim_left(std::string_view text) {
  return std::string(text.substr(leading_space(text)));
}

std::string trim_right(std::string_view text) {
  return std::string(text.substr(0, trailing_space(text)));
}

// Runs of spaces act as one separator and no empty part arises: " a  b" gives "a" and "b", and a
// text of spaces gives an empty list. Invalid bytes count as part of a word.
std::vector<std::string> split_ws(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = std::string_view::npos;  // start of the current part
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit u = decode_utf8(text, pos);
    const bool space = u.valid && is_unicode_space(u.cp);
    if (space && start != std::string_view::npos) {
      parts.emplace_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += u.size;
  }
  if (start != std::string_view::npos) parts.emplace_back(text.substr(start));
  return parts;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  // An empty separator would match at start each time without moving on, so the loop below would
  // never end.
  if (separator.empty()) throw ValueError("empty separator");
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos;) {
    parts.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  // The rest is added even when empty, so there is one part more than there are separators: "a,,b"
  // gives "a", "" and "b", and an empty text gives one empty part.
  parts.emplace_back(text.substr(start));
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string to_lower(std::string_view text) {
  return map_code_points(text, [](char32_t cp) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
  });
}

std::string to_upper(std::string_view text) {
  // utf8proc maps "ß" to "ẞ"; Python's full mapping gives "SS", which is what
  // stored texts and peers expect.
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit u = decode_utf8(text, pos);
    if (!u.valid) {
      append_utf8(out, kReplacement);
    } else if (u.cp == 0xDF) {
      out += "SS";
    } else {
      append_utf8(out,
                  static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(u.cp))));
    }
    pos += u.size;
  }
  return out;
}

std::string casefold(std::string_view text) {
  // utf8proc_map rejects invalid UTF-8, so bad bytes are replaced first instead of making the call
  // fail.
  const std::string clean = sanitize_utf8(text);
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t size =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                   static_cast<utf8proc_ssize_t>(clean.size()), &folded, UTF8PROC_CASEFOLD);
  // utf8proc allocates the buffer with malloc. Taking ownership before the size check frees it on
  // the throwing path too, and free accepts the null pointer.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(folded, &std::free);
  if (size < 0) throw ValueError(utf8proc_errmsg(size));
  return std::string(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(size));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters are all 0x80 or above and never fall between 'A' and 'Z', so
    // non-ASCII text passes unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  // An empty needle is found at position 0, so the answer is then true.
  return haystack.find(needle) != std::string_view::npos;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // Handled apart because find would match an empty string at the same place forever. Replacing ""
  // in "ab" with "-" gives "-a-b-".
  if (from.empty()) {
    // As Python: the replacement goes before every code point and at the end.
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t size = decode_utf8(text, pos).size;
      out += to;
      out += text.substr(pos, size);
      pos += size;
    }
    out += to;
    return out;
  }
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos;) {
    out += text.substr(start, at - start);
    out += to;
    // Moves past the match in the source, so inserted text is not searched again: replacing "aa"
    // with "a" in "aaa" gives "aa", not "a".
    start = at + from.size();
  }
  out += text.substr(start);
  return out;
}

}  // namespace qv::foundation
