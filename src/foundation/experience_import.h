#pragma once
// Experience brought into a scope and back out to the AI roles.
//
// import_experience verifies a package and either merges it into the scope as a
// bounded, advisory reference (imported_ai_experience.json) or replaces the
// scope's own AI3 memory with the package's. reset_experience wipes the scope's AI
// history and refuses while any runtime file of the scope still manages a
// position, an order or a ladder. Both back up first into
// <data_root>/experience_backups/ and roll back on any failure after the backup.
// The caller guarantees that no engine writes the scope meanwhile.
//
// The run-time readers (load_imported_experience, load_effective_experience)
// never raise and bound what they hand to the AI roles: each reference at 3600
// characters of compact JSON, all of them at 7200.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/experience_package.h"
#include "foundation/json.h"

namespace qv::foundation {

// The bounded excerpts of imported experience added to an AI input under
// `imported_ai_experience`.
struct ExperienceExcerpt {
  Json references = Json::array();
  std::string usage_rule;
  Json to_json() const;  // {references, usage_rule}
};

// The clock of the backup names and stamps, and a check run before every file
// copy of an import or a reset (`step` is "backup", "stage", "install" or
// "restore"), through which tests inject a failure half-way.
struct ExperienceIo {
  const Clock* clock = &system_clock();
  std::function<void(std::string_view step, const std::filesystem::path& target)> before_copy;
};

// Returns the backup folder. Inspection and compatibility errors end it before
// anything changes.
std::filesystem::path import_experience(const std::filesystem::path& package,
                                        const ExperienceTarget& target, bool replace = false,
                                        const ExperienceIo& io = {});

// Returns the backup folder. Refuses (ExperiencePackageError) before anything is
// created while a runtime file of the scope is active or unreadable.
std::filesystem::path reset_experience(const ExperienceTarget& target, const ExperienceIo& io = {});

std::optional<ExperienceExcerpt> load_imported_experience(
    const std::filesystem::path& data_root, std::optional<std::string_view> role = std::nullopt);

// The built-in reference for MT5 gold in the "short" profile, or null.
Json builtin_profile_experience(std::string_view venue, std::string_view symbol,
                                std::string_view profile);

// The built-in reference when it applies, then up to 3 imported references.
std::optional<ExperienceExcerpt> load_effective_experience(
    const std::filesystem::path& data_root, std::string_view venue, std::string_view symbol,
    std::string_view profile, std::optional<std::string_view> role = std::nullopt);

// The bounding rules, exposed for the engines' own excerpts and for tests.
// Import bounding: depth >= 5 to text (500), text 1000, first 12 items, first 30 entries.
Json import_bound(const Json& value, int depth = 0);
// Run-time bounding: depth >= 4 to text (240), text 420, last 3 items, first 14 entries.
Json runtime_bound(const Json& value, int depth = 0);
// The run-time bounded value when its compact JSON fits `limit` characters, else
// {"excerpt": the first `limit` characters, "truncated": true}.
Json excerpt_of(const Json& value, std::size_t limit);

}  // namespace qv::foundation
