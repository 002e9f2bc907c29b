/*
 * Exercises the functions that store single JSON records as text files and read them back. Writers
 * take a folder and a stem and return the path they chose, which the tests hand to the readers.
 * The two sides keep one contract: a taken name gets a numeric suffix, and content that cannot be
 * parsed reads as no value. The file tests each work in a temporary folder of their own. The last
 * test covers the key-copying helper on plain JSON, without files.
 */
#include "foundation/record_log.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "foundation/errors.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {
namespace fs = std::filesystem;

// Sorts because directory_iterator promises no order. It lists every entry, so a leftover
// temporary file would show up in the counts.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RecordLog, StemIsBeijingTimeWithMicroseconds) {
  // 2026-03-10 04:05:09.000123 UTC is 12:05:09 in Beijing.
  EXPECT_EQ(beijing_record_stem(1773115509.000123), "20260310_120509_000123");
  // A whole second still prints six zero digits, so stems keep one width and sort by time.
  EXPECT_EQ(beijing_record_stem(1773115509.0), "20260310_120509_000000");
}

TEST(RecordLog, RecordsOfOneMicrosecondGetSuffixesAndStayWhole) {
  qv::testing::TempDir dir;
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // All threads ask for the same stem and so compete for one name. The 4096 characters of
      // padding make a partly written record more likely to show.
      write_record_json(dir.path(), "20260310_120509_000123", Json{{"writer", i}, {"pad", std::string(4096, 'x')}});
    });
  }
  for (auto& t : writers) t.join();
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kWriters)) << "a temporary file or a lost record";
  // The name without a suffix sorts first because '.' comes before '_' in ASCII.
  EXPECT_EQ(names.front(), "20260310_120509_000123.txt");
  std::set<int> seen;
  for (const auto& name : names) {
    EXPECT_EQ(name.rfind("20260310_120509_000123", 0), 0u) << name;
    const Json record = read_json_file(dir.path() / name);  // throws on half a record
    seen.insert(record.at("writer").get<int>());
  }
  // The file count alone would miss one writer's record stored twice in place of another's; eight
  // distinct ids rule that out.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters));
}

TEST(RecordLog, ExistingRecordIsNeverReplaced) {
  qv::testing::TempDir dir;
  qv::testing::write_text(dir / "a.txt", "first");
  const fs::path written = write_record_file(dir.path(), "a", "second");
  EXPECT_EQ(written.filename(), "a_1.txt");
  EXPECT_EQ(qv::testing::read_text(dir / "a.txt"), "first");
  EXPECT_EQ(qv::testing::read_text(written), "second");
}

TEST(RecordLog, MissingFolderFailsAndLeavesNothing) {
  qv::testing::TempDir dir;
  try {
    write_record_file(dir / "absent", "a", "x");
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_TRUE(e.not_found());
  }
  // Lists the parent, so this also shows that the failed write did not create the absent folder.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(RecordLog, ReadBackGivesTheRecordOrNothing) {
  qv::testing::TempDir dir;
  const fs::path written = write_record_json(dir.path(), "a", Json{{"event", "开仓"}, {"n", 2}});
  write_record_file(dir.path(), "half", "{\"event\": ");
  write_record_file(dir.path(), "empty", "");
  const auto record = read_record_file(written);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, (Json{{"event", "开仓"}, {"n", 2}}));
  for (const char* name : {"half.txt", "empty.txt", "absent.txt"}) {
    EXPECT_FALSE(read_record_file(dir / name).has_value()) << name;
  }
  EXPECT_FALSE(read_record_file(dir.path()).has_value()) << "a folder is no record";
}

TEST(RecordLog, DayRecordIsReadOnlyForItsTradingDay) {
  qv::testing::TempDir dir;
  const fs::path inside = write_record_json(dir.path(), "in", Json{{"time", "2026-03-10T12:00:00"}});
  // Same calendar date, yet expected to be outside the trading day: 05:59:59 comes before the day
  // begins, so comparing date prefixes would not be enough.
  const fs::path before = write_record_json(dir.path(), "early", Json{{"time", "2026-03-10T05:59:59"}});
  const fs::path untimed = write_record_json(dir.path(), "untimed", Json{{"event", "x"}});
  const fs::path broken = write_record_file(dir.path(), "broken", "{");
  const auto record = read_day_record(inside, "2026-03-10");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->value("time", ""), "2026-03-10T12:00:00");
  EXPECT_FALSE(read_day_record(inside, "2026-03-11").has_value());
  EXPECT_FALSE(read_day_record(before, "2026-03-10").has_value());
  EXPECT_FALSE(read_day_record(untimed, "2026-03-10").has_value());
  EXPECT_FALSE(read_day_record(broken, "2026-03-10").has_value());
  // A day key that is no date reads as no record rather than an error.
  EXPECT_FALSE(read_day_record(inside, "not-a-day").has_value());
}

TEST(RecordLog, CopyMembersTakesNamedKeysAndCutsOnlyText) {
  const Json from{{"reason", "止损触发"}, {"layers", 3}, {"list", Json::array({"长文本"})}, {"extra", 1}};
  struct Case {
    std::size_t cut;
    Json expected;
  };
  const Case cases[] = {
      // Code points, not bytes: two Chinese characters are six bytes.
      {2, Json{{"reason", "止损"}, {"layers", 3}, {"list", Json::array({"长文本"})}}},
      {0, Json{{"reason", "止损触发"}, {"layers", 3}, {"list", Json::array({"长文本"})}}},
      {10, Json{{"reason", "止损触发"}, {"layers", 3}, {"list", Json::array({"长文本"})}}},
  };
  for (const Case& c : cases) {
    Json into{{"kept", true}};
    // With a cut of 2 the four-character reason keeps its first two characters, while the text
    // inside the list stays whole. A cut of 0 means no cut, and a key absent from the source is
    // skipped.
    copy_members(from, into, {"reason", "missing", "layers", "list"}, c.cut);
    Json expected = c.expected;
    expected["kept"] = true;
    EXPECT_EQ(into.size(), expected.size()) << "cut " << c.cut;
    // A key that was not copied yields null here and fails the comparison instead of throwing.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(into.value(key, Json()), value) << key;
    EXPECT_FALSE(into.contains("missing"));
    EXPECT_FALSE(into.contains("extra"));
  }
}

}  // namespace
}  // namespace qv::foundation
