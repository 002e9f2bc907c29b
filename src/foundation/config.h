#pragma once
// The settings record, the two roots every path is built from, the shared
// published settings and the one writer of config.json.
//
// Config is generated from one field table (QV_CONFIG_FIELDS below): the table
// drives the members and their defaults, loading and its normalisation, reading
// and writing a field by name as Json, and writing keys back to the file. Copies
// are plain value copies (the record holds no other state).
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "foundation/platform.h"

namespace qv::foundation {

// The folder of the installed program (read-only files: product.json, the icon,
// the MT5 programs). The folder of the executable; in an unpackaged development
// run (no product.json beside the executable) the root of the source tree.
// Computed once.
const std::filesystem::path& INSTALL_ROOT();

// The data root that holds every file the program writes: $QUORVANTIS_DATA_ROOT
// made absolute when set and not empty, else INSTALL_ROOT(). Computed once.
const std::filesystem::path& ROOT();

// The product version from product.json in the install root; "0.0.0" when the
// file is missing, unreadable, not an object, or its version is missing or empty.
// Reads only; never throws.
std::string product_version(const std::filesystem::path& install_root = INSTALL_ROOT());

// X(name, kind, default). Kinds: Path, Int, Bool, Real, Text. Path defaults
// are relative to ROOT(); an empty path default means "none in the record".
#define QV_CONFIG_FIELDS(X)                                 \
  X(mt5_executable, Path, "")                               \
  X(mt5_data_dir, Path, "")                                 \
  X(telegram_config, Path, "")                              \
  X(provider_config, Path, "private/provider.json")         \
  X(analysis_interval_minutes, Int, 15)                     \
  X(time_constraints_enabled, Bool, true)                   \
  X(weekend_filter_enabled, Bool, true)                     \
  X(trading_start_hour_beijing, Int, 8)                     \
  X(trading_end_hour_beijing, Int, 24)                      \
  X(trading_symbol, Text, "XAUUSDc")                        \
  X(account_currency, Text, "USC")                          \
  X(external_gold_symbol, Text, "GC=F")                     \
  X(external_market_max_lag_seconds, Int, 480)              \
  X(exit_max_floating_loss, Real, -10.0)                    \
  X(safe_exit_target_signed, Bool, true)                    \
  X(ai4_enabled, Bool, true)                                \
  X(ai4_recovery_probability, Real, 50.0)                   \
  X(ai4_expand_1_probability, Real, 25.0)                   \
  X(ai4_expand_1_loss, Real, 50.0)                          \
  X(ai4_expand_2_probability, Real, 5.0)                    \
  X(ai4_expand_2_loss, Real, 100.0)                         \
  X(high_drawdown_safe_exit, Real, 100.0)                   \
  X(max_single_position_volume_safe_exit, Real, 0.1)        \
  X(high_drawdown_observation_minutes, Int, 0)              \
  X(status_refresh_seconds, Int, 2)                         \
  X(curve_refresh_seconds, Int, 10)                         \
  X(curve_max_display_points, Int, 1200)                    \
  X(curve_retention_days, Int, 90)                          \
  X(curve_max_raw_points, Int, 50000)                       \
  X(demo_curve_enabled, Bool, false)                        \
  X(demo_curve_path, Path, "demo_data/demo_curve.csv")      \
  X(log_max_bytes, Int, 2097152)                            \
  X(log_backup_count, Int, 5)                               \
  X(analysis_retention_days, Int, 14)                       \
  X(analysis_max_total_mb, Int, 512)                        \
  X(dry_run, Bool, true)                                    \
  X(analysis_only, Bool, false)                             \
  X(active_trading_mode, Text, "pure_ai")                   \
  X(hybrid_enabled, Bool, false)                            \
  X(hybrid_trade_frequency, Text, "medium")                 \
  X(hybrid_base_volume, Real, 0.01)                         \
  X(hybrid_max_pending_per_side, Int, 5)                    \
  X(hybrid_regime_min_hold_minutes, Int, 15)                \
  X(hybrid_transition_wait_minutes, Int, 5)                 \
  X(hybrid_max_risk_pct, Real, 2.0)                         \
  X(hybrid_allow_two_way_martingale, Bool, true)            \
  X(hybrid_prefer_breakout_in_trend, Bool, true)            \
  X(hybrid_martingale_total_stop_enabled, Bool, true)       \
  X(hybrid_martingale_total_stop_loss, Real, 10.0)          \
  X(hybrid_martingale_single_side_profit_target, Real, 5.0) \
  X(pure_ai_magic, Int, 26071601)                           \
  X(pure_ai_sizing_mode, Text, "fixed")                     \
  X(pure_ai_timeframe_profile, Text, "short")               \
  X(pure_ai_trade_frequency, Text, "medium")                \
  X(pure_ai_fixed_volume, Real, 0.01)                       \
  X(pure_ai_max_risk_pct, Real, 5.0)                        \
  X(pure_ai_absolute_max_risk_pct, Real, 50.0)              \
  X(pure_ai_market_min_confidence, Real, 70.0)              \
  X(pure_ai_pending_min_confidence, Real, 50.0)             \
  X(pure_ai_stop_min_confidence, Real, 55.0)                \
  X(pure_ai_rule_protection_enabled, Bool, true)            \
  X(pure_ai_min_reward_risk, Real, 1.0)                     \
  X(pure_ai_exchange_maker_fee_pct, Real, 0.02)             \
  X(pure_ai_exchange_taker_fee_pct, Real, 0.05)             \
  X(pure_ai_minimum_entry_interval_minutes, Int, 5)         \
  X(pure_ai_frequency_limit_enabled, Bool, true)            \
  X(pure_ai_maximum_entries_per_hour, Int, 5)               \
  X(pure_ai_maximum_holding_minutes, Int, 720)              \
  X(pure_ai_analysis_interval_minutes, Int, 10)             \
  X(pure_ai_multi_position_enabled, Bool, true)             \
  X(pure_ai_max_positions, Int, 2)                          \
  X(pure_ai_binance_delta_symbol, Text, "XAUUSDT")          \
  X(pure_ai_venue, Text, "mt5")                             \
  X(pure_ai_exchange_account_id, Text, "")                  \
  X(pure_ai_exchange_symbol, Text, "")                      \
  X(martingale_venue, Text, "mt5")                          \
  X(martingale_exchange_account_id, Text, "")               \
  X(martingale_exchange_symbol, Text, "")                   \
  X(martingale_execution_mode, Text, "ai_pending")          \
  X(martingale_ai_start_volume, Real, 0.01)                 \
  X(martingale_ai_volume_multiplier, Real, 1.1)             \
  X(martingale_ai_max_pending_per_side, Int, 5)             \
  X(martingale_ai_direction_mode, Text, "one_way")          \
  X(martingale_ai_trade_frequency, Text, "medium")          \
  X(martingale_ai_single_side_profit_target, Real, 10.0)    \
  X(martingale_ai_stop_enabled, Bool, true)                 \
  X(martingale_ai_remote_stop_buffer, Real, 1.0)            \
  X(martingale_ai_trailing_stop_enabled, Bool, true)        \
  X(update_base_url, Text, "")

namespace config_kind {
using Path = std::filesystem::path;
using Int = long long;
using Bool = bool;
using Real = double;
using Text = std::string;
}  // namespace config_kind

struct Config {
#define QV_CONFIG_MEMBER(name, kind, def) config_kind::kind name = default_##kind(def);
  QV_CONFIG_FIELDS(QV_CONFIG_MEMBER)
#undef QV_CONFIG_MEMBER

  // Builds the record from <root>/config.json with the normalisation of the
  // loader (unknown keys ignored, defaults and mappings applied, relative paths
  // taken under root). Throws OsError when the file cannot be read,
  // JsonDecodeError when it does not parse, ValueError "config.json必须是JSON对象"
  // when the top level is no object, KeyError when a path key is null, and the
  // conversion error when an unsigned safe-exit target is no number.
  static Config load(const std::filesystem::path& root, const Platform& env = platform());
  // load(ROOT()).
  static Config load();

  // The field names in table order.
  static const std::vector<std::string_view>& field_names();
  static bool is_field(std::string_view name);

  // A field by name as Json (a path as its text). Throws KeyError for an unknown name.
  Json get(std::string_view name) const;
  // Sets a field by name. A value of another JSON kind is converted when the
  // conversion is exact (5.0 -> 5, "7" -> 7, "true" -> true, 0/1 -> false/true);
  // otherwise TypeError, and the field is unchanged. A relative path is taken under ROOT().
  // Throws KeyError for an unknown name.
  void set(std::string_view name, const Json& value);
  // Every field in table order.
  Json to_json() const;

  friend bool operator==(const Config&, const Config&) = default;

 private:
  static config_kind::Path default_Path(const char* relative);
  static config_kind::Int default_Int(long long v) { return v; }
  static config_kind::Bool default_Bool(bool v) { return v; }
  static config_kind::Real default_Real(double v) { return v; }
  static config_kind::Text default_Text(const char* v) { return v; }
};

// Writes keys into config.json: reads the file as a JSON object, sets the keys
// (existing keys keep their place, new ones are appended) and writes it
// atomically in the file form. Every writer of config.json goes through here;
// writers in this process are serialised. A file that cannot be read or parsed,
// or holds no object, is never replaced: OsError / JsonDecodeError / ValueError.
// A missing file is started empty only when create_if_missing is true.
void update_config_file(const std::filesystem::path& path, const Json& keys,
                        bool create_if_missing = false);

// The named fields of a record as a Json object, for update_config_file.
Json config_fields(const Config& config, const std::vector<std::string>& names);

// The shared settings. Readers take an immutable snapshot (a
// std::shared_ptr<const Config>) and so never see a half-written field or half
// of a change of several fields; a writer copies the current record, changes the
// copy and publishes it whole. Publishing replaces the pointer under a small
// mutex; updates are serialised so that two writers never lose each other's change.
class SharedConfig {
 public:
  explicit SharedConfig(Config initial = Config());
  std::shared_ptr<const Config> snapshot() const;
  // Copies, changes with fn, publishes; returns the new snapshot.
  std::shared_ptr<const Config> update(const std::function<void(Config&)>& fn);
  // The settings save: applies `changes` (field name -> value, through
  // Config::set) to a copy, writes those fields to config.json, then publishes.
  // Nothing is published when a value is refused or the file cannot be written.
  std::shared_ptr<const Config> commit(const std::filesystem::path& config_path,
                                       const Json& changes);

 private:
  mutable std::mutex pointer_mutex_;
  std::mutex update_mutex_;
  std::shared_ptr<const Config> current_;
};

}  // namespace qv::foundation
