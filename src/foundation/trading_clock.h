#pragma once
// The trading clock: Beijing time (fixed UTC+8, no daylight saving), the trading
// day from 06:00 to 06:00 keyed by the date it starts, the weekend lock of
// traditional markets (Saturday 06:00 to Monday 06:00) and the daily hour window.
// Instants are epoch seconds (absolute, so "in Beijing time" is only a matter of
// display); the functions are pure and callers pass clock.now().
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/clock.h"
#include "foundation/json.h"

namespace qv::foundation {

inline constexpr int BEIJING = kBeijingOffsetSeconds;  // the zone of every clock decision
inline constexpr int TRADING_DAY_ROLLOVER_HOUR = 6;
inline constexpr int WEEKEND_START_WEEKDAY = 5;  // Saturday, Monday being 0
inline constexpr int WEEKEND_END_WEEKDAY = 0;    // Monday
inline constexpr int WEEKEND_BOUNDARY_HOUR = 6;

// True from Saturday 06:00 (inclusive) to Monday 06:00 (exclusive), Beijing time.
bool traditional_weekend_locked(double now);

// Whether the Beijing hour of `moment` lies in the window [start_hour, end_hour);
// bounds are taken modulo 24 (24 means midnight), equal bounds mean always open,
// and a start above the end runs over midnight.
bool hour_window_open(double moment, int start_hour, int end_hour);

// The first instant at or after `now` that the window allows and, with
// weekend_filter, the weekend lock does not block: `now` itself when allowed,
// else the first allowed whole hour. Throws Error when no hour within eight days
// is allowed.
double next_allowed_session_time(double now, int start_hour, int end_hour, bool weekend_filter);

// The instant the trading day containing `now` started (06:00 Beijing).
double trading_day_start(double now);
// "YYYY-MM-DD" of that start.
std::string trading_day_key(double now);

struct TradingDayBounds {
  double start;  // 06:00 Beijing on the day's date
  double end;    // start + 24 h, exclusive
};
// Throws ValueError for a key that is not an ISO date.
TradingDayBounds trading_day_bounds(std::string_view day);
TradingDayBounds trading_day_bounds(std::chrono::year_month_day day);
// The two calendar dates the day touches, as "YYYYMMDD": its start and its end.
std::pair<std::string, std::string> trading_day_filename_prefixes(std::string_view day);

// New York's offset from UTC in seconds at an instant: daylight time (-4 h) from
// the second Sunday of March 07:00 UTC (inclusive) to the first Sunday of
// November 06:00 UTC (exclusive), else standard time (-5 h).
int new_york_utc_offset(double epoch);
// The instant of a New York wall time on a New York date, at the offset in force
// at that time of that date (not the offset of today).
double new_york_time_on(std::chrono::year_month_day date, int hour, int minute);
// The New York cash open (09:30 New York) that the clock nodes report at `now`:
// today's, or the next day's once today's lies more than six hours in the past.
// Weekends are not skipped.
double new_york_cash_open(double now);

// The time of a stored record: the first non-empty of `time_beijing`, `time` and
// `timestamp`, read as ISO text (no zone means Beijing). Nothing when unreadable.
std::optional<double> record_time_beijing(const Json& record);
// Throws ValueError for a key that is not an ISO date.
bool record_belongs_to_trading_day(const Json& record, std::string_view day);

}  // namespace qv::foundation
