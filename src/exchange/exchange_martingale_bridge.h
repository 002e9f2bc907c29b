#pragma once
// ExchangeMartingaleBridge: the martingale ladder's venue operations on one
// exchange account and one perpetual symbol (Binance USD-M or OKX swaps).
//
// - Ownership: an order is ours only when its client id starts with the session
//   tag ("QVM" + a hash of account and symbol). Positions carry no id: what of a
//   side is ours is the own book's (own_book.h) over the ladder's orders file
//   (ladder_ledger.h); a resting level counts nothing until it fills. The rest of a side is
//   the user's: it never gets our take profit or stop, and no close of ours
//   touches it.
// - Client ids fit both venues: letters and digits only, at most 32 characters:
//   tag (9) + kind letter + side letter + 12 random letters and digits. Every
//   order gets a fresh id, so a replacement never reuses the id it replaces.
// - Every order is written to the ledger file before its request goes out, and
//   a request whose answer was lost is looked up by its client id before
//   anything is resent or rolled back.
// - The ladder's venue: the common LadderBridge (venues/ladder_bridge.h) and
//   the two parts only an exchange has, the take-profit upkeep over the live
//   plan and the flat confirmation of a side. The MT5 bridge service's
//   close-all and per-order sync have no counterpart here.
// - read_state() never waits for the venue: one background worker refreshes the
//   cached state at most every 5 s. Order operations return BridgeAck records and
//   never throw.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/http_client.h"
#include "foundation/json.h"
#include "exchange/ladder_ledger.h"
#include "foundation/worker_registry.h"
#include "venues/exchange_accounts.h"
#include "venues/exchange_api.h"
#include "venues/ladder_bridge.h"

namespace spdlog {
class logger;
}

namespace qv::exchange {

struct ExchangeMartingaleBridgeOptions {
  std::filesystem::path root;                              // data root
  std::shared_ptr<foundation::SharedConfig> config;        // required
  std::shared_ptr<venues::ExchangeAccountStore> accounts;  // required
  std::shared_ptr<spdlog::logger> logger;                  // none: silent
  foundation::Clock* clock = nullptr;                      // none: the system clock
  std::shared_ptr<foundation::HttpClient> venue_http;      // none: the program's client
  std::vector<std::string> venue_base_urls;                // tests: the fakes
};

// The start waits: the venue's lists do not yet show what our orders did, so
// nothing can be decided yet; the next round tries again.
class LadderStartWaits : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ExchangeMartingaleBridge : public venues::LadderBridge,
                                 public venues::LadderTakeProfitUpkeep,
                                 public venues::LadderFlatConfirmation {
 public:
  static constexpr double kStateRefreshSeconds = 5.0;
  static constexpr double kStateStaleSeconds = 30.0;
  // A read that has not ended in this long is no slow answer: its snapshot
  // shows offline.
  static constexpr double kStateReadBoundSeconds = 120.0;
  static constexpr double kMarketBarsSeconds = 120.0;
  static constexpr std::size_t kTagLength = kLadderTagLength;
  static constexpr std::size_t kRandomLength = 12;

  explicit ExchangeMartingaleBridge(ExchangeMartingaleBridgeOptions options);
  ~ExchangeMartingaleBridge() override;
  ExchangeMartingaleBridge(const ExchangeMartingaleBridge&) = delete;
  ExchangeMartingaleBridge& operator=(const ExchangeMartingaleBridge&) = delete;

  // ---- ids and rows ----
  static std::string session_tag_for(const std::string& account_id, const std::string& symbol);
  // tag + kind + L/S + 12 random letters and digits.
  static std::string make_client_id(const std::string& tag, LadderOrderKind kind,
                                    const std::string& side);
  // The id of the stop OKX attaches to an entry: the entry's id with kind P.
  static std::string protection_id_of(const std::string& entry_id);
  bool _is_owned(const Json& row) const;
  bool _is_take_profit(const Json& row) const;
  bool _is_stop(const Json& row) const;
  std::string _side_of(const Json& row) const;  // order row
  static std::string position_side(const Json& row);
  static double position_amount(const Json& row);

  // ---- connection ----
  bool available() const;
  // Throws std::runtime_error or ExchangeAPIError with the refusal, and
  // LadderStartWaits while the venue's lists lag; a failure leaves the bridge
  // not connected. A ledger rebuilt from the venue's order
  // history is told once: in `ledger_rebuilt` of the answer, or in the refusal.
  Json connect();
  // Clears the client and the session (a settings change); ledger and caches stay.
  void disconnect();
  std::string session() const;
  std::string symbol() const;
  std::string account_id() const;
  std::string exchange_name() const;
  // The margin currency of the connected symbol ("USDT" when the venue names none).
  std::string settlement_currency() const;
  bool hedge_mode() const;
  Json foreign_orders() const;
  // Our filled volume of a side and the volume beside it that is not ours, as
  // the last state read or order operation found them.
  double own_volume(const std::string& side) const;
  double users_volume(const std::string& side) const;
  const OwnBook& ledger() const { return ledger_; }

  // ---- state and market ----
  venues::AccountState read_state() override;
  venues::AccountState read_fresh_state() override;
  std::optional<venues::MarketSnapshot> read_market(const std::string& expected_symbol = "",
                                                    double wait_seconds = 0.0) override;
  std::optional<venues::MarketSnapshot> read_trade_market(const std::string& expected_symbol,
                                                          double wait_seconds = 3.0) override;
  // Waits for a running background state read (tests, shutdown).
  void join_workers();
  // The ladder stops: a background state read ends at the call in flight.
  void request_stop() { workers_.request_stop(); }

  // ---- ladder orders ----
  venues::BridgeAck place_martingale_pending(const std::string& bridge_session,
                                             const venues::MartingalePlaceArgs& order) override;
  // The side's resting levels; its take profit and stop go too only once the
  // side holds nothing of ours (what we hold stays protected).
  venues::BridgeAck cancel_martingale_pending(const std::string& bridge_session,
                                              const venues::MartingaleSideArgs& args) override;
  venues::BridgeAck close_martingale_side(const std::string& bridge_session,
                                          const venues::MartingaleSideArgs& args) override;
  // A side that finished: its orders end their episode in the ledger once the
  // venue has shown nothing of the side ours for a while (no venue request).
  venues::BridgeAck confirm_martingale_side_flat(const std::string& bridge_session,
                                                 const std::string& side) override;
  // One pass over the live plan: one take profit per side with volume of ours,
  // sized to our volume, and its stop (on Binance one reduce-only stop of our
  // volume; on OKX the entries' attached stops while they cover it, else one).
  // Our protection of a side with nothing of ours left is cancelled.
  // extra["changed"] lists what was replaced, extra["not_ours"] the sides that
  // hold volume that is not ours.
  venues::BridgeAck ensure_martingale_take_profits(const std::string& bridge_session,
                                                   const Json& plan, bool dry_run = false) override;
  venues::LadderTakeProfitUpkeep* take_profit_upkeep() override { return this; }
  venues::LadderFlatConfirmation* flat_confirmation() override { return this; }

  // What our fills since `since_epoch` realised and cost, with the balance of
  // a state read now; nothing when the venue cannot be read.
  struct ExitResult {
    venues::AccountState fresh;             // the state read after the close
    bool fills_read = false;                // the fill history answered
    std::optional<double> realized, fees;   // venue figures of our fills; a cost is positive
    std::size_t fills = 0;
  };
  std::optional<ExitResult> exit_result(double since_epoch);

  // ---- internals, public for tests ----
  venues::AccountState _fetch_state();
  venues::SymbolRules _rules(const Json& venue_rules) const;
  std::filesystem::path scope_state_path() const;

 private:
  struct Binding {
    std::shared_ptr<venues::ExchangeAPI> api;
    std::string account_id, symbol, exchange, session, currency;
    bool hedge = false;
    bool ok() const { return api && !symbol.empty() && !session.empty(); }
  };
  Binding binding() const;
  Json connect_locked();
  void bind_ledger(venues::ExchangeAPI& venue, const std::filesystem::path& file, const std::string& account_id,
                   const std::string& symbol);
  void check_takeover(const Binding& b);
  Json position_rows(const Binding& b) const;
  // Our part of each side against this read of the venue (lookups and fills
  // only when the ledger can have changed). Throws when the venue cannot tell.
  OwnHoldings settle(const Binding& b, const Json& positions, const Json& orders, bool force = false);
  std::optional<OwnOrder> own_order_of(const Binding& b, const venues::VenueOrder& row) const;
  OwnOrder new_own_order(const Binding& b, const std::string& client_id, const std::string& side,
                         bool conditional) const;
  // Sends one order of ours through the executor's place_own: written to
  // the ledger first, its answer (or what the venue says of it by client id)
  // written back.
  Json place_own(const Binding& b, const Json& params, const std::string& client_id, const std::string& side,
                 bool conditional, const std::vector<OwnOrder>& riders = {});
  // Cancels one order; a lost answer is checked against the open orders.
  void cancel_reconciled(const Binding& b, const std::string& order_id) const;
  // Cancels our orders of a side (every side when empty) until a listing shows
  // none left. The clients may serve a listing from before a fill (OKX has made
  // the level's attached stop since); every cancel drops their caches, so each
  // round after the first reads the book afresh. `canceled` counts the cancels
  // sent. The take profit and stop of volume we hold go only with
  // `protection_too` (a close); without it they stay, and while our orders'
  // outcome is unknown the side is returned (not done yet). Throws when rounds
  // run out or a cancel surely failed.
  std::string cancel_own_orders(const Binding& b, const std::string& side, bool protection_too, long long& canceled);
  // Under order_mutex_.
  venues::BridgeAck cancel_pending_locked(const std::string& bridge_session, const venues::MartingaleSideArgs& args,
                                          bool protection_too);
  // After the bridge sent an order change: the cached state predates it, so it
  // is read again on the caller's thread; an unreadable venue leaves the cache
  // offline rather than showing the book from before the change.
  void refresh_after_change();
  // Stores a read begun at `generation` unless an order change came since.
  bool store_state(const venues::AccountState& fresh, long long generation);
  Json entry_params(const Binding& b, const venues::MartingalePlaceArgs& order,
                    const std::string& client_id) const;
  Json take_profit_params(const Binding& b, const std::string& side, double volume,
                          double price, const std::string& client_id) const;
  Json stop_params(const Binding& b, const std::string& side, double stop, double volume,
                   const std::string& client_id) const;
  Json close_params(const Binding& b, const std::string& side, const Json& row, double volume,
                    const std::string& client_id) const;
  // The steps of ensure_martingale_take_profits for one side.
  struct SideHolding {
    double volume = 0.0;    // ours
    double notional = 0.0;  // our entry price times our volume
    double users = 0.0;     // beside ours, not ours
  };
  SideHolding owned_holding(const Json& positions, const OwnHoldings& holdings, const std::string& side) const;
  bool keep_remote_stop(const Binding& b, const std::string& side, const Json& sp, const Json& owned,
                        const SideHolding& held, Json& changed);
  std::optional<double> side_target(const std::string& side, const Json& sp, const SideHolding& held) const;
  void replace_take_profit(const Binding& b, const std::string& side, const Json& owned, double volume,
                           double target, Json& changed);
  // Our take profits and stops of a side that holds nothing of ours any more.
  void retire_protection(const Binding& b, const std::string& side, const Json& owned, Json& changed);

  std::filesystem::path root_;
  std::shared_ptr<foundation::SharedConfig> config_;
  std::shared_ptr<venues::ExchangeAccountStore> accounts_;
  std::shared_ptr<spdlog::logger> logger_;
  foundation::Clock& clock_;
  std::shared_ptr<foundation::HttpClient> venue_http_;
  std::vector<std::string> venue_base_urls_;

  std::mutex connect_mutex_;
  // One order operation at a time: a take-profit pass must not place for a
  // side that a close is taking down meanwhile. Held across venue calls; the
  // state reads never take it.
  std::mutex order_mutex_;
  mutable std::mutex binding_mutex_;
  Binding binding_;

  OwnBook ledger_;
  std::filesystem::path ledger_file_;  // what ledger_ is bound to; under connect_mutex_
  std::string rebuild_note_;           // a rebuild's message not yet told; under connect_mutex_
  mutable std::mutex foreign_mutex_;
  Json foreign_orders_ = Json::array();

  mutable std::mutex state_mutex_;
  venues::AccountState state_cache_;
  bool state_refreshing_ = false;
  double state_read_started_ = 0.0;  // wall time the running read began
  double last_answer_at_ = 0.0;      // wall time a full read last succeeded, kept or not
  double last_state_refresh_ = -1.0e18;
  long long state_generation_ = 0;  // moves on with every order change we send

  std::mutex market_mutex_;
  std::optional<venues::MarketSnapshot> market_cache_;
  double market_cache_at_ = 0.0;

  foundation::WorkerRegistry workers_;
};

// "{side}" upper-cased: LONG, SHORT, or empty for anything else.
std::string ladder_side(const std::string& side);

}  // namespace qv::exchange
