/*
 * Turns a RuntimeState into JSON text for saving and reads such JSON back into a state after a
 * restart. Saving goes through runtime_state_to_json, and restoring enters at apply_runtime_state,
 * which runs the StateRestore readers group by group and then rewrites a close that was under way.
 * Both directions share the same key names and the same caps on the record lists, so a change on
 * one side needs its match on the other. Bad input is not thrown: a key of the wrong kind is noted
 * in the RestoreReport, and the restore moves on to the next field. Plans are held as raw JSON and
 * taken whole or dropped, depending on plan_shape_fault.
 */
#include "martingale/runtime_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/clock.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::martingale {
namespace {

namespace fnd = qv::foundation;

// Modes that a restore accepts. A mode missing from this table would still be saved, but
// restore_mode would refuse it on the next start, so a new mode has to be added here too.
constexpr const char* kModes[] = {
    mode::kIdle,           mode::kAnalyzing,      mode::kAnalysisOnly,
    mode::kBridgeWait,     mode::kDataStale,      mode::kWeekendLock,
    mode::kOutOfSession,   mode::kObserving,      mode::kTrading,
    mode::kPaused,         mode::kPlanValidating, mode::kAiPendingWait,
    mode::kAiPendingMonitoring, mode::kAiPendingActive, mode::kAccountSyncWait,
    mode::kHybridSyncWait, mode::kSafetyLock,     mode::kWaitingExit,
    mode::kClosing,
};

// Exit levels that a restore accepts, besides the empty text that is_known_level lets through.
// kRecoverCommittedExit has to stay listed because convert_committed_close writes it into the
// state, and the next save and restore must be able to read it back.
constexpr const char* kLevels[] = {
    level::kFixedLimit,      level::kAi4Pending,      level::kHardRiskImmediate,
    level::kFixedLimitAi4Retry, level::kTargetRecovery, level::kExpandedLevel1,
    level::kExpandedLevel2,  level::kImmediate,       level::kRecoverCommittedExit,
};

Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
// Times saved this way become Beijing ISO text, and restore_time parses them with the matching
// Beijing offset. Changing one without the other would shift the restored times.
Json optional_time(const std::optional<double>& v) {
  return v ? Json(fnd::iso_beijing(*v)) : Json(nullptr);
}

// Keeps the tail of the list in its original order, which assumes that new entries are appended at
// the end. With keep = 3, the items a b c d e give c d e.
template <typename T>
std::vector<T> newest(const std::vector<T>& items, std::size_t keep) {
  if (items.size() <= keep) return items;
  return std::vector<T>(items.end() - static_cast<std::ptrdiff_t>(keep), items.end());
}

// "Empty" of the restore rules: missing, null, false, 0 or "".
bool empty_value(const Json& v) {
  // Arrays and objects fall through to false even when they hold nothing, so a time field holding
  // [] is refused rather than cleared.
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get<std::string>().empty();
  return false;
}

// A JSON number (never a boolean or text), finite unless allowed otherwise.
std::optional<double> json_number(const Json& v, bool allow_infinite = false) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // NaN is rejected even when infinity is allowed, so the clamps and comparisons done by the
  // callers see ordered values.
  if (std::isnan(d)) return std::nullopt;
  if (!allow_infinite && !std::isfinite(d)) return std::nullopt;
  return d;
}

// Accepts integers and finite floats, cutting the latter toward zero: 2.9 gives 2 and -0.5 gives
// 0. The 9.0e18 bound keeps the float inside the range of long long, where the cast would
// otherwise be undefined.
std::optional<long long> json_whole(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  return std::nullopt;
}

// Text of a stored text field: a string as it is, a number as Python prints it,
// null as "". Other kinds give nothing.
std::optional<std::string> json_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  if (v.is_number()) return fnd::to_text(v);
  return std::nullopt;
}

// A value of the wrong kind is treated like an empty one and yields the fallback. The fallback
// itself is returned uncut, so it has to fit the limit already.
std::string cut_text(const Json& v, std::size_t limit, const std::string& fallback = "") {
  std::string text = json_text(v).value_or(std::string());
  if (text.empty()) return fallback;
  return fnd::cp_cut(text, limit);
}

// Looser than restore_bool: a non-zero number counts as true here, and other kinds, even the text
// "true", count as false without being reported.
bool json_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  return false;
}

}  // namespace

bool is_known_mode(const std::string& value) {
  return std::any_of(std::begin(kModes), std::end(kModes), [&](const char* m) { return value == m; });
}

// The empty text is valid and stands for no level, which is also what restore_text produces for a
// missing closing_level.
bool is_known_level(const std::string& value) {
  return value.empty() ||
         std::any_of(std::begin(kLevels), std::end(kLevels), [&](const char* l) { return value == l; });
}

// Dropping the dashes turns a UUID in the usual 36-character form into 32 characters, the length
// plan_shape_fault demands of a plan_id.
std::string random_hex_id() {
  std::string text = venues::random_uuid_text();
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

// The filter key lives outside RuntimeState, so the caller passes it in here and gets it back
// through the filter_key argument of apply_runtime_state. The field close_command_id is not
// written.
Json runtime_state_to_json(const RuntimeState& s, const std::string& last_filter_ai3_key) {
  Json out = Json::object();
  out["smart_enabled"] = s.smart_enabled;
  out["mode"] = s.mode;
  out["trading_until"] = optional_time(s.trading_until);
  // Written as a raw number, unlike trading_until above. The readers differ in the same way:
  // restore_number takes this key, while restore_time would refuse a non-zero number.
  out["next_analysis_at"] = s.next_analysis_at;
  out["large_trend_probability"] = s.large_trend_probability;
  out["large_trend_rising_count"] = s.large_trend_rising_count;
  out["observation_until"] = optional_time(s.observation_until);
  out["high_drawdown_exit_active"] = s.high_drawdown_exit_active;
  out["exit_committed"] = s.exit_committed;
  out["adaptive_closing"] = s.adaptive_closing;
  out["closing_loss_limit"] = s.closing_loss_limit;
  out["next_closing_analysis_at"] = s.next_closing_analysis_at;
  out["closing_recovery_probability"] = optional_number(s.closing_recovery_probability);
  out["closing_immediate_exit"] = s.closing_immediate_exit;
  out["closing_level"] = s.closing_level;
  out["closing_target_floating_profit"] = optional_number(s.closing_target_floating_profit);
  out["closing_target_price"] = optional_number(s.closing_target_price);
  out["exit_reason"] = s.exit_reason;
  out["recent_exit_event"] = s.recent_exit_event ? *s.recent_exit_event : Json(nullptr);
  out["consecutive_stop_losses"] = s.consecutive_stop_losses;
  Json outcomes = Json::array();
  // The cap is applied to the output and leaves the vectors in memory as they are. The restore
  // applies it again, so a file with longer lists is cut as well.
  for (int v : newest(s.martingale_frequency_outcomes, kFrequencyOutcomesKept)) outcomes.push_back(v);
  out["martingale_frequency_outcomes"] = std::move(outcomes);
  Json cycles = Json::array();
  for (const auto& c : newest(s.martingale_frequency_cycles, kFrequencyCyclesKept)) cycles.push_back(c);
  out["martingale_frequency_cycles"] = std::move(cycles);
  Json feedback = Json::array();
  for (const auto& f : newest(s.execution_feedback, kExecutionFeedbackKept)) feedback.push_back(f);
  out["execution_feedback"] = std::move(feedback);
  out["last_filter_ai3_key"] = last_filter_ai3_key;
  out["martingale_plan"] = s.martingale_plan ? *s.martingale_plan : Json(nullptr);
  return out;
}

std::string runtime_state_text(const RuntimeState& state, const std::string& last_filter_ai3_key) {
  return fnd::to_json_text(runtime_state_to_json(state, last_filter_ai3_key),
                           fnd::ascii_escaped(fnd::kPythonJson));
}

// Returns the first fault found, or an empty text when the shape is acceptable. It looks at the
// outer shape alone: the entries inside levels are not examined.
std::string plan_shape_fault(const Json& plan) {
  if (!plan.is_object()) return "plan is not an object";
  const Json& version = fnd::field(plan, "schema_version");
  // The integer test comes first, so 2.0 stored as a float is refused as well as other versions.
  if (!version.is_number_integer() || version.get<long long>() != 2) return "schema_version is not 2";
  const Json& id_value = fnd::field(plan, "plan_id");
  // An id that is not text becomes an empty string and then fails the length test, so no separate
  // type check is needed.
  const std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return "plan_id is not 32 lower-case hex digits";
  }
  if (!json_number(fnd::field(plan, "created_at"))) return "created_at is not a number";
  if (!json_number(fnd::field(plan, "authorization_deadline"))) {
    return "authorization_deadline is not a number";
  }
  const Json& sides = fnd::field(plan, "sides");
  if (!sides.is_object()) return "sides is not an object";
  // One side alone is enough, and an empty sides object passes too, because the loop then has
  // nothing to reject.
  for (const auto& [side, side_plan] : sides.items()) {
    if (side != "LONG" && side != "SHORT") return "unknown side " + side;
    if (!side_plan.is_object()) return "side " + side + " is not an object";
    if (!fnd::field(side_plan, "levels").is_array()) return "side " + side + " has no levels list";
  }
  return "";
}

// Builds a new object instead of patching the old one, so unknown keys are dropped and each listed
// field ends up with a usable value.
Json normalize_frequency_cycle(const Json& raw) {
  Json out = Json::object();
  const std::string id = json_text(fnd::field(raw, "id")).value_or(std::string());
  // A record without an id gets a fresh random one, so that id stays stable across restarts only
  // once the state has been saved again.
  out["id"] = id.empty() ? random_hex_id() : id;
  out["time"] = json_number(fnd::field(raw, "time")).value_or(0.0);
  out["frequency"] = cut_text(fnd::field(raw, "frequency"), 32, "medium");
  out["eligible"] = json_bool(fnd::field(raw, "eligible"));
  out["eligibility_reason"] = cut_text(fnd::field(raw, "eligibility_reason"), 80);
  out["ai2_action"] = cut_text(fnd::field(raw, "ai2_action"), 24, kPauseEa);
  out["soft_promoted"] = json_bool(fnd::field(raw, "soft_promoted"));
  out["stage"] = cut_text(fnd::field(raw, "stage"), 80, "unknown");
  out["detail"] = cut_text(fnd::field(raw, "detail"), 240);
  return out;
}

Json normalize_execution_feedback(const Json& raw) {
  Json out = Json::object();
  out["time"] = json_number(fnd::field(raw, "time")).value_or(0.0);
  out["code"] = cut_text(fnd::field(raw, "code"), 48, "execution_feedback");
  out["side"] = cut_text(fnd::field(raw, "side"), 8);
  // Counts are cut to whole numbers and floored at zero: 2.9 becomes 2, while -3 and text become
  // 0.
  out["requested_levels"] = std::max<long long>(0, json_whole(fnd::field(raw, "requested_levels")).value_or(0));
  out["kept_levels"] = std::max<long long>(0, json_whole(fnd::field(raw, "kept_levels")).value_or(0));
  // This value and the next are copied as they stand, whatever their JSON kind, so code reading
  // them has to check the type itself.
  out["hard_maximum_spacing"] = fnd::field(raw, "hard_maximum_spacing");
  out["offending_gap"] = fnd::field(raw, "offending_gap");
  out["message"] = cut_text(fnd::field(raw, "message"), 220);
  return out;
}

namespace {

// The readers of one state file into a state. Each rule takes the value when
// it is present and of its type; otherwise the field keeps what it had and the
// key is noted as refused.
class StateRestore {
 public:
  // Holds references to all four arguments, so they must outlive this object.
  StateRestore(const Json& file, RuntimeState& state, const fnd::Config& settings, RestoreReport& report)
      : file_(file), s_(state), settings_(settings), report_(report) {}

  void restore_trend() {
    restore_bool("smart_enabled", s_.smart_enabled);
    restore_mode();
    restore_time("trading_until", s_.trading_until);
    restore_number("next_analysis_at", s_.next_analysis_at, 0.0);
    // Read into a local first so that the state receives the clamped value: 250 becomes 100 and -5
    // becomes 0.
    double probability = s_.large_trend_probability;
    restore_number("large_trend_probability", probability, 0.0);
    s_.large_trend_probability = std::clamp(probability, 0.0, 100.0);
    // A missing or null count means zero. A fraction is cut, so 3.7 restores as 3, while -1 is
    // refused and leaves the current count alone.
    const Json* v = present("large_trend_rising_count");
    if (!v || v->is_null()) {
      s_.large_trend_rising_count = 0;
    } else if (auto w = json_whole(*v); w && *w >= 0) {
      s_.large_trend_rising_count = *w;
    } else {
      refuse("large_trend_rising_count");
    }
  }

  // The exit and its AI4 closing assessment.
  void restore_exit() {
    restore_time("observation_until", s_.observation_until);
    restore_bool("high_drawdown_exit_active", s_.high_drawdown_exit_active);
    restore_bool("exit_committed", s_.exit_committed);
    restore_bool("adaptive_closing", s_.adaptive_closing);
    // The setting in force now wins over the saved flag: with AI4 switched off, a saved true is
    // dropped.
    s_.adaptive_closing = s_.adaptive_closing && settings_.ai4_enabled;
    // Missing or null falls back to the configured floating loss. Positive infinity is a legal
    // limit here, which is why json_number is told to allow it; negative infinity and NaN are
    // refused.
    const Json* v = present("closing_loss_limit");
    if (!v || v->is_null()) {
      s_.closing_loss_limit = settings_.exit_max_floating_loss;
    } else if (auto d = json_number(*v, true); d && *d != -std::numeric_limits<double>::infinity()) {
      s_.closing_loss_limit = *d;
    } else {
      refuse("closing_loss_limit");
    }
    restore_number("next_closing_analysis_at", s_.next_closing_analysis_at, 0.0);
    restore_optional_number("closing_recovery_probability", s_.closing_recovery_probability);
    if (s_.closing_recovery_probability) {
      s_.closing_recovery_probability = std::clamp(*s_.closing_recovery_probability, 0.0, 100.0);
    }
    restore_bool("closing_immediate_exit", s_.closing_immediate_exit);
    // Works on a copy so that an unknown level never reaches the state. If the stored value is not
    // text, the copy still holds the current level and that one stays.
    std::string restored = s_.closing_level;
    restore_text("closing_level", restored);
    if (is_known_level(restored)) {
      s_.closing_level = restored;
    } else {
      refuse("closing_level");
    }
    restore_optional_number("closing_target_floating_profit", s_.closing_target_floating_profit);
    restore_optional_number("closing_target_price", s_.closing_target_price);
    restore_text("exit_reason", s_.exit_reason);
  }

  // The recent exit, the stop-loss streak and the frequency records.
  void restore_history() {
    // Unlike most scalar fields, a refused event is also cleared, so an old exit cannot linger
    // beside newly restored data.
    const Json* exit = present("recent_exit_event");
    if (exit && exit->is_object()) {
      s_.recent_exit_event = *exit;
    } else {
      if (exit && !exit->is_null()) refuse("recent_exit_event");
      s_.recent_exit_event.reset();
    }
    const Json* losses = present("consecutive_stop_losses");
    // Null, false, 0 and "" all mean no streak and are not reported. Other values must be numbers,
    // and are clamped into the permitted range.
    if (!losses || empty_value(*losses)) {
      s_.consecutive_stop_losses = 0;
    } else if (auto w = json_whole(*losses)) {
      s_.consecutive_stop_losses = std::clamp<long long>(*w, 0, kMaxConsecutiveStopLosses);
    } else {
      refuse("consecutive_stop_losses");
      s_.consecutive_stop_losses = 0;
    }
    const Json* outcomes = present("martingale_frequency_outcomes");
    // Cleared before the type is checked, so a refused value leaves an empty list. An explicit
    // null counts as refused here.
    s_.martingale_frequency_outcomes.clear();
    if (outcomes && outcomes->is_array()) {
      // Skips the oldest entries: with a cap of 3 and 5 stored outcomes, skip is 2 and the last
      // three are read.
      const std::size_t skip =
          outcomes->size() > kFrequencyOutcomesKept ? outcomes->size() - kFrequencyOutcomesKept : 0;
      for (std::size_t i = skip; i < outcomes->size(); ++i) {
        // Each outcome is reduced to 0 or 1. The value is cut to a whole number first, so 0.5
        // gives 0, and entries that are not numbers, including true, also give 0.
        s_.martingale_frequency_outcomes.push_back(json_whole((*outcomes)[i]).value_or(0) != 0 ? 1 : 0);
      }
    } else if (outcomes) {
      refuse("martingale_frequency_outcomes");
    }
    restore_records("martingale_frequency_cycles", kFrequencyCyclesKept, s_.martingale_frequency_cycles,
                    &normalize_frequency_cycle);
    restore_records("execution_feedback", kExecutionFeedbackKept, s_.execution_feedback,
                    &normalize_execution_feedback);
  }

  void restore_plan() {
    const Json* v = present("martingale_plan");
    if (v && v->is_object() && plan_shape_fault(*v).empty()) {
      s_.martingale_plan = *v;
    } else {
      // A null plan is the normal saved form of having none, so it is dropped silently; a
      // malformed one is dropped and reported.
      if (v && !v->is_null()) refuse("martingale_plan");
      s_.martingale_plan.reset();
    }
  }

  // Public because apply_runtime_state also uses it for the filter key, which is not part of the
  // state.
  void restore_text(const char* key, std::string& target) {
    const Json* v = present(key);
    if (!v || v->is_null()) {
      target.clear();
    } else if (v->is_string()) {
      target = v->get<std::string>();
    } else {
      refuse(key);
    }
  }

 private:
  void refuse(const char* key) {
    // Guards the report against keys that are absent, so it lists just what the file held and the
    // restore turned down.
    if (file_.contains(key)) report_.refused_keys.push_back(key);
  }
  // Tells an absent key (nullptr) from a stored null (a pointer to a null value), a difference
  // some readers depend on. The pointer refers into the file object.
  const Json* present(const char* key) const {
    auto it = file_.find(key);
    return it == file_.end() ? nullptr : &*it;
  }

  // An absent mode means idle, but an explicit null is refused and keeps the current mode, unlike
  // the other scalar readers, which treat null as absent.
  void restore_mode() {
    const Json* v = present("mode");
    if (!v) {
      s_.mode = mode::kIdle;
    } else if (v->is_string() && is_known_mode(v->get<std::string>())) {
      s_.mode = v->get<std::string>();
    } else {
      refuse("mode");
    }
  }

  // Strict on purpose of type: 0, 1 and "true" are refused and leave the target as it was.
  void restore_bool(const char* key, bool& target) {
    const Json* v = present(key);
    if (!v) {
      target = false;
    } else if (v->is_boolean()) {
      target = v->get<bool>();
    } else if (v->is_null()) {
      target = false;
    } else {
      refuse(key);
    }
  }

  void restore_optional_number(const char* key, std::optional<double>& target) {
    const Json* v = present(key);
    if (!v || v->is_null()) {
      target.reset();
    } else if (auto d = json_number(*v)) {
      target = *d;
    } else {
      refuse(key);
    }
  }

  void restore_number(const char* key, double& target, double missing) {
    // The local starts empty, so a refused value ends as `missing` just like an absent one. The
    // target's former value does not survive, in contrast to restore_optional_number.
    std::optional<double> value;
    restore_optional_number(key, value);
    target = value.value_or(missing);
  }

  void restore_time(const char* key, std::optional<double>& target) {
    const Json* v = present(key);
    // Null, false, 0 and "" clear the time without a report. A non-zero number is refused, since
    // times under these keys are stored as text.
    if (!v || empty_value(*v)) {
      target.reset();
    } else if (v->is_string()) {
      if (auto t = fnd::parse_iso_time(v->get<std::string>(), fnd::kBeijingOffsetSeconds)) {
        target = *t;
      } else {
        refuse(key);
      }
    } else {
      refuse(key);
    }
  }

  void restore_records(const char* key, std::size_t keep, std::vector<Json>& target, Json (*normalize)(const Json&)) {
    const Json* v = present(key);
    target.clear();
    if (v && v->is_array()) {
      std::vector<Json> objects;
      for (const auto& item : *v) {
        // Filtering comes before the cut, so stray items do not use up places: with keep = 2, the
        // list a, 5, b, "x" still yields a and b. Cutting first would leave b alone. The stray
        // items are not reported.
        if (item.is_object()) objects.push_back(item);
      }
      for (const auto& item : newest(objects, keep)) target.push_back(normalize(item));
    } else if (v) {
      refuse(key);
    }
  }

  const Json& file_;
  RuntimeState& s_;
  const fnd::Config& settings_;
  RestoreReport& report_;
};

// A committed close never survives as such: the close-all of the last run may or
// may not have been carried out, so the exit restarts as an immediate one.
bool convert_committed_close(RuntimeState& s) {
  // Reads the mode and overwrites exit fields, so it has to run after they are restored; run
  // earlier, the file's values would undo it. The exit_reason is left as restored.
  if (s.mode != mode::kClosing) return false;
  s.mode = mode::kWaitingExit;
  s.exit_committed = false;
  s.adaptive_closing = false;
  s.closing_immediate_exit = true;
  s.closing_level = level::kRecoverCommittedExit;
  s.close_command_id.clear();
  return true;
}

}  // namespace

RestoreReport apply_runtime_state(const Json& file, RuntimeState& s, std::string& filter_key,
                                  const fnd::Config& settings) {
  RestoreReport report;
  // With no object at the top level, the state and the filter key stay untouched, and the report
  // carries a marker in place of a key name.
  if (!file.is_object()) {
    report.refused_keys.push_back("<top level>");
    return report;
  }
  StateRestore restore(file, s, settings, report);
  restore.restore_trend();
  restore.restore_exit();
  restore.restore_history();
  restore.restore_text("last_filter_ai3_key", filter_key);
  restore.restore_plan();
  if (convert_committed_close(s)) report.closing_converted = true;
  return report;
}

}  // namespace qv::martingale
