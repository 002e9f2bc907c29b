/*
 * Checks the conversion between epoch seconds and text, and the clocks that the rest of the
 * program takes its time from. iso_time and format_time turn a double plus a UTC offset in seconds
 * into text, and parse_iso_time goes the other way, giving an empty result for text it refuses.
 * Formatting throws ValueError when the moment has no four-digit year at that offset. ManualClock
 * keeps a wall time and a monotonic time that tests move by hand, also from several threads, while
 * system_clock follows the real time.
 */
#include "foundation/clock.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/errors.h"

namespace qv::foundation {
namespace {

constexpr double kStart = 1773115509.0;  // 2026-03-10 04:05:09 UTC
// A fixed offset that knows no daylight saving, so results do not depend on the zone rules of the
// machine.
constexpr int kNewYork = -5 * 3600;

TEST(IsoTime, WritesOffsetAndFractionOnlyWhenNotZero) {
  struct Case {
    double epoch;
    int offset;
    std::string text;
  };
  for (const Case& c : {
           // Each text shows local time at the offset, which can change the date: 04:05 UTC on the
           // 10th is 23:05 on the 9th at -05:00. The negative epoch checks that -0.5 counts back
           // to 23:59:59 plus half a second, not to a negative fraction.
           Case{kStart, 0, "2026-03-10T04:05:09+00:00"},
           Case{kStart, kBeijingOffsetSeconds, "2026-03-10T12:05:09+08:00"},
           Case{kStart, kNewYork, "2026-03-09T23:05:09-05:00"},
           Case{kStart + 0.5, 0, "2026-03-10T04:05:09.500000+00:00"},
           Case{kStart + 0.123456, kBeijingOffsetSeconds, "2026-03-10T12:05:09.123456+08:00"},
           Case{kStart + 0.000001, kNewYork, "2026-03-09T23:05:09.000001-05:00"},
           Case{kStart + 0.9999996, 0, "2026-03-10T04:05:10+00:00"},  // rounds into the next second
           Case{kStart, 5 * 3600 + 30 * 60, "2026-03-10T09:35:09+05:30"},
           Case{-0.5, 0, "1969-12-31T23:59:59.500000+00:00"},
           Case{951782400.0, 0, "2000-02-29T00:00:00+00:00"},
           // The Beijing new year comes eight hours before the UTC one.
           Case{1735660800.0 - 1, kBeijingOffsetSeconds, "2024-12-31T23:59:59+08:00"},
           Case{1735660800.0, kBeijingOffsetSeconds, "2025-01-01T00:00:00+08:00"},
           Case{1735660800.0, 0, "2024-12-31T16:00:00+00:00"},
       }) {
    EXPECT_EQ(iso_time(c.epoch, c.offset), c.text) << c.epoch;
  }
  EXPECT_EQ(iso_utc(kStart), "2026-03-10T04:05:09+00:00");
  EXPECT_EQ(iso_beijing(kStart), "2026-03-10T12:05:09+08:00");
  EXPECT_THROW(iso_utc(NAN), ValueError);
  EXPECT_THROW(iso_utc(1e300), ValueError);
}

TEST(IsoTime, YearsOneToNineThousandNineHundredNinetyNine) {
  const double first = -62135596800.0;  // 0001-01-01T00:00:00Z
  const double last = 253402300799.0;   // 9999-12-31T23:59:59Z
  EXPECT_EQ(iso_utc(first), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(iso_utc(last), "9999-12-31T23:59:59+00:00");
  // Weekday and day number must hold at both ends of the range. 9999 is not a leap year, so its
  // last day is number 365.
  EXPECT_EQ(format_time(first, 0, "%a %j"), "Mon 001");
  EXPECT_EQ(format_time(last, 0, "%a %j"), "Fri 365");
  EXPECT_EQ(parse_iso_time("0001-01-01"), first);
  EXPECT_EQ(parse_iso_time("9999-12-31T23:59:59Z"), last);
  EXPECT_THROW(iso_utc(first - 1), ValueError);
  EXPECT_THROW(iso_utc(last + 1), ValueError);
  // Beijing's first second of the year 10000 is still 9999 in UTC.
  EXPECT_THROW(iso_beijing(last), ValueError);
}

TEST(LocalOffset, FollowsTheMachinesZoneRules) {
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  const std::string before = saved ? saved : "";
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  // The zone string set above gives standard time in January and daylight time in July, so the
  // offset has to be worked out for the given moment and not for today.
  EXPECT_EQ(local_utc_offset(*parse_iso_time("2026-01-15T12:00:00Z")), -5 * 3600);
  EXPECT_EQ(local_utc_offset(*parse_iso_time("2026-07-15T12:00:00Z")), -4 * 3600);
  // A moment that is not a number yields offset 0 here, where iso_utc throws.
  EXPECT_EQ(local_utc_offset(NAN), 0);
  // An unset TZ and an empty one mean different things, so the variable is removed again if it was
  // not there before. The environment belongs to the whole process and would otherwise affect
  // later tests.
  if (saved) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(IsoTime, RoundTripsAtEveryOffset) {
  for (int offset : {0, kBeijingOffsetSeconds, kNewYork}) {
    for (double epoch : {kStart, kStart + 0.5, kStart + 0.123456, kStart + 0.000001, 0.0,
                         951782400.25, 4102444799.999999}) {
      const std::string text = iso_time(epoch, offset);
      const auto back = parse_iso_time(text);
      ASSERT_TRUE(back) << text;
      // A double near 1.77e9 can only step by about 2.4e-7, so the epoch is compared within a
      // microsecond. The text, which has six decimals, must come back exactly.
      EXPECT_NEAR(*back, epoch, 1e-6) << text;
      EXPECT_EQ(iso_time(*back, offset), text);
    }
  }
}

TEST(IsoTime, ReadsTheAcceptedForms) {
  struct Case {
    std::string text;
    int naive_offset;
    double epoch;
  };
  for (const Case& c : {
           // naive_offset counts only when the text carries no offset: the case ending in "z"
           // ignores the Beijing value beside it. Missing parts read as zero, so 12:05 lies 9
           // seconds before kStart, and a bare date means midnight at the naive offset.
           Case{"2026-03-10T12:05:09+08:00", 0, kStart},
           Case{"2026-03-10T04:05:09Z", 0, kStart},
           Case{"2026-03-10T04:05:09z", kBeijingOffsetSeconds, kStart},
           Case{"2026-03-10T12:05:09+0800", 0, kStart},
           Case{"2026-03-10T12:05:09+08", 0, kStart},
           Case{"2026-03-09T23:05:09-05:00", 0, kStart},
           Case{"2026-03-10 12:05:09+08:00", 0, kStart},
           Case{"2026-03-10T04:05:09.5Z", 0, kStart + 0.5},
           Case{"2026-03-10T04:05:09.123456789Z", 0, kStart + 0.123456},
           Case{"2026-03-10T04:05:09,25+00:00", 0, kStart + 0.25},
           Case{"2026-03-10T04:05:09", 0, kStart},
           Case{"2026-03-10 12:05:09", kBeijingOffsetSeconds, kStart},
           Case{"2026-03-10T12:05", kBeijingOffsetSeconds, kStart - 9},
           Case{"2026-03-10", 0, kStart - 4 * 3600 - 5 * 60 - 9},
           Case{"2026-03-10", kBeijingOffsetSeconds, kStart - 12 * 3600 - 5 * 60 - 9},
           Case{"  2026-03-10T04:05:09Z\n", 0, kStart},
           Case{"2024-02-29T00:00:00+00:00", 0, 1709164800.0},
       }) {
    const auto epoch = parse_iso_time(c.text, c.naive_offset);
    ASSERT_TRUE(epoch) << c.text;
    EXPECT_NEAR(*epoch, c.epoch, 1e-6) << c.text;
  }
}

TEST(IsoTime, RefusesGarbage) {
  // Spaces around the text are accepted elsewhere, but a space before the offset is not. Fields
  // need their full width, dates must exist in the calendar (2026 has no 29 February), and digits
  // must be ASCII.
  for (const char* text : {"",
                           "   ",
                           "now",
                           "2026",
                           "2026-03",
                           "2026-3-10",
                           "2026-13-01",
                           "2026-02-29",
                           "2025-04-31",
                           "0000-01-01",
                           "2026-03-10T",
                           "2026-03-10T25:00:00",
                           "2026-03-10T12:60",
                           "2026-03-10T12:05:61",
                           "2026-03-10T12:05:09.",
                           "2026-03-10T12:05:09+8",
                           "2026-03-10T12:05:09+24:00",
                           "2026-03-10T12:05:09 +08:00",
                           "2026-03-10T12:05:09+08:00x",
                           "2026-03-10X12:05:09",
                           "2026-03-10T12:05:09++08:00",
                           "１２３４-03-10",
                           "2026-03-10T12:05:09+08:0"}) {
    EXPECT_FALSE(parse_iso_time(text)) << text;
  }
}

TEST(FormatTime, StrftimePatternsWithMicroseconds) {
  struct Case {
    double epoch;
    int offset;
    std::string pattern, text;
  };
  // %f adds six digits of microseconds, which strftime does not offer. %Z spells the offset as a
  // name, plain UTC when it is zero, and a lone % at the end is copied as it stands.
  for (const Case& c : {
           Case{kStart + 0.123456, kBeijingOffsetSeconds, "%Y%m%d_%H%M%S_%f",
                "20260310_120509_123456"},
           Case{kStart, 0, "%Y%m%d_%H%M%S_%f", "20260310_040509_000000"},
           Case{kStart, kBeijingOffsetSeconds, "%a %A %b %B %j %w", "Tue Tuesday Mar March 069 2"},
           Case{kStart, kBeijingOffsetSeconds, "%z %Z", "+0800 UTC+08:00"},
           Case{kStart, kNewYork, "%z %Z %d", "-0500 UTC-05:00 09"},
           Case{kStart, 0, "%z %Z", "+0000 UTC"},
           Case{kStart, 0, "%H:%M 100%% %-d %s", "04:05 100% 10 1773115509"},
           Case{kStart, 0, "%F %T", "2026-03-10 04:05:09"},
           Case{kStart, 0, "trailing %", "trailing %"},
       }) {
    EXPECT_EQ(format_time(c.epoch, c.offset, c.pattern), c.text) << c.pattern;
  }
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock;
  EXPECT_EQ(clock.now(), kStart);
  const double mono = clock.monotonic();
  clock.advance(2.5);
  EXPECT_EQ(clock.now(), kStart + 2.5);
  EXPECT_EQ(clock.monotonic(), mono + 2.5);
  // Sleeping moves both times forward by the full amount: 2.5 + 60 = 62.5.
  clock.sleep(60);
  EXPECT_EQ(clock.now(), kStart + 62.5);
  EXPECT_EQ(clock.monotonic(), mono + 62.5);
  clock.sleep(-1);  // no time travel
  EXPECT_EQ(clock.now(), kStart + 62.5);
  // Setting the wall time leaves the monotonic time alone.
  clock.set(100.0);
  EXPECT_EQ(clock.now(), 100.0);
  EXPECT_EQ(clock.monotonic(), mono + 62.5);
}

TEST(ManualClock, SleepLetsAPeerThreadRun) {
  // A waiter polls with sleep() while a peer thread advances the clock and
  // answers; the wait ends on the answer, long before its manual time-out.
  ManualClock clock(0);
  std::atomic<bool> answered{false};
  std::thread peer([&] {
    for (int i = 0; i < 100; ++i) clock.advance(0.01);
    answered = true;
  });
  // The limit is two million sleeps of 0.5 away. A sleep that never let the peer run could use
  // them all up before the answer arrives.
  const double deadline = clock.monotonic() + 1e6;
  while (!answered && clock.monotonic() < deadline) clock.sleep(0.5);
  peer.join();
  EXPECT_TRUE(answered);
  EXPECT_LT(clock.monotonic(), deadline);
}

TEST(ManualClock, AdvancesFromManyThreadsAddUp) {
  ManualClock clock(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) clock.advance(0.25);
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads x 1000 steps x 0.25 = 1000. A quarter is exact in binary, so the sum has no rounding
  // error and a lower result would mean a lost update.
  EXPECT_EQ(clock.now(), 1000.0);
  // The monotonic time of a clock built with 0 starts at 1000, apart from the wall time, and gains
  // the same 1000.
  EXPECT_EQ(clock.monotonic(), 2000.0);
}

TEST(SystemClock, TellsRealTime) {
  Clock& clock = system_clock();
  // Repeated calls must return the same object, since callers hold it by reference.
  EXPECT_EQ(&clock, &system_clock());
  EXPECT_GT(clock.now(), 1577836800.0);  // after 2020
  const double before = clock.monotonic();
  clock.sleep(0.001);
  EXPECT_GE(clock.monotonic(), before + 0.001);
  EXPECT_LE(std::fabs(SystemClock().now() - clock.now()), 1.0);
}

}  // namespace
}  // namespace qv::foundation
