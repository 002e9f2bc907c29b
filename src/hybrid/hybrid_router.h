#pragma once
// The strategy router: without any AI it decides which strategy classes the
// hybrid cycle may use on this market and with how much exposure. It scores the
// martingale, pullback, breakout and candidate-zone setups, lists the allowed
// strategies, names a preferred one, caps the martingale levels per side, arms
// a breakout exclusion zone and names a strategy state. An AI1 answer may only
// corroborate a candidate zone or an edge breakout and raise the reversal risk;
// it never raises a limit. Every limit here is an upper bound.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace qv::hybrid {

inline constexpr std::array<std::string_view, 7> HYBRID_STRATEGIES = {
    "MARTINGALE", "TRADER_PULLBACK", "TRADER_BREAKOUT", "CANDIDATE_ZONE_MARKET",
    "HEDGE_STOP", "ANTI_MARTINGALE", "WAIT"};

// The band around a breakout edge in which counter orders are refused. The band
// is level - 0.12 ATR .. level + 0.24 ATR (0.38 ATR with a protective stop
// ready) for both directions alike: it is not mirrored for SHORT.
struct BreakoutExclusionZone {
  bool armed = false;
  bool confirmed = false;
  std::string direction = "NONE";
  double level = 0.0;  // 8 decimals
  double lower = 0.0;
  double upper = 0.0;
  bool accepted_at_route = false;
  long long expires_minutes = 0;
  std::string reason = "未形成突破排除区";

  Json to_json() const;
};

struct SideCounts {
  long long long_side = 1;
  long long short_side = 1;
  Json to_json() const { return Json{{"LONG", long_side}, {"SHORT", short_side}}; }
};

struct HybridStrategyRoute {
  std::string background_regime;
  std::string pressure_state;
  std::string pressure_direction;
  Json delta_pressure = Json::object();
  bool sustained_one_way = false;
  bool price_one_way_pressure = false;
  bool effective_one_way_pressure = false;
  std::string path_direction = "NONE";
  std::string blocked_martingale_side = "NONE";
  std::vector<std::string> martingale_allowed_sides;
  bool martingale_suppressed = false;
  bool price_reentry_confirmed = false;
  bool delta_pressure_released = false;
  bool range_reentry_confirmed = false;
  double martingale_score = 0.0;
  double trader_pullback_score = 0.0;
  double trader_breakout_score = 0.0;
  double candidate_market_score = 0.0;
  double continuation_risk = 0.0;
  double reversal_risk = 0.0;
  double execution_confidence = 0.0;
  std::string preferred_execution = "WAIT";
  std::vector<std::string> allowed_strategies;
  SideCounts max_levels_by_side;
  SideCounts minimum_levels_by_side;
  std::string breakout_stage = "EARLY_OBSERVE";
  BreakoutExclusionZone breakout_exclusion_zone;
  bool price_impulse = false;
  std::string breakout_pressure_stage = "NORMAL";
  bool hedge_stop_eligible = false;  // `hedge_stop`.`eligible`
  std::string risk_event;
  bool requires_trader_reassessment = false;
  std::string state = "WAIT_DATA";
  long long minimum_hold_seconds = 300;
  std::vector<std::string> reasons;  // every reason; the record keeps the first 6

  // The record in its fixed key order (`max_orders_by_side` a copy of the caps,
  // `hedge_stop`, `entry_conditions` and `exit_conditions` filled in).
  Json to_json() const;
};

// `summary` is a market summary or the compact market; `classifier` a regime
// classification record; `configured_max_levels` the user's per-side limit
// (truncated, clamped 1..100, 5 when unreadable); `ai1` an optional AI1 answer.
// Never throws for missing or malformed fields.
HybridStrategyRoute build_hybrid_strategy_route(const Json& summary, const Json& classifier,
                                                const Json& configured_max_levels = 5,
                                                const Json& ai1 = nullptr);

}  // namespace qv::hybrid
