#pragma once
// OKX v5 REST: the hosts, request signing and the transport of one account.
// Private requests carry the Base64 HMAC-SHA256 of time, method, path with
// query and body; a demo account's signed requests carry x-simulated-trading;
// reads retry on the alternate host; an expired timestamp (50102, in a JSON
// answer or an HTTP error) resyncs the clock and resends once.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/clock.h"
#include "foundation/http_client.h"
#include "foundation/json.h"
#include "venues/exchange_api.h"
#include "venues/host_rotation.h"
#include "venues/venue_clock.h"

namespace qv::venues {

// The OKX REST host and its alternate, for real and demo accounts alike.
extern const std::vector<std::string> kOkxUrls;

// An answer with a code other than "0"; keeps `data`, whose rows may say more.
class OkxCodeError : public ExchangeAPIError {
 public:
  OkxCodeError(const std::string& message, std::string code, int http_status, Json data)
      : ExchangeAPIError(message, std::move(code), http_status), data_(std::move(data)) {}
  const Json& data() const { return data_; }

 private:
  Json data_;
};

// Exchange milliseconds as the OK-ACCESS-TIMESTAMP text: UTC, ISO 8601 with
// milliseconds and "Z".
std::string okx_timestamp_text(long long ms);
// Base64 HMAC-SHA256 of timestamp + method + path with query + body.
std::string okx_signature(std::string_view secret, std::string_view timestamp,
                          std::string_view method, std::string_view target, std::string_view body);

struct OkxCredentials {
  std::string api_key;
  std::string secret;
  std::string passphrase;
};

class OkxRest {
 public:
  OkxRest(OkxCredentials credentials, bool demo, std::vector<std::string> hosts,
          std::shared_ptr<foundation::HttpClient> http, foundation::Clock& clock);

  // One request; returns `data` of the answer. GET params (an object) go into
  // the query, others are the compact JSON body (an object or an array).
  Json request(const std::string& method, const std::string& path, const Json& params,
               bool signed_request);

  // An outside text cut for an error message, with every secret blanked first.
  std::string scrub(std::string_view text, std::size_t max_chars = 1000) const;

  std::string base_url() const { return hosts_.current(); }
  long long offset_ms() const;
  // The key, the secret and the passphrase: what no error text may carry.
  std::vector<std::string> secrets() const {
    return {credentials_.api_key, credentials_.secret, credentials_.passphrase};
  }

 private:
  void sync_clock();
  std::optional<long long> server_time();

  OkxCredentials credentials_;
  bool demo_;
  HostRotation hosts_;
  std::shared_ptr<foundation::HttpClient> http_;
  foundation::Clock& clock_;

  VenueClock venue_clock_{clock_};
};

}  // namespace qv::venues
