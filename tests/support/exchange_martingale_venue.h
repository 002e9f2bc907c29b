#pragma once
// One fake venue (Binance USD-M or OKX swaps) with a stored account for the
// exchange ladder tests, plus a raw client of the same account for what a user
// would do by hand (foreign orders and positions).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/values.h"
#include "support/fake_binance.h"
#include "support/fake_okx.h"
#include "support/httplib_client.h"
#include "support/temp_dir.h"
#include "venues/exchange_accounts.h"
#include "venues/exchange_api.h"

namespace qv::testing {

struct LadderVenueCase {
  const char* exchange;
  const char* symbol;
};

inline constexpr LadderVenueCase kLadderBinance{"binance", "BTCUSDT"};
inline constexpr LadderVenueCase kLadderOkx{"okx", "BTC-USDT-SWAP"};

class LadderVenue {
 public:
  static constexpr const char* kKey = "ladder-key-1";
  static constexpr const char* kSecret = "LADDERSECRET7";
  static constexpr const char* kPass = "Ladder#pass1";

  explicit LadderVenue(LadderVenueCase venue) : venue_case(venue) {
    clock.set(1773115509.0);  // Tuesday 12:05 Beijing
    if (is_binance()) {
      binance = std::make_unique<FakeBinance>(kKey, kSecret, clock);
    } else {
      okx = std::make_unique<FakeOkx>(kKey, kSecret, kPass, clock);
    }
    accounts = std::make_shared<venues::ExchangeAccountStore>(
        root, [](const std::string& s) { return "sealed:" + s; },
        [](const std::string& s) { return s.substr(7); });
    Json credentials{{"api_key", kKey}, {"api_secret", kSecret}};
    if (!is_binance()) credentials["passphrase"] = kPass;
    account_id = accounts->save(venue.exchange, "ladder", credentials);
    settings.martingale_venue = "exchange";
    settings.martingale_exchange_account_id = account_id;
    settings.martingale_exchange_symbol = venue.symbol;
    settings.time_constraints_enabled = false;
    settings.dry_run = false;
    config = std::make_shared<foundation::SharedConfig>(settings);
    http = make_test_http_client();
  }

  bool is_binance() const { return std::string(venue_case.exchange) == "binance"; }
  std::string symbol() const { return venue_case.symbol; }
  std::vector<std::string> base_urls() const {
    return binance ? binance->base_urls() : okx->base_urls();
  }
  FakeExchangeServer& server() {
    return binance ? static_cast<FakeExchangeServer&>(*binance) : *okx;
  }
  std::string order_path() const { return is_binance() ? "/fapi/v1/order" : "/api/v5/trade/order"; }

  void set_price(const char* price) {
    if (binance) binance->set_price(venue_case.symbol, price);
    if (okx) okx->set_price(venue_case.symbol, price);
    clock.advance(10.0);  // past the clients' short read caches
  }
  // The next `reads` position listings show the positions as they are now.
  void lag_position_listing(int reads) {
    if (binance) binance->lag_position_listing(reads);
    if (okx) okx->lag_position_listing(reads);
  }
  // New fills stay out of the fill history for their next `reads` listings.
  void lag_fill_history(int reads) {
    if (binance) binance->lag_fill_history(reads);
    if (okx) okx->lag_fill_history(reads);
  }
  // LIMIT orders placed from now on fill in these parts (Binance quantities
  // or OKX contracts), one part each time the price crosses them.
  void fill_limit_in_parts(std::vector<std::string> parts) {
    if (binance) binance->fill_limit_in_parts(parts);
    if (okx) okx->fill_limit_in_parts(parts);
  }
  void set_hedge(bool hedge) {
    if (binance) binance->set_hedge_mode(hedge);
    if (okx) okx->set_position_mode(hedge ? "long_short_mode" : "net_mode");
  }
  // Signed net amount of the one-way position (LONG positive).
  double net_position() const {
    const std::string text =
        binance ? binance->position_amount(venue_case.symbol) : okx->position_size(venue_case.symbol);
    return text.empty() ? 0.0 : std::stod(text);
  }
  // The options of an exchange ladder bridge or controller on this venue: its
  // root, settings, stored account, clock, HTTP client and addresses.
  template <typename Options>
  Options options() {
    Options o;
    o.root = root;
    o.config = config;
    o.accounts = accounts;
    o.clock = &clock;
    o.venue_http = http;
    o.venue_base_urls = base_urls();
    return o;
  }
  // Every open order of the symbol, ordinary and conditional.
  Json open_orders() const {
    Json out = binance ? binance->open_orders(venue_case.symbol) : okx->pending_orders(venue_case.symbol);
    for (const Json& row : binance ? binance->open_algo_orders(venue_case.symbol)
                                   : okx->algo_orders(venue_case.symbol))
      out.push_back(row);
    return out;
  }
  // The client a user would use by hand on the same account.
  venues::ExchangeAPI& manual() {
    if (!manual_) {
      auto account = accounts->get(account_id, true);
      manual_ = venues::create_exchange_api(*account, {clock, http, base_urls()});
    }
    return *manual_;
  }
  void manual_market_buy(const char* size) {
    if (is_binance()) {
      manual().place({{"symbol", venue_case.symbol}, {"side", "BUY"}, {"type", "MARKET"},
                      {"quantity", size}});
    } else {
      manual().place({{"instId", venue_case.symbol}, {"tdMode", "cross"}, {"side", "buy"},
                      {"posSide", "net"}, {"ordType", "market"}, {"sz", size}});
    }
    clock.advance(10.0);
  }
  void manual_market_sell(const char* size) {
    if (is_binance()) {
      manual().place({{"symbol", venue_case.symbol}, {"side", "SELL"}, {"type", "MARKET"},
                      {"quantity", size}});
    } else {
      manual().place({{"instId", venue_case.symbol}, {"tdMode", "cross"}, {"side", "sell"},
                      {"posSide", "net"}, {"ordType", "market"}, {"sz", size}});
    }
    clock.advance(10.0);
  }
  // The paths of the venue's lookups by client id and of its fill history.
  std::vector<std::string> ledger_read_paths() const {
    if (is_binance()) return {"/fapi/v1/order", "/fapi/v1/algoOrder", "/fapi/v1/userTrades"};
    return {"/api/v5/trade/order", "/api/v5/trade/order-algo", "/api/v5/trade/fills-history"};
  }
  void manual_limit_buy(const char* price) {
    if (is_binance()) {
      manual().place({{"symbol", venue_case.symbol}, {"side", "BUY"}, {"type", "LIMIT"},
                      {"timeInForce", "GTC"}, {"quantity", "0.01"}, {"price", price},
                      {"newClientOrderId", "manual1"}});
    } else {
      manual().place({{"instId", venue_case.symbol}, {"tdMode", "cross"}, {"side", "buy"},
                      {"posSide", "net"}, {"ordType", "limit"}, {"sz", "0.01"}, {"px", price},
                      {"clOrdId", "manual1"}});
    }
    clock.advance(10.0);
  }

  LadderVenueCase venue_case;
  TempDir dir;
  std::filesystem::path root = dir.path() / "root";
  foundation::ManualClock clock;
  std::unique_ptr<FakeBinance> binance;
  std::unique_ptr<FakeOkx> okx;
  std::shared_ptr<venues::ExchangeAccountStore> accounts;
  std::string account_id;
  foundation::Config settings;
  std::shared_ptr<foundation::SharedConfig> config;
  std::shared_ptr<foundation::HttpClient> http;

 private:
  std::unique_ptr<venues::ExchangeAPI> manual_;
};

}  // namespace qv::testing
