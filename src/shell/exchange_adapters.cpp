#include "shell/exchange_adapters.h"

#include <spdlog/logger.h>

#include "exchange/exchange_engine.h"
#include "exchange/exchange_martingale_controller.h"
#include "foundation/errors.h"
#include "foundation/secret_store.h"
#include "martingale/ai_controller.h"
#include "martingale/daily_reviewer.h"
#include "shell/engine_wiring.h"
#include "shell/experience_memories.h"
#include "venues/exchange_accounts.h"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

Json balance_json(const venues::Balance& balance) {
  return Json{{"currency", balance.currency},
              {"balance", balance.balance.to_double()},
              {"equity", balance.equity.to_double()},
              {"available", balance.available.to_double()},
              {"unrealized", balance.unrealized.to_double()}};
}

}  // namespace

// ---- exchange trader ----

void ExchangeTraderAdapter::force_off() {
  if (engine_.status().enabled) engine_.update_state([](exchange::ExchangeState& state) { state.enabled = false; });
}

Json ExchangeTraderAdapter::safe_close(bool disable_engine, const std::optional<std::string>& close_reason,
                                       const std::string&) {
  const exchange::CloseAllResult result = engine_.safe_close(disable_engine, close_reason);
  Json out = control_answer();
  out["close_result"] = Json{{"closed", result.closed},
                             {"verified_flat", result.verified_flat},
                             {"orders_canceled", result.orders_canceled},
                             {"reason", result.reason}};
  return out;
}

Json ExchangeTraderAdapter::status() {
  exchange::ExchangeRuntime runtime;
  runtime.state = engine_.status();
  Json out = exchange::exchange_runtime_json(runtime);
  out.erase("entry_times");
  out.erase("last_filter_ai3_key");
  out["account_id"] = engine_.account_id();
  out["symbol"] = engine_.symbol();
  out["settlement_currency"] = engine_.settlement_currency();
  const auto balance = engine_.cached_balance();
  out["cached_balance"] = balance ? balance_json(*balance) : Json::object();
  out["cached_positions"] = engine_.cached_positions();
  out["cached_orders"] = engine_.cached_orders();
  out["has_client"] = has_client();
  out["account_log"] = engine_.account_log().string();
  try {
    out["in_trading_session"] = engine_._in_trading_session();
  } catch (const std::exception&) {
    out["in_trading_session"] = nullptr;  // the card then shows no session hint
  }
  return out;
}

bool ExchangeTraderAdapter::has_client() const { return engine_.api() != nullptr; }

Json ExchangeTraderAdapter::connect() { return balance_json(engine_.connect()); }

// Every row of the symbol counts, ours or not: a mode switch waits for a flat venue.
OwnedCounts ExchangeTraderAdapter::symbol_activity() {
  const auto api = engine_.api();
  if (!api) throw foundation::Error("请先配置交易所账户");
  const std::string symbol = engine_.symbol();
  const venues::VenueBook book = api->book(symbol);
  return {static_cast<long long>(book.position_rows.size()), static_cast<long long>(book.order_rows.size())};
}

// ---- exchange martingale ----

ExchangeMartingaleAdapter::ExchangeMartingaleAdapter(exchange::ExchangeMartingaleController& controller,
                                                     std::shared_ptr<martingale::AiController> ai)
    : MartingaleControls(controller, std::move(ai)), exchange_controller_(controller) {}

Json ExchangeMartingaleAdapter::state() const {
  Json state = MartingaleControls::state();
  if (!state.is_object()) state = Json::object();
  state["exchange_symbol"] = exchange_controller_.exchange_bridge()->symbol();
  return state;
}

ExchangeLadderRead ExchangeMartingaleAdapter::fresh_exchange_read() {
  const venues::AccountState account = exchange_controller_.exchange_bridge()->read_fresh_state();
  return {account.online, account.positions, account.orders};
}

// ---- the program's engine set ----

namespace {

// The exchange trader's AI memory: its bound account's data folder, cleared by
// the engine's own reset.
class ExchangeTraderMemory : public operator_ui::ExperienceMemory {
 public:
  explicit ExchangeTraderMemory(exchange::ExchangeEngine& engine) : engine_(engine) {}
  fs::path scope_data_root() const override { return engine_.account_data(); }
  void clear_experience_memory() override { engine_.clear_experience_memory(); }

 private:
  exchange::ExchangeEngine& engine_;
};

// Both exchange engines reach the venues through the context's account store,
// client and hosts, on the main settings.
template <class Options>
Options venue_engine_options(const EngineContext& context,
                             const std::shared_ptr<venues::ExchangeAccountStore>& accounts) {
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

class ProgramEngines : public EngineSet {
 public:
  explicit ProgramEngines(const EngineContext& context)
      : root_(context.root), logger_(context.logger), mt5_(make_shipped_engines(context)),
        accounts_(context.accounts ? context.accounts : make_account_store(context.root, context.protector)) {
    const auto cfg = context.config->snapshot();
    auto trader = venue_engine_options<exchange::ExchangeEngineOptions>(context, accounts_);
    trader.protector = context.protector;
    if (context.clock) trader.provider_env.clock = context.clock;
    trader.calendar_base_url = context.calendar_base_url;
    trader.time_scale = context.exchange_time_scale;
    trader_ = std::make_unique<exchange::ExchangeEngine>(std::move(trader));

    martingale::AiControllerOptions ai =
        ai_role_options(context, *cfg, exchange::exchange_martingale_settings(*cfg).trading_symbol);
    ai.protector = context.protector;
    if (context.clock) ai.provider_env.clock = context.clock;
    if (!context.calendar_base_url.empty()) ai.event_options.base_url = context.calendar_base_url;
    roles_ = make_martingale_roles(context, std::move(ai));
    auto ladder = venue_engine_options<exchange::ExchangeMartingaleControllerOptions>(context, accounts_);
    ladder.process = context.process;
    ladder.ai = roles_.ai;
    ladder.reviewer = roles_.reviewer;
    ladder_ = std::make_unique<exchange::ExchangeMartingaleController>(std::move(ladder));

    trader_adapter_ = std::make_unique<ExchangeTraderAdapter>(*trader_);
    ladder_adapter_ = std::make_unique<ExchangeMartingaleAdapter>(*ladder_, roles_.ai);
    reviewer_adapter_ = std::make_unique<ReviewerAdapter>(*roles_.reviewer, *ladder_);
    trader_memory_ = std::make_unique<ExchangeTraderMemory>(*trader_);
    ladder_memory_ = std::make_unique<MartingaleExperienceMemory>(*ladder_);
  }
  // The trader's loop ends before the engines it reads go; the ladder joins
  // its own workers. The venues keep their positions and orders.
  ~ProgramEngines() override { trader_->stop(); }

  RouterEngines wiring(AccountReader* bridge) override {
    RouterEngines out = mt5_->wiring(bridge);
    out.exchange = trader_adapter_.get();
    out.martingale_exchange = ladder_adapter_.get();
    return out;
  }
  DailyReviewer* daily_reviewer(bool exchange) override {
    return exchange ? reviewer_adapter_.get() : mt5_->daily_reviewer(false);
  }
  fs::path trader_daily_dir(bool exchange) override {
    if (exchange) {
      const fs::path log = trader_->account_log();
      if (!log.empty()) return log / "ai3" / "daily";
    }
    return mt5_->trader_daily_dir(false);
  }
  void clear_trader_display() override { mt5_->clear_trader_display(); }
  void stop_all() override {
    mt5_->stop_all();
    trader_->stop();
    ladder_->stop();
  }
  void sync_hybrid_executor_configs(const foundation::Config& main) override { mt5_->sync_hybrid_executor_configs(main); }
  void switch_timeframe_profile(const std::string& venue, const std::string& profile) override {
    if (venue == "exchange") {
      trader_->switch_timeframe_profile(profile);
    } else {
      mt5_->switch_timeframe_profile(venue, profile);
    }
  }
  std::optional<operator_ui::AiSnapshotPlan> ai_snapshot_plan(ActiveEngine engine) override {
    if (engine == ActiveEngine::exchange) {
      const fs::path log = trader_->account_log();
      return operator_ui::AiSnapshotPlan::trader(log.empty() ? std::nullopt : std::optional<fs::path>(log / "ai3"));
    }
    if (engine == ActiveEngine::martingale_exchange) return roles_.snapshot_plan();
    return mt5_->ai_snapshot_plan(engine);
  }
  std::optional<operator_ui::AssistantScope> assistant_scope(ActiveEngine engine) override {
    if (engine == ActiveEngine::exchange) {
      const fs::path log = trader_->account_log();
      if (log.empty()) return std::nullopt;
      return trader_assistant_scope(log);
    }
    if (engine == ActiveEngine::martingale_exchange) return roles_.assistant_scope();
    return mt5_->assistant_scope(engine);
  }
  bool set_ai4_enabled(bool enabled) override {
    ladder_->set_ai4_enabled(enabled);
    return mt5_->set_ai4_enabled(enabled);
  }
  bool adopt_mt5_symbol(const std::string& symbol) override { return mt5_->adopt_mt5_symbol(symbol); }
  // The MT5 set's repairs, with the analysis retry of the exchange trader.
  TraderRepairHooks repair_hooks() override {
    TraderRepairHooks hooks = mt5_->repair_hooks();
    hooks.retry_analysis = [this, mt5 = std::move(hooks.retry_analysis)](ActiveEngine kind) {
      if (kind == ActiveEngine::exchange) {
        trader_->retry_analysis_now();
      } else if (mt5) {
        mt5(kind);
      } else {
        refuse_analysis_retry();
      }
    };
    return hooks;
  }
  std::vector<operator_ui::ExperienceMemory*> experience_memories() override {
    std::vector<operator_ui::ExperienceMemory*> out = mt5_->experience_memories();
    out.push_back(trader_memory_.get());
    out.push_back(ladder_memory_.get());
    return out;
  }
  void activate_mt5_scope(const venues::AccountState& account) override { mt5_->activate_mt5_scope(account); }
  // Each exchange engine refuses while it trades; the saved settings then
  // wait for its next reconfiguration.
  void apply_settings(const foundation::Config& saved, const operator_ui::SettingsChanges& changes) override {
    mt5_->apply_settings(saved, changes);
    if (changes.trade_frequency) trader_->apply_frequency_change();
    ladder_->set_ai4_enabled(saved.ai4_enabled);
    try {
      trader_->reconfigure();
    } catch (const std::exception& error) {
      if (logger_) logger_->warn("Exchange engine reconfigure deferred: {}", error.what());
    }
    try {
      ladder_->reconfigure(&saved);
    } catch (const std::exception& error) {
      if (logger_) logger_->warn("Exchange martingale reconfigure deferred: {}", error.what());
    }
  }

 private:
  fs::path root_;
  std::shared_ptr<spdlog::logger> logger_;
  std::unique_ptr<EngineSet> mt5_;
  std::shared_ptr<venues::ExchangeAccountStore> accounts_;
  std::unique_ptr<exchange::ExchangeEngine> trader_;
  MartingaleRoles roles_;
  std::unique_ptr<exchange::ExchangeMartingaleController> ladder_;
  std::unique_ptr<ExchangeTraderAdapter> trader_adapter_;
  std::unique_ptr<ExchangeMartingaleAdapter> ladder_adapter_;
  std::unique_ptr<ReviewerAdapter> reviewer_adapter_;
  std::unique_ptr<ExchangeTraderMemory> trader_memory_;
  std::unique_ptr<MartingaleExperienceMemory> ladder_memory_;
};

}  // namespace

std::shared_ptr<venues::ExchangeAccountStore> make_account_store(const fs::path& root,
                                                                 const foundation::SecretProtector* protector) {
  if (!protector) return std::make_shared<venues::ExchangeAccountStore>(root);
  return std::make_shared<venues::ExchangeAccountStore>(
      root, [protector](const std::string& data) { return protector->protect(data); },
      [protector](const std::string& data) { return protector->unprotect(data); });
}

std::unique_ptr<EngineSet> make_program_engines(const EngineContext& context) {
  return std::make_unique<ProgramEngines>(context);
}

}  // namespace qv::shell
