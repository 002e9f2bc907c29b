#include "martingale/controller_fixture.h"

#include <algorithm>
#include <cmath>

#include "foundation/decimal.h"
#include "foundation/scope.h"

namespace qv::martingale::test {

// Each named side gets one identical level and stop. With no sides given, "sides" is still an
// empty object rather than null.
Json ladder_plan(double created_at, double deadline, std::initializer_list<const char*> sides) {
  Json plan = Json::object();
  plan["schema_version"] = 2;
  plan["plan_id"] = "0123456789abcdef0123456789abcdef";
  plan["symbol"] = "XAUUSDc";
  plan["created_at"] = created_at;
  plan["authorization_deadline"] = deadline;
  plan["exit_requested"] = false;
  plan["lifecycle_events"] = Json::array();
  plan["sides"] = Json::object();
  for (const char* side : sides) {
    plan["sides"][side] = Json{{"levels", Json::array({Json{{"price", 2640.0}, {"volume", 0.01}}})},
                               {"remote_stop", 2620.0}};
  }
  return plan;
}

void ai_pending_all_day(foundation::Config& c) {
  c.martingale_execution_mode = "ai_pending";
  c.trading_start_hour_beijing = 0;
  c.trading_end_hour_beijing = 24;
}

void ai_pending_ladder(foundation::Config& c) {
  ai_pending_all_day(c);
  c.martingale_ai_start_volume = 0.02;
  c.martingale_ai_volume_multiplier = 1.5;
  c.high_drawdown_safe_exit = 1000.0;
}

bool on_grid(double value, const char* step) {
  const auto d = foundation::Decimal::from_double(value);
  return d.snap_to_step(foundation::Decimal::from_string(step), foundation::Rounding::HalfEven) == d;
}

// Writes the terminal and mode files, but only names the provider file; tests that need AI roles
// write it themselves.
foundation::Config live_config(const std::filesystem::path& root, const std::filesystem::path& terminal) {
  qv::testing::write_text(terminal, "MZ");
  qv::testing::write_text(root / "data" / "active_mode.json", R"({"active_mode": "martingale"})");
  foundation::Config c;
  c.mt5_executable = terminal;
  c.provider_config = root / "private" / "provider.json";
  c.dry_run = false;
  return c;
}

// Sleeps in real time so worker threads can progress; 5 seconds means up to 5000 polls. Below one
// millisecond the loop never runs and the result is false without asking `done`.
bool wait_until(const std::function<bool()>& done, double seconds) {
  for (int i = 0; i < static_cast<int>(seconds * 1000); ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void ControllerTest::SetUp() {
  root = dir.path() / "root";
  terminal = dir.path() / "MT5" / "terminal64.exe";
  config = std::make_shared<foundation::SharedConfig>(live_config(root, terminal));
  bridge->set_state(qv::testing::FakeLadderBridge::account());
}

// A snapshot of the fixture's members: assigning a new `ai` or `bridge` later does not reach a
// controller already built. The clock goes by address, so advancing it does.
ControllerOptions ControllerTest::options(const std::string& runtime_mode) {
  ControllerOptions o;
  o.config = config;
  o.bridge = bridge;
  o.process = process;
  o.clock = &clock;
  o.root = root;
  o.runtime_mode = runtime_mode;
  o.closing_assessor = assessor;
  o.analysis_cycle = analysis;
  o.ai = ai;
  o.logger = logger;
  o.feed_hosts = feed_hosts;
  return o;
}

venues::AccountState ControllerTest::long_side_view(long long positions, long long orders, double bid, double profit,
                                                   double volume, double weighted) {
  auto a = qv::testing::FakeLadderBridge::account();
  qv::testing::FakeLadderBridge::set_side(a, "long", positions, orders, profit);
  a.martingale_ai.raw["long_volume"] = volume;
  a.martingale_ai.raw["long_weighted_open_price"] = weighted;
  a.martingale_ai.raw["bid"] = bid;
  a.martingale_ai.raw["ask"] = bid + 0.1;
  a.positions = positions;
  a.orders = orders;
  return a;
}

Controller& ControllerTest::make(const std::string& runtime_mode) {
  // Ends the old controller first; assignment alone would construct the new one over the same root
  // while the old still ran.
  controller.reset();
  controller = std::make_unique<Controller>(options(runtime_mode));
  return *controller;
}

void ControllerTest::configure(const std::function<void(foundation::Config&)>& change) {
  config->update(change);
}

Controller& ControllerTest::live(const std::string& runtime_mode) {
  process->start(terminal);
  Controller& c = make(runtime_mode);
  c.refresh();  // binds the scope; that tick counts the terminal as closed
  c.refresh();
  return c;
}

// The config object survives, so earlier configure() changes hold, and the terminal file lies
// outside the root. The provider file and the bridge's market are lost and must be supplied again.
void ControllerTest::fresh_root() {
  controller.reset();
  std::filesystem::remove_all(root);
  qv::testing::write_text(root / "data" / "active_mode.json", R"({"active_mode": "martingale"})");
  process = std::make_shared<qv::testing::RecordingProcessControl>();
  bridge = std::make_shared<qv::testing::FakeLadderBridge>();
  bridge->set_state(qv::testing::FakeLadderBridge::account());
}

// Needs a live controller; false means the worker was still busy after 5 seconds.
bool ControllerTest::wait_closing_worker() {
  return wait_until([&] { return !controller->state().closing_ai_busy; }, 5);
}

// Derives the path from the fake's default account, so it matches only while the login and server
// are unchanged.
std::filesystem::path ControllerTest::scope_state_file(const std::string& scope_mode) const {
  const auto a = qv::testing::FakeLadderBridge::account();
  const foundation::ScopePaths paths(root, scope_mode, "XAUUSDc", foundation::mt5_account_key(a.login, a.server),
                                     scope_mode == "hybrid" ? "medium" : "");
  return paths.data_root() / "runtime_state.json";
}

}  // namespace qv::martingale::test
