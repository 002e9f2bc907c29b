/*
 * Turns one seeded M1 price path into a complete JSON snapshot. make_market_snapshot sizes the
 * path for the longest timeframe, m1_path draws it bar by bar, and aggregate folds its tail into
 * the higher timeframes, so their bars agree with the M1 bars beneath them. The draws share one
 * generator, which makes their order part of the result: one more draw in the loop shifts the bars
 * after it. The layout functions work on the finished JSON, and the order flow has a generator of
 * its own.
 */
#include "support/market_fixtures.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "foundation/numbers.h"

namespace qv::testing {
namespace {

constexpr std::array<std::string_view, 6> kNames{"m1", "m5", "m15", "h1", "h4", "d1"};
// Index k means the same timeframe here, in kNames and in MarketFixtureOptions::counts, so the
// three change together.
constexpr std::array<long long, 6> kMinutes{1, 5, 15, 60, 240, 1440};

struct RawBar {
  long long time;
  double open, high, low, close, volume, delta;
};

// Nearest multiple of 10^-digits: exact IEEE operations only, and far cheaper than
// decimal rounding for the hundreds of thousands of prices of a long path.
double scale_of(int digits) {
  double scale = 1.0;
  for (int k = 0; k < digits; ++k) scale *= 10.0;
  return scale;
}
// Scales, rounds to an integer and scales back: 2650.126 at 2 digits becomes 265012.6, then
// 265013, then 2650.13.
double at_digits(double x, int digits) {
  const double scale = scale_of(digits);
  return std::nearbyint(x * scale) / scale;
}

// The M1 path: segments of range, trend or shock, pulled back towards the start
// price so that the higher timeframes stay in a plausible band.
std::vector<RawBar> m1_path(const MarketFixtureOptions& o, std::size_t minutes, SeededRandom& rng) {
  std::vector<RawBar> bars;
  bars.reserve(minutes);
  const double sigma = o.m1_volatility;
  double price = o.start_price;
  double drift = 0.0;
  std::size_t segment_left = 0;
  // Counts back so that the last bar, i = minutes - 1, opens exactly at newest_m1_time; with 3
  // minutes the bars open at -120, -60 and 0 seconds from it.
  const long long first = o.newest_m1_time - static_cast<long long>(minutes - 1) * 60;
  for (std::size_t i = 0; i < minutes; ++i) {
    if (segment_left == 0) {
      const std::size_t kind = rng.below(10);
      // Of ten equally likely kinds, 0-4 give a range of 30-119 bars, 5-8 a trend of 20-79 bars (6
      // and 8 up, 5 and 7 down) and 9 a shock of 2-5 bars. The odds apply to segments, not bars,
      // so shocks cover far less than a tenth of the path.
      if (kind < 5) {
        drift = 0.0;
        segment_left = 30 + rng.below(90);
      } else if (kind < 9) {
        drift = (kind % 2 == 0 ? 1 : -1) * sigma * (0.15 + 0.25 * rng.uniform());
        segment_left = 20 + rng.below(60);
      } else {
        drift = (rng.chance(0.5) ? 1 : -1) * sigma * (2.0 + 2.0 * rng.uniform());
        segment_left = 2 + rng.below(4);
      }
    }
    --segment_left;
    // Takes back 0.2% of the distance per bar: a price 10 above the start is pulled down by 0.02.
    const double pull = (o.start_price - price) * 0.002;
    const double open =
        at_digits(price + (rng.chance(0.05) ? sigma * 0.3 * rng.normal() : 0.0), o.digits);
    const double close = at_digits(open + drift + pull + sigma * rng.normal(), o.digits);
    // The wicks grow outward from the ends of the already rounded body, which keeps open and close
    // between low and high.
    const double high =
        at_digits(std::max(open, close) + sigma * 0.6 * std::abs(rng.normal()), o.digits);
    const double low =
        at_digits(std::min(open, close) - sigma * 0.6 * std::abs(rng.normal()), o.digits);
    // The body in units of sigma, so m1_volatility must not be zero. A body of one sigma doubles
    // the volume.
    const double move = std::abs(close - open) / sigma;
    double volume = std::floor((60.0 + 90.0 * rng.uniform()) * (1.0 + move));
    if (rng.chance(0.03)) volume *= 4;
    // Delta follows the body, with full lean from 3 sigma on, plus noise of up to a tenth of the
    // volume. With volume 200 and a rise of 1.5 sigma, lean is 0.5 and delta lands between 40 and
    // 80.
    const double lean = std::clamp((close - open) / (3.0 * sigma), -1.0, 1.0);
    const double delta = std::floor(volume * (0.6 * lean + 0.2 * (rng.uniform() - 0.5)));
    bars.push_back({first + static_cast<long long>(i) * 60, open, high, low, close, volume, delta});
    price = close;
  }
  return bars;
}

std::vector<RawBar> aggregate(const std::vector<RawBar>& m1, long long minutes) {
  std::vector<RawBar> out;
  const long long span = minutes * 60;
  for (const RawBar& b : m1) {
    // The second modulo keeps the remainder non-negative for times before the epoch: with a span
    // of 300, time 1000 falls in bucket 900 and -100 in bucket -300. Since a bar is compared with
    // the last bucket alone, the input must be in time order.
    const long long bucket = b.time - ((b.time % span) + span) % span;
    if (out.empty() || out.back().time != bucket) {
      out.push_back({bucket, b.open, b.high, b.low, b.close, b.volume, b.delta});
      continue;
    }
    RawBar& a = out.back();
    a.high = std::max(a.high, b.high);
    a.low = std::min(a.low, b.low);
    a.close = b.close;
    a.volume += b.volume;
    a.delta += b.delta;
  }
  return out;
}

Json bar_json(const RawBar& b, const MarketFixtureOptions& o) {
  Json bar = Json::object();
  bar["time"] = b.time;
  bar["open"] = b.open;
  bar["high"] = b.high;
  bar["low"] = b.low;
  bar["close"] = b.close;
  bar["volume"] = b.volume;
  if (o.with_delta) {
    bar["delta"] = b.delta;
    bar["delta_ratio"] = b.volume == 0 ? 0.0 : foundation::py_round(b.delta / b.volume, 4);
  }
  if (o.broker_offset_seconds != 0) {
    bar["time_source"] = b.time + o.broker_offset_seconds;
    bar["time_utc"] = b.time;
  }
  return bar;
}

Json symbol_rules(int digits) {
  const double tick = 1.0 / scale_of(digits);
  Json rules = Json::object();
  rules["tick_size"] = tick;
  rules["point"] = tick;
  rules["digits"] = digits;
  rules["stops_level_points"] = 0;
  rules["freeze_level_points"] = 0;
  rules["spread_points"] = 20;
  rules["volume_min"] = 0.01;
  rules["volume_max"] = 100.0;
  rules["volume_step"] = 0.01;
  rules["tick_value"] = 1.0;
  rules["tick_value_profit"] = 1.0;
  rules["tick_value_loss"] = 1.0;
  rules["calculated_tick_loss"] = 1.0;
  rules["contract_size"] = 100.0;
  return rules;
}

bool is_bar_key(std::string_view key) {
  return std::find(kNames.begin(), kNames.end(), key) != kNames.end();
}

}  // namespace

std::uint64_t SeededRandom::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double SeededRandom::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// Four uniforms sum to mean 2 and variance 4/12, so subtracting 2 and multiplying by sqrt(3) gives
// mean 0 and variance 1. Results stay within about 3.46 of zero, which bounds the size of a single
// price step.
double SeededRandom::normal() {
  double sum = 0.0;
  for (int k = 0; k < 4; ++k) sum += uniform();
  return (sum - 2.0) * 1.7320508075688772;  // unit variance
}

std::size_t SeededRandom::below(std::size_t n) { return n == 0 ? 0 : next() % n; }

Json make_market_snapshot(const MarketFixtureOptions& o, BarLayout layout) {
  SeededRandom rng(o.seed);
  std::size_t minutes = 1;
  for (std::size_t k = 0; k < kNames.size(); ++k) {
    // One bar more than requested, because the newest bucket may be partly filled. With the
    // default counts D1 decides the length: 46 * 1440 = 66240 minutes.
    minutes = std::max<std::size_t>(minutes, (o.counts[k] + 1) * kMinutes[k]);
  }
  const std::vector<RawBar> m1 = m1_path(o, minutes, rng);
  const double last = m1.back().close;
  // The same 20 points that symbol_rules reports as spread_points: 0.20 at 2 digits.
  const double spread = 20.0 / scale_of(o.digits);

  Json snap = Json::object();
  snap["symbol"] = o.symbol;
  snap["bid"] = at_digits(last, o.digits);
  snap["ask"] = at_digits(last + spread, o.digits);
  // The 42 seconds recur in heartbeat_utc and latest_bar_age_seconds; change them together to keep
  // the snapshot consistent.
  snap["timestamp"] = o.newest_m1_time + 42;
  if (o.broker_offset_seconds != 0) snap["broker_utc_offset_seconds"] = o.broker_offset_seconds;
  snap["source"] = o.with_delta ? "binance" : "MT5 Broker";
  for (std::size_t k = 0; k < kNames.size(); ++k) {
    // Only the tail that holds the wanted bars (and one partial bucket) is aggregated.
    const std::size_t tail =
        std::min(m1.size(), (o.counts[k] + 1) * static_cast<std::size_t>(kMinutes[k]));
    std::vector<RawBar> bars =
        k == 0 ? m1 : aggregate(std::vector<RawBar>(m1.end() - tail, m1.end()), kMinutes[k]);
    // Drops the surplus oldest bars, including a first bucket cut off by the tail. For 200 M5 bars
    // the tail of 1005 minutes touches 201 or 202 buckets, and the oldest one or two go. A count
    // of 0 leaves an empty list.
    const std::size_t from = bars.size() > o.counts[k] ? bars.size() - o.counts[k] : 0;
    Json list = Json::array();
    for (std::size_t i = from; i < bars.size(); ++i) list.push_back(bar_json(bars[i], o));
    snap[std::string(kNames[k])] = std::move(list);
  }
  snap["symbol_rules"] = symbol_rules(o.digits);
  snap["quote_age_seconds"] = 0.4;
  if (o.broker_offset_seconds != 0) {
    Json normalization = Json::object();
    normalization["source"] = "broker_server_epoch";
    normalization["broker_utc_offset_seconds"] = o.broker_offset_seconds;
    normalization["heartbeat_utc"] = o.newest_m1_time + 42;
    snap["time_normalization"] = std::move(normalization);
  }
  snap["latest_bar_age_seconds"] = 42;
  snap["bar_clock_skew_seconds"] = 0;
  return layout == BarLayout::Nested ? to_nested_layout(snap) : snap;
}

// Collects bar lists from the top level only and drops an existing `timeframes`, so a snapshot
// that is already nested would lose its bars here.
Json to_nested_layout(const Json& top) {
  Json out = Json::object();
  Json frames = Json::object();
  for (auto it = top.begin(); it != top.end(); ++it) {
    if (is_bar_key(it.key()))
      frames[it.key()] = it.value();
    else if (it.key() != "timeframes")
      out[it.key()] = it.value();
  }
  out["timeframes"] = std::move(frames);
  return out;
}

// Lifts whatever `timeframes` holds, whether or not kNames lists it, and appends it after the
// other keys. A `timeframes` that is not an object is dropped.
Json to_top_level_layout(const Json& nested) {
  Json out = Json::object();
  for (auto it = nested.begin(); it != nested.end(); ++it) {
    if (it.key() != "timeframes") out[it.key()] = it.value();
  }
  if (auto frames = nested.find("timeframes"); frames != nested.end() && frames->is_object()) {
    for (auto it = frames->begin(); it != frames->end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

Json make_external_order_flow(const Json& snapshot, std::uint64_t seed,
                              const std::vector<std::string>& timeframes) {
  SeededRandom rng(seed);
  // Accepts either layout: without a `timeframes` object the bar lists are looked up at the top
  // level.
  const Json* frames = snapshot.contains("timeframes") && snapshot["timeframes"].is_object()
                           ? &snapshot["timeframes"]
                           : &snapshot;
  Json flow = Json::object();
  flow["source"] = "binance_futures_klines";
  flow["symbol"] = "XAUUSDT";
  flow["usage"] = "time_aligned_taker_delta";
  Json per_frame = Json::object();
  for (const std::string& name : timeframes) {
    if (!frames->contains(name) || !(*frames)[name].is_array()) continue;
    Json evidence = Json::array();
    for (const Json& bar : (*frames)[name]) {
      if (!rng.chance(0.5)) continue;
      // Whole numbers from -100 to 99; divided by 400 below, -37 gives a ratio of -0.0925.
      const double delta = std::floor(200.0 * (rng.uniform() - 0.5));
      Json e = Json::object();
      e["mt5_bar_time"] = bar["time"];
      e[rng.chance(0.5) ? "external_delta" : "binance_delta"] = delta;
      e["delta_ratio"] = foundation::py_round(delta / 400.0, 4);
      evidence.push_back(std::move(e));
    }
    Json entry = Json::object();
    entry["bars"] = std::move(evidence);
    per_frame[name] = std::move(entry);
  }
  flow["timeframes"] = std::move(per_frame);
  return flow;
}

}  // namespace qv::testing
