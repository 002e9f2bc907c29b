/*
 * Lays out the scope list, status line and four buttons, and turns each click into a chain of
 * prompts ending in one manager call. Every action goes through precheck, then the file choice or
 * questions, then the manager, whose outcome is shown by present. Declining a file choice or a
 * yes/no question ends the action silently, while a cancelled typed confirmation still reaches the
 * manager, which words the cancellation. List rows are added in the order of the manager's targets
 * and not reordered here, so a row number doubles as the target index.
 */
#include "operator/experience_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv::operator_ui {
namespace fs = std::filesystem;
namespace {

// The length is passed explicitly because a string_view need not end in a null character.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Goes through char8_t so the bytes are taken as UTF-8 on every platform. A plain std::string
// would be read in the local code page on Windows and garble Chinese file names.
fs::path path_of(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.constData()), static_cast<std::size_t>(utf8.size())));
}

}  // namespace

ExperienceWindow::ExperienceWindow(const fs::path& data_root, ExperienceManager::Services services,
                                   DialogPrompts prompts, QWidget* parent)
    : QDialog(parent), manager_(data_root, std::move(services)), prompts_(std::move(prompts)) {
  setWindowTitle(q("AI经验导入 / 导出 / 重置"));
  setWindowModality(Qt::ApplicationModal);
  resize(920, 560);
  setMinimumSize(780, 480);
  setStyleSheet("QDialog { background: #07111f; }");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(18, 18, 18, 18);
  auto* heading = new QLabel(q("AI经验导入 / 导出 / 重置"));
  heading->setFont(QFont("Microsoft YaHei UI", 13, QFont::Bold));
  heading->setStyleSheet("color: #70a7ff;");
  outer->addWidget(heading);
  auto* note = new QLabel(q("选择本机已有范围。接收方账户可以不同；模式、场所和交易频率必须一致，同一资产的经纪商品种别名可兼容。"));
  note->setStyleSheet("color: #9fb2ca;");
  note->setWordWrap(true);
  note->setMaximumWidth(850);
  outer->addWidget(note);
  // Created without a parent; adding it to the layout gives it to the dialog, which deletes it.
  // list_ and status_ therefore own nothing.
  list_ = new QListWidget;
  list_->setObjectName("scopes");
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setFont(QFont("Microsoft YaHei UI", 10));
  list_->setStyleSheet(
      "QListWidget { background: #0b1728; color: #dce8f7; border: 1px solid #263b57; }"
      "QListWidget::item:selected { background: #244e78; }");
  for (const foundation::ExperienceTarget& t : manager_.targets()) list_->addItem(q(t.display()));
  // Preselecting the first row lets the buttons work at once. With no targets there is no current
  // row, and precheck asks for a selection.
  if (list_->count() > 0) list_->setCurrentRow(0);
  outer->addWidget(list_, 1);
  status_ = new QLabel(q(manager_.initial_status()));
  status_->setObjectName("status");
  status_->setStyleSheet("color: #f59e0b;");
  status_->setWordWrap(true);
  status_->setMaximumWidth(850);
  outer->addWidget(status_);
  outer->addSpacing(10);
  auto* buttons = new QHBoxLayout;
  auto* export_button = new QPushButton(q("导出所选经验"));
  auto* reset_button = new QPushButton(q("重置所选AI经验"));
  reset_button->setStyleSheet("QPushButton { background: #7f1d1d; color: #fee2e2; }");
  auto* replace_button = new QPushButton(q("删除本地并替换"));
  auto* merge_button = new QPushButton(q("合并为参考（推荐）"));
  merge_button->setStyleSheet("QPushButton { background: #2563eb; color: white; }");
  buttons->addWidget(export_button);
  buttons->addSpacing(8);
  buttons->addWidget(reset_button);
  buttons->addStretch(1);
  buttons->addWidget(replace_button);
  buttons->addSpacing(8);
  buttons->addWidget(merge_button);
  outer->addLayout(buttons);
  connect(export_button, &QPushButton::clicked, this, [this] { export_selected(); });
  connect(reset_button, &QPushButton::clicked, this, [this] { reset_selected(); });
  connect(replace_button, &QPushButton::clicked, this, [this] { import_selected(true); });
  connect(merge_button, &QPushButton::clicked, this, [this] { import_selected(false); });
}

std::optional<std::size_t> ExperienceWindow::selected() const {
  const int row = list_->currentRow();
  // A row can stay current after Ctrl+click has deselected it, so the current row alone does not
  // prove a selection.
  if (row < 0 || !list_->item(row)->isSelected()) return std::nullopt;
  return static_cast<std::size_t>(row);
}

void ExperienceWindow::present(const ExperienceOutcome& outcome) {
  if (!outcome.status.empty()) status_->setText(q(outcome.status));
  // The order decides: a mistyped word comes back with warning set but is titled "已取消", so it gets
  // an information box. A missing selection gets a warning, a refused package an error. The title
  // is compared literally and must stay identical to the manager's wording.
  const BoxKind kind = outcome.ok || outcome.title == "已取消" ? BoxKind::Info
                       : outcome.warning                     ? BoxKind::Warning
                                                             : BoxKind::Error;
  if (prompts_.box) prompts_.box(this, q(outcome.title), q(outcome.text), kind);
}

bool ExperienceWindow::passes_precheck() {
  if (auto stop = manager_.precheck(selected())) {
    present(*stop);
    return false;
  }
  return true;
}

void ExperienceWindow::export_selected() {
  if (!passes_precheck() || !prompts_.save_file) return;
  // The dereference relies on the precheck just passed, which refuses an empty selection. Fixing
  // the index before the prompts keeps question and action on the same scope.
  const auto index = *selected();
  const auto chosen = prompts_.save_file(this, q("导出AI经验包"),
                                         q(ExperienceManager::proposed_file_name(manager_.targets()[index])));
  if (!chosen) return;
  fs::path destination = path_of(*chosen);
  // "gold" becomes "gold.qvexp", while "gold.v2" already has an extension and is kept.
  if (!destination.has_extension()) destination += ".qvexp";
  present(manager_.export_scope(index, destination));
}

void ExperienceWindow::import_selected(bool replace) {
  if (!passes_precheck() || !prompts_.open_file || !prompts_.ask) return;
  const auto index = *selected();
  const auto chosen = prompts_.open_file(this, q("选择AI经验包"));
  if (!chosen) return;
  const fs::path package = path_of(*chosen);
  // The package is judged before any question is asked.
  if (auto refused = manager_.inspect(package)) {
    present(*refused);
    return;
  }
  std::optional<std::string> typed;
  if (replace) {
    if (!prompts_.ask(this, q("危险操作：删除本地经验"), q(manager_.replace_question(index)), true)) return;
    // Without an ask_text prompt the answer counts as cancelled, so a replacement cannot go ahead
    // unconfirmed.
    const auto answer =
        prompts_.ask_text ? prompts_.ask_text(this, q("二次确认"), q("请输入“删除并导入”以确认替换：")) : std::nullopt;
    // toStdString yields UTF-8, the encoding in which the manager compares the confirmation word.
    if (answer) typed = answer->toStdString();
  } else if (!prompts_.ask(this, q("合并为参考经验"), q(manager_.merge_question(index)), false)) {
    return;
  }
  present(manager_.import_package(index, package, replace, typed));
}

void ExperienceWindow::reset_selected() {
  if (!passes_precheck() || !prompts_.ask) return;
  const auto index = *selected();
  if (!prompts_.ask(this, q("危险操作：重置AI经验"), q(manager_.reset_question(index)), true)) return;
  // There is no early return on a cancel: the empty answer goes on to reset_scope, which refuses
  // it and supplies the box to show.
  const auto answer =
      prompts_.ask_text ? prompts_.ask_text(this, q("二次确认"), q("请输入“完全重置AI经验”以确认：")) : std::nullopt;
  std::optional<std::string> typed;
  if (answer) typed = answer->toStdString();
  present(manager_.reset_scope(index, typed));
}

ExperienceWindow* open_experience_window(QWidget* parent, const fs::path& data_root,
                                         ExperienceManager::Services services, DialogPrompts prompts) {
  auto* window = new ExperienceWindow(data_root, std::move(services), std::move(prompts), parent);
  // The window deletes itself on closing, so the returned pointer must not be used after that.
  window->setAttribute(Qt::WA_DeleteOnClose);
  // show returns immediately, unlike exec; the modality set in the constructor is what blocks the
  // other windows.
  window->show();
  return window;
}

}  // namespace qv::operator_ui
