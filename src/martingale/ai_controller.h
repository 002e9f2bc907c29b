#pragma once
// AiController: the martingale engine's access to its AI roles (AI1 market
// analyst, AI2 control and ladder planner, AI4 reviewer). One call path
// (_request), one role log per answer, and the readers that shape AI3 feedback,
// account exposure and probabilities for the role inputs.
//
// No lock: the engine calls it from its analysis and ladder threads. The last
// answers and the active analysis id are plain values behind a small mutex so a
// reader never sees a torn JSON value; the last writer wins. The scope (folders,
// execution symbol and the stores in them) sits behind another small mutex; an
// analysis takes it once at its start, so a rebinding while it waits on the AI
// neither frees what it uses nor moves its logs into the new scope.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/balance_history.h"
#include "foundation/clock.h"
#include "foundation/json.h"
#include "foundation/knowledge_base.h"
#include "foundation/provider_client.h"
#include "foundation/secret_store.h"
#include "foundation/topic_memory.h"
#include "martingale/decision.h"
#include "venues/bridge.h"
#include "venues/event_context.h"
#include "venues/intraday_focus.h"
#include "venues/market_data.h"
#include "venues/mt5_bridge.h"

namespace spdlog {
class logger;
}

namespace qv::martingale {

struct AiControllerOptions {
  std::filesystem::path provider_config;  // <root>/private/provider.json
  std::shared_ptr<venues::LadderBridge> bridge;
  std::shared_ptr<spdlog::logger> logger;  // none: silent
  std::string execution_symbol = "XAUUSDc";
  std::string scope_mode;  // "hybrid" or anything else (martingale)
  foundation::Clock* clock = nullptr;
  const foundation::SecretProtector* protector = nullptr;  // none: the process's protector
  foundation::ProviderEnv provider_env;
  std::shared_ptr<foundation::HttpClient> http;  // the calendar feed
  venues::EventContextOptions event_options;
};

class Controller;

class AiController {
 public:
  static constexpr double kFeedbackMaxAgeMinutes = 180.0;

  explicit AiController(AiControllerOptions options);

  // Rebinds the role logs, the balance record, the topic memory and the
  // intraday focus, then restores the last answers from the logs. Safe while an
  // analysis runs: that one finishes on the stores it started with.
  void set_scope(const std::filesystem::path& log_root, const std::filesystem::path& data_root);

  // One two-role analysis. AI failures become a failure decision; failures of
  // the preparation pass to the caller.
  Decision analyze(const std::optional<venues::MarketSnapshot>& market, bool mt5_open = false,
                   const std::optional<venues::AccountState>& account = std::nullopt,
                   const Json& probability_context = Json::object(),
                   const std::function<void(const std::string&)>& progress = {},
                   const std::function<bool()>& request_allowed = {});

  // ---- single-role calls; AI failures pass to the caller ----
  Json complete_martingale_pending_plan(const venues::MarketSnapshot& market, const Json& settings);
  Json replenish_martingale_side(const venues::MarketSnapshot& market, const std::string& side,
                                 const Json& current_plan, const Json& settings);
  Json review_martingale_pending_plan(const venues::MarketSnapshot& market, const Json& plan);
  Json review_martingale_position_protection(const venues::MarketSnapshot& market,
                                             const Json& position_context);
  Json analyze_closing(const venues::MarketSnapshot& market, const venues::AccountState& account,
                       double timeout_seconds = 60, double recovery_target = -60.0);

  // ---- the one call path ----
  Json _request(const Json& provider, const std::string& api_key, std::string_view prompt,
                const Json& content, double timeout = 120) const;
  // The role's provider settings read afresh from the protected file.
  Json _provider(std::string_view role) const;

  void _write_analysis_log(const std::filesystem::path& directory, const std::string& id,
                           const Json& record) const;
  void _restore_latest_outputs();

  // ---- readers and shapers ----
  std::optional<Json> _latest_ai3_feedback(const std::string& source, const std::string& symbol) const;
  Json _daily_summary_history(int limit = 5) const;
  static std::optional<Json> _compact_ai3_feedback(const Json& feedback);
  Json _ai4_retrospective_feedback() const;
  static Json _closing_market_context(const Json& summary);
  static Json _account_exposure(const std::optional<venues::AccountState>& account);
  static void _normalize_probability_fields(Json& probabilities);
  static std::string _flow_issue(const Json& delta);

  // Beijing time as 20260115_093012_123456.
  std::string new_analysis_id() const;

  // ---- shared answers ----
  Json last_ai1() const;
  Json last_ai2() const;
  Json last_ai4() const;
  void set_last_ai1(Json value);
  void set_last_ai2(Json value);
  void set_last_ai4(Json value);
  void clear_last_answers();
  std::string active_stage() const;
  std::string active_analysis_id() const;
  Json intraday_fallback() const;

  // A copy: the scope can move while the window reads it.
  std::filesystem::path log_root() const {
    std::lock_guard lock(root_mutex_);
    return log_root_;
  }
  std::filesystem::path data_root() const { return memory_folder(); }
  // The folder that holds the AI's topic memory (the scope's data root), as
  // bound last; a copy, safe beside a rebinding.
  std::filesystem::path memory_folder() const;
  std::filesystem::path ai1_log_dir() const { return log_root() / "ai1"; }
  std::filesystem::path ai2_log_dir() const { return log_root() / "ai2"; }
  std::filesystem::path ai4_log_dir() const { return log_root() / "ai4"; }
  const std::string& scope_mode() const { return scope_mode_; }
  void set_execution_symbol(std::string symbol) {
    std::lock_guard lock(root_mutex_);
    execution_symbol_ = std::move(symbol);
  }
  std::string execution_symbol() const {
    std::lock_guard lock(root_mutex_);
    return execution_symbol_;
  }
  foundation::Clock& clock() const { return clock_; }

 private:
  // One scope as an analysis holds it.
  struct Scope {
    std::filesystem::path log_root;
    std::filesystem::path data_root;
    std::string execution_symbol;
    std::shared_ptr<foundation::BalanceHistory> balance_history;
    std::shared_ptr<foundation::TopicMemory> topic_memory;
    std::shared_ptr<venues::IntradayFocus> intraday_focus;
  };
  Scope scope() const;

  struct AnalysisPass;  // the steps of analyze_guarded and the state they share
  Decision analyze_guarded(const Scope& scope, const venues::MarketSnapshot& market, bool mt5_open,
                           const std::optional<venues::AccountState>& account,
                           const Json& probability_context, Json ai1_input, const Json& summary,
                           const Json& order_flow, const std::string& flow_issue, const Json& shared,
                           const std::function<void(const std::string&)>& progress,
                           const std::function<bool()>& request_allowed);
  void set_stage(std::string stage);
  Json role_key_provider(std::string_view role, const char* missing_text, std::string& key) const;
  Json broker_market(const venues::MarketSnapshot& market, int m1, int m5, int m15,
                     bool rules_null_when_absent) const;
  // The instrument of the execution symbol, else of the market's.
  Json instrument_json(const std::string& market_symbol) const;
  std::string role_log_id() const;
  // An AI2 ladder request: the content closes with the distance policy and the setting
  // scope, and the answer becomes the last AI2 answer.
  Json request_ladder_ai2(const Json& provider, const std::string& key, std::string_view prompt, Json content,
                          const Json& market_json);
  void write_role_log(const std::filesystem::path& folder, const std::string& name, const std::string& id,
                      Json fields, const Json& output) const;
  void set_fallback(Json fallback);

  std::filesystem::path provider_config_;
  std::filesystem::path root_;
  std::shared_ptr<venues::LadderBridge> bridge_;
  std::shared_ptr<spdlog::logger> logger_;
  std::string execution_symbol_;  // under root_mutex_
  std::string scope_mode_;
  foundation::Clock& clock_;
  const foundation::SecretProtector* protector_;
  foundation::ProviderEnv provider_env_;

  mutable std::mutex root_mutex_;
  // The scope, under root_mutex_.
  std::filesystem::path log_root_;
  std::filesystem::path data_root_;
  std::shared_ptr<foundation::BalanceHistory> balance_history_;
  std::shared_ptr<foundation::TopicMemory> topic_memory_;
  std::shared_ptr<venues::IntradayFocus> intraday_focus_;
  std::unique_ptr<venues::EventContext> event_context_;
  std::unique_ptr<foundation::KnowledgeBase> knowledge_;

  mutable std::mutex values_mutex_;
  Json last_ai1_;
  Json last_ai2_;
  Json last_ai4_;
  std::string active_stage_;
  std::string active_analysis_id_;
  Json intraday_fallback_;
};

// After the AI experience of the controller's scope was reset: the last AI1,
// AI2 and AI4 answers, the latest decision, the exit memory and the trend
// readings go, an analysis is due at once, and the runtime state is saved, so
// no later save writes the old memory back. Positions and plans are untouched.
void clear_experience_memory(Controller& controller);

}  // namespace qv::martingale
