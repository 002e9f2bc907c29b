#include "foundation/redaction.h"

#include <gtest/gtest.h>

namespace qv::foundation {
namespace {

TEST(RedactThenCut, BlanksSecretsBeforeCutting) {
  const std::string key = "KEY0123456789abcdef";
  const std::string secret = "SECRETzyxwvutsrq";
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      // A key that straddles the cut: replaced whole, so no prefix is left.
      {"error: " + key + " rejected", {key}, 12, "error: *** r"},
      {"error: " + key, {key}, 10, "error: ***"},
      // Several secrets, each everywhere it occurs.
      {key + "/" + secret + "/" + key, {key, secret}, 100, "***/***/***"},
      // Text already cut inside a secret: its prefix of 6+ characters goes.
      {"body " + key.substr(0, 8), {key}, 100, "body ***"},
      {"body " + secret.substr(0, 6), {secret, key}, 100, "body ***"},
      // Five characters are too few to tell from ordinary text.
      {"body KEY01", {key}, 100, "body KEY01"},
      // Empty secrets change nothing; the cut counts code points.
      {"价格错误abc", {""}, 4, "价格错误"},
      {"plain text", {}, 5, "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_then_cut(c.text, c.secrets, c.max), c.out) << c.text;
  }
}

TEST(RedactThenCut, ResultStaysWithinTheLimit) {
  const std::string key = "abcdefghijklmnop";
  std::string text(995, 'x');
  text += key;
  std::string out = redact_then_cut(text, {key}, 1000);
  EXPECT_EQ(out, std::string(995, 'x') + "***");
  EXPECT_EQ(out.find("abcde"), std::string::npos);
}

}  // namespace
}  // namespace qv::foundation
