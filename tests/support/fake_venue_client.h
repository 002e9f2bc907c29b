#pragma once
// A fake Binance or OKX venue and our own client signed in to it, for tests of
// what the clients and the rules over them read from a venue.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/clock.h"
#include "support/fake_binance.h"
#include "support/fake_okx.h"
#include "venues/exchange_api.h"

namespace qv::testing {

struct FakeVenueClient {
  std::unique_ptr<FakeBinance> fake_binance;  // set for "binance"
  std::unique_ptr<FakeOkx> fake_okx;          // set for "okx"
  std::unique_ptr<venues::ExchangeAPI> api;
};

// `exchange` is "binance" or "okx"; the fake checks the keys the client signs with.
FakeVenueClient fake_venue_client(const std::string& exchange, foundation::Clock& clock);

// A test run over each fake venue in turn (its parameter "binance" or "okx"),
// with our client signed in to it.
class FakeVenueTest : public ::testing::TestWithParam<std::string> {
 protected:
  FakeVenueTest() {
    clock.set(1773115509.0);
    FakeVenueClient venue = fake_venue_client(GetParam(), clock);
    fake_binance = std::move(venue.fake_binance);
    fake_okx = std::move(venue.fake_okx);
    api = std::move(venue.api);
  }
  bool binance() const { return GetParam() == "binance"; }
  std::string symbol() const { return binance() ? "ETHUSDT" : "BTC-USDT-SWAP"; }

  foundation::ManualClock clock;
  std::unique_ptr<FakeBinance> fake_binance;
  std::unique_ptr<FakeOkx> fake_okx;
  std::unique_ptr<venues::ExchangeAPI> api;
};

}  // namespace qv::testing
