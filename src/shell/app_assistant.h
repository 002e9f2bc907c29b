#pragma once
// The assistant's view of the main window: what the active engine shows, read
// through the mode router and the engine set, and the few controls and
// repairs the assistant may run after the user allowed them.
#include <memory>
#include <optional>
#include <string>

#include "foundation/config.h"
#include "operator/assistant_ai.h"
#include "shell/app_engines.h"
#include "shell/engine_adapters.h"
#include "shell/mode_router.h"

namespace qv::shell {

// "martingale", "martingale_exchange", "pure_ai", "exchange" or "hybrid".
std::string engine_name(ActiveEngine engine);

class AppAssistantHost : public operator_ui::AssistantHost {
 public:
  // All of them must outlive the host. Without `repairs` the host takes the
  // engine set's own (EngineSet::repair_hooks).
  AppAssistantHost(ModeRouter& router, EngineSet& engines, RouterEngines wired,
                   std::shared_ptr<foundation::SharedConfig> config,
                   std::optional<TraderRepairHooks> repairs = std::nullopt);

  operator_ui::AssistantSnapshot snapshot() override;
  operator_ui::AssistantBridgeRead read_engine_bridge() override;
  operator_ui::AssistantBridgeRead read_mt5_bridge() override;
  void switch_timeframe_profile(const std::string& venue, const std::string& profile) override;
  void set_analysis_only(bool enabled) override;
  void set_ai4_enabled(bool enabled) override;
  void settings_changed(const foundation::Config& saved) override;
  void retry_analysis() override;
  void adopt_mt5_symbol(const std::string& symbol) override;
  void reset_trader_wait() override;

 private:
  ModeRouter& router_;
  EngineSet& engines_;
  RouterEngines wired_;
  std::shared_ptr<foundation::SharedConfig> config_;
  TraderRepairHooks repairs_;
};

}  // namespace qv::shell
