// The hybrid engine's status pass and the figures of its executors' own activity.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/text.h"
#include "foundation/values.h"
#include "operator/status_text.h"
#include "operator/status_text_parts.h"

namespace qv::shell {

using foundation::field;
using foundation::finite_or;
using foundation::to_text;
using foundation::to_trimmed_text;
using namespace status_parts;

double hybrid_owned_floating_profit(const Json& account) {
  if (!account.is_object()) return 0;
  double total = 0;
  auto add = [&](const Json& value) {
    if (value.is_null() || (value.is_string() && to_trimmed_text(value).empty())) return;
    if (auto number = foundation::read_finite(value)) total += *number;
  };
  const Json& ladder = field(account, "martingale_ai");
  if (ladder.is_object() && (ladder.contains("hybrid_long_profit") || ladder.contains("hybrid_short_profit"))) {
    add(field(ladder, "hybrid_long_profit"));
    add(field(ladder, "hybrid_short_profit"));
  }
  const Json& trader = field(account, "pure_ai");
  if (trader.is_object() && field(trader, "hybrid").is_object()) add(field(field(trader, "hybrid"), "floating_profit"));
  return total;
}

std::pair<double, bool> hybrid_trader_realized_pnl(const Json& rows) {
  if (!rows.is_array()) return {0, false};
  double total = 0;
  bool found = false;
  for (const Json& row : rows) {
    if (!row.is_object() || to_trimmed_text(field(row, "strategy_origin")) != "hybrid" ||
        !present(field(row, "close_time_utc"))) {
      continue;
    }
    auto value = foundation::read_finite(field(row, "realized_pnl"));
    if (!value) continue;
    total += *value;
    found = true;
  }
  return {total, found};
}

std::pair<double, bool> hybrid_martingale_realized_pnl(const Json& account) {
  const Json& ladder = field(account, "martingale_ai");
  if (!foundation::is_json_true(field(ladder, "hybrid_realized_history_available"))) return {0, false};
  auto value = foundation::read_finite(field(ladder, "hybrid_realized_pnl_today"));
  if (!value) return {0, false};
  return {*value, true};
}

std::string hybrid_pending_entry_text(const std::string& label, long long ai_plan_count, const Json& plan_in) {
  const Json plan = as_map(plan_in);
  auto submitted = foundation::read_whole(field(plan, "submitted_total"));
  if (!submitted) {
    return ai_plan_count > 0 ? fmt::format("{} · AI计划 {}层结构挂单", label, ai_plan_count) : "等待AI给出结构挂单";
  }
  long long requested = 0;
  const Json& levels = field(plan, "requested_levels_by_side");
  bool readable = levels.is_object();
  if (readable) {
    for (const auto& [side, value] : levels.items()) {
      (void)side;
      auto count = foundation::read_whole(value);
      if (!count) {
        readable = false;
        break;
      }
      requested += std::max(0LL, *count);
    }
  }
  if (!readable || requested == 0) requested = ai_plan_count;
  std::string text = fmt::format("{} · 已向MT5提交 {} / AI计划 {}层结构挂单", label, std::max(0LL, *submitted), requested);
  if (foundation::whole_or(field(plan, "risk_trimmed_total"), 0) > 0) text += "（已按风险预算缩减）";
  return text;
}

namespace {

std::string hybrid_execution_label(const std::string& code) {
  static const std::map<std::string, std::string> executions = {
      {"TRADER", "交易员策略"}, {"ANTI_MARTINGALE", "反马丁"}, {"MARTINGALE_SINGLE", "单边马丁"},
      {"MARTINGALE_TWO_WAY", "双边马丁"}, {"WAIT", "等待观察"}, {"ASYNC_PLANS", "附属计划已提交"}};
  auto it = executions.find(code);
  return it != executions.end() ? it->second : code;
}

// What the last hybrid cycle decided, with the fallbacks the panel uses.
struct HybridCycleView {
  Json result, runtime, classifier, ai1, ai2, display;
  std::string regime, execution, effective, confidence;
};

HybridCycleView read_hybrid_cycle(const Json& state) {
  HybridCycleView c;
  c.result = as_map(field(state, "last_result"));
  c.runtime = as_map(field(state, "runtime"));
  c.classifier = as_map(field(c.result, "classifier"));
  c.ai1 = as_map(field(c.result, "ai1"));
  c.display = field(c.result, "display");
  if (!c.display.is_object()) {
    // Without the engine's market-state view, the classifier's or runtime's regime stands.
    c.display = Json{{"regime", first_present(Json{{"a", field(c.classifier, "regime")}, {"b", field(c.runtime, "regime")}},
                                              {"a", "b"})},
                     {"source", "市场状态"}};
  }
  c.regime = upper(first_present(Json{{"a", field(c.display, "regime")}, {"b", field(c.result, "regime")},
                                      {"c", field(c.classifier, "regime")}, {"d", field(c.runtime, "regime")}},
                                 {"a", "b", "c", "d"}));
  if (c.regime.empty()) c.regime = "TRANSITION";
  c.execution =
      upper(first_present(Json{{"a", field(c.result, "execution")}, {"b", field(c.runtime, "execution")}}, {"a", "b"}));
  if (c.execution.empty()) c.execution = "WAIT";
  c.effective = upper(field(c.result, "effective_execution"));
  if (c.effective.empty()) c.effective = c.execution;
  c.ai2 = as_map(field(c.result, "ai2"));
  c.confidence = text_or(field(c.display, "confidence"), "-");
  return c;
}

// The hybrid executors' own activity on the account the panel shows.
struct HybridActivity {
  Json account;
  bool has_account = false, is_online = false;
  long long positions = 0, orders = 0;
  std::string currency = "-";
  bool any() const { return positions > 0 || orders > 0; }
};

HybridActivity hybrid_activity(const Json& state, const Json& bridge_account) {
  HybridActivity a;
  // The engine's last account is a reading of its own cycles: once it is off,
  // the panel shows what the bridge shows now, not that snapshot.
  a.account = foundation::is_json_true(field(state, "enabled")) ? field(state, "last_account") : Json();
  if (!a.account.is_object() || a.account.empty()) a.account = bridge_account;
  a.has_account = a.account.is_object() && !a.account.empty();
  const Json ladder = as_map(field(a.account, "martingale_ai"));
  const Json trader = as_map(field(as_map(field(a.account, "pure_ai")), "hybrid"));
  a.positions = whole0(field(ladder, "hybrid_long_positions")) + whole0(field(ladder, "hybrid_short_positions")) +
                whole0(field(trader, "positions"));
  a.orders = whole0(field(ladder, "hybrid_long_orders")) + whole0(field(ladder, "hybrid_short_orders")) +
             whole0(field(trader, "orders"));
  a.is_online = a.has_account && online(a.account);
  if (a.has_account) a.currency = to_trimmed_text(field(a.account, "currency"));
  return a;
}

std::string hybrid_realized_text(const Json& state, const HybridActivity& a) {
  auto [trader_pnl, trader_found] = hybrid_trader_realized_pnl(field(state, "trader_journal_today"));
  auto [ladder_pnl, ladder_available] = hybrid_martingale_realized_pnl(a.account);
  if (trader_found && ladder_available) {
    return fmt::format("交易员 {}；马丁 {}；合计 {} {}", money(trader_pnl), money(ladder_pnl),
                       money(trader_pnl + ladder_pnl), a.currency);
  }
  if (trader_found) return fmt::format("交易员 {} {}；马丁成交待MT5归属同步", money(trader_pnl), a.currency);
  if (ladder_available) return fmt::format("马丁 {} {}", money(ladder_pnl), a.currency);
  return "马丁成交待MT5归属同步";
}

std::vector<Json> submitted_plans(const Json& result) {
  std::vector<Json> submitted;
  const Json& plan_results = field(result, "plan_results");
  if (!plan_results.is_array()) return submitted;
  for (const Json& item : plan_results) {
    if (item.is_object() && foundation::is_json_true(field(item, "executed"))) submitted.push_back(item);
  }
  return submitted;
}

// The card's entry, target, stop and reward-to-risk lines.
void hybrid_plan_lines(CardView& card, const HybridCycleView& c, const Json& executor_plan) {
  const Json plan = field(c.ai2, "plan").is_object() ? field(c.ai2, "plan") : c.ai2;
  auto prices = [](const Json& p) {
    return std::array<Json, 3>{first_present(p, {"entry_price", "trigger_price", "entry"}),
                               first_present(p, {"stop_price", "stop_loss", "stop"}),
                               first_present(p, {"take_profit_price", "take_profit", "target"})};
  };
  auto [entry, stop, take] = prices(plan);
  const std::vector<Json> submitted = submitted_plans(c.result);
  if (c.execution == "WAIT" && !submitted.empty()) {
    const std::string wanted = to_text(field(submitted.front(), "plan_id"));
    if (const Json& asyncs = field(c.ai2, "async_plans"); asyncs.is_array()) {
      for (const Json& item : asyncs) {
        if (item.is_object() && to_text(field(item, "plan_id")) == wanted) {
          const Json shown = field(item, "plan").is_object() ? field(item, "plan") : item;
          const auto again = prices(shown);
          entry = again[0];
          stop = again[1];
          take = again[2];
          break;
        }
      }
    }
  }
  if (c.effective == "TRADER" || c.effective == "ASYNC_PLANS" || c.effective == "ANTI_MARTINGALE") {
    std::string kind = hybrid_execution_label(c.effective);
    if (c.effective == "ASYNC_PLANS" && !submitted.empty()) {
      kind = "已提交 " + text_or(field(submitted.front(), "strategy_kind"), "附属计划");
    }
    card.entry = kind + " " + text_or(entry, "待MT5确认价格");
    card.tp = "TP " + text_or(take, "待AI给出目标");
    card.sl = "SL " + text_or(stop, "待AI给出保护位");
    auto e = foundation::read_finite(entry), s = foundation::read_finite(stop), t = foundation::read_finite(take);
    card.rr = e && s && t ? fmt::format("盈亏比 {:.2f}:1", std::fabs(*t - *e) / std::max(std::fabs(*e - *s), 1e-12))
                          : "盈亏比待校验";
    return;
  }
  long long count = 0;
  if (field(plan, "entries").is_array()) {
    count = static_cast<long long>(field(plan, "entries").size());
  } else if (field(c.ai2, "pending_orders").is_array()) {
    count = static_cast<long long>(field(c.ai2, "pending_orders").size());
  }
  card.entry = hybrid_pending_entry_text(hybrid_execution_label(c.execution), count, executor_plan);
  card.tp = "按总持仓手数动态计算TP";
  card.sl = fmt::format("结构失效下 {} / 上 {}", text_or(field(plan, "invalidation_below"), "-"),
                        text_or(field(plan, "invalidation_above"), "-"));
  card.rr = "由AI3按完整阶梯风险校验";
}

CardView hybrid_card(const HybridCycleView& c, const Json& state, double next_at, double now) {
  static const std::map<std::string, std::pair<std::string, std::string>> regimes = {
      {"TREND", {"趋势", "#60a5fa"}}, {"RANGE", {"震荡", "#4ade80"}}, {"TRANSITION", {"转换观察", "#f1c66d"}},
      {"EXTREME_RISK", {"极端风险", "#f87171"}}, {"DIRECTIONAL_RISK", {"单边风险观察", "#f87171"}}};
  CardView card;
  auto regime_it = regimes.find(c.regime);
  card.direction = "◆ 市场状态：" + (regime_it != regimes.end() ? regime_it->second.first : c.regime);
  card.direction_colour = regime_it != regimes.end() ? regime_it->second.second : "#f1c66d";
  card.confidence = fmt::format("市场信心 {}%（{}）", c.confidence, text_or(field(c.display, "source"), "市场状态"));
  hybrid_plan_lines(card, c, field(state, "executor_martingale_plan"));
  if (auto minutes = present(first_present(c.ai2, {"expires_minutes", "duration_minutes"}))) {
    card.validity = "有效 " + *minutes + " 分钟";
  } else if (next_at > 0) {
    card.validity = next_action_text(next_at, now);
  } else {
    card.validity = "等待首次分析";
  }
  Json source;
  if (!c.ai1.empty()) {
    source = c.ai1;
  } else if (!c.classifier.empty()) {
    source = Json{{"regime", c.regime}, {"summary", field(c.classifier, "reason")}};
  }
  if (!source.is_null()) {
    auto [text, colour] = day_forecast_text(source);
    card.forecast = "今日剩余走势：" + text;
    card.forecast_colour = colour;
  } else {
    card.forecast = "今日剩余走势：等待首次分析";
    card.forecast_colour = "#f1c66d";
  }
  return card;
}

std::string hybrid_detail_text(const HybridActivity& a, const std::string& mode_text, const Json& result) {
  std::string detail = a.any() ? fmt::format("混合模式已提交并保护 {} 个持仓 / {} 个挂单", a.positions, a.orders)
                               : "混合模式当前阶段：" + mode_text;
  const long long async_count = whole0(field(result, "async_plan_count"));
  const Json& plan_results = field(result, "plan_results");
  const Json& rejections = field(result, "async_plan_rejections");
  const bool has_results = plan_results.is_array() && !plan_results.empty();
  const bool has_rejections = rejections.is_array() && !rejections.empty();
  if (async_count > 0 || has_results || has_rejections) {
    detail += fmt::format("；本轮附属计划 {} 项", async_count);
    if (has_results) {
      long long executed = 0, failed = 0;
      for (const Json& item : plan_results) {
        if (!item.is_object()) continue;
        (foundation::is_json_true(field(item, "executed")) ? executed : failed) += 1;
      }
      detail += fmt::format("，已确认 {}，失败 {}", executed, failed);
    }
    if (has_rejections) detail += fmt::format("，拒绝 {}", rejections.size());
  }
  return detail;
}

std::string hybrid_reason_text(const Json& state, const HybridCycleView& c) {
  const Json route = as_map(field(c.result, "strategy_route"));
  const std::string strategy_state =
      text_or(field(c.result, "strategy_state"), to_trimmed_text(field(c.runtime, "strategy_state")));
  std::vector<std::string> reasons;
  if (const Json& list = field(route, "reasons"); list.is_array()) {
    for (std::size_t i = 0; i < list.size() && i < 2; ++i) reasons.push_back(to_text(list[i]));
  }
  std::string reason = text_or(field(state, "message"), "等待混合模式分析");
  reason += fmt::format("｜路由状态 {} / 首选 {}", strategy_state, text_or(field(route, "preferred_execution"), "WAIT"));
  if (!reasons.empty()) reason += "｜" + foundation::join(reasons, "；");
  const Json& rejections = field(c.result, "async_plan_rejections");
  if (rejections.is_array() && !rejections.empty()) {
    std::vector<std::string> texts;
    for (const Json& item : rejections) {
      if (texts.size() == 2) break;
      if (auto text = present(field(item, "reason"))) texts.push_back(*text);
    }
    if (!texts.empty()) reason += "｜附属计划未执行：" + foundation::join(texts, "；");
  }
  return reason;
}

}  // namespace

PassView hybrid_pass(const PassInput& in) {
  const Json& state = in.state;
  const HybridCycleView cycle = read_hybrid_cycle(state);
  const HybridActivity activity = hybrid_activity(state, in.bridge_account);
  const bool enabled = foundation::is_json_true(field(state, "enabled"));
  PassView view;
  view.smart_on = enabled;
  view.vars["mt5"] = "混合执行 · " + in.config->trading_symbol;
  view.vars["bridge"] = activity.is_online ? "在线" : "离线";
  const std::string mode_text = mode_label(to_trimmed_text(field(state, "mode")));
  view.vars["mode"] = mode_text;
  view.vars["pnl"] =
      activity.is_online ? money(hybrid_owned_floating_profit(activity.account)) + " " + activity.currency : "-";
  view.vars["day_pnl"] = hybrid_realized_text(state, activity);
  view.vars["counts"] = activity.is_online ? fmt::format("{} / {}", activity.positions, activity.orders) : "-";
  view.vars["decision"] = hybrid_execution_label(cycle.effective) + " / " + cycle.confidence + "%";
  // No countdown to an analysis that an engine switched off will not run.
  const double next_at = enabled ? finite_or(field(state, "next_analysis_at"), 0) : 0.0;
  set_card(view, hybrid_card(cycle, state, next_at, in.now));
  view.vars["until"] =
      activity.any() ? fmt::format("{}项受保护活动", activity.positions + activity.orders) : "等待有效策略";
  view.vars["next"] = next_action_text(next_at, in.now);
  view.vars["trade_detail"] = hybrid_detail_text(activity, mode_text, cycle.result);
  const std::string reason = hybrid_reason_text(state, cycle);
  view.vars["trade_reason"] = reason;
  view.vars["message"] = reason;
  return view;
}

}  // namespace qv::shell
