#include "foundation/maintenance.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <vector>

namespace qv::foundation {

namespace fs = std::filesystem;

namespace {

struct HistoryFile {
  fs::path path;
  double modified;  // epoch seconds
};

double epoch_of(fs::file_time_type time) {
  auto sys = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

// Every regular file below the folder (symbolic links are not followed), or
// false when the listing fails.
bool list_files(const fs::path& directory, std::vector<HistoryFile>& out) {
  std::error_code ec;
  fs::recursive_directory_iterator it(directory, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    bool link = entry.is_symlink(ec);
    if (ec) return false;
    bool regular = !link && entry.is_regular_file(ec);
    if (ec) return false;
    if (!regular) continue;
    fs::file_time_type time = entry.last_write_time(ec);
    if (ec) return false;
    out.push_back({entry.path(), epoch_of(time)});
  }
  return !ec;
}

}  // namespace

void prune_files(const fs::path& directory, int retention_days, int max_total_mb,
                 spdlog::logger& logger, const Clock& clock, std::size_t batch) {
  std::error_code ec;
  if (!fs::exists(directory, ec)) return;
  const double cutoff = clock.now() - std::max(retention_days, 1) * 86400.0;

  std::vector<HistoryFile> files;
  if (!list_files(directory, files)) {
    logger.warn("Could not enumerate history directory {}", directory.string());
    return;
  }
  std::stable_sort(files.begin(), files.end(), [](const HistoryFile& a, const HistoryFile& b) {
    return a.modified < b.modified;
  });

  // Every removal tried counts, a failed one too: the work of one call is bounded.
  std::size_t tries = 0;
  std::vector<HistoryFile> kept;
  for (const HistoryFile& file : files) {
    if (file.modified < cutoff && tries < batch) {
      ++tries;
      fs::remove(file.path, ec);
      if (!ec) continue;  // removed, or already gone
      logger.warn("Could not prune old file {}", file.path.string());
    }
    kept.push_back(file);
  }

  const std::uintmax_t limit = static_cast<std::uintmax_t>(std::max(max_total_mb, 32)) * 1048576u;
  std::vector<std::uintmax_t> sizes;
  std::uintmax_t total = 0;
  for (const HistoryFile& file : kept) {
    std::uintmax_t size = fs::file_size(file.path, ec);
    sizes.push_back(ec ? 0 : size);
    total += sizes.back();
  }
  for (std::size_t i = 0; i < kept.size() && total > limit && tries < batch; ++i) {
    ++tries;
    fs::remove(kept[i].path, ec);
    if (ec) {
      logger.warn("Could not prune oversized history file {}", kept[i].path.string());
      continue;
    }
    total -= sizes[i];
  }
}

}  // namespace qv::foundation
