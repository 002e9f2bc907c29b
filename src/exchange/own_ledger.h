#pragma once
// The own-ledger of the exchange engines: what of a symbol's position is ours,
// decided only from our own orders and their fills at the venue.
//
// In one-way mode a venue nets every order of a symbol into one position, so a
// position is never ours by its presence. Every order an engine sends (entry,
// stop, target, close) is written into its trade record with our client id
// before the request goes out. Our quantity is what the venue says those
// orders executed (order lookups and the account's fills, by our order ids and
// client ids): entry fills minus our reduce and close fills, never more than
// the venue holds on our side. The rest of a position is the user's: it is
// never closed, re-sized or covered by an order of ours.
//
// Pure functions over the record's orders and the venue's typed rows: no venue
// call, no clock, no file.
#include <optional>
#include <string>
#include <vector>

#include "foundation/decimal.h"
#include "foundation/json.h"
#include "venues/venue_rows.h"

namespace qv::exchange {

using foundation::Decimal;

// What an order of ours is for. A protection carries a stop and a target in
// one order (OKX's algo order attached to an entry).
enum class OwnRole { entry, stop, take_profit, protection, close };
std::string role_name(OwnRole role);
std::optional<OwnRole> role_of_name(const std::string& name);
bool reduces(OwnRole role);

// One order of ours as the trade record keeps it.
struct OwnOrder {
  std::string client_id;      // ours, written before the request went out
  OwnRole role = OwnRole::entry;
  std::string side;           // BUY or SELL
  std::string position_side;  // LONG or SHORT in hedge mode; "" in one-way mode
  bool conditional = false;   // held among the venue's algo (conditional) orders
  std::string order_id;       // the venue's id, once its answer or a lookup gave it
  double sent_at = 0.0;       // epoch seconds
  std::optional<Decimal> quantity;  // as sent; none for an order that closes a whole position
  // The entry a protection rides on (OKX's attached algo order): it exists at
  // the venue only once that entry filled.
  std::string parent;
  // What the last lookup at the venue said; nothing before one.
  std::optional<venues::VenueOrderState::Status> status;
  std::optional<Decimal> executed;
  std::vector<std::string> child_order_ids;

  // The venue told what became of it and nothing of it can fill any more.
  bool finished() const;
  // Settled enough to count: looked up with a known status.
  bool looked_up() const { return status && *status != venues::VenueOrderState::Status::unknown; }
  // Takes what a lookup said (the order id too, when it was not known). A
  // state never goes backwards: a finished order stays finished, and what it
  // executed never shrinks (two reads may arrive in either order).
  void take(const venues::VenueOrderState& state);
  // A later record of the same order, merged by the same rule.
  void merge(const OwnOrder& later);

  Json to_json() const;
  // Nothing for an entry that is not a record or lacks a client id or role.
  static std::optional<OwnOrder> from_json(const Json& value);
};

std::vector<OwnOrder> own_orders_from_json(const Json& list);
Json to_json(const std::vector<OwnOrder>& orders);

// A fill of the account that belongs to one of our orders.
struct OwnFill {
  venues::VenueFill fill;
  std::size_t order = 0;  // index into the orders it was matched against
  OwnRole role = OwnRole::entry;
};

// The fills of our orders: by the venue's order id (the order's own or one the
// venue made from it when it fired) or, where a fill row carries one, by our
// client id. Each fill counts once, for the first order it matches.
std::vector<OwnFill> own_fills(const std::vector<OwnOrder>& orders, const std::vector<venues::VenueFill>& fills);

// How much of one order executed: the larger of its lookup and its fills.
Decimal executed_quantity(const OwnOrder& order, std::size_t index, const std::vector<OwnFill>& fills);

// +1 when an order of that side adds to the holding of `position_side` (the
// long side in one-way mode), -1 when it takes from it, 0 for another side.
int holding_sign(const std::string& order_side, const std::string& position_side);

// Our holding from our orders alone: signed in one-way mode (+ long, - short),
// of the side in hedge mode.
Decimal own_net_quantity(const std::vector<OwnOrder>& orders, const std::vector<OwnFill>& fills,
                         const std::string& position_side = "");

enum class Holding {
  flat,     // the venue holds nothing on the side
  ours,     // all of it is ours
  users,    // none of it is ours
  shared,   // ours and the user's part beside it
  unknown,  // an order of ours may have filled and the venue has not told yet
};
std::string holding_name(Holding holding);

struct LedgerView {
  Holding holding = Holding::flat;
  std::string side;          // LONG or SHORT of what the venue holds; "" when flat
  Decimal position;          // what the venue holds on the side (never negative)
  Decimal ours;              // our part of it: 0 <= ours <= position
  Decimal own_net;           // our orders' holding (own_net_quantity)
  bool outcome_unknown = false;

  // The account's fills say the side holds other than the venue's position
  // list shows: the list lags (or the fill history does); nothing is decided.
  bool lagging = false;
  std::optional<Decimal> our_entry;  // average price of our entry fills

  Decimal users() const { return position - ours; }
  bool has_ours() const { return !ours.is_zero(); }
  bool undecided() const { return outcome_unknown || lagging; }
};

// Our part of the venue's position. `position_side` "" reads the one-way
// position (rows that say neither LONG nor SHORT, or net rows); LONG or SHORT
// reads that side of a hedge-mode account.
LedgerView read_ledger(const std::vector<OwnOrder>& orders, const std::vector<venues::VenueFill>& fills,
                       const std::vector<venues::VenuePosition>& positions, const std::string& position_side = "");

// Our orders that may still fill or change what we hold and that the venue
// has not settled: sent but never looked up, or looked up while still open
// and now missing from the open orders. These are what a settle step asks the
// venue about (by client id) before anything is decided.
std::vector<std::size_t> orders_to_look_up(const std::vector<OwnOrder>& orders,
                                           const std::vector<venues::VenueOrder>& open_orders);

// Whether `open_orders` lists this order of ours (by client id, else order id).
bool is_listed(const OwnOrder& order, const std::vector<venues::VenueOrder>& open_orders);

// The open orders that are ours by this ledger (client id, else order id).
std::vector<venues::VenueOrder> own_open_orders(const std::vector<OwnOrder>& orders,
                                                const std::vector<venues::VenueOrder>& open_orders);

// A trade's figures from our fills: result and fees as the venue reports them
// (fees as a positive cost on both venues), the average entry and exit prices.
struct TradeFigures {
  Decimal entry_quantity, exit_quantity;
  std::optional<Decimal> entry_price, exit_price;
  std::optional<Decimal> realized, fees;
  std::optional<double> first_entry_ms, last_exit_ms;
  Json fills = Json::array();  // the fills' rows, in the order read
};
TradeFigures trade_figures(const std::vector<OwnOrder>& orders, const std::vector<OwnFill>& fills);

}  // namespace qv::exchange
