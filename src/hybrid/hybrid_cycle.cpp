// The hybrid analysis cycle: its stages from the opening gate to the next
// analysis, and the entry that runs one.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "foundation/errors.h"
#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "hybrid/hybrid_classifier.h"
#include "hybrid/hybrid_cycle_parts.h"
#include "hybrid/hybrid_engine.h"
#include "hybrid/hybrid_frequency.h"
#include "hybrid/hybrid_plan_gates.h"
#include "hybrid/hybrid_plans.h"
#include "hybrid/hybrid_prompts.h"
#include "hybrid/hybrid_router.h"
#include "hybrid/hybrid_values.h"

namespace qv::hybrid {

using foundation::casefold;
using foundation::field;
using foundation::to_text;
using foundation::trim;
using venues::AccountState;
using venues::MarketSnapshot;

namespace cycle_parts {

// Gives an empty object when the route is missing or of another type, so callers can read fields
// from it without a check. It is a copy, so a caller's route stays the same when the classifier's
// route is replaced.
Json route_of(const Json& classifier) {
  const Json& route = field(classifier, "strategy_route");
  return route.is_object() ? route : Json::object();
}

}  // namespace cycle_parts

using namespace cycle_parts;

namespace {

// A prefix test: MARTINGALE_SINGLE and MARTINGALE_TWO_WAY match, ANTI_MARTINGALE does not, which
// is why the trader checks name that one beside TRADER.
bool starts_with_martingale(std::string_view execution) { return execution.rfind("MARTINGALE", 0) == 0; }

// Reason rewrites of the gates.
void prefix_reason(Json& ai2, std::string_view text) {
  ai2["reason"] = trim(std::string(text) + to_text(field(ai2, "reason")));
}
// Puts the text before the present reason, then strips separators from both ends, so joining to an
// empty reason leaves no dangling mark.
void join_reason(Json& ai2, std::string_view text) {
  std::string joined = std::string(text) + "；" + to_text(field(ai2, "reason"));
  // The separator takes more than one byte in UTF-8, so both loops compare and cut it as a whole
  // string.
  const std::string sep = "；";
  while (joined.rfind(sep, 0) == 0) joined.erase(0, sep.size());
  while (joined.size() >= sep.size() && joined.compare(joined.size() - sep.size(), sep.size(), sep) == 0)
    joined.erase(joined.size() - sep.size());
  ai2["reason"] = joined;
}

// Missing, unreadable and negative counts come out as 0, so a bad value cannot make has_activity
// true.
long long activity_count(const Json& activity, std::string_view key) {
  const auto value = foundation::read_whole(field(activity, key));
  return value && *value > 0 ? *value : 0;
}

Json activity_record(const Json& activity) {
  Json out = Json::object();
  // Zero counts alone cannot tell an unread account from an idle one, so this flag travels with
  // them.
  out["available"] = foundation::truthy(field(activity, "available"));
  for (std::string_view key : {"positions", "orders", "martingale_positions", "martingale_orders", "trader_positions",
                               "trader_orders"})
    out[std::string(key)] = activity_count(activity, key);
  // Looks at the two totals, not at the four counts per strategy: 0 positions and 2 orders give
  // true.
  out["has_activity"] = out["positions"] != 0 || out["orders"] != 0;
  out["source"] = "fresh_mt5_hybrid_ownership_snapshot";
  return out;
}

// Separates bad data and file errors, which build_payload answers with an empty list, from other
// errors, which it throws again. Derived types match too.
bool is_fs_or_value_error(const std::exception& error) {
  return dynamic_cast<const foundation::ValueError*>(&error) || dynamic_cast<const foundation::TypeError*>(&error) ||
         dynamic_cast<const foundation::KeyError*>(&error) || dynamic_cast<const foundation::OsError*>(&error) ||
         dynamic_cast<const std::filesystem::filesystem_error*>(&error);
}

}  // namespace

// Everything one cycle works on, so the stages stay small.
struct HybridEngine::Cycle {
  // The member order is part of the contract: analyze_locked fills the members from here to
  // `payload` by position, so a new one among them must be added there as well. The cycle holds a
  // reference and must not outlive the engine.
  HybridEngine& engine;
  long long generation;
  double current;
  std::string cycle_id;
  std::optional<AccountState> account;
  MarketSnapshot market;
  Json market_json;
  Json compact;
  Json news;
  // Not fixed for the whole cycle: classify() gives it a first route, and ask_ai1() replaces that
  // with the route made from AI1's answer.
  Json classifier;
  HybridControls controls;
  Json requirements;
  Json payload;
  Json ai1 = Json::object();
  Json ai2 = Json::object();
  Json ai3 = Json::object();
  // The working outcome of the cycle. It starts as WAIT and is copied into ai2 in
  // floor_and_bundle(), once the gates and a possible correction are done.
  std::string execution = "WAIT";
  Json display = Json::object();
  Json bundle = Json::array();
  Json rejections = Json::array();
  // Copied in classify(), before this cycle hands its own regime to engine.set_route, so the
  // display is built against the earlier one.
  std::string runtime_regime_before;
  bool analysis_only = false;  // read once the roles have answered

  // Read from the classifier, not from AI1's answer, so a gate that uses it rests on the
  // deterministic regime.
  std::string regime() const { return normalize_hybrid_regime(field(classifier, "regime")); }

  Json stopped() const {
    std::string runtime;
    {
      // The inner block holds the lock for one copy; the record is built after it is released.
      std::lock_guard lock(engine.state_mutex_);
      runtime = engine.state_.runtime.regime;
    }
    return Json{{"regime", runtime},
                {"execution", "WAIT"},
                {"can_execute", false},
                {"disabled", true},
                {"message", "混合模式已关闭，本轮未继续调用AI或提交订单"},
                {"next_analysis_at", 0.0}};
  }

  // Staleness, then session; nullopt lets the cycle go on.
  std::optional<Json> checkpoint(std::string_view message) {
    // Staleness is tested first, so a cycle that is no longer current returns before it can write
    // a session wait into the shared state.
    if (!engine.still_current(generation)) return stopped();
    if (engine._in_trading_session()) return std::nullopt;
    // Asked before the lock is taken, so the lock covers no more than the three writes below.
    const double next = engine._next_session_start();
    std::lock_guard lock(engine.state_mutex_);
    engine.state_.mode = modes::SESSION_WAIT;
    engine.state_.message = std::string(message);
    engine.state_.next_analysis_at = next;
    return Json{{"cycle_id", cycle_id},
                {"execution", "WAIT"},
                {"can_execute", false},
                {"filtered", true},
                {"message", std::string(message)},
                {"next_analysis_at", next}};
  }

  // Takes the state lock itself, so call it outside a locked block.
  void set_route(const Json& route) {
    std::lock_guard lock(engine.state_mutex_);
    engine.state_.runtime.set_strategy_route(route, current);
  }

  // ---- stage 3 ----
  void ask_ai1() {
    engine._set_pipeline_status(modes::HYBRID_AI1_ANALYZING, "AI1正在分析多周期结构、波动与单边风险");
    Json answer = engine._call("ai1", HYBRID_AI1_PROMPT, payload);
    // The throw ends the role stages: analyze_locked catches it and record_role_failure() makes a
    // waiting card, so AI2 and AI3 are not asked.
    if (!answer.is_object()) throw foundation::ValueError("AI1返回不是JSON对象");
    ai1 = std::move(answer);
    std::string ai1_regime = normalize_hybrid_regime(field(ai1, "regime"));
    // AI1 cannot talk an extreme risk down: if it answers RANGE while the classifier says
    // EXTREME_RISK, its regime is overwritten. In other cases AI1 may differ from the classifier,
    // and the gates look at both.
    if (regime() == "EXTREME_RISK") ai1_regime = "EXTREME_RISK";
    ai1["regime"] = ai1_regime;
    // The second route of the cycle, built with AI1's answer. AI1's regime has to be settled first
    // because the builder is handed the whole of ai1.
    Json route = engine._stabilize_strategy_route(
        build_hybrid_strategy_route(compact, classifier, controls.max_pending_per_side, ai1).to_json(), current,
        true);
    classifier["strategy_route"] = route;
    set_route(route);
    ai1["strategy_route"] = route;
    // AI2 and AI3 see the route made after AI1 in the classifier they are sent.
    payload["deterministic_classifier"] = classifier;
    // Pairs of AI1 key and route key. They give the later stages a value from the route where AI1
    // left a field out.
    const std::pair<const char*, const char*> fills[] = {{"continuation_risk", "continuation_risk"},
                                                         {"reversal_risk", "reversal_risk"},
                                                         {"breakout_probability", "trader_breakout_score"},
                                                         {"mean_reversion_probability", "martingale_score"},
                                                         {"preferred_execution", "preferred_execution"},
                                                         {"martingale_max_levels", "max_levels_by_side"}};
    // Tests for presence, not for null: an answer without breakout_probability takes the route's
    // trader_breakout_score, but a null that AI1 sent is kept.
    for (const auto& [key, source] : fills)
      if (!ai1.contains(key)) ai1[key] = field(route, source);
    // Built after the fills and the second route, since it is given both ai1 and the classifier.
    display = hybrid_display_state(ai1, classifier, runtime_regime_before).to_json();
    {
      std::lock_guard lock(engine.state_mutex_);
      engine.last_ai_[0] = ai1;
    }
    engine._write_role_log("ai1", cycle_id,
                           Json{{"cycle_id", cycle_id}, {"input", Json{{"classifier", classifier}}}, {"output", ai1}});
  }

  // ---- stage 5: the gates a to i, for the first answer and a corrected one alike ----
  struct Gated {
    // The answer as the gates rewrote it, with changed reasons and guard records. The outcome
    // stands beside it in `execution` and is not yet written into the answer.
    Json ai2;
    std::string execution;
  };
  // Runs the gates in a fixed order on its own copy and changes no member of the cycle, so a
  // correction can be tried and dropped. Each gate sees `work` as the earlier ones left it: once
  // it is WAIT, the tests for TRADER or a martingale no longer match. Reasons pile up at the
  // front, so the latest gate's text comes first.
  Gated first_pass_gates(Json answer) const {
    Gated out{std::move(answer), ""};
    Json& plan_answer = out.ai2;
    std::string work = normalize_hybrid_execution(field(plan_answer, "execution"));
    const std::string ai1_regime = normalize_hybrid_regime(field(ai1, "regime"));
    // trend_probability stands in when AI1 gave no readable one_way_risk; with neither, the risk
    // counts as 0.
    std::optional<double> one_way = read_hybrid_percent(field(ai1, "one_way_risk"));
    if (!one_way) one_way = read_hybrid_percent(field(ai1, "trend_probability"));
    const double ai1_one_way = one_way.value_or(0.0);
    // Judged on AI1's view, so it can be true while the classifier says RANGE: an AI1 regime of
    // RANGE with a one-way risk of 65 is directional, with 64 it is not.
    const bool directional = ai1_regime == "TREND" || ai1_regime == "EXTREME_RISK" || ai1_one_way >= 65.0;
    // AI2 may put the plan's fields in a nested `plan` or at the top level. `body` points into
    // plan_answer, which later gates replace, so use it no further than the entry type below,
    // which is copied out.
    const Json& body = field(plan_answer, "plan").is_object() ? plan_answer["plan"] : plan_answer;
    Json entry_value = field(plan_answer, "entry_type");
    if (is_unset(entry_value)) entry_value = field(body, "entry_type");
    const std::string entry_type = is_unset(entry_value) ? "" : upper_text(entry_value);
    const bool market_entry = entry_type == "MARKET";
    const bool news_entry = market_entry && _news_market_entry_allowed(ai1, news);
    // A market entry needs one of two confirmations: news or candidate zone. Both tests start with
    // market_entry, so entry_allowed is false for other entry types.
    const bool candidate_entry =
        market_entry && _candidate_market_entry_allowed(ai1, plan_answer, classifier, compact);
    const bool entry_allowed = news_entry || candidate_entry;
    const std::string reg = regime();

    // a
    const RangeEdgeBreakoutHandoff edge = _range_edge_breakout_gate(ai1, plan_answer, classifier);
    // A confirmed edge signal is recorded on the answer whether or not it is eligible. An
    // ineligible one turns a non-martingale plan into WAIT and leaves a martingale to the gates
    // below.
    if (edge.signal_confirmed) {
      plan_answer["range_edge_breakout_handoff"] = edge.to_json();
      if (!edge.eligible && !starts_with_martingale(work)) {
        work = "WAIT";
        join_reason(plan_answer, edge.reason);
      }
    }
    // b, b'
    if (reg == "TRANSITION" || reg == "EXTREME_RISK") work = "WAIT";
    else if (reg == "TREND" && starts_with_martingale(work)) plan_answer["trend_martingale_conflict"] = true;
    // c, c'
    if (reg == "TREND" && work == "TRADER" && entry_type != "STOP" && entry_type != "LIMIT" &&
        entry_type != "STOP_MARKET" && !entry_allowed) {
      // An unset entry type ends here as well, since entry_allowed can be true for MARKET alone.
      work = "WAIT";
      prefix_reason(plan_answer, "趋势状态需要突破单或结构回撤Limit计划；");
    } else if (reg == "RANGE" && work == "TRADER" && entry_type != "STOP" && entry_type != "LIMIT" &&
               (!entry_allowed || (!directional && !candidate_entry))) {
      // A candidate zone confirms a range entry by itself, but news does so only when AI1 is
      // directional. With news alone and an AI1 regime of RANGE, a one-way risk of 40 gives WAIT
      // and 70 lets the plan through.
      work = "WAIT";
      prefix_reason(plan_answer, "震荡区市价入场必须有候选区确认或已发布事件确认；");
    }
    // d
    if (directional && starts_with_martingale(work))
      plan_answer = _apply_martingale_risk_adjustment(plan_answer, 0.6, "BOTH", "AI1已提示单边风险，降低新马丁总仓位权重");
    // e
    if (starts_with_martingale(work)) {
      // The filter gets the answer with gate d's weight cut already on it. What it returns
      // replaces both the answer and the execution, so its note must be joined after that
      // replacement or it would be lost.
      ShockFilterResult shock = _filter_martingale_for_micro_shock(plan_answer, compact);
      plan_answer = std::move(shock.ai2);
      work = normalize_hybrid_execution(shock.execution);
      if (!shock.note.empty()) {
        join_reason(plan_answer, shock.note);
        plan_answer["micro_shock_guard"] = Json{{"applied", true},
                                                {"reason", shock.note},
                                                {"risk_adjustment", field(plan_answer, "martingale_risk_adjustment")}};
      }
    }
    // f
    const Json& pressure = field(classifier, "short_term_pressure");
    std::string pressure_state = upper_text(field(pressure, "state"));
    // A blank state reads as NORMAL. The gate below reacts to SHOCK and to nothing else.
    if (pressure_state.empty()) pressure_state = "NORMAL";
    if (starts_with_martingale(work) && pressure_state == "SHOCK") {
      const Json& direction = field(pressure, "direction");
      // This records the pressure and leaves `work` as it is. It has to come before gate g,
      // because the governor is handed the answer with this record on it.
      plan_answer["short_term_pressure_gate"] =
          Json{{"state", "SHOCK"},
               {"score", field(pressure, "score").is_null() ? Json(0) : pressure["score"]},
               {"direction", direction.is_null() ? Json("NONE") : direction},
               {"action", "REDUCE_TO_GOVERNED_PROBE_OR_WAIT"}};
    }
    // g
    if (starts_with_martingale(work))
      plan_answer = _apply_hybrid_martingale_governor(ai1, classifier, plan_answer, news, controls);
    // h
    if (work == "TRADER" && market_entry && !entry_allowed) {
      work = "WAIT";
      prefix_reason(plan_answer, "市价单缺少候选区或已发布新闻与价格结构的双重确认；");
    }
    // i
    if (work == "MARTINGALE_TWO_WAY" && !controls.allow_two_way_martingale) {
      // Narrows the plan instead of dropping it. Only the execution name changes here; the
      // answer's plan fields stay as the governor left them.
      work = "MARTINGALE_SINGLE";
      prefix_reason(plan_answer, "设置不允许双边马丁；");
    }
    out.execution = work;
    return out;
  }

  // Returns the first conflict found, or an empty string. The order sets which text AI2 and the
  // card get to see: contract, trend background, exclusion zone, route, then the trader checks.
  std::string route_conflict(const Json& answer, const std::string& work, bool corrected) const {
    const Json route = route_of(classifier);
    const Json exec = work;
    std::string issue = _ai2_semantic_contract_issue(answer, exec);
    // The first version of the text also says what to change, because repair() sends it to AI2.
    // After a correction it only ends up in the reason.
    if (issue.empty() && regime() == "TREND" && starts_with_martingale(work))
      issue = corrected ? "趋势背景不能新增马丁计划"
                        : "趋势背景不能新增马丁计划；请改为合法交易员STOP/LIMIT/候选区计划或WAIT";
    if (issue.empty()) issue = _breakout_exclusion_issue(route, answer, exec);
    if (issue.empty()) issue = _strategy_route_conflict(route, answer, exec);
    // Skipped for a corrected answer because repair() runs the same two checks itself and gives
    // their failures its own wording.
    if (!corrected && issue.empty() && (work == "TRADER" || work == "ANTI_MARTINGALE")) {
      issue = _trader_plan_quality_issue(answer, requirements);
      if (issue.empty()) issue = _trader_plan_gate_failure(ai1, answer, classifier, compact, news, exec);
    }
    return issue;
  }

  void ask_ai2() {
    engine._set_pipeline_status(modes::HYBRID_AI2_REVIEWING, "AI2正在复核策略、入场结构与上一轮执行反馈");
    // A copy, so what is added for AI2 does not reach the payload that AI3's request is built
    // from.
    Json request = payload;
    const Json route = route_of(classifier);
    request["ai1"] = ai1;
    request["strategy_route"] = route;
    // A key that is absent or null in the route takes the fallback, so AI2 gets an empty list, an
    // empty object or WAIT in its place.
    auto or_default = [&route](std::string_view key, Json fallback) {
      const Json& value = field(route, key);
      return value.is_null() ? fallback : value;
    };
    request["planning_constraints"] = Json{
        {"allowed_strategies", or_default("allowed_strategies", Json::array())},
        {"preferred_execution", or_default("preferred_execution", "WAIT")},
        {"max_levels_by_side", or_default("max_levels_by_side", Json::object())},
        {"minimum_levels_by_side", or_default("minimum_levels_by_side", Json::object())},
        {"breakout_exclusion_zone", or_default("breakout_exclusion_zone", Json::object())},
        {"trader_plan_requirements", requirements},
        {"martingale_profit_target_policy",
         Json{{"mode", "configured_collective_target_with_ai4_tightening"},
              {"reference", controls.single_side_profit_target},
              {"per_side", true},
              {"ai2_may_not_replace_amount", true}}}};
    Json answer = engine._call("ai2", HYBRID_AI2_PROMPT, request);
    if (!answer.is_object()) throw foundation::ValueError("AI2返回不是JSON对象");
    Gated gated = first_pass_gates(std::move(answer));
    ai2 = std::move(gated.ai2);
    execution = gated.execution;
    // Judged on the execution the gates left, not on the one AI2 named, so a plan already cut to
    // WAIT is checked as WAIT.
    const std::string conflict = route_conflict(ai2, execution, false);
    if (!conflict.empty()) repair(conflict);
  }

  // ---- stage 6 ----
  void repair(const std::string& conflict) {
    // No second AI call for a cycle that is no longer current. The checkpoint after
    // floor_and_bundle() tests this again and ends the cycle there.
    if (!engine.still_current(generation)) {
      execution = "WAIT";
      ai2["reason"] = conflict + "；混合模式已安全等待";
      return;
    }
    // Written onto the first answer. It stays visible if the correction is rejected and disappears
    // with that answer if the correction is accepted.
    ai2["strategy_route_conflict"] = conflict;
    engine._set_pipeline_status(modes::HYBRID_AI2_REVIEWING, "AI2计划与确定性策略路由冲突，正在请求一次受限修正");
    // Starts again from the payload, so AI2 gets the conflict text and the route but not its own
    // first plan.
    Json request = payload;
    request["ai1"] = ai1;
    request["strategy_route"] = route_of(classifier);
    request["route_conflict"] = conflict;
    request["correction_instruction"] =
        "只在allowed_strategies内修正；交易员计划必须先满足结构化STOP/LIMIT/候选区条件和trader_plan_requirements的盈亏比，"
        "再交给执行层；无法满足时返回WAIT，不得改写硬风控";
    // One correction per cycle. Unlike the first call, an answer that is not an object does not
    // throw here: the first answer is kept as the record and its execution becomes WAIT.
    Json corrected = engine._call("ai2", HYBRID_AI2_PROMPT, request);
    if (!corrected.is_object()) {
      execution = "WAIT";
      ai2["reason"] = conflict + "；AI2修正返回无效，等待下一轮";
      return;
    }
    corrected["route_correction_attempted"] = true;
    // A correction is held to the same first-pass gates as the first answer: it
    // may not escape the regime, entry-type, shock, pressure or governor cuts.
    Gated gated = first_pass_gates(std::move(corrected));
    const std::string again = route_conflict(gated.ai2, gated.execution, true);
    // The corrected answer is dropped. The first one stays in ai2 with both conflict texts in its
    // reason.
    if (!again.empty()) {
      ai2["route_correction_conflict"] = again;
      execution = "WAIT";
      ai2["reason"] = conflict + "；修正后仍冲突：" + again;
      return;
    }
    // From here on the corrected answer is the one kept. If a check below fails, only its
    // execution and reason change.
    ai2 = std::move(gated.ai2);
    execution = gated.execution;
    const Json exec = execution;
    const std::string failure = _trader_plan_gate_failure(ai1, ai2, classifier, compact, news, exec);
    if (!failure.empty()) {
      execution = "WAIT";
      ai2["reason"] = "修正后的交易员计划未通过：" + failure;
    } else if (execution == "TRADER" || execution == "ANTI_MARTINGALE") {
      const std::string quality = _trader_plan_quality_issue(ai2, requirements);
      if (!quality.empty()) {
        execution = "WAIT";
        ai2["reason"] = "修正后的交易员计划未达到计划质量要求：" + quality;
      }
    }
  }

  // ---- stage 7 and 8 ----
  void floor_and_bundle() {
    const Json route = route_of(classifier);
    ai2["strategy_route"] = route;
    const Json& confidence = field(ai2, "confidence");
    const auto value = foundation::read_finite(confidence);
    // The floor is a fraction and the confidence a percent: 0.62 becomes 62, so 61 waits and 62
    // passes. A missing, unreadable or boolean confidence is not compared.
    if (execution != "WAIT" && value && !confidence.is_boolean() && *value < controls.frequency_quality_floor * 100.0) {
      execution = "WAIT";
      ai2["reason"] = trim("当前频率要求的信心度门槛未达到；" + to_text(field(ai2, "reason")));
    }
    // Gives a silent WAIT an explanation from the first three reasons of the route, or a fixed
    // text when the route has none.
    if (execution == "WAIT" && trim(to_text(field(ai2, "reason"))).empty()) {
      std::vector<std::string> parts;
      const Json& reasons = field(route, "reasons");
      if (reasons.is_array())
        for (std::size_t i = 0; i < reasons.size() && parts.size() < 3; ++i) parts.push_back(to_text(reasons[i]));
      std::string joined = foundation::join(parts, "；");
      if (joined.empty()) joined = "数据或机会证据不足";
      ai2["reason"] = "确定性策略路由当前等待：" + joined;
    }
    // Written back before the bundle is made, so the normaliser is given the settled execution and
    // not the one AI2 first sent.
    ai2["execution"] = execution;
    ai2["cycle_id"] = cycle_id;
    HybridPlanBundle made =
        _normalize_hybrid_plan_bundle(ai2, route, cycle_id, ai1, classifier, compact, news, requirements);
    ai2 = std::move(made.ai2);
    bundle = std::move(made.items);
    rejections = std::move(made.rejections);
    {
      std::lock_guard lock(engine.state_mutex_);
      engine.last_ai_[1] = ai2;
    }
    engine._write_role_log(
        "ai2", cycle_id,
        Json{{"cycle_id", cycle_id}, {"input", Json{{"classifier", classifier}, {"ai1", ai1}}}, {"output", ai2}});
  }

  // ---- stage 10 ----
  void ask_ai3() {
    engine._set_pipeline_status(modes::HYBRID_AI3_REVIEWING, "AI3正在审核完整阶梯风险、止损和账户预算");
    const bool empty = bundle.empty();
    Json answer;
    // With nothing to review, a fixed refusal takes the place of the AI call. It passes through
    // the same review function as a real answer, so ai3 is made in one way.
    if (empty) {
      answer = Json{{"allow", false},
                    {"size_factor", 0},
                    {"max_loss", 0},
                    {"reward_risk", 0},
                    {"risk_reasons", Json::array({"AI2已明确WAIT，无待审核执行计划"})},
                    {"reason", "规则层等待，本轮跳过AI3以减少无效调用"},
                    {"review_skipped", true}};
    } else {
      Json request = payload;
      request["ai1"] = ai1;
      request["ai2"] = ai2;
      answer = engine._call("ai3", HYBRID_AI3_PROMPT, request);
      if (!answer.is_object()) throw foundation::ValueError("AI3返回不是JSON对象");
    }
    // A cycle without an account goes on to the review with an empty record.
    const Json account_record = account ? account->to_json() : Json::object();
    HybridAi3Verdict verdict =
        review_hybrid_ai3_answer(answer, ai2, Json(execution), classifier, empty, account_record, controls);
    ai3 = std::move(verdict.ai3);
    {
      std::lock_guard lock(engine.state_mutex_);
      engine.last_ai_[2] = ai3;
    }
    engine._write_role_log("ai3", cycle_id,
                           Json{{"cycle_id", cycle_id},
                                {"input", Json{{"classifier", classifier}, {"ai1", ai1}, {"ai2", ai2}}},
                                {"output", ai3}});
  }

  // ---- stage 0 ----
  // Staleness and session before anything is read; nullopt lets the cycle go on.
  std::optional<Json> opening_gate() {
    if (!engine.still_current(generation)) return stopped();
    if (engine._in_trading_session()) return std::nullopt;
    double next = 0.0;
    try {
      next = engine._next_session_start();
    } catch (const std::exception&) {
      // When the next session start cannot be worked out, the cycle looks again in an hour instead
      // of failing.
      next = engine.now() + 3600.0;
    }
    const std::string message = "分析开始前进入休市/时间过滤区间，本轮不调用AI";
    std::string runtime;
    {
      std::lock_guard lock(engine.state_mutex_);
      engine.state_.mode = modes::SESSION_WAIT;
      engine.state_.message = message;
      engine.state_.next_analysis_at = next;
      runtime = engine.state_.runtime.regime;
    }
    return Json{{"regime", runtime}, {"execution", "WAIT"}, {"can_execute", false},
                {"filtered", true}, {"message", message}, {"next_analysis_at", next}};
  }

  // ---- stage 1: inputs (its failures leave the cycle to the tick) ----
  void read_account_and_scope(const foundation::Config& config) {
    const std::string frequency = normalize_hybrid_frequency(config.hybrid_trade_frequency);
    // An account handed in by the caller is used as it is. A failed read leaves the account empty
    // and the cycle goes on; the payload then shows zeros for it.
    if (!account && engine.bridge_) {
      try {
        account = engine.bridge_->read_fresh_state();
      } catch (const std::exception&) {
        account.reset();
      }
    }
    // A login is required too, because the account key is built from it.
    const bool online = account && account->online && !trim(account->login).empty();
    const auto bound = engine.scope();
    // Rebind on a frequency, symbol or account change: each account keeps its own folders.
    const bool rebind =
        !bound || bound->profile() != frequency || bound->symbol() != config.trading_symbol ||
        (online && bound->account() != foundation::mt5_account_key(account->login, account->server));
    // Without an online account the account is not compared, so a dropped connection alone does
    // not rebind. A new frequency or symbol still does, then with no account.
    if (rebind) engine.set_scope(online ? &*account : nullptr);
  }

  void read_market(const foundation::Config& config, std::optional<MarketSnapshot> market_in) {
    if (!market_in) {
      // This stage runs outside the guard around the roles, so its errors leave analyze_once and
      // make no failure card.
      if (!engine.bridge_) throw foundation::Error("混合模式缺少行情桥接");
      market_in = engine.bridge_->read_market(config.trading_symbol, 0.0);
    }
    // Also checks a market handed in by the caller: one for another symbol is refused. Case and
    // outer blanks do not count.
    if (!market_in || casefold(trim(market_in->symbol)) != casefold(trim(config.trading_symbol)))
      throw foundation::Error("混合模式行情不可用");
    market = std::move(*market_in);
    // Has to happen before classify() renders the market to JSON: market_json is a copy and would
    // not see a later change.
    market.external_time_aligned_order_flow = engine._enrich_order_flow(market);
  }

  // The cycle's id and market records, the classifier and its first route.
  void classify(const foundation::Config& config, std::optional<double> at) {
    // A random UUID in lower case without its hyphens; it ties the card, the plans and the role
    // logs of one cycle together.
    cycle_id = [] {
      std::string text = venues::random_uuid_text();
      text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
      return foundation::to_lower(text);
    }();
    market_json = market.to_json();
    compact = engine._compact_market(market_json);
    news = engine.events_->snapshot();
    std::optional<PreviousRegime> previous;
    {
      std::lock_guard lock(engine.state_mutex_);
      // The regime and its start time are read under one lock so that they belong together; the
      // classifier's hold time depends on the pair.
      previous = PreviousRegime{engine.state_.runtime.regime, engine.state_.runtime.regime_since};
      runtime_regime_before = engine.state_.runtime.regime;
    }
    classifier =
        classify_hybrid_regime(market_json, previous, at.value_or(current), engine._regime_hold_seconds()).to_json();
    controls = engine._controls();
    requirements = _trader_plan_requirements(config.pure_ai_min_reward_risk);
    // The route AI1 is shown, built without its answer. The last argument is false here and true
    // for the route made after AI1.
    Json first_route = engine._stabilize_strategy_route(
        build_hybrid_strategy_route(compact, classifier, controls.max_pending_per_side).to_json(), current, false);
    classifier["strategy_route"] = first_route;
    set_route(first_route);
  }

  // What every role is asked with.
  void build_payload(const foundation::Config& config, const HybridActivity& activity) {
    const AccountState* acc = account ? &*account : nullptr;
    double equity = acc ? acc->equity : 0.0;
    // An equity of 0 falls back to the balance: balance 1000 with equity 0 is sent as 1000.
    if (acc && equity == 0.0) equity = acc->balance;
    Json out = Json::object();
    out["cycle_id"] = cycle_id;
    out["instrument"] = config.trading_symbol;
    out["market_features"] = compact;
    out["deterministic_classifier"] = classifier;
    out["account_exposure"] = Json{{"balance", acc ? acc->balance : 0.0},
                                   {"equity", equity},
                                   {"positions", acc ? acc->positions : 0},
                                   {"orders", acc ? acc->orders : 0}};
    out["hybrid_controls"] = engine._controls().to_json();
    out["active_hybrid_activity"] = activity_record(activity.to_json());
    out["trader_plan_requirements"] = requirements;
    out["time_and_news_context"] = news;
    if (engine.martingale_) {
      try {
        if (auto rows = engine.martingale_->recent_execution_feedback(3); rows && rows->is_array()) {
          Json last = Json::array();
          // Keeps the last three rows even if more come back: with 5 rows it starts at index 2.
          const std::size_t from = rows->size() > 3 ? rows->size() - 3 : 0;
          for (std::size_t i = from; i < rows->size(); ++i) last.push_back((*rows)[i]);
          out["recent_execution_feedback"] = last;
        }
      } catch (const std::exception& error) {
        // Feedback is optional, so a data or file error gives an empty list. Another error is
        // thrown again and ends the cycle.
        if (!is_fs_or_value_error(error)) throw;
        out["recent_execution_feedback"] = Json::array();
      }
    }
    payload = std::move(out);
  }

  // ---- stages 2 to 10 ----
  // nullopt once AI3 has answered; else the card of a stopped or session-filtered cycle.
  std::optional<Json> ask_roles() {
    // Each role call can take long, so the generation and the session are tested again before the
    // next one. The order is fixed: each role is sent the answers of those before it.
    if (auto out = checkpoint("行情读取后进入时间过滤区间，本轮不调用AI")) return out;
    ask_ai1();
    if (auto out = checkpoint("AI1完成后进入时间过滤区间，本轮不继续调用AI2/AI3")) return out;
    ask_ai2();
    floor_and_bundle();
    if (auto out = checkpoint("AI2完成后进入时间过滤区间，本轮不继续调用AI3")) return out;
    ask_ai3();
    return std::nullopt;
  }

  // A role that failed leaves the cycle waiting on the AI service, with the reason on its card.
  Json record_role_failure(const std::exception& error) {
    // The same filtered text goes into the route reason, the state message, the card and the log,
    // so the raw error text is not passed on here.
    const std::string text = engine._safe_runtime_error(error.what());
    const std::string regime_name = regime();
    {
      engine.set_route(regime_name, text, "WAIT", text, current);
      std::lock_guard lock(engine.state_mutex_);
      engine.state_.mode = modes::HYBRID_AI_SERVICE_WAIT;
      engine.state_.message = text;
    }
    // A failed cycle is scheduled as well, since it returns without reaching
    // schedule_next_analysis().
    engine._schedule_next(regime_name, current);
    Json card = Json{{"cycle_id", cycle_id}, {"regime", regime_name}, {"execution", "WAIT"},
                     {"can_execute", false}, {"classifier", classifier}, {"error", text}};
    engine.publish_card(card);
    engine._write_role_log("errors", cycle_id, card);
    return card;
  }

  // ---- stage 11: record ----
  Json record_card(const std::string& regime_name) {
    // The regime comes from the classifier and the execution from ai2, where floor_and_bundle()
    // has put the settled one. AI3's verdict is not part of it.
    engine.set_route(regime_name, to_text(field(classifier, "reason")), field(ai2, "execution"),
                     to_text(field(ai2, "reason")), current);
    {
      std::lock_guard lock(engine.state_mutex_);
      // Read now, after the roles, so a switch made while they were answering still counts.
      // hand_over() uses the same copy, so the card and the hand-over agree.
      analysis_only = engine.state_.analysis_only;
    }
    std::string strategy_state;
    {
      std::lock_guard lock(engine.state_mutex_);
      strategy_state = engine.state_.runtime.strategy_state;
    }
    Json card = Json::object();
    card["cycle_id"] = cycle_id;
    card["regime"] = regime_name;
    card["execution"] = execution;
    // Stays false until submit_bundle() gets an executed result, so the card published below does
    // not claim an order.
    card["can_execute"] = false;
    card["classifier"] = classifier;
    card["display"] = display;
    card["ai1"] = ai1;
    card["ai2"] = ai2;
    card["ai3"] = ai3;
    long long async_count = 0;
    for (const Json& item : bundle)
      if (field(item, "role") == "async") ++async_count;
    card["async_plan_count"] = async_count;
    Json kept = Json::array();
    // The card carries the first four rejections at most.
    for (std::size_t i = 0; i < rejections.size() && i < 4; ++i) kept.push_back(rejections[i]);
    card["async_plan_rejections"] = kept;
    card["strategy_route"] = route_of(classifier);
    card["strategy_state"] = strategy_state;
    card["analysis_only"] = analysis_only;
    card["created_at"] = engine.now();
    {
      std::optional<HybridPriceAlert> alert;
      // Only a WAIT leaves a price alert; for another execution the empty value below clears the
      // one from an earlier cycle. review_at_price is used when price_alert is unset.
      if (execution == "WAIT") {
        const Json& given = field(ai2, "price_alert");
        alert = _normalize_price_alert(is_unset(given) ? field(ai2, "review_at_price") : given);
      }
      std::lock_guard lock(engine.state_mutex_);
      engine.state_.price_alert = alert;
    }
    engine.publish_card(card);
    return card;
  }

  // ---- stage 12: hand-over ----
  void hand_over(Json& card, const std::string& regime_name) {
    const bool allow = flag(field(ai3, "allow"));
    // Three things must hold before anything is submitted: not analysis-only, AI3's allow, and at
    // least one plan. Otherwise only the mode and message change.
    if (!analysis_only && allow && !bundle.empty()) {
      submit_bundle(card);
      engine.publish_card(card);  // the outcome is visible before the schedule is added
      return;
    }
    std::lock_guard lock(engine.state_mutex_);
    engine.state_.mode = analysis_only ? modes::HYBRID_ANALYSIS_ONLY : modes::HYBRID_WAIT;
    engine.state_.message = "混合模式分析完成：" + regime_name + " / " + execution + "；" +
                            (analysis_only ? "当前仅分析，不下单" : "本轮未满足受保护执行条件");
  }

  void submit_bundle(Json& card) {
    // One path for a refused result and for an exception. It takes the state lock, so it is called
    // where no lock is held.
    auto fail = [&](const std::string& text) {
      card["execution_error"] = text;
      std::lock_guard lock(engine.state_mutex_);
      engine.state_.mode = modes::HYBRID_EXECUTION_FAILED;
      engine.state_.message = "混合模式本轮计划未提交：" + text;
      engine.state_.last_execution_failure = text;
      engine.state_.last_execution_failure_at = engine.now();
    };
    try {
      {
        std::lock_guard lock(engine.state_mutex_);
        // Set before the call so the state shows the submission while it is running.
        engine.state_.mode = modes::HYBRID_SUBMITTING;
        engine.state_.message = "正在按最新 MT5 报价校验并提交受保护计划";
      }
      Json result =
          engine._execute_hybrid_plan_bundle(bundle, ai3, market, account, ai1, classifier, news);
      // The result's keys overwrite card keys of the same name, so can_execute is set after the
      // merge.
      for (auto& [key, value] : result.items()) card[key] = value;
      const bool executed = flag(field(result, "executed"));
      card["can_execute"] = executed;
      std::string message = to_text(field(result, "message"));
      engine.info(fmt::format("Hybrid cycle {} hand-over: {} of {} plans submitted; {}", cycle_id,
                              foundation::whole_or(field(result, "executed_plan_count"), 0),
                              field(result, "plan_results").size(), message));
      if (executed) {
        if (message.empty()) message = "混合模式已完成" + execution + "执行";
        std::lock_guard lock(engine.state_mutex_);
        engine.state_.mode = modes::HYBRID_EXECUTING;
        engine.state_.message = message;
        // A success wipes the failure of an earlier cycle from the state.
        engine.state_.last_execution_failure.clear();
        engine.state_.last_execution_failure_at = 0.0;
      } else {
        // Rows that only met an own ladder already working placed nothing and
        // failed nothing: no submission failure is recorded for them.
        const Json& rows = field(result, "plan_results");
        // The test for empty rows matters: all_of is true for an empty range, and a result without
        // rows would then pass for an existing ladder instead of a failure.
        const bool only_existing =
            rows.is_array() && !rows.empty() &&
            std::all_of(rows.begin(), rows.end(), [](const Json& row) { return flag(field(row, "ladder_already_active")); });
        if (only_existing) {
          std::lock_guard lock(engine.state_mutex_);
          engine.state_.mode = modes::HYBRID_WAIT;
          engine.state_.message = "混合模式本轮未新增挂单：" + message;
        } else {
          fail(engine._safe_runtime_error(message.empty() ? "执行层未确认提交" : message, true));
        }
      }
    } catch (const std::exception& error) {
      // The exception stops here, so the card still gets its next analysis time afterwards.
      engine.warn(fmt::format("Hybrid cycle {} hand-over failed: {}", cycle_id, error.what()));
      fail(engine._safe_runtime_error(error.what(), true));
    }
  }

  // ---- stage 13: next analysis ----
  void schedule_next_analysis(Json& card, const std::string& regime_name) {
    // Read again because the frequency may have changed while the roles were answering.
    const HybridControls latest = engine._controls();
    engine._schedule_next(regime_name, current);
    double next = 0.0;
    {
      std::lock_guard lock(engine.state_mutex_);
      next = engine.state_.next_analysis_at;
    }
    if (execution == "WAIT" && latest.frequency != "continuous") {
      // On WAIT the minutes AI2 asked for replace the scheduled time, but never come closer than
      // 60 seconds: 0.5 minutes gives current + 60, 10 minutes gives current + 600. The continuous
      // frequency ignores them.
      if (const auto minutes = _ai_wait_minutes(ai2)) next = std::max(current + 60.0, current + *minutes * 60.0);
    }
    std::string strategy_state;
    {
      std::lock_guard lock(engine.state_mutex_);
      engine.state_.next_analysis_at = next;
      engine.state_.runtime.strategy_next_wakeup = next;
      strategy_state = engine.state_.runtime.strategy_state;
    }
    card["next_analysis_at"] = next;
    card["strategy_state"] = strategy_state;
    card["strategy_next_wakeup"] = next;
    card["frequency"] = latest.frequency;
    engine.publish_card(card);
  }
};

// ---------------------------------------------------------------- entry

Json HybridEngine::analyze_once(std::optional<MarketSnapshot> market, std::optional<AccountState> account,
                                std::optional<double> at, std::optional<HybridActivity> activity) {
  const double current = at.value_or(now());
  // Taken before the state is copied, so a change of generation after this point makes
  // still_current() fail in the later stages.
  const long long generation = generation_.load();
  // The checks below work on this one copy. They go from cheap to costly: enabled, session,
  // schedule, then the cycle lock.
  HybridEngineState snapshot = state();
  if (!snapshot.enabled) {
    return Json{{"regime", snapshot.runtime.regime}, {"execution", "WAIT"}, {"can_execute", false},
                {"disabled", true}, {"message", "混合模式未开启，不调用AI"}, {"next_analysis_at", 0.0}};
  }
  if (!_in_trading_session()) {
    double next = 0.0;
    try {
      next = _next_session_start();
    } catch (const std::exception&) {
      next = current + 3600.0;
    }
    const std::string message = "当前处于休市/时间过滤区间，不调用AI";
    {
      std::lock_guard lock(state_mutex_);
      state_.next_analysis_at = next;
      state_.mode = modes::SESSION_WAIT;
      state_.message = message;
    }
    return Json{{"regime", snapshot.runtime.regime}, {"execution", "WAIT"}, {"can_execute", false},
                {"filtered", true}, {"message", message}, {"next_analysis_at", next}};
  }
  // A call that is turned away gets the last card with flags added, or an empty object before the
  // first card exists.
  auto card_copy = [&snapshot]() { return snapshot.last_result ? *snapshot.last_result : Json::object(); };
  // A time of 0 means nothing is scheduled. A call at exactly the scheduled time runs.
  if (snapshot.next_analysis_at > 0 && current < snapshot.next_analysis_at) {
    Json out = card_copy();
    out["throttled"] = true;
    out["can_execute"] = false;
    out["next_analysis_at"] = snapshot.next_analysis_at;
    out["frequency"] = normalize_hybrid_frequency(settings()->hybrid_trade_frequency);
    return out;
  }
  // Does not wait: a second caller would otherwise block for a whole cycle with its AI calls. The
  // lock is held until analyze_locked() returns.
  std::unique_lock lock(cycle_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    Json out = card_copy();
    out["throttled"] = true;
    out["busy"] = true;
    out["can_execute"] = false;
    // Tells the caller to come back in a minute at the earliest, or later if the schedule says so.
    out["next_analysis_at"] = std::max(snapshot.next_analysis_at, current + 60.0);
    return out;
  }
  return analyze_locked(std::move(market), std::move(account), at, current, generation, std::move(activity));
}

Json HybridEngine::analyze_locked(std::optional<MarketSnapshot> market_in, std::optional<AccountState> account_in,
                                  std::optional<double> at, double current, long long generation,
                                  std::optional<HybridActivity> activity) {
  // Filled by position: the five known values, then empty ones up to `payload`. The members after
  // that keep their own defaults.
  Cycle cycle{*this, generation, current, "", std::move(account_in), {}, {}, {}, {}, {}, {}, {}, {}};
  if (auto out = cycle.opening_gate()) return *out;

  const auto config = settings();
  // The order of these steps matters: classify() needs the market, and build_payload() copies the
  // classifier and requirements that classify() makes.
  cycle.read_account_and_scope(*config);
  cycle.read_market(*config, std::move(market_in));
  if (!activity) activity = _bridge_hybrid_activity();
  cycle.classify(*config, at);
  cycle.build_payload(*config, *activity);

  // The roles run under the AI-stage guard.
  try {
    if (auto out = cycle.ask_roles()) return *out;
  } catch (const std::exception& error) {
    return cycle.record_role_failure(error);
  }

  const std::string regime = cycle.regime();
  Json card = cycle.record_card(regime);
  // The card is already recorded and published, but a cycle that went stale meanwhile submits no
  // plan and sets no schedule.
  if (!still_current(generation)) return cycle.stopped();
  cycle.hand_over(card, regime);
  // Reached after a failed submission too, because submit_bundle() handles standard exceptions
  // itself.
  cycle.schedule_next_analysis(card, regime);
  return card;
}

}  // namespace qv::hybrid
