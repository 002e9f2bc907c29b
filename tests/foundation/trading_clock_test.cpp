/*
 * Checks the Beijing-time trading calendar and the New York cash open. The helper bj reads a local
 * time as UTC+8, so the tables can be written in Beijing time whatever zone the test machine uses.
 * Three rules recur: a trading day runs from 06:00 to 06:00 the next day, the weekend lock holds
 * from Saturday 06:00 to Monday 06:00, and an hour window may wrap past midnight.
 */
#include "foundation/trading_clock.h"

#include <string>

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/errors.h"

namespace qv::foundation {
namespace {

// 2026-03-07 is a Saturday, 2026-03-09 a Monday, 2026-03-10 a Tuesday.
double bj(const std::string& local) { return *parse_iso_time(local + "+08:00"); }

// The lock includes its first second and excludes its end: Saturday 05:59:59 is free, 06:00:00 is
// locked, and Monday 06:00:00 is free again.
TEST(TradingClock, WeekendLockEdges) {
  struct Case {
    const char* moment;
    bool locked;
  };
  for (const Case& c : {Case{"2026-03-06T23:59:59", false}, Case{"2026-03-07T05:59:59", false},
                        Case{"2026-03-07T06:00:00", true}, Case{"2026-03-08T00:00:00", true},
                        Case{"2026-03-08T12:00:00", true}, Case{"2026-03-08T23:59:59", true},
                        Case{"2026-03-09T05:59:59", true}, Case{"2026-03-09T06:00:00", false},
                        Case{"2026-03-10T12:00:00", false}}) {
    EXPECT_EQ(traditional_weekend_locked(bj(c.moment)), c.locked) << c.moment;
  }
  // Friday 22:30 UTC is Saturday 06:30 in Beijing.
  EXPECT_TRUE(traditional_weekend_locked(*parse_iso_time("2026-03-06T22:30:00Z")));
}

// The start hour is inside the window and the end hour outside. Equal hours mean open all day, and
// a start after the end wraps, so 22 to 2 is open at 01:00 but closed at 02:00. Hours behave as if
// taken modulo 24: -1 acts as 23.
TEST(TradingClock, HourWindow) {
  struct Case {
    int start, end;
    const char* moment;
    bool open;
  };
  const Case cases[] = {
      {9, 9, "2026-03-10T03:00:00", true},   {9, 9, "2026-03-10T15:00:00", true},
      {22, 2, "2026-03-10T23:00:00", true},  {22, 2, "2026-03-10T01:00:00", true},
      {22, 2, "2026-03-10T02:00:00", false}, {22, 2, "2026-03-10T21:59:59", false},
      {0, 24, "2026-03-10T13:00:00", true},  {8, 24, "2026-03-10T07:59:00", false},
      {8, 24, "2026-03-10T08:00:00", true},  {8, 24, "2026-03-10T23:59:59", true},
      {8, 3, "2026-03-10T02:59:59", true},   {8, 3, "2026-03-10T03:00:00", false},
      {-1, 1, "2026-03-10T23:30:00", true},  {-1, 1, "2026-03-10T01:00:00", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hour_window_open(bj(c.moment), c.start, c.end), c.open)
        << c.start << "-" << c.end << " at " << c.moment;
  }
}

// The answer must satisfy both the window and, when asked, the lock. Saturday 07:10 with window 8
// to 3 gives Monday 08:00, since the lock ends at 06:00 but the window opens two hours later;
// without the filter it is 08:00 the same day.
TEST(TradingClock, NextAllowedSessionTime) {
  struct Case {
    const char* now;
    int start, end;
    bool weekend_filter;
    const char* expected;
  };
  const Case cases[] = {
      {"2026-03-10T03:20:00", 8, 3, true, "2026-03-10T08:00:00"},
      {"2026-03-07T07:10:00", 8, 3, true, "2026-03-09T08:00:00"},
      {"2026-03-07T07:10:00", 8, 3, false, "2026-03-07T08:00:00"},
      // Allowed now: now itself, not the next hour.
      {"2026-03-10T09:41:27", 8, 3, true, "2026-03-10T09:41:27"},
      // Friday night inside the window; Saturday 02:00 still before the lock.
      {"2026-03-07T01:30:00", 8, 3, true, "2026-03-07T01:30:00"},
      // Saturday 05:00 is outside the 8-3 window; the next opening falls in the lock.
      {"2026-03-07T05:00:00", 8, 3, true, "2026-03-09T08:00:00"},
      {"2026-03-08T10:00:00", 0, 24, true, "2026-03-09T06:00:00"},
  };
  for (const Case& c : cases) {
    double got = next_allowed_session_time(bj(c.now), c.start, c.end, c.weekend_filter);
    EXPECT_EQ(iso_beijing(got), std::string(c.expected) + "+08:00") << c.now;
  }
}

// Times before 06:00 belong to the previous date, which must also carry over month and year ends:
// 2025-01-01 00:30 is day 2024-12-31.
TEST(TradingClock, TradingDay) {
  EXPECT_EQ(trading_day_key(bj("2026-03-10T05:59:59")), "2026-03-09");
  EXPECT_EQ(trading_day_key(bj("2026-03-10T06:00:00")), "2026-03-10");
  EXPECT_EQ(trading_day_key(bj("2026-03-01T05:00:00")), "2026-02-28");
  EXPECT_EQ(trading_day_key(bj("2025-01-01T00:30:00")), "2024-12-31");
  EXPECT_EQ(trading_day_start(bj("2026-03-10T05:59:59")), bj("2026-03-09T06:00:00"));
  EXPECT_EQ(trading_day_start(bj("2026-03-10T23:00:00")), bj("2026-03-10T06:00:00"));

  TradingDayBounds bounds = trading_day_bounds("2026-03-09");
  EXPECT_EQ(bounds.start, bj("2026-03-09T06:00:00"));
  // The end equals the start of the next trading day, so neighbouring days meet without a gap.
  EXPECT_EQ(bounds.end, bj("2026-03-10T06:00:00"));
  using namespace std::chrono;
  EXPECT_EQ(trading_day_bounds(year_month_day{year(2026), month(3), day(9)}).start, bounds.start);

  // A trading day touches two calendar dates, since its last six hours fall on the next one, hence
  // two prefixes.
  auto prefixes = trading_day_filename_prefixes("2026-03-09");
  EXPECT_EQ(prefixes.first, "20260309");
  EXPECT_EQ(prefixes.second, "20260310");
  EXPECT_EQ(trading_day_filename_prefixes("2026-02-28").second, "20260301");
  // The input must be a real date in zero-padded dashed form; even the compact form that the
  // prefixes use is refused.
  for (const char* bad : {"2026-3-9", "2026-02-30", "20260309", "", "yesterday"}) {
    EXPECT_THROW(trading_day_bounds(bad), ValueError) << bad;
    EXPECT_THROW(trading_day_filename_prefixes(bad), ValueError) << bad;
  }
}

// 2026: daylight time from Sunday 8 March 07:00 UTC to Sunday 1 November 06:00 UTC.
TEST(TradingClock, NewYorkCashOpenUsesTheOffsetOfItsOwnDate) {
  struct Case {
    const char* now;
    const char* open;
  };
  // The open is 09:30 New York time: 13:30 UTC at offset -4, 14:30 UTC at -5. Five and a half
  // hours after an open it is still the answer; six and a half hours after, the next day's is.
  // Sundays are not skipped.
  for (const Case& c : {
           Case{"2026-07-15T14:00:00Z", "2026-07-15T13:30:00Z"},  // half an hour after
           Case{"2026-07-15T20:00:00Z", "2026-07-16T13:30:00Z"},  // over six hours after
           Case{"2026-01-15T20:00:00Z", "2026-01-15T14:30:00Z"},
           Case{"2026-01-15T21:00:00Z", "2026-01-16T14:30:00Z"},
           // Saturday evening before each switch: Sunday's open is at Sunday's offset.
           Case{"2026-03-08T04:00:00Z", "2026-03-08T13:30:00Z"},
           Case{"2026-11-01T03:00:00Z", "2026-11-01T14:30:00Z"},
           // On the switch days themselves, before and after the switch.
           Case{"2026-03-08T06:30:00Z", "2026-03-08T13:30:00Z"},
           Case{"2026-03-08T08:00:00Z", "2026-03-08T13:30:00Z"},
           Case{"2026-11-01T05:30:00Z", "2026-11-01T14:30:00Z"},
       }) {
    EXPECT_EQ(iso_utc(new_york_cash_open(*parse_iso_time(c.now))), iso_utc(*parse_iso_time(c.open)))
        << c.now;
  }
  // Offsets are in seconds, negative west of Greenwich, and change at the exact second of the
  // switch.
  EXPECT_EQ(new_york_utc_offset(*parse_iso_time("2026-03-08T06:59:59Z")), -5 * 3600);
  EXPECT_EQ(new_york_utc_offset(*parse_iso_time("2026-03-08T07:00:00Z")), -4 * 3600);
  EXPECT_EQ(new_york_utc_offset(*parse_iso_time("2026-11-01T05:59:59Z")), -4 * 3600);
  EXPECT_EQ(new_york_utc_offset(*parse_iso_time("2026-11-01T06:00:00Z")), -5 * 3600);
}

TEST(TradingClock, RecordTimes) {
  struct Case {
    const char* record;
    bool belongs;  // to trading day 2026-03-10
  };
  // time_beijing wins over time, but an empty one falls through to it. A number, unreadable text
  // or an empty record is answered with false, not with an exception.
  const Case cases[] = {
      {R"({"time_beijing": "", "time": "2026-03-10T01:00:00Z"})", true},  // 09:00 Beijing
      {R"({"time": "2026-03-10"})", false},                               // midnight: day 03-09
      {R"({"time": "2026-03-10T06:00:00"})", true},                       // no zone: Beijing
      {R"({"time": "2026-03-10T05:59:59"})", false},
      {R"({"timestamp": "2026-03-11T05:59:59+08:00"})", true},
      {R"({"timestamp": "2026-03-11T06:00:00+08:00"})", false},
      {R"({"time_beijing": "2026-03-10T12:00:00", "time": "2026-01-01T00:00:00Z"})", true},
      {R"({"time": 1773115509})", false},
      {R"({"time": "not a time"})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_belongs_to_trading_day(Json::parse(c.record), "2026-03-10"), c.belongs)
        << c.record;
  }
  EXPECT_EQ(record_time_beijing(Json::parse(R"({"time": "2026-03-10T01:00:00Z"})")),
            bj("2026-03-10T09:00:00"));
  // A record that is not an object gives no time instead of an error.
  EXPECT_FALSE(record_time_beijing(Json::array()).has_value());
}

}  // namespace
}  // namespace qv::foundation
