#pragma once
// What the supervision's source files share (supervision.cpp, which defines
// them, supervision_position.cpp and supervision_loop.cpp): the readers of a
// bridge view's or an answer's fields, and the cancel of the origin's pending
// orders.
#include <optional>
#include <string>
#include <utility>

#include "foundation/decimal.h"
#include "foundation/json.h"
#include "pure_ai/engine.h"
#include "pure_ai/supervision.h"
#include "venues/bridge.h"

namespace qv::pure_ai::supervision_parts {

std::string text_of(const Json& object, const char* key);
double number_of(const Json& object, const char* key, double fallback = 0.0);
// The view's positions and orders, never below 0.
std::pair<long long, long long> counts_of(const Json& view);
foundation::Decimal decimal_or_zero(const Json& object, const char* key);
// A positive protective price, or none (absent, unreadable or 0 mean none).
std::optional<foundation::Decimal> protective(const Json& object, const char* key);

// The cancel of the origin's pending orders and what it came to; an unanswered
// or viewless acknowledgement is completed from a fresh read.
CancelResult cancel_orders(PureAIEngine& engine, venues::Mt5Bridge& bridge,
                           const venues::AccountState& account, const std::string& origin);

}  // namespace qv::pure_ai::supervision_parts
