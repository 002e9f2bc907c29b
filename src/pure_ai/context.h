#pragma once
// The market as the trader's AI roles see it: one working context per market
// read, bounded bar windows per profile and view, the order-flow delta aligned
// to the MT5 bars (or an explicit "unavailable" object), the significant
// order-flow zones, and the verified execution readiness. Pure functions; the
// engine supplies the read, the feed and the clock.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "venues/bridge.h"
#include "venues/market_data.h"

namespace qv::venues {
class DeltaFeed;
}

namespace qv::pure_ai {

// The working context of a market read, with its bars kept as read: a cycle
// sends only the profile's windows of them to the AI roles, so only those
// become JSON. `members` holds everything else in the order the JSON form
// gives it (source, symbol, bid, ask, latest_bar_age_seconds, market_evolution,
// consolidated_key_zones, timeframe_features, then whatever the caller adds,
// such as market_structure_map).
struct MarketContext {
  Json members = Json::object();
  venues::MarketSnapshot market;  // the read itself; the context keeps its newest bars

  // The kept bars of m1, m5, m15, h1, h4 or d1 (index 0 to 5 in that order),
  // oldest first: at most 240, 180, 160, 120, 90 and 45.
  std::span<const venues::PriceBar> frame(std::size_t index) const;
  std::span<const venues::PriceBar> frame(std::string_view timeframe) const;
  // The JSON form: the members with "timeframes" (every kept bar) after
  // latest_bar_age_seconds, as rules that read bars take it.
  Json to_json() const;
  // What the distance floors and the sizing context read: bid, ask, the atr14
  // of every timeframe_features entry and the newest five m1 bars.
  Json floor_view() const;
  // The kept bars of one timeframe as the JSON form lists them.
  Json frame_json(std::string_view timeframe) const;
};

// Throws foundation::Error when the read has no symbol, or lacks a quote and m1
// bars to stand in for it.
MarketContext make_market_context(venues::MarketSnapshot market);
// make_market_context(market).to_json(). Also throws MarketDataError for
// malformed bars.
Json market_context(const venues::MarketSnapshot& market);

// The AI1 and AI2 views: the context with each timeframe cut to the profile's
// window (the decision view also limits m1 for an M5 floor and adds
// focus_instruction). `profile` is the TimeframeProfile record. Both forms of
// the context give the same view.
Json forecast_context(const Json& context, const Json& profile);
Json decision_context(const Json& context, const Json& profile);
Json forecast_context(const MarketContext& context, const Json& profile);
Json decision_context(const MarketContext& context, const Json& profile);
// The rolling review's view: the "short" decision view, 20 bars per timeframe.
Json review_market(const Json& context);

// The read with only the bars the order-flow feed is asked to align.
venues::MarketSnapshot market_for_delta(const venues::MarketSnapshot& market, const Json& profile);
// The feed's record, or an "unavailable" object; never throws. `trading_symbol`
// names the order-flow source in the failure object.
Json safe_delta(venues::DeltaFeed* feed, const venues::MarketSnapshot& market,
                const std::string& trading_symbol);
// The order flow kept for the AI roles.
// Takes the delta by value: a cycle hands its own over and nothing is copied.
Json compact_delta(Json delta, const Json& profile);
// Chinese issue text, empty while the feed is healthy for the profile.
std::string flow_issue(const Json& delta, const Json& profile);
// Bars with outsized taker flow on m1, m5 and m15 and what price did next.
Json significant_order_flow_zones(const Json& context, const Json& delta, double now,
                                  std::size_t max_zones = 8);
Json significant_order_flow_zones(const MarketContext& context, const Json& delta, double now,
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
