#pragma once
// One way to build a role's system prompt: its role text followed by blocks,
// each set apart from the text before it by the prompt family's gap, or joined
// directly when the block carries its own leading line breaks. The blocks stay
// with the role families that own them; only the joining lives here.
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::foundation {

struct PromptBlock {
  std::string_view text;
  bool joined = false;  // follows the text before it directly, without the gap
};

inline PromptBlock joined_block(std::string_view text) { return PromptBlock{text, true}; }

std::string compose_prompt(std::string_view role, std::string_view gap,
                           std::initializer_list<PromptBlock> blocks);

}  // namespace qv::foundation
