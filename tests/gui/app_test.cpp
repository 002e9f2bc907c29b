// The main window against recording engine doubles (and, in one test, the
// real MT5 bridge over the fake bridge service), offscreen.
#include "shell/app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "shell/dialogs.h"
#include "shell/onboarding.h"
#include "shell/widgets.h"
#include "foundation/digest.h"
#include "support/fake_mt5_service.h"
#include "support/fake_update_server.h"
#include "support/gui_engines.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using testing::GuiEngineSet;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

// 2026-12-27 06:00:00 Beijing.
constexpr double kSixBeijing = 1798322400.0;

// Runs the Qt event loop for at least ms of real time, so that timers and queued calls reach the
// window. It does not move the fixture's manual clock: a test that needs the window's own time to
// pass must advance that clock. The short sleep leaves the processor to the worker threads between
// rounds.
void pump(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// One call of the box handler. The fixture appends these in call order, so boxes.back() is the
// latest box.
struct Box {
  BoxKind kind;
  std::string title, text;
};

// Gives each test its own root folder and a window built on recorded doubles. The order matters:
// write the config, the active mode and any option field first, then call make(), then reach the
// doubles through engines. A test that needs a second start calls app.reset(), changes the files
// and calls make() again on the same root.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the local zone so that results do not depend on the machine. It also keeps local time
    // apart from Beijing time: 06:00 on 27 December in Beijing is still 22:00 on 26 December here.
    setenv("TZ", "UTC", 1);
    // The two-second refresh is where the 2000 ms re-arm period expected further down comes from.
    // write_config replaces the whole file, so a test that writes its own config loses these
    // values unless it repeats them.
    write_config(Json{{"trading_symbol", "XAUUSDc"}, {"account_currency", "USD"}, {"status_refresh_seconds", 2}});
    // Marks the guide as finished so that it does not open over the window in tests about other
    // things. The guide test removes this file again.
    write_text(dir / "private/onboarding.json", R"({"completed": true, "guide_version": 6})");
    // Records boxes instead of showing them, since a modal box would wait for a user. The return
    // value is the answer to a question box; with the default false, questions are declined until
    // a test sets answer_yes.
    set_box_handler([this](BoxKind kind, const std::string& title, const std::string& text) {
      boxes.push_back({kind, title, text});
      return answer_yes;
    });
  }
  void TearDown() override {
    // The window goes first, while the handler still points at this fixture. The handler captures
    // this, so it must then be cleared before the fixture is gone.
    app.reset();
    set_box_handler({});
  }
  void write_config(const Json& config) { write_text(dir / "config.json", foundation::to_json_text(config)); }
  void set_mode(const std::string& mode) {
    write_text(dir / "data/active_mode.json", foundation::to_json_text(Json{{"active_mode", mode}}));
  }
  // Builds the window from the fixture's current fields. update_key and platform_installer are
  // read here, so setting them after this call has no effect on the window already made.
  void make() {
    AppOptions options;
    options.root = dir.path();
    options.install_root = dir / "install";
    options.factory = [this](const EngineContext& context) {
      auto set = std::make_unique<GuiEngineSet>(context.root);
      // Keeps a borrowed pointer; ownership leaves with the returned set. After app.reset() the
      // pointer must not be used until the next make() has replaced it.
      engines = set.get();
      return set;
    };
    // The options hold plain addresses of fixture members, here and on the next line, so both
    // doubles have to outlive the window.
    options.clock = &clock;
    options.bridge = &bridge;
    options.mt5_common_files = dir / "common";
    // A show request is used up by the read: setting show_asked once answers true once and false
    // from then on.
    options.show_request = [this] { return std::exchange(show_asked, false); };
    options.open_folder = [this](const fs::path& folder) { opened.push_back(folder); };
    options.maximize = false;
    options.update_public_key = update_key;
    // With platform_installer set, the option stays empty and the window falls back on its own way
    // of starting an installer.
    if (!platform_installer) {
      options.start_installer = [this](const fs::path& installer) {
        // The path is recorded before the refusal is thrown, so a refused start counts in started
        // as well. One refused and one accepted start give a size of 2.
        started.push_back(installer);
        if (installer_refusal) throw foundation::Error(*installer_refusal);
      };
    }
    app = std::make_unique<App>(std::move(options));
  }
  // One pass with its background step finished.
  void pass() {
    // The pass starts the background step and the wait lets it finish, but what the step found may
    // first be drawn by the next pass. Tests that check a step's result on screen therefore call
    // pass() twice.
    app->refresh_pass();
    app->wait_for_workers();
  }
  void settle() { app->wait_for_workers(); }
  // Looks through the boxes recorded since the list was last cleared. Clear boxes first when an
  // earlier step could have shown the same title, or the old box will satisfy the check.
  bool saw_box(const std::string& title) const {
    for (const Box& box : boxes) {
      if (box.title == title) return true;
    }
    return false;
  }

  TempDir dir;
  foundation::ManualClock clock{kSixBeijing};
  testing::GuiBridge bridge;
  GuiEngineSet* engines = nullptr;
  std::vector<Box> boxes;
  bool answer_yes = false;
  bool show_asked = false;
  std::vector<fs::path> opened;
  std::string update_key;
  std::vector<fs::path> started;
  std::optional<std::string> installer_refusal;
  bool platform_installer = false;  // the window's own installer start
  // Declared last so that it is destroyed first, before the clock and the bridge whose addresses
  // it was given.
  std::unique_ptr<App> app;
};

// Runs one window for each row of the table and compares the labels, the profile panel and the
// first card. The expected map names just the variables that matter for that row.
TEST_F(Window, EachEngineKindIsDrawnByItsPass) {
  struct Case {
    const char* mode;
    Json settings;
    std::map<std::string, std::string> expected;
    bool profile;
    const char* first_title;
  };
  const Case cases[] = {
      {"martingale", Json::object(), {{"mt5", "MT5 · XAUUSDc · 已关闭"}, {"bridge", "离线"}}, false, "行情状态"},
      {"martingale", Json{{"martingale_venue", "exchange"}, {"martingale_exchange_symbol", "BTCUSDT"}},
       {{"mt5", "交易所 · BTCUSDT"}}, false, "行情状态"},
      {"pure_ai", Json::object(), {{"mt5", "MT5 · XAUUSDc（待连接）"}, {"profile", "中短线 · 中频"}}, true, "入场"},
      {"pure_ai", Json{{"pure_ai_venue", "exchange"}}, {{"mt5", "交易所 · ETHUSDT"}, {"bridge", "未配置"}}, true, "入场"},
      {"hybrid", Json::object(), {{"mt5", "混合执行 · XAUUSDc"}, {"until", "等待有效策略"}}, false, "入场"},
  };
  for (const Case& c : cases) {
    // The config is rebuilt for each row, so a venue set by one row cannot leak into the next.
    // update() lets the row's settings win over the two common keys.
    Json config = {{"trading_symbol", "XAUUSDc"}, {"account_currency", "USD"}};
    config.update(c.settings);
    write_config(config);
    set_mode(c.mode);
    make();
    // States are given to all the doubles that a row may draw, before the first pass, because that
    // pass is the one whose output is checked.
    engines->martingale.set_state({{"mode", "IDLE"}});
    engines->exchange.set_state({{"symbol", "ETHUSDT"}, {"mode", "IDLE"}});
    engines->exchange.set_on(true);
    engines->martingale_exchange.set_state({{"mode", "IDLE"}});
    pass();
    for (const auto& [key, value] : c.expected) EXPECT_EQ(app->var(key), value) << c.mode << " " << key;
    EXPECT_EQ(app->profile_visible(), c.profile) << c.mode;
    EXPECT_EQ(app->card_titles().front().toStdString(), c.first_title) << c.mode;
    // Ends this window before the next round rewrites the config and the mode file beneath it.
    app.reset();
  }
}

TEST_F(Window, BadgeButtonAndColoursFollowTheState) {
  set_mode("martingale");
  make();
  engines->martingale.set_on(true);
  engines->martingale.set_state({{"martingale_plan", {{"martingale_environment", "spike"}}}});
  pass();
  EXPECT_TRUE(app->smart_indicator()->is_on());
  EXPECT_EQ(app->smart_trade_button()->text().toStdString(), "关闭智能交易");
  EXPECT_EQ(app->smart_trade_button()->fill().toStdString(), "#b83b52");
  EXPECT_TRUE(app->direction_label()->styleSheet().contains("#f87171"));
  EXPECT_EQ(app->var("expected_direction"), "◆ 马丁环境：快速单边");
  // The count is taken after the first pass has drawn the flag, so the comparison below covers
  // just the second pass, in which the flag is the same.
  const int redraws = app->smart_indicator()->redraws();
  pass();
  EXPECT_EQ(app->smart_indicator()->redraws(), redraws);  // an unchanged flag draws nothing
  engines->martingale.set_on(false);
  pass();
  EXPECT_EQ(app->smart_trade_button()->text().toStdString(), "开启智能交易");
  EXPECT_EQ(app->smart_trade_button()->fill().toStdString(), "#2563eb");
}

TEST_F(Window, BackgroundStepRunsOnceAtATimeAndItsFailureIsShown) {
  set_mode("martingale");
  make();
  // Keeps the background step from finishing. pass() cannot be used meanwhile, because its wait
  // would depend on the held step; refresh_pass() with a short pump lets the second pass meet a
  // busy step.
  engines->martingale.hold_refresh(true);
  app->refresh_pass();
  pump(30);
  app->refresh_pass();
  pump(30);
  EXPECT_EQ(engines->martingale.refreshes(), 1);
  EXPECT_TRUE(app->refresh_busy());
  // Must come before settle(), which waits for this very step.
  engines->martingale.hold_refresh(false);
  settle();
  EXPECT_FALSE(app->refresh_busy());

  engines->martingale.fail_refresh_with("bridge went away");
  // The first pass runs the failing step and the second draws its error. The recovery below takes
  // two passes for the same reason.
  pass();
  pass();
  EXPECT_NE(app->var("message").find("bridge went away"), std::string::npos) << app->var("message");
  engines->martingale.fail_refresh_with(std::nullopt);
  pass();
  pass();
  EXPECT_EQ(app->var("message"), "马丁AI正在等待下一轮分析");
}

TEST_F(Window, ClosingMartingaleRearmsFastOtherModesKeepThePeriod) {
  set_mode("martingale");
  make();
  // Closing asks for a quick next look, 250 ms, while idle returns to the configured period: 2
  // seconds give 2000 ms. The hybrid window below reports the same CLOSING state and must keep
  // 2000.
  engines->martingale.set_state({{"mode", "CLOSING"}});
  pass();
  EXPECT_EQ(app->last_rearm_ms(), 250);
  engines->martingale.set_state({{"mode", "IDLE"}});
  pass();
  EXPECT_EQ(app->last_rearm_ms(), 2000);
  app.reset();
  set_mode("hybrid");
  make();
  engines->hybrid.set_state({{"mode", "CLOSING"}});
  pass();
  EXPECT_EQ(app->last_rearm_ms(), 2000);
}

TEST_F(Window, AnalysisOnlyIsWrittenBeforeItIsApplied) {
  // custom_key stands for a key the window does not know. The comparison after the second toggle
  // covers the whole file, so a rewrite that dropped or reordered the contents of that key would
  // fail.
  write_config(Json{{"trading_symbol", "XAUUSDc"}, {"custom_key", {1, 2}}, {"analysis_only", false}});
  make();
  app->toggle_analysis_only();
  EXPECT_TRUE(app->settings().analysis_only);
  Json file = foundation::read_json_file(dir / "config.json");
  EXPECT_EQ(file["analysis_only"], true);
  EXPECT_EQ(app->analysis_only_button()->text().toStdString(), "只看分析：开启");
  EXPECT_EQ(app->analysis_only_button()->fill().toStdString(), "#0f766e");
  // Both the martingale and the hybrid engine must be told, whichever mode is active.
  EXPECT_EQ(engines->journal.count("martingale.set_analysis_only(1)"), 1);
  EXPECT_EQ(engines->journal.count("hybrid.set_analysis_only(1)"), 1);
  app->toggle_analysis_only();
  file = foundation::read_json_file(dir / "config.json");
  EXPECT_EQ(file, (Json{{"trading_symbol", "XAUUSDc"}, {"custom_key", {1, 2}}, {"analysis_only", false}}));
  EXPECT_EQ(app->var("message"), "只看分析已关闭：恢复正常交易执行");

  // A file that cannot be rewritten changes nothing at all.
  write_text(dir / "config.json", "{not json");
  // The first toggle already left a set_analysis_only(1) entry. Without clearing the journal, the
  // zero count below could not show that the failed toggle reached no engine.
  engines->journal.clear();
  app->toggle_analysis_only();
  EXPECT_TRUE(saw_box("只看分析未切换"));
  EXPECT_FALSE(app->settings().analysis_only);
  EXPECT_EQ(engines->journal.count("martingale.set_analysis_only(1)"), 0);
  EXPECT_EQ(app->analysis_only_button()->text().toStdString(), "只看分析：关闭");
  EXPECT_EQ(read_text(dir / "config.json"), "{not json");
}

TEST_F(Window, SmartTradingSafeExitAndVenueControls) {
  set_mode("martingale");
  make();
  // On the default MT5 venue no MT5 is configured, so the start is refused with a message and the
  // engine's enable is not called.
  app->toggle_smart_trading();
  settle();
  EXPECT_NE(app->var("message").find("当前未配置MT5"), std::string::npos) << app->var("message");
  EXPECT_EQ(engines->journal.count("martingale.enable_smart"), 0);
  app.reset();

  // The same controls on the exchange venue go to the exchange engine. Each press is followed by
  // settle(), because the engine call and its final message come from a worker.
  write_config(Json{{"pure_ai_venue", "exchange"}});
  set_mode("pure_ai");
  make();
  app->toggle_smart_trading();
  settle();
  EXPECT_EQ(engines->journal.count("exchange.enable"), 1);
  // The control alone does not redraw the indicator; a pass has to read the engine's new state
  // first. The second toggle then sees trading on and turns it off.
  pass();
  EXPECT_TRUE(app->smart_indicator()->is_on());
  app->toggle_smart_trading();
  settle();
  EXPECT_EQ(engines->journal.count("exchange.disable"), 1);
  EXPECT_EQ(app->var("message"), "已提交：关闭智能交易；已有持仓继续由保护机制管理");
  app->request_safe_exit();
  settle();
  EXPECT_EQ(engines->journal.count("exchange.safe_close()"), 1);
  EXPECT_EQ(app->var("message"), "已提交：进入安全退出流程");
  app->open_current_venue();
  settle();
  EXPECT_EQ(engines->journal.count("exchange.connect"), 1);
  EXPECT_EQ(app->var("message"), "交易所连接成功");
}

// A control's refusal is one sentence that promises no retry, stays on the
// message line against the status passes for 30 s or until the next control,
// and is in the log with its area.
TEST_F(Window, AControlErrorStaysOnTheMessageLineAndReachesTheLog) {
  set_mode("martingale");
  make();
  // Keeps the last 200 log records in memory. It is added to the logger's own sinks, so the
  // records pass the same logger as in normal use.
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
  app->logger()->sinks().push_back(lines);
  // The logger outlives this test, so the sink has to come off again. A destructor does it because
  // a failed ASSERT returns from the test at once and would skip a plain call at the end.
  struct Unhook {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::sinks::sink> sink;
    ~Unhook() { std::erase(logger->sinks(), sink); }
  } unhook{app->logger(), lines};
  // The geometry checks need a shown window of known size whose page is longer than its view. The
  // scroll position is asserted to be 0 first, so that a later value above 0 proves that the
  // window scrolled by itself.
  app->resize(1400, 1000);
  app->show();
  pump(50);
  ASSERT_EQ(app->page_scroll()->verticalScrollBar()->value(), 0);
  app->toggle_smart_trading();
  settle();
  pump(50);
  // The message box at the foot of the page is brought into view, all of it.
  EXPECT_GT(app->page_scroll()->verticalScrollBar()->value(), 0);
  QGroupBox* box = nullptr;
  for (QGroupBox* group : app->findChildren<QGroupBox*>()) {
    if (group->title() == "系统消息") box = group;
  }
  ASSERT_NE(box, nullptr);
  // Passes that arrive late on a busy machine still change the panels above
  // the box; it follows them once the page has settled.
  QWidget* view = app->page_scroll()->viewport();
  // True when the box lies wholly inside the viewport, in the viewport's coordinates. In a view
  // 900 high, a box 200 high passes with its top at 700 and fails at 701, where its last line is
  // cut off.
  auto in_view = [&] {
    const int top = box->mapTo(view, QPoint(0, 0)).y();
    return top >= 0 && top + box->height() <= view->height();
  };
  // Waits up to about 10 seconds (200 rounds of 50 ms) but stops as soon as the box is in view, so
  // a fast machine loses no time.
  for (int i = 0; i < 200 && !in_view(); ++i) pump(50);
  EXPECT_TRUE(in_view()) << "the box's last lines are cut off: top " << box->mapTo(view, QPoint(0, 0)).y()
                         << ", height " << box->height() << ", view " << view->height();
  // A panel above the box grows while the error is held: the box follows.
  QLabel* above = nullptr;
  // Picks a visible, wrapping label more than 200 pixels above the box, so that adding lines to it
  // pushes the box down. Both positions are in window coordinates, which scroll together and leave
  // the distance unchanged. With several matches the last one is used.
  for (QLabel* label : app->findChildren<QLabel*>()) {
    if (label->isVisible() && label->wordWrap() && label->mapTo(box->window(), QPoint(0, 0)).y() <
                                                       box->mapTo(box->window(), QPoint(0, 0)).y() - 200) {
      above = label;
    }
  }
  ASSERT_NE(above, nullptr);
  const QString kept = above->text();
  const int before = box->mapTo(box->window(), QPoint(0, 0)).y();
  above->setText(kept + "\n一\n二\n三\n四");
  // First waits until the layout has really moved the box. Testing in_view() straight away could
  // pass on the old geometry, before the label's new height took effect.
  for (int i = 0; i < 200 && box->mapTo(box->window(), QPoint(0, 0)).y() == before; ++i) pump(50);
  for (int i = 0; i < 200 && !in_view(); ++i) pump(50);
  EXPECT_TRUE(in_view()) << "the box stayed where the page was before it grew";
  above->setText(kept);
  const std::string error = app->var("message");
  ASSERT_NE(error.find("当前未配置MT5"), std::string::npos) << error;
  // Two full stops in a row would show that a finished sentence had been joined to another stop.
  // The next check rules out the words for an automatic retry, which a refused control must not
  // promise.
  EXPECT_EQ(error.find("。。"), std::string::npos) << error;
  EXPECT_EQ(error.find("自动重试"), std::string::npos) << error;
  // Five passes of 5 seconds bring the held error to 25 seconds of the manual clock, still inside
  // the 30. The 6 seconds after the loop make it 31, and the status message returns. The pumps
  // above use real time and do not count.
  for (int i = 0; i < 5; ++i) {
    clock.advance(5);
    pass();
    EXPECT_EQ(app->var("message"), error) << "pass " << i;
  }
  clock.advance(6);
  pass();
  EXPECT_EQ(app->var("message"), "马丁AI正在等待下一轮分析");
  // The program's log (one per process: the first window's root holds its
  // file, so the lines are taken from the logger itself).
  std::string log;
  for (const std::string& line : lines->last_formatted()) log += line;
  EXPECT_NE(log.find("area=启动智能交易"), std::string::npos) << log;
  EXPECT_NE(log.find("当前未配置MT5"), std::string::npos);

  // The next control lets a held error give way at once.
  app->toggle_smart_trading();
  settle();
  ASSERT_EQ(app->var("message"), error);
  app->clear_runtime_display();
  EXPECT_EQ(app->var("message"), "清除界面状态仅用于交易员模式");
}

// Without an update address nothing is asked and the box says updates are not
// configured; on this platform a verified installer is never started.
TEST_F(Window, VersionBoxSaysLatestOnlyAfterAnAnsweredCheck) {
  make();
  EXPECT_FALSE(app->open_update(false));
  ASSERT_TRUE(saw_box("版本信息"));
  EXPECT_EQ(boxes.back().text.find("当前已是最新版本"), std::string::npos) << boxes.back().text;
  EXPECT_NE(boxes.back().text.find("未配置更新服务器"), std::string::npos) << boxes.back().text;
  app.reset();

  testing::FakeUpdateServer server;
  update_key = server.public_key();
  const std::string body = "installer bytes";
  write_config(Json{{"update_base_url", server.base_url()}});
  // The digest and the size are computed from the same body, so the manifest agrees with the bytes
  // it describes. The expiry lies after the manual clock's date of 27 December 2026.
  server.set_manifest(Json{{"product", "Quorvantis"}, {"version", "0.0.0-rc1"}, {"sha256", foundation::sha256_hex(body)},
                           {"size", static_cast<long long>(body.size())},
                           {"download_url", server.base_url() + "/download/setup.exe"},
                           {"expires_at", "2027-06-01T00:00:00+00:00"}});
  make();
  // The check at start runs on a delayed timer, so real time has to pass before settle() has a
  // worker to wait for. The single request counted below is that check, made before the box is
  // opened.
  pump(1300);
  settle();
  ASSERT_EQ(server.requests().size(), 1u);
  // The first window has already shown a box with this title, so the list is emptied to make the
  // next match a new one.
  boxes.clear();
  EXPECT_FALSE(app->open_update(false));
  ASSERT_TRUE(saw_box("版本信息"));
  EXPECT_NE(boxes.back().text.find("当前已是最新版本"), std::string::npos) << boxes.back().text;
}

// A verified installer of a newer version is a Windows setup program: here the
// window says it cannot be started and keeps running.
TEST_F(Window, AnUpdateThatCannotReplaceThisProgramKeepsItRunning) {
  testing::FakeUpdateServer server;
  update_key = server.public_key();
  const std::string body = "installer bytes";
  write_config(Json{{"update_base_url", server.base_url()}});
  server.set_manifest(Json{{"product", "Quorvantis"}, {"version", "1.11.0"}, {"sha256", foundation::sha256_hex(body)},
                           {"size", static_cast<long long>(body.size())},
                           {"download_url", server.base_url() + "/download/setup.exe"},
                           {"expires_at", "2027-06-01T00:00:00+00:00"}});
  server.set_downloads({{200, body}});
  // Has to be set before make(), which otherwise installs the recording double in place of the
  // window's own installer start.
  platform_installer = true;
  make();
  pump(1300);
  settle();
  answer_yes = true;
  // True means that the update was taken up, not that it succeeded. The failure comes later from
  // the worker, hence the settle() before the box is checked.
  ASSERT_TRUE(app->open_update(true));
  settle();
  ASSERT_TRUE(saw_box("更新失败"));
  EXPECT_EQ(boxes.back().text, "更新安装程序不可用");
  EXPECT_FALSE(app->closing());
}

TEST_F(Window, HybridExecutorsStayOnMt5AfterAVenueChange) {
  // Each value that the hybrid executors must override is set to something else here: both venues
  // to the exchange, the execution mode to ea and analysis_only to true. The symbol has to pass
  // through unchanged.
  write_config(Json{{"martingale_venue", "exchange"}, {"martingale_execution_mode", "ea"}, {"analysis_only", true},
                    {"pure_ai_venue", "exchange"}, {"trading_symbol", "XAUUSD.m"}});
  make();
  app->sync_hybrid_executor_configs();
  EXPECT_EQ(engines->martingale_copy.martingale_venue, "mt5");
  EXPECT_EQ(engines->martingale_copy.martingale_execution_mode, "ai_pending");
  EXPECT_FALSE(engines->martingale_copy.analysis_only);
  EXPECT_EQ(engines->trader_copy.pure_ai_venue, "mt5");
  EXPECT_EQ(engines->trader_copy.trading_symbol, "XAUUSD.m");
  EXPECT_TRUE(app->settings().analysis_only);  // the main settings keep their own values
}

TEST_F(Window, ExchangeMartingaleEnableRunsOnceInTheBackground) {
  write_config(Json{{"martingale_venue", "exchange"}});
  set_mode("martingale");
  make();
  engines->martingale_exchange.fail_with(std::nullopt);
  engines->martingale_exchange.hold_controls(true);  // the first start still runs at the second press
  // Both presses happen while the first start is held, so the second finds it still running. It
  // gets the waiting message, and the journal shows one enable after the release.
  app->enable_smart_trading();
  app->enable_smart_trading();
  EXPECT_EQ(app->var("message"), "正在连接交易所并校验账户，请稍候");
  engines->martingale_exchange.hold_controls(false);
  settle();
  EXPECT_EQ(engines->journal.count("martingale_exchange.enable_smart"), 1);
  EXPECT_EQ(app->var("message"), "交易所马丁智能交易已开启，正在准备首次分析");
}

TEST_F(Window, ModeSwitchRefusesWhileTradingAndRelabelsAfterASwitch) {
  set_mode("pure_ai");
  make();
  engines->pure_ai.set_on(true);
  app->toggle_trading_mode("hybrid");
  settle();
  ASSERT_TRUE(saw_box("无法切换模式"));
  EXPECT_EQ(boxes.back().text, "请先关闭当前模式的智能交易，再切换模式");
  // A refusal must leave the drawn switch and the router in agreement. If the widget moved on the
  // click alone, the screen would name a mode that is not running.
  EXPECT_EQ(app->mode_switch()->mode(), "pure_ai");
  EXPECT_EQ(app->router().active_mode(), "pure_ai");

  engines->pure_ai.set_on(false);
  app->toggle_trading_mode("hybrid");
  settle();
  EXPECT_EQ(app->mode_switch()->mode(), "hybrid");
  EXPECT_EQ(app->var("mode"), "混合模式待启动");
  EXPECT_EQ(app->var("message"), "已切换到混合模式；其他模式不会同时运行");
  // The mode is also read back from disk, since that file decides which mode the next start takes.
  EXPECT_EQ(foundation::read_json_file(dir / "data/active_mode.json")["active_mode"], "hybrid");
  // A click position picks the mode; the widget waits for the switch to succeed.
  EXPECT_EQ(TradingModeSwitch::mode_at(335), "hybrid");
  EXPECT_EQ(TradingModeSwitch::mode_at(0), "martingale");
  // The positions are checked through a static function, so no click is needed. 112 already
  // belongs to the second mode.
  EXPECT_EQ(TradingModeSwitch::mode_at(112), "pure_ai");
}

TEST_F(Window, ClearDisplayAndDailyFolder) {
  set_mode("martingale");
  make();
  app->clear_runtime_display();
  EXPECT_EQ(app->var("message"), "清除界面状态仅用于交易员模式");
  // The refusal outside trader mode comes before any call to the engine.
  EXPECT_EQ(engines->journal.count("pure_ai.clear_display_history"), 0);
  app->open_daily_reviews();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened.back(), dir / "reviews");
  EXPECT_TRUE(fs::is_directory(dir / "reviews"));
  app.reset();

  set_mode("pure_ai");
  make();
  // Makes the engine refuse the clear. The panel must then keep its text: resetting the display
  // before the engine agrees would hide history that still exists.
  engines->clear_refusal = "交易员模式仍有持仓，不能清除";
  app->clear_runtime_display();
  settle();
  EXPECT_TRUE(saw_box("操作失败"));
  EXPECT_NE(app->var("decision"), "尚未分析");
  engines->clear_refusal.reset();
  app->clear_runtime_display();
  settle();
  EXPECT_EQ(app->var("decision"), "尚未分析");
  EXPECT_EQ(app->var("ai_summary_1"), "尚无本次会话记录");
  EXPECT_EQ(app->var("message"), "界面历史状态已清除");
}

// The button opens the folder the knowledge base reads, made when missing.
TEST_F(Window, SharedKnowledgeButtonOpensTheKnowledgeBaseFolder) {
  make();
  RoundedButton* button = nullptr;
  // Searches through QWidget and a dynamic_cast, so the search asks nothing of RoundedButton's
  // meta-object. The button is recognised by its text, and changing that label means changing this
  // test.
  for (QWidget* widget : app->findChildren<QWidget*>()) {
    auto* candidate = dynamic_cast<RoundedButton*>(widget);
    if (candidate && candidate->text() == "共享知识库") button = candidate;
  }
  ASSERT_NE(button, nullptr);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // sendEvent delivers the press before it returns, so the opened folder can be checked at once
  // without pumping.
  QCoreApplication::sendEvent(button, &press);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened.back(), dir / "shared_knowledge");
  EXPECT_TRUE(fs::is_directory(dir / "shared_knowledge"));
}

TEST_F(Window, CloseHideShowAndExit) {
  make();
  QCloseEvent request;
  // The event is sent directly so that its accepted flag can be read afterwards. The window must
  // turn it down and open the dialog; accepting it would close the window without asking.
  QCoreApplication::sendEvent(app.get(), &request);
  EXPECT_FALSE(request.isAccepted());
  ASSERT_NE(app->close_dialog(), nullptr);
  EXPECT_EQ(app->close_dialog()->windowTitle().toStdString(), "关闭 Quorvantis");
  // On MT5 the note names MT5.
  bool mt5_note = false;
  for (QLabel* label : app->close_dialog()->findChildren<QLabel*>()) {
    mt5_note = mt5_note || label->text() == "完全退出只停止 Quorvantis 总控，不会自动关闭 MT5 或处理持仓。";
  }
  EXPECT_TRUE(mt5_note);

  app->show();
  app->minimize_to_background();
  pump(20);
  EXPECT_TRUE(app->isHidden());
  EXPECT_FALSE(app->closing());
  // One pending request is enough: the poll uses it up and brings the hidden window back.
  show_asked = true;
  app->poll_show_event();
  EXPECT_FALSE(app->isHidden());

  // A second exit during the first must do nothing more, which the stop counts of 1 below confirm.
  app->exit_application();
  app->exit_application();
  EXPECT_TRUE(app->closing());
  // The engines stop off the window's thread; the window closes once they have.
  for (int i = 0; i < 1000 && !app->exited(); ++i) pump(10);
  ASSERT_TRUE(app->exited());
  EXPECT_EQ(engines->journal.count("pure_ai.stop"), 1);
  EXPECT_EQ(engines->journal.count("hybrid.stop"), 1);
  const auto entries = engines->journal.entries();
  // Checks the stop order by neighbouring entries from pure_ai.stop on: exchange,
  // martingale_exchange, then hybrid. An entry written between two of these stops would fail the
  // test as well.
  const auto first = std::find(entries.begin(), entries.end(), "pure_ai.stop");
  ASSERT_NE(first, entries.end());
  EXPECT_EQ(*(first + 1), "exchange.stop");
  EXPECT_EQ(*(first + 2), "martingale_exchange.stop");
  EXPECT_EQ(*(first + 3), "hybrid.stop");
  // After the exit no further delayed call is accepted, so no callback can run into engines that
  // have stopped.
  EXPECT_FALSE(app->safe_after(0, [] {}));
}

TEST_F(Window, UpdateDotAndItsGate) {
  make();
  EXPECT_EQ(app->update_dot_colour().toStdString(), "#52657d");
  EXPECT_FALSE(app->open_update(false));
  EXPECT_TRUE(saw_box("版本信息"));
  app->set_available_update(Json{{"version", "9.9.9"}});
  EXPECT_EQ(app->update_dot_colour().toStdString(), "#ef5268");
  EXPECT_NE(app->version_button()->text().toStdString().find(" · 新版"), std::string::npos);
  // An offer alone is not enough: with any trading on, here the hybrid engine, the update is
  // refused and its own box says so.
  engines->hybrid.set_on(true);
  EXPECT_FALSE(app->open_update(false));
  EXPECT_TRUE(saw_box("暂不能更新"));
  // With an offer and trading on, closing asks, is refused and then offers the close dialog.
  answer_yes = true;
  app->confirm_window_close();
  EXPECT_TRUE(saw_box("发现新版本"));
  EXPECT_NE(app->close_dialog(), nullptr);
  // While an update runs, the close request is answered with another box, in place of the offer
  // seen before.
  app->set_update_busy(true);
  boxes.clear();
  app->confirm_window_close();
  EXPECT_TRUE(saw_box("正在更新"));
}

TEST_F(Window, UpdateCheckAtStartAndAVerifiedInstall) {
  testing::FakeUpdateServer server;
  update_key = server.public_key();
  const std::string body = "installer bytes";
  // Builds manifests that differ only in the version, so the two starts below differ in nothing
  // else the server says.
  auto manifest = [&](const std::string& version) {
    return Json{{"product", "Quorvantis"}, {"version", version}, {"sha256", foundation::sha256_hex(body)},
                {"size", static_cast<long long>(body.size())},
                {"download_url", server.base_url() + "/download/setup.exe"}, {"expires_at", "2027-06-01T00:00:00+00:00"}};
  };
  write_config(Json{{"update_base_url", server.base_url()}});
  server.set_manifest(manifest("0.0.0-rc1"));  // equal to the current 0.0.0: no offer
  make();
  pump(1300);
  settle();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(app->update_dot_colour().toStdString(), "#52657d");
  app.reset();

  server.set_manifest(manifest("1.11.0"));
  // The first download answer is a 404 and the second is the body. The first install below still
  // gets as far as starting the installer, so one failed answer must not end the attempt.
  server.set_downloads({{404, ""}, {200, body}});
  make();
  pump(1300);
  settle();
  EXPECT_EQ(app->update_dot_colour().toStdString(), "#ef5268");
  EXPECT_EQ(app->version_button()->text().toStdString(), "v0.0.0 · 新版");
  // The installer cannot start: the offer stays and the button says so again.
  installer_refusal = "更新安装程序不可用";
  answer_yes = true;
  EXPECT_TRUE(app->open_update(false));
  EXPECT_FALSE(app->open_update(false));  // while downloading nothing more happens
  settle();
  ASSERT_TRUE(saw_box("更新失败"));
  EXPECT_EQ(boxes.back().text, "更新安装程序不可用");
  EXPECT_EQ(app->version_button()->text().toStdString(), "v0.0.0 · 新版");
  EXPECT_FALSE(app->closing());
  // A started installer ends the program like a full exit.
  installer_refusal.reset();
  EXPECT_TRUE(app->open_update(true));
  settle();
  // The refused start and this one make two entries. The file handed over is compared byte for
  // byte with what the server sent.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(testing::read_text(started.back()), body);
  EXPECT_TRUE(app->closing());
  for (int i = 0; i < 1000 && !app->exited(); ++i) pump(10);
  ASSERT_TRUE(app->exited());
  EXPECT_EQ(engines->journal.count("hybrid.stop"), 1);
}

TEST_F(Window, GuideOpensUntilFinishedAndWritesItsMarker) {
  // Without the marker the guide opens by itself after a short delay, which the pump below waits
  // out.
  fs::remove(dir / "private/onboarding.json");
  make();
  pump(900);
  GuideWindow* guide = app->guide();
  ASSERT_NE(guide, nullptr);
  EXPECT_FALSE(guide->back_button()->isEnabled());
  // The guide starts on step 1, so six presses lead to step 7 of 9, the one with the warning. The
  // next press clears it, the next reaches the last step with its own button text, and the ninth
  // finishes and writes the marker.
  for (int i = 0; i < 6; ++i) guide->next();
  EXPECT_EQ(guide->progress().toStdString(), "步骤 7 / 9");
  EXPECT_NE(guide->warning().toStdString().find("500美元"), std::string::npos);
  guide->next();
  EXPECT_TRUE(guide->warning().isEmpty());
  guide->next();
  EXPECT_EQ(guide->next_button()->text().toStdString(), "我知道了");
  guide->next();
  EXPECT_EQ(read_text(dir / "private/onboarding.json"), R"({"completed": true, "guide_version": 6})");
  EXPECT_TRUE(onboarding_completed(dir.path()));

  // Help mode never writes a marker.
  fs::remove(dir / "private/onboarding.json");
  GuideWindow help(nullptr, dir.path(), false, dir / "install/mql5");
  // Nine presses finished the guide above, so the same nine here go through to the end; the
  // missing file is not due to stopping early.
  for (int i = 0; i < 9; ++i) help.next();
  EXPECT_FALSE(fs::exists(dir / "private/onboarding.json"));

  // The marker counts when completed is a real true and guide_version is a number of at least 6. A
  // lower version, the number or the flag as a string, and JSON that is no object all mean not
  // finished; 7 is accepted.
  const std::pair<const char*, bool> markers[] = {{R"({"completed": true, "guide_version": 5})", false},
                                                  {R"({"completed": true, "guide_version": "6"})", false},
                                                  {R"({"completed": "true", "guide_version": 6})", false},
                                                  {"[1]", false},
                                                  {R"({"completed": true, "guide_version": 7})", true}};
  for (const auto& [text, completed] : markers) {
    write_text(dir / "private/onboarding.json", text);
    EXPECT_EQ(onboarding_completed(dir.path()), completed) << text;
  }
}

TEST_F(Window, GuideCopiesShippedProgramsOrSaysWhy) {
  write_config(Json{{"mt5_data_dir", (dir / "mt5").string()}});
  GuideWindow guide(nullptr, dir.path(), false, dir / "install/mql5");
  // Nothing has been shipped into the install folder yet, so the failure has to name the missing
  // file. The bridge file written next lets the second install succeed.
  guide.install_ea();
  ASSERT_TRUE(saw_box("安装失败"));
  EXPECT_NE(boxes.back().text.find("EA.ex5"), std::string::npos);
  write_text(dir / "install/mql5/PelloravineBridge.ex5", "compiled");
  guide.install_bridge();
  EXPECT_TRUE(saw_box("安装完成"));
  EXPECT_EQ(read_text(dir / "mt5/MQL5/Services/PelloravineBridge.ex5"), "compiled");
}

TEST_F(Window, ShippedBridgeIsStagedOnlyWhenNewer) {
  const fs::path mt5 = dir / "mt5";
  write_config(Json{{"mt5_data_dir", mt5.string()}});
  make();
  // The check follows make() without a pump, so staging is decided while the window is built. The
  // missing folder must not be created either.
  EXPECT_FALSE(app->bridge_update_staged());  // no MQL5 folder: exchange-only use
  EXPECT_FALSE(fs::exists(mt5));
  EXPECT_NE(app->programs_notice().toStdString().find("PelloravineBridge.ex5、EA.ex5"), std::string::npos);
  app.reset();

  fs::create_directories(mt5 / "MQL5");
  write_text(dir / "install/mql5/PelloravineBridge.ex5", "new build");
  make();
  EXPECT_TRUE(app->bridge_update_staged());
  EXPECT_EQ(app->programs_notice().toStdString().find("PelloravineBridge"), std::string::npos);
  EXPECT_EQ(read_text(mt5 / "MQL5/Services/PelloravineBridge.ex5"), "new build");
  // The copy goes through a neighbouring file with the ending .updating, and a finished staging
  // leaves none behind.
  EXPECT_FALSE(fs::exists(mt5 / "MQL5/Services/PelloravineBridge.ex5.updating"));
  pump(750);
  ASSERT_TRUE(saw_box("新版桥接程序已自动安装"));
  EXPECT_NE(boxes.back().text.find("当前桥接服务未运行"), std::string::npos);
  app.reset();

  // The next start finds the same bytes already in place. The list is cleared because the box from
  // the first start would otherwise make the last check fail.
  boxes.clear();
  make();
  EXPECT_FALSE(app->bridge_update_staged());
  pump(750);
  EXPECT_FALSE(saw_box("新版桥接程序已自动安装"));
}

TEST_F(Window, DailyReviewTriggerOnTheManualClock) {
  set_mode("martingale");
  make();
  const fs::path review = dir / "reviews/2026-12-26_AI3_end_of_day_summary.json";
  write_text(review, "{}");
  engines->reviewer.written = review;
  engines->martingale.set_on(true);
  engines->martingale.set_state({{"analysis_completed_at", kSixBeijing - 200}, {"next_analysis_at", kSixBeijing + 600}});
  // One second before the boundary nothing may run. At exactly 06:00:00 the review for 26 December
  // is requested: the date in the key is the day before the Beijing date of the 27th.
  clock.set(kSixBeijing - 1);  // 05:59:59 Beijing
  pass();
  EXPECT_EQ(engines->journal.count("reviewer.run(2026-12-26)"), 0);
  clock.set(kSixBeijing);
  pass();
  settle();
  EXPECT_EQ(engines->journal.count("reviewer.request(2026-12-26)"), 1);
  EXPECT_EQ(app->last_ai3_day(), (dir / "reviews").string() + "|2026-12-26");
  // A further pass at the same time must not run the review again, because the folder and day are
  // stored as done.
  pass();
  settle();
  EXPECT_EQ(engines->journal.count("reviewer.run(2026-12-26)"), 1);  // done for this key

  // No file written: a retry only after ten minutes.
  app.reset();
  // A new set of doubles starts with an empty journal, so the counts begin again at zero. The
  // reviewer's written path is not set this time, which is how it reports that no file was made.
  make();
  engines->martingale.set_on(true);
  engines->martingale.set_state({{"analysis_completed_at", kSixBeijing - 200}, {"next_analysis_at", 0}});
  clock.set(kSixBeijing);
  pass();
  settle();
  EXPECT_EQ(engines->journal.count("reviewer.request(2026-12-26)"), 1);
  EXPECT_DOUBLE_EQ(app->next_ai3_retry_at(), kSixBeijing + 600);
  // 599 seconds after the attempt is one short of the retry time, so the run count stays at 1. The
  // single second added next reaches exactly 600 and lets the second run through.
  clock.advance(599);
  pass();
  settle();
  EXPECT_EQ(engines->journal.count("reviewer.run(2026-12-26)"), 1);
  clock.advance(1);
  pass();
  settle();
  EXPECT_EQ(engines->journal.count("reviewer.run(2026-12-26)"), 2);

  // Out of session with the claim used: no request, and the key is not tried again.
  app.reset();
  make();
  engines->reviewer.session = false;
  engines->reviewer.claim = false;
  engines->martingale.set_on(true);
  engines->martingale.set_state({{"analysis_completed_at", kSixBeijing - 200}, {"next_analysis_at", 0}});
  clock.set(kSixBeijing + 700);
  pass();
  settle();
  EXPECT_EQ(engines->journal.count("reviewer.request(2026-12-26)"), 0);
  // Another 700 seconds is well past the ten-minute retry used above. The count of 1 therefore
  // shows that the key is closed, not that the retry is still waiting.
  clock.advance(700);
  pass();
  settle();
  EXPECT_EQ(engines->journal.count("reviewer.run(2026-12-26)"), 1);
}

TEST_F(Window, UnavailableEnginesOverTheFakeBridgeService) {
  // The idle stand-ins of the engines not in this build, with the
  // application's own MT5 bridge reading the fake bridge service's mailbox.
  setenv("APPDATA", (dir / "appdata").c_str(), 1);
  // The path has to match where the window's own bridge looks below APPDATA. The folder is made
  // and the service synced before the window exists, so its first pass already finds a live
  // mailbox.
  const fs::path mailbox = dir / "appdata/MetaQuotes/Terminal/Common/Files/PelloravineBridge";
  fs::create_directories(mailbox);
  testing::FakeMt5Service service(mailbox, foundation::system_clock());
  service.start();
  ASSERT_TRUE(service.sync());
  // No clock and no bridge are given here, unlike in make(), so the window uses its own.
  AppOptions options;
  options.root = dir.path();
  options.install_root = dir / "install";
  options.maximize = false;
  options.factory = testing::make_unavailable_engines;
  App window(std::move(options));
  // The first pass's background step reads the bridge; the next pass shows it.
  window.refresh_pass();
  window.wait_for_workers();
  window.refresh_pass();
  window.wait_for_workers();
  EXPECT_EQ(window.var("bridge"), "在线");
  EXPECT_EQ(window.var("mt5"), "MT5 · XAUUSDc");
  EXPECT_NE(window.var("message").find("此版本未包含交易员引擎"), std::string::npos);
  // A bridge that answers is not enough to trade: without a configured MT5 the start is still
  // refused.
  window.enable_smart_trading();
  window.wait_for_workers();
  EXPECT_NE(window.var("message").find("当前未配置MT5"), std::string::npos) << window.var("message");
  service.stop();
}

}  // namespace
}  // namespace qv::shell

int main(int argc, char** argv) {
  // Discovery runs this program too: it needs no display either.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Must exist before any widget is made, and after the platform variable is set, since Qt picks
  // its platform here. The variable is set without overwriting, so a platform chosen by the caller
  // stays in force.
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
