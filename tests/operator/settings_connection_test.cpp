/*
 * Exercises run_connection_test in its common form and its per-role form, and
 * build_role_providers, which turns stored role groups into provider entries. Some runs go over
 * HTTP to a FakeAiProvider that keeps the requests it received; others pass a ProviderRequest
 * callback, which records its arguments and decides success by returning or throwing. Results are
 * judged by title, text and the ok and started flags.
 */
#include "operator/settings_connection.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/errors.h"
#include "support/fake_ai_provider.h"

namespace qv::operator_ui {
namespace {

TEST(SettingsConnection, CommonAndRoleTestsAgainstTheFakeProvider) {
  testing::FakeAiProvider ai;
  ai.set_default_answer(R"({"ok": true})");

  // The empty last field selects the common test; "ai2" below selects a role test and appears as
  // AI2 in the text. The spaces around the model name are trimmed, as the success text shows.
  const ConnectionResult common = run_connection_test({ai.base_url() + "/v1/", " m-common ", "key-1", ""});
  EXPECT_TRUE(common.ok) << common.text;
  EXPECT_EQ(common.title, "AI连接成功");
  EXPECT_EQ(common.text, "已用真实分析兼容层成功调用模型：m-common");

  const ConnectionResult role = run_connection_test({ai.base_url(), "m-role", "key-2", "ai2"});
  EXPECT_TRUE(role.ok) << role.text;
  EXPECT_EQ(role.text, "AI2 接口可用");

  const auto requests = ai.requests();
  // A lower bound is enough, because only the first and last requests are compared; extra ones in
  // between do not matter.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.front().api_key, "key-1");
  EXPECT_EQ(requests.front().system_prompt, "只返回JSON对象。");
  EXPECT_EQ(requests.back().api_key, "key-2");
  EXPECT_EQ(requests.back().model, "m-role");
  // Only the common test limits the answer's length.
  std::vector<Json> providers;
  // Keeps a copy of each provider object, so the two kinds of test can be compared without a
  // server.
  const ProviderRequest recording = [&](const Json& provider, std::string_view, const Json&, double, bool, bool) {
    providers.push_back(provider);
    return Json::object();
  };
  run_connection_test({ai.base_url(), "m", "k", ""}, recording);
  run_connection_test({ai.base_url(), "m", "k", "ai1"}, recording);
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0]["max_tokens"], 64);
  EXPECT_FALSE(providers[1].contains("max_tokens"));
  EXPECT_EQ(providers[1]["api_format"], "auto");

  // The 401 is scripted for 20 requests, so a repeated attempt meets it too instead of the default
  // answer.
  ai.script({.status = 401, .body = R"({"error":{"message":"bad key"}})", .times = 20});
  const ConnectionResult refused = run_connection_test({ai.base_url(), "m", "bad", "ai3"});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.started);
  EXPECT_EQ(refused.title, "高级接口测试失败");
  EXPECT_FALSE(refused.text.empty());
  // The key is the word bad. Searching for it with a closing quote finds the key in quoted form,
  // yet does not trip over the provider's own words "bad key".
  EXPECT_EQ(refused.text.find("bad\""), std::string::npos);
}

TEST(SettingsConnection, ARefusedAddressNeverReceivesTheKey) {
  testing::FakeAiProvider ai;
  int calls = 0;
  const ProviderRequest recording = [&](const Json&, std::string_view, const Json&, double, bool, bool) {
    ++calls;
    return Json::object();
  };
  struct Case {
    ConnectionTest test;
    std::string title, text;
  };
  // A LAN address is refused like any other plain http host, even with the fake server's port. An
  // empty address is reported as a missing field, not a bad scheme, and a key of one space counts
  // as missing.
  const std::vector<Case> cases = {
      {{"http://localhost.evil.example/v1", "m", "secret", ""}, "AI连接测试", "AI API地址必须使用 HTTPS（本机接口除外）"},
      {{"http://192.168.1.5:" + std::to_string(ai.port()), "m", "secret", "ai4"}, "高级接口",
       "AI4：AI API地址必须使用 HTTPS（本机接口除外）"},
      {{"", "m", "secret", ""}, "AI连接测试", "请先填写 API 地址、模型名称和 API Key。"},
      {{"https://api.example.com", "m", " ", "ai1"}, "高级接口", "请完整填写 AI1 的模型、API地址和Key"},
  };
  for (const Case& c : cases) {
    const ConnectionResult r = run_connection_test(c.test, recording);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.title, c.title);
    EXPECT_EQ(r.text, c.text);
  }
  // Both counters are needed: one covers the callback, the other a request that bypassed it.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ai.request_count(), 0u);
}

TEST(SettingsConnection, OneDirectRetryOnlyWhenTheFailureSpeaksOfTheNetwork) {
  struct Case {
    std::string first_failure;
    bool second_succeeds;
    std::vector<bool> expected_routes;  // direct flag per request
    bool ok;
  };
  // False is the ordinary route, true the direct one. A network or timeout message earns one
  // direct retry, whose outcome decides ok; an authentication failure ends after the first
  // request.
  const std::vector<Case> cases = {
      {"[网络错误] Connection refused", true, {false, true}, true},
      {"operation timed out", false, {false, true}, false},
      {"[鉴权失败] 401", true, {false}, false},
  };
  for (const Case& c : cases) {
    std::vector<bool> routes;
    std::vector<double> timeouts;
    std::vector<bool> display;
    const ProviderRequest request = [&](const Json& provider, std::string_view, const Json& content, double timeout,
                                        bool display_only, bool direct) -> Json {
      // One attempt per call leaves the retry to run_connection_test, so each recorded route is
      // one request.
      EXPECT_EQ(provider["request_attempts"], 1);
      EXPECT_EQ(content, (Json{{"test", true}}));
      routes.push_back(direct);
      timeouts.push_back(timeout);
      display.push_back(display_only);
      // The first call fails in every case; the second fails with the same message unless the case
      // lets it succeed.
      if (routes.size() == 1 || !c.second_succeeds) throw foundation::ProviderError(c.first_failure);
      return Json::object();
    };
    const ConnectionResult r = run_connection_test({"https://api.example.com", "m", "k", ""}, request);
    EXPECT_EQ(routes, c.expected_routes) << c.first_failure;
    EXPECT_EQ(r.ok, c.ok) << c.first_failure;
    for (double t : timeouts) EXPECT_EQ(t, 15.0);
    for (bool d : display) EXPECT_TRUE(d);
  }
}

TEST(SettingsConnection, OnlyCompleteRoleGroupsGetAnEntry) {
  const Json groups = {
      {"ai1", {{"model", "m1"}, {"base_url", ""}, {"api_key", "k"}}},
      {"ai2", {{"model", " m2 "}, {"base_url", "api.two.example/"}, {"api_key", "k2"}}},
      {"ai9", {{"model", "m"}, {"base_url", "https://x"}, {"api_key", "k"}}},
  };
  EXPECT_EQ(build_role_providers(groups),
            (Json{{"ai2", {{"model", "m2"}, {"base_url", "https://api.two.example"}, {"api_key", "k2"},
                           {"name", "自动识别"}, {"api_format", "auto"}}}}));
}

}  // namespace
}  // namespace qv::operator_ui
