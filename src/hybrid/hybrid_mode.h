#pragma once
// The small fixed vocabulary of hybrid mode (regimes, executions, strategy
// states, engine mode codes), its normalisers, the engine's two state records
// and the display regime the user sees. Nothing here touches the broker, the AI
// services or the disk; times are passed in by the caller.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace qv::hybrid {

inline constexpr std::array<std::string_view, 4> HYBRID_REGIMES = {"TREND", "RANGE", "TRANSITION",
                                                                   "EXTREME_RISK"};
inline constexpr std::array<std::string_view, 5> HYBRID_EXECUTIONS = {
    "TRADER", "ANTI_MARTINGALE", "MARTINGALE_SINGLE", "MARTINGALE_TWO_WAY", "WAIT"};
inline constexpr std::array<std::string_view, 12> HYBRID_STRATEGY_STATES = {
    "MARTINGALE_ACTIVE",    "RANGE_REVERSION",       "BREAKOUT_WATCH",        "HEDGE_STOP_ARMED",
    "BREAKOUT_ACTIVE",      "FAILURE_REENTRY_WAIT",  "PRESSURE_WATCH",        "TRADER_PULLBACK_READY",
    "TRADER_BREAKOUT_ARMED", "BOTTOM_CONFIRMATION",  "EXIT_REVIEW",           "WAIT_DATA"};

// Engine mode codes (`mode` of HybridEngineState).
namespace modes {
inline constexpr const char* HYBRID_ANALYZING = "HYBRID_ANALYZING";
inline constexpr const char* IDLE = "IDLE";
inline constexpr const char* SESSION_WAIT = "SESSION_WAIT";
inline constexpr const char* HYBRID_SYNC_WAIT = "HYBRID_SYNC_WAIT";
inline constexpr const char* HYBRID_AI1_ANALYZING = "HYBRID_AI1_ANALYZING";
inline constexpr const char* HYBRID_AI2_REVIEWING = "HYBRID_AI2_REVIEWING";
inline constexpr const char* HYBRID_AI3_REVIEWING = "HYBRID_AI3_REVIEWING";
inline constexpr const char* HYBRID_SUBMITTING = "HYBRID_SUBMITTING";
inline constexpr const char* HYBRID_EXECUTING = "HYBRID_EXECUTING";
inline constexpr const char* HYBRID_EXECUTION_FAILED = "HYBRID_EXECUTION_FAILED";
inline constexpr const char* HYBRID_AI_SERVICE_WAIT = "HYBRID_AI_SERVICE_WAIT";
inline constexpr const char* HYBRID_ANALYSIS_ONLY = "HYBRID_ANALYSIS_ONLY";
inline constexpr const char* HYBRID_WAIT = "HYBRID_WAIT";
}  // namespace modes
inline constexpr std::array<std::string_view, 13> HYBRID_ENGINE_MODES = {
    modes::HYBRID_ANALYZING,     modes::IDLE,                 modes::SESSION_WAIT,
    modes::HYBRID_SYNC_WAIT,     modes::HYBRID_AI1_ANALYZING, modes::HYBRID_AI2_REVIEWING,
    modes::HYBRID_AI3_REVIEWING, modes::HYBRID_SUBMITTING,    modes::HYBRID_EXECUTING,
    modes::HYBRID_EXECUTION_FAILED, modes::HYBRID_AI_SERVICE_WAIT, modes::HYBRID_ANALYSIS_ONLY,
    modes::HYBRID_WAIT};

// Derived codes that exist only in derived records.
inline constexpr const char* DIRECTIONAL_RISK = "DIRECTIONAL_RISK";
inline constexpr const char* ASYNC_PLANS = "ASYNC_PLANS";
// The scope mode of every hybrid folder.
inline constexpr const char* HYBRID_SCOPE_MODE = "hybrid";

// The value as text, trimmed and upper-cased, when it is a member; else
// TRANSITION / WAIT (null and empty included).
std::string normalize_hybrid_regime(const Json& value);
std::string normalize_hybrid_execution(const Json& value);

// Percent reading: a number (or numeric text) from 0 to 1 inclusive is a
// fraction (1 reads as 100), the result is clamped to 0..100; a value that
// cannot be read (booleans, non-finite numbers included) gives nullopt, so the
// caller keeps its own default.
std::optional<double> read_hybrid_percent(const Json& value);

// Display confidence: the percent reading (0 when unreadable), above 70 the
// excess compressed by 0.55, capped at 90. Display only, never a decision.
double hybrid_display_confidence(const Json& value);

struct HybridDisplayState {
  std::string regime;      // a HYBRID_REGIMES code or DIRECTIONAL_RISK
  long long confidence = 0;
  long long one_way_risk = 0;
  std::string source;      // "数据保护", "AI1单边风险", "AI1趋势风险", "AI1" or "分类器"
  Json to_json() const;
};

// The regime the user sees from the latest AI1 answer and classifier result
// (either may be null). Only the classifier's EXTREME_RISK overrides AI1.
HybridDisplayState hybrid_display_state(const Json& ai1, const Json& classifier,
                                        std::string_view runtime_regime = "");

// Regime and strategy-state memory of the engine; in memory only, so every
// start begins from TRANSITION and WAIT_DATA.
struct HybridRuntimeState {
  std::string regime = "TRANSITION";
  std::string execution = "WAIT";
  double regime_since = 0.0;
  std::string strategy_state = "WAIT_DATA";
  double strategy_state_since = 0.0;
  double strategy_next_wakeup = 0.0;
  std::string last_reason = "等待混合模式行情分类";

  HybridRuntimeState() = default;
  explicit HybridRuntimeState(double now) : regime_since(now), strategy_state_since(now) {}

  // `regime_since` moves only when the normalised regime changes; a non-empty
  // reason becomes `last_reason` (first 500 characters).
  void set_regime(const Json& value, std::string_view reason, double now);
  void set_execution(const Json& value, std::string_view reason);
  // Stores the route's `state` (upper case; WAIT_DATA outside the vocabulary or
  // for a missing route); `strategy_state_since` moves only on a change.
  void set_strategy_route(const Json& route, double now);

  Json to_json() const;
};

// AI2's early-review price.
struct HybridPriceAlert {
  double price = 0.0;     // > 0
  std::string direction;  // at most 12 characters, upper case
};

// The state every reader of hybrid mode sees.
struct HybridEngineState {
  bool enabled = false;
  bool analysis_only = true;
  std::string mode = modes::HYBRID_ANALYZING;
  std::string message = "混合模式尚未分析";
  double next_analysis_at = 0.0;  // 0: due now
  std::optional<Json> last_result;  // the last cycle card
  std::optional<HybridPriceAlert> price_alert;
  std::string last_execution_failure;
  double last_execution_failure_at = 0.0;
  HybridRuntimeState runtime;

  HybridEngineState() = default;
  explicit HybridEngineState(double now) : runtime(now) {}

  Json to_json() const;
};

}  // namespace qv::hybrid
