/*
 * Builds the JSON answers from literals and a few parameters. Prices reach a live quote in two
 * ways: spaced_ladder computes levels from the quote and the policy, for ai2_plan to wrap, while
 * the hybrid answers add one `shift` to recorded prices. A common shift keeps the distances
 * between entries, stops, targets and invalidation levels, apart from rounding to cents, so one
 * answer must not mix different shifts.
 */
#include "support/mode_answers.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qv::testing {

Json trader_ai1_reading() {
  return Json{{"summary", "区间上沿回踩后多头承接"}, {"regime", "trend"}, {"confidence", 75}};
}

Json trader_market_long(double entry) {
  return Json{
      {"action", "PLAN_LONG"}, {"side", "LONG"},          {"entry_type", "MARKET"},
      {"entry_price", entry},  {"stop_price", entry - 8}, {"take_profit_price", entry + 16},
      {"confidence", 82},      {"expires_minutes", 10},   {"reason", "回踩确认"}};
}

// Gaps alternate between 35% and 80% of the way from the minimum to the normal maximum spacing.
// With bid 2634.36, first distance 2, minimum 1 and maximum 2, a LONG ladder runs 2631.99,
// 2630.64, 2628.84. A side other than exactly "LONG" builds a SHORT ladder.
std::vector<double> spaced_ladder(const venues::MarketSnapshot& m, const rules::SpacingPolicy& policy, int n,
                                  const char* side) {
  const bool is_long = std::string(side) == "LONG";
  std::vector<double> out;
  double price = is_long ? m.bid - policy.first_entry_minimum_distance - 0.37
                         : m.ask + policy.first_entry_minimum_distance + 0.37;
  // The floors keep the gaps positive and uneven even when the policy's spacings are zero: lo is
  // then 0.05 and hi 0.075.
  const double lo = std::max(policy.minimum_spacing, 0.05);
  const double hi = std::max(policy.normal_maximum_spacing, lo * 1.5);
  for (int i = 0; i < n; ++i) {
    // Rounds the stored copy alone; `price` keeps its full precision, so rounding errors do not
    // add up along the ladder.
    out.push_back(std::round(price * 100) / 100);
    const double gap = lo + (hi - lo) * ((i % 2 == 0) ? 0.35 : 0.8);
    price += is_long ? -gap : gap;
  }
  return out;
}

Json ai2_plan(const std::vector<double>& prices, const char* side, int duration, int expiry) {
  Json orders = Json::array();
  for (double p : prices) {
    // The reason is built before the order is appended, so size() + 1 numbers the levels from 1.
    orders.push_back({{"side", side}, {"entry_price", p}, {"reason", "结构支撑" + std::to_string(orders.size() + 1)}});
  }
  return Json{{"action", "ALLOW_EA"}, {"duration_minutes", duration}, {"confidence", 80}, {"reason", "区间"},
              {"pending_orders", orders}, {"pending_expiry_minutes", expiry}, {"expected_path", "区间往返"}};
}

Json hybrid_level(const char* side, double price) {
  return Json{{"side", side}, {"entry_price", price}, {"reason", "结构位"}};
}

namespace {
// Prices on the tick grid after a shift.
double at(double price, double shift) { return std::round((price + shift) * 100) / 100; }
}  // namespace

Json hybrid_range_ai1(double shift) {
  return Json{{"regime", "RANGE"}, {"confidence", 72}, {"one_way_risk", 35}, {"trend_probability", 30},
              {"summary", "区间下沿支撑有效"}, {"invalidation", fmt::format("跌破{}", at(2627.5, shift))},
              {"candidate_zone", {{"direction", "LONG"}, {"zone_low", at(2633.4, shift)}, {"zone_high", at(2633.9, shift)},
                                  {"probability", 80}, {"structure_confirmed", true},
                                  {"entry_confirmed", true}, {"market_entry_eligible", false}}}};
}

// The stop lies 1.8 below the entry and the target 3.8 above it, a reward of just over twice the
// risk.
Json hybrid_pullback_add_on(double shift) {
  return Json{{"execution", "TRADER"}, {"strategy_kind", "TRADER_PULLBACK"}, {"direction", "LONG"},
              {"entry_type", "LIMIT"}, {"entry_price", at(2633.7, shift)}, {"trigger_price", at(2633.7, shift)},
              {"stop_price", at(2631.9, shift)}, {"take_profit_price", at(2637.5, shift)}, {"expires_minutes", 20},
              {"confidence", 68}, {"reason", "支撑回踩确认后挂Limit"}};
}

Json hybrid_ladder_ai2(double shift) {
  Json entries = Json::array();
  // The sides are interleaved, but each runs away from the recorded bid of 2634.36: LONG falls
  // from 2633.6 to 2632.1 and SHORT rises from 2635.2 to 2636.9. Both stay inside the invalidation
  // levels 2627.5 and 2640.5.
  for (const auto& [side, price] : {std::pair{"LONG", 2633.6}, {"LONG", 2632.9}, {"SHORT", 2635.2},
                                    {"LONG", 2632.1}, {"SHORT", 2636.0}, {"SHORT", 2636.9}}) {
    entries.push_back(hybrid_level(side, at(price, shift)));
  }
  return Json{{"execution", "MARTINGALE_TWO_WAY"}, {"direction", "BOTH"}, {"confidence", 70},
              {"reason", "区间下沿支撑与上沿压力之间双向轮动"},
              {"expected_path", fmt::format("{}至{}之间往返", at(2633.6, shift), at(2636.9, shift))},
              {"plan", {{"entries", entries},
                        {"invalidation_below", at(2627.5, shift)}, {"invalidation_above", at(2640.5, shift)}}},
              {"async_plans", Json::array({hybrid_pullback_add_on(shift)})}};
}

Json hybrid_allow_ai3(double size_factor, double max_loss) {
  return Json{{"allow", true}, {"size_factor", size_factor}, {"max_loss", max_loss},
              {"risk_reasons", Json::array()}, {"reason", "预算内"}};
}

}  // namespace qv::testing
