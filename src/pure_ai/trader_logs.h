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
#include "foundation/record_log.h"

namespace qv::pure_ai {

inline constexpr std::array<std::string_view, 5> ROLE_LOG_CATEGORIES = {"ai1", "ai2", "ai3", "ai4",
                                                                         "orders"};

// Writes one record into <log_root>/<category> (the folder must exist) through
// the shared record writer; returns its path. Throws OsError; ValueError for a
// category outside ROLE_LOG_CATEGORIES.
std::filesystem::path write_role_log(const std::filesystem::path& log_root,
                                     std::string_view category, const Json& payload, double now);

// The newest `limit` readable records of a folder by modification time, oldest
// first; unreadable files are skipped, a missing folder gives none. The folder's
// kept listing answers (with_folder_entries): the record writer and the pruner
// keep it up to date, a change by anyone else lists the folder again.
std::vector<Json> recent_records(const std::filesystem::path& folder, std::size_t limit,
                                 bool compact = false);
// How many folder listings the kept listings have made in this process.
std::size_t record_folder_listings();

// The records of trading day `day` ("YYYY-MM-DD"), in file-name order, at most
// the last 80; only the files named within the day's two calendar dates are read. Throws ValueError for a day that is not an ISO date.
std::vector<Json> day_records(const std::filesystem::path& folder, std::string_view day,
                              bool compact = false);

// The compact form of one logged record.
Json compact_review_record(const Json& record);

using foundation::FileStamp;
using foundation::file_stamp;
using foundation::stamp_settled;

// The bytes of one file with the stamp of exactly what was read; nothing when
// it cannot be read.
std::optional<std::pair<std::string, FileStamp>> read_stamped(const std::filesystem::path& path);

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
// read again only when its stamp changed, and forgotten once it is gone. A file
// that could not be read or made sense of is tried again next time. The names
// come from the process's kept listings (with_folder_entries), which the record
// writer and the pruner keep up to date, so a scan lists the folder only after
// someone else changed it; each file in range is examined on every scan. Not
// thread-safe: the caller serialises scans.
template <typename Summary>
class FolderIndex {
 public:
  // Calls visit(summary) for each file of `folder` ending with `extension`
  // whose name does not sort before `from`, in name order. `read(bytes)` gives
  // a file's summary, or nothing.
  template <typename Read, typename Visit>
  void scan(const std::filesystem::path& folder, std::string_view extension, Read&& read, Visit&& visit,
            std::string_view from = {}) {
    if (folder != folder_ || extension != extension_) {
      entries_.clear();
      folder_ = folder;
      extension_ = extension;
    }
    std::vector<std::string> listed;
    bool made = false;
    foundation::with_folder_entries(
        folder,
        [&](const foundation::FolderEntries& entries) {
          for (auto it = entries.files.lower_bound(std::string(from)); it != entries.files.end(); ++it) {
            const std::string& name = it->first;
            if (name.size() <= extension.size() || !name.ends_with(extension)) continue;
            listed.push_back(name);
          }
        },
        &made);
    if (made) ++listings_;
    std::unordered_map<std::string, Entry> kept;
    kept.reserve(listed.size());
    for (const std::string& name : listed) {
      // Examined afresh: the listing does not show an edit in place.
      const auto stamp = file_stamp(folder / name);
      if (!stamp) continue;
      auto found = entries_.find(name);
      if (found == entries_.end() || !(found->second.stamp == *stamp)) {
        auto bytes = read_stamped(folder / name);
        std::optional<Summary> summary;
        if (bytes) summary = read(bytes->first);
        if (!summary) continue;
        found = entries_.insert_or_assign(name, Entry{*stamp, std::move(*summary)}).first;
      }
      visit(static_cast<const Summary&>(found->second.summary));
      kept.insert(entries_.extract(found));
    }
    // Files gone (or now before `from`) are forgotten.
    entries_ = std::move(kept);
  }
  // How many times scan() has listed a folder.
  std::size_t listings() const { return listings_; }

 private:
  struct Entry {
    FileStamp stamp;  // as listed
    Summary summary;
  };
  std::filesystem::path folder_;
  std::string extension_;
  std::unordered_map<std::string, Entry> entries_;  // by file name
  std::size_t listings_ = 0;
};

}  // namespace qv::pure_ai
