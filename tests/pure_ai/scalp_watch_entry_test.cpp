// The local-confirmation watch from arming to its market entry: the price comes
// back into a candidate zone, pauses there narrowly, leaves the pause upwards,
// and the engine enters at market with broker-side stop and target.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "pure_ai/prompts.h"
#include "pure_ai/supervision_fixture.h"
#include "rules/trade_lifecycle.h"
#include "support/httplib_client.h"

namespace qv::pure_ai::test {
namespace {

constexpr double kMid = 2650.0;

class ScalpWatchEntryTest : public SupervisionTest {
 protected:
  void SetUp() override {
    settings().trading_start_hour_beijing = 0;
    settings().trading_end_hour_beijing = 24;
    settings().pure_ai_timeframe_profile = "scalp";
    // Only loopback traffic: the order-flow feed and the calendar fail at once.
    auto offline = qv::testing::make_loopback_only_http_client();
    configure_options_ = [offline](EngineOptions& o) { o.http = offline; };
    start_service();
    set_mid(kMid);
    // A long answer waiting for a pullback into one of two candidate zones.
    ai_.answer_for_prompt(std::string(AI1_ROLE_MARKER), scalp_watch_answer(kMid, 78, 85));
  }
  void TearDown() override { engine_.reset(); }

  // One loop pass two seconds later at `mid`.
  void pass_at(double mid) {
    advance(2);
    set_mid(mid);
    engine_->_loop_pass();
    service_->sync();
  }

  std::vector<Json> trader_commands() const {
    std::vector<Json> out;
    for (const auto& c : service_->commands()) {
      if (c.value("command", "").rfind("pure_ai_", 0) == 0) out.push_back(c);
    }
    return out;
  }

  // An enabled pass: the scalp AI1 answer arms the watch.
  void arm() {
    auto& e = engine();
    e.enable();
    e._loop_pass();
    service_->sync();
    ASSERT_EQ(e.status().mode, mode::SCALP_CONFIRMATION_WAIT) << e.status().message;
    ASSERT_EQ(order_events("scalp_confirmation_armed").size(), 1u);
  }
  // Four passes that hold the price narrowly at `zone`: the candidate's pause is ready.
  void pause_at(double zone, std::size_t candidate) {
    for (double step : {0.0, 0.1, 0.0, 0.1}) pass_at(zone + step);
    const auto st = engine_->status();
    ASSERT_TRUE(st.scalp_trigger.is_object()) << st.message;
    const Json& c = st.scalp_trigger.at("candidates").at(candidate);
    ASSERT_TRUE(c.contains("pause_ready_at")) << st.scalp_trigger.dump();
    EXPECT_EQ(c.value("status", ""), "WAITING");
  }

  static const Json& first_candidate(const PureAIState& st) {
    return st.scalp_trigger.at("candidates").at(0);
  }
};

TEST_F(ScalpWatchEntryTest, WatchPausesInTheZoneThenEntersAtMarket) {
  settings().pure_ai_max_positions = 1;
  ASSERT_NO_FATAL_FAILURE(arm());
  auto& e = *engine_;
  // Back into the first zone (2648 within noise) and a narrow pause there.
  ASSERT_NO_FATAL_FAILURE(pause_at(kMid - 2, 0));
  EXPECT_EQ(e.status().mode, mode::SCALP_CONFIRMATION_WAIT);
  EXPECT_TRUE(trader_commands().empty());  // a pause alone never enters
  // The pause is saved with the watch, so a restart keeps it.
  EXPECT_TRUE(runtime_file(e.data_root())
                  .at("scalp_trigger")
                  .at("candidates")
                  .at(0)
                  .contains("pause_ready_at"));

  // The price leaves the pause upwards and holds: confirmed, entered at market.
  pass_at(kMid - 1.55);
  EXPECT_TRUE(trader_commands().empty());  // one sample above the pause is not a release yet
  pass_at(kMid - 1.4);
  const auto commands = trader_commands();
  ASSERT_EQ(commands.size(), 1u) << e.status().message;
  const Json& args = commands[0];
  EXPECT_EQ(args.value("command", ""), "pure_ai_place");
  EXPECT_EQ(args.value("side", ""), "LONG");
  EXPECT_EQ(args.value("entry_type", ""), "MARKET");
  EXPECT_EQ(args.value("allow_existing", true), false);
  EXPECT_EQ(args.at("maximum_entries"), 1);
  EXPECT_NEAR(args.value("price", 0.0), kMid - 1.4, 0.2);
  EXPECT_LT(args.value("stop_loss", 0.0), kMid - 2);  // below the pause
  EXPECT_NEAR(args.value("take_profit", 0.0), kMid + 6, 0.1);  // the candidate's target, snapped
  EXPECT_GT(args.value("volume", 0.0), 0.0);

  const auto st = e.status();
  EXPECT_EQ(st.mode, mode::POSITION_OPEN) << st.message;
  EXPECT_EQ(st.message, "短线候选区1已确认，市价LONG入场，保护单已提交");
  EXPECT_EQ(st.last_plan.value("_decision_role", ""), "SCALP_LOCAL_CONFIRMATION");
  EXPECT_TRUE(st.pending.is_null());
  EXPECT_TRUE(st.position_opened_at.has_value());
  EXPECT_FALSE(st.scalp_trigger.is_object());  // the one position allowed is taken
  EXPECT_EQ(service_->counts().trader_positions, 1);
  const Json active = e.lifecycle()->active();
  ASSERT_TRUE(active.is_object());
  EXPECT_EQ(active.value("entry_type", ""), "MARKET");
  EXPECT_FALSE(active.value("filled_timestamp", Json()).is_null()) << active.dump();
  const auto entered = order_events("scalp_confirmation_entered");
  ASSERT_EQ(entered.size(), 1u);
  EXPECT_EQ(entered[0].at("trade_id"), active.at("trade_id"));
  EXPECT_EQ(entered[0].at("candidate").value("status", ""), "CONFIRMED");
  EXPECT_EQ(entered[0].at("candidate").value("index", 0), 1);
  // The event's plan carries the prices that were sent, as decimal texts.
  const Json& plan = entered[0].at("plan");
  EXPECT_EQ(std::stod(plan.value("stop_price", "0")), args.value("stop_loss", 0.0));
  EXPECT_EQ(std::stod(plan.value("take_profit_price", "0")), args.value("take_profit", 0.0));
}

// An answer whose success is the text "true" is no refusal: the fresh view
// shows the position, so it keeps its trade record and the entry's event.
TEST_F(ScalpWatchEntryTest, UnclearAnswerToTheConfirmedEntryKeepsTheTradeRecord) {
  settings().pure_ai_max_positions = 1;
  ASSERT_NO_FATAL_FAILURE(arm());
  auto& e = *engine_;
  ASSERT_NO_FATAL_FAILURE(pause_at(kMid - 2, 0));
  service_->set_success_form(qv::testing::SuccessForm::kTrueText);
  pass_at(kMid - 1.55);
  pass_at(kMid - 1.4);
  ASSERT_EQ(trader_commands().size(), 1u) << e.status().message;
  EXPECT_EQ(service_->counts().trader_positions, 1);
  EXPECT_EQ(e.status().mode, mode::POSITION_OPEN) << e.status().message;
  const Json active = e.lifecycle()->active();
  ASSERT_TRUE(active.is_object());
  EXPECT_FALSE(active.value("filled_timestamp", Json()).is_null());
  EXPECT_TRUE(closed_records().empty());
  const auto entered = order_events("scalp_confirmation_entered");
  ASSERT_EQ(entered.size(), 1u);
  EXPECT_EQ(entered[0].at("trade_id"), active.at("trade_id"));
}

TEST_F(ScalpWatchEntryTest, SecondCandidateAddsALayerPricedFromTheAggregate) {
  settings().pure_ai_multi_position_enabled = true;
  settings().pure_ai_max_positions = 2;
  ASSERT_NO_FATAL_FAILURE(arm());
  auto& e = *engine_;
  ASSERT_NO_FATAL_FAILURE(pause_at(kMid - 2, 0));
  pass_at(kMid - 1.55);
  pass_at(kMid - 1.4);
  ASSERT_EQ(trader_commands().size(), 1u) << e.status().message;
  auto st = e.status();
  ASSERT_EQ(st.mode, mode::POSITION_OPEN) << st.message;
  // One of two positions taken and the second zone untouched: the watch stays.
  ASSERT_TRUE(st.scalp_trigger.is_object());
  EXPECT_EQ(st.scalp_trigger.value("filled_count", 0), 1);
  EXPECT_EQ(first_candidate(st).value("status", ""), "FILLED");
  EXPECT_EQ(st.scalp_trigger.at("candidates").at(1).value("status", ""), "WAITING");
  const Json first = e.lifecycle()->active();
  ASSERT_TRUE(first.is_object());
  const double first_price = first.value("fill_price", 0.0);
  const double first_quantity = first.value("filled_quantity", 0.0);
  ASSERT_GT(first_quantity, 0.0) << first.dump();

  // The position branch keeps watching: a pause in the second zone, then a release.
  ASSERT_NO_FATAL_FAILURE(pause_at(kMid - 3.2, 1));
  EXPECT_EQ(trader_commands().size(), 1u);
  pass_at(kMid - 2.75);
  pass_at(kMid - 2.6);
  const auto commands = trader_commands();
  ASSERT_EQ(commands.size(), 2u) << e.status().message;
  EXPECT_EQ(commands[1].value("allow_existing", false), true);
  EXPECT_EQ(commands[1].at("maximum_entries"), 2);
  EXPECT_EQ(service_->counts().trader_positions, 2);

  st = e.status();
  EXPECT_EQ(st.mode, mode::POSITION_OPEN) << st.message;
  EXPECT_FALSE(st.scalp_trigger.is_object());  // filled_count reached the maximum
  // The same trade record gained the layer; the layer's own price comes out of the
  // broker's aggregate entry and volume, not the aggregate itself.
  const Json record = e.lifecycle()->active();
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record.at("trade_id"), first.at("trade_id"));
  const auto entered = order_events("scalp_confirmation_entered");
  ASSERT_EQ(entered.size(), 2u);
  EXPECT_EQ(entered[1].at("trade_id"), first.at("trade_id"));
  const Json view = own_view();
  const double total = view.value("volume", 0.0);
  const double aggregate = view.value("entry_price", 0.0);
  const double added = commands[1].value("volume", 0.0);
  ASSERT_NEAR(total, first_quantity + added, 1e-9) << view.dump();
  ASSERT_TRUE(record.contains("fills")) << record.dump();
  ASSERT_EQ(record.at("fills").size(), 1u);
  const Json& layer = record.at("fills").at(0);
  EXPECT_EQ(layer.value("layer_index", 0), 2);
  EXPECT_NEAR(layer.value("fill_price", 0.0),
              (aggregate * total - first_price * first_quantity) / added, 1e-6);
  EXPECT_NEAR(layer.value("fill_price", 0.0), kMid - 2.6 + 0.1, 1e-6);  // filled at the ask
  EXPECT_NEAR(record.value("filled_quantity", 0.0), total, 1e-9);
  EXPECT_NEAR(record.value("fill_price", 0.0), aggregate, 1e-6);
}

}  // namespace
}  // namespace qv::pure_ai::test
