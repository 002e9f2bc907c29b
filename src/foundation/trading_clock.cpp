/*
 * Converts epoch seconds to calendar dates and hours in Beijing or New York and back, and answers
 * market-time questions from the result. Beijing questions go through one breakdown of the instant
 * into date, weekday and hour, while New York ones first work out the offset from the
 * daylight-saving rule. Day keys, bounds and file prefixes share the same rollover hour, so a
 * record is matched to a day by comparing its instant with that day's half-open bounds.
 */
#include "foundation/trading_clock.h"

#include <cmath>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/values.h"

namespace qv::foundation {

namespace chr = std::chrono;

namespace {

constexpr long long kHour = 3600;
constexpr long long kDay = 24 * kHour;
constexpr int kMaxCandidates = 192;  // eight days of whole hours

struct BeijingMoment {
  chr::sys_days date;  // the Beijing calendar date
  int weekday;         // Monday 0 ... Sunday 6
  int hour;
};

// Shifts the instant by the fixed offset and then reads it as if it were UTC. Epoch 0 gives local
// second 28800: 1970-01-01, weekday 3 (Thursday), hour 8. Both floors round down rather than
// towards zero, so the hour also stays within 0 to 23 before 1970.
BeijingMoment beijing(double epoch) {
  long long local = static_cast<long long>(std::floor(epoch)) + BEIJING;
  chr::sys_days date = chr::floor<chr::days>(chr::sys_seconds(chr::seconds(local)));
  long long into_day = local - date.time_since_epoch().count() * kDay;
  int weekday = static_cast<int>(chr::weekday(date).iso_encoding()) - 1;
  return {date, weekday, static_cast<int>(into_day / kHour)};
}

// The second step is needed because % keeps the sign in C++: -2 gives 22, and 24 gives 0.
int mod24(int hour) { return ((hour % 24) + 24) % 24; }

bool session_allowed(double moment, int start_hour, int end_hour, bool weekend_filter) {
  if (!hour_window_open(moment, start_hour, end_hour)) return false;
  return !(weekend_filter && traditional_weekend_locked(moment));
}

// Epoch seconds of `hour`:00 Beijing on a Beijing calendar date.
double beijing_hour_on(chr::sys_days date, int hour) {
  return static_cast<double>(date.time_since_epoch().count() * kDay + hour * kHour - BEIJING);
}

std::string eight_digits(chr::sys_days date) {
  chr::year_month_day ymd(date);
  return fmt::format("{:04d}{:02d}{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Accepts exactly ten bytes with dashes at positions 4 and 7. A non-digit makes its part -1, which
// the range tests refuse, and ok() refuses dates such as 2024-02-30.
chr::year_month_day parse_day(std::string_view day) {
  auto digits = [&](std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (day[i] < '0' || day[i] > '9') return -1;
      value = value * 10 + (day[i] - '0');
    }
    return value;
  };
  if (day.size() == 10 && day[4] == '-' && day[7] == '-') {
    int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(m)),
                            chr::day(static_cast<unsigned>(d))};
    if (y >= 1 && m >= 1 && d >= 1 && ymd.ok()) return ymd;
  }
  throw ValueError(fmt::format("交易日必须是ISO日期(YYYY-MM-DD): {}", day));
}

}  // namespace

bool traditional_weekend_locked(double now) {
  BeijingMoment m = beijing(now);
  if (m.weekday == WEEKEND_START_WEEKDAY) return m.hour >= WEEKEND_BOUNDARY_HOUR;
  if (m.weekday == WEEKEND_END_WEEKDAY) return m.hour < WEEKEND_BOUNDARY_HOUR;
  // Sunday lies wholly inside the lock.
  return m.weekday == 6;
}

bool hour_window_open(double moment, int start_hour, int end_hour) {
  int hour = beijing(moment).hour;
  int start = mod24(start_hour);
  int end = mod24(end_hour);
  if (start == end) return true;
  if (start < end) return start <= hour && hour < end;
  // Window 22 to 6 runs over midnight: hours 23 and 3 are inside, 6 is outside.
  return hour >= start || hour < end;
}

double next_allowed_session_time(double now, int start_hour, int end_hour, bool weekend_filter) {
  if (session_allowed(now, start_hour, end_hour, weekend_filter)) return now;
  // Beijing is a whole-hour offset, so UTC hour boundaries are Beijing ones; the
  // window and the lock change only there.
  double candidate = std::floor(now / kHour) * kHour + kHour;
  // The candidates start at the first whole hour after `now`, which has itself been tested
  // already. They span more than a week and both tests repeat weekly, so running out means no hour
  // qualifies.
  for (int i = 0; i < kMaxCandidates; ++i, candidate += kHour) {
    if (session_allowed(candidate, start_hour, end_hour, weekend_filter)) return candidate;
  }
  throw Error("unable to find the next trading session within eight days");
}

double trading_day_start(double now) {
  BeijingMoment m = beijing(now);
  chr::sys_days date = m.date;
  // 05:30 on 2 March still belongs to the day that began at 06:00 on 1 March.
  if (m.hour < TRADING_DAY_ROLLOVER_HOUR) date -= chr::days(1);
  return beijing_hour_on(date, TRADING_DAY_ROLLOVER_HOUR);
}

// Formats the date of the day's start, not of `now`, so 2024-03-02 05:30 Beijing gives
// "2024-03-01".
std::string trading_day_key(double now) {
  chr::sys_days date = beijing(trading_day_start(now)).date;
  chr::year_month_day ymd(date);
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

TradingDayBounds trading_day_bounds(chr::year_month_day day) {
  double start = beijing_hour_on(chr::sys_days(day), TRADING_DAY_ROLLOVER_HOUR);
  return {start, start + kDay};
}

TradingDayBounds trading_day_bounds(std::string_view day) {
  return trading_day_bounds(parse_day(day));
}

std::pair<std::string, std::string> trading_day_filename_prefixes(std::string_view day) {
  chr::sys_days start(parse_day(day));
  // Day arithmetic carries over months and years: "2024-12-31" gives "20241231" and "20250101".
  return {eight_digits(start), eight_digits(start + chr::days(1))};
}

int new_york_utc_offset(double epoch) {
  const chr::sys_seconds at(chr::seconds(static_cast<long long>(std::floor(epoch))));
  // The UTC year is enough: both clock changes lie far from New Year, so a differing New York year
  // cannot alter the answer.
  const chr::year year = chr::year_month_day(chr::floor<chr::days>(at)).year();
  const chr::sys_seconds starts = chr::sys_days(year / chr::March / chr::Sunday[2]) + chr::hours(7);
  const chr::sys_seconds ends =
      chr::sys_days(year / chr::November / chr::Sunday[1]) + chr::hours(6);
  return static_cast<int>((at >= starts && at < ends ? -4 : -5) * kHour);
}

// For 09:30 on 1 July the probe is 14:30 UTC, the offset found is -4 h and the result 13:30 UTC.
// In the hour repeated in November the later, standard-time instant is chosen.
double new_york_time_on(chr::year_month_day date, int hour, int minute) {
  const long long wall =
      chr::sys_days(date).time_since_epoch().count() * kDay + hour * kHour + minute * 60LL;
  // The offset in force at that wall time: read at the standard-time instant,
  // which differs from the right one only inside the hour the clocks skip.
  const int offset = new_york_utc_offset(static_cast<double>(wall + 5 * kHour));
  return static_cast<double>(wall - offset);
}

double new_york_cash_open(double now) {
  // The shift to wall time comes first because the New York date can be a day behind the UTC one.
  const long long wall = static_cast<long long>(std::floor(now)) + new_york_utc_offset(now);
  const chr::sys_days today = chr::floor<chr::days>(chr::sys_seconds(chr::seconds(wall)));
  const double open = new_york_time_on(today, 9, 30);
  // At 15:30 New York the open is exactly six hours old and still returned; a second later the
  // next day's is. The next open is computed from its own date, so a clock change in between is
  // respected.
  if (open < now - 6 * kHour) return new_york_time_on(today + chr::days(1), 9, 30);
  return open;
}

std::optional<double> record_time_beijing(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  // The first truthy field decides. An empty time_beijing falls through to time, but one that is
  // filled and unreadable ends the search with nothing.
  for (const char* key : {"time_beijing", "time", "timestamp"}) {
    auto it = record.find(key);
    if (it == record.end() || !truthy(*it)) continue;
    // A plain number is no ISO time.
    if (!it->is_string()) return std::nullopt;
    return parse_iso_time(it->get<std::string>(), BEIJING);
  }
  return std::nullopt;
}

bool record_belongs_to_trading_day(const Json& record, std::string_view day) {
  const TradingDayBounds bounds = trading_day_bounds(day);  // a bad key is the caller's error
  std::optional<double> time = record_time_beijing(record);
  if (!time) return false;
  return bounds.start <= *time && *time < bounds.end;
}

}  // namespace qv::foundation
