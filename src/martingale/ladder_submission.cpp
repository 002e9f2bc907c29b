// The AI-pending ladder's submission thread: the gates, guard lines, AI2
// completion, grouping, the final quote and account checks, and the hand-off
// of the grouped plan to the build and placement.
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "martingale/ladder_parts.h"
#include "martingale/ladder_plan.h"
#include "rules/frequency.h"
#include "rules/martingale_ai_pending.h"

namespace qv::martingale {

namespace fnd = qv::foundation;
using fnd::field;
using namespace ladder_parts;

// ---------------------------------------------------------------- submission

void Controller::_run_ai_pending_submission(const venues::MarketSnapshot& market, const Decision& decision,
                                            std::optional<std::string> cycle_id,
                                            std::optional<long long> analysis_epoch) {
  // With no epoch the call counts as current for its whole run. With an epoch, a newer analysis
  // makes this one stale, and the checks below then keep it from writing over the newer one's
  // work.
  auto current = [&] { return !analysis_epoch || _analysis_epoch_is_current(*analysis_epoch); };
  if (current()) {
    // The catch turns an exception from any step of the plan into a log line, a cycle entry and a
    // scheduled reanalysis, so it does not escape the submission thread.
    try {
      _apply_ai_pending_plan(market, decision, cycle_id, analysis_epoch);
    } catch (const std::exception& e) {
      logger_->error("Unexpected AI martingale submission failure: {}", e.what());
      if (cycle_id) _update_martingale_frequency_cycle(*cycle_id, "submission_exception", std::nullopt, e.what());
      // The epoch is tested again under the lock, because a newer analysis may have started while
      // the plan was being applied. A stale run must not schedule a reanalysis for it.
      std::lock_guard guard(lock_);
      if (current()) _schedule_ai_pending_reanalysis(std::string("AI挂单后台提交异常：") + e.what());
    }
  }
  // The rolling audit starts after the attempt whether the ladder was placed, refused or failed;
  // only a stale epoch skips it.
  if (current()) start_ai3_rolling(market, analysis_epoch);
  std::lock_guard guard(lock_);
  // The busy flag belongs to the epoch that set it. Clearing it from a stale run would announce
  // that a newer analysis, still at work, had finished.
  if (!analysis_epoch || state_.analysis_epoch == *analysis_epoch) {
    state_.analysis_busy = false;
    save_locked();
  }
}

// One application of an analysed plan, from its gates to the ladder build.
// What the steps read and shape travels here; a step that ends the attempt
// has already set the outcome and returns false.
struct Controller::PendingPlanApply {
  // The object keeps references to the caller's market, decision, cycle id and epoch, so it must
  // not outlive the call that built it. Settings are taken once here, so the steps work from one
  // consistent set even if the user edits them meanwhile.
  PendingPlanApply(Controller& controller, const venues::MarketSnapshot& analysed_market, const Decision& decision_in,
                   const std::optional<std::string>& cycle, const std::optional<long long>& epoch)
      : c(controller),
        analysed(analysed_market),
        decision(decision_in),
        cycle_id(cycle),
        analysis_epoch(epoch),
        s(controller.settings()),
        symbol(s->trading_symbol),
        hybrid(controller.runtime_mode_ == "hybrid") {}

  Controller& c;
  const venues::MarketSnapshot& analysed;
  const Decision& decision;
  const std::optional<std::string>& cycle_id;
  const std::optional<long long>& analysis_epoch;
  // Declared before symbol because members are initialised in declaration order and symbol is read
  // through this pointer.
  const std::shared_ptr<const foundation::Config> s;
  const std::string symbol;
  const bool hybrid;

  venues::AccountState account;  // the tick's account
  // AI2's JSON, rewritten in turn by the lifting, the guard hints, the live guards and, when
  // needed, the completion. A step placed earlier or later sees a different plan.
  Json plan;
  // The user's cap per side. Grouping is checked against this value, while effective_cap, which
  // may differ after forward risk, is used for the trim and for the completion request.
  int level_cap = 1;
  Json forward;  // the forward-risk adjustment of the level cap and start volume
  int effective_cap = 1;
  double start_volume = 0.0;
  std::string direction_mode;
  // Holds the live quote first, used for guards and validation, and is then replaced by the final
  // quote that goes into the build.
  venues::MarketSnapshot market;
  std::map<std::string, int> side_minimums;
  // Outside hybrid mode these stay at 1.0, so a side's size is left alone.
  std::map<std::string, double> side_factors{{"LONG", 1.0}, {"SHORT", 1.0}};
  Json minimums;
  Json grouped;
  // Levels per side as AI2 planned them, counted before the forward-risk trim. A side without
  // levels has no entry.
  std::map<std::string, long long> ai_counts;
  venues::AccountState final_account;

  bool current() const { return !analysis_epoch || c._analysis_epoch_is_current(*analysis_epoch); }
  void report(const std::string& stage, std::optional<bool> eligible = std::nullopt,
              const std::string& detail = "") {
    if (cycle_id) c._update_martingale_frequency_cycle(*cycle_id, stage, eligible, detail);
  }
  // Passing no time leaves next_analysis_at as it was. Some callers already hold c.lock_ and this
  // locks it again, so the method depends on that lock being re-entrant.
  void set_outcome(const char* mode_code, const std::string& message, std::optional<double> next_at) {
    std::lock_guard guard(c.lock_);
    c.state_.mode = mode_code;
    c.state_.message = message;
    if (next_at) c.state_.next_analysis_at = *next_at;
    c.save_locked();
  }
  const char* session_mode() const { return c._weekend_locked() ? mode::kWeekendLock : mode::kOutOfSession; }

  bool in_session_for_plan() {
    if (c._in_trading_session()) return true;
    set_outcome(session_mode(), "时间过滤已生效，暂停新的AI挂单计划；下一交易时段自动恢复", c._next_session_start());
    report("filtered_before_plan_execution", false);
    return false;
  }

  // The tick's account and AI2's plan.
  void read_account_and_plan() {
    {
      // The account is copied under the lock so that later steps work on a stable value. If the
      // state has none, the default-constructed account stays in place.
      std::lock_guard guard(c.lock_);
      c.state_.trading_until.reset();
      if (c.state_.account) account = *c.state_.account;
    }
    // A missing AI or a reply that is not an object becomes an empty plan. That lets the later
    // steps look up fields without special cases, and an empty plan then fails the completeness
    // check instead of crashing.
    plan = c.ai_ ? c.ai_->last_ai2() : Json::object();
    if (!plan.is_object()) plan = Json::object();
  }

  // The level cap and start volume after AI1's forward risk (the hybrid
  // executor has its own risk adjustment).
  void size_from_forward_risk() {
    // The clamp keeps the cap usable whatever the setting holds: 0 becomes 1 and 250 becomes 100.
    level_cap = static_cast<int>(std::clamp<long long>(s->martingale_ai_max_pending_per_side, 1, 100));
    forward = hybrid ? Json{{"applied", false},
                            {"configured_max_pending_per_side", level_cap},
                            {"effective_max_pending_per_side", level_cap},
                            {"start_volume_factor", 1.0},
                            {"reason", "混合模式使用独立的AI1/AI3风险调整"}}
                     : _martingale_pending_forward_risk_adjustment(c.ai_ ? c.ai_->last_ai1() : Json(), level_cap);
    // A missing or unusable adjustment falls back to level_cap, and the result is clamped again
    // because it comes from JSON.
    effective_cap = static_cast<int>(
        std::clamp<long long>(fnd::whole_or(field(forward, "effective_max_pending_per_side"), level_cap), 1, 100));
    // For example, a configured volume of 0.10 with a factor of 0.5 starts at 0.05; without a
    // usable factor it stays 0.10.
    start_volume = s->martingale_ai_start_volume * fnd::finite_or(field(forward, "start_volume_factor"), 1.0);
    direction_mode = s->martingale_ai_direction_mode;
  }

  // Nested orders lifted to the plan's list; the hybrid executor's per-side caps.
  void lift_orders() {
    plan = lift_nested_orders(plan, true);
    if (hybrid) plan = c._apply_hybrid_side_level_caps(plan, level_cap);
  }

  // Guard hints from the analysis market: missing lines go beyond the farthest entry.
  void hint_guard_lines() {
    if (!field(plan, "pending_orders").is_array() || plan["pending_orders"].empty()) return;
    try {
      double bid = positive(Json(analysed.bid));
      double ask = positive(Json(analysed.ask));
      // The status view supplies a bid or ask only where the analysed quote has no positive one.
      const auto view = c._martingale_status(account);
      if (!(bid > 0)) bid = view.bid();
      if (!(ask > 0)) ask = view.ask();
      const double tick = tick_of(analysed.symbol_rules);
      // A crossed or incomplete quote gives no usable spread, so one tick stands in for it.
      const double spread = ask >= bid && bid > 0 ? ask - bid : tick;
      const double buffer = buffer_of(analysed.to_json_without_bars(), tick, spread);
      // Zero means that no entry has been seen yet. That is why the first valid entry is taken as
      // it is; a plain minimum against zero would stay at zero.
      double lowest = 0.0, highest = 0.0;
      for (const auto& order : plan["pending_orders"]) {
        const double e = entry_of(order);
        if (!(e > 0)) continue;
        lowest = lowest > 0 ? std::min(lowest, e) : e;
        highest = std::max(highest, e);
      }
      if (!(bid > 0 && ask > 0 && highest > 0)) return;
      // The edits go to a copy that replaces the plan only at the end, so an exception halfway
      // leaves the plan as it was.
      Json hinted = plan;
      hinted["pending_expiry_minutes"] = expiry_minutes_of(plan);
      if (fnd::to_trimmed_text(field(plan, "expected_path")).empty()) {
        hinted["expected_path"] = "价格在AI识别的结构区间内往返，触及边界时优先复核";
      }
      const double below = positive(field(plan, "cancel_if_below"));
      // A supplied line is kept if it is positive and below the bid. Otherwise, with bid 2400,
      // lowest entry 2390 and buffer 2, the line becomes min(2398, 2388) = 2388, beyond the
      // farthest entry. The tick is a floor that keeps it positive.
      if (!(below > 0 && below < bid)) {
        hinted["cancel_if_below"] = std::max(tick, std::min(bid - buffer, lowest - buffer));
      }
      const double above = positive(field(plan, "cancel_if_above"));
      // The mirror case: ask 2400.5, highest entry 2410 and buffer 2 give max(2402.5, 2412) =
      // 2412.
      if (!(above > ask)) hinted["cancel_if_above"] = std::max(ask + buffer, highest + buffer);
      plan = std::move(hinted);
    } catch (const std::exception&) {
    }
  }

  bool decision_allows() {
    if (decision.allow_trading()) return true;
    const std::string reason = ladder_pause_reason(decision.reason);
    set_outcome(mode::kAiPendingWait, "AI挂单模式暂停新挂单（MT5保持开启）：" + reason, std::nullopt);
    report("soft_wait");
    return false;
  }

  // Our own positions and orders, and the read they were counted on. The
  // tick's snapshot may predate a cancel made later in that same tick (a
  // ladder that expired and was taken back); orders without a plan are only
  // believed once a fresh read shows them.
  std::pair<long long, long long> own_activity(venues::AccountState& seen) {
    // The caller gets back the very account the counts were made on, because take_back_orphans
    // must look up sides on the same read.
    seen = account;
    auto activity = c._ai_pending_owned_activity(seen);
    if (activity.first <= 0 && activity.second <= 0) return activity;
    bool has_plan = false;
    {
      // The lock covers just this flag and is released before the bridge is asked, so a slow read
      // does not hold up other threads.
      std::lock_guard guard(c.lock_);
      has_plan = c.state_.martingale_plan.has_value();
    }
    if (!has_plan) {
      const venues::AccountState fresh_account = c.bridge_->read_fresh_state();
      // If the fresh read is offline, the tick's counts stand. They are positive at this point, so
      // the ladder remains blocked.
      if (fresh_account.online) {
        seen = fresh_account;
        activity = c._ai_pending_owned_activity(seen);
      }
    }
    return activity;
  }

  // No new ladder while own orders live: a plan keeps managing them, and
  // orders without one are put under a plan that only takes them back.
  bool no_own_activity() {
    venues::AccountState seen;
    const auto [positions, orders] = own_activity(seen);
    if (positions <= 0 && orders <= 0) return true;
    // The test for a plan and the writing of the orphan plan happen under one lock, so no other
    // holder of it can store a plan in between.
    std::lock_guard guard(c.lock_);
    if (!c.state_.martingale_plan) {
      take_back_orphans(seen, positions, orders);
      return false;
    }
    set_outcome(mode::kAiPendingMonitoring,
                fmt::format("AI挂单模式正在管理Quorvantis现有订单：持仓{}，挂单{}；本轮不重复挂单", positions, orders),
                std::nullopt);
    report("management_race", false);
    return false;
  }

  // Own orders with no plan (a placement cut short by a restart): they are
  // put under a plan that only takes them back, never left unsupervised. Under c.lock_.
  void take_back_orphans(const venues::AccountState& seen, long long positions, long long orders) {
    // The deadline equals the creation time and the exit is already requested, so this plan
    // carries no permission for new entries. Sides are added below only where something is live.
    Json orphan = Json{{"schema_version", MartingalePlan::kSchemaVersion},
                       {"plan_id", random_hex_id()},
                       {"symbol", symbol},
                       {"created_at", c.clock_.now()},
                       {"authorization_deadline", c.clock_.now()},
                       {"exit_requested", true},
                       {"lifecycle_events", Json::array()},
                       {"sides", Json::object()}};
    const auto view = c._martingale_status(seen);
    for (const char* side : kSides) {
      const auto counts = view.side(side);
      if (counts.positions + counts.orders > 0) orphan["sides"][side] = Json{{"levels", Json::array()}};
    }
    c.state_.martingale_plan = orphan;
    c.logger_->warn("Own martingale orders without a plan; taking them back positions={} orders={}", positions,
                    orders);
    set_outcome(mode::kSafetyLock,
                fmt::format("检测到没有计划记录的Quorvantis马丁订单（持仓{}，挂单{}），正在安全撤回；撤回确认前不提交新挂单",
                            positions, orders),
                std::nullopt);
    report("management_race", false);
  }

  bool still_executing() {
    // The user may have switched the mode while the AI was thinking. The switch is read from the
    // live state, analysis_only from the settings taken at construction. If it stops here, the
    // mode becomes analysis-only while the switch is still on, and idle otherwise.
    std::lock_guard guard(c.lock_);
    if (c.state_.smart_enabled && !s->analysis_only) return true;
    c.state_.mode = c.state_.smart_enabled ? mode::kAnalysisOnly : mode::kIdle;
    c.state_.message = "挂单提交前运行状态已改变，本轮AI挂单计划未执行";
    c.save_locked();
    report("execution_inactive", false);
    return false;
  }

  // The broker's live quote with its distance policy.
  bool read_live_market() {
    auto fresh = c.bridge_->read_trade_market(symbol, 3.0);
    if (!fresh) {
      set_outcome(mode::kBridgeWait, "AI思考完成，正在刷新 " + symbol + " 经纪商实时报价；刷新后自动生成挂单",
                  c.clock_.now() + 5.0);
      report("bridge_refresh_failed", false);
      return false;
    }
    market = *fresh;
    Json market_json = market.to_json_without_bars();
    try {
      // The policy is computed from the full market including its bars. If that throws, an empty
      // object is used and the attempt goes on. It is stored in the market's extra data because
      // the completion call is handed that market.
      market_json["distance_policy"] = rules::adaptive_spacing_policy(symbol, market.to_json(),
                                                                      tick_of(market.symbol_rules),
                                                                      broker_distance_of(market.symbol_rules))
                                           .to_json();
    } catch (const std::exception&) {
      market_json["distance_policy"] = Json::object();
    }
    market.extra["distance_policy"] = market_json["distance_policy"];
    return true;
  }

  // The plan's guards on the live quote and the per-side minimum levels.
  void guard_at_live_market() {
    plan = c._ensure_pending_plan_guards(plan, market, &account);
    const int side_minimum = rules::minimum_pending_levels(level_cap);
    side_minimums = {{"LONG", side_minimum}, {"SHORT", side_minimum}};
    // Must run before minimums_json, since in hybrid mode it replaces side_minimums; the JSON copy
    // would otherwise hold the general minimums.
    take_hybrid_limits(plan);
    minimums = minimums_json();
  }

  void take_hybrid_limits(const Json& p) {
    if (!hybrid) return;
    const auto limits = c._hybrid_side_limits(p, level_cap);
    side_factors = limits.factors;
    // With the basket total stop one level per side is enough: the stop caps the loss.
    side_minimums = c._hybrid_total_stop_settings().first ? std::map<std::string, int>{{"LONG", 1}, {"SHORT", 1}}
                                                          : limits.minimums;
  }
  Json minimums_json() { return Json{{"LONG", side_minimums["LONG"]}, {"SHORT", side_minimums["SHORT"]}}; }

  // A dry run: grouping and validation signal a bad plan by throwing, and the grouped result is
  // discarded. It reads market and minimums, so guard_at_live_market has to come first.
  bool complete(const Json& p) const {
    try {
      rules::group_exact_pending_orders(field(p, "pending_orders"), direction_mode, level_cap, true, minimums);
      rules::validate_prefill_plan(p, market.bid, market.ask, 15);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // A plan that cannot be grouped or validated as it stands goes back to AI2
  // for completion (in session only).
  bool completed_if_needed() {
    if (complete(plan)) return true;
    // The session is tested again before the AI is asked, because a completion outside trading
    // hours could not be used.
    if (!c._in_trading_session()) {
      report("filtered_before_plan_completion", false);
      set_outcome(session_mode(), "时间过滤已生效，跳过AI2挂单补全；下一交易时段自动恢复", c._next_session_start());
      return false;
    }
    try {
      // Anything thrown while asking or taking over the reply, including the errors raised in
      // ask_completion, ends in the same scheduled reanalysis.
      return take_completion(ask_completion());
    } catch (const std::exception& e) {
      c.logger_->warn("AI2 pending plan completion failed: {}", e.what());
      c._schedule_ai_pending_reanalysis(std::string("AI2挂单层级补全失败：") + e.what());
      report("plan_completion_error", std::nullopt, e.what());
      return false;
    }
  }

  Json ask_completion() {
    if (!c.ai_) throw fnd::ValueError("AI2未配置");
    // AI2 is given the caps after forward risk but the start volume as configured; the reduced
    // start_volume goes to the build instead.
    const Json request{
        {"execution_mode", "ai_pending"},
        {"direction_mode", direction_mode},
        {"max_pending_per_side", effective_cap},
        {"minimum_pending_levels_per_side", rules::minimum_pending_levels(effective_cap)},
        {"start_volume", s->martingale_ai_start_volume},
        {"volume_multiplier", s->martingale_ai_volume_multiplier},
        {"single_side_profit_target", s->martingale_ai_single_side_profit_target},
        {"frequency_policy", rules::martingale_frequency_policy(Json(s->martingale_ai_trade_frequency))},
        {"initial_level_cap_per_side", 0}};
    Json completed = c.ai_->complete_martingale_pending_plan(market, request);
    if (!completed.is_object()) throw fnd::ValueError("AI2补全结果不是对象");
    return completed;
  }

  // The completed plan replaces the analysed one; false when AI2 decided to wait.
  bool take_completion(Json completed) {
    if (hybrid) {
      // The hybrid limits and lineage belong to the approved plan, not to the completion.
      for (const char* key : {"_hybrid_side_level_caps", "_hybrid_minimum_levels_by_side",
                              "_hybrid_side_size_factors", "_hybrid_execution_risk_pct", "_hybrid_risk_cap_pct",
                              "martingale_risk_governor", "_hybrid_profit_targets", "hybrid_profit_target_policy",
                              "breakout_exclusion_zone", "hybrid_lineage", "planned_levels_per_side",
                              "layer_count_reason"}) {
        // The approved plan's value wins over whatever the completion returned under the same key.
        // Copying comes first because the next two calls are handed the completed plan and must
        // find these keys in it.
        if (plan.contains(key)) completed[key] = plan[key];
      }
      completed = c._apply_hybrid_side_level_caps(lift_nested_orders(completed, true), level_cap);
      take_hybrid_limits(completed);
      minimums = minimums_json();
    }
    plan = c._ensure_pending_plan_guards(lift_nested_orders(completed, true), market, &account);
    // Only an explicit allow goes on; a missing or unknown action counts as a decision to wait.
    if (fnd::ascii_upper(fnd::to_trimmed_text(field(plan, "action"))) == kAllowEa) return true;
    const double minutes = fnd::finite_or(field(plan, "duration_minutes"), 1.0);
    std::string reason = fnd::to_trimmed_text(field(plan, "reason"));
    if (reason.empty()) reason = "当前没有安全的挂单层级";
    // The wait is at least a minute: 10 minutes give 600 seconds, while 0.5 or a missing value
    // gives 60.
    set_outcome(mode::kAiPendingWait, "AI2补全挂单计划后决定等待：" + reason,
                c.clock_.now() + std::max(60.0, minutes * 60.0));
    report("plan_completion_paused");
    return false;
  }

  // The plan's levels by side within the user's caps, trimmed for forward risk.
  bool group_levels() {
    try {
      // Runs for completed plans too, so this is where a completion with too few or too many
      // levels is turned away.
      grouped = rules::group_exact_pending_orders(field(plan, "pending_orders"), direction_mode, level_cap, true,
                                                  minimums);
    } catch (const std::exception& e) {
      c._schedule_ai_pending_reanalysis(std::string("AI2挂单计划没有可执行层级或超过用户设置上限：") + e.what());
      report("plan_invalid", std::nullopt, e.what());
      return false;
    }
    for (const char* side : kSides) {
      const Json& levels = field(grouped, side);
      if (levels.is_array() && !levels.empty()) ai_counts[side] = static_cast<long long>(levels.size());
    }
    // Trimming follows the grouping so that the plan is judged by the user's cap first. With
    // level_cap 5 and effective_cap 3, five levels pass the grouping and are then trimmed with 3.
    grouped = _trim_pending_levels_for_forward_risk(grouped, effective_cap);
    return true;
  }

  // The final quote, in session; never an old quote for the orders.
  bool read_final_market() {
    auto final_market = c.bridge_->read_trade_market(symbol, 3.0);
    if (!final_market) {
      set_outcome(mode::kBridgeWait,
                  "AI挂单计划已生成，正在等待 " + symbol + " 最新经纪商报价复核；不会使用旧报价下单",
                  c.clock_.now() + 5.0);
      report("bridge_refresh_failed", false);
      return false;
    }
    // Checked after the bridge read, since the session may have ended during the AI call or the
    // read itself.
    if (!c._in_trading_session()) {
      set_outcome(session_mode(), "时间过滤已生效，未提交新的AI挂单；下一交易时段自动恢复", c._next_session_start());
      report("filtered_before_plan_submission", false);
      return false;
    }
    market = *final_market;
    return true;
  }

  // A fresh account read: still the same account, nothing of ours appeared.
  bool final_account_usable() {
    final_account = c.bridge_->read_fresh_state();
    // A stale run leaves without setting an outcome, because the state now belongs to the newer
    // analysis.
    if (!current()) return false;
    const auto [usable, status] = _ai_pending_final_account_is_usable(account, final_account);
    if (!usable) {
      static const std::map<std::string, std::string> kMessages = {
          {"bridge_unavailable", "AI思考完成时桥接暂时离线或会话未就绪，未提交挂单；5秒后自动复核"},
          {"account_identity_missing", "AI思考完成时桥接快照缺少账户标识，未提交挂单；5秒后自动复核"},
          {"account_changed", "AI思考期间检测到MT5登录账户改变，整组计划已取消；5秒后按新账户重新分析"}};
      // Each failing status needs an entry in the map above: at() throws for an unknown one, and
      // the run would then end as a submission exception.
      set_outcome(mode::kAccountSyncWait, kMessages.at(status), c.clock_.now() + 5.0);
      report("account_" + status, false);
      return false;
    }
    // This second count catches orders that appeared while the AI was working, after
    // no_own_activity had passed.
    if (const auto [positions, orders] = c._ai_pending_owned_activity(final_account); positions > 0 || orders > 0) {
      set_outcome(mode::kAiPendingMonitoring,
                  "AI思考期间Quorvantis马丁出现持仓或挂单，为避免重复下单，本轮计划已取消", std::nullopt);
      report("management_race", false);
      return false;
    }
    if (status == "session_refreshed") {
      c.logger_->info(
          "AI-pending bridge session refreshed on unchanged MT5 account; using new session for submission login={}",
          final_account.login);
    }
    return true;
  }

  // Copies the results by value, so the build does not depend on this object. It takes the trimmed
  // levels, the final quote and the fresh account, not the ones the analysis started from.
  LadderBuild ladder_build() const {
    LadderBuild build;
    build.grouped = grouped;
    build.plan = plan;
    build.market = market;
    build.account = final_account;
    build.decision = decision;
    build.start_volume = start_volume;
    build.level_cap = level_cap;
    build.minimums = side_minimums;
    build.factors = side_factors;
    build.direction_mode = direction_mode;
    build.forward_risk = forward;
    build.ai_counts = ai_counts;
    build.cycle_id = cycle_id;
    build.epoch = analysis_epoch;
    return build;
  }
};

void Controller::_apply_ai_pending_plan(const venues::MarketSnapshot& analysed, const Decision& decision,
                                        std::optional<std::string> cycle_id,
                                        std::optional<long long> analysis_epoch) {
  PendingPlanApply run(*this, analysed, decision, cycle_id, analysis_epoch);
  // A stale run ends silently, before it touches any state.
  if (!run.current()) return;
  if (!run.in_session_for_plan()) return;
  run.read_account_and_plan();
  run.size_from_forward_risk();
  run.lift_orders();
  run.hint_guard_lines();
  // The order matters from here on: cheap local gates run before bridge reads and the AI call, and
  // the quote and account are read again last, so that little time passes between these checks and
  // the placement.
  if (!run.decision_allows()) return;
  if (!run.no_own_activity()) return;
  if (!run.still_executing()) return;
  if (!run.read_live_market()) return;
  run.guard_at_live_market();
  if (!run.completed_if_needed()) return;
  if (!run.group_levels()) return;
  if (!run.read_final_market()) return;
  if (!run.final_account_usable()) return;
  place_ai_pending_ladder(run.ladder_build());
}

}  // namespace qv::martingale
