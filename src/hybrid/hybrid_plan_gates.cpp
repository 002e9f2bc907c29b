/*
 * Checks AI trade plans against the deterministic route, the classifier and the risk limits, and
 * reduces them to plans that may go on and a final verdict. The text-returning gates give an empty
 * string for no objection and the refusal message otherwise, so callers chain them and keep the
 * first refusal. The bundle normaliser splits an AI2 answer into a primary plan and up to four
 * attached ones, and gates only the attached ones. The primary plan is gated in the AI3 review,
 * which then applies narrow overrides and last the loss budget. The functions keep no state
 * between calls and put their changes into copies.
 */
#include "hybrid/hybrid_plan_gates.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "foundation/text.h"
#include "foundation/values.h"
#include "hybrid/hybrid_mode.h"
#include "hybrid/hybrid_plans.h"
#include "hybrid/hybrid_values.h"
#include "hybrid/martingale_risk.h"
#include "rules/plan_gates.h"

namespace qv::hybrid {

using foundation::field;

namespace {

// The plan record when the answer has one, else the answer itself.
const Json& plan_of(const Json& ai2) {
  // The result refers into the argument, so the answer must outlive it. Because a flat answer acts
  // as its own plan, callers can read nested and flat layouts the same way.
  const Json& plan = field(ai2, "plan");
  return plan.is_object() ? plan : ai2;
}

// The first set value of `key` in the answer, then in its plan.
Json answer_then_plan(const Json& ai2, std::string_view key) {
  // When both levels set the key, the top-level value wins over the nested one.
  Json value = _plan_value(ai2, {key});
  if (value.is_null()) value = _plan_value(plan_of(ai2), {key});
  return value;
}

std::string entry_type_of(const Json& ai2) { return upper_text(answer_then_plan(ai2, "entry_type")); }

// substr stops at the end of a shorter text, so a text shorter than the prefix compares unequal
// and does not throw.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) out.push_back(foundation::to_text(item));
  return out;
}

// A missing or malformed list comes out empty, so the membership tests in the gates then refuse
// instead of letting a plan through.
std::vector<std::string> allowed_of(const Json& route) {
  std::vector<std::string> out;
  for (const std::string& text : texts_of(field(route, "allowed_strategies")))
    out.push_back(foundation::to_upper(foundation::trim(text)));
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The ladder of the gates: the plan's entries, else the answer's pending_orders.
const Json* ladder_entries(const Json& ai2) {
  // Only the array type is tested, so an empty entries array still wins over filled
  // pending_orders. The pointer refers into the answer and is null when neither list exists.
  const Json& entries = field(plan_of(ai2), "entries");
  if (entries.is_array()) return &entries;
  const Json& orders = field(ai2, "pending_orders");
  if (orders.is_array()) return &orders;
  return nullptr;
}

// A ladder entry's price: the first of entry_price, price, entry that is set.
std::optional<double> ladder_price(const Json& entry) {
  // The first set key decides alone: if entry_price is set but unreadable, the result is nullopt
  // even when price holds a good number.
  const Json value = _plan_value(entry, {"entry_price", "price", "entry"});
  if (value.is_null()) return std::nullopt;
  return foundation::read_finite(value);
}

const Json& route_of(const Json& classifier) { return record_or_empty(classifier, "strategy_route"); }

}  // namespace

// ---------------------------------------------------------------- plan values

Json _plan_value(const Json& object, std::initializer_list<std::string_view> keys,
                 const Json& fallback) {
  // Returning by value makes a copy, so a caller may pass a temporary as the fallback, as the
  // entry type lookup in the quality gate does.
  const Json& value = first_set(object, keys);
  return value.is_null() ? fallback : value;
}

Json _trader_plan_requirements(const Json& pure_ai_min_reward_risk) {
  const double normalised = rules::normalize_reward_risk(pure_ai_min_reward_risk).to_double();
  Json out = Json::object();
  // The ratio never drops below 1: a normalised 0.8 becomes 1.0, while 1.5 stays. This is the one
  // field the quality gate reads back.
  out["minimum_reward_risk"] = std::max(1.0, normalised);
  out["supported_entry_types"] = Json::array({"STOP", "LIMIT", "MARKET"});
  out["market_requires_candidate_zone"] = true;
  out["stop_requires_route"] = true;
  out["limit_requires_route"] = true;
  out["risk_reward_is_planning_requirement"] = true;
  return out;
}

// Maps an answer to the name that is looked up in the route's allowed list. The execution passed
// in takes precedence over the one in the answer, and whatever cannot be classified ends as WAIT.
std::string _hybrid_strategy_kind(const Json& ai2_value, const Json& execution_value) {
  const Json& ai2 = as_record(ai2_value);
  std::string execution = upper_text(execution_value);
  if (execution.empty()) execution = upper_text(field(ai2, "execution"));
  if (execution.empty() || execution == "WAIT") return "WAIT";
  if (starts_with(execution, "MARTINGALE")) return "MARTINGALE";
  if (execution == "ANTI_MARTINGALE") return "ANTI_MARTINGALE";
  if (execution != "TRADER") return "WAIT";
  const std::string declared = upper_text(answer_then_plan(ai2, "strategy_kind"));
  // These two kinds are taken from the declaration because the entry type cannot tell them from an
  // ordinary breakout, which also uses STOP. Other declarations are ignored here: TRADER declaring
  // TRADER_PULLBACK with a STOP entry yields TRADER_BREAKOUT.
  if (declared == "HEDGE_STOP" || declared == "ANTI_MARTINGALE") return declared;
  const std::string entry = entry_type_of(ai2);
  if (entry == "MARKET") return "CANDIDATE_ZONE_MARKET";
  if (entry == "STOP" || entry == "STOP_MARKET") return "TRADER_BREAKOUT";
  if (entry == "LIMIT") return "TRADER_PULLBACK";
  return "WAIT";
}

// ---------------------------------------------------------------- trader plan gates

std::string _ai2_semantic_contract_issue(const Json& ai2_value, const Json& execution_value) {
  // Checks that execution, declared kind and entry type tell the same story. A martingale plan may
  // leave the kind out, but a trader plan may not, since an empty kind is in none of the lists
  // below.
  const Json& ai2 = as_record(ai2_value);
  const std::string execution = upper_text(execution_value);
  const std::string declared = upper_text(answer_then_plan(ai2, "strategy_kind"));
  std::string entry = entry_type_of(ai2);
  // Both spellings fold into STOP so that the comparisons and the message below deal with one
  // form.
  if (entry == "STOP_MARKET") entry = "STOP";
  if (starts_with(execution, "MARTINGALE")) {
    if (!declared.empty() && declared != "MARTINGALE") return "马丁执行计划不得声明交易员策略类型";
    return "";
  }
  if (execution == "ANTI_MARTINGALE") {
    if (declared != "ANTI_MARTINGALE" || entry != "STOP") return "反马丁必须声明ANTI_MARTINGALE且使用STOP";
    return "";
  }
  if (execution != "TRADER") return "";
  if (entry != "STOP" && entry != "LIMIT" && entry != "MARKET") return "交易员计划缺少有效入场方式";
  std::vector<std::string> kinds;
  // ANTI_MARTINGALE is missing from the STOP list on purpose of the contract: that kind is
  // accepted only under its own execution, although the kind lookup would return it for TRADER as
  // well.
  if (entry == "STOP") kinds = {"HEDGE_STOP", "TRADER_BREAKOUT"};
  else if (entry == "LIMIT") kinds = {"TRADER_PULLBACK"};
  else kinds = {"CANDIDATE_ZONE_MARKET"};
  if (!contains(kinds, declared))
    return fmt::format("交易员{}计划的strategy_kind必须为{}", entry, foundation::join(kinds, "或"));
  return "";
}

std::string _trader_plan_quality_issue(const Json& ai2, const Json& requirements) {
  // An empty result is not proof of a complete plan: it is also returned when the entry type is
  // unknown or one of the three prices is absent. The price checks start once all three are set.
  if (!ai2.is_object()) return "交易员计划不是JSON对象";
  const Json& plan = plan_of(ai2);
  Json direction_value = _plan_value(ai2, {"direction", "side"});
  if (direction_value.is_null()) direction_value = _plan_value(plan, {"direction", "side"});
  const std::string direction = upper_text(direction_value);
  std::string entry_type = upper_text(_plan_value(ai2, {"entry_type"}, _plan_value(plan, {"entry_type"})));
  if (entry_type == "STOP") entry_type = "STOP_MARKET";
  if (entry_type != "LIMIT" && entry_type != "MARKET" && entry_type != "STOP_MARKET") return "";

  const Json entry_value = _plan_value(plan, {"entry_price", "trigger_price", "entry"});
  const Json stop_value = _plan_value(plan, {"stop_price", "stop_loss", "stop"});
  const Json target_value = _plan_value(plan, {"take_profit_price", "take_profit", "target"});
  if (entry_value.is_null() || stop_value.is_null() || target_value.is_null()) return "";
  const auto entry = foundation::read_number(entry_value);
  const auto stop = foundation::read_number(stop_value);
  const auto target = foundation::read_number(target_value);
  if (!entry || !stop || !target) return "交易员计划价格不是有效数字";
  for (double price : {*entry, *stop, *target}) {
    if (!std::isfinite(price) || price <= 0.0) return "交易员计划价格无效";
  }
  if (direction != "LONG" && direction != "SHORT") return "交易员计划方向无效";
  // The strict inequalities also guarantee that entry and stop differ, so the division below
  // cannot be by zero.
  if (direction == "LONG" && !(*stop < *entry && *entry < *target)) return "交易员多单价格顺序错误";
  if (direction == "SHORT" && !(*target < *entry && *entry < *stop)) return "交易员空单价格顺序错误";
  // Entry 100, stop 95 and target 110 give 10 / 5 = 2, which passes a minimum of 1.5.
  const double ratio = std::fabs(*target - *entry) / std::fabs(*entry - *stop);
  const double minimum = num(field(requirements, "minimum_reward_risk"), 1.0);
  // The small allowance keeps a ratio that lands a hair under the minimum through floating-point
  // rounding from being refused.
  if (ratio + 0.000000001 < minimum)
    return fmt::format("交易员计划盈亏比{:.2f}低于计划要求{:.2f}", ratio, minimum);
  return "";
}

Json RangeEdgeBreakoutHandoff::to_json() const {
  Json out = Json::object();
  out["signal_confirmed"] = signal_confirmed;
  out["eligible"] = eligible;
  out["reason"] = reason;
  // The gate fills these three fields only after confirmation, so they are left out of the record
  // before that.
  if (signal_confirmed) {
    out["direction"] = direction;
    out["probability"] = probability;
    out["entry_type"] = entry_type;
  }
  return out;
}

RangeEdgeBreakoutHandoff _range_edge_breakout_gate(const Json& ai1, const Json& ai2_value,
                                                   const Json& classifier) {
  // Answers two separate questions: whether classifier and AI1 agree that a breakout is confirmed,
  // and whether AI2 supplied a complete plan for it. The trader gate refuses only when the first
  // holds and the second does not.
  RangeEdgeBreakoutHandoff out;
  const Json& context = field(classifier, "range_edge_breakout");
  const Json& marker = field(ai1, "range_edge_breakout");
  if (!context.is_object() || !marker.is_object()) {
    out.reason = "未形成震荡边缘突破证据";
    return out;
  }
  const double probability = read_percent(field(marker, "breakout_probability")).value_or(0.0);
  const std::string direction = upper_text(field(context, "direction"));
  // Delta evidence needs 68 and price structure 60. At 64 the price path is enough while delta
  // alone is not.
  const bool delta_path = foundation::truthy(field(context, "delta_confirmed")) &&
                          upper_text(field(marker, "delta_confirmation")) == direction &&
                          probability >= 68.0;
  const bool price_path = foundation::truthy(field(context, "price_structure_confirmed")) && probability >= 60.0;
  // The is_side test matters for the equality tests as well: without it, two empty directions
  // would count as agreement.
  const bool confirmed = foundation::truthy(field(context, "eligible")) &&
                         foundation::truthy(field(context, "at_edge")) &&
                         flag(field(marker, "structure_confirmed")) && is_side(direction) &&
                         upper_text(field(marker, "direction")) == direction && (delta_path || price_path);
  if (!confirmed) {
    out.reason = "震荡边缘突破尚未满足结构与有效概率条件";
    return out;
  }
  const Json& ai2 = as_record(ai2_value);
  const Json& plan = plan_of(ai2);
  const std::string entry = entry_type_of(ai2);
  // Entry and trigger price must both be set, and only in the plan record. When a nested plan
  // exists, prices at the top level of the answer do not count.
  const bool complete = !_plan_value(plan, {"entry_price"}).is_null() &&
                        !_plan_value(plan, {"trigger_price"}).is_null() &&
                        !_plan_value(plan, {"stop_price"}).is_null() &&
                        !_plan_value(plan, {"take_profit_price"}).is_null();
  out.signal_confirmed = true;
  out.direction = direction;
  out.probability = probability;
  out.entry_type = answer_then_plan(ai2, "entry_type");
  // The execution is read from the answer itself, so a caller must have written it there first;
  // the bundle normaliser does this before running its gates.
  out.eligible = upper_text(field(ai2, "execution")) == "TRADER" &&
                 (entry == "STOP" || entry == "STOP_MARKET") &&
                 upper_text(answer_then_plan(ai2, "direction")) == direction && complete;
  out.reason = out.eligible ? "震荡边缘结构与同向Delta确认，切换交易员STOP突破计划"
                            : "突破证据已确认，但AI2未提供同向且完整的交易员STOP保护计划";
  return out;
}

bool _news_market_entry_allowed(const Json& ai1, const Json& news) {
  // Every condition must hold, and a missing or unreadable field refuses. After the freshness and
  // setup checks, a single qualifying event is enough.
  if (!ai1.is_object() || !news.is_object()) return false;
  if (field(news, "calendar_freshness") != Json("fresh_network_data")) return false;
  const auto age = foundation::read_finite(field(news, "calendar_age_seconds"));
  // An age of exactly 300 seconds still passes; an unreadable one is refused.
  if (!age || *age > 300.0) return false;
  const Json& setup = field(ai1, "news_trade_setup");
  if (!setup.is_object()) return false;
  if (upper_text(field(setup, "phase")) != "POST_RELEASE") return false;
  if (!flag(field(setup, "structure_confirmed")) || !flag(field(setup, "market_entry_eligible"))) return false;
  if (!is_side(upper_text(field(setup, "direction")))) return false;
  const Json& events = field(news, "nearby_usd_events");
  if (!events.is_array()) return false;
  for (const Json& event : events) {
    if (!event.is_object()) continue;
    const auto minutes = foundation::read_finite(field(event, "minutes_from_now"));
    // Both ends of the window count, so -30 and 45 are still inside. An event outside it is
    // skipped, not treated as a refusal.
    if (!minutes || *minutes < -30.0 || *minutes > 45.0) continue;
    const std::string impact = upper_text(field(event, "impact"));
    if (impact != "HIGH" && impact != "HOLIDAY") continue;
    const Json& actual = field(event, "actual");
    // A blank text counts like null, so an event whose actual figure has not been filled in cannot
    // justify the entry.
    if (actual.is_null() || foundation::to_trimmed_text(actual).empty()) continue;
    return true;
  }
  return false;
}

bool _candidate_market_entry_allowed(const Json& ai1, const Json& ai2_value, const Json& classifier,
                                     const Json& /*market*/) {
  // The marker is a pointer so that it can be switched to the second record; candidate_market is
  // consulted only when candidate_zone is not an object, and the two are not merged.
  const Json* marker = &field(ai1, "candidate_zone");
  if (!marker->is_object()) marker = &field(ai1, "candidate_market");
  if (!marker->is_object()) return false;
  // Two kinds of evidence are required together: one flag that permits the entry and, below, one
  // of three that confirm the price behaviour.
  if (!flag(field(*marker, "market_entry_eligible")) && !flag(field(*marker, "entry_confirmed"))) return false;
  if (!flag(field(*marker, "structure_confirmed")) && !flag(field(*marker, "rejection_confirmed")) &&
      !flag(field(*marker, "breakout_confirmed")))
    return false;
  const Json& ai2 = as_record(ai2_value);
  const std::string direction = upper_text(field(*marker, "direction"));
  if (!is_side(direction) || upper_text(answer_then_plan(ai2, "direction")) != direction) return false;
  Json probability = field(*marker, "probability");
  // The second key is used only when the first is unset, so a low probability is not rescued by a
  // higher setup_probability. Exactly 60 passes.
  if (is_unset(probability)) probability = field(*marker, "setup_probability");
  if (num(probability) < 60.0) return false;
  const Json& plan = plan_of(ai2);
  for (const char* key : {"entry_price", "stop_price", "take_profit_price"}) {
    if (_plan_value(plan, {key}).is_null()) return false;
  }
  return upper_text(at_path(classifier, {"short_term_pressure", "state"})) != "SHOCK";
}

std::string _trader_plan_gate_failure(const Json& ai1, const Json& ai2, const Json& classifier,
                                      const Json& /*market*/, const Json& news, const Json& execution_value) {
  // Covers only the two non-martingale executions and returns no objection for others, whose
  // ladders are judged by the route plan check.
  const std::string execution = upper_text(execution_value);
  if (execution != "TRADER" && execution != "ANTI_MARTINGALE") return "";
  const std::vector<std::string> allowed = allowed_of(route_of(classifier));
  std::string entry = entry_type_of(ai2);
  // Folds in the opposite direction from the semantic contract check, so STOP_MARKET is the form
  // to compare with in this function.
  if (entry == "STOP") entry = "STOP_MARKET";
  std::string strategy;
  if (entry == "STOP_MARKET") strategy = "TRADER_BREAKOUT";
  else if (entry == "LIMIT") strategy = "TRADER_PULLBACK";
  else if (entry == "MARKET") strategy = "CANDIDATE_ZONE_MARKET";
  else return "交易员计划缺少有效入场方式";
  const std::string kind = _hybrid_strategy_kind(ai2, execution_value);
  // A declared kind is returned whatever the entry type is, so STOP has to be checked here again.
  // Both special kinds return before the breakout and market evidence checks, which apply to
  // ordinary trader plans.
  if (kind == "HEDGE_STOP") {
    if (entry != "STOP_MARKET") return "突破保险单只能使用STOP入场";
    if (!contains(allowed, "HEDGE_STOP")) return "确定性路由未允许突破保险单";
    return "";
  }
  if (kind == "ANTI_MARTINGALE") {
    if (entry != "STOP_MARKET") return "反马丁只能在顺势确认后使用STOP加仓";
    if (!contains(allowed, "ANTI_MARTINGALE")) return "确定性路由未允许反马丁";
    return "";
  }
  if (!contains(allowed, strategy)) return "确定性路由未允许" + strategy;
  if (entry == "STOP_MARKET") {
    const RangeEdgeBreakoutHandoff gate = _range_edge_breakout_gate(ai1, ai2, classifier);
    // An unconfirmed signal does not block: a breakout allowed by the route may go on without
    // range-edge evidence. Only a confirmed signal with an unsuitable plan is refused.
    if (gate.signal_confirmed && !gate.eligible) return gate.reason;
  }
  // Either the news evidence or the candidate-zone evidence is enough; the second is evaluated
  // only when the first fails.
  if (entry == "MARKET" && !_news_market_entry_allowed(ai1, news) &&
      !_candidate_market_entry_allowed(ai1, ai2, classifier))
    return "候选区市价计划缺少结构确认、入场确认或有效价格证据";
  return "";
}

// ---------------------------------------------------------------- ladder and route gates

std::string _strategy_route_conflict(const Json& route, const Json& ai2, const Json& execution_value) {
  const std::string execution = upper_text(execution_value);
  if (execution == "WAIT") return "";
  const std::vector<std::string> allowed = allowed_of(route);
  const std::string kind = _hybrid_strategy_kind(ai2, execution_value);
  // A plan that cannot be classified has kind WAIT and is refused too, unless the route lists
  // WAIT.
  if (!contains(allowed, kind)) {
    return fmt::format("确定性路由仅允许{}，AI2返回{}",
                       allowed.empty() ? std::string("WAIT") : foundation::join(allowed, ","), kind);
  }
  // Only an explicit JSON true (or no flag at all) authorises a candidate-zone market entry.
  const Json& authorized = field(ai2, "candidate_zone_market_authorized");
  if (kind == "CANDIDATE_ZONE_MARKET" && !authorized.is_null() && !flag(authorized))
    return "候选区市价单没有明确的候选区授权标记";
  return "";
}

std::string _hybrid_route_plan_violation(const Json& route, const Json& ai2, const Json& execution_value,
                                         bool total_stop_owns_levels) {
  const std::string execution = upper_text(execution_value);
  if (execution == "WAIT") return "";
  if (!contains(allowed_of(route), _hybrid_strategy_kind(ai2, execution_value)))
    return "策略计划不在确定性路由允许范围内";
  // Plans other than martingale need only the membership test above; the rest of the function
  // examines ladders.
  if (!starts_with(execution, "MARTINGALE")) return "";
  const Json* entries = ladder_entries(as_record(ai2));
  if (!entries) return "马丁计划缺少结构化挂单层级";

  std::set<std::string> identities;
  long long counts[2] = {0, 0};
  for (const Json& entry : *entries) {
    if (!entry.is_object()) continue;
    const std::string side = upper_text(field(entry, "side"));
    // Entries without a valid side are skipped and not counted, so a ladder made up only of such
    // entries ends in the refusal for having no levels.
    if (!is_side(side)) continue;
    const auto price = ladder_price(entry);
    if (!price || *price == 0.0) return "马丁计划存在无效入场价";
    // Side and price to ten decimals form the key: LONG at 100 and 100.0 collide, while LONG at
    // 100 and SHORT at 100 do not.
    const std::string identity = side + fmt::format(":{:.10f}", *price);
    if (!identities.insert(identity).second) return side + "马丁存在重复入场层级";
    ++counts[side == "LONG" ? 0 : 1];
  }
  // When the total stop owns the levels, the route's caps are not applied; the duplicate, empty
  // and side checks still are.
  if (!total_stop_owns_levels) {
    const Json& caps = field(route, "max_levels_by_side");
    for (int i = 0; i < 2; ++i) {
      const char* side = i == 0 ? "LONG" : "SHORT";
      const Json& value = field(caps, side);
      // An absent cap means 100, but a present one that is boolean or unreadable means 1, and 0 or
      // a negative number is raised to 1. Malformed data thus tightens the limit.
      long long cap = 100;
      if (!value.is_null()) {
        const auto whole = value.is_boolean() ? std::nullopt : foundation::read_whole(value);
        cap = whole ? std::max<long long>(1, *whole) : 1;
      }
      if (counts[i] > cap) return fmt::format("{}马丁层数{}超过确定性路由上限{}", side, counts[i], cap);
    }
  }
  if (counts[0] + counts[1] == 0) return "马丁计划没有有效入场层级";
  if (execution == "MARTINGALE_SINGLE" && counts[0] > 0 && counts[1] > 0)
    return "单向马丁计划不能同时包含LONG和SHORT层级";
  if (execution == "MARTINGALE_TWO_WAY" && (counts[0] == 0 || counts[1] == 0))
    return "双向马丁计划必须同时包含LONG和SHORT层级";
  return "";
}

std::string _breakout_exclusion_issue(const Json& route, const Json& ai2_value, const Json& execution_value) {
  const Json& zone = field(route, "breakout_exclusion_zone");
  if (!foundation::truthy(field(zone, "armed"))) return "";
  const std::string direction = upper_text(field(zone, "direction"));
  const auto lower = foundation::read_finite(field(zone, "lower"));
  const auto upper = foundation::read_finite(field(zone, "upper"));
  // An armed zone without a valid direction and two ordered positive bounds imposes no
  // restriction.
  if (!is_side(direction) || !lower || !upper || *lower <= 0.0 || *upper <= *lower) return "";
  const Json& ai2 = as_record(ai2_value);
  const Json& plan = plan_of(ai2);
  const bool retest = flag(field(plan, "retest_confirmed")) || flag(field(ai2, "retest_confirmed"));
  const bool accepted = foundation::truthy(field(zone, "accepted_at_route"));

  // For a LONG zone from 100 to 110, a SHORT at 100 or anywhere above is blocked, and one at 99 is
  // not. A LONG limit at 105 is blocked unless the route accepted the breakout and a retest is
  // confirmed; at 95 it passes. A SHORT zone mirrors the first rule around its upper bound.
  auto blocked = [&](const std::string& side, const Json& price_value, bool is_limit) {
    if (!is_side(side)) return false;
    const auto price = foundation::read_finite(price_value);
    if (!price || *price <= 0.0) return false;
    if (side != direction &&
        ((direction == "LONG" && *price >= *lower) || (direction == "SHORT" && *price <= *upper)))
      return true;
    return is_limit && side == direction && *price >= *lower && *price <= *upper && !(accepted && retest);
  };

  const std::string execution = upper_text(execution_value);
  // Trader plans are tested only for LIMIT entries; STOP and MARKET entries are not measured
  // against the zone here.
  if (execution == "TRADER" && entry_type_of(ai2) == "LIMIT") {
    Json price = _plan_value(ai2, {"entry_price", "trigger_price"});
    if (price.is_null()) price = _plan_value(plan, {"entry_price", "trigger_price"});
    Json side = _plan_value(ai2, {"direction"});
    if (side.is_null()) side = _plan_value(plan, {"direction"});
    if (blocked(upper_text(side), price, true)) return "突破排除区内的反向LIMIT或未确认回测的同向LIMIT不得提交";
  }
  if (starts_with(execution, "MARTINGALE")) {
    if (const Json* entries = ladder_entries(ai2)) {
      for (const Json& entry : *entries) {
        if (!entry.is_object()) continue;
        const Json price = _plan_value(entry, {"entry_price", "price", "entry"});
        // Passing false turns off the same-direction rule, so only levels against the breakout are
        // refused. One such level refuses the whole ladder; nothing is removed from it.
        if (blocked(upper_text(field(entry, "side")), price, false))
          return "马丁层级进入突破失效区；仅保留区外具有独立结构依据的层级后重新提交";
      }
    }
  }
  return "";
}

bool _hybrid_martingale_plan_is_structured(const Json& ai2_value, const HybridControls& controls,
                                           bool allow_single_level) {
  const Json& ai2 = as_record(ai2_value);
  const Json& plan = record_or_empty(ai2, "plan");
  Json direction_value = _plan_value(ai2, {"direction"});
  if (direction_value.is_null()) direction_value = _plan_value(plan, {"direction"});
  const std::string direction = hybrid_ladder_direction(direction_value);
  if (direction.empty()) return false;
  const Json* entries = nullptr;
  // The first array wins, even an empty one. Unlike the ladder lookup above, this also accepts
  // pending_orders inside the plan, and does not read entries at the top level of the answer.
  for (const Json* list : {&field(plan, "entries"), &field(plan, "pending_orders"), &field(ai2, "pending_orders")}) {
    if (list->is_array()) {
      entries = list;
      break;
    }
  }
  if (!entries) return false;
  std::vector<std::string> sides;
  // BOTH requires each side to reach its own minimum, so a strong LONG ladder cannot make up for a
  // thin SHORT one.
  if (direction == "BOTH") sides = {"LONG", "SHORT"};
  else sides = {direction};
  const Json& governed = at_path(ai2, {"martingale_risk_governor", "minimum_levels_by_side"});
  for (const std::string& side : sides) {
    long long count = 0;
    for (const Json& entry : *entries) {
      if (!entry.is_object() || upper_text(field(entry, "side")) != side) continue;
      const auto price = ladder_price(entry);
      if (price && *price > 0.0) ++count;
    }
    // One level is the floor. Unless a single level is allowed, the governor's minimum for the
    // side comes before the configured one, so a governed 2 wins over a configured 4. A governed
    // value that is boolean or unreadable counts as 1.
    long long required = 1;
    if (!allow_single_level) {
      const Json& value = field(governed, side);
      if (!value.is_null()) {
        const auto whole = value.is_boolean() ? std::nullopt : foundation::read_whole(value);
        required = whole ? std::max<long long>(1, *whole) : 1;
      } else {
        required = std::max<long long>(1, controls.minimum_pending_levels_per_side);
      }
    }
    if (count < required) return false;
  }
  return true;
}

Json _apply_martingale_risk_adjustment(const Json& ai2_value, const Json& size_factor,
                                       std::string_view restricted_side, std::string_view reason) {
  Json ai2 = ai2_value.is_object() ? ai2_value : Json::object();
  const auto factor = foundation::read_finite(size_factor);
  // Without a readable factor there is nothing to merge, so any earlier adjustment stays as it
  // was.
  if (!factor) return ai2;
  const Json& existing = record_or_empty(ai2, "martingale_risk_adjustment");
  const double previous = clamped_or(field(existing, "size_factor"), 1.0, 0.05, 1.0);
  // The set merges old and new sides without duplicates and in sorted order. An unrecognised new
  // side is not added, while an empty one means BOTH.
  std::set<std::string> sides;
  for (const std::string& side : texts_of(field(existing, "restricted_sides"))) {
    if (side == "BOTH" || side == "LONG" || side == "SHORT") sides.insert(side);
  }
  std::string side = foundation::to_upper(foundation::trim(restricted_side));
  if (side.empty()) side = "BOTH";
  if (side == "BOTH" || side == "LONG" || side == "SHORT") sides.insert(side);
  std::vector<std::string> reasons;
  auto add_reason = [&](const std::string& text) {
    const std::string trimmed = foundation::trim(text);
    if (trimmed.empty()) return;
    const std::string kept = cut(trimmed, 300);
    // Earlier reasons are added first, so once four are stored a new one is dropped. The
    // comparison uses the shortened text, so two long reasons with the same first 300 characters
    // count as one.
    if (reasons.size() < 4 && std::find(reasons.begin(), reasons.end(), kept) == reasons.end())
      reasons.push_back(kept);
  };
  for (const std::string& text : texts_of(field(existing, "reasons"))) add_reason(text);
  add_reason(std::string(reason));
  Json adjustment = Json::object();
  adjustment["applied"] = true;
  // Adjustments only tighten and do not multiply: 0.6 followed by 0.35 gives 0.35, and a later 0.6
  // leaves it there. Even a factor of 0 is held at 0.05, so this step alone cannot cancel a plan.
  adjustment["size_factor"] = std::min(previous, std::clamp(*factor, 0.05, 1.0));
  adjustment["restricted_sides"] = Json(std::vector<std::string>(sides.begin(), sides.end()));
  adjustment["reasons"] = reasons;
  ai2["martingale_risk_adjustment"] = adjustment;
  return ai2;
}

double _martingale_adjusted_size_factor(const Json& ai2) {
  // Uses the same default and bounds as the function that writes the factor, so an answer without
  // an adjustment reads as full size.
  return clamped_or(at_path(ai2, {"martingale_risk_adjustment", "size_factor"}), 1.0, 0.05, 1.0);
}

ShockFilterResult _filter_martingale_for_micro_shock(const Json& ai2, const Json& market) {
  ShockFilterResult out;
  out.ai2 = ai2;
  std::string execution = upper_text(field(ai2, "execution"));
  if (execution.empty()) execution = "WAIT";
  out.execution = execution;
  const Json& shock = field(market, "micro_shock");
  // Without a rapid move, or for an execution that is not martingale, the answer goes back
  // unchanged with no note added.
  if (!shock.is_object() || !foundation::truthy(field(shock, "rapid_directional_move")) ||
      !starts_with(execution, "MARTINGALE"))
    return out;
  std::string reason = foundation::to_trimmed_text(field(shock, "reason"));
  if (reason.empty()) reason = "M1快速单边冲击";
  const std::string restricted = upper_text(field(shock, "martingale_restricted_side"));
  // Either flag alone makes the shock severe and lowers the factor from 0.6 to 0.35. Entries and
  // execution are left as they are; only the adjustment record changes.
  const bool severe = foundation::truthy(field(shock, "blocks_martingale")) ||
                      foundation::truthy(field(shock, "reversal_risk"));
  const std::string side = is_side(restricted) ? restricted : "BOTH";
  out.ai2 = _apply_martingale_risk_adjustment(
      ai2, severe ? 0.35 : 0.6, side,
      reason + (severe ? "；严重冲击/反转风险，保留结构计划并降低马丁仓位权重"
                       : "；快速位移，保留结构计划并降低马丁仓位权重"));
  out.note = reason + "；降低" + (side == "BOTH" ? std::string("双向") : side) + "马丁权重，层数仍由结构与硬风控决定";
  return out;
}

// ---------------------------------------------------------------- plan bundle

namespace {

// Builds a key such as TRADER_PULLBACK|LONG|2000.00000000. Stop and target are left out, so plans
// that differ only there count as duplicates. The kind comes from the plan's own execution, which
// must be set before the call.
std::string plan_identity(const Json& plan) {
  const Json& nested = record_or_empty(plan, "plan");
  Json direction = _plan_value(plan, {"direction"});
  if (direction.is_null()) direction = _plan_value(nested, {"direction"});
  Json entry = _plan_value(plan, {"entry_price", "trigger_price"});
  if (entry.is_null()) entry = _plan_value(nested, {"entry_price", "trigger_price"});
  const auto price = foundation::read_finite(entry);
  const std::string entry_text = price ? fmt::format("{:.8f}", *price) : std::string("invalid");
  return _hybrid_strategy_kind(plan) + "|" + upper_text(direction) + "|" + entry_text;
}

}  // namespace

HybridPlanBundle _normalize_hybrid_plan_bundle(const Json& ai2_value, const Json& route,
                                               std::string_view cycle_id, const Json& ai1,
                                               const Json& classifier, const Json& market,
                                               const Json& news, const Json& requirements) {
  HybridPlanBundle out;
  out.ai2 = ai2_value.is_object() ? ai2_value : Json::object();
  const std::string cycle(cycle_id);
  std::set<std::string> identities;

  // An answer that is not an object, or whose execution is unknown, normalises to WAIT and yields
  // no primary item. Attached plans are still examined in that case.
  const std::string execution = normalize_hybrid_execution(field(out.ai2, "execution"));
  if (execution != "WAIT") {
    Json primary = out.ai2;
    // The primary item is a copy without the attached plans, so they are not carried along twice.
    primary.erase("async_plans");
    primary["execution"] = execution;
    primary["cycle_id"] = cycle;
    if (is_unset(field(primary, "plan_id"))) primary["plan_id"] = cycle + "-primary";
    // Recorded before the loop so that an attached plan repeating the primary one is refused as a
    // duplicate.
    identities.insert(plan_identity(primary));
    out.items.push_back(Json{{"role", "primary"}, {"plan", primary}});
  }

  Json accepted = Json::array();
  const Json& async_plans = field(out.ai2, "async_plans");
  if (async_plans.is_array()) {
    // The limit counts positions, not accepted plans: four refused entries use it up, and entries
    // from the fifth on are ignored without a rejection record.
    for (std::size_t i = 0; i < async_plans.size() && i < 4; ++i) {
      const long long n = static_cast<long long>(i) + 1;
      const Json& item = async_plans[i];
      if (!item.is_object()) {
        out.rejections.push_back(Json{{"index", n}, {"reason", "附属计划不是JSON对象"}});
        continue;
      }
      const Json& declared = field(item, "execution");
      const std::string add_execution =
          normalize_hybrid_execution(is_unset(declared) ? Json("TRADER") : declared);
      if (add_execution != "TRADER" && add_execution != "ANTI_MARTINGALE") {
        out.rejections.push_back(Json{{"index", n}, {"reason", "附属计划只能是非马丁交易员或反马丁计划"}});
        continue;
      }
      Json plan = item;
      plan["execution"] = add_execution;
      plan["cycle_id"] = cycle;
      if (is_unset(field(plan, "plan_id"))) plan["plan_id"] = fmt::format("{}-async-{}", cycle, n);
      const Json execution_json = add_execution;
      // Each check runs only while no refusal has been found, so the record names the first
      // failure. The contract check comes first because the later gates read the same declared
      // fields.
      std::string refusal = _ai2_semantic_contract_issue(plan, execution_json);
      if (refusal.empty()) refusal = _breakout_exclusion_issue(route, plan, execution_json);
      if (refusal.empty()) refusal = _strategy_route_conflict(route, plan, execution_json);
      if (refusal.empty()) refusal = _trader_plan_quality_issue(plan, requirements);
      if (refusal.empty())
        refusal = _trader_plan_gate_failure(ai1, plan, classifier, market, news, execution_json);
      const std::string identity = plan_identity(plan);
      if (refusal.empty() && identities.count(identity)) refusal = "附属计划与本轮已有计划重复";
      if (!refusal.empty()) {
        out.rejections.push_back(Json{{"plan_id", plan["plan_id"]},
                                      {"strategy_kind", _hybrid_strategy_kind(plan, execution_json)},
                                      {"reason", refusal}});
        continue;
      }
      // Only accepted plans are recorded, so a refused plan does not block a later one with the
      // same identity.
      identities.insert(identity);
      accepted.push_back(plan);
      out.items.push_back(Json{{"role", "async"}, {"plan", plan}});
    }
  }
  // This must wait until the loop has ended, because async_plans refers to the very array replaced
  // here.
  out.ai2["async_plans"] = accepted;
  if (!out.rejections.empty()) {
    // The answer carries at most the first three rejections, while the bundle keeps the full list.
    Json first = Json::array();
    for (std::size_t i = 0; i < out.rejections.size() && i < 3; ++i) first.push_back(out.rejections[i]);
    out.ai2["async_plan_rejections"] = first;
  }
  return out;
}

// ---------------------------------------------------------------- AI3 verdict

HybridAi3Verdict review_hybrid_ai3_answer(const Json& ai3_value, const Json& ai2, const Json& execution_value,
                                          const Json& classifier, bool bundle_empty, const Json& account,
                                          const HybridControls& controls) {
  // The order matters: AI3's flag and the hard blocks, then the route veto, then the overrides,
  // and last the budget. As the budget comes after the overrides, a lifted refusal can still be
  // turned down for its loss.
  HybridAi3Verdict out;
  out.ai3 = ai3_value.is_object() ? ai3_value : Json::object();
  Json& ai3 = out.ai3;
  const std::string execution = upper_text(execution_value);
  const bool blocked_regime = normalize_hybrid_regime(field(classifier, "regime")) == "EXTREME_RISK";
  bool allow = flag(field(ai3, "allow")) && !bundle_empty && !blocked_regime;

  // Route veto on the primary plan.
  const Json& route = route_of(classifier);
  std::string violation = _ai2_semantic_contract_issue(ai2, execution_value);
  if (violation.empty()) violation = _breakout_exclusion_issue(route, ai2, execution_value);
  if (violation.empty())
    violation = _hybrid_route_plan_violation(route, ai2, execution_value, controls.total_stop_enabled);
  // Copied before risk_reasons is rewritten, because both the veto and the override below still
  // need AI3's original texts.
  const std::vector<std::string> ai3_reasons = texts_of(field(ai3, "risk_reasons"));
  if (!violation.empty()) {
    allow = false;
    // The violation goes first so that the cut to six entries cannot drop it; at most five of
    // AI3's reasons remain.
    std::vector<std::string> reasons{violation};
    for (const std::string& text : ai3_reasons) reasons.push_back(text);
    if (reasons.size() > 6) reasons.resize(6);
    ai3["risk_reasons"] = reasons;
    ai3["reason"] = violation + "；执行层不会提交";
  }

  // Narrow overrides of refusals about details the martingale executor recomputes.
  // They only lift AI3's own refusal: never an empty bundle or a blocked regime.
  const bool martingale = execution == "MARTINGALE_SINGLE" || execution == "MARTINGALE_TWO_WAY";
  bool total_stop_owned = false;
  if (martingale && violation.empty()) {
    // One priced level per required side is enough here. The result also switches off the loss
    // comparison in the budget step, so changing it affects more than the overrides.
    total_stop_owned = controls.total_stop_enabled && _hybrid_martingale_plan_is_structured(ai2, controls, true);
    const bool refusable = !allow && !bundle_empty && !blocked_regime;
    const bool structured = refusable && _hybrid_martingale_plan_is_structured(ai2, controls);
    // The classifiers of the refusal get AI3's answer as received, not the working copy that this
    // function edits.
    const bool fields_only = structured && _ai3_rejection_is_executor_field_only(ai3_value);
    const bool minimum_only = structured && _ai3_rejection_is_governed_minimum_only(ai3_value);
    const bool review_only = refusable && total_stop_owned &&
                             _ai3_rejection_is_hybrid_total_stop_review_only(ai3_value);
    // The three cases may overlap; the order only decides which explanation is recorded, since
    // each of them lifts the refusal.
    if (fields_only) out.override_reason = "混合马丁最终止损/止盈由执行层按经纪商快照计算并复核";
    else if (review_only)
      out.override_reason = "用户总止损已接管马丁保护价格和可用层裁剪；执行层将继续复核报价、保证金和账户总风险";
    else if (minimum_only)
      out.override_reason = "混合风险治理器已允许当前低层结构计划，执行层将继续复核报价、保证金、止损和账户总风险";
    if (!out.override_reason.empty()) {
      allow = true;
      if (!ai3_reasons.empty()) {
        // The original objections move to an advisory list before risk_reasons is emptied, so
        // readers can still see what was overridden.
        std::vector<std::string> advisory = ai3_reasons;
        if (advisory.size() > 6) advisory.resize(6);
        ai3["advisory_risk_reasons"] = advisory;
      }
      ai3["risk_reasons"] = Json::array();
      ai3["reason"] = out.override_reason;
      ai3["allow_reason"] = out.override_reason;
    }
  }

  // Size factor: absent approves 1; present but empty, 0 or unreadable gives 0.
  double size_factor = 1.0;
  if (ai3.contains("size_factor")) size_factor = std::clamp(num(ai3["size_factor"]), 0.0, 1.0);

  // Risk budget.
  const Json& loss_value = field(ai3, "max_loss");
  // Without a usable loss estimate the budget cannot be compared: refuse.
  const std::optional<double> max_loss = foundation::read_finite(loss_value);
  Json equity_value = _plan_value(account, {"equity"});
  // Balance stands in only when equity is not set; an equity of 0 is kept and leads to a refusal
  // below if there is a bundle.
  if (equity_value.is_null()) equity_value = _plan_value(account, {"balance"});
  const double equity = num(equity_value);
  const auto risk_pct = foundation::read_finite(controls.max_risk_pct);
  // Equity 10000 at 2 percent gives a budget of 200. An unreadable or negative percentage gives 0,
  // so a positive loss estimate is then over budget.
  const double budget = risk_pct ? equity * std::max(0.0, *risk_pct) / 100.0 : 0.0;
  bool over_budget = false;
  if (max_loss && *max_loss < 0.0) over_budget = true;
  // Total-stop ownership skips only this comparison. A negative loss estimate, or equity that is
  // not positive with a filled bundle, refuses regardless.
  if (!total_stop_owned && equity > 0.0 && (!max_loss || *max_loss > budget + 1e-9)) over_budget = true;
  if (!bundle_empty && equity <= 0.0) over_budget = true;
  if (over_budget) allow = false;

  out.allow = allow;
  // A refusal forces the factor to 0, and both values are written back into the AI3 record so that
  // it cannot disagree with the verdict.
  out.size_factor = allow ? size_factor : 0.0;
  out.route_violation = violation;
  ai3["allow"] = out.allow;
  ai3["size_factor"] = out.size_factor;
  return out;
}

}  // namespace qv::hybrid
