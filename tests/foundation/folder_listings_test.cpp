#include "foundation/folder_listings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/record_log.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {
namespace fs = std::filesystem;
using qv::testing::TempDir;
using qv::testing::write_text;

void set_time(const fs::path& path, double epoch) {
  const auto sys = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(epoch)));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

// The folder's last change a while ago, as between two passes of a loop.
void settle(const fs::path& folder) { set_time(folder, static_cast<double>(std::time(nullptr) - 100)); }

// Sets the folder's modification time back to what a stamp shows.
bool restore_time(const fs::path& folder, const FileStamp& stamp) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(stamp.modified_ns / 1000000000LL);
  times[0].tv_nsec = static_cast<long>(stamp.modified_ns % 1000000000LL);
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, folder.c_str(), times, 0) == 0;
}

// Name -> modification time, as kept; `listed` whether the call listed the folder.
std::map<std::string, std::int64_t> kept_times(const fs::path& folder, FolderChanges changes,
                                               bool* listed = nullptr) {
  std::map<std::string, std::int64_t> times;
  const bool opened = with_folder_entries(
      folder,
      [&](const FolderEntries& entries) {
        for (const auto& [name, file] : entries.files) times[name] = file.stamp.modified_ns;
      },
      listed, changes);
  EXPECT_TRUE(opened) << folder;
  return times;
}

std::map<std::string, std::int64_t> fresh_times(const fs::path& folder) {
  std::map<std::string, std::int64_t> times;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) times[entry.path().filename().string()] = file_stamp(entry.path())->modified_ns;
  }
  return times;
}

// A listing kept for a reader of the folder's stamp does not know of an edit
// in place; a reader that asks for the kernel's reports must not be answered
// from it, and once asked the folder stays followed for every reader.
TEST(FolderListings, AskingForReportsListsAfreshAndKeepsFollowing) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  write_text(logs / "a.txt", "a");
  write_text(logs / "b.txt", "b");
  set_time(logs / "a.txt", 1767000100);
  set_time(logs / "b.txt", 1767000200);
  settle(logs);
  kept_times(logs, FolderChanges::by_stamp);
  set_time(logs / "a.txt", 1767000300);  // the folder's stamp stays as it was
  ASSERT_NE(kept_times(logs, FolderChanges::by_stamp), fresh_times(logs)) << "the edit shows without a report";

  EXPECT_EQ(kept_times(logs, FolderChanges::reported), fresh_times(logs));
  set_time(logs / "b.txt", 1767000400);
  bool listed = true;
  EXPECT_EQ(kept_times(logs, FolderChanges::by_stamp, &listed), fresh_times(logs));
  EXPECT_FALSE(listed) << "the reported name is examined, the folder not listed again";
}

// In a followed folder every change, ours or anyone else's, comes through the
// reports: even one the folder's stamp hides is seen at once, without a listing.
TEST(FolderListings, AFollowedFolderSeesEveryChangeWithoutAListing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"our record", [](const fs::path& l) { write_record_file(l, "20260310_120000_000000", "{}"); }},
      {"our removal",
       [](const fs::path& l) {
         std::error_code ec;
         ASSERT_TRUE(remove_record_file(l / "a.txt", ec));
       }},
      {"a file of someone else", [](const fs::path& l) { write_text(l / "c.txt", "c"); }},
      {"someone else's file behind our record",
       [](const fs::path& l) {
         write_record_file(l, "20260310_120000_000000", "{}");
         const auto own = file_stamp(l);
         write_text(l / "c.txt", "c");
         ASSERT_TRUE(own && restore_time(l, *own));
       }},
      {"someone else's edit in place", [](const fs::path& l) { set_time(l / "b.txt", 1767000900); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path logs = dir / "logs";
    write_text(logs / "a.txt", "a");
    write_text(logs / "b.txt", "b");
    settle(logs);
    kept_times(logs, FolderChanges::reported);
    c.change(logs);
    bool listed = true;
    EXPECT_EQ(kept_times(logs, FolderChanges::by_stamp, &listed), fresh_times(logs));
    EXPECT_FALSE(listed);
  }
}

// Options for one test, set back to the defaults at its end.
class TestOptions {
 public:
  explicit TestOptions(const FolderListingsTestOptions& options) { set_folder_listings_test_options(options); }
  ~TestOptions() { set_folder_listings_test_options({}); }
  TestOptions(const TestOptions&) = delete;
  TestOptions& operator=(const TestOptions&) = delete;
};

// Someone else's file written while our writer changes the folder shows in
// the folder's stamp only as part of our change: the next read must see it all
// the same, with the kernel's reports or without them, and whatever the wall
// clock says.
TEST(FolderListings, AFileOfSomeoneElseWrittenDuringOurChangeIsSeenNext) {
  struct Case {
    const char* name;
    bool reports;
    bool settled;       // the folder's last change before the listing lies a while back
    double wall_step;   // seconds the wall clock is set off real time
    bool listed;        // the next read lists the folder
  };
  const Case cases[] = {
      {"reported", true, true, 0, false},
      {"reported, the clock stepped back", true, true, -6, false},
      {"reported, a young listing", true, false, 0, true},
      {"no reports", false, true, 0, true},
      {"no reports, the clock stepped back", false, true, -6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(static_cast<double>(std::time(nullptr)) + c.wall_step);
    const TestOptions options({&clock, c.reports});
    TempDir dir;
    const fs::path logs = dir / "logs";
    write_text(logs / "a.txt", "a");
    if (c.settled) settle(logs);
    kept_times(logs, FolderChanges::by_stamp);
    {
      OwnFolderChange change(logs);
      write_text(logs / "ours.txt", "o");
      write_text(logs / "theirs.txt", "t");  // someone else's, meanwhile
      change.done();
    }
    bool listed = !c.listed;
    EXPECT_EQ(kept_times(logs, FolderChanges::by_stamp, &listed), fresh_times(logs));
    EXPECT_EQ(listed, c.listed);
  }
}

// With the wall clock stepped back every folder's stamp looks young: a listing
// is trusted once the keeper has seen the stamp for a second of monotonic
// time, not before, so a change within the stamp's tick is still seen.
TEST(FolderListings, OnAClockSteppedBackAStampSettlesOnceSeenForASecond) {
  ManualClock clock(static_cast<double>(std::time(nullptr)) - 3600);
  const TestOptions options({&clock, true});
  TempDir dir;
  const fs::path logs = dir / "logs";
  write_text(logs / "a.txt", "a");
  settle(logs);
  const auto stamp = file_stamp(logs);
  ASSERT_TRUE(stamp);
  struct Step {
    const char* name;
    std::function<void()> change;
    double later;  // seconds the clock moves on before the read
    bool listed;
  };
  const Step steps[] = {
      {"first read", [] {}, 0, true},
      {"a change the stamp does not show",
       [&] {
         write_text(logs / "b.txt", "b");
         ASSERT_TRUE(restore_time(logs, *stamp));
       },
       0, true},
      {"seen for half a second", [] {}, 0.5, true},
      {"seen for a second", [] {}, 0.6, true},
      {"settled", [] {}, 0, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    clock.advance(step.later);
    bool listed = !step.listed;
    EXPECT_EQ(kept_times(logs, FolderChanges::by_stamp, &listed), fresh_times(logs));
    EXPECT_EQ(listed, step.listed);
  }
}

// Each folder before its subfolders, those in name order; a folder that cannot
// be listed stops the walk unless it is to be passed over.
TEST(FolderListings, WalkOrderAndAFolderThatCannotBeListed) {
  TempDir dir;
  const fs::path root = dir / "root";
  for (const char* name : {"b/f.txt", "a/x/f.txt", "a/f.txt", "c/f.txt"}) write_text(root / name, "x");
  auto walk = [&](bool pass_over, std::vector<std::string>& seen) {
    seen.clear();
    return walk_folder_entries(
        root,
        [&](const fs::path& folder, const FolderEntries&) {
          seen.push_back(fs::relative(folder, root).generic_string());
        },
        FolderWalk{FolderChanges::by_stamp, pass_over});
  };
  std::vector<std::string> seen;
  EXPECT_TRUE(walk(false, seen));
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "a/x", "b", "c"}));

  // A subfolder gone while the root's listing still names it.
  settle(root);
  walk(false, seen);
  const auto stamp = file_stamp(root);
  ASSERT_TRUE(stamp);
  fs::remove_all(root / "b");
  ASSERT_TRUE(restore_time(root, *stamp));
  if (!(file_stamp(root) == stamp)) GTEST_SKIP() << "this file system's folder size shows every entry removed";
  EXPECT_FALSE(walk(false, seen));
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "a/x"}));
  EXPECT_FALSE(walk(true, seen));
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "a/x", "c"}));
}

// Readers of both kinds on several threads while our writer adds and removes
// records and someone else adds files: every answer holds the file that stays,
// and the last one equals a fresh listing.
TEST(FolderListings, ReadersAndWritersOnSeveralThreads) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  write_text(logs / "keep.txt", "k");
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (FolderChanges changes : {FolderChanges::by_stamp, FolderChanges::reported, FolderChanges::by_stamp}) {
    threads.emplace_back([&, changes] {
      while (!done.load()) {
        bool kept = false;
        with_folder_entries(
            logs, [&](const FolderEntries& entries) { kept = entries.files.count("keep.txt") == 1; }, nullptr,
            changes);
        if (!kept) ++wrong;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) write_text(logs / ("other" + std::to_string(i) + ".txt"), "o");
  });
  std::error_code ec;
  fs::path previous;
  for (int i = 0; i < 100; ++i) {
    const fs::path written = write_record_file(logs, "r" + std::to_string(i), "{}");
    if (!previous.empty()) {
      EXPECT_TRUE(remove_record_file(previous, ec));
    }
    previous = written;
  }
  threads.back().join();
  threads.pop_back();
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(kept_times(logs, FolderChanges::reported), fresh_times(logs));
  EXPECT_EQ(kept_times(logs, FolderChanges::by_stamp).size(), 102u);
}

}  // namespace
}  // namespace qv::foundation
