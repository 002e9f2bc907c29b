#include "foundation/maintenance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/record_log.h"

namespace qv::foundation {

namespace fs = std::filesystem;

namespace {

struct HistoryFile {
  fs::path path;
  std::int64_t modified_ns;
  std::uintmax_t size;
};

bool older_first(const HistoryFile& a, const HistoryFile& b) {
  return a.modified_ns != b.modified_ns ? a.modified_ns < b.modified_ns : a.path < b.path;
}

// Whether the file as it is now was modified before `cutoff_ns`: a listed
// stamp may be older than an edit in place.
bool still_older(const fs::path& path, std::int64_t cutoff_ns) {
  std::error_code ec;
  if (fs::is_symlink(path, ec) || ec) return false;
  const auto stamp = file_stamp(path);
  return stamp && stamp->modified_ns < cutoff_ns;
}

// Names that begin with a dot sort together, so the temporaries of our
// writers are found without a pass over every name of a long history.
void gather_temporaries(const fs::path& folder, const FolderEntries& entries, std::vector<HistoryFile>& out) {
  for (auto it = entries.files.lower_bound("."); it != entries.files.end() && it->first.starts_with('.'); ++it) {
    if (!it->second.link && it->first.ends_with(".tmp")) {
      out.push_back({folder / it->first, it->second.stamp.modified_ns, it->second.stamp.size});
    }
  }
}

// A record is named by its time and written once, so the temporary of a
// writer killed before its link or rename is never taken up by a later write
// of the same name: the pruner removes it. At most `batch` are examined, oldest
// first; each removal tried counts towards `tries`.
void remove_left_temporaries(std::vector<HistoryFile>& temporaries, std::size_t batch, std::size_t& tries,
                             std::uintmax_t& total, spdlog::logger& logger) {
  std::sort(temporaries.begin(), temporaries.end(), older_first);
  if (temporaries.size() > batch) temporaries.resize(batch);
  std::error_code ec;
  for (const HistoryFile& file : temporaries) {
    if (tries >= batch) return;
    if (!stale_own_temporary(file.path)) continue;
    ++tries;
    if (remove_record_file(file.path, ec) || !ec) {
      total -= std::min(total, file.size);
      continue;
    }
    logger.warn("Could not remove stale temporary file {}", file.path.string());
  }
}

}  // namespace

void prune_files(const fs::path& directory, int retention_days, int max_total_mb,
                 spdlog::logger& logger, const Clock& clock, std::size_t batch) {
  std::error_code ec;
  if (!fs::exists(directory, ec)) return;
  const double cutoff = clock.now() - std::max(retention_days, 1) * 86400.0;
  const auto cutoff_ns = static_cast<std::int64_t>(std::floor(cutoff * 1e9));

  // Only the files past the age limit are gathered; the listings keep the rest.
  std::vector<HistoryFile> old, temporaries;
  std::uintmax_t total = 0;
  const bool listed = walk_folder_entries(directory, [&](const fs::path& folder, const FolderEntries& entries) {
    total += entries.own_size;
    gather_temporaries(folder, entries, temporaries);
    for (const auto& [modified, name] : entries.by_time) {
      if (modified >= cutoff_ns) break;
      const ListedFile& file = entries.files.at(name);
      if (!file.link) old.push_back({folder / name, modified, file.stamp.size});
    }
  });
  if (!listed) {
    logger.warn("Could not enumerate history directory {}", directory.string());
    return;
  }
  std::sort(old.begin(), old.end(), older_first);

  // Every removal tried counts, a failed one too: the work of one call is bounded.
  std::size_t tries = 0;
  remove_left_temporaries(temporaries, batch, tries, total, logger);
  for (const HistoryFile& file : old) {
    if (tries >= batch) break;
    if (!still_older(file.path, cutoff_ns)) continue;
    ++tries;
    if (remove_record_file(file.path, ec) || !ec) {
      total -= std::min(total, file.size);  // removed, or already gone
      continue;
    }
    logger.warn("Could not prune old file {}", file.path.string());
  }

  const std::uintmax_t limit = static_cast<std::uintmax_t>(std::max(max_total_mb, 32)) * 1048576u;
  if (total <= limit || tries >= batch) return;
  std::vector<HistoryFile> kept;
  walk_folder_entries(directory, [&](const fs::path& folder, const FolderEntries& entries) {
    for (const auto& [name, file] : entries.files) {
      if (!file.link) kept.push_back({folder / name, file.stamp.modified_ns, file.stamp.size});
    }
  });
  std::sort(kept.begin(), kept.end(), older_first);
  for (std::size_t i = 0; i < kept.size() && total > limit && tries < batch; ++i) {
    ++tries;
    remove_record_file(kept[i].path, ec);
    if (ec) {
      logger.warn("Could not prune oversized history file {}", kept[i].path.string());
      continue;
    }
    total -= std::min(total, kept[i].size);
  }
}

}  // namespace qv::foundation
