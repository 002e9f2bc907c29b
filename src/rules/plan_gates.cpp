/*
 * Holds a trader plan to the configured limits on confidence, direction, entry layers and reward
 * after fees, and computes minimum stop and target distances from market data. The gates throw
 * PlanValidationError at the first broken rule and otherwise return quietly or with a result.
 * build_trade_layers expands one LIMIT plan into several through LayerReader, which checks each
 * added entry against the one before it. validate_execution_thresholds compares confidence first
 * and the reward to risk ratio second, taking its minimum from normalize_reward_risk. The
 * functions share no state and receive all they need as arguments.
 */
#include "rules/plan_gates.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/lifecycle_risk.h"
#include "rules/validation.h"

namespace qv::rules {
namespace {

using foundation::field;

// Decimal constants come from text to keep them exact, which matters for limits such as 0.5.
Decimal dec(const char* text) { return Decimal::from_string(text); }

// NaN needs its own test because comparisons with it are false and std::clamp would hand it back.
// Infinities end at 0 or 100.
double clamp_percent(double value) {
  if (std::isnan(value)) return 0.0;
  return std::clamp(value, 0.0, 100.0);
}

// A fee percent as a fraction: clamped to 0..5 %, then divided by 100.
Decimal fee_fraction(const DecimalInput& pct) {
  // Unreadable fees count as 0. The clamp result is copied into a value because its bounds are
  // temporaries that end with this statement.
  const Decimal value = std::clamp(pct.or_zero(), Decimal(), Decimal(5));
  return value / Decimal(100);
}

// Decimal text with a fixed number of places, rounded half to even.
std::string fixed(const Decimal& value, int places) {
  const Decimal exp = Decimal::from_string(fmt::format("1E-{}", places));
  return value.quantize(exp).to_fixed();
}

std::string profile_of(const std::string& key) {
  return foundation::ascii_lower(foundation::trim(key));
}

// One additional entry turned into a checked LIMIT layer (without its shared
// stop and risk share yet).
class LayerReader {
 public:
  // Keeps a reference to the first plan, which must outlive the reader and must not move. Callers
  // should not pass an element of a vector that is still growing.
  LayerReader(const TradePlan& first, Decimal spacing) : first_(first), spacing_(spacing) {}

  // Checks run in the order type, prices, confidence, spacing, and the first failure throws. The
  // caller passes the entry of the layer just accepted, so ordering and spacing hold between
  // neighbours, not only against the first plan.
  TradePlan read(const AdditionalEntry& entry, const Decimal& previous_entry) const {
    if (foundation::ascii_upper(entry.entry_type) != "LIMIT") {
      throw PlanValidationError("附加入场层必须是Limit，不能用第二个市价或突破单替代结构确认");
    }
    const Decimal price = layer_price(entry.entry_price);
    const Decimal stop = layer_price(entry.stop_price);
    const Decimal take_profit = layer_price(entry.take_profit_price);
    check_order(price, stop, take_profit, previous_entry);
    const double confidence = _probability(Json(entry.confidence));
    // An added layer must beat the first by five points and reach at least 70: a first layer at 60
    // asks for 70, one at 72 asks for 77.
    const double minimum = std::max(70.0, first_.confidence + 5.0);
    if (confidence < minimum) {
      throw PlanValidationError(
          fmt::format("附加入场层置信度必须至少{:.1f}%，并明显高于第一层", minimum));
    }
    const Decimal distance = (price - previous_entry).abs();
    // A spacing of zero or less turns this check off, and a distance equal to the spacing passes.
    // From 2650, an entry at 2640 with spacing 12 is refused.
    if (spacing_ > Decimal() && distance < spacing_) {
      throw PlanValidationError(
          fmt::format("附加入场层与上一层距离{}小于品种自适应间距{}，无法有效拉低均价",
                      fixed(distance, 4), fixed(spacing_, 4)));
    }
    // Trigger, alert and additional entry fields keep their defaults, so a layer cannot itself be
    // expanded. Stop and risk are provisional here; build_trade_layers overwrites both.
    TradePlan layer;
    layer.action = first_.action;
    layer.side = first_.side;
    layer.entry_type = "LIMIT";
    layer.entry_price = price;
    layer.stop_price = stop;
    layer.take_profit_price = take_profit;
    layer.expires_minutes = first_.expires_minutes;
    layer.confidence = confidence;
    layer.sizing_confidence = first_.sizing_confidence;
    layer.recommended_risk_pct = first_.recommended_risk_pct;
    layer.expected_holding_minutes = first_.expected_holding_minutes;
    // The layer's own thesis comes first, then its confirmation text, and the first plan's reason
    // only when neither was given.
    layer.reason = entry.thesis         ? *entry.thesis
                   : entry.confirmation ? *entry.confirmation
                                        : first_.reason;
    return layer;
  }

 private:
  // Missing or non-decimal text is one refusal; NaN, infinities and prices not
  // above zero are another.
  static Decimal layer_price(const std::optional<std::string>& text) {
    const auto value = text ? read_decimal_text(*text) : std::nullopt;
    if (!value) {
      if (text && is_non_finite_text(*text)) {
        throw PlanValidationError("附加入场层价格必须为有限正数");
      }
      throw PlanValidationError("附加入场层缺少有效的入场、止损或止盈价格");
    }
    return *value;
  }

  // All comparisons are strict. A long adds entries downward, such as 2650, 2640, 2630, and a
  // short upward; an entry equal to the previous one is refused.
  void check_order(const Decimal& price, const Decimal& stop, const Decimal& take_profit,
                   const Decimal& previous_entry) const {
    if (price <= Decimal() || stop <= Decimal() || take_profit <= Decimal()) {
      throw PlanValidationError("附加入场层价格必须为有限正数");
    }
    if (first_.is_long()) {
      if (!(stop < price && price < take_profit)) {
        throw PlanValidationError("多单附加层必须满足止损 < 入场 < 止盈");
      }
      if (!(price < previous_entry)) {
        throw PlanValidationError("多单附加层必须按更深支撑从近到远排列");
      }
    } else {
      if (!(take_profit < price && price < stop)) {
        throw PlanValidationError("空单附加层必须满足止盈 < 入场 < 止损");
      }
      if (!(price > previous_entry)) {
        throw PlanValidationError("空单附加层必须按更高阻力从近到远排列");
      }
    }
  }

  const TradePlan& first_;
  Decimal spacing_;
};

// The threshold of the plan's entry type and the kind word of the message.
std::pair<double, const char*> entry_threshold(const TradePlan& plan, const ExecutionGates& g) {
  const double pending = clamp_percent(g.pending_min_confidence);
  if (plan.entry_type == "MARKET") return {clamp_percent(g.market_min_confidence), "市价"};
  if (plan.entry_type == "STOP_MARKET") {
    // Without a separate stop threshold, breakout entries use the pending one.
    return {g.stop_min_confidence ? clamp_percent(*g.stop_min_confidence) : pending,
            "突破Stop挂单"};
  }
  return {pending, "限价挂单"};
}

// The profile timeframe and the smaller ones to fall back on.
std::vector<std::string> timeframe_chain(const std::string& profile_key) {
  // Each branch returns at least one timeframe, which atr_timeframe relies on when it takes the
  // front.
  const std::string key = profile_of(profile_key);
  if (key == "scalp") return {"m1"};
  if (key == "swing") return {"m15", "m5", "m1"};
  if (key == "position") return {"h1", "m15", "m5", "m1"};
  return {"m5", "m1"};
}

// Finds the first timeframe with a positive ATR. If none has one, the profile's own timeframe is
// named anyway, so the name alone does not prove an ATR exists.
std::string atr_timeframe(const Json& market, const std::vector<std::string>& chain) {
  const Json& features = field(market, "timeframe_features");
  for (const auto& tf : chain) {
    const auto atr = read_decimal(field(field(features, tf.c_str()), "atr14"));
    if (atr && *atr > Decimal()) return tf;
  }
  return chain.front();
}

// The mean high-low range of the last five usable M1 bars, 0 when none.
Decimal mean_m1_range(const Json& market) {
  const Json& nested = field(field(market, "timeframes"), "m1");
  const Json& bars = nested.is_array() ? nested : field(market, "m1");
  if (!bars.is_array()) return Decimal();
  Decimal sum;
  int count = 0;
  // Looks at the last five bars only; a bar that is unreadable or has no range is skipped, not
  // replaced by an older one. Ranges of 2, 0, 4, unreadable and 3 give (2 + 4 + 3) / 3 = 3.
  const std::size_t start = bars.size() > 5 ? bars.size() - 5 : 0;
  for (std::size_t i = start; i < bars.size(); ++i) {
    const auto high = read_decimal(field(bars[i], "high"));
    const auto low = read_decimal(field(bars[i], "low"));
    if (!high || !low) continue;
    const Decimal range = (*high - *low).abs();
    if (range <= Decimal()) continue;
    sum += range;
    ++count;
  }
  return count == 0 ? Decimal() : sum / Decimal(count);
}

}  // namespace

ProfileThresholds effective_profile_thresholds(const std::string& profile_key, const Json& market,
                                               const Json& pending, const Json& stop) {
  const auto m = foundation::read_number(market);
  const auto p = foundation::read_number(pending);
  const auto s = foundation::read_number(stop);
  // One unreadable setting discards the other two as well, and the result has all three thresholds
  // at 0.
  if (!m || !p || !s) return {};
  ProfileThresholds result{clamp_percent(*m), clamp_percent(*p), clamp_percent(*s)};
  // Scalp plans get each threshold lowered by five points but not below 0: 75 becomes 70 and 3
  // becomes 0.
  if (profile_of(profile_key) == "scalp") {
    for (double* value : {&result.market, &result.pending, &result.stop}) {
      *value = std::max(0.0, *value - 5.0);
    }
  }
  return result;
}

// Applies while fewer than 300 seconds have elapsed; at 300 the lock is gone. A forecast other
// than LONG or SHORT locks nothing.
void enforce_short_first_leg(const Json& ai1_output, const TradePlan& plan,
                             double elapsed_seconds) {
  if (!plan.is_trade() || elapsed_seconds >= 300.0) return;
  const std::string expected = forecast_direction(ai1_output);
  if ((expected == "LONG" || expected == "SHORT") && plan.side != expected) {
    throw PlanValidationError(fmt::format(
        "中短线前5分钟方向锁定为{}，当前计划{}与AI1第一段走势冲突", expected, plan.side));
  }
}

void enforce_profile_direction_consistency(const Json& ai1_output, const Json& raw_plan,
                                           const TradePlan& plan, const std::string& profile_key) {
  // The key is compared exactly as passed, without the trimming and lower-casing done by
  // profile_of, so callers must supply it in lower case.
  if (profile_key != "swing" && profile_key != "position") return;
  if (!plan.is_trade()) return;
  const std::string expected = forecast_direction(ai1_output);
  if ((expected != "LONG" && expected != "SHORT") || expected == plan.side) return;
  const Json& reversal = field(raw_plan, "countertrend_reversal");
  // All four flags must hold; one that is missing leaves the reversal unconfirmed, whatever its
  // confidence.
  bool confirmed = reversal.is_object();
  for (const char* key : {"confirmed", "structure_break_confirmed", "retest_or_reclaim_confirmed",
                          "fresh_price_action_or_order_flow_confirmation"}) {
    confirmed = confirmed && foundation::is_json_true(field(reversal, key));
  }
  // A plain 0..100 number here: a fraction such as 0.9 is not scaled up.
  const double confidence = foundation::finite_or(field(reversal, "confidence"), 0.0);
  // Going against the forecast needs confidence 78 for swing and 82 for position, with the exact
  // value accepted.
  const double required = profile_key == "swing" ? 78.0 : 82.0;
  if (confirmed && confidence >= required) return;
  throw PlanValidationError(fmt::format(
      "{}计划方向{}与AI1第一段{}相反，且尚无已发生的结构破坏、回测/收复和新鲜价格行为或订单流确认",
      profile_key, plan.side, expected));
}

// Returns the plan alone, without its additional entries, when layering is off, the maximum is 1
// or no entries were given. Otherwise each layer is checked with its own stop first, and then all
// receive one shared stop and an equal part of the risk.
std::vector<TradePlan> build_trade_layers(const TradePlan& plan, const Decimal& /*current_price*/,
                                          bool enabled, int maximum_positions,
                                          const Decimal& minimum_entry_spacing) {
  const int maximum = std::clamp(maximum_positions, 1, 5);
  TradePlan first = plan;
  first.additional_entries.clear();
  if (!enabled || maximum == 1 || plan.additional_entries.empty()) return {first};
  if (plan.entry_type != "LIMIT" || !plan.entry_price || !plan.stop_price) {
    throw PlanValidationError("多仓位计划只允许多个同方向Limit结构入场；市价或突破单不得复制暴露");
  }

  std::vector<TradePlan> layers{first};
  const LayerReader reader(first, minimum_entry_spacing);
  // The first plan takes one of the allowed positions. With a maximum of 3 and four extra entries,
  // two are used and the others are dropped without being checked.
  const std::size_t extra =
      std::min(plan.additional_entries.size(), static_cast<std::size_t>(maximum - 1));
  for (std::size_t i = 0; i < extra; ++i) {
    // The previous entry is passed by reference into the vector. That works because read returns
    // before push_back can move the elements.
    layers.push_back(reader.read(plan.additional_entries[i], *layers.back().entry_price));
  }

  // The stop farthest from the entries wins: the lowest for a long, the highest for a short. Stops
  // of 2600 and 2590 on a long give 2590, so every added layer's stop stays on the proper side of
  // its entry.
  Decimal shared_stop = *first.stop_price;
  for (const auto& layer : layers) {
    shared_stop = plan.is_long() ? std::min(shared_stop, *layer.stop_price)
                                 : std::max(shared_stop, *layer.stop_price);
  }
  // The suggested risk is for the whole plan and is split, not repeated: 1.5 over three layers
  // gives 0.5 each. A negative suggestion becomes 0, which still means none.
  const Decimal total = std::max(plan.recommended_risk_pct, Decimal());
  const Decimal share =
      total.is_zero() ? total : total / Decimal(static_cast<long long>(layers.size()));
  for (auto& layer : layers) {
    layer.stop_price = shared_stop;
    layer.recommended_risk_pct = share;
  }
  return layers;
}

// Returns the ratio after fees. For a LIMIT entry at 100, stop 98, target 106, maker 0.02 and
// taker 0.05 percent, reward is 6 - 0.02 - 0.053 = 5.927 and risk is 2 + 0.02 + 0.049 = 2.069,
// giving about 2.865 instead of 3.
Decimal validate_execution_thresholds(const TradePlan& plan, const ExecutionGates& gates) {
  auto [threshold, kind] = entry_threshold(plan, gates);
  // The stricter of the entry type's threshold and the profile's minimum applies.
  threshold = std::max(threshold, clamp_percent(gates.profile_min_confidence));
  if (plan.confidence < threshold) {
    throw PlanValidationError(
        fmt::format("{}入场置信度{:.1f}%低于设置门槛{:.1f}%", kind, plan.confidence, threshold));
  }
  if (!plan.entry_price || !plan.stop_price || !plan.take_profit_price) {
    throw PlanValidationError("入场、止损或止盈价格字段不是有效数字");
  }
  const Decimal minimum = normalize_reward_risk(gates.minimum_reward_risk);
  const Decimal taker = fee_fraction(gates.taker_fee_pct);
  // Only a LIMIT entry pays the maker fee; exits at the stop or the target are charged the taker
  // fee.
  const Decimal entry_fee = plan.entry_type == "LIMIT" ? fee_fraction(gates.maker_fee_pct) : taker;
  const Decimal& entry = *plan.entry_price;
  const Decimal& stop = *plan.stop_price;
  const Decimal& take_profit = *plan.take_profit_price;
  const Decimal reward =
      (take_profit - entry).abs() - entry.abs() * entry_fee - take_profit.abs() * taker;
  const Decimal risk = (entry - stop).abs() + entry.abs() * entry_fee + stop.abs() * taker;
  // When fees consume the whole reward the ratio is 0, which fails any positive minimum.
  const Decimal ratio = reward > Decimal() && risk > Decimal() ? reward / risk : Decimal();
  if (ratio < minimum) {
    throw PlanValidationError(
        fmt::format("扣除手续费后的盈亏比{}低于设置值{}", fixed(ratio, 3), fixed(minimum, 3)));
  }
  return ratio;
}

Decimal normalize_reward_risk(const Json& value, const Decimal& default_value) {
  const auto ratio = read_decimal(value);
  // Values outside 0.5 to 10 are replaced by the default, not clamped: 12 gives the default, while
  // 10 itself is kept.
  if (!ratio || *ratio < dec("0.5") || *ratio > Decimal(10)) return default_value;
  return *ratio;
}

// Example with minimum distance 0.5, spread 0.3, mean M1 range 1.5, entry 2650 and fees 0.02 and
// 0.05 percent: base is 1.2 from four spreads, so the stop floor is 2.4, or 2.1 for scalp. The
// round trip costs 1.855, and three times that, 5.565, sets the target floor. Unreadable inputs
// count as 0.
DistanceFloors adaptive_distance_floors(const Json& market, const std::string& profile_key,
                                        const DecimalInput& entry_price, const DecimalInput& spread,
                                        const DecimalInput& minimum_distance,
                                        const DecimalInput& entry_fee_pct,
                                        const DecimalInput& exit_fee_pct) {
  const auto chain = timeframe_chain(profile_key);
  const Decimal spread_value = spread.or_zero();
  const Decimal base = std::max({minimum_distance.or_zero(), Decimal(4) * spread_value,
                                 mean_m1_range(market) * dec("0.6666666667")});
  const Decimal stop_factor = profile_of(profile_key) == "scalp" ? dec("1.75") : Decimal(2);
  const Decimal round_trip =
      entry_price.or_zero().abs() * (fee_fraction(entry_fee_pct) + fee_fraction(exit_fee_pct));
  DistanceFloors floors;
  floors.stop_floor = std::max(base * stop_factor, Decimal(6) * spread_value);
  floors.target_floor = std::max(Decimal(2) * base, Decimal(3) * round_trip);
  // This only names a timeframe for messages; no ATR value enters either floor.
  floors.timeframe = atr_timeframe(market, chain);
  return floors;
}

// Reports how much of the planned move the price has used up since the decision, once that is at
// least 22 percent. From 100 to a target of 110, a live long entry at 102 gives nullopt and one at
// 103 gives 0.3. The plan's take profit must be set, since it is read without a check.
std::optional<Decimal> chased_target_share(const TradePlan& plan, const Decimal& decision_price,
                                           const Decimal& live_entry) {
  const Decimal distance = (*plan.take_profit_price - decision_price).abs();
  const Decimal consumed =
      plan.is_long() ? live_entry - decision_price : decision_price - live_entry;
  // The zero test protects the division below. A price that moved to a better entry makes consumed
  // negative and also ends here.
  if (distance.is_zero() || consumed < distance * Decimal::from_string("0.22")) return std::nullopt;
  return consumed / distance;
}

}  // namespace qv::rules
