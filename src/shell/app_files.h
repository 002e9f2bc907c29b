#pragma once
// File steps of the main window's start-up that need no widget: staging the
// shipped MT5 bridge service and choosing the start-up curve file.
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "foundation/config.h"
#include "foundation/curve.h"
#include "foundation/json.h"

namespace qv::shell {

inline constexpr const char* kBridgeProgram = "PelloravineBridge.ex5";
inline constexpr const char* kExpertProgram = "EA.ex5";

// The compiled MT5 programs ship in the install folder's mql5 folder; they are
// not built from this source tree.
std::filesystem::path mt5_programs_folder(const std::filesystem::path& install_root);

// Stages a newer shipped bridge service into <mt5_data_dir>/MQL5/Services via a
// ".updating" sibling; true when a file was written. Nothing when the data
// folder has no MQL5 folder or the program is not shipped. Errors are logged.
bool sync_bundled_bridge(const foundation::Config& config, spdlog::logger& logger,
                         const std::filesystem::path& programs_folder);

// The curve file shown at start: the demo file, else data/mt5_account_curve.csv,
// copied once from MT5's common files folder when it is missing there.
std::filesystem::path startup_curve_path(const foundation::Config& config, const std::filesystem::path& root,
                                         const std::filesystem::path& common_files_folder);

// The curve summary the daily review gets.
Json curve_summary(const foundation::CurveStore& store);

}  // namespace qv::shell
