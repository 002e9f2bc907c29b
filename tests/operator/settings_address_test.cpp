/*
 * Runs a table of addresses and expected verdicts through is_allowed_ai_address, then checks the
 * refusal text that ai_address_refusal gives.
 */
#include "operator/settings_address.h"

#include <gtest/gtest.h>

namespace qv::operator_ui {
namespace {

TEST(SettingsAddress, OnlyHttpsOrAnExactLoopbackHost) {
  struct Case {
    const char* address;
    bool allowed;
  };
  // The scheme matches in either letter case. Plain http needs a host that is exactly a loopback
  // name, so a longer host that merely begins with localhost fails.
  const Case cases[] = {
      {"https://api.example.com/v1", true},
      {"HTTPS://API.EXAMPLE.COM", true},
      {"http://localhost:11434/v1", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:8080", true},
      {"http://api.example.com", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost@evil.example", false},
      {"http://user:pw@localhost", false},
      {"ftp://localhost", false},
      {"localhost:8080", false},
      {"https://", false},
      {"https://exa mple.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_ai_address(c.address), c.allowed) << c.address;
  }
  // An empty address gives no refusal text here.
  EXPECT_EQ(ai_address_refusal(""), std::nullopt);
  // The role label goes before the message.
  EXPECT_EQ(ai_address_refusal("http://evil.example", "AI3"),
            "AI3：AI API地址必须使用 HTTPS（本机接口除外）");
}

}  // namespace
}  // namespace qv::operator_ui
