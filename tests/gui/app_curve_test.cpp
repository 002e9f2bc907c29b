// The curve box of the main window: the chart shows the shown store, the range
// buttons redraw it, clearing backs it up. With QV_CURVE_SCREENSHOT set the
// window is also saved there as a PNG, to look at by eye.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include <fmt/format.h>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "operator/chart.h"
#include "shell/app.h"
#include "support/gui_engines.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// 2026-12-27 12:00:00 Beijing, inside the trading day 2026-12-27.
constexpr double kNoon = 1798344000.0;

std::string curve_csv() {
  std::string csv =
      "time,login,server,currency,balance,equity,change_source,attribution_status,source_"
      "detail\r\n";
  // Yesterday's trading day, then today's from 06:00 Beijing.
  auto row = [&](double t, double balance, double equity) {
    csv += fmt::format(
        "{},,,USD,{:.2f},{:.2f},account_snapshot,unattributed,\r\n",
        foundation::format_time(t, foundation::kBeijingOffsetSeconds, "%Y.%m.%d %H:%M:%S"), balance,
        equity);
  };
  row(kNoon - 86400, 9800, 9790);
  for (int i = 0; i < 60; ++i)
    row(kNoon - 6 * 3600 + i * 360, 10000 + i * 4, 10000 + i * 4 - (i % 7) * 9);
  return csv;
}

TEST(AppCurve, ChartShowsTheRangeOfTheShownCurveAndClearingBacksItUp) {
  setenv("TZ", "UTC", 1);
  testing::TempDir dir;
  const fs::path demo = dir / "demo/demo_curve.csv";
  write_text(demo, curve_csv());
  write_text(dir / "config.json",
             foundation::to_json_text(Json{{"trading_symbol", "XAUUSDc"},
                                           {"account_currency", "USD"},
                                           {"demo_curve_enabled", true},
                                           {"demo_curve_path", demo.string()}}));
  write_text(dir / "private/onboarding.json", R"({"completed": true, "guide_version": 6})");
  foundation::ManualClock clock{kNoon};
  testing::GuiBridge bridge;
  AppOptions options;
  options.root = dir.path();
  options.install_root = dir / "install";
  options.factory = [&](const EngineContext& context) {
    return std::make_unique<testing::GuiEngineSet>(context.root);
  };
  options.clock = &clock;
  options.bridge = &bridge;
  options.mt5_common_files = dir / "common";
  options.maximize = false;
  App app(std::move(options));
  app.resize(1400, 1000);
  app.show();
  QCoreApplication::processEvents();

  const operator_views::CurveChart* chart = app.curve_chart();
  ASSERT_NE(chart, nullptr);
  EXPECT_EQ(chart->height(), 300);
  EXPECT_EQ(chart->points().size(), 60u) << "today's points";
  app.set_curve_range("all");
  EXPECT_EQ(chart->points().size(), 61u);
  EXPECT_EQ(app.var("day_pnl"), "436.00");
  app.set_curve_range("date:2026-12-26");
  EXPECT_EQ(chart->points().size(), 1u);
  app.set_curve_range("day");
  EXPECT_EQ(chart->points().size(), 60u);
  EXPECT_EQ(app.var("day_pnl"), "236.00");

  if (const char* shot = std::getenv("QV_CURVE_SCREENSHOT")) {
    EXPECT_TRUE(app.grab().save(QString::fromLocal8Bit(shot), "PNG"));
  }

  app.toggle_curve();
  EXPECT_FALSE(app.curve_visible());
  EXPECT_FALSE(chart->isVisible());
  app.toggle_curve();
  EXPECT_TRUE(chart->isVisible());
  EXPECT_EQ(chart->points().size(), 60u);

  app.clear_curve();
  EXPECT_FALSE(chart->has_points());
  EXPECT_EQ(app.var("message"), "曲线已清除，备份：curve_20261227_120000.csv");
  EXPECT_EQ(read_text(dir / "demo_curve_backups/curve_20261227_120000.csv"), curve_csv());
  app.exit_application();
}

}  // namespace
}  // namespace qv::shell
