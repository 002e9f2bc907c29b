#pragma once
// Trading cadence: the user's cadence choice becomes a bounded policy record
// (review intervals, an hourly entry limit, quality floors, daily target ranges
// for reporting, the instruction the AI roles read). A cadence is a scheduling
// preference, never a quota and never a relaxation of hard safety. Also the
// measured cadence of the current Beijing trading day for AI3, counted from
// explicit fill events of the orders log only, the clamp of AI3's advisory
// adjustment, and the orders-log event names every engine writes.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace qv::rules {

inline constexpr std::array<std::string_view, 4> TRADE_FREQUENCY_MODES = {
    "low", "medium", "high", "every_analysis"};
inline constexpr std::array<std::string_view, 4> MARTINGALE_FREQUENCY_MODES = {
    "low", "medium", "high", "continuous"};

// The orders-log event vocabulary.
namespace events {
inline constexpr const char* ENTRY_FILLED = "entry_filled";
inline constexpr const char* ENTRY_FILLED_PROTECTION_SUBMITTED = "entry_filled_protection_submitted";
inline constexpr const char* FILLED_DURING_RULE_CANCEL_SECOND_CHECK =
    "filled_during_rule_cancel_second_check";
inline constexpr const char* FILLED_DURING_RULE_CANCEL_PROTECTION_CONFIRMED =
    "filled_during_rule_cancel_protection_confirmed";
inline constexpr const char* FILLED_DURING_EXPIRY_PROTECTION_CONFIRMED =
    "filled_during_expiry_protection_confirmed";
inline constexpr const char* FILLED_DURING_EXPIRY_CANCEL_PROTECTION_CONFIRMED =
    "filled_during_expiry_cancel_protection_confirmed";
inline constexpr const char* FILLED_DURING_AI4_CANCEL_PROTECTION_CONFIRMED =
    "filled_during_ai4_cancel_protection_confirmed";
inline constexpr const char* POSITION_FINISHED = "position_finished";
inline constexpr const char* SAFE_CLOSE = "safe_close";
inline constexpr const char* EXIT_FILLED = "exit_filled";
inline constexpr const char* POSITION_CLOSED = "position_closed";
inline constexpr const char* ENTRY_SUBMITTED = "entry_submitted";
inline constexpr const char* SCALP_CONFIRMATION_ENTERED = "scalp_confirmation_entered";
inline constexpr const char* SCALP_CONFIRMATION_ENTERED_SYNC_PENDING =
    "scalp_confirmation_entered_sync_pending";
inline constexpr const char* MARKET_ENTRY_STALE_REJECTED = "market_entry_stale_rejected";
inline constexpr const char* SCALP_CONFIRMATION_ENDED = "scalp_confirmation_ended";
inline constexpr const char* PLAN_VALIDATION_REJECTED = "plan_validation_rejected";
inline constexpr const char* SCALP_CONFIRMATION_REJECTED = "scalp_confirmation_rejected";
inline constexpr const char* SCALP_CONFIRMATION_PLAN_REJECTED = "scalp_confirmation_plan_rejected";
inline constexpr const char* MANDATORY_PLAN_VALIDATION_RETRY = "mandatory_plan_validation_retry";
}  // namespace events

inline constexpr std::array<std::string_view, 7> _FILL_EVENTS = {
    events::ENTRY_FILLED,
    events::ENTRY_FILLED_PROTECTION_SUBMITTED,
    events::FILLED_DURING_RULE_CANCEL_SECOND_CHECK,
    events::FILLED_DURING_RULE_CANCEL_PROTECTION_CONFIRMED,
    events::FILLED_DURING_EXPIRY_PROTECTION_CONFIRMED,
    events::FILLED_DURING_EXPIRY_CANCEL_PROTECTION_CONFIRMED,
    events::FILLED_DURING_AI4_CANCEL_PROTECTION_CONFIRMED};
inline constexpr std::array<std::string_view, 4> _CLOSE_EVENTS = {
    events::POSITION_FINISHED, events::SAFE_CLOSE, events::EXIT_FILLED, events::POSITION_CLOSED};

bool is_fill_event(std::string_view event);
bool is_close_event(std::string_view event);

// Mode codes; anything unknown (or nothing) is "medium".
std::string normalize_trade_frequency(const Json& value);
std::string normalize_martingale_frequency(const Json& value);

// TradeFrequencyPolicy for a cadence and a profile key ("scalp", "short",
// "swing", "position"; empty counts as "short").
Json trade_frequency_policy(const Json& value, std::string_view profile_key);
// The policy's maximum_entries_per_hour alone, for a caller that asks it often.
int maximum_entries_per_hour(const Json& value);
// MartingaleFrequencyPolicy for a cadence.
Json martingale_frequency_policy(const Json& value);

// A copy of a TimeframeProfile for AI1 and AI2 without quota-like targets.
Json decision_profile(const Json& profile);

struct FrequencyReviewOptions {
  double now = 0.0;                          // epoch seconds, the measuring time
  std::vector<double> entry_times;           // fills known from elsewhere
  std::optional<double> position_opened_at;  // epoch seconds
  std::string mode = "pure_ai";
  std::string trading_day;                   // "YYYY-MM-DD"; empty: the day of `now`
};

// FrequencyReview of the trading day from its orders records.
Json build_frequency_review(const Json& orders_records, const Json& profile,
                            const FrequencyReviewOptions& options);

// Sets `frequency_review` and the clamped `next_cycle_frequency_adjustment` on
// AI3's answer (a non-object answer becomes a new object) and returns it.
Json normalize_frequency_feedback(Json answer, const Json& review);

// The review of the martingale engine, which has no authoritative deal history.
Json limited_frequency_review(double now, std::string_view mode = "martingale",
                              long long observed_cycles = 0);

// The reference stored with a daily review; `adjustment` may be null.
Json daily_frequency_reference(const Json& review, const Json& adjustment);

}  // namespace qv::rules
