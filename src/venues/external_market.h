#pragma once
// External market candles: a full candle snapshot of a Binance USD-M perpetual
// future from the public market-data interface. The martingale engine uses it
// only when the MT5 snapshot is missing or stale, as market context and never
// as an order price. The bar lists stand at the top level like an MT5 snapshot,
// so the same analysis reads it.
//
// Snapshot keys, in order: timestamp, server_time_ms, symbol, source,
// price_usage, m1, m5, m15, h1 (1000 bars each), h4 (600), d1 (365), oldest
// first. Bar: time, close_time, open, high, low, close, volume,
// taker_buy_volume, taker_sell_volume, delta, delta_ratio.
#include <memory>
#include <optional>
#include <string>

#include "foundation/clock.h"
#include "foundation/http_client.h"
#include "foundation/json.h"
#include "venues/binance_http.h"

namespace qv::venues {

struct ExternalGoldMarketOptions {
  // Time-out of one request, and the most one snapshot() spends on the network
  // in all, so a host that answers slowly cannot hold an analysis for minutes.
  double timeout_seconds = 20.0;
};

class ExternalGoldMarket {
 public:
  // `symbol` is stored upper-cased. No request is made.
  ExternalGoldMarket(std::shared_ptr<foundation::HttpClient> http, const foundation::Clock& clock,
                     std::string symbol = "XAUUSDT",
                     std::string base_url = std::string(kBinanceFuturesBaseUrl),
                     ExternalGoldMarketOptions options = {});

  const std::string& symbol() const { return symbol_; }

  // The snapshot, or nothing on any failure (connection, HTTP status, time-out,
  // a body that is not JSON, a missing serverTime, a field that does not
  // convert, fewer bars than min(limit, 50) in a timeframe). Nothing is cached
  // and no request is retried.
  std::optional<Json> snapshot();

 private:
  Json get(const std::string& path_and_query, double deadline);
  Json read_klines(const std::string& interval, int limit, double deadline);

  std::shared_ptr<foundation::HttpClient> http_;
  const foundation::Clock& clock_;
  std::string symbol_;
  std::string base_url_;
  ExternalGoldMarketOptions options_;
};

// max(0, server_time_ms / 1000 - close_time of the newest m1 bar), whole seconds.
// Nothing when the snapshot has no readable server time or newest m1 bar: such a
// snapshot must not pass for a fresh one.
std::optional<long long> lag_seconds(const Json& snapshot);

}  // namespace qv::venues
