#include "venues/venue_rows.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "foundation/json.h"
#include "support/fixtures.h"
#include "venues/binance_parse.h"
#include "venues/okx_parse.h"

namespace qv::venues {
namespace {

namespace fd = qv::foundation;

using Amount = std::optional<std::string>;

std::optional<Decimal> amount(const Amount& text) {
  if (!text) return std::nullopt;
  return Decimal::from_string(*text);
}

std::string shown(const std::optional<Decimal>& value) { return value ? value->to_string() : "(none)"; }

Json fixture(const std::string& name) {
  return fd::read_json_file(testing::fixture_path("venues/fixtures/" + name));
}

// The rows as each client hands them on: the venue's answer through its own parser.
Json binance_positions() { return parse_positions(fixture("binance/position_risk.json")); }
Json okx_positions_rows() { return okx_positions(fixture("okx/positions.json")["data"]); }
Json binance_algo_rows() {
  std::set<std::string> ids;
  return parse_algo_orders(fixture("binance/open_algo_orders.json"), ids);
}
Json okx_algo_rows() { return okx_algo_orders(fixture("okx/orders_algo_pending.json")["data"]); }

struct PositionCase {
  const char* name;
  Json row;
  const char* side;
  const char* amount;
  Amount entry, mark, mark_or_last, unrealized, notional;
  Json position_id;
  std::optional<double> updated_ms;
};

TEST(VenueRows, PositionRowsOfBothVenuesReadOnce) {
  const PositionCase cases[] = {
      {"binance one-way short", binance_positions().at(0), "SHORT", "-0.010", "94010.5", "93890.70", "93890.70",
       "1.198", "-938.907", nullptr, 1767225600000.0},
      {"okx long/short mode long", okx_positions_rows().at(0), "LONG", "2", "3320.5", "3345.8", "3345.8", "5.06",
       std::nullopt, "1752810569801498626", 1767225600000.0},
      // In long/short mode OKX gives a short a positive size; the side is posSide.
      {"okx long/short mode short",
       Json{{"instId", "ETH-USDT-SWAP"}, {"posSide", "short"}, {"pos", "1"}, {"avgPx", "3300"},
            {"markPx", "3290"}, {"posId", "9"}},
       "SHORT", "1", "3300", "3290", "3290", std::nullopt, std::nullopt, "9"},
      {"okx net mode short, mark missing, last kept",
       Json{{"posSide", "net"}, {"pos", "-3"}, {"avgPx", "50100"}, {"last", "49990"}, {"notionalUsd", "1500"},
            {"uTime", "1700000000123"}, {"posId", "777"}},
       "SHORT", "-3", "50100", std::nullopt, "49990", std::nullopt, "1500", "777", 1700000000123.0},
      {"binance hedge long",
       Json{{"positionSide", "LONG"}, {"positionAmt", "0.5"}, {"entryPrice", "100"}, {"markPrice", "101"},
            {"unrealizedProfit", "0.5"}, {"positionId", 55}},
       "LONG", "0.5", "100", "101", "101", "0.5", std::nullopt, 55},
      // A broken field is passed over for the next name, or left unread.
      {"broken numbers",
       Json{{"positionSide", "BOTH"}, {"positionAmt", "abc"}, {"pos", "-2"}, {"entryPrice", "abc"},
            {"avgPx", ""}, {"markPrice", "1e400"}, {"markPx", "7"}, {"upl", true}},
       "SHORT", "-2", std::nullopt, "7", "7", std::nullopt, std::nullopt, nullptr},
      {"nothing readable", Json{{"positionAmt", nullptr}, {"entryPrice", "x"}}, "LONG", "0", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = read_position(c.row);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->side, c.side);
    EXPECT_EQ(p->amount, Decimal::from_string(c.amount)) << p->amount.to_string();
    EXPECT_EQ(p->entry, amount(c.entry)) << shown(p->entry);
    EXPECT_EQ(p->mark, amount(c.mark)) << shown(p->mark);
    EXPECT_EQ(p->mark_or_last(), amount(c.mark_or_last)) << shown(p->mark_or_last());
    EXPECT_EQ(p->unrealized, amount(c.unrealized)) << shown(p->unrealized);
    EXPECT_EQ(p->notional, amount(c.notional)) << shown(p->notional);
    EXPECT_EQ(p->position_id, c.position_id);
    EXPECT_EQ(p->updated_ms, c.updated_ms);  // epoch milliseconds lie past the amount limit
    EXPECT_EQ(p->row, c.row);  // kept as sent, for the close and the records
  }
}

struct OrderCase {
  const char* name;
  Json row;
  const char* order_id;
  const char* client_id;
  const char* side;
  const char* type;
  Amount price, stop_price, take_profit_price;
  bool reduce_only, conditional, ours;
  Protection protection;
};

TEST(VenueRows, OrderRowsOfBothVenuesReadOnce) {
  const OrderCase cases[] = {
      {"binance stop (algo)", binance_algo_rows().at(0), "4000000012345", "qvs1767225600000", "BUY", "STOP_MARKET",
       "0.00", "95500.00", "0.00", true, true, true, Protection::Stop},
      {"binance take profit",
       Json{{"orderId", 124}, {"clientOrderId", "qvt1767225600000123"}, {"side", "SELL"}, {"type", "LIMIT"},
            {"price", "52000"}, {"origQty", "0.010"}, {"reduceOnly", true}},
       "124", "qvt1767225600000123", "SELL", "LIMIT", "52000", std::nullopt, "52000", true, false, true,
       Protection::TakeProfit},
      {"binance entry",
       Json{{"orderId", 123}, {"clientOrderId", "qvplan202601010001"}, {"side", "BUY"}, {"type", "LIMIT"},
            {"price", "49000"}, {"reduceOnly", false}},
       "123", "qvplan202601010001", "BUY", "LIMIT", "49000", std::nullopt, "49000", false, false, true,
       Protection::None},
      {"okx stop (algo)", okx_algo_rows().at(0), "1753184812254216192", "qvs1767225600000", "SELL", "STOP_MARKET",
       std::nullopt, "3290", std::nullopt, false, true, true, Protection::Stop},
      {"okx take profit (algo)", okx_algo_rows().at(1), "1753184812254216193", "qvt1767225600000", "SELL",
       "TAKE_PROFIT", std::nullopt, std::nullopt, "3420", false, true, true, Protection::TakeProfit},
      // The target and stop attached to an OKX entry come back as one conditional row.
      {"okx attached stop and target",
       Json{{"algoId", "555"}, {"orderId", "555"}, {"attachAlgoClOrdId", "qvorder1p"}, {"side", "sell"},
            {"ordType", "oco"}, {"slTriggerPx", "48000"}, {"tpTriggerPx", "52000"}, {"tpOrdPx", "-1"},
            {"_algo", true}},
       "555", "qvorder1p", "SELL", "OCO", std::nullopt, "48000", "52000", false, true, true,
       Protection::StopAndTakeProfit},
      {"okx limit entry, unset triggers",
       Json{{"ordId", "42"}, {"clOrdId", "qvorder2"}, {"side", "buy"}, {"ordType", "limit"}, {"px", "49000"},
            {"reduceOnly", "false"}, {"tpTriggerPx", "-1"}, {"slTriggerPx", ""}},
       "42", "qvorder2", "BUY", "LIMIT", "49000", std::nullopt, std::nullopt, false, false, true,
       Protection::None},
      {"foreign stop",
       Json{{"orderId", 77}, {"clientOrderId", "web_abc"}, {"side", "SELL"}, {"type", "STOP_MARKET"},
            {"stopPrice", "45000"}},
       "77", "web_abc", "SELL", "STOP_MARKET", std::nullopt, "45000", std::nullopt, false, false, false,
       Protection::Stop},
      {"broken target price",
       Json{{"orderId", 78}, {"clientOrderId", "qvt1"}, {"side", "SELL"}, {"type", "LIMIT"}, {"price", "abc"},
            {"reduceOnly", "TRUE"}},
       "78", "qvt1", "SELL", "LIMIT", std::nullopt, std::nullopt, std::nullopt, true, false, true,
       Protection::TakeProfit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = read_order(c.row);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->order_id, c.order_id);
    EXPECT_EQ(o->client_id, c.client_id);
    EXPECT_EQ(o->side, c.side);
    EXPECT_EQ(o->type, c.type);
    EXPECT_EQ(o->price, amount(c.price)) << shown(o->price);
    EXPECT_EQ(o->stop_price, amount(c.stop_price)) << shown(o->stop_price);
    EXPECT_EQ(o->take_profit_price, amount(c.take_profit_price)) << shown(o->take_profit_price);
    EXPECT_EQ(o->reduce_only, c.reduce_only);
    EXPECT_EQ(o->conditional, c.conditional);
    EXPECT_EQ(o->ours, c.ours);
    EXPECT_EQ(static_cast<int>(o->protection), static_cast<int>(c.protection));
    EXPECT_EQ(o->row, c.row);
  }
}

TEST(VenueRows, BookKeepsTheRowsAsReadAndTypesTheObjects) {
  const Json positions = Json::array({binance_positions().at(0), "not a row"});
  VenueBook book = book_of(positions, Json{{"code", -1}});
  EXPECT_EQ(book.position_rows, positions);  // what the window is shown
  EXPECT_TRUE(book.has_positions());
  ASSERT_EQ(book.positions.size(), 1u);
  EXPECT_EQ(book.positions[0].side, "SHORT");
  EXPECT_EQ(book.order_rows, Json::array());  // an answer that is no list
  EXPECT_FALSE(book.has_orders());
  EXPECT_TRUE(book.orders.empty());
}

TEST(VenueRows, TargetAndStopAreTheFirstOfTheirKind) {
  const Json rows = Json::array(
      {Json{{"orderId", 1}, {"type", "LIMIT"}, {"price", "100"}},  // an entry: no target
       Json{{"orderId", 2}, {"type", "STOP_MARKET"}, {"stopPrice", "0"}, {"triggerPrice", "90"}},
       Json{{"orderId", 3}, {"type", "LIMIT"}, {"price", "120"}, {"reduceOnly", "true"}},
       Json{{"orderId", 4}, {"type", "STOP_MARKET"}, {"stopPrice", "80"}},
       Json{{"orderId", 5}, {"type", "LIMIT"}, {"price", "130"}, {"reduceOnly", "true"}}});
  const auto orders = read_orders(rows);
  EXPECT_EQ(take_profit_of(orders), Decimal(120));
  EXPECT_EQ(stop_of(orders), Decimal(90));  // a stopPrice of 0 falls back to the trigger
  EXPECT_EQ(take_profit_of({}), std::nullopt);
  EXPECT_EQ(stop_of(read_orders(Json::array({rows[0]}))), std::nullopt);
}

TEST(VenueRows, FillsOfBothVenuesCountAFeeAsACost) {
  const auto fills = read_fills(Json::array(
      {Json{{"id", 7}, {"orderId", 11}, {"side", "SELL"}, {"qty", "0.010"}, {"price", "2990.5"},
            {"realizedPnl", "-0.153"}, {"commission", "0.0119"}, {"positionSide", "BOTH"}, {"time", 1767225600123}},
       Json{{"tradeId", "8"}, {"ordId", "601"}, {"clOrdId", "qvabc"}, {"side", "buy"}, {"fillSz", "2"},
            {"fillPx", "3000"}, {"fillPnl", "0"}, {"fee", "-0.003"}, {"posSide", "long"}, {"ts", "1767225600456"}},
       Json{{"tradeId", "9"}, {"ordId", "602"}, {"side", "sell"}, {"fillSz", "1"}, {"fee", "0.001"}},  // a rebate
       "not a row"}));
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(fills[0].fill_id, "7");
  EXPECT_EQ(fills[0].order_id, "11");
  EXPECT_EQ(fills[0].client_id, "");
  EXPECT_EQ(fills[0].position_side, "");
  EXPECT_EQ(fills[0].quantity, Decimal::from_string("0.010"));
  EXPECT_EQ(*fills[0].realized, Decimal::from_string("-0.153"));
  EXPECT_EQ(*fills[0].fee_cost, Decimal::from_string("0.0119"));
  EXPECT_EQ(*fills[0].time_ms, 1767225600123.0);
  EXPECT_EQ(fills[1].client_id, "qvabc");
  EXPECT_EQ(fills[1].side, "BUY");
  EXPECT_EQ(fills[1].position_side, "LONG");
  EXPECT_EQ(*fills[1].fee_cost, Decimal::from_string("0.003"));
  EXPECT_EQ(*fills[2].fee_cost, Decimal::from_string("-0.001"));
  EXPECT_FALSE(fills[2].price);
}

TEST(VenueRows, OrderStatesOfOrdersAndAlgoOrdersOnBothVenues) {
  using Status = VenueOrderState::Status;
  struct Case {
    const char* name;
    Json row;
    const char* order_id;
    const char* client_id;
    Status status;
    std::optional<std::string> executed;
    std::vector<std::string> children;
  };
  const Case cases[] = {
      {"binance order partly filled",
       {{"orderId", 11}, {"clientOrderId", "qva"}, {"status", "PARTIALLY_FILLED"}, {"executedQty", "0.004"},
        {"avgPrice", "3000"}},
       "11", "qva", Status::partially_filled, "0.004", {}},
      {"binance order expired", {{"orderId", 12}, {"clientOrderId", "qvb"}, {"status", "EXPIRED"}, {"executedQty", "0"}},
       "12", "qvb", Status::canceled, "0", {}},
      {"binance algo fired",
       {{"algoId", 50}, {"orderId", 50}, {"clientAlgoId", "qvs1"}, {"algoStatus", "FINISHED"}, {"actualOrderId", "51"}},
       "50", "qvs1", Status::triggered, std::nullopt, {"51"}},
      {"binance algo resting", {{"algoId", 52}, {"clientAlgoId", "qvs2"}, {"algoStatus", "NEW"}, {"actualOrderId", ""}},
       "52", "qvs2", Status::open, std::nullopt, {}},
      {"okx order filled", {{"ordId", "601"}, {"clOrdId", "qvc"}, {"state", "filled"}, {"accFillSz", "2"}, {"avgPx", "3000"}},
       "601", "qvc", Status::filled, "2", {}},
      {"okx algo fired",
       {{"algoId", "800"}, {"algoClOrdId", "qvcp"}, {"state", "effective"}, {"actualSz", "2"},
        {"ordIdList", Json::array({"802", "803"})}},
       "800", "qvcp", Status::triggered, "2", {"802", "803"}},
      {"okx algo cancelled", {{"algoId", "801"}, {"algoClOrdId", "qvdp"}, {"state", "canceled"}, {"ordId", "0"}},
       "801", "qvdp", Status::canceled, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = read_order_state(c.row);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->order_id, c.order_id);
    EXPECT_EQ(st->client_id, c.client_id);
    EXPECT_EQ(static_cast<int>(st->status), static_cast<int>(c.status));
    EXPECT_EQ(shown(st->executed), c.executed ? Decimal::from_string(*c.executed).to_string() : "(none)");
    EXPECT_EQ(st->child_order_ids, c.children);
  }
  EXPECT_FALSE(read_order_state(nullptr));  // the venue knows no such order
}

}  // namespace
}  // namespace qv::venues
