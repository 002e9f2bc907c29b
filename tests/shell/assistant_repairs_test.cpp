// The assistant's two trader repairs as the window's host runs them: once the
// user allowed one and its checks passed, the host hands it to the engine set's
// hook for the router's active trader engine; a set without that hook answers
// that the repair is not available, and nothing runs.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/errors.h"
#include "operator/assistant_ai.h"
#include "shell/app_assistant.h"
#include "shell/mode_router.h"
#include "support/gui_engines.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

class ShellAssistantRepairs : public ::testing::Test {
 protected:
  void SetUp() override {
    venues::AccountState flat;
    flat.online = true;
    bridge.set(flat);
  }

  // The host and the assistant over a router in `mode`; `exchange` puts the
  // trader on the exchange venue.
  std::string repair(const std::string& action, std::optional<TraderRepairHooks> hooks, bool exchange = false) {
    config->update([exchange](foundation::Config& c) { c.pure_ai_venue = exchange ? "exchange" : "mt5"; });
    testing::write_text(dir / "data" / "active_mode.json", R"({"active_mode": "pure_ai"})");
    ModeRouter router(dir.path(), config, engines.wiring(&bridge));
    AppAssistantHost host(router, engines, engines.wiring(&bridge), config, std::move(hooks));
    operator_ui::AssistantAI assistant(dir.path(), config, host);
    try {
      return assistant.apply_safe_repair({action, "t", "d"});
    } catch (const foundation::Error& error) {
      return error.what();
    }
  }

  TraderRepairHooks recording() {
    return {.retry_analysis = [this](ActiveEngine engine) { calls.push_back("retry " + engine_name(engine)); },
            .reset_trader_wait = [this] { calls.push_back("reset"); }};
  }

  testing::TempDir dir;
  std::shared_ptr<foundation::SharedConfig> config = std::make_shared<foundation::SharedConfig>();
  testing::GuiEngineSet engines{dir.path()};
  testing::GuiBridge bridge;
  std::vector<std::string> calls;
};

TEST_F(ShellAssistantRepairs, AllowedRepairsReachTheHooksOfTheActiveTraderEngine) {
  struct Case {
    const char* action;
    bool exchange;
    const char* reply;
    const char* call;
  };
  const Case cases[] = {
      {"retry_ai", false, "已安排立即重新分析；若AI供应商仍异常，系统会安全跳过下单并自动重试。", "retry pure_ai"},
      {"retry_ai", true, "已安排立即重新分析；若AI供应商仍异常，系统会安全跳过下单并自动重试。", "retry exchange"},
      {"reset_pure_ai_retry", false, "已清理交易员模式本地临时等待状态并安排重新分析；安全锁未被绕过。", "reset"},
      // The assistant's own check comes first: the hook is never reached.
      {"reset_pure_ai_retry", true, "当前不是交易员模式 · MT5", nullptr},
  };
  for (const Case& c : cases) {
    calls.clear();
    EXPECT_EQ(repair(c.action, recording(), c.exchange), c.reply) << c.action << " " << c.exchange;
    EXPECT_EQ(calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{}) << c.action;
  }
}

TEST_F(ShellAssistantRepairs, ARepairWithoutItsHookIsReportedUnavailable) {
  TraderRepairHooks retry_only = recording();
  retry_only.reset_trader_wait = nullptr;
  TraderRepairHooks reset_only = recording();
  reset_only.retry_analysis = nullptr;
  struct Case {
    const char* action;
    std::optional<TraderRepairHooks> hooks;  // nothing: the engine set's own
  };
  const Case cases[] = {
      {"retry_ai", reset_only},
      {"reset_pure_ai_retry", retry_only},
      // A set that is not the shipped one offers no repairs.
      {"retry_ai", std::nullopt},
      {"reset_pure_ai_retry", std::nullopt},
  };
  for (const Case& c : cases) {
    calls.clear();
    const std::string reply = repair(c.action, c.hooks);
    EXPECT_NE(reply.find("此修复暂不可用"), std::string::npos) << c.action << ": " << reply;
    EXPECT_TRUE(calls.empty()) << c.action;
  }
}

}  // namespace
}  // namespace qv::shell
