#pragma once
// Binance USD-M futures: the hosts, request signing and the transport of one
// account. Private requests are signed (HMAC-SHA256 hex over the exact
// form-encoded text); the clock is kept in step with the exchange and a -1021
// time error resends once; reads rotate over the alternate hosts; a 418/429
// blocks reads (never orders) for the Retry-After time clamped to 10..120 s; at
// most two requests are on the wire at once.
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/clock.h"
#include "foundation/http_client.h"
#include "foundation/json.h"
#include "venues/host_rotation.h"
#include "venues/venue_clock.h"

namespace qv::venues {

// The production host; its three numbered alternates follow it in every rotation.
inline constexpr std::string_view kBinanceFuturesBaseUrl = "https://fapi.binance.com";
extern const std::vector<std::string> kBinanceProductionUrls;
extern const std::vector<std::string> kBinanceTestnetUrls;

// The rotation that starts at `base_url`: the production host brings its
// alternates, any other address stands alone; `alternates`, when given,
// replace the ones that follow.
std::vector<std::string> binance_hosts_from(
    std::string_view base_url,
    const std::optional<std::vector<std::string>>& alternates = std::nullopt);

// The parameters whose value is not null, form-encoded in their order.
std::string binance_query(const Json& params);
// The query with "&signature=<hex HMAC-SHA256 of the query>" appended.
std::string binance_signed_query(std::string_view query, std::string_view secret);

class BinanceRest {
 public:
  BinanceRest(std::string api_key, std::string secret, std::vector<std::string> hosts,
              std::shared_ptr<foundation::HttpClient> http, foundation::Clock& clock);

  // One request; params is a JSON object in sending order (null values dropped).
  // Failures are ExchangeAPIError carrying the venue code and the HTTP status;
  // an order whose fate is unknown raises ExchangeOutcomeUnknownError.
  Json request(const std::string& method, const std::string& path, const Json& params,
               bool signed_request);

  std::string base_url() const { return hosts_.current(); }
  long long offset_ms() const;
  foundation::Clock& clock() const { return clock_; }
  // The key and the secret: what no error text may carry.
  std::vector<std::string> secrets() const { return {api_key_, secret_}; }

 private:
  // held_back: a GET is refused while a rate-limit pause lasts.
  Json transport(const std::string& method, const std::string& path, const std::string& query,
                 bool held_back = true);
  void sync_clock();
  std::optional<long long> server_time();
  std::string detail(std::string_view text, std::size_t max_chars = 1000) const;

  std::string api_key_;
  std::string secret_;
  HostRotation hosts_;
  std::shared_ptr<foundation::HttpClient> http_;
  foundation::Clock& clock_;

  VenueClock venue_clock_{clock_};

  mutable std::mutex state_mutex_;  // guards the field below; never held across a request
  double backoff_until_ = 0;

  std::counting_semaphore<2> gate_{2};
};

}  // namespace qv::venues
