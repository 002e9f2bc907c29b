#pragma once
// The newest files of the log folders the window and the assistant read, from
// the process's kept folder listings (foundation/folder_listings.h). These
// readers follow the kernel's report of each change of a folder they read (by
// us or anyone else), so that only the reported names are examined again and
// an edit in place shows at once. Where it reports nothing, a folder is listed
// again when its own stamp changed. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace qv::operator_ui {

struct LoggedFile {
  std::filesystem::path path;
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since the epoch
  double modified() const;       // the same in seconds
};

struct NewestFiles {
  bool found = false;     // the folder is there
  bool complete = true;   // every file could be examined
  std::vector<LoggedFile> files;  // newest first by modification time, names descending on a tie
};

// The `limit` newest regular files of `folder` (and of every folder below it
// when `deep`; links to folders are not followed) whose name `keep` accepts.
// Without the kernel's reports, a file rewritten in place under the same name
// keeps the time it had when it was listed until the folder itself changes.
NewestFiles newest_files(const std::filesystem::path& folder, bool deep,
                         const std::function<bool(const std::filesystem::path& name)>& keep,
                         std::size_t limit = std::numeric_limits<std::size_t>::max());

// How many folder listings have been made in this process (the kept listings
// are shared with the record readers).
std::size_t log_folder_listings();

}  // namespace qv::operator_ui
