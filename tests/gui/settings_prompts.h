/*
 * Gives a dialog callbacks that log what it shows and asks, and that reply from queues the test
 * fills beforehand. They capture this object's address, so it must stay in place and outlive their
 * use.
 */
#pragma once
// Scripted answers for the operator dialogs' boxes and questions, so a window
// runs offscreen: every box and question is recorded, answers come in order.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QString>

#include "operator/dialog_prompts.h"

namespace qv::operator_ui::test {

struct Shown {
  std::string title, text;
  BoxKind kind;
};

class ScriptedPrompts {
 public:
  std::vector<Shown> boxes;
  // The two file pickers add their titles here as well.
  std::vector<std::string> questions;  // titles of ask and ask_text, in order
  std::deque<bool> yes;
  std::deque<std::optional<QString>> typed;
  // Shared by save_file and open_file: queue entries in the order the dialog calls either one.
  std::deque<std::optional<QString>> files;

  DialogPrompts prompts() {
    DialogPrompts p;
    p.box = [this](QWidget*, const QString& title, const QString& text, BoxKind kind) {
      boxes.push_back({title.toStdString(), text.toStdString(), kind});
    };
    p.ask = [this](QWidget*, const QString& title, const QString&, bool) {
      questions.push_back(title.toStdString());
      // An unscripted question counts as no; front() on an empty deque would be undefined.
      if (yes.empty()) return false;
      const bool answer = yes.front();
      yes.pop_front();
      return answer;
    };
    p.ask_text = [this](QWidget*, const QString& title, const QString&) {
      questions.push_back(title.toStdString());
      return next(typed);
    };
    p.save_file = [this](QWidget*, const QString& title, const QString&) {
      questions.push_back(title.toStdString());
      return next(files);
    };
    p.open_file = [this](QWidget*, const QString& title) {
      questions.push_back(title.toStdString());
      return next(files);
    };
    return p;
  }
  const Shown& last() const {
    // Lets a test compare fields when no box came, so it fails on "(no box)" instead of reading an
    // empty vector.
    static const Shown none{"(no box)", "", BoxKind::Info};
    return boxes.empty() ? none : boxes.back();
  }

 private:
  static std::optional<QString> next(std::deque<std::optional<QString>>& queue) {
    if (queue.empty()) return std::nullopt;
    auto answer = queue.front();
    queue.pop_front();
    return answer;
  }
};

// Several passes, because handling one event can post another. This does not wait for threads, so
// join them first.
inline void drain_events() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace qv::operator_ui::test
