// The hand-off of one bundle: size shares, serial submission with a fresh
// account check before each plan, the requests each executor receives and the
// settings pushed into the executors before every plan.
#include "hybrid_engine_fixture.h"

namespace qv::hybrid::test {
namespace {

// Plan ids are built from this id, for example kCycle + "-async-2", and the hedge test expects the
// same id back in hedge_for_cycle_id.
const std::string kCycle = "0123456789abcdef0123456789abcdef";

// The cycle and plan ids are written over whatever the sample plan holds. The number n only
// matters for add-ons; a primary item ignores it, because its id has the fixed suffix "-primary".
Json trader_item(const std::string& role, int n, Json plan = pullback_add_on()) {
  plan["cycle_id"] = kCycle;
  plan["plan_id"] = role == "primary" ? kCycle + "-primary" : kCycle + "-async-" + std::to_string(n);
  return Json{{"role", role}, {"plan", plan}};
}

// The sample answer's nested async_plans are removed so that the add-ons in a bundle are exactly
// the items a test lists beside the ladder.
Json ladder_item() {
  Json plan = ladder_ai2();
  plan.erase("async_plans");
  plan["cycle_id"] = kCycle;
  plan["plan_id"] = kCycle + "-primary";
  return Json{{"role", "primary"}, {"plan", plan}};
}

class HybridHandoff : public HybridEngineFixture {
 protected:
  // Tests that replace an executor with a new recorder must call build() again before run(), as
  // the loops below do; the engine made here was built with the earlier one.
  HybridHandoff() { build(); }

  // Calls the bundle step directly, skipping the analysis stages. The account passed in is the
  // starting one; a test that wants a different account seen between plans changes the bridge
  // state instead.
  Json run(const Json& bundle, const Json& ai3, Json classifier = Json{{"regime", "RANGE"}}) {
    return engine->_execute_hybrid_plan_bundle(bundle, ai3, venues::MarketSnapshot::from_json(market_json),
                                               hybrid_account(), range_ai1(), classifier, Json::object());
  }
  // Keeps submission order, so position i can be compared with the expected factor i. It throws if
  // a submitted plan has no numeric size_factor, which makes a missing factor a test failure.
  std::vector<double> trader_factors() const {
    std::vector<double> out;
    for (const auto& s : trader->submissions()) out.push_back(s.plan["size_factor"].get<double>());
    return out;
  }
};

// The approved factor is a total that the plans share, not a factor for each. Alone, add-ons split
// it evenly: 0.9 over three gives 0.3 each. With a ladder present, the ladder takes 70 percent and
// the add-ons split the rest: 0.8 gives 0.56, and the remaining 0.24 becomes 0.12 twice. A missing
// factor counts as 1 but an unreadable one as 0, and plans with factor 0 are still handed to the
// executor.
TEST_F(HybridHandoff, AiThreeFactorIsSharedOutOverThePlans) {
  struct Case {
    std::string name;
    Json bundle;
    Json ai3;
    std::vector<double> trader;   // factors the trader executor received, in order
    std::vector<double> ladder;   // the martingale executor's
  };
  const Json three_async = Json::array({trader_item("async", 1), trader_item("async", 2), trader_item("async", 3)});
  const std::vector<Case> cases = {
      {"one add-on alone", Json::array({trader_item("async", 1)}), Json{{"size_factor", 0.6}}, {0.6}, {}},
      {"three add-ons", three_async, Json{{"size_factor", 0.9}}, {0.3, 0.3, 0.3}, {}},
      {"no factor approves 1", Json::array({trader_item("async", 1)}), Json::object(), {1.0}, {}},
      {"factor 0", three_async, Json{{"size_factor", 0}}, {0.0, 0.0, 0.0}, {}},
      {"unreadable factor", Json::array({trader_item("async", 1)}), Json{{"size_factor", "abc"}}, {0.0}, {}},
      {"primary and two add-ons", Json::array({ladder_item(), trader_item("async", 1), trader_item("async", 2)}),
       Json{{"size_factor", 0.8}}, {0.12, 0.12}, {0.56}},
  };
  for (const Case& c : cases) {
    // New recorders for each case keep the submissions of earlier cases out of the counts below.
    martingale = std::make_shared<testing::RecordingMartingaleExecutor>(journal);
    trader = std::make_shared<testing::RecordingTraderExecutor>(journal);
    build();
    run(c.bundle, c.ai3);
    const std::vector<double> got = trader_factors();
    // The sizes must match before the loop indexes both vectors, hence ASSERT instead of EXPECT.
    ASSERT_EQ(got.size(), c.trader.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.trader[i], 1e-12) << c.name;
    ASSERT_EQ(martingale->submissions().size(), c.ladder.size()) << c.name;
    for (std::size_t i = 0; i < c.ladder.size(); ++i)
      EXPECT_NEAR(martingale->submissions()[i].plan["size_factor"].get<double>(), c.ladder[i], 1e-12) << c.name;
  }
}

// One success is enough for executed to be true, while the counts and the 1/2 message keep the
// refusal visible. The executor's short refusal text is translated into a fuller message in the
// row. effective_execution still names the ladder although it was refused; primary_plan_submitted
// and executed_strategy_kinds show what really went through.
TEST_F(HybridHandoff, RefusedPrimaryDoesNotStopTheAddOn) {
  martingale->queue_refusal("保证金不足");
  const Json out = run(Json::array({ladder_item(), trader_item("async", 1)}), Json{{"size_factor", 1}});
  EXPECT_EQ(out["executed"], true);
  EXPECT_EQ(out["executed_plan_count"], 1);
  EXPECT_EQ(out["failed_plan_count"], 1);
  EXPECT_EQ(out["primary_execution"], "MARTINGALE_TWO_WAY");
  EXPECT_EQ(out["effective_execution"], "MARTINGALE_TWO_WAY");
  EXPECT_EQ(out["primary_plan_submitted"], false);
  EXPECT_EQ(out["executed_strategy_kinds"], Json::array({"TRADER_PULLBACK"}));
  EXPECT_EQ(out["message"], "混合模式本轮已提交1/2项受保护计划");
  const Json& rows = out["plan_results"];
  EXPECT_EQ(rows[0]["message"], "账户保证金不足以安全提交计划");
  EXPECT_EQ(rows[0]["strategy_kind"], "MARTINGALE");
  EXPECT_EQ(rows[1]["execution_adapter"], "trader");
  EXPECT_TRUE(rows[1]["message"].is_null());  // the trader answers without a message
  EXPECT_EQ(rows[1]["order_result"]["mode"], "HYBRID_PENDING");

  // Add-ons alone: ASYNC_PLANS.
  const Json add_ons = run(Json::array({trader_item("async", 1)}), Json{{"size_factor", 1}});
  EXPECT_EQ(add_ons["primary_execution"], "WAIT");
  EXPECT_EQ(add_ons["effective_execution"], "ASYNC_PLANS");
}

// The first plan is submitted before the change and stays executed. The second fails its own
// account check and reports the exact cause. The third gets a general stop message instead of a
// second diagnosis, and neither reaches the executor.
TEST_F(HybridHandoff, AccountChangeStopsTheRestOfTheBundle) {
  struct Case {
    std::function<void(venues::AccountState&)> change;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {[](venues::AccountState& a) { a.login = "999"; }, "MT5登录账户已切换，未提交计划"},
      {[](venues::AccountState& a) { a.server = "Other-Server"; }, "MT5经纪商服务器已切换，未提交计划"},
      {[](venues::AccountState& a) { a.online = false; }, "执行前MT5桥接离线，未提交计划"},
      {[](venues::AccountState& a) { a.bridge_session = " "; }, "执行前MT5账户身份或会话不完整，未提交计划"},
  };
  for (const Case& c : cases) {
    trader = std::make_shared<testing::RecordingTraderExecutor>(journal);
    build();
    // The previous case leaves a changed account on the bridge, so it has to be put back or the
    // first plan would already be refused.
    bridge->set_state(hybrid_account());
    // The hook runs inside the first submission, so the account changes after that plan's check
    // and before the next one. It captures the case by reference, which holds because run()
    // finishes within the same iteration.
    trader->on_submit = [&](const Json&) {
      venues::AccountState changed = hybrid_account();
      c.change(changed);
      bridge->set_state(changed);
    };
    const Json out =
        run(Json::array({trader_item("async", 1), trader_item("async", 2), trader_item("async", 3)}), Json::object());
    EXPECT_EQ(out["executed"], true) << c.refusal;
    EXPECT_EQ(out["plan_results"][0]["executed"], true);
    EXPECT_EQ(out["plan_results"][1]["message"], c.refusal);
    EXPECT_EQ(out["plan_results"][2]["message"], "MT5账户状态已变化，未继续提交后续计划");
    EXPECT_EQ(trader->submissions().size(), 1u);
  }
  // A new bridge session on the same account is accepted.
  trader = std::make_shared<testing::RecordingTraderExecutor>(journal);
  build();
  bridge->set_state(hybrid_account());
  trader->on_submit = [&](const Json&) {
    venues::AccountState renewed = hybrid_account();
    // Only the session differs here. A blank session counts as incomplete and stops the bundle,
    // but another non-empty one with the same login and server does not.
    renewed.bridge_session = "s2";
    bridge->set_state(renewed);
  };
  EXPECT_EQ(run(Json::array({trader_item("async", 1), trader_item("async", 2)}), Json::object())["executed_plan_count"],
            2);
  // The second plan must carry the newly read account, not the one run() was given at the start.
  EXPECT_EQ(trader->submissions()[1].account.bridge_session, "s2");
}

// The executors start with values that contradict the engine's, so each expectation below shows
// whether a setting was overwritten or left alone.
TEST_F(HybridHandoff, SettingsArePushedIntoBothExecutorsBeforeEveryPlan) {
  set_config([](foundation::Config& c) {
    c.trading_symbol = "XAUUSD";
    c.pure_ai_min_reward_risk = 2.5;
    c.dry_run = false;
    c.hybrid_base_volume = 0.05;
    c.hybrid_max_pending_per_side = 4;
    c.hybrid_martingale_total_stop_loss = 33.0;
    c.ai4_enabled = false;  // not a trading setting: it stays with the executors' own copies
  });
  // Both executors begin as analysis only, and each has a mode or venue that does not fit the
  // hybrid flow. All of these must be replaced by the time a plan arrives.
  martingale->settings().update([](foundation::Config& c) {
    c.analysis_only = true;
    c.martingale_execution_mode = "ea";
  });
  trader->settings().update([](foundation::Config& c) {
    c.analysis_only = true;
    c.pure_ai_venue = "exchange";
  });
  run(Json::array({ladder_item(), trader_item("async", 1)}), Json{{"size_factor", 1}});
  ASSERT_EQ(martingale->submissions().size(), 1u);
  ASSERT_EQ(trader->submissions().size(), 1u);
  // Reads the settings recorded with the submission, which is what the executor had when the plan
  // reached it, not what its store holds after the run.
  const foundation::Config m = martingale->submissions()[0].settings;
  const foundation::Config t = trader->submissions()[0].settings;
  for (const foundation::Config* c : {&m, &t}) {
    EXPECT_EQ(c->pure_ai_min_reward_risk, 2.5);
    EXPECT_FALSE(c->dry_run);
    EXPECT_FALSE(c->analysis_only);
    EXPECT_EQ(c->hybrid_martingale_total_stop_loss, 33.0);
    // The engine has false here, so true proves that the push copies selected fields and not the
    // whole configuration.
    EXPECT_TRUE(c->ai4_enabled);
  }
  // Hybrid values arrive under the names each executor uses: the base volume 0.05 becomes the
  // ladder's start volume and the trader's fixed volume, and the limit of 4 becomes the ladder's
  // pending limit per side.
  EXPECT_EQ(m.martingale_execution_mode, "ai_pending");
  EXPECT_EQ(m.martingale_venue, "mt5");
  EXPECT_EQ(m.martingale_ai_start_volume, 0.05);
  EXPECT_EQ(m.martingale_ai_max_pending_per_side, 4);
  EXPECT_EQ(t.pure_ai_venue, "mt5");
  EXPECT_EQ(t.pure_ai_fixed_volume, 0.05);
}

TEST_F(HybridHandoff, HedgeStopNeedsTheRouteDirectionAndOppositeLadderExposure) {
  // A consistent SHORT stop order: the stop lies 1.4 above the entry and the target 3.2 below it.
  // The refusals in the cases therefore come from the route or the exposure, not from the prices.
  Json hedge = pullback_add_on();
  hedge["strategy_kind"] = "HEDGE_STOP";
  hedge["entry_type"] = "STOP";
  hedge["direction"] = "SHORT";
  hedge["entry_price"] = 2633.2;
  hedge["trigger_price"] = 2633.2;
  hedge["stop_price"] = 2634.6;
  hedge["take_profit_price"] = 2630.0;
  auto classifier_with = [](Json hedge_route) {
    return Json{{"regime", "RANGE"}, {"strategy_route", {{"hedge_stop", hedge_route}}}};
  };
  struct Case {
    std::string name;
    Json route_hedge;
    bool ladder_first;     // a ladder in the same bundle places the opposite exposure
    long long long_orders;  // hybrid LONG orders the hedge's fresh read shows
    double share;
    std::string refusal;   // empty: handed over
    double factor;
  };
  // A SHORT hedge needs a route that says SHORT and at least some LONG ladder orders. After a
  // ladder it receives the add-on share, 0.3 of 1.0. Alone with a share of 1.0 it is held to 0.35,
  // below the route cap of 0.5, while a share of 0.2 is already lower and passes unchanged.
  const std::vector<Case> cases = {
      {"wrong direction", {{"direction", "LONG"}}, true, 3, 1.0, "执行层拒绝本轮计划，系统将在下一轮重新分析", 0},
      {"no opposite exposure", {{"direction", "SHORT"}}, true, 0, 1.0, "执行层拒绝本轮计划，系统将在下一轮重新分析", 0},
      {"after the ladder", {{"direction", "SHORT"}}, true, 3, 1.0, "", 0.3},
      {"capped", {{"direction", "SHORT"}, {"size_factor_cap", 0.5}}, false, 2, 1.0, "", 0.35},
      {"small share", {{"direction", "SHORT"}, {"size_factor_cap", 0.5}}, false, 2, 0.2, "", 0.2},
  };
  for (const Case& c : cases) {
    martingale = std::make_shared<testing::RecordingMartingaleExecutor>(journal);
    trader = std::make_shared<testing::RecordingTraderExecutor>(journal);
    build();
    // When a ladder leads the bundle, the account starts without LONG orders and gains them only
    // in the ladder's submission hook. The hedge can then pass only if the account is read again
    // after the ladder was handed over.
    bridge->set_state(hybrid_account(c.ladder_first ? 0 : c.long_orders, 0));
    martingale->on_submit = [&](const Json&) { bridge->set_state(hybrid_account(c.long_orders, 0)); };
    const Json bundle = c.ladder_first ? Json::array({ladder_item(), trader_item("async", 1, hedge)})
                                       : Json::array({trader_item("async", 1, hedge)});
    const Json out = run(bundle, Json{{"size_factor", c.share}}, classifier_with(c.route_hedge));
    // The hedge is the second row behind a ladder and the first row when alone.
    const Json& row = out["plan_results"][c.ladder_first ? 1 : 0];
    if (c.refusal.empty()) {
      ASSERT_EQ(trader->submissions().size(), 1u) << c.name << row.dump();
      const Json plan = trader->submissions()[0].plan;
      EXPECT_NEAR(plan["size_factor"].get<double>(), c.factor, 1e-9) << c.name;
      // The handed-over plan is normalised: STOP becomes STOP_MARKET, the trigger equals the
      // entry, and the hedge is tied to the cycle whose ladder it covers.
      EXPECT_EQ(plan["hedge_stop"], true);
      EXPECT_EQ(plan["entry_type"], "STOP_MARKET");
      EXPECT_EQ(plan["trigger_price"], plan["entry_price"]);
      EXPECT_EQ(plan["hedge_for_cycle_id"], kCycle);
    } else {
      EXPECT_EQ(row["message"], c.refusal) << c.name;
      EXPECT_TRUE(trader->submissions().empty()) << c.name;
    }
  }
}

// The missing target is caught before the executor is called. With a single failed plan, its
// message also becomes the message of the whole bundle.
TEST_F(HybridHandoff, TraderPlanWithoutTakeProfitIsRefusedAsAStopCheck) {
  Json plan = pullback_add_on();
  plan.erase("take_profit_price");
  const Json out = run(Json::array({trader_item("async", 1, plan)}), Json::object());
  EXPECT_EQ(out["executed"], false);
  EXPECT_EQ(out["plan_results"][0]["message"], "止损保护校验未通过，未提交计划");
  EXPECT_EQ(out["message"], "止损保护校验未通过，未提交计划");
  EXPECT_TRUE(trader->submissions().empty());
}

TEST_F(HybridHandoff, UnusableBundleAndOfflineAccount) {
  // Items whose plan is not an object, or which are not objects themselves, are dropped without a
  // result row. The whole answer is compared, so this early return must not gain the count fields
  // of a normal run.
  const Json out = run(Json::array({Json{{"role", "async"}, {"plan", "text"}}, 5}), Json::object());
  EXPECT_EQ(out, (Json{{"executed", false},
                       {"message", "本轮没有通过结构化校验的可执行计划"},
                       {"plan_results", Json::array()},
                       {"primary_execution", "WAIT"},
                       {"effective_execution", "WAIT"},
                       {"executed_strategy_kinds", Json::array()}}));
  venues::AccountState offline = hybrid_account();
  offline.online = false;
  // The single-plan entry reports refusals by throwing, unlike the bundle, which turns them into
  // rows. ADD_FAILURE catches the case where nothing is thrown.
  try {
    engine->_execute(trader_item("async", 1)["plan"], Json::object(), venues::MarketSnapshot::from_json(market_json),
                     offline, Json::object(), range_ai1(), Json::object());
    ADD_FAILURE() << "no refusal";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "执行前桥接账户不可用");
  }
}

}  // namespace
}  // namespace qv::hybrid::test
