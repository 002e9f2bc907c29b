#pragma once
// The exchange position summary of the main window: short lines instead of raw
// venue rows. Pure; never raises.
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace qv::venues {

// A venue number as plain fixed-point text without trailing zeros ("12.3",
// "0.01", "0"); "-" when it does not read. `signed_form` adds "+" above 0.
std::string exchange_number_text(const Json& value, bool signed_form = false);

// One line per position (at most five, then "另有 {n} 个持仓，请在交易所查看");
// stop and take-profit come from the orders. Without positions:
// "当前无交易所持仓和挂单 | {symbol}".
std::string format_exchange_positions(const Json& positions, const Json& orders,
                                      std::string_view symbol, std::string_view currency);

}  // namespace qv::venues
