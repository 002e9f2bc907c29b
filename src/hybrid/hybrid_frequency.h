#pragma once
// Hybrid cadence: the user's hybrid trade frequency sets how often the
// AI1 -> AI2 -> AI3 cycle may run and how confident AI2 must be. The normalised
// frequency also names the profile folder of every hybrid scope, so each
// frequency keeps its own logs, state and curves. Cadence only: sessions, data
// freshness, stops and risk limits are enforced elsewhere and never relaxed here.
#include <array>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace qv::hybrid {

inline constexpr std::array<std::string_view, 4> FREQUENCIES = {"low", "medium", "high",
                                                                 "continuous"};

struct HybridFrequencyPolicy {
  std::string_view name;
  long long analysis_interval_seconds;
  long long transition_interval_seconds;
  double quality_floor;  // fraction 0..1 of AI2's confidence
};

// The value as text, trimmed and lower-cased, when it is one of FREQUENCIES;
// anything else (null, empty, another word) is "medium". The one way every part
// of the system turns the setting into a profile name.
std::string normalize_hybrid_frequency(const Json& value);

// The policy row of the normalised frequency.
const HybridFrequencyPolicy& hybrid_frequency_policy(const Json& value);

// Whole seconds until the next cycle: the transition interval while the regime
// (upper-cased) is TRANSITION or EXTREME_RISK, else the analysis interval.
long long next_hybrid_analysis_delay(const Json& frequency, std::string_view regime = "");

// The quality floor of AI2's confidence (0..100 scale, no fraction scaling):
// true when the confidence reaches the frequency's floor x 100. A missing or
// unreadable confidence counts as 0, so such a plan never passes.
bool meets_hybrid_quality_floor(const Json& confidence, const Json& frequency);

}  // namespace qv::hybrid
