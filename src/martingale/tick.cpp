#include "martingale/controller.h"

#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "foundation/maintenance.h"
#include "foundation/scope.h"
#include "foundation/stop_token.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"

namespace qv::martingale {
namespace fnd = qv::foundation;
using venues::AccountState;
using venues::OwnedMartingaleView;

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
  bool hold_placements = false;  // a position not ours stands against the plan

  void maintain() {
    if (!(now - c.last_maintenance_ >= kMaintenanceInterval)) return;
    c.last_maintenance_ = now;
    c.prune_logs();
  }

  void reopen_for_exit() {
    if (!c.state_.exit_active() || c.state_.mt5_open) return;
    const bool exchange = s->martingale_venue == "exchange";
    c.state_.message = exchange ? "退出未确认：交易所连接已断开，无法确认交易所仓位；正在重新连接交易所并继续退出"
                                : "退出未确认：MT5已关闭，无法确认服务器仓位；正在重新打开MT5恢复桥接并继续退出";
    try {
      c.open_mt5();
    } catch (const fnd::OsError& e) {
      c.logger_->warn("Could not reopen MT5 during committed exit: {}", e.what());
    } catch (const std::exception& e) {
      if (!exchange) throw;
      c.logger_->warn("Could not reconnect the exchange during committed exit: {}", e.what());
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

  // Positions on the exchange symbol that are not ours. Our own ladder goes on
  // being supervised (and a running exit goes on closing it), sized to our
  // volume only, and the message says what is ours and what is not; with
  // nothing of ours live, all automation stops.
  bool foreign_positions_lock() {
    if (s->martingale_venue != "exchange") return false;
    const OwnedMartingaleView view = c._martingale_status(account);
    if (!fnd::truthy(fnd::field(view.raw, "foreign_positions"))) return false;
    if (c.state_.martingale_plan && !c.state_.exit_active()) {
      if (auto held = levels_against_user_position(view)) return *held;
    }
    if (c.state_.martingale_plan || c.state_.exit_active()) {
      c.state_.message = ownership_note(view);
      return false;
    }
    // A lock that already stands keeps the message that said why.
    const bool already = !c.state_.smart_enabled && c.state_.mode == mode::kSafetyLock;
    c.state_.smart_enabled = false;
    c.state_.mode = mode::kSafetyLock;
    c.state_.next_analysis_at = now + kSafetyLockRetry;
    if (!already) {
      c.state_.message = "检测到交易所品种出现超出Quorvantis策略所有权的仓位，已停止自动操作；请人工核对后清空或重新启动独立账户";
    }
    return true;
  }

  // In one-way mode the venue nets every order into one position: a resting
  // level of ours against a position that is not ours fills into it, closes
  // it at our price and flips it. Those levels are taken back and nothing is
  // placed while that position stands; a volume of ours keeps its protection
  // (the upkeep goes on). A side left with nothing of ours leaves the plan,
  // and with no side left the plan ends in the safety lock. Nothing when no
  // side of the plan stands against the user's position; else whether the
  // tick ends here.
  std::optional<bool> levels_against_user_position(const OwnedMartingaleView& view) {
    if (!c.state_.smart_enabled || !fnd::is_json_true(fnd::field(view.raw, "one_way"))) return std::nullopt;
    Json& plan = *c.state_.martingale_plan;
    if (!plan["sides"].is_object()) return std::nullopt;
    std::vector<std::string> against;
    double users = 0.0;
    for (const char* side : {"LONG", "SHORT"}) {
      if (!plan["sides"].contains(side)) continue;
      const double opposite = fnd::finite_or(
          fnd::field(view.raw, std::string(side) == "LONG" ? "short_foreign_volume" : "long_foreign_volume"), 0.0);
      if (!(opposite > 0)) continue;
      against.emplace_back(side);
      users = std::max(users, opposite);
    }
    if (against.empty()) return std::nullopt;
    hold_placements = true;
    const std::string session = account.bridge_session;
    std::string pending;
    bool took_back = false;
    for (const std::string& side : against) {
      const venues::MartingaleSideView counts = view.side(side);
      if (counts.orders > 0) {
        std::string refused;
        try {
          const venues::BridgeAck ack = c.bridge_->cancel_martingale_pending(session, c.own_side_args(side, *s));
          if (!ack.succeeded()) refused = ack.detail().empty() ? "未确认" : ack.detail();
        } catch (const std::exception& e) {
          refused = e.what();
        }
        if (!refused.empty()) {
          pending = refused;
          continue;
        }
        took_back = true;
      }
      if (counts.positions == 0) plan["sides"].erase(side);
    }
    const std::string opposite_side = against.front() == "LONG" ? "SHORT" : "LONG";
    const std::string why = fmt::format("检测到非本策略的{}持仓{:g}，单向持仓下本策略{}挂单会与其成交并反手", opposite_side,
                                        users, fnd::join(against, "/"));
    if (!pending.empty()) {
      c.state_.message = why + "，撤销本策略挂单尚未确认，下一轮重试：" + pending;
      return true;
    }
    if (took_back) c.logger_->warn("Exchange martingale levels taken back beside a position that is not ours");
    if (plan["sides"].empty()) {
      c.end_plan_locked();
      c.state_.smart_enabled = false;
      c.state_.mode = mode::kSafetyLock;
      c.state_.next_analysis_at = now + kSafetyLockRetry;
      c.state_.message = why + "，已撤销本策略挂单并停止自动挂单；该持仓结束后重新开启智能交易即可恢复";
      return true;
    }
    c.state_.message = why + "，已撤销本策略挂单，该持仓存在期间不再挂单，本策略已成交数量的止盈止损照常维护";
    return false;
  }

  static std::string ownership_note(const OwnedMartingaleView& view) {
    std::vector<std::string> sides;
    for (const char* side : {"long", "short"}) {
      const std::string p = side;
      const double users = fnd::finite_or(fnd::field(view.raw, p + "_foreign_volume"), 0.0);
      if (!(users > 0)) continue;
      const double ours = fnd::finite_or(fnd::field(view.raw, p + "_volume"), 0.0);
      sides.push_back(fmt::format("{}本策略{:g}、非本策略{:g}", fnd::ascii_upper(p), ours, users));
    }
    return "交易所品种上有非本策略持仓（" + fnd::join(sides, "；") +
           "）：本策略只维护自己的持仓和挂单，止盈止损只覆盖本策略数量，不会平仓、修改或保护非本策略持仓";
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
      } catch (const std::exception& e) {
        // An exchange's connect refuses with the venue's own errors.
        if (s->martingale_venue != "exchange") throw;
        start_error = e.what();
      }
    }
    // A running exit keeps its mode: it goes on once the bridge is back.
    if (!c.state_.exit_active()) {
      c.state_.mode = mode::kBridgeWait;
      c.state_.next_analysis_at = now + kBridgeWaitRetry;
      if (s->martingale_venue == "exchange") {
        c.state_.message = venue_wait_text(start_error);
      } else {
        c.state_.message = start_error.empty() ? "AI挂单模式正在打开MT5并等待桥接和经纪商实时价格；就绪后自动分析"
                                               : "AI挂单模式无法启动MT5：" + start_error;
      }
    }
  }

  // On an exchange there is no terminal: the wait is for the venue's first
  // read, or for a venue that stopped answering.
  std::string venue_wait_text(const std::string& connect_error) const {
    const std::string venue =
        account.server.empty() ? std::string("交易所") : account.server == "BINANCE" ? "Binance" : account.server;
    if (!connect_error.empty()) return "AI挂单模式无法连接" + venue + "：" + connect_error;
    if (account.timestamp <= 0) return "AI挂单模式正在读取" + venue + "账户和实时价格；就绪后自动分析";
    return venue + "账户暂时无法读取（网络或交易所故障），现有挂单和持仓留在交易所；恢复后自动继续监控和分析";
  }

  void monitor_ladder() {
    if (!c.ladder_mode() || !account.online || !c.state_.smart_enabled) return;
    // A failing supervision must not keep the exit lines and the save from running.
    try {
      c._monitor_ai_martingale(account, in_session && !hold_placements);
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
    if (c.runtime_mode_ != "hybrid" && st.smart_enabled && in_session && ready && !hold_placements && !st.exit_active() &&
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
  // The tick runs on its caller's thread, for this engine: once the stop is
  // asked it ends at the first call it cannot begin, with nothing more sent.
  const foundation::StopScope bound(workers_.stop_token());
  std::lock_guard guard(lock_);
  try {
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
  } catch (const foundation::StopRequested&) {
    // Stopping: the state stays as the last save left it; stop() saves its own.
  }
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

}  // namespace qv::martingale
