// Cadence measurement of the AI pending ladder: one record per analysis of an
// empty account, and the promotion of a soft pause when the range evidence
// meets the selected activation profile. A cadence is never a quota: every
// promoted ladder still passes the later gates and the whole submission.
#include <algorithm>
#include <cmath>

#include <spdlog/logger.h>

#include "foundation/text.h"
#include "foundation/values.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "rules/frequency.h"

namespace qv::martingale {

using foundation::field;

namespace {

// Negative or unreadable counts become 0, so a bad value on one side cannot cancel out real
// exposure on the other when the two are added.
long long non_negative_whole(const Json& value) { return std::max(0LL, foundation::whole_or(value, 0)); }

// Both limits are inclusive: a quote may be 15 seconds old and a bar 180. The out-parameter
// separates a non-finite quote age from one that is simply too old, which lets the eligibility
// check report different reasons.
bool fresh_enough(const venues::MarketSnapshot& market, bool* invalid) {
  const double quote = market.quote_age_seconds.value_or(0.0);
  const double bar = static_cast<double>(market.latest_bar_age_seconds.value_or(0));
  *invalid = !std::isfinite(quote);
  return !*invalid && quote <= 15.0 && bar <= 180.0;
}

}  // namespace

// Adds both sides together and returns positions first, then pending orders; callers unpack the
// pair in that order.
std::pair<long long, long long> Controller::_ai_pending_owned_activity(const venues::AccountState& account) const {
  const auto view = _martingale_status(account);
  const Json& raw = view.raw;
  if (!raw.is_object() || field(raw, "hybrid_status_available") == Json(false)) return {0, 0};
  return {non_negative_whole(field(raw, "long_positions")) + non_negative_whole(field(raw, "short_positions")),
          non_negative_whole(field(raw, "long_orders")) + non_negative_whole(field(raw, "short_orders"))};
}

// Counts over the stored cycles of one frequency mode. With 10 eligible cycles, 4 authorised and 3
// submitted, the rates are 0.4 and 0.3; with none eligible both are 0, which avoids dividing by
// zero. It locks lock_ itself and is also called by _record_martingale_frequency_cycle with that
// lock held, so lock_ has to be recursive.
Json Controller::_martingale_frequency_snapshot(const Json& given) const {
  const Json policy = given.is_object() ? given : rules::martingale_frequency_policy(Json(settings()->martingale_ai_trade_frequency));
  std::string frequency = foundation::to_text(field(policy, "mode"));
  if (frequency.empty()) frequency = "medium";
  long long eligible = 0, authorized = 0, submitted = 0;
  std::lock_guard guard(lock_);
  // Walks from the newest cycle back and stops after 100 matches. Ineligible cycles and those of
  // other modes are skipped without using up that window.
  for (auto it = state_.martingale_frequency_cycles.rbegin(); it != state_.martingale_frequency_cycles.rend() && eligible < 100; ++it) {
    if (!foundation::is_json_true(field(*it, "eligible")) || foundation::to_text(field(*it, "frequency")) != frequency) continue;
    ++eligible;
    authorized += field(*it, "ai2_action") == Json(kAllowEa);
    // The stage is the latest one written by _update_martingale_frequency_cycle, so a cycle counts
    // as submitted once its stage has reached this exact text.
    submitted += field(*it, "stage") == Json("submitted_success");
  }
  const double n = static_cast<double>(eligible);
  return Json{{"frequency", frequency},
              {"eligible_count", eligible},
              {"authorized_count", authorized},
              {"submitted_count", submitted},
              {"authorized_rate", eligible ? static_cast<double>(authorized) / n : 0.0},
              {"submitted_rate", eligible ? static_cast<double>(submitted) / n : 0.0}};
}

// Returns whether this analysis counts toward the cadence, with a reason code. The checks run in
// order and the first failure decides the code, so moving one changes what is recorded for a cycle
// that fails several.
std::pair<bool, std::string> Controller::_martingale_frequency_cycle_eligibility(const venues::MarketSnapshot& market,
                                                                                 bool explicit_one_way, double trend,
                                                                                 double sustained) const {
  const auto s = settings();
  if (s->martingale_execution_mode != "ai_pending") return {false, "not_ai_pending"};
  std::lock_guard guard(lock_);
  if (!state_.smart_enabled || s->analysis_only) return {false, "execution_inactive"};
  // Without an account state the absence of exposure cannot be shown, so this reports the same
  // code as real exposure.
  if (!state_.account) return {false, "existing_exposure"};
  const auto [positions, orders] = _ai_pending_owned_activity(*state_.account);
  if (positions > 0 || orders > 0) return {false, "existing_exposure"};
  if (!_in_trading_session() || _weekend_locked()) return {false, "time_filter"};
  // The limits are inclusive and match those in _promote_frequency_eligible_pending_pause; change
  // both together, or a cycle could be promoted while being counted as ineligible.
  if (explicit_one_way || trend >= 65.0 || sustained >= 60.0) return {false, "confirmed_one_way"};
  const Json policy = rules::martingale_frequency_policy(Json(s->martingale_ai_trade_frequency));
  // The loss streak blocks eligibility in continuous mode alone; other modes go on to the
  // freshness check.
  if (foundation::is_json_true(field(policy, "continuous_mode")) && state_.consecutive_stop_losses >= 3)
    return {false, "loss_protection"};
  bool invalid = false;
  if (!fresh_enough(market, &invalid)) return {false, invalid ? "market_data_invalid" : "market_data_stale"};
  return {true, "eligible_range_candidate"};
}

// Stores one cycle and returns its id, which _update_martingale_frequency_cycle needs to move it
// to later stages. Ineligible cycles are stored too, with their reason. Nothing is stored, and no
// id returned, when execution is inactive, the account is unknown or owned exposure exists.
std::optional<std::string> Controller::_record_martingale_frequency_cycle(const Decision& decision, const Json& policy,
                                                                          bool eligible, const std::string& reason) {
  const auto s = settings();
  std::lock_guard guard(lock_);
  if (s->martingale_execution_mode != "ai_pending" || !state_.smart_enabled || s->analysis_only || !state_.account)
    return std::nullopt;
  const auto [positions, orders] = _ai_pending_owned_activity(*state_.account);
  if (positions > 0 || orders > 0) return std::nullopt;
  std::string action = foundation::to_text(Json(decision.action));
  std::transform(action.begin(), action.end(), action.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (action.empty()) action = kPauseEa;
  std::string frequency = foundation::to_text(field(policy, "mode"));
  if (frequency.empty()) frequency = "medium";
  // The promotion flag comes from the last AI2 answer, so
  // _promote_frequency_eligible_pending_pause has to run before this method for soft_promoted to
  // be true.
  const Json last = ai_ ? ai_->last_ai2() : Json();
  Json cycle = Json::object();
  const std::string id = random_hex_id();
  cycle["id"] = id;
  cycle["time"] = std::round(clock_.now() * 1000.0) / 1000.0;
  cycle["frequency"] = frequency;
  cycle["eligible"] = eligible;
  cycle["eligibility_reason"] = reason;
  cycle["ai2_action"] = action;
  cycle["soft_promoted"] = foundation::is_json_true(field(last, "frequency_soft_pause_promotion"));
  // Both PAUSE_EA and SAFE_EXIT start as soft_wait; ALLOW_EA starts as authorized, which does not
  // yet mean that anything was submitted.
  cycle["stage"] = action == kAllowEa ? "authorized" : "soft_wait";
  auto& cycles = state_.martingale_frequency_cycles;
  cycles.push_back(std::move(cycle));
  // The oldest entries go first, so the list stays in time order with the newest at the back, as
  // the reverse walks expect.
  if (cycles.size() > kFrequencyCyclesKept) cycles.erase(cycles.begin(), cycles.end() - kFrequencyCyclesKept);
  // Outcomes hold 1 for an authorised and 0 for any other eligible cycle, and are trimmed
  // separately from the cycle list.
  if (eligible) {
    auto& outcomes = state_.martingale_frequency_outcomes;
    outcomes.push_back(action == kAllowEa ? 1 : 0);
    if (outcomes.size() > kFrequencyOutcomesKept) outcomes.erase(outcomes.begin(), outcomes.end() - kFrequencyOutcomesKept);
  }
  // Taken after the push, so the logged counts already include this cycle if it is eligible.
  const Json snap = _martingale_frequency_snapshot(policy);
  logger_->info("Martingale frequency cycle frequency={} eligible={} reason={} action={} authorized={}/{} submitted={}/{}",
                frequency, eligible, reason, action, snap["authorized_count"].get<long long>(),
                snap["eligible_count"].get<long long>(), snap["submitted_count"].get<long long>(),
                snap["eligible_count"].get<long long>());
  return id;
}

// Moves a recorded cycle to a new stage. An empty id is ignored, and an id no longer in the list,
// for example after trimming, changes nothing and raises no error.
void Controller::_update_martingale_frequency_cycle(const std::string& cycle_id, const std::string& stage,
                                                    std::optional<bool> eligible, const std::string& detail) {
  if (cycle_id.empty()) return;
  std::lock_guard guard(lock_);
  auto& cycles = state_.martingale_frequency_cycles;
  for (auto it = cycles.rbegin(); it != cycles.rend(); ++it) {
    if (field(*it, "id") != Json(cycle_id)) continue;
    (*it)["stage"] = stage.empty() ? std::string("unknown") : foundation::cp_cut(stage, 80);
    // Changing this flag alters later snapshot rates, because they are recounted from the cycles;
    // the stored outcome list is not adjusted.
    if (eligible) (*it)["eligible"] = *eligible;
    if (!detail.empty()) (*it)["detail"] = foundation::cp_cut(detail, 240);
    break;
  }
}

// Returns the decision unchanged unless each gate passes, and otherwise a new ALLOW_EA decision.
// It also rewrites the last AI2 answer, so the returned decision and the stored answer agree.
Decision Controller::_promote_frequency_eligible_pending_pause(const Decision& decision,
                                                               const venues::MarketSnapshot& market, const Json& policy,
                                                               bool explicit_one_way, double trend, double sustained,
                                                               bool /*pretrend*/) {
  const auto s = settings();
  const Json& activation = field(policy, "activation");
  // SAFE_EXIT is left alone here; a plain pause is the one action that can be promoted, and the
  // policy must allow it explicitly.
  if (decision.action != kPauseEa || s->martingale_execution_mode != "ai_pending" ||
      !foundation::is_json_true(field(activation, "allow_soft_pause_promotion")))
    return decision;
  {
    std::lock_guard guard(lock_);
    if (!state_.smart_enabled || s->analysis_only || !state_.account) return decision;
    const auto [positions, orders] = _ai_pending_owned_activity(*state_.account);
    if (positions > 0 || orders > 0 || explicit_one_way) return decision;
  }
  if (trend >= 65.0 || sustained >= 60.0) return decision;
  bool invalid = false;
  if (!fresh_enough(market, &invalid)) return decision;
  const Json ai1 = ai_ ? ai_->last_ai1() : Json();
  const Json& sp = field(ai1, "scenario_probabilities");
  // The 30-minute range figure wins whenever its key is present; the general range probability is
  // a fallback for answers without it.
  const double R = sp.is_object() && sp.contains("range_30m_probability")
                       ? _normalize_probability(sp["range_30m_probability"])
                       : _normalize_probability(field(sp, "range_probability"));
  // A missing trend risk counts as 100, so absent evidence fails the maximum limits rather than
  // passing as no risk. The one-way figure below follows the same rule.
  const double L = field(sp, "next_30m_large_trend_probability").is_null() ? 100.0 : _normalize_probability(sp["next_30m_large_trend_probability"]);
  const double O = field(sp, "probability_one_way_move_over_8_usd_30m").is_null() ? 100.0 : _normalize_probability(sp["probability_one_way_move_over_8_usd_30m"]);
  const double T = _normalize_probability(field(sp, "two_sided_reversion_probability"));
  // Missing limits default to the strictest values, 100 for the minimums and 0 for the maximums,
  // so an incomplete profile makes promotion harder.
  const double min_range = foundation::finite_or(field(activation, "minimum_range_30m"), 100.0);
  const double max_large = foundation::finite_or(field(activation, "maximum_large_trend_30m"), 0.0);
  const double max_one_way = foundation::finite_or(field(activation, "maximum_one_way_over_8_30m"), 0.0);
  const double min_two_sided = foundation::finite_or(field(activation, "minimum_two_sided_reversion"), 100.0);
  const bool normal = R >= min_range && L <= max_large && O <= max_one_way && T >= min_two_sided;
  const Json snap = _martingale_frequency_snapshot(policy);
  // The policy's own target comes first, then the activation profile's, then one half.
  double target = 0.5;
  if (auto t = foundation::read_finite(field(policy, "target_activation_rate"))) target = *t;
  else if (auto a = foundation::read_finite(field(activation, "target_activation_rate"))) target = *a;
  const long long eligible = snap["eligible_count"].get<long long>();
  const double rate = snap["authorized_rate"].get<double>();
  // At least 5 eligible cycles are needed before the rate can loosen anything. With 6 eligible and
  // 2 authorised the rate is 0.33, which is behind a target of 0.5.
  const bool behind = eligible >= 5 && rate < target;
  // Each limit is loosened by a margin but held by a fixed bound: a minimum range of 50 drops to
  // 35, while 35 stops at 25 instead of 20. The normal limits are tested separately, so these
  // bounds cannot tighten a profile that is already looser.
  const bool relaxed = behind && R >= std::max(25.0, min_range - 15.0) && L <= std::min(55.0, max_large + 18.0) &&
                       O <= std::min(70.0, max_one_way + 22.0) && T >= std::max(25.0, min_two_sided - 18.0);
  if (!normal && !relaxed) return decision;
  // A pause often carries no duration: 0 becomes 15 minutes, 5 also becomes 15, 40 stays and 300
  // becomes 180.
  const long long minutes = std::clamp(decision.duration_minutes > 0 ? decision.duration_minutes : 15LL, 15LL, 180LL);
  std::string label = foundation::to_text(field(policy, "label"));
  if (label.empty()) label = "当前频率";
  if (ai_) {
    // Starting from the stored answer keeps its other fields; only the action, duration and
    // promotion fields are replaced.
    Json promoted = ai_->last_ai2();
    if (!promoted.is_object()) promoted = Json::object();
    promoted["action"] = kAllowEa;
    promoted["duration_minutes"] = minutes;
    promoted["frequency_soft_pause_promotion"] = true;
    promoted["frequency_initial_level_cap"] = nullptr;
    promoted["frequency_target_activation_rate"] = target;
    promoted["frequency_window_rate_before_cycle"] = rate;
    promoted["frequency_eligible_cycles_before_cycle"] = eligible;
    promoted["frequency_promotion_reason"] =
        label + "允许普通受控震荡建立完整结构化梯队；未完成M5拒绝/收复不再压缩用户设置的挂单层数，也不作为无限暂停理由";
    ai_->set_last_ai2(std::move(promoted));
  }
  // The confidence is that of the original pause; promotion does not raise it.
  return Decision(kAllowEa, minutes,
                  label + "：震荡证据满足该档启动条件，将以完整结构化挂单梯队复核执行；未完成M5拒绝/收复不再压缩层数。",
                  decision.confidence);
}

}  // namespace qv::martingale
