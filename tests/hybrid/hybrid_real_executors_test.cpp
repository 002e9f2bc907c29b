// Hybrid mode on the real executors: a trader engine in hybrid scope mode and
// a controller in hybrid runtime mode behind the shell's adapters, over the
// fake MT5 service and the fake AI provider on a manual clock. One cycle's
// bundle places a two-way hybrid ladder and a hybrid pullback entry; both show
// in the hybrid views and the window's hybrid pass, and the plain trader and
// martingale engines on the same account neither count nor touch them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/secret_store.h"
#include "hybrid/hybrid_engine.h"
#include "hybrid/hybrid_engine_fixture.h"
#include "hybrid/hybrid_prompts.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "martingale/runtime_state.h"
#include "operator/status_text.h"
#include "pure_ai/engine.h"
#include "shell/hybrid_adapters.h"
#include "shell/mode_router.h"
#include "support/fake_ai_provider.h"
#include "support/fake_mt5_service.h"
#include "support/fixtures.h"
#include "support/recording_process_control.h"
#include "support/temp_dir.h"
#include "venues/mt5_bridge.h"

namespace qv::hybrid::test {
namespace {

namespace fs = std::filesystem;

TEST(HybridControllerAnswer, OnlyALadderPlacedByTheCallIsASuccess) {
  struct Case {
    const char* name;
    bool success;
    bool managing;
    const char* mode;
    bool expected_success;
  };
  const Case cases[] = {
      {"placed", true, false, "AI_PENDING_ACTIVE", true},
      {"own ladder already managed", false, true, "AI_PENDING_MONITORING", false},
      {"a success flag without the placed mode", true, false, "AI_PENDING_MONITORING", false},
      {"an answered failure", false, false, "BRIDGE_WAIT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    martingale::HybridExecution execution;
    execution.success = c.success;
    execution.managing_existing = c.managing;
    execution.mode = c.mode;
    execution.message = "m";
    execution.execution_feedback = Json::array({Json{{"stage", "x"}}});
    const HybridExecutorResult result = shell::hybrid_result_of(execution);
    EXPECT_EQ(result.success, c.expected_success);
    EXPECT_EQ(result.managing_existing, c.managing);
    EXPECT_EQ(result.mode, c.mode);
    EXPECT_EQ(result.message, "m");
    EXPECT_TRUE(result.plan.is_object());  // a controller without a plan answers null
    EXPECT_EQ(result.execution_feedback.size(), 1u);
  }
}

// The recording's quote and a small wave around it for the broker's bars.
constexpr double kMid = 2634.42;

class HybridRealExecutors : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.set(kNow);
    root = dir.path() / "root";
    terminal = dir.path() / "MT5" / "terminal64.exe";
    testing::write_text(terminal, "MZ");
    foundation::write_json_atomic(root / "data" / "active_mode.json", Json{{"active_mode", "hybrid"}});
    testing::FakeMt5Options options;
    options.spread = 0.12;
    options.price_path = [](double t) { return kMid + 1.5 * std::sin((t - kNow) / 900.0); };
    service = std::make_unique<testing::FakeMt5Service>(dir.path() / "mailbox", clock, options);
    service->start();
    ASSERT_TRUE(service->sync());
    bridge = std::make_shared<venues::Mt5Bridge>(dir.path() / "mailbox", clock);

    foundation::Config c;
    c.provider_config = root / "private" / "provider.json";
    c.mt5_executable = terminal;
    c.trading_symbol = "XAUUSD";
    c.dry_run = false;
    c.analysis_only = false;
    c.trading_start_hour_beijing = 0;
    c.trading_end_hour_beijing = 24;
    c.martingale_execution_mode = "ai_pending";
    main = std::make_shared<foundation::SharedConfig>(c);
    foundation::save_secret_json(c.provider_config,
                                 Json{{"provider", {{"base_url", fake.base_url()}, {"model", "hy-model"},
                                                    {"api_key", "k"}, {"api_format", "openai_chat"}}}});
    build();
  }

  void TearDown() override {
    adapter.reset();
    engine.reset();
    hybrid_trader.reset();
    hybrid_controller.reset();
    plain_trader.reset();
    plain_controller.reset();
    service->stop();
  }

  std::unique_ptr<pure_ai::PureAIEngine> trader_engine(std::shared_ptr<foundation::SharedConfig> config,
                                                       const std::string& scope_mode) {
    pure_ai::EngineOptions o;
    o.config = std::move(config);
    o.bridge = bridge;
    o.process = process;
    o.clock = &clock;
    o.scope_mode = scope_mode;
    o.start_loop = false;  // the hybrid engine drives the executor; the plain one is stepped by hand
    return std::make_unique<pure_ai::PureAIEngine>(std::move(o));
  }

  std::unique_ptr<martingale::Controller> controller(std::shared_ptr<foundation::SharedConfig> config,
                                                     const std::string& runtime_mode,
                                                     std::shared_ptr<martingale::AiController> ai) {
    martingale::ControllerOptions o;
    o.config = std::move(config);
    o.bridge = bridge;
    o.runtime_mode = runtime_mode;
    o.process = process;
    o.clock = &clock;
    o.root = root;
    o.ai = std::move(ai);
    o.feed_hosts = {"http://127.0.0.1:1", "http://127.0.0.1:1"};
    return std::make_unique<martingale::Controller>(std::move(o));
  }

  // As the window builds them: executors on their own copies of the settings.
  void build() {
    const auto c = main->snapshot();
    martingale_config = std::make_shared<foundation::SharedConfig>(shell::hybrid_martingale_settings(*c));
    trader_config = std::make_shared<foundation::SharedConfig>(shell::hybrid_trader_settings(*c));
    martingale::AiControllerOptions ai;
    ai.provider_config = c->provider_config;
    ai.bridge = bridge;
    ai.execution_symbol = c->trading_symbol;
    ai.scope_mode = "hybrid";
    ai.clock = &clock;
    ai.event_options.base_url = "http://127.0.0.1:1";
    ai.event_options.timeout_seconds = 1;
    hybrid_ai = std::make_shared<martingale::AiController>(std::move(ai));
    hybrid_controller = controller(martingale_config, "hybrid", hybrid_ai);
    hybrid_trader = trader_engine(trader_config, "hybrid");
    HybridEngineOptions o;
    o.config = main;
    o.bridge = bridge;
    o.root = root;
    o.clock = &clock;
    o.event_options.base_url = "http://127.0.0.1:1";
    o.event_options.timeout_seconds = 1;
    martingale_executor =
        std::make_shared<shell::ControllerHybridExecutor>(*hybrid_controller, martingale_config, hybrid_ai);
    o.martingale_executor = martingale_executor;
    o.trader_executor = std::make_shared<shell::TraderHybridExecutor>(*hybrid_trader);
    engine = std::make_unique<HybridEngine>(std::move(o));
    adapter = std::make_unique<shell::HybridModeAdapter>(*engine, *hybrid_trader, *hybrid_controller, hybrid_ai, clock);
    plain_trader = trader_engine(main, "");
    plain_controller = controller(main, "martingale", nullptr);
  }

  void answer(const Json& ai1, const Json& ai2, const Json& ai3) {
    fake.clear_prompt_answers();
    fake.answer_for_prompt(std::string(HYBRID_AI1_MARKER), ai1.dump());
    fake.answer_for_prompt(std::string(HYBRID_AI2_MARKER), ai2.dump());
    fake.answer_for_prompt(std::string(HYBRID_AI3_MARKER), ai3.dump());
  }

  venues::MarketSnapshot recorded_market() const {
    return venues::MarketSnapshot::from_json(testing::read_fixture("hybrid/fixtures/mt5_xauusd.snapshot.json"));
  }

  testing::TempDir dir;
  fs::path root, terminal;
  foundation::ManualClock clock;
  testing::FakeAiProvider fake;
  std::unique_ptr<testing::FakeMt5Service> service;
  std::shared_ptr<venues::Mt5Bridge> bridge;
  std::shared_ptr<testing::RecordingProcessControl> process = std::make_shared<testing::RecordingProcessControl>();
  std::shared_ptr<foundation::SharedConfig> main, martingale_config, trader_config;
  std::shared_ptr<martingale::AiController> hybrid_ai;
  std::shared_ptr<shell::ControllerHybridExecutor> martingale_executor;
  std::unique_ptr<martingale::Controller> hybrid_controller, plain_controller;
  std::unique_ptr<pure_ai::PureAIEngine> hybrid_trader, plain_trader;
  std::unique_ptr<HybridEngine> engine;
  std::unique_ptr<shell::HybridModeAdapter> adapter;
};

// The two-way ladder with the pullback add-on; the controller wants its own
// structural reason for every level.
Json ladder_with_reasons() {
  Json ai2 = ladder_ai2();
  int n = 0;
  for (Json& entry : ai2["plan"]["entries"]) entry["reason"] = fmt::format("第{}层结构反应位", ++n);
  return ai2;
}

TEST_F(HybridRealExecutors, OneCyclePlacesAHybridLadderAndEntryThatOnlyHybridModeOwns) {
  answer(range_ai1(), ladder_with_reasons(), allow_ai3());
  adapter->enable();
  ASSERT_TRUE(process->is_running(terminal)) << "switching on starts MT5 through the trader executor";
  ASSERT_TRUE(adapter->enabled());

  const Json cycle = engine->analyze_once(recorded_market(), std::nullopt, clock.now());
  ASSERT_TRUE(service->sync());
  const HybridEngineState after_cycle = engine->state();
  ASSERT_TRUE(after_cycle.last_result) << cycle.dump();
  const Json& card = *after_cycle.last_result;
  ASSERT_EQ(card["executed_plan_count"], 2) << card["plan_results"].dump();
  EXPECT_EQ(card["primary_plan_submitted"], true);
  EXPECT_EQ(card["plan_results"][0]["execution_adapter"], "martingale");
  EXPECT_EQ(card["plan_results"][0]["order_result"]["mode"], "AI_PENDING_ACTIVE");
  EXPECT_EQ(card["plan_results"][1]["execution_adapter"], "trader");
  EXPECT_EQ(after_cycle.last_execution_failure, "");

  // At the broker: hybrid-tagged ladder levels on both sides and one hybrid trader order.
  const auto counts = service->counts();
  EXPECT_GT(counts.ladder_long_orders, 0);
  EXPECT_GT(counts.ladder_short_orders, 0);
  EXPECT_EQ(counts.hybrid_ladder_orders, counts.ladder_long_orders + counts.ladder_short_orders);
  EXPECT_EQ(counts.trader_orders, 1);
  const long long ladder_orders = counts.hybrid_ladder_orders;

  // The next tick confirms the ownership and lets both executors keep their trades.
  clock.advance(5);
  ASSERT_TRUE(service->sync());
  const Json state = adapter->refresh();
  const venues::AccountState account = bridge->read_fresh_state();
  const auto long_side = account.martingale_ai.hybrid_side("long");
  const auto short_side = account.martingale_ai.hybrid_side("short");
  ASSERT_TRUE(long_side && short_side);
  EXPECT_EQ(long_side->orders + short_side->orders, ladder_orders);
  EXPECT_EQ(account.pure_ai.hybrid().orders(), 1);
  EXPECT_EQ(hybrid_trader->status().mode, pure_ai::mode::ENTRY_PENDING);
  EXPECT_EQ(hybrid_controller->snapshot()->mode, martingale::mode::kAiPendingActive);
  EXPECT_TRUE(martingale_executor->needs_upkeep());

  // The window's hybrid pass counts exactly these, from the adapter's state.
  const auto shown = main->snapshot();
  shell::PassInput in{shown.get(), clock.now(), state, Json()};
  const shell::PassView view = shell::hybrid_pass(in);
  EXPECT_EQ(view.vars.at("counts"), fmt::format("0 / {}", ladder_orders + 1));
  EXPECT_EQ(view.vars.at("bridge"), "在线");
  EXPECT_NE(view.card.entry.find("已向MT5提交"), std::string::npos) << view.card.entry;
  ASSERT_TRUE(state["trader_journal_today"].is_array());
  EXPECT_EQ(state["executor_martingale_plan"]["sides"].size(), 2u);

  // The plain engines' views (the trader's and the router's) hold none of it...
  const Json plain_view = pure_ai::PureAIEngine::_state_for_origin(account);
  EXPECT_EQ(plain_view["positions"], 0);
  EXPECT_EQ(plain_view["orders"], 0);
  EXPECT_EQ(shell::owned_mt5_activity(account, true, false), (shell::OwnedCounts{0, 0}));
  EXPECT_EQ(shell::owned_mt5_activity(account, false, true), (shell::OwnedCounts{0, 0}));
  // ...and switching them off, which winds up what each owns, leaves it alone.
  const std::size_t sent = service->commands().size();
  plain_trader->disable();
  EXPECT_EQ(plain_trader->status().mode, pure_ai::mode::IDLE);
  plain_trader->safe_close(true);
  plain_controller->refresh();
  plain_controller->enable_smart();
  plain_controller->disable_smart();
  for (int i = 0; i < 3; ++i) {
    clock.advance(1);
    ASSERT_TRUE(service->sync());
    plain_controller->refresh();
  }
  EXPECT_EQ(plain_controller->snapshot()->mode, martingale::mode::kIdle);
  // Whatever they sent addressed their own trades, never the hybrid-tagged ones.
  const auto later = service->commands();
  for (std::size_t i = sent; i < later.size(); ++i) {
    EXPECT_NE(later[i].value("strategy_origin", ""), "hybrid") << later[i].dump();
  }
  const auto kept = service->counts();
  EXPECT_EQ(kept.hybrid_ladder_orders, ladder_orders);
  EXPECT_EQ(kept.trader_orders, 1);

  // Switching hybrid mode off: the ladder's safe exit is carried out by the
  // ticks that follow, the trader entry keeps its order and its record.
  adapter->disable();
  EXPECT_FALSE(adapter->enabled());
  const pure_ai::PureAIState trader_after = hybrid_trader->status();
  EXPECT_TRUE(trader_after.pending.is_object()) << trader_after.message;
  EXPECT_EQ(trader_after.mode, pure_ai::mode::MONITORING_ORDER);
  for (int i = 0; i < 10 && service->counts().hybrid_ladder_orders > 0; ++i) {
    clock.advance(1);
    ASSERT_TRUE(service->sync());
    adapter->refresh();
  }
  EXPECT_EQ(service->counts().hybrid_ladder_orders, 0);
  EXPECT_EQ(service->counts().trader_orders, 1);
}

}  // namespace
}  // namespace qv::hybrid::test
