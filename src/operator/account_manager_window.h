#pragma once
// "交易所账户管理": the stored exchange accounts with bulk delete, and the form
// that stores a new account only after its keys passed a live check against
// the venue (run on a worker; the result comes back through the event loop and
// is dropped when the window closed meanwhile).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>

#include "foundation/config.h"
#include "operator/account_manager.h"
#include "operator/dialog_prompts.h"
#include "operator/dialog_workers.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace qv::operator_ui {

struct AccountWindowServices {
  venues::ExchangeAccountStore* store = nullptr;
  AccountManager::ClientFactory client;            // builds the venue client of a candidate
  std::function<foundation::Config()> in_use;      // the settings the engines use now
  std::function<std::vector<AccountBinding>()> bindings;  // the engines' bound accounts now
  DialogPrompts prompts = DialogPrompts::standard();
  // After a new account was stored: the account and the symbols just read.
  std::function<void(const venues::ExchangeAccount&, const std::vector<std::string>&)> created;
  // After accounts were removed from the store.
  std::function<void(const std::vector<std::string>& ids)> deleted;
  // Where the key checks run (the main window's registry, so that closing the
  // window never waits for a check); none: a registry of the window's own.
  std::shared_ptr<foundation::WorkerRegistry> threads;
};

class AccountManagerWindow : public QDialog {
 public:
  explicit AccountManagerWindow(AccountWindowServices services, QWidget* parent = nullptr);
  ~AccountManagerWindow() override;

  QListWidget* list() const { return list_; }
  QComboBox* exchange() const { return exchange_; }
  QLineEdit* name() const { return name_; }
  QLineEdit* api_key() const { return key_; }
  QLineEdit* api_secret() const { return secret_; }
  QLineEdit* passphrase() const { return passphrase_; }
  QCheckBox* testnet() const { return testnet_; }
  QPushButton* save_button() const { return save_; }
  QLabel* result() const { return result_; }
  bool creating() const { return creating_; }

  void select_all();
  void delete_selected();
  void create();
  void join_workers() { workers_.join(); }

 private:
  void exchange_changed();
  void add_row(const venues::ExchangeAccount& account);

  AccountWindowServices services_;
  AccountManager manager_;
  bool creating_ = false;
  QListWidget* list_ = nullptr;
  QComboBox* exchange_ = nullptr;
  QLineEdit *name_ = nullptr, *key_ = nullptr, *secret_ = nullptr, *passphrase_ = nullptr;
  QLabel* passphrase_label_ = nullptr;
  QCheckBox* testnet_ = nullptr;
  QPushButton* save_ = nullptr;
  QLabel* result_ = nullptr;
  DialogWorkers workers_;  // last: released before the widgets go
};

}  // namespace qv::operator_ui
