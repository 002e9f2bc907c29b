#pragma once
// Instruction texts of the three hybrid AI roles the engine calls itself: AI1
// validates the market state, AI2 chooses the strategy and its plan, AI3 reviews
// the risk budget. AI4 of hybrid positions runs inside the executors with their
// own prompts. Texts are Chinese; payload keys, protocol codes and answer keys
// stay English. Each text opens with its role marker line and ends by asking for
// bare JSON in the role's answer schema. No placeholders: run-time values travel
// only in the JSON user message, and every answer value is untrusted and passes
// the deterministic gates again.
#include <string_view>

namespace qv::hybrid {

// First line of each prompt, unique per role.
extern const std::string_view HYBRID_AI1_MARKER;
extern const std::string_view HYBRID_AI2_MARKER;
extern const std::string_view HYBRID_AI3_MARKER;

extern const std::string_view HYBRID_AI1_PROMPT;
extern const std::string_view HYBRID_AI2_PROMPT;
extern const std::string_view HYBRID_AI3_PROMPT;

}  // namespace qv::hybrid
