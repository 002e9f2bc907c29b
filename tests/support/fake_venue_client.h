#pragma once
// A fake Binance or OKX venue and our own client signed in to it, for tests of
// what the clients and the rules over them read from a venue.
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

}  // namespace qv::testing
