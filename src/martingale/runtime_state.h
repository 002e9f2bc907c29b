#pragma once
// RuntimeState: the state record of a martingale controller, and its file
// runtime_state.json.
//
// The file is one line in the default Python JSON form (", " and ": ") with every
// non-ASCII character escaped, so it is pure ASCII; +infinity is the bare token
// Infinity (a lifted exit line). 25 keys in a fixed order. The reader also takes
// the indented UTF-8 form and a byte-order mark. Reading is tolerant per key: a
// value of the wrong type or outside its bounds leaves that field as it was (the
// default in a new record) and the rest of the file still applies; a committed
// close is always turned back into an immediate, uncommitted exit.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/config.h"
#include "foundation/json.h"
#include "martingale/decision.h"
#include "venues/bridge.h"

namespace qv::martingale {

// The vocabulary of RuntimeState::mode.
namespace mode {
inline constexpr const char* kIdle = "IDLE";
inline constexpr const char* kAnalyzing = "ANALYZING";
inline constexpr const char* kAnalysisOnly = "ANALYSIS_ONLY";
inline constexpr const char* kBridgeWait = "BRIDGE_WAIT";
inline constexpr const char* kDataStale = "DATA_STALE";
inline constexpr const char* kWeekendLock = "WEEKEND_LOCK";
inline constexpr const char* kOutOfSession = "OUT_OF_SESSION";
inline constexpr const char* kObserving = "OBSERVING";
inline constexpr const char* kTrading = "TRADING";
inline constexpr const char* kPaused = "PAUSED";
inline constexpr const char* kPlanValidating = "PLAN_VALIDATING";
inline constexpr const char* kAiPendingWait = "AI_PENDING_WAIT";
inline constexpr const char* kAiPendingMonitoring = "AI_PENDING_MONITORING";
inline constexpr const char* kAiPendingActive = "AI_PENDING_ACTIVE";
inline constexpr const char* kAccountSyncWait = "ACCOUNT_SYNC_WAIT";
inline constexpr const char* kHybridSyncWait = "HYBRID_SYNC_WAIT";
inline constexpr const char* kSafetyLock = "SAFETY_LOCK";
inline constexpr const char* kWaitingExit = "WAITING_EXIT";
inline constexpr const char* kClosing = "CLOSING";
}  // namespace mode
bool is_known_mode(const std::string& value);

// The vocabulary of RuntimeState::closing_level ("" is no exit).
namespace level {
inline constexpr const char* kFixedLimit = "FIXED_LIMIT";
inline constexpr const char* kAi4Pending = "AI4_PENDING";
inline constexpr const char* kHardRiskImmediate = "HARD_RISK_IMMEDIATE";
inline constexpr const char* kFixedLimitAi4Retry = "FIXED_LIMIT_AI4_RETRY";
inline constexpr const char* kTargetRecovery = "TARGET_RECOVERY";
inline constexpr const char* kExpandedLevel1 = "EXPANDED_LEVEL_1";
inline constexpr const char* kExpandedLevel2 = "EXPANDED_LEVEL_2";
inline constexpr const char* kImmediate = "IMMEDIATE";
inline constexpr const char* kRecoverCommittedExit = "RECOVER_COMMITTED_EXIT";
}  // namespace level
bool is_known_level(const std::string& value);

struct RuntimeState {
  bool smart_enabled = false;
  std::string mode = mode::kIdle;
  bool mt5_open = false;
  std::optional<venues::AccountState> account = venues::AccountState{};
  std::optional<Decision> latest_decision;
  std::optional<double> trading_until;  // epoch seconds; written as Beijing ISO text
  double next_analysis_at = 0.0;
  bool analysis_busy = false;
  double analysis_completed_at = 0.0;
  long long analysis_epoch = 0;
  std::string close_command_id;
  std::string message = "等待操作";
  double large_trend_probability = 0.0;
  long long large_trend_rising_count = 0;
  std::optional<double> observation_until;
  bool high_drawdown_exit_active = false;
  bool exit_committed = false;
  bool adaptive_closing = false;
  double closing_loss_limit = -10.0;
  bool closing_ai_busy = false;
  double next_closing_analysis_at = 0.0;
  std::optional<double> closing_recovery_probability;
  bool closing_immediate_exit = false;
  std::string closing_level;
  std::optional<double> closing_target_floating_profit;
  std::optional<double> closing_target_price;
  std::string exit_reason;
  std::optional<Json> recent_exit_event;  // ExitEvent object
  std::optional<Json> martingale_plan;    // MartingalePlan object
  long long consecutive_stop_losses = 0;
  std::vector<int> martingale_frequency_outcomes;
  std::vector<Json> martingale_frequency_cycles;
  std::vector<Json> execution_feedback;

  bool exit_active() const { return mode == mode::kWaitingExit || mode == mode::kClosing; }
  // Back to the loss line alone: no AI4 assessment, target or forced close pending.
  void drop_closing_assessment(double loss_limit, std::string level) {
    adaptive_closing = false;
    closing_loss_limit = loss_limit;
    closing_ai_busy = false;
    next_closing_analysis_at = 0.0;
    closing_recovery_probability.reset();
    closing_immediate_exit = false;
    closing_level = std::move(level);
    closing_target_floating_profit.reset();
    closing_target_price.reset();
  }
};

inline constexpr std::size_t kFrequencyOutcomesKept = 100;
inline constexpr std::size_t kFrequencyCyclesKept = 120;
inline constexpr std::size_t kExecutionFeedbackKept = 8;
inline constexpr long long kMaxConsecutiveStopLosses = 20;

// The 25 keys of the file, in order.
Json runtime_state_to_json(const RuntimeState& state, const std::string& last_filter_ai3_key);
// The file text: one ASCII line.
std::string runtime_state_text(const RuntimeState& state, const std::string& last_filter_ai3_key);

// Whether a restored plan has the shape the ladder code relies on: an object with
// schema_version 2, a 32-hex plan_id, numeric created_at and authorization_deadline
// and a sides object of LONG/SHORT side objects each holding a levels list. The
// empty text means usable; otherwise the reason.
std::string plan_shape_fault(const Json& plan);

struct RestoreReport {
  std::vector<std::string> refused_keys;  // present, but of the wrong type or shape
  bool closing_converted = false;
};

// Applies a parsed file object onto `state` (and the filter key) by the restore
// rules; `settings` gives ai4_enabled and exit_max_floating_loss.
RestoreReport apply_runtime_state(const Json& file, RuntimeState& state,
                                  std::string& last_filter_ai3_key,
                                  const foundation::Config& settings);

// A frequency cycle and a feedback row in their stored form.
Json normalize_frequency_cycle(const Json& raw);
Json normalize_execution_feedback(const Json& raw);

// 32 lower-case hex digits of a random UUID.
std::string random_hex_id();

}  // namespace qv::martingale
