/*
 * Keeps a JSON object of topics keyed by normalised name, one entry per topic, and turns its
 * counters into bounded weights. An update loads the file, merges the day's items into the
 * entries, writes the whole object back and answers with a snapshot, which loads the file again.
 * Weights are not stored: they are computed from the counters at each snapshot. No state is held
 * between calls except the path, so the file is the only link between them.
 */
#include "foundation/topic_memory.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/files.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::foundation {
namespace {

constexpr std::string_view kUsageRule =
    "Repeated independent occurrences raise bounded influence; contradictions/resolution lower "
    "it. Current matching evidence remains mandatory and deterministic safety always wins.";

// Returns a reference into `object`, or to a shared static null, so a caller can chain reads
// without testing for absence. The reference must not outlive `object`.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

Json member_or_null(const Json& object, std::string_view key) { return member(object, key); }

// Each count is raised to its floor first, so no logarithm sees an argument below 1. With 4 days,
// 8 pieces of evidence and 1 contradiction: 0.15 + 0.12*2 + 0.08*3 - 0.06*1 = 0.57. The clamp
// keeps even a heavily contradicted topic at 0.05.
double influence_weight(const Json& entry) {
  const Json& days_value = member(entry, "days_mentioned");
  const Json& evidence_value = member(entry, "cumulative_evidence_count");
  const Json& contra_value = member(entry, "contradiction_count");
  double days = std::max<long long>(1, days_value.is_null() ? 1 : whole_or(days_value, 1));
  double evidence =
      std::max<long long>(1, evidence_value.is_null() ? 1 : whole_or(evidence_value, 1));
  double contradictions = std::max<long long>(0, whole_or(contra_value, 0));
  double weight = TopicMemory::BASE_WEIGHT + 0.12 * std::log2(days) + 0.08 * std::log2(evidence) -
                  0.06 * std::log2(contradictions + 1);
  return std::clamp(weight, 0.05, TopicMemory::MAX_WEIGHT);
}

bool contradicts(std::string_view status) {
  return status == "invalid" || status == "resolved" || status == "contradicted";
}

std::string label_text(const Json& value) {
  return value.is_null() ? std::string() : to_trimmed_text(value);
}

}  // namespace

std::string topic_key(const Json& value) {
  // " Gold-Breakout  Fail " becomes "gold_breakout_fail". The cut comes after joining, so the
  // separators count towards the 80.
  std::string text = to_lower(trim(value.is_null() ? std::string() : to_text(value)));
  text = replace_all(text, "-", " ");
  return cp_cut(join(split_ws(text), "_"), 80);
}

TopicMemory::TopicMemory(std::filesystem::path path) : path_(std::move(path)) {
  if (path_.has_parent_path()) make_dirs(path_.parent_path());
}

Json TopicMemory::load() const {
  try {
    Json stored = read_json_file(path_);
    if (stored.is_object()) return stored;
  } catch (const std::exception&) {
    // A missing or damaged file is an empty memory.
  }
  return Json::object();
}

Json TopicMemory::update(std::string_view trading_day, const Json& topics) {
  Json stored = load();
  std::set<std::string> seen;
  // Anything but an array counts as no topics; the file is still rewritten and the snapshot
  // returned.
  const Json items = topics.is_array() ? topics : Json::array();
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    std::string key = topic_key(member(item, "topic_key"));
    // The first item with a given key wins within one call; later duplicates are dropped, even
    // when their label or status differs.
    if (key.empty() || !seen.insert(key).second) continue;

    long long evidence = 1;
    if (std::optional<long long> count = read_whole(member(item, "daily_evidence_count"))) {
      // A count of 0 becomes 1 and 200 becomes 50, so one day cannot flood the cumulative count.
      evidence = std::clamp<long long>(*count, 1, 50);
    }
    std::string status = to_lower(label_text(member(item, "status")));
    if (status.empty()) status = "candidate";
    std::string item_label = label_text(member(item, "label"));

    // operator[] inserts null for a new key, so new topics and entries that are not objects both
    // take the branch below.
    Json& entry = stored[key];
    if (!entry.is_object()) {
      entry = {{"topic_key", key},         {"label", item_label.empty() ? key : item_label},
               {"days_mentioned", 0},      {"cumulative_evidence_count", 0},
               {"contradiction_count", 0}, {"first_seen_day", std::string(trading_day)},
               {"last_seen_day", ""},      {"today_evidence_count", 0},
               {"last_status", ""},        {"applicable_setup", nullptr},
               {"suggestion", nullptr},    {"invalidation", nullptr}};
    }
    // Counters move once per trading day. Repeating an update for the same day refreshes the
    // descriptive fields below but adds nothing, and this test must run before last_seen_day is
    // overwritten.
    if (label_text(member(entry, "last_seen_day")) != trading_day) {
      long long cumulative = whole_or(member(entry, "cumulative_evidence_count"), 0);
      if (contradicts(status)) {
        entry["contradiction_count"] = whole_or(member(entry, "contradiction_count"), 0) + evidence;
        // With 5 accumulated and 3 contradicting today, 2 remain and contradiction_count rises by
        // 3; days_mentioned stays as it was.
        entry["cumulative_evidence_count"] = std::max<long long>(0, cumulative - evidence);
      } else {
        entry["days_mentioned"] = whole_or(member(entry, "days_mentioned"), 0) + 1;
        entry["cumulative_evidence_count"] = cumulative + evidence;
      }
    }
    std::string stored_label = label_text(member(entry, "label"));
    entry["label"] = !item_label.empty() ? item_label : !stored_label.empty() ? stored_label : key;
    entry["last_seen_day"] = std::string(trading_day);
    entry["today_evidence_count"] = evidence;
    entry["last_status"] = status;
    entry["applicable_setup"] = member_or_null(item, "applicable_setup");
    entry["suggestion"] = member_or_null(item, "suggestion");
    entry["invalidation"] = member_or_null(item, "invalidation");
  }
  AtomicWriteOptions options;
  // For ai3_topic_memory.json the temporary name is ai3_topic_memory.tmp.
  options.temp_name = path_.stem().string() + ".tmp";
  write_json_atomic(path_, stored, kFileJson, options);
  return snapshot();
}

Json TopicMemory::snapshot(std::size_t limit) const {
  Json stored = load();
  struct Item {
    double weight;
    std::string last_seen;
    Json value;
  };
  std::vector<Item> items;
  for (const auto& [key, entry] : stored.items()) {
    if (!entry.is_object()) continue;
    Json value = entry;
    // Rounding precedes sorting, so weights equal to three decimals count as a tie.
    double weight = py_round(influence_weight(entry), 3);
    value["base_weight"] = BASE_WEIGHT;
    value["independent_occurrence_count"] =
        std::max<long long>(1, whole_or(member(entry, "cumulative_evidence_count"), 1));
    value["influence_weight"] = weight;
    value["usage_rule"] = std::string(kUsageRule);
    items.push_back({weight, label_text(member(entry, "last_seen_day")), std::move(value)});
  }
  // Ties go to the later last_seen; ISO dates compare as text in date order. Full ties keep the
  // order of the stored object.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.last_seen > b.last_seen;
  });
  Json out = Json::array();
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) out.push_back(items[i].value);
  return out;
}

}  // namespace qv::foundation
