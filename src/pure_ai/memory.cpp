/*
 * Reduces stored plans, analyses, reviews and preferences to small JSON values by copying fixed
 * sets of keys and cutting long text. _brief_ai_text does the cutting for the plan and analysis
 * functions, and decision_memory calls observation_memory to fill part of its contract. The
 * functions that read disk or the knowledge base turn a failed read into null or a shorter or
 * empty array instead of letting the exception out. State stays with the caller: latest_feedback
 * writes the review time it gave out into the caller's string, and the next call compares against
 * it.
 */
#include "pure_ai/memory.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include "foundation/clock.h"
#include "foundation/knowledge_base.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::pure_ai {

using foundation::field;
namespace fs = std::filesystem;

namespace {

// Not null, "", [] or {}.
bool present(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  // Numbers and booleans count as present, so 0 and false pass; _brief_ai_text has to refuse false
  // itself.
  return true;
}

// Keeps the first `items` elements in order. Only strings are cut to `limit`; a nested object or
// array is copied whole, whatever its size.
Json brief_list(const Json& list, std::size_t items, std::size_t limit) {
  Json out = Json::array();
  for (std::size_t i = 0; i < list.size() && i < items; ++i) {
    out.push_back(list[i].is_string() ? Json(_brief_ai_text(list[i], limit)) : list[i]);
  }
  return out;
}

}  // namespace

std::string _brief_ai_text(const Json& value, std::size_t limit) {
  // false gives "" like an empty value, while true and 0 go on to become text.
  if (!present(value) || (value.is_boolean() && !value.get<bool>())) return "";
  return foundation::cp_cut(foundation::to_trimmed_text(value), std::max<std::size_t>(limit, 1));
}

Json _compact_ai1_for_execution(const Json& analysis) {
  Json out = Json::object();
  if (!analysis.is_object()) return out;
  static const std::pair<const char*, std::size_t> kText[] = {
      {"source", 260},           {"symbol", 260},
      {"analysis_source", 260},  {"analysis_symbol", 260},
      {"regime", 260},           {"summary", 620},
      {"current_market_path_summary", 620}, {"most_likely_next_path", 620},
      {"news_risk_status", 260}};
  for (const auto& [key, limit] : kText) {
    const Json& v = field(analysis, key);
    // Absent and empty values leave no key, but a string of blanks passes present() and is stored
    // as "" after trimming.
    if (present(v)) out[key] = _brief_ai_text(v, limit);
  }
  // These keys may hold an object or a plain value. An object keeps its first 14 members in
  // iteration order, with strings and lists shortened.
  for (const char* key : {"remaining_day_forecast", "bullish_scenario", "bearish_scenario", "market_map",
                          "structure_assessment", "scenario_probabilities", "forward_risk_assessment",
                          "diagnosis_confidence", "recommended_review_minutes"}) {
    const Json& v = field(analysis, key);
    if (v.is_object()) {
      Json kept = Json::object();
      std::size_t n = 0;
      for (auto it = v.begin(); it != v.end() && n < 14; ++it, ++n) {
        const Json& e = it.value();
        if (e.is_string()) {
          kept[it.key()] = _brief_ai_text(e, 360);
        } else if (e.is_array()) {
          kept[it.key()] = brief_list(e, 6, 220);
        } else {
          // Numbers, booleans, nulls and nested objects are kept as they are, so figures such as
          // probabilities stay numeric.
          kept[it.key()] = e;
        }
      }
      out[key] = std::move(kept);
    } else if (present(v)) {
      // A value that is not an object is copied uncut, even a long string or list.
      out[key] = v;
    }
  }
  for (const char* key : {"supporting_evidence", "contrary_evidence", "pretrend_signals", "danger_signals",
                          "invalidation_signals", "applied_concepts"}) {
    const Json& v = field(analysis, key);
    // An empty array is still written as [], whereas a value of another type leaves no key.
    if (v.is_array()) out[key] = brief_list(v, 6, 260);
  }
  out["usage_rule"] =
      "AI1 thesis card only. Preserve or explicitly invalidate it using fresh broker-price evidence; do "
      "not treat it as an order.";
  return out;
}

Json observation_memory(const Json& last_plan) {
  if (!last_plan.is_object()) return nullptr;
  // Trimming and upper-casing first lets " no_trade " match too.
  if (foundation::ascii_upper(foundation::to_trimmed_text(field(last_plan, "action"))) != "NO_TRADE") {
    return nullptr;
  }
  Json out = Json::object();
  for (const char* key : {"_decision_time", "_timeframe_profile", "wait_minutes"}) {
    const Json& v = field(last_plan, key);
    // Tested for null rather than with present(), so a wait of 0 minutes is kept.
    if (!v.is_null()) out[key] = v;
  }
  if (present(field(last_plan, "reason"))) out["reason"] = _brief_ai_text(last_plan["reason"], 420);
  const Json& observation = field(last_plan, "observation_plan");
  if (observation.is_object()) {
    Json kept = Json::object();
    for (auto it = observation.begin(); it != observation.end(); ++it) {
      if (!present(it.value())) continue;
      // Anything that is not an array becomes text here, so a number 5 is stored as a string and
      // false as "".
      kept[it.key()] = it.value().is_array() ? brief_list(it.value(), 5, 220)
                                             : Json(_brief_ai_text(it.value(), 420));
    }
    out["observation_plan"] = std::move(kept);
  }
  const Json& alert = field(last_plan, "price_alert");
  if (alert.is_object()) {
    Json kept = Json::object();
    for (auto it = alert.begin(); it != alert.end(); ++it) {
      if (!present(it.value())) continue;
      // Unlike the observation plan, numbers keep their type here, so a price level can still be
      // compared as a number.
      kept[it.key()] = it.value().is_string() ? Json(_brief_ai_text(it.value(), 240)) : it.value();
    }
    out["price_alert"] = std::move(kept);
  }
  return out;
}

Json decision_memory(const Json& last_plan) {
  if (!last_plan.is_object()) return nullptr;
  Json out = Json::object();
  for (const char* key : {"action", "side", "entry_type", "entry_price", "trigger_price", "stop_price",
                          "take_profit_price", "wait_minutes", "expires_minutes", "confidence", "thesis",
                          "reason", "cancellation_condition", "price_alert"}) {
    // Tests for the key, not for a value: a null stop_price is copied as null, while a null reason
    // becomes "".
    if (!last_plan.contains(key)) continue;
    const std::string k = key;
    out[k] = (k == "reason" || k == "thesis" || k == "cancellation_condition")
                 ? Json(_brief_ai_text(last_plan[k], 520))
                 : last_plan[k];
  }
  Json contract = Json::object();
  // Leaves out null and empty values, so the contract names just what the prior plan really held.
  // It takes the value by copy because it moves it into the contract.
  auto put = [&](const char* key, Json value) {
    if (present(value)) contract[key] = std::move(value);
  };
  put("prior_action", field(last_plan, "action"));
  put("prior_side", field(last_plan, "side"));
  put("prior_market_path", _brief_ai_text(field(last_plan, "current_market_path_summary"), 480));
  put("prior_next_path", _brief_ai_text(field(last_plan, "most_likely_next_path"), 480));
  put("prior_thesis", _brief_ai_text(field(last_plan, "thesis"), 520));
  const Json observation = observation_memory(last_plan);
  // observation_memory gives null unless the action was NO_TRADE, so a plan with an order has no
  // review_contract. An observation plan that came out as {} is dropped by put.
  if (observation.is_object()) put("review_contract", field(observation, "observation_plan"));
  // The type test must come first: operator[] on a const JSON object needs an existing key. Both
  // pending objects are copied uncut.
  if (field(last_plan, "pending_expected_path").is_object()) put("prior_pending_path", last_plan["pending_expected_path"]);
  if (field(last_plan, "pending_invalidation").is_object()) put("prior_invalidation", last_plan["pending_invalidation"]);
  contract["usage_rule"] =
      "First verify this prior contract against fresh broker prices. Preserve it when still valid; "
      "explicitly name the new evidence when invalidating it.";
  out["continuity_contract"] = std::move(contract);
  return out;
}

Json _compact_feedback(const Json& feedback) {
  if (!feedback.is_object()) return nullptr;
  Json out = Json::object();
  for (const char* key : {"latest_review", "aggregate", "repeated_loss_pattern", "direction_audit", "ai1_score",
                          "ai2_score", "execution_score", "outcome_score", "calibration_direction",
                          "calibration_confidence", "suggestions", "attribution_limits", "review_time",
                          "frequency_review", "next_cycle_frequency_adjustment", "execution_failure_feedback",
                          "temporary_constraint"}) {
    // Copied as found, without cutting; a key holding null stays in the result.
    if (feedback.contains(key)) out[key] = feedback[key];
  }
  return out;
}

Json latest_feedback(const fs::path& path, double now, std::string& handed_out) {
  Json file;
  try {
    file = foundation::read_json_file(path);
  } catch (const std::exception&) {
    // A file that cannot be read or parsed counts as no feedback.
    return nullptr;
  }
  if (!file.is_object() || !field(file, "review_time").is_string()) return nullptr;
  const std::string review_time = file["review_time"].get<std::string>();
  const auto at = foundation::parse_iso_time(review_time, 0);
  if (!at || !std::isfinite(*at)) return nullptr;
  // Both times are in seconds, so a difference of 5400 gives an age of 90 minutes.
  const double age = (now - *at) / 60.0;
  // Exactly 180 minutes still passes. The repeat test compares the raw strings, so the same
  // instant written in another form counts as a new review.
  if (age < 0 || age > 180 || review_time == handed_out) return nullptr;
  // Set only after all checks have passed, so a refused review does not use up its one delivery.
  handed_out = review_time;
  file["feedback_age_minutes"] = foundation::py_round(age, 1);
  file["usage_rule"] = "本反馈只供当前一轮使用；当前MT5证据优先，禁止递归累积。";
  return file;
}

Json daily_history(const fs::path& folder, std::size_t limit) {
  static constexpr double kWeights[] = {1.0, 0.6, 0.35, 0.2, 0.1};
  // kWeights has five entries and is indexed by file position below, so a larger limit would read
  // past its end.
  limit = std::min<std::size_t>(limit, 5);
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable folder from throwing; the loop then ends
  // and the result is built from the files found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json" && it->is_regular_file(ec)) files.push_back(it->path());
  }
  // Order comes from the file name, not the modification time, so newest first holds when names
  // sort by date, as 2024-01-31 and 2024-02-01 do.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() > b.filename().string(); });
  if (files.size() > limit) files.resize(limit);
  Json out = Json::array();
  for (std::size_t i = 0; i < files.size(); ++i) {
    Json review;
    try {
      review = foundation::read_json_file(files[i]);
    } catch (const std::exception&) {
      continue;  // its weight is not handed on to the next file
    }
    if (!review.is_object()) continue;
    const Json& day = field(review, "trading_day");
    Json entry = Json::object();
    // A review that does not state its day takes the file name without extension.
    entry["trading_day"] = present(day) ? day : Json(files[i].stem().string());
    for (const char* key : {"grade", "next_day_reference", "next_day_frequency_reference", "serious_problems",
                            "strengths"}) {
      entry[key] = field(review, key);
    }
    // Indexed by file position, not by entries written: if the second of three files is
    // unreadable, the two entries get 1.0 and 0.35.
    entry["recency_weight"] = kWeights[i];
    entry["usage_rule"] = "Advisory only; current MT5 evidence dominates and weights do not accumulate.";
    out.push_back(std::move(entry));
  }
  return out;
}

Json preferences_for_ai(const foundation::KnowledgeBase* knowledge) {
  Json out = Json::array();
  if (knowledge == nullptr) return out;
  try {
    std::vector<Json> all;
    for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) {
      for (const auto& p : knowledge->active_scoped_preferences(role, "pure_ai")) all.push_back(p.to_json());
    }
    // The list is in role order, so the cut falls on the earlier roles first: with three
    // preferences per role, 12 in all, start is 4 and all of ai1's and the first of ai2's are
    // dropped.
    const std::size_t start = all.size() > 8 ? all.size() - 8 : 0;
    for (std::size_t i = start; i < all.size(); ++i) out.push_back(std::move(all[i]));
  } catch (const std::exception&) {
    return Json::array();
  }
  return out;
}

}  // namespace qv::pure_ai
