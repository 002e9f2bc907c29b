/*
 * Builds the prompt set on Qt's own modal dialogs, turning button codes and empty paths into a
 * bool or an optional, so callers handle one convention for yes, no and cancel.
 */
#include "operator/dialog_prompts.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace qv::operator_ui {

DialogPrompts DialogPrompts::standard() {
  const QString filter = QStringLiteral("Quorvantis AI经验包 (*.qvexp)");
  DialogPrompts p;
  p.box = [](QWidget* parent, const QString& title, const QString& text, BoxKind kind) {
    if (kind == BoxKind::Error) {
      QMessageBox::critical(parent, title, text);
    } else if (kind == BoxKind::Warning) {
      QMessageBox::warning(parent, title, text);
    } else {
      QMessageBox::information(parent, title, text);
    }
  };
  p.ask = [](QWidget* parent, const QString& title, const QString& text, bool warning) {
    QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Question, title, text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    // Enter on an untouched box answers No; anything but an explicit Yes returns false.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
  };
  p.ask_text = [](QWidget* parent, const QString& title, const QString& prompt) -> std::optional<QString> {
    bool ok = false;
    const QString typed = QInputDialog::getText(parent, title, prompt, QLineEdit::Normal, {}, &ok);
    // An accepted empty entry and a cancel both yield an empty string, so ok alone separates them.
    if (!ok) return std::nullopt;
    return typed;
  };
  // The filter is captured by value because the callable outlives this function's locals.
  p.save_file = [filter](QWidget* parent, const QString& title, const QString& proposed) -> std::optional<QString> {
    QString path = QFileDialog::getSaveFileName(parent, title, proposed, filter);
    // Qt reports a cancelled chooser as an empty path.
    if (path.isEmpty()) return std::nullopt;
    return path;
  };
  p.open_file = [filter](QWidget* parent, const QString& title) -> std::optional<QString> {
    const QString path = QFileDialog::getOpenFileName(parent, title, {}, filter);
    if (path.isEmpty()) return std::nullopt;
    return path;
  };
  return p;
}

}  // namespace qv::operator_ui
