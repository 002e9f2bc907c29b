/*
 * Reads the machine's clocks, keeps a second clock that moves only by hand, and converts between
 * epoch seconds and calendar text. Text output goes through moment_of, which checks the range and
 * splits an instant into local fields; iso_time and format_time then lay those fields out.
 * parse_iso_time goes the other way, with an IsoReader cursor that it shares with read_offset, and
 * reports bad text as nullopt where the writers throw. The manual clock's two times and its pacers
 * share one mutex, which is released before a pacer runs.
 */
#include "foundation/clock.h"

#include <cmath>
#include <cstdint>
#include <ctime>

#include <locale.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "foundation/errors.h"

namespace qv::foundation {
namespace {

// A double near today's epoch (about 1.77e9) has steps of roughly 0.24 microseconds, so the
// nanoseconds do not survive, but microseconds do.
double read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace chr = std::chrono;

// The civil calendar is <chrono>'s (proleptic Gregorian); the process time zone
// never enters. Days since 1970-01-01 of 0001-01-01 and of 10000-01-01, the
// bounds of the years a time may have.
constexpr std::int64_t kFirstDay = -719162;
constexpr std::int64_t kPastLastDay = 2932897;

// The local fields of an instant at a fixed offset.
struct Moment {
  chr::year_month_day date;
  int hour, minute, second, micro;
  unsigned weekday;  // 0 = Sunday
  int yearday;       // 0-based
};

// Rounds to whole microseconds first, then shifts by the offset and cuts the result into days and
// seconds of the day. The order lets a rounding carry reach the seconds, the day and even the
// year.
Moment moment_of(double epoch, int offset_seconds) {
  if (!std::isfinite(epoch)) throw ValueError("时间值无效");
  // Microseconds rounded half to even from the fraction, as Python's fromtimestamp.
  double whole;
  double frac = std::modf(epoch, &whole);
  double micro = std::nearbyint(frac * 1e6);
  if (micro >= 1e6) {
    // A fraction such as 0.9999996 rounds to 1000000 microseconds, which would not fit six digits;
    // it becomes 0 and one more second.
    micro -= 1e6, whole += 1;
  } else if (micro < 0) {
    // modf gives the fraction the sign of the epoch. For -0.25 it yields whole 0 and -250000
    // microseconds; the borrow makes that second -1 and 750000, which is 23:59:59.75 of the day
    // before.
    micro += 1e6, whole -= 1;
  }
  // A coarse bound that must come before the cast, since converting a double too large for int64
  // is undefined. The exact year limits are checked on the days below.
  if (std::fabs(whole) > 1e15) throw ValueError("时间值超出范围");
  const std::int64_t local = static_cast<std::int64_t>(whole) + offset_seconds;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  // Integer division truncates towards zero, so local -1 gives day 0 and second -1; the borrow
  // turns it into day -1 and second 86399.
  if (secs < 0) secs += 86400, days -= 1;
  // The days already include the offset, so the limits hold for the local date: an instant just
  // inside year 9999 in UTC can be refused at +08:00.
  if (days < kFirstDay || days >= kPastLastDay) throw ValueError("时间值超出范围");
  const chr::sys_days day{chr::days{days}};
  Moment m{};
  m.date = chr::year_month_day{day};
  m.hour = static_cast<int>(secs / 3600);
  m.minute = static_cast<int>(secs / 60 % 60);
  m.second = static_cast<int>(secs % 60);
  m.micro = static_cast<int>(micro);
  m.weekday = chr::weekday{day}.c_encoding();
  m.yearday = static_cast<int>((day - chr::sys_days{m.date.year() / 1 / 1}).count());
  return m;
}

// "+08:00", "-05:00", "+05:30:15" as Python writes a fixed offset.
std::string offset_text(int offset_seconds, bool colons) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  // The sign is taken off first, because division and remainder would otherwise carry it into
  // every part. -19800 gives '-', 5 and 30, so "-05:30".
  const int abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  const char* sep = colons ? ":" : "";
  std::string text = fmt::format("{}{:02d}{}{:02d}", sign, abs / 3600, sep, abs / 60 % 60);
  if (abs % 60 != 0) text += fmt::format("{}{:02d}", sep, abs % 60);
  return text;
}

locale_t c_locale() {
  // Created once on first use and kept for the life of the process, so the names never depend on
  // the locale the program has set.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// One strftime conversion ("%d", "%-d", "%Y" ...) in the C locale.
std::string strftime_one(const std::string& spec, const std::tm& tm) {
  char buffer[256];
  // strftime_l returns 0 both for an empty result and for one that does not fit the buffer; either
  // way the text is empty and the buffer is not read.
  const std::size_t n = strftime_l(buffer, sizeof buffer, spec.c_str(), &tm, c_locale());
  return std::string(buffer, n);
}

// Cursor over ISO text for parse_iso_time.
class IsoReader {
 public:
  explicit IsoReader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  // The '\0' at the end matches no digit and none of the characters the parsers ask for, so they
  // need no bounds checks of their own.
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Wants exactly `count` digits. On failure the cursor and `value` keep what was read so far, so
  // a caller has to give up and not try another form.
  bool digits(int count, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = peek();
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }
  // The digits of a fraction, as microseconds (truncated past six digits).
  bool fraction(int& micro) {
    micro = 0;
    int n = 0;
    while (peek() >= '0' && peek() <= '9') {
      if (n < 6) micro = micro * 10 + (peek() - '0');
      ++n, ++pos_;
    }
    // Pads short fractions to microseconds: ".5" reads as 5 and becomes 500000, while ".1234567"
    // has already stopped at 123456.
    for (int i = n; i < 6; ++i) micro *= 10;
    return n > 0;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string_view strip_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// "Z", "+08:00", "+0800", "+08", "-05:00:30".
bool read_offset(IsoReader& in, int& offset) {
  if (in.take('Z') || in.take('z')) {
    offset = 0;
    return true;
  }
  int sign = 1;
  if (in.take('-')) {
    sign = -1;
  } else if (!in.take('+')) {
    return false;
  }
  int h = 0, m = 0, s = 0;
  if (!in.digits(2, h)) return false;
  if (!in.done()) {
    const bool colon = in.take(':');
    if (!in.digits(2, m)) return false;
    if (!in.done()) {
      // The separators must agree: "+05:30:15" and "+053015" are read, "+05:3015" is not.
      if (colon && !in.take(':')) return false;
      if (!in.digits(2, s)) return false;
    }
  }
  if (h > 23 || m > 59 || s > 59) return false;
  // The sign covers the whole sum, so "-05:30" is -19800. `offset` is written only on success,
  // which lets the caller preload its default.
  offset = sign * (h * 3600 + m * 60 + s);
  return true;
}

}  // namespace

double SystemClock::now() const { return read_clock(CLOCK_REALTIME); }

double SystemClock::monotonic() const { return read_clock(CLOCK_MONOTONIC); }

void SystemClock::sleep(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, returns here as well.
  if (!(seconds > 0)) return;
  // A huge or infinite wait would overflow the nanosecond count; a year is forever enough.
  seconds = std::min(seconds, 365.0 * 86400);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(double start_epoch) : wall_(start_epoch) {}

double ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wall_;
}

double ManualClock::monotonic() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mono_;
}

// Time moves before the pacers run, because they have to catch up with the new time. They are
// copied under the lock and called after it: a pacer that reads this clock would otherwise block
// on the mutex. The shared pointers keep each function alive if clear_pacer drops it meanwhile.
void ManualClock::sleep(double seconds) {
  if (seconds > 0) advance(seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::shared_ptr<const std::function<void()>>> pacers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : pacers_) pacers.push_back(entry.second);
  }
  for (const auto& pace : pacers) (*pace)();
}

void ManualClock::set_pacer(const void* owner, std::function<void()> pacer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Removing the owner's old entry first keeps at most one pacer per owner.
  std::erase_if(pacers_, [&](const auto& entry) { return entry.first == owner; });
  pacers_.emplace_back(owner, std::make_shared<const std::function<void()>>(std::move(pacer)));
}

void ManualClock::clear_pacer(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(pacers_, [&](const auto& entry) { return entry.first == owner; });
}

// Moves wall time only. Monotonic time stays, as when a real machine's clock is corrected, so
// time-outs are not disturbed.
void ManualClock::set(double epoch) {
  std::lock_guard<std::mutex> lock(mutex_);
  wall_ = epoch;
}

void ManualClock::advance(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  wall_ += seconds;
  mono_ += seconds;
}

std::string iso_time(double epoch, int offset_seconds) {
  const Moment m = moment_of(epoch, offset_seconds);
  std::string text =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(m.date.year()),
                  static_cast<unsigned>(m.date.month()), static_cast<unsigned>(m.date.day()),
                  m.hour, m.minute, m.second);
  if (m.micro != 0) text += fmt::format(".{:06d}", m.micro);
  return text + offset_text(offset_seconds, true);
}

int local_utc_offset(double epoch) {
  if (!std::isfinite(epoch) || std::fabs(epoch) > 1e15) return 0;
  // floor, not truncation, picks the second an instant before 1970 lies in: -0.5 belongs to second
  // -1.
  const std::time_t seconds = static_cast<std::time_t>(std::floor(epoch));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

std::string format_local_time(double epoch, std::string_view pattern) {
  return format_time(epoch, local_utc_offset(epoch), pattern);
}

std::string iso_utc(double epoch) { return iso_time(epoch, 0); }

std::string iso_beijing(double epoch) { return iso_time(epoch, kBeijingOffsetSeconds); }

std::optional<double> parse_iso_time(std::string_view text, int naive_offset_seconds) {
  IsoReader in(strip_blanks(text));
  int year = 0, month = 0, day = 0;
  if (!in.digits(4, year) || !in.take('-') || !in.digits(2, month) || !in.take('-') ||
      !in.digits(2, day)) {
    return std::nullopt;
  }
  const chr::year_month_day date{chr::year{year}, chr::month(static_cast<unsigned>(month)),
                                 chr::day(static_cast<unsigned>(day))};
  // ok() refuses dates such as February 30, but <chrono> accepts year 0, hence the separate test.
  if (year < 1 || !date.ok()) return std::nullopt;
  int hour = 0, minute = 0, second = 0, micro = 0;
  int offset = naive_offset_seconds;
  if (!in.done()) {
    if (!in.take('T') && !in.take('t') && !in.take(' ')) return std::nullopt;
    if (!in.digits(2, hour)) return std::nullopt;
    if (in.take(':')) {
      if (!in.digits(2, minute)) return std::nullopt;
      if (in.take(':')) {
        if (!in.digits(2, second)) return std::nullopt;
        if ((in.take('.') || in.take(',')) && !in.fraction(micro)) return std::nullopt;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (!in.done() && !read_offset(in, offset)) return std::nullopt;
    // Text left over after the time and offset makes the whole reading fail.
    if (!in.done()) return std::nullopt;
  }
  // "2026-03-10T12:05:09+08:00" is day 20522: 1773100800 + 43509 - 28800 = 1773115509. The sum
  // stays in integers, and the microseconds join only at the end.
  const std::int64_t seconds = chr::sys_days{date}.time_since_epoch().count() * 86400 +
                               hour * 3600 + minute * 60 + second - offset;
  return static_cast<double>(seconds) + micro / 1e6;
}

std::string format_time(double epoch, int offset_seconds, std::string_view pattern) {
  const Moment m = moment_of(epoch, offset_seconds);
  std::tm tm{};
  tm.tm_year = static_cast<int>(m.date.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(m.date.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(m.date.day()));
  tm.tm_hour = m.hour;
  tm.tm_min = m.minute;
  tm.tm_sec = m.second;
  tm.tm_wday = static_cast<int>(m.weekday);
  tm.tm_yday = m.yearday;
  tm.tm_isdst = 0;
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    // A conversion: flags, a width, an E/O modifier and the letter.
    std::size_t j = i + 1;
    while (j < pattern.size() && std::string_view("_-0^#").find(pattern[j]) != std::string::npos) {
      ++j;
    }
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') ++j;
    if (j < pattern.size() && (pattern[j] == 'E' || pattern[j] == 'O')) ++j;
    // The pattern ended before a conversion letter, so the unfinished piece is copied as it
    // stands.
    if (j == pattern.size()) {
      out += pattern.substr(i);
      break;
    }
    // These letters are answered here because std::tm has no microseconds and strftime would take
    // the zone and epoch from elsewhere than offset_seconds and epoch. Flags and widths before
    // them have no effect.
    const char letter = pattern[j];
    if (letter == 'f') {
      out += fmt::format("{:06d}", m.micro);
    } else if (letter == 'z') {
      out += offset_text(offset_seconds, false);
    } else if (letter == 'Z') {
      out += offset_seconds == 0 ? "UTC" : "UTC" + offset_text(offset_seconds, true);
    } else if (letter == 's') {
      out += fmt::format("{}", static_cast<long long>(std::floor(epoch)));
    } else if (letter == '%') {
      out += '%';
    } else {
      out += strftime_one(std::string(pattern.substr(i, j - i + 1)), tm);
    }
    // Stops on the letter itself; the loop's ++i steps past it.
    i = j;
  }
  return out;
}

}  // namespace qv::foundation
