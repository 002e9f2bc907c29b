// window-screenshot <png> [martingale|pure_ai|hybrid [height]]: builds the main window as
// the program does (the engines this build ships, the application's own MT5
// bridge) over the fake bridge service in a scratch folder, lets it run for
// three seconds and saves the window as a PNG. Run it under xvfb-run, or with
// QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "shell/app.h"
#include "shell/theme.h"
#include "support/fake_mt5_service.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window-screenshot <png> [martingale|pure_ai|hybrid [height]]\n");
    return 2;
  }
  namespace fs = std::filesystem;
  qv::testing::TempDir scratch;
  setenv("APPDATA", (scratch / "appdata").c_str(), 1);
  const fs::path mailbox = scratch / "appdata/MetaQuotes/Terminal/Common/Files/PelloravineBridge";
  fs::create_directories(mailbox);
  qv::testing::write_text(scratch / "data/config.json", R"({"trading_symbol": "XAUUSDc", "account_currency": "USD"})");
  qv::testing::write_text(scratch / "data/private/onboarding.json", R"({"completed": true, "guide_version": 6})");
  if (argc > 2) {
    qv::testing::write_text(scratch / "data/data/active_mode.json",
                            std::string(R"({"active_mode": ")") + argv[2] + "\"}");
  }
  QApplication application(argc, argv);
  qv::shell::theme::apply(application);
  qv::testing::FakeMt5Service service(mailbox, qv::foundation::system_clock());
  service.start();
  int status = 0;
  {
    qv::shell::AppOptions options;
    options.root = scratch / "data";
    options.install_root = scratch / "install";
    options.maximize = false;
    qv::shell::App window(std::move(options));
    window.resize(1400, argc > 3 ? std::atoi(argv[3]) : 1000);
    window.show();
    QTimer::singleShot(3000, &application, [&] {
      if (!window.grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) status = 1;
      window.exit_application();
      application.quit();
    });
    application.exec();
  }
  service.stop();
  if (status == 0) std::printf("%s\n", argv[1]);
  return status;
}
