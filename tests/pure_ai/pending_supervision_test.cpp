// The waiting entry order: structure-line cancel with its second read, expiry,
// the AI4 reachability review and the memory of ended orders.
#include <gtest/gtest.h>

#include "foundation/values.h"
#include "pure_ai/prompts.h"
#include "pure_ai/supervision_fixture.h"

namespace qv::pure_ai::test {
namespace {

using qv::testing::FakeMt5Options;

// The tests call the engine's monitoring step by hand and then check the engine's status, the fake
// venue's counts and the trade records, which have to tell the same story after each outcome.
class PendingSupervision : public SupervisionTest {
 protected:
  void SetUp() override { new_case(); }
  // A LONG LIMIT order at 2640 on the fake and its record in the engine.
  void with_order(double review_in, double expires_in, const Json& guard = nullptr) {
    place("LONG", "LIMIT", 2640.0);
    // Both deadlines count in seconds from one clock reading, taken after the order is placed
    // because a bridge answer can move the clock. An offset of -1.0 gives a deadline that has
    // already passed.
    const double now = clock_.now();
    seed(Json{{"enabled", true},
              {"mode", "ENTRY_PENDING"},
              {"pending", pending_record(now, now + review_in, now + expires_in, guard)}});
    // The trade record opened here is the one that closed_records() shows once the order ends.
    begin_trade();
  }
  void monitor(bool allow_ai = true) { engine()._monitor_pending(account(), own_view(), allow_ai); }
};

// The mid price decides against the band: 2650 leaves the order alone with its review 600 seconds
// away, while exactly 2645 already counts as a touch. After a cancel the state read back from the
// bridge counts, not the acknowledgement alone. A fill found there keeps the record, and an order
// found gone ends it even if the acknowledgement was lost.
TEST_F(PendingSupervision, StructureLineCancelsOnlyAfterTheBridgeConfirms) {
  struct Case {
    const char* name;
    double mid;
    bool fill_on_cancel;
    bool lose_ack;
    bool ended;            // the record is gone and remembered
    long long positions;   // on the fake afterwards
    double review_offset;  // next_review_at - now when the record stays
  };
  const Case cases[] = {
      {"inside the band", 2650.0, false, false, false, 0, 600.0},
      {"touching the lower line", 2645.0, false, false, true, 0, 0.0},
      {"filled while cancelling", 2644.0, true, false, false, 1, 1.0},
      {"acknowledgement lost, read back", 2644.0, false, true, true, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row may end its order or leave the fake without acknowledgements, so the next one has to
    // start afresh.
    new_case();
    with_order(600.0, 1800.0, band_2645_2700());
    set_mid(c.mid);
    // Armed before monitor(), so that the fill falls between the decision to cancel and its
    // result.
    if (c.fill_on_cancel) service_->fill_on_next_cancel();
    if (c.lose_ack) service_->set_no_ack(true);
    // The start for the tolerance at the end: next_review_at may be later than the expected offset
    // by as much as the bridge moved the clock, plus one second.
    const double before = clock_.now();
    monitor();
    const PureAIState st = engine().status();
    SCOPED_TRACE(st.message);
    const auto counts = service_->counts();
    EXPECT_EQ(counts.trader_positions, c.positions);
    const Json remembered = engine().recent_pending_lifecycle();
    if (c.ended) {
      EXPECT_TRUE(st.pending.is_null());
      EXPECT_EQ(st.mode, mode::ANALYZING);
      EXPECT_EQ(counts.trader_orders, 0);
      ASSERT_EQ(remembered.size(), 1u);
      EXPECT_EQ(remembered[0]["outcome"], "canceled_by_rule_guard");
      // The price rule decided this cancel, so the review carries a full 100 and not a score from
      // an AI answer.
      EXPECT_EQ(remembered[0]["final_review"]["confidence"], 100);
      const auto closed = closed_records();
      ASSERT_EQ(closed.size(), 1u);
      EXPECT_EQ(closed[0]["close_reason"], "pending_canceled_by_rule_guard");
      EXPECT_EQ(order_events("pending_canceled_by_rule_guard").size(), 1u);
      // The message has to name the side on which the price left the band.
      EXPECT_NE(st.message.find("BELOW"), std::string::npos) << st.message;
    } else {
      ASSERT_TRUE(st.pending.is_object());
      EXPECT_TRUE(remembered.empty());
      EXPECT_TRUE(closed_records().empty());
      // The bridge's wait for an answer moves the manual clock.
      EXPECT_NEAR(foundation::finite_or(st.pending["next_review_at"], 0) - before, c.review_offset,
                  clock_.now() - before + 1.0);
    }
  }
}

// A cancel that could not be sent must neither drop the record nor be repeated on the next pass.
// The retry time is 15 seconds after the failure, so the pass at 6 seconds sends nothing and the
// one at 16 seconds cancels the order.
TEST_F(PendingSupervision, RefusedRuleCancelWaitsFifteenSecondsBeforeTryingAgain) {
  with_order(600.0, 1800.0, band_2645_2700());
  set_mid(2644.0);
  // Analysis-only refuses every command: the cancel cannot be sent.
  shared_->update([](foundation::Config& c) { c.analysis_only = true; });
  const double now = clock_.now();
  monitor();
  PureAIState st = engine().status();
  SCOPED_TRACE(st.message);
  ASSERT_TRUE(st.pending.is_object());
  EXPECT_NEAR(foundation::finite_or(st.pending["rule_cancel_retry_at"], 0), now + 15.0, 1.0);
  EXPECT_NE(st.message.find("撤单请求失败"), std::string::npos) << st.message;
  // Inside the retry wait the line still triggers but nothing is sent.
  shared_->update([](foundation::Config& c) { c.analysis_only = false; });
  // Counted after sending is allowed again, so an unchanged count shows that the retry wait holds
  // the cancel back, not the analysis-only setting.
  const auto sent = service_->commands().size();
  advance(6.0);
  monitor();
  EXPECT_EQ(service_->commands().size(), sent);
  advance(10.0);
  monitor();
  EXPECT_TRUE(engine().status().pending.is_null());
}

// The expiry lies one second in the past while the review is still 600 seconds away, so expiry
// must act without waiting for the review. If the order fills during the cancel, the record stays
// open and is looked at again a second later; closing it as unfilled would lose sight of a real
// position.
TEST_F(PendingSupervision, ExpiryCancelsAndHandsAFillToThePositionPath) {
  struct Case {
    const char* name;
    bool fill_on_cancel;
    bool ended;
  };
  for (const Case& c : {Case{"expired and cancelled", false, true}, Case{"filled at expiry", true, false}}) {
    SCOPED_TRACE(c.name);
    new_case();
    with_order(600.0, -1.0);
    if (c.fill_on_cancel) service_->fill_on_next_cancel();
    const double now = clock_.now();
    monitor();
    const PureAIState st = engine().status();
    if (c.ended) {
      EXPECT_TRUE(st.pending.is_null());
      // Zero sets no waiting time before the next analysis once an order has expired.
      EXPECT_EQ(st.next_analysis_at, 0.0);
      const Json remembered = engine().recent_pending_lifecycle();
      ASSERT_EQ(remembered.size(), 1u);
      EXPECT_EQ(remembered[0]["outcome"], "expired_canceled");
      EXPECT_EQ(remembered[0]["lifecycle"], Json::object());
      ASSERT_EQ(closed_records().size(), 1u);
      EXPECT_EQ(closed_records()[0]["close_reason"], "pending_expired_unfilled");
    } else {
      ASSERT_TRUE(st.pending.is_object());
      // One second after the cancel's answer (the bridge wait moves the clock).
      const double next = foundation::finite_or(st.pending["next_review_at"], 0);
      // The test cannot read the exact moment of the cancel's answer, so it brackets it between
      // the clock before and after monitor(), each plus one second.
      EXPECT_GT(next, now + 1.0 - 1e-6);
      EXPECT_LE(next, clock_.now() + 1.0 + 1e-6);
      EXPECT_EQ(service_->counts().trader_positions, 1);
      EXPECT_TRUE(closed_records().empty());
    }
  }
}

// The review is already due, so one pass asks AI4 exactly once. A cancel needs a confidence of at
// least 75 here: 0.7 is taken as a fraction, becomes 70 and leaves the order in place, while 90
// removes it.
TEST_F(PendingSupervision, Ai4ReviewKeepsOrCancelsByItsConfidence) {
  struct Case {
    const char* name;
    const char* answer;
    bool cancelled;
  };
  const Case cases[] = {
      {"0.7 reads as 70, below 75",
       R"({"action": "CANCEL_PENDING", "confidence": 0.7, "reason": "仍有机会"})", false},
      {"hold", R"({"action": "KEEP_PENDING", "confidence": 90, "reason": "结构仍在"})", false},
      {"confident cancel", R"({"action": "CANCEL_PENDING", "confidence": 90, "reason": "难以成交"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_case();
    ai_.clear_prompt_answers();
    ai_.answer_for_prompt(std::string(AI4_PENDING_ROLE_MARKER), c.answer);
    with_order(-1.0, 3600.0);
    // Calls are compared as a difference, so requests from earlier rows do not matter.
    const auto calls = ai_calls(AI4_PENDING_ROLE_MARKER);
    const double now = clock_.now();
    monitor();
    EXPECT_EQ(ai_calls(AI4_PENDING_ROLE_MARKER), calls + 1);
    const PureAIState st = engine().status();
    // AI4's answer is stored even when it does not lead to a cancel.
    EXPECT_TRUE(st.last_ai["ai4"].is_object());
    if (c.cancelled) {
      EXPECT_TRUE(st.pending.is_null());
      EXPECT_EQ(service_->counts().trader_orders, 0);
      ASSERT_EQ(closed_records().size(), 1u);
      EXPECT_EQ(closed_records()[0]["close_reason"], "pending_canceled_by_ai4");
      EXPECT_EQ(engine().recent_pending_lifecycle()[0]["outcome"], "canceled_by_ai4");
      EXPECT_NE(st.message.find("难以成交"), std::string::npos);
    } else {
      ASSERT_TRUE(st.pending.is_object());
      EXPECT_EQ(st.mode, mode::ENTRY_PENDING);
      const double next = foundation::finite_or(st.pending["next_review_at"], 0);
      EXPECT_GT(next, now);
      EXPECT_LE(next, clock_.now() + 900.0);
      // The two times must match, or the engine's next wake-up would miss the review of the order.
      EXPECT_EQ(st.next_analysis_at, next);
      EXPECT_EQ(service_->counts().trader_orders, 1);
    }
  }
}

// A due review outside the trading hours is put off without asking AI4, although allow_ai is true.
// From noon to 20:00 is eight hours, well beyond the one hour checked. Expiry does not wait for
// the window: 121 seconds later the order with 120 seconds to live is cancelled.
TEST_F(PendingSupervision, ClosedWindowSkipsAi4ButStillExpiresOnTime) {
  settings().trading_start_hour_beijing = 20;  // noon is outside 20..24
  with_order(-1.0, 120.0);
  monitor(true);
  PureAIState st = engine().status();
  EXPECT_EQ(ai_.request_count(), 0u);
  EXPECT_EQ(st.mode, mode::SESSION_WAIT);
  EXPECT_EQ(foundation::finite_or(st.pending["next_review_at"], 0), engine().status().next_analysis_at);
  EXPECT_GT(st.next_analysis_at, clock_.now() + 3600.0);
  advance(121.0);
  monitor(true);
  EXPECT_TRUE(engine().status().pending.is_null());
  EXPECT_EQ(service_->counts().trader_orders, 0);
}

// Six entries numbered 0 to 5 go in, the oldest drops out, and the rest keep their order with 1 in
// front and 5 at the end.
TEST_F(PendingSupervision, OnlyTheLastFiveEndedOrdersAreKeptAndSaved) {
  with_order(600.0, 1800.0);
  for (int i = 0; i < 6; ++i) {
    engine()._remember_pending(Json{{"plan", {{"n", i}}}}, Json::object(), Json::object(), "expired_canceled");
  }
  const Json kept = engine().recent_pending_lifecycle();
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[0]["plan"]["n"], 1);
  EXPECT_EQ(kept[4]["plan"]["n"], 5);
  // Saving by hand makes the file check independent of whether remembering an order also saves it.
  engine()._save();
  EXPECT_EQ(runtime_file(engine().data_root())["recent_pending_lifecycle"].size(), 5u);
}

}  // namespace
}  // namespace qv::pure_ai::test
