// The window with the engines the program ships, for a user without MT5: the
// real exchange trader engine and exchange martingale controller over the fake
// Binance and the fake OKX venues and the fake AI provider, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "exchange/exchange_martingale_bridge.h"
#include "exchange/exchange_prompts.h"
#include "foundation/clock.h"
#include "foundation/json.h"
#include "foundation/secret_store.h"
#include "foundation/text.h"
#include "martingale/prompts.h"
#include "rules/martingale_ai_pending.h"
#include "foundation/values.h"
#include "operator/account_manager_window.h"
#include "operator/settings_dialog.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/theme.h"
#include "shell/widgets.h"
#include "support/fake_ai_provider.h"
#include "support/fake_binance.h"
#include "support/fake_okx.h"
#include "support/httplib_client.h"
#include "support/temp_dir.h"
#include "venues/exchange_accounts.h"
#include "venues/exchange_api.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

constexpr const char* kKey = "gui-key-1";
constexpr const char* kSecret = "GUISECRET42";
constexpr const char* kPass = "Gui#phrase1";

struct Venue {
  std::string exchange;
  std::string symbol;
  const char* price;   // the market at the start
  const char* entry;   // a long limit entry below it
  const char* stop;
  const char* take_profit;
  const char* below;   // the entry's lower cancel line
  const char* above;   // its upper cancel line
  const char* fill;    // a price that fills the entry
  const char* far;     // a resting price far below the market (the user's own order)
  const char* quantity;
  std::string ladder_symbol;  // the martingale ladder's symbol
};
void PrintTo(const Venue& v, std::ostream* os) { *os << v.exchange; }

const Venue kBinance{"binance", "ETHUSDT", "3000", "2990", "2950", "3100", "2940", "3040", "2985", "1000", "0.5", "BTCUSDT"};
const Venue kOkx{"okx", "BTC-USDT-SWAP", "50000", "49900", "49000", "52000", "48900", "50400", "49850", "20000", "2", "BTC-USDT-SWAP"};

class ExchangeWindow : public ::testing::TestWithParam<Venue> {
 protected:
  ExchangeWindow() : venue(GetParam()) {}

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    setenv("APPDATA", (dir / "appdata").c_str(), 1);
    if (venue.exchange == "binance") {
      binance = std::make_unique<testing::FakeBinance>(kKey, kSecret, foundation::system_clock());
    } else {
      okx = std::make_unique<testing::FakeOkx>(kKey, kSecret, kPass, foundation::system_clock());
    }
    set_price(venue.price);
    write_text(dir / "private/onboarding.json", R"({"completed": true, "guide_version": 6})");
    foundation::save_secret_json(dir / "private/provider.json",
                                 Json{{"provider", {{"base_url", ai.base_url()},
                                                    {"model", "m"},
                                                    {"api_key", "k"},
                                                    {"api_format", "openai_chat"}}}},
                                 protector);
    answers();
    set_box_handler([this](BoxKind, const std::string& title, const std::string& text) {
      std::lock_guard lock(boxes_mutex);
      boxes.push_back(title + ": " + text);
      return false;
    });
  }
  void TearDown() override {
    if (app) app->exit_application();
    app.reset();
    set_box_handler({});
  }

  // The roles' standing answers: a long limit entry below the market.
  void answers() {
    ai.clear_prompt_answers();
    ai.answer_for_prompt(std::string(exchange::EXCHANGE_AI1_ROLE_MARKER),
                         R"({"summary": "上行结构", "regime": "trend", "first_leg_direction": "LONG", "confidence": 72})");
    ai.answer_for_prompt(
        std::string(exchange::EXCHANGE_AI2_ROLE_MARKER),
        Json{{"action", "PLAN_LONG"},
             {"side", "LONG"},
             {"entry_type", "LIMIT"},
             {"entry_price", venue.entry},
             {"stop_price", venue.stop},
             {"take_profit_price", venue.take_profit},
             {"confidence", 80},
             {"expires_minutes", 30},
             {"reason", "回踩支撑"},
             {"pending_expected_path", {{"summary", "回踩后反弹"}, {"stages", {"回踩", "反弹"}}}},
             {"pending_invalidation",
              {{"cancel_if_below", venue.below},
               {"cancel_if_above", venue.above},
               {"lower_reason", "支撑失守"},
               {"upper_reason", "价格远离"}}}}
            .dump());
    ai.answer_for_prompt(std::string(exchange::EXCHANGE_PENDING_ROLE_MARKER),
                         R"({"action":"KEEP_PENDING","confidence":60,"reason":"仍可成交"})");
    ai.answer_for_prompt(std::string(exchange::EXCHANGE_AI4_ROLE_MARKER),
                         R"({"action":"HOLD","confidence":60,"next_review_minutes":30,"reason":"持有"})");
    ai.answer_for_prompt(std::string(exchange::EXCHANGE_AI3_ROLE_MARKER), R"({"calibration_direction": "neutral"})");
    ai.answer_for_prompt(std::string(exchange::EXCHANGE_AI3_DAILY_ROLE_MARKER), R"({"grade": "B"})");
  }

  std::vector<std::string> base_urls() const { return binance ? binance->base_urls() : okx->base_urls(); }
  void set_price(const char* price) {
    if (binance) binance->set_price(venue.symbol, price);
    if (okx) okx->set_price(venue.symbol, price);
  }
  Json credentials() const {
    Json out{{"api_key", kKey}, {"api_secret", kSecret}};
    if (okx) out["passphrase"] = kPass;
    return out;
  }
  // The account as the user stored it, sealed by the window's protector.
  std::string store_account() {
    venues::ExchangeAccountStore store(
        dir.path(), [this](const std::string& data) { return protector.protect(data); },
        [this](const std::string& data) { return protector.unprotect(data); });
    return store.save(venue.exchange, "main", credentials());
  }
  // Settings of a user without MT5: no terminal, the trader on the exchange.
  void write_config(const std::string& account_id, const Json& extra = Json::object()) {
    Json config = {{"pure_ai_venue", "exchange"},
                   {"pure_ai_exchange_account_id", account_id},
                   {"pure_ai_exchange_symbol", venue.symbol},
                   {"time_constraints_enabled", false},
                   {"mt5_executable", (dir / "no-mt5/terminal64.exe").string()},
                   {"mt5_data_dir", (dir / "no-mt5-data").string()},
                   {"curve_refresh_seconds", 0}};
    config.update(extra);
    write_text(dir / "config.json", foundation::to_json_text(config));
  }
  void set_mode(const std::string& mode) {
    write_text(dir / "data/active_mode.json", foundation::to_json_text(Json{{"active_mode", mode}}));
  }
  void make() {
    AppOptions options;  // the engines the program ships
    options.root = dir.path();
    options.install_root = dir / "install";
    options.maximize = false;
    options.telegram_api_base = "http://127.0.0.1:9";  // no token: the bot never calls
    options.protector = &protector;
    options.venue_http = testing::make_test_http_client();
    options.venue_base_urls = base_urls();
    options.calendar_base_url = "http://127.0.0.1:1";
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

  // A fresh read of the venue by a client of its own.
  std::unique_ptr<venues::ExchangeAPI> venue_client() {
    Json account{{"exchange", venue.exchange}, {"testnet", false}, {"credentials", credentials()}};
    return venues::create_exchange_api(account, {foundation::system_clock(), testing::make_test_http_client(),
                                                 base_urls()});
  }
  struct Book {
    Json positions = Json::array();
    Json own_orders = Json::array();
    Json foreign_orders = Json::array();
  };
  Book read_venue() { return read_venue(venue.symbol); }
  Book read_venue(const std::string& symbol) {
    auto client = venue_client();
    Book out;
    out.positions = client->positions(symbol);
    for (const Json& row : client->orders(symbol)) {
      (venues::is_quorvantis_order(row) ? out.own_orders : out.foreign_orders).push_back(row);
    }
    return out;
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
  // AI1 sees a range and AI2 answers a long ladder below the venue's bid, at
  // the spacing the ladder's own policy asks for (read by a probe of its own).
  std::size_t answer_ladder(int levels) {
    const fs::path probe = dir / "probe";
    auto accounts = std::make_shared<venues::ExchangeAccountStore>(
        probe, [](const std::string& d) { return "sealed:" + d; }, [](const std::string& d) { return d.substr(7); });
    foundation::Config settings;
    settings.martingale_venue = "exchange";
    settings.martingale_exchange_account_id = accounts->save(venue.exchange, "probe", credentials());
    settings.martingale_exchange_symbol = venue.ladder_symbol;
    settings.trading_symbol = venue.ladder_symbol;
    exchange::ExchangeMartingaleBridgeOptions o;
    o.root = probe;
    o.config = std::make_shared<foundation::SharedConfig>(settings);
    o.accounts = accounts;
    o.venue_http = testing::make_test_http_client();
    o.venue_base_urls = base_urls();
    exchange::ExchangeMartingaleBridge bridge(std::move(o));
    bridge.connect();
    const auto market = bridge.read_market();
    if (!market) {
      ADD_FAILURE() << "no market";
      return 0;
    }
    const auto policy = rules::adaptive_spacing_policy(venue.ladder_symbol, market->to_json(), 0.1, 0.2);
    Json orders = Json::array();
    double price = market->bid - policy.first_entry_minimum_distance - 0.5;
    const double lo = std::max(policy.minimum_spacing, 0.3);
    const double hi = std::max(policy.normal_maximum_spacing, lo * 1.5);
    for (int i = 0; i < levels; ++i) {
      orders.push_back({{"side", "LONG"}, {"entry_price", std::round(price * 10) / 10}, {"reason", "结构支撑" + std::to_string(i + 1)}});
      price -= lo + (hi - lo) * (i % 2 == 0 ? 0.35 : 0.8);
    }
    ai.answer_for_prompt(std::string(martingale::MARKET_ROLE_MARKER),
                         R"({"summary": "双向震荡", "trend_risk": 20, "pretrend_warning": "false",
                            "structure_assessment": {"regime": "mature range"},
                            "scenario_probabilities": {"next_30m_large_trend_probability": 20, "sustained_trend_probability": 10}})");
    ai.answer_for_prompt(std::string(martingale::CONTROL_ROLE_MARKER),
                         Json{{"action", "ALLOW_EA"}, {"duration_minutes", 30}, {"confidence", 80},
                              {"reason", "区间"}, {"pending_orders", orders}, {"pending_expiry_minutes", 30},
                              {"expected_path", "区间往返"}}
                             .dump());
    return orders.size();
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
  std::vector<std::string> shown_boxes() {
    std::lock_guard lock(boxes_mutex);
    return boxes;
  }
  bool trader_on() { return foundation::is_json_true(app->router().state()["enabled"]); }

  Venue venue;
  testing::TempDir dir;
  foundation::SecretProtector protector{dir / "keys", foundation::MachineIdentity{"id", "user", "/home/u", "host"}};
  std::unique_ptr<testing::FakeBinance> binance;
  std::unique_ptr<testing::FakeOkx> okx;
  testing::FakeAiProvider ai;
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
  EXPECT_EQ(shown_boxes().back(), "无法切换模式: 交易所仍有持仓或挂单，不能切换模式");
  EXPECT_EQ(app->router().active_mode(), "pure_ai");

  // The safe exit closes our position and cancels our orders only.
  app->request_safe_exit();
  app->wait_for_workers();
  EXPECT_EQ(app->var("message"), "已提交：进入安全退出流程");
  const Book after = read_venue();
  EXPECT_TRUE(after.positions.empty()) << after.positions.dump();
  EXPECT_TRUE(after.own_orders.empty()) << after.own_orders.dump();
  ASSERT_EQ(after.foreign_orders.size(), 1u) << after.foreign_orders.dump();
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
  manager->exchange()->setCurrentText(QString::fromStdString(venue.exchange));
  manager->name()->setText("main");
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
  write_config(account, Json{{"martingale_venue", "exchange"},
                             {"martingale_exchange_account_id", account},
                             {"martingale_exchange_symbol", venue.ladder_symbol},
                             {"dry_run", false},
                             {"martingale_ai_start_volume", 0.01},
                             {"martingale_ai_volume_multiplier", 2.0},
                             {"high_drawdown_safe_exit", 1000.0},
                             {"max_single_position_volume_safe_exit", 10.0}});
  set_mode("martingale");
  const std::size_t levels = answer_ladder(4);
  ASSERT_EQ(levels, 4u);
  make();
  app->enable_smart_trading();
  app->wait_for_workers();
  EXPECT_EQ(app->var("message"), "交易所马丁智能交易已开启，正在准备首次分析");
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
  shot("exchange_ladder");
  // Telegram describes the exchange ladder: its switch and its venue account.
  const std::string status = telegram("status");
  EXPECT_NE(status.find("智能交易：开启"), std::string::npos) << status;
  EXPECT_NE(status.find("USDT"), std::string::npos) << status;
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
  app->wait_for_workers();
  EXPECT_EQ(app->var("message"), "交易所连接成功");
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
  EXPECT_EQ(shown_boxes().back(), "无法切换模式: 交易所马丁仍有持仓或挂单，请先清空后再切换模式");
  app->request_safe_exit();
  app->wait_for_workers();
  ASSERT_TRUE(ladder_passes_until([&] { return read_venue(venue.ladder_symbol).own_orders.empty(); }))
      << read_venue(venue.ladder_symbol).own_orders.dump();
  const Book after = read_venue(venue.ladder_symbol);
  EXPECT_TRUE(after.positions.empty()) << after.positions.dump();
  EXPECT_EQ(after.foreign_orders.size(), 1u) << after.foreign_orders.dump();
  // Only the ladder's own orders count for the switch.
  app->toggle_trading_mode("pure_ai");
  app->wait_for_workers();
  EXPECT_EQ(app->router().active_mode(), "pure_ai");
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

}  // namespace
}  // namespace qv::shell
