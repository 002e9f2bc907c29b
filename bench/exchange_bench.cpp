// Symbol search over a venue-sized catalog and the position summary, both run on
// every keystroke or status refresh of the main window.
#include <benchmark/benchmark.h>

#include "venues/exchange_catalog.h"
#include "venues/exchange_display.h"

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

}  // namespace
