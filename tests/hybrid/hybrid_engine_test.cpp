// The engine's lifecycle, status tick and cycle services.
#include <thread>

#include "foundation/trading_clock.h"
#include "hybrid_engine_fixture.h"

namespace qv::hybrid::test {
namespace {

// Wednesday 2026-01-07 00:00 Beijing.
constexpr double kWednesday = 1767715200.0;
// Adds wall-clock hours to a Beijing midnight given in epoch seconds, so beijing(kWednesday, 2,
// 59) is kWednesday + 10740. The argument must already be a midnight, since nothing here rounds it
// down.
double beijing(double day_start, int hour, int minute = 0) { return day_start + hour * 3600.0 + minute * 60.0; }

// Adds one shared starting point to the fixture: an engine that is switched on, has finished a
// cycle and now waits on both a time and a price.
class HybridEngineTest : public HybridEngineFixture {
 protected:
  // On, after one cycle whose AI2 waits an hour unless the price falls to 2000.
  HybridEngine& waiting_on_alert() {
    // The answers go in before the refresh because the cycle asks the roles inside that call. The
    // 60 minutes put the next analysis at kNow + 3600, far enough away that an earlier cycle can
    // only come from the alert or a reset.
    answer(range_ai1(), Json{{"execution", "WAIT"}, {"reason", "观望"}, {"wait_minutes", 60},
                             {"price_alert", {{"price", 2000}, {"direction", "BELOW"}}}},
           allow_ai3());
    HybridEngine& e = build();
    // Enabling sets the next analysis time to 0, so the refresh below finds the cycle due without
    // moving the clock.
    e.enable();
    e.refresh();
    return e;
  }
};

// The window includes its start hour and excludes its end hour, and it may wrap past midnight:
// with 8..3, 02:59 is open, 03:00 is closed and 08:00 is open again. Switching the time
// constraints off opens the closed hours, and BTCUSD is exempt from the weekend filter.
TEST_F(HybridEngineTest, TradingWindowFollowsTheHourWindowOfTheTradingClock) {
  struct Case {
    double at;
    int start, end;
    bool constraints = true, weekend_filter = true;
    std::string symbol = "XAUUSD";
    bool open;
  };
  // Three days after the Wednesday, which is Saturday 2026-01-10 at 00:00 Beijing.
  const double saturday = kWednesday + 3 * 86400.0;
  const std::vector<Case> cases = {
      {beijing(kWednesday, 2, 59), 8, 3, true, true, "XAUUSD", true},
      {beijing(kWednesday, 3), 8, 3, true, true, "XAUUSD", false},
      {beijing(kWednesday, 7, 59), 8, 3, true, true, "XAUUSD", false},
      {beijing(kWednesday, 8), 8, 3, true, true, "XAUUSD", true},
      // Equal hours: an open window, as everywhere else in the program.
      {beijing(kWednesday, 5), 8, 8, true, true, "XAUUSD", true},
      // 24 is midnight: 8..24 closes at 00:00.
      {beijing(kWednesday, 23, 59), 8, 24, true, true, "XAUUSD", true},
      {beijing(kWednesday, 0, 30), 8, 24, true, true, "XAUUSD", false},
      {beijing(kWednesday, 4), 8, 3, false, true, "XAUUSD", true},
      {beijing(saturday, 10), 8, 3, true, true, "XAUUSD", false},
      {beijing(saturday, 10), 8, 3, true, false, "XAUUSD", true},
      {beijing(saturday, 10), 8, 3, true, true, "BTCUSD", true},
  };
  // One engine serves all rows. The settings change under it through the shared config, so the
  // session check has to read the current snapshot and not values kept from construction.
  build();
  for (const Case& c : cases) {
    clock.set(c.at);
    set_config([&](foundation::Config& cfg) {
      cfg.trading_start_hour_beijing = c.start;
      cfg.trading_end_hour_beijing = c.end;
      cfg.time_constraints_enabled = c.constraints;
      cfg.weekend_filter_enabled = c.weekend_filter;
      cfg.trading_symbol = c.symbol;
    });
    EXPECT_EQ(engine->_in_trading_session(), c.open)
        << foundation::iso_beijing(c.at) << " " << c.start << ".." << c.end << " " << c.symbol;
    // A closed window must name a start strictly in the future, or the engine would schedule a
    // wait that is already over. An open one answers with the present moment itself.
    if (!c.open) {
      EXPECT_GT(engine->_next_session_start(), c.at);
    } else {
      EXPECT_DOUBLE_EQ(engine->_next_session_start(), c.at);
    }
  }
}

// With the mode off, a tick may reach the martingale executor only while that executor reports
// upkeep. The trader, the roles and the engine's own state stay out of it in both halves of the
// test.
TEST_F(HybridEngineTest, TickWhileOffTouchesNothingButALadderLeftBehind) {
  HybridEngine& e = build();
  // A copy taken before the tick. Comparing the whole state as JSON catches a change in any
  // serialized field, not just in the mode or the message.
  const HybridEngineState before = e.state();
  e.refresh();
  EXPECT_TRUE(journal->entries().empty());
  EXPECT_EQ(e.state().to_json(), before.to_json());
  EXPECT_FALSE(e.last_account());

  // A hybrid ladder (or its safe exit) still needs its stop and target upkeep.
  martingale->set_upkeep(true);
  e.refresh();
  // Exactly one entry: the upkeep refresh runs once and the trader's refresh is absent.
  EXPECT_EQ(journal->entries(), std::vector<std::string>{"martingale.refresh"});
  EXPECT_EQ(e.state().to_json(), before.to_json());
  EXPECT_EQ(fake.request_count(), 0u);
}

// A closed session stops the analysis but not the order upkeep: both executors still get their
// tick, the martingale first, and the next analysis moves to the coming session start.
TEST_F(HybridEngineTest, OutsideTheWindowExecutorsAreRefreshedAndNoRoleIsAsked) {
  HybridEngine& e = build();
  e.enable();
  // Enabling has already journaled the terminal start and the bridge wait, so they are dropped to
  // leave only what the tick itself calls.
  journal->clear();
  // 04:00 lies in the gap of a window that ends at 3, and the expected next start is 08:00 on the
  // same day.
  clock.set(beijing(kWednesday, 4));
  set_config([](foundation::Config& cfg) { cfg.trading_end_hour_beijing = 3; });
  const HybridEngineState s = e.refresh();
  EXPECT_EQ(s.mode, "SESSION_WAIT");
  EXPECT_EQ(s.message, "当前处于休市/时间过滤区间，不调用AI；已有保护单继续由执行层管理");
  EXPECT_DOUBLE_EQ(s.next_analysis_at, beijing(kWednesday, 8));
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"martingale.refresh", "trader.refresh_hybrid"}));
  EXPECT_EQ(fake.request_count(), 0u);
}

// Follows one engine through three ticks: ownership unknown, ownership known but the retry time
// not reached, and retry time passed. Only the last one may ask the roles.
TEST_F(HybridEngineTest, UnconfirmedOwnershipWaitsFifteenSecondsThenTheCycleStarts) {
  answer(range_ai1(), Json{{"execution", "WAIT"}, {"reason", "观望"}}, allow_ai3());
  HybridEngine& e = build();
  e.enable();
  // Only the online flag differs from a good account. The hybrid counts are still in the report,
  // yet they must not be taken as confirmed.
  venues::AccountState offline = hybrid_account();
  offline.online = false;
  bridge->set_state(offline);
  HybridEngineState s = e.refresh();
  EXPECT_EQ(s.mode, "HYBRID_SYNC_WAIT");
  EXPECT_EQ(s.message, "MT5桥接状态暂不可确认，未把本地历史误判为持仓；15秒后自动重试");
  EXPECT_DOUBLE_EQ(s.next_analysis_at, kNow + 15.0);
  // While ownership is unconfirmed even the executor refresh is held back, unlike in the closed
  // session, where it goes on.
  EXPECT_EQ(martingale->count("refresh"), 0);

  bridge->set_state(hybrid_account());
  // 10 s is short of the 15 s retry. The bridge is healthy again, which brings back the executor
  // refresh but does not pull the cycle forward.
  clock.advance(10);
  s = e.refresh();  // within the 15 s: executors refreshed, no cycle
  EXPECT_EQ(s.mode, "HYBRID_SYNC_WAIT");
  EXPECT_EQ(martingale->count("refresh"), 1);
  EXPECT_EQ(fake.request_count(), 0u);

  // Now 16 s after the failed read, so the retry is due and the cycle runs with its single AI1
  // request.
  clock.advance(6);
  s = e.refresh();
  EXPECT_EQ(s.mode, "HYBRID_WAIT") << s.message;
  EXPECT_EQ(requests_for(HYBRID_AI1_MARKER).size(), 1u);
}

// Ownership needs an online account plus both parts of the report. One missing martingale key, or
// a missing hybrid block in the pure AI view, makes the whole reading unavailable instead of
// partly filled.
TEST_F(HybridEngineTest, OwnershipIsConfirmedOnlyByTheCompleteHybridReport) {
  HybridEngine& e = build();
  struct Case {
    std::function<void(venues::AccountState&)> change;
    bool available;
    std::string reason;
  };
  const std::string syncing = "MT5桥接正在同步混合订单归属，未把其他模式或旧状态当作混合持仓；15秒后自动重试";
  const std::vector<Case> cases = {
      {[](venues::AccountState&) {}, true, ""},
      {[](venues::AccountState& a) { a.martingale_ai.raw.erase("hybrid_short_weighted_open_price"); }, false, syncing},
      {[](venues::AccountState& a) { a.pure_ai.raw.erase("hybrid"); }, false, syncing},
      {[](venues::AccountState& a) { a.online = false; }, false,
       "MT5桥接状态暂不可确认，未把本地历史误判为持仓；15秒后自动重试"},
  };
  for (const Case& c : cases) {
    // Two long and one short order give the expected martingale total of 3. The trader's single
    // position is set below, so the overall sums are 1 position and 3 orders.
    venues::AccountState a = hybrid_account(2, 1);
    a.martingale_ai.raw["hybrid_long_positions"] = -3;  // unreadable counts read as 0
    a.pure_ai.raw["hybrid"] = Json{{"positions", 1}, {"orders", 0}};
    // Applied after the base values, so each failing row removes one thing from an otherwise
    // complete report.
    c.change(a);
    bridge->set_state(a);
    const HybridActivity activity = e._bridge_hybrid_activity();
    EXPECT_EQ(activity.available, c.available) << c.reason;
    EXPECT_EQ(activity.reason, c.reason);
    if (c.available) {
      EXPECT_EQ(activity.martingale_orders, 3);
      EXPECT_EQ(activity.martingale_positions, 0);
      EXPECT_EQ(activity.trader_positions, 1);
      EXPECT_EQ(activity.positions, 1);
      EXPECT_EQ(activity.orders, 3);
    } else {
      // An unavailable reading carries no counts, so a caller that overlooks the flag does not see
      // leftover positions or orders.
      EXPECT_EQ(activity.positions + activity.orders, 0);
    }
  }
}

// Without executors, analysis-only is forced: the attempt to switch it off below leaves it on, and
// ownership counts as available because the engine has no orders of its own to confirm.
TEST_F(HybridEngineTest, WithoutExecutorsTheEngineOnlyAnalyses) {
  HybridEngine& e = build(false);
  EXPECT_FALSE(e.execution_available());
  e.enable();
  EXPECT_TRUE(e.state().analysis_only);
  EXPECT_EQ(e.state().message, "混合模式分析已开启（执行适配器不可用，仅显示分析）");
  e.set_analysis_only(false);
  EXPECT_TRUE(e.state().analysis_only);
  bridge->set_state(venues::AccountState{});  // offline: never read for ownership
  EXPECT_TRUE(e._bridge_hybrid_activity().available);
  EXPECT_FALSE(e.last_account());
}

// Enabling opens the terminal first and then waits for the bridge. A bridge error is reported in
// the message but does not keep the mode from being enabled.
TEST_F(HybridEngineTest, EnableStartsTheTerminalAndDisableTurnsBothExecutorsOff) {
  HybridEngine& e = build();
  // Each enable and each disable raises the generation by one, including an enable while already
  // on. Three enables and one disable account for the + 4 at the end.
  const long long generation = e.analysis_generation();
  e.enable();
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"trader.open_mt5", "trader.wait_bridge"}));
  HybridEngineState s = e.state();
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.analysis_only);
  EXPECT_EQ(s.mode, "HYBRID_ANALYZING");
  EXPECT_EQ(s.message, "混合模式已开启，正在识别趋势或震荡并准备受保护执行");
  EXPECT_DOUBLE_EQ(s.next_analysis_at, 0.0);
  EXPECT_EQ(e.analysis_generation(), generation + 1);

  trader->set_bridge_error("MT5桥接未上线");
  e.enable();
  EXPECT_EQ(e.state().message, "混合模式已开启，正在等待MT5桥接就绪：MT5桥接未上线");
  EXPECT_TRUE(e.state().enabled);

  // The configured flag is taken over at the next enable, which is why the mode is enabled a third
  // time before the check.
  set_config([](foundation::Config& c) { c.analysis_only = true; });
  e.enable();
  EXPECT_TRUE(e.state().analysis_only);

  journal->clear();
  // The martingale's failure must not cut the shutdown short: the trader is still disabled after
  // it, and the engine still ends up idle with the plain closing message.
  martingale->set_disable_error("state file locked");
  e.disable();
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"martingale.disable_smart", "trader.disable"}));
  s = e.state();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.mode, "IDLE");
  EXPECT_EQ(s.message, "混合模式已关闭");
  EXPECT_EQ(e.analysis_generation(), generation + 4);
}

// The flag always follows the call here, but the message changes only when analysis-only is
// switched on in a running mode. Switching it off leaves the earlier text standing.
TEST_F(HybridEngineTest, AnalysisOnlyMessageOnlyWhenSwitchedOnWhileRunning) {
  HybridEngine& e = build();
  e.set_analysis_only(true);
  EXPECT_TRUE(e.state().analysis_only);
  EXPECT_EQ(e.state().message, "混合模式尚未分析");
  e.enable();
  e.set_analysis_only(true);
  EXPECT_EQ(e.state().message, "混合模式只看分析已开启，不会提交新订单");
  e.set_analysis_only(false);
  EXPECT_FALSE(e.state().analysis_only);
  EXPECT_EQ(e.state().message, "混合模式只看分析已开启，不会提交新订单");
}

// The delay is added to the time passed in, not to the clock. A transition uses its own wait in
// minutes: 2 gives 120 s, 0 gives 300 s, and 100000 is capped at one day, 86400 s. The regime name
// is matched without regard to case, and extreme risk shortens the delay to 180 s.
TEST_F(HybridEngineTest, ScheduleFollowsFrequencyRegimeAndTransitionWait) {
  HybridEngine& e = build();
  struct Case {
    std::string frequency;
    std::string regime;
    long long transition_minutes;
    double delay;
  };
  const std::vector<Case> cases = {
      {"medium", "RANGE", 5, 300}, {"medium", "transition", 2, 120}, {"medium", "TRANSITION", 0, 300},
      {"medium", "EXTREME_RISK", 5, 180}, {"medium", "", 5, 300}, {"medium", "TRANSITION", 100000, 86400},
  };
  for (const Case& c : cases) {
    set_config([&](foundation::Config& cfg) {
      cfg.hybrid_trade_frequency = c.frequency;
      cfg.hybrid_transition_wait_minutes = c.transition_minutes;
    });
    e._schedule_next(c.regime, 1000.0);
    EXPECT_DOUBLE_EQ(e.state().next_analysis_at, 1000.0 + c.delay) << c.regime << " " << c.transition_minutes;
  }
}

// The flag tells whether the text came from the executors, and it can change the result: the same
// layer distance text is a ladder refusal with it and a general AI failure without it. The digits
// 403 inside 2403.5 show why status codes must not be searched for in executor texts.
TEST_F(HybridEngineTest, SafeErrorTextsPutExecutionRowsFirst) {
  struct Case {
    std::string text;
    bool execution;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"HTTP 403 Forbidden", false, "AI 服务拒绝请求：当前 API Key 或模型无权限"},
      {"read timed out", false, "AI 服务网络超时，系统将在下一轮重试"},
      {"Expecting value: not a JSON", false, "AI 服务返回格式无效，系统将在下一轮重试"},
      {"session_mismatch", false, "MT5 桥接状态暂不可用，系统将在下一轮重试"},
      {"层距 0.9 超过上限", true, "挂单层距超过当前短线结构上限，未提交计划"},
      {"层距 0.9 超过上限", false, "AI 服务暂不可用，系统将在下一轮重试"},
      // A price in an executor refusal is no HTTP status.
      {"entry 2403.5 invalid price for LIMIT", true, "最新报价或经纪商最小挂单距离拒绝计划，等待重新校验"},
      {"order at 2403.5 refused", true, "执行层拒绝本轮计划，系统将在下一轮重新分析"},
      {"理论止损超过风险预算", true, "完整阶梯风险超过当前账户保护线，未提交计划"},
      {"not enough margin", true, "账户保证金不足以安全提交计划"},
      {"趋势计划缺少入场、止损或止盈", true, "止损保护校验未通过，未提交计划"},
      // Execution rows come first: a bridge word after a broker refusal still reads as the refusal.
      {"bridge rejected: stop loss too close", true, "止损保护校验未通过，未提交计划"},
      {"bridge rejected", true, "MT5 桥接状态暂不可用，系统将在下一轮重试"},
      {"something else", true, "执行层拒绝本轮计划，系统将在下一轮重新分析"},
      {"something else", false, "AI 服务暂不可用，系统将在下一轮重试"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HybridEngine::_safe_runtime_error(c.text, c.execution), c.expected) << c.text << " " << c.execution;
}

TEST_F(HybridEngineTest, NewestExecutorAi4AnswerIsKeptWithItsSource) {
  HybridEngine& e = build();
  e.enable();
  // This answer carries its time as ISO text and the martingale's as epoch seconds. Both mean
  // kNow, so the comparison has to bring them to one scale before it can see a tie.
  trader->set_ai4(ExecutorAi4{Json{{"action", "HOLD"}}, "2026-01-01T00:00:00Z", 0});
  martingale->set_ai4(ExecutorAi4{Json{{"action", "CLOSE"}}, "", kNow});
  e.refresh();
  EXPECT_EQ(e.last_ai(4)["_hybrid_source"], "交易员持仓管理");  // equal times: the trader's
  EXPECT_EQ(e.last_ai(4)["action"], "HOLD");
  // One second newer is enough to replace the trader's answer. The capture is called directly
  // here, without a tick.
  martingale->set_ai4(ExecutorAi4{Json{{"action", "CLOSE"}}, "", kNow + 1});
  e._capture_adapter_ai4_status();
  EXPECT_EQ(e.last_ai(4)["_hybrid_source"], "马丁持仓管理");
  EXPECT_EQ(e.last_ai(4)["_generated_at"], foundation::iso_utc(kNow + 1));
}

// A zero setting falls back to a default: 5 levels and 900 s. The hold is capped at one day, so
// 2000 minutes give 86400 s. In these rows the minimum number of levels is half the maximum,
// rounded up: 5 gives 3, 100 gives 50, 4 gives 2.
TEST_F(HybridEngineTest, ControlsAndRegimeHoldReadTheSettingsDefensively) {
  HybridEngine& e = build();
  struct Case {
    long long max_pending, hold_minutes;
    long long maximum, minimum;
    double hold_seconds;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 5, 3, 900}, {100, 2000, 100, 50, 86400}, {4, 1, 4, 2, 60}}) {
    set_config([&](foundation::Config& cfg) {
      cfg.hybrid_max_pending_per_side = c.max_pending;
      cfg.hybrid_regime_min_hold_minutes = c.hold_minutes;
    });
    EXPECT_EQ(e._controls().max_pending_per_side, c.maximum);
    EXPECT_EQ(e._controls().minimum_pending_levels_per_side, c.minimum);
    EXPECT_DOUBLE_EQ(e._regime_hold_seconds(), c.hold_seconds);
  }
}

// The calls depend on each other, because the engine remembers the last route and when its state
// began. Reordering them changes what later calls are compared with.
TEST_F(HybridEngineTest, RouteHysteresisHoldsAStateAndGuardsTheMartingaleRelease) {
  HybridEngine& e = build();
  const Json range = {{"state", "RANGE_REVERSION"}, {"minimum_hold_seconds", 300},
                      {"allowed_strategies", {"MARTINGALE"}}, {"continuation_risk", 40}};
  // First route after start: unchanged.
  EXPECT_EQ(e._stabilize_strategy_route(range, kNow), range);
  // The runtime record says RANGE_REVERSION since kNow - 100 (set when the route was stored).
  Json breakout = {{"state", "BREAKOUT_WATCH"}, {"allowed_strategies", {"TRADER_BREAKOUT"}},
                   {"continuation_risk", 40}, {"reasons", {"突破观察"}}};
  // Read from the engine so that the hold arithmetic starts from the moment it really uses.
  const double since = e.state().runtime.strategy_state_since;
  // 100 s into a hold of 300 s, hence the 200 s in the text below. Only the state name is held
  // back; the allowed strategies are already those of the new route.
  Json held = e._stabilize_strategy_route(breakout, since + 100);
  EXPECT_EQ(held["state"], "RANGE_REVERSION");
  EXPECT_EQ(held["state_held"], true);
  EXPECT_EQ(held["entry_conditions"][0], "策略状态保持期剩余200秒，保留受控候选并禁止重复提交");
  EXPECT_EQ(held["allowed_strategies"], Json::array({"TRADER_BREAKOUT"}));

  struct Switch {
    Json route;
    bool same_cycle;
  };
  // Three ways past the hold follow: a continuation risk of 85 instead of 40, a second routing
  // within the same cycle, and missing data.
  Json urgent = breakout;
  urgent["continuation_risk"] = 85;
  Json no_data = breakout;
  no_data["state"] = "WAIT_DATA";
  for (const Switch& s : std::vector<Switch>{{urgent, false}, {breakout, true}, {no_data, false}}) {
    // The preceding pass left another state behind. Passing true for the same cycle gets the range
    // stored again despite the hold, so each row starts from the same memory.
    e._stabilize_strategy_route(range, since + 100, true);  // remember the range again
    const Json out = e._stabilize_strategy_route(s.route, since + 100, s.same_cycle);
    EXPECT_EQ(out["state"], s.route["state"]);
    EXPECT_EQ(out["state_held"], false);
  }

  // A suppressed martingale is not released without a confirmed range re-entry.
  e._stabilize_strategy_route(Json{{"state", "PRESSURE_WATCH"}, {"martingale_suppressed", true}}, since + 100, true);
  // The same-cycle flag lifts the hold but not this guard. After a suppressed route, the
  // martingale request becomes WAIT and the state is turned into BOTTOM_CONFIRMATION.
  const Json released = e._stabilize_strategy_route(
      Json{{"state", "RANGE_REVERSION"}, {"allowed_strategies", {"MARTINGALE"}}, {"reasons", {"A", "B", "C", "D"}}},
      since + 100, true);
  EXPECT_EQ(released["allowed_strategies"], Json::array({"WAIT"}));
  EXPECT_EQ(released["state"], "BOTTOM_CONFIRMATION");
  EXPECT_EQ(released["reasons"].size(), 4u);
}

TEST_F(HybridEngineTest, PriceAlertIsReadAndReachedOnTheFreshQuote) {
  struct Normal {
    Json given;
    std::optional<double> price;
    std::string direction;
  };
  // A bare number means either direction, level and when work as alternative keys, and numeric
  // text is accepted. Zero, negative and non-numeric prices give no alert at all.
  for (const Normal& n : std::vector<Normal>{{2350, 2350.0, "EITHER"},
                                             {{{"price", 2350}, {"direction", "above"}}, 2350.0, "ABOVE"},
                                             {{{"level", "2000.5"}, {"when", "below"}}, 2000.5, "BELOW"},
                                             {{{"price", 0}}, std::nullopt, ""},
                                             {"abc", std::nullopt, ""},
                                             {-5, std::nullopt, ""}}) {
    const auto alert = HybridEngine::_normalize_price_alert(n.given);
    ASSERT_EQ(alert.has_value(), n.price.has_value()) << n.given.dump();
    if (alert) {
      EXPECT_DOUBLE_EQ(alert->price, *n.price);
      EXPECT_EQ(alert->direction, n.direction);
    }
  }

  // Reached: the engine's own tick clears the alert and runs a cycle at once.
  struct Reach {
    Json alert;
    double bid, ask;
    bool online;
    bool reached;
  };
  // The offline row quotes 0, which would be below 2000 if the quote were used, so it must not
  // count. For a bare price the mid has to be within the tolerance: 2350.4 is 0.4 away and counts,
  // 2350.6 is 0.6 away and does not.
  const std::vector<Reach> reaches = {
      {{{"price", 2000}, {"direction", "BELOW"}}, 0, 0, false, false},
      {{{"price", 2000}, {"direction", "BELOW"}}, 1999.0, 1999.4, true, true},
      {2350, 2350.2, 2350.6, true, true},    // mid 2350.4, tolerance 0.47
      {2350, 2350.4, 2350.8, true, false},   // mid 2350.6
      {{{"price", 2000}, {"direction", "UP"}}, 1999.0, 1999.4, true, false},
  };
  answer(range_ai1(), Json{{"execution", "WAIT"}, {"reason", "观望"}, {"price_alert", 0}}, allow_ai3());
  HybridEngine& e = build();
  for (const Reach& r : reaches) {
    e.enable();
    e.refresh();  // one cycle, leaves the next analysis 300 s ahead
    venues::AccountState a = hybrid_account();
    a.online = r.online;
    a.current_symbol_bid = r.bid;
    a.current_symbol_ask = r.ask;
    bridge->set_state(a);
    // Set the alert through a WAIT cycle answer.
    Json ai2 = {{"execution", "WAIT"}, {"reason", "观望"}, {"price_alert", r.alert}};
    answer(range_ai1(), ai2, allow_ai3());
    // The ordinary account comes back for the cycle that stores the alert, as an offline one would
    // end in the sync wait and never reach AI2.
    bridge->set_state(hybrid_account());
    clock.advance(400);
    e.refresh();
    ASSERT_TRUE(e.state().price_alert) << r.alert.dump();
    // The tested quote is put in place only after the alert is stored. The check is then called
    // directly, so no tick can clear the alert first.
    bridge->set_state(a);
    EXPECT_EQ(e._price_alert_reached(), r.reached) << r.alert.dump() << " " << r.bid;
  }
}

TEST_F(HybridEngineTest, ReachedPriceAlertStartsACycleBeforeItIsDue) {
  HybridEngine& e = waiting_on_alert();
  ASSERT_TRUE(e.state().price_alert);
  EXPECT_DOUBLE_EQ(e.state().next_analysis_at, kNow + 3600.0);

  // Time alone changes here. The alert is still open and the hour is not over, so the request
  // count stays at 1.
  clock.advance(30);
  e.refresh();  // not reached: nothing runs
  EXPECT_EQ(requests_for(HYBRID_AI1_MARKER).size(), 1u);

  // This answer has no alert, so an empty alert after the cycle shows that the old one was dropped
  // and not set anew.
  answer(range_ai1(), Json{{"execution", "WAIT"}, {"reason", "观望"}}, allow_ai3());
  venues::AccountState low = hybrid_account();
  // The mid is 1999.2, below the alert at 2000. The second cycle therefore runs at kNow + 60
  // although the schedule says kNow + 3600.
  low.current_symbol_bid = 1999.0;
  low.current_symbol_ask = 1999.4;
  bridge->set_state(low);
  clock.advance(30);
  const HybridEngineState s = e.refresh();
  EXPECT_EQ(requests_for(HYBRID_AI1_MARKER).size(), 2u);
  EXPECT_FALSE(s.price_alert);
  EXPECT_EQ(s.mode, "HYBRID_WAIT");
}

// A reset of the scope's experience leaves nothing of the old analyses in
// memory for the window or the next cycle, and touches neither the mode nor
// the executors.
TEST_F(HybridEngineTest, ExperienceResetForgetsOutputsCardAndAlertOnly) {
  HybridEngine& e = waiting_on_alert();
  const HybridEngineState before = e.state();
  // These checks make sure there is something to forget; otherwise the empty values after the
  // reset would prove nothing.
  ASSERT_TRUE(e.last_ai(1).is_object());
  ASSERT_TRUE(e.last_ai(2).is_object());
  ASSERT_TRUE(before.last_result);
  ASSERT_TRUE(before.price_alert);
  ASSERT_GT(before.next_analysis_at, kNow);
  journal->clear();

  e.clear_experience_memory();
  const HybridEngineState after = e.state();
  for (int role = 1; role <= 4; ++role) EXPECT_TRUE(e.last_ai(role).is_null()) << role;
  EXPECT_EQ(e.last_card(), nullptr);
  EXPECT_FALSE(after.last_result);
  EXPECT_FALSE(after.price_alert);
  // Zero makes the next analysis due at once, replacing the hour that the forgotten AI2 answer had
  // asked for.
  EXPECT_EQ(after.next_analysis_at, 0.0);
  EXPECT_EQ(after.message, "AI经验已重置，等待从当前市场重新分析");
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_TRUE(after.enabled);
  EXPECT_EQ(after.runtime.regime, before.runtime.regime);
  EXPECT_TRUE(journal->entries().empty());  // the executors were not asked anything
  EXPECT_TRUE(e.is_analysis_due());
}

// Values are limited to between 1 minute and one day: 2000 becomes 1440 and 0.5 becomes 1. A zero
// is skipped in favour of the next key, where numeric text is read too; without a positive value
// there is no wait.
TEST_F(HybridEngineTest, AiWaitMinutesTakeTheFirstPositiveKey) {
  struct Case {
    Json ai2;
    std::optional<double> minutes;
  };
  for (const Case& c : std::vector<Case>{{{{"wait_minutes", 2000}}, 1440.0},
                                         {{{"wait_minutes", 0}, {"review_minutes", "30"}}, 30.0},
                                         {{{"next_review_minutes", 0.5}}, 1.0},
                                         {{{"wait_minutes", -4}}, std::nullopt},
                                         {Json::object(), std::nullopt}})
    EXPECT_EQ(HybridEngine::_ai_wait_minutes(c.ai2), c.minutes) << c.ai2.dump();
}

TEST_F(HybridEngineTest, RoleCallRefusesAnIncompleteProviderBeforeAnyRequest) {
  HybridEngine& e = build();
  // A key of blanks counts as missing. It is saved after the engine was built, so the role call
  // has to read the provider file when it is made.
  save_provider("   ");
  try {
    e._call("ai2", HYBRID_AI2_PROMPT, Json::object());
    ADD_FAILURE() << "no refusal";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "AI2 API配置不完整");
  }
  EXPECT_EQ(fake.request_count(), 0u);

  save_provider("key-1");
  fake.answer_for_prompt(std::string(HYBRID_AI3_MARKER), R"({"allow": false})");
  EXPECT_EQ(e._call("ai3", HYBRID_AI3_PROMPT, Json{{"a", 1}}), (Json{{"allow", false}}));
  // A size of one also shows that the refused call never got as far as the requester.
  ASSERT_EQ(requested_providers.size(), 1u);
  EXPECT_EQ(requested_providers[0]["request_attempts"], 1);  // one attempt per role call
  EXPECT_DOUBLE_EQ(requested_timeouts[0], 90.0);
}

TEST_F(HybridEngineTest, SecondCycleWhileOneRunsAnswersBusyAtOnce) {
  answer(range_ai1(), Json{{"execution", "WAIT"}, {"reason", "观望"}}, allow_ai3());
  HybridEngine& e = build();
  e.enable();
  Json busy;
  // Runs inside the first AI1 request, when the outer cycle is certainly under way. The null check
  // keeps it to a single second attempt.
  before_request = [&](std::string_view prompt) {
    if (!is_role(prompt, HYBRID_AI1_MARKER) || !busy.is_null()) return;
    // The join happens while the outer cycle is waiting on this hook, so an analyze_once that
    // waited for that cycle would hang the test instead of returning busy.
    std::thread other([&] { busy = e.analyze_once(); });
    other.join();
  };
  e.refresh();
  EXPECT_EQ(busy["busy"], true);
  EXPECT_EQ(busy["throttled"], true);
  EXPECT_EQ(busy["can_execute"], false);
  EXPECT_DOUBLE_EQ(busy["next_analysis_at"].get<double>(), kNow + 60.0);
  EXPECT_EQ(requests_for(HYBRID_AI1_MARKER).size(), 1u);

  // Not due yet: the last card with the throttle marks.
  const Json throttled = e.analyze_once();
  EXPECT_EQ(throttled["throttled"], true);
  // The same cycle id shows that no new analysis was made for this answer.
  EXPECT_EQ(throttled["cycle_id"], (*e.last_card())["cycle_id"]);
  EXPECT_EQ(throttled["frequency"], "medium");
}

// Meant to run under a thread checker as well: one thread reads copies and flips a control while
// the other enables, ticks and moves the clock. The ladder answers make the cycles reach the
// executors.
TEST_F(HybridEngineTest, ControlsAndReadersRaceFreeBesideTheTick) {
  answer(range_ai1(), ladder_ai2(), allow_ai3());
  HybridEngine& e = build();
  e.enable();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const HybridEngineState s = e.state();
      // The pointer is kept in a local, so the null test and the lookup concern the same card even
      // if a tick publishes another in between.
      if (auto card = e.last_card()) {
        EXPECT_TRUE(card->contains("cycle_id"));
      }
      (void)s.message.size();
      e.set_analysis_only(false);
      (void)e.last_ai(1);
      (void)e.scope();
    }
  });
  for (int i = 0; i < 3; ++i) {
    e.enable();
    e.refresh();
    clock.advance(400);
  }
  // The reader uses the engine and the flag by reference, so it must be stopped and joined before
  // the test body ends.
  done = true;
  reader.join();
  EXPECT_GE(martingale->submissions().size(), 1u);
}

}  // namespace
}  // namespace qv::hybrid::test
