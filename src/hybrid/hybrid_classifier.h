#pragma once
// The regime classifier: one market read becomes an explainable state (TREND,
// RANGE, TRANSITION or EXTREME_RISK) with trend and range scores, a one-way
// risk, regime probabilities, a martingale guard and the range-edge breakout
// evidence. It runs before any AI role; bad or stale quotes and bars never read
// as a regime: they force EXTREME_RISK. Missing higher timeframes only lower
// the confidence. Pure apart from the clock when no time is given.
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace qv::hybrid {

// Evidence of a breakout at the nearest range edge.
struct RangeEdgeBreakout {
  bool eligible = false;
  bool at_edge = false;
  std::string direction = "NONE";  // LONG, SHORT or NONE
  bool delta_confirmed = false;
  double level = 0.0;              // 8 decimals
  double delta_ratio = 0.0;        // 6 decimals
  std::optional<double> distance_atr;  // 4 decimals; only at the edge
  bool price_structure_confirmed = false;
  bool price_impulse = false;
  std::string direction_source = "NONE";  // DELTA_AND_PRICE, DELTA, PRICE_STRUCTURE or NONE
  std::string reason = "缺少可验证的震荡边缘或Delta证据";

  Json to_json() const;
};

struct MartingaleGuard {
  bool blocks_new_martingale = false;
  std::string restricted_side = "NONE";
  std::string reason;
};

struct HybridRegimeClassification {
  std::string regime = "EXTREME_RISK";
  double confidence = 0.0;
  double probability_trend = 0.0, probability_range = 0.0, probability_transition = 0.0;
  double trend_score = 0.0;
  double range_score = 0.0;
  double one_way_risk = 0.0;
  Json micro_shock = Json::object();
  Json short_term_pressure = Json::object();
  MartingaleGuard martingale_guard;
  RangeEdgeBreakout range_edge_breakout;
  std::string data_quality = "OK";  // BLOCKED, PARTIAL or OK
  std::vector<std::string> hard_data_blockers;
  bool state_held = false;
  std::vector<std::string> evidence;  // at most 8, distinct
  std::string reason;
  std::string as_of_utc;
  Json strategy_route = Json::object();  // the router's record with a cap of 5 levels

  Json to_json() const;
};

// The regime a caller recorded last and since when (epoch seconds).
struct PreviousRegime {
  Json regime;
  double regime_since = 0.0;
};

// `snapshot` is a MarketSnapshot (bar lists) or an already built summary; a
// value that is not an object counts as empty. `now` defaults to the clock; a
// negative hold counts as 0. Never throws for missing or malformed fields.
HybridRegimeClassification classify_hybrid_regime(
    const Json& snapshot, const std::optional<PreviousRegime>& previous = std::nullopt,
    std::optional<double> now = std::nullopt, double minimum_hold_seconds = 900.0);

// The breakout evidence of a summary (the classifier's last step).
RangeEdgeBreakout range_edge_breakout(const Json& summary);

// The summary the classifier reads: the snapshot itself when it already is one,
// else summarize_market of it, else (malformed bars) a copy of it.
Json hybrid_market_summary(const Json& snapshot);

}  // namespace qv::hybrid
