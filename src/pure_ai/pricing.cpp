/*
 * Snaps, repairs, validates and sizes planned orders with decimal arithmetic based on the broker's
 * symbol rules. Missing or non-finite inputs become zero on the way in, and later steps read a
 * zero tick or tick loss as unknown. Entry repair and validation both draw on
 * rules::adaptive_distance_floors, while sizing and the risk checks share one loss formula, so a
 * volume and its later check are measured alike. Refusals leave as exceptions; repair instead
 * hands back the entry it was given. Nothing is remembered between calls, so each function needs
 * current quotes and rules passed in.
 */
#include "pure_ai/pricing.h"

#include <cmath>
#include <optional>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "pure_ai/profiles.h"
#include "rules/plan_gates.h"
#include "rules/position_sizing.h"

namespace qv::pure_ai {

using foundation::Error;
using foundation::PlanValidationError;
using foundation::Rounding;

namespace {

Decimal dec(double value) {
  // NaN and infinity become 0, which the callers treat as a missing figure, so they never enter
  // the decimal arithmetic.
  if (!std::isfinite(value)) return Decimal();
  return Decimal::from_double(value);
}
Decimal dec(const std::optional<double>& value) { return value ? dec(*value) : Decimal(); }

// True when nothing follows the decimal point: 2400.00 is whole, 2400.35 is not.
bool is_whole(const Decimal& value) { return value == value.to_integral(Rounding::Down); }

std::string upper(const std::string& text) { return foundation::ascii_upper(foundation::trim(text)); }

// A field that is set to 0 still counts as given; only rules with no field set and no extra data
// are empty.
bool rules_empty(const venues::SymbolRules& r) {
  return !r.tick_size && !r.point && !r.digits && !r.stops_level_points && !r.freeze_level_points &&
         !r.spread_points && !r.volume_min && !r.volume_max && !r.volume_step && !r.tick_value &&
         !r.tick_value_profit && !r.tick_value_loss && !r.calculated_tick_loss && !r.contract_size &&
         r.extra.empty();
}

// The context itself, or an empty object; never a copy of a large context.
const Json& object_or_empty(const Json& context) {
  // Static, because the function returns a reference that must outlive the call. When the context
  // itself is returned, it lives only as long as the caller's object.
  static const Json empty = Json::object();
  return context.is_object() ? context : empty;
}

Decimal spread_of(const Decimal& bid, const Decimal& ask) {
  const Decimal s = ask - bid;
  // A crossed quote, with ask below bid, counts as a spread of 0 so that spread multiples never
  // turn negative.
  return s.is_negative() ? Decimal() : s;
}

rules::DistanceFloors floors_for(const foundation::Config& config, const Json& context,
                                 const Decimal& entry, const Decimal& spread,
                                 const Decimal& minimum) {
  std::string key = foundation::trim(config.pure_ai_timeframe_profile);
  // A blank profile setting falls back to "short" here.
  if (key.empty()) key = "short";
  return rules::adaptive_distance_floors(object_or_empty(context), key, entry,
                                         spread, minimum);
}

bool is_fixed_mode(const foundation::Config& config) {
  return foundation::ascii_lower(foundation::trim(config.pure_ai_sizing_mode)) == "fixed";
}

// Loss if the stop is hit: the distance in ticks, times the loss per tick for one lot, times the
// lots. Entry 2400, stop 2395, tick 0.01, tick loss 1 and volume 0.1 give 500 * 1 * 0.1 = 50. The
// caller must have refused a zero tick, since it is the divisor.
Decimal loss_of(const Decimal& entry, const Decimal& stop, const Decimal& tick,
                const Decimal& tick_loss, const Decimal& volume) {
  return (entry - stop).abs() / tick * tick_loss * volume;
}

}  // namespace

std::string fixed4(const Decimal& value) { return value.quantize(Decimal::from_string("0.0001")).to_fixed(); }
std::string fixed2(const Decimal& value) { return value.quantize(Decimal::from_string("0.01")).to_fixed(); }

// Carries no tick value or tick loss, so _tick_loss_value gives 0 for these rules and automatic
// sizing refuses them; a fixed volume can still be worked out.
venues::SymbolRules default_symbol_rules() {
  venues::SymbolRules r;
  r.digits = 2;
  r.point = 0.01;
  r.tick_size = 0.01;
  r.volume_min = 0.01;
  r.volume_max = 100.0;
  r.volume_step = 0.01;
  r.stops_level_points = 0;
  r.spread_points = 0;
  return r;
}

venues::SymbolRules rules_or_default(const venues::SymbolRules& rules) {
  // All or nothing: rules with even one field set are returned unchanged, and their gaps are not
  // filled from the defaults.
  return rules_empty(rules) ? default_symbol_rules() : rules;
}

// Falls back to the point size when the tick size is missing or 0. The result can still be 0 or
// negative, so callers test it before dividing or snapping.
Decimal tick_of(const venues::SymbolRules& rules) {
  const Decimal tick = dec(rules.tick_size);
  if (!tick.is_zero()) return tick;
  return dec(rules.point);
}

// The stops level is counted in points: a level of 50 with a point of 0.01 gives a price distance
// of 0.5. Without a stops level the distance is 0 and the minimum has no effect.
Decimal broker_min_distance(const venues::SymbolRules& rules) {
  const Decimal point = rules.point ? dec(rules.point) : Decimal::from_string("0.01");
  return Decimal(rules.stops_level_points.value_or(0)) * point;
}

// Takes the first finite, positive figure, with the calculated loss ahead of the quoted ones and
// the profit value as last resort. 0 means the loss per tick is unknown, and callers must not size
// by it.
Decimal _tick_loss_value(const venues::SymbolRules& rules) {
  for (const auto* value : {&rules.calculated_tick_loss, &rules.tick_value_loss, &rules.tick_value,
                            &rules.tick_value_profit}) {
    if (*value && std::isfinite(**value) && **value > 0) return dec(**value);
  }
  return Decimal();
}

// The lower of the two limits, in percent of the balance: 3 and 2 give 2. A limit that is not
// finite reads as 0 and so allows no risk.
Decimal configured_risk_cap(const foundation::Config& config) {
  const Decimal a = dec(config.pure_ai_max_risk_pct);
  const Decimal b = dec(config.pure_ai_absolute_max_risk_pct);
  return a < b ? a : b;
}

Prices _snap_prices(const std::string& side_in, const std::string& type_in, const Decimal& entry,
                    const Decimal& stop, const Decimal& take, const venues::SymbolRules& rules) {
  const Decimal tick = tick_of(rules);
  // Snapping needs a positive step, so the order is refused before any price is touched.
  if (tick <= Decimal()) throw Error("经纪商Tick Size无效");
  const std::string side = upper(side_in), type = upper(type_in);
  const bool long_side = side == "LONG";
  Prices p{entry.snap_to_step(tick, Rounding::HalfEven), stop.snap_to_step(tick, Rounding::HalfEven),
           take.snap_to_step(tick, Rounding::HalfEven)};
  // Moves whole-number prices seven ticks off the round figure. For a long with tick 0.01, a limit
  // entry at 2400 becomes 2399.93, a stop at 2395 becomes 2394.93 and a target at 2420 becomes
  // 2420.07; a short mirrors this. With a tick of 1 or more it is skipped, because a grid of whole
  // ticks holds nothing but whole prices.
  if (tick < Decimal(1)) {
    const Decimal nudge = tick * Decimal(7);
    // A market entry is not nudged, since its price is not one the order waits for.
    if (type != "MARKET" && is_whole(p.entry)) {
      if (type == "LIMIT") p.entry = long_side ? p.entry - nudge : p.entry + nudge;
      // A breakout entry moves the other way from a limit entry; in both cases that is further
      // from the current quote.
      if (type == "STOP_MARKET") p.entry = long_side ? p.entry + nudge : p.entry - nudge;
    }
    if (is_whole(p.stop)) p.stop = long_side ? p.stop - nudge : p.stop + nudge;
    if (is_whole(p.take)) p.take = long_side ? p.take + nudge : p.take - nudge;
  }
  p.entry = p.entry.snap_to_step(tick, Rounding::HalfEven);
  p.stop = p.stop.snap_to_step(tick, Rounding::HalfEven);
  p.take = p.take.snap_to_step(tick, Rounding::HalfEven);
  return p;
}

// Moves a pending entry that is nearer to the quote than `floor` out to that distance. The flag
// tells whether the price changed; when nothing can or need be done, the given entry comes back
// with false.
std::pair<Decimal, bool> repair_entry_to_floor(const std::string& side_in, const std::string& type_in,
                                               const Decimal& entry, const Decimal& stop,
                                               const Decimal& take, const Decimal& bid,
                                               const Decimal& ask, const Decimal& tick,
                                               const Decimal& floor) {
  const std::string side = upper(side_in), type = upper(type_in);
  if ((type != "LIMIT" && type != "STOP_MARKET") || tick <= Decimal()) return {entry, false};
  try {
    const bool long_side = side == "LONG";
    Decimal distance, candidate;
    if (type == "LIMIT") {
      // A long is measured from the ask and a short from the bid. An entry on the wrong side of
      // the quote has a negative distance, so with a floor of 0 or more it is moved across to the
      // right side.
      distance = long_side ? ask - entry : entry - bid;
      if (distance >= floor) return {entry, false};
      // Rounds away from the quote, so snapping cannot eat into the floor. With ask 2400.00, floor
      // 0.255 and tick 0.01, the raw 2399.745 becomes 2399.74, a distance of 0.26; rounding up
      // would leave 0.25, below the floor.
      candidate = long_side ? (ask - floor).snap_to_step(tick, Rounding::Floor)
                            : (bid + floor).snap_to_step(tick, Rounding::Ceiling);
    } else {
      distance = long_side ? entry - ask : bid - entry;
      if (distance >= floor) return {entry, false};
      // A breakout entry lies beyond the quote, so the rounding directions are the reverse of the
      // limit case, again to keep at least the full floor.
      candidate = long_side ? (ask + floor).snap_to_step(tick, Rounding::Ceiling)
                            : (bid - floor).snap_to_step(tick, Rounding::Floor);
    }
    const bool ordered = long_side ? (stop < candidate && candidate < take)
                                   : (take < candidate && candidate < stop);
    // Stop and target stay where they are, so a candidate that would reach or pass either of them
    // is given up and the entry is left alone.
    if (!ordered) return {entry, false};
    return {candidate, candidate != entry};
  } catch (const std::exception&) {
    return {entry, false};
  }
}

std::pair<Decimal, bool> _repair_limit_entry(const foundation::Config& config, const std::string& side,
                                             const std::string& entry_type, const Decimal& entry,
                                             const Decimal& stop, const Decimal& take,
                                             const Decimal& bid, const Decimal& ask,
                                             const venues::SymbolRules& rules, const Json& context) {
  const std::string type = upper(entry_type);
  // Market orders have no entry to move, and with rule protection switched off the planned entry
  // is respected as it is.
  if ((type != "LIMIT" && type != "STOP_MARKET") || !config.pure_ai_rule_protection_enabled) {
    return {entry, false};
  }
  try {
    const Decimal spread = spread_of(bid, ask);
    const Decimal minimum = broker_min_distance(rules);
    const auto floors = floors_for(config, context, entry, spread, minimum);
    // The floor is the largest of the broker minimum, three spreads and half the structural stop
    // floor. With a minimum of 0.5, a spread of 0.3 and a stop floor of 3, the candidates are 0.5,
    // 0.9 and 1.5, so 1.5 applies.
    Decimal floor = minimum;
    if (spread * Decimal(3) > floor) floor = spread * Decimal(3);
    if (floors.stop_floor / Decimal(2) > floor) floor = floors.stop_floor / Decimal(2);
    return repair_entry_to_floor(side, type, entry, stop, take, bid, ask, tick_of(rules), floor);
  } catch (const std::exception&) {
    // A failure while working out the floors only means no repair; it is not passed on.
    return {entry, false};
  }
}

// Throws on the first broken rule and returns silently when the prices are acceptable. Price
// order, side of the quote and broker distance are checked in every case; the reward ratio and the
// volatility floors apply only with `protection`, and `floors` is not read without it.
void validate_prices_with_floors(bool protection, const std::string& side_in,
                                 const std::string& type_in, const Decimal& entry,
                                 const Decimal& stop, const Decimal& take, const Decimal& bid,
                                 const Decimal& ask, const venues::SymbolRules& rules,
                                 const rules::DistanceFloors& floors) {
  const std::string side = upper(side_in), type = upper(type_in);
  const bool long_side = side == "LONG";
  // Strict comparisons: a stop or target equal to the entry is refused, which also keeps the ratio
  // below from dividing by zero.
  if (long_side && !(stop < entry && entry < take)) throw Error("多单价格顺序错误");
  if (side == "SHORT" && !(take < entry && entry < stop)) throw Error("空单价格顺序错误");
  // A limit at or through the quote would be filled at once instead of waiting, so a buy must be
  // below the ask and a sell above the bid.
  if (type == "LIMIT" && ((long_side && entry >= ask) || (!long_side && entry <= bid))) {
    throw Error("限价单位于现价错误一侧");
  }
  // The mirror case: a breakout order must still have the quote ahead of it, or it would trigger
  // immediately.
  if (type == "STOP_MARKET" && ((long_side && entry <= ask) || (!long_side && entry >= bid))) {
    throw Error("突破Stop位于现价错误一侧");
  }
  const Decimal minimum = broker_min_distance(rules);
  const Decimal stop_distance = (entry - stop).abs();
  const Decimal target_distance = (take - entry).abs();
  // A distance exactly equal to the broker minimum is accepted.
  if (stop_distance < minimum || target_distance < minimum) {
    throw Error("止损或止盈小于经纪商最小距离");
  }
  // Equal prices were refused by the order checks above, so the stop distance is not 0.
  if (protection && target_distance / stop_distance < Decimal::from_string("0.5")) {
    throw Error("盈亏比低于0.5");
  }
  // Refusals from here on are PlanValidationError, unlike the plain Error used above.
  if (!protection) return;
  const Decimal spread = spread_of(bid, ask);
  const Decimal half_floor = floors.stop_floor / Decimal(2);
  auto largest = [](std::initializer_list<Decimal> values) {
    Decimal best = *values.begin();
    for (const auto& v : values) best = v > best ? v : best;
    return best;
  };
  if (type == "LIMIT") {
    const Decimal distance = long_side ? ask - entry : entry - bid;
    // The same three terms as in _repair_limit_entry; change them together, or a repaired limit
    // entry can be refused here.
    const Decimal floor = largest({minimum, spread * Decimal(3), half_floor});
    if (distance < floor) {
      throw PlanValidationError("限价挂单距离现价过近（" + fixed4(distance) + " < " + fixed4(floor) +
                                "），容易瞬间成交；本轮改为继续观察");
    }
  }
  if (type == "STOP_MARKET") {
    const Decimal distance = long_side ? entry - ask : bid - entry;
    // Stricter than for a limit: four spreads, and at least two ticks. With a minimum of 0.5, tick
    // 0.01, spread 0.3 and half floor 1.0, the floor is 1.2, set by the spread.
    const Decimal floor =
        largest({minimum, tick_of(rules) * Decimal(2), spread * Decimal(4), half_floor});
    if (distance < floor) {
      throw PlanValidationError("突破触发位距离现价/结构噪声过近（" + fixed4(distance) + " < " +
                                fixed4(floor) + "），容易形成假突破后打损");
    }
  }
  // This and the target check below apply to market orders as well, which skip both entry distance
  // checks.
  if (stop_distance < floors.stop_floor) {
    throw PlanValidationError("结构止损过紧（" + fixed4(stop_distance) + " < " +
                              fixed4(floors.stop_floor) + "），容易被正常波动扫损；本轮不下单");
  }
  if (target_distance < floors.target_floor) {
    throw PlanValidationError("止盈距离小于" + foundation::ascii_upper(floors.timeframe) +
                              "正常波动/点差缓冲（" + fixed4(target_distance) + " < " +
                              fixed4(floors.target_floor) + "），本轮不下单");
  }
}

void _validate_prices(const foundation::Config& config, const std::string& side,
                      const std::string& entry_type, const Decimal& entry, const Decimal& stop,
                      const Decimal& take, const Decimal& bid, const Decimal& ask,
                      const venues::SymbolRules& rules, const Json& context) {
  const bool protection = config.pure_ai_rule_protection_enabled;
  // Stays default-constructed when protection is off, which saves the floor calculation.
  rules::DistanceFloors floors;
  if (protection) floors = floors_for(config, context, entry, spread_of(bid, ask), broker_min_distance(rules));
  validate_prices_with_floors(protection, side, entry_type, entry, stop, take, bid, ask, rules, floors);
}

SizingAccount SizingAccount::of(const venues::AccountState& account) {
  // A balance that is missing or not finite becomes 0, which leaves automatic sizing with no
  // budget.
  return SizingAccount{dec(account.balance), account.currency};
}

// Fixed mode starts from the configured volume; automatic mode divides the risk budget by the loss
// of one lot. Balance 10000 at 1 percent gives a budget of 100; if one lot loses 500 at the stop,
// the raw volume is 0.2. Both then pass through the same step, minimum and maximum rules.
Decimal _volume(const foundation::Config& config, const rules::TradePlan& plan,
                const SizingAccount& account, const venues::SymbolRules& rules) {
  const Decimal step = dec(rules.volume_step), minimum = dec(rules.volume_min);
  const bool has_max = rules.volume_max.has_value();
  const Decimal maximum = dec(rules.volume_max);
  const bool fixed = is_fixed_mode(config);
  Decimal volume, minimum_loss, budget;
  if (fixed) {
    volume = dec(config.pure_ai_fixed_volume);
  } else {
    // A sizing confidence of 0 means it was not set, so the plan's general confidence is used.
    const double confidence = plan.sizing_confidence != 0.0 ? plan.sizing_confidence : plan.confidence;
    const Decimal risk =
        rules::effective_auto_risk_pct(plan.recommended_risk_pct, configured_risk_cap(config), confidence);
    if (risk <= Decimal()) throw Error("自动仓位缺少有效风险比例");
    const Decimal tick = tick_of(rules), tick_loss = _tick_loss_value(rules);
    if (tick <= Decimal() || tick_loss <= Decimal()) {
      throw Error("经纪商未提供可试算的品种盈亏参数；请在设置中重新安装并重启最新版MT5桥接服务");
    }
    if (!plan.entry_price || !plan.stop_price) throw Error("自动仓位缺少有效风险比例");
    const Decimal per_lot = loss_of(*plan.entry_price, *plan.stop_price, tick, tick_loss, Decimal(1));
    if (per_lot <= Decimal()) throw Error("自动仓位缺少有效风险比例");
    budget = account.balance * risk / Decimal(100);
    volume = budget / per_lot;
    minimum_loss = per_lot * minimum;
  }
  // Rounds down so that the step never pushes the loss above the budget: 0.237 with a step of 0.01
  // becomes 0.23. Without a positive step the volume stays as it is.
  if (step > Decimal()) volume = volume.snap_to_step(step, Rounding::Floor);
  // A volume under the minimum is refused, not raised, because in automatic mode the smallest lot
  // would lose more than the budget. This has to follow the step rounding, which can take a volume
  // below the minimum or to 0.
  if (volume < minimum || volume <= Decimal()) {
    throw PlanValidationError("经纪商最小手数" + minimum.to_fixed() + "的预计止损" + fixed2(minimum_loss) +
                              "超过本单风险预算" + fixed2(budget) + " " + account.currency +
                              "，本次不下单");
  }
  // Too large a volume is reduced instead of refused. The maximum is itself rounded down to the
  // step: 1.05 with a step of 0.1 gives 1.0.
  if (has_max && volume > maximum) {
    volume = step > Decimal() ? maximum.snap_to_step(step, Rounding::Floor) : maximum;
  }
  return volume;
}

void _validate_account_risk(const foundation::Config& config, const Decimal& entry,
                            const Decimal& stop, const Decimal& volume,
                            const SizingAccount& account, const venues::SymbolRules& rules,
                            std::string* warning) {
  const Decimal tick = tick_of(rules), tick_loss = _tick_loss_value(rules);
  if (tick <= Decimal() || tick_loss <= Decimal()) {
    // Without tick data the loss cannot be computed. Fixed mode lets the order through, with a
    // note if the caller passed `warning`; automatic mode refuses.
    if (is_fixed_mode(config)) {
      if (warning) {
        *warning = "Broker profit metadata unavailable; fixed-volume order uses user-selected volume and broker-side SL";
      }
      return;
    }
    throw Error("自动手数需要经纪商盈亏试算数据；请在设置中点击安装桥接程序，并在MT5服务中重启PelloravineBridge");
  }
  const Decimal loss = loss_of(entry, stop, tick, tick_loss, volume);
  // Measured against the configured cap, not the plan's own recommended risk, and for fixed
  // volumes too. Balance 10000 with a cap of 2 percent allows a loss of exactly 200; 200.01 is
  // refused.
  const Decimal cap = account.balance * configured_risk_cap(config) / Decimal(100);
  if (loss > cap) {
    throw Error("预计止损" + fixed2(loss) + "超过账户风险上限" + fixed2(cap) + " " + account.currency);
  }
}

void _validate_total_account_risk(const foundation::Config& config,
                                  const std::vector<LayerRisk>& entries,
                                  const SizingAccount& account, const venues::SymbolRules& rules) {
  const Decimal tick = tick_of(rules), tick_loss = _tick_loss_value(rules);
  if (tick <= Decimal() || tick_loss <= Decimal()) {
    // A combined loss cannot be confirmed without tick data, so several entries are refused; with
    // one entry there is nothing to combine.
    if (entries.size() > 1) throw Error("多仓位需要经纪商可试算的Tick盈亏参数，无法安全确认组合风险");
    return;
  }
  Decimal total;
  // Adds the losses as if every stop were hit. Two entries losing 150 each pass a cap of 200 on
  // their own but fail here with 300.
  for (const auto& e : entries) total += loss_of(e.entry, e.stop, tick, tick_loss, e.volume);
  const Decimal cap = account.balance * configured_risk_cap(config) / Decimal(100);
  if (total > cap) {
    throw Error("多仓位组合预计止损" + fixed2(total) + "超过总风险上限" + fixed2(cap) + " " + account.currency);
  }
}

// Gathers balance, risk cap, a reference volume and recent records for rules::sizing_context. No
// entry or stop is known at this stage, so the mid price and the stop floor stand in for them.
Json _position_sizing_context(const foundation::Config& config, const Json& context,
                              const venues::SymbolRules& symbol_rules, const SizingAccount& account,
                              const Json& profile, const std::vector<Json>& records) {
  const Decimal cap = configured_risk_cap(config);
  const rules::DecimalInput bid_in(foundation::field(context, "bid"));
  const rules::DecimalInput ask_in(foundation::field(context, "ask"));
  const Decimal bid = bid_in.or_zero(), ask = ask_in.or_zero();
  const Decimal spread = (ask - bid).abs();
  const Decimal mid = (ask + bid) / Decimal(2);
  std::string key = foundation::to_text(foundation::field(profile, "key"));
  if (key.empty()) key = profile_key(config);
  const auto floors = rules::adaptive_distance_floors(object_or_empty(context), key,
                                                      mid, spread, broker_min_distance(symbol_rules));
  const Decimal tick = tick_of(symbol_rules), tick_loss = _tick_loss_value(symbol_rules);
  // Loss of one lot over the stop floor distance; it stays 0 when the tick or the tick loss is
  // unknown.
  const Decimal per_lot = (tick > Decimal() && tick_loss > Decimal()) ? floors.stop_floor / tick * tick_loss
                                                                      : Decimal();
  rules::ReferenceSizeArgs ref;
  ref.balance = account.balance;
  ref.configured_risk_pct = cap;
  ref.typical_loss_per_unit = per_lot;
  ref.step = dec(symbol_rules.volume_step);
  ref.minimum = dec(symbol_rules.volume_min);
  ref.maximum = dec(symbol_rules.volume_max);
  const Decimal reference = rules::reference_position_size(ref);
  rules::SizingContextArgs args;
  args.venue = "mt5";
  args.symbol = config.trading_symbol;
  args.current_balance = account.balance;
  args.configured_risk_pct = cap;
  args.reference_volume = reference;
  args.typical_stop_distance = floors.stop_floor;
  args.sizing_mode = config.pure_ai_sizing_mode;
  args.fixed_volume = dec(config.pure_ai_fixed_volume);
  // Passes on only the last 20 records in their given order: with 23, copying starts at index 3.
  // The size test is needed because stepping back 20 from the end of a shorter vector is
  // undefined.
  std::vector<Json> last(records.size() > 20 ? records.end() - 20 : records.begin(), records.end());
  return rules::sizing_context(last, args);
}

// Prefers the bridge's own error, then the return code's description, then a fixed text, so the
// result is never empty.
std::string _ack_error(const venues::BridgeAck& ack) {
  if (!ack.error.empty()) return ack.error;
  if (!ack.retcode_description.empty()) return ack.retcode_description;
  return "MT5桥接拒绝命令";
}

bool _is_stop_distance_wait(const Json& plan) {
  if (!plan.is_object()) return false;
  using foundation::field;
  using foundation::to_text;
  // The fields are joined by spaces so that words from neighbouring fields do not run together
  // into a false match.
  std::string text = to_text(field(plan, "reason")) + " " + to_text(field(plan, "thesis")) + " " +
                     to_text(field(plan, "cancellation_condition")) + " " +
                     to_text(field(plan, "validation_error"));
  const Json& observation = field(plan, "observation_plan");
  if (observation.is_object()) {
    text += " " + to_text(field(observation, "hypothesis")) + " " +
            to_text(field(observation, "disconfirming_evidence")) + " " +
            to_text(field(observation, "reason"));
  }
  // The English words below are in lower case, so the text has to be as well.
  text = foundation::to_lower(text);
  auto any_of = [&](std::initializer_list<const char*> words) {
    for (const char* w : words) {
      if (foundation::contains(text, w)) return true;
    }
    return false;
  };
  // Needs one word from each list, but they may come from different fields: "stop loss too tight"
  // matches, "stop loss hit" does not. The spaces around " stop " keep it from matching inside
  // words such as "stopped".
  return any_of({"止损", "stop loss", "stop-loss", " stop ", "sl "}) &&
         any_of({"过紧", "太近", "距离不足", "噪声", "inside noise", "too tight", "too close",
                 "normal volatility"});
}

// Scalping retries after 60 seconds, or 300 when the message is about a stop that is too tight;
// other profiles wait 600 regardless of the message. The message is wrapped as a plan's reason to
// reuse the word test, so the refusal in validate_prices_with_floors that contains 止损过紧 gives 300.
// Rewording that text can change the delay.
int _plan_validation_retry_seconds(const foundation::Config& config, const std::string& message) {
  if (profile_key(config) != "scalp") return 600;
  return _is_stop_distance_wait(Json{{"reason", message}}) ? 300 : 60;
}

}  // namespace qv::pure_ai
