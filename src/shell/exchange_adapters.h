#pragma once
// The exchange engines behind the router's interfaces: the exchange trader
// engine and the exchange martingale controller, each reached only through
// its public controls and its state snapshot, and the engine set the program
// ships, which adds both to the MT5 and hybrid engines.
#include <filesystem>
#include <memory>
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
  Json safe_close(bool disable_engine, const std::optional<std::string>& close_reason,
                  const std::string& strategy_origin) override;
  // The engine's state with what the window and Telegram read of it: account,
  // symbol, settlement currency and the last venue read.
  Json status() override;
  bool has_client() const override;
  // The balance record of the fresh read.
  Json connect() override;
  OwnedCounts symbol_activity() override;

 protected:
  // The whole status record.
  Json control_answer() override { return status(); }
};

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

 private:
  exchange::ExchangeMartingaleController& exchange_controller_;
};

// The exchange-account store of the data root, sealed by `protector` (the
// user's own secret store when null).
std::shared_ptr<venues::ExchangeAccountStore> make_account_store(const std::filesystem::path& root,
                                                                 const foundation::SecretProtector* protector);

// The engines the program ships: the MT5 trader, martingale and hybrid
// engines, then the exchange trader engine on the main settings and the
// exchange martingale controller on its own copy, both over the context's
// account store.
std::unique_ptr<EngineSet> make_program_engines(const EngineContext& context);

}  // namespace qv::shell
