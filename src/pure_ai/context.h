#pragma once
// The market as the trader's AI roles see it: one working context per market
// read, bounded bar windows per profile and view, the order-flow delta aligned
// to the MT5 bars (or an explicit "unavailable" object), the significant
// order-flow zones, and the verified execution readiness. Pure functions; the
// engine supplies the read, the feed and the clock.
#include <cstddef>
#include <string>

#include "foundation/json.h"
#include "venues/bridge.h"
#include "venues/market_data.h"

namespace qv::venues {
class DeltaFeed;
}

namespace qv::pure_ai {

// The working context of a market read. Throws foundation::Error when the read
// has no symbol, or lacks a quote and m1 bars to stand in for it; and
// MarketDataError for malformed bars.
Json market_context(const venues::MarketSnapshot& market);

// The AI1 and AI2 views: the context with each timeframe cut to the profile's
// window (the decision view also limits m1 for an M5 floor and adds
// focus_instruction). `profile` is the TimeframeProfile record.
Json forecast_context(const Json& context, const Json& profile);
Json decision_context(const Json& context, const Json& profile);
// The rolling review's view: the "short" decision view, 20 bars per timeframe.
Json review_market(const Json& context);

// The read with only the bars the order-flow feed is asked to align.
venues::MarketSnapshot market_for_delta(const venues::MarketSnapshot& market, const Json& profile);
// The feed's record, or an "unavailable" object; never throws. `trading_symbol`
// names the order-flow source in the failure object.
Json safe_delta(venues::DeltaFeed* feed, const venues::MarketSnapshot& market,
                const std::string& trading_symbol);
// The order flow kept for the AI roles.
Json compact_delta(const Json& delta, const Json& profile);
// Chinese issue text, empty while the feed is healthy for the profile.
std::string flow_issue(const Json& delta, const Json& profile);
// Bars with outsized taker flow on m1, m5 and m15 and what price did next.
Json significant_order_flow_zones(const Json& context, const Json& delta, double now,
                                  std::size_t max_zones = 8);
// Whether the bridge, the scope and the quote are ready; `pure` is the engine's
// own view (positions, orders).
Json execution_readiness(const venues::AccountState& account, const Json& pure,
                         const venues::MarketSnapshot& market, double now);

// A broker symbol the engine may adopt in place of the generic XAUUSD, trimmed.
// Throws foundation::Error "无法自动识别经纪商黄金品种" for an empty symbol, one not
// starting with XAUUSD, or one with anything but [A-Za-z0-9._#-] or over 32
// characters (the mailbox it comes from is writable by any local process).
std::string checked_broker_symbol(const std::string& symbol);

}  // namespace qv::pure_ai
