// Loading a full config.json (every one of the 89 keys), as the main window does at start.
#include <benchmark/benchmark.h>

#include "foundation/atomic_file.h"
#include "foundation/config.h"
#include "support/temp_dir.h"

namespace {

using qv::foundation::Config;

void BM_ConfigLoadFull(benchmark::State& state) {
  qv::testing::TempDir dir;
  Config full;
  full.mt5_executable = "/opt/mt5/terminal64.exe";
  full.mt5_data_dir = "/opt/mt5/data";
  full.telegram_config = "private/telegram.json";
  full.martingale_ai_direction_mode = "双向";
  full.martingale_ai_trade_frequency = "高频";
  full.update_base_url = "https://updates.example/quorvantis";
  qv::foundation::write_json_atomic(dir / "config.json", full.to_json());
  for (auto _ : state) {
    Config loaded = Config::load(dir.path());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_ConfigLoadFull);

void BM_ConfigGetByName(benchmark::State& state) {
  Config config;
  for (auto _ : state) {
    for (std::string_view name : Config::field_names()) benchmark::DoNotOptimize(config.get(name));
  }
}
BENCHMARK(BM_ConfigGetByName);

}  // namespace
