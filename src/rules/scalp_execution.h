#pragma once
// Execution guards of immediate entries and the local-confirmation watch.
//
// The market-entry guard vetoes a scalp MARKET entry only when the latest M1
// path clearly contradicts the plan; the recent-failure guard refuses to repeat
// a same-side entry where a fresh losing trade never moved in its favour. The
// watch (ScalpTriggerWatch, used by every profile) waits for the price to come
// back into an AI candidate zone, pause there narrowly and leave the pause in
// the planned direction; the confirmed candidate becomes a MARKET plan. The
// side is always the AI's: local price action never picks a direction.
//
// Pure functions in floating point. The "compact market record" is the JSON the
// engines build from the venue read and the market summary: `bid`, `ask`,
// `timeframe_features.m1.atr14`, the M1 bars (`timeframes.m1`, else `m1`) and
// `symbol_rules` (`tick_size`, `point`, `stops_level_points`, `freeze_level_points`).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "rules/lifecycle_record.h"

namespace qv::rules {

// Spread, M1 ATR and tick of a compact market record, each at least 0. A quote
// without a positive bid and ask is unavailable: its spread reads 0 and
// `quote_available` is false (the market-entry guard refuses on it).
struct ScalpMarketMetrics {
  double spread = 0.0;
  double atr_m1 = 0.0;
  double tick_size = 0.0;
  bool quote_available = false;
};
ScalpMarketMetrics scalp_market_metrics(const Json& market);

// The smallest meaningful price distance near `current_price`: broker stop and
// freeze levels, 8 ticks, two thirds of the recent M1 range, 0.2 ATR, 1e-5 of price.
double scalp_minimum_price_distance(const Json& market, double current_price, double atr_m1,
                                    double tick_size);

struct M1Bar {
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
};
// The valid bars among the last `limit` (at least 1) M1 bars, oldest first.
std::vector<M1Bar> _m1_rows(const Json& market, int limit = 12);

// "" when there is no objection to a MARKET entry on `side`, else the Chinese reason.
std::string scalp_market_entry_guard(const Json& raw, const Json& market, double current_price,
                                     std::string_view side);

// The failure-guard record for `side` ("neutral", "blocked_same_setup",
// "released_new_location" or "released_new_evidence"). `lifecycle_records` are
// the recent closed lifecycle records, oldest first; `raw` the plan whose fresh
// evidence may release a block (null when there is none); `now` epoch seconds
// from the engine's clock.
Json scalp_recent_failure_guard(const Json& lifecycle_records, const Json& market,
                                double current_price, std::string_view side, const Json& raw,
                                double now, double window_minutes = 45.0);

// The refusal of a scalp MARKET entry on `side` at `current_price`: the
// market-entry guard's objection, else, while the recent-failure guard blocks,
// its instruction; "" when the entry may go. Arguments as for the two guards.
struct ScalpEntryQuality {
  std::string refusal;
  Json failure_guard;
};
ScalpEntryQuality scalp_market_entry_quality(const Json& raw, const Json& lifecycle_records,
                                             const Json& market, double current_price,
                                             std::string_view side, double now);

// The watch is its JSON record, saved in the runtime state as it is.
using ScalpTriggerWatch = Json;

// Arms a watch from an answer with execution mode WAIT_FOR_LOCAL_CONFIRMATION
// at the live mid `current_price`. Throws PlanValidationError when no candidate
// zone lies on the price's path or the structure leaves no room; a confidence
// that is not a number throws foundation::ValueError.
ScalpTriggerWatch build_scalp_trigger_watch(const Json& answer, double current_price,
                                            const Json& market, double now,
                                            std::string_view profile_key = "scalp");

struct WatchUpdate {
  std::optional<Json> confirmed;          // a copy of the first confirmed candidate
  std::optional<std::string> end_reason;  // "confirmation_expired", ...
};

// Advances the watch (in place) at the live price and measures. Never throws on
// ordinary data: it reports a confirmed candidate, an end reason, or nothing.
WatchUpdate update_scalp_trigger_watch(ScalpTriggerWatch& watch, double price,
                                       const ScalpMarketMetrics& live, double now);

// "" when a restored watch can be continued, else the Chinese reason to drop it
// and analyse again. A field that should hold a number but does not hold a
// finite one makes the watch unusable.
std::string scalp_trigger_watch_compatibility_reason(const Json& watch);

// How a watch ends without an entry, as both traders log and show it: the
// orders-log event and its fields, the message, and the next analysis (0: at once).
struct WatchEnd {
  std::string event;
  Json fields = Json::object();
  std::string message;
  double next_analysis_at = 0.0;
};
// The end of a restored watch of an older layout or of one past its expiry,
// before any quote is read; nothing while the watch may go on.
std::optional<WatchEnd> scalp_watch_end_before_quote(const ScalpTriggerWatch& watch, double now);
// The end of a watch whose update gave `end_reason`.
WatchEnd scalp_watch_end_of_update(const ScalpTriggerWatch& watch, const std::string& end_reason);

// A confirmed candidate standing where a recent losing trade never moved in its
// favour ends the watch (a fresh analysis in 30 s); nothing when the entry may
// go on. `lifecycle_records` and `market` as for scalp_recent_failure_guard.
std::optional<WatchEnd> scalp_failed_location_end(const Json& lifecycle_records, const Json& market,
                                                  double live_price, const Json& plan,
                                                  const Json& candidate, double now);
// The end of a watch whose confirmed entry was refused with `error`.
WatchEnd scalp_entry_refused_end(const Json& candidate, const std::string& error,
                                 double next_analysis_at);

// The status shown once a watch is armed for the profile called `profile_name`.
std::string scalp_watch_armed_message(const ScalpTriggerWatch& watch,
                                      const std::string& profile_name);

// The profile a watch was armed for: "scalp" when it names none.
std::string scalp_watch_profile(const ScalpTriggerWatch& watch);
// The trade record a confirmed watch's entry opens. `origin` gives the venue,
// the symbol, the live price and the balance; the profile and the AI answers
// come from the watch (its analysis stands for AI2 too unless the profile is
// the scalp one).
LifecycleBegin scalp_entry_lifecycle_begin(const ScalpTriggerWatch& watch, LifecycleOrigin origin,
                                           const LifecycleOrder& order);

// The RawTradePlan of an immediate MARKET entry at `live_price` for a confirmed
// candidate, with the shared structural stop and the candidate's take profit.
Json market_plan_from_candidate(const ScalpTriggerWatch& watch, const Json& candidate,
                                double live_price);

// The candidate zones of an answer or a watch for display ("2345.68±0.5、..."), "" when none.
std::string scalp_candidate_zone_text(const Json& answer_or_watch, int limit = 4);

// The one-line status shown right after the scalp AI1 answers.
std::string scalp_analysis_status(const Json& ai1_output);

}  // namespace qv::rules
