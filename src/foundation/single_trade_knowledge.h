#pragma once
// The single-position trading discipline shared by the trader roles: twelve
// numbered rules and the user's own emphasis. Plain text embedded unchanged in
// the AI1, AI2 and pending-order prompts; it starts and ends with a line break
// and is constant-initialised.
#include <string_view>

namespace qv::foundation {

extern const std::string_view SINGLE_TRADE_KNOWLEDGE;

}  // namespace qv::foundation
