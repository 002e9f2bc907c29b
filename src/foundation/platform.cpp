/*
 * Answers where the per-user folders lie and who the user and machine are. Environment variables
 * come first; behind them stand the account database, the Wine prefix and fixed paths. Nothing is
 * cached: each call reads the environment again, and platform() hands out one object without state
 * of its own.
 */
#include "foundation/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/text.h"

namespace qv::foundation {

namespace fs = std::filesystem;

namespace {

// An environment variable; unset and empty are the same.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The entry and the buffer its strings point into are both thread-local, so the pointer outlives
// this function until the same thread calls again. Null means a failed lookup or a user without an
// entry.
const passwd* account_entry() {
  static thread_local passwd entry;
  static thread_local char buffer[4096];
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &result) != 0) return nullptr;
  return result;
}

std::string user_name() {
  std::string user = env("USER");
  if (!user.empty()) return user;
  const passwd* entry = account_entry();
  return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

// Ends at "/" when nothing else is known, so callers can append to the result without getting a
// relative path from an unset HOME.
fs::path home_dir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  const passwd* entry = account_entry();
  return entry != nullptr && entry->pw_dir != nullptr ? fs::path(entry->pw_dir) : fs::path("/");
}

// XDG variables count only when they hold an absolute path.
fs::path xdg_or(const char* name, const fs::path& fallback) {
  fs::path value = env(name);
  return !value.empty() && value.is_absolute() ? value : fallback;
}

// MT5 runs under Wine on Linux; its Windows folders live in the Wine prefix.
fs::path wine_prefix() {
  std::string prefix = env("WINEPREFIX");
  return prefix.empty() ? home_dir() / ".wine" : fs::path(prefix);
}

// A file that cannot be opened gives an empty string, which machine_identity() takes as the sign
// to try its second path.
std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return trim(line);
}

class PosixPlatform : public Platform {
 public:
  fs::path local_app_data() const override {
    std::string local = env("LOCALAPPDATA");
    if (!local.empty()) return local;
    return xdg_or("XDG_DATA_HOME", home_dir() / ".local" / "share");
  }

  fs::path app_data() const override {
    std::string roaming = env("APPDATA");
    if (!roaming.empty()) return roaming;
    return wine_prefix() / "drive_c" / "users" / user_name() / "AppData" / "Roaming";
  }

  fs::path program_files() const override {
    std::string programs = env("ProgramFiles");
    if (!programs.empty()) return programs;
    return wine_prefix() / "drive_c" / "Program Files";
  }

  fs::path user_config_dir() const override {
    return xdg_or("XDG_CONFIG_HOME", home_dir() / ".config") / "quorvantis";
  }

  MachineIdentity machine_identity() const override {
    MachineIdentity id;
    id.machine_id = first_line("/etc/machine-id");
    if (id.machine_id.empty()) id.machine_id = first_line("/var/lib/dbus/machine-id");
    id.user = user_name();
    id.home = home_dir().string();
    // The zeroed array and the length one short of it keep a terminating NUL even when the name is
    // cut. On failure the host stays empty.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) id.host = host;
    return id;
  }
};

}  // namespace

const Platform& platform() {
  static const PosixPlatform instance;
  return instance;
}

}  // namespace qv::foundation
