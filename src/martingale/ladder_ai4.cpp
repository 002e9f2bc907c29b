// AI4 reviews of a live ladder: the unfilled ladder (AI4 may ask to cancel all
// of it) and a filled side (AI4 may tighten its stop, bring its take profit
// nearer or close it).
//
// - AI4's answer is advice: a cancellation needs three reviews in a row with a
//   rising one-way risk, or a confirmed breakout at high confidence; a stop, a
//   take profit or a close each pass their own gates, and a stop is only ever
//   tightened.
// - The workers hold the engine lock only to read or write the plan, and test
//   the plan's identity (created_at), the user's switches and the analysis run
//   again after every AI or bridge call.
// - A cancel or stop move whose answer is lost (time-out) is settled from a
//   fresh bridge read before anything is recorded.
// - One review per job across processes: the AI4 lock file of the job's key.
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "martingale/ladder_build.h"
#include "rules/frequency.h"
#include "rules/lifecycle_risk.h"
#include "venues/market_features.h"

namespace qv::martingale {

namespace fnd = qv::foundation;
using fnd::field;

namespace {

constexpr double kPendingLockedRetry = 30.0;
constexpr double kStopLockedRetry = 60.0;
constexpr double kDeadlineMargin = 60.0;
constexpr double kCloseRetry = 5.0;
constexpr std::size_t kRiskHistoryKept = 6;

double num(const Json& v) { return Controller::_martingale_stop_number(v); }

// Runs the body when the scope ends, whatever way it ends.
class AtExit {
 public:
  explicit AtExit(std::function<void()> body) : body_(std::move(body)) {}
  ~AtExit() {
    try {
      body_();
    } catch (...) {
    }
  }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  std::function<void()> body_;
};

// The created_at part of a lock key: the shortest text that reads back, empty for 0.
std::string created_part(double created_at) { return created_at == 0.0 ? "" : fnd::py_float_text(created_at); }

struct Cadence {
  double minutes = 10.0;
  double maximum = 10.0;
};

Cadence pending_cadence(const foundation::Config& s) {
  const Json policy = rules::martingale_frequency_policy(Json(s.martingale_ai_trade_frequency));
  const double minimum = fnd::finite_or(field(policy, "pending_review_min_minutes"), 1.0);
  const double minutes = fnd::finite_or(field(policy, "pending_review_minutes"), 10.0);
  const double maximum = fnd::finite_or(field(policy, "pending_review_max_minutes"), minutes);
  return {std::max(minimum, std::min(minutes, maximum)), maximum};
}

// A review time no later than a minute before the review deadline; 0 (no
// further review) once that minute has come.
double capped_review_time(double candidate, double now, const Json& plan) {
  const double deadline = Controller::_pending_review_deadline(plan);
  if (!(deadline > 0)) return candidate;
  const double latest = deadline - kDeadlineMargin;
  if (latest <= now) return 0.0;
  return std::min(candidate, latest);
}

std::string direction_word(const Json& value) {
  const std::string d = fnd::ascii_lower(fnd::to_trimmed_text(value));
  if (d == "上升" || d == "升高" || d == "走高") return "rising";
  if (d == "持平" || d == "平稳") return "flat";
  if (d == "下降" || d == "降低" || d == "走低") return "falling";
  if (d == "未知") return "unknown";
  return d;
}

bool confirmed_flag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  const std::string t = fnd::ascii_lower(fnd::to_trimmed_text(value));
  return t == "1" || t == "y" || t == "yes" || t == "true";
}

bool strictly_true(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  const std::string t = fnd::ascii_lower(fnd::to_trimmed_text(value));
  return t == "1" || t == "yes" || t == "true" || t == "是" || t == "已确认";
}

std::string action_of(const Json& answer) { return fnd::ascii_upper(fnd::to_trimmed_text(field(answer, "action"))); }

// A confidence in percent: a fraction of 0..1 is scaled, others are clamped.
double confidence_of(const Json& answer) { return Controller::_normalize_probability(field(answer, "confidence")); }

std::string reason_of(const Json& answer) { return fnd::to_trimmed_text(field(answer, "reason")); }

double hard_stop_of(const Json& sp) {
  for (const char* key : {"active_total_stop", "remote_stop", "stop_loss"}) {
    const double v = num(field(sp, key));
    if (v > 0) return v;
  }
  return 0.0;
}

bool same_plan(const std::optional<Json>& plan, double created_at) {
  return plan && plan->is_object() && field(*plan, "sides").is_object() &&
         num(field(*plan, "created_at")) == created_at;
}

}  // namespace

// ---------------------------------------------------------------- shared

bool Controller::ai4_pending_review_running() const {
  std::lock_guard guard(lock_);
  return ai4_pending_busy_;
}

bool Controller::ai4_stop_review_running(const std::string& side) const {
  std::lock_guard guard(lock_);
  return ai4_stop_reviews_.count(fnd::ascii_upper(side)) > 0;
}

double Controller::_pending_review_deadline(const Json& plan) {
  double earliest = 0.0;
  const Json& sides = field(plan, "sides");
  if (sides.is_object()) {
    for (const auto& item : sides.items()) {
      const double d = num(field(item.value(), "first_fill_deadline"));
      if (d > 0 && (!(earliest > 0) || d < earliest)) earliest = d;
    }
  }
  return earliest > 0 ? earliest : num(field(plan, "first_fill_deadline"));
}

// ---------------------------------------------------------------- unfilled ladder

void Controller::_maybe_review_ai_martingale_pending(const venues::AccountState& account, Json& plan) {
  std::lock_guard guard(lock_);
  if (!ai_ || !_in_trading_session()) return;
  const double now = clock_.now();
  const double due = num(field(plan, "next_ai4_review_at"));
  if (!(due > 0) || now < due || ai4_pending_busy_) return;
  const auto s = settings();
  const double created = num(field(plan, "created_at"));
  const std::string key = ai4_key("pending", created_part(created), account.login, s->trading_symbol);
  if (!take_ai4_lock(key)) {
    plan["next_ai4_review_at"] = now + kPendingLockedRetry;
    return;
  }
  ai4_pending_busy_ = true;
  const Cadence cadence = pending_cadence(*s);
  plan["next_ai4_review_at"] = capped_review_time(now + cadence.minutes * 60.0, now, plan);
  plan["pending_review_minutes"] = cadence.minutes;
  const long long epoch = state_.analysis_epoch;
  const std::string session = account.bridge_session;
  const bool started = workers_.start("martingale-ai4-pending-review", [this, session, created, key, epoch] {
    _run_ai_martingale_pending_review(session, created, key, epoch);
  });
  if (!started) {
    ai4_pending_busy_ = false;
    release_ai4_lock(key);
  }
}

// One AI4 review of the unfilled ladder. What the steps read and decide
// travels here; a step that ends the review returns false.
struct Controller::PendingReview {
  PendingReview(Controller& controller, const std::string& bridge_session, double plan_created_at,
                long long analysis_epoch)
      : c(controller),
        session(bridge_session),
        created(plan_created_at),
        epoch(analysis_epoch),
        s(controller.settings()) {}

  Controller& c;
  const std::string& session;
  const double created;
  const long long epoch;
  const std::shared_ptr<const foundation::Config> s;

  std::optional<venues::MarketSnapshot> market;
  Json snapshot;  // the plan as AI4 sees it
  Json answer;
  std::string action;
  double confidence = 0.0;
  double risk = 0.0;
  std::string direction;
  bool breakout = false;
  std::string reason;
  bool hard = false;               // a confirmed breakout, not three rising reviews
  std::vector<std::string> sides;  // the sides whose pending orders go

  // Under c.lock_: still the plan, the switches and the analysis run it was started for.
  bool current() const {
    return same_plan(c.state_.martingale_plan, created) && c.state_.smart_enabled && !c.settings()->analysis_only &&
           c.state_.analysis_epoch == epoch;
  }

  // Under c.lock_: out of session the next review waits for the next session.
  void defer_to_session() {
    try {
      (*c.state_.martingale_plan)["next_ai4_review_at"] = c._next_session_start();
    } catch (const std::exception& e) {
      c.logger_->warn("AI4 pending review could not find the next session: {}", e.what());
    }
  }

  // Under c.lock_: current and in session (else deferred to the next session).
  bool current_in_session() {
    if (!current()) return false;
    if (!c._in_trading_session()) {
      defer_to_session();
      return false;
    }
    return true;
  }

  // The live quote and a copy of the plan, both taken while the review is current.
  bool read_market_and_plan() {
    {
      std::lock_guard guard(c.lock_);
      if (!current_in_session()) return false;
    }
    market = c.bridge_->read_trade_market(s->trading_symbol, 3.0);
    if (!market) throw fnd::Error("AI4复核时经纪商实时行情暂不可用");
    std::lock_guard guard(c.lock_);
    if (!current_in_session()) return false;
    snapshot = *c.state_.martingale_plan;
    return true;
  }

  void ask_ai4() {
    answer = c.ai_->review_martingale_pending_plan(*market, snapshot);
    if (!answer.is_object()) throw fnd::ValueError("AI4未返回结构化的挂单复核结果");
    action = action_of(answer);
    confidence = confidence_of(answer);
  }

  // A fresh read: the same session, and no level filled while AI4 was thinking
  // (the fill supervision takes over then).
  bool still_unfilled() {
    {
      std::lock_guard guard(c.lock_);
      if (!current()) return false;
    }
    const venues::AccountState fresh = c.bridge_->read_fresh_state();
    const auto view = c._martingale_status(fresh);
    if (c.runtime_mode_ == "hybrid" && !view.hybrid_available()) return false;
    if (!fresh.online || fresh.bridge_session != session) return false;
    return view.side("long").positions + view.side("short").positions <= 0;
  }

  void read_risk() {
    const Json& risk_value = answer.contains("next_30m_large_trend_probability")
                                 ? answer["next_30m_large_trend_probability"]
                                 : field(answer, "one_way_risk_probability");
    risk = _normalize_probability(risk_value);
    direction = direction_word(field(answer, "probability_direction"));
    breakout = confirmed_flag(field(answer, "confirmed_one_way_breakout"));
    reason = reason_of(answer);
  }

  // Under c.lock_: the reading joins the plan's risk history; the rising count it gives.
  long long record_risk(Json& plan, double now) {
    Json history = field(plan, "one_way_risk_history").is_array() ? plan["one_way_risk_history"] : Json::array();
    const double previous = history.empty() ? 0.0 : _normalize_probability(field(history.back(), "probability"));
    const bool rising = risk >= 60.0 && previous >= 35.0 && risk >= previous + 3.0 &&
                        (direction.empty() || direction == "rising" || direction == "unknown");
    const long long count =
        rising ? std::max<long long>(0, fnd::whole_or(field(plan, "one_way_rising_count"), 0)) + 1 : 0;
    plan["one_way_rising_count"] = count;
    history.push_back(Json{{"time", now},
                           {"probability", risk},
                           {"source", "ai4_pending_review"},
                           {"direction", direction},
                           {"action", action.empty() ? std::string("KEEP_PENDING") : action}});
    while (history.size() > kRiskHistoryKept) history.erase(history.begin());
    plan["one_way_risk_history"] = history;
    return count;
  }

  // Whether the ladder goes: three rising reviews at 75, or a confirmed breakout
  // at 85. A ladder kept gets its next review and the reason in the message.
  bool decide_cancel() {
    std::lock_guard guard(c.lock_);
    if (!current()) return false;
    Json& plan = *c.state_.martingale_plan;
    const double now = c.clock_.now();
    const long long count = record_risk(plan, now);
    const bool asks_cancel = action == "CANCEL_PENDING";
    const bool ordinary = asks_cancel && confidence >= 75.0 && count >= 3;
    hard = asks_cancel && confidence >= 85.0 && breakout;
    if (!ordinary && !hard) {
      const Cadence cadence = pending_cadence(*s);
      plan["next_ai4_review_at"] = capped_review_time(now + cadence.minutes * 60.0, now, plan);
      plan["pending_review_minutes"] = cadence.minutes;
      if (asks_cancel && confidence >= 75.0) {
        c.state_.message = fmt::format("AI4检测到单边风险上升（第{}/3次确认），挂单继续保留并复核：{}", count, reason);
      } else {
        c.state_.message = "AI4复核后维持挂单：" +
                           (answer.contains("reason") ? reason : std::string("期望走势仍可能在剩余时效内完成"));
      }
      return false;
    }
    for (const auto& item : plan["sides"].items()) sides.push_back(item.key());
    return true;
  }

  // Every side's own pending orders cancelled; a lost answer is settled by the
  // read that follows. True when every side's cancellation was acknowledged.
  bool cancel_sides() {
    bool all_sent = !sides.empty();
    for (const auto& side : sides) {
      try {
        const auto ack = c.bridge_->cancel_martingale_pending(session, c.own_side_args(side, *s));
        if (!ack.succeeded()) {
          all_sent = false;
          c.logger_->warn("AI4 pending cancellation refused side={}: {}", side, ack.detail());
        }
      } catch (const fnd::OsError& e) {
        c.logger_->warn("AI4 pending cancellation answer lost side={}: {}", side, e.what());
      }
    }
    return all_sent;
  }

  // Only the venue's own view proves the orders are gone; then the plan ends.
  void confirm_cancelled(bool all_sent) {
    const venues::AccountState after = c.bridge_->read_fresh_state();
    const auto after_view = c._martingale_status(after);
    if (c.runtime_mode_ == "hybrid" && !after_view.hybrid_available()) return;
    bool confirmed = all_sent && after.online && after.bridge_session == session;
    for (const auto& side : sides) confirmed = confirmed && after_view.side(side).orders == 0;
    std::lock_guard guard(c.lock_);
    if (!current()) return;
    if (after_view.side("long").positions + after_view.side("short").positions > 0) return;
    if (!confirmed) {
      c.state_.message = "AI4要求撤销挂单，但MT5尚未全部确认；规则程序将继续监测并重试";
      return;
    }
    c.end_plan_locked();
    c.state_.message = fmt::format("AI4确认{}，已撤销整组挂单并立即重新分析：{}",
                                   hard ? "明确单边突破" : "单边风险连续上升三次", reason);
  }

  // A failed review retries within the plan's review cadence, at least a minute on.
  void retry_after_failure(const std::exception& e) {
    c.logger_->warn("AI4 martingale pending review failed: {}", e.what());
    std::lock_guard guard(c.lock_);
    if (!current()) return;
    Json& plan = *c.state_.martingale_plan;
    const double now = c.clock_.now();
    const Cadence cadence = pending_cadence(*s);
    double minutes = num(field(plan, "pending_review_minutes"));
    if (!(minutes > 0)) minutes = cadence.minutes;
    const double delay = std::max(60.0, std::min(minutes, cadence.maximum) * 60.0);
    const double next = capped_review_time(now + delay, now, plan);
    plan["next_ai4_review_at"] = next;
    c.state_.message = next > 0
                           ? fmt::format("AI4挂单复核暂时失败，规则时效与失效线仍持续生效，{}分钟后重试：{}",
                                         fnd::py_float_text(std::round((next - now) / 6.0) / 10.0), e.what())
                           : std::string("AI4挂单复核暂时失败，规则时效与失效线仍持续生效：") + e.what();
  }
};

void Controller::_run_ai_martingale_pending_review(const std::string& session, double created,
                                                   const std::string& lock_key, long long epoch) {
  // The lock file goes first: once the busy flag is clear the job is over everywhere.
  AtExit finish([this, &lock_key] {
    release_ai4_lock(lock_key);
    std::lock_guard guard(lock_);
    ai4_pending_busy_ = false;
    save_locked();
  });
  PendingReview review(*this, session, created, epoch);
  try {
    if (!review.read_market_and_plan()) return;
    review.ask_ai4();
    if (!review.still_unfilled()) return;
    review.read_risk();
    if (!review.decide_cancel()) return;
    review.confirm_cancelled(review.cancel_sides());
  } catch (const std::exception& e) {
    review.retry_after_failure(e);
  }
}

// ---------------------------------------------------------------- filled side

Json Controller::_martingale_position_timing(const venues::OwnedMartingaleView& status, const std::string& side,
                                             const Json& sp, double now) {
  const auto counts = status.side(side);
  double age = 0.0;
  const double opened = counts.oldest_position_time;
  if (opened > 0 && opened <= now + 120.0) age = std::clamp((now - opened) / 60.0, 0.0, 43200.0);
  double loss = 0.0;
  const double since = num(field(sp, "floating_loss_since"));
  if (counts.profit < 0 && since > 0 && since <= now) loss = std::clamp((now - since) / 60.0, 0.0, 43200.0);
  const double age_part = age >= 10.0 ? std::min(55.0, 0.5 * age) : 0.2 * age;
  const double loss_part = std::min(35.0, 0.5 * loss);
  const double bonus = counts.profit < 0 && age >= 10.0 ? 10.0 : 0.0;
  const long long score = static_cast<long long>(fnd::round_half_even(std::min(100.0, age_part + loss_part + bonus)));
  Json out = Json::object();
  out["position_age_minutes"] = fnd::py_round(age, 1);
  out["position_age_seconds"] = fnd::py_round(age * 60.0, 1);
  out["floating_loss_duration_minutes"] = fnd::py_round(loss, 1);
  out["time_risk_score"] = score;
  out["time_risk_factors"] = Json{{"age_over_10_minutes", age >= 10.0}, {"loss_persisting", loss > 0.0}};
  return out;
}

void Controller::_maybe_review_martingale_stop(const venues::AccountState& account, Json& plan,
                                               const std::string& side_in, const venues::OwnedMartingaleView& status,
                                               double rule_candidate, bool allow_ai) {
  std::lock_guard guard(lock_);
  const std::string side = fnd::ascii_upper(side_in);
  const auto s = settings();
  if (!allow_ai || !_in_trading_session() || !s->martingale_ai_trailing_stop_enabled || !s->ai4_enabled) return;
  if (s->martingale_venue == "exchange" || !ai_ || !bridge_->protection_sync()) return;
  if (account.bridge_session.empty() || !plan["sides"].contains(side)) return;
  Json& sp = plan["sides"][side];
  if (!(num(field(sp, "profit_target")) > 0)) return;
  const double now = clock_.now();
  if (num(field(sp, "next_stop_ai4_review_at")) > now || ai4_stop_reviews_.count(side) > 0) return;
  const double created = num(field(plan, "created_at"));
  // The side is the last of the key's parts, joined as the others are.
  const std::string key =
      ai4_key("martingale_stop", created_part(created), account.login, s->trading_symbol + "|" + side);
  if (!take_ai4_lock(key)) {
    sp["next_stop_ai4_review_at"] = now + kStopLockedRetry;
    return;
  }
  ai4_stop_reviews_.insert(side);
  const Json timing = _martingale_position_timing(status, side, sp, now);
  const auto counts = status.side(side);
  const long long score = timing["time_risk_score"].get<long long>();
  const double delay = score >= 60 ? 60.0 : score >= 30 ? 90.0 : counts.profit >= 0 ? 300.0 : 120.0;
  sp["next_stop_ai4_review_at"] = now + delay;

  const bool is_long = side == "LONG";
  Json context = Json::object();
  context["side"] = side;
  context["weighted_open_price"] = counts.weighted_open_price;
  context["current_price"] = is_long ? status.bid() : status.ask();
  context["floating_profit"] = counts.profit;
  context["configured_profit_target"] = field(sp, "profit_target");
  context["target_prices_by_filled_count"] = field(sp, "target_prices_by_filled_count");
  context["current_position_count"] = counts.positions;
  context["current_volume"] = counts.volume;
  context["hard_stop"] = hard_stop_of(sp);
  context["rule_candidate_stop"] = rule_candidate;
  for (const auto& item : timing.items()) context[item.key()] = item.value();
  context["levels"] = field(sp, "levels");
  const Json& path = field(sp, "expected_path");
  context["expected_path"] = fnd::is_missing(path) ? field(plan, "expected_path") : path;
  context["invalidation_lines"] =
      Json{{"below", field(plan, "cancel_if_below")}, {"above", field(plan, "cancel_if_above")}};
  const Json& lineage = field(plan, "hybrid_lineage");
  context["hybrid_lineage"] = lineage.is_object() ? lineage : Json();
  const Json& exclusion = field(sp, "breakout_exclusion");
  context["breakout_exclusion"] = exclusion.is_object() ? exclusion : Json::object();

  const std::string session = account.bridge_session;
  const bool started = workers_.start("martingale-ai4-stop-" + fnd::ascii_lower(side),
                                      [this, session, created, side, context, rule_candidate, key] {
                                        _run_martingale_stop_review(session, created, side, context,
                                                                    rule_candidate, key);
                                      });
  if (!started) {
    ai4_stop_reviews_.erase(side);
    release_ai4_lock(key);
  }
}

// One AI4 review of a filled side. What the steps read and decide travels
// here; a step that ends the review returns false.
struct Controller::StopReview {
  StopReview(Controller& controller, const std::string& bridge_session, double plan_created_at,
             const std::string& reviewed_side, const Json& context, double rule_stop)
      : c(controller),
        session(bridge_session),
        created(plan_created_at),
        side(reviewed_side),
        base_context(context),
        rule_candidate(rule_stop),
        s(controller.settings()),
        is_long(reviewed_side == "LONG"),
        hybrid(controller.runtime_mode_ == "hybrid") {}

  Controller& c;
  const std::string& session;
  const double created;
  const std::string& side;
  const Json& base_context;
  const double rule_candidate;
  const std::shared_ptr<const foundation::Config> s;
  const bool is_long;
  const bool hybrid;

  // What AI4 reads.
  std::optional<venues::MarketSnapshot> market;
  Json summary = nullptr;
  Json context;
  std::string pressure;
  Json delta;
  // The side as planned and as the venue shows it.
  Json side_plan = Json::object();
  venues::OwnedMartingaleView view;
  venues::MartingaleSideView counts;
  long long orders_left = 0;  // what is left to cancel before a close
  // AI4's answer and the deterministic reading of it.
  Json answer;
  std::string action;
  double confidence = 0.0;
  double profit = 0.0;
  double age_seconds = 0.0;
  std::optional<Json> forced;  // a close the rules require whatever AI4 said
  bool delta_high = false;
  bool adverse = false;
  double reachability = 100.0;
  bool structure_broken = false;
  double price_now = 0.0;

  venues::MartingaleSideArgs args() const { return c.own_side_args(side, *c.settings()); }

  // Under c.lock_: the same plan with the side, both switches on.
  Json* live_side() {
    if (!same_plan(c.state_.martingale_plan, created)) return nullptr;
    const auto now_s = c.settings();
    if (!now_s->martingale_ai_trailing_stop_enabled || !now_s->ai4_enabled) return nullptr;
    Json& sides = (*c.state_.martingale_plan)["sides"];
    return sides.contains(side) ? &sides[side] : nullptr;
  }

  std::string event(const std::string& stage, const std::string& event_action, const Json& detail) {
    std::lock_guard guard(c.lock_);
    if (!same_plan(c.state_.martingale_plan, created)) return std::string();
    return c._martingale_plan_event(*c.state_.martingale_plan, stage, event_action, side, detail);
  }

  // The side's own pending orders cancelled; a lost answer counts when a fresh
  // read shows none left. The refusal text, empty on success.
  std::string cancel_pending(const char* why) {
    const std::string request = event("bridge_request", "cancel_pending", Json{{"symbol", s->trading_symbol},
                                                                               {"reason", why}});
    std::string failure;
    Json ack_json;
    try {
      const auto ack = c.bridge_->cancel_martingale_pending(session, args());
      ack_json = ack.to_json();
      if (!ack.succeeded()) failure = _bridge_ack_detail(std::optional(ack), "MT5未确认撤单");
    } catch (const fnd::OsError& e) {
      const auto fresh = c.bridge_->read_fresh_state();
      ack_json = Json{{"success", nullptr}, {"error", e.what()}};
      if (!fresh.online || fresh.bridge_session != session || c._martingale_status(fresh).side(side).orders > 0) {
        failure = e.what();
      }
    }
    event("bridge_ack", "cancel_pending", Json{{"request_id", request}, {"ack", ack_json}});
    return failure;
  }

  // The pending orders still left on the side cancelled before `what` acts;
  // false (logged) when the venue refused.
  bool cancel_left_orders(const char* why, const char* what) {
    if (orders_left <= 0) return true;
    const std::string refused = cancel_pending(why);
    if (!refused.empty()) {
      c.logger_->warn("{} deferred; pending cancellation failed side={}: {}", what, side, refused);
      return false;
    }
    orders_left = 0;
    return true;
  }

  // A stop sent only when it tightens what the venue may hold (a lost answer is
  // settled by sync_own_stop). True when acknowledged.
  bool send_stop(double price, const char* source) {
    double held = 0.0;
    double tick = 1e-9;
    {
      std::lock_guard guard(c.lock_);
      Json* sp = live_side();
      if (!sp) return false;
      held = _martingale_current_stop(side, *sp);
      tick = std::max(1e-9, num(field(*sp, "tick_size")));
    }
    if (!_martingale_stop_tightens(side, price, held, tick)) {
      c.logger_->warn("Martingale {} AI4 stop sync refused: {} would loosen the stop held at {}", side,
                      fnd::py_float_text(price), fnd::py_float_text(held));
      return false;
    }
    const OwnStopSync sync = c.sync_own_stop(session, side, price);
    const auto& ack = sync.ack;
    const bool unknown = sync.unknown;
    const bool ok = sync.ok();
    std::lock_guard guard(c.lock_);
    if (same_plan(c.state_.martingale_plan, created)) {
      c._martingale_plan_event(*c.state_.martingale_plan, "bridge_ack", "tighten_stop", side,
                               Json{{"stop_loss", price},
                                    {"ack", ack ? ack->to_json() : Json()},
                                    {"source", source},
                                    {"confirmed", !unknown}});
    }
    Json* sp = live_side();
    // A stop that may have landed counts as held, so no later sync loosens it.
    if (sp && (ok || unknown)) (*sp)["last_ai4_stop"] = price;
    if (!ok && !unknown && ack) {
      c.logger_->warn("Martingale {} AI4 stop sync deferred: {}", side, ack->detail());
    }
    return ok;
  }

  // The quote, its summary and the context AI4 reads.
  bool read_market() {
    if (!c._in_trading_session()) return false;
    market = c.bridge_->read_trade_market(s->trading_symbol, 2.0);
    if (!market) return false;
    try {
      summary = venues::summarize_market(*market);
    } catch (const std::exception&) {
      summary = nullptr;
    }
    context = base_context;
    const Json& shock = field(summary, "micro_shock");
    context["micro_shock"] =
        shock.is_object() ? shock : Json{{"available", false}, {"reason", "M1冲击摘要暂不可用"}};
    pressure = fnd::to_trimmed_text(field(field(summary, "short_term_pressure"), "state"));
    context["short_term_pressure"] = pressure;
    delta = Json{{"available", false}, {"high_risk", false}, {"reason", "非混合模式不启用该混合保护摘要"}};
    if (hybrid && summary.is_object()) delta = rules::ai4_adverse_delta_breakout_risk(side, summary);
    context["delta_breakout_risk"] = delta;
    return true;
  }

  // The plan's side, then the venue's fresh view: the side still holds positions.
  bool read_side() {
    {
      std::lock_guard guard(c.lock_);
      if (!same_plan(c.state_.martingale_plan, created)) return false;
      const auto now_s = c.settings();
      if (!now_s->martingale_ai_trailing_stop_enabled || !now_s->ai4_enabled) return false;
      const Json& sides = (*c.state_.martingale_plan)["sides"];
      if (sides.contains(side)) side_plan = sides[side];
    }
    const venues::AccountState fresh = c.bridge_->read_fresh_state();
    view = c._martingale_status(fresh);
    if (hybrid && !view.hybrid_available()) return false;
    counts = view.side(side);
    orders_left = counts.orders;
    return fresh.online && fresh.bridge_session == session && counts.positions > 0 && c._in_trading_session();
  }

  // AI4's answer, recorded in the plan's events.
  bool ask_ai4() {
    answer = c.ai_->review_martingale_position_protection(*market, context);
    if (!answer.is_object()) {
      c.logger_->warn("AI4 martingale structural review returned no structured result side={}", side);
      answer = Json::object();
    }
    action = action_of(answer);
    confidence = confidence_of(answer);
    profit = counts.profit;
    Json detail = Json::object();
    for (const char* key : {"confidence", "tp_reachability", "stop_hit_probability", "protective_urgency",
                            "risk_stage", "reason"}) {
      if (answer.contains(key)) detail[key] = answer[key];
    }
    std::lock_guard guard(c.lock_);
    if (!same_plan(c.state_.martingale_plan, created)) return false;
    c._martingale_plan_event(*c.state_.martingale_plan, "ai4_review", action.empty() ? "HOLD_STOP" : action, side,
                             detail);
    return true;
  }

  // The position's risk state, as both tail-risk rules read it.
  template <class Options>
  Options position_risk() {
    Options options;
    options.position_age_seconds = age_seconds;
    options.floating_profit = profit;
    options.pressure_state = pressure;
    options.micro_shock = context["micro_shock"];
    options.delta_breakout_risk = delta;
    return options;
  }

  // The tail-risk rules may require a close whatever AI4 advised.
  void escalate_tail_risk() {
    age_seconds = num(field(context, "position_age_seconds"));
    forced = rules::ai4_tail_risk_escalation(answer, position_risk<rules::TailRiskOptions>());
  }

  // Hybrid only: the deterministic response to an adverse breakout (record,
  // cancel what is left, a nearer stop on REDUCE, a forced close on EXIT).
  bool apply_breakout_protection() {
    if (!hybrid) return true;
    auto options = position_risk<rules::BreakoutResponseOptions>();
    options.breakout_exclusion = field(side_plan, "breakout_exclusion");
    const auto response = rules::hybrid_adverse_breakout_response(answer, options);
    if (!response) return true;
    const std::string phase = fnd::ascii_upper(fnd::to_trimmed_text(field(*response, "phase")));
    if (!record_breakout_response(*response, phase)) return false;
    if ((phase == "EXIT" || phase == "REDUCE") &&
        !cancel_left_orders("deterministic_breakout_protection", "Hybrid breakout protection")) {
      return false;
    }
    if (phase == "REDUCE" && place_breakout_stop()) return false;
    if (phase == "EXIT") {
      Json exit = *response;
      exit["reason"] = "deterministic_hybrid_adverse_breakout_exit";
      forced = exit;
    }
    return true;
  }

  bool record_breakout_response(const Json& response, const std::string& phase) {
    std::lock_guard guard(c.lock_);
    if (!same_plan(c.state_.martingale_plan, created)) return false;
    Json stored = response;
    stored["updated_at"] = fnd::iso_utc(c.clock_.now());
    Json& sides = (*c.state_.martingale_plan)["sides"];
    if (sides.contains(side)) sides[side]["deterministic_breakout_protection"] = stored;
    c._martingale_plan_event(*c.state_.martingale_plan, "deterministic_breakout_protection", phase, side, stored);
    return true;
  }

  // A broker-legal nearer stop for a REDUCE; true when it was acknowledged
  // (the review ends there), false to go on with AI4's advice.
  bool place_breakout_stop() {
    const auto& r = market->symbol_rules;
    double tick = r.tick_size.value_or(0.0);
    if (!(tick > 0)) tick = r.point.value_or(0.0);
    if (!(tick > 0)) tick = num(field(side_plan, "tick_size"));
    const double minimum = broker_minimum_distance(r, tick);
    const double candidate = rules::hybrid_adverse_protective_stop(side, hard_stop_of(side_plan), summary, tick,
                                                                   minimum, view.bid(), view.ask());
    if (!(candidate > 0)) {
      c.logger_->warn(
          "Hybrid breakout protection did not produce a broker-legal nearer stop side={}; continuing AI4 "
          "review",
          side);
      return false;
    }
    if (send_stop(candidate, "deterministic_breakout_protection")) {
      std::lock_guard guard(c.lock_);
      if (Json* sp = live_side()) (*sp)["last_deterministic_protection_stop"] = candidate;
      return true;
    }
    c.logger_->warn("Hybrid breakout protection stop sync deferred side={}: {}", side,
                    fnd::py_float_text(candidate));
    return false;
  }

  void apply_forced_close() {
    if (!forced) return;
    action = "MARKET_CLOSE";
    event("deterministic_override", "MARKET_CLOSE", *forced);
  }

  // The answer's fields the gates of every action read.
  void read_gates() {
    delta_high = fnd::is_json_true(field(delta, "high_risk"));
    adverse = strictly_true(field(answer, "adverse_acceptance_confirmed")) || delta_high;
    const Json& reach_value =
        answer.contains("tp_reachability") ? answer["tp_reachability"] : field(answer, "target_reach_probability");
    reachability = reach_value.is_null() ? 100.0 : _normalize_probability(reach_value);
    const Json& valid = field(answer, "structure_still_valid");
    structure_broken = valid.is_boolean() && !valid.get<bool>();
    price_now = is_long ? view.bid() : view.ask();
  }

  bool asks_exit() const {
    return action == "TAKE_PROFIT" || action == "MARKET_CLOSE" || action == "CLOSE_INVALIDATED";
  }

  bool exit_allowed() const {
    if (forced) return true;
    if (action == "CLOSE_INVALIDATED") {
      const Json& evidence =
          answer.contains("supporting_evidence") ? answer["supporting_evidence"] : field(answer, "evidence");
      int items = 0;
      if (evidence.is_array()) {
        for (const auto& e : evidence) items += !fnd::to_trimmed_text(e).empty();
      }
      const bool invalidated = structure_broken || strictly_true(field(answer, "hard_invalidation_confirmed"));
      return profit < 0 && invalidated && confidence >= 82.0 && reachability <= 45.0 &&
             (items >= 2 || adverse || structure_broken);
    }
    if (action == "TAKE_PROFIT") return profit > 0 && confidence >= 80.0 && reachability <= 35.0;
    return false;
  }

  // The side closed at the market once its gates pass: requested in the plan,
  // sent, and the answer (or a fresh read for a lost one) recorded.
  void exit_side() {
    if (!exit_allowed()) return;
    {
      std::lock_guard guard(c.lock_);
      if (!live_side() || fnd::is_json_true(field(*c.state_.martingale_plan, "exit_requested"))) return;
    }
    if (!cancel_left_orders("ai4_risk_exit", "Martingale AI4 risk exit")) return;
    const std::optional<std::string> request = request_close();
    if (!request) return;
    std::optional<venues::BridgeAck> ack;
    const bool settled = send_close(ack);
    record_close(*request, ack, settled);
  }

  // The close marked REQUESTED in the plan; its request id.
  std::optional<std::string> request_close() {
    std::string why = forced ? fnd::to_trimmed_text(field(*forced, "reason")) : reason_of(answer);
    if (why.empty()) why = action;
    std::lock_guard guard(c.lock_);
    Json* sp = live_side();
    if (!sp) return std::nullopt;
    (*sp)["close_state"] = "REQUESTED";
    (*sp)["close_requested_at"] = fnd::iso_utc(c.clock_.now());
    return c._martingale_plan_event(*c.state_.martingale_plan, "bridge_request", "close", side,
                                    Json{{"symbol", s->trading_symbol}, {"reason", why}});
  }

  // Whether the close is settled: acknowledged, or for a lost answer the side
  // shows flat on a fresh read.
  bool send_close(std::optional<venues::BridgeAck>& ack) {
    try {
      ack = c.bridge_->close_martingale_side(session, args());
      return ack->succeeded();
    } catch (const fnd::OsError& e) {
      // The close may have run: the venue's view tells.
      const auto after = c.bridge_->read_fresh_state();
      const auto side_after = c._martingale_status(after).side(side);
      const bool settled =
          after.online && after.bridge_session == session && side_after.positions == 0 && side_after.orders == 0;
      c.logger_->warn("Martingale AI4 risk exit answer lost side={}: {}", side, e.what());
      return settled;
    }
  }

  void record_close(const std::string& request, const std::optional<venues::BridgeAck>& ack, bool settled) {
    std::lock_guard guard(c.lock_);
    if (!same_plan(c.state_.martingale_plan, created)) return;
    c._martingale_plan_event(*c.state_.martingale_plan, "bridge_ack", "close", side,
                             Json{{"request_id", request}, {"ack", ack ? ack->to_json() : Json()}});
    Json& sides = (*c.state_.martingale_plan)["sides"];
    if (!sides.contains(side)) return;
    Json& sp = sides[side];
    const double now = c.clock_.now();
    if (settled) {
      sp["close_state"] = "ACKNOWLEDGED";
      sp["close_acknowledged_at"] = fnd::iso_utc(now);
      sp["close_retry_at"] = now + kCloseRetry;
      c.logger_->info(
          "Martingale AI4 requested risk exit for {} side action={} confidence={:.1f} reachability={:.1f}; "
          "waiting for MT5 confirmation",
          side, action, confidence, reachability);
    } else {
      sp["close_state"] = "REQUESTED";
      sp["close_acknowledged_at"] = nullptr;
      sp["close_retry_at"] = nullptr;
    }
  }

  // A nearer take profit, between the price and the planned target of the
  // filled count, once its gates pass.
  void move_take_profit() {
    const double proposal = num(field(answer, "new_take_profit_price"));
    const Json& targets = field(side_plan, "target_prices_by_filled_count");
    double baseline = 0.0;
    if (targets.is_array() && !targets.empty()) {
      const std::size_t index =
          std::min<std::size_t>(static_cast<std::size_t>(std::max<long long>(1, counts.positions)), targets.size()) -
          1;
      baseline = num(targets[index]);
    }
    const bool between = proposal > 0 && price_now > 0 && baseline > 0 &&
                         (is_long ? price_now < proposal && proposal < baseline
                                  : baseline < proposal && proposal < price_now);
    const bool gated = profit >= 0 ? confidence >= 70.0
                                   : confidence >= 80.0 && adverse && (structure_broken || reachability <= 45.0);
    if (!between || !gated) {
      c.logger_->warn("Martingale AI4 TP reduction rejected side={} confidence={:.1f}", side, confidence);
      return;
    }
    if (!cancel_left_orders("ai4_take_profit_reduction", "Martingale AI4 TP reduction")) return;
    venues::Mt5ProtectionSync* const venue = c.bridge_->protection_sync();
    if (!venue) return;  // the review is started only where the venue syncs
    const auto sync = c.own_sync_args(side, proposal, *s);
    const auto ack = venue->sync_martingale_take_profit(session, sync);
    if (!ack.succeeded()) {
      c.logger_->warn("Martingale AI4 TP reduction deferred side={}: {}", side, ack.detail());
      return;
    }
    std::lock_guard guard(c.lock_);
    Json* sp = live_side();
    if (!sp) return;
    const std::string why = reason_of(answer);
    (*sp)["ai4_take_profit_override"] = Json{{"price", proposal},
                                             {"filled_count", counts.positions},
                                             {"updated_at", c.clock_.now()},
                                             {"reason", why.empty() ? std::string("AI4风险收缩") : why}};
    (*sp)["last_synced_tp"] = proposal;
    c.logger_->info("Martingale AI4 reduced {} TP to {} profit={:.2f}", side, fnd::py_float_text(proposal), profit);
  }

  // A tighter structural stop inside the hard stop, no looser than the rule's
  // candidate, once its gates pass.
  void move_stop() {
    if (action != "MOVE_STOP" || confidence < 55.0) return;
    if (profit < 0) {
      const bool hybrid_fast = hybrid && delta_high && age_seconds >= 300.0;
      if (!adverse || confidence < (hybrid_fast ? 65.0 : 80.0)) return;
    }
    const double proposal = num(field(answer, "new_stop_price"));
    const double hard = hard_stop_of(side_plan);
    auto in_range = [&](double v) {
      if (!(v > 0) || !(price_now > 0)) return false;
      return is_long ? hard < v && v < price_now : price_now < v && v < hard;
    };
    if (!in_range(proposal)) return;
    double stop = proposal;
    if (in_range(rule_candidate)) stop = is_long ? std::min(stop, rule_candidate) : std::max(stop, rule_candidate);
    if (send_stop(stop, "ai4_structural_stop")) {
      c.logger_->info("Martingale {} AI4 structural stop suggestion applied: {}", side, fnd::py_float_text(stop));
    }
  }
};

void Controller::_run_martingale_stop_review(const std::string& session, double created, const std::string& side,
                                             const Json& base_context, double rule_candidate,
                                             const std::string& lock_key) {
  AtExit finish([this, &side, &lock_key] {
    release_ai4_lock(lock_key);
    std::lock_guard guard(lock_);
    ai4_stop_reviews_.erase(side);
    save_locked();
  });
  StopReview review(*this, session, created, side, base_context, rule_candidate);
  try {
    if (!review.read_market()) return;
    if (!review.read_side()) return;
    if (!review.ask_ai4()) return;
    review.escalate_tail_risk();
    if (!review.apply_breakout_protection()) return;
    review.apply_forced_close();
    review.read_gates();
    if (review.asks_exit()) {
      review.exit_side();
    } else if (review.action == "MOVE_TAKE_PROFIT") {
      review.move_take_profit();
    } else {
      review.move_stop();
    }
  } catch (const std::exception& e) {
    logger_->warn("AI4 martingale structural stop review deferred side={}: {}", side, e.what());
  }
}

}  // namespace qv::martingale
