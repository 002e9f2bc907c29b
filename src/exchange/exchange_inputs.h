#pragma once
// The deterministic pieces of the exchange trader's AI payloads and the plan
// adjustments made before execution. None of them calls a venue or an AI; they
// only read the settings and the values they are given.
#include <string>

#include "foundation/config.h"
#include "foundation/decimal.h"
#include "foundation/json.h"

namespace qv::exchange {

// The selected timeframe profile with its frequency-adjusted waits. An
// unknown profile key selects "short"; BTC and ETH in the short profile get
// the M5 minimum decision timeframe.
Json exchange_timeframe_profile(const foundation::Config& config, const std::string& symbol);

// The user's trading settings as the AI sees them.
Json exchange_user_trading_settings(const foundation::Config& config, const Json& profile,
                                    const std::string& venue, const std::string& symbol,
                                    const std::string& settlement_currency);

// Entry types the venue can place: OKX has no stop-market entry here.
Json supported_entry_types(const std::string& venue);

// Why a stop entry misses the breakout bar, "；"-joined; "" when it passes or
// is not a stop entry.
std::string breakout_rejection(const foundation::Config& config, const std::string& profile_key,
                               const Json& raw, const std::string& entry_type);

// Lowers the headline confidence to the weakest of at least two present
// component confidences; records the change on the plan.
void calibrate_plan_confidence(Json& plan);

// A protected market plan along the latest forecast direction, or null when
// no direction or no positive volatility base can be read.
Json mandatory_market_fallback(const Json& raw, const Json& ai1, const Json& compact,
                               const foundation::Decimal& decision_price,
                               const std::string& profile_key);

// The decision timeframe of a profile: m1, m5, m15 or h1.
std::string decision_frame(const std::string& profile_key);

// The compact market context of a venue market read.
Json compact_market(const Json& market, const Json& profile);

// Bars of m1/m5/m15 with outsized order-flow delta, strongest first.
Json significant_order_flow_zones(const Json& compact, std::size_t max_zones = 8);

// The required timeframes that carry no usable order flow, as the user's
// text; "" when complete.
std::string flow_issue(const Json& compact, const std::string& profile_key);

// The last waiting decision, kept so the next analysis can check it; null
// when the last plan was not a waiting answer.
Json observation_memory(const Json& last_plan);

}  // namespace qv::exchange
