#pragma once
// The exchange trader's state record, its pending-entry and price-alert
// records, its mode codes, and runtime.json, which carries them across
// restarts in the bound scope's data folder.
//
// Reading is tolerant field by field: a value of the wrong type (a text
// "false" for a flag, a text time, a pending record without a plan) falls
// back to the field's default and is reported, so a hand-edited file can never
// switch trading on or crash the loop later.
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace qv::exchange {

namespace mode {
inline constexpr const char* IDLE = "IDLE";
inline constexpr const char* ANALYZING = "ANALYZING";
inline constexpr const char* MONITORING_POSITION = "MONITORING_POSITION";
inline constexpr const char* MONITORING_ORDER = "MONITORING_ORDER";
inline constexpr const char* EXTERNAL_POSITION_WAIT = "EXTERNAL_POSITION_WAIT";
inline constexpr const char* EXTERNAL_ORDER_WAIT = "EXTERNAL_ORDER_WAIT";
inline constexpr const char* SESSION_WAIT = "SESSION_WAIT";
inline constexpr const char* ANALYSIS_ONLY = "ANALYSIS_ONLY";
inline constexpr const char* SAFETY_WAIT = "SAFETY_WAIT";
inline constexpr const char* ERROR_WAIT = "ERROR_WAIT";
inline constexpr const char* FREQUENCY_WAIT = "FREQUENCY_WAIT";
inline constexpr const char* PLAN_REJECTED = "PLAN_REJECTED";
inline constexpr const char* WAITING = "WAITING";
inline constexpr const char* ENTRY_PENDING = "ENTRY_PENDING";
inline constexpr const char* ENTRY_SYNC = "ENTRY_SYNC";
inline constexpr const char* POSITION_OPEN = "POSITION_OPEN";
inline constexpr const char* SCALP_CONFIRMATION_WAIT = "SCALP_CONFIRMATION_WAIT";
}  // namespace mode

bool is_exchange_mode_code(const std::string& code);

inline constexpr const char* kInitialMessage = "交易所模式未启动";

// The entry orders of the current plan while they wait (and while later
// layers wait beside an open position).
struct ExchangePendingEntry {
  std::string order_id;              // venue id of the first layer's entry; "" when none came back
  Json plan = Json::object();        // the plan as submitted, with its engine keys
  Json layers = nullptr;             // [{entry, quantity, plan}, ...] or null (scalp trigger)
  double submitted_at = 0.0;
  double expires_at = 0.0;
  double next_review_at = 0.0;
  Json pending_guard = nullptr;      // object or null
  std::string submission_status;     // "", "UNKNOWN", "ACKNOWLEDGED_MARKET_SYNC"
  bool first_fill_seen = false;
  long long filled_layers = 0;
  double next_rule_price_check_at = 0.0;
  double rule_cancel_retry_at = 0.0;

  Json to_json() const;
  // Nothing for a value that is not an object or has no plan object; a field
  // of the wrong type takes its default and is reported in `refused`.
  static std::optional<ExchangePendingEntry> from_json(const Json& value,
                                                       std::vector<std::string>* refused = nullptr);
};

// An early re-analysis trigger from a waiting plan.
struct ExchangePriceAlert {
  double price = 0.0;
  std::string direction;  // "ABOVE" or "BELOW"
  std::string reason;
  double expires_at = 0.0;

  Json to_json() const;
  // Nothing unless price and expiry are finite numbers and the direction is ABOVE or BELOW.
  static std::optional<ExchangePriceAlert> from_json(const Json& value);
  bool expired(double now) const { return expires_at <= now; }
  // ABOVE fires at or above the price, BELOW at or below.
  bool reached(double quote) const;
};

// Emergency closes after the venue refused our protection, on the bound
// account and symbol: counted per trading day; from the second of a day on,
// new entries are held until the user acts (switches smart trading off and
// on, or saves the settings). Saved in runtime.json as "protection_brake".
struct ProtectionBrake {
  std::string trading_day;  // the day the count belongs to
  long long refusals = 0;
  bool held = false;
  std::string reason;  // the venue's last refusal

  Json to_json() const;
  // A value that is not an object, or fields of the wrong type, read as none.
  static ProtectionBrake from_json(const Json& value);
};

struct ExchangeState {
  bool enabled = false;
  std::string mode = mode::IDLE;
  std::string message = kInitialMessage;
  double next_analysis_at = 0.0;  // epoch seconds; 0 means at once
  std::string last_result_message;
  Json last_plan = nullptr;  // object or null
  Json last_ai = Json::object();
  Json last_ai_times = Json::object();
  std::optional<ExchangePendingEntry> pending;
  std::optional<double> position_opened_at;
  bool safety_locked = false;
  std::optional<ExchangePriceAlert> price_alert;
  Json scalp_trigger = nullptr;  // object or null
  ProtectionBrake protection_brake;
};

// What runtime.json holds: the state and two engine fields.
struct ExchangeRuntime {
  ExchangeState state;
  std::vector<double> entry_times;
  std::string last_filter_ai3_key;
};

// The fifteen keys in their fixed order, then "protection_brake".
Json exchange_runtime_json(const ExchangeRuntime& runtime);

// Reads a stored runtime object over `runtime`: a present key of the right
// type sets its field, a present key of the wrong type sets the default, an
// absent key leaves the field alone. Returns one line per value refused; a
// value that is not an object changes nothing and is reported.
std::vector<std::string> apply_exchange_runtime_json(const Json& stored, ExchangeRuntime& runtime);

}  // namespace qv::exchange
