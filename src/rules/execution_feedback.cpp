/*
 * Looks through recent order records for a repeated kind of failure and turns it into at most one
 * correction hint, returned as JSON. Records inside the time window are put in time order, those
 * up to the latest success are dropped, and the rest are classified. The first class with two
 * counted failures picks a row of the correction table, and the hint lapses once two analyses have
 * followed it. Nothing is kept between calls: the result is rebuilt from the two record arrays
 * each time.
 */
#include "rules/execution_feedback.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/clock.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::rules {
namespace {

using foundation::field;

// Compared for equality with the lower-cased event, so entries must be lower case.
constexpr std::array<std::string_view, 5> _SUCCESS_EVENTS{
    "entry_filled", "entry_submitted", "scalp_confirmation_entered",
    "entry_filled_protection_submitted", "scalp_confirmation_entered_sync_pending"};
constexpr std::array<std::string_view, 3> _STOP_TERMS{"stop", "sl", "止损"};
constexpr std::array<std::string_view, 9> _NOISE_TERMS{
    "too close", "too near", "inside noise", "minimum distance", "过近",
    "太近",      "噪声",     "最小距离",     "距离过短"};

// Priority order: the first class with two counted failures is selected.
enum FailureClass { kStale = 0, kUnresolved = 1, kStopNoise = 2, kMissed = 3, kClassCount = 4 };

struct Correction {
  const char* failure_class;
  const char* flag;
  const char* instruction;
};

// Indexed by FailureClass, so the rows must stay in enum order.
constexpr std::array<Correction, kClassCount> kCorrections{{
    {"market_entry_stale_rejected", "prefer_enter_now_when_current_location_valid",
     "若当前报价已处于结构有效入场位且目标先于止损的优势成立，优先立即市价入场；不得追逐已经消耗的"
     "行情。"},
    {"unresolved_pre_entry_confirmation", "use_structured_confirmation_wait",
     "若入场仍依赖未来发生的拒绝、承接或突破接受，返回WAIT_FOR_LOCAL_"
     "CONFIRMATION并先观察；只有确认已经发生，或该结构位置无需到达后确认时，才提交LIMIT/"
     "STOP挂单。"},
    {"stop_inside_noise", "derive_stop_beyond_adaptive_noise",
     "按当前品种M1/"
     "M5波动与真实结构把止损略放到噪声之外；止损变宽时由程序自动缩小仓位，禁止固定加点或扩大总风险"
     "。"},
    {"local_confirmation_missed", "reconsider_unnecessary_local_confirmation",
     "重新判断候入区是否过近、过远或并非必要；当前报价已有效时可直接入场，证据仍含糊时继续局部确认"
     "。"},
}};

template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [&](std::string_view t) { return foundation::contains(text, t); });
}

// The record's time: time_beijing, else time, else timestamp, as ISO text
// (Beijing time without an offset). A bare number is no time.
std::optional<double> record_time(const Json& record) {
  // The first key with a truthy value decides: if that value is not a string or does not parse,
  // the later keys are not tried.
  for (const char* key : {"time_beijing", "time", "timestamp"}) {
    const Json& value = field(record, key);
    if (!foundation::truthy(value)) continue;
    if (!value.is_string()) return std::nullopt;
    return foundation::parse_iso_time(value.get_ref<const std::string&>(),
                                      foundation::kBeijingOffsetSeconds);
  }
  return std::nullopt;
}

std::string lower_text(const Json& value) {
  return foundation::to_lower(foundation::to_text(value));
}

bool is_plan_refusal(const std::string& event) {
  return event == "plan_validation_rejected" || event == "scalp_confirmation_rejected" ||
         event == "mandatory_plan_validation_retry" || event == "scalp_confirmation_plan_rejected";
}

// A missed confirmation, unless the watch ended for a reason outside the plan.
bool confirmation_missed(const std::string& reason) {
  // These exact matches must come first: "confirmation_expired_without_quote" contains "quote" and
  // would otherwise be ruled out by the terms below.
  if (reason == "confirmation_expired_without_entry" ||
      reason == "confirmation_expired_without_quote")
    return true;
  if (reason == "engine_disabled" || reason == "trading_session_filter_started") return false;
  constexpr std::array<std::string_view, 6> kOutside{"quote", "network", "timeout",
                                                     "api",   "断网",    "报价"};
  // A reason that matches nothing here counts as missed, so a new outside cause must be added to
  // the list or to the test above.
  return !contains_any(reason, kOutside);
}

std::optional<FailureClass> failure_class(const Json& record) {
  const std::string event = lower_text(field(record, "event"));
  if (event == "market_entry_stale_rejected") return kStale;
  if (event == "scalp_confirmation_ended") {
    if (confirmation_missed(lower_text(field(record, "reason")))) return kMissed;
    return std::nullopt;
  }
  if (!is_plan_refusal(event)) return std::nullopt;
  // validation_error is read only when error is missing or otherwise falsy.
  const Json& error = foundation::truthy(field(record, "error"))
                          ? field(record, "error")
                          : field(record, "validation_error");
  const std::string text = lower_text(error);
  // Tested before the stop terms, so a text that fits both classes is unresolved.
  if (foundation::contains(text, "pre-entry confirmation is unresolved") ||
      foundation::contains(text, "requires confirmed pre-entry acceptance")) {
    return kUnresolved;
  }
  // One term from each list is required; a text that mentions a stop without a noise term gets no
  // class.
  if (contains_any(text, _STOP_TERMS) && contains_any(text, _NOISE_TERMS)) return kStopNoise;
  return std::nullopt;
}

bool is_success(const Json& record) {
  const std::string event = lower_text(field(record, "event"));
  return std::find(_SUCCESS_EVENTS.begin(), _SUCCESS_EVENTS.end(), event) != _SUCCESS_EVENTS.end();
}

Json scope_record(const FeedbackScope& scope) {
  return Json{{"venue", scope.venue}, {"symbol", scope.symbol}, {"profile", scope.profile}};
}

Json neutral(const FeedbackScope& scope) {
  return Json{{"scope", scope_record(scope)},
              {"status", "neutral"},
              {"correction", nullptr},
              {"hard_safety_unchanged", true}};
}

// Points into the caller's order_records instead of copying, so it must not outlive that array.
struct Timed {
  double time;
  const Json* record;
};

}  // namespace

// The scope is only echoed into the result and does not filter records, so the caller passes
// records that already belong to it.
Json build_execution_feedback(const Json& order_records, const Json& analysis_records,
                              const FeedbackScope& scope, double now, double window_minutes) {
  // The window is at least 30 minutes: a window_minutes of 5 still looks back 1800 seconds.
  const double start = now - std::max(30.0, window_minutes) * 60.0;
  // Accepts records stamped up to a minute ahead of now.
  const double end = now + 60.0;
  std::vector<Timed> timed;
  if (order_records.is_array()) {
    for (const Json& record : order_records) {
      if (!record.is_object()) continue;
      const auto t = record_time(record);
      if (t && *t >= start && *t <= end) timed.push_back({*t, &record});
    }
  }
  // Time order is needed below: the last success seen must be the latest, and burst gaps must not
  // be negative. Equal times keep their input order.
  std::stable_sort(timed.begin(), timed.end(),
                   [](const Timed& a, const Timed& b) { return a.time < b.time; });

  std::optional<double> latest_success;
  for (const Timed& t : timed) {
    if (is_success(*t.record)) latest_success = t.time;
  }
  std::array<std::vector<double>, kClassCount> counted;
  for (const Timed& t : timed) {
    // A success clears earlier failures of every class, including one with the same time.
    if (latest_success && t.time <= *latest_success) continue;
    const auto cls = failure_class(*t.record);
    if (!cls) continue;
    std::vector<double>& list = counted[*cls];
    // A burst of the same failure counts once.
    if (!list.empty() && t.time - list.back() < 10.0) continue;
    // The gap runs from the last counted failure, not the last seen one: failures at 0, 6 and 12
    // seconds count at 0 and 12.
    list.push_back(t.time);
  }
  int selected = -1;
  for (int c = 0; c < kClassCount; ++c) {
    // Class order beats frequency: two stale rejections win over five stop-noise refusals.
    if (counted[c].size() >= 2) {
      selected = c;
      break;
    }
  }
  if (selected < 0) return neutral(scope);

  const std::vector<double>& failures = counted[selected];
  // Only complete pairs activate the hint. With five failures paired is 4 and activation is the
  // fourth one's time; the fifth does not renew the hint, but a sixth would. At least two failures
  // exist here, so paired - 1 is a valid index.
  const std::size_t paired = failures.size() - failures.size() % 2;
  const double activation = failures[paired - 1];
  int analyses = 0;
  if (analysis_records.is_array()) {
    for (const Json& record : analysis_records) {
      const auto t = record_time(record);
      // Only analyses strictly later than the activating failure use up a cycle.
      if (t && *t > activation) ++analyses;
    }
  }
  if (analyses >= 2) return neutral(scope);

  Json evidence = Json::array();
  // Lists at most the last two pairs: six failures give indices 2 to 5. The test avoids unsigned
  // wrap-around when paired is below 4.
  for (std::size_t i = paired > 4 ? paired - 4 : 0; i < paired; ++i)
    evidence.push_back(foundation::iso_utc(failures[i]));
  const Correction& correction = kCorrections[selected];
  // independent_count includes an unpaired last failure that evidence_times omits.
  // remaining_cycles is 2 or 1, since two analyses have already returned neutral.
  return Json{
      {"scope", scope_record(scope)},
      {"status", "active"},
      {"failure_class", correction.failure_class},
      {"independent_count", failures.size()},
      {"evidence_times", std::move(evidence)},
      {"correction", Json{{correction.flag, true}, {"instruction", correction.instruction}}},
      {"strength", "moderate"},
      {"remaining_cycles", 2 - analyses},
      {"expires_after_cycles", 2},
      {"usage_rule",
       "One bounded tie-breaker only; current evidence dominates and no confidence, price, "
       "protection or "
       "risk check may be bypassed."},
      {"hard_safety_unchanged", true}};
}

}  // namespace qv::rules
