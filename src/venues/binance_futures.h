#pragma once
// BinanceFuturesAPI: the ExchangeAPI client of one Binance USD-M futures account:
// the endpoint operations. Signing and transport live in binance_http, the
// readers of the venue's answers in binance_parse. Short-lived reads are
// cached; STOP_MARKET orders go to the conditional (algo) endpoint. Safe to
// call from several threads. No error text carries the key or the secret.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "venues/binance_http.h"
#include "venues/exchange_api.h"

namespace qv::venues {

class BinanceFuturesAPI : public ExchangeAPI {
 public:
  // The key and secret are checked (trimmed, printable ASCII only) before any
  // request; a bad one raises ExchangeAPIError. connection.base_urls, when given,
  // replaces the venue's hosts.
  BinanceFuturesAPI(const std::string& api_key, const std::string& api_secret, bool testnet,
                    const VenueConnection& connection);

  std::string name() const override { return "binance"; }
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
  // Refused for a hedge-mode row (positionSide LONG or SHORT): that form needs a
  // position side and no reduceOnly, which this one-way close does not send.
  Json close_market(const std::string& symbol, const Json& position) override;
  Json trade_history(const std::string& symbol, long long start_ms) override;
  Json order_history(const std::string& symbol, long long start_ms) override;
  double order_history_reach_seconds() const override;
  void forget_reads(const std::string& symbol) override { drop_trade_caches(symbol); }
  Json find_order(const std::string& symbol, const std::string& client_id,
                  bool conditional = false) override;

  // One request; params is a JSON object in sending order (null values dropped).
  Json request(const std::string& method, const std::string& path, const Json& params,
               bool signed_request);

  std::string base_url() const { return rest_.base_url(); }
  long long offset_ms() const { return rest_.offset_ms(); }

 private:
  // Every public operation runs inside: the venue may echo a credential into
  // any field, and the message of a field that does not read quotes it.
  template <typename F>
  auto guarded(F&& call) -> decltype(call()) {
    return redacting_errors(secrets_, std::forward<F>(call));
  }
  std::optional<Json> cache_get(const std::string& key, double max_age);
  void cache_put(const std::string& key, const Json& value);
  // A read of orders or positions is stored only when no order change has
  // dropped the caches since it began (at `generation`): a read that began
  // before a change may show the book from before it.
  std::uint64_t trade_generation() const;
  void cache_put_read(const std::string& key, const Json& value, std::uint64_t generation);
  // After an order or a cancel has been answered (or has failed): the
  // symbol's open orders and positions go, and reads still on the way are
  // not stored.
  void drop_trade_caches(const std::string& symbol);
  Json send_order(const Json& params);
  Json read_bars(const std::string& symbol, const std::string& interval, int limit, double max_age);

  BinanceRest rest_;
  const std::vector<std::string> secrets_ = rest_.secrets();
  foundation::Clock& clock_;

  mutable std::mutex state_mutex_;  // guards the fields below; never held across a request
  std::set<std::string> algo_ids_;
  std::map<std::string, std::pair<double, Json>> cache_;
  std::uint64_t trade_generation_ = 0;
};

}  // namespace qv::venues
