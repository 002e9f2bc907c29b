#include "foundation/ai_client.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "support/fake_ai_provider.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {

using qv::testing::FakeAiProvider;
using qv::testing::TempDir;

TEST(AiClientRole, InferredFromThePromptStart) {
  std::string chinese_filler;
  for (int i = 0; i < 580; ++i) chinese_filler += "金";
  struct Case {
    std::string prompt;
    std::optional<std::string> role;
  };
  for (const Case& c : {
           Case{"You are AI2, the final planner.", "ai2"},
           Case{"you Are ai4. Manage the position.", "ai4"},
           Case{"Final planner. YOU ARE AI4", "ai2"},
           Case{"You are monitoring one unfilled order", "ai4"},
           Case{"Asynchronous causal auditor of the day", "ai3"},
           Case{"Audit up to 20 trades", "ai3"},
           Case{"Distil for AI1, AI2 and AI3", "ai1"},
           Case{"Output for ai1 and ai3 readers", "ai1"},
           Case{"Translate this text", std::nullopt},
           Case{std::string(600, ' ') + "You are AI4", std::nullopt},
           Case{chinese_filler + "you are ai4", "ai4"},
       }) {
    EXPECT_EQ(infer_role(c.prompt), c.role) << c.prompt.substr(0, 60);
  }
}

class AiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.set_default_answer(R"({"who": "common"})");
    fake.answer_for_model("ai4-model", R"({"who": "ai4"})");
    fake.answer_for_model("ai3-model", R"({"who": "ai3"})");
    save(settings("common-model"));
  }
  Json settings(const std::string& common_model) {
    Json entry = {{"name", "自动识别"},
                  {"base_url", fake.base_url()},
                  {"model", "ai4-model"},
                  {"api_key", "role-key"},
                  {"api_format", "auto"}};
    Json incomplete = entry;
    incomplete["model"] = "ai3-model";
    incomplete["api_key"] = "";
    return {{"provider",
             {{"name", "自动识别"},
              {"base_url", fake.base_url() + "/v1"},
              {"model", common_model},
              {"api_key", "common-key"},
              {"api_format", "openai_chat"},
              {"advanced", {{"ai4", entry}, {"ai3", incomplete}}}}}};
  }
  void save(const Json& value) { save_secret_json(file, value, protector); }
  std::string who(const std::string& prompt, std::optional<std::string> role = std::nullopt) {
    return client.request(prompt, {{"x", 1}}, 5, role)["who"].get<std::string>();
  }

  TempDir dir;
  FakeAiProvider fake;
  SecretProtector protector{dir / "key", {"machine", "user", "/home/user", "host"}};
  std::filesystem::path file = dir / "private" / "provider.json";
  AiClient client{file, protector};
};

TEST_F(AiClientTest, PicksTheRolesProvider) {
  EXPECT_EQ(who("You are AI4. Review the position."), "ai4");
  EXPECT_EQ(fake.requests().back().api_key, "role-key");
  EXPECT_EQ(who("Plain prompt", "ai4"), "ai4");
  EXPECT_EQ(who("You are AI4.", "ai1"), "common") << "an explicit role wins";
  EXPECT_EQ(who("You are AI3, the reviewer."), "common") << "an incomplete entry is not used";
  EXPECT_EQ(fake.requests().back().api_key, "common-key");
  EXPECT_EQ(fake.requests().back().path, "/v1/chat/completions");
}

TEST_F(AiClientTest, ReadsTheSettingsAfreshOnEveryRequest) {
  EXPECT_EQ(who("Translate"), "common");
  save(settings("ai3-model"));
  EXPECT_EQ(who("Translate"), "ai3");
}

TEST_F(AiClientTest, MissingAndUnreadableSettings) {
  std::filesystem::remove(file);
  try {
    who("Translate");
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "[AI配置错误] AI供应商、模型、API地址或API Key尚未完整配置");
  }
  qv::testing::write_text(file, "{torn");
  EXPECT_THROW(who("Translate"), SecretStoreError);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(AiClientTest, OneClientServesSeveralThreads) {
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        bool ai4 = (t + i) % 2 == 0;
        if (who(ai4 ? "You are AI4" : "Translate") == (ai4 ? "ai4" : "common")) ++right;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(right.load(), 12);
}

}  // namespace
}  // namespace qv::foundation
