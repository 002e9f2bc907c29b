#pragma once
// HybridEngine: the trading engine of hybrid mode. It has no thread of its own:
// the mode router calls refresh() once per status tick from the window's
// background refresh thread. A tick gates on the trading window, lets the two
// executors maintain the orders they own, confirms on MT5 which orders belong to
// hybrid mode and runs one AI1 -> AI2 -> AI3 cycle when one is due: market and
// account read, regime classification, strategy route with hysteresis, AI1
// check, AI2 plan cut down by the deterministic gates (one repair call at most),
// confidence floor, plan bundle, AI3 risk review and a serial hand-over of the
// approved plans, each after a fresh account check. The engine never sends a
// broker command itself.
//
// Threads: refresh() runs on one thread at a time; enable, disable, stop and
// set_analysis_only may run on another meanwhile. The state sits behind a small
// mutex never held across a bridge, executor or AI call; the cycle card is
// published whole as an immutable snapshot. A running cycle compares the
// analysis generation (raised by enable and disable) at each checkpoint and
// stops without calling another role or handing over a plan when it changed.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/http_client.h"
#include "foundation/json.h"
#include "foundation/provider_client.h"
#include "foundation/scope.h"
#include "foundation/secret_store.h"
#include "foundation/stop_token.h"
#include "hybrid/hybrid_controls.h"
#include "hybrid/hybrid_executors.h"
#include "hybrid/hybrid_mode.h"
#include "venues/bridge.h"
#include "venues/delta.h"
#include "venues/event_context.h"
#include "venues/mt5_bridge.h"

namespace spdlog {
class logger;
}

namespace qv::hybrid {

// The AI request function: provider, system prompt, JSON content, time-out
// seconds, display-only flag -> one JSON value. request_json unless replaced.
using HybridRequester = std::function<Json(const Json& provider, std::string_view prompt,
                                           const Json& content, double timeout, bool display_only)>;

// Who owns what on MT5 right now, from one fresh account read.
struct HybridActivity {
  bool available = false;
  long long positions = 0, orders = 0;
  long long martingale_positions = 0, martingale_orders = 0;
  long long trader_positions = 0, trader_orders = 0;
  std::string reason;
  Json to_json() const;
};

struct HybridEngineOptions {
  std::shared_ptr<foundation::SharedConfig> config;  // required: the shared settings
  std::shared_ptr<spdlog::logger> logger;            // none: silent
  std::shared_ptr<venues::LadderBridge> bridge;      // may be none
  std::filesystem::path root;  // empty: two folders above provider_config
  HybridRequester requester;   // empty: request_json with provider_env
  std::shared_ptr<HybridMartingaleExecutor> martingale_executor;
  std::shared_ptr<HybridTraderExecutor> trader_executor;
  foundation::Clock* clock = nullptr;                       // none: the system clock
  const foundation::SecretProtector* protector = nullptr;   // none: the process's protector
  foundation::ProviderEnv provider_env;
  std::shared_ptr<foundation::HttpClient> http;  // calendar and order-flow feeds
  venues::EventContextOptions event_options;
  // The feed of a trading symbol when there is no trader executor; none:
  // venues::delta_feed_for.
  std::function<std::shared_ptr<venues::DeltaFeed>(std::string_view symbol)> feed_factory;
};

class HybridEngine {
 public:
  explicit HybridEngine(HybridEngineOptions options);
  HybridEngine(const HybridEngine&) = delete;
  HybridEngine& operator=(const HybridEngine&) = delete;

  // ---- controls (never throw) ----
  // On; with both executors it starts MT5 through the trader executor and waits
  // up to 30 s for the bridge (a failure goes into the message). A cycle is due at once.
  void enable();
  // Off; the martingale executor gets disable_smart, the trader executor disable.
  void disable();
  void stop() { disable(); }
  // For good: a tick under way ends at the first venue, bridge or AI call it
  // cannot begin (foundation/stop_token.h); the program's exit asks it first.
  void request_stop() { stop_token_.request(); }
  void set_analysis_only(bool enabled);
  // After its scope's AI experience was reset: forgets the last role outputs,
  // the cycle card and the price alert and makes the next analysis due now.
  // The mode, the executors and the files stay as they are.
  void clear_experience_memory();

  // The status tick. Ordinary failures become a mode and a message; after
  // request_stop() it ends quietly at the call it cannot begin.
  HybridEngineState refresh();

  // ---- readers (any thread) ----
  HybridEngineState state() const;                  // a copy, card included
  std::shared_ptr<const Json> last_card() const;    // null before the first card
  Json last_ai(int role) const;                     // 1..4; null when none
  bool execution_available() const { return martingale_ && trader_; }
  std::optional<foundation::ScopePaths> scope() const;
  std::optional<venues::AccountState> last_account() const;
  long long analysis_generation() const { return generation_.load(); }
  const std::filesystem::path& root() const { return root_; }

  // ---- services the cycle and the tick use (public for tests) ----
  foundation::ScopePaths set_scope(const venues::AccountState* account,
                                   std::optional<std::string> account_key = std::nullopt);
  bool _in_trading_session() const;
  double _next_session_start() const;  // epoch seconds
  bool is_analysis_due(std::optional<double> now = std::nullopt) const;
  void _schedule_next(std::string_view regime = "", std::optional<double> now = std::nullopt);
  void _set_pipeline_status(std::string_view mode, std::string_view message);
  static std::string _safe_runtime_error(std::string_view text, bool execution = false);
  HybridActivity _bridge_hybrid_activity();
  HybridActivity _refresh_execution_adapters();
  void _capture_adapter_ai4_status();

  HybridControls _controls() const;
  double _regime_hold_seconds() const;
  Json _stabilize_strategy_route(const Json& route, double now, bool same_cycle = false);
  static Json _compact_market(const Json& market);
  Json _enrich_order_flow(const venues::MarketSnapshot& market);
  static std::optional<HybridPriceAlert> _normalize_price_alert(const Json& value);
  bool _price_alert_reached();
  static std::optional<double> _ai_wait_minutes(const Json& ai2);
  Json _call(std::string_view role, std::string_view prompt, const Json& content);
  static Json _hybrid_lineage(const Json& ai1, const Json& plan, const Json& news);
  void _write_role_log(std::string_view role, std::string_view cycle_id, const Json& record);

  // The guarded entry into a cycle; answers a cycle record.
  Json analyze_once(std::optional<venues::MarketSnapshot> market = std::nullopt,
                    std::optional<venues::AccountState> account = std::nullopt,
                    std::optional<double> now = std::nullopt,
                    std::optional<HybridActivity> activity = std::nullopt);

  // ---- hand-off ----
  // The HybridBundleOutcome of one bundle; never throws for a failing plan.
  Json _execute_hybrid_plan_bundle(const Json& bundle, const Json& ai3,
                                   const venues::MarketSnapshot& market,
                                   const std::optional<venues::AccountState>& account,
                                   const Json& ai1, const Json& classifier, const Json& news);
  // (account, "") or (none, refusal text).
  std::pair<std::optional<venues::AccountState>, std::string> _fresh_execution_account(
      const std::optional<venues::AccountState>& analysed);
  // One plan to its executor: {executed, execution_adapter, message, order_result}.
  // Throws on a refusal.
  Json _execute(const Json& plan, const Json& ai3, const venues::MarketSnapshot& market,
                const std::optional<venues::AccountState>& account, const Json& lineage,
                const Json& ai1, const Json& classifier);
  // Copies the trading settings into both executors' records and forces their
  // execution settings; each executor's readers see the whole change at once.
  void push_executor_settings();

 private:
  HybridEngineState refresh_tick();
  struct Cycle;
  Json analyze_locked(std::optional<venues::MarketSnapshot> market,
                      std::optional<venues::AccountState> account, std::optional<double> now,
                      double current, long long generation, std::optional<HybridActivity> activity);
  bool still_current(long long generation) const;
  std::shared_ptr<const foundation::Config> settings() const { return config_->snapshot(); }
  double now() const { return clock_->now(); }
  void warn(std::string_view text) const;
  void info(std::string_view text) const;
  // One executor step; a failure is logged as "<failure>: <error>" and the
  // engine goes on.
  void run_executor_step(std::string_view failure, const std::function<void()>& step) const;
  // Records the cycle's regime and execution route; a change is logged.
  void set_route(const std::string& regime, std::string_view regime_reason, const Json& execution,
                 std::string_view execution_reason, double now);
  void publish_card(Json card);
  template <typename F>
  void with_state(F&& fn) {
    std::lock_guard lock(state_mutex_);
    fn(state_);
  }
  bool enabled() const;

  std::shared_ptr<foundation::SharedConfig> config_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<venues::LadderBridge> bridge_;
  std::filesystem::path root_;
  HybridRequester requester_;
  std::shared_ptr<HybridMartingaleExecutor> martingale_;
  std::shared_ptr<HybridTraderExecutor> trader_;
  foundation::Clock* clock_;
  const foundation::SecretProtector* protector_;
  std::shared_ptr<foundation::HttpClient> http_;
  std::function<std::shared_ptr<venues::DeltaFeed>(std::string_view)> feed_factory_;
  std::unique_ptr<venues::EventContext> events_;

  mutable std::mutex state_mutex_;  // guards everything below up to the cycle lock
  HybridEngineState state_;
  std::shared_ptr<const Json> card_;
  Json last_ai_[4];
  std::optional<foundation::ScopePaths> scope_;
  std::optional<venues::AccountState> last_account_;

  std::atomic<long long> generation_{0};
  std::mutex cycle_mutex_;  // held (try_lock) for a whole cycle
  // Touched only by the tick thread / under the cycle lock.
  std::optional<Json> last_route_;
  std::shared_ptr<venues::DeltaFeed> own_feed_;
  std::string own_feed_symbol_;
  foundation::StopToken stop_token_;
};

}  // namespace qv::hybrid
