// The main window's AI cards and log window, and the settings dialog it opens
// with the account and experience managers, against recording engines offscreen.
#include "shell/app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QElapsedTimer>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "operator/account_manager_window.h"
#include "operator/assistant_window.h"
#include "operator/experience_window.h"
#include "operator/settings_dialog.h"
#include "shell/dialogs.h"
#include "shell/widgets.h"
#include "support/fake_ai_provider.h"
#include "support/fake_binance.h"
#include "support/gui_engines.h"
#include "support/httplib_client.h"
#include "support/temp_dir.h"
#include "venues/exchange_accounts.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// 2026-12-27 06:00:00 Beijing.
constexpr double kSixBeijing = 1798322400.0;

// Runs the event loop for at least ms of wall time. A result posted by a worker thread reaches the
// GUI objects only while this thread handles events, and the short sleep between rounds leaves the
// workers time to run.
void pump(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The windows here have no meta object of their own, so findChild cannot tell them apart.
template <class T>
T* find_window(QObject& parent) {
  // findChildren searches the whole tree below the parent, so a nested window is found too. The
  // first object that casts to T wins, and a parent without one gives nullptr, which callers must
  // check.
  for (QObject* child : parent.findChildren<QObject*>()) {
    if (auto* found = dynamic_cast<T*>(child)) return found;
  }
  return nullptr;
}

std::string text(const QLabel* label) { return label->text().toStdString(); }

// Presses the window's button with this caption; fails when there is none.
bool press(QWidget& window, const QString& caption) {
  // The button class has no meta object of its own, so findChildren cannot tell it apart.
  for (QWidget* widget : window.findChildren<QWidget*>()) {
    // A child that is not a RoundedButton gives a null cast and is skipped, as is one whose
    // caption differs. If two buttons share a caption, the first one found takes the press.
    auto* button = dynamic_cast<RoundedButton*>(widget);
    if (!button || button->text() != caption) continue;
    // Only a press is sent, with no release, so the tests that use this need a button that acts on
    // the press itself. sendEvent delivers before it returns, so callers can check the effect at
    // once.
    QMouseEvent event(QEvent::MouseButtonPress, QPointF(4, 4), QPointF(4, 4), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(button, &event);
    return true;
  }
  return false;
}

// The recording engines, with the trader's role logs in a folder of the test.
class ViewsEngineSet : public testing::GuiEngineSet {
 public:
  ViewsEngineSet(const fs::path& root, fs::path trader_logs) : GuiEngineSet(root), trader_logs_(std::move(trader_logs)) {}
  // Only pure_ai gets a snapshot plan, rooted at the ai3 folder of the trader logs. Each other
  // engine gets none, which is what the martingale half of the AI3 test depends on.
  std::optional<operator_ui::AiSnapshotPlan> ai_snapshot_plan(ActiveEngine engine) override {
    if (engine == ActiveEngine::pure_ai) return operator_ui::AiSnapshotPlan::trader(trader_logs_ / "ai3");
    return std::nullopt;
  }
  // The two scopes differ in shape as well as in folder: pure_ai takes .txt evidence from ai2,
  // while martingale takes its evidence from journal and names a separate ai3 root. Other engines
  // have no scope.
  std::optional<operator_ui::AssistantScope> assistant_scope(ActiveEngine engine) override {
    if (engine == ActiveEngine::pure_ai) {
      return operator_ui::AssistantScope{
          .role_log_root = trader_logs_, .evidence_dir = trader_logs_ / "ai2", .evidence_suffix = ".txt"};
    }
    if (engine == ActiveEngine::martingale) {
      return operator_ui::AssistantScope{.role_log_root = ladder_logs(), .evidence_dir = ladder_logs() / "journal",
                                         .ai3_root = ladder_logs() / "ai3"};
    }
    return std::nullopt;
  }
  // A sibling of the trader's folder: with dir/trader_logs this gives dir/ladder_logs. Tests that
  // write ladder files must use that same name.
  fs::path ladder_logs() const { return trader_logs_.parent_path() / "ladder_logs"; }

 private:
  fs::path trader_logs_;
};

class AppViews : public ::testing::Test {
 protected:
  // The zone and the files are put in place before a test calls make(), so the App is built over a
  // finished data root.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    write_text(dir / "config.json",
               foundation::to_json_text(Json{{"trading_symbol", "XAUUSDc"}, {"account_currency", "USD"}}));
    write_text(dir / "private/onboarding.json", R"({"completed": true, "guide_version": 6})");
    // Each box is answered with false and only its title is kept, so a message box cannot hold up
    // a test by waiting for a click.
    set_box_handler([this](BoxKind, const std::string& title, const std::string&) {
      boxes.push_back(title);
      return false;
    });
  }
  // The App goes first because it may still use the handler, and the handler captures this
  // fixture. Clearing it afterwards keeps a later test from calling into a fixture that is gone.
  void TearDown() override {
    app.reset();
    set_box_handler({});
  }
  // Tests call this before make(), so that the App finds the mode file when it is built.
  void set_mode(const std::string& mode) {
    write_text(dir / "data/active_mode.json", foundation::to_json_text(Json{{"active_mode", mode}}));
  }
  // Fills in what each test shares and leaves the rest of the options as the caller set them, such
  // as the protector or the venue's HTTP client. The root, clock, bridge and factory given by a
  // caller are overwritten.
  void make(AppOptions options = {}) {
    options.root = dir.path();
    options.install_root = dir / "install";
    options.factory = [this](const EngineContext& context) {
      // The set is owned by whoever called the factory; the fixture keeps a plain pointer so that
      // tests can feed engine states. Tests use it straight after make(), so the factory has to
      // run while the App is being built.
      auto set = std::make_unique<ViewsEngineSet>(context.root, dir / "trader_logs");
      engines = set.get();
      return set;
    };
    options.clock = &clock;
    options.bridge = &bridge;
    options.mt5_common_files = dir / "common";
    options.open_folder = [](const fs::path&) {};
    options.maximize = false;
    app = std::make_unique<App>(std::move(options));
  }
  // One refresh, followed by a wait for the workers it started. Results that arrive through the
  // event loop need a pump() and often a second pass before they show.
  void pass() {
    app->refresh_pass();
    app->wait_for_workers();
  }

  // The App is given pointers to clock and bridge and works inside dir, so those are declared
  // before it and outlive it.
  testing::TempDir dir;
  foundation::ManualClock clock{kSixBeijing};
  testing::GuiBridge bridge;
  // Not owned. It dangles after app.reset() until the next make() sets it again.
  ViewsEngineSet* engines = nullptr;
  std::vector<std::string> boxes;
  std::unique_ptr<App> app;
};

// The bullish share of 0.55 beats the bearish 0.45, which is where the 看涨（55%） in the forecast
// checks comes from; the summary supplies the text after the bar.
const Json kBullishAi1 = {
    {"summary", "多头结构"},
    {"scenario_probabilities",
     {{"bullish_continuation_probability", 0.55}, {"bearish_continuation_probability", 0.45}}}};

// Each mode's engine keeps its answers under its own key; the cards and the
// forecast follow the active engine's state.
TEST_F(AppViews, CardsAndForecastFollowTheActiveEngine) {
  // A null ai2_card means that the AI2 card is not checked for that mode.
  struct Case {
    const char* mode;
    Json state;
    const char* ai2_card;
    const char* ai4_card;
  };
  // The pure_ai state nests its answers under last_ai, the other two under ai. The hybrid AI4
  // answer also names its source, and the card must put that name in front: 混合马丁 becomes the
  // prefix of 收紧止损保护.
  const Case cases[] = {
      {"pure_ai",
       Json{{"last_ai", {{"ai1", kBullishAi1}, {"ai2", {{"action", "PAUSE_EA"}}}}},
            {"last_ai_times", {{"ai1", "2026-12-26T21:50:00Z"}}}},
       "暂停观察", "等待交易员模式持仓管理评估"},
      {"martingale", Json{{"ai", {{"ai1", kBullishAi1}, {"ai2", {{"action", "PAUSE_EA"}}}, {"ai4", {{"action", "MOVE_STOP"}}}}}},
       "暂停观察", "收紧止损保护"},
      {"hybrid", Json{{"ai", {{"ai1", kBullishAi1}, {"ai4", {{"action", "MOVE_STOP"}, {"_hybrid_source", "混合马丁"}}}}}},
       nullptr, "混合马丁：收紧止损保护"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    set_mode(c.mode);
    make();
    // Only the engine of the active mode receives a state, so cards filled from a different engine
    // would fail the checks below.
    if (std::string(c.mode) == "pure_ai") engines->pure_ai.set_state(c.state);
    if (std::string(c.mode) == "martingale") engines->martingale.set_state(c.state);
    if (std::string(c.mode) == "hybrid") engines->hybrid.set_state(c.state);
    operator_ui::AiCardsPanel* cards = app->ai_views()->cards();
    ASSERT_NE(cards, nullptr);
    EXPECT_TRUE(app->isAncestorOf(cards)) << "in the window's AI box";
    EXPECT_EQ(text(cards->card("AI1")), "尚无记录") << "nothing before the first pass";
    pass();
    EXPECT_EQ(text(cards->card("AI1")), "多头结构");
    if (c.ai2_card) {
      EXPECT_EQ(text(cards->card("AI2")), c.ai2_card);
    }
    EXPECT_EQ(text(cards->card("AI4")), c.ai4_card);
    // The day direction and the forecast come from the same AI1 answer; the forecast only adds the
    // 今日剩余走势 prefix, and the label repeats the variable's text.
    EXPECT_EQ(app->var("day_direction"), "看涨（55%）｜多头结构");
    EXPECT_EQ(app->var("expected_forecast"), "今日剩余走势：看涨（55%）｜多头结构");
    EXPECT_EQ(text(app->forecast_label()), "今日剩余走势：看涨（55%）｜多头结构");
    EXPECT_TRUE(app->forecast_label()->styleSheet().contains("#4ade80"));
    // Without this, the assignment in make() would build the new App before destroying the old
    // one, and two of them would share one data root for a while.
    app.reset();
  }
}

TEST_F(AppViews, TheTraderAi3ReviewComesFromItsLogFolder) {
  // Two files with different summaries lie in the folder. Only the .txt one may reach the card, so
  // a reader that took the .json as well could show the wrong review.
  write_text(dir / "trader_logs/ai3/old.txt", R"({"summary": "旧复盘"})");
  write_text(dir / "trader_logs/ai3/other.json", R"({"summary": "不是交易员复盘"})");
  set_mode("pure_ai");
  make();
  pass();
  // The snapshot is read in the background: the first pass asks for it, wait_idle() lets the read
  // end, pump() delivers posted results, and the second pass draws the card.
  app->ai_views()->snapshot().wait_idle();
  pump(20);
  pass();
  EXPECT_EQ(text(app->ai_views()->cards()->card("AI3")), "旧复盘");
  app.reset();

  // The trader's review is still on disk here, so the empty-card text proves that the folder was
  // left unread and not that it was missing.
  set_mode("martingale");
  make();
  pass();
  app->ai_views()->snapshot().wait_idle();
  pump(20);
  pass();
  EXPECT_EQ(text(app->ai_views()->cards()->card("AI3")), "尚无AI3复盘") << "the trader's folder is not the ladder's";
}

TEST_F(AppViews, TheLogButtonShowsAndHidesTheNewestOutputs) {
  set_mode("martingale");
  make();
  engines->martingale.set_state(Json{{"ai", {{"ai1", kBullishAi1}, {"ai2", {{"action", "PAUSE_EA"}}}}}});
  app->show();
  pass();
  // The log window is made on the first press, so there is none after a plain pass.
  EXPECT_EQ(app->ai_views()->log_window(), nullptr);
  ASSERT_TRUE(press(*app, "四AI日志"));
  operator_ui::AiLogWindow* window = app->ai_views()->log_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_NE(window->tab("AI1")->toPlainText().toStdString().find("多头结构"), std::string::npos);

  // The new state replaces the old one while the window is open; no press is needed for the tab to
  // change.
  engines->martingale.set_state(Json{{"ai", {{"ai1", {{"summary", "空头结构"}}}}}});
  pass();
  EXPECT_NE(window->tab("AI1")->toPlainText().toStdString().find("空头结构"), std::string::npos)
      << "a pass rewrites the shown tabs";
  // The second press must hide the window and not delete it, since the old pointer is still used
  // on the next line.
  ASSERT_TRUE(press(*app, "四AI日志"));
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(app->ai_views()->log_window_visible());
}

// The settings dialog opened from the window: its account manager stores an
// account checked against the venue, and its experience manager opens.
TEST_F(AppViews, SettingsDialogReachesTheAccountAndExperienceManagers) {
  foundation::ManualClock venue_clock{1767000000.0};
  testing::FakeBinance binance("good-key", "good-secret", venue_clock, 1);
  // The same protector goes to the App and to the stores opened further down, so that what the
  // dialog encrypts can be decrypted by the test.
  foundation::SecretProtector protector(dir / "keys", foundation::MachineIdentity{"id", "user", "/home/u", "host"});
  QDialog* shown = nullptr;
  AppOptions options;
  options.protector = &protector;
  options.venue_http = testing::make_test_http_client();
  options.venue_base_urls = binance.base_urls();
  // Keeps a pointer to the dialog and returns at once, so the test can drive it without a modal
  // loop. The dialog is borrowed, not owned.
  options.show_settings = [&](QDialog& dialog) { shown = &dialog; };
  set_mode("pure_ai");
  make(std::move(options));
  app->open_settings();
  ASSERT_NE(shown, nullptr);
  // The cast is unchecked and relies on open_settings() passing a SettingsDialog.
  auto* dialog = static_cast<operator_ui::SettingsDialog*>(shown);

  dialog->findChild<QPushButton*>("trader_accounts")->click();
  auto* manager = find_window<operator_ui::AccountManagerWindow>(*dialog);
  ASSERT_NE(manager, nullptr) << "the dialog has an account store";
  manager->name()->setText("Main");
  manager->api_key()->setText("good-key");
  manager->api_secret()->setText("good-secret");
  // The venue check runs on a worker. join_workers() waits for it to end, and pump() then lets its
  // result reach the window.
  manager->create();
  manager->join_workers();
  pump(20);
  // A fresh store over the same folder reads what was written to disk, independent of anything the
  // manager window holds in memory.
  const auto stored = venues::ExchangeAccountStore(
                          dir.path(), [&](const std::string& s) { return protector.protect(s); },
                          [&](const std::string& s) { return protector.unprotect(s); })
                          .list();
  ASSERT_EQ(stored.size(), 1u) << manager->result()->text().toStdString();
  EXPECT_EQ(stored[0].name, "Main");
  EXPECT_EQ(stored[0].exchange, "binance");
  // The new account is chosen in the trader section; "刷新品种" reads its venue's catalogue.
  dialog->refresh_trader_symbols();
  dialog->join_workers();
  pump(20);
  // rfind with position 0 equals 0 only when the text starts with 已读取, so a failure message in the
  // status line fails here and is printed.
  EXPECT_EQ(dialog->status_line()->text().toStdString().rfind("已读取", 0), 0u)
      << dialog->status_line()->text().toStdString();
  EXPECT_FALSE(dialog->trader_catalog().empty());

  manager->api_key()->setText("bad-key");
  manager->name()->setText("Second");
  manager->create();
  manager->join_workers();
  pump(20);
  EXPECT_EQ(venues::ExchangeAccountStore(
                dir.path(), [&](const std::string& s) { return protector.protect(s); },
                [&](const std::string& s) { return protector.unprotect(s); })
                .list()
                .size(),
            1u)
      << "a key the venue refuses is not stored";

  dialog->findChild<QPushButton*>("experience")->click();
  pump(20);
  EXPECT_NE(find_window<operator_ui::ExperienceWindow>(*dialog), nullptr);
}

// The assistant button opens the chat; its answer is built from the active
// engine's outputs and the scope's logs in the data root.
TEST_F(AppViews, TheAssistantAnswersWithTheActiveEnginesEvidence) {
  testing::FakeAiProvider provider;
  provider.set_default_answer(Json{{"answer", "当前在等待回踩确认。"}}.dump());
  foundation::SecretProtector protector(dir / "keys", foundation::MachineIdentity{"id", "user", "/home/u", "host"});
  // The provider settings are saved through the protector that is later handed to the App; with a
  // different one the API key could not be read back.
  foundation::save_secret_json(dir / "private/provider.json",
                               Json{{"provider", {{"name", "fake"},
                                                  {"base_url", provider.base_url() + "/v1"},
                                                  {"model", "assistant-model"},
                                                  {"api_key", "sk-test"},
                                                  {"api_format", "openai_chat"}}}},
                               protector);
  // One log file for each mode's scope. Its text can reach the request only through the folder
  // that assistant_scope() names.
  write_text(dir / "trader_logs/ai1/a.json", R"({"summary": "交易员日志AI1记录"})");
  write_text(dir / "ladder_logs/ai3/review.json", R"({"summary": "马丁复盘记录"})");
  struct Case {
    const char* mode;
    Json state;
    std::vector<std::string> evidence;  // texts the request must carry
  };
  // Each case expects one text from the engine's state and one from a log file, so losing either
  // source fails the test.
  const Case cases[] = {
      {"pure_ai", Json{{"last_ai", {{"ai2", {{"action", "WAIT"}, {"reason", "交易员AI2等待回踩"}}}}}},
       {"交易员AI2等待回踩", "交易员日志AI1记录"}},
      {"martingale", Json{{"ai", {{"ai1", {{"summary", "马丁AI1结构"}}}}}}, {"马丁AI1结构", "马丁复盘记录"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    set_mode(c.mode);
    AppOptions options;
    options.protector = &protector;
    make(std::move(options));
    if (std::string(c.mode) == "pure_ai") engines->pure_ai.set_state(c.state);
    if (std::string(c.mode) == "martingale") engines->martingale.set_state(c.state);
    ASSERT_EQ(app->assistant_chat()->window(), nullptr);
    ASSERT_TRUE(press(*app, "AI 助手"));
    operator_ui::AssistantWindow* window = app->assistant_chat()->window();
    ASSERT_NE(window, nullptr) << "opened by the button";
    // The provider outlives the loop and keeps its requests, so the count is taken first and one
    // more is expected afterwards.
    const std::size_t before = provider.requests().size();
    window->entry()->setText("为什么现在没有开仓");
    emit window->entry()->returnPressed();
    app->assistant_chat()->wait_idle();
    // wait_idle() ends the background work, but the window stays busy until its event is handled.
    // The five-second limit turns a lost answer into a failed check and not a hang.
    QElapsedTimer timer;
    timer.start();
    while (window->busy() && timer.elapsed() < 5000) QCoreApplication::processEvents();
    ASSERT_FALSE(window->bubbles().empty());
    EXPECT_EQ(window->bubbles().back().role, "assistant");
    EXPECT_EQ(window->bubbles().back().text, "当前在等待回踩确认。");
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), before + 1);
    std::string context;  // the question's context document, as the provider got it
    // The last user message wins. Its content is itself JSON text, so it is parsed and dumped
    // again to let the search see plain characters where the request may have escaped them.
    for (const Json& m : requests.back().body["messages"]) {
      if (m.value("role", "") == "user") context = foundation::parse_json(m["content"].get<std::string>()).dump();
    }
    for (const std::string& text : c.evidence) EXPECT_NE(context.find(text), std::string::npos) << text;
    app.reset();
  }
}

}  // namespace
}  // namespace qv::shell
