/*
 * Starts, finds and stops real processes through the POSIX process control, using small shell
 * scripts in a temporary folder as the programs. The scripts report what they see by writing
 * files, which the tests poll for, since a started program runs on its own. The rate limit follows
 * a manual clock, so it is tested without waiting in real time.
 */
#include "foundation/process_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "foundation/errors.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {
namespace fs = std::filesystem;
using qv::testing::read_text;
using qv::testing::TempDir;
using qv::testing::write_text;

void make_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Polls about every millisecond, for five seconds or more in total. The last call catches a
// condition that became true during the final sleep.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST(ProcessControl, MissingProgramIsFileNotFoundAndStartsNothing) {
  TempDir dir;
  ManualClock clock;
  PosixProcessControl control(clock);
  // The empty path must fail in the same way as a path with no file behind it.
  for (const fs::path& program : {dir / "terminal64.exe", fs::path()}) {
    try {
      control.start(program);
      FAIL() << "started " << program;
    } catch (const OsError& e) {
      EXPECT_TRUE(e.not_found()) << e.what();
    }
  }
}

TEST(ProcessControl, StartsDetachedFromItsFolderAndIsRateLimited) {
  TempDir dir;
  fs::create_directories(dir / "MT5");
  const fs::path program = dir / "MT5" / "terminal.sh";
  // The program reports its folder, whether it leads its own session, and waits.
  make_script(program,
              "pwd > started.txt\n"
              "ps -o sid= -p $$ | tr -d ' ' > sid.txt\n"
              "echo $$ > pid.txt\n"
              "exec sleep 30\n");
  ManualClock clock;
  PosixProcessControl control(clock, PosixProcessOptions{20.0, "wine"});
  ASSERT_TRUE(control.start(program));
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "MT5" / "pid.txt") && !read_text(dir / "MT5" / "pid.txt").empty(); }));
  // No existence check is needed here: the script writes this file before pid.txt, which the
  // previous line has waited for.
  ASSERT_TRUE(wait_for([&] { return !read_text(dir / "MT5" / "started.txt").empty(); }));
  std::string folder = read_text(dir / "MT5" / "started.txt");
  // Drops the line break that pwd adds. If the text were nothing but line breaks, npos + 1 would
  // wrap to 0 and clear it all.
  folder.erase(folder.find_last_not_of('\n') + 1);
  // The temporary folder may be reached through a symlink, so the reported folder is compared with
  // the resolved path.
  EXPECT_EQ(fs::path(folder), fs::canonical(dir / "MT5"));
  const int pid = std::stoi(read_text(dir / "MT5" / "pid.txt"));
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "MT5" / "sid.txt") && !read_text(dir / "MT5" / "sid.txt").empty(); }));
  // A different session id shows that the program was detached from the session the tests run in.
  EXPECT_NE(std::stoi(read_text(dir / "MT5" / "sid.txt")), ::getsid(0)) << "still in our session";
  EXPECT_TRUE(control.is_running(program));

  // The manual clock has not moved since the first start, so no time has passed and start must
  // return false without throwing.
  EXPECT_FALSE(control.start(program)) << "a second start inside the rate limit";
  clock.advance(21.0);
  EXPECT_EQ(control.stop(program), 1);
  // A stopped process can take a moment to disappear, hence the polling.
  EXPECT_TRUE(wait_for([&] { return !control.is_running(program); }));
}

TEST(ProcessControl, WindowsProgramStartsThroughWine) {
  TempDir dir;
  const fs::path wine = dir / "fake-wine";
  make_script(wine, "printf '%s' \"$1\" > \"" + (dir / "wine-args.txt").string() + "\"\n");
  // The upper-case extension checks that a Windows program is recognised whatever the case of its
  // suffix.
  const fs::path program = dir / "terminal64.EXE";
  write_text(program, "not a linux program");
  ManualClock clock;
  PosixProcessControl control(clock, PosixProcessOptions{20.0, wine.string()});
  ASSERT_TRUE(control.start(program));
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "wine-args.txt"); }));
  EXPECT_EQ(read_text(dir / "wine-args.txt"), fs::absolute(program).string());
}

TEST(ProcessControl, ProgramThatCannotRunIsAnError) {
  TempDir dir;
  const fs::path program = dir / "terminal";
  write_text(program, "no execute bit");
  ManualClock clock;
  PosixProcessControl control(clock);
  try {
    // The file exists, so the failure must be told apart from a missing program: start has to
    // report the refused execution to its caller as a permission error.
    control.start(program);
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_TRUE(e.permission_denied()) << e.what();
  }
  EXPECT_FALSE(control.is_running(program));
}

}  // namespace
}  // namespace qv::foundation
