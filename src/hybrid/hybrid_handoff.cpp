// The hand-off of a cycle's approved plans to the executors: a fresh account
// check before each plan, the settings pushed to the executors, one plan's
// execution and the serial hand-over of the bundle.
#include <fmt/format.h>

#include <algorithm>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "hybrid/hybrid_cycle_parts.h"
#include "hybrid/hybrid_engine.h"
#include "hybrid/hybrid_plan_gates.h"
#include "hybrid/hybrid_plans.h"
#include "hybrid/hybrid_values.h"

namespace qv::hybrid {

using foundation::field;
using foundation::to_text;
using foundation::trim;
using venues::AccountState;
using venues::MarketSnapshot;
using namespace cycle_parts;

// ---------------------------------------------------------------- hand-off

std::pair<std::optional<AccountState>, std::string> HybridEngine::_fresh_execution_account(
    const std::optional<AccountState>& analysed) {
  // Without a bridge there is nothing to re-read, so the analysed account passes through even when
  // it is empty; _execute then throws on an empty or offline one.
  if (!bridge_) return {analysed, ""};
  std::optional<AccountState> fresh;
  try {
    fresh = bridge_->read_fresh_state();
  } catch (const std::exception&) {
    // The caller decides by the refusal text alone, so every path that returns no fresh account
    // must carry a non-empty text.
    return {std::nullopt, "执行前无法读取最新MT5桥接状态，未提交计划"};
  }
  if (!fresh || !fresh->online) return {std::nullopt, "执行前MT5桥接离线，未提交计划"};
  if (trim(fresh->login).empty() || trim(fresh->server).empty() || trim(fresh->bridge_session).empty())
    return {std::nullopt, "执行前MT5账户身份或会话不完整，未提交计划"};
  // Login and server are compared trimmed, so padding does not count as an account switch. With no
  // analysed account, or one with a blank login, there is nothing to compare and the fresh read is
  // accepted.
  if (analysed && !trim(analysed->login).empty()) {
    if (trim(fresh->login) != trim(analysed->login)) return {std::nullopt, "MT5登录账户已切换，未提交计划"};
    if (trim(fresh->server) != trim(analysed->server)) return {std::nullopt, "MT5经纪商服务器已切换，未提交计划"};
  }
  return {fresh, ""};
}

// Works in two passes per executor: the listed settings are copied from the main record first,
// then the values hybrid mode insists on are written over them. The order matters, because some
// names appear in both passes.
void HybridEngine::push_executor_settings() {
  static constexpr std::string_view kPushed[] = {
      "trading_symbol", "provider_config", "dry_run", "pure_ai_fixed_volume", "pure_ai_sizing_mode",
      "pure_ai_max_risk_pct", "pure_ai_absolute_max_risk_pct", "pure_ai_market_min_confidence",
      "pure_ai_pending_min_confidence", "pure_ai_stop_min_confidence", "pure_ai_min_reward_risk",
      "pure_ai_timeframe_profile", "martingale_ai_start_volume", "martingale_ai_volume_multiplier",
      "martingale_ai_max_pending_per_side", "martingale_ai_single_side_profit_target",
      "martingale_ai_direction_mode", "martingale_ai_stop_enabled", "martingale_ai_remote_stop_buffer",
      "martingale_ai_trailing_stop_enabled", "hybrid_martingale_total_stop_enabled",
      "hybrid_martingale_total_stop_loss", "hybrid_martingale_single_side_profit_target"};
  // One snapshot feeds both executors and the derived controls, so a settings change during the
  // push cannot give them different values.
  const auto main = settings();
  const HybridControls controls = hybrid_controls(*main);
  auto copy_fields = [&main, this](foundation::Config& target) {
    for (std::string_view name : kPushed) {
      if (!foundation::Config::is_field(name)) continue;
      // The try sits inside the loop so that one rejected value is logged and keeps the target's
      // old setting while the remaining names are still copied.
      try {
        target.set(name, main->get(name));
      } catch (const std::exception& error) {
        warn(fmt::format("Hybrid settings push skipped {}: {}", name, error.what()));
      }
    }
  };
  auto force = [this](foundation::Config& target, std::string_view name, const Json& value) {
    try {
      target.set(name, value);
    } catch (const std::exception& error) {
      warn(fmt::format("Hybrid settings push skipped {}: {}", name, error.what()));
    }
  };
  // Each update publishes one whole record under the executor's settings lock.
  if (martingale_) {
    martingale_->settings().update([&](foundation::Config& target) {
      copy_fields(target);
      force(target, "analysis_only", false);
      force(target, "martingale_execution_mode", "ai_pending");
      force(target, "martingale_venue", "mt5");
      // Overrides the martingale_ai_start_volume just copied: the ladder's start volume comes from
      // the hybrid base volume, as the trader's fixed volume does below. dry_run is not forced, so
      // it keeps the copied main setting.
      force(target, "martingale_ai_start_volume", controls.base_volume);
      force(target, "martingale_ai_max_pending_per_side", controls.max_pending_per_side);
    });
  }
  if (trader_) {
    trader_->settings().update([&](foundation::Config& target) {
      copy_fields(target);
      force(target, "analysis_only", false);
      force(target, "pure_ai_venue", "mt5");
      force(target, "pure_ai_fixed_volume", controls.base_volume);
    });
  }
}

// Sends one plan down one of two paths: TRADER and ANTI_MARTINGALE go to the trader executor, and
// any other normalised execution falls through to the martingale executor. Refusals leave by
// exception, which the bundle loop turns into a result row.
Json HybridEngine::_execute(const Json& plan, const Json& ai3, const MarketSnapshot& market,
                            const std::optional<AccountState>& account, const Json& lineage, const Json& ai1,
                            const Json& classifier) {
  if (!account || !account->online) throw foundation::Error("执行前桥接账户不可用");
  push_executor_settings();
  const std::string execution = normalize_hybrid_execution(field(plan, "execution"));
  // From the bundle loop, size_factor is already this plan's share of the approved size, not the
  // whole AI3 factor; the clamp keeps a direct caller within 0..1 as well.
  const double share = std::clamp(num(field(ai3, "size_factor")), 0.0, 1.0);
  if (execution == "TRADER" || execution == "ANTI_MARTINGALE") {
    if (!trader_) throw foundation::Error("混合模式交易员执行器不可用");
    const std::string kind = _hybrid_strategy_kind(plan, Json(execution));
    const Json route_hedge = record_or_empty(route_of(classifier), "hedge_stop");
    HybridTraderPlan request = build_hybrid_trader_plan(plan, kind, share, lineage, route_hedge);
    if (kind == "HEDGE_STOP") {
      const std::string hedge_side = upper_text(field(route_hedge, "direction"));
      // The hedge direction must come from the classifier's route and agree with the side of the
      // built plan, so a plan cannot pick its own hedge side.
      if (!is_side(hedge_side) || hedge_side != request.side)
        throw foundation::Error("突破保险单方向必须与已确认的短线突破压力一致");
      // A hedge is allowed only against an existing hybrid ladder on the other side. A LONG hedge
      // looks at the short side: 2 positions and 1 order give an exposure of 3, and it may go on.
      // A missing side counts as 0 and is refused, and a negative count is raised to 0 so that it
      // cannot cancel the other.
      const auto opposite = account->martingale_ai.hybrid_side(request.side == "LONG" ? "short" : "long");
      const long long exposure =
          opposite ? std::max<long long>(0, opposite->positions) + std::max<long long>(0, opposite->orders) : 0;
      if (exposure <= 0) throw foundation::Error("突破保险单只能保护MT5已确认的反向混合马丁暴露");
    }
    Json result = trader_->execute_hybrid_plan(request.to_json(), market, *account);
    return Json{{"executed", flag(field(result, "success"))},
                {"execution_adapter", "trader"},
                {"message", field(result, "message")},
                {"order_result", result}};
  }
  if (!martingale_) throw foundation::Error("混合模式马丁执行器不可用");
  const HybridControls controls = _controls();
  HybridMartingalePlan request =
      build_hybrid_martingale_plan(plan, market.to_json(), ai1, classifier, controls, share, lineage);
  const HybridExecutorResult result = martingale_->execute_hybrid_pending_plan(request.to_json(), market, *account);
  // Only a ladder really placed counts; an own ladder already being monitored
  // placed nothing new.
  const bool placed = result.success && result.mode == kLadderPlacedMode;
  Json out = Json{{"executed", placed},
                  {"execution_adapter", "martingale"},
                  {"message", result.message},
                  {"order_result", result.to_json()}};
  // Separates "nothing new was needed" from a refusal: the flag is set when the executor manages
  // an existing ladder, or reports success in a mode other than the placed one. The bundle loop
  // reads it to log the row as information and to rank its message below real failures.
  if (!placed && (result.managing_existing || result.success)) {
    out["ladder_already_active"] = true;
    if (result.message.empty()) out["message"] = "混合马丁已有自有挂单阶梯，本轮未新增挂单";
  }
  return out;
}

// Hands the plans over one after another, in bundle order, and keeps one row per usable plan, sent
// or not. The rows are then tallied into the outcome. An account refusal stops the rest of the
// bundle, while an executor's refusal costs only its own plan.
Json HybridEngine::_execute_hybrid_plan_bundle(const Json& bundle, const Json& ai3, const MarketSnapshot& market,
                                               const std::optional<AccountState>& account, const Json& ai1,
                                               const Json& classifier, const Json& news) {
  std::vector<Json> usable;
  // Entries without a plan object are dropped here, before the shares are worked out, so they take
  // no size and get no row.
  if (bundle.is_array())
    for (const Json& item : bundle)
      if (item.is_object() && field(item, "plan").is_object()) usable.push_back(item);
  if (usable.empty()) {
    // This early record has no plan counts and no primary_plan_submitted, so a reader must allow
    // for those keys being absent.
    return Json{{"executed", false},
                {"message", "本轮没有通过结构化校验的可执行计划"},
                {"plan_results", Json::array()},
                {"primary_execution", "WAIT"},
                {"effective_execution", "WAIT"},
                {"executed_strategy_kinds", Json::array()}};
  }
  // An AI3 record without size_factor leaves the full size of 1.0; a present value is clamped to
  // 0..1.
  double factor = 1.0;
  if (ai3.is_object() && ai3.contains("size_factor")) factor = std::clamp(num(ai3["size_factor"]), 0.0, 1.0);
  const bool has_primary =
      std::any_of(usable.begin(), usable.end(), [](const Json& item) { return field(item, "role") == "primary"; });
  const std::size_t count = usable.size();
  const std::size_t async_count = has_primary ? count - 1 : count;
  // Splits one approved factor so that several plans do not each get the whole of it. With 0.8, a
  // primary and two others, the primary gets 0.56 and the others 0.12 each, 0.8 together. Two
  // plans without a primary get 0.4 each, and a lone plan keeps 0.8 whatever its role.
  auto share_of = [&](const Json& item) {
    if (count == 1) return factor;
    if (!has_primary) return factor / static_cast<double>(count);
    if (field(item, "role") == "primary") return factor * 0.7;
    return factor * 0.3 / static_cast<double>(async_count);
  };

  Json rows = Json::array();
  // Stays the cycle's account for the whole loop and is not replaced by a fresh read, so every
  // plan is checked against the account the analysis was made on.
  std::optional<AccountState> analysed = account;
  std::string primary_execution = "WAIT";
  bool stopped = false;
  for (const Json& item : usable) {
    const Json& plan = item["plan"];
    const std::string role = to_text(field(item, "role"));
    // Noted before the stop check, so the outcome names the primary's planned route even when that
    // plan is never sent.
    if (role == "primary") primary_execution = normalize_hybrid_execution(field(plan, "execution"));
    Json row = Json{{"plan_id", field(plan, "plan_id")},
                    {"role", role},
                    {"strategy_kind", _hybrid_strategy_kind(plan)}};
    if (stopped) {
      row["executed"] = false;
      row["message"] = "MT5账户状态已变化，未继续提交后续计划";
      rows.push_back(row);
      continue;
    }
    // Works on a copy, so writing this plan's share leaves the AI3 record untouched for the next
    // plan.
    Json review = ai3.is_object() ? ai3 : Json::object();
    review["size_factor"] = share_of(item);
    const std::string plan_id = to_text(field(plan, "plan_id"));
    auto [fresh, refusal] = _fresh_execution_account(analysed);
    if (!refusal.empty()) {
      warn(fmt::format("Hybrid plan {} not sent: {}", plan_id, refusal));
      row["executed"] = false;
      row["message"] = refusal;
      rows.push_back(row);
      // A failed account check concerns every later plan too, so the loop goes on only to record
      // them as not sent.
      stopped = true;
      continue;
    }
    try {
      const Json lineage = _hybrid_lineage(ai1, plan, news);
      // Logged before the call, so a plan the executor refuses also has a "sent" line, followed by
      // its refusal.
      info(fmt::format("Hybrid plan {} sent: role={} kind={} execution={} size_factor={:.3f}", plan_id, role,
                       to_text(field(row, "strategy_kind")), normalize_hybrid_execution(field(plan, "execution")),
                       num(field(review, "size_factor"))));
      Json answer = _execute(plan, review, market, fresh, lineage, ai1, classifier);
      // The answer's keys differ from plan_id, role and strategy_kind, so the merge adds to the
      // row without overwriting its identity.
      for (auto& [key, value] : answer.items()) row[key] = value;
      const std::string outcome = to_text(field(answer, "message"));
      if (flag(field(answer, "executed")) || flag(field(answer, "ladder_already_active"))) {
        info(fmt::format("Hybrid plan {} outcome: executor={} executed={} {}", plan_id,
                         to_text(field(answer, "execution_adapter")), flag(field(answer, "executed")), outcome));
      } else {
        warn(fmt::format("Hybrid plan {} refused by the {} executor: {}", plan_id,
                         to_text(field(answer, "execution_adapter")), outcome.empty() ? "no reason given" : outcome));
      }
    } catch (const std::exception& error) {
      // The card carries the safe text; the log keeps the reason itself.
      warn(fmt::format("Hybrid plan {} refused: {}", plan_id, error.what()));
      row["executed"] = false;
      row["message"] = _safe_runtime_error(error.what(), true);
    }
    rows.push_back(row);
  }

  long long executed_count = 0;
  Json kinds = Json::array();
  bool primary_submitted = false;
  std::string first_failure, first_existing;
  for (const Json& row : rows) {
    if (flag(field(row, "executed"))) {
      ++executed_count;
      if (field(row, "role") == "primary") primary_submitted = true;
      const std::string kind = upper_text(field(row, "strategy_kind"));
      // Kinds are compared in upper case and listed once, in the order they were first executed:
      // two executed plans of one kind give one entry.
      if (!kind.empty() && std::find(kinds.begin(), kinds.end(), Json(kind)) == kinds.end()) kinds.push_back(kind);
    } else if (flag(field(row, "ladder_already_active"))) {
      // An own ladder already working is no refusal: a real one is reported first.
      if (first_existing.empty()) first_existing = to_text(field(row, "message"));
    } else if (first_failure.empty()) {
      first_failure = to_text(field(row, "message"));
    }
  }
  // The message of a ladder already at work is used only when no row holds a failure text.
  if (first_failure.empty()) first_failure = first_existing;
  const bool executed = executed_count > 0;
  std::string message;
  if (executed) message = fmt::format("混合模式本轮已提交{}/{}项受保护计划", executed_count, rows.size());
  else if (!first_failure.empty()) message = first_failure;
  else message = "没有计划被执行层确认";
  // failed_plan_count is every row not executed, so it also counts plans never sent and ladders
  // already active: 3 rows with 1 executed give 2. effective_execution becomes ASYNC_PLANS only
  // when something was executed and the primary is WAIT or absent. A refused primary keeps its own
  // route there, so primary_plan_submitted is what tells whether it went through.
  return Json{{"executed", executed},
              {"plan_results", rows},
              {"executed_plan_count", executed_count},
              {"failed_plan_count", static_cast<long long>(rows.size()) - executed_count},
              {"primary_execution", primary_execution},
              {"effective_execution", executed && primary_execution == "WAIT" ? "ASYNC_PLANS" : primary_execution},
              {"executed_strategy_kinds", kinds},
              {"primary_plan_submitted", primary_submitted},
              {"message", message}};
}

}  // namespace qv::hybrid
