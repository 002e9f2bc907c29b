#pragma once
// Small stateless helpers shared by the trade lifecycle and the position
// supervisors: MT5 position times to UTC, the first tradable leg of an AI
// answer, and the deterministic safety escalations beside the AI4 reviewer.
// They act only on strong, complete evidence and never widen a stop.
//
// The market summary is read as JSON: `timeframes`.`m1` / `m5` with
// `recent_bars` (bars with `open`, `high`, `low`, `close`), `atr14`,
// `delta_sum_5_bars`, `latest_delta_ratio`, `latest_volume_vs_median`,
// `directional_efficiency` and `delta_available`. The micro shock is the
// summary's `micro_shock` record and the pressure state the `state` text of
// its `short_term_pressure` record.
#include <optional>
#include <string>

#include "foundation/clock.h"
#include "foundation/json.h"

namespace qv::rules {

struct Mt5TimestampOptions {
  Json broker_time = nullptr;  // the terminal's clock, broker wall time
  Json utc_time = nullptr;     // the same instant in UTC
};

// UTC epoch seconds of an MT5 position time that the broker reports in its
// own wall-clock time: the broker offset when both clocks are known (at most
// 14 h), else a whole-hour offset guessed from a time in the future. Never
// later than the clock's now; a time that cannot be trusted gives now.
double normalize_mt5_timestamp(const Json& raw_timestamp, const foundation::Clock& clock,
                               const Mt5TimestampOptions& options = {});

// The first tradable leg of an AI1 or AI2 answer: "LONG", "SHORT", "NEUTRAL"
// or "UNKNOWN" (anything that is not an object gives "UNKNOWN").
std::string forecast_direction(const Json& ai_output);

// A probability of an AI4 review in percent: a number (or numeric text) from 0
// to 100, a value of at most 1 being a fraction; anything else (booleans, NaN,
// below 0, above 100) gives the default.
std::optional<double> _probability_percent(const Json& value,
                                           std::optional<double> default_value = std::nullopt);

struct TailRiskOptions {
  std::optional<double> position_age_seconds;  // none: no escalation
  std::optional<double> floating_profit;       // none: no escalation
  std::string pressure_state;
  Json micro_shock = nullptr;
  Json delta_breakout_risk = nullptr;
};

// The forced market close of a losing position whose urgent AI4 review says the
// stop is far likelier than the target (TailRiskExit: `action` "MARKET_CLOSE",
// `reason`, `stop_hit_probability`, `target_reach_probability`,
// `position_age_seconds`, `protective_urgency`, `cancel_pending_before_exit`),
// or nullopt.
std::optional<Json> ai4_tail_risk_escalation(const Json& review, const TailRiskOptions& options);

// Whether both the M1 and M5 frames run against an open side, by price, delta
// and volume or by a strict price-path fallback (AdverseDeltaBreakoutRisk).
Json ai4_adverse_delta_breakout_risk(const std::string& side, const Json& market_summary);

struct BreakoutResponseOptions {
  std::optional<double> position_age_seconds;  // none: 0
  std::optional<double> floating_profit;       // none: no response
  std::string pressure_state;
  Json micro_shock = nullptr;
  Json delta_breakout_risk = nullptr;
  Json breakout_exclusion = nullptr;  // reads `accepted` and `confirmed`
};

// EXIT, REDUCE or WATCH for a hybrid martingale basket facing an accepted
// breakout exclusion or a confirmed adverse breakout (AdverseBreakoutResponse),
// or nullopt.
std::optional<Json> hybrid_adverse_breakout_response(const Json& review,
                                                     const BreakoutResponseOptions& options);

// A nearer stop for a losing hybrid basket side, strictly between the current
// stop and the live quote and on the tick; 0.0 when there is none or an input
// is unusable. It only ever tightens the protection.
double hybrid_adverse_protective_stop(const std::string& side, double legacy_stop,
                                      const Json& market_summary, double tick_size,
                                      double minimum_distance, double bid, double ask);

}  // namespace qv::rules
