#pragma once
// The one application log: root/logs/pelloravine.log, lines of local time with
// milliseconds, level word (INFO, WARNING, ERROR) and an English message:
//   2026-03-10 14:05:09,123 INFO message
// It rotates before a line that would bring the file to max_bytes or more
// (pelloravine.log.1 newest ... .N oldest, N = backup_count). A limit of 0 or
// less, or a backup count of 0 or less, means one growing file.
#include <cstdint>
#include <filesystem>
#include <memory>

#include <spdlog/logger.h>

namespace qv::foundation {

// The application logger "pelloravine", level INFO, registered under its name
// and made spdlog's default logger. The first call attaches the rotating file;
// later calls return the same logger and attach nothing, so lines are never
// doubled. Throws OsError when the folder or the file cannot be
// created or opened.
std::shared_ptr<spdlog::logger> configure_logging(const std::filesystem::path& root,
                                                  long long max_bytes, int backup_count);

}  // namespace qv::foundation
