#pragma once
// What the exchange martingale bridge's sources share: readers of venue rows
// and the fields that carry our client ids. Defined in
// exchange_martingale_bridge.cpp; included by it, exchange_martingale_state.cpp
// and exchange_martingale_orders.cpp only.
#include <initializer_list>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace qv::exchange::bridge_parts {

// A field of a venue row as trimmed text; empty when absent.
std::string text_of(const Json& row, const char* key);
// The first of `keys` that reads as a venue number, else 0.
double number_of(const Json& row, std::initializer_list<const char*> keys);

inline constexpr std::initializer_list<const char*> kIdFields = {
    "clientOrderId", "origClientOrderId", "clOrdId", "algoClOrdId", "clientAlgoId"};

// The value checked as a venue list, `label` naming it in the error.
Json list_of(Json value, std::string_view label);

}  // namespace qv::exchange::bridge_parts
