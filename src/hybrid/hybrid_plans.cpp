#include "hybrid/hybrid_plans.h"

#include <algorithm>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "hybrid/hybrid_values.h"

namespace qv::hybrid {

using foundation::field;
using foundation::is_missing;

namespace {

// The plan's nested `plan` record, else the plan itself.
const Json& trader_body(const Json& plan) {
  const Json& body = field(plan, "plan");
  return body.is_object() ? body : plan;
}

const Json& first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  static const Json null;
  for (std::string_view key : keys) {
    const Json& value = field(object, key);
    if (!is_missing(value)) return value;
  }
  return null;
}

std::string text_or(const Json& value, std::string fallback) {
  return value.is_string() ? value.get<std::string>() : fallback;
}

}  // namespace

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
  if (value.contains("confidence")) plan.confidence = field(value, "confidence");
  plan.reason = text_or(field(value, "reason"), plan.reason);
  plan.size_factor = foundation::finite_or(field(value, "size_factor"), plan.size_factor);
  plan.cycle_id = text_or(field(value, "cycle_id"), plan.cycle_id);
  plan.strategy_kind = text_or(field(value, "strategy_kind"), plan.strategy_kind);
  if (field(value, "hybrid_lineage").is_object()) plan.hybrid_lineage = field(value, "hybrid_lineage");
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

HybridTraderPlan _trader_raw_plan(const Json& plan) {
  const Json& body = trader_body(plan);
  HybridTraderPlan out;
  Json side = field(plan, "direction");
  if (is_missing(side)) side = field(body, "direction");
  out.side = upper_text(side);
  if (out.side != "LONG" && out.side != "SHORT") throw foundation::ValueError("趋势计划方向无效");
  out.action = out.side == "LONG" ? "PLAN_LONG" : "PLAN_SHORT";

  Json entry_type = field(plan, "entry_type");
  if (is_missing(entry_type)) entry_type = field(body, "entry_type");
  out.entry_type = is_missing(entry_type) ? "STOP" : upper_text(entry_type);
  if (out.entry_type == "STOP") out.entry_type = "STOP_MARKET";

  out.entry_price = first_present(body, {"entry_price", "trigger_price", "entry"});
  out.stop_price = first_present(body, {"stop_price", "stop_loss", "stop"});
  out.take_profit_price = first_present(body, {"take_profit_price", "take_profit", "target"});
  if (is_missing(out.entry_price) || is_missing(out.stop_price) || is_missing(out.take_profit_price)) {
    throw foundation::ValueError("趋势计划缺少入场、止损或止盈");
  }
  out.trigger_price = out.entry_price;
  out.expires_minutes = whole_clamped(field(plan, "expires_minutes"), 30, 5, 180);
  const Json& confidence = field(plan, "confidence");
  out.confidence = is_missing(confidence) ? Json(0) : confidence;
  const Json& reason = field(plan, "reason");
  out.reason = is_missing(reason) ? std::string("混合模式趋势计划") : foundation::to_text(reason);
  out.cycle_id = cut(foundation::to_text(field(plan, "cycle_id")), 64);
  return out;
}

HybridTraderPlan build_hybrid_trader_plan(const Json& plan, const std::string& strategy_kind,
                                          double share, const Json& lineage,
                                          const Json& route_hedge) {
  HybridTraderPlan out = _trader_raw_plan(plan);
  out.hybrid_lineage = lineage.is_object() ? lineage : Json::object();
  out.strategy_kind = strategy_kind;
  double factor = std::clamp(share, 0.0, 1.0);
  if (strategy_kind == "HEDGE_STOP") {
    HedgeStopTerms hedge;
    std::string cycle = foundation::to_text(field(out.hybrid_lineage, "cycle_id"));
    if (cycle.empty()) cycle = foundation::to_text(field(plan, "cycle_id"));
    hedge.hedge_for_cycle_id = cut(cycle, 64);
    out.expires_minutes =
        whole_clamped(field(route_hedge, "expiry_minutes"), out.expires_minutes, 5, 15);
    const Json& cap = field(route_hedge, "size_factor_cap");
    hedge.size_factor_cap = is_unset(cap) ? 0.35 : clamped_or(cap, 0.35, 0.05, 0.35);
    factor = std::min(factor, hedge.size_factor_cap);
    out.hedge = hedge;
  } else if (strategy_kind == "ANTI_MARTINGALE") {
    AntiMartingaleTerms terms;
    factor = std::min(factor, terms.add_size_cap);
    out.anti_martingale = terms;
  }
  out.size_factor = factor;
  return out;
}

}  // namespace qv::hybrid
