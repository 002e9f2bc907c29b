#pragma once
// The system prompts of the MT5 trader's AI roles. Each prompt is a role head,
// the shared reasoning cores of the foundation and this module's rule
// fragments, joined in a fixed order: the head, the cores and the commons
// follow each other directly (every piece starts and ends with a line break,
// so a blank line falls between them), and each appended rule is set off by
// one more line break. The engine picks a prompt
// and sends it unchanged; the data of a call travel only in the JSON user
// content.
//
// Heads and fragments are constant-initialised. The composed prompts (and the
// two commons that embed a foundation text) are built once while the program
// loads, so read them from running code, never from another file's static
// initialiser.
#include <string_view>

namespace qv::pure_ai {

// Role markers: the first line of each head, unique to the prompts of that
// role, so a log reader or a fake provider can tell the roles apart.
extern const std::string_view AI1_ROLE_MARKER;  // AI1_PROMPT and SCALP_AI1_EXECUTION_PROMPT
extern const std::string_view AI2_ROLE_MARKER;
extern const std::string_view AI3_ROLLING_ROLE_MARKER;
extern const std::string_view AI3_DAILY_ROLE_MARKER;
extern const std::string_view AI4_ROLE_MARKER;
extern const std::string_view AI4_PENDING_ROLE_MARKER;
// Only in the scalp prompt, after the shared parts.
extern const std::string_view SCALP_CONTRACT_MARKER;

// Role heads and the role-specific parts.
extern const std::string_view AI1_HEAD;
extern const std::string_view SCALP_EXECUTION_CONTRACT;
extern const std::string_view AI2_HEAD;  // already written for layered entries
extern const std::string_view AI3_ROLLING_HEAD;
extern const std::string_view AI3_DAILY_HEAD;
extern const std::string_view AI4_HEAD;
extern const std::string_view SCALP_ORIGIN_NOTE;  // AI4: a scalp AI1 plan is the original plan
extern const std::string_view AI4_PENDING_HEAD;

// Commons.
extern const std::string_view MARKET_COMMON;     // single-trade discipline + concept library
extern const std::string_view EXECUTION_COMMON;  // single-trade discipline + building on AI1
extern const std::string_view REVIEW_COMMON;
extern const std::string_view MANAGEMENT_COMMON;

// Common rules.
extern const std::string_view UNTRUSTED_KNOWLEDGE_RULE;
extern const std::string_view SETTINGS_FIRST_RULE;
extern const std::string_view CONFIDENCE_CALIBRATION_RULE;  // Chinese
extern const std::string_view EXPERIENCE_APPLICATION_RULE;  // Chinese
extern const std::string_view AI12_FREQUENCY_FEEDBACK_RULE;
extern const std::string_view POSITIVE_EXPECTANCY_RULE;
extern const std::string_view LIFECYCLE_AUDIT_RULE;
extern const std::string_view AI3_LINKAGE_RULE;
extern const std::string_view FREQUENCY_REVIEW_RULE;
extern const std::string_view INTRADAY_FOCUS_RULE;
extern const std::string_view MULTI_POSITION_AND_FAILURE_RULE;
extern const std::string_view TRADE_FREQUENCY_AND_PROFILE_RULE;
extern const std::string_view MT5_EXECUTION_AUTHORITY_RULE;
extern const std::string_view KEY_ZONE_CONTACT_RULE;
extern const std::string_view DETERMINISTIC_EXECUTION_FEEDBACK_RULE;
extern const std::string_view FUZZY_PROFESSIONAL_EXECUTION_RULE;
extern const std::string_view EVENT_DRIVEN_AI4_RULE;

// Scalp-only rules.
extern const std::string_view SCALP_ENTRY_BALANCE_RULE;
extern const std::string_view SCALP_PATH_QUALITY_RULE;
extern const std::string_view SCALP_STOP_DISTANCE_REVIEW_RULE;
extern const std::string_view SCALP_LOSS_PREVENTION_RULE;
extern const std::string_view SCALP_CAUSAL_CONFIRMATION_RULE;

// The composed system prompts.
extern const std::string_view AI1_PROMPT;                  // analyst, every profile but scalp
extern const std::string_view SCALP_AI1_EXECUTION_PROMPT;  // scalp: AI1 also decides the entry
extern const std::string_view AI2_PROMPT;                  // final planner
extern const std::string_view AI3_ROLLING_PROMPT;          // causal audit after cycles
extern const std::string_view AI3_DAILY_PROMPT;            // review of one Beijing trading day
extern const std::string_view AI4_PROMPT;                  // manager of one open position
extern const std::string_view AI4_PENDING_PROMPT;          // reviewer of one unfilled entry order

}  // namespace qv::pure_ai
