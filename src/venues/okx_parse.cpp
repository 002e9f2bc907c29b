/*
 * Turns the rows OKX sends into the values and JSON shapes that OKXSwapAPI works with, and builds
 * the bodies that close a position or amend protection. Data passes from a shape check through
 * small field readers to the result. Decimal fields mostly go through okx_decimal, where absence
 * counts as zero, so a reader for which absence means something else tests for it first. Ordinary
 * and algo orders get one id scheme, which lets merging and cancelling treat them alike. Nothing
 * is kept between calls.
 */
#include "venues/okx_parse.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::venues {

namespace fd = qv::foundation;

namespace {

// Checks every row before handing back the same reference, so a caller never works through half a
// list and then meets a bad row. The result lives only as long as the argument.
const Json& list_of_objects(const Json& value, const char* message) {
  if (!value.is_array()) throw ExchangeAPIError(message);
  for (const Json& row : value)
    if (!row.is_object()) throw ExchangeAPIError(message);
  return value;
}

// Rounds toward minus infinity, where C++ division truncates toward zero: -1500 / 1000 gives -1
// with remainder -500, the signs differ, so the result is -2. An exact quotient is left alone; b
// must not be 0.
long long floor_div(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Decimal okx_decimal(const Json& row, const char* key, const char* group) {
  try {
    return venue_decimal_or_zero(row.is_object() ? row.value(key, Json()) : Json());
  } catch (const fd::Error& e) {
    throw ExchangeAPIError(fmt::format("{}：{}", group, e.what()));
  }
}

// Compares text, not value: the string "0.0" would count as set.
bool okx_is_set(const Json& value) {
  if (value.is_null()) return false;
  std::string text = fd::to_trimmed_text(value);
  return !text.empty() && text != "0" && text != "-1";
}

std::string okx_first_id(const Json& row) {
  for (const char* key : {"orderId", "ordId", "algoId"}) {
    std::string text = fd::to_trimmed_text(row.value(key, Json()));
    if (!text.empty()) return text;
  }
  return {};
}

std::optional<long long> okx_server_ts(const Json& data) {
  if (data.is_array() && !data.empty() && data[0].is_object())
    return fd::read_whole(data[0].value("ts", Json()));
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> okx_row_refusal(const Json& data) {
  if (!data.is_array() || data.empty() || !data[0].is_object()) return std::nullopt;
  std::string code = fd::to_trimmed_text(data[0].value("sCode", Json()));
  if (code.empty() || code == "0") return std::nullopt;
  std::string msg = fd::to_trimmed_text(data[0].value("sMsg", Json()));
  return std::make_pair(code, msg.empty() ? std::string("未知错误") : msg);
}

std::string okx_account_position_mode(const Json& data) {
  if (!data.is_array() || data.empty() || !data[0].is_object())
    throw ExchangeAPIError(
        "OKX账户配置响应格式异常，请确认API读取权限、Passphrase和正式/模拟盘选项");
  const Json& row = data[0];
  std::vector<std::string> perms;
  for (const std::string& part : fd::split(fd::to_text(row.value("perm", Json())), ",")) {
    std::string p = fd::to_lower(fd::trim(part));
    if (!p.empty()) perms.push_back(p);
  }
  // An empty permission list passes: the refusal needs a list that names other rights but not
  // trade. "read_only, Trade" was cut to "read_only" and "trade" above, so case and blanks do not
  // matter.
  if (!perms.empty() && std::find(perms.begin(), perms.end(), "trade") == perms.end())
    throw ExchangeAPIError("OKX API没有交易权限；请添加Trade权限并保持Withdraw权限关闭");
  std::string mode = fd::to_trimmed_text(row.value("posMode", Json()));
  return mode.empty() ? "net_mode" : mode;
}

std::vector<std::string> okx_symbols(const Json& data) {
  std::vector<std::string> out;
  for (const Json& row : list_of_objects(data, "OKX品种列表响应格式异常")) {
    std::string id = fd::to_trimmed_text(row.value("instId", Json()));
    if (!id.empty() && fd::to_text(row.value("state", Json())) == "live") out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Json okx_rules(const Json& data) {
  if (!data.is_array() || data.empty() || !data[0].is_object())
    throw ExchangeAPIError("OKX品种规则响应格式异常或品种不可交易");
  const Json& row = data[0];
  auto text = [&](const char* key) { return fd::to_text(row.value(key, Json())); };
  // The whole row travels along as raw because the settlement currency is later read from it.
  return {{"raw", row},
          {"tick_size", text("tickSz")},
          {"lot_size", text("lotSz")},
          {"min_size", text("minSz")},
          {"contract_value", text("ctVal")}};
}

std::string okx_settlement_currency(const Json& raw) {
  for (const char* key : {"settleCcy", "quoteCcy"}) {
    std::string text = fd::to_trimmed_text(raw.is_object() ? raw.value(key, Json()) : Json());
    if (!text.empty()) return fd::to_upper(text);
  }
  return "USDT";
}

Json okx_balance_detail(const Json& data, std::string_view currency) {
  if (!data.is_array() || (!data.empty() && !data[0].is_object()))
    throw ExchangeAPIError("OKX余额响应格式异常");
  // No account row is a valid answer, not an error: the empty object makes okx_balance_of report
  // zeros.
  if (data.empty()) return Json::object();
  Json details = data[0].value("details", Json::array());
  for (const Json& row : list_of_objects(details, "OKX余额明细响应格式异常")) {
    // Only the row's side is upper-cased, so the currency must arrive in upper case; "usdt" would
    // match nothing.
    if (fd::to_upper(fd::to_text(row.value("ccy", Json()))) == currency) return row;
  }
  return Json::object();
}

Balance okx_balance_of(const Json& detail, const std::string& currency) {
  Balance b;
  b.currency = currency;
  b.equity = okx_decimal(detail, "eq", "OKX余额字段无效");
  Json cash = detail.value("cashBal", Json());
  // A missing or blank cashBal must be told apart from a real 0, since okx_decimal gives 0 for
  // both. With eq 1050 and cashBal 1000 the unrealized part is 50; without cashBal the balance
  // becomes 1050 and the unrealized part 0, rather than 1050.
  bool cash_missing =
      cash.is_null() || (cash.is_string() && fd::trim(cash.get<std::string>()).empty());
  b.balance = cash_missing ? b.equity : okx_decimal(detail, "cashBal", "OKX余额字段无效");
  b.available = okx_decimal(detail, "availEq", "OKX余额字段无效");
  b.unrealized = b.equity - b.balance;
  return b;
}

Json okx_positions(const Json& data) {
  Json out = Json::array();
  // Only zero is dropped, so a negative pos (a short in net mode) stays in the list with its sign.
  for (const Json& row : list_of_objects(data, "OKX持仓响应格式异常"))
    if (!okx_decimal(row, "pos", "OKX持仓数量字段无效").is_zero()) out.push_back(row);
  return out;
}

Json okx_first_ticker(const Json& data) {
  if (!data.is_array() || data.empty() || !data[0].is_object()) return Json();
  return data[0];
}

Decimal okx_last_price(const Json& row) {
  if (row.is_null()) throw ExchangeAPIError("OKX行情报价为空");
  auto last = read_venue_decimal(row.value("last", Json()));
  // No readable price is an error here; passing it through okx_decimal would turn a missing one
  // into a price of 0.
  if (!last) throw ExchangeAPIError("OKX行情报价为空");
  return *last;
}

BookQuote okx_book_quote(const Json& row) {
  if (row.is_null()) throw ExchangeAPIError("OKX order book quote is empty");
  return {okx_decimal(row, "bidPx", "OKX盘口字段无效"),
          okx_decimal(row, "askPx", "OKX盘口字段无效")};
}

Json okx_candles(const Json& data, std::string_view bar) {
  const std::string shape = fmt::format("OKX {} K线响应格式异常", bar);
  if (!data.is_array()) throw ExchangeAPIError(shape);
  Json bars = Json::array();
  std::optional<long long> last_time;
  // Walks from the back because the venue sends the newest first: rows at 120000, 60000 and 0 ms
  // become bars at 0, 60 and 120 s.
  for (auto it = data.rbegin(); it != data.rend(); ++it) {
    const Json& row = *it;
    // Index 8 is the highest one read below, hence at least nine columns.
    if (!row.is_array() || row.size() < 9) throw ExchangeAPIError(shape);
    auto field = [&](std::size_t i) {
      auto v = fd::read_finite(row[i]);
      if (!v)
        throw ExchangeAPIError(
            fmt::format("OKX {} K线字段无效：{}", bar, fd::cp_cut(fd::to_text(row[i]), 40)));
      return *v;
    };
    const double ms = field(0);
    // Converting a double outside the range of long long is undefined, so the bound, just under
    // 2^63 (about 9.22e18), has to be tested before the cast.
    if (std::fabs(ms) >= 9.0e18)
      throw ExchangeAPIError(
          fmt::format("OKX {} K线字段无效：{}", bar, fd::cp_cut(fd::to_text(row[0]), 40)));
    // Bars carry whole seconds: 1700000000500 ms becomes 1700000000. The order check below
    // compares these seconds, so rows at 1000 and 1500 ms count as duplicates.
    const long long time = floor_div(static_cast<long long>(std::floor(ms)), 1000);
    // The age of the market is read from the last bar: it must be the newest.
    if (last_time && time <= *last_time)
      throw ExchangeAPIError(fmt::format("OKX {} K线时间顺序或重复数据异常", bar));
    last_time = time;
    bars.push_back({{"time", time},
                    {"open", field(1)},
                    {"high", field(2)},
                    {"low", field(3)},
                    {"close", field(4)},
                    {"volume", field(5)},
                    {"volume_quote", field(7)},
                    {"confirmed", fd::to_text(row[8]) == "1"}});
  }
  // A returned list thus has at least one bar, which lets market() take the last one.
  if (bars.empty()) throw ExchangeAPIError(fmt::format("OKX {} K线为空", bar));
  return bars;
}

const Json& okx_pending_orders(const Json& data) {
  return list_of_objects(data, "OKX普通挂单响应格式异常");
}

Json okx_algo_orders(const Json& data) {
  Json rows = Json::array();
  for (const Json& row : list_of_objects(data, "OKX保护单响应格式异常")) {
    Json copy = row;
    copy["orderId"] = row.value("algoId", Json());
    // The stop is tested alone, so a row with both a stop and a take-profit trigger is typed
    // STOP_MARKET.
    copy["type"] = okx_is_set(row.value("slTriggerPx", Json())) ? "STOP_MARKET" : "TAKE_PROFIT";
    copy["_algo"] = true;
    rows.push_back(copy);
  }
  return rows;
}

Json okx_merge_orders(const Json& ordinary, const Json& algo) {
  Json merged = Json::array();
  std::map<std::string, std::size_t> place_of;
  auto add = [&](const Json& row) {
    std::string id = okx_first_id(row);
    // A row without an id gets its own place as key, such as "#2" for the third, so that rows
    // without ids do not replace one another.
    if (id.empty()) id = fmt::format("#{}", merged.size());
    auto it = place_of.find(id);
    if (it != place_of.end()) {
      // Replacing by index keeps the order: [A, B] merged with [B2, C], where B and B2 share an
      // id, gives [A, B2, C]. The map holds indexes because push_back may move the rows.
      merged[it->second] = row;
    } else {
      place_of[id] = merged.size();
      merged.push_back(row);
    }
  };
  for (const Json& row : ordinary) add(row);
  for (const Json& row : algo) add(row);
  return merged;
}

Json okx_close_position_params(const std::string& symbol, const Json& position) {
  if (!position.is_object()) throw ExchangeAPIError("OKX持仓响应格式异常");
  std::string mode = fd::to_trimmed_text(position.value("mgnMode", Json()));
  std::string pos_side = fd::to_trimmed_text(position.value("posSide", Json()));
  if (pos_side.empty()) pos_side = "net";
  Decimal size = okx_decimal(position, "pos", "OKX持仓数量字段无效");
  if (size.is_zero()) throw ExchangeAPIError("OKX持仓数量为0，无需平仓");
  // The sign gives the direction in net mode: pos 3 sells 3, pos -3 buys 3. A "short" side falls
  // through to buy whatever its sign.
  bool sell = (pos_side == "net" || pos_side == "long") && size > Decimal(0);
  Json params;
  params["instId"] = symbol;
  params["tdMode"] = mode.empty() ? "cross" : mode;
  params["side"] = sell ? "sell" : "buy";
  params["posSide"] = pos_side;
  params["ordType"] = "market";
  params["sz"] = venue_amount_text(size.abs(), "OKX平仓数量");
  // Reduce-only keeps a net close from opening the opposite position when the real size has shrunk
  // meanwhile. With a long or short posSide the side itself names the position to close.
  if (pos_side == "net") params["reduceOnly"] = true;
  return params;
}

Json okx_amend_item(const std::string& symbol, const std::string& algo_id,
                    const std::string& action, const std::string& price) {
  Json item = {{"instId", symbol}, {"algoId", algo_id}};
  if (action == "MOVE_STOP") {
    item["newSlTriggerPx"] = price;
    item["newSlOrdPx"] = "-1";
  } else {
    // Every action other than MOVE_STOP lands here, so the caller must have ruled out unknown
    // ones.
    item["newTpTriggerPx"] = price;
    item["newTpOrdPx"] = "-1";
  }
  return item;
}

}  // namespace qv::venues
