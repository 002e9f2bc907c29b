#pragma once
// Prepares the data root before the main window opens: copies an older install's
// data once, lays out the runtime folders, writes the inactive first-run files,
// and finds the installed MT5 terminal (under Wine on Linux).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json.h"
#include "foundation/platform.h"
#include "foundation/secret_store.h"

namespace qv::shell {

inline constexpr const char* kMigrationMarker = ".legacy_install_migrated_v1.json";

// Copies what the data root lacks of one legacy folder. Never throws for copy
// errors: they only withhold the marker, so the next start fills the rest.
// Returns the errors it recorded (entry name and text), for the log.
std::vector<std::string> migrate_legacy_runtime(const std::filesystem::path& install_root,
                                                const std::filesystem::path& data_root);

// Copies `source` to `target` (with its times) only when `target` does not exist.
std::string copy_if_missing(const std::filesystem::path& source,
                            const std::filesystem::path& target);

struct Mt5Locations {
  std::vector<std::filesystem::path> program_folders;  // ProgramFiles, ProgramFiles(x86)
  std::filesystem::path app_data;                      // holds MetaQuotes/Terminal
};
Mt5Locations mt5_locations(const foundation::Platform& platform);

struct Mt5Installation {
  std::optional<std::filesystem::path> terminal;
  std::optional<std::filesystem::path> data_folder;
};
// Throws only when the MetaQuotes/Terminal folder exists but cannot be listed.
Mt5Installation detect_mt5_installation(const Mt5Locations& where);

// The terminal folder named by a data folder's origin.txt (UTF-16 with a
// byte-order mark, else UTF-8); empty when unreadable.
std::string read_origin_text(const std::filesystem::path& file);

void ensure_runtime_layout(const std::filesystem::path& root);
bool configured(const std::filesystem::path& root);

// The first-run config.json, in its key order.
Json first_run_config(const Mt5Installation& found, const Mt5Locations& where);

// Runtime folders on every start; the missing first-run files when the root is
// not configured yet. Never replaces a file that exists.
void ensure_default_config(
    const std::filesystem::path& root, const Mt5Locations& where,
    const foundation::SecretProtector& protector = foundation::default_protector());

}  // namespace qv::shell
