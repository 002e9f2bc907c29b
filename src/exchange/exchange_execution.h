#pragma once
// ExchangeExecutor: the deterministic order layer between the exchange trader
// engine and one venue client, for one symbol in one-way position mode. It
// snaps and checks every price of a plan, sizes the entry from the balance and
// the risk cap, sends the entry with our own client id, keeps the stop loss and
// take profit on the venue's servers, moves them, cancels our entries and
// closes the position. It only ever cancels, amends or counts orders that carry
// our own client id; the user's own orders are left alone.
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/decimal.h"
#include "foundation/json.h"
#include "rules/models.h"
#include "venues/exchange_api.h"

namespace qv::exchange {

using foundation::Decimal;
using foundation::ExchangeAPIError;
using rules::TradePlan;

// The venue did not take our stop or target for an open position, so the
// position was closed at market and our orders cancelled before this was
// raised; the text is the venue's refusal. The caller pauses new entries: a
// venue that refuses protection would otherwise meet a buy, fail, close loop.
class ProtectionRefusedError : public ExchangeAPIError {
 public:
  using ExchangeAPIError::ExchangeAPIError;
  const char* type_name() const noexcept override { return "ProtectionRefusedError"; }
};

// The venue may hold the entry although neither its answer nor the lookup by
// client id came back; the caller keeps the id so the order can be found and
// protected or cancelled later, and never sends the entry again meanwhile.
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

struct ExchangeSubmission {
  Json entry;            // the venue's answer to the entry order
  std::string quantity;  // as sent
  TradePlan plan;        // normalised
};

struct CloseAllResult {
  bool closed = false;
  bool verified_flat = false;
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

  // --- orders ---
  ExchangeSubmission submit(TradePlan plan, const Decimal& quantity, bool allow_existing = false,
                            int maximum_entries = 1, const std::string& plan_id = "");
  // A refusal of the stop or target ends in close_all("保护单提交失败") and
  // ProtectionRefusedError; a failing close raises its own error instead.
  void ensure_protection(const TradePlan& plan);
  bool has_complete_protection(const Json& orders) const;
  CloseAllResult close_all(const std::string& reason,
                           std::optional<bool> cancel_orphan_orders = std::nullopt);
  Json cancel_quorvantis_orders();
  // `pending`: {order_id, layers: [{entry: venue answer}, ...]} or null; an
  // entry known only by its client id is matched by that id.
  Json cancel_pending_entries(const Json& pending);
  Json modify_protection(const Json& position, const Json& orders, const std::string& action,
                         const Decimal& new_price);

  // qv + plan part (last 14 letters and digits, "order" when none) + 8 time
  // digits + 4 digits of a per-process counter.
  std::string entry_client_id(const std::string& plan_id) const;
  // 13 millisecond digits + 3 counter digits, shared by a stop and a take
  // profit placed in one call.
  std::string protection_digits() const;

 private:
  bool is_binance() const { return exchange_ == "binance"; }
  Decimal contract_value() const;
  // One order; an answer lost in transit is reconciled by client id before
  // anything else is sent.
  Json place_reconciled(const Json& params, const std::string& client_id, bool conditional);
  // A Binance stop or target. It counts as placed only when the answer says
  // so in readable fields or a fresh listing of our open orders shows it;
  // anything else is settled by that listing (absent: ExchangeAPIError, the
  // listing unreadable: ExchangeOutcomeUnknownError).
  Json place_protection(const Json& params);
  // True while a fresh listing shows the order open.
  bool listed_open(const std::string& order_id);
  // One cancel; a lost answer is settled from a fresh listing: gone is done,
  // still listed throws ExchangeAPIError (it was not cancelled), and a listing
  // that cannot be read rethrows the lost answer (the outcome stays unknown).
  Json cancel_reconciled(const std::string& order_id);
  Json protection_stop(const std::string& exit_side, const Decimal& price,
                       const std::string& digits) const;
  Json protection_take_profit(const std::string& exit_side, const Decimal& price,
                              const Decimal& amount, const std::string& digits) const;
  std::string price_text(const Decimal& price) const;
  std::string quantity_text(const Decimal& quantity) const;

  venues::ExchangeAPI& api_;
  std::string exchange_;
  std::string symbol_;
  foundation::Clock& clock_;
  Json rules_;
};

// Row helpers shared with the engine.
using venues::is_conditional;
using venues::is_reduce_only;
using venues::order_id_of;  // orderId, else ordId, else algoId
// The exit side of a position row: SELL for a positive amount, else BUY.
std::string exit_side_of(const Json& position);

}  // namespace qv::exchange
