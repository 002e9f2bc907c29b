/*
 * Tests the search for the newest files in a log folder, and readers that report the latest record
 * or its time. Because names are kept between calls, several tests follow one pattern: ask once so
 * that the folder is known, change it from outside, ask again and compare with what is on disk.
 * The others cover sort order and readers running beside a writer. Files get fixed modification
 * times, so the expected order does not depend on how fast a test runs.
 */
#include "operator/log_folders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "foundation/values.h"
#include "operator/ai_summary.h"
#include "operator/assistant_evidence.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {
namespace fs = std::filesystem;

// The conversion goes through system_clock because the file clock may count from another epoch;
// using the raw number there could give a wrong date.
void set_time(const fs::path& path, double epoch) {
  const auto sys = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(epoch)));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

void put(const fs::path& path, double epoch, const std::string& text = "{}") {
  testing::write_text(path, text);
  // The write stamps the file with the current time, so the fixed time has to be set afterwards.
  set_time(path, epoch);
}

bool any_file(const fs::path&) { return true; }

// The names of the newest files, newest first, relative to `root`.
std::vector<std::string> names(const fs::path& root, const NewestFiles& found) {
  std::vector<std::string> out;
  for (const LoggedFile& file : found.files) out.push_back(fs::relative(file.path, root).generic_string());
  return out;
}

TEST(LogFolders, NewestFirstByTimeThenName) {
  testing::TempDir dir;
  const fs::path logs = dir / "logs";
  put(logs / "a.txt", 1767000100);
  put(logs / "b.txt", 1767000300);
  put(logs / "c.txt", 1767000300);
  put(logs / "d.json", 1767000400);
  put(logs / "sub/e.txt", 1767000500);
  const auto txt = [](const fs::path& name) { return name.extension() == ".txt"; };
  // b and c share a time, and the tie goes to the later name, so c comes first. d.json is newer
  // but filtered out, and sub/e.txt appears only when subfolders are included.
  EXPECT_EQ(names(logs, newest_files(logs, false, txt)), (std::vector<std::string>{"c.txt", "b.txt", "a.txt"}));
  EXPECT_EQ(names(logs, newest_files(logs, true, txt, 2)), (std::vector<std::string>{"sub/e.txt", "c.txt"}));
  const NewestFiles missing = newest_files(dir / "none", true, any_file);
  EXPECT_FALSE(missing.found);
  EXPECT_TRUE(missing.files.empty());
  const NewestFiles newest = newest_files(logs, true, any_file, 1);
  ASSERT_EQ(newest.files.size(), 1u);
  EXPECT_NEAR(newest.files.front().modified(), 1767000500, 1e-3);
}

// What a reader finds after someone else changed the folder since its last
// look: the kept names must not answer for the folder as it was.
TEST(LogFolders, ForeignChangesShowOnTheNextCall) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&) {}, {"sub/c.txt", "b.txt", "a.txt"}},
      {"a newer file written", [](const fs::path& l) { put(l / "n.txt", 1767000900); },
       {"n.txt", "sub/c.txt", "b.txt", "a.txt"}},
      {"an older file written", [](const fs::path& l) { put(l / "0.txt", 1766000000); },
       {"sub/c.txt", "b.txt", "a.txt", "0.txt"}},
      {"a file removed", [](const fs::path& l) { fs::remove(l / "b.txt"); }, {"sub/c.txt", "a.txt"}},
      {"a file in a subfolder removed", [](const fs::path& l) { fs::remove(l / "sub/c.txt"); }, {"b.txt", "a.txt"}},
      {"a file's time set later", [](const fs::path& l) { set_time(l / "a.txt", 1767000800); },
       {"a.txt", "sub/c.txt", "b.txt"}},
      {"a file replaced through a rename",
       [](const fs::path& l) {
         // A rename keeps the time of the moved file. The new b.txt is therefore at 1767000050,
         // older than a.txt at 1767000100, and drops to the end although it was just put there.
         put(l / "tmp.part", 1767000050);
         fs::rename(l / "tmp.part", l / "b.txt");
       },
       {"sub/c.txt", "a.txt", "b.txt"}},
      {"a new subfolder", [](const fs::path& l) { put(l / "late/d.txt", 1767000700); },
       {"late/d.txt", "sub/c.txt", "b.txt", "a.txt"}},
      {"a subfolder removed", [](const fs::path& l) { fs::remove_all(l / "sub"); }, {"b.txt", "a.txt"}},
      {"the folder removed", [](const fs::path& l) { fs::remove_all(l); }, {}},
      {"the folder replaced",
       [](const fs::path& l) {
         fs::remove_all(l);
         put(l / "z.txt", 1767000000);
       },
       {"z.txt"}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path logs = dir / "logs";
    put(logs / "a.txt", 1767000100);
    put(logs / "b.txt", 1767000200);
    put(logs / "sub/c.txt", 1767000300);
    // This first call makes the names known before the change; without it the second call would
    // simply read the folder for the first time.
    ASSERT_EQ(names(logs, newest_files(logs, true, any_file)),
              (std::vector<std::string>{"sub/c.txt", "b.txt", "a.txt"}))
        << c.name;
    c.change(logs);
    EXPECT_EQ(names(logs, newest_files(logs, true, any_file)), c.expected) << c.name;
  }
}

TEST(LogFolders, AnUnchangedFolderIsNotListedAgain) {
  testing::TempDir dir;
  const fs::path logs = dir / "logs";
  for (int i = 0; i < 50; ++i) put(logs / (std::to_string(1000 + i) + ".txt"), 1767000000 + i);
  newest_files(logs, false, any_file, 5);
  // The counter is compared with this reading rather than with zero, as earlier calls may have
  // raised it. Neither the repeated call nor the added file may raise it further.
  const std::size_t listed = log_folder_listings();
  EXPECT_EQ(newest_files(logs, false, any_file, 5).files.size(), 5u);
  put(logs / "2000.txt", 1767009000);
  const NewestFiles after = newest_files(logs, false, any_file, 1);
  ASSERT_EQ(after.files.size(), 1u);
  EXPECT_EQ(after.files.front().path.filename(), "2000.txt");
  EXPECT_EQ(log_folder_listings(), listed) << "a reported change is applied without reading every name";
}

// The card time and the assistant's newest record follow files someone else
// adds or removes between two calls.
TEST(LogFolders, ReadersFollowForeignChanges) {
  testing::TempDir dir;
  const fs::path role = dir / "root/ai1";
  // 1767225600 is 2026-01-01 08:00 in Beijing, matching the file name; the second record is 3600
  // seconds later, at 09:00.
  put(role / "20260101_080000_000000.txt", 1767225600, R"({"summary": "first"})");
  EXPECT_EQ(newest_record_below(role)["record"]["summary"], "first");
  const Json first_time = latest_file_time(role);
  ASSERT_TRUE(first_time.is_string());

  put(role / "20260101_090000_000000.txt", 1767229200, R"({"summary": "second"})");
  EXPECT_EQ(latest_mode_logs(dir / "root")["ai1"]["record"]["summary"], "second");
  const Json second_time = latest_file_time(role);
  ASSERT_TRUE(second_time.is_string());
  EXPECT_NEAR(*foundation::parse_iso_time(second_time.get<std::string>()), 1767229200, 1.0);

  fs::remove(role / "20260101_090000_000000.txt");
  EXPECT_EQ(newest_record_below(role)["file_name"], "20260101_080000_000000.txt");
  // With the newer file gone the answer must go back to the older one, not stay at the latest time
  // ever seen.
  EXPECT_EQ(latest_file_time(role), first_time);
  fs::remove(role / "20260101_080000_000000.txt");
  EXPECT_TRUE(newest_record_below(role).is_null());
  EXPECT_TRUE(latest_file_time(role).is_null());
}

// Readers on several threads while a writer adds and removes files: every
// answer is one of the files that were there.
TEST(LogFolders, ReadersOnSeveralThreads) {
  testing::TempDir dir;
  const fs::path logs = dir / "logs";
  put(logs / "keep.txt", 1767000000);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const NewestFiles found = newest_files(logs, true, any_file, 2);
        // keep.txt is there from before the threads start until after they end, so an empty answer
        // is wrong at every moment. Errors are counted in an atomic and checked once after the
        // join.
        if (found.files.empty()) ++wrong;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    put(logs / ("w" + std::to_string(i) + ".txt"), 1767000100 + i);
    if (i > 0) fs::remove(logs / ("w" + std::to_string(i - 1) + ".txt"));
  }
  done = true;
  // The threads hold references to locals of this test, so they are joined before it reads the
  // count or returns.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(names(logs, newest_files(logs, true, any_file)), (std::vector<std::string>{"w199.txt", "keep.txt"}));
}

}  // namespace
}  // namespace qv::operator_ui
