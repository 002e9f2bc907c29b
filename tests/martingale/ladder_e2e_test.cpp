// The AI-pending ladder end to end: the controller's analysis, AI2 plan and
// submission over the real mailbox client and the fake MT5 bridge service, and
// the supervision of the live ladder while the service fills it on a price path.
#include <cmath>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/json.h"
#include "foundation/values.h"
#include "martingale/ladder_plan.h"
#include "martingale/mt5_ladder_fixture.h"
#include "martingale/prompts.h"
#include "martingale/runtime_state.h"
#include "venues/bridge.h"

namespace qv::martingale::test {
namespace {

namespace fs = std::filesystem;
namespace cmd = venues::bridge_command;
using qv::testing::CommandFault;

// Every number under these keys in a command file is written as plain decimal
// text with at most two decimals (the tick and the volume step are 0.01).
void expect_plain_cent_numbers(const std::string& text) {
  static const std::regex number(R"re("(price|volume|stop_loss|take_profit)":\s*([^,}\s]+))re");
  static const std::regex plain(R"(^\d+(\.\d{1,2})?$)");
  int seen = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it) {
    ++seen;
    EXPECT_TRUE(std::regex_match((*it)[2].str(), plain)) << (*it)[1] << " written as " << (*it)[2] << " in " << text;
  }
  EXPECT_GT(seen, 0) << text;
}

// A mid price whose ask sits between two level prices: every level at or above
// `upper` fills, none below it.
double mid_filling_down_to(double upper, double lower) {
  const double ask = std::round((upper + lower) / 2 * 100) / 100;
  return ask - Mt5LadderTest::kSpread / 2;
}

// The basket profit of the first `filled` levels at an exit price.
double basket_profit(const Json& levels, std::size_t filled, double exit) {
  double profit = 0.0;
  for (std::size_t i = 0; i < filled; ++i) {
    profit += (exit - levels[i]["price"].get<double>()) * 100.0 * levels[i]["volume"].get<double>();
  }
  return profit;
}

class LadderE2eTest : public Mt5LadderTest {
 protected:
  // AI1 reads a range and AI2 answers `ai2` whenever an analysis asks.
  void answer_analysis(const Json& ai2) {
    fake.answer_for_prompt(std::string(MARKET_ROLE_MARKER), kAi1Range);
    fake.answer_for_prompt(std::string(CONTROL_ROLE_MARKER), ai2.dump());
  }
  // A live controller with automation on whose first tick has started the analysis.
  Controller& analysing(const Json& ai2) {
    answer_analysis(ai2);
    Controller& c = live();
    c.enable_smart();
    c.refresh();
    return c;
  }

  // The plan record against the service's book: the same levels in the same
  // order, and the record's own creation rules.
  void expect_book_equals_plan(const Json& plan) {
    ASSERT_NO_THROW(MartingalePlan::from_json(plan));
    const auto book = ladder_orders();
    std::size_t total = 0;
    double risk = 0.0;
    for (const auto& [side, sp] : plan["sides"].items()) {
      const Json& levels = sp["levels"];
      const double stop = sp["remote_stop"].get<double>();
      const double first_target = sp["target_prices_by_filled_count"][0].get<double>();
      ASSERT_EQ(sp["target_prices_by_filled_count"].size(), levels.size());
      EXPECT_EQ(plan["submitted_levels_by_side"][side], levels.size());
      std::vector<qv::testing::FakeMt5Service::BookEntry> orders;
      for (const auto& o : book) {
        if (o.side == side) orders.push_back(o);
      }
      ASSERT_EQ(orders.size(), levels.size()) << side;
      for (std::size_t i = 0; i < levels.size(); ++i) {
        const double price = levels[i]["price"].get<double>();
        const double volume = levels[i]["volume"].get<double>();
        EXPECT_EQ(orders[i].type, "LIMIT");
        EXPECT_DOUBLE_EQ(orders[i].price, price) << side << " level " << i;
        EXPECT_DOUBLE_EQ(orders[i].volume, volume) << side << " level " << i;
        EXPECT_DOUBLE_EQ(orders[i].sl, stop);
        EXPECT_DOUBLE_EQ(levels[i]["stop_loss"].get<double>(), stop);
        EXPECT_DOUBLE_EQ(orders[i].tp, first_target);
        EXPECT_EQ(orders[i].plan_id, plan["plan_id"]);
        EXPECT_FALSE(orders[i].hybrid);
        EXPECT_TRUE(on_grid(price, "0.01")) << price;
        EXPECT_TRUE(on_grid(volume, "0.01")) << volume;
        // start x multiplier^i, cut down to the volume grid.
        const double planned = 0.02 * std::pow(1.5, static_cast<double>(i));
        EXPECT_LE(volume, planned + 1e-9);
        EXPECT_GT(volume, planned - 0.01 - 1e-9);
        if (i > 0) {
          const double previous = levels[i - 1]["price"].get<double>();
          EXPECT_TRUE(side == "LONG" ? price < previous : price > previous) << side << " level " << i;
        }
      }
      const double farthest = levels.back()["price"].get<double>();
      EXPECT_TRUE(side == "LONG" ? stop < farthest : stop > farthest) << stop;
      total += levels.size();
      // The worst case at the common stop, in account money (0.01 is worth 1 per lot).
      for (const auto& level : levels) {
        risk += std::fabs(level["price"].get<double>() - stop) / 0.01 * sp["tick_value"].get<double>() *
                level["volume"].get<double>();
      }
    }
    EXPECT_LE(risk, plan["risk_limit"].get<double>() + 1e-6);
    if (plan["direction_mode"] == "one_way") {
      EXPECT_EQ(plan["sides"].size(), 1u);
    }
    EXPECT_EQ(book.size(), total);
    EXPECT_EQ(plan["submitted_total"], total);
    EXPECT_LT(plan["cancel_if_below"].get<double>(), bid());
    EXPECT_GT(plan["cancel_if_above"].get<double>(), ask());
    EXPECT_GE(plan["authorization_deadline"].get<double>(), plan["first_fill_deadline"].get<double>());
    EXPECT_LE(plan["next_ai4_review_at"].get<double>(), plan["first_fill_deadline"].get<double>() - 60);
    for (const auto& command : service->command_texts()) {
      if (command.find(cmd::kMartingalePlace) != std::string::npos) expect_plain_cent_numbers(command);
    }
  }

  // A hybrid ladder of `levels` LONG levels at half size through the hybrid
  // executor; the plan record.
  Json hybrid_placed(Controller& c, int levels) {
    Json approved = ai2_plan(ladder_prices(levels));
    approved["size_factor"] = 0.5;
    approved["max_pending_per_side"] = 5;
    const HybridExecution r = c.execute_hybrid_pending_plan(approved, market(), bridge->read_fresh_state());
    EXPECT_TRUE(r.success) << r.message;
    settle();
    return r.success ? r.plan : Json();
  }

  // A placed ladder of `levels` LONG levels; the plan record.
  Json placed(Controller& c, int levels, int duration = 30) {
    submit(c, ai2_plan(ladder_prices(levels), "LONG", duration), Decision(kAllowEa, duration, "区间", 80));
    const RuntimeState s = c.state();
    EXPECT_EQ(s.mode, mode::kAiPendingActive) << s.message;
    EXPECT_TRUE(s.martingale_plan.has_value());
    settle();
    return s.martingale_plan ? *s.martingale_plan : Json();
  }
};

// ---------------------------------------------------------------- placement

TEST_F(LadderE2eTest, TickAnalysesAndPlacesALadderWhoseServiceOrdersEqualThePlan) {
  Controller& c = analysing(ai2_plan(ladder_prices(5)));
  ASSERT_TRUE(wait_idle(c));
  settle();
  const RuntimeState s = c.state();
  ASSERT_EQ(s.mode, mode::kAiPendingActive) << s.message;
  ASSERT_TRUE(s.martingale_plan.has_value());
  const Json& plan = *s.martingale_plan;
  EXPECT_EQ(plan["sides"]["LONG"]["levels"].size(), 5u);
  expect_book_equals_plan(plan);
  EXPECT_EQ(commands(cmd::kMartingalePlace).size(), 5u);
  // Each level left its request and the service's acknowledgement with its ticket.
  const Json& events = plan["lifecycle_events"];
  ASSERT_EQ(events.size(), 10u);
  for (std::size_t i = 0; i < events.size(); i += 2) {
    EXPECT_EQ(events[i + 1]["detail"]["request_id"], events[i]["event_id"]);
    EXPECT_TRUE(events[i + 1]["detail"]["broker_order_ticket"].is_number()) << events[i + 1].dump();
  }
}

TEST_F(LadderE2eTest, PlanWithoutLevelsIsCompletedByAi2BeforeItIsPlaced) {
  fake.answer_for_prompt(std::string(PENDING_PLAN_ROLE_MARKER), ai2_plan(ladder_prices(4)).dump());
  Controller& c = analysing(ai2_plan({}));
  ASSERT_TRUE(wait_idle(c));
  settle();
  const RuntimeState s = c.state();
  ASSERT_EQ(s.mode, mode::kAiPendingActive) << s.message;
  int completions = 0;
  for (const auto& r : fake.requests()) {
    completions += r.system_prompt.find(PENDING_PLAN_ROLE_MARKER) != std::string::npos;
  }
  EXPECT_EQ(completions, 1);
  expect_book_equals_plan(*s.martingale_plan);
  EXPECT_EQ(ladder_orders().size(), 4u);
}


// ---------------------------------------------------------------- failures at the venue

TEST_F(LadderE2eTest, RefusedThirdLevelRollsBackTheFirstTwoAtTheService) {
  Controller& c = ready(kAi1Range);
  service->fault_command(cmd::kMartingalePlace, 3, CommandFault::kRefuse);
  submit(c, ai2_plan(ladder_prices(5)));
  settle();
  const RuntimeState s = c.state();
  EXPECT_FALSE(s.martingale_plan.has_value());
  EXPECT_EQ(s.mode, mode::kAnalyzing);
  EXPECT_NE(s.message.find("挂单计划未通过最终校验或整组提交失败："), std::string::npos) << s.message;
  EXPECT_NE(s.message.find("invalid_price"), std::string::npos) << s.message;
  EXPECT_EQ(commands(cmd::kMartingalePlace).size(), 3u);
  const auto cancels = commands(cmd::kMartingaleCancel);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].value("side", ""), "LONG");
  EXPECT_EQ(cancels[0].value("strategy_origin", ""), "");
  EXPECT_TRUE(ladder_orders().empty());
  EXPECT_TRUE(ladder_positions().empty());
}

TEST_F(LadderE2eTest, CancelRefusedDuringTheRollbackLocksUntilTheServiceIsClear) {
  Controller& c = ready(kAi1Range);
  service->fault_command(cmd::kMartingalePlace, 3, CommandFault::kRefuse);
  service->set_refused_commands({cmd::kMartingaleCancel});
  submit(c, ai2_plan(ladder_prices(5)));
  settle();
  RuntimeState s = c.state();
  EXPECT_EQ(s.mode, mode::kSafetyLock);
  EXPECT_NE(s.message.find("整组挂单提交失败且撤单确认异常"), std::string::npos) << s.message;
  EXPECT_NE(s.message.find("LONG:"), std::string::npos) << s.message;
  // What is still live stays under a plan: the two levels the service holds.
  ASSERT_TRUE(s.martingale_plan.has_value());
  EXPECT_TRUE(plan_shape_fault(*s.martingale_plan).empty());
  EXPECT_EQ((*s.martingale_plan)["sides"]["LONG"]["levels"].size(), 2u);
  EXPECT_EQ(ladder_orders().size(), 2u);

  // Each tick tries again while the service refuses.
  for (int i = 0; i < 2; ++i) {
    const auto before = commands(cmd::kMartingaleCancel).size();
    tick_without_analysis(c);
    settle();
    EXPECT_GT(commands(cmd::kMartingaleCancel).size(), before) << "tick " << i;
    EXPECT_TRUE(c.state().martingale_plan.has_value()) << "tick " << i;
    EXPECT_EQ(ladder_orders().size(), 2u);
  }
  service->set_refused_commands({});
  tick_without_analysis(c);
  settle();
  tick_without_analysis(c);
  s = c.state();
  EXPECT_FALSE(s.martingale_plan.has_value()) << s.mode << " " << s.message;
  EXPECT_TRUE(ladder_orders().empty());
  EXPECT_EQ(commands(cmd::kMartingalePlace).size(), 3u) << "nothing new was placed while locked";
}

TEST_F(LadderE2eTest, LostAcknowledgementIsSettledFromTheServiceView) {
  struct Case {
    const char* name;
    CommandFault fault;
    bool active;
    std::size_t places;
    std::size_t orders_left;
  };
  const std::vector<Case> cases = {
      // The order is in: it counts as placed and is not sent again.
      {"ran without an answer", CommandFault::kRunWithoutAck, true, 4, 4},
      // Nothing reached the book: the first level is taken back.
      {"lost on the way", CommandFault::kLost, false, 2, 0},
  };
  std::size_t placed_before = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Controller& c = ready(kAi1Range);
    service->fault_command(cmd::kMartingalePlace, 2, k.fault);
    submit(c, ai2_plan(ladder_prices(4)));
    settle();
    const RuntimeState s = c.state();
    EXPECT_EQ(s.mode == mode::kAiPendingActive, k.active) << s.mode << " " << s.message;
    EXPECT_EQ(s.martingale_plan.has_value(), k.active);
    EXPECT_EQ(commands(cmd::kMartingalePlace).size() - placed_before, k.places);
    EXPECT_EQ(ladder_orders().size(), k.orders_left);
    if (k.active) expect_book_equals_plan(*s.martingale_plan);
    // The next case starts from an empty book.
    c.disable_smart();
    for (int i = 0; i < 5 && !ladder_orders().empty(); ++i) {
      c.refresh();
      settle();
    }
    ASSERT_TRUE(ladder_orders().empty());
    placed_before = commands(cmd::kMartingalePlace).size();
  }
}

TEST_F(LadderE2eTest, AccountChangeBeforePlacementCancelsThePlan) {
  Controller& c = ready(kAi1Range);
  const Json plan = ai2_plan(ladder_prices(4));
  service->switch_account("60000001");
  settle();
  submit(c, plan);
  const RuntimeState s = c.state();
  EXPECT_EQ(s.mode, mode::kAccountSyncWait);
  EXPECT_EQ(s.message, "AI思考期间检测到MT5登录账户改变，整组计划已取消；5秒后按新账户重新分析");
  EXPECT_NEAR(s.next_analysis_at, clock.now() + 5.0, 1.0);
  EXPECT_FALSE(s.martingale_plan.has_value());
  EXPECT_TRUE(commands(cmd::kMartingalePlace).empty());
}

TEST_F(LadderE2eTest, LadderBeyondTheLevelCapIsRefusedWithItsText) {
  const Json too_many = ai2_plan(ladder_prices(8));
  // Refused as asked, and AI2's completion answers the same eight levels.
  fake.answer_for_prompt(std::string(PENDING_PLAN_ROLE_MARKER), too_many.dump());
  Controller& c = ready(kAi1Range);
  submit(c, too_many);
  const RuntimeState s = c.state();
  EXPECT_EQ(s.mode, mode::kAnalyzing);
  EXPECT_NE(s.message.find("AI2挂单计划没有可执行层级或超过用户设置上限："), std::string::npos) << s.message;
  EXPECT_FALSE(s.martingale_plan.has_value());
  EXPECT_TRUE(commands(cmd::kMartingalePlace).empty());
}

TEST_F(LadderE2eTest, EvenlySpacedLadderIsPlacedWithTheWarning) {
  const double first = ladder_prices(1)[0];
  std::vector<double> grid;
  for (int i = 0; i < 4; ++i) grid.push_back(std::round((first - i * 2.0) * 100) / 100);
  Controller& c = ready(kAi1Range);
  submit(c, ai2_plan(grid));
  settle();
  const RuntimeState s = c.state();
  ASSERT_EQ(s.mode, mode::kAiPendingActive) << s.message;
  EXPECT_TRUE(logged("AI挂单层级近似等距，已通过报价/止损/风险校验后允许提交；建议后续优先使用真实结构层"));
  expect_book_equals_plan(*s.martingale_plan);
  EXPECT_EQ(ladder_orders().size(), 4u);
}

// ---------------------------------------------------------------- the plan record across restarts

TEST_F(LadderE2eTest, PlanRecordComesBackFromTheStateFileAfterARestart) {
  Controller& c = ready(kAi1Range);
  Json plan = placed(c, 4);
  ASSERT_TRUE(plan.is_object());
  plan["sides"]["LONG"]["last_synced_tp"] = plan["sides"]["LONG"]["target_prices_by_filled_count"][0];
  c.update_state([&](RuntimeState& s) { s.martingale_plan = plan; });
  c._save_runtime_state();
  const fs::path file = c.state_path();
  ASSERT_EQ(file.filename(), "runtime_state.json");
  EXPECT_EQ(foundation::read_json_file(file)["martingale_plan"], plan);

  Controller& again = make();
  again.refresh();
  ASSERT_TRUE(again.state().martingale_plan.has_value());
  EXPECT_EQ(*again.state().martingale_plan, plan);
  EXPECT_EQ(MartingalePlan::from_json(plan).to_json(), plan);
  // The restored plan goes on supervising the same orders: two fills move
  // their take profit to the two-fill target.
  ASSERT_TRUE(again.state().smart_enabled);
  const Json& levels = plan["sides"]["LONG"]["levels"];
  set_price(mid_filling_down_to(levels[1]["price"].get<double>(), levels[2]["price"].get<double>()));
  tick_without_analysis(again);
  wait_until([&] { return !commands(cmd::kMartingaleSyncTp).empty() && !again.tp_sync_entry("LONG").inflight; }, 60);
  const auto syncs = commands(cmd::kMartingaleSyncTp);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_NEAR(syncs[0]["take_profit"].get<double>(),
              plan["sides"]["LONG"]["target_prices_by_filled_count"][1].get<double>(), 0.0101);
  EXPECT_EQ(ladder_orders().size(), 2u);
}

TEST_F(LadderE2eTest, RestartBetweenTwoPlacedLevelsLeavesNothingUnsupervised) {
  {
    Controller& c = ready(kAi1Range);
    c._save_runtime_state();
  }
  // The process stopped after its second order was in: the service holds two
  // own levels and no plan was written.
  const auto prices = ladder_prices(4);
  const std::string session = service->session();
  for (int i = 0; i < 2; ++i) {
    venues::MartingalePlaceArgs order;
    order.symbol = "XAUUSDc";
    order.side = "LONG";
    order.volume = 0.02;
    order.price = prices[static_cast<std::size_t>(i)];
    order.strategy_origin = "martingale";
    order.plan_id = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(bridge->place_martingale_pending(session, order).succeeded());
  }
  service->add_manual_position("LONG", 0.05, 2600.0);  // the user's, never touched
  settle();
  Controller& again = make();
  again.refresh();
  ASSERT_FALSE(again.state().martingale_plan.has_value());
  again.enable_smart();
  const auto places = commands(cmd::kMartingalePlace).size();
  submit(again, ai2_plan(prices));
  EXPECT_EQ(commands(cmd::kMartingalePlace).size(), places) << "a second ladder was placed over the first";
  RuntimeState s = again.state();
  EXPECT_EQ(s.mode, mode::kSafetyLock) << s.message;
  ASSERT_TRUE(s.martingale_plan.has_value());
  EXPECT_TRUE(plan_shape_fault(*s.martingale_plan).empty());
  tick_without_analysis(again);
  settle();
  tick_without_analysis(again);
  EXPECT_FALSE(again.state().martingale_plan.has_value()) << again.state().message;
  EXPECT_TRUE(ladder_orders().empty());
  EXPECT_EQ(service->counts().manual_positions, 1);
}


// ---------------------------------------------------------------- supervision of a live ladder

class LadderSupervisionE2eTest : public LadderE2eTest {
 protected:
  // Waits (real time, at most 5 s) until no take-profit sync of the side runs
  // and at least `count` were read by the service.
  bool wait_tp_syncs(Controller& c, std::size_t count) {
    return wait_until(
        [&] {
          // The worker writes the attempt's time into the plan last.
          // A plan without the side yet reads as not written, never as a crash.
          const auto plan = c.state().martingale_plan;
          const bool written =
              plan && foundation::field(foundation::field(*plan, "sides"), "LONG").contains("last_tp_sync_at");
          return !c.tp_sync_entry("LONG").inflight && commands(cmd::kMartingaleSyncTp).size() >= count && written;
        },
        60);
  }
};

TEST_F(LadderSupervisionE2eTest, TwoFillsMoveTheTakeProfitToTheTwoFillTargetWhichClosesTheSide) {
  struct Case {
    const char* name;
    bool sync_refused;  // the service keeps the placement's take profit
  };
  for (const Case& k : {Case{"the service closes at the synced take profit", false},
                        Case{"the controller closes at the target itself", true}}) {
    SCOPED_TRACE(k.name);
    Controller& c = ready(kAi1Range);
    const Json plan = placed(c, 5);
    ASSERT_TRUE(plan.is_object());
    const Json& levels = plan["sides"]["LONG"]["levels"];
    const Json& targets = plan["sides"]["LONG"]["target_prices_by_filled_count"];
    const double balance = service->balance();
    const std::size_t syncs_before = commands(cmd::kMartingaleSyncTp).size();
    const std::size_t closes_before = commands(cmd::kMartingaleCloseSide).size();
    if (k.sync_refused) service->set_refused_commands({cmd::kMartingaleSyncTp});

    set_price(mid_filling_down_to(levels[1]["price"].get<double>(), levels[2]["price"].get<double>()));
    ASSERT_EQ(ladder_positions().size(), 2u);
    tick_without_analysis(c);
    ASSERT_TRUE(wait_tp_syncs(c, syncs_before + 1));
    const auto syncs = commands(cmd::kMartingaleSyncTp);
    ASSERT_EQ(syncs.size(), syncs_before + 1);
    EXPECT_EQ(syncs.back().value("side", ""), "LONG");
    const double sent = syncs.back()["take_profit"].get<double>();
    EXPECT_NEAR(sent, targets[1].get<double>(), 0.0101);
    EXPECT_TRUE(on_grid(sent, "0.01")) << sent;
    // At that price the two filled levels earn the side's profit target.
    EXPECT_GE(basket_profit(levels, 2, sent), 10.0 - 0.05);
    settle();
    for (const auto& p : ladder_positions()) {
      EXPECT_DOUBLE_EQ(p.tp, k.sync_refused ? targets[0].get<double>() : sent);
    }
    const auto synced = c.state().martingale_plan;
    ASSERT_TRUE(synced.has_value());
    EXPECT_EQ((*synced)["sides"]["LONG"].contains("last_synced_tp"), !k.sync_refused);

    // The price reaches the two-fill target.
    set_price(sent + kSpread / 2);
    const RuntimeState s = tick_without_analysis(c);
    settle();
    EXPECT_FALSE(s.martingale_plan.has_value()) << s.message;
    EXPECT_EQ(s.mode, mode::kAnalyzing);
    EXPECT_TRUE(s.analysis_busy) << "the next analysis did not start at once";
    EXPECT_TRUE(ladder_positions().empty());
    EXPECT_TRUE(ladder_orders().empty()) << "the unfilled levels stayed";
    EXPECT_EQ(commands(cmd::kMartingaleCloseSide).size() - closes_before, k.sync_refused ? 1u : 0u);
    if (k.sync_refused) {
      EXPECT_NE(s.message.find("LONG已达到成交2层对应目标价"), std::string::npos) << s.message;
    }
    EXPECT_NEAR(service->balance() - balance, 10.0, 0.1);
    ASSERT_TRUE(wait_idle(c));
    service->set_refused_commands({});
    // The next case starts on a fresh controller over the same service.
    controller.reset();
  }
}

TEST_F(LadderSupervisionE2eTest, SideClosedAtItsTargetIsRefilledByAi2AloneWhileTheOtherSideStays) {
  configure([](foundation::Config& c) { c.martingale_ai_direction_mode = "two_way"; });
  Controller& c = ready(kAi1Range);
  // A two-way ladder authorised for 90 minutes: time enough left for a refill.
  Json answer = ai2_plan(ladder_prices(3), "LONG", 90);
  const Json short_side = ai2_plan(ladder_prices(3, "SHORT"), "SHORT", 90);
  for (const auto& order : short_side["pending_orders"]) answer["pending_orders"].push_back(order);
  submit(c, answer, Decision(kAllowEa, 90, "区间", 80));
  ASSERT_EQ(c.state().mode, mode::kAiPendingActive) << c.state().message;
  settle();
  const Json plan = *c.state().martingale_plan;
  ASSERT_EQ(plan["sides"].size(), 2u);
  const Json levels = plan["sides"]["LONG"]["levels"];
  std::vector<long long> short_tickets;
  for (const auto& o : ladder_orders()) {
    if (o.side == "SHORT") short_tickets.push_back(o.ticket);
  }
  ASSERT_EQ(short_tickets.size(), 3u);

  // Two LONG levels fill and their take profit moves to the two-fill target.
  const std::size_t syncs_before = commands(cmd::kMartingaleSyncTp).size();
  set_price(mid_filling_down_to(levels[1]["price"].get<double>(), levels[2]["price"].get<double>()));
  tick_without_analysis(c);
  ASSERT_TRUE(wait_tp_syncs(c, syncs_before + 1));
  const double target = commands(cmd::kMartingaleSyncTp).back()["take_profit"].get<double>();
  settle();

  // The price comes back to the target: the service closes the LONG side there.
  set_price(target + kSpread / 2);
  ASSERT_TRUE(ladder_positions().empty());
  const std::vector<double> refill_prices = ladder_prices(3);
  fake.answer_for_prompt(std::string(SIDE_REPLENISH_ROLE_MARKER), ai2_plan(refill_prices, "LONG", 30).dump());
  const std::size_t places_before = commands(cmd::kMartingalePlace).size();
  tick_without_analysis(c);

  // The refill worker asks AI2 for the LONG side alone and places it.
  const bool refilled = wait_until(
      [&] {
        const auto now = c.state().martingale_plan;
        return now && (*now)["sides"].contains("LONG") && !(*now)["replenishing_sides"].size();
      },
      20);
  ASSERT_TRUE(refilled) << c.state().message;
  settle();
  const Json after = *c.state().martingale_plan;
  EXPECT_EQ(after["plan_id"], plan["plan_id"]);
  EXPECT_EQ(commands(cmd::kMartingalePlace).size() - places_before, refill_prices.size());
  std::vector<double> long_prices;
  std::vector<long long> short_now;
  for (const auto& o : ladder_orders()) {
    if (o.side == "LONG") {
      long_prices.push_back(o.price);
      EXPECT_EQ(o.plan_id, plan["plan_id"]);
    } else {
      short_now.push_back(o.ticket);
    }
  }
  EXPECT_EQ(long_prices, refill_prices);
  EXPECT_EQ(short_now, short_tickets) << "the surviving side was touched";
  EXPECT_EQ(after["sides"]["SHORT"]["levels"], plan["sides"]["SHORT"]["levels"]);
}

TEST_F(LadderSupervisionE2eTest, Ai4RisingRiskConfirmedThreeTimesCancelsTheLadderAtTheService) {
  Controller& c = ready(kAi1Range);
  const Json plan = placed(c, 3, 90);
  ASSERT_TRUE(plan.is_object());
  ASSERT_EQ(ladder_orders().size(), 3u);
  // One pending review, due now, answered by AI4 with this reading.
  auto review = [&](double risk, const char* action) {
    c.update_state([&](RuntimeState& s) { (*s.martingale_plan)["next_ai4_review_at"] = clock.now(); });
    fake.script({.answer = fmt::format(R"({{"action": "{}", "confidence": 75, "next_30m_large_trend_probability": {},
      "probability_direction": "rising", "reason": "r"}})", action, risk)});
    const std::size_t asked = fake.request_count();
    tick_without_analysis(c);
    wait_until([&] { return !c.ai4_pending_review_running(); });
    EXPECT_EQ(fake.request_count(), asked + 1) << "the review did not ask AI4 at " << risk;
    settle();
    return c.state();
  };
  for (const double risk : {40.0, 65.0, 70.0}) {
    const RuntimeState s = review(risk, risk < 70 ? "KEEP_PENDING" : "CANCEL_PENDING");
    ASSERT_TRUE(s.martingale_plan.has_value()) << risk << ": " << s.message;
    EXPECT_EQ(ladder_orders().size(), 3u) << risk;
    advance(60);
  }
  const RuntimeState s = review(74.0, "CANCEL_PENDING");
  EXPECT_FALSE(s.martingale_plan.has_value()) << s.message;
  EXPECT_NE(s.message.find("单边风险连续上升三次"), std::string::npos) << s.message;
  EXPECT_TRUE(ladder_orders().empty()) << "the service still holds the ladder";
  EXPECT_GE(commands(cmd::kMartingaleCancel).size(), 1u);
}

TEST_F(LadderSupervisionE2eTest, UnfilledLadderExpiresAndTheControllerAnalysesAgain) {
  // Authorised for 90 minutes, the first level must fill within 30.
  answer_analysis(ai2_plan(ladder_prices(4), "LONG", 90));
  Controller& c = ready(kAi1Range);
  const Json plan = placed(c, 4, 90);
  ASSERT_TRUE(plan.is_object());
  advance(10 * 60);
  tick_without_analysis(c);
  settle();
  EXPECT_EQ(ladder_orders().size(), 4u);
  ASSERT_TRUE(c.state().martingale_plan.has_value());

  const std::size_t requests = fake.request_count();
  advance(21 * 60);  // 31 minutes after the placement
  const RuntimeState s = tick_without_analysis(c);
  settle();
  EXPECT_EQ(s.message, "LONG补单首层在时效内未成交，已撤销单向计划并重新进行完整分析");
  EXPECT_EQ(commands(cmd::kMartingaleCancel).size(), 1u);
  EXPECT_TRUE(s.analysis_busy) << "no new analysis started";
  ASSERT_TRUE(wait_idle(c));
  settle();
  EXPECT_GT(fake.request_count(), requests);
  const RuntimeState after = c.state();
  ASSERT_EQ(after.mode, mode::kAiPendingActive) << after.message;
  ASSERT_TRUE(after.martingale_plan.has_value());
  EXPECT_NE((*after.martingale_plan)["plan_id"], plan["plan_id"]);
  expect_book_equals_plan(*after.martingale_plan);
}

TEST_F(LadderSupervisionE2eTest, ProfitLockingStopOnlyEverTightensAtTheService) {
  Controller& c = ready(kAi1Range);
  const Json plan = placed(c, 5);
  ASSERT_TRUE(plan.is_object());
  const Json& levels = plan["sides"]["LONG"]["levels"];
  const double remote_stop = plan["sides"]["LONG"]["remote_stop"].get<double>();
  // Three fills: the basket's target distance is no whole number of cents.
  set_price(mid_filling_down_to(levels[2]["price"].get<double>(), levels[3]["price"].get<double>()));
  ASSERT_EQ(ladder_positions().size(), 3u);
  tick_without_analysis(c);
  ASSERT_TRUE(wait_tp_syncs(c, 1));
  EXPECT_TRUE(commands(cmd::kMartingaleSyncSl).empty()) << "a stop moved while the basket was in loss";

  double volume = 0.0, weighted = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    volume += levels[i]["volume"].get<double>();
    weighted += levels[i]["price"].get<double>() * levels[i]["volume"].get<double>();
  }
  const double entry = weighted / volume;
  auto bid_for_profit = [&](double profit) { return std::ceil((entry + profit / (100.0 * volume)) * 100) / 100; };
  double held = remote_stop;
  std::size_t sent = 0;
  struct Step {
    const char* name;
    std::function<double()> bid;
    double seconds;  // after the previous step
    bool sends;
  };
  const std::vector<Step> steps = {
      {"near the target", [&] { return bid_for_profit(9.7); }, 1, true},
      {"within 30 s of the last attempt", [&] { return bid_for_profit(9.8); }, 5, false},
      {"fallen back to just above the held stop", [&] { return held + 0.15; }, 31, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    advance(step.seconds);
    const double b = step.bid();
    set_price(b + kSpread / 2);
    tick_without_analysis(c);
    settle();
    ASSERT_EQ(ladder_positions().size(), 3u) << "the basket closed at " << b;
    const auto stops = commands(cmd::kMartingaleSyncSl);
    EXPECT_EQ(stops.size() > sent, step.sends);
    for (std::size_t i = sent; i < stops.size(); ++i) {
      const double stop = stops[i]["stop_loss"].get<double>();
      EXPECT_GT(stop, held) << "a stop was loosened";
      EXPECT_GT(stop, entry);
      EXPECT_LT(stop, b);
      EXPECT_TRUE(on_grid(stop, "0.01")) << stop;
      held = stop;
    }
    sent = stops.size();
    for (const auto& p : ladder_positions()) EXPECT_DOUBLE_EQ(p.sl, held);
  }
  EXPECT_GT(held, remote_stop);
  for (const auto& text : service->command_texts()) {
    if (text.find(cmd::kMartingaleSyncSl) != std::string::npos) expect_plain_cent_numbers(text);
  }
}

TEST_F(LadderSupervisionE2eTest, TotalStopClosesTheHybridBasketAndNothingElse) {
  service->add_manual_position("LONG", 0.05, 2600.0);
  settle();
  Controller& c = live("hybrid");
  const Json plan = hybrid_placed(c, 4);
  ASSERT_TRUE(plan.is_object());
  ASSERT_EQ(plan["hybrid_total_stop_enabled"], true);
  const Json& levels = plan["sides"]["LONG"]["levels"];
  ASSERT_GE(levels.size(), 2u) << plan.dump();
  const double stop = plan["sides"]["LONG"]["remote_stop"].get<double>();
  const auto book = ladder_orders();
  ASSERT_EQ(book.size(), levels.size());
  for (const auto& o : book) {
    EXPECT_TRUE(o.hybrid);
    EXPECT_DOUBLE_EQ(o.sl, stop);
  }

  // The price falls to just above the common stop: the filled levels lose
  // more than the basket amount before the stop is touched.
  const double exit = stop + 0.5;
  std::size_t filled = 0;
  while (filled < levels.size() && levels[filled]["price"].get<double>() >= exit + kSpread) ++filled;
  ASSERT_GE(filled, 2u);
  ASSERT_LE(basket_profit(levels, filled, exit), -10.0) << "the case does not breach the basket amount";
  set_price(exit + kSpread / 2);
  ASSERT_EQ(ladder_positions().size(), filled);
  const RuntimeState s = tick_without_analysis(c);
  settle();
  const auto closes = commands(cmd::kMartingaleCloseSide);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].value("side", ""), "LONG");
  EXPECT_EQ(closes[0].value("strategy_origin", ""), "hybrid");
  EXPECT_TRUE(ladder_positions().empty());
  EXPECT_TRUE(ladder_orders().empty());
  EXPECT_EQ(service->counts().manual_positions, 1);
  ASSERT_TRUE(s.martingale_plan.has_value());
  const Json& side = (*s.martingale_plan)["sides"]["LONG"];
  EXPECT_EQ(side["close_state"], "ACKNOWLEDGED");
  bool requested = false, acknowledged = false;
  for (const auto& e : (*s.martingale_plan)["lifecycle_events"]) {
    if (e["action"] != "close") continue;
    requested = requested || (e["stage"] == "bridge_request" &&
                              e["detail"]["reason"] == "hybrid_total_stop_breached");
    acknowledged = acknowledged || e["stage"] == "bridge_ack";
  }
  EXPECT_TRUE(requested);
  EXPECT_TRUE(acknowledged);
  // The venue shows the side gone: the exit is confirmed and the plan ends.
  for (int i = 0; i < 5 && c.state().martingale_plan; ++i) {
    advance(6);
    tick_without_analysis(c);
  }
  EXPECT_FALSE(c.state().martingale_plan.has_value()) << c.state().message;
}

TEST_F(LadderSupervisionE2eTest, HybridBasketStopIsTightenedToTheAmountAndTheServiceClosesThere) {
  Controller& c = live("hybrid");
  const Json plan = hybrid_placed(c, 2);
  ASSERT_TRUE(plan.is_object());
  const Json& levels = plan["sides"]["LONG"]["levels"];
  ASSERT_EQ(levels.size(), 2u);
  const double remote_stop = plan["sides"]["LONG"]["remote_stop"].get<double>();
  const double balance = service->balance();

  // Both levels fill and the basket is in a small loss: its shared stop moves
  // up to where the two positions together lose the basket amount.
  const double second = levels[1]["price"].get<double>();
  set_price(second - 0.3);
  ASSERT_EQ(ladder_positions().size(), 2u);
  ASSERT_GT(basket_profit(levels, 2, second - 0.3 - kSpread / 2), -10.0);
  const RuntimeState s = tick_without_analysis(c);
  settle();
  const auto stops = commands(cmd::kMartingaleSyncSl);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].value("strategy_origin", ""), "hybrid");
  const double tightened = stops[0]["stop_loss"].get<double>();
  EXPECT_GT(tightened, remote_stop);
  EXPECT_TRUE(on_grid(tightened, "0.01")) << tightened;
  EXPECT_NEAR(basket_profit(levels, 2, tightened), -10.0, 0.02 + 1e-9);
  EXPECT_GE(basket_profit(levels, 2, tightened), -10.0 - 1e-9) << "the stop lets the basket lose more than the amount";
  for (const auto& p : ladder_positions()) EXPECT_DOUBLE_EQ(p.sl, tightened);
  ASSERT_TRUE(s.martingale_plan.has_value());
  EXPECT_DOUBLE_EQ((*s.martingale_plan)["sides"]["LONG"]["active_total_stop"].get<double>(), tightened);
  EXPECT_EQ((*s.martingale_plan)["lifecycle_events"].back()["action"], "tighten_total_stop");

  // The price falls through the tightened stop (not yet the original one).
  set_price(tightened - 0.05 + kSpread / 2);
  EXPECT_TRUE(ladder_positions().empty());
  EXPECT_NEAR(service->balance() - balance, basket_profit(levels, 2, tightened), 1e-6);
  advance(10);  // past the grace in which an empty view of a new ladder is not believed
  tick_without_analysis(c);
  EXPECT_FALSE(c.state().martingale_plan.has_value()) << c.state().message;
  EXPECT_TRUE(commands(cmd::kMartingaleCloseSide).empty());
}

}  // namespace
}  // namespace qv::martingale::test
