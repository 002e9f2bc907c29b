#pragma once
// Pure readers of Binance USD-M futures answers: no I/O, no clock. Each takes
// the parsed JSON of one answer and throws ExchangeAPIError with the caller's
// label when its shape or a field is wrong. The kline reader also serves the
// order-flow feed and the external candles.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "venues/exchange_api.h"

namespace qv::venues {

struct BinanceKline {
  long long open_time_s = 0;
  std::optional<long long> close_time_s;  // field 6; absent when it does not read
  double open = 0, high = 0, low = 0, close = 0;
  double volume = 0;
  double taker_buy = 0;
};

// Rows of /fapi/v1/klines, each an array of at least 10 fields; `interval`
// names the timeframe in the messages ("Binance 1m K线...").
std::vector<BinanceKline> parse_klines(const Json& rows, std::string_view interval);
// Refuses a list whose open times do not rise strictly.
void check_klines_rising(const std::vector<BinanceKline>& klines, std::string_view interval);
// The market bars of the client: time, OHLC, volume, delta (= 2 x taker buy -
// volume) and delta_ratio.
Json market_bars(const std::vector<BinanceKline>& klines);

// The venue's own code and message of an error body {"code": -1021, "msg": ...};
// empty texts when the body is not of that shape.
struct BinanceErrorBody {
  std::string code;
  std::string msg;
};
BinanceErrorBody parse_error_body(std::string_view body);

// serverTime of /fapi/v1/time.
std::optional<long long> parse_server_time(const Json& answer);

// Account of /fapi/v2/account: the number of its assets; raises when the key
// may not trade.
std::size_t parse_account(const Json& account);
// dualSidePosition of /fapi/v1/positionSide/dual: "hedge" or "one_way".
std::string parse_position_mode(const Json& answer);

// The TRADING perpetual symbols of /fapi/v1/exchangeInfo, sorted.
std::vector<std::string> parse_symbols(const Json& exchange_info);
// {raw, filters keyed by filterType} of one symbol; "品种不可交易" when absent.
Json parse_symbol_rules(const Json& exchange_info, std::string_view symbol);
// marginAsset, else quoteAsset, else "USDT", upper-cased.
std::string settlement_currency_of(const Json& raw);

// The row of /fapi/v2/balance for the currency (upper case), or an empty object.
Json find_balance_row(const Json& rows, std::string_view currency);
Balance balance_of(const Json& row, const std::string& currency);
// Rows of /fapi/v2/positionRisk whose positionAmt is not 0.
Json parse_positions(const Json& rows);
Decimal parse_mark_price(const Json& premium_index);
BookQuote parse_book_ticker(const Json& row);

// Algo rows of /fapi/v1/openAlgoOrders (a list, or {"orders": [...]}) in the
// shape of open orders: orderId = algoId, type, stopPrice = triggerPrice,
// _algo true. The ids read are added to `ids`.
Json parse_algo_orders(const Json& answer, std::set<std::string>& ids);
// The parameters of a STOP_MARKET order as the algo endpoint takes them.
Json algo_order_params(const Json& params);
// The answer of the algo endpoint in the shape of an order result; its id, if any.
std::optional<std::string> adopt_algo_answer(Json& answer);
// The one-way market order that closes a position row.
Json close_position_params(const std::string& symbol, const Json& position);
// The object rows of /fapi/v1/userTrades.
Json parse_trades(const Json& rows);

// A Decimal field of a row; missing counts 0; "{group}字段无效：..." otherwise.
Decimal field_decimal(const Json& row, const char* key, const char* group);

}  // namespace qv::venues
