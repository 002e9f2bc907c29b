#pragma once
// Pruning of history folders (role logs, reviews, journals) by age and by total
// size. Every failure is a warning in the log; nothing is raised and folders are
// never removed.
#include <cstddef>
#include <filesystem>

#include <spdlog/logger.h>

#include "foundation/clock.h"

namespace qv::foundation {

// Files one call tries to remove at most, so a backlog of months never holds up
// the engine pass that prunes; the rest goes on the following calls.
inline constexpr std::size_t kPruneBatchFiles = 1000;

// Removes the regular files below `directory` (any depth) modified more than
// max(retention_days, 1) days ago, then, oldest first, as many more as it takes
// to bring the total to max(max_total_mb, 32) MiB or less. First of all it
// removes the temporaries that killed writers left in these folders
// (stale_own_temporary), since no later write takes them up; the engines'
// first pass prunes, so a start clears them too. Oldest first, at most `batch`
// removals are tried per call. The folders' kept listings stand for
// them (with_folder_entries) and the removals keep those up to date; a file is
// removed for its age only when its own time, examined afresh, is past it.
void prune_files(const std::filesystem::path& directory, int retention_days, int max_total_mb,
                 spdlog::logger& logger, const Clock& clock = system_clock(),
                 std::size_t batch = kPruneBatchFiles);

}  // namespace qv::foundation
