/*
 * Starts a program through two forks, so that it runs detached, and finds it again by its path in
 * /proc. Two pipes bring the result back to start(): one carries the pid, the other the errno of a
 * failed launch. A successful start is noted under the normalised path, and matching_pids() looks
 * it up by the same form; is_running() and stop() rest on that list. The mutex guards both maps,
 * and start() holds it to its end, so starts on one object run one at a time.
 */
#include "foundation/process_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/text.h"

namespace qv::foundation {
namespace fs = std::filesystem;
namespace {

bool is_windows_program(const fs::path& program) {
  std::string ext = program.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".exe";
}

// PATH search before fork(): the child may only make async-signal-safe calls.
std::optional<fs::path> find_on_path(const std::string& name) {
  // A name with a slash is a path already and is tested as it stands, without the search.
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? std::optional<fs::path>(name) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Signal 0 only tests whether the process can be signalled, so one that this user may not signal
// counts as not alive. A zombie still passes that test, hence the look at its state letter.
bool alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold ')' or spaces, so the last ')' is
  // the anchor: in "42 (a) b) Z 1" the state is two characters after it.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// The result can be ignored because a value that never arrives reads as end of file in read_int().
void write_int(int fd, int value) {
  const ssize_t ignored = ::write(fd, &value, sizeof value);
  (void)ignored;
}

// False means that the pipe ended, or failed, before a whole int came. For the error pipe that is
// the good case.
bool read_int(int fd, int& value) {
  char* out = reinterpret_cast<char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::read(fd, out + got, sizeof value - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

PosixProcessControl::PosixProcessControl(Clock& clock, PosixProcessOptions options)
    : clock_(clock), options_(std::move(options)) {}

bool PosixProcessControl::start(const fs::path& given) {
  // One absolute, normalised form serves as map key, so "/a/../b/x" and "/b/x" share one rate
  // limit. It also keeps a relative path valid after the child changes folder.
  const fs::path program = given.empty() ? given : fs::absolute(given).lexically_normal();
  std::error_code ec;
  if (program.empty() || !fs::is_regular_file(program, ec)) {
    throw_os("程序文件不存在", given, ENOENT);
  }
  std::lock_guard lock(mutex_);
  const double now = clock_.monotonic();
  // With the default of 20 seconds, a start at 100 turns away calls until just before 120.
  if (auto it = last_start_.find(program.string());
      it != last_start_.end() && now - it->second < options_.min_start_interval_seconds) {
    return false;
  }
  std::vector<std::string> args;
  if (is_windows_program(program)) {
    auto wine = find_on_path(options_.wine);
    if (!wine) throw_os("未找到wine，无法启动Windows程序", options_.wine, ENOENT);
    args = {wine->string(), program.string()};
  } else {
    args = {program.string()};
  }
  // These pointers lead into the strings of `args`, which must stay unchanged until the exec. All
  // of it is built before fork() because the child may not allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string folder = program.parent_path().string();

  // Close-on-exec is what reports success: a working exec closes the last write end of err_pipe,
  // and the parent reads end of file.
  int pid_pipe[2], err_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) throw_os("创建进程失败", program, errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    throw_os("创建进程失败", program, e);
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int e = errno;
    for (int fd : {pid_pipe[0], pid_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    throw_os("创建进程失败", program, e);
  }
  if (middle == 0) {
    // The middle process gives the program a session of its own and leaves at once,
    // so the program is nobody's child here and never becomes our zombie.
    ::setsid();
    const pid_t child = ::fork();
    if (child == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      if (::chdir(folder.c_str()) != 0) {
        write_int(err_pipe[1], errno);
        ::_exit(127);
      }
      ::execv(argv[0], argv.data());
      write_int(err_pipe[1], errno);
      ::_exit(127);
    }
    // A failed second fork travels as a negative errno, which the parent tells from a pid by its
    // sign.
    write_int(pid_pipe[1], child > 0 ? static_cast<int>(child) : -errno);
    ::_exit(0);
  }
  ::close(pid_pipe[1]);
  ::close(err_pipe[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int child = -1;
  // This read and the next can meet end of file only because the parent has closed its own write
  // ends first.
  const bool got_pid = read_int(pid_pipe[0], child);
  ::close(pid_pipe[0]);
  int exec_errno = 0;
  const bool exec_failed = read_int(err_pipe[0], exec_errno);  // EOF: exec succeeded
  ::close(err_pipe[0]);
  if (!got_pid || child <= 0) throw_os("创建进程失败", program, got_pid ? -child : EIO);
  if (exec_failed) throw_os("无法启动程序", program, exec_errno);
  // Noted only after a confirmed exec, so a failed start does not use up the rate limit and may be
  // retried at once.
  last_start_[program.string()] = now;
  started_pid_[program.string()] = child;
  return true;
}

std::vector<int> PosixProcessControl::matching_pids(const fs::path& given) const {
  const std::string program = fs::absolute(given).lexically_normal().string();
  std::set<int> pids;
  {
    std::lock_guard lock(mutex_);
    // The remembered pid counts even when neither its exe link nor its arguments name the file.
    // The set keeps it from being listed twice if the scan finds it too.
    if (auto it = started_pid_.find(program); it != started_pid_.end() && alive(it->second)) {
      pids.insert(it->second);
    }
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    if (pid == ::getpid()) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    bool match = !link_ec && exe == program;
    if (!match) {
      // Under wine the program's path is an argument of the loader.
      std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
      std::string arg;
      while (!match && std::getline(cmdline, arg, '\0')) match = arg == program;
    }
    if (match && alive(pid)) pids.insert(pid);
  }
  return {pids.begin(), pids.end()};
}

bool PosixProcessControl::is_running(const fs::path& program) const {
  return !matching_pids(program).empty();
}

// Counts the signals that were accepted and does not wait, so the programs may still be running on
// return.
int PosixProcessControl::stop(const fs::path& program) {
  int signalled = 0;
  for (int pid : matching_pids(program)) {
    if (::kill(pid, SIGTERM) == 0) ++signalled;
  }
  return signalled;
}

std::shared_ptr<ProcessControl> default_process_control() {
  static const auto control = std::make_shared<PosixProcessControl>();
  return control;
}

}  // namespace qv::foundation
