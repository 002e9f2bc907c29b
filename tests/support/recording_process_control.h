#pragma once
// A ProcessControl that starts nothing: it records every start it is asked for
// and answers is_running from the recorded starts. A missing file is refused
// like the real one, so callers see the same error.
#include <filesystem>
#include <mutex>
#include <vector>

#include "foundation/process_control.h"

namespace qv::testing {

class RecordingProcessControl : public foundation::ProcessControl {
 public:
  bool start(const std::filesystem::path& program) override;
  bool is_running(const std::filesystem::path& program) const override;
  int stop(const std::filesystem::path& program) override;

  std::vector<std::filesystem::path> starts() const;
  std::vector<std::filesystem::path> stops() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> starts_;
  std::vector<std::filesystem::path> stops_;
  std::vector<std::filesystem::path> running_;
};

}  // namespace qv::testing
