/*
 * Binds martingale trading to one account and symbol, keeps its state on disk, switches automation
 * on and off, and takes requests to leave the market. Changes go to state_ under lock_;
 * save_locked then publishes an immutable copy for snapshot() readers and writes the bound scope's
 * file. Methods holding lock_ call others that take it again, so the mutex has to be recursive.
 * _activate_scope saves the old scope before it moves the paths, then resets and reloads state_.
 * Raising analysis_epoch is how a scope change, a switch-off or a new exit makes running analyses
 * stale.
 */
#include "martingale/controller.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "martingale/ai_controller.h"
#include "martingale/daily_reviewer.h"
#include "venues/external_market.h"

namespace qv::martingale {
namespace {

namespace fs = std::filesystem;
namespace fnd = qv::foundation;
using venues::AccountState;
using venues::OwnedMartingaleView;

// Falls through from the given logger to the registered one to a logger without sinks, so the
// result is never null and callers log without checking it.
std::shared_ptr<spdlog::logger> pick_logger(std::shared_ptr<spdlog::logger> given) {
  if (given) return given;
  if (auto shared = spdlog::get("pelloravine")) return shared;
  return std::make_shared<spdlog::logger>("martingale-silent");  // no sinks
}

const char* py_bool(bool v) { return v ? "True" : "False"; }

// Trims and lowercases first, so " High " becomes "high"; a word outside the four, such as "fast"
// or an empty setting, becomes "medium". The result is part of the hybrid scope identity, so a
// changed spelling here would select another scope.
std::string normalize_hybrid_frequency(const std::string& value) {
  const std::string v = fnd::ascii_lower(fnd::trim(value));
  if (v == "low" || v == "medium" || v == "high" || v == "continuous") return v;
  return "medium";
}

// The saved active mode; an unreadable file counts as "pure_ai".
std::string read_active_mode(const fs::path& root) {
  try {
    const Json file = fnd::read_json_file(root / "data" / "active_mode.json");
    const Json& v = fnd::field(file, "active_mode");
    // The text is trimmed but not lowercased, and _activate_scope compares it exactly, so
    // "Martingale" would not match "martingale". A value that is not a string falls through to the
    // default.
    if (v.is_string()) return fnd::trim(v.get<std::string>());
  } catch (const std::exception&) {
  }
  return "pure_ai";
}

}  // namespace

// ---------------------------------------------------------------- construction

void Controller::rebuild_feeds_locked() {
  // Callers hold lock_, except the constructor, where no other thread has the object yet. Both
  // feeds follow the trading symbol, so they are rebuilt together on a scope change. A symbol
  // without an external counterpart leaves external_symbol_ empty and external_market_ null.
  const auto s = settings();
  external_symbol_ = fnd::delta_symbol_for(s->trading_symbol).value_or("");
  external_market_ = external_symbol_.empty() ? nullptr
                                              : std::make_shared<venues::ExternalGoldMarket>(
                                                    http_, clock_, external_symbol_, feed_hosts_.binance);
  order_flow_ = venues::delta_feed_for(s->trading_symbol, http_, clock_, feed_hosts_);
}

// Fills each dependency the options leave out with a default, then settles where state lives. The
// order matters: the clock exists before the default bridge takes it, and the HTTP client and
// hosts are set before the feeds are built from them.
Controller::Controller(ControllerOptions options)
    : config_(std::move(options.config)),
      logger_(pick_logger(std::move(options.logger))),
      clock_(options.clock ? *options.clock : fnd::system_clock()),
      root_(options.root.empty() ? fnd::ROOT() : options.root),
      workers_(logger_) {
  if (!config_) throw fnd::ValueError("马丁控制器缺少设置对象");
  bridge_ = options.bridge ? std::move(options.bridge) : std::make_shared<venues::Mt5Bridge>(clock_);
  process_ = options.process ? std::move(options.process) : fnd::default_process_control();
  // Only "hybrid", in whatever case or padding, selects hybrid; other text, including an empty
  // string, means "martingale". Later code can therefore compare with "hybrid" alone.
  runtime_mode_ = fnd::ascii_lower(fnd::trim(options.runtime_mode)) == "hybrid" ? "hybrid" : "martingale";
  closing_assessor_ = std::move(options.closing_assessor);
  analysis_cycle_ = std::move(options.analysis_cycle);
  ai_ = std::move(options.ai);
  reviewer_ = std::move(options.reviewer);
  if (!closing_assessor_ && ai_) {
    // The lambda captures its own copy of the pointer instead of this, so the assessor does not
    // depend on the controller's member when it is called.
    auto ai = ai_;
    closing_assessor_ = [ai](const venues::MarketSnapshot& market, const venues::AccountState& account,
                             double timeout, double line) { return ai->analyze_closing(market, account, timeout, line); };
  }
  // An injected cycle takes precedence. The fallback gets the controller and the epoch as
  // arguments, so the run knows which epoch it was started for.
  if (!analysis_cycle_ && ai_) {
    analysis_cycle_ = [](Controller& c, long long epoch) { c._run_analysis(epoch); };
  }

  http_ = options.http ? std::move(options.http) : fnd::make_http_client();
  feed_hosts_ = std::move(options.feed_hosts);
  const auto s = settings();
  rebuild_feeds_locked();
  state_.closing_loss_limit = s->exit_max_floating_loss;
  ai4_lock_dir_ = root_ / "data" / "ai4_locks";
  // The error code form keeps an existing directory from being an error. A real failure stops
  // construction, with the system error number passed on.
  std::error_code ec;
  fs::create_directories(ai4_lock_dir_, ec);
  if (ec) throw fnd::OsError("无法创建AI4锁目录: " + ai4_lock_dir_.string(), ec.value());

  // Before an account binds a scope the state lives in the data root (never in
  // the install folder, which may be read-only or shared by several users).
  log_root_ = root_ / "log_mode1";
  if (options.unscoped_state_file) {
    state_path_ = root_ / "runtime_state.json";
    _load_runtime_state();
  }

  if (auto remembered = options.bind_remembered_account ? fnd::remembered_mt5_account(root_)
                                                        : std::nullopt) {
    // Only the login and server are remembered, so the balances of this account stay at their
    // defaults until a live reading replaces them. It is marked online because _activate_scope
    // ignores offline accounts.
    AccountState account;
    account.online = true;
    account.login = remembered->login;
    account.server = remembered->server;
    _activate_scope(account);
  }
  // Without a remembered account nothing may have published yet; this makes snapshot() return a
  // non-null pointer from the end of construction.
  std::lock_guard guard(lock_);
  publish_locked();
}

// Workers are stopped before the members are destroyed, because their jobs may still use the
// state, the bridge and the locks.
Controller::~Controller() { workers_.stop(); }

void Controller::stop() { workers_.stop(); }

// ---------------------------------------------------------------- small helpers

bool Controller::ladder_mode() const {
  // In hybrid the execution mode setting is not consulted at all; scope_mode_for keeps the same
  // precedence, so the two have to change together.
  return runtime_mode_ == "hybrid" || settings()->martingale_execution_mode == "ai_pending";
}

std::string Controller::scope_mode_for(const fnd::Config& s) const {
  if (runtime_mode_ == "hybrid") return "hybrid";
  return s.martingale_execution_mode == "ai_pending" ? "martingale_ai" : "martingale_ea";
}

fs::path Controller::state_path() const {
  // The path members change together in _activate_scope under lock_. The getters return copies, so
  // a caller keeps a usable value across a scope change, but two separate calls may straddle one.
  std::lock_guard guard(lock_);
  return state_path_;
}

std::string Controller::scope_identity() const {
  std::lock_guard guard(lock_);
  return scope_identity_;
}

fs::path Controller::log_root() const {
  std::lock_guard guard(lock_);
  return log_root_;
}

fs::path Controller::data_root() const {
  std::lock_guard guard(lock_);
  return scope_data_root_;
}

std::shared_ptr<const RuntimeState> Controller::snapshot() const {
  // Takes only snapshot_mutex_, so readers do not wait while a control holds lock_ through an
  // account read or a file write. The pointee is const and is replaced, never edited, so a held
  // snapshot stays consistent.
  std::lock_guard guard(snapshot_mutex_);
  return published_;
}

RuntimeState Controller::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

void Controller::update_state(const std::function<void(RuntimeState&)>& change) {
  std::lock_guard guard(lock_);
  // The callback runs under lock_ and should be short. The change is published but not written to
  // disk here; it reaches the file with the next save.
  change(state_);
  publish_locked();
}

void Controller::publish_locked() {
  // The copy is made before snapshot_mutex_ is taken, which keeps that lock down to a pointer
  // swap. The lock order is lock_ first, then snapshot_mutex_; taking them the other way round
  // could deadlock.
  auto copy = std::make_shared<const RuntimeState>(state_);
  std::lock_guard guard(snapshot_mutex_);
  published_ = std::move(copy);
}

double Controller::_beijing_now() const { return clock_.now(); }

// ---------------------------------------------------------------- scope

void Controller::_activate_scope(const AccountState& account) {
  // Moves paths, feeds, collaborators and state to the scope of the given account and the current
  // settings. An offline account or a blank login changes nothing, and an unchanged identity
  // returns before any state is touched, so repeated calls are cheap.
  std::lock_guard guard(lock_);
  if (!account.online || fnd::trim(account.login).empty()) return;
  fnd::remember_mt5_account(root_, account.login, account.server);

  const auto s = settings();
  const std::string scope_mode = scope_mode_for(*s);
  const std::string account_key = fnd::mt5_account_key(account.login, account.server);
  const std::string profile =
      runtime_mode_ == "hybrid" ? normalize_hybrid_frequency(s->hybrid_trade_frequency) : "";
  const fnd::ScopePaths paths(root_, scope_mode, s->trading_symbol, account_key, profile);
  // The identity is the symbol key and the account key joined by "|", with the normalized
  // frequency as a third part in hybrid. Going from "low" to "high" there is thus a scope change
  // with its own state.
  std::string identity = paths.symbol_key() + "|" + account_key;
  if (!profile.empty()) identity += "|" + profile;
  if (identity == scope_identity_) return;

  // state_path_ still names the old scope's file here. Saving after the paths move would write the
  // old account's state into the new scope.
  if (!scope_identity_.empty()) _save_runtime_state();
  paths.ensure();

  // Outside hybrid the curve is looked up under the fixed scope name "martingale", whichever
  // execution mode is set, so both modes share one account curve.
  const fs::path curve =
      runtime_mode_ == "hybrid"
          ? paths.curve_path()
          : fnd::ScopePaths(root_, "martingale", s->trading_symbol, account_key).curve_path();
  // History of the scope-less install goes, once, to the first gold scope that asks.
  if (runtime_mode_ != "hybrid" && fnd::base_asset(s->trading_symbol) == "XAU" &&
      fnd::claim_legacy_scope(root_, "martingale", identity)) {
    const fs::path legacy_logs = root_ / "log_mode1";
    for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) {
      fnd::copy_legacy_tree_once(legacy_logs / role, paths.log_root() / role);
    }
    fnd::copy_legacy_root_files_once(root_ / "analysis_journal_mode1", paths.journal_root());
    // This copy has to come before _load_runtime_state below, so that the scope claiming the old
    // history also restores the old state in the same call.
    fnd::copy_legacy_file_once(root_ / "runtime_state.json", paths.data_root() / "runtime_state.json");
    fnd::copy_legacy_file_once(root_ / "data" / "daily_balance_history.json",
                               paths.data_root() / "daily_balance_history.json");
    fnd::copy_legacy_file_once(root_ / "data" / "mode1_ai3_topic_memory.json",
                               paths.data_root() / "ai3_topic_memory.json");
    fnd::copy_legacy_file_once(root_ / "data" / "mt5_account_curve.csv", curve);
  }

  state_path_ = paths.data_root() / "runtime_state.json";
  log_root_ = paths.log_root();
  scope_data_root_ = paths.data_root();
  journal_root_ = paths.journal_root();
  curve_path_ = curve;
  rebuild_feeds_locked();
  if (ai_) {
    ai_->set_execution_symbol(s->trading_symbol);
    ai_->set_scope(log_root_, scope_data_root_);
  }
  if (reviewer_) {
    reviewer_->set_scope(log_root_, scope_data_root_, journal_root_, s->trading_symbol, curve_path_);
    reviewer_->set_strategy_context(runtime_mode_ == "hybrid" ? "hybrid"
                                    : s->martingale_execution_mode == "ea" ? "martingale_ea"
                                                                            : "martingale_ai");
  }

  // The run counter is controller-wide: a new scope moves it on, so a run started
  // for the old account or symbol can never pass as current.
  const long long next_epoch = state_.analysis_epoch + 1;
  state_ = RuntimeState{};
  state_.closing_loss_limit = s->exit_max_floating_loss;
  state_.analysis_epoch = next_epoch;
  // Loading fills in the fresh state, so the defaults, the new epoch and the account are set
  // first. They remain as they are when the scope has no readable file.
  state_.account = account;
  scope_identity_ = identity;
  _load_runtime_state();

  const std::string active = read_active_mode(root_);
  const bool own_mode = runtime_mode_ == "hybrid" ? active == "hybrid" : active == "martingale";
  // A restored "on" counts only if this controller's mode is the active one. Since an unreadable
  // mode file reads as "pure_ai", it leaves automation off in hybrid and martingale alike.
  if (!own_mode) state_.smart_enabled = false;
  // Set again after the load, so that the account passed in wins over anything restored from the
  // file.
  state_.account = account;

  logger_->info("Martingale scope selected symbol={} account={} external={}", s->trading_symbol,
                account_key, external_symbol_.empty() ? "disabled" : external_symbol_);
  publish_locked();
}

// ---------------------------------------------------------------- state file

void Controller::_save_runtime_state() {
  std::lock_guard guard(lock_);
  save_locked();
}

std::string Controller::save_locked() {
  // Publishing comes before the write, so a failed or slow write does not keep readers from seeing
  // the new state.
  publish_locked();
  std::string text = state_text_locked();
  write_state_locked(text);
  return text;
}

// Builds the text for disk, which may hold more than state_ does. While a placement or a refill is
// under way, its plan is written too, so a restart can still find the orders it has sent.
std::string Controller::state_text_locked() const {
  // The file is compared because a placement started under another scope must not put its plan
  // into this one's file.
  const bool placing = placing_ && placing_->file == state_path_;
  // A refill is merged only into the plan it started from, recognised by created_at, and only
  // while that plan has no entry for the side. A plan made since, or a side already recorded, is
  // left alone.
  const bool refilling = refilling_ && refilling_->file == state_path_ && state_.martingale_plan &&
                         state_.martingale_plan->is_object() &&
                         fnd::finite_or(fnd::field(*state_.martingale_plan, "created_at"), 0.0) == refilling_->plan_created_at &&
                         fnd::field(*state_.martingale_plan, "sides").is_object() &&
                         !(*state_.martingale_plan)["sides"].contains(refilling_->side);
  if (!placing && !refilling) return runtime_state_text(state_, last_filter_ai3_key_);
  // The additions go into a copy, so state_ and the published snapshot do not show a plan that is
  // still being placed. A placement replaces the whole plan and therefore takes precedence over a
  // refill.
  RuntimeState on_disk = state_;
  if (placing) {
    on_disk.martingale_plan = placing_->plan;
  } else {
    (*on_disk.martingale_plan)["sides"][refilling_->side] = refilling_->side_plan;
  }
  return runtime_state_text(on_disk, last_filter_ai3_key_);
}

bool Controller::write_state_locked(const std::string& text) {
  if (state_path_.empty()) return true;  // no scope yet and no unscoped file
  // Most ticks change nothing, and then nothing is written.
  fnd::AtomicWriteOptions options;
  // The random part keeps two writers from sharing a temporary file. The name is chosen here
  // rather than by the writer so that the failure branch can remove the leftover.
  options.temp_name = state_path_.filename().string() + "." + random_hex_id() + ".tmp";
  try {
    state_writer_.write(state_path_, text, options);
    return true;
  } catch (const std::exception& e) {
    // A failed save is logged and reported as false, not thrown, so a full disk does not interrupt
    // a control or an exit. The removal uses an error code for the same reason.
    logger_->warn("Could not save runtime state: {}", e.what());
    std::error_code ec;
    fs::remove(state_path_.parent_path() / options.temp_name, ec);
    return false;
  }
}

void Controller::_load_runtime_state() {
  std::lock_guard guard(lock_);
  // The path may just have changed, so what the writer remembers of its last text must not cause
  // the next save to be skipped.
  state_writer_.forget();
  if (state_path_.empty()) return;
  std::string bytes;
  try {
    bytes = fnd::read_file_bytes(state_path_);
  } catch (const std::exception&) {
    return;  // missing or unreadable: nothing to restore
  }
  Json file;
  try {
    // A parse error leaves file as null, so the object test below catches damaged text and valid
    // JSON of another type, such as an array, in the same way.
    file = fnd::parse_json(bytes);
  } catch (const std::exception&) {
  }
  if (!file.is_object()) {
    // Every tick saves; a damaged file is moved aside first so that nothing of it
    // is overwritten unseen.
    try {
      const fs::path aside = fnd::set_aside_unreadable(state_path_, clock_.now());
      logger_->warn("Unreadable runtime state moved aside to {}", aside.string());
    } catch (const std::exception& e) {
      logger_->warn("Unreadable runtime state could not be moved aside: {}", e.what());
    }
    return;
  }
  const auto report = apply_runtime_state(file, state_, last_filter_ai3_key_, *settings());
  if (!report.refused_keys.empty()) {
    logger_->warn("Runtime state values refused: {}", fnd::join(report.refused_keys, ", "));
  }
  // A refill does not outlive its process: a side still marked as refilling
  // would keep the plan from ever ending and the side from being refilled.
  // What such a refill sent is in the plan already, as a side of its own.
  if (state_.martingale_plan && workers_.running() == 0) {
    // The mark is cleared only when no worker is running. On a scope change within a live process
    // a refill may still be at work, and its mark has to stay.
    Json& plan = *state_.martingale_plan;
    if (fnd::field(plan, "replenishing_sides").is_array() && !plan["replenishing_sides"].empty()) {
      logger_->warn("Refills cut short by a restart dropped sides={}", plan["replenishing_sides"].dump());
      plan["replenishing_sides"] = Json::array();
    }
  }
  logger_->info("Runtime state restored smart={} mode={}", py_bool(state_.smart_enabled), state_.mode);
}

// ---------------------------------------------------------------- controls

void Controller::enable_smart() {
  // Automation is switched on before the terminal is started, so a failed start still leaves the
  // wish recorded. Analysis-only and the old EA mode skip the start here.
  std::lock_guard guard(lock_);
  const auto s = settings();
  state_.smart_enabled = true;
  if (ladder_mode() && !s->analysis_only) {
    try {
      open_mt5();
    } catch (...) {
      // Saved before rethrowing: the caller sees the error, while disk and snapshot already show
      // automation as on.
      save_locked();
      throw;  // automation stays on; the ticks retry the start
    }
  }
  if (_in_trading_session()) {
    state_.mode = mode::kAnalyzing;
    // Zero lies before the current time, so the analysis is due at once instead of waiting for an
    // earlier schedule.
    state_.next_analysis_at = 0.0;
    state_.message = s->analysis_only
                         ? "只看分析已开启，立即分析但不会打开MT5或交易"
                         : fmt::format("智能交易已开启，立即使用{}行情启动两个AI分析", s->trading_symbol);
  } else {
    const bool weekend = _weekend_locked();
    state_.mode = weekend ? mode::kWeekendLock : mode::kOutOfSession;
    try {
      state_.next_analysis_at = _next_session_start();
    } catch (const std::exception&) {
      // If the next session start cannot be worked out, an hour from now stands in, so the
      // schedule still holds a usable time.
      state_.next_analysis_at = clock_.now() + 3600.0;
    }
    state_.message = weekend ? "智能交易已开启；周末过滤持续到周一北京时间06:00，之后按每日交易时段自动分析"
                             : "智能交易已开启，当前在每日交易时段外，到达开始时间后自动分析";
  }
  logger_->info("Smart trading enabled");
  save_locked();
}

void Controller::disable_smart() {
  // Stops new work first and then deals with what is open. In ladder mode it ends idle at once if
  // nothing of its own exists; otherwise, and in the old EA mode, it requests an immediate exit.
  std::lock_guard guard(lock_);
  const bool was_enabled = state_.smart_enabled;
  state_.smart_enabled = false;
  state_.analysis_epoch += 1;  // every running analysis becomes stale
  state_.analysis_busy = false;
  state_.next_analysis_at = 0.0;
  state_.trading_until.reset();
  if (ladder_mode()) {
    // Flat means that both counts are zero on both sides, looking only at the ladder's own view;
    // foreign positions on the account do not hold up the switch-off.
    auto own_flat = [&](const AccountState& account) {
      const auto view = _martingale_status(account);
      return own_side_counts(view, "LONG") == std::pair<long long, long long>{0, 0} &&
             own_side_counts(view, "SHORT") == std::pair<long long, long long>{0, 0};
    };
    bool read = false;   // the fresh read could tell what is ours
    bool flat = false;
    std::string session;
    try {
      const AccountState fresh = bridge_->read_fresh_state();
      // Being online is not enough: the view must also be able to tell own orders from others.
      // Otherwise zero counts could just mean "unknown", and an open ladder would be taken for
      // flat.
      read = fresh.online && own_view_known(_martingale_status(fresh));
      flat = read && own_flat(fresh);
      session = fresh.bridge_session;
    } catch (const std::exception& e) {
      logger_->warn("Fresh account read after disabling failed: {}", e.what());
    }
    // Nothing of ours to exit: no ladder, no running exit, and no own position or
    // order, as read now or, for an engine that was not running, as last seen.
    // The start-up switch-off of the modes that are not active lands here.
    const bool nothing_own =
        !state_.martingale_plan && !state_.exit_active() &&
        (flat || (!read && !was_enabled && own_flat(state_.account.value_or(AccountState{}))));
    // For example, a controller that was already off and gets no reading goes idle if its last
    // account shows nothing. One that was on and gets no reading requests the exit instead,
    // because positions may have changed since.
    if (nothing_own) {
      state_.close_command_id.clear();
      state_.mode = mode::kIdle;
      state_.message = "马丁AI挂单模式已关闭，当前没有Quorvantis持仓或挂单";
      save_locked();
      return;
    }
    request_safe_exit("用户关闭AI挂单模式智能交易：安全退出AI马丁持仓并撤销AI马丁挂单，MT5保持开启", false, true);
    if (flat) {
      // Nothing of the ladder is open: the exit is complete here and now, so no
      // exit level or unfinished exit event is left behind.
      state_.martingale_plan.reset();
      // The request above has put the state into the waiting mode. Settling and finishing run
      // after it, and the idle mode and message are set last so that they are what remains
      // visible.
      settle_flat_ladder(session);
      _finish_safe_exit();
      state_.close_command_id.clear();
      state_.mode = mode::kIdle;
      state_.next_analysis_at = 0.0;
      state_.message = "马丁AI挂单模式已关闭，当前没有Quorvantis持仓或挂单";
    } else {
      state_.message = "已停止新挂单，正在安全退出AI马丁持仓和挂单；MT5将保持开启";
    }
  } else {
    request_safe_exit("用户关闭旧版马丁EA模式", false, true);
    state_.message = "已停止旧版马丁EA：正在全平、撤销全部挂单，并在账户确认空仓空单后关闭MT5";
  }
  save_locked();
}

void Controller::set_analysis_only(bool enabled) {
  std::lock_guard guard(lock_);
  config_->update([&](fnd::Config& c) { c.analysis_only = enabled; });
  state_.trading_until.reset();
  // With an exit running, only the message changes and the mode is kept, since the mode is what
  // carries the exit forward.
  if (state_.exit_active()) {
    // A running exit reduces risk; switching analysis-only must not strand it.
    state_.message = enabled ? "只看分析已开启：正在进行的安全退出继续完成，之后不再新下单"
                             : "只看分析已关闭：安全退出完成后恢复正常执行逻辑";
  } else {
    state_.mode = enabled ? mode::kAnalysisOnly : (state_.smart_enabled ? mode::kAnalyzing : mode::kIdle);
    state_.next_analysis_at = 0.0;
    state_.message = enabled
                         ? "只看分析已开启：不会打开MT5、不会执行EA，不会新下单；已有AI马丁挂单只做撤单、到目标平仓和止盈止损同步等降低风险的管理"
                         : "只看分析已关闭：恢复正常执行逻辑";
  }
  save_locked();
}

void Controller::open_mt5() {
  const auto s = settings();
  {
    std::lock_guard guard(lock_);
    // The observation pause applies only to the old EA mode. Ladder mode skips it, so the terminal
    // can be opened there while a pause is still running.
    if (!ladder_mode() && state_.observation_until && *state_.observation_until > clock_.now()) {
      state_.mode = mode::kObserving;
      state_.message = "高浮亏退出后观察中，MT5保持关闭至 " +
                       fnd::format_time(*state_.observation_until, fnd::BEIJING, "%H:%M:%S");
      return;
    }
  }
  if (_mt5_running()) return;
  const double now = clock_.monotonic();
  {
    std::lock_guard guard(lock_);
    if (now - last_start_request_ < kMinStartInterval) return;  // one start every 30 s at most
    // The time is noted before the start is tried, so failed attempts count against the interval
    // too. It is monotonic time, which a change of the wall clock does not affect.
    last_start_request_ = now;
  }
  if (s->mt5_executable.empty()) throw fnd::OsError("MT5终端程序未设置", ENOENT);
  process_->start(s->mt5_executable);
  logger_->info("MT5 start requested");
  std::lock_guard guard(lock_);
  state_.message = "正在打开 MT5";
}

void Controller::set_ai4_enabled(bool enabled) {
  std::lock_guard guard(lock_);
  config_->update([&](fnd::Config& c) { c.ai4_enabled = enabled; });
  const bool uncommitted_exit = state_.mode == mode::kWaitingExit ||
                                (state_.mode == mode::kClosing && !state_.exit_committed);
  // Switching AI4 on does not change a running exit; switching it off matters only while the exit
  // can still wait. A committed close goes on unaltered.
  if (enabled || !uncommitted_exit) return;
  const auto s = settings();
  // The limit returns to the configured fixed line because no further AI4 rating will come to move
  // it.
  state_.drop_closing_assessment(s->exit_max_floating_loss, level::kFixedLimit);
  state_.message = fmt::format("AI4已关闭，安全退出恢复固定浮亏线 {:g} {}", state_.closing_loss_limit,
                               s->account_currency);
  save_locked();
}

// ---------------------------------------------------------------- exit requests

void Controller::record_exit_event(const std::string& reason, ExitKind kind) {
  Json event = Json::object();
  event["trigger_time_beijing"] = fnd::iso_beijing(clock_.now());
  event["trigger_reason"] = reason;
  event["status"] = "EXIT_IN_PROGRESS";
  event["exit_kind"] = kind == ExitKind::kStopLoss ? "stop_loss" : "safe_exit";
  state_.recent_exit_event = std::move(event);
  // Adds the account figures at the moment of the request; the status and the exit kind set above
  // are carried over.
  retake_trigger_fields();
}

// The trigger fields of the running event, from the state's account.
void Controller::retake_trigger_fields() {
  if (!state_.recent_exit_event) return;
  // Without a known account the figures are those of a default AccountState, so the event keeps
  // the same set of fields.
  const AccountState account = state_.account.value_or(AccountState{});
  Json& e = *state_.recent_exit_event;
  Json out = Json::object();
  out["trigger_time_beijing"] = fnd::iso_beijing(clock_.now());
  out["trigger_reason"] = e.value("trigger_reason", std::string());
  out["trigger_balance"] = account.balance;
  out["trigger_equity"] = account.equity;
  out["trigger_floating_profit"] = account.floating_profit;
  out["trigger_position_layers"] = account.positions;
  out["trigger_pending_orders"] = account.orders;
  out["trigger_total_position_volume"] = account.total_position_volume;
  out["trigger_largest_position_volume"] = account.largest_position_volume;
  out["trigger_buy_positions"] = account.buy_positions;
  out["trigger_sell_positions"] = account.sell_positions;
  out["trigger_net_direction"] = account.net_direction;
  // Fields already rebuilt win and the rest are carried over: an old trigger_balance is replaced,
  // while status and exit_kind survive.
  for (auto it = e.begin(); it != e.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = it.value();
  }
  e = std::move(out);
}

void Controller::request_safe_exit(const std::string& reason, bool adaptive, bool immediate,
                                   ExitKind kind) {
  std::lock_guard guard(lock_);
  const auto s = settings();
  // With AI4 off, an adaptive request counts as a plain one, so against an exit already running it
  // has no effect unless it is also immediate.
  adaptive = adaptive && s->ai4_enabled;
  const bool active = state_.exit_active();
  // Only a new exit opens an event. Upgrades change the existing one, so one exit stays one event
  // however often it is requested.
  if (!active) record_exit_event(reason, kind);
  auto mark_kind = [&] {
    // The kind only ever moves towards "stop_loss"; a later ordinary request does not turn it
    // back.
    if (kind == ExitKind::kStopLoss && state_.recent_exit_event) {
      (*state_.recent_exit_event)["exit_kind"] = "stop_loss";
    }
  };

  const bool waiting = state_.mode == mode::kWaitingExit && !state_.exit_committed;
  // Tested before the immediate branch, so a request with both flags is handled as adaptive while
  // the exit waits. If AI4 is already rating, only the reason and the kind are brought up to date.
  if (active && adaptive && waiting) {
    if (state_.adaptive_closing) {
      if (reason != state_.exit_reason) {
        state_.exit_reason = reason;
        if (state_.recent_exit_event) (*state_.recent_exit_event)["trigger_reason"] = reason;
      }
      mark_kind();
      return;
    }
    state_.adaptive_closing = true;
    // Clearing the busy flag, the schedule and the old probability makes a new rating due at once
    // and keeps an earlier result from deciding it. The current loss limit is kept.
    state_.closing_ai_busy = false;
    state_.next_closing_analysis_at = 0.0;
    state_.closing_recovery_probability.reset();
    state_.closing_immediate_exit = false;
    state_.closing_level = level::kAi4Pending;
    state_.exit_reason = reason;
    if (state_.recent_exit_event) (*state_.recent_exit_event)["trigger_reason"] = reason;
    retake_trigger_fields();
    mark_kind();
    state_.message = fmt::format("进入AI4安全退出评级，当前规则退出目标 {:.0f} {}：{}", state_.closing_loss_limit,
                                 s->account_currency, reason);
    logger_->warn("Safe exit upgraded to AI4 assessment reason={}", reason);
    save_locked();
    return;
  }
  if (active && immediate && waiting) {
    // Ends the AI4 rating and sets the recovery probability to zero, so that no earlier forecast
    // argues for waiting.
    state_.adaptive_closing = false;
    state_.closing_ai_busy = false;
    state_.closing_recovery_probability = 0.0;
    state_.closing_immediate_exit = true;
    state_.closing_level = level::kHardRiskImmediate;
    state_.exit_reason = reason;
    mark_kind();
    state_.message = "硬风险升级：立即全平撤单并关闭MT5：" + reason;
    logger_->warn("Safe exit escalated to immediate reason={}", reason);
    save_locked();
    return;
  }
  if (active) return;  // a committed close, or nothing to upgrade

  // A plan analysed or being placed before the exit goes no further: its run
  // stops before its next level and records nothing.
  state_.analysis_epoch += 1;
  state_.analysis_busy = false;
  state_.mode = mode::kWaitingExit;
  state_.trading_until.reset();
  state_.exit_committed = false;
  state_.adaptive_closing = adaptive;
  state_.closing_loss_limit = s->exit_max_floating_loss;
  state_.next_closing_analysis_at = 0.0;
  state_.closing_recovery_probability.reset();
  state_.closing_immediate_exit = immediate;
  // Immediate outranks adaptive and adaptive outranks the fixed line, so a new request with both
  // flags starts at the hard-risk level, though adaptive_closing is still set.
  state_.closing_level = immediate ? level::kHardRiskImmediate
                                   : (adaptive ? level::kAi4Pending : level::kFixedLimit);
  state_.exit_reason = reason;
  state_.message = fmt::format("等待浮动盈亏达到 {:g} {}：{}", s->exit_max_floating_loss,
                               s->account_currency, reason);
  logger_->info("Safe exit requested reason={}", reason);
  save_locked();
}

// ---------------------------------------------------------------- terminal

bool Controller::_mt5_running() {
  const auto s = settings();
  // With no executable configured the terminal counts as not running, so _wait_mt5_closed reports
  // success without sending a stop.
  if (s->mt5_executable.empty()) return false;
  return process_->is_running(s->mt5_executable);
}

void Controller::_stop_mt5(bool force) {
  const auto s = settings();
  if (s->mt5_executable.empty()) return;
  process_->stop(s->mt5_executable);
  logger_->info("MT5 {} requested after verified flat state", force ? "force stop" : "close");
}

bool Controller::_wait_mt5_closed(double timeout_seconds) {
  const double start = clock_.monotonic();
  const double deadline = start + timeout_seconds;
  // Always between one and two seconds: a timeout of 10 gives min(2, 5) = 2, while a timeout of 3
  // gives floor(1.5) = 1.
  const double force_after = std::min(2.0, std::max(1.0, std::floor(timeout_seconds / 2.0)));
  while (clock_.monotonic() < deadline) {
    if (!_mt5_running()) return true;
    // The stop is asked for again on each pass, about every quarter second, until the process is
    // gone or the deadline passes.
    _stop_mt5(clock_.monotonic() - start >= force_after);
    clock_.sleep(0.25);
  }
  // One last stop gets half a second to take effect, so the call can outlast its timeout slightly.
  // The result comes from a new check, not from the requests having been sent.
  if (_mt5_running()) {
    _stop_mt5(true);
    clock_.sleep(0.5);
  }
  return !_mt5_running();
}

}  // namespace qv::martingale
