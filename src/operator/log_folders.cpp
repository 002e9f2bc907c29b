/*
 * Gathers up to limit accepted files from each visited folder's time-ordered listing, then sorts
 * and cuts the combined set.
 */
#include "operator/log_folders.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/folder_listings.h"

namespace qv::operator_ui {
namespace fs = std::filesystem;

double LoggedFile::modified() const {
  // 1500000000 ns gives 1.5.
  return std::chrono::duration<double>(std::chrono::nanoseconds(modified_ns)).count();
}

NewestFiles newest_files(const fs::path& folder, bool deep, const std::function<bool(const fs::path&)>& keep,
                         std::size_t limit) {
  NewestFiles out;
  // Returns before looking at the folder, so found stays false even if it exists.
  if (limit == 0) return out;
  // At most `limit` of each folder: the newest of all are among them.
  const auto take = [&](const fs::path& at, const foundation::FolderEntries& entries) {
    out.found = true;
    // One incomplete folder makes the whole result incomplete.
    out.complete = out.complete && entries.complete;
    std::size_t taken = 0;
    for (auto it = entries.by_time.rbegin(); it != entries.by_time.rend() && taken < limit; ++it) {
      // Rejected names do not count towards the limit.
      if (!keep(fs::path(it->second))) continue;
      out.files.push_back({at / it->second, it->first});
      ++taken;
    }
  };
  // An edit in place must show at once: the window's readers ask for the kernel's reports.
  if (deep) {
    foundation::walk_folder_entries(folder, take, {foundation::FolderChanges::reported, true});
  } else {
    foundation::with_folder_entries(
        folder, [&](const foundation::FolderEntries& entries) { take(folder, entries); }, nullptr,
        foundation::FolderChanges::reported);
  }
  // With limit 2, folders holding times 9, 7, 3 and 8, 1 contribute 9, 7, 8, 1; sorting and
  // cutting leaves 9, 8. Equal names with equal times keep their visiting order.
  std::stable_sort(out.files.begin(), out.files.end(), [](const LoggedFile& a, const LoggedFile& b) {
    if (a.modified_ns != b.modified_ns) return a.modified_ns > b.modified_ns;
    return a.path.filename() > b.path.filename();
  });
  if (out.files.size() > limit) out.files.resize(limit);
  return out;
}

std::size_t log_folder_listings() { return foundation::folder_listings_made(); }

}  // namespace qv::operator_ui
