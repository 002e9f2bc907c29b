#pragma once
// What the scalp execution sources share: small readers of plan and market
// values. Defined in scalp_execution.cpp; included by it and by
// scalp_confirmation_watch.cpp only.
#include <initializer_list>
#include <string>

#include "foundation/json.h"

namespace qv::rules::scalp_parts {

// A finite number of `object` at `key`, else `fallback`.
double num(const Json& object, const char* key, double fallback = 0.0);
double largest(std::initializer_list<double> values);
// A trimmed upper-case code such as "LONG" or "REACTION".
std::string code_text(const Json& value);
const Json& first_given(std::initializer_list<const Json*> values);
// The live price noise: the largest of the tick, spread, ATR and price terms.
double live_noise(double tick, double spread, double atr, double price);
bool is_side(const std::string& side);

}  // namespace qv::rules::scalp_parts
