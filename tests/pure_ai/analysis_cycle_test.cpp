// Whole analysis cycles on the fake MT5 service, the fake AI provider and the
// manual clock, each to one way out: what AI1 and AI2 were sent, what reached
// command.json, the trade record and the state the loop leaves.
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/secret_store.h"
#include "pure_ai/engine_fixture.h"
#include "pure_ai/prompts.h"
#include "rules/trade_lifecycle.h"
#include "support/fake_ai_provider.h"
#include "support/httplib_client.h"
#include "support/json_keys.h"
#include "support/mode_answers.h"
#include "support/temp_dir.h"

namespace qv::pure_ai::test {
namespace {
namespace fs = std::filesystem;

// Each test here scripts the answers of AI1 and AI2, runs one or more engine passes, then compares
// what the fake service received with the engine's status, its trade record and its order log. The
// fixture's SetUp prepares settings, the provider file and HTTP clients before it starts the
// service, and run_cycle then drives the engine by hand, so time moves only when a test moves the
// manual clock. Table tests mostly call next_case between rows so that counts start again from
// zero. Prices in the plans are offsets from this mid price, which fix_price pins before a cycle.
constexpr double kMid = 2650.0;

// The engine is held by the base class, while the provider, the hooked client and the protector
// are members here. C++ destroys derived members before base members, so without the reset in
// TearDown the engine would outlive the objects its options point to.
class AnalysisCycleTest : public EngineTest {
 protected:
  // Settings, the provider file and configure_options_ are all in place before any test asks for
  // an engine. Tests change settings at their start for the same reason, before their first
  // run_cycle.
  void SetUp() override {
    // A window of 0 to 24 covers the whole day, so the hour of the manual clock cannot turn a
    // cycle into a session wait. The test that closes the window narrows these two values later.
    settings().trading_start_hour_beijing = 0;
    settings().trading_end_hour_beijing = 24;
    settings().pure_ai_timeframe_profile = "short";
    settings().pure_ai_multi_position_enabled = false;
    // The key is stored through the same protector_ that the options hand to the engine, which has
    // to read it back. The base URL points at fake_, so AI requests end in this process.
    foundation::save_secret_json(root_ / "private" / "provider.json",
                                 Json{{"provider",
                                       {{"base_url", fake_.base_url()},
                                        {"model", "trader"},
                                        {"api_key", "k"},
                                        {"api_format", "openai_chat"}}}},
                                 protector_);
    // Only loopback traffic: the order-flow feed and the calendar fail at once.
    auto offline = qv::testing::make_loopback_only_http_client();
    // AI requests pass through a hook, so a test can move the market while an AI answers.
    ai_http_ =
        std::make_shared<qv::testing::FaultyHttpClient>(qv::testing::make_test_http_client());
    // The engine gets two clients: ai_http_ for AI calls, which a test can hook, and the
    // loopback-only one for the rest. The lambda holds the offline client by value, which keeps it
    // alive after SetUp returns.
    configure_options_ = [this, offline](EngineOptions& o) {
      o.protector = &protector_;
      o.provider_env.http = ai_http_;
      o.provider_env.clock = &clock_;
      o.http = offline;
    };
    start_service();
    fix_price();
  }
  // The engine's review workers use the protector and the fake provider below:
  // the engine goes first.
  void TearDown() override { engine_.reset(); }

  // The price is set before the clock moves and the syncs come last, so what the service publishes
  // carries both the new price and the new time.
  void fix_price() {
    service_->set_mid_price(kMid);
    clock_.advance(2);  // a new market.json carries the fixed price
    service_->sync();
    service_->sync();
  }

  // A fresh engine, account and log for the next case of a table. The engine
  // goes first: its AI3 worker may still write under the log root.
  void next_case() {
    // What the row leaves untouched matters as much as what it clears: the clock runs on, and
    // settings, scripted answers and recorded AI requests stay. A table row must therefore set its
    // own answers, and reset any service flag it has switched on.
    engine_.reset();
    // The service is stopped before its mailbox directory is deleted and started again only after
    // the directories are gone, so it does not work on files that vanish under it.
    service_->stop();
    fs::remove_all(mailbox_);
    fs::remove_all(root_ / "data");
    fs::remove_all(root_ / "logs");
    fs::remove_all(scope_data_root());  // a fill of one case must not pace the next one
    fs::remove_all(scope_log_root());
    set_active_mode("pure_ai");
    start_service();
    fix_price();
  }

  // The two roles are told apart by the marker text in their prompts, so one fake provider can
  // serve both. Old answers are cleared first, so a table row cannot be served the plan of the row
  // before it.
  void answers(const Json& ai1, const Json& ai2) {
    fake_.clear_prompt_answers();
    fake_.answer_for_prompt(std::string(AI1_ROLE_MARKER),
                            foundation::to_json_text(ai1, foundation::kCompactJson));
    fake_.answer_for_prompt(std::string(AI2_ROLE_MARKER),
                            foundation::to_json_text(ai2, foundation::kCompactJson));
  }

  // One enabled pass: the due analysis runs to its end.
  PureAIEngine& run_cycle() {
    // The returned reference is good only until the engine is reset. Loops that call next_case
    // therefore take it anew in each row and do not use the old one afterwards.
    auto& e = engine();
    if (!e.status().enabled) e.enable();
    e._loop_pass();
    // This sync comes after the pass, so the service counts and files that a test reads next
    // include the effects of the commands just sent.
    service_->sync();
    return e;
  }

  // The user content (Python-form JSON text) of the requests to a role.
  std::vector<std::string> user_texts(std::string_view marker) const {
    // Requests are chosen by the marker in the system prompt, so calls of other roles, such as a
    // review worker's, are left out. Each user message adds one entry; a size of 1 thus proves
    // both a single request and a single user message.
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      if (r.system_prompt.find(marker) == std::string::npos) continue;
      for (const auto& m : r.body.at("messages")) {
        if (m.at("role") == "user") out.push_back(m.at("content").get<std::string>());
      }
    }
    return out;
  }

  std::vector<Json> trader_commands() const {
    std::vector<Json> out;
    for (const auto& c : service_->commands()) {
      // The comparison with position 0 accepts the prefix only at the start of the name. A command
      // without a name reads as an empty string and is dropped, so exact counts in the tests cover
      // just the trader's own commands.
      if (c.value("command", "").rfind("pure_ai_", 0) == 0) out.push_back(c);
    }
    return out;
  }

  // The events come from the engine's log reader, not from memory held by the test, so they can
  // also be read through a rebuilt engine. The request is limited to 200 records, far above what a
  // test here writes.
  std::vector<Json> order_events(const std::string& name) {
    std::vector<Json> out;
    for (const auto& r : engine()._recent("orders", 200)) {
      if (r.value("event", "") == name) out.push_back(r);
    }
    return out;
  }

  // Every closed trade record, learning-eligible or not.
  static std::vector<Json> closed_records(PureAIEngine& e) {
    std::vector<Json> out;
    std::error_code ec;
    // With the error code, a directory that does not exist yet gives an empty list instead of an
    // exception. The test of unclear acknowledgements expects an empty list while a trade is
    // active, so this relies on the active record being kept elsewhere.
    for (const auto& f : fs::directory_iterator(e.lifecycle()->lifecycle_dir(), ec)) {
      if (f.path().extension() == ".json") out.push_back(foundation::read_json_file(f.path()));
    }
    return out;
  }

  static Json ai1() { return qv::testing::trader_ai1_reading(); }
  static Json market_long(double entry = kMid) { return qv::testing::trader_market_long(entry); }

  // A buy limit that rests below the fixed market: entry 2647, stop 2636, target 2670. The risk is
  // 11 and the reward 23, about 2.1 to 1. With the price held at 2650 the order is not reached, so
  // it stays pending.
  static Json limit_long() {
    return Json{{"action", "PLAN_LONG"},     {"side", "LONG"},
                {"entry_type", "LIMIT"},     {"entry_price", kMid - 3},
                {"stop_price", kMid - 14},   {"take_profit_price", kMid + 20},
                {"confidence", 80},          {"expires_minutes", 20},
                {"reason", "回踩挂单"}};
  }

  // Removes the orders-log records of these events: what a kill kept from the log.
  void remove_order_events(std::initializer_list<std::string_view> events) {
    // Each record is a file of its own, so deleting the file removes exactly one event. A record
    // without an event name reads as an empty string and matches none of the names; a missing
    // directory leaves nothing to do.
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(engine().log_root() / "orders", ec)) {
      const std::string event = foundation::read_json_file(f.path()).value("event", "");
      for (auto name : events) {
        if (event == name) fs::remove(f.path());
      }
    }
  }

  // A scalp AI1 answer that arms the local-confirmation watch on two candidates.
  void arm_answers() {
    // No answer is scripted for AI2 after the clear, since the scalp path is expected to decide
    // without it.
    fake_.clear_prompt_answers();
    fake_.answer_for_prompt(std::string(AI1_ROLE_MARKER), scalp_watch_answer(kMid, 70, 80));
  }

  qv::testing::FakeAiProvider fake_;
  std::shared_ptr<qv::testing::FaultyHttpClient> ai_http_;
  // The key path uses dir_ from the base class, which is already constructed when the members of
  // this class are initialised.
  foundation::SecretProtector protector_{dir_ / "key", {"machine", "user", "/home/user", "host"}};
};

TEST_F(AnalysisCycleTest, MarketEntryWithProtectionFromWhatAiWasSent) {
  answers(ai1(), market_long());
  auto& e = run_cycle();

  // AI1 and AI2 got their inputs in their key order, as Python-form JSON text.
  const auto ai1_texts = user_texts(AI1_ROLE_MARKER);
  const auto ai2_texts = user_texts(AI2_ROLE_MARKER);
  ASSERT_EQ(ai1_texts.size(), 1u);
  ASSERT_EQ(ai2_texts.size(), 1u);
  const Json ai1_input = foundation::parse_json(ai1_texts[0]);
  const Json ai2_input = foundation::parse_json(ai2_texts[0]);
  // Parsing and writing the text again must give the identical string. This pins spacing, number
  // form and key order of what was sent, which a comparison of parsed values would miss.
  EXPECT_EQ(foundation::to_json_text(ai1_input, foundation::kPythonJson), ai1_texts[0]);
  // The keys are compared as a vector, so a key that is added, dropped or moved fails the test. A
  // deliberate change to the prompt input has to be made here as well.
  EXPECT_EQ(qv::testing::keys_of(ai1_input),
            (std::vector<std::string>{
                "instrument_context", "timeframe_profile", "user_trading_settings",
                "position_sizing_context", "deterministic_execution_feedback",
                "recent_failed_location_guards", "mt5_market", "mt5_execution_readiness",
                "external_time_aligned_order_flow", "intraday_focus_fallback",
                "previous_observation_to_verify", "time_and_news_context", "ai3_feedback",
                "cumulative_ai3_topic_memory", "imported_ai_experience",
                "prior_daily_summaries_with_decay", "assistant_preferences",
                "relevant_shared_knowledge"}));
  EXPECT_EQ(qv::testing::keys_of(ai2_input),
            (std::vector<std::string>{
                "instrument_context", "market", "ai1", "account",
                "deterministic_execution_feedback", "constraints", "intraday_focus_fallback",
                "previous_ai2_decision_memory", "recent_direction_context", "time_and_news_context",
                "ai3_feedback", "cumulative_ai3_topic_memory", "imported_ai_experience",
                "prior_daily_summaries_with_decay", "assistant_preferences",
                "recent_pending_lifecycle", "relevant_shared_knowledge"}));
  EXPECT_TRUE(ai1_input["mt5_market"].contains("market_structure_map"));
  EXPECT_EQ(ai1_input["mt5_market"]["timeframes"]["m1"].size(), 120u);  // the short forecast window
  EXPECT_EQ(ai2_input["market"]["timeframes"]["m1"].size(), 60u);
  // This is the summary from the scripted AI1 answer, so it shows that the reading of the first
  // role really reaches the input of the second.
  EXPECT_EQ(ai2_input["ai1"]["summary"], "区间上沿回踩后多头承接");
  EXPECT_EQ(ai2_input["constraints"]["pending_guard_distance_timeframe"], "M5");
  // The order flow is unavailable offline and says so instead of failing the cycle.
  EXPECT_EQ(ai1_input["external_time_aligned_order_flow"]["available"], false);

  // One protected market order reached the bridge.
  const auto commands = trader_commands();
  ASSERT_EQ(commands.size(), 1u) << e.status().mode << " " << e.status().message;
  const Json& args = commands[0];
  EXPECT_EQ(commands[0]["command"], "pure_ai_place");
  EXPECT_EQ(args["side"], "LONG");
  EXPECT_EQ(args["entry_type"], "MARKET");
  EXPECT_EQ(args["allow_existing"], false);
  // The stop is checked against a range, above 2600 and below 2650, not against one figure. What
  // must hold is that the order carries protection on the correct side of the entry.
  EXPECT_GT(args["stop_loss"].get<double>(), 2600.0);
  EXPECT_LT(args["stop_loss"].get<double>(), kMid);
  EXPECT_GT(args["take_profit"].get<double>(), kMid);
  EXPECT_EQ(service_->counts().trader_positions, 1);

  const auto st = e.status();
  EXPECT_EQ(st.mode, mode::POSITION_OPEN);
  EXPECT_TRUE(st.position_opened_at.has_value());
  // The market order is submitted and filled within a single pass, so the state holds an open
  // position and no pending entry, and the record already has its fill time.
  EXPECT_TRUE(st.pending.is_null());
  EXPECT_NE(st.message.find("做多·市价立即入场"), std::string::npos);
  const Json record = e.lifecycle()->active();
  ASSERT_TRUE(record.is_object());
  EXPECT_FALSE(record.value("filled_timestamp", Json()).is_null()) << record.dump();
  ASSERT_EQ(order_events("entry_submitted").size(), 1u);
  // The shared trade_id is what ties a log event to its trade record; the restart test depends on
  // the same link.
  EXPECT_EQ(order_events("entry_submitted")[0].value("trade_id", Json()),
            record.value("trade_id", Json()));
  EXPECT_EQ(order_events("entry_filled").size(), 1u);
  // Both roles' logs hold input and output.
  const auto logs = e._recent("ai2", 5);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].contains("input"));
  EXPECT_EQ(logs[0].at("output").at("action"), "PLAN_LONG");
}

TEST_F(AnalysisCycleTest, WaitsPreviewsAndRefusalsSendNothing) {
  struct Case {
    std::string name;
    Json decision;
    bool analysis_only;
    std::string mode;
    std::string message_part;
    double next_minutes;  // after now
  };
  // The alert at 2650.5 lies above the fixed price of 2650.0, so it has not been reached when the
  // plan is made, and the cycle ends in a wait.
  Json wait = {
      {"action", "NO_TRADE"},
      {"reason", "等待回踩"},
      {"expires_minutes", 30},
      {"price_alert", {{"price", 2650.5}, {"direction", "ABOVE"}, {"reason", "上破观察"}}}};
  Json low_confidence = market_long();
  // Confidence 40 is the one thing, apart from the wait, that separates this plan from the
  // accepted market plan. Its wait of 12 minutes is expected to be kept in full, although the
  // plain wait in the first row is cut from 30 to 10.
  low_confidence["confidence"] = 40;
  low_confidence["wait_minutes"] = 12;
  const Case cases[] = {
      // The short profile caps waits at 10 minutes; the alert is named before the reason.
      {"wait", wait, false, mode::WAITING,
       "AI2决定最多等待10分钟；价格到达2650.5时提前唤醒：等待回踩", 10},
      {"preview", market_long(), true, mode::ANALYSIS_ONLY, "只看分析｜AI2计划LONG MARKET", 10},
      {"refused", low_confidence, false, mode::PLAN_REJECTED, "AI2提出PLAN_LONG，但程序未下单", 12},
  };
  // These rows share one log: they call rebuild instead of next_case, so the events of earlier
  // rows remain. The check after the loop relies on this when it counts a single refusal over the
  // three rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings().analysis_only = c.analysis_only;
    rebuild();
    answers(ai1(), c.decision);
    const double start = clock_.now();
    auto& e = run_cycle();
    const auto st = e.status();
    EXPECT_EQ(st.mode, c.mode);
    EXPECT_NE(st.message.find(c.message_part), std::string::npos) << st.message;
    EXPECT_NEAR(st.next_analysis_at, start + c.next_minutes * 60, 5.0);
    EXPECT_TRUE(trader_commands().empty());
    EXPECT_FALSE(e.lifecycle()->active().is_object());
    // An hour is longer than the longest wait in the table, 12 minutes, so a wake-up time left by
    // one row cannot hold back the analysis of the next.
    clock_.advance(3600);
    fix_price();  // a market read of the new hour
  }
  EXPECT_EQ(order_events("plan_validation_rejected").size(), 1u);
}

TEST_F(AnalysisCycleTest, LimitEntryWaitsAsAPendingRecord) {
  settings().pure_ai_rule_protection_enabled = false;
  answers(ai1(), limit_long());
  const double start = clock_.now();
  auto& e = run_cycle();
  ASSERT_EQ(trader_commands().size(), 1u);
  EXPECT_EQ(trader_commands()[0].value("entry_type", ""), "LIMIT");
  EXPECT_EQ(service_->counts().trader_orders, 1);
  const auto st = e.status();
  EXPECT_EQ(st.mode, mode::ENTRY_PENDING) << st.message;
  ASSERT_TRUE(st.pending.is_object());
  EXPECT_FALSE(st.pending.at("ticket").is_null());
  EXPECT_EQ(st.pending.at("layers").size(), 1u);
  // The plan lives for 20 minutes, so it expires 1200 seconds after the start, while the review is
  // due at 900, the smaller of 900 and 1200. The tolerance of 5 seconds allows for small clock
  // steps within the cycle.
  EXPECT_NEAR(st.pending.at("expires_at").get<double>(), start + 20 * 60, 5);
  // The review comes after the smaller of 15 minutes and the pending lifetime.
  EXPECT_NEAR(st.pending.at("next_review_at").get<double>(), start + 15 * 60, 5);
  // The next analysis and the review of the pending order must be the same moment, or the loop
  // would wake at a time that does not fit the order it has to review.
  EXPECT_EQ(st.next_analysis_at, st.pending.at("next_review_at").get<double>());
  EXPECT_FALSE(st.position_opened_at.has_value());
  ASSERT_TRUE(e.lifecycle()->active().is_object());
  // The record exists from the submission on, and an empty fill time is what marks it as waiting
  // and not as open.
  EXPECT_TRUE(e.lifecycle()->active().value("filled_timestamp", Json()).is_null());
  EXPECT_NE(st.message.find("做多·限价挂单"), std::string::npos);
}

TEST_F(AnalysisCycleTest, SecondLayerRefusalRollsBackTheFirst) {
  settings().pure_ai_multi_position_enabled = true;
  settings().pure_ai_max_positions = 3;
  settings().pure_ai_rule_protection_enabled = false;
  // Three layers are planned at 2647, 2644 and 2641, each with a stop at 2636 and a target at
  // 2670. The first gives its prices as numbers and the others as strings, so both forms have to
  // be understood.
  Json plan = {{"action", "PLAN_LONG"},
               {"side", "LONG"},
               {"entry_type", "LIMIT"},
               {"entry_price", kMid - 3},
               {"stop_price", kMid - 14},
               {"take_profit_price", kMid + 20},
               {"confidence", 80},
               {"expires_minutes", 20},
               {"reason", "分层承接"},
               {"additional_entries", Json::array({{{"entry_type", "LIMIT"},
                                                    {"entry_price", "2644.0"},
                                                    {"stop_price", "2636.0"},
                                                    {"take_profit_price", "2670.0"},
                                                    {"confidence", 86}},
                                                   {{"entry_type", "LIMIT"},
                                                    {"entry_price", "2641.0"},
                                                    {"stop_price", "2636.0"},
                                                    {"take_profit_price", "2670.0"},
                                                    {"confidence", 88}}})}};
  answers(ai1(), plan);
  // The service accepts one placement and refuses those after it, so the first layer is live when
  // the second fails.
  service_->set_place_refusal_after(1);
  auto& e = run_cycle();

  std::vector<std::string> sent;
  for (const auto& c : trader_commands()) sent.push_back(c["command"].get<std::string>());
  // The order of the list is the point. The third layer is not attempted after the refusal of the
  // second, and the rollback sends a cancel and then a close, although no layer was filled here.
  EXPECT_EQ(sent, (std::vector<std::string>{"pure_ai_place", "pure_ai_place", "pure_ai_cancel",
                                            "pure_ai_close"}))
      << e.status().message;
  EXPECT_EQ(service_->counts().trader_orders, 0);
  EXPECT_FALSE(e.lifecycle()->active().is_object());
  const auto closed = closed_records(e);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].value("close_reason", ""), "multi_layer_submission_rolled_back");
  const auto st = e.status();
  EXPECT_EQ(st.mode, mode::ERROR_WAIT);
  EXPECT_NE(st.message.find("trade_refused"), std::string::npos) << st.message;
  EXPECT_TRUE(st.pending.is_null());
  // The rollback was confirmed and no order is left, so an ordinary error wait is enough. The next
  // test shows the opposite outcome, where the lock must be set.
  EXPECT_FALSE(st.safety_locked);
}

TEST_F(AnalysisCycleTest, RollbackThatLeavesAnOrderLocksInsteadOfForgetting) {
  settings().pure_ai_multi_position_enabled = true;
  settings().pure_ai_max_positions = 2;
  settings().pure_ai_rule_protection_enabled = false;
  answers(ai1(), Json{{"action", "PLAN_LONG"},
                      {"side", "LONG"},
                      {"entry_type", "LIMIT"},
                      {"entry_price", kMid - 3},
                      {"stop_price", kMid - 14},
                      {"take_profit_price", kMid + 20},
                      {"confidence", 80},
                      {"expires_minutes", 20},
                      {"reason", "分层承接"},
                      {"additional_entries", Json::array({{{"entry_type", "LIMIT"},
                                                           {"entry_price", "2644.0"},
                                                           {"stop_price", "2636.0"},
                                                           {"take_profit_price", "2670.0"},
                                                           {"confidence", 86}}})}});
  service_->set_place_refusal_after(1);
  // Both rollback commands are refused too, so the engine has no way to remove the first layer and
  // cannot treat the entry as undone.
  service_->set_refused_commands({"pure_ai_cancel", "pure_ai_close"});
  auto& e = run_cycle();
  EXPECT_EQ(service_->counts().trader_orders, 1);  // the first layer is still at the broker
  const auto st = e.status();
  EXPECT_TRUE(st.safety_locked);
  EXPECT_EQ(st.mode, mode::SAFETY_WAIT) << st.message;
  EXPECT_TRUE(e.lifecycle()->active().is_object());  // the record stays with the live order
  ASSERT_EQ(order_events("multi_layer_rollback_unconfirmed").size(), 1u);
  // The logged event must keep the answer of the failed cancel, so that a reader can see why the
  // order is still there.
  EXPECT_EQ(order_events("multi_layer_rollback_unconfirmed")[0]
                .at("rollback")
                .at("cancel")
                .value("error", ""),
            "trade_refused");
}

TEST_F(AnalysisCycleTest, ScalpWatchIsArmedRunEveryPassAndEndsAtItsExpiry) {
  settings().pure_ai_timeframe_profile = "scalp";
  arm_answers();
  auto& e = run_cycle();
  EXPECT_TRUE(user_texts(AI2_ROLE_MARKER).empty());  // the scalp profile never asks AI2
  EXPECT_EQ(e.status().last_ai.at("ai2").value("_decision_role", ""), "NOT_CALLED_SCALP");
  auto st = e.status();
  ASSERT_EQ(st.mode, mode::SCALP_CONFIRMATION_WAIT) << st.message;
  ASSERT_TRUE(st.scalp_trigger.is_object());
  EXPECT_NE(st.message.find("短线做多候选回踩区"), std::string::npos) << st.message;
  EXPECT_EQ(order_events("scalp_confirmation_armed").size(), 1u);
  // Passes while armed sample the watch and send nothing; at its expiry it ends.
  const double expires = st.scalp_trigger.at("expires_at").get<double>();
  e._loop_pass();
  EXPECT_TRUE(e.status().scalp_trigger.is_object());
  // The clock is set one second past the stored expiry, and the syncs follow the jump, so the pass
  // reads files published at the new time.
  clock_.set(expires + 1);
  service_->sync();
  service_->sync();
  e._loop_pass();
  ASSERT_EQ(order_events("scalp_confirmation_ended").size(), 1u);
  // The reason tells this end apart from the one in the next test, where the closing window and
  // not the expiry ends the watch.
  EXPECT_EQ(order_events("scalp_confirmation_ended")[0].value("reason", ""),
            "confirmation_expired_without_entry");
  EXPECT_TRUE(trader_commands().empty());
}

TEST_F(AnalysisCycleTest, ScalpWatchIsDroppedWhenTheTradingWindowCloses) {
  settings().pure_ai_timeframe_profile = "scalp";
  arm_answers();
  auto& e = run_cycle();
  ASSERT_TRUE(e.status().scalp_trigger.is_object()) << e.status().message;
  // The window closes while the watch waits: it ends, and nothing is sent.
  shared_->update([](foundation::Config& c) {
    // The change goes through the shared configuration while the engine runs, with no rebuild, so
    // the next pass has to notice it. The test needs the fixture's clock to lie outside the hour
    // from 1 to 2 in Beijing.
    c.trading_start_hour_beijing = 1;
    c.trading_end_hour_beijing = 2;
  });
  e._loop_pass();
  EXPECT_FALSE(e.status().scalp_trigger.is_object());
  EXPECT_EQ(e.status().mode, mode::SESSION_WAIT);
  const auto ended = order_events("scalp_confirmation_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].value("reason", ""), "trading_session_filter_started");
  EXPECT_TRUE(trader_commands().empty());
}

TEST_F(AnalysisCycleTest, MarketPlanStaleAfterTheAiAnswersIsNotChased) {
  // Target 16 above the decision price: 22 % of the way is 3.52.
  struct Case {
    std::string name;
    double moved_to;
    bool sent;
  };
  // The two rows stand on either side of the limit. A move of 3.6 out of 16 uses 22.5 percent of
  // the way and is refused; 3.36 uses 21 percent and is still sent.
  const Case cases[] = {{"22 percent consumed", kMid + 3.6, false},
                        {"21 percent consumed", kMid + 3.36, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers(ai1(), market_long());
    // The flag is atomic because review workers may send requests through the same client, and so
    // enter the hook, from other threads.
    std::atomic<bool> moved_once{false};
    ai_http_->set_hook([&, moved = c.moved_to](const foundation::HttpRequest& r) {
      // Only AI2's request moves the market (review workers may ask AI3 too).
      if (moved_once || r.body.find(AI2_ROLE_MARKER) == std::string::npos) return;
      moved_once = true;
      service_->set_mid_price(moved);
      clock_.advance(1);
      // A service that did not publish the moved market would make the case
      // test nothing: say so rather than fail on an order later.
      EXPECT_TRUE(service_->sync());
      EXPECT_TRUE(service_->sync());
    });
    auto& e = run_cycle();
    // The hook refers to moved_once and the fixture by reference. It has to be removed before this
    // row ends, or a later request would touch a variable that no longer exists.
    ai_http_->set_hook({});
    const auto commands = trader_commands();
    const auto stale = order_events("market_entry_stale_rejected");
    if (c.sent) {
      ASSERT_EQ(commands.size(), 1u) << e.status().message;
      EXPECT_TRUE(stale.empty());
      // The order that is sent must carry a trace of the new price, since the plan was made at
      // 2650 and the market had moved to 2653.36 by then.
      EXPECT_TRUE(e.status().last_plan.contains("execution_repriced_at"));
      EXPECT_EQ(e.status().mode, mode::POSITION_OPEN);
    } else {
      EXPECT_TRUE(commands.empty());
      ASSERT_EQ(stale.size(), 1u);
      EXPECT_EQ(stale[0].value("decision_price", ""), "2650.0");
      EXPECT_EQ(stale[0].value("live_price", ""), "2653.6");
      EXPECT_EQ(e.status().mode, mode::PLAN_REJECTED);
      // A stale plan is retried after 60 seconds. The time is counted from the clock after the
      // hook has advanced it, not from the start of the cycle.
      EXPECT_NEAR(e.status().next_analysis_at, clock_.now() + 60, 5);
    }
    next_case();
  }
}

TEST_F(AnalysisCycleTest, UnansweredEntryIsReconciledFromTheBridgeView) {
  struct Case {
    std::string name;
    bool runs;  // the service placed the order but never answered
    std::string mode;
    bool record_open;
  };
  const Case cases[] = {
      {"placed", true, mode::POSITION_OPEN, true},
      {"lost", false, mode::BRIDGE_WAIT, false}};  // a lost acknowledgement waits for the bridge
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers(ai1(), market_long());
    // To the engine both rows look alike, as no answer arrives. Only the positions the service
    // shows afterwards tell whether the order was carried out.
    if (c.runs) {
      service_->set_no_ack(true);
    } else {
      service_->set_ignore_commands(true);
    }
    auto& e = run_cycle();
    // Both flags are cleared here because next_case does not do it; a flag left on would silence
    // the service for the following row.
    service_->set_no_ack(false);
    service_->set_ignore_commands(false);
    EXPECT_EQ(trader_commands().size(), 1u);  // nothing was resent
    EXPECT_EQ(service_->counts().trader_positions, c.runs ? 1 : 0);
    EXPECT_EQ(e.status().mode, c.mode) << e.status().message;
    EXPECT_EQ(e.lifecycle()->active().is_object(), c.record_open);
    if (!c.record_open) {
      const auto closed = closed_records(e);
      ASSERT_EQ(closed.size(), 1u);
      // The order is absent from the bridge's view, so the record that was opened for it is closed
      // with this reason instead of staying active without a position.
      EXPECT_EQ(closed[0].value("close_reason", ""), "entry_submission_rejected");
    }
    next_case();
  }
}

// A kill after the trade record and the state were saved can keep the entry's
// events from the orders log. The next start adds each event of the open trade
// once, and a further start adds nothing.
TEST_F(AnalysisCycleTest, RestartRestoresTheMissingEntryEventsOfTheOpenTradeOnce) {
  settings().pure_ai_rule_protection_enabled = false;
  struct Case {
    std::string name;
    Json plan;
    std::size_t fills;
  };
  // The last field is the number of fill events to expect: the market entry has one, while the
  // limit entry has none and must not gain one from a restart.
  const Case cases[] = {{"filled market entry", market_long(), 1}, {"waiting limit entry", limit_long(), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers(ai1(), c.plan);
    const std::string trade_id = run_cycle().lifecycle()->active().value("trade_id", "");
    ASSERT_FALSE(trade_id.empty()) << engine().status().message;
    ASSERT_EQ(order_events("entry_submitted").size(), 1u);
    ASSERT_EQ(order_events("entry_filled").size(), c.fills);
    // The time is read before the event is deleted, as the log is where it is taken from. If it
    // could not be parsed, the fallback of 0 would make the later comparison fail instead of
    // passing unnoticed.
    const double submitted_at =
        foundation::parse_iso_time(order_events("entry_submitted")[0].value("time_beijing", "")).value_or(0.0);
    remove_order_events({"entry_submitted", "entry_filled"});
    // The first start has to restore the events, and the second has to leave them alone; a count
    // of one in both rounds proves the two together.
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      // Sixty seconds separate a restart from the entry, far beyond the tolerance of 0.01, so an
      // event stamped at the restart would be caught. Two rounds take two minutes, well before the
      // pending order's review at 15.
      clock_.advance(60);
      rebuild();
      engine()._loop_pass();
      const auto submitted = order_events("entry_submitted");
      ASSERT_EQ(submitted.size(), 1u);
      EXPECT_EQ(submitted[0].value("trade_id", ""), trade_id);
      // Placed where it happened, not at the restart.
      const auto restored_at = foundation::parse_iso_time(submitted[0].value("time_beijing", ""));
      ASSERT_TRUE(restored_at.has_value());
      EXPECT_NEAR(*restored_at, submitted_at, 0.01);
      EXPECT_EQ(submitted[0]["plan"].value("entry_type", ""), c.plan.value("entry_type", ""));
      const auto fills = order_events("entry_filled");
      ASSERT_EQ(fills.size(), c.fills);
      if (c.fills > 0) {
        EXPECT_EQ(fills[0].value("trade_id", ""), trade_id);
        // The restored fill event must take its time from the trade record, which is the copy that
        // survived.
        EXPECT_EQ(fills[0]["filled_timestamp"], engine().lifecycle()->active()["filled_timestamp"]);
      }
    }
    next_case();
  }
}

// The application log holds one English line per command sent, per answer and
// per refused plan, with the refusal's reason.
TEST_F(AnalysisCycleTest, OrdersAndRefusedPlansLeaveOneLogLineEach) {
  // The path lies outside the directories that next_case deletes, so the lines of all three rows
  // collect in one file.
  const fs::path log = dir_ / "app-logs" / "pelloravine.log";
  auto logger = std::make_shared<spdlog::logger>(
      "trader-log-test", std::make_shared<spdlog::sinks::basic_file_sink_mt>(log.string()));
  // The earlier function is copied and then called inside the new one, which keeps the protector,
  // the clock and the clients. Calling the member itself from the replacement would make it call
  // itself without end.
  auto configure = configure_options_;
  configure_options_ = [configure, logger](EngineOptions& o) {
    configure(o);
    o.logger = logger;
  };
  Json low_confidence = market_long();
  low_confidence["confidence"] = 40;
  struct Case {
    std::string name;
    Json plan;
    std::set<std::string> refused_commands;
  };
  const Case cases[] = {{"refused plan", low_confidence, {}},
                        {"acknowledged entry", market_long(), {}},
                        {"refused entry", market_long(), {"pure_ai_place"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The set is assigned in each row, and an empty one lifts any refusal set before.
    service_->set_refused_commands(c.refused_commands);
    answers(ai1(), c.plan);
    run_cycle();
    next_case();
  }
  // The file sink may still hold lines in its buffer, so they are flushed before the file is read.
  logger->flush();
  std::vector<std::string> lines;
  {
    std::istringstream text(qv::testing::read_text(log));
    for (std::string line; std::getline(text, line);) {
      if (line.find("Pure AI command") != std::string::npos || line.find("Pure AI plan refused") != std::string::npos) {
        lines.push_back(line);
      }
    }
  }
  auto count = [&](std::string_view part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("Pure AI plan refused (plan_validation_rejected): "), 1);
  EXPECT_EQ(count("Pure AI command pure_ai_place sent: {"), 2);
  EXPECT_EQ(count("Pure AI command pure_ai_place acknowledged: order="), 1);
  EXPECT_EQ(count("Pure AI command pure_ai_place refused: trade_refused"), 1);
  // The total guards against extra lines: one refused plan, two commands sent, one acknowledged
  // and one refused make five. The refused plan adds no command line, since it stops before
  // anything is sent.
  EXPECT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
}

// An answer that neither confirms nor refuses is an unknown outcome: the fresh
// view shows the position, so the trade keeps its record and nothing is resent
// or rolled back.
TEST_F(AnalysisCycleTest, UnclearAcknowledgementOfAPlacedEntryKeepsItsRecord) {
  struct Case {
    std::string name;
    qv::testing::SuccessForm form;
  };
  const Case cases[] = {{"success as the text true", qv::testing::SuccessForm::kTrueText},
                        {"success as the number 1", qv::testing::SuccessForm::kOne}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers(ai1(), market_long());
    service_->set_success_form(c.form);
    auto& e = run_cycle();
    // The normal form is restored before the second pass, so that only the answer to the entry
    // itself is unclear.
    service_->set_success_form(qv::testing::SuccessForm::kBool);
    EXPECT_EQ(trader_commands().size(), 1u);
    EXPECT_EQ(service_->counts().trader_positions, 1);
    EXPECT_EQ(e.status().mode, mode::POSITION_OPEN) << e.status().message;
    ASSERT_TRUE(e.lifecycle()->active().is_object());
    // A closed record here would mean that the engine took the unclear answer for a refusal and
    // gave up a trade whose position is live.
    EXPECT_TRUE(closed_records(e).empty());
    EXPECT_EQ(order_events("entry_submitted").size(), 1u);
    EXPECT_EQ(order_events("entry_filled").size(), 1u);
    e._loop_pass();  // the next pass supervises the position under its record
    EXPECT_TRUE(e.lifecycle()->active().is_object());
    EXPECT_EQ(trader_commands().size(), 1u);
    next_case();
  }
}

}  // namespace
}  // namespace qv::pure_ai::test
