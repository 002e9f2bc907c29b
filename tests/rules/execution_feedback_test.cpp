/*
 * Feeds small order logs to build_execution_feedback and checks when repeated entry failures turn
 * into one active correction and when the result stays neutral. Records are stamped relative to
 * the fixture's clock, and the same clock gives the present moment to the function under test. Two
 * independent failures of a class activate it; a later successful entry or two later analyses end
 * it. Most tests go through status(), which reduces the result to a class name, while build()
 * exposes counts, evidence times and remaining cycles.
 */
#include "rules/execution_feedback.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/clock.h"

namespace qv::rules {
namespace {

using foundation::iso_beijing;
using foundation::iso_utc;

class ExecutionFeedbackTest : public ::testing::Test {
 protected:
  // No test here advances the clock, so offsets used to build records and offsets used in
  // expectations refer to the same moment.
  foundation::ManualClock clock;
  // The records built below carry no venue, symbol or profile and still count; the scope is
  // returned in the result.
  const FeedbackScope scope{"mt5", "XAUUSD", "scalp"};

  // An orders-log record `offset` seconds from now, stamped as the engines do.
  Json order(double offset, const char* event, Json extra = Json::object()) const {
    Json record = {{"time_beijing", iso_beijing(clock.now() + offset)}, {"event", event}};
    // Extra fields are written last, so one named like the stamp or the event would replace it.
    for (auto& [key, value] : extra.items()) record[key] = value;
    return record;
  }
  // An analysis needs just its time: one that falls after the activation uses up a cycle.
  Json analysis(double offset) const {
    return Json{{"time_beijing", iso_beijing(clock.now() + offset)}};
  }

  // With no analyses given, no cycle has been used and an active correction keeps both of its
  // cycles.
  Json build(const Json& orders, const Json& analyses = Json::array()) const {
    return build_execution_feedback(orders, analyses, scope, clock.now());
  }
  // Any status other than "active" reads as neutral, so the tables can compare a single string.
  std::string status(const Json& orders, const Json& analyses = Json::array()) const {
    const Json out = build(orders, analyses);
    return out["status"] == "active" ? out["failure_class"].get<std::string>() : "neutral";
  }
};

TEST_F(ExecutionFeedbackTest, ActiveRecord) {
  // Ten seconds apart is enough for two independent failures, and the event name matches in either
  // case.
  const Json out = build(Json::array(
      {order(-600, "market_entry_stale_rejected"), order(-590, "MARKET_ENTRY_STALE_REJECTED")}));
  // The whole object is compared, so an added, missing or renamed key fails the test as well as a
  // wrong value. The evidence times come back in UTC although the records were stamped in Beijing
  // time.
  const Json expected = {
      {"scope", {{"venue", "mt5"}, {"symbol", "XAUUSD"}, {"profile", "scalp"}}},
      {"status", "active"},
      {"failure_class", "market_entry_stale_rejected"},
      {"independent_count", 2},
      {"evidence_times", {iso_utc(clock.now() - 600), iso_utc(clock.now() - 590)}},
      {"correction",
       {{"prefer_enter_now_when_current_location_valid", true},
        {"instruction",
         "若当前报价已处于结构有效入场位且目标先于止损的优势成立，优先立即市价入场；不得追逐已经消"
         "耗的行情。"}}},
      {"strength", "moderate"},
      {"remaining_cycles", 2},
      {"expires_after_cycles", 2},
      {"usage_rule",
       "One bounded tie-breaker only; current evidence dominates and no confidence, price, "
       "protection or risk "
       "check may be bypassed."},
      {"hard_safety_unchanged", true}};
  EXPECT_EQ(out, expected);
  // A neutral result still carries the scope and the safety flag, with a null correction in place
  // of the advice.
  EXPECT_EQ(build(Json::array()), (Json{{"scope", expected["scope"]},
                                        {"status", "neutral"},
                                        {"correction", nullptr},
                                        {"hard_safety_unchanged", true}}));
}

TEST_F(ExecutionFeedbackTest, ClassesOfRecords) {
  struct Case {
    const char* name;
    Json records;
    std::string expected;
  };
  // The two copies are 50 seconds apart, far enough to count separately, so a neutral outcome
  // comes from how the record is classified and not from too few failures.
  auto twice = [&](const char* event, Json extra) {
    return Json::array({order(-100, event, extra), order(-50, event, extra)});
  };
  // The burst is two failures 5 seconds apart, which merge into one and miss the required two. In
  // the success cases the order in time decides: a submission at -100 clears the failures at -300
  // and -200, but a fill at -300 leaves those at -200 and -100 standing.
  const Case cases[] = {
      {"burst counts once",
       Json::array(
           {order(-100, "market_entry_stale_rejected"), order(-95, "market_entry_stale_rejected")}),
       "neutral"},
      {"a success neutralises",
       Json::array({order(-300, "market_entry_stale_rejected"),
                    order(-200, "market_entry_stale_rejected"), order(-100, "entry_submitted")}),
       "neutral"},
      {"failures after the success count",
       Json::array({order(-300, "entry_filled"), order(-200, "market_entry_stale_rejected"),
                    order(-100, "market_entry_stale_rejected")}),
       "market_entry_stale_rejected"},
      {"network end", twice("scalp_confirmation_ended", {{"reason", "Network_error"}}), "neutral"},
      {"session filter",
       twice("scalp_confirmation_ended", {{"reason", "trading_session_filter_started"}}),
       "neutral"},
      {"quote problem in Chinese", twice("scalp_confirmation_ended", {{"reason", "报价中断"}}),
       "neutral"},
      {"engine disabled", twice("scalp_confirmation_ended", {{"reason", "engine_disabled"}}),
       "neutral"},
      {"escaped to target",
       twice("scalp_confirmation_ended", {{"reason", "price_moved_to_target_without_entry"}}),
       "local_confirmation_missed"},
      {"expired without quote still counts",
       twice("scalp_confirmation_ended", {{"reason", "confirmation_expired_without_quote"}}),
       "local_confirmation_missed"},
      {"unresolved confirmation",
       twice("plan_validation_rejected", {{"error",
                                           "pre-entry confirmation is unresolved; use "
                                           "WAIT_FOR_LOCAL_CONFIRMATION before placing the "
                                           "pending order"}}),
       "unresolved_pre_entry_confirmation"},
      {"breakout acceptance via validation_error",
       twice(
           "scalp_confirmation_rejected",
           {{"validation_error", "breakout STOP_MARKET requires confirmed pre-entry acceptance"}}),
       "unresolved_pre_entry_confirmation"},
      {"band noise has no stop term",
       twice("plan_validation_rejected",
             {{"error", "pending invalidation boundary is inside normal spread/volatility noise"}}),
       "neutral"},
      {"stop too close in Chinese",
       twice("mandatory_plan_validation_retry", {{"error", "止损距离入场过近"}}),
       "stop_inside_noise"},
      {"stop minimum distance",
       twice("scalp_confirmation_plan_rejected", {{"error", "Stop below minimum distance"}}),
       "stop_inside_noise"},
      {"other event", twice("entry_cancelled", {{"error", "止损过近"}}), "neutral"},
  };
  for (const Case& c : cases) EXPECT_EQ(status(c.records), c.expected) << c.name;
}

TEST_F(ExecutionFeedbackTest, PriorityOfClasses) {
  const char* unresolved = "pre-entry confirmation is unresolved";
  // Each of the three classes has its own pair of failures here, so all of them qualify at once
  // and the ranking alone picks the winner.
  Json records = Json::array(
      {order(-400, "plan_validation_rejected", {{"error", unresolved}}),
       order(-300, "plan_validation_rejected", {{"error", unresolved}}),
       order(-200, "scalp_confirmation_ended", {{"reason", "confirmation_expired_without_entry"}}),
       order(-150, "scalp_confirmation_ended", {{"reason", "confirmation_expired_without_entry"}}),
       order(-100, "market_entry_stale_rejected"), order(-50, "market_entry_stale_rejected")});
  EXPECT_EQ(status(records), "market_entry_stale_rejected");
  // This leaves the stale class with one failure. The unresolved pair then wins although the
  // missed-confirmation pair is newer, so rank goes before recency.
  records.erase(records.size() - 1);
  EXPECT_EQ(status(records), "unresolved_pre_entry_confirmation");
}

TEST_F(ExecutionFeedbackTest, PairsAndExpiry) {
  Json records = Json::array({order(-400, "market_entry_stale_rejected"),
                              order(-300, "market_entry_stale_rejected"),
                              order(-200, "market_entry_stale_rejected")});
  // Three failures: the activation is at the second.
  Json out = build(records, Json::array({analysis(-250)}));
  EXPECT_EQ(out["independent_count"], 3);
  // The evidence stops at the activating failure at -300; the third one raises the count but is
  // not listed.
  EXPECT_EQ(out["evidence_times"],
            Json::array({iso_utc(clock.now() - 400), iso_utc(clock.now() - 300)}));
  // The analysis at -250 comes after the activation at -300 and uses one of the two cycles.
  EXPECT_EQ(out["remaining_cycles"], 1);
  // A second analysis uses the last cycle. The unpaired failure at -200 does not renew the
  // correction.
  EXPECT_EQ(status(records, Json::array({analysis(-250), analysis(-210)})), "neutral");
  // A fourth moves the activation to it: the earlier analyses no longer count.
  records.push_back(order(-100, "market_entry_stale_rejected"));
  out =
      build(records,
            Json::array({analysis(-250), analysis(-210), analysis(-50), Json{{"time", 17731155}}}));
  // With the activation now at -100, only the analysis at -50 counts. The last entry has a bare
  // number as its time and is ignored.
  EXPECT_EQ(out["remaining_cycles"], 1);
  EXPECT_EQ(out["evidence_times"].size(), 4u);
  // Up to four evidence times, the newest.
  for (int i = 0; i < 4; ++i) records.push_back(order(-90 + i * 15, "market_entry_stale_rejected"));
  // The loop added failures at -90, -75, -60 and -45, which makes eight, and the evidence list
  // drops the older four.
  out = build(records);
  EXPECT_EQ(out["independent_count"], 8);
  EXPECT_EQ(out["evidence_times"],
            Json::array({iso_utc(clock.now() - 90), iso_utc(clock.now() - 75),
                         iso_utc(clock.now() - 60), iso_utc(clock.now() - 45)}));
}

TEST_F(ExecutionFeedbackTest, WindowAndTimes) {
  auto stale = [&](double offset) { return order(offset, "market_entry_stale_rejected"); };
  // The first failure is 5 seconds past the six-hour window, which leaves one; 5 seconds inside
  // it, the pair is complete.
  EXPECT_EQ(status(Json::array({stale(-6 * 3600 - 5), stale(-100)})), "neutral");
  EXPECT_EQ(status(Json::array({stale(-6 * 3600 + 5), stale(-100)})),
            "market_entry_stale_rejected");
  // A stamp slightly ahead of the clock is tolerated: 59 seconds still counts, 61 does not.
  EXPECT_EQ(status(Json::array({stale(-100), stale(61)})), "neutral");
  EXPECT_EQ(status(Json::array({stale(-100), stale(59)})), "market_entry_stale_rejected");
  // The window is at least 30 minutes.
  const Json recent = Json::array({stale(-29 * 60), stale(-100)});
  // The 5 passed here is below that minimum, yet the failure from 29 minutes ago still pairs with
  // the one from 100 seconds ago.
  EXPECT_EQ(build_execution_feedback(recent, Json::array(), scope, clock.now(), 5)["status"],
            "active");
  // Records out of order are sorted; a success later in the list but earlier in time does not
  // neutralise.
  EXPECT_EQ(status(Json::array({stale(-100), order(-500, "entry_filled"), stale(-200)})),
            "market_entry_stale_rejected");
  // Times: naive text is Beijing time; `time` and `timestamp` stand in; a bare number is timeless.
  const std::string naive = foundation::format_time(
      clock.now() - 100, foundation::kBeijingOffsetSeconds, "%Y-%m-%dT%H:%M:%S");
  // Read as UTC, this text would lie almost eight hours ahead and be dropped, so the active result
  // below depends on the Beijing reading.
  Json a = {{"time", naive}, {"event", "market_entry_stale_rejected"}};
  Json b = {{"timestamp", iso_utc(clock.now() - 50)}, {"event", "market_entry_stale_rejected"}};
  Json c = {{"time_beijing", clock.now() - 50}, {"event", "market_entry_stale_rejected"}};
  EXPECT_EQ(status(Json::array({a, b})), "market_entry_stale_rejected");
  // The numeric stamp takes its record out of the count, and one failure is not enough.
  EXPECT_EQ(status(Json::array({a, c})), "neutral");
  // Orders that are not an array give the neutral result instead of an error.
  EXPECT_EQ(status(Json("not a list")), "neutral");
}

}  // namespace
}  // namespace qv::rules
