// The chat window driven offscreen over the fake AI provider.
#include "operator/assistant_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>

#include "foundation/text.h"
#include "operator/assistant_test_host.h"

namespace qv::operator_ui {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives an AssistantChat over a test world with a fake provider and a recording host. A test sets
// the reply with answer_with(), sends a question with ask(), which leaves the answer pending, and
// calls settle() to let it land. The confirm and system_message callbacks write into the fixture,
// so a test can check what the user was asked and told.
class AssistantWindowTest : public ::testing::Test {
 protected:
  // The host's mode is set before the chat is built. The confirm callback reads say_yes at the
  // moment of asking, so a test can change its mind between questions.
  AssistantWindowTest() {
    host.set_mode("pure_ai", "pure_ai");
    chat = std::make_unique<AssistantChat>(
        world.dir.path(), world.shared, host, world.options(),
        AssistantWindowOptions{.confirm =
                                   [this](const QString& title, const QString& text) {
                                     asked.emplace_back(title.toStdString(), text.toStdString());
                                     return say_yes;
                                   },
                               .system_message = [this](const std::string& text) { messages.push_back(text); }});
  }
  // A worker may still be using the world and the host, so the chat is idle and gone before those
  // members are destroyed.
  ~AssistantWindowTest() override {
    chat->wait_idle();
    chat.reset();
  }
  // The reply stays the default for later requests until it is replaced, so tests that ask twice
  // get the same answer twice.
  void answer_with(const Json& reply) { world.fake.set_default_answer(reply.dump()); }
  // The signal's handler runs inside the emit. A repair confirmation is therefore already recorded
  // when this returns, while the answer still waits for settle().
  void ask(AssistantWindow* window, const std::string& question) {
    window->entry()->setText(QString::fromStdString(question));
    emit window->entry()->returnPressed();
  }
  // Lets the worker finish and its result reach the window.
  void settle() {
    // The order matters: first the worker ends, then events are handled until the window is no
    // longer busy. A closed window also ends the loop, and five seconds is the limit if the answer
    // never lands.
    chat->wait_idle();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
      QCoreApplication::processEvents();
      if (!chat->window() || !chat->window()->busy()) break;
    }
    QCoreApplication::processEvents();
  }
  std::vector<std::string> bubble_texts(AssistantWindow* window) {
    std::vector<std::string> out;
    for (const auto& b : window->bubbles()) out.push_back(b.role + ":" + b.text);
    return out;
  }
  // Reads the saved conversations from disk, so the checks cover what would survive a restart and
  // not the window's memory.
  Json stored() { return foundation::read_json_file(world.dir / "data" / "assistant_conversations.json"); }

  // The chat holds references to world and host, and its callbacks use the members after them, so
  // it is declared last and destroyed first.
  test::AssistantWorld world;
  test::RecordingAssistantHost host;
  std::vector<std::pair<std::string, std::string>> asked;
  std::vector<std::string> messages;
  bool say_yes = true;
  std::unique_ptr<AssistantChat> chat;
};

TEST_F(AssistantWindowTest, QuestionShowsBusyThenTheAnswerBubble) {
  answer_with({{"answer", "AI2 正在等待回踩，暂不入场。"}});
  AssistantWindow* window = chat->open();
  EXPECT_EQ(window->windowTitle(), "Quorvantis - AI 助手");
  EXPECT_EQ(window->status_text(), "就绪");
  EXPECT_EQ(window->title_text(), "新对话");

  const std::string question = "为什么最近两个小时都没有交易，请结合AI2和系统日志帮我仔细分析一下原因";  // over 20 characters
  ask(window, question);
  // No events are handled between ask() and these checks, so the pending state is seen even when
  // the worker has already finished.
  EXPECT_TRUE(window->busy());
  EXPECT_FALSE(window->send_button()->isEnabled());
  EXPECT_EQ(window->status_text(), "正在读取相关日志和知识并生成回答…");
  EXPECT_EQ(window->entry()->text(), "");
  EXPECT_EQ(window->title_text(), foundation::cp_cut(question, 20));
  EXPECT_THAT(bubble_texts(window), ElementsAre("user:" + question));
  // The question is saved before it is answered.
  EXPECT_EQ(stored()[0]["messages"].size(), 1u);

  // Return while the answer is pending keeps the typed text.
  window->entry()->setText("下一个问题");
  // This press must not send anything; the request count of one after settle() confirms it.
  emit window->entry()->returnPressed();
  EXPECT_EQ(window->status_text(), "上一条消息仍在生成，可继续输入，完成后再发送");
  EXPECT_EQ(window->entry()->text(), "下一个问题");

  settle();
  EXPECT_FALSE(window->busy());
  EXPECT_TRUE(window->send_button()->isEnabled());
  EXPECT_EQ(window->status_text(), "回答完成");
  EXPECT_THAT(bubble_texts(window), ElementsAre("user:" + question, "assistant:AI2 正在等待回踩，暂不入场。"));
  // The limit holds for the question's bubble as well as the answer's.
  for (const auto& b : window->bubbles()) EXPECT_LE(b.max_width, 560);
  const Json file = stored();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["title"], foundation::cp_cut(question, 20));
  EXPECT_EQ(file[0]["messages"][1]["role"], "assistant");
  EXPECT_EQ(world.fake.request_count(), 1u);
  EXPECT_THAT(window->sidebar_titles(), ElementsAre(foundation::cp_cut(question, 20)));

  // A later question leaves the title alone.
  ask(window, "再问一次");
  // Two questions with one answer each make the four stored messages, and the title still comes
  // from the first question.
  settle();
  EXPECT_EQ(window->title_text(), foundation::cp_cut(question, 20));
  EXPECT_EQ(stored()[0]["messages"].size(), 4u);
}

// The dialog appears only once the answer is delivered by the event loop. The whole number 2 in
// the reply is shown and saved as 2.0 next to the old 1.0.
TEST_F(AssistantWindowTest, ConfirmedProposalIsWrittenAndMirrored) {
  answer_with({{"answer", "建议调高最低盈亏比，需要你确认。"},
               {"setting_changes", Json::array({{{"key", "pure_ai_min_reward_risk"}, {"value", 2}, {"reason", "AI3多次指出盈亏比不足"}}})}});
  AssistantWindow* window = chat->open();
  ask(window, "帮我看看盈亏比设置");
  settle();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "确认设置变更");
  EXPECT_EQ(asked[0].second,
            "AI助手建议修改以下设置：\n\n最低盈亏比：1.0 → 2.0\n原因：AI3多次指出盈亏比不足\n\n是否确认保存？");
  const std::string confirmation = "已确认并保存：最低盈亏比=2.0。新设置从下一次相关分析或调度开始生效。";
  // The outcome is joined to the answer after a blank line, in the same bubble, and the same
  // sentence goes out as a system message.
  EXPECT_EQ(window->bubbles().back().text, "建议调高最低盈亏比，需要你确认。\n\n" + confirmation);
  EXPECT_THAT(messages, ElementsAre(confirmation));
  // A confirmed change has to reach both the file and the shared snapshot, and the host is told
  // once to mirror it.
  EXPECT_EQ(foundation::read_json_file(world.dir / "config.json")["pure_ai_min_reward_risk"], 2.0);
  EXPECT_EQ(world.shared->snapshot()->pure_ai_min_reward_risk, 2.0);
  EXPECT_THAT(host.recorded(), ElementsAre("mirror"));
}

TEST_F(AssistantWindowTest, DeclinedOrStaleProposalChangesNothing) {
  answer_with({{"answer", "可以调整。"},
               {"setting_changes", Json::array({{{"key", "pure_ai_max_risk_pct"}, {"value", 2}}})}});
  AssistantWindow* window = chat->open();
  // A refusal still shows the answer, with a note that nothing was changed, and the risk keeps its
  // 5.0.
  say_yes = false;
  ask(window, "风险要不要降");
  settle();
  EXPECT_EQ(window->bubbles().back().text, "可以调整。\n\n已取消，本次没有修改任何设置。");
  EXPECT_EQ(world.shared->snapshot()->pure_ai_max_risk_pct, 5.0);

  // Changed elsewhere between the answer and the yes.
  say_yes = true;
  ask(window, "风险要不要降");
  chat->wait_idle();  // the proposal is made; the answer waits for the event loop
  // The proposal was made against 5.0 and the value is 4.0 by the time of the yes, so saving it
  // would overwrite the other change. This update touches only the shared config, which is why the
  // file must still lack the key.
  world.shared->update([](foundation::Config& c) { c.pure_ai_max_risk_pct = 4.0; });
  settle();
  EXPECT_EQ(window->bubbles().back().text,
            "可以调整。\n\n设置未修改：交易员模式单笔最大风险已在其他窗口改变，请重新提出调整");
  EXPECT_FALSE(foundation::read_json_file(world.dir / "config.json").contains("pure_ai_max_risk_pct"));
  EXPECT_TRUE(host.recorded().empty());
  EXPECT_TRUE(messages.empty());
}

TEST_F(AssistantWindowTest, AllowedRepairRunsBeforeTheQuestionIsSent) {
  answer_with({{"answer", "已为你重新安排分析。"}});
  AssistantWindow* window = chat->open();
  ask(window, "AI接口报错了，帮我重新调用");
  // Checked before settle(): the user is asked while the question is being sent, not after the
  // answer.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "AI助手请求确认");
  EXPECT_THAT(asked[0].second, StartsWith("立即重试AI分析\n\n"));
  EXPECT_THAT(asked[0].second, EndsWith("\n\n是否允许执行？"));
  settle();
  // The note takes its place between question and answer, so it is already in the history when the
  // request goes out.
  EXPECT_THAT(bubble_texts(window),
              ElementsAre("user:AI接口报错了，帮我重新调用",
                          "assistant:已安排立即重新分析；若AI供应商仍异常，系统会安全跳过下单并自动重试。",
                          "assistant:已为你重新安排分析。"));
  EXPECT_THAT(host.recorded(), ElementsAre("retry"));
  // The repair note travels in the history of the question.
  EXPECT_EQ(world.last_context()["recent_conversation"].size(), 2u);

  // A refused repair is reported the same way; declining adds no note.
  {
    // The lock is held because the host's bridge state may be read from another thread.
    std::lock_guard lock(host.mutex);
    host.mt5_bridge = {true, 2, 0, "XAUUSD"};
  }
  ask(window, "修复品种");
  settle();
  // Index 4 follows from the order: three bubbles from the first round, the new question at 3, the
  // refusal note at 4 and the answer at 5. The declined round adds only two, which makes eight.
  EXPECT_EQ(window->bubbles()[4].text, "修复未执行：账户仍有仓位或挂单，禁止自动修改品种");
  say_yes = false;
  ask(window, "修复品种");
  settle();
  EXPECT_EQ(window->bubbles().size(), 8u) << "question and answer, no note";
}

TEST_F(AssistantWindowTest, AnswerGoesToTheConversationThatAsked) {
  answer_with({{"answer", "第一段对话的回答"}});
  AssistantWindow* window = chat->open();
  ask(window, "第一段对话");
  // The id is kept because the new conversation becomes the current one while the answer is still
  // pending.
  const std::string first = window->current_id();
  window->new_conversation();
  EXPECT_NE(window->current_id(), first);
  EXPECT_TRUE(window->bubbles().empty());
  settle();
  // The answer is stored under the conversation that asked, and only the status line of the
  // visible one reacts.
  EXPECT_TRUE(window->bubbles().empty()) << "not shown in another conversation";
  EXPECT_EQ(window->status_text(), "回答完成");
  window->select_conversation(first);
  EXPECT_THAT(bubble_texts(window), ElementsAre("user:第一段对话", "assistant:第一段对话的回答"));
  const Json file = stored();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["title"], "新对话") << "the new conversation went in front";
  EXPECT_EQ(file[1]["messages"].size(), 2u);
  EXPECT_THAT(window->sidebar_titles(), ElementsAre("新对话", "第一段对话"));
}

TEST_F(AssistantWindowTest, FailureAndPreferenceNotes) {
  world.write_provider("");
  AssistantWindow* window = chat->open();
  ask(window, "ai2 更谨慎一点");
  settle();
  EXPECT_EQ(window->bubbles().back().text, "回答失败：请先在设置中填写并测试AI API");
  EXPECT_EQ(window->status_text(), "回答失败，请检查AI连接或稍后重试");

  // The provider is rewritten while the window stays open, so the next question must read the
  // settings again and not reuse the failed ones.
  world.write_provider(test::kApiKey);
  answer_with({{"answer", "好的，已记下。"}});
  ask(window, "ai1 和 ai2 保守一点");
  settle();
  const std::string text = window->bubbles().back().text;
  // The note is tied to the answer by a blank line and names both targets found in the question.
  // Only its start and end are compared, leaving the middle open.
  EXPECT_THAT(text, StartsWith("好的，已记下。\n\n已记录临时偏好：目标 AI1、AI2，方向 slightly_more_conservative，初始影响值 13/100；"));
  EXPECT_THAT(text, EndsWith("失效。它不能覆盖市场证据和安全规则。"));
}

TEST_F(AssistantWindowTest, ClosingWhilePendingDropsTheAnswerAndReopenLoadsTheFile) {
  answer_with({{"answer", "迟到的回答"}});
  AssistantWindow* window = chat->open();
  EXPECT_EQ(chat->open(), window) << "an open window is raised, not doubled";
  ask(window, "问一个问题");
  // The answer is already waiting in the event queue when the window closes.
  chat->wait_idle();
  window->close();
  settle();
  // processEvents() does not carry out deferred deletes when called outside a running event loop,
  // so they are sent by hand; the chat then reports no window.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(chat->window(), nullptr);
  EXPECT_EQ(stored()[0]["messages"].size(), 1u) << "the question stays, the answer is dropped";

  // The new window loads the question from the file but does not send it again, so it opens idle.
  AssistantWindow* again = chat->open();
  EXPECT_FALSE(again->busy());
  EXPECT_THAT(bubble_texts(again), ElementsAre("user:问一个问题"));
  EXPECT_EQ(again->title_text(), "问一个问题");
}

// The file is valid JSON but an object where a list is expected. The window must fall back to a
// single empty conversation.
TEST_F(AssistantWindowTest, MalformedFileOpensAsOneNewConversation) {
  qv::testing::write_text(world.dir / "data" / "assistant_conversations.json", R"({"id": "not a list"})");
  AssistantWindow* window = chat->open();
  EXPECT_EQ(window->conversations().size(), 1u);
  EXPECT_EQ(window->title_text(), "新对话");
  EXPECT_TRUE(window->bubbles().empty());
}

}  // namespace
}  // namespace qv::operator_ui
