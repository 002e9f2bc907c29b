#pragma once
// The updater's network and file steps: the signed manifest, the verified
// download of the installer and its start. The main window drives them from
// worker threads; nothing here touches a widget.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/http_client.h"
#include "foundation/json.h"
#include "foundation/process_control.h"
#include "shell/runtime_security.h"

namespace qv::shell {

inline constexpr std::string_view kUpdaterUserAgent = "Quorvantis-Updater";
inline constexpr std::string_view kProductName = "Quorvantis";

struct UpdaterEnv {
  std::shared_ptr<foundation::HttpClient> http;
  const foundation::Clock* clock = nullptr;
  // Each download gets a private folder of its own under this one.
  std::filesystem::path temp_root;
  std::string public_key = std::string(kManifestPublicKey);
};

// `version` of product.json in `root`; "0.0.0" when it cannot be read.
std::string current_version(const std::filesystem::path& root);

// (major, minor, patch): lower case, cut at the first "-", parts that are not
// whole numbers count 0. "1.2.3-beta" equals "1.2.3".
std::array<long long, 3> version_key(std::string_view text);

// True for text that may name the installer file: [0-9A-Za-z.+-]{1,32}.
bool safe_version_text(std::string_view version);

// Only https, or plain http to a loopback host (the tests' fakes).
bool allowed_update_url(std::string_view url);

// GET the manifest from `server`, check its form, product, expiry and signature.
// Throws with the user's text on any failure.
Json fetch_manifest(const UpdaterEnv& env, std::string_view server, double timeout = 20.0);

// `url` with the qv_version, qv_sha256, qv_attempt and qv_time query keys set
// (existing keys keep their place, a repeated key keeps its last value).
std::string download_url_for_attempt(std::string_view url, std::string_view version,
                                     std::string_view expected_sha256, int attempt,
                                     long long time_ms);

// Two attempts; returns the verified installer in a private folder. Throws the
// last transport or file error, or the mismatch text after two bad files.
std::filesystem::path download_verified(const UpdaterEnv& env, const Json& manifest,
                                        double timeout = 180.0);

// Starts exactly `path` through `start` (the platform's process layer). Throws
// "更新安装程序不可用" when the file is missing or there is no way to start it.
using InstallerStart = std::function<void(const std::filesystem::path&)>;
void launch_installer(const std::filesystem::path& path, const InstallerStart& start);

// The platform's start of an installer: detached, from its own folder, an .exe
// through wine. A start that is refused reads "更新安装程序不可用".
InstallerStart installer_start_through(foundation::ProcessControl& processes);

// Whether this build runs where the installer can replace the program: the
// installer is a Windows setup program, so only a Windows build.
#ifdef _WIN32
inline constexpr bool kInstallerPlatform = true;
#else
inline constexpr bool kInstallerPlatform = false;
#endif

// The installer start for the platform. Elsewhere than Windows a setup run
// would leave this program as it is and a second one installed beside it, so
// every start refuses with "更新安装程序不可用" and the program keeps running;
// the check, the offer and the verified download are unchanged.
InstallerStart installer_start_for_platform(InstallerStart start, bool installer_platform = kInstallerPlatform);

// How far the update check got this run.
enum class UpdateCheck {
  NotConfigured,  // no update_base_url: nothing was asked
  Unanswered,     // asked, but no valid manifest came back (or not yet)
  Answered,       // a verified manifest came back
};
// The "版本信息" box without an offer: "latest" only after an answered check.
std::string version_info_text(std::string_view current_version, UpdateCheck check);

}  // namespace qv::shell
