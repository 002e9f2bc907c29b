#pragma once
// The trader's timeframe profiles and the plan adjustments that depend on them.
// Everything is rebuilt from the settings on each call, so a settings change
// counts from the next call. Pure functions; no I/O.
#include <optional>
#include <string>

#include "foundation/config.h"
#include "foundation/json.h"

namespace qv::pure_ai {

// "scalp", "short", "swing" or "position"; any other setting reads as "short".
std::string profile_key(const foundation::Config& config);
// The Chinese name of a profile key ("短线", "中短线", "中线", "长线").
std::string profile_name(const std::string& key);

// The TimeframeProfile record of the selected profile, with its trade-frequency
// policy and the review limits that policy scales.
Json timeframe_profile(const foundation::Config& config);

// The user's trading settings as AI1 and AI2 read them.
Json user_trading_settings(const foundation::Config& config, const Json& profile);

bool multi_enabled(const foundation::Config& config);
// pure_ai_max_positions clamped to 1..5.
int max_positions(const foundation::Config& config);

// Minutes of a safety pause: 10 for "short", 30 for the others.
int safety_retry_minutes(const Json& profile);

// Lowers `confidence` to the weakest of the plan's critical component scores
// when that is below it (at least two components must be present). Changes the
// plan in place; a NO_TRADE answer or a non-object is left alone.
void calibrate_plan_confidence(Json& plan);

// The breakout-quality refusals of a STOP entry joined by "；"; empty passes.
std::string breakout_rejection(const foundation::Config& config, const Json& raw);

// A protected market plan along AI1's first direction, for a frequency that
// needs a plan on every analysis. `context` carries bid, ask and
// timeframe_features; `tick` is the symbol's tick (else point). Nothing when no
// direction or distance can be found or an input is unusable.
std::optional<Json> mandatory_market_fallback(const foundation::Config& config, const Json& raw,
                                              const Json& last_ai1, const Json& context,
                                              double decision_price, const Json& profile,
                                              double tick);

// Whether a stored price alert has expired at `now` (missing expiry: 0).
bool price_alert_expired(const Json& alert, double now);
// Whether `price` reaches the alert's level in its direction.
bool price_alert_hit(const Json& alert, double price);

}  // namespace qv::pure_ai
