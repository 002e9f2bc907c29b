#pragma once
// Time: a Clock is passed to everything that waits, stamps or times out, so tests
// use a manual clock and never sleep through real windows. Epoch seconds (with
// fractions) inside the program.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::foundation {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time, epoch seconds with fractions.
  virtual double now() const = 0;
  // Monotonic seconds, for time-outs and intervals.
  virtual double monotonic() const = 0;
  virtual void sleep(double seconds) = 0;
};

class SystemClock : public Clock {
 public:
  double now() const override;
  double monotonic() const override;
  void sleep(double seconds) override;
};

// The process-wide real clock.
Clock& system_clock();

// A clock for tests: time moves only when told. sleep() advances both times by
// the asked seconds and yields the real thread for about a millisecond, so a
// peer thread (a fake service) gets to run while a waiter polls.
class ManualClock : public Clock {
 public:
  explicit ManualClock(double start_epoch = 1773115509.0);  // 2026-03-10 04:05:09 UTC
  double now() const override;
  double monotonic() const override;
  void sleep(double seconds) override;
  void set(double epoch);
  void advance(double seconds);

  // A peer that keeps time on this clock in its own thread (a fake service)
  // holds back every sleeper until it has caught up with the time the sleep
  // advanced to. Otherwise a poller on a busy machine runs the clock on past
  // the peer's last heartbeat and reads a live peer as gone. Called without
  // the clock's lock; a later call with the same owner replaces the pacer.
  void set_pacer(const void* owner, std::function<void()> pacer);
  void clear_pacer(const void* owner);

 private:
  mutable std::mutex mutex_;
  double wall_;
  double mono_ = 1000.0;
  std::vector<std::pair<const void*, std::shared_ptr<const std::function<void()>>>> pacers_;
};

// Beijing time is a fixed UTC+8 without daylight saving.
inline constexpr int kBeijingOffsetSeconds = 8 * 3600;

// The machine's own offset from UTC at an instant (its time zone and daylight
// saving rules), for stamps a user reads in local time; 0 when unknown.
int local_utc_offset(double epoch);

// ISO 8601 text with the offset: "2026-03-10T14:05:09+08:00"; a fraction
// (microseconds, six digits as Python writes them) only when it is not zero.
// Throws ValueError for a time that is not finite or outside the years 1..9999.
std::string iso_time(double epoch, int offset_seconds);
std::string iso_utc(double epoch);      // "...+00:00"
std::string iso_beijing(double epoch);  // "...+08:00"

// Reads ISO text: "2026-03-10T14:05:09+08:00", "...Z", "...+0800", a space
// instead of "T", fractions, a date alone ("2026-03-10" is its midnight). Text
// without an offset is taken at `naive_offset_seconds`. nullopt when unreadable.
// Also read: "z", "+08", a "," before the fraction, "HH" or "HH:MM" alone, and
// blanks around the text; digits past the microseconds are dropped.
std::optional<double> parse_iso_time(std::string_view text, int naive_offset_seconds = 0);

// strftime-style text of the time at an offset; "%f" gives the six-digit microseconds.
// The C locale's names; "%z" is "+0800", "%Z" is "UTC+08:00" (or "UTC"), "%s" the
// epoch seconds. Throws as iso_time.
std::string format_time(double epoch, int offset_seconds, std::string_view pattern);
// The same on the machine's local clock: the window shows every time of day on
// one clock.
std::string format_local_time(double epoch, std::string_view pattern);

}  // namespace qv::foundation
