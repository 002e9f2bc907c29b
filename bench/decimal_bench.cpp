#include <string>

#include <benchmark/benchmark.h>

#include "foundation/decimal.h"

namespace qv::foundation {
namespace {

void BM_DecimalSnapPriceToTick(benchmark::State& state) {
  const Decimal price = Decimal::from_string("2650.037");
  const Decimal tick = Decimal::from_string("0.01");
  for (auto _ : state) {
    benchmark::DoNotOptimize(price.snap_to_step(tick, Rounding::Floor));
  }
}
BENCHMARK(BM_DecimalSnapPriceToTick);

void BM_DecimalParse(benchmark::State& state) {
  const std::string text = "2650.037";
  for (auto _ : state) {
    benchmark::DoNotOptimize(Decimal::from_string(text));
  }
}
BENCHMARK(BM_DecimalParse);

void BM_DecimalFormat(benchmark::State& state) {
  const Decimal price = Decimal::from_string("2650.03");
  for (auto _ : state) {
    benchmark::DoNotOptimize(price.to_string());
    benchmark::DoNotOptimize(price.to_fixed());
  }
}
BENCHMARK(BM_DecimalFormat);

void BM_DecimalFromDouble(benchmark::State& state) {
  double value = 2650.037;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Decimal::from_double(value));
  }
}
BENCHMARK(BM_DecimalFromDouble);

}  // namespace
}  // namespace qv::foundation
