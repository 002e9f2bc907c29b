#pragma once
// OKXSwapAPI: the ExchangeAPI client of one OKX account trading perpetual swaps
// (v5 REST): the endpoint operations. Signing and transport live in okx_http,
// the readers of the venue's answers in okx_parse. The key, secret and
// passphrase are checked before any request; reads are served fresh from a
// cache and, when the venue cannot be reached, stale within a limit; attached
// and conditional protection orders are read with the ordinary orders. No
// error text carries the key, the secret or the passphrase.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "venues/exchange_api.h"
#include "venues/okx_http.h"

namespace qv::venues {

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
  Json order_history(const std::string& symbol, long long start_ms) override;
  double order_history_reach_seconds() const override;
  void forget_reads(const std::string& symbol) override { (void)symbol; drop_trade_caches(); }
  Json find_order(const std::string& symbol, const std::string& client_id,
                  bool conditional = false) override;
  std::string order_position_side(const std::string& side) override;
  Json amend_protection(const std::string& symbol, const Json& order, const std::string& action,
                        const Decimal& new_price) override;

  // One request; returns `data` of the answer. GET params (an object) go into the
  // query, others are the compact JSON body (an object or an array).
  Json request(const std::string& method, const std::string& path, const Json& params,
               bool signed_request);

  std::string base_url() const { return rest_.base_url(); }
  long long offset_ms() const { return rest_.offset_ms(); }
  std::string position_mode() const;

 private:
  // Every public operation runs inside: the venue may echo a credential into
  // any field, and the message of a field that does not read quotes it.
  template <typename F>
  auto guarded(F&& call) -> decltype(call()) {
    return redacting_errors(secrets_, std::forward<F>(call));
  }
  // A read of the book (positions, orders, balance, book quote) is stored
  // only when no order change has dropped those caches since it began: a
  // read that began before a change may show the book from before it.
  Json cached_read(const std::string& key, double fresh, double stale,
                   const std::function<Json()>& read);
  std::optional<Json> cache_peek(const std::string& key) const;
  void drop_trade_caches();
  Json read_orders(const std::string& symbol);

  OkxRest rest_;
  const std::vector<std::string> secrets_ = rest_.secrets();
  foundation::Clock& clock_;

  mutable std::mutex state_mutex_;  // guards the fields below; never held across a request
  std::string position_mode_;
  std::map<std::string, std::pair<double, Json>> read_cache_;
  std::uint64_t trade_generation_ = 0;  // one more at every drop of the trade caches
};

}  // namespace qv::venues
