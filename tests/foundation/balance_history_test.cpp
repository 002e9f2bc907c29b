/*
 * Checks how a daily account balance is stored and compared with the last earlier trading day. The
 * tests hand BalanceHistory a hand-moved clock and a JSON path inside a temporary folder, call
 * update_and_compare, and look at the returned record and at the file on disk. A trading day
 * begins at 06:00 Beijing time, so moving the clock past that hour is what starts a new entry.
 * Zero balances, damaged files and failed writes have tests of their own.
 */
#include "foundation/balance_history.h"

#include <gtest/gtest.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_text;
using qv::testing::TempDir;
using qv::testing::write_text;

// 2026-03-10 06:00 Beijing.
constexpr double kDayStart = 1773093600.0;

// The clock starts at 07:00 Beijing, one hour into the trading day 2026-03-10. The path lies in a
// subfolder that the fixture itself does not create.
class BalanceHistoryTest : public ::testing::Test {
 protected:
  ManualClock clock{kDayStart + 3600};
  TempDir dir;
  fs::path path = dir / "scope" / "daily_balance_history.json";
};

TEST_F(BalanceHistoryTest, FirstUpdateHasNothingToCompareWith) {
  BalanceHistory history(path, 6, clock);
  EXPECT_TRUE(fs::is_directory(path.parent_path()));
  Json record = history.update_and_compare(1000.123456789, "USD").to_json();
  // The dump is compared as one string, so key order and null fields count too. Balances are
  // rounded to eight decimals: 1000.123456789 becomes 1000.12345679.
  EXPECT_EQ(record.dump(),
            R"({"current_trading_day":"2026-03-10","current_balance":1000.12345679,)"
            R"("currency":"USD","previous_trading_day":null,"previous_end_balance":null,)"
            R"("change_amount":null,"change_percent":null,"direction":"unavailable",)"
            R"("usage_rule":"Account outcome context only. It must not by itself make the market )"
            R"(forecast more conservative or aggressive."})");
  Json stored = read_json_file(path);
  EXPECT_EQ(stored["2026-03-10"]["last_balance"], 1000.12345679);
  EXPECT_EQ(stored["2026-03-10"]["updated_at_beijing"], "2026-03-10T07:00:00+08:00");
  EXPECT_FALSE(fs::exists(dir / "scope" / "daily_balance_history.tmp"));
}

TEST_F(BalanceHistoryTest, ComparesWithThePreviousDayAcrossTheSixOClockBoundary) {
  BalanceHistory history(path, 6, clock);
  history.update_and_compare(900, "USD");
  clock.set(kDayStart + 86400 - 60);  // 05:59 of 2026-03-11: still the day of 2026-03-10
  auto same_day = history.update_and_compare(1000, "USD");
  EXPECT_EQ(same_day.current_trading_day, "2026-03-10");
  EXPECT_EQ(same_day.direction, "unavailable") << "today's entry is never the previous one";

  clock.set(kDayStart + 86400);  // 06:00: a new trading day
  auto first = history.update_and_compare(1050, "USD");
  EXPECT_EQ(first.current_trading_day, "2026-03-11");
  EXPECT_EQ(first.previous_trading_day, "2026-03-10");
  EXPECT_EQ(first.previous_end_balance, 1000.0) << "the later entry of the day replaced 900";
  EXPECT_EQ(first.change_amount, 50.0);
  EXPECT_EQ(first.change_percent, 5.0);
  EXPECT_EQ(first.direction, "increased");

  clock.advance(3600);
  auto second = history.update_and_compare(990.5, "USD");
  EXPECT_EQ(second.previous_trading_day, "2026-03-10");
  // The base is still the 1000 of 2026-03-10, not the 1050 stored an hour ago: 990.5 - 1000 =
  // -9.5, which is -0.95 percent.
  EXPECT_EQ(second.change_amount, -9.5);
  EXPECT_EQ(second.change_percent, -0.95);
  EXPECT_EQ(second.direction, "decreased");
  EXPECT_EQ(history.update_and_compare(1000, "USD").direction, "unchanged");
}

TEST_F(BalanceHistoryTest, ZeroPreviousBalanceIsUnavailable) {
  write_text(path, R"({"2026-03-09": {"last_balance": 0, "currency": "USD"}})");
  BalanceHistory history(path, 6, clock);
  auto record = history.update_and_compare(500, "USD");
  EXPECT_EQ(record.previous_trading_day, "2026-03-09");
  // A percentage of zero cannot be computed, so the day is still named but its balance is reported
  // as absent.
  EXPECT_EQ(record.previous_end_balance, std::nullopt);
  EXPECT_EQ(record.change_percent, std::nullopt);
  EXPECT_EQ(record.direction, "unavailable");
  EXPECT_TRUE(record.to_json()["previous_end_balance"].is_null());
}

TEST_F(BalanceHistoryTest, KeepsTheFortyLatestOfFortyFiveDays) {
  BalanceHistory history(path, 6, clock);
  for (int day = 0; day < 45; ++day) {
    clock.set(kDayStart + day * 86400.0 + 100);
    auto record = history.update_and_compare(1000 + day, "USD");
    if (day > 0) {
      // Day d stores 1000 + d, so the entry before it holds 1000 + (d - 1) = 999 + d.
      EXPECT_EQ(record.previous_end_balance, 999.0 + day) << day;
    }
  }
  Json stored = read_json_file(path);
  ASSERT_EQ(stored.size(), 40u);
  // Days 0 to 44 run from 2026-03-10 to 2026-04-23. Dropping the five oldest leaves day 5,
  // 2026-03-15, as the first key.
  EXPECT_EQ(stored.begin().key(), "2026-03-15");
  EXPECT_EQ((--stored.end()).key(), "2026-04-23");
}

TEST_F(BalanceHistoryTest, UnparsableFileIsMovedAsideNotErased) {
  const std::string damaged = R"({"2026-03-09": {"last_balance": 10)";
  write_text(path, damaged);
  BalanceHistory history(path, 6, clock);
  EXPECT_EQ(history.update_and_compare(1000, "USD").direction, "unavailable");
  int set_aside = 0;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    if (entry.path().filename().string().rfind("daily_balance_history.json.corrupt-", 0) == 0) {
      ++set_aside;
      EXPECT_EQ(read_text(entry.path()), damaged);
    }
  }
  EXPECT_EQ(set_aside, 1);
  // The replacement file starts over with today's entry alone.
  EXPECT_EQ(read_json_file(path).size(), 1u);

  write_text(path, "[1, 2]");  // not an object: also kept aside
  history.update_and_compare(1000, "USD");
  set_aside = 0;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    set_aside += entry.path().filename().string().find(".corrupt-") != std::string::npos;
  }
  // The manual clock has not moved since the first damaged file, yet the second copy must get a
  // name of its own and not overwrite the first.
  EXPECT_EQ(set_aside, 2);
}

TEST_F(BalanceHistoryTest, WriteFailureReachesTheCaller) {
  BalanceHistory history(path, 6, clock);
  // The folder must go after the constructor has run, because the constructor creates it. A plain
  // file in its place then makes writing below it impossible.
  fs::remove_all(path.parent_path());
  write_text(path.parent_path(), "a file where the folder was");
  EXPECT_THROW(history.update_and_compare(1000, "USD"), OsError);
}

}  // namespace
}  // namespace qv::foundation
