/*
 * Checks which account curve file is picked at startup and how a curve store is condensed into the
 * daily review's figures. Each test writes its CSV files into its own temporary folder and
 * compares paths, file contents and JSON.
 */
#include "shell/app_files.h"

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

TEST(StartupCurve, CopiesThePreScopeCurveOnceUnlessTheDemoCurveIsShown) {
  TempDir dir;
  const std::string rows = "time,login,server,currency,balance,equity\r\n2026.03.10 14:05:09,1,s,USD,100,90\r\n";
  write_text(dir / "common/mt5_account_curve.csv", rows);
  foundation::Config config;
  config.demo_curve_enabled = true;
  config.demo_curve_path = dir / "demo.csv";
  // demo.csv is never written here: the setting alone decides the path, and no copy is made.
  EXPECT_EQ(startup_curve_path(config, dir.path(), dir / "common"), dir / "demo.csv");
  EXPECT_FALSE(fs::exists(dir / "data/mt5_account_curve.csv"));

  config.demo_curve_enabled = false;
  const fs::path shown = startup_curve_path(config, dir.path(), dir / "common");
  EXPECT_EQ(shown, dir / "data/mt5_account_curve.csv");
  EXPECT_EQ(read_text(shown), rows);
  // The copy carries the source's modification time; the same rows stamped with the time of
  // copying would fail here.
  EXPECT_EQ(fs::last_write_time(shown), fs::last_write_time(dir / "common/mt5_account_curve.csv"));
  // An existing curve is never replaced.
  write_text(shown, "kept");
  startup_curve_path(config, dir.path(), dir / "common");
  EXPECT_EQ(read_text(shown), "kept");
}

TEST(StartupCurve, SummaryForTheDailyReview) {
  TempDir dir;
  foundation::ManualClock clock;
  write_text(dir / "curve.csv",
             "time,login,server,currency,balance,equity\r\n"
             "2026.03.10 14:05:09,1,s,USD,100,90\r\n2026.03.10 14:06:09,1,s,USD,110,112\r\n");
  foundation::CurveStore store(100, dir / "curve.csv", false, "", clock);
  foundation::CurveStore empty(100, dir / "none.csv", false, "", clock);
  store.refresh("all");
  empty.refresh("all");
  // The gap is the largest of the rows: 100 against 90 gives 10, 110 against 112 only 2.
  EXPECT_EQ(curve_summary(store), (Json{{"points", 2}, {"max_balance_equity_gap", 10.0}, {"start_balance", 100.0},
                                        {"end_balance", 110.0}, {"min_equity", 90.0}}));
  // Without rows the gap is 0.0, but balances and equity are null rather than zero.
  EXPECT_EQ(curve_summary(empty), (Json{{"points", 0}, {"max_balance_equity_gap", 0.0}, {"start_balance", nullptr},
                                        {"end_balance", nullptr}, {"min_equity", nullptr}}));
}

}  // namespace
}  // namespace qv::shell
