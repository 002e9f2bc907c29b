#include "support/fake_venue_client.h"

#include "support/httplib_client.h"

namespace qv::testing {

FakeVenueClient fake_venue_client(const std::string& exchange, foundation::Clock& clock) {
  FakeVenueClient out;
  Json account{{"exchange", exchange}, {"testnet", false}};
  if (exchange == "binance") {
    out.fake_binance = std::make_unique<FakeBinance>("k1", "S1", clock);
    account["credentials"] = {{"api_key", "k1"}, {"api_secret", "S1"}};
  } else {
    out.fake_okx = std::make_unique<FakeOkx>("k1", "S1", "P#1", clock);
    account["credentials"] = {{"api_key", "k1"}, {"api_secret", "S1"}, {"passphrase", "P#1"}};
  }
  out.api = venues::create_exchange_api(account, {clock, make_test_http_client(),
                                                  out.fake_binance ? out.fake_binance->base_urls()
                                                                   : out.fake_okx->base_urls()});
  return out;
}

}  // namespace qv::testing
