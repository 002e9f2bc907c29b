#pragma once
// Trade plan parsing: turns the untrusted plan object an AI answers with (the
// RawTradePlan) into a checked TradePlan, or refuses it with
// foundation::PlanValidationError carrying one fixed text. Pure: no files, no
// clock, no state between calls.
#include <optional>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/values.h"
#include "rules/models.h"

namespace qv::rules {

using foundation::PlanValidationError;

// The probability rule of plan answers: null, false, empty text and 0 count
// as 0 (true is no number either: it counts as missing, never as 100 %); a
// number from 0 to 1 inclusive is a fraction (1 means 100 %), larger numbers
// are percent ("85%" too); clamped to 0..100. NaN and infinities give 0 for a
// confidence and 100 for a risk or penalty, so they never make a plan look
// safer. Text that holds no number, and non-empty objects or lists, throw
// foundation::ValueError.
double _probability(const Json& value,
                    foundation::Probability kind = foundation::Probability::Confidence);

// A whole number in [minimum, maximum]: the value read as a number (numeric
// text too) and truncated toward zero; missing, null, boolean, non-numeric or
// non-finite values take the default. Then clamped.
long long _bounded_int(const Json& value, long long default_value, long long minimum,
                       long long maximum);

// The confidence used only for automatic sizing, 0..100: blends the six
// quality keys of the raw plan into the fallback (the directional confidence)
// and scales it down by the two penalty keys (read as risks: a non-finite
// penalty is 100). Unreadable keys are skipped; a plan without any of them
// keeps the fallback.
double _composite_sizing_confidence(const Json& raw, double fallback);

// Parses and checks a plan against the current price (the mid at decision
// time, or the live mid just before execution). allow_filled_entry is set only
// when the plan is rebuilt from an order or position already at the venue; it
// skips the two checks of the entry against the current price.
// Throws PlanValidationError with one of the fixed refusal texts, and
// foundation::ValueError for a confidence that is not a number or a plan that
// is not a JSON object.
TradePlan parse_trade_plan(const Json& raw, const Decimal& current_price,
                           bool allow_filled_entry = false);

}  // namespace qv::rules
