// The window with the engines the program ships (the MT5 trader engine and the
// MT5 martingale controller behind their adapters) over the application's own
// MT5 bridge and the fake bridge service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/widgets.h"
#include "support/fake_mt5_service.h"
#include "support/recording_process_control.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

class RealEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    setenv("APPDATA", (dir / "appdata").c_str(), 1);
    fs::create_directories(mailbox);
    write_text(dir / "private/onboarding.json", R"({"completed": true, "guide_version": 6})");
    // A configured terminal that is not running.
    write_text(dir / "mt5/terminal64.exe", "program");
    fs::create_directories(dir / "mt5data/MQL5");
    fs::create_directories(dir / "mt5data/config");
    write_config(Json::object());
    set_box_handler([this](BoxKind, const std::string& title, const std::string& text) {
      boxes.push_back(title + ": " + text);
      return false;
    });
    service.start();
    ASSERT_TRUE(service.sync());
  }
  void TearDown() override {
    if (app) app->exit_application();
    app.reset();
    service.stop();
    set_box_handler({});
  }
  void write_config(const Json& extra) {
    Json config = {{"trading_symbol", "XAUUSD"},
                   {"account_currency", "USD"},
                   {"mt5_executable", (dir / "mt5/terminal64.exe").string()},
                   {"mt5_data_dir", (dir / "mt5data").string()},
                   {"curve_refresh_seconds", 0}};
    config.update(extra);
    write_text(dir / "config.json", foundation::to_json_text(config));
  }
  void set_mode(const std::string& mode) {
    write_text(dir / "data/active_mode.json", foundation::to_json_text(Json{{"active_mode", mode}}));
  }
  void make() {
    AppOptions options;  // the shipped engines and the window's own bridge
    options.root = dir.path();
    options.install_root = dir / "install";
    options.maximize = false;
    options.telegram_api_base = "http://127.0.0.1:9";  // no token: the bot never calls
    options.process = process;
    app = std::make_unique<App>(std::move(options));
  }
  // A control's result is read as it lands: it stands on the message line
  // until the next pass, which the result itself re-arms, while a wait for
  // every worker could outlast that.
  bool message_lands(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app->var("message") != text && std::chrono::steady_clock::now() < until) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return app->var("message") == text;
  }
  void pass() {
    app->refresh_pass();
    app->wait_for_workers();
  }
  // The fake service runs on real time: a sanitized build on a busy machine
  // can take many seconds for what takes a fraction of one alone.
  bool passes_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pass();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  testing::TempDir dir;
  fs::path mailbox = dir / "appdata/MetaQuotes/Terminal/Common/Files/PelloravineBridge";
  testing::FakeMt5Service service{mailbox, foundation::system_clock()};
  std::vector<std::string> boxes;
  std::shared_ptr<testing::RecordingProcessControl> process = std::make_shared<testing::RecordingProcessControl>();
  std::unique_ptr<App> app;
};

TEST_F(RealEngines, TraderEngineIsSwitchedOnAndOffThroughTheWindow) {
  set_mode("pure_ai");
  make();
  ASSERT_TRUE(passes_until([&] { return app->var("bridge") == "在线"; })) << app->var("bridge");
  EXPECT_EQ(app->var("mt5"), "MT5 · XAUUSD");
  EXPECT_EQ(app->var("message").find("此版本未包含"), std::string::npos) << app->var("message");
  EXPECT_FALSE(app->smart_indicator()->is_on());

  app->enable_smart_trading();
  app->wait_for_workers();
  ASSERT_TRUE(app->router().state()["enabled"].get<bool>()) << app->var("message");
  pass();
  EXPECT_TRUE(app->smart_indicator()->is_on());
  EXPECT_EQ(app->smart_trade_button()->text().toStdString(), "关闭智能交易");
  std::string status;
  std::thread bot([&] { status = app->telegram_status("status"); });
  bot.join();
  EXPECT_NE(status.find("模式：交易员模式"), std::string::npos) << status;
  EXPECT_NE(status.find("智能交易：开启"), std::string::npos) << status;
  EXPECT_NE(status.find("桥接：在线"), std::string::npos) << status;
  // The engine saved its switch in its runtime file.
  bool saved_on = false;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.path().filename() == "runtime.json") {
      saved_on = saved_on || foundation::read_json_file(entry.path()).value("enabled", false);
    }
  }
  EXPECT_TRUE(saved_on);

  // A mode switch is refused while the trader is on.
  app->toggle_trading_mode("martingale");
  app->wait_for_workers();
  ASSERT_FALSE(boxes.empty());
  EXPECT_NE(boxes.back().find("请先关闭当前模式的智能交易"), std::string::npos) << boxes.back();

  app->toggle_smart_trading();
  EXPECT_TRUE(message_lands("已提交：关闭智能交易；已有持仓继续由保护机制管理")) << app->var("message");
  app->wait_for_workers();
  pass();
  EXPECT_FALSE(app->smart_indicator()->is_on());
  EXPECT_FALSE(app->router().state()["enabled"].get<bool>());
}

TEST_F(RealEngines, MartingaleControllerIsDrivenByTheStatusPass) {
  set_mode("martingale");
  make();
  // While the terminal is closed the controller shows the bridge offline.
  pass();
  EXPECT_EQ(app->var("bridge"), "离线");
  app->open_current_venue();
  EXPECT_TRUE(message_lands("已提交：正在打开当前交易端")) << app->var("message");
  app->wait_for_workers();
  ASSERT_EQ(process->starts().size(), 1u);
  EXPECT_EQ(process->starts()[0], dir / "mt5/terminal64.exe");
  // The background step of each pass reads the bridge into the controller.
  ASSERT_TRUE(passes_until([&] { return app->var("bridge") == "在线"; })) << app->var("bridge");
  const Json state = app->router().state();
  EXPECT_EQ(state["account"]["login"], "51234567");
  EXPECT_FALSE(state["smart_enabled"].get<bool>());
  // The shown curve is this account's martingale store, sampled from the bridge.
  ASSERT_TRUE(passes_until([&] { return !app->curve_views().shown().points().empty(); }));
  const std::string curve = app->curve_views().shown().path().string();
  EXPECT_NE(curve.find("/data/curves/martingale/"), std::string::npos) << curve;
  std::string status;
  std::thread bot([&] { status = app->telegram_status("status"); });
  bot.join();
  EXPECT_NE(status.find("桥接：在线"), std::string::npos) << status;
  EXPECT_NE(status.find("Balance：10000.00 USD"), std::string::npos) << status;

  app->enable_smart_trading();
  app->wait_for_workers();
  pass();
  ASSERT_TRUE(app->router().state()["smart_enabled"].get<bool>()) << app->var("message");
  EXPECT_TRUE(app->smart_indicator()->is_on());
  EXPECT_NE(app->var("message").find("智能交易已开启"), std::string::npos) << app->var("message");
  app->request_safe_exit();
  EXPECT_TRUE(message_lands("已提交：进入安全退出流程")) << app->var("message");
  app->wait_for_workers();
  app->toggle_smart_trading();
  app->wait_for_workers();
  pass();
  EXPECT_FALSE(app->router().state()["smart_enabled"].get<bool>());
  EXPECT_FALSE(app->smart_indicator()->is_on());
  EXPECT_TRUE(boxes.empty()) << boxes.front();
}

}  // namespace
}  // namespace qv::shell
