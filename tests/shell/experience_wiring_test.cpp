// The shipped engines as the experience manager and the settings save reach
// them: a reset clears the in-memory AI state of the engine of that scope only,
// a saved MT5 symbol change moves both MT5 engines to the new scope, the
// window's end-of-day review asks the martingale controller for its claim, and
// the assistant's repairs reach the MT5 trader engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/json.h"
#include "foundation/scope.h"
#include "hybrid/hybrid_engine.h"
#include "operator/experience_manager.h"
#include "shell/app_engines.h"
#include "shell/program_engines.h"
#include "shell/experience_memories.h"
#include "support/fake_mt5_service.h"
#include "support/recording_process_control.h"
#include "support/temp_dir.h"
#include "venues/mt5_bridge.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogin = "51234567";
constexpr const char* kServer = "Demo-Server";

class ExperienceWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "private");
    testing::write_text(root / "MT5" / "terminal64.exe", "terminal");
    foundation::write_json_atomic(root / "data" / "active_mode.json", Json{{"active_mode", "pure_ai"}});
    foundation::Config c;
    c.trading_symbol = "XAUUSD";
    c.provider_config = root / "private" / "provider.json";
    c.mt5_executable = root / "MT5" / "terminal64.exe";
    config = std::make_shared<foundation::SharedConfig>(c);
    service = std::make_unique<testing::FakeMt5Service>(root / "mailbox", clock);
    service->start();
    service->sync();
    bridge = std::make_shared<venues::Mt5Bridge>(root / "mailbox", clock);
  }
  void TearDown() override {
    engines.reset();
    service->stop();
  }

  foundation::ScopePaths trader_scope(const std::string& symbol = "XAUUSD") const {
    return foundation::ScopePaths(root, "pure_mt5", symbol, foundation::mt5_account_key(kLogin, kServer), "short");
  }
  foundation::ScopePaths martingale_scope(const std::string& symbol = "XAUUSD") const {
    return foundation::ScopePaths(root, "martingale_ai", symbol, foundation::mt5_account_key(kLogin, kServer));
  }

  // Both scopes hold an idle engine's memory of earlier analyses.
  void seed_scopes() {
    const foundation::ScopePaths trader = trader_scope();
    trader.ensure();
    foundation::write_json_atomic(
        trader.data_root() / "runtime.json",
        Json{{"enabled", false},
             {"mode", "PLAN_REJECTED"},
             {"message", "计划被拒绝"},
             {"next_analysis_at", clock.now() + 600},
             {"last_plan", {{"side", "LONG"}, {"entry_type", "LIMIT"}, {"entry_price", 2640.0}}},
             {"last_ai", {{"ai1", {{"summary", "旧判断"}}}}},
             {"last_ai_times", {{"ai1", "2026-03-10T11:00:00+08:00"}}},
             {"entry_times", {clock.now() - 900}},
             {"recent_pending_lifecycle", {{{"outcome", "expired"}}}}});
    const foundation::ScopePaths ladder = martingale_scope();
    ladder.ensure();
    foundation::write_json_atomic(
        ladder.data_root() / "runtime_state.json",
        Json{{"smart_enabled", false},
             {"mode", "OBSERVING"},
             {"recent_exit_event", {{"reason", "旧的退出"}, {"side", "LONG"}}},
             {"next_analysis_at", clock.now() + 600},
             {"large_trend_probability", 64.0},
             {"large_trend_rising_count", 2}});
    foundation::write_json_atomic(ladder.log_root() / "ai1" / "20260310_110000_000000.json",
                                  Json{{"status", "OK"}, {"output", {{"summary", "旧的AI1"}}}});
  }

  void make_engines() {
    auto logger = std::make_shared<spdlog::logger>("experience-wiring", std::make_shared<spdlog::sinks::null_sink_mt>());
    engines = make_program_engines(EngineContext{root, config, logger, nullptr, bridge, &clock, process});
  }

  Json trader_status() { return engines->wiring(nullptr).pure_ai->status(); }
  Json martingale_state() { return engines->wiring(nullptr).martingale->state(); }

  // Resets the scope of `mode` through the manager with the real services.
  void reset(const std::string& mode) {
    operator_ui::ExperienceManager manager(
        root, {.engines_running = [] { return false; }, .memories = engines->experience_memories(), .app_version = "1.0.0"});
    std::optional<std::size_t> selected;
    for (std::size_t i = 0; i < manager.targets().size(); ++i) {
      if (manager.targets()[i].mode == mode) selected = i;
    }
    ASSERT_TRUE(selected.has_value()) << mode;
    const operator_ui::ExperienceOutcome outcome =
        manager.reset_scope(selected, std::string(operator_ui::kResetWord));
    ASSERT_TRUE(outcome.ok) << outcome.title << " " << outcome.text;
  }

  testing::TempDir dir;
  fs::path root = dir / "root";
  foundation::ManualClock clock{1773115509.0};  // Tuesday 2026-03-10, noon Beijing
  std::shared_ptr<foundation::SharedConfig> config;
  std::unique_ptr<testing::FakeMt5Service> service;
  std::shared_ptr<venues::Mt5Bridge> bridge;
  std::shared_ptr<testing::RecordingProcessControl> process = std::make_shared<testing::RecordingProcessControl>();
  std::unique_ptr<EngineSet> engines;
};

TEST_F(ExperienceWiring, ResetClearsTheMemoryOfTheEngineOfThatScopeOnly) {
  seed_scopes();
  make_engines();
  engines->activate_mt5_scope(bridge->read_fresh_state());
  // Both engines took up their scope's memory.
  ASSERT_TRUE(trader_status().at("last_plan").is_object()) << trader_status().dump();
  ASSERT_EQ(martingale_state().at("recent_exit_event").value("reason", ""), "旧的退出");
  ASSERT_EQ(martingale_state().at("large_trend_probability"), 64.0);
  ASSERT_EQ(martingale_state().at("ai").at("ai1").value("summary", ""), "旧的AI1");

  reset("pure_mt5");
  Json st = trader_status();
  EXPECT_TRUE(st.at("last_plan").is_null());
  EXPECT_EQ(st.at("last_ai"), Json::object());
  EXPECT_EQ(st.at("last_ai_times"), Json::object());
  EXPECT_EQ(st.at("mode"), "IDLE");
  EXPECT_EQ(st.at("message"), "AI经验已重置，等待从当前市场重新分析");
  EXPECT_EQ(st.at("next_analysis_at"), 0.0);
  // Saved by the engine itself, so no later save brings the old memory back.
  const Json saved = foundation::read_json_file(trader_scope().data_root() / "runtime.json");
  EXPECT_EQ(saved.at("message"), "AI经验已重置，等待从当前市场重新分析");
  EXPECT_EQ(saved.at("mode"), "IDLE");
  EXPECT_EQ(saved.at("entry_times"), Json::array());
  EXPECT_EQ(saved.at("recent_pending_lifecycle"), Json::array());
  EXPECT_TRUE(saved.at("last_plan").is_null());
  // The martingale engine works in another scope: untouched.
  EXPECT_EQ(martingale_state().at("recent_exit_event").value("reason", ""), "旧的退出");
  EXPECT_EQ(martingale_state().at("mode"), "OBSERVING");
  EXPECT_EQ(martingale_state().at("ai").at("ai1").value("summary", ""), "旧的AI1");

  reset("martingale_ai");
  const Json m = martingale_state();
  EXPECT_TRUE(m.at("recent_exit_event").is_null()) << m.dump();
  EXPECT_EQ(m.at("mode"), "IDLE");
  EXPECT_EQ(m.at("large_trend_probability"), 0.0);
  EXPECT_EQ(m.at("large_trend_rising_count"), 0);
  EXPECT_EQ(m.at("next_analysis_at"), 0.0);
  EXPECT_TRUE(m.at("ai").at("ai1").is_null());
  const Json ladder = foundation::read_json_file(martingale_scope().data_root() / "runtime_state.json");
  EXPECT_EQ(ladder.at("mode"), "IDLE");  // saved by the engine: the reset itself keeps the mode
}

// The assistant's two repairs run on the shipped MT5 trader engine itself: the
// retry only moves the schedule to now, the reset clears the waiting state of a
// flat account; an engine without a retry answers that the repair is unavailable.
TEST_F(ExperienceWiring, AssistantRepairsActOnTheMt5TraderEngine) {
  seed_scopes();
  make_engines();
  engines->activate_mt5_scope(bridge->read_fresh_state());
  const TraderRepairHooks hooks = engines->repair_hooks();
  ASSERT_TRUE(hooks.retry_analysis && hooks.reset_trader_wait);

  hooks.retry_analysis(ActiveEngine::pure_ai);
  Json st = trader_status();
  EXPECT_EQ(st.at("next_analysis_at"), 0.0);
  EXPECT_EQ(st.at("mode"), "PLAN_REJECTED");  // not enabled: only the schedule moves
  EXPECT_TRUE(st.at("last_plan").is_object());
  EXPECT_EQ(foundation::read_json_file(trader_scope().data_root() / "runtime.json").at("next_analysis_at"), 0.0);
  EXPECT_THROW(hooks.retry_analysis(ActiveEngine::hybrid), foundation::Error);

  hooks.reset_trader_wait();
  st = trader_status();
  EXPECT_EQ(st.at("mode"), "IDLE");
  EXPECT_EQ(st.at("next_analysis_at"), 0.0);
}

TEST_F(ExperienceWiring, SymbolChangeMovesBothMt5EnginesToTheNewScope) {
  make_engines();
  engines->activate_mt5_scope(bridge->read_fresh_state());
  config->update([](foundation::Config& c) { c.trading_symbol = "XAUUSDm"; });
  engines->activate_mt5_scope(bridge->read_fresh_state());
  // Each engine now writes its state under the new symbol's scope.
  EXPECT_TRUE(fs::exists(trader_scope("XAUUSDm").data_root()));
  EXPECT_TRUE(fs::exists(martingale_scope("XAUUSDm").data_root()));
  const auto memories = engines->experience_memories();
  // Then the hybrid engine's, unbound until its first cycle (its executors'
  // orders are no experience and stay out of a reset), then the exchange
  // engines', which have no account here.
  ASSERT_EQ(memories.size(), 5u);
  EXPECT_TRUE(memories[2]->scope_data_root().empty());
  EXPECT_EQ(fs::weakly_canonical(memories[0]->scope_data_root()),
            fs::weakly_canonical(trader_scope("XAUUSDm").data_root()));
  EXPECT_EQ(fs::weakly_canonical(memories[1]->scope_data_root()),
            fs::weakly_canonical(martingale_scope("XAUUSDm").data_root()));
}

// The hybrid engine remembers in the scope its cycles bind; a reset of that
// scope blanks what the window shows of its last cycle.
TEST_F(ExperienceWiring, HybridMemoryIsTheScopeTheEngineBound) {
  hybrid::HybridEngine engine({.config = config, .root = root, .clock = &clock});
  HybridExperienceMemory memory(engine);
  EXPECT_TRUE(memory.scope_data_root().empty());
  const foundation::ScopePaths scope = engine.set_scope(nullptr, foundation::mt5_account_key(kLogin, kServer));
  EXPECT_EQ(memory.scope_data_root(), scope.data_root());
  memory.clear_experience_memory();
  EXPECT_EQ(engine.state().message, "AI经验已重置，等待从当前市场重新分析");
}

// Out of session the window's daily review may spend only the one AI3 request
// of the filter window, and that claim is the controller's own: its rolling
// reviews draw on the same one.
TEST_F(ExperienceWiring, DailyReviewerClaimsTheControllersOneReviewOfTheFilterWindow) {
  make_engines();
  engines->activate_mt5_scope(bridge->read_fresh_state());
  DailyReviewer* reviewer = engines->daily_reviewer(false);
  ASSERT_NE(reviewer, nullptr);
  clock.set(1773095400.0);  // Tuesday 06:30 Beijing, before the 08:00 session
  ASSERT_EQ(reviewer->in_trading_session(), std::optional<bool>(false));
  EXPECT_EQ(reviewer->claim_filter_review(), std::optional<bool>(true));
  EXPECT_EQ(reviewer->claim_filter_review(), std::optional<bool>(false));  // the window's one is spent
  const Json saved = foundation::read_json_file(martingale_scope().data_root() / "runtime_state.json");
  EXPECT_FALSE(saved.value("last_filter_ai3_key", "").empty()) << saved.dump();
  clock.set(1773115509.0);  // noon: in session every review may ask
  EXPECT_EQ(reviewer->claim_filter_review(), std::optional<bool>(true));
  EXPECT_EQ(reviewer->claim_filter_review(), std::optional<bool>(true));
}

}  // namespace
}  // namespace qv::shell
