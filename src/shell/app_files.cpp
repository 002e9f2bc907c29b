/*
 * Handles start-up files on disk and condenses a curve into a few figures. Staging compares the
 * shipped program with the installed one and swaps it in through a sibling file. Disk trouble does
 * not stop the start: staging logs it and returns false, and the curve step still returns its
 * path.
 */
#include "shell/app_files.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

namespace qv::shell {

namespace fs = std::filesystem;

namespace {
// If one size query fails, its maximum-value result differs from the other size; if both fail, the
// sizes match but `error` is set. Either way the answer is false.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::file_size(a, error) != fs::file_size(b, error) || error) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}
}  // namespace

fs::path mt5_programs_folder(const fs::path& install_root) { return install_root / "mql5"; }

bool sync_bundled_bridge(const foundation::Config& config, spdlog::logger& logger, const fs::path& programs) {
  try {
    if (config.mt5_data_dir.empty()) return false;
    const fs::path mql5 = config.mt5_data_dir / "MQL5";
    if (!fs::is_directory(mql5)) return false;
    const fs::path services = mql5 / "Services";
    fs::create_directories(services);
    const fs::path source = programs / kBridgeProgram;
    if (!fs::is_regular_file(source)) {
      logger.warn("Compiled MT5 bridge service {} is not in {}; nothing staged", kBridgeProgram, programs.string());
      return false;
    }
    const fs::path target = services / kBridgeProgram;
    if (fs::is_regular_file(target) && same_bytes(source, target)) return false;
    // The copy goes beside the target so that the rename stays on one volume and a failed copy
    // leaves the installed program untouched.
    const fs::path staging = services / (std::string(kBridgeProgram) + ".updating");
    fs::copy_file(source, staging, fs::copy_options::overwrite_existing);
    fs::last_write_time(staging, fs::last_write_time(source));
    fs::rename(staging, target);
    logger.info("Bundled MT5 bridge update staged in {}; it becomes active after the service restarts",
                services.string());
    return true;
  } catch (const std::exception& error) {
    logger.warn("Could not stage bundled MT5 bridge update: {}", error.what());
    return false;
  }
}

fs::path startup_curve_path(const foundation::Config& config, const fs::path& root, const fs::path& common_files) {
  if (config.demo_curve_enabled) return config.demo_curve_path;
  const fs::path path = root / "data" / "mt5_account_curve.csv";
  std::error_code error;
  if (!fs::exists(path, error)) {
    const fs::path earlier = common_files / "mt5_account_curve.csv";
    if (fs::is_regular_file(earlier, error)) {
      // A copy error only means the curve starts empty.
      fs::create_directories(path.parent_path(), error);
      // Each step runs only if the one before left no error.
      if (!error) {
        fs::copy_file(earlier, path, error);
        if (!error) fs::last_write_time(path, fs::last_write_time(earlier, error), error);
      }
    }
  }
  return path;
}

// For balance/equity points 100/90 and 102/105 the gap is 10, start 100, end 102 and lowest equity
// 90. An empty curve gives gap 0 and nulls, since front() and back() need a point.
Json curve_summary(const foundation::CurveStore& store) {
  const auto& points = store.points();
  Json summary = Json::object();
  summary["points"] = points.size();
  double gap = 0;
  for (const auto& point : points) gap = std::max(gap, std::fabs(point.balance - point.equity));
  summary["max_balance_equity_gap"] = gap;
  if (points.empty()) {
    summary["start_balance"] = nullptr;
    summary["end_balance"] = nullptr;
    summary["min_equity"] = nullptr;
  } else {
    summary["start_balance"] = points.front().balance;
    summary["end_balance"] = points.back().balance;
    double low = points.front().equity;
    for (const auto& point : points) low = std::min(low, point.equity);
    summary["min_equity"] = low;
  }
  return summary;
}

}  // namespace qv::shell
