#include "rules/scalp_execution.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/clock.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/frequency.h"
#include "rules/scalp_execution_parts.h"
#include "venues/market_features.h"

namespace qv::rules {

using foundation::field;

namespace scalp_parts {

double num(const Json& object, const char* key, double fallback) {
  return foundation::finite_or(field(object, key), fallback);
}

double largest(std::initializer_list<double> values) { return std::max(values); }

std::string code_text(const Json& value) {
  return foundation::to_upper(foundation::to_trimmed_text(value));
}

// The first value that is given (not null, not blank text), else null.
const Json& first_given(std::initializer_list<const Json*> values) {
  static const Json kNull;
  for (const Json* value : values) {
    if (value->is_null()) continue;
    if (value->is_string() && foundation::trim(value->get_ref<const std::string&>()).empty())
      continue;
    return *value;
  }
  return kNull;
}

double live_noise(double tick, double spread, double atr, double price) {
  return largest({8.0 * tick, 2.5 * spread, 0.035 * atr, std::fabs(price) * 0.00001});
}

bool is_side(const std::string& side) { return side == "LONG" || side == "SHORT"; }

}  // namespace scalp_parts

using namespace scalp_parts;

namespace {

const Json& m1_bars(const Json& market) { return venues::frame_bars(market, "m1"); }

double tick_of(const Json& market) {
  const Json& rules = field(market, "symbol_rules");
  for (double tick : {num(rules, "tick_size"), num(rules, "point"), num(market, "tick_size")}) {
    if (tick > 0.0) return tick;
  }
  return 0.0;
}

double mean_bar_range(const std::vector<M1Bar>& rows, std::size_t last, bool positive_only) {
  double sum = 0.0;
  int count = 0;
  const std::size_t from = rows.size() > last ? rows.size() - last : 0;
  for (std::size_t i = from; i < rows.size(); ++i) {
    const double range = rows[i].high - rows[i].low;
    if (positive_only && !(range > 0.0)) continue;
    sum += range;
    ++count;
  }
  return count > 0 ? sum / count : 0.0;
}

// A plain-number plan value: missing, null, zero or unreadable give `fallback`.
double plain_or(const Json& value, double fallback) {
  const auto x = foundation::read_finite(value);
  return (!x || *x == 0.0) ? fallback : *x;
}

bool all_true(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (!foundation::is_json_true(field(object, key))) return false;
  }
  return true;
}

bool reversal_flags(const Json& raw) {
  return all_true(field(raw, "countertrend_reversal"),
                  {"confirmed", "structure_break_confirmed", "retest_or_reclaim_confirmed",
                   "fresh_price_action_or_order_flow_confirmation"});
}

bool breakout_confirmed(const Json& raw, double minimum_confidence, double maximum_false_risk) {
  const Json& breakout = field(raw, "breakout_confirmation");
  if (!all_true(breakout, {"pre_breakout_compression_confirmed", "directional_order_flow_confirmed",
                           "trigger_beyond_structure_and_noise"})) {
    return false;
  }
  const double confidence = foundation::finite_or(field(breakout, "confirmation_confidence"), 0.0);
  // A false-breakout risk of 0 is no estimate: it counts as certain.
  const double false_risk = plain_or(field(breakout, "false_breakout_risk_pct"), 100.0);
  return confidence >= minimum_confidence && false_risk <= maximum_false_risk;
}

// The opposing zone the AI itself named, near the price.
bool inside_opposing_zone(const Json& raw, bool is_long, double price, double buffer) {
  for (const char* list_key : {"key_zones", "intraday_key_notes"}) {
    const Json& zones = field(raw, list_key);
    if (!zones.is_array()) continue;
    for (const Json& zone : zones) {
      if (!zone.is_object()) continue;
      const auto low = foundation::read_finite(field(zone, "zone_low"));
      const auto high = foundation::read_finite(field(zone, "zone_high"));
      if (!low || !high) continue;
      const std::string label =
          foundation::to_lower(foundation::to_text(field(zone, "type")) + " " +
                               foundation::to_text(field(zone, "reason")));
      const bool opposing =
          is_long
              ? (foundation::contains(label, "resistance") || foundation::contains(label, "阻力"))
              : (foundation::contains(label, "support") || foundation::contains(label, "支撑"));
      if (opposing && price >= *low - buffer && price <= *high + buffer) return true;
    }
  }
  return false;
}

constexpr const char* kNoQuote = "报价缺少有效的买价或卖价，无法确认点差，暂不市价入场";
constexpr const char* kAgainstImpulse =
    "最近三根M1仍在向计划反方向位移，尚无完成的扫流动性、结构破坏与收复确认";
constexpr const char* kChase = "最近M1顺势位移已扩展到十根K线区间边缘，市价入场属于追逐已消耗行情";
constexpr const char* kOpposingZone =
    "价格已随短时冲量进入AI标注的对手方结构区，必须等待回抽或真实突破接受，不能市价追入";

constexpr const char* kBlockedText =
    "上一笔同方向交易几乎没有有利波动便亏损；当前仍在同一区域，禁止重复原入场。等待价格到达明显不同"
    "的位置或形成新的突破接受。";
constexpr const char* kReleasedEvidenceText =
    "当前已出现完整的新突破接受或扫流动性后收复证据，可独立评估；不得因上一笔亏损机械反向。";
constexpr const char* kReleasedLocationText =
    "价格已离开上一失败入场区域，可按当前全新证据独立判断；不得因上一笔亏损机械反向。";

Json neutral_failure_guard(const std::string& side) {
  return Json{{"status", "neutral"}, {"side", side}, {"hard_safety_unchanged", true}};
}

std::string general_number(double x) { return fmt::format("{:g}", x); }

}  // namespace

ScalpMarketMetrics scalp_market_metrics(const Json& market) {
  ScalpMarketMetrics m;
  const auto bid = foundation::read_finite(field(market, "bid"));
  const auto ask = foundation::read_finite(field(market, "ask"));
  if (bid && ask && *bid > 0.0 && *ask > 0.0) {
    m.spread = std::fabs(*ask - *bid);
    m.quote_available = true;
  }
  double atr = num(field(field(market, "timeframe_features"), "m1"), "atr14");
  if (!(atr > 0.0)) atr = venues::atr(venues::read_feature_bars(m1_bars(market), "m1", venues::UnreadableBar::skip));
  m.atr_m1 = std::max(0.0, atr);
  m.tick_size = tick_of(market);
  return m;
}

double scalp_minimum_price_distance(const Json& market, double current_price, double atr_m1,
                                    double tick_size) {
  const Json& rules = field(market, "symbol_rules");
  double point = num(rules, "point");
  if (!(point > 0.0)) point = tick_size;
  const long long levels = std::max(foundation::whole_or(field(rules, "stops_level_points"), 0),
                                    foundation::whole_or(field(rules, "freeze_level_points"), 0));
  const double unit = tick_size > 0.0 ? tick_size : point;
  const double broker = std::max(static_cast<double>(levels) * point, 2.0 * unit);
  const double recent = mean_bar_range(_m1_rows(market, 5), 5, true) * 2.0 / 3.0;
  return largest(
      {broker, 8.0 * tick_size, recent, 0.2 * atr_m1, std::fabs(current_price) * 0.00001});
}

std::vector<M1Bar> _m1_rows(const Json& market, int limit) {
  std::vector<M1Bar> rows;
  const Json& bars = m1_bars(market);
  if (!bars.is_array()) return rows;
  const std::size_t count = static_cast<std::size_t>(std::max(1, limit));
  const std::size_t start = bars.size() > count ? bars.size() - count : 0;
  for (std::size_t i = start; i < bars.size(); ++i) {
    const Json& bar = bars[i];
    if (!bar.is_object()) continue;
    const auto open = foundation::read_finite(field(bar, "open"));
    const auto high = foundation::read_finite(field(bar, "high"));
    const auto low = foundation::read_finite(field(bar, "low"));
    const auto close = foundation::read_finite(field(bar, "close"));
    if (!open || !high || !low || !close) continue;
    if (*high < *low || !(*open > 0.0 && *high > 0.0 && *low > 0.0 && *close > 0.0)) continue;
    rows.push_back(M1Bar{*open, *high, *low, *close});
  }
  return rows;
}

std::string scalp_market_entry_guard(const Json& raw, const Json& market, double current_price,
                                     std::string_view side) {
  const std::string code = foundation::to_upper(foundation::trim(side));
  if (!is_side(code) || !(current_price > 0.0)) return "";
  const ScalpMarketMetrics m = scalp_market_metrics(market);
  // Without a two-sided quote the spread is unknown: no market entry on a guess.
  if (!m.quote_available) return kNoQuote;
  const std::vector<M1Bar> rows = _m1_rows(market, 10);
  if (rows.size() < 4) return "";
  const bool is_long = code == "LONG";
  const double atr = m.atr_m1 > 0.0 ? m.atr_m1 : mean_bar_range(rows, 5, false);
  const double noise = live_noise(m.tick_size, m.spread, atr, current_price);
  const std::size_t n = rows.size();
  const double direction = is_long ? 1.0 : -1.0;
  const double impulse = direction * (rows[n - 1].close - rows[n - 4].open);
  const double turn = direction * (rows[n - 1].close - rows[n - 2].open);
  double lowest = rows.front().low;
  double highest = rows.front().high;
  for (const M1Bar& bar : rows) {
    lowest = std::min(lowest, bar.low);
    highest = std::max(highest, bar.high);
  }
  const double position = (current_price - lowest) / std::max(highest - lowest, noise);

  const std::string prototype =
      foundation::to_lower(foundation::to_trimmed_text(field(raw, "strategy_prototype")));
  const bool reversal =
      (prototype == "range_edge_rejection" || prototype == "liquidity_sweep_reclaim") &&
      reversal_flags(raw) && turn >= std::max(0.12 * atr, noise);
  if (impulse <= -std::max(1.05 * atr, 5.0 * noise) && !reversal) return kAgainstImpulse;

  const bool continuation = breakout_confirmed(raw, 65.0, 35.0);
  const bool at_edge = is_long ? position >= 0.88 : position <= 0.12;
  if (impulse >= std::max(1.15 * atr, 6.0 * noise) && at_edge && !continuation) return kChase;

  const double buffer = std::max(0.1 * atr, noise);
  if (inside_opposing_zone(raw, is_long, current_price, buffer) &&
      impulse >= std::max(0.85 * atr, 5.0 * noise) && !continuation) {
    return kOpposingZone;
  }
  return "";
}

Json scalp_recent_failure_guard(const Json& lifecycle_records, const Json& market,
                                double current_price, std::string_view side, const Json& raw,
                                double now, double window_minutes) {
  const std::string code = foundation::to_upper(foundation::trim(side));
  if (!is_side(code) || !(current_price > 0.0)) return neutral_failure_guard(code);
  const bool fresh_evidence =
      raw.is_object() && (breakout_confirmed(raw, 70.0, 30.0) || reversal_flags(raw));
  const ScalpMarketMetrics m = scalp_market_metrics(market);
  const double fresh_distance =
      largest({scalp_minimum_price_distance(market, current_price, m.atr_m1, m.tick_size),
               0.65 * m.atr_m1, 4.0 * m.spread, 12.0 * m.tick_size});
  const double window = std::max(5.0, window_minutes);
  if (!lifecycle_records.is_array()) return neutral_failure_guard(code);
  for (auto it = lifecycle_records.rbegin(); it != lifecycle_records.rend(); ++it) {
    const Json& record = *it;
    if (!record.is_object()) continue;
    if (foundation::to_lower(foundation::to_trimmed_text(field(record, "profile"))) != "scalp")
      continue;
    const std::string direction = code_text(first_given(
        {&field(record, "filled_direction"), &field(record, "planned_order_direction")}));
    if (direction != code) continue;
    const auto pnl = foundation::read_finite(field(record, "realized_pnl"));
    const auto fill = foundation::read_finite(
        first_given({&field(record, "fill_price"), &field(record, "initial_fill_price")}));
    const Json& close_text = field(record, "close_time_utc");
    const auto closed = close_text.is_string() ? foundation::parse_iso_time(
                                                     close_text.get_ref<const std::string&>(), 0)
                                               : std::nullopt;
    if (!pnl || !fill || !closed) continue;
    const double age_minutes = (now - *closed) / 60.0;
    if (*pnl >= 0.0 || !(*fill > 0.0) || age_minutes < 0.0 || age_minutes > window) continue;
    const double stop = num(record, "initial_stop_loss");
    const double stop_distance = stop > 0.0 ? std::fabs(stop - *fill) : 0.0;
    const double mfe = std::max(0.0, num(record, "maximum_favorable_excursion"));
    const double zero_excursion =
        largest({0.15 * m.atr_m1, 0.12 * stop_distance, 2.0 * m.spread, 8.0 * m.tick_size});
    if (mfe > zero_excursion) continue;

    const double change = std::fabs(current_price - *fill);
    const bool near = change < fresh_distance;
    const bool blocked = near && !fresh_evidence;
    const char* status =
        blocked ? "blocked_same_setup" : (near ? "released_new_evidence" : "released_new_location");
    const char* instruction =
        blocked ? kBlockedText : (near ? kReleasedEvidenceText : kReleasedLocationText);
    return Json{{"status", status},
                {"blocked", blocked},
                {"side", code},
                {"failed_trade_id", field(record, "trade_id")},
                {"failed_entry_price", *fill},
                {"failed_mfe", mfe},
                {"age_minutes", foundation::py_round(age_minutes, 1)},
                {"required_location_change", fresh_distance},
                {"current_location_change", change},
                {"instruction", instruction},
                {"hard_safety_unchanged", true}};
  }
  return neutral_failure_guard(code);
}

ScalpEntryQuality scalp_market_entry_quality(const Json& raw, const Json& lifecycle_records,
                                             const Json& market, double current_price,
                                             std::string_view side, double now) {
  ScalpEntryQuality quality;
  quality.refusal = scalp_market_entry_guard(raw, market, current_price, side);
  quality.failure_guard =
      scalp_recent_failure_guard(lifecycle_records, market, current_price, side, raw, now);
  if (quality.refusal.empty() &&
      !foundation::is_json_true(field(quality.failure_guard, "blocked"))) {
    return quality;
  }
  if (quality.refusal.empty()) {
    quality.refusal = foundation::to_trimmed_text(field(quality.failure_guard, "instruction"));
  }
  if (quality.refusal.empty()) quality.refusal = "近期同区域失败原型仍未改变";
  return quality;
}

std::optional<WatchEnd> scalp_failed_location_end(const Json& lifecycle_records, const Json& market,
                                                  double live_price, const Json& plan,
                                                  const Json& candidate, double now) {
  const std::string side = foundation::ascii_upper(foundation::to_text(field(plan, "side")));
  const Json guard =
      scalp_recent_failure_guard(lifecycle_records, market, live_price, side, plan, now);
  if (foundation::to_text(field(guard, "status")) != "blocked_same_setup") return std::nullopt;
  return WatchEnd{"scalp_repeated_failed_location_blocked",
                  Json{{"candidate", candidate}, {"guard", guard}},
                  "候选区虽完成局部确认，但与近期零有利波动亏损处于同一区域；30秒后按新位置重新分析"
                  "，不机械反向",
                  now + 30.0};
}

WatchEnd scalp_entry_refused_end(const Json& candidate, const std::string& error,
                                 double next_analysis_at) {
  return WatchEnd{
      events::SCALP_CONFIRMATION_REJECTED, Json{{"candidate", candidate}, {"error", error}},
      "短线确认后价格/保护条件已变化，本次不追价：" + error + "；立即重新分析", next_analysis_at};
}

std::string scalp_watch_armed_message(const ScalpTriggerWatch& watch,
                                      const std::string& profile_name) {
  const std::string zones = scalp_candidate_zone_text(watch);
  const std::string escape =
      fmt::format("{:.8g}", foundation::finite_or(field(watch, "cancel_if_price_reaches"), 0.0));
  return foundation::to_text(field(watch, "side")) == "LONG"
             ? profile_name + "做多候选回踩区：" + zones +
                   "；价格回落进入该区后，观察停顿与向上承接，确认后市价做多；价格先涨至" + escape +
                   "则本轮失效"
             : profile_name + "做空候选反抽区：" + zones +
                   "；价格反抽进入该区后，观察停顿与向下拒绝，确认后市价做空；价格先跌至" + escape +
                   "则本轮失效";
}

std::string scalp_watch_profile(const ScalpTriggerWatch& watch) {
  std::string profile = foundation::to_text(field(watch, "profile_key"));
  return profile.empty() ? "scalp" : profile;
}

LifecycleBegin scalp_entry_lifecycle_begin(const ScalpTriggerWatch& watch, LifecycleOrigin origin,
                                           const LifecycleOrder& order) {
  origin.profile = scalp_watch_profile(watch);
  origin.ai1 = field(watch, "analysis");
  origin.ai2 = origin.profile == "scalp" ? Json(nullptr) : field(watch, "analysis");
  return lifecycle_begin(std::move(origin), order);
}

Json market_plan_from_candidate(const ScalpTriggerWatch& watch, const Json& candidate,
                                double live_price) {
  const Json& analysis = field(watch, "analysis");
  const std::string side = code_text(field(watch, "side"));
  Json plan = Json::object();
  plan["action"] = side == "LONG" ? "PLAN_LONG" : "PLAN_SHORT";
  plan["side"] = side;
  plan["entry_type"] = "MARKET";
  plan["entry_price"] = live_price;
  plan["stop_price"] = field(candidate, "stop_price");
  plan["take_profit_price"] = field(candidate, "take_profit_price");
  plan["expires_minutes"] = 1;
  plan["expected_holding_minutes"] =
      foundation::whole_or(field(analysis, "expected_holding_minutes"), 30);
  const Json& risk = field(analysis, "recommended_risk_pct_total_balance");
  plan["recommended_risk_pct_total_balance"] = risk.is_null() ? Json(0) : risk;
  double confidence = 0.0;
  for (const Json* value :
       {&field(field(candidate, "confirmation"), "confirmed_confidence"),
        &field(candidate, "confidence"), &field(watch, "decision_confidence")}) {
    if (const auto x = foundation::read_finite(*value)) {
      confidence = *x;
      break;
    }
  }
  plan["confidence"] = confidence;
  for (const char* key :
       {"evidence_quality", "directional_thesis_quality", "entry_location_quality",
        "target_reachability", "stop_invalidation_quality", "regime_alignment", "countertrend_risk",
        "latency_staleness", "thesis", "strategy_prototype", "breakout_confirmation",
        "countertrend_reversal"}) {
    if (analysis.is_object() && analysis.contains(key)) plan[key] = analysis[key];
  }
  plan["reason"] = fmt::format("候选区{}完成停顿观察后向计划方向有效离开并保持：{}",
                               foundation::whole_or(field(candidate, "index"), 0),
                               foundation::to_text(field(candidate, "reason")));
  plan["trigger_confirmation"] = field(candidate, "confirmation");
  return plan;
}

std::string scalp_candidate_zone_text(const Json& answer_or_watch, int limit) {
  const Json* list = &field(answer_or_watch, "entry_candidates");
  if (!list->is_array()) list = &field(answer_or_watch, "candidates");
  if (!list->is_array()) return "";
  std::vector<std::string> zones;
  const std::size_t wanted = static_cast<std::size_t>(std::max(1, limit));
  for (const Json& c : *list) {
    if (zones.size() >= wanted) break;
    if (!c.is_object()) continue;
    const auto centre = foundation::read_finite(field(c, "entry_price"));
    if (!centre) continue;
    std::string text = general_number(*centre);
    const double radius = std::fabs(num(c, "zone_radius"));
    if (radius > 0.0) text += "±" + general_number(radius);
    zones.push_back(std::move(text));
  }
  return foundation::join(zones, "、");
}

std::string scalp_analysis_status(const Json& ai1_output) {
  const Json& side_value =
      first_given({&field(ai1_output, "side"), &field(ai1_output, "first_leg_direction")});
  const std::string raw_side =
      side_value.is_null() ? "NEUTRAL" : foundation::to_trimmed_text(side_value);
  const std::string side_code = foundation::to_upper(raw_side);
  std::string side_text = raw_side;
  if (side_code == "LONG") side_text = "看涨/做多";
  if (side_code == "SHORT") side_text = "看跌/做空";
  if (side_code == "NEUTRAL") side_text = "中性";
  const std::string confidence = fmt::format("{:.0f}", num(ai1_output, "confidence"));
  const std::string action = code_text(field(ai1_output, "action"));
  const std::string mode = code_text(field(ai1_output, "execution_mode"));
  if (action == "PLAN_LONG" || action == "PLAN_SHORT") {
    if (mode == "ENTER_NOW") {
      return fmt::format("短线AI1已完成：{}，置信度{}%，当前位置合适，正在校验市价入场", side_text,
                         confidence);
    }
    if (mode == "WAIT_FOR_LOCAL_CONFIRMATION") {
      std::string zones = scalp_candidate_zone_text(ai1_output);
      if (zones.empty()) zones = "等待AI1候选区校验";
      return fmt::format("短线AI1已完成：{}，置信度{}%；候选等待区：{}", side_text, confidence,
                         zones);
    }
  }
  const long long wait =
      std::clamp<long long>(foundation::whole_or(field(ai1_output, "wait_minutes"), 1), 1, 15);
  std::string reason =
      foundation::cp_cut(foundation::to_trimmed_text(field(ai1_output, "reason")), 160);
  if (reason.empty()) reason = "当前没有合法的短线优势";
  return fmt::format("短线AI1已完成：暂不入场，最多{}分钟后复核；{}", wait, reason);
}

}  // namespace qv::rules
