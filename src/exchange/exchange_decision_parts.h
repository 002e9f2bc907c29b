#pragma once
// What the exchange trader engine's decision sources share: two small texts.
// Defined in exchange_decision.cpp; included by it, exchange_plan_execution.cpp
// and exchange_supervision.cpp only.
#include <string>

#include "foundation/json.h"

namespace qv::exchange::decision_parts {

// A field of a venue row as trimmed ASCII upper-case text.
std::string upper_text(const Json& row, const char* key);
// `now` as ISO text at the machine's local offset.
std::string iso_local(double now);

}  // namespace qv::exchange::decision_parts
