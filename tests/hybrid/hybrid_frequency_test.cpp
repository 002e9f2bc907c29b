/*
 * Pins how a trade frequency setting is read and what follows from it: the pause before the next
 * analysis and the confidence a plan must reach. Values that name no known frequency land on the
 * medium row, and the delay and floor lookups rely on that. The regime passed to the delay lookup
 * picks between a row's two intervals.
 */
#include "hybrid/hybrid_frequency.h"

#include <gtest/gtest.h>

namespace qv::hybrid {
namespace {

TEST(HybridFrequency, NormalisesToTheFourCodesOrMedium) {
  struct Case {
    Json value;
    std::string expected;
  } cases[] = {
      {"  High ", "high"},   {"LOW", "low"},          {"continuous", "continuous"},
      {"every_analysis", "medium"}, {"", "medium"},   {nullptr, "medium"},
      {3, "medium"},         {"高频", "medium"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_hybrid_frequency(c.value), c.expected) << c.value.dump();
  }
}

TEST(HybridFrequency, PolicyRowsAndDelays) {
  const HybridFrequencyPolicy& unknown = hybrid_frequency_policy("weekly");
  EXPECT_EQ(unknown.name, "medium");
  EXPECT_EQ(unknown.analysis_interval_seconds, 300);
  EXPECT_EQ(unknown.transition_interval_seconds, 180);
  EXPECT_DOUBLE_EQ(unknown.quality_floor, 0.62);
  EXPECT_DOUBLE_EQ(hybrid_frequency_policy("continuous").quality_floor, 0.35);

  // EXTREME_RISK shares the transition interval and letter case does not matter, so low drops from
  // 900 to 600. A null frequency takes medium's 180.
  EXPECT_EQ(next_hybrid_analysis_delay("low", "RANGE"), 900);
  EXPECT_EQ(next_hybrid_analysis_delay("low", "extreme_risk"), 600);
  EXPECT_EQ(next_hybrid_analysis_delay("low", "Transition"), 600);
  EXPECT_EQ(next_hybrid_analysis_delay("low"), 900);
  EXPECT_EQ(next_hybrid_analysis_delay("high", "TREND"), 120);
  EXPECT_EQ(next_hybrid_analysis_delay(nullptr, "TRANSITION"), 180);
}

}  // namespace
}  // namespace qv::hybrid

namespace qv::hybrid {
namespace {

// The bound is inclusive: 62 meets medium's 0.62 and the text "78" is read as a number that meets
// low. 0.9 means 0.9 percent, far below 35.
TEST(HybridFrequency, QualityFloorCountsMissingConfidenceAsZero) {
  EXPECT_FALSE(meets_hybrid_quality_floor(55, "medium"));
  EXPECT_TRUE(meets_hybrid_quality_floor(55, "high"));
  EXPECT_TRUE(meets_hybrid_quality_floor(62, "medium"));
  EXPECT_FALSE(meets_hybrid_quality_floor(0.9, "continuous"));  // no fraction scaling here
  EXPECT_FALSE(meets_hybrid_quality_floor(nullptr, "continuous"));
  EXPECT_FALSE(meets_hybrid_quality_floor("high", "continuous"));
  EXPECT_TRUE(meets_hybrid_quality_floor("78", "low"));
}

}  // namespace
}  // namespace qv::hybrid
