#include "shell/launcher.h"

#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "foundation/config.h"
#include "foundation/text.h"
#include "shell/commercial_setup.h"
#include "shell/single_instance.h"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

fs::path absolute_clean(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) out = fs::absolute(path).lexically_normal();
  return out.has_filename() ? out : out.parent_path();  // no trailing separator
}

// An installed copy has its product.json beside the executable.
bool running_installed(const fs::path& install_root) {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return !error && absolute_clean(exe.parent_path()) == absolute_clean(install_root);
}

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

void show_friendly_error(const std::string& reason) {
  const std::string text = startup_error_text(reason);
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    QMessageBox::critical(nullptr, QString::fromUtf8("Quorvantis 启动失败"),
                          QString::fromStdString(text));
    return;
  }
  std::fprintf(stderr, "Quorvantis 启动失败\n%s\n", text.c_str());
}

}  // namespace

bool asks_version(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = foundation::ascii_lower(argv[i]);
    if (arg == "-v" || arg == "--version") return true;
  }
  return false;
}

DataRootChoice choose_data_root(const foundation::Platform& platform, const fs::path& install_root,
                                bool installed, const std::string& given_root) {
  DataRootChoice choice;
  const fs::path install = absolute_clean(install_root);
  // A root the user gave is used as it is: nothing is copied into it.
  if (!given_root.empty()) {
    choice.data_root = absolute_clean(given_root);
    return choice;
  }
  if (!installed) {
    choice.data_root = install;
    return choice;
  }
  const fs::path local = platform.local_app_data();
  choice.data_root = absolute_clean(local / "Quorvantis" / "UserData");
  for (const fs::path& folder : {absolute_clean(local / "Programs" / "Quorvantis"), install}) {
    bool seen = folder == choice.data_root;
    for (const fs::path& kept : choice.legacy_folders) seen = seen || kept == folder;
    if (!seen) choice.legacy_folders.push_back(folder);
  }
  return choice;
}

std::string startup_error_text(const std::string& reason) {
  return fmt::format(
      "软件启动时遇到问题，已停止运行。\n\n原因：{}\n\n"
      "请重新下载安装最新版本；如果问题仍然存在，请将此提示截图发送给卖家。",
      reason);
}

int run_launcher(int argc, char** argv, const std::function<int()>& app_main) {
  if (asks_version(argc, argv)) {
    std::printf("%s\n", foundation::product_version().c_str());
    std::fflush(stdout);
    return 0;
  }
  // The event loop carries the show signal; a box needs a widget application.
  std::unique_ptr<QCoreApplication> application;
  if (display_available()) {
    application = std::make_unique<QApplication>(argc, argv);
  } else {
    application = std::make_unique<QCoreApplication>(argc, argv);
  }
  try {
    if (!acquire_single_instance()) return 0;
    const char* given = std::getenv("QUORVANTIS_DATA_ROOT");
    const fs::path install = foundation::INSTALL_ROOT();
    DataRootChoice choice = choose_data_root(foundation::platform(), install,
                                             running_installed(install), given ? given : "");
    for (const fs::path& folder : choice.legacy_folders)
      migrate_legacy_runtime(folder, choice.data_root);
    // Nothing may resolve the settings' data root before this line.
    ::setenv("QUORVANTIS_DATA_ROOT", choice.data_root.c_str(), 1);
    ensure_default_config(choice.data_root, mt5_locations(foundation::platform()));
    return app_main();
  } catch (const std::exception& error) {
    show_friendly_error(error.what());
    return 1;
  }
}

}  // namespace qv::shell
