/*
 * Maps the frequency setting to one policy row, from which both the wait until the next cycle and
 * the confidence floor are read. Every lookup normalises the setting first, so an unknown word
 * gets the medium row.
 */
#include "hybrid/hybrid_frequency.h"

#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::hybrid {
namespace {

constexpr HybridFrequencyPolicy kPolicies[] = {
    {"low", 900, 600, 0.78},
    {"medium", 300, 180, 0.62},
    {"high", 120, 90, 0.48},
    {"continuous", 60, 60, 0.35},
};

}  // namespace

std::string normalize_hybrid_frequency(const Json& value) {
  const std::string code = foundation::to_lower(foundation::to_trimmed_text(value));
  for (std::string_view name : FREQUENCIES) {
    if (code == name) return code;
  }
  return "medium";
}

const HybridFrequencyPolicy& hybrid_frequency_policy(const Json& value) {
  const std::string name = normalize_hybrid_frequency(value);
  for (const HybridFrequencyPolicy& policy : kPolicies) {
    if (policy.name == name) return policy;
  }
  return kPolicies[1];
}

long long next_hybrid_analysis_delay(const Json& frequency, std::string_view regime) {
  const HybridFrequencyPolicy& policy = hybrid_frequency_policy(frequency);
  const std::string code = foundation::to_upper(regime);
  if (code == "TRANSITION" || code == "EXTREME_RISK") return policy.transition_interval_seconds;
  return policy.analysis_interval_seconds;
}

bool meets_hybrid_quality_floor(const Json& confidence, const Json& frequency) {
  const double value = foundation::finite_or(confidence, 0.0);
  // The floor is a fraction and the confidence a 0..100 number: at high the bar is 0.48 x 100, so
  // 60 passes while 0.9 fails.
  return value >= hybrid_frequency_policy(frequency).quality_floor * 100.0;
}

}  // namespace qv::hybrid
