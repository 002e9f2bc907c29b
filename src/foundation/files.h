#pragma once
// The one place that turns a failed system call into an OsError (errno kept, so
// explain_error and callers tell the kind by type), and a small owner of file
// descriptors.
#include <filesystem>
#include <string_view>

namespace qv::foundation {

// Throws OsError "<what>: <path> (<strerror>)" carrying error_number.
[[noreturn]] void throw_os(std::string_view what, const std::filesystem::path& path,
                           int error_number);

// Creates the folder and its missing parents; an existing folder is fine.
// Throws OsError (errno kept) otherwise, also when a file stands in the way.
void make_dirs(const std::filesystem::path& folder);

// Removes a file or an empty folder. False when it was absent; throws OsError
// for any other failure.
bool remove_if_present(const std::filesystem::path& path);

// Owns one descriptor and closes it once; release_and_close reports the close's
// own result where a failed close means lost data.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes now; the close's return value (0, or -1 with errno set).
  int release_and_close() noexcept;

 private:
  int fd_;
};

}  // namespace qv::foundation
