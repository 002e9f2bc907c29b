// The engine's side of the AI input context: its feed, its settings file, its
// memory and the one door every bridge command goes through.
#include <spdlog/logger.h>

#include "foundation/errors.h"
#include "foundation/knowledge_base.h"
#include "pure_ai/context.h"
#include "pure_ai/engine.h"
#include "pure_ai/memory.h"
#include "pure_ai/pricing.h"
#include "pure_ai/profiles.h"
#include "venues/delta.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai {

Json PureAIEngine::_context(const venues::MarketSnapshot& market) const { return market_context(market); }

// Both the profile and the trading symbol come from one settings snapshot, so a config update
// during the call cannot mix old and new values. The local feed handle keeps its object in hand
// while safe_delta works through the raw pointer.
Json PureAIEngine::_safe_delta(const venues::MarketSnapshot& market) const {
  const auto s = settings();
  const auto feed = delta();
  return safe_delta(feed.get(), market_for_delta(market, timeframe_profile(*s)), s->trading_symbol);
}

// The symbol is checked first, so one that the check rejects by throwing reaches neither the
// running config nor the file. The running config is updated before the file: when the write
// fails, the new symbol is already in use for this run and the error tells the trader it was not
// saved.
void PureAIEngine::_adopt_broker_symbol(const std::string& symbol) {
  const std::string checked = checked_broker_symbol(symbol);
  config_->update([&](foundation::Config& c) { c.trading_symbol = checked; });
  try {
    foundation::update_config_file(root_ / "config.json", Json{{"trading_symbol", checked}});
  } catch (const std::exception& e) {
    throw foundation::Error("已识别经纪商品种 " + checked + "，但无法保存到设置：" + e.what());
  }
  if (logger_) logger_->info("Automatically adopted broker symbol {} from generic XAUUSD default", checked);
}

void PureAIEngine::refuse_in_analysis_only(std::string_view command) const {
  if (!settings()->analysis_only) return;
  logger_->info("Pure AI command {} refused: analysis-only is on", command);
  throw foundation::Error("只看分析模式禁止执行MT5交易命令");
}

venues::BridgeAck PureAIEngine::_command(const std::string& command, const venues::AccountState& account,
                                         const Json& arguments) {
  return _command_for_origin(command, account, "", arguments);
}

venues::BridgeAck PureAIEngine::_command_for_origin(const std::string& command,
                                                    const venues::AccountState& account,
                                                    const std::string& strategy_origin,
                                                    const Json& arguments) {
  refuse_in_analysis_only(command);
  // Null or any other non-object arguments become an empty object, so the origin below can be set
  // by key.
  Json args = arguments.is_object() ? arguments : Json::object();
  // An empty origin leaves the key out entirely, which is how _command sends; a given one replaces
  // any origin already in the arguments.
  if (!strategy_origin.empty()) args["strategy_origin"] = strategy_origin;
  // The arguments are trade values only (symbol, side, prices, volume, origin).
  logger_->info("Pure AI command {} sent: {}", command, foundation::to_json_text(args, foundation::kCompactJson));
  venues::BridgeAck ack;
  try {
    ack = bridge_->execute(command, account.bridge_session, args);
  } catch (const std::exception& e) {
    logger_->warn("Pure AI command {} not answered: {}", command, e.what());
    throw;
  }
  // A refused or unclear answer is logged and returned, not thrown. Only a failed exchange throws,
  // so a caller must test succeeded() itself, as safe_close does.
  if (ack.succeeded()) {
    logger_->info("Pure AI command {} acknowledged: order={} deal={}", command,
                  ack.broker_order_ticket ? std::to_string(*ack.broker_order_ticket) : "none",
                  ack.broker_deal_ticket ? std::to_string(*ack.broker_deal_ticket) : "none");
  } else if (_ack_unclear(ack)) {
    logger_->warn("Pure AI command {} answered without a clear result: {}", command,
                  foundation::to_json_text(ack.raw, foundation::kCompactJson));
  } else {
    logger_->warn("Pure AI command {} refused: {}", command, _ack_error(ack));
  }
  return ack;
}

Json PureAIEngine::_observation_memory() const {
  const Json plan = status().last_plan;
  return observation_memory(plan);
}

Json PureAIEngine::_decision_memory() const { return decision_memory(status().last_plan); }

Json PureAIEngine::_latest_feedback() {
  std::filesystem::path path;
  std::string used;
  {
    // The lock covers only the copying of the two fields and is released before the feedback is
    // read, so other users of the state do not wait for that.
    std::lock_guard guard(state_mutex_);
    path = feedback_path_;
    used = last_feedback_used_;
  }
  const std::string before = used;
  Json feedback = latest_feedback(path, clock_.now(), used);
  // A changed marker means new feedback was found. Example: two cycles both start from marker A
  // and both read B; the first stores B and returns the feedback, the second finds B already
  // stored and returns null.
  if (used != before) {
    std::lock_guard guard(state_mutex_);
    // Another cycle may have taken it meanwhile: hand it out once only.
    if (last_feedback_used_ == used) return nullptr;
    last_feedback_used_ = used;
  }
  return feedback;
}

Json PureAIEngine::_daily_history(std::size_t limit) const {
  return daily_history(log_root() / "ai3" / "daily", limit);
}

Json PureAIEngine::_preferences() const { return preferences_for_ai(preferences_.get()); }

}  // namespace qv::pure_ai
