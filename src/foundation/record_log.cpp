/*
 * Stores records as whole files, deletes them and reads them back. write_record_json turns a
 * record into text for write_record_file, which fills and flushes a hidden temporary file before
 * giving it a public name. TempRecord owns the descriptor and the temporary name, so a throw at a
 * later step still cleans up. Code that changes a folder opens an OwnFolderChange first and calls
 * done() only after success, while the readers turn an unreadable record into an empty result.
 */
#include "foundation/record_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"

namespace qv::foundation {
namespace fs = std::filesystem;
namespace {

// The process id keeps processes apart and the counter keeps calls within one process apart; the
// random part makes a clash with a leftover of a reused process id unlikely. Relaxed order is
// enough because only the uniqueness of n matters.
std::string temp_name(std::string_view stem) {
  static std::atomic<unsigned long long> counter{0};
  static const unsigned long long seed = [] {
    std::random_device device;
    return (static_cast<unsigned long long>(device()) << 32) ^ device();
  }();
  const unsigned long long n = counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format(".{}.{}.{}.{:016x}.tmp", stem, ::getpid(), n, seed ^ (n * 0x9E3779B97F4A7C15ULL));
}

// Removes the temporary file in every case; the record lives on under its link.
class TempRecord {
 public:
  explicit TempRecord(fs::path path) : path_(std::move(path)) {}
  ~TempRecord() { remove(); }
  TempRecord(const TempRecord&) = delete;
  TempRecord& operator=(const TempRecord&) = delete;
  // Runs once by hand on success and again from the destructor; fd_ = -1 and removed_ turn the
  // second run into nothing.
  void remove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!removed_) ::unlink(path_.c_str());
    removed_ = true;
  }
  int fd_ = -1;
  const fs::path path_;

 private:
  bool removed_ = false;
};

}  // namespace

std::string beijing_record_stem(double epoch) {
  return format_time(epoch, kBeijingOffsetSeconds, "%Y%m%d_%H%M%S_%f");
}

fs::path write_record_file(const fs::path& folder, std::string_view stem, std::string_view text,
                           std::string_view ending) {
  OwnFolderChange change(folder);
  TempRecord temp(folder / temp_name(stem));
  temp.fd_ = ::open(temp.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (temp.fd_ < 0) throw_os("创建记录临时文件失败", temp.path_, errno);
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // write() may take only part of the text: with 10 bytes left and 4 written, the next round
    // starts 4 bytes further on with 6 left.
    const ssize_t written = ::write(temp.fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_os("写入记录失败", temp.path_, errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // Flushed before the link, so that the public name is not given to content that has yet to reach
  // the disk.
  if (::fsync(temp.fd_) != 0) throw_os("同步记录失败", temp.path_, errno);
  if (::close(temp.fd_) != 0) {
    // The descriptor must not be closed again by the destructor, since its number may already
    // belong to another thread's file.
    temp.fd_ = -1;
    throw_os("关闭记录失败", temp.path_, errno);
  }
  temp.fd_ = -1;
  // link() refuses an existing name, so a taken name moves on to the next suffix
  // and a record never replaces another one.
  for (unsigned sequence = 0;; ++sequence) {
    const std::string name = sequence == 0 ? fmt::format("{}{}", stem, ending)
                                           : fmt::format("{}_{}{}", stem, sequence, ending);
    const fs::path target = folder / name;
    if (::link(temp.path_.c_str(), target.c_str()) == 0) {
      temp.remove();
      change.done();
      return target;
    }
    // Only a taken name leads to another try; every other error would repeat with each suffix.
    if (errno != EEXIST) throw_os("写入记录失败", target, errno);
    if (sequence >= 100000) throw_os("记录文件名已用尽", target, EEXIST);
  }
}

fs::path write_record_json(const fs::path& folder, std::string_view stem, const Json& record,
                           std::string_view ending) {
  return write_record_file(folder, stem, to_json_text(record, kFileJson), ending);
}

bool remove_record_file(const fs::path& path, std::error_code& ec) {
  OwnFolderChange change(path.parent_path());
  const bool removed = fs::remove(path, ec);
  if (ec) return false;
  if (removed) change.done();
  return removed;
}

std::optional<Json> read_record_file(const fs::path& path) {
  try {
    return parse_json(read_file_bytes(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> read_day_record(const fs::path& path, std::string_view day) {
  auto record = read_record_file(path);
  if (!record) return std::nullopt;
  bool belongs = false;
  try {
    belongs = record_belongs_to_trading_day(*record, day);
  } catch (const ValueError&) {
    belongs = false;
  }
  if (!belongs) return std::nullopt;
  return record;
}

void copy_members(const Json& from, Json& into, std::initializer_list<const char*> keys,
                  std::size_t cut) {
  for (const char* key : keys) {
    auto it = from.find(key);
    if (it == from.end()) continue;
    // A cut of 0 copies text whole, and values that are not text are copied whole with any cut. A
    // member already in `into` is replaced.
    into[key] = it->is_string() && cut > 0 ? Json(cp_cut(it->get<std::string>(), cut)) : *it;
  }
}

}  // namespace qv::foundation
