#pragma once
// A trader engine on a temporary data root, the fake MT5 service, a manual clock
// and a recording process double.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/json.h"
#include "pure_ai/engine.h"
#include "support/fake_mt5_service.h"
#include "support/recording_process_control.h"
#include "support/temp_dir.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai::test {

// A scalp AI1 answer (compact text) that waits for a pullback into one of two
// long candidate zones below `mid`, with the candidates' own confidences.
inline std::string scalp_watch_answer(double mid, double first_confidence, double second_confidence) {
  const Json answer = {
      {"action", "PLAN_LONG"},
      {"execution_mode", "WAIT_FOR_LOCAL_CONFIRMATION"},
      {"side", "long"},
      {"confidence", 72},
      {"stop_price", mid - 5},
      {"take_profit_price", mid + 6},
      {"expected_holding_minutes", 20},
      {"thesis", "回踩需求区后反弹"},
      {"execution_confirmation_quality", 90},
      {"entry_candidates",
       {{{"entry_price", mid - 2}, {"zone_radius", 0.3}, {"confidence", first_confidence}, {"reason", "前低需求区"}},
        {{"entry_price", mid - 3.2}, {"zone_radius", 0.3}, {"confidence", second_confidence}}}}};
  return foundation::to_json_text(answer, foundation::kCompactJson);
}

// 2026-03-10 (a Tuesday) 12:05:09 Beijing.
inline constexpr double kTuesdayNoon = 1773115509.0;

// A manual clock whose every sleep first lets the running fake service finish
// a full pass. A wait for the service's answer then lasts a number of service
// passes, whatever real time a loaded, sanitized machine takes to schedule the
// service's thread; a stopped service (the bridge offline) is not woken.
class ServicePacedClock : public foundation::ManualClock {
 public:
  using ManualClock::ManualClock;
  void pace_with(testing::FakeMt5Service* service) { service_.store(service); }
  void sleep(double seconds) override {
    if (auto* service = service_.load(); service && service->running()) service->sync();
    ManualClock::sleep(seconds);
  }

 private:
  std::atomic<testing::FakeMt5Service*> service_{nullptr};
};

class EngineTest : public ::testing::Test {
 public:
  EngineTest();
  ~EngineTest() override;

  // Settings of the engine to build; change before engine().
  foundation::Config& settings() { return settings_; }
  void start_service(testing::FakeMt5Options options = {});
  PureAIEngine& engine(const std::string& scope_mode = "");
  void rebuild(const std::string& scope_mode = "");
  void set_active_mode(const std::string& mode);
  // Places a trader order through the bridge ("MARKET", "LIMIT"); origin "hybrid" tags it.
  void place(const std::string& side, const std::string& entry_type, double price = 0.0,
             const std::string& origin = "", bool allow_existing = false);
  venues::AccountState account();
  // A trade record on the engine's journal (LONG LIMIT 2640, stop 2630, target 2670).
  void begin_trade(const std::string& entry_type = "LIMIT", const std::string& origin = "");
  // The scope folders of the fake account for a profile (MT5 trader).
  std::filesystem::path scope_data_root(const std::string& profile = "short",
                                        const std::string& mode = "pure_mt5") const;
  std::filesystem::path scope_log_root(const std::string& profile = "short",
                                       const std::string& mode = "pure_mt5") const;
  Json runtime_file(const std::filesystem::path& data_root) const;

  testing::TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path mailbox_;
  ServicePacedClock clock_{kTuesdayNoon};
  foundation::Config settings_;
  std::shared_ptr<foundation::SharedConfig> shared_;
  std::shared_ptr<testing::RecordingProcessControl> process_ =
      std::make_shared<testing::RecordingProcessControl>();
  std::unique_ptr<testing::FakeMt5Service> service_;
  std::shared_ptr<venues::Mt5Bridge> bridge_;
  std::unique_ptr<PureAIEngine> engine_;
  bool start_loop_ = false;
  // Applied to the options of every engine built (AI client, transport).
  std::function<void(EngineOptions&)> configure_options_;
};

}  // namespace qv::pure_ai::test
