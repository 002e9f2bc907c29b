#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "foundation/clock.h"
#include "foundation/secret_store.h"
#include "operator/account_manager_window.h"
#include "operator/role_providers_dialog.h"
#include "operator/settings_dialog.h"
#include "settings_prompts.h"
#include "support/fake_binance.h"
#include "support/httplib_client.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {

using test::ScriptedPrompts;

std::string text(QComboBox* box) { return box->currentText().toStdString(); }
std::vector<std::string> items(QComboBox* box) {
  std::vector<std::string> out;
  for (int i = 0; i < box->count(); ++i) out.push_back(box->itemText(i).toStdString());
  return out;
}

// A symbol load that waits until the test lets it answer.
class GatedLoads {
 public:
  std::vector<std::string> operator()(const std::string&) {
    std::unique_lock lock(mutex_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    return {"btcusdt", "ETHUSDT", "ethbtc"};
  }
  void wait_started() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return started_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int started_ = 0;
  bool open_ = false;
};

class SettingsAccountsTest : public ::testing::Test {
 protected:
  SettingsAccountsTest()
      : protector_(temp_ / "keys", foundation::MachineIdentity{"id", "user", "/home/u", "host"}),
        store_(temp_.path(), [this](const std::string& s) { return protector_.protect(s); },
               [this](const std::string& s) { return protector_.unprotect(s); }),
        binance_("good-key", "good-secret", clock_, 1) {}

  SettingsDialogInput input() {
    SettingsDialogInput in;
    in.config.martingale_venue = "exchange";
    in.config.pure_ai_venue = "exchange";
    in.accounts = store_.list();
    in.services.account_store = &store_;
    in.services.account_client = [this](const Json& account) {
      return venues::create_exchange_api(account, {clock_, http_, binance_.base_urls()});
    };
    in.services.settings_in_use = [this] { return in_use_; };
    in.services.prompts = script_.prompts();
    return in;
  }
  static void settle(SettingsDialog& d) {
    d.join_workers();
    for (auto* child : d.findChildren<AccountManagerWindow*>()) child->join_workers();
    test::drain_events();
  }

  testing::TempDir temp_;
  foundation::SecretProtector protector_;
  venues::ExchangeAccountStore store_;
  foundation::ManualClock clock_{1767000000.0};
  testing::FakeBinance binance_;
  std::shared_ptr<foundation::HttpClient> http_ = testing::make_test_http_client();
  ScriptedPrompts script_;
  foundation::Config in_use_;
};

TEST_F(SettingsAccountsTest, ANewAccountIsChosenInTheTraderSectionAndADeletedOneCleared) {
  SettingsDialog dialog(input(), nullptr);
  auto* trader = qobject_cast<QComboBox*>(dialog.input("pure_ai_exchange_account_id"));
  auto* martingale = qobject_cast<QComboBox*>(dialog.input("martingale_exchange_account_id"));
  dialog.findChild<QPushButton*>("martingale_accounts")->click();
  AccountManagerWindow* manager = dialog.findChild<AccountManagerWindow*>();
  ASSERT_NE(manager, nullptr);
  manager->name()->setText("Main");
  manager->api_key()->setText("good-key");
  manager->api_secret()->setText("good-secret");
  manager->create();
  settle(dialog);
  ASSERT_EQ(store_.list().size(), 1u) << manager->result()->text().toStdString();
  EXPECT_EQ(text(trader), "Main · BINANCE") << "chosen in the trader section";
  EXPECT_FALSE(dialog.trader_catalog().empty()) << "the symbols read by the check";
  EXPECT_EQ(dialog.form().values["pure_ai_exchange_account_id"], store_.list()[0].account_id);
  EXPECT_TRUE(items(martingale).empty()) << "the martingale list waits for its next press";

  manager->close();
  test::drain_events();
  dialog.findChild<QPushButton*>("martingale_accounts")->click();
  EXPECT_EQ(items(martingale), (std::vector<std::string>{"Main · BINANCE"}));
  manager = dialog.findChildren<AccountManagerWindow*>().back();
  manager->select_all();
  script_.yes = {true};
  manager->delete_selected();
  EXPECT_EQ(manager->result()->text().toStdString(), "已删除 1 个账户。");
  EXPECT_EQ(trader->currentIndex(), -1) << "the removed trader account is no longer shown";
  EXPECT_TRUE(dialog.trader_catalog().empty());
  EXPECT_EQ(dialog.form().values["pure_ai_exchange_account_id"], "");
}

TEST_F(SettingsAccountsTest, MartingaleLoadsAreGuardedByTheirGeneration) {
  store_.save("binance", "Main", {{"api_key", "k"}, {"api_secret", "s"}});
  GatedLoads gate;
  SettingsDialogInput in = input();
  in.services.load_symbols = [&](const std::string& id) { return gate(id); };
  SettingsDialog dialog(in, nullptr);
  auto* account = qobject_cast<QComboBox*>(dialog.input("martingale_exchange_account_id"));
  account->setCurrentText("Main · BINANCE");
  dialog.refresh_martingale_symbols();
  gate.wait_started();
  EXPECT_EQ(dialog.status_line()->text().toStdString(), "正在后台读取马丁交易所品种");
  account->setCurrentIndex(-1);
  dialog.refresh_martingale_symbols();  // no account: voids the running load
  gate.open();
  settle(dialog);
  EXPECT_TRUE(dialog.martingale_catalog().empty()) << "the overtaken load is dropped";

  account->setCurrentText("Main · BINANCE");
  dialog.refresh_martingale_symbols();
  settle(dialog);
  EXPECT_EQ(dialog.martingale_catalog(), (std::vector<std::string>{"BTCUSDT", "ETHBTC", "ETHUSDT"}));
  EXPECT_EQ(dialog.status_line()->text().toStdString(), "已读取 3 个马丁交易所品种");
  EXPECT_TRUE(dialog.trader_catalog().empty()) << "the sections keep their own catalogues";

  auto* symbol = qobject_cast<QComboBox*>(dialog.input("martingale_exchange_symbol"));
  symbol->setEditText("btc");
  dialog.filter_symbols_typed(true);
  EXPECT_EQ(items(symbol), (std::vector<std::string>{"BTCUSDT", "ETHBTC"})) << "any case";
  EXPECT_EQ(symbol->currentText().toStdString(), "btc") << "the typed text stays";
  symbol->setEditText("btc-usdt");
  dialog.filter_symbols_typed(true);
  EXPECT_EQ(items(symbol), std::vector<std::string>{"BTCUSDT"}) << "matched by symbol key, as in the trader's box";
}

TEST_F(SettingsAccountsTest, TheTraderBoxMatchesBySymbolKey) {
  SettingsDialogInput in = input();
  in.accounts = {{.account_id = "id-1", .exchange = "binance", .name = "Main"}};
  in.services.load_symbols = [](const std::string&) {
    return std::vector<std::string>{"BTCUSDT", "ETHUSDT", "BTCDOMUSDT"};
  };
  SettingsDialog dialog(in, nullptr);
  qobject_cast<QComboBox*>(dialog.input("pure_ai_exchange_account_id"))->setCurrentText("Main · BINANCE");
  dialog.refresh_trader_symbols();
  settle(dialog);
  auto* symbol = qobject_cast<QComboBox*>(dialog.input("pure_ai_exchange_symbol"));
  symbol->setEditText("btc-usdt");
  dialog.filter_symbols_typed(false);
  EXPECT_EQ(items(symbol), (std::vector<std::string>{"BTCUSDT"}));
  symbol->setEditText("");
  dialog.filter_symbols_typed(false);
  EXPECT_EQ(items(symbol).size(), 3u) << "an empty query lists the whole catalogue";
}

TEST_F(SettingsAccountsTest, RoleProvidersSavedFromTheirWindowSwitchTheCommonFields) {
  SettingsDialog dialog(input(), nullptr);
  EXPECT_TRUE(dialog.input("model")->isEnabled());
  dialog.findChild<QPushButton*>("role_providers")->click();
  RoleProvidersDialog* roles = dialog.findChild<RoleProvidersDialog*>();
  ASSERT_NE(roles, nullptr);
  roles->field("ai2", "model")->setText("m2");
  roles->field("ai2", "base_url")->setText("api.example.com/");
  roles->field("ai2", "api_key")->setText("k2");
  roles->save();
  EXPECT_EQ(dialog.role_providers()["ai2"]["base_url"], "https://api.example.com");
  EXPECT_FALSE(dialog.role_providers().contains("ai1"));
  EXPECT_FALSE(dialog.input("model")->isEnabled());
  EXPECT_EQ(dialog.advanced_status()->text().toStdString(), "已启用高级接口：通用接口仅作为备用配置");
  EXPECT_TRUE(dialog.form().per_role_enabled);

  test::drain_events();
  dialog.findChild<QPushButton*>("role_providers")->click();
  roles = dialog.findChildren<RoleProvidersDialog*>().back();
  EXPECT_EQ(roles->field("ai2", "model")->text().toStdString(), "m2") << "opens with the map last stored";
  roles->field("ai2", "api_key")->clear();
  roles->save();
  EXPECT_TRUE(dialog.role_providers().empty());
  EXPECT_TRUE(dialog.input("model")->isEnabled());
  EXPECT_EQ(dialog.advanced_status()->text().toStdString(), "使用通用接口：AI1-4共用以上配置");
}

}  // namespace
}  // namespace qv::operator_ui
