// summarize_market against parsing the market.json it came from.
// BM_ReadAndSummarizeVsParse times read_market plus the summary of its record
// against one parse of the same file, paired; the target is on its `ratio`.
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "paired.h"
#include "support/market_fixtures.h"
#include "support/temp_dir.h"
#include "venues/market_data.h"
#include "venues/market_features.h"
#include "venues/mt5_bridge.h"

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

// The record path: the bridge's MarketSnapshot, read from the record itself.
void BM_SummarizeMarketRecord(benchmark::State& state) {
  const auto record = qv::venues::MarketSnapshot::from_json(
      fd::parse_json(market_text(static_cast<int>(state.range(0)))));
  for (auto _ : state) benchmark::DoNotOptimize(qv::venues::summarize_market(record));
  state.SetLabel(label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_SummarizeMarketRecord)->Arg(0)->Unit(benchmark::kMicrosecond);

// A mailbox holding the fixture as market.json, fresh on a clock just after its
// newest M1 bar, so the bridge finds no broker offset to repair.
struct MarketMailbox {
  explicit MarketMailbox(int size)
      : clock(static_cast<double>(options(size).newest_m1_time) + 30.0), bridge(dir.path(), clock) {
    qv::testing::write_text(bridge.paths().market, market_text(size));
  }
  qv::testing::TempDir dir;
  fd::ManualClock clock;
  qv::venues::Mt5Bridge bridge;
};

// Arg 1, 1,000 bars per timeframe, is for information.
void BM_ReadAndSummarizeVsParse(benchmark::State& state) {
  MarketMailbox mailbox(static_cast<int>(state.range(0)));
  const auto& path = mailbox.bridge.paths().market;
  qv::bench::paired(
      state,
      [&] {
        auto market = mailbox.bridge.read_market("", 0);
        if (!market) {
          state.SkipWithError("market not usable");
          return;
        }
        benchmark::DoNotOptimize(qv::venues::summarize_market(*market));
      },
      [&] { benchmark::DoNotOptimize(fd::read_json_file(path)); });
  if (state.range(0) == 0) qv::bench::at_most(state, "ratio", 1.5);
  state.SetLabel(label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ReadAndSummarizeVsParse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
