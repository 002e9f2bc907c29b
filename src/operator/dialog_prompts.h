#pragma once
// The boxes, questions and file choosers the operator dialogs ask through. The
// standard set uses the Qt dialogs; tests hand in a scripted set, so a window
// can be driven offscreen without a modal box waiting for a click.
#include <functional>
#include <optional>

#include <QString>

class QWidget;

namespace qv::operator_ui {

enum class BoxKind { Info, Warning, Error };

struct DialogPrompts {
  std::function<void(QWidget* parent, const QString& title, const QString& text, BoxKind kind)> box;
  // Yes (true) or no; `warning` shows the warning icon.
  std::function<bool(QWidget* parent, const QString& title, const QString& text, bool warning)> ask;
  // The typed text exactly as typed; nullopt when cancelled.
  std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& prompt)> ask_text;
  // A path to save to (proposed name given) or to open; nullopt when cancelled.
  std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& proposed)> save_file;
  std::function<std::optional<QString>(QWidget* parent, const QString& title)> open_file;

  static DialogPrompts standard();
};

}  // namespace qv::operator_ui
