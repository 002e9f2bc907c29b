#pragma once
// A controller on a temporary data root, the in-memory ladder bridge, the
// recording process control and a manual clock (Wednesday 10:00 Beijing).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "support/fake_ladder_bridge.h"
#include "support/recording_process_control.h"
#include "support/temp_dir.h"

namespace qv::martingale::test {

// Beijing wall time as epoch seconds.
inline double beijing(int y, unsigned m, unsigned d, int hour, int minute = 0, double second = 0) {
  const auto day = std::chrono::sys_days{std::chrono::year{y} / m / d};
  return static_cast<double>(day.time_since_epoch().count()) * 86400.0 + hour * 3600.0 + minute * 60.0 +
         second - foundation::kBeijingOffsetSeconds;
}

// A plan of the stored shape with the given sides and authorisation deadline.
Json ladder_plan(double created_at, double deadline, std::initializer_list<const char*> sides = {"LONG"});

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  Controller& make(const std::string& runtime_mode = "martingale");
  void configure(const std::function<void(foundation::Config&)>& change);
  // Starts the terminal, binds the scope and leaves the bridge ready.
  Controller& live(const std::string& runtime_mode = "martingale");
  void set_account(const venues::AccountState& account) { bridge->set_state(account); }
  // Drops the controller and everything it wrote, for the next case of a table.
  void fresh_root();
  // Waits (real time, at most 5 s) until the AI4 closing worker has answered.
  bool wait_closing_worker();
  std::filesystem::path scope_state_file(const std::string& scope_mode = "martingale_ai") const;

  qv::testing::TempDir dir;
  std::filesystem::path root;
  std::filesystem::path terminal;
  foundation::ManualClock clock{beijing(2026, 3, 11, 10)};
  std::shared_ptr<foundation::SharedConfig> config;
  std::shared_ptr<qv::testing::FakeLadderBridge> bridge = std::make_shared<qv::testing::FakeLadderBridge>();
  std::shared_ptr<qv::testing::RecordingProcessControl> process =
      std::make_shared<qv::testing::RecordingProcessControl>();
  ClosingAssessor assessor;
  AnalysisCycle analysis;
  std::shared_ptr<AiController> ai;  // the AI roles of the analysis cycle, when set
  // Public feeds: a closed local port unless a test points them at its fake.
  venues::DeltaFeedHosts feed_hosts{"http://127.0.0.1:1", "http://127.0.0.1:1"};
  std::unique_ptr<Controller> controller;
};

}  // namespace qv::martingale::test
