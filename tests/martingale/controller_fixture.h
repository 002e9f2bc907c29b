#pragma once
// A controller on a temporary data root, the in-memory ladder bridge, the
// recording process control and a manual clock (Wednesday 10:00 Beijing).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "rules/martingale_ai_pending.h"
#include "support/fake_ladder_bridge.h"
#include "support/mode_answers.h"
#include "support/recording_process_control.h"
#include "support/temp_dir.h"
#include "venues/market_data.h"

namespace qv::martingale::test {

// Beijing wall time as epoch seconds.
inline double beijing(int y, unsigned m, unsigned d, int hour, int minute = 0, double second = 0) {
  const auto day = std::chrono::sys_days{std::chrono::year{y} / m / d};
  return static_cast<double>(day.time_since_epoch().count()) * 86400.0 + hour * 3600.0 + minute * 60.0 +
         second - foundation::kBeijingOffsetSeconds;
}

// A plan of the stored shape with the given sides and authorisation deadline.
Json ladder_plan(double created_at, double deadline, std::initializer_list<const char*> sides = {"LONG"});

// Writes the terminal file and a data root whose active mode is martingale;
// the live (not dry-run) config that points at them.
foundation::Config live_config(const std::filesystem::path& root, const std::filesystem::path& terminal);

// AI1's reading of a mature two-way range: calm enough for a ladder.
inline constexpr const char* kAi1Range = qv::testing::kLadderAi1Range;
using qv::testing::ai2_plan;
using qv::testing::spaced_ladder;

// Ladders from the AI plan, in a session that lasts all day.
void ai_pending_all_day(foundation::Config& c);
// The same with the sizing the ladder tests check volumes against (0.02, then
// x1.5 a level) and the drawdown line out of the way.
void ai_pending_ladder(foundation::Config& c);

// The value is a whole number of steps.
bool on_grid(double value, const char* step);

// Polls `done` every millisecond (real time) for at most `seconds`; whether it held.
bool wait_until(const std::function<bool()>& done, double seconds = 10.0);

// The tick's read still serves a flat account (a read-error grace, a session
// debounce, a background read) while the venue, read afresh, holds our side.
class CachedFlatRead : public qv::testing::FakeLadderBridge {
 public:
  std::atomic<bool> cached_flat{false};
  venues::AccountState read_state() override {
    if (cached_flat) return FakeLadderBridge::account();
    return FakeLadderBridge::read_state();
  }
  venues::AccountState read_fresh_state() override { return FakeLadderBridge::read_state(); }
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The options make() builds its controller from.
  ControllerOptions options(const std::string& runtime_mode = "martingale");
  Controller& make(const std::string& runtime_mode = "martingale");
  void configure(const std::function<void(foundation::Config&)>& change);
  // Starts the terminal, binds the scope and leaves the bridge ready.
  Controller& live(const std::string& runtime_mode = "martingale");
  void set_account(const venues::AccountState& account) { bridge->set_state(account); }
  // The venue's own LONG side with these counts, profit, volume and weighted
  // entry, and the quote (ask = bid + 0.1).
  static venues::AccountState long_side_view(long long positions, long long orders, double bid, double profit = 0.0,
                                             double volume = 0.0, double weighted = 0.0);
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
  std::shared_ptr<spdlog::logger> logger;  // none: the controller's default
  // Public feeds: a closed local port unless a test points them at its fake.
  venues::DeltaFeedHosts feed_hosts{"http://127.0.0.1:1", "http://127.0.0.1:1"};
  std::unique_ptr<Controller> controller;
};

}  // namespace qv::martingale::test
