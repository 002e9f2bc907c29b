// The program's engine set with the real exchange engines over the fake
// Binance venue: what the window, the settings save, the AI views, the
// assistant and the experience manager reach of the exchange trader.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/values.h"
#include "operator/experience_manager.h"
#include "shell/exchange_adapters.h"
#include "shell/program_engines.h"
#include "support/fake_binance.h"
#include "support/httplib_client.h"
#include "support/recording_process_control.h"
#include "support/temp_dir.h"
#include "venues/exchange_accounts.h"
#include "venues/exchange_api.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "set-key-1";
constexpr const char* kSecret = "SETSECRET9";

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class ExchangeEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "private");
    foundation::write_json_atomic(root / "data" / "active_mode.json", Json{{"active_mode", "pure_ai"}});
    binance.set_price("ETHUSDT", "3000");
    binance.set_price("BTCUSDT", "50000");
    accounts = std::make_shared<venues::ExchangeAccountStore>(
        root, [](const std::string& s) { return "sealed:" + s; }, [](const std::string& s) { return s.substr(7); });
    account_id = accounts->save("binance", "main", Json{{"api_key", kKey}, {"api_secret", kSecret}});
    foundation::Config c;
    c.provider_config = root / "private" / "provider.json";
    c.pure_ai_venue = "exchange";
    c.pure_ai_exchange_account_id = account_id;
    c.pure_ai_exchange_symbol = "ETHUSDT";
    c.time_constraints_enabled = false;
    c.martingale_venue = "exchange";
    c.martingale_exchange_account_id = account_id;
    c.martingale_exchange_symbol = "btcusdt";
    config = std::make_shared<foundation::SharedConfig>(c);
    make_engines();
  }
  void make_engines() {
    EngineContext context{root, config, logger, nullptr, nullptr, &clock, process};
    context.accounts = accounts;
    context.venue_http = http;
    context.venue_base_urls = binance.base_urls();
    context.calendar_base_url = "http://127.0.0.1:1";
    engines = make_program_engines(context);
  }
  void TearDown() override { engines.reset(); }

  ExchangeTraderModeEngine& trader() { return *engines->wiring(nullptr).exchange; }
  fs::path account_log() { return fs::path(trader().status().at("account_log").get<std::string>()); }
  void place_user_order() {
    auto account = accounts->get(account_id, true);
    venues::create_exchange_api(*account, {clock, http, binance.base_urls()})
        ->place({{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"type", "LIMIT"}, {"price", "1000"}, {"quantity", "0.5"},
                 {"timeInForce", "GTC"}, {"newClientOrderId", "user-1"}});
    clock.advance(10);  // past the clients' short read caches
  }

  testing::TempDir dir;
  fs::path root = dir / "root";
  foundation::ManualClock clock{1773115509.0};  // Tuesday noon Beijing
  testing::FakeBinance binance{kKey, kSecret, clock};
  std::shared_ptr<foundation::HttpClient> http = testing::make_test_http_client();
  std::shared_ptr<venues::ExchangeAccountStore> accounts;
  std::string account_id;
  std::shared_ptr<foundation::SharedConfig> config;
  std::shared_ptr<spdlog::logger> logger =
      std::make_shared<spdlog::logger>("exchange-engines", std::make_shared<spdlog::sinks::null_sink_mt>());
  std::shared_ptr<testing::RecordingProcessControl> process = std::make_shared<testing::RecordingProcessControl>();
  std::unique_ptr<EngineSet> engines;
};

TEST_F(ExchangeEngines, TheTraderIsBoundAndItsFoldersAreTheAccountsOwn) {
  const Json status = trader().status();
  EXPECT_TRUE(trader().has_client());
  EXPECT_EQ(status.at("account_id"), account_id);
  EXPECT_EQ(status.at("symbol"), "ETHUSDT");
  EXPECT_EQ(status.at("settlement_currency"), "USDT");
  EXPECT_FALSE(status.at("enabled").get<bool>());
  const fs::path log = account_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.string().rfind(root.string(), 0), 0u) << log;

  EXPECT_EQ(engines->trader_daily_dir(true), log / "ai3" / "daily");
  EXPECT_NE(engines->trader_daily_dir(false), log / "ai3" / "daily");
  const auto plan = engines->ai_snapshot_plan(ActiveEngine::exchange);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->ai3_folder, log / "ai3");
  const auto scope = engines->assistant_scope(ActiveEngine::exchange);
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(scope->role_log_root, log);
  EXPECT_EQ(scope->evidence_dir, log / "ai2");
  EXPECT_EQ(scope->evidence_suffix, ".txt");
  // The experience manager finds the exchange trader's scope among the memories.
  bool found = false;
  for (operator_ui::ExperienceMemory* memory : engines->experience_memories()) {
    const std::string folder = memory->scope_data_root().string();
    found = found || (folder.find("/scopes/exchange/") != std::string::npos &&
                      folder.find(account_id) != std::string::npos);
  }
  EXPECT_TRUE(found);
}

// The assistant's analysis retry reaches the exchange trader in the program's
// set; the waiting-state reset stays the MT5 trader's own.
TEST_F(ExchangeEngines, TheAssistantsRetryReachesTheExchangeTrader) {
  const TraderRepairHooks hooks = engines->repair_hooks();
  ASSERT_TRUE(hooks.retry_analysis && hooks.reset_trader_wait);
  EXPECT_NO_THROW(hooks.retry_analysis(ActiveEngine::exchange));
  EXPECT_EQ(trader().status().at("next_analysis_at"), 0.0);
  EXPECT_THROW(hooks.retry_analysis(ActiveEngine::hybrid), foundation::Error);
}

TEST_F(ExchangeEngines, TheExchangeProfileSwitchAndTheModeSwitchReadTheVenue) {
  // A flat venue: the exchange trader moves to the new profile.
  engines->switch_timeframe_profile("exchange", "swing");
  EXPECT_EQ(config->snapshot()->pure_ai_timeframe_profile, "swing");
  EXPECT_EQ((trader().symbol_activity()), (OwnedCounts{0, 0}));

  // Any order on the symbol, the user's too, holds both.
  place_user_order();
  EXPECT_EQ((trader().symbol_activity()), (OwnedCounts{0, 1}));
  EXPECT_EQ(error_of([&] { engines->switch_timeframe_profile("exchange", "short"); }),
            "交易所仍有持仓或挂单，请先结束该笔交易再切换时间框架");
  EXPECT_EQ(config->snapshot()->pure_ai_timeframe_profile, "swing");
}

// A save that moves the trader's symbol rebinds it at once, beside the user's
// own order on the old symbol too, and says what it trades; while it runs it
// stays where it is and says so.
TEST_F(ExchangeEngines, ASavedSymbolRebindsTheTraderUnlessItRuns) {
  struct Case {
    const char* name;
    bool running;
    const char* expected_symbol;
    const char* line;
  };
  const Case cases[] = {
      {"running: stays", true, "ETHUSDT",
       "交易员模式 · 交易所仍交易 ETHUSDT，未切换到 BTCUSDT：交易员模式 · 交易所智能交易运行中，关闭后才能切换账户或品种"},
      {"off: rebound", false, "BTCUSDT", "交易员模式 · 交易所现在交易 BTCUSDT"},
  };
  place_user_order();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    operator_ui::SettingsChanges changes;
    changes.trader_binding = changes.trader_exchange = true;
    config->update([](foundation::Config& s) { s.pure_ai_exchange_symbol = "ETHUSDT"; });
    engines->apply_settings(*config->snapshot(), changes);
    ASSERT_EQ(trader().status().at("symbol"), "ETHUSDT");
    if (c.running) trader().enable();
    config->update([](foundation::Config& s) { s.pure_ai_exchange_symbol = "BTCUSDT"; });
    EXPECT_EQ(engines->apply_settings(*config->snapshot(), changes), std::vector<std::string>{c.line});
    EXPECT_EQ(trader().status().at("symbol"), c.expected_symbol);
    if (c.running) trader().disable();
  }
  // A save that changes nothing of the trader leaves its binding alone.
  config->update([](foundation::Config& s) { s.pure_ai_exchange_symbol = "ETHUSDT"; });
  EXPECT_TRUE(engines->apply_settings(*config->snapshot(), {}).empty());
  EXPECT_EQ(trader().status().at("symbol"), "BTCUSDT");
}

// Entries held after the venue refused our protection twice go again once the
// user saves the settings, whatever the save changed.
TEST_F(ExchangeEngines, ASettingsSaveReleasesTheProtectionBrake) {
  foundation::write_json_atomic(root / "data" / "active_mode.json", Json{{"active_mode", "martingale"}});
  fs::path data;
  for (operator_ui::ExperienceMemory* memory : engines->experience_memories()) {
    const fs::path folder = memory->scope_data_root();
    if (folder.string().find("/scopes/exchange/") != std::string::npos) data = folder;
  }
  ASSERT_FALSE(data.empty());
  engines.reset();
  const Json held{{"trading_day", "2026-03-10"}, {"refusals", 2}, {"held", true}, {"reason", "stop refused"}};
  foundation::write_json_atomic(data / "runtime.json", Json{{"protection_brake", held}});
  make_engines();
  ASSERT_TRUE(foundation::is_json_true(trader().status()["protection_brake"]["held"])) << trader().status().dump();

  EXPECT_TRUE(engines->apply_settings(*config->snapshot(), {}).empty());
  EXPECT_FALSE(foundation::is_json_true(trader().status()["protection_brake"]["held"])) << trader().status().dump();
  EXPECT_EQ(trader().status()["protection_brake"]["refusals"], 0);
}

// A trade of ours the trader restarted with holds it on its account and symbol:
// no rebind, no delete of the account, each naming the engine and the trade.
TEST_F(ExchangeEngines, OurOpenTradeHoldsTheTraderOnItsAccountAndSymbol) {
  // The trader's loop stays out of it: trader mode is not the active one.
  foundation::write_json_atomic(root / "data" / "active_mode.json", Json{{"active_mode", "martingale"}});
  EXPECT_EQ(engines->exchange_rebind_refusal(false, account_id, "BTCUSDT"), "");
  fs::path data;
  for (operator_ui::ExperienceMemory* memory : engines->experience_memories()) {
    const fs::path folder = memory->scope_data_root();
    if (folder.string().find("/scopes/exchange/") != std::string::npos) data = folder;
  }
  ASSERT_FALSE(data.empty());
  engines.reset();  // its loop saves no state over the one written here
  foundation::write_json_atomic(data / "runtime.json", Json{{"position_opened_at", clock.now() - 60}});
  make_engines();

  const std::string why = engines->exchange_rebind_refusal(false, account_id, "BTCUSDT");
  EXPECT_EQ(why, "交易员模式 · 交易所在 BINANCE 账户 " + account_id.substr(0, 8) +
                     " 的 ETHUSDT 上仍有本软件的持仓，请先结束这笔交易再切换账户或品种");
  EXPECT_EQ(engines->exchange_rebind_refusal(false, account_id, "ethusdt"), "");  // the same binding
  const auto bindings = engines->exchange_bindings();
  ASSERT_FALSE(bindings.empty());
  EXPECT_EQ(bindings[0].engine, "交易员模式 · 交易所");
  EXPECT_EQ(bindings[0].account_id, account_id);
  EXPECT_NE(bindings[0].own_trade.find("持仓"), std::string::npos) << bindings[0].own_trade;
  // The engine refuses its own rebind for the same reason.
  config->update([](foundation::Config& s) { s.pure_ai_exchange_symbol = "BTCUSDT"; });
  operator_ui::SettingsChanges changes;
  changes.trader_exchange = true;
  const auto lines = engines->apply_settings(*config->snapshot(), changes);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("仍交易 ETHUSDT，未切换到 BTCUSDT"), std::string::npos) << lines[0];
  EXPECT_EQ(trader().status().at("symbol"), "ETHUSDT");
}

// The exchange ladder behind the router: offline before it connects, then its
// venue read and its scope's folders for the AI views, the assistant and the
// daily reviews, none of them the MT5 ladder's.
TEST_F(ExchangeEngines, TheLadderConnectsAndNamesItsOwnScope) {
  ExchangeMartingaleModeEngine& ladder = *engines->wiring(nullptr).martingale_exchange;
  EXPECT_FALSE(ladder.fresh_exchange_read().online);
  const Json opened = ladder.open_mt5();
  EXPECT_EQ(opened.at("exchange_symbol"), "BTCUSDT");
  EXPECT_TRUE(opened.at("mt5_open").get<bool>());
  const ExchangeLadderRead read = ladder.fresh_exchange_read();
  EXPECT_TRUE(read.online);
  EXPECT_EQ(read.positions, 0);
  EXPECT_EQ(read.orders, 0);

  DailyReviewer* reviewer = engines->daily_reviewer(true);
  ASSERT_NE(reviewer, nullptr);
  EXPECT_NE(reviewer, engines->daily_reviewer(false));
  const std::string daily = reviewer->daily_dir().string();
  EXPECT_NE(daily.find("/log_mode1/exchange/"), std::string::npos) << daily;
  // The window's end-of-day review asks the ladder controller for its claim.
  EXPECT_TRUE(reviewer->claim_filter_review().has_value());
  const auto plan = engines->ai_snapshot_plan(ActiveEngine::martingale_exchange);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->time_folders.at("ai1").has_value());
  EXPECT_NE(plan->time_folders.at("ai1")->string().find("/log_mode1/exchange/"), std::string::npos);
  const auto scope = engines->assistant_scope(ActiveEngine::martingale_exchange);
  ASSERT_TRUE(scope.has_value());
  EXPECT_NE(scope->role_log_root.string().find("/log_mode1/exchange/"), std::string::npos) << scope->role_log_root;
  EXPECT_NE(scope->evidence_dir, engines->assistant_scope(ActiveEngine::martingale)->evidence_dir);
}

}  // namespace
}  // namespace qv::shell
