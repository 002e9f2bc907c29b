/*
 * Turns position and order rows into short display lines, accepting two spellings of most fields
 * (such as "positionAmt" or "pos") so that rows of either shape share one path. The order list is
 * searched once for a stop and once for a take-profit, and both texts go on every position line.
 * Numbers pass through exchange_number_text, which answers "-" for what it cannot read, so a bad
 * field spoils its own place and not the line.
 */
#include "venues/exchange_display.h"

#include <vector>

#include <fmt/format.h>

#include "foundation/decimal.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::venues {

namespace fd = qv::foundation;

namespace {

constexpr std::size_t kShownPositions = 5;
constexpr int kMaxExponent = 40;

// Stricter than present(): "0" and "-1" also mean that the order carries no price.
bool is_set(const Json& value) {
  if (value.is_null()) return false;
  std::string text = fd::to_text(value);
  return !text.empty() && text != "0" && text != "-1";
}

bool present(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && !it->is_null() && fd::to_text(*it) != "";
}

// The first of the keys that is present and not empty; null when none is.
Json first_of(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (present(row, key)) return row[key];
  return Json();
}

// The first order with a usable stop wins. A stopPrice that is present but "0" still hides
// slTriggerPx, and the search goes on to the next order.
std::string stop_of(const Json& orders) {
  for (const Json& order : orders) {
    if (!order.is_object()) continue;
    Json value =
        present(order, "stopPrice") ? order["stopPrice"] : order.value("slTriggerPx", Json());
    if (is_set(value)) return exchange_number_text(value);
  }
  return "-";
}

// Within one order a take-profit trigger comes first. Failing that, a reduce-only order of a
// listed type counts, because it can only shrink the position, and its own price is shown.
std::string take_of(const Json& orders) {
  for (const Json& order : orders) {
    if (!order.is_object()) continue;
    Json trigger = order.value("tpTriggerPx", Json());
    if (is_set(trigger)) return exchange_number_text(trigger);
    std::string type = fd::to_upper(fd::to_text(first_of(order, {"type", "ordType"})));
    bool reduce_only = fd::to_lower(fd::to_text(order.value("reduceOnly", Json()))) == "true";
    if ((type == "LIMIT" || type == "TAKE_PROFIT" || type == "TAKE_PROFIT_MARKET") && reduce_only) {
      Json price = first_of(order, {"price", "px"});
      if (is_set(price)) return exchange_number_text(price);
    }
  }
  return "-";
}

std::string position_line(const Json& row, std::string_view symbol, std::string_view currency,
                          const std::string& stop, const std::string& take) {
  fd::Decimal size;
  // A size no venue sends ("1E+999999") counts as unreadable: its absolute
  // value would not even fit a Decimal.
  auto d = fd::Decimal::parse(fd::to_text(first_of(row, {"positionAmt", "pos"})));
  if (d && d->exponent() <= kMaxExponent && d->exponent() >= -kMaxExponent) size = *d;
  std::string side = fd::to_upper(fd::to_text(first_of(row, {"positionSide", "posSide"})));
  // A side other than LONG or SHORT gives way to the sign of the size: "BOTH" with -2 becomes
  // SHORT and is printed with quantity 2.
  if (side != "LONG" && side != "SHORT") side = size > fd::Decimal(0) ? "LONG" : "SHORT";
  Json pnl = first_of(row, {"unRealizedProfit", "upl"});
  std::string leverage = exchange_number_text(first_of(row, {"leverage", "lever"}));
  return fmt::format("{} {} | 数量 {} | 开仓 {} | 现价 {} | 浮盈亏 {} {} | SL {} | TP {}{}", symbol,
                     side == "LONG" ? "多" : "空",
                     exchange_number_text(Json(size.abs().to_string())),
                     exchange_number_text(first_of(row, {"entryPrice", "avgPx"})),
                     exchange_number_text(first_of(row, {"markPrice", "markPx", "last"})),
                     exchange_number_text(pnl.is_null() ? Json(0) : pnl, true), currency, stop,
                     take, leverage == "-" ? "" : fmt::format(" | 杠杆 {}x", leverage));
}

}  // namespace

std::string exchange_number_text(const Json& value, bool signed_form) {
  auto d = fd::Decimal::parse(fd::trim(fd::to_text(value)));
  // A value no venue sends ("1E+999999") would spell out a million digits.
  if (!d || d->exponent() > kMaxExponent || d->exponent() < -kMaxExponent) return "-";
  std::string text = d->to_fixed();
  // Zeros are stripped only behind a decimal point: "12.300" becomes "12.3" and "5.00" becomes
  // "5", while "100" stays whole.
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  // A small negative zero such as "-0.00" has been cut down to "-0" by now.
  if (text.empty() || text == "-0") text = "0";
  if (signed_form && *d > fd::Decimal(0)) text = "+" + text;
  return text;
}

std::string format_exchange_positions(const Json& positions, const Json& orders,
                                      std::string_view symbol, std::string_view currency) {
  std::vector<Json> rows;
  // A row that is not an object is kept as an empty one, so it still counts as a position and
  // position_line can look up keys in it.
  if (positions.is_array())
    for (const Json& row : positions) rows.push_back(row.is_object() ? row : Json::object());
  if (rows.empty())
    return fmt::format("当前无交易所持仓和挂单 | {}", symbol.empty() ? "未选择品种" : symbol);
  const Json order_rows = orders.is_array() ? orders : Json::array();
  const std::string stop = stop_of(order_rows);
  const std::string take = take_of(order_rows);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < rows.size() && i < kShownPositions; ++i)
    lines.push_back(position_line(rows[i], symbol, currency, stop, take));
  // With seven rows, five lines are printed and this one reports the other 2.
  if (rows.size() > kShownPositions)
    lines.push_back(fmt::format("另有 {} 个持仓，请在交易所查看", rows.size() - kShownPositions));
  return fd::join(lines, "\n");
}

}  // namespace qv::venues
