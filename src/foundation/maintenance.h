#pragma once
// Pruning of history folders (role logs, reviews, journals) by age and by total
// size. Every failure is a warning in the log; nothing is raised and folders are
// never removed.
#include <filesystem>

#include <spdlog/logger.h>

#include "foundation/clock.h"

namespace qv::foundation {

// Removes the regular files below `directory` (any depth) modified more than
// max(retention_days, 1) days ago, then, oldest first, as many more as it takes
// to bring the total to max(max_total_mb, 32) MiB or less.
void prune_files(const std::filesystem::path& directory, int retention_days, int max_total_mb,
                 spdlog::logger& logger, const Clock& clock = system_clock());

}  // namespace qv::foundation
