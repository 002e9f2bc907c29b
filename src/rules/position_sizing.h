#pragma once
// Risk sizing in automatic mode: the AI's risk suggestion bounded by the
// user's cap and a continuous confidence envelope, the neutral reference risk
// and volume (what a quarter of the cap buys at the typical stop distance), the
// cap of each layer of a multi-position plan, and the sizing context given to
// AI1 and AI2. Pure, exact decimal arithmetic; nothing here looks at a
// previous order to limit the next one.
#include <string>
#include <vector>

#include "foundation/json.h"
#include "rules/models.h"

namespace qv::rules {

// The share of the cap that defines the neutral reference risk and volume.
extern const Decimal REFERENCE_RISK_FRACTION;  // 0.25

// The cap times 0.25, or 0 when the cap is not a finite number above zero.
Decimal neutral_reference_risk_pct(const DecimalInput& configured_risk_pct);

// A confidence as a decimal 0..100: a value from 0 to 1 inclusive is a
// fraction; unreadable or non-finite gives 0.
Decimal normalized_confidence(const DecimalInput& confidence);

// The share of the cap the confidence allows: straight lines through
// (0, 0.12), (55, 0.25), (65, 0.38), (75, 0.58), (85, 0.78), (100, 1.00).
Decimal confidence_risk_scale(const DecimalInput& confidence);

// The risk percent to use: the recommendation (or, when it is not above 0, the
// neutral reference risk) limited by the cap and by the cap times the envelope
// share; 0 when the cap is not above 0. Throws foundation::ValueError when an
// argument is text that holds no number.
Decimal effective_auto_risk_pct(const DecimalInput& recommended_risk_pct,
                                const DecimalInput& configured_risk_pct,
                                const DecimalInput& confidence);

struct ReferenceSizeArgs {
  DecimalInput balance = 0;
  DecimalInput configured_risk_pct = 0;
  DecimalInput typical_loss_per_unit = 0;  // money lost per volume unit at the typical stop
  DecimalInput step = 0;
  DecimalInput minimum = 0;
  DecimalInput maximum = 0;  // 0: none
};

// The neutral reference volume: a quarter of the cap's cash budget divided by
// the loss per unit, rounded down to whole steps and capped by the maximum
// (itself taken down to the step grid); 0 when not computable or below the
// minimum.
Decimal reference_position_size(const ReferenceSizeArgs& args);

// A layer's volume limited to 1.15 times the reference, rounded down to whole
// steps but never below one step; unchanged without a positive reference and
// step.
Decimal cap_multi_position_size(const Decimal& volume, const DecimalInput& reference_volume,
                                const DecimalInput& step);

// The newest profitable trade among lifecycle records (oldest first), of the
// given venue and symbol (case ignored) when those are not empty.
SuccessfulReference latest_successful_reference(const std::vector<Json>& records,
                                                const std::string& venue = "",
                                                const std::string& symbol = "");

struct SizingContextArgs {
  std::string venue;
  std::string symbol;
  DecimalInput current_balance = 0;
  DecimalInput configured_risk_pct = 0;
  DecimalInput reference_volume = 0;
  DecimalInput typical_stop_distance = 0;
  std::string sizing_mode = "auto";  // "fixed" in any case, else automatic
  DecimalInput fixed_volume = 0;
};

// The record given to AI1 and AI2 as `position_sizing_context`.
Json sizing_context(const std::vector<Json>& records, const SizingContextArgs& args);

}  // namespace qv::rules
