/*
 * Runs the engine against a fake MT5 service, a temporary directory tree and a manually driven
 * clock, and checks the results in its status, its runtime.json, the commands the service received
 * and the account it reports. State is arranged first: settings and stored files are put in place
 * before engine() or rebuild(), because a newly built engine reads them at construction. Most
 * tests leave the loop thread off and call _loop_pass() or a control directly. After a jump of the
 * clock or a direct change to the fake account, service_->sync() comes before the engine looks at
 * the account again.
 */
#include "pure_ai/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "pure_ai/engine_fixture.h"
#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/scope.h"
#include "foundation/stop_token.h"
#include "foundation/topic_memory.h"
#include "foundation/trading_clock.h"
#include "rules/trade_lifecycle.h"
#include "rules/validation.h"

namespace qv::pure_ai::test {
namespace {
namespace fs = std::filesystem;
using qv::testing::FakeMt5Options;
using qv::testing::read_text;
using qv::testing::write_text;

// Beijing wall time as epoch seconds.
double beijing(int y, unsigned m, unsigned d, int hour, int minute = 0) {
  // The date is first taken as a UTC midnight and the Beijing offset is subtracted afterwards. For
  // example, 2026-03-11 at 08:00 gives midnight UTC plus 8 hours minus 8 hours, so exactly
  // 2026-03-11 00:00 UTC; at 04:00 the result falls on the previous UTC day, at 20:00.
  const auto day = std::chrono::sys_days{std::chrono::year{y} / m / d};
  return static_cast<double>(day.time_since_epoch().count()) * 86400.0 + hour * 3600.0 +
         minute * 60.0 - foundation::kBeijingOffsetSeconds;
}

// Turns a refusal into its text so that a test can compare it in one line. An empty result means
// that nothing was thrown, which the reset test uses as its mark for success. Exceptions that do
// not derive from std::exception pass through.
std::string refusal(const std::function<void()>& control) {
  try {
    control();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ------------------------------------------------------------ construction

TEST_F(EngineTest, LoopRunsPassesAndStopJoinsIt) {
  start_service();
  // Set before engine() is called, because the choice to run a loop thread is handed over when the
  // engine is built.
  start_loop_ = true;
  auto& e = engine();
  const fs::path runtime = scope_data_root() / "runtime.json";
  // A pass on a loaded, sanitized machine may take seconds: wait up to two minutes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The deadline uses the real steady clock, since the loop is a real thread and the manual clock
  // says nothing about how long the machine takes to schedule it.
  while (!fs::exists(runtime) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The file is the evidence of a complete pass: its path contains the account, so it can appear
  // there only once a pass has read the account from the bridge, bound the scope and saved.
  ASSERT_TRUE(fs::exists(runtime)) << "no loop pass bound the account and saved";
  EXPECT_EQ(e.status().mode, mode::IDLE);
  e.stop();
  EXPECT_FALSE(e.running());
  // Removed after stop() so that the file's return would betray a pass that was still running. The
  // 30 ms of real time gives such a pass a chance to write before the check.
  fs::remove(runtime);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(fs::exists(runtime)) << "a pass ran after stop()";
}

TEST_F(EngineTest, ControlsRunBesideTheLoopThread) {
  start_service();
  start_loop_ = true;
  auto& e = engine();
  std::atomic<bool> done{false};
  // The reader captures the engine and the flag by reference, so it has to be joined before either
  // goes out of scope. It checks that a display snapshot carries a known mode code and a status a
  // non-empty message even while a profile switch is replacing the scope.
  std::thread window([&] {  // the main window reads while controls and the loop write
    while (!done.load()) {
      const Json shown = e.display_status();
      EXPECT_TRUE(is_mode_code(shown.at("mode").get<std::string>()));
      EXPECT_FALSE(e.status().message.empty());
      (void)e.data_root();
    }
  });
  for (int i = 0; i < 20; ++i) {
    e.enable();
    e.set_analysis_only(i % 2 == 0);
    e.apply_frequency_change();
    // Even rounds select "swing" with analysis-only on, odd rounds "short" with it off. The last
    // round is i = 19, so the engine ends on "short" with analysis-only off and, after disable(),
    // with smart trading off.
    e.switch_timeframe_profile(i % 2 == 0 ? "swing" : "short");
    e.disable();
  }
  done.store(true);
  window.join();
  // The loop is stopped before the final checks, so no pass can change the status or rewrite
  // runtime.json between the two reads.
  e.stop();
  EXPECT_FALSE(e.status().enabled);
  EXPECT_EQ(runtime_file(e.data_root()).at("enabled"), false);
}

TEST_F(EngineTest, ConstructionResumesTheRememberedAccountsScope) {
  // The remembered login and server are what let the constructor work out the account's scope with
  // no MT5 service running. Both this record and runtime.json must exist before engine() is
  // called.
  foundation::remember_mt5_account(root_, "51234567", "Demo-Server");
  foundation::write_json_atomic(scope_data_root() / "runtime.json",
                                Json{{"enabled", true}, {"mode", "POSITION_OPEN"}, {"message", "上次"}});
  auto& e = engine();
  EXPECT_EQ(e.data_root(), scope_data_root());
  // The identity joins symbol, account and profile with "|", with symbol and server in lower case:
  // "Demo-Server" and login 51234567 become mt5_demo-server_51234567.
  EXPECT_EQ(e.scope_identity(), "xauusd|mt5_demo-server_51234567|short");
  EXPECT_TRUE(e.status().enabled);
  EXPECT_EQ(e.status().mode, "POSITION_OPEN");
  // Construction alone creates the log directory of these roles; no pass has run at this point.
  for (const char* role : {"ai1", "ai2", "ai3", "ai4", "orders"}) {
    EXPECT_TRUE(fs::is_directory(scope_log_root() / role)) << role;
  }

  // Without an active-mode file the binding check fails and smart trading stays off.
  fs::remove(root_ / "data" / "active_mode.json");
  rebuild();
  EXPECT_FALSE(engine().status().enabled);
}

TEST_F(EngineTest, HybridExecutorStartsUnboundInItsFrequencyScope) {
  // The padded upper-case value checks that the setting is trimmed and lowered before it becomes a
  // directory name: " HIGH " has to end up as profiles/high.
  settings().hybrid_trade_frequency = " HIGH ";
  auto& e = engine("hybrid");
  EXPECT_EQ(e.scope_mode(), "hybrid");
  // No account is remembered here, so the scope falls back to "unbound" in place of an account
  // directory until a binding replaces it.
  EXPECT_EQ(e.data_root(), root_ / "data/scopes/hybrid/xauusd/profiles/high/unbound");
  EXPECT_EQ(e.log_root(), root_ / "log_hybrid/xauusd/profiles/high/unbound");
}

// ------------------------------------------------------------ enable

TEST_F(EngineTest, EnableRefusesBeforeStartingMt5OnAnotherVenueOrWithoutTheTerminal) {
  start_service();
  // The settings are changed before the first engine() call. Later changes made through settings()
  // in these tests are followed by rebuild().
  settings().pure_ai_venue = "exchange";
  EXPECT_EQ(refusal([&] { engine().enable(); }),
            "交易所执行器尚未完成启动自检，已安全阻止开启；不会误用MT5执行");

  settings().pure_ai_venue = "mt5";
  settings().mt5_executable = root_ / "MT5" / "missing.exe";
  rebuild();
  // Written out rather than passed to refusal(), because the exception's type and its not_found()
  // flag matter here as well as its text.
  try {
    engine().enable();
    FAIL() << "enabled without a terminal";
  } catch (const foundation::OsError& e) {
    EXPECT_TRUE(e.not_found());
    EXPECT_NE(std::string(e.what()).find("missing.exe"), std::string::npos);
  }
  // Checked after both attempts, so it covers the two refusals together: neither the wrong venue
  // nor the missing terminal led to a process start.
  EXPECT_TRUE(process_->starts().empty());
  EXPECT_FALSE(engine().status().enabled);
}

TEST_F(EngineTest, EnableWaitsThirtySecondsForTheBridge) {
  auto& e = engine();  // no service: the mailbox stays silent
  // Read after the engine exists, so that time spent in construction does not count. The wait is
  // measured on the manual clock, which the engine's own sleeps move on, so the thirty seconds
  // cost little real time.
  const double before = clock_.monotonic();
  EXPECT_EQ(refusal([&] { e.enable(); }), "MT5桥接未上线");
  EXPECT_GE(clock_.monotonic() - before, 30.0);
  EXPECT_LT(clock_.monotonic() - before, 31.0);
  ASSERT_EQ(process_->starts().size(), 1u);  // the terminal was started first
  EXPECT_FALSE(e.status().enabled);
}

// The fixture's clock lets the running fake service finish a pass before time
// moves on, so a service that a loaded machine schedules late (here: once a
// second, while the whole 12 s wait of the bare manual clock takes about a
// tenth of a second) still answers within the acknowledgement wait.
TEST_F(EngineTest, LateScheduledServiceStillAnswersWithinTheAcknowledgementWait) {
  FakeMt5Options late;
  late.poll_interval_seconds = 1.0;
  start_service(late);
  const auto ack = bridge_->execute(venues::bridge_command::kTraderCancel, bridge_->read_state().bridge_session);
  EXPECT_TRUE(ack.succeeded()) << ack.detail();
}

// A manual clock that runs a hook after each sleep, so a test can act at an
// exact moment of a wait without racing the waiting thread.
class HookClock : public foundation::ManualClock {
 public:
  using ManualClock::ManualClock;
  // Time moves first and the hook runs second, so the hook sees the moment at which the sleep
  // ends, and whatever it changes is in place before the sleeping code looks again.
  void sleep(double seconds) override {
    ManualClock::sleep(seconds);
    if (hook) hook();
  }
  std::function<void()> hook;
};

TEST_F(EngineTest, BridgeWaitTakesAStateThatArrivesLate) {
  HookClock clock(kTuesdayNoon);
  // The engine and its collaborators are put together by hand because bridge, service and engine
  // must all share this hooked clock, and the mailbox must be one that no other service writes to.
  auto bridge = std::make_shared<venues::Mt5Bridge>(dir_ / "late-mailbox", clock);
  qv::testing::FakeMt5Service service(dir_ / "late-mailbox", clock);
  EngineOptions options;
  options.config = std::make_shared<foundation::SharedConfig>(settings_);
  options.bridge = bridge;
  options.process = process_;
  // The options keep a plain pointer to the clock, so the clock is declared before the engine and
  // outlives it.
  options.clock = &clock;
  // With no loop thread, the sleeps of _wait_bridge() are what drive the clock, and the hook fires
  // at a predictable point.
  options.start_loop = false;
  PureAIEngine e(std::move(options));
  const double start = clock.monotonic();
  bool published = false;
  // Installed after the engine is built, so the start time is already fixed. The first sleep that
  // ends at 29 s or later publishes one state; the flag prevents further steps. The wait must then
  // return before 30 s, which shows that it looks again after a sleep near its limit.
  clock.hook = [&] {
    if (!published && clock.monotonic() - start >= 29.0) {
      service.step();  // the first heartbeat, 29 s into the wait
      published = true;
    }
  };
  const auto state = e._wait_bridge();
  EXPECT_TRUE(state.online);
  EXPECT_GE(clock.monotonic() - start, 29.0);
  EXPECT_LT(clock.monotonic() - start, 30.0);
}

TEST_F(EngineTest, EnableRefusesAnAccountItCannotOwn) {
  struct Case {
    const char* name;
    std::function<void(EngineTest&)> arrange;
    const char* refusal;
  };
  // The lambdas capture nothing and receive the fixture as an argument, so they act on the service
  // and bridge that are current when the case runs, not on those that existed when the table was
  // built.
  const std::vector<Case> cases = {
      {"no login", [](EngineTest&) {}, "MT5账户未登录，交易员模式无法绑定账户，已拒绝启动"},
      {"manual position",
       [](EngineTest& t) {
         t.service_->add_manual_position("LONG", 0.1, 2650.0);
         t.service_->sync();
       },
       "账户存在手工单、马丁EA或其他程序的仓位/挂单；交易员模式要求独占交易账户"},
      {"hybrid order is not the trader's",
       [](EngineTest& t) { t.place("LONG", "LIMIT", 2600.0, "hybrid"); },
       "账户存在手工单、马丁EA或其他程序的仓位/挂单；交易员模式要求独占交易账户"},
      {"two own positions with multi-position off",
       [](EngineTest& t) {
         t.settings().pure_ai_multi_position_enabled = false;
         t.place("LONG", "MARKET");
         t.place("LONG", "MARKET", 0.0, "", true);
       },
       "检测到多个交易员模式仓位或挂单；关闭多仓位时已拒绝启动"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMt5Options options;
    // The login is an option of the service and must be set before it starts, so this case is
    // recognised by its name. Renaming the case in the table without changing this line would
    // leave the account logged in.
    if (std::string(c.name) == "no login") options.login = "";
    if (service_) service_->stop();
    // A numbered mailbox for the case keeps the state and commands of the previous service out of
    // sight. The number is the position in the vector, so "manual position" uses mailbox-1. The
    // bridge is replaced before start_service() so that both sides meet in the new directory.
    mailbox_ = dir_ / ("mailbox-" + std::to_string(&c - cases.data()));
    bridge_ = std::make_shared<venues::Mt5Bridge>(mailbox_, clock_);
    start_service(options);
    c.arrange(*this);
    fs::remove(scope_data_root() / "runtime.json");  // binding loads what the last case saved
    rebuild();
    EXPECT_EQ(refusal([&] { engine().enable(); }), c.refusal);
    EXPECT_FALSE(engine().status().enabled);
    // Undoes what the multi-position case changed, so the cases can be reordered or extended
    // without inheriting its setting.
    settings().pure_ai_multi_position_enabled = true;
  }
}

TEST_F(EngineTest, EnableStartsTheTerminalBindsTheAccountAndSaves) {
  start_service();
  auto& e = engine();
  e.enable();
  // The terminal is started although the fake service is already answering: enable() makes the
  // start request without first checking for a live bridge.
  ASSERT_EQ(process_->starts().size(), 1u);
  EXPECT_EQ(process_->starts()[0], root_ / "MT5" / "terminal64.exe");
  const auto st = e.status();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.mode, mode::ANALYZING);
  EXPECT_EQ(st.message, "交易员模式智能交易已开启，立即分析");
  // A zero time is earlier than any clock value, so the analysis is due on the next pass.
  EXPECT_EQ(st.next_analysis_at, 0.0);
  const Json saved = runtime_file(scope_data_root());
  EXPECT_EQ(saved.at("enabled"), true);
  EXPECT_EQ(saved.at("mode"), "ANALYZING");
  // Binding also records the account, which is how a later construction finds the same scope
  // before MT5 has answered.
  EXPECT_EQ(foundation::remembered_mt5_account(root_)->login, "51234567");
}

TEST_F(EngineTest, EnabledEngineWaitsOutTheWeekendAndTheNight) {
  start_service();
  auto& e = engine();
  e.enable();
  struct Case {
    double now;
    double next_start;
  };
  // The fixture's window opens at 08:00, so the end of the weekend lock on Monday at 06:00 is not
  // yet a start. Saturday 06:00 therefore waits until Monday 08:00, and Monday 05:59 waits for
  // that same moment.
  const Case cases[] = {
      {beijing(2026, 3, 14, 6, 0), beijing(2026, 3, 16, 8)},   // Saturday 06:00: weekend lock
      {beijing(2026, 3, 16, 5, 59), beijing(2026, 3, 16, 8)},  // Monday before 06:00
      {beijing(2026, 3, 17, 3, 30), beijing(2026, 3, 17, 8)},  // a weekday night
  };
  for (const auto& c : cases) {
    clock_.set(c.now);
    // The last published state is old after a jump of hours, and an old heartbeat reads as an
    // offline bridge. A fresh state has to be published at the new time before the pass runs.
    service_->sync();
    e._loop_pass();
    const auto st = e.status();
    EXPECT_TRUE(st.enabled);
    EXPECT_EQ(st.mode, mode::SESSION_WAIT);
    EXPECT_EQ(st.next_analysis_at, c.next_start);
  }
  clock_.set(beijing(2026, 3, 17, 8, 0));
  service_->sync();
  e._loop_pass();
  // The window is open: the due analysis runs; without AI settings it backs off.
  EXPECT_EQ(e.status().mode, mode::AI_SERVICE_WAIT) << e.status().message;
  // The retry time must lie in the future, or every following pass would call the failing analysis
  // again.
  EXPECT_GT(e.status().next_analysis_at, clock_.now());
}

// ------------------------------------------------------------ disable

TEST_F(EngineTest, DisableKeepsPlanStateWhileSomethingIsOwnedOrUnknown) {
  // Holds both the plan fields that disable() may clear and the enabled flag it must turn off, so
  // a case can show which of them survive.
  const Json seeded = {{"enabled", true},
                       {"mode", "ENTRY_PENDING"},
                       {"last_plan", {{"action", "PLAN_LONG"}}},
                       {"pending", {{"ticket", 1}, {"expires_at", kTuesdayNoon + 600}}},
                       {"position_opened_at", kTuesdayNoon - 60}};
  struct Case {
    const char* name;
    std::function<void(EngineTest&)> arrange;
    const char* mode;
    bool kept;
  };
  // Plan data is dropped only when the account is known to be flat. An offline bridge shows IDLE
  // as a flat account does, but keeps the plan, because an order or position may still exist that
  // the engine cannot see.
  const std::vector<Case> cases = {
      {"flat and online", [](EngineTest&) {}, mode::IDLE, false},
      {"own position", [](EngineTest& t) { t.place("LONG", "MARKET"); }, mode::MONITORING_POSITION, true},
      {"own order", [](EngineTest& t) { t.place("LONG", "LIMIT", 2600.0); }, mode::MONITORING_ORDER, true},
      {"bridge offline",
       [](EngineTest& t) {
         t.service_->stop();
         // Stopping the service leaves its last state in the mailbox. The 20 seconds make that
         // heartbeat old enough to count as offline.
         t.clock_.advance(20.0);
       },
       mode::IDLE, true},
  };
  foundation::remember_mt5_account(root_, "51234567", "Demo-Server");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (service_) service_->stop();
    mailbox_ = dir_ / ("mailbox-" + std::to_string(&c - cases.data()));
    bridge_ = std::make_shared<venues::Mt5Bridge>(mailbox_, clock_);
    start_service();
    c.arrange(*this);
    // Written again for the case, directly before rebuild(), because disable() in the case before
    // saved a changed state to this same path.
    foundation::write_json_atomic(scope_data_root() / "runtime.json", seeded);
    rebuild();
    // Confirms that the seeded state was really loaded. Without it, an engine that started with
    // defaults would pass the later check that trading is off.
    ASSERT_TRUE(engine().status().enabled);
    engine().disable();
    const auto st = engine().status();
    EXPECT_FALSE(st.enabled);
    EXPECT_EQ(st.mode, c.mode);
    // The three fields share one flag: they are cleared together or kept together. A plan without
    // its pending order, or an opening time without its plan, would be a half-cleared state.
    EXPECT_EQ(st.pending.is_null(), !c.kept);
    EXPECT_EQ(st.last_plan.is_null(), !c.kept);
    EXPECT_EQ(st.position_opened_at.has_value(), c.kept);
    EXPECT_EQ(runtime_file(scope_data_root()).at("enabled"), false);
  }
}

// ------------------------------------------------------------ analysis-only and profiles

TEST_F(EngineTest, AnalysisOnlySwitchesTheSettingsAndSaves) {
  start_service();
  auto& e = engine();
  e.enable();
  e.set_analysis_only(true);
  EXPECT_TRUE(e.config()->snapshot()->analysis_only);
  EXPECT_EQ(e.status().mode, mode::ANALYSIS_ONLY);
  EXPECT_EQ(runtime_file(scope_data_root()).at("mode"), "ANALYSIS_ONLY");
  e.set_analysis_only(false);
  EXPECT_FALSE(e.config()->snapshot()->analysis_only);
  // Leaving analysis-only goes back to ANALYZING here because smart trading stayed enabled
  // underneath; the switch changes the mode and not the enabled flag.
  EXPECT_EQ(e.status().mode, mode::ANALYZING);
  EXPECT_EQ(e.status().message, "只看分析已关闭：恢复正常执行逻辑");
}

TEST_F(EngineTest, ProfileSwitchMovesToThatProfilesScope) {
  start_service();
  auto& e = engine();
  e.enable();
  e.switch_timeframe_profile("swing");
  EXPECT_EQ(e.config()->snapshot()->pure_ai_timeframe_profile, "swing");
  EXPECT_EQ(e.data_root(), scope_data_root("swing"));
  EXPECT_EQ(e.log_root(), scope_log_root("swing"));
  // The topic memory and the lifecycle records must follow the switch together with the data and
  // log roots. One left behind would go on writing the new profile's trades into the old profile's
  // directory.
  EXPECT_EQ(e.topic_memory()->path(), scope_data_root("swing") / "ai3_topic_memory.json");
  EXPECT_EQ(e.lifecycle()->data_root(), scope_data_root("swing"));
  EXPECT_EQ(e.lifecycle()->log_root(), scope_log_root("swing"));
  auto st = e.status();
  EXPECT_FALSE(st.enabled) << "a scope that never ran starts with smart trading off";
  EXPECT_EQ(st.mode, mode::IDLE);
  EXPECT_EQ(st.message, "已切换为中线，上一时间框架策略已清除，将重新分析");
  EXPECT_EQ(runtime_file(scope_data_root("swing")).at("mode"), "IDLE");

  e.switch_timeframe_profile("short");  // back: the short scope was saved enabled
  st = e.status();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.mode, mode::ANALYZING);
  EXPECT_EQ(st.message, "已切换为中短线，上一时间框架策略已清除，将重新分析");

  // With a live order the refusal comes before the setting is touched, so the configuration still
  // says "short" afterwards and the order keeps the scope that manages it.
  place("LONG", "LIMIT", 2600.0);
  EXPECT_EQ(refusal([&] { e.switch_timeframe_profile("position"); }),
            "交易员模式仍有持仓或挂单，请先结束该笔交易再切换时间框架");
  EXPECT_EQ(e.config()->snapshot()->pure_ai_timeframe_profile, "short");
}

TEST_F(EngineTest, FrequencyChangeAnalysesAtOnceOnlyWhenNothingLiveCouldBeDisturbed) {
  start_service();
  auto& e = engine();
  e.apply_frequency_change();  // disabled: nothing
  EXPECT_EQ(e.status().mode, mode::IDLE);
  e.enable();
  // Changed through the shared configuration because the engine already exists and must see the
  // new value without a rebuild.
  shared_->update([](foundation::Config& c) { c.pure_ai_trade_frequency = "high"; });
  e.apply_frequency_change();
  EXPECT_EQ(e.status().mode, mode::ANALYZING);
  // The mode was already ANALYZING after enable(), so the message is what shows that the call did
  // something.
  EXPECT_NE(e.status().message.find("交易频率已切换为"), std::string::npos);
}

// ------------------------------------------------------------ safe close

TEST_F(EngineTest, SafeCloseClosesOwnTradesOnly) {
  start_service();
  auto& e = engine();
  e.enable();
  // Four kinds of holding are set up: an own position, an own order, a hybrid position and a
  // manual position. The first two must go and the last two must stay.
  place("LONG", "MARKET");
  place("LONG", "LIMIT", 2600.0, "", true);
  place("SHORT", "MARKET", 0.0, "hybrid");
  service_->add_manual_position("SHORT", 0.2, 2655.0);
  service_->sync();

  e.safe_close();
  const auto st = e.status();
  EXPECT_FALSE(st.enabled);
  EXPECT_EQ(st.mode, mode::IDLE);
  EXPECT_EQ(st.message, "交易员模式仓位与挂单已清理，MT5保持开启，智能交易已人工关闭");
  const auto after = account();
  EXPECT_EQ(after.pure_ai.hybrid().positions(), 1) << "a hybrid position was touched";
  // The general count includes hybrid positions, so the 1 here is the same position that
  // hybrid().positions() counted above, and none of the trader's own is left.
  EXPECT_EQ(after.pure_ai.positions(), 1);
  EXPECT_EQ(after.pure_ai.orders(), 0);
  EXPECT_EQ(service_->counts().manual_positions, 1);
  const Json last = service_->commands().back();
  EXPECT_EQ(last.at("command"), "pure_ai_close");
  // A close of the trader's own trades carries no origin field at all, so the field's absence is
  // part of the command format being checked.
  EXPECT_FALSE(last.contains("strategy_origin"));

  // The hybrid origin closes the hybrid trade and nothing else.
  e.safe_close(true, std::nullopt, "hybrid");
  EXPECT_EQ(account().pure_ai.positions(), 0);
  EXPECT_EQ(service_->counts().manual_positions, 1);
}

TEST_F(EngineTest, SafeCloseWithoutDisablingKeepsTradingInsideAndOutsideTheWindow) {
  start_service();
  auto& e = engine();
  e.enable();
  place("LONG", "MARKET");
  // With false the trade is closed but smart trading stays on, so the next mode depends on the
  // clock: at noon on Tuesday the window is open and a new analysis is due at once.
  e.safe_close(false);
  auto st = e.status();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.mode, mode::ANALYZING);
  EXPECT_EQ(st.next_analysis_at, 0.0);

  clock_.set(beijing(2026, 3, 11, 4, 0));  // before the 08:00 start
  service_->sync();
  place("LONG", "MARKET");
  e.safe_close(false);
  st = e.status();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.mode, mode::SESSION_WAIT);
  // At 04:00 the window is shut, so the next analysis is set to the opening on the same day, four
  // hours later, rather than to zero.
  EXPECT_EQ(st.next_analysis_at, beijing(2026, 3, 11, 8, 0));
}

TEST_F(EngineTest, RefusedCloseLeavesTheEngineExitingAndUnsaved) {
  start_service();
  auto& e = engine();
  e.enable();
  place("LONG", "MARKET");
  // Taken after the position exists and before the close, so the comparison below covers exactly
  // what safe_close() would have written.
  const std::string before = read_text(scope_data_root() / "runtime.json");
  service_->set_success_form(qv::testing::SuccessForm::kTrueText);  // "true" is not success
  EXPECT_FALSE(refusal([&] { e.safe_close(); }).empty());
  // EXITING is set in memory before the close is confirmed, and the file is saved after success. A
  // refused close therefore leaves the two different: the file still holds the state from before
  // the attempt.
  EXPECT_EQ(e.status().mode, mode::EXITING);
  EXPECT_EQ(read_text(scope_data_root() / "runtime.json"), before);
}

// Analysis-only forbids every trading command, the close included: nothing is
// sent, the trade record gets no close request and the engine stays as it was.
TEST_F(EngineTest, AnalysisOnlyRefusesTheSafeCloseBeforeAnythingIsSent) {
  start_service();
  auto& e = engine();
  e.enable();
  place("LONG", "MARKET");
  // Opens a trade record for the position, so that the last check can show that no close request
  // was written into it.
  begin_trade("MARKET");
  e.set_analysis_only(true);
  // Counted after analysis-only is on, so commands from placing the position are excluded and the
  // number must stay the same through both attempts.
  const auto sent = service_->commands().size();
  for (bool disable : {true, false}) {
    SCOPED_TRACE(disable ? "disabling" : "keeping trading on");
    EXPECT_EQ(refusal([&] { e.safe_close(disable); }), "只看分析模式禁止执行MT5交易命令");
  }
  EXPECT_EQ(service_->commands().size(), sent);
  EXPECT_EQ(account().pure_ai.positions(), 1);
  EXPECT_TRUE(e.status().enabled);
  EXPECT_EQ(e.status().mode, mode::ANALYSIS_ONLY);
  // The empty default makes a record without a close_state fail the comparison instead of passing
  // for an open one.
  EXPECT_EQ(e.lifecycle()->active().value("close_state", ""), "OPEN");
}

// ------------------------------------------------------------ assistant repairs

TEST_F(EngineTest, RetryAnalysisNowKeepsEverythingButTheSchedule) {
  start_service();
  auto& e = engine();
  e.enable();
  place("LONG", "LIMIT", 2600.0);
  const Json pending{{"submitted_at", kTuesdayNoon}, {"ticket", 7}};
  struct Case {
    const char* name;
    bool enabled;
    const char* mode;
  };
  // The enabled engine returns to ANALYZING, while the disabled one keeps AI_SERVICE_WAIT:
  // retrying moves the schedule to zero in both, but must not make a disabled engine look active.
  for (const Case& c : {Case{"enabled", true, mode::ANALYZING}, Case{"off", false, mode::AI_SERVICE_WAIT}}) {
    SCOPED_TRACE(c.name);
    // The state a provider failure leaves, with a waiting order and the safety lock on.
    foundation::write_json_atomic(scope_data_root() / "runtime.json",
                                  Json{{"enabled", c.enabled},
                                       {"mode", "AI_SERVICE_WAIT"},
                                       {"message", "AI服务响应异常"},
                                       {"next_analysis_at", kTuesdayNoon + 300},
                                       {"pending", pending},
                                       {"safety_locked", true}});
    rebuild();
    // No loop runs here, so the scope is bound to the live account by hand before the repair is
    // tried.
    engine()._activate_scope(account());
    engine().retry_analysis_now();
    const PureAIState st = engine().status();
    EXPECT_EQ(st.next_analysis_at, 0.0);
    EXPECT_EQ(st.mode, c.mode);
    EXPECT_EQ(st.pending, pending);
    EXPECT_TRUE(st.safety_locked);
    EXPECT_EQ(runtime_file(scope_data_root()).at("next_analysis_at"), 0.0);
  }
  // The order placed before the loop is still there after both retries, so the retry neither
  // cancelled it nor sent a second one.
  EXPECT_EQ(service_->counts().trader_orders, 1);
}

TEST_F(EngineTest, ResetTemporaryStateOnlyOnAFlatAccountAndNeverPastTheSafetyLock) {
  const Json waiting{{"enabled", true},
                     {"mode", "ENTRY_SYNC"},
                     {"next_analysis_at", kTuesdayNoon + 600},
                     {"pending", {{"submitted_at", kTuesdayNoon}}},
                     {"position_opened_at", kTuesdayNoon - 60},
                     {"price_alert", {{"price", 2660}, {"direction", "ABOVE"}}}};
  struct Case {
    const char* name;
    std::function<void()> account;  // what the account holds
    bool safety_locked;
    const char* refusal;  // empty: the reset runs
    const char* mode;
  };
  const Case cases[] = {
      {"flat", [] {}, false, "", mode::ANALYZING},
      {"flat, safety-locked", [] {}, true, "", mode::ENTRY_SYNC},
      {"own order", [&] { place("LONG", "LIMIT", 2600.0); }, false, "只有桥接在线且账户完全空仓时才能重置临时状态",
       mode::ENTRY_SYNC},
      {"foreign position",
       [&] {
         service_->add_manual_position("SHORT", 0.1, 2650.0);
         service_->sync();
       },
       false,
       "只有桥接在线且账户完全空仓时才能重置临时状态", mode::ENTRY_SYNC},
      {"bridge offline",
       [&] {
         service_->stop();
         clock_.advance(20.0);
       },
       false, "只有桥接在线且账户完全空仓时才能重置临时状态", mode::ENTRY_SYNC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old engine goes first because it still uses the bridge and service that are about to be
    // stopped and replaced.
    engine_.reset();
    if (service_) service_->stop();
    mailbox_ = dir_ / ("mailbox-" + std::to_string(&c - cases));
    bridge_ = std::make_shared<venues::Mt5Bridge>(mailbox_, clock_);
    start_service();
    Json stored = waiting;
    stored["safety_locked"] = c.safety_locked;
    foundation::write_json_atomic(scope_data_root() / "runtime.json", stored);
    rebuild();
    // Binding happens while the bridge is online and the account flat. The case then changes the
    // account on the next line, so an offline or occupied account is met by the reset itself and
    // not by the binding. The two calls differ: this account() reads the account, c.account()
    // arranges it.
    engine()._activate_scope(account());
    c.account();
    std::string refused;
    // The reset runs on another thread, as a request from the assistant does. The worker writes
    // the text and the main thread reads it after join(), so no lock is needed.
    std::thread repair([&] { refused = refusal([&] { engine().reset_temporary_state(); }); });
    repair.join();  // the assistant's worker thread
    EXPECT_EQ(refused, c.refusal);
    const PureAIState st = engine().status();
    EXPECT_EQ(st.mode, c.mode);
    EXPECT_EQ(st.safety_locked, c.safety_locked);
    // One flag drives the field checks in both directions: an accepted reset clears them all, and
    // a refused one must leave each as it was stored.
    const bool reset = std::string(c.refusal).empty();
    EXPECT_EQ(st.pending.is_null(), reset);
    EXPECT_EQ(st.price_alert.is_null(), reset);
    EXPECT_EQ(st.position_opened_at.has_value(), !reset);
    EXPECT_EQ(st.next_analysis_at == 0.0, reset);
    if (reset) {
      EXPECT_TRUE(runtime_file(scope_data_root()).at("pending").is_null());
    }
  }
}

// ------------------------------------------------------------ display

TEST_F(EngineTest, DisplayStatusShowsPendingSyncAndClearsHistory) {
  foundation::remember_mt5_account(root_, "51234567", "Demo-Server");
  foundation::write_json_atomic(
      scope_data_root() / "runtime.json",
      Json{{"mode", "ENTRY_PENDING"},
           {"next_analysis_at", kTuesdayNoon + 90.5},
           {"last_plan", {{"action", "PLAN_LONG"}, {"entry_type", "LIMIT"}}},
           {"pending",
            {{"expires_at", kTuesdayNoon + 600},
             {"plan", {{"side", "LONG"}, {"entry_type", "LIMIT"}, {"entry_price", 2600.5}, {"stop_price", 2590}}}}}});
  start_service();
  auto& e = engine();
  Json shown = e.display_status(account());
  // The stored plan has no matching order on the account yet, so the display is built from the
  // plan itself and marked as waiting for synchronisation. Its stop_price of 2590 appears under
  // the name stop_loss.
  EXPECT_EQ(shown.at("kind"), "pending_sync");
  EXPECT_EQ(shown.at("action"), "PLAN_LONG");
  EXPECT_EQ(shown.at("side"), "LONG");
  EXPECT_EQ(shown.at("entry_price"), 2600.5);
  EXPECT_EQ(shown.at("stop_loss"), 2590.0);
  // The schedule lies 90.5 s ahead and is shown as the whole number 90.
  EXPECT_EQ(shown.at("next_seconds"), 90);
  EXPECT_EQ(shown.at("remaining_seconds"), 600);

  place("SHORT", "LIMIT", 2700.0);
  shown = e.display_status(account());
  EXPECT_EQ(shown.at("kind"), "pending");
  EXPECT_EQ(shown.at("entry_type"), "LIMIT");
  // Once the account reports an order, its own data replaces the stored plan: the price becomes
  // 2700.0 and no longer the planned 2600.5.
  EXPECT_EQ(shown.at("entry_price"), 2700.0);
  EXPECT_EQ(refusal([&] { e.clear_display_history(); }),
            "MT5仍有交易员模式持仓或挂单，只能清除历史显示，不能隐藏真实交易状态");
}

TEST_F(EngineTest, DisplayStatusCountsTheHoldingTimeOfAnOwnPosition) {
  // The two-hour offset makes a missed conversion visible. With the broker's time taken as UTC,
  // the remaining time would be 7200 s too long, about 49800 s instead of 42600 s.
  start_service(FakeMt5Options{.broker_offset_seconds = 7200});
  auto& e = engine();
  place("SHORT", "MARKET");
  clock_.advance(600.0);
  service_->sync();
  const auto view = account();
  // The broker reports the open time in its own wall clock, two hours ahead.
  const double opened = view.pure_ai.raw.at("position_time").get<double>() - 7200;
  // Waits of other threads move the manual clock too: bracket the call.
  const double before = clock_.now();
  const Json shown = e.display_status(view);
  const double after = clock_.now();
  EXPECT_EQ(shown.at("kind"), "position");
  EXPECT_EQ(shown.at("side"), "SHORT");
  EXPECT_GT(shown.at("entry_price").get<double>(), 0.0);
  // "short" holds at most 720 minutes, counted from the open on the UTC clock.
  const double remaining = shown.at("remaining_seconds").get<double>();
  // The remaining time shrinks as the clock moves, so the reading from before the call gives the
  // upper bound and the one after it the lower bound, each with one second of tolerance for
  // rounding.
  EXPECT_LE(remaining, opened + 720 * 60 - before + 1.0);
  EXPECT_GE(remaining, opened + 720 * 60 - after - 1.0);
  // The full limit is 720 * 60 = 43200 s; after the 600 s advance at most 42600 s can be left,
  // plus the one second of tolerance.
  EXPECT_LE(remaining, 720 * 60 - 600 + 1.0) << "at least the ten minutes advanced have passed";
}

TEST_F(EngineTest, ClearedHistoryShowsAnEmptyPlan) {
  start_service();
  auto& e = engine();
  e._loop_pass();
  e.clear_display_history();
  const Json shown = e.display_status();
  EXPECT_EQ(shown.at("kind"), "flat");
  EXPECT_EQ(shown.at("action"), "");
  EXPECT_EQ(shown.at("show_history"), false);
  EXPECT_EQ(e.status().message, "本次界面历史状态已清除；日志文件仍保留");
}

TEST_F(EngineTest, PriceAlertWakesAtItsLevelAndExpiresUnread) {
  foundation::remember_mt5_account(root_, "51234567", "Demo-Server");
  const Json alert = {{"price", 2650}, {"direction", "BELOW"}, {"reason", "回踩"},
                      {"created_at", kTuesdayNoon}, {"expires_at", kTuesdayNoon + 300}};
  foundation::write_json_atomic(scope_data_root() / "runtime.json", Json{{"price_alert", alert}});
  start_service();
  // The level itself counts as reached: for BELOW 2650 the lower side of the quote, 2650.00,
  // triggers, and 2650.01 does not. The upper side at 2650.20 is above the level in both quotes,
  // so it cannot be the one compared.
  service_->set_quote(std::make_pair(2650.00, 2650.20));
  service_->sync();
  auto& e = engine();
  EXPECT_TRUE(e._price_alert_reached(account()));
  service_->set_quote(std::make_pair(2650.01, 2650.21));
  service_->sync();
  EXPECT_FALSE(e._price_alert_reached(account()));
  // The alert ends at 300 s, so 301 s is just past it. The call then clears the alert from the
  // status as well as returning false.
  clock_.advance(301.0);
  service_->stop();  // an expired alert needs no market
  EXPECT_FALSE(e._price_alert_reached(venues::AccountState{}));
  EXPECT_TRUE(e.status().price_alert.is_null());
}

TEST_F(EngineTest, PlanRulesUseTheProfileThresholdsUnlessProtectionIsOff) {
  auto& e = engine();
  // Entry 2640, stop 2630 and target 2660 give a risk of 10 and a reward of 20, so the ratio is
  // 2.0. Only the confidence varies between the calls.
  auto plan_with = [](double confidence) {
    return rules::parse_trade_plan(Json{{"action", "PLAN_LONG"}, {"entry_type", "LIMIT"},
                                        {"entry_price", 2640}, {"stop_price", 2630},
                                        {"take_profit_price", 2660}, {"confidence", confidence},
                                        {"expires_minutes", 30}},
                                   foundation::Decimal(2650));
  };
  PureAIEngine::PlanThresholds gates;
  gates.market_min_confidence = 70;
  gates.pending_min_confidence = 50;
  gates.minimum_reward_risk = 1.5;
  // A LIMIT plan is measured against the pending threshold: 40 is under 50 and fails, while 60
  // passes below although it is under the market threshold of 70.
  EXPECT_THROW(e._validate_plan_rules(plan_with(40), gates), foundation::PlanValidationError);
  EXPECT_NEAR(e._validate_plan_rules(plan_with(60), gates).to_double(), 2.0, 1e-9);
  // Raising the minimum to 3 makes the same plan fail on its ratio of 2.0, with the confidence
  // unchanged.
  gates.minimum_reward_risk = 3;
  EXPECT_THROW(e._validate_plan_rules(plan_with(60), gates), foundation::PlanValidationError);

  settings().pure_ai_rule_protection_enabled = false;
  rebuild();
  // With protection off neither threshold applies, so confidence 10 and ratio 2.0 against a
  // minimum of 3 do not throw, and the returned ratio is 0 instead of a calculated one.
  EXPECT_EQ(engine()._validate_plan_rules(plan_with(10), gates).to_double(), 0.0);
}

// ------------------------------------------------------------ persistence

TEST_F(EngineTest, RuntimeFileRoundTripsInItsKeyOrder) {
  start_service();
  auto& e = engine();
  e.enable();
  const Json saved = runtime_file(scope_data_root());
  std::vector<std::string> keys;
  for (const auto& [key, value] : saved.items()) keys.push_back(key);
  // The expected order is not alphabetical, so this also depends on Json keeping the order of
  // insertion when it reads the file. The extra parentheses keep the commas of the list from
  // splitting the macro's arguments.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "enabled", "mode", "message", "next_analysis_at", "last_plan", "last_ai",
                      "last_ai_times", "pending", "position_opened_at", "safety_locked",
                      "price_alert", "scalp_trigger", "entry_times", "recent_pending_lifecycle",
                      "last_filter_ai3_key"}));
  const Json before = e.status().to_json();
  rebuild();  // a restart reads the same state back
  EXPECT_EQ(engine().status().to_json(), before);
  EXPECT_TRUE(engine().status().enabled);
  EXPECT_EQ(engine().status().message, "交易员模式智能交易已开启，立即分析");
}

// An idle pass saves what the file already holds: nothing is written. A change,
// or a file someone else replaced, is written.
TEST_F(EngineTest, RuntimeFileIsRewrittenOnlyWhenItsContentChanges) {
  start_service();
  auto& e = engine();
  auto stamp = [&] {
    // The keyword struct is required because a function named stat hides the type of the same
    // name.
    struct stat info {};
    EXPECT_EQ(::stat((scope_data_root() / "runtime.json").c_str(), &info), 0);
    // A file that is replaced rather than edited in place gets another inode, so the pair reveals
    // a rewrite even if the content is identical; the modification time covers a write to the same
    // inode.
    return std::make_pair(info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec);
  };
  e._loop_pass();  // smart trading off: binds and shows IDLE
  const auto idle = stamp();
  const std::string saved = read_text(scope_data_root() / "runtime.json");
  for (int i = 0; i < 3; ++i) {
    clock_.advance(2);
    e._loop_pass();
    e._save();
  }
  EXPECT_EQ(stamp(), idle);
  place("LONG", "LIMIT", 2600.0);
  e._loop_pass();  // the own order: MONITORING_ORDER
  EXPECT_NE(stamp(), idle);
  EXPECT_NE(read_text(scope_data_root() / "runtime.json"), saved);
  EXPECT_EQ(runtime_file(scope_data_root()).at("mode"), mode::MONITORING_ORDER);
  write_text(scope_data_root() / "runtime.json", "{}");
  // The engine's own state has not changed since the last pass, so this write happens only if
  // saving compares against what is on disk.
  e._save();
  EXPECT_EQ(runtime_file(scope_data_root()).at("mode"), mode::MONITORING_ORDER);
}

TEST_F(EngineTest, DamagedOrMistypedRuntimeFileFallsBackToDefaults) {
  foundation::remember_mt5_account(root_, "51234567", "Demo-Server");
  const fs::path runtime = scope_data_root() / "runtime.json";
  // The text breaks off in the middle, as after an interrupted write. Although "enabled": true is
  // readable in it, no part of a damaged file may be used, so the engine starts with trading off.
  write_text(runtime, "{\"enabled\": true, \"mode\": ");
  auto& e = engine();
  EXPECT_FALSE(e.status().enabled);
  EXPECT_EQ(e.status().mode, mode::IDLE);
  bool aside = false;
  for (const auto& entry : fs::directory_iterator(scope_data_root())) {
    // A search from position 0 that must match at 0 is a prefix test. The rest of the name is left
    // open, since the suffix varies.
    aside |= entry.path().filename().string().rfind("runtime.json.corrupt-", 0) == 0;
  }
  EXPECT_TRUE(aside) << "the damaged file was not kept";

  // This file is valid JSON with wrong types, and the fallback works field by field: the text
  // "false" does not count as a boolean, "soon" becomes 0.0 and the array is not accepted as a
  // pending object. The message survives, and entry_times keeps its number and loses the "x".
  write_text(runtime, R"({"enabled": "false", "next_analysis_at": "soon", "pending": [1],
                          "message": "保留", "entry_times": [1773115000, "x"]})");
  rebuild();
  const auto st = engine().status();
  EXPECT_FALSE(st.enabled);
  EXPECT_EQ(st.next_analysis_at, 0.0);
  EXPECT_TRUE(st.pending.is_null());
  EXPECT_EQ(st.message, "保留");
  EXPECT_EQ(engine().entry_times(), std::vector<double>{1773115000.0});
}

TEST_F(EngineTest, StoredEnabledIsForcedOffOnTheExchangeVenue) {
  foundation::remember_mt5_account(root_, "51234567", "Demo-Server");
  foundation::write_json_atomic(scope_data_root() / "runtime.json", Json{{"enabled", true}});
  settings().pure_ai_venue = "exchange";
  auto& e = engine();
  // The stored true is overridden while loading, so a flag saved under MT5 cannot start trading on
  // a venue whose enable() refuses.
  EXPECT_FALSE(e.status().enabled);
  EXPECT_FALSE(e._is_active_mode());
}

TEST_F(EngineTest, ActiveModeBelongsToOneInstance) {
  auto& trader = engine();
  EXPECT_TRUE(trader._is_active_mode());
  // The engine is not rebuilt, so the answer must come from the file as it stands at the time of
  // the call.
  set_active_mode("hybrid");
  EXPECT_FALSE(trader._is_active_mode());
  // The right name in the wrong shape: an array does not identify an active mode, so the engine
  // treats itself as inactive.
  write_text(root_ / "data" / "active_mode.json", "[\"pure_ai\"]");
  EXPECT_FALSE(trader._is_active_mode());
}

TEST_F(EngineTest, RoleLogsAreWrittenAndReadBack) {
  start_service();
  auto& e = engine();
  // The pass binds the account first; without it the records would go to the log directory of the
  // unbound scope.
  e._loop_pass();
  const fs::path first = e._log("orders", Json{{"event", "entry_submitted"}, {"trade_id", "t1"}});
  const fs::path second = e._log("orders", Json{{"event", "entry_filled"}});
  EXPECT_EQ(first.parent_path(), scope_log_root() / "orders");
  // The manual clock gives both records the same time, so the file name needs more than the
  // timestamp. With the time alone, the second record would overwrite the first.
  EXPECT_NE(first, second) << "same instant, two records";
  const auto records = e._recent("orders", 10, true);
  // Asserted rather than expected, because the next line indexes the first record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("time_beijing"), "2026-03-10T12:05:09+08:00");
  EXPECT_EQ(e._day_records("orders", "2026-03-10").size(), 2u);
}

// ------------------------------------------------------------ scope binding

TEST_F(EngineTest, LegacyHistoryIsCopiedOnceToTheFirstGoldScope) {
  // Two old layouts are prepared: the root from before scopes and a scope directory without a
  // profile level. Both contain a runtime.json, which shows which one takes precedence, and each
  // also holds a file the other lacks, which shows that the copies are combined.
  write_text(root_ / "data" / "pure_ai" / "runtime.json", R"({"mode": "WAITING", "message": "旧版"})");
  write_text(root_ / "data" / "pure_ai" / "latest_ai3.json", "{}");
  write_text(root_ / "log_mode2" / "ai1" / "20250101_090000_000000.txt", "{\"old\": 1}");
  const fs::path profileless = root_ / "data/scopes/pure_mt5/xauusd/mt5_demo-server_51234567";
  write_text(profileless / "ai3_topic_memory.json", "{\"topics\": []}");
  write_text(profileless / "runtime.json", R"({"mode": "PLAN_REJECTED"})");
  start_service();
  auto& e = engine();
  e._activate_scope(account());
  EXPECT_EQ(e.status().mode, "PLAN_REJECTED") << "the profile-less scope wins over the pre-scope root";
  EXPECT_TRUE(fs::exists(scope_data_root() / "latest_ai3.json"));
  EXPECT_TRUE(fs::exists(scope_data_root() / "ai3_topic_memory.json"));
  EXPECT_TRUE(fs::exists(scope_log_root() / "ai1" / "20250101_090000_000000.txt"));

  // Another profile of the same account takes nothing from either old layout.
  e.switch_timeframe_profile("swing");
  EXPECT_FALSE(fs::exists(scope_data_root("swing") / "latest_ai3.json"));
  EXPECT_FALSE(fs::exists(scope_log_root("swing") / "ai1" / "20250101_090000_000000.txt"));

  // A pruned file comes back at the claiming scope's next binding; its own
  // runtime.json is never replaced.
  fs::remove(scope_log_root() / "ai1" / "20250101_090000_000000.txt");
  e.switch_timeframe_profile("short");
  EXPECT_TRUE(fs::exists(scope_log_root() / "ai1" / "20250101_090000_000000.txt"));
  // The old files say WAITING and PLAN_REJECTED. Finding IDLE, the state the engine saved itself,
  // shows that the renewed copy skipped runtime.json.
  EXPECT_EQ(runtime_file(scope_data_root()).at("mode"), "IDLE");
}

TEST_F(EngineTest, OtherSymbolsNeverTouchTheGoldHistory) {
  write_text(root_ / "data" / "pure_ai" / "latest_ai3.json", "{}");
  settings().trading_symbol = "BTCUSD";
  start_service(FakeMt5Options{.symbol = "BTCUSD"});
  auto& e = engine();
  e._loop_pass();
  EXPECT_EQ(e.scope_identity(), "btcusd|mt5_demo-server_51234567|short");
  EXPECT_FALSE(fs::exists(e.data_root() / "latest_ai3.json"));
  // The migration marker must not appear either. If another symbol claimed the old history, the
  // gold scope could no longer receive it.
  EXPECT_FALSE(fs::exists(root_ / "data" / "scope_migrations" / "pure_mt5.json"));
}

TEST_F(EngineTest, SecondBindingOfTheSameScopeOnlyRemembersTheAccount) {
  start_service();
  auto& e = engine();
  e._loop_pass();
  // The pointers are kept to compare identity: a repeated binding that built new objects with
  // equal content would still fail, since it would lose what the old ones hold in memory.
  const auto memory = e.topic_memory();
  const auto feed = e.delta();
  // Removed so that its return proves the second call recorded the account, even though it rebuilt
  // nothing else.
  fs::remove(root_ / "data" / "last_mt5_account.json");
  e._activate_scope(account());
  EXPECT_EQ(e.topic_memory(), memory) << "bound again";
  EXPECT_EQ(e.delta(), feed);
  EXPECT_TRUE(fs::exists(root_ / "data" / "last_mt5_account.json"));
}

TEST_F(EngineTest, HybridExecutorBindsItsFrequencyScopeWithoutLegacyCopies) {
  write_text(root_ / "data" / "pure_ai" / "latest_ai3.json", "{}");
  set_active_mode("hybrid");
  start_service();
  auto& e = engine("hybrid");
  e._loop_pass();
  EXPECT_EQ(e.data_root(), scope_data_root("medium", "hybrid"));
  EXPECT_FALSE(fs::exists(e.data_root() / "latest_ai3.json"));
}

// ------------------------------------------------------------ trading window

TEST_F(EngineTest, TradingWindowAcrossSixOClockAndMidnight) {
  struct Case {
    const char* name;
    double now;
    int start, end;
    const char* symbol;
    bool open;
    double next_start;  // 0: now
  };
  // The trading day runs from 06:00 to 06:00, so Saturday 05:59 still belongs to Friday and Monday
  // 05:59 to the weekend. The start hour is included and the end hour excluded: in the window from
  // 22 to 2, 01:59 is open and 02:00 is closed until 22:00. Equal hours mean open all day.
  const Case cases[] = {
      {"Saturday 05:59 still the trading day", beijing(2026, 3, 14, 5, 59), 0, 24, "XAUUSD", true, 0},
      {"Saturday 06:00 weekend lock", beijing(2026, 3, 14, 6, 0), 0, 24, "XAUUSD", false, beijing(2026, 3, 16, 6)},
      {"Monday 05:59 still locked", beijing(2026, 3, 16, 5, 59), 0, 24, "XAUUSD", false, beijing(2026, 3, 16, 6)},
      {"Monday 06:00 open", beijing(2026, 3, 16, 6, 0), 0, 24, "XAUUSD", true, 0},
      {"crypto ignores the weekend", beijing(2026, 3, 14, 9, 0), 8, 3, "BTCUSD", true, 0},
      {"22 to 2 at 23:30", beijing(2026, 3, 10, 23, 30), 22, 2, "XAUUSD", true, 0},
      {"22 to 2 at 01:59", beijing(2026, 3, 11, 1, 59), 22, 2, "XAUUSD", true, 0},
      {"22 to 2 at 02:00", beijing(2026, 3, 11, 2, 0), 22, 2, "XAUUSD", false, beijing(2026, 3, 11, 22)},
      {"22 to 2 at 21:59", beijing(2026, 3, 11, 21, 59), 22, 2, "XAUUSD", false, beijing(2026, 3, 11, 22)},
      {"equal hours are open", beijing(2026, 3, 11, 3, 0), 8, 8, "XAUUSD", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings().trading_start_hour_beijing = c.start;
    settings().trading_end_hour_beijing = c.end;
    settings().trading_symbol = c.symbol;
    clock_.set(c.now);
    rebuild();
    EXPECT_EQ(engine()._in_trading_session(), c.open);
    // In an open window the next start is the current time, which the table writes as 0 to avoid
    // repeating the date.
    EXPECT_EQ(engine()._next_session_start(), c.next_start == 0 ? c.now : c.next_start);
  }
}

TEST_F(EngineTest, EqualHoursNeverLeaveTheEngineInSessionWait) {
  settings().trading_start_hour_beijing = 9;
  settings().trading_end_hour_beijing = 9;
  clock_.set(beijing(2026, 3, 11, 3, 0));
  start_service();
  auto& e = engine();
  e.enable();
  // The hours lie before, at and after the configured 9 on a Wednesday, so the weekend lock plays
  // no part. If equal hours were read as an empty window, the engine would never leave
  // SESSION_WAIT.
  for (int hour : {3, 9, 15, 23}) {
    clock_.set(beijing(2026, 3, 11, hour, 0));
    service_->sync();
    e._loop_pass();
    EXPECT_NE(e.status().mode, mode::SESSION_WAIT) << hour;
  }
}

TEST_F(EngineTest, ClosedWindowAllowsOneAi3ReviewAcrossRestarts) {
  foundation::remember_mt5_account(root_, "51234567", "Demo-Server");
  // Set before the engine is built: at 04:00 the window is closed and opens next at 08:00, which
  // is the time that appears in the key below.
  clock_.set(beijing(2026, 3, 11, 4, 0));
  auto& e = engine();
  EXPECT_TRUE(e._claim_filter_ai3_review());
  EXPECT_FALSE(e._claim_filter_ai3_review());
  // The key is the scope identity plus the next opening time. It stays the same during one closed
  // period, so a second claim fails, and changes with the next opening. Since it is saved, the
  // rebuilt engine refuses as well.
  EXPECT_EQ(runtime_file(scope_data_root()).at("last_filter_ai3_key"),
            "xauusd|mt5_demo-server_51234567|short|2026-03-11T08:00:00+08:00");
  rebuild();
  EXPECT_FALSE(engine()._claim_filter_ai3_review());
  clock_.set(beijing(2026, 3, 11, 12, 0));
  EXPECT_TRUE(engine()._claim_filter_ai3_review()) << "an open window always claims";
}

// The program's exit asks the engine to stop while a control waits on a worker
// of the window: the control begins no bridge command after that, whichever
// thread it runs on.
TEST_F(EngineTest, AControlAfterTheExitsStopSendsNothingToTheBridge) {
  start_service();
  auto& e = engine();
  e.enable();
  place("LONG", "MARKET");
  const std::size_t before = service_->commands().size();
  e.request_stop();  // as the program's exit does
  bool stopped = false;
  std::thread worker([&] {
    // Caught inside the worker, because an exception that leaves a thread's function ends the
    // whole program. The flag is read after join().
    try {
      e.safe_close();
    } catch (const foundation::StopRequested&) {
      stopped = true;
    }
  });
  worker.join();
  EXPECT_TRUE(stopped);
  // Gives the service the chance to take anything left in the mailbox. Without it, a command that
  // was written but not yet processed would be missing from the count.
  service_->sync();
  EXPECT_EQ(service_->commands().size(), before);
  EXPECT_EQ(account().pure_ai.positions(), 1);
}

}  // namespace
}  // namespace qv::pure_ai::test
