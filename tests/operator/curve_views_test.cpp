/*
 * Checks account curves against real CSV files in a temporary folder, with a clock that stands
 * still at 2026-03-10 12:05:09 Beijing. The first tests take a curve store or plain date functions
 * alone: figures for a range, month grids, clearing with a backup. The later ones go through a
 * CurveViews object, which picks the store for a trading mode, account, symbol and currency,
 * shrinks its file once it is too long and publishes a copy for other threads. Tests that write a
 * file behind an existing store call refresh() before they look at its points.
 */
#include "operator/curve_views.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "support/temp_dir.h"

namespace qv::operator_views {
namespace {

namespace fs = std::filesystem;
using foundation::CurveStore;
using qv::testing::read_text;
using qv::testing::TempDir;
using qv::testing::write_text;

constexpr const char* kHeader =
    "time,login,server,currency,balance,equity,change_source,attribution_status,source_detail\r\n";
// 2026-03-10 12:05:09 Beijing.
constexpr double kNoon = 1773115509.0;
// 2026-03-10 06:00:00 Beijing, the start of that trading day.
constexpr double kDayStart = 1773093600.0;

// Times are written as Beijing local text in whole seconds, and the last column stays empty, which
// is why the line ends in a comma. The default login and server match account(), so these rows
// belong to the account that the MT5 tests select.
std::string row(double epoch, double balance, double equity, const std::string& login = "1001",
                const std::string& server = "Broker-Live") {
  return fmt::format("{},{},{},USD,{:.2f},{:.2f},account_snapshot,unattributed,\r\n",
                     foundation::format_time(epoch, foundation::BEIJING, "%Y.%m.%d %H:%M:%S"),
                     login, server, balance, equity);
}

// Counts the non-empty lines and takes off one for the header. The file must hold at least the
// header: with no lines the unsigned result would wrap to a huge number.
std::size_t data_rows(const fs::path& path) {
  std::size_t rows = 0;
  for (const auto& line : foundation::split(read_text(path), "\r\n")) rows += !line.empty();
  return rows - 1;
}

Json account(const std::string& login = "1001", const std::string& server = "Broker-Live") {
  return {{"online", true}, {"balance", 1000.0}, {"equity", 990.0},
          {"login", login}, {"server", server},  {"currency", "USD"}};
}

class CurveViewsTest : public ::testing::Test {
 protected:
  // Each call builds a new object on the same folder and clock. The CSV path passed here is where
  // a test places the legacy MT5 curve.
  CurveViews views(CurveLimits limits = {}) {
    return CurveViews(dir.path(), clock, limits, dir / "data" / "mt5_account_curve.csv", false);
  }
  foundation::ManualClock clock{kNoon};
  TempDir dir;
};

TEST_F(CurveViewsTest, RangesAndDaysSplitAtSixInTheMorningBeijing) {
  // 05:59 belongs to the trading day before; 06:00 starts the day.
  const fs::path path = dir / "c.csv";
  // Four rows: 07:00 on 9 March, 05:59 on 10 March, then 06:00 and 12:05:09 on 10 March. The split
  // at six puts two in each trading day.
  write_text(path, std::string(kHeader) + row(kDayStart - 86400 + 3600, 900, 900) +
                       row(kDayStart - 60, 1000, 995) + row(kDayStart, 1010, 1000) +
                       row(kNoon, 1030, 1012));
  CurveStore store(1200, path, false, "", clock);
  store.refresh();
  EXPECT_EQ(store.selected("day").size(), 2u);
  EXPECT_EQ(store.selected("date:2026-03-09").size(), 2u);
  EXPECT_EQ(store.selected("date:2026-03-10").size(), 2u);
  EXPECT_EQ(store.selected("all").size(), 4u);

  const CurveFigures day = curve_figures(store, "day", "USD");
  // The result is the last balance less the first, 1030 - 1010. The gap is the largest distance
  // between balance and equity: 10 at 06:00 and 18 at noon, so 18.
  EXPECT_EQ(day.realized, "20.00 USD");
  EXPECT_EQ(day.max_gap, "18.00 USD");
  const CurveFigures before = curve_figures(store, "date:2026-03-09");
  EXPECT_EQ(before.realized, "100.00") << "no currency: no trailing blank";
  EXPECT_EQ(before.max_gap, "5.00");

  EXPECT_EQ(curve_date_range(2026, 3, 9), "date:2026-03-09");
  EXPECT_EQ(curve_range_day("date:2026-03-09"), (std::array<int, 3>{2026, 3, 9}));
  // Refused in turn: a day that does not exist, a month and day without padding, text after the
  // date, another kind of range and a missing date.
  for (const char* bad : {"date:2026-02-30", "date:2026-3-9", "date:2026-03-09x", "day", "date:"})
    EXPECT_FALSE(curve_range_day(bad).has_value()) << bad;
}

TEST_F(CurveViewsTest, CalendarMonthsStartOnMondayAndCarryIntoTheYear) {
  // March 2026 begins on a Sunday and spans six weeks.
  const MonthGrid march = month_grid(2026, 3);
  ASSERT_EQ(march.weeks.size(), 6u);
  // Zeros mark cells outside the month. Six blanks before Sunday the 1st plus 31 days make 37
  // cells, two more than five weeks hold, hence the sixth row.
  EXPECT_EQ(march.weeks[0], (std::array<int, 7>{0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(march.weeks[1][0], 2);
  EXPECT_EQ(march.weeks[5], (std::array<int, 7>{30, 31, 0, 0, 0, 0, 0}));
  // February 2027 begins on a Monday: exactly four full weeks.
  const MonthGrid february = month_grid(2027, 2);
  ASSERT_EQ(february.weeks.size(), 4u);
  EXPECT_EQ(february.weeks[0][0], 1);
  EXPECT_EQ(february.weeks[3][6], 28);
  EXPECT_EQ(month_grid(2028, 2).weeks.back()[1], 29) << "leap day on a Tuesday";

  EXPECT_EQ(step_month(2026, 1, -1), std::make_pair(2025, 12));
  EXPECT_EQ(step_month(2026, 12, 1), std::make_pair(2027, 1));
  // A step may cross more than one year. Counted in months from year 0, May 2026 is 24316; 17 less
  // is 24299, which is 2024 * 12 + 11, so December 2024.
  EXPECT_EQ(step_month(2026, 5, -17), std::make_pair(2024, 12));
  EXPECT_EQ(month_caption(2026, 3), "2026年 3月");

  EXPECT_EQ(calendar_start_month("date:2025-11-04", kNoon), std::make_pair(2025, 11));
  EXPECT_EQ(calendar_start_month("date:2026-02-30", kNoon), std::make_pair(2026, 3))
      << "no such day";
  // 05:00 Beijing on 1 March still belongs to the trading day of 28 February.
  EXPECT_EQ(calendar_start_month("day", 1772312400.0), std::make_pair(2026, 2));
}

TEST_F(CurveViewsTest, ClearBacksUpIntoTheFolderOfItsKind) {
  const fs::path live = dir / "live.csv";
  const fs::path demo = dir / "demo.csv";
  write_text(live, std::string(kHeader) + row(kNoon, 1000, 990));
  write_text(demo, std::string(kHeader) + row(kNoon, 500, 490));
  CurveStore live_store(1200, live, false, "", clock);
  CurveStore demo_store(1200, demo, true, "", clock);
  CurveStore missing_store(1200, dir / "missing.csv", false, "", clock);
  live_store.refresh();

  // The backup is named after the clock's time. The clock does not move, so the live and demo
  // backups get the same name and only their separate folders keep them apart.
  EXPECT_EQ(clear_curve(live_store, dir.path()), "曲线已清除，备份：curve_20260310_120509.csv");
  EXPECT_EQ(read_text(dir / "curve_backups/curve_20260310_120509.csv"),
            std::string(kHeader) + row(kNoon, 1000, 990));
  EXPECT_EQ(read_text(live), kHeader);
  EXPECT_TRUE(live_store.selected("all").empty());

  EXPECT_EQ(clear_curve(demo_store, dir.path()), "曲线已清除，备份：curve_20260310_120509.csv");
  EXPECT_TRUE(fs::exists(dir / "demo_curve_backups/curve_20260310_120509.csv"));

  EXPECT_EQ(clear_curve(missing_store, dir.path()), "曲线已清除，备份：无数据");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "curve_backups"), fs::directory_iterator()),
            1);
}

TEST_F(CurveViewsTest, Mt5StoresPerModeAndAccountWithTheLegacyCurveClaimedOnce) {
  CurveViews v = views();
  EXPECT_EQ(v.select_mt5("pure_mt5", account(), "XAUUSDc", true), nullptr) << "demo curve on";
  EXPECT_EQ(v.select_mt5("pure_mt5", Json(), "XAUUSDc", false), nullptr) << "no account known";

  write_text(dir / "data/mt5_account_curve.csv", std::string(kHeader) + row(kNoon - 60, 1000, 990));
  CurveStore* trader = v.select_mt5("pure_mt5", account(), "XAUUSDc", false);
  ASSERT_NE(trader, nullptr);
  // The path is built from lower-case parts, and the symbol's trailing c is dropped: XAUUSDc and
  // XAUUSD both land in xauusd and so share one store.
  EXPECT_EQ(trader->path(),
            dir / "data/curves/pure_mt5/xauusd/mt5_broker-live_1001/account_curve.csv");
  EXPECT_EQ(trader->points().size(), 1u) << "legacy curve copied";
  EXPECT_EQ(trader->account_identity(), "broker-live|1001");
  EXPECT_EQ(v.select_mt5("pure_mt5", account(), "XAUUSD", false), trader)
      << "same scope, same store";

  // Another account of the same mode does not get the legacy curve again.
  CurveStore* other = v.select_mt5("pure_mt5", account("2002"), "XAUUSDc", false);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, trader);
  EXPECT_TRUE(other->points().empty());

  // A profile name adds a profiles/high level below the symbol. The legacy rows come in again
  // although pure_mt5 already took them, since the claim is kept per mode.
  CurveStore* hybrid = v.select_mt5("hybrid", account(), "XAUUSDc", false, "high");
  ASSERT_NE(hybrid, nullptr);
  EXPECT_EQ(hybrid->path(),
            dir / "data/curves/hybrid/xauusd/profiles/high/mt5_broker-live_1001/account_curve.csv");
  EXPECT_EQ(hybrid->points().size(), 1u) << "each mode has its own claim";

  // No login: the remembered account is used.
  foundation::remember_mt5_account(dir.path(), "2002", "Broker-Live");
  EXPECT_EQ(v.select_mt5("pure_mt5", Json{{"login", ""}}, "XAUUSDc", false), other);
  EXPECT_TRUE(v.show(*trader));
  EXPECT_FALSE(v.show(*trader));
  EXPECT_EQ(&v.shown(), trader);
  EXPECT_EQ(curve_mode_name("hybrid"), "混合模式 · MT5");
  EXPECT_EQ(curve_mode_name("other"), "MT5");
}

// The status pass asks for the remembered account on every pass while the
// bridge names no login: the file is read again only when it changed.
TEST_F(CurveViewsTest, RememberedAccountIsReadAgainOnlyWhenItsFileChanged) {
  CurveViews v = views();
  const fs::path file = dir / "data/last_mt5_account.json";
  const Json no_login{{"login", ""}};
  auto account_of = [&](CurveStore* store) { return store ? store->account_identity() : std::string("none"); };
  EXPECT_EQ(account_of(v.select_mt5("pure_mt5", no_login, "XAUUSDc", false)), "none");

  foundation::remember_mt5_account(dir.path(), "2002", "Broker-Live");
  EXPECT_EQ(account_of(v.select_mt5("pure_mt5", no_login, "XAUUSDc", false)), "broker-live|2002");

  // The same bytes' length, time and file with other contents: not read again.
  const auto stamp = fs::last_write_time(file);
  std::string text = read_text(file);
  text.replace(text.find("2002"), 4, "3003");
  {
    // Four digits replaced four, so the length stays the same. Opening with both in and out
    // rewrites the file in place instead of truncating or recreating it.
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out << text;
  }
  // The stream is closed by its block before this line; a later flush would move the time again
  // and the record would look changed.
  fs::last_write_time(file, stamp);
  EXPECT_EQ(account_of(v.select_mt5("pure_mt5", no_login, "XAUUSDc", false)), "broker-live|2002");

  // A new record (written through a rename) is read on the next pass.
  foundation::remember_mt5_account(dir.path(), "4004", "Broker-Live");
  EXPECT_EQ(account_of(v.select_mt5("pure_mt5", no_login, "XAUUSDc", false)), "broker-live|4004");
  fs::remove(file);
  EXPECT_EQ(account_of(v.select_mt5("pure_mt5", no_login, "XAUUSDc", false)), "none");
}

TEST_F(CurveViewsTest, ExchangeStoresByCurrencyAndMartingaleStoresByFile) {
  CurveViews v = views();
  write_text(dir / "data/exchange_accounts/acc1/account_curve.csv",
             std::string(kHeader) + row(kNoon - 60, 50, 50));
  CurveStore& usdt = v.exchange_trader("acc1", "BTCUSDT", "usdt");
  EXPECT_EQ(usdt.path(), dir / "data/curves/exchange/btcusdt/exchange_acc1/account_curve_usdt.csv");
  EXPECT_EQ(usdt.points().size(), 1u) << "legacy USDT curve copied";
  CurveStore& usdc = v.exchange_trader("acc1", "BTCUSDT", "USDC");
  EXPECT_NE(&usdc, &usdt);
  EXPECT_EQ(usdc.path().filename(), "account_curve_usdc.csv");
  EXPECT_TRUE(usdc.points().empty());
  EXPECT_EQ(&v.exchange_trader("acc1", "BTCUSDT", ""), &usdt) << "empty currency is USDT";
  // An id that climbs out of the legacy folder reads nothing there.
  write_text(dir / "data/escaped/account_curve.csv",
             std::string(kHeader) + row(kNoon - 60, 70, 70));
  // Joined as it stands, the id would lead from data/exchange_accounts to the file just written,
  // which has one point; the empty store shows that it was not used.
  EXPECT_TRUE(v.exchange_trader("../escaped", "BTCUSDT", "USDT").points().empty());

  // One file per account and symbol: every currency appends through one store,
  // so a sample is thinned by the one 8-second rule rather than doubled.
  CurveStore& first = v.exchange_martingale("m1", "ETHUSDT");
  EXPECT_EQ(first.path(),
            dir / "data/curves/martingale_exchange/ethusdt/exchange_m1/account_curve.csv");
  EXPECT_EQ(&v.exchange_martingale("m1", "ETHUSDT"), &first);
  EXPECT_TRUE(first.append_values(100, 100, "m1", "USDT"));
  // The clock has not moved since the first append, so this one falls inside the 8 seconds and is
  // dropped although both value and currency differ.
  EXPECT_FALSE(first.append_values(101, 101, "m1", "USDC"));
  EXPECT_EQ(data_rows(first.path()), 1u);
}

TEST_F(CurveViewsTest, EveryKindOfStoreIsCompactedOnceItPassesItsLimit) {
  // Small limits make the edge reachable: 120 rows are still allowed, the 121st triggers the
  // rewrite. The rows span two hours, far inside the 90 days, so age plays no part.
  CurveViews v = views({.max_display_points = 100, .max_raw_points = 120, .retention_days = 90});
  std::vector<CurveStore*> stores{v.select_mt5("martingale", account(), "XAUUSDc", false),
                                  v.select_mt5("pure_mt5", account(), "XAUUSDc", false),
                                  v.select_mt5("hybrid", account(), "XAUUSDc", false, "medium"),
                                  &v.exchange_trader("e1", "BTCUSDT", "USDT"),
                                  &v.exchange_martingale("m1", "BTCUSDT")};
  for (CurveStore* store : stores) {
    ASSERT_NE(store, nullptr);
    std::string csv = kHeader;
    for (int i = 0; i < 120; ++i) csv += row(kNoon - 7200 + i * 10, 1000 + i, 1000 + i);
    write_text(store->path(), csv);
    store->refresh();
    EXPECT_FALSE(v.compact_if_large(*store)) << "at the limit: " << store->path();
    write_text(store->path(), csv + row(kNoon, 2000, 1990));
    store->refresh();
    EXPECT_TRUE(v.compact_if_large(*store)) << store->path();
    EXPECT_LE(data_rows(store->path()), 120u);
    EXPECT_EQ(store->points().back().balance, 2000) << "the newest sample survives";
    EXPECT_FALSE(v.compact_if_large(*store)) << "no rewrite right after a compaction";
  }
}

TEST_F(CurveViewsTest, OtherThreadsReadASnapshotNotTheLiveStore) {
  CurveViews v = views();
  CurveStore& store = v.exchange_trader("e1", "BTCUSDT", "USDT");
  v.show(store);
  const auto before = v.snapshot();
  EXPECT_EQ(&*before, &*v.snapshot());
  EXPECT_NE(before.get(), &store);
  ASSERT_TRUE(store.append_values(100, 99, "e1"));
  store.refresh();
  EXPECT_EQ(store.points().size(), 1u);
  EXPECT_TRUE(before->points().empty()) << "a published copy never changes";
  // The live store has moved on to one point; readers see it once publish() makes a fresh copy.
  // The gap is 100 - 99 = 1.
  v.publish();
  EXPECT_EQ(v.snapshot()->points().size(), 1u);
  EXPECT_EQ(v.snapshot()->max_gap("all"), 1.0);
}

}  // namespace
}  // namespace qv::operator_views
