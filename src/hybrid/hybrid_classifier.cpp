/*
 * Classifies a market snapshot as TREND, RANGE, TRANSITION or EXTREME_RISK, and adds a breakout
 * check and a strategy route drawn from the same summary. The snapshot is first turned into a
 * summary, whose records the steps read by reference. The steps then run in a fixed order on one
 * score record: starting scores, higher timeframes, Delta and expansion, one-way risk. Data
 * blockers overrule the scores, and a minimum hold may put the previous regime back. Probabilities
 * come from the scores alone, and the route is built last from the nearly finished result.
 */
#include "hybrid/hybrid_classifier.h"

#include <algorithm>
#include <cmath>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "hybrid/hybrid_mode.h"
#include "hybrid/hybrid_router.h"
#include "hybrid/hybrid_values.h"
#include "venues/market_features.h"

namespace qv::hybrid {

using foundation::field;

namespace {

// The keys under which a snapshot carries raw bar arrays; hybrid_market_summary uses them to tell
// raw input from a finished summary.
constexpr const char* kBarFrames[] = {"m1", "m5", "m15", "h1", "h4", "d1"};

// The first `limit` items as text, in list order. Anything but an array gives an empty list, and
// items that are not text are converted by to_text, not skipped.
std::vector<std::string> strings_of(const Json& list, std::size_t limit) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (out.size() >= limit) break;
    out.push_back(foundation::to_text(item));
  }
  return out;
}

// Efficiency of a feature record: its regime's close-path efficiency when the
// regime carries one, else the directional efficiency.
double frame_efficiency(const Json& frame) {
  const Json& regime = field(frame, "regime");
  // The presence of the key decides, not its value: an efficiency of 0 in the regime is still used
  // and does not fall back to directional_efficiency.
  if (regime.is_object() && regime.contains("close_path_efficiency"))
    return num(field(regime, "close_path_efficiency"));
  return num(field(frame, "directional_efficiency"));
}

// Close direction of the last three bars: all rising LONG, all falling SHORT.
std::string close_direction(const Json& bars) {
  if (!bars.is_array()) return "NONE";
  std::vector<double> moves;
  // With five bars the start is index 2, so bars 2, 3 and 4 are read. A bar with an unreadable
  // open or close is skipped and no earlier bar takes its place.
  const std::size_t start = bars.size() > 3 ? bars.size() - 3 : 0;
  for (std::size_t i = start; i < bars.size(); ++i) {
    const Json& bar = bars[i];
    if (!bar.is_object()) continue;
    const auto open = foundation::read_finite(field(bar, "open"));
    const auto close = foundation::read_finite(field(bar, "close"));
    if (!open || !close) continue;
    moves.push_back(*close - *open);
  }
  // Two readable moves are the least that can show a direction, so a single bar gives NONE. One
  // flat bar among the moves also gives NONE, whatever the others do.
  if (moves.size() < 2) return "NONE";
  if (std::any_of(moves.begin(), moves.end(), [](double m) { return m == 0.0; })) return "NONE";
  if (std::all_of(moves.begin(), moves.end(), [](double m) { return m > 0.0; })) return "LONG";
  if (std::all_of(moves.begin(), moves.end(), [](double m) { return m < 0.0; })) return "SHORT";
  return "NONE";
}

// The price of the first point in the list; later points are not looked at, so the order of the
// list matters. An unreadable price, or one of 0 or less, counts as no edge.
std::optional<double> edge_price(const Json& points) {
  if (!points.is_array() || points.empty()) return std::nullopt;
  const auto price = foundation::read_finite(field(points[0], "price"));
  if (!price || *price <= 0.0) return std::nullopt;
  return price;
}

// Keeps the order of first appearance and drops empty text. The linear search is cheap because
// record_result stops at eight entries.
void add_unique(std::vector<std::string>& list, const std::string& text) {
  if (text.empty()) return;
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

}  // namespace

Json RangeEdgeBreakout::to_json() const {
  Json out = Json::object();
  out["eligible"] = eligible;
  out["at_edge"] = at_edge;
  out["direction"] = direction;
  out["delta_confirmed"] = delta_confirmed;
  out["level"] = level;
  out["delta_ratio"] = delta_ratio;
  // Left out rather than written as 0 when no edge was near enough to measure, since 0 would mean
  // the price sits exactly on the level.
  if (distance_atr) out["distance_atr"] = *distance_atr;
  out["price_structure_confirmed"] = price_structure_confirmed;
  out["price_impulse"] = price_impulse;
  out["direction_source"] = direction_source;
  out["reason"] = reason;
  return out;
}

Json HybridRegimeClassification::to_json() const {
  Json out = Json::object();
  out["regime"] = regime;
  out["confidence"] = confidence;
  out["probabilities"] = Json{{"TREND", probability_trend},
                              {"RANGE", probability_range},
                              {"TRANSITION", probability_transition}};
  out["trend_score"] = trend_score;
  out["range_score"] = range_score;
  out["one_way_risk"] = one_way_risk;
  out["micro_shock"] = micro_shock;
  out["short_term_pressure"] = short_term_pressure;
  out["martingale_guard"] = Json{{"blocks_new_martingale", martingale_guard.blocks_new_martingale},
                                 {"restricted_side", martingale_guard.restricted_side},
                                 {"reason", martingale_guard.reason}};
  out["range_edge_breakout"] = range_edge_breakout.to_json();
  out["data_quality"] = data_quality;
  out["hard_data_blockers"] = hard_data_blockers;
  out["state_held"] = state_held;
  out["evidence"] = evidence;
  out["reason"] = reason;
  out["as_of_utc"] = as_of_utc;
  out["strategy_route"] = strategy_route;
  return out;
}

Json hybrid_market_summary(const Json& snapshot_value) {
  const Json snapshot = snapshot_value.is_object() ? snapshot_value : Json::object();
  bool has_bars = false;
  for (const char* frame : kBarFrames) has_bars = has_bars || field(snapshot, frame).is_array();
  // A snapshot with a timeframes object and no raw bar arrays is taken as already summarized and
  // returned as it is. One that carries both is summarized again from its bars.
  if (field(snapshot, "timeframes").is_object() && !has_bars) return snapshot;
  try {
    // Value, type and key errors fall back to the snapshot itself, so the classifier still runs
    // and can report blockers. Other exceptions pass to the caller.
    return venues::summarize_market(snapshot);
  } catch (const foundation::ValueError&) {
  } catch (const foundation::TypeError&) {
  } catch (const foundation::KeyError&) {
  }
  return snapshot;
}

RangeEdgeBreakout range_edge_breakout(const Json& summary) {
  RangeEdgeBreakout out;
  const Json& m1 = timeframe(summary, "m1");
  const Json& m5 = timeframe(summary, "m5");
  // M5 is the main frame. Without it M1 takes its place, and the M1 checks and the frame checks
  // below then read the same record.
  const Json& frame = m5.empty() ? m1 : m5;
  const double bid = num(field(summary, "bid"));
  const double ask = num(field(summary, "ask"));
  // The middle of bid and ask is used when the quote is valid; otherwise the frame's own current
  // price stands in.
  const double current = (bid > 0.0 && ask >= bid) ? (bid + ask) / 2.0
                                                   : num(field(frame, "current_price_source_only"));
  const double atr = num(field(frame, "atr14"));
  if (current <= 0.0 || atr <= 0.0) return out;

  const auto upper = edge_price(field(frame, "nearest_resistance"));
  const auto lower = edge_price(field(frame, "nearest_support"));
  if (!upper && !lower) return out;
  bool upper_edge = true;
  if (!upper) {
    upper_edge = false;
  } else if (lower && std::fabs(*lower - current) < std::fabs(*upper - current)) {
    upper_edge = false;
  }
  // One of the two prices is known to exist here, and upper_edge is true only when `upper` does,
  // so neither dereference can hit an empty optional.
  const double level = upper_edge ? *upper : *lower;
  const double distance = std::fabs(level - current);
  // Farther than three quarters of an ATR is not at the edge: with an ATR of 4, a level more than
  // 3 away returns the default result.
  if (distance > 0.75 * atr) return out;

  const double delta_ratio = num(field(frame, "latest_delta_ratio"));
  const double delta_sum = num(field(frame, "delta_sum_5_bars"));
  std::string delta_direction = "NONE";
  // Delta has to push outward through the chosen edge, and the latest ratio and the five-bar sum
  // must agree in sign. Buying at support or selling at resistance therefore leaves NONE.
  if (upper_edge && delta_ratio > 0.0 && delta_sum > 0.0) delta_direction = "LONG";
  if (!upper_edge && delta_ratio < 0.0 && delta_sum < 0.0) delta_direction = "SHORT";
  const Json& available = field(frame, "delta_available");
  // A record without the flag counts as having Delta; a flag that is present and falsy prevents
  // Delta confirmation.
  const bool delta_available = available.is_null() ? true : foundation::truthy(available);
  const bool delta_confirmed = delta_direction != "NONE" && std::fabs(delta_ratio) >= 0.35 &&
                               num(field(frame, "latest_volume_vs_median")) >= 1.4 &&
                               delta_available;

  const std::string expected = upper_edge ? "LONG" : "SHORT";
  const double m1_efficiency = directional_efficiency(m1);
  const double frame_eff = directional_efficiency(frame);
  const double impulse = num(at_path(summary, {"micro_shock", "displacement_atr_ratio"}));
  const std::string frame_close = close_direction(field(frame, "recent_bars"));
  // The M1 closes must point outward. The main frame may be undecided (NONE) but not opposed. Both
  // efficiencies must hold as well, together with either a strong impulse or a price within 0.3
  // ATR of the level.
  const bool price_confirmed = close_direction(field(m1, "recent_bars")) == expected &&
                               (frame_close == expected || frame_close == "NONE") &&
                               m1_efficiency >= 0.72 && frame_eff >= 0.58 &&
                               (impulse >= 1.5 || distance <= 0.3 * atr);

  out.at_edge = true;
  out.delta_confirmed = delta_confirmed;
  out.price_structure_confirmed = price_confirmed;
  // The two confirmations cannot disagree on direction: delta_direction is either NONE or the
  // outward side of the same edge, which is what `expected` holds.
  if (delta_confirmed) out.direction = delta_direction;
  else if (price_confirmed) out.direction = expected;
  if (delta_confirmed && price_confirmed) out.direction_source = "DELTA_AND_PRICE";
  else if (delta_confirmed) out.direction_source = "DELTA";
  else if (price_confirmed) out.direction_source = "PRICE_STRUCTURE";
  out.level = round_to(level, 8);
  out.delta_ratio = round_to(delta_ratio, 6);
  out.distance_atr = round_to(distance / atr, 4);
  // Reported apart from eligibility: it can be true while the price structure is not confirmed,
  // for instance when the closes are mixed.
  out.price_impulse = impulse >= 1.5 && m1_efficiency >= 0.72;
  if (delta_confirmed) {
    out.eligible = true;
    out.reason = "震荡边缘出现同向放量Delta，等待AI确认结构突破";
  } else if (price_confirmed) {
    out.eligible = true;
    out.reason = "Delta不可用或不足，但M1/M5连续收盘与方向效率支持价格结构突破观察";
  } else {
    out.reason = "已到震荡边缘，但Delta方向或成交量未达到突破确认条件";
  }
  return out;
}

namespace {

// The records of a summary the classifier reads; every one is a record.
struct ClassifierSources {
  // The members are references, so the summary they point into must outlive this record.
  const Json& summary;
  const Json& outlook;
  const Json& shock;
  const Json& pressure;
  const Json& m1;
  const Json& m5;
  const Json& m15;
};

// The scores and evidence as the steps build them up.
struct RegimeScores {
  // Both scores start between 0 and 100 and are clamped again after each adjustment, so the
  // thresholds in call_regime compare like with like.
  double trend = 0.0;
  double range = 0.0;
  std::vector<std::string> evidence;
  bool rapid = false;
  std::string shock_reason;
  int available = 0;  // higher timeframes present
  double one_way = 0.0;
  bool sustained = false;
};

struct RegimeCall {
  std::string regime;
  double confidence = 0.0;
  std::string reason;
};

ClassifierSources classifier_sources(const Json& summary) {
  return ClassifierSources{summary,
                           record_or_empty(summary, "forward_market_outlook"),
                           record_or_empty(summary, "micro_shock"),
                           record_or_empty(summary, "short_term_pressure"),
                           timeframe(summary, "m1"),
                           timeframe(summary, "m5"),
                           timeframe(summary, "m15")};
}

RegimeScores start_scores(const ClassifierSources& src) {
  RegimeScores scores;
  scores.trend = clamp100(num(field(src.outlook, "one_way_risk_strength")));
  scores.range = clamp100(num(field(src.outlook, "range_case_strength")));
  std::vector<std::string>& evidence = scores.evidence;
  // The order of the evidence is its priority: record_result keeps the first eight distinct texts,
  // so outlook texts come before shock, pressure and later findings.
  evidence = strings_of(field(src.outlook, "one_way_evidence"), 4);
  for (auto& text : strings_of(field(src.outlook, "range_evidence"), 4)) evidence.push_back(text);
  scores.rapid = foundation::truthy(field(src.shock, "rapid_directional_move"));
  scores.shock_reason = foundation::to_text(field(src.shock, "reason"));
  if (scores.rapid) {
    evidence.push_back(scores.shock_reason.empty() ? "M1快速单边冲击" : scores.shock_reason);
    if (foundation::truthy(field(src.shock, "reversal_risk")))
      evidence.push_back("快速位移后存在超跌/超涨反转风险");
  }
  for (auto& text : strings_of(field(src.pressure, "evidence"), 3)) evidence.push_back(text);
  return scores;
}

void weigh_higher_timeframes(const ClassifierSources& src, RegimeScores& scores) {
  std::vector<double> efficiencies;
  for (const char* name : {"m5", "m15", "h1"}) {
    const Json& frame = timeframe(src.summary, name);
    if (frame.empty()) continue;
    // A frame that is present counts toward data completeness even when its efficiency is 0; the
    // share below is taken over positive efficiencies alone.
    ++scores.available;
    const double efficiency = frame_efficiency(frame);
    if (efficiency > 0.0) efficiencies.push_back(efficiency);
  }
  if (!efficiencies.empty()) {
    const double aligned =
        static_cast<double>(std::count_if(efficiencies.begin(), efficiencies.end(),
                                          [](double e) { return e >= 0.55; })) /
        static_cast<double>(efficiencies.size());
    // Moves the trend score by at most 7 either way. With efficiencies 0.6, 0.7 and 0.4, two of
    // three reach 0.55, so the score gains (0.667 - 0.5) * 14, about 2.3. With none reaching it
    // the score loses 7.
    scores.trend = clamp100(scores.trend + (aligned - 0.5) * 14.0);
    if (aligned >= 0.67) scores.evidence.push_back("高周期方向效率多数同步");
  }
  if (scores.available == 0) scores.evidence.push_back("高周期数据尚未完整");
}

void weigh_delta_and_expansion(const ClassifierSources& src, RegimeScores& scores) {
  const double delta_ratio = std::fabs(num(field(src.m1, "latest_delta_ratio")));
  const double volume_ratio = num(field(src.m1, "latest_volume_vs_median"));
  const double expansion =
      num(at_path(src.summary, {"martingale_micro_regime", "regime_30m", "recent_range_expansion_ratio"}),
          1.0);
  // The same Delta counts for trend or for range depending on whether the bars widened. A ratio of
  // 0.4 on 1.5 times the median volume adds 8 to trend at an expansion of 1.3, adds 4 to range at
  // 1.1, and changes nothing at 1.2.
  if (delta_ratio >= 0.35 && volume_ratio >= 1.4 && expansion >= 1.25) {
    scores.trend = clamp100(scores.trend + 8.0);
    scores.evidence.push_back("放量Delta与真实波幅扩张同向");
  } else if (delta_ratio >= 0.35 && expansion <= 1.15) {
    scores.range = clamp100(scores.range + 4.0);
    scores.evidence.push_back("Delta放大但波幅未扩张，暂作吸收证据");
  }
}

// One-way risk, raised by sustained one-way Delta.
void weigh_one_way_risk(const ClassifierSources& src, RegimeScores& scores) {
  const double pressure_score = clamp100(num(field(src.pressure, "score")));
  // Takes the highest of the three, with the trend score as already adjusted, so this step must
  // follow the other two. The raw outlook strength is included so that a trend score lowered by
  // weak timeframes does not lower the risk.
  scores.one_way =
      clamp100(std::max({scores.trend, pressure_score, num(field(src.outlook, "one_way_risk_strength"))}));
  const std::string delta_direction = upper_text(field(src.pressure, "delta_direction"));
  // Needs flagged Delta pressure with a definite side, plus one sign that price follows: an
  // efficient M1 or M5 path, or a pressure score of 52 or more. The result also sets the
  // martingale guard in record_result.
  scores.sustained = foundation::truthy(field(src.pressure, "delta_pressure")) &&
                     is_side(delta_direction) &&
                     (num(field(src.m1, "directional_efficiency")) >= 0.55 ||
                      num(field(src.m5, "directional_efficiency")) >= 0.6 || pressure_score >= 52.0);
  if (scores.sustained) {
    scores.one_way = clamp100(scores.one_way + 10.0);
    scores.evidence.push_back("Delta持续同向且价格路径未回到可交易震荡，暂停新增逆势马丁");
  }
}

std::vector<std::string> hard_data_blockers(const ClassifierSources& src) {
  const Json& summary = src.summary;
  const double bid = num(field(summary, "bid"));
  const double ask = num(field(summary, "ask"));
  std::vector<std::string> blockers;
  if (bid <= 0.0 || ask <= 0.0 || ask < bid) blockers.push_back("实时报价无效");
  // An age that is absent or unreadable does not block; a readable one must exceed its limit, so
  // exactly 10 seconds still passes.
  if (auto age = foundation::read_finite(field(summary, "quote_age_seconds")); age && *age > 10.0)
    blockers.push_back("实时报价过期");
  if (auto age = foundation::read_finite(field(summary, "latest_bar_age_seconds")); age && *age > 240.0)
    blockers.push_back("最新K线过期");
  if (std::fabs(num(field(summary, "bar_clock_skew_seconds"))) > 120.0)
    blockers.push_back("K线时钟偏移异常");
  const double m1_atr = num(field(src.m1, "atr14"));
  // With an M1 ATR of 2, a spread above 0.7 blocks. The test is skipped without a positive ATR,
  // and a crossed quote counts as zero spread here because the first check already reports it.
  if (m1_atr > 0.0 && std::max(0.0, ask - bid) > 0.35 * m1_atr)
    blockers.push_back("点差相对当前波动过大");
  return blockers;
}

// The regime the scores separate, then the guard against an unconfirmed M1 shock.
RegimeCall call_regime(const ClassifierSources& src, const RegimeScores& scores,
                       const std::vector<std::string>& blockers) {
  RegimeCall call;
  // Any blocker settles the call with full confidence, so neither the scores nor the shock guard
  // below can soften it.
  if (!blockers.empty()) {
    call.regime = "EXTREME_RISK";
    call.confidence = 100.0;
    call.reason = foundation::join(blockers, "；");
    return call;
  }
  const double separation = scores.trend - scores.range;
  if (scores.trend >= 62.0 && separation >= 12.0) {
    call.regime = "TREND";
    // Trend 70, range 50 and three frames give a separation of 20 and a confidence of 55 + 16 + 9
    // = 80.
    call.confidence = clamp100(55.0 + 0.8 * separation + 3.0 * scores.available);
    call.reason = "多周期方向效率和波幅扩张支持趋势状态";
  } else if (scores.range >= 58.0 && separation <= -10.0 && scores.trend < 66.0) {
    call.regime = "RANGE";
    // The separation is negative here, so subtracting it raises the confidence: range 70, trend 50
    // and two frames give 55 + 12 + 6 = 73.
    call.confidence = clamp100(55.0 - 0.6 * separation + 3.0 * scores.available);
    call.reason = "方向效率低、K线重叠和交替收盘支持震荡状态";
  } else {
    call.regime = "TRANSITION";
    call.confidence = clamp100(45.0 + 0.35 * std::fabs(separation));
    call.reason = "趋势与震荡证据尚未形成足够分离";
  }
  const bool follow_through = num(field(src.m5, "directional_efficiency")) >= 0.58 &&
                              num(field(src.m15, "directional_efficiency")) >= 0.52;
  // A fast M1 move without M5 and M15 following turns an undecided call into RANGE with confidence
  // capped at 55. A call of TREND or RANGE stands and just gets a note in its reason.
  if (scores.rapid && !follow_through) {
    if (call.regime == "TRANSITION") {
      call.regime = "RANGE";
      call.confidence = std::min(call.confidence, 55.0);
      call.reason = "M1快速单边尚未获高周期确认，保留震荡候选并降低受冲击方向风险";
    } else {
      call.reason += "；M1快速单边仅作为马丁降权信号，仍需执行层复核";
    }
  }
  return call;
}

// Minimum hold between TREND and RANGE; true when the previous regime is kept.
bool hold_previous_regime(RegimeCall& call, const std::optional<PreviousRegime>& previous, double now,
                          double hold) {
  // EXTREME_RISK and TRANSITION are never held back, so a data blocker takes effect at once.
  if ((call.regime != "RANGE" && call.regime != "TREND") || !previous) return false;
  const std::string before = normalize_hybrid_regime(previous->regime);
  const std::string other = call.regime == "RANGE" ? "TREND" : "RANGE";
  const double since = previous->regime_since;
  // Holds when the previous regime is the opposite one and is younger than the hold. TREND since
  // 1000 with a hold of 300 still stands at 1200, but at 1300 the switch goes through. An unusable
  // start time never holds.
  if (before != other || !std::isfinite(since) || since <= 0.0 || !(now - since < hold)) return false;
  // The confidence stays that of the new call; the regime is replaced and the reason extended.
  call.regime = before;
  call.reason = "当前证据准备切换，但仍在最短状态保持期内：" + call.reason;
  return true;
}

void set_probabilities(const RegimeScores& scores, HybridRegimeClassification& out) {
  // The closer the two scores, the larger the transition share. Trend 70 and range 50 leave 80 for
  // transition, and out of a sum of 200 that gives 35, 25 and 40 percent. Each share is rounded on
  // its own, so the total may differ slightly from 100.
  const double transition_part = std::max(1.0, 100.0 - std::fabs(scores.trend - scores.range));
  const double parts[3] = {std::max(0.0, scores.trend), std::max(0.0, scores.range),
                           std::max(0.0, transition_part)};
  double sum = parts[0] + parts[1] + parts[2];
  if (sum == 0.0) sum = 1.0;
  out.probability_trend = round_to(parts[0] / sum * 100.0, 2);
  out.probability_range = round_to(parts[1] / sum * 100.0, 2);
  out.probability_transition = round_to(parts[2] / sum * 100.0, 2);
}

// The martingale guard, the kept evidence and the rounded scores.
void record_result(const ClassifierSources& src, const RegimeScores& scores, const RegimeCall& call, double now,
                   HybridRegimeClassification& out) {
  // Sustained pressure alone blocks new martingales. A rapid shock without it supplies a reason
  // and may name a restricted side, but does not set the block.
  out.martingale_guard.blocks_new_martingale = scores.sustained;
  const std::string restricted = foundation::to_trimmed_text(field(src.shock, "martingale_restricted_side"));
  out.martingale_guard.restricted_side = restricted.empty() ? "NONE" : restricted;
  if (scores.sustained) out.martingale_guard.reason = "持续同向Delta与价格路径确认单边压力，等待突破/回撤重新确认";
  else if (scores.rapid) out.martingale_guard.reason = scores.shock_reason;

  for (const std::string& text : scores.evidence) {
    if (out.evidence.size() >= 8) break;
    add_unique(out.evidence, text);
  }
  out.regime = call.regime;
  out.confidence = round_to(call.confidence, 2);
  out.trend_score = round_to(scores.trend, 2);
  out.range_score = round_to(scores.range, 2);
  out.one_way_risk = round_to(scores.one_way, 2);
  // Reads the blockers already stored in `out`, so they must be set before this call. Fewer than
  // two of M5, M15 and H1 means PARTIAL.
  out.data_quality = !out.hard_data_blockers.empty() ? "BLOCKED" : (scores.available < 2 ? "PARTIAL" : "OK");
  out.reason = call.reason;
  out.as_of_utc = foundation::iso_utc(now);
}

}  // namespace

HybridRegimeClassification classify_hybrid_regime(const Json& snapshot,
                                                  const std::optional<PreviousRegime>& previous,
                                                  std::optional<double> now_value,
                                                  double minimum_hold_seconds) {
  const double now = (now_value && std::isfinite(*now_value)) ? *now_value
                                                              : foundation::system_clock().now();
  // A negative or non-finite hold becomes 0.
  const double hold = std::max(0.0, std::isfinite(minimum_hold_seconds) ? minimum_hold_seconds : 0.0);
  // Kept in a local for the whole call because `src` refers into it.
  const Json summary = hybrid_market_summary(snapshot);
  const ClassifierSources src = classifier_sources(summary);

  HybridRegimeClassification out;
  out.micro_shock = src.shock;
  out.short_term_pressure = src.pressure;

  RegimeScores scores = start_scores(src);
  weigh_higher_timeframes(src, scores);
  weigh_delta_and_expansion(src, scores);
  weigh_one_way_risk(src, scores);
  out.hard_data_blockers = hard_data_blockers(src);
  // The call is made before the hold, so a RANGE produced by the shock guard can still be turned
  // back to a recent TREND.
  RegimeCall call = call_regime(src, scores, out.hard_data_blockers);
  out.state_held = hold_previous_regime(call, previous, now, hold);
  set_probabilities(scores, out);
  record_result(src, scores, call, now, out);
  out.range_edge_breakout = range_edge_breakout(summary);
  // Must stay last: the route is built from the JSON of the result so far, and a field set
  // afterwards would not reach it. In that JSON strategy_route still has its default value.
  out.strategy_route = build_hybrid_strategy_route(summary, out.to_json(), 5).to_json();
  return out;
}

}  // namespace qv::hybrid
