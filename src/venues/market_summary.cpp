// The market summary: the short-term pressure, the consolidated key zones, the
// micro regime and the forward outlook, and the summary of a snapshot's bars
// once the external order flow's delta is merged into them.
#include "venues/market_features.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "venues/market_features_parts.h"

namespace qv::venues {

using foundation::py_round;
using namespace market_features_parts;

// ---------------------------------------------------------------- summary parts

namespace {

// The view points into the Json's own string, so it is valid only while that Json lives and is
// unchanged. A null pointer or a value that is not a string gives an empty view.
std::string_view text_of(const Json* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->get_ref<const std::string&>())
                                        : std::string_view();
}

// Matches upper case only, so outside text has to be upper-cased first, as short_term_pressure
// does with the shock's direction.
bool is_side(std::string_view s) { return s == "LONG" || s == "SHORT"; }

}  // namespace

namespace {

// The M1 delta of the last 8 recent bars of the m1 feature record.
struct DeltaEvidence {
  // A delta of zero adds to observations but to neither positives nor negatives, so observations
  // can exceed their sum.
  std::size_t observations = 0, positives = 0, negatives = 0;
  bool available = false;
  std::string direction = "NONE";
  double persistence = 0.0;

  std::size_t signed_count() const { return positives + negatives; }
  bool sufficient() const { return observations >= 3; }
  bool directional_sufficient() const { return signed_count() >= 3; }
  // Both the count and the share must hold. 3 of 4 signed bars on one side is 0.75 and counts as
  // pressure, 2 of 3 is 0.67 and does not, and 2 of 2 fails on the count alone.
  bool pressure() const { return directional_sufficient() && persistence >= 0.7; }
};

// With no m1 record or no recent_bars list the counts stay 0, the direction stays "NONE" and the
// persistence 0, which can earn no delta points in pressure_score.
DeltaEvidence m1_delta_evidence(const Json* m1) {
  DeltaEvidence d;
  if (const Json* recent = m1 ? find_key(*m1, "recent_bars") : nullptr;
      recent && recent->is_array()) {
    // The size test comes before the subtraction because the sizes are unsigned: with 5 bars, 5 -
    // 8 would wrap to a huge start index.
    const std::size_t from = recent->size() > 8 ? recent->size() - 8 : 0;
    for (std::size_t k = from; k < recent->size(); ++k) {
      const Json* value = find_key((*recent)[k], "delta");
      if (value == nullptr) continue;
      // A delta that is present but null counts as an observation of zero, while a missing key or
      // a value without a finite number is skipped and counts for nothing.
      std::optional<double> x =
          value->is_null() ? std::optional<double>(0.0) : finite_number(*value);
      if (!x) continue;
      ++d.observations;
      d.positives += *x > 0;
      d.negatives += *x < 0;
    }
  }
  d.available =
      (m1 && foundation::truthy(m1->value("delta_available", Json(false)))) || d.signed_count() > 0;
  if (d.signed_count() > 0) {
    // A tie goes to LONG, but its persistence is then 0.5, below both the 0.6 and the 0.7
    // threshold, so it scores nothing. The share is taken over signed bars only: 3 up, 1 down and
    // 4 zero bars give 0.75, not 0.375.
    const bool long_side = d.positives >= d.negatives;
    d.direction = long_side ? "LONG" : "SHORT";
    d.persistence = static_cast<double>(long_side ? d.positives : d.negatives) / d.signed_count();
  }
  return d;
}

struct PressureScore {
  double score = 0.0;
  std::vector<std::string> evidence;
};

// Adds points for each piece of evidence that agrees with the direction already chosen by
// short_term_pressure. Without the rapid move the other parts reach at most 10 + 26 + 20 + 18 =
// 74, so the SHOCK state at 78 cannot be reached without that flag.
PressureScore pressure_score(const Json& shock, const Json& m5, const Json& m15,
                             const std::string& direction, const DeltaEvidence& delta) {
  PressureScore p;
  if (foundation::is_json_true(shock.value("rapid_directional_move", Json(false)))) {
    p.score += 55;
    p.evidence.emplace_back("M1出现快速单边位移");
  }
  if (foundation::is_json_true(shock.value("reversal_risk", Json(false)))) {
    p.score += 10;
    p.evidence.emplace_back("快速位移后存在超跌/超涨反转风险");
  }
  struct Frame {
    const Json& pressure;
    const char* label;
    double min_efficiency, points;
  };
  for (const Frame& f : {Frame{m5, "M5", 0.68, 18}, Frame{m15, "M15", 0.6, 12}}) {
    // The frames are const, so operator[] cannot add a missing key; frame_pressure has to supply
    // each key read here. M5 needs a straighter path than M15 (0.68 against 0.6) and is worth more
    // points.
    if (f.pressure["available"].get<bool>() && f.pressure["direction"] == direction &&
        f.pressure["efficiency"].get<double>() >= f.min_efficiency) {
      p.score += f.points;
      // The extra 8 points for a move of at least 1.5 ATR are given only inside a frame that
      // already agrees, so a large move the other way adds nothing.
      if (f.pressure["displacement_atr"].get<double>() >= 1.5) p.score += 8;
      p.evidence.push_back(fmt::format("{}与短线方向一致且路径效率偏高", f.label));
    }
  }
  // Halves round to the even number: 5 of 8 signed bars is 62.5 percent and is printed as 62%.
  const std::string percent = fmt::format(
      "{}%", static_cast<long long>(foundation::round_half_even(delta.persistence * 100.0)));
  // The two delta branches exclude each other. Two positive bars and one zero bar give three
  // observations but only two signed ones, so even a persistence of 1.0 earns the 8 points of the
  // weaker branch and not the 18.
  if (delta.pressure() && delta.direction == direction) {
    p.score += 18;
    p.evidence.push_back(fmt::format("M1 Delta最近{}根有{}持续{}压力", delta.signed_count(),
                                     percent, delta.direction));
  } else if (delta.sufficient() && delta.direction == direction && delta.persistence >= 0.6) {
    p.score += 8;
    p.evidence.push_back(fmt::format("M1 Delta有{}同向性，但尚未达到持续压力确认", percent));
  }
  // All parts together could reach 129 (55 + 10 + 26 + 20 + 18), so the sum is capped to keep the
  // score within 0 to 100.
  p.score = std::min(100.0, p.score);
  if (p.evidence.size() > 6) p.evidence.resize(6);
  return p;
}

}  // namespace

// Chooses one direction first, then scores all evidence against it, and maps the score to a state
// and a preferred execution. The order matters because pressure_score gives frame and delta points
// only for agreement with that direction.
Json short_term_pressure(const Json& timeframes, const Json& shock) {
  static const Json kNone;
  const Json* m1 = find_key(timeframes, "m1");
  const Json* m5_record = find_key(timeframes, "m5");
  const Json* m15_record = find_key(timeframes, "m15");
  Json m5 = frame_pressure(m5_record ? *m5_record : kNone, 3);
  Json m15 = frame_pressure(m15_record ? *m15_record : kNone, 3);

  // The first source that names a side wins: the shock, then M5, then M15, then the M1 delta,
  // which has to meet the full pressure test. If none does, the direction keeps the text M15 gave.
  std::string direction = foundation::to_upper(text_of(find_key(shock, "direction")));
  if (!is_side(direction)) direction = m5["direction"].get<std::string>();
  if (!is_side(direction)) direction = m15["direction"].get<std::string>();
  const DeltaEvidence delta = m1_delta_evidence(m1);
  if (!is_side(direction) && delta.pressure()) direction = delta.direction;

  const PressureScore p = pressure_score(shock, m5, m15, direction, delta);
  std::string_view state = "NORMAL", execution = "MARTINGALE_OR_TRADER_SETUP";
  // The bands are tested from the top down. A rapid move alone scores 55 and is
  // DIRECTIONAL_PRESSURE; with an agreeing M5 frame that also moved 1.5 ATR it is 55 + 18 + 8 = 81
  // and becomes SHOCK.
  if (p.score >= 78) {
    state = "SHOCK";
    execution = foundation::is_json_true(shock.value("reversal_risk", Json(false)))
                    ? "BOTTOM_CONFIRMATION"
                    : "TRADER_BREAKOUT_OR_PULLBACK";
  } else if (p.score >= 52) {
    state = "DIRECTIONAL_PRESSURE";
    execution = "TRADER_BREAKOUT_OR_PULLBACK";
  } else if (p.score >= 32) {
    state = "PRESSURE_WATCH";
    execution = "REDUCED_MARTINGALE_OR_TRADER_SETUP";
  }
  Json out = object_of(16);
  out["state"] = state;
  out["score"] = py_round(p.score, 2);
  out["direction"] = direction;
  out["preferred_execution"] = execution;
  // The frame records are moved out here, so whatever reads them, such as the direction choice and
  // the score, has to run earlier.
  out["m5"] = std::move(m5);
  out["m15"] = std::move(m15);
  out["delta_available"] = delta.available;
  out["delta_observations"] = delta.observations;
  out["delta_evidence_sufficient"] = delta.sufficient();
  out["delta_directional_observations"] = delta.signed_count();
  out["delta_directional_evidence_sufficient"] = delta.directional_sufficient();
  out["delta_direction"] = delta.direction;
  out["delta_persistence"] = py_round(delta.persistence, 4);
  out["delta_pressure"] = delta.pressure();
  out["evidence"] = p.evidence;
  out["reason"] = p.evidence.empty() ? std::string("未形成独立短线方向压力证据")
                                     : foundation::join(p.evidence, "；");
  return out;
}

namespace {

// The text views refer to string literals, so they stay valid after the loops that fill the
// candidates.
struct ZoneCandidate {
  double price, weight;
  std::string_view timeframe, kind;
};

// A merged zone keeps the sums and divides once, so its price is the exact
// weighted mean and a rounding tie comes out the same whatever the merge order.
// A zone of one candidate is that candidate's price: (p * w) / w can land one
// unit in the last place off p and flip a rounding tie.
struct KeyZone {
  double first_price, weighted_sum, score;
  std::vector<std::string_view> timeframes, kinds;
  std::size_t members = 1;
  double price() const { return members == 1 ? first_price : weighted_sum / score; }
};

void add_unique(std::vector<std::string_view>& set, std::string_view value) {
  if (std::find(set.begin(), set.end(), value) == set.end()) set.push_back(value);
}

// Takes the list by value so that sorting leaves the zone's own order alone. The order is
// alphabetical, not by duration: "h1", "h4", "m15", "m5".
Json sorted_texts(std::vector<std::string_view> values) {
  std::sort(values.begin(), values.end());
  Json out = Json::array();
  for (std::string_view v : values) out.push_back(v);
  return out;
}

}  // namespace

// Gathers levels from four timeframes, drops those far from the current price, merges neighbours
// in price order, keeps the `limit` strongest and returns them from the lowest price to the
// highest. Each step relies on the order left by the one before.
Json consolidated_key_zones(const Json& timeframes, double current, std::size_t limit) {
  struct Source {
    std::string_view name;
    double weight;
  };
  // Longer timeframes weigh more, so a merged zone's price is pulled toward the level of the
  // longer one.
  static constexpr Source kSources[] = {{"m5", 1.0}, {"m15", 1.5}, {"h1", 2.0}, {"h4", 2.5}};
  std::vector<ZoneCandidate> candidates;
  double largest_atr = 0.0;
  for (const Source& s : kSources) {
    const Json* record = find_key(timeframes, s.name);
    if (record == nullptr || !record->is_object()) continue;
    // Read before the level lists are looked at, so a timeframe without any levels still widens
    // the reach below.
    largest_atr = std::max(largest_atr, record_number(*record, "atr14", 0.0));
    for (std::string_view kind : {"support", "resistance"}) {
      const Json* points =
          find_key(*record, kind == "support" ? "nearest_support" : "nearest_resistance");
      if (points == nullptr || !points->is_array()) continue;
      for (std::size_t k = 0; k < points->size() && k < 6; ++k) {
        candidates.push_back({record_number((*points)[k], "price", 0.0), s.weight, s.name, kind});
      }
    }
    const Json* zones = find_key(*record, "significant_volume_zones");
    if (zones == nullptr || !zones->is_array()) continue;
    for (std::size_t k = 0; k < zones->size() && k < 4; ++k) {
      const Json& z = (*zones)[k];
      const double centre =
          (record_number(z, "zone_low", 0.0) + record_number(z, "zone_high", 0.0)) / 2;
      // A volume share of 0.15 or more earns the full 1.5, which lifts an m5 volume zone to 2.5,
      // the weight of an h4 support or resistance.
      const double bonus = std::min(record_number(z, "volume_share", 0.0) * 10.0, 1.5);
      candidates.push_back({centre, s.weight + bonus, s.name, "volume"});
    }
  }
  // The reach is the wider of 3% of the price and 12 of the largest ATRs. At a price of 2000 with
  // an ATR of 10 that is max(60, 120) = 120. The tiny floor keeps it above zero when both are 0.
  const double reach = std::max({std::abs(current) * 0.03, 12.0 * largest_atr, 1e-12});
  // Written as a negated comparison so that a NaN distance, for which every comparison is false,
  // is removed as well. It must not reach the sort, whose ordering NaN would break.
  std::erase_if(candidates,
                [&](const ZoneCandidate& c) { return !(std::abs(c.price - current) <= reach); });
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const ZoneCandidate& a, const ZoneCandidate& b) { return a.price < b.price; });

  const Json* m5 = find_key(timeframes, "m5");
  const double m5_atr = m5 ? record_number(*m5, "atr14", 0.0) : 0.0;
  // The merge distance follows the M5 ATR, not the largest one: at 2000 with an M5 ATR of 4 it is
  // max(0.5, 0.6) = 0.6.
  const double merge = std::max({std::abs(current) * 0.00025, 0.15 * m5_atr, 1e-12});
  std::vector<KeyZone> zones;
  for (const ZoneCandidate& c : candidates) {
    // Ascending order makes it enough to look at the last zone. The distance is measured to its
    // weighted mean, not to its last member: with a merge distance of 0.6 and equal weights, 100.0
    // and 100.5 join at 100.25, and 100.9 then starts a new zone because it is 0.65 away.
    if (!zones.empty() && std::abs(c.price - zones.back().price()) <= merge) {
      KeyZone& z = zones.back();
      z.weighted_sum += c.price * c.weight;
      z.score += c.weight;
      ++z.members;
      add_unique(z.timeframes, c.timeframe);
      add_unique(z.kinds, c.kind);
    } else {
      zones.push_back({c.price, c.price * c.weight, c.weight, {c.timeframe}, {c.kind}});
    }
  }
  struct Ranked {
    double price, score;
    // Points into `zones`, which therefore must not grow or be reordered once ranking has begun.
    const KeyZone* zone;
  };
  std::vector<Ranked> ranked;
  for (const KeyZone& z : zones) {
    // Each further timeframe in a zone adds 2 points. An m5 and an h1 level together score 1 + 2 +
    // 2 = 5, while a lone h4 level scores 2.5. Repeated levels of one timeframe add only their
    // weights.
    ranked.push_back(
        {z.price(), z.score + 2.0 * (static_cast<double>(z.timeframes.size()) - 1.0), &z});
  }
  // Equal scores go to the zone nearer the current price, which decides who survives the cut to
  // `limit`.
  std::stable_sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::abs(a.price - current) < std::abs(b.price - current);
  });
  if (ranked.size() > limit) ranked.resize(limit);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.price < b.price; });
  Json out = Json::array();
  for (const Ranked& r : ranked) {
    const KeyZone& z = *r.zone;
    const double distance = r.price - current;
    Json zone = object_of(6);
    zone["price"] = rounded(r.price, 4);
    // The role comes from where the zone lies now, not from the kind of level it was built from: a
    // former support above the price is reported as resistance. A distance of exactly 0 counts as
    // support.
    zone["role"] = distance > 0 ? "resistance" : "support";
    zone["distance_price_units"] = rounded(distance, 8);
    zone["importance_score"] = rounded(r.score, 2);
    zone["timeframes"] = sorted_texts(z.timeframes);
    zone["evidence_types"] = sorted_texts(z.kinds);
    out.push_back(std::move(zone));
  }
  return out;
}

namespace {

// Needs at least one bar, since it reads the first and last of the window; short_horizon guards
// this by asking for five.
Json short_window(BarSpan bars, std::size_t n) {
  BarSpan w = last_bars(bars, n);
  const Extremes e = extremes(w);
  double path = 0.0;
  std::size_t up = 0, down = 0;
  for (const FeatureBar& b : w) {
    // The path is the sum of the candle bodies. Bodies of +2, -1 and +2 without gaps give a path
    // of 5 and a net of 3, an efficiency of 0.6. When no bar has a body the path is 0 and the
    // efficiency is set to 0 instead of dividing.
    path += std::abs(b.close - b.open);
    up += b.close > b.open;
    down += b.close < b.open;
  }
  const double net = w.back().close - w.front().open;
  Json out = object_of(9);
  out["high_low_range_price_units"] = checked(e.high - e.low);
  out["net_displacement_price_units"] = checked(net);
  out["directional_efficiency"] = checked(path == 0.0 ? 0.0 : std::abs(net) / path);
  // Bars that close where they opened join neither side but stay in the divisor: 3 up, 1 down and
  // 1 flat give 0.6.
  out["same_direction_closes_ratio"] = static_cast<double>(std::max(up, down)) / w.size();
  return out;
}

double nested_number(const Json& object, std::string_view outer, std::string_view key,
                     double fallback) {
  const Json* inner = find_key(object, outer);
  return inner ? record_number(*inner, key, fallback) : fallback;
}

// Takes regime_15m by value because this is its last use, while regime_30m is copied because
// forward_market_outlook reads it afterwards.
Json micro_regime(const Json& timeframes, const Json& horizon, Json regime_15m,
                  const Json& regime_30m) {
  // An absent efficiency reads as 1.0, fully directional, so missing data cannot pass the
  // low-efficiency tests below.
  const double e30 = nested_number(horizon, "last_30m", "directional_efficiency", 1.0);
  const double e60 = nested_number(horizon, "last_60m", "directional_efficiency", 1.0);
  const double vol1 = nested_number(timeframes, "m1", "latest_volume_vs_median", 0.0);
  const double vol5 = nested_number(timeframes, "m5", "latest_volume_vs_median", 0.0);
  const double range60 = nested_number(horizon, "last_60m", "high_low_range_price_units", 0.0);
  // The three defaults (1.0, 0.0 and 9.0) each fail their own test, so a missing 30-minute regime
  // never counts as evidence of a range.
  const bool range_evidence =
      record_number(regime_30m, "close_path_efficiency", 1.0) <= 0.45 &&
      record_number(regime_30m, "average_consecutive_range_overlap", 0.0) >= 0.35 &&
      record_number(regime_30m, "recent_range_expansion_ratio", 9.0) <= 1.6;
  Json out = object_of(11);
  out["low_directional_efficiency"] = e30 <= 0.35 && e60 <= 0.35;
  out["low_or_normal_volume"] = vol1 <= 1.2 && vol5 <= 1.2;
  out["short_range_price_units_60m"] = range60;
  out["range_within_strategy_band"] = range_evidence;
  out["healthy_narrow_range_candidate"] = range_evidence && e30 <= 0.5;
  out["regime_15m"] = std::move(regime_15m);
  out["regime_30m"] = regime_30m;
  out["range_evidence_note"] =
      "Low close-path efficiency, overlapping bars, alternating closes and no rapid range "
      "expansion support a range; accepted boundary breaks and M5/M15 follow-through can veto it.";
  out["interpretation"] =
      "健康候选仅表示低量低波动且方向效率低；是否贴边和突破仍由AI结合逐棒结构判断。";
  return out;
}

struct Scored {
  int score = 0;
  std::vector<std::string_view> evidence;
  // Points can be added without a text; the middle tiers of most outlook tests do so, and a score
  // can therefore be higher than its listed evidence suggests.
  void add(int points, std::string_view text = {}) {
    score += points;
    if (!text.empty()) evidence.push_back(text);
  }
};

}  // namespace

namespace {

// The measurements the outlook scores, with their defaults for absent values.
struct OutlookInputs {
  double e30, e60, overlap, alternation, expansion, location, same, m5_eff, m15_eff;
  // The location is a fraction of the window, so the outer 18% at either end counts as the
  // boundary. The default of 0.5 is in the middle and does not.
  bool at_boundary() const { return location <= 0.18 || location >= 0.82; }
  bool frames_aligned() const { return m5_eff >= 0.58 && m15_eff >= 0.52; }
};

// Absent efficiencies read as 0 here, unlike the 1.0 in micro_regime, so they add no one-way risk,
// though range_case does count them as low.
OutlookInputs outlook_inputs(const Json& timeframes, const Json& horizon, const Json& regime_30m,
                             BarSpan m5_bars, BarSpan m15_bars) {
  OutlookInputs in{};
  const Json* last30 = find_key(horizon, "last_30m");
  in.e30 = last30 ? record_number(*last30, "directional_efficiency", 0.0)
                  : record_number(regime_30m, "close_path_efficiency", 0.0);
  in.e60 = nested_number(horizon, "last_60m", "directional_efficiency", 0.0);
  in.overlap = record_number(regime_30m, "average_consecutive_range_overlap", 0.0);
  in.alternation = record_number(regime_30m, "close_direction_alternation_ratio", 0.0);
  in.expansion = record_number(regime_30m, "recent_range_expansion_ratio", 1.0);
  in.location = record_number(regime_30m, "close_location_in_window", 0.5);
  in.same = last30 ? record_number(*last30, "same_direction_closes_ratio", 0.0) : 0.0;
  in.m5_eff = nested_number(timeframes, "m5", "directional_efficiency", 0.0);
  // The efficiency measured on the latest bars, up to 12 for M5 and 8 for M15, replaces the
  // timeframe record's own figure, which stays only when regime_metrics returns nothing.
  if (Json r = regime_metrics(m5_bars, std::min<std::size_t>(12, m5_bars.size())); !r.empty()) {
    in.m5_eff = r["close_path_efficiency"].get<double>();
  }
  in.m15_eff = nested_number(timeframes, "m15", "directional_efficiency", 0.0);
  if (Json r = regime_metrics(m15_bars, std::min<std::size_t>(8, m15_bars.size())); !r.empty()) {
    in.m15_eff = r["close_path_efficiency"].get<double>();
  }
  return in;
}

// Each measurement earns one tier at most, and the full tiers sum to 92. For example, e30 0.3, e60
// 0.4, overlap 0.5, alternation 0.2 and expansion 1.2 give 24 + 9 + 20 + 0 + 8 = 61.
Scored range_case(const OutlookInputs& in) {
  Scored range;
  if (in.e30 <= 0.35)
    range.add(24, "30分钟方向效率低");
  else if (in.e30 <= 0.5)
    range.add(14, "30分钟方向效率中低");
  if (in.e60 <= 0.35)
    range.add(16, "60分钟净位移未持续扩大");
  else if (in.e60 <= 0.5)
    range.add(9);
  if (in.overlap >= 0.45)
    range.add(20, "相邻K线重叠较多");
  else if (in.overlap >= 0.3)
    range.add(10);
  if (in.alternation >= 0.45)
    range.add(16, "收盘方向交替");
  else if (in.alternation >= 0.3)
    range.add(8);
  if (in.expansion <= 1.15)
    range.add(16, "近期波幅未扩张");
  else if (in.expansion <= 1.45)
    range.add(8);
  range.score = std::min(range.score, 100);
  return range;
}

// The full tiers sum to exactly 100. Some inputs, such as an e30 between 0.35 and 0.5, can still
// earn points in range_case while adding none here, so the two scores are not complements.
Scored one_way_risk(const OutlookInputs& in) {
  Scored one_way;
  if (in.e30 >= 0.62)
    one_way.add(24, "30分钟方向效率持续偏高");
  else if (in.e30 >= 0.5)
    one_way.add(12);
  if (in.e60 >= 0.58)
    one_way.add(16, "60分钟净位移占比偏高");
  else if (in.e60 >= 0.48)
    one_way.add(8);
  if (in.same >= 0.72)
    one_way.add(16, "同向收盘占比偏高");
  else if (in.same >= 0.62)
    one_way.add(8);
  if (in.expansion >= 1.55)
    one_way.add(18, "近期真实波幅明显扩张");
  else if (in.expansion >= 1.3)
    one_way.add(9);
  // Being near the edge is not enough, because price also visits the edges of a range; the move
  // has to be fairly direct or one-sided as well.
  if (in.at_boundary() && (in.e30 >= 0.48 || in.same >= 0.62)) {
    one_way.add(12, "价格贴近窗口边界且回撤变浅");
  }
  if (in.frames_aligned()) one_way.add(14, "M5/M15方向效率同步偏高");
  one_way.score = std::min(one_way.score, 100);
  return one_way;
}

// Keeps the order of the tests, not of the points. When all six one-way texts are present, the
// M5/M15 one is dropped from the list although its 14 points still count.
Json first_five(const std::vector<std::string_view>& texts) {
  Json out = Json::array();
  for (std::size_t k = 0; k < texts.size() && k < 5; ++k) out.push_back(texts[k]);
  return out;
}

}  // namespace

Json forward_market_outlook(const Json& timeframes, const Json& horizon, const Json& regime_30m,
                            BarSpan m5_bars, BarSpan m15_bars) {
  const OutlookInputs in = outlook_inputs(timeframes, horizon, regime_30m, m5_bars, m15_bars);
  const Scored range = range_case(in);
  const Scored one_way = one_way_risk(in);
  // The first route wants a high score plus one strong confirmation. The second accepts less but
  // needs four strict conditions, which alone bring 24 + 16 + 16 + 12 = 68 points, so a steep move
  // at the boundary is confirmed even without expansion or aligned frames.
  const bool confirmed =
      (one_way.score >= 76 && (in.frames_aligned() || in.expansion >= 1.55 || in.e60 >= 0.58)) ||
      (one_way.score >= 65 && in.e30 >= 0.75 && in.e60 >= 0.75 && in.same >= 0.72 &&
       in.at_boundary());
  // Excludes the confirmed case, so the two flags are never true together.
  const bool pretrend = one_way.score >= 48 && !confirmed;
  std::string_view hint = "observe_transition";
  // The order gives confirmation priority over any range score. With a range of 60 and a one-way
  // risk of 55 the rotation test fails on 48, and the next one yields "short_authorization" while
  // pretrend_watch is also true.
  if (confirmed)
    hint = "pause_new_ladder";
  else if (range.score >= 58 && one_way.score < 48)
    hint = "tradeable_rotation";
  else if (range.score >= 45 && one_way.score < 60)
    hint = "short_authorization";

  Json out = object_of(9);
  out["horizon_minutes"] = 30;
  out["range_case_strength"] = range.score;
  out["one_way_risk_strength"] = one_way.score;
  out["range_evidence"] = first_five(range.evidence);
  out["one_way_evidence"] = first_five(one_way.evidence);
  out["pretrend_watch"] = pretrend;
  out["confirmed_one_way"] = confirmed;
  out["authorization_hint"] = hint;
  out["interpretation"] =
      "证据摘要供AI综合判断；单个分数不能直接决定交易。pretrend_watch只缩短复核或减少新层，"
      "confirmed_one_way才可触发窄范围保护。";
  return out;
}

namespace {

// Evidence of one timeframe of the external order flow, by bar time.
struct Aligned {
  double delta;
  Json ratio;
};
using AlignedByTime = std::unordered_map<long long, Aligned>;

std::optional<long long> whole_time(const Json& v) {
  std::optional<double> x = finite_number(v);
  // The limit lies just under the largest long long, about 9.22e18; converting a double beyond
  // that range is undefined behaviour.
  if (!x || std::abs(*x) >= 9.0e18) return std::nullopt;
  return static_cast<long long>(std::trunc(*x));
}

AlignedByTime aligned_evidence(const Json& evidence) {
  AlignedByTime by_time;
  for (const Json& e : evidence) {
    const Json* t = find_key(e, "mt5_bar_time");
    const Json* d = find_key(e, "external_delta");
    // The older key is read only when external_delta is absent. If external_delta is there but
    // holds no finite number, the entry is skipped below.
    if (d == nullptr) d = find_key(e, "binance_delta");
    std::optional<long long> key = t ? whole_time(*t) : std::nullopt;
    std::optional<double> delta = d ? finite_number(*d) : std::nullopt;
    if (!key || !delta) continue;
    const Json* r = find_key(e, "delta_ratio");
    Json ratio = r && finite_number(*r) ? *r : Json(0.0);
    // When two entries carry the same bar time, the later one in the list wins.
    by_time.insert_or_assign(*key, Aligned{*delta, std::move(ratio)});
  }
  return by_time;
}

// Calls merge(timeframe index, evidence) for each timeframe of the flow object
// that carries a list of evidence; the merge decides whether it has bars.
template <typename Merge>
void for_each_flow_timeframe(const Json& snapshot, Merge merge) {
  const Json* flow = find_key(snapshot, "external_time_aligned_order_flow");
  const Json* flow_frames = flow ? find_key(*flow, "timeframes") : nullptr;
  if (flow_frames == nullptr || !flow_frames->is_object()) return;
  for (auto it = flow_frames->begin(); it != flow_frames->end(); ++it) {
    const int tf = timeframe_index(it.key());
    const Json* evidence = find_key(it.value(), "bars");
    // A name that is not one of the known timeframes gives a negative index, which must be turned
    // away before the cast to an unsigned type.
    if (tf < 0 || evidence == nullptr || !evidence->is_array()) continue;
    merge(static_cast<std::size_t>(tf), *evidence);
  }
}

// A venue's own delta is never overwritten and no price is touched.
void merge_into(Json& bar, const AlignedByTime& by_time) {
  // The key's presence is what counts, so even a null delta in the bar blocks the merge.
  if (!bar.is_object() || bar.contains("delta")) return;
  const Json* t = find_key(bar, "time");
  std::optional<long long> key = t ? whole_time(*t) : std::nullopt;
  if (auto hit = key ? by_time.find(*key) : by_time.end(); hit != by_time.end()) {
    bar["delta"] = hit->second.delta;
    bar["delta_ratio"] = hit->second.ratio;
    bar["delta_source"] = "time_aligned_external";
  }
}

void merge_into(PriceBar& bar, const AlignedByTime& by_time) {
  if (find_key(bar.extra, "delta") != nullptr) return;
  if (auto hit = by_time.find(bar.time); hit != by_time.end()) {
    bar.extra["delta"] = hit->second.delta;
    bar.extra["delta_ratio"] = hit->second.ratio;
    bar.extra["delta_source"] = "time_aligned_external";
  }
}

// The bar list of one timeframe by the layout rule: the snapshot's own non-empty
// list, else the list of that name under `timeframes`.
const Json* nested_list(const Json& snapshot, std::size_t tf) {
  const Json* nested = find_key(snapshot, "timeframes");
  const Json* inner = nested ? find_key(*nested, kTimeframes[tf]) : nullptr;
  return inner != nullptr && inner->is_array() ? inner : nullptr;
}

// Bars of the six timeframes of a JSON snapshot after the layout rule and the
// external delta merge.
struct JsonBars {
  // Each pointer refers either to the snapshot or to a slot of `merged`. The snapshot must outlive
  // this object, and the object must not be copied or moved, since the pointers would still refer
  // to the old slots.
  std::array<const Json*, 6> lists{};
  std::array<Json, 6> merged;  // owned copies where external delta was merged

  explicit JsonBars(const Json& snapshot) {
    for (std::size_t tf = 0; tf < kTimeframes.size(); ++tf) {
      const Json* own = find_key(snapshot, kTimeframes[tf]);
      lists[tf] =
          own != nullptr && own->is_array() && !own->empty() ? own : nested_list(snapshot, tf);
    }
    for_each_flow_timeframe(snapshot, [&](std::size_t tf, const Json& evidence) {
      if (lists[tf] == nullptr) return;
      const AlignedByTime by_time = aligned_evidence(evidence);
      if (by_time.empty()) return;
      // The bars are copied before merging so that the caller's snapshot stays unchanged;
      // timeframes without usable evidence keep pointing at the original and cost no copy.
      Json copies = *lists[tf];
      for (Json& bar : copies) merge_into(bar, by_time);
      merged[tf] = std::move(copies);
      lists[tf] = &merged[tf];
    });
  }

  std::vector<FeatureBar> read(std::size_t tf) const {
    if (lists[tf] == nullptr || lists[tf]->empty()) return {};
    return read_feature_bars(*lists[tf], kTimeframes[tf]);
  }
};

// The same for a MarketSnapshot: the record's own bars, or a list under a
// `timeframes` key it carries among its other keys (`header`).
struct RecordBars {
  // For each timeframe at most one of `records` and `lists` is set, and the record's own bars win.
  // The pointers reach into the snapshot, the header and this object's own merged arrays, so the
  // lifetime rule of JsonBars applies to all of them.
  std::array<const std::vector<PriceBar>*, 6> records{};
  std::array<const Json*, 6> lists{};
  std::array<std::vector<PriceBar>, 6> merged_records;
  std::array<Json, 6> merged_lists;

  RecordBars(const MarketSnapshot& snapshot, const Json& header) {
    for (std::size_t tf = 0; tf < kTimeframes.size(); ++tf) {
      const std::vector<PriceBar>& own = snapshot.bars(kTimeframes[tf]);
      if (!own.empty()) {
        records[tf] = &own;
      } else {
        lists[tf] = nested_list(header, tf);
      }
    }
    for_each_flow_timeframe(header, [&](std::size_t tf, const Json& evidence) {
      if (records[tf] == nullptr && lists[tf] == nullptr) return;
      const AlignedByTime by_time = aligned_evidence(evidence);
      if (by_time.empty()) return;
      if (records[tf] != nullptr) {
        merged_records[tf] = *records[tf];
        for (PriceBar& bar : merged_records[tf]) merge_into(bar, by_time);
        records[tf] = &merged_records[tf];
      } else {
        merged_lists[tf] = *lists[tf];
        for (Json& bar : merged_lists[tf]) merge_into(bar, by_time);
        lists[tf] = &merged_lists[tf];
      }
    });
  }

  std::vector<FeatureBar> read(std::size_t tf) const {
    if (records[tf] != nullptr) return read_feature_bars(*records[tf], kTimeframes[tf]);
    if (lists[tf] == nullptr || lists[tf]->empty()) return {};
    return read_feature_bars(*lists[tf], kTimeframes[tf]);
  }
};

// Writes a derived key at the end, so the summary's order never depends on the input.
void put_last(Json& out, std::string_view key, Json value) {
  if (auto it = out.find(key); it != out.end()) out.erase(it);
  out[std::string(key)] = std::move(value);
}

// The windows are counts of M1 bars, so they match the named periods only when no minute is
// missing. It also runs with no M1 bars at all, so window_summary has to accept an empty span.
Json fixed_horizon_history(BarSpan m1) {
  Json history = object_of(5);
  history["past_4_hours"] = window_summary(m1, 240);
  history["past_2_hours"] = window_summary(m1, 120);
  history["past_1_hour"] = window_summary(m1, 60);
  history["past_30_minutes"] = window_summary(m1, 30);
  history["past_15_minutes"] = window_summary(m1, 15);
  return history;
}

Json short_horizon(BarSpan m1) {
  Json horizon = object_of(4);
  // Below five bars the object stays empty and its readers fall back to their defaults; from five
  // bars on, all four windows are written, even those longer than the history.
  if (m1.size() >= 5) {
    horizon["last_5m"] = short_window(m1, 5);
    horizon["last_15m"] = short_window(m1, 15);
    horizon["last_30m"] = short_window(m1, 30);
    horizon["last_60m"] = short_window(m1, 60);
  }
  return horizon;
}

// The most recent bars any of the summary's own evidence reads (M1's last 8).
constexpr std::size_t kEvidenceRecentBars = 8;

// The summary of resolved bars. `keys` holds the snapshot's other keys (its bar
// lists and `timeframes` are left out); `bars` reads a timeframe's bars.
// Without `recent_bars`, the timeframes' lists of them are left out.
template <typename Bars>
Json summary_of(const Json& keys, const Bars& resolved, bool recent_bars = true) {
  // Owns the bars that the spans below refer to, so it has to stay in place until the outlook has
  // been built.
  std::array<std::vector<FeatureBar>, 6> bars;
  Json timeframes = object_of(kTimeframes.size());
  for (std::size_t tf = 0; tf < kTimeframes.size(); ++tf) {
    bars[tf] = resolved.read(tf);
    // A timeframe without bars gets no entry at all, and the readers of `timeframes` treat it as
    // missing.
    if (bars[tf].empty()) continue;
    // In the short form eight recent bars are still built, because m1_delta_evidence reads them
    // from the features; they are erased only after the pressure has been computed.
    timeframes[std::string(kTimeframes[tf])] =
        timeframe_features(bars[tf], kTimeframes[tf], recent_bars ? static_cast<std::size_t>(-1) : kEvidenceRecentBars);
  }
  const BarSpan m1(bars[kM1]);
  Json shock = micro_shock_of(m1);
  Json pressure = short_term_pressure(timeframes, shock);
  Json history = fixed_horizon_history(m1);

  // M1-only evidence, built before the record takes ownership of the features.
  Json zones, horizon, regime, outlook;
  if (!m1.empty()) {
    // The current price for the zones is the close of the last M1 bar, not a quote from the
    // snapshot.
    zones = consolidated_key_zones(timeframes, m1.back().close, 8);
    horizon = short_horizon(m1);
    Json regime_30m = regime_metrics(m1, 30);
    regime = micro_regime(timeframes, horizon, regime_metrics(m1, 15), regime_30m);
    outlook = forward_market_outlook(timeframes, horizon, regime_30m, bars[kM5], bars[kM15]);
  }

  Json out = object_of(keys.size() + 8);
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    // The input's bar lists and `timeframes` are left out here because the computed features take
    // their place.
    if (timeframe_index(it.key()) >= 0 || it.key() == "timeframes") continue;
    out[it.key()] = it.value();
  }
  if (!recent_bars) {
    for (auto& frame : timeframes) {
      if (frame.is_object()) frame.erase("recent_bars");
    }
  }
  put_last(out, "timeframes", std::move(timeframes));
  put_last(out, "micro_shock", std::move(shock));
  put_last(out, "short_term_pressure", std::move(pressure));
  put_last(out, "fixed_horizon_history", std::move(history));
  // Without M1 bars these four keys are not written, so values of the same names among the
  // snapshot's other keys pass through as they came.
  if (!m1.empty()) {
    put_last(out, "consolidated_key_zones", std::move(zones));
    put_last(out, "short_horizon", std::move(horizon));
    put_last(out, "martingale_micro_regime", std::move(regime));
    put_last(out, "forward_market_outlook", std::move(outlook));
  }
  return out;
}

}  // namespace

Json summarize_market(const Json& snapshot) {
  if (!snapshot.is_object()) throw MarketDataError("行情数据无效：行情快照不是对象");
  // The temporary JsonBars lives until the end of the full expression, long enough for summary_of
  // to read through its pointers.
  return summary_of(snapshot, JsonBars(snapshot));
}

Json summarize_market(const MarketSnapshot& snapshot) {
  // The header needs to be a named local: RecordBars keeps pointers into it while summary_of runs.
  const Json header = snapshot.to_json_without_bars();
  return summary_of(header, RecordBars(snapshot, header));
}

Json summarize_market_without_recent_bars(const MarketSnapshot& snapshot) {
  const Json header = snapshot.to_json_without_bars();
  return summary_of(header, RecordBars(snapshot, header), false);
}

}  // namespace qv::venues
