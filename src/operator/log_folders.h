#pragma once
// The newest files of the log folders the window and the assistant read. Log
// folders grow by one file per AI call for weeks, while a reader wants a few
// of the newest: the names and times of each folder are kept between calls.
// The kernel reports each change of a kept folder's entries (by us or anyone
// else), and only the names it reports are examined again. Where it reports
// nothing, a folder is listed again when its own stamp changed, and such a
// listing examines only the names it has not seen. Thread-safe.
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

// How many times a folder's names have been read in this process.
std::size_t log_folder_listings();

}  // namespace qv::operator_ui
