/*
 * Exercises the exchange account store, which keeps account descriptions readable and their
 * credentials sealed in one JSON file. Most tests use a simple reversible sealing passed in as two
 * functions; the last one uses the real protector with two different identities. Saving validates,
 * cleans and seals before writing, and reading unseals only when credentials are asked for. Tests
 * often read or rewrite the file directly, so they check what is on disk as well as what the store
 * returns.
 */
#include "venues/exchange_accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/secret_store.h"
#include "foundation/text.h"
#include "support/temp_dir.h"

namespace qv::venues {
namespace {

namespace fd = qv::foundation;
using qv::testing::read_text;
using qv::testing::TempDir;
using qv::testing::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

// A stand-in for the user's sealing: reversible, never the clear text, and
// refusing bytes it did not seal (as a blob copied from another user would be).
std::string fake_protect(const std::string& data) {
  // XOR with the same byte undoes itself, so fake_unprotect applies the identical step after
  // removing the prefix.
  std::string out = "SEALED:";
  for (char c : data) out.push_back(static_cast<char>(c ^ 0x5a));
  return out;
}
std::string fake_unprotect(const std::string& data) {
  // The prefix is the only check; text without it is refused before any byte is changed. The 7
  // below is the prefix length.
  if (data.rfind("SEALED:", 0) != 0)
    throw fd::SecretStoreError("Windows authorization decryption failed");
  std::string out;
  for (char c : data.substr(7)) out.push_back(static_cast<char>(c ^ 0x5a));
  return out;
}

// dir has to be declared before store, which is constructed from its path.
class AccountStoreTest : public ::testing::Test {
 protected:
  AccountStoreTest() : store(dir.path(), fake_protect, fake_unprotect) {}
  // Returns the message so that a test can compare its exact text. If nothing is thrown it records
  // a failure and returns an empty string; another exception type passes through and fails the
  // test.
  std::string expect_value_error(const std::function<void()>& call) {
    try {
      call();
    } catch (const fd::ValueError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no ValueError";
    return {};
  }
  Json binance_keys() { return {{"api_key", "binKEY"}, {"api_secret", "binSECRET"}}; }

  TempDir dir;
  ExchangeAccountStore store;
};

TEST_F(AccountStoreTest, RoundTripKeepsCredentialsOnlySealed) {
  // The padded key, the non-ASCII passphrase and the unknown field each reach a different check
  // below.
  Json okx = {{"api_key", " okxKEY "},
              {"api_secret", "okxSECRET"},
              {"passphrase", "密码pass"},
              {"extra", "dropped"}};
  // The exchange name is trimmed and lower-cased, so " OKX " is stored as "okx".
  std::string id = store.save(" OKX ", "主账户", okx, true);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "private"));

  std::string file = read_text(store.path());
  // "pass" also occurs in the field name passphrase, so this shows that field names are sealed
  // along with the values.
  for (const char* secret : {"okxKEY", "okxSECRET", "pass"})
    EXPECT_THAT(file, Not(HasSubstr(secret)));
  EXPECT_THAT(file, HasSubstr("\"name\": \"主账户\""));  // non-ASCII written unescaped
  Json doc = fd::parse_json(file);
  // Comparing the whole object also proves that no credential or extra field slipped into the
  // readable part.
  EXPECT_EQ(doc["accounts"][0],
            Json::parse(R"({"account_id":")" + id +
                        R"(","exchange":"okx","name":"主账户","testnet":true})"));
  // What gets sealed is compact JSON holding just the fields the exchange needs: "extra" is gone
  // and the spaces around the key remain.
  EXPECT_EQ(fake_unprotect(*fd::base64_decode(doc["credentials"][id].get<std::string>())),
            R"({"api_key":" okxKEY ","api_secret":"okxSECRET","passphrase":"密码pass"})");

  auto plain = store.get(id);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("credentials"));
  auto full = store.get(id, true);
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["credentials"]["api_key"], " okxKEY ");  // exactly as given
  EXPECT_EQ((*full)["credentials"]["passphrase"], "密码pass");
  EXPECT_EQ((*full)["exchange"], "okx");
  // An unknown id gives an empty optional, not an exception, even when credentials are requested.
  EXPECT_FALSE(store.get("nope", true));

  auto accounts = store.list();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].name, "主账户");
  EXPECT_TRUE(accounts[0].testnet);
}

TEST_F(AccountStoreTest, NamesAreCleanedCutAndRequired) {
  std::string id = store.save("binance", "  Main/Binance*1  ", binance_keys());
  // Outer spaces are trimmed, and the slash and the asterisk each become an underscore.
  EXPECT_EQ(store.get(id)->at("name"), "Main_Binance_1");
  id = store.save("binance", std::string(50, 'n'), binance_keys());
  EXPECT_EQ(store.get(id)->at("name"), std::string(40, 'n'));
  std::string chinese;
  for (int i = 0; i < 50; ++i) chinese += "账";
  id = store.save("binance", chinese, binance_keys());
  // Each of these characters takes three bytes in UTF-8, so 40 of them are 120 bytes. A cut at 40
  // bytes would keep 13 characters and one stray byte.
  EXPECT_EQ(store.get(id)->at("name"), chinese.substr(0, 40 * 3));  // 40 characters, none split
  // A name of white space alone is empty after trimming and is refused.
  EXPECT_EQ(expect_value_error([&] { store.save("binance", " \t ", binance_keys()); }),
            "账户名称不能为空");
}

TEST_F(AccountStoreTest, RefusalsNameTheProblem) {
  EXPECT_EQ(expect_value_error([&] { store.save("bybit", "a", binance_keys()); }),
            "暂不支持该交易所");
  // The required fields depend on the exchange: okx needs a passphrase, binance does not. All
  // missing names are reported together in a fixed order, and a blank or null value counts as
  // missing.
  EXPECT_EQ(expect_value_error([&] {
              store.save("okx", "a", {{"api_key", "k"}, {"api_secret", "s"}});
            }),
            "缺少交易所密钥字段：passphrase");
  EXPECT_EQ(expect_value_error([&] { store.save("okx", "a", Json::object()); }),
            "缺少交易所密钥字段：api_key、api_secret、passphrase");
  EXPECT_EQ(expect_value_error([&] {
              store.save("binance", "a", {{"api_key", "  "}, {"api_secret", nullptr}});
            }),
            "缺少交易所密钥字段：api_key、api_secret");
  // Refusal comes before any write, so after all these attempts the file has not been created.
  EXPECT_FALSE(std::filesystem::exists(store.path()));
}

TEST_F(AccountStoreTest, ResavingAnIdReplacesItAndMovesItToTheEnd) {
  std::string first = store.save("binance", "one", binance_keys());
  std::string second = store.save("binance", "two", binance_keys());
  // Passing an existing id updates that account instead of creating one, and the same id is
  // returned. Name, flag and credentials are all replaced.
  EXPECT_EQ(store.save("binance", "one again", {{"api_key", "new"}, {"api_secret", "newer"}}, true,
                       first),
            first);
  auto accounts = store.list();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].account_id, second);
  EXPECT_EQ(accounts[1].account_id, first);
  EXPECT_EQ(accounts[1].name, "one again");
  EXPECT_EQ(store.get(first, true)->at("credentials")["api_key"], "new");
}

TEST_F(AccountStoreTest, DeleteManyRemovesDescriptionsAndCredentialsInOneWrite) {
  std::string a = store.save("binance", "a", binance_keys());
  std::string b = store.save("binance", "b", binance_keys());
  std::string before = read_text(store.path());
  // The result counts accounts actually removed, so unknown and empty ids add nothing. With no
  // match the file keeps its exact content.
  EXPECT_EQ(store.delete_many({"unknown"}), 0u);
  EXPECT_EQ(read_text(store.path()), before);
  EXPECT_EQ(store.delete_many({}), 0u);
  EXPECT_EQ(store.delete_many({"", a, "unknown"}), 1u);
  Json doc = fd::parse_json(read_text(store.path()));
  EXPECT_EQ(doc["accounts"].size(), 1u);
  // Description and sealed blob live in separate parts of the file and must go together, or a
  // deleted account would leave its credentials behind.
  EXPECT_FALSE(doc["credentials"].contains(a));
  EXPECT_TRUE(doc["credentials"].contains(b));
}

TEST_F(AccountStoreTest, AnUnreadableFileIsAnErrorAndIsNeverOverwritten) {
  // The three contents fail differently: a list at the top level, text that is not JSON, and
  // accounts of the wrong type. Saving and deleting must load the file first and stop there,
  // otherwise a damaged file would be replaced by a nearly empty one.
  for (const char* content : {"[1, 2]", "{not json", "{\"accounts\": {}}"}) {
    write_text(store.path(), content);
    EXPECT_THAT(expect_value_error([&] { store.list(); }), HasSubstr("交易所账户文件无法读取"));
    EXPECT_THROW(store.save("binance", "a", binance_keys()), fd::ValueError);
    EXPECT_THROW(store.delete_many({"x"}), fd::ValueError);
    EXPECT_EQ(read_text(store.path()), content);
  }
}

TEST_F(AccountStoreTest, ByteOrderMarkIsAccepted) {
  std::string id = store.save("binance", "a", binance_keys());
  // Puts a UTF-8 byte order mark in front of the store's own output, as some editors do.
  write_text(store.path(), "\xEF\xBB\xBF" + read_text(store.path()));
  EXPECT_EQ(store.get(id, true)->at("credentials")["api_secret"], "binSECRET");
}

TEST_F(AccountStoreTest, ABlobSealedElsewhereFailsWithoutChangingTheFile) {
  std::string id = store.save("binance", "a", binance_keys());
  Json doc = fd::parse_json(read_text(store.path()));
  // This is valid base64 but lacks the seal, so decoding works and unsealing fails; the unsealing
  // error reaches the caller unchanged.
  doc["credentials"][id] = fd::base64_encode("another user's blob");
  write_text(store.path(), fd::to_json_text(doc));
  std::string before = read_text(store.path());
  EXPECT_THROW(store.get(id, true), fd::SecretStoreError);
  // The plain lookup never touches the blob, so the account can still be shown when its
  // credentials cannot be opened.
  EXPECT_TRUE(store.get(id).has_value());
  doc["credentials"][id] = "***not base64***";
  write_text(store.path(), fd::to_json_text(doc));
  // Here decoding already fails, which is reported as a ValueError instead.
  EXPECT_THROW(store.get(id, true), fd::ValueError);
  EXPECT_NE(read_text(store.path()), before);  // only the test itself wrote
  EXPECT_EQ(fd::parse_json(read_text(store.path()))["credentials"][id], "***not base64***");
}

TEST(AccountStoreSealTest, SealingIsRequired) {
  TempDir dir;
  // A missing sealing function is refused at construction, before any credential could be handed
  // over.
  EXPECT_THROW(ExchangeAccountStore(dir.path(), nullptr, fake_unprotect), fd::ValueError);
}

TEST(AccountStoreSealTest, TheUsersRealSealingRoundTrips) {
  TempDir dir;
  fd::SecretProtector protector(dir / "keys", {"machine-1", "user", "/home/user", "host"});
  // The lambdas hold the protector by reference, so it has to outlive the store.
  ExchangeAccountStore store(
      dir / "root", [&](const std::string& d) { return protector.protect(d); },
      [&](const std::string& d) { return protector.unprotect(d); });
  std::string id = store.save(
      "okx", "demo",
      {{"api_key", "realKEY"}, {"api_secret", "realSECRET"}, {"passphrase", "realPASS"}});
  std::string file = read_text(store.path());
  for (const char* secret : {"realKEY", "realSECRET", "realPASS"})
    EXPECT_THAT(file, Not(HasSubstr(secret)));
  EXPECT_EQ(store.get(id, true)->at("credentials")["passphrase"], "realPASS");

  fd::SecretProtector other(dir / "other", {"machine-2", "someone", "/home/x", "h2"});
  // Opens the same account file with another identity and key folder. Unsealing must fail, and the
  // failed attempt must leave the file byte for byte as it was.
  ExchangeAccountStore foreign(
      dir / "root", [&](const std::string& d) { return other.protect(d); },
      [&](const std::string& d) { return other.unprotect(d); });
  EXPECT_THROW(foreign.get(id, true), fd::OsError);
  EXPECT_EQ(read_text(store.path()), file);
}

}  // namespace
}  // namespace qv::venues
