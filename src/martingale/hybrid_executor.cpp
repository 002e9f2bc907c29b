// The hybrid executor: a controller in hybrid runtime mode that places the
// ladders the hybrid engine approved, with the hybrid-only limits. Every value
// of the plan came from an AI answer, so each is read defensively and may only
// lower exposure (caps, minimums within the cap, size factors at or below 1).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "rules/martingale_ai_pending.h"

namespace qv::martingale {

namespace fnd = qv::foundation;
using fnd::field;

namespace {

constexpr const char* kHybridSides[] = {"LONG", "SHORT"};

// The first key present decides the price, even if its value is unreadable; a null entry_price
// does not fall through to price.
std::optional<double> level_price(const Json& order) {
  for (const char* key : {"entry_price", "price", "entry"}) {
    if (order.is_object() && order.contains(key)) return fnd::read_finite(order[key]);
  }
  return std::nullopt;
}

}  // namespace

// Reads the per-side minimum level counts and size factors of the plan. Both maps end up with LONG
// and SHORT entries, so a missing or malformed section gives defaults rather than a missing side.
Controller::HybridSideLimits Controller::_hybrid_side_limits(const Json& plan, int maximum) {
  // Raising the maximum to at least 1 keeps the clamp below valid, since std::clamp needs its
  // upper bound to be no lower than its lower one.
  maximum = std::max(1, maximum);
  const Json& minimums = field(plan, "_hybrid_minimum_levels_by_side");
  const Json& factors = field(plan, "_hybrid_side_size_factors");
  HybridSideLimits out;
  const int default_minimum = rules::minimum_pending_levels(maximum);
  for (const char* side : kHybridSides) {
    long long minimum = default_minimum;
    if (minimums.is_object()) {
      if (auto v = fnd::read_whole(field(minimums, side))) minimum = *v;
    }
    // With a maximum of 5, a requested minimum of 8 becomes 5 and 0 becomes 1.
    out.minimums[side] = static_cast<int>(std::clamp<long long>(minimum, 1, maximum));
    double factor = 1.0;
    if (factors.is_object()) {
      if (auto v = fnd::read_finite(field(factors, side))) factor = *v;
    }
    // A factor of 1.4 becomes 1.0, so a side is not enlarged; 0 becomes 0.05, so a factor alone
    // does not switch a side off.
    out.factors[side] = std::clamp(factor, 0.05, 1.0);
  }
  return out;
}

// Returns a copy of the plan with each side's orders cut to its cap. Without a caps object or an
// order array the plan comes back unchanged.
Json Controller::_apply_hybrid_side_level_caps(const Json& plan, int maximum) {
  const Json& caps = field(plan, "_hybrid_side_level_caps");
  const Json& orders = field(plan, "pending_orders");
  if (!caps.is_object() || !orders.is_array()) return plan;
  maximum = std::max(1, maximum);
  Json kept = Json::array();
  std::map<std::string, std::vector<Json>> by_side;
  for (const auto& order : orders) {
    const std::string side =
        order.is_object() ? fnd::ascii_upper(fnd::to_trimmed_text(field(order, "side"))) : std::string();
    if (side == "LONG" || side == "SHORT") {
      by_side[side].push_back(order);
    } else {
      // Orders without a recognised side are not counted against either cap; they stay in the
      // result ahead of the LONG and SHORT levels.
      kept.push_back(order);
    }
  }
  for (const char* side : kHybridSides) {
    auto& list = by_side[side];
    long long cap = maximum;
    if (auto v = fnd::read_whole(field(caps, side))) cap = *v;
    // A missing or unreadable cap means the full maximum, and a cap of 0 still keeps one level.
    cap = std::clamp<long long>(cap, 1, maximum);
    // One unreadable price leaves the whole side in the plan's order, because the comparator below
    // dereferences both prices.
    const bool readable =
        std::all_of(list.begin(), list.end(), [](const Json& o) { return level_price(o).has_value(); });
    if (readable) {
      const bool is_long = std::string(side) == "LONG";
      // The order decides which levels survive. LONG levels at 2390, 2410 and 2400 with a cap of 2
      // keep 2410 and 2400; SHORT keeps the lowest prices. Equal prices keep their given order.
      std::stable_sort(list.begin(), list.end(), [is_long](const Json& a, const Json& b) {
        return is_long ? *level_price(a) > *level_price(b) : *level_price(a) < *level_price(b);
      });
    }
    for (std::size_t i = 0; i < list.size() && static_cast<long long>(i) < cap; ++i) kept.push_back(list[i]);
  }
  Json out = plan;
  out["pending_orders"] = std::move(kept);
  return out;
}

// Picks the profit target and a label for its source. In hybrid mode with a plan object the user's
// setting replaces default_target entirely; the default counts in other modes or when there is no
// plan object.
SideProfitTarget Controller::_hybrid_profit_target_for_side(const Json& plan, const std::string& /*side*/,
                                                            const Json& default_target) const {
  const bool hybrid = runtime_mode_ == "hybrid";
  SideProfitTarget out;
  const auto given = fnd::read_finite(default_target);
  // An unreadable default becomes 5 in hybrid mode and 10 otherwise; a readable one is held
  // between 0.01 and one million.
  out.target = given ? std::clamp(*given, 0.01, 1'000'000.0) : (hybrid ? 5.0 : 10.0);
  out.source = "configured_default";
  if (!hybrid || !plan.is_object()) return out;
  double configured = settings()->hybrid_martingale_single_side_profit_target;
  if (!std::isfinite(configured) || configured <= 0) configured = 5.0;
  // The AI's own targets never widen the configured one.
  out.target = std::min(configured, 1'000'000.0);
  out.source = "hybrid_configured_collective_target";
  return out;
}

// Returns the switch and the loss amount. Outside hybrid mode, or with an amount that is not
// finite and positive, the stop reads as off whatever the switch says.
std::pair<bool, double> Controller::_hybrid_total_stop_settings() const {
  if (runtime_mode_ != "hybrid") return {false, 0.0};
  const auto s = settings();
  const double amount = s->hybrid_martingale_total_stop_loss;
  if (!std::isfinite(amount) || amount <= 0) return {false, 0.0};
  return {s->hybrid_martingale_total_stop_enabled, std::min(amount, 1'000'000.0)};
}

// Evaluates the plan's breakout zone against the current quote without changing the plan. Unusable
// zones come back as inactive, and a lapsed one also carries expired, so readers should test
// active before using the other fields.
Json Controller::_hybrid_breakout_exclusion_state(const Json& plan, const venues::OwnedMartingaleView& status) const {
  const Json inactive{{"active", false}};
  if (runtime_mode_ != "hybrid" || !plan.is_object()) return inactive;
  Json zone = field(plan, "breakout_exclusion_zone");
  // A zone missing at the top level of the plan is looked up in the strategy route it came from.
  if (!zone.is_object()) zone = field(field(field(plan, "hybrid_lineage"), "strategy_route"), "breakout_exclusion_zone");
  if (!zone.is_object() || !fnd::is_json_true(field(zone, "armed"))) return inactive;
  const std::string direction = fnd::ascii_upper(fnd::to_trimmed_text(field(zone, "direction")));
  // Absent and unreadable differ: null gives the default, while a value that is not a finite
  // number gives nothing and makes the zone inactive. Absent bounds become 0 and fail the range
  // check below, but an absent level is merely reported as 0.
  auto number = [&](const Json& v, double absent) -> std::optional<double> {
    if (v.is_null()) return absent;
    return fnd::read_finite(v);
  };
  const auto lower = number(field(zone, "lower"), 0.0);
  const auto upper = number(field(zone, "upper"), 0.0);
  const auto level = number(field(zone, "level"), 0.0);
  const auto created = number(field(plan, "created_at"), 0.0);
  const auto minutes = field(zone, "expires_minutes").is_null() ? std::optional<long long>(1)
                                                                 : fnd::read_whole(field(zone, "expires_minutes"));
  const double bid = status.bid();
  const double ask = status.ask();
  if (!lower || !upper || !level || !created || !minutes || !std::isfinite(bid) || !std::isfinite(ask)) {
    return inactive;
  }
  if ((direction != "LONG" && direction != "SHORT") || *lower <= 0 || *upper <= *lower || bid <= 0 || ask <= 0) {
    return inactive;
  }
  // The lifetime is held between 1 and 30 minutes: 0 gives 60 seconds and 90 gives 1800.
  const double lifetime = static_cast<double>(std::clamp<long long>(*minutes, 1, 30)) * 60.0;
  // Time runs from the plan's creation, not from the moment the zone was armed. A plan without a
  // creation time counts as expired.
  if (*created <= 0 || clock_.now() > *created + lifetime) return Json{{"active", false}, {"expired", true}};
  const double mid = (bid + ask) / 2.0;
  // The breakout direction fixes which edge is entered first. For a zone of 2400 to 2410, LONG is
  // entered at a mid of 2400 and accepted at 2410; SHORT is entered at 2410 and accepted at 2400.
  // The side at risk is the opposite one.
  const bool is_long = direction == "LONG";
  return Json{{"active", true},
              {"confirmed", fnd::is_json_true(field(zone, "confirmed"))},
              {"direction", direction},
              {"opposite_side", is_long ? "SHORT" : "LONG"},
              {"entered", is_long ? mid >= *lower : mid <= *upper},
              {"accepted", is_long ? mid >= *upper : mid <= *lower},
              {"level", *level},
              {"lower", *lower},
              {"upper", *upper},
              {"expires_at", *created + lifetime}};
}

// Cancels pending orders opposite a confirmed breakout once price has entered the zone. True means
// a cancellation was called for, even if it was deferred or is still unconfirmed; false means
// there was nothing to cancel or the last attempt is under 10 seconds old.
bool Controller::_enforce_hybrid_breakout_exclusion(const venues::AccountState& account, Json& plan,
                                                    const venues::OwnedMartingaleView& status) {
  Json zone = _hybrid_breakout_exclusion_state(plan, status);
  if (!fnd::is_json_true(field(zone, "active")) || !fnd::is_json_true(field(zone, "confirmed")) ||
      !fnd::is_json_true(field(zone, "entered"))) {
    return false;
  }
  const std::string side = zone["opposite_side"].get<std::string>();
  if (!field(plan, "sides").is_object() || !plan["sides"].contains(side)) return false;
  const auto counts = status.side(side);
  const double now = clock_.now();
  {
    Json& sp = plan["sides"][side];
    Json observed = zone;
    // The observation is stored before the order count and the retry delay are checked, so the
    // plan shows the zone even when no cancellation is sent.
    observed["observed_at"] = fnd::iso_utc(now);
    sp["breakout_exclusion"] = observed;
    // Filled levels opposite an accepted breakout go to the AI4 protection review at once; never closed here.
    if (fnd::is_json_true(zone["accepted"]) && counts.positions > 0) sp["next_stop_ai4_review_at"] = 0;
    if (counts.orders <= 0) return false;
    // An attempt at second 1000 blocks the next until 1010; a side without an earlier attempt
    // passes at once.
    if (now - fnd::finite_or(field(sp, "breakout_exclusion_cancel_attempt_at"), 0.0) < 10.0) return false;
  }
  const std::string& session = account.bridge_session;
  if (session.empty()) {
    logger_->warn("Hybrid breakout exclusion deferred; bridge cannot cancel owned pending side={}", side);
    return true;
  }
  // Stamped before the bridge call, so an attempt that throws or is refused also waits out the 10
  // seconds. The missing-session return above leaves the stamp alone and can be retried on the
  // next call.
  plan["sides"][side]["breakout_exclusion_cancel_attempt_at"] = now;
  const auto s = settings();
  // The request is logged before it is sent, and its id is repeated in the acknowledgement event
  // to pair the two.
  const std::string request_id = _martingale_plan_event(
      plan, "bridge_request", "cancel_pending", side,
      Json{{"symbol", s->trading_symbol}, {"reason", "breakout_exclusion_zone"}, {"zone", zone}});
  venues::BridgeAck ack;
  try {
    ack = bridge_->cancel_martingale_pending(session, own_side_args(side, *s));
  } catch (const std::exception& e) {
    logger_->warn("Hybrid breakout exclusion cancellation deferred side={}: {}", side, e.what());
    return true;
  }
  _martingale_plan_event(plan, "bridge_ack", "cancel_pending", side,
                         Json{{"request_id", request_id}, {"ack", ack.to_json()}});
  if (!ack.succeeded()) {
    logger_->warn("Hybrid breakout exclusion cancellation not acknowledged side={}: {}", side, ack.detail());
    return true;
  }
  // The acknowledgement only says the command arrived; the venue's own view decides.
  venues::AccountState fresh;
  try {
    fresh = bridge_->read_fresh_state();
  } catch (const std::exception&) {
    fresh = venues::AccountState{};
  }
  // Zero orders is not enough by itself: the state must be online, from the same bridge session
  // and not marked as lacking hybrid status, or a gap in the data could pass for a finished
  // cancellation.
  if (!fresh.online || fresh.bridge_session != session || _martingale_status(fresh).side(side).orders > 0 ||
      field(_martingale_status(fresh).raw, "hybrid_status_available") == Json(false)) {
    logger_->warn("Hybrid breakout exclusion awaiting MT5 cancellation confirmation side={}", side);
    return true;
  }
  // The literal 0 holds because the check above has just seen no remaining orders on this side.
  _martingale_plan_event(plan, "broker_confirmed", "cancel_pending", side,
                         Json{{"reason", "breakout_exclusion_zone"}, {"remaining_orders", 0}});
  state_.message = side + "反向混合挂单已因突破排除区撤销，等待MT5状态确认后重新评估";
  return true;
}

// Places one approved plan and reports what became of it. The lock is held from the scope binding
// to the final result, so the temporary sizing settings and the state read at the end belong to
// this call. Failed preconditions throw instead of returning an unsuccessful result.
HybridExecution Controller::execute_hybrid_pending_plan(const Json& raw_plan, const venues::MarketSnapshot& market,
                                                        const std::optional<venues::AccountState>& account) {
  if (!raw_plan.is_object()) throw fnd::ValueError("混合模式马丁计划不可用");
  std::lock_guard guard(lock_);
  if (runtime_mode_ != "hybrid" || !ai_) throw fnd::Error("混合模式执行器未就绪");
  // The ladder belongs to the scope of the account it goes to. Bound later, that
  // scope's saved state would replace the state holding this plan and leave the
  // ladder without supervision; binding loads the state, so it comes first.
  if (account && account->online) _activate_scope(*account);
  // These two settings stay in force after the call; restore below puts back only volume,
  // direction and level cap.
  config_->update([](foundation::Config& c) {
    c.analysis_only = false;
    c.martingale_execution_mode = "ai_pending";
  });
  state_.smart_enabled = true;
  state_.mt5_open = true;
  if (account) state_.account = *account;
  if (!account || !account->online) throw fnd::Error("混合模式执行前桥接账户不可用");
  // An explicit true is required here, so a missing flag also blocks new orders.
  if (field(_martingale_status(*account).raw, "hybrid_status_available") != Json(true)) {
    throw fnd::Error("MT5桥接尚未确认混合订单归属，暂不提交新挂单");
  }

  const auto s = settings();
  double percent = std::isfinite(s->hybrid_max_risk_pct) ? s->hybrid_max_risk_pct : 0.0;
  // Written as a negated range so that 0, which also stands for a non-finite setting, is refused;
  // exactly 50 is accepted.
  if (!(percent > 0 && percent <= 50)) throw fnd::ValueError("混合模式单计划最大风险必须在0到50%之间");
  const double cap = fnd::finite_or(field(raw_plan, "_hybrid_risk_cap_pct"), 0.0);
  // The plan's cap can lower the risk but not raise it: with a setting of 10, a cap of 4 gives 4
  // and a cap of 15 leaves 10. A missing or zero cap is ignored.
  if (cap > 0 && cap <= percent) percent = cap;

  // The first key that is not null decides. If its value is not a number this throws instead of
  // trying the next key; fractions are cut, so 20.9 gives 20.
  auto whole_of = [](const Json& plan, std::initializer_list<const char*> keys, long long fallback) {
    for (const char* key : keys) {
      const Json& v = field(plan, key);
      if (v.is_null()) continue;
      if (auto n = fnd::read_finite(v)) return static_cast<long long>(std::trunc(*n));
      throw fnd::ValueError(fmt::format("混合模式马丁计划的{}不是数字", key));
    }
    return fallback;
  };
  const long long minutes = std::clamp<long long>(whole_of(raw_plan, {"duration_minutes", "pending_expiry_minutes"}, 15), 15, 180);
  const long long confidence = whole_of(raw_plan, {"confidence"}, 0);
  // Built directly, without normalize_ai_decision, so the clamp on minutes above is what bounds
  // the duration.
  const Decision decision(kAllowEa, minutes, "混合模式震荡计划已通过AI3审核", static_cast<int>(confidence));

  double factor = 1.0;
  // A plan without size_factor keeps full size, but one that carries the key with a missing or
  // unreadable value gets 0 and is refused below.
  if (raw_plan.contains("size_factor")) {
    const Json& v = raw_plan["size_factor"];
    factor = fnd::is_missing(v) ? 0.0 : fnd::finite_or(v, 0.0);
  }
  factor = std::clamp(factor, 0.0, 1.0);
  if (!(factor > 0)) throw fnd::Error("混合模式AI3未批准有效下单手数");

  const double remembered_volume = s->martingale_ai_start_volume;
  const std::string remembered_direction = s->martingale_ai_direction_mode;
  const long long remembered_cap = s->martingale_ai_max_pending_per_side;
  std::string direction = fnd::ascii_lower(fnd::to_trimmed_text(field(raw_plan, "direction_mode")));
  // An unknown direction falls back to the user's setting.
  if (direction != "one_way" && direction != "two_way") direction = remembered_direction;
  long long level_cap = 5;
  {
    const Json& v = field(raw_plan, "max_pending_per_side");
    // Null takes the user's setting, while an unreadable value leaves the default of 5.
    const auto n = v.is_null() ? std::optional<long long>(remembered_cap) : fnd::read_whole(v);
    if (n) level_cap = std::clamp<long long>(*n, 1, 100);
  }
  // The plan may ask for fewer levels than the user allows, never more.
  level_cap = std::min(level_cap, std::clamp<long long>(s->hybrid_max_pending_per_side, 1, 100));

  Json plan = raw_plan;
  plan["_hybrid_execution_risk_pct"] = percent;
  // _apply_ai_pending_plan takes no plan argument, so the plan with its risk percentage has to be
  // stored here before that call.
  ai_->set_last_ai2(plan);

  // The factor works through the start volume: 0.10 with a factor of 0.5 is placed as 0.05. The
  // remembered values were copied beforehand so they can be put back.
  config_->update([&](foundation::Config& c) {
    c.martingale_ai_start_volume = remembered_volume * factor;
    c.martingale_ai_direction_mode = direction;
    c.martingale_ai_max_pending_per_side = level_cap;
  });
  auto restore = [&] {
    config_->update([&](foundation::Config& c) {
      c.martingale_ai_start_volume = remembered_volume;
      c.martingale_ai_direction_mode = remembered_direction;
      c.martingale_ai_max_pending_per_side = remembered_cap;
    });
  };
  try {
    _apply_ai_pending_plan(market, decision, std::nullopt, std::nullopt);
  } catch (...) {
    // Without this a failed placement would leave the reduced volume in the settings, and the next
    // plan would be scaled down from it again.
    restore();
    throw;
  }
  restore();

  HybridExecution out;
  // The placement returns nothing used here, so its outcome is read from the mode and message left
  // in the state.
  out.mode = state_.mode;
  out.message = state_.message;
  // An own ladder already under management means this plan was not placed: the
  // engine must not count it as executed.
  out.success = out.mode == mode::kAiPendingActive;
  out.managing_existing = out.mode == mode::kAiPendingMonitoring;
  // This is the plan held in the state, not necessarily the one passed in.
  out.plan = state_.martingale_plan ? *state_.martingale_plan : Json();
  out.execution_feedback = Json::array();
  for (auto& row : recent_execution_feedback(3)) out.execution_feedback.push_back(std::move(row));
  return out;
}

}  // namespace qv::martingale
