#include "martingale/controller_fixture.h"

#include "foundation/scope.h"

namespace qv::martingale::test {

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

void ControllerTest::SetUp() {
  root = dir.path() / "root";
  terminal = dir.path() / "MT5" / "terminal64.exe";
  qv::testing::write_text(terminal, "MZ");
  qv::testing::write_text(root / "data" / "active_mode.json", R"({"active_mode": "martingale"})");
  foundation::Config c;
  c.mt5_executable = terminal;
  c.provider_config = root / "private" / "provider.json";
  c.dry_run = false;
  config = std::make_shared<foundation::SharedConfig>(c);
  bridge->set_state(qv::testing::FakeLadderBridge::account());
}

Controller& ControllerTest::make(const std::string& runtime_mode) {
  controller.reset();
  ControllerOptions options;
  options.config = config;
  options.bridge = bridge;
  options.process = process;
  options.clock = &clock;
  options.root = root;
  options.runtime_mode = runtime_mode;
  options.closing_assessor = assessor;
  options.analysis_cycle = analysis;
  options.ai = ai;
  options.feed_hosts = feed_hosts;
  controller = std::make_unique<Controller>(std::move(options));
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

void ControllerTest::fresh_root() {
  controller.reset();
  std::filesystem::remove_all(root);
  qv::testing::write_text(root / "data" / "active_mode.json", R"({"active_mode": "martingale"})");
  process = std::make_shared<qv::testing::RecordingProcessControl>();
  bridge = std::make_shared<qv::testing::FakeLadderBridge>();
  bridge->set_state(qv::testing::FakeLadderBridge::account());
}

bool ControllerTest::wait_closing_worker() {
  for (int i = 0; i < 5000; ++i) {
    if (!controller->state().closing_ai_busy) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::filesystem::path ControllerTest::scope_state_file(const std::string& scope_mode) const {
  const auto a = qv::testing::FakeLadderBridge::account();
  const foundation::ScopePaths paths(root, scope_mode, "XAUUSDc", foundation::mt5_account_key(a.login, a.server),
                                     scope_mode == "hybrid" ? "medium" : "");
  return paths.data_root() / "runtime_state.json";
}

}  // namespace qv::martingale::test
