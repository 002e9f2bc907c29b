// The account's order history as both venue clients read it: open and done
// orders, ordinary and conditional, each once, from the start asked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/values.h"
#include "support/fake_binance.h"
#include "support/fake_okx.h"
#include "support/fake_venue_client.h"
#include "support/httplib_client.h"
#include "venues/exchange_api.h"
#include "venues/venue_rows.h"

namespace qv::venues {
namespace {

namespace fd = qv::foundation;

class OrderHistoryTest : public qv::testing::FakeVenueTest {
 protected:
  const char* far_below() const { return binance() ? "1000" : "10000"; }
  Json limit_buy(const std::string& id, const char* price) const {
    if (binance())
      return {{"symbol", symbol()}, {"side", "BUY"}, {"type", "LIMIT"}, {"timeInForce", "GTC"},
              {"quantity", "0.01"}, {"price", price}, {"newClientOrderId", id}};
    return {{"instId", symbol()}, {"tdMode", "cross"}, {"side", "buy"}, {"ordType", "limit"},
            {"sz", "0.01"},       {"px", price},       {"clOrdId", id}};
  }
  Json market_buy(const std::string& id) const {
    if (binance())
      return {{"symbol", symbol()}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.01"},
              {"newClientOrderId", id}};
    return {{"instId", symbol()}, {"tdMode", "cross"}, {"side", "buy"}, {"ordType", "market"},
            {"sz", "0.01"},       {"clOrdId", id}};
  }
  // A reduce-only stop of its own (Binance STOP_MARKET, OKX OCO algo order).
  Json stop_sell(const std::string& id) const {
    if (binance())
      return {{"symbol", symbol()}, {"side", "SELL"}, {"type", "STOP_MARKET"}, {"stopPrice", "2000"},
              {"quantity", "0.01"}, {"reduceOnly", "true"}, {"workingType", "MARK_PRICE"},
              {"newClientOrderId", id}};
    return {{"instId", symbol()}, {"tdMode", "cross"},   {"side", "sell"},     {"posSide", "net"},
            {"ordType", "oco"},   {"sz", "0.01"},        {"slTriggerPx", "40000"}, {"slOrdPx", "-1"},
            {"tpTriggerPx", "60000"}, {"tpOrdPx", "-1"}, {"reduceOnly", true}, {"algoClOrdId", id}};
  }
  // The history's rows by client id; each must come once.
  std::map<std::string, Json> by_client_id(const Json& rows) {
    std::map<std::string, Json> out;
    for (const Json& row : rows) {
      const auto order = read_order(row);
      EXPECT_TRUE(order) << row.dump();
      if (!order) continue;
      EXPECT_TRUE(out.emplace(order->client_id, row).second) << "listed twice: " << row.dump();
    }
    return out;
  }

};

INSTANTIATE_TEST_SUITE_P(Venues, OrderHistoryTest, ::testing::Values("binance", "okx"),
                         [](const auto& info) { return info.param; });

TEST_P(OrderHistoryTest, ListsOpenAndDoneOrdersOfBothKindsOnceFromTheStart) {
  api->place(limit_buy("qvbefore1", far_below()));
  clock.advance(60);
  const long long start = static_cast<long long>(clock.now() * 1000.0);
  clock.advance(1);
  api->place(limit_buy("qvresting1", far_below()));
  const Json gone = api->place(limit_buy("qvcanceled1", far_below()));
  api->cancel(symbol(), order_id_of(gone));
  api->place(market_buy("qvfilled1"));
  const Json stop = api->place(stop_sell("qvstop1"));
  api->place(stop_sell("qvstop2"));
  api->cancel(symbol(), order_id_of(stop));
  api->place(market_buy("userhand1"));

  const auto rows = by_client_id(api->order_history(symbol(), start));
  EXPECT_EQ(rows.count("qvbefore1"), 0u);  // made before the start
  for (const char* id : {"qvresting1", "qvcanceled1", "qvfilled1", "qvstop1", "qvstop2", "userhand1"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(rows.count(id), 1u);
  }
  const auto status = [&](const char* id) { return read_order_state(rows.at(id))->status; };
  using S = VenueOrderState::Status;
  EXPECT_EQ(status("qvresting1"), S::open);
  EXPECT_EQ(status("qvcanceled1"), S::canceled);
  EXPECT_EQ(status("qvfilled1"), S::filled);
  for (const char* id : {"qvstop1", "qvstop2"}) {
    EXPECT_TRUE(fd::is_json_true(rows.at(id).value("_algo", Json()))) << rows.at(id).dump();
    EXPECT_FALSE(order_id_of(rows.at(id)).empty());
  }
  EXPECT_EQ(status("qvstop1"), S::canceled);
  EXPECT_GT(api->order_history_reach_seconds(), 86400.0);
}

// Binance answers one window of a week from its start: an older start would
// list a week long past, so the window is made to end now.
TEST(BinanceOrderHistory, AStartBeyondTheWindowIsBroughtWithinIt) {
  fd::ManualClock clock;
  clock.set(1773115509.0);
  qv::testing::FakeBinance fake("k1", "S1", clock);
  auto api = create_exchange_api(
      Json{{"exchange", "binance"}, {"testnet", false}, {"credentials", {{"api_key", "k1"}, {"api_secret", "S1"}}}},
      {clock, qv::testing::make_test_http_client(), fake.base_urls()});
  api->order_history("ETHUSDT", 0);
  const auto sent = fake.requests("/fapi/v1/allOrders");
  ASSERT_EQ(sent.size(), 1u);
  const long long start = std::stoll(sent[0].field("startTime"));
  EXPECT_GT(start, static_cast<long long>((clock.now() - 7 * 86400.0) * 1000.0));
  EXPECT_LT(start, static_cast<long long>((clock.now() - 6 * 86400.0) * 1000.0));
}

}  // namespace
}  // namespace qv::venues
