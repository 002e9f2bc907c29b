#pragma once
// Role logs of a trader scope: one JSON document per AI call or order event
// (<log_root>/<category>/<Beijing YYYYMMDD_HHMMSS_ffffff>.txt, first key
// time_beijing), their two readers and the compact form in which logged records
// reach later AI inputs and AI3 evidence.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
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
// someone else changed it. A folder found young is followed by the kernel's
// reports from then on, so that it is not listed again on every scan until its
// stamp settles; in a followed folder the listing's stamps are current, while
// in any other each file in range is examined on every scan. Not thread-safe:
// the caller serialises scans.
template <typename Summary>
class FolderIndex {
 public:
  // Calls visit(summary) for each file of `folder` ending with `extension`
  // whose name does not sort before `from`, in name order. `read(bytes)` gives
  // a file's summary, or nothing.
  template <typename Read, typename Visit>
  void scan(const std::filesystem::path& folder, std::string_view extension, Read&& read, Visit&& visit,
            std::string_view from = {}) {
    if (folder.native() != folder_.native() || extension != extension_) {
      entries_.clear();
      summaries_.clear();
      unread_.clear();
      seen_listing_ = 0;
      folder_ = folder;
      extension_ = extension;
    }
    // Names to read again (followed: new or changed; otherwise every name in
    // range, examined afresh since the listing does not show an edit in place)
    // and the kept entries whose file is no longer listed.
    std::vector<std::pair<std::string, std::optional<FileStamp>>> to_check;
    std::vector<std::size_t> gone;  // positions in entries_
    bool made = false;
    const bool opened = foundation::with_folder_entries(
        folder,
        [&](const foundation::FolderEntries& entries) {
          auto wanted = [&](const std::string& name) {
            return name.compare(from) >= 0 && name.size() > extension.size() && name.ends_with(extension);
          };
          // A listed name whose stamp is not the one its summary was read at.
          auto check = [&](const std::string& name, const FileStamp& stamp) {
            const auto ours = find(name);
            if (ours == entries_.end() || !(ours->stamp == stamp)) to_check.emplace_back(name, stamp);
          };
          const auto& changes = entries.changes;
          const bool followed = entries.reported && entries.listing != 0;
          if (followed && entries.listing == seen_listing_ && from >= seen_from_ &&
              seen_version_ >= entries.named_after) {
            // Only the names changed since the last scan, and those that could not be read.
            std::set<std::string_view> done;
            auto take = [&](const std::string& name) {
              if (!wanted(name) || !done.insert(name).second) return;
              const auto listed = entries.files.find(name);
              if (listed != entries.files.end()) {
                check(name, listed->second.stamp);
              } else if (const auto ours = find(name); ours != entries_.end()) {
                gone.push_back(static_cast<std::size_t>(ours - entries_.begin()));
              }
            };
            auto first = std::upper_bound(changes.begin(), changes.end(), seen_version_,
                                          [](std::uint64_t v, const auto& change) { return v < change.first; });
            for (; first != changes.end(); ++first) take(first->second);
            for (const std::string& name : unread_) take(name);
          } else {
            auto ours = lower(from);
            auto gone_here = [&] { gone.push_back(static_cast<std::size_t>(ours - entries_.begin())); };
            for (auto it = entries.files.lower_bound(std::string(from)); it != entries.files.end(); ++it) {
              const std::string& name = it->first;
              if (!wanted(name)) continue;
              for (; ours != entries_.end() && ours->name < name; ++ours) gone_here();
              if (!followed) {
                to_check.emplace_back(name, std::nullopt);
              } else if (ours == entries_.end() || ours->name != name || !(ours->stamp == it->second.stamp)) {
                to_check.emplace_back(name, it->second.stamp);
              }
              if (ours != entries_.end() && ours->name == name) ++ours;
            }
            for (; ours != entries_.end(); ++ours) gone_here();
          }
          seen_listing_ = followed ? entries.listing : 0;
          seen_version_ = entries.version;
          seen_from_ = std::string(from);
        },
        &made, foundation::FolderChanges::reported_when_young);
    if (made) ++listings_;
    if (!opened) {
      entries_.clear();
      summaries_.clear();
      unread_.clear();
      seen_listing_ = 0;
      return;
    }
    unread_.clear();
    erase_at(gone);
    // Files now before `from` are forgotten.
    const auto before = lower(from) - entries_.begin();
    entries_.erase(entries_.begin(), entries_.begin() + before);
    summaries_.erase(summaries_.begin(), summaries_.begin() + before);
    for (auto& [name, listed] : to_check) {
      const std::filesystem::path path = folder / name;
      const auto stamp = listed ? listed : file_stamp(path);
      const auto at = lower(name) - entries_.begin();
      const auto found = entries_.begin() + at;
      const bool known = found != entries_.end() && found->name == name;
      if (stamp && known && found->stamp == *stamp) continue;
      std::optional<Summary> summary;
      if (stamp) {
        if (auto bytes = read_stamped(path)) summary = read(bytes->first);
      }
      if (!summary) {
        if (known) {
          entries_.erase(found);
          summaries_.erase(summaries_.begin() + at);
        }
        if (stamp) unread_.push_back(std::move(name));
        continue;
      }
      if (known) {
        found->stamp = *stamp;
        summaries_[static_cast<std::size_t>(at)] = std::move(*summary);
      } else {
        entries_.insert(found, Item{std::move(name), *stamp});
        summaries_.insert(summaries_.begin() + at, std::move(*summary));
      }
    }
    for (auto i = static_cast<std::size_t>(lower(from) - entries_.begin()); i < summaries_.size(); ++i) {
      visit(static_cast<const Summary&>(summaries_[i]));
    }
  }
  // How many times scan() has listed a folder.
  std::size_t listings() const { return listings_; }

 private:
  struct Item {
    std::string name;
    FileStamp stamp;  // as listed, or as examined before the read
  };
  // By file name, in one block, with the summaries in a block of their own at
  // the same positions: every scan walks the summaries in range, which a tree's
  // scattered nodes, or names and stamps between them, make slow.
  using Entries = std::vector<Item>;
  typename Entries::iterator lower(std::string_view name) {
    return std::lower_bound(entries_.begin(), entries_.end(), name,
                            [](const Item& item, std::string_view n) { return item.name < n; });
  }
  typename Entries::iterator find(std::string_view name) {
    const auto at = lower(name);
    return at != entries_.end() && at->name == name ? at : entries_.end();
  }
  // Removes the entries at the given positions (any order, repeats allowed) in one pass.
  void erase_at(const std::vector<std::size_t>& positions) {
    if (positions.empty()) return;
    std::vector<bool> drop(entries_.size(), false);
    for (std::size_t at : positions) drop[at] = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (drop[i]) continue;
      if (kept != i) {
        entries_[kept] = std::move(entries_[i]);
        summaries_[kept] = std::move(summaries_[i]);
      }
      ++kept;
    }
    entries_.resize(kept);
    summaries_.erase(summaries_.begin() + static_cast<std::ptrdiff_t>(kept), summaries_.end());
  }
  std::filesystem::path folder_;
  std::string extension_;
  Entries entries_;
  std::vector<Summary> summaries_;  // of entries_[i] at i
  std::vector<std::string> unread_;  // listed, but not read or made sense of: tried again
  // What the entries stand for: the listing and version of the folder's kept
  // entries last scanned (listing 0: none followed) and the bound of that scan.
  std::uint64_t seen_listing_ = 0, seen_version_ = 0;
  std::string seen_from_;
  std::size_t listings_ = 0;
};

}  // namespace qv::pure_ai
