#pragma once
// Deterministic gates over AI2's plans. AI output is untrusted: before a plan
// reaches AI3 or an executor these checks make sure it means one thing only,
// fits the strategy route, has a sound price geometry and reward-to-risk, keeps
// out of the breakout exclusion zone and, for a ladder, has distinct levels
// within the per-side caps. Each gate returns a Chinese refusal text, the empty
// text meaning pass; none throws, calls an AI or touches a venue. Gates may
// only lower a decision. Functions that reshape an answer return a new copy.
#include <string>
#include <vector>

#include "foundation/json.h"
#include "hybrid/hybrid_controls.h"

namespace qv::hybrid {

// ---------------------------------------------------------------- plan values

// The first of `keys` whose value is set (not null, empty text, "0", 0 or
// false); `fallback` when none is.
Json _plan_value(const Json& object, std::initializer_list<std::string_view> keys,
                 const Json& fallback = nullptr);

// The trader plan requirements sent to the AI roles; `minimum_reward_risk` is
// max(1.0, the normalised `pure_ai_min_reward_risk`).
Json _trader_plan_requirements(const Json& pure_ai_min_reward_risk);

// TRADER_BREAKOUT, TRADER_PULLBACK, CANDIDATE_ZONE_MARKET, HEDGE_STOP,
// ANTI_MARTINGALE, MARTINGALE or WAIT. `execution` null: the answer's own.
std::string _hybrid_strategy_kind(const Json& ai2, const Json& execution = nullptr);

// ---------------------------------------------------------------- trader plan gates

std::string _ai2_semantic_contract_issue(const Json& ai2, const Json& execution);
std::string _trader_plan_quality_issue(const Json& ai2, const Json& requirements);

// The result of the range-edge breakout gate.
struct RangeEdgeBreakoutHandoff {
  bool signal_confirmed = false;
  bool eligible = false;
  std::string reason;
  std::string direction;  // set when confirmed
  double probability = 0.0;
  Json entry_type;        // as AI2 gave it
  Json to_json() const;
};
RangeEdgeBreakoutHandoff _range_edge_breakout_gate(const Json& ai1, const Json& ai2,
                                                   const Json& classifier);

// News-confirmed market entry: a fresh calendar (age <= 300 s), AI1's
// released-news setup confirmed and eligible, and a released HIGH/HOLIDAY event
// with an actual value between -30 and +45 minutes.
bool _news_market_entry_allowed(const Json& ai1, const Json& news);
bool _candidate_market_entry_allowed(const Json& ai1, const Json& ai2, const Json& classifier,
                                     const Json& market = nullptr);
std::string _trader_plan_gate_failure(const Json& ai1, const Json& ai2, const Json& classifier,
                                      const Json& market, const Json& news, const Json& execution);

// ---------------------------------------------------------------- ladder and route gates

std::string _strategy_route_conflict(const Json& route, const Json& ai2, const Json& execution);
std::string _hybrid_route_plan_violation(const Json& route, const Json& ai2, const Json& execution,
                                         bool total_stop_owns_levels = false);
std::string _breakout_exclusion_issue(const Json& route, const Json& ai2, const Json& execution);
bool _hybrid_martingale_plan_is_structured(const Json& ai2, const HybridControls& controls,
                                           bool allow_single_level = false);

// The answer with its `martingale_risk_adjustment` lowered to at most `size_factor`
// (clamped 0.05..1) and the side and reason added; unchanged when the factor
// does not parse. A later adjustment never raises the factor.
Json _apply_martingale_risk_adjustment(const Json& ai2, const Json& size_factor,
                                       std::string_view restricted_side, std::string_view reason);
// The adjustment's size factor clamped to 0.05..1; 1.0 without one.
double _martingale_adjusted_size_factor(const Json& ai2);

struct ShockFilterResult {
  Json ai2;
  std::string execution;
  std::string note;  // empty when the ladder was left alone
};
// An M1 shock alone reduces a ladder's weight, never deletes it.
ShockFilterResult _filter_martingale_for_micro_shock(const Json& ai2, const Json& market);

// ---------------------------------------------------------------- plan bundle

struct HybridPlanBundle {
  Json ai2;                         // the answer with `async_plans` rewritten
  Json items = Json::array();       // {role, plan}: primary first, then up to four async
  Json rejections = Json::array();  // every refused add-on
};
HybridPlanBundle _normalize_hybrid_plan_bundle(const Json& ai2, const Json& route,
                                               std::string_view cycle_id, const Json& ai1,
                                               const Json& classifier, const Json& market,
                                               const Json& news, const Json& requirements);

// ---------------------------------------------------------------- AI3 verdict

// AI3's answer held to the route and the account's risk budget. `allow` counts
// only as JSON true; an override of a refusal that concerns executor-owned
// details keeps AI3's size factor (0 stays 0); a budget comparison without a
// usable `max_loss` refuses.
struct HybridAi3Verdict {
  Json ai3;          // with `allow`, `size_factor` and the override keys written
  bool allow = false;
  double size_factor = 0.0;
  std::string route_violation;
  std::string override_reason;
};
HybridAi3Verdict review_hybrid_ai3_answer(const Json& ai3, const Json& ai2, const Json& execution,
                                          const Json& classifier, bool bundle_empty,
                                          const Json& account, const HybridControls& controls);

}  // namespace qv::hybrid
