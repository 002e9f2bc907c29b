// The window with the engines the program ships, for a user without MT5: the
// real exchange trader engine and exchange martingale controller over the fake
// Binance and the fake OKX venues and the fake AI provider, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "foundation/clock.h"
#include "foundation/http_client.h"
#include "foundation/logging_setup.h"
#include "foundation/scope.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "operator/account_manager_window.h"
#include "operator/settings_dialog.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/theme.h"
#include "shell/widgets.h"
#include "support/exchange_window_fixture.h"
#include "support/temp_dir.h"
#include "venues/exchange_accounts.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

using Venue = testing::WindowVenue;
constexpr const char* kKey = testing::kWindowVenueKey;
constexpr const char* kSecret = testing::kWindowVenueSecret;
constexpr const char* kPass = testing::kWindowVenuePass;
const Venue& kBinance = testing::kWindowBinance;
const Venue& kOkx = testing::kWindowOkx;

// The scratch data root, made before the setup that lives in it.
struct ScratchRoot {
  testing::TempDir dir;
};

class ExchangeWindow : public ::testing::TestWithParam<Venue>,
                       protected ScratchRoot,
                       protected testing::ExchangeWindowSetup {
 protected:
  ExchangeWindow() : ExchangeWindowSetup(dir.path(), GetParam()) {}

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    setenv("APPDATA", (dir / "appdata").c_str(), 1);
    prepare();
    set_box_handler([this](BoxKind kind, const std::string& title, const std::string& text) {
      std::lock_guard lock(boxes_mutex);
      boxes.push_back(title + ": " + text);
      return kind == BoxKind::question && answer_yes;
    });
  }
  void TearDown() override {
    if (app) app->exit_application();
    app.reset();
    set_box_handler({});
    if (log_lines) std::erase(foundation::configure_logging(root, 1 << 20, 1)->sinks(), log_lines);
  }
  // What the program logs from now on, kept for log_text(); before make(),
  // while no thread of the program logs yet.
  void hook_log() {
    log_lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
    foundation::configure_logging(root, 1 << 20, 1)->sinks().push_back(log_lines);
  }

  void make() {
    AppOptions options = app_options();
    options.maximize = false;
    options.exchange_time_scale = 0.02;
    options.show_settings = [](QDialog&) {};  // the test drives the dialog
    options.open_folder = [this](const fs::path& folder) { opened.push_back(folder); };
    app = std::make_unique<App>(std::move(options));
  }

  void pass() {
    app->refresh_pass();
    app->wait_for_workers();
  }
  // For a person to look at: with QV_WINDOW_SHOTS naming a folder, the window
  // at 1400 x 1000 is saved there as <name>_<venue>.png.
  void shot(const std::string& name) {
    const char* folder = std::getenv("QV_WINDOW_SHOTS");
    if (!folder || !*folder) return;
    theme::apply(*qApp);
    app->resize(1400, 1000);
    app->show();
    QCoreApplication::processEvents();
    const fs::path file = fs::path(folder) / (name + "_" + venue.exchange + ".png");
    EXPECT_TRUE(app->grab().save(QString::fromStdString(file.string()), "PNG")) << file;
  }
  // Real time, at most 40 s, with a status pass every 50 ms.
  bool passes_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < until) {
      pass();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  // A control's result is read as it lands: it stands on the message line
  // until the next pass, which the result itself re-arms, while a wait for
  // every worker could outlast that.
  bool message_lands(const std::string& text) {
    return events_until([&] { return app->var("message") == text; });
  }
  // The user's own resting order, placed directly at the venue.
  void place_foreign_order() { place_foreign_order(venue.symbol, venue.far, venue.quantity); }
  void place_foreign_order(const std::string& symbol, const char* price, const char* quantity) {
    Json params;
    if (binance) {
      params = {{"symbol", symbol}, {"side", "BUY"},        {"type", "LIMIT"},
                {"price", price},     {"quantity", quantity}, {"timeInForce", "GTC"},
                {"newClientOrderId", "user-limit-1"}};
    } else {
      params = {{"instId", symbol}, {"tdMode", "cross"}, {"side", "buy"},  {"ordType", "limit"},
                {"px", price},        {"sz", quantity}, {"clOrdId", "user1"}};
    }
    venue_client()->place(params);
  }
  // The user's own position, opened directly at the venue.
  void open_foreign_position() {
    Json params;
    if (binance) {
      params = {{"symbol", venue.symbol}, {"side", "BUY"}, {"type", "MARKET"},
                {"quantity", venue.quantity}, {"newClientOrderId", "user-entry-1"}};
    } else {
      params = {{"instId", venue.symbol}, {"tdMode", "cross"}, {"side", "buy"},
                {"ordType", "market"}, {"sz", venue.quantity}, {"clOrdId", "user2"}};
    }
    venue_client()->place(params);
  }
  // Our orders guard the position at both planned prices (the venue's tick
  // and the engine's buffer move them a little): Binance as a stop and a
  // reduce-only target, OKX as one order with both legs.
  static bool guards(const Json& own_orders, const char* stop, const char* take_profit) {
    auto near = [](double price, const char* planned) {
      return std::abs(price - std::stod(planned)) <= std::stod(planned) * 0.002;
    };
    bool has_stop = false, has_target = false;
    for (const Json& row : own_orders) {
      for (const auto& [key, value] : row.items()) {
        const std::string name = foundation::to_lower(key);
        if (name.find("price") == std::string::npos && name.find("px") == std::string::npos) continue;
        const auto price = foundation::read_finite(value);
        if (!price || *price <= 0) continue;
        has_stop = has_stop || near(*price, stop);
        has_target = has_target || near(*price, take_profit);
      }
    }
    return has_stop && has_target;
  }
  std::size_t answer_ladder(int levels) {
    const auto answered = ExchangeWindowSetup::answer_ladder(levels);
    if (!answered) {
      ADD_FAILURE() << "no market";
      return 0;
    }
    return *answered;
  }
  // As passes_until, but no pass starts while the ladder's analysis runs: the
  // ladder rebinds its AI roles' scope on every refresh, which an analysis
  // under way cannot take yet.
  bool ladder_passes_until(const std::function<bool()>& done) {
    return passes_until([&] {
      for (int i = 0; i < 800 && foundation::truthy(app->router().state()["analysis_busy"]); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return done();
    });
  }
  std::string telegram(const std::string& action) {
    std::string out;
    std::thread bot([&] { out = app->telegram_status(action); });
    bot.join();
    return out;
  }
  // A control as the bot thread hands it over: queued there, carried out by
  // the window's event loop, which runs meanwhile.
  std::string remote(const std::string& action) {
    std::atomic<bool> done{false};
    std::string reply;
    std::thread bot([&] {
      try {
        reply = app->queue_telegram_command(action);
      } catch (const std::exception& error) {
        reply = std::string("error: ") + error.what();
      }
      done = true;
    });
    while (!done) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    bot.join();
    app->wait_for_workers();
    return reply;
  }
  // The lines the program logged since hook_log().
  std::string log_text() {
    std::string out;
    if (log_lines) {
      for (const std::string& line : log_lines->last_formatted()) out += line;
    }
    return out;
  }
  std::vector<std::string> shown_boxes() {
    std::lock_guard lock(boxes_mutex);
    return boxes;
  }
  bool trader_on() { return foundation::is_json_true(app->router().state()["enabled"]); }
  std::string trader_symbol() { return foundation::to_text(app->router().state()["symbol"]); }

  // The settings window with the trader's symbol box at `symbol`, the
  // catalogue of the shown account loaded first as a user's "刷新品种" does.
  operator_ui::SettingsDialog* settings_with_symbol(const std::string& symbol) {
    app->open_settings();
    auto* dialog = dynamic_cast<operator_ui::SettingsDialog*>(app->settings_dialog());
    if (!dialog) return nullptr;
    dialog->refresh_trader_symbols();
    for (int i = 0; i < 600 && dialog->trader_catalog().empty(); ++i) {
      dialog->join_workers();
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    qobject_cast<QComboBox*>(dialog->input("pure_ai_exchange_symbol"))->setCurrentText(QString::fromStdString(symbol));
    return dialog;
  }
  std::string last_box() {
    std::lock_guard lock(boxes_mutex);
    return boxes.empty() ? std::string() : boxes.back();
  }
  bool saw_box_starting(const std::string& start) {
    std::lock_guard lock(boxes_mutex);
    for (const std::string& box : boxes) {
      if (box.rfind(start, 0) == 0) return true;
    }
    return false;
  }
  // Real time with the event loop running (no status pass of the test's own),
  // at most `seconds`.
  bool events_until(const std::function<bool()>& done, int seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < until) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  // Our limit entry at the venue, and the trader switched off again: the
  // engine keeps its pending record on the bound account and symbol.
  void place_our_entry_and_switch_off() {
    app->enable_smart_trading();
    app->wait_for_workers();
    ASSERT_TRUE(trader_on()) << app->var("message");
    ASSERT_TRUE(passes_until([&] { return app->router().state()["mode"] == "ENTRY_PENDING"; }))
        << app->router().state().dump();
    app->toggle_smart_trading();
    app->wait_for_workers();
    ASSERT_TRUE(passes_until([&] { return !trader_on(); }));
    ASSERT_EQ(read_venue().own_orders.size(), 1u);
  }

  // An account of the fake venue's keys, made in the manager as a user does.
  void create_account(operator_ui::AccountManagerWindow* manager, const char* name) {
    manager->exchange()->setCurrentText(QString::fromStdString(venue.exchange));
    manager->name()->setText(name);
    manager->api_key()->setText(kKey);
    manager->api_secret()->setText(kSecret);
    if (okx) manager->passphrase()->setText(kPass);
    manager->create();
    for (int i = 0; i < 400 && manager->creating(); ++i) {
      manager->join_workers();
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QCoreApplication::processEvents();
  }

  std::atomic<bool> answer_yes{false};
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_lines;
  std::vector<fs::path> opened;
  std::mutex boxes_mutex;
  std::vector<std::string> boxes;
  std::unique_ptr<App> app;
};

INSTANTIATE_TEST_SUITE_P(Venues, ExchangeWindow, ::testing::Values(kBinance, kOkx),
                         [](const auto& info) { return info.param.exchange; });

TEST_P(ExchangeWindow, TraderModeEntersProtectsReportsAndSafeExitsOnlyItsOwnTrade) {
  write_config(store_account());
  set_mode("pure_ai");
  make();
  // No MT5 anywhere: the trader venue is the exchange and its client is bound.
  ASSERT_TRUE(passes_until([&] { return app->var("bridge") == "API在线"; })) << app->var("bridge");
  EXPECT_EQ(app->var("mt5"), "交易所 · " + venue.symbol);
  EXPECT_EQ(app->var("message").find("此版本未包含"), std::string::npos) << app->var("message");

  app->enable_smart_trading();
  app->wait_for_workers();
  ASSERT_TRUE(trader_on()) << app->var("message");
  // The loop's analysis cycle places the limit entry at the venue.
  ASSERT_TRUE(passes_until([&] { return app->router().state()["mode"] == "ENTRY_PENDING"; }))
      << app->router().state().dump();
  EXPECT_EQ(read_venue().own_orders.size(), 1u);
  EXPECT_TRUE(app->smart_indicator()->is_on());

  // Close and reopen: the engine loads its scope and its pending entry, and
  // goes on watching the same order.
  const std::string order_id = foundation::to_text(app->router().state()["pending"]["order_id"]);
  ASSERT_FALSE(order_id.empty());
  app->exit_application();
  app.reset();
  make();
  ASSERT_TRUE(passes_until([&] { return app->var("bridge") == "API在线"; })) << app->var("bridge");
  EXPECT_TRUE(trader_on());
  EXPECT_EQ(foundation::to_text(app->router().state()["pending"]["order_id"]), order_id);
  EXPECT_EQ(read_venue().own_orders.size(), 1u);

  // The entry fills; the engine protects it with its stop and its target.
  set_price(venue.fill);
  ASSERT_TRUE(passes_until([&] {
    return app->var("counts").rfind("1 / ", 0) == 0 && guards(read_venue().own_orders, venue.stop, venue.take_profit);
  })) << app->var("counts") << " " << read_venue().own_orders.dump();
  const Book protected_book = read_venue();
  ASSERT_EQ(protected_book.positions.size(), 1u);
  EXPECT_NE(app->var("trade_detail").find(venue.symbol), std::string::npos) << app->var("trade_detail");
  shot("exchange_trader");
  app->open_daily_reviews();
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back(), fs::path(app->router().state()["account_log"].get<std::string>()) / "ai3" / "daily");
  const std::string status = telegram("status");
  EXPECT_NE(status.find(venue.symbol), std::string::npos) << status;
  EXPECT_NE(status.find("开启"), std::string::npos) << status;

  // The user's own resting order on the same symbol.
  place_foreign_order();

  // Off, the position stays; a mode switch is refused while the venue holds it.
  app->toggle_smart_trading();
  app->wait_for_workers();
  ASSERT_TRUE(passes_until([&] { return !trader_on(); }));
  app->toggle_trading_mode("martingale");
  app->wait_for_workers();
  ASSERT_FALSE(shown_boxes().empty());
  // The refusal names the engine, the symbol and what the venue holds there.
  const std::string refusal = shown_boxes().back();
  EXPECT_EQ(refusal.rfind("无法切换模式: 交易员模式 · 交易所在 " + std::string(venue.symbol) + " 上仍有1个持仓、", 0), 0u)
      << refusal;
  EXPECT_NE(refusal.find("个挂单，不能切换模式"), std::string::npos) << refusal;
  EXPECT_EQ(app->router().active_mode(), "pure_ai");

  // The safe exit closes our position and cancels our orders only.
  app->request_safe_exit();
  EXPECT_TRUE(message_lands("已提交：进入安全退出流程")) << app->var("message");
  app->wait_for_workers();
  const Book after = read_venue();
  EXPECT_TRUE(after.positions.empty()) << after.positions.dump();
  EXPECT_TRUE(after.own_orders.empty()) << after.own_orders.dump();
  ASSERT_EQ(after.foreign_orders.size(), 1u) << after.foreign_orders.dump();
  // The panel shows the book the exit left at once, as its reason line says.
  EXPECT_EQ(app->var("counts"), "0 / 1");
  EXPECT_EQ(app->var("trade_detail"), "当前无交易所持仓和挂单 | " + venue.symbol);
}

// A user with no MT5 stores the account (its keys checked at the venue), picks
// the symbol and saves; the saved promise holds: trader mode trades at once.
TEST_P(ExchangeWindow, AnExchangeOnlyUserAddsTheAccountSavesAndTrades) {
  write_config("", Json{{"pure_ai_venue", "mt5"}, {"pure_ai_exchange_symbol", ""}});
  set_mode("pure_ai");
  make();
  app->open_settings();
  auto* dialog = dynamic_cast<operator_ui::SettingsDialog*>(app->settings_dialog());
  ASSERT_NE(dialog, nullptr);
  auto* venue_box = qobject_cast<QComboBox*>(dialog->input("pure_ai_venue"));
  ASSERT_NE(venue_box, nullptr);
  EXPECT_EQ(venue_box->currentText().toStdString(), "币圈交易所");
  dialog->findChild<QPushButton*>("trader_accounts")->click();
  auto* manager = dialog->findChild<operator_ui::AccountManagerWindow*>();
  ASSERT_NE(manager, nullptr);
  create_account(manager, "main");
  ASSERT_FALSE(dialog->trader_catalog().empty()) << manager->result()->text().toStdString();
  auto* symbol_box = qobject_cast<QComboBox*>(dialog->input("pure_ai_exchange_symbol"));
  ASSERT_NE(symbol_box, nullptr);
  symbol_box->setCurrentText(QString::fromStdString(venue.symbol));
  dialog->save();
  QCoreApplication::processEvents();
  const auto saved = shown_boxes();
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.back(),
            "保存成功: 交易所设置已经保存。无需安装MT5即可使用交易员模式的币圈交易；马丁模式和交易员模式-MT5会保持不可用，直到以后配置MT5。");
  EXPECT_EQ(app->settings().pure_ai_exchange_symbol, venue.symbol);

  // The engine took the account and the symbol with the save.
  ASSERT_TRUE(passes_until([&] { return app->var("bridge") == "API在线"; })) << app->var("bridge");
  EXPECT_EQ(app->var("mt5"), "交易所 · " + venue.symbol);
  app->enable_smart_trading();
  app->wait_for_workers();
  ASSERT_TRUE(trader_on()) << app->var("message");
  ASSERT_TRUE(passes_until([&] { return app->router().state()["mode"] == "ENTRY_PENDING"; }))
      << app->router().state().dump();
  EXPECT_EQ(read_venue().own_orders.size(), 1u);
}

// The user's own position on the symbol: the engine waits beside it, places
// nothing, and a safe exit from the window leaves it as it is.
TEST_P(ExchangeWindow, AForeignPositionIsNeverTouched) {
  write_config(store_account());
  set_mode("pure_ai");
  open_foreign_position();
  make();
  ASSERT_TRUE(passes_until([&] { return app->var("bridge") == "API在线"; })) << app->var("bridge");
  app->enable_smart_trading();
  app->wait_for_workers();
  ASSERT_TRUE(trader_on()) << app->var("message");
  ASSERT_TRUE(passes_until([&] { return app->router().state()["mode"] == "EXTERNAL_POSITION_WAIT"; }))
      << app->router().state().dump();
  app->request_safe_exit();
  app->wait_for_workers();
  const Book after = read_venue();
  ASSERT_EQ(after.positions.size(), 1u);
  EXPECT_TRUE(after.own_orders.empty()) << after.own_orders.dump();
  EXPECT_EQ(ai.request_count(), 0u) << "no analysis beside a foreign position";
}

// Martingale mode on the exchange: the ladder goes to the venue from the
// window's switch, survives a close and reopen of the program in its scope,
// blocks a mode switch, and a safe exit clears it, checked by a fresh venue
// read; the user's order placed beside the ladder stays.
TEST_P(ExchangeWindow, MartingaleLadderSurvivesAReopenAndIsClearedBySafeExit) {
  const std::string account = store_account();
  write_martingale_config(account);
  set_mode("martingale");
  const std::size_t levels = answer_ladder(4);
  ASSERT_EQ(levels, 4u);
  make();
  app->enable_smart_trading();
  EXPECT_TRUE(message_lands("交易所马丁智能交易已开启，正在准备首次分析")) << app->var("message");
  app->wait_for_workers();
  ASSERT_TRUE(ladder_passes_until([&] { return app->router().state()["mode"] == "AI_PENDING_ACTIVE"; }))
      << app->router().state().dump();
  EXPECT_EQ(app->var("mt5"), "交易所 · " + venue.ladder_symbol);
  EXPECT_EQ(read_venue(venue.ladder_symbol).own_orders.size(), levels);
  pass();
  pass();
  // The view shows the ladder's resting orders as the venue holds them.
  EXPECT_EQ(app->var("counts"), "0 / " + std::to_string(levels)) << app->router().state()["account"].dump();
  EXPECT_NE(app->var("trade_detail").find("LONG挂单/持仓 " + std::to_string(levels) + "层"), std::string::npos)
      << app->var("trade_detail");
  // The decision that placed the ladder is the one the panel names.
  EXPECT_EQ(app->var("decision").rfind("允许运行 / ", 0), 0u) << app->var("decision");
  shot("exchange_ladder");
  // Telegram describes the exchange ladder: its switch and its venue account,
  // its venue and reach in the window's words, never MT5 or a bridge.
  const std::string status = telegram("status");
  EXPECT_NE(status.find("智能交易：开启"), std::string::npos) << status;
  EXPECT_NE(status.find("USDT"), std::string::npos) << status;
  const std::string shown_venue = okx ? "OKX" : "Binance";
  EXPECT_NE(status.find("交易所：" + shown_venue + " · " + venue.ladder_symbol), std::string::npos) << status;
  EXPECT_NE(status.find(shown_venue + "连接：" + app->var("bridge")), std::string::npos) << status;
  EXPECT_EQ(status.find("MT5"), std::string::npos) << status;
  EXPECT_EQ(status.find("桥接"), std::string::npos) << status;
  // The daily reviews are the exchange ladder's own, in its account's scope.
  app->open_daily_reviews();
  ASSERT_FALSE(opened.empty());
  EXPECT_NE(opened.back().string().find("/log_mode1/exchange/"), std::string::npos) << opened.back();
  const Json plan_id = app->router().state()["martingale_plan"]["plan_id"];
  ASSERT_FALSE(plan_id.is_null());

  // Full exit leaves the ladder at the venue; the reopened program finds its
  // plan in the account's scope once connected, and lays nothing twice.
  app->exit_application();
  app.reset();
  make();
  app->open_current_venue();
  EXPECT_TRUE(message_lands("交易所连接成功")) << app->var("message");
  app->wait_for_workers();
  ASSERT_TRUE(ladder_passes_until([&] { return app->router().state()["martingale_plan"]["plan_id"] == plan_id; }))
      << app->router().state().dump();
  EXPECT_EQ(read_venue(venue.ladder_symbol).own_orders.size(), levels);

  // The user's own order on the symbol, once the ladder runs (the ladder
  // refuses to start beside one).
  place_foreign_order(venue.ladder_symbol, "1000", binance ? "0.01" : "1");

  // A mode switch waits until the ladder is gone.
  app->toggle_trading_mode("pure_ai");
  app->wait_for_workers();
  ASSERT_FALSE(shown_boxes().empty());
  // The refusal names the engine, the symbol and what of ours rests there.
  EXPECT_EQ(shown_boxes().back(), "无法切换模式: 马丁模式 · 交易所在 " + venue.ladder_symbol + " 上仍有0个持仓、" +
                                      std::to_string(levels) + "个挂单，不能切换模式；请先结束这些交易");
  app->request_safe_exit();
  app->wait_for_workers();
  // The pass that sees the exit done shows the ladder gone: the panel never
  // keeps the counts of the read before the closes.
  ASSERT_TRUE(ladder_passes_until([&] { return app->var("trade_detail").rfind("当前无交易所马丁持仓和挂单", 0) == 0; }))
      << app->var("trade_detail");
  EXPECT_EQ(app->var("counts"), "0 / 0") << app->var("trade_reason");
  EXPECT_TRUE(read_venue(venue.ladder_symbol).own_orders.empty()) << read_venue(venue.ladder_symbol).own_orders.dump();
  const Book after = read_venue(venue.ladder_symbol);
  EXPECT_TRUE(after.positions.empty()) << after.positions.dump();
  EXPECT_EQ(after.foreign_orders.size(), 1u) << after.foreign_orders.dump();
  // Only the ladder's own orders count for the switch.
  app->toggle_trading_mode("pure_ai");
  app->wait_for_workers();
  EXPECT_EQ(app->router().active_mode(), "pure_ai");
}
// The ladder's ledger lost while the program was down: the connect rebuilds
// it from the venue's order history by this installation's tag, and the
// window says so and from what; the ladder's orders are its own again.
TEST_P(ExchangeWindow, ALostLadderLedgerIsRebuiltAndTheWindowSaysSo) {
  const std::string account = store_account();
  write_martingale_config(account);
  set_mode("martingale");
  const std::size_t levels = answer_ladder(4);
  ASSERT_EQ(levels, 4u);
  make();
  app->enable_smart_trading();
  app->wait_for_workers();
  ASSERT_TRUE(ladder_passes_until([&] { return app->router().state()["mode"] == "AI_PENDING_ACTIVE"; }))
      << app->router().state().dump();
  ASSERT_EQ(read_venue(venue.ladder_symbol).own_orders.size(), levels);
  app->exit_application();
  app.reset();
  const fs::path ledger = foundation::ScopePaths(root, "martingale_exchange", venue.ladder_symbol,
                                                 foundation::exchange_account_key(account))
                              .data_root() /
                          "ladder_orders.json";
  ASSERT_TRUE(fs::remove(ledger)) << ledger;

  make();
  app->open_current_venue();
  EXPECT_TRUE(message_lands("交易所连接成功")) << app->var("message");
  app->wait_for_workers();
  const std::string rebuilt = "本软件订单记录已按本机标识从交易所订单历史重建：认领";
  ASSERT_TRUE(passes_until([&] { return app->var("message").rfind(rebuilt, 0) == 0; })) << app->var("message");
  EXPECT_NE(app->var("message").find("订单历史"), std::string::npos) << app->var("message");
  EXPECT_EQ(app->var("trade_reason"), app->var("message"));
  shot("exchange_ladder_rebuilt");
  // Nothing of ours was taken for the user's or left unknown: the levels rest
  // and count as the ladder's own.
  EXPECT_EQ(read_venue(venue.ladder_symbol).own_orders.size(), levels);
  EXPECT_TRUE(passes_until([&] { return app->var("counts") == "0 / " + std::to_string(levels); })) << app->var("counts");
}

// The close dialog says what a full exit leaves alone where the active engine
// trades: the venue's positions and orders, not MT5.
TEST_P(ExchangeWindow, TheCloseDialogNamesTheVenueNotMt5) {
  const std::string account = store_account();
  const std::string shown_venue = okx ? "OKX" : "Binance";
  for (const char* mode : {"pure_ai", "martingale"}) {
    SCOPED_TRACE(mode);
    if (std::string_view(mode) == "pure_ai") {
      write_config(account);
    } else {
      write_martingale_config(account);
    }
    set_mode(mode);
    make();
    app->confirm_window_close();
    ASSERT_NE(app->close_dialog(), nullptr);
    std::vector<std::string> texts;
    for (QLabel* label : app->close_dialog()->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
    const std::string note = "完全退出只停止 Quorvantis 总控，不会平掉" + shown_venue + "上的持仓或撤销挂单。";
    EXPECT_NE(std::find(texts.begin(), texts.end(), note), texts.end()) << foundation::join(texts, " | ");
    for (const std::string& text : texts) EXPECT_EQ(text.find("MT5"), std::string::npos) << text;
    app->exit_application();
    ASSERT_TRUE(events_until([&] { return app->exited(); }));
    app.reset();
  }
}

// A level of the ladder fills and the user asks for the safe exit: the exit's
// record carries the loss the venue booked for the close (its realised result
// and fee), which the stop-loss guard and the reviews read.
TEST_P(ExchangeWindow, TheLaddersSafeExitRecordsTheLossTheVenueBooked) {
  write_martingale_config(store_account());
  set_mode("martingale");
  ASSERT_EQ(answer_ladder(4), 4u);
  make();
  app->enable_smart_trading();
  app->wait_for_workers();
  ASSERT_TRUE(ladder_passes_until([&] {
    return app->router().state()["mode"] == "AI_PENDING_ACTIVE";
  })) << app->router().state().dump();
  set_price(venue.ladder_symbol, ladder_fill_price());
  ASSERT_TRUE(ladder_passes_until([&] { return app->var("counts").rfind("1 / ", 0) == 0; }))
      << app->var("counts");

  app->request_safe_exit();
  app->wait_for_workers();
  ASSERT_TRUE(ladder_passes_until([&] {
    return app->var("trade_detail").rfind("当前无交易所马丁持仓和挂单", 0) == 0;
  })) << app->var("trade_detail");
  EXPECT_TRUE(read_venue(venue.ladder_symbol).positions.empty());
  // The close is the only sell of a long ladder.
  double booked = 0.0;
  for (const Json& row : binance ? binance->trades() : okx->fills()) {
    if (foundation::ascii_lower(foundation::to_text(row["side"])) != "sell") continue;
    booked += binance ? std::stod(foundation::to_text(row["commission"])) -
                            std::stod(foundation::to_text(row["realizedPnl"]))
                      : -std::stod(foundation::to_text(row["fee"])) -
                            std::stod(foundation::to_text(row["fillPnl"]));
  }
  ASSERT_GT(booked, 0.0);
  const Json event = app->router().state()["recent_exit_event"];
  ASSERT_TRUE(event["actual_realized_loss"].is_number()) << event.dump();
  EXPECT_NEAR(event["actual_realized_loss"].get<double>(), booked, 1e-9) << event.dump();
}

// The same trader from Telegram: smart trading on, the entry at the venue,
// and the safe exit that takes our entry order away again.
TEST_P(ExchangeWindow, TelegramSwitchesTheExchangeTraderOnAndSafeExitsIt) {
  write_config(store_account());
  set_mode("pure_ai");
  make();
  ASSERT_TRUE(passes_until([&] { return app->var("bridge") == "API在线"; })) << app->var("bridge");
  EXPECT_EQ(remote("smart_on"), "正在启动智能交易；完成后请点“当前状态”确认。");
  ASSERT_TRUE(trader_on()) << app->var("message");
  ASSERT_TRUE(passes_until([&] { return read_venue().own_orders.size() == 1; })) << app->router().state().dump();
  EXPECT_NE(telegram("status").find("智能交易：开启"), std::string::npos) << telegram("status");
  EXPECT_EQ(remote("mt5_close"), "已提交安全退出请求。");
  EXPECT_FALSE(trader_on());
  const Book after = read_venue();
  EXPECT_TRUE(after.own_orders.empty()) << after.own_orders.dump();
  EXPECT_TRUE(after.positions.empty()) << after.positions.dump();
}


// A symbol change while the trader holds our entry on the bound symbol is
// refused before any file is written, with the engine's reason and the field;
// the engine stays where its trade is.
TEST_P(ExchangeWindow, ASymbolChangeBesideOurTradeIsRefusedBeforeAnyFileIsWritten) {
  write_config(store_account());
  set_mode("pure_ai");
  make();
  ASSERT_TRUE(passes_until([&] { return app->var("bridge") == "API在线"; })) << app->var("bridge");
  place_our_entry_and_switch_off();
  const std::string config_before = testing::read_text(root / "config.json");

  auto* dialog = settings_with_symbol(venue.other_symbol);
  ASSERT_NE(dialog, nullptr);
  ASSERT_FALSE(dialog->trader_catalog().empty());
  dialog->save();
  QCoreApplication::processEvents();
  const std::string box = last_box();
  EXPECT_EQ(box.rfind("设置未保存: 交易员模式 · 交易所在 " + foundation::ascii_upper(venue.exchange), 0), 0u) << box;
  EXPECT_NE(box.find(venue.symbol + " 上仍有本软件的入场挂单"), std::string::npos) << box;
  EXPECT_NE(box.find("（请检查："), std::string::npos) << box;
  EXPECT_EQ(testing::read_text(root / "config.json"), config_before);
  EXPECT_EQ(app->settings().pure_ai_exchange_symbol, venue.symbol);
  EXPECT_NE(app->settings_dialog(), nullptr);  // the dialog stays open with the fields as typed
  app->wait_for_workers();
  EXPECT_EQ(trader_symbol(), venue.symbol);
  EXPECT_EQ(read_venue().own_orders.size(), 1u);
}

// Only the user's own order on the old symbol: the save goes through, the
// engine rebinds at once and the message line says what it trades now; the
// next start trades the new symbol.
TEST_P(ExchangeWindow, AUsersOrderOnTheOldSymbolDoesNotHoldTheRebindBack) {
  write_config(store_account());
  set_mode("pure_ai");
  place_foreign_order();
  make();
  ASSERT_TRUE(passes_until([&] { return app->var("bridge") == "API在线"; })) << app->var("bridge");
  auto* dialog = settings_with_symbol(venue.other_symbol);
  ASSERT_NE(dialog, nullptr);
  dialog->save();
  QCoreApplication::processEvents();
  ASSERT_TRUE(saw_box_starting("保存成功")) << last_box();
  // The worker's result reaches the message line through the event loop and
  // stands there until the next pass, which the result itself re-arms: it is
  // read as it lands, before anything else runs the loop.
  EXPECT_TRUE(events_until([&] { return app->var("message").find("现在交易") != std::string::npos; }))
      << app->var("message");
  EXPECT_EQ(app->var("message"), "设置已保存：币圈交易所 / " + venue.other_symbol +
                                     "；MT5未配置时相关功能保持不可用；交易员模式 · 交易所现在交易 " +
                                     venue.other_symbol);
  app->wait_for_workers();
  EXPECT_EQ(trader_symbol(), venue.other_symbol);
  app->enable_smart_trading();
  app->wait_for_workers();
  ASSERT_TRUE(trader_on()) << app->var("message");
  EXPECT_EQ(trader_symbol(), venue.other_symbol);
  EXPECT_EQ(app->var("mt5"), "交易所 · " + venue.other_symbol);
  EXPECT_EQ(read_venue().foreign_orders.size(), 1u);  // the user's order stays where it was
}

// The account the engine holds our entry on is not deleted: neither the save
// that would move the engine away nor the account manager lets it go.
TEST_P(ExchangeWindow, TheAccountOurTradeIsOnIsNotDeleted) {
  const std::string first = store_account();
  write_config(first);
  set_mode("pure_ai");
  make();
  ASSERT_TRUE(passes_until([&] { return app->var("bridge") == "API在线"; })) << app->var("bridge");
  place_our_entry_and_switch_off();
  app->open_settings();
  auto* dialog = dynamic_cast<operator_ui::SettingsDialog*>(app->settings_dialog());
  ASSERT_NE(dialog, nullptr);
  // A second account of the same keys, made in the manager.
  dialog->findChild<QPushButton*>("trader_accounts")->click();
  // Both go with the dialog should a save close it.
  QPointer<operator_ui::AccountManagerWindow> manager = dialog->findChild<operator_ui::AccountManagerWindow*>();
  ASSERT_NE(manager, nullptr);
  create_account(manager, "second");
  ASSERT_EQ(manager->list()->count(), 2) << manager->result()->text().toStdString();
  // The dialog now shows the new account: the save would move the engine.
  qobject_cast<QComboBox*>(dialog->input("pure_ai_exchange_symbol"))->setCurrentText(QString::fromStdString(venue.symbol));
  dialog->save();
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_NE(last_box().find("上仍有本软件的入场挂单"), std::string::npos) << last_box();
  EXPECT_EQ(app->settings().pure_ai_exchange_account_id, first);
  ASSERT_TRUE(manager) << "the save went through and closed the settings";

  // Deleting the first account names the engine and our trade.
  for (int row = 0; row < manager->list()->count(); ++row) {
    auto* item = manager->list()->item(row);
    item->setSelected(item->data(Qt::UserRole).toString().toStdString() == first);
  }
  answer_yes = true;
  manager->delete_selected();
  const std::string result = manager->result()->text().toStdString();
  EXPECT_EQ(result.rfind("账户“main”正被交易员模式 · 交易所用于交易 " + venue.symbol, 0), 0u) << result;
  EXPECT_NE(result.find("入场挂单"), std::string::npos) << result;
  EXPECT_EQ(manager->list()->count(), 2);
  venues::ExchangeAccountStore store(
      root, [this](const std::string& d) { return protector.protect(d); },
      [this](const std::string& d) { return protector.unprotect(d); });
  EXPECT_TRUE(store.get(first, false).has_value());
}

// The longest gap of a 20 ms timer on the window's thread while `start` runs
// and until `done` holds.
// The longest gap of a 20 ms timer on the window's thread, less the longest
// stall a plain thread of the process saw meanwhile: a loaded machine that
// stops the whole process for a moment is not the window waiting.
class GapWatch {
 public:
  GapWatch() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const auto now = std::chrono::steady_clock::now();
      longest_ms_ = std::max(longest_ms_, std::chrono::duration<double, std::milli>(now - last_).count());
      last_ = now;
    });
  }
  ~GapWatch() { stop_stall_watch(); }
  void begin() {
    longest_ms_ = 0;
    stall_ms_ = 0;
    last_ = std::chrono::steady_clock::now();
    timer_.start();
    watching_ = true;
    stall_watch_ = std::thread([this] {
      while (watching_) {
        const auto before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double slept = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
        stall_ms_ = std::max(stall_ms_.load(), slept - 5.0);
      }
    });
  }
  double end() {
    // A stall that no tick followed counts too.
    longest_ms_ = std::max(longest_ms_,
                           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last_).count());
    timer_.stop();
    stop_stall_watch();
    std::printf("longest gap of the 20 ms timer: %.0f ms; longest stall of the process meanwhile: %.0f ms\n",
                longest_ms_, stall_ms_.load());
    return longest_ms_ - stall_ms_;
  }

 private:
  void stop_stall_watch() {
    watching_ = false;
    if (stall_watch_.joinable()) stall_watch_.join();
  }
  QTimer timer_;
  std::chrono::steady_clock::time_point last_;
  double longest_ms_ = 0;
  std::atomic<bool> watching_{false};
  std::atomic<double> stall_ms_{0};
  std::thread stall_watch_;
};

// With every venue answer held 3 s, the window never stops: a save that
// rebinds the trader, the version button and the close dialog with an update
// offered, and a mode switch each read the venue off the window's thread and
// say that they are checking.
TEST_P(ExchangeWindow, AVenueHeldForSecondsNeverStopsTheWindow) {
  write_config(store_account());
  set_mode("pure_ai");
  make();
  ASSERT_TRUE(passes_until([&] { return app->var("bridge") == "API在线"; })) << app->var("bridge");
  auto* dialog = settings_with_symbol(venue.other_symbol);
  ASSERT_NE(dialog, nullptr);
  ASSERT_FALSE(dialog->trader_catalog().empty());
  set_answer_delay(3.0);
  GapWatch gaps;
#if defined(__SANITIZE_THREAD__)
  // Every pass runs several times slower under ThreadSanitizer; a venue call
  // held 3 s on the window's thread still shows whole above this.
  constexpr double kMostMs = 1000;
#else
  constexpr double kMostMs = 100;
#endif

  gaps.begin();
  dialog->save();
  EXPECT_NE(app->var("message").find("正在核对交易所持仓…"), std::string::npos) << app->var("message");
  EXPECT_TRUE(events_until([&] { return app->var("message").find("现在交易") != std::string::npos; }, 90))
      << app->var("message");
  EXPECT_LT(gaps.end(), kMostMs) << "settings save";
  EXPECT_EQ(trader_symbol(), venue.other_symbol);

  app->set_available_update(Json{{"version", "9.9.9"}});
  gaps.begin();
  EXPECT_TRUE(app->open_update(false));
  EXPECT_EQ(app->version_button()->text().toStdString(), "正在核对交易所持仓…");
  EXPECT_TRUE(events_until([&] { return saw_box_starting("发现新版本"); })) << last_box();
  EXPECT_LT(gaps.end(), kMostMs) << "version button";

  answer_yes = true;  // the close dialog offers the update first: yes
  gaps.begin();
  app->confirm_window_close();
  EXPECT_TRUE(events_until([&] { return saw_box_starting("更新失败"); })) << last_box();
  EXPECT_LT(gaps.end(), kMostMs) << "close dialog";
  answer_yes = false;

  // Past the venue client's short read cache: the switch reads the venue itself.
  events_until([] { return false; }, 2);
  gaps.begin();
  app->toggle_trading_mode("martingale");
  EXPECT_EQ(app->var("message"), "正在核对交易所持仓…");
  EXPECT_TRUE(events_until([&] { return app->router().active_mode() == "martingale"; })) << last_box();
  EXPECT_LT(gaps.end(), kMostMs) << "mode switch";
  set_answer_delay(0);
}

// A safe exit of a protected position with every answer held: while it
// closes and after, the panel never shows an unrealized result beside a
// book without a position, nor the countdown of an entry the venue does not
// hold; once the exit is back it shows the flat venue.
TEST_P(ExchangeWindow, ASlowSafeExitLeavesNoPastOnThePanels) {
  write_config(store_account());
  set_mode("pure_ai");
  make();
  ASSERT_TRUE(passes_until([&] { return app->var("bridge") == "API在线"; })) << app->var("bridge");
  app->enable_smart_trading();
  app->wait_for_workers();
  ASSERT_TRUE(trader_on()) << app->var("message");
  ASSERT_TRUE(passes_until([&] { return app->router().state()["mode"] == "ENTRY_PENDING"; }))
      << app->router().state().dump();
  set_price(venue.fill);
  ASSERT_TRUE(passes_until([&] {
    return app->var("counts").rfind("1 / ", 0) == 0 && guards(read_venue().own_orders, venue.stop, venue.take_profit);
  })) << app->var("counts");

  set_answer_delay(2.0);
  std::set<std::string> past;
  auto look = [&] {
    const std::string counts = app->var("counts");
    const std::string pnl = app->var("pnl");
    const std::string detail = app->var("trade_detail");
    if (counts.rfind("0 / ", 0) != 0) return;  // a position is still shown
    if (pnl.rfind("0.00 ", 0) != 0) past.insert(counts + " · " + pnl);
    if (detail.find("剩余") != std::string::npos) past.insert(counts + " · " + detail);
  };
  // The window's passes as their timer fires, and one of the test's own
  // every 100 ms.
  auto watch_until = [&](const std::function<bool()>& done) {
    auto next = std::chrono::steady_clock::now();
    return events_until([&] {
      look();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= next) {
        app->refresh_pass();
        next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      }
      return false;
    }, 150);
  };
  app->request_safe_exit();
  ASSERT_TRUE(watch_until([&] { return app->var("message") == "已提交：进入安全退出流程"; })) << app->var("message");
  const std::string flat = "当前无交易所持仓和挂单 | " + venue.symbol;
  EXPECT_TRUE(watch_until([&] { return app->var("trade_detail") == flat; })) << app->var("trade_detail");
  set_answer_delay(0);
  EXPECT_TRUE(past.empty()) << foundation::join(std::vector<std::string>(past.begin(), past.end()), "\n");
  const Book after = read_venue();
  EXPECT_TRUE(after.positions.empty()) << after.positions.dump();
  EXPECT_TRUE(after.own_orders.empty()) << after.own_orders.dump();
  EXPECT_EQ(app->var("counts"), "0 / 0");
  EXPECT_EQ(app->var("pnl").rfind("0.00 ", 0), 0u) << app->var("pnl");
}

// "完全退出" while every venue answer is held 5 s and the trader's loop is in
// the middle of a read: the window keeps answering and says that it closes, a
// second click does nothing more, and the program ends with every engine
// stopped.
TEST_P(ExchangeWindow, AFullExitWithASlowVenueNeverStopsTheWindow) {
  write_config(store_account());
  set_mode("pure_ai");
  hook_log();
  make();
  ASSERT_TRUE(passes_until([&] { return app->var("bridge") == "API在线"; })) << app->var("bridge");
  app->enable_smart_trading();
  app->wait_for_workers();
  ASSERT_TRUE(trader_on()) << app->var("message");
  // The entry rests: the loop watches it with a few reads a pass.
  ASSERT_TRUE(passes_until([&] { return app->router().state()["mode"] == "ENTRY_PENDING"; }))
      << app->router().state().dump();
  set_answer_delay(5.0);
  app->show();
  app->repaint();  // the first paint is not the exit's
  // A read that starts now is held: some thread of the program is in it.
  testing::FakeExchangeServer& server = binance ? static_cast<testing::FakeExchangeServer&>(*binance) : *okx;
  const std::size_t before = server.journal().size();
  ASSERT_TRUE(events_until([&] { return server.journal().size() > before; }));
  app->confirm_window_close();
  ASSERT_NE(app->close_dialog(), nullptr);
  RoundedButton* exit_button = nullptr;
  for (QWidget* widget : app->close_dialog()->findChildren<QWidget*>()) {
    auto* button = dynamic_cast<RoundedButton*>(widget);
    if (button && button->text() == "完全退出") exit_button = button;
  }
  ASSERT_NE(exit_button, nullptr);
  auto click = [](QWidget* widget) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
  };
#if defined(__SANITIZE_THREAD__)
  constexpr double kMostMs = 1000;
#else
  constexpr double kMostMs = 100;
#endif
  GapWatch gaps;
  gaps.begin();
  click(exit_button);
  EXPECT_TRUE(app->closing());
  EXPECT_EQ(app->var("message"), "正在退出：正在停止各模式引擎，请稍候…");
  EXPECT_EQ(app->windowTitle().toStdString(), "Quorvantis - 正在退出…");
  app->exit_application();  // clicked again
  app->confirm_window_close();  // and the window's own close button
  EXPECT_TRUE(!app->close_dialog() || !app->close_dialog()->isVisible());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(events_until([&] { return app->exited(); }, 120));
  std::printf("the exit took %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  EXPECT_LT(gaps.end(), kMostMs) << "full exit";
  EXPECT_FALSE(app->isVisible());
  const std::string log = log_text();
  const auto stopped = log.find("Engines stopped for exit");
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_EQ(log.find("Engines stopped for exit", stopped + 1), std::string::npos) << "stopped once";
  set_answer_delay(0);
}

// With every venue answer held, a control that waits on the venue says so
// until its result replaces it: the status passes leave its line alone, its
// button reads what it does and a second click changes nothing; the result
// lands on the message line and in the log.
TEST_P(ExchangeWindow, AControlWaitingOnASlowVenueSaysSoUntilItsResult) {
  write_config(store_account());
  set_mode("pure_ai");
  place_foreign_order();  // the switch is refused while the venue holds it
  hook_log();
  make();
  ASSERT_TRUE(passes_until([&] { return app->var("bridge") == "API在线"; })) << app->var("bridge");
  set_answer_delay(3.0);
  // The window's passes run as their timer fires, and the test adds its own.
  auto passes_while = [&](const std::function<bool()>& running, const std::function<void()>& seen) {
    return events_until([&] {
      if (!running()) return true;
      seen();
      app->refresh_pass();
      return false;
    }, 90);
  };

  const std::string checking = "正在核对交易所持仓…";
  app->toggle_trading_mode("martingale");
  EXPECT_EQ(app->var("message"), checking);
  app->toggle_trading_mode("hybrid");  // clicked again while it checks
  std::set<std::string> lines;
  int checked_passes = 0;
  ASSERT_TRUE(passes_while([&] { return shown_boxes().empty(); },
                           [&] {
                             lines.insert(app->var("message"));
                             ++checked_passes;
                           }));
  EXPECT_GT(checked_passes, 1) << "the switch read the slow venue";
  EXPECT_EQ(lines, std::set<std::string>{checking});
  ASSERT_EQ(shown_boxes().size(), 1u);
  const std::string box = shown_boxes().front();
  const std::string prefix = "无法切换模式: ";
  ASSERT_EQ(box.rfind(prefix, 0), 0u) << box;
  const std::string refusal = box.substr(prefix.size());
  EXPECT_EQ(app->var("message"), refusal);
  EXPECT_NE(log_text().find(refusal), std::string::npos);
  EXPECT_EQ(app->router().active_mode(), "pure_ai");

  const std::string starting = "正在开启智能交易…";
  app->toggle_smart_trading();
  EXPECT_EQ(app->smart_trade_button()->text().toStdString(), starting);
  EXPECT_EQ(app->var("message"), starting);
  std::set<std::string> buttons;
  lines.clear();
  int clicks = 0;
  ASSERT_TRUE(passes_while([&] { return app->smart_trade_button()->text().toStdString() == starting; },
                           [&] {
                             buttons.insert(app->smart_trade_button()->text().toStdString());
                             lines.insert(app->var("message"));
                             if (clicks++ == 2) app->toggle_smart_trading();  // a second click: nothing more
                           }));
  EXPECT_GT(clicks, 2);
  EXPECT_EQ(buttons, std::set<std::string>{starting});
  EXPECT_EQ(lines, std::set<std::string>{starting});
  EXPECT_EQ(app->smart_trade_button()->text().toStdString(), "关闭智能交易");
  EXPECT_EQ(app->var("message"), "智能交易已开启");
  EXPECT_NE(log_text().find("result=智能交易已开启"), std::string::npos);
  EXPECT_TRUE(trader_on());
  app->wait_for_workers();
  EXPECT_TRUE(trader_on()) << "the second click switched nothing off";
  set_answer_delay(0);
}

// Offline from the start: enabling explains the connection failure as one, a
// save that keeps the account and symbol needs no catalogue, and the mode
// switch waits until the venue can say whether our trade is open.
TEST_P(ExchangeWindow, AnOfflineStartSaysTheVenueCannotBeReached) {
  write_config(store_account());
  set_mode("pure_ai");
  AppOptions options = app_options();
  options.maximize = false;
  options.show_settings = [](QDialog&) {};
  // A host no resolver knows, through the program's own client: the failure
  // is the DNS lookup's, as for a user offline.
  options.venue_http = foundation::make_http_client();
  options.venue_base_urls.assign(base_urls().size(), "http://venue-offline.invalid");
  app = std::make_unique<App>(std::move(options));
  pass();
  app->enable_smart_trading();
  app->wait_for_workers();
  const std::string message = app->var("message");
  EXPECT_EQ(message.rfind("[网络连接错误] 请先在设置中选择并测试交易所账户和品种（", 0), 0u) << message;
  EXPECT_EQ(message.find("[交易品种错误]"), std::string::npos) << message;
  EXPECT_FALSE(trader_on());

  app->open_settings();
  auto* dialog = dynamic_cast<operator_ui::SettingsDialog*>(app->settings_dialog());
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(dialog->trader_catalog().empty());
  qobject_cast<QLineEdit*>(dialog->input("pure_ai_fixed_volume"))->setText("0.02");
  dialog->save();
  QCoreApplication::processEvents();
  EXPECT_TRUE(saw_box_starting("保存成功")) << last_box();
  EXPECT_EQ(app->settings().pure_ai_fixed_volume, 0.02);
  app->wait_for_workers();

  app->toggle_trading_mode("martingale");
  app->wait_for_workers();
  EXPECT_EQ(last_box(), "无法切换模式: 无法确认交易所持仓，暂不能切换模式");
  EXPECT_EQ(app->router().active_mode(), "pure_ai");
}

}  // namespace
}  // namespace qv::shell
