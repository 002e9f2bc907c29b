#include "shell/experience_memories.h"

#include "hybrid/hybrid_engine.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "pure_ai/engine.h"

namespace qv::shell {

std::filesystem::path TraderExperienceMemory::scope_data_root() const { return engine_.data_root(); }
void TraderExperienceMemory::clear_experience_memory() { engine_.clear_experience_memory(); }

std::filesystem::path MartingaleExperienceMemory::scope_data_root() const {
  const auto ai = controller_.ai();
  return ai ? ai->memory_folder() : std::filesystem::path();
}
void MartingaleExperienceMemory::clear_experience_memory() { martingale::clear_experience_memory(controller_); }

std::filesystem::path HybridExperienceMemory::scope_data_root() const {
  const auto scope = engine_.scope();
  return scope ? scope->data_root() : std::filesystem::path();
}
void HybridExperienceMemory::clear_experience_memory() { engine_.clear_experience_memory(); }

}  // namespace qv::shell
