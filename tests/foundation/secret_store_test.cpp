/*
 * Checks the path a secret takes from settings to disk and back. Base64 and Fernet form the bottom
 * layer; the protector seals bytes with a key file or, if that cannot be used, with a key derived
 * from the machine identity; the save and load functions wrap the sealed bytes in a JSON envelope.
 * A five-byte tag at the front of sealed data names the layer that made it. Many tests damage one
 * layer on purpose and expect an error with fixed text, never empty settings.
 */
#include "foundation/secret_store.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_text;
using qv::testing::TempDir;
using qv::testing::write_text;

// Passing another user changes the name and the home folder, which is enough to give a different
// fallback key. The first member has blanks, a newline and mixed case around its digits.
MachineIdentity identity(std::string user = "trader") {
  return {" 0123456789ABCDEF0123456789abcdef \n", user, "/home/" + user, "desk"};
}

// The mask leaves just the permission bits, so results compare directly with 0700 or 0600. If stat
// fails, the expectation is recorded and the zeroed struct yields 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Returns the message so that tests can compare texts. Only OsError is caught; another exception
// type would escape and fail the test.
std::string decryption_error(const SecretProtector& protector, std::string_view data) {
  try {
    protector.unprotect(data);
  } catch (const OsError& e) {
    return e.what();
  }
  return "no error";
}

// Narrower than the helper above: a plain OsError is not caught here, so the store must report
// failures as its own type.
std::string store_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const SecretStoreError& e) {
    return e.what();
  }
  return "no error";
}

class SecretStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay declared after dir: members are built in order, and this path comes from dir.
  // GoogleTest creates a new fixture for each test, so no key carries over.
  SecretProtector protector{dir / "config" / "quorvantis", identity()};
};

TEST(Base64, StandardAndUrlSafeRoundTripAndStrictDecoding) {
  // Lengths 0 to 6 cover each padding case: "f" needs two signs, "fo" one and "foo" none. The last
  // input uses values 62 and above 58, including 63, whose character differs between the
  // alphabets.
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    for (bool url : {false, true}) {
      EXPECT_EQ(base64_decode(base64_encode(bytes, url), url), std::string(bytes));
    }
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("\xfb\xff", false), "+/8=");
  EXPECT_EQ(base64_encode("\xfb\xff", true), "-_8=");
  // Each entry breaks one rule: a foreign character, missing padding, a blank inside, the URL
  // alphabet in standard mode, padding in the middle, and too much padding.
  for (std::string_view bad : {"Zm9v!mFy", "Zm9", "Zm9v YmFy", "-_8=", "Zm==Zm9v", "Z==="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Fernet, DecryptsAPublishedToken) {
  // The example token published with the Fernet format.
  const std::string key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
  const std::string token =
      "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_"
      "5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4"
      "IwqDA==";
  EXPECT_EQ(fernet_decrypt(key, token), "hello");
  std::string fresh = fernet_encrypt(key, "hello", 1773115509.9);
  EXPECT_EQ(fernet_decrypt(key, fresh), "hello");
  // Every Fernet token begins with the version byte 0x80.
  EXPECT_EQ(static_cast<unsigned char>(base64_decode(fresh, true)->at(0)), 0x80);

  std::string tampered = token;
  // Character 60 falls in byte 45, inside the HMAC that starts at byte 41 after 1 version, 8 time,
  // 16 IV and 16 ciphertext bytes. The choice between A and B makes sure that the character really
  // changes.
  tampered[60] = tampered[60] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {tampered, std::string("gAAAAA=="), std::string("not base64")}) {
    EXPECT_THROW(fernet_decrypt(key, bad), OsError) << bad;
  }
}

TEST_F(SecretStoreTest, UserKeyLayerRoundTripsAndKeepsItsKeyPrivate) {
  // The explicit length 3 is needed because a view built from a plain literal would stop at the
  // leading zero byte.
  for (std::string_view data : {std::string_view(""), std::string_view("sk-secret 密钥"),
                                std::string_view("\0\x01\x02", 3)}) {
    std::string sealed = protector.protect(data);
    EXPECT_EQ(sealed.substr(0, 5), std::string("QVU1\0", 5));
    // Searching for an empty string always succeeds at position 0, so the empty case looks for
    // other bytes instead.
    EXPECT_EQ(sealed.find(data.empty() ? "\x01\x02\x03" : data), std::string::npos);
    EXPECT_EQ(protector.unprotect(sealed), data);
  }
  EXPECT_EQ(mode_of(protector.key_file().parent_path()), 0700u);
  EXPECT_EQ(mode_of(protector.key_file()), 0600u);
  EXPECT_EQ(fs::file_size(protector.key_file()), 32u);

  // A second protector over the same folder uses the same key; another user's
  // key folder cannot open it.
  SecretProtector same(dir / "config" / "quorvantis", identity());
  EXPECT_EQ(same.unprotect(protector.protect("x")), "x");
  SecretProtector other(dir / "other", identity());
  EXPECT_EQ(decryption_error(other, protector.protect("x")), kDecryptionFailed);
}

TEST_F(SecretStoreTest, FallsBackToTheIdentityKeyWhenTheUserKeyCannotBeUsed) {
  // A damaged key file is never replaced (that would orphan every secret).
  write_text(dir / "broken" / "user.key", "short");
  // The key file here holds five bytes instead of 32, so the user key layer cannot be used and
  // protect turns to the identity key.
  SecretProtector broken(dir / "broken", identity());
  std::string sealed = broken.protect("api key");
  EXPECT_EQ(sealed.substr(0, 5), std::string("QVF3\0", 5));
  EXPECT_EQ(read_text(dir / "broken" / "user.key"), "short");
  // Anyone with the same identity can read the fallback, with or without a user key.
  EXPECT_EQ(protector.unprotect(sealed), "api key");
  EXPECT_EQ(protector.unprotect(protector.seal_with_fallback("")), "");
}

// The eight bytes after the version: the token's time, big-endian seconds.
std::uint64_t fernet_time(std::string_view token) {
  std::string raw = *base64_decode(token, true);
  std::uint64_t t = 0;
  // Starts at 1 to skip the version byte. Without the cast, a byte of 0x80 or more could be
  // sign-extended and overwrite the higher bits of the sum.
  for (int i = 1; i <= 8; ++i) t = (t << 8) | static_cast<unsigned char>(raw[i]);
  return t;
}

TEST_F(SecretStoreTest, FallbackTokensCarryTheTimeOfTheGivenClock) {
  const std::string key = base64_encode(std::string(32, 'k'), true);
  // The fraction is dropped, not rounded: 1773115509.9 is stored as 1773115509. A negative time
  // becomes 0.
  EXPECT_EQ(fernet_time(fernet_encrypt(key, "x", 1773115509.9)), 1773115509u);
  EXPECT_EQ(fernet_time(fernet_encrypt(key, "x", -5)), 0u);

  write_text(dir / "broken" / "user.key", "short");
  ManualClock clock(1700000000.5);
  SecretProtector broken(dir / "broken", identity(), clock);
  std::string sealed = broken.protect("api key");
  ASSERT_EQ(sealed.substr(0, 5), std::string("QVF3\0", 5));
  // Skips the five-byte tag, as only the rest is a Fernet token.
  EXPECT_EQ(fernet_time(std::string_view(sealed).substr(5)), 1700000000u);
  EXPECT_EQ(broken.unprotect(sealed), "api key");
}

TEST_F(SecretStoreTest, OlderFallbackFormIsStillRead) {
  // Built by hand, because protect writes the QVF3 form when it falls back.
  std::string v2 =
      std::string("QVF2\0", 5) + fernet_encrypt(protector.fallback_key_v2(), "old", 1773115509);
  EXPECT_EQ(protector.unprotect(v2), "old");
  EXPECT_NE(protector.fallback_key_v2(), protector.fallback_key_v3());
  // Thirty-two key bytes take 11 groups of four Base64 characters, padding included, which makes
  // 44.
  EXPECT_EQ(protector.fallback_key_v3().size(), 44u);
}

TEST_F(SecretStoreTest, DataThatCannotBeUnsealedFails) {
  std::string foreign_key = base64_encode(std::string(32, 'k'), true);
  SecretProtector stranger(dir / "stranger", identity("someone-else"));
  std::string sealed_user = protector.protect("v");
  std::string cut_user = sealed_user.substr(0, sealed_user.size() - 1);
  std::string flipped_user = sealed_user;
  // Index 8 lies beyond the tag, so the data still goes to the user key layer and has to fail
  // there.
  flipped_user[8] ^= 1;
  // A known tag with the wrong key, garbage, another user's fallback, damaged data, untagged text
  // and empty input all end in the same message, so callers cannot tell the causes apart.
  for (const std::string& data :
       {std::string("QVF3\0", 5) + fernet_encrypt(foreign_key, "v", 1773115509),
        std::string("QVF2\0", 5) + fernet_encrypt(foreign_key, "v", 1773115509),
        std::string("QVF3\0", 5) + "garbage", stranger.seal_with_fallback("v"), cut_user,
        flipped_user, std::string("plain settings"), std::string()}) {
    EXPECT_EQ(decryption_error(protector, data), kDecryptionFailed) << data.size();
  }
}

TEST_F(SecretStoreTest, SavedEnvelopeIsCompactSealedAndPrivate) {
  fs::path file = dir / "root" / "private" / "provider.json";
  Json settings = {{"provider", {{"name", "自动识别"}, {"api_key", "sk-abcdefghijkl"}}}};
  save_secret_json(file, settings, protector);

  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  std::string text = read_text(file);
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
  // A match at position 0 makes this a prefix test. It fixes the member order and the format name
  // as well as the content.
  EXPECT_EQ(text.rfind("{\"_secret_format\":\"quorvantis-dpapi-json-v1\",\"blob\":\"", 0), 0u);
  Json envelope = Json::parse(text);
  std::string sealed = *base64_decode(envelope["blob"].get<std::string>());
  EXPECT_EQ(sealed.find("sk-abcdefghijkl"), std::string::npos);
  EXPECT_EQ(load_secret_json(file, Json::object(), protector), settings);
  // Only the envelope is left in the folder: no temporary survives.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SecretStoreTest, MissingFileGivesACopyOfTheDefaultAndWritesNothing) {
  fs::path file = dir / "private" / "telegram.json";
  Json fallback = {{"BotToken", ""}};
  Json loaded = load_secret_json(file, fallback, protector);
  // Changes the loaded value to show that it shares nothing with the caller's default.
  loaded["BotToken"] = "changed";
  EXPECT_EQ(fallback["BotToken"], "");
  EXPECT_EQ(load_secret_json(file, Json::object(), protector), Json::object());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SecretStoreTest, ClearTextSettingsAreSealedInPlace) {
  fs::path file = dir / "private" / "provider.json";
  // The text starts with a UTF-8 byte order mark, which the loader has to accept.
  write_text(file, "\xEF\xBB\xBF{\"provider\": {\"api_key\": \"sk-plaintextkey1\"}}");
  // Loading has a side effect here: the clear text is read and the same file is replaced by a
  // sealed envelope. The second load below goes through decryption and must give equal settings.
  Json loaded = load_secret_json(file, Json::object(), protector);
  EXPECT_EQ(loaded["provider"]["api_key"], "sk-plaintextkey1");
  std::string text = read_text(file);
  EXPECT_EQ(text.find("sk-plaintextkey1"), std::string::npos);
  EXPECT_EQ(Json::parse(text)["_secret_format"], "quorvantis-dpapi-json-v1");
  EXPECT_EQ(load_secret_json(file, Json::object(), protector), loaded);
}

TEST_F(SecretStoreTest, UnreadableFilesAreErrorsNeverEmptySettings) {
  fs::path file = dir / "private" / "provider.json";
  // Seals a payload with the right key, so that the failure comes from what is inside and not from
  // the unsealing.
  auto sealed_blob = [&](std::string_view payload) {
    return base64_encode(protector.protect(payload));
  };
  struct Case {
    std::string content;
    std::string message;
  };
  const std::string env = "{\"_secret_format\":\"quorvantis-dpapi-json-v1\",\"blob\":";
  // The message tells the stage that failed: unreadable text, a top level that is no object, or a
  // blob that does not open. A payload that unseals but does not parse counts as not decryptable,
  // while one that parses to an array is an invalid payload.
  for (const Case& c : {
           Case{"{not json", "sensitive configuration is unreadable: provider.json"},
           Case{"{\"a\":\"\xff\"}", "sensitive configuration is unreadable: provider.json"},
           Case{"[1, 2]", "sensitive configuration has an invalid format: provider.json"},
           Case{env + "\"@@@@\"}", "sensitive configuration cannot be decrypted: provider.json"},
           Case{env + "12}", "sensitive configuration cannot be decrypted: provider.json"},
           Case{"{\"_secret_format\":\"quorvantis-dpapi-json-v1\"}",
                "sensitive configuration cannot be decrypted: provider.json"},
           Case{env + "\"" + base64_encode("QVF3\0garbage") + "\"}",
                "sensitive configuration cannot be decrypted: provider.json"},
           Case{env + "\"" + sealed_blob("{broken") + "\"}",
                "sensitive configuration cannot be decrypted: provider.json"},
           Case{env + "\"" + sealed_blob("[1]") + "\"}",
                "sensitive configuration has an invalid payload: provider.json"},
       }) {
    write_text(file, c.content);
    EXPECT_EQ(store_error([&] { load_secret_json(file, Json::object(), protector); }), c.message)
        << c.content;
    EXPECT_EQ(read_text(file), c.content) << "a bad file is never rewritten";
  }
}

TEST_F(SecretStoreTest, SaveRefusalsLeaveThePreviousContent) {
  fs::path file = dir / "private" / "provider.json";
  EXPECT_EQ(store_error([&] { save_secret_json(file, Json::array({1}), protector); }),
            "sensitive configuration must be an object");
  save_secret_json(file, {{"a", 1}}, protector);
  std::string before = read_text(file);
  // A folder in the way of the target: the move cannot happen.
  fs::path blocked = dir / "private" / "blocked.json";
  // The entry inside keeps the folder from being empty, so it cannot simply be replaced.
  fs::create_directories(blocked / "inside");
  EXPECT_EQ(store_error([&] {
              save_secret_json(blocked, {{"a", 2}}, protector);
            }),
            "sensitive configuration could not be saved: blocked.json");
  EXPECT_EQ(read_text(file), before);
  try {
    save_secret_json(blocked, {{"a", 2}}, protector);
  } catch (const OsError& e) {
    // Caught through the base class, the error still reports the name of its derived type.
    EXPECT_STREQ(e.type_name(), "SecretStoreError");
  }
}

}  // namespace
}  // namespace qv::foundation
