/*
 * Turns the configured timeframe choice into the limits, instruction texts and thresholds that the
 * AI roles and the plan checks work with. A lookup in a constant table yields the profile object,
 * which the trade-frequency policy scales; callers hand that object back to the settings view, the
 * retry delay and the fallback plan, which read its key. The other functions work on model answers
 * and stored alerts: they lower an overstated confidence, list why a breakout is refused, build a
 * market plan from volatility, or test a price level. Model scores may arrive as fractions or
 * percentages and are compared as percentages.
 */
#include "pure_ai/profiles.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/frequency.h"
#include "rules/lifecycle_risk.h"
#include "rules/plan_gates.h"

namespace qv::pure_ai {
using foundation::Config;
namespace {

// Fixed limits of one profile, times in minutes. The base_ values are starting points that
// timeframe_profile scales or caps. An empty optional means the profile sets no such limit, and
// its key is then left out of the JSON instead of being written as 0 or null.
struct ProfileRow {
  const char* key;
  const char* name;
  int max_pending_minutes;
  int max_holding_minutes;
  int base_max_wait_minutes;
  std::optional<int> min_no_trade_review_minutes;
  int base_max_no_trade_review_minutes;
  int normal_review_minutes;
  std::optional<int> minimum_confidence_floor;
  const char* minimum_entry_quality;
};

// "short" must stay second, because row_for falls back to index 1. A new key also needs its own
// branch in weights_for and horizon_for; without one it gets the "short" texts there.
const ProfileRow kProfiles[] = {
    {"scalp", "短线", 120, 360, 5, std::nullopt, 5, 3, std::nullopt,
     "normal with clear causal confirmation"},
    {"short", "中短线", 240, 720, 300, std::nullopt, 60, 10, std::nullopt,
     "normal-high with M5 confirmation"},
    {"swing", "中线", 720, 1440, 600, 15, 180, 30, 65, "high"},
    {"position", "长线", 1440, 4320, 1200, 15, 360, 60, 72, "very-high"},
};

// Returns a reference into the constant table, so callers may hold it for the whole run.
const ProfileRow& row_for(const std::string& key) {
  for (const auto& row : kProfiles) {
    if (key == row.key) return row;
  }
  return kProfiles[1];
}

// The values are rank words for the model to read, not numbers to compute with. An unknown key
// ends at the last return, the same "short" fallback as in row_for.
Json weights_for(const std::string& key) {
  if (key == "scalp") {
    return Json{{"m1", "highest"}, {"m5", "high"}, {"m15", "context"}, {"h1", "filter"}};
  }
  if (key == "swing") {
    return Json{{"m5", "execution"}, {"m15", "highest"}, {"h1", "high"}, {"h4", "context"}};
  }
  if (key == "position") {
    return Json{{"m5", "execution-confirmation"},
                {"m15", "high"},
                {"h1", "highest"},
                {"h4", "high"},
                {"d1", "context"}};
  }
  return Json{{"m1", "execution-only"}, {"m5", "highest"}, {"m15", "high"}, {"h1", "context"}};
}

const char* horizon_for(const std::string& key) {
  if (key == "scalp") {
    return "Scalp profile: protection may be compact, but the stop and the target must sit beyond "
           "real microstructure noise and follow this profile's ATR and the nearby structure.";
  }
  if (key == "swing") {
    return "Swing profile: derive stops and targets from M15/H1 ATR, liquidity and structural "
           "invalidation, so they are wider than intraday plans; use more history, but do not "
           "keep waiting once a good setup is confirmed.";
  }
  if (key == "position") {
    return "Position profile: use H1/H4 volatility, liquidity objectives and real structural "
           "invalidation, with wider protection and holdings of hours to days; a long profile is "
           "no reason on its own to keep waiting.";
  }
  return "Medium-short profile, not scalp: build the thesis on M5/M15 and time the entry on M5; "
         "stop and target come from M5/M15 structure and volatility and are clearly wider than "
         "an M1 scalp plan; M1 serves only for timing.";
}

constexpr const char* kCryptoShortHorizon =
    "For this crypto symbol M5 is the smallest frame for the thesis, the entry, the stop and the "
    "target: distances come from M5/M15 ATR, liquidity and structural invalidation plus a spread "
    "and fee buffer; M1 may only confirm timing, and scalp-sized distances are refused.";
constexpr const char* kCryptoDecisionFloor =
    "Market view floor: judge this crypto symbol on M5 and above; M5/M15 ATR, liquidity and "
    "structural invalidation set the distances with a spread and fee buffer, M1 confirms timing "
    "only, and scalp-sized stops or targets are not acceptable.";

// A percentage from a value: blanks and trailing "%" removed, 0..1 read as a
// fraction, clamped to 0..100.
std::optional<double> percent_value(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string text = foundation::to_trimmed_text(value);
  while (!text.empty() && text.back() == '%') text.pop_back();
  // The second trim is for a blank between the number and its sign: "85 %" loses the sign, becomes
  // "85 " and only then reads as 85.
  text = foundation::trim(text);
  auto number = foundation::read_finite(Json(text));
  if (!number) return std::nullopt;
  double v = *number;
  // 0.85 becomes 85 and exactly 1 becomes 100, while 1.5 stays 1.5 percent. Negative input ends at
  // 0 and 250 at 100 through the clamp below.
  if (v >= 0.0 && v <= 1.0) v *= 100.0;
  return std::clamp(v, 0.0, 100.0);
}

// A score for the breakout gate: unreadable is 0, 0..1 is a fraction, no clamp.
double score(const Json& value) {
  auto number = foundation::read_finite(value);
  if (!number) return 0.0;
  // 0.72 and 72 both give 72. A value outside 0..1 passes unchanged, so a negative score fails a
  // minimum test without being lifted to 0 first.
  return (*number >= 0.0 && *number <= 1.0) ? *number * 100.0 : *number;
}

double clamp_pct(double v, double lo, double hi) { return std::clamp(v, lo, hi); }

}  // namespace

std::string profile_key(const Config& config) {
  const std::string& key = config.pure_ai_timeframe_profile;
  // The match is exact and case-sensitive; the loop returns the setting itself only when a table
  // row carries it.
  for (const auto& row : kProfiles) {
    if (key == row.key) return key;
  }
  return "short";
}

std::string profile_name(const std::string& key) { return row_for(key).name; }

Json timeframe_profile(const Config& config) {
  const std::string key = profile_key(config);
  const ProfileRow& row = row_for(key);
  Json p = Json::object();
  p["key"] = key;
  p["name"] = row.name;
  p["max_pending_minutes"] = row.max_pending_minutes;
  p["max_holding_minutes"] = row.max_holding_minutes;
  p["max_wait_minutes"] = row.base_max_wait_minutes;
  if (row.min_no_trade_review_minutes) {
    p["min_no_trade_review_minutes"] = *row.min_no_trade_review_minutes;
  }
  p["max_no_trade_review_minutes"] = row.base_max_no_trade_review_minutes;
  p["normal_review_minutes"] = row.normal_review_minutes;
  // This key and min_no_trade_review_minutes exist only for swing and position, so readers must
  // expect them to be absent.
  if (row.minimum_confidence_floor) p["minimum_confidence_floor"] = *row.minimum_confidence_floor;
  p["minimum_entry_quality"] = row.minimum_entry_quality;
  p["timeframe_weights"] = weights_for(key);
  p["price_horizon_instruction"] = horizon_for(key);

  const std::string base = foundation::base_asset(config.trading_symbol);
  // The replacement applies to the "short" profile alone; the longer profiles already reason above
  // M5, and scalp keeps its M1 weights even for BTC and ETH. It overwrites the weights and the
  // horizon text set just above, so it has to come after them.
  if (key == "short" && (base == "BTC" || base == "ETH")) {
    p["minimum_decision_timeframe"] = "M5";
    p["timeframe_weights"] = Json{{"m1", "execution-confirmation-only"},
                                  {"m5", "highest"},
                                  {"m15", "high"},
                                  {"h1", "context"}};
    p["price_horizon_instruction"] = kCryptoShortHorizon;
    p["decision_floor_instruction"] = kCryptoDecisionFloor;
  }
  const Json frequency = rules::trade_frequency_policy(Json(config.pure_ai_trade_frequency), key);
  p["trade_frequency"] = frequency;
  p["base_max_no_trade_review_minutes"] = row.base_max_no_trade_review_minutes;
  const double multiplier = foundation::finite_or(foundation::field(frequency, "wait_review_multiplier"), 1.0);
  // Adding 0.999 before floor rounds a fractional product up and keeps a whole one: 5 x 0.5 = 2.5
  // gives 3, while 180 x 0.5 = 90 stays 90. A missing multiplier counts as 1.
  const long long scaled =
      static_cast<long long>(std::floor(row.base_max_no_trade_review_minutes * multiplier + 0.999));
  // The profile's own minimum wins over a small scaled value: for swing, a product of 9 is raised
  // to 15. Without a minimum the result is still at least 1 minute.
  long long review = std::max<long long>(row.min_no_trade_review_minutes.value_or(1), scaled);
  // "short" is held to 10 minutes whatever the table and the policy say: the base wait of 300
  // becomes 10, and a review of 60 x 0.5 = 30 becomes 10 too. The cap must follow the scaling, or
  // the multiplier could lift it again.
  if (key == "short") {
    p["max_wait_minutes"] = std::min(row.base_max_wait_minutes, 10);
    review = std::min<long long>(review, 10);
  }
  // Overwrites the unscaled value stored earlier under the same key; the unscaled one stays
  // readable as base_max_no_trade_review_minutes.
  p["max_no_trade_review_minutes"] = review;
  p["target_trades_per_day"] = foundation::field(frequency, "target_trades_per_day");
  p["frequency_instruction"] = foundation::field(frequency, "instruction");
  return p;
}

Json user_trading_settings(const Config& config, const Json& profile) {
  const std::string key = foundation::to_text(foundation::field(profile, "key"));
  const double limit = clamp_pct(config.pure_ai_pending_min_confidence, 0, 100);
  Json frequency = foundation::field(profile, "trade_frequency");
  // frequency is a copy, so the daily target disappears from this view only and the profile passed
  // in keeps it.
  if (frequency.is_object()) frequency.erase("target_trades_per_day");
  Json s = Json::object();
  s["analysis_only"] = config.analysis_only;
  s["symbol"] = config.trading_symbol;
  s["account_currency"] = config.account_currency;
  s["sizing_mode"] = config.pure_ai_sizing_mode;
  s["fixed_volume"] = config.pure_ai_fixed_volume;
  s["max_risk_pct"] = clamp_pct(config.pure_ai_max_risk_pct, 0.1, 50);
  s["absolute_max_risk_pct"] = 50;
  s["market_min_confidence"] = clamp_pct(config.pure_ai_market_min_confidence, 0, 100);
  s["limit_min_confidence"] = limit;
  s["stop_min_confidence"] = clamp_pct(config.pure_ai_stop_min_confidence, 0, 100);
  // Carries the LIMIT threshold under a second key; the STOP threshold has its own entry above and
  // may differ.
  s["pending_min_confidence"] = limit;
  s["pending_confidence_policy"] =
      "LIMIT and STOP thresholds are separate user gates. A lower value admits more otherwise "
      "valid setups but never removes structure, protection or profile-quality requirements; "
      "longer profiles still wait for better locations and never use M1-sized stops or targets.";
  // Scalp leaves LIMIT out, which agrees with the scalp contract in prompts.cpp, where LIMIT is
  // not allowed.
  s["supported_entry_types"] = key == "scalp" ? Json::array({"MARKET", "STOP_MARKET"})
                                              : Json::array({"MARKET", "LIMIT", "STOP_MARKET"});
  s["minimum_reward_risk"] =
      rules::normalize_reward_risk(Json(config.pure_ai_min_reward_risk)).to_double();
  s["trade_frequency"] = frequency;
  s["frequency_limit_enabled"] = true;
  s["maximum_entries_per_hour"] = foundation::field(frequency, "maximum_entries_per_hour");
  s["time_constraints_enabled"] = config.time_constraints_enabled;
  s["weekend_filter_enabled"] = config.weekend_filter_enabled;
  s["trading_hours_beijing"] =
      Json::array({config.trading_start_hour_beijing, config.trading_end_hour_beijing});
  s["selected_profile"] = key;
  s["pure_ai_multi_position_enabled"] = config.pure_ai_multi_position_enabled;
  s["pure_ai_max_positions"] = max_positions(config);
  return s;
}

bool multi_enabled(const Config& config) { return config.pure_ai_multi_position_enabled; }

int max_positions(const Config& config) {
  // A setting of 0 or below gives 1 and a setting of 9 gives 5, so callers can subtract 1 for the
  // extra layers without going negative.
  return static_cast<int>(std::clamp<long long>(config.pure_ai_max_positions, 1, 5));
}

int safety_retry_minutes(const Json& profile) {
  return foundation::to_text(foundation::field(profile, "key")) == "short" ? 10 : 30;
}

void calibrate_plan_confidence(Json& plan) {
  if (!plan.is_object()) return;
  if (foundation::ascii_upper(foundation::to_trimmed_text(foundation::field(plan, "action"))) ==
      "NO_TRADE") {
    return;
  }
  const auto headline = percent_value(foundation::field(plan, "confidence"));
  // Without a readable headline there is nothing to compare with, so the plan keeps whatever it
  // holds.
  if (!headline) return;
  static const char* const kComponents[] = {
      "entry_thesis_confidence", "take_profit_reach_confidence",
      "stop_invalidation_resistance_confidence", "estimated_target_before_stop_probability"};
  std::optional<std::pair<const char*, double>> weakest;
  int count = 0;
  for (const char* key : kComponents) {
    const auto value = percent_value(foundation::field(plan, key));
    // A component that is missing, unreadable or 0 counts as not given; otherwise one unfilled
    // field would pull the whole confidence down to 0.
    if (!value || *value <= 0.0) continue;
    ++count;
    if (!weakest || *value < weakest->second) weakest = std::make_pair(key, *value);
  }
  // The count is tested first, so weakest is known to hold a value when it is read. With
  // confidence 80 and components 70 and 65 the plan drops to 65; with components 85 and 90, or
  // with 65 alone, it stays at 80.
  if (count < 2 || weakest->second >= *headline) return;
  plan["confidence_before_calibration"] = foundation::py_round(*headline, 2);
  plan["confidence"] = foundation::py_round(weakest->second, 2);
  plan["confidence_calibration"] = Json{{"method", "weakest_critical_component"},
                                        {"limiting_component", weakest->first},
                                        {"limiting_value", foundation::py_round(weakest->second, 2)}};
}

std::string breakout_rejection(const Config& config, const Json& raw) {
  // Every profile other than scalp is judged with the "short" thresholds and the looser limits
  // below.
  const bool scalp = config.pure_ai_timeframe_profile == "scalp";
  const double threshold =
      rules::effective_profile_thresholds(scalp ? "scalp" : "short",
                                          Json(config.pure_ai_market_min_confidence),
                                          Json(config.pure_ai_pending_min_confidence),
                                          Json(config.pure_ai_stop_min_confidence))
          .stop;
  const Json& given = foundation::field(raw, "breakout_confirmation");
  // An absent or non-object confirmation becomes an empty object, so each flag reads as false and
  // adds its own refusal text.
  const Json confirmation = given.is_object() ? given : Json::object();
  auto flag = [&](const char* key) {
    return foundation::is_json_true(foundation::field(confirmation, key));
  };
  std::vector<std::string> failures;
  if (score(foundation::field(raw, "confidence")) < threshold) {
    failures.push_back(fmt::format("总置信度低于设置门槛{:g}%", threshold));
  }
  // The limit follows the user's threshold but has a floor. For scalp, a threshold of 70 asks for
  // 65 here and 70 for the confirmation score; a threshold of 50 asks for 60 and 65, the floors.
  if (score(foundation::field(raw, "entry_thesis_confidence")) <
      std::max(scalp ? 60.0 : 55.0, threshold - 5.0)) {
    failures.emplace_back("入场逻辑尚未充分确认");
  }
  if (score(foundation::field(raw, "estimated_target_before_stop_probability")) <
      (scalp ? 60.0 : 55.0)) {
    failures.emplace_back("先到止盈的路径优势不足");
  }
  if (score(foundation::field(confirmation, "confirmation_confidence")) <
      std::max(scalp ? 65.0 : 60.0, threshold)) {
    failures.emplace_back("突破确认不足");
  }
  if (score(foundation::field(confirmation, "false_breakout_risk_pct")) > (scalp ? 35.0 : 40.0)) {
    failures.emplace_back("假突破风险过高");
  }
  if (!flag("pre_breakout_compression_confirmed")) failures.emplace_back("突破前压缩或蓄力未确认");
  if (!flag("directional_order_flow_confirmed")) failures.emplace_back("方向订单流未确认");
  if (!flag("trigger_beyond_structure_and_noise")) {
    failures.emplace_back("触发位未越过结构与噪声缓冲");
  }
  // These two proofs are asked of scalp alone, in line with the seven confirmation keys in its
  // prompt against five in the AI2 prompt.
  if (scalp && !flag("continuation_expansion_confirmed")) {
    failures.emplace_back("突破后的波动扩张未确认");
  }
  if (scalp && !flag("room_to_next_liquidity_target_confirmed")) {
    failures.emplace_back("突破后到下一流动性目标的空间不足");
  }
  return foundation::join(failures, "；");
}

std::optional<Json> mandatory_market_fallback(const Config& config, const Json& raw,
                                              const Json& last_ai1, const Json& context,
                                              double decision_price, const Json& profile,
                                              double tick) {
  try {
    std::string direction = rules::forecast_direction(raw);
    // The current answer speaks first; the previous AI1 forecast is asked only when the current
    // one names no side.
    if (direction != "LONG" && direction != "SHORT") direction = rules::forecast_direction(last_ai1);
    if (direction != "LONG" && direction != "SHORT") return std::nullopt;
    const std::string key = foundation::to_text(foundation::field(profile, "key"));
    const char* frame = key == "scalp"      ? "m1"
                        : key == "swing"    ? "m15"
                        : key == "position" ? "h1"
                                            : "m5";
    const Json& features = foundation::field(context, "timeframe_features");
    const Json& atr_value = foundation::field(foundation::field(features, frame), "atr14");
    double atr = 0.0;
    // A null ATR counts as 0 and leaves the distance to the spread and the tick, but an ATR that
    // is present and unreadable ends the attempt.
    if (!atr_value.is_null()) {
      auto v = foundation::read_finite(atr_value);
      if (!v) return std::nullopt;
      atr = *v;
    }
    const auto bid = foundation::read_finite(foundation::field(context, "bid"));
    const auto ask = foundation::read_finite(foundation::field(context, "ask"));
    if (!bid || !ask || !std::isfinite(tick) || !std::isfinite(decision_price)) return std::nullopt;
    const double spread = std::fabs(*ask - *bid);
    // The largest of three floors wins. For "short" with an M5 ATR of 2.00, a spread of 0.10 and a
    // tick of 0.01 they are 2.00, 0.40 and 0.12, so the distance is 2.00. With entry 100.05, LONG
    // and a ratio of 1.5, the stop is 98.05 and the target 103.05.
    const double distance = std::max({atr * (key == "scalp" ? 0.75 : 1.0), spread * 4.0, tick * 12.0});
    // Written as a negation so that a NaN distance is refused along with zero.
    if (!(distance > 0.0)) return std::nullopt;
    const double reward_risk = std::max(
        1.0, rules::normalize_reward_risk(Json(config.pure_ai_min_reward_risk)).to_double());
    const double sign = direction == "LONG" ? 1.0 : -1.0;
    // A missing field takes the fallback, but a present one that is no finite number throws; the
    // catch at the end turns that into no plan.
    auto number_or = [&](const char* name, const Json& fallback) -> Json {
      const Json& value = foundation::field(raw, name);
      if (value.is_null()) return fallback;
      if (!foundation::read_finite(value)) throw foundation::ValueError(name);
      return value;
    };
    const Json confidence = number_or("confidence", Json(0));
    Json plan = Json::object();
    plan["action"] = direction == "LONG" ? "PLAN_LONG" : "PLAN_SHORT";
    plan["side"] = direction;
    plan["entry_type"] = "MARKET";
    plan["entry_price"] = decision_price;
    plan["stop_price"] = decision_price - sign * distance;
    plan["take_profit_price"] = decision_price + sign * distance * reward_risk;
    plan["confidence"] = confidence;
    plan["entry_thesis_confidence"] = number_or("entry_thesis_confidence", confidence);
    plan["take_profit_reach_confidence"] = number_or("take_profit_reach_confidence", confidence);
    plan["recommended_risk_pct_total_balance"] =
        number_or("recommended_risk_pct_total_balance", Json(0));
    plan["reason"] = "每次分析必下单兜底：沿用AI1当前第一方向，以实时波动生成受保护市价计划";
    plan["execution_mode"] = "DIRECT_MARKET_FALLBACK";
    return plan;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool price_alert_expired(const Json& alert, double now) {
  // A missing expiry reads as 0 and so counts as expired at any normal clock time; an expiry equal
  // to now has expired as well.
  return foundation::finite_or(foundation::field(alert, "expires_at"), 0.0) <= now;
}

bool price_alert_hit(const Json& alert, double price) {
  const double level = foundation::finite_or(foundation::field(alert, "price"), 0.0);
  // 0 stands for no price here. Without this test a missing level would be hit by every positive
  // price in the ABOVE direction.
  if (price == 0.0 || level == 0.0) return false;
  const std::string direction = foundation::to_text(foundation::field(alert, "direction"));
  return (direction == "ABOVE" && price >= level) || (direction == "BELOW" && price <= level);
}

}  // namespace qv::pure_ai
