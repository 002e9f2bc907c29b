/*
 * Builds the surroundings of a trader engine in a temporary folder: settings, the active mode
 * file, a bridge, and on request a fake MT5 service and the engine itself. The bridge and the
 * service meet in one mailbox folder and share one manual clock, so a wait in the bridge can be
 * paced by passes of the service. Tests change the settings first, start the service if they need
 * it, and then call engine(), which builds on first use.
 */
#include "pure_ai/engine_fixture.h"

#include "foundation/atomic_file.h"
#include "foundation/scope.h"
#include "rules/trade_lifecycle.h"
#include "venues/bridge.h"

namespace qv::pure_ai::test {
namespace fs = std::filesystem;

EngineTest::EngineTest() : root_(dir_ / "root"), mailbox_(dir_ / "mailbox") {
  fs::create_directories(root_ / "private");
  fs::create_directories(root_ / "MT5");
  testing::write_text(root_ / "MT5" / "terminal64.exe", "terminal");
  settings_.provider_config = root_ / "private" / "provider.json";
  settings_.mt5_executable = root_ / "MT5" / "terminal64.exe";
  settings_.trading_symbol = "XAUUSD";
  settings_.trading_start_hour_beijing = 8;
  // The clock starts at 12:05 Beijing time, inside these hours.
  settings_.trading_end_hour_beijing = 24;
  set_active_mode("pure_ai");
  bridge_ = std::make_shared<venues::Mt5Bridge>(mailbox_, clock_);
}

EngineTest::~EngineTest() {
  // The engine goes first because it uses the bridge and the clock. The clock then lets go of the
  // service before it stops, so no later sleep can reach it.
  engine_.reset();
  clock_.pace_with(nullptr);
  if (service_) service_->stop();
}

void EngineTest::start_service(testing::FakeMt5Options options) {
  // The assignment below destroys any earlier service, so the clock must drop its raw pointer
  // first.
  clock_.pace_with(nullptr);
  service_ = std::make_unique<testing::FakeMt5Service>(mailbox_, clock_, std::move(options));
  service_->start();
  // One full pass before returning lets the service act on the mailbox before a test reads from
  // it.
  service_->sync();
  clock_.pace_with(service_.get());
}

PureAIEngine& EngineTest::engine(const std::string& scope_mode) {
  // A later call returns the existing engine and ignores its scope_mode; use rebuild() to change
  // the scope.
  if (!engine_) rebuild(scope_mode);
  return *engine_;
}

void EngineTest::rebuild(const std::string& scope_mode) {
  // The old engine is destroyed before the new one is made, so two never run on the same data
  // root.
  engine_.reset();
  shared_ = std::make_shared<foundation::SharedConfig>(settings_);
  EngineOptions options;
  options.config = shared_;
  options.bridge = bridge_;
  options.process = process_;
  options.clock = &clock_;
  options.scope_mode = scope_mode;
  options.start_loop = start_loop_;
  options.pass_interval_seconds = 0.002;
  // The hook runs last and can override any option set above.
  if (configure_options_) configure_options_(options);
  engine_ = std::make_unique<PureAIEngine>(std::move(options));
}

void EngineTest::set_active_mode(const std::string& mode) {
  foundation::write_json_atomic(root_ / "data" / "active_mode.json", Json{{"active_mode", mode}});
}

void EngineTest::place(const std::string& side, const std::string& entry_type, double price,
                       const std::string& origin, bool allow_existing) {
  // The command is sent under the session the bridge reports now, so the service must already be
  // running.
  const auto state = bridge_->read_state();
  venues::TraderPlaceArgs args;
  args.symbol = "XAUUSD";
  args.side = side;
  args.entry_type = entry_type;
  args.volume = 0.01;
  args.price = price;
  args.allow_existing = allow_existing;
  args.maximum_entries = 5;
  args.strategy_origin = origin;
  const auto ack = bridge_->execute(venues::bridge_command::kTraderPlace, state.bridge_session,
                                    args.arguments());
  // A failed assertion leaves only this helper, not the calling test.
  ASSERT_TRUE(ack.succeeded()) << ack.detail();
  // Another full pass follows the order before the test goes on to read the account.
  service_->sync();
}

venues::AccountState EngineTest::account() { return bridge_->read_fresh_state(); }

void EngineTest::begin_trade(const std::string& entry_type, const std::string& origin) {
  rules::LifecycleBegin begin;
  begin.venue = "mt5";
  begin.symbol = "XAUUSD";
  begin.profile = "short";
  begin.decision_price = 2650.0;
  begin.planned_side = "LONG";
  begin.entry_type = entry_type;
  begin.requested_entry = 2640.0;
  begin.stop_loss = 2630.0;
  begin.take_profit = 2670.0;
  begin.strategy_origin = origin;
  // Needs an engine already built: unlike engine(), this does not create one.
  engine_->lifecycle()->begin(begin);
}

fs::path EngineTest::scope_data_root(const std::string& profile, const std::string& mode) const {
  // The login and server must match the fake account, or the path points to a folder the engine
  // does not use.
  return foundation::ScopePaths(root_, mode, "XAUUSD",
                                foundation::mt5_account_key("51234567", "Demo-Server"), profile)
      .data_root();
}

fs::path EngineTest::scope_log_root(const std::string& profile, const std::string& mode) const {
  return foundation::ScopePaths(root_, mode, "XAUUSD",
                                foundation::mt5_account_key("51234567", "Demo-Server"), profile)
      .log_root();
}

Json EngineTest::runtime_file(const fs::path& data_root) const {
  return foundation::read_json_file(data_root / "runtime.json");
}

}  // namespace qv::pure_ai::test
