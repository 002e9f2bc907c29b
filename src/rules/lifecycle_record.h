#pragma once
// Pure transitions of the open trade lifecycle record: each takes the record (or
// the facts of a new trade) and the moment, and gives the next record. No files,
// no lock, no clock and no random ids: the journal (trade_lifecycle.h) supplies
// the time and the ids and stores what these return.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "rules/models.h"

namespace qv::rules {

// Close reason given to a filled trade that a new begin() supersedes.
inline constexpr const char* SUPERSEDED_BY_NEW_BEGIN = "superseded_by_new_begin";

struct LifecycleBegin {
  std::string venue = {};    // "mt5", "binance", "okx"
  std::string symbol = {};   // the execution symbol
  std::string profile = {};  // "scalp", "short", "swing", "position"
  Json ai1 = nullptr;
  Json ai2 = nullptr;  // null when AI2 was not called
  double decision_price = 0.0;
  std::string planned_side = {};  // "LONG" or "SHORT" in any case
  std::string entry_type = {};    // "MARKET", "LIMIT", "STOP_MARKET" in any case
  double requested_entry = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  Json account_balance = nullptr;    // number check; null when unknown
  Json market_structure = nullptr;   // MarketStructureMap as JSON; null for none
  std::string strategy_origin = {};  // kept at the top level when not empty ("hybrid")
  Json extra = Json::object();       // further keys carried unchanged (names of the record win)
  // The trade id starts with this (lowercase hex, up to 32): a trade rebuilt
  // from the venue keeps the key its client ids name, so that its closed
  // record is found by that key. Empty: a wholly new id.
  std::string trade_id_prefix = {};
};

// Who opened a trade and on what: the facts of its record that its order does not hold.
struct LifecycleOrigin {
  std::string venue = {};
  std::string symbol = {};
  std::string profile = {};
  Json ai1 = nullptr;
  Json ai2 = nullptr;  // null when AI2 was not called
  double decision_price = 0.0;
  Json account_balance = nullptr;
  Json market_structure = nullptr;
};

// The order that opens a trade, as requested.
struct LifecycleOrder {
  std::string side = {};
  std::string entry_type = {};
  double requested_entry = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
};

// The order a plan states; its three prices must be present.
LifecycleOrder planned_order(const TradePlan& plan);
LifecycleBegin lifecycle_begin(LifecycleOrigin origin, const LifecycleOrder& order);

struct LifecycleFill {
  std::string side = {};
  double fill_price = 0.0;
  std::optional<double> filled_at = std::nullopt;  // epoch seconds; none or 0: now
  Json broker_id = nullptr;
  Json quantity = nullptr;     // number check
  Json layer_index = nullptr;  // add_fill only
};

struct LifecycleClose {
  std::string reason = {};
  Json exit_price = nullptr;
  Json realized_pnl = nullptr;
  Json fees = nullptr;
  Json slippage = nullptr;
  Json broker = nullptr;  // close details; stored when not empty
  // How `fees` reads (the exchange engine: "cost_positive"); stored at the end
  // of the record when not empty.
  std::string fees_basis = {};
};

// The open record of a new trade decided at t. Throws ValueError for a price
// that is not finite or a side other than LONG/SHORT.
Json new_lifecycle_record(const LifecycleBegin& args, const std::string& trade_id, double t);

// A fill price has been recorded.
bool is_filled(const Json& record);

// The orders a trader engine sent for this trade, written before each request
// goes out: `own_orders` holds one object per order, told apart by its
// `client_id`; a later note of the same order replaces it. Throws ValueError
// for an order without a client id.
Json with_own_order(Json record, const Json& order);
// The venue's fills of those orders as last read (a list, the newest 100 kept).
Json with_own_fills(Json record, const Json& fills);
// The record holds an order that went out to a venue: it must not be replaced
// by the next trade's record before that order is settled.
bool holds_own_orders(const Json& record);

// Venue events: a request (a "close" request marks the close as requested) and
// its acknowledgement; the newest 30 events are kept.
Json with_bridge_request(Json record, const std::string& action, const Json& request,
                         const std::string& event_id, double t);
Json with_bridge_ack(Json record, const std::string& action, const Json& ack,
                     const std::string& request_id, const std::string& event_id, double t);
Json with_ai4_action(Json record, const Json& result, const std::string& event_id, double t);
Json with_submission(Json record, const Json& result, double t);

// The first fill (at fill.filled_at, else t), with its first price sample; a
// later add_fill moves the average entry and restarts the excursions. Throw
// ValueError for a fill price that is not finite.
Json with_fill(Json record, const LifecycleFill& fill, double t);
Json with_added_fill(Json record, const LifecycleFill& fill, double t);

// A price sample at t: excursions, the 16-minute window of at most 600 samples,
// and the movements 5 and 15 minutes after the fill. Throws ValueError for a
// price that is not finite.
Json with_sample(Json record, double price, double t);

Json with_profit_lock(Json record, double stop_price, double progress_pct, double t);
Json with_exit_signal(Json record, const Json& signal, double t);

// The fill time replaced by a venue's when the stored one lies in the future or
// an offset of whole hours away from it; nullopt when it stays.
std::optional<Json> with_reconciled_fill_time(Json record, const Json& timestamp, double now);

// The record as closed at t: close fields, learning eligibility, no samples.
Json closed_lifecycle_record(Json record, const LifecycleClose& args, double t);

// A closed record with the movements that are due at t added; nullopt when none
// is due or the record lacks its fill.
std::optional<Json> with_due_movements(Json record, double price, double t);
// The closed record still waits for a movement at t.
bool awaits_movement(const Json& record, double t);

// Codes of a record that must not teach the reviews, in order (empty: eligible).
std::vector<std::string> _learning_invalid_reasons(const Json& record);

}  // namespace qv::rules
