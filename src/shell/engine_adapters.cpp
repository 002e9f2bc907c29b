#include "shell/engine_adapters.h"

#include <spdlog/logger.h>

#include "foundation/http_client.h"
#include "hybrid/hybrid_engine.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "martingale/daily_reviewer.h"
#include "martingale/runtime_state.h"
#include "pure_ai/engine.h"
#include "pure_ai/trader_state.h"
#include "shell/engine_wiring.h"
#include "shell/experience_memories.h"
#include "shell/hybrid_adapters.h"
#include "venues/mt5_bridge.h"

namespace qv::shell {

namespace fs = std::filesystem;

// ---- MT5 trader ----

// The engine has no flag-only switch; its disable saves the flag and leaves
// trades and orders to their protection, which is what the router asks.
void Mt5TraderAdapter::force_off() {
  if (engine_.status().enabled) engine_.disable();
}

Json Mt5TraderAdapter::safe_close(bool disable_engine, const std::optional<std::string>& close_reason,
                                  const std::string& strategy_origin) {
  engine_.safe_close(disable_engine, close_reason, strategy_origin);
  return control_answer();
}

Json Mt5TraderAdapter::control_answer() { return engine_.status().to_json(); }

Json Mt5TraderAdapter::status() {
  Json out = engine_.status().to_json();
  const auto account = engine_.last_account();
  out["last_account"] = account ? account->to_json() : Json();
  try {
    out["display_status"] = engine_.display_status(account);
  } catch (const std::exception&) {
    out["display_status"] = Json::object();  // the detail waits for a readable account
  }
  return out;
}

void Mt5TraderAdapter::open_mt5_program() { engine_._open_mt5(); }

// ---- MT5 martingale ----

template <class Mode>
bool MartingaleControls<Mode>::smart_enabled() const { return controller_.snapshot()->smart_enabled; }

template <class Mode>
void MartingaleControls<Mode>::force_smart_off() {
  controller_.update_state([](martingale::RuntimeState& state) { state.smart_enabled = false; });
}

template <class Mode>
Json MartingaleControls<Mode>::enable_smart() {
  controller_.enable_smart();
  return state();
}

template <class Mode>
Json MartingaleControls<Mode>::disable_smart() {
  controller_.disable_smart();
  return state();
}

template <class Mode>
Json MartingaleControls<Mode>::open_mt5() {
  controller_.open_mt5();
  return state();
}

template <class Mode>
Json MartingaleControls<Mode>::request_safe_exit(const std::string& reason, bool adaptive, bool immediate) {
  controller_.request_safe_exit(reason, adaptive, immediate);
  return state();
}

template <class Mode>
Json MartingaleControls<Mode>::refresh() {
  controller_.refresh();
  return state();
}

template <class Mode>
Json MartingaleControls<Mode>::state() const {
  const auto snapshot = controller_.snapshot();
  Json out = martingale::runtime_state_to_json(*snapshot, "");
  out["mt5_open"] = snapshot->mt5_open;
  out["account"] = snapshot->account ? snapshot->account->to_json() : Json();
  out["analysis_busy"] = snapshot->analysis_busy;
  out["analysis_completed_at"] = snapshot->analysis_completed_at;
  out["message"] = snapshot->message;
  // The panel's decision line and card name the decision in force and the
  // time filter, which the stored form does not carry.
  out["latest_decision"] = snapshot->latest_decision ? snapshot->latest_decision->to_json() : Json();
  out["in_trading_session"] = controller_._in_trading_session();
  if (ai_) {
    const Json ai1 = ai_->last_ai1();
    out["ai"] = Json{{"ai1", ai1}, {"ai2", ai_->last_ai2()}, {"ai4", ai_->last_ai4()}};
    out["last_ai1"] = ai1;
  }
  return out;
}

template <class Mode>
void MartingaleControls<Mode>::set_analysis_only(bool enabled) { controller_.set_analysis_only(enabled); }

template <class Mode>
std::string MartingaleControls<Mode>::execution_mode() const {
  return controller_.settings()->martingale_execution_mode == "ea" ? "ea" : "ai_pending";
}

// The controller drops its ladder plan once both sides ended, so a plan of the
// usable shape means sides that may still be open.
template <class Mode>
bool MartingaleControls<Mode>::has_live_ladder_sides() const {
  const auto snapshot = controller_.snapshot();
  return snapshot->martingale_plan && martingale::plan_shape_fault(*snapshot->martingale_plan).empty();
}

template class MartingaleControls<MartingaleModeEngine>;
template class MartingaleControls<ExchangeMartingaleModeEngine>;

fs::path ReviewerAdapter::daily_dir() const { return reviewer_.daily_dir(); }
std::optional<fs::path> ReviewerAdapter::run(const std::string& day, const Json& summary,
                                             const std::function<bool()>& request_allowed) {
  return reviewer_.run(day, summary, request_allowed);
}
std::optional<bool> ReviewerAdapter::in_trading_session() { return controller_._in_trading_session(); }
std::optional<bool> ReviewerAdapter::claim_filter_review() { return controller_._claim_filter_ai3_review(); }

// ---- the shipped set ----

namespace {

// The MT5 pieces the martingale and hybrid sets build alike, on the one bridge.
martingale::AiControllerOptions mt5_ai_options(const EngineContext& context, const foundation::Config& main,
                                               const std::shared_ptr<venues::Mt5Bridge>& bridge) {
  martingale::AiControllerOptions ai = ai_role_options(context, main, main.trading_symbol);
  ai.bridge = bridge;
  return ai;
}

// Every MT5 engine runs on the one bridge with the context's log, clock and
// terminal control.
template <class Options>
Options mt5_engine_options(const EngineContext& context, std::shared_ptr<foundation::SharedConfig> config,
                           const std::shared_ptr<venues::Mt5Bridge>& bridge) {
  Options options;
  options.config = std::move(config);
  options.logger = context.logger;
  options.bridge = bridge;
  options.clock = context.clock;
  options.process = context.process;
  return options;
}

martingale::ControllerOptions mt5_controller_options(const EngineContext& context,
                                                     std::shared_ptr<foundation::SharedConfig> config,
                                                     const std::shared_ptr<venues::Mt5Bridge>& bridge,
                                                     std::shared_ptr<martingale::AiController> ai) {
  auto controller = mt5_engine_options<martingale::ControllerOptions>(context, std::move(config), bridge);
  controller.root = context.root;
  controller.ai = std::move(ai);
  return controller;
}

class ShippedEngines : public EngineSet {
 public:
  explicit ShippedEngines(const EngineContext& context) : root_(context.root), missing_(make_unavailable_engines(context)) {
    const auto cfg = context.config->snapshot();
    bridge_ = context.mt5_bridge;
    if (!bridge_) bridge_ = std::make_shared<venues::Mt5Bridge>(context.clock ? *context.clock : foundation::system_clock());
    roles_ = make_martingale_roles(context, mt5_ai_options(context, *cfg, bridge_));
    martingale::ControllerOptions controller = mt5_controller_options(context, context.config, bridge_, roles_.ai);
    controller.reviewer = roles_.reviewer;
    controller_ = std::make_unique<martingale::Controller>(std::move(controller));
    trader_ = std::make_unique<pure_ai::PureAIEngine>(
        mt5_engine_options<pure_ai::EngineOptions>(context, context.config, bridge_));
    martingale_ = std::make_unique<MartingaleAdapter>(*controller_, roles_.ai);
    trader_adapter_ = std::make_unique<Mt5TraderAdapter>(*trader_);
    reviewer_adapter_ = std::make_unique<ReviewerAdapter>(*roles_.reviewer, *controller_);
    build_hybrid(context, *cfg);
    trader_memory_ = std::make_unique<TraderExperienceMemory>(*trader_);
    martingale_memory_ = std::make_unique<MartingaleExperienceMemory>(*controller_);
    hybrid_memory_ = std::make_unique<HybridExperienceMemory>(*hybrid_engine_);
    connect_repairs();
  }
  // Threads only: switching off (which reads the bridge) is stop_all's.
  ~ShippedEngines() override {
    hybrid_trader_->stop();
    hybrid_controller_->stop();
    trader_->stop();
    controller_->stop();
  }

  RouterEngines wiring(AccountReader* bridge) override {
    RouterEngines out = missing_->wiring(bridge);
    out.martingale = martingale_.get();
    out.pure_ai = trader_adapter_.get();
    out.hybrid = hybrid_.get();
    return out;
  }
  DailyReviewer* daily_reviewer(bool exchange) override { return exchange ? nullptr : reviewer_adapter_.get(); }
  fs::path trader_daily_dir(bool exchange) override {
    return exchange ? missing_->trader_daily_dir(true) : trader_->log_root() / "ai3" / "daily";
  }
  void clear_trader_display() override { trader_->clear_display_history(); }
  void stop_all() override {
    trader_->stop();
    missing_->stop_all();
    hybrid_engine_->stop();
    hybrid_trader_->stop();
  }
  // Whole records: each executor's readers see the old or the new settings.
  void sync_hybrid_executor_configs(const foundation::Config& main) override {
    hybrid_martingale_config_->update([&main](foundation::Config& c) { c = hybrid_martingale_settings(main); });
    hybrid_trader_config_->update([&main](foundation::Config& c) { c = hybrid_trader_settings(main); });
    hybrid_controller_->set_ai4_enabled(main.ai4_enabled);
  }
  void switch_timeframe_profile(const std::string& venue, const std::string& profile) override {
    if (venue != "exchange") trader_->switch_timeframe_profile(profile);
  }
  std::optional<operator_ui::AiSnapshotPlan> ai_snapshot_plan(ActiveEngine engine) override {
    if (engine == ActiveEngine::pure_ai) return operator_ui::AiSnapshotPlan::trader(trader_->log_root() / "ai3");
    if (engine == ActiveEngine::martingale) return roles_.snapshot_plan();
    if (engine == ActiveEngine::hybrid) {
      const auto scope = hybrid_engine_->scope();
      return operator_ui::AiSnapshotPlan::hybrid(scope ? std::optional<fs::path>(scope->log_root()) : std::nullopt);
    }
    return missing_->ai_snapshot_plan(engine);
  }
  std::optional<operator_ui::AssistantScope> assistant_scope(ActiveEngine engine) override {
    if (engine == ActiveEngine::pure_ai) return trader_assistant_scope(trader_->log_root());
    if (engine == ActiveEngine::martingale) return roles_.assistant_scope();
    if (engine == ActiveEngine::hybrid) {
      if (const auto scope = hybrid_engine_->scope()) {
        return operator_ui::AssistantScope{.role_log_root = scope->log_root(), .evidence_dir = scope->journal_root()};
      }
    }
    return missing_->assistant_scope(engine);
  }
  bool set_ai4_enabled(bool enabled) override {
    controller_->set_ai4_enabled(enabled);
    return true;
  }
  bool adopt_mt5_symbol(const std::string& symbol) override {
    trader_->_adopt_broker_symbol(symbol);
    return true;
  }
  std::vector<operator_ui::ExperienceMemory*> experience_memories() override {
    return {trader_memory_.get(), martingale_memory_.get(), hybrid_memory_.get()};
  }
  void activate_mt5_scope(const venues::AccountState& account) override {
    controller_->_activate_scope(account);
    trader_->_activate_scope(account);
  }
  void apply_settings(const foundation::Config& saved, const operator_ui::SettingsChanges& changes) override {
    if (changes.trade_frequency) trader_->apply_frequency_change();
    controller_->set_ai4_enabled(saved.ai4_enabled);
  }
  TraderRepairHooks repair_hooks() override { return repairs_; }

 private:
  // The assistant's repairs act on the MT5 trader engine's own operations; an
  // engine that offers none answers that the repair is not available.
  void connect_repairs() {
    repairs_.retry_analysis = [this](ActiveEngine kind) {
      if (kind != ActiveEngine::pure_ai) refuse_analysis_retry();
      trader_->retry_analysis_now();
    };
    repairs_.reset_trader_wait = [this] { trader_->reset_temporary_state(); };
  }

  // The hybrid executors run on their own copies of the settings, which the
  // hybrid engine and the settings mirror change whole.
  void build_hybrid(const EngineContext& context, const foundation::Config& main) {
    hybrid_martingale_config_ = std::make_shared<foundation::SharedConfig>(hybrid_martingale_settings(main));
    hybrid_trader_config_ = std::make_shared<foundation::SharedConfig>(hybrid_trader_settings(main));
    martingale::AiControllerOptions ai = mt5_ai_options(context, main, bridge_);
    ai.scope_mode = "hybrid";
    hybrid_ai_ = std::make_shared<martingale::AiController>(std::move(ai));
    martingale::ControllerOptions controller =
        mt5_controller_options(context, hybrid_martingale_config_, bridge_, hybrid_ai_);
    controller.runtime_mode = "hybrid";
    hybrid_controller_ = std::make_unique<martingale::Controller>(std::move(controller));
    auto trader = mt5_engine_options<pure_ai::EngineOptions>(context, hybrid_trader_config_, bridge_);
    trader.scope_mode = "hybrid";
    hybrid_trader_ = std::make_unique<pure_ai::PureAIEngine>(std::move(trader));
    hybrid::HybridEngineOptions engine;
    engine.config = context.config;
    engine.logger = context.logger;
    engine.bridge = bridge_;
    engine.root = context.root;
    engine.martingale_executor =
        std::make_shared<ControllerHybridExecutor>(*hybrid_controller_, hybrid_martingale_config_, hybrid_ai_);
    engine.trader_executor = std::make_shared<TraderHybridExecutor>(*hybrid_trader_);
    engine.clock = context.clock;
    engine.http = foundation::make_http_client();
    hybrid_engine_ = std::make_unique<hybrid::HybridEngine>(std::move(engine));
    hybrid_ = std::make_unique<HybridModeAdapter>(*hybrid_engine_, *hybrid_trader_, *hybrid_controller_, hybrid_ai_,
                                                  context.clock ? *context.clock : foundation::system_clock());
  }

  fs::path root_;
  std::unique_ptr<EngineSet> missing_;
  std::shared_ptr<venues::Mt5Bridge> bridge_;
  MartingaleRoles roles_;
  std::unique_ptr<martingale::Controller> controller_;
  std::unique_ptr<pure_ai::PureAIEngine> trader_;
  std::unique_ptr<MartingaleAdapter> martingale_;
  std::unique_ptr<Mt5TraderAdapter> trader_adapter_;
  std::unique_ptr<ReviewerAdapter> reviewer_adapter_;
  std::shared_ptr<foundation::SharedConfig> hybrid_martingale_config_, hybrid_trader_config_;
  std::shared_ptr<martingale::AiController> hybrid_ai_;
  std::unique_ptr<martingale::Controller> hybrid_controller_;
  std::unique_ptr<pure_ai::PureAIEngine> hybrid_trader_;
  std::unique_ptr<hybrid::HybridEngine> hybrid_engine_;
  std::unique_ptr<HybridModeAdapter> hybrid_;
  std::unique_ptr<TraderExperienceMemory> trader_memory_;
  std::unique_ptr<MartingaleExperienceMemory> martingale_memory_;
  std::unique_ptr<HybridExperienceMemory> hybrid_memory_;
  TraderRepairHooks repairs_;
};

}  // namespace


std::unique_ptr<EngineSet> make_shipped_engines(const EngineContext& context) {
  return std::make_unique<ShippedEngines>(context);
}

}  // namespace qv::shell
