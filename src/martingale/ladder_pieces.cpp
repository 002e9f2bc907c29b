// The small pieces of the AI-pending ladder: the readers of plan and quote
// values its files share, the risk limits, the plan's lifecycle record, the
// execution feedback, the reanalysis schedule and the plan's guard lines.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "martingale/controller.h"
#include "martingale/ladder_build.h"
#include "martingale/ladder_parts.h"
#include "martingale/ladder_plan.h"
#include "rules/frequency.h"
#include "rules/martingale_ai_pending.h"

namespace qv::martingale {

namespace fnd = qv::foundation;
using fnd::field;

namespace ladder_parts {

// Turns loosely shaped plan and quote values into numbers the ladder code can rely on, with 0
// standing for a missing price. On top of these readers sit the risk figures, the event journal
// kept inside the plan, and the state change that sends a rejected plan back to analysis. Journal
// entries go into the plan's own JSON first and are then copied to disk, where a write error is
// only logged. Controller state is read and changed under lock_, while the plan being worked on
// belongs to the caller.
const char* const kSides[] = {"LONG", "SHORT"};

// Positive finite number or 0.
double positive(const Json& value) {
  // Booleans are turned away before the number reader sees them, so true cannot pass as a price of
  // 1.
  if (value.is_boolean()) return 0.0;
  const auto v = fnd::read_finite(value);
  // Null, unreadable, negative and zero values all end as 0, so callers need just one test, "> 0".
  return v && *v > 0 ? *v : 0.0;
}

double entry_of(const Json& level) {
  // The first name with a positive value wins, not the first name present: an entry_price of 0
  // beside a price of 2650.5 gives 2650.5.
  for (const char* key : {"entry_price", "price", "entry"}) {
    const double p = positive(field(level, key));
    if (p > 0) return p;
  }
  return 0.0;
}

double tick_of(const venues::SymbolRules& rules) {
  // The result is above zero whatever the rules hold, because callers multiply it into distances
  // and a tick of 0 would collapse them.
  if (rules.tick_size && *rules.tick_size > 0) return *rules.tick_size;
  if (rules.point && *rules.point > 0) return *rules.point;
  return 0.01;
}

double broker_distance_of(const venues::SymbolRules& rules) { return broker_minimum_distance(rules, tick_of(rules)); }

long long expiry_minutes_of(const Json& plan) {
  Json raw = field(plan, "pending_expiry_minutes");
  // The next name is tried only when the one before is null. A value that is present but
  // unreadable ends the search and leaves the default of 30.
  if (raw.is_null()) raw = field(plan, "expires_minutes");
  if (raw.is_null()) raw = field(plan, "duration_minutes");
  long long minutes = 30;
  if (!raw.is_null() && !raw.is_boolean()) {
    if (const auto v = fnd::read_finite(raw)) minutes = static_cast<long long>(*v);
  }
  // Fractions are cut before the clamp: 47.9 gives 47, 5 gives 15 and 500 gives 120.
  return std::clamp<long long>(minutes, 15, 120);
}

// The nested plan's order list moved to the top when the top has none.
Json lift_nested_orders(const Json& plan, bool lines_too) {
  // A top-level array wins even when it is empty, and then nothing of the nested plan is copied,
  // the guard lines and the path included.
  if (!plan.is_object() || field(plan, "pending_orders").is_array()) return plan;
  const Json& nested = field(plan, "plan");
  if (!nested.is_object()) return plan;
  // The pointer looks into the caller's plan, not into the copy made below, so writing to the copy
  // cannot move what it points at.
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
    // Null, an empty text, "0" and the number 0 count as no line, so a placeholder is not lifted
    // into the plan as a price.
    auto usable = [](const Json& v) {
      return !v.is_null() && !(v.is_string() && (v.get<std::string>().empty() || v.get<std::string>() == "0")) &&
             !(v.is_number() && v.get<double>() == 0.0);
    };
    // The test is for the key, not its value: a top-level cancel_if_below that is present but null
    // still blocks the nested line.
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
  // The widest candidate wins, and fields the policy lacks count as 0. With m1_atr 1.2, m5_atr 3,
  // spread 0.3 and tick 0.01 the candidates are 2.4, 1.5, 3.0 and 0.2, so the buffer is 3.0. The
  // last term keeps it above zero.
  return std::max({positive(field(policy, "first_entry_minimum_distance")), 2.0 * positive(field(policy, "m1_atr")),
                   0.5 * positive(field(policy, "m5_atr")), 10.0 * spread, 20.0 * tick, 0.01});
}

std::string price_list(const std::vector<double>& prices) {
  std::vector<std::string> parts;
  for (double p : prices) parts.push_back(fnd::py_float_text(p));
  return "[" + fnd::join(parts, ", ") + "]";
}

}  // namespace ladder_parts

using namespace ladder_parts;

// ---------------------------------------------------------------- small pieces

double broker_minimum_distance(const venues::SymbolRules& rules, double tick) {
  const double point = rules.point && *rules.point > 0 ? *rules.point : tick;
  // The stricter of the two broker levels counts, and a missing one is 0. With levels of 50 and 20
  // and a point and tick of 0.01 the distance is 0.5; with no levels it falls back to two ticks,
  // 0.02.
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
  // An empty side is an error here rather than a risk of 0; LadderPlacement::side_risk filters it
  // out before calling.
  if (levels.empty()) throw fnd::ValueError("挂单层级为空，无法计算计划风险");
  if (total_stop_enabled) {
    if (!std::isfinite(total_stop_loss) || total_stop_loss <= 0) throw fnd::ValueError("混合模式马丁总止损金额无效");
    // With a shared stop the configured amount is the side's risk, but not less than the first
    // level's own figure: a stop of 200 with a first level of 260 counts as 260. Later levels do
    // not add to it.
    return std::max(total_stop_loss, rules::theoretical_stop_loss({levels.front()}, tick_size, tick_value));
  }
  return rules::theoretical_stop_loss(levels, tick_size, tick_value);
}

std::pair<double, std::string> Controller::_pending_plan_risk_limit(const Json& plan,
                                                                    const venues::AccountState& account) const {
  // A hybrid plan without this key falls through to the drawdown limit below, so the source text
  // returned with the amount tells which rule applied.
  if (runtime_mode_ == "hybrid" && plan.is_object() && plan.contains("_hybrid_execution_risk_pct")) {
    const double percent = fnd::finite_or(plan["_hybrid_execution_risk_pct"], 0.0);
    const double equity = account.equity > 0 ? account.equity : account.balance;
    // The negated test also catches NaN, which would slip through plain "less than" checks. Equity
    // of 5000 at 2 percent gives a limit of 100.
    if (!(percent > 0 && percent <= 50 && equity > 0)) {
      throw fnd::ValueError("混合模式缺少有效账户权益或风险百分比，未提交挂单");
    }
    return {equity * percent / 100.0, fmt::format("hybrid_equity_{:g}_percent", percent)};
  }
  // The setting may be entered as a loss: -300 and 300 both give a budget of 300.
  const double budget = std::fabs(settings()->high_drawdown_safe_exit);
  if (!(budget > 0)) throw fnd::ValueError("马丁高回撤安全线必须大于0，未提交挂单");
  return {budget, "legacy_high_drawdown_safe_exit"};
}

std::string Controller::_martingale_plan_event(Json& plan, const std::string& stage, const std::string& action,
                                               const std::string& side, const Json& detail) {
  if (!plan.is_object()) return "";
  Json event = lifecycle_event(stage, action, side, detail, clock_.now());
  // The id is copied out before the event is moved into the journal; after the move it could no
  // longer be read from there.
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
      // The new id is written back into the plan, so later events of the same plan go to the same
      // file instead of starting another.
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
      // The lock covers only the read of log_root_; the directory and file work below runs without
      // this guard.
      std::lock_guard guard(lock_);
      folder = log_root_ / "lifecycle";
    }
    std::filesystem::create_directories(folder);
    // The file is rewritten from the plan's whole journal on each event, so an event missed by a
    // failed write is still included in the next successful one.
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
  // Rows are appended at the end, so the surplus is cut from the front and the newest ones stay.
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
  // settle_rollback calls this while it already holds lock_, so the lock has to allow a second
  // entry by the same thread.
  std::lock_guard guard(lock_);
  const auto s = settings();
  state_.trading_until.reset();
  // The plan is dropped in both branches below. A caller with orders still live at the venue must
  // not come here, or nothing in the state would remember them.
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
      // A policy without a usable value gives 2 minutes, so 120 seconds.
      delay = fnd::finite_or(field(policy, "rejected_plan_retry_minutes"), 2.0) * 60.0;
    }
    // A delay of 0 or less still waits half a second.
    state_.next_analysis_at = clock_.now() + std::max(0.5, delay);
    state_.message = reason + "；整组未执行，AI正在重新分析";
  }
  save_locked();
}

Json Controller::_ensure_pending_plan_guards(const Json& plan, const venues::MarketSnapshot& market,
                                             const venues::AccountState* account) const {
  if (!plan.is_object()) return plan;
  try {
    // Nested guard lines are not lifted here, because they are read below, where a value on the
    // wrong side of the quote can be replaced.
    Json out = lift_nested_orders(plan, false);
    const Json& orders = field(out, "pending_orders");
    if (!orders.is_array() || orders.empty()) return plan;
    double bid = market.bid > 0 ? market.bid : 0.0;
    double ask = market.ask > 0 ? market.ask : 0.0;
    if (account) {
      const auto view = _martingale_status(*account);
      // The account view fills in only the side of the quote that the market snapshot lacks.
      if (!(bid > 0)) bid = view.bid();
      if (!(ask > 0)) ask = view.ask();
    }
    // Without a usable two-sided quote no line can be placed around it, so the plan goes back
    // unchanged, without the lifted orders.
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
    // A line on the wrong side of the quote is replaced, not just a missing one. With bid 2650.00,
    // ask 2650.30 and buffer 3, a lower line of 2651 becomes 2647.00 and a missing upper line
    // becomes 2653.30.
    if (lower <= 0 || lower >= bid) lower = bid - buffer;
    if (upper <= 0 || upper <= ask) upper = ask + buffer;
    // When the buffer is larger than the bid the lower line would turn negative, so one tick is
    // its floor.
    double below = std::max(tick, lower);
    const double above = std::max(ask + tick, upper);
    // Reached only when the bid is no higher than one tick: with both at 0.01 the line becomes
    // 0.005, half a tick.
    if (below >= bid) below = std::max(tick * 0.5, bid - std::max(buffer, tick));
    out["cancel_if_below"] = below;
    out["cancel_if_above"] = above;
    return out;
  } catch (const std::exception&) {
    // Filling in the lines is optional, so a failure hands back the plan as it came and leaves the
    // verdict to later validation.
    return plan;
  }
}

}  // namespace qv::martingale
