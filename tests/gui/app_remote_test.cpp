// The main window as the Telegram bot sees it: the bot runs against the fake
// Bot API, its controls go through the window's drain queue to recording
// engines, and the status texts, curve photo and settings save use the
// window's own state.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "event_pump.h"
#include "foundation/clock.h"
#include "foundation/json.h"
#include "foundation/secret_store.h"
#include "operator/settings_dialog.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/widgets.h"
#include "support/fake_telegram.h"
#include "support/gui_engines.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using testing::FakeTelegram;
using testing::pump_until;
using testing::GuiEngineSet;
using testing::TelegramCall;
using testing::write_text;

const std::string kToken = "777:window-bot-token";
constexpr std::int64_t kOwner = 4242;
// 2026-12-27 12:00:00 Beijing.
constexpr double kNoon = 1798344000.0;

class Remote : public ::testing::Test {
 protected:
  Remote() : protector(dir / "keys", foundation::MachineIdentity{"id", "user", "/home/u", "host"}) {}

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    write_config(Json{{"trading_symbol", "XAUUSDc"}, {"account_currency", "USD"}});
    write_text(dir / "private/onboarding.json", R"({"completed": true, "guide_version": 6})");
    set_box_handler([this](BoxKind, const std::string& title, const std::string&) {
      boxes.push_back(title);
      return false;
    });
  }
  void TearDown() override {
    app.reset();
    set_box_handler({});
  }
  void write_config(const Json& config) { write_text(dir / "config.json", foundation::to_json_text(config)); }
  void set_mode(const std::string& mode) {
    write_text(dir / "data/active_mode.json", foundation::to_json_text(Json{{"active_mode", mode}}));
  }
  fs::path telegram_path() const { return dir / "private/telegram.json"; }
  void write_telegram(const Json& settings) { foundation::save_secret_json(telegram_path(), settings, protector); }
  Json stored_telegram() { return foundation::load_secret_json(telegram_path(), Json::object(), protector); }

  void make() {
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
    options.maximize = false;
    options.telegram_api_base = api_base.empty() ? fake.base_url() : api_base;
    options.telegram_options.long_poll_seconds = long_poll_seconds;
    options.telegram_options.retry_seconds = 0.05;
    options.protector = &protector;
    options.show_settings = [this](QDialog& dialog) { shown_settings = &dialog; };
    app = std::make_unique<App>(std::move(options));
  }
  // The bot has passed its backlog check and its first long poll is out.
  void bot_polling() { ASSERT_TRUE(pump_until([&] { return fake.calls("getUpdates").size() >= 2; })); }

  // Sends `update` and runs the window until `replies` more messages went out.
  std::vector<TelegramCall> exchange(const Json& update, std::size_t replies = 1) {
    const std::size_t before = fake.calls("sendMessage").size();
    fake.push(update);
    EXPECT_TRUE(pump_until([&] { return fake.calls("sendMessage").size() >= before + replies; }));
    auto sent = fake.calls("sendMessage");
    return {sent.begin() + static_cast<long>(before), sent.end()};
  }
  Json press(const std::string& data) { return FakeTelegram::callback(kOwner, "private", kOwner, "owner", data); }
  static std::string text_of(const TelegramCall& call) { return call.fields.at("text"); }

  testing::TempDir dir;
  foundation::SecretProtector protector;
  foundation::ManualClock clock{kNoon};
  testing::GuiBridge bridge;
  FakeTelegram fake{0.2};
  GuiEngineSet* engines = nullptr;
  std::vector<std::string> boxes;
  QDialog* shown_settings = nullptr;
  std::string api_base;
  double long_poll_seconds = 1;
  std::unique_ptr<App> app;
};

TEST_F(Remote, ClosingTheWindowDoesNotWaitForALongPoll) {
  FakeTelegram slow{6.0};
  api_base = slow.base_url();
  long_poll_seconds = 6;
  write_telegram(Json{{"BotToken", kToken}, {"AllowedChatId", std::to_string(kOwner)}});
  make();
  ASSERT_TRUE(pump_until([&] { return slow.calls("getUpdates").size() >= 2; }));
  app->exit_application();
  const auto started = std::chrono::steady_clock::now();
  app.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The bot that is still polling asks nothing more of the window.
  EXPECT_EQ(slow.calls("sendMessage").size(), 0u);
}

TEST_F(Remote, BindsItsOwnerAndRunsControlsOnTheWindow) {
  write_telegram(Json{{"BotToken", kToken}, {"AllowedUsername", "@Owner"}, {"AllowedChatId", ""}});
  set_mode("martingale");
  make();
  bot_polling();
  auto replies = exchange(FakeTelegram::message(kOwner, "private", kOwner, "owner", "/start", kNoon));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(text_of(replies[0]), "Pelloravine 已连接");
  EXPECT_EQ(replies[0].token, kToken);
  const Json stored = stored_telegram();
  EXPECT_EQ(stored["AllowedChatId"], std::to_string(kOwner));
  EXPECT_EQ(stored["AllowedUserId"], std::to_string(kOwner));

  // smart_off runs the router's disable on a worker; the chat hears the outcome.
  engines->martingale.set_on(true);
  replies = exchange(press("smart_off"));
  EXPECT_EQ(text_of(replies[0]), "智能交易已关闭；已有持仓和挂单仍保留原有保护与安全退出能力。");
  EXPECT_EQ(engines->journal.count("martingale.disable_smart"), 1);
  EXPECT_EQ(app->var("message"), "已提交：关闭智能交易；已有持仓继续由保护机制管理");
  // The keyboard of that reply already shows smart trading off.
  const Json keyboard = foundation::parse_json(replies[0].fields.at("reply_markup"));
  EXPECT_EQ(keyboard["inline_keyboard"][1][0]["text"], "开启智能交易");
  EXPECT_EQ(keyboard["inline_keyboard"][0][0]["text"], "当前：马丁模式");

  // Somebody else in the same chat id space is refused without a reply.
  const std::size_t sent = fake.calls("sendMessage").size();
  fake.push(FakeTelegram::callback(kOwner, "private", 999, "owner", "smart_on"));
  fake.push(FakeTelegram::callback(-100, "group", kOwner, "owner", "smart_on"));
  fake.push(press("status"));
  ASSERT_TRUE(pump_until([&] { return fake.calls("sendMessage").size() > sent; }));
  EXPECT_EQ(fake.calls("sendMessage").size(), sent + 1);
  EXPECT_EQ(engines->journal.count("martingale.enable_smart"), 0);
}

TEST_F(Remote, RefusalsAndWorkerFailuresReachTheChatNotTheWindow) {
  write_telegram(Json{{"BotToken", kToken}, {"AllowedChatId", std::to_string(kOwner)},
                      {"AllowedUserId", std::to_string(kOwner)}});
  set_mode("pure_ai");
  make();
  bot_polling();
  app->refresh_pass();
  app->wait_for_workers();
  struct Case {
    const char* action;
    std::function<void()> arrange;
    const char* reply_part;
    const char* journal;
    bool message_kept;  // a refusal leaves the window's message line alone
  };
  const Case cases[] = {
      // The router refuses a switch while the trader is on.
      {"mode_switch", [&] { engines->pure_ai.set_on(true); }, "请先关闭当前模式的智能交易", nullptr, true},
      // The engine's safe close fails on the worker.
      {"mt5_close", [&] { engines->pure_ai.fail_with("桥接邮箱不可写"); }, "桥接邮箱不可写", "pure_ai.safe_close()", false},
      {"smart_off", [&] { engines->pure_ai.fail_with("引擎忙"); }, "引擎忙", "pure_ai.disable", false},
  };
  for (const Case& c : cases) {
    c.arrange();
    const std::string message = app->var("message");
    const auto replies = exchange(press(c.action));
    pump_until([] { return false; }, 50);
    if (c.message_kept) {
      EXPECT_EQ(app->var("message"), message) << c.action;
    }
    ASSERT_EQ(replies.size(), 1u) << c.action;
    EXPECT_EQ(text_of(replies[0]).rfind("操作未执行：", 0), 0u) << text_of(replies[0]);
    EXPECT_NE(text_of(replies[0]).find(c.reply_part), std::string::npos) << text_of(replies[0]);
    if (c.journal) {
      EXPECT_GE(engines->journal.count(c.journal), 1) << c.action;
    }
    engines->pure_ai.fail_with(std::nullopt);
    engines->pure_ai.set_on(false);
  }
  EXPECT_EQ(app->mode_switch()->mode(), "pure_ai");
  EXPECT_EQ(app->router().active_mode(), "pure_ai");
  EXPECT_TRUE(boxes.empty());  // the window shows no box for a chat's control

  // An allowed switch cycles pure_ai -> hybrid and relabels the window.
  const auto replies = exchange(press("mode_switch"));
  EXPECT_EQ(text_of(replies[0]), "已切换到混合模式。");
  EXPECT_EQ(app->mode_switch()->mode(), "hybrid");
  EXPECT_EQ(app->var("mode"), "混合模式待启动");
  EXPECT_EQ(app->var("message"), "已切换到混合模式；其他模式不会同时运行");
}

TEST_F(Remote, ALateControlGetsTheInterimReplyAndStillRunsButNeverAfterClosing) {
  write_telegram(Json{{"BotToken", kToken}, {"AllowedChatId", std::to_string(kOwner)},
                      {"AllowedUserId", std::to_string(kOwner)}});
  set_mode("martingale");
  make();
  bot_polling();
  engines->martingale.set_on(true);
  // The event loop does not run for longer than the bot waits.
  fake.push(press("smart_off"));
  ASSERT_TRUE(fake.wait_for("sendMessage", 1, 6.0));
  EXPECT_EQ(fake.calls("sendMessage").back().fields.at("text"),
            "已收到操作请求，正在由桌面端处理；请稍后点“当前状态”确认。");
  EXPECT_EQ(engines->journal.count("martingale.disable_smart"), 0);
  ASSERT_TRUE(pump_until([&] { return engines->journal.count("martingale.disable_smart") == 1; }));

  // Once closing has begun nothing queued runs; the bot is stopped.
  app->exit_application();
  EXPECT_EQ(app->telegram_commands().closed(), true);
  engines->martingale.set_on(true);
  EXPECT_EQ(app->queue_telegram_command("smart_off"), "已收到操作请求，正在由桌面端处理；请稍后点“当前状态”确认。");
  pump_until([] { return false; }, 300);
  EXPECT_EQ(engines->journal.count("martingale.disable_smart"), 1);
}

std::string curve_rows(int count, double start, double balance) {
  std::string csv = "time,login,server,currency,balance,equity,change_source,attribution_status,source_detail\r\n";
  for (int i = 0; i < count; ++i) {
    csv += fmt::format("{},,,USD,{:.2f},{:.2f},account_snapshot,unattributed,\r\n",
                       foundation::format_time(start + i * 60, foundation::kBeijingOffsetSeconds, "%Y.%m.%d %H:%M:%S"),
                       balance + i, balance + i - 3);
  }
  return csv;
}

TEST_F(Remote, StatusTextsFollowTheActiveEngineAndItsCurveCopy) {
  const fs::path demo = dir / "demo/curve.csv";
  write_text(demo, curve_rows(5, kNoon - 3600, 1000));
  write_config(Json{{"trading_symbol", "XAUUSDc"}, {"demo_curve_enabled", true}, {"demo_curve_path", demo.string()},
                    {"pure_ai_venue", "exchange"}});
  const Json ai1 = {{"remaining_day_forecast", {{"direction", "up"}, {"confidence", 70}, {"reason", "买盘稳定"}}}};
  bridge.set(venues::AccountState{});

  struct Case {
    const char* mode;
    const char* action;
    std::vector<std::string> lines;  // lines the text must hold
  };
  const Case cases[] = {
      {"martingale", "status",
       {"智能交易：关闭", "MT5：已打开", "桥接：在线", "浮盈亏：12.50 USD", "Balance：1004.00 USD", "今日已实现：4.00 USD",
        "状态：等待机会", "消息：等待回调"}},
      {"martingale", "analysis", {"AI1（DeepSeek）市场研判", "30分钟大单边概率：42%", "连续上升次数：2"}},
      {"hybrid", "mode_status",
       {"模式：混合模式", "桥接：状态暂时不可确认", "持仓/挂单：0 / 0", "行情状态：震荡 / 信心 60%", "状态：分析中"}},
      {"pure_ai", "status",
       {"模式：交易员模式 · 交易所", "账户：abcdef0123456789", "结算币种：USDT", "持仓/挂单：1 / 0", "Balance：512.25 USDT"}},
  };
  for (const Case& c : cases) {
    set_mode(c.mode);
    app.reset();
    make();
    engines->martingale.set_state({{"mode", "WAITING"}, {"message", "等待回调"}, {"mt5_open", true},
                                   {"account", {{"online", true}, {"floating_profit", 12.5}, {"currency", "USD"}}},
                                   {"ai", {{"ai1", ai1}, {"ai2", {{"action", "hold"}}}}},
                                   {"large_trend_probability", 42.0}, {"large_trend_rising_count", 2}});
    engines->hybrid.set_state({{"mode", "ANALYZING"}, {"message", "等待AI1"}, {"last_result", {{"ai1", {{"regime", "RANGE"}, {"confidence", 60}}}}}});
    engines->exchange.set_state({{"account_id", "abcdef0123456789"}, {"symbol", "BTCUSDT"}, {"mode", "IDLE"},
                                 {"message", "空仓"}, {"settlement_currency", "usdt"},
                                 {"cached_balance", {{"balance", 512.25}, {"unrealized", -1.5}}},
                                 {"cached_positions", Json::array({1})}, {"cached_orders", Json::array()}});
    std::string text;
    std::thread bot([&] { text = app->telegram_status(c.action); });  // the bot's own thread
    bot.join();
    for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << c.mode << ": " << line << "\n" << text;
  }
}

TEST_F(Remote, CurvePhotoIsTheShownStoreAsItWasLastPublished) {
  const fs::path demo = dir / "demo/curve.csv";
  write_text(demo, curve_rows(6, kNoon - 3600, 2000));
  write_config(Json{{"trading_symbol", "XAUUSDc"}, {"demo_curve_enabled", true}, {"demo_curve_path", demo.string()},
                    {"curve_refresh_seconds", 0}});
  set_mode("martingale");
  make();
  auto photo = app->telegram_curve("curve_day");
  EXPECT_EQ(photo.png.substr(1, 3), "PNG");
  EXPECT_EQ(photo.png, testing::read_text(dir / "work/telegram_curve.png"));
  EXPECT_NE(photo.caption.find("数据点：6"), std::string::npos) << photo.caption;
  EXPECT_NE(photo.caption.find("最大差值：3.00"), std::string::npos) << photo.caption;
  EXPECT_THROW(app->telegram_curve("curve_year"), std::exception);

  // A sample the pass appends reaches the bot's copy only through the pass.
  auto copy = app->curve_views().snapshot();
  ASSERT_NE(copy.get(), &app->curve_views().shown());
  engines->martingale.set_state({{"account", {{"online", true}, {"balance", 2100.0}, {"equity", 2090.0},
                                              {"login", ""}, {"currency", "USD"}}}});
  app->refresh_pass();
  app->wait_for_workers();
  EXPECT_EQ(copy->points().size(), 6u);  // a copy taken earlier never changes
  photo = app->telegram_curve("curve_all");
  EXPECT_NE(photo.caption.find("数据点：7"), std::string::npos) << photo.caption;
}

TEST_F(Remote, SettingsSaveKeepsTheBoundUserAndRestartsTheBot) {
  write_telegram(Json{{"BotToken", kToken}, {"AllowedUsername", "owner"}, {"AllowedChatId", std::to_string(kOwner)},
                      {"AllowedUserId", std::to_string(kOwner)}});
  foundation::save_secret_json(
      dir / "private/provider.json",
      Json{{"provider", {{"api_key", "sk-test"}, {"model", "m1"}, {"base_url", "https://ai.example.com/v1"}}}}, protector);
  write_text(dir / "mt5/terminal64.exe", "program");
  fs::create_directories(dir / "mt5data/MQL5");
  fs::create_directories(dir / "mt5data/config");
  write_config(Json{{"trading_symbol", "XAUUSDc"}, {"account_currency", "USD"},
                    {"mt5_executable", (dir / "mt5/terminal64.exe").string()},
                    {"mt5_data_dir", (dir / "mt5data").string()}});
  set_mode("martingale");
  make();
  bot_polling();
  app->open_settings();
  auto* dialog = dynamic_cast<operator_ui::SettingsDialog*>(shown_settings);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(app->settings_dialog(), dialog);
  operator_ui::SettingsForm form = dialog->form();
  EXPECT_EQ(form.telegram_token, kToken);
  EXPECT_EQ(form.api_key, "sk-test");
  form.telegram_token = "888:second-token";
  form.values["trading_symbol"] = "XAUUSD.m";
  // The symbol changes only while the bridge confirms a flat account.
  venues::AccountState flat;
  flat.online = true;
  flat.login = "5012345";
  bridge.set(flat);
  const operator_ui::SaveResult result = app->save_settings(form);
  ASSERT_TRUE(result.saved) << result.refusal;
  app->wait_for_workers();  // the engines take the settings on a worker
  EXPECT_EQ(app->settings().trading_symbol, "XAUUSD.m");
  EXPECT_EQ(app->var("message"), result.message_line);
  ASSERT_TRUE(engines->applied.has_value());
  EXPECT_EQ(engines->applied->trading_symbol, "XAUUSD.m");
  EXPECT_TRUE(engines->applied_changes.mt5_symbol);
  EXPECT_EQ(engines->journal.count("sync_hybrid"), 1);
  // The MT5 engines move to the new symbol's scope of the account the bridge shows,
  // once the settings are applied.
  {
    const auto entries = engines->journal.entries();
    const auto applied_at = std::find(entries.begin(), entries.end(), "apply_settings");
    const auto moved_at = std::find(entries.begin(), entries.end(), "activate_mt5_scope(5012345)");
    ASSERT_NE(moved_at, entries.end());
    EXPECT_LT(applied_at, moved_at);
    EXPECT_EQ(engines->journal.count("activate_mt5_scope(5012345)"), 1);
  }
  const Json stored = stored_telegram();
  EXPECT_EQ(stored["BotToken"], "888:second-token");
  EXPECT_EQ(stored["AllowedUserId"], std::to_string(kOwner));
  // The restarted bot polls with the new token.
  ASSERT_TRUE(pump_until([&] {
    for (const auto& call : fake.calls("getUpdates"))
      if (call.token == "888:second-token") return true;
    return false;
  }));

  // A different chat drops the old user: that binding was for the old chat.
  // The symbol stays: nothing moves scope.
  form.telegram_chat_id = "5555";
  ASSERT_TRUE(app->save_settings(form).saved);
  app->wait_for_workers();
  EXPECT_EQ(engines->journal.count("activate_mt5_scope(5012345)"), 1);
  EXPECT_FALSE(stored_telegram().contains("AllowedUserId"));

  // A refusal changes nothing and tells no engine.
  engines->journal.clear();
  engines->martingale.set_on(true);
  form.values["martingale_venue"] = "exchange";
  const operator_ui::SaveResult refused = app->save_settings(form);
  EXPECT_FALSE(refused.saved);
  EXPECT_EQ(engines->journal.count("apply_settings"), 0);
  EXPECT_EQ(app->settings().martingale_venue, "mt5");
}

}  // namespace
}  // namespace qv::shell

namespace qv::shell {
namespace {

TEST_F(Remote, SettingsDialogDetectsTheInstalledTerminal) {
  setenv("APPDATA", (dir / "appdata").c_str(), 1);
  setenv("ProgramFiles", (dir / "programs").c_str(), 1);
  write_text(dir / "mt5/terminal64.exe", "program");
  const fs::path data = dir / "appdata/MetaQuotes/Terminal/AAAA";
  fs::create_directories(data / "config");
  fs::create_directories(data / "MQL5");
  write_text(data / "origin.txt", "\xEF\xBB\xBF" + (dir / "mt5").string() + "\n");
  make();
  app->open_settings();
  auto* dialog = dynamic_cast<operator_ui::SettingsDialog*>(shown_settings);
  ASSERT_NE(dialog, nullptr);
  dialog->detect_mt5();
  const Json values = dialog->form().values;
  EXPECT_EQ(values["mt5_executable"], fs::weakly_canonical(dir / "mt5/terminal64.exe").string()) << values.dump();
  EXPECT_EQ(values["mt5_data_dir"], data.string()) << values.dump();
  unsetenv("ProgramFiles");
}

}  // namespace
}  // namespace qv::shell
