#pragma once
// ExchangeMartingaleBridge: the martingale ladder's venue operations on one
// exchange account and one perpetual symbol (Binance USD-M or OKX swaps).
//
// - Ownership: an order is ours only when its client id starts with the session
//   tag ("QVM" + a hash of account and symbol). Positions carry no id, so the
//   expected-volume ledger holds per side what the ladder may hold; anything
//   beyond it is foreign and is never closed here.
// - Client ids fit both venues: letters and digits only, at most 32 characters:
//   tag (9) + kind letter + side letter + 12 random letters and digits. Every
//   order gets a fresh id, so a replacement never reuses the id it replaces.
// - Every order request whose answer was lost is looked up by its client id
//   before anything is resent or rolled back.
// - read_state() never waits for the venue: one background worker refreshes the
//   cached state at most every 5 s. Order operations return BridgeAck records and
//   never throw.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/http_client.h"
#include "foundation/json.h"
#include "foundation/worker_registry.h"
#include "venues/exchange_accounts.h"
#include "venues/exchange_api.h"
#include "venues/mt5_bridge.h"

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

// The kinds of ladder order, as the letter after the session tag.
enum class LadderOrderKind : char {
  kEntry = 'E',
  kTakeProfit = 'T',
  kStop = 'S',      // Binance remote stop of a side
  kProtect = 'P',   // OKX stop attached to an entry
  kClose = 'C',     // market close of a side
};

class ExchangeMartingaleBridge : public venues::LadderBridge {
 public:
  static constexpr double kStateRefreshSeconds = 5.0;
  static constexpr double kStateStaleSeconds = 30.0;
  static constexpr double kMarketBarsSeconds = 120.0;
  static constexpr std::size_t kTagLength = 9;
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
  bool _is_owned(const Json& row) const;
  bool _is_take_profit(const Json& row) const;
  bool _is_stop(const Json& row) const;
  std::string _side_of(const Json& row) const;  // order row
  static std::string position_side(const Json& row);
  static double position_amount(const Json& row);

  // ---- connection ----
  bool available() const;
  // Throws std::runtime_error or ExchangeAPIError with the refusal; a failure
  // leaves the bridge not connected.
  Json connect();
  // Clears the client and the session (a settings change); ledger and caches stay.
  void disconnect();
  std::string session() const;
  std::string symbol() const;
  std::string account_id() const;
  std::string exchange_name() const;
  bool hedge_mode() const;
  Json foreign_orders() const;
  double expected_volume(const std::string& side) const;

  // ---- state and market ----
  venues::AccountState read_state() override;
  venues::AccountState read_fresh_state() override;
  std::optional<venues::MarketSnapshot> read_market(const std::string& expected_symbol = "",
                                                    double wait_seconds = 0.0) override;
  std::optional<venues::MarketSnapshot> read_trade_market(const std::string& expected_symbol,
                                                          double wait_seconds = 3.0) override;
  // Waits for a running background state read (tests, shutdown).
  void join_workers();

  // ---- ladder orders ----
  // No close-all command on an exchange: nothing is sent and the id is empty.
  std::string send_close_all(bool dry_run, const std::string& bridge_session) override;
  bool acknowledged(const std::string& command_id) override;
  venues::BridgeAck place_martingale_pending(const std::string& bridge_session,
                                             const venues::MartingalePlaceArgs& order) override;
  venues::BridgeAck cancel_martingale_pending(const std::string& bridge_session,
                                              const venues::MartingaleSideArgs& args) override;
  venues::BridgeAck close_martingale_side(const std::string& bridge_session,
                                          const venues::MartingaleSideArgs& args) override;
  // The MT5 per-order sync commands have no meaning here: take profits and the
  // remote stop are kept by ensure_martingale_take_profits.
  bool offers_protection_sync() const override { return false; }
  // A side that finished (no position, no order) forgets its ledger volume.
  bool offers_flat_confirmation() const override { return true; }
  venues::BridgeAck confirm_martingale_side_flat(const std::string& bridge_session,
                                                 const std::string& side) override;
  // One pass over the live plan: one take profit per filled side (and on
  // Binance one remote stop). extra["changed"] lists what was replaced.
  bool offers_take_profit_upkeep() const override { return true; }
  venues::BridgeAck ensure_martingale_take_profits(const std::string& bridge_session,
                                                   const Json& plan, bool dry_run = false) override;

  // ---- internals, public for tests ----
  void _restore_expected_volume();
  venues::AccountState _fetch_state();
  venues::SymbolRules _rules(const Json& venue_rules) const;
  std::filesystem::path scope_state_path() const;

 private:
  struct Binding {
    std::shared_ptr<venues::ExchangeAPI> api;
    std::string account_id, symbol, exchange, session;
    bool hedge = false;
    bool ok() const { return api && !symbol.empty() && !session.empty(); }
  };
  Binding binding() const;
  Json connect_locked();
  Json position_rows(const Binding& b) const;
  void set_ledger(const std::string& side, double value);
  void add_ledger(const std::string& side, double value);
  // Sends one order; a lost answer is looked up by client id. Returns the
  // venue's row; throws ExchangeAPIError when it surely or possibly failed.
  Json place_reconciled(const Binding& b, const Json& params, const std::string& client_id,
                        bool conditional) const;
  // Cancels one order; a lost answer is checked against the open orders.
  void cancel_reconciled(const Binding& b, const std::string& order_id) const;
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
  Json stop_params(const Binding& b, const std::string& side, double stop,
                   const std::string& client_id) const;
  Json close_params(const Binding& b, const std::string& side, const Json& row, double volume,
                    const std::string& client_id) const;
  // The steps of ensure_martingale_take_profits for one side.
  struct SideHolding {
    double volume = 0.0;
    double notional = 0.0;  // entry price times volume, summed
  };
  SideHolding owned_holding(const Json& positions, const std::string& side) const;
  bool keep_remote_stop(const Binding& b, const std::string& side, const Json& sp, const Json& owned,
                        Json& changed);
  std::optional<double> side_target(const std::string& side, const Json& sp, const SideHolding& held) const;
  void replace_take_profit(const Binding& b, const std::string& side, const Json& owned, double volume,
                           double target, Json& changed);

  std::filesystem::path root_;
  std::shared_ptr<foundation::SharedConfig> config_;
  std::shared_ptr<venues::ExchangeAccountStore> accounts_;
  std::shared_ptr<spdlog::logger> logger_;
  foundation::Clock& clock_;
  std::shared_ptr<foundation::HttpClient> venue_http_;
  std::vector<std::string> venue_base_urls_;

  std::mutex connect_mutex_;
  mutable std::mutex binding_mutex_;
  Binding binding_;

  mutable std::mutex ledger_mutex_;
  double expected_long_ = 0.0;
  double expected_short_ = 0.0;
  Json foreign_orders_ = Json::array();

  mutable std::mutex state_mutex_;
  venues::AccountState state_cache_;
  bool state_refreshing_ = false;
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
