/*
 * Drives the exchange ladder controller against a fake venue, with the Binance and OKX variants
 * sharing the same cases. The fixture owns the venue, its manual clock and its settings, and
 * builds the controller on first use, so a test can change settings and then rebuild, or rebuild
 * over the same directory to act out a program restart. Orders go in through the controller's
 * bridge or by hand at the venue, price moves fill them, and refreshes let the controller notice.
 * The checks then read the controller's state, the files under the venue's root and the venue's
 * own orders and position.
 */
#include "exchange/exchange_martingale_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "foundation/atomic_file.h"
#include "foundation/scope.h"
#include "support/exchange_martingale_venue.h"
#include "support/recording_process_control.h"

namespace qv::exchange {
namespace {

namespace fd = qv::foundation;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
namespace mode = martingale::mode;

constexpr const char* kPlanId = "0123456789abcdef0123456789abcdef";
// The weekend filter must be tested on a day it applies to: the two tests using this moment expect
// crypto to run through it and gold to be out of session.
constexpr double kSaturdayNoonBeijing = 1773461109.0;  // 2026-03-14 12:05 +08:00

// An MT5 ladder's state in the unscoped file: none of it may reach the exchange.
constexpr const char* kMt5State =
    R"({"smart_enabled": true, "mode": "MONITORING", "closing_loss_limit": Infinity,)"
    R"( "martingale_plan": {"plan_id": "mt5-plan", "symbol": "XAUUSDc", "sides": {"LONG":)"
    R"( {"levels": [{"volume": 5.0, "price": 2600.0}]}}}})";

// Member order matters: the controller is declared last and so destroyed first, while the venue,
// the logger and the stream that the logger writes to still exist.
class ExchangeControllerTest : public ::testing::TestWithParam<qv::testing::LadderVenueCase> {
 protected:
  ExchangeControllerTest() : venue(GetParam()) {
    fs::create_directories(venue.root);
    // Planted at the root, where no exchange scope is part of the path. A controller that read it
    // would show smart trading on and a plan "mt5-plan"; one that wrote it would change its bytes.
    fd::write_file_atomic(venue.root / "runtime_state.json", kMt5State);
    fd::write_json_atomic(venue.root / "data" / "active_mode.json", Json{{"active_mode", "martingale"}});
  }
  ~ExchangeControllerTest() override {
    if (controller_) controller_->stop();
  }

  // Built lazily so that a test can adjust the venue's settings first. The reference dies at the
  // next rebuild(), so call this again instead of keeping it.
  ExchangeMartingaleController& controller() {
    if (!controller_) rebuild();
    return *controller_;
  }
  // Stops and destroys the old controller before making the next, so two never work on the same
  // directory at once. The venue and its files stay, which makes this a restart as the program
  // would see it.
  void rebuild() {
    if (controller_) controller_->stop();
    controller_.reset();
    auto o = venue.options<ExchangeMartingaleControllerOptions>();
    o.process = std::make_shared<qv::testing::RecordingProcessControl>();
    o.logger = logger;
    controller_ = std::make_unique<ExchangeMartingaleController>(std::move(o));
  }
  // An empty result means the call did not throw. Exceptions not derived from std::exception pass
  // through and fail the test.
  std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
  // Computes the path from symbol and account on its own, so comparing it with state_path() checks
  // that the controller bound the right scope.
  fs::path scope_file() const {
    return fd::ScopePaths(venue.root, "martingale_exchange", venue.symbol(),
                          fd::exchange_account_key(venue.account_id))
               .data_root() /
           "runtime_state.json";
  }
  // Two ticks with the background state read in between, as the status timer runs them.
  martingale::RuntimeState settled_refresh() {
    // Each join waits for the background work the refresh before it may have started; the last
    // refresh then acts on what the second round read. The clock moves only when told to, hence
    // the explicit 6 s.
    controller().refresh();
    controller().exchange_bridge()->join_workers();
    venue.clock.advance(6.0);
    controller().refresh();
    controller().exchange_bridge()->join_workers();
    return controller().refresh();
  }
  // Places a level without any AI analysis. The session tag passed along marks the order as the
  // ladder's own. It returns void because ASSERT_TRUE needs that, and a failed assertion leaves
  // only this helper: the calling test carries on.
  void place_level(const char* side, double volume, double price) {
    auto& bridge = *controller().exchange_bridge();
    venues::MartingalePlaceArgs a;
    a.symbol = venue.symbol();
    a.side = side;
    a.volume = volume;
    a.price = price;
    ASSERT_TRUE(bridge.place_martingale_pending(bridge.session(), a).success);
    venue.clock.advance(10.0);
  }
  // The two levels carry the volumes and prices that the tests pass to place_level(), so plan and
  // venue agree. The deadline lies two hours after the venue's current time.
  Json plan_for(const std::string& symbol) const {
    return {{"schema_version", 2},
            {"plan_id", kPlanId},
            {"created_at", venue.clock.now()},
            {"authorization_deadline", venue.clock.now() + 7200.0},
            {"symbol", symbol},
            {"sides",
             {{"LONG", {{"levels", Json::array({{{"volume", 0.01}, {"price", 49000.0}},
                                                {{"volume", 0.02}, {"price", 48500.0}}})}}}}}};
  }

  qv::testing::LadderVenue venue;
  std::ostringstream log_text;  // read only once the controller has stopped
  // Holds a reference to log_text, which must therefore be declared before it and outlive it.
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>(
      "exchange-martingale-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
  std::unique_ptr<ExchangeMartingaleController> controller_;
};

INSTANTIATE_TEST_SUITE_P(Venues, ExchangeControllerTest,
                         ::testing::Values(qv::testing::kLadderBinance, qv::testing::kLadderOkx),
                         [](const auto& info) { return std::string(info.param.exchange); });

TEST_P(ExchangeControllerTest, StartsFreshAndWritesNoStateBeforeAScopeIsBound) {
  // Taken before the first controller exists, so any later write to the unscoped file shows up as
  // a difference.
  const std::string mt5_bytes = fd::read_file_bytes(venue.root / "runtime_state.json");
  martingale::RuntimeState st = controller().state();
  EXPECT_FALSE(st.martingale_plan.has_value());
  EXPECT_FALSE(st.smart_enabled);
  EXPECT_TRUE(controller().is_exchange());
  EXPECT_FALSE(controller().scope_bound());
  EXPECT_EQ(controller().settings()->martingale_execution_mode, "ai_pending");
  EXPECT_EQ(controller().settings()->trading_symbol, venue.symbol());
  EXPECT_NE(venue.config->snapshot()->trading_symbol, venue.symbol());  // the main settings stay

  controller().refresh();
  controller().update_state([](martingale::RuntimeState& s) { s.message = "pre-scope"; });
  // Stopping comes before the checks: a save made on the way out would be caught too, and log_text
  // may be read only from here on.
  controller().stop();
  EXPECT_EQ(fd::read_file_bytes(venue.root / "runtime_state.json"), mt5_bytes);
  EXPECT_FALSE(fs::exists(scope_file()));
  // Nothing was even tried: no failed save to warn about on every tick.
  EXPECT_THAT(log_text.str(), ::testing::Not(HasSubstr("untime state"))) << log_text.str();
}

TEST_P(ExchangeControllerTest, EnableSmartConnectsBindsTheScopeAndRunsAroundTheClock) {
  venue.clock.set(kSaturdayNoonBeijing);
  venue.config->update([](fd::Config& c) {
    c.time_constraints_enabled = true;
    c.weekend_filter_enabled = true;
    c.analysis_only = true;  // still connects
  });
  // A controller built after the update starts from the new settings.
  rebuild();
  controller().enable_smart();
  martingale::RuntimeState st = controller().state();
  EXPECT_TRUE(st.smart_enabled);
  EXPECT_TRUE(st.mt5_open);
  EXPECT_EQ(st.mode, mode::kAnalyzing);
  EXPECT_FALSE(st.martingale_plan.has_value());
  EXPECT_TRUE(controller().exchange_bridge()->available());
  EXPECT_EQ(controller().state_path(), scope_file());
  EXPECT_TRUE(fs::exists(scope_file()));

  // A settings save while running is refused; the connection stays.
  fd::Config other = *venue.config->snapshot();
  // Only the symbol differs from the running settings, which is enough for the refusal: smart
  // trading must be turned off before venue or symbol may change.
  other.martingale_exchange_symbol = "ETHUSDT";
  EXPECT_EQ(error_of([&] { controller().reconfigure(&other); }),
            "马丁交易所智能交易运行中，关闭后才能修改场所或品种");
  EXPECT_EQ(controller().exchange_bridge()->symbol(), venue.symbol());
  EXPECT_TRUE(controller().exchange_bridge()->available());
}

// The ladder's amounts are the venue's margin currency, not the MT5 account's.
TEST_P(ExchangeControllerTest, ExitTextsNameTheVenuesCurrency) {
  venue.config->update([](fd::Config& c) {
    c.account_currency = "USC";
    c.exit_max_floating_loss = -10.0;
  });
  rebuild();
  controller().enable_smart();
  EXPECT_EQ(controller().settings()->account_currency, "USDT");
  EXPECT_EQ(venue.config->snapshot()->account_currency, "USC");  // the main settings stay
  controller().request_safe_exit("电脑端手动请求");
  // The limit of -10 keeps its number and only the currency name changes: "waiting for the
  // floating result to reach -10 USDT", followed by the caller's reason.
  EXPECT_EQ(controller().state().message, "等待浮动盈亏达到 -10 USDT：电脑端手动请求");
}

TEST_P(ExchangeControllerTest, RefusalsReachTheCallerAndSmartTradingStaysOff) {
  struct Case {
    const char* what;
    std::function<void(fd::Config&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"two-way ladder on a one-way account", [](fd::Config& c) { c.martingale_ai_direction_mode = "two_way"; },
       "双向马丁需要交易所开启双向/对冲持仓模式"},
      {"account not in the store", [](fd::Config& c) { c.martingale_exchange_account_id = "ffff0000"; },
       "马丁交易所账户不存在，请重新选择账户"},
      {"symbol not listed", [](fd::Config& c) { c.martingale_exchange_symbol = "NOPEUSDT"; },
       "交易所不支持或已下架品种：NOPEUSDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    venue.config->update([&](fd::Config& cfg) {
      // Resets to the working settings first, so each case carries its own single fault and none
      // from the case before.
      cfg = venue.settings;
      c.change(cfg);
    });
    rebuild();
    EXPECT_THAT(error_of([&] { controller().enable_smart(); }), HasSubstr(c.message));
    EXPECT_FALSE(controller().state().smart_enabled);
    EXPECT_FALSE(controller().scope_bound());
    // A tick after the refusal must not open the connection by itself.
    controller().refresh();
    EXPECT_FALSE(controller().state().mt5_open);
  }
  venue.config->update([&](fd::Config& cfg) { cfg = venue.settings; });
  rebuild();
  EXPECT_FALSE(fs::exists(scope_file()));  // no refused start wrote a state file

  // An order placed by hand carries no tag of the ladder. The start is refused "to prevent a
  // mistaken takeover", and the bridge must not stay connected.
  venue.manual_limit_buy("40000");
  EXPECT_THAT(error_of([&] { controller().enable_smart(); }), HasSubstr("为防止误接管"));
  EXPECT_FALSE(controller().state().smart_enabled);
  EXPECT_FALSE(controller().exchange_bridge()->available());

  // A settings save without an exchange account: the connect thread reports it.
  fd::Config none = *venue.config->snapshot();
  none.martingale_venue = "mt5";
  none.martingale_exchange_account_id = "";
  controller().reconfigure(&none);
  // The message is set on another thread, so it is polled in real time, at most 500 times 10 ms,
  // about 5 s. On a timeout the exact comparison below fails and shows the message that stood
  // instead.
  for (int i = 0; i < 500 && controller().state().message.find("交易所连接失败") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(controller().state().message, "交易所连接失败：请在通用设置中选择马丁交易所账户和品种");
  EXPECT_FALSE(controller().state().smart_enabled);
}

// The fall to 48900 fills the 0.01 level, then 0.05 is bought by hand, so most of the position is
// not the ladder's. No plan is recorded in the state here, unlike in the tests that follow.
TEST_P(ExchangeControllerTest, ForeignPositionStopsWithTheSafetyLock) {
  controller().enable_smart();
  place_level("LONG", 0.01, 49000.0);
  venue.set_price("48900");
  venue.manual_market_buy("0.05");
  martingale::RuntimeState st = settled_refresh();
  EXPECT_EQ(st.mode, mode::kSafetyLock);
  EXPECT_FALSE(st.smart_enabled);
}

// At 48900 the level at 49000 has filled and the one at 48500 still rests, so disabling has to
// both close a position and cancel an order.
TEST_P(ExchangeControllerTest, DisablingClosesTheLadderSidesThroughTheBridge) {
  controller().enable_smart();
  controller().update_state([&](martingale::RuntimeState& s) { s.martingale_plan = plan_for(venue.symbol()); });
  place_level("LONG", 0.01, 49000.0);
  place_level("LONG", 0.02, 48500.0);
  venue.set_price("48900");  // one level filled, one resting
  ASSERT_NEAR(venue.net_position(), 0.01, 1e-12);
  controller().disable_smart();
  settled_refresh();
  venue.clock.advance(10.0);
  EXPECT_NEAR(venue.net_position(), 0.0, 1e-12);
  for (const Json& row : venue.open_orders()) ADD_FAILURE() << "left open: " << row.dump();
  EXPECT_EQ(controller().exchange_bridge()->own_volume("LONG"), 0.0);
}

// The counterpart of disabling: a stop turns smart trading off in memory but leaves orders,
// position and the saved plan for the next run.
TEST_P(ExchangeControllerTest, StopKeepsTheLadderAndARestartResumesIt) {
  controller().enable_smart();
  controller().update_state([&](martingale::RuntimeState& s) { s.martingale_plan = plan_for(venue.symbol()); });
  place_level("LONG", 0.01, 49000.0);
  place_level("LONG", 0.02, 48500.0);
  venue.set_price("48900");
  // Stopping through the base type checks that a caller knowing only that type gets the same
  // result. The reference is not used after rebuild(), which destroys the object.
  martingale::Controller& engine = controller();  // as the window's engine list holds it
  engine.stop();
  EXPECT_FALSE(controller().state().smart_enabled);
  EXPECT_EQ(venue.open_orders().size(), 1u);  // the resting level stays at the venue
  const Json saved = fd::parse_json(fd::read_file_bytes(scope_file()));
  EXPECT_EQ(saved["martingale_plan"]["plan_id"], kPlanId);

  // A new process: fresh until connected, then the scope's plan and ledger are back.
  rebuild();
  EXPECT_FALSE(controller().state().martingale_plan.has_value());
  // Connects without turning smart trading on; binding the scope alone must bring the plan back.
  controller().open_mt5();
  ASSERT_TRUE(controller().state().martingale_plan.has_value());
  EXPECT_EQ((*controller().state().martingale_plan)["plan_id"], kPlanId);
  // Our part is what filled (0.01); the resting level counts once it fills.
  EXPECT_DOUBLE_EQ(controller().exchange_bridge()->own_volume("LONG"), 0.01);
  // Connecting again reloads the file again.
  controller().update_state([](martingale::RuntimeState& s) { s.martingale_plan.reset(); });
  controller().open_mt5();
  EXPECT_TRUE(controller().state().martingale_plan.has_value());
}

// The ladder's ledger lost while the program was down: the connect rebuilds
// it from the venue, and the message line says so beside the start's own text.
TEST_P(ExchangeControllerTest, ALedgerRebuiltAtTheConnectIsSaidOnTheMessageLine) {
  controller().enable_smart();
  controller().update_state([&](martingale::RuntimeState& s) { s.martingale_plan = plan_for(venue.symbol()); });
  place_level("LONG", 0.01, 49000.0);
  place_level("LONG", 0.02, 48500.0);
  controller().stop();
  // The order ledger lives beside the scope's state file, so it can be lost while the plan
  // survives.
  const fs::path ledger = scope_file().parent_path() / "ladder_orders.json";
  ASSERT_TRUE(fs::exists(ledger));

  rebuild();
  controller().open_mt5();  // the ledger file stands: no word of a rebuild
  EXPECT_THAT(controller().state().message, Not(HasSubstr("重建")));
  // The old controller is stopped before the file is removed, so it cannot write the ledger back.
  rebuild();
  fs::remove(ledger);
  controller().enable_smart();
  const std::string message = controller().state().message;
  // rfind with position 0 is a prefix test: the rebuild notice must come first, and the text that
  // smart trading is on follows it.
  EXPECT_EQ(message.rfind("本软件订单记录已按本机标识从交易所订单历史重建：认领", 0), 0u) << message;
  EXPECT_THAT(message, HasSubstr("；智能交易已开启"));
  EXPECT_EQ(controller().exchange_bridge()->own_volume("LONG"), 0.0) << "nothing filled: our levels only rest";
}

// Both cases share the Saturday time and the filter settings and differ only in symbol, so the
// symbol alone must decide the mode.
TEST(ExchangeControllerSession, GoldKeepsTheWeekendFilterCryptoDoesNot) {
  struct Case {
    const char* symbol;
    const char* mode;
  };
  const Case cases[] = {{"BTCUSDT", mode::kAnalyzing}, {"XAUUSDT", mode::kOutOfSession}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    // A new venue for each case keeps the first symbol's files and orders away from the second. It
    // is declared before the controller and so outlives it.
    qv::testing::LadderVenue venue(qv::testing::kLadderBinance);
    venue.clock.set(kSaturdayNoonBeijing);
    venue.config->update([&](fd::Config& s) {
      s.martingale_exchange_symbol = c.symbol;
      s.time_constraints_enabled = true;
      s.weekend_filter_enabled = true;
    });
    auto o = venue.options<ExchangeMartingaleControllerOptions>();
    o.process = std::make_shared<qv::testing::RecordingProcessControl>();
    ExchangeMartingaleController controller(std::move(o));
    controller.enable_smart();
    EXPECT_EQ(controller.state().mode, c.mode);
    controller.stop();
  }
}

}  // namespace
}  // namespace qv::exchange
