#include "operator/experience_window.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>

#include "foundation/atomic_file.h"
#include "settings_prompts.h"
#include "support/experience_fixtures.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {
namespace fs = std::filesystem;

using test::ScriptedPrompts;

class Memory : public ExperienceMemory {
 public:
  explicit Memory(fs::path root) : root_(std::move(root)) {}
  fs::path scope_data_root() const override { return root_; }
  void clear_experience_memory() override { ++cleared; }
  int cleared = 0;

 private:
  fs::path root_;
};

QString qs(const fs::path& p) { return QString::fromStdString(p.string()); }

// Two trader scopes on disk with the real package services behind the window.
class ExperienceWindowTest : public ::testing::Test {
 protected:
  ExperienceWindowTest()
      : source_(testing::make_trader_scope(root_.path(), "111111", "Source-Srv")),
        target_(testing::make_trader_scope(root_.path(), "222222", "Other-Srv")),
        source_memory_(source_.paths.data_root()),
        target_memory_(target_.paths.data_root()) {}

  std::unique_ptr<ExperienceWindow> open() {
    auto window = std::make_unique<ExperienceWindow>(
        root_.path(),
        ExperienceManager::Services{.engines_running = [this] { return running_; },
                                    .memories = {&source_memory_, &target_memory_},
                                    .app_version = "1.10.14-beta"},
        script_.prompts());
    window->show();
    return window;
  }
  void select(ExperienceWindow& w, const testing::ExperienceScope& scope) {
    for (int row = 0; row < w.scopes()->count(); ++row) {
      if (w.manager().targets()[static_cast<std::size_t>(row)].data_root == scope.target.data_root) {
        w.scopes()->setCurrentRow(row);
        return;
      }
    }
    ADD_FAILURE() << "scope not listed";
  }
  std::string latest_ai3(const testing::ExperienceScope& scope) const {
    return testing::read_text(scope.paths.data_root() / "latest_ai3.json");
  }
  std::string status(const ExperienceWindow& w) const { return w.status()->text().toStdString(); }

  testing::TempDir root_;
  testing::ExperienceScope source_, target_;
  Memory source_memory_, target_memory_;
  bool running_ = false;
  ScriptedPrompts script_;
};

TEST_F(ExperienceWindowTest, ExportThenMergeThenReplaceThroughTheButtons) {
  auto window = open();
  ASSERT_EQ(window->scopes()->count(), 2);
  EXPECT_EQ(window->scopes()->currentRow(), 0) << "the first scope is chosen";
  EXPECT_EQ(status(*window), "默认建议使用“合并为参考”，不会删除本机经验。");

  select(*window, source_);
  script_.files = {qs(root_ / "pack")};
  window->export_selected();
  const fs::path package = root_ / "pack.qvexp";
  EXPECT_TRUE(fs::exists(package)) << "the extension is added";
  EXPECT_EQ(script_.last().title, "导出完成");
  EXPECT_EQ(status(*window), "已导出：" + package.string());

  select(*window, target_);
  const std::string own = latest_ai3(target_);
  script_.files = {qs(package)};
  script_.yes = {true};
  window->import_selected(/*replace=*/false);
  EXPECT_EQ(script_.last().title, "导入完成") << script_.last().text;
  EXPECT_EQ(latest_ai3(target_), own) << "a merge keeps the scope's own experience";
  EXPECT_EQ(status(*window).rfind("经验已合并；原经验备份：", 0), 0u);

  // A replacement needs the typed words exactly: a trailing blank or a cancel changes nothing.
  for (const std::optional<QString>& typed : std::vector<std::optional<QString>>{QString("删除并导入 "), std::nullopt}) {
    script_.files = {qs(package)};
    script_.yes = {true};
    script_.typed = {typed};
    window->import_selected(/*replace=*/true);
    EXPECT_EQ(script_.last().title, "已取消");
    EXPECT_EQ(script_.last().kind, BoxKind::Info);
    EXPECT_EQ(latest_ai3(target_), own);
  }
  script_.questions.clear();
  script_.files = {qs(package)};
  script_.yes = {true};
  script_.typed = {QString("删除并导入")};
  window->import_selected(/*replace=*/true);
  EXPECT_EQ(script_.questions, (std::vector<std::string>{"选择AI经验包", "危险操作：删除本地经验", "二次确认"}));
  EXPECT_EQ(script_.last().title, "导入完成") << script_.last().text;
  EXPECT_NE(latest_ai3(target_), own);
  EXPECT_EQ(target_memory_.cleared, 0) << "an import leaves the engines' memory alone";
}

TEST_F(ExperienceWindowTest, ChecksComeBeforeAnyFileDialogOrQuestion) {
  auto window = open();
  running_ = true;
  for (auto action : {&ExperienceWindow::export_selected, &ExperienceWindow::reset_selected}) {
    ((*window).*action)();
    EXPECT_EQ(script_.last().title, "请先关闭智能交易");
    EXPECT_EQ(script_.last().kind, BoxKind::Warning);
  }
  window->import_selected(false);
  EXPECT_EQ(script_.last().title, "请先关闭智能交易");
  EXPECT_TRUE(script_.questions.empty()) << "no file dialog while an engine trades";

  running_ = false;
  window->scopes()->clearSelection();
  window->import_selected(true);
  EXPECT_EQ(script_.last().text, "请先选择一个目标范围。");

  select(*window, target_);
  testing::write_text(root_ / "bad.qvexp", "not a zip");
  script_.files = {qs(root_ / "bad.qvexp")};
  window->import_selected(true);
  EXPECT_EQ(script_.last().title, "导入被拒绝");
  EXPECT_EQ(script_.last().kind, BoxKind::Error);
  EXPECT_EQ(script_.questions, (std::vector<std::string>{"选择AI经验包"})) << "refused before any question";

  testing::TempDir empty;
  QWidget settings;
  ExperienceWindow& none = *open_experience_window(&settings, empty.path(), {}, script_.prompts());
  EXPECT_EQ(none.parentWidget(), &settings);
  EXPECT_TRUE(none.isModal());
  EXPECT_EQ(none.scopes()->count(), 0);
  EXPECT_EQ(none.status()->text().toStdString(), "当前没有可迁移范围。请先让对应模式至少运行一次。");
  none.export_selected();
  EXPECT_EQ(script_.last().text, "请先选择一个目标范围。");
}

TEST_F(ExperienceWindowTest, ResetClearsTheScopesEngineAndIsRefusedWhileAScopeTrades) {
  foundation::write_json_atomic(source_.paths.data_root() / "runtime.json",
                                Json{{"mode", "POSITION_OPEN"}, {"pending", {{"ticket", 7}}}});
  auto window = open();
  select(*window, source_);
  script_.yes = {true};
  script_.typed = {QString("完全重置AI经验")};
  window->reset_selected();
  EXPECT_EQ(script_.last().title, "重置被拒绝");
  EXPECT_TRUE(fs::exists(source_.paths.data_root() / "latest_ai3.json"));
  EXPECT_EQ(source_memory_.cleared, 0);

  select(*window, target_);
  script_.yes = {false};
  window->reset_selected();
  EXPECT_TRUE(fs::exists(target_.paths.data_root() / "latest_ai3.json")) << "answered no";
  script_.yes = {true};
  script_.typed = {QString("完全重置AI经验")};
  window->reset_selected();
  EXPECT_EQ(script_.last().title, "重置完成") << script_.last().text;
  EXPECT_FALSE(fs::exists(target_.paths.data_root() / "latest_ai3.json"));
  EXPECT_EQ(status(*window).rfind("AI经验已重置；原数据备份：", 0), 0u);
  EXPECT_EQ(target_memory_.cleared, 1);
  EXPECT_EQ(source_memory_.cleared, 0) << "another scope's engine is left alone";
}

}  // namespace
}  // namespace qv::operator_ui
