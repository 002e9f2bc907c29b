/*
 * Pins down how broker, symbol and account names become folder names, and what is then kept under
 * those folders. The name helpers clean their input, the scope paths combine the cleaned parts
 * with a mode and an optional profile, and the tests compare the results with literal paths.
 * Further tests run the legacy copy, the scope claim and the remembered account against temporary
 * folders. Those share one rule: repeated or concurrent calls must leave whole files and no
 * temporaries behind.
 */
#include "foundation/scope.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_text;
using qv::testing::TempDir;
using qv::testing::write_text;

TEST(SafeComponent, Examples) {
  struct Case {
    std::string value;
    std::string fallback;
    std::size_t limit;
    std::string expected;
  };
  // Names are lowercased, blanks become underscores and hyphens stay. A run of unusable characters
  // collapses into one underscore, so "ICMarkets 黄金#1" gives "icmarkets_1". Names that Windows
  // reserves for devices get a leading underscore; com0 is not among them. If nothing usable is
  // left the fallback is returned unchanged, with its capitals and blanks.
  const Case cases[] = {
      {"  My Broker-Server 01  ", "unknown", 72, "my_broker-server_01"},
      {"CON", "unknown", 72, "_con"},
      {"com1", "unknown", 72, "_com1"},
      {"com0", "unknown", 72, "com0"},
      {"...", "unknown", 72, "unknown"},
      {"", "Fallback As Is", 72, "Fallback As Is"},
      {"__a b__", "unknown", 72, "a_b"},
      {"黄金 账户", "unknown", 72, "unknown"},
      {"ICMarkets 黄金#1", "unknown", 72, "icmarkets_1"},
      {"ETH-USDT-SWAP", "xauusd", 72, "eth-usdt-swap"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safe_component(c.value, c.fallback, c.limit), c.expected) << c.value;
  }
}

TEST(SafeComponent, LongNamesAreCutWithADigest) {
  std::string name = safe_component(std::string(100, 'a'), "unknown", 72);
  ASSERT_EQ(name.size(), 72u);
  // The limit of 72 splits into 61 characters of the name, one underscore and ten digest digits.
  EXPECT_EQ(name.substr(0, 61), std::string(61, 'a'));
  EXPECT_EQ(name[61], '_');
  // The first ten hex digits of SHA-256 of the hundred letters.
  EXPECT_EQ(name.substr(62), "2816597888");
  // Different long names stay different.
  EXPECT_NE(safe_component(std::string(100, 'a') + "x", "unknown", 72), name);
  // The limit is inclusive: 20 characters at a limit of 20 stay as they are, and only the 21st
  // brings in the digest.
  EXPECT_EQ(safe_component(std::string(20, 'b'), "unknown", 20), std::string(20, 'b'));
  EXPECT_EQ(safe_component(std::string(21, 'b'), "unknown", 20).size(), 20u);
}

TEST(ScopeKeys, SymbolAndAccountKeys) {
  struct Case {
    const char* symbol;
    const char* expected;
  };
  // A lowercase c at the end is a suffix and goes, while a capital C belongs to the symbol:
  // BTCUSDc gives btcusd but BTCUSDC gives btcusdc. The case must therefore be looked at before
  // lowercasing. The endings .a and .pro are dropped, .cash is kept, and an empty symbol falls
  // back to xauusd.
  for (const Case& c :
       {Case{"XAUUSDc", "xauusd"}, Case{"XAUUSD", "xauusd"}, Case{"BTCUSDC", "btcusdc"},
        Case{"BTCUSDc", "btcusd"}, Case{"ETHUSDT.a", "ethusdt"}, Case{"GOLD", "gold"},
        Case{"US100.cash", "us100.cash"}, Case{"xauusd.pro", "xauusd"}, Case{"", "xauusd"}}) {
    EXPECT_EQ(mt5_symbol_key(c.symbol), c.expected) << c.symbol;
  }
  EXPECT_EQ(mt5_account_key("12345678", "ICMarkets-Live 02"), "mt5_icmarkets-live_02_12345678");
  // The login may be a JSON number as well as text; a missing member becomes "unknown".
  EXPECT_EQ(mt5_account_key(Json{{"login", 5551}, {"server", "Demo"}}), "mt5_demo_5551");
  EXPECT_EQ(mt5_account_key(Json::object()), "mt5_unknown_unknown");
  // The login part has a limit of its own: thirty digits come out as 24 characters.
  EXPECT_EQ(mt5_account_key(std::string(30, '9'), "s").size(), std::string("mt5_s_").size() + 24);
  EXPECT_EQ(exchange_account_key("Main Binance"), "exchange_main_binance");
  EXPECT_EQ(exchange_account_key(""), "exchange_unknown");
}

TEST(InstrumentContextTest, BaseAssetsAndOrderFlow) {
  struct Case {
    const char* symbol;
    const char* base;
  };
  // GOLD is an alias of XAU, and separators and letter case do not matter. A symbol with no
  // recognised base, such as USDJPY, comes back whole instead of empty.
  for (const Case& c : {Case{"GOLD", "XAU"}, Case{"XAUUSDc", "XAU"}, Case{"EURUSD", "EUR"},
                        Case{"USDJPY", "USDJPY"}, Case{"XUSDT", "XUSDT"}, Case{"OPENUSDT", "OP"},
                        Case{"eth-usdt-swap", "ETH"}, Case{"PEPEUSDT", "PEPE"}}) {
    EXPECT_EQ(base_asset(c.symbol), c.base) << c.symbol;
  }

  Json nas = instrument_context("NAS100").to_json();
  EXPECT_EQ(nas["asset_class"], "equity_index");
  // Compares the whole object, so an added or missing member fails the test too.
  EXPECT_EQ(nas["order_flow_source"],
            Json::parse(R"({"provider":"hyperliquid","symbol":"xyz:XYZ100",
                "source":"Hyperliquid xyz:XYZ100",
                "price_usage":"time_aligned_order_flow_only_no_external_prices"})"));
  EXPECT_TRUE(nas["delta_symbol"].is_null());
  EXPECT_EQ(nas["is_24x7_candidate"], false);

  InstrumentContext btc = instrument_context("BTCUSDT");
  EXPECT_EQ(btc.asset_class, "crypto");
  EXPECT_EQ(btc.order_flow_source.provider, "binance");
  EXPECT_EQ(btc.delta_symbol, "BTCUSDT");
  EXPECT_TRUE(btc.is_24x7_candidate);

  Json gold = instrument_context("XAUUSDc").to_json();
  EXPECT_EQ(gold["execution_symbol"], "XAUUSDc");
  EXPECT_EQ(gold["asset_class"], "precious_metal");
  EXPECT_EQ(gold["delta_symbol"], "XAUUSDT");
  EXPECT_EQ(gold["order_flow_source"]["source"], "Binance Futures XAUUSDT");
  // Looks for a fragment only, so the wording around it can change without breaking the test.
  EXPECT_NE(gold["reasoning_rule"].get<std::string>().find("only to XAU"), std::string::npos);

  Json other = instrument_context("EURUSD").to_json();
  EXPECT_EQ(other["asset_class"], "other");
  EXPECT_EQ(other["order_flow_source"],
            Json::parse(R"({"provider":"none","symbol":null,"source":"unavailable"})"));
  // The lookup accepts a lowercase symbol with its .cash ending.
  EXPECT_EQ(hyperliquid_coin_for("us500.cash"), "xyz:SP500");
}

TEST(ScopePathsTest, EveryMode) {
  const fs::path root = "/data";
  struct Case {
    const char* mode;
    const char* log_root;
    const char* journal_root;
  };
  // The martingale variants share one log root and are kept apart by a subfolder. The pure_mt5 and
  // exchange modes have log roots of their own but keep their journals under
  // analysis_journal_mode1, while hybrid separates both. Exchange also keeps the final c of
  // XAUUSDc, which the other modes strip.
  const Case cases[] = {
      {"martingale", "log_mode1/xauusd/acct", "analysis_journal_mode1/xauusd/acct"},
      {"martingale_ea", "log_mode1/ea/xauusd/acct", "analysis_journal_mode1/ea/xauusd/acct"},
      {"martingale_ai", "log_mode1/ai_pending/xauusd/acct",
       "analysis_journal_mode1/ai_pending/xauusd/acct"},
      {"martingale_exchange", "log_mode1/exchange/xauusd/acct",
       "analysis_journal_mode1/exchange/xauusd/acct"},
      {"pure_mt5", "log_mode2/xauusd/acct", "analysis_journal_mode1/xauusd/acct"},
      {"exchange", "log_exchange/xauusdc/acct", "analysis_journal_mode1/xauusdc/acct"},
      {"hybrid", "log_hybrid/xauusd/acct", "analysis_journal_hybrid/xauusd/acct"},
  };
  for (const Case& c : cases) {
    ScopePaths scope(root, c.mode, "XAUUSDc", "ACCT");
    EXPECT_EQ(scope.log_root(), root / c.log_root) << c.mode;
    EXPECT_EQ(scope.journal_root(), root / c.journal_root) << c.mode;
    // Taken from the scope because the key depends on the mode: xauusdc for exchange, xauusd for
    // the rest of the table.
    const std::string key = scope.symbol_key();
    EXPECT_EQ(scope.data_root(), root / "data/scopes" / c.mode / key / "acct") << c.mode;
    EXPECT_EQ(scope.curve_path(), root / "data/curves" / c.mode / key / "acct/account_curve.csv")
        << c.mode;
  }
  // The constructor accepts an unknown mode; the error comes only when the log root is asked for.
  // The data root uses the mode name directly as a folder and still works.
  EXPECT_THROW(ScopePaths(root, "other", "XAUUSD", "a").log_root(), KeyError);
  EXPECT_EQ(ScopePaths(root, "other", "XAUUSD", "a").data_root(),
            root / "data/scopes/other/xauusd/a");
}

TEST(ScopePathsTest, ProfilesAndSymbols) {
  const fs::path root = "/data";
  // In pure_mt5 a profile splits the log and data folders only. The curve and the journal carry no
  // profile folder, so all profiles of the account share them.
  ScopePaths trader(root, "pure_mt5", "XAUUSDc", "mt5_server_1", "short");
  EXPECT_EQ(trader.log_root(), root / "log_mode2/xauusd/profiles/short/mt5_server_1");
  EXPECT_EQ(trader.data_root(), root / "data/scopes/pure_mt5/xauusd/profiles/short/mt5_server_1");
  EXPECT_EQ(trader.curve_path(),
            root / "data/curves/pure_mt5/xauusd/mt5_server_1/account_curve.csv");
  EXPECT_EQ(trader.journal_root(), root / "analysis_journal_mode1/xauusd/mt5_server_1");

  // In hybrid mode the profile splits the curve and the journal as well, and its name is
  // lowercased.
  ScopePaths hybrid(root, "hybrid", "XAUUSD", "a", "High");
  EXPECT_EQ(hybrid.curve_path(),
            root / "data/curves/hybrid/xauusd/profiles/high/a/account_curve.csv");
  EXPECT_EQ(hybrid.journal_root(), root / "analysis_journal_hybrid/xauusd/profiles/high/a");
  // A profile name with nothing usable in it falls back to a default that depends on the path:
  // short for the log root, medium for the curve.
  EXPECT_EQ(ScopePaths(root, "hybrid", "XAUUSD", "a", "???").log_root(),
            root / "log_hybrid/xauusd/profiles/short/a");
  EXPECT_EQ(ScopePaths(root, "hybrid", "XAUUSD", "a", "???").curve_path(),
            root / "data/curves/hybrid/xauusd/profiles/medium/a/account_curve.csv");

  EXPECT_EQ(ScopePaths(root, "exchange", "ETH-USDT-SWAP", "x").symbol_key(), "eth-usdt-swap");
  // This mode reduces the instrument name to ethusdt, where exchange keeps all three parts.
  EXPECT_EQ(ScopePaths(root, "martingale_exchange", "ETH-USDT-SWAP", "x").symbol_key(), "ethusdt");
  EXPECT_EQ(ScopePaths(root, "pure_mt5", "XAUUSD", "").log_root(),
            root / "log_mode2/xauusd/unknown");

  TempDir dir;
  ScopePaths made(dir.path(), "pure_mt5", "XAUUSDc", "acct", "short");
  made.ensure();
  made.ensure();  // an existing folder is no error
  EXPECT_TRUE(fs::is_directory(made.log_root()));
  EXPECT_TRUE(fs::is_directory(made.data_root()));
  // Only the log and data folders are created; the journal folder is left alone.
  EXPECT_FALSE(fs::exists(made.journal_root()));
}

TEST(LegacyCopy, CopiesOnlyWhatIsMissing) {
  TempDir dir;
  const fs::path old = dir / "old";
  write_text(old / "a.json", "A");
  write_text(old / "sub/deep/b.txt", "B");
  write_text(old / "kept.txt", "old kept");
  fs::create_directories(old / "empty");
  // Moves the source 48 hours back, so a preserved timestamp cannot be mistaken for the time of
  // the copy.
  const auto past = fs::last_write_time(old / "a.json") - std::chrono::hours(48);
  fs::last_write_time(old / "a.json", past);
  write_text(dir / "new/kept.txt", "new kept");

  copy_legacy_tree_once(old, dir / "new");
  EXPECT_EQ(read_text(dir / "new/a.json"), "A");
  EXPECT_EQ(fs::last_write_time(dir / "new/a.json"), past);  // timestamps travel along
  EXPECT_EQ(read_text(dir / "new/sub/deep/b.txt"), "B");
  EXPECT_EQ(read_text(dir / "new/kept.txt"), "new kept");  // an existing target is untouched
  EXPECT_FALSE(fs::exists(dir / "new/empty"));             // no folders without files
  for (const auto& entry : fs::recursive_directory_iterator(dir / "new")) {
    EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
  }

  // A target inside the source is not copied into itself.
  copy_legacy_tree_once(old, old / "migrated");
  EXPECT_TRUE(fs::exists(old / "migrated/sub/deep/b.txt"));
  // A nested folder would mean that the walk had picked up its own output.
  EXPECT_FALSE(fs::exists(old / "migrated/migrated"));

  // This variant takes only the files directly in the folder and does not descend into sub.
  copy_legacy_root_files_once(old, dir / "flat");
  EXPECT_TRUE(fs::exists(dir / "flat/a.json"));
  EXPECT_FALSE(fs::exists(dir / "flat/sub"));

  // An absent source is no error, and no empty target is created for it.
  copy_legacy_file_once(dir / "absent", dir / "target");
  copy_legacy_tree_once(dir / "absent", dir / "target");
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(LegacyClaim, FirstScopeWins) {
  TempDir dir;
  EXPECT_TRUE(claim_legacy_scope(dir.path(), "Pure AI Logs", "pure_mt5:xauusd:a"));
  // The group label is cleaned like other path parts: "Pure AI Logs" becomes pure_ai_logs.
  const fs::path marker = dir / "data/scope_migrations/pure_ai_logs.json";
  EXPECT_EQ(read_text(marker), "{\n  \"scope_identity\": \"pure_mt5:xauusd:a\"\n}");
  EXPECT_FALSE(claim_legacy_scope(dir.path(), "Pure AI Logs", "pure_mt5:xauusd:b"));
  // The marker stores the winner's identity, so the same scope can claim again and still get true,
  // for instance after a restart.
  EXPECT_TRUE(claim_legacy_scope(dir.path(), "Pure AI Logs", "pure_mt5:xauusd:a"));

  write_text(marker, "{}");
  // Valid JSON without an identity is not treated as broken: the marker stays and the claim is
  // refused, even for the former owner.
  EXPECT_FALSE(claim_legacy_scope(dir.path(), "Pure AI Logs", "pure_mt5:xauusd:a"));
  // A broken marker is set aside, not erased, and the claim is taken anew.
  write_text(marker, "{broken");
  ManualClock clock(1767268800);  // 2026-01-01 12:00:00 UTC
  EXPECT_TRUE(claim_legacy_scope(dir.path(), "Pure AI Logs", "pure_mt5:xauusd:c", clock));
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(marker.parent_path())) {
    if (entry.path().filename().string().find(".corrupt-") != std::string::npos) ++aside;
  }
  EXPECT_EQ(aside, 1);
  // The suffix is the UTC time of the given clock, so 1767268800 becomes 20260101_120000.
  EXPECT_EQ(read_text(marker.string() + ".corrupt-20260101_120000"), "{broken");
  EXPECT_TRUE(claim_legacy_scope(dir.path(), "Pure AI Logs", "pure_mt5:xauusd:c"));
}

TEST(LegacyClaim, ConcurrentClaimsHaveOneWinner) {
  TempDir dir;
  std::vector<std::thread> threads;
  // Uses int because the elements of vector<bool> share storage, and writing them from several
  // threads would be a data race. The vector has its full size before the threads start, so it
  // never reallocates under them.
  std::vector<int> won(8, 0);
  for (int i = 0; i < 8; ++i) {
    // Each thread claims under an identity of its own; with a shared one, several claims could
    // rightly return true.
    threads.emplace_back(
        [&, i] { won[i] = claim_legacy_scope(dir.path(), "group", "id" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  int winners = 0;
  for (int w : won) winners += w;
  EXPECT_EQ(winners, 1);
}

TEST(RememberedAccount, WriteAndRead) {
  TempDir dir;
  EXPECT_FALSE(remembered_mt5_account(dir.path()).has_value());
  // A server of blanks counts as missing, and then nothing is written at all.
  remember_mt5_account(dir.path(), "123", " ");
  EXPECT_FALSE(fs::exists(dir / "data/last_mt5_account.json"));

  // A numeric login is stored as text, and blanks around the server name are trimmed.
  remember_mt5_account(dir.path(), Json{{"login", 5551234}, {"server", " 经纪商-Live "}});
  EXPECT_EQ(read_text(dir / "data/last_mt5_account.json"),
            "{\n  \"login\": \"5551234\",\n  \"server\": \"经纪商-Live\"\n}");
  auto account = remembered_mt5_account(dir.path());
  ASSERT_TRUE(account.has_value());
  // The file holds only login and server; the online flag and the zero counts are filled in on
  // reading.
  EXPECT_TRUE(account->online);
  EXPECT_EQ(account->login, "5551234");
  EXPECT_EQ(account->server, "经纪商-Live");
  EXPECT_EQ(account->positions, 0);
  EXPECT_EQ(account->orders, 0);
  EXPECT_TRUE(account->pure_ai.is_object() && account->pure_ai.empty());
  // The Chinese characters and the hyphen after them leave nothing at the front, so the server
  // part of the key is just "live".
  EXPECT_EQ(mt5_account_key(*account), "mt5_live_5551234");

  // In turn: broken JSON, a value that is no object, a missing server and an empty login.
  for (const char* bad :
       {"{broken", "[]", "{\"login\": \"1\"}", "{\"login\": \"\", \"server\": \"s\"}"}) {
    write_text(dir / "data/last_mt5_account.json", bad);
    EXPECT_FALSE(remembered_mt5_account(dir.path()).has_value()) << bad;
  }
}

TEST(RememberedAccount, ConcurrentWritersLeaveOneWholeFile) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) remember_mt5_account(dir.path(), std::to_string(i), "srv");
    });
  }
  for (auto& t : threads) t.join();
  auto account = remembered_mt5_account(dir.path());
  ASSERT_TRUE(account.has_value());
  // Any of the eight logins may have been written last, so only the common server value can be
  // checked.
  EXPECT_EQ(account->server, "srv");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "data")) ++files;
  EXPECT_EQ(files, 1u);  // no temporary left behind
}

}  // namespace
}  // namespace qv::foundation
