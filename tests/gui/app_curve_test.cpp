// The curve box of the main window: the chart shows the shown store, the range
// buttons redraw it, clearing backs it up. With QV_CURVE_SCREENSHOT set the
// window is also saved there as a PNG, to look at by eye.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMouseEvent>

#include <cstdlib>

#include <fmt/format.h>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "operator/chart.h"
#include "shell/app.h"
#include "shell/widgets.h"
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

namespace qv::shell {
namespace {

void click(QWidget* button) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(button, &press);
}

struct KindCase {
  const char* mode;
  Json settings;
  Json state;  // of the engine the mode drives
  const char* folder;  // under data/curves
  const char* file;
  const char* status;  // the curve status line holds this
  const char* max_gap;
};

TEST(AppCurve, EachEngineKindShowsItsOwnStoreAndPublishesIt) {
  setenv("TZ", "UTC", 1);
  const Json mt5_account = {{"online", true}, {"login", "5001"}, {"server", "Demo-Server"},
                            {"balance", 1000.0}, {"equity", 990.0}, {"currency", "USD"}};
  const KindCase cases[] = {
      {"martingale", Json::object(), {{"account", mt5_account}}, "martingale/", "account_curve.csv",
       "数据点 1 · 最后更新", "10.00 USD"},
      {"pure_ai", Json::object(), {{"last_account", mt5_account}}, "pure_mt5/", "account_curve.csv",
       "交易员模式 · MT5独立曲线 · XAUUSDc · 5001", "10.00 USD"},
      {"hybrid", Json::object(), {{"last_account", mt5_account}}, "hybrid/", "account_curve.csv",
       "混合模式账户曲线 · XAUUSDc · 5001 · 数据点 1", "10.00 USD（账户）"},
      {"pure_ai", Json{{"pure_ai_venue", "exchange"}},
       {{"account_id", "acct1234567890"}, {"symbol", "BTCUSDT"}, {"settlement_currency", "usdc"},
        {"cached_balance", {{"balance", 500.0}, {"equity", 480.0}}}},
       "exchange/", "account_curve_usdc.csv", "交易所独立曲线 · acct1234 · USDC · BTCUSDT", "20.00 USDC"},
      {"martingale",
       Json{{"martingale_venue", "exchange"}, {"martingale_exchange_account_id", "mx-1"},
            {"martingale_exchange_symbol", "ETHUSDT"}},
       {{"account", {{"balance", 300.0}, {"equity", 290.0}, {"currency", "usdt"}}}}, "martingale_exchange/",
       "account_curve.csv", "马丁交易所独立曲线 · mx-1 · USDT · ETHUSDT", "10.00 USDT"},
      // No login and none remembered: hybrid mode has no store to show.
      {"hybrid", Json::object(), {{"last_account", {{"online", false}, {"server", "Demo-Server"}}}}, nullptr, nullptr,
       "混合模式账户曲线等待MT5账户身份同步", "等待MT5账户曲线"},
  };
  for (const KindCase& c : cases) {
    testing::TempDir dir;
    Json config = {{"trading_symbol", "XAUUSDc"}, {"account_currency", "USD"}, {"curve_refresh_seconds", 0}};
    config.update(c.settings);
    write_text(dir / "config.json", foundation::to_json_text(config));
    write_text(dir / "data/active_mode.json", foundation::to_json_text(Json{{"active_mode", c.mode}}));
    write_text(dir / "private/onboarding.json", R"({"completed": true, "guide_version": 6})");
    foundation::ManualClock clock{kNoon};
    testing::GuiBridge bridge;
    testing::GuiEngineSet* engines = nullptr;
    AppOptions options;
    options.root = dir.path();
    options.install_root = dir / "install";
    options.factory = [&](const EngineContext& context) {
      auto set = std::make_unique<testing::GuiEngineSet>(context.root);
      engines = set.get();
      return set;
    };
    options.clock = &clock;
    options.bridge = &bridge;
    options.mt5_common_files = dir / "common";
    options.maximize = false;
    App app(std::move(options));
    const std::string mode = c.mode;
    if (mode == "hybrid") {
      engines->hybrid.set_state(c.state);
    } else if (mode == "pure_ai" && c.settings.contains("pure_ai_venue")) {
      engines->exchange.set_state(c.state);
    } else if (mode == "pure_ai") {
      engines->pure_ai.set_state(c.state);
    } else if (c.settings.contains("martingale_venue")) {
      engines->martingale_exchange.set_state(c.state);
    } else {
      engines->martingale.set_state(c.state);
    }
    app.refresh_pass();
    app.wait_for_workers();
    const std::string label = std::string(c.mode) + " " + (c.folder ? c.folder : "none");
    EXPECT_NE(app.curve_status().toStdString().find(c.status), std::string::npos)
        << label << ": " << app.curve_status().toStdString();
    EXPECT_EQ(app.var("max_gap"), c.max_gap) << label;
    const auto& shown = app.curve_views().shown();
    if (c.folder) {
      const std::string path = shown.path().string();
      EXPECT_EQ(path.rfind((dir / "data/curves").string() + "/" + c.folder, 0), 0u) << path;
      EXPECT_EQ(shown.path().filename(), c.file) << label;
      EXPECT_EQ(shown.points().size(), 1u) << label;
      EXPECT_TRUE(fs::exists(shown.path())) << label;
    } else {
      EXPECT_EQ(&shown, &app.curve_views().startup()) << label;
    }
    // The bot reads a copy of what is shown, never the store itself.
    const auto copy = app.curve_views().snapshot();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), &shown);
    EXPECT_EQ(copy->path(), shown.path()) << label;
    EXPECT_EQ(copy->points().size(), shown.points().size()) << label;
    app.exit_application();
  }
}

TEST(AppCurve, CalendarPicksATradingDayAndARangeButtonResetsIt) {
  setenv("TZ", "UTC", 1);
  testing::TempDir dir;
  const fs::path demo = dir / "demo/demo_curve.csv";
  write_text(demo, curve_csv());
  write_text(dir / "config.json",
             foundation::to_json_text(Json{{"trading_symbol", "XAUUSDc"}, {"demo_curve_enabled", true},
                                           {"demo_curve_path", demo.string()}}));
  write_text(dir / "private/onboarding.json", R"({"completed": true, "guide_version": 6})");
  foundation::ManualClock clock{kNoon};
  testing::GuiBridge bridge;
  AppOptions options;
  options.root = dir.path();
  options.install_root = dir / "install";
  options.factory = [&](const EngineContext& context) { return std::make_unique<testing::GuiEngineSet>(context.root); };
  options.clock = &clock;
  options.bridge = &bridge;
  options.mt5_common_files = dir / "common";
  options.maximize = false;
  App app(std::move(options));
  EXPECT_EQ(app.curve_date_caption().toStdString(), "选择日期");
  app.open_curve_calendar();
  QDialog* calendar = app.curve_calendar();
  ASSERT_NE(calendar, nullptr);
  EXPECT_EQ(calendar->windowTitle().toStdString(), "选择曲线日期");
  // Opened on the current trading day's month; one step back is November.
  auto* day = calendar->findChild<RoundedButton*>("date:2026-12-26");
  ASSERT_NE(day, nullptr);
  EXPECT_EQ(calendar->findChild<RoundedButton*>("date:2026-11-26"), nullptr);
  click(day);
  QCoreApplication::processEvents();
  EXPECT_EQ(app.curve_range(), "date:2026-12-26");
  EXPECT_EQ(app.curve_date_caption().toStdString(), "2026-12-26");
  EXPECT_EQ(app.curve_chart()->points().size(), 1u);
  EXPECT_EQ(app.var("day_pnl"), "0.00");
  EXPECT_EQ(app.curve_calendar(), nullptr);  // closed once a day is chosen

  // Reopened on the chosen day's month, it steps back into the year before.
  app.set_curve_range("date:2026-01-15");
  app.open_curve_calendar();
  calendar = app.curve_calendar();
  ASSERT_NE(calendar, nullptr);
  EXPECT_NE(calendar->findChild<RoundedButton*>("date:2026-01-31"), nullptr);
  QWidget* back = calendar->findChild<QWidget*>("previous_month");
  ASSERT_NE(back, nullptr);
  click(back);
  QCoreApplication::processEvents();
  EXPECT_NE(calendar->findChild<RoundedButton*>("date:2025-12-31"), nullptr);
  calendar->close();

  app.set_curve_range("week");
  EXPECT_EQ(app.curve_date_caption().toStdString(), "选择日期");
  app.exit_application();
}

}  // namespace
}  // namespace qv::shell
