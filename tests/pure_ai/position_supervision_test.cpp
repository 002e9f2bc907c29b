// The open position: AI4's actions through the safety rules, the fill record,
// the entry counter and the trade record's finish with the broker's deal.
#include <gtest/gtest.h>

#include "foundation/atomic_file.h"
#include "foundation/values.h"
#include "pure_ai/prompts.h"
#include "pure_ai/supervision_fixture.h"
#include "rules/trade_lifecycle.h"
#include "venues/bridge.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai::test {
namespace {
namespace fs = std::filesystem;

// open_long() creates the position at the fake and seed_position() then gives the engine a
// matching state and trade record. The counter tests skip the position and write log entries or
// record files themselves.
class PositionSupervision : public SupervisionTest {
 protected:
  void SetUp() override { new_case(); }

  // A LONG market position (stop 2630, target 2670) at the fake, owned by the engine.
  void open_long(bool second = false) {
    venues::TraderPlaceArgs args;
    args.symbol = "XAUUSD";
    args.side = "LONG";
    args.entry_type = "MARKET";
    args.volume = 0.01;
    args.stop_loss = 2630.0;
    args.take_profit = 2670.0;
    // Set only for the second entry, which joins a position that is already open.
    args.allow_existing = second;
    args.maximum_entries = 5;
    const auto ack = bridge_->execute(venues::bridge_command::kTraderPlace,
                                      bridge_->read_state().bridge_session, args.arguments());
    // A fatal failure here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(ack.succeeded()) << ack.detail();
    service_->sync();
  }
  void seed_position() {
    // The next analysis starts an hour ahead, beyond the 30 minutes that the rows allow at most
    // for a position that stays open. A review that forgot to set a new time would therefore fail
    // the test.
    seed(Json{{"enabled", true},
              {"mode", "POSITION_OPEN"},
              {"position_opened_at", clock_.now()},
              {"next_analysis_at", clock_.now() + 3600.0}});
    begin_trade("MARKET");
  }
  // A record without a command name becomes an empty string instead of being left out, so indexes
  // here match those of the service's own list.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& c : service_->commands()) out.push_back(c.value("command", ""));
    return out;
  }
};

// AI4's answer is a proposal that the rules may turn down. A long stop at 2660 would lie above the
// price, so nothing is sent, the stop stays at 2630 and the next review comes within two minutes.
// A stop at 2640 tightens the old one and goes out. With two positions a single command moves both
// stops to 2641.
TEST_F(PositionSupervision, Ai4ActionsPassTheSafetyRulesBeforeTheBridge) {
  struct Case {
    const char* name;
    const char* answer;
    bool two_positions;
    const char* command;     // the command sent after the review, "" for none
    double stop_after;       // the own view's stop afterwards
    long long positions;     // afterwards
    double max_next_minutes; // the next review at most this far
  };
  // The close row's stop of 0.0 and limit of 1e9 are not compared, because those checks run only
  // while a position is left.
  const Case cases[] = {
      {"hold", R"({"action": "HOLD", "confidence": 80, "next_review_minutes": 10, "reason": "结构完好"})",
       false, "", 2630.0, 1, 10.0},
      {"stop on the wrong side turns into a short hold",
       R"({"action": "MOVE_STOP", "new_stop_price": 2660, "confidence": 80, "reason": "上移"})", false, "",
       2630.0, 1, 2.0},
      {"tighter stop", R"({"action": "MOVE_STOP", "new_stop_price": 2640, "confidence": 80, "reason": "保护"})",
       false, venues::bridge_command::kTraderModify, 2640.0, 1, 30.0},
      {"two positions move together",
       R"({"action": "MOVE_STOP", "new_stop_price": 2641, "confidence": 80, "reason": "保护"})", true,
       venues::bridge_command::kTraderModifyAll, 2641.0, 2, 30.0},
      {"proven close",
       R"({"action": "MARKET_CLOSE", "confidence": 90, "hard_invalidation_confirmed": true,
           "protective_urgency": true, "reason": "结构失效"})",
       false, venues::bridge_command::kTraderClose, 0.0, 0, 1e9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_case();
    ai_.clear_prompt_answers();
    ai_.answer_for_prompt(std::string(AI4_ROLE_MARKER), c.answer);
    open_long();
    if (c.two_positions) open_long(true);
    seed_position();
    // The opening orders are already in the list, so the first command of the review sits at this
    // index.
    const auto before = service_->commands().size();
    const double now = clock_.now();
    engine()._manage_position(account(), own_view());
    const auto commands = sent();
    if (std::string(c.command).empty()) {
      EXPECT_EQ(commands.size(), before);
    } else {
      // This check has to be fatal, since the next line would read past the end of the vector if
      // nothing had been sent.
      ASSERT_GT(commands.size(), before);
      EXPECT_EQ(commands[before], c.command);
    }
    const Json view = own_view();
    // The fallback of -1 matches no row, so a missing count cannot pass for the zero that the
    // close row expects.
    EXPECT_EQ(foundation::whole_or(view["positions"], -1), c.positions);
    const PureAIState st = engine().status();
    if (c.positions > 0) {
      EXPECT_DOUBLE_EQ(foundation::finite_or(view["stop_loss"], 0), c.stop_after);
      EXPECT_EQ(st.mode, mode::POSITION_OPEN);
      EXPECT_LE(st.next_analysis_at, clock_.now() + c.max_next_minutes * 60.0 + 1e-6);
      EXPECT_GT(st.next_analysis_at, now);
    } else {
      const auto closed = closed_records();
      ASSERT_EQ(closed.size(), 1u);
      EXPECT_FALSE(closed[0]["realized_pnl"].is_null());
    }
    // The actions are read from the open record, or from the last closed one if the review ended
    // the trade. A hold must leave an entry there too, although it sends nothing.
    const Json actions = engine().lifecycle()->active().is_object()
                             ? engine().lifecycle()->active()["ai4_actions"]
                             : closed_records().back()["ai4_actions"];
    EXPECT_TRUE(actions.is_array() && !actions.empty());
  }
}

// The same fill can be reported from two places, so the second call must add neither an event nor
// an entry time. Once the record is closed, the same view is logged once more, with a null
// trade_id because there is no record to tie it to.
TEST_F(PositionSupervision, OneFillEventPerFillAndWithoutATradeRecordToo) {
  open_long();
  seed_position();
  const Json view = own_view();
  engine()._record_fill(view);  // first seen through an acknowledgement
  engine()._record_fill(view);  // and again by the loop
  EXPECT_EQ(order_events("entry_filled").size(), 1u);
  EXPECT_FALSE(engine().lifecycle()->active()["filled_timestamp"].is_null());
  EXPECT_EQ(engine().entry_times().size(), 1u);

  engine().lifecycle()->close(rules::LifecycleClose{"test"});
  engine()._record_fill(view);  // no open record: the counter still sees it
  const auto events = order_events("entry_filled");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1]["trade_id"].is_null());
}

// The answer is the later of two times: the last fill plus five minutes and, once five fills lie
// within the hour, the moment the oldest of them leaves it. With fills 50 to 10 minutes ago the
// interval ended 5 minutes ago, but the oldest leaves in 10, so the answer is 10 minutes from now.
// If the oldest is 70 minutes old, only four count and the interval decides: -10 + 5 = -5.
TEST_F(PositionSupervision, NextEntryWaitsForTheIntervalAndTheHourlyCap) {
  struct Case {
    const char* name;
    std::vector<double> fills_minutes_ago;
    double expected_minutes_from_now;
  };
  const Case cases[] = {
      {"no fill", {}, -1.0},
      {"interval only", {50, 40}, -35.0},
      {"fifth fill in the hour", {50, 40, 30, 20, 10}, 10.0},
      {"a fill older than an hour does not count", {70, 40, 30, 20, 10}, -5.0},
  };
  settings().pure_ai_trade_frequency = "medium";
  settings().pure_ai_minimum_entry_interval_minutes = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(Json::object());
    const double now = clock_.now();
    for (double minutes : c.fills_minutes_ago) {
      // The minutes also serve as the position id, which gives each fill of a row its own identity
      // so that none is taken for a repeat.
      engine()._log("orders", Json{{"event", "entry_filled"},
                                   {"broker_position_id", static_cast<long long>(minutes)},
                                   {"filled_timestamp", now - minutes * 60.0}});
    }
    const double next = engine()._next_entry_allowed();
    // Without fills the answer is exactly 0.0 and not a time relative to now; the -1.0 in that row
    // is only a marker.
    if (c.expected_minutes_from_now < 0 && c.fills_minutes_ago.empty()) {
      EXPECT_EQ(next, 0.0);
    } else {
      EXPECT_NEAR(next, now + c.expected_minutes_from_now * 60.0, 1e-6);
    }
  }
}

// The counter keeps notes of the files between counts: what it answers must
// still follow every file added, rewritten or removed in between.
TEST_F(PositionSupervision, EntryCounterFollowsTheFilesBetweenCounts) {
  seed(Json::object());
  const double now = clock_.now();
  auto count = [&] { return engine()._reconcile_entry_times().size(); };
  engine()._log("orders", Json{{"event", "entry_filled"}, {"broker_position_id", 1}, {"filled_timestamp", now - 600.0}});
  EXPECT_EQ(count(), 1u);
  const fs::path second = engine()._log(
      "orders", Json{{"event", "entry_filled"}, {"broker_position_id", 2}, {"filled_timestamp", now - 300.0}});
  EXPECT_EQ(count(), 2u);
  // The path stays the same while the event is no longer a fill, so remembering which files were
  // counted is not enough.
  testing::write_text(second, R"({"event": "entry_cancelled", "broker_position_id": 2})");  // rewritten in place
  EXPECT_EQ(count(), 1u);
  // A trade record with a fill time counts as an entry as well, even with no matching line in the
  // orders log.
  const fs::path trade = engine().lifecycle()->lifecycle_dir() / "late_trade.json";
  testing::write_text(trade, R"({"trade_id": "t3", "filled_timestamp": )" + std::to_string(now - 100.0) + "}");
  EXPECT_EQ(count(), 2u);
  // The record still exists, but its fill is now two hours old and drops out of the count.
  foundation::write_json_atomic(trade, Json{{"trade_id", "t3"}, {"filled_timestamp", now - 7200.0}});  // replaced
  EXPECT_EQ(count(), 1u);
  // Neither file counted any more before its removal, so the first fill must remain the only one.
  fs::remove(trade);
  fs::remove(second);
  EXPECT_EQ(count(), 1u);
  const auto times = engine()._reconcile_entry_times();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_NEAR(times[0], now - 600.0, 1e-6);
}

// Four sources describe two fills. The log entry at -299 seconds has another identity but lies one
// second from the recorded fill, so it is the same one. The entry at -250 is 50 seconds away but
// shares the id 4242, so it is dropped too. Ticket 7 matches neither way and counts on its own.
TEST_F(PositionSupervision, FillCounterTakesTheRecordFirstAndSkipsItsEcho) {
  open_long();
  seed_position();
  const double now = clock_.now();
  rules::LifecycleFill fill;
  fill.side = "LONG";
  fill.fill_price = 2650.1;
  fill.filled_at = now - 300.0;
  fill.broker_id = 4242;
  engine().lifecycle()->filled(fill);
  // Closing the record does not take its fill out of the count.
  engine().lifecycle()->close(rules::LifecycleClose{"TP"});
  // The orders log echoes that fill a second away under another identity, and
  // holds one fill of its own whose record was lost (timed by its log time).
  engine()._log("orders", Json{{"event", "ENTRY_FILLED"}, {"trade_id", "other"}, {"filled_timestamp", now - 299.0}});
  engine()._log("orders", Json{{"event", "entry_filled"}, {"position_ticket", 7}});
  engine()._log("orders", Json{{"event", "entry_filled"}, {"broker_position_id", 4242}, {"filled_timestamp", now - 250.0}});
  const auto times = engine()._reconcile_entry_times();
  std::string shown;
  for (double t : times) shown += std::to_string(t - now) + " ";
  ASSERT_EQ(times.size(), 2u) << shown;
  EXPECT_NEAR(times[0], now - 300.0, 1e-6);
  EXPECT_NEAR(times[1], now, 1.0);
}

// The last closed deal in the view may belong to another position, so its figures are used only if
// its identifier equals the broker id of the recorded fill, 4242. Otherwise the caller's reason
// stands, the exit price is the current 2668, and the profit stays null rather than being borrowed
// from a foreign deal.
TEST_F(PositionSupervision, TradeRecordFinishesWithItsOwnDealOnly) {
  struct Case {
    const char* name;
    long long deal_position;
    const char* reason;
    bool pnl;
  };
  const Case cases[] = {
      {"own deal", 4242, "TP", true},
      {"another position's deal", 9999, "broker_side_exit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(Json::object());
    begin_trade("MARKET");
    rules::LifecycleFill fill;
    fill.side = "LONG";
    fill.fill_price = 2640.0;
    fill.broker_id = 4242;
    engine().lifecycle()->filled(fill);
    const Json view = Json{{"current_price", 2668.0},
                           {"last_closed",
                            {{"position_identifier", c.deal_position},
                             {"deal_reason", "TP"},
                             {"exit_price", 2670.0},
                             {"realized_pnl", 30.0},
                             {"commission", -0.5},
                             {"fee", -0.25}}}};
    const Json closed = engine()._finish_lifecycle(view, "broker_side_exit");
    EXPECT_EQ(closed["close_reason"], c.reason);
    if (c.pnl) {
      EXPECT_EQ(closed["realized_pnl"], 30.0);
      EXPECT_EQ(closed["exit_price"], 2670.0);
      // Commission and fee are added with their signs: -0.5 + -0.25 = -0.75.
      EXPECT_DOUBLE_EQ(foundation::finite_or(closed["fees"], 0), -0.75);
    } else {
      EXPECT_TRUE(closed["realized_pnl"].is_null());
      EXPECT_EQ(closed["exit_price"], 2668.0);
    }
    // With no open record left the second call returns null, so one deal cannot be booked twice.
    EXPECT_TRUE(engine()._finish_lifecycle(view, "broker_side_exit").is_null());  // nothing open now
  }
}

}  // namespace
}  // namespace qv::pure_ai::test
