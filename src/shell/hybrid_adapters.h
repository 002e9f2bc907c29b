#pragma once
// The real engines of hybrid mode behind their interfaces: the hybrid trader
// executor (a trader engine in hybrid scope mode) and the hybrid martingale
// executor (a controller in hybrid runtime mode) behind the hybrid engine's
// executor interfaces, and the hybrid engine behind the router's
// HybridModeEngine. The adapters hold no lock and no state of their own: each
// call goes straight to the engine, which guards itself.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/json.h"
#include "hybrid/hybrid_executors.h"
#include "shell/engine_adapters.h"
#include "shell/mode_router.h"

namespace qv::hybrid {
class HybridEngine;
}
namespace qv::martingale {
struct HybridExecution;
}
namespace qv::rules {
class TradeLifecycleJournal;
}

namespace qv::shell {

class TraderHybridExecutor : public hybrid::HybridTraderExecutor {
 public:
  explicit TraderHybridExecutor(pure_ai::PureAIEngine& engine);
  foundation::SharedConfig& settings() override { return *config_; }
  void refresh_hybrid() override;
  void disable() override;
  void open_mt5() override;
  venues::AccountState wait_bridge() override;
  Json execute_hybrid_plan(const Json& plan, const venues::MarketSnapshot& market,
                           const venues::AccountState& account) override;
  // The engine's ai4 entry of last_ai with its last_ai_times text.
  std::optional<hybrid::ExecutorAi4> last_ai4() override;
  std::shared_ptr<venues::DeltaFeed> order_flow_feed() override;

 private:
  pure_ai::PureAIEngine& engine_;
  std::shared_ptr<foundation::SharedConfig> config_;
};

// The controller's answer as the engine reads it: a success only when this call
// placed a ladder (AI_PENDING_ACTIVE); an own ladder already being managed is
// "not placed" with its own flag, never a success.
hybrid::HybridExecutorResult hybrid_result_of(const martingale::HybridExecution& execution);

class ControllerHybridExecutor : public hybrid::HybridMartingaleExecutor {
 public:
  // `config` is the settings record the controller was built on.
  ControllerHybridExecutor(martingale::Controller& controller, std::shared_ptr<foundation::SharedConfig> config,
                           std::shared_ptr<martingale::AiController> ai);
  foundation::SharedConfig& settings() override { return *config_; }
  void refresh() override;
  void disable_smart() override;
  // From the last published state: an exit under way, a ladder plan whose
  // sides have not ended, or hybrid positions or orders in the last account read.
  bool needs_upkeep() override;
  hybrid::HybridExecutorResult execute_hybrid_pending_plan(const Json& plan, const venues::MarketSnapshot& market,
                                                           const venues::AccountState& account) override;
  std::optional<Json> recent_execution_feedback(int limit) override;
  // The AI access's last AI4 answer, timed by the newest .json of its AI4 log folder.
  std::optional<hybrid::ExecutorAi4> last_ai4() override;

 private:
  martingale::Controller& controller_;
  std::shared_ptr<foundation::SharedConfig> config_;
  std::shared_ptr<martingale::AiController> ai_;
};

// The hybrid engine as the router and the window reach it. Its state adds to
// the engine's own record what the hybrid status pass and the AI views read:
// last_account, ai {ai1..ai4}, executor_martingale_plan and, when the trader
// executor's journal can be read, trader_journal_today.
// The closed trade records of one trading day, as the journal gives them, read
// again only when the journal's folder changed (every closed record is written
// into it by rename, which stamps the folder). A folder stamped within the
// last two seconds is not trusted: a second change in the same tick of the
// file system's clock would leave the stamp as it was.
class TradingDayRecords {
 public:
  std::vector<Json> get(const rules::TradeLifecycleJournal& journal, const std::string& day);
  // What the last get() found for `day`, without touching a file; nothing
  // when no read of that day has succeeded yet.
  std::optional<std::vector<Json>> kept(const std::string& day) const;
  int reads() const;

 private:
  mutable std::mutex mutex_;
  bool valid_ = false;
  std::filesystem::path folder_;
  std::string day_;
  std::filesystem::file_time_type stamp_{};
  std::vector<Json> rows_;
  bool read_ = false;  // rows_ hold a finished read of day_
  int reads_ = 0;
};

class HybridModeAdapter : public HybridModeEngine {
 public:
  HybridModeAdapter(hybrid::HybridEngine& engine, pure_ai::PureAIEngine& trader, martingale::Controller& martingale,
                    std::shared_ptr<martingale::AiController> martingale_ai, foundation::Clock& clock);
  bool enabled() const override;
  Json enable() override;
  Json disable() override;
  Json refresh() override;
  Json state() const override;
  void set_analysis_only(bool enabled) override;
  bool execution_available() const override;
  MartingaleModeEngine& martingale_executor() override { return martingale_; }
  Mt5TraderModeEngine& trader_executor() override { return trader_; }

 private:
  hybrid::HybridEngine& engine_;
  pure_ai::PureAIEngine& trader_engine_;
  martingale::Controller& controller_;
  foundation::Clock& clock_;
  MartingaleAdapter martingale_;
  Mt5TraderAdapter trader_;
  void read_day_records();
  // The day's trades, read on the background step and only when their
  // folder changed; the window's passes show the kept rows.
  TradingDayRecords today_;
};

}  // namespace qv::shell
