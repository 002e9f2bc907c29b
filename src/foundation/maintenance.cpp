#include "foundation/maintenance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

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

}  // namespace

void prune_files(const fs::path& directory, int retention_days, int max_total_mb,
                 spdlog::logger& logger, const Clock& clock, std::size_t batch) {
  std::error_code ec;
  if (!fs::exists(directory, ec)) return;
  const double cutoff = clock.now() - std::max(retention_days, 1) * 86400.0;
  const auto cutoff_ns = static_cast<std::int64_t>(std::floor(cutoff * 1e9));

  // Only the files past the age limit are gathered; the listings keep the rest.
  std::vector<HistoryFile> old;
  std::uintmax_t total = 0;
  const bool listed = walk_folder_entries(directory, [&](const fs::path& folder, const FolderEntries& entries) {
    total += entries.own_size;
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
