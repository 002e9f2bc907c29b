// The trader's controls: enable and disable, analysis-only, the profile and
// frequency switches, the resets, the safe close of the trader's own trades,
// and the status the window shows.
#include "pure_ai/engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/error_details.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "pure_ai/profiles.h"
#include "rules/lifecycle_risk.h"
#include "rules/trade_lifecycle.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai {
using foundation::Error;
using venues::AccountState;

namespace {

// A missing or non-finite field reads as 0, which is why callers test for values above 0 before
// they trust a price or time.
double view_number(const Json& view, const char* key) {
  return foundation::finite_or(foundation::field(view, key), 0.0);
}

}  // namespace

// ---------------------------------------------------------------- controls

void PureAIEngine::enable() {
  const foundation::StopScope bound(workers_.stop_token());  // a control runs on the caller's thread, for this engine
  // Held to the end of the control, bridge wait included, so that controls taking this lock run
  // one after another and cannot interleave their steps.
  std::lock_guard engine(lock_);
  if (settings()->pure_ai_venue != "mt5") {
    throw Error("交易所执行器尚未完成启动自检，已安全阻止开启；不会误用MT5执行");
  }
  _open_mt5();
  const AccountState account = _wait_bridge();
  if (foundation::trim(account.login).empty()) {
    // Without a login no scope can be bound, and the state would land in the
    // pre-scope folders of another account.
    throw Error("MT5账户未登录，交易员模式无法绑定账户，已拒绝启动");
  }
  // The scope is bound before the account is remembered and the safety lock reconciled, so both of
  // those steps work on the state that belongs to this login.
  _activate_scope(ScopeAccount::of(account));
  with_state([&](PureAIState&) { last_account_ = account; });
  // Reconciling may or may not release the lock, so the status is read again afterwards; the
  // second part of the result is the reason shown when it still holds.
  const auto reconciled = _reconcile_safety_lock(account);
  if (status().safety_locked) {
    throw Error(fmt::format("交易员模式仍处于安全锁定：{}", reconciled.second));
  }
  const auto counts = own_counts(_state_for_origin(account));
  const long long positions = counts.first, orders = counts.second;
  // Positions and orders are counted separately: with multiple positions off, one position plus
  // one order passes, while two of either kind is refused.
  if (!multi_enabled(*settings()) && (positions > 1 || orders > 1)) {
    throw Error("检测到多个交易员模式仓位或挂单；关闭多仓位时已拒绝启动");
  }
  // The account totals must equal the trader's own counts. With two positions on the account and
  // one of them its own, the other is foreign and enabling is refused.
  if (account.positions != positions || account.orders != orders) {
    throw Error("账户存在手工单、马丁EA或其他程序的仓位/挂单；交易员模式要求独占交易账户");
  }
  const bool analysis_only = settings()->analysis_only;
  with_state([&](PureAIState& st) {
    st.enabled = true;
    st.mode = mode::ANALYZING;
    st.message = analysis_only ? "只看分析已开启：MT5保持运行，但不会下单"
                               : "交易员模式智能交易已开启，立即分析";
    // Zero means due at once; display_status also shows it as 0 seconds to wait.
    st.next_analysis_at = 0.0;
  });
  _save();
}

void PureAIEngine::disable() {
  std::lock_guard engine(lock_);
  // The switch goes off before the account is read, so even a failed read leaves the engine
  // disabled in memory.
  with_state([](PureAIState& st) {
    st.enabled = false;
    st.scalp_trigger = nullptr;
  });
  const AccountState account = fresh_state();
  // The hybrid executor owns the hybrid sub-view, not the trader's trades.
  const auto counts = own_counts(_state_for_origin(account, scope_mode_ == "hybrid" ? "hybrid" : ""));
  const long long positions = counts.first, orders = counts.second;
  const bool owns = positions > 0 || orders > 0;
  with_state([&](PureAIState& st) {
    // The trade records are dropped only when the account is online and shows nothing owned. An
    // offline account proves nothing about open trades, so everything is kept for later
    // monitoring.
    if (account.online && !owns) {
      st.pending = nullptr;
      st.position_opened_at.reset();
      st.price_alert = nullptr;
      st.scalp_trigger = nullptr;
      st.last_plan = nullptr;
      st.next_analysis_at = 0.0;
    }
    // A position outranks an order: with one position and two orders the mode is position
    // monitoring.
    st.mode = positions > 0 ? mode::MONITORING_POSITION
              : orders > 0  ? mode::MONITORING_ORDER
                            : mode::IDLE;
    st.message = owns ? "已停止新交易；已有交易员模式仓位/挂单仍由保护单和AI4管理"
                      : "交易员模式智能交易已关闭，当前没有Quorvantis持仓或挂单";
  });
  _save();
}

// The parameter is separate from the engine's own enabled flag, which stays as it was. That flag
// decides where switching off leads: back to analysing if the engine is on, otherwise to idle. A
// pending record also survives the switch; only the scalp trigger is dropped, and only when
// turning on.
void PureAIEngine::set_analysis_only(bool enabled) {
  std::lock_guard engine(lock_);
  config_->update([&](foundation::Config& c) { c.analysis_only = enabled; });
  with_state([&](PureAIState& st) {
    if (enabled) st.scalp_trigger = nullptr;
    st.mode = enabled ? mode::ANALYSIS_ONLY : (st.enabled ? mode::ANALYZING : mode::IDLE);
    st.message = enabled ? "只看分析已开启：MT5可获取行情，但所有下单、改单和平仓命令均被禁止"
                         : "只看分析已关闭：恢复正常执行逻辑";
    st.next_analysis_at = 0.0;
  });
  _save();
}

void PureAIEngine::switch_timeframe_profile(const std::string& profile) {
  std::lock_guard engine(lock_);
  const AccountState account = bridge_->read_state();
  const auto counts = own_counts(_state_for_origin(account));
  const long long positions = counts.first, orders = counts.second;
  // The pending record is checked besides the broker's counts, because it can exist while the
  // account view shows no order for it.
  const bool pending = !status().pending.is_null();
  if (positions > 0 || orders > 0 || pending) {
    throw Error("交易员模式仍有持仓或挂单，请先结束该笔交易再切换时间框架");
  }
  // The profile is changed before the scope is activated, and the clearing comes last, so it acts
  // on the state in force after the activation. Plans, triggers and AI results made for the
  // previous timeframe must not steer the next analysis.
  config_->update([&](foundation::Config& c) { c.pure_ai_timeframe_profile = profile; });
  _activate_scope(ScopeAccount::of(account));
  const std::string name = profile_name(profile_key(*settings()));
  with_state([&](PureAIState& st) {
    st.last_plan = nullptr;
    st.price_alert = nullptr;
    st.scalp_trigger = nullptr;
    st.pending = nullptr;
    st.last_ai = Json::object();
    st.last_ai_times = Json::object();
    // Changed inside with_state because display_status reads it there; while it is false and no
    // trade, pending record or trigger exists, an old plan is not shown.
    session_has_analysis_ = false;
    st.next_analysis_at = 0.0;
    st.mode = st.enabled ? mode::ANALYZING : mode::IDLE;
    st.message = fmt::format("已切换为{}，上一时间框架策略已清除，将重新分析", name);
  });
  _save();
}

void PureAIEngine::apply_frequency_change() {
  std::lock_guard engine(lock_);
  const PureAIState current = status();
  // Does nothing, without an error, when the engine is off or a trade is pending, waiting for its
  // trigger or open, so a running trade keeps its schedule. Otherwise only the price alert and the
  // wait are cleared; unlike a timeframe switch, the last plan stays.
  if (!current.enabled || !current.pending.is_null() || !current.scalp_trigger.is_null() ||
      current.position_opened_at) {
    return;
  }
  const Json profile = timeframe_profile(*settings());
  const std::string label =
      foundation::to_text(foundation::field(foundation::field(profile, "trade_frequency"), "label"));
  with_state([&](PureAIState& st) {
    st.price_alert = nullptr;
    st.next_analysis_at = 0.0;
    st.mode = mode::ANALYZING;
    st.message = fmt::format("交易频率已切换为{}，正在按当前时间框架重新分析", label);
  });
  _save();
}

void PureAIEngine::retry_analysis_now() {
  std::lock_guard engine(lock_);
  with_state([](PureAIState& st) {
    // The wait is cleared even when the engine is off, but the mode changes only when it is on, so
    // a retry cannot make a disabled engine look active.
    st.next_analysis_at = 0.0;
    if (st.enabled) st.mode = mode::ANALYZING;
  });
  _save();
}

void PureAIEngine::reset_temporary_state() {
  std::lock_guard engine(lock_);
  const AccountState account = fresh_state();
  // These are account-wide totals, not the trader's own counts, so a manual trade blocks the reset
  // too.
  if (!account.online || account.positions > 0 || account.orders > 0) {
    throw Error("只有桥接在线且账户完全空仓时才能重置临时状态");
  }
  with_state([&](PureAIState& st) {
    st.pending = nullptr;
    st.position_opened_at.reset();
    st.price_alert = nullptr;
    st.next_analysis_at = 0.0;
    // A safety lock survives the reset, and its mode is left in place so the window does not show
    // a locked engine as analysing or idle.
    if (!st.safety_locked) st.mode = st.enabled ? mode::ANALYZING : mode::IDLE;
    flat_confirmations_ = 0;
    execution_sync_until_ = 0.0;
  });
  _save();
}

// Sends the close, then believes only a view that shows no own position or order. Until such a
// view exists the lifecycle stays open and the method returns normally in the exit-sync mode with
// a retry time, so returning does not mean the trade is closed. A refusal or failed command
// throws. Once flat, the trade record is finished first, then the state is cleared, then the
// engine either resumes or stops.
void PureAIEngine::safe_close(bool disable_engine, std::optional<std::string> close_reason,
                              const std::string& strategy_origin) {
  const foundation::StopScope bound(workers_.stop_token());
  std::lock_guard engine(lock_);
  // Refused before anything is recorded: the trade stays as it is.
  refuse_in_analysis_only(venues::bridge_command::kTraderClose);
  // Taken before the state is changed below; it later decides whether analysis resumes after the
  // close.
  const bool stay_enabled = status().enabled && !disable_engine;
  const AccountState account = _wait_bridge();
  // The view before the close is kept because the one afterwards may lack the closing deal or a
  // usable price.
  const Json before = _state_for_origin(account, strategy_origin);
  // An explicit reason wins; without one, disabling the engine marks a manual close, and anything
  // else an AI or holding-time close.
  const std::string reason = close_reason ? *close_reason
                             : disable_engine ? "manual_safe_close"
                                              : "ai_or_max_holding_close";
  const auto journal = lifecycle();
  // The request is journaled before the command goes out, so an attempt that gets no answer still
  // leaves a trace. The returned id ties the acknowledgement to this request.
  const std::string request_id = journal->bridge_request(
      "close", Json{{"reason", reason}, {"strategy_origin", strategy_origin}});
  with_state([&](PureAIState& st) {
    if (disable_engine) st.enabled = false;
    st.mode = mode::EXITING;
  });
  const venues::BridgeAck ack =
      _command_for_origin(venues::bridge_command::kTraderClose, account, strategy_origin);
  journal->bridge_ack("close", ack.raw, request_id);
  if (!ack.succeeded()) {
    const std::string detail = ack.detail();
    throw Error(detail.empty() ? "MT5平仓命令未获确认" : detail);
  }

  // The result is taken from a fresh account read if it is online, otherwise from the view carried
  // by the acknowledgement. With neither there is no proof of the outcome, so the check is put
  // off: at clock time 1000 the retry is due at 1010.
  const AccountState fresh = bridge_->read_fresh_state();
  Json after;
  if (fresh.online) {
    after = _state_for_origin(fresh, strategy_origin);
  } else if (ack.pure_ai) {
    after = _ack_state_for_origin(ack, strategy_origin);
  } else {
    const double retry = clock_.now() + 10.0;
    with_state([&](PureAIState& st) {
      st.mode = mode::EXIT_SYNC;
      st.next_analysis_at = retry;
      st.message = std::string("平仓命令已获桥接确认，正在等待MT5最终状态复核，10秒后重试：") +
                   foundation::explain_error(Error("MT5桥接未上线"), "MT5平仓复核");
    });
    _save();
    return;
  }
  const auto counts = own_counts(after);
  const long long positions = counts.first, orders = counts.second;
  // The acknowledgement alone does not settle it: while anything of this origin remains, the
  // lifecycle is not finished and the pending record is not cleared.
  if (positions > 0 || orders > 0) {
    const double retry = clock_.now() + 10.0;
    with_state([&](PureAIState& st) {
      st.mode = mode::EXIT_SYNC;
      st.next_analysis_at = retry;
      st.message = "平仓命令已获桥接确认，但MT5仍报告本策略持仓或挂单；保留生命周期并在10秒后复核";
    });
    _save();
    return;
  }
  // The closing deal, as the service reports it, finishes the trade record.
  Json closed_view = after;
  const Json& closed_info = foundation::field(after, "last_closed");
  // Without a reported closing deal, the one known before the command is used. It is written to
  // the copy, so the view read after the close stays unchanged.
  if (!closed_info.is_object() || closed_info.empty()) {
    closed_view["last_closed"] = foundation::field(before, "last_closed");
  }
  // A flat view may have no price or report 0, so the last price from before the close stands in
  // for it.
  if (foundation::field(closed_view, "current_price").is_null() ||
      view_number(closed_view, "current_price") <= 0) {
    closed_view["current_price"] = foundation::field(before, "current_price");
  }
  // Reached only once the view is flat, and run before the pending record and opening time are
  // cleared below.
  const Json finished = _finish_lifecycle(closed_view, reason);
  with_state([](PureAIState& st) {
    st.mode = mode::IDLE;
    st.pending = nullptr;
    st.scalp_trigger = nullptr;
    st.position_opened_at.reset();
    // A confirmed flat result also releases the safety lock.
    st.safety_locked = false;
    st.message = "交易员模式仓位与挂单已清理；MT5保持开启";
  });
  // The cleared trade is saved before the session lookup and the next schedule, so a failure there
  // cannot bring the finished trade back from the saved state.
  _save();
  if (stay_enabled) {
    const bool in_session = _in_trading_session();
    // Inside the trading session analysis is due at once; outside it the engine stays enabled and
    // waits for the next session start.
    const double next = in_session ? 0.0 : _next_session_start();
    with_state([&](PureAIState& st) {
      st.enabled = true;
      st.mode = in_session ? mode::ANALYZING : mode::SESSION_WAIT;
      st.next_analysis_at = next;
      st.message = in_session
                       ? "本笔交易已结束，智能交易保持开启，立即准备下一轮分析"
                       : "本笔交易已结束，智能交易保持开启；当前处于时间过滤区间，届时自动恢复分析";
    });
  } else {
    with_state([](PureAIState& st) {
      st.next_analysis_at = 0.0;
      st.message = "交易员模式仓位与挂单已清理，MT5保持开启，智能交易已人工关闭";
    });
  }
  _save();
  // The review needs a finished trade record and is skipped when the close also switched the
  // engine off.
  if (!finished.is_null() && !disable_engine) _review_async();
}

void PureAIEngine::clear_display_history() {
  const auto last = last_account();
  // The last known account is preferred, and the bridge is asked only when none has been seen yet.
  const AccountState account = last ? *last : bridge_->read_state();
  const auto counts = own_counts(_state_for_origin(account));
  const long long positions = counts.first, orders = counts.second;
  if (positions > 0 || orders > 0) {
    throw Error("MT5仍有交易员模式持仓或挂单，只能清除历史显示，不能隐藏真实交易状态");
  }
  with_state([&](PureAIState& st) {
    st.last_plan = nullptr;
    st.scalp_trigger = nullptr;
    st.last_ai = Json::object();
    st.last_ai_times = Json::object();
    recent_pending_lifecycle_ = Json::array();
    session_has_analysis_ = false;
    // While the engine is on, its mode and message describe running work and are left alone. The
    // pending record is never cleared here, because it belongs to a trade and not to the display.
    if (!st.enabled) {
      st.mode = mode::IDLE;
      st.message = "本次界面历史状态已清除；日志文件仍保留";
    }
  });
  _save();
}

PureAIState PureAIEngine::status() const {
  // Returns a copy made under the lock. Callers hold a snapshot that does not follow later
  // changes, so a control that needs the current value calls this again.
  std::lock_guard guard(state_mutex_);
  return state_;
}

TraderDisplayStatus PureAIEngine::display_status(const std::optional<AccountState>& given) {
  AccountState account;
  if (given) {
    account = *given;
  } else if (auto last = last_account()) {
    account = *last;
  } else {
    account = bridge_->read_state();
  }
  const Json view = _state_for_origin(account);
  const auto counts = own_counts(view);
  const long long positions = counts.first, orders = counts.second;
  PureAIState st;
  bool analysed = false;
  // The state and the analysis flag are copied in one step so they describe the same moment;
  // everything below works on these copies.
  with_state([&](PureAIState& s) {
    st = s;
    analysed = session_has_analysis_;
  });
  // An old plan is shown only after an analysis in this session or while something is live.
  // Otherwise the plan below is an empty object and its fields come out empty.
  const bool show_history = analysed || positions > 0 || orders > 0 || !st.pending.is_null() ||
                            !st.scalp_trigger.is_null();
  const Json plan = show_history && st.last_plan.is_object() ? st.last_plan : Json::object();
  const double now = clock_.now();
  auto text = [](const Json& obj, const char* key) {
    return foundation::to_text(foundation::field(obj, key));
  };
  Json out = Json::object();
  out["mode"] = st.mode;
  out["reason"] = st.message;
  out["action"] = text(plan, "action");
  out["entry_type"] = text(plan, "entry_type");
  // Fractions are cut off and past times become 0: due at 1010.0 with the clock at 1000.6 gives 9
  // seconds.
  out["next_seconds"] =
      st.next_analysis_at == 0.0
          ? 0LL
          : std::max<long long>(0, static_cast<long long>(st.next_analysis_at - now));
  out["show_history"] = show_history;
  auto remaining_until = [&](double deadline) {
    return std::max<long long>(0, static_cast<long long>(deadline - now));
  };
  // Returns the first key that holds a finite number, or null when none does. So entry_price is
  // used before trigger_price, and the window can tell a missing price from 0.
  auto plan_number = [](const Json& p, std::initializer_list<const char*> keys) -> Json {
    for (const char* key : keys) {
      if (auto v = foundation::read_finite(foundation::field(p, key))) return *v;
    }
    return nullptr;
  };
  // The cases run from the most certain to the least: an open position, a broker order, a pending
  // record the broker does not show, a local trigger, then nothing. Only the first that applies is
  // reported.
  if (positions > 0) {
    out["kind"] = "position";
    out["side"] = text(view, "side");
    out["entry_price"] = view_number(view, "entry_price");
    out["current_price"] = view_number(view, "current_price");
    out["stop_loss"] = view_number(view, "stop_loss");
    out["take_profit"] = view_number(view, "take_profit");
    out["floating_profit"] = view_number(view, "floating_profit");
    // The broker reports the open time in its own wall clock.
    const double opened =
        st.position_opened_at
            ? *st.position_opened_at
            : (view_number(view, "position_time") > 0
                   ? rules::normalize_mt5_timestamp(
                         foundation::field(view, "position_time"), clock_,
                         rules::Mt5TimestampOptions{foundation::field(view, "broker_time"),
                                                    foundation::field(view, "utc_time")})
                   : 0.0);
    const double holding =
        foundation::finite_or(foundation::field(timeframe_profile(*settings()), "max_holding_minutes"), 0) * 60.0;
    // With a 30 minute limit, a position opened at 1000 and a clock at 1600, 1000 + 1800 - 1600
    // leaves 1200 seconds.
    out["remaining_seconds"] = opened > 0 ? remaining_until(opened + holding) : 0LL;
  } else if (orders > 0) {
    const std::string type = text(view, "order_type");
    out["kind"] = "pending";
    // LIMIT is tested first, so a type containing both words, such as BUY_STOP_LIMIT, is shown as
    // LIMIT. A type with neither falls back to the plan.
    out["entry_type"] = foundation::contains(type, "LIMIT")  ? std::string("LIMIT")
                        : foundation::contains(type, "STOP") ? std::string("STOP_MARKET")
                                                             : text(plan, "entry_type");
    out["side"] = text(view, "side").empty() ? text(plan, "side") : text(view, "side");
    const double order_price = view_number(view, "order_price");
    // The broker's figure is used when above 0, otherwise the plan's; the stop and target below
    // follow the same rule.
    out["entry_price"] = order_price > 0 ? Json(order_price)
                                         : plan_number(plan, {"entry_price", "trigger_price"});
    const double sl = view_number(view, "stop_loss"), tp = view_number(view, "take_profit");
    out["stop_loss"] = sl > 0 ? Json(sl) : plan_number(plan, {"stop_price"});
    out["take_profit"] = tp > 0 ? Json(tp) : plan_number(plan, {"take_profit_price"});
    const Json expires = foundation::field(st.pending, "expires_at");
    // No expiry gives 0, and so does an unreadable one, since it falls back to the current time.
    out["remaining_seconds"] =
        expires.is_null() ? 0LL : remaining_until(foundation::finite_or(expires, now));
  } else if (!st.pending.is_null()) {
    const Json& pending_plan = foundation::field(st.pending, "plan");
    // The plan stored with the pending record is preferred, because the last plan may have been
    // replaced since.
    const Json source = pending_plan.is_object() ? pending_plan : plan;
    out["kind"] = "pending_sync";
    out["side"] = text(source, "side");
    out["entry_type"] = text(source, "entry_type");
    out["entry_price"] = plan_number(source, {"entry_price", "trigger_price"});
    out["stop_loss"] = plan_number(source, {"stop_price"});
    out["take_profit"] = plan_number(source, {"take_profit_price"});
    const Json expires = foundation::field(st.pending, "expires_at");
    out["remaining_seconds"] =
        expires.is_null() ? 0LL : remaining_until(foundation::finite_or(expires, now));
  } else if (!st.scalp_trigger.is_null()) {
    out["kind"] = "scalp_confirmation";
    out["side"] = text(st.scalp_trigger, "side");
    out["entry_type"] = "本地确认后市价";
    Json waiting = nullptr;
    const Json& candidates = foundation::field(st.scalp_trigger, "candidates");
    if (candidates.is_array()) {
      // The first candidate still waiting supplies the prices; if none is waiting, they are null,
      // while the side and countdown still come from the trigger.
      for (const auto& c : candidates) {
        if (text(c, "status") == "WAITING") {
          waiting = c;
          break;
        }
      }
    }
    out["entry_price"] = waiting.is_null() ? Json(nullptr) : plan_number(waiting, {"entry_price", "trigger_price"});
    out["stop_loss"] = waiting.is_null() ? Json(nullptr) : plan_number(waiting, {"stop_price"});
    out["take_profit"] = waiting.is_null() ? Json(nullptr) : plan_number(waiting, {"take_profit_price"});
    out["remaining_seconds"] =
        remaining_until(foundation::finite_or(foundation::field(st.scalp_trigger, "expires_at"), now));
  } else {
    // Both waiting modes share one label; any other mode without a trade, pending record or
    // trigger is shown as flat.
    out["kind"] = st.mode == mode::WAITING || st.mode == mode::FREQUENCY_WAIT ? "waiting" : "flat";
  }
  return out;
}

}  // namespace qv::pure_ai
