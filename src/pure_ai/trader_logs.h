#pragma once
// Role logs of a trader scope: one JSON document per AI call or order event
// (<log_root>/<category>/<Beijing YYYYMMDD_HHMMSS_ffffff>.txt, first key
// time_beijing), their two readers and the compact form in which logged records
// reach later AI inputs and AI3 evidence.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/json.h"

namespace qv::pure_ai {

inline constexpr std::array<std::string_view, 5> ROLE_LOG_CATEGORIES = {"ai1", "ai2", "ai3", "ai4",
                                                                         "orders"};

// Writes one record into <log_root>/<category> (the folder must exist) through
// the shared record writer; returns its path. Throws OsError; ValueError for a
// category outside ROLE_LOG_CATEGORIES.
std::filesystem::path write_role_log(const std::filesystem::path& log_root,
                                     std::string_view category, const Json& payload, double now);

// The newest `limit` readable records of a folder by modification time, oldest
// first; unreadable files are skipped, a missing folder gives none. The folder
// is listed again only when its own stamp changed (the role-log writer keeps
// the listing up to date with its own records).
std::vector<Json> recent_records(const std::filesystem::path& folder, std::size_t limit,
                                 bool compact = false);
// How many folder listings recent_records has made in this process.
std::size_t record_folder_listings();

// The records of trading day `day` ("YYYY-MM-DD"), in file-name order, at most
// the last 80. Throws ValueError for a day that is not an ISO date.
std::vector<Json> day_records(const std::filesystem::path& folder, std::string_view day,
                              bool compact = false);

// The compact form of one logged record.
Json compact_review_record(const Json& record);

// What tells one version of a file from another: a rewrite through a rename
// gives a new inode, an edit in place a new size or modification time.
struct FileStamp {
  std::uintmax_t inode = 0, size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of one file; nothing when it cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// Whether a folder's stamp is old enough to show every later change: a change
// within the same tick of the file system's clock may leave it as it was.
bool stamp_settled(const FileStamp& folder);

// One pass over a folder's names, in listing order, with each file examined
// and read relative to the open folder (no lookup of the whole path per file).
class FolderListing {
 public:
  explicit FolderListing(const std::filesystem::path& folder);  // lists nothing when it cannot be opened
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  // The next file whose name ends with `extension` (a name that is only the
  // extension does not count) and its stamp; false once the listing ends.
  bool next(std::string_view extension, std::string& name, FileStamp& stamp);
  // The bytes of a listed file with the stamp of exactly what was read;
  // nothing when it cannot be read.
  std::optional<std::pair<std::string, FileStamp>> read(const std::string& name) const;

 private:
  void* dir_ = nullptr;  // DIR*
};

// What a reader made of each file of one folder, kept between scans: a file is
// read again only when its stamp changed, and forgotten once it is gone. A
// file that could not be read or made sense of is tried again next time.
// While the folder's own stamp stays as it was at a settled listing (no file
// added, renamed or removed since), a scan visits the kept summaries without
// listing the folder; the files it indexes are only ever replaced whole.
// Not thread-safe: the caller serialises scans.
template <typename Summary>
class FolderIndex {
 public:
  // Calls visit(summary) for each file of `folder` ending with `extension`,
  // in listing order. `read(bytes)` gives a file's summary, or nothing.
  template <typename Read, typename Visit>
  void scan(const std::filesystem::path& folder, std::string_view extension, Read&& read, Visit&& visit) {
    if (folder != folder_ || extension != extension_) {
      entries_.clear();
      order_.clear();
      kept_ = false;
      folder_ = folder;
      extension_ = extension;
    }
    const auto before = file_stamp(folder);
    if (kept_ && before && *before == folder_stamp_) {
      for (const auto& kept : order_) visit(static_cast<const Summary&>(entries_.at(kept).summary));
      return;
    }
    ++generation_;
    ++listings_;
    order_.clear();
    bool all_read = true;
    FolderListing listing(folder);
    std::string name;
    FileStamp stamp;
    while (listing.next(extension, name, stamp)) {
      auto found = entries_.find(name);
      if (found == entries_.end() || !(found->second.stamp == stamp)) {
        auto bytes = listing.read(name);
        std::optional<Summary> summary;
        if (bytes) summary = read(bytes->first);
        if (!summary) {
          if (found != entries_.end()) entries_.erase(found);
          all_read = false;
          continue;
        }
        found = entries_.insert_or_assign(name, Entry{bytes->second, std::move(*summary), 0}).first;
      }
      found->second.generation = generation_;
      order_.push_back(name);
      visit(static_cast<const Summary&>(found->second.summary));
    }
    // Files gone since the last scan are forgotten.
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = it->second.generation == generation_ ? std::next(it) : entries_.erase(it);
    }
    const auto after = file_stamp(folder);
    kept_ = all_read && before && after && *before == *after && stamp_settled(*after);
    if (after) folder_stamp_ = *after;
  }
  // How many times scan() has listed a folder.
  std::size_t listings() const { return listings_; }

 private:
  struct Entry {
    FileStamp stamp;
    Summary summary;
    std::uint64_t generation;
  };
  std::filesystem::path folder_;
  std::string extension_;
  std::unordered_map<std::string, Entry> entries_;  // by file name
  std::vector<std::string> order_;                  // the names of the last listing, in its order
  FileStamp folder_stamp_;                          // the folder's stamp after that listing
  bool kept_ = false;                               // that listing may stand for the folder
  std::uint64_t generation_ = 0;
  std::size_t listings_ = 0;
};

}  // namespace qv::pure_ai
