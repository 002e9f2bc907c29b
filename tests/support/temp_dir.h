#pragma once
// A fresh folder per test, removed afterwards.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a file (creating its folders), for fixtures.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// The pid of a process that has ended, for the names of temporaries that carry
// their writer's pid.
pid_t ended_pid();

}  // namespace qv::testing
