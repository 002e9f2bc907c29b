#pragma once
// OKXSwapAPI: the ExchangeAPI client of one OKX account trading perpetual swaps
// (v5 REST). The key, secret and passphrase are checked before any request;
// private requests carry the Base64 HMAC-SHA256 of time, method, path with query
// and body; a demo account's signed requests carry x-simulated-trading; reads
// retry on the alternate host; an expired timestamp (50102, in a JSON answer or
// an HTTP error) resyncs the clock and resends once; reads are served fresh from
// a cache and, when the venue cannot be reached, stale within a limit; attached
// and conditional protection orders are read with the ordinary orders.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "venues/exchange_api.h"

namespace qv::venues {

// The OKX REST host and its alternate, for real and demo accounts alike.
extern const std::vector<std::string> kOkxUrls;

class OKXSwapAPI : public ExchangeAPI {
 public:
  OKXSwapAPI(const std::string& api_key, const std::string& api_secret,
             const std::string& passphrase, bool testnet, const VenueConnection& connection);

  std::string name() const override { return "okx"; }
  Json validate_credentials() override;
  std::vector<std::string> symbols() override;
  Json rules(const std::string& symbol) override;
  Json market(const std::string& symbol) override;
  std::string settlement_currency(const std::string& symbol) override;
  Balance balance(const std::string& currency = "USDT") override;
  Json positions(const std::string& symbol) override;
  Decimal quote(const std::string& symbol) override;
  BookQuote book_quote(const std::string& symbol) override;
  Json orders(const std::string& symbol) override;
  Json place(const Json& params) override;
  Json cancel(const std::string& symbol, const std::string& order_id) override;
  Json close_market(const std::string& symbol, const Json& position) override;
  Json trade_history(const std::string& symbol, long long start_ms) override;
  std::string order_position_side(const std::string& side) override;
  Json amend_protection(const std::string& symbol, const Json& order, const std::string& action,
                        const Decimal& new_price) override;

  // One request; returns `data` of the answer. GET params (an object) go into the
  // query, others are the compact JSON body (an object or an array).
  Json request(const std::string& method, const std::string& path, const Json& params,
               bool signed_request);

  std::string base_url() const;
  long long offset_ms() const;
  std::string position_mode() const;

 private:
  void sync_clock();
  void rotate();
  long long local_ms() const;
  // An outside text cut for an error message, with the key and passphrase blanked.
  std::string scrub(std::string_view text, std::size_t max_chars = 1000) const;
  std::string timestamp_text() const;
  Json cached_read(const std::string& key, double fresh, double stale,
                   const std::function<Json()>& read);
  std::optional<Json> cache_peek(const std::string& key) const;
  void drop_trade_caches();
  Json first_ticker(const std::string& symbol);
  Json read_orders(const std::string& symbol);

  std::string api_key_;
  std::string secret_;
  std::string passphrase_;
  bool testnet_;
  std::vector<std::string> base_urls_;
  std::shared_ptr<foundation::HttpClient> http_;
  foundation::Clock* clock_;

  mutable std::mutex state_mutex_;  // guards the fields below; never held across a request
  std::size_t base_index_ = 0;
  long long offset_ = 0;
  std::optional<double> last_sync_;
  std::string position_mode_;
  std::map<std::string, std::pair<double, Json>> read_cache_;

  std::mutex sync_mutex_;  // serialises clock synchronisation, its request included
};

}  // namespace qv::venues
