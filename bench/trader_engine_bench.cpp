// One idle pass of the trader engine's loop (active-mode check, status read,
// own-view counts, state save that finds nothing changed) against its floor:
// the reads the pass must make, each once. active_mode.json and status.json
// are read and parsed, status.json's age is looked up, and the remembered
// account and runtime.json are looked at (the first is rewritten when it has
// gone, the second when it is not as our last write left it). An unchanged
// runtime.json is not rewritten, so the floor makes no write. The target is on
// `ratio` (pass / floor).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "paired.h"
#include "pure_ai/engine.h"
#include "venues/mt5_bridge.h"
#include "support/fake_mt5_service.h"
#include "support/recording_process_control.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;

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
  const fs::path active_mode = root / "data" / "active_mode.json";
  const fs::path status = dir / "mailbox" / "status.json";
  const fs::path remembered = root / "data" / "last_mt5_account.json";
  const fs::path runtime = engine.runtime_path();
  const auto written = fs::last_write_time(runtime);
  qv::bench::paired(
      state, [&] { engine._loop_pass(); },
      [&] {
        benchmark::DoNotOptimize(qv::foundation::read_json_file(active_mode));
        struct stat info {};
        for (const fs::path* looked_at : {&status, &remembered, &runtime})
          benchmark::DoNotOptimize(::stat(looked_at->c_str(), &info));
        benchmark::DoNotOptimize(qv::foundation::read_json_file(status));
      });
  qv::bench::at_most(state, "ratio", 2.0);
  // The floor holds no write only while the pass makes none.
  if (fs::last_write_time(runtime) != written) state.SkipWithError("the idle pass wrote runtime.json");
}
BENCHMARK(BM_TraderIdlePass)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
