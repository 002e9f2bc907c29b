// Whole cycles through the status tick: market and account read, classifier,
// route, AI1, AI2 with its gates and repair, floor, bundle, AI3, the card and
// the hand-over, with the AI answers scripted on the fake provider.
#include <gmock/gmock.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <sstream>

#include "foundation/json.h"
#include "hybrid_engine_fixture.h"
#include "support/temp_dir.h"

namespace qv::hybrid::test {
namespace {

namespace fs = std::filesystem;

// Adds the enable-and-refresh step and log reading to the shared engine fixture. Tests that need
// new executors or settings from the start reset the engine first, because run_cycle keeps an
// engine that already exists.
class HybridCycle : public HybridEngineFixture {
 protected:
  // Builds the engine on first use, so a test can still arrange executors and settings before the
  // call. Enabling again on later calls is harmless; those tests also advance the clock by 400 s
  // to get past the 300 s wait of the cycle before.
  HybridEngineState run_cycle() {
    if (!engine) build();
    engine->enable();
    return engine->refresh();
  }
  // Entries in extra are assigned last, so they replace a default of the same name as well as
  // adding new keys.
  static Json wait_ai2(Json extra = Json::object()) {
    Json ai2 = {{"execution", "WAIT"}, {"reason", "结构不清晰"}};
    for (auto& [k, v] : extra.items()) ai2[k] = v;
    return ai2;
  }
  Json read_log(const std::string& role, const std::string& cycle_id) const {
    return foundation::read_json_file(role_log(role, cycle_id));
  }
};

// The log keeps what the card cannot: each plan sent with its outcome, the
// executor's own reason for a refusal that the card shows only as the generic
// text, and the change of regime and route; one English line each.
TEST_F(HybridCycle, HandOverAndRouteChangesAreLoggedWithTheRefusalReason) {
  // The logger is in place before build() creates the engine. The pattern prints just level and
  // text, which lets the checks match the level together with the message.
  std::ostringstream out;
  logger = std::make_shared<spdlog::logger>("hybrid-log", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  logger->set_pattern("%l %v");
  answer(range_ai1(), ladder_ai2(), allow_ai3());
  build();
  // Refuses the ladder alone. The add-on goes to the other executor and succeeds, which is why the
  // hand-over line expects 1 of 2. The broker text must appear in the log while the card shows the
  // generic sentence.
  martingale->queue_refusal("broker answered TRADE_DISABLED for ticket 4711");
  const HybridEngineState s = run_cycle();
  ASSERT_TRUE(s.last_result) << s.message;
  ASSERT_EQ((*s.last_result)["plan_results"][0]["message"], "执行层拒绝本轮计划，系统将在下一轮重新分析");
  logger->flush();
  const std::string log = out.str();
  using ::testing::ContainsRegex;
  using ::testing::HasSubstr;
  // TRANSITION and WAIT on the left are the engine's values before its first cycle, so even that
  // cycle reports a change.
  EXPECT_THAT(log, HasSubstr("info Hybrid mode changed: regime TRANSITION -> RANGE, execution WAIT -> MARTINGALE_TWO_WAY"));
  EXPECT_THAT(log, ContainsRegex("info Hybrid plan [^ ]+ sent: role=primary kind=[A-Z_]+ execution=MARTINGALE_TWO_WAY"));
  EXPECT_THAT(log, ContainsRegex("warning Hybrid plan [^ ]+ refused: broker answered TRADE_DISABLED for ticket 4711"));
  // The add-on went through the trader executor.
  EXPECT_THAT(log, ContainsRegex("info Hybrid plan [^ ]+ sent: role=async kind=TRADER_PULLBACK execution=TRADER"));
  EXPECT_THAT(log, ContainsRegex("info Hybrid plan [^ ]+ outcome: executor=trader executed=true"));
  EXPECT_THAT(log, ContainsRegex("info Hybrid cycle [^ ]+ hand-over: 1 of 2 plans submitted"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("key-1")));  // the provider's API key
  EXPECT_THAT(log, HasSubstr("info Hybrid mode enabled\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Hybrid mode disabled")));
  // Cutting off the part of the log already read leaves what the two calls wrote. Comparing it for
  // equality, not by substring, proves that the second call added nothing.
  engine->disable();
  engine->disable();  // already off: nothing more to say
  logger->flush();
  const std::string after = out.str().substr(log.size());
  EXPECT_EQ(after, "info Hybrid mode disabled\n");
}

TEST_F(HybridCycle, LadderAndAddOnAreHandedOverOneByOne) {
  // The full path with nothing refused: a range verdict, a two-way ladder with one pullback
  // add-on, and an AI3 that allows both. The rest of the test follows this one cycle through card,
  // executors, role logs and requests.
  answer(range_ai1(), ladder_ai2(), allow_ai3());
  const HybridEngineState state = run_cycle();

  ASSERT_TRUE(state.last_result) << state.message;
  const Json& card = *state.last_result;
  EXPECT_EQ(state.mode, "HYBRID_EXECUTING") << state.message;
  EXPECT_EQ(state.message, "混合模式本轮已提交2/2项受保护计划");
  for (const char* key : {"cycle_id", "regime", "execution", "can_execute", "classifier", "display", "ai1", "ai2",
                          "ai3", "async_plan_count", "async_plan_rejections", "strategy_route", "strategy_state",
                          "analysis_only", "created_at", "executed", "plan_results", "executed_plan_count",
                          "failed_plan_count", "primary_execution", "effective_execution", "executed_strategy_kinds",
                          "primary_plan_submitted", "message", "next_analysis_at", "strategy_next_wakeup", "frequency"})
    EXPECT_TRUE(card.contains(key)) << key;
  const std::string cycle_id = card["cycle_id"];
  EXPECT_EQ(cycle_id.size(), 32u);
  EXPECT_EQ(card["regime"], "RANGE");
  EXPECT_EQ(card["execution"], "MARTINGALE_TWO_WAY");
  EXPECT_EQ(card["can_execute"], true);
  EXPECT_EQ(card["async_plan_count"], 1);
  EXPECT_EQ(card["executed_strategy_kinds"], Json::array({"MARTINGALE", "TRADER_PULLBACK"}));
  EXPECT_EQ(card["effective_execution"], "MARTINGALE_TWO_WAY");
  EXPECT_EQ(card["frequency"], "medium");
  EXPECT_DOUBLE_EQ(card["next_analysis_at"].get<double>(), kNow + 300.0);
  EXPECT_DOUBLE_EQ(state.next_analysis_at, kNow + 300.0);

  // Serial hand-over: the ladder first (70 % of 0.8), then the add-on (30 %).
  const auto entries = journal->entries();
  // The search for the trader call starts at the martingale call, so it succeeds only if the
  // add-on was handed over after the ladder.
  const auto first = std::find(entries.begin(), entries.end(), "martingale.execute");
  ASSERT_NE(first, entries.end());
  EXPECT_NE(std::find(first, entries.end(), "trader.execute"), entries.end());
  ASSERT_EQ(martingale->submissions().size(), 1u);
  ASSERT_EQ(trader->submissions().size(), 1u);
  const Json ladder = martingale->submissions()[0].plan;
  // AI3's factor of 0.8 is shared between the plans instead of applied to both in full: 0.8 x 0.7
  // = 0.56 here and 0.8 x 0.3 = 0.24 for the add-on, together 0.8 again.
  EXPECT_DOUBLE_EQ(ladder["size_factor"].get<double>(), 0.56);
  EXPECT_EQ(ladder["direction_mode"], "two_way");
  EXPECT_EQ(ladder["hybrid_lineage"]["cycle_id"], cycle_id);
  const Json entry = trader->submissions()[0].plan;
  EXPECT_DOUBLE_EQ(entry["size_factor"].get<double>(), 0.8 * 0.3);
  EXPECT_EQ(entry["entry_type"], "LIMIT");
  EXPECT_EQ(entry["hybrid_lineage"]["strategy_origin"], "hybrid");
  EXPECT_EQ(entry["hybrid_lineage"]["ai1"]["summary"], "区间下沿支撑有效");

  // Role logs: one file per role, named by the cycle, with the route made after AI1.
  const Json ai1_log = read_log("ai1", cycle_id);
  EXPECT_EQ(ai1_log["cycle_id"], cycle_id);
  EXPECT_EQ(ai1_log["output"]["regime"], "RANGE");
  EXPECT_EQ(read_log("ai2", cycle_id)["output"]["execution"], "MARTINGALE_TWO_WAY");
  EXPECT_EQ(read_log("ai3", cycle_id)["input"]["ai2"]["cycle_id"], cycle_id);
  // Card and AI2 log must hold the same route. Storing the route from before AI1 in either place
  // would make the log disagree with what AI2 was told.
  EXPECT_EQ(read_log("ai2", cycle_id)["input"]["classifier"]["strategy_route"], card["strategy_route"]);
  EXPECT_EQ(engine->last_ai(1), card["ai1"]);
  EXPECT_EQ(engine->last_ai(3), card["ai3"]);
  EXPECT_FALSE(fs::exists(role_log("errors", cycle_id)));

  // AI1 sees the first route; AI2 the one made after AI1, and its constraints.
  const Json ai1_request = user_content(requests_for(HYBRID_AI1_MARKER).at(0));
  const Json ai2_request = user_content(requests_for(HYBRID_AI2_MARKER).at(0));
  EXPECT_EQ(ai1_request["instrument"], "XAUUSD");
  EXPECT_EQ(ai1_request["active_hybrid_activity"]["source"], "fresh_mt5_hybrid_ownership_snapshot");
  EXPECT_EQ(ai1_request["account_exposure"]["equity"], 10000.0);
  // An executor without feedback support leaves the key out. That differs from an executor whose
  // feedback cannot be read, for which the key is present with an empty list.
  EXPECT_FALSE(ai1_request.contains("recent_execution_feedback"));  // the executor offers none
  EXPECT_TRUE(ai1_request["deterministic_classifier"]["strategy_route"].is_object());
  EXPECT_EQ(ai2_request["deterministic_classifier"]["strategy_route"], card["strategy_route"]);
  EXPECT_EQ(ai2_request["planning_constraints"]["allowed_strategies"], card["strategy_route"]["allowed_strategies"]);
  EXPECT_EQ(ai2_request["planning_constraints"]["martingale_profit_target_policy"]["reference"], 5.0);
  for (const char* key : {"market_features", "hybrid_controls", "trader_plan_requirements", "time_and_news_context"})
    EXPECT_TRUE(ai1_request.contains(key)) << key;
  EXPECT_FALSE(ai1_request["market_features"].contains("m1"));
}

TEST_F(HybridCycle, ExecutionFeedbackEntersThePayloadOrAnEmptyListOnAReadError) {
  answer(range_ai1(), wait_ai2(), allow_ai3());
  // Of four entries the last three reach the prompt, in their given order: a is dropped and b, c
  // and d stay.
  martingale->set_feedback(Json::array({{{"code", "a"}}, {{"code", "b"}}, {{"code", "c"}}, {{"code", "d"}}}));
  run_cycle();
  EXPECT_EQ(user_content(requests_for(HYBRID_AI1_MARKER).back())["recent_execution_feedback"],
            Json::array({{{"code", "b"}}, {{"code", "c"}}, {{"code", "d"}}}));

  // The message makes the fake executor fail with a read error. The cycle goes on and AI1 is still
  // asked, with an empty list in place of the feedback.
  martingale->set_feedback(Json::array(), "unreadable level count");
  clock.advance(400);
  run_cycle();
  EXPECT_EQ(user_content(requests_for(HYBRID_AI1_MARKER).back())["recent_execution_feedback"], Json::array());

  // Any other failure is a failure of the input stage.
  martingale->set_feedback(Json::array(), "broken", true);
  clock.advance(400);
  const std::size_t before = requests_for(HYBRID_AI1_MARKER).size();
  // This failure ends the cycle before AI1, so the request count must not move and the engine
  // reports the service wait.
  const HybridEngineState s = run_cycle();
  EXPECT_EQ(s.mode, "HYBRID_AI_SERVICE_WAIT");
  EXPECT_EQ(requests_for(HYBRID_AI1_MARKER).size(), before);
}

TEST_F(HybridCycle, MarketOfAnotherSymbolOrNoneLeavesThePreviousCard) {
  // A normal cycle first leaves a card, so the loop can tell a kept card from one that was never
  // made.
  answer(range_ai1(), wait_ai2(), allow_ai3());
  run_cycle();
  const std::string first_card = (*engine->last_card())["cycle_id"];
  struct Case {
    std::optional<venues::MarketSnapshot> market;
  };
  venues::MarketSnapshot other = venues::MarketSnapshot::from_json(market_json);
  other.symbol = "EURUSD";
  venues::MarketSnapshot same_other_case = venues::MarketSnapshot::from_json(market_json);
  // Lower case is the one difference from the configured instrument, so the cycle at the end of
  // the test must run through to its WAIT.
  same_other_case.symbol = "xauusd";
  // The wrong symbol and the missing snapshot end alike: no request, no new card, and another try
  // 300 s after the current clock, not after the first cycle.
  for (const auto& market : {std::optional<venues::MarketSnapshot>(other), std::optional<venues::MarketSnapshot>()}) {
    bridge->set_market(market);
    clock.advance(400);
    const std::size_t requests = fake.request_count();
    const HybridEngineState s = run_cycle();
    EXPECT_EQ(s.mode, "HYBRID_AI_SERVICE_WAIT");
    EXPECT_EQ(s.message, "AI 服务暂不可用，系统将在下一轮重试");
    EXPECT_EQ((*engine->last_card())["cycle_id"], first_card);
    EXPECT_EQ(fake.request_count(), requests);
    EXPECT_DOUBLE_EQ(s.next_analysis_at, clock.now() + 300.0);
  }
  // The symbol is compared without case.
  bridge->set_market(same_other_case);
  clock.advance(400);
  EXPECT_EQ(run_cycle().mode, "HYBRID_WAIT");
}

TEST_F(HybridCycle, SwitchingOffDuringARoleStopsAtTheNextCheckpoint) {
  struct Case {
    std::string_view marker;  // the role during which the engine is switched off
    std::size_t ai2_calls, ai3_calls;
    bool card_stored;
  };
  // A role that is already being asked finishes, and the next one is not started. Card storage
  // follows AI3: a switch-off during that call still leaves a card, whereas an earlier one leaves
  // none. The first row has to stay first, because its check expects that AI1 was not asked at all
  // so far.
  const std::vector<Case> cases = {
      {"", 0, 0, false},  // during the input stage: no role is asked at all
      {HYBRID_AI1_MARKER, 0, 0, false},
      {HYBRID_AI2_MARKER, 1, 0, false},
      {HYBRID_AI3_MARKER, 1, 1, true},
  };
  for (const Case& c : cases) {
    fake.clear_script();
    answer(range_ai1(), ladder_ai2(), allow_ai3());
    engine.reset();
    // A fresh recorder per row keeps submissions from mixing. It is swapped in between the reset
    // and build(), so the new engine works with it.
    martingale = std::make_shared<testing::RecordingMartingaleExecutor>(journal);
    const std::size_t ai2_before = requests_for(HYBRID_AI2_MARKER).size();
    const std::size_t ai3_before = requests_for(HYBRID_AI3_MARKER).size();
    // Reading the execution feedback belongs to the input stage, which makes this hook the way to
    // switch off before any role is asked. It looks up engine when it runs, so it can be set
    // before build().
    if (c.marker.empty()) martingale->on_feedback = [this] { engine->disable(); };
    build();
    // The hook runs as a role's request goes out, so the engine is switched off while that cycle
    // is still waiting for the answer.
    before_request = [&](std::string_view prompt) {
      if (!c.marker.empty() && is_role(prompt, c.marker)) engine->disable();
    };
    engine->enable();
    // Taken after enable() and before the cycle. An interrupted cycle must leave this schedule
    // alone, and the stored card, if there is one, must lack a next analysis time too.
    const double next_before = engine->state().next_analysis_at;
    const HybridEngineState s = engine->refresh();
    before_request = nullptr;
    EXPECT_EQ(s.mode, "IDLE") << c.marker;
    EXPECT_EQ(s.message, "混合模式已关闭");
    EXPECT_EQ(requests_for(HYBRID_AI2_MARKER).size() - ai2_before, c.ai2_calls) << c.marker;
    EXPECT_EQ(requests_for(HYBRID_AI3_MARKER).size() - ai3_before, c.ai3_calls) << c.marker;
    EXPECT_TRUE(martingale->submissions().empty());
    EXPECT_EQ(engine->last_card() != nullptr, c.card_stored) << c.marker;
    EXPECT_DOUBLE_EQ(s.next_analysis_at, next_before);
    if (c.card_stored) {
      EXPECT_FALSE(engine->last_card()->contains("next_analysis_at"));
    }
    // The AI1 answer and its log stay whatever role was interrupted after it.
    EXPECT_EQ(engine->last_ai(1).is_object(), !c.marker.empty());
    if (c.marker.empty()) {
      EXPECT_TRUE(requests_for(HYBRID_AI1_MARKER).empty());
    }
  }
}

// By the time AI2's answer is used the engine is on again, so looking at the on/off state alone
// would miss the interruption. The cycle has to notice that it belongs to an earlier enabling and
// stop before AI3.
TEST_F(HybridCycle, DisableAndEnableDuringAnAnswerMakesTheCycleStaleToo) {
  answer(range_ai1(), ladder_ai2(), allow_ai3());
  build();
  before_request = [&](std::string_view prompt) {
    if (!is_role(prompt, HYBRID_AI2_MARKER)) return;
    engine->disable();
    engine->enable();
  };
  engine->enable();
  engine->refresh();
  EXPECT_TRUE(requests_for(HYBRID_AI3_MARKER).empty());
  EXPECT_TRUE(martingale->submissions().empty());
}

TEST_F(HybridCycle, SessionClosingAtACheckpointWaitsForTheNextSession) {
  struct Case {
    std::string_view marker;  // empty: the window closes at the end of the input stage
    std::string message;
    std::size_t ai1_calls, ai2_calls;
  };
  // One row per checkpoint: after the input stage, after AI1 and after AI2. Each has its own
  // message, and the counts show that the role under way was still asked but the following one was
  // not.
  const std::vector<Case> cases = {
      {"", "行情读取后进入时间过滤区间，本轮不调用AI", 0, 0},
      {HYBRID_AI1_MARKER, "AI1完成后进入时间过滤区间，本轮不继续调用AI2/AI3", 1, 0},
      {HYBRID_AI2_MARKER, "AI2完成后进入时间过滤区间，本轮不继续调用AI3", 1, 1},
  };
  for (const Case& c : cases) {
    fake.clear_script();
    answer(range_ai1(), ladder_ai2(), allow_ai3());
    // The row before moved the clock past the window, so it is set back to 08:00 Beijing. With the
    // end hour at 9 the cycle starts inside a window that has one hour left.
    clock.set(kNow);
    set_config([](foundation::Config& cfg) { cfg.trading_end_hour_beijing = 9; });
    const std::size_t ai1_before = requests_for(HYBRID_AI1_MARKER).size();
    const std::size_t ai2_before = requests_for(HYBRID_AI2_MARKER).size();
    engine.reset();
    martingale = std::make_shared<testing::RecordingMartingaleExecutor>(journal);
    // Closing the window means moving the clock 3660 s on, one minute past the end hour. The
    // settings stay the same, so the engine must compare the time again at a checkpoint and not
    // rely on its check at the start.
    auto close_window = [this] { clock.set(kNow + 3600.0 + 60.0); };  // 09:01 Beijing
    if (c.marker.empty()) martingale->on_feedback = close_window;
    build();
    before_request = [&](std::string_view prompt) {
      if (!c.marker.empty() && is_role(prompt, c.marker)) close_window();
    };
    engine->enable();
    const HybridEngineState s = engine->refresh();
    // The hook refers to locals of this loop pass, close_window among them, so it must be cleared
    // before the pass ends; a later request would otherwise call into variables that are gone.
    before_request = nullptr;
    EXPECT_EQ(s.mode, "SESSION_WAIT") << c.message;
    EXPECT_EQ(s.message, c.message);
    // The wait runs to the next opening instead of the usual 300 s. No card is stored in any of
    // the three rows, as none of them gets as far as AI3.
    EXPECT_DOUBLE_EQ(s.next_analysis_at, kNow + 86400.0);  // 08:00 the next day
    EXPECT_EQ(requests_for(HYBRID_AI1_MARKER).size() - ai1_before, c.ai1_calls);
    EXPECT_EQ(requests_for(HYBRID_AI2_MARKER).size() - ai2_before, c.ai2_calls);
    EXPECT_TRUE(requests_for(HYBRID_AI3_MARKER).empty());
    EXPECT_EQ(engine->last_card(), nullptr);
  }
}

TEST_F(HybridCycle, AiFailureLeavesTheFailureCardAndAnErrorsLog) {
  // The answer is valid JSON but an array, so it fails as a role answer rather than as a parse
  // error.
  answer(Json::array({1, 2}), ladder_ai2(), allow_ai3());  // AI1 answers no object
  const HybridEngineState s = run_cycle();
  EXPECT_EQ(s.mode, "HYBRID_AI_SERVICE_WAIT");
  ASSERT_TRUE(s.last_result);
  // AI1 supplied no regime, so the RANGE on the failure card comes from the classifier. The card
  // is complete enough to show, cannot execute, and is written unchanged to the errors log under
  // its cycle id.
  const Json& card = *s.last_result;
  EXPECT_EQ(card["execution"], "WAIT");
  EXPECT_EQ(card["can_execute"], false);
  EXPECT_EQ(card["regime"], "RANGE");
  EXPECT_EQ(card["error"], s.message);
  EXPECT_TRUE(card["classifier"].is_object());
  EXPECT_EQ(foundation::read_json_file(role_log("errors", card["cycle_id"])), card);
  EXPECT_DOUBLE_EQ(s.next_analysis_at, kNow + 300.0);
  EXPECT_EQ(s.runtime.execution, "WAIT");
  EXPECT_TRUE(requests_for(HYBRID_AI2_MARKER).empty());

  // A provider without a key fails AI1 before any request.
  save_provider("");
  // The saved provider now has an empty key. The result looks the same from outside as the bad
  // answer, and the unchanged request count shows that nothing was sent.
  clock.advance(400);
  const std::size_t before = fake.request_count();
  EXPECT_EQ(run_cycle().mode, "HYBRID_AI_SERVICE_WAIT");
  EXPECT_EQ(fake.request_count(), before);
}

// A breakout add-on as the primary plan is outside the range route: one repair.
Json breakout_ai2() {
  // The prices suit a short: the stop lies 1.4 above the entry and the target 3.2 below it. What
  // the engine objects to is the strategy kind, which the range route does not allow.
  return Json{{"execution", "TRADER"}, {"strategy_kind", "TRADER_BREAKOUT"}, {"direction", "SHORT"},
              {"entry_type", "STOP"}, {"confidence", 70}, {"reason", "跌破支撑追空"},
              {"plan", {{"entry_price", 2633.2}, {"trigger_price", 2633.2}, {"stop_price", 2634.6},
                        {"take_profit_price", 2630.0}}}};
}

TEST_F(HybridCycle, RepairCallIsAskedOnceAndItsAnswerIsHeldToTheSameGates) {
  struct Case {
    std::string name;
    Json corrected;
    std::function<void(foundation::Config&)> settings;
    std::string execution;
    std::function<void(Json ai2)> check;
  };
  // The add-on is removed so that the corrected answer consists of the ladder alone.
  Json two_way_no_add_on = ladder_ai2();
  two_way_no_add_on.erase("async_plans");
  // Three fates of a correction. An allowed ladder replaces the first answer and loses the
  // conflict mark. A second conflict becomes WAIT, keeps the first answer's fields and records
  // both conflicts in the reason. A two-way ladder with that setting off is reduced to one side,
  // as it would be without a repair.
  const std::vector<Case> cases = {
      {"accepted", two_way_no_add_on, [](foundation::Config&) {}, "MARTINGALE_TWO_WAY",
       [](Json ai2) {
         EXPECT_EQ(ai2["route_correction_attempted"], true);
         EXPECT_FALSE(ai2.contains("strategy_route_conflict"));
         // The governor shaped the corrected ladder, as it does a first answer.
         EXPECT_TRUE(ai2["martingale_risk_governor"].is_object());
         EXPECT_TRUE(ai2["pending_orders"].is_array());
       }},
      {"conflicts again", breakout_ai2(), [](foundation::Config&) {}, "WAIT",
       [](Json ai2) {
         EXPECT_EQ(ai2["execution"], "WAIT");
         EXPECT_EQ(ai2["strategy_kind"], "TRADER_BREAKOUT");  // the first answer stays
         EXPECT_TRUE(ai2.contains("strategy_route_conflict"));
         EXPECT_TRUE(ai2.contains("route_correction_conflict"));
         EXPECT_NE(ai2["reason"].get<std::string>().find("；修正后仍冲突："), std::string::npos);
       }},
      {"two-way switched off", two_way_no_add_on,
       [](foundation::Config& c) { c.hybrid_allow_two_way_martingale = false; }, "MARTINGALE_SINGLE",
       [](Json ai2) {
         // The correction is cut to a one-sided ladder like a first answer.
         EXPECT_EQ(ai2["reason"].get<std::string>().rfind("设置不允许双边马丁；", 0), 0u);
         EXPECT_TRUE(ai2["martingale_risk_governor"].is_object());
       }},
  };
  for (const Case& c : cases) {
    engine.reset();
    // Settings outlive a row, so two-way is switched on first and the row's own change is applied
    // over it.
    set_config([](foundation::Config& cfg) { cfg.hybrid_allow_two_way_martingale = true; });
    set_config(c.settings);
    answer(range_ai1(), breakout_ai2(), allow_ai3());
    const std::size_t before = requests_for(HYBRID_AI2_MARKER).size();
    int ai2_calls = 0;
    // Counts AI2 requests and swaps the script just before the second is answered. The counter
    // sits behind the role test, so requests for AI1 and AI3 do not advance it.
    before_request = [&](std::string_view prompt) {
      // The second AI2 request is the repair: it gets the corrected answer.
      if (is_role(prompt, HYBRID_AI2_MARKER) && ++ai2_calls == 2) answer(range_ai1(), c.corrected, allow_ai3());
    };
    clock.set(kNow);
    build();
    // Keeps the executors out of it: the accepted ladder stays on the card to be inspected instead
    // of being sent.
    engine->set_analysis_only(true);
    run_cycle();
    before_request = nullptr;
    // Exactly two requests, also in the row whose correction conflicts again: a failed repair is
    // not tried a second time. The repair request names the conflicting strategy and leaves out
    // the planning constraints.
    EXPECT_EQ(requests_for(HYBRID_AI2_MARKER).size() - before, 2u) << c.name;
    const Json repair = user_content(requests_for(HYBRID_AI2_MARKER).back());
    EXPECT_FALSE(repair.contains("planning_constraints"));
    EXPECT_NE(repair["route_conflict"].get<std::string>().find("TRADER_BREAKOUT"), std::string::npos) << c.name;
    const Json card = *engine->last_card();
    EXPECT_EQ(card["execution"], c.execution) << c.name;
    c.check(card["ai2"]);
  }
}

TEST_F(HybridCycle, ConfidenceFloorFollowsTheFrequency) {
  struct Case {
    std::string frequency;
    Json confidence;
    std::string execution;
  };
  // The same 55 fails at medium and passes at high. A value of 0.9 is taken as it stands and not
  // as 90 %, so it fails even at continuous. A null here means that the answer has no confidence,
  // and then no floor is applied.
  for (const Case& c : std::vector<Case>{{"medium", 55, "WAIT"}, {"high", 55, "MARTINGALE_TWO_WAY"},
                                         {"continuous", 0.9, "WAIT"}, {"medium", nullptr, "MARTINGALE_TWO_WAY"}}) {
    Json ai2 = ladder_ai2();
    ai2.erase("async_plans");
    if (c.confidence.is_null()) ai2.erase("confidence");
    else ai2["confidence"] = c.confidence;
    answer(range_ai1(), ai2, allow_ai3());
    set_config([&](foundation::Config& cfg) { cfg.hybrid_trade_frequency = c.frequency; });
    engine.reset();
    clock.set(kNow);
    build();
    engine->set_analysis_only(true);
    run_cycle();
    const Json card = *engine->last_card();
    EXPECT_EQ(card["execution"], c.execution) << c.frequency << " " << c.confidence;
    if (c.execution == "WAIT") {
      // Finding the text at position 0 checks that the floor's note is put in front of the reason;
      // what followed it is not replaced.
      EXPECT_EQ(card["ai2"]["reason"].get<std::string>().rfind("当前频率要求的信心度门槛未达到；", 0), 0u);
    }
  }
}

TEST_F(HybridCycle, EmptyBundleSkipsAi3AndKeepsTheAlertAndWait) {
  struct Case {
    std::string frequency;
    Json extra;
    double delay;
    std::optional<double> alert;
  };
  // The wait is converted to seconds and bounded: 120 minutes give 7200 s, while 0.5 minutes would
  // be 30 s and is raised to 60. At continuous even 120 minutes give 60 s. An alert may come as an
  // object or as a bare review price.
  const std::vector<Case> cases = {
      {"medium", {{"wait_minutes", 120}, {"price_alert", {{"price", 2350}, {"direction", "above"}}}}, 7200, 2350.0},
      {"medium", {{"wait_minutes", 0.5}, {"review_at_price", 2001}}, 60, 2001.0},
      {"continuous", {{"wait_minutes", 120}}, 60, std::nullopt},
  };
  for (const Case& c : cases) {
    answer(range_ai1(), wait_ai2(c.extra), allow_ai3());
    set_config([&](foundation::Config& cfg) { cfg.hybrid_trade_frequency = c.frequency; });
    engine.reset();
    clock.set(kNow);
    build();
    const HybridEngineState s = run_cycle();
    EXPECT_EQ(s.mode, "HYBRID_WAIT");
    EXPECT_EQ(s.message, "混合模式分析完成：RANGE / WAIT；本轮未满足受保护执行条件");
    EXPECT_TRUE(requests_for(HYBRID_AI3_MARKER).empty());
    const Json& card = *s.last_result;
    // AI3 is not asked, yet the card still carries an ai3 block that says so and refuses. Readers
    // of the card need no special case for a missing verdict.
    EXPECT_EQ(card["ai3"]["review_skipped"], true);
    EXPECT_EQ(card["ai3"]["allow"], false);
    EXPECT_DOUBLE_EQ(s.next_analysis_at, kNow + c.delay) << c.extra.dump();
    EXPECT_EQ(s.price_alert.has_value(), c.alert.has_value());
    if (s.price_alert) {
      EXPECT_DOUBLE_EQ(s.price_alert->price, *c.alert);
    }
    if (c.extra.contains("price_alert")) {
      // AI2 wrote the direction in lower case; the engine's state holds it in upper case.
      EXPECT_EQ(s.price_alert->direction, "ABOVE");
    }
    // The WAIT without reason takes the route's reasons.
    EXPECT_FALSE(card["ai2"]["reason"].get<std::string>().empty());
  }
}

TEST_F(HybridCycle, AnalysisOnlyAsksAi3ButHandsNothingOver) {
  answer(range_ai1(), ladder_ai2(), allow_ai3());
  build();
  // Changed after build(), so the running engine has to pick the setting up by itself. AI3 is
  // still asked and allows the plans, but can_execute is false and neither executor is called.
  set_config([](foundation::Config& c) { c.analysis_only = true; });
  const HybridEngineState s = run_cycle();
  EXPECT_EQ(s.mode, "HYBRID_ANALYSIS_ONLY");
  EXPECT_EQ(s.message, "混合模式分析完成：RANGE / MARTINGALE_TWO_WAY；当前仅分析，不下单");
  EXPECT_EQ(requests_for(HYBRID_AI3_MARKER).size(), 1u);
  EXPECT_EQ((*s.last_result)["can_execute"], false);
  EXPECT_EQ((*s.last_result)["analysis_only"], true);
  EXPECT_TRUE(martingale->submissions().empty());
  EXPECT_TRUE(trader->submissions().empty());
}

TEST_F(HybridCycle, Ai3VerdictIsHeldToTheBudgetAndItsNarrowOverrides) {
  // The pullback add-on is turned into a primary plan with its own prices: entry 2633.7, stop 1.8
  // below, target 3.8 above. Without an add-on beside it, the size factor is not split.
  Json pullback_primary = pullback_add_on();
  pullback_primary["plan"] = {{"entry_price", 2633.7}, {"trigger_price", 2633.7}, {"stop_price", 2631.9},
                              {"take_profit_price", 2637.5}};
  Json ladder = ladder_ai2();
  ladder.erase("async_plans");
  struct Case {
    std::string name;
    Json ai2, ai3;
    bool allowed;
    double size_factor;
  };
  // A stated loss of 250 blocks the single trade but not the ladder, which is judged with its
  // total stop; 150 passes for the trade. A factor of 0 must not be replaced by a default. A
  // refusal based just on missing stop and target prices is overturned for a ladder, since the
  // executor sets those.
  const std::vector<Case> cases = {
      {"trader over budget", pullback_primary, allow_ai3(1.0, 250), false, 0.0},
      {"trader within budget", pullback_primary, allow_ai3(1.0, 150), true, 1.0},
      {"ladder with the total stop", ladder, allow_ai3(1.0, 250), true, 1.0},
      {"size factor 0 stays 0", ladder, allow_ai3(0.0, 10), true, 0.0},
      {"executor-owned prices", ladder,
       Json{{"allow", false}, {"size_factor", 0}, {"max_loss", 10},
            {"risk_reasons", {"AI2未提供止损价和止盈价"}}, {"reason", "缺少止损和止盈"}},
       true, 0.0},  // allowed, AI3's own factor kept: the executors refuse a factor of 0
  };
  for (const Case& c : cases) {
    answer(range_ai1(), c.ai2, c.ai3);
    engine.reset();
    martingale = std::make_shared<testing::RecordingMartingaleExecutor>(journal);
    trader = std::make_shared<testing::RecordingTraderExecutor>(journal);
    clock.set(kNow);
    build();
    const HybridEngineState s = run_cycle();
    const Json& ai3 = (*s.last_result)["ai3"];
    EXPECT_EQ(ai3["allow"], c.allowed) << c.name;
    EXPECT_DOUBLE_EQ(ai3["size_factor"].get<double>(), c.size_factor) << c.name;
    // Counts both recorders together, so an allowed plan must arrive exactly once whichever
    // executor it belongs to. A factor of 0 is handed over too.
    const std::size_t handed = martingale->submissions().size() + trader->submissions().size();
    EXPECT_EQ(handed, c.allowed ? 1u : 0u) << c.name;
    if (!c.allowed) {
      EXPECT_EQ(s.mode, "HYBRID_WAIT");
    }
  }
}

TEST_F(HybridCycle, ExtremeRiskNeverReachesAnExecutor) {
  Json snapshot = market_json;
  snapshot["bid"] = 0;  // no executable quote: the classifier blocks
  snapshot["ask"] = 0;
  bridge->set_market(venues::MarketSnapshot::from_json(snapshot));
  answer(range_ai1(), ladder_ai2(), allow_ai3());
  const HybridEngineState s = run_cycle();
  // AI1 answered RANGE, but the card shows EXTREME_RISK for AI1 as well: the classifier's block
  // overrides the role's regime. AI2's ladder is turned into WAIT, and the next look comes after
  // 180 s, sooner than the usual 300.
  const Json& card = *s.last_result;
  EXPECT_EQ(card["regime"], "EXTREME_RISK");
  EXPECT_EQ(card["ai1"]["regime"], "EXTREME_RISK");
  EXPECT_EQ(card["execution"], "WAIT");
  EXPECT_TRUE(martingale->submissions().empty());
  EXPECT_TRUE(trader->submissions().empty());
  EXPECT_DOUBLE_EQ(s.next_analysis_at, kNow + 180.0);
}

TEST_F(HybridCycle, FailedHandOverIsRecordedUntilAPlanIsPlaced) {
  answer(range_ai1(), ladder_ai2(), allow_ai3());
  build();
  // Both plans are refused. The card shows a fixed sentence for each instead of the raw text, and
  // the failure kept in the state is the first plan's.
  martingale->queue_refusal("层距 1.2 超过结构上限");
  trader->queue_refusal("invalid price");
  HybridEngineState s = run_cycle();
  EXPECT_EQ(s.mode, "HYBRID_EXECUTION_FAILED");
  EXPECT_EQ(s.message, "混合模式本轮计划未提交：挂单层距超过当前短线结构上限，未提交计划");
  EXPECT_EQ(s.last_execution_failure, "挂单层距超过当前短线结构上限，未提交计划") << s.last_result->dump();
  EXPECT_DOUBLE_EQ(s.last_execution_failure_at, kNow);
  const Json& card = *s.last_result;
  EXPECT_EQ(card["can_execute"], false);
  EXPECT_EQ(card["execution_error"], s.last_execution_failure);
  EXPECT_EQ(card["plan_results"][1]["message"], "最新报价或经纪商最小挂单距离拒绝计划，等待重新校验");
  EXPECT_EQ(card["failed_plan_count"], 2);

  // The next cycle carries the failure in its pipeline messages; an own ladder
  // already working is no new placement and leaves the failure standing.
  hybrid::HybridExecutorResult monitoring;
  // Success here means that a ladder is already being watched, not that one was placed. It has to
  // count as not executed, and must not clear the stored failure.
  monitoring.success = true;
  monitoring.mode = "AI_PENDING_MONITORING";
  monitoring.message = "已有自有混合马丁阶梯";
  martingale->queue(monitoring);
  trader->queue_refusal("not enough margin");
  std::vector<std::string> pipeline;
  // Records the state message at each request. The first entry is the one shown while AI1 is being
  // asked, before this cycle can produce a failure of its own, so the text found there comes from
  // the previous cycle.
  before_request = [&](std::string_view) { pipeline.push_back(engine->state().message); };
  clock.advance(400);
  s = engine->refresh();
  ASSERT_FALSE(pipeline.empty());
  EXPECT_NE(pipeline[0].find("；上一轮未提交：挂单层距超过当前短线结构上限，未提交计划"), std::string::npos);
  // The refused add-on is the failure shown, not the ladder that was already there.
  EXPECT_EQ(s.last_execution_failure, "账户保证金不足以安全提交计划");
  EXPECT_EQ((*s.last_result)["plan_results"][0]["executed"], false);
  EXPECT_EQ((*s.last_result)["plan_results"][0]["ladder_already_active"], true);
  EXPECT_EQ(s.mode, "HYBRID_EXECUTION_FAILED");  // the refused add-on is a real failure

  // Only the existing ladder: nothing new, no failure recorded. The controller
  // says so with its own flag and no success at all.
  hybrid::HybridExecutorResult managing = monitoring;
  managing.success = false;
  managing.managing_existing = true;
  martingale->queue(managing);
  trader->queue(Json{{"success", false}, {"mode", "X"}});
  // Without the add-on there is just the existing ladder to report. The cycle ends as an ordinary
  // wait, and the margin failure of the cycle before stays, because still nothing new was placed.
  Json ladder_only = ladder_ai2();
  ladder_only.erase("async_plans");
  answer(range_ai1(), ladder_only, allow_ai3());
  clock.advance(400);
  s = engine->refresh();
  EXPECT_EQ(s.mode, "HYBRID_WAIT");
  EXPECT_EQ(s.message, "混合模式本轮未新增挂单：已有自有混合马丁阶梯");
  EXPECT_EQ(s.last_execution_failure, "账户保证金不足以安全提交计划");

  // A placed ladder clears it.
  clock.advance(400);
  // No answer is queued for the ladder now, so the fake executor places it. That first real
  // placement is what resets both the failure text and its time.
  s = engine->refresh();
  EXPECT_EQ(s.mode, "HYBRID_EXECUTING");
  EXPECT_EQ(s.last_execution_failure, "");
  EXPECT_DOUBLE_EQ(s.last_execution_failure_at, 0.0);
}

TEST_F(HybridCycle, BridgeOfflineBeforeTheFirstPlanSubmitsNothing) {
  answer(range_ai1(), ladder_ai2(), allow_ai3());
  build();
  // The account goes offline while AI3 is being asked, after the cycle has already read it as
  // online. The state must therefore be read again right before the hand-over.
  before_request = [&](std::string_view prompt) {
    if (!is_role(prompt, HYBRID_AI3_MARKER)) return;
    venues::AccountState offline = hybrid_account();
    offline.online = false;
    bridge->set_state(offline);
  };
  const HybridEngineState s = run_cycle();
  const Json& card = *s.last_result;
  // The first plan names the cause and the second one is stopped because of it, without a check of
  // its own. The card's message keeps the exact wording, while execution_error and the state use
  // the general sentence.
  EXPECT_EQ(card["plan_results"][0]["message"], "执行前MT5桥接离线，未提交计划");
  EXPECT_EQ(card["plan_results"][1]["message"], "MT5账户状态已变化，未继续提交后续计划");
  EXPECT_EQ(card["message"], "执行前MT5桥接离线，未提交计划");
  EXPECT_EQ(card["can_execute"], false);
  EXPECT_EQ(card["execution_error"], "MT5 桥接状态暂不可用，系统将在下一轮重试");
  EXPECT_EQ(s.message, "混合模式本轮计划未提交：MT5 桥接状态暂不可用，系统将在下一轮重试");
  EXPECT_TRUE(martingale->submissions().empty());
  EXPECT_DOUBLE_EQ(card["next_analysis_at"].get<double>(), kNow + 300.0);
}

TEST_F(HybridCycle, ScopeFollowsTheOnlineAccountAndTheFrequency) {
  answer(range_ai1(), wait_ai2(), allow_ai3());
  run_cycle();
  // The folder name is made from server and login, so two logins on one server do not share logs
  // or state.
  EXPECT_EQ(engine->scope()->account(), "mt5_demo-server_51234567");
  EXPECT_EQ(engine->scope()->profile(), "medium");

  // Another account logs in, same frequency: its own folders.
  venues::AccountState other = hybrid_account();
  other.login = "777";
  // The same engine goes on running; the new login is noticed in the next cycle, whose AI1 log
  // must already lie under the new root.
  bridge->set_state(other);
  clock.advance(400);
  run_cycle();
  EXPECT_EQ(engine->scope()->account(), "mt5_demo-server_777");
  const std::string cycle_id = (*engine->last_card())["cycle_id"];
  EXPECT_TRUE(fs::exists(engine->scope()->log_root() / "ai1" / (cycle_id + ".json")));

  // Written in upper case to show that the profile name is put in lower case before it becomes
  // part of a path.
  set_config([](foundation::Config& c) { c.hybrid_trade_frequency = "HIGH"; });
  clock.advance(400);
  run_cycle();
  EXPECT_EQ(engine->scope()->profile(), "high");
  EXPECT_NE(engine->scope()->log_root().string().find("profiles/high"), std::string::npos);
}

}  // namespace
}  // namespace qv::hybrid::test
