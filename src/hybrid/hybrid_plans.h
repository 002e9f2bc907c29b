#pragma once
// The requests the hybrid engine hands to its two executors. A trader plan
// (trend STOP/LIMIT entries, candidate-zone MARKET entries, hedge STOP entries,
// anti-martingale add-ons) goes to the trader executor as a HybridTraderPlan;
// a martingale ladder goes to the martingale executor as a HybridMartingalePlan.
// The executors make the final broker checks; nothing here sends an order.
#include <optional>
#include <string>

#include "foundation/json.h"
#include "hybrid/hybrid_controls.h"

namespace qv::hybrid {

// Hedge keys of a HEDGE_STOP plan: a short-lived STOP that protects confirmed
// opposite hybrid martingale exposure.
struct HedgeStopTerms {
  std::string hedge_for_cycle_id;  // at most 64 characters
  double size_factor_cap = 0.35;   // 0.05..0.35
  long long maximum_entries = 1;
};

// Keys of an anti-martingale add-on.
struct AntiMartingaleTerms {
  long long max_entries = 2;
  double add_size_cap = 0.75;
};

// The request of the trader executor's execute_hybrid_plan: a raw trade plan in
// the trade-plan parser's sense. Prices, confidence and trigger keep the AI's
// values as given (number or numeric text); the executor parses them.
struct HybridTraderPlan {
  std::string action;       // "PLAN_LONG" or "PLAN_SHORT"
  std::string side;         // "LONG" or "SHORT"
  std::string entry_type;   // upper case; "STOP" is sent as "STOP_MARKET"
  Json entry_price;
  Json trigger_price;       // always the entry price
  Json stop_price;
  Json take_profit_price;
  long long expires_minutes = 30;  // 5..180 (a hedge: 5..15)
  Json confidence = 0;
  std::string reason = "混合模式趋势计划";
  double size_factor = 0.0;        // the plan's share of AI3's size factor, capped by kind
  std::string cycle_id;            // at most 64 characters
  std::string strategy_kind;       // TRADER_BREAKOUT, TRADER_PULLBACK, CANDIDATE_ZONE_MARKET,
                                   // HEDGE_STOP or ANTI_MARTINGALE
  Json hybrid_lineage = Json::object();
  std::optional<HedgeStopTerms> hedge;            // HEDGE_STOP only
  std::optional<AntiMartingaleTerms> anti_martingale;  // ANTI_MARTINGALE only

  // Keys in the request's order; the hedge keys (hedge_for_cycle_id, hedge_stop,
  // size_factor_cap, maximum_entries) or the anti-martingale keys
  // (anti_martingale_add_on_authorized, anti_martingale_max_entries,
  // anti_martingale_add_size_cap) follow when present.
  Json to_json() const;
  // Tolerant: each key is type-checked and falls back to its default; the hedge
  // terms are read when `hedge_stop` is exactly true, the anti-martingale terms
  // when `anti_martingale_add_on_authorized` is exactly true.
  static HybridTraderPlan from_json(const Json& value);
};

// The trader request of a bundle plan, without lineage, kind, kind extras and
// size factor. The body is the plan's nested `plan` record, else the plan.
// Throws ValueError "趋势计划方向无效" for a side other than LONG/SHORT and
// "趋势计划缺少入场、止损或止盈" when a price is missing.
HybridTraderPlan _trader_raw_plan(const Json& plan);

// The complete trader request: the raw plan with the lineage, the strategy kind
// (`strategy_kind`), the kind's extra keys and the size factor (`share`, at most
// the hedge cap or 0.75 for an add-on). `route_hedge` is the route's
// `hedge_stop` record (may be null). The engine's checks against the account
// (hedge exposure) stay with the engine.
HybridTraderPlan build_hybrid_trader_plan(const Json& plan, const std::string& strategy_kind,
                                          double share, const Json& lineage,
                                          const Json& route_hedge);

// ---------------------------------------------------------------- martingale plan

// The request of the martingale executor's execute_hybrid_pending_plan: one
// governed ladder with invalidation bounds and per-side basket targets. Values
// the table calls "as given" keep the AI's JSON value.
struct HybridMartingalePlan {
  std::string direction;                 // BOTH, LONG or SHORT
  std::string direction_mode;            // two_way or one_way
  long long max_pending_per_side = 1;
  double start_volume = 0.01;
  long long duration_minutes = 30;       // 15..180
  long long pending_expiry_minutes = 30; // 15..120
  Json confidence = 0;
  Json pending_orders = Json::array();   // {side, entry_price, reason}
  Json planned_levels_per_side = 0;
  std::string layer_count_reason;        // at most 500 characters
  std::string expected_path = "价格在结构区间内双向轮动";
  Json lower_bound;                      // cancel_if_below and invalidation_below
  Json upper_bound;                      // cancel_if_above and invalidation_above
  std::string reason = "混合模式识别为震荡";
  std::optional<double> size_factor;     // set at hand-over; null before
  Json martingale_risk_adjustment = Json::object();
  Json side_level_caps = Json::object();          // _hybrid_side_level_caps
  Json minimum_levels_by_side = Json::object();   // _hybrid_minimum_levels_by_side
  Json side_size_factors = Json::object();        // _hybrid_side_size_factors
  Json risk_cap_pct;                              // _hybrid_risk_cap_pct (null with the total stop on)
  Json martingale_risk_governor = Json::object();
  Json profit_targets = Json::object();           // _hybrid_profit_targets
  Json profit_target_policy = Json::object();     // hybrid_profit_target_policy
  Json breakout_exclusion_zone = Json::object();
  Json hybrid_lineage = Json::object();

  // Keys in the request's order, starting with `action` ALLOW_EA.
  Json to_json() const;
};

// Per-side basket targets and their policy record: the user's
// `single_side_profit_target` for both sides; AI2's `side_profit_targets` are
// ignored for the normal take profit.
struct HybridProfitTargets {
  Json targets;  // {LONG, SHORT}
  Json policy;
};
HybridProfitTargets _hybrid_martingale_profit_targets(const Json& ai1, const Json& plan,
                                                      const Json& classifier,
                                                      const HybridControls& controls);

// The martingale request of a bundle plan, without size factor and lineage;
// `direction_mode` follows the direction until the hand-over sets it from the
// execution. Throws ValueError "震荡计划方向无效" on a missing or unknown direction.
HybridMartingalePlan _martingale_raw_plan(const Json& plan, const Json& market, const Json& ai1,
                                          const Json& classifier, const HybridControls& controls);

// The complete martingale request: the raw plan with the lineage, `direction_mode`
// from the execution and `size_factor` = min(AI2's risk-adjustment factor, share).
HybridMartingalePlan build_hybrid_martingale_plan(const Json& plan, const Json& market,
                                                  const Json& ai1, const Json& classifier,
                                                  const HybridControls& controls, double share,
                                                  const Json& lineage);

// Runs the exposure governor over a martingale answer and applies the user's
// level policy (total stop on) or the route caps (total stop off). Returns the
// answer with the governed `plan`, `pending_orders` and `martingale_risk_governor`.
Json _apply_hybrid_martingale_governor(const Json& ai1, const Json& classifier, const Json& ai2,
                                       const Json& news, const HybridControls& controls);

// AI3 refusals that only concern details the martingale executor recomputes.
bool _ai3_rejection_is_executor_field_only(const Json& ai3);
bool _ai3_rejection_is_governed_minimum_only(const Json& ai3);
bool _ai3_rejection_is_hybrid_total_stop_review_only(const Json& ai3);

}  // namespace qv::hybrid
