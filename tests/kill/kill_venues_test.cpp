// The kill harness's reading of the fake exchanges: whose a fill is.
#include "kill/kill_venues.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/clock.h"
#include "kill/kill_checks.h"
#include "support/fake_binance.h"
#include "support/httplib_client.h"
#include "venues/binance_futures.h"

namespace qv::testing::kill {
namespace {

constexpr const char* kKey = "killKey";
constexpr const char* kSecret = "killSecret";

// Our stop fires beside the user's manual position: its fill goes through the
// order the fired algo order made, which is ours, not the user's.
TEST(KillBinanceVenue, AFiredStopOfOursTakesOurHoldingNotTheUsers) {
  foundation::ManualClock clock;
  FakeBinance fake(kKey, kSecret, clock, 1);
  fake.set_price("ETHUSDT", "3000");
  venues::BinanceFuturesAPI api(kKey, kSecret, false, {clock, make_test_http_client(), fake.base_urls()});
  auto venue = binance_venue(fake, "ETHUSDT", false);

  api.request("POST", "/fapi/v1/order",
              {{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.010"},
               {"newClientOrderId", "qvk_entry"}},
              true);
  ASSERT_FALSE(venue->user_order("BUY", "0.05").empty());
  api.request("POST", "/fapi/v1/algoOrder",
              {{"symbol", "ETHUSDT"}, {"side", "SELL"}, {"type", "STOP_MARKET"}, {"quantity", "0.010"},
               {"reduceOnly", "true"}, {"algoType", "CONDITIONAL"}, {"triggerPrice", "2950"},
               {"clientAlgoId", "qvk_stop"}},
              true);
  api.request("POST", "/fapi/v1/order",
              {{"symbol", "ETHUSDT"}, {"side", "SELL"}, {"type", "LIMIT"}, {"price", "3100"},
               {"quantity", "0.010"}, {"timeInForce", "GTC"}, {"reduceOnly", "true"},
               {"newClientOrderId", "qvk_target"}},
              true);
  Holdings held = holdings(venue->read());
  EXPECT_NEAR(held.ours, 0.01, 1e-9);
  EXPECT_NEAR(held.user, 0.05, 1e-9);
  EXPECT_FALSE(missing_protection(venue->read(), held, true).has_value());

  venue->set_price("2940");
  const Book book = venue->read();
  held = holdings(book);
  EXPECT_NEAR(held.ours, 0.0, 1e-9);
  EXPECT_NEAR(held.user, 0.05, 1e-9);
  EXPECT_NEAR(book.position, 0.05, 1e-9);
  EXPECT_TRUE(held.violations.empty());
  EXPECT_FALSE(missing_protection(book, held, true).has_value());
}

// The user's hand on our trade: a cancel of our stop by hand is the user's
// own, and a hand close takes our holding, not a quantity of the user's.
TEST(KillBinanceVenue, TheUsersHandCancelsOurStopAndClosesPartOfOurs) {
  foundation::ManualClock clock;
  FakeBinance fake(kKey, kSecret, clock, 1);
  fake.set_price("ETHUSDT", "3000");
  venues::BinanceFuturesAPI api(kKey, kSecret, false, {clock, make_test_http_client(), fake.base_urls()});
  auto venue = binance_venue(fake, "ETHUSDT", false);
  api.request("POST", "/fapi/v1/order",
              {{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.010"},
               {"newClientOrderId", "qvk_entry"}},
              true);
  const Json stop = api.request("POST", "/fapi/v1/algoOrder",
                                {{"symbol", "ETHUSDT"}, {"side", "SELL"}, {"type", "STOP_MARKET"},
                                 {"quantity", "0.010"}, {"reduceOnly", "true"}, {"algoType", "CONDITIONAL"},
                                 {"triggerPrice", "2950"}, {"clientAlgoId", "qvk_stop"}},
                                true);
  const std::string stop_id = std::to_string(stop["algoId"].get<long long>());
  EXPECT_TRUE(venue->user_cancel(stop_id));
  EXPECT_FALSE(venue->user_cancel(stop_id)) << "no longer rests";
  ASSERT_FALSE(venue->user_close_ours("SELL", "0.004").empty());
  const Book book = venue->read();
  const Order* cancelled = find_order(book, stop_id);
  ASSERT_NE(cancelled, nullptr);
  EXPECT_EQ(cancelled->status, "canceled");
  EXPECT_TRUE(cancelled->ours && cancelled->canceled_by_user);
  const Holdings held = holdings(book);
  EXPECT_NEAR(held.ours, 0.006, 1e-9);
  EXPECT_NEAR(held.user, 0.0, 1e-9);
  EXPECT_TRUE(check_user_untouched(book, held).empty());
}

}  // namespace
}  // namespace qv::testing::kill
