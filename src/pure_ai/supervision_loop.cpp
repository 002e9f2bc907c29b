// Supervision of the trader's own trades: the safety lock and the recovery of
// a trade from the bridge, the loop's failure handling, and the loop's branches
// for an open position, a waiting order and a flat account.
//
// Every cancel or change sent to the bridge whose acknowledgement never came
// is read back from a fresh bridge state before anything is resent or given up:
// the command may still have run. Only the origin's own view is ever acted on.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/clock.h"
#include "foundation/error_details.h"
#include "foundation/maintenance.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "pure_ai/engine.h"
#include "pure_ai/pricing.h"
#include "pure_ai/profiles.h"
#include "pure_ai/supervision.h"
#include "pure_ai/supervision_parts.h"
#include "rules/frequency.h"
#include "rules/lifecycle_record.h"
#include "rules/models.h"
#include "rules/pending_guard.h"
#include "rules/trade_lifecycle.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai {
using foundation::Error;
using foundation::field;
using venues::AccountState;
using namespace supervision_parts;

// ---------------------------------------------------------------- safety lock and recovery

std::pair<bool, std::string> PureAIEngine::_reconcile_safety_lock(const AccountState& account) {
  // One snapshot is taken for the lock check and every later write goes through with_state. The
  // return pair is true only when the lock was lifted here; an account that was not locked also
  // gives false.
  const PureAIState current = status();
  if (!current.safety_locked) return {false, "未锁定"};
  // Writes and saves only when the mode or text differs, so a lock re-checked pass after pass with
  // the same finding does not rewrite the state file.
  auto set_if_changed = [&](const std::string& message) {
    const bool changed = with_state([&](PureAIState& st) {
      if (st.mode == mode::SAFETY_LOCK && st.message == message) return false;
      st.mode = mode::SAFETY_LOCK;
      st.message = message;
      return true;
    });
    if (changed) _save();
  };
  if (!account.online) {
    set_if_changed("安全锁定：MT5桥接离线，无法确认仓位与挂单是否已清空");
    return {false, "MT5桥接离线，无法完成安全复核"};
  }
  // The trader-owned view for both instances: the lock guards the whole trader family.
  const Json view = _state_for_origin(account);
  const auto own = counts_of(view);
  // Whole-account counts, whoever opened the trades. They are compared with the trader's own
  // counts below, and a difference means something foreign is on the account.
  const long long total_positions = std::max<long long>(0, account.positions);
  const long long total_orders = std::max<long long>(0, account.orders);
  // Recovery needs the account to hold exactly one thing and that thing to be the trader's own.
  // Totals 1/0 with own 1/0 recover the position. Totals 2/0 with own 1/0, or one own position
  // plus one own order, fall through and stay locked.
  if (total_positions == own.first && total_orders == own.second && own.first + own.second == 1) {
    if (own.second == 1) {
      // Passed save=false because the single save below covers both recovery paths.
      _recover_pending_from_mt5(view, false);
    } else {
      const double opened = _mt5_position_time(view);
      with_state([&](PureAIState& st) {
        st.position_opened_at = opened;
        st.pending = nullptr;
        st.mode = mode::POSITION_OPEN;
        st.message = "已从MT5恢复交易员模式持仓管理";
        // Zero lies before any clock time, so the next comparison with now finds a review due at
        // once.
        st.next_analysis_at = 0.0;
      });
    }
    // The order path has already cleared the flag inside the recovery; the position path relies on
    // this line.
    with_state([](PureAIState& st) { st.safety_locked = false; });
    _save();
    logger_->warn("Recovered bridge-identified pure AI trade and cleared stale safety lock");
    return {true, "已恢复交易员模式交易状态"};
  }
  // The lock lifts by itself only when both the account's totals and the trader's own counts are
  // zero. A disabled engine is unlocked too, but goes to IDLE instead of ANALYZING.
  if (total_positions == 0 && total_orders == 0 && own.first == 0 && own.second == 0) {
    const int minutes = _safety_retry_minutes();
    with_state([&](PureAIState& st) {
      st.safety_locked = false;
      st.pending = nullptr;
      st.position_opened_at.reset();
      st.mode = st.enabled ? mode::ANALYZING : mode::IDLE;
      st.next_analysis_at = 0.0;
      st.message =
          st.enabled
              ? fmt::format("{}分钟安全暂停结束，自检确认MT5账户可交易，正在自动重新分析", minutes)
              : "安全自检通过：MT5仓位与挂单均为0";
    });
    logger_->info("Pure AI safety lock auto-cleared after flat-account verification");
    _save();
    return {true, "安全锁定已自动解除"};
  }
  // The reason lists each non-zero count. With 2 positions and 1 order on the account, of which 1
  // position is the trader's, it names three items: 2 positions, 1 order, and 1 trader position
  // among them.
  std::vector<std::string> parts;
  if (total_positions) parts.push_back(fmt::format("MT5仍有{}个仓位", total_positions));
  if (total_orders) parts.push_back(fmt::format("MT5仍有{}个挂单", total_orders));
  if (own.first) parts.push_back(fmt::format("其中交易员模式仓位{}个", own.first));
  if (own.second) parts.push_back(fmt::format("其中交易员模式挂单{}个", own.second));
  std::string reason;
  for (const auto& part : parts) reason += (reason.empty() ? "" : "，") + part;
  if (reason.empty()) reason = "账户状态尚未确认";
  set_if_changed("安全锁定未解除：" + reason + "。清空后保持桥接在线，程序会自动复核");
  return {false, reason};
}

// Rebuilds the pending record for an order the bridge reports but the state does not hold. Values
// come from the bridge view first and from the last plan where the view has none. It also clears
// the safety lock, so a caller must have established that the order is the trader's own.
void PureAIEngine::_recover_pending_from_mt5(const Json& pure, bool save,
                                             const std::string& origin) {
  const auto s = settings();
  const Json profile = timeframe_profile(*s);
  const PureAIState current = status();
  Json plan = current.last_plan.is_object() ? current.last_plan : Json::object();
  const std::string order_type = text_of(pure, "order_type");
  // LIMIT is tested before STOP, so a type holding both words, such as BUY_STOP_LIMIT, becomes
  // LIMIT, while BUY_STOP becomes STOP_MARKET. With neither word the plan's type stands, and LIMIT
  // is the last resort.
  std::string entry_type = foundation::contains(order_type, "LIMIT")  ? "LIMIT"
                           : foundation::contains(order_type, "STOP") ? "STOP_MARKET"
                                                                      : text_of(plan, "entry_type");
  if (entry_type.empty()) entry_type = "LIMIT";
  std::string side = text_of(pure, "side");
  if (side.empty()) side = text_of(plan, "side");
  // The broker's order price wins over the plan's entry price, and that over the trigger price.
  // Zero or less counts as absent at each step.
  double entry = number_of(pure, "order_price", 0.0);
  if (entry <= 0.0) entry = number_of(plan, "entry_price", 0.0);
  if (entry <= 0.0) entry = number_of(plan, "trigger_price", 0.0);
  plan["action"] = side == "LONG" ? "PLAN_LONG" : "PLAN_SHORT";
  plan["side"] = side;
  plan["entry_type"] = entry_type;
  plan["entry_price"] = entry;
  if (entry_type == "STOP_MARKET") plan["trigger_price"] = entry;
  // The view and the plan name the same two levels differently. A positive level at the broker
  // replaces the plan's; otherwise the plan's own value is kept, or 0 when it has none.
  for (auto [view_key, plan_key] :
       {std::pair{"stop_loss", "stop_price"}, std::pair{"take_profit", "take_profit_price"}}) {
    const double from_view = number_of(pure, view_key, 0.0);
    plan[plan_key] = from_view > 0 ? from_view : number_of(plan, plan_key, 0.0);
  }
  if (text_of(plan, "reason").empty()) plan["reason"] = "从MT5桥接恢复现有交易员模式挂单";
  // The floor of 1 also keeps the clamp below valid, since std::clamp needs its lower bound not to
  // exceed the upper.
  const long long max_pending =
      std::max<long long>(1, foundation::whole_or(field(profile, "max_pending_minutes"), 1));
  // Zero or a missing expires_minutes falls back to wait_minutes, then to 10. With no expiry,
  // wait_minutes 45 and a maximum of 30, the order waits 30 minutes and is reviewed after 15. With
  // expires_minutes 5 both are 5.
  long long waiting = foundation::whole_or(field(plan, "expires_minutes"), 0);
  if (waiting == 0) waiting = foundation::whole_or(field(plan, "wait_minutes"), 10);
  waiting = std::clamp<long long>(waiting, 1, max_pending);
  const long long review = std::min<long long>(15, waiting);
  // Stays null unless the plan carries both cancel bounds and they can be read; the order is then
  // recovered without a guard.
  Json guard = nullptr;
  const Json& band = field(plan, "pending_invalidation");
  if (band.is_object() && band.contains("cancel_if_below") && band.contains("cancel_if_above")) {
    try {
      const auto below = rules::read_decimal(band.at("cancel_if_below"));
      const auto above = rules::read_decimal(band.at("cancel_if_above"));
      if (below && above) {
        // The reference price handed over is the middle of the old band: bounds 100 and 110 give
        // 105. The recovered entry is passed beside it.
        guard = rules::normalize_pending_guard(plan, (*below + *above) / foundation::Decimal(2),
                                               foundation::Decimal::from_double(entry))
                    .to_json();
      }
    } catch (const std::exception&) {
      // A band that cannot be normalized costs only the guard, not the recovery of the order
      // itself.
      guard = nullptr;
    }
  }
  // An empty origin leaves whatever strategy_origin the last plan already had.
  if (!origin.empty()) plan["strategy_origin"] = origin;
  const double now = clock_.now();
  const double submitted =
      number_of(pure, "order_time", 0.0) > 0 ? number_of(pure, "order_time") : now;
  Json record = Json::object();
  record["submitted_at"] = submitted;
  // Both deadlines and the review count from the recovery, not from the broker's order time, which
  // is kept only in submitted_at. An order placed an hour ago still gets its full waiting time
  // from now.
  record["expires_at"] = now + waiting * 60.0;
  record["hard_expires_at"] = now + max_pending * 60.0;
  record["next_review_at"] = now + review * 60.0;
  record["ticket"] = field(pure, "order_ticket");
  record["extension_count"] = 0;
  record["plan"] = plan;
  record["pending_guard"] = guard;
  record["recovered_from_mt5"] = true;
  record["hybrid"] = origin == "hybrid";
  // Plan, pending record, lock and mode change in one with_state call, so a reader going through
  // it does not see the new record under the old mode. The flat count restarts because an order
  // has just been seen.
  with_state([&](PureAIState& st) {
    st.last_plan = plan;
    st.pending = record;
    st.safety_locked = false;
    st.mode = mode::ENTRY_PENDING;
    st.message = fmt::format("已从MT5恢复交易员模式挂单 #{}，继续按原计划管理",
                             text_of(pure, "order_ticket"));
    st.next_analysis_at = now + review * 60.0;
    flat_confirmations_ = 0;
    session_has_analysis_ = true;
  });
  _log("orders", Json{{"event", "pending_recovered_from_mt5"}, {"pure_ai", pure}, {"plan", plan}});
  if (save) _save();
}

// ---------------------------------------------------------------- the loop's failure handling

void PureAIEngine::_pass_failure(const std::exception& error) {
  // Turns an exception from a pass into a mode, a message and the time of the next try. The
  // explained text feeds the message and the plan-retry delay, while backoff_for receives the
  // exception itself to choose the row by type.
  const std::string explained = foundation::explain_error(error, "交易员模式循环");
  const int failures = with_state([&](PureAIState&) {
    // The count stops at 5, the upper end of the range backoff_for accepts, however long the
    // failures go on.
    cycle_failure_count_ = std::min(cycle_failure_count_ + 1, 5);
    return cycle_failure_count_;
  });
  const int plan_retry = _plan_validation_retry_seconds(*settings(), explained);
  const Backoff row = backoff_for(error, explained, failures, _safety_retry_minutes(), plan_retry);
  switch (row.level) {
    case Backoff::Level::kInfo:
      logger_->info("{}", row.log_line);
      break;
    case Backoff::Level::kWarn:
      logger_->warn("{}", row.log_line);
      break;
    case Backoff::Level::kError:
      logger_->error("{}", row.log_line);
      break;
  }
  const double next = clock_.now() + row.delay_seconds;
  with_state([&](PureAIState& st) {
    st.mode = row.mode;
    st.message = row.message;
    st.next_analysis_at = next;
  });
  // A failed save is only logged: the handler must not throw while dealing with another failure,
  // and the back-off already stands in memory.
  try {
    _save();
  } catch (const std::exception& e) {
    logger_->warn("Pure AI state not saved after a failed pass: {}", e.what());
  }
}

// ---------------------------------------------------------------- the loop's branches

void PureAIEngine::loop_maintenance(const AccountState& account, bool in_session) {
  (void)account;
  const auto s = settings();
  const double now = clock_.now();
  // The first pass prunes at once and later ones an hour apart. The time is noted before the
  // attempt, so a prune that throws is tried again after an hour and not on the next pass.
  if (!pruned_once_ || now - last_prune_at_ >= 3600.0) {
    pruned_once_ = true;
    last_prune_at_ = now;
    try {
      // The configured size limit is capped at 128, so a larger setting has no further effect
      // here.
      foundation::prune_files(log_root(), static_cast<int>(s->analysis_retention_days),
                              static_cast<int>(std::min<long long>(s->analysis_max_total_mb, 128)),
                              *logger_, clock_);
    } catch (const std::exception& e) {
      logger_->warn("Pure AI log pruning failed: {}", e.what());
    }
  }
  // The scan time is read through with_state and at least 300 seconds must have passed since it.
  // Outside the trading session no scan is started.
  if (in_session && now - with_state([&](PureAIState&) { return last_knowledge_scan_; }) >= 300.0) {
    _distill_user_knowledge_async();
  }
  // Shifts the clock by eight hours and keeps the hour of the day: at 22:30 UTC the sum is 30.5
  // hours, floored to 30, which modulo 24 gives 6.
  const double beijing_hour = std::fmod(std::floor((now + 8 * 3600.0) / 3600.0), 24.0);
  const std::string key = foundation::trading_day_key(now);
  // Check and mark happen in one with_state call, so the daily review starts at most once per day
  // key, even with passes seconds apart. Before 06:00 Beijing time nothing is marked and the
  // review stays open for later.
  const bool due = with_state([&](PureAIState&) {
    if (beijing_hour < 6 || last_daily_day_ == key) return false;
    last_daily_day_ = key;
    return true;
  });
  if (due) {
    // The previous trading day: the calendar day before the key.
    const auto parsed = foundation::parse_iso_time(key + "T12:00:00+08:00");
    if (parsed) {
      // The key was parsed at noon, so taking off 86400 seconds lands at noon of the day before,
      // well away from either midnight.
      _daily_review_async(foundation::format_time(*parsed - 86400.0, 8 * 3600, "%Y-%m-%d"));
    }
  }
}

// One pass over the account, in a fixed order of precedence: lock check, maintenance, price
// sample, then the switched-off, analysis-only and locked states, and last the branch for a
// position, an order or a flat account. The result tells the caller how long to pause.
PureAIEngine::PassPause PureAIEngine::supervise_pass(const AccountState& account) {
  const auto s = settings();
  double now = clock_.now();
  {
    const PureAIState current = status();
    // A running lock is re-checked only once its retry time has come. Without a lock the call
    // returns at once.
    if (!current.safety_locked || current.next_analysis_at <= now) _reconcile_safety_lock(account);
  }
  const bool in_session = _in_trading_session();
  loop_maintenance(account, in_session);

  // Each instance's own trades: the hybrid executor's are the hybrid sub-view.
  Json view = _state_for_origin(account, scope_mode_ == "hybrid" ? "hybrid" : "");
  const auto counts = counts_of(view);
  // The lifecycle price: the view's, else the account's mid.
  double price = number_of(view, "current_price", 0.0);
  // Needs both sides of the quote: bid 100 and ask 102 give 101. With one side missing the price
  // stays 0 and no sample is taken.
  if (price <= 0.0 && account.current_symbol_bid > 0 && account.current_symbol_ask > 0) {
    price = (account.current_symbol_bid + account.current_symbol_ask) / 2.0;
  }
  if (price > 0.0) {
    if (counts.first > 0) {
      // The adaptive exit samples the record again later in this pass: this
      // sample rides along with that write (the loop flushes what is left).
      const double t = clock_.now();
      lifecycle()->sample_unwritten(price, t);
      lifecycle()->observe_price(price, t, false);
    } else {
      lifecycle()->observe_price(price);
    }
  }
  // Seeing any own trade restarts the flat count, so the five confirmations in flat_branch must
  // come from consecutive passes.
  if (counts.first > 0 || counts.second > 0)
    with_state([&](PureAIState&) { flat_confirmations_ = 0; });
  // Read again after the lock check, which may have lifted the lock or recovered a trade; the
  // branches below must not decide on the earlier snapshot.
  const PureAIState current = status();
  now = clock_.now();

  // Leaves before every branch that could close or cancel, and only reports what is there. A
  // position takes precedence over an order in the displayed mode.
  if (!current.enabled) {
    with_state([&](PureAIState& st) {
      st.mode = counts.first > 0    ? mode::MONITORING_POSITION
                : counts.second > 0 ? mode::MONITORING_ORDER
                                    : mode::IDLE;
      st.message = "智能交易已关闭：仅显示仓位和挂单，不会平仓或撤单";
    });
    _save();
    return PassPause::kNormal;
  }
  // Placed ahead of the lock and the trade branches, so in this mode neither is reached, even with
  // a position or order on the account.
  if (s->analysis_only) {
    if (!in_session) {
      const double next = _next_session_start();
      with_state([&](PureAIState& st) {
        st.mode = mode::SESSION_WAIT;
        st.message = "只看分析：当前处于时间过滤区间，不调用AI；到交易时段自动恢复分析";
        st.next_analysis_at = next;
      });
    } else if (current.next_analysis_at > now) {
      with_state([&](PureAIState& st) {
        st.mode = mode::ANALYSIS_ONLY;
        st.message = "只看分析：等待下一轮预计决策刷新，不会下单、撤单或平仓";
      });
    } else {
      flat_due_analysis(account, in_session);
    }
    _save();
    return PassPause::kNormal;
  }
  if (current.safety_locked) {
    const int minutes = _safety_retry_minutes();
    with_state([&](PureAIState& st) {
      st.mode = mode::SAFETY_WAIT;
      // The retry time has passed and the check above did not lift the lock, so the next check
      // moves a full pause ahead. While the time still lies ahead, the countdown and any message
      // already set are kept.
      if (st.next_analysis_at <= now) {
        st.next_analysis_at = now + minutes * 60.0;
        st.message = fmt::format(
            "安全自检仍未通过；不会操作未知或缺少保护的订单，{}"
            "分钟后再次自动自检，智能交易保持开启",
            minutes);
      } else if (st.message.empty()) {
        st.message = fmt::format(
            "安全暂停期间不会开启新交易；{}分钟后自动自检并恢复分析，智能交易保持开启", minutes);
      }
    });
    _save();
    return PassPause::kNormal;
  }
  // Position before order: when both exist, position_branch also decides what happens to the
  // waiting orders.
  if (counts.first > 0) return position_branch(account, view);
  if (counts.second > 0) return order_branch(account, view);
  return flat_branch(account, view);
}

// Takes the view by value and copies the account, because watch_added_layers may replace both with
// a fresh read. Precedence after that: missing protection, exit signal, holding limit, then the
// review.
PureAIEngine::PassPause PureAIEngine::position_branch(const AccountState& account_in, Json view) {
  const auto s = settings();
  AccountState account = account_in;
  watch_added_layers(*s, account, view);
  // Counted anew, since adding a layer or an exit at the broker may have changed the numbers the
  // caller saw.
  auto counts = counts_of(view);
  if (counts.first == 0)
    return PassPause::kNormal;  // ended meanwhile: the flat branch concludes it
  // Orders beside an open position may stay only with layering on and a pending record that tracks
  // them; in any other case they are cancelled.
  if (counts.second > 0 && !(status().pending.is_object() && multi_enabled(*s))) {
    cancel_orders_left_after_fill(account);
  }
  // A position without broker protection is never touched: lock and wait.
  if (number_of(view, "stop_loss", 0.0) <= 0.0 || number_of(view, "take_profit", 0.0) <= 0.0) {
    lock_unprotected_position();
    return PassPause::kShort;
  }
  // Must run before the holding check, which relies on the open time adopted here.
  note_position_open(view);
  const std::string key = profile_key(*s);
  const Json signal = _adaptive_exit_signal(view, key);
  // An exit signal ends the pass, so neither the holding limit nor the review acts on a position
  // that has just been closed or changed.
  if (signal.is_object()) {
    follow_exit_signal(*s, account, view, signal, counts.first, key);
    return PassPause::kNone;
  }
  const Json profile = timeframe_profile(*s);
  const double holding = number_of(profile, "max_holding_minutes", 0.0) * 60.0;
  const auto opened = status().position_opened_at;
  // A limit of 0 or a missing one switches the check off, as does an unknown open time. With 90
  // minutes the position is closed from 5400 seconds on.
  if (holding > 0 && opened && clock_.now() - *opened >= holding) {
    safe_close(false);
    return PassPause::kNone;
  }
  review_position_when_due(account, view);
  return PassPause::kNormal;
}

// With layering on, the scalp watch and the pending order may add to the
// position; each step is followed by a fresh read of the account.
void PureAIEngine::watch_added_layers(const foundation::Config& s, AccountState& account, Json& view) {
  // Updates account and view in place, so the caller goes on with what the bridge reports after
  // each step. If the bridge is offline then, the exception ends the pass instead of letting it
  // continue on counts from before the command.
  const bool multi = multi_enabled(s);
  if (profile_key(s) == "scalp" && multi && status().scalp_trigger.is_object()) {
    // The watch may add a layer to the open position.
    _monitor_scalp_trigger(account);
    account = bridge_->read_state();
    if (!account.online) throw BridgeOfflineError("MT5桥接离线，无法复核持仓");
    view = _state_for_origin(account);
  }
  // The state is asked again here, as the scalp step above may have changed the pending record.
  if (status().pending.is_object() && multi) {
    _monitor_pending(account, view, _in_trading_session());
    account = bridge_->read_state();
    if (!account.online) throw BridgeOfflineError("MT5桥接离线，无法复核持仓");
    view = _state_for_origin(account);
  }
}

void PureAIEngine::cancel_orders_left_after_fill(const AccountState& account) {
  const CancelResult cancel = cancel_orders(*this, *bridge_, account, "");
  // A successful answer is not enough: if the bridge still counts orders, the pass fails and
  // enters no later step.
  if (!cancel.succeeded || cancel.orders > 0) {
    throw Error("入场成交后未能撤销剩余挂单：" +
                (cancel.error.empty() ? std::string("MT5仍报告挂单") : cancel.error));
  }
  with_state([](PureAIState& st) { st.message = "入场已成交，剩余合法同向层继续等待确认"; });
}

void PureAIEngine::lock_unprotected_position() {
  const int minutes = _safety_retry_minutes();
  const double next = clock_.now() + minutes * 60.0;
  // Only the state changes and no command goes to the bridge. Setting the retry time ahead also
  // holds back the lock check in supervise_pass until the pause is over.
  with_state([&](PureAIState& st) {
    st.safety_locked = true;
    st.mode = mode::SAFETY_WAIT;
    st.next_analysis_at = next;
    st.message = fmt::format(
        "交易员模式仓位缺少止损或止盈；不会操作用户仓位，安全暂停{}"
        "分钟后自动自检，智能交易保持开启",
        minutes);
  });
  _save();
}

// The broker's open time adopted (and the fill recorded) when it differs by a
// minute or more; the mark sampled into the trade record.
void PureAIEngine::note_position_open(const Json& view) {
  const double broker_open = _mt5_position_time(view);
  const auto stored_open = status().position_opened_at;
  // A stored time 59 seconds off is kept; at 60 seconds the broker's replaces it, the fill is
  // recorded and the review becomes due. Without the tolerance small clock differences would
  // record the fill repeatedly.
  if (!stored_open || std::fabs(*stored_open - broker_open) >= 60.0) {
    with_state([&](PureAIState& st) {
      st.position_opened_at = broker_open;
      st.next_analysis_at = 0.0;
    });
    _record_fill(view);
  }
  // Falls back to the entry price when the view has no current price; with neither, nothing is
  // sampled.
  double mark = number_of(view, "current_price", 0.0);
  if (mark <= 0.0) mark = number_of(view, "entry_price", 0.0);
  if (mark > 0.0) lifecycle()->observe_price(mark, std::nullopt, false);
}

// The journal's exit signal: a stop moved into profit, else a safe close.
void PureAIEngine::follow_exit_signal(const foundation::Config& s, const AccountState& account, const Json& view,
                                      const Json& signal, long long positions, const std::string& key) {
  // An empty action means close, and so does any action other than MOVE_STOP.
  std::string action = foundation::ascii_upper(text_of(signal, "action"));
  if (action.empty()) action = "MARKET_CLOSE";
  if (action == "MOVE_STOP") {
    move_stop_into_profit(s, account, view, signal, positions, key);
    return;
  }
  // The signal is logged and noted in the trade record before the close, so it is kept even if the
  // close throws.
  _log("orders", Json{{"event", "adaptive_rule_exit"}, {"signal", signal}});
  lifecycle()->exit_signal_observed(signal);
  std::string reason = text_of(signal, "reason");
  if (reason.empty()) reason = "adaptive_rule_exit";
  safe_close(false, reason);
}

void PureAIEngine::move_stop_into_profit(const foundation::Config& s, const AccountState& account, const Json& view,
                                         const Json& signal, long long positions, const std::string& key) {
  const double new_stop = number_of(signal, "new_stop_price", 0.0);
  venues::TraderModifyArgs args;
  args.ticket = foundation::whole_or(field(view, "position_ticket"), 0);
  args.symbol = s.trading_symbol;
  args.stop_loss = new_stop;
  // The modify command carries both levels, so the present take profit is sent along to keep it
  // unchanged.
  args.take_profit = number_of(view, "take_profit", 0.0);
  // With several layers open the stop is moved on all of them, not just on the ticket taken from
  // the view.
  const char* command = positions > 1 ? venues::bridge_command::kTraderModifyAll
                                      : venues::bridge_command::kTraderModify;
  venues::BridgeAck ack;
  try {
    ack = _command(command, account, args.arguments());
  } catch (const venues::BridgeTimeoutError&) {
    const AccountState fresh = bridge_->read_fresh_state();
    const bool applied =
        fresh.online &&
        std::fabs(number_of(_state_for_origin(fresh), "stop_loss") - new_stop) < 1e-9;
    if (!applied)
      throw Error("自适应盈利保护止损修改失败，原保护保持不变：回执超时且复核未见修改");
    ack.success = true;
    // Marks in the log that success was read back and not acknowledged.
    ack.raw = Json{{"unknown_outcome", true}, {"confirmed_by_fresh_read", true}};
  }
  if (!ack.succeeded())
    throw Error("自适应盈利保护止损修改失败，原保护保持不变：" + _ack_error(ack));
  // Reached only after an acknowledgement or a confirming read, so the trade record does not claim
  // a locked profit that the broker refused.
  lifecycle()->profit_lock_applied(new_stop, number_of(signal, "progress_pct", 0.0));
  _log("orders",
       Json{{"event", "adaptive_profit_stop_moved"}, {"signal", signal}, {"ack", ack.raw}});
  with_state([&](PureAIState& st) {
    st.message = fmt::format("已按{}持仓进度将止损移入盈利区 {}，原止盈保持不变",
                             profile_name(key), text_of(signal, "new_stop_price"));
  });
  _save();
}

// The review brought forward as the target nears; AI4 runs when it is due and
// the session is open.
void PureAIEngine::review_position_when_due(const AccountState& account, const Json& view) {
  const Json progress = rules::position_target_progress(
      foundation::ascii_upper(text_of(view, "side")), decimal_or_zero(view, "entry_price"),
      decimal_or_zero(view, "current_price"), decimal_or_zero(view, "take_profit"),
      protective(view, "stop_loss"));
  // The review time may be moved according to the progress and is written back first; the due
  // check below then reads the adjusted value.
  with_state([&](PureAIState& st) {
    st.next_analysis_at =
        rules::expedite_position_review_at(st.next_analysis_at, progress, clock_.now());
  });
  if (status().next_analysis_at > clock_.now()) return;
  if (_in_trading_session()) {
    _manage_position(account, view);
    return;
  }
  // The review was due but the session is closed, so it is put off to the next opening. Without
  // the new time it would stay due on every pass until then.
  const double next = _next_session_start();
  with_state([&](PureAIState& st) {
    st.mode = mode::SESSION_WAIT;
    st.next_analysis_at = next;
    st.message = "时间过滤期间仅保留止损、止盈和确定性保护，AI4将在交易时段恢复";
  });
  _save();
}

PureAIEngine::PassPause PureAIEngine::order_branch(const AccountState& account, const Json& view) {
  if (!_in_trading_session()) {
    // Outside the session a waiting order must not fill unattended, so it is cancelled before
    // anything else. If that fails, the exception leaves the pending record in place and a later
    // pass can try again.
    const CancelResult cancel = cancel_orders(*this, *bridge_, account, "");
    if (!cancel.succeeded || cancel.orders > 0) {
      throw Error("时间过滤开始，但未成交挂单撤销失败：" +
                  (cancel.error.empty() ? std::string("MT5仍报告挂单") : cancel.error));
    }
    if (cancel.positions > 0) return PassPause::kNone;  // it filled: the position branch takes over
    const double next = _next_session_start();
    // Reached only with the cancel confirmed and no orders or positions left. The price alert goes
    // too, so the next session begins with a fresh analysis.
    with_state([&](PureAIState& st) {
      st.pending = nullptr;
      st.price_alert = nullptr;
      st.mode = mode::SESSION_WAIT;
      st.next_analysis_at = next;
      st.message = "时间过滤开始，未成交挂单已确认撤销；智能交易保持开启，届时自动恢复分析";
    });
    _save();
    return PassPause::kNormal;
  }
  // An order at the broker without a record is adopted first and not monitored in the same pass;
  // the next one finds the record and monitors it.
  if (!status().pending.is_object()) {
    _recover_pending_from_mt5(view);
    return PassPause::kNormal;
  }
  _monitor_pending(account, view, true);
  return PassPause::kNormal;
}

// Nothing is open or waiting at the broker, though the state may still say otherwise. Handles in
// turn the closed session, a scalp watch, a price alert, a trade that vanished, and finally the
// analysis when it is due.
PureAIEngine::PassPause PureAIEngine::flat_branch(const AccountState& account, const Json& view) {
  const double now = clock_.now();
  PureAIState current = status();
  if (!_in_trading_session()) {
    if (current.scalp_trigger.is_object()) {
      _log("orders", Json{{"event", rules::events::SCALP_CONFIRMATION_ENDED},
                          {"reason", "trading_session_filter_started"},
                          {"watch", current.scalp_trigger}});
      with_state([](PureAIState& st) { st.scalp_trigger = nullptr; });
      _save();
    }
    const double next = _next_session_start();
    // Once the wait is recorded, further passes change nothing and skip the save. A stored start
    // within 60 seconds of the computed one counts as the same.
    const bool settled =
        current.mode == mode::SESSION_WAIT && std::fabs(current.next_analysis_at - next) <= 60.0;
    if (!settled) {
      with_state([&](PureAIState& st) {
        st.mode = mode::SESSION_WAIT;
        st.message = "当前处于设置的休市/时间过滤区间，交易员模式不会下单";
        st.next_analysis_at = next;
      });
      _save();
    }
    return PassPause::kNormal;
  }
  if (current.scalp_trigger.is_object()) {
    _monitor_scalp_trigger(account);
    // While the watch is still running it has the pass to itself, and no alert, confirmation or
    // analysis follows.
    if (status().scalp_trigger.is_object()) return PassPause::kNormal;
    current = status();  // the watch ended (or entered): go on from what it left
  }
  if (current.price_alert.is_object() && _price_alert_reached(account)) {
    // Taken from the snapshot, since the alert is erased from the state just below while the
    // message still needs its level.
    const std::string level = text_of(current.price_alert, "price");
    with_state([&](PureAIState& st) {
      st.price_alert = nullptr;
      st.next_analysis_at = 0.0;
      st.mode = mode::ANALYZING;
      st.message = "价格到达提醒线 " + level + "，立即重新分析原观察逻辑";
    });
    _save();
  }
  const bool has_pending = current.pending.is_object();
  const double sync_until = with_state([&](PureAIState&) { return execution_sync_until_; });
  // Right after an order is placed the bridge may not list it yet. Until the sync time passes,
  // such a flat view is not counted as a confirmation.
  if (has_pending && now < sync_until) {
    with_state([](PureAIState& st) {
      st.mode = mode::ENTRY_SYNC;
      st.message = "下单已确认，正在等待MT5桥接同步挂单状态";
    });
    return PassPause::kNormal;
  }
  // One flat reading may be a gap in the bridge's data, so the trade is concluded only on the
  // fifth in a row; the first four just end the pass.
  if (has_pending || current.position_opened_at) {
    const int flat = with_state([&](PureAIState&) { return ++flat_confirmations_; });
    if (flat < 5) return PassPause::kNormal;
    // No open time means the position was never observed: the order either vanished unfilled or
    // filled and closed unseen.
    if (!current.position_opened_at) {
      // An order that filled and closed between two passes left its deal in
      // last_closed: then the trade is finished with its fill and result.
      const Json closed = field(view, "last_closed");
      // The last deal counts as this order's only if its position identifier equals the ticket. An
      // empty ticket or 0 identifies nothing and is treated as unfilled.
      const std::string ticket = text_of(current.pending, "ticket");
      const bool own_deal =
          closed.is_object() && !closed.empty() && !ticket.empty() && ticket != "0" &&
          foundation::to_trimmed_text(field(closed, "position_identifier")) == ticket;
      if (own_deal) {
        // The flat view lacks the fill's data, so identifier, entry and side are put in from the
        // deal and the plan. The entry is therefore the planned price, and the time is left null
        // as unknown.
        Json filled_view = view;
        filled_view["position_identifier"] = field(closed, "position_identifier");
        filled_view["entry_price"] = field(field(current.pending, "plan"), "entry_price");
        filled_view["side"] = field(field(current.pending, "plan"), "side");
        filled_view["position_time"] = nullptr;
        // The fill is recorded before the lifecycle is finished, so the finished trade has an
        // entry to set its result against.
        _record_fill(filled_view);
        const Json finished = _finish_lifecycle(view, "broker_side_exit");
        with_state([this](PureAIState& st) {
          st.pending = nullptr;
          st.next_analysis_at = 0.0;
          flat_confirmations_ = 0;
        });
        _log("orders", Json{{"event", "position_finished"}, {"lifecycle", finished}});
        _save();
        _review_async();
      } else {
        // With no matching deal the trade record is closed as an order that disappeared without
        // filling; no fill is recorded and no review is started.
        lifecycle()->close(rules::LifecycleClose{"pending_disappeared_unfilled"});
        with_state([this](PureAIState& st) {
          st.pending = nullptr;
          st.next_analysis_at = 0.0;
          flat_confirmations_ = 0;
        });
        _log("orders", Json{{"event", "pending_no_longer_present"}, {"pending", current.pending}});
        _save();
      }
    } else {
      // An observed position is gone, so the broker ended it. Clearing the open time keeps the
      // next pass from concluding the same trade again.
      with_state([this](PureAIState& st) {
        st.position_opened_at.reset();
        st.pending = nullptr;
        st.next_analysis_at = 0.0;
        flat_confirmations_ = 0;
      });
      const Json finished = _finish_lifecycle(view, "broker_side_exit");
      _log("orders", Json{{"event", "position_finished"}, {"lifecycle", finished}});
      _save();
      _review_async();
    }
  }
  // Read anew because the steps above may have set the time to 0; a concluded trade or a reached
  // alert can thus lead to an analysis in the same pass.
  if (status().next_analysis_at <= clock_.now()) flat_due_analysis(account, true);
  _save();
  return PassPause::kNormal;
}

}  // namespace qv::pure_ai
