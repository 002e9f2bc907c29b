#pragma once
// The exchange engines behind the router's interfaces: the exchange trader
// engine and the exchange martingale controller, each reached only through
// its public controls and its state snapshot.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "shell/app_engines.h"
#include "shell/engine_adapters.h"
#include "shell/mode_router.h"

namespace qv::exchange {
class ExchangeEngine;
class ExchangeMartingaleController;
}  // namespace qv::exchange
namespace qv::martingale {
class AiController;
}

namespace qv::shell {

extern template class TraderAdapter<ExchangeTraderModeEngine, exchange::ExchangeEngine>;

class ExchangeTraderAdapter : public TraderAdapter<ExchangeTraderModeEngine, exchange::ExchangeEngine> {
 public:
  using TraderAdapter::TraderAdapter;
  // The flag alone, so a start in another mode leaves the venue alone.
  void force_off() override;
  // The exchange engine knows no strategy origin: trader mode is its only one.
  // The venue is read again at the end, so the panel shows the book the
  // close left at once, not the engine's read from before it.
  Json safe_close(bool disable_engine, const std::optional<std::string>& close_reason,
                  const std::string& strategy_origin) override;
  // The engine's state with what the window and Telegram read of it: account,
  // symbol, settlement currency and the last venue read (the read after a
  // safe close until the engine's own loop reads the venue again).
  Json status() override;
  bool has_client() const override;
  // The balance record of the fresh read.
  Json connect() override;
  OwnedCounts symbol_activity() override;
  // Unbound although its account and symbol are chosen: the binding failed.
  bool venue_unverified() const override;

 protected:
  // The whole status record.
  Json control_answer() override { return status(); }

 private:
  // The book and the balance read after a control, and the engine's cached
  // ones when they were read: once the engine's differ, its own loop has read
  // the venue again.
  struct ControlRead {
    Json positions, orders, balance;
    Json engine_positions, engine_orders, engine_balance;
  };
  void read_book_after_control();
  std::mutex control_read_mutex_;
  std::optional<ControlRead> control_read_;
};

// The exchange trader's state as the panels show it: what the last venue read
// shows wins over the engine's own records. Without a position no unrealized
// result is shown (the balance's figure is the whole account's, and may be of
// a read before the close); without its order at the venue the entry shows
// no resting countdown. The engine's state itself is left as it is.
Json exchange_trader_panel_state(Json state);

class ExchangeMartingaleAdapter : public MartingaleControls<ExchangeMartingaleModeEngine> {
 public:
  ExchangeMartingaleAdapter(exchange::ExchangeMartingaleController& controller,
                            std::shared_ptr<martingale::AiController> ai);
  // The inherited controls reach the exchange controller's own: enable_smart
  // connects the venue first (seconds of work, so the window calls it off its
  // thread), open_mt5 connects and binds the account's scope.

  // The MT5 controller's state record plus the ladder's venue symbol; every
  // control answers it.
  Json state() const override;
  std::string execution_mode() const override { return "ai_pending"; }
  ExchangeLadderRead fresh_exchange_read() override;
  void refresh_account() override;

 private:
  exchange::ExchangeMartingaleController& exchange_controller_;
};

}  // namespace qv::shell
