// Curve loading against the least work that reads the same numbers, a refresh
// after one appended row against a full load, and thinning for drawing.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/curve.h"
#include "paired.h"
#include "support/temp_dir.h"

namespace {

using qv::foundation::CurveStore;
namespace fs = std::filesystem;

constexpr int kRows = 50000;
constexpr double kNow = 1773115509.0;

std::string curve_row(double t, int i) {
  return fmt::format("{},1001,Broker-Live,USD,{:.8f},{:.8f},account_snapshot,unattributed,{}\r\n",
                     qv::foundation::format_time(t, 8 * 3600, "%Y.%m.%d %H:%M:%S"),
                     10000 + i * 0.01, 10000 + i * 0.01 - (i % 97),
                     qv::foundation::kMt5CurveDetail);
}

// One 50,000-row MT5 curve file, written once per process.
struct CurveFixture {
  qv::testing::TempDir dir;
  fs::path path = dir / "account_curve.csv";
  qv::foundation::ManualClock clock{kNow};
  CurveFixture() {
    std::string text =
        "time,login,server,currency,balance,equity,change_source,attribution_status,"
        "source_detail\r\n";
    for (int i = 0; i < kRows; ++i) text += curve_row(kNow - (kRows - i) * 10.0, i);
    qv::foundation::write_file_atomic(path, text);
  }
};

CurveFixture& fixture() {
  static CurveFixture instance;
  return instance;
}

CurveStore make_store(const fs::path& path, const qv::foundation::Clock& clock) {
  return CurveStore(1200, path, false, "Broker-Live|1001", clock);
}

// The least work a load does: read the bytes, split them into lines and the
// lines at their commas, and read balance and equity with std::from_chars.
std::size_t plain_number_loop(const fs::path& path, double& sum) {
  const std::string bytes = qv::foundation::read_file_bytes(path);
  std::string_view text(bytes);
  text.remove_prefix(std::min(text.size(), text.find('\n') + 1));  // the header
  std::size_t rows = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.size(), text.find('\n'));
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(text.size(), end + 1));
    std::size_t start = 0;
    for (int field = 0; field < 4; ++field) start = line.find(',', start) + 1;
    const std::size_t comma = line.find(',', start);
    const std::size_t next = line.find(',', comma + 1);
    double balance = 0, equity = 0;
    std::from_chars(line.data() + start, line.data() + comma, balance);
    std::from_chars(line.data() + comma + 1, line.data() + next, equity);
    sum += balance - equity;
    ++rows;
  }
  return rows;
}

// A full load of the file by a new store, over the plain loop above.
void BM_CurveLoadOverFromChars(benchmark::State& state) {
  auto& f = fixture();
  qv::bench::paired(
      state,
      [&] {
        CurveStore store = make_store(f.path, f.clock);
        benchmark::DoNotOptimize(store.refresh());
        if (store.points().size() != kRows) state.SkipWithError("rows lost");
      },
      [&] {
        double sum = 0;
        if (plain_number_loop(f.path, sum) != kRows) state.SkipWithError("rows lost");
        benchmark::DoNotOptimize(sum);
      });
  qv::bench::at_most(state, "ratio", 1.5);
}
BENCHMARK(BM_CurveLoadOverFromChars)->Unit(benchmark::kMillisecond);

// A store kept loaded refreshes after one row was appended (untimed, before
// each iteration), over a full load of the same file by a new store.
void BM_CurveRefreshAfterAppend(benchmark::State& state) {
  qv::testing::TempDir dir;
  const fs::path path = dir / "account_curve.csv";
  fs::copy_file(fixture().path, path);
  qv::foundation::ManualClock clock{kNow};
  CurveStore live = make_store(path, clock);
  live.refresh();
  int appended = 0;
  qv::bench::paired(
      state,
      [&] {
        if (!live.refresh()) state.SkipWithError("refresh missed the new row");
      },
      [&] {
        CurveStore store = make_store(path, clock);
        benchmark::DoNotOptimize(store.refresh());
        if (store.points().size() != static_cast<std::size_t>(kRows + appended)) {
          state.SkipWithError("rows lost");
        }
      },
      [&] {
        const std::string row = curve_row(kNow + appended * 10.0, kRows + appended);
        ++appended;
        std::FILE* file = std::fopen(path.c_str(), "ab");
        if (!file || std::fwrite(row.data(), 1, row.size(), file) != row.size()) {
          state.SkipWithError("append failed");
        }
        if (file) std::fclose(file);
      });
  // Reading only the appended bytes: under 2 % of a full load.
  qv::bench::at_most(state, "ratio", 0.02);
  if (live.points().size() != static_cast<std::size_t>(kRows + appended)) {
    state.SkipWithError("rows lost");
  }
}
BENCHMARK(BM_CurveRefreshAfterAppend)->Unit(benchmark::kMillisecond);

void BM_CurveRefreshUnchanged(benchmark::State& state) {
  auto& f = fixture();
  CurveStore store = make_store(f.path, f.clock);
  store.refresh();
  for (auto _ : state) benchmark::DoNotOptimize(store.refresh());
}
BENCHMARK(BM_CurveRefreshUnchanged);

void BM_CurveThinTo1200(benchmark::State& state) {
  auto& f = fixture();
  CurveStore store = make_store(f.path, f.clock);
  store.refresh();
  for (auto _ : state) {
    auto points = store.display_points("all");
    if (points.size() < 1000 || points.size() > 1201) state.SkipWithError("not thinned to 1,200");
    benchmark::DoNotOptimize(points);
  }
}
BENCHMARK(BM_CurveThinTo1200)->Unit(benchmark::kMillisecond);

}  // namespace
