#pragma once
// Order-flow delta feeds. MT5 bars carry only tick volume, so the engines add
// real taker order flow from a public exchange feed, aligned bar by bar to the
// MT5 bars; the external prices themselves are never handed on.
//
// enrich() returns the OrderFlowDelta record (JSON, keys in this order):
//   source, symbol, usage, [limitations], broker_time_offset_seconds,
//   timeframes {<tf>: {requested_mt5_bars, aligned_bars, bars}}, generated_at,
//   [observed_unique_trades], [cache_age_seconds], [degraded, degraded_reason]
// The caller stores it in the snapshot as external_time_aligned_order_flow; it
// catches every failure of enrich() and goes on with MT5 prices only.
//
// A feed belongs to one engine scope and takes no lock: the cached result and
// the trade memory are replaced in place by whichever call runs.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/clock.h"
#include "foundation/http_client.h"
#include "foundation/json.h"
#include "venues/binance_http.h"
#include "venues/host_rotation.h"
#include "venues/market_data.h"

namespace qv::venues {

inline constexpr std::string_view kHyperliquidBaseUrl = "https://api.hyperliquid.xyz";
// The symbol of a feed that must never be asked: callers report the order flow
// as unavailable instead (enrich() of such a feed throws ValueError, no request).
inline constexpr std::string_view kUnavailableDeltaSymbol = "UNAVAILABLE";

// Length in seconds of "m1" ... "d1"; 0 for any other name.
long long timeframe_seconds(std::string_view timeframe);

// The broker's offset from UTC estimated from the newest bar times of m1, m5,
// m15 and h1: whole hours within ±14, else 0 (0 for a fresh UTC snapshot).
long long broker_time_offset_seconds(const MarketSnapshot& market, double now);

class DeltaFeed {
 public:
  virtual ~DeltaFeed() = default;
  // The feed's instrument (a Binance symbol or a Hyperliquid coin).
  virtual const std::string& symbol() const = 0;
  // Throws as each feed states; never returns a partial record.
  virtual Json enrich(const MarketSnapshot& market) = 0;
};

struct BinanceDeltaOptions {
  // Time-out of one request, and the most the failed requests of one enrich()
  // cost in all: rotating through every host for every timeframe could
  // otherwise hold an analysis for minutes. Time is measured on the clock.
  double timeout_seconds = 8.0;
  // Hosts that follow the base address in the rotation. Unset: the numbered
  // alternates of the default host, and none for any other address.
  std::optional<std::vector<std::string>> alternate_urls;
};

// Delta from Binance USD-M futures klines: 2 x taker-buy volume - volume.
// A result younger than 45 s is served again; on a network failure a result at
// most 300 s old is served marked degraded. Other failures (a body that is not
// a kline list, a field that does not convert) are raised.
class BinanceDelta : public DeltaFeed {
 public:
  // No request is made. A trailing slash of an address is dropped.
  BinanceDelta(std::shared_ptr<foundation::HttpClient> http, const foundation::Clock& clock,
               std::string symbol = "XAUUSDT",
               std::string base_url = std::string(kBinanceFuturesBaseUrl),
               BinanceDeltaOptions options = {});

  const std::string& symbol() const override { return symbol_; }
  Json enrich(const MarketSnapshot& market) override;

  const std::vector<std::string>& base_urls() const { return hosts_.hosts(); }
  // The host in use; it stays where the last rotation left it.
  std::size_t base_index() const { return hosts_.index(); }

 private:
  struct Kline {
    double volume;
    double delta;
  };
  Json compute(const MarketSnapshot& market, double now, double& failure_budget);
  std::map<long long, Kline> fetch_klines(std::string_view interval, long long start_ms,
                                          long long end_ms, std::size_t limit,
                                          double& failure_budget);

  std::shared_ptr<foundation::HttpClient> http_;
  const foundation::Clock& clock_;
  std::string symbol_;
  BinanceDeltaOptions options_;
  HostRotation hosts_;
  std::optional<Json> last_;
  double last_time_ = 0.0;
};

struct HyperliquidDeltaOptions {
  double timeout_seconds = 10.0;
};

// Delta from Hyperliquid recent trades: the signed trade sizes summed per MT5
// bar. The trades seen in the last four hours are remembered by trade id, so a
// trade counts once however many answers repeat it. A result younger than 20 s
// is served again; every failure is raised (there is no stale fallback).
class HyperliquidDelta : public DeltaFeed {
 public:
  HyperliquidDelta(std::shared_ptr<foundation::HttpClient> http, const foundation::Clock& clock,
                   std::string coin, std::string base_url = std::string(kHyperliquidBaseUrl),
                   HyperliquidDeltaOptions options = {});

  const std::string& symbol() const override { return coin_; }
  Json enrich(const MarketSnapshot& market) override;

  // Distinct trades held in memory.
  std::size_t observed_trades() const { return trades_.size(); }

 private:
  struct Trade {
    long long time;  // epoch seconds
    double volume;
    double delta;
  };
  void remember(const Json& trades, long long now_second);

  std::shared_ptr<foundation::HttpClient> http_;
  const foundation::Clock& clock_;
  std::string coin_;
  std::string base_url_;
  HyperliquidDeltaOptions options_;
  std::unordered_map<long long, Trade> trades_;
  std::optional<Json> last_;
  double last_time_ = 0.0;
};

struct DeltaFeedHosts {
  std::string binance = std::string(kBinanceFuturesBaseUrl);
  std::string hyperliquid = std::string(kHyperliquidBaseUrl);
};

// The feed of a trading symbol: Hyperliquid for the index symbols it lists,
// else Binance futures for the symbol's delta symbol, else a Binance feed whose
// symbol is "UNAVAILABLE".
std::unique_ptr<DeltaFeed> delta_feed_for(std::string_view trading_symbol,
                                          std::shared_ptr<foundation::HttpClient> http,
                                          const foundation::Clock& clock,
                                          const DeltaFeedHosts& hosts = {});

}  // namespace qv::venues
