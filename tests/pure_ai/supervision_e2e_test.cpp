// The supervised half of one trader trade on the engine's own loop thread:
// enable, an entry at the broker, AI4 moving the stop, the broker's take
// profit, the closed record with its result, the rolling AI3 file, and stop()
// joining every thread. A restart in the middle resumes from runtime.json.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "foundation/atomic_file.h"
#include "foundation/values.h"
#include "pure_ai/prompts.h"
#include "pure_ai/supervision_fixture.h"
#include "rules/trade_lifecycle.h"
#include "venues/bridge.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai::test {
namespace {

namespace fs = std::filesystem;

// The margin is far above what a sanitizer on a fully loaded machine needs; a
// passing run returns as soon as the condition holds.
bool eventually(const std::function<bool()>& condition, double seconds = 120.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class SupervisionEndToEnd : public SupervisionTest {
 protected:
  void SetUp() override {
    start_loop_ = true;
    new_case();
    ai_.answer_for_prompt(std::string(AI4_ROLE_MARKER),
                          R"({"action": "MOVE_STOP", "new_stop_price": 2640, "confidence": 80,
                              "next_review_minutes": 30, "reason": "锁定部分风险"})");
    ai_.answer_for_prompt(std::string(AI3_ROLLING_ROLE_MARKER), R"({"summary": "止盈离场"})");
  }
  void enter_long() {
    begin_trade("MARKET");
    venues::TraderPlaceArgs args;
    args.symbol = "XAUUSD";
    args.side = "LONG";
    args.entry_type = "MARKET";
    args.volume = 0.01;
    args.stop_loss = 2630.0;
    args.take_profit = 2660.0;
    ASSERT_TRUE(bridge_->execute(venues::bridge_command::kTraderPlace, account().bridge_session,
                                 args.arguments()).succeeded());
  }
  double own_stop() { return foundation::finite_or(own_view()["stop_loss"], 0.0); }
};

TEST_F(SupervisionEndToEnd, EntryToBrokerTakeProfitOnTheLoopThread) {
  engine().enable();
  enter_long();
  ASSERT_TRUE(eventually([&] { return own_stop() == 2640.0; })) << engine().status().message;
  EXPECT_TRUE(eventually([&] { return engine().status().mode == mode::POSITION_OPEN; }));
  EXPECT_EQ(order_events("entry_filled").size(), 1u);

  set_mid(2661.0);  // the broker's take profit
  ASSERT_TRUE(eventually([&] { return closed_records().size() == 1u; })) << engine().status().message;
  const Json closed = closed_records()[0];
  EXPECT_EQ(closed["close_reason"], "TP");
  EXPECT_GT(foundation::finite_or(closed["realized_pnl"], 0), 0.0);
  const fs::path feedback = engine().data_root() / "latest_ai3.json";
  EXPECT_TRUE(eventually([&] { return fs::exists(feedback); }));
  engine().stop();  // joins the loop and the workers
  EXPECT_FALSE(engine().running());
  EXPECT_FALSE(engine().status().position_opened_at.has_value());
}

TEST_F(SupervisionEndToEnd, RestartWithAnOpenPositionResumesItsSupervision) {
  engine().enable();
  enter_long();
  ASSERT_TRUE(eventually([&] { return own_stop() == 2640.0; }));
  engine_.reset();  // the program ends with the position open
  const auto commands = service_->commands().size();
  rebuild();
  const PureAIState resumed = engine().status();
  EXPECT_TRUE(resumed.enabled);
  ASSERT_TRUE(resumed.position_opened_at.has_value());
  // The stored review time holds: no second AI4 review and no second fill record.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(service_->commands().size(), commands);
  EXPECT_EQ(order_events("entry_filled").size(), 1u);
  set_mid(2661.0);
  ASSERT_TRUE(eventually([&] { return closed_records().size() == 1u; }));
  EXPECT_EQ(closed_records()[0]["close_reason"], "TP");
}

}  // namespace
}  // namespace qv::pure_ai::test
