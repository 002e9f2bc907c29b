#pragma once
// The user's hybrid controls as one record, read defensively from the settings:
// a missing or unreadable value takes its default and out-of-range values are
// clamped. The AI roles receive the record under `hybrid_controls`; the rules
// use it for level caps, sizing and the quality floor.
#include <string>

#include "foundation/config.h"
#include "foundation/json.h"

namespace qv::hybrid {

struct HybridControls {
  std::string frequency = "medium";
  double base_volume = 0.01;                      // 0.000001..1000
  long long max_pending_per_side = 5;             // 1..100
  long long minimum_pending_levels_per_side = 3;  // (max + 1) / 2, at least 1
  double frequency_quality_floor = 0.62;
  bool allow_two_way_martingale = true;
  double single_side_profit_target = 5.0;         // account currency, 0.01..1000000

  // Settings the rules read beside the record (not sent under `hybrid_controls`).
  bool total_stop_enabled = true;  // hybrid_martingale_total_stop_enabled
  Json max_risk_pct = 2.0;         // hybrid_max_risk_pct as given

  Json to_json() const;  // the seven keys of `hybrid_controls`
};

// From a settings record (config.json keys); `hybrid_max_pending_per_side`
// falls back to `martingale_ai_max_pending_per_side` only when absent.
HybridControls hybrid_controls(const Json& settings);
HybridControls hybrid_controls(const foundation::Config& config);

// The configured hybrid risk percent for the governor: 0, missing or
// unreadable gives 2.0.
double configured_hybrid_risk_pct(const Json& value);

}  // namespace qv::hybrid
