#pragma once
// The Windows facilities the program relies on, and their Linux layers. One
// interface; the POSIX implementation reads the environment and the Wine prefix.
#include <filesystem>
#include <string>

namespace qv::foundation {

struct MachineIdentity {
  std::string machine_id;  // /etc/machine-id
  std::string user;        // $USER
  std::string home;        // $HOME
  std::string host;        // host name
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Per-user local application data: $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
  virtual std::filesystem::path local_app_data() const = 0;
  // Roaming application data (MT5's common files live under it): $APPDATA, else
  // <wine prefix>/drive_c/users/$USER/AppData/Roaming.
  virtual std::filesystem::path app_data() const = 0;
  // $ProgramFiles, else <wine prefix>/drive_c/Program Files.
  virtual std::filesystem::path program_files() const = 0;
  // Per-user configuration folder of the program: $XDG_CONFIG_HOME/quorvantis,
  // else ~/.config/quorvantis.
  virtual std::filesystem::path user_config_dir() const = 0;
  virtual MachineIdentity machine_identity() const = 0;
};

// The platform of this process.
const Platform& platform();

}  // namespace qv::foundation
