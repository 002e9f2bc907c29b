#pragma once
// Typed position and order rows of the two exchange venues, read once where
// the venue's answer is read. Each record keeps the row as the venue sent it:
// a close, an amend and the records need it unchanged.
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "foundation/decimal.h"
#include "foundation/json.h"

namespace qv::venues {

using foundation::Decimal;

// The text of the first key that holds something (not null, blank text, 0 or
// "0"), as str() prints it; empty when none does.
std::string first_text(const Json& row, std::initializer_list<const char*> keys);
// The first key whose value reads as a venue decimal; null and empty text are
// skipped, and so is a value that does not read.
std::optional<Decimal> first_decimal(const Json& row, std::initializer_list<const char*> keys);

// One position row of either venue (Binance positionRisk, OKX positions).
struct VenuePosition {
  // positionSide / posSide when it says LONG or SHORT, else the amount's sign.
  std::string side;
  // positionAmt (Binance, negative when short) or pos (OKX: signed in net
  // mode, positive on both sides in long/short mode); 0 when neither reads.
  Decimal amount;
  std::optional<Decimal> entry;       // entryPrice / avgPx
  std::optional<Decimal> mark;        // markPrice / markPx
  std::optional<Decimal> last;        // last (OKX)
  std::optional<Decimal> unrealized;  // unRealizedProfit / unrealizedProfit / upl
  std::optional<Decimal> notional;    // notional / notionalUsd / markValue
  std::optional<double> updated_ms;   // updateTime / uTime / cTime, when after the epoch
  Json position_id;                   // positionId, else posId, as sent (null when absent)
  Json row;

  // The mark, else the last trade price.
  std::optional<Decimal> mark_or_last() const { return mark ? mark : last; }
};

// What a resting order protects, as the engine reads it: an OKX algo row may
// carry both a stop and a target.
enum class Protection { None = 0, Stop = 1, TakeProfit = 2, StopAndTakeProfit = 3 };

// One open order row of either venue; the algo rows carry `_algo` true.
struct VenueOrder {
  std::string order_id;   // orderId, else ordId, else algoId
  std::string client_id;  // the first client id field that is set
  std::string side;       // side in upper case
  std::string type;       // type, else ordType, in upper case
  std::optional<Decimal> price;       // price / px
  std::optional<Decimal> stop_price;  // stopPrice when not 0, else slTriggerPx / triggerPrice
  // tpTriggerPx when it is set, else price.
  std::optional<Decimal> take_profit_price;
  bool reduce_only = false;
  bool conditional = false;  // `_algo`
  bool ours = false;         // a client id carries our prefix
  Protection protection = Protection::None;
  Json row;

  bool is_stop() const {
    return protection == Protection::Stop || protection == Protection::StopAndTakeProfit;
  }
  bool is_take_profit() const {
    return protection == Protection::TakeProfit || protection == Protection::StopAndTakeProfit;
  }
};

// One fill of the account's fill history (Binance userTrades, OKX fills).
struct VenueFill {
  std::string fill_id;    // id / tradeId
  std::string order_id;   // orderId / ordId
  std::string client_id;  // clOrdId where the venue gives it (OKX); "" on Binance
  std::string side;       // BUY or SELL
  // positionSide / posSide when it says LONG or SHORT (hedge mode), else "".
  std::string position_side;
  Decimal quantity;       // qty / fillSz, never negative
  std::optional<Decimal> price;     // price / fillPx
  std::optional<Decimal> realized;  // realizedPnl / fillPnl
  // What the fill cost: Binance's commission as it is, OKX's fee negated
  // (OKX writes a cost as a negative fee), so a cost is positive on both.
  std::optional<Decimal> fee_cost;
  std::optional<double> time_ms;    // time / fillTime / ts
  Json row;
};

// What the venue says of one order it was asked about (find_order): an
// ordinary order of either venue, a Binance algo order or an OKX algo order.
struct VenueOrderState {
  enum class Status { open, partially_filled, filled, canceled, triggered, unknown };
  std::string order_id;
  std::string client_id;
  Status status = Status::unknown;
  // executedQty / accFillSz; an algo order's actualSz once it triggered.
  std::optional<Decimal> executed;
  std::optional<Decimal> average_price;  // avgPrice / avgPx, when not 0
  // The orders the venue made from an algo order when it fired (Binance
  // actualOrderId, OKX ordIdList or ordId): where its fills are found.
  std::vector<std::string> child_order_ids;
  Json row;

  // Nothing of it can fill any more.
  bool finished() const {
    return status == Status::filled || status == Status::canceled || status == Status::triggered;
  }
};

// Rows that are not objects give no record.
std::vector<VenuePosition> read_positions(const Json& rows);
std::vector<VenueOrder> read_orders(const Json& rows);
std::optional<VenuePosition> read_position(const Json& row);
std::optional<VenueOrder> read_order(const Json& row);
std::vector<VenueFill> read_fills(const Json& rows);
std::optional<VenueFill> read_fill(const Json& row);
// Null (the venue knows no such order) and rows that are not objects give nothing.
std::optional<VenueOrderState> read_order_state(const Json& row);

// The row readers the typed records use, for code that still holds a raw row.
std::string order_id_of(const Json& row);
bool is_reduce_only(const Json& row);
bool is_conditional(const Json& row);

// The rows of one read of a symbol, as sent (always arrays) and typed.
struct VenueBook {
  Json position_rows = Json::array();
  Json order_rows = Json::array();
  std::vector<VenuePosition> positions;
  std::vector<VenueOrder> orders;

  bool has_positions() const { return !position_rows.empty(); }
  bool has_orders() const { return !order_rows.empty(); }
};

// A book from one answer of each list; an answer that is no array counts as empty.
VenueBook book_of(Json positions, Json orders);

// The first target price and the first stop price among the orders.
std::optional<Decimal> take_profit_of(const std::vector<VenueOrder>& orders);
std::optional<Decimal> stop_of(const std::vector<VenueOrder>& orders);

}  // namespace qv::venues
