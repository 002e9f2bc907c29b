#pragma once
// AI experience packages (.qvexp): a ZIP archive carrying the learned history of
// one scope (AI3 reviews, topic memory, daily summaries, bounded samples of the
// role records, lifecycle records, analysis journals) from one installation or
// account to another, with account identifiers and credentials removed.
//
// discover_targets lists the scopes on this computer, export_experience writes a
// package, inspect_experience verifies one (names, sizes actually decompressed,
// CRCs, SHA-256 digests) before anything reads it, and ensure_compatible says
// whether it fits a scope. Every refusal is an ExperiencePackageError whose text
// is shown to the user unchanged. Nothing here keeps state between calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/clock.h"
#include "foundation/digest.h"
#include "foundation/json.h"

namespace qv::foundation {

inline constexpr std::size_t MAX_FILES = 180;
inline constexpr std::size_t MAX_CONTENT_FILES = MAX_FILES - 2;  // plus manifest and hashes
inline constexpr std::uintmax_t MAX_FILE_BYTES = 2097152;
inline constexpr std::uintmax_t MAX_PACKAGE_BYTES = 20971520;
inline constexpr std::size_t MAX_MEMBER_NAME_LENGTH = 220;
inline constexpr int MAX_DAILY_FILES = 30;
inline constexpr std::size_t MAX_SKIPPED_LISTED = 100;

struct RoleFileLimit {
  std::string_view role;
  int limit;
};
// The newest files taken from each role folder; "daily" only names the count of
// daily members in role_file_counts.
inline constexpr std::array<RoleFileLimit, 10> ROLE_FILE_LIMITS{{{"ai1", 50},
                                                                 {"ai2", 50},
                                                                 {"ai3", 40},
                                                                 {"ai4", 50},
                                                                 {"orders", 80},
                                                                 {"intraday_focus", 30},
                                                                 {"lifecycle", 80},
                                                                 {"errors", 40},
                                                                 {"journal", 30},
                                                                 {"daily", 30}}};

struct ModeInfo {
  std::string_view mode;
  std::string_view label;
  std::string_view venue;
  std::string_view strategy;
  bool profiled;
  bool journal;
};
inline constexpr std::array<ModeInfo, 6> MODE_LABELS{{
    {"martingale_ea", "马丁 · MT5 · EA挂单", "mt5", "martingale_ea", false, true},
    {"martingale_ai", "马丁 · MT5 · AI挂单", "mt5", "martingale_ai_pending", false, true},
    {"martingale_exchange", "马丁 · 交易所 · AI挂单", "exchange", "martingale_ai_pending", false,
     true},
    {"pure_mt5", "交易员模式 · MT5", "mt5", "pure_ai", true, false},
    {"exchange", "交易员模式 · 交易所", "exchange", "pure_ai", true, false},
    {"hybrid", "混合模式 · MT5", "mt5", "hybrid", true, true},
}};

struct ProfileLabel {
  std::string_view profile;
  std::string_view label;
};
inline constexpr std::array<ProfileLabel, 8> PROFILE_LABELS{{{"scalp", "短线"},
                                                             {"short", "中短线"},
                                                             {"swing", "中线"},
                                                             {"position", "长线"},
                                                             {"low", "低频"},
                                                             {"medium", "中频"},
                                                             {"high", "高频"},
                                                             {"continuous", "持续开单"}}};

// The mode's row, or nullptr for an unknown mode.
const ModeInfo* find_mode(std::string_view mode);
// The Chinese label of a mode or profile, or the key itself when unknown.
std::string mode_label(std::string_view mode);
std::string profile_label(std::string_view profile);

// One scope an experience package can come from or go to. Immutable.
struct ExperienceTarget {
  std::string mode, venue, strategy, symbol_key, profile;
  std::filesystem::path log_root, data_root;
  std::string account_label = "当前账户";
  std::optional<std::filesystem::path> journal_root;

  // (mode, venue, strategy, symbol key lower-cased, profile).
  std::array<std::string, 5> identity() const;
  // Mode label, account label, symbol key upper-cased, profile label, joined by " · ".
  std::string display() const;
  // <log_root>/ai3/end_of_day_summary for the martingale modes, else <log_root>/ai3/daily.
  std::filesystem::path daily_folder() const;
};

// The scopes found under <data root>/data/scopes, sorted by display().
std::vector<ExperienceTarget> discover_targets(const std::filesystem::path& root);

// Writes the package of `target` to `destination` (through "<destination>.tmp")
// and returns its manifest. A source file that cannot be exported is skipped and
// listed by its name relative to the scope; a scope without any content raises
// ExperiencePackageError. daily_limit is clamped to 1..30.
Json export_experience(const ExperienceTarget& target, const std::filesystem::path& destination,
                       std::string_view app_version, int daily_limit = MAX_DAILY_FILES,
                       const Clock& clock = system_clock());

struct InspectedPackage {
  Json manifest;
  std::map<std::string, Json> content;  // member name -> parsed JSON, by name
};

// Verifies a package in the documented order; the first failure raises its
// ExperiencePackageError. Only the package is read.
InspectedPackage inspect_experience(const std::filesystem::path& package);

// Raises ExperiencePackageError (three lines) when the package does not fit the target.
void ensure_compatible(const Json& manifest, const ExperienceTarget& target);

// Helpers shared with the import.
// Sorted keys, indent 2, non-ASCII kept.
std::string package_json_text(const Json& value);
// Reads a JSON file (UTF-8, a byte-order mark accepted); ExperiencePackageError
// "经验文件不是有效JSON：{name}" when it cannot be read or parsed.
Json read_experience_json(const std::filesystem::path& path);
// 32 lower-case hexadecimal digits of a random (version 4) UUID.
std::string random_uuid_hex();

}  // namespace qv::foundation
