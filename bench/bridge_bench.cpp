// The MT5 bridge reads that run on every loop pass: the status heartbeat, and the
// market of six timeframes. BM_ReadMarketOverParse times read_market against a
// plain JSON parse of the same file; its target is on its `ratio`.
#include <benchmark/benchmark.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/json.h"
#include "paired.h"
#include "support/fake_mt5_service.h"
#include "support/temp_dir.h"
#include "venues/mt5_bridge.h"

namespace {

using qv::foundation::ManualClock;
using qv::testing::FakeMt5Options;
using qv::testing::FakeMt5Service;
using qv::testing::TempDir;
using qv::venues::Mt5Bridge;

// A mailbox written once by the fake service: a typical status.json and a
// market.json of 500 bars per timeframe, fresh on the manual clock.
struct Mailbox {
  Mailbox() : bridge(dir.path(), clock) {
    FakeMt5Options options;
    options.bars = 500;
    FakeMt5Service service(dir.path(), clock, options);
    service.add_manual_position("LONG", 0.1, 2640.0);
    service.step();
  }
  TempDir dir;
  ManualClock clock;
  Mt5Bridge bridge;
};

void BM_ReadState(benchmark::State& state) {
  Mailbox mailbox;
  for (auto _ : state) {
    auto account = mailbox.bridge.read_state();
    if (!account.online) state.SkipWithError("status offline");
    benchmark::DoNotOptimize(account);
  }
}
BENCHMARK(BM_ReadState);

// read_market over a plain JSON parse of the same file, in the same iterations.
void BM_ReadMarketOverParse(benchmark::State& state) {
  Mailbox mailbox;
  const auto& market_path = mailbox.bridge.paths().market;
  qv::bench::paired(
      state,
      [&] {
        auto market = mailbox.bridge.read_market("", 0);
        if (!market) state.SkipWithError("market not usable");
        benchmark::DoNotOptimize(market);
      },
      [&] { benchmark::DoNotOptimize(qv::foundation::read_json_file(market_path)); });
  qv::bench::at_most(state, "ratio", 1.5);
}
BENCHMARK(BM_ReadMarketOverParse)->Unit(benchmark::kMillisecond);

}  // namespace
