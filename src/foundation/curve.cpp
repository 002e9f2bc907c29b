#include "foundation/curve.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"

namespace qv::foundation {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kColumns = {
    "time",         "login",  "server",        "currency",
    "balance",      "equity", "change_source", "attribution_status",
    "source_detail"};
constexpr std::size_t kOldColumns = 6;  // time .. equity, the layout of older files
constexpr double kThrottleSeconds = 8.0;
// Bytes before the last complete row that a refresh compares to tell an
// append from a rewrite.
constexpr std::size_t kKnownTail = 256;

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

std::string_view strip_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// ---- values ---------------------------------------------------------------

// "YYYY.MM.DD HH:MM:SS" in Beijing time, the year always in four digits as
// the reader wants them; nullopt outside the years 0 to 9999, which no row can hold.
std::optional<std::string> curve_time_text(double epoch) {
  const double local = std::floor(epoch) + BEIJING;
  if (!std::isfinite(local)) return std::nullopt;
  const double day_number = std::floor(local / 86400.0);
  if (std::fabs(day_number) > 1e7) return std::nullopt;
  const std::chrono::sys_days day{std::chrono::days{static_cast<int>(day_number)}};
  const std::chrono::year_month_day date{day};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return std::nullopt;
  const auto seconds = static_cast<int>(local - day_number * 86400.0);
  return fmt::format("{:04d}.{:02d}.{:02d} {:02d}:{:02d}:{:02d}", year,
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     seconds / 3600, seconds / 60 % 60, seconds % 60);
}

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

std::string number_text(double value) { return fmt::format("{:.8f}", value); }

// The row of a point; nullopt when its time cannot be written in the file's form.
std::optional<std::string> point_row(const CurvePoint& point) {
  std::optional<std::string> time = curve_time_text(point.time);
  if (!time) return std::nullopt;
  std::string balance = number_text(point.balance);
  std::string equity = number_text(point.equity);
  std::string out;
  append_csv_row(
      out, {*time, point.login.str(), point.server.str(), point.currency.str(), balance, equity,
            point.change_source.str(), point.attribution_status.str(), point.source_detail.str()});
  return out;
}

std::optional<std::string> read_if_present(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return std::nullopt;
  return read_file_bytes(path);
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

// An open file, closed on every way out.
class OpenFile {
 public:
  explicit OpenFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Bytes of a file in a buffer that is not cleared first: a full load reads megabytes.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// The bytes from offset to the end of the file, at most limit of them;
// expected sizes the buffer. False on a read error.
bool read_range(int fd, std::uint64_t offset, std::uint64_t expected, FileBytes& out,
                std::uint64_t limit = UINT64_MAX) {
  // One byte more than expected sees the end without growing the buffer.
  std::size_t capacity = static_cast<std::size_t>(std::min(expected, limit)) + 1;
  out.data.reset(new char[capacity]);
  out.size = 0;
  while (out.size < limit) {
    if (out.size == capacity) {
      capacity *= 2;
      std::unique_ptr<char[]> larger(new char[capacity]);
      std::memcpy(larger.get(), out.data.get(), out.size);
      out.data = std::move(larger);
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity - out.size, limit - out.size));
    const ssize_t got =
        ::pread(fd, out.data.get() + out.size, want, static_cast<off_t>(offset + out.size));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    out.size += static_cast<std::size_t>(got);
  }
  return true;
}

OsError as_os_error(const fs::filesystem_error& error, std::string_view what) {
  return OsError(fmt::format("{}：{}", what, error.what()), error.code().value());
}

}  // namespace

namespace {

// Short texts repeat across rows, files and loads (sources, statuses, logins,
// servers, currencies), so they are kept once for the life of the process, up
// to a bound that no file can push the memory past. The texts of a default
// point are looked up without the lock. Nullptr: the caller owns a copy.
constexpr std::size_t kInternedTexts = 4096;
constexpr std::size_t kInternedLength = 64;

const std::string* interned(std::string_view text) {
  static const auto* const common = new std::array<std::string, 5>{
      "", "account_snapshot", "unattributed", std::string(kMt5CurveDetail),
      std::string(kExchangeCurveDetail)};
  for (const auto& entry : *common) {
    if (entry == text) return &entry;
  }
  if (text.size() > kInternedLength) return nullptr;
  static std::mutex mutex;
  static auto* const pool = new std::set<std::string, std::less<>>();
  std::lock_guard lock(mutex);
  auto found = pool->find(text);
  if (found == pool->end()) {
    if (pool->size() >= kInternedTexts) return nullptr;
    found = pool->emplace(text).first;
  }
  return &*found;
}

}  // namespace

// A text of its own, shared by the copies of one CurveText.
struct CurveText::Counted {
  std::atomic<std::size_t> refs{1};
  std::string text;
};

CurveText::CurveText(std::string_view text) {
  if (const std::string* kept = interned(text)) {
    rep_ = reinterpret_cast<std::uintptr_t>(kept);
  } else {
    static_assert(alignof(Counted) >= 2, "the low bit marks a counted text");
    auto* counted = new Counted;
    counted->text = text;
    rep_ = reinterpret_cast<std::uintptr_t>(counted) | kCounted;
  }
}

void CurveText::add_ref() const noexcept {
  reinterpret_cast<Counted*>(rep_ & ~kCounted)->refs.fetch_add(1, std::memory_order_relaxed);
}

void CurveText::drop_ref() noexcept {
  auto* counted = reinterpret_cast<Counted*>(rep_ & ~kCounted);
  if (counted->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete counted;
}

const std::string& CurveText::str() const {
  static const std::string empty;
  if (rep_ == 0) return empty;
  if (rep_ & kCounted) return reinterpret_cast<const Counted*>(rep_ & ~kCounted)->text;
  return *reinterpret_cast<const std::string*>(rep_);
}

double CurvePoint::gap() const { return std::fabs(balance - equity); }

std::string curve_account_identity(std::string_view server, std::string_view login) {
  std::string server_text = trim(server);
  std::string login_text = trim(login);
  if (server_text.empty()) {
    auto bar = login_text.find('|');
    if (bar != std::string::npos) {
      server_text = trim(std::string_view(login_text).substr(0, bar));
      login_text = trim(std::string_view(login_text).substr(bar + 1));
    }
  }
  if (server_text.empty() && login_text.empty()) return {};
  return casefold(server_text) + "|" + casefold(login_text);
}

std::vector<CurvePoint> thin_curve_points(const std::vector<CurvePoint>& points,
                                          std::size_t limit) {
  if (limit == 0 || points.size() <= limit) return points;
  const std::size_t bucket = (points.size() + limit - 1) / limit;
  std::vector<CurvePoint> kept;
  kept.reserve(limit + 1);
  std::size_t last_kept = 0;
  for (std::size_t start = 0; start < points.size(); start += bucket) {
    std::size_t end = std::min(points.size(), start + bucket);
    std::size_t best = start;
    for (std::size_t i = start + 1; i < end; ++i) {
      if (points[i].gap() > points[best].gap()) best = i;
    }
    kept.push_back(points[best]);
    last_kept = best;
  }
  if (last_kept != points.size() - 1) kept.push_back(points.back());
  return kept;
}

CurveStore::CurveStore(int max_display_points, fs::path path, bool demo_mode,
                       std::string_view account_identity, const Clock& clock)
    : path_(path.empty() ? platform().app_data() / "MetaQuotes" / "Terminal" / "Common" / "Files" /
                               "mt5_account_curve.csv"
                         : std::move(path)),
      demo_mode_(demo_mode),
      identity_(curve_account_identity({}, account_identity)),
      max_display_points_(static_cast<std::size_t>(std::max(100, max_display_points))),
      clock_(clock) {}

bool CurveStore::append_account(const Json& account, std::string_view change_source,
                                std::string_view attribution_status,
                                std::string_view source_detail) {
  if (!account.is_object()) return false;
  bool online = account.contains("online") && truthy(account["online"]);
  auto number = [&](const char* key) -> std::optional<double> {
    if (!account.contains(key) || account[key].is_null()) return 0.0;
    return read_finite(account[key]);
  };
  auto balance = number("balance");
  auto equity = number("equity");
  if (!online || !balance || !equity || *balance <= 0 || *equity <= 0) return false;
  auto text = [&](const char* key) {
    return account.contains(key) ? to_trimmed_text(account[key]) : std::string();
  };
  CurvePoint point;
  point.login = text("login");
  point.server = text("server");
  point.currency = text("currency");
  if (!identity_.empty() &&
      curve_account_identity(point.server.str(), point.login.str()) != identity_) {
    return false;
  }
  point.time = std::floor(clock_.now());
  point.balance = *balance;
  point.equity = *equity;
  point.change_source = change_source;
  point.attribution_status = attribution_status;
  point.source_detail = source_detail;
  return append_row(point);
}

bool CurveStore::append_values(double balance, double equity, std::string_view identity,
                               std::string_view currency, std::string_view change_source,
                               std::string_view attribution_status,
                               std::string_view source_detail) {
  if (!std::isfinite(balance) || !std::isfinite(equity) || balance <= 0 || equity <= 0) {
    return false;
  }
  CurvePoint point;
  point.time = std::floor(clock_.now());
  point.balance = balance;
  point.equity = equity;
  point.login = identity;
  point.server = "exchange";
  point.currency = currency;
  point.change_source = change_source;
  point.attribution_status = attribution_status;
  point.source_detail = source_detail;
  return append_row(point);
}

bool CurveStore::throttled(const CurvePoint& point) const {
  if (point.change_source != "account_snapshot" || point.attribution_status != "unattributed") {
    return false;
  }
  if (!newest_time_) return false;
  double age = point.time - *newest_time_;
  return age >= 0 && age < kThrottleSeconds;
}

bool CurveStore::append_row(const CurvePoint& point) {
  if (throttled(point)) return false;
  const std::optional<std::string> row = point_row(point);
  if (!row) return false;
  try {
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
  } catch (const std::exception&) {
    return false;
  }
  if (!migrate_curve_file(path_)) return false;
  std::FILE* file = std::fopen(path_.c_str(), "ab");
  if (!file) return false;
  std::string out;
  if (std::ftell(file) == 0) out = header_row();
  out += *row;
  bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  ok = std::fclose(file) == 0 && ok;
  signature_.reset();
  if (ok) newest_time_ = newest_time_ ? std::max(*newest_time_, point.time) : point.time;
  return ok;
}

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

CurveStore::Load CurveStore::load_if_changed() {
  auto signature_of = [](const struct stat& info) -> std::optional<Signature> {
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return Signature{
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
        static_cast<std::uintmax_t>(info.st_size), static_cast<std::uint64_t>(info.st_dev),
        static_cast<std::uint64_t>(info.st_ino)};
  };
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return Load::kFailed;
  auto signature = signature_of(info);
  if (!signature) return Load::kFailed;
  if (signature_ && *signature_ == *signature) return Load::kUnchanged;
  // The descriptor's own identity and size from here on: the path may be
  // renamed over in between.
  OpenFile file(path_);
  if (file.fd() < 0 || ::fstat(file.fd(), &info) != 0) return Load::kFailed;
  signature = signature_of(info);
  if (!signature) return Load::kFailed;
  const Load grown = load_appended(file.fd(), *signature);
  if (grown != Load::kUnchanged) return grown;
  return load_all(file.fd(), *signature);
}

// The whole file, read afresh.
CurveStore::Load CurveStore::load_all(int fd, const Signature& signature) {
  FileBytes bytes;
  if (!read_range(fd, 0, signature.size, bytes)) return Load::kFailed;
  const std::string_view whole = bytes.view();
  const std::string_view csv = strip_bom(whole);
  const std::size_t bom = whole.size() - csv.size();
  std::vector<CurvePoint> points;
  points.reserve(csv.size() / 120 + 1);
  Layout layout;
  RowMark mark;
  if (!read_rows(csv, layout, points, mark)) return Load::kFailed;
  points_ = std::move(points);
  signature_ = signature;
  newest_time_ = mark.newest;
  for (std::size_t i = mark.points; i < points_.size(); ++i) {
    newest_time_ = newest_time_ ? std::max(*newest_time_, points_[i].time) : points_[i].time;
  }
  known_.reset();
  if (layout.known && layout.header_end <= mark.offset) {
    Known known;
    known.device = signature.device;
    known.inode = signature.inode;
    known.size = whole.size();
    known.offset = bom + mark.offset;
    known.head = whole.substr(0, bom + layout.header_end);
    const std::size_t tail = std::min<std::size_t>(kKnownTail, known.offset);
    known.tail = whole.substr(known.offset - tail, tail);
    known.layout = layout;
    known.points = mark.points;
    known.newest = mark.newest;
    known_ = std::move(known);
  }
  return Load::kLoaded;
}

// Only the rows after the last complete one, when the file is the one loaded
// before and has only grown: same device and inode, larger, with the header
// and the bytes before that row unchanged. kUnchanged when that does not hold
// and the file must be read whole.
CurveStore::Load CurveStore::load_appended(int fd, const Signature& signature) {
  if (!known_ || known_->device != signature.device || known_->inode != signature.inode ||
      signature.size <= known_->size) {
    return Load::kUnchanged;
  }
  Known& known = *known_;
  FileBytes head;
  if (!read_range(fd, 0, known.head.size(), head, known.head.size()) || head.view() != known.head) {
    return Load::kUnchanged;
  }
  const std::uint64_t from = known.offset - known.tail.size();
  FileBytes bytes;
  if (!read_range(fd, from, signature.size - from, bytes)) return Load::kFailed;
  const std::string_view read = bytes.view();
  if (read.size() < known.tail.size() || read.substr(0, known.tail.size()) != known.tail) {
    return Load::kUnchanged;
  }
  const std::string_view csv = read.substr(known.tail.size());
  std::vector<CurvePoint> points;
  Layout layout = known.layout;
  RowMark mark{0, 0, known.newest};
  if (!read_rows(csv, layout, points, mark)) return Load::kFailed;

  // The rows after the last complete one are read again with the new bytes.
  points_.erase(points_.begin() + static_cast<std::ptrdiff_t>(known.points), points_.end());
  points_.insert(points_.end(), std::make_move_iterator(points.begin()),
                 std::make_move_iterator(points.end()));
  signature_ = signature;
  newest_time_ = mark.newest;
  for (std::size_t i = known.points + mark.points; i < points_.size(); ++i) {
    newest_time_ = newest_time_ ? std::max(*newest_time_, points_[i].time) : points_[i].time;
  }
  if (mark.offset > 0) {
    const std::uint64_t offset = known.offset + mark.offset;
    const std::size_t tail = std::min<std::size_t>(kKnownTail, offset - from);
    known.tail = std::string(read.substr(offset - from - tail, tail));
    known.offset = offset;
    known.points += mark.points;
    known.newest = mark.newest;
  }
  known.size = from + read.size();
  return Load::kLoaded;
}

bool CurveStore::refresh(std::string_view /*range_name*/) {
  return load_if_changed() == Load::kLoaded;
}

std::vector<CurvePoint> CurveStore::selected(std::string_view range_name) const {
  double low = -INFINITY, high = INFINITY;
  double now = clock_.now();
  if (range_name == "day") {
    low = trading_day_start(now);
  } else if (range_name == "week") {
    low = trading_day_start(now) - 6 * 86400.0;
  } else if (range_name.starts_with("date:")) {
    try {
      auto bounds = trading_day_bounds(range_name.substr(5));
      low = bounds.start;
      high = bounds.end;
    } catch (const std::exception&) {
      return {};
    }
  }
  std::vector<CurvePoint> out;
  for (const auto& point : points_) {
    if (point.time >= low && point.time < high) out.push_back(point);
  }
  return out;
}

std::vector<CurvePoint> CurveStore::display_points(std::string_view range_name) const {
  return thin_curve_points(selected(range_name), max_display_points_);
}

double CurveStore::max_gap(std::string_view range_name) const {
  double best = 0.0;
  for (const auto& point : selected(range_name)) best = std::max(best, point.gap());
  return best;
}

double CurveStore::range_pnl(std::string_view range_name) const {
  auto points = selected(range_name);
  if (points.size() < 2) return 0.0;
  return points.back().balance - points.front().balance;
}

std::optional<fs::path> CurveStore::clear(const fs::path& backup_dir) {
  std::error_code exists_error;
  if (!fs::exists(path_, exists_error)) {
    if (exists_error)
      throw OsError("无法检查曲线文件：" + exists_error.message(), exists_error.value());
    return std::nullopt;
  }
  fs::path backup;
  try {
    fs::create_directories(backup_dir);
    std::string stamp = format_time(clock_.now(), BEIJING, "%Y%m%d_%H%M%S");
    backup = backup_dir / ("curve_" + stamp + ".csv");
    // Two clears in one second must not overwrite the first backup.
    for (int n = 1; fs::exists(backup); ++n) {
      backup = backup_dir / fmt::format("curve_{}-{}.csv", stamp, n);
    }
    fs::copy_file(path_, backup, fs::copy_options::none);
    fs::last_write_time(backup, fs::last_write_time(path_));
  } catch (const fs::filesystem_error& error) {
    throw as_os_error(error, "曲线备份失败");
  }
  write_file_atomic(path_, header_row());
  points_.clear();
  signature_.reset();
  known_.reset();
  newest_time_.reset();
  return backup;
}

bool CurveStore::compact(std::size_t max_points, int retention_days) {
  // Rows appended since the last refresh must survive the rewrite.
  if (load_if_changed() == Load::kFailed) return false;
  if (points_.size() <= max_points) return false;
  double cutoff = clock_.now() - std::max(retention_days, 1) * 86400.0;
  std::vector<CurvePoint> kept;
  for (const auto& point : points_) {
    if (point.time >= cutoff) kept.push_back(point);
  }
  if (kept.size() > max_points) kept = thin_curve_points(kept, max_points);
  if (kept.empty()) {
    kept.assign(points_.end() - static_cast<long>(max_points), points_.end());
  }
  std::string out = header_row();
  // Eight decimals, as appended: two would flatten the curves of coin-settled accounts.
  // Loaded points always have a writable time.
  for (const auto& point : kept) {
    if (auto row = point_row(point)) out += *row;
  }
  try {
    AtomicWriteOptions options;
    options.temp_name = fs::path(path_.filename()).replace_extension(".compact.tmp").string();
    write_file_atomic(path_, out, options);
  } catch (const std::exception&) {
    return false;
  }
  points_ = std::move(kept);
  signature_.reset();
  known_.reset();
  newest_time_.reset();
  for (const auto& point : points_) {
    newest_time_ = newest_time_ ? std::max(*newest_time_, point.time) : point.time;
  }
  return true;
}

}  // namespace qv::foundation
