#include "operator/account_manager_window.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv::operator_ui {
namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string s(const QString& text) { return text.toStdString(); }

QLabel* heading(const char* text) {
  auto* label = new QLabel(q(text));
  label->setStyleSheet("color: #70a7ff; font-weight: bold;");
  return label;
}

QLineEdit* masked() {
  auto* edit = new QLineEdit;
  edit->setEchoMode(QLineEdit::Password);
  return edit;
}

}  // namespace

AccountManagerWindow::AccountManagerWindow(AccountWindowServices services, QWidget* parent)
    : QDialog(parent),
      services_(std::move(services)),
      manager_(*services_.store, services_.client),
      workers_(this, services_.threads) {
  setWindowTitle(q("交易所账户管理"));
  setWindowModality(Qt::ApplicationModal);
  resize(680, 720);
  setMinimumSize(620, 620);
  setStyleSheet("QDialog { background: #07111f; } QLabel, QCheckBox { color: #dce8f7; }");
  auto* outer = new QVBoxLayout(this);

  outer->addWidget(heading("已有账户"));
  list_ = new QListWidget;
  list_->setObjectName("accounts");
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setMaximumHeight(5 * 24 + 6);
  outer->addWidget(list_);
  for (const venues::ExchangeAccount& a : manager_.accounts()) add_row(a);
  auto* list_buttons = new QHBoxLayout;
  auto* all = new QPushButton(q("全选"));
  auto* remove = new QPushButton(q("批量删除所选"));
  remove->setObjectName("delete_selected");
  list_buttons->addWidget(all);
  list_buttons->addStretch(1);
  list_buttons->addWidget(remove);
  outer->addLayout(list_buttons);
  connect(all, &QPushButton::clicked, this, [this] { select_all(); });
  connect(remove, &QPushButton::clicked, this, [this] { delete_selected(); });

  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  outer->addWidget(line);
  outer->addWidget(heading("新建账户"));
  auto* form = new QFormLayout;
  outer->addLayout(form);
  exchange_ = new QComboBox;
  exchange_->addItems({"binance", "okx"});
  exchange_->setToolTip(q("必须准确选择实际开户的交易所。当前支持 Binance 和 OKX，不能随意填写。"));
  name_ = new QLineEdit;
  name_->setToolTip(q("可以自由取名，例如“Binance主账户”或“测试账户”。它只用于本机区分账户，不需要与交易所账户名称一致。"));
  key_ = masked();
  secret_ = masked();
  passphrase_ = masked();
  passphrase_label_ = new QLabel(q("OKX Passphrase"));
  testnet_ = new QCheckBox(q("测试网/模拟盘"));
  form->addRow(q("交易所"), exchange_);
  form->addRow(q("账户名称"), name_);
  form->addRow(q("API Key"), key_);
  form->addRow(q("API Secret"), secret_);
  form->addRow(passphrase_label_, passphrase_);
  form->addRow(QString(), testnet_);
  auto* note = new QLabel(q("API密钥会用当前Linux用户的专属密钥文件加密保存（$XDG_CONFIG_HOME/quorvantis/user.key，默认在 ~/.config 下，仅本人可读），且不写入AI日志。只授予合约读取和交易权限，务必关闭提现权限；首次建议使用测试网。"));
  note->setObjectName("key_store_note");
  note->setWordWrap(true);
  note->setStyleSheet("color: #f59e0b;");
  outer->addWidget(note);
  save_ = new QPushButton(q("保存并测试"));
  save_->setObjectName("save_and_test");
  outer->addWidget(save_);
  result_ = new QLabel;
  result_->setObjectName("result");
  result_->setWordWrap(true);
  result_->setMaximumWidth(500);
  outer->addWidget(result_);
  outer->addStretch(1);
  connect(exchange_, &QComboBox::currentTextChanged, this, [this] { exchange_changed(); });
  connect(save_, &QPushButton::clicked, this, [this] { create(); });
  exchange_changed();
}

// A key check still running goes on in the registry; its account is not stored.
AccountManagerWindow::~AccountManagerWindow() { workers_.release(); }

void AccountManagerWindow::add_row(const venues::ExchangeAccount& account) {
  auto* item = new QListWidgetItem(q(account_row(account)));
  item->setData(Qt::UserRole, q(account.account_id));
  list_->addItem(item);
}

void AccountManagerWindow::exchange_changed() {
  const bool okx = exchange_->currentText() == "okx";
  if (!okx) passphrase_->clear();
  passphrase_->setVisible(okx);
  passphrase_label_->setVisible(okx);
}

void AccountManagerWindow::select_all() {
  if (list_->count() > 0) list_->selectAll();
}

void AccountManagerWindow::delete_selected() {
  std::vector<int> rows;
  std::vector<std::string> ids;
  for (int row = 0; row < list_->count(); ++row) {
    if (!list_->item(row)->isSelected()) continue;
    rows.push_back(row);
    ids.push_back(s(list_->item(row)->data(Qt::UserRole).toString()));
  }
  const foundation::Config in_use = services_.in_use ? services_.in_use() : foundation::Config();
  const std::vector<AccountBinding> bound = services_.bindings ? services_.bindings() : std::vector<AccountBinding>{};
  if (std::string refusal = manager_.delete_refusal(ids, in_use, bound); !refusal.empty()) {
    result_->setText(q(refusal));
    return;
  }
  if (!services_.prompts.ask || !services_.prompts.ask(this, q("批量删除账户"), q(manager_.delete_question(ids)), false))
    return;
  const AccountOutcome outcome = manager_.delete_accounts(ids, in_use, bound);
  if (outcome.ok) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) delete list_->takeItem(*it);
    if (services_.deleted) services_.deleted(ids);
  }
  result_->setText(q(outcome.message));
}

void AccountManagerWindow::create() {
  if (creating_) return;
  const NewAccount candidate{.exchange = s(exchange_->currentText()),
                             .name = s(name_->text()),
                             .api_key = s(key_->text()),
                             .api_secret = s(secret_->text()),
                             .passphrase = s(passphrase_->text()),
                             .testnet = testnet_->isChecked()};
  if (std::string refusal = manager_.form_refusal(candidate); !refusal.empty()) {
    result_->setText(q(refusal));
    return;
  }
  creating_ = true;
  save_->setEnabled(false);
  result_->setText(q("正在连接交易所并验证 API，请稍候；请勿重复点击……"));
  // The thread only carries `this` back to the event loop; it never uses it.
  const bool started = workers_.start("account-check", [this, candidate, client = services_.client](
                                                           const DialogWorkers::Post& post) {
    const LiveCheck check = AccountManager::check_live(candidate, client);
    post([this, candidate, check] {
      creating_ = false;
      // A window closed while the keys were tried stores nothing.
      if (!isVisible()) return;
      save_->setEnabled(true);
      const AccountOutcome outcome = manager_.store_checked(candidate, check);
      result_->setText(q(outcome.message));
      if (!outcome.ok || !outcome.account) return;
      add_row(*outcome.account);
      if (services_.created) services_.created(*outcome.account, outcome.symbols);
    });
  });
  if (!started) {
    creating_ = false;
    save_->setEnabled(true);
    result_->setText(q("程序正在退出，未验证账户"));
  }
}

}  // namespace qv::operator_ui
