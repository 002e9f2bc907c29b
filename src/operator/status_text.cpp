/*
 * Turns engine state held as JSON into the Chinese text, colours and button looks of an operator's
 * status display. Four pass builders, one for each pairing of MT5 or exchange with martingale or
 * trader mode, read a PassInput, choose fallbacks for missing fields and fill a PassView. They
 * hand the plan to expected_decision, which fills the card through martingale_card or trader_card.
 * Both martingale passes share one step for the decision, card and next time, so their own
 * overrides must come after it. The static data here is constant lookup tables. The last two
 * functions return timing decisions instead of display text.
 */
#include "operator/status_text.h"

#include <algorithm>
#include <functional>
#include <array>
#include <cmath>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "foundation/clock.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "operator/status_text_parts.h"
#include "venues/exchange_display.h"

namespace qv::shell {

using foundation::field;
using foundation::finite_or;
using foundation::to_text;
using foundation::to_trimmed_text;

using namespace status_parts;

// Shows the two largest useful units and drops the rest: 3725 gives 1小时2分 without its 5 seconds,
// and 125 gives 2分5秒. Fractions are truncated.
std::string duration_text(std::optional<double> seconds) {
  long long total = 0;
  // A missing, NaN, infinite, zero or negative value stays at 0 and prints as 0秒. The finite check
  // has to come before the cast, because converting NaN or infinity to an integer is undefined
  // behaviour.
  if (seconds && std::isfinite(*seconds) && *seconds > 0) total = static_cast<long long>(*seconds);
  const long long hours = total / 3600;
  const long long minutes = total % 3600 / 60;
  const long long rest = total % 60;
  if (hours > 0) return fmt::format("{}小时{}分", hours, minutes);
  if (minutes > 0) return fmt::format("{}分{}秒", minutes, rest);
  return fmt::format("{}秒", rest);
}

// A timestamp that is zero, negative or not finite means that no time is set, which is why callers
// can pass 0 for an absent field and get the waiting text.
std::string next_action_text(double timestamp, double now) {
  if (!std::isfinite(timestamp) || timestamp <= 0) return "等待触发";
  // A time already past is clamped, so an overdue action reads as 0 seconds away while its clock
  // time is still shown.
  const double left = std::max(0.0, timestamp - now);
  return fmt::format("{}后（{}）", duration_text(std::floor(left)), local_clock(timestamp));
}

std::string money_text(double value) {
  std::string text = fmt::format("{:.2f}", value);
  // Rounding can leave a signed zero: -0.004 formats as -0.00, which would look like a loss. The
  // comparison is made on the text because the value itself is not zero.
  return text == "-0.00" ? "0.00" : text;
}

// Builds the sentence that refuses a mode change while trades are open. An empty symbol drops the
// location part, and negative counts are shown as 0.
std::string mode_switch_refusal(const std::string& engine, const std::string& symbol, long long positions,
                                long long orders) {
  const std::string where = symbol.empty() ? std::string() : "在 " + symbol + " 上";
  return fmt::format("{}{}仍有{}个持仓、{}个挂单，不能切换模式；请先结束这些交易", engine, where,
                     std::max(0LL, positions), std::max(0LL, orders));
}

// The counterpart of mode_switch_refusal for a ladder, where no counts are given. With unconfirmed
// set, the text adds that the exchange cannot confirm the state at the moment.
std::string mode_switch_ladder_refusal(const std::string& engine, const std::string& symbol, bool unconfirmed) {
  const std::string where = symbol.empty() ? std::string() : "在 " + symbol + " 上";
  return fmt::format("{}{}仍有未结束的挂单梯队{}，不能切换模式；请先结束这些交易", engine, where,
                     unconfirmed ? "（交易所当前无法确认）" : "");
}

// An empty venue selects the MT5 wording; otherwise the venue name is placed in the sentence as
// passed, so the caller supplies the display form.
std::string close_dialog_note(const std::string& venue) {
  if (venue.empty()) return "完全退出只停止 Quorvantis 总控，不会自动关闭 MT5 或处理持仓。";
  return fmt::format("完全退出只停止 Quorvantis 总控，不会平掉{}上的持仓或撤销挂单。", venue);
}

std::string venue_display_name(const std::string& exchange) {
  // Trimming and lowering first makes the comparison below independent of how the code was typed.
  // Other codes are then shown in capitals, so " abc " becomes ABC.
  const std::string code = foundation::ascii_lower(foundation::trim(exchange));
  if (code == "binance") return "Binance";
  return foundation::ascii_upper(code);
}

std::string exchange_ladder_mode_label(const std::string& code) {
  // The shared label for this code speaks of a bridge, which does not fit an exchange, so it is
  // replaced here before the common table is asked.
  return code == "BRIDGE_WAIT" ? "等待交易所数据" : mode_label(code);
}

// Looks the code up exactly, with case significant. A code without an entry is still shown, with
// its underscores turned into spaces: NEW_STATE becomes NEW STATE, and an empty code stays empty.
std::string mode_label(const std::string& code) {
  static const std::map<std::string, std::string> labels = {
      {"IDLE", "等待操作"}, {"ANALYZING", "分析中"}, {"ANALYSIS_ONLY", "只看分析"},
      {"TRADING", "交易运行中"}, {"WAITING", "等待机会"}, {"ENTRY_PENDING", "等待挂单成交"},
      {"ENTRY_SYNC", "同步挂单中"}, {"POSITION_OPEN", "持仓管理中"},
      {"MONITORING_POSITION", "监控已有持仓"}, {"WAITING_EXIT", "等待安全退出"},
      {"CLOSING", "正在平仓撤单"}, {"EXITING", "正在退出"}, {"SAFETY_LOCK", "安全锁定"},
      {"BRIDGE_WAIT", "等待桥接"}, {"CONFIG_WAIT", "等待修正设置"},
      {"AI_SERVICE_WAIT", "AI服务自动重试"}, {"ERROR_WAIT", "系统自动恢复"},
      {"PLAN_REJECTED", "计划未执行"}, {"PLAN_VALIDATING", "校验并提交挂单"},
      {"HYBRID_AI1_ANALYZING", "AI1市场分析中"}, {"HYBRID_AI2_REVIEWING", "AI2决策复核中"},
      {"HYBRID_AI3_REVIEWING", "AI3风险审核中"}, {"HYBRID_SUBMITTING", "正在校验并提交计划"},
      {"HYBRID_EXECUTING", "混合计划执行中"}, {"HYBRID_EXECUTION_FAILED", "计划提交失败，等待重试"},
      {"HYBRID_AI_SERVICE_WAIT", "AI服务等待重试"}, {"HYBRID_ANALYSIS_ONLY", "混合模式只看分析"},
      {"SCALP_CONFIRMATION_WAIT", "候选区确认中"}, {"FREQUENCY_WAIT", "交易频率等待"},
      {"ACCOUNT_SYNC_WAIT", "等待账户同步"}, {"SESSION_WAIT", "时间过滤等待"},
      {"OUT_OF_SESSION", "交易时段外"}, {"WEEKEND_LOCK", "周末休市"},
      {"OBSERVING", "退出后观察中"}, {"DATA_STALE", "行情数据过期"},
      {"PAUSED", "已暂停"}, {"AI_PENDING_WAIT", "AI挂单暂停新单"},
      {"AI_PENDING_MONITORING", "AI挂单监控中"}, {"AI_PENDING_ACTIVE", "AI挂单运行中"},
      {"HYBRID_SYNC_WAIT", "等待混合订单同步"}, {"MONITORING_ORDER", "监控挂单中"},
      {"EXTERNAL_POSITION_WAIT", "等待非本软件持仓清空"}, {"EXTERNAL_ORDER_WAIT", "等待非本软件挂单清空"},
      {"SAFETY_WAIT", "风控等待"}, {"EXIT_SYNC", "同步退出结果"},
      {"HYBRID_MONITOR_WAIT", "混合持仓监控等待"}, {"HYBRID_ANALYZING", "混合模式分析中"},
      {"HYBRID_WAIT", "混合模式等待"}};
  auto it = labels.find(code);
  if (it != labels.end()) return it->second;
  return foundation::replace_all(code, "_", " ");
}

// Picks the first usable text: the trimmed value, then the fallback, then a general notice. Null
// and whitespace-only values count as empty, so the result is blank only if the fallback itself is
// made of blanks.
std::string visible_text(const Json& value, const std::string& fallback) {
  std::string text = value.is_null() ? "" : to_trimmed_text(value);
  if (!text.empty()) return text;
  return fallback.empty() ? "暂无最新AI输出" : fallback;
}

// Rewrites messages worded for MT5 so that they fit an exchange. The phrases are applied one after
// another to the same string, so each entry sees the results of the earlier ones, and new entries
// must be placed with that in mind.
std::string exchange_ladder_wording(const std::string& text, const std::string& venue_in,
                                    const std::string& currency) {
  // With no venue name known, the generic word for an exchange fills the placeholder, so the
  // sentence still reads whole.
  const std::string venue = venue_in.empty() ? std::string("交易所") : venue_in;
  // Longest phrases first: a general word must not break a phrase of its own.
  static const std::vector<std::pair<std::string, std::string>> phrases = {
      {"（MT5保持开启）", ""},
      {"；MT5保持开启，", "，"},
      {"；MT5将保持开启", ""},
      {"，MT5保持开启", ""},
      {"；MT5保持当前状态", ""},
      {"EA及用户手动订单", "非本软件订单"},  // no EA runs at an exchange
      {"MT5保持开启", "{venue}挂单保持"},
      {"不会打开MT5或交易", "不会交易"},
      {"且不打开MT5", "且不下单"},
      {"但MT5保持关闭", "但暂不挂单"},
      {"MT5登录账户", "{venue}账户"},
      {"MT5桥接", "{venue}接口"},
      {"送达桥接", "送达{venue}"},
      {"桥接", "{venue}接口"},
      {"经纪商", "{venue}"},
      {"MT5", "{venue}"},
  };
  std::string out = text;
  for (const auto& [from, to] : phrases) {
    // The inner call fills the placeholder before the phrase is swapped in. Order matters here: if
    // the bare MT5 entry ran first, "MT5桥接" would become the venue name followed by "桥接", and the
    // later entry would then add the name a second time.
    out = foundation::replace_all(out, from, foundation::replace_all(to, "{venue}", venue));
  }
  // Messages may carry USC as their unit. It is exchanged for the account's currency, and left
  // alone when that currency is unknown or is USC itself.
  if (!currency.empty() && currency != "USC") out = foundation::replace_all(out, "USC", currency);
  return out;
}

// Returns the forecast line and its colour. The direction comes from the first source that gives
// one: the forecast or the plain direction field, then the scenario probabilities, then the
// regime. Later sources are tried only while the direction is still empty.
std::pair<std::string, std::string> day_forecast_text(const Json& ai1_in) {
  static const std::map<std::string, std::string> directions = {
      {"BULLISH", "看涨"}, {"BEARISH", "看跌"}, {"LONG", "看涨"}, {"SHORT", "看跌"},
      {"NEUTRAL", "中性"}, {"PAUSE_EA", "暂停观察"}, {"ALLOW_EA", "允许运行"},
      {"SAFE_EXIT", "安全退出"}};
  static const std::map<std::string, std::string> regimes = {
      {"TREND", "趋势"}, {"RANGE", "震荡"}, {"TRANSITION", "转换观察"}, {"EXTREME_RISK", "暂停观察"}};
  const Json ai1 = as_map(ai1_in);
  std::string direction, reason;
  Json confidence;
  const Json& forecast = field(ai1, "remaining_day_forecast");
  // Starts as null, and the is_object tests below rely on that: null means no forecast was
  // supplied, while an empty object means one was supplied but could not be used.
  Json forecast_map;
  if (forecast.is_object()) {
    forecast_map = forecast;
  } else if (forecast.is_string() && !to_trimmed_text(forecast).empty()) {
    // The forecast can also arrive as JSON inside a string. A parse failure is swallowed on
    // purpose of display: the map then becomes an empty object, the direction stays empty, and
    // control moves on to the scenario probabilities without reading remaining_day_direction.
    try {
      Json parsed = foundation::parse_json(forecast.get<std::string>());
      if (parsed.is_object()) forecast_map = parsed;
    } catch (const std::exception&) {
    }
    if (!forecast_map.is_object()) forecast_map = Json::object();
  }
  if (forecast_map.is_object()) {
    direction = to_trimmed_text(field(forecast_map, "direction"));
    reason = to_trimmed_text(field(forecast_map, "reason"));
    confidence = field(forecast_map, "confidence");
  } else {
    direction = to_trimmed_text(field(ai1, "remaining_day_direction"));
  }
  // Known codes are translated regardless of case. Anything else is kept as it stands, so a
  // direction already written in Chinese passes through.
  if (auto it = directions.find(foundation::to_upper(direction)); it != directions.end()) {
    direction = it->second;
  }
  if (direction.empty()) {
    const Json& scenarios = field(ai1, "scenario_probabilities");
    auto pct = [&](const char* key) {
      // Probabilities are accepted both as fractions and as percentages. Values from 0 to 1 are
      // scaled, so 0.6 becomes 60 and 1 becomes 100, while 60 stays 60. A missing value counts as
      // 0.
      double v = finite_or(field(scenarios, key), 0.0);
      return v >= 0 && v <= 1 ? v * 100 : v;
    };
    const double bull = pct("bullish_continuation_probability");
    const double bear = pct("bearish_continuation_probability");
    // At least one probability has to be above zero; otherwise two missing values would be
    // reported as a neutral market.
    if (std::max(bull, bear) > 0) {
      // One side must lead by at least 8 points to count as a direction. With 55 against 47 the
      // result is bullish; with 50 against 45 it is neutral, and the larger figure, 50, is still
      // shown as the confidence.
      direction = bull >= bear + 8 ? "看涨" : bear >= bull + 8 ? "看跌" : "中性";
      confidence = std::max(bull, bear);
      reason = text_or(field(ai1, "summary"), "基于当前多周期结构与情景概率，等待下一轮更新");
    }
  }
  if (direction.empty()) {
    // Last source: the regime gives a description of the market state rather than a direction. An
    // unknown regime leaves the direction empty, which leads to the waiting text below.
    auto it = regimes.find(upper(field(ai1, "regime")));
    if (it != regimes.end()) {
      direction = it->second;
      reason = text_or(field(ai1, "summary"),
                       text_or(field(ai1, "reason"), "已完成状态判断，等待最新结构更新"));
    }
  }
  if (direction.empty()) return {"等待AI1完成本轮多周期预测", "#8297b3"};
  std::string confidence_text;
  if (auto number = foundation::read_finite(confidence); number && present(confidence)) {
    // Rounds to a whole number. In the default rounding mode halves go to the even neighbour, so
    // 62.5 is shown as 62.
    confidence_text = fmt::format("（{}%）", static_cast<long long>(std::nearbyint(*number)));
  }
  static const std::map<std::string, std::string> defaults = {
      {"看涨", "多周期结构偏向上行，等待关键区确认"}, {"看跌", "多周期结构偏向下行，等待关键区确认"},
      {"中性", "多周期结构暂以区间震荡为主，等待边界确认"},
      {"暂停观察", "当前先暂停新挂单，等待最新行情复核"},
      {"安全退出", "当前保持安全退出，等待数据与结构重新确认"}};
  // Serves as a marker as well as a text: visible_text returns it when the reason is empty, and
  // the comparison that follows then swaps in a sentence suited to the direction. Both uses must
  // keep the same string.
  const std::string placeholder = "等待下一轮补充路径理由";
  reason = visible_text(Json(reason), placeholder);
  if (reason == placeholder) {
    // The defaults are keyed by the translated direction, not by the code. Directions without an
    // entry, such as 允许运行, get the general sentence.
    auto it = defaults.find(direction);
    reason = it != defaults.end() ? it->second : "已完成本轮分析，等待最新行情确认";
  }
  // A stray English "is" before a colon or semicolon reads badly in Chinese text.
  for (const char* mark : {";", "；", ":", "："}) {
    // The spaced forms come first so that the surrounding blanks go together with the word. If the
    // bare form ran first, " is:" would leave a blank in front of the colon.
    for (const char* form : {" is ", "is ", " is", "is", " IS ", "IS", " Is ", "Is"}) {
      reason = foundation::replace_all(reason, std::string(form) + mark, mark);
    }
  }
  // The cut is made after joining, so the limit of 360 covers the direction and the confidence as
  // well as the reason.
  std::string text = foundation::cp_cut(direction + confidence_text + "｜" + reason, 360);
  std::string colour = "#b8c7da";
  // The mixed paths contain the characters for both rise and fall, so they must be tested before
  // the single ones, or they would be coloured as a plain rise. The colour depends on the
  // direction alone, not on the reason text.
  if (contains(direction, "先跌后涨") || contains(direction, "先涨后跌")) colour = "#f1c66d";
  else if (contains(direction, "涨") || contains(direction, "多")) colour = "#4ade80";
  else if (contains(direction, "跌") || contains(direction, "空")) colour = "#fb7185";
  return {text, colour};
}

// An unknown mode is returned unchanged, so it stays visible on screen.
std::string trading_mode_label(const std::string& mode) {
  if (mode == "martingale") return "马丁模式";
  if (mode == "pure_ai") return "交易员模式";
  if (mode == "hybrid") return "混合模式";
  return mode;
}

// Steps through a cycle of three: martingale, pure_ai, hybrid, then martingale again. An unknown
// or empty mode also leads to martingale, so the cycle can be entered from any stored value.
std::string next_trading_mode(const std::string& mode) {
  if (mode == "martingale") return "pure_ai";
  if (mode == "pure_ai") return "hybrid";
  return "martingale";
}

// Joins the holding profile and the trade frequency. Unknown settings fall back to the labels of
// short and medium, so a bad configuration value does not leave a gap in the text.
std::string trader_profile_text(const foundation::Config& config) {
  static const std::map<std::string, std::string> profiles = {
      {"scalp", "短线"}, {"short", "中短线"}, {"swing", "中线"}, {"position", "长线"}};
  static const std::map<std::string, std::string> frequencies = {
      {"low", "低频"}, {"medium", "中频"}, {"high", "高频"}, {"every_analysis", "每次分析必下单"}};
  auto p = profiles.find(config.pure_ai_timeframe_profile);
  auto f = frequencies.find(config.pure_ai_trade_frequency.empty() ? "medium" : config.pure_ai_trade_frequency);
  return fmt::format("{} · {}", p != profiles.end() ? p->second : "中短线",
                     f != frequencies.end() ? f->second : "中频");
}

// The label words the opposite of the current state: while smart trading is enabled it reads as
// switching it off. The analysis-only button below states its current setting instead.
ButtonLook smart_trade_button_look(bool enabled) {
  if (enabled) return {"关闭智能交易", "#b83b52", "#cf4b63"};
  return {"开启智能交易", "#2563eb", "#3b82f6"};
}

ButtonLook analysis_only_button_look(bool enabled) {
  if (enabled) return {"只看分析：开启", "#0f766e", "#159486"};
  return {"只看分析：关闭", "#26384f", "#344b67"};
}

namespace {

// The martingale card: the AI's market environment for the ladder and the
// authorisation it gave.
void martingale_card(CardView& card, const Json& plan, const std::string& action, const Json& forecast,
                     double next_at, double now, const Json* martingale_state, const Json& martingale_ai1) {
  // A null pointer becomes an empty object, so the lookups below need no separate null test. The
  // copy has to outlive the references taken from it in this function.
  const Json state = martingale_state ? as_map(*martingale_state) : Json::object();
  const Json& decision = field(state, "latest_decision");
  const bool has_decision = decision.is_object() && !decision.empty();
  // The latest recorded decision outranks the plan's action; the plan is used only when no
  // decision has been recorded.
  const std::string m_action = has_decision ? upper(field(decision, "action")) : action;
  std::string environment = foundation::to_lower(
      to_trimmed_text(first_present(plan, {"martingale_environment", "regime", "cycle_position"})));
  static const std::map<std::string, std::string> environments = {
      {"trading_range", "震荡区间"}, {"normal_channel", "震荡通道"}, {"broad_channel", "宽幅震荡"},
      {"tight_channel", "窄幅震荡"}, {"trending_tr", "单边趋势"}, {"extreme_tr", "强单边"},
      {"spike", "快速单边"}, {"micro_channel", "微型单边"}, {"suitable", "震荡候选"},
      {"observe", "观察确认"}, {"unsafe", "单边风险"}};
  std::string label;
  if (auto it = environments.find(environment); it != environments.end()) {
    label = it->second;
  } else {
    // With no recognised environment the label is derived from the authorisation: permission to
    // run suggests a ranging market, a safe exit a one-sided one, and the remaining codes mean
    // watching.
    label = m_action == "ALLOW_EA" ? "震荡候选" : m_action == "SAFE_EXIT" ? "单边风险" : "观察确认";
  }
  card.direction = "◆ 马丁环境：" + label;
  // The colour is read back from the label text, so a new label needs one of these words to be
  // amber or red. Without them it is shown in green.
  card.direction_colour = contains(label, "观察") ? "#f1c66d" : contains(label, "单边") ? "#f87171" : "#4ade80";
  Json confidence = has_decision ? field(decision, "confidence") : Json();
  // The confidence follows the decision first and falls back to the plan when the decision carries
  // none.
  if (!present(confidence)) confidence = first_present(plan, {"confidence", "diagnosis_confidence"});
  auto number = foundation::read_finite(confidence);
  card.confidence = number ? fmt::format("信心 {}%", static_cast<long long>(std::nearbyint(*number))) : "信心 -";
  // This layout reuses the price fields of the card for other things: entry holds the environment,
  // tp the probability of a large trend, sl the time of the next analysis and rr the
  // authorisation. Code that reads the card has to check martingale_layout before treating these
  // as prices.
  card.entry = label;
  auto probability = foundation::read_finite(field(state, "large_trend_probability"));
  card.tp = probability ? fmt::format("{}%", static_cast<long long>(std::nearbyint(*probability))) : "-";
  card.sl = next_at > 0 ? next_action_text(next_at, now) : "等待复核";
  card.rr = m_action == "ALLOW_EA"    ? "允许运行"
            : m_action == "PAUSE_EA"  ? "暂停观察"
            : m_action == "SAFE_EXIT" ? "安全退出"
                                      : "等待分析";
  card.validity = next_at > 0 ? "失效/复核至 " + next_action_text(next_at, now) : "失效/复核时间：待定";
  Json source = present(forecast) || (forecast.is_object() && !forecast.empty()) ? forecast : Json();
  if (source.is_null()) {
    const Json& own = field(plan, "remaining_day_forecast");
    if (present(own) || (own.is_object() && !own.empty())) source = own;
  }
  // The last analysis is the final source. If that is null as well, the branch for plain text
  // below shows the waiting sentence in amber.
  if (source.is_null()) source = martingale_ai1;
  std::string text;
  if (source.is_object()) {
    auto [t, c] = day_forecast_text(source);
    text = t;
    card.forecast_colour = c;
  } else {
    text = visible_text(source, "当前等待AI1确认下一段走势");
    card.forecast_colour = "#f1c66d";
  }
  card.forecast = "今日剩余走势：" + text;
}

// The trader card: the plan's prices, its reward to risk and the forecast.
void trader_card(CardView& card, const Json& plan, const Json& forecast, double next_at, double now) {
  // Takes the first key that holds a value and shows it as supplied, without rounding. Two
  // spellings are accepted for each price, and a missing one becomes a dash.
  auto price = [&](std::initializer_list<const char*> keys) {
    const Json& value = first_present(plan, keys);
    return value.is_null() ? std::string("-") : to_trimmed_text(value);
  };
  card.entry = price({"entry_price", "entry"});
  card.tp = price({"take_profit_price", "take_profit"});
  card.sl = price({"stop_price", "stop_loss"});
  Json given;
  // A ratio supplied with the plan wins over a computed one. The first usable key ends the search,
  // and a bare dash counts as missing, so that a placeholder does not block the calculation.
  for (const char* key : {"reward_risk", "reward_risk_ratio", "rr"}) {
    const Json& value = field(plan, key);
    if (present(value) && to_trimmed_text(value) != "-") {
      given = value;
      break;
    }
  }
  if (!given.is_null()) {
    auto number = foundation::read_finite(given);
    // A numeric ratio is put into the common form, 2 becoming "2.00 : 1". Text that is not a
    // number is shown as it came.
    card.rr = number ? fmt::format("{:.2f} : 1", *number) : to_trimmed_text(given);
  } else {
    auto e = foundation::read_finite(first_present(plan, {"entry_price", "entry"}));
    auto t = foundation::read_finite(first_present(plan, {"take_profit_price", "take_profit"}));
    auto s = foundation::read_finite(first_present(plan, {"stop_price", "stop_loss"}));
    card.rr = "-";
    // Distances are absolute, so long and short plans share the formula: entry 100, target 110 and
    // stop 95 give 10 / 5, shown as "2.00 : 1". Equal entry and stop prices keep the dash, because
    // the division would have a zero divisor.
    if (e && t && s && std::fabs(*e - *s) > 0) {
      card.rr = fmt::format("{:.2f} : 1", std::fabs(*t - *e) / std::fabs(*e - *s));
    }
  }
  card.validity = next_at > 0 ? "有效至 " + next_action_text(next_at, now) : "有效期：等待下一轮复核";
  std::string text = present(forecast) ? to_trimmed_text(forecast)
                                       : text_or(field(plan, "remaining_day_forecast"),
                                                 text_or(field(plan, "reason"), "尚无最新预计走势"));
  text = visible_text(Json(text), "当前等待AI1/AI2确认下一段走势");
  card.forecast = "今日剩余走势：" + text;
  // The whole forecast text is searched here, reason included. The first match decides: mixed
  // paths come before a rise and a rise before a fall, so a text that mentions both 看涨 and 看跌 is
  // shown in green.
  if (contains(text, "先跌后涨") || contains(text, "先涨后跌")) card.forecast_colour = "#f1c66d";
  else if (contains(text, "看涨") || contains(text, "上涨") || contains(text, "做多")) card.forecast_colour = "#4ade80";
  else if (contains(text, "看跌") || contains(text, "下跌") || contains(text, "做空")) card.forecast_colour = "#fb7185";
  else card.forecast_colour = "#b8c7da";
}

}  // namespace

// Builds the card in two steps: the general heading from the plan, then the details from the
// helper for the layout. The martingale helper overwrites the heading and the confidence set here;
// the trader helper keeps them.
CardView expected_decision(const Json& plan_in, const Json& forecast, double next_at, double now,
                           const foundation::Config& config, std::optional<bool> in_session,
                           bool martingale, const Json* martingale_state, const Json& martingale_ai1) {
  CardView card;
  // Set before the early return below, so a card shown outside trading hours keeps the right
  // layout.
  card.martingale_layout = martingale;
  // Only a known "outside the session" blocks the card. When the session state is unknown, the
  // plan is shown as usual.
  if (config.time_constraints_enabled && in_session && !*in_session) {
    card.direction = "◆ 时间过滤中";
    card.direction_colour = "#b8c7da";
    card.validity = "下一交易时段恢复分析";
    card.forecast = "今日剩余走势：当前处于设置的时间过滤区间，不调用AI";
    card.forecast_colour = "#b8c7da";
    return card;
  }
  const Json plan = as_map(plan_in);
  const std::string action = upper(field(plan, "action"));
  std::string side = upper(field(plan, "side"));
  // A plan without a side gets it from its action. Actions other than the two entry plans count as
  // neutral, which also covers an empty plan.
  if (side.empty()) side = action == "PLAN_LONG" ? "LONG" : action == "PLAN_SHORT" ? "SHORT" : "NEUTRAL";
  if (side == "LONG") {
    card.direction = "▲ 看涨 / 做多";
    card.direction_colour = "#4ade80";
  } else if (side == "SHORT") {
    card.direction = "▼ 看跌 / 做空";
    card.direction_colour = "#f87171";
  } else if (side == "NEUTRAL") {
    card.direction = "◆ 中性 / 等待";
  } else {
    // An unfamiliar side is shown as its raw code. Like the neutral case, it leaves the heading
    // colour at the card's default.
    card.direction = side;
  }
  card.confidence = present(field(plan, "confidence"))
                        ? fmt::format("信心 {}%", to_trimmed_text(field(plan, "confidence")))
                        : "-";
  if (martingale) {
    martingale_card(card, plan, action, forecast, next_at, now, martingale_state, martingale_ai1);
  } else {
    trader_card(card, plan, forecast, next_at, now);
  }
  return card;
}

// The decision line, the card, the authorisation end and the next analysis of
// both martingale passes; they name the decision codes differently.
void martingale_decision_and_card(PassView& view, const Json& state, const PassInput& in,
                                  const foundation::Config& config,
                                  const std::function<std::string(const std::string&)>& label_of) {
  // The label function is used only for the text of the decision line. The card works from the raw
  // codes in the state, so a change of wording in either pass does not affect it.
  const Json& decision = field(state, "latest_decision");
  if (decision.is_object() && !decision.empty()) {
    const std::string label = label_of(to_trimmed_text(field(decision, "action")));
    view.vars["decision"] = fmt::format("{} / {}分钟 / {}%", label, to_text(field(decision, "duration_minutes")),
                                        to_text(field(decision, "confidence")));
  } else {
    view.vars["decision"] = "尚未分析";
  }
  // An absent or unusable time becomes 0, which the card and next_action_text both treat as not
  // scheduled.
  const double next_at = finite_or(field(state, "next_analysis_at"), 0);
  // The forecast argument is null on purpose: the card then turns to the plan and afterwards to
  // last_ai1. The state is passed by address and is read only during this call.
  set_card(view, expected_decision(as_map(field(state, "martingale_plan")), Json(), next_at, in.now, config,
                                   session_of(state), true, &state, field(state, "last_ai1")));
  view.vars["until"] = field(state, "trading_until").is_null() ? "-" : local_clock_of(field(state, "trading_until"));
  view.vars["next"] = next_action_text(next_at, in.now);
}

// Needs a non-null config in the input, since it is dereferenced at once. The shared step fills
// the decision, card and times; the rest of the work here is the account line, the ladder details
// and the message.
PassView mt5_martingale_pass(const PassInput& in) {
  const auto& config = *in.config;
  const Json& state = in.state;
  PassView view;
  const Json& account = field(state, "account");
  const bool is_online = online(account);
  const std::string currency = account.is_object() ? to_trimmed_text(field(account, "currency")) : "";
  view.smart_on = foundation::is_json_true(field(state, "smart_enabled"));
  view.vars["mt5"] = fmt::format("MT5 · {} · {}", config.trading_symbol,
                                 foundation::truthy(field(state, "mt5_open")) ? "已打开" : "已关闭");
  view.vars["bridge"] = is_online ? "在线" : "离线";
  // A running analysis hides the engine's mode, because both share one field and the analysis
  // takes precedence.
  view.vars["mode"] = foundation::truthy(field(state, "analysis_busy"))
                          ? "AI分析中"
                          : mode_label(to_trimmed_text(field(state, "mode")));
  // Profit and counts are shown only for an online account; otherwise a dash takes their place, so
  // old figures do not pass for current ones.
  view.vars["pnl"] = is_online ? money(finite_or(field(account, "floating_profit"), 0)) + " " + currency : "-";
  view.vars["counts"] = is_online ? fmt::format("{} / {}", whole0(field(account, "positions")),
                                                whole0(field(account, "orders")))
                                  : "-";
  // An empty setting counts as "ea". The result selects both the wording of the decision and the
  // kind of order details shown below.
  const bool ai_pending = (config.martingale_execution_mode.empty() ? "ea" : config.martingale_execution_mode) == "ai_pending";
  martingale_decision_and_card(view, state, in, config, [&](const std::string& code) -> std::string {
    if (code == "ALLOW_EA") return ai_pending ? "AI挂单计划就绪" : "允许EA运行";
    if (code == "PAUSE_EA") return ai_pending ? "等待下一轮分析" : "暂停EA";
    if (code == "SAFE_EXIT") return "安全退出";
    return code;
  });
  if (ai_pending) {
    const Json plan = as_map(field(state, "martingale_plan"));
    const Json sides = as_map(field(plan, "sides"));
    const Json ladder = as_map(field(account, "martingale_ai"));
    std::vector<std::string> segments;
    for (const char* side : {"LONG", "SHORT"}) {
      const std::string lower = side == std::string("LONG") ? "long" : "short";
      const long long filled = whole0(field(ladder, lower + "_positions"));
      const long long pending = whole0(field(ladder, lower + "_orders"));
      const Json& side_plan = field(sides, side);
      const bool has_plan = side_plan.is_object() && !side_plan.empty();
      // A side is left out only when it has no filled levels, no pending orders and no plan.
      // Levels that are still held therefore stay visible after their plan has gone.
      if (filled <= 0 && pending <= 0 && !has_plan) continue;
      std::string target = "-";
      const Json& targets = field(side_plan, "target_prices_by_filled_count");
      if (filled > 0 && targets.is_array() && !targets.empty()) {
        // The list is ordered by the number of filled levels, so the entry for n levels is at
        // index n - 1. More fills than entries use the last one: 5 fills with 3 targets select the
        // third. The tests above rule out zero fills and an empty list, so the index cannot drop
        // below 0.
        const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(filled), targets.size());
        target = to_text(targets[at - 1]);
      }
      segments.push_back(fmt::format("{} 成交{}层/挂单{}层，当前目标价{}，统一止损{} ", side, filled, pending,
                                     target, text_or(field(side_plan, "remote_stop"), "-")));
    }
    view.vars["trade_detail"] = segments.empty() ? "AI挂单模式：当前无AI马丁持仓和挂单" : foundation::join(segments, " | ");
  } else {
    view.vars["trade_detail"] = "马丁模式由EA管理具体订单";
  }
  const std::string message = visible_text(field(state, "message"), "马丁AI正在等待下一轮分析");
  view.vars["trade_reason"] = message;
  view.vars["message"] = message;
  // A currency mismatch replaces the engine's message, so it must run after that message is
  // stored. The message itself remains readable in trade_reason. Case is ignored, and an offline
  // account or an empty currency raises no notice.
  if (is_online && !currency.empty() && foundation::casefold(currency) != foundation::casefold(config.account_currency)) {
    view.vars["message"] = fmt::format("账户货币不一致：设置={}，MT5实际={}。安全阈值按MT5实际账户单位执行。",
                                       config.account_currency, currency);
  }
  view.dry_line = config.dry_run ? "当前为演练模式：不会真实平仓或关闭 MT5" : "真实执行模式";
  return view;
}

// Derives the venue name, currency and connection text from one state, for use by the pass below.
// Without an account object the name and currency keep their defaults, and the connection text is
// still worked out from the engine flags.
ExchangeLadderVenue exchange_ladder_venue(const Json& state) {
  ExchangeLadderVenue out;
  const Json& account = field(state, "account");
  if (account.is_object()) {
    out.venue = venue_display_name(to_trimmed_text(field(account, "server")));
    out.currency = to_trimmed_text(field(account, "currency"));
  }
  // Connected (the engine's `mt5_open`), the venue answers, is read for the
  // first time, or its reads fail (or outlast their bound); not connected, it
  // is connected by smart trading.
  if (online(account)) {
    out.reach = "API在线";
  } else if (foundation::truthy(field(state, "mt5_open"))) {
    // A positive timestamp shows that the account was read before, so the present failure is
    // described as temporary; without one, the first read is taken to be still under way.
    out.reach = whole0(field(account, "timestamp")) > 0 ? "暂时无法读取" : "读取中";
  } else {
    out.reach = foundation::is_json_true(field(state, "smart_enabled")) ? "连接中" : "未连接";
  }
  return out;
}

// Needs a non-null config, like the MT5 pass. It differs in how the connection is described and in
// running the engine's messages through exchange_ladder_wording.
PassView exchange_martingale_pass(const PassInput& in) {
  const auto& config = *in.config;
  const Json& state = in.state;
  PassView view;
  const Json& account = field(state, "account");
  const bool is_online = online(account);
  // The configured symbol comes first, then the one the engine reports, then a notice that none is
  // selected.
  std::string symbol = config.martingale_exchange_symbol;
  if (symbol.empty()) symbol = text_or(field(state, "exchange_symbol"), "未选择品种");
  const std::string currency = account.is_object() ? to_trimmed_text(field(account, "currency")) : "";
  view.smart_on = foundation::is_json_true(field(state, "smart_enabled"));
  view.vars["mt5"] = "交易所 · " + symbol;
  const ExchangeLadderVenue at = exchange_ladder_venue(state);
  view.vars["bridge"] = at.reach;
  const bool analysing = foundation::truthy(field(state, "analysis_busy"));
  view.vars["mode"] = analysing ? "AI分析中" : exchange_ladder_mode_label(to_trimmed_text(field(state, "mode")));
  view.vars["pnl"] = is_online ? money(finite_or(field(account, "floating_profit"), 0)) + " " + currency : "-";
  view.vars["counts"] = is_online ? fmt::format("{} / {}", whole0(field(account, "positions")),
                                                whole0(field(account, "orders")))
                                  : "-";
  martingale_decision_and_card(view, state, in, config, [](const std::string& code) -> std::string {
    return code == "ALLOW_EA" ? "允许运行" : code == "PAUSE_EA" ? "暂停观察" : code == "SAFE_EXIT" ? "安全退出" : code;
  });
  // A running analysis is the next one: its start time is past.
  if (analysing) view.vars["next"] = "正在分析";
  // The fallback is chosen before the rewording, so both the engine's message and the default pass
  // through the same phrase table.
  const std::string message = exchange_ladder_wording(
      visible_text(field(state, "message"), "交易所马丁正在等待下一轮分析"), at.venue, currency);
  view.vars["message"] = message;
  view.vars["trade_reason"] = message;
  // The count shown is the side's pending orders of the ladder view: for the
  // plan's sides, and for a side that holds ours before its plan is on record
  // (a submission still placing its levels).
  const Json sides = as_map(field(as_map(field(state, "martingale_plan")), "sides"));
  const Json ladder = as_map(field(account, "martingale_ai"));
  std::vector<std::string> segments;
  for (const char* side : {"LONG", "SHORT"}) {
    const std::string p = foundation::to_lower(side);
    // Held levels count only while the account is online, so a stale ladder view does not add a
    // side by itself. A side named in the plan is listed even when offline.
    const bool holds = is_online && (whole0(field(ladder, p + "_orders")) > 0 || whole0(field(ladder, p + "_positions")) > 0);
    if (!sides.contains(side) && !holds) continue;
    segments.push_back(fmt::format("{}挂单/持仓 {}层", side, whole0(field(ladder, p + "_orders"))));
  }
  view.vars["trade_detail"] = segments.empty() ? "当前无交易所马丁持仓和挂单 · " + symbol : foundation::join(segments, "；");
  return view;
}

// Needs a non-null config. The account is settled first, because the online flag, currency, profit
// and counts below all depend on that choice.
PassView mt5_trader_pass(const PassInput& in) {
  const auto& config = *in.config;
  const Json& state = in.state;
  PassView view;
  view.profile_visible = true;
  const Json plan = as_map(field(state, "last_plan"));
  // The engine keeps its last online account; a bridge read that shows the
  // bridge gone wins over it, or the panel would say online for good.
  Json account = field(state, "last_account");
  const Json& live = in.bridge_account;
  const bool live_read = live.is_object() && !live.empty();
  // The bridge's account is taken when the stored one is offline, or when an actual bridge read
  // reports offline. An empty read proves nothing and leaves a stored online account in place.
  if (!online(account) || (live_read && !online(live))) account = live;
  const bool is_online = online(account);
  view.smart_on = foundation::is_json_true(field(state, "enabled"));
  view.vars["mt5"] = is_online ? "MT5 · " + config.trading_symbol : "MT5 · " + config.trading_symbol + "（待连接）";
  view.vars["bridge"] = is_online ? "在线" : "离线";
  view.vars["mode"] = mode_label(to_trimmed_text(field(state, "mode")));
  const std::string currency = is_online ? to_trimmed_text(field(account, "currency")) : "";
  const Json trader = as_map(field(account, "pure_ai"));
  view.vars["pnl"] = is_online ? money(finite_or(field(trader, "floating_profit"), 0)) + " " + currency : "-";
  const Json detail = as_map(field(state, "display_status"));
  const std::string kind = to_trimmed_text(field(detail, "kind"));
  if (is_online) {
    long long positions = whole0(field(trader, "positions"));
    long long orders = whole0(field(trader, "orders"));
    // The display status can run ahead of the account figures, so the counts are raised to agree
    // with it. A status of position with a reported count of 0 is shown as 1, while larger counts
    // are kept.
    if (kind == "position") positions = std::max(1LL, positions);
    if (kind == "pending" || kind == "pending_sync") orders = std::max(1LL, orders);
    view.vars["counts"] = fmt::format("{} / {}", positions, orders);
  } else {
    view.vars["counts"] = "-";
  }
  view.vars["decision"] = plan_action_text(plan) + " / " + confidence_or_dash(plan) + "%";
  const double next_at = finite_or(field(state, "next_analysis_at"), 0);
  set_card(view, expected_decision(plan, field(plan, "remaining_day_forecast"), next_at, in.now, config,
                                   session_of(state)));
  view.vars["until"] = fmt::format("单笔最长{}分钟", config.pure_ai_maximum_holding_minutes);
  view.vars["next"] = next_action_text(next_at, in.now);
  view.vars["message"] = to_text(field(state, "message"));
  Json left = field(detail, "remaining_seconds");
  // A pending order or a position carries its remaining seconds; the time to the next analysis is
  // the fallback. If neither is a number, duration_text shows 0秒.
  if (!present(left)) left = field(detail, "next_seconds");
  const std::string remaining = duration_text(foundation::read_finite(left));
  auto shown = [&](const char* key) { return to_text(field(detail, key)); };
  if (kind == "pending" || kind == "pending_sync") {
    const std::string type = to_trimmed_text(field(detail, "entry_type"));
    // The two known order types are translated and another type is shown as its raw code.
    const std::string kind_text = type == "LIMIT" ? "限价挂单" : type == "STOP_MARKET" ? "突破Stop挂单" : type;
    view.vars["trade_detail"] = fmt::format("{} {} @ {} | SL {} | TP {} | {}后撤单{}", kind_text, shown("side"),
                                            shown("entry_price"), shown("stop_loss"), shown("take_profit"),
                                            remaining, kind == "pending_sync" ? " | 等待MT5同步确认" : "");
  } else if (kind == "position") {
    view.vars["trade_detail"] = fmt::format("持仓 {} @ {} | 现价 {} | SL {} | TP {} | 剩余{}", shown("side"),
                                            shown("entry_price"), shown("current_price"), shown("stop_loss"),
                                            shown("take_profit"), remaining);
  } else if (kind == "waiting") {
    view.vars["trade_detail"] = "等待入场机会 | 约" + remaining + "后重新分析";
  } else {
    view.vars["trade_detail"] = "当前无交易员模式持仓和挂单";
  }
  // The reason for the current status outranks the plan's own reason, and a waiting text closes
  // the chain.
  view.vars["trade_reason"] = text_or(field(detail, "reason"), text_or(field(plan, "reason"), "等待下一次分析"));
  return view;
}

// Works from the engine's cached balance, positions and orders. Unlike the MT5 pass, it does not
// blank the profit and counts when there is no client; a missing profit is shown as 0.00.
PassView exchange_trader_pass(const PassInput& in) {
  const auto& config = *in.config;
  const Json& state = in.state;
  PassView view;
  view.profile_visible = true;
  const Json plan = as_map(field(state, "last_plan"));
  const Json balance = as_map(field(state, "cached_balance"));
  // The currency comes from the balance, then from the settlement setting, and ends as a dash, so
  // the amounts below have a unit or a visible gap.
  const std::string currency = foundation::to_upper(
      text_or(field(balance, "currency"), text_or(field(state, "settlement_currency"), "-")));
  const std::string symbol = text_or(field(state, "symbol"), "未选择品种");
  const Json& positions = field(state, "cached_positions");
  const Json& orders = field(state, "cached_orders");
  // A cache that is missing or not an array counts as empty, which also sends the detail line
  // below past the position branch.
  const std::size_t position_count = positions.is_array() ? positions.size() : 0;
  const std::size_t order_count = orders.is_array() ? orders.size() : 0;
  view.smart_on = foundation::is_json_true(field(state, "enabled"));
  view.vars["mt5"] = "交易所 · " + symbol;
  view.vars["bridge"] = foundation::truthy(field(state, "has_client")) ? "API在线" : "未配置";
  view.vars["mode"] = mode_label(to_trimmed_text(field(state, "mode")));
  view.vars["pnl"] = money(finite_or(field(balance, "unrealized"), 0)) + " " + currency;
  view.vars["counts"] = fmt::format("{} / {}", position_count, order_count);
  view.vars["decision"] = plan_action_text(plan) + " / " + confidence_or_dash(plan) + "%";
  const double next_at = finite_or(field(state, "next_analysis_at"), 0);
  set_card(view, expected_decision(plan, field(plan, "remaining_day_forecast"), next_at, in.now, config,
                                   session_of(state)));
  // A missing balance is shown as a dash rather than 0.00, which would read as an empty account.
  const auto balance_value = present(field(balance, "balance"));
  view.vars["until"] = fmt::format("账户余额 {} {}", balance_value ? money(finite_or(field(balance, "balance"), 0)) : "-",
                                   currency);
  view.vars["next"] = next_action_text(next_at, in.now);
  view.vars["message"] = visible_text(field(state, "message"), "等待下一次分析");
  const Json& pending = field(state, "pending");
  // Open positions take precedence over a pending order, so the pending countdown appears only
  // when no position is cached.
  if (position_count > 0) {
    view.vars["trade_detail"] = venues::format_exchange_positions(positions, orders, symbol, currency);
  } else if (pending.is_object() && !pending.empty()) {
    const double expires = finite_or(field(pending, "expires_at"), 0);
    // The expiry is an absolute time, so the current time is subtracted. An order past its expiry
    // shows 0秒 left.
    view.vars["trade_detail"] = fmt::format("交易所挂单 {} | 剩余{}", symbol,
                                            duration_text(std::max(0.0, expires - in.now)));
  } else {
    view.vars["trade_detail"] = "当前无交易所持仓和挂单 | " + symbol;
  }
  std::string reason;
  // During an analysis, the reasons from the last plan and the last result come before the
  // engine's running message. In other modes, or when all of these are empty, the message is used.
  if (to_trimmed_text(field(state, "mode")) == "ANALYZING") {
    reason = to_trimmed_text(field(plan, "_execution_reason"));
    if (reason.empty()) reason = to_trimmed_text(field(plan, "reason"));
    if (reason.empty()) reason = to_trimmed_text(field(state, "last_result_message"));
  }
  if (reason.empty()) reason = to_trimmed_text(field(state, "message"));
  view.vars["trade_reason"] = visible_text(Json(reason), "等待下一次分析");
  return view;
}

// Returns the wait before the next refresh. During a close or a safe exit the fast rate of 250 ms
// applies, provided the caller allows it.
int rearm_delay_ms(bool fast_when_closing, const std::string& router_mode, const foundation::Config& config) {
  if (fast_when_closing && (router_mode == "CLOSING" || router_mode == "WAITING_EXIT")) return 250;
  // The setting has a floor of one second, so 0 or a negative value gives 1000 ms instead of a
  // refresh without pause; 5 gives 5000. The product is formed in long long before it is narrowed.
  return static_cast<int>(std::max<long long>(1, config.status_refresh_seconds) * 1000);
}

// Returns the trading day to examine, or nothing while a condition is unmet. It keeps no record of
// earlier answers, so repeated calls give the same day for as long as the conditions hold.
std::optional<std::string> ai3_review_day(const Ai3Inputs& in) {
  if (in.active_mode != "martingale") return std::nullopt;
  const double beijing = in.now + foundation::BEIJING;
  // The offset moves the time to Beijing, and whole hours modulo 24 give the hour of the day:
  // 490015 hours leave 7, which passes the limit of 6 below.
  const int hour = static_cast<int>(std::fmod(std::floor(beijing / 3600.0), 24.0));
  if (!in.smart_enabled || in.analysis_busy || hour < 6) return std::nullopt;
  // Zero or less means that no analysis has finished. After one has, 180 seconds must pass before
  // this function allows a run.
  if (in.analysis_completed_at <= 0 || in.now - in.analysis_completed_at < 180) return std::nullopt;
  // Keeps clear of the next analysis by 120 seconds. A scheduled time already past blocks as well,
  // since that analysis is due; an unset time of 0 does not block.
  if (in.next_analysis_at > 0 && in.next_analysis_at <= in.now + 120) return std::nullopt;
  // The previous trading day: the start of today's trading day minus one calendar day.
  const std::string day = foundation::trading_day_key(in.now - 86400);
  // Comparing the text puts days in calendar order as long as the keys are zero-padded with the
  // year first. Days before this limit are left out.
  if (day < "2026-07-13") return std::nullopt;
  return day;
}

}  // namespace qv::shell
