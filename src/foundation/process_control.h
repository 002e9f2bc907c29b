#pragma once
// Starting and watching an outside program (the MT5 terminal). One interface;
// the POSIX implementation starts the program detached in a session of its own,
// from the program's own folder, with no terminal attached; a Windows program
// (".exe", any case) starts through `wine`. Only the process started here, or a
// process running the configured file, is ever looked at or stopped (via /proc).
// Starts of one program are rate-limited so a retried control cannot pile up
// terminals. Tests use a recording double.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/clock.h"

namespace qv::foundation {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Starts `program` and returns at once: true when a process was started, false
  // when the same program was started less than the rate limit ago (nothing is
  // done then). Throws OsError with ENOENT when the file does not exist, and
  // OsError when the process cannot be created or the program cannot be run.
  virtual bool start(const std::filesystem::path& program) = 0;
  // Whether the process started here for `program`, or any process running that
  // file, is alive.
  virtual bool is_running(const std::filesystem::path& program) const = 0;
  // Asks those processes to end (SIGTERM); returns how many were signalled.
  virtual int stop(const std::filesystem::path& program) = 0;
};

struct PosixProcessOptions {
  double min_start_interval_seconds = 20.0;  // per program, on the clock's monotonic time
  std::string wine = "wine";                 // looked up on PATH when not absolute
};

class PosixProcessControl : public ProcessControl {
 public:
  explicit PosixProcessControl(Clock& clock = system_clock(), PosixProcessOptions options = {});
  bool start(const std::filesystem::path& program) override;
  bool is_running(const std::filesystem::path& program) const override;
  int stop(const std::filesystem::path& program) override;

 private:
  std::vector<int> matching_pids(const std::filesystem::path& program) const;

  Clock& clock_;
  PosixProcessOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, double> last_start_;  // program -> monotonic time of its last start
  std::map<std::string, int> started_pid_;    // program -> the process started here
};

// The process control of this process (a PosixProcessControl on the system clock).
std::shared_ptr<ProcessControl> default_process_control();

}  // namespace qv::foundation
