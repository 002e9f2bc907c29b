#include "operator/account_manager_window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "foundation/clock.h"
#include "foundation/secret_store.h"
#include "settings_prompts.h"
#include "support/fake_binance.h"
#include "support/fake_okx.h"
#include "support/httplib_client.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {

using test::ScriptedPrompts;

// The window over a real account store, with both fake venues behind the client factory.
class AccountWindowTest : public ::testing::Test {
 protected:
  AccountWindowTest()
      : protector_(temp_ / "keys", foundation::MachineIdentity{"id", "user", "/home/u", "host"}),
        store_(temp_.path(), [this](const std::string& s) { return protector_.protect(s); },
               [this](const std::string& s) { return protector_.unprotect(s); }),
        binance_("good-key", "good-secret", clock_, 1),
        okx_("okx-key", "okx-secret", "okx-pass", clock_, false, 1) {}

  std::unique_ptr<AccountManagerWindow> open() {
    AccountWindowServices services{
        .store = &store_,
        .client =
            [this](const Json& account) {
              const bool okx = account.value("exchange", "") == "okx";
              return venues::create_exchange_api(account, {clock_, http_, okx ? okx_.base_urls() : binance_.base_urls()});
            },
        .in_use = [this] { return in_use_; },
        .prompts = script_.prompts(),
        .created = [this](const venues::ExchangeAccount& a,
                          const std::vector<std::string>& symbols) { created_.emplace_back(a, symbols); },
        .deleted = [this](const std::vector<std::string>& ids) { deleted_ = ids; }};
    auto window = std::make_unique<AccountManagerWindow>(std::move(services));
    window->show();
    return window;
  }
  static void fill(AccountManagerWindow& w, const char* exchange, const char* name, const char* key,
                   const char* secret, const char* passphrase = "") {
    w.exchange()->setCurrentText(exchange);
    w.name()->setText(name);
    w.api_key()->setText(key);
    w.api_secret()->setText(secret);
    w.passphrase()->setText(passphrase);
  }
  static void finish(AccountManagerWindow& w) {
    w.join_workers();
    test::drain_events();
  }
  static std::string result(const AccountManagerWindow& w) { return w.result()->text().toStdString(); }

  testing::TempDir temp_;
  foundation::SecretProtector protector_;
  venues::ExchangeAccountStore store_;
  foundation::ManualClock clock_{1767000000.0};
  testing::FakeBinance binance_;
  testing::FakeOkx okx_;
  std::shared_ptr<foundation::HttpClient> http_ = testing::make_test_http_client();
  ScriptedPrompts script_;
  foundation::Config in_use_;
  std::vector<std::pair<venues::ExchangeAccount, std::vector<std::string>>> created_;
  std::vector<std::string> deleted_;
};

TEST_F(AccountWindowTest, AnAccountIsStoredAfterTheLiveKeyCheck) {
  auto window = open();
  fill(*window, "binance", " Main ", "good-key", "good-secret");
  window->create();
  EXPECT_TRUE(window->creating());
  EXPECT_FALSE(window->save_button()->isEnabled());
  EXPECT_EQ(result(*window), "正在连接交易所并验证 API，请稍候；请勿重复点击……");
  window->create();  // ignored while the first check runs
  EXPECT_TRUE(store_.list().empty()) << "nothing stored before the venue answered";
  finish(*window);

  EXPECT_FALSE(window->creating());
  EXPECT_TRUE(window->save_button()->isEnabled());
  ASSERT_EQ(store_.list().size(), 1u);
  EXPECT_EQ(store_.list()[0].name, "Main");
  EXPECT_EQ(result(*window).rfind("API鉴权和账户读取成功，读取到", 0), 0u) << result(*window);
  ASSERT_EQ(window->list()->count(), 1);
  EXPECT_EQ(window->list()->item(0)->text().toStdString(), "Main · BINANCE · 正式环境");
  ASSERT_EQ(created_.size(), 1u) << "one check, one account";
  EXPECT_EQ(created_[0].first.account_id, store_.list()[0].account_id);
  EXPECT_FALSE(created_[0].second.empty());

  fill(*window, "okx", "Alt", "okx-key", "okx-secret", "okx-pass");
  window->testnet()->setChecked(false);
  window->create();
  finish(*window);
  ASSERT_EQ(store_.list().size(), 2u) << result(*window);
  EXPECT_EQ(window->list()->item(1)->text().toStdString(), "Alt · OKX · 正式环境");
  const auto stored = store_.get(created_.back().first.account_id, true);
  EXPECT_EQ((*stored)["credentials"]["passphrase"], "okx-pass");
}

TEST_F(AccountWindowTest, BadKeysAndIncompleteFormsStoreNothing) {
  auto window = open();
  struct Case {
    const char* exchange;
    const char* key;
    const char* passphrase;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {"binance", "wrong-key", "", "保存/连接失败："},
      {"okx", "okx-key", "wrong-pass", "保存/连接失败："},
      {"okx", "okx-key", "", "保存/连接失败：请完整填写交易所API凭据"},
  };
  for (const Case& c : cases) {
    fill(*window, c.exchange, "Main", c.key, c.exchange == std::string("okx") ? "okx-secret" : "good-secret",
         c.passphrase);
    window->create();
    finish(*window);
    EXPECT_EQ(result(*window).rfind(c.starts_with, 0), 0u) << c.key << " " << result(*window);
    EXPECT_NE(result(*window), "保存/连接失败：") << "the venue's reason is shown";
  }
  EXPECT_TRUE(store_.list().empty());
  EXPECT_EQ(window->list()->count(), 0);
  EXPECT_TRUE(created_.empty());
}

// The venue's refusal keeps its code and reads as a sentence, not as the
// venue's English JSON.
TEST_F(AccountWindowTest, AVenuesRefusalReadsAsItsCodeInASentence) {
  auto window = open();
  struct Case {
    const char* exchange;
    const char* key;
    const char* secret;
    const char* passphrase;
    std::string shown;
  };
  const std::string failed = "保存/连接失败：";
  const std::vector<Case> cases = {
      {"binance", "wrong-key", "good-secret", "",
       failed + "Binance返回错误码 -2015：API Key无效、本机IP不在该Key的IP白名单中，或该Key没有合约交易权限；"
                "请在Binance的API管理中逐项核对。"},
      {"binance", "good-key", "wrong-secret", "",
       failed + "Binance返回错误码 -1022：签名无效：API Secret与API Key不匹配，或复制得不完整。"},
      {"okx", "wrong-key", "okx-secret", "okx-pass",
       failed + "OKX返回错误码 50111：API Key无效：请检查是否复制完整，以及该Key是否属于OKX。"},
      {"okx", "okx-key", "okx-secret", "wrong-pass",
       failed + "OKX返回错误码 50105：Passphrase错误：请填写创建该API Key时设置的Passphrase（不是账户登录密码）。"},
      {"okx", "okx-key", "wrong-secret", "okx-pass",
       failed + "OKX返回错误码 50113：签名无效：API Secret与API Key不匹配，或复制得不完整。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exchange) + " " + c.key + " " + c.secret + " " + c.passphrase);
    fill(*window, c.exchange, "Main", c.key, c.secret, c.passphrase);
    window->create();
    finish(*window);
    EXPECT_EQ(result(*window), c.shown);
  }
  EXPECT_TRUE(store_.list().empty());
}

TEST_F(AccountWindowTest, ThePassphraseBelongsToOkxOnly) {
  auto window = open();
  EXPECT_EQ(window->exchange()->currentText().toStdString(), "binance");
  EXPECT_TRUE(window->passphrase()->isHidden());
  window->exchange()->setCurrentText("okx");
  EXPECT_FALSE(window->passphrase()->isHidden());
  window->passphrase()->setText("typed");
  window->exchange()->setCurrentText("binance");
  EXPECT_TRUE(window->passphrase()->isHidden());
  EXPECT_TRUE(window->passphrase()->text().isEmpty());
  EXPECT_EQ(window->api_secret()->echoMode(), QLineEdit::Password);
  // The note speaks of the key store the secrets are really sealed with.
  const auto* note_label = window->findChild<QLabel*>("key_store_note");
  ASSERT_NE(note_label, nullptr);
  const std::string note = note_label->text().toStdString();
  EXPECT_EQ(note.find("Windows"), std::string::npos) << note;
  EXPECT_NE(note.find("quorvantis/user.key"), std::string::npos) << note;
}

TEST_F(AccountWindowTest, ClosingDuringTheCheckStoresNothing) {
  auto window = open();
  fill(*window, "binance", "Main", "good-key", "good-secret");
  window->create();
  window->close();
  finish(*window);
  EXPECT_TRUE(store_.list().empty());
  EXPECT_TRUE(created_.empty());
}

TEST_F(AccountWindowTest, BulkDeleteRefusesAnAccountInUseAndAsksFirst) {
  std::vector<std::string> ids;
  for (const char* name : {"a", "b", "c"})
    ids.push_back(store_.save("binance", name, {{"api_key", "k"}, {"api_secret", "s"}}));
  in_use_.pure_ai_exchange_account_id = ids[0];
  auto window = open();
  ASSERT_EQ(window->list()->count(), 3);

  window->delete_selected();
  EXPECT_EQ(result(*window), "请先选择一个或多个账户。可按住 Ctrl/Shift 多选。");
  window->select_all();
  window->delete_selected();
  EXPECT_EQ(result(*window), "所选账户中包含当前设置正在使用的账户，请先切换并保存后再删除");
  EXPECT_TRUE(script_.questions.empty()) << "refused before any question";
  EXPECT_EQ(store_.list().size(), 3u);

  in_use_ = {};
  in_use_.martingale_exchange_account_id = ids[2];
  window->delete_selected();
  EXPECT_EQ(result(*window), "所选账户中包含当前设置正在使用的账户，请先切换并保存后再删除")
      << "the martingale engine's account is in use too";

  window->list()->clearSelection();
  window->list()->item(0)->setSelected(true);
  window->list()->item(1)->setSelected(true);
  script_.yes = {false, true};
  window->delete_selected();  // answered no
  EXPECT_EQ(store_.list().size(), 3u);
  window->delete_selected();  // answered yes
  EXPECT_EQ(script_.questions, (std::vector<std::string>{"批量删除账户", "批量删除账户"}));
  EXPECT_EQ(result(*window), "已删除 2 个账户。");
  ASSERT_EQ(store_.list().size(), 1u);
  EXPECT_EQ(store_.list()[0].account_id, ids[2]);
  ASSERT_EQ(window->list()->count(), 1);
  EXPECT_EQ(window->list()->item(0)->text().toStdString(), "c · BINANCE · 正式环境");
  EXPECT_EQ(deleted_, (std::vector<std::string>{ids[0], ids[1]}));
}

}  // namespace
}  // namespace qv::operator_ui
