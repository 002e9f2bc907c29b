#pragma once
// Message boxes of the shell go through one function, so tests can answer
// them instead of a person (a modal box would block an offscreen test).
#include <functional>
#include <string>

class QWidget;

namespace qv::shell {

enum class BoxKind { information, warning, error, question };

// Shows the box; for a question, true means yes.
bool show_box(BoxKind kind, QWidget* parent, const std::string& title, const std::string& text);

using BoxHandler = std::function<bool(BoxKind, const std::string& title, const std::string& text)>;
// Replaces the boxes (an empty handler restores them); returns the former handler.
BoxHandler set_box_handler(BoxHandler handler);

}  // namespace qv::shell
