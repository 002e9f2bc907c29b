#pragma once
// The record of one placed AI-pending ladder and of its sides, the audit events
// kept on it, and the short ring of ladder trims and refusals.
//
// The controller holds the plan as a JSON object (later passes add keys to it);
// MartingalePlan is its typed form at creation and the reader that checks a
// stored one. from_json keeps every key it does not know, so a save and reload
// never loses what a later pass wrote.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json.h"
#include "rules/martingale_ai_pending.h"
#include "venues/bridge.h"

namespace qv::martingale {

// 32 lower-case hex digits: the only plan id that may reach a file name.
bool valid_plan_id(std::string_view id);

struct MartingaleSidePlan {
  std::vector<rules::PendingLevel> levels;  // nearest to the quote first
  std::vector<double> target_prices_by_filled_count;
  double profit_target = 0.0;
  std::string profit_target_source = "configured_default";
  double tick_size = 0.0;
  double tick_value = 0.0;
  double remote_stop = 0.0;  // 0: the side has no stop
  double minimum_stop_distance = 0.0;
  bool total_stop_enabled = false;
  double total_stop_loss = 0.0;
  double total_stop_planned_loss = 0.0;
  double total_stop_initial_attached_loss = 0.0;
  double structure_invalidation_below = 0.0;
  double structure_invalidation_above = 0.0;
  bool ever_filled = false;
  long long last_observed_positions = 0;
  double first_fill_deadline = 0.0;
  long long pending_expiry_minutes = 0;
  std::string expected_path;
  double cancel_if_below = 0.0;
  double cancel_if_above = 0.0;
  Json extra = Json::object();  // keys written by later passes, in their order

  Json to_json() const;
  // Throws foundation::ValueError naming the key of the wrong type.
  static MartingaleSidePlan from_json(const Json& value);
};

struct MartingalePlan {
  std::string plan_id;
  std::string symbol;
  double created_at = 0.0;
  double first_fill_deadline = 0.0;
  long long pending_expiry_minutes = 30;
  long long authorization_minutes = 30;
  double authorization_deadline = 0.0;
  bool exit_requested = false;
  double next_ai4_review_at = 0.0;
  double pending_review_minutes = 0.0;
  std::string direction_mode = "one_way";
  std::vector<std::string> replenishing_sides;
  Json side_retry_at = Json::object();
  Json lifecycle_events = Json::array();
  std::map<std::string, MartingaleSidePlan> sides;  // "LONG" / "SHORT"; written LONG first
  Json distance_policy = Json::object();
  std::map<std::string, long long> requested_levels_by_side;
  std::map<std::string, long long> ai_requested_levels_by_side;
  Json forward_risk_adjustment = Json::object();
  std::map<std::string, long long> forward_risk_trimmed_levels_by_side;
  std::map<std::string, long long> submitted_levels_by_side;
  std::map<std::string, long long> risk_trimmed_levels_by_side;
  long long risk_trimmed_total = 0;
  double risk_limit = 0.0;
  std::string risk_limit_source = "legacy_high_drawdown_safe_exit";
  bool hybrid_total_stop_enabled = false;
  double hybrid_total_stop_requested = 0.0;
  double hybrid_total_stop_effective = 0.0;
  long long submitted_total = 0;
  std::string expected_path;
  double cancel_if_below = 0.0;
  double cancel_if_above = 0.0;
  Json profit_targets_by_side = Json::object();
  Json hybrid_profit_target_policy = Json::object();
  Json breakout_exclusion_zone = Json::object();
  Json planned_levels_per_side = nullptr;
  std::string layer_count_reason;
  Json hybrid_lineage = nullptr;
  Json one_way_risk_history = Json::array();
  long long one_way_rising_count = 0;
  Json boundary_breach_sides = Json::object();
  Json extra = Json::object();

  static constexpr int kSchemaVersion = 2;
  static constexpr std::size_t kEventsKept = 100;

  Json to_json() const;
  // Throws foundation::ValueError: not an object, another schema version, a plan
  // id that is not 32 lower-case hex digits, no sides, or a key of the wrong type.
  static MartingalePlan from_json(const Json& value);
};

// One audit event; an object detail loses its token, secret, api_key and
// password keys (any case). `timestamp` is UTC ISO text.
Json lifecycle_event(const std::string& stage, const std::string& action, const std::string& side,
                     const Json& detail, double now);
// Appends and keeps the newest kEventsKept.
void append_lifecycle_event(Json& events, Json event);

// The payload of a hybrid ladder's audit file, cleaned at every depth: the
// secret-looking keys (and authorization) removed, every list cut to its last 100.
Json clean_lifecycle_payload(const Json& value);

// The AI-safe summary {code, side, message} of a failed submission: the raw
// error text is classified, never handed on.
Json submission_failure_feedback(const std::string& error, const std::string& side = "");

// The newest rows of the feedback ring in the form handed to the planner:
// limit clamped to 1..3 (not a number: 3), oldest first.
std::vector<Json> recent_feedback_rows(const std::vector<Json>& ring, const Json& limit);

// Whether the account read after the AI work may carry the orders:
// (usable, status) with status bridge_unavailable, account_identity_missing,
// account_changed, session_refreshed or unchanged.
std::pair<bool, std::string> final_account_is_usable(const venues::AccountState& initial,
                                                     const venues::AccountState& final_account);

// A pause reason as shown in the ladder mode: wording about closing the
// terminal is replaced, since the ladder keeps MT5 open.
std::string ladder_pause_reason(const std::string& reason);

}  // namespace qv::martingale
