/*
 * Keeps two histories, starts and stops, and a list of running programs behind one mutex. start
 * adds to the running list and stop removes from it, while the histories only grow.
 */
#include "support/recording_process_control.h"

#include <algorithm>
#include <cerrno>

#include "foundation/errors.h"

namespace qv::testing {

bool RecordingProcessControl::start(const std::filesystem::path& program) {
  std::error_code ec;
  // The check comes before recording, so a refused start leaves no trace. The error_code overload
  // keeps a failed lookup from throwing its own exception type.
  if (program.empty() || !std::filesystem::is_regular_file(program, ec)) {
    throw foundation::OsError("程序文件不存在: " + program.string(), ENOENT);
  }
  std::lock_guard lock(mutex_);
  starts_.push_back(program);
  running_.push_back(program);
  return true;
}

bool RecordingProcessControl::is_running(const std::filesystem::path& program) const {
  std::lock_guard lock(mutex_);
  return std::find(running_.begin(), running_.end(), program) != running_.end();
}

// Returns how many running entries were removed: after two starts of one program the first stop
// returns 2, the next 0.
int RecordingProcessControl::stop(const std::filesystem::path& program) {
  std::lock_guard lock(mutex_);
  stops_.push_back(program);
  const auto before = running_.size();
  running_.erase(std::remove(running_.begin(), running_.end(), program), running_.end());
  return static_cast<int>(before - running_.size());
}

std::vector<std::filesystem::path> RecordingProcessControl::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::vector<std::filesystem::path> RecordingProcessControl::stops() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

}  // namespace qv::testing
