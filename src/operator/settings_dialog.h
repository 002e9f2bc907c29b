#pragma once
// The settings window: four tabs built from the one field table, every field
// with its help mark, the choice maps, the per-role provider flag and the two
// venue-dependent exchange sections. "保存设置" hands the values to the save.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>

#include "foundation/config.h"
#include "foundation/json.h"
#include "operator/account_manager.h"
#include "operator/dialog_prompts.h"
#include "operator/dialog_workers.h"
#include "operator/settings_connection.h"
#include "operator/settings_mt5.h"
#include "operator/settings_save.h"
#include "venues/exchange_accounts.h"

class QLabel;
class QWidget;
class QGroupBox;
class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QPushButton;

namespace qv::operator_ui {

struct SettingsField;

class AccountManagerWindow;
class RoleProvidersDialog;

// What the dialog's buttons reach. Every member is optional; a missing one
// leaves its button without effect.
struct SettingsDialogServices {
  // MT5 detection: the terminal program and the data folder, each possibly missing.
  std::function<std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>>()> detect_mt5;
  std::filesystem::path install_root;  // holds mql5/EA.ex5 and mql5/PelloravineBridge.ex5
  ProviderRequest provider_request = default_provider_request();
  // The symbols of an account (blocking; runs on a worker).
  std::function<std::vector<std::string>(const std::string& account_id)> load_symbols;
  std::function<void(QWidget* parent)> open_experience_manager;
  // The account manager ("新建/测试账户", "新建/管理账户"): the store, the venue
  // client of a candidate and the settings in use. Without a store the buttons do nothing.
  venues::ExchangeAccountStore* account_store = nullptr;
  AccountManager::ClientFactory account_client;
  std::function<foundation::Config()> settings_in_use;
  // The exchange engines' bound accounts, which the manager does not delete.
  std::function<std::vector<AccountBinding>()> account_bindings;
  DialogPrompts prompts = DialogPrompts::standard();
  // Where the dialog's and its sub-windows' workers run: the main window's
  // registry, so that closing a window never waits for a test or key check
  // (the result is dropped). None: each window keeps its own and waits.
  std::shared_ptr<foundation::WorkerRegistry> threads;
};

struct SettingsDialogInput {
  foundation::Config config;
  Json provider = Json::object();  // the provider object of private/provider.json
  Json telegram = Json::object();  // private/telegram.json
  std::vector<venues::ExchangeAccount> accounts;
  bool mt5_configured = true;
  SettingsDialogServices services;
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

  // "保存设置". A save whose engine step runs elsewhere (SaveResult::pending)
  // leaves the dialog open and its button off until complete_save().
  void save();
  void complete_save(const SaveResult& result);
  bool save_pending() const { return save_pending_; }
  // The buttons' work, also driven by tests.
  void detect_mt5();
  void install_program(const Mt5Program& program);
  void test_connection();
  void refresh_trader_symbols();
  void refresh_martingale_symbols();
  // The symbol box after a key: the trader list by symbol key (Chinese coin
  // names too), the martingale list by plain substrings.
  void filter_symbols_typed(bool martingale);
  const std::vector<std::string>& martingale_catalog() const { return martingale_catalog_; }
  // "高级选项：分别配置 AI1-4": the per-role provider window over this one.
  RoleProvidersDialog* open_role_providers();
  // The account manager over this one; the martingale button also reloads its account list.
  AccountManagerWindow* open_account_manager(bool from_martingale = false);
  const Json& role_providers() const { return role_providers_; }
  const std::vector<std::string>& trader_catalog() const { return trader_catalog_; }
  // Waits for every worker the dialog itself started (tests).
  void join_workers() { workers_.join(); }
  ~SettingsDialog() override;

 private:
  // Construction steps: one field's input widget, the buttons that belong
  // to a field, the links between the venue and MT5 fields, the save bar.
  QWidget* field_widget(const SettingsField& f, const std::string& value, const SettingsDialogInput& in,
                        const Json& config_values, const std::map<std::string, std::string>& account_labels);
  void add_field_controls(const SettingsField& f, QWidget* widget, QGridLayout* grid, int row,
                          std::map<QGridLayout*, int>& rows);
  void connect_venue_followers();
  QHBoxLayout* build_save_bar();
  void update_sections();
  // An "mt5" the dialog showed as the exchange because MT5 was missing goes
  // back to MT5 once the two MT5 fields name a usable terminal, until the user
  // picks a trader venue himself.
  void follow_mt5_setup();
  // The status line: ordinary progress in green, a refusal in the error colour.
  void show_status(const std::string& text, bool error);
  void update_advanced();
  void account_created(const venues::ExchangeAccount& account, const std::vector<std::string>& symbols);
  void accounts_deleted(const std::vector<std::string>& ids);
  void reload_martingale_accounts();
  void refresh_symbols(bool martingale);
  void set_symbol_items(bool martingale, const std::vector<std::string>& items);
  void fill_accounts(QComboBox* combo, const std::string& shown_id);

  SaveFunction save_;
  BoxFunction box_;
  std::map<std::string, QWidget*, std::less<>> inputs_;
  std::map<std::string, QWidget*, std::less<>> help_;
  std::map<std::string, std::string> account_ids_;  // label -> id
  std::map<std::string, std::string> account_exchanges_;  // id -> exchange code
  Json role_providers_ = Json::object();
  SettingsDialogServices services_;
  std::vector<std::string> trader_catalog_;
  CatalogLoads trader_loads_;
  std::vector<std::string> martingale_catalog_;
  CatalogLoads martingale_loads_;
  std::atomic<bool> testing_connection_{false};
  bool trader_venue_follows_mt5_ = false;
  QLabel* status_ = nullptr;
  QLabel* detail_ = nullptr;
  QPushButton* save_button_ = nullptr;
  bool save_pending_ = false;
  QLabel* advanced_status_ = nullptr;
  QGroupBox* martingale_section_ = nullptr;
  QGroupBox* trader_section_ = nullptr;
  // The AI4 switch names the safe-exit line in the martingale venue's currency.
  double exit_loss_ = 0.0;
  std::string mt5_currency_;
  DialogWorkers workers_;  // last: released before the rest goes
};

}  // namespace qv::operator_ui
