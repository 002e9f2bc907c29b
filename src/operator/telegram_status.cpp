/*
 * Lays out values that were gathered elsewhere as Chinese message texts and keeps no state between
 * calls. The status builders turn one input struct into a list of lines joined by newlines, while
 * the analysis builders put a heading over each JSON dump. Absent values mostly become a
 * placeholder or a fallback instead of an error, and codes without a label pass through unchanged.
 */
#include "operator/telegram_status.h"

#include <fmt/format.h>

#include <cmath>

#include "foundation/text.h"
#include "operator/status_text.h"

namespace qv::operator_ui {

namespace {

std::string on_off(bool flag) { return flag ? "开启" : "关闭"; }

std::string money(double value) { return shell::money_text(value); }

// The state as the window labels it, never its code.
std::string state_line(const std::string& mode) { return "状态：" + shell::mode_label(mode); }

// A missing time is laid out exactly like zero seconds.
std::string duration(const std::optional<double>& seconds) {
  return shell::duration_text(seconds.value_or(0.0));
}

std::string lines(const std::vector<std::string>& parts) { return foundation::join(parts, "\n"); }

// A map member as text, upper-cased; empty when missing or not a scalar text.
std::string upper_member(const Json& object, const char* key) {
  // A non-object, a missing key and a non-text value all give an empty string, which lets callers
  // chain several sources by testing empty().
  if (!object.is_object() || !object.contains(key)) return {};
  const Json& value = object[key];
  if (value.is_string()) return foundation::to_upper(foundation::trim(value.get<std::string>()));
  return {};
}

// Only null and an empty object bring in the fallback; an empty array, false or 0 is printed as it
// stands.
std::string json_block(const Json& value, const Json& fallback) {
  const Json& shown = (value.is_null() || (value.is_object() && value.empty())) ? fallback : value;
  return foundation::to_json_text(shown, foundation::kFileJson);
}

// Anything but an object yields an empty text, so the caller's heading then stands alone. Keys
// come out upper-cased in the order the object iterates them.
std::string last_ai_blocks(const Json& last_ai) {
  std::vector<std::string> blocks;
  if (last_ai.is_object()) {
    for (const auto& [key, value] : last_ai.items()) {
      blocks.push_back(foundation::to_upper(key) + "\n" +
                       foundation::to_json_text(value, foundation::kFileJson));
    }
  }
  return foundation::join(blocks, "\n\n");
}

}  // namespace

// Matching is exact and case-sensitive, so callers upper-case the code first. An unknown code is
// returned as it came and shows up raw in the message.
std::string regime_label(const std::string& code) {
  if (code == "TREND") return "趋势";
  if (code == "RANGE") return "震荡";
  if (code == "TRANSITION") return "转换观察";
  if (code == "EXTREME_RISK") return "极端风险";
  if (code == "DIRECTIONAL_RISK") return "单边风险观察";
  return code;
}

std::string execution_label(const std::string& code) {
  if (code == "TRADER") return "交易员策略";
  if (code == "MARTINGALE_SINGLE") return "单边马丁";
  if (code == "MARTINGALE_TWO_WAY") return "双边马丁";
  if (code == "WAIT") return "等待观察";
  return code;
}

std::string hybrid_status_text(const HybridTelegramStatus& in) {
  const bool online = in.account && in.account->online;
  // The regime comes from the first source that has one: display, result, the runtime value, then
  // TRANSITION. For example, with no regime in display and " range " in result, upper_member()
  // gives "RANGE" and the line reads 震荡. The runtime value is upper-cased but not trimmed.
  std::string regime = upper_member(in.display, "regime");
  if (regime.empty()) regime = upper_member(in.result, "regime");
  if (regime.empty()) regime = foundation::to_upper(in.runtime_regime);
  if (regime.empty()) regime = "TRANSITION";
  // The execution has a shorter chain than the regime: the display state is not consulted, and
  // WAIT is the last resort.
  std::string execution = upper_member(in.result, "execution");
  if (execution.empty()) execution = foundation::to_upper(in.runtime_execution);
  if (execution.empty()) execution = "WAIT";
  // Confidence may arrive as text or as a number, and both are shown without rounding: 72 and "72"
  // each print as 72%. An absent or null value keeps the dash. Text is taken out with get()
  // because dump() would put quotes around it.
  std::string confidence = "-";
  if (in.display.is_object() && in.display.contains("confidence") &&
      !in.display["confidence"].is_null()) {
    const Json& value = in.display["confidence"];
    confidence = value.is_string() ? value.get<std::string>() : value.dump();
  }
  // The account is optional, so the profit is read only when online is true, which implies an
  // account is present. Otherwise the line shows a zero amount, with the currency left empty if
  // there is no account at all.
  return lines({
      "模式：混合模式",
      "智能交易：" + on_off(in.enabled),
      std::string("桥接：") + (online ? "在线" : "状态暂时不可确认"),
      "持仓/挂单：" + std::to_string(in.positions) + " / " + std::to_string(in.orders),
      "浮盈亏：" + money(online ? in.account->floating_profit : 0.0) + " " +
          (in.account ? in.account->currency : std::string()),
      "行情状态：" + regime_label(regime) + " / 信心 " + confidence + "%",
      "当前执行：" + execution_label(execution),
      "今日剩余走势：" + (in.has_ai1 ? in.forecast : std::string("等待首次分析")),
      "下次分析：约" + duration(in.next_seconds),
      state_line(in.mode),
      "原因：" + in.message,
  });
}

std::string exchange_trader_status_text(const ExchangeTraderTelegramStatus& in) {
  // The currency is normalised once because it is used in three lines; " usdt " becomes "USDT" and
  // blank text becomes a dash.
  std::string currency = foundation::to_upper(foundation::trim(in.currency));
  if (currency.empty()) currency = "-";
  return lines({
      "模式：交易员模式 · 交易所",
      "账户：" + in.account_id,
      "品种：" + in.symbol,
      "结算币种：" + currency,
      "智能交易：" + on_off(in.enabled),
      std::string("API：") + (in.has_client ? "在线" : "未配置"),
      "持仓/挂单：" + std::to_string(in.positions) + " / " + std::to_string(in.orders),
      "Balance：" + (in.balance ? money(*in.balance) : std::string("-")) + " " + currency,
      "浮盈亏：" + money(in.unrealized) + " " + currency,
      "今日剩余走势：" + in.forecast,
      "下次动作：" + duration(in.next_seconds),
      state_line(in.mode),
      "原因：" + in.message,
  });
}

std::string mt5_trader_status_text(const Mt5TraderTelegramStatus& in) {
  std::vector<std::string> out = {
      "模式：交易员模式",
      "智能交易：" + on_off(in.enabled),
      std::string("桥接：") + (in.online ? "在线" : "离线"),
      "交易员模式持仓/挂单：" + std::to_string(in.positions) + " / " + std::to_string(in.orders),
      "浮盈亏：" + money(in.floating_profit) + " " + in.currency,
      "今日剩余走势：" + in.forecast,
  };
  const TraderDetail& d = in.detail;
  // The same remaining time serves all three branches below, which differ in what it counts down
  // to: cancelling the order, the longest holding time, or the next action.
  const std::string remaining = duration(d.remaining_seconds);
  // Prices in the detail are already text and go out unformatted. Any kind other than pending or
  // position takes the waiting branch, so an empty detail is still a valid input.
  if (d.kind == "pending") {
    out.push_back("挂单：" + d.side + " " + d.entry_type + " @ " + d.entry_price);
    out.push_back("止损/止盈：" + d.stop_loss + " / " + d.take_profit);
    out.push_back("剩余撤单时间：" + remaining);
  } else if (d.kind == "position") {
    out.push_back("持仓：" + d.side + " @ " + d.entry_price + "，现价" + d.current_price);
    out.push_back("止损/止盈：" + d.stop_loss + " / " + d.take_profit);
    out.push_back("剩余最长持仓：" + remaining);
  } else {
    out.push_back("当前：等待/空仓");
    out.push_back("下次动作约：" + remaining);
  }
  out.push_back(state_line(in.mode));
  out.push_back("原因：" + in.message);
  return lines(out);
}

std::string martingale_status_text(const MartingaleTelegramStatus& in) {
  const bool online = in.account && in.account->online;
  const std::string currency = in.account ? in.account->currency : std::string();
  std::vector<std::string> out = {"智能交易：" + on_off(in.smart_enabled)};
  // The presence of the exchange value selects the venue lines here and the label set for the mode
  // further down; the two choices have to stay in step.
  if (in.exchange) {
    const ExchangeLadderTelegramVenue& at = *in.exchange;
    std::vector<std::string> named;
    // Pointers avoid copying the strings, and their order puts the venue before the symbol. Empty
    // parts are left out so that no stray separator appears: an empty venue with symbol BTCUSDT
    // gives just "BTCUSDT", and two empty parts give a dash.
    for (const std::string* part : {&at.venue, &at.symbol}) {
      if (!part->empty()) named.push_back(*part);
    }
    out.push_back("交易所：" + (named.empty() ? std::string("-") : foundation::join(named, " · ")));
    out.push_back((at.venue.empty() ? std::string("交易所") : at.venue) + "连接：" + at.reach);
  } else {
    out.push_back(std::string("MT5：") + (in.mt5_open ? "已打开" : "已关闭"));
    out.push_back(online ? std::string("桥接：在线") : std::string("桥接：离线"));
  }
  // When offline the profit line is dropped entirely, unlike the hybrid text, which prints a zero
  // amount.
  if (online) out.push_back("浮盈亏：" + money(in.account->floating_profit) + " " + currency);
  // The balance comes from the curve record and not from the account, so it can still be shown
  // while the account is offline, though the currency is then blank if there is no account.
  out.push_back(in.last_balance ? "Balance：" + money(*in.last_balance) + " " + currency
                                : std::string("Balance：无曲线记录"));
  out.push_back("今日已实现：" + money(in.day_change) + " " + currency);
  out.push_back("曲线最大差值：" + money(in.day_gap) + " " + currency);
  out.push_back("今日剩余走势：" + in.forecast);
  out.push_back(in.exchange ? "状态：" + shell::exchange_ladder_mode_label(in.mode) : state_line(in.mode));
  out.push_back("消息：" + in.message);
  return lines(out);
}

std::string hybrid_analysis_text(const std::vector<Json>& ai) {
  static const char* const kLabels[] = {"AI1 市场研判", "AI2 执行计划", "AI3 风险复核",
                                        "AI4 生命周期管理"};
  const Json none = Json{{"状态", "尚无本轮输出"}};
  std::vector<std::string> blocks = {"当前模式：混合模式"};
  // Four blocks are written whatever the size of the input: missing outputs become null and so
  // take the fallback, and entries past the fourth are ignored. With two outputs, AI3 and AI4 show
  // the placeholder.
  for (std::size_t i = 0; i < 4; ++i) {
    blocks.push_back(std::string(kLabels[i]) + "\n" +
                     json_block(i < ai.size() ? ai[i] : Json(), none));
  }
  return foundation::join(blocks, "\n\n");
}

std::string exchange_trader_analysis_text(const std::string& account_id, const std::string& symbol,
                                          const Json& last_ai) {
  return "当前模式：交易员模式 · 交易所\n账户：" + account_id + "\n品种：" + symbol + "\n\n" +
         last_ai_blocks(last_ai);
}

std::string mt5_trader_analysis_text(const Json& last_ai) {
  return "当前模式：交易员模式\n\n" + last_ai_blocks(last_ai);
}

std::string martingale_analysis_text(const Json& ai1, const Json& ai2,
                                     double large_trend_probability, long long rising_count) {
  // The probability is taken as a percentage already and only rounded to a whole number, so 67.6
  // prints as 68%. The empty strings in the list become blank lines between the sections.
  return lines({
      "说明：OHLCV、ATR、枢轴和量能比由本地计算；真假突破、真假回调、量价有效性、显著区反应和情景概"
      "率由DeepSeek AI1综合研判。",
      "",
      "AI1（DeepSeek）市场研判",
      json_block(ai1, Json{{"状态", "尚无AI1分析"}}),
      "",
      "AI2（DeepSeek）控制决策",
      json_block(ai2, Json{{"状态", "尚无AI2判断"}}),
      "",
      "总控状态",
      "30分钟大单边概率：" + fmt::format("{:.0f}", large_trend_probability) + "%",
      "连续上升次数：" + std::to_string(rising_count),
  });
}

std::string telegram_curve_caption(double gap, std::size_t points) {
  return "Balance蓝线 / Equity红线\n最大差值：" + money(gap) + "\n数据点：" +
         std::to_string(points);
}

}  // namespace qv::operator_ui
