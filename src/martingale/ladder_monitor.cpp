// Supervision of a live ladder on every tick: the authorisation, the first fill
// and the structural boundaries of each unfilled side, finished sides, the
// basket target of each filled side and its take profit at the venue.
//
// A cancel or close acknowledgement only says the command was carried: a side
// leaves the plan only when a fresh read of the venue agrees (or, for a target
// close, on a successful acknowledgement; the exit path confirms the rest). The
// tick's own read may be a cached one (a read-error grace, a session debounce,
// a background read), so a side it shows gone is read afresh before it ends.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "martingale/controller.h"
#include "rules/martingale_ai_pending.h"

namespace qv::martingale {

namespace fnd = qv::foundation;
using fnd::field;

namespace {

long long expiry_minutes(const Json& value, long long fallback) {
  if (value.is_boolean()) return fallback;
  const auto v = fnd::read_finite(value);
  if (!v) return fallback;
  return std::clamp<long long>(static_cast<long long>(*v), 15, 120);
}

double number(const Json& value) { return value.is_boolean() ? 0.0 : fnd::finite_or(value, 0.0); }

// Whether a step of the supervision lets the tick go on or ends it.
enum class Step { kNext, kEnd };

// The invalidation line of an unfilled side: its own, its structure's, else the plan's.
double side_line(const Json& sp, const Json& plan, const char* own, const char* structure, const char* plan_key) {
  double v = number(field(sp, own));
  if (!(v > 0)) v = number(field(sp, structure));
  if (!(v > 0)) v = number(field(plan, plan_key));
  return v;
}

// A risk exit of the side has been sent and not yet seen through.
bool exit_under_way(const Json& sp) {
  const std::string close_state = fnd::ascii_upper(fnd::to_text(field(sp, "close_state")));
  return close_state == "REQUESTED" || close_state == "ACKNOWLEDGED" || close_state == "EXIT_SYNC";
}

void note_boundary_breach(Json& plan, const std::string& key, double now, const std::string& reason,
                          bool review_busy) {
  if (!plan["boundary_breach_sides"].is_object()) plan["boundary_breach_sides"] = Json::object();
  plan["boundary_breach_sides"][key] = Json{{"time", now}, {"reason", reason}};
  if (!review_busy) plan["next_ai4_review_at"] = now;
}

}  // namespace

Controller::TpSyncEntry Controller::tp_sync_entry(const std::string& side) const {
  std::lock_guard guard(tp_sync_mutex_);
  auto it = tp_sync_.find(fnd::ascii_upper(side));
  return it == tp_sync_.end() ? TpSyncEntry{} : it->second;
}

// One supervision pass over a working copy of the plan, under the engine lock.
// A step that stores the copy calls commit(); one that drops the plan does not.
struct Controller::MonitorPass {
  MonitorPass(Controller& controller, const venues::AccountState& account_state, bool ai_allowed,
              const venues::OwnedMartingaleView& status, double now_s)
      : c(controller),
        account(account_state),
        allow_ai(ai_allowed),
        view(status),
        now(now_s),
        s(controller.settings()),
        session(account_state.bridge_session),
        plan(*controller.state_.martingale_plan) {}

  Controller& c;
  const venues::AccountState& account;
  const bool allow_ai;
  const venues::OwnedMartingaleView& view;
  const double now;
  const std::shared_ptr<const foundation::Config> s;
  const std::string& session;
  Json plan;
  long long plan_expiry = 15;
  bool two_way = false;
  double bid = 0.0;
  double ask = 0.0;

  void commit() { c.state_.martingale_plan = plan; }
  venues::MartingaleSideArgs side_args(const std::string& side) const { return c.own_side_args(side, *s); }
  void refill(const std::string& side) {
    if (allow_ai) c._schedule_martingale_side_replenishment(side, account, plan);
  }

  void normalise_expiry() {
    plan_expiry = expiry_minutes(field(plan, "pending_expiry_minutes"), 15);
    plan["pending_expiry_minutes"] = plan_expiry;
    for (auto& [side, side_plan] : plan["sides"].items()) {
      (void)side;
      side_plan["pending_expiry_minutes"] = expiry_minutes(field(side_plan, "pending_expiry_minutes"), plan_expiry);
    }
  }

  // Authorisation of the whole plan; once it has run out (or an exit was asked
  // for) the expired-ladder end takes the tick.
  bool authorisation_over() {
    if (!(number(field(plan, "authorization_deadline")) > 0)) {
      const long long minutes = std::clamp<long long>(plan_expiry, 15, 180);
      plan["authorization_minutes"] = minutes;
      plan["authorization_deadline"] = now + static_cast<double>(minutes) * 60.0;
    }
    if (now >= number(plan["authorization_deadline"])) plan["exit_requested"] = true;
    if (!fnd::is_json_true(field(plan, "exit_requested"))) return false;
    commit();
    c._monitor_expired_ai_martingale(account, plan, view);
    return true;
  }

  // The plan's direction, the refills due for retry, and the quote.
  void read_direction_and_retries() {
    std::string direction = fnd::to_trimmed_text(field(plan, "direction_mode"));
    if (direction.empty()) direction = s->martingale_ai_direction_mode;
    two_way = direction == "two_way";
    if (allow_ai && field(plan, "side_retry_at").is_object()) {
      std::vector<std::string> due;
      for (const auto& [side, at] : plan["side_retry_at"].items()) {
        if (now >= number(at)) due.push_back(side);
      }
      for (const auto& side : due) refill(side);
    }
    bid = view.bid() > 0 ? view.bid() : account.current_symbol_bid;
    ask = view.ask() > 0 ? view.ask() : account.current_symbol_ask;
  }

  // First fill and boundaries of an unfilled side.
  Step supervise_unfilled_side(const std::string& side) {
    if (!plan["sides"].contains(side) || !field(plan["sides"][side], "first_fill_deadline").is_number()) {
      return Step::kNext;
    }
    const auto counts = view.side(side);
    if (exit_confirmed(side, counts)) {
      plan["sides"].erase(side);
      c.state_.message = side + " AI4风险退出已由MT5确认，等待下一轮分析";
      return Step::kNext;
    }
    Json& sp = plan["sides"][side];
    const std::string close_state = fnd::ascii_upper(fnd::to_text(field(sp, "close_state")));
    if (close_state == "EXIT_SYNC" || close_state == "ACKNOWLEDGED") {
      c.state_.message = side + " AI4风险退出已送达桥接，等待MT5持仓/挂单终态确认";
      return Step::kNext;
    }
    if (counts.positions > 0) sp["ever_filled"] = true;
    sp["last_observed_positions"] = counts.positions;
    if (counts.positions > 0 || counts.orders == 0) return Step::kNext;
    const bool expired = now >= number(sp["first_fill_deadline"]);
    if (!expired) {
      hold_at_boundary(side, sp);
      return Step::kNext;
    }
    cancel_expired_side(side, side + "补单首层在时效内未成交");
    return Step::kEnd;
  }

  // A risk exit is judged on the tick's read while that read still shows the
  // side; one that shows it gone is checked on a fresh read first.
  bool exit_confirmed(const std::string& side, const venues::MartingaleSideView& counts) {
    std::pair<long long, long long> seen{counts.positions, counts.orders};
    if (seen.first == 0 && seen.second == 0 && exit_under_way(plan["sides"][side])) {
      const auto fresh = fresh_side(side);
      if (!fresh) return false;
      seen = *fresh;
    }
    return c._confirm_martingale_side_exit(plan, side, seen.first, seen.second, view.hybrid_last_closed());
  }

  // Our positions and orders of the side on a fresh read; none while that read
  // cannot say (offline, or a view that cannot tell our orders apart).
  std::optional<std::pair<long long, long long>> fresh_side(const std::string& side) {
    const auto fresh = c.fresh_own_view();
    if (!fresh) return std::nullopt;
    return c.own_side_counts(*fresh, side);
  }

  // A side still in time that touches its structural line keeps its orders and
  // brings the AI4 review forward.
  void hold_at_boundary(const std::string& side, const Json& sp) {
    const double lower = side_line(sp, plan, "cancel_if_below", "structure_invalidation_below", "cancel_if_below");
    const double upper = side_line(sp, plan, "cancel_if_above", "structure_invalidation_above", "cancel_if_above");
    std::string boundary;
    if (bid > 0 && lower > 0 && bid <= lower) {
      boundary = side + "补单触及下方结构边界";
    } else if (ask > 0 && upper > 0 && ask >= upper) {
      boundary = side + "补单触及上方结构边界";
    }
    if (boundary.empty()) return;
    note_boundary_breach(plan, side, now, boundary, c.ai4_pending_busy_);
    c.state_.message = boundary + "，挂单继续保留，正在优先复核未来单边风险";
  }

  // The expired side's orders cancelled and seen gone on a fresh read; then a
  // two-way plan refills the side alone, a one-way plan ends. Ends the pass.
  void cancel_expired_side(const std::string& side, const std::string& reason) {
    try {
      const auto ack = c.bridge_->cancel_martingale_pending(session, side_args(side));
      if (!ack.succeeded()) {
        c.state_.message = reason + "，MT5尚未确认撤单，下一轮重试";
        commit();
        return;
      }
    } catch (const fnd::OsError& e) {
      c.state_.message = reason + "，但撤单失败，下一轮重试：" + e.what();
      commit();
      return;
    }
    const auto fresh = c.fresh_own_view();
    if (!fresh) {
      c.state_.message = reason + "，撤单已返回成功，等待MT5桥接返回最新状态后确认";
      commit();
      return;
    }
    if (fresh->side(side).orders > 0) {
      c.state_.message = reason + "，撤单返回成功但仍检测到" + side + "挂单，等待确认后重试";
      commit();
      return;
    }
    plan["sides"].erase(side);
    if (two_way) {
      refill(side);
      c.state_.message = reason + "，已撤销该方向并仅重新调用AI2补单";
      commit();
      return;
    }
    c.end_plan_locked();
    c.state_.message = reason + "，已撤销单向计划并重新进行完整分析";
  }

  // The venue has not reported a fresh ladder yet.
  bool awaiting_first_report() const {
    const auto l = view.side("long");
    const auto sh = view.side("short");
    return l.positions + sh.positions + l.orders + sh.orders == 0 && now - number(field(plan, "created_at")) < 10.0;
  }

  bool unfilled_with_orders() const {
    const auto l = view.side("long");
    const auto sh = view.side("short");
    return l.positions + sh.positions == 0 && l.orders + sh.orders > 0;
  }

  // A plan of the older layout keeps its deadline and lines on the plan itself.
  Step supervise_older_layout() {
    bool older_layout = true;
    for (const auto& [side, sp] : plan["sides"].items()) {
      (void)side;
      if (field(sp, "first_fill_deadline").is_number()) older_layout = false;
    }
    if (!older_layout || !unfilled_with_orders()) return Step::kNext;
    const std::string invalid = older_layout_fault();
    if (invalid.empty() || session.empty()) return Step::kNext;
    cancel_older_layout(invalid);
    return Step::kEnd;
  }

  // Why the older plan no longer holds, empty while it does (a touched line is
  // recorded and brings the AI4 review forward).
  std::string older_layout_fault() {
    const double first_fill = number(field(plan, "first_fill_deadline"));
    const double below = number(field(plan, "cancel_if_below"));
    const double above = number(field(plan, "cancel_if_above"));
    if (!(first_fill > 0) || !(below > 0) || !(above > 0) ||
        fnd::to_trimmed_text(field(plan, "expected_path")).empty()) {
      return "旧版挂单计划缺少首层时效、期望走势或失效线";
    }
    if (now >= first_fill) return fmt::format("首层在{}分钟时效内未成交", plan_expiry);
    std::string breach;
    if (bid > 0 && bid <= below) {
      breach = fmt::format("Bid {:g} 触及AI2下方结构边界 {:g}", bid, below);
    } else if (ask > 0 && ask >= above) {
      breach = fmt::format("Ask {:g} 触及AI2上方结构边界 {:g}", ask, above);
    }
    if (!breach.empty()) note_boundary_breach(plan, "LEGACY", now, breach, c.ai4_pending_busy_);
    return std::string();
  }

  // Both sides' orders cancelled; the plan is dropped once the venue shows
  // none of them. Ends the pass.
  void cancel_older_layout(const std::string& invalid) {
    std::string refused;
    try {
      for (const char* side : {"LONG", "SHORT"}) {
        if (!plan["sides"].contains(side)) continue;
        const auto ack = c.bridge_->cancel_martingale_pending(session, side_args(side));
        if (!ack.succeeded() && refused.empty()) refused = ack.detail().empty() ? "MT5未确认撤单" : ack.detail();
      }
    } catch (const fnd::OsError& e) {
      c.state_.message = std::string("挂单计划已失效，但撤单命令失败，下一轮继续重试：") + e.what();
      commit();
      return;
    }
    // Acknowledged is not gone: the plan is dropped once the venue shows no order of it.
    if (refused.empty()) {
      const auto fresh = c.fresh_own_view();
      if (!fresh) refused = "撤单返回成功，等待MT5桥接返回最新状态后确认";
      for (const char* side : {"LONG", "SHORT"}) {
        if (fresh && plan["sides"].contains(side) && fresh->side(side).orders > 0) {
          refused = "撤单返回成功但仍检测到挂单";
        }
      }
    }
    if (refused.empty()) {
      c.end_plan_locked();
      c.state_.message = invalid + "，已撤销整组AI马丁挂单并立即重新分析";
      c.save_locked();
      return;
    }
    c.state_.message = "挂单计划已失效，正在重试撤销整组挂单：" + refused;
    commit();
  }

  // A filled side: its basket cap, target, take profit, stops and AI4 review,
  // and its close once the target is reached; a flat side is finished.
  void supervise_filled_side(const std::string& side) {
    if (!plan["sides"].contains(side)) return;
    Json& sp = plan["sides"][side];
    const auto counts = view.side(side);
    if (counts.positions > 0) {
      sp["ever_filled"] = true;
      sp["last_observed_positions"] = counts.positions;
    }
    if (counts.positions == 0) {
      finish_flat_side(side, sp, counts);
      return;
    }
    // The basket loss cap comes first: a breach closes the side at once.
    c._apply_hybrid_active_total_stop(account, plan, side, view);
    if (exit_under_way(sp)) return;
    const double profit_target = number(field(sp, "profit_target"));
    const auto target = side_target(side, sp, counts, profit_target);
    if (!target) return;
    sync_take_profit(side, sp, counts, *target);
    track_floating_loss(sp, counts);
    const double rule_candidate = c._apply_rule_trailing_stop(account, plan, side, view);
    c._maybe_review_martingale_stop(account, plan, side, view, rule_candidate, allow_ai);
    close_at_target(side, counts, *target, profit_target);
  }

  // A side with no position left on the tick's read. Once a fresh read shows
  // none either, its leftovers are cancelled and it leaves the plan (a side
  // that was filled is refilled); an unfilled ladder still resting stays.
  void finish_flat_side(const std::string& side, const Json& sp, const venues::MartingaleSideView& counts) {
    const bool was_filled = fnd::is_json_true(field(sp, "ever_filled"));
    if (!was_filled && counts.orders > 0) return;
    const auto seen = fresh_side(side);
    if (!seen || seen->first > 0 || (!was_filled && seen->second > 0)) {
      c.state_.message = side + "方向缓存显示已空仓，等待最新状态确认后再结束该方向";
      return;
    }
    const long long orders = seen->second;
    // The exchange's take profit and stop are not in the order count: a flat
    // side always has its leftovers cancelled before its ledger is reset.
    venues::LadderFlatConfirmation* const flat_upkeep =
        was_filled && s->martingale_venue == "exchange" ? c.bridge_->flat_confirmation() : nullptr;
    if (was_filled && (orders > 0 || flat_upkeep) && !cancel_leftovers(side, orders > 0)) return;
    if (flat_upkeep) {
      const auto flat = flat_upkeep->confirm_martingale_side_flat(session, side);
      if (!flat.succeeded()) {
        c.logger_->warn("Exchange martingale completed-side ledger reset deferred side={}: {}", side, flat.detail());
      }
    }
    plan["sides"].erase(side);
    if (was_filled) refill(side);
  }

  // True once the finished side's leftover orders are cancelled (and, when
  // orders were counted, the side seen empty on a fresh read).
  bool cancel_leftovers(const std::string& side, bool orders_counted) {
    if (session.empty()) return false;
    try {
      if (!c.bridge_->cancel_martingale_pending(session, side_args(side)).succeeded()) {
        c.state_.message = side + "已完成但残留挂单尚未确认撤销，下一轮重试";
        return false;
      }
    } catch (const fnd::OsError& e) {
      c.state_.message = side + "已完成但残留挂单撤销失败，下一轮重试：" + e.what();
      return false;
    }
    if (orders_counted) {
      const auto after = fresh_side(side);
      if (!after || after->first > 0 || after->second > 0) {
        c.state_.message = side + "已完成，残留挂单撤销已返回成功，等待MT5确认后再结束该方向";
        return false;
      }
    }
    return true;
  }

  // The side's target price for its filled count: the planned one, the price
  // of its profit target when the basket is known, or AI4's nearer override
  // while it still holds. None when the plan has no targets.
  std::optional<double> side_target(const std::string& side, Json& sp, const venues::MartingaleSideView& counts,
                                    double profit_target) {
    const Json& targets = field(sp, "target_prices_by_filled_count");
    if (!targets.is_array() || targets.empty()) return std::nullopt;
    const bool is_long = side == "LONG";
    const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(counts.positions), targets.size()) - 1;
    double target = number(targets[index]);
    const double tick = number(field(sp, "tick_size"));
    const double tick_value = number(field(sp, "tick_value"));
    if (counts.volume > 0 && counts.weighted_open_price > 0 && tick > 0 && tick_value > 0) {
      try {
        target = rules::target_price_for_profit(
            side, {rules::LadderPosition{side, counts.weighted_open_price, counts.volume}}, profit_target,
            is_long ? bid : ask, tick, tick_value);
      } catch (const std::exception&) {
      }
    }
    if (sp.contains("ai4_take_profit_override")) {
      const Json& o = sp["ai4_take_profit_override"];
      const double price = number(field(o, "price"));
      const bool same_fill = fnd::whole_or(field(o, "filled_count"), -1) == counts.positions;
      const bool profitable = is_long ? price > bid : (price > 0 && price < ask);
      if (same_fill && profitable) {
        target = price;
      } else {
        sp.erase("ai4_take_profit_override");
      }
    }
    return target;
  }

  void sync_take_profit(const std::string& side, const Json& sp, const venues::MartingaleSideView& counts,
                        double target) {
    if (!c.bridge_->protection_sync() || !(target > 0) || session.empty()) return;
    const double synced = number(field(sp, "last_synced_tp"));
    if (counts.missing_tp + counts.orders_missing_tp > 0 || std::fabs(target - synced) > 1e-9) {
      c._schedule_martingale_tp_sync(account, side, target);
    }
  }

  void track_floating_loss(Json& sp, const venues::MartingaleSideView& counts) const {
    if (counts.profit < 0) {
      const double since = number(field(sp, "floating_loss_since"));
      if (!(since > 0) || since > now) sp["floating_loss_since"] = now;
    } else {
      sp.erase("floating_loss_since");
    }
  }

  // The side closed once its profit target or target price is reached.
  void close_at_target(const std::string& side, const venues::MartingaleSideView& counts, double target,
                       double profit_target) {
    const bool is_long = side == "LONG";
    const double price_now = is_long ? bid : ask;
    const bool reached = counts.profit >= profit_target ||
                         (price_now > 0 && (is_long ? price_now >= target : price_now <= target));
    if (!reached || session.empty()) return;
    try {
      const auto ack = c.bridge_->close_martingale_side(session, side_args(side));
      if (ack.succeeded()) {
        plan["sides"].erase(side);
        c.state_.message = fmt::format("{}已达到成交{}层对应目标价{}，已平掉该方向全部AI马丁持仓并撤销该方向挂单",
                                       side, counts.positions, fnd::py_float_text(target));
        refill(side);
      } else {
        c.state_.message = side + "达到目标，但MT5尚未确认平仓撤单：" +
                           _bridge_ack_detail(std::optional(ack), "MT5未确认平仓撤单");
      }
    } catch (const fnd::OsError& e) {
      c.state_.message = side + "达到预计算盈利目标，但平仓撤单命令失败；下一轮继续重试：" + e.what();
    }
  }

  // A plan with no side left and no refill under way ends (a running exit keeps its mode).
  void finish() {
    const Json& replenishing = field(plan, "replenishing_sides");
    const Json& retries = field(plan, "side_retry_at");
    if (plan["sides"].empty() && !(replenishing.is_array() && !replenishing.empty()) &&
        !(retries.is_object() && !retries.empty())) {
      const bool exiting = c.state_.exit_active();
      const std::string mode_before = c.state_.mode;
      c.end_plan_locked();
      if (exiting) c.state_.mode = mode_before;
      return;
    }
    commit();
  }
};

void Controller::_monitor_ai_martingale(const venues::AccountState& account, bool allow_ai_in) {
  std::lock_guard guard(lock_);
  const bool allow_ai = allow_ai_in && _in_trading_session();  // gates the AI work of a live ladder
  const auto view = _martingale_status(account);
  const double now = clock_.now();
  // A hybrid view that cannot tell our orders apart reads every count as 0: read
  // as such, filled sides would look finished and the plan would be dropped.
  if (runtime_mode_ == "hybrid" && !own_view_known(view)) {
    if (!state_.exit_active()) state_.mode = mode::kHybridSyncWait;  // a running exit keeps its mode
    state_.message = "MT5桥接尚未确认混合订单归属，暂不读取其他模式订单；15秒后自动重试";
    state_.next_analysis_at = now + 15.0;
    return;
  }
  if (state_.mode == mode::kHybridSyncWait) {
    state_.mode = state_.martingale_plan ? mode::kAiPendingActive
                                         : (state_.smart_enabled ? mode::kAnalyzing : mode::kIdle);
  }
  if (!state_.martingale_plan) return;
  if (const std::string fault = plan_shape_fault(*state_.martingale_plan); !fault.empty()) {
    throw fnd::ValueError("AI马丁计划格式无效：" + fault);
  }
  MonitorPass pass(*this, account, allow_ai, view, now);
  pass.normalise_expiry();
  // Take profits and stops of an exchange ladder are kept by a pass over the
  // whole plan, on every tick of a live plan, also once its time has run out.
  _schedule_exchange_take_profits(account, pass.plan);
  if (pass.authorisation_over()) return;
  if (_enforce_hybrid_breakout_exclusion(account, pass.plan, view)) {
    pass.commit();
    return;
  }
  pass.read_direction_and_retries();
  for (const char* side : {"LONG", "SHORT"}) {
    if (pass.supervise_unfilled_side(side) == Step::kEnd) return;
  }
  if (pass.awaiting_first_report()) {
    pass.commit();
    return;
  }
  if (pass.supervise_older_layout() == Step::kEnd) return;
  if (allow_ai && pass.unfilled_with_orders()) _maybe_review_ai_martingale_pending(account, pass.plan);
  for (const char* side : {"LONG", "SHORT"}) pass.supervise_filled_side(side);
  pass.finish();
}

void Controller::_schedule_martingale_tp_sync(const venues::AccountState& account, const std::string& side_in,
                                              double target) {
  const std::string side = fnd::ascii_upper(side_in);
  venues::Mt5ProtectionSync* const sync = bridge_->protection_sync();
  if (!sync || account.bridge_session.empty() || !(target > 0)) return;
  {
    std::lock_guard guard(tp_sync_mutex_);
    TpSyncEntry& entry = tp_sync_[side];
    const bool changed = std::fabs(target - entry.last_target) > 1e-9;
    if (entry.inflight) return;
    if (!changed && entry.next_at > clock_.monotonic()) return;
    entry.inflight = true;
    entry.last_target = target;
  }
  const auto s = settings();
  const auto args = own_sync_args(side, target, *s);
  const std::string session = account.bridge_session;
  double created_at = 0.0;
  {
    std::lock_guard guard(lock_);
    if (state_.martingale_plan) created_at = fnd::finite_or(field(*state_.martingale_plan, "created_at"), 0.0);
  }
  const bool started = workers_.start("martingale-tp-" + fnd::ascii_lower(side), [this, sync, args, session,
                                                                                  created_at] {
    bool ok = false;
    try {
      const auto ack = sync->sync_martingale_take_profit(session, args);
      ok = ack.succeeded();
      if (!ok) logger_->warn("MT5 martingale TP sync deferred side={}: {}", args.side, ack.detail());
    } catch (const std::exception& e) {
      logger_->warn("MT5 martingale TP sync failed side={}: {}", args.side, e.what());
    }
    {
      std::lock_guard guard(tp_sync_mutex_);
      TpSyncEntry& entry = tp_sync_[args.side];
      entry.inflight = false;
      if (ok) {
        entry.failures = 0;
        entry.next_at = clock_.monotonic() + 30.0;
        entry.last_success_target = args.price;
      } else {
        entry.failures = std::min(entry.failures + 1, 6);
        entry.next_at = clock_.monotonic() + std::min(60.0, 5.0 * std::pow(2.0, entry.failures - 1));
      }
    }
    std::lock_guard guard(lock_);
    if (!state_.martingale_plan) return;
    Json& plan = *state_.martingale_plan;
    if (fnd::finite_or(field(plan, "created_at"), -1.0) != created_at) return;
    if (!plan["sides"].is_object() || !plan["sides"].contains(args.side)) return;
    if (ok) plan["sides"][args.side]["last_synced_tp"] = args.price;
    plan["sides"][args.side]["last_tp_sync_at"] = clock_.now();
  });
  if (!started) {
    std::lock_guard guard(tp_sync_mutex_);
    tp_sync_[side].inflight = false;
  }
}

Controller::TpUpkeepEntry Controller::tp_upkeep_entry() const {
  std::lock_guard guard(tp_upkeep_mutex_);
  return tp_upkeep_;
}

void Controller::_schedule_exchange_take_profits(const venues::AccountState& account, const Json& plan) {
  const auto s = settings();
  venues::LadderTakeProfitUpkeep* const upkeep = bridge_->take_profit_upkeep();
  if (s->martingale_venue != "exchange" || account.bridge_session.empty() || !upkeep) return;
  {
    std::lock_guard guard(tp_upkeep_mutex_);
    if (tp_upkeep_.busy || tp_upkeep_.next_at > clock_.monotonic()) return;
    tp_upkeep_.busy = true;
    // Passes start at least 5 s apart whatever their outcome.
    tp_upkeep_.next_at = clock_.monotonic() + 5.0;
  }
  const std::string session = account.bridge_session;
  const bool dry_run = s->dry_run;
  // The worker reads its own copy: the plan under the engine lock changes on.
  const bool started = workers_.start("exchange-martingale-tp", [this, upkeep, session, plan, dry_run] {
    bool ok = false;
    try {
      const auto ack = upkeep->ensure_martingale_take_profits(session, plan, dry_run);
      ok = ack.succeeded();
      if (!ok) logger_->warn("Exchange martingale TP sync deferred: {}", ack.detail());
    } catch (const std::exception& e) {
      logger_->warn("Exchange martingale TP sync failed: {}", e.what());
    }
    std::lock_guard guard(tp_upkeep_mutex_);
    tp_upkeep_.busy = false;
    tp_upkeep_.passes += 1;
    if (ok) {
      tp_upkeep_.failures = 0;
    } else {
      // A pass that keeps failing (a plan without a stop, a venue refusing) is
      // not repeated every 5 s against the venue's request limits.
      tp_upkeep_.failures = std::min(tp_upkeep_.failures + 1, 5);
      const double wait = std::min(60.0, 5.0 * std::pow(2.0, tp_upkeep_.failures - 1));
      tp_upkeep_.next_at = std::max(tp_upkeep_.next_at, clock_.monotonic() + wait);
    }
  });
  if (!started) {
    std::lock_guard guard(tp_upkeep_mutex_);
    tp_upkeep_.busy = false;
  }
}

}  // namespace qv::martingale
