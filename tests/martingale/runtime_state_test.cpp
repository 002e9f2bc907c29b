/*
 * Checks how the martingale runtime state is written to JSON text and read back. One group builds
 * a state, serialises it and compares the text, the key count and the trimmed history; another
 * feeds hand-written records through apply_runtime_state and looks at the resulting state and
 * report. The restore cases start from a default or deliberately dirtied state, so each
 * expectation shows either a value taken from the record or the fallback that replaced it. Plans
 * are covered twice: inside a whole record, and directly through plan_shape_fault, which answers
 * with an empty string when the shape is acceptable.
 */
#include "martingale/runtime_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/config.h"

namespace qv::martingale {
namespace {

// Builds a well-formed plan whose deadline lies 1800 seconds after its creation (1773117309 -
// 1773115509). Each call parses a fresh copy, so a test can damage one field without touching
// another test's plan. The note holds non-ASCII text so that the writer's escaping is exercised
// inside nested values too.
Json plan_json() {
  return foundation::parse_json(
      R"({"schema_version": 2, "plan_id": "0123456789abcdef0123456789abcdef", "created_at": 1773115509.0,)"
      R"( "authorization_deadline": 1773117309.0, "sides": {"LONG": {"levels": [{"price": 2640.5, "volume": 0.01}]}},)"
      R"( "note": "挂单"})");
}

// Applies the text to a default state and returns that state. The restored filter key is dropped,
// so a test that needs it, or needs a state with earlier content, calls apply_runtime_state
// directly. The report is copied out when the caller passes a pointer.
RuntimeState restore(const std::string& text, foundation::Config settings = {},
                     RestoreReport* report = nullptr) {
  RuntimeState s;
  std::string key;
  const auto r = apply_runtime_state(foundation::parse_json(text), s, key, settings);
  if (report) *report = r;
  return s;
}

// The bytes Python's json.dumps writes with its defaults for the same record.
TEST(RuntimeStateFile, MatchesThePythonDefaultFormByteForByte) {
  RuntimeState s;
  s.smart_enabled = true;
  s.mode = mode::kWaitingExit;
  // Held as epoch seconds but written as ISO text at +08:00: 1773115509 becomes
  // 2026-03-10T12:05:09+08:00. The next_analysis_at field below stays a plain number, so the two
  // time fields must not share one formatting rule.
  s.trading_until = 1773115509.0;
  s.next_analysis_at = 1773115569.5;
  s.large_trend_probability = 62.0;
  s.large_trend_rising_count = 2;
  s.high_drawdown_exit_active = true;
  s.adaptive_closing = true;
  // Strict JSON has no infinity, but Python's writer emits the bare word Infinity. Both the writer
  // and parse_json have to support it, or this limit would be lost on a restart.
  s.closing_loss_limit = std::numeric_limits<double>::infinity();
  s.next_closing_analysis_at = 1773115689.0;
  s.closing_recovery_probability = 55.0;
  s.closing_level = level::kTargetRecovery;
  s.closing_target_floating_profit = 12.5;
  s.closing_target_price = 2650.25;
  s.exit_reason = "浮亏达到高风险观察线 -100 USC";
  // The keys are deliberately not in alphabetical order. The expected text has trigger_reason
  // before status, so the Json type must keep insertion order for the byte comparison to hold.
  s.recent_exit_event = Json{{"trigger_reason", "止损"}, {"status", "EXIT_IN_PROGRESS"}};
  s.consecutive_stop_losses = 3;
  s.martingale_frequency_outcomes = {1, 0};
  s.martingale_frequency_cycles = {Json{{"id", "ab"}, {"time", 1.0}}};
  s.martingale_plan = plan_json();
  // Fields that are not kept must not show.
  s.message = "不应写入";
  s.close_command_id = "cmd-9";

  const std::string expected =
      R"({"smart_enabled": true, "mode": "WAITING_EXIT", "trading_until": "2026-03-10T12:05:09+08:00", )"
      R"("next_analysis_at": 1773115569.5, "large_trend_probability": 62.0, "large_trend_rising_count": 2, )"
      R"("observation_until": null, "high_drawdown_exit_active": true, "exit_committed": false, )"
      R"("adaptive_closing": true, "closing_loss_limit": Infinity, "next_closing_analysis_at": 1773115689.0, )"
      R"("closing_recovery_probability": 55.0, "closing_immediate_exit": false, "closing_level": "TARGET_RECOVERY", )"
      R"("closing_target_floating_profit": 12.5, "closing_target_price": 2650.25, )"
      R"("exit_reason": "\u6d6e\u4e8f\u8fbe\u5230\u9ad8\u98ce\u9669\u89c2\u5bdf\u7ebf -100 USC", )"
      R"("recent_exit_event": {"trigger_reason": "\u6b62\u635f", "status": "EXIT_IN_PROGRESS"}, )"
      R"("consecutive_stop_losses": 3, "martingale_frequency_outcomes": [1, 0], )"
      R"("martingale_frequency_cycles": [{"id": "ab", "time": 1.0}], "execution_feedback": [], )"
      R"("last_filter_ai3_key": "2026-03-10|ai3", "martingale_plan": {"schema_version": 2, )"
      R"("plan_id": "0123456789abcdef0123456789abcdef", "created_at": 1773115509.0, )"
      R"("authorization_deadline": 1773117309.0, "sides": {"LONG": {"levels": [{"price": 2640.5, "volume": 0.01}]}}, )"
      R"("note": "\u6302\u5355"}})";
  EXPECT_EQ(runtime_state_text(s, "2026-03-10|ai3"), expected);
  // An empty filter key still takes its place in the record, so the count matches the 25 keys of
  // the expected text above.
  EXPECT_EQ(runtime_state_to_json(s, "").size(), 25u);

  // Read back, the record is the same.
  RuntimeState back;
  std::string key;
  foundation::Config settings;
  apply_runtime_state(foundation::parse_json(expected), back, key, settings);
  ASSERT_EQ(back.martingale_frequency_cycles.size(), 1u);
  EXPECT_EQ(back.martingale_frequency_cycles[0]["stage"], "unknown") << "cycles come back normalised";
  // Restoring fills in cycle fields such as stage, which the original two-key cycle lacks. Putting
  // the original back lets the second text comparison cover the remaining fields exactly.
  back.martingale_frequency_cycles = s.martingale_frequency_cycles;
  EXPECT_EQ(runtime_state_text(back, key), expected);
  EXPECT_TRUE(std::isinf(back.closing_loss_limit));
}

// Trimming happens while writing and drops entries from the front. Of 130 cycles numbered 0 to 129
// the last 120 stay, so the first one written is 10; of 12 feedback entries the last 8 stay,
// starting at 4. The outcomes keep 100 of 150.
TEST(RuntimeStateFile, KeepsOnlyTheNewestHistory) {
  RuntimeState s;
  for (int i = 0; i < 150; ++i) s.martingale_frequency_outcomes.push_back(i % 2);
  for (int i = 0; i < 130; ++i) s.martingale_frequency_cycles.push_back(Json{{"n", i}});
  for (int i = 0; i < 12; ++i) s.execution_feedback.push_back(Json{{"n", i}});
  const Json j = runtime_state_to_json(s, "");
  EXPECT_EQ(j["martingale_frequency_outcomes"].size(), 100u);
  EXPECT_EQ(j["martingale_frequency_cycles"].size(), 120u);
  EXPECT_EQ(j["martingale_frequency_cycles"][0]["n"], 10);
  EXPECT_EQ(j["execution_feedback"].size(), 8u);
  EXPECT_EQ(j["execution_feedback"][0]["n"], 4);
}

TEST(RuntimeStateRestore, CommittedCloseBecomesAnImmediateUncommittedExit) {
  RuntimeState s;
  // Set beforehand to show that the conversion clears a command id already in the state. The id is
  // not part of the saved record, so a leftover one would not belong to the restored close.
  s.close_command_id = "cmd-1";
  std::string key;
  foundation::Config settings;
  const auto report = apply_runtime_state(
      foundation::parse_json(R"({"mode": "CLOSING", "exit_committed": true, "adaptive_closing": true})"), s,
      key, settings);
  // A record saved in the middle of a close does not resume as CLOSING. It comes back waiting for
  // exit with the commitment and adaptive closing switched off, the immediate exit flag set and
  // its own closing level, so the exit is decided again instead of being taken as already sent.
  EXPECT_TRUE(report.closing_converted);
  EXPECT_EQ(s.mode, mode::kWaitingExit);
  EXPECT_FALSE(s.exit_committed);
  EXPECT_FALSE(s.adaptive_closing);
  EXPECT_TRUE(s.closing_immediate_exit);
  EXPECT_EQ(s.closing_level, level::kRecoverCommittedExit);
  EXPECT_TRUE(s.close_command_id.empty());
}

TEST(RuntimeStateRestore, MistypedValuesFallBackPerKeyAndTheCloseStillConverts) {
  RestoreReport report;
  // Eight keys here carry a value of the wrong type or shape, while mode and exit_reason are good.
  // Each bad key must fall back alone: one exception ending the whole restore would lose the
  // CLOSING conversion and the exit reason that comes last. Note that exit_committed is the number
  // 1, which is not accepted as a boolean.
  const RuntimeState s = restore(
      R"({"smart_enabled": "false", "mode": "CLOSING", "trading_until": "not a time",)"
      R"( "next_analysis_at": "soon", "exit_committed": 1, "closing_loss_limit": "deep",)"
      R"( "consecutive_stop_losses": "many", "martingale_plan": {"schema_version": 2, "sides": []},)"
      R"( "recent_exit_event": "gone", "exit_reason": "硬风险"})",
      {}, &report);
  EXPECT_FALSE(s.smart_enabled) << "the text \"false\" must never read as true";
  EXPECT_EQ(s.mode, mode::kWaitingExit);
  EXPECT_EQ(s.closing_level, level::kRecoverCommittedExit);
  EXPECT_FALSE(s.trading_until);
  EXPECT_EQ(s.next_analysis_at, 0.0);
  EXPECT_FALSE(s.exit_committed);
  EXPECT_EQ(s.closing_loss_limit, -10.0);
  EXPECT_EQ(s.consecutive_stop_losses, 0);
  EXPECT_FALSE(s.martingale_plan) << "a plan of the wrong shape is not restored";
  EXPECT_FALSE(s.recent_exit_event);
  EXPECT_EQ(s.exit_reason, "硬风险") << "keys after a bad one still apply";
  EXPECT_GE(report.refused_keys.size(), 7u);
}

// Each line restores a record with a single key, so a failure points at one rule. Out-of-range
// numbers are clamped (35 losses to 20, -3 to 0, a probability of 140 to 100), whereas unknown
// mode or level names are replaced by kIdle and an empty string.
TEST(RuntimeStateRestore, BoundsOfEachKey) {
  foundation::Config ai4_off;
  ai4_off.ai4_enabled = false;
  EXPECT_FALSE(restore(R"({"adaptive_closing": true})", ai4_off).adaptive_closing);
  EXPECT_TRUE(restore(R"({"adaptive_closing": true})").adaptive_closing);
  EXPECT_EQ(restore(R"({"consecutive_stop_losses": 35})").consecutive_stop_losses, 20);
  EXPECT_EQ(restore(R"({"consecutive_stop_losses": -3})").consecutive_stop_losses, 0);
  // The sign matters: positive infinity is kept as a limit, but negative infinity is refused and
  // replaced by the fallback.
  EXPECT_TRUE(std::isinf(restore(R"({"closing_loss_limit": Infinity})").closing_loss_limit));
  EXPECT_EQ(restore(R"({"closing_loss_limit": -Infinity})").closing_loss_limit, -10.0);
  foundation::Config deeper;
  deeper.exit_max_floating_loss = -25.0;
  // With no limit in the record, the value comes from exit_max_floating_loss in the settings and
  // not from a fixed constant.
  EXPECT_EQ(restore(R"({})", deeper).closing_loss_limit, -25.0);
  EXPECT_EQ(restore(R"({"mode": "DANCING"})").mode, mode::kIdle);
  EXPECT_EQ(restore(R"({"closing_level": "SOMETIMES"})").closing_level, "");
  EXPECT_EQ(restore(R"({"large_trend_probability": 140})").large_trend_probability, 100.0);
  EXPECT_EQ(*restore(R"({"closing_recovery_probability": 55})").closing_recovery_probability, 55.0);
  EXPECT_FALSE(restore(R"({"closing_recovery_probability": null})").closing_recovery_probability);
  const auto until = restore(R"({"observation_until": "2026-03-10T12:05:09+08:00"})").observation_until;
  ASSERT_TRUE(until);
  EXPECT_EQ(*until, 1773115509.0);

  std::string outcomes = "[";
  // Builds 150 outcomes, zeros except for a final 2. Restoring keeps the newest 100, so the 2 must
  // survive at the back, where it is brought down to 1 because an outcome is stored as 0 or 1.
  for (int i = 0; i < 150; ++i) outcomes += (i ? ", " : "") + std::string(i == 149 ? "2" : "0");
  outcomes += "]";
  const auto s = restore(R"({"martingale_frequency_outcomes": )" + outcomes + "}");
  ASSERT_EQ(s.martingale_frequency_outcomes.size(), 100u);
  EXPECT_EQ(s.martingale_frequency_outcomes.back(), 1);
  EXPECT_EQ(s.martingale_frequency_outcomes.front(), 0);
}

TEST(RuntimeStateRestore, CyclesAndFeedbackAreNormalised) {
  // The bare 5 and the "x" are not objects and are dropped without losing their neighbours. The
  // surviving cycle has no id and is given one of 32 characters, its 32-character action is cut to
  // 24, and the text "yes" does not count as true. For feedback, -2 rises to 0 and 3.7 is cut to
  // 3, while offending_gap stays text.
  const auto s = restore(
      R"({"martingale_frequency_cycles": [5, {"ai2_action": "ALLOW_EA_WITH_A_VERY_LONG_CODE_X", "eligible": "yes"}],)"
      R"( "execution_feedback": ["x", {"requested_levels": -2, "kept_levels": 3.7, "offending_gap": "7.5"}]})");
  ASSERT_EQ(s.martingale_frequency_cycles.size(), 1u);
  const Json& cycle = s.martingale_frequency_cycles[0];
  EXPECT_EQ(cycle["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(cycle["ai2_action"].get<std::string>().size(), 24u);
  EXPECT_EQ(cycle["frequency"], "medium");
  EXPECT_EQ(cycle["stage"], "unknown");
  EXPECT_EQ(cycle["eligible"], false);
  ASSERT_EQ(s.execution_feedback.size(), 1u);
  EXPECT_EQ(s.execution_feedback[0]["requested_levels"], 0);
  EXPECT_EQ(s.execution_feedback[0]["kept_levels"], 3);
  EXPECT_EQ(s.execution_feedback[0]["code"], "execution_feedback");
  EXPECT_EQ(s.execution_feedback[0]["offending_gap"], "7.5");
}

TEST(RuntimeStateRestore, ReadsTheIndentedUtf8FormOfTheExperienceReset) {
  // Opens with a UTF-8 byte order mark and holds raw Chinese text, indentation and a trailing
  // newline. The reader therefore may not depend on the compact, escaped layout that the writer
  // produces.
  const std::string indented =
      "\xEF\xBB\xBF{\n  \"smart_enabled\": false,\n  \"mode\": \"IDLE\",\n  \"exit_reason\": \"用户重置\",\n"
      "  \"martingale_plan\": null\n}\n";
  const auto s = restore(indented);
  EXPECT_EQ(s.mode, mode::kIdle);
  EXPECT_EQ(s.exit_reason, "用户重置");
}

TEST(PlanShape, NamesTheFault) {
  EXPECT_EQ(plan_shape_fault(plan_json()), "");
  Json bad_id = plan_json();
  // Each copy breaks one thing in an otherwise valid plan, so a non-empty answer can be put down
  // to that field: the id's format, an unknown side name, a side without levels, and a deadline
  // that is not a number.
  bad_id["plan_id"] = "../../etc";
  EXPECT_NE(plan_shape_fault(bad_id), "");
  Json bad_side = plan_json();
  bad_side["sides"]["SIDEWAYS"] = Json::object();
  EXPECT_NE(plan_shape_fault(bad_side), "");
  Json no_levels = plan_json();
  no_levels["sides"]["LONG"].erase("levels");
  EXPECT_NE(plan_shape_fault(no_levels), "");
  Json no_deadline = plan_json();
  no_deadline["authorization_deadline"] = "later";
  EXPECT_NE(plan_shape_fault(no_deadline), "");
}

}  // namespace
}  // namespace qv::martingale
