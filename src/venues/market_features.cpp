#include "venues/market_features.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "foundation/numbers.h"
#include "foundation/values.h"
#include "venues/market_features_parts.h"

namespace qv::venues {

using namespace market_features_parts;

namespace {

using foundation::py_round;

constexpr std::array<std::size_t, 6> kRecentBars{120, 72, 48, 24, 12, 7};

// A finite number from a JSON number or numeric text. Bars are read through here
// hundreds of times per summary, so JSON numbers take the short way.
bool finite_value(const Json& v, double& out) {
  if (const auto* x = v.get_ptr<const Json::number_float_t*>()) {
    out = *x;
  } else if (const auto* i = v.get_ptr<const Json::number_integer_t*>()) {
    out = static_cast<double>(*i);
  } else if (const auto* u = v.get_ptr<const Json::number_unsigned_t*>()) {
    out = static_cast<double>(*u);
  } else if (v.is_string()) {
    std::optional<double> text = foundation::read_number(v);
    if (!text) return false;
    out = *text;
  } else {
    return false;
  }
  return std::isfinite(out);
}

[[noreturn]] void bad_bar(std::string_view timeframe, std::size_t index, std::string_view what) {
  throw MarketDataError(fmt::format(
      "行情数据无效：{}第{}根K线{}",
      timeframe.empty() ? std::string() : std::string(timeframe) + " ", index + 1, what));
}

// The bar behind a FeatureBar: a JSON object or a snapshot record, read alike.
const Json* bar_key(const FeatureBar& b, std::string_view key) {
  return b.record != nullptr ? find_key(b.record->extra, key) : find_key(*b.source, key);
}
Json bar_json(const FeatureBar& b) { return b.record != nullptr ? b.record->to_json() : *b.source; }
bool has_time(const FeatureBar& b) {
  return b.record != nullptr || (b.time != nullptr && finite_number(*b.time));
}
Json bar_time(const FeatureBar& b) { return b.record != nullptr ? Json(b.record->time) : *b.time; }

}  // namespace

namespace market_features_parts {

int timeframe_index(std::string_view name) {
  for (std::size_t i = 0; i < kTimeframes.size(); ++i) {
    if (kTimeframes[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::optional<double> finite_number(const Json& v) {
  double x;
  if (!finite_value(v, x)) return std::nullopt;
  return x;
}

// Objects that receive whole feature records are sized first, so they are
// allocated once.
Json object_of(std::size_t keys) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(keys);
  return out;
}

// Every number written into a record passes here: an overflow from absurd prices
// is invalid data, never an Infinity token in an AI payload.
double checked(double x) {
  if (!std::isfinite(x)) throw MarketDataError("行情数据无效：计算结果不是有限数值");
  return x;
}
Json rounded(double x, int decimals) { return py_round(checked(x), decimals); }

const Json* find_key(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

double record_number(const Json& record, std::string_view key, double fallback) {
  const Json* v = find_key(record, key);
  if (v == nullptr) return fallback;
  return finite_number(*v).value_or(fallback);
}

double mean_of(double sum, std::size_t count) { return count == 0 ? 0.0 : sum / count; }

// Sign of a move: +1, -1 or 0.
int sign_of(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

std::string_view direction_of(double x) { return x > 0 ? "LONG" : (x < 0 ? "SHORT" : "NONE"); }

BarSpan last_bars(BarSpan bars, std::size_t n) { return bars.last(std::min(n, bars.size())); }

Extremes extremes(BarSpan bars) {
  Extremes e{bars.front().high, bars.front().low};
  for (const FeatureBar& b : bars) {
    e.high = std::max(e.high, b.high);
    e.low = std::min(e.low, b.low);
  }
  return e;
}

}  // namespace market_features_parts

// ---------------------------------------------------------------- bar reading

namespace {

// Why an entry of a bar list does not read; its text follows the bar's number.
enum class BarFault { none, not_object, open, high, low, close, volume, delta };

std::string fault_text(BarFault fault) {
  switch (fault) {
    case BarFault::not_object:
      return "不是对象";
    case BarFault::volume:
      return "的 volume 不是有效数值";
    case BarFault::delta:
      return "的 delta 不是有效数值";
    default:
      return fmt::format("缺少有效数值 {}",
                         kPriceNames[static_cast<int>(fault) - static_cast<int>(BarFault::open)]);
  }
}

constexpr BarFault kPriceFaults[4] = {BarFault::open, BarFault::high, BarFault::low, BarFault::close};

// One entry of a bar list into `bar`.
BarFault read_entry(const Json& entry, FeatureBar& bar) {
  if (!entry.is_object()) return BarFault::not_object;
  bar.source = &entry;
  const Json* prices[4] = {nullptr, nullptr, nullptr, nullptr};
  const Json* volume = nullptr;
  const Json* delta = nullptr;
  // One pass over the keys: a bar has few of them and lookups are linear anyway.
  for (const auto& [key, value] : entry.get_ref<const Json::object_t&>()) {
    switch (key.size()) {
      case 3:
        if (key == "low") prices[2] = &value;
        break;
      case 4:
        if (key == "open")
          prices[0] = &value;
        else if (key == "high")
          prices[1] = &value;
        else if (key == "time" && !value.is_null())
          bar.time = &value;
        break;
      case 5:
        if (key == "close")
          prices[3] = &value;
        else if (key == "delta")
          delta = &value;
        break;
      case 6:
        if (key == "volume") volume = &value;
        break;
      default:
        break;
    }
  }
  double values[4];
  for (int k = 0; k < 4; ++k) {
    if (prices[k] == nullptr || !finite_value(*prices[k], values[k])) return kPriceFaults[k];
  }
  bar.open = values[0];
  bar.high = values[1];
  bar.low = values[2];
  bar.close = values[3];
  if (volume != nullptr && !volume->is_null() && !finite_value(*volume, bar.volume)) {
    return BarFault::volume;
  }
  if (delta != nullptr) {
    bar.has_delta = true;
    if (!delta->is_null() && !finite_value(*delta, bar.delta)) return BarFault::delta;
  }
  return BarFault::none;
}

BarFault read_entry(const PriceBar& p, FeatureBar& bar) {
  bar.record = &p;
  const double values[4] = {p.open, p.high, p.low, p.close};
  for (int k = 0; k < 4; ++k) {
    if (!std::isfinite(values[k])) return kPriceFaults[k];
  }
  bar.open = p.open;
  bar.high = p.high;
  bar.low = p.low;
  bar.close = p.close;
  if (!std::isfinite(p.volume)) return BarFault::volume;
  bar.volume = p.volume;
  if (const Json* delta = find_key(p.extra, "delta")) {
    bar.has_delta = true;
    if (!delta->is_null() && !finite_value(*delta, bar.delta)) return BarFault::delta;
  }
  return BarFault::none;
}

template <typename List>
std::vector<FeatureBar> read_entries(const List& bars, std::string_view timeframe,
                                     UnreadableBar unreadable) {
  std::vector<FeatureBar> out;
  out.reserve(bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) {
    FeatureBar& bar = out.emplace_back();
    if (const BarFault fault = read_entry(bars[i], bar); fault != BarFault::none) {
      if (unreadable == UnreadableBar::refuse) bad_bar(timeframe, i, fault_text(fault));
      out.pop_back();
    }
  }
  return out;
}

}  // namespace

std::vector<FeatureBar> read_feature_bars(const Json& bars, std::string_view timeframe,
                                          UnreadableBar unreadable) {
  if (!bars.is_array()) return {};
  return read_entries(bars, timeframe, unreadable);
}

std::vector<FeatureBar> read_feature_bars(const std::vector<PriceBar>& bars,
                                          std::string_view timeframe, UnreadableBar unreadable) {
  return read_entries(bars, timeframe, unreadable);
}

const Json& frame_bars(const Json& market, std::string_view timeframe) {
  static const Json kNone = Json::array();
  for (const Json* frames : {find_key(market, "timeframes"), &market}) {
    if (frames == nullptr) continue;
    if (const Json* bars = find_key(*frames, timeframe); bars != nullptr && bars->is_array()) return *bars;
  }
  return kNone;
}

// ---------------------------------------------------------------- measurements

namespace {
double true_range(const FeatureBar& previous, const FeatureBar& bar) {
  return std::max({bar.high - bar.low, std::abs(bar.high - previous.close), std::abs(bar.low - previous.close)});
}
}  // namespace

double atr(BarSpan bars, int period) {
  if (bars.size() < 2 || period < 1) return 0.0;
  BarSpan w = last_bars(bars, static_cast<std::size_t>(period) + 1);
  double sum = 0.0;
  for (std::size_t k = 1; k < w.size(); ++k) sum += true_range(w[k - 1], w[k]);
  return sum / static_cast<double>(w.size() - 1);
}

std::vector<double> true_ranges(BarSpan bars, std::size_t count) {
  std::vector<double> out;
  if (bars.size() < 2) return out;
  BarSpan w = last_bars(bars, count + 1);
  out.reserve(w.size() - 1);
  for (std::size_t k = 1; k < w.size(); ++k) out.push_back(true_range(w[k - 1], w[k]));
  return out;
}

SwingPivots pivots(BarSpan bars, int window, std::string_view timeframe) {
  SwingPivots out;
  const std::size_t w = static_cast<std::size_t>(std::max(window, 0));
  for (std::size_t i = w; i + w < bars.size(); ++i) {
    double hi = bars[i - w].high, lo = bars[i - w].low;
    for (std::size_t k = i - w + 1; k <= i + w; ++k) {
      hi = std::max(hi, bars[k].high);
      lo = std::min(lo, bars[k].low);
    }
    const bool is_high = bars[i].high == hi;
    const bool is_low = bars[i].low == lo;
    if (!is_high && !is_low) continue;
    if (!has_time(bars[i])) bad_bar(timeframe, i, "是摆动点但缺少有效 time");
    if (is_high) out.highs.push_back({i, bars[i].high});
    if (is_low) out.lows.push_back({i, bars[i].low});
  }
  return out;
}

std::vector<VolumeZone> volume_zones(BarSpan bars, double current, double max_distance, int bins) {
  BarSpan sample = last_bars(bars, 500);
  if (sample.empty() || bins < 1) return {};
  const Extremes e = extremes(sample);
  if (!(e.high > e.low)) return {};
  const double width = (e.high - e.low) / bins;
  std::vector<double> volume(bins, 0.0);
  std::vector<int> touches(bins, 0);
  for (const FeatureBar& b : sample) {
    const double typical = (b.high + b.low + b.close) / 3.0;
    const double slot = std::floor((typical - e.low) / width);
    int bin = 0;
    if (slot >= bins - 1)
      bin = bins - 1;
    else if (slot > 0)
      bin = static_cast<int>(slot);
    volume[bin] += b.volume;
    touches[bin] += 1;
  }
  double total = 0.0;
  for (double v : volume) total += v;
  if (total == 0.0) total = 1.0;
  std::vector<int> eligible;
  for (int bin = 0; bin < bins; ++bin) {
    const double lower = e.low + bin * width;
    const double upper = e.low + (bin + 1) * width;
    if (upper >= current - max_distance && lower <= current + max_distance) eligible.push_back(bin);
  }
  std::stable_sort(eligible.begin(), eligible.end(),
                   [&](int a, int b) { return volume[a] > volume[b]; });
  if (eligible.size() > 6) eligible.resize(6);
  std::vector<VolumeZone> out;
  for (int bin : eligible) {
    out.push_back(
        {e.low + bin * width, e.low + (bin + 1) * width, volume[bin] / total, touches[bin]});
  }
  return out;
}

Json window_summary(BarSpan bars, std::size_t n) {
  BarSpan w = last_bars(bars, n);
  Json out = object_of(14);
  if (w.empty()) return out;
  const Extremes e = extremes(w);
  double body_path = 0.0, volume = 0.0, delta = 0.0;
  std::size_t up = 0;
  bool delta_available = false;
  for (const FeatureBar& b : w) {
    body_path += std::abs(b.close - b.open);
    volume += b.volume;
    delta += b.delta;
    delta_available = delta_available || b.has_delta;
    if (b.close > b.open) ++up;
  }
  const double start = w.front().open, end = w.back().close;
  out["bars"] = w.size();
  out["start_open"] = checked(start);
  out["end_close"] = checked(end);
  out["high"] = checked(e.high);
  out["low"] = checked(e.low);
  out["high_low_range_price_units"] = checked(e.high - e.low);
  out["net_displacement_price_units"] = checked(end - start);
  out["directional_efficiency"] =
      checked(body_path == 0.0 ? 0.0 : std::abs(end - start) / body_path);
  out["close_location_in_range"] =
      checked(e.high == e.low ? 0.5 : (end - e.low) / (e.high - e.low));
  out["up_close_ratio"] = static_cast<double>(up) / w.size();
  out["total_volume"] = checked(volume);
  out["delta_available"] = delta_available;
  out["cumulative_delta"] = delta_available ? Json(checked(delta)) : Json(nullptr);
  out["delta_ratio"] =
      delta_available && volume != 0.0 ? Json(checked(delta / volume)) : Json(nullptr);
  return out;
}

Json regime_metrics(BarSpan bars, std::size_t n) {
  BarSpan w = last_bars(bars, n);
  Json out = object_of(6);
  if (w.size() < 6) return out;
  const std::size_t count = w.size();

  double path = 0.0, overlap_sum = 0.0;
  std::vector<int> signs;
  for (std::size_t k = 1; k < count; ++k) {
    const FeatureBar& a = w[k - 1];
    const FeatureBar& b = w[k];
    path += std::abs(b.close - a.close);
    const double overlap = std::max(0.0, std::min(a.high, b.high) - std::max(a.low, b.low));
    const double smaller = std::min(a.high - a.low, b.high - b.low);
    overlap_sum += smaller > 0 ? overlap / smaller : 0.0;
    if (const int s = sign_of(b.close - a.close); s != 0) signs.push_back(s);
  }
  const double efficiency = path == 0.0 ? 0.0 : std::abs(w.back().close - w.front().close) / path;
  std::size_t alternations = 0;
  for (std::size_t k = 1; k < signs.size(); ++k) alternations += signs[k] != signs[k - 1];
  const double alternation = static_cast<double>(alternations) /
                             std::max<std::size_t>(1, signs.size() ? signs.size() - 1 : 0);

  const std::size_t recent_count = std::min<std::size_t>(5, std::max<std::size_t>(2, count / 4));
  double baseline_sum = 0.0, recent_sum = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    (k + recent_count < count ? baseline_sum : recent_sum) += w[k].high - w[k].low;
  }
  const std::size_t baseline_count = count - recent_count;
  const double baseline_mean = mean_of(baseline_sum, baseline_count);
  const double expansion = baseline_count == 0 || baseline_mean == 0.0
                               ? 1.0
                               : mean_of(recent_sum, recent_count) / baseline_mean;
  const Extremes e = extremes(w);
  const double location = e.high == e.low ? 0.5 : (w.back().close - e.low) / (e.high - e.low);

  out["bars"] = count;
  out["close_path_efficiency"] = rounded(efficiency, 4);
  out["average_consecutive_range_overlap"] = rounded(overlap_sum / (count - 1), 4);
  out["close_direction_alternation_ratio"] = rounded(alternation, 4);
  out["recent_range_expansion_ratio"] = rounded(expansion, 4);
  out["close_location_in_window"] = rounded(location, 4);
  return out;
}

namespace {

Json unavailable_pressure() {
  Json out = object_of(5);
  out["available"] = false;
  out["direction"] = "NONE";
  out["efficiency"] = 0.0;
  out["displacement_atr"] = 0.0;
  out["same_direction_ratio"] = 0.0;
  return out;
}

}  // namespace

Json frame_pressure(const Json& record, int bar_count) {
  const Json* recent = find_key(record, "recent_bars");
  if (recent == nullptr || !recent->is_array()) return unavailable_pressure();
  std::vector<const Json*> rows;
  for (const Json& row : *recent) {
    if (row.is_object()) rows.push_back(&row);
  }
  const std::size_t keep = static_cast<std::size_t>(std::max(2, bar_count));
  if (rows.size() > keep) rows.erase(rows.begin(), rows.end() - keep);
  if (rows.size() < 2) return unavailable_pressure();

  double atr_value = 0.0;
  if (const Json* a = find_key(record, "atr14")) {
    std::optional<double> x = finite_number(*a);
    if (!x) return unavailable_pressure();
    atr_value = *x;
  }
  std::vector<double> bodies;
  double start = 0.0, end = 0.0, path = 0.0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Json* o = find_key(*rows[k], "open");
    const Json* c = find_key(*rows[k], "close");
    std::optional<double> open = o ? finite_number(*o) : std::nullopt;
    std::optional<double> close = c ? finite_number(*c) : std::nullopt;
    if (!open || !close) return unavailable_pressure();
    if (k == 0) start = *open;
    end = *close;
    bodies.push_back(*close - *open);
    path += std::abs(*close - *open);
  }
  const double net = end - start;
  const int direction = sign_of(net);
  std::size_t same = 0;
  for (double body : bodies) same += direction != 0 && sign_of(body) == direction;
  const double efficiency = path == 0.0 ? 0.0 : std::abs(net) / path;
  const double displacement = atr_value > 0 ? std::abs(net) / atr_value : 0.0;
  if (!std::isfinite(net) || !std::isfinite(efficiency) || !std::isfinite(displacement)) {
    return unavailable_pressure();
  }
  Json out = object_of(6);
  out["available"] = true;
  out["direction"] = direction_of(net);
  out["efficiency"] = py_round(efficiency, 4);
  out["displacement_atr"] = py_round(displacement, 4);
  out["same_direction_ratio"] = py_round(static_cast<double>(same) / bodies.size(), 4);
  out["net_displacement_price_units"] = py_round(net, 8);
  return out;
}

// ---------------------------------------------------------------- feature record

namespace {

Json pivot_points(BarSpan bars, const std::vector<Pivot>& points, double current, double atr14,
                  double search, bool resistance) {
  std::vector<Pivot> chosen;
  for (const Pivot& p : points) {
    if (resistance ? (p.price >= current && p.price <= current + search)
                   : (p.price <= current && p.price >= current - search)) {
      chosen.push_back(p);
    }
  }
  auto distance = [&](const Pivot& p) {
    return resistance ? p.price - current : current - p.price;
  };
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](const Pivot& a, const Pivot& b) { return distance(a) < distance(b); });
  if (chosen.size() > 6) chosen.resize(6);
  Json out = Json::array();
  if (!chosen.empty() && current == 0.0) {
    throw MarketDataError("行情数据无效：当前价格为0，无法计算支撑阻力距离百分比");
  }
  for (const Pivot& p : chosen) {
    const double d = distance(p);
    Json point = object_of(4);
    point["time"] = bar_time(bars[p.index]);
    point["price"] = p.price;
    point["distance_pct"] = checked(d / current * 100.0);
    point["distance_atr"] = checked(atr14 == 0.0 ? 0.0 : d / atr14);
    out.push_back(std::move(point));
  }
  return out;
}

double median_volume(BarSpan bars) {
  BarSpan w = last_bars(bars, 200);
  if (w.empty()) return 0.0;
  std::vector<double> v;
  v.reserve(w.size());
  for (const FeatureBar& b : w) v.push_back(b.volume);
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  const double upper = v[mid];
  if (v.size() % 2 == 1) return upper;
  const double lower = *std::max_element(v.begin(), v.begin() + mid);
  return (lower + upper) / 2.0;
}

}  // namespace

Json timeframe_features(BarSpan bars, std::string_view timeframe, std::size_t recent_limit) {
  if (bars.empty()) return Json::object();
  const std::size_t count = bars.size();
  const FeatureBar& newest = bars.back();
  const double current = newest.close;
  const double atr14 = atr(bars, 14);
  Json regime = regime_metrics(bars, std::min<std::size_t>(12, count));
  const double efficiency = regime.empty() ? 0.0 : regime["close_path_efficiency"].get<double>();
  const SwingPivots swings = pivots(bars, 3, timeframe);
  const double search = std::max({std::abs(current) * 0.03, atr14 * 12.0, 1e-12});

  const double median = median_volume(bars);
  bool delta_available = false;
  for (const FeatureBar& b : last_bars(bars, 200)) delta_available = delta_available || b.has_delta;
  double delta5 = 0.0, delta20 = 0.0, range_sum = 0.0;
  for (const FeatureBar& b : last_bars(bars, 5)) delta5 += b.delta;
  for (const FeatureBar& b : last_bars(bars, 20)) delta20 += b.delta;
  BarSpan range_window = last_bars(bars, 100);
  for (const FeatureBar& b : range_window) range_sum += b.high - b.low;
  // Only a reading of the newest bar: text or junk there counts as 0, like a
  // missing ratio, and never costs the whole summary.
  double delta_ratio = 0.0;
  if (const Json* r = bar_key(newest, "delta_ratio")) {
    delta_ratio = finite_number(*r).value_or(0.0);
  }

  Json out = object_of(17);
  out["history_bars"] = count;
  out["current_price_source_only"] = current;
  out["atr14"] = checked(atr14);
  out["directional_efficiency"] = efficiency;
  out["regime"] = std::move(regime);
  out["nearest_resistance"] = pivot_points(bars, swings.highs, current, atr14, search, true);
  out["nearest_support"] = pivot_points(bars, swings.lows, current, atr14, search, false);
  out["volume_median_200"] = checked(median);
  out["latest_volume_vs_median"] = checked(median == 0.0 ? 0.0 : newest.volume / median);
  out["delta_available"] = delta_available;
  out["latest_delta"] = newest.delta;
  out["latest_delta_ratio"] = delta_ratio;
  out["delta_sum_5_bars"] = checked(delta5);
  out["delta_sum_20_bars"] = checked(delta20);
  out["range_mean_100"] = checked(range_sum / range_window.size());
  Json zones = Json::array();
  for (const VolumeZone& z : volume_zones(bars, current, search)) {
    Json zone = object_of(4);
    zone["zone_low"] = checked(z.zone_low);
    zone["zone_high"] = checked(z.zone_high);
    zone["volume_share"] = checked(z.volume_share);
    zone["touch_count"] = z.touch_count;
    zones.push_back(std::move(zone));
  }
  out["significant_volume_zones"] = std::move(zones);
  const int tf = timeframe_index(timeframe);
  const std::size_t recent = std::min(tf >= 0 ? kRecentBars[tf] : count, recent_limit);
  Json recent_bars = Json::array();
  recent_bars.get_ref<Json::array_t&>().reserve(std::min(recent, count));
  for (const FeatureBar& b : last_bars(bars, recent)) recent_bars.push_back(bar_json(b));
  out["recent_bars"] = std::move(recent_bars);
  return out;
}

}  // namespace qv::venues
