/*
 * Runs the role provider dialog against a local fake server and checks both what the user is told
 * and what reached the server. test_role leaves its request to a worker, so a test fills a role's
 * fields, starts the check and calls finish before it reads the outcome. The last test destroys
 * the dialog instead of finishing.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

#include "operator/role_providers_dialog.h"
#include "settings_prompts.h"
#include "support/fake_ai_provider.h"

namespace qv::operator_ui {
namespace {

using test::ScriptedPrompts;

void fill(RoleProvidersDialog& d, const char* role, const std::string& model, const std::string& url,
          const std::string& key) {
  d.field(role, "model")->setText(QString::fromStdString(model));
  d.field(role, "base_url")->setText(QString::fromStdString(url));
  d.field(role, "api_key")->setText(QString::fromStdString(key));
}

// The join comes first: a result the worker posts just before it ends is then already queued, and
// draining delivers it to the window.
void finish(RoleProvidersDialog& d) {
  d.join_workers();
  test::drain_events();
}

TEST(RoleProvidersDialog, EachRoleIsTestedAgainstItsOwnProvider) {
  testing::FakeAiProvider ai;
  ai.set_default_answer(R"({"ok": true})");
  ScriptedPrompts script;
  RoleProvidersDialog dialog(Json::object(), default_provider_request(), script.prompts(), {});
  fill(dialog, "ai2", "m-ai2", ai.base_url() + "/v1", "key-ai2");
  dialog.test_role("ai2");
  // Read before any event is pumped, so test_role itself has to disable the button and change its
  // text.
  EXPECT_FALSE(dialog.test_button("ai2")->isEnabled());
  EXPECT_EQ(dialog.test_button("ai2")->text().toStdString(), "测试中…");
  dialog.test_role("ai2");  // ignored while the first runs
  finish(dialog);
  EXPECT_TRUE(dialog.test_button("ai2")->isEnabled());
  EXPECT_EQ(dialog.test_button("ai2")->text().toStdString(), "测试");
  // One box here and one request below for two calls: the second was dropped, not queued.
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(script.last().title, "高级接口测试成功");
  EXPECT_EQ(script.last().text, "AI2 接口可用");
  ASSERT_EQ(ai.request_count(), 1u);
  EXPECT_EQ(ai.requests()[0].api_key, "key-ai2");
  EXPECT_EQ(ai.requests()[0].model, "m-ai2");

  ai.script({.status = 401, .body = R"({"error":{"message":"bad key"}})", .times = 5});
  fill(dialog, "ai4", "m-ai4", ai.base_url(), "bad");
  dialog.test_role("ai4");
  finish(dialog);
  EXPECT_EQ(script.last().title, "高级接口测试失败");
  EXPECT_EQ(script.last().kind, BoxKind::Error);

  // The box is expected without finish, so the incomplete group has to be turned down within the
  // call.
  dialog.test_role("ai1");  // empty group
  EXPECT_EQ(script.last().title, "高级接口");
  EXPECT_EQ(script.last().text, "请完整填写 AI1 的模型、API地址和Key");
  EXPECT_EQ(script.last().kind, BoxKind::Warning);
}

TEST(RoleProvidersDialog, ARefusedAddressNeverReceivesTheKey) {
  testing::FakeAiProvider ai;
  ScriptedPrompts script;
  RoleProvidersDialog dialog(Json::object(), default_provider_request(), script.prompts(), {});
  const std::string port = std::to_string(ai.port());
  // Each of these reaches the fake's port, but none is a local address by its exact name.
  for (const std::string& url : {"http://127.1:" + port, "http://localhost.:" + port, "http://0x7f000001:" + port}) {
    fill(dialog, "ai3", "m", url, "secret-ai3");
    dialog.test_role("ai3");
    // Needed although a refusal is expected: a request sent by mistake would have ended before the
    // count is read.
    finish(dialog);
    EXPECT_EQ(script.last().text, "AI3：AI API地址必须使用 HTTPS（本机接口除外）") << url;
    EXPECT_TRUE(dialog.test_button("ai3")->isEnabled()) << url;
  }
  EXPECT_EQ(ai.request_count(), 0u);
}

TEST(RoleProvidersDialog, SaveKeepsOnlyCompleteGroups) {
  Json saved;
  ScriptedPrompts script;
  // ai1 has no key and ai3 is a string: loading has to keep the fields it finds and show the
  // malformed entry as blank.
  const Json loaded = {{"ai1", {{"model", "m1"}, {"base_url", "https://one.example"}}}, {"ai3", "not an object"}};
  RoleProvidersDialog dialog(loaded, default_provider_request(), script.prompts(),
                             [&](const Json& map) { saved = map; });
  EXPECT_EQ(dialog.field("ai1", "model")->text().toStdString(), "m1");
  EXPECT_TRUE(dialog.field("ai1", "api_key")->text().isEmpty());
  EXPECT_EQ(dialog.field("ai1", "api_key")->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(dialog.field("ai3", "model")->text().isEmpty());
  fill(dialog, "ai2", " m2 ", "api.two.example/v1/", "k2");
  dialog.save();
  EXPECT_EQ(saved, (Json{{"ai2",
                          {{"model", "m2"},
                           {"base_url", "https://api.two.example/v1"},
                           {"api_key", "k2"},
                           {"name", "自动识别"},
                           {"api_format", "auto"}}}}));
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(RoleProvidersDialog, AResultArrivingAfterTheWindowWentIsDropped) {
  testing::FakeAiProvider ai;
  ai.script({.answer = R"({"ok": true})", .delay_seconds = 0.3});
  ScriptedPrompts script;
  {
    RoleProvidersDialog dialog(Json::object(), default_provider_request(), script.prompts(), {});
    fill(dialog, "ai1", "m", ai.base_url(), "k");
    // The dialog is destroyed at the closing brace, while the 0.3 s delay still holds back the
    // answer.
    dialog.test_role("ai1");
  }
  // The script outlives the dialog, so a late result that still opened a box would be recorded
  // here.
  test::drain_events();
  EXPECT_TRUE(script.boxes.empty());
  // Shows that the request did go out, so the empty box list is not the result of a check that
  // never started.
  EXPECT_EQ(ai.request_count(), 1u);
}

}  // namespace
}  // namespace qv::operator_ui
