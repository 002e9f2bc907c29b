// The trader's analysis cycle, second half: what becomes of the decision. A
// preview in analysis-only mode, a wait with its price alert, a refusal with
// its retry, a local-confirmation watch, or a checked plan handed to the
// protected entry (analysis_entry.cpp).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "pure_ai/analysis_cycle_parts.h"
#include "pure_ai/context.h"
#include "pure_ai/engine.h"
#include "pure_ai/pricing.h"
#include "pure_ai/profiles.h"
#include "rules/frequency.h"
#include "rules/pending_guard.h"
#include "rules/plan_gates.h"
#include "rules/position_sizing.h"
#include "rules/scalp_execution.h"
#include "rules/validation.h"
#include "venues/market_structure.h"

namespace qv::pure_ai {
using foundation::Decimal;
using foundation::field;
using namespace analysis_cycle_parts;

// ---------------------------------------------------------------- second half: from the decision

namespace analysis_cycle_parts {

// The event name goes into the payload before `extra` is merged in, so the merge only adds the
// members that are still missing.
void order_event(PureAIEngine& engine, const char* event, Json extra) {
  Json payload = Json{{"event", event}};
  foundation::add_missing_members(payload, extra);
  engine._log("orders", payload);
}

// The same floors judge a plan twice: in check_trade_plan when the decision is checked, and in
// enter_layers when a market or stop entry is repriced on a live quote.
PureAIEngine::PlanThresholds user_thresholds(const foundation::Config& s) {
  PureAIEngine::PlanThresholds t;
  t.market_min_confidence = s.pure_ai_market_min_confidence;
  t.pending_min_confidence = s.pure_ai_pending_min_confidence;
  t.stop_min_confidence = s.pure_ai_stop_min_confidence;
  // Zero here means the profile adds no confidence floor of its own; the other four values come
  // from the user's settings.
  t.profile_min_confidence = 0.0;
  t.minimum_reward_risk = s.pure_ai_min_reward_risk;
  return t;
}

// Plan and decision JSON must change together. The entry step parses the decision again to reprice
// it, and state and order events store the JSON, so a price changed only in the plan would be lost
// or shown wrongly.
void write_prices(Json& decision, rules::TradePlan& plan, const Prices& p) {
  plan.entry_price = p.entry;
  plan.stop_price = p.stop;
  plan.take_profit_price = p.take;
  decision["entry_price"] = p.entry.to_string();
  decision["stop_price"] = p.stop.to_string();
  decision["take_profit_price"] = p.take.to_string();
  // For a breakout order the trigger is the entry itself. Snapping may have moved the entry, so
  // the trigger is rewritten with it.
  if (plan.entry_type == "STOP_MARKET") {
    plan.trigger_price = p.entry;
    decision["trigger_price"] = p.entry.to_string();
  }
}

}  // namespace analysis_cycle_parts

namespace {

// Rounds down, then clamps while still a double, so a huge number cannot overflow the int. With
// limits 5 and 30, 7.9 gives 7, 2 gives 5 and 1e12 gives 30. An unreadable value returns the
// fallback as it is, without clamping.
int whole_clamped(const Json& value, int fallback, int lo, int hi) {
  const auto v = foundation::read_finite(value);
  if (!v) return fallback;
  return static_cast<int>(std::clamp(std::floor(*v), static_cast<double>(lo), static_cast<double>(hi)));
}

// Whole minutes between the profile's limits; `fallback_min` when the profile
// has no lower limit.
int wait_minutes(const rules::TradePlan& plan, const Json& profile, int fallback_min) {
  // The upper limits are applied first and the lower one last, so the lower one wins when they
  // conflict. A plan of 60 minutes with limits 30 and 20 gives 20, but a lower limit of 25 raises
  // that to 25.
  double wait = plan.expires_minutes;
  for (const char* k : {"max_wait_minutes", "max_no_trade_review_minutes"}) {
    if (auto v = foundation::read_finite(field(profile, k))) wait = std::min(wait, *v);
  }
  const auto lower = foundation::read_finite(field(profile, "min_no_trade_review_minutes"));
  wait = std::max(wait, lower ? *lower : static_cast<double>(fallback_min));
  return static_cast<int>(std::floor(wait));
}

bool is_wait_for_confirmation(const Json& decision) {
  return upper(text_of(decision, "execution_mode")) == "WAIT_FOR_LOCAL_CONFIRMATION";
}

// Tests only that each price is present. A zero or a text that is not a number still counts as a
// price here and is left to the parser.
bool lacks_prices(const Json& decision) {
  for (const char* k : {"entry_price", "stop_price", "take_profit_price"}) {
    const Json& v = field(decision, k);
    if (v.is_null() || (v.is_string() && foundation::trim(v.get<std::string>()).empty())) return true;
  }
  return false;
}

}  // namespace

// Common end of a refused plan: log line, order event, new state with the next analysis time,
// save, rolling review. The event carries the decision as rewritten so far, so it may already hold
// snapped prices.
bool PureAIEngine::retry_later(Decision& d, const std::string& error) {
  const auto s = settings();
  log_plan_refusal(rules::events::PLAN_VALIDATION_REJECTED, error);
  order_event(*this, rules::events::PLAN_VALIDATION_REJECTED, Json{{"plan", d.decision}, {"error", error}});
  const double now = clock_.now();
  // In analysis-only mode the retry is a fixed 60 seconds; the AI's own wait, the scalp rule and
  // the frequency rule below are not consulted.
  if (s->analysis_only) {
    with_state([&](PureAIState& st) {
      st.mode = mode::ANALYSIS_ONLY;
      st.message = "只看分析：本轮计划仅供预览，未执行交易；" + error;
      st.next_analysis_at = now + 60;
    });
  } else {
    // The wait the AI asked for, 10 minutes when absent or unreadable, kept between 5 and 30.
    int minutes = whole_clamped(d.decision.contains("wait_minutes") ? d.decision["wait_minutes"] : Json(10), 10, 5, 30);
    // A scalp ignores that wait: 5 minutes when the refusal is about the stop distance, else 1.
    // The error is put into a copy so that the stored decision does not gain a validation_error
    // member.
    if (d.scalp) {
      Json probe = d.decision;
      probe["validation_error"] = error;
      minutes = _is_stop_distance_wait(probe) ? 5 : 1;
    }
    // High frequency can only shorten the wait, to half the normal review interval rounded up and
    // at least 1 minute. With a normal review of 15 minutes the half is 7.5, so a wait of 10
    // becomes 8 and a scalp's 1 stays 1.
    if (text_of(field(d.profile, "trade_frequency"), "mode") == "high") {
      const double normal = foundation::finite_or(field(d.profile, "normal_review_minutes"), 10);
      minutes = std::min(minutes, std::max(1, static_cast<int>(std::ceil(normal / 2.0))));
    }
    const std::string source = d.scalp ? "短线AI1" : "AI2";
    std::string action = text_of(d.decision, "action");
    if (action.empty()) action = "计划";
    with_state([&](PureAIState& st) {
      st.mode = mode::PLAN_REJECTED;
      st.message = source + "提出" + action + "，但程序未下单：" + error;
      st.next_analysis_at = now + minutes * 60.0;
    });
  }
  _save();
  start_rolling_review();
  return true;
}

// A plan that passed its checks: its layers and, for a pending entry, its guard.
struct PureAIEngine::CheckedPlan {
  // A copy of the first layer, not a reference to it. Only `layers` goes on to the entry, so a
  // change made here must be written back to layers.front().
  rules::TradePlan plan;
  std::vector<rules::TradePlan> layers;
  // Empty for a market entry, for a plan without a trade, or when rule protection is off.
  std::optional<rules::PendingGuard> guard;
};

// Runs the steps in a fixed order. A step that ends the cycle here has already set the mode, the
// message and the next analysis time, so the caller has nothing to add. Step 1 and step 2 only
// replace d.decision and let the later steps judge the replacement like any other decision.
void PureAIEngine::decide(Decision& d) {
  const auto s = settings();
  const double now = clock_.now();
  const std::string name = profile_name(d.key);
  const venues::SymbolRules market_rules = rules_or_default(d.context.market.symbol_rules);
  // 1. Analysis-only previews of a decision without a tradable plan.
  if (s->analysis_only && (text_of(d.decision, "action") == "NO_TRADE" || is_wait_for_confirmation(d.decision) ||
                           lacks_prices(d.decision))) {
    preview_without_plan(d, *s, market_rules);
  }
  // 2. A frequency that needs a plan on every analysis.
  if (foundation::is_json_true(field(field(d.profile, "trade_frequency"), "must_plan_each_valid_analysis")) &&
      !s->analysis_only && (text_of(d.decision, "action") == "NO_TRADE" || is_wait_for_confirmation(d.decision))) {
    // Without a fallback plan the original decision stays and is handled as a wait. A fallback
    // gets no shortcut: it is parsed, snapped and checked below like a plan from the AI.
    if (auto fallback = mandatory_market_fallback(*s, d.decision, d.ai1, d.rules_context,
                                                  d.decision_price.to_double(), d.profile,
                                                  tick_of(market_rules).to_double())) {
      (*fallback)["_execution_status"] = "mandatory_frequency_fallback";
      d.decision = std::move(*fallback);
    }
  }
  // Stored before the checks so that a refused plan is still visible. After a passed check it is
  // stored again, because the check rewrites prices and guard members in the decision.
  with_state([&](PureAIState& st) { st.last_plan = d.decision; });
  // 4. Local confirmation.
  if (is_wait_for_confirmation(d.decision)) {
    await_local_confirmation(d, *s, name, now);
    return;
  }
  // 5.-7. Parse, layer, check; a refusal is retried later.
  std::optional<CheckedPlan> checked = check_decision_plan(d, *s);
  // check_decision_plan has already called retry_later, so the state and the next analysis time
  // are set.
  if (!checked) return;
  const rules::TradePlan& plan = checked->plan;
  with_state([&](PureAIState& st) { st.last_plan = d.decision; });
  const std::string source = d.scalp ? "短线AI1" : "AI2";
  // 9. No plan while the user takes every limit.
  if (!plan.is_trade() && !d.scalp && s->pure_ai_pending_min_confidence <= 0) {
    // This test stands before the ordinary wait, so with a limit confidence of 0 or less the
    // plan's own waiting time and price alert are not used.
    with_state([&](PureAIState& st) {
      st.mode = mode::PLAN_REJECTED;
      st.message = "用户将Limit挂单置信度设为0%，但AI2未返回可执行计划；保持止损与价格安全校验，15秒后重新分析";
      st.next_analysis_at = now + 15;
    });
    _save();
    start_rolling_review();
    return;
  }
  // 10. A wait, with its optional price alert.
  if (!plan.is_trade()) {
    wait_with_alert(d, *s, plan, source, now);
    return;
  }
  // 11. Analysis-only: the protected plan is shown, nothing is sent.
  if (s->analysis_only) {
    // The 5 applies only when the profile sets no lower limit; an ordinary wait uses 1 in the same
    // place.
    const int minutes = wait_minutes(plan, d.profile, 5);
    with_state([&](PureAIState& st) {
      st.mode = mode::ANALYSIS_ONLY;
      // The three prices can be dereferenced because a trade plan only gets here after
      // write_prices has filled them.
      st.message = fmt::format("只看分析｜{}计划{} {}：入场{}，止损{}，止盈{}；不会下单。原因：{}", source, plan.side,
                               plan.entry_type, plan.entry_price->to_string(), plan.stop_price->to_string(),
                               plan.take_profit_price->to_string(), plan.reason);
      st.next_analysis_at = now + minutes * 60.0;
    });
    _save();
    start_rolling_review();
    return;
  }
  // The guard travels in the Decision because enter_layers receives only that and the layers;
  // check_entry_prices computes it again once the final entry price is known.
  d.guard = checked->guard;
  enter_layers(d, std::move(checked->layers));
}

// The preview shown in analysis-only mode: the protective prices of the current
// direction, else a neutral reference around the price.
void PureAIEngine::preview_without_plan(Decision& d, const foundation::Config& s,
                                        const venues::SymbolRules& market_rules) {
  // First choice is a full protected plan in the current direction. It replaces the decision, so
  // the later steps parse and check it before it is shown.
  auto fallback = mandatory_market_fallback(s, d.decision, d.ai1, d.rules_context, d.decision_price.to_double(),
                                            d.profile, tick_of(market_rules).to_double());
  if (fallback) {
    (*fallback)["_preview_only"] = true;
    const std::string reason = text_of(d.decision, "reason");
    (*fallback)["reason"] = "只看分析预览：" + (reason.empty() ? std::string("AI选择等待，展示当前方向的保护价格") : reason);
    d.decision = std::move(*fallback);
    return;
  }
  static const char* kAtrFrame[] = {"m1", "m5", "m15", "h1"};
  // The bar size follows the profile: m1 for scalp, m15 for swing, h1 for position and m5 for
  // every other key.
  const char* frame = d.key == "scalp"      ? kAtrFrame[0]
                      : d.key == "swing"    ? kAtrFrame[2]
                      : d.key == "position" ? kAtrFrame[3]
                                            : kAtrFrame[1];
  const double atr =
      foundation::finite_or(field(field(field(d.context.members, "timeframe_features"), frame), "atr14"), 0.0);
  const Decimal spread =
      (decimal_of(field(d.context.members, "ask")) - decimal_of(field(d.context.members, "bid"))).abs();
  // The distance is the larger of the ATR and four spreads, so a missing ATR still leaves a usable
  // width. With bid 100.0, ask 100.2 and ATR 0.5, four spreads are 0.8, so a price of 100.1 gives
  // 99.3 and 100.9.
  const Decimal base = std::max(Decimal::from_double(atr), Decimal(4) * spread);
  // With neither an ATR nor a spread there is no width to draw, and the decision stays as the AI
  // gave it.
  if (!(base > Decimal())) return;
  // The copy keeps the members not overwritten below, the execution mode among them, so a decision
  // that waits for confirmation still takes the confirmation path after this preview.
  Json preview = d.decision;
  preview["action"] = "NO_TRADE";
  preview["side"] = "NEUTRAL";
  preview["entry_type"] = "PREVIEW";
  preview["entry_price"] = d.decision_price.to_string();
  preview["stop_price"] = (d.decision_price - base).to_string();
  preview["take_profit_price"] = (d.decision_price + base).to_string();
  preview["confidence"] = d.decision.contains("confidence") ? d.decision["confidence"] : Json(0);
  preview["_preview_only"] = true;
  preview["reason"] = "只看分析预览：本轮未形成方向，价格仅作中性参考，不会下单";
  d.decision = std::move(preview);
}

// A decision to wait for local confirmation: shown only in analysis-only mode,
// else the watch is armed on a live read; a refused zone is analysed again.
void PureAIEngine::await_local_confirmation(Decision& d, const foundation::Config& s, const std::string& name,
                                            double now) {
  // The normal review interval serves three times: as the default wait, as its upper limit and, in
  // seconds, as the base of the retry below.
  const int normal = static_cast<int>(foundation::finite_or(field(d.profile, "normal_review_minutes"), 10));
  if (s.analysis_only) {
    const Json requested = d.decision.contains("wait_minutes") ? d.decision["wait_minutes"] : Json(normal);
    // The inner max keeps the upper limit from falling below 1, since std::clamp needs ordered
    // limits. With a normal review of 10 minutes, a request for 45 gives 10.
    const int minutes = whole_clamped(requested, normal, 1, std::max(1, normal));
    std::string zones = rules::scalp_candidate_zone_text(d.decision);
    if (zones.empty()) zones = "未形成有效区间";
    with_state([&](PureAIState& st) {
      st.mode = mode::ANALYSIS_ONLY;
      // Analysis-only mode watches nothing, so a trigger left from an earlier cycle is dropped
      // here.
      st.scalp_trigger = nullptr;
      st.message = "只看分析｜" + name + "候选反应区：" + zones + "；不会监测触发或下单";
      st.next_analysis_at = now + minutes * 60.0;
    });
    _save();
    start_rolling_review();
    return;
  }
  try {
    // The zones are judged against a new market read because time has passed since the decision's
    // context was taken. Only a PlanValidationError is handled below; other exceptions go to the
    // caller.
    const venues::MarketSnapshot live = _execution_market(0.0);
    MarketContext live_context = make_market_context(live);
    const Decimal live_mid = mid_of(live_context.members);
    _arm_scalp_trigger(d.decision, live_context, live_mid);
  } catch (const foundation::PlanValidationError& e) {
    // A scalp retries after 60 seconds. Otherwise it is half the normal review, kept between 60
    // and 120 seconds: 3 minutes gives 90, 10 minutes gives 300 and is cut to 120.
    const int retry = d.scalp ? 60 : std::min(120, std::max(60, normal * 30));
    const std::string error = e.what();
    with_state([&](PureAIState& st) {
      st.mode = mode::PLAN_REJECTED;
      st.message = name + "候选区校验未通过，按最新行情重新分析，不强制追价：" + error;
      st.next_analysis_at = now + retry;
    });
    log_plan_refusal(rules::events::SCALP_CONFIRMATION_PLAN_REJECTED, error);
    order_event(*this, rules::events::SCALP_CONFIRMATION_PLAN_REJECTED,
                Json{{"plan", d.decision}, {"error", error}, {"retry_seconds", retry}});
    _save();
    start_rolling_review();
  }
}

// The plan parsed and layered, then checked; nullopt when it was refused (the
// retry is set).
std::optional<PureAIEngine::CheckedPlan> PureAIEngine::check_decision_plan(Decision& d, const foundation::Config& s) {
  CheckedPlan checked;
  try {
    // Parse, layer, then check. The plan is replaced by the first layer because layering may
    // change it, and the checks must see what will be sent. front() relies on at least one layer
    // coming back, even with layering off.
    checked.plan = rules::parse_trade_plan(d.decision, d.decision_price);
    checked.layers = layers_of(d, s, checked.plan);
    checked.plan = checked.layers.front();
    if (checked.plan.is_trade()) check_trade_plan(d, s, checked);
  } catch (const foundation::PlanValidationError& e) {
    retry_later(d, e.what());
    return std::nullopt;
  } catch (const foundation::ValueError& e) {
    // Unreadable values and wrong JSON types count as a refused plan, just like a failed rule.
    // Other exceptions leave this method and no retry is set here.
    retry_later(d, e.what());
    return std::nullopt;
  } catch (const foundation::TypeError& e) {
    retry_later(d, e.what());
    return std::nullopt;
  }
  return checked;
}

// The plan's layers; in auto sizing, layers without a risk share the neutral one.
std::vector<rules::TradePlan> PureAIEngine::layers_of(const Decision& d, const foundation::Config& s,
                                                      const rules::TradePlan& plan) const {
  // A scalp is entered as one layer even when the user allows several.
  const bool layering = multi_enabled(s) && !d.scalp;
  std::vector<rules::TradePlan> layers =
      rules::build_trade_layers(plan, d.decision_price, layering, max_positions(s), d.layer_spacing);
  if (s.pure_ai_sizing_mode == "auto" && layers.size() > 1) {
    // The shares are filled in only when no layer brings a risk. A neutral risk of 1.2% over three
    // layers gives 0.4% each; if the sum is above zero, the layers keep their own figures.
    Decimal sum;
    for (const auto& l : layers) sum += l.recommended_risk_pct;
    if (sum <= Decimal()) {
      const Decimal share =
          rules::neutral_reference_risk_pct(configured_risk_cap(s)) / Decimal(static_cast<long long>(layers.size()));
      for (auto& l : layers) l.recommended_risk_pct = share;
    }
  }
  return layers;
}

// Each failed rule throws and ends in retry_later. The order matters: prices are snapped and
// repaired first and the reward-risk rules run afterwards, so they judge the prices that would be
// sent.
void PureAIEngine::check_trade_plan(Decision& d, const foundation::Config& s, CheckedPlan& checked) {
  rules::TradePlan& plan = checked.plan;
  if (d.scalp && plan.entry_type != "MARKET" && plan.entry_type != "STOP_MARKET") {
    throw foundation::PlanValidationError("短线独立模式只允许受保护的市价立即入场");
  }
  if (d.key == "short") rules::enforce_short_first_leg(d.ai1, plan, 0.0);
  rules::enforce_profile_direction_consistency(d.ai1, d.decision, plan, d.key);
  // The symbol's rules come from a new read, while bid and ask below stay those of the decision's
  // context. Market and stop entries are checked again on live quotes later; a limit entry is not
  // repriced.
  const venues::SymbolRules fresh_rules = rules_or_default(_execution_market(0.0).symbol_rules);
  Prices p = _snap_prices(plan.side, plan.entry_type, *plan.entry_price, *plan.stop_price, *plan.take_profit_price,
                          fresh_rules);
  const Decimal bid = decimal_of(field(d.context.members, "bid"));
  const Decimal ask = decimal_of(field(d.context.members, "ask"));
  // Returns the entry and whether it was moved. Stop and target stay where they are, so a moved
  // entry changes the reward-risk ratio.
  const auto repaired = _repair_limit_entry(s, plan.side, plan.entry_type, p.entry, p.stop, p.take, bid, ask,
                                            fresh_rules, d.context.floor_view());
  if (repaired.second) {
    logger_->info("Adjusted trader pending entry away from live quote: {} -> {}", p.entry.to_string(),
                  repaired.first.to_string());
    p.entry = repaired.first;
  }
  write_prices(d.decision, plan, p);
  // Writes the final prices back to the first layer, which is what the entry step receives.
  checked.layers.front() = plan;
  _validate_plan_rules(plan, user_thresholds(s));
  // A null block means no objection. The finding applies to the plan's own side and is asked with
  // the repaired entry price.
  const Json block = venues::ai3_temporary_block(d.feedback, d.structure, plan.side, Json(p.entry.to_string()));
  if (!block.is_null()) {
    throw foundation::PlanValidationError(
        "AI3最近两笔独立生命周期在同一区域发现重复" + plan.side + "失效，本轮暂缓同侧入场；解除条件：" +
        foundation::to_text(field(block, "required_evidence")));
  }
  // The breakout gate is for breakout (STOP) entries only.
  if (plan.entry_type == "STOP_MARKET") {
    if (const std::string gate = breakout_rejection(s, d.decision); !gate.empty()) {
      throw foundation::PlanValidationError("突破Stop质量确认不足：" + gate);
    }
  }
  if (_rules_protection_enabled() && plan.entry_type != "MARKET") {
    // Uses the final entry price, so it has to come after the snapping and the repair.
    checked.guard = rules::normalize_pending_guard(d.decision, d.decision_price, *plan.entry_price, d.guard_floor, true);
    const Json g = checked.guard->to_json();
    d.decision["pending_expected_path"] = checked.guard->expected_path;
    // The normalized limits replace what the AI wrote, because the entry step builds the guard
    // again from this decision.
    d.decision["pending_invalidation"] = Json{{"cancel_if_below", field(g, "cancel_if_below")},
                                              {"cancel_if_above", field(g, "cancel_if_above")},
                                              {"lower_reason", checked.guard->lower_reason},
                                              {"upper_reason", checked.guard->upper_reason}};
  }
}

// A wait of the plan's minutes, with a price alert that wakes the analysis early.
void PureAIEngine::wait_with_alert(Decision& d, const foundation::Config& s, const rules::TradePlan& plan,
                                   const std::string& source, double now) {
  int minutes = wait_minutes(plan, d.profile, 1);
  if (d.scalp && _is_stop_distance_wait(d.decision)) {
    // Applied after the profile's limits, so this cap of 5 minutes holds even when the profile's
    // lower limit is longer. The figure is stored before the alert is built, since the alert keeps
    // a copy of the decision.
    minutes = std::min(minutes, 5);
    d.decision["_scalp_stop_distance_retry_minutes"] = minutes;
  }
  Json alert = nullptr;
  // An alert needs both a price and a direction. It expires at the moment of the next planned
  // analysis, so it can only bring that analysis forward.
  if (plan.alert_price && !plan.alert_direction.empty()) {
    alert = Json{{"price", plan.alert_price->to_double()},
                 {"direction", plan.alert_direction},
                 {"reason", plan.alert_reason.empty() ? plan.reason : plan.alert_reason},
                 {"created_at", now},
                 {"expires_at", now + minutes * 60.0},
                 {"decision", d.decision}};
  }
  const std::string prefix = s.analysis_only ? "只看分析｜" : "";
  const std::string suffix =
      alert.is_null() ? "" : "；价格到达" + foundation::py_float_text(plan.alert_price->to_double()) + "时提前唤醒";
  with_state([&](PureAIState& st) {
    // Without a new alert the stored one is left as it is.
    if (!alert.is_null()) st.price_alert = alert;
    st.last_plan = d.decision;
    st.mode = s.analysis_only ? mode::ANALYSIS_ONLY : mode::WAITING;
    st.message = fmt::format("{}{}决定最多等待{}分钟{}：{}", prefix, source, minutes, suffix, plan.reason);
    st.next_analysis_at = now + minutes * 60.0;
  });
  _save();
  start_rolling_review();
}

}  // namespace qv::pure_ai
