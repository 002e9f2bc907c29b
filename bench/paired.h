#pragma once
// A piece of work timed against its floor (the least work that does the same
// job) in one benchmark: every side runs once in each iteration, and the order
// rotates from one iteration to the next (two sides alternate), so a machine
// busy with other work slows all sides alike and cannot tilt their ratio.
//
//   qv::bench::paired(state, [&] { load(); }, [&] { plain_loop(); });
//
// gives the counters "work_us" and "floor_us" (mean microseconds per
// iteration) and "ratio" (work over floor). For more sides, time_sides returns
// each side's seconds and ratio() sets a counter of any two of them.
//
// A benchmark's target is set beside it with at_most(), and nowhere else:
// scripts/bench.sh reads it from the run's JSON and fails the run on a miss.
#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

#include <benchmark/benchmark.h>

namespace qv::bench {

// Runs before the sides of every iteration, outside their times.
struct NoSetup {
  void operator()() const {}
};

namespace detail {

template <typename Side>
void time_one(std::chrono::steady_clock::duration& spent, Side& side) {
  const auto start = std::chrono::steady_clock::now();
  side();
  spent += std::chrono::steady_clock::now() - start;
}

template <typename Sides, std::size_t... I>
void run_side(std::size_t which, Sides& sides,
              std::array<std::chrono::steady_clock::duration, sizeof...(I)>& spent,
              std::index_sequence<I...>) {
  ((which == I ? time_one(spent[I], std::get<I>(sides)) : void()), ...);
}

}  // namespace detail

// The total seconds of each side over all iterations, in the order given.
template <typename Setup, typename... Sides>
std::array<double, sizeof...(Sides)> time_sides_after(benchmark::State& state, Setup&& setup,
                                                      Sides&&... sides) {
  constexpr std::size_t kSides = sizeof...(Sides);
  static_assert(kSides >= 2, "a ratio needs two sides");
  std::tuple<Sides&...> all(sides...);
  std::array<std::chrono::steady_clock::duration, kSides> spent{};
  std::size_t first = 0;
  for (auto _ : state) {
    setup();
    for (std::size_t k = 0; k < kSides; ++k) {
      detail::run_side((first + k) % kSides, all, spent, std::index_sequence_for<Sides...>{});
    }
    first = (first + 1) % kSides;
  }
  std::array<double, kSides> seconds{};
  for (std::size_t k = 0; k < kSides; ++k) {
    seconds[k] = std::chrono::duration<double>(spent[k]).count();
  }
  return seconds;
}

template <typename... Sides>
std::array<double, sizeof...(Sides)> time_sides(benchmark::State& state, Sides&&... sides) {
  return time_sides_after(state, NoSetup{}, std::forward<Sides>(sides)...);
}

// The mean microseconds per iteration of a side's total seconds, as a counter.
inline void mean_us(benchmark::State& state, const std::string& name, double seconds) {
  const double iterations = state.iterations() ? static_cast<double>(state.iterations()) : 1.0;
  state.counters[name] = seconds * 1e6 / iterations;
}

// The ratio of two sides' total seconds, as a counter (0 when the floor took no time).
inline void ratio(benchmark::State& state, const std::string& name, double work, double floor) {
  state.counters[name] = floor > 0 ? work / floor : 0.0;
}

// The target of a counter: the run misses it when the counter reads more than
// `most`. Reported as the counter "<name>_at_most".
inline void at_most(benchmark::State& state, const std::string& name, double most) {
  state.counters[name + "_at_most"] = most;
}

// One work against one floor; Setup runs first in every iteration, untimed.
template <typename Work, typename Floor, typename Setup = NoSetup>
void paired(benchmark::State& state, Work&& work, Floor&& floor, Setup&& setup = {}) {
  auto [work_s, floor_s] = time_sides_after(state, setup, work, floor);
  mean_us(state, "work_us", work_s);
  mean_us(state, "floor_us", floor_s);
  ratio(state, "ratio", work_s, floor_s);
}

}  // namespace qv::bench
