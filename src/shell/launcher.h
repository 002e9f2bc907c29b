#pragma once
// The program's entry: the version flag, the single instance, the data root and
// its migration and first-run files, then the application itself. An error that
// escapes start-up is shown in one box ("Quorvantis 启动失败").
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/platform.h"

namespace qv::shell {

// Any argument after the program name equal to -v or --version, in any case.
bool asks_version(int argc, char** argv);

struct DataRootChoice {
  std::filesystem::path data_root;
  std::vector<std::filesystem::path> legacy_folders;  // in migration order
};

// Installed: <local app data>/Quorvantis/UserData, migrating from
// <local app data>/Programs/Quorvantis and the install folder. From source: the
// install folder itself, nothing to migrate. A data root already given in
// QUORVANTIS_DATA_ROOT is kept, and nothing is migrated into it.
DataRootChoice choose_data_root(const foundation::Platform& platform,
                                const std::filesystem::path& install_root, bool installed,
                                const std::string& given_root);

// The three paragraphs of the start-up error box.
std::string startup_error_text(const std::string& reason);

// Runs the whole start-up; `app_main` builds and runs the application once the
// data root is ready. Returns the process exit status.
int run_launcher(int argc, char** argv, const std::function<int()>& app_main);

}  // namespace qv::shell
