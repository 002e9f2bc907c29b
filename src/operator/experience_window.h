#pragma once
// "AI经验导入 / 导出 / 重置": the scopes of this computer, export of one into a
// package, import by merge or replacement, and reset, each behind the
// selection and idle checks and the typed confirmations of the manager below.
// Everything runs on the event loop; the package services block while they copy.
#include <filesystem>
#include <optional>

#include <QDialog>

#include "operator/dialog_prompts.h"
#include "operator/experience_manager.h"

class QLabel;
class QListWidget;

namespace qv::operator_ui {

class ExperienceWindow : public QDialog {
 public:
  ExperienceWindow(const std::filesystem::path& data_root, ExperienceManager::Services services,
                   DialogPrompts prompts = DialogPrompts::standard(), QWidget* parent = nullptr);

  QListWidget* scopes() const { return list_; }
  QLabel* status() const { return status_; }
  const ExperienceManager& manager() const { return manager_; }

  void export_selected();
  void import_selected(bool replace);
  void reset_selected();

 private:
  std::optional<std::size_t> selected() const;
  // Shows the precheck's box; true when the action may go on.
  bool passes_precheck();
  void present(const ExperienceOutcome& outcome);

  ExperienceManager manager_;
  DialogPrompts prompts_;
  QListWidget* list_ = nullptr;
  QLabel* status_ = nullptr;
};

// Opens the window over `parent` (the settings dialog), modal, deleted when closed.
ExperienceWindow* open_experience_window(QWidget* parent, const std::filesystem::path& data_root,
                                         ExperienceManager::Services services,
                                         DialogPrompts prompts = DialogPrompts::standard());

}  // namespace qv::operator_ui
