// The quorvantis executable. `-v` / `--version` (any case, anywhere among the
// arguments) prints the product version and touches nothing else. Until the main
// window exists, a plain start loads the settings of the data root, starts the
// application log and reports in one line what it loaded, or why it could not.
#include <cstdio>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "foundation/config.h"
#include "foundation/error_details.h"
#include "foundation/logging_setup.h"
#include "foundation/text.h"

namespace {

bool asks_version(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = qv::foundation::ascii_lower(argv[i]);
    if (arg == "-v" || arg == "--version") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::foundation;
  if (asks_version(argc, argv)) {
    fmt::print("{}\n", product_version());
    return 0;
  }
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
