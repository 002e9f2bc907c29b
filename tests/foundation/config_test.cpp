/*
 * Checks how config.json becomes a Config record, how the file is changed, and how a changed
 * record reaches other threads. Config::load reads the file from a root folder, fills gaps,
 * normalises values and takes some default paths from a Platform. update_config_file merges keys
 * into the file and keeps the rest of it, and SharedConfig::commit does the same before it
 * publishes a new snapshot. The rule running through the failure tests is that a refused change
 * leaves both the file and the published record as they were. product_version, tested last, falls
 * back to a fixed version when it cannot read one.
 */
#include "foundation/config.h"


#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_text;
using qv::testing::TempDir;
using qv::testing::write_text;

// Returns fixed paths, so the expected defaults are the same on every machine and no real
// installation is looked up.
class FakePlatform : public Platform {
 public:
  fs::path local_app_data() const override { return "/fake/local"; }
  fs::path app_data() const override { return "/fake/wine/Roaming"; }
  fs::path program_files() const override { return "/fake/wine/Program Files"; }
  fs::path user_config_dir() const override { return "/fake/config"; }
  MachineIdentity machine_identity() const override { return {}; }
};

// Each load call overwrites config.json in the fixture's folder and reads it back through the fake
// platform, so one test can run many files one after the other.
class ConfigLoad : public ::testing::Test {
 protected:
  Config load(const std::string& text) {
    write_text(dir_ / "config.json", text);
    return Config::load(dir_.path(), platform_);
  }
  TempDir dir_;
  FakePlatform platform_;
};

TEST_F(ConfigLoad, EmptyObjectGivesRecordAndPathDefaults) {
  Config c = load("{}");
  const Config defaults;
  for (std::string_view name : Config::field_names()) {
    // Load works these fields out from the platform, the root folder or the sign rule, so they
    // cannot be compared with a plain Config. Most of them are checked against fixed values below.
    if (name == "mt5_executable" || name == "mt5_data_dir" || name == "telegram_config" ||
        name == "provider_config" || name == "demo_curve_path" ||
        name == "exit_max_floating_loss") {
      continue;
    }
    EXPECT_EQ(c.get(name), defaults.get(name)) << name;
  }
  // The two mt5 paths come from the platform folders, while the three after them lie under the
  // root passed to load.
  EXPECT_EQ(c.mt5_executable, fs::path("/fake/wine/Program Files/MetaTrader 5/terminal64.exe"));
  EXPECT_EQ(c.mt5_data_dir, fs::path("/fake/wine/Roaming/MetaQuotes/Terminal"));
  EXPECT_EQ(c.provider_config, dir_.path() / "private/provider.json");
  EXPECT_EQ(c.telegram_config, dir_.path() / "private/telegram.json");
  EXPECT_EQ(c.demo_curve_path, dir_.path() / "demo_data/demo_curve.csv");
  EXPECT_TRUE(c.safe_exit_target_signed);
  EXPECT_DOUBLE_EQ(c.exit_max_floating_loss, -10.0);
  EXPECT_EQ(c.trading_end_hour_beijing, 24);
  EXPECT_EQ(c.update_base_url, "");
}

// Each case loads a whole file but looks at a single field, so a row can show the effect of one
// key on another, such as the hybrid cap taken from the martingale one.
TEST_F(ConfigLoad, NormalisationSteps) {
  struct Case {
    const char* file;
    const char* field;
    Json expected;
  };
  // Bad values of these fields do not make the load fail, they fall back. An hour of 9.0 or "7"
  // converts exactly and is kept, while 7.5, "abc" and true give the default 8. The pending cap
  // tries its own key, then the martingale key, then 5. An unsigned target of 30 turns into -30
  // and the flag then reads true, while -5 is already a loss and stays -5.
  const Case cases[] = {
      // Unknown keys are dropped; the update server's address survives.
      {R"({"no_such_key": 1, "update_base_url": "https://u.example"})", "update_base_url",
       "https://u.example"},
      // Missing, null or empty values of the filled keys take the defaults; 0 and false stay.
      {R"({"martingale_execution_mode": ""})", "martingale_execution_mode", "ai_pending"},
      {R"({"martingale_execution_mode": null})", "martingale_execution_mode", "ai_pending"},
      {R"({"martingale_execution_mode": "ea"})", "martingale_execution_mode", "ea"},
      {R"({"martingale_ai_start_volume": 0})", "martingale_ai_start_volume", 0.0},
      {R"({"martingale_ai_stop_enabled": false})", "martingale_ai_stop_enabled", false},
      {R"({"martingale_ai_stop_enabled": null})", "martingale_ai_stop_enabled", true},
      {R"({"martingale_ai_volume_multiplier": ""})", "martingale_ai_volume_multiplier", 1.1},
      // The hybrid pending cap follows the martingale one when absent.
      {R"({"hybrid_max_pending_per_side": "", "martingale_ai_max_pending_per_side": 7})",
       "hybrid_max_pending_per_side", 7},
      {R"({"martingale_ai_max_pending_per_side": 9})", "hybrid_max_pending_per_side", 9},
      {R"({"martingale_ai_max_pending_per_side": null})", "hybrid_max_pending_per_side", 5},
      {R"({"hybrid_max_pending_per_side": 3, "martingale_ai_max_pending_per_side": 7})",
       "hybrid_max_pending_per_side", 3},
      // Hybrid money bounds: above 0 and at most a million, text numbers accepted.
      {R"({"hybrid_martingale_total_stop_loss": "7.5"})", "hybrid_martingale_total_stop_loss", 7.5},
      {R"({"hybrid_martingale_total_stop_loss": 1000000})", "hybrid_martingale_total_stop_loss",
       1000000.0},
      {R"({"hybrid_martingale_total_stop_loss": 0})", "hybrid_martingale_total_stop_loss", 10.0},
      {R"({"hybrid_martingale_total_stop_loss": -3})", "hybrid_martingale_total_stop_loss", 10.0},
      {R"({"hybrid_martingale_total_stop_loss": 2000000})", "hybrid_martingale_total_stop_loss",
       10.0},
      {R"({"hybrid_martingale_total_stop_loss": "abc"})", "hybrid_martingale_total_stop_loss",
       10.0},
      {R"({"hybrid_martingale_total_stop_loss": "inf"})", "hybrid_martingale_total_stop_loss",
       10.0},
      {R"({"hybrid_martingale_total_stop_loss": true})", "hybrid_martingale_total_stop_loss", 10.0},
      {R"({"hybrid_martingale_single_side_profit_target": "2.5"})",
       "hybrid_martingale_single_side_profit_target", 2.5},
      {R"({"hybrid_martingale_single_side_profit_target": 0})",
       "hybrid_martingale_single_side_profit_target", 5.0},
      // Direction mode.
      {R"({"martingale_ai_direction_mode": "TWO-WAY"})", "martingale_ai_direction_mode", "two_way"},
      {R"({"martingale_ai_direction_mode": " two_way "})", "martingale_ai_direction_mode",
       "two_way"},
      {R"({"martingale_ai_direction_mode": "双边"})", "martingale_ai_direction_mode", "two_way"},
      {R"({"martingale_ai_direction_mode": "双向"})", "martingale_ai_direction_mode", "two_way"},
      {R"({"martingale_ai_direction_mode": "单边"})", "martingale_ai_direction_mode", "one_way"},
      {R"({"martingale_ai_direction_mode": "sideways"})", "martingale_ai_direction_mode",
       "one_way"},
      {R"({"martingale_ai_direction_mode": 2})", "martingale_ai_direction_mode", "one_way"},
      // Martingale cadence.
      {R"({"martingale_ai_trade_frequency": "持续运行"})", "martingale_ai_trade_frequency",
       "continuous"},
      {R"({"martingale_ai_trade_frequency": "低频"})", "martingale_ai_trade_frequency", "low"},
      {R"({"martingale_ai_trade_frequency": "高频"})", "martingale_ai_trade_frequency", "high"},
      {R"({"martingale_ai_trade_frequency": " HIGH"})", "martingale_ai_trade_frequency", "high"},
      {R"({"martingale_ai_trade_frequency": "every_analysis"})", "martingale_ai_trade_frequency",
       "medium"},
      // The unsigned safe-exit target of older files becomes a loss.
      {R"({"safe_exit_target_signed": false, "exit_max_floating_loss": 30})",
       "exit_max_floating_loss", -30.0},
      {R"({"safe_exit_target_signed": false, "exit_max_floating_loss": 30})",
       "safe_exit_target_signed", true},
      {R"({"exit_max_floating_loss": "12"})", "exit_max_floating_loss", -12.0},
      {R"({"safe_exit_target_signed": false, "exit_max_floating_loss": -5})",
       "exit_max_floating_loss", -5.0},
      {R"({"safe_exit_target_signed": true, "exit_max_floating_loss": 30})",
       "exit_max_floating_loss", 30.0},
      {R"({"safe_exit_target_signed": "false", "exit_max_floating_loss": 30})",
       "exit_max_floating_loss", -30.0},
      {R"({"safe_exit_target_signed": 0, "exit_max_floating_loss": 30})", "exit_max_floating_loss",
       -30.0},
      // Paths: relative under the data root, absolute as given, empty takes the default.
      {R"({"mt5_executable": "/opt/mt5/terminal64.exe"})", "mt5_executable",
       "/opt/mt5/terminal64.exe"},
      {R"({"mt5_executable": ""})", "mt5_executable",
       "/fake/wine/Program Files/MetaTrader 5/terminal64.exe"},
      {R"({"mt5_data_dir": 5})", "mt5_data_dir", "/fake/wine/Roaming/MetaQuotes/Terminal"},
      // Other values as the file holds them; exact conversions only.
      {R"({"trading_end_hour_beijing": 3})", "trading_end_hour_beijing", 3},
      {R"({"trading_start_hour_beijing": 9.0})", "trading_start_hour_beijing", 9},
      {R"({"trading_start_hour_beijing": "7"})", "trading_start_hour_beijing", 7},
      {R"({"trading_start_hour_beijing": 7.5})", "trading_start_hour_beijing", 8},
      {R"({"trading_start_hour_beijing": "abc"})", "trading_start_hour_beijing", 8},
      {R"({"trading_start_hour_beijing": true})", "trading_start_hour_beijing", 8},
      {R"({"time_constraints_enabled": "false"})", "time_constraints_enabled", false},
      {R"({"time_constraints_enabled": 0})", "time_constraints_enabled", false},
      {R"({"time_constraints_enabled": "maybe"})", "time_constraints_enabled", true},
      {R"({"pure_ai_fixed_volume": "0.02"})", "pure_ai_fixed_volume", 0.02},
      {R"({"pure_ai_fixed_volume": 1})", "pure_ai_fixed_volume", 1.0},
      {R"({"trading_symbol": "BTCUSDT"})", "trading_symbol", "BTCUSDT"},
      {R"({"account_currency": ["USD"]})", "account_currency", "USC"},
  };
  for (const Case& c : cases) {
    Config config = load(c.file);
    EXPECT_EQ(config.get(c.field), c.expected) << c.file;
  }
}

TEST_F(ConfigLoad, RelativeProviderPathIsUnderRoot) {
  // A relative path is joined to the root given to load, and an absolute one is left alone.
  Config rel =
      load(R"({"provider_config": "keys/provider.json", "telegram_config": "/etc/tg.json"})");
  EXPECT_EQ(rel.provider_config, dir_.path() / "keys/provider.json");
  EXPECT_EQ(rel.telegram_config, fs::path("/etc/tg.json"));
}

TEST_F(ConfigLoad, ByteOrderMarkIsAccepted) {
  // The three bytes before the brace are the UTF-8 byte order mark, which some Windows editors put
  // in front of a text file.
  Config c = load("\xEF\xBB\xBF{\"trading_symbol\": \"XAUUSD\"}");
  EXPECT_EQ(c.trading_symbol, "XAUUSD");
}

TEST_F(ConfigLoad, Failures) {
  // These checks must come before the first call of load(), because that helper writes
  // config.json.
  EXPECT_THROW(Config::load(dir_.path(), platform_), OsError);  // no config.json yet
  try {
    Config::load(dir_.path(), platform_);
  } catch (const OsError& e) {
    // Callers can tell a missing file from other system errors by this flag.
    EXPECT_TRUE(e.not_found());
  }
  EXPECT_THROW(load("{\"trading_symbol\": "), JsonDecodeError);
  try {
    load("[1, 2]");
    ADD_FAILURE() << "an array loaded";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "config.json必须是JSON对象");
  }
  try {
    // Leaving telegram_config out gives the default path, but an explicit null is an error, and
    // its message has to name the key.
    load(R"({"telegram_config": null})");
    ADD_FAILURE() << "a null path loaded";
  } catch (const KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("telegram_config"), std::string::npos);
  }
  // Turning an unsigned target into a loss needs a number, so bad text stops the load here.
  // Falling back quietly would hide which exit limit is in force.
  EXPECT_THROW(load(R"({"safe_exit_target_signed": false, "exit_max_floating_loss": "abc"})"),
               ValueError);
  // The flag is absent here, which counts as unsigned, so the sign step runs and meets an array.
  EXPECT_THROW(load(R"({"exit_max_floating_loss": [30]})"), TypeError);
  // With the flag set, a bad target is an ordinary bad value and keeps the default.
  EXPECT_DOUBLE_EQ(load(R"({"safe_exit_target_signed": true, "exit_max_floating_loss": "abc"})")
                       .exit_max_floating_loss,
                   -10.0);
}

TEST(ConfigRecord, FieldsByName) {
  const auto& names = Config::field_names();
  // The count and the order of the names are fixed here. A new field changes the count and may
  // shift the positions checked below.
  ASSERT_EQ(names.size(), 89u);
  EXPECT_EQ(names.front(), "mt5_executable");
  EXPECT_EQ(names[87], "martingale_ai_trailing_stop_enabled");
  EXPECT_EQ(names.back(), "update_base_url");

  Config c;
  // set converts to the type of the field: the text "3" becomes the integer 3, and 2 becomes 2.0
  // for a floating-point field.
  c.set("trading_symbol", "BTCUSDT");
  c.set("log_backup_count", "3");
  c.set("analysis_only", true);
  c.set("pure_ai_max_risk_pct", 2);
  EXPECT_EQ(c.trading_symbol, "BTCUSDT");
  EXPECT_EQ(c.log_backup_count, 3);
  EXPECT_TRUE(c.analysis_only);
  EXPECT_EQ(c.get("pure_ai_max_risk_pct"), Json(2.0));
  c.set("provider_config", "keys/provider.json");
  // A record on its own knows no load folder, so set joins relative paths to ROOT().
  EXPECT_EQ(c.provider_config, ROOT() / "keys/provider.json");
  c.set("provider_config", "/etc/provider.json");
  EXPECT_EQ(c.provider_config, fs::path("/etc/provider.json"));
  // Unlike load, which would use a default, set throws on a value it cannot convert, and the field
  // keeps its earlier value.
  EXPECT_THROW(c.set("log_backup_count", "three"), TypeError);
  EXPECT_EQ(c.log_backup_count, 3);
  EXPECT_THROW(c.set("no_such_field", 1), KeyError);
  EXPECT_THROW(c.get("no_such_field"), KeyError);

  Json all = c.to_json();
  // A fatal check, because the loop below indexes names by position and must not run past its end.
  ASSERT_EQ(all.size(), 89u);
  std::size_t i = 0;
  for (auto it = all.begin(); it != all.end(); ++it, ++i) EXPECT_EQ(it.key(), names[i]);

  Config copy = c;
  EXPECT_EQ(copy, c);
  // A copy shares no state with its source, so changing one leaves the other alone.
  copy.trading_symbol = "ETHUSDT";
  EXPECT_EQ(c.trading_symbol, "BTCUSDT");
}

TEST(ConfigFile, UpdateKeepsOtherKeysAndRefusesUnreadableFiles) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  write_text(path, "{\n  \"trading_symbol\": \"XAUUSD\",\n  \"hand_written\": \"保留\"\n}");
  update_config_file(path, Json{{"analysis_only", true}, {"trading_symbol", "BTCUSDT"}});
  // The comparison is byte for byte. A changed key keeps its place, a new one goes to the end, and
  // hand_written survives although no Config field has that name.
  EXPECT_EQ(read_text(path),
            "{\n  \"trading_symbol\": \"BTCUSDT\",\n  \"hand_written\": \"保留\",\n"
            "  \"analysis_only\": true\n}");

  // One text does not parse and the other is not an object. In both cases the update throws before
  // it writes, so a damaged file stays available for repair by hand.
  for (const char* bad : {"{\"trading_symbol\": ", "[1]"}) {
    write_text(path, bad);
    EXPECT_ANY_THROW(update_config_file(path, Json{{"analysis_only", false}})) << bad;
    EXPECT_EQ(read_text(path), bad);
  }
  // The folder "new" does not exist either, so create_if_missing has to make the folder as well as
  // the file.
  const fs::path missing = dir / "new" / "config.json";
  EXPECT_THROW(update_config_file(missing, Json{{"analysis_only", true}}), OsError);
  EXPECT_FALSE(fs::exists(missing));
  update_config_file(missing, Json{{"analysis_only", true}}, /*create_if_missing=*/true);
  EXPECT_EQ(read_text(missing), "{\n  \"analysis_only\": true\n}");
}

// Every update reads the file, adds a key and writes it back. Unless those steps run as one unit,
// a writer working from older contents would erase keys that another had just added.
TEST(ConfigFile, ConcurrentWritersLoseNoKey) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  write_text(path, "{}");
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value, because the loop changes it while the threads are already running.
    writers.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        update_config_file(path, Json{{"k" + std::to_string(i) + "_" + std::to_string(j), j}});
      }
    });
  }
  for (auto& t : writers) t.join();
  // 8 writers x 10 distinct keys = 80, so a single lost key shows up in the count.
  EXPECT_EQ(read_json_file(path).size(), 80u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // Only config.json may remain, so a lock file left next to it would fail the check too.
  EXPECT_EQ(entries, 1u);  // no temporary left behind
}

TEST(SharedConfigTest, CommitWritesThenPublishes) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  write_text(path, R"({"trading_symbol": "XAUUSDc"})");
  SharedConfig shared;
  auto before = shared.snapshot();
  // "4" is converted on the way in, and both the record and the file end up with the number 4.
  auto after = shared.commit(path, Json{{"trading_symbol", "XAUUSD"}, {"log_backup_count", "4"}});
  EXPECT_EQ(after->trading_symbol, "XAUUSD");
  EXPECT_EQ(after->log_backup_count, 4);
  EXPECT_EQ(before->trading_symbol, "XAUUSDc");  // an old snapshot never changes
  EXPECT_EQ(shared.snapshot(), after);
  EXPECT_EQ(read_json_file(path),
            Json::parse(R"({"trading_symbol":"XAUUSD","log_backup_count":4})"));

  // A refused value publishes nothing and writes nothing.
  EXPECT_THROW(shared.commit(path, Json{{"trading_symbol", "ETH"}, {"log_backup_count", "x"}}),
               TypeError);
  // "ETH" alone would have been accepted, but a commit is all or nothing, so one bad value holds
  // back the good one.
  EXPECT_EQ(shared.snapshot(), after);
  EXPECT_EQ(read_json_file(path)["trading_symbol"], "XAUUSD");
  // An unreadable file publishes nothing either.
  write_text(path, "{broken");
  EXPECT_THROW(shared.commit(path, Json{{"trading_symbol", "ETH"}}), JsonDecodeError);
  EXPECT_EQ(shared.snapshot()->trading_symbol, "XAUUSD");
}

TEST(SharedConfigTest, ReadersNeverSeeHalfAChange) {
  SharedConfig shared;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Sets up the pair end = start + 1 before the reader starts. The defaults, 8 and 24, would
  // otherwise be counted as torn.
  shared.update([](Config& c) { c.trading_end_hour_beijing = c.trading_start_hour_beijing + 1; });
  std::thread reader([&] {
    while (!done) {
      // Both hours are read from one snapshot. Taking a snapshot for each would let a change slip
      // in between and look like a torn record.
      auto c = shared.snapshot();
      if (c->trading_start_hour_beijing != c->trading_end_hour_beijing - 1) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    shared.update([i](Config& c) {
      c.trading_start_hour_beijing = i;
      c.trading_end_hour_beijing = i + 1;
    });
  }
  // The reader loops until it sees this flag, so it must be set before join or the test would
  // never end.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(shared.snapshot()->trading_start_hour_beijing, 1999);
}

TEST(ProductVersion, ReadsInstallRootOrFallsBack) {
  EXPECT_TRUE(fs::exists(INSTALL_ROOT() / "product.json"));
  // The expected text has to change together with the version in product.json.
  EXPECT_EQ(product_version(INSTALL_ROOT()), "1.10.14");
  TempDir dir;
  EXPECT_EQ(product_version(dir.path()), "0.0.0");  // missing
  // Broken JSON, an array, and a missing, empty or null version all give the fallback, so a caller
  // gets a version string in each case and no exception.
  for (const char* text : {"{broken", "[\"1.0\"]", "{\"name\": \"Q\"}", "{\"version\": \"\"}",
                           "{\"version\": null}"}) {
    write_text(dir / "product.json", text);
    EXPECT_EQ(product_version(dir.path()), "0.0.0") << text;
  }
  write_text(dir / "product.json", "{\"version\": \"2.0.1\"}");
  EXPECT_EQ(product_version(dir.path()), "2.0.1");
}

}  // namespace
}  // namespace qv::foundation
