#include "venues/venue_rows.h"

#include "foundation/text.h"
#include "foundation/values.h"
#include "venues/exchange_api.h"

namespace qv::venues {

namespace fd = qv::foundation;

namespace {

// A trigger price field that is set: not absent, empty, "0" or "-1" (OKX
// writes -1 for "at market" and leaves unused triggers empty).
bool trigger_set(const Json& row, const char* key) {
  const std::string t = fd::trim(first_text(row, {key}));
  return !t.empty() && t != "0" && t != "-1";
}

Protection protection_of(const Json& row, const std::string& type, bool reduce_only) {
  const bool take_profit =
      trigger_set(row, "tpTriggerPx") || ((type == "LIMIT" || type == "TAKE_PROFIT") && reduce_only);
  const bool stop =
      fd::ascii_upper(first_text(row, {"type"})) == "STOP_MARKET" || trigger_set(row, "slTriggerPx");
  if (stop && take_profit) return Protection::StopAndTakeProfit;
  if (stop) return Protection::Stop;
  return take_profit ? Protection::TakeProfit : Protection::None;
}

std::string client_id_of(const Json& row) {
  for (const char* key : {"clientOrderId", "origClientOrderId", "clientAlgoId", "cAlgoId", "clOrdId",
                          "algoClOrdId", "attachAlgoClOrdId"}) {
    std::string id = fd::to_trimmed_text(fd::field(row, key));
    if (!id.empty()) return id;
  }
  return {};
}

// Venue times are epoch milliseconds (about 1.7e12), beyond the limit of a
// price or amount, so they are read as plain numbers.
std::optional<double> first_time_ms(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto ms = fd::read_finite(fd::field(row, key));
    if (ms && *ms > 0) return ms;
  }
  return std::nullopt;
}

}  // namespace

std::string first_text(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& v = fd::field(row, key);
    if (!fd::is_missing(v) && !(v.is_string() && fd::trim(v.get<std::string>()).empty())) {
      return fd::to_text(v);
    }
  }
  return "";
}

std::optional<Decimal> first_decimal(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& v = fd::field(row, key);
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) continue;
    if (auto d = read_venue_decimal(v)) return d;
  }
  return std::nullopt;
}

std::string order_id_of(const Json& row) {
  for (const char* key : {"orderId", "ordId", "algoId"}) {
    std::string id = fd::to_trimmed_text(fd::field(row, key));
    if (!id.empty()) return id;
  }
  return {};
}

bool is_reduce_only(const Json& row) {
  return fd::to_lower(fd::to_trimmed_text(fd::field(row, "reduceOnly"))) == "true";
}

bool is_conditional(const Json& row) { return fd::is_json_true(fd::field(row, "_algo")); }

std::optional<VenuePosition> read_position(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  VenuePosition p;
  p.amount = first_decimal(row, {"positionAmt", "pos"}).value_or(Decimal(0));
  const std::string explicit_side = fd::ascii_upper(first_text(row, {"positionSide", "posSide"}));
  if (explicit_side == "LONG" || explicit_side == "SHORT") {
    p.side = explicit_side;
  } else {
    p.side = p.amount.is_negative() ? "SHORT" : "LONG";
  }
  p.entry = first_decimal(row, {"entryPrice", "avgPx"});
  p.mark = first_decimal(row, {"markPrice", "markPx"});
  p.last = first_decimal(row, {"last"});
  p.unrealized = first_decimal(row, {"unRealizedProfit", "unrealizedProfit", "upl"});
  p.notional = first_decimal(row, {"notional", "notionalUsd", "markValue"});
  p.updated_ms = first_time_ms(row, {"updateTime", "uTime", "cTime"});
  p.position_id = fd::field(row, "positionId").is_null() ? fd::field(row, "posId") : fd::field(row, "positionId");
  p.row = row;
  return p;
}

std::optional<VenueOrder> read_order(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  VenueOrder o;
  o.order_id = order_id_of(row);
  o.client_id = client_id_of(row);
  o.side = fd::ascii_upper(fd::to_trimmed_text(fd::field(row, "side")));
  o.type = fd::ascii_upper(first_text(row, {"type", "ordType"}));
  o.price = first_decimal(row, {"price", "px"});
  if (auto d = first_decimal(row, {"stopPrice"}); d && !d->is_zero()) {
    o.stop_price = d;
  } else {
    o.stop_price = first_decimal(row, {"slTriggerPx", "triggerPrice"});
  }
  o.take_profit_price =
      trigger_set(row, "tpTriggerPx") ? first_decimal(row, {"tpTriggerPx"}) : first_decimal(row, {"price"});
  o.reduce_only = is_reduce_only(row);
  o.conditional = is_conditional(row);
  o.ours = is_quorvantis_order(row);
  o.protection = protection_of(row, o.type, o.reduce_only);
  o.row = row;
  return o;
}

namespace {

// The records of the object rows of a list; anything but a list gives none.
template <typename Record>
std::vector<Record> read_rows(const Json& rows, std::optional<Record> (*read)(const Json&)) {
  std::vector<Record> out;
  if (!rows.is_array()) return out;
  out.reserve(rows.size());
  for (const Json& row : rows) {
    if (auto record = read(row)) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

std::vector<VenuePosition> read_positions(const Json& rows) { return read_rows(rows, &read_position); }

std::vector<VenueOrder> read_orders(const Json& rows) { return read_rows(rows, &read_order); }

VenueBook book_of(Json positions, Json orders) {
  VenueBook book;
  if (positions.is_array()) book.position_rows = std::move(positions);
  if (orders.is_array()) book.order_rows = std::move(orders);
  book.positions = read_positions(book.position_rows);
  book.orders = read_orders(book.order_rows);
  return book;
}

std::optional<Decimal> take_profit_of(const std::vector<VenueOrder>& orders) {
  for (const VenueOrder& order : orders) {
    if (order.is_take_profit()) return order.take_profit_price;
  }
  return std::nullopt;
}

std::optional<Decimal> stop_of(const std::vector<VenueOrder>& orders) {
  for (const VenueOrder& order : orders) {
    if (order.is_stop()) return order.stop_price;
  }
  return std::nullopt;
}

}  // namespace qv::venues
