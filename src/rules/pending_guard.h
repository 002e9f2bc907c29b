#pragma once
// Pending guard band and AI4 action validation. A pending entry (LIMIT or
// STOP_MARKET) carries the path AI2 expects before the fill and a cancellation
// band; the band is validated here and its lines are watched against the live
// price. Once a position is open, AI4's management actions are accepted,
// refused or turned into HOLD by fixed rules, and its review cadence is
// bounded by the position's progress. Pure functions: no files, clock or state.
//
// Refusals are foundation::PlanValidationError with fixed texts; the texts of
// the unresolved pre-entry confirmation are matched by the execution feedback.
#include <optional>
#include <string>
#include <string_view>

#include "foundation/decimal.h"
#include "foundation/errors.h"
#include "foundation/json.h"

namespace qv::rules {

using foundation::Decimal;

// The validated cancellation band of one pending entry. Stored under
// `pending_guard` of the engine's pending record (to_json), decimals as text.
struct PendingGuard {
  // {summary, stages (<= 6), required_confirmations (<= 5), failure_signals (<= 5),
  //  pre_entry_confirmation_state}
  Json expected_path = Json::object();
  Decimal cancel_if_below;
  Decimal cancel_if_above;
  std::string lower_reason;
  std::string upper_reason;
  bool boundary_adjusted_for_noise = false;  // a line was widened by the repair
  Decimal minimum_boundary_distance;

  Json to_json() const;
};

// Validates the pending path and band of a raw plan at the current price.
// With `repair_boundary_noise` and a positive minimum distance, lines nearer
// than the distance to the price or the entry are moved outward (never inward).
// Throws PlanValidationError.
PendingGuard normalize_pending_guard(const Json& raw, const Decimal& current_price,
                                     const Decimal& entry_price,
                                     const Decimal& minimum_boundary_distance = Decimal(),
                                     bool repair_boundary_noise = false);

// The line the price has reached, as {boundary "BELOW"/"ABOVE", threshold,
// current_price, reason}; nullopt inside the band or for a guard record whose
// lines cannot be read. Takes the stored record (PendingGuard::to_json form).
std::optional<Json> pending_guard_trigger(const Json& pending_guard, const Decimal& current_price);

// True only for "CANCEL_PENDING" with a confidence (probability rule) of at
// least the minimum. A non-numeric confidence of such an answer throws ValueError.
bool pending_ai4_requests_cancel(const Json& raw, double minimum_confidence = 75.0);

// The smallest distance a cancel line must keep from the price: the largest of
// 3 spreads, 0.05 ATR(14) of the profile's timeframe, 8 ticks and 1e-6 of the
// mid. A quote without a positive bid and ask contributes no spread and no mid.
Decimal pending_guard_noise_floor(const Json& market, std::string_view profile_key);

// Validates an AI4 position answer. The result is the answer with `action`
// trimmed and upper-cased, `confidence` 0..100 and `next_review_minutes`
// 1..120; an unproven MARKET_CLOSE or take-profit move comes back as HOLD.
// A current stop or target that is absent (or 0) means the position has none:
// any new stop on the protective side of the mark then tightens.
// Throws PlanValidationError for unsafe moves and unknown actions,
// foundation::KeyError for a missing new price, foundation::ValueError for an
// unreadable one or a non-numeric confidence.
Json validate_ai4(const Json& raw, std::string_view side, const Decimal& entry_price,
                  const Decimal& mark_price, const std::optional<Decimal>& current_stop,
                  const std::optional<Decimal>& current_take_profit);

// Progress of an open position toward its target and its stop, given to AI4 as
// `position_target_progress`. A side other than "LONG" is measured as short.
Json position_target_progress(std::string_view side, const Decimal& entry_price,
                              const Decimal& mark_price, const Decimal& take_profit,
                              const std::optional<Decimal>& stop_price = std::nullopt);

// The next AI4 review in whole minutes: the request clamped to 1..profile_cap,
// shortened as the position nears its target or stop.
int cap_position_review_minutes(const Json& requested_minutes, const Json& progress,
                                int profile_cap);

// The scheduled review time (epoch seconds), brought forward to `now` when the
// position's progress allows no longer a wait. 0 means no review scheduled.
double expedite_position_review_at(double review_at, const Json& progress, double now);

}  // namespace qv::rules
