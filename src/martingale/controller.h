#pragma once
// Controller: the martingale engine. One instance runs martingale mode on MT5 (the
// AI pending ladder, execution mode "ai_pending", or the older EA mode "ea"); a
// second one with runtime mode "hybrid" is the hybrid martingale executor; the
// exchange ladder controller derives from it and replaces the virtual hooks.
//
// - No loop of its own: refresh() is the one step that moves it, called by the
//   owner's status tick. It holds the engine lock (re-entrant) for the whole tick.
// - The controls take the same lock (open_mt5 does not), so they can be called
//   from any thread; they may block on bridge waits.
// - Workers (the analysis, the AI4 closing assessment) run through a
//   WorkerRegistry that the destructor joins; they apply results under the engine
//   lock only while still current (the controller-wide run counter, the exit mode).
// - The window reads snapshot(): a copy published at every save, never waiting for
//   a running tick.
// - The venue is a venues::LadderBridge (ladder_bridge.h). What only one venue
//   does is reached through the bridge's accessor at the step that needs it:
//   EA mode's close-all and the per-order take profit and stop sync on MT5,
//   the take-profit upkeep and a side's flat confirmation on an exchange; a
//   step whose part the venue lacks is skipped.
// - The terminal is watched and stopped only through ProcessControl, for the
//   configured terminal path (or the process started here); starts are spaced at
//   least 30 s apart.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/json.h"
#include "foundation/process_control.h"
#include "foundation/worker_registry.h"
#include "martingale/decision.h"
#include "martingale/runtime_state.h"
#include "rules/martingale_ai_pending.h"
#include "venues/delta.h"
#include "venues/mt5_bridge.h"

namespace spdlog {
class logger;
}
namespace qv::foundation {
class HttpClient;
}
namespace qv::venues {
class ExternalGoldMarket;
}

namespace qv::martingale {

class Controller;
class AiController;
class DailyReviewer;

// The AI4 closing assessment: (market, account, time limit in seconds, the
// configured exit line) -> AI4's answer object. Throws on failure.
using ClosingAssessor = std::function<Json(const venues::MarketSnapshot&, const venues::AccountState&,
                                           double timeout_seconds, double configured_line)>;
// One analysis run with the run counter of the tick that started it. It must
// check Controller::_analysis_epoch_is_current before it changes the state.
using AnalysisCycle = std::function<void(Controller&, long long analysis_epoch)>;

// How an exit came about; only the code that closes knows whether a stop was hit.
enum class ExitKind { kSafeExit, kStopLoss };

struct ControllerOptions {
  std::shared_ptr<foundation::SharedConfig> config;     // required
  std::shared_ptr<spdlog::logger> logger;               // none: "pelloravine", else silent
  std::shared_ptr<venues::LadderBridge> bridge;         // none: a new Mt5Bridge
  std::string runtime_mode = "martingale";              // or "hybrid"
  std::shared_ptr<foundation::ProcessControl> process;  // none: default_process_control()
  foundation::Clock* clock = nullptr;                   // none: the system clock
  std::filesystem::path root;                           // data root; empty: ROOT()
  ClosingAssessor closing_assessor;  // none: every assessment fails (fixed line kept)
  AnalysisCycle analysis_cycle;      // none: the AI cycle when `ai` is given, else no analysis
  std::shared_ptr<AiController> ai;  // the AI roles; none: no AI analysis
  std::shared_ptr<DailyReviewer> reviewer;  // AI3 and the journal; none: the journal only
  // Bind the scope of data/last_mt5_account.json at construction (a venue of its
  // own, like the exchange ladder, waits for its bridge instead).
  bool bind_remembered_account = true;
  // Read and write runtime_state.json in the data root until a scope is bound.
  // Off for a venue of its own: before its scope it starts fresh and writes nothing.
  bool unscoped_state_file = true;
  // The public feeds (external candles when broker bars are stale, order flow):
  // the client (none: make_http_client()) and the hosts they are asked at.
  std::shared_ptr<foundation::HttpClient> http;
  venues::DeltaFeedHosts feed_hosts;
};

// The hybrid executor's answer for one ladder plan.
struct HybridExecution {
  bool success = false;  // this call placed the ladder (mode ACTIVE)
  bool managing_existing = false;  // refused: an own hybrid ladder is already managed (MONITORING)
  std::string mode;      // the mode after the attempt
  std::string message;
  Json plan = nullptr;   // the current plan record, or null
  Json execution_feedback = Json::array();  // the newest rows, at most 3
};

// How much profit closes one side and where that figure came from.
struct SideProfitTarget {
  double target = 0.0;
  std::string source;
  Json policy = Json::object();
};

class Controller {
 public:
  static constexpr double kMaintenanceInterval = 3600.0;
  static constexpr double kBridgeWaitRetry = 2.0;
  static constexpr double kSafetyLockRetry = 60.0;
  static constexpr double kMinStartInterval = 30.0;
  static constexpr double kClosingSpacing = 180.0;
  static constexpr double kClosingLockedRetry = 30.0;
  static constexpr double kClosingFailedRetry = 60.0;
  static constexpr double kClosingMarketMaxBarAge = 600.0;
  static constexpr double kClosingIdleRetry = 3600.0;
  static constexpr double kClosingTargetCap = 100.0;
  static constexpr double kCloseAllResend = 5.0;
  static constexpr double kTerminalWait = 15.0;
  static constexpr double kSideRetry = 5.0;
  static constexpr double kRecentExitMinutes = 120.0;
  static constexpr double kAi4LockTakeover = 900.0;
  static constexpr double kAnalysisFailureRetry = 60.0;

  explicit Controller(ControllerOptions options);
  virtual ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- controls ----
  virtual void enable_smart();
  void disable_smart();
  void set_analysis_only(bool enabled);
  // Starts the terminal unless it runs. Throws foundation::OsError when it cannot start.
  virtual void open_mt5();
  void set_ai4_enabled(bool enabled);
  void request_safe_exit(const std::string& reason, bool adaptive = false, bool immediate = false,
                         ExitKind kind = ExitKind::kSafeExit);

  // One tick; returns a copy of the state after it. Once the stop is asked
  // (request_stop) a tick under way ends at the first call it cannot begin.
  RuntimeState refresh();

  // ---- state access ----
  // The state as last saved (never waits for a tick).
  std::shared_ptr<const RuntimeState> snapshot() const;
  // A copy of the live state, under the engine lock.
  RuntimeState state() const;
  // Changes the live state under the engine lock (the mode router, the experience reset).
  void update_state(const std::function<void(RuntimeState&)>& change);
  std::shared_ptr<const foundation::Config> settings() const { return config_->snapshot(); }
  const std::string& runtime_mode() const { return runtime_mode_; }
  std::filesystem::path state_path() const;
  std::string scope_identity() const;
  std::filesystem::path log_root() const;
  std::filesystem::path data_root() const;
  // Joins every worker; the destructor does it too. The exchange ladder also
  // turns smart trading off and saves first.
  virtual void stop();
  // Asks the stop without waiting: the ticks and workers begin no venue, bridge
  // or AI call from now on (foundation/stop_token.h). For good: the program's
  // exit asks it of every engine before it stops each.
  virtual void request_stop() { workers_.request_stop(); }
  // What the engine's workers and ticks run with; whoever runs a control of the
  // engine binds it too.
  const foundation::StopToken& stop_token() const { return workers_.stop_token(); }
  std::size_t running_workers() const { return workers_.running(); }

  // ---- scope and state file ----
  virtual void _activate_scope(const venues::AccountState& account);
  void _save_runtime_state();
  void _load_runtime_state();

  // ---- tick helpers ----
  bool _analysis_epoch_is_current(long long analysis_epoch) const;
  void _set_analysis_progress(long long analysis_epoch, const std::string& message);
  venues::OwnedMartingaleView _martingale_status(const venues::AccountState& account) const;
  static bool _bridge_ack_success(const Json& ack);
  static bool _bridge_ack_success(const std::optional<venues::BridgeAck>& ack);
  static std::string _bridge_ack_detail(const Json& ack,
                                        const std::string& fallback = "bridge returned no detail");
  static std::string _bridge_ack_detail(const std::optional<venues::BridgeAck>& ack,
                                        const std::string& fallback = "bridge returned no detail");
  double _beijing_now() const;  // epoch seconds; shown at +08:00
  virtual bool _in_trading_session() const;
  virtual bool _weekend_locked() const;
  double _next_session_start() const;

  // ---- safe exit ----
  void _progress_safe_exit();
  void _finish_safe_exit();
  // What a completed exit records: the balance at completion, the realised
  // loss (nothing: unknown) and further figures appended to the event. The
  // base reads the bridge's state; a venue of its own reads itself afresh.
  struct ExitCompletion {
    double balance = 0.0;
    std::optional<double> loss;
    Json extra = Json::object();
  };
  virtual ExitCompletion _exit_completion(const Json& event);
  void _maybe_run_closing_ai(const venues::AccountState& account);
  void _run_closing_ai(const venues::MarketSnapshot& market, const venues::AccountState& account,
                       double timeout_seconds, bool first_assessment, const std::string& lock_key);
  void _monitor_expired_ai_martingale(const venues::AccountState& account, Json& plan,
                                      const venues::OwnedMartingaleView& status);
  bool _confirm_martingale_side_exit(Json& plan, const std::string& side, long long position_count,
                                     long long order_count, const Json& closed_detail = nullptr);
  std::optional<Json> _recent_exit_context() const;

  // ---- analysis cycle ----
  void _run_analysis(long long analysis_epoch);
  struct OneWayVeto {
    bool explicit_one_way = false;
    double trend_risk = 0.0;
    double sustained = 0.0;
    bool pretrend = false;
  };
  static OneWayVeto _martingale_ai1_one_way_veto(const Json& ai1);
  static Json _martingale_pending_forward_risk_adjustment(const Json& ai1, const Json& configured_max_pending);
  static Json _trim_pending_levels_for_forward_risk(const Json& grouped, const Json& effective_max_pending);
  static double _normalize_probability(const Json& value);
  // The rising count after a reading p following q.
  static long long next_rising_count(double p, double q, long long count);
  std::shared_ptr<AiController> ai() const { return ai_; }

  // ---- frequency accounting of the AI pending ladder ----
  std::pair<long long, long long> _ai_pending_owned_activity(const venues::AccountState& account) const;
  Json _martingale_frequency_snapshot(const Json& policy = nullptr) const;
  std::pair<bool, std::string> _martingale_frequency_cycle_eligibility(const venues::MarketSnapshot& market,
                                                                       bool explicit_one_way, double trend_risk,
                                                                       double sustained) const;
  std::optional<std::string> _record_martingale_frequency_cycle(const Decision& decision, const Json& policy,
                                                                bool eligible, const std::string& reason);
  void _update_martingale_frequency_cycle(const std::string& cycle_id, const std::string& stage,
                                          std::optional<bool> eligible = std::nullopt,
                                          const std::string& detail = "");
  Decision _promote_frequency_eligible_pending_pause(const Decision& decision, const venues::MarketSnapshot& market,
                                                     const Json& policy, bool explicit_one_way, double trend_risk,
                                                     double sustained, bool pretrend);

  // ---- AI-pending ladder: submission, build and placement ----
  // Body of the submission thread; always clears analysis_busy for its own run.
  void _run_ai_pending_submission(const venues::MarketSnapshot& market, const Decision& decision,
                                  std::optional<std::string> cycle_id, std::optional<long long> analysis_epoch);
  // Every outcome lands in the state (mode, message, next analysis, the plan).
  void _apply_ai_pending_plan(const venues::MarketSnapshot& market, const Decision& decision,
                              std::optional<std::string> cycle_id, std::optional<long long> analysis_epoch);
  Json _ensure_pending_plan_guards(const Json& plan, const venues::MarketSnapshot& market,
                                   const venues::AccountState* account = nullptr) const;
  void _schedule_ai_pending_reanalysis(const std::string& reason, std::optional<double> delay_seconds = std::nullopt);
  bool _claim_filter_ai3_review();
  static std::pair<bool, std::string> _ai_pending_final_account_is_usable(const venues::AccountState& initial,
                                                                          const venues::AccountState& final_account);
  // (budget, source). Throws foundation::ValueError when no budget can be set.
  std::pair<double, std::string> _pending_plan_risk_limit(const Json& plan, const venues::AccountState& account) const;
  static double _pending_side_risk(const std::vector<rules::PendingLevel>& levels, double tick_size, double tick_value,
                                   bool total_stop_enabled = false, double total_stop_loss = 0.0);
  static Json _submission_failure_feedback(const std::string& error, const std::string& side = "");
  // The new event id; empty when the plan is not an object.
  std::string _martingale_plan_event(Json& plan, const std::string& stage, const std::string& action,
                                     const std::string& side = "", const Json& detail = nullptr);
  void _persist_hybrid_martingale_lifecycle(Json& plan);
  void _record_execution_feedback(const Json& feedback);
  std::vector<Json> recent_execution_feedback(const Json& limit = 3) const;

  // ---- live ladder: stop protection ----
  // Any value as a finite number below 1e100 in magnitude, else 0.
  static double _martingale_stop_number(const Json& value);
  // The hybrid basket loss cap of one filled side: closes it on a breach, else
  // tightens its shared stop. The newly acknowledged stop, else 0.
  double _apply_hybrid_active_total_stop(const venues::AccountState& account, Json& plan, const std::string& side,
                                         const venues::OwnedMartingaleView& status);
  static double _martingale_rule_stop_candidate(const std::string& side, const venues::OwnedMartingaleView& status,
                                                const Json& side_plan);
  // A stop sync of our own side. A lost answer is settled from a fresh read:
  // while the side still holds positions the same price goes once more (twice
  // is harmless). `unknown` when no answer came at all: the stop may be held,
  // so the caller counts it as held and no later sync loosens it. No answer
  // and not unknown on a venue without the MT5 protection sync.
  struct OwnStopSync {
    std::optional<venues::BridgeAck> ack;
    bool unknown = false;
    bool ok() const { return ack && ack->succeeded(); }
  };
  OwnStopSync sync_own_stop(const std::string& session, const std::string& side, double price);
  // The profit-locking stop of one filled side, sent at most every 30 s; the
  // candidate (0: none) for the AI4 protection review.
  double _apply_rule_trailing_stop(const venues::AccountState& account, Json& plan, const std::string& side,
                                   const venues::OwnedMartingaleView& status);
  // The stop the venue holds for the side as far as we know: the tightest of
  // the basket stop, the shared stop and the last rule or AI4 stop sent.
  static double _martingale_current_stop(const std::string& side, const Json& side_plan);

  // ---- hybrid executor (runtime mode "hybrid") ----
  // Submits one approved hybrid range plan through the pending-ladder path under
  // the engine lock. Throws foundation::ValueError (plan, risk percent) or
  // foundation::Error (not ready, no account, no hybrid view, no size) on a
  // refused precondition; a failed submission is answered, never thrown.
  HybridExecution execute_hybrid_pending_plan(const Json& raw_plan, const venues::MarketSnapshot& market,
                                              const std::optional<venues::AccountState>& account);
  // The cancel/close/sync scope: "hybrid" in hybrid runtime mode, else empty.
  std::string _martingale_management_scope() const { return management_origin(); }
  struct HybridSideLimits {
    std::map<std::string, int> minimums;    // LONG / SHORT
    std::map<std::string, double> factors;  // LONG / SHORT, 0.05..1
  };
  static HybridSideLimits _hybrid_side_limits(const Json& plan, int maximum);
  static Json _apply_hybrid_side_level_caps(const Json& plan, int maximum);
  SideProfitTarget _hybrid_profit_target_for_side(const Json& plan, const std::string& side,
                                                  const Json& default_target) const;
  // (in force, amount); (false, 0) outside hybrid runtime mode.
  std::pair<bool, double> _hybrid_total_stop_settings() const;
  // The breakout zone against the quote of the status view.
  Json _hybrid_breakout_exclusion_state(const Json& plan, const venues::OwnedMartingaleView& status) const;
  // Cancels the own pending levels opposite a confirmed breakout; true when it
  // acted or waits for the venue's confirmation (the monitoring pass ends there).
  bool _enforce_hybrid_breakout_exclusion(const venues::AccountState& account, Json& plan,
                                          const venues::OwnedMartingaleView& status);

  // ---- live ladder: take-profit sync ----
  // Starts one background sync for the side unless one runs or backs off.
  void _schedule_martingale_tp_sync(const venues::AccountState& account, const std::string& side, double target);
  struct TpSyncEntry {
    bool inflight = false;
    double next_at = 0.0;  // monotonic seconds
    int failures = 0;
    double last_success_target = 0.0;
    double last_target = 0.0;
  };
  TpSyncEntry tp_sync_entry(const std::string& side) const;

  // ---- live ladder: whole-plan take-profit upkeep (venues that offer it) ----
  // Starts one pass of the venue's take-profit upkeep over a copy of the plan
  // unless one runs or the back-off holds: passes start at least 5 s apart, and
  // after refusals 5, 10, 20, 40, 60 s after the last one ended.
  void _schedule_exchange_take_profits(const venues::AccountState& account, const Json& plan);
  struct TpUpkeepEntry {
    bool busy = false;
    double next_at = 0.0;  // monotonic seconds
    int failures = 0;
    long long passes = 0;  // passes finished
  };
  TpUpkeepEntry tp_upkeep_entry() const;

  // ---- live ladder: refill of one finished side of a two-way plan ----
  // Starts the refill worker of the side unless the plan, the session or the
  // remaining authorisation forbid it; records the side in `plan` (the caller's
  // working copy, which it stores).
  void _schedule_martingale_side_replenishment(const std::string& side, const venues::AccountState& account,
                                               Json& plan);
  // The refill worker; every failure is caught inside and becomes a retry of the side.
  void _run_martingale_side_replenishment(const std::string& side, const std::string& bridge_session,
                                          double plan_created_at);
  // The per-side build shared by a new ladder and a refill (ladder_build.h).
  struct LadderGeometry;
  struct PreparedSide;
  LadderGeometry ladder_geometry(const venues::MarketSnapshot& market, double bid, double ask) const;
  PreparedSide prepare_ladder_side(const std::string& side, const Json& raw_levels, const LadderGeometry& g,
                                   int minimum_levels, double start_volume, bool refill);
  void build_ladder_side_levels(PreparedSide& p, const LadderGeometry& g, double volume, bool refill) const;
  std::vector<double> ladder_side_targets(const PreparedSide& p, const LadderGeometry& g, double profit_target) const;
  // One LIMIT level; an unacknowledged order counts as placed only when a fresh
  // read shows it. Throws on a refusal or an order that did not land.
  void place_ladder_level(const std::string& session, const venues::MartingalePlaceArgs& order,
                          long long placed_on_side, Json& events, const std::string& refused);

 private:
  // One refill at a time: a turn taken and given back, never held across a call.
  std::mutex refill_turn_mutex_;
  std::condition_variable refill_turn_cv_;
  bool refill_turn_taken_ = false;

  // The long procedures as named steps: each struct carries the state its steps
  // share and is defined in the procedure's own source file.
  struct StopReview;
  struct PendingReview;
  struct MonitorPass;
  struct SideRefill;
  struct PendingPlanApply;
  struct LadderPlacement;
  struct AnalysisRun;
  struct SafeExitPass;
  struct RefreshTick;

 public:
  // ---- terminal ----
  virtual bool _mt5_running();
  virtual void _stop_mt5(bool force = false);
  virtual bool _wait_mt5_closed(double timeout_seconds);

  // ---- live ladder: AI4 reviews of an unfilled ladder and of a filled side ----
  // Both run on workers that hold the engine lock only to read or write the plan;
  // AI4's answer acts only through the deterministic gates, and only on our own
  // orders of the plan the worker was started for (its created_at).
  static double _pending_review_deadline(const Json& plan);
  // Called by the monitor (under the engine lock) with its working plan.
  void _maybe_review_ai_martingale_pending(const venues::AccountState& account, Json& plan);
  void _run_ai_martingale_pending_review(const std::string& bridge_session, double plan_created_at,
                                         const std::string& lock_key, long long analysis_epoch);
  // The time-risk record of a filled side (age, loss duration, score 0..100).
  static Json _martingale_position_timing(const venues::OwnedMartingaleView& status, const std::string& side,
                                          const Json& side_plan, double now);
  void _maybe_review_martingale_stop(const venues::AccountState& account, Json& plan, const std::string& side,
                                     const venues::OwnedMartingaleView& status, double rule_candidate,
                                     bool allow_ai);
  void _run_martingale_stop_review(const std::string& bridge_session, double plan_created_at,
                                   const std::string& side, const Json& context, double rule_candidate,
                                   const std::string& lock_key);
  // Whether `candidate` is nearer the market than `existing` by at least half a tick.
  static bool _martingale_stop_tightens(const std::string& side, double candidate, double existing, double tick);
  bool ai4_pending_review_running() const;
  bool ai4_stop_review_running(const std::string& side) const;

 protected:
  bool ai4_pending_busy_ = false;               // under lock_
  std::set<std::string> ai4_stop_reviews_;      // sides under review; under lock_
  // The live ladder supervision of the tick. This base keeps the plan's
  // authorisation: once its deadline passes (or exit_requested is set) the
  // expired-ladder end runs. Throws foundation::ValueError for a plan of the wrong shape.
  virtual void _monitor_ai_martingale(const venues::AccountState& account, bool allow_ai);

  std::string management_origin() const { return runtime_mode_ == "hybrid" ? "hybrid" : ""; }
  // The side arguments of this controller's own ladder orders.
  venues::MartingaleSideArgs own_side_args(const std::string& side, const foundation::Config& s) const {
    venues::MartingaleSideArgs args;
    args.side = side;
    args.symbol = s.trading_symbol;
    args.strategy_origin = management_origin();
    args.dry_run = s.dry_run;
    return args;
  }
  // One LIMIT level of this controller's own ladder, tagged with `plan_id`.
  venues::MartingalePlaceArgs own_place_args(const std::string& side, const rules::PendingLevel& level,
                                             double take_profit, const std::string& plan_id,
                                             const foundation::Config& s) const {
    venues::MartingalePlaceArgs args;
    args.symbol = s.trading_symbol;
    args.side = side;
    args.entry_type = "LIMIT";
    args.volume = level.volume;
    args.price = level.price;
    args.stop_loss = level.stop_loss;
    args.take_profit = take_profit;
    args.strategy_origin = runtime_mode_ == "hybrid" ? "hybrid" : "martingale";
    args.plan_id = plan_id;
    args.dry_run = s.dry_run;
    return args;
  }
  // A stop or target sync of this controller's own side at `price`.
  venues::MartingaleSyncArgs own_sync_args(const std::string& side, double price, const foundation::Config& s) const {
    venues::MartingaleSyncArgs args;
    args.symbol = s.trading_symbol;
    args.side = side;
    args.price = price;
    args.strategy_origin = management_origin();
    args.dry_run = s.dry_run;
    return args;
  }
  // Whether the view can tell our orders apart: false only when the hybrid view
  // says it cannot separate them (its counts then read 0 whatever is live).
  static bool own_view_known(const venues::OwnedMartingaleView& view);
  // The own ladder of a fresh bridge read, or nullopt when that read cannot say
  // what is live: the bridge is offline (a stale or torn status file reads as an
  // empty account) or the view cannot separate our orders. An order or position
  // counts as gone only on a view this returns.
  std::optional<venues::OwnedMartingaleView> fresh_own_view();
  // Drops the plan and its authorisation and goes back to analysing (or idle); under lock_.
  void end_plan_locked() {
    state_.martingale_plan.reset();
    state_.trading_until.reset();
    if (state_.smart_enabled) {
      state_.mode = mode::kAnalyzing;
      state_.next_analysis_at = 0.0;
    } else {
      state_.mode = mode::kIdle;
    }
  }
  bool ladder_mode() const;
  std::string scope_mode_for(const foundation::Config& s) const;
  void record_exit_event(const std::string& reason, ExitKind kind);
  void retake_trigger_fields();
  std::string save_locked();
  void publish_locked();
  // Both sides closed through the bridge and seen flat on a fresh read; empty
  // text on success, else the message.
  std::string close_ladder_sides(const std::string& session);
  // Empty when a fresh read shows none of our positions or orders on `sides`;
  // else the message saying what is left, or that the read cannot tell.
  std::string own_sides_left(const std::vector<std::string>& sides);
  // (positions, orders) of a side that are this engine's own.
  std::pair<long long, long long> own_side_counts(const venues::OwnedMartingaleView& view,
                                                  const std::string& side) const;
  // After the ladder was seen flat and its plan dropped: writes the state and
  // tells a venue that keeps a per-side ledger that both sides are flat.
  void settle_flat_ladder(const std::string& session);
  void append_plan_event(Json& plan, const std::string& stage, const std::string& action,
                         const std::string& side, const Json& detail);
  void prune_logs();
  void start_analysis_locked();
  bool take_ai4_lock(const std::string& key);
  void release_ai4_lock(const std::string& key);
  std::string ai4_key(const std::string& job, const std::string& login, const std::string& symbol,
                      const std::string& scope) const;

  std::shared_ptr<foundation::SharedConfig> config_;
  std::shared_ptr<spdlog::logger> logger_;
  foundation::Clock& clock_;
  std::filesystem::path root_;
  std::shared_ptr<venues::LadderBridge> bridge_;
  std::shared_ptr<foundation::ProcessControl> process_;
  std::string runtime_mode_;
  ClosingAssessor closing_assessor_;
  AnalysisCycle analysis_cycle_;
  std::shared_ptr<AiController> ai_;
  std::shared_ptr<DailyReviewer> reviewer_;
  void start_ai3_rolling(const venues::MarketSnapshot& market, std::optional<long long> epoch);
  struct LadderBuild;
  // Build, risk fit and placement of the grouped levels; all or nothing.
  void place_ai_pending_ladder(const LadderBuild& build);
  // Cancels what the failed placement left and re-reads the venue; the failures.
  std::vector<std::string> roll_back_ladder(const std::vector<std::string>& sides, const std::string& session,
                                            Json& orphan_plan);

  mutable std::recursive_mutex lock_;
  RuntimeState state_;
  double last_maintenance_ = 0.0;
  std::filesystem::path state_path_;
  foundation::ChangedBytesWriter state_writer_;  // a save of the same bytes is skipped
  // A ladder being placed has no plan yet. What it may send is written ahead
  // to its state file (`file`) as a plan that only takes it back, in place of
  // the plan in memory, so that a restart cut into the placement finds every
  // order of it under supervision. Under lock_.
  struct PlacingRecord {
    std::filesystem::path file;
    Json plan;
  };
  std::optional<PlacingRecord> placing_;
  // Likewise a side being refilled: its record joins the live plan (the one
  // created at `plan_created_at`) on disk while the plan has no such side.
  struct RefillRecord {
    std::filesystem::path file;
    double plan_created_at = 0.0;
    std::string side;
    Json side_plan;
  };
  std::optional<RefillRecord> refilling_;
  // The state file's text: the state, with the placing record as its plan
  // while a placement runs and the refill record in its plan while a refill
  // runs. Under lock_.
  std::string state_text_locked() const;
  // Writes `text` to the state file; false when the write failed. Under lock_.
  bool write_state_locked(const std::string& text);
  std::string scope_identity_;
  double close_started_at_ = 0.0;
  std::filesystem::path ai4_lock_dir_;
  std::string last_filter_ai3_key_;
  std::filesystem::path log_root_;
  std::filesystem::path scope_data_root_;
  std::filesystem::path journal_root_;
  std::filesystem::path curve_path_;
  std::string external_symbol_;  // empty: no external feed for the symbol
  std::shared_ptr<foundation::HttpClient> http_;
  venues::DeltaFeedHosts feed_hosts_;
  // Rebuilt with the scope; the analysis takes copies under the lock.
  std::shared_ptr<venues::ExternalGoldMarket> external_market_;
  std::shared_ptr<venues::DeltaFeed> order_flow_;
  void rebuild_feeds_locked();
  double last_start_request_ = -1.0e18;  // monotonic time of the last terminal start

  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const RuntimeState> published_;

  mutable std::mutex tp_sync_mutex_;  // after lock_, never before it
  std::map<std::string, TpSyncEntry> tp_sync_;
  mutable std::mutex tp_upkeep_mutex_;  // after lock_, never before it
  TpUpkeepEntry tp_upkeep_;

  foundation::WorkerRegistry workers_;
};

}  // namespace qv::martingale
