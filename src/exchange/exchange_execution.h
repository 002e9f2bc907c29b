#pragma once
// ExchangeExecutor: the deterministic order layer between the exchange trader
// engine and one venue client, for one symbol in one-way position mode. It
// snaps and checks every price of a plan, sizes the entry from the balance and
// the risk cap, sends the entry with our own client id, keeps the stop loss and
// take profit on the venue's servers, moves them, cancels our entries and
// closes our part of the position.
//
// What is ours is the trade's own-ledger (TradeOrders): every order the
// executor sends is written there, under a client id that names the engine and
// the trade, before the request goes out. It only ever cancels, amends, counts
// or closes by that ledger; an order or a quantity that is not in it is the
// user's and is left alone, even when it sits in the same net position.
// place_reconciled and place_own below are the one way both exchange engines
// send an order of theirs.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/own_book.h"
#include "foundation/clock.h"
#include "foundation/decimal.h"
#include "foundation/json.h"
#include "rules/models.h"
#include "venues/exchange_api.h"

namespace qv::exchange {

using foundation::Decimal;
using foundation::ExchangeAPIError;
using rules::TradePlan;

// The venue did not take our stop or target for an open position, so our part
// was closed at market and our orders cancelled before this was raised; the
// text is the venue's refusal. The caller pauses new entries: a venue that
// refuses protection would otherwise meet a buy, fail, close loop.
class ProtectionRefusedError : public ExchangeAPIError {
 public:
  using ExchangeAPIError::ExchangeAPIError;
  const char* type_name() const noexcept override { return "ProtectionRefusedError"; }
};

// The venue may hold the entry although neither its answer nor the lookup by
// client id came back; the ledger keeps the id so the order can be found and
// protected or cancelled later, and it is never sent again meanwhile.
class EntryOutcomeUnknownError : public venues::ExchangeOutcomeUnknownError {
 public:
  EntryOutcomeUnknownError(const venues::ExchangeOutcomeUnknownError& lost, std::string client_id)
      : venues::ExchangeOutcomeUnknownError(lost.what(), lost.venue_code(), lost.http_status()),
        client_id_(std::move(client_id)) {}
  const std::string& client_id() const noexcept { return client_id_; }
  const char* type_name() const noexcept override { return "ExchangeOutcomeUnknownError"; }

 private:
  std::string client_id_;
};

// The client ids of the exchange trader of the older version start with this
// (client_ids.h: ids now carry the installation's tag and the engine's letter).
inline constexpr std::string_view TRADER_ORDER_PREFIX = "qvx";

struct ExchangeSubmission {
  Json entry;            // the venue's answer to the entry order
  std::string quantity;  // as sent
  TradePlan plan;        // normalised
  std::string client_id;  // ours, as the ledger holds it
};

struct CloseAllResult {
  bool closed = false;
  bool verified_flat = false;  // the venue no longer holds our part
  std::string reason;
  Json result;  // the venue's close answer; null when nothing was closed
  bool orders_canceled = false;
};

class ExchangeExecutor {
 public:
  // Reads the symbol rules at once; a venue failure propagates and no executor is made.
  ExchangeExecutor(venues::ExchangeAPI& api, std::string exchange, std::string symbol,
                   foundation::Clock& clock);

  const std::string& exchange() const { return exchange_; }
  const std::string& symbol() const { return symbol_; }
  const Json& rules() const { return rules_; }
  // A fresh read of the rules (when trading is switched on).
  void refresh_rules();

  // --- rules, sizing and prices ---
  Json _single_position(const Json& positions, const std::string& side = "") const;
  Decimal price_tick() const;
  Decimal quantity_step() const;
  Decimal snap_quantity(const Decimal& value) const;
  void assert_flat(bool allow_existing = false, const std::string& side = "",
                   int maximum_entries = 1);
  Decimal quantity(const TradePlan& plan, const venues::Balance& balance,
                   const std::string& sizing_mode, const Decimal& fixed,
                   const Decimal& risk_pct) const;
  void validate_total_risk(const std::vector<std::pair<TradePlan, Decimal>>& layers,
                           const venues::Balance& balance, const Decimal& risk_pct) const;
  TradePlan& normalize_prices(TradePlan& plan) const;
  void validate_prices(const TradePlan& plan, const Json& market,
                       const std::string& profile_key = "short",
                       const Decimal& maker_fee_pct = Decimal(0),
                       const Decimal& taker_fee_pct = Decimal(0)) const;

  // --- orders: each is written into `ledger` before it goes out ---
  // The entry under our client id. On OKX the stop and target ride on it (an
  // attached algo order of ours); a Binance entry answered FILLED is
  // protected at once (ensure_protection).
  ExchangeSubmission submit(TradePlan plan, const Decimal& quantity, TradeOrders& ledger,
                            bool allow_existing = false, int maximum_entries = 1);
  // Our stop and target for `ours`, our part of the position (absent: what
  // the ledger's entries executed, within what the venue holds). Binance:
  // reduce-only orders of exactly that size; a missing one is placed and one
  // of another size replaced. OKX: the protection rides on each entry; one of
  // ours sized to ours replaces it once it covers more (the user closed part
  // of ours), and where ours is not covered (the user cancelled it) a
  // reduce-only OCO algo order of ours is placed for the rest. A refusal ends in close_ours("保护单提交失败") and
  // ProtectionRefusedError; a failing close raises its own error instead.
  void ensure_protection(const TradePlan& plan, TradeOrders& ledger,
                         std::optional<Decimal> ours = std::nullopt);
  // Among the listed `orders`: our own stop and target (a protection of OKX
  // carries both) that together cover exactly `ours`.
  bool has_complete_protection(const Json& orders, const std::vector<OwnOrder>& ledger,
                               const Decimal& ours) const;
  // Our part closed: one reduce-only market order of `ours` under our client
  // id, verified by the venue's position shrinking by it within 10 s; then our
  // open orders are cancelled when asked. With nothing of ours only the cancel
  // runs. The user's part is never closed.
  CloseAllResult close_ours(const std::string& reason, TradeOrders& ledger, const Decimal& ours,
                            bool cancel_own_orders = true);
  // Our open orders by the ledger; an order of any other origin is never touched.
  Json cancel_own_orders(TradeOrders& ledger);
  // Only our resting entries.
  Json cancel_pending_entries(TradeOrders& ledger);
  // Binance: a replacement of our stop or target sized to `ours`, then the old
  // one cancelled; OKX: our attached protection amended in place.
  Json modify_protection(const Json& position, const Json& orders, const std::string& action,
                         const Decimal& new_price, TradeOrders& ledger, const Decimal& ours);
  // Asks the venue by client id what became of the ledger's orders `which`
  // (look_up_orders). False when a lookup failed.
  bool look_up(TradeOrders& ledger, const std::vector<std::size_t>& which);

  // This installation's tag, carried in every id the executor makes; without
  // one the ids keep the older layout (TRADER_ORDER_PREFIX + ...).
  void set_installation_tag(std::string tag) { installation_tag_ = std::move(tag); }
  const std::string& installation_tag() const { return installation_tag_; }
  // The trader's id of client_ids.h: the tag, the trade key, the role's letter,
  // 2 digits of the order's place in the ledger and 4 digits of the time.
  std::string own_client_id(const std::string& trade_key, OwnRole role, std::size_t index) const;

 private:
  bool is_binance() const { return exchange_ == "binance"; }
  Decimal contract_value() const;
  // A Binance stop or target. It counts as placed only when the answer says
  // so in readable fields or a fresh listing of our open orders shows it;
  // anything else is settled by that listing (absent: ExchangeAPIError, the
  // listing unreadable: ExchangeOutcomeUnknownError).
  Json place_protection(TradeOrders& ledger, OwnOrder order, const Json& params);
  // True while a fresh listing shows the order open.
  bool listed_open(const std::string& order_id);
  // One cancel; a lost answer is settled from a fresh listing: gone is done,
  // still listed throws ExchangeAPIError (it was not cancelled), and a listing
  // that cannot be read rethrows the lost answer (the outcome stays unknown).
  Json cancel_reconciled(const std::string& order_id);
  // Cancels one order of ours and stores it as cancelled.
  Json cancel_own(TradeOrders& ledger, const venues::VenueOrder& order);
  // A new order of ours of `role`, named for the trade, not yet stored.
  OwnOrder new_order(TradeOrders& ledger, OwnRole role, const std::string& side,
                     std::optional<Decimal> quantity, bool conditional) const;
  // OKX: our protection that covers more than `ours` replaced by one of ours sized to it.
  void resize_okx_protection(const TradePlan& plan, TradeOrders& ledger, const Json& position,
                             const Decimal& ours);
  // OKX: our OCO stop and target for the part of `ours` no protection of ours covers.
  void ensure_okx_protection(const TradePlan& plan, TradeOrders& ledger, const Json& position,
                             const Decimal& ours);
  // OKX: the request of a reduce-only OCO stop and target of ours of `size` on `position`.
  Json okx_oco_protection(const Json& position, const Decimal& size, const Decimal& target, const Decimal& stop,
                          const std::string& client_id) const;
  // Binance: our stops or targets `old` replaced by one of `ours` at `price`.
  void replace_binance_protection(TradeOrders& ledger, OwnRole role, const std::string& exit_side,
                                  const Decimal& price, const Decimal& ours,
                                  const std::vector<venues::VenueOrder>& old);
  Json protection_stop(const std::string& exit_side, const Decimal& price, const Decimal& amount,
                       const std::string& client_id) const;
  Json protection_take_profit(const std::string& exit_side, const Decimal& price,
                              const Decimal& amount, const std::string& client_id) const;
  Json close_params(const std::string& exit_side, const Decimal& amount,
                    const std::string& client_id);
  std::string price_text(const Decimal& price) const;
  std::string quantity_text(const Decimal& quantity) const;

  venues::ExchangeAPI& api_;
  std::string exchange_;
  std::string symbol_;
  foundation::Clock& clock_;
  Json rules_;
  std::string installation_tag_;
};

// One request of ours whose answer may be lost: a lost answer is settled by
// asking the venue for the order by our client id. Found: its row (OKX's in
// the shape of a placement answer). Unknown to the venue: ExchangeAPIError
// (it was not placed). The lookup failing too: the lost answer is rethrown,
// the outcome stays unknown and nothing may be resent or rolled back.
Json place_reconciled(venues::ExchangeAPI& api, const std::string& symbol, const Json& params,
                      const std::string& client_id, bool conditional);
// One order of ours (and the protection riding on it, `riders`): stored in
// the ledger before the request goes out, sent through place_reconciled, its
// answer stored. A refusal stores it (and its riders) as never placed; a lost
// answer leaves it to be looked up by client id.
Json place_own(venues::ExchangeAPI& api, const std::string& symbol, TradeOrders& ledger, OwnOrder order,
               const Json& params, const std::vector<OwnOrder>& riders = {});

// Row helpers shared with the engine.
using venues::is_conditional;
using venues::is_reduce_only;
using venues::order_id_of;  // orderId, else ordId, else algoId
// The exit side of a position row: SELL for a positive amount, else BUY.
std::string exit_side_of(const Json& position);

}  // namespace qv::exchange
