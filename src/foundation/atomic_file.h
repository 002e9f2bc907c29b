#pragma once
// The one writer of files: write to a temporary file in the same folder, fsync,
// rename over the target, remove the temporary on failure. The temporary name is
// unique per write, so two writers never share one; a caller whose file format
// fixes the temporary name passes it. A successful write also removes the
// temporaries of the same target that killed writers left behind, in the
// unique forms this program's writers name them (see atomic_file.cpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace qv::foundation {

struct AtomicWriteOptions {
  // Permission bits for the new file (for example 0600 for protected files);
  // nullopt keeps the process default.
  std::optional<std::filesystem::perms> mode;
  // A fixed temporary file name in the target's folder; empty gives a unique name.
  std::string temp_name;
  // Create missing parent folders.
  bool create_parents = true;
};

// Throws OsError when any step fails; the target is then unchanged.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       const AtomicWriteOptions& options = {});

void write_json_atomic(const std::filesystem::path& target, const Json& value,
                       const JsonForm& form = kFileJson, const AtomicWriteOptions& options = {});

// A state file rewritten on every pass: the write is skipped when the bytes are
// those this writer last wrote to the same path and the file is still as it
// left it (write time and size), so an idle pass costs no fsync, while a file
// that someone else replaced or removed is written again. Not locked: the
// owner serialises its saves.
class ChangedBytesWriter {
 public:
  // True when the file was written. Throws as write_file_atomic does; the next
  // call then writes again.
  bool write(const std::filesystem::path& target, const std::string& bytes, const AtomicWriteOptions& options = {});
  // The next write goes to disk whatever it holds.
  void forget();

 private:
  struct Stamp {
    std::filesystem::file_time_type time;
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  static std::optional<Stamp> stamp_of(const std::filesystem::path& path);

  std::filesystem::path path_;
  std::string bytes_;
  std::optional<Stamp> stamp_;
};

// Whether `path` is a temporary that a killed writer left behind: named in one
// of the unique forms this program's writers give temporaries beginning with a
// dot (of any target), a regular file untouched for a minute of real time, and
// of a writer that is gone when its name carries the writer's pid. For the
// sweeps of folders where time-named files are written once and never again.
bool stale_own_temporary(const std::filesystem::path& path);

// Reads a whole file. Throws OsError (errno kept) when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

// Moves a file that could not be parsed aside as "<name>.corrupt-<YYYYmmdd_HHMMSS>"
// (the stamp is now_epoch in UTC; "-1", "-2", ... is added when that name exists,
// and an earlier set-aside file is never replaced), so one bad read never erases
// a history. Returns the new path. Throws OsError when the move fails.
std::filesystem::path set_aside_unreadable(const std::filesystem::path& path, double now_epoch);

}  // namespace qv::foundation
