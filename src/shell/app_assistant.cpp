#include "shell/app_assistant.h"

#include "foundation/errors.h"
#include "foundation/values.h"

namespace qv::shell {

namespace fs = std::filesystem;
using foundation::field;

std::string engine_name(ActiveEngine engine) {
  switch (engine) {
    case ActiveEngine::martingale:
      return "martingale";
    case ActiveEngine::martingale_exchange:
      return "martingale_exchange";
    case ActiveEngine::pure_ai:
      return "pure_ai";
    case ActiveEngine::exchange:
      return "exchange";
    case ActiveEngine::hybrid:
      return "hybrid";
  }
  return "pure_ai";
}

AppAssistantHost::AppAssistantHost(ModeRouter& router, EngineSet& engines, RouterEngines wired,
                                   std::shared_ptr<foundation::SharedConfig> config,
                                   std::optional<TraderRepairHooks> repairs)
    : router_(router),
      engines_(engines),
      wired_(wired),
      config_(std::move(config)),
      repairs_(repairs ? std::move(*repairs) : engines.repair_hooks()) {}

operator_ui::AssistantSnapshot AppAssistantHost::snapshot() {
  operator_ui::AssistantSnapshot out;
  out.active_mode = router_.active_mode();
  const ActiveEngine kind = router_.controller();
  out.engine = engine_name(kind);
  const Json state = router_.state();
  if (state.is_object()) out.state = state;
  // Trader engines keep their answers under "last_ai", the others under "ai".
  const bool trader = kind == ActiveEngine::pure_ai || kind == ActiveEngine::exchange;
  const Json& ai = field(out.state, trader ? "last_ai" : "ai");
  if (ai.is_object()) out.ai_outputs = ai;
  out.last_ai2 = field(out.ai_outputs, "ai2");
  if (auto scope = engines_.assistant_scope(kind)) {
    out.scope = *scope;
  } else if (trader) {
    // The trader's AI3 daily folder sits below its log root: <root>/ai3/daily.
    const fs::path logs = engines_.trader_daily_dir(kind == ActiveEngine::exchange).parent_path().parent_path();
    out.scope = {.role_log_root = logs, .evidence_dir = logs / "ai2", .evidence_suffix = ".txt"};
  }
  // The shipped martingale and trader engines read the shared settings; the
  // hybrid executors read their own copies of them.
  const auto cfg = config_->snapshot();
  const Json shared = cfg->to_json();
  out.mode_settings = Json{{kModeMartingale, shared}, {kModeTrader, shared}};
  if (wired_.hybrid) out.mode_settings[kModeHybrid] = hybrid_trader_settings(*cfg).to_json();
  if (kind == ActiveEngine::hybrid) out.engine_settings = out.mode_settings[kModeHybrid];
  return out;
}

namespace {

operator_ui::AssistantBridgeRead mt5_read(AccountReader* bridge) {
  if (!bridge) throw foundation::Error("MT5桥接不可用");
  const venues::AccountState account = bridge->read_fresh_state();
  return {.online = account.online, .positions = account.positions, .orders = account.orders};
}

}  // namespace

operator_ui::AssistantBridgeRead AppAssistantHost::read_engine_bridge() {
  switch (router_.controller()) {
    case ActiveEngine::exchange: {
      if (!wired_.exchange) break;
      const OwnedCounts counts = wired_.exchange->symbol_activity();  // throws when the venue cannot be read
      return {.online = true, .positions = counts.positions, .orders = counts.orders,
              .symbol = config_->snapshot()->pure_ai_exchange_symbol};
    }
    case ActiveEngine::martingale_exchange: {
      if (!wired_.martingale_exchange) break;
      const ExchangeLadderRead read = wired_.martingale_exchange->fresh_exchange_read();
      return {.online = read.online, .positions = read.positions, .orders = read.orders,
              .symbol = config_->snapshot()->martingale_exchange_symbol};
    }
    default:
      break;
  }
  return mt5_read(wired_.bridge);
}

operator_ui::AssistantBridgeRead AppAssistantHost::read_mt5_bridge() { return mt5_read(wired_.bridge); }

void AppAssistantHost::switch_timeframe_profile(const std::string& venue, const std::string& profile) {
  engines_.switch_timeframe_profile(venue, profile);
}

void AppAssistantHost::set_analysis_only(bool enabled) { router_.set_analysis_only(enabled); }

void AppAssistantHost::set_ai4_enabled(bool enabled) {
  if (!engines_.set_ai4_enabled(enabled)) throw foundation::Error("当前版本的马丁引擎没有AI4开关，设置已保存，下次启动时生效");
}

void AppAssistantHost::settings_changed(const foundation::Config& saved) { engines_.sync_hybrid_executor_configs(saved); }

void AppAssistantHost::retry_analysis() {
  if (!repairs_.retry_analysis) {
    throw foundation::Error("交易员引擎未提供重新分析的操作，此修复暂不可用；可关闭后重新开启智能交易");
  }
  repairs_.retry_analysis(router_.controller());
}

void AppAssistantHost::adopt_mt5_symbol(const std::string& symbol) {
  if (!engines_.adopt_mt5_symbol(symbol)) throw foundation::Error("交易员引擎未提供采用券商品种的操作，此修复暂不可用");
}

void AppAssistantHost::reset_trader_wait() {
  if (!repairs_.reset_trader_wait) {
    throw foundation::Error("交易员引擎未提供重置等待状态的操作，此修复暂不可用；可关闭后重新开启智能交易");
  }
  repairs_.reset_trader_wait();
}

}  // namespace qv::shell
