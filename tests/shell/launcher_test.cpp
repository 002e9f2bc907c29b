/*
 * Runs the built program and a small single-instance probe as child processes and checks their
 * exit codes and printed text. Each run gets its folders from a temp directory through environment
 * variables, so the tests share nothing with the user's own data. The single-instance tests talk
 * to a long-running probe over a pipe, where each line it prints marks a step that the test waits
 * for. Only the data root test stays in the process, calling the path choice directly with a
 * platform of fixed folders.
 */
#include "shell/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "foundation/json.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// The built program, run as a user would.
struct RunResult {
  // Holds the exit code, or -1 when the command could not be started or was ended by a signal.
  int status;
  std::string output;
};

// Hands the command to the shell and blocks until its output ends. Callers quote paths themselves,
// since the shell splits the string, and in a chain such as "cd x && prog" the stderr redirect
// covers the last command only.
RunResult run(const std::string& command) {
  RunResult result{-1, ""};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  // pclose gives a wait status, not an exit code: on Linux an exit with 1 arrives here as 256, and
  // WEXITSTATUS turns it back into 1.
  int raw = pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

// A data root, a runtime folder for the lock and a key folder of the test's own.
std::string private_env(const TempDir& dir, const fs::path& data_root) {
  // No display either, so a start reports and ends instead of opening the window.
  return "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM QUORVANTIS_DATA_ROOT='" +
         data_root.string() + "' XDG_RUNTIME_DIR='" +
         (dir / "run").string() + "' XDG_CONFIG_HOME='" + (dir / "cfg").string() + "' ";
}

TEST(Launcher, VersionFlagPrintsVersionAndTouchesNothing) {
  TempDir data;
  const std::string env = "env QUORVANTIS_DATA_ROOT='" + data.path().string() + "' ";
  for (const char* args : {"-v", "--version", "--VERSION", "other -V more"}) {
    // The binary path is a macro joined to its neighbours at compile time, so it has to expand to
    // a string literal.
    RunResult r = run(env + "'" QV_QUORVANTIS_BINARY "' " + args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.output, "1.10.14\n") << args;
  }
  // Checked after the loop, so one look covers all four runs.
  EXPECT_TRUE(fs::is_empty(data.path()));
}

TEST(Launcher, InstalledCopyReadsItsOwnProductFile) {
  TempDir install;
  fs::copy_file(QV_QUORVANTIS_BINARY, install / "quorvantis");
  const std::string binary = "'" + (install / "quorvantis").string() + "' -v";
  // Valid JSON with an empty version, JSON that is no object, and text that does not parse all end
  // in the same fallback version with exit code 0.
  for (const char* text : {"{\"version\": \"\"}", "[]", "{broken"}) {
    write_text(install / "product.json", text);
    RunResult r = run(binary);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "0.0.0\n") << text;
  }
  write_text(install / "product.json", "{\"version\": \"3.1.4\"}");
  EXPECT_EQ(run(binary).output, "3.1.4\n");
}

TEST(Launcher, FreshRootGetsItsFirstRunFilesAndStarts) {
  TempDir dir;
  // The space in the folder name also proves that the path survives the shell quoting.
  const fs::path data = dir / "data root";
  RunResult first = run(private_env(dir, data) + "'" QV_QUORVANTIS_BINARY "'");
  EXPECT_EQ(first.status, 0) << first.output;
  // rfind with position 0 matches only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(first.output.rfind("已加载设置: " + (data / "config.json").string(), 0), 0u)
      << first.output;
  // Counts the top-level settings of a fresh file; adding or removing a default setting changes
  // this number.
  EXPECT_EQ(foundation::read_json_file(data / "config.json").size(), 74u);
  EXPECT_TRUE(fs::exists(data / "private/provider.json"));
  EXPECT_TRUE(fs::is_directory(data / "analysis_journal_hybrid"));

  // A settings file that does not parse is explained, and never replaced.
  write_text(data / "config.json", "{broken");
  RunResult broken = run(private_env(dir, data) + "'" QV_QUORVANTIS_BINARY "'");
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.output.rfind("[", 0), 0u) << broken.output;
  EXPECT_EQ(testing::read_text(data / "config.json"), "{broken");

  // A relative data root is made absolute.
  write_text(dir / "rel/config.json", "{}");
  write_text(dir / "rel/private/provider.json", "x");
  // The cd makes "rel" resolve inside the temp directory, while the expected message below names
  // the full path.
  RunResult relative = run("cd '" + dir.path().string() + "' && " + private_env(dir, "rel") +
                           "'" QV_QUORVANTIS_BINARY "'");
  EXPECT_EQ(relative.status, 0) << relative.output;
  EXPECT_EQ(relative.output.rfind("已加载设置: " + (dir / "rel/config.json").string(), 0), 0u)
      << relative.output;
}

TEST(Launcher, FatalStartErrorIsShownOnce) {
  TempDir dir;
  // A folder cannot be created below a regular file, so this data root makes the start fail.
  write_text(dir / "file", "not a folder");
  RunResult r = run(private_env(dir, dir / "file" / "root") + "'" QV_QUORVANTIS_BINARY "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output.rfind("Quorvantis 启动失败\n软件启动时遇到问题，已停止运行。\n\n原因：", 0),
            0u)
      << r.output;
  EXPECT_NE(r.output.find("请重新下载安装最新版本；如果问题仍然存在，请将此提示截图发送给卖家。"),
            std::string::npos);
}

// Starts the probe with its output on a pipe; returns its pid.
pid_t start_probe(const std::string& runtime, FILE** out, const char* requests = "1") {
  // Returns -1 when the pipe or the fork fails. Otherwise the caller owns both results and has to
  // wait for the pid and close the stream.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  // The child puts the pipe in place of its stdout and becomes the probe. If exec fails it leaves
  // through _exit, so it can never run on inside the test program.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::execl(QV_SINGLE_INSTANCE_PROBE, QV_SINGLE_INSTANCE_PROBE, requests,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  *out = ::fdopen(fds[0], "r");
  return pid;
}

// Blocks until the probe has printed a line, and returns "" once its output has ended.
std::string next_line(FILE* out) {
  char line[128] = {0};
  if (!std::fgets(line, sizeof line, out)) return "";
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(SingleInstance, SecondStartSignalsTheFirstAndEnds) {
  TempDir dir;
  const std::string runtime = (dir / "run").string();
  FILE* first_out = nullptr;
  pid_t first = start_probe(runtime, &first_out, "2");
  ASSERT_GT(first, 0);
  // Waiting for this line ensures the first probe is up before the second one starts.
  ASSERT_EQ(next_line(first_out), "first");

  RunResult second = run("env XDG_RUNTIME_DIR='" + runtime + "' '" QV_SINGLE_INSTANCE_PROBE "'");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output, "second\n");
  EXPECT_EQ(next_line(first_out), "shown");

  // The plain program starts nothing either: no window, no message.
  RunResult program = run(private_env(dir, dir / "data") + "'" QV_QUORVANTIS_BINARY "'");
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(program.output, "");

  // This second "shown" was caused by the plain program, which shares the runtime folder with the
  // probe. The argument "2" lets the probe serve both requests before it ends, which the wait
  // below relies on.
  EXPECT_EQ(next_line(first_out), "shown");
  int status = 0;
  ::waitpid(first, &status, 0);
  std::fclose(first_out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SingleInstance, LockOfACrashedHolderIsTakenOver) {
  TempDir dir;
  const std::string runtime = (dir / "run").string();
  FILE* out = nullptr;
  pid_t holder = start_probe(runtime, &out);
  // SIGKILL, sent next, leaves the holder no chance to clean up, and the wait after it ensures the
  // process is gone before a new one starts.
  ASSERT_EQ(next_line(out), "first");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  std::fclose(out);
  // The lock file outlives its holder, so its mere presence must not count as a running instance.
  ASSERT_TRUE(fs::exists(dir / "run" / "Quorvantis_SingleInstance_v1.lock"));

  FILE* again_out = nullptr;
  pid_t again = start_probe(runtime, &again_out);
  EXPECT_EQ(next_line(again_out), "first");
  RunResult second = run("env XDG_RUNTIME_DIR='" + runtime + "' '" QV_SINGLE_INSTANCE_PROBE "'");
  EXPECT_EQ(second.output, "second\n");
  EXPECT_EQ(next_line(again_out), "shown");
  ::waitpid(again, nullptr, 0);
  std::fclose(again_out);
}

// Fixed folders let the expected paths below be written out literally, whatever machine runs the
// test.
class FakePlatform : public foundation::Platform {
 public:
  fs::path local_app_data() const override { return "/home/u/.local/share"; }
  fs::path app_data() const override { return "/home/u/.wine/drive_c/users/u/AppData/Roaming"; }
  fs::path program_files() const override { return "/home/u/.wine/drive_c/Program Files"; }
  fs::path user_config_dir() const override { return "/home/u/.config/quorvantis"; }
  foundation::MachineIdentity machine_identity() const override { return {}; }
};

TEST(Launcher, DataRootAndLegacyFolders) {
  FakePlatform platform;
  DataRootChoice installed = choose_data_root(platform, "/opt/quorvantis", true, "");
  EXPECT_EQ(installed.data_root, "/home/u/.local/share/Quorvantis/UserData");
  EXPECT_EQ(installed.legacy_folders,
            (std::vector<fs::path>{"/home/u/.local/share/Programs/Quorvantis", "/opt/quorvantis"}));

  // The program folder equals the first legacy folder except for the trailing slash, so it is
  // listed once and without the slash.
  DataRootChoice same =
      choose_data_root(platform, "/home/u/.local/share/Programs/Quorvantis/", true, "");
  EXPECT_EQ(same.legacy_folders,
            (std::vector<fs::path>{"/home/u/.local/share/Programs/Quorvantis"}));

  DataRootChoice source = choose_data_root(platform, "/src/quorvantis", false, "");
  EXPECT_EQ(source.data_root, "/src/quorvantis");
  EXPECT_TRUE(source.legacy_folders.empty());

  // An explicit data root wins even for an installed program, and then no legacy folders are
  // offered.
  DataRootChoice given = choose_data_root(platform, "/opt/quorvantis", true, "/data/q");
  EXPECT_EQ(given.data_root, "/data/q");
  EXPECT_TRUE(given.legacy_folders.empty());
}

}  // namespace
}  // namespace qv::shell
