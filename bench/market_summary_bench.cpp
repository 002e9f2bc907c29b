// summarize_market against parsing the market.json it came from, in one run: the
// summary should cost less than half of the parse (compare the pairs by size).
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/json.h"
#include "support/market_fixtures.h"
#include "venues/market_data.h"
#include "venues/market_features.h"

namespace {
using qv::Json;
namespace fd = qv::foundation;

// Arg 0: the default windows (M1 240, M5/M15/H1 200, H4 90, D1 45); arg 1: 1,000
// bars per timeframe. With delta, as an exchange read carries it.
qv::testing::MarketFixtureOptions options(int size) {
  qv::testing::MarketFixtureOptions o;
  o.seed = 2026;
  o.with_delta = true;
  if (size == 0) {
    o.counts = qv::testing::kDefaultWindows;
  } else {
    o.counts = {1000, 1000, 1000, 1000, 1000, 1000};
  }
  return o;
}

const std::string& market_text(int size) {
  static const std::string texts[2] = {
      fd::to_json_text(qv::testing::make_market_snapshot(options(0)), fd::kCompactJson),
      fd::to_json_text(qv::testing::make_market_snapshot(options(1)), fd::kCompactJson)};
  return texts[size];
}

const char* label(int size) { return size == 0 ? "default windows" : "1000 bars per timeframe"; }

void BM_ParseMarketJson(benchmark::State& state) {
  const std::string& text = market_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fd::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ParseMarketJson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SummarizeMarket(benchmark::State& state) {
  const Json snapshot = fd::parse_json(market_text(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(qv::venues::summarize_market(snapshot));
  state.SetLabel(label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_SummarizeMarket)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The exchange layout reads the same bars from under `timeframes`.
void BM_SummarizeMarketNested(benchmark::State& state) {
  const Json snapshot =
      qv::testing::to_nested_layout(fd::parse_json(market_text(static_cast<int>(state.range(0)))));
  for (auto _ : state) benchmark::DoNotOptimize(qv::venues::summarize_market(snapshot));
  state.SetLabel(label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_SummarizeMarketNested)->Arg(0)->Unit(benchmark::kMicrosecond);

// The record path: the bridge's MarketSnapshot through its JSON form.
void BM_SummarizeMarketRecord(benchmark::State& state) {
  const auto record = qv::venues::MarketSnapshot::from_json(
      fd::parse_json(market_text(static_cast<int>(state.range(0)))));
  for (auto _ : state) benchmark::DoNotOptimize(qv::venues::summarize_market(record));
  state.SetLabel(label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_SummarizeMarketRecord)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
