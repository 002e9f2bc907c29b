#include "foundation/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/bar_table.h"
#include "foundation/errors.h"
#include "foundation/text.h"

namespace qv::foundation {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789abcdef";

// Deeper nesting is refused, in reading and in writing, rather than risking
// the stack on hostile input.
constexpr int kMaxDepth = 1000;

// ---------------------------------------------------------------- serializer

// The text is written through a raw cursor into a small staging block that is
// moved to the result when full: each piece asks once for room for its longest
// form instead of paying a size check per character, and the result's memory is
// only ever written once (no zero-filled growth).
class Out {
 public:
  static constexpr std::size_t kMaxRoom = 32 * 1024;

  // A cursor with room for at least `n` (<= kMaxRoom) more bytes; hand it back with commit().
  char* room(std::size_t n) {
    if (kMaxRoom - used_ < n) flush();
    return stage_ + used_;
  }
  void commit(const char* cursor) { used_ = static_cast<std::size_t>(cursor - stage_); }

  void put(std::string_view piece) {
    if (piece.size() > kMaxRoom) {
      flush();
      text_.append(piece);
      return;
    }
    char* o = room(piece.size());
    std::memcpy(o, piece.data(), piece.size());
    commit(o + piece.size());
  }
  void put(char c) {
    char* o = room(1);
    *o = c;
    commit(o + 1);
  }

  std::string finish() {
    flush();
    return std::move(text_);
  }

 private:
  void flush() {
    text_.append(stage_, used_);
    used_ = 0;
  }

  std::string text_;
  std::size_t used_ = 0;
  char stage_[kMaxRoom];
};

char* put_u_escape(char* o, uint32_t unit) {
  o[0] = '\\';
  o[1] = 'u';
  o[2] = kHex[(unit >> 12) & 0xF];
  o[3] = kHex[(unit >> 8) & 0xF];
  o[4] = kHex[(unit >> 4) & 0xF];
  o[5] = kHex[unit & 0xF];
  return o + 6;
}

// Bytes that leave a string as they are in the plain form (the ASCII form also escapes DEL).
constexpr bool is_plain_byte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// A mask with the high bit set in each byte of an 8-byte word that needs care:
// a control, '"', '\\', a non-ASCII byte, and in the ASCII form DEL. Borrows may
// flag bytes above a true hit but never below one, so its lowest bit is exact.
uint64_t special_bytes(uint64_t x, bool ascii) {
  constexpr uint64_t k01 = 0x0101010101010101ULL;
  constexpr uint64_t k80 = 0x8080808080808080ULL;
  const auto zero_bytes = [&](uint64_t y) { return (y - k01) & ~y; };
  uint64_t mask =
      ((x - k01 * 0x20) & ~x) | zero_bytes(x ^ (k01 * '"')) | zero_bytes(x ^ (k01 * '\\')) | x;
  if (ascii) mask |= zero_bytes(x ^ (k01 * 0x7F));
  return mask & k80;
}

// Python's two-character escapes by byte ('n' for a line feed), 0 for the rest.
constexpr std::array<char, 128> kShortEscapes = [] {
  std::array<char, 128> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['\b'] = 'b';
  table['\f'] = 'f';
  return table;
}();

// One byte below 0x80 that is not plain: a short escape, else \u00XX; DEL stays
// as it is outside the ASCII form.
char* put_ascii_escape(char* o, unsigned char c, bool ascii) {
  if (const char short_form = kShortEscapes[c]) {
    o[0] = '\\';
    o[1] = short_form;
    return o + 2;
  }
  if (c == 0x7F && !ascii) {
    *o = static_cast<char>(c);
    return o + 1;
  }
  return put_u_escape(o, c);
}

// One UTF-8 sequence at p (moved past it): kept, or U+FFFD for an ill-formed one;
// in the ASCII form as \uXXXX (astral code points as surrogate pairs).
char* put_non_ascii(char* o, std::string_view text, const char*& p, bool ascii) {
  const Utf8Unit unit = decode_utf8(text, static_cast<std::size_t>(p - text.data()));
  if (!unit.valid) {
    p += unit.size;
    if (ascii) return put_u_escape(o, 0xFFFD);
    std::memcpy(o, kReplacement.data(), kReplacement.size());
    return o + kReplacement.size();
  }
  if (!ascii) {
    for (std::size_t i = 0; i < unit.size; ++i) o[i] = p[i];
    p += unit.size;
    return o + unit.size;
  }
  p += unit.size;
  const uint32_t cp = unit.cp;
  if (cp >= 0x10000) {
    o = put_u_escape(o, 0xD800 + ((cp - 0x10000) >> 10));
    return put_u_escape(o, 0xDC00 + ((cp - 0x10000) & 0x3FF));
  }
  return put_u_escape(o, cp);
}

// Escapes as Python's json: \" \\ \n \r \t \b \f, other controls as \u00XX; in the
// ASCII form also DEL and everything non-ASCII (astral code points as surrogate pairs).
// Invalid UTF-8 becomes U+FFFD.
void write_string(Out& out, std::string_view text, bool ascii) {
  static_assert(std::endian::native == std::endian::little, "the word scan reads little-endian");
  // Any input byte grows to at most 6 output bytes (a control as \u00XX, an
  // ill-formed byte as \ufffd). A piece may end up to 7 bytes past its stop; the
  // slack also holds the word stored ahead and the quotes.
  constexpr std::size_t kChunk = 4096;
  constexpr std::size_t kSlack = 6 * 8 + 16;
  static_assert(6 * kChunk + kSlack <= Out::kMaxRoom);
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto room_for_next = [&] {
    return out.room(6 * std::min<std::size_t>(static_cast<std::size_t>(end - p), kChunk) + kSlack);
  };
  char* o = room_for_next();
  *o++ = '"';
  while (true) {
    const char* const stop = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), kChunk);
    while (p < stop) {
      // Plain runs go eight bytes at a time; the whole word is stored and the
      // cursor moves only over its plain prefix.
      while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        std::memcpy(o, p, 8);
        const uint64_t mask = special_bytes(word, ascii);
        if (mask == 0) {
          p += 8;
          o += 8;
          if (p >= stop) break;
          continue;
        }
        const int plain = std::countr_zero(mask) >> 3;
        p += plain;
        o += plain;
        break;
      }
      if (p >= stop) break;
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x80) {
        if (is_plain_byte(c) && !(ascii && c == 0x7F)) {
          *o++ = static_cast<char>(c);
        } else {
          o = put_ascii_escape(o, c, ascii);
        }
        ++p;
      } else {
        o = put_non_ascii(o, text, p, ascii);
      }
    }
    if (p >= end) break;
    out.commit(o);
    o = room_for_next();
  }
  *o++ = '"';
  out.commit(o);
}

// Prices and sizes mostly have a few decimals. If x reads back from at most eight
// decimals between 1e-4 and 1e7, those digits (at most 15 significant) are its
// only decimal form that short, so they are its shortest text; it is written
// without the general digit search. Else nullptr.
char* put_short_decimal(char* o, double x) {
  constexpr double kScale = 1e8;
  constexpr int kDecimals = 8;
  const double magnitude = std::fabs(x);
  if (!(magnitude >= 1e-4 && magnitude < 1e7)) return nullptr;
  const auto scaled = static_cast<uint64_t>(magnitude * kScale + 0.5);
  // Exact operands and one correctly rounded division: the double this decimal reads as.
  if (static_cast<double>(scaled) / kScale != magnitude) return nullptr;
  if (x < 0) *o++ = '-';
  uint64_t whole = scaled / static_cast<uint64_t>(kScale);
  uint64_t fraction = scaled % static_cast<uint64_t>(kScale);
  o = std::to_chars(o, o + 8, whole).ptr;
  *o++ = '.';
  if (fraction == 0) {
    *o++ = '0';
    return o;
  }
  int decimals = kDecimals;
  // At most 7 trailing zeros: strip 4, 2 and 1 of them.
  for (const auto& [factor, count] : {std::pair<uint64_t, int>{10000, 4}, {100, 2}, {10, 1}}) {
    if (fraction % factor == 0) {
      fraction /= factor;
      decimals -= count;
    }
  }
  for (int i = decimals - 1; i >= 0; --i) {
    o[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return o + decimals;
}

// Python's repr of a finite double, written at `o` (room for 32 bytes): the
// shortest digits that read back, in the exponent form below 1e-4 and from 1e16
// on (exactly to_chars' scientific text, "1e-05", "1.5e+300"), else positional
// with at least one digit after the point ("2650.0").
// With `fixed`, the exponent form is never used (room for 400 bytes then).
char* put_float(char* o, double x, bool fixed = false) {
  if (char* done = put_short_decimal(o, x)) return done;
  char sci[32];
  const char* const sci_end =
      std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  const char* e = sci_end - 1;
  while (*e != 'e') --e;
  int exponent = 0;
  for (const char* d = e + 2; d < sci_end; ++d) exponent = exponent * 10 + (*d - '0');
  if (e[1] == '-') exponent = -exponent;
  if (!fixed && (exponent < -4 || exponent >= 16)) {
    std::memcpy(o, sci, static_cast<std::size_t>(sci_end - sci));
    return o + (sci_end - sci);
  }
  // The significant digits without the point.
  const char* s = sci;
  if (*s == '-') *o++ = *s++;
  char digits[20];
  std::size_t count = 0;
  for (; s < e; ++s) {
    if (*s != '.') digits[count++] = *s;
  }
  if (exponent < 0) {
    const std::size_t zeros = static_cast<std::size_t>(-exponent - 1);
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', zeros);
    o += zeros;
    std::memcpy(o, digits, count);
    return o + count;
  }
  const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
  if (count <= int_len) {
    std::memcpy(o, digits, count);
    o += count;
    std::memset(o, '0', int_len - count);
    o += int_len - count;
    *o++ = '.';
    *o++ = '0';
    return o;
  }
  std::memcpy(o, digits, int_len);
  o += int_len;
  *o++ = '.';
  std::memcpy(o, digits + int_len, count - int_len);
  return o + (count - int_len);
}

void write_float(Out& out, double x, bool fixed = false) {
  if (std::isnan(x)) {
    out.put("NaN");
  } else if (std::isinf(x)) {
    out.put(x > 0 ? "Infinity" : "-Infinity");
  } else if (fixed) {
    out.commit(put_float(out.room(400), x, true));
  } else {
    out.commit(put_float(out.room(32), x));
  }
}

template <typename Int>
void write_integer(Out& out, Int value) {
  char* o = out.room(24);
  out.commit(std::to_chars(o, o + 24, value).ptr);
}

// The subtype that marks a binary value as a bar table.
constexpr std::uint8_t kBarTableSubtype = 0x51;
static_assert(std::is_trivially_copyable_v<BarRow>);

bool holds_bar_table(const Json& v) {
  if (!v.is_binary()) return false;
  const auto& bytes = *v.get_ptr<const Json::binary_t*>();
  return bytes.has_subtype() && bytes.subtype() == kBarTableSubtype && bytes.size() % sizeof(BarRow) == 0;
}

std::size_t row_count(const Json::binary_t& bytes) { return bytes.size() / sizeof(BarRow); }

BarRow row_at(const Json::binary_t& bytes, std::size_t i) {
  BarRow row;
  std::memcpy(&row, bytes.data() + i * sizeof(BarRow), sizeof(BarRow));
  return row;
}

Json bar_object(const BarRow& row) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(6);
  members.append("time", row.time);
  members.append("open", row.open);
  members.append("high", row.high);
  members.append("low", row.low);
  members.append("close", row.close);
  members.append("volume", row.volume);
  return out;
}

class Writer {
 public:
  Writer(Out& out, const JsonForm& form)
      : out_(out),
        form_(form),
        item_separator_(form.item_separator),
        key_separator_(form.key_separator) {}

  void value(const Json& v, int depth) {
    // The reader's limit: what could not be read back is not written either.
    if (depth > kMaxDepth) {
      throw ValueError(fmt::format("JSON nested deeper than {} levels cannot be written", kMaxDepth));
    }
    switch (v.type()) {
      case Json::value_t::null:
        out_.put("null");
        break;
      case Json::value_t::boolean:
        out_.put(*v.get_ptr<const Json::boolean_t*>() ? "true" : "false");
        break;
      case Json::value_t::number_integer:
        write_integer(out_, *v.get_ptr<const Json::number_integer_t*>());
        break;
      case Json::value_t::number_unsigned:
        write_integer(out_, *v.get_ptr<const Json::number_unsigned_t*>());
        break;
      case Json::value_t::number_float:
        write_float(out_, *v.get_ptr<const Json::number_float_t*>(), form_.fixed_point);
        break;
      case Json::value_t::string:
        write_string(out_, *v.get_ptr<const Json::string_t*>(), form_.ascii);
        break;
      case Json::value_t::array:
        array(*v.get_ptr<const Json::array_t*>(), depth);
        break;
      case Json::value_t::object:
        object(*v.get_ptr<const Json::object_t*>(), depth);
        break;
      case Json::value_t::binary:
        if (holds_bar_table(v)) {
          bar_table(*v.get_ptr<const Json::binary_t*>(), depth);
          break;
        }
        [[fallthrough]];
      case Json::value_t::discarded:
        throw TypeError("binary or discarded values cannot be written as JSON text");
    }
  }

 private:
  // The line break and indentation of a given depth, cut from one growing line.
  void newline(int depth) {
    if (form_.indent < 0) return;
    const std::size_t length =
        1 + static_cast<std::size_t>(form_.indent) * static_cast<std::size_t>(depth);
    if (indent_line_.size() < length) {
      indent_line_.assign(1, '\n');
      indent_line_.append(std::max(length, 2 * indent_line_.size() + 64) - 1, ' ');
    }
    out_.put(std::string_view(indent_line_).substr(0, length));
  }

  void array(const Json::array_t& items, int depth) {
    if (items.empty()) {
      out_.put("[]");
      return;
    }
    out_.put('[');
    bool first = true;
    for (const Json& item : items) {
      if (!first) item_separator_.put(out_);
      first = false;
      newline(depth + 1);
      value(item, depth + 1);
    }
    newline(depth);
    out_.put(']');
  }

  void member(const std::string& key, const Json& item, int depth, bool first) {
    if (!first) item_separator_.put(out_);
    newline(depth + 1);
    write_string(out_, key, form_.ascii);
    key_separator_.put(out_);
    value(item, depth + 1);
  }

  void object(const Json::object_t& members, int depth) {
    if (members.empty()) {
      out_.put("{}");
      return;
    }
    out_.put('{');
    if (form_.sort_keys) {
      // Byte order of UTF-8 is code point order, which is Python's key order.
      std::vector<const Json::object_t::value_type*> sorted;
      sorted.reserve(members.size());
      for (const auto& m : members) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        member(sorted[i]->first, sorted[i]->second, depth, i == 0);
      }
    } else {
      bool first = true;
      for (const auto& m : members) {
        member(m.first, m.second, depth, first);
        first = false;
      }
    }
    newline(depth);
    out_.put('}');
  }

  // Laid out as array() and object() lay out the list of bar objects.
  void bar_table(const Json::binary_t& bytes, int depth) {
    const std::size_t count = row_count(bytes);
    if (count == 0) {
      out_.put("[]");
      return;
    }
    if (depth + 2 > kMaxDepth) {
      throw ValueError(fmt::format("JSON nested deeper than {} levels cannot be written", kMaxDepth));
    }
    out_.put('[');
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) item_separator_.put(out_);
      newline(depth + 1);
      bar(row_at(bytes, i), depth + 1);
    }
    newline(depth);
    out_.put(']');
  }

  void bar(const BarRow& row, int depth) {
    // Key indexes: 0 is the integer time, the others index `floats`.
    static constexpr std::array<int, 6> kGiven = {0, 1, 2, 3, 4, 5};
    static constexpr std::array<int, 6> kSorted = {4, 2, 3, 1, 0, 5};
    static constexpr std::array<std::string_view, 6> kQuoted = {"\"time\"", "\"open\"",  "\"high\"",
                                                                "\"low\"",  "\"close\"", "\"volume\""};
    const std::array<double, 6> floats = {0.0, row.open, row.high, row.low, row.close, row.volume};
    out_.put('{');
    bool first = true;
    for (const int key : form_.sort_keys ? kSorted : kGiven) {
      if (!first) item_separator_.put(out_);
      first = false;
      newline(depth + 1);
      out_.put(kQuoted[key]);
      key_separator_.put(out_);
      if (key == 0) {
        write_integer(out_, static_cast<Json::number_integer_t>(row.time));
      } else {
        write_float(out_, floats[key], form_.fixed_point);
      }
    }
    newline(depth);
    out_.put('}');
  }

  // A separator kept in a fixed block, so writing it is one fixed-size copy.
  class Separator {
   public:
    explicit Separator(std::string_view text) : text_(text) {
      if (text.size() <= sizeof block_) std::memcpy(block_, text.data(), text.size());
    }
    void put(Out& out) const {
      if (text_.size() > sizeof block_) return out.put(text_);
      char* o = out.room(sizeof block_);
      std::memcpy(o, block_, sizeof block_);
      out.commit(o + text_.size());
    }

   private:
    std::string_view text_;
    char block_[16] = {};
  };

  Out& out_;
  const JsonForm& form_;
  const Separator item_separator_;
  const Separator key_separator_;
  std::string indent_line_;
};

// ---------------------------------------------------------------- reader

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Json document() {
    skip_ws();
    Json result = value(0);
    skip_ws();
    if (pos_ != text_.size()) fail("Extra data");
    return result;
  }

 private:
  [[noreturn]] void fail(std::string_view message) const { fail_at(message, pos_); }

  // Python's layout: "Expecting value: line 1 column 5 (char 4)"; char counts code points.
  [[noreturn]] void fail_at(std::string_view message, std::size_t at) const {
    at = std::min(at, text_.size());
    // Counted on the text as read: each broken sequence is one U+FFFD.
    std::size_t line = 1, column = 1, chars = 0;
    for (std::size_t i = 0; i < at; i += decode_utf8(text_, i).size) {
      ++chars;
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw JsonDecodeError(
        fmt::format("{}: line {} column {} (char {})", message, line, column, chars));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  void skip_ws() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool consume_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json value(int depth) {
    if (depth > kMaxDepth) fail("Nesting too deep");
    switch (peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        const std::size_t start = pos_++;
        return Json(read_string(start));
      }
      case 'n':
        if (consume_word("null")) return Json(nullptr);
        break;
      case 't':
        if (consume_word("true")) return Json(true);
        break;
      case 'f':
        if (consume_word("false")) return Json(false);
        break;
      case 'N':
        if (consume_word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (consume_word("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (consume_word("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        return number();
      default:
        if (peek() >= '0' && peek() <= '9') return number();
    }
    fail("Expecting value");
  }

  Json object(int depth) {
    ++pos_;  // '{'
    Json result = Json::object();
    auto& members = result.get_ref<Json::object_t&>();
    // ordered_map finds keys by a linear search; large objects get an index.
    std::unordered_map<std::string, std::size_t> index;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return result;
    }
    while (true) {
      if (peek() != '"') fail("Expecting property name enclosed in double quotes");
      const std::size_t start = pos_++;
      std::string key = read_string(start);
      skip_ws();
      if (peek() != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_ws();
      Json item = value(depth + 1);
      add_member(members, index, std::move(key), std::move(item));
      skip_ws();
      if (peek() == '}') {
        ++pos_;
        return result;
      }
      if (peek() != ',') fail("Expecting ',' delimiter");
      ++pos_;
      skip_ws();
    }
  }

  // A repeated key keeps its first place and takes the last value, as a Python dict does.
  static void add_member(Json::object_t& members,
                         std::unordered_map<std::string, std::size_t>& index, std::string key,
                         Json item) {
    // By place, not by key: the vector underneath.
    Json::object_t::Container& items = members;
    constexpr std::size_t kIndexFrom = 16;
    if (items.size() < kIndexFrom) {
      for (auto& m : items) {
        if (m.first == key) {
          m.second = std::move(item);
          return;
        }
      }
    } else {
      if (index.empty()) {
        for (std::size_t i = 0; i < items.size(); ++i) index.emplace(items[i].first, i);
      }
      auto [it, inserted] = index.emplace(key, items.size());
      if (!inserted) {
        items[it->second].second = std::move(item);
        return;
      }
    }
    members.append(std::move(key), std::move(item));
  }

  Json array(int depth) {
    ++pos_;  // '['
    Json result = Json::array();
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return result;
    }
    while (true) {
      result.push_back(value(depth + 1));
      skip_ws();
      if (peek() == ']') {
        ++pos_;
        return result;
      }
      if (peek() != ',') fail("Expecting ',' delimiter");
      ++pos_;
      skip_ws();
    }
  }

  unsigned hex4(std::size_t at) const {
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text_[i];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        value |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        value |= c - 'A' + 10;
      } else {
        fail_at("Invalid \\uXXXX escape", at - 1);
      }
    }
    return value;
  }

  // The body of a string whose opening quote is at `start`; pos_ is just after it.
  std::string read_string(std::size_t start) {
    std::string out;
    while (true) {
      if (at_end()) fail_at("Unterminated string starting at", start);
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at");
      if (c == '\\') {
        escape(out, start);
      } else if (c < 0x80) {
        std::size_t run = pos_ + 1;
        while (run < text_.size()) {
          const unsigned char d = static_cast<unsigned char>(text_[run]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++run;
        }
        out.append(text_.data() + pos_, run - pos_);
        pos_ = run;
      } else {
        const Utf8Unit unit = decode_utf8(text_, pos_);
        if (unit.valid) {
          out.append(text_.data() + pos_, unit.size);
        } else {
          out += kReplacement;
        }
        pos_ += unit.size;
      }
    }
  }

  // One escape at pos_ of the string whose opening quote is at `start`.
  void escape(std::string& out, std::size_t start) {
    const std::size_t at = pos_;
    if (pos_ + 1 >= text_.size()) fail_at("Unterminated string starting at", start);
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case '/':
        out += '/';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        fail_at("Invalid \\escape", at);
    }
    if (pos_ + 4 > text_.size()) fail_at("Invalid \\uXXXX escape", at + 1);
    uint32_t cp = hex4(pos_);
    pos_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u" &&
        pos_ + 6 <= text_.size()) {
      const uint32_t low = hex4(pos_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos_ += 6;
      }
    }
    // A lone surrogate has no UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    append_utf8(out, cp);
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)? ; anything after that is left to the caller.
  Json number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (!is_digit(peek())) fail_at("Expecting value", start);
    if (peek() == '0') {
      ++pos_;
    } else {
      while (is_digit(peek())) ++pos_;
    }
    bool is_float = false;
    if (peek() == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) {
      is_float = true;
      ++pos_;
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      std::size_t p = pos_ + 1;
      if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
      if (p < text_.size() && is_digit(text_[p])) {
        is_float = true;
        while (p < text_.size() && is_digit(text_[p])) ++p;
        pos_ = p;
      }
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
      int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc()) return Json(i);
      uint64_t u = 0;
      if (*first != '-' && std::from_chars(first, last, u).ec == std::errc()) return Json(u);
      // Beyond 64 bits: read as a double.
    }
    return Json(to_double(first, last));
  }

  static double to_double(const char* first, const char* last) {
    double d = 0.0;
    const auto result = std::from_chars(first, last, d);
    if (result.ec != std::errc::result_out_of_range) return d;
    // Overflow gives an infinity and underflow a zero, as Python's float() does.
    const bool negative = *first == '-';
    const std::string_view text(first, last - first);
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view exp_text = text.substr(e + 1);
      const bool exp_negative = exp_text.front() == '-';
      if (exp_text.front() == '+' || exp_negative) exp_text.remove_prefix(1);
      for (char c : exp_text) {
        exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
      }
      if (exp_negative) exponent = -exponent;
    }
    // The power of ten of the leading non-zero digit decides the direction.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t lead = mantissa.find_first_not_of("0.");
    if (lead == std::string_view::npos) return negative ? -0.0 : 0.0;
    long long magnitude = static_cast<long long>(point) - static_cast<long long>(lead);
    if (lead > point) ++magnitude;
    const double result_value = magnitude + exponent > 0 ? HUGE_VAL : 0.0;
    return negative ? -result_value : result_value;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string to_json_text(const Json& value, const JsonForm& form) {
  Out out;
  Writer(out, form).value(value, 0);
  return out.finish();
}

Json parse_json(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return Parser(text).document();
}

Json members_except(const Json& object, std::initializer_list<std::string_view> skipped) {
  return members_except(object, std::span<const std::string_view>(skipped.begin(), skipped.size()));
}

Json members_except(const Json& object, std::span<const std::string_view> skipped) {
  Json result = Json::object();
  if (!object.is_object()) return result;
  auto& items = result.get_ref<Json::object_t&>();
  for (const auto& member : object.get_ref<const Json::object_t&>()) {
    if (std::find(skipped.begin(), skipped.end(), member.first) != skipped.end()) continue;
    items.append(member.first, member.second);  // keys of one object are distinct already
  }
  return result;
}

void add_missing_members(Json& out, const Json& extra) {
  if (!extra.is_object()) return;
  if (!out.is_object()) throw TypeError("members can only be added to a JSON object");
  auto& items = out.get_ref<Json::object_t&>();
  // Room for all first, so the views of the keys stay valid while appending.
  items.reserve(items.size() + extra.size());
  std::unordered_set<std::string_view> present;
  present.reserve(items.size() + extra.size());
  for (const auto& member : items) present.insert(member.first);
  for (const auto& member : extra.get_ref<const Json::object_t&>()) {
    if (present.insert(member.first).second) items.append(member.first, member.second);
  }
}

Json bar_table(std::span<const BarRow> rows) {
  std::vector<std::uint8_t> bytes(rows.size() * sizeof(BarRow));
  if (!rows.empty()) std::memcpy(bytes.data(), rows.data(), bytes.size());
  return Json::binary(std::move(bytes), kBarTableSubtype);
}

bool is_bar_table(const Json& value) { return holds_bar_table(value); }

std::vector<BarRow> bar_rows(const Json& value) {
  std::vector<BarRow> out;
  if (!holds_bar_table(value)) return out;
  const auto& bytes = *value.get_ptr<const Json::binary_t*>();
  out.resize(row_count(bytes));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

Json with_bar_lists(Json value) {
  if (holds_bar_table(value)) {
    const auto& bytes = *value.get_ptr<const Json::binary_t*>();
    Json list = Json::array();
    auto& items = list.get_ref<Json::array_t&>();
    items.reserve(row_count(bytes));
    for (std::size_t i = 0; i < row_count(bytes); ++i) items.push_back(bar_object(row_at(bytes, i)));
    return list;
  }
  if (value.is_array()) {
    for (Json& item : value.get_ref<Json::array_t&>()) item = with_bar_lists(std::move(item));
  } else if (value.is_object()) {
    for (auto& member : value.get_ref<Json::object_t&>()) member.second = with_bar_lists(std::move(member.second));
  }
  return value;
}

Json read_json_file(const std::filesystem::path& path) { return parse_json(read_file_bytes(path)); }

}  // namespace qv::foundation
