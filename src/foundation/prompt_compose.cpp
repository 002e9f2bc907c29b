/*
 * Appends the blocks to the role text in the given order; an unjoined block brings its gap even
 * when empty.
 */
#include "foundation/prompt_compose.h"

namespace qv::foundation {

std::string compose_prompt(std::string_view role, std::string_view gap,
                           std::initializer_list<PromptBlock> blocks) {
  std::string out(role);
  for (const PromptBlock& block : blocks) {
    if (!block.joined) out += gap;
    out += block.text;
  }
  return out;
}

}  // namespace qv::foundation
