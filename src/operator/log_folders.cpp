#include "operator/log_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qv::operator_ui {
namespace fs = std::filesystem;

double LoggedFile::modified() const {
  return std::chrono::duration<double>(std::chrono::nanoseconds(modified_ns)).count();
}

namespace {

// What tells one state of a folder from another: adding, renaming or removing
// an entry moves its modification and change times.
struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const FolderStamp&) const = default;
};

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<FolderStamp> folder_stamp(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return FolderStamp{info.st_dev, info.st_ino, ns_of(info.st_mtim), ns_of(info.st_ctim)};
}

// Without a watch, a change in the same tick of the file system's clock as the
// folder's last one may leave its stamp as it was: a listing stands for the
// folder only when that last change lies this far before the listing began.
constexpr std::int64_t kSettleNs = 1000000000LL;
// More folders than any reader visits; past it everything kept is dropped.
constexpr std::size_t kMaxKeptFolders = 512;
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                     IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_EXCL_UNLINK;

struct Newer {
  bool operator()(const std::pair<std::int64_t, std::string>& a,
                  const std::pair<std::int64_t, std::string>& b) const {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  }
};

struct KeptFolder {
  struct File {
    ino_t inode = 0;
    std::int64_t modified_ns = 0;
  };
  int watch = -1;      // the kernel reports every change of the folder's entries
  bool listed = false;
  FolderStamp stamp;
  bool settled = false;
  bool complete = true;
  std::unordered_map<std::string, File> files;
  std::set<std::pair<std::int64_t, std::string>, Newer> newest;  // (time, name)
  std::set<std::string> folders;
  std::unordered_set<std::string> changed;  // names the watch reported since the folder was brought up to date

  void forget(const std::string& name) {
    if (const auto file = files.find(name); file != files.end()) {
      newest.erase({file->second.modified_ns, name});
      files.erase(file);
    }
    folders.erase(name);
  }
  void add_file(std::string name, File file) {
    newest.emplace(file.modified_ns, name);
    files.insert_or_assign(std::move(name), file);
  }
};

std::mutex kept_mutex;
std::unordered_map<std::string, KeptFolder> kept;  // by folder path
std::unordered_map<int, std::string> watched;      // watch -> folder path
int notify_fd = -1;
std::atomic<std::size_t> listings{0};

void drop_folder(std::unordered_map<std::string, KeptFolder>::iterator found) {
  if (found->second.watch >= 0) {
    watched.erase(found->second.watch);
    if (notify_fd >= 0) ::inotify_rm_watch(notify_fd, found->second.watch);
  }
  kept.erase(found);
}

void drop_all() {
  kept.clear();
  watched.clear();
  if (notify_fd >= 0) ::close(notify_fd);
  notify_fd = -1;
}

// Hands each change the kernel reported to the folder it concerns.
void take_reports() {
  if (notify_fd < 0) return;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(notify_fd, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Reports were lost: every folder is listed again.
        for (auto& [key, folder] : kept) folder.listed = false;
        continue;
      }
      const auto owner = watched.find(event->wd);
      if (owner == watched.end()) continue;
      const auto found = kept.find(owner->second);
      if (found == kept.end()) continue;
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        found->second.listed = false;
        watched.erase(owner);
        if (!(event->mask & IN_IGNORED)) ::inotify_rm_watch(notify_fd, event->wd);
        found->second.watch = -1;
        continue;
      }
      if (event->len > 0) found->second.changed.insert(std::string(event->name));
    }
  }
}

// A watch on the folder, taken before it is listed so that no later change
// goes unreported; none when the kernel gives none.
int watch_folder(const fs::path& folder, const std::string& key) {
  if (notify_fd < 0) notify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_fd < 0) return -1;
  const int watch = ::inotify_add_watch(notify_fd, folder.c_str(), kWatchMask);
  if (watch < 0) return -1;
  // The same folder under a second path: only the first path is watched.
  if (const auto [it, added] = watched.emplace(watch, key); !added) return it->second == key ? watch : -1;
  return watch;
}

// One entry of the folder as it is now: a link counts for what it points to,
// a folder only when it is one itself. False when it is not there.
enum class Kind { none, file, folder, unreadable };
Kind examine(int dir_fd, const char* name, bool maybe_folder, struct stat& info) {
  if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Kind::none : Kind::unreadable;
  if (S_ISDIR(info.st_mode)) return maybe_folder ? Kind::folder : Kind::none;
  if (S_ISLNK(info.st_mode) && ::fstatat(dir_fd, name, &info, 0) != 0) {
    return errno == ENOENT ? Kind::none : Kind::unreadable;
  }
  return S_ISREG(info.st_mode) ? Kind::file : Kind::none;
}

// Reads the folder's names into `into`, examining only names whose inode it
// does not already hold. False when the folder cannot be opened.
bool list_folder(const fs::path& folder, KeptFolder& into) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  ++listings;
  const int fd = ::dirfd(dir);
  std::unordered_map<std::string, KeptFolder::File> files;
  files.reserve(into.files.size() + 8);
  std::set<std::string> folders;
  bool complete = true;
  while (const dirent* entry = ::readdir(dir)) {
    const char* raw = entry->d_name;
    if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0) continue;
    std::string name(raw);
    if (entry->d_type == DT_DIR) {
      folders.insert(std::move(name));
      continue;
    }
    if (entry->d_type == DT_REG && entry->d_ino != 0) {
      if (const auto seen = into.files.find(name); seen != into.files.end() && seen->second.inode == entry->d_ino) {
        files.emplace(std::move(name), seen->second);
        continue;
      }
    }
    struct stat info {};
    switch (examine(fd, raw, entry->d_type == DT_UNKNOWN, info)) {
      case Kind::file:
        files.emplace(std::move(name), KeptFolder::File{entry->d_ino != 0 ? entry->d_ino : info.st_ino,
                                                         ns_of(info.st_mtim)});
        break;
      case Kind::folder:
        folders.insert(std::move(name));
        break;
      case Kind::unreadable:
        complete = false;
        break;
      case Kind::none:  // gone since the listing, or no file
        break;
    }
  }
  ::closedir(dir);
  into.newest.clear();
  for (const auto& [name, file] : files) into.newest.emplace(file.modified_ns, name);
  into.files = std::move(files);
  into.folders = std::move(folders);
  into.complete = complete;
  return true;
}

// Brings the reported names up to date. False when the folder cannot be opened.
bool apply_changes(const fs::path& folder, KeptFolder& entry) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (const std::string& name : entry.changed) {
    entry.forget(name);
    struct stat info {};
    switch (examine(fd, name.c_str(), true, info)) {
      case Kind::file:
        entry.add_file(name, {info.st_ino, ns_of(info.st_mtim)});
        break;
      case Kind::folder:
        entry.folders.insert(name);
        break;
      case Kind::unreadable:
        entry.listed = false;  // tried again by a full listing
        break;
      case Kind::none:
        break;
    }
  }
  ::close(fd);
  entry.changed.clear();
  return true;
}

// The folder as it is now; null when it is not a folder that can be read.
// Called with the lock held, after the reports were taken.
const KeptFolder* current_folder(const fs::path& folder) {
  const std::string key = folder.string();
  const auto stamp = folder_stamp(folder);
  auto found = kept.find(key);
  if (!stamp) {
    if (found != kept.end()) drop_folder(found);
    return nullptr;
  }
  if (found != kept.end() && found->second.listed) {
    KeptFolder& entry = found->second;
    if (entry.watch >= 0 && !entry.changed.empty()) {
      if (!apply_changes(folder, entry)) {
        drop_folder(found);
        return nullptr;
      }
      entry.stamp = *stamp;
      if (entry.listed) return &entry;
    } else if (entry.stamp == *stamp && (entry.watch >= 0 || entry.settled)) {
      return &entry;
    }
    // Changed without a report (a file system that does not report), or a
    // name could not be examined: listed again.
  }
  if (found == kept.end()) {
    if (kept.size() >= kMaxKeptFolders) drop_all();
    found = kept.emplace(key, KeptFolder{}).first;
  }
  KeptFolder& entry = found->second;
  if (entry.watch < 0) entry.watch = watch_folder(folder, key);
  entry.changed.clear();
  const std::int64_t began = now_ns();
  if (!list_folder(folder, entry)) {
    drop_folder(found);
    return nullptr;
  }
  const auto after = folder_stamp(folder);
  entry.listed = true;
  entry.stamp = after.value_or(FolderStamp{});
  entry.settled = after && *after == *stamp && after->modified_ns < began - kSettleNs &&
                  after->changed_ns < began - kSettleNs;
  return &entry;
}

void collect(const fs::path& folder, bool deep, const std::function<bool(const fs::path&)>& keep, std::size_t limit,
             NewestFiles& out, bool top) {
  const KeptFolder* entry = current_folder(folder);
  // A subfolder that cannot be read is passed over, as a listing that skips
  // what it may not enter would.
  if (entry == nullptr) return;
  if (top) out.found = true;
  out.complete = out.complete && entry->complete;
  std::size_t taken = 0;
  for (const auto& [time, name] : entry->newest) {
    if (taken >= limit) break;
    if (!keep(fs::path(name))) continue;
    out.files.push_back({folder / name, time});
    ++taken;
  }
  if (!deep) return;
  // Copied: bringing a subfolder up to date may drop what is kept.
  const std::vector<std::string> folders(entry->folders.begin(), entry->folders.end());
  for (const std::string& name : folders) collect(folder / name, true, keep, limit, out, false);
}

}  // namespace

NewestFiles newest_files(const fs::path& folder, bool deep, const std::function<bool(const fs::path&)>& keep,
                         std::size_t limit) {
  NewestFiles out;
  if (limit == 0) return out;
  {
    std::lock_guard lock(kept_mutex);
    take_reports();
    collect(folder, deep, keep, limit, out, true);
  }
  std::stable_sort(out.files.begin(), out.files.end(), [](const LoggedFile& a, const LoggedFile& b) {
    if (a.modified_ns != b.modified_ns) return a.modified_ns > b.modified_ns;
    return a.path.filename() > b.path.filename();
  });
  if (out.files.size() > limit) out.files.resize(limit);
  return out;
}

std::size_t log_folder_listings() { return listings.load(); }

}  // namespace qv::operator_ui
