// The hybrid trader executor: the kind table, the approved share of the
// volume, and the reconciliation of hybrid-owned trades only.
#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/values.h"
#include "pure_ai/supervision.h"
#include "pure_ai/supervision_fixture.h"
#include "rules/trade_lifecycle.h"
#include "venues/bridge.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai::test {
namespace {

using foundation::Decimal;

TEST(HybridVolume, ApprovedShareFloorsToTheStepAndKeepsTheMinimum) {
  venues::SymbolRules rules;
  rules.volume_min = 0.01;
  rules.volume_step = 0.01;
  struct Case {
    const char* volume;
    double factor;
    const char* expected;
  };
  // Rounding is downward, so the order does not exceed the approved share unless the minimum lifts
  // it. 0.07 at 0.5 gives 0.035 and floors to 0.03; 0.05 at 0.1 gives 0.005, which floors to no
  // step at all and is raised to the 0.01 minimum. Factor 1.0 has to give 0.07 back, so losing a
  // step to binary rounding would fail that row.
  for (const auto& c : {Case{"0.07", 0.5, "0.03"}, Case{"0.05", 0.1, "0.01"}, Case{"0.07", 1.0, "0.07"},
                        Case{"1.00", 0.333, "0.33"}}) {
    SCOPED_TRACE(c.volume);
    EXPECT_EQ(hybrid_sized_volume(Decimal::from_string(c.volume), c.factor, rules),
              Decimal::from_string(c.expected));
  }
  venues::SymbolRules bare;  // neither step nor minimum: 0.01 steps
  // Half of 0.09 is 0.045, which floors to four steps of 0.01; rounding to nearest could have
  // given 0.05.
  EXPECT_EQ(hybrid_sized_volume(Decimal::from_string("0.09"), 0.5, bare), Decimal::from_string("0.04"));
}

// Starts every test in hybrid mode with a fixed volume of 0.04 and seeded state. Plans are then
// handed straight to the executor, without an AI answer or a loop pass in between.
class HybridExecutor : public SupervisionTest {
 protected:
  void SetUp() override {
    settings().pure_ai_sizing_mode = "fixed";
    settings().pure_ai_fixed_volume = 0.04;
    settings().pure_ai_rule_protection_enabled = false;  // the kind rules are what is tested here
    set_active_mode("hybrid");
    new_case();
    seed(Json::object(), "hybrid");
  }
  // Builds a long plan whose stop lies 15 below and whose target lies 40 above the entry, so an
  // entry of 2650 gives 2635 and 2690. Tests that need another stop or an extra flag change the
  // returned object.
  Json plan(const std::string& kind, const std::string& type, double entry, long long minutes) {
    return Json{{"action", "PLAN_LONG"},
                {"side", "LONG"},
                {"entry_type", type},
                {"entry_price", entry},
                {"trigger_price", entry},
                {"stop_price", entry - 15.0},
                {"take_profit_price", entry + 40.0},
                {"expires_minutes", minutes},
                {"confidence", 80},
                {"reason", "趋势延续"},
                {"strategy_kind", kind},
                {"cycle_id", "cycle-1"}};
  }
  // The account is read anew on every call, so the plan carries the current bridge session; the
  // changed-session test has to bypass this helper for that reason.
  Json run(const Json& p) { return engine("hybrid").execute_hybrid_plan(p, Json::object(), account()); }
  // Valid only once a command has been recorded, since back() on an empty list is undefined.
  Json last_command() { return service_->commands().back(); }
};

TEST_F(HybridExecutor, KindTableDecidesWhatIsSentAndHowLongItWaits) {
  struct Case {
    const char* name;
    const char* kind;
    const char* type;
    double entry;
    long long minutes;
    // Null leaves the key out of the plan, while Json(0) sends an explicit zero; the two must not
    // be mixed up, because only the zero means that no volume was approved.
    Json size_factor;
    bool refused;
    double lifetime_minutes;
    double first_review_seconds;
  };
  // A hedge that asks for too long is refused, whereas a pullback's wait is pulled into its range:
  // 5 minutes become 15 and 600 become 180. Lifetimes are in minutes but first reviews in seconds,
  // so 900 is a quarter of an hour. Refused rows carry zeros that are not read.
  const Case cases[] = {
      {"breakout hedge beyond 15 minutes", "HEDGE_STOP", "STOP_MARKET", 2660.0, 20, nullptr, true, 0, 0},
      {"breakout hedge of 10 minutes", "HEDGE_STOP", "STOP_MARKET", 2660.0, 10, nullptr, false, 10, 60},
      {"add-on without a position", "ANTI_MARTINGALE", "STOP_MARKET", 2660.0, 30, nullptr, true, 0, 0},
      {"pullback waits at least 15 minutes", "TRADER_PULLBACK", "LIMIT", 2640.0, 5, nullptr, false, 15, 900},
      {"and at most 180", "TRADER_PULLBACK", "LIMIT", 2640.0, 600, nullptr, false, 180, 900},
      {"no approved volume", "TRADER_PULLBACK", "LIMIT", 2640.0, 30, Json(0), true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh case for each row keeps an order placed by one row from influencing the next, and
    // lets the order count at the end be exactly 1.
    new_case();
    seed(Json::object(), "hybrid");
    Json p = plan(c.kind, c.type, c.entry, c.minutes);
    if (std::string(c.kind) == "HEDGE_STOP") p["hedge_stop"] = true;
    if (!c.size_factor.is_null()) p["size_factor"] = c.size_factor;
    const auto sent = service_->commands().size();
    const double now = clock_.now();
    if (c.refused) {
      // A refusal has to come before any side effect: no command goes out and no trade record is
      // opened.
      EXPECT_THROW(run(p), foundation::PlanValidationError);
      EXPECT_EQ(service_->commands().size(), sent);
      EXPECT_TRUE(engine().lifecycle()->active().is_null());
      continue;
    }
    const Json result = run(p);
    EXPECT_TRUE(result["success"].get<bool>());
    const double drift = clock_.now() - now + 1.0;  // the bridge's wait for the answer moves the clock
    const Json command = last_command();
    EXPECT_EQ(command["strategy_origin"], "hybrid");
    const PureAIState st = engine().status();
    // Fatal, because the checks below index into the pending record.
    ASSERT_TRUE(st.pending.is_object());
    EXPECT_EQ(st.mode, mode::ENTRY_PENDING);
    EXPECT_NEAR(foundation::finite_or(st.pending["expires_at"], 0) - now, c.lifetime_minutes * 60.0, drift);
    EXPECT_NEAR(foundation::finite_or(st.pending["next_review_at"], 0) - now, c.first_review_seconds, drift);
    if (std::string(c.kind) == "HEDGE_STOP") {
      // The broker-side expiry is in whole seconds, hence the floor. The constant 600 fits the
      // only accepted hedge row, which asks for 10 minutes.
      EXPECT_NEAR(foundation::finite_or(command["pending_expiry_at"], 0), std::floor(now) + 600.0, drift);
    }
    EXPECT_EQ(engine().lifecycle()->active()["strategy_origin"], "hybrid");
    EXPECT_EQ(service_->counts().trader_orders, 1);
  }
}

// An answer whose success is the text "true" is no refusal: the hybrid view
// shows the order, so it is kept as a pending entry with its open record.
TEST_F(HybridExecutor, UnclearAnswerOfAPlacedOrderKeepsItsRecord) {
  const auto sent = service_->commands().size();
  service_->set_success_form(qv::testing::SuccessForm::kTrueText);
  const Json result = run(plan("TRADER_PULLBACK", "LIMIT", 2640.0, 30));
  EXPECT_TRUE(result["success"].get<bool>());
  // Exactly one new command shows that the unclear answer did not lead to a second placement.
  EXPECT_EQ(service_->commands().size(), sent + 1);
  EXPECT_EQ(service_->counts().trader_orders, 1);
  EXPECT_EQ(engine().status().mode, mode::ENTRY_PENDING);
  const Json active = engine().lifecycle()->active();
  ASSERT_TRUE(active.is_object());
  EXPECT_EQ(active.value("close_state", ""), "OPEN");
  EXPECT_TRUE(closed_records().empty());
}

TEST_F(HybridExecutor, AddOnMayOnlyTightenTheExistingHybridStop) {
  place("LONG", "MARKET", 0.0, "hybrid");  // a hybrid position without protection
  // The fake's position needs a stop and a profit: move the stop and the price.
  venues::TraderModifyArgs modify;
  modify.symbol = "XAUUSD";
  modify.stop_loss = 2640.0;
  modify.take_profit = 2700.0;
  modify.strategy_origin = "hybrid";
  ASSERT_TRUE(bridge_->execute(venues::bridge_command::kTraderModifyAll, account().bridge_session,
                               modify.arguments()).succeeded());
  // 2655 is still below the add-on's trigger of 2660, so the stop entry has not been passed
  // already.
  set_mid(2655.0);
  Json looser = plan("ANTI_MARTINGALE", "STOP_MARKET", 2660.0, 30);
  looser["anti_martingale_add_on_authorized"] = true;
  // The position's stop is at 2640. 2635 would widen the risk and is refused; 2645 below tightens
  // it and is accepted.
  looser["stop_price"] = 2635.0;
  EXPECT_THROW(run(looser), foundation::PlanValidationError);
  // Copied from the refused plan so that the stop is the only difference between the two outcomes.
  Json tighter = looser;
  tighter["stop_price"] = 2645.0;
  run(tighter);
  const Json command = last_command();
  EXPECT_EQ(command["allow_existing"], true);
  // Two entries: the existing position and this add-on.
  EXPECT_EQ(command["maximum_entries"], 2);
}

TEST_F(HybridExecutor, RefreshEndsAHybridTradeClosedAtTheBrokerAndIgnoresOthers) {
  // Through the form that takes the caller's market read.
  engine("hybrid").execute_hybrid_plan(plan("TRADER_BREAKOUT", "MARKET", 2650.0, 30), venues::MarketSnapshot{},
                                       account());
  EXPECT_EQ(engine().status().mode, mode::POSITION_OPEN);
  place("SHORT", "LIMIT", 2720.0);  // the MT5 trader's own order: not the executor's
  // The target is 2650 + 40 = 2690, so 2691 passes it, while the short limit at 2720 stays
  // unfilled.
  set_mid(2691.0);                  // the hybrid target is reached at the broker
  const PureAIState st = engine().refresh_hybrid();
  EXPECT_EQ(st.mode, mode::IDLE);
  EXPECT_FALSE(st.position_opened_at.has_value());
  const auto closed = closed_records();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["close_reason"], "TP");
  EXPECT_FALSE(closed[0]["realized_pnl"].is_null());
  // The trader's order is neither recovered nor cancelled by the executor.
  engine().refresh_hybrid();
  EXPECT_TRUE(engine().status().pending.is_null());
  EXPECT_EQ(service_->counts().trader_orders, 1);
}

TEST_F(HybridExecutor, RefreshWaitsOnAFailedReadAndReturnsNormally) {
  service_->stop();
  clock_.advance(30.0);  // the last status is stale: offline
  const PureAIState st = engine().refresh_hybrid();
  EXPECT_EQ(st.mode, mode::HYBRID_MONITOR_WAIT);
  // The failed read is turned into a wait of 60 seconds instead of an exception, so the caller
  // needs no handler for it.
  EXPECT_NEAR(st.next_analysis_at - clock_.now(), 60.0, 1e-6);
  EXPECT_NE(st.message.find("60秒后重试"), std::string::npos);
}

TEST_F(HybridExecutor, RefusesWhileAnalysisOnlyOrOnAChangedSession) {
  shared_->update([](foundation::Config& c) { c.analysis_only = true; });
  EXPECT_THROW(run(plan("TRADER_PULLBACK", "LIMIT", 2640.0, 30)), foundation::Error);
  // Lifted again so that the second refusal can come only from the session that no longer matches.
  shared_->update([](foundation::Config& c) { c.analysis_only = false; });
  venues::AccountState old = account();
  old.bridge_session = "another-session";
  EXPECT_THROW(engine("hybrid").execute_hybrid_plan(plan("TRADER_PULLBACK", "LIMIT", 2640.0, 30), Json::object(), old),
               foundation::Error);
  EXPECT_EQ(service_->counts().trader_orders, 0);
}

}  // namespace
}  // namespace qv::pure_ai::test
