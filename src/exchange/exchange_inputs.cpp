#include "exchange/exchange_inputs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "foundation/numbers.h"
#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/frequency.h"
#include "rules/lifecycle_risk.h"
#include "rules/plan_gates.h"
#include "venues/exchange_api.h"
#include "venues/market_features.h"

namespace qv::exchange {
namespace fd = qv::foundation;
using fd::Decimal;

namespace {

struct ProfileBase {
  const char* key;
  const char* name;
  int max_pending;
  int max_holding;
  int max_wait;
  std::optional<int> min_no_trade_review;
  int max_no_trade_review;
  int normal_review;
  int rejected_retry;
  std::optional<int> confidence_floor;
  const char* quality;
  const char* horizon;
};

const ProfileBase kBases[] = {
    {"scalp", "短线", 45, 180, 5, std::nullopt, 5, 3, 1, std::nullopt,
     "normal with clear causal confirmation",
     "Use M1/M5 ATR and real microstructure for compact but valid TP/SL."},
    {"short", "中短线", 240, 720, 300, std::nullopt, 60, 10, 6, std::nullopt,
     "normal-high with M5 confirmation",
     "This is explicitly the medium-short profile, not scalp. Derive entry from M5 execution around an "
     "M5/M15 thesis; TP and SL must use meaningful M5/M15 structure and volatility and must be materially "
     "wider than an M1 scalp plan. M1 may refine timing only and cannot define TP or SL."},
    {"swing", "中线", 720, 1440, 600, 15, 180, 30, 15, 65, "high",
     "Use M15/H1 ATR, liquidity targets and structural invalidation for materially wider TP/SL. Think more "
     "deeply with broader history, but do not confuse depth with habitual waiting; act when a high-quality "
     "current setup is confirmed."},
    {"position", "长线", 1440, 4320, 1200, 15, 360, 60, 15, 72, "very-high",
     "Use H1/H4 volatility and major liquidity/structure. Expect wide TP/SL and multi-hour/day holding. "
     "Think more deeply with broader history, but do not wait merely because this is a long profile; enter "
     "when the best current location and confirmation are already present."},
};

const ProfileBase& base_of(const std::string& key) {
  for (const auto& b : kBases) {
    if (key == b.key) return b;
  }
  return kBases[1];
}

Json weights_of(const std::string& key) {
  if (key == "scalp") return Json{{"m1", "highest"}, {"m5", "high"}, {"m15", "context"}};
  if (key == "swing") return Json{{"m5", "execution"}, {"m15", "highest"}, {"h1", "high"}, {"h4", "context"}};
  if (key == "position") {
    return Json{{"m5", "execution-confirmation"}, {"m15", "high"}, {"h1", "highest"}, {"h4", "high"},
                {"d1", "context"}};
  }
  return Json{{"m1", "execution-only"}, {"m5", "highest"}, {"m15", "high"}, {"h1", "context"}};
}

// Bars kept per timeframe: m1, m5, m15, h1, h4, d1.
const char* const kFrames[] = {"m1", "m5", "m15", "h1", "h4", "d1"};
std::array<int, 6> bar_table(const std::string& key) {
  if (key == "scalp") return {100, 60, 32, 12, 0, 0};
  if (key == "swing") return {40, 75, 120, 90, 45, 18};
  if (key == "position") return {20, 30, 90, 120, 90, 36};
  return {100, 90, 60, 30, 12, 0};
}

std::string profile_key_of(const fd::Config& config) {
  const std::string key = fd::ascii_lower(fd::trim(config.pure_ai_timeframe_profile));
  for (const auto& b : kBases) {
    if (key == b.key) return key;
  }
  return "short";
}

double clamp(double v, double lo, double hi) { return std::min(hi, std::max(lo, std::isfinite(v) ? v : lo)); }

// A score of 0..100: fractions are scaled, other numbers taken as they are,
// anything else 0.
double score(const Json& value) {
  const auto v = fd::read_finite(value);
  if (!v || value.is_boolean()) return 0.0;
  return (*v >= 0.0 && *v <= 1.0) ? *v * 100.0 : *v;
}

// A confidence read from a number or text with an optional trailing "%".
std::optional<double> calibration_value(const Json& value) {
  Json v = value;
  if (v.is_string()) {
    std::string t = fd::trim(v.get<std::string>());
    if (!t.empty() && t.back() == '%') t.pop_back();
    v = t;
  }
  if (v.is_boolean()) return std::nullopt;
  auto n = fd::read_finite(v);
  if (!n) return std::nullopt;
  double x = (*n >= 0.0 && *n <= 1.0) ? *n * 100.0 : *n;
  return clamp(x, 0.0, 100.0);
}

double round_to(double v, int digits) {
  const double f = std::pow(10.0, digits);
  return std::round(v * f) / f;
}

std::optional<Decimal> decimal_at(const Json& object, const char* key) {
  const Json& v = fd::field(object, key);
  if (v.is_null()) return std::nullopt;
  return venues::read_venue_decimal(v);
}

double atr_of(const Json& compact, const std::string& frame) {
  return fd::finite_or(fd::field(fd::field(fd::field(compact, "timeframe_features"), frame), "atr14"), 0.0);
}

}  // namespace

std::string decision_frame(const std::string& key) {
  if (key == "scalp") return "m1";
  if (key == "swing") return "m15";
  if (key == "position") return "h1";
  return "m5";
}

Json exchange_timeframe_profile(const fd::Config& config, const std::string& symbol) {
  const std::string key = profile_key_of(config);
  const ProfileBase& b = base_of(key);
  Json p = Json::object();
  p["key"] = key;
  p["name"] = b.name;
  p["max_pending_minutes"] = b.max_pending;
  p["max_holding_minutes"] = b.max_holding;
  p["max_wait_minutes"] = b.max_wait;
  if (b.min_no_trade_review) p["min_no_trade_review_minutes"] = *b.min_no_trade_review;
  p["max_no_trade_review_minutes"] = b.max_no_trade_review;
  p["normal_review_minutes"] = b.normal_review;
  p["rejected_retry_minutes"] = b.rejected_retry;
  if (b.confidence_floor) p["minimum_confidence_floor"] = *b.confidence_floor;
  p["timeframe_weights"] = weights_of(key);
  p["minimum_entry_quality"] = b.quality;
  p["price_horizon_instruction"] = b.horizon;
  const std::string base_asset = fd::ascii_upper(fd::instrument_context(symbol).base_asset);
  if (key == "short" && (base_asset == "BTC" || base_asset == "ETH")) {
    p["minimum_decision_timeframe"] = "M5";
    p["risk_distance_timeframe"] = "m5";
    p["timeframe_weights"] =
        Json{{"m1", "execution-confirmation-only"}, {"m5", "highest"}, {"m15", "high"}, {"h1", "context"}};
    p["price_horizon_instruction"] =
        "BTC/ETH short profile: M5 is the minimum thesis, entry, TP and SL framework. M1 is execution "
        "confirmation only. Use M5/M15 ATR and structure with spread/fee buffer; reject scalp-sized distances.";
  }
  const Json policy = rules::trade_frequency_policy(Json(config.pure_ai_trade_frequency), key);
  p["trade_frequency"] = policy;
  const double m = fd::finite_or(fd::field(policy, "wait_review_multiplier"), 1.0);
  p["base_max_no_trade_review_minutes"] = b.max_no_trade_review;
  long long review = static_cast<long long>(std::floor(b.max_no_trade_review * m + 0.999));
  review = std::max<long long>(b.min_no_trade_review.value_or(1), review);
  p["base_rejected_retry_minutes"] = b.rejected_retry;
  long long retry = std::max<long long>(1, static_cast<long long>(std::floor(b.rejected_retry * m + 0.999)));
  long long wait = b.max_wait;
  if (key == "short") {
    wait = std::min<long long>(wait, 10);
    review = std::min<long long>(review, 10);
    retry = std::min<long long>(retry, 10);
  }
  p["max_wait_minutes"] = wait;
  p["max_no_trade_review_minutes"] = review;
  p["rejected_retry_minutes"] = retry;
  p["target_completed_trades_per_day"] = fd::field(policy, "target_trades_per_day");
  p["target_trades_per_day"] = fd::field(policy, "target_trades_per_day");
  p["frequency_instruction"] = fd::field(policy, "instruction");
  return p;
}

Json supported_entry_types(const std::string& venue) {
  if (fd::ascii_lower(venue) == "okx") return Json::array({"MARKET", "LIMIT"});
  return Json::array({"MARKET", "LIMIT", "STOP_MARKET"});
}

Json exchange_user_trading_settings(const fd::Config& c, const Json& profile, const std::string& venue,
                                    const std::string& symbol, const std::string& currency) {
  Json s = Json::object();
  s["analysis_only"] = c.analysis_only;
  s["venue"] = venue;
  s["symbol"] = symbol;
  s["settlement_currency"] = currency;
  s["sizing_mode"] = c.pure_ai_sizing_mode;
  s["fixed_quantity"] = c.pure_ai_fixed_volume;
  s["max_risk_pct"] = clamp(c.pure_ai_max_risk_pct, 0.1, 50.0);
  s["absolute_max_risk_pct"] = 50;
  const double limit = clamp(c.pure_ai_pending_min_confidence, 0.0, 100.0);
  s["market_min_confidence"] = clamp(c.pure_ai_market_min_confidence, 0.0, 100.0);
  s["limit_min_confidence"] = limit;
  s["stop_min_confidence"] =
      std::isfinite(c.pure_ai_stop_min_confidence) ? clamp(c.pure_ai_stop_min_confidence, 0.0, 100.0) : limit;
  s["pending_min_confidence"] = limit;
  s["pending_confidence_policy"] =
      "LIMIT and STOP thresholds are independent user gates. Lower values admit more otherwise-valid setups, "
      "but never remove structure, protection or profile-quality requirements. Longer profiles must still wait "
      "for higher-quality locations and must not use M1-sized TP/SL.";
  s["supported_entry_types"] = supported_entry_types(venue);
  s["minimum_reward_risk"] = rules::normalize_reward_risk(Json(c.pure_ai_min_reward_risk)).to_double();
  s["maker_fee_pct"] = clamp(c.pure_ai_exchange_maker_fee_pct, 0.0, 5.0);
  s["taker_fee_pct"] = clamp(c.pure_ai_exchange_taker_fee_pct, 0.0, 5.0);
  Json frequency = fd::field(profile, "trade_frequency");
  if (!frequency.is_object()) {
    frequency = rules::trade_frequency_policy(Json(c.pure_ai_trade_frequency), fd::to_text(fd::field(profile, "key")));
  }
  frequency.erase("target_trades_per_day");
  s["trade_frequency"] = frequency;
  s["frequency_limit_enabled"] = true;
  s["maximum_entries_per_hour"] = fd::field(frequency, "maximum_entries_per_hour");
  s["selected_profile"] = fd::field(profile, "key");
  s["pure_ai_multi_position_enabled"] = c.pure_ai_multi_position_enabled;
  s["pure_ai_max_positions"] = std::clamp<long long>(c.pure_ai_max_positions, 1, 5);
  return s;
}

std::string breakout_rejection(const fd::Config& c, const std::string& key, const Json& raw,
                               const std::string& entry_type) {
  if (fd::ascii_upper(entry_type) != "STOP_MARKET") return "";
  const bool scalp = key == "scalp";
  const double threshold =
      rules::effective_profile_thresholds(key, Json(c.pure_ai_market_min_confidence),
                                          Json(c.pure_ai_pending_min_confidence),
                                          Json(c.pure_ai_stop_min_confidence))
          .stop;
  const Json& confirm = fd::field(raw, "breakout_confirmation");
  std::vector<std::string> failed;
  if (score(fd::field(raw, "confidence")) < threshold) {
    failed.push_back("总置信度低于设置的突破门槛" + fmt::format("{:g}", threshold) + "%");
  }
  if (score(fd::field(raw, "entry_thesis_confidence")) < std::max(scalp ? 60.0 : 55.0, threshold - 5.0)) {
    failed.push_back("入场逻辑尚未充分确认");
  }
  if (score(fd::field(raw, "estimated_target_before_stop_probability")) < (scalp ? 60.0 : 55.0)) {
    failed.push_back("先到止盈的路径优势不足");
  }
  if (score(fd::field(confirm, "confirmation_confidence")) < std::max(scalp ? 65.0 : 60.0, threshold)) {
    failed.push_back("突破确认不足");
  }
  if (score(fd::field(confirm, "false_breakout_risk_pct")) > (scalp ? 35.0 : 40.0)) {
    failed.push_back("假突破风险过高");
  }
  auto flag = [&](const char* name, const char* text) {
    if (!fd::is_json_true(fd::field(confirm, name))) failed.emplace_back(text);
  };
  flag("pre_breakout_compression_confirmed", "突破前压缩/蓄力未确认");
  flag("directional_order_flow_confirmed", "方向订单流未确认");
  flag("trigger_beyond_structure_and_noise", "触发位未越过结构与噪声缓冲");
  if (scalp) {
    flag("continuation_expansion_confirmed", "突破后的波动扩张未确认");
    flag("room_to_next_liquidity_target_confirmed", "突破后到下一流动性目标的空间不足");
  }
  return fd::join(failed, "；");
}

void calibrate_plan_confidence(Json& plan) {
  if (!plan.is_object()) return;
  if (fd::ascii_upper(fd::to_trimmed_text(fd::field(plan, "action"))) == "NO_TRADE") return;
  const auto headline = calibration_value(fd::field(plan, "confidence"));
  if (!headline) return;
  static const char* const kComponents[] = {"entry_thesis_confidence", "take_profit_reach_confidence",
                                            "stop_invalidation_resistance_confidence",
                                            "estimated_target_before_stop_probability"};
  std::optional<std::pair<const char*, double>> weakest;
  int present = 0;
  for (const char* key : kComponents) {
    const auto v = calibration_value(fd::field(plan, key));
    if (!v || *v <= 0.0) continue;
    ++present;
    if (!weakest || *v < weakest->second) weakest = std::make_pair(key, *v);
  }
  if (present < 2 || !weakest || weakest->second >= *headline) return;
  plan["confidence_before_calibration"] = round_to(*headline, 2);
  plan["confidence"] = round_to(weakest->second, 2);
  plan["confidence_calibration"] = Json{{"method", "weakest_critical_component"},
                                        {"limiting_component", weakest->first},
                                        {"limiting_value", round_to(weakest->second, 2)}};
}

Json mandatory_market_fallback(const Json& raw, const Json& ai1, const Json& compact,
                               const Decimal& decision_price, const std::string& key) {
  try {
    std::string direction = rules::forecast_direction(raw);
    if (direction != "LONG" && direction != "SHORT") direction = rules::forecast_direction(ai1);
    if (direction != "LONG" && direction != "SHORT") return nullptr;
    const auto bid = decimal_at(compact, "bid");
    const auto ask = decimal_at(compact, "ask");
    if (!bid || !ask) return nullptr;
    const Decimal spread = (*ask - *bid).abs();
    const double atr = atr_of(compact, decision_frame(key));
    const Decimal atr_part = Decimal::from_double(atr * (key == "scalp" ? 0.75 : 1.0));
    Decimal base = spread * Decimal(4);
    if (atr_part > base) base = atr_part;
    if (base.is_zero() || base.is_negative()) return nullptr;
    const bool is_long = direction == "LONG";
    const Decimal entry = decision_price;
    const Decimal target_distance = base * Decimal::from_string("0.9");
    const Decimal stop = is_long ? entry - base : entry + base;
    const Decimal take_profit = is_long ? entry + target_distance : entry - target_distance;
    auto first_present = [](std::initializer_list<const Json*> values) -> Json {
      for (const Json* v : values) {
        if (!v->is_null()) return *v;
      }
      return 0;
    };
    const Json& raw_confidence = fd::field(raw, "confidence");
    Json out = Json::object();
    out["action"] = is_long ? "PLAN_LONG" : "PLAN_SHORT";
    out["side"] = direction;
    out["entry_type"] = "MARKET";
    out["entry_price"] = entry.to_string();
    out["stop_price"] = stop.to_string();
    out["take_profit_price"] = take_profit.to_string();
    out["confidence"] = first_present({&raw_confidence, &fd::field(ai1, "confidence")});
    out["entry_thesis_confidence"] = first_present({&fd::field(raw, "entry_thesis_confidence"), &raw_confidence});
    out["take_profit_reach_confidence"] =
        first_present({&fd::field(raw, "take_profit_reach_confidence"), &raw_confidence});
    out["recommended_risk_pct_total_balance"] =
        first_present({&fd::field(raw, "recommended_risk_pct_total_balance")});
    out["execution_mode"] = "DIRECT_MARKET_FALLBACK";
    out["reason"] = "每次分析必下单：沿用最新方向，以实时波动生成受保护市价计划";
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

Json compact_market(const Json& market, const Json& profile) {
  const std::string key = fd::to_text(fd::field(profile, "key"));
  auto table = bar_table(key);
  if (fd::to_text(fd::field(profile, "minimum_decision_timeframe")) == "M5") table[0] = std::min(table[0], 12);
  Json snapshot = market;
  const Json& frames = fd::field(market, "timeframes");
  if (frames.is_object()) {
    for (auto it = frames.begin(); it != frames.end(); ++it) snapshot[it.key()] = it.value();
  }
  snapshot.erase("timeframes");
  const Json summary = venues::summarize_market(snapshot);
  Json features = Json::object();
  const Json& tf = fd::field(summary, "timeframes");
  if (tf.is_object()) {
    for (auto it = tf.begin(); it != tf.end(); ++it) {
      Json f = it.value();
      if (f.is_object()) f.erase("recent_bars");
      features[it.key()] = std::move(f);
    }
  }
  Json bars = Json::object();
  for (std::size_t i = 0; i < 6; ++i) {
    if (table[i] <= 0) continue;
    const Json& rows = fd::field(frames, kFrames[i]);
    Json kept = Json::array();
    if (rows.is_array()) {
      const std::size_t n = static_cast<std::size_t>(table[i]);
      const std::size_t from = rows.size() > n ? rows.size() - n : 0;
      for (std::size_t j = from; j < rows.size(); ++j) kept.push_back(rows[j]);
    }
    bars[kFrames[i]] = std::move(kept);
  }
  Json c = Json::object();
  c["source"] = fd::field(market, "source");
  c["symbol"] = fd::field(market, "symbol");
  c["bid"] = fd::field(market, "bid");
  c["ask"] = fd::field(market, "ask");
  c["timeframe_weights"] = fd::field(profile, "timeframe_weights");
  c["minimum_decision_timeframe"] = fd::field(profile, "minimum_decision_timeframe");
  c["risk_distance_timeframe"] = fd::field(profile, "risk_distance_timeframe");
  c["focus_instruction"] = fd::field(profile, "price_horizon_instruction");
  c["market_evolution"] = fd::field(summary, "fixed_horizon_history");
  c["consolidated_key_zones"] = fd::field(summary, "consolidated_key_zones");
  c["timeframe_features"] = std::move(features);
  c["timeframes"] = std::move(bars);
  return c;
}

Json significant_order_flow_zones(const Json& compact, std::size_t max_zones) {
  struct Zone {
    double magnitude;
    Json row;
  };
  std::vector<Zone> zones;
  const Json& frames = fd::field(compact, "timeframes");
  for (const char* frame : {"m1", "m5", "m15"}) {
    const Json& rows = fd::field(frames, frame);
    if (!rows.is_array() || rows.size() < 3) continue;
    const std::size_t eligible = rows.size() - 2;  // the two newest never count
    std::vector<double> values;
    for (std::size_t i = 0; i < eligible; ++i) {
      if (auto d = fd::read_finite(fd::field(rows[i], "delta"))) values.push_back(std::fabs(*d));
    }
    if (values.size() < 10) continue;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const std::size_t p85 = static_cast<std::size_t>(std::max<long long>(0, static_cast<long long>(std::floor(0.85 * n)) - 1));
    const double threshold = std::max(values[p85], 3.0 * values[n / 2]);
    const double atr = atr_of(compact, frame);
    for (std::size_t i = 0; i < eligible; ++i) {
      const Json& bar = rows[i];
      const auto delta = fd::read_finite(fd::field(bar, "delta"));
      if (!delta || *delta == 0.0 || std::fabs(*delta) < threshold) continue;
      const double close = fd::finite_or(fd::field(bar, "close"), 0.0);
      const double high = fd::finite_or(fd::field(bar, "high"), close);
      const double low = fd::finite_or(fd::field(bar, "low"), close);
      const std::size_t last = std::min(rows.size() - 1, i + 3);
      const double result = last > i ? fd::finite_or(fd::field(rows[last], "close"), close) - close : 0.0;
      const bool aligned = (*delta > 0) == (result > 0) && result != 0.0;
      const double typical = (high + low + close) / 3.0;
      const double half = std::max({0.15 * atr, 0.35 * (high - low), std::fabs(typical) * 2e-5});
      const bool follow = aligned && std::fabs(result) >= std::max(0.2 * atr, std::fabs(typical) * 2e-5);
      Json z = Json::object();
      z["zone_low"] = round_to(typical - half, 8);
      z["zone_high"] = round_to(typical + half, 8);
      z["event_time"] = fd::field(bar, "time");
      z["timeframe"] = frame;
      z["aggressive_side"] = *delta > 0 ? "buy" : "sell";
      z["delta_magnitude"] = round_to(std::fabs(*delta), 4);
      z["subsequent_price_result"] = round_to(result, 8);
      z["event_interpretation"] = follow ? "initiative_follow_through" : "possible_absorption_or_trapped_aggression";
      z["source"] = fd::field(compact, "source");
      zones.push_back({std::fabs(*delta), std::move(z)});
    }
  }
  std::stable_sort(zones.begin(), zones.end(), [](const Zone& a, const Zone& b) { return a.magnitude > b.magnitude; });
  Json out = Json::array();
  for (std::size_t i = 0; i < zones.size() && i < max_zones; ++i) out.push_back(std::move(zones[i].row));
  return out;
}

std::string flow_issue(const Json& compact, const std::string& key) {
  std::vector<std::string> required;
  if (key == "scalp") required = {"m1", "m5"};
  else if (key == "short") required = {"m5", "m15"};
  else if (key == "swing") required = {"m15", "h1"};
  else if (key == "position") required = {"h1"};
  else required = {"m5"};
  std::vector<std::string> missing;
  const Json& frames = fd::field(compact, "timeframes");
  for (const auto& frame : required) {
    const Json& rows = fd::field(frames, frame);
    bool has_delta = false;
    if (rows.is_array() && rows.size() >= 3) {
      for (const Json& row : rows) has_delta = has_delta || fd::read_finite(fd::field(row, "delta")).has_value();
    }
    if (!has_delta) missing.push_back(frame);
  }
  if (missing.empty()) return "";
  return "交易所实时订单流缺少时间框架：" + fd::join(missing, ",");
}

Json observation_memory(const Json& last_plan) {
  if (!last_plan.is_object() ||
      fd::ascii_upper(fd::to_trimmed_text(fd::field(last_plan, "action"))) != "NO_TRADE") {
    return nullptr;
  }
  Json out = Json::object();
  for (const char* key : {"_decision_time", "_timeframe_profile", "observation_plan", "price_alert",
                          "wait_minutes", "reason"}) {
    const Json& v = fd::field(last_plan, key);
    if (!v.is_null()) out[key] = v;
  }
  return out;
}

}  // namespace qv::exchange
