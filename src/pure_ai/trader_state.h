#pragma once
// The trader engine's state record, its mode codes and the runtime file that
// carries them across restarts (runtime.json in the bound scope's data root).
//
// Reading is tolerant field by field: a value of the wrong type falls back to
// the field's default and is reported, so a hand-edited "enabled": "false"
// never reads as true and a text next_analysis_at is dropped instead of
// throwing later in the loop.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace qv::pure_ai {

namespace mode {
inline constexpr const char* IDLE = "IDLE";
inline constexpr const char* ANALYZING = "ANALYZING";
inline constexpr const char* ANALYSIS_ONLY = "ANALYSIS_ONLY";
inline constexpr const char* WAITING = "WAITING";
inline constexpr const char* FREQUENCY_WAIT = "FREQUENCY_WAIT";
inline constexpr const char* SESSION_WAIT = "SESSION_WAIT";
inline constexpr const char* SAFETY_WAIT = "SAFETY_WAIT";
inline constexpr const char* SAFETY_LOCK = "SAFETY_LOCK";
inline constexpr const char* ACCOUNT_SYNC_WAIT = "ACCOUNT_SYNC_WAIT";
inline constexpr const char* PLAN_REJECTED = "PLAN_REJECTED";
inline constexpr const char* SCALP_CONFIRMATION_WAIT = "SCALP_CONFIRMATION_WAIT";
inline constexpr const char* ENTRY_PENDING = "ENTRY_PENDING";
inline constexpr const char* ENTRY_SYNC = "ENTRY_SYNC";
inline constexpr const char* POSITION_OPEN = "POSITION_OPEN";
inline constexpr const char* MONITORING_POSITION = "MONITORING_POSITION";
inline constexpr const char* MONITORING_ORDER = "MONITORING_ORDER";
inline constexpr const char* EXITING = "EXITING";
inline constexpr const char* EXIT_SYNC = "EXIT_SYNC";
inline constexpr const char* AI_SERVICE_WAIT = "AI_SERVICE_WAIT";
inline constexpr const char* BRIDGE_WAIT = "BRIDGE_WAIT";
inline constexpr const char* CONFIG_WAIT = "CONFIG_WAIT";
inline constexpr const char* ERROR_WAIT = "ERROR_WAIT";
inline constexpr const char* HYBRID_MONITOR_WAIT = "HYBRID_MONITOR_WAIT";
}  // namespace mode

inline constexpr std::array<std::string_view, 23> MODE_CODES = {
    mode::IDLE,           mode::ANALYZING,         mode::ANALYSIS_ONLY,
    mode::WAITING,        mode::FREQUENCY_WAIT,    mode::SESSION_WAIT,
    mode::SAFETY_WAIT,    mode::SAFETY_LOCK,       mode::ACCOUNT_SYNC_WAIT,
    mode::PLAN_REJECTED,  mode::SCALP_CONFIRMATION_WAIT, mode::ENTRY_PENDING,
    mode::ENTRY_SYNC,     mode::POSITION_OPEN,     mode::MONITORING_POSITION,
    mode::MONITORING_ORDER, mode::EXITING,         mode::EXIT_SYNC,
    mode::AI_SERVICE_WAIT, mode::BRIDGE_WAIT,      mode::CONFIG_WAIT,
    mode::ERROR_WAIT,     mode::HYBRID_MONITOR_WAIT};

bool is_mode_code(std::string_view code);

inline constexpr const char* kInitialMessage = "交易员模式未启动";

struct PureAIState {
  bool enabled = false;
  std::string mode = mode::IDLE;
  std::string message = kInitialMessage;
  double next_analysis_at = 0.0;  // epoch seconds; 0 means at once
  Json last_plan = nullptr;       // object or null
  Json last_ai = Json::object();
  Json last_ai_times = Json::object();
  Json pending = nullptr;  // a TraderPendingRecord object, or null
  std::optional<double> position_opened_at;
  bool safety_locked = false;
  Json price_alert = nullptr;    // object or null
  Json scalp_trigger = nullptr;  // a ScalpTriggerWatch object, or null

  // The twelve fields in their order.
  Json to_json() const;
};

// Everything runtime.json holds: the state and three engine fields.
struct RuntimeRecord {
  PureAIState state;
  std::vector<double> entry_times;
  Json recent_pending_lifecycle = Json::array();  // at most the last 5 are kept
  std::string last_filter_ai3_key;
};

inline constexpr std::size_t kRecentPendingKept = 5;

// The fifteen keys in order; recent_pending_lifecycle cut to its last 5.
Json runtime_json(const RuntimeRecord& record);

// Reads a stored runtime object over `record`: a present key of the right type
// sets its field; a present key of the wrong type sets the field's default; an
// absent key leaves the field as it is. Returns one line per value refused.
// A `stored` that is not an object changes nothing and is reported.
std::vector<std::string> apply_runtime_json(const Json& stored, RuntimeRecord& record);

}  // namespace qv::pure_ai
