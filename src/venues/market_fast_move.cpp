// The fast-move record of the newest M1 bars: how far and how directly price
// moved against the ranges of the bars before, and whether that blocks a
// martingale side.
#include "venues/market_features.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/numbers.h"
#include "venues/market_features_parts.h"

namespace qv::venues {

using foundation::py_round;
using namespace market_features_parts;

// ---------------------------------------------------------------- fast move

namespace {

struct Candle {
  double open, high, low, close;
};

Json unavailable_shock() {
  Json out = object_of(7);
  out["available"] = false;
  out["direction"] = "UNKNOWN";
  out["rapid_directional_move"] = false;
  out["reversal_risk"] = false;
  out["blocks_martingale"] = false;
  out["martingale_restricted_side"] = "NONE";
  out["reason"] = "M1数据不足，无法判断急速单边";
  return out;
}

std::optional<Candle> usable_candle(const Json& bar) {
  if (!bar.is_object()) return std::nullopt;
  double v[4];
  for (int k = 0; k < 4; ++k) {
    const Json* x = find_key(bar, kPriceNames[k]);
    std::optional<double> n = x ? finite_number(*x) : std::nullopt;
    if (!n) return std::nullopt;
    v[k] = *n;
  }
  if (v[1] < v[2]) return std::nullopt;
  return Candle{v[0], v[1], v[2], v[3]};
}

struct Move {
  double move, efficiency, range;
};
Move move_of(std::span<const Candle> w) {
  double path = 0.0, hi = w.front().high, lo = w.front().low;
  for (const Candle& c : w) {
    path += std::abs(c.close - c.open);
    hi = std::max(hi, c.high);
    lo = std::min(lo, c.low);
  }
  const double move = w.back().close - w.front().open;
  return {move, path == 0.0 ? 0.0 : std::abs(move) / path, hi - lo};
}

// Only the newest 5 usable bars and the 14 before them are ever read.
constexpr std::size_t kShockBars = 19;

Json shock_of_candles(std::span<const Candle> all);

}  // namespace

namespace market_features_parts {

// The fast-move record of bars already read: only a high below the low is unusable.
Json micro_shock_of(BarSpan m1) {
  std::vector<Candle> usable;
  for (auto it = m1.rbegin(); it != m1.rend() && usable.size() < kShockBars; ++it) {
    if (it->high >= it->low) usable.push_back({it->open, it->high, it->low, it->close});
  }
  std::reverse(usable.begin(), usable.end());
  return shock_of_candles(usable);
}

}  // namespace market_features_parts

Json micro_shock(const Json& m1_bars) {
  std::vector<Candle> usable;
  if (m1_bars.is_array()) {
    for (auto it = m1_bars.rbegin(); it != m1_bars.rend() && usable.size() < kShockBars; ++it) {
      if (std::optional<Candle> c = usable_candle(*it)) usable.push_back(*c);
    }
  }
  std::reverse(usable.begin(), usable.end());
  return shock_of_candles(usable);
}

namespace {

// Usable candles, oldest first.
Json shock_of_candles(std::span<const Candle> all) {
  const std::size_t n = all.size();
  if (n < 3) return unavailable_shock();

  std::span<const Candle> window = all.last(std::min<std::size_t>(5, n));
  std::span<const Candle> previous =
      n > 5 ? all.first(n - 5) : all.first(n - std::min<std::size_t>(3, n));
  previous = previous.last(std::min<std::size_t>(14, previous.size()));
  double range_sum = 0.0;
  for (const Candle& c : previous) range_sum += c.high - c.low;
  const double b = mean_of(range_sum, previous.size());

  const Candle& latest = all.back();
  const double price = std::max(std::abs(latest.close), 1e-9);
  const double body = latest.close - latest.open;
  const double latest_range = latest.high - latest.low;
  const Move m1 = move_of(all.last(1));
  const Move m3 = move_of(window.last(3));
  const Move m5 = move_of(window);

  const double direction_value = std::abs(m1.move) >= 0.55 * std::abs(m3.move) ? m1.move : m3.move;
  const int direction = sign_of(direction_value);
  std::size_t same = 0;
  for (const Candle& c : window.last(3))
    same += direction != 0 && sign_of(c.close - c.open) == direction;
  const double same_ratio = same / 3.0;

  const double displacement = b == 0.0 ? 0.0 : std::abs(m3.move) / b;
  const double one_bar = b == 0.0 ? 0.0 : std::max(std::abs(body), latest_range) / b;
  const double expansion = b == 0.0 ? 0.0 : latest_range / b;
  const double location = latest_range == 0.0 ? 0.5 : (latest.close - latest.low) / latest_range;
  const double floor_move = price * 0.0008;

  const bool rapid_one = std::abs(body) >= std::max(3.5 * b, floor_move);
  const bool rapid_multi =
      std::abs(m3.move) >= std::max(4.0 * b, 1.5 * floor_move) && m3.efficiency >= 0.62;
  const bool rapid = direction != 0 && (rapid_one || rapid_multi);
  const bool extended =
      displacement >= 6.0 || one_bar >= 8.0 || (expansion >= 4.0 && m3.efficiency >= 0.72);
  const bool reversal = rapid && (extended || (direction < 0 && location > 0.35) ||
                                  (direction > 0 && location < 0.65));
  const bool blocks = rapid && (displacement >= 8.0 || one_bar >= 10.0 ||
                                (std::abs(m5.move) >= std::max(7.0 * b, 2.0 * floor_move) &&
                                 m5.efficiency >= 0.7 && same_ratio >= 0.66));

  const double values[] = {m1.move, m3.move,      m5.move, m1.range,  m3.range, m5.range,
                           b,       displacement, one_bar, expansion, body,     location};
  for (double v : values) {
    if (!std::isfinite(v)) return unavailable_shock();
  }
  const std::string_view dir = direction_of(direction_value);
  Json out = object_of(25);
  out["available"] = true;
  out["window_1m"] = 1;
  out["window_3m"] = window.last(3).size();
  out["window_5m"] = window.size();
  out["net_displacement_1m"] = py_round(m1.move, 8);
  out["net_displacement_3m"] = py_round(m3.move, 8);
  out["net_displacement_5m"] = py_round(m5.move, 8);
  out["range_1m"] = py_round(m1.range, 8);
  out["range_3m"] = py_round(m3.range, 8);
  out["range_5m"] = py_round(m5.range, 8);
  out["baseline_atr"] = py_round(b, 8);
  out["displacement_atr_ratio"] = py_round(displacement, 4);
  out["one_bar_atr_ratio"] = py_round(one_bar, 4);
  out["range_expansion_ratio"] = py_round(expansion, 4);
  out["directional_efficiency_3m"] = py_round(m3.efficiency, 4);
  out["same_direction_ratio_3m"] = py_round(same_ratio, 4);
  out["last_candle_body"] = py_round(body, 8);
  out["last_candle_close_location"] = py_round(location, 4);
  out["direction"] = dir;
  out["rapid_directional_move"] = rapid;
  out["reversal_risk"] = reversal;
  out["blocks_martingale"] = blocks;
  out["martingale_restricted_side"] = rapid ? dir : "NONE";
  out["reason"] = rapid ? fmt::format("最近M1出现{}方向快速位移，优先防止同向马丁继续摊平", dir)
                        : std::string("最近M1未形成足够独立证据的急速单边");
  return out;
}

}  // namespace

}  // namespace qv::venues
