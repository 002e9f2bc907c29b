#pragma once
// "高级 AI 接口": a provider of its own for each of AI1..AI4, each group with a
// live test (display only, 15 s, one direct retry on network failures; the
// address is checked before the key goes anywhere). "保存高级配置" hands the
// complete groups back to the settings dialog; nothing is written here.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QDialog>

#include "foundation/json.h"
#include "operator/dialog_prompts.h"
#include "operator/dialog_workers.h"
#include "operator/settings_connection.h"

class QLineEdit;
class QPushButton;

namespace qv::operator_ui {

class RoleProvidersDialog : public QDialog {
 public:
  // `providers`: the per-role map as last stored (role -> model, base_url, api_key).
  // `on_save` receives the new map (only complete groups) and closes the window.
  // `threads`: where the tests run (the main window's registry, so that closing
  // this window never waits for a test); none: a registry of its own.
  RoleProvidersDialog(const Json& providers, ProviderRequest request, DialogPrompts prompts,
                      std::function<void(const Json&)> on_save, QWidget* parent = nullptr,
                      std::shared_ptr<foundation::WorkerRegistry> threads = nullptr);
  ~RoleProvidersDialog() override;

  QLineEdit* field(std::string_view role, std::string_view name) const;  // "model", "base_url", "api_key"
  QPushButton* test_button(std::string_view role) const;
  void test_role(std::string_view role);
  void save();
  // The groups as typed (role -> model, base_url, api_key).
  Json groups() const;
  void join_workers() { workers_.join(); }

 private:
  int index_of(std::string_view role) const;

  ProviderRequest request_;
  DialogPrompts prompts_;
  std::function<void(const Json&)> on_save_;
  QLineEdit* fields_[4][3] = {};
  QPushButton* tests_[4] = {};
  bool testing_[4] = {};
  DialogWorkers workers_;  // last: released before the widgets go
};

}  // namespace qv::operator_ui
