#pragma once
// The engines the main window drives, given to it by a factory so that the
// real engines plug in without the window changing. The window reaches them
// only through the router's interfaces and these few extra operations, and
// reads them only through their state snapshots.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/process_control.h"
#include "foundation/json.h"
#include "operator/account_manager.h"
#include "operator/ai_summary.h"
#include "operator/assistant_ai.h"
#include "operator/experience_manager.h"
#include "operator/settings_save.h"
#include "shell/mode_router.h"

namespace qv::venues {
class Mt5Bridge;
class ExchangeAccountStore;
}  // namespace qv::venues
namespace qv::foundation {
class HttpClient;
class SecretProtector;
}  // namespace qv::foundation

namespace qv::shell {

// The martingale engine's end-of-day AI3 reviewer.
class DailyReviewer {
 public:
  virtual ~DailyReviewer() = default;
  virtual std::filesystem::path daily_dir() const = 0;
  // The review file written (or already there), nothing when none was written.
  // request_allowed is asked just before the AI request. Throws on AI failure.
  virtual std::optional<std::filesystem::path> run(const std::string& day, const Json& curve_summary,
                                                   const std::function<bool()>& request_allowed) = 0;
  // The engine's session check; nothing when it has none.
  virtual std::optional<bool> in_trading_session() = 0;
  // Claims the one out-of-session review of the filter window; nothing when
  // the engine has no such claim.
  virtual std::optional<bool> claim_filter_review() = 0;
};

struct EngineContext {
  std::filesystem::path root;
  std::shared_ptr<foundation::SharedConfig> config;
  std::shared_ptr<spdlog::logger> logger;
  AccountReader* bridge = nullptr;  // the one MT5 bridge of the application
  // The same bridge as the engines take it; null when the window was given a
  // reader of its own (tests), and then an engine set builds none.
  std::shared_ptr<venues::Mt5Bridge> mt5_bridge;
  foundation::Clock* clock = nullptr;  // the system clock when null
  // Starts and watches the MT5 terminal; the system's when null.
  std::shared_ptr<foundation::ProcessControl> process;
  // The one exchange-account store of the data root, which the settings
  // dialog and the account manager share; an engine set makes one when null.
  std::shared_ptr<venues::ExchangeAccountStore> accounts;
  // Seals the settings files the engines read; the user's own when null.
  const foundation::SecretProtector* protector = nullptr;
  // The exchange venues' client and hosts (tests: the fakes); the venues' own when empty.
  std::shared_ptr<foundation::HttpClient> venue_http;
  std::vector<std::string> venue_base_urls;
  // The economic calendar's address; its own when empty.
  std::string calendar_base_url;
  // Real seconds per second of the exchange trader's loop waits (tests: small).
  double exchange_time_scale = 1.0;
};

// The two runtime repairs of a trader engine the assistant may run once the
// user allowed them (its checks come first). An empty hook is a repair this
// engine set cannot carry out; the assistant then says so.
struct TraderRepairHooks {
  // The active trader engine (pure_ai or exchange) analyses next now, keeping
  // its safety rules and trade state, and saves.
  std::function<void(ActiveEngine)> retry_analysis;
  // The MT5 trader engine on a flat account: clears its local waiting state
  // and analyses next now; a safety lock stays.
  std::function<void()> reset_trader_wait;
};


class EngineSet {
 public:
  virtual ~EngineSet() = default;
  virtual RouterEngines wiring(AccountReader* bridge) = 0;
  // The MT5 or exchange martingale engine's reviewer; null when it has none.
  virtual DailyReviewer* daily_reviewer(bool exchange) = 0;
  // The trader engines' AI3 daily folder.
  virtual std::filesystem::path trader_daily_dir(bool exchange) = 0;
  // The MT5 trader engine's display history; throws its refusal.
  virtual void clear_trader_display() = 0;
  // Full exit: MT5 trader, exchange trader, exchange martingale, hybrid, in
  // this order. The MT5 martingale engine keeps no thread.
  virtual void stop_all() = 0;
  // Copies the main settings into the hybrid executors' own settings, forced to
  // MT5, AI-pending and live execution.
  virtual void sync_hybrid_executor_configs(const foundation::Config& main) = 0;
  // The trader engine of the venue moves to the timeframe profile; throws the
  // refusal while that engine holds a trade or an order.
  virtual void switch_timeframe_profile(const std::string& venue, const std::string& profile) {
    (void)venue;
    (void)profile;
  }
  // Where the AI views read the engine's role logs; nothing when the engine
  // keeps none the window could name.
  virtual std::optional<operator_ui::AiSnapshotPlan> ai_snapshot_plan(ActiveEngine engine) {
    (void)engine;
    return std::nullopt;
  }
  // Where the assistant's evidence readers find the engine's logs; nothing
  // when the engine keeps none.
  virtual std::optional<operator_ui::AssistantScope> assistant_scope(ActiveEngine engine) {
    (void)engine;
    return std::nullopt;
  }
  // The martingale engine's AI4 switch; false when no engine of the set has one.
  virtual bool set_ai4_enabled(bool enabled) {
    (void)enabled;
    return false;
  }
  // The MT5 trader engine takes the broker's symbol; false when it has no such repair.
  virtual bool adopt_mt5_symbol(const std::string& symbol) {
    (void)symbol;
    return false;
  }
  // The engines' AI memories that an experience reset of their scope clears.
  virtual std::vector<operator_ui::ExperienceMemory*> experience_memories() { return {}; }
  // The assistant's trader repairs this set can carry out; none by default.
  virtual TraderRepairHooks repair_hooks() { return {}; }
  // After a saved MT5 symbol change: the MT5 martingale and trader engines move
  // to the scope of the symbol for this online account.
  virtual void activate_mt5_scope(const venues::AccountState& account) { (void)account; }
  // The settings were saved and published: each engine takes what changed.
  // Runs on a worker (an exchange rebind reads its venue). Returns what the
  // exchange engines whose account or symbol changed now trade, one text each
  // for the message line; none when no binding changed.
  virtual std::vector<std::string> apply_settings(const foundation::Config& saved,
                                                  const operator_ui::SettingsChanges& changes) {
    (void)saved;
    (void)changes;
    return {};
  }
  // Why the exchange trader (`ladder` false) or the exchange ladder may not
  // move to this account and symbol now; empty when it may. No venue call.
  virtual std::string exchange_rebind_refusal(bool ladder, const std::string& account_id, const std::string& symbol) {
    (void)ladder;
    (void)account_id;
    (void)symbol;
    return "";
  }
  // The accounts the exchange engines are bound to now, each with the trade
  // of ours the engine holds there. No venue call.
  virtual std::vector<operator_ui::AccountBinding> exchange_bindings() { return {}; }
};

using EngineFactory = std::function<std::unique_ptr<EngineSet>(const EngineContext&)>;

// The hybrid executors' settings: a copy of the main settings forced to MT5,
// AI-pending ladder and live execution.
foundation::Config hybrid_martingale_settings(const foundation::Config& main);
foundation::Config hybrid_trader_settings(const foundation::Config& main);

}  // namespace qv::shell
