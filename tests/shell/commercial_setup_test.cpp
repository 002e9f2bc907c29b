/*
 * Exercises what prepares a user's data folder: writing the default files and folders, finding an
 * installed MT5 terminal, and copying data over from a legacy install folder. The first two share
 * a fixture that holds the search places and the secret protector, the third has one with a legacy
 * and a current root. Everything happens on real files below a temporary folder, so the tests
 * check the state left on disk as much as the returned values. Several tests call the same
 * function again after changing the disk, which makes the order of their steps part of what they
 * check.
 */
#include "shell/commercial_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/secret_store.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Gives each test a root that does not exist yet, search places below the temporary folder, and a
// protector with a fixed machine identity. The same protector seals the files in the call under
// test and opens them again in the checks.
class FirstRun : public ::testing::Test {
 protected:
  FirstRun()
      : protector_(temp_ / "keys", foundation::MachineIdentity{"id", "user", "/home/u", "host"}) {
    where_.program_folders = {temp_ / "Program Files", temp_ / "Program Files (x86)"};
    where_.app_data = temp_ / "Roaming";
    root_ = temp_ / "UserData";
  }
  // Must stay declared before protector_: members are initialised in declaration order, and
  // protector_ takes its key folder from temp_.
  testing::TempDir temp_;
  foundation::SecretProtector protector_;
  Mt5Locations where_;
  fs::path root_;
};

TEST_F(FirstRun, EmptyRootGetsFoldersAndTheThreeFiles) {
  ensure_default_config(root_, where_, protector_);
  for (const char* folder :
       {"private", "data", "log_mode1", "log_mode2", "log_hybrid", "logs", "work",
        "analysis_journal_mode1", "analysis_journal_hybrid", "curve_backups"}) {
    EXPECT_TRUE(fs::is_directory(root_ / folder)) << folder;
  }
  const std::string text = read_text(root_ / "config.json");
  Json config = foundation::parse_json(text);
  // The order counts as well as the names, since two vectors are compared. The list is not
  // alphabetical (mt5_executable stands before mt5_data_dir), so the comparison also relies on
  // Json keeping keys in the order of the file.
  const std::vector<std::string> expected_keys = {"mt5_executable",
                                                  "mt5_data_dir",
                                                  "provider_config",
                                                  "telegram_config",
                                                  "analysis_interval_minutes",
                                                  "time_constraints_enabled",
                                                  "weekend_filter_enabled",
                                                  "trading_start_hour_beijing",
                                                  "trading_end_hour_beijing",
                                                  "trading_symbol",
                                                  "account_currency",
                                                  "external_gold_symbol",
                                                  "external_market_max_lag_seconds",
                                                  "exit_max_floating_loss",
                                                  "safe_exit_target_signed",
                                                  "ai4_enabled",
                                                  "ai4_recovery_probability",
                                                  "ai4_expand_1_probability",
                                                  "ai4_expand_1_loss",
                                                  "ai4_expand_2_probability",
                                                  "ai4_expand_2_loss",
                                                  "high_drawdown_safe_exit",
                                                  "max_single_position_volume_safe_exit",
                                                  "high_drawdown_observation_minutes",
                                                  "status_refresh_seconds",
                                                  "curve_refresh_seconds",
                                                  "curve_max_display_points",
                                                  "curve_retention_days",
                                                  "curve_max_raw_points",
                                                  "demo_curve_enabled",
                                                  "demo_curve_path",
                                                  "log_max_bytes",
                                                  "log_backup_count",
                                                  "analysis_retention_days",
                                                  "analysis_max_total_mb",
                                                  "dry_run",
                                                  "analysis_only",
                                                  "active_trading_mode",
                                                  "pure_ai_magic",
                                                  "hybrid_enabled",
                                                  "hybrid_trade_frequency",
                                                  "hybrid_base_volume",
                                                  "hybrid_regime_min_hold_minutes",
                                                  "hybrid_transition_wait_minutes",
                                                  "hybrid_max_risk_pct",
                                                  "hybrid_allow_two_way_martingale",
                                                  "hybrid_prefer_breakout_in_trend",
                                                  "pure_ai_sizing_mode",
                                                  "pure_ai_timeframe_profile",
                                                  "pure_ai_trade_frequency",
                                                  "pure_ai_fixed_volume",
                                                  "pure_ai_max_risk_pct",
                                                  "pure_ai_absolute_max_risk_pct",
                                                  "pure_ai_market_min_confidence",
                                                  "pure_ai_pending_min_confidence",
                                                  "pure_ai_stop_min_confidence",
                                                  "pure_ai_rule_protection_enabled",
                                                  "pure_ai_min_reward_risk",
                                                  "pure_ai_exchange_maker_fee_pct",
                                                  "pure_ai_exchange_taker_fee_pct",
                                                  "pure_ai_minimum_entry_interval_minutes",
                                                  "pure_ai_multi_position_enabled",
                                                  "pure_ai_max_positions",
                                                  "pure_ai_frequency_limit_enabled",
                                                  "pure_ai_maximum_entries_per_hour",
                                                  "pure_ai_maximum_holding_minutes",
                                                  "pure_ai_analysis_interval_minutes",
                                                  "pure_ai_binance_delta_symbol",
                                                  "pure_ai_venue",
                                                  "pure_ai_exchange_account_id",
                                                  "pure_ai_exchange_symbol",
                                                  "martingale_venue",
                                                  "martingale_exchange_account_id",
                                                  "martingale_exchange_symbol"};
  // Guards the list above against an accidental edit; adding or removing a default key means
  // changing both the list and this number.
  ASSERT_EQ(expected_keys.size(), 74u);
  std::vector<std::string> keys;
  for (auto it = config.begin(); it != config.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, expected_keys);
  // Reals keep their point, whole numbers have none; indented by 2.
  for (const char* line :
       {"\n  \"ai4_recovery_probability\": 50.0,", "\n  \"exit_max_floating_loss\": -10.0,",
        "\n  \"analysis_interval_minutes\": 10,", "\n  \"hybrid_base_volume\": 0.01,"}) {
    // The text itself is searched, so the layout is checked too: the leading newline and two
    // spaces fix the indentation, and the closing comma ends the number, so that 0.01 would not
    // match 0.015.
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // No MT5 found: the defaults of the platform's layout.
  EXPECT_EQ(config["mt5_executable"],
            (temp_ / "Program Files" / "MetaTrader 5" / "terminal64.exe").string());
  EXPECT_EQ(config["mt5_data_dir"], (temp_ / "Roaming" / "MetaQuotes" / "Terminal").string());

  // The fallback passed in is an empty object, so a load that ended in the fallback could not
  // match the text expected below.
  Json provider =
      foundation::load_secret_json(root_ / "private" / "provider.json", Json::object(), protector_);
  EXPECT_EQ(
      foundation::to_json_text(provider, foundation::kCompactJson),
      R"({"provider":{"name":"自动识别","base_url":"https://api.deepseek.com","model":"deepseek-chat","api_format":"auto","api_key":""}})");
  Json telegram =
      foundation::load_secret_json(root_ / "private" / "telegram.json", Json::object(), protector_);
  EXPECT_EQ(telegram, (Json{{"BotToken", ""}, {"AllowedUsername", ""}, {"AllowedChatId", ""}}));
  // The word stands in both base_url and model of the opened content, so finding it in the raw
  // file would mean that the content was stored readable.
  EXPECT_EQ(read_text(root_ / "private" / "provider.json").find("deepseek"), std::string::npos)
      << "the provider file is sealed";
}

TEST_F(FirstRun, ExistingFilesAreNeverReplaced) {
  struct Case {
    // The first three flags describe the files present before the call, the last three the files
    // the call has to create.
    const char* name;
    bool config, provider, telegram;
    bool writes_config, writes_provider, writes_telegram;
  };
  // The Telegram file depends on the other two: it is created when either config.json or
  // provider.json was missing, but not when both were there. The last row holds that rule, with
  // telegram.json absent before and after.
  const Case cases[] = {
      {"config only", true, false, false, false, true, true},
      {"provider only", false, true, false, true, false, true},
      {"both, no telegram", true, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    // Each case starts from no root at all. The protector's keys lie beside the root, in temp_ /
    // "keys", and so survive the removal.
    fs::remove_all(root_);
    if (c.config) write_text(root_ / "config.json", "{\"mine\": 1}");
    if (c.provider) write_text(root_ / "private" / "provider.json", "user provider");
    ensure_default_config(root_, where_, protector_);
    // Content other than the user's marker text means a new file was written; the comparison turns
    // that into a flag to hold against the expected one.
    EXPECT_EQ(read_text(root_ / "config.json") != "{\"mine\": 1}", c.writes_config) << c.name;
    if (c.provider) {
      EXPECT_EQ(read_text(root_ / "private" / "provider.json"), "user provider") << c.name;
    }
    EXPECT_EQ(fs::exists(root_ / "private" / "provider.json"), c.provider || c.writes_provider)
        << c.name;
    EXPECT_EQ(fs::exists(root_ / "private" / "telegram.json"), c.telegram || c.writes_telegram)
        << c.name;
    // The folders are made in each case, even in the one where no file is written.
    EXPECT_TRUE(fs::is_directory(root_ / "log_hybrid")) << c.name;
  }
}

TEST_F(FirstRun, DetectsTheTerminalNamedByTheNewestValidOrigin) {
  const fs::path terminals = where_.app_data / "MetaQuotes" / "Terminal";
  const fs::path good_install = temp_ / "Program Files" / "Broker MT5";
  write_text(good_install / "terminal64.exe", "MZ");
  // A second terminal in the usual folder. The first detection must pass it over in favour of the
  // one an origin names; the second, without a valid origin, must return it.
  write_text(temp_ / "Program Files" / "MetaTrader 5" / "terminal64.exe", "MZ");

  // The older data folder names a real terminal in UTF-16 with a BOM.
  const fs::path older = terminals / "AAAA";
  fs::create_directories(older / "config");
  std::string utf16 = "\xFF\xFE";
  // Each character gets a zero byte after it, low byte first as the FF FE mark announces: "M"
  // becomes 4D 00. This builds correct UTF-16 only for ASCII paths. The line end is added so that
  // the reader has to trim it.
  for (char c : good_install.string() + "\r\n") utf16 += std::string{c, '\0'};
  write_text(older / "origin.txt", utf16);
  // The newer one names a folder without terminal64.exe.
  const fs::path newer = terminals / "BBBB";
  fs::create_directories(newer / "config");
  write_text(newer / "origin.txt", "\xEF\xBB\xBF" + (temp_ / "nowhere").string() + " \n");
  // Not a data folder: no config.
  fs::create_directories(terminals / "Common");
  auto now = fs::file_time_type::clock::now();
  // The times are set after the files are written, because creating an entry in a folder changes
  // that folder's modification time. With two hours between them the order does not hang on the
  // clock's resolution.
  fs::last_write_time(older, now - std::chrono::hours(2));
  fs::last_write_time(newer, now);

  Mt5Installation found = detect_mt5_installation(where_);
  ASSERT_TRUE(found.terminal && found.data_folder);
  // The result is compared in canonical form, which matters where the temporary folder is reached
  // through a symbolic link.
  EXPECT_EQ(*found.terminal, fs::weakly_canonical(good_install / "terminal64.exe"));
  // The data folder goes with the terminal its origin names: AAAA is returned although BBBB is
  // newer, because the origin in BBBB leads to no terminal.
  EXPECT_EQ(*found.data_folder, older);

  // Without any valid origin: the first program found and the newest data folder.
  fs::remove(older / "origin.txt");
  // Removing origin.txt has just touched the folder, which would make AAAA the newest; setting the
  // old time again keeps BBBB ahead.
  fs::last_write_time(older, now - std::chrono::hours(2));
  found = detect_mt5_installation(where_);
  ASSERT_TRUE(found.terminal && found.data_folder);
  // "Broker MT5" still holds a terminal64.exe too, so this also fixes which of two installed
  // programs wins without an origin.
  EXPECT_EQ(*found.terminal,
            fs::weakly_canonical(temp_ / "Program Files" / "MetaTrader 5" / "terminal64.exe"));
  EXPECT_EQ(*found.data_folder, newer);

  // The UTF-8 mark in front and the space and newline behind are gone from the returned path.
  EXPECT_EQ(read_origin_text(newer / "origin.txt"), (temp_ / "nowhere").string());
  EXPECT_EQ(read_origin_text(temp_ / "missing.txt"), "");
}

// Provides a legacy folder and a current root, neither of which exists until a test writes into
// it. Both paths are built from temp_, which therefore has to be declared first.
class Migration : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  fs::path legacy_ = temp_ / "Programs" / "Quorvantis";
  fs::path root_ = temp_ / "UserData";
};

TEST_F(Migration, CopiesWhatIsMissingOnceAndWritesTheMarker) {
  write_text(legacy_ / "config.json", "legacy config");
  write_text(legacy_ / "runtime_state.json", "legacy state");
  write_text(legacy_ / "data" / "active_mode.json", "legacy mode");
  write_text(legacy_ / "log_mode1" / "deep" / "ai1.json", "log");
  // A folder outside the set that is copied; it must not appear in the new root.
  write_text(legacy_ / "unlisted" / "x.json", "not copied");
  // These two exist on both sides with different text, one at the top and one inside a folder, to
  // show that the check for existing files is made per file and not per tree.
  write_text(root_ / "config.json", "current config");
  write_text(root_ / "data" / "active_mode.json", "current mode");

  EXPECT_TRUE(migrate_legacy_runtime(legacy_, root_).empty());
  EXPECT_EQ(read_text(root_ / "config.json"), "current config");
  EXPECT_EQ(read_text(root_ / "data" / "active_mode.json"), "current mode");
  EXPECT_EQ(read_text(root_ / "runtime_state.json"), "legacy state");
  EXPECT_EQ(read_text(root_ / "log_mode1" / "deep" / "ai1.json"), "log");
  EXPECT_FALSE(fs::exists(root_ / "unlisted"));
  EXPECT_EQ(foundation::read_json_file(root_ / kMigrationMarker),
            (Json{{"source", fs::weakly_canonical(legacy_).string()}, {"completed", true}}));
  // No temporary file may stay behind next to the finished marker.
  EXPECT_FALSE(fs::exists(root_ / ".legacy_install_migrated_v1.tmp"));

  // The marker ends later runs, a second folder's included.
  write_text(legacy_ / "work" / "late.txt", "late");
  // "work" is among the folders that get copied, as the next test shows with b.txt, so late.txt
  // stays away only because of the marker.
  migrate_legacy_runtime(legacy_, root_);
  EXPECT_FALSE(fs::exists(root_ / "work" / "late.txt"));
}

TEST_F(Migration, NoSourceOrAnErrorWithholdsTheMarker) {
  // The legacy folder exists but holds nothing that is copied. Such a run does not count as
  // completed, so a later run can still migrate.
  fs::create_directories(legacy_ / "other");
  migrate_legacy_runtime(legacy_, root_);
  EXPECT_FALSE(fs::exists(root_ / kMigrationMarker));

  // Same folder: nothing at all.
  migrate_legacy_runtime(root_, root_);
  EXPECT_FALSE(fs::exists(root_ / kMigrationMarker));

  // A file where the copy needs a folder: that tree fails, the next one is still copied.
  write_text(legacy_ / "logs" / "a.log", "a");
  write_text(legacy_ / "work" / "b.txt", "b");
  write_text(root_ / "logs", "in the way");
  auto errors = migrate_legacy_runtime(legacy_, root_);
  // Stops the test here on any other count, since the next line reads errors[0].
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("logs: ")) << errors[0];
  EXPECT_EQ(read_text(root_ / "work" / "b.txt"), "b");
  // One failed tree is enough to withhold the marker, although "work" was copied; that is what
  // lets the next run try again.
  EXPECT_FALSE(fs::exists(root_ / kMigrationMarker));
  fs::remove(root_ / "logs");
  // With the obstacle gone the second run copies a.log, leaves the b.txt already there without
  // reporting an error, and writes the marker.
  EXPECT_TRUE(migrate_legacy_runtime(legacy_, root_).empty());
  EXPECT_EQ(read_text(root_ / "logs" / "a.log"), "a");
  EXPECT_TRUE(fs::exists(root_ / kMigrationMarker));
}

}  // namespace
}  // namespace qv::shell
