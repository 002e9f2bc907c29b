/*
 * Tests exporting, importing and wiping stored AI experience, on real folders made for two
 * accounts. The fixture builds a source and a target scope, gives each a memory object that counts
 * how often it is cleared, and hands both to a fresh manager. Tests look a scope up by its folder,
 * run an action by index and check the returned outcome, the files and the counters. Refused
 * actions are checked as well as successful ones, mainly for leaving the scope's files as they
 * were.
 */
#include "operator/experience_manager.h"

#include <gtest/gtest.h>

#include "foundation/atomic_file.h"
#include "foundation/json.h"
#include "support/experience_fixtures.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {
namespace fs = std::filesystem;

// An engine's AI memory: the scope it works in, and whether it was blanked.
class RecordingMemory : public ExperienceMemory {
 public:
  explicit RecordingMemory(fs::path root) : root_(std::move(root)) {}
  fs::path scope_data_root() const override { return root_; }
  void clear_experience_memory() override { ++cleared; }
  int cleared = 0;

 private:
  fs::path root_;
};

class ExperienceManagerTest : public ::testing::Test {
 protected:
  // The target's memory names its folder with an extra dot and a trailing separator. It must still
  // be matched to the scope, so comparing the raw path text would not be enough for a reset to
  // clear it.
  ExperienceManagerTest()
      : source_(testing::make_trader_scope(root_.path(), "111111", "Source-Srv")),
        target_(testing::make_trader_scope(root_.path(), "222222", "Other-Srv")),
        target_memory_(target_.paths.data_root() / "." / ""),
        source_memory_(source_.paths.data_root()) {}

  // engines_running reads `running_` at each call, so a test can flip it after the manager is
  // built. The manager is given pointers into the fixture and must not outlive it.
  ExperienceManager manager() {
    return ExperienceManager(root_.path(), {.engines_running = [this] { return running_; },
                                            .memories = {&target_memory_, &source_memory_},
                                            .app_version = "1.10.14-beta"});
  }
  // Finds the scope by its data folder instead of relying on list order. With no match the test is
  // marked failed but goes on with index 0.
  std::size_t index_of(const ExperienceManager& m, const testing::ExperienceScope& scope) const {
    for (std::size_t i = 0; i < m.targets().size(); ++i) {
      if (m.targets()[i].data_root == scope.target.data_root) return i;
    }
    ADD_FAILURE() << "scope not listed";
    return 0;
  }
  Json imported(const testing::ExperienceScope& scope) const {
    return foundation::read_json_file(scope.paths.data_root() / "imported_ai_experience.json");
  }

  testing::TempDir root_;
  testing::ExperienceScope source_, target_;
  RecordingMemory target_memory_, source_memory_;
  bool running_ = false;
};

TEST_F(ExperienceManagerTest, ExportThenImportByMergeAndByReplace) {
  ExperienceManager m = manager();
  ASSERT_EQ(m.targets().size(), 2u);
  EXPECT_EQ(m.initial_status(), "默认建议使用“合并为参考”，不会删除本机经验。");
  const std::size_t from = index_of(m, source_), to = index_of(m, target_);
  const fs::path package = root_ / "out.qvexp";

  const ExperienceOutcome exported = m.export_scope(from, package);
  ASSERT_TRUE(exported.ok) << exported.text;
  EXPECT_EQ(exported.status, "已导出：" + package.string());
  EXPECT_TRUE(fs::exists(package));

  const ExperienceOutcome merged = m.import_package(to, package, /*replace=*/false);
  ASSERT_TRUE(merged.ok) << merged.text;
  EXPECT_EQ(merged.status, "经验已合并；原经验备份：" + merged.backup.string());
  EXPECT_TRUE(fs::is_directory(merged.backup));
  EXPECT_EQ(imported(target_)["references"].size(), 1u);

  const std::string own_latest = testing::read_text(target_.paths.data_root() / "latest_ai3.json");
  // Replace needs the exact word: nothing typed, a trailing blank and a shortened word are each
  // refused, with no trimming.
  for (const std::optional<std::string>& typed :
       std::vector<std::optional<std::string>>{std::nullopt, "删除并导入 ", "删除"}) {
    const ExperienceOutcome cancelled = m.import_package(to, package, /*replace=*/true, typed);
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.text, "确认文字不匹配，未修改任何经验。");
  }
  EXPECT_EQ(testing::read_text(target_.paths.data_root() / "latest_ai3.json"), own_latest);

  const ExperienceOutcome replaced = m.import_package(to, package, /*replace=*/true, std::string(kReplaceWord));
  ASSERT_TRUE(replaced.ok) << replaced.text;
  EXPECT_EQ(replaced.title, "导入完成");
  EXPECT_NE(testing::read_text(target_.paths.data_root() / "latest_ai3.json"), own_latest);
  // An import leaves the engines' memory alone: they read the files at their next analysis.
  EXPECT_EQ(target_memory_.cleared, 0);
}

TEST_F(ExperienceManagerTest, ABrokenPackageIsRefusedBeforeAnyQuestion) {
  ExperienceManager m = manager();
  testing::write_text(root_ / "bad.qvexp", "not a zip");
  // The right word is passed, so the refusal comes from the package and not from the confirmation.
  // No backup folder means it was turned down before the import touched the scope.
  const ExperienceOutcome refused = m.import_package(index_of(m, target_), root_ / "bad.qvexp", true,
                                                     std::string(kReplaceWord));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.title, "导入被拒绝");
  EXPECT_FALSE(fs::exists(target_.paths.data_root() / "experience_backups"));
}

TEST_F(ExperienceManagerTest, EveryActionWaitsForIdleEnginesAndASelection) {
  ExperienceManager m = manager();
  running_ = true;
  const std::size_t to = index_of(m, target_);
  const std::string idle = "请先关闭智能交易";
  EXPECT_EQ(m.export_scope(to, root_ / "x.qvexp").title, idle);
  // x.qvexp does not exist, yet the import also answers with the engine message: that check comes
  // before any complaint about the package.
  EXPECT_EQ(m.import_package(to, root_ / "x.qvexp", false).title, idle);
  EXPECT_EQ(m.reset_scope(to, std::string(kResetWord)).title, idle);
  EXPECT_FALSE(fs::exists(root_ / "x.qvexp"));
  EXPECT_FALSE(fs::exists(target_.paths.data_root() / "experience_backups"));
  running_ = false;
  EXPECT_EQ(m.reset_scope(std::nullopt, std::string(kResetWord)).text, "请先选择一个目标范围。");

  testing::TempDir empty;
  ExperienceManager none(empty.path(), {});
  EXPECT_EQ(none.initial_status(), "当前没有可迁移范围。请先让对应模式至少运行一次。");
  // With no scopes, index 0 is out of range and gives the same answer as no selection.
  EXPECT_EQ(none.export_scope(0, empty / "y.qvexp").text, "请先选择一个目标范围。");
}

TEST_F(ExperienceManagerTest, ResetClearsOnlyTheEnginesOfThatScope) {
  ExperienceManager m = manager();
  const std::size_t to = index_of(m, target_);
  EXPECT_EQ(m.reset_scope(to, std::string("完全重置AI经验 ")).text, "确认文字不匹配，未修改任何文件。");
  EXPECT_TRUE(fs::exists(target_.paths.data_root() / "latest_ai3.json"));

  const ExperienceOutcome reset = m.reset_scope(to, std::string(kResetWord));
  ASSERT_TRUE(reset.ok) << reset.text;
  EXPECT_EQ(reset.status, "AI经验已重置；原数据备份：" + reset.backup.string());
  EXPECT_FALSE(fs::exists(target_.paths.data_root() / "latest_ai3.json"));
  EXPECT_EQ(target_memory_.cleared, 1);
  EXPECT_EQ(source_memory_.cleared, 0);
}

TEST_F(ExperienceManagerTest, ResetOfAScopeStillTradingIsRefusedAndClearsNothing) {
  // The mode says IDLE and `running_` is false, but a pending entry is left in the scope's own
  // file. That alone is enough to refuse the reset.
  foundation::write_json_atomic(source_.paths.data_root() / "runtime.json",
                                Json{{"mode", "IDLE"}, {"pending", {{"ticket", 7}}}});
  ExperienceManager m = manager();
  const ExperienceOutcome refused = m.reset_scope(index_of(m, source_), std::string(kResetWord));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.title, "重置被拒绝");
  EXPECT_NE(refused.text.find("已拒绝重置"), std::string::npos) << refused.text;
  EXPECT_TRUE(fs::exists(source_.paths.data_root() / "latest_ai3.json"));
  EXPECT_EQ(source_memory_.cleared, 0);
}

}  // namespace
}  // namespace qv::operator_ui
