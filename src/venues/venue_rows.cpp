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

std::optional<VenueFill> read_fill(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  VenueFill f;
  f.fill_id = first_text(row, {"id", "tradeId"});
  f.order_id = first_text(row, {"orderId", "ordId"});
  f.client_id = fd::to_trimmed_text(fd::field(row, "clOrdId"));
  f.side = fd::ascii_upper(fd::to_trimmed_text(fd::field(row, "side")));
  const std::string position_side = fd::ascii_upper(first_text(row, {"positionSide", "posSide"}));
  if (position_side == "LONG" || position_side == "SHORT") f.position_side = position_side;
  f.quantity = first_decimal(row, {"qty", "fillSz"}).value_or(Decimal(0)).abs();
  f.price = first_decimal(row, {"price", "fillPx"});
  f.realized = first_decimal(row, {"realizedPnl", "fillPnl"});
  if (auto commission = first_decimal(row, {"commission"})) {
    f.fee_cost = commission;
  } else if (auto fee = first_decimal(row, {"fee"})) {
    f.fee_cost = -*fee;
  }
  f.time_ms = first_time_ms(row, {"time", "fillTime", "ts"});
  f.row = row;
  return f;
}

namespace {

using Status = VenueOrderState::Status;

Status binance_order_status(const std::string& s) {
  if (s == "NEW") return Status::open;
  if (s == "PARTIALLY_FILLED") return Status::partially_filled;
  if (s == "FILLED") return Status::filled;
  if (s == "CANCELED" || s == "EXPIRED" || s == "REJECTED" || s == "EXPIRED_IN_MATCH") return Status::canceled;
  return Status::unknown;
}

Status binance_algo_status(const std::string& s) {
  if (s == "NEW") return Status::open;
  if (s == "TRIGGERING" || s == "TRIGGERED" || s == "FINISHED") return Status::triggered;
  if (s == "CANCELED" || s == "EXPIRED" || s == "REJECTED") return Status::canceled;
  return Status::unknown;
}

Status okx_order_status(const std::string& s) {
  if (s == "live") return Status::open;
  if (s == "partially_filled") return Status::partially_filled;
  if (s == "filled") return Status::filled;
  if (s == "canceled" || s == "mmp_canceled") return Status::canceled;
  return Status::unknown;
}

Status okx_algo_status(const std::string& s) {
  if (s == "live" || s == "pause") return Status::open;
  if (s == "effective" || s == "partially_effective") return Status::triggered;
  if (s == "canceled" || s == "order_failed") return Status::canceled;
  return Status::unknown;
}

void add_child(VenueOrderState& state, const Json& id) {
  const std::string text = fd::to_trimmed_text(id);
  if (!text.empty() && text != "0" && text != "-1") state.child_order_ids.push_back(text);
}

}  // namespace

std::optional<VenueOrderState> read_order_state(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  VenueOrderState st;
  st.row = row;
  if (auto avg = first_decimal(row, {"avgPrice", "avgPx"}); avg && !avg->is_zero()) st.average_price = avg;
  if (row.contains("algoStatus")) {  // Binance algo order
    st.order_id = first_text(row, {"algoId", "orderId"});
    st.client_id = fd::to_trimmed_text(fd::field(row, "clientAlgoId"));
    st.status = binance_algo_status(fd::ascii_upper(fd::to_trimmed_text(fd::field(row, "algoStatus"))));
    add_child(st, fd::field(row, "actualOrderId"));
    st.executed = first_decimal(row, {"executedQty"});
  } else if (row.contains("status")) {  // Binance order
    st.order_id = first_text(row, {"orderId"});
    st.client_id = fd::to_trimmed_text(fd::field(row, "clientOrderId"));
    st.status = binance_order_status(fd::ascii_upper(fd::to_trimmed_text(fd::field(row, "status"))));
    st.executed = first_decimal(row, {"executedQty"});
  } else if (row.contains("accFillSz")) {  // OKX order
    st.order_id = first_text(row, {"ordId"});
    st.client_id = fd::to_trimmed_text(fd::field(row, "clOrdId"));
    st.status = okx_order_status(fd::to_trimmed_text(fd::field(row, "state")));
    st.executed = first_decimal(row, {"accFillSz"});
  } else {  // OKX algo order
    st.order_id = first_text(row, {"algoId"});
    st.client_id = fd::to_trimmed_text(fd::field(row, "algoClOrdId"));
    st.status = okx_algo_status(fd::to_trimmed_text(fd::field(row, "state")));
    const Json& list = fd::field(row, "ordIdList");
    if (list.is_array()) {
      for (const Json& id : list) add_child(st, id);
    }
    if (st.child_order_ids.empty()) add_child(st, fd::field(row, "ordId"));
    st.executed = first_decimal(row, {"actualSz"});
  }
  return st;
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

std::vector<VenueFill> read_fills(const Json& rows) { return read_rows(rows, &read_fill); }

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
