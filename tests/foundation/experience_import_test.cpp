/*
 * Exercises moving AI experience between scopes: importing a package in merge and replace form,
 * resetting a scope, and reading bounded excerpts back at run time. Import tests build scopes
 * under one temporary root, export one to a package, import it into another and then look at the
 * files on disk. Failure tests throw from the ExperienceIo before_copy hook and compare folder
 * snapshots taken before and after. Excerpt tests skip packages and write
 * imported_ai_experience.json directly, while the end-to-end test runs export, merge, replace and
 * reset on the same target in that order.
 */
#include "foundation/experience_import.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "support/experience_fixtures.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {

namespace fs = std::filesystem;
using qv::testing::ExperienceScope;
using qv::testing::read_text;
using qv::testing::TempDir;
using qv::testing::write_json_at;
using qv::testing::write_text;

constexpr double kLater = 1773200000.0;

// Every file below a folder with its bytes, to compare a scope before and after.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  // A missing folder gives an empty map, so it compares equal to a folder with nothing in it.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string name = entry.path().lexically_relative(folder).generic_string();
    // A rolled-back import still leaves its backup behind. Without this skip, the snapshot after a
    // rollback could not equal the one taken before it.
    if (name.rfind("experience_backups", 0) == 0) continue;
    // Folders get a marker instead of bytes, so an empty folder that appears or vanishes also
    // shows up as a difference.
    files[name] = entry.is_regular_file() ? read_text(entry.path()) : "<dir>";
  }
  return files;
}

// Measures the compact JSON form with cp_length, the count that the 3600 and 7200 character limits
// are checked against below.
std::size_t compact_size(const Json& value) { return cp_length(to_json_text(value, kCompactJson)); }

Json imported_file(const ExperienceScope& scope) {
  return read_json_file(scope.paths.data_root() / "imported_ai_experience.json");
}

// gtest builds a new fixture object for each test, so scopes and packages from one test cannot be
// seen by the next.
class ExperienceImport : public ::testing::Test {
 protected:
  fs::path export_of(const ExperienceScope& scope, const std::string& name) {
    fs::path package = root_ / name;
    export_experience(scope.target, package, "1.10.14-beta");
    return package;
  }
  TempDir root_;
};

TEST_F(ExperienceImport, MergeAddsOneBoundedReferenceAndKeepsTheScopesOwnFiles) {
  ExperienceScope source = testing::make_trader_scope(root_.path(), "111111", "Source-Srv");
  ExperienceScope target = testing::make_trader_scope(root_.path(), "222222", "Other-Srv");
  fs::path package = export_of(source, "trader.qvexp");
  // Read before the import, because a merge must leave the target's own latest_ai3.json byte for
  // byte as it was.
  const std::string own_latest = read_text(target.paths.data_root() / "latest_ai3.json");

  // Without a third argument the import merges; the replace tests pass true. The returned path is
  // the backup folder made for this one import.
  fs::path backup = import_experience(package, target.target);
  EXPECT_EQ(backup.parent_path(), target.paths.data_root() / "experience_backups");
  EXPECT_TRUE(fs::exists(backup / "latest_ai3.json"));
  EXPECT_TRUE(fs::exists(backup / "daily/2026-03-01.json"));
  EXPECT_EQ(read_text(target.paths.data_root() / "latest_ai3.json"), own_latest);
  // rfind with position 0 returns 0 just for a name that starts with the prefix, so the loop shows
  // that no quorvantis-exp- entry is left in the data root.
  for (const auto& entry : fs::directory_iterator(target.paths.data_root())) {
    EXPECT_NE(entry.path().filename().string().rfind("quorvantis-exp-", 0), 0u);
  }

  Json file = imported_file(target);
  EXPECT_EQ(file["schema_version"], 2);
  ASSERT_EQ(file["references"].size(), 1u);
  const Json& reference = file["references"][0];
  EXPECT_EQ(reference["source_scope"]["mode"], "pure_mt5");
  EXPECT_EQ(reference["role_file_counts"]["ai1"], 3);
  // The six ai3 files include the three reviews under ai3/daily, and the same three days come back
  // below as daily_summaries.
  EXPECT_EQ(reference["role_file_counts"]["ai3"], 6);
  EXPECT_EQ(reference["ai1_lessons"].size(), 3u);
  EXPECT_EQ(reference["daily_summaries"].size(), 3u);
  EXPECT_EQ(reference["daily_summaries"][0]["trading_day"], "2026-03-03");  // newest first
  EXPECT_EQ(reference["topic_memory"][0]["topic_key"], "breakout_retest");
  EXPECT_EQ(reference["execution_history"].size(), 6u);  // 3 orders + 3 lifecycle
  EXPECT_EQ(reference["influence_cap"], 0.35);
  EXPECT_EQ(reference["latest_ai3"]["summary"], "保持确认纪律");
}

TEST_F(ExperienceImport, MergeReplacesEarlierReferencesWithTheCarriedOnes) {
  ExperienceScope first = testing::make_trader_scope(root_.path(), "111111", "One");
  ExperienceScope second = testing::make_trader_scope(root_.path(), "222222", "Two");
  ExperienceScope third = testing::make_trader_scope(root_.path(), "333333", "Three");
  // The second scope now holds an imported file of its own, which its export then carries along.
  // The order of these two steps is what makes the package a carrying one.
  import_experience(export_of(first, "first.qvexp"), second.target);
  fs::path carrying = export_of(second, "second.qvexp");  // carries its own imported file

  Json earlier = {{"schema_version", 2},
                  {"references", {{{"package_id", "old-1"}}, {{"package_id", "old-2"}}}}};
  write_json_atomic(third.paths.data_root() / "imported_ai_experience.json", earlier);
  fs::path backup = import_experience(carrying, third.target);

  Json references = imported_file(third)["references"];
  // One reference for second.qvexp itself and the one it carried from first.qvexp make 2. Had
  // old-1 and old-2 been kept as well, there would be 4.
  ASSERT_EQ(references.size(), 2u);
  EXPECT_NE(references[0]["package_id"], references[1]["package_id"]);
  EXPECT_NE(references[1]["package_id"], "old-1");
  // The replaced references are not lost: the backup holds the third scope's earlier file with
  // equal content.
  EXPECT_EQ(read_json_file(backup / "imported_ai_experience.json"), earlier);
}

TEST_F(ExperienceImport, ReplaceInstallsThePackagesMemory) {
  ExperienceScope source = testing::make_trader_scope(root_.path(), "111111", "Source-Srv");
  ExperienceScope target = testing::make_trader_scope(root_.path(), "222222", "Other-Srv");
  // With this file missing from the source, replace has to delete the target's copy rather than
  // overwrite it.
  fs::remove(source.paths.data_root() / "latest_ai3.json");
  fs::remove(source.paths.log_root() / "ai3/daily/2026-03-01.json");
  // A daily review that exists just in the target. Replace must remove it from the live folder and
  // keep it in the backup.
  write_json_at(target.paths.log_root() / "ai3/daily/2026-02-01.json", Json{{"mine", true}},
                kLater);
  fs::path package = export_of(source, "trader.qvexp");

  fs::path backup = import_experience(package, target.target, true);
  const fs::path data = target.paths.data_root();
  EXPECT_FALSE(fs::exists(data / "latest_ai3.json"));  // the package had none
  EXPECT_TRUE(fs::exists(backup / "latest_ai3.json"));
  EXPECT_TRUE(fs::exists(backup / "daily/2026-02-01.json"));
  Json topics = read_json_file(data / "ai3_topic_memory.json");
  EXPECT_TRUE(topics.contains("premature_short"));
  std::set<std::string> daily;
  for (const auto& entry : fs::directory_iterator(target.paths.log_root() / "ai3/daily")) {
    daily.insert(entry.path().filename().string());
  }
  // The source had reviews for March 1, 2 and 3 and lost the first above, so two remain. The
  // target's own February 1 and March 1 files must both be gone.
  EXPECT_EQ(daily, (std::set<std::string>{"2026-03-02.json", "2026-03-03.json"}));
  // Replace still records where the memory came from, as one reference, just as a merge does.
  EXPECT_EQ(imported_file(target)["references"].size(), 1u);
  // Role folders are left alone.
  EXPECT_TRUE(fs::exists(target.paths.log_root() / "ai1/20260301_100000_000000.txt"));
}

TEST_F(ExperienceImport, FailureHalfWayRollsEverythingBack) {
  ExperienceScope source = testing::make_trader_scope(root_.path(), "111111", "Source-Srv");
  ExperienceScope target = testing::make_trader_scope(root_.path(), "222222", "Other-Srv");
  // Gives the target an imported file to lose, so the rollback has to bring back old content and
  // not merely delete a new file.
  write_json_atomic(target.paths.data_root() / "imported_ai_experience.json",
                    Json{{"schema_version", 2}, {"references", {{{"package_id", "mine"}}}}});
  fs::path package = export_of(source, "trader.qvexp");
  // Taken after the seeding and the export, so any difference found later comes from the failed
  // import alone.
  const auto data_before = snapshot(target.paths.data_root());
  const auto logs_before = snapshot(target.paths.log_root());

  for (bool replace : {false, true}) {
    // Declared inside the loop so that each mode counts its installs from zero.
    int installs = 0;
    ExperienceIo io;
    io.before_copy = [&](std::string_view step, const fs::path&) {
      // The counter moves just on install steps, because the step name is tested first. A merge
      // fails at its first install; a replace fails at its third, when two earlier installs
      // already have to be undone.
      if (step == "install" && ++installs == (replace ? 3 : 1)) {
        throw OsError("磁盘已满", ENOSPC);
      }
    };
    EXPECT_THROW(import_experience(package, target.target, replace, io), OsError);
    EXPECT_EQ(snapshot(target.paths.data_root()), data_before) << replace;
    EXPECT_EQ(snapshot(target.paths.log_root()), logs_before) << replace;
  }
  // Each of the two failed runs leaves one backup, and the two must not share a folder, so the
  // count is 2.
  std::size_t backups = 0;
  for (const auto& entry :
       fs::directory_iterator(target.paths.data_root() / "experience_backups")) {
    EXPECT_TRUE(fs::exists(entry.path() / "imported_ai_experience.json"));
    ++backups;
  }
  EXPECT_EQ(backups, 2u);
}

TEST_F(ExperienceImport, RefusalsChangeNothing) {
  ExperienceScope source = testing::make_trader_scope(root_.path(), "111111", "Source-Srv");
  // The package comes from a scope with the fixture's default profile, so a swing target does not
  // fit it.
  ExperienceScope swing = testing::make_trader_scope(root_.path(), "222222", "Other", "swing");
  fs::path package = export_of(source, "trader.qvexp");
  const auto before = snapshot(swing.paths.data_root());
  EXPECT_THROW(import_experience(package, swing.target), ExperiencePackageError);
  write_text(root_ / "bad.qvexp", "no zip");
  EXPECT_THROW(import_experience(root_ / "bad.qvexp", swing.target), ExperiencePackageError);
  EXPECT_EQ(snapshot(swing.paths.data_root()), before);
  // Both refusals come before the backup step, so not even the backup folder may appear.
  EXPECT_FALSE(fs::exists(swing.paths.data_root() / "experience_backups"));
}

// ---- reset --------------------------------------------------------------------------------

const char* const kActive =
    "该范围仍保存着运行、持仓或挂单管理状态。为防止失去保护上下文，已拒绝重置；请先确认完全空仓、"
    "无挂单并正常关闭智能交易。";

// Turns the outcome into text, so a test can compare the exact message. A reset that goes through
// gives "reset", and an exception of another type escapes and fails the test.
std::string reset_refusal(const ExperienceTarget& target) {
  try {
    reset_experience(target);
  } catch (const ExperiencePackageError& error) {
    return error.what();
  }
  return "reset";
}

TEST(ExperienceReset, TraderScopeIsBackedUpClearedAndKeepsItsOperatingKeys) {
  TempDir root;
  ExperienceScope scope = testing::make_trader_scope(root.path());
  const fs::path data = scope.paths.data_root();
  const fs::path logs = scope.paths.log_root();
  // Kept for the comparison below: the curve file must survive the reset unchanged.
  const std::string curve = read_text(scope.paths.curve_path());

  fs::path backup = reset_experience(scope.target);
  EXPECT_EQ(backup.filename().string().rfind("reset_", 0), 0u);
  EXPECT_TRUE(fs::exists(backup / "logs/ai1/20260301_100000_000000.txt"));
  EXPECT_TRUE(fs::exists(backup / "logs/ai3/daily/2026-03-01.json"));
  EXPECT_TRUE(fs::exists(backup / "logs/lifecycle"));
  EXPECT_TRUE(fs::exists(backup / "data/latest_ai3.json"));
  EXPECT_TRUE(fs::exists(backup / "data/runtime.json"));

  // The role folders themselves must exist after a reset, but with nothing in them; their former
  // content is in the backup under logs.
  for (const char* role :
       {"ai1", "ai2", "ai3", "ai4", "orders", "intraday_focus", "lifecycle", "errors"}) {
    ASSERT_TRUE(fs::is_directory(logs / role)) << role;
    EXPECT_TRUE(fs::is_empty(logs / role)) << role;
  }
  EXPECT_FALSE(fs::exists(data / "latest_ai3.json"));
  EXPECT_FALSE(fs::exists(data / "ai3_topic_memory.json"));
  // Reset deletes the AI memory files above but leaves these two lifecycle files in place.
  EXPECT_TRUE(fs::exists(data / "active_trade_lifecycle.json"));
  EXPECT_TRUE(fs::exists(data / "pending_lifecycle_observations.json"));
  EXPECT_EQ(read_text(scope.paths.curve_path()), curve);

  Json runtime = read_json_file(data / "runtime.json");
  // A cleared key gets a blank of its own kind: null for the plan, an empty object, an empty
  // array, 0 or an empty string. Code that reads runtime.json can therefore rely on the type.
  EXPECT_EQ(runtime["last_plan"], nullptr);
  EXPECT_EQ(runtime["last_ai"], Json::object());
  EXPECT_EQ(runtime["entry_times"], Json::array());
  EXPECT_EQ(runtime["next_analysis_at"], 0);
  EXPECT_EQ(runtime["last_filter_ai3_key"], "");
  EXPECT_EQ(runtime["message"], "空闲");
  EXPECT_EQ(runtime["safety_locked"], false);
  // A finished reset must not leave this extra file beside runtime.json.
  EXPECT_FALSE(fs::exists(data / "runtime.json.resetting"));
}

TEST(ExperienceReset, ActiveStateIsRefusedBeforeAnyBackup) {
  struct Case {
    const char* file;
    Json state;
  };
  // One sign of activity is enough for a refusal. The first case has mode IDLE but a pending
  // ticket 7, and the third has nothing but enabled set to true. The mode appears in upper and
  // lower case.
  const Case cases[] = {
      {"runtime.json", Json{{"mode", "IDLE"}, {"pending", {{"ticket", 7}}}}},
      {"runtime.json", Json{{"mode", "monitoring_position"}}},
      {"runtime.json", Json{{"enabled", true}}},
      {"runtime.json", Json{{"position_opened_at", 1773115509.0}}},
      // The hybrid executors keep their own files in the hybrid scope's data folder.
      {"runtime_state.json", Json{{"martingale_plan", {{"sides", Json::object()}}}}},
      {"runtime_state.json", Json{{"mode", "WAITING_EXIT"}}},
      {"hybrid_runtime.json", Json{{"smart_enabled", true}}},
  };
  for (const Case& test : cases) {
    // Each case gets a new scope, so a refusal can come from its own state and not from a file
    // left by the case before.
    TempDir root;
    ExperienceScope scope = testing::make_hybrid_scope(root.path());
    write_json_atomic(scope.paths.data_root() / test.file, test.state);
    EXPECT_EQ(reset_refusal(scope.target), kActive) << test.file << " " << test.state.dump();
    // The check has to come before the backup: a refused reset leaves no folder and removes no
    // memory file.
    EXPECT_FALSE(fs::exists(scope.paths.data_root() / "experience_backups"));
    EXPECT_TRUE(fs::exists(scope.paths.data_root() / "latest_ai3.json"));
  }
  TempDir root;
  ExperienceScope scope = testing::make_trader_scope(root.path());
  // A torn runtime file cannot show that the scope is idle, so reset refuses here too, with a
  // message that names the file instead of the active-state text.
  write_text(scope.paths.data_root() / "runtime.json", "{\"mode\": ");
  EXPECT_EQ(reset_refusal(scope.target), "经验文件不是有效JSON：runtime.json");
}

TEST(ExperienceReset, HybridScopeGetsTheResetKeysInEveryRuntimeFile) {
  TempDir root;
  ExperienceScope scope = testing::make_hybrid_scope(root.path());
  const fs::path data = scope.paths.data_root();
  // The martingale executor's file holds a bare Infinity, as such files do.
  ASSERT_NE(read_text(data / "runtime_state.json").find("Infinity"), std::string::npos);
  // Infinity is not a JSON literal, so this call succeeds just because the reset's reader accepts
  // it. A strict parser would refuse the whole scope.
  fs::path backup = reset_experience(scope.target);

  Json hybrid = read_json_file(data / "hybrid_runtime.json");
  // The exact count catches a key that is added to this file or dropped from it.
  EXPECT_EQ(hybrid.size(), 12u);
  EXPECT_EQ(hybrid["last_filter_ai3_key"], "");
  EXPECT_EQ(hybrid["large_trend_probability"], 0);
  EXPECT_EQ(read_json_file(data / "runtime_state.json")["observation_until"], nullptr);
  EXPECT_EQ(read_json_file(data / "runtime_state.json")["smart_enabled"], false);
  EXPECT_EQ(read_json_file(data / "runtime.json")["last_plan"], nullptr);
  EXPECT_TRUE(fs::exists(backup / "data/hybrid_runtime.json"));
  EXPECT_TRUE(fs::exists(backup / "data/runtime_state.json"));
  EXPECT_TRUE(fs::exists(backup / "analysis_journal/2026-03-02.jsonl"));
  // The journal is treated like the role folders: copied to the backup, emptied, and left as an
  // existing folder. journal_root is optional, hence the dereference.
  EXPECT_TRUE(fs::is_directory(*scope.target.journal_root));
  EXPECT_TRUE(fs::is_empty(*scope.target.journal_root));
}

TEST(ExperienceReset, FailureAfterTheBackupRestoresTheScope) {
  TempDir root;
  ExperienceScope scope = testing::make_martingale_scope(root.path());
  const auto data_before = snapshot(scope.paths.data_root());
  const auto logs_before = snapshot(scope.paths.log_root());
  const auto journal_before = snapshot(*scope.target.journal_root);
  ExperienceIo io;
  io.before_copy = [](std::string_view step, const fs::path&) {
    // Every install step fails from the first one on, so the scope has to be put back from the
    // backup.
    if (step == "install") throw OsError("权限不足", EACCES);
  };
  EXPECT_THROW(reset_experience(scope.target, io), OsError);
  auto logs_after = snapshot(scope.paths.log_root());
  // Looking up a file that is gone yields an empty string, so a lost record shows as a mismatch
  // under its own name.
  for (const auto& [name, bytes] : logs_before) EXPECT_EQ(logs_after[name], bytes) << name;
  // Role folders that did not exist come back empty, and only those.
  std::set<std::string> added;
  for (const auto& [name, bytes] : logs_after) {
    // Joins name and content, so a new folder reads as "orders<dir>" while a new file would show
    // its bytes and fail the comparison below.
    if (!logs_before.count(name)) added.insert(name + bytes);
  }
  EXPECT_EQ(added, (std::set<std::string>{"orders<dir>", "intraday_focus<dir>", "lifecycle<dir>",
                                          "errors<dir>"}));
  // Data and journal must match exactly; just the logs may gain empty folders.
  EXPECT_EQ(snapshot(scope.paths.data_root()), data_before);
  EXPECT_EQ(snapshot(*scope.target.journal_root), journal_before);
}

// ---- run-time excerpts --------------------------------------------------------------------

Json reference_with(const std::string& id, const std::string& pad) {
  // Builds a reference with one entry in every section. The pad text goes into ai1_lessons alone,
  // so a test can make that section long, and ai5x is a role name that the loader has to filter
  // out.
  Json records = Json::object();
  for (const char* role : {"ai1", "ai2", "ai3", "ai4", "orders", "lifecycle", "errors", "ai5x"}) {
    records[role] = Json::array({{{"note", std::string(role) + " record"}}});
  }
  return Json{{"package_id", id},
              {"source_scope", {{"mode", "pure_mt5"}}},
              {"role_file_counts", {{"ai1", 1}}},
              {"role_records", records},
              {"ai1_lessons", Json::array({{{"lesson", "ai1 " + pad}}})},
              {"ai3_reviews", Json::array({{{"review", "ai3"}}})},
              {"ai4_management_lessons", Json::array({{{"lesson", "ai4"}}})},
              {"daily_summaries", Json::array({{{"day", "2026-03-03"}}})},
              {"topic_memory", Json::array({{{"topic_key", "t"}}})},
              {"execution_history", Json::array({{{"event", "entry_filled"}}})},
              {"error_history", Json::array({{{"error", "timeout"}}})}};
}

void write_references(const fs::path& data, const Json& references) {
  write_json_atomic(data / "imported_ai_experience.json",
                    Json{{"schema_version", 2}, {"references", references}});
}

TEST(ExperienceExcerpts, RoleSections) {
  TempDir root;
  // The second entry is a string. The loader has to pass over it, which is why one reference is
  // expected below.
  write_references(root.path(), Json::array({reference_with("p1", "x"), "not an object"}));

  // The role is trimmed and lower-cased before use, so " AI4 " is read as "ai4".
  auto ai4 = load_imported_experience(root.path(), " AI4 ");
  ASSERT_TRUE(ai4);
  EXPECT_EQ(ai4->usage_rule,
            "Bounded external experience; matching current evidence is mandatory.");
  ASSERT_EQ(ai4->references.size(), 1u);
  const Json& four = ai4->references[0];
  EXPECT_EQ(four["role"], "ai4");
  EXPECT_EQ(four["relevant_lessons"][0]["lesson"], "ai4");
  EXPECT_EQ(four["execution_lessons"].size(), 2u);
  EXPECT_FALSE(four.contains("daily_summaries"));

  // Daily summaries and topic memory go to ai3, execution lessons to ai4. Each role is checked
  // both for what it gets and for what it must not get.
  const Json three = load_imported_experience(root.path(), "ai3")->references[0];
  EXPECT_EQ(three["relevant_lessons"][0]["review"], "ai3");
  EXPECT_EQ(three["daily_summaries"][0]["day"], "2026-03-03");
  EXPECT_EQ(three["topic_memory"][0]["topic_key"], "t");
  EXPECT_FALSE(three.contains("execution_lessons"));

  // An unknown role is no error: the reference comes back with the role name in it but without the
  // lesson sections.
  const Json five = load_imported_experience(root.path(), "ai5")->references[0];
  EXPECT_EQ(five["role"], "ai5");
  for (const char* key : {"relevant_lessons", "daily_summaries", "execution_lessons"}) {
    EXPECT_FALSE(five.contains(key)) << key;
  }
  // ai2 has no ai2_lessons list: its role_records entry stands in.
  EXPECT_EQ(
      load_imported_experience(root.path(), "ai2")->references[0]["relevant_lessons"][0]["note"],
      "ai2 record");

  // With no role given the result is labelled general and carries the role records themselves,
  // less the unknown ai5x.
  const Json general = load_imported_experience(root.path())->references[0];
  EXPECT_EQ(general["role"], "general");
  EXPECT_FALSE(general.contains("relevant_lessons"));
  EXPECT_FALSE(general["role_records"].contains("ai5x"));
  EXPECT_TRUE(general["role_records"].contains("lifecycle"));
  EXPECT_EQ(general["error_history"][0]["error"], "timeout");
  // reference_with sets no influence_cap, so 0.35 is supplied by the loader.
  EXPECT_EQ(general["influence_cap"], 0.35);
}

TEST(ExperienceExcerpts, CharacterCaps) {
  TempDir root;
  // One reference far above 3600 characters is cut to an excerpt.
  Json big = reference_with("big", "");
  // Ten values of 400 characters make 4000 in source_scope alone, which is past 3600 whatever the
  // other sections hold.
  for (int i = 0; i < 10; ++i) big["source_scope"]["k" + std::to_string(i)] = std::string(400, 'b');
  write_references(root.path(), Json::array({big}));
  const Json cut = load_imported_experience(root.path(), "ai1")->references[0];
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cp_length(cut["excerpt"].get<std::string>()), 3600u);

  // Three references of about 3000 characters: the third would pass 7200.
  Json three = Json::array();
  for (const char* id : {"a", "b", "c"}) {
    Json reference = reference_with(id, "");
    // Seven values of 400 characters make 2800, which brings each reference near 3000 and below
    // the cut to an excerpt.
    for (int i = 0; i < 7; ++i) {
      reference["source_scope"]["k" + std::to_string(i)] = std::string(400, 'p');
    }
    three.push_back(reference);
  }
  write_references(root.path(), three);
  auto loaded = load_imported_experience(root.path(), "ai1");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->references.size(), 2u);
  // Guards the test data itself. Above 2400, three references must pass 7200; at 3600 or less, two
  // must fit. At 3000 each, two take 6000 and a third would make 9000, so the total is what drops
  // it.
  std::size_t each = compact_size(loaded->references[0]);
  EXPECT_GT(each, 2400u);
  EXPECT_LE(each, 3600u);
  EXPECT_GT(3 * each, 7200u);

  // Deep values: a section already cut keeps 420 characters of its text.
  Json deep = reference_with("deep", std::string(5000, 'q'));
  write_references(root.path(), Json::array({deep}));
  const Json lessons =
      load_imported_experience(root.path(), "ai1")->references[0]["relevant_lessons"];
  ASSERT_TRUE(lessons.is_array());
  // The lesson was "ai1 " and 5000 letters, 5004 characters in all, and is cut to 420 while its
  // section stays an array.
  EXPECT_EQ(cp_length(lessons[0]["lesson"].get<std::string>()), 420u);
}

TEST(ExperienceExcerpts, UnreadableFilesGiveNothing) {
  TempDir root;
  // No file exists yet. This and the three contents that follow must give an empty result and not
  // an exception: broken JSON, an array at the top, and references without a single object.
  EXPECT_FALSE(load_imported_experience(root.path()));
  write_text(root / "imported_ai_experience.json", "{broken");
  EXPECT_FALSE(load_imported_experience(root.path(), "ai1"));
  write_text(root / "imported_ai_experience.json", "[1, 2]");
  EXPECT_FALSE(load_imported_experience(root.path(), "ai1"));
  write_text(root / "imported_ai_experience.json", "{\"references\": [1, \"x\"]}");
  EXPECT_FALSE(load_imported_experience(root.path(), "ai1"));
}

TEST(ExperienceExcerpts, BuiltinReference) {
  struct Case {
    const char* venue;
    const char* symbol;
    const char* profile;
    bool applies;
  };
  // Venue, symbol and profile must all fit. Each refused case departs from mt5, gold and short in
  // one point, while spaces, letter case and the ".m" suffix do no harm.
  const Case cases[] = {
      {"  MT5 ", "XAUUSD.m", "Short", true},  {"mt5", "GOLD", "short", true},
      {"exchange", "XAUUSD", "short", false}, {"mt5", "XAUUSD", "scalp", false},
      {"mt5", "BTCUSD", "short", false},      {"mt5", "XAUUSD", "medium", false},
  };
  for (const Case& test : cases) {
    Json builtin = builtin_profile_experience(test.venue, test.symbol, test.profile);
    EXPECT_EQ(!builtin.is_null(), test.applies) << test.venue << test.symbol << test.profile;
  }
  Json builtin = builtin_profile_experience("mt5", "XAUUSD", "short");
  EXPECT_EQ(builtin["package_id"], "builtin-xau-short-20260813-14-v2");
  EXPECT_EQ(builtin["influence_cap"], 0.25);
  // These counts pin the built-in text, so adding or removing a lesson has to be matched here.
  EXPECT_EQ(builtin["validated_process_lessons"].size(), 8u);
  EXPECT_EQ(builtin["prior_daily_summary_distillation"]["corrections_to_reuse"].size(), 6u);
  EXPECT_EQ(builtin["prior_daily_summary_distillation"]["strengths_to_preserve"].size(), 3u);
  EXPECT_EQ(builtin["evidence_summary"]["direction_results"]["SHORT"]["losses"], 4);
}

TEST(ExperienceExcerpts, EffectiveExperienceAddsTheBuiltinInFront) {
  TempDir root;
  // No imported file and a profile without a built-in reference: the result is empty. With short,
  // in the next call, the built-in one is enough by itself.
  EXPECT_FALSE(load_effective_experience(root.path(), "mt5", "XAUUSD", "swing", "ai1"));
  auto builtin_only = load_effective_experience(root.path(), "mt5", "XAUUSD", "short", "ai1");
  ASSERT_TRUE(builtin_only);
  EXPECT_EQ(builtin_only->references.size(), 1u);
  EXPECT_EQ(builtin_only->usage_rule,
            "Bounded historical experience; matching current evidence is mandatory and current "
            "safety rules always win.");

  write_references(root.path(), Json::array({reference_with("a", ""), reference_with("b", ""),
                                             reference_with("c", ""), reference_with("d", "")}));
  auto effective = load_effective_experience(root.path(), "mt5", "XAUUSD", "short", "ai2");
  ASSERT_TRUE(effective);
  // Four references are on disk, but the result is the built-in one followed by a, b and c. The
  // fourth, d, is left out.
  ASSERT_EQ(effective->references.size(), 4u);
  EXPECT_EQ(effective->references[0]["package_id"], "builtin-xau-short-20260813-14-v2");
  EXPECT_EQ(effective->references[3]["package_id"], "c");
  EXPECT_EQ(effective->to_json()["references"].size(), 4u);
}

// ---- end to end ---------------------------------------------------------------------------

TEST(ExperienceEndToEnd, ExportInspectImportAndReadBack) {
  TempDir root;
  struct Pair {
    ExperienceScope source, target;
    const char* venue;
    const char* profile;
  };
  std::vector<Pair> pairs;
  // The target trades GOLD and the source the fixture's default symbol, so this pair goes through
  // the symbol-family match instead of equal symbols.
  pairs.push_back({testing::make_trader_scope(root.path(), "90817263", "Src"),
                   testing::make_trader_scope(root.path(), "999", "Dst", "short", "GOLD"), "mt5",
                   "short"});
  pairs.push_back({testing::make_martingale_scope(root.path(), "90817263", "Src"),
                   testing::make_martingale_scope(root.path(), "999", "Dst"), "mt5", "scalp"});
  pairs.push_back({testing::make_hybrid_scope(root.path(), "90817263", "Src"),
                   testing::make_hybrid_scope(root.path(), "999", "Dst"), "mt5", "medium"});
  int index = 0;
  for (const Pair& pair : pairs) {
    fs::path package = root / ("p" + std::to_string(index++) + ".qvexp");
    Json manifest = export_experience(pair.source.target, package, "1.0");
    InspectedPackage inspected = inspect_experience(package);
    EXPECT_EQ(inspected.content.size(), manifest["content"].size());
    // Throws on a mismatch, so passing this line is the check. The import below must then accept
    // the same pair.
    ensure_compatible(inspected.manifest, pair.target.target);

    import_experience(package, pair.target.target);
    for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) {
      auto excerpt = load_effective_experience(pair.target.paths.data_root(), pair.venue,
                                               pair.target.paths.symbol(), pair.profile, role);
      ASSERT_TRUE(excerpt) << pair.target.target.display();
      // Just the short pair gets the built-in reference, which stands in front of the imported
      // one. That makes 2 against 1, and back() is the imported one either way.
      std::size_t expected = std::string(pair.profile) == "short" ? 2 : 1;
      ASSERT_EQ(excerpt->references.size(), expected);
      const Json& imported = excerpt->references.back();
      EXPECT_LE(compact_size(imported), 3600u);
      EXPECT_EQ(imported["package_id"], manifest["package_id"]);
      EXPECT_EQ(imported["role"], role);
    }
    auto ai1 = load_imported_experience(pair.target.paths.data_root(), "ai1");
    std::string text = to_json_text(ai1->to_json(), kCompactJson);
    EXPECT_NE(text.find("ai1 lesson"), std::string::npos) << text;
    // A long login, so a random hex package id cannot hold it by chance.
    EXPECT_EQ(text.find("90817263"), std::string::npos) << text;

    // Runs on the target that the merge above has already changed, so replace has to cope with an
    // imported file from the same package.
    import_experience(package, pair.target.target, true);
    EXPECT_EQ(read_json_file(pair.target.paths.data_root() / "latest_ai3.json")["summary"],
              "保持确认纪律");
    fs::path backup = reset_experience(pair.target.target);
    EXPECT_TRUE(fs::exists(backup / "data/imported_ai_experience.json"));
    // After the reset the imported file exists in the backup alone, so the loader finds nothing in
    // the scope.
    EXPECT_FALSE(load_imported_experience(pair.target.paths.data_root()));
  }
}

}  // namespace
}  // namespace qv::foundation
