// Refill of one finished side of a two-way ladder: the gates of the scheduler,
// AI2's answer for that side alone, the combined risk with the surviving side,
// the level-by-level placement with its take-back, and the record in the plan.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "martingale/ai_fixture.h"
#include "martingale/ladder_plan.h"
#include "martingale/prompts.h"
#include "rules/martingale_ai_pending.h"

namespace qv::martingale::test {
namespace {

namespace fs = std::filesystem;
using qv::testing::FakeLadderBridge;
using Outcome = FakeLadderBridge::PlaceOutcome;

// Tests in this fixture share one pattern: shape the venue view on the fake bridge, script AI2's
// answer, install a plan with running(), run the worker directly through refill(), then compare
// the runtime state with what the bridge was sent. Table-driven tests reset between cases and have
// to set the venue view again after each reset.
class LadderReplenishTest : public AiPendingLadderTest {
 protected:
  // The base SetUp runs first because configure() and the bridge belong to it. The cap of 5
  // pending levels is the upper end of the "3-5" range that the refusal messages quote.
  void SetUp() override {
    AiPendingLadderTest::SetUp();
    configure([](foundation::Config& c) {
      c.martingale_ai_direction_mode = "two_way";
      c.martingale_ai_max_pending_per_side = 5;
    });
    flat_long_view();
  }

  // The venue: LONG finished and flat, the surviving SHORT side with 3 orders.
  void flat_long_view() {
    // The account-wide order count is kept in step with the sides by hand: 3 SHORT orders here,
    // and 5 in the restart test, where two LONG orders rest beside them.
    auto a = FakeLadderBridge::account();
    FakeLadderBridge::set_side(a, "short", 0, 3, 0);
    a.orders = 3;
    bridge->set_state(a);
  }

  // Earlier answers are dropped first, so a test can call this again with a new ladder. The answer
  // is tied to the marker of the side-refill prompt, so it serves that prompt rather than a
  // request for a whole plan.
  void ai2_answers(const Json& a) {
    fake.clear_prompt_answers();
    fake.answer_for_prompt(std::string(SIDE_REPLENISH_ROLE_MARKER), a.dump());
  }

  // The surviving SHORT side: three levels above the ask under one stop.
  MartingaleSidePlan short_side() const {
    // With the stop at ask + 5, the three levels lie 4, 3 and 1.5 away from it, so each level
    // farther from the market adds less risk. The far end of a ladder is therefore the cheapest
    // part to drop, and several levels may have to go.
    MartingaleSidePlan sp;
    for (double offset : {1.0, 2.0, 3.5}) sp.levels.push_back({"SHORT", quote.ask + offset, 0.01, quote.ask + 5.0, "r"});
    // There is one target per number of filled levels, so this list must be as long as the levels.
    // Entry 0 is the target while a single level is filled.
    sp.target_prices_by_filled_count = {quote.bid - 1.0, quote.bid - 0.5, quote.bid};
    sp.profit_target = 10.0;
    sp.tick_size = 0.01;
    sp.tick_value = 1.0;
    sp.remote_stop = quote.ask + 5.0;
    // The deadline is 900 s ahead of the test clock, so the surviving side does not expire while a
    // refill is being tested.
    sp.first_fill_deadline = clock.now() + 900;
    return sp;
  }
  // The tick size and tick value must match those in short_side(), or the limits computed from
  // this figure would no longer sit right at the edge of the combined risk.
  double surviving_risk() const { return rules::theoretical_stop_loss(short_side().levels, 0.01, 1.0); }

  // A two-way plan whose LONG side has finished and is being refilled.
  Json plan_without_long(double authorisation_left = 3600, double risk_limit = 1000.0) {
    // The worker is called directly in most tests, past the scheduler that normally marks a side
    // as refilling, so the plan is built with LONG already in replenishing_sides. LONG is absent
    // from sides, which is how a finished side looks to the worker.
    MartingalePlan p;
    p.plan_id = random_hex_id();
    p.symbol = "XAUUSDc";
    p.created_at = clock.now() - 600;
    p.first_fill_deadline = clock.now() + 900;
    p.authorization_deadline = clock.now() + authorisation_left;
    p.direction_mode = "two_way";
    p.risk_limit = risk_limit;
    p.sides["SHORT"] = short_side();
    p.replenishing_sides = {"LONG"};
    Json out = p.to_json();
    // Retry times are reset to an empty object, so tests can write a LONG entry into it and
    // compare it afterwards.
    out["side_retry_at"] = Json::object();
    return out;
  }

  void refill(Controller& c) {
    // The call runs on the test's own thread, so the outcome can be read as soon as it returns.
    // created_at is handed over to identify the plan the refill belongs to; if another plan has
    // taken its place by the end, the new side must not join it.
    c._run_martingale_side_replenishment("LONG", "s1", c.state().martingale_plan->at("created_at").get<double>());
  }

  // The LONG retry time, or 0.
  double retry_at(const Json& plan) const {
    // Zero doubles as "no retry planned", which works because real retry times are clock readings
    // well above it.
    const Json& r = plan["side_retry_at"];
    return r.is_object() && r.contains("LONG") ? r["LONG"].get<double>() : 0.0;
  }
};

TEST_F(LadderReplenishTest, FinishedSideIsRefilledAloneAndTheSurvivingSideIsUntouched) {
  ai2_answers(ai2_plan(long_prices(5)));
  Json plan = plan_without_long();
  // A retry time that has already passed is left in the plan to check that a successful refill
  // removes it. If it stayed, it would still look like a retry that is due.
  plan["side_retry_at"]["LONG"] = clock.now() - 1;
  Controller& c = running(plan);
  refill(c);
  const RuntimeState s = c.state();
  ASSERT_TRUE(s.martingale_plan.has_value());
  const Json& after = *s.martingale_plan;
  ASSERT_TRUE(after["sides"].contains("LONG")) << s.message;
  EXPECT_EQ(s.mode, mode::kAiPendingActive);
  EXPECT_NE(s.message.find("LONG单边止盈后已仅调用AI2，独立补充5层新挂单"), std::string::npos) << s.message;
  // The whole SHORT object is compared, not just its levels, so a refill that recalculated the
  // survivor's stop, targets or deadline would fail here.
  EXPECT_EQ(after["sides"]["SHORT"], plan["sides"]["SHORT"]);
  EXPECT_EQ(after["replenishing_sides"], Json::array());
  EXPECT_FALSE(after["side_retry_at"].contains("LONG"));

  const Json& long_side = after["sides"]["LONG"];
  ASSERT_NO_THROW(MartingaleSidePlan::from_json(long_side));
  const auto orders = bridge->placed_orders();
  ASSERT_EQ(orders.size(), 5u);
  ASSERT_EQ(long_side["levels"].size(), 5u);
  for (std::size_t i = 0; i < orders.size(); ++i) {
    EXPECT_EQ(orders[i].side, "LONG");
    EXPECT_EQ(orders[i].entry_type, "LIMIT");
    EXPECT_EQ(orders[i].strategy_origin, "martingale");
    EXPECT_EQ(orders[i].plan_id, plan["plan_id"]);
    EXPECT_DOUBLE_EQ(orders[i].price, long_side["levels"][i]["price"].get<double>());
    EXPECT_DOUBLE_EQ(orders[i].stop_loss, long_side["remote_stop"].get<double>());
    // Nothing is filled yet, so every order goes out with the target for one filled level, entry
    // 0, while the stop is common to the ladder.
    EXPECT_DOUBLE_EQ(orders[i].take_profit, long_side["target_prices_by_filled_count"][0].get<double>());
    if (i > 0) {
      // LONG limit orders step down from the market, so index order is also nearest to farthest.
      // The trimming test relies on this when it treats the first n levels as the ones kept.
      EXPECT_LT(orders[i].price, orders[i - 1].price);
    }
  }
  // The common stop has to lie below the deepest LONG entry, otherwise the last level would be
  // placed beyond its own stop.
  EXPECT_LT(long_side["remote_stop"].get<double>(), orders.back().price);
  EXPECT_FALSE(long_side["ever_filled"].get<bool>());
  EXPECT_DOUBLE_EQ(long_side["first_fill_deadline"].get<double>(), clock.now() + 30 * 60);
  // Nothing was sent for the surviving side.
  for (const auto& call : bridge->calls()) EXPECT_NE(call.side, "SHORT") << call.command;
  EXPECT_EQ(bridge->count("cancel") + bridge->count("close_side"), 0);
}

TEST_F(LadderReplenishTest, LifetimeIsCutToTheAuthorisationLeftButNeverBelowFifteenMinutes) {
  struct Case {
    double authorisation_left;
    int asked_minutes;
    long long expected;
  };
  // Whole minutes are used and rounded down: 1250 s is 20.8 minutes, so a request for 30 becomes
  // 20. A request for 5 is raised to 15, and 930 s of authorisation cuts a request for 60 to 15.
  for (const Case& k : {Case{3600, 30, 30}, Case{1250, 30, 20}, Case{3600, 5, 15}, Case{930, 60, 15}}) {
    fresh();
    flat_long_view();
    ai2_answers(ai2_plan(long_prices(3), "LONG", 30, k.asked_minutes));
    Controller& c = running(plan_without_long(k.authorisation_left));
    refill(c);
    const RuntimeState s = c.state();
    ASSERT_TRUE((*s.martingale_plan)["sides"].contains("LONG")) << k.authorisation_left << ": " << s.message;
    const Json& side = (*s.martingale_plan)["sides"]["LONG"];
    EXPECT_EQ(side["pending_expiry_minutes"], k.expected) << k.authorisation_left;
    // The stored minutes and the absolute deadline must agree, since the plan keeps both: 20
    // minutes has to appear as exactly 1200 s from now.
    EXPECT_DOUBLE_EQ(side["first_fill_deadline"].get<double>(), clock.now() + k.expected * 60.0);
  }
}

TEST_F(LadderReplenishTest, RefusedAnswersBecomeARetryOfThatSideAlone) {
  struct Case {
    const char* name;
    Json answer;
    double retry_after;
    const char* message_part;
  };
  // This answer holds a valid LONG ladder plus three SHORT orders. It must be refused as a whole;
  // picking out the LONG part would accept an answer that ignored the one-side request.
  Json both = ai2_plan(long_prices(3));
  const Json short_only = ai2_plan({quote.ask + 1.0, quote.ask + 2.0, quote.ask + 3.5}, "SHORT");
  for (const auto& o : short_only["pending_orders"]) both["pending_orders"].push_back(o);
  // A pause is held between 5 and 30 minutes: 45 minutes gives 1800 s, while 0 or a missing
  // duration gives 300 s. Unusable ladders are retried after 60 s instead. The lower-case
  // "pause_ea" shows that the action is matched without regard to case.
  const std::vector<Case> cases = {
      {"pause for 45 minutes", Json{{"action", "PAUSE_EA"}, {"duration_minutes", 45}, {"reason", "等待"}}, 1800,
       "AI2暂不重挂LONG：等待"},
      {"pause for 0 minutes", Json{{"action", "PAUSE_EA"}, {"duration_minutes", 0}}, 300,
       "AI2暂不重挂LONG：当前没有合适层级"},
      {"pause without a duration", Json{{"action", "pause_ea"}, {"reason", "x"}}, 300, "AI2暂不重挂LONG：x"},
      {"levels for both sides", both, 60, "LONG独立补单暂未完成，1分钟后仅重试该方向"},
      {"levels for the other side only", short_only, 60,
       "AI2单侧补单只能返回LONG方向"},
      {"two levels where three are the minimum", ai2_plan(long_prices(2)), 60, "LONG允许层数为3-5层，实际为2层"},
  };
  for (const auto& k : cases) {
    fresh();
    flat_long_view();
    ai2_answers(k.answer);
    const Json plan = plan_without_long();
    Controller& c = running(plan);
    refill(c);
    const RuntimeState s = c.state();
    EXPECT_TRUE(bridge->placed_orders().empty()) << k.name;
    EXPECT_DOUBLE_EQ(retry_at(*s.martingale_plan), clock.now() + k.retry_after) << k.name;
    EXPECT_FALSE((*s.martingale_plan)["sides"].contains("LONG")) << k.name;
    EXPECT_EQ((*s.martingale_plan)["sides"]["SHORT"], plan["sides"]["SHORT"]) << k.name;
    // The refilling mark must go even when the answer is refused. The scheduler does not start a
    // side that is still marked, so a leftover mark would block the retry recorded beside it.
    EXPECT_EQ((*s.martingale_plan)["replenishing_sides"], Json::array()) << k.name;
    EXPECT_NE(s.message.find(k.message_part), std::string::npos) << k.name << ": " << s.message;
  }
}

TEST_F(LadderReplenishTest, CombinedRiskDropsTheFarthestLevelsDownToTheMinimum) {
  // The full five-level refill as built with room to spare, then limits around it.
  ai2_answers(ai2_plan(long_prices(5)));
  // A limit of a million keeps trimming out of the way, so this first run yields the complete
  // ladder. Its prices, volumes and stop are the reference from which the limits below are
  // calculated.
  Controller& first = running(plan_without_long(3600, 1.0e6));
  refill(first);
  const Json full = first.state().martingale_plan->at("sides").at("LONG");
  ASSERT_EQ(full["levels"].size(), 5u);
  const double stop = full["remote_stop"].get<double>();
  // Gives the combined risk of the nearest n new levels and the surviving side. The stop stays
  // that of the full ladder for every n, so dropping levels removes their risk without changing
  // that of the ones kept.
  auto risk_of = [&](std::size_t n) {
    std::vector<rules::PendingLevel> levels;
    for (std::size_t i = 0; i < n; ++i) {
      levels.push_back({"LONG", full["levels"][i]["price"].get<double>(), full["levels"][i]["volume"].get<double>(),
                        stop, "r"});
    }
    return rules::theoretical_stop_loss(levels, 0.01, 1.0) + surviving_risk();
  };
  struct Case {
    const char* name;
    double risk_limit;       // the plan's limit; 0: a plan stored before the limit existed
    double drawdown_line;    // the configured high-drawdown amount
    std::size_t placed;      // 0: refused
  };
  // Limits sit 0.01 to either side of a known sum, so one level too many or too few shows up. At
  // risk_of(3) - 0.01 even the three-level minimum is too much and nothing is placed. A stored
  // limit of 0 falls back to the configured drawdown amount.
  const std::vector<Case> cases = {
      {"four levels fit with the surviving side", risk_of(4) + 0.01, 1000.0, 4},
      {"only the minimum fits", risk_of(3) + 0.01, 1000.0, 3},
      {"not even the minimum fits", risk_of(3) - 0.01, 1000.0, 0},
      {"the new side alone would fit, not with the survivor", risk_of(5) - surviving_risk() + 0.01, 1000.0, 4},
      {"older plan: the drawdown line is the limit", 0.0, risk_of(4) + 0.01, 4},
  };
  // Checks the premise of the "new side alone" case: its limit covers five LONG levels by
  // themselves but not together with SHORT. Without that gap the case would pass even if the
  // survivor were ignored.
  ASSERT_LT(risk_of(5) - surviving_risk() + 0.01, risk_of(5));
  for (const auto& k : cases) {
    fresh();
    flat_long_view();
    configure([&](foundation::Config& cfg) { cfg.high_drawdown_safe_exit = k.drawdown_line; });
    ai2_answers(ai2_plan(long_prices(5)));
    Controller& c = running(plan_without_long(3600, k.risk_limit));
    refill(c);
    const RuntimeState s = c.state();
    EXPECT_EQ(bridge->placed_orders().size(), k.placed) << k.name << ": " << s.message;
    if (k.placed == 0) {
      EXPECT_NE(s.message.find("补单完整阶梯理论止损"), std::string::npos) << k.name << ": " << s.message;
      EXPECT_GT(retry_at(*s.martingale_plan), 0.0) << k.name;
      continue;
    }
    ASSERT_TRUE((*s.martingale_plan)["sides"].contains("LONG")) << k.name;
    const Json& side = (*s.martingale_plan)["sides"]["LONG"];
    ASSERT_EQ(side["levels"].size(), k.placed) << k.name;
    // The kept levels must equal the start of the full ladder, which proves that trimming cuts
    // from the far end and does not reprice or resize the rest.
    for (std::size_t i = 0; i < k.placed; ++i) EXPECT_EQ(side["levels"][i], full["levels"][i]) << k.name;
  }
}

TEST_F(LadderReplenishTest, PlacementFailuresAreTakenBackAndOnlyAConfirmedTakeBackLetsTheSideGo) {
  // The three outcomes separate what the venue did from what the engine heard. With kAnswerLost
  // the cancel takes effect and just its reply is missing.
  enum class Cancel { kApplied, kRefused, kAnswerLost };
  struct Case {
    const char* name;
    std::vector<Outcome> places;
    Cancel cancel;
    int orders_sent;
    int cancels;
    bool refilled;       // the side joined the plan as a fresh ladder
    bool kept_leftover;  // unconfirmed take-back: the side stays supervised
  };
  // An accepted order followed by a lost reply shows the two readings: if the order landed,
  // placement goes on to the third level with no cancel; if it did not, sending stops at two and
  // one cancel follows. With the cancel reply lost, the side may still leave the plan, because the
  // venue shows no orders left.
  const std::vector<Case> cases = {
      {"third level refused", {Outcome::kAccept, Outcome::kAccept, Outcome::kRefuse}, Cancel::kApplied, 3, 1, false,
       false},
      {"third level refused, cancel refused", {Outcome::kAccept, Outcome::kAccept, Outcome::kRefuse}, Cancel::kRefused,
       3, 1, false, true},
      {"third level refused, cancel answer lost", {Outcome::kAccept, Outcome::kAccept, Outcome::kRefuse},
       Cancel::kAnswerLost, 3, 1, false, false},
      {"lost answer of an order that landed", {Outcome::kAccept, Outcome::kNoAckLanded}, Cancel::kApplied, 3, 0, true,
       false},
      {"lost answer of an order that never landed", {Outcome::kAccept, Outcome::kNoAckLost}, Cancel::kApplied, 2, 1,
       false, false},
      {"first order's answer lost: it may still land, so it is taken back", {Outcome::kNoAckLost}, Cancel::kApplied, 1,
       1, false, false},
  };
  for (const auto& k : cases) {
    fresh();
    flat_long_view();
    ai2_answers(ai2_plan(long_prices(3)));
    bridge->script_places(k.places);
    // A refused cancel leaves the orders resting, while a lost answer still counts as a cancel
    // that worked. The two switches are therefore set separately.
    bridge->set_side_result(k.cancel != Cancel::kRefused);
    bridge->set_side_answer_lost(k.cancel == Cancel::kAnswerLost);
    Controller& c = running(plan_without_long());
    refill(c);
    const RuntimeState s = c.state();
    const Json& plan = *s.martingale_plan;
    EXPECT_EQ(bridge->count("place"), k.orders_sent) << k.name;
    EXPECT_EQ(bridge->count("cancel"), k.cancels) << k.name;
    const long long left = bridge->current().martingale_ai.side("long").orders;
    if (k.refilled) {
      ASSERT_TRUE(plan["sides"].contains("LONG")) << k.name << ": " << s.message;
      EXPECT_EQ(plan["sides"]["LONG"]["levels"].size(), 3u) << k.name;
      EXPECT_EQ(left, 3) << k.name;
      continue;
    }
    EXPECT_GT(retry_at(plan), clock.now()) << k.name;
    // Two orders are still live, so the side stays in the plan with just those two levels. Its
    // first-fill deadline is already up, which makes a later tick cancel it as an expired ladder.
    // Dropping it would leave live orders that no plan watches.
    if (k.kept_leftover) {
      ASSERT_TRUE(plan["sides"].contains("LONG")) << k.name << ": " << s.message;
      EXPECT_EQ(plan["sides"]["LONG"]["levels"].size(), 2u) << k.name;
      EXPECT_LE(plan["sides"]["LONG"]["first_fill_deadline"].get<double>(), clock.now()) << k.name;
      EXPECT_EQ(left, 2) << k.name;
      EXPECT_NE(s.message.find("继续受监控"), std::string::npos) << k.name << ": " << s.message;
    } else {
      EXPECT_FALSE(plan["sides"].contains("LONG")) << k.name << ": " << s.message;
      EXPECT_EQ(left, 0) << k.name;
    }
  }
}

TEST_F(LadderReplenishTest, UnconfirmedLeftoversAreCancelledByTheNextTick) {
  ai2_answers(ai2_plan(long_prices(3)));
  // The first level is accepted and the second refused, and the cancel fails as well, so exactly
  // one LONG order remains for the tick to deal with.
  bridge->script_places({Outcome::kAccept, Outcome::kRefuse});
  bridge->set_side_result(false);
  Controller& c = running(plan_without_long());
  refill(c);
  ASSERT_TRUE(c.state().martingale_plan->at("sides").contains("LONG"));
  ASSERT_EQ(bridge->current().martingale_ai.side("long").orders, 1);
  // The session is gone for the tick: the side is cancelled, no new refill starts.
  configure([](foundation::Config& cfg) {
    cfg.time_constraints_enabled = true;
    cfg.weekend_filter_enabled = false;
    cfg.trading_start_hour_beijing = 20;
    cfg.trading_end_hour_beijing = 21;
  });
  // Cancels work again from here on. The expired deadline stored with the leftover makes the tick
  // try once more, and the side leaves the plan now that the venue has confirmed.
  bridge->set_side_result(true);
  c.refresh();
  const RuntimeState s = c.state();
  EXPECT_EQ(bridge->current().martingale_ai.side("long").orders, 0);
  ASSERT_TRUE(s.martingale_plan.has_value()) << s.message;
  EXPECT_FALSE((*s.martingale_plan)["sides"].contains("LONG")) << s.message;
  EXPECT_TRUE((*s.martingale_plan)["sides"].contains("SHORT"));
}

// A kill while a refill's levels go out leaves the state file as it stood
// after the second order: the plan there holds the refilled side with every
// level the refill may send and its time up, and no side marked as refilling.
// The restarted engine cancels the resting levels on its first tick and keeps
// the surviving side as it was.
TEST_F(LadderReplenishTest, RestartCutIntoARefillFindsItsLevelsUnderThePlan) {
  ai2_answers(ai2_plan(long_prices(4)));
  const Json plan = plan_without_long();
  Controller& c = running(plan);
  // Saving before the refill puts the starting plan on disk, so what is found after the second
  // order can be told apart from a file that was never written.
  c._save_runtime_state();
  const fs::path file = c.state_path();
  // The refill is not really interrupted: all four orders go out, and the helper hands back the
  // state file as it read after the second one. The plan must list the levels before they are
  // sent, or a restart would find orders it knows nothing about.
  const CutPlacement cut = cut_after_the_second_order(c, [&] { refill(c); });
  const std::string& at_kill = cut.at_kill;
  ASSERT_FALSE(at_kill.empty());
  ASSERT_EQ(cut.sent.size(), 4u);
  const Json& on_record = cut.on_record;
  ASSERT_TRUE(on_record.is_object()) << at_kill;
  ASSERT_TRUE(on_record["sides"].contains("LONG")) << at_kill;
  expect_levels_on_record(cut);
  EXPECT_LE(on_record["sides"]["LONG"]["first_fill_deadline"].get<double>(), clock.now());

  {
    // The finished refill has moved the file on, so the captured text is written back. The venue
    // is then set to match that moment, with two LONG orders resting out of the four on record.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << at_kill;
  }
  auto a = FakeLadderBridge::account();
  FakeLadderBridge::set_side(a, "short", 0, 3, 0);
  FakeLadderBridge::set_side(a, "long", 0, 2, 0);
  a.orders = 5;
  bridge->set_state(a);
  // Out of the session, so that no new refill starts after the restart.
  configure([](foundation::Config& cfg) {
    cfg.time_constraints_enabled = true;
    cfg.weekend_filter_enabled = false;
    cfg.trading_start_hour_beijing = 20;
    cfg.trading_end_hour_beijing = 21;
  });
  const int cancels = bridge->count("cancel");
  // A second controller is built on the same state file, standing in for the restarted process. It
  // knows about the LONG orders through that file and the venue view.
  Controller& again = make();
  again.refresh();
  again.refresh();
  const RuntimeState s = again.state();
  EXPECT_GT(bridge->count("cancel"), cancels);
  EXPECT_EQ(bridge->current().martingale_ai.side("long").orders, 0);
  EXPECT_EQ(bridge->current().martingale_ai.side("short").orders, 3);
  ASSERT_TRUE(s.martingale_plan.has_value()) << s.message;
  EXPECT_EQ((*s.martingale_plan)["sides"]["SHORT"]["levels"], plan["sides"]["SHORT"]["levels"]);
  EXPECT_FALSE((*s.martingale_plan)["sides"].contains("LONG")) << s.message;
  EXPECT_EQ((*s.martingale_plan)["replenishing_sides"], Json::array());
}

TEST_F(LadderReplenishTest, UserStopsAreHonouredBeforeAndDuringPlacement) {
  // Analysis-only switched on while the first level is being placed: nothing more is sent.
  ai2_answers(ai2_plan(long_prices(4)));
  // The hook runs after a placement, so the switch flips between the first and second level. The
  // worker has to look at the settings again before each level; one check at the start would send
  // all four.
  bridge->after_place([this](const venues::MartingalePlaceArgs&) {
    config->update([](foundation::Config& cfg) { cfg.analysis_only = true; });
  });
  Controller& c = running(plan_without_long());
  refill(c);
  RuntimeState s = c.state();
  EXPECT_EQ(bridge->placed_orders().size(), 1u);
  EXPECT_EQ(bridge->count("cancel"), 1);
  EXPECT_NE(s.message.find("用户已停止执行或整轮授权到期，停止剩余单侧补单"), std::string::npos) << s.message;
  EXPECT_FALSE((*s.martingale_plan)["sides"].contains("LONG"));

  // Automation already off when the worker looks: it ends without a retry.
  fresh();
  flat_long_view();
  // The hook above changed the shared configuration, so analysis-only is switched off again.
  // Otherwise this half could end for that reason and not because automation is off.
  configure([](foundation::Config& cfg) { cfg.analysis_only = false; });
  const std::size_t asked = fake.request_count();
  Controller& d = running(plan_without_long());
  // Automation is switched off after running() has set the controller up. The unchanged request
  // count then shows that the worker gave up before asking AI2.
  d.update_state([](RuntimeState& st) { st.smart_enabled = false; });
  refill(d);
  s = d.state();
  EXPECT_EQ(fake.request_count(), asked);
  ASSERT_TRUE(s.martingale_plan.has_value());
  // A user stop leaves no retry time, unlike a failed refill, so the side does not restart by
  // itself after a minute.
  EXPECT_EQ(retry_at(*s.martingale_plan), 0.0);
  EXPECT_EQ((*s.martingale_plan)["replenishing_sides"], Json::array());
}

TEST_F(LadderReplenishTest, SideThatNeverGoesFlatFailsAfterEightReads) {
  // LONG is left not flat and the view never changes, so the worker uses up its reads. Asking AI2
  // now would build a ladder on top of a side that is still closing.
  auto a = bridge->current();
  FakeLadderBridge::set_side(a, "long", 1, 0, 0);
  bridge->set_state(a);
  Controller& c = running(plan_without_long());
  const double before = clock.now();
  refill(c);
  const RuntimeState s = c.state();
  EXPECT_NE(s.message.find("LONG平仓撤单状态尚未同步完成"), std::string::npos) << s.message;
  // Eight reads have seven waits of 0.5 s between them, 3.5 s in all, with none after the last
  // read. The 60 s retry counts from the end of that wait.
  EXPECT_DOUBLE_EQ(clock.now() - before, 7 * 0.5);
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_DOUBLE_EQ(retry_at(*s.martingale_plan), clock.now() + 60);
}

TEST_F(LadderReplenishTest, SchedulerGates) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool starts;
  };
  // The 900 s boundary equals the shortest lifetime of a ladder, 15 minutes, and is inclusive: 900
  // starts a refill, 899 does not. With less time left, even the shortest ladder would outlive the
  // authorisation.
  const std::vector<Case> cases = {
      {"finished side of a two-way plan", [](Json&) {}, true},
      {"one-way plan", [](Json& p) { p["direction_mode"] = "one_way"; }, false},
      {"899 s of authorisation left", [this](Json& p) { p["authorization_deadline"] = clock.now() + 899; }, false},
      {"900 s of authorisation left", [this](Json& p) { p["authorization_deadline"] = clock.now() + 900; }, true},
      {"side still in the plan", [this](Json& p) { p["sides"]["LONG"] = short_side().to_json(); }, false},
      {"side already being refilled", [](Json& p) { p["replenishing_sides"] = Json::array({"LONG"}); }, false},
  };
  for (const auto& k : cases) {
    fresh_root();
    Controller& c = running(plan_without_long());
    c.update_state([](RuntimeState& st) { st.martingale_plan.reset(); });  // the worker then ends at once
    Json plan = plan_without_long();
    // The helper marks LONG as refilling, which would itself stop the scheduler, so the mark is
    // cleared and a due retry added before the case makes its one change.
    plan["replenishing_sides"] = Json::array();
    plan["side_retry_at"]["LONG"] = clock.now() - 1;
    k.change(plan);
    const Json before = plan;
    // The scheduler edits the plan passed to it, not the controller's copy, so the checks read
    // this local object. The side name has a leading space and lower case to show that it is
    // normalised before use.
    c._schedule_martingale_side_replenishment(" long", bridge->current(), plan);
    c.stop();
    if (k.starts) {
      EXPECT_EQ(plan["replenishing_sides"], Json::array({"LONG"})) << k.name;
      EXPECT_FALSE(plan["side_retry_at"].contains("LONG")) << k.name;
    } else {
      EXPECT_EQ(plan, before) << k.name;
    }
  }
  fresh_root();
  Controller& c = running(plan_without_long());
  Json plan = plan_without_long();
  plan["replenishing_sides"] = Json::array();
  // "BOTH" is no single side, so it must not start anything even though the plan would otherwise
  // qualify.
  c._schedule_martingale_side_replenishment("BOTH", bridge->current(), plan);
  EXPECT_EQ(plan["replenishing_sides"], Json::array());
}

TEST_F(LadderReplenishTest, TickRefillsASideClosedAtTheVenueAndPlansEndOnlyWithoutRetries) {
  ai2_answers(ai2_plan(long_prices(3)));
  Json plan = plan_without_long();
  plan["replenishing_sides"] = Json::array();
  // The SHORT ladder is relabelled to serve as LONG. Its prices do not matter here: having been
  // filled once and now showing nothing at the venue is what marks the side as finished.
  MartingaleSidePlan finished = short_side();
  for (auto& level : finished.levels) level.side = "LONG";
  finished.ever_filled = true;
  plan["sides"]["LONG"] = finished.to_json();
  Controller& c = running(plan);
  c.refresh();  // LONG shows nothing any more: it finished and is refilled
  // The tick hands the refill to a worker, so the result has to be waited for. Both conditions are
  // needed, because a refused refill clears the mark too but leaves LONG out of the plan.
  const bool done = wait_until([&] {
    const auto p = c.state().martingale_plan;
    return p && (*p)["replenishing_sides"].empty() && (*p)["sides"].contains("LONG");
  });
  ASSERT_TRUE(done) << c.state().message;
  EXPECT_EQ(bridge->placed_orders().size(), 3u);
  EXPECT_EQ(c.state().mode, mode::kAiPendingActive);

  // An unfilled side whose time ran out is cancelled and refilled.
  fresh();
  auto expired_view = FakeLadderBridge::account();
  FakeLadderBridge::set_side(expired_view, "long", 0, 2, 0);
  FakeLadderBridge::set_side(expired_view, "short", 0, 3, 0);
  bridge->set_state(expired_view);
  ai2_answers(ai2_plan(long_prices(4)));
  Json expired = plan_without_long();
  expired["replenishing_sides"] = Json::array();
  // The same ladder now counts as never filled, with a deadline one second past. The two LONG
  // orders must be cancelled before four new ones go out, which is why one cancel and exactly four
  // resting orders are expected.
  MartingaleSidePlan unfilled = finished;
  unfilled.ever_filled = false;
  unfilled.first_fill_deadline = clock.now() - 1;
  expired["sides"]["LONG"] = unfilled.to_json();
  Controller& e = running(expired);
  e.refresh();
  EXPECT_NE(e.state().message.find("已撤销该方向并仅重新调用AI2补单"), std::string::npos) << e.state().message;
  e.stop();  // the refill has finished
  const RuntimeState refilled = e.state();
  ASSERT_TRUE(refilled.martingale_plan && (*refilled.martingale_plan)["sides"].contains("LONG")) << refilled.message;
  EXPECT_EQ((*refilled.martingale_plan)["sides"]["LONG"]["levels"].size(), 4u);
  EXPECT_EQ(bridge->count("cancel"), 1);
  EXPECT_EQ(bridge->current().martingale_ai.side("long").orders, 4);

  // A due retry is started by the tick; a plan with a pending retry does not end.
  fresh();
  auto a = FakeLadderBridge::account();
  bridge->set_state(a);
  ai2_answers(Json{{"action", "PAUSE_EA"}, {"duration_minutes", 10}});
  const std::size_t asked = fake.request_count();
  Json waiting = plan_without_long();
  // With SHORT gone the plan has no side left and the venue is empty, so the retry entry is the
  // one thing that keeps the plan from ending.
  waiting["sides"].erase("SHORT");
  waiting["replenishing_sides"] = Json::array();
  waiting["side_retry_at"]["LONG"] = clock.now() - 1;
  waiting["created_at"] = clock.now() - 60;
  Controller& d = running(waiting);
  d.refresh();
  d.stop();  // the worker has answered
  const auto after = d.state().martingale_plan;
  ASSERT_TRUE(after.has_value()) << d.state().message;
  EXPECT_EQ(fake.request_count(), asked + 1);
  // AI2 asks for a 10-minute pause, which lies within the 5 to 30 minute range and is taken as it
  // is: 600 s.
  EXPECT_DOUBLE_EQ(retry_at(*after), clock.now() + 600);
}

TEST_F(LadderReplenishTest, HybridRefillUsesTheHybridLimitsAndItsTotalStop) {
  struct Case {
    const char* name;
    bool isolated_view;
    int levels;
    double risk_limit;
    std::size_t placed;  // 0: refused
    const char* message_part;
  };
  // One level is accepted here, whereas the martingale rules refuse two. The total stop of 10.0
  // can cut three requested levels to two, but exceeding the plan's risk limit refuses the refill
  // instead of trimming further.
  const std::vector<Case> cases = {
      {"one level is enough under the total stop", true, 1, 1000.0, 1, "独立补充1层新挂单"},
      {"levels past the total stop are trimmed", true, 3, 1000.0, 2, "独立补充2层新挂单"},
      {"over the limit: refused, never trimmed", true, 3, 12.0, 0, "补单保留层在共同止损处的合计理论风险"},
      {"a view that cannot tell hybrid orders apart", false, 3, 1000.0, 0, "MT5桥接尚未确认混合订单归属"},
  };
  for (const auto& k : cases) {
    fresh();
    configure([](foundation::Config& cfg) {
      cfg.hybrid_max_pending_per_side = 5;
      cfg.hybrid_base_volume = 0.03;
      cfg.hybrid_martingale_total_stop_enabled = true;
      cfg.hybrid_martingale_total_stop_loss = 10.0;
      cfg.hybrid_martingale_single_side_profit_target = 4.0;
    });
    auto a = FakeLadderBridge::account();
    // Without the hybrid figures the view cannot show whose orders are whose, so a flat LONG side
    // cannot be established and nothing may be placed.
    if (k.isolated_view) {
      FakeLadderBridge::set_hybrid_side(a, "long", 0, 0);
      FakeLadderBridge::set_hybrid_side(a, "short", 0, 3);
    }
    bridge->set_state(a);
    ai2_answers(ai2_plan(long_prices(k.levels)));
    Controller& c = live("hybrid");
    c.enable_smart();
    Json plan = plan_without_long(3600, k.risk_limit);
    // The plan and mode are put in by hand because this controller is started in hybrid mode
    // through live() and not through running().
    c.update_state([&](RuntimeState& st) {
      st.martingale_plan = plan;
      st.mode = mode::kAiPendingActive;
    });
    refill(c);
    const RuntimeState s = c.state();
    EXPECT_NE(s.message.find(k.message_part), std::string::npos) << k.name << ": " << s.message;
    const auto orders = bridge->placed_orders();
    ASSERT_EQ(orders.size(), k.placed) << k.name;
    if (k.placed == 0) {
      EXPECT_DOUBLE_EQ(retry_at(*s.martingale_plan), clock.now() + 60) << k.name;
      continue;
    }
    const Json& side = (*s.martingale_plan)["sides"]["LONG"];
    EXPECT_EQ(side["profit_target_source"], "hybrid_configured_collective_target") << k.name;
    // The target of 4.0 comes from the configuration, and it must be the same in the side and in
    // the plan's per-side table, or the two records would disagree about when to close.
    EXPECT_DOUBLE_EQ(side["profit_target"].get<double>(), 4.0) << k.name;
    EXPECT_DOUBLE_EQ((*s.martingale_plan)["profit_targets_by_side"]["LONG"].get<double>(), 4.0) << k.name;
    EXPECT_TRUE(side["total_stop_enabled"].get<bool>()) << k.name;
    EXPECT_DOUBLE_EQ(orders.front().volume, 0.03) << k.name;
    bool trim_reported = false;
    // Rows of other kinds may lack these keys, so they are read with defaults. The trim row must
    // give both counts, for example 3 requested and 2 kept; with 1 requested and 1 kept no such
    // row may appear.
    for (const auto& row : s.execution_feedback) {
      trim_reported = trim_reported || (row.value("code", "") == "total_stop_suffix_trimmed" &&
                                        row.value("replenishment", false) && row.value("requested_levels", 0) == k.levels &&
                                        row.value("kept_levels", 0u) == k.placed);
    }
    EXPECT_EQ(trim_reported, k.placed < static_cast<std::size_t>(k.levels)) << k.name;
    for (const auto& o : orders) {
      EXPECT_EQ(o.strategy_origin, "hybrid") << k.name;
      EXPECT_DOUBLE_EQ(o.stop_loss, side["remote_stop"].get<double>()) << k.name;
    }
  }
}

TEST_F(LadderReplenishTest, PlanReplacedDuringPlacementGetsNoSideButKeepsUnconfirmedLeftovers) {
  for (const bool cancel_confirmed : {true, false}) {
    fresh();
    flat_long_view();
    ai2_answers(ai2_plan(long_prices(3)));
    bridge->set_side_result(cancel_confirmed);
    // All three placements succeed, so the take-back that follows can be due only to the change of
    // plan and not to a failed order.
    bridge->script_places({Outcome::kAccept, Outcome::kAccept, Outcome::kAccept});
    Controller& c = running(plan_without_long());
    Json replacement = plan_without_long();
    // A different created_at is what tells the new plan from the one the worker was started for;
    // the symbol and the SHORT side look alike.
    replacement["created_at"] = clock.now();
    replacement["replenishing_sides"] = Json::array();
    int places = 0;
    // A new plan takes over while the last level is on its way (no lock is held there).
    bridge->after_place([&](const venues::MartingalePlaceArgs&) {
      // The swap happens on the third and last placement, after any check made before sending it.
      // The worker must therefore compare plans once more before it records the side.
      if (++places == 3) c.update_state([&](RuntimeState& st) { st.martingale_plan = replacement; });
    });
    refill(c);
    const RuntimeState s = c.state();
    ASSERT_TRUE(s.martingale_plan.has_value());
    const Json& plan = *s.martingale_plan;
    EXPECT_DOUBLE_EQ(plan["created_at"].get<double>(), clock.now()) << cancel_confirmed;
    EXPECT_EQ(bridge->count("cancel"), 1) << cancel_confirmed;
    // The retry belonged to the old plan, so none may be written into the new one, whether or not
    // the cancel was confirmed.
    EXPECT_EQ(retry_at(plan), 0.0) << cancel_confirmed;
    if (cancel_confirmed) {
      EXPECT_EQ(plan, replacement);
    } else {
      // Still live at the venue: the new plan supervises them until a cancel is confirmed.
      ASSERT_TRUE(plan["sides"].contains("LONG"));
      // All three accepted orders are carried over as an expired LONG side, in the same form as
      // leftovers within one plan, so the next ticks cancel them. The new plan's own SHORT side
      // must stay as it was.
      EXPECT_EQ(plan["sides"]["LONG"]["levels"].size(), 3u);
      EXPECT_LE(plan["sides"]["LONG"]["first_fill_deadline"].get<double>(), clock.now());
      EXPECT_EQ(plan["sides"]["SHORT"], replacement["sides"]["SHORT"]);
    }
  }
}

}  // namespace
}  // namespace qv::martingale::test
