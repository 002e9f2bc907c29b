// Stop protection of a filled ladder side: the hybrid basket loss cap and the
// rule trailing stop. Both only ever move a stop toward the market; a sync that
// would widen the venue's stop is refused here before it is sent, because the
// venue side check is not ours to rely on.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/clock.h"
#include "foundation/decimal.h"
#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "martingale/controller.h"
#include "rules/martingale_ai_pending.h"

namespace qv::martingale {

namespace fnd = qv::foundation;
using fnd::field;

namespace {

// Seconds between two rule stop attempts on one side; the time is kept in the side's
// last_stop_sync_at.
constexpr double kRuleStopSpacing = 30.0;
// Seconds added to the clock when the bridge acknowledges a close, giving the side's
// close_retry_at.
constexpr double kCloseRetry = 5.0;

std::string iso_now(double epoch) { return fnd::iso_utc(epoch); }

// The match is exact and upper case: any other text, "long" included, takes the short branch in
// the helpers below.
bool is_long_side(const std::string& side) { return side == "LONG"; }

bool tighter(const std::string& side, double candidate, double existing, double tick) {
  return Controller::_martingale_stop_tightens(side, candidate, existing, tick);
}

// A stop for the venue: on the tick grid, rounded away from the market (a long
// basket's stop down, a short one's up), so the snap never tightens it past the
// candidate. Float noise below 1e-8 is dropped first (100.99999999999999 is 101).
double stop_on_tick(const std::string& side, double price, double tick) {
  // With a tick of 0.05, a candidate of 101.237 becomes 101.20 for a long basket and 101.25 for a
  // short one.
  const auto value = fnd::Decimal::from_double(fnd::py_round(price, 8));
  return value
      .snap_to_step(fnd::Decimal::from_double(tick), is_long_side(side) ? fnd::Rounding::Floor : fnd::Rounding::Ceiling)
      .to_double();
}

}  // namespace

// Tighter means nearer the market: higher for a long basket, lower for a short one.
bool Controller::_martingale_stop_tightens(const std::string& side, double candidate, double existing, double tick) {
  // Written as a negated comparison so that NaN is refused along with zero and negative prices.
  if (!(candidate > 0)) return false;
  // Zero stands for no stop held, so any positive candidate counts as tighter.
  if (!(existing > 0)) return true;
  // The half-tick margin keeps float noise from passing as a move. With a tick of 0.01 and a long
  // stop held at 100.00, 100.004 is no change while 100.01 tightens.
  return is_long_side(side) ? candidate > existing + 0.5 * tick : candidate < existing - 0.5 * tick;
}

// Reads a plan value as a number, with 0 meaning not set: booleans, values that give no finite
// number and magnitudes from 1e100 up all become 0. Negative numbers pass through, so callers test
// for > 0.
double Controller::_martingale_stop_number(const Json& value) {
  if (value.is_boolean()) return 0.0;
  const auto v = fnd::read_finite(value);
  if (!v || std::fabs(*v) >= 1e100) return 0.0;
  return *v;
}

// Several writers keep their stop under their own key, so the stop held is taken as the tightest
// positive one among them. For a long side with active_total_stop 99.5, remote_stop 98 and
// last_rule_stop 100.2 the result is 100.2; a short side with the same numbers gets 98. With no
// positive value it is 0.
double Controller::_martingale_current_stop(const std::string& side, const Json& sp) {
  double best = 0.0;
  for (const char* key : {"active_total_stop", "remote_stop", "stop_loss", "last_rule_stop", "last_ai4_stop"}) {
    const double v = _martingale_stop_number(field(sp, key));
    if (!(v > 0)) continue;
    if (!(best > 0) || (is_long_side(side) ? v > best : v < best)) best = v;
  }
  return best;
}

// Works in two stages: a basket whose floating loss has reached the cap is closed, otherwise its
// stop is moved to where the cap would be hit. The return value is the new stop price after a
// confirmed sync, and 0 in every other outcome, a requested close included.
double Controller::_apply_hybrid_active_total_stop(const venues::AccountState& account, Json& plan,
                                                   const std::string& side, const venues::OwnedMartingaleView& status) {
  if (runtime_mode_ != "hybrid" || !settings()->hybrid_martingale_total_stop_enabled) return 0.0;
  // Tested before the lookup below, because operator[] on a mutable JSON object would insert an
  // empty side.
  if (!plan["sides"].contains(side)) return 0.0;
  Json& sp = plan["sides"][side];
  if (!fnd::is_json_true(field(sp, "total_stop_enabled"))) return 0.0;
  const double cap = _martingale_stop_number(field(sp, "total_stop_loss"));
  const auto counts = status.side(side);
  const double tick = _martingale_stop_number(field(sp, "tick_size"));
  const double tick_value = _martingale_stop_number(field(sp, "tick_value"));
  // Volume, average entry, tick size and tick value are all needed to turn a money cap into a
  // price; if one is missing or not positive, the side is left as it is.
  if (!(cap > 0) || !(counts.volume > 0) || !(counts.weighted_open_price > 0) || !(tick > 0) || !(tick_value > 0)) {
    return 0.0;
  }
  // Each quote falls back on its own to the account's price for the current symbol when the owned
  // view has none.
  const double bid = status.bid() > 0 ? status.bid() : account.current_symbol_bid;
  const double ask = status.ask() > 0 ? status.ask() : account.current_symbol_ask;
  double minimum = _martingale_stop_number(field(sp, "minimum_stop_distance"));
  if (!(minimum > 0)) minimum = 2 * tick;
  // Before the first confirmed tightening there is no active_total_stop, so the stop recorded in
  // remote_stop is the one to beat.
  double existing = _martingale_stop_number(field(sp, "active_total_stop"));
  if (!(existing > 0)) existing = _martingale_stop_number(field(sp, "remote_stop"));
  const auto s = settings();
  const auto args = own_side_args(side, *s);
  const std::string& session = account.bridge_session;

  // The boundary counts as a breach: with a cap of 50, a floating profit of -50.00 closes the
  // side, while -49.99 goes on to the stop calculation.
  if (counts.positions > 0 && counts.profit <= -cap) {
    const std::string close_state = fnd::ascii_upper(fnd::to_text(field(sp, "close_state")));
    // A close is already under way in these states, so no second request is sent and the stop is
    // left alone.
    if (close_state == "EXIT_SYNC" || close_state == "REQUESTED" || close_state == "ACKNOWLEDGED") return 0.0;
    if (session.empty()) {
      logger_->warn("Hybrid {} total stop breached at {:.2f} but close bridge is unavailable", side, counts.profit);
      return 0.0;
    }
    // The request goes on the plan's event list before the bridge is called, and its id is
    // repeated in the ack or error event so that the two can be matched.
    const std::string request_id =
        _martingale_plan_event(plan, "bridge_request", "close", side,
                               Json{{"reason", "hybrid_total_stop_breached"},
                                    {"floating_profit", counts.profit},
                                    {"loss_cap", cap},
                                    {"position_count", counts.positions}});
    Json& side_plan = plan["sides"][side];
    // Set before the bridge call; each failure path below must clear it again, or the check above
    // would block every later close of this side.
    side_plan["close_state"] = "REQUESTED";
    side_plan["close_requested_at"] = iso_now(clock_.now());
    try {
      const auto ack = bridge_->close_martingale_side(session, args);
      Json& after = plan["sides"][side];
      // An acknowledgement means the bridge took the request, not that the positions are gone, so
      // the side stays in the plan here.
      if (ack.succeeded()) {
        after["close_state"] = "ACKNOWLEDGED";
        after["close_acknowledged_at"] = iso_now(clock_.now());
        after["close_retry_at"] = clock_.now() + kCloseRetry;
        logger_->warn("Hybrid {} total stop breached at {:.2f}; close acknowledged by bridge", side, counts.profit);
      } else {
        // Clearing the state lets the next call ask again if the loss is still beyond the cap.
        after["close_state"] = "";
        after["close_acknowledged_at"] = nullptr;
        after["close_retry_at"] = nullptr;
        logger_->warn("Hybrid {} total stop close not confirmed: {}", side, ack.detail());
      }
      _martingale_plan_event(plan, "bridge_ack", "close", side, Json{{"request_id", request_id}, {"ack", ack.to_json()}});
    } catch (const std::exception& e) {
      plan["sides"][side]["close_state"] = "";
      _martingale_plan_event(plan, "bridge_error", "close", side, Json{{"request_id", request_id}, {"error", e.what()}});
      logger_->warn("Hybrid {} total stop close failed: {}", side, e.what());
    }
    return 0.0;
  }

  // The cap is turned into one shared stop price from average entry, volume, tick data, quote and
  // minimum distance. A throw means no usable price, and the stop held stays as it is.
  rules::ActiveLossStop candidate;
  try {
    candidate = rules::shared_stop_price_for_active_loss(side, counts.weighted_open_price, counts.volume, cap, tick,
                                                         tick_value, bid, ask, minimum);
  } catch (const std::exception&) {
    return 0.0;
  }
  const double price = candidate.stop_price;
  if (!tighter(side, price, existing, tick)) return 0.0;
  // The test above compares with the total stop alone; this one covers the stops of all writers.
  // For a long side with active_total_stop 99.00, last_rule_stop 100.50 and a price of 99.80, the
  // first test passes but sending it would pull the stop back from 100.50.
  if (tighter(side, _martingale_current_stop(side, sp), price, tick)) {
    logger_->warn("Hybrid {} total stop sync refused: {} would loosen the stop held at {}", side, price,
                  _martingale_current_stop(side, sp));
    return 0.0;
  }
  // Null when the venue offers no stop sync. The check sits after the breach branch, so closing a
  // side does not depend on it.
  venues::Mt5ProtectionSync* const venue = bridge_->protection_sync();
  if (session.empty() || !venue) return 0.0;
  const auto sync = own_sync_args(side, price, *s);
  venues::BridgeAck ack;
  try {
    ack = venue->sync_martingale_stop_loss(session, sync);
  } catch (const std::exception& e) {
    logger_->warn("Hybrid {} total stop tightening deferred: {}", side, e.what());
    return 0.0;
  }
  // The plan changes only after a successful ack. After a refusal or a throw active_total_stop
  // keeps its old value, so a later call works the price out and tries again.
  if (!ack.succeeded()) {
    logger_->warn("Hybrid {} total stop tightening not confirmed: {}", side, ack.detail());
    return 0.0;
  }
  Json& after = plan["sides"][side];
  // This key is also read by _martingale_current_stop, so from here on the rule trailing stop has
  // to beat this price.
  after["active_total_stop"] = price;
  after["last_total_stop_sync_at"] = clock_.now();
  _martingale_plan_event(plan, "broker_confirmed", "tighten_total_stop", side,
                         Json{{"stop_loss", price},
                              {"loss_cap", cap},
                              {"volume", counts.volume},
                              {"weighted_open_price", counts.weighted_open_price},
                              {"ack", ack.to_json()}});
  logger_->info("Hybrid {} active basket stop tightened to {} for configured loss cap {:.2f}", side,
                fnd::py_float_text(price), cap);
  return price;
}

// Computes a profit-locking stop without changing the plan or calling the venue; 0 means there is
// none. It gathers up to three candidates (a share of the way to the target, a ladder level, a
// structure line), takes the tightest and accepts it only between entry and market.
double Controller::_martingale_rule_stop_candidate(const std::string& side, const venues::OwnedMartingaleView& status,
                                                   const Json& sp) {
  const bool is_long = is_long_side(side);
  const auto counts = status.side(side);
  const double entry = counts.weighted_open_price;
  // The quote at which the basket would be closed: a long sells at the bid, a short buys back at
  // the ask.
  const double price = is_long ? status.bid() : status.ask();
  const Json& targets = field(sp, "target_prices_by_filled_count");
  double target = 0.0;
  if (targets.is_array() && !targets.empty()) {
    // The target is picked by filled count and held within the list: with two targets, three
    // positions use the second, and a count of zero uses the first.
    const std::size_t index =
        std::min<std::size_t>(static_cast<std::size_t>(std::max<long long>(1, counts.positions)), targets.size()) - 1;
    target = _martingale_stop_number(targets[index]);
  }
  const double profit_target = _martingale_stop_number(field(sp, "profit_target"));
  if (!(entry > 0) || !(price > 0) || !(target > 0) || !(profit_target > 0)) return 0.0;
  // Trailing starts at half the profit target; below that the basket keeps its existing stops.
  if (counts.profit < profit_target * 0.5) return 0.0;
  const double distance = std::fabs(target - entry);
  if (!(distance > 0)) return 0.0;
  const double progress = std::clamp(counts.profit / profit_target, 0.0, 1.5);
  // The share of the entry-to-target distance to lock in grows with progress. Entry 100, target
  // 110 and profit 85 of 100 give progress 0.85 and ratio 0.4, so a long stop at 104; a short with
  // target 90 gets 96.
  const double ratio = progress < 0.75 ? 0.1 : progress < 0.8 ? 0.2 : progress < 0.95 ? 0.4 : 0.6;
  std::vector<double> candidates{is_long ? entry + ratio * distance : entry - ratio * distance};
  const double tick = std::max(1e-9, _martingale_stop_number(field(sp, "tick_size")));
  // Room left behind a level or line so that a touch of it does not hit the stop. A distance of 10
  // with a tick of 0.01 gives 0.5; the three-tick floor matters when the target is close.
  const double noise = std::max(0.05 * distance, 3 * tick);
  std::vector<double> levels;
  if (field(sp, "levels").is_array()) {
    for (const auto& level : sp["levels"]) {
      const double p = _martingale_stop_number(field(level, "price"));
      if (p > 0) levels.push_back(p);
    }
  }
  // Strictly between entry and market: at or beyond entry the stop would lock in no price gain,
  // and at or past the market it would not be a valid stop.
  auto inside = [&](double v) { return is_long ? (v > entry && v < price) : (v < entry && v > price); };
  std::vector<double> pivots;
  for (double p : levels) {
    // Keeps the ladder levels the market has reached or left behind, with two ticks of tolerance.
    // The one nearest the market then becomes the pivot: for a long at bid 106 with levels 102,
    // 104 and 108, that is 104, less the noise.
    if (is_long ? p <= price + 2 * tick : p >= price - 2 * tick) pivots.push_back(p);
  }
  if (!pivots.empty()) {
    const double pivot = is_long ? *std::max_element(pivots.begin(), pivots.end()) - noise
                                 : *std::min_element(pivots.begin(), pivots.end()) + noise;
    if (inside(pivot)) candidates.push_back(pivot);
  }
  const double structure = _martingale_stop_number(field(sp, is_long ? "structure_invalidation_below"
                                                                     : "structure_invalidation_above"));
  if (structure > 0) {
    const double v = is_long ? structure + noise : structure - noise;
    if (inside(v)) candidates.push_back(v);
  }
  const double best = stop_on_tick(side,
                                   is_long ? *std::max_element(candidates.begin(), candidates.end())
                                           : *std::min_element(candidates.begin(), candidates.end()),
                                   tick);
  // Tested again because the ratio candidate has not been checked yet and the snap to the tick
  // grid may have moved the price back to the entry.
  return inside(best) ? best : 0.0;
}

// Returns the candidate even when it was held back by the spacing, refused or not confirmed, so a
// positive result does not prove that the venue holds it. What counts as held is last_rule_stop.
double Controller::_apply_rule_trailing_stop(const venues::AccountState& account, Json& plan, const std::string& side,
                                             const venues::OwnedMartingaleView& status) {
  const auto s = settings();
  if (!s->martingale_ai_trailing_stop_enabled || !plan["sides"].contains(side)) return 0.0;
  Json& sp = plan["sides"][side];
  const auto counts = status.side(side);
  const double profit_target = _martingale_stop_number(field(sp, "profit_target"));
  const double price = side == "LONG" ? status.bid() : status.ask();
  if (!(profit_target > 0) || counts.profit < profit_target * 0.5 || !(price > 0) || account.bridge_session.empty()) {
    return 0.0;
  }
  const double candidate = _martingale_rule_stop_candidate(side, status, sp);
  if (!(candidate > 0)) return 0.0;
  const double now = clock_.now();
  // A side without a recorded time reads as 0, so its first attempt passes at once.
  if (now - _martingale_stop_number(field(sp, "last_stop_sync_at")) < kRuleStopSpacing) return candidate;
  // Stamped before the outcome is known, so refused and failed attempts also use up the 30 seconds
  // and an unresponsive bridge is not called on every pass.
  sp["last_stop_sync_at"] = now;
  if (!bridge_->protection_sync()) return candidate;
  const double tick = std::max(1e-9, _martingale_stop_number(field(sp, "tick_size")));
  // Covers the hybrid total stop as well, so the two mechanisms cannot undo each other's
  // tightening.
  const double held = _martingale_current_stop(side, sp);
  if (!tighter(side, candidate, held, tick)) {
    logger_->warn("Martingale {} rule stop sync refused: {} would loosen the stop held at {}", side,
                  fnd::py_float_text(candidate), fnd::py_float_text(held));
    return candidate;
  }
  try {
    const OwnStopSync sync = sync_own_stop(account.bridge_session, side, candidate);
    // A confirmed stop and one with a lost answer are both recorded as held; a plain refusal
    // leaves last_rule_stop unchanged, so the price can be tried again after the spacing.
    if (sync.ok()) {
      sp["last_rule_stop"] = candidate;
      logger_->info("Martingale {} rule stop tightened to {} after {:.2f} profit", side, fnd::py_float_text(candidate),
                    counts.profit);
    } else if (sync.unknown) {
      sp["last_rule_stop"] = candidate;  // may have landed: counts as held
      logger_->warn("Martingale {} rule stop {} unconfirmed; counted as held", side, fnd::py_float_text(candidate));
    }
  } catch (const std::exception& e) {
    logger_->warn("Martingale {} rule stop tightening deferred: {}", side, e.what());
  }
  return candidate;
}

// Sends one stop price with at most two attempts. Only a lost answer (OsError) leads to the
// second; an ack of either kind ends the loop, and other exceptions go to the caller.
Controller::OwnStopSync Controller::sync_own_stop(const std::string& session, const std::string& side,
                                                  double price) {
  OwnStopSync out;
  venues::Mt5ProtectionSync* const venue = bridge_->protection_sync();
  if (!venue) return out;  // callers ask only where the venue syncs
  const auto args = own_sync_args(side, price, *settings());
  for (int attempt = 0; attempt < 2 && !out.ack; ++attempt) {
    try {
      out.ack = venue->sync_martingale_stop_loss(session, args);
      // An answer to the second attempt settles the doubt left by the first, since both carry the
      // same price.
      out.unknown = false;
    } catch (const fnd::OsError& e) {
      out.unknown = true;
      logger_->warn("Martingale {} stop sync answer lost: {}", side, e.what());
      // Before resending, the side must still have positions in the same online session. Otherwise
      // the loop ends with unknown still set, and the caller counts the stop as held.
      const auto fresh = bridge_->read_fresh_state();
      if (!fresh.online || fresh.bridge_session != session || _martingale_status(fresh).side(side).positions <= 0) {
        break;  // nothing left to protect, or no way to tell
      }
    }
  }
  return out;
}

}  // namespace qv::martingale
