#pragma once
// The two executors the hybrid engine hands its approved plans to. The engine
// never sends a broker command itself: ladders go to the martingale executor (a
// martingale controller in hybrid runtime mode), every trader entry goes to the
// trader executor (a trader engine in hybrid scope mode). Each executor guards
// its own state with its own lock, holds its own copy of the settings and makes
// the final broker checks; every entry point below may be called from the
// engine's refresh thread while the window reads the executor's state.
#include <memory>
#include <optional>
#include <string>

#include "foundation/config.h"
#include "foundation/json.h"
#include "venues/bridge.h"
#include "venues/delta.h"
#include "venues/market_data.h"

namespace qv::hybrid {

// The martingale executor's answer for one ladder.
struct HybridExecutorResult {
  bool success = false;       // the executor's own verdict (mode ACTIVE or MONITORING)
  // Nothing was placed because an own hybrid ladder is already being managed;
  // not a refusal, and never a placed ladder whatever `success` says.
  bool managing_existing = false;
  std::string mode;           // its mode afterwards
  std::string message;
  Json plan = Json::object();
  Json execution_feedback = Json::array();
  Json to_json() const;       // success, managing_existing, mode, message, plan, execution_feedback
};

// Mode of a martingale executor that has just placed a ladder. Any other mode
// (an own ladder already being monitored included) means nothing new was placed.
inline constexpr const char* kLadderPlacedMode = "AI_PENDING_ACTIVE";

// The newest AI4 answer an executor holds, for display and logs only.
struct ExecutorAi4 {
  Json answer = Json::object();  // a non-empty record
  // Trader: its `last_ai_times` entry of ai4 (ISO text), empty when none.
  std::string time_text;
  // Martingale: the newest modification time of the .json files of its AI4 log
  // folder, epoch seconds; 0 when none or unreadable.
  double log_time = 0.0;
};

class HybridMartingaleExecutor {
 public:
  virtual ~HybridMartingaleExecutor() = default;

  // Its own settings record. The engine pushes trading settings into it (through
  // SharedConfig::update, so the executor's readers see a whole record) before
  // every plan.
  virtual foundation::SharedConfig& settings() = 0;

  // One lifecycle step under its lock: account read, ladder monitoring, stop and
  // target upkeep, safe-exit progress, state save. It never starts an analysis
  // of its own. May throw; the engine logs and goes on.
  virtual void refresh() = 0;

  // Smart trading off; files an immediate safe exit of its hybrid sides, which
  // later refresh() calls carry out unless a fresh read already shows them flat.
  virtual void disable_smart() = 0;

  // True while a hybrid ladder it placed, or a safe exit of one, still needs its
  // refresh() (sides with positions or orders, or an exit in progress).
  virtual bool needs_upkeep() = 0;

  // Submits one HybridMartingalePlan through its full pending-ladder path.
  // Throws on every refusal (precondition, risk cap, size factor).
  virtual HybridExecutorResult execute_hybrid_pending_plan(const Json& plan,
                                                           const venues::MarketSnapshot& market,
                                                           const venues::AccountState& account) = 0;

  // The newest cleaned execution feedback rows (limit clamped to 1..3); nullopt
  // when the executor offers none. May throw ValueError for an unreadable row.
  virtual std::optional<Json> recent_execution_feedback(int limit) = 0;

  // Its last AI4 answer, nullopt when none.
  virtual std::optional<ExecutorAi4> last_ai4() = 0;
};

class HybridTraderExecutor {
 public:
  virtual ~HybridTraderExecutor() = default;

  // Its own settings record (see the martingale executor).
  virtual foundation::SharedConfig& settings() = 0;

  // Reconciles the hybrid-owned trader order or position under its lock,
  // whatever its enabled flag says. May throw; the engine logs and goes on.
  virtual void refresh_hybrid() = 0;

  // Off; live orders keep their broker-side stop loss and take profit.
  virtual void disable() = 0;

  // Starts the configured terminal program; throws when it cannot.
  virtual void open_mt5() = 0;
  // The first online account read within 30 s; throws "MT5桥接未上线" otherwise.
  virtual venues::AccountState wait_bridge() = 0;

  // Submits one HybridTraderPlan as a hybrid-tagged entry. Answers a record
  // {success, ack, mode, plan}; throws on every refusal.
  virtual Json execute_hybrid_plan(const Json& plan, const venues::MarketSnapshot& market,
                                   const venues::AccountState& account) = 0;

  // Its last AI4 answer, nullopt when none.
  virtual std::optional<ExecutorAi4> last_ai4() = 0;

  // The order-flow feed of the symbol it is bound to; null when it has none.
  virtual std::shared_ptr<venues::DeltaFeed> order_flow_feed() = 0;
};

}  // namespace qv::hybrid
