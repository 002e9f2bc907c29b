/*
 * Turns the loosely shaped plans of the AI roles into fixed records for one trend trade or a
 * martingale ladder, and sorts AI3's refusals into classes by their wording. For each plan kind a
 * raw builder settles alternative key names, defaults and clamps and throws ValueError when the
 * direction is unusable; the build function on top adds lineage and a size factor that caps can
 * only lower. For ladders, _apply_hybrid_martingale_governor trims the entries and stores the
 * governor record inside the answer. _martingale_raw_plan reads its limits from that record, so
 * the governor has to run first. The total stop setting switches both steps between the user's own
 * level maximum and the governed caps.
 */
#include "hybrid/hybrid_plans.h"

#include <algorithm>
#include <vector>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "hybrid/hybrid_controls.h"
#include "hybrid/hybrid_plan_gates.h"
#include "hybrid/hybrid_values.h"
#include "hybrid/martingale_risk.h"

namespace qv::hybrid {

using foundation::field;
using foundation::is_missing;

namespace {

// The plan's nested `plan` record, else the plan itself.
const Json& trader_body(const Json& plan) {
  // The result points into `plan`, so the caller's value has to outlive it.
  const Json& body = field(plan, "plan");
  return body.is_object() ? body : plan;
}

// The order of `keys` is the priority. The returned reference points into `object`, so a caller
// must not pass a temporary and keep the result.
const Json& first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  static const Json null;
  for (std::string_view key : keys) {
    const Json& value = field(object, key);
    if (!is_missing(value)) return value;
  }
  // Returning a reference is valid here only because `null` is static and outlives the call.
  return null;
}

// Only real JSON text is accepted; a number or null gives the fallback and is not converted.
std::string text_or(const Json& value, std::string fallback) {
  return value.is_string() ? value.get<std::string>() : fallback;
}

}  // namespace

// The hedge and anti-martingale keys are written only when their terms exist. Their true flags are
// what from_json looks for, so a plan without terms comes back without them.
Json HybridTraderPlan::to_json() const {
  Json out = Json::object();
  out["action"] = action;
  out["side"] = side;
  out["entry_type"] = entry_type;
  out["entry_price"] = entry_price;
  out["trigger_price"] = trigger_price;
  out["stop_price"] = stop_price;
  out["take_profit_price"] = take_profit_price;
  out["expires_minutes"] = expires_minutes;
  out["confidence"] = confidence;
  out["reason"] = reason;
  out["size_factor"] = size_factor;
  out["cycle_id"] = cycle_id;
  out["strategy_kind"] = strategy_kind;
  out["hybrid_lineage"] = hybrid_lineage;
  if (hedge) {
    out["hedge_for_cycle_id"] = hedge->hedge_for_cycle_id;
    out["hedge_stop"] = true;
    out["size_factor_cap"] = hedge->size_factor_cap;
    out["maximum_entries"] = hedge->maximum_entries;
  }
  if (anti_martingale) {
    out["anti_martingale_add_on_authorized"] = true;
    out["anti_martingale_max_entries"] = anti_martingale->max_entries;
    out["anti_martingale_add_size_cap"] = anti_martingale->add_size_cap;
  }
  return out;
}

// Never rejects a plan: a value that is not an object gives a default plan, and text of the wrong
// type keeps that field's default. Prices are copied as they stand, so a caller that needs them
// has to check them itself.
HybridTraderPlan HybridTraderPlan::from_json(const Json& value) {
  HybridTraderPlan plan;
  if (!value.is_object()) return plan;
  plan.action = text_or(field(value, "action"), plan.action);
  plan.side = text_or(field(value, "side"), plan.side);
  plan.entry_type = text_or(field(value, "entry_type"), plan.entry_type);
  plan.entry_price = field(value, "entry_price");
  plan.trigger_price = field(value, "trigger_price");
  plan.stop_price = field(value, "stop_price");
  plan.take_profit_price = field(value, "take_profit_price");
  plan.expires_minutes = foundation::whole_or(field(value, "expires_minutes"), plan.expires_minutes);
  // The test is for the key, not its value: an explicit null replaces the default confidence,
  // while an absent key keeps it.
  if (value.contains("confidence")) plan.confidence = field(value, "confidence");
  plan.reason = text_or(field(value, "reason"), plan.reason);
  plan.size_factor = foundation::finite_or(field(value, "size_factor"), plan.size_factor);
  plan.cycle_id = text_or(field(value, "cycle_id"), plan.cycle_id);
  plan.strategy_kind = text_or(field(value, "strategy_kind"), plan.strategy_kind);
  if (field(value, "hybrid_lineage").is_object()) plan.hybrid_lineage = field(value, "hybrid_lineage");
  // Only JSON true opens the terms; a text such as "true" leaves `hedge` empty, and the other
  // hedge keys are then ignored. The add-on flag below follows the same rule.
  if (foundation::is_json_true(field(value, "hedge_stop"))) {
    HedgeStopTerms hedge;
    hedge.hedge_for_cycle_id = text_or(field(value, "hedge_for_cycle_id"), "");
    hedge.size_factor_cap = foundation::finite_or(field(value, "size_factor_cap"), hedge.size_factor_cap);
    hedge.maximum_entries = foundation::whole_or(field(value, "maximum_entries"), hedge.maximum_entries);
    plan.hedge = hedge;
  }
  if (foundation::is_json_true(field(value, "anti_martingale_add_on_authorized"))) {
    AntiMartingaleTerms terms;
    terms.max_entries = foundation::whole_or(field(value, "anti_martingale_max_entries"), terms.max_entries);
    terms.add_size_cap =
        foundation::finite_or(field(value, "anti_martingale_add_size_cap"), terms.add_size_cap);
    plan.anti_martingale = terms;
  }
  return plan;
}

// Leaves size factor, lineage and strategy kind to build_hybrid_trader_plan. Throws ValueError
// when the side is neither LONG nor SHORT or when entry, stop or target is missing, so no
// half-filled plan is returned. It does not check that the prices lie in a sensible order.
HybridTraderPlan _trader_raw_plan(const Json& plan) {
  const Json& body = trader_body(plan);
  HybridTraderPlan out;
  // Direction and entry type are taken from the outer plan first and from the nested record only
  // when the outer one lacks them.
  Json side = field(plan, "direction");
  if (is_missing(side)) side = field(body, "direction");
  out.side = upper_text(side);
  if (out.side != "LONG" && out.side != "SHORT") throw foundation::ValueError("趋势计划方向无效");
  out.action = out.side == "LONG" ? "PLAN_LONG" : "PLAN_SHORT";

  Json entry_type = field(plan, "entry_type");
  if (is_missing(entry_type)) entry_type = field(body, "entry_type");
  // A missing type counts as STOP and so ends as STOP_MARKET on the next step, while another type
  // such as LIMIT passes through in upper case.
  out.entry_type = is_missing(entry_type) ? "STOP" : upper_text(entry_type);
  if (out.entry_type == "STOP") out.entry_type = "STOP_MARKET";

  // Prices are read from the body alone. When a nested `plan` record exists, prices standing
  // beside it on the outer level are not consulted, and the check below throws if the nested one
  // lacks them.
  out.entry_price = first_present(body, {"entry_price", "trigger_price", "entry"});
  out.stop_price = first_present(body, {"stop_price", "stop_loss", "stop"});
  out.take_profit_price = first_present(body, {"take_profit_price", "take_profit", "target"});
  if (is_missing(out.entry_price) || is_missing(out.stop_price) || is_missing(out.take_profit_price)) {
    throw foundation::ValueError("趋势计划缺少入场、止损或止盈");
  }
  // The trigger always equals the chosen entry. With entry_price 2010 and trigger_price 2008 both
  // given, entry_price comes first in the list and both fields become 2010.
  out.trigger_price = out.entry_price;
  // 30 minutes is the default, and the result is held within 5 to 180.
  out.expires_minutes = whole_clamped(field(plan, "expires_minutes"), 30, 5, 180);
  const Json& confidence = field(plan, "confidence");
  out.confidence = is_missing(confidence) ? Json(0) : confidence;
  const Json& reason = field(plan, "reason");
  out.reason = is_missing(reason) ? std::string("混合模式趋势计划") : foundation::to_text(reason);
  out.cycle_id = cut(foundation::to_text(field(plan, "cycle_id")), 64);
  return out;
}

// Starts from the share clamped to 0..1, and each strategy kind may only lower it. With a share of
// 0.8, a HEDGE_STOP without a route cap ends at 0.35, one with a cap of 0.2 ends at 0.2, and a
// kind without special terms keeps 0.8. Errors from _trader_raw_plan pass through to the caller.
HybridTraderPlan build_hybrid_trader_plan(const Json& plan, const std::string& strategy_kind,
                                          double share, const Json& lineage,
                                          const Json& route_hedge) {
  HybridTraderPlan out = _trader_raw_plan(plan);
  out.hybrid_lineage = lineage.is_object() ? lineage : Json::object();
  out.strategy_kind = strategy_kind;
  double factor = std::clamp(share, 0.0, 1.0);
  if (strategy_kind == "HEDGE_STOP") {
    HedgeStopTerms hedge;
    // The lineage names the cycle being hedged; the plan's own cycle_id serves only when the
    // lineage has none.
    std::string cycle = foundation::to_text(field(out.hybrid_lineage, "cycle_id"));
    if (cycle.empty()) cycle = foundation::to_text(field(plan, "cycle_id"));
    hedge.hedge_for_cycle_id = cut(cycle, 64);
    out.expires_minutes =
        whole_clamped(field(route_hedge, "expiry_minutes"), out.expires_minutes, 5, 15);
    const Json& cap = field(route_hedge, "size_factor_cap");
    // 0.35 is both the default and the ceiling, so a route can shrink the hedge but not enlarge it
    // beyond that.
    hedge.size_factor_cap = is_unset(cap) ? 0.35 : clamped_or(cap, 0.35, 0.05, 0.35);
    factor = std::min(factor, hedge.size_factor_cap);
    out.hedge = hedge;
  } else if (strategy_kind == "ANTI_MARTINGALE") {
    AntiMartingaleTerms terms;
    // The cap is the default held by AntiMartingaleTerms; neither the plan nor the route can
    // change it here.
    factor = std::min(factor, terms.add_size_cap);
    out.anti_martingale = terms;
  }
  out.size_factor = factor;
  return out;
}

// ---------------------------------------------------------------- martingale plan

namespace {

// Unlike trader_body this gives an empty record when there is no nested plan, so ladder code has
// to look at the outer plan and the body separately.
const Json& martingale_body(const Json& plan) { return record_or_empty(plan, "plan"); }

// The outer plan wins over its body. The result points into one of the two arguments.
const Json& plan_then_body(const Json& plan, const Json& body, std::string_view key) {
  const Json& value = field(plan, key);
  if (!is_missing(value)) return value;
  return field(body, key);
}

// Other JSON types are converted to text, unlike in text_or, which drops them.
std::string text_of(const Json& value, std::string_view fallback) {
  return is_missing(value) ? std::string(fallback) : foundation::to_text(value);
}

// The common shape of the per-side maps: limits, minimums and profit targets are all looked up by
// these two keys.
Json side_pair(const Json& long_value, const Json& short_value) {
  return Json{{"LONG", long_value}, {"SHORT", short_value}};
}

}  // namespace

// Each price bound goes out under two names with the same value, a cancel key and an invalidation
// key. _martingale_raw_plan accepts either name on input, so a change to one bound has to reach
// both.
Json HybridMartingalePlan::to_json() const {
  Json out = Json::object();
  out["action"] = "ALLOW_EA";
  out["direction"] = direction;
  out["direction_mode"] = direction_mode;
  out["max_pending_per_side"] = max_pending_per_side;
  out["start_volume"] = start_volume;
  out["duration_minutes"] = duration_minutes;
  out["pending_expiry_minutes"] = pending_expiry_minutes;
  out["confidence"] = confidence;
  out["pending_orders"] = pending_orders;
  out["planned_levels_per_side"] = planned_levels_per_side;
  out["layer_count_reason"] = layer_count_reason;
  out["expected_path"] = expected_path;
  out["cancel_if_below"] = lower_bound;
  out["invalidation_below"] = lower_bound;
  out["cancel_if_above"] = upper_bound;
  out["invalidation_above"] = upper_bound;
  out["reason"] = reason;
  // Stays null until build_hybrid_martingale_plan sets it, which tells a raw plan apart from one
  // with a factor of 0.
  out["size_factor"] = size_factor ? Json(*size_factor) : Json();
  out["martingale_risk_adjustment"] = martingale_risk_adjustment;
  out["_hybrid_side_level_caps"] = side_level_caps;
  out["_hybrid_minimum_levels_by_side"] = minimum_levels_by_side;
  out["_hybrid_side_size_factors"] = side_size_factors;
  out["_hybrid_risk_cap_pct"] = risk_cap_pct;
  out["martingale_risk_governor"] = martingale_risk_governor;
  out["_hybrid_profit_targets"] = profit_targets;
  out["hybrid_profit_target_policy"] = profit_target_policy;
  out["breakout_exclusion_zone"] = breakout_exclusion_zone;
  out["hybrid_lineage"] = hybrid_lineage;
  return out;
}

// The unnamed parameters have no influence on the result. A setting of 12.5 gives 12.5 for LONG
// and 12.5 for SHORT, whatever the answers say.
HybridProfitTargets _hybrid_martingale_profit_targets(const Json& /*ai1*/, const Json& /*plan*/,
                                                      const Json& /*classifier*/,
                                                      const HybridControls& controls) {
  // AI2's side_profit_targets are deliberately not read: the user's setting is
  // the basket target of each side; only the executor's AI4 may tighten it.
  const double reference = round_to(controls.single_side_profit_target, 6);
  HybridProfitTargets out;
  out.targets = side_pair(reference, reference);
  out.policy = Json::object();
  out.policy["reference_profit_target"] = reference;
  out.policy["target_source"] = "hybrid_configured_collective_target";
  out.policy["ai2_requested_targets_ignored_for_normal_tp"] = true;
  out.policy["sources"] = side_pair("hybrid_configured_collective_target", "hybrid_configured_collective_target");
  out.policy["reason"] = "混合模式按用户设置计算每侧集体止盈；风险升高时仅由AI4临时收紧";
  return out;
}

// Throws only when no usable direction is found. Missing entries, bounds or governor data fall
// back to defaults, so `pending_orders` may come back empty. Size factor and lineage are left for
// build_hybrid_martingale_plan.
HybridMartingalePlan _martingale_raw_plan(const Json& plan_value, const Json& market, const Json& ai1,
                                          const Json& classifier, const HybridControls& controls) {
  const Json& plan = as_record(plan_value);
  const Json& body = martingale_body(plan);
  HybridMartingalePlan out;

  Json direction_value = field(plan, "direction");
  if (is_missing(direction_value)) direction_value = field(body, "direction");
  if (is_missing(direction_value)) direction_value = field(plan, "side");
  out.direction = hybrid_ladder_direction(direction_value);
  if (out.direction.empty()) throw foundation::ValueError("震荡计划方向无效");
  out.direction_mode = out.direction == "BOTH" ? "two_way" : "one_way";

  // The first key that holds a list wins, even if that list is empty, and lists are not merged.
  // The nested `entries` come first, which is also where the governor writes its trimmed levels.
  const Json* entries = nullptr;
  for (const Json* list : {&field(body, "entries"), &field(body, "pending_orders"), &field(plan, "pending_orders")}) {
    if (list->is_array()) {
      entries = list;
      break;
    }
  }
  if (entries) {
    for (const Json& entry : *entries) {
      if (!entry.is_object()) continue;
      const Json& side_value = field(entry, "side");
      // An entry without a side takes over the plan's direction. In a BOTH plan that does not name
      // a single side, so such an entry is dropped; in a one-way plan entries of the opposite side
      // are dropped too.
      const std::string side = is_missing(side_value) ? out.direction : upper_text(side_value);
      const bool allowed = out.direction == "BOTH" ? is_side(side) : side == out.direction;
      if (!allowed) continue;
      const Json& price = first_present(entry, {"entry_price", "price", "entry"});
      // A level without a price is skipped, while a trend plan without an entry price throws.
      if (is_missing(price)) continue;
      out.pending_orders.push_back(Json{{"side", side},
                                        {"entry_price", price},
                                        {"reason", cut(text_of(field(entry, "reason"), "AI识别的结构反应位"), 300)}});
    }
  }

  const Json& duration = first_present(plan, {"expires_minutes", "duration_minutes"});
  // The plan may run up to 180 minutes but its pending orders at most 120; both default to 30 and
  // last at least 15.
  out.duration_minutes = whole_clamped(duration, 30, 15, 180);
  out.pending_expiry_minutes = whole_clamped(field(plan, "pending_expiry_minutes"), 30, 15, 120);
  const Json& confidence = field(plan, "confidence");
  out.confidence = is_missing(confidence) ? Json(0) : confidence;
  const Json& levels = plan_then_body(plan, body, "planned_levels_per_side");
  out.planned_levels_per_side = is_missing(levels) ? Json(0) : levels;
  out.layer_count_reason = cut(text_of(plan_then_body(plan, body, "layer_count_reason"), ""), 500);
  out.expected_path = text_of(plan_then_body(plan, body, "expected_path"), "价格在结构区间内双向轮动");

  // Default bounds only when neither the plan nor its body gives one.
  const double bid = num(field(market, "bid"));
  const double ask = num(field(market, "ask"));
  const double atr = num(at_path(market, {"timeframe_features", "m5", "atr14"}));
  // The widest of two M5 ATRs, ten spreads and 0.01 is used, so a quiet market still gets some
  // room. With bid 2000.0, ask 2000.3 and ATR 1.2 the candidates are 2.4, 3.0 and 0.01; the buffer
  // is 3.0 and the default bounds are 1997.0 and 2003.3.
  const double buffer = std::max({2.0 * atr, 10.0 * (ask - bid), 0.01});
  // The two bounds are settled independently: one given by AI2 is kept as it stands, while the
  // other may still get the market default.
  Json lower = first_present(plan, {"cancel_if_below", "invalidation_below"});
  if (is_missing(lower)) lower = first_present(body, {"cancel_if_below", "invalidation_below"});
  out.lower_bound = is_missing(lower) ? Json(bid - buffer) : lower;
  Json upper = first_present(plan, {"cancel_if_above", "invalidation_above"});
  if (is_missing(upper)) upper = first_present(body, {"cancel_if_above", "invalidation_above"});
  out.upper_bound = is_missing(upper) ? Json(ask + buffer) : upper;
  out.reason = text_of(field(plan, "reason"), "混合模式识别为震荡");

  const Json& adjustment = field(plan, "martingale_risk_adjustment");
  out.martingale_risk_adjustment = adjustment.is_object() ? adjustment : Json::object();
  const Json& governor = record_or_empty(plan, "martingale_risk_governor");
  out.martingale_risk_governor = governor;
  const long long maximum = controls.max_pending_per_side;
  // Under the total stop the user's maximum holds for both sides, one level is enough, and the
  // governor's level caps and risk percentage are set aside.
  if (controls.total_stop_enabled) {
    out.max_pending_per_side = maximum;
    out.side_level_caps = side_pair(maximum, maximum);
    out.minimum_levels_by_side = side_pair(1, 1);
    out.risk_cap_pct = nullptr;
  } else {
    // The governor can lower the user's maximum but not raise it, and at least one level remains.
    // With a maximum of 8, a governed 5 gives 5 and a governed 12 gives 8; without a readable
    // value the maximum itself applies.
    const long long governed = whole_clamped(field(governor, "effective_max_levels"), maximum, 1, 100);
    out.max_pending_per_side = std::max<long long>(1, std::min(maximum, governed));
    out.side_level_caps = record_or_empty(governor, "max_levels_by_side");
    out.minimum_levels_by_side = record_or_empty(governor, "minimum_levels_by_side");
    out.risk_cap_pct = field(governor, "risk_cap_pct");
  }
  // Taken from the governor in both modes, so the total stop lifts the level limits but not the
  // per-side weights.
  out.side_size_factors = record_or_empty(governor, "size_factors_by_side");
  out.start_volume = controls.base_volume;

  HybridProfitTargets targets = _hybrid_martingale_profit_targets(ai1, plan, classifier, controls);
  out.profit_targets = targets.targets;
  out.profit_target_policy = targets.policy;

  // Without a zone on the route the field keeps its default. Otherwise just the listed keys are
  // copied, so a new zone key has to be added here to reach the plan.
  const Json& zone = at_path(classifier, {"strategy_route", "breakout_exclusion_zone"});
  if (zone.is_object()) {
    out.breakout_exclusion_zone = Json::object();
    for (const char* key : {"armed", "confirmed", "direction", "level", "lower", "upper", "accepted_at_route",
                            "expires_minutes", "reason"})
      out.breakout_exclusion_zone[key] = field(zone, key);
  }
  return out;
}

HybridMartingalePlan build_hybrid_martingale_plan(const Json& plan, const Json& market, const Json& ai1,
                                                  const Json& classifier, const HybridControls& controls,
                                                  double share, const Json& lineage) {
  HybridMartingalePlan out = _martingale_raw_plan(plan, market, ai1, classifier, controls);
  out.hybrid_lineage = lineage.is_object() ? lineage : Json::object();
  // The execution has the last word on the mode and replaces what the raw builder derived from the
  // direction: only MARTINGALE_TWO_WAY gives two_way.
  out.direction_mode = upper_text(field(plan, "execution")) == "MARTINGALE_TWO_WAY" ? "two_way" : "one_way";
  // The smaller of the two limits wins; they are not multiplied. A risk adjustment of 0.5 with a
  // share of 0.8 gives 0.5, and with a share of 0.3 it gives 0.3.
  out.size_factor = std::min(_martingale_adjusted_size_factor(plan), std::clamp(share, 0.0, 1.0));
  return out;
}

// Works on a copy and leaves the caller's answer unchanged. The governor runs in both modes; what
// follows depends on the total stop: its level limits are replaced by the user's, or tightened
// further by the route's.
Json _apply_hybrid_martingale_governor(const Json& ai1, const Json& classifier, const Json& ai2_value,
                                       const Json& news, const HybridControls& controls) {
  Json ai2 = ai2_value.is_object() ? ai2_value : Json::object();
  const Json body = record_or_empty(ai2, "plan");
  // 1. The entries as AI2 gave them.
  const Json* given = nullptr;
  if (field(body, "entries").is_array()) given = &body["entries"];
  else if (field(ai2, "pending_orders").is_array()) given = &ai2["pending_orders"];
  // Stays null when AI2 gave no list. The total stop branch is then skipped and the governor's own
  // entries and limits remain.
  const Json given_entries = given ? *given : Json();

  // 2-3. The governor.
  const long long maximum = controls.max_pending_per_side;
  MartingaleGovernorResult governor = govern_hybrid_martingale(
      ai1, classifier, ai2, maximum, configured_hybrid_risk_pct(controls.max_risk_pct), news);

  if (controls.total_stop_enabled && given_entries.is_array() && !given_entries.empty()) {
    // 4. The user's level policy: AI2's order, at most the maximum per side; the
    // executor later trims the levels the basket stop cannot cover.
    Json kept = Json::array();
    // Counts LONG and SHORT separately so that one side cannot use up the other's places. With a
    // maximum of 2, the order L1, L2, S1, L3 keeps L1, L2, S1. Entries without a valid side are
    // dropped and not counted.
    long long counts[2] = {0, 0};
    for (const Json& entry : given_entries) {
      if (!entry.is_object()) continue;
      const std::string side = upper_text(field(entry, "side"));
      if (!is_side(side)) continue;
      long long& count = counts[side == "LONG" ? 0 : 1];
      if (count >= maximum) continue;
      ++count;
      kept.push_back(entry);
    }
    // Starts again from AI2's list and not from the governor's, so levels the governor had cut can
    // return here, up to the user's maximum.
    governor.entries = kept;
    governor.max_levels_by_side = side_pair(maximum, maximum);
    governor.minimum_levels_by_side = side_pair(1, 1);
    governor.effective_max_levels = maximum;
    governor.total_stop_level_policy = "USER_MAX_THEN_STOP_SUFFIX_TRIM";
  } else if (!controls.total_stop_enabled) {
    // 5. The route's caps, which can only lower the governor's.
    const Json& route = record_or_empty(classifier, "strategy_route");
    const Json& route_caps = field(route, "max_levels_by_side");
    // Without route caps the governor's result stands as it is.
    if (route_caps.is_object()) {
      const Json& route_minimums = field(route, "minimum_levels_by_side");
      Json caps = Json::object();
      Json minimums = Json::object();
      Json entries = Json::array();
      bool changed = false;
      long long effective = 1;
      for (const char* side : {"LONG", "SHORT"}) {
        // A boolean or unreadable cap counts as the user's maximum, so a malformed value adds no
        // limit of its own.
        auto cap_of = [maximum](const Json& value) {
          const auto whole = value.is_boolean() ? std::nullopt : foundation::read_whole(value);
          return whole ? *whole : maximum;
        };
        const long long governed_cap = cap_of(field(governor.max_levels_by_side, side));
        const long long route_cap = cap_of(field(route_caps, side));
        // The stricter source wins, but a side is never capped below one level: governed 6 and
        // route 4 give 4, and a route cap of 0 gives 1.
        const long long cap = std::max<long long>(1, std::min(governed_cap, route_cap));
        auto minimum_of = [](const Json& value) {
          if (value.is_null()) return 1LL;
          const auto whole = value.is_boolean() ? std::nullopt : foundation::read_whole(value);
          return whole ? *whole : 1LL;
        };
        // The minimum is the lowest of both sources and never exceeds the cap, so the pair stays
        // satisfiable. Governor 3, route 2 and cap 4 give 2; a route without a minimum counts as 1
        // and brings the result down to 1.
        const long long minimum = std::max<long long>(
            1, std::min({minimum_of(field(governor.minimum_levels_by_side, side)),
                         minimum_of(field(route_minimums, side)), cap}));
        const Json& before = field(governor.max_levels_by_side, side);
        // A side the governor had left without a cap does not count as changed merely because one
        // is filled in.
        if (!before.is_null() && before != Json(cap)) changed = true;
        caps[side] = cap;
        minimums[side] = minimum;
        effective = std::max(effective, cap);
        long long taken = 0;
        for (const Json& entry : governor.entries) {
          if (upper_text(field(entry, "side")) != side) continue;
          // Levels are kept from the front, so the order of the entries decides which ones survive
          // a lower cap.
          if (taken >= cap) {
            changed = true;
            continue;
          }
          ++taken;
          entries.push_back(entry);
        }
      }
      // The rebuilt list holds all LONG entries before the SHORT ones. S1, L1 becomes L1, S1 and
      // counts as a change even though nothing was cut.
      if (entries != governor.entries) changed = true;
      if (changed) {
        governor.applied = true;
        governor.reasons.push_back("确定性策略路由再次限制各方向马丁层数");
      }
      governor.max_levels_by_side = caps;
      governor.minimum_levels_by_side = minimums;
      governor.effective_max_levels = effective;
      governor.entries = entries;
    }
  }

  // 6. Write back into a copy of the answer.
  Json new_body = body;
  // Both places are written together because later readers may take either list. An empty governed
  // list writes neither, and AI2's own entries stay.
  if (!governor.entries.empty()) {
    new_body["entries"] = governor.entries;
    ai2["pending_orders"] = governor.entries;
  }
  ai2["plan"] = new_body;
  // This is the record from which _martingale_raw_plan later takes its level caps, minimums, side
  // factors and risk percentage.
  ai2["martingale_risk_governor"] = governor.to_json(false);

  // 7. The governor's reasons go in front of AI2's.
  if (governor.applied) {
    std::vector<std::string> parts;
    for (const std::string& text : governor.reasons) {
      if (!text.empty()) parts.push_back(text);
    }
    std::string reason = foundation::join(parts, "；");
    const std::string old_reason = foundation::to_text(field(ai2, "reason"));
    // A separator is added only when both sides have text: reasons A and B with an old reason C
    // give A；B；C. The loops below strip stray separators from both ends; the 3 there is the length
    // in bytes of this full-width mark in UTF-8.
    reason = reason.empty() ? old_reason : (old_reason.empty() ? reason : reason + "；" + old_reason);
    while (reason.rfind("；", 0) == 0) reason.erase(0, std::string("；").size());
    while (reason.size() >= 3 && reason.compare(reason.size() - 3, 3, "；") == 0) reason.erase(reason.size() - 3);
    ai2["reason"] = reason;
  }
  return ai2;
}

// ---------------------------------------------------------------- AI3 refusal classes

namespace {

// The refusal text: risk_reasons (when a list) and reason, joined by blanks, lower case.
std::optional<std::string> refusal_text(const Json& ai3) {
  // No text at all is different from empty text: the classifiers below answer false for an answer
  // that is not an object.
  if (!ai3.is_object()) return std::nullopt;
  std::vector<std::string> parts;
  const Json& reasons = field(ai3, "risk_reasons");
  if (reasons.is_array()) {
    for (const Json& item : reasons) parts.push_back(foundation::to_text(item));
  }
  parts.push_back(foundation::to_text(field(ai3, "reason")));
  return foundation::to_lower(foundation::join(parts, " "));
}

// Plain substring search on text already in lower case, so a Latin term written with a capital
// letter would never match.
bool has_any(const std::string& text, std::initializer_list<std::string_view> terms) {
  for (std::string_view term : terms) {
    if (text.find(term) != std::string::npos) return true;
  }
  return false;
}

// These terms veto the two narrower classes below, so a refusal over the account's budget is not
// taken for a formal complaint.
bool has_budget_term(const std::string& text) {
  return has_any(text, {"超预算", "超过风险预算", "超出风险预算", "账户风险上限", "理论止损超过", "账户不可用"});
}

}  // namespace

// Matching is by wording only. 缺少止盈价 gives true, but adding 超预算 to the same text gives false,
// since the budget term outweighs the missing field.
bool _ai3_rejection_is_executor_field_only(const Json& ai3) {
  const auto text = refusal_text(ai3);
  if (!text) return false;
  return has_any(*text, {"未提供", "缺少", "未明确", "止盈价", "止损价", "止损和止盈", "止盈价格"}) &&
         !has_budget_term(*text);
}

// Besides budget terms, any mention of margin, stop, target, quote, price or ownership rules the
// class out. 每侧最低3层 alone gives true; together with 保证金不足 it gives false.
bool _ai3_rejection_is_governed_minimum_only(const Json& ai3) {
  const auto text = refusal_text(ai3);
  if (!text) return false;
  return has_any(*text, {"每侧最低3层", "每侧最少3层", "至少3层", "最少3层", "minimum 3 levels",
                         "minimum three levels", "minimum ladder"}) &&
         !has_budget_term(*text) &&
         !has_any(*text, {"保证金", "margin", "止损", "止盈", "报价", "价格", "归属"});
}

// Wider than the two classes above: here stop distance, reward to risk and most budget wording
// count as matters for review, and has_budget_term is not consulted. The hard list alone can veto,
// so a term placed there beats every term in the list at the end.
bool _ai3_rejection_is_hybrid_total_stop_review_only(const Json& ai3) {
  const auto text = refusal_text(ai3);
  if (!text || foundation::trim(*text).empty()) return false;
  // Account, margin, quote, market, ownership and connection problems are tested first. 盈亏比不足
  // gives true, while 盈亏比不足，报价过期 gives false because the stale quote is found before the softer
  // terms are looked at.
  const bool hard = has_any(
      *text, {"账户不可用", "账户未同步", "账户切换", "账户不一致", "account unavailable", "account mismatch",
              "account switched", "保证金不足", "可用保证金不足", "insufficient margin", "free margin",
              "当前风险超", "已有风险超", "账户风险上限已", "报价过期", "报价陈旧", "无最新报价", "stale quote",
              "market closed", "市场关闭", "休市", "订单归属", "归属冲突", "ownership", "其他ea", "手动单冲突",
              "重复订单", "session mismatch", "会话不一致", "桥接离线", "bridge offline"});
  if (hard) return false;
  return has_any(*text, {"盈亏比", "reward/risk", "reward risk", "risk/reward", "rr ", "完整阶梯", "理论止损",
                         "最大亏损", "max_loss", "max loss", "风险预算", "risk budget", "最低层", "最少层",
                         "最少2层", "最少3层", "低于最少", "低于最低", "至少2层", "至少3层", "minimum level",
                         "minimum ladder", "止损距离", "止损过远", "止损太远", "噪声缓冲", "保护边界", "结构止损",
                         "共同止损", "集体止损", "止损价", "止盈价", "止盈止损", "点值", "tick value", "手数倍率",
                         "volume multiplier", "手续费", "隔夜费"});
}

}  // namespace qv::hybrid
