/*
 * Routes each message box either to an installed handler or to a modal Qt box, and reduces the
 * outcome to one bool.
 */
#include "shell/dialogs.h"

#include <QMessageBox>

#include <mutex>

namespace qv::shell {

namespace {
BoxHandler& handler() {
  static BoxHandler current;
  return current;
}
}  // namespace

bool show_box(BoxKind kind, QWidget* parent, const std::string& title, const std::string& text) {
  // A handler answers every kind itself: no Qt box opens, parent goes unused, and its bool is
  // returned even for an information box.
  if (handler()) return handler()(kind, title, text);
  const QString t = QString::fromStdString(title), body = QString::fromStdString(text);
  switch (kind) {
    case BoxKind::information: QMessageBox::information(parent, t, body); return true;
    case BoxKind::warning: QMessageBox::warning(parent, t, body); return true;
    case BoxKind::error: QMessageBox::critical(parent, t, body); return true;
    case BoxKind::question:
      return QMessageBox::question(parent, t, body, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  }
  return false;
}

BoxHandler set_box_handler(BoxHandler next) {
  // Moved out before the slot is overwritten, so the caller can pass it back later to restore it.
  BoxHandler previous = std::move(handler());
  handler() = std::move(next);
  return previous;
}

}  // namespace qv::shell
