/*
 * Drives the controller tick by tick against the fake ladder bridge, with a manual clock, and
 * checks the state, the commands the bridge recorded and the files on disk. Most tests follow one
 * path: set the venue's account, bring the controller up, ask for an exit or plant a plan through
 * update_state(), then call refresh() and look at the result. Analyses and closing assessments run
 * on worker threads, so tests call stop() or wait_closing_worker() before they read what a worker
 * left behind. Tests that loop over a table call fresh_root() where one case's files would leak
 * into the next.
 */
#include "martingale/controller.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <cmath>
#include <mutex>
#include <thread>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/scope.h"
#include "martingale/controller_fixture.h"

namespace qv::martingale::test {
namespace {

namespace fs = std::filesystem;
using qv::testing::FakeLadderBridge;
using venues::AccountState;

// The account totals are the sums of both sides, so account-wide and per-side figures agree. A
// test that needs them to differ overwrites the totals afterwards, as the fixed-line test does
// with a floating profit of -60.
AccountState ladder_account(double long_profit, long long long_positions = 1, long long long_orders = 0,
                            double short_profit = 0.0, long long short_positions = 0,
                            long long short_orders = 0) {
  AccountState a = FakeLadderBridge::account(long_profit + short_profit, long_positions + short_positions,
                                             long_orders + short_orders);
  FakeLadderBridge::set_side(a, "long", long_positions, long_orders, long_profit);
  FakeLadderBridge::set_side(a, "short", short_positions, short_orders, short_profit);
  return a;
}

// ------------------------------------------------------------ scope and construction

TEST_F(ControllerTest, StateBeforeAnyScopeLivesInTheDataRoot) {
  Controller& c = make();
  EXPECT_EQ(c.state_path(), root / "runtime_state.json");
  EXPECT_TRUE(c.scope_identity().empty());
  // A setter saves by itself, without a tick, even when no account is known yet.
  c.set_analysis_only(false);
  EXPECT_TRUE(fs::exists(root / "runtime_state.json"));
}

TEST_F(ControllerTest, RememberedAccountBindsTheScopeAtConstruction) {
  foundation::remember_mt5_account(root, "51234567", "Demo-Server");
  Controller& c = make();
  // The server name is lower-cased and joined to the login: Demo-Server and 51234567 become
  // mt5_demo-server_51234567. The identity names the folder of saved state, so a change here would
  // orphan existing state files.
  EXPECT_EQ(c.scope_identity(), "xauusd|mt5_demo-server_51234567");
  EXPECT_EQ(c.state_path(), scope_state_file());
  EXPECT_TRUE(bridge->calls().empty()) << "the binding needs no bridge read";
}

TEST_F(ControllerTest, FirstTickOfANewScopeTreatsTheTerminalAsClosed) {
  std::atomic<int> runs{0};
  analysis = [&](Controller&, long long) { ++runs; };
  process->start(terminal);
  Controller& c = make();
  c.enable_smart();  // pre-scope state, carried into the first gold scope
  const RuntimeState first = c.refresh();
  EXPECT_TRUE(first.smart_enabled);
  EXPECT_EQ(first.mode, mode::kBridgeWait);
  // The first tick only schedules a retry two seconds ahead. The clock is then moved by exactly
  // that much, so the second tick also shows that a due time equal to now counts as due.
  EXPECT_EQ(first.next_analysis_at, clock.now() + 2.0);
  clock.advance(2.0);
  EXPECT_EQ(runs.load(), 0);
  const RuntimeState second = c.refresh();
  EXPECT_TRUE(second.mt5_open);
  EXPECT_TRUE(second.analysis_busy) << "the ready bridge did not start the analysis";
  // stop() waits for the analysis worker, so the run count is final when it is read below.
  c.stop();
  EXPECT_EQ(runs.load(), 1);
}

// A saved smart_enabled survives the binding only when active_mode.json names the controller's own
// runtime mode. A file that does not parse counts as naming none, so a torn write leaves
// automation off rather than on.
TEST_F(ControllerTest, ScopeBindingKeepsAutomationOnlyForItsOwnActiveMode) {
  struct Case {
    const char* runtime;
    const char* active_file;
    bool kept;
  } cases[] = {{"martingale", R"({"active_mode": "pure_ai"})", false},
               {"martingale", R"({"active_mode": "martingale"})", true},
               {"martingale", "{torn", false},
               {"hybrid", R"({"active_mode": "hybrid"})", true},
               {"hybrid", R"({"active_mode": "martingale"})", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.runtime) + " " + k.active_file);
    // Each runtime mode has its own state file under the same account, so a hybrid controller
    // would not see a file written for martingale_ai.
    const fs::path file = scope_state_file(std::string(k.runtime) == "hybrid" ? "hybrid" : "martingale_ai");
    foundation::write_file_atomic(file, R"({"smart_enabled": true, "mode": "ANALYZING"})");
    qv::testing::write_text(root / "data" / "active_mode.json", k.active_file);
    Controller& c = make(k.runtime);
    // Binds directly from an account view, so no tick runs that could change smart_enabled before
    // it is checked.
    c._activate_scope(FakeLadderBridge::account());
    EXPECT_EQ(c.state().smart_enabled, k.kept);
    fs::remove(file);
  }
}

TEST_F(ControllerTest, ScopeChangeMakesEveryEarlierRunStale) {
  Controller& c = live();
  c.enable_smart();
  const long long epoch = c.state().analysis_epoch;
  EXPECT_TRUE(c._analysis_epoch_is_current(epoch));
  AccountState other = FakeLadderBridge::account();
  other.login = "99999999";
  c._activate_scope(other);
  // Smart trading is switched on again for the new account, so the verdict below has to come from
  // the epoch and not from automation being off.
  c.update_state([](RuntimeState& s) { s.smart_enabled = true; });
  EXPECT_FALSE(c._analysis_epoch_is_current(epoch)) << "a run of the old account passed as current";
  EXPECT_GT(c.state().analysis_epoch, epoch);
}

// ------------------------------------------------------------ session

TEST_F(ControllerTest, EnableSmartOutsideTheSessionWaitsForTheNextStart) {
  struct Case {
    double now;
    const char* mode;
    double next;
  } cases[] = {
      {beijing(2026, 3, 14, 10), mode::kWeekendLock, beijing(2026, 3, 16, 8)},   // Saturday
      {beijing(2026, 3, 11, 7, 59), mode::kOutOfSession, beijing(2026, 3, 11, 8)},  // Wednesday
  };
  for (const auto& k : cases) {
    // Without a new root the second case would bind to the state saved by the first one, with its
    // weekend lock and wake-up time.
    fresh_root();
    clock.set(k.now);
    Controller& c = live();
    c.enable_smart();
    EXPECT_EQ(c.state().mode, k.mode);
    EXPECT_EQ(c.state().next_analysis_at, k.next);
  }
}

TEST_F(ControllerTest, SessionStartAnalysesInTheSameTick) {
  std::atomic<int> runs{0};
  std::atomic<long long> seen_epoch{-1};
  analysis = [&](Controller& c, long long epoch) {
    seen_epoch = epoch;
    ++runs;
    // This runs on the worker while the analysis is in progress, so the epoch handed to a run must
    // already be the current one when the run begins.
    EXPECT_TRUE(c._analysis_epoch_is_current(epoch));
  };
  clock.set(beijing(2026, 3, 11, 7, 59));
  Controller& c = live();
  c.enable_smart();
  c.refresh();
  EXPECT_EQ(c.state().mode, mode::kOutOfSession);
  EXPECT_EQ(runs.load(), 0);
  // The start hour belongs to the session: at exactly 8:00 one refresh() both leaves the
  // out-of-session wait and starts the run.
  clock.set(beijing(2026, 3, 11, 8));
  const RuntimeState s = c.refresh();
  EXPECT_EQ(s.mode, mode::kAnalyzing);
  EXPECT_TRUE(s.analysis_busy);
  c.stop();
  EXPECT_EQ(runs.load(), 1);
  // The epoch the worker received is the one the same tick put in the returned state, which is
  // what lets a later change of epoch disown the run.
  EXPECT_EQ(seen_epoch.load(), s.analysis_epoch);
}

// A quick off and on, or a safe exit, while an analysis runs (its plan may be
// placing levels): that run is no longer current, so it places and records
// nothing after it.
TEST_F(ControllerTest, OffAndOnOrASafeExitDropsTheRunningAnalysis) {
  struct Case {
    const char* what;
    std::function<void(Controller&)> act;
    const char* mode;
  };
  const Case cases[] = {
      {"off and on",
       [](Controller& c) {
         c.disable_smart();
         c.enable_smart();
       },
       nullptr},
      {"safe exit", [](Controller& c) { c.request_safe_exit("电脑端手动请求", false, true); }, mode::kWaitingExit},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fresh_root();
    std::atomic<long long> started{-1};
    analysis = [&](Controller&, long long epoch) { started = epoch; };
    Controller& c = live();
    c.enable_smart();
    c.refresh();
    // Waits for the callback, so its epoch is recorded before the action. The state still names
    // that run as current afterwards, which the assertion below makes sure of.
    c.stop();
    ASSERT_GE(started.load(), 0);
    ASSERT_TRUE(c._analysis_epoch_is_current(started.load()));
    k.act(c);
    EXPECT_FALSE(c._analysis_epoch_is_current(started.load()));
    EXPECT_FALSE(c.state().analysis_busy);
    if (k.mode) {
      EXPECT_EQ(c.state().mode, k.mode);
    }
  }
}

// The window includes its start hour and excludes its end hour, and it may wrap past midnight:
// with 22 to 6, 23:00 and 5:00 are inside while 6:00 and 21:00 are outside. Equal hours mean the
// whole day. The weekend lock applies to gold but not to BTCUSD, and switching the time
// constraints off lifts both the hours and the lock.
TEST_F(ControllerTest, SessionWindow) {
  struct Case {
    const char* symbol;
    bool constraints;
    int start, end;
    double now;
    bool in_session;
  } cases[] = {
      {"XAUUSDc", true, 22, 6, beijing(2026, 3, 11, 23), true},
      {"XAUUSDc", true, 22, 6, beijing(2026, 3, 11, 5), true},
      {"XAUUSDc", true, 22, 6, beijing(2026, 3, 11, 6), false},
      {"XAUUSDc", true, 22, 6, beijing(2026, 3, 11, 21), false},
      {"XAUUSDc", true, 9, 9, beijing(2026, 3, 11, 3), true},
      {"XAUUSDc", true, 8, 24, beijing(2026, 3, 11, 7), false},
      {"XAUUSDc", true, 8, 24, beijing(2026, 3, 14, 12), false},  // weekend lock
      {"XAUUSDc", false, 8, 24, beijing(2026, 3, 14, 3), true},
      {"BTCUSD", true, 8, 24, beijing(2026, 3, 14, 12), true},  // 24x7 crypto
  };
  Controller& c = make();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.symbol) + " " + std::to_string(k.start) + "-" + std::to_string(k.end));
    // The controller reads its settings from the shared config at each call, so one controller
    // serves the whole table.
    configure([&](foundation::Config& s) {
      s.trading_symbol = k.symbol;
      s.time_constraints_enabled = k.constraints;
      s.trading_start_hour_beijing = k.start;
      s.trading_end_hour_beijing = k.end;
    });
    clock.set(k.now);
    EXPECT_EQ(c._in_trading_session(), k.in_session);
  }
}

// Analysis needs no terminal here, so the very first tick runs it. With trading on, a new scope
// first waits for the bridge and analyses on a later tick.
TEST_F(ControllerTest, AnalysisOnlyLadderAnalysesWithoutTheTerminal) {
  std::atomic<int> runs{0};
  analysis = [&](Controller&, long long) { ++runs; };
  configure([](foundation::Config& s) { s.analysis_only = true; });
  Controller& c = make();
  c.enable_smart();
  EXPECT_TRUE(process->starts().empty());
  c.refresh();
  c.stop();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(process->starts().empty());
}

// ------------------------------------------------------------ terminal

TEST_F(ControllerTest, TerminalStartsAreSpacedAndOnlyTheConfiguredFileCounts) {
  Controller& c = make();
  const fs::path foreign = dir.path() / "other" / "terminal64.exe";
  qv::testing::write_text(foreign, "MZ");
  // This start is recorded too, which is why the list holds two entries after open_mt5() below.
  // The running check compares the full path, since both files are named terminal64.exe.
  process->start(foreign);  // the user's other terminal
  EXPECT_FALSE(c._mt5_running());
  c.open_mt5();
  ASSERT_EQ(process->starts().size(), 2u);
  EXPECT_TRUE(c._mt5_running());
  process->stop(terminal);  // it died
  // Ten seconds after the last start nothing is launched, although the terminal is down. After 21
  // more, 31 in all, the next call starts it. The spacing keeps a terminal that dies at once from
  // being launched on each tick.
  clock.advance(10);
  c.open_mt5();
  EXPECT_EQ(process->starts().size(), 2u) << "a start repeated within 30 s";
  clock.advance(21);
  c.open_mt5();
  EXPECT_EQ(process->starts().size(), 3u);

  c._stop_mt5(true);
  for (const auto& stopped : process->stops()) {
    EXPECT_NE(stopped, foreign) << "a terminal the controller does not own was stopped";
  }
  configure([](foundation::Config& s) { s.mt5_executable = ""; });
  // Moves past the spacing again, so the call gets as far as the missing path and throws instead
  // of returning early.
  clock.advance(31);
  EXPECT_THROW(c.open_mt5(), foundation::OsError);
}

// ------------------------------------------------------------ fixed-line exits

TEST_F(ControllerTest, LadderFixedLineWaitsForTheLadderProfitOnly) {
  struct Case {
    double ladder_profit;
    bool closes;
  } cases[] = {{-10.01, false}, {-10.00, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ladder_profit);
    fresh_root();
    AccountState a = ladder_account(k.ladder_profit);
    a.floating_profit = -60.0;  // the user's and the EA's positions do not count
    a.positions = 4;
    bridge->set_state(a);
    Controller& c = live();
    c.enable_smart();
    c.update_state([&](RuntimeState& s) { s.martingale_plan = ladder_plan(clock.now(), clock.now() + 3600); });
    // With neither flag set the request gives a fixed-line exit, which does not ask AI4. It only
    // records the exit; the next tick compares the profit and sends the closes.
    c.request_safe_exit("电脑端手动请求");
    EXPECT_EQ(c.state().closing_level, level::kFixedLimit);
    const RuntimeState s = c.refresh();
    EXPECT_EQ(bridge->count("close_all"), 0);
    if (k.closes) {
      // Both sides are closed, LONG first, although only LONG holds a position, so nothing on a
      // side believed empty is left behind.
      ASSERT_EQ(bridge->count("close_side"), 2);
      EXPECT_EQ(bridge->calls()[0].side, "LONG");
      EXPECT_EQ(bridge->calls()[1].side, "SHORT");
      EXPECT_EQ(s.mode, mode::kIdle);
      EXPECT_FALSE(s.martingale_plan);
      EXPECT_EQ(s.closing_level, "");
      EXPECT_EQ((*s.recent_exit_event)["status"], "EXIT_COMPLETED");
    } else {
      EXPECT_EQ(bridge->count("close_side"), 0);
      EXPECT_EQ(s.mode, mode::kWaitingExit);
      // The waiting message quotes the ladder's profit, not the account's -60.
      EXPECT_NE(s.message.find("-10.01"), std::string::npos) << s.message;
    }
  }
}

// The bridge first throws and then refuses, and neither ends the exit or escapes from refresh().
// The clock stands still throughout, so the retry depends on the next tick and not on a delay. A
// profit of -1 is above the line, so the line itself holds nothing back.
TEST_F(ControllerTest, LadderCloseFailuresRetryNextTick) {
  set_account(ladder_account(-1.0));
  Controller& c = live();
  c.request_safe_exit("电脑端手动请求");
  bridge->set_side_error(true);
  EXPECT_EQ(c.refresh().mode, mode::kWaitingExit);
  bridge->set_side_error(false);
  bridge->set_side_result(false);
  EXPECT_EQ(c.refresh().mode, mode::kWaitingExit);
  bridge->set_side_result(true);
  EXPECT_EQ(c.refresh().mode, mode::kIdle);
}

// The loss line and the volume line both include their limit: -100 opens an exit and -99.99 does
// not, and a largest position of 0.1 meets a limit of 0.1. The two kinds end differently because a
// floating profit of -100 is below the fixed line and 0 is above it.
TEST_F(ControllerTest, HardLinesOpenAnAssessedExit) {
  struct Case {
    double floating;
    double largest;
    double limit;
    bool ai4;
    const char* reason;  // nullptr: no exit
    bool still_waiting;  // below the fixed line: the exit waits
  } cases[] = {
      {-100.0, 0.0, 0.1, true, "浮亏达到高风险观察线 -100 USC", true},
      {-100.0, 0.0, 0.1, false, "浮亏达到高风险观察线 -100 USC", true},
      {-99.99, 0.0, 0.1, true, nullptr, false},
      {0.0, 0.1, 0.1, true, "最大单笔持仓达到安全观察线 0.1 手（配置 0.1 手）", false},
      {0.0, 0.5, 0.0, true, nullptr, false},  // a limit of 0 switches the check off
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.floating) + " " + std::to_string(k.largest));
    configure([&](foundation::Config& s) {
      s.ai4_enabled = k.ai4;
      s.max_single_position_volume_safe_exit = k.limit;
    });
    fresh_root();
    AccountState a = ladder_account(k.floating, 1);
    a.largest_position_volume = k.largest;
    bridge->set_state(a);
    Controller& c = live();
    c.enable_smart();
    const RuntimeState s = c.refresh();
    if (!k.reason) {
      EXPECT_FALSE(s.recent_exit_event);
      // No exit may be active and no event recorded, so a near miss leaves no trace that a later
      // analysis could read as a recent exit.
      EXPECT_FALSE(s.exit_active());
      continue;
    }
    ASSERT_TRUE(s.recent_exit_event);
    EXPECT_EQ((*s.recent_exit_event)["trigger_reason"], k.reason);
    if (k.still_waiting) {
      EXPECT_EQ(s.mode, mode::kWaitingExit);
      EXPECT_EQ(s.adaptive_closing, k.ai4) << "AI4 off must give a fixed-line exit";
      EXPECT_TRUE(s.high_drawdown_exit_active);
    } else {
      // Above the fixed line the ladder closes in the same tick; a hard-line exit
      // then analyses again at once.
      EXPECT_EQ(s.mode, mode::kAnalyzing);
      // A next time of 0 means due now, so the following analysis does not wait for its usual
      // interval.
      EXPECT_EQ(s.next_analysis_at, 0.0);
      EXPECT_EQ(bridge->count("close_side"), 2);
    }
  }
}

TEST_F(ControllerTest, EaAuthorisationEndClosesEverythingThenTheTerminal) {
  configure([](foundation::Config& s) { s.martingale_execution_mode = "ea"; });
  AccountState a = FakeLadderBridge::account(-5.0, 2, 1);
  set_account(a);
  Controller& c = live();
  c.enable_smart();
  // The one start comes from live(); enable_smart() added none.
  EXPECT_EQ(process->starts().size(), 1u) << "EA mode starts the terminal only on ALLOW_EA";
  c.update_state([&](RuntimeState& s) {
    s.mode = mode::kTrading;
    // The authorisation ended one second ago, so the next tick opens the exit by itself. The
    // floating loss of -5 is above the fixed line, so the close goes out in that same tick.
    s.trading_until = clock.now() - 1;
  });
  bridge->set_apply_commands(false);  // acknowledged, but the status still shows positions
  RuntimeState s = c.refresh();
  EXPECT_EQ(s.mode, mode::kClosing);
  EXPECT_TRUE(s.exit_committed);
  EXPECT_EQ(bridge->count("close_all"), 1);
  EXPECT_EQ(bridge->count("close_side"), 0);
  EXPECT_EQ((*s.recent_exit_event)["trigger_reason"], "AI 授权运行时间已到");

  // Six seconds is longer than the resend delay, so only the acknowledgement keeps a second
  // close-all from being sent.
  clock.advance(6);
  s = c.refresh();
  EXPECT_EQ(s.mode, mode::kClosing);
  EXPECT_EQ(bridge->count("close_all"), 1) << "an acknowledged close-all was sent again";

  // The exit is complete only when the status shows no positions and no orders. The terminal is
  // stopped at that point and not earlier, since the EA needs it to carry out the close.
  set_account(FakeLadderBridge::account(0.0, 0, 0));
  s = c.refresh();
  EXPECT_EQ(s.mode, mode::kIdle);
  EXPECT_FALSE(s.exit_committed);
  EXPECT_FALSE(process->stops().empty());
  EXPECT_FALSE(process->is_running(terminal));
  EXPECT_EQ((*s.recent_exit_event)["status"], "EXIT_COMPLETED");
}

// A venue without the MT5 close-all: the exit is not reported as sent, and a
// later pass still sends nothing.
TEST_F(ControllerTest, EaExitOnAVenueWithoutCloseAllIsNeverReportedSent) {
  configure([](foundation::Config& s) { s.martingale_execution_mode = "ea"; });
  set_account(FakeLadderBridge::account(-5.0, 2, 1));
  bridge->offer_close_all(false);
  Controller& c = live();
  c.enable_smart();
  c.update_state([&](RuntimeState& s) {
    s.mode = mode::kTrading;
    s.trading_until = clock.now() - 1;
  });
  // The second pass comes six seconds later, after the resend delay. Had the first pass marked the
  // exit as committed, this one would be treated as a resend of a command that was never sent.
  for (int pass = 0; pass < 2; ++pass) {
    RuntimeState s = c.refresh();
    EXPECT_NE(s.mode, mode::kClosing);
    EXPECT_FALSE(s.exit_committed);
    EXPECT_TRUE(s.close_command_id.empty());
    EXPECT_NE(s.message.find("没有全平命令"), std::string::npos) << s.message;
    clock.advance(6);
  }
  EXPECT_EQ(bridge->count("close_all"), 0);
}

// The resend delay must be exceeded, not just reached: at exactly 5 seconds the count stays at 1,
// and at 5.5 it becomes 2. This leaves a slow bridge time to answer before it is asked again.
TEST_F(ControllerTest, EaCloseAllIsResentOnlyAfterFiveSecondsWithoutAnAcknowledgement) {
  configure([](foundation::Config& s) { s.martingale_execution_mode = "ea"; });
  set_account(FakeLadderBridge::account(0.0, 1, 0));
  Controller& c = live();
  bridge->set_acknowledge(false);
  c.request_safe_exit("电脑端手动请求");
  EXPECT_EQ(c.refresh().mode, mode::kClosing);
  clock.advance(5);
  c.refresh();
  EXPECT_EQ(bridge->count("close_all"), 1);
  clock.advance(0.5);
  c.refresh();
  EXPECT_EQ(bridge->count("close_all"), 2);
}

// A dry run goes through the same modes and sends the same command, marked as dry_run, but it does
// not stop the user's terminal when the account turns flat.
TEST_F(ControllerTest, EaDryRunCompletesWithoutClosingTheTerminal) {
  configure([](foundation::Config& s) {
    s.martingale_execution_mode = "ea";
    s.dry_run = true;
  });
  set_account(FakeLadderBridge::account(0.0, 1, 0));
  Controller& c = live();
  c.request_safe_exit("电脑端手动请求");
  EXPECT_EQ(c.refresh().mode, mode::kClosing);
  set_account(FakeLadderBridge::account(0.0, 0, 0));
  EXPECT_EQ(c.refresh().mode, mode::kIdle);
  EXPECT_TRUE(process->stops().empty());
  EXPECT_TRUE(bridge->calls()[0].dry_run);
}

TEST_F(ControllerTest, LadderModeNeverSendsTheWholeAccountClose) {
  set_account(ladder_account(-1.0, 1, 0));
  bridge->set_side_result(false);
  Controller& c = live();
  // Plants the state a committed EA close would leave, to show that the execution mode decides
  // which command is sent, and not the saved closing mode. The refused side results keep the exit
  // open, so both ticks have to act.
  c.update_state([](RuntimeState& s) {
    s.mode = mode::kClosing;
    s.exit_committed = true;
  });
  clock.advance(6);
  c.refresh();
  clock.advance(6);
  c.refresh();
  EXPECT_EQ(bridge->count("close_all"), 0);
  EXPECT_GE(bridge->count("close_side"), 2);
}

// ------------------------------------------------------------ AI4-assessed line

TEST_F(ControllerTest, Ai4AssessedLineFollowsTheScriptedClosingAnswer) {
  struct Case {
    Json answer;
    const char* level;
    double limit;
    std::optional<double> target;
    bool immediate;
  } cases[] = {
      {Json{{"recovery_to_minus_60_probability", 50}, {"recommended_exit_floating_profit", 150},
            {"most_likely_recovery_price", 2655.5}},
       level::kTargetRecovery, INFINITY, 100.0, false},
      {Json{{"recovery_to_minus_60_probability", 60}, {"recommended_exit_floating_profit", -20}},
       level::kTargetRecovery, INFINITY, -10.0, false},
      {Json{{"recovery_to_minus_60_probability", 49.9}}, level::kExpandedLevel1, -50.0, std::nullopt, false},
      {Json{{"recovery_to_minus_60_probability", 0.1}}, level::kExpandedLevel2, -100.0, std::nullopt, false},
      {Json{{"recovery_to_minus_60_probability", 4.9}}, level::kImmediate, -10.0, std::nullopt, true},
      {Json{{"summary", "no probability"}}, level::kFixedLimitAi4Retry, -10.0, std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer.dump());
    // Atomic because the assessor writes it on the closing worker while the test reads it on its
    // own thread.
    std::atomic<double> seen_timeout{0};
    assessor = [&](const venues::MarketSnapshot&, const AccountState&, double timeout, double line) {
      seen_timeout = timeout;
      EXPECT_EQ(line, -10.0);
      return k.answer;
    };
    fresh_root();
    set_account(ladder_account(-20.0, 2));
    venues::MarketSnapshot market;
    // Spelled with a capital C here and with a small one in the next test; the closing check
    // accepts both.
    market.symbol = "XAUUSDC";
    market.latest_bar_age_seconds = 30;
    bridge->set_market(market);
    Controller& c = live();
    c.enable_smart();
    c.request_safe_exit("浮亏达到高风险观察线 -100 USC", true);
    // This tick starts the assessment without waiting for it. The wait below has to come before
    // the state is read, or the level could still be the pending one.
    c.refresh();
    ASSERT_TRUE(wait_closing_worker());
    const RuntimeState s = c.state();
    EXPECT_EQ(s.closing_level, k.level);
    EXPECT_EQ(s.closing_loss_limit, k.limit);
    EXPECT_EQ(s.closing_target_floating_profit, k.target);
    EXPECT_EQ(s.closing_immediate_exit, k.immediate);
    EXPECT_EQ(seen_timeout.load(), 120.0) << "the first assessment gets 120 s";
    // A usable answer is looked at again after 180 seconds. One without a probability is asked for
    // again after 60, since the exit runs on the fixed line until then.
    EXPECT_EQ(s.next_closing_analysis_at, clock.now() + (std::string(k.level) == level::kFixedLimitAi4Retry ? 60 : 180));
    if (std::isinf(k.limit)) {
      // An unlimited loss is written as the bare word Infinity, which standard JSON does not have,
      // so whatever reads this file back must accept it.
      EXPECT_NE(qv::testing::read_text(c.state_path()).find("\"closing_loss_limit\": Infinity"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(root / "data" / "ai4_locks")) << "the AI4 lock file was not released";
  }
}

// The first tick asks and the second acts on the answer. A profit of -30 is far below the fixed
// line, so only the immediate flag can explain the close. The exit was asked for by hand, so it
// ends idle instead of starting a new analysis.
TEST_F(ControllerTest, ImmediateAssessmentClosesTheLadderOnTheNextTick) {
  assessor = [](const venues::MarketSnapshot&, const AccountState&, double, double) {
    return Json{{"recovery_to_minus_60_probability", 2}};
  };
  set_account(ladder_account(-30.0, 2));
  venues::MarketSnapshot market;
  market.symbol = "XAUUSDc";
  bridge->set_market(market);
  Controller& c = live();
  c.enable_smart();
  c.request_safe_exit("手动", true);
  c.refresh();
  ASSERT_TRUE(wait_closing_worker());
  const RuntimeState s = c.refresh();
  EXPECT_EQ(bridge->count("close_side"), 2);
  EXPECT_EQ(s.mode, mode::kIdle);
}

TEST_F(ControllerTest, UnusableClosingMarketKeepsTheFixedLine) {
  std::atomic<int> calls{0};
  assessor = [&](const venues::MarketSnapshot&, const AccountState&, double, double) {
    ++calls;
    return Json::object();
  };
  set_account(ladder_account(-20.0, 2));
  venues::MarketSnapshot market;
  market.symbol = "XAUUSDc";
  // The newest bar is 601 seconds old, too old to judge an exit by. The assessor is not called at
  // all, the fixed line stays in force and the next try comes in 60 seconds.
  market.latest_bar_age_seconds = 601;
  bridge->set_market(market);
  Controller& c = live();
  c.enable_smart();
  c.request_safe_exit("手动", true);
  const RuntimeState s = c.refresh();
  EXPECT_EQ(s.closing_level, level::kFixedLimitAi4Retry);
  EXPECT_EQ(s.next_closing_analysis_at, clock.now() + 60);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ControllerTest, AStaleClosingAnswerIsDropped) {
  std::mutex gate;
  // The test thread holds the gate, so the worker stays inside the assessor until unlock() below.
  // That fixes the order: the exit changes first and the answer arrives second.
  gate.lock();
  std::atomic<bool> asked{false};
  assessor = [&](const venues::MarketSnapshot&, const AccountState&, double, double) {
    asked = true;
    std::lock_guard wait(gate);  // held until the exit has ended
    return Json{{"recovery_to_minus_60_probability", 3}};
  };
  set_account(ladder_account(-20.0, 2));
  venues::MarketSnapshot market;
  market.symbol = "XAUUSDc";
  bridge->set_market(market);
  Controller& c = live();
  c.enable_smart();
  c.request_safe_exit("手动", true);
  c.refresh();
  // Waits in real time, about five seconds at most, until the worker has entered the assessor.
  // Changing the exit earlier could mean that no question was pending, and nothing would be
  // tested.
  for (int i = 0; i < 5000 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(asked);
  c.request_safe_exit("硬风险", false, true);  // no longer AI4-assessed
  gate.unlock();
  ASSERT_TRUE(wait_closing_worker());
  c.stop();
  // An answer of 3 would set the ordinary immediate level if it were applied, so the hard-risk
  // level shows that it was dropped. The lock file has to go as well, although the answer was not
  // used.
  EXPECT_EQ(c.state().closing_level, level::kHardRiskImmediate) << "a stale AI4 answer was applied";
  EXPECT_TRUE(fs::is_empty(root / "data" / "ai4_locks"));
}

// One thread ticks 200 times while this one flips switches, requests exits and reads snapshots. A
// deadlock would show as a test that does not finish.
TEST_F(ControllerTest, ControlsRunBesideTicksAndReadersNeverWait) {
  set_account(ladder_account(-3.0, 1));
  Controller& c = live();
  c.enable_smart();
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    for (int i = 0; i < 200; ++i) {
      c.refresh();
      clock.advance(1);
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    c.set_analysis_only(reads % 2 == 0);
    c.request_safe_exit("手动");
    if (auto view = c.snapshot()) reads += view->mode.empty() ? 0 : 1;
    c.set_ai4_enabled(reads % 3 == 0);
  }
  ticker.join();
  EXPECT_GT(reads, 0);
  // The order of the two threads is not fixed, so the test cannot name the final mode and only
  // requires that it is a known one.
  EXPECT_TRUE(is_known_mode(c.state().mode));
}

// ------------------------------------------------------------ expired ladder

TEST_F(ControllerTest, ExpiredLadderWithAi4OffClosesOnlyTheSidesHoldingPositions) {
  configure([](foundation::Config& s) { s.ai4_enabled = false; });
  set_account(ladder_account(3.0, 2, 1, 0.0, 0, 2));
  Controller& c = live();
  c.enable_smart();
  c.update_state([&](RuntimeState& s) {
    s.martingale_plan = ladder_plan(clock.now() - 4000, clock.now() - 1, {"LONG", "SHORT"});
  });
  const RuntimeState s = c.refresh();
  ASSERT_EQ(bridge->count("cancel"), 2);
  ASSERT_EQ(bridge->count("close_side"), 1);
  EXPECT_EQ(bridge->calls().back().side, "LONG");
  EXPECT_FALSE(s.martingale_plan);
  EXPECT_EQ(s.mode, mode::kAnalyzing);
  EXPECT_EQ(s.next_analysis_at, 0.0);
}

// The plan ended with a loss of -20, so the tick opens an exit that waits for the fixed line, and
// at -9 the next tick closes the one side that holds positions.
TEST_F(ControllerTest, ExpiredLadderWaitWithAi4OffOpensItsOwnExitEvent) {
  configure([](foundation::Config& s) { s.ai4_enabled = false; });
  set_account(ladder_account(-20.0, 2));
  Controller& c = live();
  c.enable_smart();
  c.update_state([&](RuntimeState& s) {
    s.martingale_plan = ladder_plan(clock.now() - 4000, clock.now() - 1);
    // Leaves a finished event of an earlier exit in place. If the expiry did not open its own, the
    // wait would be shown under the old reason and as already completed.
    s.recent_exit_event = Json{{"trigger_reason", "旧的退出"}, {"status", "EXIT_COMPLETED"}};
  });
  RuntimeState s = c.refresh();
  EXPECT_EQ(s.mode, mode::kWaitingExit);
  EXPECT_EQ((*s.recent_exit_event)["trigger_reason"], "AI马丁授权时间结束");
  EXPECT_EQ((*s.recent_exit_event)["status"], "EXIT_IN_PROGRESS");
  EXPECT_EQ(bridge->count("close_side"), 0);

  set_account(ladder_account(-9.0, 2));
  s = c.refresh();
  EXPECT_EQ(bridge->count("close_side"), 1);
  EXPECT_FALSE(s.exit_active());
  EXPECT_FALSE(s.martingale_plan);
  EXPECT_EQ((*s.recent_exit_event)["trigger_reason"], "AI马丁授权时间结束");
  EXPECT_EQ((*s.recent_exit_event)["status"], "EXIT_COMPLETED");
  EXPECT_EQ(s.closing_level, "");
}

// With AI4 on, the expired plan is not dropped. It stays in the state, marked exit_requested,
// while the assessed exit runs, because it is still the record of the ladder being closed.
TEST_F(ControllerTest, ExpiredLadderWithAi4OnEntersTheAssessment) {
  set_account(ladder_account(-20.0, 2));
  Controller& c = live();
  c.enable_smart();
  c.update_state([&](RuntimeState& s) { s.martingale_plan = ladder_plan(clock.now() - 4000, clock.now() - 1); });
  const RuntimeState s = c.refresh();
  EXPECT_EQ(s.mode, mode::kWaitingExit);
  EXPECT_TRUE(s.adaptive_closing);
  ASSERT_TRUE(s.martingale_plan);
  EXPECT_EQ((*s.martingale_plan)["exit_requested"], true);
}

// ------------------------------------------------------------ disable_smart

TEST_F(ControllerTest, DisableSmartOnlineAndFlatEndsTheExitAtOnce) {
  Controller& c = live();
  c.enable_smart();
  c.update_state([&](RuntimeState& s) { s.martingale_plan = ladder_plan(clock.now(), clock.now() + 3600); });
  // The account is online and shows nothing of ours, so the call itself clears the plan, the level
  // and the reason, and completes the event. No tick is needed.
  c.disable_smart();
  const RuntimeState s = c.state();
  EXPECT_EQ(s.mode, mode::kIdle);
  EXPECT_FALSE(s.martingale_plan);
  EXPECT_EQ(s.closing_level, "");
  EXPECT_FALSE(s.closing_immediate_exit);
  EXPECT_EQ(s.exit_reason, "");
  EXPECT_EQ((*s.recent_exit_event)["status"], "EXIT_COMPLETED");
  EXPECT_NE(s.message.find("没有Quorvantis持仓或挂单"), std::string::npos);
}

// An offline view cannot prove that the ladder is gone, so the call leaves an immediate exit for
// the ticks. Once the account is back the first tick closes both sides at -50, and smart trading
// stays off.
TEST_F(ControllerTest, DisableSmartOfflineLeavesAnImmediateExitForTheTicks) {
  Controller& c = live();
  c.enable_smart();
  AccountState offline = ladder_account(-50.0, 2);
  offline.online = false;
  set_account(offline);
  c.disable_smart();
  EXPECT_EQ(c.state().mode, mode::kWaitingExit);
  EXPECT_EQ(c.state().closing_level, level::kHardRiskImmediate);
  set_account(ladder_account(-50.0, 2));
  const RuntimeState s = c.refresh();
  EXPECT_EQ(bridge->count("close_side"), 2) << "an immediate exit waits for no line";
  EXPECT_EQ(s.mode, mode::kIdle);
  EXPECT_FALSE(s.smart_enabled);
}

// The bridge acknowledges every close and cancel but the venue keeps the
// ladder: whichever path closes it, the exit is done only once a fresh read
// shows both sides without positions and orders; until then it says what is
// left and sends the close again on the next tick.
TEST_F(ControllerTest, LadderExitIsDoneOnlyWhenAFreshReadShowsItFlat) {
  struct Case {
    const char* name;
    bool ai4;
    bool expired_plan;
    std::function<void(Controller&)> open_exit;
    const char* done_message;
    const char* mode_after;
  };
  const std::vector<Case> cases = {
      {"fixed line", true, false, [](Controller& c) { c.request_safe_exit("电脑端手动请求"); },
       "AI马丁持仓和挂单已安全退出", mode::kIdle},
      {"AI4-assessed line", true, false,
       [](Controller& c) { c.request_safe_exit("浮亏达到高风险观察线 -100 USC", true); },
       "AI挂单模式已平掉AI马丁持仓并撤销AI马丁挂单", mode::kIdle},
      {"expired plan", false, true, [](Controller&) {}, "已仅平AI马丁持仓并重新分析", mode::kAnalyzing},
      {"smart trading switched off", true, false, [](Controller& c) { c.disable_smart(); },
       "AI马丁持仓和挂单已安全退出", mode::kIdle},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fresh_root();
    configure([&](foundation::Config& s) { s.ai4_enabled = k.ai4; });
    set_account(ladder_account(-1.0, 2, 1));
    Controller& c = live();
    c.enable_smart();
    // Only the expired case gets a deadline in the past; its exit comes from the tick, so its
    // open_exit does nothing. The profit of -1 is above the fixed line, so no path waits for it.
    const double deadline = k.expired_plan ? clock.now() - 1 : clock.now() + 3600;
    c.update_state([&](RuntimeState& s) { s.martingale_plan = ladder_plan(clock.now() - 4000, deadline); });
    bridge->set_apply_commands(false);
    // A venue with a per-side ledger is told the sides are flat only after the
    // plan has left the state file (its reads refill an empty ledger from it).
    std::vector<Json> plan_on_file;
    // Reads the state file at the moment the bridge is told that a side is flat, so the check at
    // the end covers the order of the two steps and not just their final result.
    bridge->offer_flat_confirmation(true, [&](const std::string&) {
      plan_on_file.push_back(foundation::parse_json(qv::testing::read_text(c.state_path()))["martingale_plan"]);
    });
    k.open_exit(c);

    RuntimeState s = c.refresh();
    const int first_closes = bridge->count("close_side");
    // At least one, because the paths differ: the expired plan closes only the side with
    // positions, while a fixed-line exit closes both.
    ASSERT_GE(first_closes, 1);
    EXPECT_TRUE(s.martingale_plan.has_value()) << s.message;
    EXPECT_NE(s.message.find("仍显示LONG持仓2笔、挂单1笔"), std::string::npos) << s.message;
    // The expired plan is closed straight from the tick without opening an exit, so there is no
    // running event to check.
    if (!k.expired_plan) {
      EXPECT_TRUE(s.exit_active());
      EXPECT_EQ((*s.recent_exit_event)["status"], "EXIT_IN_PROGRESS");
    }

    s = c.refresh();
    EXPECT_GT(bridge->count("close_side"), first_closes) << "the close is sent again";
    EXPECT_TRUE(s.martingale_plan.has_value());
    EXPECT_EQ(bridge->count("confirm_flat"), 0);

    bridge->set_apply_commands(true);
    s = c.refresh();
    EXPECT_NE(s.message.find(k.done_message), std::string::npos) << s.message;
    EXPECT_EQ(s.mode, k.mode_after);
    EXPECT_FALSE(s.martingale_plan.has_value());
    EXPECT_FALSE(s.exit_active());
    // Each side is confirmed once, and not before the fresh read shows both empty.
    EXPECT_EQ(bridge->count("confirm_flat"), 2);
    for (const Json& on_file : plan_on_file) EXPECT_TRUE(on_file.is_null()) << on_file.dump();
  }
}

// The plain counts take in the hybrid executor's tagged orders, which a plain
// close leaves alone: the plain engine's exit waits only for its own.
TEST_F(ControllerTest, PlainLadderExitDoesNotWaitForTheHybridExecutorsOrders) {
  AccountState a = ladder_account(-1.0, 3, 1);
  // The plain counts of 3 positions and 1 order include the hybrid executor's 2 and 1, so the
  // plain engine's own share is 1 position and 0 orders. The waiting message below shows exactly
  // that.
  FakeLadderBridge::set_hybrid_side(a, "long", 2, 1);
  set_account(a);
  Controller& c = live();
  bridge->set_apply_commands(false);
  c.request_safe_exit("电脑端手动请求");
  RuntimeState s = c.refresh();
  EXPECT_EQ(s.mode, mode::kWaitingExit);
  EXPECT_NE(s.message.find("仍显示LONG持仓1笔、挂单0笔"), std::string::npos) << s.message;

  AccountState after = ladder_account(0.0, 2, 1);  // ours closed; the hybrid ones stay
  FakeLadderBridge::set_hybrid_side(after, "long", 2, 1);
  set_account(after);
  s = c.refresh();
  EXPECT_EQ(s.mode, mode::kIdle) << s.message;
  EXPECT_FALSE(s.exit_active());
  // An empty origin marks a plain close, which does not touch orders tagged for the hybrid
  // executor.
  for (const auto& call : bridge->calls()) EXPECT_EQ(call.strategy_origin, "");
}

// A fresh read that cannot tell what is live (the bridge went offline) is no
// proof of a flat ladder either.
class FreshReadOffline : public FakeLadderBridge {
 public:
  std::atomic<bool> offline{false};
  AccountState read_fresh_state() override {
    AccountState a = FakeLadderBridge::read_fresh_state();
    if (offline) a.online = false;
    return a;
  }
};

TEST_F(ControllerTest, LadderExitWaitsWhileTheFreshReadCannotTell) {
  auto fake = std::make_shared<FreshReadOffline>();
  fake->set_state(ladder_account(-1.0, 1));
  // Replaced before live() builds the controller, which keeps the bridge it is given.
  bridge = fake;
  Controller& c = live();
  c.request_safe_exit("电脑端手动请求");
  fake->offline = true;
  RuntimeState s = c.refresh();
  // The tick's own read is still online, so both closes are sent; only the check after them fails
  // to get an answer. The exit then has to wait, even though the fake has already closed the
  // ladder.
  EXPECT_EQ(bridge->count("close_side"), 2);
  EXPECT_EQ(s.mode, mode::kWaitingExit);
  EXPECT_NE(s.message.find("暂时无法读取MT5最新持仓挂单"), std::string::npos) << s.message;
  fake->offline = false;
  s = c.refresh();
  EXPECT_EQ(s.mode, mode::kIdle);
  EXPECT_EQ((*s.recent_exit_event)["status"], "EXIT_COMPLETED");
}

// An AI4-assessed exit whose tick read turns flat too early is not done: it
// closes our sides and ends only once a fresh read shows them gone, then tells
// a venue with a per-side ledger that they are flat.
TEST_F(ControllerTest, AssessedLadderExitOnACachedFlatReadClosesTheSideStillOpen) {
  // Each case first lets an assessed exit open and wait for its line. Then the tick's read turns
  // flat while the fresh read still shows the LONG side.
  struct Case {
    const char* name;
    AccountState venue;
    bool expired_plan;
    const char* reason;
    const char* left;  // what the fresh read shows while the close is not carried out
    const char* mode_after;
  };
  // The ended authorisation has cancelled the side's orders before its exit opens.
  const std::vector<Case> cases = {
      {"high drawdown", ladder_account(-120.0, 2, 1), false, "浮亏达到高风险观察线 -100 USC", "LONG持仓2笔、挂单1笔",
       mode::kAnalyzing},
      {"authorisation ended", ladder_account(-20.0, 2, 1), true, "AI马丁授权时间结束", "LONG持仓2笔、挂单0笔",
       mode::kIdle},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fresh_root();
    auto fake = std::make_shared<CachedFlatRead>();
    fake->set_state(k.venue);
    fake->offer_flat_confirmation(true);
    bridge = fake;
    Controller& c = live();
    c.enable_smart();
    const double deadline = k.expired_plan ? clock.now() - 1 : clock.now() + 3600;
    c.update_state([&](RuntimeState& s) { s.martingale_plan = ladder_plan(clock.now() - 4000, deadline); });
    RuntimeState s = c.refresh();
    ASSERT_EQ(s.mode, mode::kWaitingExit) << s.message;
    ASSERT_TRUE(s.adaptive_closing);
    ASSERT_EQ((*s.recent_exit_event)["trigger_reason"], k.reason);
    ASSERT_EQ(fake->count("close_side"), 0) << "the exit waits for its line";

    // From here the tick's read is flat while the venue still holds the side and carries out
    // nothing. If the exit trusted the tick's read, it would report completion with two positions
    // open.
    fake->cached_flat = true;
    fake->set_apply_commands(false);
    s = c.refresh();
    EXPECT_TRUE(s.exit_active()) << s.message;
    EXPECT_EQ((*s.recent_exit_event)["status"], "EXIT_IN_PROGRESS");
    EXPECT_EQ(fake->count("close_side"), 2);
    EXPECT_NE(s.message.find(std::string("仍显示") + k.left), std::string::npos) << s.message;
    EXPECT_EQ(fake->count("confirm_flat"), 0);

    fake->set_apply_commands(true);
    s = c.refresh();
    EXPECT_FALSE(s.exit_active()) << s.message;
    // The drawdown exit goes on to a new analysis, while the ended authorisation finishes idle.
    EXPECT_EQ(s.mode, k.mode_after);
    EXPECT_EQ((*s.recent_exit_event)["status"], "EXIT_COMPLETED");
    EXPECT_FALSE(s.martingale_plan.has_value());
    EXPECT_EQ(fake->current().martingale_ai.side("long").positions, 0);
    EXPECT_EQ(fake->count("confirm_flat"), 2);
    for (const auto& call : fake->calls()) EXPECT_NE(call.command, "close_all");
  }
}

// The start-up switch-off of the modes that are not active reaches engines that
// never ran: with nothing of their own open, no safe exit is opened or logged,
// neither then nor at the next switch-off (the program's exit). An engine that
// finds its own position still exits it safely.
TEST_F(ControllerTest, SwitchingOffWithNothingOfItsOwnOpensNoSafeExit) {
  struct Case {
    const char* name;
    const char* runtime_mode;
    AccountState venue;
    bool exits;
  };
  AccountState offline = FakeLadderBridge::account();
  offline.online = false;
  const std::vector<Case> cases = {
      {"nothing open", "martingale", FakeLadderBridge::account(), false},
      {"bridge not up yet", "martingale", offline, false},
      // Only other strategies' orders, and no hybrid view to tell ours apart.
      {"hybrid view not isolated yet", "hybrid", FakeLadderBridge::account(0.0, 2, 1), false},
      {"own position open", "martingale", ladder_account(-1.0, 1), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fresh_root();
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
    // The log is part of what is checked, so the controller writes to a memory buffer of 200 lines
    // that the test can search afterwards.
    logger = std::make_shared<spdlog::logger>("switch-off", sink);
    logger->set_level(spdlog::level::info);
    set_account(k.venue);
    // Uses make() and not live(), so no tick has run and no terminal was started, which is the
    // state of an engine that is switched off before its first use.
    Controller& c = make(k.runtime_mode);
    c.disable_smart();
    c.disable_smart();
    const RuntimeState s = c.state();
    std::vector<std::string> exit_lines;
    for (const auto& line : sink->last_formatted()) {
      if (line.find("Safe exit") != std::string::npos) exit_lines.push_back(line);
    }
    if (k.exits) {
      EXPECT_EQ(s.mode, mode::kWaitingExit);
      EXPECT_EQ(s.closing_level, level::kHardRiskImmediate);
      ASSERT_FALSE(exit_lines.empty());
      EXPECT_NE(exit_lines.front().find("Safe exit requested reason=用户关闭AI挂单模式智能交易"), std::string::npos);
    } else {
      // front() is evaluated only when the expectation fails, and the list then has at least one
      // line.
      EXPECT_TRUE(exit_lines.empty()) << exit_lines.front();
      EXPECT_EQ(s.mode, mode::kIdle);
      EXPECT_FALSE(s.exit_active());
      EXPECT_FALSE(s.recent_exit_event.has_value());
      EXPECT_TRUE(bridge->calls().empty());
    }
  }
  logger.reset();
}

TEST_F(ControllerTest, DisableSmartDuringACommittedEaCloseKeepsClosing) {
  configure([](foundation::Config& s) { s.martingale_execution_mode = "ea"; });
  set_account(FakeLadderBridge::account(0.0, 1, 0));
  bridge->set_apply_commands(false);
  Controller& c = live();
  c.request_safe_exit("电脑端手动请求");
  c.refresh();
  ASSERT_EQ(c.state().mode, mode::kClosing);
  const std::string command = c.state().close_command_id;
  // The close command is already with the venue. Switching off must keep its id, reason and mode,
  // since a new exit would lose track of the pending command and could send it twice.
  c.disable_smart();
  const RuntimeState s = c.state();
  EXPECT_EQ(s.mode, mode::kClosing);
  EXPECT_TRUE(s.exit_committed);
  EXPECT_EQ(s.close_command_id, command);
  EXPECT_EQ(s.exit_reason, "电脑端手动请求");
  EXPECT_NE(s.message.find("旧版马丁EA"), std::string::npos);
}

TEST_F(ControllerTest, SwitchesDuringAnExit) {
  set_account(ladder_account(-20.0, 2));
  Controller& c = live();
  c.enable_smart();
  c.request_safe_exit("手动", true);
  EXPECT_EQ(c.state().closing_level, level::kAi4Pending);
  // The exit was still waiting for its first assessment. With AI4 off no answer would come, so the
  // exit falls back to the fixed line of -10 instead of waiting forever.
  c.set_ai4_enabled(false);
  EXPECT_EQ(c.state().closing_level, level::kFixedLimit);
  EXPECT_FALSE(c.state().adaptive_closing);
  EXPECT_EQ(c.state().closing_loss_limit, -10.0);

  // A running exit keeps its mode, and the later tick still closes the ladder at -5. Only the same
  // call after the exit has ended switches the mode to analysis-only.
  c.set_analysis_only(true);
  EXPECT_EQ(c.state().mode, mode::kWaitingExit) << "analysis-only stranded a running exit";
  set_account(ladder_account(-5.0, 2));
  EXPECT_EQ(c.refresh().mode, mode::kIdle);
  EXPECT_EQ(bridge->count("close_side"), 2);
  c.set_analysis_only(true);
  EXPECT_EQ(c.state().mode, mode::kAnalysisOnly);
  EXPECT_NE(c.state().message.find("不会新下单"), std::string::npos);
}

// A repeated plain request changes nothing, not even the reason. A hard-risk request turns the
// running exit into an immediate one with a recovery probability of 0, and an AI4 request replaces
// even that and clears the immediate flag. The latest request that names a kind of line decides.
TEST_F(ControllerTest, ExitRequestsUpgradeAndEscalate) {
  set_account(ladder_account(-20.0, 2));
  Controller& c = live();
  c.request_safe_exit("手动");
  const Json first_event = *c.state().recent_exit_event;
  c.request_safe_exit("再次手动");
  EXPECT_EQ(*c.state().recent_exit_event, first_event) << "a second plain request recorded an event";
  EXPECT_EQ(c.state().exit_reason, "手动");
  c.request_safe_exit("硬风险", false, true);
  EXPECT_EQ(c.state().closing_level, level::kHardRiskImmediate);
  EXPECT_EQ(*c.state().closing_recovery_probability, 0.0);
  c.request_safe_exit("AI4", true);
  EXPECT_EQ(c.state().closing_level, level::kAi4Pending);
  EXPECT_FALSE(c.state().closing_immediate_exit);
  c.request_safe_exit("硬风险二", false, true);
  EXPECT_EQ(c.state().closing_level, level::kHardRiskImmediate);
  EXPECT_FALSE(c.state().adaptive_closing);
}

TEST_F(ControllerTest, Ai4OffDuringACommittedCloseChangesOnlyTheSetting) {
  configure([](foundation::Config& s) { s.martingale_execution_mode = "ea"; });
  set_account(FakeLadderBridge::account(0.0, 1, 0));
  bridge->set_apply_commands(false);
  Controller& c = live();
  c.request_safe_exit("手动");
  c.refresh();
  ASSERT_EQ(c.state().mode, mode::kClosing);
  const std::string level_before = c.state().closing_level;
  // The setting is stored, but the level and mode stay as they were: the close has been sent, and
  // moving back to a waiting line could hold up an exit that is already under way.
  c.set_ai4_enabled(false);
  EXPECT_FALSE(c.settings()->ai4_enabled);
  EXPECT_EQ(c.state().mode, mode::kClosing);
  EXPECT_EQ(c.state().closing_level, level_before);
  EXPECT_TRUE(c.state().exit_committed);
}

// Ladder and ea mode on the same account and symbol share one state file, so changing between them
// keeps the running state.
TEST_F(ControllerTest, ExecutionModeAloneDoesNotRebindTheScope) {
  Controller& c = live();
  const std::string identity = c.scope_identity();
  const fs::path path = c.state_path();
  configure([](foundation::Config& s) { s.martingale_execution_mode = "ea"; });
  c.refresh();
  EXPECT_EQ(c.scope_identity(), identity);
  EXPECT_EQ(c.state_path(), path);
}

TEST_F(ControllerTest, FirstTickPrunesTheRoleLogs) {
  const fs::path old_log = root / "log_mode1" / "ai1" / "old.json";
  const fs::path new_log = root / "log_mode1" / "ai2" / "new.json";
  qv::testing::write_text(old_log, "{}");
  qv::testing::write_text(new_log, "{}");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(old_log, now - std::chrono::hours(24 * 30));
  // The account is offline, which shows that pruning does not depend on a usable bridge.
  set_account([] {
    AccountState offline = FakeLadderBridge::account();
    offline.online = false;
    return offline;
  }());
  // File times come from the real clock, so the manual clock is set to real time here. At the
  // fixture's fixed date the age of the 30-day-old file would be measured wrongly.
  clock.set(static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()));
  Controller& c = make();
  c.refresh();
  EXPECT_FALSE(fs::exists(old_log));
  EXPECT_TRUE(fs::exists(new_log));
  qv::testing::write_text(old_log, "{}");
  fs::last_write_time(old_log, now - std::chrono::hours(24 * 30));
  // The recreated file is just as old as the first, so only the spacing of an hour keeps it alive;
  // 3599 seconds is one short of it.
  clock.advance(3599);
  c.refresh();
  EXPECT_TRUE(fs::exists(old_log)) << "pruned again within the hour";
}

// A terminal that ignores every request to end.
class StubbornProcess : public qv::testing::RecordingProcessControl {
 public:
  // The base class is not called, so the terminal stays running however often it is asked to stop.
  int stop(const std::filesystem::path&) override {
    ++stops;
    return 0;
  }
  // Hides the base class's stops() list, so code that holds a StubbornProcess sees this counter
  // and needs a base pointer for the list.
  std::atomic<int> stops{0};
};

TEST_F(ControllerTest, EaExitWaitsWhileTheTerminalRefusesToClose) {
  auto stubborn = std::make_shared<StubbornProcess>();
  // Set before live(), so the controller is built with it. The account is already flat, which
  // takes the exit straight to the step that stops the terminal.
  process = stubborn;
  configure([](foundation::Config& s) { s.martingale_execution_mode = "ea"; });
  set_account(FakeLadderBridge::account(0.0, 0, 0));
  Controller& c = live();
  c.request_safe_exit("手动");
  // The wait happens inside one refresh() and is measured on the manual clock. It asks more than
  // twice over at least 15 seconds and then leaves the exit waiting for another tick.
  const double before = clock.monotonic();
  const RuntimeState s = c.refresh();
  EXPECT_EQ(s.mode, mode::kWaitingExit);
  EXPECT_NE(s.message.find("继续等待MT5关闭"), std::string::npos) << s.message;
  EXPECT_GE(clock.monotonic() - before, 15.0) << "the wait gave up before 15 s";
  EXPECT_GT(stubborn->stops.load(), 2);
}

// ------------------------------------------------------------ restart

// A tick that changes nothing leaves the state file as it is (no new file
// through the atomic rename, so the same inode); a change is written at once.
TEST_F(ControllerTest, StateFileIsRewrittenOnlyWhenItsBytesChange) {
  Controller& c = live();
  const fs::path path = c.state_path();
  // Looks up the path afresh at each call, so it reports whichever file now stands under that
  // name.
  auto inode = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ino;
  };
  const auto first = inode();
  // The bytes are compared as well as the inode, since a write in place would keep the inode.
  const std::string bytes = qv::testing::read_text(path);
  c.refresh();
  c.refresh();
  EXPECT_EQ(inode(), first) << "an idle tick rewrote the state file";
  EXPECT_EQ(qv::testing::read_text(path), bytes);

  c.set_analysis_only(true);
  EXPECT_NE(inode(), first);
  EXPECT_NE(qv::testing::read_text(path).find("ANALYSIS_ONLY"), std::string::npos);

  // Removed behind the controller's back: the next tick writes it again.
  fs::remove(path);
  c.refresh();
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(ControllerTest, RestartRestoresALiveLadderAndItsRunningExit) {
  set_account(ladder_account(-20.0, 2, 1));
  {
    Controller& c = live();
    c.enable_smart();
    c.update_state([&](RuntimeState& s) { s.martingale_plan = ladder_plan(clock.now(), clock.now() + 3600); });
    c.request_safe_exit("电脑端手动请求");
    c.refresh();
    ASSERT_EQ(c.state().mode, mode::kWaitingExit);
  }
  // The old controller has to be gone before the file is read and a second one is built on the
  // same root, so the two do not share the state file.
  controller.reset();
  const std::string text = qv::testing::read_text(scope_state_file());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The reason and the messages are Chinese, so pure ASCII means that they are stored as escapes.
  // The whole state is also one single line.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));

  Controller& again = make();  // the remembered account binds the same scope
  RuntimeState s = again.state();
  EXPECT_TRUE(s.smart_enabled);
  EXPECT_EQ(s.mode, mode::kWaitingExit);
  EXPECT_EQ(s.closing_level, level::kFixedLimit);
  ASSERT_TRUE(s.martingale_plan);
  EXPECT_EQ((*s.martingale_plan)["plan_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ((*s.recent_exit_event)["status"], "EXIT_IN_PROGRESS");

  // The restored exit keeps its fixed line: it waited at -20 before the restart and closes at -8
  // after it.
  set_account(ladder_account(-8.0, 2, 1));
  s = again.refresh();
  EXPECT_EQ(bridge->count("close_side"), 2);
  EXPECT_EQ(s.mode, mode::kIdle);
}

// An exit that was already committed is not made to wait again. The loss of -50 is far below the
// fixed line, yet the first tick after the restart sends the close.
TEST_F(ControllerTest, RestartAfterACommittedCloseClosesAtOnce) {
  configure([](foundation::Config& s) { s.martingale_execution_mode = "ea"; });
  set_account(FakeLadderBridge::account(-50.0, 1, 0));
  bridge->set_acknowledge(false);
  {
    Controller& c = live();
    c.request_safe_exit("手动", false, true);
    c.refresh();
    ASSERT_EQ(c.state().mode, mode::kClosing);
  }
  controller.reset();
  Controller& again = make();
  EXPECT_EQ(again.state().mode, mode::kWaitingExit);
  EXPECT_EQ(again.state().closing_level, level::kRecoverCommittedExit);
  // The old command id is dropped, so the restored exit sends a new command at once instead of
  // waiting for an answer to the old one. The shared fake bridge counts both, hence 2.
  EXPECT_TRUE(again.state().close_command_id.empty());
  again.refresh();
  EXPECT_EQ(bridge->count("close_all"), 2) << "the restored exit waited for the line";
}

TEST_F(ControllerTest, DamagedStateFileIsMovedAsideAndDefaultsApply) {
  foundation::remember_mt5_account(root, "51234567", "Demo-Server");
  // The text breaks off inside a string, like a write that was cut short. It does contain
  // smart_enabled true, but nothing is salvaged from it, and automation stays off.
  qv::testing::write_text(scope_state_file(), R"({"smart_enabled": true, "mode": "CLOS)");
  Controller& c = make();
  EXPECT_FALSE(c.state().smart_enabled);
  EXPECT_EQ(c.state().mode, mode::kIdle);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(scope_state_file().parent_path())) {
    // Adds 1 for each file whose name begins with that prefix. The damaged file is kept beside the
    // state file for inspection, and exactly one copy may appear.
    aside += e.path().filename().string().find("runtime_state.json.corrupt-") == 0;
  }
  EXPECT_EQ(aside, 1);
}

// ------------------------------------------------------------ tick robustness

TEST_F(ControllerTest, MalformedPlanDoesNotStopTheExitLinesOrTheSave) {
  set_account(ladder_account(-100.0, 2));
  Controller& c = live();
  c.enable_smart();
  // The sides are text where an object is expected, so reading the plan fails in the middle of the
  // tick. The drawdown check at -100 must still open its exit, and the result must still reach the
  // disk.
  c.update_state([](RuntimeState& s) { s.martingale_plan = Json{{"schema_version", 2}, {"sides", "broken"}}; });
  const RuntimeState s = c.refresh();
  EXPECT_EQ(s.mode, mode::kWaitingExit);
  EXPECT_TRUE(s.high_drawdown_exit_active);
  EXPECT_NE(qv::testing::read_text(c.state_path()).find("WAITING_EXIT"), std::string::npos);
}

// ------------------------------------------------------------ exit records

TEST_F(ControllerTest, StopLossCountComesFromTheExitKindNotTheReason) {
  Controller& c = live();
  c.request_safe_exit("止损触发", false, false, ExitKind::kStopLoss);
  AccountState after = FakeLadderBridge::account();
  // The loss is the balance before the exit less the balance after it: the recorded loss of 10 at
  // 990 means it started from 1000.
  after.balance = 990.0;
  set_account(after);
  c._finish_safe_exit();
  EXPECT_EQ(c.state().consecutive_stop_losses, 1);
  EXPECT_EQ((*c.state().recent_exit_event)["actual_realized_loss"], 10.0);

  // The text speaks of a stop loss but the kind is a safe exit, so the count goes back to 0.
  // Reasons may quote AI output, which must not steer the count.
  c.request_safe_exit("AI2说：止损 stop loss", false, false, ExitKind::kSafeExit);
  c._finish_safe_exit();
  EXPECT_EQ(c.state().consecutive_stop_losses, 0) << "a reason text counted as a stop loss";

  c.update_state([](RuntimeState& s) { s.consecutive_stop_losses = 20; });
  c.request_safe_exit("止损", false, false, ExitKind::kStopLoss);
  AccountState zero = FakeLadderBridge::account();
  // A closing balance of 0 gives no usable loss, so null is recorded instead of the full balance,
  // and the count drops from 20 to 0 although the kind is a stop loss.
  zero.balance = 0.0;
  set_account(zero);
  c._finish_safe_exit();
  EXPECT_TRUE((*c.state().recent_exit_event)["actual_realized_loss"].is_null());
  EXPECT_EQ(c.state().consecutive_stop_losses, 0);
}

TEST_F(ControllerTest, RecentExitContextFades) {
  Controller& c = make();
  const double now = clock.now();
  struct Case {
    double minutes_ago;
    // The trigger is 120 minutes old in each row, so the differing results show that the
    // completion time decides. 121 minutes is too old, 119.96 still counts and is reported rounded
    // as 120, and a completion one minute in the future is rejected.
    std::optional<double> age;
  } cases[] = {{121.0, std::nullopt}, {119.96, 120.0}, {-1.0, std::nullopt}, {30.0, 30.0}};
  for (const auto& k : cases) {
    c.update_state([&](RuntimeState& s) {
      s.recent_exit_event =
          Json{{"trigger_time_beijing", foundation::iso_beijing(now - 7200)},
               {"completion_time_beijing", foundation::iso_beijing(now - k.minutes_ago * 60)}};
    });
    const auto context = c._recent_exit_context();
    ASSERT_EQ(context.has_value(), k.age.has_value()) << k.minutes_ago;
    if (k.age) {
      EXPECT_DOUBLE_EQ((*context)["event_age_minutes"].get<double>(), *k.age);
      EXPECT_EQ((*context)["maximum_effective_age_minutes"], 120);
    }
  }
  // A time that cannot be parsed gives no context, just like an event that is too old.
  c.update_state([](RuntimeState& s) { s.recent_exit_event = Json{{"trigger_time_beijing", "yesterday"}}; });
  EXPECT_FALSE(c._recent_exit_context());
}

// Only a literal true counts as success; the number 1, a string or an array do not, so an odd
// reply leads to a retry rather than a close that is wrongly believed done. The detail is the
// first field that is not empty, cut to 300 characters, with a fixed text when the reply is not an
// object.
TEST_F(ControllerTest, BridgeAckReading) {
  EXPECT_TRUE(Controller::_bridge_ack_success(Json{{"success", true}}));
  EXPECT_FALSE(Controller::_bridge_ack_success(Json{{"success", 1}}));
  EXPECT_FALSE(Controller::_bridge_ack_success(Json("ok")));
  EXPECT_FALSE(Controller::_bridge_ack_success(Json::array({true})));
  EXPECT_EQ(Controller::_bridge_ack_detail(Json{{"error", ""}, {"retcode_description", ""}, {"last_error", "10018"}}),
            "10018");
  EXPECT_EQ(Controller::_bridge_ack_detail(Json("text")), "bridge returned no detail");
  EXPECT_EQ(Controller::_bridge_ack_detail(Json{{"error", std::string(500, 'x')}}).size(), 300u);
}

TEST_F(ControllerTest, OneSideExitIsConfirmedOnlyWhenFlat) {
  Controller& c = make();
  Json plan = ladder_plan(clock.now(), clock.now() + 3600, {"LONG"});
  EXPECT_FALSE(c._confirm_martingale_side_exit(plan, "LONG", 1, 0)) << "an open side was confirmed";
  // An acknowledged close with the side still open moves to EXIT_SYNC and gets five seconds to
  // show up. When they have passed the state is cleared, which lets the close be sent again, and
  // the retry is noted in the plan's lifecycle events.
  plan["sides"]["LONG"]["close_state"] = "ACKNOWLEDGED";
  EXPECT_FALSE(c._confirm_martingale_side_exit(plan, "LONG", 1, 0));
  EXPECT_EQ(plan["sides"]["LONG"]["close_state"], "EXIT_SYNC");
  EXPECT_EQ(plan["sides"]["LONG"]["close_retry_at"], clock.now() + 5);
  clock.advance(5);
  EXPECT_FALSE(c._confirm_martingale_side_exit(plan, "LONG", 1, 0));
  EXPECT_EQ(plan["sides"]["LONG"]["close_state"], "");
  EXPECT_EQ(plan["lifecycle_events"].back()["stage"], "bridge_retry");

  plan["sides"]["LONG"]["close_state"] = "REQUESTED";
  // The closed deal belongs to this plan because its tag is the first 12 characters of the plan
  // id, and its side is matched although it is written in lower case. The realised -3.5 becomes
  // the side's final result, and the null swap is left out of the event.
  const Json closed{{"plan_tag", "0123456789ab"}, {"side", "long"}, {"realized_pnl", -3.5}, {"swap", nullptr}};
  EXPECT_TRUE(c._confirm_martingale_side_exit(plan, "LONG", 0, 0, closed));
  EXPECT_EQ(plan["sides"]["LONG"]["close_state"], "CONFIRMED");
  EXPECT_EQ(plan["sides"]["LONG"]["terminal_pnl"], -3.5);
  EXPECT_EQ(plan["sides"]["LONG"]["terminal_pnl_source"], "mt5_deal_history");
  EXPECT_FALSE(plan["lifecycle_events"].back()["detail"].contains("swap"));
}

TEST_F(ControllerTest, HybridExecutorSeesOnlyHybridOrders) {
  Controller& c = make("hybrid");
  AccountState a = ladder_account(-40.0, 3, 2);
  // Without the hybrid fields the plain counts of 3 positions and 2 orders are not passed on. The
  // view says only that it is unavailable, so the executor does not mistake another strategy's
  // orders for its own.
  EXPECT_EQ(c._martingale_status(a).raw, (Json{{"hybrid_status_available", false}}));
  // The view counts as available once both sides carry all five fields. They are set to 0 first,
  // and the two values that matter are filled in below.
  for (const char* side : {"long", "short"}) {
    for (const char* item : {"positions", "orders", "profit", "volume", "weighted_open_price"}) {
      a.martingale_ai.raw[std::string("hybrid_") + side + "_" + item] = 0;
    }
  }
  a.martingale_ai.raw["hybrid_long_positions"] = 1;
  a.martingale_ai.raw["hybrid_long_profit"] = -2.5;
  const auto view = c._martingale_status(a);
  EXPECT_EQ(view.side("long").positions, 1);
  EXPECT_EQ(view.side("long").orders, 0);
  EXPECT_EQ(view.side("long").profit, -2.5);
  EXPECT_EQ(view.raw["hybrid_status_available"], true);
  EXPECT_TRUE(view.raw["hybrid_last_closed"].is_null());
}

TEST_F(ControllerTest, HybridExecutorNeverStartsAnAnalysisAndClosesOnlyHybridOrders) {
  std::atomic<int> runs{0};
  analysis = [&](Controller&, long long) { ++runs; };
  // Names hybrid as the active mode, so the binding keeps smart trading on. Otherwise the missing
  // analysis could be explained by automation being off.
  qv::testing::write_text(root / "data" / "active_mode.json", R"({"active_mode": "hybrid"})");
  Controller& c = live("hybrid");
  c.enable_smart();
  c.refresh();
  c.request_safe_exit("混合模式关闭", false, true);
  c.refresh();
  c.stop();
  EXPECT_EQ(runs.load(), 0);
  ASSERT_FALSE(bridge->calls().empty());
  for (const auto& call : bridge->calls()) EXPECT_EQ(call.strategy_origin, "hybrid");
}

}  // namespace
}  // namespace qv::martingale::test
