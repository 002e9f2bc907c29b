// Order paths whose outcome is unknown: a side leaves our supervision only on a
// fresh bridge read that can tell what is live. Right after a cancel the status
// file may be torn or stale; the real bridge then reads as an empty offline
// account, and an empty account must not count as "nothing left".
#include <atomic>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "martingale/ai_fixture.h"
#include "martingale/ladder_plan.h"
#include "martingale/prompts.h"
#include "rules/martingale_ai_pending.h"

namespace qv::martingale::test {
namespace {

using qv::testing::FakeLadderBridge;
using Outcome = FakeLadderBridge::PlaceOutcome;

// The in-memory bridge whose fresh reads go blind after the first cancel, as a
// torn status file reads: offline and empty. The tick's own reads still see
// the venue (the real bridge serves its last good state for a while).
class BlindAfterCancel : public FakeLadderBridge {
 public:
  std::atomic<bool> armed{false};
  std::atomic<bool> blind{false};

  venues::BridgeAck cancel_martingale_pending(const std::string& session,
                                              const venues::MartingaleSideArgs& args) override {
    struct Tear {
      BlindAfterCancel& b;
      ~Tear() {
        if (b.armed) b.blind = true;
      }
    } tear{*this};
    return FakeLadderBridge::cancel_martingale_pending(session, args);
  }
  venues::AccountState read_fresh_state() override {
    return blind ? venues::AccountState{} : FakeLadderBridge::read_fresh_state();
  }
  void see_again() {
    armed = false;
    blind = false;
  }
};

class BlindReadAfterCancelTest : public AiPendingLadderTest {
 protected:
  void SetUp() override {
    bridge = blinding;
    AiPendingLadderTest::SetUp();
    configure([](foundation::Config& c) { c.martingale_ai_max_pending_per_side = 5; });
  }

  // The venue: the own LONG side with `orders` pending orders, nothing filled.
  void long_orders(long long orders) {
    auto a = FakeLadderBridge::account();
    FakeLadderBridge::set_side(a, "long", 0, orders, 0);
    a.martingale_ai.raw["bid"] = 2650.0;
    a.martingale_ai.raw["ask"] = 2650.1;
    a.orders = orders;
    bridge->set_state(a);
  }
  // A one-way LONG plan created ten minutes ago whose first fill is overdue.
  Json overdue_long_plan(bool older_layout) {
    MartingalePlan p;
    p.plan_id = random_hex_id();
    p.symbol = "XAUUSDc";
    p.created_at = clock.now() - 600;
    p.first_fill_deadline = clock.now() - 1;
    p.authorization_deadline = clock.now() + 3600;
    p.direction_mode = "one_way";
    p.expected_path = "区间往返";
    p.cancel_if_below = 2600.0;
    p.cancel_if_above = 2700.0;
    MartingaleSidePlan sp;
    for (double price : {2648.0, 2646.0, 2643.0}) sp.levels.push_back({"LONG", price, 0.01, 2620.0, "r"});
    sp.target_prices_by_filled_count = {2652.0, 2651.0, 2650.0};
    sp.profit_target = 10.0;
    sp.tick_size = 0.01;
    sp.tick_value = 1.0;
    sp.first_fill_deadline = p.first_fill_deadline;
    sp.cancel_if_below = 2600.0;
    sp.cancel_if_above = 2700.0;
    p.sides["LONG"] = sp;
    Json out = p.to_json();
    if (older_layout) {
      // The older layout keeps the deadline and the lines on the plan alone.
      for (const char* key : {"first_fill_deadline", "cancel_if_below", "cancel_if_above"}) {
        out["sides"]["LONG"].erase(key);
      }
    }
    return out;
  }
  Controller& running(const Json& plan) {
    Controller& c = live();
    c.enable_smart();
    c.update_state([&](RuntimeState& s) {
      s.martingale_plan = plan;
      s.mode = mode::kAiPendingActive;
      s.next_analysis_at = clock.now() + 7200;  // supervision only
    });
    return c;
  }
  void tick(Controller& c) {
    c.update_state([&](RuntimeState& s) { s.next_analysis_at = clock.now() + 7200; });
    c.refresh();
  }
  long long live_long_orders() const { return bridge->current().martingale_ai.side("long").orders; }
  bool supervises_long(const RuntimeState& s) const {
    return s.martingale_plan && (*s.martingale_plan)["sides"].contains("LONG");
  }

  std::shared_ptr<BlindAfterCancel> blinding = std::make_shared<BlindAfterCancel>();
};

TEST_F(BlindReadAfterCancelTest, FailedLadderRollbackKeepsWhatItCouldNotSeeGone) {
  Controller& c = live();
  c.enable_smart();
  ai->set_last_ai1(Json{{"summary", "双向震荡"}, {"trend_risk", 20}});
  bridge->script_places({Outcome::kAccept, Outcome::kRefuse});
  bridge->set_side_error(true);  // the take-back cancel times out without reaching the venue
  blinding->armed = true;
  ai->set_last_ai2(ai2_plan(long_prices(4)));
  c._run_ai_pending_submission(quote, Decision(kAllowEa, 30, "区间", 80), std::nullopt, std::nullopt);
  RuntimeState s = c.state();
  ASSERT_EQ(live_long_orders(), 1) << s.message << " places=" << bridge->count("place");
  EXPECT_TRUE(supervises_long(s)) << s.message;
  EXPECT_EQ(s.mode, mode::kSafetyLock) << s.message;

  // Once the bridge answers again the tick takes the order back and the plan ends.
  blinding->see_again();
  bridge->set_side_error(false);
  tick(c);
  s = c.state();
  EXPECT_EQ(live_long_orders(), 0);
  EXPECT_FALSE(s.martingale_plan.has_value()) << s.message;
}

TEST_F(BlindReadAfterCancelTest, OverdueSideStaysUntilASeeingReadShowsItGone) {
  for (const bool older_layout : {false, true}) {
    SCOPED_TRACE(older_layout ? "older plan layout" : "per-side layout");
    blinding->see_again();
    bridge->set_apply_commands(false);  // acknowledged, but the orders are still there
    long_orders(3);
    Controller& c = running(overdue_long_plan(older_layout));
    blinding->armed = true;
    tick(c);
    RuntimeState s = c.state();
    ASSERT_EQ(live_long_orders(), 3);
    EXPECT_GE(bridge->count("cancel"), 1);
    EXPECT_TRUE(supervises_long(s)) << s.message;

    // Seen again: the next tick's cancel takes effect and the plan ends.
    blinding->see_again();
    bridge->set_apply_commands(true);
    tick(c);
    s = c.state();
    EXPECT_EQ(live_long_orders(), 0);
    EXPECT_FALSE(s.martingale_plan.has_value()) << s.message;
  }
}

TEST_F(BlindReadAfterCancelTest, FinishedSideEndsOnlyWhenItsLeftoverOrdersAreSeenGone) {
  for (const bool blind : {false, true}) {
    SCOPED_TRACE(blind ? "blind read after the cancel" : "orders still shown after the cancel");
    blinding->see_again();
    bridge->set_apply_commands(blind);  // blind: the cancel took effect, but the read cannot show it
    long_orders(2);
    Json plan = overdue_long_plan(false);
    plan["sides"]["LONG"]["first_fill_deadline"] = clock.now() + 600;
    plan["sides"]["LONG"]["ever_filled"] = true;  // filled, closed at its target, two levels left
    Controller& c = running(plan);
    blinding->armed = blind;
    const int cancels = bridge->count("cancel");
    tick(c);
    RuntimeState s = c.state();
    EXPECT_EQ(bridge->count("cancel"), cancels + 1);
    EXPECT_TRUE(supervises_long(s)) << s.message;

    blinding->see_again();
    bridge->set_apply_commands(true);
    tick(c);
    s = c.state();
    EXPECT_EQ(live_long_orders(), 0);
    EXPECT_FALSE(supervises_long(s)) << s.message;
  }
}

TEST_F(BlindReadAfterCancelTest, RefillTakeBackLeavesUnseenLevelsSupervised) {
  configure([](foundation::Config& c) { c.martingale_ai_direction_mode = "two_way"; });
  fake.answer_for_prompt(std::string(SIDE_REPLENISH_ROLE_MARKER), ai2_plan(long_prices(3)).dump());
  // LONG finished and flat; the surviving SHORT side has its own plan.
  MartingalePlan p;
  p.plan_id = random_hex_id();
  p.symbol = "XAUUSDc";
  p.created_at = clock.now() - 600;
  p.first_fill_deadline = clock.now() + 900;
  p.authorization_deadline = clock.now() + 3600;
  p.direction_mode = "two_way";
  p.risk_limit = 1000.0;
  MartingaleSidePlan short_side;
  for (double offset : {1.0, 2.0, 3.5}) short_side.levels.push_back({"SHORT", quote.ask + offset, 0.01, quote.ask + 5, "r"});
  short_side.target_prices_by_filled_count = {quote.bid - 1.0, quote.bid - 0.5, quote.bid};
  short_side.profit_target = 10.0;
  short_side.tick_size = 0.01;
  short_side.tick_value = 1.0;
  short_side.remote_stop = quote.ask + 5.0;
  short_side.first_fill_deadline = clock.now() + 900;
  p.sides["SHORT"] = short_side;
  p.replenishing_sides = {"LONG"};
  auto a = FakeLadderBridge::account();
  FakeLadderBridge::set_side(a, "short", 0, 3, 0);
  a.orders = 3;
  bridge->set_state(a);
  Controller& c = running(p.to_json());

  bridge->script_places({Outcome::kAccept, Outcome::kRefuse});
  bridge->set_side_error(true);  // the take-back cancel times out without reaching the venue
  blinding->armed = true;
  c._run_martingale_side_replenishment("LONG", "s1", p.created_at);
  const RuntimeState s = c.state();
  ASSERT_EQ(live_long_orders(), 1) << s.message << " places=" << bridge->count("place");
  ASSERT_TRUE(supervises_long(s)) << s.message;
  EXPECT_EQ((*s.martingale_plan)["sides"]["LONG"]["levels"].size(), 1u);
  EXPECT_NE(s.message.find("继续受监控"), std::string::npos) << s.message;
  EXPECT_EQ(bridge->current().martingale_ai.side("short").orders, 3);
}

// The profit-locking rule stop of a filled LONG side whose sync answers are lost.
class LostStopAnswerTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    bridge->offer_protection_sync(true);
    account = FakeLadderBridge::account(9.0, 1, 0);
    FakeLadderBridge::set_side(account, "long", 1, 0, 9.0);
    set_account(account);
  }
  // One position at 100, `profit` of a 10 target reached at 110, bid 109.
  static venues::OwnedMartingaleView filled(double profit) {
    venues::OwnedMartingaleView v;
    v.raw = Json{{"long_positions", 1},   {"long_orders", 0},         {"long_volume", 0.01},
                 {"long_weighted_open_price", 100.0}, {"long_profit", profit}, {"bid", 109.0},
                 {"ask", 109.1}};
    return v;
  }
  static Json plan() {
    return Json{{"plan_id", "0123456789abcdef0123456789abcdef"},
                {"lifecycle_events", Json::array()},
                {"sides",
                 {{"LONG",
                   {{"levels", Json::array()},
                    {"target_prices_by_filled_count", Json::array({110.0})},
                    {"profit_target", 10.0},
                    {"tick_size", 0.01},
                    {"tick_value", 1.0},
                    {"remote_stop", 0.0}}}}}};
  }
  // The rule stop the plan counts as held, 0 when none.
  static double held(const Json& p) {
    const Json& v = p.at("sides").at("LONG").value("last_rule_stop", Json(0.0));
    return v.is_number() ? v.get<double>() : 0.0;
  }
  venues::AccountState account;
};

TEST_F(LostStopAnswerTest, RuleStopIsSentOnceMoreAndAnUnansweredOneCountsAsHeld) {
  using StopSync = FakeLadderBridge::StopSync;
  Controller& c = make();
  {
    SCOPED_TRACE("lost, then answered");
    Json p = plan();
    bridge->script_stop_syncs({StopSync::kThrow, StopSync::kAccept});
    c._apply_rule_trailing_stop(account, p, "LONG", filled(9.0));  // 90 %: locks 104
    EXPECT_EQ(bridge->synced_stop_losses(), (std::vector<double>{104.0, 104.0}));
    EXPECT_NEAR(held(p), 104.0, 1e-9);
  }
  {
    SCOPED_TRACE("never answered");
    Json p = plan();
    bridge->script_stop_syncs({StopSync::kThrow, StopSync::kThrow, StopSync::kThrow, StopSync::kThrow});
    const std::size_t before = bridge->synced_stop_losses().size();
    c._apply_rule_trailing_stop(account, p, "LONG", filled(9.0));
    EXPECT_EQ(bridge->synced_stop_losses().size(), before + 2);
    // 104 may be held at the venue: 60 % profit 31 s later (101) would loosen it.
    clock.advance(31);
    c._apply_rule_trailing_stop(account, p, "LONG", filled(6.0));
    EXPECT_EQ(bridge->synced_stop_losses().size(), before + 2);
    EXPECT_NEAR(held(p), 104.0, 1e-9);
  }
}

}  // namespace
}  // namespace qv::martingale::test
