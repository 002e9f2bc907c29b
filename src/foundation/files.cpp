#include "foundation/files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "foundation/errors.h"

namespace qv::foundation {
namespace fs = std::filesystem;

void throw_os(std::string_view what, const fs::path& path, int error_number) {
  throw OsError(fmt::format("{}: {} ({})", what, path.string(), std::strerror(error_number)),
                error_number);
}

void make_dirs(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw_os("创建文件夹失败", folder, ec.value());
  // create_directories reports no error when a file already holds the name.
  if (!fs::is_directory(folder, ec)) throw_os("创建文件夹失败", folder, ENOTDIR);
}

bool remove_if_present(const fs::path& path) {
  std::error_code ec;
  const bool removed = fs::remove(path, ec);
  if (ec) throw_os("删除失败", path, ec.value());
  return removed;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int UniqueFd::release_and_close() noexcept {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

}  // namespace qv::foundation
