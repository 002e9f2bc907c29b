#pragma once
// The shared reasoning contract of every AI trading role, whatever the venue or
// mode: the reasoning loop and the four role cores (analyst, planner, position
// manager, reviewer). Plain text the role prompts embed unchanged; each text
// starts and ends with a line break so that concatenation keeps paragraphs
// apart, and each role core ends with the full reasoning loop. All are
// constant-initialised, so other files may join them in static initialisers.
#include <string_view>

namespace qv::foundation {

extern const std::string_view PROFESSIONAL_TRADER_COGNITION;
extern const std::string_view MARKET_REASONING_CORE;     // AI1
extern const std::string_view TRADE_PLANNING_CORE;       // AI2
extern const std::string_view POSITION_MANAGEMENT_CORE;  // AI4
extern const std::string_view LEARNING_CORE;             // AI3

}  // namespace qv::foundation
