// Symbol search over a venue-sized catalog and the position summary, both run on
// every keystroke or status refresh of the main window; and the readers of the
// venues' candle answers, which every market read runs six times.
#include <benchmark/benchmark.h>

#include <string>

#include "venues/binance_parse.h"
#include "venues/exchange_catalog.h"
#include "venues/exchange_display.h"
#include "venues/okx_parse.h"

namespace {

std::vector<std::string> catalog() {
  std::vector<std::string> out;
  for (int i = 0; i < 1500; ++i)
    out.push_back("COIN" + std::to_string(i) + (i % 3 ? "USDT" : "-USDT-SWAP"));
  out.push_back("BTCUSDT");
  return out;
}

void BM_FilterSymbols(benchmark::State& state) {
  const auto symbols = catalog();
  for (auto _ : state) benchmark::DoNotOptimize(qv::venues::filter_symbols(symbols, "比特币"));
}
BENCHMARK(BM_FilterSymbols);

void BM_ResolveSymbol(benchmark::State& state) {
  const auto symbols = catalog();
  for (auto _ : state) benchmark::DoNotOptimize(qv::venues::resolve_symbol(symbols, "coin12"));
}
BENCHMARK(BM_ResolveSymbol);

void BM_FormatPositions(benchmark::State& state) {
  qv::Json positions = qv::Json::array();
  for (int i = 0; i < 7; ++i)
    positions.push_back({{"positionAmt", "-0.010"},
                         {"entryPrice", "50000.00"},
                         {"markPrice", "49500.5"},
                         {"unRealizedProfit", "4.50"},
                         {"leverage", "20"}});
  qv::Json orders =
      qv::Json::array({{{"type", "STOP_MARKET"}, {"stopPrice", "51000"}},
                       {{"type", "LIMIT"}, {"reduceOnly", true}, {"price", "48000.00"}}});
  for (auto _ : state)
    benchmark::DoNotOptimize(
        qv::venues::format_exchange_positions(positions, orders, "BTCUSDT", "USDT"));
}
BENCHMARK(BM_FormatPositions);

// 1000 rows of /fapi/v1/klines (the external candles' size) read into bars.
void BM_BinanceKlines1000(benchmark::State& state) {
  qv::Json rows = qv::Json::array();
  for (long long i = 0; i < 1000; ++i) {
    const long long t = 1767225600000LL + i * 60000;
    rows.push_back(qv::Json::array({t, "93850.10", "93910.00", "93820.40", "93890.70", "152.318",
                                    t + 59999, "14300812.55", 2114, "91.391", "8580487.53", "0"}));
  }
  for (auto _ : state) {
    auto klines = qv::venues::parse_klines(rows, "1m");
    qv::venues::check_klines_rising(klines, "1m");
    benchmark::DoNotOptimize(qv::venues::market_bars(klines));
  }
}
BENCHMARK(BM_BinanceKlines1000);

// 240 candles of /api/v5/market/candles (one M1 read), newest first.
void BM_OkxCandles240(benchmark::State& state) {
  qv::Json data = qv::Json::array();
  for (long long i = 239; i >= 0; --i)
    data.push_back(
        qv::Json::array({std::to_string(1767225600000LL + i * 60000), "3341.00", "3344.20",
                         "3340.70", "3343.90", "1502.7", "150.27", "502310.9", "1"}));
  for (auto _ : state) benchmark::DoNotOptimize(qv::venues::okx_candles(data, "1m"));
}
BENCHMARK(BM_OkxCandles240);

}  // namespace
