#include "exchange/own_ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::exchange {
namespace {

using venues::VenueOrderState;
using Status = VenueOrderState::Status;

Decimal dec(const char* text) { return Decimal::from_string(text); }

// Rows as each venue sends them.
Json binance_position(const char* amount, const char* side = "BOTH") {
  return {{"symbol", "ETHUSDT"}, {"positionAmt", amount}, {"entryPrice", "3000"}, {"positionSide", side}};
}
Json okx_position(const char* pos, const char* pos_side = "net") {
  return {{"instId", "ETH-USDT-SWAP"}, {"pos", pos}, {"avgPx", "3000"}, {"posSide", pos_side}};
}
Json binance_fill(const char* id, const char* order_id, const char* side, const char* qty) {
  return {{"id", id}, {"orderId", order_id}, {"side", side}, {"qty", qty}, {"price", "3000"},
          {"realizedPnl", "0"}, {"commission", "0.01"}};
}
Json okx_fill(const char* id, const char* ord_id, const char* cl_ord_id, const char* side, const char* sz) {
  return {{"tradeId", id}, {"ordId", ord_id}, {"clOrdId", cl_ord_id}, {"side", side}, {"fillSz", sz},
          {"fillPx", "3000"}, {"fillPnl", "0"}, {"fee", "-0.01"}};
}

OwnOrder order(const char* client_id, OwnRole role, const char* side, const char* order_id = "",
               std::optional<Status> status = std::nullopt, const char* executed = nullptr) {
  OwnOrder o;
  o.client_id = client_id;
  o.role = role;
  o.side = side;
  o.order_id = order_id;
  o.status = status;
  if (executed) o.executed = dec(executed);
  return o;
}

OwnOrder with_children(OwnOrder o, std::vector<std::string> children) {
  o.child_order_ids = std::move(children);
  return o;
}

struct LedgerCase {
  const char* name;
  std::vector<OwnOrder> orders;
  Json fills;
  Json positions;
  const char* position_side;
  Holding holding;
  const char* ours;
  const char* users;
};

TEST(OwnLedger, WhatIsOursOnBothVenues) {
  const OwnOrder binance_entry_resting = order("qvabc12345", OwnRole::entry, "BUY", "11", Status::open, "0");
  const OwnOrder binance_entry_filled = order("qvabc12345", OwnRole::entry, "BUY", "11", Status::filled, "0.01");
  const OwnOrder okx_entry_filled = order("qvdef67890", OwnRole::entry, "buy", "601", Status::filled, "1");
  const LedgerCase cases[] = {
      {"binance: our limit rests, the user bought by hand",
       {binance_entry_resting}, Json::array({binance_fill("1", "99", "BUY", "0.5")}),
       Json::array({binance_position("0.500")}), "", Holding::users, "0", "0.500"},
      {"okx: our limit rests, the user bought by hand",
       {order("qvdef67890", OwnRole::entry, "buy", "601", Status::open, "0")},
       Json::array({okx_fill("1", "700", "", "buy", "2")}), Json::array({okx_position("2")}), "", Holding::users,
       "0", "2"},
      {"binance: our entry filled, nothing else", {binance_entry_filled}, Json::array(),
       Json::array({binance_position("0.010")}), "", Holding::ours, "0.01", "0.000"},
      {"okx: our entry filled, nothing else", {okx_entry_filled}, Json::array(), Json::array({okx_position("1")}), "",
       Holding::ours, "1", "0"},
      {"binance: the user added to our trade", {binance_entry_filled},
       Json::array({binance_fill("1", "11", "BUY", "0.01"), binance_fill("2", "99", "BUY", "0.03")}),
       Json::array({binance_position("0.040")}), "", Holding::shared, "0.01", "0.030"},
      {"okx: the user added to our trade", {okx_entry_filled}, Json::array(), Json::array({okx_position("2")}), "",
       Holding::shared, "1", "1"},
      // Binance's stop fired: the fill carries the order the venue made from it.
      {"binance: our stop closed our part of a shared position",
       {binance_entry_filled,
        with_children(order("qvs1700000000000ab", OwnRole::stop, "SELL", "50", Status::triggered), {"51"})},
       Json::array({binance_fill("1", "11", "BUY", "0.01"), binance_fill("2", "51", "SELL", "0.01")}),
       Json::array({binance_position("0.030")}), "", Holding::users, "0", "0.030"},
      {"okx: our attached protection fired",
       {okx_entry_filled,
        with_children(order("qvdef67890p", OwnRole::protection, "sell", "800", Status::triggered), {"802"})},
       Json::array({okx_fill("1", "601", "qvdef67890", "buy", "1"), okx_fill("2", "802", "", "sell", "1")}),
       Json::array({okx_position("1")}), "", Holding::users, "0", "1"},
      {"okx: a fill found by our client id before the order id was known",
       {order("qvdef67890", OwnRole::entry, "buy")}, Json::array({okx_fill("1", "601", "qvdef67890", "buy", "1")}),
       Json::array({okx_position("1")}), "", Holding::ours, "1", "0"},
      {"binance: partial fills read from the fill history", {order("qvabc12345", OwnRole::entry, "BUY", "11")},
       Json::array({binance_fill("1", "11", "BUY", "0.004"), binance_fill("2", "11", "BUY", "0.006"),
                    binance_fill("2", "11", "BUY", "0.006")}),
       Json::array({binance_position("0.016")}), "", Holding::shared, "0.010", "0.006"},
      {"an entry whose answer was lost and not yet looked up", {order("qvabc12345", OwnRole::entry, "BUY")},
       Json::array(), Json::array({binance_position("0.010")}), "", Holding::unknown, "0", "0.010"},
      {"one-way: the user's sale netted our long into a short", {binance_entry_filled}, Json::array(),
       Json::array({binance_position("-0.490")}), "", Holding::users, "0", "0.490"},
      {"one-way: a short of ours", {order("qvabc12345", OwnRole::entry, "SELL", "11", Status::filled, "0.02")},
       Json::array(), Json::array({binance_position("-0.020")}), "", Holding::ours, "0.02", "0.000"},
      {"a position smaller than our fills counts only what is held", {binance_entry_filled}, Json::array(),
       Json::array({binance_position("0.004")}), "", Holding::ours, "0.004", "0.000"},
      {"flat after our target filled",
       {binance_entry_filled, order("qvt1700000000000ab", OwnRole::take_profit, "SELL", "60", Status::filled, "0.01")},
       Json::array(), Json::array({binance_position("0")}), "", Holding::flat, "0", "0"},
      {"hedge mode: our long side", {[] {
         OwnOrder o = order("QVMx", OwnRole::entry, "BUY", "11", Status::filled, "0.02");
         o.position_side = "LONG";
         return o;
       }()},
       Json::array(), Json::array({binance_position("0.020", "LONG"), binance_position("-0.100", "SHORT")}), "LONG",
       Holding::ours, "0.02", "0.000"},
      {"hedge mode: the user's short side beside our long", {[] {
         OwnOrder o = order("QVMx", OwnRole::entry, "BUY", "11", Status::filled, "0.02");
         o.position_side = "LONG";
         return o;
       }()},
       Json::array(), Json::array({binance_position("0.020", "LONG"), okx_position("3", "short")}), "SHORT",
       Holding::users, "0", "3"},
  };
  for (const LedgerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LedgerView view =
        read_ledger(c.orders, venues::read_fills(c.fills), venues::read_positions(c.positions), c.position_side);
    EXPECT_EQ(holding_name(view.holding), holding_name(c.holding));
    EXPECT_EQ(view.ours, dec(c.ours)) << view.ours.to_string();
    EXPECT_EQ(view.users(), dec(c.users)) << view.users().to_string();
  }
}

TEST(OwnLedger, OrdersToLookUpAreThoseTheVenueHasNotSettled) {
  std::vector<OwnOrder> orders = {
      order("qvsent", OwnRole::entry, "BUY"),                                     // never looked up
      order("qvlisted", OwnRole::entry, "BUY", "2", Status::open, "0"),           // open and listed
      order("qvgone", OwnRole::take_profit, "SELL", "3", Status::open, "0"),      // open, no longer listed
      order("qvdone", OwnRole::entry, "BUY", "4", Status::filled, "0.01"),        // finished
  };
  const auto open = venues::read_orders(Json::array({{{"orderId", 2}, {"clientOrderId", "qvlisted"}}}));
  const std::vector<std::size_t> due = orders_to_look_up(orders, open);
  EXPECT_EQ(due, (std::vector<std::size_t>{0, 2}));

  const auto listing = venues::read_orders(Json::array({{{"orderId", 2}, {"clientOrderId", "qvlisted"}},
                                                        {{"orderId", 8}, {"clientOrderId", "web_8"}},
                                                        {{"orderId", 3}, {"clientOrderId", ""}}}));
  const auto ours = own_open_orders(orders, listing);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].order_id, "2");
  EXPECT_EQ(ours[1].order_id, "3");  // known by the id the venue gave it
}

TEST(OwnLedger, LookupsAndRecordRoundTrip) {
  OwnOrder o = order("qvabc12345", OwnRole::stop, "SELL");
  o.conditional = true;
  o.sent_at = 1767225600.5;
  o.quantity = dec("0.010");
  o.parent = "qvabc12340";
  VenueOrderState fired;
  fired.order_id = "50";
  fired.status = Status::triggered;
  fired.child_order_ids = {"51"};
  o.take(fired);
  o.take(fired);  // a second read adds nothing twice
  EXPECT_EQ(o.order_id, "50");
  EXPECT_TRUE(o.finished());
  const auto back = OwnOrder::from_json(o.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), o.to_json());
  EXPECT_EQ(back->child_order_ids, (std::vector<std::string>{"51"}));
  EXPECT_EQ(back->quantity, dec("0.010"));
  EXPECT_EQ(back->parent, "qvabc12340");
  EXPECT_FALSE(OwnOrder::from_json(Json{{"role", "entry"}}));              // no client id
  EXPECT_FALSE(OwnOrder::from_json(Json{{"client_id", "qv1"}, {"role", "x"}}));  // no known role
}

// Two reads of one order may arrive in either order: what the venue said
// later never takes a finished order back to open, nor shrinks what it executed.
TEST(OwnLedger, AnOrdersStateNeverGoesBackwards) {
  struct Case {
    const char* name;
    OwnOrder kept;
    VenueOrderState read;
    Status status;
    const char* executed;
  };
  const auto state = [](Status status, const char* executed) {
    VenueOrderState s;
    s.order_id = "7";
    s.status = status;
    if (executed) s.executed = dec(executed);
    return s;
  };
  const Case cases[] = {
      {"filled, then an older read says open", order("qv1", OwnRole::entry, "BUY", "7", Status::filled, "0.01"),
       state(Status::open, "0"), Status::filled, "0.01"},
      {"cancelled, then an older read says partly filled",
       order("qv2", OwnRole::entry, "BUY", "7", Status::canceled, "0.004"), state(Status::partially_filled, "0.002"),
       Status::canceled, "0.004"},
      {"open, then filled", order("qv3", OwnRole::entry, "BUY", "7", Status::open, "0"), state(Status::filled, "0.01"),
       Status::filled, "0.01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnOrder by_lookup = c.kept;
    by_lookup.take(c.read);
    OwnOrder by_record = c.kept;
    OwnOrder later = c.kept;
    later.status = c.read.status;
    later.executed = c.read.executed;
    by_record.merge(later);
    for (const OwnOrder& got : {by_lookup, by_record}) {
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.executed, dec(c.executed));
    }
  }
}

TEST(OwnLedger, TradeFiguresCountFeesAsACostOnBothVenues) {
  const std::vector<OwnOrder> orders = {order("qve", OwnRole::entry, "BUY", "11"),
                                        order("qvc", OwnRole::close, "SELL", "12")};
  Json binance = Json::array({binance_fill("1", "11", "BUY", "0.01"),
                              {{"id", "2"}, {"orderId", "12"}, {"side", "SELL"}, {"qty", "0.01"},
                               {"price", "2990"}, {"realizedPnl", "-0.1"}, {"commission", "0.012"}},
                              binance_fill("3", "77", "BUY", "0.5")});  // the user's, not counted
  const TradeFigures b = trade_figures(orders, own_fills(orders, venues::read_fills(binance)));
  EXPECT_EQ(*b.realized, dec("-0.1"));
  EXPECT_EQ(*b.fees, dec("0.022"));
  EXPECT_EQ(*b.exit_price, dec("2990"));
  EXPECT_EQ(b.entry_quantity, dec("0.01"));
  EXPECT_EQ(b.fills.size(), 2u);

  Json okx = Json::array({okx_fill("1", "11", "qve", "buy", "1"),
                          {{"tradeId", "2"}, {"ordId", "12"}, {"side", "sell"}, {"fillSz", "1"},
                           {"fillPx", "2990"}, {"fillPnl", "-0.1"}, {"fee", "-0.012"}}});
  const TradeFigures o = trade_figures(orders, own_fills(orders, venues::read_fills(okx)));
  EXPECT_EQ(*o.fees, dec("0.022"));  // OKX writes the cost as a negative fee
  EXPECT_EQ(*o.realized, dec("-0.1"));
}

}  // namespace
}  // namespace qv::exchange
