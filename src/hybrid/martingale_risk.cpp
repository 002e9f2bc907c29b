/*
 * Computes a 0..100 risk score and turns it into level caps, lot factors, a risk cap and the list
 * of ladder entries that are kept. The score starts from the highest AI1 or classifier risk, grows
 * with a micro shock and then with news or clock proximity. Its band sets limits common to both
 * sides, which the side restricted by the shock tightens further. The score must be final before
 * the limits are chosen, since the later steps use both.
 */
#include "hybrid/martingale_risk.h"

#include <algorithm>
#include <cmath>

#include "foundation/values.h"
#include "hybrid/hybrid_values.h"

namespace qv::hybrid {

using foundation::field;

namespace {

struct Limits {
  long long levels;
  double lot_factor;
  double cap_factor;
};

// Band floors are inclusive: 55 falls in the two-level band, 54.99 in the three-level one. The min
// keeps a smaller user limit, so with maximum 1 each band gives one level.
Limits limits_for(double score, long long maximum) {
  if (score >= 70.0) return {1, 0.4, 0.5};
  if (score >= 55.0) return {std::min<long long>(maximum, 2), 0.6, 0.7};
  if (score >= 40.0) return {std::min<long long>(maximum, 3), 0.8, 0.85};
  return {maximum, 1.0, 1.0};
}

// The ladder of an AI2 answer: plan.entries, else plan.pending_orders, else the
// answer's pending_orders (the first that is a list).
const Json& ladder_of(const Json& ai2) {
  static const Json empty = Json::array();
  const Json& plan = field(ai2, "plan");
  for (const Json* list : {&field(plan, "entries"), &field(plan, "pending_orders"),
                           &field(ai2, "pending_orders")}) {
    // An empty list still wins: with entries = [] the pending orders are not looked at and the
    // ladder has no candidates.
    if (list->is_array()) return *list;
  }
  return empty;
}

// The first present key among entry_price, price, entry, even when empty.
double entry_price_of(const Json& entry) {
  for (const char* key : {"entry_price", "price", "entry"}) {
    // A present but unreadable entry_price gives 0 without trying price, and the governor then
    // drops that entry because it keeps positive prices.
    if (entry.contains(key)) return num(entry[key]);
  }
  return 0.0;
}

}  // namespace

std::string hybrid_ladder_direction(const Json& value) {
  const std::string text = upper_text(value);
  if (text == "DUAL" || text == "TWO_WAY" || text == "BOTH_SIDES" || text == "BOTH") return "BOTH";
  if (text == "BUY" || text == "BULLISH" || text == "LONG_ONLY" || text == "LONG") return "LONG";
  if (text == "SELL" || text == "BEARISH" || text == "SHORT_ONLY" || text == "SHORT") return "SHORT";
  return "";
}

Json MartingaleGovernorResult::to_json(bool with_entries) const {
  Json out = Json::object();
  out["applied"] = applied;
  out["risk_score"] = risk_score;
  out["max_levels_by_side"] = max_levels_by_side;
  out["minimum_levels_by_side"] = minimum_levels_by_side;
  out["size_factors_by_side"] = size_factors_by_side;
  out["effective_max_levels"] = effective_max_levels;
  out["risk_cap_pct"] = risk_cap_pct;
  if (with_entries) out["entries"] = entries;
  out["reasons"] = reasons;
  // The key is left out while the policy is empty; nothing in govern_hybrid_martingale fills it.
  if (!total_stop_level_policy.empty()) out["total_stop_level_policy"] = total_stop_level_policy;
  return out;
}

MartingaleGovernorResult govern_hybrid_martingale(const Json& ai1_value, const Json& classifier_value,
                                                  const Json& ai2_value, long long configured_max_levels,
                                                  const Json& configured_risk_pct,
                                                  const Json& news_value) {
  const Json& ai1 = as_record(ai1_value);
  const Json& classifier = as_record(classifier_value);
  const Json& ai2 = as_record(ai2_value);
  const Json& news = as_record(news_value);
  const Json& shock = record_or_empty(classifier, "micro_shock");
  const long long maximum = std::clamp<long long>(configured_max_levels, 1, 100);
  const double risk_pct =
      std::clamp(foundation::read_finite(configured_risk_pct).value_or(2.0), 0.01, 50.0);

  // 1-2. Base score and shock.
  double score = std::max({clamp100(num(field(ai1, "one_way_risk"))),
                           clamp100(num(field(ai1, "trend_probability"))),
                           clamp100(num(field(classifier, "one_way_risk"))),
                           clamp100(num(field(classifier, "trend_score")))});
  const bool rapid = foundation::truthy(field(shock, "rapid_directional_move"));
  if (rapid) {
    const bool severe = foundation::truthy(field(shock, "blocks_martingale")) ||
                        foundation::truthy(field(shock, "reversal_risk"));
    // A severe shock can skip a band: 55 + 18 = 73 leaves one level, while 55 + 8 = 63 leaves two.
    score = std::min(100.0, score + (severe ? 18.0 : 8.0));
  }

  // 3. News and clock supplement.
  const double baseline = score;
  double supplement = 0.0;
  std::vector<std::string> news_reasons;
  if (field(news, "calendar_freshness") == Json("fresh_network_data")) {
    const Json& events = field(news, "nearby_usd_events");
    if (events.is_array()) {
      for (const Json& event : events) {
        if (upper_text(field(event, "impact")) != "HIGH") continue;
        const auto minutes = foundation::read_finite(field(event, "minutes_from_now"));
        // The absolute value makes the window symmetric, 15 minutes before or after the release.
        // An event without a readable time is skipped.
        if (!minutes || std::fabs(*minutes) > 15.0) continue;
        supplement = 12.0;
        news_reasons.push_back("临近或刚发布高影响USD事件，收紧马丁尾部暴露");
        // One event is enough; further ones add neither points nor repeated reasons.
        break;
      }
    }
  }
  const Json& nodes = field(news, "time_nodes");
  const auto half_hour = foundation::read_finite(field(nodes, "nearest_hour_or_half_hour_minutes"));
  const auto cash_open = foundation::read_finite(field(nodes, "minutes_to_new_york_cash_open"));
  const bool node_near = (half_hour && std::fabs(*half_hour) <= 3.0) ||
                         (cash_open && std::fabs(*cash_open) <= 15.0);
  // A time node counts just when risk is already present, through a baseline of 40 or a rapid
  // move. On a calm market it changes nothing.
  if (node_near && (baseline >= 40.0 || rapid)) {
    // The larger supplement applies, not the sum: news at 12 plus a near node stays 12, though
    // both reasons are listed.
    supplement = std::max(supplement, 6.0);
    news_reasons.push_back("波动时间节点与现有方向风险叠加，额外降低远端层暴露");
  }
  score = std::min(100.0, score + supplement);

  // 4-5. Base limits and reasons.
  const Limits base = limits_for(score, maximum);
  MartingaleGovernorResult out;
  if (score >= 70.0) out.reasons.push_back("单边/冲击风险较高，保留近端结构探测层并收紧总风险预算");
  else if (score >= 55.0) out.reasons.push_back("单边风险升高，减少远端马丁层并降低仓位");
  else if (score >= 40.0) out.reasons.push_back("单边风险偏高，限制远端加仓暴露");
  const std::string restricted = upper_text(field(shock, "martingale_restricted_side"));
  if (is_side(restricted)) out.reasons.push_back(restricted + "方向受短线冲击影响，额外降低该侧暴露");
  for (auto& text : news_reasons) out.reasons.push_back(text);

  // 6. Active sides.
  const std::string direction = hybrid_ladder_direction(field(ai2, "direction"));
  std::vector<std::string> sides;
  if (direction == "LONG" || direction == "SHORT") sides = {direction};
  else sides = {"LONG", "SHORT"};

  // 7. Per side, LONG first.
  const Json& ladder = ladder_of(ai2);
  std::size_t ladder_records = 0;
  // Counts records of either side, priced or not, so the final comparison also notices entries
  // dropped for their side or price.
  for (const Json& entry : ladder) ladder_records += entry.is_object();
  double lowest_factor = 1.0;
  long long effective = 0;
  for (const std::string& side : sides) {
    long long cap = base.levels;
    double factor = base.lot_factor;
    if (side == restricted) {
      // With score 60 and maximum 5 the base is 2 levels at 0.6; the restricted side gets 1 level
      // at 0.45. Below 40 its levels stay and just the lot factor falls.
      if (score >= 40.0) cap = std::max<long long>(1, cap - 1);
      factor = std::max(0.2, 0.75 * factor);
    }
    std::vector<std::pair<double, Json>> candidates;
    for (const Json& entry : ladder) {
      if (!entry.is_object() || upper_text(field(entry, "side")) != side) continue;
      const double price = entry_price_of(entry);
      if (price > 0.0) candidates.emplace_back(price, entry);
    }
    // Nearest the quote first; equal prices keep AI2's order.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
      return side == "LONG" ? a.first > b.first : a.first < b.first;
    });
    // The limit also shrinks to the number of usable entries: a cap of 3 with 2 candidates gives
    // 2. Without candidates the cap itself is reported, at least 1.
    const long long limit = candidates.empty()
                                ? std::max<long long>(1, cap)
                                : std::max<long long>(1, std::min<long long>(cap, candidates.size()));
    for (std::size_t i = 0; i < candidates.size() && static_cast<long long>(i) < limit; ++i)
      out.entries.push_back(candidates[i].second);
    factor = round_to(factor, 4);
    out.max_levels_by_side[side] = limit;
    // Half the limit, rounded up: 5 gives 3, 2 gives 1.
    out.minimum_levels_by_side[side] = std::max<long long>(1, (limit + 1) / 2);
    out.size_factors_by_side[side] = factor;
    lowest_factor = std::min(lowest_factor, factor);
    effective = std::max(effective, limit);
  }

  // 8-9. Risk cap and the applied mark.
  out.risk_score = round_to(score, 2);
  out.risk_cap_pct = round_to(std::min(risk_pct, risk_pct * base.cap_factor), 4);
  out.effective_max_levels = effective;
  // A ladder shorter than the user's maximum also sets this mark, because the effective level
  // count is then below the maximum even at low risk.
  out.applied = effective < maximum || lowest_factor < 0.999 || out.entries.size() < ladder_records;
  return out;
}

}  // namespace qv::hybrid
