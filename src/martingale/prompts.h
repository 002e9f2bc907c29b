#pragma once
// System prompts of the martingale AI roles. Each prompt is one role text
// followed by shared rule blocks in one fixed global order. Every role text and
// block starts and ends with a line feed and is appended as two line feeds plus
// the block; the two short AI2/AI4 paragraphs carry their own leading line
// feeds and are appended directly. No prompt holds placeholders: run-time
// values travel only in the JSON user message.
//
// Blocks and role texts are constant-initialised; the composed prompts are
// built once while the program loads, so read them from running code only.
#include <string_view>

namespace qv::martingale {

// Role markers: the first line of each role text, unique per prompt, so a log
// reader or a fake provider can tell the roles apart.
extern const std::string_view MARKET_ROLE_MARKER;             // AI1
extern const std::string_view CONTROL_ROLE_MARKER;            // AI2 analysis
extern const std::string_view CLOSING_ROLE_MARKER;            // AI4 exit
extern const std::string_view PENDING_PLAN_ROLE_MARKER;       // AI2 completion
extern const std::string_view SIDE_REPLENISH_ROLE_MARKER;     // AI2 side refresh
extern const std::string_view PENDING_REVIEW_ROLE_MARKER;     // AI4 pending ladder
extern const std::string_view POSITION_PROTECTION_ROLE_MARKER;  // AI4 filled side
extern const std::string_view ROLLING_REVIEW_ROLE_MARKER;     // AI3 rolling
extern const std::string_view END_OF_DAY_ROLE_MARKER;         // AI3 daily

// Role texts.
extern const std::string_view MARKET_ROLE_TEXT;
extern const std::string_view CONTROL_ROLE_TEXT;
extern const std::string_view CLOSING_ROLE_TEXT;
extern const std::string_view PENDING_PLAN_ROLE_TEXT;
extern const std::string_view SIDE_REPLENISH_ROLE_TEXT;
extern const std::string_view PENDING_REVIEW_ROLE_TEXT;
extern const std::string_view POSITION_PROTECTION_ROLE_TEXT;
extern const std::string_view ROLLING_REVIEW_ROLE_TEXT;
extern const std::string_view END_OF_DAY_ROLE_TEXT;

// Shared martingale blocks, in their global order (the two cores of the
// foundation sit between EVIDENCE_DISCIPLINE_RULE and the paragraphs).
extern const std::string_view MARTINGALE_AI_PENDING_RULE;
extern const std::string_view EVIDENCE_DISCIPLINE_RULE;
extern const std::string_view AI2_CONCEPT_PARAGRAPH;
extern const std::string_view AI4_EXIT_QUALITY_PARAGRAPH;
extern const std::string_view INSTRUMENT_SCOPE_RULE;
extern const std::string_view SETTINGS_FIRST_RULE;
extern const std::string_view USER_PREFERENCE_RULE;
extern const std::string_view AI2_PREFERENCE_PARAGRAPH;
extern const std::string_view INTRADAY_FOCUS_RULE;
extern const std::string_view MARTINGALE_CONTEXT_CONTRACT;
extern const std::string_view POSITIVE_EXPECTANCY_AND_LOSS_RULE;
extern const std::string_view MARTINGALE_REGIME_GUARD;
extern const std::string_view MARTINGALE_FREQUENCY_RULE;
extern const std::string_view MARTINGALE_RANGE_FOCUS_RULE;
extern const std::string_view MARTINGALE_FORWARD_OUTLOOK_RULE;
extern const std::string_view AI_PENDING_ACTION_SEMANTICS;
extern const std::string_view MARTINGALE_CHINESE_OUTPUT_RULE;

// AI3 reviewer blocks (LEARNING_CORE of the foundation sits after the
// evidence discipline).
extern const std::string_view REVIEW_CONCEPT_RULE;
extern const std::string_view AI3_EVIDENCE_DISCIPLINE;
extern const std::string_view AI5_PREFERENCE_REVIEW_RULE;
extern const std::string_view INSTRUMENT_REVIEW_RULE;
extern const std::string_view REVIEW_FREQUENCY_RULE;  // the reviewer's own frequency rule
extern const std::string_view VOLATILITY_MEMORY_RULE;

// Composed system prompts.
extern const std::string_view MARKET_PROMPT;
extern const std::string_view CONTROL_PROMPT;
extern const std::string_view CLOSING_PROMPT;
extern const std::string_view MARTINGALE_PENDING_PLAN_PROMPT;
extern const std::string_view MARTINGALE_SIDE_REPLENISH_PROMPT;
extern const std::string_view MARTINGALE_PENDING_REVIEW_PROMPT;
extern const std::string_view MARTINGALE_POSITION_PROTECTION_PROMPT;
extern const std::string_view ROLLING_REVIEW_PROMPT;
extern const std::string_view END_OF_DAY_PROMPT;

}  // namespace qv::martingale
