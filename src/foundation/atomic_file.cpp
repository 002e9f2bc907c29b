#include "foundation/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/files.h"

namespace qv::foundation {
namespace fs = std::filesystem;
namespace {

// Removes the temporary unless the write was committed.
class TempFile {
 public:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    fd_.release_and_close();
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  int close() { return fd_.release_and_close(); }
  void commit() { committed_ = true; }

 private:
  fs::path path_;
  UniqueFd fd_;
  bool committed_ = false;
};

// pid and a process-wide counter make the name unique inside this machine's
// process; the random part keeps apart processes of other pid namespaces that
// share the folder.
std::string unique_temp_name(const fs::path& target) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }();
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  uint64_t mixed = seed + n * 0x9E3779B97F4A7C15ULL;  // splitmix64
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ULL;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBULL;
  mixed ^= mixed >> 31;
  return fmt::format(".{}.{}.{}.{:08x}.tmp", target.filename().string(), ::getpid(), n,
                     static_cast<uint32_t>(mixed));
}

void write_all(const TempFile& file, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(file.fd(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_os("写入临时文件失败", file.path(), errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

// Makes the rename durable. Some file systems refuse fsync on a folder; the
// rename has happened by then, so that refusal is not a failed write.
void sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// A temporary left by a writer that was killed before its rename, in one of
// the forms this program's writers give the target's temporaries:
//   ".<name>.<pid>.<n>.<hex8>.tmp"         unique_temp_name above
//   ".<name>.<pid>.<n>.<hex16>.tmp"        the record writer (record_log.cpp)
//   ".<name>.<pid>.<tid>.<hex32>.tmp"      the bridge mailbox's publish
//   ".<name>.<thread>.<hex32>.tmp"         the trader's runtime file
//   "<name>.<hex32>.tmp"                   the ladder's runtime state
// A temporary still being written changes all the time, so one untouched for a
// minute before this write is stale; when its name carries the writer's pid,
// that writer must be gone as well (a live writer of another pid namespace
// may share the folder).
constexpr auto kStaleAge = std::chrono::seconds(60);

bool only(std::string_view text, bool (*is)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_hex_of(std::string_view text, std::size_t size) {
  return text.size() == size && only(text, is_hex);
}
bool is_unique_hex(std::string_view text) {
  return is_hex_of(text, 8) || is_hex_of(text, 16) || is_hex_of(text, 32);
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::optional<pid_t> pid_of(std::string_view digits) {
  if (!only(digits, is_digit) || digits.size() > 9) return std::nullopt;
  const pid_t value = static_cast<pid_t>(std::stol(std::string(digits)));
  if (value <= 0) return std::nullopt;
  return value;
}

struct StaleTemporary {
  std::optional<pid_t> writer;  // when the name carries it
};

std::optional<StaleTemporary> own_temporary(std::string_view name, std::string_view target_name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  const std::string ladder_head = fmt::format("{}.", target_name);
  if (name.starts_with(ladder_head)) {
    if (is_hex_of(name.substr(ladder_head.size()), 32)) return StaleTemporary{};
    return std::nullopt;
  }
  const std::string head = "." + ladder_head;
  if (!name.starts_with(head)) return std::nullopt;
  const std::vector<std::string_view> parts = split_dots(name.substr(head.size()));
  if (parts.size() == 2 && only(parts[0], is_digit) && parts[0].size() <= 20 &&
      is_hex_of(parts[1], 32)) {
    return StaleTemporary{};
  }
  if (parts.size() != 3 || !only(parts[1], is_digit) || !is_unique_hex(parts[2])) return std::nullopt;
  const std::optional<pid_t> writer = pid_of(parts[0]);
  if (!writer) return std::nullopt;
  return StaleTemporary{writer};
}

// The dotted forms above whatever their target, read from the right since a
// target's name may hold dots. A name that reads both ways is taken as one
// that carries a pid, which keeps the temporary of a live writer.
std::optional<StaleTemporary> own_temporary_of_any_target(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(4);
  const std::vector<std::string_view> parts = split_dots(name);
  const std::size_t n = parts.size();
  // The target's name: every part before the last `tail` ones, not empty.
  auto named = [&](std::size_t tail) { return n > tail && (n > tail + 1 || !parts[0].empty()); };
  if (named(3) && is_unique_hex(parts[n - 1]) && only(parts[n - 2], is_digit)) {
    if (const std::optional<pid_t> writer = pid_of(parts[n - 3])) return StaleTemporary{writer};
  }
  if (named(2) && is_hex_of(parts[n - 1], 32) && only(parts[n - 2], is_digit) && parts[n - 2].size() <= 20) {
    return StaleTemporary{};
  }
  return std::nullopt;
}

bool writer_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether the file, whose name gave `temporary`, is a regular file untouched
// for kStaleAge before `now_s` and left by a writer that is gone.
bool left_behind(const fs::path& path, const StaleTemporary& temporary, std::int64_t now_s) {
  if (temporary.writer && !writer_gone(*temporary.writer)) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return std::chrono::seconds(now_s - info.st_mtim.tv_sec) >= kStaleAge;
}

// Best effort: a temporary that cannot be listed or removed stays for a later write.
void remove_stale_temporaries(const fs::path& folder, const fs::path& target) {
  struct stat written {};
  if (::stat(target.c_str(), &written) != 0) return;
  // The file system's own clock, through the file just written.
  const std::int64_t written_at = written.st_mtim.tv_sec;
  const std::string target_name = target.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<StaleTemporary> temporary = own_temporary(name, target_name);
    if (temporary && left_behind(it->path(), *temporary, written_at)) ::unlink(it->path().c_str());
  }
}

}  // namespace

void write_file_atomic(const fs::path& target, std::string_view bytes,
                       const AtomicWriteOptions& options) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (options.create_parents) make_dirs(folder);

  fs::path temp_path;
  if (options.temp_name.empty()) {
    temp_path = folder / unique_temp_name(target);
  } else {
    // A fixed name may be left from a write that was cut off; start afresh so
    // the new file gets its own mode and never mixes with old bytes.
    temp_path = folder / options.temp_name;
    if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) {
      throw_os("删除旧临时文件失败", temp_path, errno);
    }
  }
  // A protected file is created with its own mode, so it never exists with wider rights.
  const mode_t mode = options.mode ? static_cast<mode_t>(*options.mode) & 07777 : 0666;
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw_os("创建临时文件失败", temp_path, errno);
  TempFile temp(temp_path, fd);

  // The umask may have narrowed the mode asked for; give exactly that mode.
  if (options.mode && ::fchmod(temp.fd(), mode) != 0) {
    throw_os("设置文件权限失败", temp_path, errno);
  }
  write_all(temp, bytes);
  if (::fsync(temp.fd()) != 0) throw_os("同步临时文件失败", temp_path, errno);
  if (temp.close() != 0) throw_os("关闭临时文件失败", temp_path, errno);
  if (::rename(temp_path.c_str(), target.c_str()) != 0) throw_os("替换文件失败", target, errno);
  temp.commit();
  sync_folder(folder);
  remove_stale_temporaries(folder, target);
}

bool stale_own_temporary(const fs::path& path) {
  const std::optional<StaleTemporary> temporary = own_temporary_of_any_target(path.filename().string());
  // Real time, whatever clock the caller keeps: the age tells whether a live
  // writer may still be at work, and the writers' file times are real.
  return temporary && left_behind(path, *temporary, static_cast<std::int64_t>(std::time(nullptr)));
}

void write_json_atomic(const fs::path& target, const Json& value, const JsonForm& form,
                       const AtomicWriteOptions& options) {
  write_file_atomic(target, to_json_text(value, form), options);
}

std::string read_file_bytes(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw_os("读取文件失败", path, errno);
  std::string bytes;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_os("读取文件失败", path, errno);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The stamp is UTC, so names sort by time whatever the machine's zone.
fs::path set_aside_unreadable(const fs::path& path, double now_epoch) {
  const std::string base = fmt::format("{}.corrupt-{}", path.filename().string(),
                                       format_time(now_epoch, 0, "%Y%m%d_%H%M%S"));

  for (int n = 0;; ++n) {
    const fs::path candidate = path.parent_path() / (n == 0 ? base : fmt::format("{}-{}", base, n));
    // RENAME_NOREPLACE: an earlier set-aside file is never overwritten, even in a race.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return candidate;
    }
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without RENAME_NOREPLACE: check, then move.
      std::error_code ec;
      if (fs::exists(candidate, ec)) continue;
      if (::rename(path.c_str(), candidate.c_str()) == 0) return candidate;
    }
    throw_os("移走无法读取的文件失败", path, errno);
  }
}

std::optional<ChangedBytesWriter::Stamp> ChangedBytesWriter::stamp_of(const std::filesystem::path& path) {
  std::error_code time_ec, size_ec;
  const auto time = std::filesystem::last_write_time(path, time_ec);
  const auto size = std::filesystem::file_size(path, size_ec);
  if (time_ec || size_ec) return std::nullopt;
  return Stamp{time, size};
}

bool ChangedBytesWriter::write(const std::filesystem::path& target, const std::string& bytes,
                               const AtomicWriteOptions& options) {
  if (stamp_ && target == path_ && bytes == bytes_ && stamp_of(target) == stamp_) return false;
  forget();
  write_file_atomic(target, bytes, options);
  path_ = target;
  bytes_ = bytes;
  stamp_ = stamp_of(target);
  return true;
}

void ChangedBytesWriter::forget() {
  stamp_.reset();
  bytes_.clear();
}

}  // namespace qv::foundation
