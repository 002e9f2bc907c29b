#include "foundation/curve.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/atomic_file.h"
#include "foundation/curve_parts.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"

namespace qv::foundation {
namespace fs = std::filesystem;

using namespace curve_parts;

namespace {

constexpr std::array<std::string_view, 9> kColumns = {
    "time",         "login",  "server",        "currency",
    "balance",      "equity", "change_source", "attribution_status",
    "source_detail"};
constexpr std::size_t kOldColumns = 6;  // time .. equity, the layout of older files

// ---- CSV ------------------------------------------------------------------

// Splits CSV text into rows of fields as Python's csv reader does with its
// default dialect (quotes doubled inside quoted fields, "\r", "\n" or "\r\n"
// ending a row, empty lines giving empty rows). The callback gets each row as
// views that stay valid until it returns (plain fields point into the text,
// quoted ones into scratch space) and the offset just past the row's end.
// False when a quoted field runs to the end.
//
// Bytes that end an unquoted field.
constexpr std::array<bool, 256> kFieldEnd = [] {
  std::array<bool, 256> table{};
  table[static_cast<unsigned char>(',')] = true;
  table[static_cast<unsigned char>('\r')] = true;
  table[static_cast<unsigned char>('\n')] = true;
  return table;
}();

inline bool field_end(char c) { return kFieldEnd[static_cast<unsigned char>(c)]; }

// Bytes that the fast splitter stops at.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> table = kFieldEnd;
  table[static_cast<unsigned char>('"')] = true;
  return table;
}();

// Finds the bytes the fast splitter stops at, a 64-byte block at a time: the
// bit mask of a block serves every field and line that lies in it.
class SpecialScanner {
 public:
  explicit SpecialScanner(std::string_view text) : end_(text.data() + text.size()) {}

  // The first of ',', '"', '\r' and '\n' at or after from, or the text's end.
  const char* next(const char* from) {
    for (;;) {
      if (!block_ || from < block_ || from - block_ >= 64) {
        block_ = from;
        mask_ = block_mask(block_);
      } else {
        mask_ &= ~std::uint64_t{0} << (from - block_);
      }
      if (mask_) return block_ + std::countr_zero(mask_);
      if (end_ - block_ <= 64) return end_;
      from = block_ + 64;
    }
  }

 private:
  std::uint64_t block_mask(const char* p) const {
    std::uint64_t mask = 0;
#if defined(__SSE2__)
    if (end_ - p >= 64) {
      const __m128i comma = _mm_set1_epi8(',');
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i cr = _mm_set1_epi8('\r');
      const __m128i lf = _mm_set1_epi8('\n');
      for (int part = 0; part < 4; ++part) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, comma), _mm_cmpeq_epi8(bytes, quote)),
                         _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)));
        mask |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(hits))} << (16 * part);
      }
      return mask;
    }
#endif
    const std::ptrdiff_t count = std::min<std::ptrdiff_t>(64, end_ - p);
    for (std::ptrdiff_t k = 0; k < count; ++k) {
      if (kSpecial[static_cast<unsigned char>(p[k])]) mask |= std::uint64_t{1} << k;
    }
    return mask;
  }

  const char* end_;
  const char* block_ = nullptr;
  std::uint64_t mask_ = 0;
};

// The end of a plain line, from a given field on, as bytes and as fields.
// A later line whose bytes from there on are the same has the same fields, so
// it is not split again. The views point into the text being parsed.
struct RepeatedTail {
  std::size_t from = std::string_view::npos;  // field index; npos: never
  std::string_view bytes;                     // with the line's end
  std::vector<std::string_view> fields;
};

// Splits the line at i into fields and moves i past its end ("\n", "\r\n",
// or a "\r" ending the text). False, with i unchanged, for a line holding a
// quote or a bare "\r": only the general splitter reads those.
bool split_plain_line(std::string_view text, std::size_t& i, std::vector<std::string_view>& fields,
                      SpecialScanner& scanner, RepeatedTail& tail) {
  const char* const end = text.data() + text.size();
  const char* start = text.data() + i;
  const char* tail_start = nullptr;
  for (;;) {
    const char* stop = scanner.next(start);
    if (stop != end && *stop == ',') {
      fields.emplace_back(start, static_cast<std::size_t>(stop - start));
      start = stop + 1;
      if (fields.size() == tail.from) {
        const std::size_t size = tail.bytes.size();
        if (size && static_cast<std::size_t>(end - start) >= size &&
            std::memcmp(start, tail.bytes.data(), size) == 0) {
          fields.insert(fields.end(), tail.fields.begin(), tail.fields.end());
          i = static_cast<std::size_t>(start + size - text.data());
          return true;
        }
        tail_start = start;
      }
      continue;
    }
    const char* next;
    if (stop == end) {
      next = end;
    } else if (*stop == '\n') {
      next = stop + 1;
    } else if (*stop == '\r' && (stop + 1 == end || stop[1] == '\n')) {
      next = stop + 1 == end ? end : stop + 2;
    } else {
      return false;
    }
    fields.emplace_back(start, static_cast<std::size_t>(stop - start));
    i = static_cast<std::size_t>(next - text.data());
    if (tail_start) {
      tail.bytes = std::string_view(tail_start, static_cast<std::size_t>(next - tail_start));
      tail.fields.assign(fields.begin() + static_cast<std::ptrdiff_t>(tail.from), fields.end());
    }
    return true;
  }
}

// repeat_from, when set (the callback may set it), is the first field that a
// plain line may take over from an earlier line whose end has the same bytes.
template <typename OnRow>
bool parse_csv(std::string_view text, OnRow&& on_row,
               const std::size_t& repeat_from = std::string_view::npos) {
  std::vector<std::string_view> fields;
  std::deque<std::string> scratch;  // stable addresses for unquoted copies
  SpecialScanner scanner(text);
  RepeatedTail tail;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    fields.clear();
    std::size_t used_scratch = 0;
    if (text[i] == '\r' || text[i] == '\n') {
      i += (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
      on_row(fields, i);
      continue;
    }
    // Fast path: one scan splits a line without quotes or a bare "\r" at its
    // commas; anything else goes to the general splitter below.
    if (tail.from != repeat_from) tail = RepeatedTail{repeat_from, {}, {}};
    if (split_plain_line(text, i, fields, scanner, tail)) {
      on_row(fields, i);
      continue;
    }
    fields.clear();
    for (;;) {
      std::size_t start = i;
      if (text[i] == '"') {
        if (used_scratch == scratch.size()) scratch.emplace_back();
        std::string& field = scratch[used_scratch++];
        field.clear();
        ++i;
        bool closed = false;
        while (i < n) {
          std::size_t quote = text.find('"', i);
          if (quote == std::string_view::npos) break;
          field.append(text.substr(i, quote - i));
          i = quote + 1;
          if (i < n && text[i] == '"') {
            field.push_back('"');
            ++i;
          } else {
            closed = true;
            break;
          }
        }
        if (!closed) return false;
        // Text after the closing quote belongs to the field, as Python keeps it.
        while (i < n && !field_end(text[i])) field.push_back(text[i++]);
        fields.emplace_back(field);
      } else {
        while (i < n && !field_end(text[i])) ++i;
        fields.emplace_back(text.substr(start, i - start));
      }
      if (i < n && text[i] == ',') {
        ++i;
        if (i == n) {
          fields.emplace_back();  // a trailing delimiter ends with one empty field
          break;
        }
        continue;
      }
      if (i < n) i += (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
      break;
    }
    on_row(fields, i);
  }
  return true;
}

void append_csv_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// Equality of two short texts without a library call: the texts a load
// compares with the previous row's are mostly a few to a few dozen bytes.
inline bool same_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  auto word = [](const char* p) {
    std::uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
  };
  if (n >= 8) {
    for (std::size_t k = 0; k + 8 < n; k += 8) {
      if (word(a.data() + k) != word(b.data() + k)) return false;
    }
    return word(a.data() + n - 8) == word(b.data() + n - 8);
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// ---- values ---------------------------------------------------------------

// "YYYY.MM.DD HH:MM:SS" (one- or two-digit fields after the year), Beijing time.
std::optional<double> parse_curve_time(std::string_view text) {
  std::size_t pos = 0;
  auto number = [&](std::size_t min_digits, std::size_t max_digits, int& value) {
    std::size_t start = pos;
    value = 0;
    while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    return pos - start >= min_digits;
  };
  auto expect = [&](char c) { return pos < text.size() && text[pos++] == c; };
  int year, month, day, hour, minute, second;
  if (!number(4, 4, year) || !expect('.') || !number(1, 2, month) || !expect('.') ||
      !number(1, 2, day) || !expect(' ') || !number(1, 2, hour) || !expect(':') ||
      !number(1, 2, minute) || !expect(':') || !number(1, 2, second) || pos != text.size()) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 61) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year{year},
                                   std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  double days = std::chrono::sys_days{date}.time_since_epoch().count();
  return days * 86400.0 + hour * 3600.0 + minute * 60.0 + second - BEIJING;
}

// "HH:MM:SS" as seconds, for rows whose date equals the previous row's.
std::optional<double> parse_clock_of_day(std::string_view text) {
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (text.size() != 8 || text[2] != ':' || text[5] != ':' || !digit(0) || !digit(1) || !digit(3) ||
      !digit(4) || !digit(6) || !digit(7)) {
    return std::nullopt;
  }
  int hour = (text[0] - '0') * 10 + (text[1] - '0');
  int minute = (text[3] - '0') * 10 + (text[4] - '0');
  int second = (text[6] - '0') * 10 + (text[7] - '0');
  if (hour > 23 || minute > 59 || second > 61) return std::nullopt;
  return hour * 3600.0 + minute * 60.0 + second;
}

bool ascii_blank(char c) { return c == ' ' || c == '\t'; }

// Eight ASCII digits into value; false when one is not a digit.
inline bool eight_digits(const char* p, std::uint64_t& value) {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, 8);
  if constexpr (std::endian::native != std::endian::little) return false;
  // Each byte 0x30..0x39: high nibble 3, and adding 6 must not carry into it.
  if ((chunk & 0xF0F0F0F0F0F0F0F0) != 0x3030303030303030 ||
      ((chunk + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) != 0x3030303030303030) {
    return false;
  }
  chunk -= 0x3030303030303030;
  chunk = chunk * 10 + (chunk >> 8);  // pairs of digits
  constexpr std::uint64_t kMask = 0x000000FF000000FF;
  value = ((chunk & kMask) * (100 + (1000000ULL << 32)) +
           ((chunk >> 16) & kMask) * (1 + (10000ULL << 32))) >>
          32;
  return true;
}

// The written form, "-123.45678901", with at most 15 digits: digits /
// 10^decimals is then one correctly rounded division of two exact doubles, so
// it equals what strtod and from_chars give. False for any other form.
inline bool parse_plain_decimal(std::string_view text, double& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr std::ptrdiff_t kMaxDigits = 15;
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  const std::ptrdiff_t length = end - p;
  if (length == 0 || length > kMaxDigits + 1) return false;
  auto digit = [](char c) { return static_cast<unsigned>(c - '0'); };
  std::uint64_t digits = 0;
  std::ptrdiff_t decimals = -1;
  // Eight decimals, as every row is written: those in one step.
  if (length >= 10 && end[-9] == '.') {
    if (std::uint64_t eight; eight_digits(end - 8, eight)) {
      const char* q = p;
      for (; q < end - 9 && digit(*q) <= 9; ++q) digits = digits * 10 + digit(*q);
      if (q == end - 9) {
        digits = digits * 100000000 + eight;
        decimals = 8;
      }
    }
  }
  if (decimals < 0) {
    digits = 0;
    const char* q = p;
    for (; q < end && digit(*q) <= 9; ++q) digits = digits * 10 + digit(*q);
    decimals = 0;
    if (q < end) {
      if (*q != '.') return false;
      const char* dot = q++;
      for (; q < end && digit(*q) <= 9; ++q) digits = digits * 10 + digit(*q);
      decimals = q - dot - 1;
      if (q != end || decimals == 0) return false;  // "5." goes the general way
    }
  }
  const std::ptrdiff_t count = length - (decimals > 0 ? 1 : 0);
  if (count > kMaxDigits) return false;
  const double value = static_cast<double>(digits) / kPow10[decimals];
  out = negative ? -value : value;
  return true;
}

// A number in any form but the plain decimal one, as Python's float() reads text.
std::optional<double> parse_number_text(std::string_view text) {
  double value = 0.0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc() && end == text.data() + text.size() && std::isfinite(value)) {
    return value;
  }
  if (text.empty()) return std::nullopt;
  return read_finite(Json(std::string(text)));
}

// A finite number from a CSV field into out; false when it is none. The
// plain decimal form is read directly, with the same result.
inline bool parse_curve_number(std::string_view text, double& out) {
  while (!text.empty() && ascii_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_blank(text.back())) text.remove_suffix(1);
  if (parse_plain_decimal(text, out)) return true;
  auto value = parse_number_text(text);
  if (value) out = *value;
  return value.has_value();
}

std::optional<std::string> read_if_present(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return std::nullopt;
  return read_file_bytes(path);
}

}  // namespace

namespace curve_parts {

void append_csv_row(std::string& out, const std::vector<std::string_view>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    append_csv_field(out, fields[i]);
  }
  out.append("\r\n");
}

std::string header_row() {
  std::string out;
  append_csv_row(out, std::vector<std::string_view>(kColumns.begin(), kColumns.end()));
  return out;
}

std::string_view strip_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// Rewrites an older six-column file in the nine-column layout. False when the
// file cannot be read, parsed or written, or lacks one of the six columns.
bool migrate_curve_file(const fs::path& path) {
  try {
    auto bytes = read_if_present(path);
    if (!bytes || bytes->empty()) return true;
    std::vector<std::vector<std::string>> rows;
    bool parsed =
        parse_csv(strip_bom(*bytes), [&](const std::vector<std::string_view>& fields, std::size_t) {
          rows.emplace_back(fields.begin(), fields.end());
        });
    if (!parsed) return false;
    if (rows.empty()) return true;
    const auto& header = rows.front();
    auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == name) return i;
      }
      return std::nullopt;
    };
    bool complete = std::all_of(kColumns.begin(), kColumns.end(),
                                [&](std::string_view name) { return index_of(name).has_value(); });
    if (complete) return true;
    std::array<std::size_t, kOldColumns> order{};
    std::size_t needed = 0;
    for (std::size_t c = 0; c < kOldColumns; ++c) {
      auto index = index_of(kColumns[c]);
      if (!index) return false;
      order[c] = *index;
      needed = std::max(needed, *index + 1);
    }
    std::string out = header_row();
    for (std::size_t r = 1; r < rows.size(); ++r) {
      const auto& row = rows[r];
      if (row.size() < needed) continue;
      std::vector<std::string_view> fields;
      for (std::size_t index : order) fields.emplace_back(row[index]);
      fields.insert(fields.end(), {"account_snapshot", "unattributed", ""});
      append_csv_row(out, fields);
    }
    AtomicWriteOptions options;
    options.temp_name = path.filename().string() + ".migrate";
    write_file_atomic(path, out, options);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace curve_parts

bool CurveStore::read_rows(std::string_view csv, Layout& layout, std::vector<CurvePoint>& points,
                           RowMark& mark) const {
  auto& column = layout.column;
  std::optional<double> newest = mark.newest;
  // Rows of one file nearly always repeat the previous row's texts, so a row
  // starts as a copy of the texts built for the row before, and a text is built
  // again only when its field changed. A field that parse_csv took over from
  // an earlier line is the very view seen before; views into quoted scratch
  // space are never trusted that way.
  struct TextColumn {
    std::size_t kind;  // index into kColumns
    CurveText CurvePoint::*member;
    bool empty_is_default;  // an empty field keeps the default rather than ""
    std::string raw;
    std::string_view view;
  };
  std::array<TextColumn, 6> texts{{{1, &CurvePoint::login, false, {}, {}},
                                   {2, &CurvePoint::server, false, {}, {}},
                                   {3, &CurvePoint::currency, false, {}, {}},
                                   {6, &CurvePoint::change_source, true, {}, {}},
                                   {7, &CurvePoint::attribution_status, true, {}, {}},
                                   {8, &CurvePoint::source_detail, false, {}, {}}}};
  const CurvePoint defaults;
  CurvePoint row = defaults;  // its texts are those of the last row read
  auto in_csv = [&](std::string_view raw) {
    return raw.data() >= csv.data() && raw.data() <= csv.data() + csv.size();
  };
  // True when the field's text differs from the one the row holds.
  auto update = [&](TextColumn& text, std::string_view raw) {
    if (text.view.data() && raw.data() == text.view.data() && raw.size() == text.view.size()) {
      return false;
    }
    text.view = in_csv(raw) ? raw : std::string_view();
    if (same_bytes(raw, text.raw)) return false;
    text.raw = raw;
    row.*text.member =
        raw.empty() && text.empty_is_default ? defaults.*text.member : CurveText(raw);
    return true;
  };
  bool identity_match = identity_.empty() || curve_account_identity({}, {}) == identity_;
  // Times of one day share their date: convert it once.
  std::string last_date;
  double last_date_epoch = 0.0;

  auto read_header = [&](const std::vector<std::string_view>& fields) {
    column.fill(std::string_view::npos);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      for (std::size_t c = 0; c < kColumns.size(); ++c) {
        if (fields[i] == kColumns[c]) column[c] = i;
      }
    }
    // Only time, balance and equity change from row to row.
    std::size_t last_varying = 0;
    for (std::size_t c : {0, 4, 5}) {
      if (column[c] != std::string_view::npos) last_varying = std::max(last_varying, column[c]);
    }
    layout.repeat_from = last_varying + 1;
  };
  auto read_time = [&](std::string_view text) -> std::optional<double> {
    if (text.size() == 19 && last_date.size() == 10 && same_bytes(text.substr(0, 10), last_date) &&
        text[10] == ' ') {
      auto time = parse_clock_of_day(text.substr(11));
      if (time) *time += last_date_epoch;
      return time;
    }
    auto time = parse_curve_time(text);
    if (time && text.size() == 19) {
      last_date = text.substr(0, 10);
      last_date_epoch = *parse_curve_time(last_date + " 00:00:00");
    }
    return time;
  };
  auto read_row = [&](const std::vector<std::string_view>& fields, std::size_t end) {
    const std::size_t count = fields.size();
    if (count == 0) return;
    if (!layout.known) {
      read_header(fields);
      layout.known = true;
      layout.header_end = end;
      return;
    }
    auto field = [&](std::size_t c) {
      return column[c] < count ? fields[column[c]] : std::string_view();
    };
    bool identity_changed = false;
    for (auto& text : texts) {
      if (update(text, field(text.kind)) && text.kind <= 2) identity_changed = true;
    }
    if (!identity_.empty()) {
      if (identity_changed) {
        identity_match = curve_account_identity(row.server.str(), row.login.str()) == identity_;
      }
      if (!identity_match) return;  // also rows with neither login nor server
    }
    if (column[0] >= count || column[4] >= count || column[5] >= count) return;
    auto time = read_time(fields[column[0]]);
    double balance, equity;
    if (!time || !parse_curve_number(fields[column[4]], balance) ||
        !parse_curve_number(fields[column[5]], equity)) {
      return;
    }
    CurvePoint& point = points.emplace_back(row);
    point.time = *time;
    point.balance = balance;
    point.equity = equity;
    newest = newest ? std::max(*newest, *time) : *time;
  };
  auto on_row = [&](const std::vector<std::string_view>& fields, std::size_t end) {
    read_row(fields, end);
    // A row ending in "\n", or with bytes after it, ends there whatever follows.
    if (end < csv.size() || csv[end - 1] == '\n') {
      mark.offset = end;
      mark.points = points.size();
      mark.newest = newest;
    }
  };
  return parse_csv(csv, on_row, layout.repeat_from);
}

}  // namespace qv::foundation
