/*
 * Turns AI answers given as JSON text into a Decision and checks which action, duration and
 * confidence come out when a field is missing, misspelt, out of range or of an odd type. Text
 * passes through parse_json into normalize_ai_decision; a duration that cannot be read is an
 * exception, not a default. The last test takes the step after that, where expiry_for derives an
 * end time from a decision and a manual clock.
 */
#include "martingale/decision.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"

namespace qv::martingale {
namespace {

struct DecisionCase {
  const char* answer;
  const char* action;
  long long duration;
  int confidence;
};

TEST(NormalizeAiDecision, ReadsUntrustedAnswers) {
  // An unknown or missing action becomes a pause. Allowing has a floor of 10 minutes (5 gives 10),
  // which a safe exit lacks (3 stays 3); 500 is cut to 180. Confidence up to 1 is a fraction, even
  // with a percent sign: "0.5%" gives 50. Halves round to the even number, so 62.5 gives 62 and
  // 63.5 gives 64.
  const DecisionCase cases[] = {
      {R"({"action": "allow_ea", "duration_minutes": 5})", kAllowEa, 10, 0},
      {R"({"action": "HOLD", "duration_minutes": 30})", kPauseEa, 30, 0},
      {R"({})", kPauseEa, 0, 0},
      {R"({"action": "PAUSE_EA", "duration_minutes": 500})", kPauseEa, 180, 0},
      {R"({"action": "SAFE_EXIT", "duration_minutes": -20})", kSafeExit, 0, 0},
      {R"({"action": "SAFE_EXIT", "duration_minutes": 3})", kSafeExit, 3, 0},
      {R"({"action": "ALLOW_EA", "duration_minutes": 45.9})", kAllowEa, 45, 0},
      {R"({"action": "ALLOW_EA", "duration_minutes": "30"})", kAllowEa, 30, 0},
      {R"({"action": "ALLOW_EA", "duration_minutes": null})", kAllowEa, 10, 0},
      {R"({"action": "ALLOW_EA", "duration_minutes": ""})", kAllowEa, 10, 0},
      {R"({"confidence": 0.82})", kPauseEa, 0, 82},
      {R"({"confidence": "82%"})", kPauseEa, 0, 82},
      {R"({"confidence": "  High "})", kPauseEa, 0, 80},
      {R"({"confidence": "moderate"})", kPauseEa, 0, 60},
      {R"({"confidence": "low"})", kPauseEa, 0, 35},
      {R"({"confidence": 250})", kPauseEa, 0, 100},
      {R"({"confidence": -5})", kPauseEa, 0, 0},
      {R"({"confidence": "sure"})", kPauseEa, 0, 0},
      {R"({"confidence": 1})", kPauseEa, 0, 100},
      {R"({"confidence": "1%"})", kPauseEa, 0, 100},
      {R"({"confidence": "0.5%"})", kPauseEa, 0, 50},
      {R"({"confidence": 62.5})", kPauseEa, 0, 62},
      {R"({"confidence": 63.5})", kPauseEa, 0, 64},
      {R"({"confidence": true})", kPauseEa, 0, 0},
      {R"({"confidence": NaN})", kPauseEa, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const Decision d = normalize_ai_decision(foundation::parse_json(c.answer));
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.duration_minutes, c.duration);
    EXPECT_EQ(d.confidence, c.confidence);
    // The conversion to std::string makes this compare text instead of two pointers.
    EXPECT_EQ(d.allow_trading(), std::string(c.action) == kAllowEa);
  }
}

TEST(NormalizeAiDecision, RefusesDurationsThatAreNoWholeNumber) {
  // Quoted text must be a whole number: "30" passes above and "30.5" throws, although a bare 45.9
  // is merely truncated.
  for (const char* answer : {R"({"duration_minutes": "30.5"})", R"({"duration_minutes": "30 minutes"})",
                             R"({"duration_minutes": Infinity})", R"({"duration_minutes": [30]})"}) {
    SCOPED_TRACE(answer);
    EXPECT_THROW(normalize_ai_decision(foundation::parse_json(answer)), foundation::ValueError);
  }
}

TEST(NormalizeAiDecision, ReasonDefaultsAndIsCutByCodePoints) {
  EXPECT_EQ(normalize_ai_decision(Json::object()).reason, "AI did not provide a reason");
  std::string long_reason;
  for (int i = 0; i < 1500; ++i) long_reason += "震";
  const Decision d = normalize_ai_decision(Json{{"reason", long_reason}});
  EXPECT_EQ(d.reason.size(), 1000u * 3u);  // 1000 code points of three bytes each
}

TEST(ExpiryFor, OnlyAnAllowingDecisionHasAnEnd) {
  foundation::ManualClock clock(1773115509.0);
  // The 45 minutes are ignored for a pause and a safe exit.
  EXPECT_FALSE(expiry_for(Decision(kPauseEa, 45, "x"), clock));
  EXPECT_FALSE(expiry_for(Decision(kSafeExit, 45, "x"), clock));
  const auto end = expiry_for(Decision(kAllowEa, 45, "x", 70), clock);
  ASSERT_TRUE(end);
  EXPECT_DOUBLE_EQ(*end, 1773115509.0 + 45 * 60);
}

}  // namespace
}  // namespace qv::martingale
