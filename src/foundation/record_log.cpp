#include "foundation/record_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/files.h"

namespace qv::foundation {
namespace fs = std::filesystem;
namespace {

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

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t kSettleNs = 1000000000LL;

// ---------------------------------------------------------------- kept listings

struct KeptFolder {
  FileStamp folder;            // the folder's stamp the entries stand for
  FolderEntries entries;
  bool trusted = false;        // may answer the next call without a listing
  std::int64_t recheck_ns = 0; // list again from this wall time on (0: settled)
};

std::mutex kept_mutex;
std::atomic<std::size_t> listings_made{0};

std::map<fs::path, KeptFolder>& kept_folders() {
  static std::map<fs::path, KeptFolder> folders;
  return folders;
}

fs::path folder_key(const fs::path& folder) {
  fs::path key = folder.lexically_normal();
  if (!key.has_filename() && key.has_parent_path() && key != key.root_path()) key = key.parent_path();
  return key;
}

void add_file(FolderEntries& entries, const std::string& name, const ListedFile& file) {
  auto [at, inserted] = entries.files.try_emplace(name, file);
  if (!inserted) {
    entries.by_time.erase({at->second.stamp.modified_ns, name});
    if (!at->second.link) entries.own_size -= at->second.stamp.size;
    at->second = file;
  }
  entries.by_time.emplace(file.stamp.modified_ns, name);
  if (!file.link) entries.own_size += file.stamp.size;
}

void drop_file(FolderEntries& entries, const std::string& name) {
  auto at = entries.files.find(name);
  if (at == entries.files.end()) return;
  entries.by_time.erase({at->second.stamp.modified_ns, name});
  if (!at->second.link) entries.own_size -= at->second.stamp.size;
  entries.files.erase(at);
}

// One pass over the folder; false when it cannot be opened.
bool list_folder(const fs::path& folder, FolderEntries& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    bool link = entry->d_type == DT_LNK;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat own {};
      if (::fstatat(fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
      link = S_ISLNK(own.st_mode);
      is_dir = S_ISDIR(own.st_mode);
    }
    if (is_dir) {
      out.folders.emplace_back(name);
      continue;
    }
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
    add_file(out, std::string(name), ListedFile{stamp_of(info), link});
  }
  ::closedir(dir);
  return true;
}

// Marks a kept listing to be listed again once its folder's stamp is settled.
void recheck_once_settled(KeptFolder& kept) {
  if (stamp_settled(kept.folder) || kept.recheck_ns != 0) return;
  kept.recheck_ns = kept.folder.modified_ns + kSettleNs;
}

// The stamp a change through our own writers starts from, when the folder's
// listing is kept; nothing otherwise.
std::optional<FileStamp> stamp_before_own_change(const fs::path& key) {
  std::lock_guard lock(kept_mutex);
  if (kept_folders().count(key) == 0) return std::nullopt;
  return file_stamp(key);
}

// After our own change of one file (its stamp given when it was added): the
// listing follows it when nothing else changed the folder since `before`.
void note_own_change(const fs::path& key, const std::optional<FileStamp>& before, const std::string& name,
                     const std::optional<ListedFile>& added) {
  if (!before) return;
  std::lock_guard lock(kept_mutex);
  auto& kept = kept_folders();
  auto found = kept.find(key);
  if (found == kept.end()) return;
  const auto after = file_stamp(key);
  if (!(found->second.folder == *before) || !after) {
    kept.erase(found);
    return;
  }
  if (added)
    add_file(found->second.entries, name, *added);
  else
    drop_file(found->second.entries, name);
  found->second.folder = *after;
  found->second.trusted = true;
  recheck_once_settled(found->second);
}

}  // namespace

std::string beijing_record_stem(double epoch) {
  return format_time(epoch, kBeijingOffsetSeconds, "%Y%m%d_%H%M%S_%f");
}

fs::path write_record_file(const fs::path& folder, std::string_view stem, std::string_view text,
                           std::string_view ending) {
  const fs::path key = folder_key(folder);
  const auto before = stamp_before_own_change(key);
  TempRecord temp(folder / temp_name(stem));
  temp.fd_ = ::open(temp.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (temp.fd_ < 0) throw_os("创建记录临时文件失败", temp.path_, errno);
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(temp.fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_os("写入记录失败", temp.path_, errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::fsync(temp.fd_) != 0) throw_os("同步记录失败", temp.path_, errno);
  if (::close(temp.fd_) != 0) {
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
      struct stat info {};
      const bool examined = ::stat(target.c_str(), &info) == 0;
      temp.remove();
      note_own_change(key, before, name,
                      examined ? std::optional<ListedFile>(ListedFile{stamp_of(info), false}) : std::nullopt);
      return target;
    }
    if (errno != EEXIST) throw_os("写入记录失败", target, errno);
    if (sequence >= 100000) throw_os("记录文件名已用尽", target, EEXIST);
  }
}

fs::path write_record_json(const fs::path& folder, std::string_view stem, const Json& record,
                           std::string_view ending) {
  return write_record_file(folder, stem, to_json_text(record, kFileJson), ending);
}

FileStamp stamp_of(const struct ::stat& info) {
  FileStamp stamp;
  stamp.inode = static_cast<std::uintmax_t>(info.st_ino);
  stamp.size = static_cast<std::uintmax_t>(info.st_size);
  stamp.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return stamp;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return stamp_of(info);
}

bool stamp_settled(const FileStamp& folder) { return folder.modified_ns < wall_ns() - kSettleNs; }

bool with_folder_entries(const fs::path& folder, const std::function<void(const FolderEntries&)>& use,
                         bool* listed) {
  if (listed) *listed = false;
  const fs::path key = folder_key(folder);
  std::lock_guard lock(kept_mutex);
  auto& kept = kept_folders();
  const auto before = file_stamp(key);
  auto found = kept.find(key);
  if (!before) {
    if (found != kept.end()) kept.erase(found);
    return false;
  }
  const bool usable = found != kept.end() && found->second.folder == *before && found->second.trusted &&
                      (found->second.recheck_ns == 0 || wall_ns() < found->second.recheck_ns);
  if (!usable) {
    FolderEntries entries;
    const bool opened = list_folder(key, entries);
    ++listings_made;
    if (listed) *listed = true;
    if (!opened) {
      if (found != kept.end()) kept.erase(found);
      return false;
    }
    const auto after = file_stamp(key);
    if (!after || !(*before == *after)) {
      // Changed while listed: good for this answer only.
      if (found != kept.end()) kept.erase(found);
      use(entries);
      return true;
    }
    KeptFolder fresh{*after, std::move(entries), stamp_settled(*after), 0};
    recheck_once_settled(fresh);
    found = kept.insert_or_assign(key, std::move(fresh)).first;
  }
  use(found->second.entries);
  return true;
}

std::size_t folder_listings_made() { return listings_made.load(); }

bool remove_record_file(const fs::path& path, std::error_code& ec) {
  const fs::path key = folder_key(path.parent_path());
  const auto before = stamp_before_own_change(key);
  const bool removed = fs::remove(path, ec);
  if (ec) return false;
  if (removed) {
    note_own_change(key, before, path.filename().string(), std::nullopt);
  }
  return removed;
}

}  // namespace qv::foundation
