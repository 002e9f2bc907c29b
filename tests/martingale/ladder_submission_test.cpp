// The AI-pending ladder from the AI plan to the venue: the submission gates,
// the build on the tick grid, the risk fit, placement through the in-memory
// bridge, rollback, and the plan record the controller keeps.
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "martingale/ai_fixture.h"
#include "martingale/ladder_plan.h"
#include "martingale/prompts.h"
#include "rules/martingale_ai_pending.h"
#include "support/fake_ai_provider.h"

namespace qv::martingale::test {
namespace {

namespace fs = std::filesystem;
using Outcome = qv::testing::FakeLadderBridge::PlaceOutcome;

// Fixture that starts a test at the submission step. ready() brings up a live controller and
// submit() plants the AI2 plan where the controller looks for it, so a test needs no AI1 or AI2
// round trip unless the submission itself asks for a completion. The clock, the bridge, the quote
// and the fake provider come from the base fixture, and the tests script them before they call
// submit().
class LadderSubmissionTest : public AiPendingLadderTest {
 protected:
  // Ticks that supervise only: no analysis falls due.
  void tick_without_analysis(Controller& c) {
    // The due time moves 3600 seconds ahead of the test clock before the refresh. Without this the
    // refresh could start an analysis and change the plan or the mode that the test is about to
    // check.
    c.update_state([&](RuntimeState& s) { s.next_analysis_at = clock.now() + 3600; });
    c.refresh();
  }

  // A live controller with automation on and no tick pending.
  Controller& ready() {
    Controller& c = live();
    c.enable_smart();
    // The submission is called directly, without the analysis that would have left an AI1 answer
    // behind, so a range answer is planted here.
    ai->set_last_ai1(Json::parse(kAi1Range));
    return c;
  }

  void submit(Controller& c, const Json& plan, const Decision& decision = Decision(kAllowEa, 30, "区间", 80)) {
    // The plan is not an argument of the submission; the controller takes it from the provider's
    // last AI2 answer, so this must come before the call. The decision is passed separately, which
    // lets a test pair a complete plan with a pause.
    ai->set_last_ai2(plan);
    c._run_ai_pending_submission(quote, decision, std::nullopt, std::nullopt);
  }
};

// The creation invariants, checked against the orders the venue received.
void expect_plan_matches_orders(const Json& plan, const std::vector<venues::MartingalePlaceArgs>& orders,
                                double bid, double ask, double start, double multiplier) {
  // The typed parse comes first because the lines below index the raw JSON and rely on its shape.
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_NO_THROW(MartingalePlan::from_json(plan));
  ASSERT_TRUE(plan["sides"].is_object());
  ASSERT_FALSE(plan["sides"].empty());
  std::size_t total = 0;
  // The index runs on across the sides and is not reset for the second one. The venue must
  // therefore have received the orders in the order in which the plan lists its sides, and from
  // the first level outwards within a side.
  std::size_t order_index = 0;
  for (const auto& [side, sp] : plan["sides"].items()) {
    const Json& levels = sp["levels"];
    ASSERT_EQ(plan["submitted_levels_by_side"][side], levels.size());
    total += levels.size();
    const double stop = sp["remote_stop"].get<double>();
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const double price = levels[i]["price"].get<double>();
      const double volume = levels[i]["volume"].get<double>();
      if (i > 0) {
        const double prev = levels[i - 1]["price"].get<double>();
        // The comparison is strict, so two levels at one price fail. A LONG ladder steps down from
        // the quote and a SHORT ladder steps up.
        EXPECT_TRUE(side == "LONG" ? price < prev : price > prev) << side << " level " << i;
      }
      EXPECT_DOUBLE_EQ(levels[i]["stop_loss"].get<double>(), stop);
      EXPECT_TRUE(on_grid(price, "0.01")) << price;
      EXPECT_TRUE(on_grid(volume, "0.01")) << volume;
      // An upper bound and not an equality, because the risk fit and the volume grid may make a
      // level smaller. With a start of 0.02 and a multiplier of 1.5 the third level may be at most
      // 0.045, which the 0.01 grid turns into 0.04. The 1e-9 absorbs floating-point error.
      EXPECT_LE(volume, start * std::pow(multiplier, static_cast<double>(i)) + 1e-9);
      EXPECT_GE(volume, 0.01);
      ASSERT_LT(order_index, orders.size());
      const auto& order = orders[order_index++];
      EXPECT_EQ(order.side, side);
      EXPECT_EQ(order.entry_type, "LIMIT");
      EXPECT_DOUBLE_EQ(order.price, price);
      EXPECT_DOUBLE_EQ(order.volume, volume);
      EXPECT_DOUBLE_EQ(order.stop_loss, stop);
      // The orders of a side share the first target price, whatever their level. The plan holds
      // one target per possible fill count, which is why the array is as long as the ladder.
      EXPECT_DOUBLE_EQ(order.take_profit, sp["target_prices_by_filled_count"][0].get<double>());
      EXPECT_EQ(order.plan_id, plan["plan_id"]);
    }
    // A stop of zero means the side carries none, so there is nothing to compare. Otherwise the
    // stop must lie beyond the farthest level, or it could be hit before the ladder had filled.
    if (stop > 0) {
      const double last = levels.back()["price"].get<double>();
      EXPECT_TRUE(side == "LONG" ? stop < last : stop > last);
    }
    EXPECT_EQ(sp["target_prices_by_filled_count"].size(), levels.size());
  }
  EXPECT_EQ(plan["submitted_total"], total);
  EXPECT_EQ(orders.size(), total);
  // The cancel band must enclose the current quote strictly on both sides. A bound at or inside
  // the quote would have the fresh plan meet its own cancel condition at once.
  EXPECT_LT(plan["cancel_if_below"].get<double>(), bid);
  EXPECT_GT(plan["cancel_if_above"].get<double>(), ask);
  EXPECT_GE(plan["authorization_deadline"].get<double>(), plan["first_fill_deadline"].get<double>());
  // The AI4 review has to fall at least 60 seconds before the first-fill deadline, so that it can
  // still act on a ladder that waits for its first fill.
  EXPECT_LE(plan["next_ai4_review_at"].get<double>(), plan["first_fill_deadline"].get<double>() - 60);
}

TEST_F(LadderSubmissionTest, TickAnalysesAndPlacesALadderThatEqualsTheVenueOrders) {
  // This test takes the whole route through refresh(), so both roles need an answer. The fake
  // provider picks it by the marker found in the prompt, which keeps the answers apart whatever
  // order the calls come in.
  fake.answer_for_prompt(std::string(MARKET_ROLE_MARKER), kAi1Range);
  fake.answer_for_prompt(std::string(CONTROL_ROLE_MARKER), ai2_plan(long_prices(5)).dump());
  Controller& c = live();
  c.enable_smart();
  c.refresh();
  // The analysis may still be running when refresh() returns. The state is read after the busy
  // flag drops; an earlier read could see a plan that is half way to the venue.
  wait_until([&] { return !c.state().analysis_busy; }, 20);
  const RuntimeState s = c.state();
  ASSERT_EQ(s.mode, mode::kAiPendingActive) << s.message;
  ASSERT_TRUE(s.martingale_plan.has_value());
  // The last two arguments repeat the start volume and the volume multiplier of the fixture's
  // settings. Change them together with those settings.
  expect_plan_matches_orders(*s.martingale_plan, bridge->placed_orders(), quote.bid, quote.ask, 0.02, 1.5);
  EXPECT_EQ((*s.martingale_plan)["risk_limit_source"], "legacy_high_drawdown_safe_exit");
  EXPECT_NE(s.message.find("AI挂单计划已提交MT5：共"), std::string::npos);
  ASSERT_TRUE(s.trading_until.has_value());
  EXPECT_DOUBLE_EQ(*s.trading_until, (*s.martingale_plan)["authorization_deadline"].get<double>());
  // Each placed level left its request and its acknowledgement.
  const Json& events = (*s.martingale_plan)["lifecycle_events"];
  // Two events per order: five accepted orders give ten. Requests and acknowledgements alternate,
  // so event 1 answers event 0 and names its id as the request.
  EXPECT_EQ(events.size(), 2 * bridge->placed_orders().size());
  EXPECT_EQ(events[1]["detail"]["request_id"], events[0]["event_id"]);
  EXPECT_FALSE(s.analysis_busy);
}

// An AI2 plan without levels is not refused outright; the controller sends one more prompt under
// the pending-plan role and places what comes back. The request count can be exactly 1 because
// submit() skips the AI1 and AI2 calls.
TEST_F(LadderSubmissionTest, PlanWithoutLevelsIsCompletedByAi2) {
  Json completed = ai2_plan(long_prices(4));
  fake.answer_for_prompt(std::string(PENDING_PLAN_ROLE_MARKER), completed.dump());
  Controller& c = ready();
  Json empty = ai2_plan({});
  submit(c, empty);
  const RuntimeState s = c.state();
  EXPECT_EQ(s.mode, mode::kAiPendingActive) << s.message;
  EXPECT_EQ(fake.request_count(), 1u);  // the one completion call
  EXPECT_EQ(bridge->placed_orders().size(), 4u);
}

// The completion may also decide to wait. Its duration of 0 minutes is raised to 60 seconds, since
// a due time of now would bring the next analysis on the very next tick.
TEST_F(LadderSubmissionTest, CompletionThatWaitsSchedulesAtLeastAMinute) {
  fake.answer_for_prompt(std::string(PENDING_PLAN_ROLE_MARKER),
                         R"({"action": "PAUSE_EA", "duration_minutes": 0, "reason": "等待结构"})");
  Controller& c = ready();
  submit(c, ai2_plan({}));
  const RuntimeState s = c.state();
  EXPECT_EQ(s.mode, mode::kAiPendingWait);
  EXPECT_NE(s.message.find("等待结构"), std::string::npos);
  EXPECT_NEAR(s.next_analysis_at, clock.now() + 60, 1e-6);
  EXPECT_TRUE(bridge->placed_orders().empty());
}

// A ladder goes in whole or not at all. Three place calls mean that levels four and five were
// never sent after the refusal. One cancel call is enough for the two resting orders because the
// cancel works on a side and not on a single order.
TEST_F(LadderSubmissionTest, RefusedThirdLevelRollsBackTheFirstTwo) {
  Controller& c = ready();
  bridge->script_places({Outcome::kAccept, Outcome::kAccept, Outcome::kRefuse});
  submit(c, ai2_plan(long_prices(5)));
  const RuntimeState s = c.state();
  EXPECT_FALSE(s.martingale_plan.has_value());
  EXPECT_EQ(s.mode, mode::kAnalyzing);
  EXPECT_NE(s.message.find("挂单计划未通过最终校验或整组提交失败：invalid price"), std::string::npos) << s.message;
  EXPECT_EQ(bridge->count("place"), 3);
  EXPECT_EQ(bridge->count("cancel"), 1);
  EXPECT_EQ(bridge->current().martingale_ai.side("long").orders, 0);
}

// Each order sent leaves one line with its outcome: placed, refused with the
// venue's reason, or unanswered.
TEST_F(LadderSubmissionTest, EveryOrderSentIsLoggedWithItsOutcome) {
  struct Case {
    std::vector<Outcome> script;
    int placed, refused, unanswered;
  } cases[] = {
      {{Outcome::kAccept, Outcome::kAccept, Outcome::kRefuse}, 2, 1, 0},
      {{Outcome::kAccept, Outcome::kNoAckLost}, 1, 0, 1},
  };
  // The ring must hold more lines than the test produces. Once it wrapped, its size would stop
  // growing and the index kept in seen would skip new lines.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
  // The logger is set before ready() brings up the controller, so that the controller writes to
  // this sink.
  logger = std::make_shared<spdlog::logger>("orders", sink);
  logger->set_level(spdlog::level::info);
  Controller& c = ready();
  std::size_t seen = 0;
  // Both scripts run on one controller, so the second also shows that a rolled-back ladder leaves
  // it able to submit again. The sink keeps the lines of the first run, and seen marks where the
  // second begins.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.placed);
    bridge->script_places(k.script);
    submit(c, ai2_plan(long_prices(5)));
    ASSERT_EQ(bridge->current().martingale_ai.side("long").orders, 0) << "rolled back";
    const auto lines = sink->last_formatted();
    int placed = 0, refused = 0, unanswered = 0;
    for (std::size_t i = seen; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      // The comparison yields 0 or 1, so a line adds at most one to a counter. The refused count
      // needs both texts on the same line: the side and the venue's reason.
      placed += line.find("Martingale order placed side=LONG price=") != std::string::npos;
      refused += line.find("Martingale order refused side=LONG") != std::string::npos &&
                 line.find("invalid price") != std::string::npos;
      unanswered += line.find("Martingale order unanswered and not in the bridge view side=LONG") != std::string::npos;
    }
    seen = lines.size();
    EXPECT_EQ(placed, k.placed);
    EXPECT_EQ(refused, k.refused);
    EXPECT_EQ(unanswered, k.unanswered);
  }
  // The controller goes first, so it cannot outlive the test's own hold on the logger it writes
  // to.
  controller.reset();
  logger.reset();
}

TEST_F(LadderSubmissionTest, FillDuringPlacementIsClosedOnRollback) {
  Controller& c = ready();
  // The hook edits the venue's account while an order is being placed and turns the first resting
  // order into a position. Its test for zero positions makes it act once; later orders stay as the
  // bridge left them.
  bridge->on_place([](venues::AccountState& a, const venues::MartingalePlaceArgs&) {
    // The first order fills at once.
    if (a.martingale_ai.side("long").positions == 0) {
      a.martingale_ai.raw["long_orders"] = 0;
      a.martingale_ai.raw["long_positions"] = 1;
    }
  });
  bridge->script_places({Outcome::kAccept, Outcome::kRefuse});
  submit(c, ai2_plan(long_prices(5)));
  // A cancel cannot take back a filled order, so the rollback has to close the side as well. The
  // result is the same as for a ladder that never filled: no plan, and back to analysing.
  EXPECT_EQ(bridge->count("close_side"), 1);
  EXPECT_FALSE(c.state().martingale_plan.has_value());
  EXPECT_EQ(c.state().mode, mode::kAnalyzing);
}

TEST_F(LadderSubmissionTest, FailedCancelLeavesAPlanAndASafetyLockUntilTheVenueIsClear) {
  Controller& c = ready();
  bridge->script_places({Outcome::kAccept, Outcome::kAccept, Outcome::kRefuse});
  // With the cancels refused the rollback cannot finish, and two orders stay at the venue. The
  // controller must then keep a valid plan holding just those two levels, since dropping it would
  // leave live orders that no tick looks after.
  bridge->set_side_result(false);  // every cancel refused
  submit(c, ai2_plan(long_prices(5)));
  RuntimeState s = c.state();
  EXPECT_EQ(s.mode, mode::kSafetyLock);
  EXPECT_NE(s.message.find("LONG:"), std::string::npos) << s.message;
  ASSERT_TRUE(s.martingale_plan.has_value());
  EXPECT_TRUE(plan_shape_fault(*s.martingale_plan).empty());
  EXPECT_EQ((*s.martingale_plan)["sides"]["LONG"]["levels"].size(), 2u);

  // The tick keeps cancelling; once the venue takes the cancel the plan ends.
  const int cancels = bridge->count("cancel");
  tick_without_analysis(c);
  EXPECT_GT(bridge->count("cancel"), cancels);
  EXPECT_TRUE(c.state().martingale_plan.has_value());
  bridge->set_side_result(true);
  tick_without_analysis(c);
  EXPECT_FALSE(c.state().martingale_plan.has_value());
  EXPECT_EQ(bridge->current().martingale_ai.side("long").orders, 0);
}

TEST_F(LadderSubmissionTest, CancelWhoseAnswerIsLostCountsOnceTheVenueShowsNothing) {
  Controller& c = ready();
  bridge->script_places({Outcome::kAccept, Outcome::kRefuse});
  // Here the cancel takes effect and only its answer is lost. The controller judges by the orders
  // the venue shows: none are left, so it ends in the normal failed state and not in the safety
  // lock of the previous test.
  bridge->set_side_answer_lost(true);
  submit(c, ai2_plan(long_prices(4)));
  const RuntimeState s = c.state();
  EXPECT_EQ(s.mode, mode::kAnalyzing) << s.message;
  EXPECT_FALSE(s.martingale_plan.has_value());
  EXPECT_EQ(bridge->current().martingale_ai.side("long").orders, 0);
}

TEST_F(LadderSubmissionTest, UnacknowledgedOrderIsSettledFromTheBridgeView) {
  {
    Controller& c = ready();
    // The order landed although its acknowledgement did not come. The controller finds it in the
    // bridge view, counts it as placed and goes on. Four place calls for four levels prove that it
    // was not sent twice; the two levels past the end of the script are accepted by default.
    bridge->script_places({Outcome::kAccept, Outcome::kNoAckLanded});
    submit(c, ai2_plan(long_prices(4)));
    const RuntimeState s = c.state();
    EXPECT_EQ(s.mode, mode::kAiPendingActive) << s.message;
    EXPECT_EQ(bridge->count("place"), 4);  // nothing resent
    EXPECT_EQ(bridge->placed_orders().size(), 4u);
  }
  // A new setup resets the call counts and the venue. The braces end the life of the first
  // controller reference, which must not be used after this line.
  fresh();
  {
    Controller& c = ready();
    // The order is missing from the bridge view, so it counts as failed. The place count stays at
    // 2 because the ladder stops there, and one cancel removes the first level.
    bridge->script_places({Outcome::kAccept, Outcome::kNoAckLost});
    submit(c, ai2_plan(long_prices(4)));
    const RuntimeState s = c.state();
    EXPECT_FALSE(s.martingale_plan.has_value());
    EXPECT_EQ(bridge->count("place"), 2);
    EXPECT_EQ(bridge->count("cancel"), 1);
    EXPECT_EQ(bridge->current().martingale_ai.side("long").orders, 0);
  }
}

TEST_F(LadderSubmissionTest, GatesStopTheSubmissionWithoutOrders) {
  struct Case {
    const char* name;
    std::function<void(Controller&)> arrange;
    const char* mode;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"login changed during the AI call",
       [&](Controller&) {
         // The change is made after ready(), so the controller has already seen login 1001 or
         // whatever the fixture uses and must notice the difference when it reads the account
         // again before placing.
         auto a = bridge->current();
         a.login = "999";
         bridge->set_state(a);
       },
       mode::kAccountSyncWait, "登录账户改变"},
      {"own orders appeared",
       [&](Controller&) {
         auto a = bridge->current();
         // The numbers are positions, orders and floating profit: no position, two resting orders.
         // Orders the controller finds under its own tag block a new ladder, which would otherwise
         // double the exposure.
         qv::testing::FakeLadderBridge::set_side(a, "long", 0, 2, 0);
         bridge->set_state(a);
       },
       mode::kAiPendingMonitoring, "为避免重复下单"},
      {"no fresh quote", [&](Controller&) { bridge->set_market(std::nullopt); }, mode::kBridgeWait, "经纪商实时报价"},
  };
  // The cases end in different modes, so the mode tells which gate stopped the plan. In the last
  // case submit() still passes a quote, but that one is not enough: the controller wants a current
  // one from the bridge.
  for (const auto& k : cases) {
    fresh();
    Controller& c = ready();
    k.arrange(c);
    submit(c, ai2_plan(long_prices(4)));
    const RuntimeState s = c.state();
    EXPECT_EQ(s.mode, k.mode) << k.name;
    EXPECT_NE(s.message.find(k.message_part), std::string::npos) << k.name << ": " << s.message;
    EXPECT_EQ(bridge->count("place"), 0) << k.name;
  }
}

TEST_F(LadderSubmissionTest, SessionRefreshOnTheSameLoginStillSubmits) {
  Controller& c = ready();
  auto a = bridge->current();
  // The session may change when the bridge reconnects. What counts is the login; with that
  // unchanged the plan goes ahead, and the calls must carry the new session, since the old one no
  // longer matches the account.
  a.bridge_session = "s2";
  bridge->set_state(a);
  submit(c, ai2_plan(long_prices(4)));
  EXPECT_EQ(c.state().mode, mode::kAiPendingActive) << c.state().message;
  for (const auto& call : bridge->calls()) EXPECT_EQ(call.session, "s2");
}

TEST_F(LadderSubmissionTest, PauseDecisionKeepsTheTerminalOpen) {
  Controller& c = ready();
  // The reason claims that the terminal will close, which is not what a pause does in this mode.
  // The exact comparison below shows that the controller replaces the text instead of passing it
  // on to the user.
  submit(c, ai2_plan(long_prices(4)), Decision(kPauseEa, 5, "PAUSE_EA will close MT5", 70));
  EXPECT_EQ(c.state().mode, mode::kAiPendingWait);
  EXPECT_EQ(c.state().message, "AI挂单模式暂停新挂单（MT5保持开启）：暂停新挂单，MT5保持开启");
}

TEST_F(LadderSubmissionTest, RefusedLaddersNameTheirRule) {
  struct Case {
    const char* name;
    Json plan;
    double budget;
    const char* message_part;
  };
  Json both_sides = ai2_plan(long_prices(3));
  // One SHORT level 3.0 above the ask joins three LONG levels. The plan is well formed, so the
  // refusal comes from the one-way setting alone.
  both_sides["pending_orders"].push_back({{"side", "SHORT"}, {"entry_price", quote.ask + 3}, {"reason", "压力"}});
  const std::vector<Case> cases = {
      {"two sides in one-way mode", both_sides, 1000.0, "AI2挂单计划没有可执行层级或超过用户设置上限"},
      {"over the risk budget even at the minimum volume", ai2_plan(long_prices(5)), 0.01, "超过马丁高回撤安全线"},
      // Incomplete as asked, and AI2's completion still has too many levels.
      {"more levels than the cap", ai2_plan(long_prices(8)), 1000.0, "AI2挂单计划没有可执行层级或超过用户设置上限"},
  };
  for (const auto& k : cases) {
    fresh();
    // The budget is set after fresh() and before ready(), so the controller works with it from the
    // start. At 0.01 no volume can be cut far enough, because a level cannot go below the smallest
    // lot.
    configure([&](foundation::Config& cfg) { cfg.high_drawdown_safe_exit = k.budget; });
    Controller& c = ready();
    fake.clear_prompt_answers();
    // The completion prompt gets the same plan as the submission. A controller that asks AI2 to
    // repair the plan then meets the same fault again, and the case ends in a refusal and not in a
    // repaired ladder. Old answers are cleared first so that none from the previous case can
    // match.
    fake.answer_for_prompt(std::string(PENDING_PLAN_ROLE_MARKER), k.plan.dump());
    submit(c, k.plan);
    const RuntimeState s = c.state();
    EXPECT_FALSE(s.martingale_plan.has_value()) << k.name;
    EXPECT_EQ(s.mode, mode::kAnalyzing) << k.name;
    EXPECT_NE(s.message.find(k.message_part), std::string::npos) << k.name << ": " << s.message;
    EXPECT_EQ(bridge->count("place"), 0) << k.name;
  }
}

TEST_F(LadderSubmissionTest, EvenlySpacedGridIsOnlyWarnedAbout) {
  std::vector<double> grid;
  // Four levels exactly 2.0 apart: 1, 3, 5 and 7 below the bid. The rounding to two decimals keeps
  // them on the 0.01 price grid, so that nothing but the even spacing sets this plan apart.
  for (int i = 0; i < 4; ++i) grid.push_back(std::round((quote.bid - 1.0 - i * 2.0) * 100) / 100);
  Controller& c = ready();
  submit(c, ai2_plan(grid));
  EXPECT_EQ(c.state().mode, mode::kAiPendingActive) << c.state().message;
  EXPECT_EQ(bridge->placed_orders().size(), 4u);
}

TEST_F(LadderSubmissionTest, RestartBetweenTwoPlacedLevelsLeavesNothingUnsupervised) {
  {
    Controller& c = ready();
    // This saves a state without a plan, which is what the restarted controller will read.
    c._save_runtime_state();
  }
  // The process stopped after two orders were in: the venue has them, no plan was made.
  auto a = bridge->current();
  // Two resting LONG orders and no position. The account total is raised to match, so that the
  // view of the own orders and the account as a whole agree.
  qv::testing::FakeLadderBridge::set_side(a, "long", 0, 2, 0);
  a.orders = 2;
  bridge->set_state(a);
  Controller& again = make();
  again.refresh();
  ASSERT_FALSE(again.state().martingale_plan.has_value());
  again.enable_smart();
  // The submission meets two orders that no plan covers. It places nothing, makes a plan for what
  // is there and locks. The tick that follows can then supervise those orders through the ordinary
  // path: one cancel empties the side and the plan ends.
  submit(again, ai2_plan(long_prices(4)));
  EXPECT_EQ(bridge->count("place"), 0);
  RuntimeState s = again.state();
  EXPECT_EQ(s.mode, mode::kSafetyLock);
  ASSERT_TRUE(s.martingale_plan.has_value());
  EXPECT_TRUE(plan_shape_fault(*s.martingale_plan).empty());
  again.update_state([&](RuntimeState& st) { st.next_analysis_at = clock.now() + 3600; });
  again.refresh();
  EXPECT_EQ(bridge->count("cancel"), 1);
  EXPECT_FALSE(again.state().martingale_plan.has_value());
  EXPECT_EQ(bridge->current().martingale_ai.side("long").orders, 0);
}

// A kill while the levels go out leaves the state file as it stood after the
// second order. That file holds every level the placement may send under a
// plan that only takes them back, so the restarted engine settles both orders
// at once: the resting one is cancelled, the filled one closed while its loss
// is inside the safe line, else kept on record while the exit waits.
TEST_F(LadderSubmissionTest, RestartCutIntoAPlacementFindsEveryOrderSentUnderAPlan) {
  // The two cases differ only in the floating loss of the filled level: 2.0 lets it be closed at
  // once, 50.0 makes the exit wait.
  struct Case {
    double floating;
    bool closed;
  } cases[] = {{-2.0, true}, {-50.0, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.floating);
    fresh();
    Controller& c = ready();
    c.update_state([&](RuntimeState& s) { s.next_analysis_at = clock.now() + 3600; });
    const fs::path file = c.state_path();
    // The helper copies the state file after the second order but lets the submission run on,
    // which is why four orders were sent. at_kill is the copy and stands for what a killed process
    // would leave.
    const CutPlacement cut = cut_after_the_second_order(c, [&] { submit(c, ai2_plan(long_prices(4))); });
    const std::string& at_kill = cut.at_kill;
    ASSERT_FALSE(at_kill.empty());
    const auto& sent = cut.sent;
    ASSERT_EQ(sent.size(), 4u);

    Json on_record = cut.on_record;
    ASSERT_TRUE(on_record.is_object()) << at_kill;
    EXPECT_TRUE(plan_shape_fault(on_record).empty());
    // The orders carry the id of the plan already on disk, so the record was written before the
    // first of them went out. Its exit flag is set from the start, and that makes a restarted
    // engine take the orders back instead of trading the plan.
    EXPECT_EQ(on_record["plan_id"], sent[0].plan_id);
    EXPECT_TRUE(on_record["exit_requested"].get<bool>());
    expect_levels_on_record(cut);
    const Json& levels = on_record["sides"]["LONG"]["levels"];

    // The first level filled, the second still rests; the file is the one the kill left.
    {
      // The first controller has since written newer states, so the file is put back to the copy.
      // The inner scope closes the stream and flushes it before make() reads the file.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << at_kill;
    }
    auto a = bridge->current();
    qv::testing::FakeLadderBridge::set_side(a, "long", 1, 1, k.floating);
    a.positions = 1;
    a.orders = 1;
    a.floating_profit = k.floating;
    bridge->set_state(a);
    // The first run may have left calls of its own in these counters, so the checks below look for
    // growth and not for absolute numbers.
    const int cancels = bridge->count("cancel");
    const int closes = bridge->count("close_side");
    Controller& again = make();
    again.refresh();
    tick_without_analysis(again);

    const RuntimeState s = again.state();
    EXPECT_GT(bridge->count("cancel"), cancels) << "the resting level is taken back";
    EXPECT_EQ(bridge->current().martingale_ai.side("long").orders, 0);
    if (k.closed) {
      EXPECT_GT(bridge->count("close_side"), closes);
      EXPECT_EQ(bridge->current().martingale_ai.side("long").positions, 0);
      EXPECT_FALSE(s.martingale_plan.has_value()) << s.message;
    } else {
      EXPECT_EQ(s.mode, mode::kWaitingExit) << s.message;
      ASSERT_TRUE(s.martingale_plan.has_value()) << s.message;
      // The levels stay as they were recorded, including the one just cancelled. The open position
      // still needs them while its exit waits.
      EXPECT_EQ((*s.martingale_plan)["sides"]["LONG"]["levels"], levels);
    }
    controller.reset();
  }
}

// Without its record on disk a placement sends nothing: a kill could leave
// such orders with no plan.
TEST_F(LadderSubmissionTest, PlacementWhoseRecordCannotBeWrittenSendsNothing) {
  Controller& c = ready();
  const fs::path file = c.state_path();
  // The plain file has to go first, because a directory cannot be created at a path that a file
  // holds. The entry inside keeps the directory from being empty, so neither opening the path for
  // writing nor renaming a file over it can succeed.
  fs::remove(file);
  fs::create_directories(file / "in-the-way");  // the file cannot be replaced
  submit(c, ai2_plan(long_prices(4)));
  EXPECT_EQ(bridge->count("place"), 0);
  const RuntimeState s = c.state();
  EXPECT_FALSE(s.martingale_plan.has_value());
  EXPECT_NE(s.message.find("挂单计划记录无法写入"), std::string::npos) << s.message;
  // The controller is gone before the directory is removed, so nothing writes to this path during
  // the clean-up.
  controller.reset();
  fs::remove_all(file);
}

TEST_F(LadderSubmissionTest, PlanSurvivesARestartIntact) {
  Controller& c = ready();
  submit(c, ai2_plan(long_prices(4)));
  ASSERT_TRUE(c.state().martingale_plan.has_value());
  Json plan = *c.state().martingale_plan;
  // The added key is not part of a newly built plan. It must survive both the state file and the
  // trip through the typed record; a conversion that kept just its known fields would lose it on
  // the first restart.
  plan["sides"]["LONG"]["last_synced_tp"] = 2700.5;  // a key a later pass adds
  c.update_state([&](RuntimeState& s) { s.martingale_plan = plan; });
  c._save_runtime_state();
  Controller& again = make();
  again.refresh();
  ASSERT_TRUE(again.state().martingale_plan.has_value());
  EXPECT_EQ(*again.state().martingale_plan, plan);
  EXPECT_EQ(MartingalePlan::from_json(plan).to_json(), plan);
}

TEST_F(LadderSubmissionTest, FilterWindowGrantsOneReviewAcrossARestart) {
  configure([](foundation::Config& cfg) {
    cfg.trading_start_hour_beijing = 8;
    cfg.trading_end_hour_beijing = 9;  // 10:00 is outside
  });
  Controller& c = live();
  // One review is granted per closed window. The claim must be stored and not merely held in
  // memory, or a restart would grant another. Moving the clock by 86400 seconds reaches the same
  // hour of the next day, where the claim is free again.
  EXPECT_TRUE(c._claim_filter_ai3_review());
  EXPECT_FALSE(c._claim_filter_ai3_review());
  Controller& again = make();
  again.refresh();
  EXPECT_FALSE(again._claim_filter_ai3_review());
  clock.advance(86400.0);  // the next day's window
  EXPECT_TRUE(again._claim_filter_ai3_review());
}

// ---------------------------------------------------------------- record pieces

TEST(LadderPlanRecord, RefusesStoredPlansOfTheWrongShape) {
  MartingalePlan plan;
  plan.plan_id = "0123456789abcdef0123456789abcdef";
  plan.sides["LONG"].levels.push_back({"LONG", 2640.0, 0.01, 2620.0, "r"});
  // The unspoiled plan must parse first. A case then changes one thing in a copy of it, so the
  // error can be put down to that change. The boolean count matters because true must not pass for
  // the number 1.
  const Json good = plan.to_json();
  ASSERT_NO_THROW(MartingalePlan::from_json(good));
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
  };
  const std::vector<Case> cases = {
      {"upper-case id", [](Json& p) { p["plan_id"] = "0123456789ABCDEF0123456789ABCDEF"; }},
      {"path in the id", [](Json& p) { p["plan_id"] = "../../../../etc/passwd0123456789a"; }},
      {"short id", [](Json& p) { p["plan_id"] = "abc"; }},
      {"other schema", [](Json& p) { p["schema_version"] = 1; }},
      {"no sides", [](Json& p) { p["sides"] = Json::object(); }},
      {"odd side", [](Json& p) { p["sides"]["UP"] = p["sides"]["LONG"]; }},
      {"text deadline", [](Json& p) { p["authorization_deadline"] = "soon"; }},
      {"boolean count", [](Json& p) { p["submitted_total"] = true; }},
  };
  for (const auto& k : cases) {
    Json bad = good;
    k.spoil(bad);
    EXPECT_THROW(MartingalePlan::from_json(bad), foundation::ValueError) << k.name;
  }
}

TEST(LadderPlanRecord, FeedbackRowsAreReducedAndBounded) {
  std::vector<Json> ring;
  // The times run from 100.7 to 104.7, and a reduced row keeps the whole seconds: 104.7 becomes
  // 104.
  for (int i = 0; i < 5; ++i) ring.push_back({{"time", 100.7 + i}, {"code", "c" + std::to_string(i)}});
  ring.push_back("not a row");
  ring.push_back(submission_failure_feedback("挂单报价无效", "LONGLONGLONG"));
  // The limit is held between 1 and 3: 10 gives 3 rows and 0 gives 1. A limit that is no number
  // gives 3.
  EXPECT_EQ(recent_feedback_rows(ring, 10).size(), 3u);
  EXPECT_EQ(recent_feedback_rows(ring, 0).size(), 1u);
  EXPECT_EQ(recent_feedback_rows(ring, "x").size(), 3u);
  // The two newest rows come back, oldest first. The string in between is skipped and takes no
  // place, so the first row is c4. The side is cut to eight characters, and values the failure
  // never had become 0 or null.
  const auto rows = recent_feedback_rows(ring, 2);
  EXPECT_EQ(rows[0]["code"], "c4");
  EXPECT_EQ(rows[0]["time"], 104);
  EXPECT_EQ(rows[1]["code"], "broker_price_rejected");
  EXPECT_EQ(rows[1]["side"], "LONGLONG");
  EXPECT_EQ(rows[1]["requested_levels"], 0);
  EXPECT_TRUE(rows[1]["hard_maximum_spacing"].is_null());
}

// The code is chosen by searching the error text without regard to case, and a text that matches
// nothing falls back to plan_validation_rejected. The row's message must not quote the error; it
// is a fixed text for the code.
TEST(LadderPlanRecord, SubmissionFailuresAreClassifiedWithoutTheRawText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"完整阶梯理论止损 120.00 USC 超过马丁高回撤安全线", "ladder_risk_budget_rejected"},
      {"挂单层距超过上限", "ladder_spacing_rejected"},
      {"Invalid Price at level 2", "broker_price_rejected"},
      {"MT5桥接命令超时", "bridge_submission_unavailable"},
      {"session_mismatch", "bridge_submission_unavailable"},
      {"something else", "plan_validation_rejected"},
  };
  for (const auto& [error, code] : cases) {
    const Json row = submission_failure_feedback(error, "SHORT");
    EXPECT_EQ(row["code"], code) << error;
    EXPECT_EQ(row["message"].get<std::string>().find(error), std::string::npos);
  }
}

// Compares the account from before the AI call with the one just before placing. The login
// decides: surrounding spaces are ignored, another login or none refuses. A new session is
// accepted, but a blank one counts as no bridge.
TEST(LadderPlanRecord, FinalAccountUsability) {
  venues::AccountState initial;
  initial.online = true;
  initial.login = "1001";
  initial.bridge_session = "s1";
  struct Case {
    std::function<void(venues::AccountState&)> change;
    bool usable;
    const char* status;
  };
  const std::vector<Case> cases = {
      {[](venues::AccountState&) {}, true, "unchanged"},
      {[](venues::AccountState& a) { a.bridge_session = "s2"; }, true, "session_refreshed"},
      {[](venues::AccountState& a) { a.login = " 1001 "; }, true, "unchanged"},
      {[](venues::AccountState& a) { a.login = "2002"; }, false, "account_changed"},
      {[](venues::AccountState& a) { a.login = ""; }, false, "account_identity_missing"},
      {[](venues::AccountState& a) { a.online = false; }, false, "bridge_unavailable"},
      {[](venues::AccountState& a) { a.bridge_session = " "; }, false, "bridge_unavailable"},
  };
  for (const auto& k : cases) {
    venues::AccountState final_account = initial;
    k.change(final_account);
    EXPECT_EQ(final_account_is_usable(initial, final_account), std::make_pair(k.usable, std::string(k.status)));
  }
}

TEST_F(LadderSubmissionTest, EventsDropSecretsAndTheHybridFileIsCleaned) {
  Controller& c = make("hybrid");
  c.refresh();
  Json plan = ladder_plan(clock.now(), clock.now() + 600);
  // The plan keeps the latest 100 events. With 101 added, number 0 falls out and the first one
  // left has price 1.
  for (int i = 0; i < 101; ++i) {
    c._martingale_plan_event(plan, "bridge_request", "cancel_pending", "long",
                             Json{{"api_key", "k"}, {"price", i}, {"nested", {{"Authorization", "Bearer x"}}}});
  }
  const Json& events = plan["lifecycle_events"];
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events[0]["detail"]["price"], 1);  // the first was dropped
  EXPECT_FALSE(events[0]["detail"].contains("api_key"));
  // The cleaning has two stages. The event filter drops secret keys at the top level of the
  // detail; nested ones go when the plan is written to the lifecycle file, as the check on the
  // payload below shows.
  EXPECT_TRUE(events[0]["detail"]["nested"].contains("Authorization"));
  EXPECT_EQ(events[0]["side"], "LONG");

  const fs::path file = c.log_root() / "lifecycle" / "martingale_0123456789abcdef0123456789abcdef.json";
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file);
  const Json payload = Json::parse(in);
  EXPECT_EQ(payload["mode"], "hybrid");
  EXPECT_EQ(payload["lifecycle_events"].size(), 100u);
  EXPECT_FALSE(payload["lifecycle_events"][0]["detail"]["nested"].contains("Authorization"));

  // Outside the hybrid runtime nothing is written; an id that is no hex id never names a file.
  fresh_root();
  Controller& plain = make();
  plain.refresh();
  Json other = ladder_plan(clock.now(), clock.now() + 600);
  plain._martingale_plan_event(other, "bridge_ack", "close");
  // The event still joins the plan in memory; it is just the file that depends on the hybrid
  // runtime.
  EXPECT_EQ(other["lifecycle_events"].size(), 1u);
  EXPECT_FALSE(fs::exists(plain.log_root() / "lifecycle"));
  Controller& hybrid = make("hybrid");
  hybrid.refresh();
  Json hostile = ladder_plan(clock.now(), clock.now() + 600);
  hostile["plan_id"] = "../escape";
  hybrid._martingale_plan_event(hostile, "bridge_ack", "close");
  EXPECT_FALSE(fs::exists(hybrid.log_root() / "escape.json"));
  // Not even the directory exists, so the id is checked before anything is created on disk.
  EXPECT_FALSE(fs::exists(hybrid.log_root() / "lifecycle"));
}


// ---------------------------------------------------------------- the hybrid executor

// The hybrid engine's side of the conversation: a controller in hybrid runtime
// mode, an account whose view carries the hybrid-tagged counts, and approved
// range plans handed over one at a time.
class HybridExecutorTest : public LadderSubmissionTest {
 protected:
  void SetUp() override {
    LadderSubmissionTest::SetUp();
    venues::AccountState a = qv::testing::FakeLadderBridge::account();
    // The executor refuses an account whose view lacks the hybrid counts, so they are set even
    // though both are zero. The base setup has to run first because it provides the quote.
    qv::testing::FakeLadderBridge::set_hybrid_side(a, "long", 0, 0);
    a.martingale_ai.raw["bid"] = quote.bid;
    a.martingale_ai.raw["ask"] = quote.ask;
    set_account(a);
  }
  Controller& executor() { return live("hybrid"); }
  Json approved(const std::vector<double>& prices) const {
    Json plan = ai2_plan(prices);
    // Half of the start volume of 0.02 gives a first level of 0.01, which is already the smallest
    // volume these tests allow.
    plan["size_factor"] = 0.5;
    plan["max_pending_per_side"] = 5;
    return plan;
  }
  HybridExecution call(Controller& c, const Json& plan) {
    return c.execute_hybrid_pending_plan(plan, quote, bridge->current());
  }
  // During a call the executor puts the plan's volume, direction and level cap into the live
  // settings. They must be back afterwards whether the call succeeded, failed or threw, or later
  // ladders would run with one plan's values.
  void expect_settings_restored(Controller& c) {
    const auto s = c.settings();
    EXPECT_DOUBLE_EQ(s->martingale_ai_start_volume, 0.02);
    EXPECT_EQ(s->martingale_ai_direction_mode, "one_way");
    EXPECT_EQ(s->martingale_ai_max_pending_per_side, 5);
  }
};

TEST_F(HybridExecutorTest, PlacesACappedHybridLadderAndRefusesASecondWhileItRuns) {
  // Switched on so that the test can show the call switching it off for good.
  configure([](foundation::Config& c) { c.analysis_only = true; });
  Controller& c = executor();
  Json plan = approved(long_prices(4));
  // Four levels are approved, but the side cap lets two through. The risk cap of 1.5 percent comes
  // to 15.0 below, which means an equity of 1000.
  plan["_hybrid_side_level_caps"] = {{"LONG", 2}};
  plan["_hybrid_risk_cap_pct"] = 1.5;
  plan["breakout_exclusion_zone"] = {{"armed", true}, {"direction", "SHORT"}, {"lower", 1}, {"upper", 2}};
  const HybridExecution first = call(c, plan);
  ASSERT_TRUE(first.success) << first.message;
  EXPECT_FALSE(first.managing_existing);
  EXPECT_EQ(first.mode, mode::kAiPendingActive);

  // The two levels nearest the quote, hybrid-tagged, at half the start volume.
  const auto orders = bridge->placed_orders();
  ASSERT_EQ(orders.size(), 2u);
  const auto prices = long_prices(4);
  EXPECT_DOUBLE_EQ(orders[0].price, prices[0]);
  EXPECT_DOUBLE_EQ(orders[1].price, prices[1]);
  EXPECT_DOUBLE_EQ(orders[0].volume, 0.01);
  for (const auto& o : orders) EXPECT_EQ(o.strategy_origin, "hybrid");

  const Json& record = first.plan;
  EXPECT_EQ(record["risk_limit_source"], "hybrid_equity_1.5_percent");
  EXPECT_DOUBLE_EQ(record["risk_limit"].get<double>(), 15.0);
  EXPECT_EQ(record["sides"]["LONG"]["profit_target"], 5.0);
  EXPECT_EQ(record["sides"]["LONG"]["profit_target_source"], "hybrid_configured_collective_target");
  EXPECT_EQ(record["profit_targets_by_side"]["LONG"], 5.0);
  EXPECT_EQ(record["breakout_exclusion_zone"]["direction"], "SHORT");
  // The basket total stop is on by default: one common stop costing the amount on the first level.
  EXPECT_EQ(record["hybrid_total_stop_enabled"], true);
  EXPECT_DOUBLE_EQ(record["hybrid_total_stop_effective"].get<double>(), 10.0);
  const double stop = record["sides"]["LONG"]["remote_stop"].get<double>();
  EXPECT_GT(stop, 0.0);
  EXPECT_LT(stop, orders[1].price);
  // The loss of the first level is its distance in ticks of 0.01, times 1.0 per tick and lot,
  // times the volume. At 0.01 lots a stop 10.0 below the entry is 1000 ticks and costs 10.0. The
  // tolerance of 0.02 allows for the stop being rounded to the price grid.
  EXPECT_NEAR((orders[0].price - stop) / 0.01 * 1.0 * orders[0].volume, 10.0, 0.02);
  for (const auto& o : orders) EXPECT_DOUBLE_EQ(o.stop_loss, stop);

  // What the call forces stays; what it lends for the call comes back.
  EXPECT_FALSE(c.settings()->analysis_only);
  EXPECT_EQ(c.settings()->martingale_execution_mode, "ai_pending");
  expect_settings_restored(c);
  EXPECT_TRUE(c.state().smart_enabled);

  // A second plan while the own ladder is live places nothing and is not a success.
  const HybridExecution second = call(c, approved(long_prices(3)));
  // Not a success and yet not a failure to report: managing_existing tells the caller that a
  // ladder is already running, and the answer carries the plan of that ladder.
  EXPECT_FALSE(second.success);
  EXPECT_TRUE(second.managing_existing);
  EXPECT_EQ(second.mode, mode::kAiPendingMonitoring);
  EXPECT_EQ(bridge->placed_orders().size(), 2u);
  EXPECT_EQ(second.plan["plan_id"], first.plan["plan_id"]);
}

TEST_F(HybridExecutorTest, LevelCapIsTheSmallerOfThePlanAndTheUserLimit) {
  // A plan with more levels than the cap is refused whole; one at the cap is placed.
  struct Case {
    Json plan_cap;
    long long user_cap;
    std::size_t cap;
  };
  const std::vector<Case> cases = {
      {8, 3, 3},        // the plan may not exceed the user's hybrid limit
      {2, 5, 2},        // but may ask for fewer
      {nullptr, 4, 4},  // absent: the configured martingale cap (5), still within the user limit
      {"x", 5, 5},      // unreadable: 5
  };
  for (const auto& k : cases) {
    fresh();
    configure([&](foundation::Config& c) {
      c.hybrid_max_pending_per_side = k.user_cap;
      // Without the basket stop no level is trimmed for its distance to the stop.
      c.hybrid_martingale_total_stop_enabled = false;
      // On an equity of 1000 this allows 200, enough that the level count and not the risk decides
      // the outcome.
      c.hybrid_max_risk_pct = 20.0;
    });
    venues::AccountState a = qv::testing::FakeLadderBridge::account();
    qv::testing::FakeLadderBridge::set_hybrid_side(a, "long", 0, 0);
    set_account(a);
    Controller& c = executor();
    // The oversized plan must come first. It is refused and leaves nothing behind, so the fitting
    // one can follow on the same controller; the other way round, the second call would meet a
    // running ladder.
    for (std::size_t levels : {k.cap + 1, k.cap}) {
      Json plan = approved(long_prices(static_cast<int>(levels)));
      plan["size_factor"] = 0.5;
      if (k.plan_cap.is_null()) {
        plan.erase("max_pending_per_side");
      } else {
        plan["max_pending_per_side"] = k.plan_cap;
      }
      const HybridExecution r = call(c, plan);
      const bool fits = levels == k.cap;
      EXPECT_EQ(r.success, fits) << k.plan_cap << " user " << k.user_cap << " levels " << levels << ": " << r.message;
      EXPECT_EQ(bridge->placed_orders().size(), fits ? levels : 0u) << k.plan_cap << " levels " << levels;
      expect_settings_restored(c);
    }
  }
}

TEST_F(HybridExecutorTest, RefusedPreconditionsThrowWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(Json&, std::optional<venues::AccountState>&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"plan not an object", [](Json& p, auto&) { p = Json::array(); }, "混合模式马丁计划不可用"},
      {"no account", [](Json&, auto& a) { a.reset(); }, "混合模式执行前桥接账户不可用"},
      {"offline", [](Json&, auto& a) { a->online = false; }, "混合模式执行前桥接账户不可用"},
      {"no hybrid view", [](Json&, auto& a) { a->martingale_ai.raw.erase("hybrid_short_volume"); },
       "MT5桥接尚未确认混合订单归属，暂不提交新挂单"},
      {"size factor zero", [](Json& p, auto&) { p["size_factor"] = 0; }, "混合模式AI3未批准有效下单手数"},
      {"size factor empty", [](Json& p, auto&) { p["size_factor"] = ""; }, "混合模式AI3未批准有效下单手数"},
      {"size factor unreadable", [](Json& p, auto&) { p["size_factor"] = "lots"; }, "混合模式AI3未批准有效下单手数"},
      {"duration not a number", [](Json& p, auto&) { p["duration_minutes"] = "soon"; }, "duration_minutes"},
  };
  // One controller serves the whole table because a refusal here comes before any order. The check
  // at the end of each pass shows that an exception also gives the lent settings back.
  Controller& c = executor();
  for (const auto& k : cases) {
    Json plan = approved(long_prices(3));
    std::optional<venues::AccountState> account = bridge->current();
    k.change(plan, account);
    try {
      c.execute_hybrid_pending_plan(plan, quote, account);
      ADD_FAILURE() << k.name << ": no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << k.name << ": " << e.what();
    }
    expect_settings_restored(c);
  }
  EXPECT_TRUE(bridge->placed_orders().empty());

  // The risk percent must lie in (0, 50]; a governor cap above it does not raise it.
  for (double percent : {0.0, 60.0}) {
    configure([&](foundation::Config& s) { s.hybrid_max_risk_pct = percent; });
    EXPECT_THROW(call(c, approved(long_prices(3))), foundation::ValueError) << percent;
  }
  // The smaller of the two percentages applies: the plan asks for 3, the user allows 2, and the
  // record names 2. In the first hybrid test the plan's 1.5 was the one that counted.
  configure([](foundation::Config& s) { s.hybrid_max_risk_pct = 2.0; });
  Json plan = approved(long_prices(3));
  plan["_hybrid_risk_cap_pct"] = 3.0;
  const HybridExecution r = call(c, plan);
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.plan["risk_limit_source"], "hybrid_equity_2_percent");

  // Outside the hybrid runtime the entry point refuses.
  fresh();
  Controller& plain = live();
  EXPECT_THROW(plain.execute_hybrid_pending_plan(approved(long_prices(3)), quote, bridge->current()),
               foundation::Error);
}

TEST_F(HybridExecutorTest, FailedSubmissionIsAnsweredWithFeedbackAndRestoresTheLentSettings) {
  Controller& c = executor();
  // The very first order is refused, so nothing rests at the venue. That is why the answer reports
  // neither a running ladder nor a plan.
  bridge->script_places({Outcome::kRefuse});
  const HybridExecution r = call(c, approved(long_prices(3)));
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.managing_existing);
  EXPECT_NE(r.mode, mode::kAiPendingActive);
  EXPECT_TRUE(r.plan.is_null());
  ASSERT_TRUE(r.execution_feedback.is_array());
  ASSERT_FALSE(r.execution_feedback.empty()) << r.mode << " " << r.message;
  EXPECT_TRUE(r.execution_feedback.back().contains("code"));
  EXPECT_LE(r.execution_feedback.size(), 3u);
  expect_settings_restored(c);
  EXPECT_FALSE(c.settings()->analysis_only);
  // The feedback list runs from old to new and is at most three rows long, so its last row must
  // equal what the controller returns when asked for one.
  const auto rows = c.recent_execution_feedback(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], r.execution_feedback.back());
}

TEST_F(HybridExecutorTest, WithoutTheTotalStopTheSideKeepsItsStructuralStop) {
  configure([](foundation::Config& s) {
    s.hybrid_martingale_total_stop_enabled = false;
    // Ten percent leaves the three levels enough room at the structural stop, which lies beyond
    // the farthest level and can therefore cost more than the basket stop would.
    s.hybrid_max_risk_pct = 10.0;
  });
  Controller& c = executor();
  const HybridExecution r = call(c, approved(long_prices(3)));
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.plan["hybrid_total_stop_enabled"], false);
  const auto orders = bridge->placed_orders();
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_LT(orders[0].stop_loss, orders[2].price);  // beyond the farthest level, not tied to the first
}

TEST(HybridPlanRules, SideCapsKeepTheLevelsNearestTheQuote) {
  // LONG levels are nearest when highest: of 2390, 2398, 2395 and 2385 the cap of 2 keeps 2398 and
  // 2395. SHORT levels are nearest when lowest, so 2410 comes before 2420. The price may stand
  // under entry_price, price or entry, and the side is read in either case. An entry that is no
  // order is passed through at the front.
  Json plan{{"_hybrid_side_level_caps", {{"LONG", 2}, {"SHORT", "x"}}},
            {"pending_orders",
             Json::array({{{"side", "long"}, {"entry_price", 2390}},
                          {{"side", "LONG"}, {"entry_price", 2398}},
                          "junk",
                          {{"side", "SHORT"}, {"price", 2420}},
                          {{"side", "LONG"}, {"entry_price", 2395}},
                          {{"side", "SHORT"}, {"entry", 2410}},
                          {{"side", "LONG"}, {"entry_price", 2385}}})}};
  const Json capped = Controller::_apply_hybrid_side_level_caps(plan, 3);
  const Json& out = capped["pending_orders"];
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "junk");
  EXPECT_EQ(out[1]["entry_price"], 2398);
  EXPECT_EQ(out[2]["entry_price"], 2395);
  EXPECT_EQ(out[3]["entry"], 2410);  // unreadable cap: the maximum, nearest first
  EXPECT_EQ(out[4]["price"], 2420);
  // Without a caps object the plan is returned as it was.
  plan.erase("_hybrid_side_level_caps");
  // Even a maximum of 1 trims nothing here, so the maximum by itself is no cap; it merely bounds
  // the caps that are given.
  EXPECT_EQ(Controller::_apply_hybrid_side_level_caps(plan, 1), plan);
}

TEST(HybridPlanRules, SideLimitsNeverRaiseExposure) {
  // Values that are too large are pulled back: a minimum of 9 becomes the maximum of 4, and a
  // factor of 3.0 becomes 1.0. A factor of 0.0 is raised to 0.05, so a side never ends up with no
  // size. Unreadable values take the defaults.
  const Json plan{{"_hybrid_minimum_levels_by_side", {{"LONG", 9}, {"SHORT", "two"}}},
                  {"_hybrid_side_size_factors", {{"LONG", 3.0}, {"SHORT", 0.0}}}};
  const auto limits = Controller::_hybrid_side_limits(plan, 4);
  EXPECT_EQ(limits.minimums.at("LONG"), 4);
  EXPECT_EQ(limits.minimums.at("SHORT"), rules::minimum_pending_levels(4));
  EXPECT_DOUBLE_EQ(limits.factors.at("LONG"), 1.0);
  EXPECT_DOUBLE_EQ(limits.factors.at("SHORT"), 0.05);
  const auto defaults = Controller::_hybrid_side_limits(Json{{"_hybrid_side_size_factors", "x"}}, 5);
  EXPECT_DOUBLE_EQ(defaults.factors.at("SHORT"), 1.0);
  EXPECT_EQ(defaults.minimums.at("LONG"), rules::minimum_pending_levels(5));
}

TEST_F(HybridExecutorTest, BreakoutZoneActsOnlyWhileArmedAndCurrent) {
  Controller& c = executor();
  const double created = clock.now();
  Json plan{{"created_at", created},
            {"breakout_exclusion_zone",
             {{"armed", true}, {"confirmed", true}, {"direction", "long"}, {"lower", 2400}, {"upper", 2405},
              {"level", 2402}, {"expires_minutes", 90}}}};
  auto at = [](double mid) {
    venues::OwnedMartingaleView v;
    // The bid and the ask lie 0.05 either side of the price, so their middle is the price the
    // cases name.
    v.raw = Json{{"bid", mid - 0.05}, {"ask", mid + 0.05}};
    return v;
  };
  // The zone runs from 2400 to 2405 and points up. At 2401 price is inside it, so it has entered
  // but is not accepted; at 2406 it is past the upper edge and accepted; at 2399 it has not
  // entered. SHORT is named as the side that trades against the breakout.
  Json s = c._hybrid_breakout_exclusion_state(plan, at(2401));
  ASSERT_EQ(s["active"], true);
  EXPECT_EQ(s["opposite_side"], "SHORT");
  EXPECT_EQ(s["entered"], true);
  EXPECT_EQ(s["accepted"], false);
  EXPECT_DOUBLE_EQ(s["expires_at"].get<double>(), created + 30 * 60);  // the lifetime is at most 30 minutes
  EXPECT_EQ(c._hybrid_breakout_exclusion_state(plan, at(2406))["accepted"], true);
  EXPECT_EQ(c._hybrid_breakout_exclusion_state(plan, at(2399))["entered"], false);

  // The zone of the route inside the lineage serves when the plan has none.
  Json routed{{"created_at", created}, {"hybrid_lineage", {{"strategy_route", {{"breakout_exclusion_zone", plan["breakout_exclusion_zone"]}}}}}};
  EXPECT_EQ(c._hybrid_breakout_exclusion_state(routed, at(2401))["active"], true);

  // A zone that cannot be relied on is treated as none. The text "true" does not arm it, since
  // that takes a real boolean. The answer is the bare inactive state, without the expired mark.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> inactive = {
      {"not armed", [](Json& p) { p["breakout_exclusion_zone"]["armed"] = "true"; }},
      {"no direction", [](Json& p) { p["breakout_exclusion_zone"]["direction"] = "UP"; }},
      {"upper below lower", [](Json& p) { p["breakout_exclusion_zone"]["upper"] = 2399; }},
      {"unreadable lower", [](Json& p) { p["breakout_exclusion_zone"]["lower"] = "low"; }},
  };
  for (const auto& [name, change] : inactive) {
    Json p = plan;
    change(p);
    EXPECT_EQ(c._hybrid_breakout_exclusion_state(p, at(2401)), Json({{"active", false}})) << name;
  }
  // One second past the 30 minutes, far short of the 90 the plan asked for. An expired zone says
  // so, which sets it apart from one that was never valid.
  clock.advance(30 * 60 + 1);
  EXPECT_EQ(c._hybrid_breakout_exclusion_state(plan, at(2401)), Json({{"active", false}, {"expired", true}}));
}

}  // namespace
}  // namespace qv::martingale::test
