// The loop's position, order and flat branches, the back-off table and the
// safety lock, driven pass by pass against the fake service.
#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/values.h"
#include "pure_ai/prompts.h"
#include "pure_ai/supervision.h"
#include "pure_ai/supervision_fixture.h"
#include "rules/trade_lifecycle.h"
#include "venues/bridge.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai::test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- back-off table

TEST(Backoff, RowsFollowTheFailureTypeNotDigitsInItsText) {
  struct Case {
    const char* name;
    // An exception_ptr keeps the concrete type, so one table can hold errors of different classes
    // and the type is still there when the row is rethrown.
    std::exception_ptr error;
    int failures;
    double delay;
    const char* mode;
  };
  auto make = [](auto e) { return std::make_exception_ptr(e); };
  // The digits 402 occur in three rows but only the provider's own HTTP 402 earns the long 600
  // second wait. The price 1.4020 is an ordinary error, and an HTTP 500 that merely quotes 402 is
  // a provider failure that waits 120 seconds at the second failure. The last row grows by 60
  // seconds per failure, 5 × 60 = 300, while the offline bridge still waits 60 at its third.
  const Case cases[] = {
      {"payment required", make(foundation::ProviderError("[AI HTTP错误] HTTP 402；协议=x；账户余额或额度不足")), 1,
       600.0, mode::AI_SERVICE_WAIT},
      {"a price that reads like 402", make(foundation::Error("入场价 1.4020 无法下单")), 1, 60.0, mode::ERROR_WAIT},
      {"a provider text quoting 402 later", make(foundation::ProviderError("[AI HTTP错误] HTTP 500；服务返回：402")), 2,
       120.0, mode::AI_SERVICE_WAIT},
      {"bridge offline", make(BridgeOfflineError("MT5 offline")), 3, 60.0, mode::BRIDGE_WAIT},
      {"lost acknowledgement", make(venues::BridgeTimeoutError("c1")), 1, 60.0, mode::BRIDGE_WAIT},
      {"symbol", make(SymbolMismatchError("MT5桥接当前品种与设置不一致")), 1, 120.0, mode::CONFIG_WAIT},
      {"untyped symbol text", make(foundation::Error("当前图表品种为EURUSD")), 1, 120.0, mode::CONFIG_WAIT},
      {"plan refused", make(foundation::PlanValidationError("reward risk too low")), 4, 600.0, mode::PLAN_REJECTED},
      {"anything else grows", make(foundation::Error("磁盘已满")), 5, 300.0, mode::ERROR_WAIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Caught by reference to the base class, because catching by value would slice off the type
    // that the table is chosen by.
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      const Backoff row = backoff_for(e, e.what(), c.failures, 10, 600);
      EXPECT_EQ(row.delay_seconds, c.delay);
      EXPECT_EQ(row.mode, c.mode);
    }
  }
  const foundation::PlanValidationError noise("止损距离处于噪声内");
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(backoff_for(noise, noise.what(), 1, 30, 300).message.rfind("短线止损距离处于正常波动噪声内", 0), 0u);
}

// Drives the loop by hand. Tests usually place orders in the fake first, then seed the engine's
// stored state, and only then run passes, so that the first pass meets both the broker's side and
// the engine's record.
class LoopSupervision : public SupervisionTest {
 protected:
  void SetUp() override { new_case(); }
  // Runs the loop body directly, without its thread, and syncs the fake service after every pass.
  // The number of passes matters, since some conclusions need several flat readings in a row.
  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      engine()._loop_pass();
      service_->sync();
    }
  }
  // Places a long order of 0.01 straight through the bridge, so the engine has no record of it
  // unless the test seeds one. A second order next to a position needs beside_position, which sets
  // allow_existing. Market orders pass a price of 0.
  void place_protected(const std::string& type, double price, double stop, double take,
                       bool beside_position = false) {
    venues::TraderPlaceArgs args;
    args.symbol = "XAUUSD";
    args.side = "LONG";
    args.entry_type = type;
    args.volume = 0.01;
    args.price = price;
    args.stop_loss = stop;
    args.take_profit = take;
    args.allow_existing = beside_position;
    args.maximum_entries = 5;
    const auto ack = bridge_->execute(venues::bridge_command::kTraderPlace,
                                      bridge_->read_state().bridge_session, args.arguments());
    // A failed ASSERT leaves only this helper, not the calling test, which would carry on without
    // the order.
    ASSERT_TRUE(ack.succeeded()) << ack.detail();
    service_->sync();
  }
  // Sends the close through the bridge as well, so it adds one entry to the recorded commands.
  // Manual positions stay open.
  void user_closes_everything() {
    const auto ack = bridge_->execute(venues::bridge_command::kTraderClose, bridge_->read_state().bridge_session);
    ASSERT_TRUE(ack.succeeded());
    service_->sync();
  }
};

TEST_F(LoopSupervision, RepeatedFailuresBackOffUpToFiveMinutes) {
  seed(Json{{"enabled", true}});
  const foundation::Error failure("磁盘已满");
  // The delay is 60 seconds times the number of failures in a row, held at 300 from the fifth on;
  // the sixth entry is there to prove the cap.
  const double expected[] = {60, 120, 180, 240, 300, 300};
  for (double delay : expected) {
    // The failure count is kept in the engine between calls. The clock is not moved, so the
    // difference to now is the whole delay.
    engine()._pass_failure(failure);
    EXPECT_NEAR(engine().status().next_analysis_at - clock_.now(), delay, 1e-6);
    EXPECT_EQ(engine().status().mode, mode::ERROR_WAIT);
  }
}

TEST_F(LoopSupervision, BrokerTakeProfitIsConcludedOnTheFifthFlatPass) {
  ai_.answer_for_prompt(std::string(AI3_ROLLING_ROLE_MARKER), R"({"summary": "复盘", "calibration_direction": "neutral"})");
  place_protected("MARKET", 0.0, 2630.0, 2651.0);
  // The next analysis is an hour away, so these passes only supervise the position and do not
  // start a new decision.
  seed(Json{{"enabled", true}, {"mode", "POSITION_OPEN"}, {"next_analysis_at", clock_.now() + 3600.0}});
  begin_trade("MARKET");
  pass();  // first sight of the position: the fill is recorded
  EXPECT_EQ(order_events("entry_filled").size(), 1u);
  EXPECT_TRUE(engine().status().position_opened_at.has_value());
  set_mid(2652.0);  // the broker's take profit closes it
  // Four flat readings leave the trade open in the engine's state; the fifth concludes it. A
  // single flat status is therefore not enough to book a close.
  pass(4);
  EXPECT_TRUE(engine().status().position_opened_at.has_value());
  EXPECT_TRUE(closed_records().empty());
  pass();
  EXPECT_FALSE(engine().status().position_opened_at.has_value());
  const auto closed = closed_records();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["close_reason"], "TP");
  EXPECT_GT(foundation::finite_or(closed[0]["realized_pnl"], 0), 0.0);
  EXPECT_EQ(order_events("position_finished").size(), 1u);
  // The path is taken while the engine still exists, as the next line destroys it.
  const fs::path feedback = engine().data_root() / "latest_ai3.json";
  engine_.reset();  // joins the rolling review
  ASSERT_TRUE(fs::exists(feedback));
  const Json review = foundation::read_json_file(feedback);
  EXPECT_EQ(review["feedback_scope"], "completed_ai1_ai2_cycle_for_next_decision");
  EXPECT_TRUE(review["frequency_review"].is_object());
}

// A pass samples the open trade twice (the account's price, then the adaptive
// exit's quote) and writes the record once; whatever the pass did, the file
// ends the pass holding what the journal holds.
TEST_F(LoopSupervision, EachPassWithAPositionLeavesItsSamplesInTheTradeRecord) {
  struct Case {
    const char* name;
    double market_age;  // seconds; a stale market skips the adaptive exit
    std::size_t samples;
  };
  // With a fresh market the pass adds two samples; with one 600 seconds old the adaptive exit is
  // skipped and only the account's price is added.
  const Case cases[] = {{"account price and market quote", 0.0, 2}, {"no fresh market", 600.0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_case();
    place_protected("MARKET", 0.0, 2630.0, 2670.0);
    seed(Json{{"enabled", true}, {"mode", "POSITION_OPEN"}, {"next_analysis_at", clock_.now() + 3600.0}});
    begin_trade("MARKET");
    // Run before the count is taken, so that the pass being measured does not also carry the
    // recording of the fill.
    pass();  // the fill is recorded
    service_->set_market_age(c.market_age);
    service_->sync();
    const fs::path file = engine().data_root() / "active_trade_lifecycle.json";
    // Counted from the file rather than the journal, since the point is what has reached the disk.
    const std::size_t before = foundation::read_json_file(file)["samples"].size();
    pass();
    const Json stored = foundation::read_json_file(file);
    EXPECT_EQ(stored["samples"].size(), before + c.samples);
    // Compares the whole record, so any change made in memory after the write would show up here,
    // not just a missing sample.
    EXPECT_EQ(stored, engine().lifecycle()->active());
    EXPECT_EQ(engine().status().mode, mode::POSITION_OPEN);
  }
}

TEST_F(LoopSupervision, OrderThatFilledAndClosedBetweenPassesKeepsItsFillAndResult) {
  place_protected("LIMIT", 2640.0, 2630.0, 2645.0);
  const Json order = own_view();
  Json pending = pending_record(clock_.now(), clock_.now() + 3600.0, clock_.now() + 3600.0);
  // The ticket ties the engine's record to the order that really existed at the broker.
  pending["ticket"] = order["order_ticket"];
  seed(Json{{"enabled", true}, {"mode", "ENTRY_PENDING"}, {"pending", pending}});
  begin_trade();
  // 2639 is below the limit of 2640 but above the stop of 2630, so the order fills and stays open
  // until 2646 passes the target of 2645.
  set_mid(2639.0);  // fills
  set_mid(2646.0);  // and reaches its target before the engine looks again
  pass(5);
  EXPECT_TRUE(engine().status().pending.is_null());
  const auto closed = closed_records();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["close_reason"], "TP");
  // No pass ever saw the position, so the fill has to come from the broker's history. Without it
  // the trade would be booked like an order that vanished unfilled.
  EXPECT_FALSE(closed[0]["filled_timestamp"].is_null());
  EXPECT_GT(foundation::finite_or(closed[0]["realized_pnl"], 0), 0.0);
  EXPECT_TRUE(order_events("pending_no_longer_present").empty());
  EXPECT_EQ(order_events("entry_filled").size(), 1u);
}

TEST_F(LoopSupervision, VanishedUnfilledOrderIsConcludedAfterFiveFlatPasses) {
  // Only the record is seeded and no order is placed in the fake, so there is neither a fill nor a
  // deal to find.
  seed(Json{{"enabled", true},
            {"mode", "ENTRY_PENDING"},
            {"pending", pending_record(clock_.now(), clock_.now() + 3600.0, clock_.now() + 3600.0)}});
  begin_trade();
  pass(4);
  EXPECT_TRUE(engine().status().pending.is_object());
  pass();
  EXPECT_TRUE(engine().status().pending.is_null());
  ASSERT_EQ(closed_records().size(), 1u);
  EXPECT_EQ(closed_records()[0]["close_reason"], "pending_disappeared_unfilled");
  EXPECT_EQ(order_events("pending_no_longer_present").size(), 1u);
}

TEST_F(LoopSupervision, PositionWithoutTakeProfitLocksAndIsNeverTouched) {
  // Set before placing: the request still asks for 2670, but the fake's position ends up without a
  // target.
  service_->set_drop_take_profit(true);
  place_protected("MARKET", 0.0, 2630.0, 2670.0);
  service_->add_manual_position("SHORT", 0.02, 2650.0);
  seed(Json{{"enabled", true}});
  // Counted after the setup's own placement, so an unchanged size means the engine sent nothing,
  // not even a close or a modification.
  const auto sent = service_->commands().size();
  pass();
  PureAIState st = engine().status();
  EXPECT_TRUE(st.safety_locked);
  EXPECT_EQ(st.mode, mode::SAFETY_WAIT);
  EXPECT_NEAR(st.next_analysis_at - clock_.now(), 10 * 60.0, 1.0);
  pass(3);
  EXPECT_EQ(service_->commands().size(), sent);
  EXPECT_THROW(engine().enable(), foundation::Error);
  // The message tells the two kinds apart: two positions in MT5, one of them the trader's.
  EXPECT_NE(engine().status().message.find("MT5仍有2个仓位，其中交易员模式仓位1个"), std::string::npos)
      << engine().status().message;

  // The user closes the trader's position; the foreign one stays: still locked.
  user_closes_everything();
  // One second past the ten minute wait, so the next check is due. Even then the remaining manual
  // position keeps the lock on.
  advance(601.0);
  pass();
  EXPECT_TRUE(engine().status().safety_locked);
  EXPECT_EQ(service_->counts().manual_positions, 1);
  EXPECT_EQ(service_->commands().size(), sent + 1);  // only the user's close
}

TEST_F(LoopSupervision, SafetyLockClearsOnceTheAccountIsFlatOrHoldsOneOwnTrade) {
  struct Case {
    const char* name;
    bool own_order;
    const char* mode;
  };
  // Flat, the cleared lock lets the due analysis run in the same pass (the fake AI answers a wait).
  for (const Case& c : {Case{"flat", false, mode::WAITING}, Case{"one own order", true, mode::ENTRY_PENDING}}) {
    SCOPED_TRACE(c.name);
    new_case();
    if (c.own_order) place_protected("LIMIT", 2640.0, 2630.0, 2670.0);
    // The analysis is already due by one second. In the flat case it therefore runs as soon as the
    // lock is cleared, which is why that row ends in WAITING.
    seed(Json{{"enabled", true}, {"safety_locked", true}, {"next_analysis_at", clock_.now() - 1.0}});
    pass();
    const PureAIState st = engine().status();
    EXPECT_FALSE(st.safety_locked);
    EXPECT_EQ(st.mode, c.mode);
    EXPECT_EQ(st.pending.is_object(), c.own_order);
    if (c.own_order) {
      // The seed holds no pending record, so the one found here was rebuilt from the bridge, and
      // the flag marks it as such.
      EXPECT_TRUE(foundation::is_json_true(st.pending["recovered_from_mt5"]));
    }
  }
}

TEST_F(LoopSupervision, OwnOrderWithoutARecordIsRecoveredFromTheBridge) {
  place_protected("LIMIT", 2640.0, 2630.0, 2670.0);
  seed(Json{{"enabled", true}});
  pass();
  const PureAIState st = engine().status();
  ASSERT_TRUE(st.pending.is_object());
  EXPECT_EQ(st.mode, mode::ENTRY_PENDING);
  EXPECT_EQ(st.pending["plan"]["entry_type"], "LIMIT");
  EXPECT_EQ(st.pending["plan"]["entry_price"], 2640.0);
  EXPECT_EQ(st.pending["ticket"], own_view()["order_ticket"]);
  // The rebuilt record's lifetime starts at the recovery and lasts ten minutes.
  EXPECT_NEAR(foundation::finite_or(st.pending["expires_at"], 0) - clock_.now(), 10 * 60.0, 1.0);
  EXPECT_EQ(order_events("pending_recovered_from_mt5").size(), 1u);
}

TEST_F(LoopSupervision, ClosedWindowCancelsTheOwnOrderAndKeepsTradingOn) {
  // The test depends on the fixture's clock standing outside the window that this start hour
  // opens.
  settings().trading_start_hour_beijing = 20;
  place_protected("LIMIT", 2640.0, 2630.0, 2670.0);
  seed(Json{{"enabled", true},
            {"mode", "ENTRY_PENDING"},
            {"pending", pending_record(clock_.now(), clock_.now() + 3600.0, clock_.now() + 3600.0)}});
  pass();
  const PureAIState st = engine().status();
  EXPECT_EQ(service_->counts().trader_orders, 0);
  // The closed window removes the order and its record in one pass, but the user's switch stays on
  // so that trading can resume.
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.mode, mode::SESSION_WAIT);
  EXPECT_TRUE(st.pending.is_null());
}

TEST_F(LoopSupervision, WithSmartTradingOffOrAnalysisOnlyNothingIsSent) {
  for (bool analysis_only : {false, true}) {
    SCOPED_TRACE(analysis_only ? "analysis only" : "smart trading off");
    new_case();
    settings().analysis_only = analysis_only;
    place_protected("MARKET", 0.0, 2630.0, 2670.0);
    place_protected("LIMIT", 2640.0, 2630.0, 2670.0, true);
    // In the analysis-only round smart trading is switched on, so that setting alone has to hold
    // back the commands.
    seed(Json{{"enabled", analysis_only}, {"next_analysis_at", clock_.now() + 3600.0}});
    const auto sent = service_->commands().size();
    pass(3);
    EXPECT_EQ(service_->commands().size(), sent);
    EXPECT_EQ(engine().status().mode, analysis_only ? mode::ANALYSIS_ONLY : mode::MONITORING_POSITION);
    settings().analysis_only = false;
  }
}

TEST_F(LoopSupervision, RemainingOrderIsCancelledOnceTheEntryFilledWithoutMultiPosition) {
  // With several positions disallowed, the leftover limit order could add a second one, so a
  // single pass cancels it and leaves the filled position alone.
  settings().pure_ai_multi_position_enabled = false;
  place_protected("MARKET", 0.0, 2630.0, 2670.0);
  place_protected("LIMIT", 2640.0, 2630.0, 2670.0, true);
  seed(Json{{"enabled", true}, {"next_analysis_at", clock_.now() + 3600.0}});
  pass();
  EXPECT_EQ(service_->counts().trader_orders, 0);
  EXPECT_EQ(service_->counts().trader_positions, 1);
}

}  // namespace
}  // namespace qv::pure_ai::test
