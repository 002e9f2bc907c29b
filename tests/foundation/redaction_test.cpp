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

// Error texts as AI providers send them: the key and the value after a credential
// name go, the words of the sentence stay.
TEST(RedactCredentials, HidesTheKeyAndKeepsTheWordsOfProviderErrors) {
  const std::string key = "sk-proj-AbCdEf0123456789xyz";
  const struct {
    std::string text;
    std::vector<std::string> secrets;
    std::string out;
  } cases[] = {
      {"Incorrect API key provided: sk-abc...xyz. You can find your API key at "
       "https://platform.openai.com/account/api-keys.",
       {},
       "Incorrect API key provided: sk-***. You can find your API key at "
       "https://platform.openai.com/account/api-keys."},
      {"Incorrect API key provided: " + key + ". You can find your API key at "
       "https://platform.openai.com/account/api-keys.",
       {key},
       "Incorrect API key provided: ***. You can find your API key at "
       "https://platform.openai.com/account/api-keys."},
      {"Incorrect API key provided: sk-proj-ab**********************xy9Z.",
       {},
       "Incorrect API key provided: sk-***."},
      {"API key not valid. Please pass a valid API key.", {},
       "API key not valid. Please pass a valid API key."},
      {R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       {},
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"},
      {"Authentication Fails, Your api key: ****abcd is invalid", {},
       "Authentication Fails, Your api key: *** is invalid"},
      {"You didn't provide an API key. You need to provide your API key in an Authorization "
       "header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY).",
       {},
       "You didn't provide an API key. You need to provide your API key in an Authorization "
       "header using Bearer auth (i.e. Authorization: Bearer ***)."},
      {"POST /v1beta/models/gemini:generateContent?key=AIzaSyExample123&alt=json failed", {},
       "POST /v1beta/models/gemini:generateContent?key=***&alt=json failed"},
      {R"({"api_key": "v1", "x-api-key":'v2'} api key = k9 trailing)", {},
       R"({"api_key": "***", "x-api-key":'***'} api key = *** trailing)"},
      // Too short for a key: a word of the text.
      {"see sk-short and sk-a.b.", {}, "see sk-short and sk-a.b."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_credentials(c.text, c.secrets), c.out) << c.text;
  }
}

}  // namespace
}  // namespace qv::foundation
