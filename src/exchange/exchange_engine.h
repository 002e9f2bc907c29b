#pragma once
// ExchangeEngine: trader mode on a crypto exchange (Binance USD-M futures or
// OKX perpetual swaps): one stored account, one symbol, one trade at a time.
// It works while data/active_mode.json names "pure_ai" and the trader venue
// setting is "exchange".
//
// Ownership: what is ours is decided only by the own-ledger of the active
// trade record (every order we send is written there with our client id
// before it goes out), settled by the engine's own book (own_book.h) against
// the venue: our order lookups and the account's fills. A
// position with no fill of ours is the user's; a position larger than ours
// holds the user's part, which is never closed, re-sized or covered. Every
// other order on the symbol is foreign and makes the loop wait until it is
// gone. After a bind the ledger is settled at the venue before the loop
// decides anything.
//
// Threads and locks:
// - The loop thread ("exchange-engine") and the AI3 and distiller workers
//   belong to a WorkerRegistry; stop() and the destructor join them.
// - The engine lock (re-entrant) serialises the controls and the rebinds; the
//   loop does not take it, so a control and a pass may interleave.
// - Fields shared with the loop, workers and the window sit behind a short
//   state mutex that is never held across a venue, AI or file call.
// - Lock order: engine lock, then the runtime write lock.
//
// The analysis cycle, pending supervision, AI4 position management and the
// scalp trigger are the virtual steps below; the loop calls them at the points
// where they belong. A class that overrides them calls stop() in its own
// destructor, so the loop never runs a step of a half-destroyed object.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exchange/exchange_execution.h"
#include "exchange/exchange_state.h"
#include "exchange/own_ledger.h"
#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/http_client.h"
#include "foundation/json.h"
#include "foundation/provider_client.h"
#include "foundation/worker_registry.h"
#include "rules/plan_gates.h"
#include "venues/exchange_api.h"

namespace spdlog {
class logger;
}
namespace qv::foundation {
class AiClient;
class KnowledgeBase;
class TopicMemory;
class SecretProtector;
}  // namespace qv::foundation
namespace qv::rules {
class TradeLifecycleJournal;
struct WatchEnd;
struct WatchUpdate;
}  // namespace qv::rules
namespace qv::venues {
class ExchangeAccountStore;
class IntradayFocus;
class EventContext;
}  // namespace qv::venues

namespace qv::exchange {

struct ExchangeEngineOptions {
  std::filesystem::path root;                             // data root
  std::shared_ptr<foundation::SharedConfig> config;       // required
  std::shared_ptr<venues::ExchangeAccountStore> accounts; // required
  std::shared_ptr<spdlog::logger> logger;                 // none: "pelloravine", else silent
  std::shared_ptr<foundation::KnowledgeBase> knowledge;   // none: one on the data root
  foundation::Clock* clock = nullptr;                     // none: the system clock
  // Venue access of the bound account (tests point these at the fakes).
  std::shared_ptr<foundation::HttpClient> venue_http;
  std::vector<std::string> venue_base_urls;
  // AI access.
  const foundation::SecretProtector* protector = nullptr;  // none: the user's own
  foundation::ProviderEnv provider_env;
  std::string calendar_base_url;  // empty: the calendar's own address
  // Real seconds per loop second: 1 in the program, small in tests.
  double time_scale = 1.0;
  bool start_loop = true;  // false: passes run only through _loop_pass()
};

// The profile record the engine works with: key, Chinese name, limits and
// the trade-frequency policy of the current settings.
Json exchange_profile(const foundation::Config& config);

// The own-ledger of the journal's open trade: orders are noted into its
// record (and so into active_trade_lifecycle.json) before they go out.
// Without an open trade nothing can be sent. It is the sink of the engine's
// own book too; the trade's episode ends with its record.
class JournalOrders final : public TradeOrders, public OwnRecordSink {
 public:
  explicit JournalOrders(std::shared_ptr<rules::TradeLifecycleJournal> journal)
      : journal_(std::move(journal)) {}
  std::string trade_key() const override;
  std::vector<OwnOrder> orders() const override;
  void record(const OwnOrder& order) override;

  std::string key() const override { return trade_key(); }
  OwnRecords load() const override;
  void store(const OwnRecords& records, const std::vector<OwnOrder>& changed) override;
  bool ends_episodes() const override { return false; }

 private:
  std::shared_ptr<rules::TradeLifecycleJournal> journal_;
};

class ExchangeEngine {
 public:
  explicit ExchangeEngine(ExchangeEngineOptions options);
  virtual ~ExchangeEngine();
  ExchangeEngine(const ExchangeEngine&) = delete;
  ExchangeEngine& operator=(const ExchangeEngine&) = delete;

  // ---- controls (refusals are foundation::Error with the user's text) ----
  void reconfigure();
  void enable();
  void disable();
  CloseAllResult safe_close(bool disable_engine = true,
                            std::optional<std::string> close_reason = std::nullopt);
  ExchangeState status() const;
  venues::Balance connect();
  void stop();
  // Asks the stop without waiting: the loop and the workers begin no venue or
  // AI call from now on (foundation/stop_token.h). For good: the
  // program's exit asks it of every engine before it stops each.
  void request_stop() { workers_.request_stop(); }
  // What the engine's threads run with; its controls bind it too, and so does
  // whoever reads the venue for it on another thread.
  const foundation::StopToken& stop_token() const { return workers_.stop_token(); }
  void set_analysis_only(bool enabled);
  void switch_timeframe_profile(const std::string& profile);
  void apply_frequency_change();
  void _save();
  // The outside writers (experience reset, assistant retry): change the state,
  // then save.
  void update_state(const std::function<void(ExchangeState&)>& change);
  // After the AI experience of the bound account's folder was reset: the
  // remembered plan, answers, alert, watch, pending record, entry times and
  // intraday fallback go, the mode reads IDLE with an analysis due at once, and
  // runtime.json is saved so that no later save writes the old memory back.
  // Orders and positions are not touched. Callable from any thread.
  void clear_experience_memory();
  // Assistant repair, callable from any thread: the next analysis is due now
  // (mode ANALYZING when enabled); nothing else changes; saved.
  void retry_analysis_now();
  // The user acted after the venue refused our protection again and again
  // (the shell calls this after a settings save; enable() does the same):
  // new entries may go out again. Saved. Any thread.
  void release_protection_brake();

  // ---- what is ours, answered from the last settle without a venue call ----
  // One sentence naming this engine, its account and symbol and what of ours
  // it holds there ("" when the last settle found none; before the first
  // settle, from the saved state and the record). No venue call. Any thread.
  std::string own_trade_text() const;
  // Why binding `account_id` and `symbol` must wait: the bound trade holds an
  // order or position of ours (the active record's ledger has a live order of
  // ours, or ours > 0 at the last settle), which a switch would leave
  // unsupervised, or smart trading is on. "" when nothing of ours is held or
  // the pair is the bound one. Any thread.
  std::string rebind_refusal(const std::string& account_id, const std::string& symbol) const;

  // ---- shared small operations ----
  bool _rules_protection_enabled() const;
  // 0 and no check with rule protection off; otherwise the gates pass the
  // profile's adjustment and the fee-adjusted reward/risk is returned.
  // Throws PlanValidationError.
  foundation::Decimal _validate_plan_rules(const rules::TradePlan& plan,
                                           const rules::ExecutionGates& gates) const;
  // The plan gates of the settings; a market entry needs `market_min_confidence`.
  static rules::ExecutionGates _execution_gates(const foundation::Config& s, double market_min_confidence);
  // (profile key, trade frequency, account id, upper-case symbol).
  std::string _analysis_policy_signature() const;
  // False while the signature matches; otherwise drops the old plan, alert and
  // watch, asks for a fresh analysis at once, saves and gives true.
  bool _discard_stale_analysis(const std::string& signature);
  int _safety_retry_minutes() const;
  double _safety_retry_seconds() const { return _safety_retry_minutes() * 60.0; }
  bool _multi_enabled() const;
  int _max_positions() const;
  // An order or a position of ours at the last settle (see rebind_refusal).
  bool _has_managed_trade_context() const;
  // Exactly one position row (of the side when given), else ExchangeAPIError.
  Json _position_for_side(const Json& positions, const std::string& side = "") const;
  venues::VenuePosition _position_for_side(const std::vector<venues::VenuePosition>& positions,
                                           const std::string& side = "") const;
  rules::TradePlan _pending_plan_from_position(const Json& positions) const;
  rules::TradePlan _pending_plan_from_position(const std::vector<venues::VenuePosition>& positions) const;
  Json _cancel_pending_entries();
  bool _active() const;
  bool _in_trading_session() const;
  double _next_session_start() const;
  std::string profile_key() const;

  // ---- the loop ----
  // One pass on the caller's thread; returns the seconds to wait before the
  // next pass (0: at once).
  double _loop_pass();
  static bool _is_transient_network_error(const std::exception& error);
  // Delay of the n-th consecutive network failure (n >= 1).
  static double network_backoff_seconds(int failures, const std::string& error_text);

  // ---- pacing, fills and lifecycle ----
  std::vector<double> _reconcile_entry_times(std::optional<double> now = std::nullopt);
  double _next_entry_allowed();
  // The fills of our entries journalled: the first fill, then added layers.
  void _record_fill();
  Json _adaptive_exit_signal(const venues::VenuePosition& position, const std::vector<venues::VenueOrder>& orders,
                             const std::string& profile);
  static bool _is_stop_distance_wait(const Json& plan);
  // Closes the open record with our fills at the venue (result, exit price,
  // fees as a cost), after the record was settled; `broker` members join the
  // record's close details.
  Json _finish_lifecycle(const std::string& reason, const Json& broker = Json::object());

  // ---- records and reviews ----
  std::filesystem::path _log(const std::string& folder, const Json& payload);
  void _record_ai(const std::string& role, const Json& output, const Json& input);
  bool _review_async(const Json& market);
  void _run_review(const Json& market);
  bool _daily_review_async(const std::string& trading_day);
  void _daily_review(const std::string& trading_day);
  bool _claim_filter_ai3_review();
  bool _distill_user_knowledge_async();

  // ---- read by others ----
  bool bound() const;
  std::string symbol() const;
  std::string account_id() const;
  std::string settlement_currency() const;
  std::filesystem::path account_log() const;
  std::filesystem::path account_data() const;
  std::filesystem::path runtime_path() const;
  std::vector<double> entry_times() const;
  Json cached_positions() const;
  Json cached_orders() const;
  std::optional<venues::Balance> cached_balance() const;
  std::string bind_error() const;  // why the last binding failed; "" when bound or unselected
  std::shared_ptr<rules::TradeLifecycleJournal> lifecycle() const;
  std::shared_ptr<foundation::TopicMemory> topic_memory() const;
  std::shared_ptr<ExchangeExecutor> executor() const;  // null while unbound
  std::shared_ptr<venues::ExchangeAPI> api() const;    // null while unbound
  foundation::AiClient& ai() { return *ai_; }
  std::recursive_mutex& engine_lock() { return lock_; }
  std::size_t running_workers() const { return workers_.running(); }
  const std::filesystem::path& root() const { return root_; }

 protected:
  // The active record's own-ledger against one read of the venue.
  struct Ownership {
    LedgerView view;
    std::vector<OwnOrder> orders;
    std::vector<venues::VenueFill> fills;          // our fills
    std::vector<venues::VenueOrder> own_open;      // listed orders of ours
    std::vector<venues::VenueOrder> foreign_open;  // every other listed order
    bool has_orders = false;     // the record holds orders that went out
    bool entry_filled = false;   // an entry of ours executed
    bool resting_entry = false;  // an entry of ours is listed open
    bool live = false;           // an order of ours rests or may still fill
    bool unsettled = false;      // an order the venue has not told about may have filled
    bool lagging = false;        // the fills say the venue holds more than it lists
    std::string trade_id;
  };

  // The steps that later parts of the engine fill in. The defaults keep the
  // engine safe: no order is placed, nothing foreign is touched.
  virtual void _analyze();
  virtual void _monitor_pending(const Ownership& own, bool allow_ai);
  virtual void _manage(const Json& position, const Json& orders);
  virtual void _monitor_scalp_trigger();

  // ---- the local-confirmation watch ----
  // Arms the watch of a plan that waits for local confirmation, at the live
  // mid; a refused plan throws PlanValidationError and arms nothing.
  void _arm_scalp_trigger(const Json& plan_answer, const Json& compact,
                          const foundation::Decimal& decision_price);
  // The market record the watch reads: `compact` with the executor's rules
  // and the venue tick as `symbol_rules.tick_size`.
  Json scalp_watch_market(const Json& compact) const;
  // The book quote the watch uses until it is 2 s old.
  void seed_scalp_quote(const venues::BookQuote& quote);

  // ---- AI inputs ----
  Json _profile() const;
  Json _user_trading_settings(const Json& profile) const;
  Json _position_sizing_context(const Json& compact, const venues::Balance& balance,
                                const Json& profile) const;
  // The newest AI3 review, handed to one analysis cycle only.
  Json _feedback();
  Json _daily_history(int limit = 5) const;
  Json _preferences() const;
  // The mid of the venue's market read.
  static foundation::Decimal market_mid(const Json& market);

  // ---- what is ours ----
  // Asks the venue about our orders and reads our fills only when the ledger
  // can have changed since the last settle (the position's size or our listed
  // orders differ, an order of ours is unsettled) or when `force` is set.
  Ownership settle_ownership(const venues::VenueBook& book, bool force = false);
  // The fills of our entries into the journal, once each.
  void record_fill(const Ownership& own, const venues::VenueBook& book);
  // The stop and target our part is protected with: the pending plan, else
  // the record's own levels.
  rules::TradePlan protection_plan(const Ownership& own, const venues::VenueBook& book) const;

  // ---- pending supervision ----
  void _review_pending_async();
  void _cancel_pending_by_rule(const Json& trigger);
  // A fill of ours found while the entries were pending: protect it, end the
  // pending record and write `event` when given. False when nothing of ours
  // is held after all.
  bool secure_fill(const std::string& event, const Json& extra);

  std::shared_ptr<const foundation::Config> settings() const { return config_->snapshot(); }
  foundation::Clock& clock() const { return clock_; }
  template <typename F>
  auto with_state(F&& f) {
    std::lock_guard guard(state_mutex_);
    return f(state_);
  }
  template <typename F>
  auto with_state(F&& f) const {
    std::lock_guard guard(state_mutex_);
    return f(state_);
  }

 private:
  void loop();
  void _load_selected();
  void bind_profile_scope(const Json& account);
  void unbind();
  void _load();
  // The steps of _loop_pass: the pass itself and what a failure of it leaves.
  double run_loop_pass();
  double after_failed_pass(const std::exception& e);
  void save_after_failure();
  void maintain_logs(const foundation::Config& s, double now);
  void observe_after_close(double now);
  void analysis_only_pass(const ExchangeState& st, double now);
  bool hold_safety_lock(const ExchangeState& st, const Ownership& own, bool has_trade, double now);
  // The pass once the ledger is settled: exactly one of its branches.
  double dispatch_pass(const venues::VenueBook& book, const Ownership& own, bool in_session, double now);
  void refresh_balance_when_due(bool in_session, double now);
  void start_daily_review_when_due(double now);
  // Our trade is over at the venue (our part is gone): our leftover orders
  // are cancelled and, once none is left, the record is closed with our fills.
  void finish_our_trade(const Ownership& own);
  // An unfilled record whose orders are all gone is closed; false while one
  // of ours is still open or unsettled.
  bool close_unfilled_record(const Ownership& own, const std::string& reason);
  // A record of ours that never filled and lost its pending record: what of
  // it still rests is cancelled, then the record closes.
  void cancel_leftovers_of_unfilled_record(const Ownership& own);
  // The user's position beside our resting entry: the entry is cancelled (it
  // would merge into the user's position) and nothing else is touched.
  void step_aside_for_user_position(const Ownership& own, double now);
  // A lost, emptied or damaged trade record rebuilt from the venue's order
  // history by our tag at a bind (exchange_loop.cpp).
  void rebuild_lost_record(const venues::VenueBook& book, double now);
  void wait_for_foreign_position(double now);
  void wait_for_venue_sync(const Ownership& own);
  // A record of ours without its pending record (a restart lost it): its
  // resting entry is supervised again.
  void restore_pending_from_record(const Ownership& own);
  // The ledger of an older version's trade (`open` holds no orders of ours
  // yet): its entries and protection ids; true when it adopted some.
  bool adopt_legacy_orders(const Json& open, const venues::VenueBook& book);
  bool hold_for_protection_brake();
  // The refusal counted on the day; true once the brake holds.
  bool count_protection_refusal(const std::string& why);
  std::string brake_message() const;
  void publish_own_summary(const Ownership& own);
  void check_price_alert(const ExchangePriceAlert& alert, double now);
  double position_pass(Ownership own, bool in_session);
  // The steps of position_pass. protect_ours gives the wait when the pass
  // ends there; apply_adaptive_exit gives true when it acted.
  std::optional<double> protect_ours(ExchangeExecutor& executor, Ownership& own, venues::VenueBook& latest,
                                     double now);
  void note_first_fill();
  void close_unprotected_position(ExchangeExecutor& executor, const Ownership& own, double now);
  bool apply_adaptive_exit(ExchangeExecutor& executor, const venues::VenuePosition& position,
                           const venues::VenueBook& book, const Ownership& own, const std::string& key,
                           const Json& profile);
  // The window and Telegram read that the position holds a part that is not ours.
  void note_user_part(const Ownership& own);
  // The positions and orders of the symbol, read now; the rows as read are
  // what the window is shown.
  venues::VenueBook read_book();
  void set_mode(const std::string& mode, const std::string& message,
                std::optional<double> next_analysis_at = std::nullopt);
  Json review_evidence(const Json& market);
  Json imported_experience(const char* role) const;
  Json knowledge_excerpts(const char* role, const std::string& query, int limit, int chars) const;
  std::string venue_name() const;
  // The steps of _analyze over the state they share; a bool step that gives
  // false (run_ai1, decide_plan, settle_plan) or true (hold_*, stopped_*,
  // watch_*) has ended the cycle.
  struct AnalysisRun;
  Json build_market_context(const Json& read, const Json& profile);
  bool stopped_by_session(const std::string& message);
  void read_analysis_market(AnalysisRun& run);
  bool hold_for_entry_pacing(AnalysisRun& run);
  void gather_analysis_inputs(AnalysisRun& run);
  void build_ai1_input(AnalysisRun& run);
  bool run_ai1(AnalysisRun& run);
  void update_focus_memory(AnalysisRun& run);
  void refresh_market_after_ai1(AnalysisRun& run);
  void set_distance_floors(AnalysisRun& run);
  bool decide_plan(AnalysisRun& run);
  Json ai2_constraints(const AnalysisRun& run) const;
  Json build_ai2_input(AnalysisRun& run, const Json& previous_plan);
  bool settle_plan(AnalysisRun& run);
  void preview_waiting_plan(AnalysisRun& run);
  bool watch_for_local_confirmation(AnalysisRun& run);
  Json analysis_cycle(const AnalysisRun& run) const;
  void execute_plan(const Json& cycle);
  // The steps of execute_plan over the state they share. A step that returns
  // true (refuse_*, hold_*, show_*, reprice_*) or false (check_*, size_*,
  // submit_*) has ended the run: shown, saved and reviewed as it says.
  struct PlanRun;
  void snap_plan_prices(PlanRun& run);
  bool check_plan(PlanRun& run);
  void parse_plan_layers(PlanRun& run);
  void check_trade_rules(PlanRun& run);
  bool refuse_guessed_price(PlanRun& run);
  long long plan_wait_minutes(const PlanRun& run, bool scalp_rule) const;
  bool hold_waiting_plan(PlanRun& run);
  bool show_analysis_only_plan(PlanRun& run);
  bool reprice_at_live_book(PlanRun& run);
  bool refuse_scalp_market_quality(PlanRun& run, const Json& live, const foundation::Decimal& live_entry);
  bool refuse_stale_market_entry(PlanRun& run, const Json& live, const foundation::Decimal& live_entry);
  bool refuse_live_structure(PlanRun& run, const Json& live, const char* lead);
  void refuse_with_review(const std::string& message, double retry_at, const Json& event, const Json& market);
  bool refuse_weak_breakout(PlanRun& run);
  bool check_venue_prices(PlanRun& run);
  bool size_layers(PlanRun& run);
  void begin_lifecycle(PlanRun& run);
  bool submit_layers(PlanRun& run);
  bool settle_failed_submission(PlanRun& run, const std::exception& e, std::size_t placed);
  void supervise_unknown_entry(PlanRun& run, const EntryOutcomeUnknownError& unknown, const std::string& error);
  void supervise_leftover_submission(PlanRun& run, const std::string& error);
  void await_entries(PlanRun& run);
  void mandatory_execution_blocked(const std::string& category, const std::string& error, const Json& plan,
                                   const Json& market);
  void reject_plan(const Json& cycle, const std::string& error);
  // The venue refused our stop or target and the position was closed at
  // market: the trade ends (journal, pending, position time) and new entries
  // wait for the safety pause, with the reason shown.
  void pause_after_protection_refusal(const std::string& error, const std::string& event);
  // AI4 runs on its own worker so the loop keeps checking fills and
  // protection; the loop applies the answer on its next pass.
  bool start_ai4(const std::string& kind, const Json& input, const Json& record_input, double token);
  std::optional<Json> take_ai4_answer(const std::string& kind, double token);
  void apply_position_review(const Json& position, const Json& orders, const Json& output);
  void apply_pending_review(const Json& review, const Json& lifecycle);
  // The steps of _monitor_scalp_trigger over the state of one confirmed entry.
  struct ScalpEntryRun;
  void end_scalp_watch(const rules::WatchEnd& end);
  bool advance_scalp_watch(ScalpEntryRun& run, rules::WatchUpdate& update);
  bool refuse_repeated_failed_location(ScalpEntryRun& run);
  void check_scalp_entry(ScalpEntryRun& run);
  foundation::Decimal scalp_entry_quantity(ScalpEntryRun& run);
  void begin_scalp_record(ScalpEntryRun& run);
  void accept_scalp_entry(ScalpEntryRun& run, const ExchangeSubmission& sub);
  void sync_scalp_fill(ScalpEntryRun& run, const ExchangeSubmission& sub, const Json& reported,
                       const Json& last_plan, std::optional<double> opened_before);
  void settle_failed_scalp_entry(ScalpEntryRun& run, const std::exception& e);
  void keep_position_after_failed_layer(ScalpEntryRun& run, const std::string& error, bool unknown);
  bool settle_begun_scalp_entry(ScalpEntryRun& run, const std::string& error, bool unknown);
  void close_unprotected_scalp_entry(ScalpEntryRun& run, const std::string& protection_error);
  // The steps of _monitor_pending; a bool step gives true when the pass ends.
  bool pending_line_crossed(const ExchangePendingEntry& pending, venues::ExchangeAPI& venue, double now);
  bool settle_vanished_pending(const ExchangePendingEntry& pending, double now);
  void settle_expired_pending();
  bool review_pending_by_ai4(const ExchangePendingEntry& pending, double now, bool allow_ai);

  std::filesystem::path root_;
  std::shared_ptr<foundation::SharedConfig> config_;
  std::shared_ptr<venues::ExchangeAccountStore> accounts_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<foundation::KnowledgeBase> knowledge_;
  foundation::Clock& clock_;
  std::shared_ptr<foundation::HttpClient> venue_http_;
  std::vector<std::string> venue_base_urls_;
  std::unique_ptr<foundation::AiClient> ai_;
  std::unique_ptr<venues::EventContext> events_;
  std::filesystem::path legacy_log_base_, legacy_data_base_;
  double time_scale_;

  // Guarded by state_mutex_.
  mutable std::mutex state_mutex_;
  ExchangeState state_;
  std::shared_ptr<venues::ExchangeAPI> api_;
  std::shared_ptr<ExchangeExecutor> executor_;
  std::string account_id_, symbol_, exchange_;
  std::string settlement_currency_ = "USDT";
  std::string bind_error_;
  std::filesystem::path account_log_, account_data_, runtime_path_, feedback_path_;
  std::vector<double> entry_times_;
  Json cached_positions_ = Json::array();
  Json cached_orders_ = Json::array();
  std::optional<venues::Balance> cached_balance_;
  std::string last_daily_day_;
  std::string last_filter_ai3_key_;
  std::shared_ptr<foundation::TopicMemory> topic_memory_;
  std::shared_ptr<venues::IntradayFocus> intraday_focus_;
  Json intraday_fallback_ = nullptr;
  std::shared_ptr<rules::TradeLifecycleJournal> lifecycle_;
  Json last_market_compact_ = Json::object();
  std::string last_feedback_time_;
  // The last AI4 answer of the worker: kind ("pending" or "position"), the
  // token of the request (submission or open time), the answer or the error.
  struct Ai4Slot {
    std::string kind;
    double token = 0.0;
    Json answer = nullptr;
    std::string error;
    bool done = false;
    Json extra = nullptr;
  } ai4_slot_;

  // The active record's own book: bound to the journal's open trade, settled
  // against the venue (it is thread-safe itself).
  OwnBook own_book_;
  // The journal and trade the book is bound to; under state_mutex_.
  std::shared_ptr<rules::TradeLifecycleJournal> own_book_journal_;
  std::string own_book_trade_;
  // What own_trade_text tells; under state_mutex_.
  struct OwnSummary {
    bool settled = false;
    bool live = false;
    Decimal ours, users;
    std::string side;
  } own_summary_;
  std::atomic<bool> settle_due_{true};  // a bind happened: settle everything first

  // Loop-thread only.
  double last_alert_check_ = 0.0;
  double protection_grace_until_ = 0.0;
  double last_maintenance_at_ = 0.0;
  double last_lifecycle_quote_at_ = 0.0;
  int network_failure_count_ = 0;
  std::optional<venues::BookQuote> scalp_quote_;
  double scalp_quote_at_ = 0.0;

  std::recursive_mutex lock_;      // the engine lock
  std::mutex runtime_write_lock_;  // one writer of runtime.json at a time
  foundation::ChangedBytesWriter runtime_writer_;  // under runtime_write_lock_
  std::atomic<bool> ai4_busy_{false};
  std::atomic<bool> review_busy_{false}, daily_busy_{false}, knowledge_busy_{false};
  std::atomic<double> last_knowledge_scan_{0.0};
  std::atomic<bool> running_{true};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  foundation::WorkerRegistry workers_;

};

}  // namespace qv::exchange
