#pragma once
// Deterministic market snapshots for tests and benchmarks: a seeded M1 price path
// (ranges, trends and the odd shock) aggregated into M5 ... D1, delivered in the
// MT5 layout (bar lists at the top level) or the exchange layout (under
// `timeframes`), optionally as the bridge client hands it on for a broker whose
// clock runs ahead of UTC. The same options give the same snapshot on every
// platform: the generator uses only integer arithmetic and + - * / on doubles.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace qv::testing {

// splitmix64: small, fast and identical everywhere.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  double uniform();                  // [0, 1)
  double normal();                   // about N(0, 1): scaled Irwin-Hall of 4 uniforms
  std::size_t below(std::size_t n);  // [0, n)
  bool chance(double p) { return uniform() < p; }

 private:
  std::uint64_t state_;
};

enum class BarLayout { TopLevel, Nested };

struct MarketFixtureOptions {
  std::uint64_t seed = 1;
  std::string symbol = "XAUUSD";
  double start_price = 2650.0;
  double m1_volatility = 0.35;  // typical M1 close-to-close move, price units
  int digits = 2;
  // Open time (UTC epoch seconds) of the newest M1 bar, which is still forming.
  long long newest_m1_time = 1767225540;
  // Bars per timeframe m1, m5, m15, h1, h4, d1.
  std::array<std::size_t, 6> counts{240, 200, 200, 200, 90, 45};
  bool with_delta = false;  // venue taker delta and delta_ratio on every bar
  // Non-zero: the snapshot as the bridge client hands it on for a broker whose
  // clock runs this far ahead of UTC (bar `time` in UTC, `time_source` as
  // delivered, `time_utc`, and the time-normalisation keys).
  long long broker_offset_seconds = 0;
};

// The default analysis windows: M1 240, M5/M15/H1 200, H4 90, D1 45.
inline constexpr std::array<std::size_t, 6> kDefaultWindows{240, 200, 200, 200, 90, 45};

Json make_market_snapshot(const MarketFixtureOptions& options,
                          BarLayout layout = BarLayout::TopLevel);

// Moves the bar lists m1 ... d1 between the two layouts; other keys keep their order.
Json to_nested_layout(const Json& top_level_snapshot);
Json to_top_level_layout(const Json& nested_snapshot);

// Time-aligned external order flow (the `external_time_aligned_order_flow`
// object) for `timeframes` of a snapshot: evidence for about every other bar,
// keyed by the bar's time; half the evidence uses `binance_delta`.
Json make_external_order_flow(const Json& snapshot, std::uint64_t seed,
                              const std::vector<std::string>& timeframes = {"m1", "m5"});

}  // namespace qv::testing
