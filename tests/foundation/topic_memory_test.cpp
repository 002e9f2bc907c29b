/*
 * Checks how a topic memory gathers evidence per topic in a JSON file and turns the totals into a
 * bounded influence weight. An update takes a day label and a list of topics, merges them by
 * normalised key and returns a snapshot of what is stored, heaviest first. A topic's totals grow
 * once per day, so the tests step through different labels to raise the weight. Labels need not be
 * dates: d1 works as well as 2026-03-02.
 */
#include "foundation/topic_memory.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::foundation {
namespace {

using qv::testing::read_text;
using qv::testing::TempDir;
using qv::testing::write_text;

// The evidence is Json, not an int, so that tests can also pass text or a fraction.
Json topic(const std::string& key, Json evidence, const std::string& status = "confirmed") {
  return {
      {"topic_key", key}, {"label", key + " label"},        {"daily_evidence_count", evidence},
      {"status", status}, {"applicable_setup", "pullback"}, {"suggestion", {{"tighten", true}}}};
}

class TopicMemoryTest : public ::testing::Test {
 protected:
  Json find(const Json& snapshot, const std::string& key) {
    for (const Json& item : snapshot) {
      if (item["topic_key"] == key) return item;
    }
    return Json();
  }
  TempDir dir;
  // Declared after dir because its path is built from it; members are initialised in this order
  // and destroyed in reverse.
  TopicMemory memory{dir / "scope" / "data" / "ai3_topic_memory.json"};
};

// Hyphens and runs of whitespace, U+3000 included, collapse into one underscore, so differently
// typed labels meet under one key. Null gives an empty key, and 100 letters are cut to 80.
TEST(TopicKey, NormalisesWordsAndCase) {
  EXPECT_EQ(topic_key("Late-Entry  Chasing"), "late_entry_chasing");
  EXPECT_EQ(topic_key("  late entry chasing "), "late_entry_chasing");
  EXPECT_EQ(topic_key("亚盘　假突破"), "亚盘_假突破");
  EXPECT_EQ(topic_key(Json()), "");
  EXPECT_EQ(topic_key(std::string(100, 'a')).size(), 80u);
}

TEST_F(TopicMemoryTest, WeightsGrowWithRepetitionAndHitTheBounds) {
  EXPECT_TRUE(std::filesystem::is_directory(dir / "scope" / "data"));
  Json first = memory.update("2026-03-02", Json::array({topic("fade", 1)}));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_DOUBLE_EQ(first[0]["influence_weight"].get<double>(), 0.15);
  EXPECT_EQ(first[0]["base_weight"], 0.15);
  EXPECT_EQ(first[0]["independent_occurrence_count"], 1);
  EXPECT_EQ(first[0]["usage_rule"],
            "Repeated independent occurrences raise bounded influence; contradictions/resolution "
            "lower it. Current matching evidence remains mandatory and deterministic safety always "
            "wins.");

  for (const char* day : {"2026-03-03", "2026-03-04", "2026-03-05"}) {
    memory.update(day, Json::array({topic("fade", 2)}));
  }
  // 4 days, 1 + 2 + 2 + 2 = 7 pieces; one more piece on day 4 itself changes nothing.
  memory.update("2026-03-05", Json::array({topic("fade", 9)}));
  Json item = find(memory.snapshot(), "fade");
  EXPECT_EQ(item["days_mentioned"], 4);
  EXPECT_EQ(item["cumulative_evidence_count"], 7);
  // Today's count still follows the repeated update to 9, while the day and cumulative totals stay
  // at 4 and 7.
  EXPECT_EQ(item["today_evidence_count"], 9);

  TopicMemory exact(dir / "exact.json");
  exact.update("d1", Json::array({topic("x", 2)}));
  for (const char* day : {"d2", "d3", "d4"}) exact.update(day, Json::array({topic("x", 2)}));
  EXPECT_DOUBLE_EQ(find(exact.snapshot(), "x")["influence_weight"].get<double>(), 0.63);

  // Eight days of 4 pieces make 32, and the weight stands at the ceiling of 0.75; four days of 2
  // pieces gave 0.63.
  TopicMemory ceiling(dir / "ceiling.json");
  for (int d = 1; d <= 8; ++d) {
    ceiling.update("day" + std::to_string(d), Json::array({topic("y", 4)}));
  }
  Json y = find(ceiling.snapshot(), "y");
  EXPECT_EQ(y["cumulative_evidence_count"], 32);
  EXPECT_DOUBLE_EQ(y["influence_weight"].get<double>(), 0.75);
}

TEST_F(TopicMemoryTest, ContradictionsLowerTheWeightToTheFloor) {
  // The status is matched without regard to case. It sends the 2 pieces to the contradiction count
  // and leaves days and evidence at 0.
  Json snap = memory.update("d1", Json::array({topic("bad", 2, "INVALID")}));
  Json bad = find(snap, "bad");
  EXPECT_EQ(bad["days_mentioned"], 0);
  EXPECT_EQ(bad["cumulative_evidence_count"], 0);
  EXPECT_EQ(bad["contradiction_count"], 2);
  EXPECT_EQ(bad["last_status"], "invalid");
  EXPECT_DOUBLE_EQ(bad["influence_weight"].get<double>(), 0.055);

  memory.update("d1", Json::array({topic("once", 1)}));
  for (const char* day : {"d2", "d3", "d4"}) {
    memory.update(day, Json::array({topic("once", 1, "contradicted")}));
  }
  Json once = find(memory.snapshot(), "once");
  EXPECT_EQ(once["contradiction_count"], 3);
  // One confirmed piece against three contradicting ones ends at the floor.
  EXPECT_DOUBLE_EQ(once["influence_weight"].get<double>(), 0.05);
}

TEST_F(TopicMemoryTest, ItemsAreReadDefensively) {
  Json topics = Json::array({
      topic("Late-Entry  Chasing", 0),
      topic("late entry chasing", 30),  // same key, second in the call: ignored
      topic("huge", 500),
      topic("text", "many"),
      topic("float", 3.9),
      Json{{"topic_key", "bare"}},
      Json{{"label", "no key"}},
      "not an object",
  });
  Json snap = memory.update("d1", topics);
  // Five of the eight entries survive: the duplicate key, the entry with no topic_key and the bare
  // string are dropped.
  EXPECT_EQ(snap.size(), 5u);
  // Counts are brought into range: 0 and text become 1, 500 becomes 50 and 3.9 is cut to 3.
  EXPECT_EQ(find(snap, "late_entry_chasing")["cumulative_evidence_count"], 1);
  EXPECT_EQ(find(snap, "late_entry_chasing")["label"], "Late-Entry  Chasing label");
  EXPECT_EQ(find(snap, "huge")["cumulative_evidence_count"], 50);
  EXPECT_EQ(find(snap, "text")["cumulative_evidence_count"], 1);
  EXPECT_EQ(find(snap, "float")["cumulative_evidence_count"], 3);
  Json bare = find(snap, "bare");
  EXPECT_EQ(bare["label"], "bare");
  EXPECT_EQ(bare["last_status"], "candidate");
  EXPECT_TRUE(bare["applicable_setup"].is_null());
  EXPECT_TRUE(bare["invalidation"].is_null());
  EXPECT_EQ(find(snap, "huge")["suggestion"], Json({{"tighten", true}}));
}

TEST_F(TopicMemoryTest, FileFormAndNonListTopics) {
  memory.update("2026-03-02", Json::array({topic("a", 1)}));
  std::string text = read_text(memory.path());
  Json stored = Json::parse(text);
  EXPECT_EQ(text.substr(0, 9), "{\n  \"a\": ");
  EXPECT_EQ(stored["a"]["first_seen_day"], "2026-03-02");
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored["a"].items()) keys.push_back(key);
  // The key order is part of the file form. Derived values such as influence_weight and usage_rule
  // appear in the snapshot but not on disk.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "topic_key", "label", "days_mentioned", "cumulative_evidence_count",
                "contradiction_count", "first_seen_day", "last_seen_day", "today_evidence_count",
                "last_status", "applicable_setup", "suggestion", "invalidation"}));

  // An object in place of the array is ignored: the file keeps its content and the stored topic
  // still comes back.
  Json snap = memory.update("2026-03-03", {{"not", "a list"}});
  EXPECT_EQ(snap.size(), 1u);
  EXPECT_EQ(Json::parse(read_text(memory.path())), stored);
  EXPECT_FALSE(std::filesystem::exists(dir / "scope" / "data" / "ai3_topic_memory.tmp"));
}

TEST_F(TopicMemoryTest, SnapshotOrderAndLimit) {
  // With the next update, strong has 16 pieces over two days and leads; the other three have one
  // piece each and tie.
  memory.update("d1", Json::array({topic("old", 1), topic("strong", 8), topic("tie_a", 1)}));
  memory.update("d2", Json::array({topic("strong", 8), topic("tie_b", 1)}));
  Json snap = memory.snapshot();
  std::vector<std::string> order;
  for (const Json& item : snap) order.push_back(item["topic_key"]);
  // Equal weights: the later last_seen_day first, then the stored order.
  EXPECT_EQ(order, (std::vector<std::string>{"strong", "tie_b", "old", "tie_a"}));
  EXPECT_EQ(memory.snapshot(2).size(), 2u);
}

// Unparsable text and valid JSON that is not an object both count as empty, and an update
// afterwards starts afresh.
TEST_F(TopicMemoryTest, DamagedFileReadsAsEmpty) {
  write_text(memory.path(), "{broken");
  EXPECT_EQ(memory.snapshot(), Json::array());
  write_text(memory.path(), "[1, 2]");
  EXPECT_EQ(memory.snapshot(), Json::array());
  EXPECT_EQ(memory.update("d1", Json::array({topic("a", 1)})).size(), 1u);
}

}  // namespace
}  // namespace qv::foundation
