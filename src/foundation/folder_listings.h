#pragma once
// Kept listings of folders, shared by the whole process. Record folders grow by
// one file per record for weeks while their readers want a few names, the
// newest files or the total size: the names and stamps of a folder's files are
// kept between calls. A change is noticed through the folder's own stamp or,
// for the folders a reader asks it for and those the record writer or
// remove_record_file change, through the kernel's report of each change of the
// folder's entries. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

struct stat;

namespace qv::foundation {

class Clock;

// What tells one version of a file from another: a rewrite through a rename
// gives a new inode, an edit in place a new size or modification time.
struct FileStamp {
  std::uintmax_t inode = 0, size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of one file; nothing when it cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
FileStamp stamp_of(const struct ::stat& info);
// Whether a folder's stamp is old enough to show every later change: a change
// within the same tick of the file system's clock may leave it as it was.
bool stamp_settled(const FileStamp& folder);

// For tests: the clock by which the listings judge a stamp's age (nullptr: the
// system clock), and whether they use the kernel's reports (false: as on a
// kernel that gives none).
struct FolderListingsTestOptions {
  const Clock* clock = nullptr;
  bool kernel_reports = true;
};
void set_folder_listings_test_options(const FolderListingsTestOptions& options);

// One file of a kept folder listing.
struct ListedFile {
  FileStamp stamp;    // of the file a link leads to
  bool link = false;  // a symbolic link
};

// A folder's entries as last listed, with the changes made since.
struct FolderEntries {
  std::map<std::string, ListedFile> files;                  // regular files (and links to them) by name
  std::set<std::pair<std::int64_t, std::string>> by_time;  // (modified_ns, name) of every file
  std::set<std::string> folders;                            // subfolders (links to folders not included)
  std::uintmax_t own_size = 0;                              // of the files that are no links
  bool complete = true;                                     // every entry of the last listing could be examined
  // Followed by the kernel's reports: an edit in place shows in a file's stamp
  // as well, so the stamps need not be examined again.
  bool reported = false;
  // Versions never repeat within the process: `listing` names the listing the
  // entries grew from (0: none kept), `version` moves on with every name
  // examined again since.
  std::uint64_t listing = 0, version = 0;
  // The names examined again since the listing, by version, the latest
  // kMaxNamedChanges; every one after version `named_after` is there, so a
  // reader that saw version v >= named_after learns from them alone what
  // changed since.
  std::deque<std::pair<std::uint64_t, std::string>> changes;
  std::uint64_t named_after = 0;
  static constexpr std::size_t kMaxNamedChanges = 256;
};

// How a kept listing learns of changes made by someone else.
enum class FolderChanges {
  // Through the folder's own stamp: adding, renaming or removing a file shows
  // there, an edit in place shows once the folder is next listed.
  by_stamp,
  // Through the kernel's report of each change of the folder's entries, edits
  // in place included; only the reported names are examined again. Where the
  // kernel gives no report, as by_stamp. A folder once asked for keeps it.
  reported,
  // As by_stamp while the folder's stamp has settled. A folder listed while
  // its stamp is young, which by_stamp lists again on every call until the
  // stamp settles, is followed as with `reported` from then on.
  reported_when_young,
};

// Calls `use` with the entries of `folder`, under the keeper's lock (copy what
// is needed and read files afterwards). A listing is kept while the folder's
// own stamp stays as it was (or, followed by reports, until one comes). A
// listing taken while that stamp is less than a second old (by the wall clock,
// or for less than a second by the monotonic clock since the keeper first saw
// it) is listed again on the next call, so a change within one tick of the
// file system's clock is still seen. Returns false (use not called) when the
// folder cannot be opened; `listed` tells whether this call listed the folder.
bool with_folder_entries(const std::filesystem::path& folder,
                         const std::function<void(const FolderEntries&)>& use, bool* listed = nullptr,
                         FolderChanges changes = FolderChanges::by_stamp);
// How many folder listings have been made in this process.
std::size_t folder_listings_made();

struct FolderWalk {
  FolderChanges changes = FolderChanges::by_stamp;
  // Pass over a folder below the first that cannot be listed, as a listing
  // that skips what it may not enter would; otherwise the walk stops there.
  bool pass_over_unlistable = false;
};

// Visits `directory` and every folder below it through their kept listings,
// each folder before its subfolders and those in name order (links to folders
// are not followed). `visit(folder, entries)` runs under the keeper's lock.
// False when a folder could not be listed.
bool walk_folder_entries(const std::filesystem::path& directory,
                         const std::function<void(const std::filesystem::path&, const FolderEntries&)>& visit,
                         FolderWalk how = {});

// One change of a folder's entries by this process's own writers. Made before
// the change, it has a kept listing of the folder followed by the kernel's
// reports from then on, so that our change and any other made meanwhile reach
// the listing without a new listing; done() once the change is made. Where the
// kernel gives no report, done() drops the listing and the next reader lists
// the folder: nothing else tells a change of someone else during ours.
class OwnFolderChange {
 public:
  explicit OwnFolderChange(const std::filesystem::path& folder);
  void done();

 private:
  std::filesystem::path key_;
};

}  // namespace qv::foundation
