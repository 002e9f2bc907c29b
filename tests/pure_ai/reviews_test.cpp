// AI3 rolling and daily reviews on their workers: one at a time, one AI call
// per closed window, once per trading day, and the files they leave.
#include <gtest/gtest.h>

#include "foundation/atomic_file.h"
#include "foundation/values.h"
#include "pure_ai/prompts.h"
#include "pure_ai/supervision_fixture.h"

namespace qv::pure_ai::test {
namespace {

namespace fs = std::filesystem;

// Has no review_time or frequency_review, so finding them in the saved file shows that the engine
// added them to the answer.
constexpr const char* kRolling = R"({"summary": "滚动复盘", "next_cycle_frequency_adjustment": {"direction": "more_active", "strength": 90}})";
// Leaves out next_day_frequency_reference and cumulative_topic_memory, which the once-per-day test
// then expects in the day's file.
constexpr const char* kDaily = R"({"trading_day": "2026-03-09", "grade": "B",
  "calibration_topics": [{"topic_key": "late_entry", "label": "追单", "status": "candidate", "daily_evidence_count": 2}]})";

// Canned answers are keyed by role marker, so rolling and daily calls can be answered and counted
// separately.
class Reviews : public SupervisionTest {
 protected:
  void SetUp() override {
    new_case();
    ai_.answer_for_prompt(std::string(AI3_ROLLING_ROLE_MARKER), kRolling);
    ai_.answer_for_prompt(std::string(AI3_DAILY_ROLE_MARKER), kDaily);
    seed(Json{{"enabled", true}});
  }
  // Goes through engine(), so after engine_.reset() a test must call rebuild() before using it.
  fs::path daily_file(const std::string& day) { return engine().log_root() / "ai3" / "daily" / (day + ".json"); }
};

TEST_F(Reviews, SecondRollingTriggerWhileOneRunsIsDropped) {
  qv::testing::FakeReply slow;
  slow.answer = kRolling;
  // The half second keeps the first worker busy while the second trigger arrives; with an instant
  // reply the first could finish and the second would rightly run.
  slow.delay_seconds = 0.5;
  ai_.script(slow);
  engine()._review_async();
  engine()._review_async();
  // Taken now because the engine that supplies data_root() is gone after the reset.
  const fs::path feedback = engine().data_root() / "latest_ai3.json";
  engine_.reset();  // joins the worker
  EXPECT_EQ(ai_calls(AI3_ROLLING_ROLE_MARKER), 1u);
  const Json review = foundation::read_json_file(feedback);
  EXPECT_FALSE(review["review_time"].is_null());
  EXPECT_TRUE(review["frequency_review"].is_object());
  // The adjustment is bounded against the measured cadence, never taken as asked.
  EXPECT_TRUE(review["next_cycle_frequency_adjustment"].is_object());
  // A fresh engine has run no review of its own, so its ai3 status has to come from what the
  // previous one left on disk.
  rebuild();
  EXPECT_TRUE(engine().status().last_ai["ai3"].is_object());
}

TEST_F(Reviews, FailedMarketReadEndsTheReviewBeforeTheCallAndKeepsThePreviousFile) {
  const fs::path feedback = engine().data_root() / "latest_ai3.json";
  foundation::write_json_atomic(feedback, Json{{"summary", "上一轮"}});
  // An age of 120 seconds is what makes the market read fail here.
  service_->set_market_age(120.0);
  service_->sync();
  engine()._rolling_review();
  EXPECT_EQ(ai_calls(AI3_ROLLING_ROLE_MARKER), 0u);
  EXPECT_EQ(foundation::read_json_file(feedback)["summary"], "上一轮");
}

TEST_F(Reviews, DailyReviewRunsOncePerTradingDay) {
  engine()._daily_review("2026-03-09");
  ASSERT_TRUE(fs::exists(daily_file("2026-03-09")));
  const Json day = foundation::read_json_file(daily_file("2026-03-09"));
  EXPECT_FALSE(day["next_day_frequency_reference"].is_null());
  EXPECT_FALSE(day["cumulative_topic_memory"].is_null());
  EXPECT_EQ(ai_calls(AI3_DAILY_ROLE_MARKER), 1u);
  // A restart (or a new binding) finds the day's file and does not ask again.
  rebuild();
  engine()._daily_review("2026-03-09");
  EXPECT_EQ(ai_calls(AI3_DAILY_ROLE_MARKER), 1u);
}

TEST_F(Reviews, DailyAnswerKeepsItsOwnFrequencyReference) {
  // Drops the daily answer from SetUp so that only the one below can match the marker.
  ai_.clear_prompt_answers();
  ai_.answer_for_prompt(std::string(AI3_DAILY_ROLE_MARKER),
                        R"({"grade": "A", "next_day_frequency_reference": {"mine": true}})");
  engine()._daily_review("2026-03-08");
  // The extra parentheses keep the macro from splitting the braced initializer at its comma.
  EXPECT_EQ(foundation::read_json_file(daily_file("2026-03-08"))["next_day_frequency_reference"],
            (Json{{"mine", true}}));
}

TEST_F(Reviews, ClosedWindowAllowsOneAi3CallForBothKinds) {
  // The test clock stands at noon, so a start hour of 20 leaves the window closed. The rolling
  // review uses the single call and the daily one gets none: 1 + 0 = 1, and no daily file.
  shared_->update([](foundation::Config& c) { c.trading_start_hour_beijing = 20; });
  engine()._rolling_review();
  engine()._daily_review("2026-03-09");
  EXPECT_EQ(ai_calls(AI3_ROLLING_ROLE_MARKER) + ai_calls(AI3_DAILY_ROLE_MARKER), 1u);
  EXPECT_FALSE(fs::exists(daily_file("2026-03-09")));
}

TEST_F(Reviews, LoopStartsTheDailyReviewOfThePreviousDayOnce) {
  engine()._loop_pass();
  engine()._loop_pass();
  engine_.reset();  // joins the daily worker
  rebuild();
  // Counted after the join, so a second review started by the second pass would show up as 2.
  EXPECT_EQ(ai_calls(AI3_DAILY_ROLE_MARKER), 1u);
  EXPECT_TRUE(fs::exists(daily_file("2026-03-09")));  // noon on the 10th reviews the 9th
}

}  // namespace
}  // namespace qv::pure_ai::test
