/*
 * Checks how a control code from the chat becomes calls on TelegramControls and a reply text,
 * first directly and then through the queue between two threads. submit() blocks its caller until
 * drain() has run the control on the other thread, so the tests submit from helper threads and
 * drain on their own. A test waits for pending() before it drains, because an earlier drain would
 * find the queue empty and leave submit() waiting.
 */
#include "operator/telegram_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>

#include "foundation/errors.h"

namespace qv::operator_ui {
namespace {

using ::testing::HasSubstr;

// Records the calls in order. A non-empty refusal makes switch_mode throw before the call is
// recorded or the mode changed.
class Controls : public TelegramControls {
 public:
  std::string mode = "martingale";
  std::string refusal;
  std::vector<std::string> calls;
  std::string active_mode() override { return mode; }
  void enable_smart() override { calls.push_back("enable"); }
  void disable_smart() override { calls.push_back("disable"); }
  void switch_mode(const std::string& target) override {
    if (!refusal.empty()) throw foundation::Error(refusal);
    calls.push_back("switch " + target);
    mode = target;
  }
  void open_venue() override { calls.push_back("open"); }
  void request_safe_exit(const std::string& reason) override { calls.push_back("exit " + reason); }
  void show_message(const std::string& text) override { calls.push_back("message " + text); }
};

TEST(TelegramCommands, ModeSwitchFollowsTheCycle) {
  // The cycle runs martingale, pure_ai, hybrid and back. An empty mode leads to "martingale" as
  // well.
  struct Case {
    std::string from, to, reply;
  } cases[] = {
      {"martingale", "pure_ai", "已切换到交易员模式。"},
      {"pure_ai", "hybrid", "已切换到混合模式。"},
      {"hybrid", "martingale", "已切换到马丁模式。"},
      {"", "martingale", "已切换到马丁模式。"},
  };
  for (const Case& c : cases) {
    Controls controls;
    controls.mode = c.from;
    EXPECT_EQ(execute_telegram_command("mode_switch", controls), c.reply);
    EXPECT_EQ(controls.calls, std::vector<std::string>{"switch " + c.to});
  }
  Controls controls;
  // "status" is a valid button but not a control, so it must be refused before a control is
  // touched.
  EXPECT_THROW(execute_telegram_command("status", controls), foundation::Error);
  EXPECT_TRUE(controls.calls.empty());
}

TEST(TelegramCommands, ControlsQueuedInOneIntervalRunInOrderInOneDrain) {
  TelegramCommandQueue queue(5.0);
  Controls controls;
  std::string first, second;
  std::thread a([&] { first = queue.submit("smart_off"); });
  while (queue.pending() < 1) std::this_thread::yield();
  // Started only once the first command is queued, which fixes the order that the drain must keep.
  std::thread b([&] { second = queue.submit("mt5_close"); });
  while (queue.pending() < 2) std::this_thread::yield();
  queue.drain(controls, nullptr);
  // Both threads must have ended before first and second are read, as they are written there.
  a.join();
  b.join();
  EXPECT_EQ(controls.calls,
            (std::vector<std::string>{
                "disable", "message 已提交：关闭智能交易；已有持仓继续由保护机制管理",
                "exit Telegram 手动请求", "message 已提交：Telegram 安全退出请求"}));
  EXPECT_EQ(first, "智能交易已关闭；已有持仓和挂单仍保留原有保护与安全退出能力。");
  EXPECT_EQ(second, "已提交安全退出请求。");
  EXPECT_EQ(queue.pending(), 0u);
}

TEST(TelegramCommands, ARefusalComesBackExplainedAndIsLogged) {
  std::ostringstream log;
  auto logger = std::make_shared<spdlog::logger>(
      "commands-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  TelegramCommandQueue queue(5.0);
  Controls controls;
  controls.refusal = "智能交易运行中，不能切换模式";
  std::string error;
  // The exception surfaces in the thread that called submit(), not in the one that drains, so it
  // is caught here and its text kept.
  std::thread bot([&] {
    try {
      queue.submit("mode_switch");
    } catch (const foundation::Error& e) {
      error = e.what();
    }
  });
  while (queue.pending() < 1) std::this_thread::yield();
  queue.drain(controls, logger.get());
  bot.join();
  EXPECT_THAT(error, HasSubstr("智能交易运行中，不能切换模式"));
  EXPECT_THAT(error, HasSubstr("Telegram 操作"));
  EXPECT_EQ(controls.mode, "martingale");
  logger->flush();
  EXPECT_THAT(log.str(), HasSubstr("Telegram command rejected action=mode_switch"));
}

TEST(TelegramCommands, AClosedQueueRunsNothingAndTheBotGetsTheInterimReply) {
  // A short wait, since nothing will answer and submit() has to sit through it on this thread.
  TelegramCommandQueue queue(0.2);
  Controls controls;
  queue.close();
  EXPECT_EQ(queue.submit("smart_on"), std::string(kInterimReply));
  // The command given up above must not run late.
  queue.drain(controls, nullptr);
  EXPECT_TRUE(controls.calls.empty());
}

}  // namespace
}  // namespace qv::operator_ui
