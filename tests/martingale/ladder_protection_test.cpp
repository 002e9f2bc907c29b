// Stop protection of a filled side: the profit-locking rule stop and the hybrid
// basket loss cap, driven with hand-made views of the venue.
#include <gtest/gtest.h>

#include "martingale/controller_fixture.h"
#include "rules/martingale_ai_pending.h"

namespace qv::martingale::test {
namespace {

using qv::testing::FakeLadderBridge;
using StopSync = FakeLadderBridge::StopSync;

venues::OwnedMartingaleView view_of(const std::string& side, long long positions, double volume, double entry,
                                    double profit, double bid, double ask) {
  venues::OwnedMartingaleView v;
  v.raw = Json{{side + "_positions", positions}, {side + "_orders", 0},       {side + "_volume", volume},
               {side + "_weighted_open_price", entry},  {side + "_profit", profit}, {"bid", bid},
               {"ask", ask}};
  return v;
}

Json side_plan(double target_price, double profit_target = 10.0) {
  return Json{{"levels", Json::array()},
              {"target_prices_by_filled_count", Json::array({target_price})},
              {"profit_target", profit_target},
              {"tick_size", 0.01},
              {"tick_value", 1.0},
              {"remote_stop", 0.0}};
}

TEST(RuleStopCandidate, LocksMoreOfTheWayAsProfitGrows) {
  struct Case {
    const char* side;
    double profit;
    double expected;
  };
  // Entry 100, target 10 away, price just short of the target.
  const std::vector<Case> cases = {
      {"long", 4.9, 0.0},   {"long", 6.0, 101.0},  {"long", 7.8, 102.0},  {"long", 9.0, 104.0},
      {"long", 9.5, 106.0}, {"short", 4.9, 0.0},   {"short", 6.0, 99.0},  {"short", 7.8, 98.0},
      {"short", 9.0, 96.0}, {"short", 12.0, 94.0},
  };
  for (const auto& k : cases) {
    const bool is_long = std::string(k.side) == "long";
    const auto v = view_of(k.side, 1, 0.01, 100.0, k.profit, is_long ? 109.0 : 90.9, is_long ? 109.1 : 91.0);
    const double got =
        Controller::_martingale_rule_stop_candidate(is_long ? "LONG" : "SHORT", v, side_plan(is_long ? 110 : 90));
    EXPECT_NEAR(got, k.expected, 1e-9) << k.side << " profit " << k.profit;
  }
  // Never at or beyond the quote: a long basket at 95 % with the bid barely above the entry.
  EXPECT_EQ(Controller::_martingale_rule_stop_candidate("LONG", view_of("long", 1, 0.01, 100, 9.5, 101.5, 101.6),
                                                        side_plan(110)),
            0.0);
  // A filled pivot below the bid pulls the stop up to it less the noise.
  Json with_levels = side_plan(110);
  with_levels["levels"] = Json::array({{{"price", 107.0}}, {{"price", 103.0}}});
  EXPECT_NEAR(Controller::_martingale_rule_stop_candidate("LONG", view_of("long", 2, 0.02, 100, 6, 109, 109.1),
                                                          with_levels),
              107.0 - 0.5, 1e-9);
}

TEST(RuleStopCandidate, UnreadableNumbersReadAsZero) {
  for (const Json& v : {Json(nullptr), Json(""), Json("x"), Json(true), Json(1e100), Json(-1e101)}) {
    EXPECT_EQ(Controller::_martingale_stop_number(v), 0.0) << v;
  }
  EXPECT_EQ(Controller::_martingale_stop_number(Json("2401.5")), 2401.5);
}

class StopProtectionTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    bridge->offer_protection_sync(true);
  }
  Json plan_with(const Json& sp, const char* side = "LONG") {
    return Json{{"plan_id", "0123456789abcdef0123456789abcdef"},
                {"lifecycle_events", Json::array()},
                {"sides", {{side, sp}}}};
  }
};

TEST_F(StopProtectionTest, RuleStopIsSpacedAndNeverWidened) {
  Controller& c = make();
  const auto account = FakeLadderBridge::account();
  Json plan = plan_with(side_plan(110));
  // 60 %: locks 101.
  EXPECT_NEAR(c._apply_rule_trailing_stop(account, plan, "LONG", view_of("long", 1, 0.01, 100, 6, 109, 109.1)), 101.0,
              1e-9);
  // 90 % ten seconds later: the candidate is offered but not sent yet.
  clock.advance(10);
  EXPECT_NEAR(c._apply_rule_trailing_stop(account, plan, "LONG", view_of("long", 1, 0.01, 100, 9, 109, 109.1)), 104.0,
              1e-9);
  // A refused sync also waits the full spacing.
  bridge->script_stop_syncs({StopSync::kRefuse});
  clock.advance(21);
  c._apply_rule_trailing_stop(account, plan, "LONG", view_of("long", 1, 0.01, 100, 9, 109, 109.1));
  clock.advance(29);
  c._apply_rule_trailing_stop(account, plan, "LONG", view_of("long", 1, 0.01, 100, 9, 109, 109.1));
  clock.advance(1);
  c._apply_rule_trailing_stop(account, plan, "LONG", view_of("long", 1, 0.01, 100, 9, 109, 109.1));
  EXPECT_EQ(bridge->synced_stop_losses(), (std::vector<double>{101.0, 104.0, 104.0}));
  EXPECT_NEAR(plan["sides"]["LONG"]["last_rule_stop"].get<double>(), 104.0, 1e-9);
  // Profit falls back to 60 %: 101 would widen the stop held at 104 and is not sent.
  clock.advance(31);
  c._apply_rule_trailing_stop(account, plan, "LONG", view_of("long", 1, 0.01, 100, 6, 109, 109.1));
  EXPECT_EQ(bridge->synced_stop_losses().size(), 3u);
  for (const auto& call : bridge->calls()) EXPECT_EQ(call.strategy_origin, "");
}

TEST_F(StopProtectionTest, RuleStopStaysOffWhenDisabledOrWithoutASession) {
  configure([](foundation::Config& s) { s.martingale_ai_trailing_stop_enabled = false; });
  Controller& c = make();
  Json plan = plan_with(side_plan(110));
  EXPECT_EQ(c._apply_rule_trailing_stop(FakeLadderBridge::account(), plan, "LONG",
                                        view_of("long", 1, 0.01, 100, 9, 109, 109.1)),
            0.0);
  configure([](foundation::Config& s) { s.martingale_ai_trailing_stop_enabled = true; });
  auto offline = FakeLadderBridge::account();
  offline.bridge_session.clear();
  EXPECT_EQ(c._apply_rule_trailing_stop(offline, plan, "LONG", view_of("long", 1, 0.01, 100, 9, 109, 109.1)), 0.0);
  EXPECT_TRUE(bridge->synced_stop_losses().empty());
}

TEST_F(StopProtectionTest, BasketCapClosesOnBreachAndOtherwiseOnlyTightens) {
  Controller& c = make("hybrid");
  const auto account = FakeLadderBridge::account();
  Json sp = side_plan(2410, 5);
  sp["total_stop_enabled"] = true;
  sp["total_stop_loss"] = 10.0;
  sp["remote_stop"] = 2380.0;
  sp["minimum_stop_distance"] = 0.2;
  Json plan = plan_with(sp);

  // One cent short of the cap: the stop moves to where the basket loses exactly the cap.
  const auto near = view_of("long", 2, 0.02, 2400.0, -9.99, 2395.01, 2395.11);
  const double expected =
      rules::shared_stop_price_for_active_loss("LONG", 2400.0, 0.02, 10.0, 0.01, 1.0, 2395.01, 2395.11, 0.2).stop_price;
  EXPECT_NEAR(c._apply_hybrid_active_total_stop(account, plan, "LONG", near), expected, 1e-9);
  EXPECT_NEAR(plan["sides"]["LONG"]["active_total_stop"].get<double>(), expected, 1e-9);
  EXPECT_EQ(plan["lifecycle_events"].back()["action"], "tighten_total_stop");
  // The same basket again: nothing tighter to send.
  EXPECT_EQ(c._apply_hybrid_active_total_stop(account, plan, "LONG", near), 0.0);
  EXPECT_EQ(bridge->synced_stop_losses().size(), 1u);

  // Exactly the cap: the side is closed once, hybrid-scoped, and not again while the close runs.
  const auto breach = view_of("long", 2, 0.02, 2400.0, -10.0, 2394.9, 2395.0);
  bridge->set_side_result(false);
  c._apply_hybrid_active_total_stop(account, plan, "LONG", breach);
  EXPECT_EQ(plan["sides"]["LONG"]["close_state"], "");  // refused: retried on the next pass
  bridge->set_side_result(true);
  c._apply_hybrid_active_total_stop(account, plan, "LONG", breach);
  EXPECT_EQ(plan["sides"]["LONG"]["close_state"], "ACKNOWLEDGED");
  c._apply_hybrid_active_total_stop(account, plan, "LONG", breach);
  EXPECT_EQ(bridge->count("close_side"), 2);
  for (const auto& call : bridge->calls()) EXPECT_EQ(call.strategy_origin, "hybrid");
  const Json& events = plan["lifecycle_events"];
  EXPECT_EQ(events.back()["stage"], "bridge_ack");
  EXPECT_EQ(events.back()["detail"]["request_id"], events[events.size() - 2]["event_id"]);

  // Outside the hybrid runtime the cap does nothing.
  fresh_root();
  Controller& plain = make();
  Json other = plan_with(sp);
  EXPECT_EQ(plain._apply_hybrid_active_total_stop(account, other, "LONG", breach), 0.0);
  EXPECT_EQ(bridge->count("close_side"), 0);
}

}  // namespace
}  // namespace qv::martingale::test

namespace qv::martingale::test {
namespace {

TEST_F(StopProtectionTest, BreakoutZoneCancelsTheOppositeLevelsOnlyOnceTheVenueConfirms) {
  Controller& c = make("hybrid");
  venues::AccountState a = FakeLadderBridge::account();
  FakeLadderBridge::set_side(a, "short", 1, 2, -1.0);
  FakeLadderBridge::set_hybrid_side(a, "short", 1, 2, -1.0);
  FakeLadderBridge::set_hybrid_side(a, "long", 0, 3);
  set_account(a);
  Json plan{{"plan_id", "0123456789abcdef0123456789abcdef"},
            {"created_at", clock.now()},
            {"lifecycle_events", Json::array()},
            {"breakout_exclusion_zone",
             {{"armed", true}, {"confirmed", true}, {"direction", "LONG"}, {"lower", 2400}, {"upper", 2405},
              {"expires_minutes", 10}}},
            {"sides", {{"LONG", Json::object()}, {"SHORT", Json::object()}}}};
  auto view_at = [&](double mid) {
    auto v = c._martingale_status(bridge->current());
    v.raw["bid"] = mid - 0.05;
    v.raw["ask"] = mid + 0.05;
    return v;
  };
  // Outside the zone nothing happens.
  EXPECT_FALSE(c._enforce_hybrid_breakout_exclusion(a, plan, view_at(2399)));
  EXPECT_EQ(bridge->count("cancel"), 0);

  // A refused cancel is retried, but not within 10 s.
  bridge->set_side_result(false);
  EXPECT_TRUE(c._enforce_hybrid_breakout_exclusion(a, plan, view_at(2406)));
  EXPECT_EQ(plan["sides"]["SHORT"]["next_stop_ai4_review_at"], 0);  // accepted with SHORT positions open
  EXPECT_FALSE(c._enforce_hybrid_breakout_exclusion(a, plan, view_at(2406)));
  EXPECT_EQ(bridge->count("cancel"), 1);

  clock.advance(11);
  bridge->set_side_result(true);
  EXPECT_TRUE(c._enforce_hybrid_breakout_exclusion(a, plan, view_at(2401)));
  EXPECT_EQ(bridge->count("cancel"), 2);
  for (const auto& call : bridge->calls()) {
    EXPECT_EQ(call.side, "SHORT");
    EXPECT_EQ(call.strategy_origin, "hybrid");
  }
  EXPECT_EQ(plan["lifecycle_events"].back()["stage"], "broker_confirmed");
  EXPECT_EQ(c._martingale_status(bridge->current()).side("long").orders, 3);  // the breakout side is untouched
  EXPECT_TRUE(plan["sides"].contains("SHORT"));  // the supervision finishes the emptied side

  // After the zone's lifetime it no longer acts.
  clock.advance(10 * 60);
  FakeLadderBridge::set_hybrid_side(a, "short", 0, 2);
  set_account(a);
  EXPECT_FALSE(c._enforce_hybrid_breakout_exclusion(a, plan, view_at(2401)));
  EXPECT_EQ(bridge->count("cancel"), 2);
}

}  // namespace
}  // namespace qv::martingale::test
