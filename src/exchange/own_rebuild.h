#pragma once
// Our own orders rebuilt from the venue's order history by this installation's
// tag, for a bind whose record is lost, emptied or damaged (the trader's
// active_trade_lifecycle.json, the ladder's ladder_orders.json). The venue is
// the truth and the record a cache: what the history lists under our exact tag
// (client_ids.h) is ours again, and nothing else is ever claimed.
//
// Where the history no longer reaches the beginning of what is ours (the venue
// keeps a few days of it), nothing is claimed: the orders of ours still open
// are named and, with no engine to supervise them, taken back.
//
// rebuild_own_orders is pure: no venue call, no clock, no file.
#include <string>
#include <vector>

#include "exchange/client_ids.h"
#include "exchange/own_ledger.h"
#include "foundation/json.h"
#include "venues/exchange_api.h"
#include "venues/venue_rows.h"

namespace qv::exchange {

struct RebuildRequest {
  std::string tag;  // this installation's
  IdEngine engine = IdEngine::trader;
  std::string scope;           // the ladder's scope of account and symbol; unused by the trader
  double now = 0.0;            // epoch seconds
  double reach_seconds = 0.0;  // how far back the venue's history reaches
};

struct RebuiltOrders {
  bool reached = false;  // the history reaches the beginning of what is ours
  std::string trade;     // trader: the trade key its ids name; ladder: the scope
  std::vector<OwnOrder> orders;               // ours again, oldest first; empty unless reached
  std::vector<venues::VenueOrder> take_back;  // open orders of ours that nothing will supervise
  std::vector<std::string> may_remain;        // ours, perhaps, but not ours to claim (older ids)
  std::size_t history_rows = 0, open_rows = 0;

  // What was rebuilt and from what, or why nothing was (one Chinese sentence).
  std::string message() const;
};

// `history`: the venue's order_history rows; `open_orders`: its open orders now
// (fresher than the history, so they decide an order's state).
RebuiltOrders rebuild_own_orders(const RebuildRequest& request, const Json& history, const Json& open_orders);

// The reads a rebuild needs, at the venue now: its order history as far back
// as it reaches (request.reach_seconds is taken from the client) and its open
// orders of the symbol. Throws ExchangeAPIError when a read fails.
RebuiltOrders rebuild_from_venue(venues::ExchangeAPI& api, const std::string& symbol, RebuildRequest request);

}  // namespace qv::exchange
