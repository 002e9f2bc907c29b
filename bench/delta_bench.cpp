// Enrichment of an MT5 snapshot from the Hyperliquid trade memory: 60 M1 bars
// against four hours of remembered trades, through the real HTTP client and
// the fake feed on 127.0.0.1 (whose later answers bring no new trades, as a
// quiet market's would).
#include <benchmark/benchmark.h>

#include "foundation/clock.h"
#include "foundation/http_client.h"
#include "support/fake_feeds.h"
#include "venues/delta.h"

namespace {

using qv::Json;

constexpr long long kNow = 1773136800;  // 2026-03-10 10:00:00 UTC
constexpr const char* kCoin = "xyz:XYZ100";

void BM_HyperliquidEnrich60M1BarsFromFourHoursOfTrades(benchmark::State& state) {
  qv::testing::FakeFeeds feeds;
  qv::foundation::ManualClock clock(kNow);
  const int trades_per_second = static_cast<int>(state.range(0));
  Json trades = Json::array();
  long long tid = 1;
  for (long long ms = (kNow - 14400) * 1000; ms < kNow * 1000; ms += 1000 / trades_per_second) {
    trades.push_back({{"coin", kCoin},
                      {"side", tid % 3 == 0 ? "A" : "B"},
                      {"px", "21000.5"},
                      {"sz", "0.25"},
                      {"time", ms},
                      {"tid", tid++}});
  }
  feeds.set_trades(kCoin, trades);
  qv::venues::HyperliquidDelta delta(qv::foundation::make_http_client(), clock, kCoin,
                                     feeds.base_url());
  qv::venues::MarketSnapshot market;
  for (int i = 0; i < 60; ++i) {
    qv::venues::PriceBar bar;
    bar.time = kNow - (60 - i) * 60;
    bar.open = bar.high = bar.low = bar.close = 21000.0;
    market.m1.push_back(bar);
  }
  delta.enrich(market);  // fills the memory
  feeds.set_trades(kCoin, Json::array());
  // Alternate between two times 20 s apart: every call misses the cache, and
  // the memory keeps its four hours.
  bool later = false;
  for (auto _ : state) {
    later = !later;
    clock.set(static_cast<double>(kNow + (later ? 20 : 0)));
    Json result = delta.enrich(market);
    benchmark::DoNotOptimize(result);
  }
  state.counters["trades_in_memory"] = static_cast<double>(delta.observed_trades());
}
BENCHMARK(BM_HyperliquidEnrich60M1BarsFromFourHoursOfTrades)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace
