#include <string>

#include <benchmark/benchmark.h>

#include "foundation/atomic_file.h"
#include "foundation/json.h"
#include "support/temp_dir.h"

namespace {
using qv::Json;
namespace fd = qv::foundation;

// About 100 KB in the file form: a journal-like array of mixed records.
Json record(int i) {
  return Json::object({{"id", i},
                       {"symbol", "XAUUSD"},
                       {"备注", "止损后重新评估方向"},
                       {"price", 2650.25 + i * 0.01},
                       {"volume", 0.01 * (i % 7 + 1)},
                       {"closed", i % 2 == 0},
                       {"tags", Json::array({"ai1", "ladder"})}});
}

Json sample_100kb() {
  const std::size_t per_record = fd::to_json_text(Json::array({record(0)})).size();
  Json records = Json::array();
  for (int i = 0; i < static_cast<int>(100 * 1024 / per_record); ++i) records.push_back(record(i));
  return records;
}

void BM_WriteJsonAtomic100KB(benchmark::State& state) {
  const Json value = sample_100kb();
  qv::testing::TempDir dir;
  for (auto _ : state) fd::write_json_atomic(dir / "state.json", value);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(fd::to_json_text(value).size()));
}
BENCHMARK(BM_WriteJsonAtomic100KB);

void BM_ParseJson100KB(benchmark::State& state) {
  const std::string text = fd::to_json_text(sample_100kb());
  for (auto _ : state) benchmark::DoNotOptimize(fd::parse_json(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseJson100KB);

void BM_SerializeJson100KB(benchmark::State& state) {
  const Json value = sample_100kb();
  for (auto _ : state) benchmark::DoNotOptimize(fd::to_json_text(value));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(fd::to_json_text(value).size()));
}
BENCHMARK(BM_SerializeJson100KB);

// The same records as HTTP bodies and signed texts carry them: one line, non-ASCII escaped.
void BM_SerializeJsonAscii100KB(benchmark::State& state) {
  const Json value = sample_100kb();
  const fd::JsonForm form = fd::ascii_escaped(fd::kPythonJson);
  for (auto _ : state) benchmark::DoNotOptimize(fd::to_json_text(value, form));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(fd::to_json_text(value, form).size()));
}
BENCHMARK(BM_SerializeJsonAscii100KB);

}  // namespace
