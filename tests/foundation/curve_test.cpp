/*
 * Drives CurveStore through real CSV files in temporary folders and compares both the bytes it
 * writes and the points it reads back. A ManualClock stands in for the time of day, so throttling,
 * trading-day ranges, retention and backup names come out the same on every run. The flow is
 * append to the file, refresh to load it into points, then select, thin, compact or clear;
 * appending alone does not change what points() holds. Later tests check that the quicker ways of
 * reading, line splitting, number parsing and loading just the appended tail, give what a plain
 * full load gives.
 */
#include "foundation/curve.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_text;
using qv::testing::TempDir;
using qv::testing::write_text;

// The column order the store writes. The line end is part of the constant, so a freshly cleared
// file equals it exactly, while comparisons with split lines must add "\r\n" back.
constexpr const char* kHeader =
    "time,login,server,currency,balance,equity,change_source,attribution_status,source_detail\r\n";
// 2026-03-10 12:05:09 Beijing, inside the trading day 2026-03-10.
constexpr double kNoon = 1773115509.0;

// Rows carry Beijing wall time to the whole second, so epochs used in tests must be whole seconds
// to survive a write and a load unchanged.
std::string beijing(double epoch) { return format_time(epoch, BEIJING, "%Y.%m.%d %H:%M:%S"); }

// Builds a row exactly as the store writes a plain sample, with eight decimals, except that the
// last field, source_detail, stays empty. That makes rows written by a test distinguishable from
// rows the store appended, which get a default detail text.
std::string row(double epoch, const std::string& login, const std::string& server, double balance,
                double equity) {
  return fmt::format("{},{},{},USD,{:.8f},{:.8f},account_snapshot,unattributed,\r\n",
                     beijing(epoch), login, server, balance, equity);
}

// The smallest snapshot append_account accepts for identity "Broker-Live|1001". The refusal tests
// start from it and spoil one field at a time, so each refusal has a single cause.
Json account(double balance, double equity, const std::string& login = "1001",
             const std::string& server = "Broker-Live") {
  return {{"online", true}, {"balance", balance}, {"equity", equity},
          {"login", login}, {"server", server},   {"currency", "USD"}};
}

// A file that ends in "\r\n" yields an empty last element, so a header and n rows give n + 2
// entries. A lone "\n" inside a quoted field does not split its row.
std::vector<std::string> file_lines(const fs::path& path) { return split(read_text(path), "\r\n"); }

// Gives each test its own clock, folder and file name but no store, because identity and display
// limit differ from test to test. path is built from dir, so dir must stay declared before it.
class CurveStoreTest : public ::testing::Test {
 protected:
  ManualClock clock{kNoon};
  TempDir dir;
  fs::path path = dir / "scope" / "account_curve.csv";
};

// Plain samples are spaced by time since the newest sample, whatever its source: 7 s after the
// deal row is refused and 8 s is accepted. A sample with another change source skips the wait but
// still restarts it.
TEST_F(CurveStoreTest, AppendWritesHeaderRowAndThrottlesPlainSamples) {
  CurveStore store(1200, path, false, "Broker-Live|1001", clock);
  EXPECT_TRUE(store.append_account(account(1000.5, 990.25)));
  clock.advance(5);
  EXPECT_FALSE(store.append_account(account(1001, 991))) << "plain sample 5 s later";
  EXPECT_TRUE(store.append_account(account(1001, 991), "deal", "attributed", "ticket 7"))
      << "another change source is always written";
  store.refresh();
  clock.advance(7);  // the newest point is the deal sample, 7 s ago
  EXPECT_FALSE(store.append_account(account(1002, 992)));
  clock.advance(1);
  EXPECT_TRUE(store.append_account(account(1002, 992)));

  auto lines = file_lines(path);
  ASSERT_EQ(lines.size(), 5u);  // header, three rows, the empty tail after the last "\r\n"
  EXPECT_EQ(lines[0] + "\r\n", kHeader);
  // No detail was passed, so the store fills in a default text. It depends on the store's
  // identity: this one has an account, while a store with an empty identity writes a different
  // text.
  EXPECT_EQ(lines[1],
            "2026.03.10 12:05:09,1001,Broker-Live,USD,1000.50000000,990.25000000,"
            "account_snapshot,unattributed,需要MT5成交/余额流水回执归因");
  EXPECT_EQ(lines[2],
            "2026.03.10 12:05:14,1001,Broker-Live,USD,1001.00000000,991.00000000,"
            "deal,attributed,ticket 7");
  EXPECT_EQ(lines[4], "");
}

// The store must remember its own last write, since points() is still empty here. The refused
// attempt at 5 s does not restart the wait: the third sample comes 5 + 3 = 8 s after the written
// one and passes.
TEST_F(CurveStoreTest, ThrottleAlsoCountsSamplesWrittenSinceTheLastRefresh) {
  CurveStore store(1200, path, false, "", clock);
  EXPECT_TRUE(store.append_values(100, 100));
  clock.advance(5);
  EXPECT_FALSE(store.append_values(101, 101)) << "no refresh in between";
  clock.advance(3);
  EXPECT_TRUE(store.append_values(102, 102));
}

// The clock stands still and nothing has been written before the first refusals, so throttling
// cannot be what turns these samples away. A missing "online" counts as offline, and zero or
// negative amounts are refused like text that is no number.
TEST_F(CurveStoreTest, AppendRefusesUnusableSamples) {
  CurveStore store(1200, path, false, "Broker-Live|1001", clock);
  Json offline = account(1000, 1000);
  offline["online"] = false;
  Json no_online = account(1000, 1000);
  no_online.erase("online");
  Json text_balance = account(1000, 1000);
  text_balance["balance"] = "abc";
  EXPECT_FALSE(store.append_account(offline));
  EXPECT_FALSE(store.append_account(no_online));
  EXPECT_FALSE(store.append_account(text_balance));
  EXPECT_FALSE(store.append_account(account(0, 1000)));
  EXPECT_FALSE(store.append_account(account(1000, -1)));
  EXPECT_FALSE(store.append_account(Json()));
  EXPECT_FALSE(store.append_account(account(1000, 1000, "2002"))) << "another account";
  // Refusal has to come before any file work: a rejected sample must not even leave a file with
  // just a header behind.
  EXPECT_FALSE(fs::exists(path));

  // An empty identity accepts any account. With no server to name, the row gets "exchange" in the
  // server column, and the login and currency are taken from the arguments.
  CurveStore exchange(1200, path, false, "", clock);
  EXPECT_FALSE(exchange.append_values(0, 10));
  EXPECT_TRUE(exchange.append_values(0.12345678, 0.1, "acct-9", "BTC"));
  EXPECT_EQ(file_lines(path)[1],
            "2026.03.10 12:05:09,acct-9,exchange,BTC,0.12345678,0.10000000,account_snapshot,"
            "unattributed,需要交易所成交/资金流水回执归因");
}

TEST(CurveIdentity, CanonicalFormIgnoresCaseBlanksAndSplitsLogin) {
  EXPECT_EQ(curve_account_identity(" Broker-Live ", " 1001 "), "broker-live|1001");
  // With an empty server, a login holding "server | login" is split at the bar and both halves are
  // trimmed; only the server's case matters for this input. A login without a bar leaves the
  // server part empty, giving "|1001".
  EXPECT_EQ(curve_account_identity("", " BROKER-live | 1001"), "broker-live|1001");
  EXPECT_EQ(curve_account_identity("", ""), "");
  EXPECT_EQ(curve_account_identity("", "1001"), "|1001");
  ManualClock clock;
  CurveStore store(1200, "/tmp/x.csv", false, "Broker-LIVE|1001", clock);
  EXPECT_EQ(store.account_identity(), "broker-live|1001");
}

// Of the six rows, two have an unreadable time or balance and are skipped for every store. The
// remaining four all load under an empty identity, but only the first and the differently spelled
// fourth match "broker-live|1001".
TEST_F(CurveStoreTest, RefreshFiltersByIdentityAndReloadsOnlyWhenChanged) {
  std::string text = kHeader;
  text += row(kNoon - 60, "1001", "Broker-Live", 1000, 990);
  text += row(kNoon - 50, "1001", "Other-Server", 5000, 5000);
  text += row(kNoon - 40, "", "", 7000, 7000);
  text += row(kNoon - 30, " 1001", "BROKER-LIVE ", 1010, 1000);
  text += "not a time,1001,Broker-Live,USD,1,1,,,\r\n";
  text += fmt::format("{},1001,Broker-Live,USD,abc,1,,,\r\n", beijing(kNoon - 20));
  write_text(path, text);

  CurveStore mt5(1200, path, false, "broker-live|1001", clock);
  EXPECT_TRUE(mt5.refresh());
  ASSERT_EQ(mt5.points().size(), 2u);
  EXPECT_DOUBLE_EQ(mt5.points()[1].balance, 1010);
  // Comparison uses the canonical identity, but the point keeps the text as it stood in the file,
  // leading blank included.
  EXPECT_EQ(mt5.points()[1].login, " 1001");
  EXPECT_FALSE(mt5.refresh()) << "unchanged file is not read again";

  CurveStore exchange(1200, path, false, "", clock);
  EXPECT_TRUE(exchange.refresh());
  EXPECT_EQ(exchange.points().size(), 4u);
  EXPECT_EQ(exchange.points()[0].change_source, "account_snapshot");
  EXPECT_EQ(exchange.points()[0].source_detail, "");

  // The newest loaded point for this account is 30 s old, so the sample is past the throttle and
  // gets written; the refresh then sees a changed file and returns true.
  EXPECT_TRUE(mt5.append_account(account(1020, 1015)));
  EXPECT_TRUE(mt5.refresh());
  EXPECT_EQ(mt5.points().size(), 3u);

  // A quoted field left open is not CSV: the points loaded before stay.
  write_text(path, std::string(kHeader) + "\"2026.03.10 12:00:00,1001");
  EXPECT_FALSE(mt5.refresh());
  EXPECT_EQ(mt5.points().size(), 3u);
  fs::remove(path);
  // A missing file is treated like an unreadable one: refresh returns false and the last good
  // points remain available.
  EXPECT_FALSE(mt5.refresh());
  EXPECT_EQ(mt5.points().size(), 3u);
}

TEST_F(CurveStoreTest, ReadsByHeaderNamesWithBomQuotesAndShortRows) {
  // Columns are found by name, so the order here is deliberately unlike the written one, and lines
  // end in a bare "\n". The byte order mark is a literal of its own because the "e" of "equity" is
  // a hex digit and would otherwise be taken into the \xBF escape.
  write_text(path,
             "\xEF\xBB\xBF"
             "equity,balance,time,login,server,currency,source_detail\n" +
                 fmt::format("990,1000,{},1001,Broker-Live,\"U,S\"\"D\",\"line\r\nbreak\"\n",
                             beijing(kNoon)) +
                 fmt::format("995,1005,{}\n", beijing(kNoon + 10)));
  CurveStore store(1200, path, false, "", clock);
  ASSERT_TRUE(store.refresh());
  ASSERT_EQ(store.points().size(), 2u);
  EXPECT_EQ(store.points()[0].currency, "U,S\"D");
  EXPECT_EQ(store.points()[0].source_detail, "line\r\nbreak");
  // The gap is balance minus equity: 1000 - 990 = 10.
  EXPECT_DOUBLE_EQ(store.points()[0].gap(), 10);
  // The second row stops after equity, balance and time. Those are enough for a point; the absent
  // trailing fields read as empty.
  EXPECT_EQ(store.points()[1].login, "");
  EXPECT_DOUBLE_EQ(store.points()[1].time, kNoon + 10);
}

// A comma, a quote or a line break forces quotes, and an inner quote is doubled; "deal" and "x"
// stay bare. Loading the file again must undo this exactly, otherwise logins or details would
// change on each rewrite.
TEST_F(CurveStoreTest, WrittenFieldsAreQuotedOnlyWhenNeeded) {
  CurveStore store(1200, path, false, "", clock);
  ASSERT_TRUE(store.append_values(10, 10, "a,b", "US\"D", "deal", "x", "two\nlines"));
  EXPECT_EQ(file_lines(path)[1],
            "2026.03.10 12:05:09,\"a,b\",exchange,\"US\"\"D\",10.00000000,"
            "10.00000000,deal,x,\"two\nlines\"");
  ASSERT_TRUE(store.refresh());
  ASSERT_EQ(store.points().size(), 1u);
  EXPECT_EQ(store.points()[0].login, "a,b");
  EXPECT_EQ(store.points()[0].currency, "US\"D");
  EXPECT_EQ(store.points()[0].source_detail, "two\nlines");
}

// A row appended in the new order under an old header would be read into the wrong columns, so the
// whole file is rewritten first. Old values move to their new places by header name, missing
// columns take their defaults, and the row with too few fields is dropped.
TEST_F(CurveStoreTest, OlderSixColumnFileIsMigratedBeforeTheFirstAppend) {
  write_text(path,
             "balance,time,equity,server,login,currency\r\n"
             "1000.5,2026.03.10 11:00:00,990,Broker-Live,1001,USD\r\n"
             "short,row\r\n"
             "1001,2026.03.10 11:30:00,991,Broker-Live,1001,USD\r\n");
  CurveStore store(1200, path, false, "Broker-Live|1001", clock);
  EXPECT_TRUE(store.append_account(account(1002, 992)));
  auto lines = file_lines(path);
  // Header, two migrated rows, the new sample and the empty tail. The migrated amounts keep their
  // original text, "1000.5" rather than "1000.50000000", because they are moved as text and not
  // reformatted.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0] + "\r\n", kHeader);
  EXPECT_EQ(lines[1],
            "2026.03.10 11:00:00,1001,Broker-Live,USD,1000.5,990,account_snapshot,unattributed,");
  EXPECT_EQ(lines[2],
            "2026.03.10 11:30:00,1001,Broker-Live,USD,1001,991,account_snapshot,unattributed,");
  EXPECT_TRUE(lines[3].starts_with("2026.03.10 12:05:09,1001,"));
  EXPECT_FALSE(fs::exists(dir / "scope" / "account_curve.csv.migrate"));
  store.refresh();
  EXPECT_EQ(store.points().size(), 3u);
}

// Without equity the old rows cannot be turned into points, so the store leaves the file byte for
// byte as it was instead of migrating it or adding rows that do not fit its header.
TEST_F(CurveStoreTest, FileWithoutEquityColumnIsNeverAppendedTo) {
  const std::string original =
      "time,login,server,currency,balance\r\n2026.03.10 11:00:00,1,s,USD,5\r\n";
  write_text(path, original);
  CurveStore store(1200, path, false, "", clock);
  EXPECT_FALSE(store.append_values(100, 100));
  // A minute later and with another change source, neither of which the throttle would hold back,
  // so the refusal must come from the header.
  clock.advance(60);
  EXPECT_FALSE(store.append_values(100, 100, "", "USDT", "deal"));
  EXPECT_EQ(read_text(path), original);
}

TEST_F(CurveStoreTest, RangesFollowTheTradingDay) {
  // 2026-03-10 06:00 Beijing is 2026-03-09 22:00 UTC.
  const double day_start = 1773093600.0;
  ASSERT_EQ(trading_day_start(kNoon), day_start);
  std::string text = kHeader;
  // The times sit on either side of each boundary: the start of the day seven and six days back,
  // one second before today's start, the start itself, an hour in, and the last second. Balance
  // grows by 1 per hour from 1000 at the day's start, which makes the profit easy to work out.
  for (double t : {day_start - 7 * 86400.0, day_start - 6 * 86400.0, day_start - 1, day_start,
                   day_start + 3600, day_start + 86400 - 1}) {
    text += row(t, "1", "s", 1000 + (t - day_start) / 3600.0, 1000);
  }
  write_text(path, text);
  clock.set(day_start + 86400 - 1);  // 05:59:59 of 2026-03-11 still belongs to 2026-03-10
  CurveStore store(50, path, false, "", clock);
  EXPECT_EQ(store.max_display_points(), 100u) << "at least 100";
  store.refresh();
  // "day" takes the last three points. "week" covers today and the six trading days before it, so
  // it includes the point exactly six days back and leaves out the one seven days back.
  EXPECT_EQ(store.selected("day").size(), 3u);
  EXPECT_EQ(store.selected("week").size(), 5u);
  EXPECT_EQ(store.selected("all").size(), 6u);
  EXPECT_EQ(store.selected("date:2026-03-10").size(), 3u);
  // Only the point one second before 06:00 falls on this trading day, although its calendar date
  // in Beijing is already 2026-03-10.
  EXPECT_EQ(store.selected("date:2026-03-09").size(), 1u);
  // A date that cannot exist or be parsed selects nothing; it neither throws nor falls back to
  // another range.
  EXPECT_EQ(store.selected("date:2026-13-10").size(), 0u);
  EXPECT_EQ(store.selected("date:garbage").size(), 0u);
  // Last balance minus first balance within the day: the last point is 86399 s after the start,
  // which is 24 - 1/3600 hours. The tolerance covers the rounding to eight decimals in the file.
  EXPECT_NEAR(store.day_pnl(), 24 - 1.0 / 3600, 1e-6);
  EXPECT_DOUBLE_EQ(store.range_pnl("date:2026-03-09"), 0.0) << "one point";
  // Equity is 1000 throughout while balance rises, so the widest gap of the day is at its last
  // point. A range without points reports 0.
  EXPECT_DOUBLE_EQ(store.max_gap("day"), store.selected("day").back().gap());
  EXPECT_DOUBLE_EQ(store.max_gap("date:2026-03-01"), 0.0);
  // The range is worked out from the clock at the time of the call, so moving it one second
  // further empties "day" without any refresh.
  clock.set(day_start + 86400);  // the next trading day has no points yet
  EXPECT_EQ(store.selected("day").size(), 0u);
}

// Every gap is zero, so each bucket is a tie until a test changes an equity. The time equals the
// index, which lets a thinned point tell which input it came from.
std::vector<CurvePoint> flat_points(std::size_t n) {
  std::vector<CurvePoint> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    points[i].time = static_cast<double>(i);
    points[i].balance = 100;
    points[i].equity = 100;
  }
  return points;
}

// Bucket size is the count divided by the limit, rounded up: 2402 / 1200 gives 3. That makes 800
// full buckets and one holding points 2400 and 2401. The last one picks 2400 on a tie, and point
// 2401 is then added so the curve still ends at the newest value, for 802 in all.
TEST(CurveThinning, KeepsLargestGapPerBucketAndTheLastPoint) {
  auto points = flat_points(2402);
  points[4].equity = 90;  // largest gap of bucket 1 (points 3..5)
  auto thinned = thin_curve_points(points, 1200);
  ASSERT_EQ(thinned.size(), 802u) << "801 buckets; the last (2 points) keeps its first on a tie";
  EXPECT_DOUBLE_EQ(thinned[1].time, 4);
  EXPECT_DOUBLE_EQ(thinned[2].time, 6) << "first of a tie";
  EXPECT_DOUBLE_EQ(thinned.back().time, 2401);

  points[2401].equity = 50;  // now the last bucket's best is the range's last point
  // Point 2401 now wins its own bucket and must not be added a second time. A list that is exactly
  // at the limit is returned without thinning.
  EXPECT_EQ(thin_curve_points(points, 1200).size(), 801u);
  EXPECT_EQ(thin_curve_points(flat_points(1200), 1200).size(), 1200u);
}

TEST_F(CurveStoreTest, DisplayPointsThinTheSelectedRange) {
  std::string text = kHeader;
  // The rows run from 2402 s to 1 s before kNoon, all within one trading day, so "day" selects
  // every one and the result must match thinning the same number of points directly.
  for (int i = 0; i < 2402; ++i) text += row(kNoon - 2402 + i, "1", "s", 100, 100);
  write_text(path, text);
  CurveStore store(1200, path, false, "", clock);
  store.refresh();
  EXPECT_EQ(store.display_points("day").size(), 802u);
  EXPECT_EQ(store.display_points("date:2026-03-01").size(), 0u);
}

TEST_F(CurveStoreTest, CompactReloadsFirstAndKeepsEightDecimals) {
  std::string text = kHeader;
  for (int i = 0; i < 29; ++i) text += row(kNoon - 3600 + i * 60, "a", "exchange", 0.12345678, 0.1);
  text += row(kNoon - 3000, "other", "exchange", 1, 1);
  write_text(path, text);
  CurveStore store(1200, path, false, "exchange|a", clock);
  EXPECT_TRUE(store.refresh());
  ASSERT_EQ(store.points().size(), 29u);
  // The limit is compared with this account's points: 29 do not exceed 30, even though the file
  // also holds a row for another account and so has 30 rows.
  EXPECT_FALSE(store.compact(30, 90)) << "not over the limit";

  // Appended after the refresh: compaction must not lose it.
  EXPECT_TRUE(store.append_account(Json{{"online", true},
                                        {"balance", 0.98765432},
                                        {"equity", 0.5},
                                        {"login", "a"},
                                        {"server", "exchange"},
                                        {"currency", "BTC"}}));
  // The append brings the account to 30 points, so a limit of 10 gives ten buckets of 3. The new
  // sample has by far the largest gap in the last bucket and is also the last point, so nothing
  // extra is added and exactly 10 remain.
  EXPECT_TRUE(store.compact(10, 90));
  EXPECT_FALSE(fs::exists(dir / "scope" / "account_curve.compact.tmp"));
  auto lines = file_lines(path);
  ASSERT_EQ(lines.size(), 12u);  // header, 10 kept (buckets of 3), tail
  EXPECT_EQ(lines[1], beijing(kNoon - 3600) +
                          ",a,exchange,USD,0.12345678,0.10000000,account_snapshot,unattributed,");
  // The first 56 characters are the 19 of the time and 37 for the account, currency and both
  // amounts. The fields after them are left out of the comparison.
  EXPECT_EQ(lines[10].substr(0, 56), beijing(kNoon) + ",a,exchange,BTC,0.98765432,0.50000000")
      << lines[10];
  EXPECT_EQ(store.points().size(), 10u);
  EXPECT_EQ(read_text(path).find("other"), std::string::npos) << "other accounts are dropped";
  // Compaction rewrote the file itself, so the next refresh must read it again instead of taking
  // it for unchanged. The point count staying at 10 shows the rewritten file holds the same curve.
  EXPECT_TRUE(store.refresh()) << "the signature was cleared";
  EXPECT_EQ(store.points().size(), 10u);
}

// When retention would drop everything, the newest points up to the limit are kept as they are,
// with no thinning. Of 60000 points the first 10000 go, so the front is the one written with i =
// 10000.
TEST_F(CurveStoreTest, CompactKeepsNewestPointsWhenAllAreOlderThanRetention) {
  std::string text = kHeader;
  const double old = kNoon - 400 * 86400.0;
  for (int i = 0; i < 60000; ++i) text += row(old + i * 10, "1", "s", 100 + i * 0.01, 100);
  write_text(path, text);
  CurveStore store(1200, path, false, "", clock);
  store.refresh();
  ASSERT_EQ(store.points().size(), 60000u);
  EXPECT_TRUE(store.compact(50000, 0));
  ASSERT_EQ(store.points().size(), 50000u);
  EXPECT_DOUBLE_EQ(store.points().front().time, old + 10000 * 10);
  EXPECT_DOUBLE_EQ(store.points().back().time, old + 59999 * 10);
  store.refresh();
  EXPECT_EQ(store.points().size(), 50000u);
}

// A damaged file can hold years below 1000; compaction must write them so
// that the next load reads them again.
TEST_F(CurveStoreTest, CompactWritesFourDigitYears) {
  std::string text = kHeader;
  for (const char* time : {"2020.01.01 10:00:00", "0999.06.01 12:00:00", "0001.01.01 00:00:00",
                           "0000.03.01 23:59:59", "2020.01.02 10:00:00"}) {
    text += fmt::format("{},1,s,USD,100,90,account_snapshot,unattributed,\r\n", time);
  }
  write_text(path, text);
  CurveStore store(1200, path, false, "", clock);
  ASSERT_TRUE(store.refresh());
  ASSERT_EQ(store.points().size(), 5u);
  std::vector<double> times;
  // Remembers the exact times of the four rows expected to survive, for comparison after they have
  // been written and loaded once more.
  for (std::size_t i = 1; i < 5; ++i) times.push_back(store.points()[i].time);

  ASSERT_TRUE(store.compact(4, 1));  // all older than a day: the last four in file order stay
  auto lines = file_lines(path);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[1].starts_with("0999.06.01 12:00:00,")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("0001.01.01 00:00:00,")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("0000.03.01 23:59:59,")) << lines[3];

  CurveStore reloaded(1200, path, false, "", clock);
  ASSERT_TRUE(reloaded.refresh());
  ASSERT_EQ(reloaded.points().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(reloaded.points()[i].time, times[i]) << i;
}

// The file is copied to the backup folder before it is reset to its header. With no file there is
// nothing to keep, so clear returns nullopt and does not create the folder.
TEST_F(CurveStoreTest, ClearBacksUpWithoutOverwritingAndLeavesTheHeader) {
  CurveStore store(1200, path, false, "", clock);
  fs::path backups = dir / "curve_backups";
  EXPECT_EQ(store.clear(backups), std::nullopt);
  EXPECT_FALSE(fs::exists(backups)) << "no file, no backup";

  ASSERT_TRUE(store.append_values(100, 99));
  store.refresh();
  const std::string before = read_text(path);
  const auto before_time = fs::last_write_time(path);
  auto first = store.clear(backups);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->filename(), "curve_20260310_120509.csv");
  EXPECT_EQ(read_text(*first), before);
  EXPECT_EQ(fs::last_write_time(*first), before_time) << "copied with its time stamps";
  EXPECT_EQ(read_text(path), kHeader);
  EXPECT_TRUE(store.points().empty());

  // The clock has not moved since the previous append, so this write passes only because clear
  // also forgets the newest sample used for throttling.
  ASSERT_TRUE(store.append_values(200, 199));
  // The name is made from the clock to the second, so a second backup would collide with the
  // first. A "-1" is added before the extension instead of replacing the earlier file.
  auto second = store.clear(backups);  // the same second
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->filename(), "curve_20260310_120509-1.csv");
  EXPECT_EQ(read_text(*first), before) << "the earlier backup is kept";
  EXPECT_NE(read_text(*second).find("200.00000000"), std::string::npos);

  // A backup folder that cannot be created reaches the caller.
  write_text(dir / "blocked", "file");
  // "blocked" is a regular file, so no folder can be made below it. The failure is thrown rather
  // than returned as nullopt, which would look the same as having no file to back up.
  EXPECT_THROW(store.clear(dir / "blocked" / "sub"), OsError);
}

}  // namespace
}  // namespace qv::foundation

namespace qv::foundation {
namespace {

// Balance texts and what a load reads from them (nullopt: the row is skipped).
TEST(CurveNumbers, ReadTheWrittenFormExactlyAndOtherFormsAsText) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"10000.01000000", 10000.01},
      {"0.12345678", 0.12345678},
      {"-2.5", -2.5},
      {"5.", 5.0},
      {"7", 7.0},
      {" 8.25 ", 8.25},
      {"1e3", 1000.0},
      {"1_000.5", 1000.5},
      {"123456789012345678.5", 123456789012345678.5},
      {"0.1000000000000000055511151231257827", 0.1},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"-", std::nullopt},
  };
  TempDir dir;
  ManualClock clock{kNoon};
  for (const auto& [text, expected] : cases) {
    // The file is rewritten and opened by a new store for each text, so a skipped row cannot be
    // hidden by points left from the case before.
    write_text(dir / "c.csv", std::string(kHeader) + "2026.03.10 12:00:00,1,s,USD," + text +
                                  ",1,account_snapshot,unattributed,\r\n");
    CurveStore store(1200, dir / "c.csv", false, "", clock);
    store.refresh();
    if (!expected) {
      EXPECT_TRUE(store.points().empty()) << text;
    } else {
      ASSERT_EQ(store.points().size(), 1u) << text;
      // Compared without tolerance: the long 0.1000... text must round to the very same double as
      // 0.1.
      EXPECT_EQ(store.points()[0].balance, *expected) << text;
    }
  }
}

}  // namespace
}  // namespace qv::foundation

namespace qv::foundation {
namespace {

// Holds plain strings instead of the store's own text type, so the rows stay valid after the store
// that loaded them is gone.
struct LoadedRow {
  double time, balance, equity;
  std::string login, server, currency, change_source, attribution_status, source_detail;
};

// Uses a new store on each call, so nothing loaded earlier can be reused and the file is read from
// its first byte. That makes the result the reference for the tests of partial reading further
// down.
std::vector<LoadedRow> load_rows(const fs::path& path, std::string_view identity = {}) {
  ManualClock clock{kNoon};
  CurveStore store(1200, path, false, identity, clock);
  store.refresh();
  std::vector<LoadedRow> rows;
  for (const auto& p : store.points()) {
    rows.push_back({p.time, p.balance, p.equity, p.login, p.server, p.currency, p.change_source,
                    p.attribution_status, p.source_detail});
  }
  return rows;
}

// Plain lines are split by a fast scanner that takes over the end of an
// earlier line when its bytes repeat; quoted lines, other line ends and
// changing texts must read exactly as the general CSV rules say.
TEST(CurveLoad, FastAndGeneralSplittingAgree) {
  TempDir dir;
  const std::string t0 = beijing(kNoon), t1 = beijing(kNoon + 1), t2 = beijing(kNoon + 2);
  const std::string t3 = beijing(kNoon + 3), t4 = beijing(kNoon + 4), t5 = beijing(kNoon + 5);
  const std::string t6 = beijing(kNoon + 6), t7 = beijing(kNoon + 7), t8 = beijing(kNoon + 8);
  std::string text =
      "\xEF\xBB\xBF"
      "source_detail,equity,currency,time,balance,login,server\r\n";
  text += "abc,1,USD," + t0 + ",10,7,s\r\n";
  text += "abc,2,USD," + t1 + ",20,7,s\r\n";             // same end of line as the row before
  text += "\"a\"\"b\",3,\"U,S\"," + t2 + ",30,7,s\n";    // quoted, LF
  text += "\"x\"\"y\",4,\"E,U\"," + t3 + ",40,7,s\r\n";  // quoted again, same sizes
  text += "abc,5,USD," + t4 + ",50,7,s\n";               // LF after CRLF rows
  text += "abc,6,USD," + t5 + ",60,7,sx\r\n";            // longer server after the same prefix
  text += "abc,7,USD," + t6 + ",70,7,s\r";               // a bare CR ends the row
  text += "\r\n";                                        // an empty row
  text += "abd,8,USD," + t7 + ",80,7,s\r\n";
  text += "abd,9,USD," + t8 + ",90,7,s";  // no line end at the end of the file
  write_text(dir / "c.csv", text);

  auto rows = load_rows(dir / "c.csv");
  ASSERT_EQ(rows.size(), 9u);
  const std::vector<std::tuple<double, std::string, std::string, std::string>> expected = {
      {0, "abc", "USD", "s"},  {1, "abc", "USD", "s"}, {2, "a\"b", "U,S", "s"},
      {3, "x\"y", "E,U", "s"}, {4, "abc", "USD", "s"}, {5, "abc", "USD", "sx"},
      {6, "abc", "USD", "s"},  {7, "abd", "USD", "s"}, {8, "abd", "USD", "s"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [offset, detail, currency, server] = expected[i];
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(rows[i].time, kNoon + offset);
    // Balance and equity count up with the row, so a skipped, doubled or swapped row shows at
    // once.
    EXPECT_EQ(rows[i].balance, 10.0 * (i + 1));
    EXPECT_EQ(rows[i].equity, 1.0 * (i + 1));
    EXPECT_EQ(rows[i].source_detail, detail);
    EXPECT_EQ(rows[i].currency, currency);
    EXPECT_EQ(rows[i].server, server);
    EXPECT_EQ(rows[i].login, "7");
    EXPECT_EQ(rows[i].change_source, "account_snapshot") << "no such column: the default";
  }
}

// Neighbouring rows share some fields and differ in others, so a text or an identity decision
// carried over from the row before would show. For "live|1001" the rows with balances 1, 3, 4 and
// 7 remain.
TEST(CurveLoad, TextsAndIdentityFollowEveryRow) {
  TempDir dir;
  std::string text = kHeader;
  // Accounts and texts change back and forth; empty sources take the defaults.
  text += beijing(kNoon) + ",1001,Live,USD,1,1,deal,attributed,t1\r\n";
  text += beijing(kNoon + 1) + ",1002,Live,USD,2,2,deal,attributed,t1\r\n";
  text += beijing(kNoon + 2) + ",1001,Live,USD,3,3,,,t1\r\n";
  text += beijing(kNoon + 3) + ",1001,LIVE,EUR,4,4,deal,,\r\n";
  text += beijing(kNoon + 4) + ",,,USD,5,5,deal,attributed,t1\r\n";
  text += beijing(kNoon + 5) + ",1001,Live\r\n";  // short: skipped
  text += beijing(kNoon + 6) + ",1001,Live,USD,7,7,deal,attributed,t1\r\n";
  write_text(dir / "c.csv", text);

  auto mine = load_rows(dir / "c.csv", "live|1001");
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(mine[0].balance, 1);
  EXPECT_EQ(mine[1].balance, 3);
  EXPECT_EQ(mine[1].change_source, "account_snapshot");
  EXPECT_EQ(mine[1].attribution_status, "unattributed");
  EXPECT_EQ(mine[2].server, "LIVE");
  // The upper-case server still matches the identity. Only the empty attribution falls back to its
  // default here; the row's own "deal" source stays.
  EXPECT_EQ(mine[2].currency, "EUR");
  EXPECT_EQ(mine[2].attribution_status, "unattributed");
  EXPECT_EQ(mine[2].source_detail, "");
  EXPECT_EQ(mine[3].balance, 7);
  EXPECT_EQ(mine[3].change_source, "deal");
  EXPECT_EQ(mine[3].source_detail, "t1");

  auto all = load_rows(dir / "c.csv");
  // Without an identity the row with a blank login and server counts as well. Just the short row
  // is missing, because it ends before balance and equity.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[1].login, "1002");
  EXPECT_EQ(all[4].login, "");
}

// Every balance must be the value std::from_chars gives for its text, in the
// written eight-decimal form and around the limits of the direct reading.
TEST(CurveLoad, NumbersEqualTheGeneralReader) {
  std::vector<std::string> texts = {"1234567.12345678", "12345678.12345678", "0.00000001",
                                    "-0.00000000",      ".12345678",         "9999999.99999999",
                                    "123456789012345",  "1234567890123456",  "00000001.50000000"};
  for (int i = 0; i < 3000; ++i) {
    // The exponent runs from -20 to 19 and the factor from 1 to about 1854, which spreads the
    // values from below 0.000001 to several hundred million. Each is written once with eight
    // decimals and once with 0 to 8, so whole numbers without a point occur too.
    double value = std::ldexp(1.0 + i * 0.618033988749895, i % 40 - 20);
    texts.push_back(fmt::format("{:.8f}", value));
    texts.push_back(fmt::format("{:.{}f}", value, i % 9));
  }
  std::string text = kHeader;
  for (const auto& number : texts) {
    text += "2026.03.10 12:00:00,1,s,USD," + number + ",1,account_snapshot,unattributed,\r\n";
  }
  TempDir dir;
  write_text(dir / "c.csv", text);
  auto rows = load_rows(dir / "c.csv");
  // All rows carry the same time and are still kept: loading does not merge duplicates. This also
  // keeps row i lined up with text i.
  ASSERT_EQ(rows.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    double expected = 0;
    std::from_chars(texts[i].data(), texts[i].data() + texts[i].size(), expected);
    EXPECT_EQ(rows[i].balance, expected) << texts[i];
    // 0.0 and -0.0 compare equal, so the sign of "-0.00000000" needs a check of its own.
    EXPECT_EQ(std::signbit(rows[i].balance), std::signbit(expected)) << texts[i];
  }
}

// Texts too long to be kept for the process are counted copies: every copy
// must outlive the text it came from, under copy, move and assignment.
TEST(CurveText, CopiesOutliveTheirSource) {
  for (const std::string& text : {std::string(100, 'x'), std::string("USD"), std::string()}) {
    SCOPED_TRACE(text.size());
    // The optional lets the source be destroyed at a chosen moment, while the copies made from it
    // are still in use.
    std::optional<CurveText> source(text);
    CurveText copy = *source;
    // Starts out with a long text of its own, so the assignment has to let go of one text as well
    // as take on another.
    CurveText assigned = std::string(80, 'y');
    assigned = copy;
    CurveText& same = assigned;
    // Self assignment: releasing the old text before taking the new one would destroy the very
    // text being assigned.
    assigned = same;
    CurveText moved = std::move(copy);
    CurveText moved_into = std::string(90, 'z');
    moved_into = std::move(moved);
    source.reset();
    EXPECT_EQ(assigned, text);
    EXPECT_EQ(moved_into, text);
    EXPECT_EQ(assigned.str().size(), text.size());
  }
}

// More distinct texts than are kept for the whole process: each still reads back.
TEST(CurveLoad, ManyDistinctTextsReadBack) {
  std::string text = kHeader;
  for (int i = 0; i < 5000; ++i) {
    text += fmt::format("2026.03.10 12:00:00,1,s,USD,1,1,deal,attributed,ticket {}\r\n", i);
  }
  text += "2026.03.10 12:00:00,1,s,USD,1,1,deal,attributed," + std::string(100, 'x') + "\r\n";
  TempDir dir;
  write_text(dir / "c.csv", text);
  auto rows = load_rows(dir / "c.csv");
  ASSERT_EQ(rows.size(), 5001u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(rows[i].source_detail, fmt::format("ticket {}", i));
  EXPECT_EQ(rows.back().source_detail, std::string(100, 'x'));
}

}  // namespace
}  // namespace qv::foundation

namespace qv::foundation {
namespace {

// Adds bytes as another writer would, without the store knowing. Closing the file flushes it, so
// the next refresh sees the bytes. The ASSERT macros need a void function and leave only this
// helper, not the calling test.
void append_bytes(const fs::path& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

// The store's points equal those of a fresh full load of the same file.
void expect_same_as_full_load(const CurveStore& store, std::string_view identity = {}) {
  auto expected = load_rows(store.path(), identity);
  ASSERT_EQ(store.points().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& p = store.points()[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.time, expected[i].time);
    EXPECT_EQ(p.balance, expected[i].balance);
    EXPECT_EQ(p.equity, expected[i].equity);
    EXPECT_EQ(p.login, expected[i].login);
    EXPECT_EQ(p.currency, expected[i].currency);
    EXPECT_EQ(p.source_detail, expected[i].source_detail);
  }
}

// Starts each test with 20 rows already loaded, balances 100 to 119 at 10 s steps, so that the
// next refresh has something to continue from. The store is built from path and clock and must
// stay declared after them; text keeps the original bytes for tests that derive changed files from
// it.
class CurveAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 20; ++i) text += row(kNoon - 600 + i * 10, "1001", "Live", 100 + i, 99);
    write_text(path, text);
    ASSERT_TRUE(store.refresh());
    ASSERT_EQ(store.points().size(), 20u);
  }
  ManualClock clock{kNoon};
  TempDir dir;
  fs::path path = dir / "account_curve.csv";
  std::string text = kHeader;
  CurveStore store{1200, path, false, "live|1001", clock};
};

// After an append only the new bytes are read: an edit in place further back
// (same file, header and last bytes) is not seen, which shows the prefix was
// not read again. Rewrites of any other kind are read whole.
TEST_F(CurveAppendTest, RefreshAfterAppendReadsOnlyTheNewBytes) {
  std::string edited = text;
  edited.replace(edited.find("100.00000000"), 12, "555.00000000");
  {
    // Mode "r+b" overwrites in place without cutting the file or replacing it, and the new number
    // has the same 12 characters. Size, header and last row therefore stay as the store saw them.
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(edited.data(), 1, edited.size(), file), edited.size());
    std::fclose(file);
  }
  append_bytes(path, row(kNoon, "1001", "Live", 200, 199));
  ASSERT_TRUE(store.refresh());
  ASSERT_EQ(store.points().size(), 21u);
  EXPECT_EQ(store.points()[0].balance, 100) << "the bytes before the new row were read again";
  EXPECT_EQ(store.points()[20].balance, 200);
  EXPECT_EQ(store.points()[20].source_detail, "");

  // The newest point is at kNoon, so each sample needs time to pass before it. Both are appended
  // without a refresh in between, and one refresh must pick up the two rows together.
  clock.advance(20);
  ASSERT_TRUE(store.append_account(account(300, 299, "1001", "Live")));
  clock.advance(20);
  ASSERT_TRUE(store.append_account(account(301, 298, "1001", "Live")));
  ASSERT_TRUE(store.refresh());
  ASSERT_EQ(store.points().size(), 23u);
  EXPECT_EQ(store.points()[22].balance, 301);
  EXPECT_EQ(store.points()[22].source_detail, kMt5CurveDetail);
  // Once the tail has been read, the grown file counts as known, and a further call must report no
  // change.
  EXPECT_FALSE(store.refresh());
}

TEST_F(CurveAppendTest, AnyOtherChangeIsReadWhole) {
  const std::string extra = row(kNoon, "1001", "Live", 200, 199);
  auto changed_first = [&] {
    std::string out = text;
    out.replace(out.find("100.00000000"), 12, "555.00000000");
    return out;
  };
  auto changed_last = [&] {
    std::string out = text;
    out.replace(out.rfind("119.00000000"), 12, "777.00000000");
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool rename;  // written beside and moved over, as a compaction by another writer
  };
  // Each case breaks one condition for continuing after the old end: the size shrinks or stays,
  // the last row differs, the header differs, or another file has taken the name. The reordered
  // header has the same length as before, so just its text gives it away. The moved file grows and
  // keeps its old last row, the edit that goes unseen when made in place.
  const std::vector<Case> cases = {
      {"truncated", std::string(kHeader) + row(kNoon, "1001", "Live", 1, 1), false},
      {"cut inside a row", text.substr(0, text.size() - 30), false},
      {"same size, one edit", changed_first(), false},
      {"grown, the last row edited", changed_last() + extra, false},
      {"grown, header reordered",
       "login,time,server,currency,balance,equity,change_source,attribution_status,"
       "source_detail\r\n" +
           text.substr(std::string_view(kHeader).size()) + extra,
       false},
      {"grown, moved over", changed_first() + extra, true},
      {"emptied", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start each case from the fixture's file, loaded.
    write_file_atomic(path, text);
    CurveStore live(1200, path, false, "live|1001", clock);
    ASSERT_TRUE(live.refresh());
    if (c.rename) {
      write_file_atomic(path, c.bytes);
    } else {
      write_text(path, c.bytes);
    }
    // File times may be coarser than the test is quick.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
    // Even an emptied file counts as a change and returns true, unlike a removed one, which
    // returns false and keeps the points.
    EXPECT_TRUE(live.refresh());
    expect_same_as_full_load(live, "live|1001");
  }
}

// Rows that a later append may still change (a last row without its line
// end, or ending in a "\r" that a "\n" may follow) are read again.
TEST_F(CurveAppendTest, UnfinishedLastRowIsReadAgainWithItsEnd) {
  const std::string next = row(kNoon, "1001", "Live", 123, 120.5);
  // Cuts the row after "120", in the middle of "120.50000000", so the partial row is readable but
  // has a different value from the finished one.
  const std::size_t cut = next.find("120.5") + 3;
  append_bytes(path, next.substr(0, cut));  // equity "120"
  ASSERT_TRUE(store.refresh());
  ASSERT_EQ(store.points().size(), 21u);
  EXPECT_EQ(store.points()[20].equity, 120) << "a row without its end is read as it stands";
  // Supplies everything but the final "\n". The row read earlier must be replaced and not added
  // to, or equity would stay at 120 or a second point would appear.
  append_bytes(path, next.substr(cut, next.size() - 1 - cut));  // up to the "\r"
  ASSERT_TRUE(store.refresh());
  EXPECT_EQ(store.points()[20].equity, 120.5);
  expect_same_as_full_load(store, "live|1001");
  // The "\n" belongs to the "\r" already read. If it were taken for a line of its own, or the
  // finished row were read twice, the count would not be 22.
  append_bytes(path, "\n" + row(kNoon + 10, "1001", "Live", 124, 120));
  ASSERT_TRUE(store.refresh());
  ASSERT_EQ(store.points().size(), 22u);
  EXPECT_EQ(store.points()[21].balance, 124);
  expect_same_as_full_load(store, "live|1001");

  // A quoted text still open is not CSV yet: the points stay until it closes.
  append_bytes(path, beijing(kNoon + 20) + ",1001,Live,USD,125,120,deal,x,\"open");
  // The refused read must also leave the place to continue from unchanged, because the next
  // refresh has to take up this row from its beginning to join "open" and " text".
  EXPECT_FALSE(store.refresh());
  EXPECT_EQ(store.points().size(), 22u);
  append_bytes(path, " text\"\r\n");
  ASSERT_TRUE(store.refresh());
  ASSERT_EQ(store.points().size(), 23u);
  EXPECT_EQ(store.points()[22].source_detail, "open text");
  expect_same_as_full_load(store, "live|1001");
}

}  // namespace
}  // namespace qv::foundation
