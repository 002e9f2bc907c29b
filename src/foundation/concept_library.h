#pragma once
// The shared market vocabulary of the analyst roles: an opening rule, eight
// groups of Chinese and English terms and a closing interpretation discipline.
// Plain text embedded unchanged in the AI1 prompts; it starts and ends with a
// line break and is constant-initialised.
#include <string_view>

namespace qv::foundation {

extern const std::string_view MARKET_CONCEPT_LIBRARY;

}  // namespace qv::foundation
