#include "foundation/digest.h"

#include <gtest/gtest.h>

namespace qv::foundation {
namespace {

TEST(DigestTest, PublishedVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abc").size(), 32u);
  // RFC 4231, test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_base64("key", "The quick brown fox jumps over the lazy dog"),
            "97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg=");
  EXPECT_EQ(hex_lower(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(DigestTest, Base64RoundTripsAndDecodesStrictly) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), std::string(plain));
  }
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64_encode("\xfb\xff", true), "-_8=");
  EXPECT_EQ(base64_decode("-_8=", true), std::string("\xfb\xff"));
  struct Case {
    const char* text;
    bool url_safe;
  };
  for (const Case& c :
       {Case{"Zm9", false}, Case{"Zm=v", false}, Case{"Zm9v!A==", false}, Case{"-_8=", false},
        Case{"+/8=", true}, Case{"====", false}, Case{"Zg==Zg==", false}, Case{"Zm9v\n", false}})
    EXPECT_FALSE(base64_decode(c.text, c.url_safe).has_value()) << c.text;
}

}  // namespace
}  // namespace qv::foundation
