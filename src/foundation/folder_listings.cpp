#include "foundation/folder_listings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <cmath>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/clock.h"

namespace qv::foundation {
namespace fs = std::filesystem;
namespace {

std::atomic<const Clock*> listings_clock{nullptr};
std::atomic<bool> reports_used{true};

const Clock& keeper_clock() {
  const Clock* set = listings_clock.load();
  return set != nullptr ? *set : system_clock();
}

std::int64_t wall_ns() { return static_cast<std::int64_t>(std::floor(keeper_clock().now() * 1e9)); }

constexpr std::int64_t kSettleNs = 1000000000LL;
constexpr double kSettleSeconds = 1.0;
// More reported folders than any reader visits; past it every reported
// folder's listing is dropped.
constexpr std::size_t kMaxWatchedFolders = 512;
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                     IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_EXCL_UNLINK;

// Looks a reported name up without making a string of it.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct KeptFolder {
  FileStamp folder;              // the folder's stamp the entries stand for
  double seen_at = 0;            // when that stamp was first seen, on the monotonic clock
  FolderEntries entries;
  bool listed = false;           // false: list again before answering
  bool trusted = false;          // without reports: may answer the next call without a listing
  bool reports_asked = false;
  int watch = -1;                // the kernel reports every change of the folder's entries
  // Names reported since the entries were brought up to date, and whether the
  // last report of each was its removal.
  std::unordered_map<std::string, bool, NameHash, std::equal_to<>> changed;
};

struct Keeper {
  std::mutex mutex;
  std::unordered_map<std::string, KeptFolder> folders;  // by the folder's normal path
  std::unordered_map<int, std::string> watched;         // watch -> folder
  int notify_fd = -1;
};

Keeper& keeper() {
  static Keeper k;
  return k;
}

std::atomic<std::size_t> listings_made{0};
std::atomic<std::uint64_t> last_version{0};

void note_change(FolderEntries& entries, const std::string& name) {
  entries.version = ++last_version;
  entries.changes.emplace_back(entries.version, name);
  if (entries.changes.size() > FolderEntries::kMaxNamedChanges) {
    entries.named_after = entries.changes.front().first;
    entries.changes.pop_front();
  }
}

// No empty, "." or ".." part and no slash at the end: lexically_normal would
// give it back as it is (and costs more than the rest of a kept answer).
bool plainly_normal(const std::string& path) {
  if (path.empty() || path.back() == '/') return path == "/";
  std::size_t at = path.front() == '/' ? 1 : 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part(path.data() + at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

fs::path folder_key(const fs::path& folder) {
  if (plainly_normal(folder.native())) return folder;
  fs::path key = folder.lexically_normal();
  if (!key.has_filename() && key.has_parent_path() && key != key.root_path()) key = key.parent_path();
  return key;
}

std::optional<FileStamp> folder_stamp(const fs::path& key) {
  struct stat info {};
  if (::stat(key.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return stamp_of(info);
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

// One entry of a folder as it is now: a link counts for what it leads to, a
// folder only when it is one itself.
enum class Kind { none, file, folder, unreadable };

Kind gone_or_unreadable() { return errno == ENOENT ? Kind::none : Kind::unreadable; }

Kind examine(int dir_fd, const char* name, unsigned char type, ListedFile& file) {
  if (type == DT_DIR) return Kind::folder;
  bool link = type == DT_LNK;
  struct stat info {};
  if (type == DT_UNKNOWN) {
    if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return gone_or_unreadable();
    if (S_ISDIR(info.st_mode)) return Kind::folder;
    link = S_ISLNK(info.st_mode);
    if (!link) {
      if (!S_ISREG(info.st_mode)) return Kind::none;
      file = ListedFile{stamp_of(info), false};
      return Kind::file;
    }
  }
  if (::fstatat(dir_fd, name, &info, 0) != 0) return gone_or_unreadable();
  if (!S_ISREG(info.st_mode)) return Kind::none;
  file = ListedFile{stamp_of(info), link};
  return Kind::file;
}

// One pass over the folder; false when it cannot be opened.
bool list_folder(const fs::path& folder, FolderEntries& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    ListedFile file;
    switch (examine(fd, entry->d_name, entry->d_type, file)) {
      case Kind::file:
        add_file(out, std::string(name), file);
        break;
      case Kind::folder:
        out.folders.emplace(name);
        break;
      case Kind::unreadable:
        out.complete = false;
        break;
      case Kind::none:  // gone since the listing, or no file
        break;
    }
  }
  ::closedir(dir);
  return true;
}

// Examines the reported names again. False when the folder cannot be opened.
bool apply_reports(const fs::path& folder, KeptFolder& kept) {
  // A name or two to examine (a record written, with its temporary file and
  // the record it replaced gone) are examined by their path; more through the
  // open folder. Removed names are not examined.
  const auto to_examine = std::count_if(kept.changed.begin(), kept.changed.end(),
                                        [](const auto& change) { return !change.second; });
  int fd = AT_FDCWD;
  if (to_examine > 2) {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
  }
  for (const auto& [name, removed] : kept.changed) {
    note_change(kept.entries, name);
    drop_file(kept.entries, name);
    kept.entries.folders.erase(name);
    // Removed last: gone (were it made again, that report is still to come).
    if (removed) continue;
    ListedFile file;
    const std::string path = fd == AT_FDCWD ? (folder / name).native() : name;
    switch (examine(fd, path.c_str(), DT_UNKNOWN, file)) {
      case Kind::file:
        add_file(kept.entries, name, file);
        break;
      case Kind::folder:
        kept.entries.folders.insert(name);
        break;
      case Kind::unreadable:
        kept.listed = false;  // tried again by a full listing
        break;
      case Kind::none:
        break;
    }
  }
  if (fd != AT_FDCWD) ::close(fd);
  kept.changed.clear();
  return true;
}

void stop_watch(Keeper& k, KeptFolder& kept) {
  if (kept.watch < 0) return;
  k.watched.erase(kept.watch);
  if (k.notify_fd >= 0) ::inotify_rm_watch(k.notify_fd, kept.watch);
  kept.watch = -1;
}

void forget(Keeper& k, std::unordered_map<std::string, KeptFolder>::iterator found) {
  stop_watch(k, found->second);
  k.folders.erase(found);
}

// Past the bound: the reported folders are dropped and the kernel's reports
// start afresh.
void drop_reported(Keeper& k) {
  for (auto it = k.folders.begin(); it != k.folders.end();) {
    it = it->second.watch >= 0 ? k.folders.erase(it) : std::next(it);
  }
  k.watched.clear();
  if (k.notify_fd >= 0) ::close(k.notify_fd);
  k.notify_fd = -1;
}

// Hands each change the kernel reported to the folder it concerns.
void take_reports(Keeper& k) {
  if (k.notify_fd < 0) return;
  alignas(inotify_event) char buffer[16384];
  int last_wd = -1;
  KeptFolder* last = nullptr;
  for (;;) {
    const ssize_t got = ::read(k.notify_fd, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Reports were lost: every reported folder is listed again.
        for (auto& [key, kept] : k.folders) {
          if (kept.watch >= 0) kept.listed = false;
        }
        continue;
      }
      // Reports come in runs for one folder: its kept listing is looked up once a run.
      if (event->wd != last_wd || last == nullptr) {
        last_wd = event->wd;
        last = nullptr;
        const auto owner = k.watched.find(event->wd);
        if (owner == k.watched.end()) continue;
        const auto found = k.folders.find(owner->second);
        if (found == k.folders.end()) continue;
        last = &found->second;
      }
      KeptFolder& kept = *last;
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        kept.listed = false;
        k.watched.erase(event->wd);
        if (!(event->mask & IN_IGNORED)) ::inotify_rm_watch(k.notify_fd, event->wd);
        kept.watch = -1;
        last = nullptr;
        continue;
      }
      if (event->len == 0) continue;
      const bool removed = (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
      const std::string_view name(event->name);
      if (const auto known = kept.changed.find(name); known != kept.changed.end()) {
        known->second = removed;
      } else {
        kept.changed.emplace(std::string(name), removed);
      }
    }
    // A read that left room for another whole event emptied the queue.
    if (static_cast<std::size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) return;
  }
}

// A watch on the folder, taken before it is listed so that no later change
// goes unreported; none when the kernel gives none.
int watch_folder(Keeper& k, const fs::path& key) {
  if (!reports_used.load()) return -1;
  if (k.watched.size() >= kMaxWatchedFolders) drop_reported(k);
  if (k.notify_fd < 0) k.notify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (k.notify_fd < 0) return -1;
  const int watch = ::inotify_add_watch(k.notify_fd, key.c_str(), kWatchMask);
  if (watch < 0) return -1;
  // The same folder under a second path: only the first path is followed.
  if (const auto [it, added] = k.watched.emplace(watch, key.native()); !added) {
    return it->second == key.native() ? watch : -1;
  }
  return watch;
}

// The folder's stamp the entries stand for, seen at monotonic time `at`.
void keep_stamp(KeptFolder& kept, const FileStamp& stamp, double at) {
  if (kept.folder == stamp) return;
  kept.folder = stamp;
  kept.seen_at = at;
}

// Whether a listing that begins at monotonic time `began` will be current for
// as long as the kept stamp stays: the file system's clock has moved past that
// stamp's tick, so any later change shows in the stamp. Either the stamp is a
// second old by the wall clock, or the keeper has seen it for a second by the
// monotonic clock (a wall clock stepped back makes every stamp look young).
bool settled(const KeptFolder& kept, double began) {
  return stamp_settled(kept.folder) || began - kept.seen_at >= kSettleSeconds;
}

enum class Standing { current, stale, unreadable };

// Whether the kept entries stand for the folder, whose stamp is `now`, after
// the reports taken are applied.
Standing standing_of(KeptFolder& kept, const fs::path& key, const FileStamp& now, FolderChanges changes) {
  if (!kept.listed) return Standing::stale;
  // Asked for reports the first time: watched, then listed afresh, since an
  // edit in place before the watch shows nowhere.
  if (changes == FolderChanges::reported && !kept.reports_asked) return Standing::stale;
  if (kept.watch >= 0) {
    if (kept.changed.empty()) return kept.folder == now ? Standing::current : Standing::stale;
    if (!apply_reports(key, kept)) return Standing::unreadable;
    keep_stamp(kept, now, keeper_clock().monotonic());
    return kept.listed ? Standing::current : Standing::stale;
  }
  return kept.folder == now && kept.trusted ? Standing::current : Standing::stale;
}

// Our own writers cannot tell from the folder's stamp whether someone else
// changed the folder during their change (several changes within one tick, or
// a stamp taken before their change and another after it, tell nothing of who
// made them), so a folder they change is followed by the kernel's reports from
// then on: every change, ours and anyone else's, comes through them. The kept
// listing stands when the folder shows no change since it was taken, now that
// the watch is on; otherwise it is listed afresh on the next call.
void follow_reports(Keeper& k, KeptFolder& kept, const fs::path& key) {
  kept.watch = watch_folder(k, key);
  if (kept.watch < 0) return;
  const auto now = folder_stamp(key);
  if (!(kept.listed && kept.trusted && now && kept.folder == *now)) kept.listed = false;
}

}  // namespace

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

void set_folder_listings_test_options(const FolderListingsTestOptions& options) {
  listings_clock.store(options.clock);
  reports_used.store(options.kernel_reports);
}

bool with_folder_entries(const fs::path& folder, const std::function<void(const FolderEntries&)>& use,
                         bool* listed, FolderChanges changes) {
  if (listed) *listed = false;
  // A path already in its normal form is used as given, not copied.
  fs::path normal;
  const bool plain = plainly_normal(folder.native());
  if (!plain) normal = folder_key(folder);
  const fs::path& key = plain ? folder : normal;
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  take_reports(k);
  const auto before = folder_stamp(key);
  auto found = k.folders.find(key.native());
  if (!before) {
    if (found != k.folders.end()) forget(k, found);
    return false;
  }
  if (found != k.folders.end()) {
    switch (standing_of(found->second, key, *before, changes)) {
      case Standing::current:
        found->second.entries.reported = found->second.watch >= 0;
        use(found->second.entries);
        return true;
      case Standing::unreadable:
        forget(k, found);
        return false;
      case Standing::stale:
        break;
    }
  } else {
    found = k.folders.emplace(key.native(), KeptFolder{}).first;
  }
  KeptFolder& kept = found->second;
  const double began = keeper_clock().monotonic();
  keep_stamp(kept, *before, began);
  const bool trusted = settled(kept, began);
  if (changes == FolderChanges::reported || (changes == FolderChanges::reported_when_young && !trusted)) {
    kept.reports_asked = true;
  }
  // Watched before the listing, so that no change after it goes unreported.
  if (kept.reports_asked && kept.watch < 0) kept.watch = watch_folder(k, key);
  kept.changed.clear();
  FolderEntries entries;
  const bool opened = list_folder(key, entries);
  ++listings_made;
  if (listed) *listed = true;
  if (!opened) {
    forget(k, found);
    return false;
  }
  const auto after = folder_stamp(key);
  const bool unchanged = after && *after == *before;
  if (!unchanged && kept.watch < 0) {
    // Changed while listed, and nothing reports how: good for this answer only.
    forget(k, found);
    use(entries);
    return true;
  }
  // Reported: what changed while listed is examined again on the next call.
  kept.entries = std::move(entries);
  kept.entries.listing = kept.entries.version = kept.entries.named_after = ++last_version;
  keep_stamp(kept, after.value_or(FileStamp{}), keeper_clock().monotonic());
  kept.listed = true;
  kept.trusted = unchanged && trusted;
  kept.entries.reported = kept.watch >= 0;
  use(kept.entries);
  return true;
}

std::size_t folder_listings_made() { return listings_made.load(); }

bool walk_folder_entries(const fs::path& directory,
                         const std::function<void(const fs::path&, const FolderEntries&)>& visit, FolderWalk how) {
  std::vector<fs::path> pending{directory};
  bool all = true;
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    const bool opened = with_folder_entries(
        folder,
        [&](const FolderEntries& entries) {
          visit(folder, entries);
          // Reversed onto the stack, so that the first name comes off first.
          for (auto sub = entries.folders.rbegin(); sub != entries.folders.rend(); ++sub) {
            pending.push_back(folder / *sub);
          }
        },
        nullptr, how.changes);
    if (opened) continue;
    all = false;
    if (!how.pass_over_unlistable) return false;
  }
  return all;
}

OwnFolderChange::OwnFolderChange(const fs::path& folder) : key_(folder_key(folder)) {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  const auto found = k.folders.find(key_.native());
  // A folder without a kept listing is listed by its next reader anyway.
  if (found == k.folders.end() || found->second.watch >= 0) return;
  follow_reports(k, found->second, key_);
}

void OwnFolderChange::done() {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  const auto found = k.folders.find(key_.native());
  // Followed: the reports bring our change and any other.
  if (found == k.folders.end() || found->second.watch >= 0) return;
  // No reports: nothing tells what else changed during ours.
  forget(k, found);
}

}  // namespace qv::foundation
