// The Telegram chat path: free text of the bound chat goes to the assistant
// and its answer goes back, with a short history per chat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "foundation/http_client.h"
#include "operator/assistant_test_host.h"
#include "operator/telegram_bot.h"
#include "support/fake_telegram.h"

namespace qv::operator_ui {
namespace {

using ::testing::HasSubstr;
using qv::testing::FakeTelegram;

// Serves as chat id, sender id, allowed id in the settings and, as text, the key in the history
// file; these must agree for a message to be accepted and found again.
constexpr std::int64_t kChat = 55501;

// Gives fixed or empty replies, so the answers seen in these tests come from the chat path and not
// from the host.
class QuietHost : public TelegramHost {
 public:
  TelegramView view() override { return {}; }
  std::string status_text(const std::string&) override { return "状态"; }
  TelegramPhoto curve_photo(const std::string&) override { return {}; }
  std::string command(const std::string&) override { return {}; }
};

// An assistant that holds its answer until released, to see the busy reply.
class GatedAssistant : public TelegramAssistant {
 public:
  void remember_preference(const std::string& q) override {
    std::lock_guard lock(mutex);
    remembered.push_back(q);
  }
  std::string answer(const std::string& q, const Json& history) override {
    std::unique_lock lock(mutex);
    // Recorded before the wait, so the history is stored even while the answer is held back.
    histories.push_back(history);
    entered = true;
    changed.notify_all();
    // Waiting gives up the mutex, which lets release() take it. Since open is not reset, later
    // questions pass straight through once the gate has been opened.
    changed.wait(lock, [&] { return open; });
    if (!failure.empty()) throw std::runtime_error(failure);
    return "答：" + q;
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    // The predicate covers the case where answer() was entered before this call, when the
    // notification has already passed.
    changed.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, open = false;
  std::string failure;
  std::vector<std::string> remembered;
  std::vector<Json> histories;
};

class AssistantTelegram : public ::testing::Test {
 protected:
  // The bot is given the path of this protected file, so it is written before any test calls
  // make_bot. The members are already constructed when this body runs.
  AssistantTelegram() {
    foundation::save_secret_json(settings_path(), Json{{"BotToken", "111:tok-telegram-test"}, {"AllowedChatId", std::to_string(kChat)}},
                                 world.protector);
  }
  std::filesystem::path settings_path() { return world.dir / "private" / "telegram.json"; }
  std::unique_ptr<TelegramBot> make_bot() {
    return std::make_unique<TelegramBot>(settings_path(), fake.base_url(), foundation::make_http_client(), host,
                                         nullptr, clock, world.protector);
  }
  Json text(const std::string& t) { return FakeTelegram::message(kChat, "private", kChat, "owner", t, clock.now()); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& call : fake.calls("sendMessage")) out.push_back(call.fields.at("text"));
    return out;
  }

  test::AssistantWorld world;
  foundation::ManualClock clock;
  FakeTelegram fake;
  QuietHost host;
};

TEST_F(AssistantTelegram, AnswersFreeTextWithTheAssistantAndKeepsHistory) {
  test::RecordingAssistantHost engines;
  AssistantAI assistant(world.dir.path(), world.shared, engines, world.options());
  // The model replies with a JSON object; the chat receives just the text of its "answer" member.
  world.fake.set_default_answer(R"({"answer": "当前没有持仓。"})");
  auto bot = make_bot();
  bot->set_assistant(&assistant);
  // This message carries a lasting wish and a question at once. The wish is stored as a preference
  // for ai2, and the text is still answered.
  bot->handle_update(text("ai2 更谨慎一点，现在有持仓吗"));
  // The answer is produced in the background after handle_update returns, so the checks below must
  // wait for it.
  bot->wait_assistant_idle();
  ASSERT_TRUE(fake.wait_for("sendMessage", 1));
  EXPECT_EQ(texts().back(), "当前没有持仓。");
  EXPECT_EQ(world.last_context()["response_style"], "telegram_direct");
  EXPECT_EQ(assistant.knowledge().active_preferences("ai2").size(), 1u) << "the caution remark was stored";

  const Json history = read_telegram_history(world.dir / "data" / "telegram_assistant_conversations.json");
  ASSERT_EQ(history[std::to_string(kChat)].size(), 2u);
  EXPECT_EQ(history[std::to_string(kChat)][1]["content"], "当前没有持仓。");

  // "/new" forgets the chat's history; other commands are no questions.
  bot->handle_update(text(" /new "));
  EXPECT_EQ(texts().back(), "已开始新的 AI 助手对话。直接发送问题即可。");
  EXPECT_FALSE(read_telegram_history(world.dir / "data" / "telegram_assistant_conversations.json")
                   .contains(std::to_string(kChat)));
  // An unchanged request count proves that the unknown command did not reach the model.
  const std::size_t before = world.fake.request_count();
  bot->handle_update(text("/status_unknown"));
  bot->wait_assistant_idle();
  EXPECT_EQ(world.fake.request_count(), before);
}

TEST_F(AssistantTelegram, OneQuestionPerChatAndFailuresGetTheFixedReply) {
  GatedAssistant assistant;
  // Declared after the assistant and so destroyed before it, which keeps the pointer given to
  // set_assistant valid for the bot's whole life.
  auto bot = make_bot();
  bot->set_assistant(&assistant);
  // 24 earlier turns: the assistant gets the last 20 and the new question.
  Json turns = Json::array();
  for (int i = 0; i < 24; ++i) turns.push_back({{"role", "user"}, {"content", "t" + std::to_string(i)}});
  foundation::write_json_atomic(world.dir / "data" / "telegram_assistant_conversations.json",
                                Json{{std::to_string(kChat), turns}});

  bot->handle_update(text("第一个问题"));
  // Makes sure the first question is being held inside answer(), so the second one is certain to
  // meet a busy chat.
  assistant.wait_entered();
  bot->handle_update(text("第二个问题"));
  // The busy notice is the first message sent, because the first answer is still behind the gate.
  ASSERT_TRUE(fake.wait_for("sendMessage", 1));
  EXPECT_EQ(texts().back(), "AI 助手正在回答上一条问题，请稍候。");
  assistant.release();
  bot->wait_assistant_idle();
  ASSERT_TRUE(fake.wait_for("sendMessage", 2));
  EXPECT_EQ(texts().back(), "答：第一个问题");
  ASSERT_EQ(assistant.histories.size(), 1u);
  // Of t0 to t23 the last 20 are t4 to t23; with the new question that makes 21.
  ASSERT_EQ(assistant.histories[0].size(), 21u);
  EXPECT_EQ(assistant.histories[0][0]["content"], "t4");
  EXPECT_EQ(assistant.histories[0][20]["content"], "第一个问题");
  EXPECT_EQ(assistant.remembered, std::vector<std::string>{"第一个问题"});
  const Json stored = read_telegram_history(world.dir / "data" / "telegram_assistant_conversations.json");
  // 20 kept turns plus the answered question and its answer.
  EXPECT_EQ(stored[std::to_string(kChat)].size(), 22u) << "the busy question is not stored";

  // Set without the lock, which works because the bot is idle and no thread is inside answer().
  // The exception text stays out of the chat: the user gets a fixed sentence.
  assistant.failure = "[连接] provider down";
  bot->handle_update(text("第三个问题"));
  bot->wait_assistant_idle();
  ASSERT_TRUE(fake.wait_for("sendMessage", 3));
  EXPECT_EQ(texts().back(), "AI 助手回答失败，请检查 AI 接口设置或稍后重试。");
}

TEST_F(AssistantTelegram, LongAnswersGoInNumberedChunks) {
  GatedAssistant assistant;
  // Opening the gate in advance lets answer() return at once.
  assistant.release();
  auto bot = make_bot();
  bot->set_assistant(&assistant);
  // The echoed answer is 5002 characters long, above Telegram's limit of 4096 for one message, so
  // it needs two parts.
  bot->handle_update(text(std::string(5000, 'q')));
  bot->wait_assistant_idle();
  ASSERT_TRUE(fake.wait_for("sendMessage", 2));
  const auto sent = texts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0], ::testing::StartsWith("AI 助手 1/2"));
  EXPECT_THAT(sent[1], ::testing::StartsWith("AI 助手 2/2"));
}

}  // namespace
}  // namespace qv::operator_ui
