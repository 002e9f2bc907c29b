#include "foundation/atomic_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {
namespace fs = std::filesystem;
using qv::testing::ended_pid;
using qv::testing::read_text;
using qv::testing::TempDir;
using qv::testing::write_text;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

int mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "deep/er/state.json";
  write_json_atomic(target, Json::object({{"名称", "黄金"}, {"price", 2650.0}}));
  EXPECT_EQ(read_text(target), "{\n  \"名称\": \"黄金\",\n  \"price\": 2650.0\n}");
  write_file_atomic(target, std::string("new\0bytes", 9));
  EXPECT_EQ(read_file_bytes(target), std::string("new\0bytes", 9));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicFile, FixedTemporaryNameReplacesAStaleOne) {
  TempDir dir;
  write_text(dir / "command.json.tmp", "half a command from a cut-off write");
  fs::permissions(dir / "command.json.tmp", fs::perms(0666));
  AtomicWriteOptions options;
  options.temp_name = "command.json.tmp";
  options.mode = fs::perms(0600);
  write_file_atomic(dir / "command.json", "{}", options);
  EXPECT_EQ(read_text(dir / "command.json"), "{}");
  EXPECT_EQ(mode_of(dir / "command.json"), 0600);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"command.json"});
}

TEST(AtomicFile, TemporariesOfKilledWritersGoWithTheNextWrite) {
  TempDir dir;
  const pid_t dead = ended_pid();
  const pid_t alive = ::getpid();
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const struct {
    std::string name;
    bool old;  // untouched for an hour before the write
    bool removed;
  } cases[] = {
      // This writer's unique form, of a writer that is gone.
      {fmt::format(".state.json.{}.7.0badc0de.tmp", dead), true, true},
      {fmt::format(".state.json.{}.8.0badc0df.tmp", dead), true, true},
      // The record writer's: 16 hex digits.
      {fmt::format(".state.json.{}.9.0123456789abcdef.tmp", dead), true, true},
      // The bridge mailbox's form: pid, thread, 32 hex digits.
      {fmt::format(".state.json.{}.4242.{}.tmp", dead, hex32), true, true},
      // The trader's runtime form (thread hash, 32 hex) and the ladder's: no pid, age alone.
      {fmt::format(".state.json.13887284331915237301.{}.tmp", hex32), true, true},
      {fmt::format("state.json.{}.tmp", hex32), true, true},
      // Kept: a writer that is still alive (this process, or init) ...
      {fmt::format(".state.json.{}.1.12345678.tmp", alive), true, false},
      {".state.json.1.1.12345678.tmp", true, false},
      {fmt::format(".state.json.{}.4242.{}.tmp", alive, hex32), true, false},
      // ... a temporary still being written, whatever its form ...
      {fmt::format(".state.json.{}.9.0badc0e0.tmp", dead), false, false},
      {fmt::format(".state.json.77.{}.tmp", hex32), false, false},
      {fmt::format("state.json.{}.tmp", hex32.substr(0, 31) + "0"), false, false},
      // ... another target's, and names of another form.
      {fmt::format(".other.json.{}.1.12345678.tmp", dead), true, false},
      {fmt::format("other.json.{}.tmp", hex32), true, false},
      {fmt::format(".state.json.{}.x.12345678.tmp", dead), true, false},
      {fmt::format(".state.json.{}.9.0123456789ab.tmp", dead), true, false},
      {fmt::format(".state.json.{}.tmp", hex32), true, false},
      {fmt::format("state.json.{}.tmp", hex32.substr(1)), true, false},
      {fmt::format("state.json.{}.tmp", "0123456789ABCDEF0123456789ABCDEF"), true, false},
      {"state.json.tmp", true, false},
  };
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::vector<std::string> expected = {"state.json"};
  for (const auto& c : cases) {
    write_text(dir / c.name, "half a write");
    if (c.old) fs::last_write_time(dir / c.name, hour_ago);
    if (!c.removed) expected.push_back(c.name);
  }

  write_file_atomic(dir / "state.json", "{}");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(AtomicFile, ModeIsExactAndDefaultFollowsUmask) {
  TempDir dir;
  AtomicWriteOptions options;
  options.mode = fs::perms(0600);
  write_file_atomic(dir / "secret.json", "{}", options);
  EXPECT_EQ(mode_of(dir / "secret.json"), 0600);
  // Replacing a wider file gives the new file's mode, not the old one's.
  write_text(dir / "wide.json", "old");
  fs::permissions(dir / "wide.json", fs::perms(0644));
  write_file_atomic(dir / "wide.json", "new", options);
  EXPECT_EQ(mode_of(dir / "wide.json"), 0600);

  const mode_t mask = ::umask(022);
  ::umask(mask);
  write_file_atomic(dir / "plain.json", "{}");
  EXPECT_EQ(mode_of(dir / "plain.json"), 0666 & ~static_cast<int>(mask));
}

TEST(AtomicFile, FailureLeavesTargetUnchangedAndNoTemporary) {
  TempDir dir;
  // The target is an existing folder: rename fails, even for root.
  fs::create_directories(dir / "target.json/inner");
  try {
    write_file_atomic(dir / "target.json", "{}");
    ADD_FAILURE() << "wrote over a folder";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), EISDIR);
  }
  EXPECT_TRUE(fs::is_directory(dir / "target.json/inner"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target.json"});

  // A fixed temporary name that cannot be used: the old target stays as it was.
  write_text(dir / "keep.json", "old");
  fs::create_directories(dir / "busy.tmp/x");
  AtomicWriteOptions fixed;
  fixed.temp_name = "busy.tmp";
  EXPECT_THROW(write_file_atomic(dir / "keep.json", "new", fixed), OsError);
  EXPECT_EQ(read_text(dir / "keep.json"), "old");

  // No parents made when asked not to.
  AtomicWriteOptions no_parents;
  no_parents.create_parents = false;
  try {
    write_file_atomic(dir / "missing/x.json", "{}", no_parents);
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_TRUE(e.not_found());
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(AtomicFile, ConcurrentWritersNeverShareATemporary) {
  TempDir dir;
  const fs::path target = dir / "shared.json";
  constexpr int kWriters = 4, kWrites = 25;
  constexpr std::size_t kSize = 64 * 1024;
  write_file_atomic(target, std::string(kSize, 'a'));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string bytes = read_file_bytes(target);
      // A whole version is kSize copies of one letter.
      if (bytes.size() != kSize || bytes.find_first_not_of(bytes[0]) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        write_file_atomic(target, std::string(kSize, static_cast<char>('b' + w)));
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  const std::string last = read_file_bytes(target);
  EXPECT_EQ(last.size(), kSize);
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
}

TEST(AtomicFile, ReadErrorsKeepErrno) {
  TempDir dir;
  fs::create_directories(dir / "folder");
  const std::pair<fs::path, int> cases[] = {{dir / "absent.json", ENOENT},
                                            {dir / "folder", EISDIR}};
  for (const auto& [path, expected] : cases) {
    try {
      read_file_bytes(path);
      ADD_FAILURE() << path;
    } catch (const OsError& e) {
      EXPECT_EQ(e.error_number(), expected) << path;
    }
  }
}

TEST(AtomicFile, SetAsideGetsAUtcStampAndAFreeName) {
  TempDir dir;
  const double now = 1767268800.75;  // 2026-01-01 12:00:00.75 UTC
  std::vector<fs::path> moved;
  for (const char* content : {"{bad", "{worse", "{worst"}) {
    write_text(dir / "state.json", content);
    moved.push_back(set_aside_unreadable(dir / "state.json", now));
    EXPECT_FALSE(fs::exists(dir / "state.json"));
  }
  EXPECT_EQ(moved[0], dir / "state.json.corrupt-20260101_120000");
  EXPECT_EQ(moved[1], dir / "state.json.corrupt-20260101_120000-1");
  EXPECT_EQ(moved[2], dir / "state.json.corrupt-20260101_120000-2");
  EXPECT_EQ(read_text(moved[0]), "{bad");
  EXPECT_EQ(read_text(moved[2]), "{worst");
  try {
    set_aside_unreadable(dir / "state.json", now);
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_TRUE(e.not_found());
  }
}

// A state file saved on every pass reaches the disk only when it changed, or
// when someone else replaced or removed it since.
TEST(ChangedBytesWriter, WritesOnlyChangedBytesOrAFileTouchedByOthers) {
  TempDir dir;
  const fs::path file = dir / "runtime.json";
  ChangedBytesWriter writer;
  ASSERT_TRUE(writer.write(file, "{\"a\": 1}"));
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto first = inode();
  EXPECT_FALSE(writer.write(file, "{\"a\": 1}"));
  EXPECT_EQ(inode(), first);
  EXPECT_TRUE(writer.write(file, "{\"a\": 2}"));
  EXPECT_EQ(read_text(file), "{\"a\": 2}");

  qv::testing::write_text(file, "{\"someone\": \"else\"}");
  EXPECT_TRUE(writer.write(file, "{\"a\": 2}"));
  EXPECT_EQ(read_text(file), "{\"a\": 2}");
  fs::remove(file);
  EXPECT_TRUE(writer.write(file, "{\"a\": 2}"));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(writer.write(dir / "other.json", "{\"a\": 2}"));
  writer.forget();
  EXPECT_TRUE(writer.write(dir / "other.json", "{\"a\": 2}"));
}

}  // namespace
}  // namespace qv::foundation
