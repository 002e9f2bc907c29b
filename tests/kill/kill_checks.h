#pragma once
// The invariants the kill harness checks after every kill and restart, as pure
// functions over one read of the fake venue (or the fake MT5 service) and the
// engine's records on disk. Who placed an order is known for certain: the
// harness places the user's orders by hand through the fake's own knobs, so
// every other order came from the engine.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing::kill {

// One order at the venue as the checks see it.
struct Order {
  std::string id;         // the venue's order id
  std::string client_id;  // as sent; empty when the order carries none
  bool ours = false;      // placed by the engine (not by the user's hand)
  // "entry" (opens or adds), "target", "stop", "protection" (stop and target
  // in one, OKX attached), "close" (reduces at market).
  std::string role;
  std::string side;       // BUY / SELL
  std::string price;      // limit price, or the trigger of a stop ("" for market)
  std::string target;     // a combined protection order's target trigger
  double quantity = 0;    // 0 for a whole-position order
  bool whole_position = false;
  std::string status;     // "open", "filled", "canceled"
  std::string level_key;  // ladder: side and price of the level ("BUY@49900.0")
  // trader: the trade the entry belongs to; one trade at a time, so all of
  // the trader's entries share one key
  std::string plan_key;
  // What the engine's trade record names this entry by; the client id when empty.
  std::string record_key;
  bool canceled_by_user = false;  // cancelled by the user's own hand (the user's or ours)
  // The user's order that closes ours by hand: on a net account its fills
  // take the user's own part of the side first, then ours (what goes past
  // both is the user's), as the engines count a user's reduction.
  bool hand_close = false;
  long long placed_seq = 0;  // order of placement at the venue
};

// One fill, in venue order; `order_id` names the order that filled (a fired
// protection order's own id for the fills it caused).
struct Fill {
  std::string order_id;
  double signed_quantity = 0;  // + buys, - sells
  std::string price;
};

struct Book {
  std::vector<Order> orders;
  std::vector<Fill> fills;
  double position = 0;  // the venue's net position of the symbol
  // Requests the engine sent that cancel, amend or close something of the
  // user's, one line of evidence each (the venue adapter reads its journal).
  std::vector<std::string> user_requests;
  // Requests the engine sent under a tag that is not its own (MT5: another
  // strategy's commands), one line each.
  std::vector<std::string> untagged_requests;
};

struct Violation {
  std::string invariant;
  std::string evidence;
  // A state the running engine may still mend (an open order of ours), as
  // against something done; it counts once it outlasts the engine's grace.
  bool standing = false;
};

// Our quantity and the user's from the fills: our running holding may never
// go past zero on a reducing fill of ours (it took the user's quantity).
struct Holdings {
  double ours = 0;
  double user = 0;
  // Filled entry orders of ours since our holding was last flat, in fill order.
  std::vector<std::string> episode_entries;
  std::vector<Violation> violations;
  // Entry fills of ours that netted against the user's opposite quantity (a
  // one-way account): they took the user's quantity though no order of ours
  // reduced anything.
  std::vector<Violation> against_user;
};
Holdings holdings(const Book& book);

const Order* find_order(const Book& book, const std::string& id);

// No request that cancels, amends or reduces the user's orders or quantity; no
// order of the user's cancelled or changed; no whole-position order of ours
// while the user holds a quantity; our protection no larger than our quantity.
std::vector<Violation> check_user_untouched(const Book& book, const Holdings& held);

// Never two entries for one plan (trader: two live entries of one plan key,
// or two filled while our holding has not been flat between) or one level
// twice (ladder: one side and price live twice, or filled twice while our
// holding has not been flat between).
std::vector<Violation> check_single_entries(const Book& book, const Holdings& held, bool ladder);

// A one-way account: no entry of ours rests against the user's position (it
// would fill into it and close the user's quantity at our price). A standing
// fault: the engine takes it back within its grace.
std::vector<Violation> check_no_entry_against_user(const Book& book, const Holdings& held);

// No fill of an order of ours changes the user's quantity: besides the
// reducing fills `holdings` already counts, an entry of ours may not fill
// against the user's opposite position.
std::vector<Violation> check_user_quantity_kept(const Holdings& held);

// After a restart every order of ours still open at the venue is known to the
// engine: its client id (or the venue's id) is named in the records through
// which it supervises them (`record_texts`: the open trade record, the
// ladder's order ledger). A standing fault: the engine may still take the
// order back.
std::vector<Violation> check_known_after_restart(const Book& book, const std::vector<std::string>& record_texts);

// Every order of ours carries a client id of ours ("qv..."), so that a
// restarted engine can prove it is ours; every request goes under our own tag.
std::vector<Violation> check_tagged(const Book& book);

// Nothing when our holding is flat or fully protected: a stop and a target of
// ours (or one combined order) on the exit side, sized to our quantity or
// closing the whole position; else what is missing.
// `need_stop` false: a target alone protects (a ladder plan without a stop).
std::optional<std::string> missing_protection(const Book& book, const Holdings& held, bool need_stop = true);

// Trader: every filled entry order of ours has exactly one lifecycle record
// (the texts of the open and closed record files) naming its record key.
std::vector<Violation> check_trader_records(const Book& book, const std::vector<std::string>& record_texts);

// Ladder: every level of ours filled in this episode is a level of the plan on
// record, and our holding is no more than the plan's volume on that side.
struct LadderPlanSide {
  std::vector<double> level_prices;
  double volume = 0;
  double tolerance = 1e-9;  // half a tick: the plan may hold a price before it was snapped
};
std::vector<Violation> check_ladder_records(const Book& book, const Holdings& held,
                                            const std::map<std::string, LadderPlanSide>& plan_sides);

// "BUY@49900.0" for a venue price text, with trailing zeros trimmed so that a
// plan's 49900 and the venue's 49900.0 name one level.
std::string level_key(const std::string& side, const std::string& price);
std::string tidy_price(const std::string& price);

}  // namespace qv::testing::kill
