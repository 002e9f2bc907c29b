/*
 * Checks how folder paths and the machine's identity are worked out from environment variables,
 * with fallbacks when these are missing. The fixture first brings the environment to a known
 * state, and the tests then change variables and ask the platform object again. That object must
 * read the environment at each call, because a test keeps one reference to it while the variables
 * change.
 */
#include "foundation/platform.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace qv::foundation {
namespace {

namespace fs = std::filesystem;

// Each test runs in its own process, so changing the environment stays local.
class PlatformEnv : public ::testing::Test {
 protected:
  // Values inherited from the shell that runs the tests would change the expected paths, so they
  // are cleared and the home and user are fixed.
  void SetUp() override {
    for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "APPDATA", "ProgramFiles",
                             "WINEPREFIX", "XDG_CONFIG_HOME"}) {
      unsetenv(name);
    }
    setenv("HOME", "/home/trader", 1);
    setenv("USER", "trader", 1);
  }
};

TEST_F(PlatformEnv, FallbacksWithoutWindowsVariables) {
  const Platform& p = platform();
  EXPECT_EQ(p.local_app_data(), fs::path("/home/trader/.local/share"));
  EXPECT_EQ(p.app_data(), fs::path("/home/trader/.wine/drive_c/users/trader/AppData/Roaming"));
  EXPECT_EQ(p.program_files(), fs::path("/home/trader/.wine/drive_c/Program Files"));
  EXPECT_EQ(p.user_config_dir(), fs::path("/home/trader/.config/quorvantis"));
}

TEST_F(PlatformEnv, VariablesWin) {
  setenv("XDG_DATA_HOME", "/xdg/data", 1);
  setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  setenv("WINEPREFIX", "/wine/mt5", 1);
  const Platform& p = platform();
  EXPECT_EQ(p.local_app_data(), fs::path("/xdg/data"));
  EXPECT_EQ(p.user_config_dir(), fs::path("/xdg/config/quorvantis"));
  EXPECT_EQ(p.app_data(), fs::path("/wine/mt5/drive_c/users/trader/AppData/Roaming"));
  EXPECT_EQ(p.program_files(), fs::path("/wine/mt5/drive_c/Program Files"));

  // XDG_DATA_HOME and WINEPREFIX are still set here, so these checks prove precedence: the Windows
  // variable beats both the XDG path and the Wine path.
  setenv("LOCALAPPDATA", "/win/local", 1);
  setenv("APPDATA", "/win/roaming", 1);
  setenv("ProgramFiles", "/win/programs", 1);
  EXPECT_EQ(p.local_app_data(), fs::path("/win/local"));
  EXPECT_EQ(p.app_data(), fs::path("/win/roaming"));
  EXPECT_EQ(p.program_files(), fs::path("/win/programs"));

  // Empty counts as unset; a relative XDG value is ignored, as the XDG rules say.
  setenv("APPDATA", "", 1);
  setenv("XDG_CONFIG_HOME", "relative", 1);
  // WINEPREFIX is still set, so the fallback lands there and not in ~/.wine.
  EXPECT_EQ(p.app_data(), fs::path("/wine/mt5/drive_c/users/trader/AppData/Roaming"));
  EXPECT_EQ(p.user_config_dir(), fs::path("/home/trader/.config/quorvantis"));
}

TEST_F(PlatformEnv, MachineIdentity) {
  MachineIdentity id = platform().machine_identity();
  EXPECT_EQ(id.user, "trader");
  EXPECT_EQ(id.home, "/home/trader");
  EXPECT_FALSE(id.host.empty());
  // A file of a single byte can hold no more than a line break, so an identifier is expected only
  // above that size.
  if (fs::exists("/etc/machine-id") && fs::file_size("/etc/machine-id") > 1) {
    EXPECT_FALSE(id.machine_id.empty());
    EXPECT_EQ(id.machine_id.find('\n'), std::string::npos);
  }
  // Without $USER and $HOME the account database answers.
  unsetenv("USER");
  unsetenv("HOME");
  MachineIdentity fallback = platform().machine_identity();
  EXPECT_FALSE(fallback.user.empty());
  EXPECT_FALSE(fallback.home.empty());
}

}  // namespace
}  // namespace qv::foundation
