/*
 * Builds and owns the trading engines for both venues and answers for them through one EngineSet.
 * The constructor settles the account store and the MT5 bridge, builds the MT5, exchange and
 * hybrid engines on them, then adds memories; adapters and memories refer to engines this set
 * owns. Calls on the set are passed to the engine concerned, and log folders, bindings and status
 * lines come back. Settings take two paths: engines on the context's shared config see a change
 * there, while private copies are updated from here. Shutdown asks the engines to stop before it
 * waits for them.
 */
#include "shell/program_engines.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "exchange/exchange_engine.h"
#include "exchange/exchange_martingale_controller.h"
#include "foundation/errors.h"
#include "foundation/http_client.h"
#include "foundation/secret_store.h"
#include "foundation/text.h"
#include "hybrid/hybrid_engine.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "martingale/daily_reviewer.h"
#include "pure_ai/engine.h"
#include "shell/engine_adapters.h"
#include "shell/engine_wiring.h"
#include "shell/exchange_adapters.h"
#include "shell/experience_memories.h"
#include "shell/hybrid_adapters.h"
#include "venues/exchange_accounts.h"
#include "venues/mt5_bridge.h"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

// Rebind messages and the bindings list both use these names, so an engine is called the same in
// either place. Message text is joined straight on: with BTCUSDT bound, the trader's line reads
// 交易员模式 · 交易所现在交易 BTCUSDT.
constexpr const char* kTraderEngine = "交易员模式 · 交易所";
constexpr const char* kLadderEngine = "马丁模式 · 交易所";

// The MT5 pieces the martingale and hybrid engines build alike, on the one bridge.
martingale::AiControllerOptions mt5_ai_options(const EngineContext& context, const foundation::Config& main,
                                               const std::shared_ptr<venues::Mt5Bridge>& bridge) {
  // These roles are made for the main trading symbol; the exchange ladder calls the same helper
  // with the symbol of its own settings.
  martingale::AiControllerOptions ai = ai_role_options(context, main, main.trading_symbol);
  ai.bridge = bridge;
  return ai;
}

// Every MT5 engine runs on the one bridge with the context's log, clock and
// terminal control.
template <class Options>
Options mt5_engine_options(const EngineContext& context, std::shared_ptr<foundation::SharedConfig> config,
                           const std::shared_ptr<venues::Mt5Bridge>& bridge) {
  // Works for any options type that has these five members. The rest keep their defaults until the
  // caller fills them, such as a scope mode or the AI roles.
  Options options;
  // The config is a parameter and not read from the context, because the hybrid executors pass
  // their private copies.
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
  // Reviewer and runtime mode are left alone here: build_mt5 adds a reviewer, build_hybrid sets
  // the mode.
  auto controller = mt5_engine_options<martingale::ControllerOptions>(context, std::move(config), bridge);
  controller.root = context.root;
  controller.ai = std::move(ai);
  return controller;
}

// Both exchange engines reach the venues through the context's account store,
// client and hosts, on the main settings.
template <class Options>
Options venue_engine_options(const EngineContext& context,
                             const std::shared_ptr<venues::ExchangeAccountStore>& accounts) {
  // Fills what the trader's and the ladder's options have in common; build_exchange adds what
  // differs, such as the trader's time scale or the ladder's process control.
  Options options;
  options.root = context.root;
  options.config = context.config;
  options.accounts = accounts;
  options.logger = context.logger;
  options.clock = context.clock;
  options.venue_http = context.venue_http;
  options.venue_base_urls = context.venue_base_urls;
  return options;
}

// The exchange trader's AI memory: its bound account's data folder, cleared by
// the engine's own reset.
class ExchangeTraderMemory : public operator_ui::ExperienceMemory {
 public:
  explicit ExchangeTraderMemory(exchange::ExchangeEngine& engine) : engine_(engine) {}
  // Read from the engine on each call and not remembered here, so a rebind to another account
  // cannot leave this object with the old folder.
  fs::path scope_data_root() const override { return engine_.account_data(); }
  void clear_experience_memory() override { engine_.clear_experience_memory(); }

 private:
  exchange::ExchangeEngine& engine_;
};

// Owns the engines. Members are declared in the order they depend on each other: store and bridge,
// engines, then adapters and memories. C++ destroys them in reverse, so a wrapper is gone before
// the engine it refers to. Keep that order when adding a member.
class ProgramEngines : public EngineSet {
 public:
  // A store handed in by the context is shared as it is; otherwise one is opened over the root
  // with the context's protector.
  explicit ProgramEngines(const EngineContext& context)
      : root_(context.root), logger_(context.logger),
        accounts_(context.accounts ? context.accounts : make_account_store(context.root, context.protector)) {
    // One snapshot serves all three builders, so the symbols and settings copies derived from it
    // agree even if the shared config changes meanwhile.
    const auto cfg = context.config->snapshot();
    bridge_ = context.mt5_bridge;
    // Has to be settled before the builders run, since they copy this pointer into the options of
    // the MT5 and hybrid engines.
    if (!bridge_) bridge_ = std::make_shared<venues::Mt5Bridge>(context.clock ? *context.clock : foundation::system_clock());
    build_mt5(context, *cfg);
    build_exchange(context, *cfg);
    build_hybrid(context, *cfg);
    // The memories dereference engine pointers that stay null until the builders have run, so they
    // come after all three.
    trader_memory_ = std::make_unique<TraderExperienceMemory>(*trader_);
    martingale_memory_ = std::make_unique<MartingaleExperienceMemory>(*controller_);
    hybrid_memory_ = std::make_unique<HybridExperienceMemory>(*hybrid_engine_);
    exchange_trader_memory_ = std::make_unique<ExchangeTraderMemory>(*exchange_trader_);
    ladder_memory_ = std::make_unique<MartingaleExperienceMemory>(*ladder_);
    connect_repairs();
  }
  // Threads only: switching off (which reads the bridge) is stop_all's. The
  // loops end before the engines they read go; the ladder joins its own
  // workers. The venues keep their positions and orders.
  ~ProgramEngines() override {
    exchange_trader_->stop();
    hybrid_trader_->stop();
    hybrid_controller_->stop();
    trader_->stop();
    controller_->stop();
  }

  // The account reader is the caller's and is only passed through. The adapters stay owned by this
  // set, so the returned pointers are valid no longer than it lives.
  RouterEngines wiring(AccountReader* bridge) override {
    return {bridge, martingale_.get(), trader_adapter_.get(), exchange_trader_adapter_.get(), ladder_adapter_.get(),
            hybrid_.get()};
  }
  // Reviewers exist for the two standalone martingale controllers only; the hybrid controller is
  // built without one.
  DailyReviewer* daily_reviewer(bool exchange) override {
    return exchange ? ladder_reviewer_.get() : reviewer_adapter_.get();
  }
  fs::path trader_daily_dir(bool exchange) override {
    if (exchange) {
      // An empty account log means there is no exchange folder to name, and the answer falls
      // through to the MT5 trader's daily folder. A log of /x gives /x/ai3/daily.
      const fs::path log = exchange_trader_->account_log();
      if (!log.empty()) return log / "ai3" / "daily";
    }
    return trader_->log_root() / "ai3" / "daily";
  }
  void clear_trader_display() override { trader_->clear_display_history(); }
  // Every engine hears the stop first, so their passes unwind side by side,
  // each within the call it has in flight; then each is switched off and joined.
  void stop_all() override {
    // Say three engines each have a 4-second call in flight: asked together they unwind in about 4
    // seconds, stopped one after another they could take 12.
    trader_->request_stop();
    exchange_trader_->request_stop();
    ladder_->request_stop();
    controller_->request_stop();
    hybrid_engine_->request_stop();
    hybrid_trader_->request_stop();
    hybrid_controller_->request_stop();
    trader_->stop();
    exchange_trader_->stop();
    ladder_->stop();
    // The hybrid engine is stopped ahead of the trader it drives, so it is not left running over a
    // stopped executor.
    hybrid_engine_->stop();
    hybrid_trader_->stop();
  }
  // Whole records: each executor's readers see the old or the new settings.
  void sync_hybrid_executor_configs(const foundation::Config& main) override {
    // Rebuilt in full from the settings passed in, so a value that only the copy held is
    // overwritten. The SharedConfig objects themselves stay the same, because the executors hold
    // pointers to them.
    hybrid_martingale_config_->update([&main](foundation::Config& c) { c = hybrid_martingale_settings(main); });
    hybrid_trader_config_->update([&main](foundation::Config& c) { c = hybrid_trader_settings(main); });
    // The AI4 switch is also pushed to the controller directly, as apply_settings does for the
    // other two martingale controllers.
    hybrid_controller_->set_ai4_enabled(main.ai4_enabled);
  }
  void switch_timeframe_profile(const std::string& venue, const std::string& profile) override {
    // Only the exact text exchange selects the exchange trader; any other venue, an empty one
    // included, goes to the MT5 trader.
    if (venue == "exchange") {
      exchange_trader_->switch_timeframe_profile(profile);
    } else {
      trader_->switch_timeframe_profile(profile);
    }
  }
  std::optional<operator_ui::AiSnapshotPlan> ai_snapshot_plan(ActiveEngine engine) override;
  std::optional<operator_ui::AssistantScope> assistant_scope(ActiveEngine engine) override;
  bool set_ai4_enabled(bool enabled) override {
    // Covers the two standalone controllers; the hybrid one gets its flag in
    // sync_hybrid_executor_configs.
    ladder_->set_ai4_enabled(enabled);
    controller_->set_ai4_enabled(enabled);
    return true;
  }
  bool adopt_mt5_symbol(const std::string& symbol) override {
    trader_->_adopt_broker_symbol(symbol);
    return true;
  }
  std::vector<operator_ui::ExperienceMemory*> experience_memories() override {
    // Pointers into this set, which keeps ownership: the caller must neither delete them nor use
    // them after the set is gone.
    return {trader_memory_.get(), martingale_memory_.get(), hybrid_memory_.get(), exchange_trader_memory_.get(),
            ladder_memory_.get()};
  }
  // The hooks are returned as a copy but still capture this set, so they must not be called once
  // it is destroyed.
  TraderRepairHooks repair_hooks() override { return repairs_; }
  void activate_mt5_scope(const venues::AccountState& account) override {
    controller_->_activate_scope(account);
    trader_->_activate_scope(account);
  }
  std::vector<std::string> apply_settings(const foundation::Config& saved,
                                          const operator_ui::SettingsChanges& changes) override;
  std::string exchange_rebind_refusal(bool ladder, const std::string& account_id, const std::string& symbol) override {
    return ladder ? ladder_->rebind_refusal(account_id, symbol) : exchange_trader_->rebind_refusal(account_id, symbol);
  }
  std::vector<operator_ui::AccountBinding> exchange_bindings() override;

 private:
  void build_mt5(const EngineContext& context, const foundation::Config& main);
  void build_exchange(const EngineContext& context, const foundation::Config& main);
  void build_hybrid(const EngineContext& context, const foundation::Config& main);
  void connect_repairs();
  // What the exchange trader trades after a save moved its account or symbol.
  std::string rebind_exchange_trader(const foundation::Config& saved);
  // Returns an empty line when no account or symbol is chosen; apply_settings drops it.
  std::string rebind_ladder(const foundation::Config& saved);

  fs::path root_;
  // May be null, so the rebind methods test it before they warn.
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<venues::ExchangeAccountStore> accounts_;
  std::shared_ptr<venues::Mt5Bridge> bridge_;
  // The engines, in the order they are built.
  MartingaleRoles roles_;
  std::unique_ptr<martingale::Controller> controller_;
  std::unique_ptr<pure_ai::PureAIEngine> trader_;
  std::unique_ptr<exchange::ExchangeEngine> exchange_trader_;
  MartingaleRoles ladder_roles_;
  std::unique_ptr<exchange::ExchangeMartingaleController> ladder_;
  // Handed to the executors as their config, so an update through these pointers is what the
  // running executors read. Neither is the context's main config.
  std::shared_ptr<foundation::SharedConfig> hybrid_martingale_config_, hybrid_trader_config_;
  // One AI controller shared by the hybrid controller, its executor and the mode adapter.
  std::shared_ptr<martingale::AiController> hybrid_ai_;
  std::unique_ptr<martingale::Controller> hybrid_controller_;
  std::unique_ptr<pure_ai::PureAIEngine> hybrid_trader_;
  // Declared after the hybrid controller and trader so that it is destroyed before them: the
  // executor objects it is given are built on references to both.
  std::unique_ptr<hybrid::HybridEngine> hybrid_engine_;
  // Their adapters, which go first.
  std::unique_ptr<MartingaleAdapter> martingale_;
  std::unique_ptr<Mt5TraderAdapter> trader_adapter_;
  std::unique_ptr<ReviewerAdapter> reviewer_adapter_;
  std::unique_ptr<ExchangeTraderAdapter> exchange_trader_adapter_;
  std::unique_ptr<ExchangeMartingaleAdapter> ladder_adapter_;
  std::unique_ptr<ReviewerAdapter> ladder_reviewer_;
  std::unique_ptr<HybridModeAdapter> hybrid_;
  std::unique_ptr<TraderExperienceMemory> trader_memory_;
  std::unique_ptr<MartingaleExperienceMemory> martingale_memory_;
  std::unique_ptr<HybridExperienceMemory> hybrid_memory_;
  std::unique_ptr<ExchangeTraderMemory> exchange_trader_memory_;
  std::unique_ptr<MartingaleExperienceMemory> ladder_memory_;
  TraderRepairHooks repairs_;
};

void ProgramEngines::build_mt5(const EngineContext& context, const foundation::Config& main) {
  // The roles come first because the controller's options take the AI and the reviewer from them,
  // and the adapters below must get the same objects.
  roles_ = make_martingale_roles(context, mt5_ai_options(context, main, bridge_));
  martingale::ControllerOptions controller = mt5_controller_options(context, context.config, bridge_, roles_.ai);
  controller.reviewer = roles_.reviewer;
  controller_ = std::make_unique<martingale::Controller>(std::move(controller));
  trader_ = std::make_unique<pure_ai::PureAIEngine>(
      mt5_engine_options<pure_ai::EngineOptions>(context, context.config, bridge_));
  martingale_ = std::make_unique<MartingaleAdapter>(*controller_, roles_.ai);
  trader_adapter_ = std::make_unique<Mt5TraderAdapter>(*trader_);
  reviewer_adapter_ = std::make_unique<ReviewerAdapter>(*roles_.reviewer, *controller_);
}

void ProgramEngines::build_exchange(const EngineContext& context, const foundation::Config& main) {
  auto trader = venue_engine_options<exchange::ExchangeEngineOptions>(context, accounts_);
  trader.protector = context.protector;
  // Assigned only when set, so that a missing clock leaves the provider environment's own default
  // in place.
  if (context.clock) trader.provider_env.clock = context.clock;
  trader.calendar_base_url = context.calendar_base_url;
  trader.time_scale = context.exchange_time_scale;
  exchange_trader_ = std::make_unique<exchange::ExchangeEngine>(std::move(trader));

  // The symbol comes from the settings derived for the exchange ladder, so it need not be the one
  // the MT5 roles were made for.
  martingale::AiControllerOptions ai =
      ai_role_options(context, main, exchange::exchange_martingale_settings(main).trading_symbol);
  ai.protector = context.protector;
  if (context.clock) ai.provider_env.clock = context.clock;
  // Here an empty host keeps the event options' default, whereas the trader above receives the
  // text as it is, empty or not.
  if (!context.calendar_base_url.empty()) ai.event_options.base_url = context.calendar_base_url;
  ladder_roles_ = make_martingale_roles(context, std::move(ai));
  // Starts from the main config like the trader; the ladder's own copy is reached later through
  // exchange_config().
  auto ladder = venue_engine_options<exchange::ExchangeMartingaleControllerOptions>(context, accounts_);
  ladder.process = context.process;
  ladder.ai = ladder_roles_.ai;
  ladder.reviewer = ladder_roles_.reviewer;
  ladder_ = std::make_unique<exchange::ExchangeMartingaleController>(std::move(ladder));

  exchange_trader_adapter_ = std::make_unique<ExchangeTraderAdapter>(*exchange_trader_);
  ladder_adapter_ = std::make_unique<ExchangeMartingaleAdapter>(*ladder_, ladder_roles_.ai);
  ladder_reviewer_ = std::make_unique<ReviewerAdapter>(*ladder_roles_.reviewer, *ladder_);
}

// The hybrid executors run on their own copies of the settings, which the
// hybrid engine and the settings mirror change whole.
void ProgramEngines::build_hybrid(const EngineContext& context, const foundation::Config& main) {
  // Both copies must exist before the executors below, whose options take these pointers.
  hybrid_martingale_config_ = std::make_shared<foundation::SharedConfig>(hybrid_martingale_settings(main));
  hybrid_trader_config_ = std::make_shared<foundation::SharedConfig>(hybrid_trader_settings(main));
  martingale::AiControllerOptions ai = mt5_ai_options(context, main, bridge_);
  // Hybrid is set in three places: here, as the controller's runtime mode and as the trader's
  // scope mode. These parts otherwise come from the same helpers and run on the same bridge as the
  // standalone MT5 engines.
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
  // The hybrid engine itself reads the main settings; only its two executors run on the copies.
  engine.config = context.config;
  engine.logger = context.logger;
  engine.bridge = bridge_;
  engine.root = context.root;
  // This executor gets the settings copy and the AI controller beside its controller; the trader's
  // executor gets its engine alone.
  engine.martingale_executor =
      std::make_shared<ControllerHybridExecutor>(*hybrid_controller_, hybrid_martingale_config_, hybrid_ai_);
  engine.trader_executor = std::make_shared<TraderHybridExecutor>(*hybrid_trader_);
  engine.clock = context.clock;
  // Made here and not taken from the context, so the context's venue client does not reach the
  // hybrid engine.
  engine.http = foundation::make_http_client();
  hybrid_engine_ = std::make_unique<hybrid::HybridEngine>(std::move(engine));
  hybrid_ = std::make_unique<HybridModeAdapter>(*hybrid_engine_, *hybrid_trader_, *hybrid_controller_, hybrid_ai_,
                                                context.clock ? *context.clock : foundation::system_clock());
}

// The assistant's repairs act on the trader engines' own operations; an
// engine that offers none answers that the repair is not available.
void ProgramEngines::connect_repairs() {
  repairs_.retry_analysis = [this](ActiveEngine kind) {
    if (kind == ActiveEngine::exchange) return exchange_trader_->retry_analysis_now();
    // Martingale and hybrid kinds must not get past this line, since the next one retries the MT5
    // trader. That relies on refuse_analysis_retry leaving by exception.
    if (kind != ActiveEngine::pure_ai) refuse_analysis_retry();
    trader_->retry_analysis_now();
  };
  // Takes no engine kind and acts on the MT5 trader alone.
  repairs_.reset_trader_wait = [this] { trader_->reset_temporary_state(); };
}

std::optional<operator_ui::AiSnapshotPlan> ProgramEngines::ai_snapshot_plan(ActiveEngine engine) {
  switch (engine) {
    case ActiveEngine::pure_ai:
      return operator_ui::AiSnapshotPlan::trader(trader_->log_root() / "ai3");
    case ActiveEngine::martingale:
      return roles_.snapshot_plan();
    case ActiveEngine::hybrid: {
      const auto scope = hybrid_engine_->scope();
      // Without a scope the plan is still a hybrid one, only with no folder, which the caller can
      // tell apart from the nullopt at the end.
      return operator_ui::AiSnapshotPlan::hybrid(scope ? std::optional<fs::path>(scope->log_root()) : std::nullopt);
    }
    case ActiveEngine::exchange: {
      const fs::path log = exchange_trader_->account_log();
      // The empty path is caught first because joining ai3 to it would give the relative folder
      // ai3, which resolves against the working directory.
      return operator_ui::AiSnapshotPlan::trader(log.empty() ? std::nullopt : std::optional<fs::path>(log / "ai3"));
    }
    case ActiveEngine::martingale_exchange:
      return ladder_roles_.snapshot_plan();
  }
  return std::nullopt;
}

// Unlike ai_snapshot_plan, an exchange trader without a log or a hybrid engine without a scope
// gives nullopt here. The traders' log root is passed without ai3 appended.
std::optional<operator_ui::AssistantScope> ProgramEngines::assistant_scope(ActiveEngine engine) {
  switch (engine) {
    case ActiveEngine::pure_ai:
      return trader_assistant_scope(trader_->log_root());
    case ActiveEngine::martingale:
      return roles_.assistant_scope();
    case ActiveEngine::hybrid:
      // The scope is fetched once and held, so both folders come from the same scope even if the
      // engine moves to another one in between.
      if (const auto scope = hybrid_engine_->scope()) {
        return operator_ui::AssistantScope{.role_log_root = scope->log_root(), .evidence_dir = scope->journal_root()};
      }
      return std::nullopt;
    case ActiveEngine::exchange: {
      const fs::path log = exchange_trader_->account_log();
      if (log.empty()) return std::nullopt;
      return trader_assistant_scope(log);
    }
    case ActiveEngine::martingale_exchange:
      return ladder_roles_.assistant_scope();
  }
  return std::nullopt;
}

// The MT5 engines share the settings and see the new values at once; the
// exchange ladder runs on its own copy. An exchange engine rebinds only when
// its account or symbol changed, and the line says what it trades then.
std::vector<std::string> ProgramEngines::apply_settings(const foundation::Config& saved,
                                                        const operator_ui::SettingsChanges& changes) {
  if (changes.trade_frequency) {
    trader_->apply_frequency_change();
    exchange_trader_->apply_frequency_change();
  }
  // Sent on every save, whether the flag changed or not.
  controller_->set_ai4_enabled(saved.ai4_enabled);
  ladder_->set_ai4_enabled(saved.ai4_enabled);
  // A save is the user acting: entries held after refused protection may go again.
  exchange_trader_->release_protection_brake();
  std::vector<std::string> lines;
  // Both rebind methods turn a standard exception into a line of text, so a refused trader does
  // not keep the ladder from its own rebind.
  if (changes.trader_exchange) lines.push_back(rebind_exchange_trader(saved));
  if (changes.ladder_exchange) {
    lines.push_back(rebind_ladder(saved));
  } else {
    // The other values reach the ladder's copy; its account and symbol stay
    // those it is connected with.
    ladder_->exchange_config()->update([&saved](foundation::Config& copy) {
      // Kept aside because the whole-record assignment would overwrite them. If the copy is on
      // ETHUSDT and the saved settings give other values, the copy takes those values and still
      // says ETHUSDT, matching the live connection.
      const std::string account = copy.martingale_exchange_account_id, symbol = copy.martingale_exchange_symbol;
      const std::string trading = copy.trading_symbol;
      copy = exchange::exchange_martingale_settings(saved);
      copy.martingale_exchange_account_id = account;
      copy.martingale_exchange_symbol = symbol;
      copy.trading_symbol = trading;
    });
  }
  std::erase(lines, std::string());
  return lines;
}

// The line is chosen from the engine's state after the attempt, in this order: refused, bound,
// nothing selected, not connected.
std::string ProgramEngines::rebind_exchange_trader(const foundation::Config& saved) {
  // Used for the messages and the empty check only; the engine is not given this text. A saved "
  // btcusdt " is shown as BTCUSDT.
  const std::string wanted = foundation::to_upper(foundation::trim(saved.pure_ai_exchange_symbol));
  try {
    // Takes no argument because this engine runs on the shared main config, which must therefore
    // already hold the saved values.
    exchange_trader_->reconfigure();
  } catch (const std::exception& error) {
    if (logger_) logger_->warn("Exchange engine reconfigure refused: {}", error.what());
    return fmt::format("{}仍交易 {}，未切换到 {}：{}", kTraderEngine, exchange_trader_->symbol(), wanted, error.what());
  }
  if (exchange_trader_->bound()) return fmt::format("{}现在交易 {}", kTraderEngine, exchange_trader_->symbol());
  // Reached only when unbound. One of the two missing is enough to count as nothing selected, so
  // it is not reported as a failed connection.
  if (wanted.empty() || foundation::trim(saved.pure_ai_exchange_account_id).empty()) {
    return fmt::format("{}未选择账户和品种，暂不交易", kTraderEngine);
  }
  // The reason may be empty, and then its brackets are left out too.
  const std::string why = exchange_trader_->bind_error();
  return fmt::format("{}暂未连接 {}{}，开启智能交易时将重新连接", kTraderEngine, wanted,
                     why.empty() ? std::string() : "（" + why + "）");
}

// The ladder connects on its own thread; its message then says how that went.
std::string ProgramEngines::rebind_ladder(const foundation::Config& saved) {
  const std::string wanted = foundation::to_upper(foundation::trim(saved.martingale_exchange_symbol));
  try {
    // The saved settings are passed in because the ladder runs on its own copy and not on the main
    // config.
    ladder_->reconfigure(&saved);
  } catch (const std::exception& error) {
    if (logger_) logger_->warn("Exchange martingale reconfigure refused: {}", error.what());
    return fmt::format("{}未切换到 {}：{}", kLadderEngine, wanted, error.what());
  }
  // Tested after reconfigure, so that clearing the account or symbol still reaches the ladder and
  // only the message is withheld.
  if (wanted.empty() || foundation::trim(saved.martingale_exchange_account_id).empty()) return "";
  return fmt::format("{}正在连接 {}", kLadderEngine, wanted);
}

// Gives at most one entry for each exchange engine, and none for an engine without an account id.
std::vector<operator_ui::AccountBinding> ProgramEngines::exchange_bindings() {
  std::vector<operator_ui::AccountBinding> out;
  if (const std::string id = exchange_trader_->account_id(); !id.empty()) {
    out.push_back({kTraderEngine, id, exchange_trader_->symbol(), exchange_trader_->own_trade_text()});
  }
  // The ladder is bound while connected, and to its own copy's account while
  // its plan lives on there.
  const auto bridge = ladder_->exchange_bridge();
  const std::string own = ladder_->own_trade_text();
  std::string id = bridge->account_id(), symbol = bridge->symbol();
  // Only a disconnected ladder that still reports trades of its own takes this path. With a copy
  // naming account " a1 " and symbol btcusdt the entry says a1 and BTCUSDT; with no such text the
  // id stays empty and no entry is added.
  if (id.empty() && !own.empty()) {
    const auto copy = ladder_->exchange_config()->snapshot();
    id = foundation::trim(copy->martingale_exchange_account_id);
    symbol = foundation::to_upper(foundation::trim(copy->martingale_exchange_symbol));
  }
  if (!id.empty()) out.push_back({kLadderEngine, id, symbol, own});
  return out;
}

}  // namespace

std::shared_ptr<venues::ExchangeAccountStore> make_account_store(const fs::path& root,
                                                                 const foundation::SecretProtector* protector) {
  if (!protector) return std::make_shared<venues::ExchangeAccountStore>(root);
  // The lambdas capture the pointer and not the protector itself, so the protector must outlive
  // the store and everyone who shares it.
  return std::make_shared<venues::ExchangeAccountStore>(
      root, [protector](const std::string& data) { return protector->protect(data); },
      [protector](const std::string& data) { return protector->unprotect(data); });
}

std::unique_ptr<EngineSet> make_program_engines(const EngineContext& context) {
  return std::make_unique<ProgramEngines>(context);
}

}  // namespace qv::shell
