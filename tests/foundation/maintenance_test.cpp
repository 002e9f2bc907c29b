#include "foundation/maintenance.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "foundation/clock.h"
#include "foundation/record_log.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;
using qv::testing::write_text;

constexpr std::uintmax_t kMiB = 1048576;

class Prune : public ::testing::Test {
 protected:
  Prune()
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(warnings_)),
        logger_("prune-test", sink_) {
    sink_->set_pattern("%v");
  }

  // A file last modified `age_days` before the manual clock's now.
  fs::path file(const std::string& name, double age_days, std::uintmax_t size = 10) {
    fs::path path = dir_ / name;
    write_text(path, "x");
    fs::resize_file(path, size);  // sparse: large sizes cost no disk
    auto when = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(clock_.now() - age_days * 86400)));
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
    return path;
  }

  void prune(int retention_days, int max_total_mb) {
    prune_files(dir_.path(), retention_days, max_total_mb, logger_, clock_);
  }

  TempDir dir_;
  ManualClock clock_;
  std::ostringstream warnings_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::logger logger_;
};

TEST_F(Prune, ByAgeWithAtLeastOneDay) {
  fs::path fresh = file("ai1/fresh.txt", 0.5);
  fs::path two_days = file("ai1/deep/two_days.txt", 2);
  fs::path old = file("old.txt", 20);
  prune(14, 512);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(two_days));
  EXPECT_FALSE(fs::exists(old));

  prune(0, 512);  // the minimum retention is one day
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(two_days));
  EXPECT_TRUE(fs::is_directory(dir_ / "ai1/deep"));  // folders stay
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(Prune, BySizeOldestFirstWithAtLeast32MiB) {
  fs::path oldest = file("a.bin", 0.3, 12 * kMiB);
  fs::path middle = file("sub/b.bin", 0.2, 12 * kMiB);
  fs::path newest = file("c.bin", 0.1, 12 * kMiB);
  prune(14, 10);  // 10 MiB asked, 32 MiB used
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(middle));
  EXPECT_TRUE(fs::exists(newest));

  // Even the newest goes when it alone exceeds the limit.
  fs::path huge = file("huge.bin", 0.0, 40 * kMiB);
  prune(14, 32);
  EXPECT_FALSE(fs::exists(middle));
  EXPECT_FALSE(fs::exists(newest));
  EXPECT_FALSE(fs::exists(huge));
}

// A backlog of months goes over several calls, a bounded batch each, oldest first.
TEST_F(Prune, ABacklogGoesInBatchesOldestFirst) {
  const std::size_t backlog = 2 * kPruneBatchFiles + kPruneBatchFiles / 2;
  std::vector<fs::path> old;  // oldest first
  for (std::size_t i = 0; i < backlog; ++i) {
    old.push_back(file(fmt::format("ai1/{:05d}.json", i), 400.0 - 0.1 * static_cast<double>(i)));
  }
  const fs::path fresh = file("ai1/fresh.json", 0.5);
  auto gone = [&] {
    std::size_t n = 0;
    while (n < old.size() && !fs::exists(old[n])) ++n;
    for (std::size_t k = n; k < old.size(); ++k) EXPECT_TRUE(fs::exists(old[k])) << old[k];
    return n;
  };
  prune(14, 512);
  EXPECT_EQ(gone(), kPruneBatchFiles);
  prune(14, 512);
  EXPECT_EQ(gone(), 2 * kPruneBatchFiles);
  prune(14, 512);
  EXPECT_EQ(gone(), backlog);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(warnings_.str(), "");
}

// Removals by age and by size share one call's batch.
TEST_F(Prune, AgeAndSizeShareTheBatch) {
  const fs::path expired = file("expired.txt", 30);
  std::vector<fs::path> big;
  for (int i = 0; i < 5; ++i) big.push_back(file(fmt::format("big{}.bin", i), 0.5 - 0.1 * i, 12 * kMiB));
  // 60 MiB against 32: the three oldest big files must go, after the expired one.
  prune_files(dir_.path(), 14, 32, logger_, clock_, 2);
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_FALSE(fs::exists(big[0]));
  EXPECT_TRUE(fs::exists(big[1]));
  prune_files(dir_.path(), 14, 32, logger_, clock_, 2);
  EXPECT_FALSE(fs::exists(big[1]));
  EXPECT_FALSE(fs::exists(big[2]));
  EXPECT_TRUE(fs::exists(big[3]));
  EXPECT_TRUE(fs::exists(big[4]));
}

// A file appended to since its folder was last listed is judged by its own
// time, and the pruner's removals keep the listing right for the next call.
TEST_F(Prune, JudgesAFileByItsTimeNowAndKeepsTheListingRight) {
  const fs::path appended = file("journal/today.jsonl", 30);
  const fs::path old = file("journal/old.txt", 30);
  const fs::path young = file("journal/young.txt", 1);
  auto when = std::chrono::system_clock::now() - std::chrono::hours(1);
  fs::last_write_time(dir_ / "journal", std::chrono::file_clock::from_sys(when));
  prune(60, 32);  // lists the folder; nothing is old enough yet
  ASSERT_TRUE(fs::exists(old));
  {
    std::ofstream out(appended, std::ios::app);
    out << "one more line\n";
  }
  prune(14, 32);
  EXPECT_TRUE(fs::exists(appended));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  bool listed = true;
  std::vector<std::string> names;
  with_folder_entries(
      dir_ / "journal",
      [&](const FolderEntries& entries) {
        for (const auto& [name, file] : entries.files) names.push_back(name);
      },
      &listed);
  EXPECT_FALSE(listed) << "the pruner's own removal keeps the listing";
  EXPECT_EQ(names, (std::vector<std::string>{"today.jsonl", "young.txt"}));
  EXPECT_EQ(warnings_.str(), "");
}

// Sets a file's (or a link's own) modification time `age_s` seconds of real
// time back.
void age_by(const fs::path& path, double age_s) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(std::time(nullptr) - static_cast<time_t>(age_s));
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Each record is written once under its own time, so the temporary of a
// writer killed before its link or rename is never taken up by a later write:
// the pruner, which every engine runs on its first pass, removes it once it is
// a minute old, and touches nothing else.
TEST_F(Prune, RemovesTheTemporariesOfKilledWritersAndNothingElse) {
  const pid_t dead = qv::testing::ended_pid();
  const pid_t alive = ::getpid();
  const std::string hex16 = "0123456789abcdef", hex32 = hex16 + hex16;
  enum Kind { file, folder, link };
  const struct {
    std::string name;
    double age_s;
    Kind kind;
    bool removed;
  } cases[] = {
      // The record writer's form, the atomic writer's (intraday focus), the
      // bridge mailbox's and the trader runtime's.
      {fmt::format("ai1/.20260310_120000_000000.{}.3.{}.tmp", dead, hex16), 3600, file, true},
      {fmt::format("intraday_focus/.2026-03-10.txt.{}.4.0badc0de.tmp", dead), 3600, file, true},
      {fmt::format("orders/.20260310_120001_000000.{}.4242.{}.tmp", dead, hex32), 120, file, true},
      {fmt::format(".state.json.13887284331915237301.{}.tmp", hex32), 3600, file, true},
      // A writer that may still rename its temporary: less than a minute
      // untouched, or a pid that is alive (this process).
      {fmt::format("ai1/.20260310_120002_000000.{}.5.{}.tmp", dead, hex16), 10, file, false},
      {fmt::format("ai1/.20260310_120003_000000.{}.6.{}.tmp", alive, hex16), 3600, file, false},
      {fmt::format(".state.json.77.{}.tmp", hex32), 10, file, false},
      // Names that merely look like ours, and what is no file.
      {fmt::format("ai1/.notes.txt.{}.3.0123456789ab.tmp", dead), 3600, file, false},
      {fmt::format("ai1/.notes.txt.{}.3.0123456789ABCDEF.tmp", dead), 3600, file, false},
      {fmt::format("ai1/.{}.3.{}.tmp", dead, hex16), 3600, file, false},
      // (The ladder's form has no dot: it lies beside its state file, whose next save takes it.)
      {fmt::format("ai1/20260310_120004_000000.{}.tmp", hex32), 3600, file, false},
      {"ai1/.notes.tmp", 3600, file, false},
      {"ai1/notes.tmp", 3600, file, false},
      {fmt::format("ai1/.x.{}.3.{}.tmp.bak", dead, hex16), 3600, file, false},
      {fmt::format("ai2/.20260310_120005_000000.{}.3.{}.tmp", dead, hex16), 3600, folder, false},
      {fmt::format("ai2/.20260310_120006_000000.{}.3.{}.tmp", dead, hex16), 3600, link, false},
      // The records themselves.
      {"ai1/20260310_120000_000000.txt", 3600, file, false},
      {"ai2/target.txt", 3600, file, false},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / c.name;
    if (c.kind == folder) {
      fs::create_directories(path);
    } else if (c.kind == link) {
      fs::create_directories(path.parent_path());
      fs::create_symlink("target.txt", path);
    } else {
      write_text(path, "half a record");
    }
    age_by(path, c.age_s);
  }
  prune(14, 512);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::symlink_status(dir_ / c.name).type() == fs::file_type::not_found, c.removed) << c.name;
  }
  EXPECT_EQ(warnings_.str(), "");
}

// A backlog of temporaries goes in batches too, oldest first, and takes its
// share of the batch from the old records.
TEST_F(Prune, ABacklogOfTemporariesSharesTheBatch) {
  const pid_t dead = qv::testing::ended_pid();
  std::vector<fs::path> temporaries;  // oldest first
  for (int i = 0; i < 5; ++i) {
    temporaries.push_back(dir_ / fmt::format("ai1/.20260310_12000{}_000000.{}.{}.0123456789abcdef.tmp", i, dead, i));
    write_text(temporaries.back(), "x");
    age_by(temporaries.back(), 3600 - i);
  }
  const fs::path expired = file("ai1/expired.txt", 30);
  auto left = [&] {
    std::size_t n = 0;
    for (const fs::path& p : temporaries) n += fs::exists(p);
    return n;
  };
  prune_files(dir_.path(), 14, 512, logger_, clock_, 2);
  EXPECT_EQ(left(), 3u);
  EXPECT_FALSE(fs::exists(temporaries[0]));
  EXPECT_FALSE(fs::exists(temporaries[1]));
  EXPECT_TRUE(fs::exists(expired));
  prune_files(dir_.path(), 14, 512, logger_, clock_, 2);
  prune_files(dir_.path(), 14, 512, logger_, clock_, 2);
  EXPECT_EQ(left(), 0u);
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(Prune, MissingFolderAndUnlistableFolder) {
  prune_files(dir_ / "absent", 1, 32, logger_, clock_);
  EXPECT_EQ(warnings_.str(), "");
  write_text(dir_ / "not_a_folder", "x");
  prune_files(dir_ / "not_a_folder", 1, 32, logger_, clock_);
  EXPECT_EQ(warnings_.str(),
            "Could not enumerate history directory " + (dir_ / "not_a_folder").string() + "\n");
}

// Makes a file that cannot be deleted: a read-only folder for a normal user, the
// immutable flag for root. False when the file system offers neither.
bool make_undeletable(const fs::path& path, bool on) {
  if (geteuid() != 0) {
    fs::permissions(path.parent_path(), on ? fs::perms(0555) : fs::perms(0755));
    return true;
  }
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

TEST_F(Prune, UndeletableFilesAreWarnedAndSkipped) {
  fs::path stuck_old = file("locked/old.txt", 30);
  fs::path stuck_big = file("locked/big.bin", 0.5, 40 * kMiB);
  fs::path other = file("free/other.bin", 0.4, 1 * kMiB);
  if (!make_undeletable(stuck_old, true) || !make_undeletable(stuck_big, true)) {
    GTEST_SKIP() << "this file system cannot make a file undeletable";
  }
  prune(14, 32);
  make_undeletable(stuck_old, false);
  make_undeletable(stuck_big, false);
  EXPECT_TRUE(fs::exists(stuck_old));
  EXPECT_TRUE(fs::exists(stuck_big));
  // The stuck files still count towards the total, so the free file goes too.
  EXPECT_FALSE(fs::exists(other));
  const std::string text = warnings_.str();
  EXPECT_NE(text.find("Could not prune old file " + stuck_old.string()), std::string::npos) << text;
  EXPECT_NE(text.find("Could not prune oversized history file " + stuck_big.string()),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace qv::foundation
