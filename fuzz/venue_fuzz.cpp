// Venue answers: every request of a Binance or OKX client is answered with the
// input (after three bytes that pick the venue, the read and the HTTP status),
// through the clients' public reads. The clients refuse only with the program's
// own errors (ExchangeAPIError and the readers' ValueError).
// Through the clients, so transport, host rotation and the answer readers all run.
#include <memory>
#include <string>

#include "foundation/errors.h"
#include "foundation/http_client.h"
#include "fuzz_support.h"
#include "venues/binance_futures.h"
#include "venues/okx_swap.h"

using namespace qv;
using namespace qv::foundation;
using namespace qv::venues;

namespace {

class CannedHttp : public HttpClient {
 public:
  int status = 200;
  std::string body;
  HttpResponse send(const HttpRequest&) override { return {status, {}, body}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static fuzz::FastClock clock;
  static const int kStatuses[] = {200, 200, 200, 200, 400, 401, 418, 429, 500, 503};
  auto http = std::make_shared<CannedHttp>();
  http->status = kStatuses[data[2] % 10];
  http->body.assign(reinterpret_cast<const char*>(data) + 3, size - 3);
  const VenueConnection connection{clock, http, {"http://127.0.0.1:9", "http://127.0.0.1:10"}};
  try {
    std::unique_ptr<ExchangeAPI> api;
    std::string symbol;
    if (data[0] % 2 == 0) {
      api = std::make_unique<BinanceFuturesAPI>("fuzzkey", "fuzzsecret", false, connection);
      symbol = "BTCUSDT";
    } else {
      api = std::make_unique<OKXSwapAPI>("fuzzkey", "fuzzsecret", "fuzzpass", false, connection);
      symbol = "BTC-USDT-SWAP";
    }
    switch (data[1] % 11) {
      case 0: api->validate_credentials(); break;
      case 1: api->symbols(); break;
      case 2: api->rules(symbol); break;
      case 3: api->market(symbol); break;
      case 4: api->settlement_currency(symbol); break;
      case 5: api->balance(); break;
      case 6: api->positions(symbol); break;
      case 7: api->quote(symbol); break;
      case 8: api->book_quote(symbol); break;
      case 9: api->orders(symbol); break;
      default: api->trade_history(symbol, 1773100000000); break;
    }
  } catch (const Error&) {
  }
  return 0;
}
