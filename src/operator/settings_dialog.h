#pragma once
// The settings window: four tabs built from the one field table, every field
// with its help mark, the choice maps, the per-role provider flag and the two
// venue-dependent exchange sections. "保存设置" hands the values to the save.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QDialog>

#include "foundation/config.h"
#include "foundation/json.h"
#include "operator/settings_save.h"
#include "venues/exchange_accounts.h"

class QLabel;
class QWidget;
class QGroupBox;

namespace qv::operator_ui {

struct SettingsDialogInput {
  foundation::Config config;
  Json provider = Json::object();  // the provider object of private/provider.json
  Json telegram = Json::object();  // private/telegram.json
  std::vector<venues::ExchangeAccount> accounts;
  bool mt5_configured = true;
};

class SettingsDialog : public QDialog {
 public:
  using SaveFunction = std::function<SaveResult(const SettingsForm&)>;
  // Shows a box: title, text, whether it reports an error.
  using BoxFunction = std::function<void(const QString&, const QString&, bool)>;

  SettingsDialog(const SettingsDialogInput& input, SaveFunction save, QWidget* parent = nullptr);

  // The values as they stand, with the shown labels turned into codes.
  SettingsForm form() const;
  void set_box_function(BoxFunction box) { box_ = std::move(box); }
  // Replaces the per-role map (the per-role dialog's "保存高级配置").
  void set_role_providers(const Json& providers);

  QWidget* input(std::string_view key) const;
  QWidget* help_mark(std::string_view key) const;
  QLabel* status_line() const { return status_; }
  QLabel* detail_line() const { return detail_; }
  QLabel* advanced_status() const { return advanced_status_; }
  QGroupBox* martingale_exchange_section() const { return martingale_section_; }
  QGroupBox* trader_exchange_section() const { return trader_section_; }

  void save();

 private:
  void update_sections();
  void update_advanced();

  SaveFunction save_;
  BoxFunction box_;
  std::map<std::string, QWidget*, std::less<>> inputs_;
  std::map<std::string, QWidget*, std::less<>> help_;
  std::map<std::string, std::string> account_ids_;  // label -> id
  Json role_providers_ = Json::object();
  QLabel* status_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* advanced_status_ = nullptr;
  QGroupBox* martingale_section_ = nullptr;
  QGroupBox* trader_section_ = nullptr;
};

}  // namespace qv::operator_ui
