/*
 * Tests the experience package from both sides: finding scopes on disk, exporting one to a ZIP
 * archive, inspecting such an archive and deciding whether it fits a target. Export tests write
 * records into a scope, call export_experience and read the result back, raw with read_zip or
 * decoded with inspect_experience. The HostilePackage tests start from a good export, alter a copy
 * of its members or its bytes, and expect a refusal, mostly with an exact message. The
 * compatibility test needs no archive and works on a hand-written manifest.
 */
#include "foundation/experience_package.h"

#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/scope.h"
#include "support/experience_fixtures.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {

namespace fs = std::filesystem;
using qv::testing::ExperienceScope;
using qv::testing::read_text;
using qv::testing::read_zip;
using qv::testing::TempDir;
using qv::testing::write_json_at;
using qv::testing::write_text;
using qv::testing::write_text_at;
using qv::testing::write_zip;
using qv::testing::ZipMember;

constexpr double kLater = 1773200000.0;

// Turns the outcome of an inspection into text to compare. An exception of another type is not
// caught here, so it fails the test instead of passing for a refusal.
std::string refusal(const fs::path& package) {
  try {
    inspect_experience(package);
  } catch (const ExperiencePackageError& error) {
    return error.what();
  }
  return "accepted";
}

// A set loses order and repeats, so tests that care about the order of members look at the vector
// itself.
std::set<std::string> names_of(const std::vector<ZipMember>& members) {
  std::set<std::string> names;
  for (const ZipMember& member : members) names.insert(member.name);
  return names;
}

// The archive tester of the system: unzip when installed, else Python's zipfile.
int archive_test(const fs::path& package) {
  // The path stands in single quotes for the shell, so it must not contain a single quote. The
  // status of the command is returned, and 0 means that the tester accepted the archive.
  std::string command = std::system("command -v unzip >/dev/null 2>&1") == 0
                            ? "unzip -tq '" + package.string() + "' >/dev/null"
                            : "python3 -m zipfile -t '" + package.string() + "' >/dev/null";
  return std::system(command.c_str());
}

TEST(ExperienceTargets, DiscoveryOfAnUnprofiledScope) {
  TempDir root;
  // An empty folder is all that discovery gets. Profile, strategy and the other roots must follow
  // from its path, which has no profile level.
  fs::create_directories(root / "data/scopes/martingale_ai/xauusd/mt5_server_123");
  std::vector<ExperienceTarget> targets = discover_targets(root.path());
  ASSERT_EQ(targets.size(), 1u);
  const ExperienceTarget& target = targets[0];
  EXPECT_EQ(target.profile, "scalp");
  EXPECT_EQ(target.strategy, "martingale_ai_pending");
  EXPECT_EQ(target.display(), "马丁 · MT5 · AI挂单 · mt5_server_123 · XAUUSD · 短线");
  // The martingale_ai data folder pairs with log_mode1/ai_pending, while the symbol and account
  // parts are taken over as they are. The journal root follows the same pattern.
  EXPECT_EQ(target.log_root, root.path() / "log_mode1/ai_pending/xauusd/mt5_server_123");
  EXPECT_EQ(target.journal_root,
            root.path() / "analysis_journal_mode1/ai_pending/xauusd/mt5_server_123");
  EXPECT_EQ(target.daily_folder(), target.log_root / "ai3/end_of_day_summary");
}

TEST(ExperienceTargets, DiscoveryFindsEveryFixtureScopeSortedByDisplay) {
  TempDir root;
  std::vector<ExperienceScope> scopes{
      testing::make_trader_scope(root.path()), testing::make_martingale_scope(root.path()),
      testing::make_exchange_scope(root.path()), testing::make_hybrid_scope(root.path())};
  std::vector<ExperienceTarget> targets = discover_targets(root.path());
  ASSERT_EQ(targets.size(), 4u);
  // The comparison is strict, so it also shows that no two scopes share a display text.
  for (std::size_t i = 1; i < targets.size(); ++i) {
    EXPECT_LT(targets[i - 1].display(), targets[i].display());
  }
  for (const ExperienceScope& scope : scopes) {
    bool found = false;
    for (const ExperienceTarget& target : targets) {
      // Discovery returns its own order, so scopes are paired by identity. The roots it derives
      // from folder names must then equal those of the fixture.
      if (target.identity() != scope.target.identity()) continue;
      found = true;
      EXPECT_EQ(target.data_root, scope.target.data_root);
      EXPECT_EQ(target.log_root, scope.target.log_root);
      EXPECT_EQ(target.journal_root, scope.target.journal_root);
    }
    EXPECT_TRUE(found) << scope.target.display();
  }
}

TEST(ExperienceExport, TraderScopeIsSanitisedAndReadable) {
  TempDir root;
  ExperienceScope scope = testing::make_trader_scope(root.path());
  fs::path package = root / "out/trader.qvexp";
  Json manifest = export_experience(scope.target, package, "1.10.14-beta");

  EXPECT_EQ(manifest["format"], "quorvantis-experience");
  EXPECT_EQ(manifest["schema_version"], 2);
  EXPECT_EQ(manifest["mode"], "pure_mt5");
  EXPECT_EQ(manifest["symbol_key"], "xauusd");
  EXPECT_EQ(manifest["symbol_family"], "XAU");
  EXPECT_EQ(manifest["profile_label"], "中短线");
  EXPECT_EQ(manifest["app_version"], "1.10.14-beta");
  EXPECT_EQ(manifest["package_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(manifest["skipped_files"], Json::array());
  // Daily reviews travel twice: as daily members and inside the ai3 folder.
  EXPECT_EQ(manifest["role_file_counts"]["daily"], 3);
  EXPECT_EQ(manifest["role_file_counts"]["ai3"], 6);
  EXPECT_EQ(manifest["role_file_counts"]["ai1"], 3);
  EXPECT_EQ(manifest["role_file_counts"]["lifecycle"], 3);
  EXPECT_EQ(manifest["role_file_counts"]["intraday_focus"], 1);
  EXPECT_EQ(manifest["role_file_counts"]["journal"], 0);
  // The sum is 27. Among its terms are the 3 daily, 6 ai3, 3 lifecycle and 1 intraday focus files
  // counted above, so a daily review adds two entries.
  EXPECT_EQ(manifest["content"].size(), 2u + 3u + 12u + 6u + 3u + 1u);

  std::vector<ZipMember> members = read_zip(package);
  ASSERT_GE(members.size(), 2u);
  // The first two places are fixed. The HostilePackage tests rely on this when they edit
  // members[0] as the manifest and erase the second member as the hashes.
  EXPECT_EQ(members[0].name, "manifest.json");
  EXPECT_EQ(members[1].name, "hashes.json");
  EXPECT_TRUE(names_of(members).count("experience/ai1/20260301_100000_000000.json"));
  EXPECT_TRUE(names_of(members).count("experience/daily/2026-03-01.json"));
  EXPECT_TRUE(names_of(members).count("experience/ai3/daily/2026-03-01.json"));
  // A finished export must leave no .tmp file beside the package.
  EXPECT_FALSE(fs::exists(package.string() + ".tmp"));
  EXPECT_EQ(archive_test(package), 0);

  // Searches the raw bytes of every member, manifest included, so an account number or key hidden
  // in free text or in a field name is found as well.
  for (const ZipMember& member : members) {
    EXPECT_EQ(member.bytes.find("5012345"), std::string::npos) << member.name;
    EXPECT_EQ(member.bytes.find("Demo-Server"), std::string::npos) << member.name;
    EXPECT_EQ(member.bytes.find("sk-live-secret"), std::string::npos) << member.name;
    EXPECT_EQ(member.bytes.find("hunter2"), std::string::npos) << member.name;
    EXPECT_EQ(member.bytes.find("mt5_demo-server_5012345"), std::string::npos) << member.name;
  }
  InspectedPackage inspected = inspect_experience(package);
  // Compared as text in the package form, so the manifest returned by the export and the one read
  // back must agree in every field.
  EXPECT_EQ(package_json_text(inspected.manifest), package_json_text(manifest));
  const Json& record = inspected.content.at("experience/ai1/20260301_100000_000000.json");
  // Fields are treated in three ways. account, api_key and Password vanish with their keys,
  // whatever the letter case; broker_login keeps its key but shows "***"; login_hint stays
  // readable, though its name contains "login".
  EXPECT_FALSE(record.contains("account"));
  EXPECT_FALSE(record.contains("api_key"));
  EXPECT_FALSE(record["request"].contains("Password"));
  EXPECT_EQ(record["request"]["login_hint"], "demo");
  EXPECT_EQ(record["broker_login"], "***");
  EXPECT_EQ(inspected.content.at("experience/latest_ai3.json")["summary"], "保持确认纪律");
  // Written in the package form: keys sorted, indent 2, non-ASCII kept.
  for (const ZipMember& member : members) {
    if (member.name == "experience/latest_ai3.json") {
      EXPECT_EQ(member.bytes, "{\n  \"grade\": \"B\",\n  \"summary\": \"保持确认纪律\"\n}");
    }
  }
}

TEST(ExperienceExport, MartingaleJournalLosesOnlyItsTornLine) {
  TempDir root;
  ExperienceScope scope = testing::make_martingale_scope(root.path());
  fs::path package = root / "m.qvexp";
  Json manifest = export_experience(scope.target, package, "1.0");
  EXPECT_EQ(manifest["role_file_counts"]["daily"], 3);
  EXPECT_EQ(manifest["role_file_counts"]["journal"], 1);
  InspectedPackage inspected = inspect_experience(package);
  // A .jsonl journal becomes one JSON array under its old name. The torn line is dropped, the 3
  // whole records stay, and they lose their login like any other record.
  const Json& journal = inspected.content.at("experience/journal/2026-03-03.jsonl");
  ASSERT_TRUE(journal.is_array());
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_FALSE(journal[0].contains("login"));
  // Daily files of this scope carry a longer name after the date, and sub-folders of ai3 such as
  // rolling_validation keep their place in the package.
  EXPECT_TRUE(inspected.content.count("experience/daily/2026-03-01_AI3_end_of_day_summary.json"));
  EXPECT_TRUE(inspected.content.count("experience/ai3/rolling_validation/rolling_1.json"));
}

TEST(ExperienceExport, ExchangeScopeLosesItsAccountId) {
  TempDir root;
  ExperienceScope scope = testing::make_exchange_scope(root.path());
  fs::path package = root / "x.qvexp";
  Json manifest = export_experience(scope.target, package, "1.0");
  EXPECT_EQ(manifest["venue"], "exchange");
  EXPECT_EQ(manifest["symbol_key"], "btc-usdt-swap");
  EXPECT_EQ(manifest["symbol_family"], "BTC");
  EXPECT_EQ(manifest["role_file_counts"]["orders"], 2);
  // The account id must be absent from the whole package, not just from the one order record
  // checked below.
  for (const ZipMember& member : read_zip(package)) {
    EXPECT_EQ(member.bytes.find("okx-main-01"), std::string::npos) << member.name;
  }
  InspectedPackage inspected = inspect_experience(package);
  EXPECT_EQ(inspected.content.at("experience/orders/20260301_100000_000000.json")["broker_login"],
            "***");
}

TEST(ExperienceExport, EmptyScopeAndLifecycleOnlyScope) {
  TempDir root;
  ScopePaths paths(root.path(), "pure_mt5", "XAUUSD", "mt5_s_1", "short");
  // Creates the folders, so the scope exists but holds no records yet.
  paths.ensure();
  ExperienceTarget target = testing::target_of(paths);
  // A .log file in a role folder does not count as a record, so the scope is still empty for the
  // export.
  write_text(paths.log_root() / "ai1/notes.log", "not a record");
  try {
    export_experience(target, root / "e.qvexp", "1.0");
    FAIL() << "exported an empty scope";
  } catch (const ExperiencePackageError& error) {
    EXPECT_STREQ(error.what(),
                 "当前范围还没有可导出的AI/订单生命周期经验，请先运行并产生有效日志。");
  }
  // A refused export must not leave a package file behind. The same path is used again below.
  EXPECT_FALSE(fs::exists(root / "e.qvexp"));

  // One lifecycle record is enough for an export, without any AI record. The manifest then lists
  // that single member.
  write_json_at(paths.log_root() / "lifecycle/20260310_010000_000000_a.json",
                Json{{"trade_id", "a"}, {"realized_pnl", 1.5}}, kLater);
  Json manifest = export_experience(target, root / "e.qvexp", "1.0");
  EXPECT_EQ(manifest["content"],
            Json::array({"experience/lifecycle/20260310_010000_000000_a.json"}));
}

TEST(ExperienceExport, SkippedFilesAreNamedRelativeToTheScope) {
  TempDir root;
  ExperienceScope scope = testing::make_trader_scope(root.path());
  const fs::path logs = scope.paths.log_root();
  // The text alone is 3 MiB, so the file is over the size limit for one record.
  write_text_at(logs / "lifecycle/big.json",
                "{\"pad\": \"" + std::string(3 * 1024 * 1024, 'x') + "\"}", kLater);
  write_text_at(logs / "orders/torn.json", "{\"event\": ", kLater);
  write_json_at(logs / "ai1/复盘.json", Json{{"a", 1}}, kLater);
  // The name has 121 letters before the extension, which is too long for a member name; the
  // non-ASCII name above is refused as well.
  write_json_at(logs / "ai2" / (std::string(121, 'n') + ".json"), Json{{"a", 1}}, kLater);
  // A .txt record and a .json record that would share one member name.
  write_json_at(logs / "ai4/twin.json", Json{{"a", 1}}, kLater + 1);
  // Both files would become twin.json in the package. The .json file, written with the higher
  // value, wins and the .txt file is reported as skipped.
  write_json_at(logs / "ai4/twin.txt", Json{{"a", 2}}, kLater);

  Json manifest = export_experience(scope.target, root / "s.qvexp", "1.0");
  std::set<std::string> skipped;
  for (const Json& entry : manifest["skipped_files"]) skipped.insert(entry.get<std::string>());
  EXPECT_EQ(skipped, (std::set<std::string>{
                         "logs/lifecycle/big.json", "logs/orders/torn.json", "logs/ai1/复盘.json",
                         "logs/ai2/" + std::string(121, 'n') + ".json", "logs/ai4/twin.txt"}));
  // The manifest travels with the package, so skipped files must not reveal the folder of this
  // machine.
  for (const std::string& entry : skipped) {
    EXPECT_EQ(entry.find(root.path().string()), std::string::npos);
  }
  // Skipping files must leave a package that still passes inspection.
  EXPECT_NO_THROW(inspect_experience(root / "s.qvexp"));
}

TEST(ExperienceExport, ThreeHundredRecordsFillExactlyOneHundredEightyMembers) {
  TempDir root;
  ScopePaths paths(root.path(), "pure_mt5", "XAUUSD", "mt5_s_1", "short");
  paths.ensure();
  // 50 + 50 + 50 + 80 + 70 make 300 records, more than a package can take.
  const std::pair<const char*, int> roles[] = {
      {"ai1", 50}, {"ai2", 50}, {"ai4", 50}, {"orders", 80}, {"lifecycle", 70}};
  int stamp = 0;
  for (const auto& [role, count] : roles) {
    for (int i = 0; i < count; ++i) {
      // Each record gets a value one lower than the record before it, so within a folder r0 ranks
      // first and the place of the cut is fixed.
      write_json_at(paths.log_root() / role / ("r" + std::to_string(i) + ".json"), Json{{"i", i}},
                    kLater - stamp++);
    }
  }
  fs::path package = root / "full.qvexp";
  Json manifest = export_experience(testing::target_of(paths), package, "1.0");
  // The 180 members include the manifest and the hashes file, which leaves 178 for records.
  EXPECT_EQ(read_zip(package).size(), 180u);
  // 300 - 178 = 122 records do not fit, but the list of skipped files stops at 100 entries.
  ASSERT_EQ(manifest["skipped_files"].size(), 100u);
  // The cap falls inside the lifecycle folder: 50 + 50 + 50 + 28.
  EXPECT_EQ(manifest["role_file_counts"]["lifecycle"], 0);
  // ai1, ai2 and ai4 take 150 of the 178 places, so orders get 28, r0 to r27. The first skipped
  // one is r28, named here by its member name and not by its log path.
  EXPECT_EQ(manifest["role_file_counts"]["orders"], 28);
  EXPECT_EQ(manifest["skipped_files"][0], "experience/orders/r28.json");
  EXPECT_NO_THROW(inspect_experience(package));
}

TEST(ExperienceExport, DeepValuesBecomeTextWithoutTheirSecrets) {
  TempDir root;
  ScopePaths paths(root.path(), "pure_mt5", "XAUUSD", "mt5_s_1", "short");
  paths.ensure();
  Json deep = {{"password", "deep-secret"}, {"note", "kept"}};
  // Ten wrappers put the password far below the depth at which export stops copying objects and
  // writes text instead.
  for (int i = 0; i < 10; ++i) deep = Json{{"level", deep}};
  Json record = {{"deep", deep},
                 {"API_KEY", "k"},
                 {"Token", "t"},
                 {"chat_id", 42},
                 {"passphrase", "p"},
                 {"list", Json::array()},
                 {"long", std::string(5000, 'z')}};
  for (int i = 0; i < 150; ++i) record["list"].push_back(i);
  write_json_at(paths.log_root() / "ai1/deep.json", record, kLater);
  export_experience(testing::target_of(paths), root / "d.qvexp", "1.0");
  Json out = inspect_experience(root / "d.qvexp").content.at("experience/ai1/deep.json");
  // The record has 7 fields. API_KEY, Token, chat_id and passphrase are dropped, whatever their
  // letter case, which leaves 3.
  EXPECT_EQ(out.size(), 3u);  // deep, list, long
  // Long values are cut and not refused: 150 list entries become 100, and 5000 characters become
  // 4000.
  EXPECT_EQ(out["list"].size(), 100u);
  EXPECT_EQ(out["long"].get<std::string>().size(), 4000u);
  Json cursor = out["deep"];
  // Eight steps down from "deep" the value is no longer an object but a string, which holds the
  // last two wrappers and the innermost object. The password must have been removed before that
  // text was made.
  for (int depth = 1; depth < 9; ++depth) cursor = cursor["level"];
  ASSERT_TRUE(cursor.is_string());
  EXPECT_NE(cursor.get<std::string>().find("kept"), std::string::npos);
  EXPECT_EQ(cursor.get<std::string>().find("deep-secret"), std::string::npos);
}

// ---- inspection of hostile packages --------------------------------------------------------

class HostilePackage : public ::testing::Test {
 protected:
  // Makes one good package per test. Each block then edits its own copy of members_, so no change
  // reaches the next case.
  void SetUp() override {
    scope_ = std::make_unique<ExperienceScope>(testing::make_trader_scope(root_.path()));
    honest_ = root_ / "honest.qvexp";
    export_experience(scope_->target, honest_, "1.0");
    members_ = read_zip(honest_);
  }
  // Writes the members as given and does not renew hashes.json, so an altered member no longer
  // matches its digest. The counter gives each archive its own name.
  fs::path write(std::vector<ZipMember> members) {
    fs::path path = root_ / ("hostile" + std::to_string(count_++) + ".qvexp");
    write_zip(path, members);
    return path;
  }
  ZipMember& find(const std::string& name) {
    for (ZipMember& member : members_) {
      if (member.name == name) return member;
    }
    throw std::runtime_error("no member " + name);
  }

  // Declared first, so it is destroyed last and the folder outlives the scope that was built in
  // it.
  TempDir root_;
  std::unique_ptr<ExperienceScope> scope_;
  fs::path honest_;
  std::vector<ZipMember> members_;
  int count_ = 0;
};

TEST_F(HostilePackage, RefusedWithTheirMessages) {
  // Six different faults share this one message, so the label in each case tells which of them
  // failed.
  const std::string unsafe = "经验包包含不安全路径、目录或超大文件。";
  struct Case {
    const char* what;
    ZipMember extra;
    std::string expected;
  };
  const Case cases[] = {
      {"traversal", {"experience/ai1/../../../evil.json", "{}"}, unsafe},
      {"absolute", {"/tmp/evil.json", "{}"}, unsafe},
      {"windows absolute", {"C:/evil.json", "{}"}, unsafe},
      {"symbolic link", {"experience/ai1/link.json", "/etc/passwd", true}, unsafe},
      {"directory", {"experience/ai1/sub/", ""}, unsafe},
      {"oversized", {"experience/ai1/big.json", std::string(3 * 1024 * 1024, ' ')}, unsafe},
      {"not whitelisted",
       {"experience/notes.txt", "{}"},
       "经验包包含非白名单文件：experience/notes.txt"},
      {"daily sub-folder",
       {"experience/daily/sub/a.json", "{}"},
       "经验包包含非白名单文件：experience/daily/sub/a.json"},
      {"unknown role",
       {"experience/ai9/a.json", "{}"},
       "经验包包含非白名单文件：experience/ai9/a.json"},
  };
  for (const Case& test : cases) {
    std::vector<ZipMember> members = members_;
    // The extra member is missing from the manifest too. That the path or whitelist message still
    // comes out shows that names are checked before the content is compared with the manifest.
    members.push_back(test.extra);
    EXPECT_EQ(refusal(write(members)), test.expected) << test.what;
  }
}

TEST_F(HostilePackage, ContentAndDigestChecks) {
  {
    std::vector<ZipMember> members = members_;
    std::string& bytes = members.back().bytes;
    // Changes the first letter after a quote by one bit. The length stays the same and the JSON
    // stays readable, so the digest is what gives the change away.
    bytes[bytes.find('"') + 1] ^= 1;  // one content byte changed after export
    EXPECT_EQ(refusal(write(members)), "经验文件SHA256校验失败：" + members.back().name);
  }
  {
    std::vector<ZipMember> members = members_;
    Json manifest = parse_json(members[0].bytes);
    // The manifest stays valid in form and is written back in the package form; it merely differs
    // from the digest stored for it.
    manifest["app_version"] = "9.9";
    members[0].bytes = package_json_text(manifest);
    EXPECT_EQ(refusal(write(members)), "经验包清单SHA256校验失败，文件可能已损坏或被修改。");
  }
  {
    std::vector<ZipMember> members = members_;
    // The name is allowed and the JSON is valid. The one fault is that the manifest does not list
    // the file.
    members.push_back({"experience/ai1/extra.json", "{}"});
    EXPECT_EQ(refusal(write(members)), "经验包内容与清单不一致。");
  }
  {
    std::vector<ZipMember> members = members_;
    // Removes the second member, hashes.json.
    members.erase(members.begin() + 1);
    EXPECT_EQ(refusal(write(members)), "经验包缺少清单或哈希校验文件。");
  }
  {
    std::vector<ZipMember> members = members_;
    // The digest no longer fits either, but the format message comes out, so the manifest is
    // parsed before its digest is checked.
    members[0].bytes = "{not json";
    EXPECT_EQ(refusal(write(members)), "经验包清单格式错误。");
  }
  // The altered manifests fail the digest as well, so their messages show that format, schema,
  // mode and profile are checked first. A schema of true is tried because a loose conversion to a
  // number would read it as 1.
  const std::pair<const char*, Json> manifests[] = {
      {"经验包的模式或交易频率不受支持。", Json{{"mode", "pure_mt5"}, {"profile", "weekly"}}},
      {"经验包的模式或交易频率不受支持。", Json{{"mode", "martingale"}, {"profile", "short"}}},
      {"不是受支持的Quorvantis AI经验包。", Json{{"schema_version", 3}}},
      {"不是受支持的Quorvantis AI经验包。", Json{{"schema_version", true}}},
      {"不是受支持的Quorvantis AI经验包。", Json{{"format", "zip"}}},
  };
  for (const auto& [expected, patch] : manifests) {
    std::vector<ZipMember> members = members_;
    Json manifest = parse_json(members[0].bytes);
    // Overwrites just the fields in the patch; all the others stay as the export wrote them.
    manifest.update(patch);
    members[0].bytes = package_json_text(manifest);
    EXPECT_EQ(refusal(write(members)), expected) << patch.dump();
  }
}

TEST_F(HostilePackage, ArchiveLevelChecks) {
  {
    std::vector<ZipMember> members = members_;
    // The loop runs while the size is at most MAX_FILES, so it ends with one member too many. The
    // count message shows that this limit is tested before the content is compared.
    for (int i = 0; members.size() <= MAX_FILES; ++i) {
      members.push_back({"experience/ai2/pad" + std::to_string(i) + ".json", "{}"});
    }
    EXPECT_EQ(refusal(write(members)), "经验包文件数量超过安全限制。");
  }
  {
    // libzip will not write two equal names, so the second name is patched in.
    std::vector<ZipMember> members = members_;
    members.push_back({"experience/ai1/dupA.json", "{}"});
    members.push_back({"experience/ai1/dupB.json", "{}"});
    fs::path path = write(members);
    std::string bytes = read_text(path);
    // The name stands in the local header and again in the central directory, so both are changed.
    // The new name has the same length, which keeps all offsets valid, and the CRC covers the data
    // but not the name.
    for (std::size_t at = bytes.find("dupB"); at != std::string::npos; at = bytes.find("dupB")) {
      bytes[at + 3] = 'A';
    }
    write_text(path, bytes);
    EXPECT_EQ(refusal(path), "经验包包含重复文件名或解压后体积超过安全限制。");
  }
  {
    // A member whose headers claim 100 bytes but which inflates to 3 MiB.
    std::vector<ZipMember> members = members_;
    members.push_back({"experience/ai1/bomb.json", std::string(3 * 1024 * 1024, ' ')});
    fs::path path = write(members);
    std::string bytes = read_text(path);
    const std::string name = "experience/ai1/bomb.json";
    for (std::size_t at = bytes.find(name); at != std::string::npos;
         at = bytes.find(name, at + 1)) {
      // The name follows 30 bytes of fixed fields in a local header and 46 in a central directory
      // entry. The uncompressed size sits at offset 22 in the first and 24 in the second, and both
      // must be changed to tell the same lie.
      std::size_t size_field = bytes.compare(at - 46, 4, "PK\x01\x02") == 0   ? at - 46 + 24
                               : bytes.compare(at - 30, 4, "PK\x03\x04") == 0 ? at - 30 + 22
                                                                              : 0;
      ASSERT_NE(size_field, 0u);
      // The size is stored low byte first, so 0x64 and three zero bytes mean 100. The explicit
      // length keeps the zero bytes in the string.
      bytes.replace(size_field, 4, std::string("\x64\0\0\0", 4));
    }
    write_text(path, bytes);
    std::string refused = refusal(path);
    // Either message will do, since the refusal may come from the size limit or from the failed
    // read of the member.
    EXPECT_TRUE(refused == "经验包包含不安全路径、目录或超大文件。" ||
                refused == "经验包不是有效的ZIP文件或已损坏。")
        << refused;
  }
  {
    // A flipped byte inside the compressed data fails the CRC or the inflater.
    std::string bytes = read_text(honest_);
    std::size_t at = bytes.find("experience/latest_ai3.json");
    // The name has 26 characters, so this byte lies 14 past its end. The step that notices the
    // damage can vary, hence no exact message is expected.
    bytes[at + 40] ^= 0x55;
    write_text(root_ / "flipped.qvexp", bytes);
    EXPECT_NE(refusal(root_ / "flipped.qvexp"), "accepted");
  }
  write_text(root_ / "plain.qvexp", "this is no archive");
  EXPECT_EQ(refusal(root_ / "plain.qvexp"), "经验包不是有效的ZIP文件或已损坏。");
  EXPECT_EQ(refusal(root_ / "missing.qvexp"), "经验包不存在或超过20MB安全限制。");
  // One byte over the limit. The zeros are no ZIP archive either, but the size message comes out,
  // so the size is tested before the archive is opened.
  write_text(root_ / "huge.qvexp", std::string(MAX_PACKAGE_BYTES + 1, '\0'));
  EXPECT_EQ(refusal(root_ / "huge.qvexp"), "经验包不存在或超过20MB安全限制。");
}

// ---- compatibility ------------------------------------------------------------------------

TEST(ExperienceCompatibility, FamilyProfileAndSchema) {
  TempDir root;
  ScopePaths gold_short(root.path(), "pure_mt5", "GOLD", "mt5_other_9", "short");
  ExperienceTarget target = testing::target_of(gold_short);
  Json manifest = {{"schema_version", 2},   {"mode", "pure_mt5"},     {"venue", "mt5"},
                   {"strategy", "pure_ai"}, {"symbol_key", "xauusd"}, {"symbol_family", "XAU"},
                   {"profile", "short"}};
  // The symbols differ, xauusd against GOLD, but both belong to the XAU family, and with schema 2
  // that is enough.
  EXPECT_NO_THROW(ensure_compatible(manifest, target));

  Json same = manifest;
  same["symbol_key"] = "GOLD";
  same["schema_version"] = 1;
  EXPECT_NO_THROW(ensure_compatible(same, target));  // identical identity, any schema

  Json old = manifest;
  // With schema 1 the symbol family does not help: xauusd no longer fits GOLD, while the identical
  // symbol above was accepted.
  old["schema_version"] = 1;
  EXPECT_THROW(ensure_compatible(old, target), ExperiencePackageError);

  Json swing = manifest;
  // The profile must be equal even when the symbol family fits.
  swing["profile"] = "swing";
  try {
    ensure_compatible(swing, target);
    FAIL() << "a swing package fitted a short scope";
  } catch (const ExperiencePackageError& error) {
    // The message names both sides. The target shows its account part, mt5_other_9, while the
    // package line has none, since the manifest does not hold one.
    EXPECT_EQ(std::string(error.what()),
              "经验包与目标范围不一致，已拒绝导入。\n经验包：交易员模式 · MT5 / XAUUSD / 中线\n"
              "当前目标：交易员模式 · MT5 · mt5_other_9 · GOLD · 中短线");
  }
}

}  // namespace
}  // namespace qv::foundation
