// The work of every engine loop pass while a position is open: the adaptive
// exit rules over a full sample window, and one price sample with the rewrite
// of the open lifecycle record.
#include <cmath>
#include <memory>

#include <benchmark/benchmark.h>

#include "foundation/clock.h"
#include "rules/adaptive_exit.h"
#include "rules/trade_lifecycle.h"
#include "support/temp_dir.h"

namespace {

using qv::Json;
using namespace qv::rules;

constexpr double kNow = 1767225600.0;

// A position-profile LONG swinging around half of its target: armed, with no
// rule firing early, so every rule runs over all 600 samples of the window.
Json open_record(int samples) {
  Json record = {{"profile", "position"},           {"fill_price", 2000.0},
                 {"filled_direction", "LONG"},      {"initial_stop_loss", 1990.0},
                 {"filled_timestamp", kNow - 3600}, {"maximum_favorable_excursion", 12.0}};
  Json list = Json::array();
  for (int i = 0; i < samples; ++i)
    list.push_back({{"timestamp", kNow - (samples - 1 - i) * 1.2},
                    {"price", 2010.0 + 2.0 * std::sin(i * 0.3)}});
  record["samples"] = list;
  return record;
}

AdaptiveExitInput exit_input() {
  AdaptiveExitInput in;
  in.profile = "position";
  in.current_price = 2010.0 + 2.0 * std::sin(599 * 0.3);
  in.take_profit = 2020.0;
  in.atr = 2.0;
  in.spread = 0.02;
  in.tick_size = 0.01;
  in.recent_ranges = std::vector<double>(10, 1.0);
  in.now = kNow;
  return in;
}

void BM_AdaptiveExitSignal600Samples(benchmark::State& state) {
  const Json record = open_record(600);
  const AdaptiveExitInput in = exit_input();
  for (auto _ : state) benchmark::DoNotOptimize(evaluate_adaptive_exit(record, in, kNow));
}
BENCHMARK(BM_AdaptiveExitSignal600Samples);

// A journal whose open trade already holds 600 samples.
struct OpenJournal {
  qv::testing::TempDir dir;
  qv::foundation::ManualClock clock{kNow};
  std::unique_ptr<TradeLifecycleJournal> journal;

  OpenJournal() {
    journal = std::make_unique<TradeLifecycleJournal>(dir / "data", dir / "logs", clock);
    journal->begin({.venue = "mt5",
                    .symbol = "XAUUSD",
                    .profile = "position",
                    .decision_price = 2000.0,
                    .planned_side = "LONG",
                    .entry_type = "MARKET",
                    .requested_entry = 2000.0,
                    .stop_loss = 1990.0,
                    .take_profit = 2020.0});
    journal->filled({.side = "LONG", .fill_price = 2000.0});
    for (int i = 0; i < 600; ++i) {
      clock.advance(1.2);
      journal->sample(2010.0 + 2.0 * std::sin(i * 0.3));
    }
  }
};

void BM_SampleAndRewriteOpenRecord(benchmark::State& state) {
  OpenJournal open;
  int i = 600;
  for (auto _ : state) {
    open.clock.advance(1.2);
    open.journal->sample(2010.0 + 2.0 * std::sin(++i * 0.3));
  }
}
BENCHMARK(BM_SampleAndRewriteOpenRecord)->Unit(benchmark::kMicrosecond);

// The whole loop-pass call: sample, rewrite and the rules.
void BM_JournalAdaptiveExitSignal(benchmark::State& state) {
  OpenJournal open;
  AdaptiveExitInput in = exit_input();
  in.now.reset();
  for (auto _ : state) {
    open.clock.advance(1.2);
    benchmark::DoNotOptimize(open.journal->adaptive_exit_signal(in));
  }
}
BENCHMARK(BM_JournalAdaptiveExitSignal)->Unit(benchmark::kMicrosecond);

}  // namespace
