#include "martingale/controller.h"

#include "martingale/ai_controller.h"
#include "martingale/daily_reviewer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "foundation/atomic_file.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/http_client.h"
#include "foundation/maintenance.h"
#include "foundation/numbers.h"
#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "venues/external_market.h"

namespace qv::martingale {
namespace {

namespace fs = std::filesystem;
namespace fnd = qv::foundation;
using venues::AccountState;
using venues::OwnedMartingaleView;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::shared_ptr<spdlog::logger> pick_logger(std::shared_ptr<spdlog::logger> given) {
  if (given) return given;
  if (auto shared = spdlog::get("pelloravine")) return shared;
  return std::make_shared<spdlog::logger>("martingale-silent");  // no sinks
}

const char* py_bool(bool v) { return v ? "True" : "False"; }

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
    if (v.is_string()) return fnd::trim(v.get<std::string>());
  } catch (const std::exception&) {
  }
  return "pure_ai";
}

bool ack_ok(const venues::BridgeAck& ack) { return ack.succeeded(); }

}  // namespace

// ---------------------------------------------------------------- construction

void Controller::rebuild_feeds_locked() {
  const auto s = settings();
  external_symbol_ = fnd::delta_symbol_for(s->trading_symbol).value_or("");
  external_market_ = external_symbol_.empty() ? nullptr
                                              : std::make_shared<venues::ExternalGoldMarket>(
                                                    http_, clock_, external_symbol_, feed_hosts_.binance);
  order_flow_ = venues::delta_feed_for(s->trading_symbol, http_, clock_, feed_hosts_);
}

Controller::Controller(ControllerOptions options)
    : config_(std::move(options.config)),
      logger_(pick_logger(std::move(options.logger))),
      clock_(options.clock ? *options.clock : fnd::system_clock()),
      root_(options.root.empty() ? fnd::ROOT() : options.root),
      workers_(logger_) {
  if (!config_) throw fnd::ValueError("马丁控制器缺少设置对象");
  bridge_ = options.bridge ? std::move(options.bridge) : std::make_shared<venues::Mt5Bridge>(clock_);
  process_ = options.process ? std::move(options.process) : fnd::default_process_control();
  runtime_mode_ = fnd::ascii_lower(fnd::trim(options.runtime_mode)) == "hybrid" ? "hybrid" : "martingale";
  closing_assessor_ = std::move(options.closing_assessor);
  analysis_cycle_ = std::move(options.analysis_cycle);
  ai_ = std::move(options.ai);
  reviewer_ = std::move(options.reviewer);
  if (!closing_assessor_ && ai_) {
    auto ai = ai_;
    closing_assessor_ = [ai](const venues::MarketSnapshot& market, const venues::AccountState& account,
                             double timeout, double line) { return ai->analyze_closing(market, account, timeout, line); };
  }
  if (!analysis_cycle_ && ai_) {
    analysis_cycle_ = [](Controller& c, long long epoch) { c._run_analysis(epoch); };
  }

  http_ = options.http ? std::move(options.http) : fnd::make_http_client();
  feed_hosts_ = std::move(options.feed_hosts);
  const auto s = settings();
  rebuild_feeds_locked();
  state_.closing_loss_limit = s->exit_max_floating_loss;
  ai4_lock_dir_ = root_ / "data" / "ai4_locks";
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
    AccountState account;
    account.online = true;
    account.login = remembered->login;
    account.server = remembered->server;
    _activate_scope(account);
  }
  std::lock_guard guard(lock_);
  publish_locked();
}

Controller::~Controller() { workers_.stop(); }

void Controller::stop() { workers_.stop(); }

// ---------------------------------------------------------------- small helpers

bool Controller::ladder_mode() const {
  return runtime_mode_ == "hybrid" || settings()->martingale_execution_mode == "ai_pending";
}

std::string Controller::scope_mode_for(const fnd::Config& s) const {
  if (runtime_mode_ == "hybrid") return "hybrid";
  return s.martingale_execution_mode == "ai_pending" ? "martingale_ai" : "martingale_ea";
}

fs::path Controller::state_path() const {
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
  std::lock_guard guard(snapshot_mutex_);
  return published_;
}

RuntimeState Controller::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

void Controller::update_state(const std::function<void(RuntimeState&)>& change) {
  std::lock_guard guard(lock_);
  change(state_);
  publish_locked();
}

void Controller::publish_locked() {
  auto copy = std::make_shared<const RuntimeState>(state_);
  std::lock_guard guard(snapshot_mutex_);
  published_ = std::move(copy);
}

double Controller::_beijing_now() const { return clock_.now(); }

// ---------------------------------------------------------------- scope

void Controller::_activate_scope(const AccountState& account) {
  std::lock_guard guard(lock_);
  if (!account.online || fnd::trim(account.login).empty()) return;
  fnd::remember_mt5_account(root_, account.login, account.server);

  const auto s = settings();
  const std::string scope_mode = scope_mode_for(*s);
  const std::string account_key = fnd::mt5_account_key(account.login, account.server);
  const std::string profile =
      runtime_mode_ == "hybrid" ? normalize_hybrid_frequency(s->hybrid_trade_frequency) : "";
  const fnd::ScopePaths paths(root_, scope_mode, s->trading_symbol, account_key, profile);
  std::string identity = paths.symbol_key() + "|" + account_key;
  if (!profile.empty()) identity += "|" + profile;
  if (identity == scope_identity_) return;

  if (!scope_identity_.empty()) _save_runtime_state();
  paths.ensure();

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
  state_.account = account;
  scope_identity_ = identity;
  _load_runtime_state();

  const std::string active = read_active_mode(root_);
  const bool own_mode = runtime_mode_ == "hybrid" ? active == "hybrid" : active == "martingale";
  if (!own_mode) state_.smart_enabled = false;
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
  publish_locked();
  const std::string text = runtime_state_text(state_, last_filter_ai3_key_);
  if (state_path_.empty()) return text;  // no scope yet and no unscoped file
  // Most ticks change nothing, and then nothing is written.
  fnd::AtomicWriteOptions options;
  options.temp_name = state_path_.filename().string() + "." + random_hex_id() + ".tmp";
  try {
    state_writer_.write(state_path_, text, options);
  } catch (const std::exception& e) {
    logger_->warn("Could not save runtime state: {}", e.what());
    std::error_code ec;
    fs::remove(state_path_.parent_path() / options.temp_name, ec);
  }
  return text;
}

void Controller::_load_runtime_state() {
  std::lock_guard guard(lock_);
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
  logger_->info("Runtime state restored smart={} mode={}", py_bool(state_.smart_enabled), state_.mode);
}

// ---------------------------------------------------------------- controls

void Controller::enable_smart() {
  std::lock_guard guard(lock_);
  const auto s = settings();
  state_.smart_enabled = true;
  if (ladder_mode() && !s->analysis_only) {
    try {
      open_mt5();
    } catch (...) {
      save_locked();
      throw;  // automation stays on; the ticks retry the start
    }
  }
  if (_in_trading_session()) {
    state_.mode = mode::kAnalyzing;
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
      state_.next_analysis_at = clock_.now() + 3600.0;
    }
    state_.message = weekend ? "智能交易已开启；周末过滤持续到周一北京时间06:00，之后按每日交易时段自动分析"
                             : "智能交易已开启，当前在每日交易时段外，到达开始时间后自动分析";
  }
  logger_->info("Smart trading enabled");
  save_locked();
}

void Controller::disable_smart() {
  std::lock_guard guard(lock_);
  const bool was_enabled = state_.smart_enabled;
  state_.smart_enabled = false;
  state_.analysis_epoch += 1;  // every running analysis becomes stale
  state_.analysis_busy = false;
  state_.next_analysis_at = 0.0;
  state_.trading_until.reset();
  if (ladder_mode()) {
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
  if (enabled || !uncommitted_exit) return;
  const auto s = settings();
  state_.adaptive_closing = false;
  state_.closing_ai_busy = false;
  state_.next_closing_analysis_at = 0.0;
  state_.closing_recovery_probability.reset();
  state_.closing_immediate_exit = false;
  state_.closing_target_floating_profit.reset();
  state_.closing_target_price.reset();
  state_.closing_level = level::kFixedLimit;
  state_.closing_loss_limit = s->exit_max_floating_loss;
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
  retake_trigger_fields();
}

// The trigger fields of the running event, from the state's account.
void Controller::retake_trigger_fields() {
  if (!state_.recent_exit_event) return;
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
  for (auto it = e.begin(); it != e.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = it.value();
  }
  e = std::move(out);
}

void Controller::request_safe_exit(const std::string& reason, bool adaptive, bool immediate,
                                   ExitKind kind) {
  std::lock_guard guard(lock_);
  const auto s = settings();
  adaptive = adaptive && s->ai4_enabled;
  const bool active = state_.exit_active();
  if (!active) record_exit_event(reason, kind);
  auto mark_kind = [&] {
    if (kind == ExitKind::kStopLoss && state_.recent_exit_event) {
      (*state_.recent_exit_event)["exit_kind"] = "stop_loss";
    }
  };

  const bool waiting = state_.mode == mode::kWaitingExit && !state_.exit_committed;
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

  state_.mode = mode::kWaitingExit;
  state_.trading_until.reset();
  state_.exit_committed = false;
  state_.adaptive_closing = adaptive;
  state_.closing_loss_limit = s->exit_max_floating_loss;
  state_.next_closing_analysis_at = 0.0;
  state_.closing_recovery_probability.reset();
  state_.closing_immediate_exit = immediate;
  state_.closing_level = immediate ? level::kHardRiskImmediate
                                   : (adaptive ? level::kAi4Pending : level::kFixedLimit);
  state_.exit_reason = reason;
  state_.message = fmt::format("等待浮动盈亏达到 {:g} {}：{}", s->exit_max_floating_loss,
                               s->account_currency, reason);
  logger_->info("Safe exit requested reason={}", reason);
  save_locked();
}

// ---------------------------------------------------------------- tick

// One tick under the engine lock. What the steps share travels here.
struct Controller::RefreshTick {
  RefreshTick(Controller& controller, const AccountState& account_state)
      : c(controller),
        account(account_state),
        s(controller.settings()),
        now(controller.clock_.now()),
        in_session(controller._in_trading_session()),
        weekend_locked(controller._weekend_locked()) {}

  Controller& c;
  const AccountState account;
  const std::shared_ptr<const foundation::Config> s;
  const double now;
  const bool in_session;
  const bool weekend_locked;
  bool ready = true;  // a live ladder has its terminal and bridge

  void maintain() {
    if (!(now - c.last_maintenance_ >= kMaintenanceInterval)) return;
    c.last_maintenance_ = now;
    c.prune_logs();
  }

  void reopen_for_exit() {
    if (!c.state_.exit_active() || c.state_.mt5_open) return;
    c.state_.message = "退出未确认：MT5已关闭，无法确认服务器仓位；正在重新打开MT5恢复桥接并继续退出";
    try {
      c.open_mt5();
    } catch (const fnd::OsError& e) {
      c.logger_->warn("Could not reopen MT5 during committed exit: {}", e.what());
    }
  }

  void end_observation() {
    RuntimeState& st = c.state_;
    if (!(st.observation_until && now >= *st.observation_until)) return;
    st.observation_until.reset();
    if (st.mode == mode::kObserving) {
      st.mode = st.smart_enabled ? mode::kAnalyzing : mode::kIdle;
      st.next_analysis_at = 0.0;
      st.message = "高浮亏退出观察期结束，等待下一次AI综合判断";
    }
  }

  // Positions on the exchange symbol that are not ours stop all automation.
  bool foreign_positions_lock() {
    if (s->martingale_venue != "exchange" ||
        !fnd::truthy(fnd::field(c._martingale_status(account).raw, "foreign_positions"))) {
      return false;
    }
    c.state_.smart_enabled = false;
    c.state_.mode = mode::kSafetyLock;
    c.state_.next_analysis_at = now + kSafetyLockRetry;
    c.state_.message = "检测到交易所品种出现超出Quorvantis策略所有权的仓位，已停止自动操作；请人工核对后清空或重新启动独立账户";
    return true;
  }

  // A live ladder needs the terminal and the bridge: the terminal is started
  // and the tick waits for them.
  void wait_for_bridge() {
    const bool live_ladder = c.ladder_mode() && !s->analysis_only;
    ready = !live_ladder || (c.state_.mt5_open && account.online);
    if (!c.state_.smart_enabled || !live_ladder || ready) return;
    std::string start_error;
    if (!c.state_.mt5_open) {
      try {
        c.open_mt5();
      } catch (const fnd::OsError& e) {
        start_error = e.what();
      }
    }
    // A running exit keeps its mode: it goes on once the bridge is back.
    if (!c.state_.exit_active()) {
      c.state_.mode = mode::kBridgeWait;
      c.state_.next_analysis_at = now + kBridgeWaitRetry;
      c.state_.message = start_error.empty() ? "AI挂单模式正在打开MT5并等待桥接和经纪商实时价格；就绪后自动分析"
                                             : "AI挂单模式无法启动MT5：" + start_error;
    }
  }

  void monitor_ladder() {
    if (!c.ladder_mode() || !account.online || !c.state_.smart_enabled) return;
    // A failing supervision must not keep the exit lines and the save from running.
    try {
      c._monitor_ai_martingale(account, in_session);
    } catch (const std::exception& e) {
      c.logger_->warn("Martingale ladder monitor failed: {}", e.what());
      c.state_.message = std::string("AI马丁挂单监控出错，本轮继续执行风控与退出检查：") + e.what();
    }
  }

  bool hard_line_gate() const {
    const bool exit_ok =
        !c.state_.exit_active() || (c.state_.mode == mode::kWaitingExit && !c.state_.adaptive_closing);
    return c.state_.smart_enabled && !s->analysis_only && c.state_.mt5_open && account.online && exit_ok;
  }

  // The floating loss and the largest position against their safe-exit lines.
  void check_hard_lines() {
    if (hard_line_gate()) {
      const double line = std::fabs(s->high_drawdown_safe_exit);
      if (account.floating_profit <= -line) {
        c.state_.high_drawdown_exit_active = true;
        const std::string currency = account.currency.empty() ? s->account_currency : account.currency;
        c.request_safe_exit(fmt::format("浮亏达到高风险观察线 -{:g} {}", line, currency), true);
      }
    }
    if (hard_line_gate()) {
      const double limit = s->max_single_position_volume_safe_exit;
      if (limit > 0 && account.largest_position_volume >= limit) {
        c.state_.high_drawdown_exit_active = true;
        c.request_safe_exit(fmt::format("最大单笔持仓达到安全观察线 {:g} 手（配置 {:g} 手）",
                                        account.largest_position_volume, limit),
                            true);
      }
    }
  }

  // Out of session the mode waits for the next session; at its start the analysis runs.
  void apply_session() {
    RuntimeState& st = c.state_;
    if (st.smart_enabled && !in_session && !st.exit_active()) {
      st.mode = weekend_locked ? mode::kWeekendLock : mode::kOutOfSession;
      try {
        st.next_analysis_at = c._next_session_start();
      } catch (const std::exception&) {
        st.next_analysis_at = now + 3600.0;
      }
      if (st.mt5_open) {
        st.message = "交易时段外：保留现有仓位和挂单，不执行新交易";
      } else {
        st.message = weekend_locked ? "周末过滤持续到周一北京时间06:00；结束后按每日交易时段自动分析"
                                    : "当前不在每日交易时段，到达开始时间后自动分析";
      }
    }
    if (st.smart_enabled && in_session && (st.mode == mode::kWeekendLock || st.mode == mode::kOutOfSession)) {
      st.mode = mode::kAnalyzing;
      st.next_analysis_at = 0.0;
      st.message = "北京时间08:00交易时段开始，立即启动两个AI分析";
    }
  }

  void start_analysis_when_due() {
    const RuntimeState& st = c.state_;
    if (c.runtime_mode_ != "hybrid" && st.smart_enabled && in_session && ready && !st.exit_active() &&
        now >= st.next_analysis_at && !st.analysis_busy) {
      c.start_analysis_locked();
    }
  }

  void exit_when_authorisation_ends() {
    const RuntimeState& st = c.state_;
    if (st.smart_enabled && !s->analysis_only && !st.analysis_busy && !c.ladder_mode() && st.trading_until &&
        now >= *st.trading_until) {
      c.request_safe_exit("AI 授权运行时间已到");
    }
  }
};

RuntimeState Controller::refresh() {
  std::lock_guard guard(lock_);
  const bool terminal = _mt5_running();
  state_.mt5_open = terminal;
  AccountState account = bridge_->read_state();
  if (account.online) _activate_scope(account);  // may replace state_ (mt5_open false)
  if (!state_.mt5_open) account.online = false;
  state_.account = account;

  RefreshTick tick(*this, account);
  tick.maintain();
  tick.reopen_for_exit();
  tick.end_observation();
  if (tick.foreign_positions_lock()) {
    save_locked();
    return state_;
  }
  tick.wait_for_bridge();
  tick.monitor_ladder();
  tick.check_hard_lines();
  tick.apply_session();
  tick.start_analysis_when_due();
  tick.exit_when_authorisation_ends();
  _progress_safe_exit();
  save_locked();
  return state_;
}

void Controller::start_analysis_locked() {
  if (!analysis_cycle_) return;
  state_.analysis_busy = true;
  const long long epoch = state_.analysis_epoch;
  const bool started = workers_.start("martingale-analysis", [this, epoch] {
    try {
      analysis_cycle_(*this, epoch);
    } catch (const std::exception& e) {
      logger_->warn("Martingale analysis failed: {}", e.what());
      std::lock_guard guard(lock_);
      if (state_.smart_enabled && state_.analysis_epoch == epoch) {
        // Never stop analysing for good: clear the guard and retry shortly.
        state_.analysis_busy = false;
        state_.next_analysis_at = clock_.now() + kAnalysisFailureRetry;
        state_.message = std::string("AI分析异常，60秒后自动重试：") + e.what();
        publish_locked();
      }
    }
  });
  if (!started) state_.analysis_busy = false;
}

void Controller::prune_logs() {
  const auto s = settings();
  const int days = static_cast<int>(s->analysis_retention_days);
  const int mb = static_cast<int>(s->analysis_max_total_mb);
  for (const char* folder : {"ai1", "ai2", "ai4", "intraday_focus", "ai3"}) {
    try {
      fnd::prune_files(log_root_ / folder, days, mb, *logger_, clock_);
    } catch (const std::exception& e) {
      logger_->warn("Log pruning failed for {}: {}", folder, e.what());
    }
  }
}

bool Controller::_analysis_epoch_is_current(long long analysis_epoch) const {
  std::lock_guard guard(lock_);
  return state_.smart_enabled && state_.analysis_epoch == analysis_epoch;
}

void Controller::_set_analysis_progress(long long analysis_epoch, const std::string& message) {
  std::lock_guard guard(lock_);
  if (state_.smart_enabled && state_.analysis_epoch == analysis_epoch) {
    state_.message = message;
    publish_locked();
  }
}

bool Controller::own_view_known(const OwnedMartingaleView& view) {
  const Json& available = fnd::field(view.raw, "hybrid_status_available");
  return !(available.is_boolean() && !available.get<bool>());
}

std::optional<OwnedMartingaleView> Controller::fresh_own_view() {
  const AccountState fresh = bridge_->read_fresh_state();
  if (!fresh.online) return std::nullopt;
  OwnedMartingaleView view = _martingale_status(fresh);
  if (!own_view_known(view)) return std::nullopt;
  return view;
}

OwnedMartingaleView Controller::_martingale_status(const AccountState& account) const {
  OwnedMartingaleView view;
  if (account.martingale_ai.raw.is_object()) view.raw = account.martingale_ai.raw;
  if (runtime_mode_ != "hybrid") return view;
  static const char* kHybridKeys[] = {
      "hybrid_long_positions", "hybrid_short_positions", "hybrid_long_orders",
      "hybrid_short_orders",   "hybrid_long_profit",     "hybrid_short_profit",
      "hybrid_long_volume",    "hybrid_short_volume",    "hybrid_long_weighted_open_price",
      "hybrid_short_weighted_open_price"};
  for (const char* key : kHybridKeys) {
    if (!view.raw.contains(key)) {
      OwnedMartingaleView missing;
      missing.raw = Json{{"hybrid_status_available", false}};
      return missing;
    }
  }
  Json out = view.raw;
  for (const char* side : {"long", "short"}) {
    for (const char* item : {"positions", "orders", "profit", "volume", "weighted_open_price"}) {
      out[fmt::format("{}_{}", side, item)] = view.raw[fmt::format("hybrid_{}_{}", side, item)];
    }
    const std::string oldest = fmt::format("hybrid_{}_oldest_position_time", side);
    out[fmt::format("{}_oldest_position_time", side)] =
        view.raw.contains(oldest) ? view.raw[oldest] : Json(0);
  }
  const Json& closed = fnd::field(view.raw, "hybrid_last_closed");
  out["hybrid_last_closed"] = closed.is_object() ? closed : Json(nullptr);
  out["hybrid_status_available"] = true;
  view.raw = std::move(out);
  return view;
}

bool Controller::_bridge_ack_success(const Json& ack) { return venues::bridge_ack_succeeded(ack); }

bool Controller::_bridge_ack_success(const std::optional<venues::BridgeAck>& ack) {
  return ack && ack->succeeded();
}

std::string Controller::_bridge_ack_detail(const Json& ack, const std::string& fallback) {
  if (!ack.is_object()) return fallback;
  for (const char* key : {"error", "retcode_description", "last_error"}) {
    const std::string text = fnd::to_trimmed_text(fnd::field(ack, key));
    if (!text.empty()) return fnd::cp_cut(text, 300);
  }
  return fallback;
}

std::string Controller::_bridge_ack_detail(const std::optional<venues::BridgeAck>& ack,
                                           const std::string& fallback) {
  if (!ack) return fallback;
  const std::string detail = ack->detail();
  return detail.empty() ? fallback : detail;
}

// ---------------------------------------------------------------- session clock

bool Controller::_weekend_locked() const {
  const auto s = settings();
  if (!s->time_constraints_enabled || !s->weekend_filter_enabled) return false;
  if (fnd::instrument_context(s->trading_symbol).is_24x7_candidate) return false;
  return fnd::traditional_weekend_locked(clock_.now());
}

bool Controller::_in_trading_session() const {
  const auto s = settings();
  if (!s->time_constraints_enabled) return true;
  if (_weekend_locked()) return false;
  return fnd::hour_window_open(clock_.now(), static_cast<int>(s->trading_start_hour_beijing),
                               static_cast<int>(s->trading_end_hour_beijing));
}

double Controller::_next_session_start() const {
  const auto s = settings();
  const bool filter =
      s->weekend_filter_enabled && !fnd::instrument_context(s->trading_symbol).is_24x7_candidate;
  return fnd::next_allowed_session_time(clock_.now(), static_cast<int>(s->trading_start_hour_beijing),
                                        static_cast<int>(s->trading_end_hour_beijing), filter);
}

// ---------------------------------------------------------------- safe exit

std::string Controller::close_ladder_sides(const std::string& session) {
  const auto s = settings();
  bool all_ok = true;
  for (const char* side : {"LONG", "SHORT"}) {
    try {
      const venues::BridgeAck ack = bridge_->close_martingale_side(session, own_side_args(side, *s));
      if (ack_ok(ack)) {
        logger_->info("Martingale side close acknowledged side={}", side);
      } else {
        logger_->warn("Martingale side close refused side={}: {}", side,
                      _bridge_ack_detail(std::optional<venues::BridgeAck>(ack), "no detail"));
        all_ok = false;
      }
    } catch (const fnd::OsError& e) {
      logger_->warn("Martingale side close unanswered side={}: {}", side, e.what());
      return std::string("AI挂单模式安全退出命令失败，下一轮重试：") + e.what();
    }
  }
  if (!all_ok) return "AI挂单安全退出尚未全部确认，下一轮继续重试；MT5保持开启";
  return own_sides_left({"LONG", "SHORT"});
}

std::string Controller::own_sides_left(const std::vector<std::string>& sides) {
  // A dry run changes nothing at the venue: its acknowledgements are the whole outcome.
  if (settings()->dry_run) return "";
  std::optional<OwnedMartingaleView> view;
  try {
    view = fresh_own_view();
  } catch (const std::exception& e) {
    logger_->warn("Fresh account read after the ladder close failed: {}", e.what());
  }
  if (!view) return "AI马丁平仓撤单已送达，但暂时无法读取MT5最新持仓挂单；下一轮继续确认并重试";
  std::vector<std::string> left;
  for (const auto& side : sides) {
    const auto [positions, orders] = own_side_counts(*view, side);
    if (positions > 0 || orders > 0) {
      left.push_back(fmt::format("{}持仓{}笔、挂单{}笔", side, positions, orders));
    }
  }
  if (left.empty()) return "";
  return "AI马丁平仓撤单已送达，但MT5仍显示" + fnd::join(left, "；") + "；下一轮继续平仓撤单并确认";
}

std::pair<long long, long long> Controller::own_side_counts(const OwnedMartingaleView& view,
                                                            const std::string& side) const {
  const auto counts = view.side(side);
  long long positions = counts.positions, orders = counts.orders;
  // The plain counts take in the hybrid executor's tagged orders; a plain
  // close leaves those alone, so they are not ours to wait for.
  if (runtime_mode_ != "hybrid") {
    if (const auto hybrid = view.hybrid_side(side)) {
      positions = std::max<long long>(0, positions - hybrid->positions);
      orders = std::max<long long>(0, orders - hybrid->orders);
    }
  }
  return {positions, orders};
}

void Controller::settle_flat_ladder(const std::string& session) {
  if (settings()->dry_run) return;
  // The plan leaves the file first: a venue that keeps a per-side ledger fills
  // an empty one from a plan still on file at its next read.
  save_locked();
  if (!bridge_->offers_flat_confirmation()) return;
  for (const char* side : {"LONG", "SHORT"}) {
    try {
      const venues::BridgeAck ack = bridge_->confirm_martingale_side_flat(session, side);
      if (!ack_ok(ack)) logger_->warn("Martingale flat side not confirmed side={}: {}", side, ack.detail());
    } catch (const std::exception& e) {
      logger_->warn("Martingale flat side not confirmed side={}: {}", side, e.what());
    }
  }
}

// One step of a running exit, under the engine lock. What the steps share travels here.
struct Controller::SafeExitPass {
  SafeExitPass(Controller& controller, const AccountState& account_state)
      : c(controller),
        account(account_state),
        s(controller.settings()),
        ladder(controller.ladder_mode()),
        session(account.bridge_session),
        floating(account.floating_profit) {}

  // The texts of a flat account's end, by the way it ends.
  struct FlatTexts {
    const char* dry_run;
    const char* ladder;
    const char* terminal_closed;
    const char* terminal_open;
  };

  Controller& c;
  const AccountState& account;
  const std::shared_ptr<const foundation::Config> s;
  const bool ladder;
  const std::string& session;
  const double floating;

  static bool flat(const AccountState& a) { return a.positions == 0 && a.orders == 0; }
  bool waiting() const { return c.state_.mode == mode::kWaitingExit; }

  // Our ladder's sides closed and seen flat, then the exit ends with `done`.
  void close_ladder_and_finish(const std::string& bridge_session, const char* done) {
    if (const std::string failure = c.close_ladder_sides(bridge_session); !failure.empty()) {
      c.state_.message = failure;
      return;
    }
    c.state_.martingale_plan.reset();
    c.settle_flat_ladder(bridge_session);
    c._finish_safe_exit();
    c.state_.message = done;
  }

  // A ladder's exit at its fixed line counts only our ladder's profit.
  void exit_ladder_at_line() {
    const auto view = c._martingale_status(account);
    const double profit = view.side("long").profit + view.side("short").profit;
    if (!c.state_.closing_immediate_exit && profit < s->exit_max_floating_loss) {
      c.state_.message = fmt::format(
          "AI挂单模式安全退出等待：AI马丁浮动盈亏{:.2f}，达到{:g}后退出；其他订单不参与计算", profit,
          s->exit_max_floating_loss);
      return;
    }
    if (session.empty()) {
      c.state_.message = "AI挂单模式等待桥接会话恢复后执行安全退出";
      return;
    }
    close_ladder_and_finish(session, "AI马丁持仓和挂单已安全退出；MT5保持开启，EA及用户手动订单未处理");
  }

  // A flat account ends the exit: a ladder keeps the terminal, EA mode closes it.
  void end_flat(const FlatTexts& texts, bool dry_run_drops_plan) {
    if (s->dry_run) {
      if (dry_run_drops_plan && ladder) c.state_.martingale_plan.reset();
      c._finish_safe_exit();
      c.state_.message = texts.dry_run;
    } else if (ladder) {
      c.state_.martingale_plan.reset();
      c._finish_safe_exit();
      c.state_.message = texts.ladder;
    } else {
      c._stop_mt5();
      if (c._wait_mt5_closed(kTerminalWait)) {
        c._finish_safe_exit();
        c.state_.message = texts.terminal_closed;
      } else {
        c.state_.message = texts.terminal_open;
      }
    }
  }

  // The adaptive exit waits for AI4's first assessment unless the line is already crossed.
  bool awaiting_first_assessment() {
    if (c._in_trading_session()) c._maybe_run_closing_ai(account);
    if (!c.state_.closing_recovery_probability && floating < c.state_.closing_loss_limit) {
      c.state_.message = "AI4正在首次评估短期回撤概率，规则仍实时监测当前退出线";
      return true;
    }
    return false;
  }

  // The exit line, AI4's target or a committed exit closes: the ladder its own
  // sides, EA mode the whole account by one close-all.
  void close_when_due() {
    const bool at_target = c.state_.adaptive_closing && c.state_.closing_target_floating_profit &&
                           floating >= *c.state_.closing_target_floating_profit;
    if (!c.state_.exit_committed && !c.state_.closing_immediate_exit && !at_target &&
        floating < c.state_.closing_loss_limit) {
      const std::string currency = account.currency.empty() ? s->account_currency : account.currency;
      c.state_.message = fmt::format("等待退出：当前浮盈亏 {:.2f} {}", floating, currency);
      return;
    }
    if (session.empty()) {
      c.state_.message = "安全桥接会话无效，禁止发送平仓命令";
      return;
    }
    if (ladder) {
      close_ladder_and_finish(session, "AI挂单模式已平掉AI马丁持仓并撤销AI马丁挂单；MT5保持开启，其他订单未处理");
      return;
    }
    send_close_all();
  }

  void send_close_all() {
    std::string id;
    try {
      id = c.bridge_->send_close_all(s->dry_run, session);
    } catch (const fnd::OsError& e) {
      c.state_.exit_committed = false;
      c.state_.message = std::string("平仓命令写入失败，下一轮立即重试：") + e.what();
      c.logger_->error("Could not write close-all command: {}", e.what());
      return;
    }
    c.state_.exit_committed = true;
    c.state_.close_command_id = id;
    c.close_started_at_ = c.clock_.now();
    c.state_.mode = mode::kClosing;
    c.state_.message = "已发送全平和撤单命令，等待确认";
    c.logger_->info("Close-all command sent id={} dry_run={}", id, py_bool(s->dry_run));
  }

  // CLOSING: the close-all has been sent; a fresh read ends it once flat, and
  // an unacknowledged one is sent again after its spacing.
  void follow_close_all() {
    static constexpr FlatTexts kClosedTexts{"演练模式：已验证退出流程，不关闭 MT5", "AI挂单模式已确认清空，MT5保持开启",
                                            "仓位与挂单已清空，MT5 已确认关闭", "仓位已清空，但MT5尚未退出，继续重试关闭"};
    const AccountState fresh = c.bridge_->read_state();
    if (fresh.online && flat(fresh)) {
      end_flat(kClosedTexts, false);
      return;
    }
    if (!c.state_.close_command_id.empty() && c.bridge_->acknowledged(c.state_.close_command_id)) {
      if (flat(fresh)) end_flat(kClosedTexts, false);
      return;  // an acknowledged close-all is not sent again
    }
    if (c.clock_.now() - c.close_started_at_ <= kCloseAllResend) return;
    if (!fresh.online || fresh.bridge_session.empty()) {
      c.state_.message = "退出已锁定：等待桥接恢复后立即重发全平撤单命令";
      return;
    }
    resend_close(fresh.bridge_session);
  }

  void resend_close(const std::string& bridge_session) {
    if (ladder) {
      // The whole-account close belongs to EA mode only; a ladder closes its own sides.
      c.close_started_at_ = c.clock_.now();
      const std::string failure = c.close_ladder_sides(bridge_session);
      c.state_.message = failure.empty() ? "退出已锁定：持续平掉AI马丁持仓并撤销AI马丁挂单" : failure;
      return;
    }
    try {
      c.state_.close_command_id = c.bridge_->send_close_all(s->dry_run, bridge_session);
      c.close_started_at_ = c.clock_.now();
      c.state_.message = "退出已锁定：持续全平撤单并关闭MT5，不再等待浮亏返回";
      c.logger_->warn("Committed close-all retry id={}", c.state_.close_command_id);
    } catch (const fnd::OsError& e) {
      c.close_started_at_ = c.clock_.now();
      c.state_.message = std::string("退出命令重试写入失败，5秒后继续：") + e.what();
      c.logger_->error("Could not retry close-all command: {}", e.what());
    }
  }
};

void Controller::_progress_safe_exit() {
  std::lock_guard guard(lock_);
  if (!state_.exit_active() || !state_.mt5_open) return;
  const AccountState account = state_.account.value_or(AccountState{});
  if (!account.online) {
    state_.message = "等待 MT5 安全桥接上线，暂不关闭";
    return;
  }
  SafeExitPass pass(*this, account);
  if (pass.ladder && pass.waiting() && !state_.adaptive_closing) {
    pass.exit_ladder_at_line();
    return;
  }
  if (pass.waiting() && SafeExitPass::flat(account)) {
    static constexpr SafeExitPass::FlatTexts kFlatTexts{"演练模式：账户已空仓空单", "AI挂单模式安全退出完成，MT5保持开启",
                                                        "账户已空仓空单，MT5已确认关闭", "账户已空仓空单，继续等待MT5关闭"};
    pass.end_flat(kFlatTexts, true);
    return;
  }
  if (pass.waiting() && state_.adaptive_closing && pass.awaiting_first_assessment()) return;
  if (pass.waiting()) {
    pass.close_when_due();
    return;
  }
  pass.follow_close_all();
}

void Controller::_finish_safe_exit() {
  std::lock_guard guard(lock_);
  const auto s = settings();
  if (state_.recent_exit_event && state_.recent_exit_event->value("status", "") == "EXIT_IN_PROGRESS") {
    const AccountState account = bridge_->read_state();
    Json event = *state_.recent_exit_event;
    const double trigger_balance = fnd::finite_or(fnd::field(event, "trigger_balance"), 0.0);
    const double completion_balance = account.balance;
    event["completion_time_beijing"] = fnd::iso_beijing(clock_.now());
    event["completion_balance"] = completion_balance;
    std::optional<double> loss;
    if (trigger_balance != 0.0 && completion_balance != 0.0) {
      loss = std::max(0.0, trigger_balance - completion_balance);
      event["actual_realized_loss"] = *loss;
    } else {
      event["actual_realized_loss"] = nullptr;
    }
    event["status"] = "EXIT_COMPLETED";
    // The kind comes from the code that closed, never from a reason text.
    const bool stop_loss = event.value("exit_kind", "") == "stop_loss";
    if (stop_loss && loss && *loss > 0.0) {
      state_.consecutive_stop_losses =
          std::min(state_.consecutive_stop_losses + 1, kMaxConsecutiveStopLosses);
    } else {
      state_.consecutive_stop_losses = 0;
    }
    state_.recent_exit_event = std::move(event);
  }
  state_.exit_committed = false;
  state_.adaptive_closing = false;
  state_.closing_loss_limit = s->exit_max_floating_loss;
  state_.closing_ai_busy = false;
  state_.next_closing_analysis_at = 0.0;
  state_.closing_recovery_probability.reset();
  state_.closing_immediate_exit = false;
  state_.closing_level.clear();
  state_.closing_target_floating_profit.reset();
  state_.closing_target_price.reset();
  state_.exit_reason.clear();
  if (state_.high_drawdown_exit_active) {
    state_.observation_until.reset();
    state_.high_drawdown_exit_active = false;
    state_.mode = state_.smart_enabled ? mode::kAnalyzing : mode::kIdle;
    state_.next_analysis_at = 0.0;
  } else {
    state_.mode = mode::kIdle;
  }
}

// ---------------------------------------------------------------- AI4 closing assessment

std::string Controller::ai4_key(const std::string& job, const std::string& login,
                                const std::string& symbol, const std::string& scope) const {
  return fnd::sha256_hex(job + "|" + login + "|" + symbol + "|" + scope);
}

bool Controller::take_ai4_lock(const std::string& key) {
  const fs::path path = ai4_lock_dir_ / (key + ".lock");
  const std::string body = fmt::format("{{\"pid\": {}, \"time\": {}}}", ::getpid(), clock_.now());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const ssize_t written = ::write(fd, body.data(), body.size());
      (void)written;
      ::close(fd);
      return true;
    }
    if (errno != EEXIST) return false;
    // A lock older than the takeover age belongs to a job that died.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) continue;
    if (clock_.now() - static_cast<double>(info.st_mtime) < kAi4LockTakeover) return false;
    std::error_code ec;
    fs::remove(path, ec);
  }
  return false;
}

void Controller::release_ai4_lock(const std::string& key) {
  std::error_code ec;
  fs::remove(ai4_lock_dir_ / (key + ".lock"), ec);
}

void Controller::_maybe_run_closing_ai(const AccountState& account) {
  std::lock_guard guard(lock_);
  const double now = clock_.now();
  if (state_.closing_ai_busy || now < state_.next_closing_analysis_at) return;
  const auto s = settings();
  const std::string key = ai4_key("closing", account.login, s->trading_symbol, "adaptive_closing");
  if (!take_ai4_lock(key)) {
    state_.next_closing_analysis_at = now + kClosingLockedRetry;
    return;
  }
  const auto market = bridge_->read_market(s->trading_symbol, 1.0);
  const bool usable = market && fnd::casefold(market->symbol) == fnd::casefold(s->trading_symbol) &&
                      !(market->latest_bar_age_seconds &&
                        static_cast<double>(*market->latest_bar_age_seconds) > kClosingMarketMaxBarAge);
  if (!usable) {
    release_ai4_lock(key);
    state_.closing_recovery_probability.reset();
    state_.closing_immediate_exit = false;
    state_.closing_loss_limit = s->exit_max_floating_loss;
    state_.closing_level = level::kFixedLimitAi4Retry;
    state_.next_closing_analysis_at = now + kClosingFailedRetry;
    state_.message = "AI4行情不可用；固定安全浮亏线仍在实时监测，60秒后重试";
    return;
  }
  state_.closing_ai_busy = true;
  state_.next_closing_analysis_at = now + kClosingSpacing;
  const bool first = !state_.closing_recovery_probability.has_value();
  const double timeout = first ? 120.0 : 60.0;
  const venues::MarketSnapshot snapshot = *market;
  const bool started = workers_.start("martingale-ai4-close", [this, snapshot, account, timeout, first, key] {
    _run_closing_ai(snapshot, account, timeout, first, key);
  });
  if (!started) {
    state_.closing_ai_busy = false;
    release_ai4_lock(key);
  }
}

void Controller::_run_closing_ai(const venues::MarketSnapshot& market, const AccountState& account,
                                 double timeout_seconds, bool first_assessment,
                                 const std::string& lock_key) {
  logger_->info("AI4 assessment started first={} timeout_seconds={}", py_bool(first_assessment),
                fnd::py_float_text(timeout_seconds));
  const auto s = settings();
  const double line = s->exit_max_floating_loss;
  bool smart = false;
  {
    std::lock_guard guard(lock_);
    smart = state_.smart_enabled;
  }
  const bool filtered = !_in_trading_session();
  const bool suppressed = !smart || !s->ai4_enabled || filtered;
  // A plain pair rather than optional<double>: GCC at -O3 warns falsely on the latter.
  bool assessed = false;
  double probability = 0.0;
  double recommended = line;
  double target_price = 0.0;
  if (!suppressed) {
    try {
      if (!closing_assessor_) throw fnd::ValueError("AI4平仓评估未接入");
      const Json answer = closing_assessor_(market, account, timeout_seconds, line);
      const Json& p = fnd::field(answer, "recovery_to_minus_60_probability");
      // A missing probability is no assessment, not a probability of 0.
      if (!fnd::read_finite(p)) throw fnd::ValueError("AI4未给出回撤恢复概率");
      probability = fnd::read_probability(p);
      assessed = true;
      recommended = fnd::finite_or(fnd::field(answer, "recommended_exit_floating_profit"), line);
      target_price = fnd::finite_or(fnd::field(answer, "most_likely_recovery_price"), 0.0);
      if (target_price == 0.0) target_price = fnd::finite_or(fnd::field(answer, "configured_target_price"), 0.0);
      if (target_price == 0.0 && std::fabs(line - -60.0) < 0.0001) {
        target_price = fnd::finite_or(fnd::field(answer, "target_price_to_minus_60"),
                                      account.target_price_to_minus_60);
      }
    } catch (const std::exception& e) {
      logger_->warn("AI4 closing assessment failed; retaining deterministic safe-loss line: {}", e.what());
      assessed = false;
    }
  }

  std::lock_guard guard(lock_);
  if (state_.mode != mode::kWaitingExit || !state_.adaptive_closing) {
    state_.closing_ai_busy = false;
    logger_->info("Ignored stale AI4 result probability={}",
                  assessed ? fnd::py_float_text(probability) : std::string("None"));
    release_ai4_lock(lock_key);
    publish_locked();
    return;
  }
  const double now = clock_.now();
  if (!assessed) {
    state_.closing_ai_busy = false;
    state_.closing_recovery_probability.reset();
    state_.closing_target_floating_profit.reset();
    state_.closing_target_price.reset();
    state_.closing_loss_limit = line;
    state_.closing_immediate_exit = false;
    state_.closing_level = level::kFixedLimitAi4Retry;
    if (suppressed && filtered) {
      try {
        state_.next_closing_analysis_at = _next_session_start();
      } catch (const std::exception&) {
        state_.next_closing_analysis_at = now + kClosingIdleRetry;
      }
      state_.message = "时间过滤或智能交易已关闭；固定安全浮亏线仍在实时监测，AI4暂不请求";
    } else if (suppressed) {
      state_.next_closing_analysis_at = now + kClosingIdleRetry;
      state_.message = "AI4未启用或智能交易已关闭；固定安全浮亏线仍在实时监测";
    } else {
      state_.next_closing_analysis_at = now + kClosingFailedRetry;
      state_.message = "AI4评估失败；固定安全浮亏线仍在实时监测，60秒后重试";
    }
    release_ai4_lock(lock_key);
    save_locked();
    return;
  }
  const double p = probability;
  state_.closing_recovery_probability = p;
  if (p >= s->ai4_recovery_probability) {
    state_.closing_target_floating_profit = std::max(line, std::min(recommended, kClosingTargetCap));
    if (target_price > 0) state_.closing_target_price = target_price;
    state_.closing_loss_limit = kInfinity;
    state_.closing_immediate_exit = false;
    state_.closing_level = level::kTargetRecovery;
  } else if (p >= s->ai4_expand_1_probability || p >= s->ai4_expand_2_probability) {
    const bool first_level = p >= s->ai4_expand_1_probability;
    const double loss = std::fabs(first_level ? s->ai4_expand_1_loss : s->ai4_expand_2_loss);
    state_.closing_target_floating_profit.reset();
    state_.closing_target_price.reset();
    state_.closing_loss_limit = std::min(state_.closing_loss_limit, -loss);
    state_.closing_immediate_exit = false;
    state_.closing_level = first_level ? level::kExpandedLevel1 : level::kExpandedLevel2;
  } else {
    state_.closing_target_floating_profit.reset();
    state_.closing_target_price.reset();
    state_.closing_immediate_exit = true;
    state_.closing_level = level::kImmediate;
  }
  state_.closing_ai_busy = false;
  std::string target_text;
  if (state_.closing_target_floating_profit) {
    target_text = fmt::format("实时浮盈亏达到 {:.0f} {}", *state_.closing_target_floating_profit,
                              s->account_currency);
  } else if (state_.closing_immediate_exit) {
    target_text = "立即退出";
  } else {
    target_text = fmt::format("{:.0f} {}", state_.closing_loss_limit, s->account_currency);
  }
  state_.message = fmt::format("AI4级别 {}，回到 {:g} 概率 {:.0f}%，退出目标 {}", state_.closing_level, line, p,
                               target_text);
  logger_->info("AI4 applied probability={:.1f} level={} closing_loss_limit={} immediate={}", p,
                state_.closing_level, fnd::py_float_text(state_.closing_loss_limit),
                py_bool(state_.closing_immediate_exit));
  release_ai4_lock(lock_key);
  save_locked();
}

// ---------------------------------------------------------------- ladder expiry

void Controller::_monitor_expired_ai_martingale(const AccountState& account, Json& plan,
                                                const OwnedMartingaleView& status) {
  std::lock_guard guard(lock_);
  const auto s = settings();
  const std::string& session = account.bridge_session;
  if (session.empty()) {
    state_.message = "AI马丁授权已到期，等待桥接恢复后执行安全退出";
    return;
  }
  std::vector<std::string> sides;
  for (const char* side : {"LONG", "SHORT"}) {
    if (fnd::field(plan, "sides").contains(side)) sides.push_back(side);
  }
  const auto l = status.side("long");
  const auto sh = status.side("short");
  auto end_plan = [&] { end_plan_locked(); };
  auto side_args = [&](const std::string& side) { return own_side_args(side, *s); };

  if (l.orders + sh.orders > 0 && !fnd::is_json_true(fnd::field(plan, "pending_cancel_confirmed"))) {
    bool all_ok = true;
    for (const auto& side : sides) {
      try {
        all_ok = ack_ok(bridge_->cancel_martingale_pending(session, side_args(side))) && all_ok;
      } catch (const fnd::OsError& e) {
        state_.message = std::string("AI马丁授权已到期，但撤销剩余挂单失败，正在重试：") + e.what();
        return;
      }
    }
    if (!all_ok) {
      state_.message = "AI马丁授权已到期，MT5尚未确认撤销全部剩余挂单，正在重试";
      return;
    }
    plan["pending_cancel_confirmed"] = true;
    state_.martingale_plan = plan;
  }
  // What a fresh read still shows of the plan's sides; orders left over are
  // cancelled again on the next tick.
  auto sides_left = [&] {
    std::string left = own_sides_left(sides);
    if (!left.empty()) {
      plan.erase("pending_cancel_confirmed");
      state_.martingale_plan = plan;
    }
    return left;
  };

  if (l.positions + sh.positions == 0) {
    if (std::string left = sides_left(); !left.empty()) {
      state_.message = "AI马丁授权已到期：" + left;
      return;
    }
    end_plan();
    settle_flat_ladder(session);
    state_.message = "AI马丁授权时间已到，未持仓挂单已撤销，准备重新分析";
    save_locked();
    return;
  }
  const double profit = l.profit + sh.profit;
  const double floor = s->exit_max_floating_loss;
  if (s->ai4_enabled) {
    state_.message = fmt::format(
        "AI马丁授权时间已到，剩余挂单已撤销；当前策略浮盈亏 {:.2f}，安全退出线 {:.2f}，进入AI4退出评级", profit, floor);
    request_safe_exit("AI马丁授权时间结束", true);
    save_locked();
    return;
  }
  if (profit < floor) {
    if (!state_.exit_active()) {
      // The wait is an exit of its own: it gets its own event, so the finish
      // completes this exit and not an earlier one.
      record_exit_event("AI马丁授权时间结束", ExitKind::kSafeExit);
      state_.exit_reason = "AI马丁授权时间结束";
      state_.exit_committed = false;
      state_.adaptive_closing = false;
      state_.closing_immediate_exit = false;
      state_.closing_loss_limit = floor;
      if (state_.closing_level.empty()) state_.closing_level = level::kFixedLimit;
    }
    state_.mode = mode::kWaitingExit;
    state_.message = fmt::format(
        "AI马丁授权已到期，剩余挂单已撤；当前策略浮盈亏 {:.2f}，等待恢复到安全线 {:.2f} 后仅平AI马丁持仓", profit, floor);
    return;
  }
  int answered = 0;
  bool all_ok = true;
  for (const auto& side : sides) {
    const auto counts = status.side(side);
    if (counts.positions == 0) continue;
    try {
      all_ok = ack_ok(bridge_->close_martingale_side(session, side_args(side))) && all_ok;
      ++answered;
    } catch (const fnd::OsError& e) {
      state_.message = std::string("AI马丁已回到安全浮亏内，但平仓命令失败，正在重试：") + e.what();
      return;
    }
  }
  if (answered > 0 && all_ok) {
    if (std::string left = sides_left(); !left.empty()) {
      state_.message = "AI马丁已回到安全浮亏内：" + left;
      return;
    }
    const bool was_exit = state_.exit_active();
    end_plan();
    settle_flat_ladder(session);
    if (was_exit) {
      // The AI4-off wait above opened an exit; it ends here.
      const std::string mode_after = state_.mode;
      const double next_after = state_.next_analysis_at;
      _finish_safe_exit();
      state_.mode = mode_after;
      state_.next_analysis_at = next_after;
    }
    state_.message = "AI马丁授权时间已到且已回到安全浮亏内，已仅平AI马丁持仓并重新分析";
    save_locked();
  } else {
    state_.message = "AI马丁已回到安全浮亏内，MT5尚未确认全部平仓，正在重试";
  }
}

void Controller::append_plan_event(Json& plan, const std::string& stage, const std::string& action,
                                   const std::string& side, const Json& detail) {
  Json event = Json::object();
  event["event_id"] = random_hex_id();
  event["timestamp"] = fnd::iso_utc(clock_.now());
  event["stage"] = stage;
  event["action"] = action;
  event["side"] = fnd::ascii_upper(side);
  event["detail"] = detail;
  if (!plan["lifecycle_events"].is_array()) plan["lifecycle_events"] = Json::array();
  Json& events = plan["lifecycle_events"];
  events.push_back(std::move(event));
  while (events.size() > 100) events.erase(events.begin());
}

bool Controller::_confirm_martingale_side_exit(Json& plan, const std::string& side,
                                               long long position_count, long long order_count,
                                               const Json& closed_detail) {
  std::lock_guard guard(lock_);
  const std::string key = fnd::ascii_upper(side);
  if (!plan.is_object() || !plan["sides"].is_object() || !plan["sides"].contains(key)) return false;
  Json& side_plan = plan["sides"][key];
  if (!side_plan.is_object()) return false;
  const std::string close_state = fnd::ascii_upper(fnd::to_text(fnd::field(side_plan, "close_state")));
  if (close_state != "EXIT_SYNC" && close_state != "REQUESTED" && close_state != "ACKNOWLEDGED") {
    return false;
  }
  const double now = clock_.now();
  if (position_count > 0 || order_count > 0) {
    if (close_state == "ACKNOWLEDGED") side_plan["close_state"] = "EXIT_SYNC";
    const Json& retry = fnd::field(side_plan, "close_retry_at");
    const double retry_at = retry.is_number() ? retry.get<double>() : 0.0;
    if (retry_at == 0.0) {
      side_plan["close_retry_at"] = now + kSideRetry;
    } else if (now >= retry_at) {
      side_plan["close_state"] = "";
      side_plan["close_retry_at"] = nullptr;
      append_plan_event(plan, "bridge_retry", "close", key,
                        Json{{"reason", "broker_state_still_open_after_ack"},
                             {"positions", position_count},
                             {"orders", order_count}});
    }
    return false;
  }
  side_plan["close_state"] = "CONFIRMED";
  side_plan["close_confirmed_at"] = fnd::iso_utc(now);
  const std::string plan_tag = fnd::cp_cut(fnd::to_text(fnd::field(plan, "plan_id")), 12);
  Json detail = Json::object();
  if (closed_detail.is_object() && !plan_tag.empty() &&
      fnd::to_text(fnd::field(closed_detail, "plan_tag")) == plan_tag &&
      fnd::ascii_upper(fnd::to_text(fnd::field(closed_detail, "side"))) == key) {
    for (const char* k : {"plan_tag", "position_identifier", "side", "realized_pnl", "commission", "swap",
                          "fee", "close_time"}) {
      const Json& v = fnd::field(closed_detail, k);
      if (!v.is_null()) detail[k] = v;
    }
    side_plan["terminal_pnl"] = fnd::field(closed_detail, "realized_pnl");
    side_plan["terminal_pnl_source"] = "mt5_deal_history";
  } else {
    detail = Json{{"positions", position_count},
                  {"orders", order_count},
                  {"terminal_pnl", "awaiting_matching_mt5_deal_history"}};
    side_plan["terminal_pnl_source"] = "pending_mt5_deal_history";
  }
  append_plan_event(plan, "broker_confirmed", "close", key, detail);
  return true;
}

std::optional<Json> Controller::_recent_exit_context() const {
  std::lock_guard guard(lock_);
  if (!state_.recent_exit_event || !state_.recent_exit_event->is_object()) return std::nullopt;
  const Json& event = *state_.recent_exit_event;
  std::string when = fnd::to_trimmed_text(fnd::field(event, "completion_time_beijing"));
  if (when.empty()) when = fnd::to_trimmed_text(fnd::field(event, "trigger_time_beijing"));
  const auto t = fnd::parse_iso_time(when, fnd::BEIJING);
  if (!t) return std::nullopt;
  const double age = (_beijing_now() - *t) / 60.0;
  if (age < 0.0 || age > kRecentExitMinutes) return std::nullopt;
  Json out = event;
  out["event_age_minutes"] = fnd::py_round(age, 1);
  out["maximum_effective_age_minutes"] = 120;
  out["instruction"] =
      "Use this event as time-decaying context, not an automatic pause. It may strongly inform the first 60 "
      "minutes; from 60 to 120 minutes it is only a light secondary reference. Never pause solely because a "
      "realized loss occurred. Current same-source market structure and evidence of regime reset must dominate.";
  return out;
}

// ---------------------------------------------------------------- terminal

bool Controller::_mt5_running() {
  const auto s = settings();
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
  const double force_after = std::min(2.0, std::max(1.0, std::floor(timeout_seconds / 2.0)));
  while (clock_.monotonic() < deadline) {
    if (!_mt5_running()) return true;
    _stop_mt5(clock_.monotonic() - start >= force_after);
    clock_.sleep(0.25);
  }
  if (_mt5_running()) {
    _stop_mt5(true);
    clock_.sleep(0.5);
  }
  return !_mt5_running();
}

}  // namespace qv::martingale
