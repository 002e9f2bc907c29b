// The all-or-nothing placement of a built AI-pending ladder through the
// bridge: each level and its acknowledgement, the risk fit, the plan record
// and the rollback.
//
// A placement whose outcome is unknown (no acknowledgement) is settled from the
// bridge's own view before anything else happens; a rollback only ever cancels
// or closes the application's own ladder orders.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "martingale/controller.h"
#include "martingale/ladder_build.h"
#include "martingale/ladder_parts.h"
#include "martingale/ladder_plan.h"
#include "rules/frequency.h"
#include "rules/martingale_ai_pending.h"

namespace qv::martingale {

namespace fnd = qv::foundation;
using fnd::field;
using namespace ladder_parts;

// Sends a built ladder to the venue one order at a time and leaves behind either a published plan
// or a rollback with its outcome in the state. place_ai_pending_ladder runs the steps of
// LadderPlacement in a strict order, since each reads fields set by the ones before. A throw from
// a step leads to roll_back, which cancels and closes by side and then settles the state under
// lock_. The event journal is shared throughout and ends up in whichever plan is kept.
void Controller::place_ladder_level(const std::string& session, const venues::MartingalePlaceArgs& order,
                                    long long placed_on_side, Json& events, const std::string& refused) {
  Json request = lifecycle_event("bridge_request", "place_pending", order.side,
                                 Json{{"plan_id", order.plan_id},
                                      {"symbol", order.symbol},
                                      {"price", order.price},
                                      {"volume", order.volume},
                                      {"stop_loss", order.stop_loss},
                                      {"take_profit", order.take_profit}},
                                 clock_.now());
  // The id is taken before the event is moved away, and it ties the later answer event to this
  // request.
  const std::string request_id = request["event_id"].get<std::string>();
  append_lifecycle_event(events, std::move(request));
  std::optional<venues::BridgeAck> ack;
  std::string unknown;
  // An exception here means only that the outcome is unknown. A refusal arrives as an
  // acknowledgement and is handled further down.
  try {
    ack = bridge_->place_martingale_pending(session, order);
  } catch (const std::exception& e) {
    unknown = e.what();
  }
  if (!ack) {
    // No answer: the order may still have reached the venue. Our own view
    // settles it before anything is resent or rolled back.
    bool landed = false;
    // A dry-run order is not looked up at the venue, so without an answer it counts as not landed.
    if (!order.dry_run) {
      try {
        const auto seen = _martingale_status(bridge_->read_fresh_state()).side(order.side);
        // Positions count as well, because the order may have filled already. With two levels
        // placed on this side, exactly three orders and positions together prove that this one
        // arrived. The sum holds only if the side had none of the application's orders or
        // positions before the ladder began.
        landed = seen.orders + seen.positions == placed_on_side + 1;
      } catch (const std::exception&) {
      }
    }
    append_lifecycle_event(events, lifecycle_event("bridge_ack", "place_pending", order.side,
                                                   Json{{"request_id", request_id},
                                                        {"ack", nullptr},
                                                        {"error", unknown},
                                                        {"reconciled_from_broker_view", landed}},
                                                   clock_.now()));
    if (!landed) {
      logger_->warn("Martingale order unanswered and not in the bridge view side={} price={} volume={}: {}",
                    order.side, fnd::py_float_text(order.price), fnd::py_float_text(order.volume), unknown);
      // The order could still arrive after this read. Its side is already in submitted, so the
      // rollback sends a cancel for it too.
      throw fnd::TimeoutError("MT5桥接未确认挂单，经纪商视图也未显示该挂单：" + unknown);
    }
    // A plain return makes the caller count the level as placed, the same as after a positive
    // answer, though no ticket is known for it.
    logger_->warn("Unacknowledged martingale order found in the bridge view side={} price={}", order.side,
                  order.price);
    return;
  }
  // The answer goes into the journal before it is judged, so refusals are recorded as well.
  append_lifecycle_event(
      events, lifecycle_event("bridge_ack", "place_pending", order.side,
                              Json{{"request_id", request_id},
                                   {"ack", ack->to_json()},
                                   {"broker_order_ticket",
                                    ack->broker_order_ticket ? Json(*ack->broker_order_ticket) : Json()},
                                   {"broker_deal_ticket",
                                    ack->broker_deal_ticket ? Json(*ack->broker_deal_ticket) : Json()}},
                              clock_.now()));
  if (!_bridge_ack_success(ack)) {
    const std::string detail = _bridge_ack_detail(ack, refused);
    logger_->warn("Martingale order refused side={} price={} volume={}: {}", order.side,
                  fnd::py_float_text(order.price), fnd::py_float_text(order.volume), detail);
    // The throw ends the whole ladder, not just this level; levels accepted earlier are taken back
    // by roll_back.
    throw fnd::ValueError(detail);
  }
  logger_->info("Martingale order placed side={} price={} volume={} stop_loss={} take_profit={} ticket={}",
                order.side, fnd::py_float_text(order.price), fnd::py_float_text(order.volume),
                fnd::py_float_text(order.stop_loss), fnd::py_float_text(order.take_profit),
                ack->broker_order_ticket ? std::to_string(*ack->broker_order_ticket) : std::string("none"));
}

// One placement of a built ladder, all or nothing. What the steps build and
// place travels here; any failure throws and roll_back takes back what was sent.
struct Controller::LadderPlacement {
  LadderPlacement(Controller& controller, const LadderBuild& build)
      : c(controller),
        b(build),
        s(controller.settings()),
        symbol(s->trading_symbol),
        session(build.account.bridge_session),
        plan_id(random_hex_id()),
        hybrid(controller.runtime_mode_ == "hybrid") {}

  // Both are references, so the controller and the build must outlive this object.
  Controller& c;
  const LadderBuild& b;
  // One settings snapshot serves the whole placement, so a change made meanwhile cannot mix two
  // configurations in one ladder. check_still_allowed reads the current settings on purpose.
  const std::shared_ptr<const foundation::Config> s;
  const std::string symbol;
  const std::string session;
  const std::string plan_id;
  const bool hybrid;
  std::vector<std::string> submitted;  // sides with at least one order sent, in order
  // Levels confirmed at the venue, by side. It can lag behind submitted: a side whose first order
  // failed is in submitted but has no level here.
  std::map<std::string, std::vector<rules::PendingLevel>> placed;
  Json events = Json::array();

  LadderGeometry g;
  rules::PrefillPlan prefill;
  double risk_limit = 0.0;
  std::string risk_source;
  std::vector<PreparedSide> prepared;
  // Level counts as they came in the build, before the risk fit drops any; count_levels compares
  // against them.
  std::map<std::string, long long> requested;
  std::map<std::string, MartingaleSidePlan> side_plans;
  long long placed_total = 0;

  void report(const std::string& stage, const std::string& detail = "") {
    // Builds without a cycle id are not tracked, so the stage is dropped silently.
    if (b.cycle_id) c._update_martingale_frequency_cycle(*b.cycle_id, stage, std::nullopt, detail);
  }

  // The final quote, the instrument geometry on it, the plan's lines and the risk budget.
  void read_geometry() {
    const auto view = c._martingale_status(b.account);
    // The market snapshot's quote is preferred, and the account view fills in a side that is
    // missing or not positive.
    const double bid = b.market.bid > 0 ? b.market.bid : view.bid();
    const double ask = b.market.ask > 0 ? b.market.ask : view.ask();
    if (!(bid > 0) || !(ask > 0)) throw fnd::ValueError("MT5桥接尚未提供经纪商实时Bid/Ask报价");
    g = c.ladder_geometry(b.market, bid, ask);
    prefill = rules::validate_prefill_plan(b.plan, bid, ask, 15);
    // prepare_ladder_side is given the geometry but not prefill, so the guard lines must be in g
    // before the sides are prepared.
    g.cancel_below = prefill.cancel_below;
    g.cancel_above = prefill.cancel_above;
    std::tie(risk_limit, risk_source) = c._pending_plan_risk_limit(b.plan, b.account);
  }

  void prepare_sides() {
    for (const char* side : kSides) {
      const Json& raw = field(b.grouped, side);
      if (!raw.is_array() || raw.empty()) continue;
      // Counted from the raw list, so a level dropped later still shows as requested.
      requested[side] = static_cast<long long>(raw.size());
      // A side without its own factor keeps the full start volume, and one without a minimum must
      // keep at least one level. A start volume of 0.02 with a factor of 0.5 starts that side at
      // 0.01.
      const double factor = b.factors.count(side) ? b.factors.at(side) : 1.0;
      prepared.push_back(c.prepare_ladder_side(side, raw, g, b.minimums.count(side) ? b.minimums.at(side) : 1,
                                               b.start_volume * factor, false));
    }
    if (prepared.empty()) throw fnd::ValueError("AI挂单数组没有有效层级");
  }

  double side_risk(const PreparedSide& p) const {
    // _pending_side_risk throws on an empty list, so that case is answered with 0 before the call.
    if (p.levels.empty() || !(p.levels.front().stop_loss > 0)) return 0.0;
    return _pending_side_risk(p.levels, g.tick, p.tick_value, g.total_stop_on, g.total_stop_amount);
  }
  double total_risk() const {
    double total = 0.0;
    for (const auto& p : prepared) total += side_risk(p);
    return total;
  }
  // The small tolerance lets a total that equals the limit pass despite floating-point rounding.
  bool over_budget() const { return total_risk() > risk_limit + 1e-9; }

  // Risk fit: drop remote levels of the riskiest side, then scale the start volume.
  void fit_risk() {
    // Dropping levels is the first resort because it leaves the start volume alone. Each pass
    // removes one level from a side above its minimum, so the loop ends.
    while (!g.total_stop_on && over_budget()) {
      if (!drop_riskiest_level()) break;
    }
    const std::string currency = b.account.currency.empty() ? s->account_currency : b.account.currency;
    // Under a shared stop the remote levels do not enter the risk figure, so trimming them could
    // not help and the ladder is refused. Two sides at 200 each against a limit of 300 fail here.
    if (g.total_stop_on && over_budget()) {
      throw fnd::ValueError(fmt::format("保留层在共同止损处的合计理论风险 {:.2f} {} 超过账户风险上限 {:.2f} {}，未提交挂单",
                                        total_risk(), currency, risk_limit, currency));
    }
    if (over_budget()) scale_start_volume(currency);
  }

  // The farthest level of the riskiest side above its minimum; false when none is left.
  bool drop_riskiest_level() {
    PreparedSide* candidate = nullptr;
    // Starting below zero lets a side with a risk of 0 qualify too. On a tie the side prepared
    // first is chosen, because the comparison is strict.
    double worst = -1.0;
    for (auto& p : prepared) {
      if (static_cast<int>(p.prices.size()) <= p.minimum_levels) continue;
      const double r = side_risk(p);
      if (r > worst) {
        worst = r;
        candidate = &p;
      }
    }
    if (!candidate) return false;
    // Prices and reasons run in parallel and must lose the same entry. The last one is the
    // farthest level. The side is then rebuilt, so that its levels and risk match the shorter
    // list.
    candidate->prices.pop_back();
    candidate->reasons.pop_back();
    c.build_ladder_side_levels(*candidate, g, candidate->start_volume, false);
    return true;
  }

  void scale_start_volume(const std::string& currency) {
    const double total = total_risk();
    // The factor aims 2 percent under the limit: a risk of 500 against 300 gives 0.6 times 0.98,
    // or 0.588. It is capped at 1, so this step cannot enlarge an order.
    const double factor = total > 0 ? std::min(1.0, risk_limit / total * 0.98) : 0.0;
    if (factor <= 0) throw fnd::ValueError("完整阶梯理论止损超过风险预算，无法安全缩减");
    for (auto& p : prepared) c.build_ladder_side_levels(p, g, p.start_volume * factor, false);
    // The risk is measured again on the rebuilt levels instead of being assumed to shrink in
    // proportion.
    if (over_budget()) {
      throw fnd::ValueError(fmt::format("完整阶梯理论止损 {:.2f} {} 超过马丁高回撤安全线 {:.2f} {}，未提交挂单",
                                        total_risk(), currency, risk_limit, currency));
    }
  }

  // Before the first order: every level this placement may send goes on
  // record as a plan that only takes them back. A restart cut into the
  // placement finds that record and settles the orders at the venue; no
  // record, no order.
  void write_ahead() {
    std::map<std::string, std::vector<rules::PendingLevel>> intended;
    for (const auto& p : prepared) intended[p.side] = p.levels;
    std::lock_guard guard(c.lock_);
    // The record must be in place before the state text is produced in the next line, or the file
    // would be written without it.
    c.placing_ = PlacingRecord{c.state_path_, take_back_plan(intended)};
    if (!c.write_state_locked(c.state_text_locked())) {
      // Nothing has been sent yet, so the record is withdrawn from memory. The throw reaches
      // roll_back with no submitted side, and no cancel goes out.
      c.placing_.reset();
      throw fnd::OsError("挂单计划记录无法写入，未提交挂单");
    }
  }

  // Placement, level by level; the plan exists only once every order is in.
  void place_sides() {
    for (const auto& p : prepared) {
      // The default target comes from the hybrid or the plain setting, depending on the mode read
      // when the placement began.
      const SideProfitTarget profit = c._hybrid_profit_target_for_side(
          b.plan, p.side,
          Json(hybrid ? s->hybrid_martingale_single_side_profit_target : s->martingale_ai_single_side_profit_target));
      const std::vector<double> exits = c.ladder_side_targets(p, g, profit.target);
      MartingaleSidePlan sp = built_side_plan(p, g, profit, exits, prefill);
      // The side is noted before its first order goes out, so an order whose answer is lost still
      // gets its side cancelled. Noting it afterwards would leave that order at the venue.
      submitted.push_back(p.side);
      for (const auto& level : p.levels) {
        check_still_allowed();
        // The levels of a side share its first exit target, or 0 when there are no targets.
        const auto order = c.own_place_args(p.side, level, exits.empty() ? 0.0 : exits.front(), plan_id, *s);
        // The count passed is the number placed before this order, and the lookup for a lost
        // answer expects exactly one more. The level may therefore be added to placed only after
        // the call returns.
        c.place_ladder_level(session, order, static_cast<long long>(placed[p.side].size()), events, "MT5拒绝挂单");
        placed[p.side].push_back(level);
        ++placed_total;
      }
      side_plans[p.side] = std::move(sp);
    }
    if (placed_total == 0) throw fnd::ValueError("AI挂单数组没有有效层级");
  }

  // Before each level: still the analysis run, the switches and the mode it was built for, in session.
  void check_still_allowed() {
    // The guard ends with this method, so it is not held during the slow bridge call that follows.
    std::lock_guard guard(c.lock_);
    const auto now_s = c.settings();
    // A build without an epoch is tied to no analysis run, so only the switches, the mode and the
    // session can stop it. With one, a newer run stops the remaining levels, and those already
    // sent are rolled back.
    const bool current = !b.epoch || (c.state_.smart_enabled && c.state_.analysis_epoch == *b.epoch);
    if (!current || !c.state_.smart_enabled || now_s->analysis_only ||
        now_s->martingale_execution_mode != "ai_pending" || !c._in_trading_session()) {
      throw fnd::ValueError("用户已关闭AI挂单执行或切换模式，本轮提交已停止");
    }
  }

  // Success: the record, published once.
  void record_plan() {
    std::lock_guard guard(c.lock_);
    // Checked once more under the same lock that publishes the plan, so a switch-off cannot slip
    // in between. At this point the orders are already at the venue, and the throw takes them
    // back.
    if (b.epoch && !(c.state_.smart_enabled && c.state_.analysis_epoch == *b.epoch)) {
      throw fnd::ValueError("用户已关闭AI挂单执行或切换模式，本轮提交已停止");
    }
    // The record is built before placing_ is cleared. If building it throws, the take-back record
    // is still there while the rollback runs.
    const MartingalePlan record = plan_record(c.clock_.now());
    c.placing_.reset();
    c.state_.mode = mode::kAiPendingActive;
    c.state_.trading_until = record.authorization_deadline;
    c.state_.martingale_plan = record.to_json();
    c.state_.message = submitted_message(record);
    // One save replaces the take-back record with the finished plan, so the saved state does not
    // pass through a stage with neither.
    c.save_locked();
    report("submitted_success");
  }

  // Under c.lock_.
  MartingalePlan plan_record(double now) {
    const long long expiry = prefill.lifetime_minutes;
    MartingalePlan record;
    record.plan_id = plan_id;
    record.symbol = symbol;
    record.created_at = now;
    record.first_fill_deadline = now + static_cast<double>(expiry) * 60.0;
    record.pending_expiry_minutes = expiry;
    // Authorization lasts at least as long as the pending orders, up to 180 minutes: a decision of
    // 60 with a lifetime of 90 gives 90, and a decision of 240 gives 180.
    record.authorization_minutes =
        std::clamp<long long>(std::max<long long>(b.decision.duration_minutes, expiry), 15, 180);
    record.authorization_deadline = now + static_cast<double>(record.authorization_minutes) * 60.0;
    // Reads first_fill_deadline, so it must follow the line that sets it.
    schedule_first_review(record, now);
    record.direction_mode = b.direction_mode;
    record.lifecycle_events = events;
    // The side plans get their shared deadline, path and guard lines here, before the copy into
    // the record; a change to side_plans after that copy would not reach it.
    for (auto& [side, sp] : side_plans) {
      sp.first_fill_deadline = record.first_fill_deadline;
      sp.pending_expiry_minutes = expiry;
      sp.expected_path = prefill.expected_path;
      sp.cancel_if_below = prefill.cancel_below;
      sp.cancel_if_above = prefill.cancel_above;
    }
    record.sides = side_plans;
    record.distance_policy = g.policy.to_json();
    count_levels(record);
    record.risk_limit = risk_limit;
    record.risk_limit_source = risk_source;
    record.submitted_total = placed_total;
    record.expected_path = prefill.expected_path;
    record.cancel_if_below = prefill.cancel_below;
    record.cancel_if_above = prefill.cancel_above;
    // A value that is not a number is stored as null, so no default passes for the plan's own
    // figure.
    record.planned_levels_per_side = field(b.plan, "planned_levels_per_side").is_number()
                                         ? field(b.plan, "planned_levels_per_side")
                                         : Json();
    record.layer_count_reason = fnd::cp_cut(fnd::to_trimmed_text(field(b.plan, "layer_count_reason")), 500);
    record.hybrid_lineage = field(b.plan, "hybrid_lineage").is_object() ? field(b.plan, "hybrid_lineage") : Json();
    // The hybrid fields are derived from record.sides, so this has to come after the sides are
    // copied in.
    if (hybrid) record_hybrid_fields(record);
    record.one_way_risk_history = Json::array(
        {Json{{"time", now}, {"probability", c.state_.large_trend_probability}, {"source", "ai1_initial"}}});
    return record;
  }

  // The first AI4 review on the frequency's cadence, a minute before the first-fill deadline at the latest.
  void schedule_first_review(MartingalePlan& record, double now) const {
    const Json policy_f = rules::martingale_frequency_policy(Json(s->martingale_ai_trade_frequency));
    double review_minutes = fnd::finite_or(field(policy_f, "pending_review_minutes"), 0.0);
    // A missing or non-positive pending cadence falls back to the normal one, and to 10 minutes
    // when that is unreadable too.
    if (!(review_minutes > 0)) review_minutes = fnd::finite_or(field(policy_f, "normal_review_minutes"), 10.0);
    const double review_seconds = std::max(60.0, review_minutes * 60.0);
    const double latest_review = record.first_fill_deadline - 60.0;
    // With a lifetime of 30 minutes and a cadence of 10, the review is due after 600 seconds. With
    // 15 and 20 it is pulled forward to 840 seconds, a minute before the deadline. A deadline less
    // than a minute away leaves 0.
    record.next_ai4_review_at = latest_review > now ? std::min(now + review_seconds, latest_review) : 0.0;
    record.pending_review_minutes = review_minutes;
  }

  // Levels asked for, trimmed for forward risk, trimmed for the budget, submitted.
  void count_levels(MartingalePlan& record) const {
    for (const auto& [side, n] : requested) record.requested_levels_by_side[side] = n;
    record.ai_requested_levels_by_side = b.ai_counts;
    record.forward_risk_adjustment = b.forward_risk;
    for (const auto& [side, n] : b.ai_counts) {
      // A side the AI asked for but the build no longer has counts as trimmed completely. If the
      // AI asked for 5, the build held 4 and 3 were placed, one level is booked to forward risk
      // and one to the budget.
      const long long kept = requested.count(side) ? requested.at(side) : 0;
      record.forward_risk_trimmed_levels_by_side[side] = std::max<long long>(0, n - kept);
    }
    for (const auto& [side, n] : requested) {
      const long long count = placed.count(side) ? static_cast<long long>(placed.at(side).size()) : 0;
      record.submitted_levels_by_side[side] = count;
      record.risk_trimmed_levels_by_side[side] = std::max<long long>(0, n - count);
      record.risk_trimmed_total += std::max<long long>(0, n - count);
    }
  }

  void record_hybrid_fields(MartingalePlan& record) const {
    record.hybrid_total_stop_enabled = g.total_stop_on;
    // The configured amount is kept even when the shared stop is off; the effective amount is then
    // 0, so the two can be told apart.
    record.hybrid_total_stop_requested = s->hybrid_martingale_total_stop_loss;
    record.hybrid_total_stop_effective = g.total_stop_on ? g.total_stop_amount : 0.0;
    for (const auto& [side, sp] : record.sides) record.profit_targets_by_side[side] = sp.profit_target;
    if (field(b.plan, "hybrid_profit_target_policy").is_object()) {
      record.hybrid_profit_target_policy = field(b.plan, "hybrid_profit_target_policy");
    }
    if (field(b.plan, "breakout_exclusion_zone").is_object()) {
      record.breakout_exclusion_zone = field(b.plan, "breakout_exclusion_zone");
    }
  }

  std::string submitted_message(const MartingalePlan& record) const {
    std::vector<std::string> target_parts;
    for (const auto& [side, sp] : record.sides) {
      target_parts.push_back(fmt::format("{}成交1-{}层目标价={}", side, sp.target_prices_by_filled_count.size(),
                                         price_list(sp.target_prices_by_filled_count)));
    }
    std::string forward_text;
    // The forward-risk text appears only when the adjustment says it was applied. The volume
    // factor is shown as a percentage, so 0.5 reads as 50%.
    if (fnd::is_json_true(field(b.forward_risk, "applied"))) {
      forward_text = fmt::format("；AI1未来单边风险{:.0f}%，已按风险缩减至每侧最多{}层和{:.0f}%首层手数",
                                 fnd::finite_or(field(b.forward_risk, "one_way_probability"), 0.0),
                                 fnd::whole_or(field(b.forward_risk, "effective_max_pending_per_side"), 0),
                                 fnd::finite_or(field(b.forward_risk, "start_volume_factor"), 1.0) * 100.0);
    }
    return fmt::format("AI挂单计划已提交MT5：共{}层；已预计算各成交层数目标价，{}{}", placed_total,
                       fnd::join(target_parts, "；"), forward_text);
  }

  // A plan that only takes back the given levels of this placement.
  Json take_back_plan(const std::map<std::string, std::vector<rules::PendingLevel>>& levels_by_side) const {
    // The authorization deadline is the time of creation and exit_requested is set, so this plan
    // gives no time for new trading.
    Json orphan = Json{{"schema_version", MartingalePlan::kSchemaVersion},
                       {"plan_id", plan_id},
                       {"symbol", symbol},
                       {"created_at", c.clock_.now()},
                       {"authorization_deadline", c.clock_.now()},
                       {"exit_requested", true},
                       {"lifecycle_events", events},
                       {"sides", Json::object()}};
    // The levels come from the caller: the intended ones before placement, the confirmed ones for
    // a rollback.
    for (const auto& [side, side_levels] : levels_by_side) {
      Json levels = Json::array();
      for (const auto& level : side_levels) levels.push_back(level.to_json());
      orphan["sides"][side] = Json{{"levels", levels}};
    }
    return orphan;
  }

  // A plan that only takes back what was sent.
  Json orphan_plan() {
    std::map<std::string, std::vector<rules::PendingLevel>> sent;
    // A side whose first order got no positive answer enters with an empty level list, so the plan
    // still names it.
    for (const auto& side : submitted) sent[side] = placed[side];
    return take_back_plan(sent);
  }

  // What was sent is taken back; what could not be stays under a plan that
  // only takes it back, and the outcome lands in the state.
  void roll_back(const std::string& error) {
    // Built before the rollback starts because roll_back_ladder adds its cancel and close events
    // to it. If something is left over, this same object becomes the plan in the state.
    Json orphan = orphan_plan();
    const std::vector<std::string> failures = c.roll_back_ladder(submitted, session, orphan);
    // Read once, so the feedback and the state change below act on the same answer.
    const bool in_session = c._in_trading_session();
    if (hybrid && in_session) {
      // The side named is the last one started. It is empty when the failure came before placement
      // began.
      c._record_execution_feedback(_submission_failure_feedback(error, submitted.empty() ? "" : submitted.back()));
    }
    settle_rollback(orphan, failures, in_session, error);
    report("broker_or_validation_rejected", error);
    c.logger_->warn("AI martingale pending plan rejected: {}", error);
  }

  void settle_rollback(const Json& orphan, const std::vector<std::string>& failures, bool in_session,
                       const std::string& error) {
    std::lock_guard guard(c.lock_);
    c.placing_.reset();  // the venue was read after the rollback: its outcome is the record now
    if (!failures.empty()) {
      // What could not be taken back stays under a plan, so the tick keeps
      // cancelling and closing it until the venue shows it gone.
      c.state_.martingale_plan = orphan;
    }
    // Being out of session takes precedence over the safety lock. Leftover orders are still
    // covered, since the take-back plan was stored just above.
    if (!in_session) {
      c.state_.mode = c._weekend_locked() ? mode::kWeekendLock : mode::kOutOfSession;
      c.state_.next_analysis_at = c._next_session_start();
      c.state_.message = "时间过滤已生效，挂单计划已安全撤回；下一交易时段自动恢复";
      c.save_locked();
    } else if (c.state_.smart_enabled && !c.settings()->analysis_only) {
      if (!failures.empty()) {
        // Leftover orders stop further analysis: no next time is set, so a new ladder is not
        // stacked on what could not be taken back.
        c.state_.mode = mode::kSafetyLock;
        c.state_.next_analysis_at = 0.0;
        c.state_.message = "整组挂单提交失败且撤单确认异常，已安全锁定并停止继续下单：" + error + "；" +
                           fnd::join(failures, "；");
        c.save_locked();
      } else {
        // Allowed only without failures, because this call drops the plan from the state. It also
        // saves, so no save follows here.
        c._schedule_ai_pending_reanalysis("挂单计划未通过最终校验或整组提交失败：" + error);
      }
    } else {
      // With the AI switched off or in analysis-only mode, the current mode and message stay; only
      // the cleared placing record and a possible take-back plan are saved.
      c.save_locked();
    }
  }
};

void Controller::place_ai_pending_ladder(const LadderBuild& b) {
  // Created outside the try block because the handler needs it. A failure in the steps before
  // place_sides leaves submitted empty, so the rollback then only settles the state and sends
  // nothing.
  LadderPlacement run(*this, b);
  try {
    run.read_geometry();
    run.prepare_sides();
    run.fit_risk();
    run.write_ahead();
    run.place_sides();
    run.record_plan();
  } catch (const std::exception& e) {
    run.roll_back(e.what());
  }
}

std::vector<std::string> Controller::roll_back_ladder(const std::vector<std::string>& sides,
                                                      const std::string& session, Json& orphan_plan) {
  std::vector<std::string> failures;
  // With nothing sent, the bridge is not contacted at all.
  if (sides.empty()) return failures;
  const auto s = settings();
  auto args_for = [&](const std::string& side) { return own_side_args(side, *s); };
  // Every side is tried, whatever an earlier cancel did.
  std::map<std::string, std::string> cancel_failures;
  for (const auto& side : sides) {
    try {
      // The cancel goes by side, not by ticket, so it also reaches an order whose ticket was never
      // returned.
      const auto ack = bridge_->cancel_martingale_pending(session, args_for(side));
      _martingale_plan_event(orphan_plan, "bridge_ack", "cancel_pending", side, Json{{"ack", ack.to_json()}});
      // A failed cancel is only noted here. Whether it counts is decided by the venue read further
      // down.
      if (!ack.succeeded()) cancel_failures[side] = side + ":" + _bridge_ack_detail(std::optional(ack), "撤单未确认");
    } catch (const std::exception& e) {
      logger_->warn("Could not roll back partial AI martingale orders side={}: {}", side, e.what());
      cancel_failures[side] = side + ":" + e.what();
    }
  }
  // Used when no venue view can settle the matter, in a dry run or after a failed read; the noted
  // cancel failures then stand as they are.
  auto keep_all_cancel_failures = [&] {
    for (const auto& side : sides) {
      if (cancel_failures.count(side)) failures.push_back(cancel_failures[side]);
    }
  };
  if (s->dry_run) {
    keep_all_cancel_failures();
    return failures;
  }
  // The venue's own view decides what is still live: fills are closed, and a
  // side counts as gone only when a fresh read shows nothing of it (so a cancel
  // whose answer was lost but which took effect is no failure). A read that
  // cannot tell shows nothing either, so it proves nothing.
  auto read_view = [&] {
    auto view = fresh_own_view();
    if (!view) throw fnd::Error("MT5桥接暂未返回可用的最新状态");
    return *view;
  };
  try {
    auto view = read_view();
    bool closes_sent = false;
    for (const auto& side : sides) {
      // An order may have filled before its cancel arrived, and a cancel does not remove a
      // position, so such a side needs a close.
      if (view.side(side).positions == 0) continue;
      closes_sent = true;
      try {
        const auto ack = bridge_->close_martingale_side(session, args_for(side));
        _martingale_plan_event(orphan_plan, "bridge_ack", "close", side, Json{{"ack", ack.to_json()}});
      } catch (const std::exception& e) {
        // Neither an exception nor a negative answer to the close is counted here, because the
        // second read shows whether the position is gone.
        logger_->warn("Could not close partial fill during rollback side={}: {}", side, e.what());
      }
    }
    // A new read is needed only after a close was sent; otherwise the first view, taken after the
    // cancels, still serves.
    if (closes_sent) view = read_view();
    for (const auto& side : sides) {
      const auto counts = view.side(side);
      // Positions are reported before orders, so each side adds at most one entry. If the cancel
      // for SHORT timed out but the view shows no orders and no positions there, the side adds
      // none.
      if (counts.positions > 0) {
        failures.push_back(side + ":部分成交平仓未确认");
      } else if (counts.orders > 0) {
        failures.push_back(cancel_failures.count(side) ? cancel_failures[side] : side + ":仍检测到残留挂单");
      }
    }
  } catch (const std::exception& e) {
    // Without a readable view nothing is proven gone, so the read error itself is added as a
    // failure. The list is then not empty even if the cancels were confirmed, and the take-back
    // plan is kept.
    keep_all_cancel_failures();
    failures.push_back(std::string("整组回滚复核失败:") + e.what());
  }
  return failures;
}

}  // namespace qv::martingale
