/*
 * Drives AccountManager against a temporary encrypted account store and a fake Binance server, so
 * creating an account goes through the real client, venue answer and store. Creation runs in
 * stages: form checks first, then a connection with the given keys, then a symbol list, and saving
 * last; a refusal at any stage has to leave the store unchanged. Deletion is tested against two
 * sources of use, the saved settings and the accounts that engines are bound to. The final test
 * covers the load generations and symbol clean-up of the catalog.
 */
#include "operator/account_manager.h"

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/secret_store.h"
#include "support/fake_binance.h"
#include "support/httplib_client.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {
namespace fs = std::filesystem;

// Member order matters here. Members are built in declaration order, so the protector can use the
// temporary folder and the fake server can take the clock only because those are declared earlier.
// The store's callbacks capture this and reach protector_ through it, so the fixture must stay in
// place while the store is used.
class AccountManagerTest : public ::testing::Test {
 protected:
  AccountManagerTest()
      : protector_(temp_ / "keys", foundation::MachineIdentity{"id", "user", "/home/u", "host"}),
        store_(temp_.path(), [this](const std::string& s) { return protector_.protect(s); },
               [this](const std::string& s) { return protector_.unprotect(s); }),
        binance_("good-key", "good-secret", clock_, 1) {}

  // Gives the manager a way to build a real venue client pointed at the fake server. The lambda
  // captures the fixture, so a manager must not outlive it; in these tests the manager is a local
  // of the test body, which ends first. The addresses are read at each call.
  AccountManager::ClientFactory factory() {
    return [this](const Json& account) {
      return venues::create_exchange_api(account, {clock_, http_, binance_.base_urls()});
    };
  }
  // The defaults match the key and secret the fake server was built with, so a test changes just
  // the field it wants refused.
  static NewAccount binance(const std::string& name, const std::string& key = "good-key",
                            bool testnet = false) {
    return {.exchange = "binance", .name = name, .api_key = key, .api_secret = "good-secret",
            .testnet = testnet};
  }

  testing::TempDir temp_;
  foundation::SecretProtector protector_;
  venues::ExchangeAccountStore store_;
  foundation::ManualClock clock_{1767000000.0};
  testing::FakeBinance binance_;
  std::shared_ptr<foundation::HttpClient> http_ = testing::make_test_http_client();
};

TEST_F(AccountManagerTest, AnAccountIsStoredOnlyAfterTheVenueAcceptedItsKeys) {
  AccountManager manager(store_, factory());
  const AccountOutcome bad = manager.create(binance("Main", "wrong-key"));
  EXPECT_FALSE(bad.ok);
  // Comparing rfind at position 0 with 0 is a prefix test. The rest of the message depends on the
  // venue's answer and is left open.
  EXPECT_EQ(bad.message.rfind("保存/连接失败：", 0), 0u) << bad.message;
  EXPECT_TRUE(store_.list().empty());

  const AccountOutcome good = manager.create(binance("  Main "));
  ASSERT_TRUE(good.ok) << good.message;
  ASSERT_EQ(store_.list().size(), 1u);
  // The surrounding blanks of "  Main " are trimmed before saving. Without that, the same name
  // with an extra space could pass as a different account.
  EXPECT_EQ(store_.list()[0].name, "Main");
  EXPECT_EQ(good.account->account_id, store_.list()[0].account_id);
  EXPECT_FALSE(good.symbols.empty());
  EXPECT_TRUE(std::is_sorted(good.symbols.begin(), good.symbols.end()));
  EXPECT_NE(good.message.find(binance_.base_urls()[0]), std::string::npos) << good.message;
  // Passing true returns the record with its credentials, which shows that the key survives the
  // trip through the store's protect and unprotect callbacks.
  const auto stored = store_.get(good.account->account_id, true);
  EXPECT_EQ((*stored)["credentials"]["api_key"], "good-key");
  EXPECT_EQ(account_row(*good.account), "Main · BINANCE · 正式环境");
  EXPECT_EQ(manager.accounts().size(), 1u);
}

TEST_F(AccountManagerTest, FormRefusalsNeedNoVenue) {
  AccountManager manager(store_, factory());
  ASSERT_TRUE(manager.create(binance("MAIN")).ok);
  // Creating the first account talked to the fake server. Clearing the journal here makes the
  // later emptiness check count just the requests caused by the refused forms.
  binance_.clear_journal();
  struct Case {
    NewAccount candidate;
    std::string refusal;
  };
  // The duplicate check ignores case, so "main" collides with the stored "MAIN". A key and a
  // secret are enough for binance, but the same two fields leave an okx account incomplete.
  const std::vector<Case> cases = {
      {binance(" "), "保存/连接失败：账户名称不能为空"},
      {binance("main"), "保存/连接失败：同一交易所和环境下已存在同名账户，请更换账户名称或删除旧账户"},
      {binance("other", ""), "保存/连接失败：请完整填写交易所API凭据"},
      {{.exchange = "okx", .name = "o", .api_key = "k", .api_secret = "s"},
       "保存/连接失败：请完整填写交易所API凭据"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager.create(c.candidate).message, c.refusal) << c.candidate.name;
  }
  EXPECT_TRUE(binance_.journal().empty());
  // The same name is free on the testnet, because names have to be unique per exchange and
  // environment rather than across the whole store.
  EXPECT_EQ(manager.form_refusal(binance("main", "good-key", /*testnet=*/true)), "");
}

TEST_F(AccountManagerTest, ValidKeysWithoutSymbolsAreNotStored) {
  // The keys are still good, so the one thing that can stop the save is the empty symbol list. An
  // account must offer something to trade before it is stored.
  binance_.inject("/fapi/v1/exchangeInfo", {.status = 200, .body = R"({"symbols":[]})"});
  AccountManager manager(store_, factory());
  EXPECT_EQ(manager.create(binance("Main")).message, "保存/连接失败：未读取到可交易品种");
  EXPECT_TRUE(store_.list().empty());
}

TEST_F(AccountManagerTest, BulkDeleteRefusesAnAccountInUse) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    // Saved straight into the store, which skips the venue check; the dummy keys would not pass
    // manager.create.
    ids.push_back(store_.save("binance", "acc" + std::to_string(i), {{"api_key", "k"}, {"api_secret", "s"}}));
  }
  AccountManager manager(store_, factory());
  // Names at most five accounts and then adds 等, so six selected accounts show acc0 to acc4.
  EXPECT_EQ(manager.delete_question(ids), "确认删除 6 个账户（acc0、acc1、acc2、acc3、acc4等）？本机加密凭据将一并删除。");

  foundation::Config in_use;
  in_use.martingale_exchange_account_id = ids[4];
  const std::string refusal = "所选账户中包含当前设置正在使用的账户，请先切换并保存后再删除";
  EXPECT_EQ(manager.delete_accounts(ids, in_use).message, refusal);
  in_use.martingale_exchange_account_id.clear();
  in_use.pure_ai_exchange_account_id = ids[0];
  // A single account in use blocks the whole selection: ids[1] is free but survives because ids[0]
  // is taken, as the count of 6 confirms. Both account settings, martingale and pure AI, are
  // consulted.
  EXPECT_EQ(manager.delete_accounts({ids[1], ids[0]}, in_use).message, refusal);
  EXPECT_EQ(store_.list().size(), 6u);
  EXPECT_EQ(manager.delete_accounts({}, in_use).message, "请先选择一个或多个账户。可按住 Ctrl/Shift 多选。");

  const AccountOutcome done = manager.delete_accounts({ids[1], ids[2]}, in_use);
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.message, "已删除 2 个账户。");
  EXPECT_EQ(store_.list().size(), 4u);
  EXPECT_EQ(manager.accounts().size(), 4u);
}

// An engine bound to an account keeps it whatever the saved settings say: the
// refusal names the engine and the trade of ours it holds there.
TEST_F(AccountManagerTest, BulkDeleteRefusesAnAccountAnEngineIsBoundTo) {
  const std::string old_id = store_.save("binance", "old", {{"api_key", "k"}, {"api_secret", "s"}});
  const std::string new_id = store_.save("binance", "new", {{"api_key", "k"}, {"api_secret", "s"}});
  AccountManager manager(store_, factory());
  foundation::Config in_use;
  in_use.pure_ai_exchange_account_id = new_id;  // saved elsewhere; the engine still trades on the old one
  const std::vector<AccountBinding> bound{
      {"交易员模式 · 交易所", old_id, "ETHUSDT", "交易员模式 · 交易所在 BINANCE 账户 x 的 ETHUSDT 上仍有本软件的持仓"}};
  EXPECT_EQ(manager.delete_accounts({old_id}, in_use, bound).message,
            "账户“old”正被交易员模式 · 交易所用于交易 ETHUSDT；交易员模式 · 交易所在 BINANCE 账户 x 的 ETHUSDT "
            "上仍有本软件的持仓。请先结束这笔交易，再在设置中切换该引擎的账户并保存后删除");
  // The last binding field describes a live trade. Left empty, the refusal drops the advice to
  // finish the trade first and asks just for the engine to be switched. The settings are blank
  // here, so the binding alone is what blocks the deletion.
  const std::vector<AccountBinding> idle{{"马丁模式 · 交易所", old_id, "BTCUSDT", ""}};
  EXPECT_EQ(manager.delete_accounts({new_id, old_id}, foundation::Config(), idle).message,
            "账户“old”正被马丁模式 · 交易所用于交易 BTCUSDT，请先在设置中切换该引擎的账户并保存后再删除");
  EXPECT_EQ(store_.list().size(), 2u);
  // Both engines bound, the ladder live: the refusal names the ladder and its
  // trade, not the trader that merely holds the binding.
  const std::vector<AccountBinding> both{
      {"交易员模式 · 交易所", old_id, "ETHUSDT", ""},
      {"马丁模式 · 交易所", old_id, "BTCUSDT", "马丁模式 · 交易所在账户 x 的 BTCUSDT 上仍有本软件的挂单梯队（LONG 3层）"}};
  EXPECT_EQ(manager.delete_accounts({old_id}, in_use, both).message,
            "账户“old”正被马丁模式 · 交易所用于交易 BTCUSDT；马丁模式 · 交易所在账户 x 的 BTCUSDT 上仍有本软件的"
            "挂单梯队（LONG 3层）。请先结束这笔交易，再在设置中切换该引擎的账户并保存后删除");
  // Unbound and unsaved, it goes.
  EXPECT_TRUE(manager.delete_accounts({old_id}, in_use, {}).ok);
  EXPECT_EQ(store_.list().size(), 1u);
}

TEST(AccountCatalog, GenerationsAndTheNormalizedCatalog) {
  // Each begin makes earlier generations stale, so a slow load that finishes late can be
  // recognised and discarded instead of overwriting the newer one's result.
  CatalogLoads loads;
  const auto first = loads.begin();
  const auto second = loads.begin();  // e.g. a refresh with no account shown
  EXPECT_FALSE(loads.is_current(first));
  EXPECT_TRUE(loads.is_current(second));
  // Symbols are upper-cased before duplicates are removed, which is why "solusdt" and "SOLUSDT"
  // merge; the empty entry is dropped and the result is sorted.
  EXPECT_EQ(normalize_catalog({"solusdt", "BTCUSDT", "", "SOLUSDT"}),
            (std::vector<std::string>{"BTCUSDT", "SOLUSDT"}));
}

}  // namespace
}  // namespace qv::operator_ui
