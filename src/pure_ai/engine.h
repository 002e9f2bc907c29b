#pragma once
// PureAIEngine: trader mode on MT5. Two instances exist in the application: the
// MT5 trader (scope mode "pure_mt5", works while data/active_mode.json names
// "pure_ai" and the trader venue is "mt5") and the hybrid trader executor (scope
// mode "hybrid", works while the active mode is "hybrid").
//
// Threads and locks:
// - The engine owns its loop thread ("pure-ai-engine") and its workers through a
//   WorkerRegistry; stop() and the destructor join them all.
// - The engine lock (re-entrant) serialises the controls and scope binding. It is
//   held across bridge waits, as the controls are synchronous by design.
// - Every field that the loop, the workers and the window share sits behind a
//   short state mutex that is never held across a bridge, venue, AI or file call.
//   Readers get copies; saves write a snapshot copy.
// - Lock order: engine lock, then the runtime write lock, then the bridge's locks.
//
// Control refusals are foundation::Error with the Chinese text shown to the user.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/json.h"
#include "foundation/process_control.h"
#include "foundation/provider_client.h"
#include "foundation/secret_store.h"
#include "foundation/worker_registry.h"
#include "pure_ai/context.h"
#include "pure_ai/supervision.h"
#include "pure_ai/trader_logs.h"
#include "pure_ai/trader_state.h"
#include "rules/models.h"
#include "venues/bridge.h"
#include "venues/market_data.h"

namespace spdlog {
class logger;
}
namespace qv::foundation {
class AiClient;
class HttpClient;
class KnowledgeBase;
class TopicMemory;
struct RememberedMt5Account;
}  // namespace qv::foundation
namespace qv::rules {
class TradeLifecycleJournal;
struct WatchEnd;
}
namespace qv::venues {
class Mt5Bridge;
class IntradayFocus;
class DeltaFeed;
class EventContext;
}  // namespace qv::venues

namespace qv::pure_ai {

struct EngineOptions {
  std::shared_ptr<foundation::SharedConfig> config;       // required
  std::shared_ptr<spdlog::logger> logger;                 // none: "pelloravine", else silent
  std::shared_ptr<foundation::KnowledgeBase> preferences; // none: one on the data root
  std::shared_ptr<venues::Mt5Bridge> bridge;              // none: one on the default mailbox
  std::shared_ptr<foundation::ProcessControl> process;    // none: default_process_control()
  std::shared_ptr<foundation::HttpClient> http;           // none: make_http_client()
  foundation::Clock* clock = nullptr;                     // none: the system clock
  std::string scope_mode;                                 // "hybrid" for the executor
  double pass_interval_seconds = 2.0;  // real seconds between loop passes
  bool start_loop = true;              // false: passes run only through _loop_pass()
  // The AI client's settings seal and transport (tests: a test key and a loopback client).
  const foundation::SecretProtector* protector = nullptr;  // none: the user's default
  foundation::ProviderEnv provider_env;
};

// What display_status gives the main window and the Telegram status.
using TraderDisplayStatus = Json;

// The account a binding reads: online, login and server.
struct ScopeAccount {
  bool online = false;
  std::string login;
  std::string server;
  static ScopeAccount of(const venues::AccountState& account);
  static ScopeAccount of(const foundation::RememberedMt5Account& account);
};

class PureAIEngine {
 public:
  explicit PureAIEngine(EngineOptions options);
  ~PureAIEngine();
  PureAIEngine(const PureAIEngine&) = delete;
  PureAIEngine& operator=(const PureAIEngine&) = delete;

  // ---- controls ----
  void enable();
  void disable();
  void set_analysis_only(bool enabled);
  void switch_timeframe_profile(const std::string& profile);
  void apply_frequency_change();
  // strategy_origin "hybrid" acts on the hybrid-owned trades only.
  void safe_close(bool disable_engine = true, std::optional<std::string> close_reason = std::nullopt,
                  const std::string& strategy_origin = "");
  void clear_display_history();
  // After the AI experience of the bound scope was reset: the remembered plan,
  // answers, alert, entry times and pending history go, the mode reads IDLE
  // with an analysis due at once, and runtime.json is saved so that no later
  // save writes the old memory back. Orders and positions are not touched.
  void clear_experience_memory();
  // Assistant repairs, callable from any thread. Each holds the engine lock and
  // changes the state in one step, so the loop never sees half of it; neither
  // clears the safety lock nor touches an order or a position.
  // The next analysis is due now (mode ANALYZING when enabled); saved.
  void retry_analysis_now();
  // Only with the bridge online and the account holding no position and no
  // order (a fresh read), else foundation::Error "只有桥接在线且账户完全空仓时才能
  // 重置临时状态": drops the pending record, the position time and the price
  // alert, zeroes the flat-pass count and the entry-sync window, makes the next
  // analysis due now and, unless safety-locked, sets ANALYZING (enabled) or
  // IDLE; saved.
  void reset_temporary_state();
  // Ends the loop after its current pass and joins every thread. No save.
  void stop();
  // Asks the stop without waiting: the loop and the workers begin no bridge or
  // AI call from now on (foundation/stop_token.h). For good: the
  // program's exit asks it of every engine before it stops each.
  void request_stop() { workers_.request_stop(); }
  const foundation::StopToken& stop_token() const { return workers_.stop_token(); }

  PureAIState status() const;
  TraderDisplayStatus display_status(const std::optional<venues::AccountState>& account = std::nullopt);

  // ---- rule helpers ----
  bool _rules_protection_enabled() const;
  // Absent thresholds count as 0, an absent stop threshold as the pending one.
  struct PlanThresholds {
    Json market_min_confidence = nullptr;
    Json pending_min_confidence = nullptr;
    Json stop_min_confidence = nullptr;
    double profile_min_confidence = 0.0;
    Json minimum_reward_risk = nullptr;
  };
  // The fee-adjusted reward-to-risk of the plan (0 with rule protection off).
  // Throws PlanValidationError.
  foundation::Decimal _validate_plan_rules(const rules::TradePlan& plan,
                                           const PlanThresholds& thresholds) const;
  int _safety_retry_minutes() const;
  // Whether the stored price alert is reached; an expired alert is cleared
  // without reading the market. A failed market read propagates.
  bool _price_alert_reached(const venues::AccountState& account);

  // ---- scope, persistence, window ----
  void _activate_scope(const ScopeAccount& account);
  void _activate_scope(const venues::AccountState& account) { _activate_scope(ScopeAccount::of(account)); }
  void _save();
  void _load();
  // The state as stored and the file it is stored in, copied under one lock.
  RuntimeRecord _runtime_record(std::filesystem::path& path);
  std::filesystem::path _log(const std::string& category, const Json& payload);
  std::vector<Json> _recent(const std::string& category, std::size_t limit, bool compact = false) const;
  std::vector<Json> _day_records(const std::string& category, const std::string& day,
                                 bool compact = false) const;
  bool _is_active_mode() const;
  bool _in_trading_session() const;
  double _next_session_start() const;
  bool _claim_filter_ai3_review();

  // ---- own views, MT5 start, bridge wait ----
  static Json _pure_state(const venues::AccountState& account);
  static Json _hybrid_pure_state(const venues::AccountState& account);
  // The view of an origin: hybrid view for "hybrid", else the trader's own view
  // without the hybrid-tagged part.
  static Json _state_for_origin(const venues::AccountState& account, const std::string& origin = "");
  static Json _ack_state_for_origin(const venues::BridgeAck& ack, const std::string& origin = "");
  // An answer that neither confirms nor refuses: its success is not a JSON
  // boolean ("true" as text, 1, missing). What the bridge shows decides.
  static bool _ack_unclear(const venues::BridgeAck& ack);
  venues::AccountState _wait_bridge();
  void _open_mt5();

  // ---- AI input context, bridge commands ----
  Json _context(const venues::MarketSnapshot& market) const;
  // The engine's order-flow feed over the profile's windows; never throws.
  Json _safe_delta(const venues::MarketSnapshot& market) const;
  // Adopts a broker's suffixed gold symbol as trading_symbol, in memory and in
  // config.json. Throws foundation::Error with the Chinese text.
  void _adopt_broker_symbol(const std::string& symbol);
  // Every bridge command of the engine: refused while analysis-only is on.
  venues::BridgeAck _command(const std::string& command, const venues::AccountState& account,
                             const Json& arguments = Json::object());
  venues::BridgeAck _command_for_origin(const std::string& command, const venues::AccountState& account,
                                        const std::string& strategy_origin,
                                        const Json& arguments = Json::object());
  Json _observation_memory() const;
  Json _decision_memory() const;
  // The newest rolling AI3 feedback, once and while fresh; else null.
  Json _latest_feedback();
  Json _daily_history(std::size_t limit = 5) const;
  Json _preferences() const;

  // One pass of the loop, on the caller's thread.
  void _loop_pass();

  // ---- supervision: pending orders, positions, AI3 workers, the loop's branches ----
  // One step of a waiting entry order of the origin (see supervision.cpp).
  void _monitor_pending(const venues::AccountState& account, const Json& pure, bool allow_ai = true,
                        const std::string& strategy_origin = "");
  // The confirmed cancel after a structure-line trigger; never raises for bridge failures.
  void _cancel_pending_by_rule(const venues::AccountState& account, const Json& pending,
                               const Json& trigger, const std::string& strategy_origin = "");
  void _remember_pending(const Json& pending, const Json& lifecycle, const Json& review,
                         const std::string& outcome);
  Json recent_pending_lifecycle() const;
  // One AI4 review of the origin's position with its action; failures propagate.
  void _manage_position(const venues::AccountState& account, const Json& pure,
                        const std::string& strategy_origin = "");
  double _mt5_position_time(const Json& pure, std::optional<double> now = std::nullopt) const;
  void _record_fill(const Json& pure = Json::object());
  // After a restart: the submission and fill events of the open trade that a
  // kill kept from the orders log are written, once per trade and event.
  void _restore_trade_events();
  std::vector<double> _reconcile_entry_times(std::optional<double> now = std::nullopt);
  double _next_entry_allowed();
  // The journal's exit signal for the view, or null; never fails.
  Json _adaptive_exit_signal(const Json& pure, const std::string& profile_key);
  // Closes the open trade record with the broker's deal details; null when none is open.
  Json _finish_lifecycle(const Json& pure, const std::string& fallback_reason);
  void _review_async();
  void _daily_review_async(const std::string& trading_day);
  void _distill_user_knowledge_async();
  // The workers' bodies, on the caller's thread (the async forms run them on workers).
  void _rolling_review();
  void _daily_review(const std::string& trading_day);
  std::pair<bool, std::string> _reconcile_safety_lock(const venues::AccountState& account);
  void _recover_pending_from_mt5(const Json& pure, bool save = true,
                                 const std::string& strategy_origin = "");
  // The loop's failure handling of one pass.
  void _pass_failure(const std::exception& error);
  // Hybrid trader executor: one approved hybrid plan with the trader's
  // safeguards ({success, ack, mode, plan}; refusals raise, nothing sent), and
  // the reconciliation of the hybrid-owned trade (never raises).
  Json execute_hybrid_plan(const Json& raw_plan, const Json& market, const venues::AccountState& account);
  // The same for a caller holding the market read itself; prices still come
  // from the executor's own live quote.
  Json execute_hybrid_plan(const Json& raw_plan, const venues::MarketSnapshot& market,
                           const venues::AccountState& account);
  PureAIState refresh_hybrid();

  // ---- analysis cycle (checks, AI1/AI2, decision, protected entry, local confirmation) ----
  // A fresh read of the configured symbol. Throws foundation::Error when there is
  // none, it names another symbol or its newest bar is older than max_age_seconds.
  venues::MarketSnapshot _execution_market(double wait_seconds = 1.0, double max_age_seconds = 120);
  struct PolicySignature {
    std::string profile, frequency, symbol;  // the symbol case-folded
    bool operator==(const PolicySignature&) const = default;
  };
  PolicySignature _analysis_policy_signature() const;
  // True (and the cycle's plan, alert and watch dropped) when the settings changed.
  bool _discard_stale_analysis(const PolicySignature& signature);
  // One analysis cycle; failures propagate to the loop.
  void _analyze(const venues::AccountState& account);
  void _arm_scalp_trigger(const Json& ai1, const MarketContext& context, const foundation::Decimal& decision_price);
  // One watch step; never throws.
  void _monitor_scalp_trigger(const venues::AccountState& account);

  // ---- read by others ----
  std::shared_ptr<foundation::SharedConfig> config() const { return config_; }
  std::shared_ptr<venues::Mt5Bridge> bridge() const { return bridge_; }
  std::shared_ptr<rules::TradeLifecycleJournal> lifecycle() const;
  std::shared_ptr<foundation::TopicMemory> topic_memory() const;
  std::filesystem::path data_root() const;
  std::filesystem::path log_root() const;
  std::filesystem::path runtime_path() const;
  std::string scope_identity() const;
  const std::string& scope_mode() const { return scope_mode_; }
  const std::filesystem::path& root() const { return root_; }
  std::vector<double> entry_times() const;
  std::optional<venues::AccountState> last_account() const;
  bool running() const { return running_.load(); }
  // The engine lock, for callers that must hold it over several controls.
  std::recursive_mutex& engine_lock() { return lock_; }
  std::shared_ptr<venues::DeltaFeed> delta() const;
  std::shared_ptr<venues::IntradayFocus> intraday_focus() const;
  venues::EventContext& event_context() { return *event_context_; }
  foundation::AiClient& ai() { return *ai_; }
  std::shared_ptr<foundation::KnowledgeBase> preferences() const { return preferences_; }

  static constexpr double kBridgeWaitSeconds = 30.0;
  static constexpr double kBridgePollSeconds = 0.5;

 private:
  struct Scope;
  std::shared_ptr<const foundation::Config> settings() const { return config_->snapshot(); }
  Scope scope_for(const ScopeAccount& account) const;
  void bind_folders(const std::filesystem::path& data_root, const std::filesystem::path& log_root);
  std::string expected_active_mode() const;
  // Own counts of an origin's view: positions and orders.
  static std::pair<long long, long long> own_counts(const Json& view);
  venues::AccountState fresh_state();
  // The one refusal of every trading command while analysis-only is on.
  void refuse_in_analysis_only(std::string_view command) const;
  void loop();
  // analysis cycle
  struct Decision;
  void decide(Decision& d);
  void enter_layers(Decision& d, std::vector<rules::TradePlan> layers);
  bool retry_later(Decision& d, const std::string& error);
  void record_entry_fill(const Json& view);
  // One log line per refused plan, with the refusal's event name and reason.
  void log_plan_refusal(std::string_view event, const std::string& reason);
  // A placement whose outcome is unknown (no answer, or an unclear one): a fresh
  // read decides. The acknowledgement as the bridge's view confirms it, when the
  // origin's view shows more own trades than `had`; nullopt otherwise.
  std::optional<venues::BridgeAck> placement_seen(long long had, const std::string& origin,
                                                  const std::string& why,
                                                  const venues::BridgeAck* answered = nullptr);
  void start_rolling_review();
  // Steps of the analysis cycle and of its protected entry (analysis_*.cpp).
  struct EntryRun;
  std::pair<long long, long long> own_trades_before_entry(const foundation::Config& s);
  void adopt_live_market(Decision& d, EntryRun& run, const venues::MarketSnapshot& live);
  // The re-pricing on the live quote; false when the entry was refused (state saved).
  bool reprice_market_entry(Decision& d, EntryRun& run);
  bool scalp_market_entry_refused(const Decision& d, const rules::TradePlan& plan, const Json& live_json,
                                  const foundation::Decimal& live_entry, double now);
  bool market_entry_stale(const Decision& d, const rules::TradePlan& plan, const foundation::Decimal& live_entry,
                          double now);
  void reprice_stop_entry(Decision& d, EntryRun& run);
  void check_entry_prices(Decision& d, EntryRun& run);
  void size_layers(const Decision& d, EntryRun& run);
  void begin_entry_record(const Decision& d, EntryRun& run);
  void submit_layers(const Decision& d, EntryRun& run);
  void submit_layer(const Decision& d, EntryRun& run, std::size_t i, int maximum);
  bool roll_back_entry(const Decision& d, EntryRun& run, const std::exception& e);
  bool send_rollback(const venues::AccountState& account, Json& rollback);
  void record_entry_success(const Decision& d, EntryRun& run);
  struct AnalysisRun;
  bool analysis_account_ready(AnalysisRun& run);
  std::optional<venues::MarketSnapshot> analysis_market(AnalysisRun& run);
  void gather_evidence(AnalysisRun& run, Decision& d, const venues::MarketSnapshot& market);
  Json ai1_request_input(AnalysisRun& run, const Decision& d);
  bool outside_session(const char* message);
  std::string request_ai1(const AnalysisRun& run, Decision& d, const Json& ai1_input);
  void record_scalp_without_ai2(const Decision& d, const std::string& ai1_time);
  void update_focus_memory(AnalysisRun& run, const Decision& d);
  void refresh_for_decision(const AnalysisRun& run, Decision& d, const venues::MarketSnapshot& fresh);
  void carry_distance_floors(const AnalysisRun& run, Decision& d);
  Json ai2_constraints(const AnalysisRun& run, const Decision& d) const;
  Json ai2_request_input(const AnalysisRun& run, const Decision& d);
  void adopt_decision(const AnalysisRun& run, Decision& d);
  struct ScalpEntry;
  void end_scalp_watch(const rules::WatchEnd& end);
  struct ScalpQuote;
  bool quote_scalp_watch(Json& watch, double now, ScalpQuote& quote);
  bool scalp_failed_location_blocked(const ScalpEntry& run);
  void price_scalp_entry(ScalpEntry& run);
  void check_scalp_account(ScalpEntry& run);
  void size_scalp_entry(ScalpEntry& run);
  void begin_scalp_record(ScalpEntry& run);
  venues::BridgeAck place_scalp_entry(ScalpEntry& run);
  void record_scalp_entry(ScalpEntry& run, const venues::BridgeAck& ack);
  void record_scalp_fill(const ScalpEntry& run, const Json& after, int filled_count);
  void scalp_entry_failed(ScalpEntry& run, const std::exception& e);
  void adopt_unanswered_scalp_layer(ScalpEntry& run);
  bool scalp_entry_shown_filled();
  struct CheckedPlan;
  void preview_without_plan(Decision& d, const foundation::Config& s, const venues::SymbolRules& market_rules);
  void await_local_confirmation(Decision& d, const foundation::Config& s, const std::string& name, double now);
  std::optional<CheckedPlan> check_decision_plan(Decision& d, const foundation::Config& s);
  std::vector<rules::TradePlan> layers_of(const Decision& d, const foundation::Config& s,
                                          const rules::TradePlan& plan) const;
  void check_trade_plan(Decision& d, const foundation::Config& s, CheckedPlan& checked);
  void wait_with_alert(Decision& d, const foundation::Config& s, const rules::TradePlan& plan,
                       const std::string& source, double now);
  std::string request_role(std::string_view prompt, const char* role, const Json& input, Json& answer);
  // Steps of the supervision of a pending order and of a position (supervision*.cpp).
  struct PendingWatch;
  void update_pending(PendingWatch& run, const std::function<void(Json&)>& change);
  void retry_pending_in(PendingWatch& run, double seconds, const std::string& message, bool force_expiry);
  bool pending_cancel_confirmed(PendingWatch& run, const std::string& failed, const std::string& filled,
                                const std::string& still_shown, bool force_expiry);
  void end_pending(const std::string& message);
  bool pending_guard_triggered(PendingWatch& run, double now);
  bool pending_expired(PendingWatch& run, double now);
  void pause_pending_review(PendingWatch& run);
  Json review_pending_reachability(const PendingWatch& run, double now, Json& summary);
  void apply_pending_review(PendingWatch& run, const Json& answer, const Json& summary, double now);
  struct PositionReview;
  Json position_review_input(PositionReview& run, const Json& pure);
  Json checked_ai4_answer(const PositionReview& run, const Json& answer) const;
  void escalate_tail_risk(PositionReview& run, const Json& pure);
  void close_for_ai4(const PositionReview& run, const venues::AccountState& account, long long orders,
                     const std::string& origin);
  void move_protection(const PositionReview& run, const venues::AccountState& account, const Json& pure,
                       long long positions, const std::string& origin);
  void schedule_position_review(const PositionReview& run);
  void watch_added_layers(const foundation::Config& s, venues::AccountState& account, Json& view);
  void cancel_orders_left_after_fill(const venues::AccountState& account);
  void lock_unprotected_position();
  void note_position_open(const Json& view);
  void follow_exit_signal(const foundation::Config& s, const venues::AccountState& account, const Json& view,
                          const Json& signal, long long positions, const std::string& key);
  void move_stop_into_profit(const foundation::Config& s, const venues::AccountState& account, const Json& view,
                             const Json& signal, long long positions, const std::string& key);
  void review_position_when_due(const venues::AccountState& account, const Json& view);
  // End of the steps.
  template <typename F>
  auto with_state(F&& f) {
    std::lock_guard guard(state_mutex_);
    return f(state_);
  }

  // Fixed at construction.
  std::shared_ptr<foundation::SharedConfig> config_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<foundation::KnowledgeBase> preferences_;
  std::shared_ptr<venues::Mt5Bridge> bridge_;
  std::shared_ptr<foundation::ProcessControl> process_;
  std::shared_ptr<foundation::HttpClient> http_;
  foundation::Clock& clock_;
  std::unique_ptr<foundation::AiClient> ai_;
  std::filesystem::path root_;
  std::string scope_mode_;
  std::filesystem::path legacy_data_root_, legacy_log_root_;
  double pass_interval_seconds_;

  // Guarded by state_mutex_.
  mutable std::mutex state_mutex_;
  PureAIState state_;
  std::filesystem::path data_root_, log_root_, runtime_path_, feedback_path_;
  std::shared_ptr<venues::IntradayFocus> intraday_focus_;
  Json intraday_fallback_ = nullptr;
  std::string scope_identity_;
  std::shared_ptr<venues::DeltaFeed> delta_;
  std::shared_ptr<foundation::TopicMemory> topic_memory_;
  std::shared_ptr<rules::TradeLifecycleJournal> lifecycle_;
  std::vector<double> entry_times_;
  // The entry counter's notes of the lifecycle and orders folders, so a count
  // reads only the files that are new or changed (entry_index_mutex_).
  std::mutex entry_index_mutex_;
  FolderIndex<EntryRecordNote> lifecycle_index_, orders_index_;
  // The two folders' first names counted, of the whole minute they were made for.
  double entry_names_minute_ = -1.0;
  std::string entry_trade_names_from_, entry_order_names_from_;
  Json recent_pending_lifecycle_ = Json::array();
  std::string last_daily_day_;
  std::string last_feedback_used_;
  double last_maintenance_at_ = 0.0;
  std::optional<venues::AccountState> last_account_;
  int flat_confirmations_ = 0;
  double execution_sync_until_ = 0.0;
  bool session_has_analysis_ = false;
  double last_knowledge_scan_ = 0.0;
  int cycle_failure_count_ = 0;
  std::string last_filter_ai3_key_;
  std::string remembered_account_;  // login and server last written to last_mt5_account.json
  // supervision
  enum class PassPause { kNormal, kShort, kNone };
  // Steps after the scope binding: maintenance, then the branches; the pause to take.
  PassPause supervise_pass(const venues::AccountState& account);
  PassPause position_branch(const venues::AccountState& account, Json view);
  PassPause order_branch(const venues::AccountState& account, const Json& view);
  PassPause flat_branch(const venues::AccountState& account, const Json& view);
  void loop_maintenance(const venues::AccountState& account, bool in_session);
  void flat_due_analysis(const venues::AccountState& account, bool in_session);
  std::optional<venues::MarketSnapshot> live_market(double wait_seconds, std::optional<double> max_age);
  Json knowledge_excerpts(const std::string& role, const std::string& query, int limit,
                          int max_chars) const;
  std::string ai_time_now() const;
  double last_prune_at_ = 0.0;
  bool pruned_once_ = false;
  std::atomic<PassPause> last_pause_{PassPause::kNormal};
  std::atomic<bool> rolling_running_{false}, daily_running_{false};

  std::unique_ptr<venues::EventContext> event_context_;
  std::recursive_mutex lock_;          // the engine lock
  std::mutex runtime_write_lock_;      // one writer of runtime.json at a time
  foundation::ChangedBytesWriter runtime_writer_;  // under runtime_write_lock_
  std::mutex review_lock_, daily_review_lock_;  // only ever tried
  std::atomic<bool> knowledge_scan_running_{false};
  std::atomic<bool> running_{true};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  foundation::WorkerRegistry workers_;
};

}  // namespace qv::pure_ai
