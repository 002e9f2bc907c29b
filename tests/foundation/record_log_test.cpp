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

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RecordLog, StemIsBeijingTimeWithMicroseconds) {
  // 2026-03-10 04:05:09.000123 UTC is 12:05:09 in Beijing.
  EXPECT_EQ(beijing_record_stem(1773115509.000123), "20260310_120509_000123");
  EXPECT_EQ(beijing_record_stem(1773115509.0), "20260310_120509_000000");
}

TEST(RecordLog, RecordsOfOneMicrosecondGetSuffixesAndStayWhole) {
  qv::testing::TempDir dir;
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      write_record_json(dir.path(), "20260310_120509_000123", Json{{"writer", i}, {"pad", std::string(4096, 'x')}});
    });
  }
  for (auto& t : writers) t.join();
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kWriters)) << "a temporary file or a lost record";
  EXPECT_EQ(names.front(), "20260310_120509_000123.txt");
  std::set<int> seen;
  for (const auto& name : names) {
    EXPECT_EQ(name.rfind("20260310_120509_000123", 0), 0u) << name;
    const Json record = read_json_file(dir.path() / name);  // throws on half a record
    seen.insert(record.at("writer").get<int>());
  }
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
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace qv::foundation
