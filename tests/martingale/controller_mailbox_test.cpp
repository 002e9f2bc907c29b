// The controller against the real mailbox client and the fake MT5 bridge service.
#include <gtest/gtest.h>

#include <memory>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "martingale/controller.h"
#include "martingale/controller_fixture.h"
#include "support/fake_mt5_service.h"
#include "support/recording_process_control.h"
#include "support/temp_dir.h"
#include "venues/mt5_bridge.h"

namespace qv::martingale::test {
namespace {

namespace fs = std::filesystem;

// The bridge client and the fake service meet only through one mailbox folder and one manual
// clock, so commands pass through the real client code. The controller is built later by make(),
// because each test picks its own execution mode.
class ControllerMailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "root";
    terminal = dir.path() / "MT5" / "terminal64.exe";
    base = live_config(root, terminal);
    // The folder and the clock must be the same ones the service gets on the next line, or the two
    // sides would not see each other's messages or agree on time.
    bridge = std::make_shared<venues::Mt5Bridge>(dir.path() / "mailbox", clock);
    service = std::make_unique<qv::testing::FakeMt5Service>(dir.path() / "mailbox", clock);
    service->start();
    ASSERT_TRUE(service->sync());
    // The terminal counts as running before any controller exists, so each test can tell from
    // is_running() whether its exit closed it.
    process->start(terminal);
  }
  void TearDown() override {
    // The controller goes first, while the service it talks to is still answering.
    controller.reset();
    service->stop();
  }

  Controller& make(const std::string& execution_mode) {
    // A copy, so base keeps the values from live_config().
    foundation::Config c = base;
    c.trading_symbol = "XAUUSD";
    c.martingale_execution_mode = execution_mode;
    ControllerOptions options;
    options.config = std::make_shared<foundation::SharedConfig>(c);
    options.bridge = bridge;
    options.process = process;
    options.clock = &clock;
    options.root = root;
    controller = std::make_unique<Controller>(std::move(options));
    return *controller;
  }

  // Ticks until the mode is reached (the service answers on its own thread).
  RuntimeState tick_until(Controller& c, const char* wanted, int ticks = 20) {
    RuntimeState s;
    for (int i = 0; i < ticks; ++i) {
      s = c.refresh();
      if (s.mode == wanted) break;
      // One manual second passes per round, so by default at most 20 seconds go by. If the mode is
      // not reached the last state is returned, and callers must check the mode themselves.
      clock.advance(1.0);
      service->sync();
    }
    return s;
  }

  qv::testing::TempDir dir;
  fs::path root, terminal;
  foundation::Config base;  // the live config on root and terminal
  foundation::ManualClock clock;
  std::shared_ptr<venues::Mt5Bridge> bridge;
  std::unique_ptr<qv::testing::FakeMt5Service> service;
  std::shared_ptr<qv::testing::RecordingProcessControl> process =
      std::make_shared<qv::testing::RecordingProcessControl>();
  std::unique_ptr<Controller> controller;
};

TEST_F(ControllerMailboxTest, LadderExitClosesTheOwnLadderAndLeavesTheUsersPosition) {
  service->add_manual_position("LONG", 0.05, 2650.0);
  Controller& c = make("ai_pending");
  // The first tick of a new scope treats the terminal as closed; the second one works with the
  // ready bridge.
  c.refresh();
  c.refresh();
  ASSERT_FALSE(c.scope_identity().empty());
  c.enable_smart();
  const std::string session = service->session();
  // Two LONG levels of the ladder's own origin, beside the manual position, so a close that is too
  // wide shows up in the counts.
  for (double price : {2600.0, 2590.0}) {
    venues::MartingalePlaceArgs order;
    order.symbol = "XAUUSD";
    order.side = "LONG";
    order.volume = 0.01;
    order.price = price;
    order.strategy_origin = "martingale";
    order.plan_id = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(bridge->place_martingale_pending(session, order).succeeded());
  }
  ASSERT_TRUE(service->sync());
  ASSERT_EQ(service->counts().ladder_long_orders, 2);

  c.disable_smart();
  // Switching off only opens the exit, since two orders are still live; the ticks below carry it
  // out.
  EXPECT_EQ(c.state().mode, mode::kWaitingExit);
  EXPECT_EQ(c.state().closing_level, level::kHardRiskImmediate);
  const RuntimeState s = tick_until(c, mode::kIdle);
  EXPECT_EQ(s.mode, mode::kIdle);
  EXPECT_EQ(s.closing_level, "");
  const auto counts = service->counts();
  EXPECT_EQ(counts.ladder_long_orders, 0);
  EXPECT_EQ(counts.manual_positions, 1) << "the user's position was touched";
  for (const auto& command : service->commands()) EXPECT_NE(command["command"], "close_all");
  EXPECT_TRUE(process->is_running(terminal)) << "the ladder exit keeps MT5 open";
}

// The opposite of the ladder exit: in ea mode the manual position goes too, and the terminal is
// stopped afterwards.
TEST_F(ControllerMailboxTest, EaExitClosesTheWholeAccountAndThenTheTerminal) {
  service->add_manual_position("SHORT", 0.02, 2650.0);
  Controller& c = make("ea");
  c.refresh();
  c.refresh();
  c.enable_smart();
  c.disable_smart();
  const RuntimeState s = tick_until(c, mode::kIdle);
  EXPECT_EQ(s.mode, mode::kIdle);
  EXPECT_EQ(service->counts().manual_positions, 0);
  int close_all = 0;
  // Each comparison adds 0 or 1. At least one is expected rather than exactly one, because an
  // unacknowledged close is sent again.
  for (const auto& command : service->commands()) close_all += command["command"] == "close_all";
  EXPECT_GE(close_all, 1);
  EXPECT_FALSE(process->is_running(terminal));
  ASSERT_TRUE(s.recent_exit_event);
  EXPECT_EQ((*s.recent_exit_event)["status"], "EXIT_COMPLETED");
}

}  // namespace
}  // namespace qv::martingale::test
