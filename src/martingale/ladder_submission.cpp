// The AI-pending ladder: the submission thread (gates, guard lines, AI2
// completion, grouping, the final quote and account checks) and the build,
// risk fit and all-or-nothing placement of the ladder through the bridge.
//
// AI answers are untrusted: every price is snapped to the tick and every volume
// to the broker's step (in Decimal) before it reaches the bridge, and nothing is
// placed unless every rule of the ladder safeguards holds on the final quote.
// A placement whose outcome is unknown (no acknowledgement) is settled from the
// bridge's own view before anything else happens; a rollback only ever cancels
// or closes the application's own ladder orders.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/decimal.h"
#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "martingale/ladder_build.h"
#include "martingale/ladder_plan.h"
#include "rules/frequency.h"
#include "rules/martingale_ai_pending.h"

namespace qv::martingale {

namespace fnd = qv::foundation;
using fnd::Decimal;
using fnd::Rounding;
using fnd::field;

struct Controller::LadderBuild {
  Json grouped;
  Json plan;
  venues::MarketSnapshot market;
  venues::AccountState account;
  Decision decision;
  double start_volume = 0.01;
  int level_cap = 5;
  std::map<std::string, int> minimums;
  std::map<std::string, double> factors;
  std::string direction_mode;
  Json forward_risk;
  std::map<std::string, long long> ai_counts;
  std::optional<std::string> cycle_id;
  std::optional<long long> epoch;
};

namespace {

const char* const kSides[] = {"LONG", "SHORT"};

const char* stop_refused_text(bool refill) {
  return refill ? "补单共同止损超出有效价格范围，未提交补单" : "共同止损超出有效价格范围，未提交挂单";
}

// Positive finite number or 0.
double positive(const Json& value) {
  if (value.is_boolean()) return 0.0;
  const auto v = fnd::read_finite(value);
  return v && *v > 0 ? *v : 0.0;
}

Decimal dec(double v) { return Decimal::from_double(v); }

// value on the grid of `step`, rounded as asked; computed in Decimal.
double on_tick(const Decimal& value, double step, Rounding rounding) {
  return value.snap_to_step(dec(step), rounding).to_double();
}
double on_tick(double value, double step, Rounding rounding) { return on_tick(dec(value), step, rounding); }

// The broker's volume grid: minimum + a whole number of steps, never below the minimum.
double on_volume_grid(double volume, double minimum, double step, double maximum) {
  const Decimal min = dec(minimum);
  Decimal v = dec(volume);
  if (v < min) v = min;
  const Decimal steps = ((v - min) / dec(step)).to_integral(Rounding::Floor);
  Decimal out = min + steps * dec(step);
  if (out > dec(maximum)) {
    out = min + ((dec(maximum) - min) / dec(step)).to_integral(Rounding::Floor) * dec(step);
  }
  return out.to_double();
}

double entry_of(const Json& level) {
  for (const char* key : {"entry_price", "price", "entry"}) {
    const double p = positive(field(level, key));
    if (p > 0) return p;
  }
  return 0.0;
}

double tick_of(const venues::SymbolRules& rules) {
  if (rules.tick_size && *rules.tick_size > 0) return *rules.tick_size;
  if (rules.point && *rules.point > 0) return *rules.point;
  return 0.01;
}

double broker_distance_of(const venues::SymbolRules& rules) { return broker_minimum_distance(rules, tick_of(rules)); }

long long expiry_minutes_of(const Json& plan) {
  Json raw = field(plan, "pending_expiry_minutes");
  if (raw.is_null()) raw = field(plan, "expires_minutes");
  if (raw.is_null()) raw = field(plan, "duration_minutes");
  long long minutes = 30;
  if (!raw.is_null() && !raw.is_boolean()) {
    if (const auto v = fnd::read_finite(raw)) minutes = static_cast<long long>(*v);
  }
  return std::clamp<long long>(minutes, 15, 120);
}

// The nested plan's order list moved to the top when the top has none.
Json lift_nested_orders(const Json& plan, bool lines_too) {
  if (!plan.is_object() || field(plan, "pending_orders").is_array()) return plan;
  const Json& nested = field(plan, "plan");
  if (!nested.is_object()) return plan;
  const Json* orders = nullptr;
  if (field(nested, "entries").is_array()) {
    orders = &nested["entries"];
  } else if (field(nested, "pending_orders").is_array()) {
    orders = &nested["pending_orders"];
  }
  if (!orders) return plan;
  Json out = plan;
  out["pending_orders"] = *orders;
  if (lines_too) {
    auto usable = [](const Json& v) {
      return !v.is_null() && !(v.is_string() && (v.get<std::string>().empty() || v.get<std::string>() == "0")) &&
             !(v.is_number() && v.get<double>() == 0.0);
    };
    if (!out.contains("cancel_if_below") && usable(field(nested, "invalidation_below"))) {
      out["cancel_if_below"] = nested["invalidation_below"];
    }
    if (!out.contains("cancel_if_above") && usable(field(nested, "invalidation_above"))) {
      out["cancel_if_above"] = nested["invalidation_above"];
    }
  }
  if (fnd::to_trimmed_text(field(out, "expected_path")).empty() && field(nested, "expected_path").is_string()) {
    out["expected_path"] = nested["expected_path"];
  }
  return out;
}

double buffer_of(const Json& market_json, double tick, double spread) {
  const Json& policy = field(market_json, "distance_policy");
  return std::max({positive(field(policy, "first_entry_minimum_distance")), 2.0 * positive(field(policy, "m1_atr")),
                   0.5 * positive(field(policy, "m5_atr")), 10.0 * spread, 20.0 * tick, 0.01});
}

std::string price_list(const std::vector<double>& prices) {
  std::vector<std::string> parts;
  for (double p : prices) parts.push_back(fnd::py_float_text(p));
  return "[" + fnd::join(parts, ", ") + "]";
}

}  // namespace

// ---------------------------------------------------------------- small pieces

double broker_minimum_distance(const venues::SymbolRules& rules, double tick) {
  const double point = rules.point && *rules.point > 0 ? *rules.point : tick;
  const double levels = static_cast<double>(
      std::max(rules.stops_level_points.value_or(0), rules.freeze_level_points.value_or(0)));
  return std::max(levels * point, 2.0 * tick);
}

std::pair<bool, std::string> Controller::_ai_pending_final_account_is_usable(const venues::AccountState& initial,
                                                                             const venues::AccountState& final_account) {
  return final_account_is_usable(initial, final_account);
}

Json Controller::_submission_failure_feedback(const std::string& error, const std::string& side) {
  return submission_failure_feedback(error, side);
}

double Controller::_pending_side_risk(const std::vector<rules::PendingLevel>& levels, double tick_size,
                                      double tick_value, bool total_stop_enabled, double total_stop_loss) {
  if (levels.empty()) throw fnd::ValueError("挂单层级为空，无法计算计划风险");
  if (total_stop_enabled) {
    if (!std::isfinite(total_stop_loss) || total_stop_loss <= 0) throw fnd::ValueError("混合模式马丁总止损金额无效");
    return std::max(total_stop_loss, rules::theoretical_stop_loss({levels.front()}, tick_size, tick_value));
  }
  return rules::theoretical_stop_loss(levels, tick_size, tick_value);
}

std::pair<double, std::string> Controller::_pending_plan_risk_limit(const Json& plan,
                                                                    const venues::AccountState& account) const {
  if (runtime_mode_ == "hybrid" && plan.is_object() && plan.contains("_hybrid_execution_risk_pct")) {
    const double percent = fnd::finite_or(plan["_hybrid_execution_risk_pct"], 0.0);
    const double equity = account.equity > 0 ? account.equity : account.balance;
    if (!(percent > 0 && percent <= 50 && equity > 0)) {
      throw fnd::ValueError("混合模式缺少有效账户权益或风险百分比，未提交挂单");
    }
    return {equity * percent / 100.0, fmt::format("hybrid_equity_{:g}_percent", percent)};
  }
  const double budget = std::fabs(settings()->high_drawdown_safe_exit);
  if (!(budget > 0)) throw fnd::ValueError("马丁高回撤安全线必须大于0，未提交挂单");
  return {budget, "legacy_high_drawdown_safe_exit"};
}

std::string Controller::_martingale_plan_event(Json& plan, const std::string& stage, const std::string& action,
                                               const std::string& side, const Json& detail) {
  if (!plan.is_object()) return "";
  Json event = lifecycle_event(stage, action, side, detail, clock_.now());
  std::string id = event["event_id"].get<std::string>();
  append_lifecycle_event(plan["lifecycle_events"], std::move(event));
  _persist_hybrid_martingale_lifecycle(plan);
  return id;
}

void Controller::_persist_hybrid_martingale_lifecycle(Json& plan) {
  if (runtime_mode_ != "hybrid" || !plan.is_object()) return;
  try {
    std::string id = fnd::to_trimmed_text(field(plan, "plan_id"));
    if (id.empty()) id = fnd::to_trimmed_text(field(plan, "cycle_id"));
    if (id.empty()) {
      id = random_hex_id();
      plan["plan_id"] = id;
    }
    // The id names a file: only the form this controller makes is accepted.
    if (!valid_plan_id(id)) throw fnd::ValueError("plan_id is not 32 lower-case hex digits");
    Json payload = Json::object();
    payload["schema_version"] = 1;
    payload["mode"] = "hybrid";
    payload["strategy_origin"] = "hybrid";
    payload["plan_id"] = id;
    payload["cycle_id"] = field(plan, "cycle_id");
    payload["symbol"] = settings()->trading_symbol;
    payload["created_at"] = field(plan, "created_at");
    const Json& zone = field(plan, "breakout_exclusion_zone");
    payload["breakout_exclusion_zone"] = zone.is_object() ? zone : Json::object();
    payload["sides"] = field(plan, "sides");
    const Json& events = field(plan, "lifecycle_events");
    payload["lifecycle_events"] = events.is_array() ? events : Json::array();
    std::filesystem::path folder;
    {
      std::lock_guard guard(lock_);
      folder = log_root_ / "lifecycle";
    }
    std::filesystem::create_directories(folder);
    fnd::write_file_atomic(folder / ("martingale_" + id + ".json"),
                           fnd::to_json_text(clean_lifecycle_payload(payload), fnd::kFileJson));
  } catch (const std::exception& e) {
    logger_->warn("Hybrid martingale lifecycle persistence deferred: {}", e.what());
  }
}

void Controller::_record_execution_feedback(const Json& feedback) {
  if (!feedback.is_object()) return;
  Json row = feedback;
  row["time"] = clock_.now();
  std::lock_guard guard(lock_);
  state_.execution_feedback.push_back(std::move(row));
  if (state_.execution_feedback.size() > kExecutionFeedbackKept) {
    state_.execution_feedback.erase(
        state_.execution_feedback.begin(),
        state_.execution_feedback.end() - static_cast<std::ptrdiff_t>(kExecutionFeedbackKept));
  }
}

std::vector<Json> Controller::recent_execution_feedback(const Json& limit) const {
  std::lock_guard guard(lock_);
  return recent_feedback_rows(state_.execution_feedback, limit);
}

void Controller::_schedule_ai_pending_reanalysis(const std::string& reason, std::optional<double> delay_seconds) {
  std::lock_guard guard(lock_);
  const auto s = settings();
  state_.trading_until.reset();
  state_.martingale_plan.reset();
  if (!state_.smart_enabled || s->analysis_only) {
    state_.mode = s->analysis_only ? mode::kAnalysisOnly : mode::kIdle;
    state_.next_analysis_at = 0.0;
    state_.message = reason;
  } else {
    state_.mode = mode::kAnalyzing;
    double delay = 0.0;
    if (delay_seconds) {
      delay = *delay_seconds;
    } else {
      const Json policy = rules::martingale_frequency_policy(Json(s->martingale_ai_trade_frequency));
      delay = fnd::finite_or(field(policy, "rejected_plan_retry_minutes"), 2.0) * 60.0;
    }
    state_.next_analysis_at = clock_.now() + std::max(0.5, delay);
    state_.message = reason + "；整组未执行，AI正在重新分析";
  }
  save_locked();
}

Json Controller::_ensure_pending_plan_guards(const Json& plan, const venues::MarketSnapshot& market,
                                             const venues::AccountState* account) const {
  if (!plan.is_object()) return plan;
  try {
    Json out = lift_nested_orders(plan, false);
    const Json& orders = field(out, "pending_orders");
    if (!orders.is_array() || orders.empty()) return plan;
    double bid = market.bid > 0 ? market.bid : 0.0;
    double ask = market.ask > 0 ? market.ask : 0.0;
    if (account) {
      const auto view = _martingale_status(*account);
      if (!(bid > 0)) bid = view.bid();
      if (!(ask > 0)) ask = view.ask();
    }
    if (!(bid > 0) || !(ask > 0) || ask < bid) return plan;
    const double tick = tick_of(market.symbol_rules);
    const double buffer = buffer_of(market.to_json_without_bars(), tick, std::max(0.0, ask - bid));
    bool priced = false;
    for (const auto& order : orders) priced = priced || entry_of(order) > 0;
    if (!priced) return plan;
    const Json& nested = field(plan, "plan");
    if (fnd::to_trimmed_text(field(out, "expected_path")).empty()) {
      const std::string from_nested = fnd::to_trimmed_text(field(nested, "expected_path"));
      out["expected_path"] = from_nested.empty() ? "价格在AI识别的结构区间内往返，触及边界时优先复核" : from_nested;
    }
    out["pending_expiry_minutes"] = expiry_minutes_of(out);
    double lower = positive(field(out, "cancel_if_below"));
    if (!(lower > 0)) lower = positive(field(nested, "invalidation_below"));
    double upper = positive(field(out, "cancel_if_above"));
    if (!(upper > 0)) upper = positive(field(nested, "invalidation_above"));
    if (lower <= 0 || lower >= bid) lower = bid - buffer;
    if (upper <= 0 || upper <= ask) upper = ask + buffer;
    double below = std::max(tick, lower);
    const double above = std::max(ask + tick, upper);
    if (below >= bid) below = std::max(tick * 0.5, bid - std::max(buffer, tick));
    out["cancel_if_below"] = below;
    out["cancel_if_above"] = above;
    return out;
  } catch (const std::exception&) {
    return plan;
  }
}

// ---------------------------------------------------------------- submission

void Controller::_run_ai_pending_submission(const venues::MarketSnapshot& market, const Decision& decision,
                                            std::optional<std::string> cycle_id,
                                            std::optional<long long> analysis_epoch) {
  auto current = [&] { return !analysis_epoch || _analysis_epoch_is_current(*analysis_epoch); };
  if (current()) {
    try {
      _apply_ai_pending_plan(market, decision, cycle_id, analysis_epoch);
    } catch (const std::exception& e) {
      logger_->error("Unexpected AI martingale submission failure: {}", e.what());
      if (cycle_id) _update_martingale_frequency_cycle(*cycle_id, "submission_exception", std::nullopt, e.what());
      std::lock_guard guard(lock_);
      if (current()) _schedule_ai_pending_reanalysis(std::string("AI挂单后台提交异常：") + e.what());
    }
  }
  if (current()) start_ai3_rolling(market, analysis_epoch);
  std::lock_guard guard(lock_);
  if (!analysis_epoch || state_.analysis_epoch == *analysis_epoch) {
    state_.analysis_busy = false;
    save_locked();
  }
}

// One application of an analysed plan, from its gates to the ladder build.
// What the steps read and shape travels here; a step that ends the attempt
// has already set the outcome and returns false.
struct Controller::PendingPlanApply {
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
  const std::shared_ptr<const foundation::Config> s;
  const std::string symbol;
  const bool hybrid;

  venues::AccountState account;  // the tick's account
  Json plan;
  int level_cap = 1;
  Json forward;  // the forward-risk adjustment of the level cap and start volume
  int effective_cap = 1;
  double start_volume = 0.0;
  std::string direction_mode;
  venues::MarketSnapshot market;
  std::map<std::string, int> side_minimums;
  std::map<std::string, double> side_factors{{"LONG", 1.0}, {"SHORT", 1.0}};
  Json minimums;
  Json grouped;
  std::map<std::string, long long> ai_counts;
  venues::AccountState final_account;

  bool current() const { return !analysis_epoch || c._analysis_epoch_is_current(*analysis_epoch); }
  void report(const std::string& stage, std::optional<bool> eligible = std::nullopt,
              const std::string& detail = "") {
    if (cycle_id) c._update_martingale_frequency_cycle(*cycle_id, stage, eligible, detail);
  }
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
      std::lock_guard guard(c.lock_);
      c.state_.trading_until.reset();
      if (c.state_.account) account = *c.state_.account;
    }
    plan = c.ai_ ? c.ai_->last_ai2() : Json::object();
    if (!plan.is_object()) plan = Json::object();
  }

  // The level cap and start volume after AI1's forward risk (the hybrid
  // executor has its own risk adjustment).
  void size_from_forward_risk() {
    level_cap = static_cast<int>(std::clamp<long long>(s->martingale_ai_max_pending_per_side, 1, 100));
    forward = hybrid ? Json{{"applied", false},
                            {"configured_max_pending_per_side", level_cap},
                            {"effective_max_pending_per_side", level_cap},
                            {"start_volume_factor", 1.0},
                            {"reason", "混合模式使用独立的AI1/AI3风险调整"}}
                     : _martingale_pending_forward_risk_adjustment(c.ai_ ? c.ai_->last_ai1() : Json(), level_cap);
    effective_cap = static_cast<int>(
        std::clamp<long long>(fnd::whole_or(field(forward, "effective_max_pending_per_side"), level_cap), 1, 100));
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
      const auto view = c._martingale_status(account);
      if (!(bid > 0)) bid = view.bid();
      if (!(ask > 0)) ask = view.ask();
      const double tick = tick_of(analysed.symbol_rules);
      const double spread = ask >= bid && bid > 0 ? ask - bid : tick;
      const double buffer = buffer_of(analysed.to_json_without_bars(), tick, spread);
      double lowest = 0.0, highest = 0.0;
      for (const auto& order : plan["pending_orders"]) {
        const double e = entry_of(order);
        if (!(e > 0)) continue;
        lowest = lowest > 0 ? std::min(lowest, e) : e;
        highest = std::max(highest, e);
      }
      if (!(bid > 0 && ask > 0 && highest > 0)) return;
      Json hinted = plan;
      hinted["pending_expiry_minutes"] = expiry_minutes_of(plan);
      if (fnd::to_trimmed_text(field(plan, "expected_path")).empty()) {
        hinted["expected_path"] = "价格在AI识别的结构区间内往返，触及边界时优先复核";
      }
      const double below = positive(field(plan, "cancel_if_below"));
      if (!(below > 0 && below < bid)) {
        hinted["cancel_if_below"] = std::max(tick, std::min(bid - buffer, lowest - buffer));
      }
      const double above = positive(field(plan, "cancel_if_above"));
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
    seen = account;
    auto activity = c._ai_pending_owned_activity(seen);
    if (activity.first <= 0 && activity.second <= 0) return activity;
    bool has_plan = false;
    {
      std::lock_guard guard(c.lock_);
      has_plan = c.state_.martingale_plan.has_value();
    }
    if (!has_plan) {
      const venues::AccountState fresh_account = c.bridge_->read_fresh_state();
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
    if (!c._in_trading_session()) {
      report("filtered_before_plan_completion", false);
      set_outcome(session_mode(), "时间过滤已生效，跳过AI2挂单补全；下一交易时段自动恢复", c._next_session_start());
      return false;
    }
    try {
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
        if (plan.contains(key)) completed[key] = plan[key];
      }
      completed = c._apply_hybrid_side_level_caps(lift_nested_orders(completed, true), level_cap);
      take_hybrid_limits(completed);
      minimums = minimums_json();
    }
    plan = c._ensure_pending_plan_guards(lift_nested_orders(completed, true), market, &account);
    if (fnd::ascii_upper(fnd::to_trimmed_text(field(plan, "action"))) == kAllowEa) return true;
    const double minutes = fnd::finite_or(field(plan, "duration_minutes"), 1.0);
    std::string reason = fnd::to_trimmed_text(field(plan, "reason"));
    if (reason.empty()) reason = "当前没有安全的挂单层级";
    set_outcome(mode::kAiPendingWait, "AI2补全挂单计划后决定等待：" + reason,
                c.clock_.now() + std::max(60.0, minutes * 60.0));
    report("plan_completion_paused");
    return false;
  }

  // The plan's levels by side within the user's caps, trimmed for forward risk.
  bool group_levels() {
    try {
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
    if (!current()) return false;
    const auto [usable, status] = _ai_pending_final_account_is_usable(account, final_account);
    if (!usable) {
      static const std::map<std::string, std::string> kMessages = {
          {"bridge_unavailable", "AI思考完成时桥接暂时离线或会话未就绪，未提交挂单；5秒后自动复核"},
          {"account_identity_missing", "AI思考完成时桥接快照缺少账户标识，未提交挂单；5秒后自动复核"},
          {"account_changed", "AI思考期间检测到MT5登录账户改变，整组计划已取消；5秒后按新账户重新分析"}};
      set_outcome(mode::kAccountSyncWait, kMessages.at(status), c.clock_.now() + 5.0);
      report("account_" + status, false);
      return false;
    }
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
  if (!run.current()) return;
  if (!run.in_session_for_plan()) return;
  run.read_account_and_plan();
  run.size_from_forward_risk();
  run.lift_orders();
  run.hint_guard_lines();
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

// ---------------------------------------------------------------- build and placement

Controller::LadderGeometry Controller::ladder_geometry(const venues::MarketSnapshot& market, double bid,
                                                       double ask) const {
  const auto s = settings();
  const auto& rules_ = market.symbol_rules;
  LadderGeometry g;
  g.symbol = s->trading_symbol;
  g.bid = bid;
  g.ask = ask;
  g.tick = tick_of(rules_);
  g.broker_distance = broker_distance_of(rules_);
  g.market = market.to_json();
  g.policy = rules::adaptive_spacing_policy(g.symbol, g.market, g.tick, g.broker_distance);
  g.volume_min = rules_.volume_min && *rules_.volume_min > 0 ? *rules_.volume_min : 0.01;
  g.volume_max = rules_.volume_max && *rules_.volume_max > 0 ? *rules_.volume_max : 100.0;
  g.volume_step = rules_.volume_step && *rules_.volume_step > 0 ? *rules_.volume_step : g.volume_min;
  g.multiplier = s->martingale_ai_volume_multiplier;
  g.remote_stop_buffer = s->martingale_ai_remote_stop_buffer;
  g.stop_enabled = s->martingale_ai_stop_enabled;
  const auto total_stop = _hybrid_total_stop_settings();
  g.total_stop_on = total_stop.first;
  g.total_stop_amount = total_stop.second;
  double tick_value_raw = 0.0;
  for (const auto& v : {rules_.calculated_tick_loss, rules_.tick_value_loss, rules_.tick_value}) {
    if (v && *v > 0) {
      tick_value_raw = *v;
      break;
    }
  }
  g.tick_value = rules::effective_tick_value(g.tick, tick_value_raw, rules_.contract_size.value_or(0.0));
  return g;
}

void Controller::build_ladder_side_levels(PreparedSide& p, const LadderGeometry& g, double volume,
                                          bool refill) const {
  auto levels = rules::build_levels(p.side, p.prices, volume, g.multiplier, g.volume_min, g.volume_step,
                                    g.volume_max, p.stop, p.reasons);
  for (auto& level : levels) {
    level.price = on_tick(level.price, g.tick, Rounding::HalfEven);
    level.volume = on_volume_grid(level.volume, g.volume_min, g.volume_step, g.volume_max);
    if (level.stop_loss > 0) level.stop_loss = on_tick(level.stop_loss, g.tick, Rounding::HalfEven);
    if (level.reason.empty()) level.reason = refill ? "AI单侧结构反转层级" : "AI结构反转层级";
  }
  p.levels = std::move(levels);
}

// ---------------------------------------------------------------- steps of one side's build

namespace {

using PreparedSide = Controller::PreparedSide;
using LadderGeometry = Controller::LadderGeometry;

// AI's entries of the side, nearest the quote first, on the tick.
PreparedSide sorted_side(const std::string& side, const Json& raw, const LadderGeometry& g, int minimum_levels,
                         bool refill) {
  const char* const default_reason = refill ? "AI单侧结构反转层级" : "AI结构反转层级";
  const bool is_long = side == "LONG";
  std::vector<std::pair<double, std::string>> entries;
  for (const auto& level : raw) entries.emplace_back(entry_of(level), fnd::to_trimmed_text(field(level, "reason")));
  std::stable_sort(entries.begin(), entries.end(), [is_long](const auto& x, const auto& y) {
    return is_long ? x.first > y.first : x.first < y.first;
  });
  if (entries.empty()) throw fnd::ValueError("AI挂单数组没有有效层级");
  PreparedSide p;
  p.side = side;
  p.minimum_levels = minimum_levels;
  for (const auto& [price, reason] : entries) {
    p.prices.push_back(on_tick(price, g.tick, Rounding::HalfEven));
    p.reasons.push_back(reason.empty() ? default_reason : reason);
  }
  return p;
}

// A first entry too near the quote moves out to the policy's minimum distance.
void keep_first_entry_clear(PreparedSide& p, const LadderGeometry& g, bool refill, spdlog::logger& log) {
  const std::string& side = p.side;
  try {
    rules::validate_first_entry_buffer(side, p.prices.front(), g.bid, g.ask, g.policy);
  } catch (const fnd::ValueError&) {
    const double d =
        g.policy.first_entry_minimum_distance > 0 ? g.policy.first_entry_minimum_distance : g.broker_distance;
    const double moved = side == "LONG" ? on_tick(dec(g.bid) - dec(d), g.tick, Rounding::Floor)
                                        : on_tick(dec(g.ask) + dec(d), g.tick, Rounding::Ceiling);
    if (refill) {
      log.info("Adjusted replenishment nearest {} level away from quote: {}", side, moved);
    } else {
      log.info("Adjusted nearest {} martingale pending level away from quote: {} -> {}", side, p.prices.front(),
               moved);
    }
    p.prices.front() = moved;
    rules::validate_first_entry_buffer(side, p.prices.front(), g.bid, g.ask, g.policy);
  }
}

// Levels closer than the noise spacing move outward.
void widen_to_noise_spacing(PreparedSide& p, const LadderGeometry& g, bool refill, spdlog::logger& log) {
  const auto normalized = rules::normalize_ladder_spacing(p.side, p.prices, g.tick, g.policy.minimum_spacing);
  if (!normalized.changed) return;
  if (refill) {
    log.info("Adjusted replenishment {} ladder levels outward: {}", p.side, price_list(normalized.prices));
  } else {
    log.info("Adjusted {} martingale ladder levels outward to satisfy noise spacing: {}", p.side,
             price_list(normalized.prices));
  }
  p.prices.clear();
  for (double price : normalized.prices) p.prices.push_back(on_tick(price, g.tick, Rounding::HalfEven));
}

// Levels beyond the spacing the policy allows are dropped; a side with none
// left is refused, and either way the feedback is recorded.
void trim_remote_levels(PreparedSide& p, const LadderGeometry& g, bool refill, Controller& c, spdlog::logger& log) {
  try {
    const auto trimmed = rules::trim_excessive_spacing(p.side, p.prices, g.policy, p.minimum_levels);
    if (!trimmed.feedback) return;
    p.prices = trimmed.prices;
    p.reasons.resize(p.prices.size());
    c._record_execution_feedback(*trimmed.feedback);
    if (refill) {
      log.info("Trimmed remote {} replenishment levels: {}", p.side, price_list(p.prices));
    } else {
      log.info("Trimmed remote {} martingale levels: {}", p.side, price_list(p.prices));
    }
  } catch (const fnd::ValueError& e) {
    c._record_execution_feedback(Json{{"code", "ladder_spacing_rejected"},
                                      {"side", p.side},
                                      {"requested_levels", p.prices.size()},
                                      {"kept_levels", 0},
                                      {"hard_maximum_spacing", g.policy.hard_maximum_spacing
                                                                   ? Json(*g.policy.hard_maximum_spacing)
                                                                   : Json()},
                                      {"message", e.what()}});
    throw;
  }
}

// Spacing, structure and every limit price against the quote.
void validate_side_prices(const PreparedSide& p, const LadderGeometry& g, spdlog::logger& log) {
  rules::validate_adaptive_spacing(g.symbol, p.prices, g.policy);
  try {
    rules::validate_structure_spacing(p.prices, g.tick);
  } catch (const fnd::ValueError& e) {
    if (!fnd::contains(e.what(), "等距网格")) throw;
    log.warn("AI挂单层级近似等距，已通过报价/止损/风险校验后允许提交；建议后续优先使用真实结构层");
  }
  for (double price : p.prices) rules::validate_limit_price(p.side, price, g.bid, g.ask, g.broker_distance);
}

// The common stop beyond the farthest level and the guard line by the noise
// distance (the hybrid executor may pull it nearer on agreeing pivots); 0
// when the basket total stop or no stop is asked for.
double common_stop(const PreparedSide& p, const LadderGeometry& g, bool hybrid, bool refill) {
  const bool is_long = p.side == "LONG";
  const double tick = g.tick;
  const double buffer = rules::remote_stop_distance(g.symbol, g.broker_distance, g.remote_stop_buffer, tick) *
                        (g.policy.volatility_multiplier > 0 ? g.policy.volatility_multiplier : 1.0);
  const double noise = rules::stop_noise_distance(g.policy, buffer, tick);
  double stop = 0.0;
  if (is_long) {
    const double lowest = *std::min_element(p.prices.begin(), p.prices.end());
    stop = on_tick(dec(lowest) - dec(noise), tick, Rounding::Floor);
    if (g.cancel_below > 0) stop = std::min(stop, on_tick(dec(g.cancel_below) - dec(noise), tick, Rounding::Floor));
  } else {
    const double highest = *std::max_element(p.prices.begin(), p.prices.end());
    stop = on_tick(dec(highest) + dec(noise), tick, Rounding::Ceiling);
    if (g.cancel_above > 0) stop = std::max(stop, on_tick(dec(g.cancel_above) + dec(noise), tick, Rounding::Ceiling));
  }
  if (hybrid && !g.total_stop_on) {
    // Agreeing pivots may only pull the stop nearer the ladder.
    stop = rules::hybrid_nearer_structural_stop(p.side, p.prices, stop, g.market, tick, g.broker_distance, g.bid,
                                                g.ask, is_long ? g.cancel_below : g.cancel_above);
  }
  if (g.total_stop_on) return 0.0;  // set later from the first level and the basket amount
  if (!g.stop_enabled) return 0.0;
  if (stop <= 0) throw fnd::ValueError(stop_refused_text(refill));
  return stop;
}

// The basket total stop: the common stop where the basket loses the amount,
// and the levels beyond it dropped (recorded as feedback).
void fit_total_stop(PreparedSide& p, const LadderGeometry& g, bool refill, Controller& c, spdlog::logger& log) {
  const double tick = g.tick;
  const auto fitted =
      rules::first_level_stop_and_trim(p.side, p.levels, g.total_stop_amount, tick, p.tick_value, g.broker_distance);
  if (fitted.levels.empty() || !(fitted.stop_price > 0)) throw fnd::ValueError(stop_refused_text(refill));
  const std::size_t requested_levels = p.levels.size();
  p.stop = fitted.stop_price;
  p.levels = fitted.levels;
  p.prices.resize(p.levels.size());
  p.reasons.resize(p.levels.size());
  for (std::size_t i = 0; i < p.levels.size(); ++i) {
    p.levels[i].stop_loss = on_tick(p.stop, tick, Rounding::HalfEven);
    p.prices[i] = p.levels[i].price;
    p.reasons[i] = p.levels[i].reason;
  }
  p.stop = on_tick(p.stop, tick, Rounding::HalfEven);
  if (p.levels.size() >= requested_levels) return;
  Json feedback{{"code", "total_stop_suffix_trimmed"},
                {"side", p.side},
                {"requested_levels", requested_levels},
                {"kept_levels", p.levels.size()},
                {"common_stop", p.stop}};
  if (refill) feedback["replenishment"] = true;
  feedback["message"] = refill ? "补单中超出用户马丁总止损价格的后缀层已删除，其余层继续提交"
                               : "超出用户马丁总止损价格的后缀层已删除，其余层继续提交";
  c._record_execution_feedback(feedback);
  if (refill) {
    log.info("Trimmed replenishment {} levels beyond configured Hybrid total stop: {}", p.side, price_list(p.prices));
  } else {
    log.info("Trimmed {} levels beyond configured Hybrid total stop: {}", p.side, price_list(p.prices));
  }
}

}  // namespace

Controller::PreparedSide Controller::prepare_ladder_side(const std::string& side, const Json& raw,
                                                         const LadderGeometry& g, int minimum_levels,
                                                         double start_volume, bool refill) {
  PreparedSide p = sorted_side(side, raw, g, minimum_levels, refill);
  keep_first_entry_clear(p, g, refill, *logger_);
  widen_to_noise_spacing(p, g, refill, *logger_);
  trim_remote_levels(p, g, refill, *this, *logger_);
  validate_side_prices(p, g, *logger_);
  p.stop = common_stop(p, g, runtime_mode_ == "hybrid", refill);
  p.start_volume = start_volume;
  p.tick_value = g.tick_value;
  build_ladder_side_levels(p, g, p.start_volume, refill);
  if (g.total_stop_on) fit_total_stop(p, g, refill, *this, *logger_);
  return p;
}

MartingaleSidePlan built_side_plan(const Controller::PreparedSide& p, const Controller::LadderGeometry& g,
                                   const SideProfitTarget& profit, const std::vector<double>& targets,
                                   const rules::PrefillPlan& prefill) {
  MartingaleSidePlan sp;
  sp.levels = p.levels;
  sp.target_prices_by_filled_count = targets;
  sp.profit_target = profit.target;
  sp.profit_target_source = profit.source;
  sp.tick_size = g.tick;
  sp.tick_value = p.tick_value;
  sp.remote_stop = p.stop;
  sp.minimum_stop_distance = g.broker_distance;
  sp.total_stop_enabled = g.total_stop_on;
  sp.total_stop_loss = g.total_stop_on ? g.total_stop_amount : 0.0;
  sp.total_stop_planned_loss = g.total_stop_on ? g.total_stop_amount : 0.0;
  sp.total_stop_initial_attached_loss =
      g.total_stop_on ? rules::theoretical_stop_loss({p.levels.front()}, g.tick, p.tick_value) : 0.0;
  sp.structure_invalidation_below = prefill.cancel_below;
  sp.structure_invalidation_above = prefill.cancel_above;
  return sp;
}

std::vector<double> Controller::ladder_side_targets(const PreparedSide& p, const LadderGeometry& g,
                                                    double profit_target) const {
  std::vector<double> exits = rules::target_prices_by_filled_count(p.side, p.levels, profit_target,
                                                                   p.side == "LONG" ? g.ask : g.bid, g.tick,
                                                                   p.tick_value);
  for (double& e : exits) e = on_tick(e, g.tick, Rounding::HalfEven);
  return exits;
}

void Controller::place_ladder_level(const std::string& session, const venues::MartingalePlaceArgs& order,
                                    long long placed_on_side, Json& events, const std::string& refused) {
  Json request = lifecycle_event("bridge_request", "place_pending", order.side,
                                 Json{{"plan_id", order.plan_id},
                                      {"symbol", order.symbol},
                                      {"price", order.price},
                                      {"volume", order.volume},
                                      {"stop_loss", order.stop_loss},
                                      {"take_profit", order.take_profit}},
                                 clock_.now());
  const std::string request_id = request["event_id"].get<std::string>();
  append_lifecycle_event(events, std::move(request));
  std::optional<venues::BridgeAck> ack;
  std::string unknown;
  try {
    ack = bridge_->place_martingale_pending(session, order);
  } catch (const std::exception& e) {
    unknown = e.what();
  }
  if (!ack) {
    // No answer: the order may still have reached the venue. Our own view
    // settles it before anything is resent or rolled back.
    bool landed = false;
    if (!order.dry_run) {
      try {
        const auto seen = _martingale_status(bridge_->read_fresh_state()).side(order.side);
        landed = seen.orders + seen.positions == placed_on_side + 1;
      } catch (const std::exception&) {
      }
    }
    append_lifecycle_event(events, lifecycle_event("bridge_ack", "place_pending", order.side,
                                                   Json{{"request_id", request_id},
                                                        {"ack", nullptr},
                                                        {"error", unknown},
                                                        {"reconciled_from_broker_view", landed}},
                                                   clock_.now()));
    if (!landed) {
      logger_->warn("Martingale order unanswered and not in the bridge view side={} price={} volume={}: {}",
                    order.side, fnd::py_float_text(order.price), fnd::py_float_text(order.volume), unknown);
      throw fnd::TimeoutError("MT5桥接未确认挂单，经纪商视图也未显示该挂单：" + unknown);
    }
    logger_->warn("Unacknowledged martingale order found in the bridge view side={} price={}", order.side,
                  order.price);
    return;
  }
  append_lifecycle_event(
      events, lifecycle_event("bridge_ack", "place_pending", order.side,
                              Json{{"request_id", request_id},
                                   {"ack", ack->to_json()},
                                   {"broker_order_ticket",
                                    ack->broker_order_ticket ? Json(*ack->broker_order_ticket) : Json()},
                                   {"broker_deal_ticket",
                                    ack->broker_deal_ticket ? Json(*ack->broker_deal_ticket) : Json()}},
                              clock_.now()));
  if (!_bridge_ack_success(ack)) {
    const std::string detail = _bridge_ack_detail(ack, refused);
    logger_->warn("Martingale order refused side={} price={} volume={}: {}", order.side,
                  fnd::py_float_text(order.price), fnd::py_float_text(order.volume), detail);
    throw fnd::ValueError(detail);
  }
  logger_->info("Martingale order placed side={} price={} volume={} stop_loss={} take_profit={} ticket={}",
                order.side, fnd::py_float_text(order.price), fnd::py_float_text(order.volume),
                fnd::py_float_text(order.stop_loss), fnd::py_float_text(order.take_profit),
                ack->broker_order_ticket ? std::to_string(*ack->broker_order_ticket) : std::string("none"));
}

// One placement of a built ladder, all or nothing. What the steps build and
// place travels here; any failure throws and roll_back takes back what was sent.
struct Controller::LadderPlacement {
  LadderPlacement(Controller& controller, const LadderBuild& build)
      : c(controller),
        b(build),
        s(controller.settings()),
        symbol(s->trading_symbol),
        session(build.account.bridge_session),
        plan_id(random_hex_id()),
        hybrid(controller.runtime_mode_ == "hybrid") {}

  Controller& c;
  const LadderBuild& b;
  const std::shared_ptr<const foundation::Config> s;
  const std::string symbol;
  const std::string session;
  const std::string plan_id;
  const bool hybrid;
  std::vector<std::string> submitted;  // sides with at least one order sent, in order
  std::map<std::string, std::vector<rules::PendingLevel>> placed;
  Json events = Json::array();

  LadderGeometry g;
  rules::PrefillPlan prefill;
  double risk_limit = 0.0;
  std::string risk_source;
  std::vector<PreparedSide> prepared;
  std::map<std::string, long long> requested;
  std::map<std::string, MartingaleSidePlan> side_plans;
  long long placed_total = 0;

  void report(const std::string& stage, const std::string& detail = "") {
    if (b.cycle_id) c._update_martingale_frequency_cycle(*b.cycle_id, stage, std::nullopt, detail);
  }

  // The final quote, the instrument geometry on it, the plan's lines and the risk budget.
  void read_geometry() {
    const auto view = c._martingale_status(b.account);
    const double bid = b.market.bid > 0 ? b.market.bid : view.bid();
    const double ask = b.market.ask > 0 ? b.market.ask : view.ask();
    if (!(bid > 0) || !(ask > 0)) throw fnd::ValueError("MT5桥接尚未提供经纪商实时Bid/Ask报价");
    g = c.ladder_geometry(b.market, bid, ask);
    prefill = rules::validate_prefill_plan(b.plan, bid, ask, 15);
    g.cancel_below = prefill.cancel_below;
    g.cancel_above = prefill.cancel_above;
    std::tie(risk_limit, risk_source) = c._pending_plan_risk_limit(b.plan, b.account);
  }

  void prepare_sides() {
    for (const char* side : kSides) {
      const Json& raw = field(b.grouped, side);
      if (!raw.is_array() || raw.empty()) continue;
      requested[side] = static_cast<long long>(raw.size());
      const double factor = b.factors.count(side) ? b.factors.at(side) : 1.0;
      prepared.push_back(c.prepare_ladder_side(side, raw, g, b.minimums.count(side) ? b.minimums.at(side) : 1,
                                               b.start_volume * factor, false));
    }
    if (prepared.empty()) throw fnd::ValueError("AI挂单数组没有有效层级");
  }

  double side_risk(const PreparedSide& p) const {
    if (p.levels.empty() || !(p.levels.front().stop_loss > 0)) return 0.0;
    return _pending_side_risk(p.levels, g.tick, p.tick_value, g.total_stop_on, g.total_stop_amount);
  }
  double total_risk() const {
    double total = 0.0;
    for (const auto& p : prepared) total += side_risk(p);
    return total;
  }
  bool over_budget() const { return total_risk() > risk_limit + 1e-9; }

  // Risk fit: drop remote levels of the riskiest side, then scale the start volume.
  void fit_risk() {
    while (!g.total_stop_on && over_budget()) {
      if (!drop_riskiest_level()) break;
    }
    const std::string currency = b.account.currency.empty() ? s->account_currency : b.account.currency;
    if (g.total_stop_on && over_budget()) {
      throw fnd::ValueError(fmt::format("保留层在共同止损处的合计理论风险 {:.2f} {} 超过账户风险上限 {:.2f} {}，未提交挂单",
                                        total_risk(), currency, risk_limit, currency));
    }
    if (over_budget()) scale_start_volume(currency);
  }

  // The farthest level of the riskiest side above its minimum; false when none is left.
  bool drop_riskiest_level() {
    PreparedSide* candidate = nullptr;
    double worst = -1.0;
    for (auto& p : prepared) {
      if (static_cast<int>(p.prices.size()) <= p.minimum_levels) continue;
      const double r = side_risk(p);
      if (r > worst) {
        worst = r;
        candidate = &p;
      }
    }
    if (!candidate) return false;
    candidate->prices.pop_back();
    candidate->reasons.pop_back();
    c.build_ladder_side_levels(*candidate, g, candidate->start_volume, false);
    return true;
  }

  void scale_start_volume(const std::string& currency) {
    const double total = total_risk();
    const double factor = total > 0 ? std::min(1.0, risk_limit / total * 0.98) : 0.0;
    if (factor <= 0) throw fnd::ValueError("完整阶梯理论止损超过风险预算，无法安全缩减");
    for (auto& p : prepared) c.build_ladder_side_levels(p, g, p.start_volume * factor, false);
    if (over_budget()) {
      throw fnd::ValueError(fmt::format("完整阶梯理论止损 {:.2f} {} 超过马丁高回撤安全线 {:.2f} {}，未提交挂单",
                                        total_risk(), currency, risk_limit, currency));
    }
  }

  // Before the first order: every level this placement may send goes on
  // record as a plan that only takes them back. A restart cut into the
  // placement finds that record and settles the orders at the venue; no
  // record, no order.
  void write_ahead() {
    std::map<std::string, std::vector<rules::PendingLevel>> intended;
    for (const auto& p : prepared) intended[p.side] = p.levels;
    std::lock_guard guard(c.lock_);
    c.placing_ = PlacingRecord{c.state_path_, take_back_plan(intended)};
    if (!c.write_state_locked(c.state_text_locked())) {
      c.placing_.reset();
      throw fnd::OsError("挂单计划记录无法写入，未提交挂单");
    }
  }

  // Placement, level by level; the plan exists only once every order is in.
  void place_sides() {
    for (const auto& p : prepared) {
      const SideProfitTarget profit = c._hybrid_profit_target_for_side(
          b.plan, p.side,
          Json(hybrid ? s->hybrid_martingale_single_side_profit_target : s->martingale_ai_single_side_profit_target));
      const std::vector<double> exits = c.ladder_side_targets(p, g, profit.target);
      MartingaleSidePlan sp = built_side_plan(p, g, profit, exits, prefill);
      submitted.push_back(p.side);
      for (const auto& level : p.levels) {
        check_still_allowed();
        const auto order = c.own_place_args(p.side, level, exits.empty() ? 0.0 : exits.front(), plan_id, *s);
        c.place_ladder_level(session, order, static_cast<long long>(placed[p.side].size()), events, "MT5拒绝挂单");
        placed[p.side].push_back(level);
        ++placed_total;
      }
      side_plans[p.side] = std::move(sp);
    }
    if (placed_total == 0) throw fnd::ValueError("AI挂单数组没有有效层级");
  }

  // Before each level: still the analysis run, the switches and the mode it was built for, in session.
  void check_still_allowed() {
    std::lock_guard guard(c.lock_);
    const auto now_s = c.settings();
    const bool current = !b.epoch || (c.state_.smart_enabled && c.state_.analysis_epoch == *b.epoch);
    if (!current || !c.state_.smart_enabled || now_s->analysis_only ||
        now_s->martingale_execution_mode != "ai_pending" || !c._in_trading_session()) {
      throw fnd::ValueError("用户已关闭AI挂单执行或切换模式，本轮提交已停止");
    }
  }

  // Success: the record, published once.
  void record_plan() {
    std::lock_guard guard(c.lock_);
    if (b.epoch && !(c.state_.smart_enabled && c.state_.analysis_epoch == *b.epoch)) {
      throw fnd::ValueError("用户已关闭AI挂单执行或切换模式，本轮提交已停止");
    }
    const MartingalePlan record = plan_record(c.clock_.now());
    c.placing_.reset();
    c.state_.mode = mode::kAiPendingActive;
    c.state_.trading_until = record.authorization_deadline;
    c.state_.martingale_plan = record.to_json();
    c.state_.message = submitted_message(record);
    c.save_locked();
    report("submitted_success");
  }

  // Under c.lock_.
  MartingalePlan plan_record(double now) {
    const long long expiry = prefill.lifetime_minutes;
    MartingalePlan record;
    record.plan_id = plan_id;
    record.symbol = symbol;
    record.created_at = now;
    record.first_fill_deadline = now + static_cast<double>(expiry) * 60.0;
    record.pending_expiry_minutes = expiry;
    record.authorization_minutes =
        std::clamp<long long>(std::max<long long>(b.decision.duration_minutes, expiry), 15, 180);
    record.authorization_deadline = now + static_cast<double>(record.authorization_minutes) * 60.0;
    schedule_first_review(record, now);
    record.direction_mode = b.direction_mode;
    record.lifecycle_events = events;
    for (auto& [side, sp] : side_plans) {
      sp.first_fill_deadline = record.first_fill_deadline;
      sp.pending_expiry_minutes = expiry;
      sp.expected_path = prefill.expected_path;
      sp.cancel_if_below = prefill.cancel_below;
      sp.cancel_if_above = prefill.cancel_above;
    }
    record.sides = side_plans;
    record.distance_policy = g.policy.to_json();
    count_levels(record);
    record.risk_limit = risk_limit;
    record.risk_limit_source = risk_source;
    record.submitted_total = placed_total;
    record.expected_path = prefill.expected_path;
    record.cancel_if_below = prefill.cancel_below;
    record.cancel_if_above = prefill.cancel_above;
    record.planned_levels_per_side = field(b.plan, "planned_levels_per_side").is_number()
                                         ? field(b.plan, "planned_levels_per_side")
                                         : Json();
    record.layer_count_reason = fnd::cp_cut(fnd::to_trimmed_text(field(b.plan, "layer_count_reason")), 500);
    record.hybrid_lineage = field(b.plan, "hybrid_lineage").is_object() ? field(b.plan, "hybrid_lineage") : Json();
    if (hybrid) record_hybrid_fields(record);
    record.one_way_risk_history = Json::array(
        {Json{{"time", now}, {"probability", c.state_.large_trend_probability}, {"source", "ai1_initial"}}});
    return record;
  }

  // The first AI4 review on the frequency's cadence, a minute before the first-fill deadline at the latest.
  void schedule_first_review(MartingalePlan& record, double now) const {
    const Json policy_f = rules::martingale_frequency_policy(Json(s->martingale_ai_trade_frequency));
    double review_minutes = fnd::finite_or(field(policy_f, "pending_review_minutes"), 0.0);
    if (!(review_minutes > 0)) review_minutes = fnd::finite_or(field(policy_f, "normal_review_minutes"), 10.0);
    const double review_seconds = std::max(60.0, review_minutes * 60.0);
    const double latest_review = record.first_fill_deadline - 60.0;
    record.next_ai4_review_at = latest_review > now ? std::min(now + review_seconds, latest_review) : 0.0;
    record.pending_review_minutes = review_minutes;
  }

  // Levels asked for, trimmed for forward risk, trimmed for the budget, submitted.
  void count_levels(MartingalePlan& record) const {
    for (const auto& [side, n] : requested) record.requested_levels_by_side[side] = n;
    record.ai_requested_levels_by_side = b.ai_counts;
    record.forward_risk_adjustment = b.forward_risk;
    for (const auto& [side, n] : b.ai_counts) {
      const long long kept = requested.count(side) ? requested.at(side) : 0;
      record.forward_risk_trimmed_levels_by_side[side] = std::max<long long>(0, n - kept);
    }
    for (const auto& [side, n] : requested) {
      const long long count = placed.count(side) ? static_cast<long long>(placed.at(side).size()) : 0;
      record.submitted_levels_by_side[side] = count;
      record.risk_trimmed_levels_by_side[side] = std::max<long long>(0, n - count);
      record.risk_trimmed_total += std::max<long long>(0, n - count);
    }
  }

  void record_hybrid_fields(MartingalePlan& record) const {
    record.hybrid_total_stop_enabled = g.total_stop_on;
    record.hybrid_total_stop_requested = s->hybrid_martingale_total_stop_loss;
    record.hybrid_total_stop_effective = g.total_stop_on ? g.total_stop_amount : 0.0;
    for (const auto& [side, sp] : record.sides) record.profit_targets_by_side[side] = sp.profit_target;
    if (field(b.plan, "hybrid_profit_target_policy").is_object()) {
      record.hybrid_profit_target_policy = field(b.plan, "hybrid_profit_target_policy");
    }
    if (field(b.plan, "breakout_exclusion_zone").is_object()) {
      record.breakout_exclusion_zone = field(b.plan, "breakout_exclusion_zone");
    }
  }

  std::string submitted_message(const MartingalePlan& record) const {
    std::vector<std::string> target_parts;
    for (const auto& [side, sp] : record.sides) {
      target_parts.push_back(fmt::format("{}成交1-{}层目标价={}", side, sp.target_prices_by_filled_count.size(),
                                         price_list(sp.target_prices_by_filled_count)));
    }
    std::string forward_text;
    if (fnd::is_json_true(field(b.forward_risk, "applied"))) {
      forward_text = fmt::format("；AI1未来单边风险{:.0f}%，已按风险缩减至每侧最多{}层和{:.0f}%首层手数",
                                 fnd::finite_or(field(b.forward_risk, "one_way_probability"), 0.0),
                                 fnd::whole_or(field(b.forward_risk, "effective_max_pending_per_side"), 0),
                                 fnd::finite_or(field(b.forward_risk, "start_volume_factor"), 1.0) * 100.0);
    }
    return fmt::format("AI挂单计划已提交MT5：共{}层；已预计算各成交层数目标价，{}{}", placed_total,
                       fnd::join(target_parts, "；"), forward_text);
  }

  // A plan that only takes back the given levels of this placement.
  Json take_back_plan(const std::map<std::string, std::vector<rules::PendingLevel>>& levels_by_side) const {
    Json orphan = Json{{"schema_version", MartingalePlan::kSchemaVersion},
                       {"plan_id", plan_id},
                       {"symbol", symbol},
                       {"created_at", c.clock_.now()},
                       {"authorization_deadline", c.clock_.now()},
                       {"exit_requested", true},
                       {"lifecycle_events", events},
                       {"sides", Json::object()}};
    for (const auto& [side, side_levels] : levels_by_side) {
      Json levels = Json::array();
      for (const auto& level : side_levels) levels.push_back(level.to_json());
      orphan["sides"][side] = Json{{"levels", levels}};
    }
    return orphan;
  }

  // A plan that only takes back what was sent.
  Json orphan_plan() {
    std::map<std::string, std::vector<rules::PendingLevel>> sent;
    for (const auto& side : submitted) sent[side] = placed[side];
    return take_back_plan(sent);
  }

  // What was sent is taken back; what could not be stays under a plan that
  // only takes it back, and the outcome lands in the state.
  void roll_back(const std::string& error) {
    Json orphan = orphan_plan();
    const std::vector<std::string> failures = c.roll_back_ladder(submitted, session, orphan);
    const bool in_session = c._in_trading_session();
    if (hybrid && in_session) {
      c._record_execution_feedback(_submission_failure_feedback(error, submitted.empty() ? "" : submitted.back()));
    }
    settle_rollback(orphan, failures, in_session, error);
    report("broker_or_validation_rejected", error);
    c.logger_->warn("AI martingale pending plan rejected: {}", error);
  }

  void settle_rollback(const Json& orphan, const std::vector<std::string>& failures, bool in_session,
                       const std::string& error) {
    std::lock_guard guard(c.lock_);
    c.placing_.reset();  // the venue was read after the rollback: its outcome is the record now
    if (!failures.empty()) {
      // What could not be taken back stays under a plan, so the tick keeps
      // cancelling and closing it until the venue shows it gone.
      c.state_.martingale_plan = orphan;
    }
    if (!in_session) {
      c.state_.mode = c._weekend_locked() ? mode::kWeekendLock : mode::kOutOfSession;
      c.state_.next_analysis_at = c._next_session_start();
      c.state_.message = "时间过滤已生效，挂单计划已安全撤回；下一交易时段自动恢复";
      c.save_locked();
    } else if (c.state_.smart_enabled && !c.settings()->analysis_only) {
      if (!failures.empty()) {
        c.state_.mode = mode::kSafetyLock;
        c.state_.next_analysis_at = 0.0;
        c.state_.message = "整组挂单提交失败且撤单确认异常，已安全锁定并停止继续下单：" + error + "；" +
                           fnd::join(failures, "；");
        c.save_locked();
      } else {
        c._schedule_ai_pending_reanalysis("挂单计划未通过最终校验或整组提交失败：" + error);
      }
    } else {
      c.save_locked();
    }
  }
};

void Controller::place_ai_pending_ladder(const LadderBuild& b) {
  LadderPlacement run(*this, b);
  try {
    run.read_geometry();
    run.prepare_sides();
    run.fit_risk();
    run.write_ahead();
    run.place_sides();
    run.record_plan();
  } catch (const std::exception& e) {
    run.roll_back(e.what());
  }
}

std::vector<std::string> Controller::roll_back_ladder(const std::vector<std::string>& sides,
                                                      const std::string& session, Json& orphan_plan) {
  std::vector<std::string> failures;
  if (sides.empty()) return failures;
  const auto s = settings();
  auto args_for = [&](const std::string& side) { return own_side_args(side, *s); };
  // Every side is tried, whatever an earlier cancel did.
  std::map<std::string, std::string> cancel_failures;
  for (const auto& side : sides) {
    try {
      const auto ack = bridge_->cancel_martingale_pending(session, args_for(side));
      _martingale_plan_event(orphan_plan, "bridge_ack", "cancel_pending", side, Json{{"ack", ack.to_json()}});
      if (!ack.succeeded()) cancel_failures[side] = side + ":" + _bridge_ack_detail(std::optional(ack), "撤单未确认");
    } catch (const std::exception& e) {
      logger_->warn("Could not roll back partial AI martingale orders side={}: {}", side, e.what());
      cancel_failures[side] = side + ":" + e.what();
    }
  }
  auto keep_all_cancel_failures = [&] {
    for (const auto& side : sides) {
      if (cancel_failures.count(side)) failures.push_back(cancel_failures[side]);
    }
  };
  if (s->dry_run) {
    keep_all_cancel_failures();
    return failures;
  }
  // The venue's own view decides what is still live: fills are closed, and a
  // side counts as gone only when a fresh read shows nothing of it (so a cancel
  // whose answer was lost but which took effect is no failure). A read that
  // cannot tell shows nothing either, so it proves nothing.
  auto read_view = [&] {
    auto view = fresh_own_view();
    if (!view) throw fnd::Error("MT5桥接暂未返回可用的最新状态");
    return *view;
  };
  try {
    auto view = read_view();
    bool closes_sent = false;
    for (const auto& side : sides) {
      if (view.side(side).positions == 0) continue;
      closes_sent = true;
      try {
        const auto ack = bridge_->close_martingale_side(session, args_for(side));
        _martingale_plan_event(orphan_plan, "bridge_ack", "close", side, Json{{"ack", ack.to_json()}});
      } catch (const std::exception& e) {
        logger_->warn("Could not close partial fill during rollback side={}: {}", side, e.what());
      }
    }
    if (closes_sent) view = read_view();
    for (const auto& side : sides) {
      const auto counts = view.side(side);
      if (counts.positions > 0) {
        failures.push_back(side + ":部分成交平仓未确认");
      } else if (counts.orders > 0) {
        failures.push_back(cancel_failures.count(side) ? cancel_failures[side] : side + ":仍检测到残留挂单");
      }
    }
  } catch (const std::exception& e) {
    keep_all_cancel_failures();
    failures.push_back(std::string("整组回滚复核失败:") + e.what());
  }
  return failures;
}

}  // namespace qv::martingale
