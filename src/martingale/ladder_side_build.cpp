// The build of one side of an AI-pending ladder: the instrument geometry of
// the final quote, the entries moved clear of the quote and to the noise
// spacing, the common stop, the levels and the fit to the basket total stop.
//
// AI answers are untrusted: every price is snapped to the tick and every volume
// to the broker's step (in Decimal) before it reaches the bridge, and nothing is
// placed unless every rule of the ladder safeguards holds on the final quote.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/decimal.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "martingale/controller.h"
#include "martingale/ladder_build.h"
#include "martingale/ladder_parts.h"
#include "martingale/ladder_plan.h"
#include "rules/martingale_ai_pending.h"

namespace qv::martingale {

namespace fnd = qv::foundation;
using fnd::Decimal;
using fnd::Rounding;
using fnd::field;
using namespace ladder_parts;

namespace {

// Shared by common_stop and fit_total_stop, so a side refused for its stop reads the same
// whichever step refused it; only the refill wording differs.
const char* stop_refused_text(bool refill) {
  return refill ? "补单共同止损超出有效价格范围，未提交补单" : "共同止损超出有效价格范围，未提交挂单";
}

Decimal dec(double v) { return Decimal::from_double(v); }

// value on the grid of `step`, rounded as asked; computed in Decimal.
double on_tick(const Decimal& value, double step, Rounding rounding) {
  // The rounding direction matters at the grid edge: in plain doubles 0.3 / 0.1 comes out just
  // below 3, and a Floor on that quotient would lose a whole step.
  return value.snap_to_step(dec(step), rounding).to_double();
}
double on_tick(double value, double step, Rounding rounding) { return on_tick(dec(value), step, rounding); }

// The broker's volume grid: minimum + a whole number of steps, never below the minimum.
double on_volume_grid(double volume, double minimum, double step, double maximum) {
  // Needs a step above 0, since it divides by it; ladder_geometry supplies one by its fallbacks.
  const Decimal min = dec(minimum);
  Decimal v = dec(volume);
  // Raised to the minimum first, so the step count below starts at 0 and cannot go negative.
  if (v < min) v = min;
  // Floor keeps a volume from being rounded up into more risk: with minimum 0.01 and step 0.01,
  // 0.037 gives 2 whole steps and so 0.03.
  const Decimal steps = ((v - min) / dec(step)).to_integral(Rounding::Floor);
  Decimal out = min + steps * dec(step);
  // The maximum itself may lie off the grid, so the cap is the last grid point under it: minimum
  // 0.1, step 0.2 and maximum 1.0 give 4 steps and 0.9, not 1.0.
  if (out > dec(maximum)) {
    out = min + ((dec(maximum) - min) / dec(step)).to_integral(Rounding::Floor) * dec(step);
  }
  return out.to_double();
}

}  // namespace

// ---------------------------------------------------------------- build and placement

Controller::LadderGeometry Controller::ladder_geometry(const venues::MarketSnapshot& market, double bid,
                                                       double ask) const {
  const auto s = settings();
  const auto& rules_ = market.symbol_rules;
  LadderGeometry g;
  g.symbol = s->trading_symbol;
  g.bid = bid;
  g.ask = ask;
  g.tick = tick_of(rules_);
  g.broker_distance = broker_distance_of(rules_);
  g.market = market.to_json();
  // The policy is worked out from the symbol, market JSON, tick and broker distance, so those
  // fields have to be filled before this call.
  g.policy = rules::adaptive_spacing_policy(g.symbol, g.market, g.tick, g.broker_distance);
  // A missing or non-positive broker limit falls back to a default here and in the next two lines.
  // The step falls back to volume_min, which is therefore set first and is above 0 by then.
  g.volume_min = rules_.volume_min && *rules_.volume_min > 0 ? *rules_.volume_min : 0.01;
  g.volume_max = rules_.volume_max && *rules_.volume_max > 0 ? *rules_.volume_max : 100.0;
  g.volume_step = rules_.volume_step && *rules_.volume_step > 0 ? *rules_.volume_step : g.volume_min;
  g.multiplier = s->martingale_ai_volume_multiplier;
  g.remote_stop_buffer = s->martingale_ai_remote_stop_buffer;
  g.stop_enabled = s->martingale_ai_stop_enabled;
  const auto total_stop = _hybrid_total_stop_settings();
  g.total_stop_on = total_stop.first;
  g.total_stop_amount = total_stop.second;
  double tick_value_raw = 0.0;
  // The first positive value wins, in this order: the calculated loss value, the loss value, then
  // the general one. If none is positive, 0 goes on to effective_tick_value, together with the
  // contract size or 0.
  for (const auto& v : {rules_.calculated_tick_loss, rules_.tick_value_loss, rules_.tick_value}) {
    if (v && *v > 0) {
      tick_value_raw = *v;
      break;
    }
  }
  g.tick_value = rules::effective_tick_value(g.tick, tick_value_raw, rules_.contract_size.value_or(0.0));
  return g;
}

// Reads the side, prices, reasons and stop from p and replaces p.levels, so those four must be
// final before the call. A stop of 0 in p means none has been set at this stage.
void Controller::build_ladder_side_levels(PreparedSide& p, const LadderGeometry& g, double volume,
                                          bool refill) const {
  auto levels = rules::build_levels(p.side, p.prices, volume, g.multiplier, g.volume_min, g.volume_step,
                                    g.volume_max, p.stop, p.reasons);
  for (auto& level : levels) {
    // build_levels works out the levels from the multiplier, so price and volume are put on the
    // broker's grids again here, after that arithmetic.
    level.price = on_tick(level.price, g.tick, Rounding::HalfEven);
    level.volume = on_volume_grid(level.volume, g.volume_min, g.volume_step, g.volume_max);
    // A stop that is not positive stands for no stop and is left as it is.
    if (level.stop_loss > 0) level.stop_loss = on_tick(level.stop_loss, g.tick, Rounding::HalfEven);
    if (level.reason.empty()) level.reason = refill ? "AI单侧结构反转层级" : "AI结构反转层级";
  }
  p.levels = std::move(levels);
}

// ---------------------------------------------------------------- steps of one side's build

namespace {

using PreparedSide = Controller::PreparedSide;
using LadderGeometry = Controller::LadderGeometry;

// AI's entries of the side, nearest the quote first, on the tick.
PreparedSide sorted_side(const std::string& side, const Json& raw, const LadderGeometry& g, int minimum_levels,
                         bool refill) {
  const char* const default_reason = refill ? "AI单侧结构反转层级" : "AI结构反转层级";
  // Any side text other than exactly "LONG" is handled as a short from here on.
  const bool is_long = side == "LONG";
  std::vector<std::pair<double, std::string>> entries;
  for (const auto& level : raw) entries.emplace_back(entry_of(level), fnd::to_trimmed_text(field(level, "reason")));
  // A long ladder runs downward (99, 98, 97) and a short one upward, so front() is the entry
  // nearest the quote, which later steps rely on. The sort is stable: entries at the same price
  // keep the order of the answer.
  std::stable_sort(entries.begin(), entries.end(), [is_long](const auto& x, const auto& y) {
    return is_long ? x.first > y.first : x.first < y.first;
  });
  // Refused here because the next step calls front() on the prices, which is undefined for an
  // empty vector.
  if (entries.empty()) throw fnd::ValueError("AI挂单数组没有有效层级");
  PreparedSide p;
  p.side = side;
  p.minimum_levels = minimum_levels;
  // Prices and reasons are filled in step, so index i means the same level in both; each later
  // step that changes the count must keep them paired.
  for (const auto& [price, reason] : entries) {
    p.prices.push_back(on_tick(price, g.tick, Rounding::HalfEven));
    p.reasons.push_back(reason.empty() ? default_reason : reason);
  }
  return p;
}

// A first entry too near the quote moves out to the policy's minimum distance.
void keep_first_entry_clear(PreparedSide& p, const LadderGeometry& g, bool refill, spdlog::logger& log) {
  const std::string& side = p.side;
  // The validator's ValueError serves as the signal that the entry has to move; an entry that
  // passes is left untouched.
  try {
    rules::validate_first_entry_buffer(side, p.prices.front(), g.bid, g.ask, g.policy);
  } catch (const fnd::ValueError&) {
    const double d =
        g.policy.first_entry_minimum_distance > 0 ? g.policy.first_entry_minimum_distance : g.broker_distance;
    // Rounded away from the quote so the tick cannot eat into the distance. With bid 100.20,
    // distance 0.50 and tick 0.25, 99.70 becomes 99.50; the nearest tick, 99.75, would be only
    // 0.45 away.
    const double moved = side == "LONG" ? on_tick(dec(g.bid) - dec(d), g.tick, Rounding::Floor)
                                        : on_tick(dec(g.ask) + dec(d), g.tick, Rounding::Ceiling);
    if (refill) {
      log.info("Adjusted replenishment nearest {} level away from quote: {}", side, moved);
    } else {
      // Logged before the assignment below, as it prints the old price beside the new one.
      log.info("Adjusted nearest {} martingale pending level away from quote: {} -> {}", side, p.prices.front(),
               moved);
    }
    // Only the first entry moves, so it may land close to the second or even past it;
    // widen_to_noise_spacing has to run after this.
    p.prices.front() = moved;
    // This second check runs inside the handler, so its ValueError is not caught here and refuses
    // the whole side.
    rules::validate_first_entry_buffer(side, p.prices.front(), g.bid, g.ask, g.policy);
  }
}

// Levels closer than the noise spacing move outward.
void widen_to_noise_spacing(PreparedSide& p, const LadderGeometry& g, bool refill, spdlog::logger& log) {
  const auto normalized = rules::normalize_ladder_spacing(p.side, p.prices, g.tick, g.policy.minimum_spacing);
  if (!normalized.changed) return;
  if (refill) {
    log.info("Adjusted replenishment {} ladder levels outward: {}", p.side, price_list(normalized.prices));
  } else {
    log.info("Adjusted {} martingale ladder levels outward to satisfy noise spacing: {}", p.side,
             price_list(normalized.prices));
  }
  // The reasons are not touched, so they pair with the new prices by position alone.
  p.prices.clear();
  for (double price : normalized.prices) p.prices.push_back(on_tick(price, g.tick, Rounding::HalfEven));
}

// Levels beyond the spacing the policy allows are dropped; a side with none
// left is refused, and either way the feedback is recorded.
void trim_remote_levels(PreparedSide& p, const LadderGeometry& g, bool refill, Controller& c, spdlog::logger& log) {
  try {
    const auto trimmed = rules::trim_excessive_spacing(p.side, p.prices, g.policy, p.minimum_levels);
    // No feedback means there is nothing to take over, and p stays as it was.
    if (!trimmed.feedback) return;
    p.prices = trimmed.prices;
    // Cutting the reasons from the back matches a ladder that loses its far end, since the nearest
    // entry comes first.
    p.reasons.resize(p.prices.size());
    c._record_execution_feedback(*trimmed.feedback);
    if (refill) {
      log.info("Trimmed remote {} replenishment levels: {}", p.side, price_list(p.prices));
    } else {
      log.info("Trimmed remote {} martingale levels: {}", p.side, price_list(p.prices));
    }
  } catch (const fnd::ValueError& e) {
    // The refusal is recorded with 0 kept levels and then rethrown, so the caller still sees the
    // failure. The spacing limit is written as null when the policy has none.
    c._record_execution_feedback(Json{{"code", "ladder_spacing_rejected"},
                                      {"side", p.side},
                                      {"requested_levels", p.prices.size()},
                                      {"kept_levels", 0},
                                      {"hard_maximum_spacing", g.policy.hard_maximum_spacing
                                                                   ? Json(*g.policy.hard_maximum_spacing)
                                                                   : Json()},
                                      {"message", e.what()}});
    throw;
  }
}

// Spacing, structure and every limit price against the quote.
void validate_side_prices(const PreparedSide& p, const LadderGeometry& g, spdlog::logger& log) {
  // Runs on the final prices, after every move and trim; it changes nothing in p and refuses the
  // side by throwing.
  rules::validate_adaptive_spacing(g.symbol, p.prices, g.policy);
  try {
    rules::validate_structure_spacing(p.prices, g.tick);
  } catch (const fnd::ValueError& e) {
    // Only the even-grid complaint is softened to a warning, and it is recognised by this text in
    // the message. Rewording that message in the rules would turn the warning back into a refusal.
    if (!fnd::contains(e.what(), "等距网格")) throw;
    log.warn("AI挂单层级近似等距，已通过报价/止损/风险校验后允许提交；建议后续优先使用真实结构层");
  }
  for (double price : p.prices) rules::validate_limit_price(p.side, price, g.bid, g.ask, g.broker_distance);
}

// The common stop beyond the farthest level and the guard line by the noise
// distance (the hybrid executor may pull it nearer on agreeing pivots); 0
// when the basket total stop or no stop is asked for.
double common_stop(const PreparedSide& p, const LadderGeometry& g, bool hybrid, bool refill) {
  const bool is_long = p.side == "LONG";
  const double tick = g.tick;
  // A volatility multiplier of 0 or less counts as 1, so it cannot shrink the buffer to nothing or
  // turn it negative.
  const double buffer = rules::remote_stop_distance(g.symbol, g.broker_distance, g.remote_stop_buffer, tick) *
                        (g.policy.volatility_multiplier > 0 ? g.policy.volatility_multiplier : 1.0);
  const double noise = rules::stop_noise_distance(g.policy, buffer, tick);
  double stop = 0.0;
  if (is_long) {
    const double lowest = *std::min_element(p.prices.begin(), p.prices.end());
    // Floor here and Ceiling for shorts push the stop away from the ladder, never into the noise
    // distance: lowest 95.10, noise 0.50 and tick 0.25 give 94.60, then 94.50.
    stop = on_tick(dec(lowest) - dec(noise), tick, Rounding::Floor);
    // The farther of the two stops wins. Continuing the example, a guard line at 94.80 gives
    // 94.30, then 94.25, which replaces 94.50. A guard line of 0 means there is none.
    if (g.cancel_below > 0) stop = std::min(stop, on_tick(dec(g.cancel_below) - dec(noise), tick, Rounding::Floor));
  } else {
    const double highest = *std::max_element(p.prices.begin(), p.prices.end());
    stop = on_tick(dec(highest) + dec(noise), tick, Rounding::Ceiling);
    if (g.cancel_above > 0) stop = std::max(stop, on_tick(dec(g.cancel_above) + dec(noise), tick, Rounding::Ceiling));
  }
  if (hybrid && !g.total_stop_on) {
    // Agreeing pivots may only pull the stop nearer the ladder.
    stop = rules::hybrid_nearer_structural_stop(p.side, p.prices, stop, g.market, tick, g.broker_distance, g.bid,
                                                g.ask, is_long ? g.cancel_below : g.cancel_above);
  }
  if (g.total_stop_on) return 0.0;  // set later from the first level and the basket amount
  // Returned before the range check below, so a side without a stop is not refused over a price it
  // would not use.
  if (!g.stop_enabled) return 0.0;
  // A low-priced long ladder can get here: a lowest entry of 0.40 less a noise distance of 0.50 is
  // no valid price.
  if (stop <= 0) throw fnd::ValueError(stop_refused_text(refill));
  return stop;
}

// The basket total stop: the common stop where the basket loses the amount,
// and the levels beyond it dropped (recorded as feedback).
void fit_total_stop(PreparedSide& p, const LadderGeometry& g, bool refill, Controller& c, spdlog::logger& log) {
  const double tick = g.tick;
  const auto fitted =
      rules::first_level_stop_and_trim(p.side, p.levels, g.total_stop_amount, tick, p.tick_value, g.broker_distance);
  // Written as a negated comparison so that a NaN stop is refused too.
  if (fitted.levels.empty() || !(fitted.stop_price > 0)) throw fnd::ValueError(stop_refused_text(refill));
  const std::size_t requested_levels = p.levels.size();
  p.stop = fitted.stop_price;
  p.levels = fitted.levels;
  p.prices.resize(p.levels.size());
  p.reasons.resize(p.levels.size());
  // Prices and reasons are rewritten from the kept levels, so the three vectors agree again, and
  // each level carries the same common stop.
  for (std::size_t i = 0; i < p.levels.size(); ++i) {
    p.levels[i].stop_loss = on_tick(p.stop, tick, Rounding::HalfEven);
    p.prices[i] = p.levels[i].price;
    p.reasons[i] = p.levels[i].reason;
  }
  p.stop = on_tick(p.stop, tick, Rounding::HalfEven);
  // Feedback is recorded only when levels were dropped, hence the count taken before p.levels was
  // replaced.
  if (p.levels.size() >= requested_levels) return;
  Json feedback{{"code", "total_stop_suffix_trimmed"},
                {"side", p.side},
                {"requested_levels", requested_levels},
                {"kept_levels", p.levels.size()},
                {"common_stop", p.stop}};
  if (refill) feedback["replenishment"] = true;
  feedback["message"] = refill ? "补单中超出用户马丁总止损价格的后缀层已删除，其余层继续提交"
                               : "超出用户马丁总止损价格的后缀层已删除，其余层继续提交";
  c._record_execution_feedback(feedback);
  if (refill) {
    log.info("Trimmed replenishment {} levels beyond configured Hybrid total stop: {}", p.side, price_list(p.prices));
  } else {
    log.info("Trimmed {} levels beyond configured Hybrid total stop: {}", p.side, price_list(p.prices));
  }
}

}  // namespace

// Each step works on what the one before left in p, so the order is fixed: move the first entry,
// widen, trim, validate, then stop and levels. A ValueError that leaves a step ends the build, and
// the caller gets no half-built side.
Controller::PreparedSide Controller::prepare_ladder_side(const std::string& side, const Json& raw,
                                                         const LadderGeometry& g, int minimum_levels,
                                                         double start_volume, bool refill) {
  PreparedSide p = sorted_side(side, raw, g, minimum_levels, refill);
  keep_first_entry_clear(p, g, refill, *logger_);
  widen_to_noise_spacing(p, g, refill, *logger_);
  trim_remote_levels(p, g, refill, *this, *logger_);
  validate_side_prices(p, g, *logger_);
  // Set before the levels are built, since they take their stop from p.stop.
  p.stop = common_stop(p, g, runtime_mode_ == "hybrid", refill);
  p.start_volume = start_volume;
  p.tick_value = g.tick_value;
  build_ladder_side_levels(p, g, p.start_volume, refill);
  // Comes last because the loss depends on the volumes and on p.tick_value, both set just above;
  // it replaces the 0 that common_stop returned.
  if (g.total_stop_on) fit_total_stop(p, g, refill, *this, *logger_);
  return p;
}

MartingaleSidePlan built_side_plan(const Controller::PreparedSide& p, const Controller::LadderGeometry& g,
                                   const SideProfitTarget& profit, const std::vector<double>& targets,
                                   const rules::PrefillPlan& prefill) {
  MartingaleSidePlan sp;
  sp.levels = p.levels;
  sp.target_prices_by_filled_count = targets;
  sp.profit_target = profit.target;
  sp.profit_target_source = profit.source;
  sp.tick_size = g.tick;
  sp.tick_value = p.tick_value;
  sp.remote_stop = p.stop;
  sp.minimum_stop_distance = g.broker_distance;
  sp.total_stop_enabled = g.total_stop_on;
  sp.total_stop_loss = g.total_stop_on ? g.total_stop_amount : 0.0;
  sp.total_stop_planned_loss = g.total_stop_on ? g.total_stop_amount : 0.0;
  // Unlike the planned loss, which is the configured amount, this is worked out for the first
  // level alone. front() needs a non-empty ladder, which fit_total_stop ensures when the total
  // stop is on.
  sp.total_stop_initial_attached_loss =
      g.total_stop_on ? rules::theoretical_stop_loss({p.levels.front()}, g.tick, p.tick_value) : 0.0;
  sp.structure_invalidation_below = prefill.cancel_below;
  sp.structure_invalidation_above = prefill.cancel_above;
  return sp;
}

// Works from p.levels, so it belongs after prepare_ladder_side, when trimmed levels no longer
// count towards the exits.
std::vector<double> Controller::ladder_side_targets(const PreparedSide& p, const LadderGeometry& g,
                                                    double profit_target) const {
  std::vector<double> exits = rules::target_prices_by_filled_count(p.side, p.levels, profit_target,
                                                                   p.side == "LONG" ? g.ask : g.bid, g.tick,
                                                                   p.tick_value);
  for (double& e : exits) e = on_tick(e, g.tick, Rounding::HalfEven);
  return exits;
}

}  // namespace qv::martingale
