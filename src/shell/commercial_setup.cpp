#include "shell/commercial_setup.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/secret_store.h"
#include "foundation/text.h"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRuntimeFiles[] = {"config.json", "runtime_state.json"};
constexpr const char* kRuntimeFolders[] = {"private",
                                           "data",
                                           "log",
                                           "logs",
                                           "log_mode1",
                                           "log_mode2",
                                           "log_exchange",
                                           "analysis_journal",
                                           "analysis_journal_mode1",
                                           "curve_backups",
                                           "work",
                                           "shared_knowledge"};
constexpr const char* kLayoutFolders[] = {"private",
                                          "data",
                                          "log_mode1",
                                          "log_mode2",
                                          "log_hybrid",
                                          "logs",
                                          "work",
                                          "analysis_journal_mode1",
                                          "analysis_journal_hybrid",
                                          "curve_backups"};
constexpr const char* kDeepSeekBaseUrl = "https://api.deepseek.com";

void log_info(const std::string& line) {
  if (auto logger = spdlog::get("pelloravine")) logger->info("{}", line);
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool is_dir(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Copies one file with its times; throws filesystem_error.
void copy_with_times(const fs::path& source, const fs::path& target) {
  fs::create_directories(target.parent_path());
  fs::copy_file(source, target, fs::copy_options::none);
  fs::last_write_time(target, fs::last_write_time(source));
}

// Copies every file of `source` that has no file or folder at its place under
// `target`; returns the first error of the tree, if any, after the whole walk.
std::optional<std::string> copy_tree_missing(const fs::path& source, const fs::path& target) {
  std::optional<std::string> first_error;
  std::error_code error;
  fs::recursive_directory_iterator it(source, fs::directory_options::none, error);
  if (error) return error.message();
  for (fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) {
      if (!first_error) first_error = error.message();
      error.clear();
      break;
    }
    const fs::path relative = fs::relative(it->path(), source, error);
    if (error) {
      if (!first_error) first_error = error.message();
      error.clear();
      continue;
    }
    const fs::path destination = target / relative;
    try {
      if (it->is_directory()) {
        if (!present(destination)) fs::create_directories(destination);
      } else if (it->is_regular_file() && !present(destination)) {
        copy_with_times(it->path(), destination);
      }
    } catch (const std::exception& failure) {
      if (!first_error) first_error = failure.what();
    }
  }
  return first_error;
}

std::string strip_origin(std::string text) {
  auto is_strip = [](char c) { return c == '\0' || c == '\r' || c == '\n' || c == ' '; };
  while (!text.empty() && is_strip(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && is_strip(text[start])) ++start;
  return text.substr(start);
}

// Strict UTF-16 with a byte-order mark; nullopt when the text is not that.
std::optional<std::string> decode_utf16_with_bom(std::string_view bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return std::nullopt;
  bool little;
  if (bytes[0] == '\xFF' && bytes[1] == '\xFE')
    little = true;
  else if (bytes[0] == '\xFE' && bytes[1] == '\xFF')
    little = false;
  else
    return std::nullopt;
  auto unit = [&](std::size_t at) -> char16_t {
    auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<char16_t>(little ? (b << 8 | a) : (a << 8 | b));
  };
  std::string out;
  for (std::size_t at = 2; at < bytes.size(); at += 2) {
    char16_t u = unit(at);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (at + 3 >= bytes.size()) return std::nullopt;
      char16_t low = unit(at + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      foundation::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
      at += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      foundation::append_utf8(out, u);
    }
  }
  return out;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(fs::absolute(path, error), error);
  return error ? fs::absolute(path) : out;
}

}  // namespace

std::string copy_if_missing(const fs::path& source, const fs::path& target) {
  if (!present(target)) copy_with_times(source, target);
  return target.string();
}

std::vector<std::string> migrate_legacy_runtime(const fs::path& install_root,
                                                const fs::path& data_root) {
  const fs::path legacy = resolved(install_root);
  const fs::path root = resolved(data_root);
  std::vector<std::string> errors;
  if (legacy == root) return errors;
  fs::create_directories(root);  // a root that cannot be made stops the start
  if (is_file(root / kMigrationMarker)) return errors;

  bool saw_source = false;
  for (const char* name : kRuntimeFiles) {
    if (!is_file(legacy / name)) continue;
    saw_source = true;
    try {
      if (!present(root / name)) copy_with_times(legacy / name, root / name);
    } catch (const std::exception& failure) {
      errors.push_back(fmt::format("{}: {}", name, failure.what()));
    }
  }
  for (const char* name : kRuntimeFolders) {
    if (!is_dir(legacy / name)) continue;
    saw_source = true;
    if (auto failure = copy_tree_missing(legacy / name, root / name)) {
      errors.push_back(fmt::format("{}: {}", name, *failure));
    }
  }
  if (errors.empty() && saw_source) {
    foundation::AtomicWriteOptions options;
    options.temp_name = ".legacy_install_migrated_v1.tmp";
    try {
      foundation::write_json_atomic(root / kMigrationMarker,
                                    Json{{"source", legacy.string()}, {"completed", true}},
                                    foundation::kCompactJson, options);
    } catch (const std::exception& failure) {
      errors.push_back(fmt::format("{}: {}", kMigrationMarker, failure.what()));
    }
  }
  for (const std::string& line : errors) log_info("Legacy migration incomplete: " + line);
  return errors;
}

Mt5Locations mt5_locations(const foundation::Platform& platform) {
  Mt5Locations where;
  where.program_folders.push_back(platform.program_files());
  std::string x86 = env_text("ProgramFiles(x86)");
  where.program_folders.push_back(
      x86.empty() ? platform.program_files().parent_path() / "Program Files (x86)" : fs::path(x86));
  where.app_data = platform.app_data();
  return where;
}

std::string read_origin_text(const fs::path& file) {
  std::string bytes;
  try {
    bytes = foundation::read_file_bytes(file);
  } catch (const std::exception&) {
    return "";
  }
  if (auto text = decode_utf16_with_bom(bytes)) return strip_origin(*text);
  std::string_view view = bytes;
  if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  return strip_origin(std::string(view));
}

Mt5Installation detect_mt5_installation(const Mt5Locations& where) {
  std::vector<fs::path> terminals;
  auto add_terminal = [&](const fs::path& candidate) {
    if (!is_file(candidate)) return;
    fs::path path = resolved(candidate);
    if (std::find(terminals.begin(), terminals.end(), path) == terminals.end()) {
      terminals.push_back(path);
    }
  };
  for (const fs::path& folder : where.program_folders) {
    if (folder.empty() || !is_dir(folder)) continue;
    add_terminal(folder / "MetaTrader 5" / "terminal64.exe");
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (it->is_directory(error)) add_terminal(it->path() / "terminal64.exe");
    }
  }

  struct DataFolder {
    fs::path path;
    fs::file_time_type modified;
    std::optional<fs::path> origin;
  };
  std::vector<DataFolder> folders;
  const fs::path terminal_root = where.app_data / "MetaQuotes" / "Terminal";
  if (!where.app_data.empty() && is_dir(terminal_root)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(terminal_root)) {
      if (!entry.is_directory() || !is_dir(entry.path() / "config")) continue;
      DataFolder folder{entry.path(), {}, std::nullopt};
      std::error_code error;
      folder.modified = fs::last_write_time(entry.path(), error);
      std::string origin = read_origin_text(entry.path() / "origin.txt");
      if (!origin.empty() && is_file(fs::path(origin) / "terminal64.exe")) {
        folder.origin = resolved(fs::path(origin) / "terminal64.exe");
      }
      folders.push_back(std::move(folder));
    }
  }
  std::stable_sort(folders.begin(), folders.end(), [](const DataFolder& a, const DataFolder& b) {
    return a.modified > b.modified;
  });
  for (const DataFolder& folder : folders) {
    if (folder.origin) {
      log_info(fmt::format("MT5 terminal taken from origin.txt: {}", folder.origin->string()));
      return {folder.origin, folder.path};
    }
  }
  Mt5Installation found;
  if (!terminals.empty()) found.terminal = terminals.front();
  if (!folders.empty()) found.data_folder = folders.front().path;
  return found;
}

void ensure_runtime_layout(const fs::path& root) {
  for (const char* name : kLayoutFolders) fs::create_directories(root / name);
}

bool configured(const fs::path& root) {
  return present(root / "config.json") && present(root / "private" / "provider.json");
}

Json first_run_config(const Mt5Installation& found, const Mt5Locations& where) {
  const fs::path default_terminal =
      (where.program_folders.empty() ? fs::path() : where.program_folders.front()) /
      "MetaTrader 5" / "terminal64.exe";
  const fs::path terminal = found.terminal.value_or(default_terminal);
  const fs::path data = found.data_folder.value_or(where.app_data / "MetaQuotes" / "Terminal");
  Json config = Json::object();
  config["mt5_executable"] = terminal.string();
  config["mt5_data_dir"] = data.string();
  config["provider_config"] = "private/provider.json";
  config["telegram_config"] = "private/telegram.json";
  config["analysis_interval_minutes"] = 10;
  config["time_constraints_enabled"] = true;
  config["weekend_filter_enabled"] = true;
  config["trading_start_hour_beijing"] = 8;
  config["trading_end_hour_beijing"] = 3;
  config["trading_symbol"] = "XAUUSD";
  config["account_currency"] = "USD";
  config["external_gold_symbol"] = "XAUUSDT";
  config["external_market_max_lag_seconds"] = 90;
  config["exit_max_floating_loss"] = -10.0;
  config["safe_exit_target_signed"] = true;
  config["ai4_enabled"] = true;
  config["ai4_recovery_probability"] = 50.0;
  config["ai4_expand_1_probability"] = 25.0;
  config["ai4_expand_1_loss"] = 50.0;
  config["ai4_expand_2_probability"] = 5.0;
  config["ai4_expand_2_loss"] = 100.0;
  config["high_drawdown_safe_exit"] = 100.0;
  config["max_single_position_volume_safe_exit"] = 0.1;
  config["high_drawdown_observation_minutes"] = 0;
  config["status_refresh_seconds"] = 2;
  config["curve_refresh_seconds"] = 10;
  config["curve_max_display_points"] = 300;
  config["curve_retention_days"] = 60;
  config["curve_max_raw_points"] = 50000;
  config["demo_curve_enabled"] = false;
  config["demo_curve_path"] = "demo_data/demo_curve.csv";
  config["log_max_bytes"] = 1048576;
  config["log_backup_count"] = 3;
  config["analysis_retention_days"] = 7;
  config["analysis_max_total_mb"] = 128;
  config["dry_run"] = false;
  config["analysis_only"] = false;
  config["active_trading_mode"] = "pure_ai";
  config["pure_ai_magic"] = 26071601;
  config["hybrid_enabled"] = false;
  config["hybrid_trade_frequency"] = "medium";
  config["hybrid_base_volume"] = 0.01;
  config["hybrid_regime_min_hold_minutes"] = 15;
  config["hybrid_transition_wait_minutes"] = 5;
  config["hybrid_max_risk_pct"] = 2.0;
  config["hybrid_allow_two_way_martingale"] = true;
  config["hybrid_prefer_breakout_in_trend"] = true;
  config["pure_ai_sizing_mode"] = "fixed";
  config["pure_ai_timeframe_profile"] = "short";
  config["pure_ai_trade_frequency"] = "medium";
  config["pure_ai_fixed_volume"] = 0.01;
  config["pure_ai_max_risk_pct"] = 5.0;
  config["pure_ai_absolute_max_risk_pct"] = 50.0;
  config["pure_ai_market_min_confidence"] = 88.0;
  config["pure_ai_pending_min_confidence"] = 50.0;
  config["pure_ai_stop_min_confidence"] = 55.0;
  config["pure_ai_rule_protection_enabled"] = true;
  config["pure_ai_min_reward_risk"] = 1.0;
  config["pure_ai_exchange_maker_fee_pct"] = 0.02;
  config["pure_ai_exchange_taker_fee_pct"] = 0.05;
  config["pure_ai_minimum_entry_interval_minutes"] = 5;
  config["pure_ai_multi_position_enabled"] = true;
  config["pure_ai_max_positions"] = 2;
  config["pure_ai_frequency_limit_enabled"] = true;
  config["pure_ai_maximum_entries_per_hour"] = 5;
  config["pure_ai_maximum_holding_minutes"] = 720;
  config["pure_ai_analysis_interval_minutes"] = 10;
  config["pure_ai_binance_delta_symbol"] = "XAUUSDT";
  config["pure_ai_venue"] = "mt5";
  config["pure_ai_exchange_account_id"] = "";
  config["pure_ai_exchange_symbol"] = "";
  config["martingale_venue"] = "mt5";
  config["martingale_exchange_account_id"] = "";
  config["martingale_exchange_symbol"] = "";
  return config;
}

void ensure_default_config(const fs::path& root, const Mt5Locations& where,
                           const foundation::SecretProtector& protector) {
  ensure_runtime_layout(root);
  if (configured(root)) return;
  const Mt5Installation found = detect_mt5_installation(where);
  if (!present(root / "config.json")) {
    foundation::AtomicWriteOptions options;
    options.temp_name = "config.json.tmp";
    foundation::write_json_atomic(root / "config.json", first_run_config(found, where),
                                  foundation::kFileJson, options);
  }
  if (!present(root / "private" / "provider.json")) {
    Json provider = {{"name", "自动识别"},
                     {"base_url", kDeepSeekBaseUrl},
                     {"model", "deepseek-chat"},
                     {"api_format", "auto"},
                     {"api_key", ""}};
    foundation::save_secret_json(root / "private" / "provider.json", Json{{"provider", provider}},
                                 protector);
  }
  if (!present(root / "private" / "telegram.json")) {
    foundation::save_secret_json(
        root / "private" / "telegram.json",
        Json{{"BotToken", ""}, {"AllowedUsername", ""}, {"AllowedChatId", ""}}, protector);
  }
}

}  // namespace qv::shell
