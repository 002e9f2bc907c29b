/*
 * Turns a loose settings record into typed hybrid controls and renders the part the AI roles see.
 * One reader does the work: it picks a key, reads the value tolerantly, then applies a default or
 * a clamp. The Config overload converts to JSON and calls that reader, so both entries follow the
 * same rules. The risk percent is carried in the record as given and gets its default from a
 * separate reader.
 */
#include "hybrid/hybrid_controls.h"

#include <algorithm>
#include <cmath>

#include "foundation/values.h"
#include "hybrid/hybrid_frequency.h"
#include "hybrid/hybrid_values.h"
#include "rules/martingale_ai_pending.h"

namespace qv::hybrid {

using foundation::field;

namespace {

bool bool_or(const Json& value, bool fallback) { return value.is_boolean() ? value.get<bool>() : fallback; }

}  // namespace

Json HybridControls::to_json() const {
  return Json{{"frequency", frequency},
              {"base_volume", base_volume},
              {"max_pending_per_side", max_pending_per_side},
              {"minimum_pending_levels_per_side", minimum_pending_levels_per_side},
              {"frequency_quality_floor", frequency_quality_floor},
              {"allow_two_way_martingale", allow_two_way_martingale},
              {"single_side_profit_target", single_side_profit_target}};
}

HybridControls hybrid_controls(const Json& settings_value) {
  const Json& settings = as_record(settings_value);
  HybridControls out;
  out.frequency = normalize_hybrid_frequency(field(settings, "hybrid_trade_frequency"));
  out.frequency_quality_floor = hybrid_frequency_policy(out.frequency).quality_floor;

  const auto volume = foundation::read_finite(field(settings, "hybrid_base_volume"));
  // Zero counts as unset and gives 0.01, but a negative number is clamped: -3 becomes 0.000001.
  out.base_volume = (volume && *volume != 0.0) ? std::clamp(*volume, 0.000001, 1000.0) : 0.01;

  const Json& levels = settings.contains("hybrid_max_pending_per_side")
                           ? settings["hybrid_max_pending_per_side"]
                           : field(settings, "martingale_ai_max_pending_per_side");
  // Booleans are turned away before the whole-number read, so true takes the default of 5.
  const auto whole = levels.is_boolean() ? std::nullopt : foundation::read_whole(levels);
  // 0 gives 5, -2 gives 1 and 250 gives 100.
  out.max_pending_per_side = (whole && *whole != 0) ? std::clamp<long long>(*whole, 1, 100) : 5;
  out.minimum_pending_levels_per_side =
      rules::minimum_pending_levels(static_cast<int>(out.max_pending_per_side));

  out.allow_two_way_martingale = bool_or(field(settings, "hybrid_allow_two_way_martingale"), true);
  const auto target = foundation::read_finite(field(settings, "hybrid_martingale_single_side_profit_target"));
  // Unlike the base volume, a negative target takes the default: -1 gives 5.0, while 0.001 is
  // raised to 0.01.
  out.single_side_profit_target = (target && *target > 0.0) ? std::clamp(*target, 0.01, 1000000.0) : 5.0;

  out.total_stop_enabled = bool_or(field(settings, "hybrid_martingale_total_stop_enabled"), true);
  out.max_risk_pct = settings.contains("hybrid_max_risk_pct") ? settings["hybrid_max_risk_pct"] : Json(2.0);
  return out;
}

HybridControls hybrid_controls(const foundation::Config& config) {
  return hybrid_controls(config.to_json());
}

double configured_hybrid_risk_pct(const Json& value) {
  const auto pct = foundation::read_finite(value);
  return (pct && *pct != 0.0) ? *pct : 2.0;
}

}  // namespace qv::hybrid
