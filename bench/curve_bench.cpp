// Curve refresh against the cost of reading the file's bytes, and thinning for drawing.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <chrono>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/curve.h"
#include "support/temp_dir.h"

namespace {

using qv::foundation::CurveStore;

constexpr int kRows = 50000;

// One 50,000-row MT5 curve file, written once per process.
struct CurveFixture {
  qv::testing::TempDir dir;
  std::filesystem::path path = dir / "account_curve.csv";
  qv::foundation::ManualClock clock{1773115509.0};
  CurveFixture() {
    CurveStore store(1200, path, false, "Broker-Live|1001", clock);
    std::string text =
        "time,login,server,currency,balance,equity,change_source,attribution_status,"
        "source_detail\r\n";
    for (int i = 0; i < kRows; ++i) {
      double t = 1773115509.0 - (kRows - i) * 10.0;
      text += fmt::format(
          "{},1001,Broker-Live,USD,{:.8f},{:.8f},account_snapshot,unattributed,{}\r\n",
          qv::foundation::format_time(t, 8 * 3600, "%Y.%m.%d %H:%M:%S"), 10000 + i * 0.01,
          10000 + i * 0.01 - (i % 97), qv::foundation::kMt5CurveDetail);
    }
    qv::foundation::write_file_atomic(path, text);
  }
};

CurveFixture& fixture() {
  static CurveFixture instance;
  return instance;
}

void BM_CurveReadBytes(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::foundation::read_file_bytes(f.path));
  }
}
BENCHMARK(BM_CurveReadBytes)->Unit(benchmark::kMillisecond);

void BM_CurveRefresh50k(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    CurveStore store(1200, f.path, false, "Broker-Live|1001", f.clock);
    benchmark::DoNotOptimize(store.refresh());
    if (store.points().size() != kRows) state.SkipWithError("rows lost");
  }
}
BENCHMARK(BM_CurveRefresh50k)->Unit(benchmark::kMillisecond);

// The two above in turn within each iteration, so that a busy machine slows
// both alike; "ratio" is the refresh time over the time to read the bytes.
void BM_CurveRefreshOverRead(benchmark::State& state) {
  auto& f = fixture();
  using Clock = std::chrono::steady_clock;
  Clock::duration read{}, refresh{};
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(qv::foundation::read_file_bytes(f.path));
    auto read_end = Clock::now();
    {
      CurveStore store(1200, f.path, false, "Broker-Live|1001", f.clock);
      benchmark::DoNotOptimize(store.refresh());
      if (store.points().size() != kRows) state.SkipWithError("rows lost");
    }
    auto refresh_end = Clock::now();
    read += read_end - start;
    refresh += refresh_end - read_end;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["read_ms"] = std::chrono::duration<double, std::milli>(read).count() / iterations;
  state.counters["refresh_ms"] =
      std::chrono::duration<double, std::milli>(refresh).count() / iterations;
  state.counters["ratio"] =
      std::chrono::duration<double>(refresh).count() / std::chrono::duration<double>(read).count();
}
BENCHMARK(BM_CurveRefreshOverRead)->Unit(benchmark::kMillisecond);

void BM_CurveRefreshUnchanged(benchmark::State& state) {
  auto& f = fixture();
  CurveStore store(1200, f.path, false, "Broker-Live|1001", f.clock);
  store.refresh();
  for (auto _ : state) benchmark::DoNotOptimize(store.refresh());
}
BENCHMARK(BM_CurveRefreshUnchanged);

void BM_CurveThinTo1200(benchmark::State& state) {
  auto& f = fixture();
  CurveStore store(1200, f.path, false, "Broker-Live|1001", f.clock);
  store.refresh();
  for (auto _ : state) {
    auto points = store.display_points("all");
    if (points.size() < 1000 || points.size() > 1201) state.SkipWithError("not thinned to 1,200");
    benchmark::DoNotOptimize(points);
  }
}
BENCHMARK(BM_CurveThinTo1200)->Unit(benchmark::kMillisecond);

}  // namespace
