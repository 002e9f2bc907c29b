/*
 * Saves a trader's runtime record as JSON and loads it back, checking that valid fields survive
 * and bad ones are refused field by field. runtime_json writes the record; apply_runtime_json
 * fills a record the caller already holds and returns a list of refusals, empty when nothing was
 * refused. Bad input is therefore judged both by that list and by what is left in the record.
 */
#include "pure_ai/trader_state.h"

#include <gtest/gtest.h>

#include <set>

namespace qv::pure_ai {
namespace {

TEST(TraderState, TwentyThreeDistinctModeCodes) {
  // The set drops repeats, so a code listed twice adds nothing towards the 23.
  std::set<std::string_view> codes(MODE_CODES.begin(), MODE_CODES.end());
  EXPECT_EQ(codes.size(), 23u);
  EXPECT_TRUE(is_mode_code("HYBRID_MONITOR_WAIT"));
  EXPECT_FALSE(is_mode_code("idle"));
}

TEST(TraderState, RuntimeRecordRoundTrips) {
  RuntimeRecord record;
  record.state.enabled = true;
  record.state.mode = mode::ENTRY_PENDING;
  record.state.message = "挂单等待成交";
  record.state.next_analysis_at = 1773115509.25;
  record.state.pending = Json{{"ticket", 700001}, {"plan", {{"side", "LONG"}}}};
  record.state.position_opened_at = 1773115000.0;
  record.state.last_ai = Json{{"ai1", {{"summary", "偏多"}}}};
  record.entry_times = {1773111000.0, 1773112000.5};
  for (int i = 0; i < 7; ++i) record.recent_pending_lifecycle.push_back(i);
  record.last_filter_ai3_key = "xauusd|a|short|2026-03-11T08:00:00+08:00";

  const Json saved = runtime_json(record);
  EXPECT_EQ(saved.size(), 15u);
  // Seven entries, 0 to 6, went in; the saved form keeps the newest five in their order.
  EXPECT_EQ(saved.at("recent_pending_lifecycle").dump(), "[2,3,4,5,6]");
  RuntimeRecord loaded;
  EXPECT_TRUE(apply_runtime_json(saved, loaded).empty());
  EXPECT_EQ(runtime_json(loaded), saved);
}

TEST(TraderState, MistypedValuesFallBackToTheirDefaults) {
  struct Case {
    const char* key;
    Json stored;
  };
  const Case cases[] = {
      {"enabled", "false"},          {"enabled", 1},
      {"mode", 3},                   {"mode", "SOMETHING_ELSE"},
      {"next_analysis_at", "soon"},  {"next_analysis_at", true},
      {"pending", Json::array({1})}, {"last_plan", "plan"},
      {"last_ai", nullptr},          {"position_opened_at", "1773115000"},
      {"safety_locked", "yes"},      {"price_alert", 2650},
      {"entry_times", "1,2"},        {"last_filter_ai3_key", 5},
      {"recent_pending_lifecycle", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored.dump());
    RuntimeRecord record;
    record.state.enabled = true;  // a refused value must not keep the old one either
    record.state.safety_locked = true;
    record.state.next_analysis_at = 42.0;
    record.state.mode = mode::POSITION_OPEN;
    // The valid message next to the bad key shows that one refusal does not stop other fields from
    // loading.
    const auto refused = apply_runtime_json(Json{{c.key, c.stored}, {"message", "保留"}}, record);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find(c.key), std::string::npos);
    EXPECT_EQ(record.state.message, "保留");
    const Json defaults = runtime_json(RuntimeRecord{});
    EXPECT_EQ(runtime_json(record).at(c.key), defaults.at(c.key));
  }
}

TEST(TraderState, NullsAndAbsentKeys) {
  RuntimeRecord record;
  record.state.mode = mode::WAITING;
  record.entry_times = {1.0};
  // Null is a legal value for these two keys and goes unreported, whereas the table above has it
  // refused for last_ai.
  const auto refused =
      apply_runtime_json(Json{{"pending", nullptr}, {"position_opened_at", nullptr}}, record);
  EXPECT_TRUE(refused.empty());
  EXPECT_TRUE(record.state.pending.is_null());
  EXPECT_EQ(record.state.mode, mode::WAITING) << "an absent key leaves the field";
  EXPECT_TRUE(record.entry_times.empty()) << "absent entry times are none";

  RuntimeRecord partial;
  // The number and the numeric text are kept, "x" and true are dropped, and the two bad elements
  // give one refusal between them.
  EXPECT_TRUE(apply_runtime_json(Json{{"entry_times", {1773115000, "x", true, "1773115100.5"}}}, partial).size() == 1);
  EXPECT_EQ(partial.entry_times, (std::vector<double>{1773115000.0, 1773115100.5}));
  // A root that is not an object yields a single refusal.
  EXPECT_EQ(apply_runtime_json(Json::array(), partial).size(), 1u);
}

}  // namespace
}  // namespace qv::pure_ai
