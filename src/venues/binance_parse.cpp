/*
 * Turns parsed Binance answers into structs, numbers or JSON of a shape the callers share, and
 * builds the parameters of algo and closing orders. Most readers check the outer shape first and
 * then read fields through field_decimal or the foundation readers, so a malformed value becomes
 * an ExchangeAPIError. Missing values are treated case by case: some count as zero or a default,
 * others raise. parse_klines produces the rows that check_klines_rising and market_bars take,
 * while the algo functions translate between the algo endpoint's names and those of ordinary
 * orders. Nothing is kept between calls.
 */
#include "venues/binance_parse.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::venues {

namespace fd = qv::foundation;

namespace {

// C++ division rounds toward zero, while times before 1970 must round down: -1500 / 1000 gives -1
// and is corrected to -2, and 1500 gives 1.
long long floor_div(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Milliseconds as whole seconds; nullopt beyond what a long long holds.
std::optional<long long> millis_to_seconds(double ms) {
  // Converting a double that a long long cannot hold is undefined, so the limit lies a little
  // below the type's maximum of about 9.22e18.
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.0e18) return std::nullopt;
  return floor_div(static_cast<long long>(std::floor(ms)), 1000);
}

}  // namespace

Decimal field_decimal(const Json& row, const char* key, const char* group) {
  try {
    // Json::value throws on anything but an object, so a row of another kind is read as a missing
    // field and yields zero.
    return venue_decimal_or_zero(row.is_object() ? row.value(key, Json()) : Json());
  } catch (const fd::Error& e) {
    throw ExchangeAPIError(fmt::format("{}字段无效：{}", group, e.what()));
  }
}

std::vector<BinanceKline> parse_klines(const Json& rows, std::string_view interval) {
  std::vector<BinanceKline> out;
  for (const Json& row : _exchange_list(rows, fmt::format("Binance {} K线", interval))) {
    // Index 9 is the highest one read below. One short or unreadable row rejects the whole list,
    // so callers never get a series with silent gaps.
    if (!row.is_array() || row.size() < 10)
      throw ExchangeAPIError(fmt::format("Binance {} K线字段数量不足", interval));
    // Throws when the field is not a finite number, quoting at most 40 characters of it so that a
    // huge value cannot flood the message.
    auto field = [&](std::size_t i) {
      auto v = fd::read_finite(row[i]);
      if (!v)
        throw ExchangeAPIError(fmt::format("Binance {} K线字段无效：{}", interval,
                                           fd::cp_cut(fd::to_text(row[i]), 40)));
      return *v;
    };
    BinanceKline k;
    auto open_time = millis_to_seconds(field(0));
    if (!open_time)
      throw ExchangeAPIError(
          fmt::format("Binance {} K线字段无效：{}", interval, fd::cp_cut(fd::to_text(row[0]), 40)));
    k.open_time_s = *open_time;
    // The close time is optional: an unreadable or out-of-range value leaves it empty, where the
    // same fault in the open time raises.
    if (auto close_ms = fd::read_finite(row[6])) k.close_time_s = millis_to_seconds(*close_ms);
    k.open = field(1);
    k.high = field(2);
    k.low = field(3);
    k.close = field(4);
    k.volume = field(5);
    k.taker_buy = field(9);
    out.push_back(k);
  }
  return out;
}

// Compares whole seconds, so two bars opening within the same second count as duplicates. Open
// times 60, 120, 120 are refused; a list of no or one bar passes.
void check_klines_rising(const std::vector<BinanceKline>& klines, std::string_view interval) {
  for (std::size_t i = 1; i < klines.size(); ++i) {
    if (klines[i].open_time_s <= klines[i - 1].open_time_s)
      throw ExchangeAPIError(fmt::format("Binance {} K线时间顺序或重复数据异常", interval));
  }
}

Json market_bars(const std::vector<BinanceKline>& klines) {
  Json bars = Json::array();
  for (const BinanceKline& k : klines) {
    // Volume minus taker buy is the taker sell volume. With volume 10 and taker buy 7 the delta is
    // 7 - 3 = 4 and the ratio 0.4; a bar without volume gets ratio 0 instead of a division by
    // zero.
    const double delta = k.taker_buy - (k.volume - k.taker_buy);
    bars.push_back({{"time", k.open_time_s},
                    {"open", k.open},
                    {"high", k.high},
                    {"low", k.low},
                    {"close", k.close},
                    {"volume", k.volume},
                    {"delta", delta},
                    {"delta_ratio", k.volume == 0 ? 0.0 : delta / k.volume}});
  }
  return bars;
}

BinanceErrorBody parse_error_body(std::string_view body) {
  // This runs while an HTTP error is being reported, so a body that is not JSON, such as a proxy's
  // HTML page, must not replace that error with its own. A numeric code -1021 comes out as the
  // text "-1021", which BinanceRest::request compares against.
  try {
    Json parsed = fd::parse_json(body);
    if (!parsed.is_object()) return {};
    BinanceErrorBody out;
    if (auto it = parsed.find("code"); it != parsed.end() && !it->is_null())
      out.code = fd::to_trimmed_text(*it);
    if (auto it = parsed.find("msg"); it != parsed.end() && !it->is_null())
      out.msg = fd::to_text(*it);
    return out;
  } catch (const fd::Error&) {
    return {};
  }
}

// Returns the milliseconds unchanged, and nullopt for a wrong shape or value, leaving it to the
// caller to raise.
std::optional<long long> parse_server_time(const Json& answer) {
  return answer.is_object() ? fd::read_whole(answer.value("serverTime", Json())) : std::nullopt;
}

std::size_t parse_account(const Json& account) {
  if (!account.is_object()) throw ExchangeAPIError("Binance账户鉴权响应格式异常");
  auto can_trade = account.find("canTrade");
  // Only an explicit false refuses the key; a missing or non-boolean canTrade passes.
  if (can_trade != account.end() && can_trade->is_boolean() && !can_trade->get<bool>())
    throw ExchangeAPIError("Binance API没有合约交易权限；请开启合约交易权限并保持提现权限关闭");
  Json assets = account.value("assets", Json::array());
  return assets.is_array() ? assets.size() : 0;
}

// Everything other than a true flag reads as "one_way", including an answer that is not an object.
std::string parse_position_mode(const Json& answer) {
  return answer.is_object() && fd::is_json_true(answer.value("dualSidePosition", Json()))
             ? "hedge"
             : "one_way";
}

std::vector<std::string> parse_symbols(const Json& exchange_info) {
  // Held by value because value() returns a temporary that is gone at the end of this statement.
  const Json rows = _exchange_list(
      _exchange_dict(exchange_info, "Binance品种列表").value("symbols", Json()), "Binance品种列表");
  std::vector<std::string> out;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    std::string symbol = fd::to_text(row.value("symbol", Json()));
    std::string contract = fd::to_text(row.value("contractType", Json()));
    // The contract type must match a supported one exactly; a row without one is left out.
    bool perpetual = std::find(BINANCE_SUPPORTED_PERPETUAL_TYPES.begin(),
                               BINANCE_SUPPORTED_PERPETUAL_TYPES.end(),
                               contract) != BINANCE_SUPPORTED_PERPETUAL_TYPES.end();
    if (!symbol.empty() && fd::to_text(row.value("status", Json())) == "TRADING" && perpetual)
      out.push_back(symbol);
  }
  // Makes the result independent of the order in which the venue lists its symbols.
  std::sort(out.begin(), out.end());
  return out;
}

Json parse_symbol_rules(const Json& exchange_info, std::string_view symbol) {
  const Json rows = _exchange_list(
      _exchange_dict(exchange_info, "Binance品种规则").value("symbols", Json()), "Binance品种规则");
  for (const Json& row : rows) {
    // The symbol is compared as it stands, including case, and the first matching row decides.
    if (!row.is_object() || fd::to_text(row.value("symbol", Json())) != symbol) continue;
    Json filters = Json::object();
    const Json row_filters =
        _exchange_list(row.value("filters", Json::array()), "Binance品种规则filters");
    for (const Json& f : row_filters) {
      if (!f.is_object()) continue;
      std::string type = fd::to_text(f.value("filterType", Json()));
      // Keyed by type so that callers can look a filter up directly; if a type occurs twice, the
      // later one wins.
      if (!type.empty()) filters[type] = f;
    }
    return {{"raw", row}, {"filters", filters}};
  }
  throw ExchangeAPIError("品种不可交易");
}

std::string settlement_currency_of(const Json& raw) {
  for (const char* key : {"marginAsset", "quoteAsset"}) {
    // Text of blanks only counts as missing, so the next key is tried; " usdc " comes out as
    // "USDC".
    std::string text = fd::trim(fd::to_text(raw.is_object() ? raw.value(key, Json()) : Json()));
    if (!text.empty()) return fd::to_upper(text);
  }
  return "USDT";
}

Json find_balance_row(const Json& rows, std::string_view currency) {
  for (const Json& r : _exchange_list(rows, "Binance余额")) {
    // Only the row's asset is upper-cased, so a lower-case currency finds nothing. The empty
    // object returned then makes balance_of report zeros.
    if (r.is_object() && fd::to_upper(fd::to_text(r.value("asset", Json()))) == currency) return r;
  }
  return Json::object();
}

Balance balance_of(const Json& row, const std::string& currency) {
  Balance b;
  b.currency = currency;
  b.balance = field_decimal(row, "balance", "Binance余额");
  b.unrealized = field_decimal(row, "crossUnPnl", "Binance余额");
  b.available = field_decimal(row, "availableBalance", "Binance余额");
  // Equity includes the open result of cross positions: a balance of 1000 with -50 unrealized
  // gives 950.
  b.equity = b.balance + b.unrealized;
  return b;
}

Json parse_positions(const Json& rows) {
  Json out = Json::array();
  for (const Json& row : _exchange_list(rows, "Binance持仓")) {
    if (!row.is_object()) continue;
    // Shorts have a negative amount and are kept. A row without the field counts as zero and is
    // dropped, while an unreadable amount raises.
    if (!field_decimal(row, "positionAmt", "Binance持仓").is_zero()) out.push_back(row);
  }
  return out;
}

Decimal parse_mark_price(const Json& row) {
  _exchange_dict(row, "Binance标记价格");
  // A missing price raises here instead of becoming zero as in field_decimal, because a mark price
  // of 0 would be taken for a real one.
  auto price = read_venue_decimal(row.value("markPrice", Json()));
  if (!price)
    throw ExchangeAPIError(
        fmt::format("Binance标记价格字段无效：{}",
                    fd::cp_cut(fd::to_text(row.value("markPrice", Json())), 40)));
  return *price;
}

// A missing bid or ask reads as 0, unlike the mark price, so callers have to expect zero on either
// side.
BookQuote parse_book_ticker(const Json& row) {
  _exchange_dict(row, "Binance盘口");
  return {field_decimal(row, "bidPrice", "Binance盘口"),
          field_decimal(row, "askPrice", "Binance盘口")};
}

// Starts from a copy of each row, so the algo fields survive beside the translated ones. A row
// with algoId 7 and triggerPrice "100" gains orderId 7 and stopPrice "100", and "7" goes into ids.
// A row that is not an object raises, because a skipped one would hide a live order.
Json parse_algo_orders(const Json& answer_in, std::set<std::string>& ids) {
  const Json& answer =
      answer_in.is_object() && answer_in.contains("orders") ? answer_in["orders"] : answer_in;
  Json rows = Json::array();
  for (const Json& row : _exchange_list(answer, "Binance算法挂单")) {
    if (!row.is_object()) throw ExchangeAPIError("Binance算法挂单字段格式异常");
    Json copy = row;
    // Without either id the row is still returned, with a null orderId, but nothing is added to
    // ids.
    Json id = !row.value("algoId", Json()).is_null() ? row["algoId"] : row.value("orderId", Json());
    copy["orderId"] = id;
    Json type = row.value("orderType", Json());
    if (type.is_null()) type = row.value("type", Json());
    copy["type"] = type.is_null() ? Json("STOP_MARKET") : type;
    copy["stopPrice"] = !row.value("triggerPrice", Json()).is_null()
                            ? row["triggerPrice"]
                            : row.value("stopPrice", Json());
    copy["_algo"] = true;
    if (!id.is_null()) ids.insert(fd::to_text(id));
    rows.push_back(copy);
  }
  return rows;
}

Json algo_order_params(const Json& params) {
  Json algo = params;
  algo["algoType"] = "CONDITIONAL";
  // Copied out before the erase. Without a stopPrice the trigger becomes null, which binance_query
  // drops.
  Json trigger = algo.value("stopPrice", Json());
  algo.erase("stopPrice");
  algo["triggerPrice"] = trigger;
  algo.erase("newOrderRespType");
  Json client_id = algo.value("newClientOrderId", Json());
  algo.erase("newClientOrderId");
  // The client id moves to its new name only when it has text; an empty one is not sent.
  if (!fd::to_text(client_id).empty()) algo["clientAlgoId"] = client_id;
  return algo;
}

// Edits the answer in place. An object without an id still gets a null orderId and the type,
// though nullopt is returned; a non-object is left untouched.
std::optional<std::string> adopt_algo_answer(Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  Json id = !answer.value("algoId", Json()).is_null() ? answer["algoId"]
                                                      : answer.value("orderId", Json());
  answer["orderId"] = id;
  answer["type"] = "STOP_MARKET";
  if (id.is_null()) return std::nullopt;
  return fd::to_text(id);
}

Json close_position_params(const std::string& symbol, const Json& position) {
  if (!position.is_object()) throw ExchangeAPIError("Binance持仓响应格式异常：应为对象");
  std::string side = fd::ascii_upper(fd::to_trimmed_text(position.value("positionSide", Json())));
  // In hedge mode each row belongs to one side and the one-way order built below does not name it,
  // so such rows are refused. Any other value, or none, passes.
  if (side == "LONG" || side == "SHORT")
    throw ExchangeAPIError(
        "Binance账户为双向持仓模式，一键市价平仓只支持单向持仓；请在交易所手动平仓或改为单向持仓模"
        "式");
  Decimal amount = field_decimal(position, "positionAmt", "Binance持仓");
  if (amount.is_zero()) throw ExchangeAPIError("Binance持仓数量为0，无需平仓");
  Json params;
  params["symbol"] = symbol;
  // The sign gives the direction and abs() the size: 0.5 is closed by selling 0.5, and -0.5 by
  // buying 0.5.
  params["side"] = amount > Decimal(0) ? "SELL" : "BUY";
  params["type"] = "MARKET";
  params["quantity"] = venue_amount_text(amount.abs(), "Binance平仓数量");
  // Keeps the order from opening an opposite position if the real one has shrunk since the row was
  // read.
  params["reduceOnly"] = "true";
  params["newOrderRespType"] = "RESULT";
  return params;
}

// Rows that are not objects are skipped without an error; the others keep their order.
Json parse_trades(const Json& rows) {
  Json out = Json::array();
  for (const Json& row : _exchange_list(rows, "Binance成交记录"))
    if (row.is_object()) out.push_back(row);
  return out;
}

}  // namespace qv::venues
