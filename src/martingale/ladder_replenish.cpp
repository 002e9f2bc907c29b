// Refill of one finished side of a two-way ladder: AI2 is asked for the new
// levels of that side alone, they pass the same build and safeguards as a new
// ladder, the combined worst-case loss of the new side and the surviving side
// must fit the plan's risk limit, and the levels are placed one by one while the
// other side is never touched.
//
// The worker takes the controller lock only to read or write the plan; the AI
// call, the fresh reads and the orders run outside it, fenced by the plan's
// created_at and the user's switches, which are tested again before each level.
// Levels placed before a failure are cancelled at once, and the side leaves our
// supervision only once a fresh read shows nothing of it.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "martingale/ladder_build.h"
#include "martingale/ladder_plan.h"
#include "rules/martingale_ai_pending.h"

namespace qv::martingale {

namespace fnd = qv::foundation;
using fnd::field;

namespace {

constexpr double kMinimumAuthorisationLeft = 900.0;
constexpr double kDefaultRetryDelay = 60.0;
constexpr int kFlatReads = 8;
constexpr double kFlatReadSpacing = 0.5;

double number(const Json& value) { return value.is_boolean() ? 0.0 : fnd::finite_or(value, 0.0); }

std::string direction_of(const Json& plan, const std::string& configured) {
  std::string direction = fnd::ascii_lower(fnd::to_trimmed_text(field(plan, "direction_mode")));
  if (direction.empty()) direction = fnd::ascii_lower(fnd::trim(configured));
  return direction.empty() ? "one_way" : direction;
}

void remove_side(Json& list, const std::string& side) {
  if (!list.is_array()) return;
  Json kept = Json::array();
  for (const auto& item : list) {
    if (!(item.is_string() && item.get<std::string>() == side)) kept.push_back(item);
  }
  list = std::move(kept);
}

}  // namespace

void Controller::_schedule_martingale_side_replenishment(const std::string& side_in,
                                                         const venues::AccountState& account, Json& plan) {
  std::lock_guard guard(lock_);
  const std::string side = fnd::ascii_upper(fnd::trim(side_in));
  if (!_in_trading_session() || (side != "LONG" && side != "SHORT") || !plan.is_object()) return;
  if (field(plan, "sides").is_object() && plan["sides"].contains(side)) return;
  const auto s = settings();
  if (!state_.smart_enabled || s->analysis_only) return;
  if (direction_of(plan, s->martingale_ai_direction_mode) != "two_way") return;
  if (number(field(plan, "authorization_deadline")) - clock_.now() < kMinimumAuthorisationLeft) return;
  if (!plan["replenishing_sides"].is_array()) plan["replenishing_sides"] = Json::array();
  for (const auto& item : plan["replenishing_sides"]) {
    if (item.is_string() && item.get<std::string>() == side) return;
  }
  plan["replenishing_sides"].push_back(side);
  if (plan["side_retry_at"].is_object()) plan["side_retry_at"].erase(side);
  const std::string session = account.bridge_session;
  const double created_at = number(field(plan, "created_at"));
  const bool started = workers_.start("martingale-replenish-" + fnd::ascii_lower(side),
                                      [this, side, session, created_at] {
                                        _run_martingale_side_replenishment(side, session, created_at);
                                      });
  if (!started) remove_side(plan["replenishing_sides"], side);
}

// One refill of a finished side. What the steps read and build travels here;
// a step that ends the refill quietly returns false, one that fails throws and
// the side is retried.
struct Controller::SideRefill {
  SideRefill(Controller& controller, const std::string& refill_side, const std::string& bridge_session,
             double plan_created_at)
      : c(controller),
        side(refill_side),
        session(bridge_session),
        created_at(plan_created_at),
        s(controller.settings()),
        symbol(s->trading_symbol),
        hybrid(controller.runtime_mode_ == "hybrid") {}

  Controller& c;
  const std::string& side;
  const std::string& session;
  const double created_at;
  const std::shared_ptr<const foundation::Config> s;
  const std::string symbol;
  const bool hybrid;
  double retry_delay = kDefaultRetryDelay;
  Json events = Json::array();

  // What the steps read.
  Json snapshot;  // the plan that asked
  double deadline = 0.0;
  venues::AccountState fresh;  // the read that saw the side flat
  venues::MarketSnapshot market;
  double bid = 0.0;
  double ask = 0.0;
  // The side's settings.
  int levels_per_side = 1;
  double start_volume = 0.0;
  int minimum_levels = 1;
  SideProfitTarget profit;
  // What the steps build.
  LadderGeometry g;
  Json grouped;
  rules::PrefillPlan prefill;
  long long lifetime = 15;
  PreparedSide p;
  std::vector<double> targets;
  MartingaleSidePlan sp;
  std::vector<rules::PendingLevel> placed;

  // The live plan of this worker, or null; under c.lock_.
  Json* same_plan_locked() {
    if (!c.state_.martingale_plan || !c.state_.martingale_plan->is_object()) return nullptr;
    Json& plan = *c.state_.martingale_plan;
    return number(field(plan, "created_at")) == created_at ? &plan : nullptr;
  }
  // Same plan, no exit asked, automation on and `left` seconds of authorisation.
  bool plan_allows_locked(double left) {
    const Json* plan = same_plan_locked();
    return plan && !fnd::is_json_true(field(*plan, "exit_requested")) && c.state_.smart_enabled &&
           !c.settings()->analysis_only && number(field(*plan, "authorization_deadline")) - c.clock_.now() > left;
  }
  venues::MartingaleSideArgs side_args() const { return c.own_side_args(side, *s); }

  // Cancels the side's orders and reads the venue again; empty when a fresh
  // read shows nothing of the side, else why it is still there.
  std::string take_back() {
    std::string failure;
    try {
      const auto ack = c.bridge_->cancel_martingale_pending(session, side_args());
      append_lifecycle_event(events, lifecycle_event("bridge_ack", "cancel_pending", side,
                                                     Json{{"ack", ack.to_json()}}, c.clock_.now()));
      if (!ack.succeeded()) failure = _bridge_ack_detail(std::optional(ack), "撤单未确认");
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (s->dry_run) return failure;
    const auto view = c.fresh_own_view();
    if (!view) return failure.empty() ? std::string("撤单后复核失败：MT5桥接暂未返回可用的最新状态") : failure;
    const auto counts = view->side(side);
    if (counts.positions > 0) return "已有补单层成交";
    if (counts.orders > 0) return failure.empty() ? "仍检测到残留挂单" : failure;
    return "";  // a lost cancel answer that took effect is no failure
  }

  // What could not be taken back stays under a plan: the live one when it has
  // no such side (the tick cancels an unfilled side whose time is up, and
  // supervises a filled one with its stop and targets), else a plan that only
  // takes it back. Under c.lock_.
  void keep_leftover_locked(MartingaleSidePlan leftover) {
    const double now = c.clock_.now();
    leftover.first_fill_deadline = now;
    Json* live =
        c.state_.martingale_plan && c.state_.martingale_plan->is_object() ? &*c.state_.martingale_plan : nullptr;
    if (!live) {
      Json orphan = Json{{"schema_version", MartingalePlan::kSchemaVersion},
                         {"plan_id", random_hex_id()},
                         {"symbol", symbol},
                         {"created_at", now},
                         {"authorization_deadline", now},
                         {"exit_requested", true},
                         {"lifecycle_events", events},
                         {"sides", Json{{side, leftover.to_json()}}}};
      c.state_.martingale_plan = orphan;
    } else if (!field(*live, "sides").is_object() || !(*live)["sides"].contains(side)) {
      Json record = leftover.to_json();
      record["replenishment_leftover"] = true;
      (*live)["sides"][side] = record;
    } else {
      // The live plan's own side counts these orders with its own.
      c.logger_->warn("Unconfirmed replenishment leftovers of side={} stay with the live plan's side", side);
    }
  }

  void keep_placed_leftover() {
    MartingaleSidePlan leftover = sp;
    leftover.levels = placed;
    std::lock_guard guard(c.lock_);
    keep_leftover_locked(leftover);
  }

  void refill_side() {
    if (!take_snapshot()) return;
    wait_until_flat();
    if (!read_quote()) return;
    read_side_settings();
    require_time_left();
    if (!c._in_trading_session()) return;
    const Json answer = ask_ai2();
    read_answer(answer);
    build_side();
    fit_combined_risk();
    make_side_plan();
    check_unchanged();
    write_ahead();
    place_levels();
    join_plan();
  }

  // Still the plan that asked, with time left.
  bool take_snapshot() {
    std::lock_guard guard(c.lock_);
    if (!plan_allows_locked(kMinimumAuthorisationLeft - 1e-9)) return false;
    snapshot = *same_plan_locked();
    deadline = number(field(snapshot, "authorization_deadline"));
    return true;
  }

  void require_time_left() const {
    if (deadline - c.clock_.now() < kMinimumAuthorisationLeft) {
      throw fnd::ValueError(side + "补单剩余整轮授权不足15分钟，等待下一轮完整分析");
    }
  }

  // The finished side must be flat at the venue.
  void wait_until_flat() {
    bool flat = false;
    for (int i = 0; i < kFlatReads && !flat; ++i) {
      if (i > 0) c.clock_.sleep(kFlatReadSpacing);
      fresh = c.bridge_->read_fresh_state();
      const auto view = c._martingale_status(fresh);
      if (!own_view_known(view)) throw fnd::ValueError("MT5桥接尚未确认混合订单归属");
      const auto counts = view.side(side);
      flat = fresh.online && fresh.bridge_session == session && counts.positions == 0 && counts.orders == 0;
    }
    if (!flat) throw fnd::ValueError(side + "平仓撤单状态尚未同步完成");
  }

  // The broker's live quote.
  bool read_quote() {
    auto fresh_market = c.bridge_->read_trade_market(symbol, 3.0);
    if (!fresh_market) throw fnd::ValueError("补单前经纪商实时行情暂不可用");
    if (!c._in_trading_session()) return false;
    market = *fresh_market;
    const auto quote_view = c._martingale_status(fresh);
    bid = market.bid > 0 ? market.bid : quote_view.bid();
    ask = market.ask > 0 ? market.ask : quote_view.ask();
    if (!(bid > 0) || !(ask > 0)) throw fnd::ValueError("补单前经纪商实时行情暂不可用");
    return true;
  }

  // The side's settings: the hybrid executor has its own.
  void read_side_settings() {
    double configured_target = s->martingale_ai_single_side_profit_target;
    levels_per_side = static_cast<int>(std::clamp<long long>(s->martingale_ai_max_pending_per_side, 1, 100));
    start_volume = s->martingale_ai_start_volume;
    const bool total_stop_on = c._hybrid_total_stop_settings().first;
    if (hybrid) {
      configured_target = s->hybrid_martingale_single_side_profit_target;
      if (!std::isfinite(configured_target) || configured_target <= 0) configured_target = 5.0;
      levels_per_side = static_cast<int>(std::clamp<long long>(s->hybrid_max_pending_per_side, 1, 100));
      start_volume =
          std::isfinite(s->hybrid_base_volume) ? std::clamp(s->hybrid_base_volume, 0.000001, 1000.0) : 0.01;
    }
    minimum_levels = hybrid && total_stop_on ? 1 : rules::minimum_pending_levels(levels_per_side);
    profit = c._hybrid_profit_target_for_side(snapshot, side, Json(configured_target));
  }

  // AI2, for this side alone; a refusal sets the retry delay it asks for.
  Json ask_ai2() {
    g = c.ladder_geometry(market, bid, ask);
    market.extra["distance_policy"] = g.policy.to_json();
    if (!c.ai_) throw fnd::ValueError("AI2 API Key未配置");
    Json request = Json::object();
    request["execution_mode"] = "ai_pending";
    request["direction_mode"] = "one_way";
    request["target_side"] = side;
    request["max_pending_per_side"] = levels_per_side;
    request["minimum_pending_levels_per_side"] = minimum_levels;
    request["start_volume"] = start_volume;
    request["volume_multiplier"] = s->martingale_ai_volume_multiplier;
    request["single_side_profit_target"] = profit.target;
    Json answer = c.ai_->replenish_martingale_side(market, side, snapshot, request);
    if (!answer.is_object()) throw fnd::ValueError("AI2单侧补单结果不是对象");
    if (fnd::ascii_upper(fnd::to_trimmed_text(field(answer, "action"))) != kAllowEa) {
      const double minutes = number(field(answer, "duration_minutes"));
      retry_delay = std::clamp((minutes > 0 ? minutes : 5.0) * 60.0, 60.0, 1800.0);
      std::string reason = fnd::to_trimmed_text(field(answer, "reason"));
      if (reason.empty()) reason = "当前没有合适层级";
      throw fnd::ValueError("AI2暂不重挂" + side + "：" + reason);
    }
    return answer;
  }

  // The answer's levels of this side alone, its lines and its lifetime.
  void read_answer(const Json& answer) {
    // Lifetime and invalidation lines first, so nested orders are lifted.
    const Json guarded = c._ensure_pending_plan_guards(answer, market, &fresh);
    // One side only, partial ladders down to the minimum.
    grouped = rules::group_exact_pending_orders(field(guarded, "pending_orders"), "one_way", levels_per_side, true,
                                                Json(minimum_levels));
    const std::string other = side == "LONG" ? "SHORT" : "LONG";
    if (field(grouped, side).empty() || !field(grouped, other).empty()) {
      throw fnd::ValueError("AI2单侧补单只能返回" + side + "方向");
    }
    prefill = rules::validate_prefill_plan(guarded, bid, ask, 15);
    require_time_left();
    const long long whole_minutes_left = static_cast<long long>(std::floor((deadline - c.clock_.now()) / 60.0));
    lifetime = std::max<long long>(15, std::min<long long>(prefill.lifetime_minutes, whole_minutes_left));
  }

  // The build shared with a new ladder.
  void build_side() {
    g.cancel_below = prefill.cancel_below;
    g.cancel_above = prefill.cancel_above;
    p = c.prepare_ladder_side(side, grouped[side], g, minimum_levels, start_volume, true);
  }

  // The worst case of the plan's other sides at their stops.
  double surviving_risk() const {
    double surviving = 0.0;
    for (const auto& [name, raw] : field(snapshot, "sides").items()) {
      if (name == side) continue;
      const MartingaleSidePlan kept = MartingaleSidePlan::from_json(raw);
      std::vector<rules::PendingLevel> stopped;
      for (const auto& level : kept.levels) {
        if (level.stop_loss > 0) stopped.push_back(level);
      }
      if (stopped.empty()) continue;
      surviving += _pending_side_risk(stopped, g.tick, p.tick_value, kept.total_stop_enabled, kept.total_stop_loss);
    }
    return surviving;
  }

  double new_side_risk() const {
    if (!(p.stop > 0)) return 0.0;
    rules::theoretical_stop_loss(p.levels, g.tick, p.tick_value);  // throws for an invalid stop
    return _pending_side_risk(p.levels, g.tick, p.tick_value, g.total_stop_on, g.total_stop_amount);
  }

  // Combined worst case against the plan's limit: the farthest levels go
  // (down to the minimum) until it fits.
  void fit_combined_risk() {
    const double surviving = surviving_risk();
    double limit = number(field(snapshot, "risk_limit"));
    if (!(limit > 0)) limit = c._pending_plan_risk_limit(Json::object(), fresh).first;
    double measure = new_side_risk() + surviving;
    while (!g.total_stop_on && measure > limit + 1e-9 && static_cast<int>(p.prices.size()) > minimum_levels) {
      p.prices.pop_back();
      p.reasons.pop_back();
      c.build_ladder_side_levels(p, g, p.start_volume, true);
      measure = new_side_risk() + surviving;
    }
    if (measure > limit + 1e-9) {
      throw fnd::ValueError(
          g.total_stop_on
              ? fmt::format("补单保留层在共同止损处的合计理论风险{:.2f}超过账户风险上限{:.2f}，未提交补单", measure, limit)
              : fmt::format("补单完整阶梯理论止损{:.2f}超过高回撤安全线{:.2f}，未提交补单", measure, limit));
    }
  }

  void make_side_plan() {
    targets = c.ladder_side_targets(p, g, profit.target);
    sp = built_side_plan(p, g, profit, targets, prefill);
    sp.pending_expiry_minutes = lifetime;
    sp.expected_path = prefill.expected_path;
    sp.cancel_if_below = prefill.cancel_below;
    sp.cancel_if_above = prefill.cancel_above;
    sp.extra["profit_target_policy"] = profit.policy;
    sp.extra["distance_policy"] = g.policy.to_json();
  }

  // Nothing changed while AI2 thought.
  void check_unchanged() {
    const auto check = c.bridge_->read_fresh_state();
    const auto view = c._martingale_status(check);
    if (!own_view_known(view)) throw fnd::ValueError("MT5桥接尚未确认混合订单归属");
    const auto counts = view.side(side);
    if (!check.online || check.bridge_session != session || counts.positions > 0 || counts.orders > 0) {
      throw fnd::ValueError(side + "补单提交前状态发生变化");
    }
    std::lock_guard guard(c.lock_);
    if (!plan_allows_locked(0.0)) throw fnd::ValueError("补单提交前整轮授权已结束或用户停止执行");
  }

  // Before the first order: the levels this refill may send go on record in
  // the plan as a side whose time is up, as a leftover is kept. A restart cut
  // into the refill finds them there: the tick cancels what rests and
  // supervises what filled. No record, no order.
  void write_ahead() {
    MartingaleSidePlan intended = sp;
    intended.first_fill_deadline = c.clock_.now();
    Json record = intended.to_json();
    record["replenishment_leftover"] = true;
    std::lock_guard guard(c.lock_);
    c.refilling_ = RefillRecord{c.state_path_, created_at, side, std::move(record)};
    if (!c.write_state_locked(c.state_text_locked())) {
      c.refilling_.reset();
      throw fnd::OsError(side + "补单记录无法写入，未提交补单");
    }
  }

  // Level by level, nearest first; after a failure whatever was sent is taken
  // back, and what cannot be stays under supervision.
  void place_levels() {
    const std::string plan_id = fnd::to_trimmed_text(field(snapshot, "plan_id"));
    int sent = 0;  // an order without an answer may still be live: any send is taken back
    try {
      for (const auto& level : p.levels) {
        {
          std::lock_guard guard(c.lock_);
          if (!plan_allows_locked(0.0)) throw fnd::ValueError("用户已停止执行或整轮授权到期，停止剩余单侧补单");
        }
        const auto order = c.own_place_args(side, level, targets.empty() ? 0.0 : targets.front(), plan_id, *s);
        ++sent;
        c.place_ladder_level(session, order, static_cast<long long>(placed.size()), events, "MT5拒绝单侧补单");
        placed.push_back(level);
      }
    } catch (const std::exception& e) {
      if (sent == 0) throw;
      const std::string left = take_back();
      if (left.empty()) throw;
      keep_placed_leftover();
      throw fnd::ValueError(std::string(e.what()) + "；已挂出的补单层撤销未确认（" + left + "），该方向继续受监控");
    }
  }

  // The new side joins the plan, unless the plan was replaced meanwhile: then
  // it is taken back.
  void join_plan() {
    bool replaced = false;
    {
      std::lock_guard guard(c.lock_);
      Json* plan = same_plan_locked();
      if (!plan) {
        replaced = true;
      } else {
        record_side(*plan);
      }
    }
    if (!replaced) return;
    const std::string left = take_back();
    if (!left.empty()) {
      c.logger_->warn("Replenishment of side={} outlived its plan and could not be taken back: {}", side, left);
      keep_placed_leftover();
    }
  }

  // Under c.lock_.
  void record_side(Json& plan) {
    const double now = c.clock_.now();
    sp.first_fill_deadline = now + static_cast<double>(lifetime) * 60.0;
    if (!plan["sides"].is_object()) plan["sides"] = Json::object();
    plan["sides"][side] = sp.to_json();
    if (hybrid) {
      if (!plan["profit_targets_by_side"].is_object()) plan["profit_targets_by_side"] = Json::object();
      plan["profit_targets_by_side"][side] = profit.target;
    }
    if (plan["side_retry_at"].is_object()) plan["side_retry_at"].erase(side);
    for (auto& event : events) append_lifecycle_event(plan["lifecycle_events"], event);
    c._martingale_plan_event(plan, "replenishment", "side_recorded", side,
                             Json{{"levels", placed.size()}, {"lifetime_minutes", lifetime}});
    c.state_.mode = mode::kAiPendingActive;
    c.state_.message =
        fmt::format("{}单边止盈后已仅调用AI2，独立补充{}层新挂单；另一方向保持原计划", side, placed.size());
  }

  // A failed refill is retried for this side alone while the plan runs.
  void schedule_retry(const std::exception& e) {
    c.logger_->warn("AI martingale side replenishment failed side={}: {}", side, e.what());
    std::lock_guard guard(c.lock_);
    Json* plan = same_plan_locked();
    if (plan && !fnd::is_json_true(field(*plan, "exit_requested")) &&
        c.clock_.now() < number(field(*plan, "authorization_deadline"))) {
      if (!(*plan)["side_retry_at"].is_object()) (*plan)["side_retry_at"] = Json::object();
      (*plan)["side_retry_at"][side] = c.clock_.now() + retry_delay;
      const long long minutes = std::max<long long>(1, static_cast<long long>(retry_delay / 60.0));
      c.state_.message = fmt::format("{}独立补单暂未完成，{}分钟后仅重试该方向：{}", side, minutes, e.what());
    }
  }

  void finish() {
    std::lock_guard guard(c.lock_);
    c.refilling_.reset();  // the side is recorded, taken back or kept as a leftover by now
    if (Json* plan = same_plan_locked()) remove_side((*plan)["replenishing_sides"], side);
    c.save_locked();
  }
};

void Controller::_run_martingale_side_replenishment(const std::string& side_in, const std::string& session,
                                                    double created_at) {
  const std::string side = fnd::ascii_upper(fnd::trim(side_in));
  // One refill at a time per controller; the turn is waited for, never a lock held.
  {
    std::unique_lock turn(refill_turn_mutex_);
    refill_turn_cv_.wait(turn, [this] { return !refill_turn_taken_; });
    refill_turn_taken_ = true;
  }
  struct TurnBack {
    Controller& c;
    ~TurnBack() {
      {
        std::lock_guard turn(c.refill_turn_mutex_);
        c.refill_turn_taken_ = false;
      }
      c.refill_turn_cv_.notify_all();
    }
  } turn_back{*this};

  SideRefill refill(*this, side, session, created_at);
  try {
    refill.refill_side();
  } catch (const std::exception& e) {
    refill.schedule_retry(e);
  }
  refill.finish();
}

}  // namespace qv::martingale
