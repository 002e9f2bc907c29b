// The quorvantis executable. `-v` / `--version` (any case, anywhere among the
// arguments) prints the product version and touches nothing else. Otherwise the
// launcher takes the single-instance lock, prepares the data root and its
// first-run files; until the main window exists, the start then loads the
// settings, starts the application log and reports in one line what it loaded,
// or why it could not.
#include <cstdio>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "foundation/config.h"
#include "foundation/error_details.h"
#include "foundation/logging_setup.h"
#include "shell/launcher.h"

namespace {

int report_settings() {
  using namespace qv::foundation;
  try {
    const auto path = ROOT() / "config.json";
    Config config = Config::load();
    // Registered by name, so every module's lines reach logs/pelloravine.log.
    configure_logging(ROOT(), config.log_max_bytes, config.log_backup_count);
    fmt::print("已加载设置: {} (交易品种 {}, 交易员平台 {}, 马丁平台 {}, 仅分析 {})\n",
               path.string(), config.trading_symbol, config.pure_ai_venue, config.martingale_venue,
               config.analysis_only ? "是" : "否");
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", explain_error(e, "启动"));
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) { return qv::shell::run_launcher(argc, argv, report_settings); }
