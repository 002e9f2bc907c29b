#pragma once
// ExchangeMartingaleController: the martingale engine forced into the AI pending
// ladder on one exchange account and symbol, through ExchangeMartingaleBridge.
// It overrides only the hooks where the base deals with the MT5 terminal, the
// trading session and the scope.
//
// - Settings: its own copy of the settings (execution mode "ai_pending", the
//   exchange symbol as trading symbol, venue "exchange"), shared with its bridge;
//   once connected, the venue's margin currency as account currency.
// - Before a scope is bound the state is fresh and is never written anywhere, so
//   nothing of the MT5 controller's unscoped state reaches the exchange ledger and
//   nothing of this controller reaches the MT5 file.
// - open_mt5() connects the bridge (every call) and binds the scope of the
//   connected account and symbol; the state file lives in that scope.
// - reconfigure() is refused while smart trading is on; otherwise it swaps the
//   settings and reconnects on the thread "exchange-martingale-connect".
// - An exit's record comes from the venue read after the close: the balance of
//   that read, the loss from our own fills (see _exit_completion).
#include <memory>
#include <string>
#include <vector>

#include "exchange/exchange_martingale_bridge.h"
#include "foundation/config.h"
#include "martingale/controller.h"

namespace qv::exchange {

struct ExchangeMartingaleControllerOptions {
  std::shared_ptr<foundation::SharedConfig> config;        // the main settings; copied
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<venues::ExchangeAccountStore> accounts;  // none: the store of the data root
  foundation::Clock* clock = nullptr;
  std::filesystem::path root;  // data root; empty: ROOT()
  std::shared_ptr<foundation::HttpClient> venue_http;
  std::vector<std::string> venue_base_urls;
  std::shared_ptr<foundation::ProcessControl> process;
  martingale::ClosingAssessor closing_assessor;
  martingale::AnalysisCycle analysis_cycle;
  std::shared_ptr<martingale::AiController> ai;
  std::shared_ptr<martingale::DailyReviewer> reviewer;
};

// The settings as this controller runs them.
foundation::Config exchange_martingale_settings(const foundation::Config& source);

class ExchangeMartingaleController : public martingale::Controller {
 public:
  explicit ExchangeMartingaleController(ExchangeMartingaleControllerOptions options);
  ~ExchangeMartingaleController() override;

  bool is_exchange() const { return true; }
  std::shared_ptr<ExchangeMartingaleBridge> exchange_bridge() const { return exchange_bridge_; }
  std::shared_ptr<foundation::SharedConfig> exchange_config() const { return config_; }
  // True once a connection bound the scope (state file in use).
  bool scope_bound() const;

  void enable_smart() override;
  // Connects (also while connected) and binds the scope; throws the refusal.
  void open_mt5() override;
  // Throws std::runtime_error while smart trading is on.
  void reconfigure(const foundation::Config* source = nullptr);
  // Smart trading off and saved; orders and positions stay at the venue. Then
  // every worker (the take-profit upkeep too) and the bridge's are joined.
  void stop() override;
  // The bridge's background state read hears the stop too.
  void request_stop() override;

  void _activate_scope(const venues::AccountState& account) override;
  bool _mt5_running() override;
  void _stop_mt5(bool force = false) override;
  bool _wait_mt5_closed(double timeout_seconds) override;
  bool _in_trading_session() const override;
  bool _weekend_locked() const override;
  // An exit's completion from the venue read afresh after the close: the
  // balance of that read and the realised result of our fills since the exit
  // began (the venue's realised result less its fees), never a cached state.
  ExitCompletion _exit_completion(const Json& event) override;

 private:
  // Points the state file, the AI roles and the reviewer at the bridge's scope;
  // true when the scope differs from the one bound before.
  bool bind_scope_locked();

  // The text before a start's own after the connect: what a ledger rebuild
  // found, else the text alone. Under lock_.
  std::string with_connect_note(const std::string& text) const;

  std::shared_ptr<ExchangeMartingaleBridge> exchange_bridge_;
  bool scope_bound_ = false;
  std::string connect_note_;  // the last connect's rebuild message, else empty; under lock_

 public:
  // ---- what the settings save and the account manager ask before a rebind ----
  // One Chinese sentence naming the ladder, its account and symbol and what of
  // ours it holds there (a live plan with levels, or volume of ours in the
  // last read); "" when it holds none. From the published state only: no
  // venue call, no wait on the controller lock.
  std::string own_trade_text() const;
  // "" when a rebind to this account and symbol may go ahead now; otherwise
  // why not: smart trading is on, or own_trade_text() while the account or the
  // symbol differs. reconfigure() refuses for this reason.
  std::string rebind_refusal(const std::string& account_id, const std::string& symbol) const;
};

}  // namespace qv::exchange
