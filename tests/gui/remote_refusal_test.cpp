// The chat's "开启智能交易" and "打开 MT5" run the window's own paths on a
// worker; a refusal there reaches the chat as "操作未执行：" with its reason,
// never as the reply that the control is under way, and leaves the window's
// message line alone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/json.h"
#include "foundation/secret_store.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "event_pump.h"
#include "support/fake_telegram.h"
#include "support/gui_engines.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

using testing::FakeTelegram;
using testing::pump_until;
using testing::write_text;

constexpr std::int64_t kChat = 5151;
constexpr double kNoon = 1798344000.0;  // 2026-12-27 12:00 Beijing

class RemoteRefusal : public ::testing::Test {
 protected:
  RemoteRefusal() : protector(dir / "keys", foundation::MachineIdentity{"id", "user", "/home/u", "host"}) {}

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    write_text(dir / "config.json", R"({"trading_symbol": "XAUUSDc"})");
    write_text(dir / "private/onboarding.json", R"({"completed": true, "guide_version": 6})");
    write_text(dir / "data/active_mode.json", R"({"active_mode": "pure_ai"})");
    foundation::save_secret_json(dir / "private/telegram.json",
                                 Json{{"BotToken", "888:refusal-bot"}, {"AllowedChatId", std::to_string(kChat)},
                                      {"AllowedUserId", std::to_string(kChat)}},
                                 protector);
    set_box_handler([this](BoxKind, const std::string& title, const std::string&) {
      boxes.push_back(title);
      return false;
    });
    AppOptions options;
    options.root = dir.path();
    options.install_root = dir / "install";
    options.factory = [this](const EngineContext& context) {
      auto set = std::make_unique<testing::GuiEngineSet>(context.root);
      engines = set.get();
      config = context.config;
      return set;
    };
    options.clock = &clock;
    options.bridge = &bridge;
    options.mt5_common_files = dir / "common";
    options.maximize = false;
    options.telegram_api_base = fake.base_url();
    options.telegram_options.long_poll_seconds = 1;
    options.telegram_options.retry_seconds = 0.05;
    options.protector = &protector;
    app = std::make_unique<App>(std::move(options));
    ASSERT_TRUE(pump_until([&] { return fake.calls("getUpdates").size() >= 2; }));
  }
  void TearDown() override {
    app.reset();
    set_box_handler({});
  }

  // The one reply to a button press.
  std::string press(const std::string& data) {
    const std::size_t before = fake.calls("sendMessage").size();
    fake.push(FakeTelegram::callback(kChat, "private", kChat, "owner", data));
    EXPECT_TRUE(pump_until([&] { return fake.calls("sendMessage").size() > before; }));
    pump_until([] { return false; }, 50);
    const auto sent = fake.calls("sendMessage");
    EXPECT_EQ(sent.size(), before + 1) << data;
    return sent.size() > before ? sent[before].fields.at("text") : std::string();
  }

  testing::TempDir dir;
  foundation::SecretProtector protector;
  foundation::ManualClock clock{kNoon};
  testing::GuiBridge bridge;
  FakeTelegram fake{0.2};
  testing::GuiEngineSet* engines = nullptr;
  std::shared_ptr<foundation::SharedConfig> config;  // the window's settings
  std::vector<std::string> boxes;
  std::unique_ptr<App> app;
};

TEST_F(RemoteRefusal, ARefusedStartOrOpenReachesTheChatWithItsReason) {
  struct Case {
    const char* action;
    std::function<void()> arrange;
    const char* reason;   // in the chat's reply
    const char* journal;  // the engine call that refused; none when the router did
  };
  const Case cases[] = {
      // No MT5 terminal is configured: the router refuses the MT5 trader's start.
      {"smart_on", [] {}, "当前未配置MT5", nullptr},
      {"mt5_open", [] {}, "当前未配置MT5", nullptr},
      // On the exchange venue the start reaches the engine, which refuses.
      {"smart_on",
       [&] {
         config->update([](foundation::Config& c) { c.pure_ai_venue = "exchange"; });
         engines->exchange.fail_with("交易所API密钥无效");
       },
       "交易所API密钥无效", "exchange.enable"},
  };
  for (const Case& c : cases) {
    c.arrange();
    const std::string reply = press(c.action);
    EXPECT_EQ(reply.rfind("操作未执行：", 0), 0u) << c.action << ": " << reply;
    EXPECT_NE(reply.find(c.reason), std::string::npos) << c.action << ": " << reply;
    if (c.journal) {
      EXPECT_EQ(engines->journal.count(c.journal), 1) << c.action;
    }
    // The refusal is the chat's; the status passes keep the message line.
    EXPECT_EQ(app->var("message").find(c.reason), std::string::npos) << c.action << ": " << app->var("message");
  }
  EXPECT_FALSE(engines->pure_ai.on());
  EXPECT_FALSE(engines->exchange.on());
  EXPECT_TRUE(boxes.empty());

  // Allowed, the start is confirmed as under way.
  engines->exchange.fail_with(std::nullopt);
  EXPECT_EQ(press("smart_on"), "正在启动智能交易；完成后请点“当前状态”确认。");
  EXPECT_TRUE(engines->exchange.on());
}

}  // namespace
}  // namespace qv::shell
