#pragma once
// Pure readers of OKX v5 answers (the `data` of {code, msg, data}): no I/O, no
// clock. Each throws ExchangeAPIError with the venue's texts when the shape or
// a field is wrong.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json.h"
#include "venues/exchange_api.h"

namespace qv::venues {

// ts of /api/v5/public/time.
std::optional<long long> okx_server_ts(const Json& data);

// The first row's own refusal {sCode, sMsg} when it names a code other than
// "0"; sMsg "未知错误" when empty. The texts are as the venue sent them.
std::optional<std::pair<std::string, std::string>> okx_row_refusal(const Json& data);

// /api/v5/account/config: the position mode ("net_mode" when empty); raises
// when the key lacks trade permission.
std::string okx_account_position_mode(const Json& data);
// The live swap instruments of /api/v5/public/instruments, sorted.
std::vector<std::string> okx_symbols(const Json& data);
// {raw, tick_size, lot_size, min_size, contract_value} of the first row.
Json okx_rules(const Json& data);
// settleCcy, else quoteCcy, else "USDT", upper-cased.
std::string okx_settlement_currency(const Json& raw);

// The detail of the currency (upper case) in /api/v5/account/balance, or an
// empty object.
Json okx_balance_detail(const Json& data, std::string_view currency);
Balance okx_balance_of(const Json& detail, const std::string& currency);
// Rows of /api/v5/account/positions whose pos is not 0.
Json okx_positions(const Json& data);
// The first ticker row, or null when there is none.
Json okx_first_ticker(const Json& data);
Decimal okx_last_price(const Json& ticker_row);  // "OKX行情报价为空" when missing
BookQuote okx_book_quote(const Json& ticker_row);

// Candles of /api/v5/market/candles (newest first) as bars oldest first: time,
// OHLC, volume, volume_quote, confirmed. The times must rise strictly after
// the reversal.
Json okx_candles(const Json& data, std::string_view bar);

// Ordinary pending orders: the list of objects itself.
const Json& okx_pending_orders(const Json& data);
// Algo rows in the shape of open orders: orderId = algoId, type STOP_MARKET
// (a stop trigger is set) or TAKE_PROFIT, _algo true.
Json okx_algo_orders(const Json& data);
// Ordinary rows then algo rows, one per id (orderId, else ordId, else algoId,
// else its position): a later row with a known id replaces the earlier one in
// its place.
Json okx_merge_orders(const Json& ordinary, const Json& algo);

// The market order that closes a position row.
Json okx_close_position_params(const std::string& symbol, const Json& position);
// The one item of amend-algos that moves a stop (MOVE_STOP) or a take-profit.
Json okx_amend_item(const std::string& symbol, const std::string& algo_id,
                    const std::string& action, const std::string& price);

// A Decimal field; missing counts 0; "{group}：..." otherwise.
Decimal okx_decimal(const Json& row, const char* key, const char* group);
// Not null, not empty, not "0" and not "-1".
bool okx_is_set(const Json& value);
// orderId, else ordId, else algoId; empty when none.
std::string okx_first_id(const Json& row);

}  // namespace qv::venues
