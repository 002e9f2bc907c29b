#pragma once
// System prompts of the exchange trader's AI roles. Each prompt is one role
// text, the shared cores of the foundation and the exchange rule blocks below
// in one fixed order. Every text starts and ends with a line feed; a block is
// appended as two line feeds plus the block unless it is joined (then it
// follows directly, giving one blank line). The scalp contract and the scalp
// price-invariant paragraph carry two leading line feeds of their own and are
// joined, as are the two AI4 paragraphs. Nothing in the prompts changes at run
// time: run-time values travel only in the JSON user message.
//
// The names of several blocks also exist in the MT5 trader and martingale
// prompt modules with other texts; these are the exchange texts. Blocks are
// constant-initialised; the composed prompts are built while the program
// loads, so read them from running code only.
#include <string_view>

namespace qv::exchange {

// Role markers: the first line of each role text, one per prompt.
extern const std::string_view EXCHANGE_AI1_ROLE_MARKER;  // AI1 and scalp AI1
extern const std::string_view EXCHANGE_SCALP_CONTRACT_MARKER;
extern const std::string_view EXCHANGE_AI2_ROLE_MARKER;
extern const std::string_view EXCHANGE_PENDING_ROLE_MARKER;
extern const std::string_view EXCHANGE_AI4_ROLE_MARKER;
extern const std::string_view EXCHANGE_AI3_ROLE_MARKER;
extern const std::string_view EXCHANGE_AI3_DAILY_ROLE_MARKER;

// Role texts and the joined paragraphs.
extern const std::string_view EXCHANGE_AI1_ROLE_TEXT;
extern const std::string_view EXCHANGE_SCALP_EXECUTION_CONTRACT;
extern const std::string_view EXCHANGE_SCALP_PRICE_INVARIANT;
extern const std::string_view EXCHANGE_AI2_ROLE_TEXT;
extern const std::string_view EXCHANGE_PENDING_ROLE_TEXT;
extern const std::string_view EXCHANGE_AI4_ROLE_TEXT;
extern const std::string_view EXCHANGE_AI4_TAKE_PROFIT_PARAGRAPH;  // Chinese, sent word for word
extern const std::string_view EXCHANGE_AI4_SCALP_ORIGIN_PARAGRAPH;
extern const std::string_view EXCHANGE_AI3_ROLE_TEXT;
extern const std::string_view EXCHANGE_AI3_DAILY_ROLE_TEXT;

// The exchange rule blocks.
extern const std::string_view SETTINGS_FIRST_RULE;
extern const std::string_view KEY_ZONE_CONTACT_RULE;
extern const std::string_view EXCHANGE_SCALP_ENTRY_BALANCE_RULE;
extern const std::string_view EXCHANGE_SCALP_PATH_QUALITY_RULE;
extern const std::string_view EXCHANGE_AI3_LINKAGE_RULE;
extern const std::string_view EXCHANGE_VENUE_CAPABILITY_RULE;
extern const std::string_view FREQUENCY_REVIEW_RULE;
extern const std::string_view AI12_FREQUENCY_FEEDBACK_RULE;
extern const std::string_view EXCHANGE_SHORT_ACTIVITY_RULE;  // Chinese
extern const std::string_view POSITIVE_EXPECTANCY_RULE;
extern const std::string_view EXCHANGE_LIFECYCLE_AUDIT_RULE;
extern const std::string_view INTRADAY_FOCUS_RULE;
extern const std::string_view MULTI_POSITION_AND_FAILURE_RULE;
extern const std::string_view TRADE_FREQUENCY_AND_PROFILE_RULE;
extern const std::string_view DETERMINISTIC_EXECUTION_FEEDBACK_RULE;
extern const std::string_view EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE;
extern const std::string_view EXCHANGE_EVENT_DRIVEN_AI4_RULE;
extern const std::string_view EXCHANGE_SCALP_LOSS_PREVENTION_RULE;
extern const std::string_view EXCHANGE_SCALP_CAUSAL_CONFIRMATION_RULE;

// The seven composed system prompts.
extern const std::string_view EXCHANGE_AI1_PROMPT;
extern const std::string_view EXCHANGE_SCALP_AI1_EXECUTION_PROMPT;
extern const std::string_view EXCHANGE_AI2_PROMPT;
extern const std::string_view EXCHANGE_PENDING_PROMPT;
extern const std::string_view EXCHANGE_AI4_PROMPT;
extern const std::string_view EXCHANGE_AI3_PROMPT;
extern const std::string_view EXCHANGE_AI3_DAILY_PROMPT;

}  // namespace qv::exchange
