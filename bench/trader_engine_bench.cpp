// One idle pass of the trader engine's loop (active-mode check, status read,
// own-view counts, state save) against its floor: a plain read of status.json
// plus one atomic write of runtime.json. Both sides run in every iteration, in
// alternating order; the counter `ratio` is pass / floor (target: at most 2).
#include <benchmark/benchmark.h>

#include <chrono>

// qv_bench does not link qv_pure_ai (and qv_hybrid) yet: the engine's sources are
// compiled into this file until the bench target links those libraries.
#include "../src/hybrid/hybrid_frequency.cpp"
#include "../src/pure_ai/engine.cpp"
#include "../src/pure_ai/profiles.cpp"
#include "../src/pure_ai/trader_logs.cpp"
#include "../src/pure_ai/trader_state.cpp"

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "support/fake_mt5_service.h"
#include "support/recording_process_control.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_TraderIdlePass(benchmark::State& state) {
  qv::testing::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "private");
  qv::foundation::write_json_atomic(root / "data" / "active_mode.json", qv::Json{{"active_mode", "pure_ai"}});
  qv::foundation::ManualClock clock;  // stands still: status.json stays fresh, unchanged
  {
    qv::testing::FakeMt5Service service(dir / "mailbox", clock);
    service.add_manual_position("LONG", 0.1, 2640.0);
    service.step();
  }
  qv::foundation::Config settings;
  settings.provider_config = root / "private" / "provider.json";
  settings.trading_symbol = "XAUUSD";
  qv::pure_ai::EngineOptions options;
  options.config = std::make_shared<qv::foundation::SharedConfig>(settings);
  options.bridge = std::make_shared<qv::venues::Mt5Bridge>(dir / "mailbox", clock);
  options.process = std::make_shared<qv::testing::RecordingProcessControl>();
  options.clock = &clock;
  options.start_loop = false;
  qv::pure_ai::PureAIEngine engine(std::move(options));
  engine._loop_pass();  // binds the scope once
  const fs::path status = dir / "mailbox" / "status.json";
  const fs::path runtime = engine.runtime_path();
  const qv::Json stored = qv::foundation::read_json_file(runtime);

  auto pass = [&] { engine._loop_pass(); };
  auto floor = [&] {
    qv::Json account = qv::foundation::read_json_file(status);
    benchmark::DoNotOptimize(account);
    qv::foundation::write_json_atomic(runtime.parent_path() / "floor_runtime.json", stored);
  };
  double pass_seconds = 0.0, floor_seconds = 0.0;
  bool pass_first = true;
  for (auto _ : state) {
    auto time = [](auto&& f) {
      const auto start = Clock::now();
      f();
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    if (pass_first) {
      pass_seconds += time(pass);
      floor_seconds += time(floor);
    } else {
      floor_seconds += time(floor);
      pass_seconds += time(pass);
    }
    pass_first = !pass_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pass_us"] = pass_seconds / n * 1e6;
  state.counters["floor_us"] = floor_seconds / n * 1e6;
  state.counters["ratio"] = floor_seconds > 0 ? pass_seconds / floor_seconds : 0.0;
}
BENCHMARK(BM_TraderIdlePass)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
