// What the one-second status pass costs the window: a pass that shows the
// same texts asks for no layout, no style and no repaint, and a pass where
// only the countdowns moved repaints those labels alone (not the styled
// panels under them) and lays nothing out.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>

#include <map>
#include <set>
#include <string>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "operator/steady_text.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/theme.h"
#include "support/gui_engines.h"
#include "support/temp_dir.h"
#include "event_pump.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using testing::GuiEngineSet;
using testing::TempDir;
using testing::write_text;

// 2026-12-27 06:00:00 Beijing.
constexpr double kSixBeijing = 1798322400.0;

// Counts what Qt does to the window's widgets: layout requests, style
// changes, and which labels paint.
class WidgetEvents : public QObject {
 public:
  explicit WidgetEvents(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
  ~WidgetEvents() override { qApp->removeEventFilter(this); }
  void clear() {
    layouts = styles = panels = 0;
    painted.clear();
  }
  int layouts = 0;  // layouts of rows, panels or the page
  int styles = 0;
  int panels = 0;
  std::set<QLabel*> painted;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || (widget != window_ && !window_->isAncestorOf(widget))) return false;
    switch (event->type()) {
      case QEvent::LayoutRequest:
        // A slot's request is its label's news, handled in place.
        if (!dynamic_cast<operator_ui::TextSlot*>(widget)) ++layouts;
        break;
      case QEvent::StyleChange:
        ++styles;
        break;
      case QEvent::Paint:
        if (auto* label = qobject_cast<QLabel*>(widget)) {
          painted.insert(label);
        } else if (qobject_cast<QFrame*>(widget) || qobject_cast<QGroupBox*>(widget) ||
                   widget->parentWidget() == nullptr || widget->objectName() == "qt_scrollarea_viewport") {
          ++panels;  // a styled panel (its frame, title and background), the page or the window
        }
        break;
      default:
        break;
    }
    return false;
  }

 private:
  QWidget* window_;
};

class PassLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    theme::apply(*qApp);  // the program's style sheet: what a repaint walks
    write_text(dir / "private/onboarding.json", R"({"completed": true, "guide_version": 6})");
    set_box_handler([](BoxKind, const std::string&, const std::string&) { return false; });
  }
  void TearDown() override {
    app.reset();
    set_box_handler({});
  }
  void make(const std::string& mode, const Json& config) {
    write_text(dir / "config.json", foundation::to_json_text(config));
    write_text(dir / "data/active_mode.json", foundation::to_json_text(Json{{"active_mode", mode}}));
    AppOptions options;
    options.root = dir.path();
    options.install_root = dir / "install";
    options.factory = [this](const EngineContext& context) {
      auto set = std::make_unique<GuiEngineSet>(context.root);
      engines = set.get();
      return set;
    };
    options.clock = &clock;
    options.bridge = &bridge;
    options.mt5_common_files = dir / "common";
    options.show_request = [] { return false; };
    options.open_folder = [](const fs::path&) {};
    options.maximize = false;
    app = std::make_unique<App>(std::move(options));
    app->resize(1300, 1000);
    app->show();
  }
  // One pass with its background step done, then the posted layouts and
  // repaints it caused, until none is left.
  void pass() {
    app->refresh_pass();
    app->wait_for_workers();
    drain();
  }
  void drain() {
    for (int round = 0; round < 20; ++round) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
  }
  // The fields the painted labels show (each is named after its field); a
  // label of no field by its text.
  static std::set<std::string> names_of(const std::set<QLabel*>& painted) {
    std::set<std::string> out;
    for (QLabel* label : painted) {
      out.insert(label->objectName().isEmpty() ? "(" + label->text().toStdString() + ")"
                                               : label->objectName().toStdString());
    }
    return out;
  }

  TempDir dir;
  foundation::ManualClock clock{kSixBeijing};
  testing::GuiBridge bridge;
  GuiEngineSet* engines = nullptr;
  std::unique_ptr<App> app;
};

// Each engine on, its next analysis an hour away and its trade counting down.
TEST_F(PassLayout, ASteadyPassCostsNothingAndACountdownOnlyItsOwnLabels) {
  // Nine minutes: a second later the countdowns are a digit longer ("8分59秒后").
  const double next = kSixBeijing + 540;
  // A trade's time left, in a wrapped line: the same length a second later.
  const double ends = kSixBeijing + 1830;
  struct Case {
    const char* name;
    const char* mode;
    Json config;
    std::function<void(GuiEngineSet&, double now)> set;
    std::set<std::string> ticking;  // the fields a second moves
  };
  const Case cases[] = {
      {"MT5 trader", "pure_ai", Json{{"trading_symbol", "XAUUSDc"}},
       [next, ends](GuiEngineSet& e, double now) {
         e.pure_ai.set_on(true);
         e.pure_ai.set_state({{"mode", "POSITION_OPEN"},
                              {"next_analysis_at", next},
                              {"message", "持仓管理中"},
                              {"display_status",
                               {{"kind", "position"}, {"side", "BUY"}, {"entry_price", "2650.10"},
                                {"current_price", "2651.00"}, {"stop_loss", "2640.00"}, {"take_profit", "2670.00"},
                                {"remaining_seconds", ends - now}, {"reason", "多头结构未破坏"}}}});
       },
       {"next", "expected_validity", "trade_detail"}},
      {"MT5 martingale", "martingale", Json{{"trading_symbol", "XAUUSDc"}},
       [next](GuiEngineSet& e, double) {
         e.martingale.set_on(true);
         e.martingale.set_state({{"mode", "WAITING"}, {"next_analysis_at", next}, {"message", "等待下一次分析"}});
       },
       {"next", "expected_sl", "expected_validity"}},
      {"exchange trader, entry resting", "pure_ai", Json{{"pure_ai_venue", "exchange"}},
       [next, ends](GuiEngineSet& e, double) {
         e.exchange.set_on(true);
         e.exchange.set_state({{"mode", "ENTRY_PENDING"},
                               {"symbol", "ETHUSDT"},
                               {"has_client", true},
                               {"next_analysis_at", next},
                               {"cached_balance", {{"currency", "USDT"}, {"balance", 1000.0}, {"unrealized", 0.0}}},
                               {"pending", {{"expires_at", ends}}},
                               {"message", "等待挂单成交"}});
       },
       {"next", "expected_validity", "trade_detail"}},
      {"exchange ladder", "martingale",
       Json{{"martingale_venue", "exchange"}, {"martingale_exchange_symbol", "BTCUSDT"}},
       [next](GuiEngineSet& e, double) {
         e.martingale_exchange.set_on(true);
         e.martingale_exchange.set_state(
             {{"mode", "AI_PENDING_ACTIVE"}, {"next_analysis_at", next}, {"message", "挂单监控中"}});
       },
       {"next", "expected_sl", "expected_validity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.mode, c.config);
    c.set(*engines, clock.now());
    pass();
    pass();  // the AI views and the curve have settled too
    WidgetEvents events(app.get());
    pass();
    EXPECT_EQ(events.layouts, 0) << "a pass that shows the same texts lays nothing out";
    EXPECT_EQ(events.styles, 0) << "nor restyles a label";
    EXPECT_EQ(names_of(events.painted), std::set<std::string>{}) << "nor repaints one";
    EXPECT_EQ(events.panels, 0);

    std::map<std::string, std::string> before;
    for (const std::string& key : c.ticking) before[key] = app->var(key);
    clock.advance(1);
    c.set(*engines, clock.now());
    events.clear();
    pass();
    for (const std::string& key : c.ticking) EXPECT_NE(app->var(key), before[key]) << key << " counts down";
    EXPECT_EQ(events.layouts, 0) << "a countdown that moved lays out no row";
    EXPECT_EQ(events.styles, 0);
    EXPECT_EQ(names_of(events.painted), c.ticking) << "only the countdowns repaint";
    EXPECT_EQ(events.panels, 0) << "not the panels they stand on";

    // The badge's pulse, ten frames a second, paints the badge alone.
    events.clear();
    for (int frame = 0; frame < 3; ++frame) {
      app->smart_indicator()->advance();
      drain();
    }
    EXPECT_EQ(events.panels, 0) << "a pulse frame paints no panel";
    app.reset();
  }
}

}  // namespace
}  // namespace qv::shell
