#pragma once
// Gates a parsed plan passes before it is priced and sized: the profile's
// confidence thresholds, the first-leg and direction rules against AI1's
// forecast, the split into up to five same-direction LIMIT layers, the user's
// confidence and fee-adjusted reward-to-risk gates, and the adaptive minimum
// stop and target distances. Pure; refusals are PlanValidationError with a
// fixed Chinese text, numbers come back as Decimals.
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "rules/models.h"

namespace qv::rules {

// Profile keys are "scalp", "short", "swing", "position" (the TimeframeProfile's
// `key`). The three thresholds are read as numbers and clamped to 0..100 (NaN
// gives 0); when any of them is unreadable all three are 0. The scalp profile
// (any case) lowers each by 5, not below 0.
ProfileThresholds effective_profile_thresholds(const std::string& profile_key, const Json& market,
                                               const Json& pending, const Json& stop);

// Short profile: during the first 300 s a trade plan must follow AI1's first
// leg when that is LONG or SHORT.
void enforce_short_first_leg(const Json& ai1_output, const TradePlan& plan,
                             double elapsed_seconds = 0.0);

// Swing and position profiles: a plan against AI1's first leg needs the raw
// plan's `countertrend_reversal` with its four confirmation flags exactly true
// and a confidence (plain 0..100) of at least 78 (swing) or 82 (position).
void enforce_profile_direction_consistency(const Json& ai1_output, const Json& raw_plan,
                                           const TradePlan& plan, const std::string& profile_key);

// The layer plans, the given plan first. With `enabled`, a maximum above 1
// (clamped to 1..5) and additional entries, a LIMIT plan gains up to
// maximum - 1 LIMIT layers, each strictly deeper than the one before, at least
// `minimum_entry_spacing` apart, with a confidence of at least
// max(70, first + 5); all share the farthest stop, and the recommended risk is
// split equally among them. Any bad layer refuses the whole plan.
// `current_price` is not used by the rules.
std::vector<TradePlan> build_trade_layers(const TradePlan& plan, const Decimal& current_price,
                                          bool enabled, int maximum_positions,
                                          const Decimal& minimum_entry_spacing = Decimal());

// The user gates. Fees are percent (clamped to 0..5); the MT5 engine passes none.
struct ExecutionGates {
  double market_min_confidence = 0.0;
  double pending_min_confidence = 0.0;
  std::optional<double> stop_min_confidence;  // none: the pending threshold
  double profile_min_confidence = 0.0;
  Json minimum_reward_risk = nullptr;  // read by normalize_reward_risk
  double maker_fee_pct = 0.0;
  double taker_fee_pct = 0.0;
};

// Checks the plan's directional confidence against its entry type's threshold
// (raised to the profile minimum) and the fee-adjusted reward-to-risk against
// the user's minimum; returns that ratio. Throws PlanValidationError.
Decimal validate_execution_thresholds(const TradePlan& plan, const ExecutionGates& gates);

// The reward-to-risk setting: the value read as a decimal when it lies in
// 0.5..10 inclusive, else the default. Never throws.
Decimal normalize_reward_risk(const Json& value, const Decimal& default_value = Decimal(1));

// Minimum stop and target distances for a plan, from the compact market record
// (`timeframe_features`.<tf>.`atr14`; M1 bars under `timeframes`.`m1`, else `m1`),
// the spread, the venue's minimum distance and the entry and exit fee percents.
// Unreadable inputs count as 0; never throws.
DistanceFloors adaptive_distance_floors(const Json& market, const std::string& profile_key,
                                        const DecimalInput& entry_price, const DecimalInput& spread,
                                        const DecimalInput& minimum_distance,
                                        const DecimalInput& entry_fee_pct = 0,
                                        const DecimalInput& exit_fee_pct = 0);

// A MARKET entry at `live_entry` chases when the price has covered 22% or more
// of the way from `decision_price` towards the plan's target while the AI
// answered: that share, else nothing.
std::optional<Decimal> chased_target_share(const TradePlan& plan, const Decimal& decision_price,
                                           const Decimal& live_entry);

}  // namespace qv::rules
