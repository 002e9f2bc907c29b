#include "venues/market_structure.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::venues {
namespace {

using foundation::py_round;

constexpr const char* kRule =
    "Contact states constrain only same-side continuation at a key zone; they never force an "
    "opposite trade.";

const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A finite number, or the default: nothing unreadable ever reaches a price test.
double number(const Json& value, double fallback = 0.0) {
  return foundation::finite_or(value, fallback);
}

const Json& bar_list(const Json& context, std::string_view timeframe) {
  static const Json kEmpty = Json::array();
  const Json& list = member(member(context, "timeframes"), timeframe);
  return list.is_array() ? list : kEmpty;
}

struct Level {
  double price;
  std::string role;
  double importance;
  Json timeframes;
};

std::vector<Level> zone_rows(const Json& context) {
  std::vector<Level> rows;
  const Json& zones = member(context, "consolidated_key_zones");
  if (!zones.is_array()) return rows;
  for (const Json& zone : zones) {
    const double price = number(member(zone, "price"));
    if (price == 0.0) continue;
    const Json& frames = member(zone, "timeframes");
    rows.push_back({price, foundation::to_lower(foundation::to_text(member(zone, "role"))),
                    number(member(zone, "importance_score"), 1.0),
                    frames.is_array() ? frames : Json::array()});
  }
  return rows;
}

// The level of one side: the highest support or the lowest resistance; equal
// prices go to the higher importance, then to the earlier candidate.
const Level* choose(const std::vector<Level>& candidates, bool support, double current,
                    double buffer) {
  const Level* best = nullptr;
  for (const Level& c : candidates) {
    const bool eligible = support ? c.role != "resistance" && c.price <= current + 4 * buffer
                                  : c.role != "support" && c.price >= current - 4 * buffer;
    if (!eligible) continue;
    if (best == nullptr || (support ? c.price > best->price : c.price < best->price) ||
        (c.price == best->price && c.importance > best->importance)) {
      best = &c;
    }
  }
  return best;
}

struct RecentM5 {
  std::vector<double> closes;  // of the last 3 bars
  double low, high;            // of the last 4 bars
};

RecentM5 recent_m5(const Json& m5, double current) {
  RecentM5 r{{}, current, current};
  const std::size_t n = m5.size();
  for (std::size_t k = n > 3 ? n - 3 : 0; k < n; ++k)
    r.closes.push_back(number(member(m5[k], "close")));
  const std::size_t from = n > 4 ? n - 4 : 0;
  for (std::size_t k = from; k < n; ++k) {
    const double low = number(member(m5[k], "low"));
    const double high = number(member(m5[k], "high"));
    r.low = k == from ? low : std::min(r.low, low);
    r.high = k == from ? high : std::max(r.high, high);
  }
  return r;
}

std::string_view classify(double level, bool support, double current, double buffer,
                          const RecentM5& m5) {
  const bool near = std::abs(current - level) <= 2 * buffer ||
                    (support && m5.low <= level + buffer) ||
                    (!support && m5.high >= level - buffer);
  if (!near) return "AWAY";
  const std::size_t n = m5.closes.size();
  if (n >= 2) {
    const double a = m5.closes[n - 2], b = m5.closes[n - 1];
    if (support && a < level - buffer && b < level - buffer) return "BREAKDOWN_ACCEPTED";
    if (!support && a > level + buffer && b > level + buffer) return "BREAKOUT_ACCEPTED";
  }
  if (support && m5.low < level - buffer && current >= level) return "RECLAIMED_LOW";
  if (!support && m5.high > level + buffer && current <= level) return "REJECTED_HIGH";
  return support ? "UNRESOLVED_LOW_CONTACT" : "UNRESOLVED_HIGH_CONTACT";
}

Json contact(const Level* level, bool support, double current, double buffer, const RecentM5& m5) {
  if (level == nullptr) return nullptr;
  Json out = Json::object();
  out["price"] = py_round(level->price, 8);
  out["state"] = classify(level->price, support, current, buffer, m5);
  out["distance_price_units"] = py_round(current - level->price, 8);
  out["importance"] = py_round(level->importance, 2);
  out["timeframes"] = level->timeframes;
  return out;
}

std::string upper_side(std::string_view side) {
  return foundation::to_upper(foundation::trim(side));
}

std::string state_of(const Json& structure, std::string_view contact_key) {
  return foundation::to_text(member(member(structure, contact_key), "state"));
}

}  // namespace

StructureSwings structure_pivots(const Json& bars, int window) {
  StructureSwings out;
  if (!bars.is_array()) return out;
  const std::size_t n = bars.size();
  const std::size_t w = static_cast<std::size_t>(std::max(window, 0));
  std::vector<double> highs(n), lows(n);
  for (std::size_t k = 0; k < n; ++k) {
    highs[k] = number(member(bars[k], "high"));
    lows[k] = number(member(bars[k], "low"));
  }
  for (std::size_t i = w; i + w < n; ++i) {
    const auto first = static_cast<std::ptrdiff_t>(i - w),
               last = static_cast<std::ptrdiff_t>(i + w + 1);
    if (highs[i] != 0.0 &&
        highs[i] == *std::max_element(highs.begin() + first, highs.begin() + last)) {
      out.highs.push_back(highs[i]);
    }
    if (lows[i] != 0.0 && lows[i] == *std::min_element(lows.begin() + first, lows.begin() + last)) {
      out.lows.push_back(lows[i]);
    }
  }
  return out;
}

Json build_market_structure_map(const Json& context) {
  const double bid = number(member(context, "bid"));
  const double ask = number(member(context, "ask"));
  const Json& m1 = bar_list(context, "m1");
  double current = (bid + ask) / 2.0;
  if (current <= 0 && !m1.empty()) current = number(member(m1.back(), "close"));

  double range_sum = 0.0;
  std::size_t ranges = 0;
  for (std::size_t k = m1.size() > 10 ? m1.size() - 10 : 0; k < m1.size(); ++k) {
    const double range = number(member(m1[k], "high")) - number(member(m1[k], "low"));
    if (range > 0) {
      range_sum += range;
      ++ranges;
    }
  }
  const double noise =
      ranges > 0 ? range_sum / ranges : std::max(std::abs(current) * 0.00005, 1e-8);
  const double buffer = std::max({0.66 * noise, 3 * std::abs(ask - bid), 1e-8});

  std::vector<Level> candidates = zone_rows(context);
  struct Frame {
    std::string_view name;
    double importance;
  };
  for (const Frame& f : {Frame{"m5", 2.0}, Frame{"m15", 3.0}}) {
    const StructureSwings swings = structure_pivots(bar_list(context, f.name), 2);
    const Json frames = Json::array({f.name});
    for (double p : swings.highs) candidates.push_back({p, "resistance", f.importance, frames});
    for (double p : swings.lows) candidates.push_back({p, "support", f.importance, frames});
  }
  const RecentM5 m5 = recent_m5(bar_list(context, "m5"), current);

  Json out = Json::object();
  out["current_price"] = py_round(current, 8);
  out["noise_buffer_price_units"] = py_round(buffer, 8);
  out["support_contact"] =
      contact(choose(candidates, true, current, buffer), true, current, buffer, m5);
  out["resistance_contact"] =
      contact(choose(candidates, false, current, buffer), false, current, buffer, m5);
  out["rule"] = kRule;
  return out;
}

Json entry_structure_block(const Json& structure, std::string_view side) {
  const std::string wanted = upper_side(side);
  const char* contact_key = nullptr;
  const char* evidence = nullptr;
  if (wanted == "SHORT" && state_of(structure, "support_contact") == "RECLAIMED_LOW") {
    contact_key = "support_contact";
    evidence = "M5有效跌破并在该低点下方接受，或失败回收后的重新测试失败";
  } else if (wanted == "LONG" && state_of(structure, "resistance_contact") == "REJECTED_HIGH") {
    contact_key = "resistance_contact";
    evidence = "M5有效突破并在该高点上方接受，或回踩后保持在上方";
  } else {
    return nullptr;
  }
  Json out = Json::object();
  out["side"] = wanted;
  out["zone"] = member(structure, contact_key);
  out["required_evidence"] = evidence;
  return out;
}

Json ai3_temporary_block(const Json& feedback, const Json& structure, std::string_view side,
                         const Json& entry_price) {
  const Json& constraint = member(feedback, "temporary_constraint");
  if (!constraint.is_object() ||
      foundation::to_text(member(constraint, "type")) != "block_same_side_at_zone") {
    return nullptr;
  }
  const std::string constraint_side = upper_side(foundation::to_text(member(constraint, "side")));
  if ((constraint_side != "LONG" && constraint_side != "SHORT") ||
      constraint_side != upper_side(side)) {
    return nullptr;
  }
  std::vector<std::string> ids;
  if (const Json& raw = member(constraint, "evidence_ids"); raw.is_array()) {
    for (const Json& id : raw) {
      std::string text = foundation::to_trimmed_text(id);
      if (!text.empty()) ids.push_back(std::move(text));
    }
  }
  std::vector<std::string> distinct = ids;
  std::sort(distinct.begin(), distinct.end());
  if (std::unique(distinct.begin(), distinct.end()) - distinct.begin() < 2) return nullptr;

  const std::optional<double> zone_price =
      foundation::read_finite(member(constraint, "zone_price"));
  if (!zone_price) return nullptr;
  double requested = 0.0;
  if (const Json& r = member(constraint, "zone_radius"); !r.is_null()) {
    const std::optional<double> radius = foundation::read_finite(r);
    if (!radius) return nullptr;
    requested = std::abs(*radius);
  }
  const double current =
      foundation::read_finite(entry_price).value_or(number(member(structure, "current_price")));
  const double noise = std::max(number(member(structure, "noise_buffer_price_units")), 1e-8);
  const double radius = std::clamp(requested, noise, 3 * noise);
  if (!(*zone_price > 0) || std::abs(current - *zone_price) > radius) return nullptr;
  if (constraint_side == "SHORT" &&
      state_of(structure, "support_contact") == "BREAKDOWN_ACCEPTED") {
    return nullptr;
  }
  if (constraint_side == "LONG" &&
      state_of(structure, "resistance_contact") == "BREAKOUT_ACCEPTED") {
    return nullptr;
  }
  std::string required =
      foundation::to_trimmed_text(member(constraint, "required_release_evidence"));
  if (required.empty()) required = "fresh accepted break/retest evidence";
  if (ids.size() > 6) ids.resize(6);
  Json out = Json::object();
  out["side"] = constraint_side;
  out["zone_price"] = *zone_price;
  out["zone_radius"] = radius;
  out["evidence_ids"] = ids;
  out["required_evidence"] = required;
  return out;
}

}  // namespace qv::venues
