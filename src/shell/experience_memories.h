#pragma once
// The engines' AI memory as the experience manager sees it: the folder each
// engine remembers in, and the clearing of its in-memory AI state after that
// scope's experience was reset.
#include <filesystem>

#include "operator/experience_manager.h"

namespace qv::pure_ai {
class PureAIEngine;
}
namespace qv::martingale {
class Controller;
}
namespace qv::hybrid {
class HybridEngine;
}

namespace qv::shell {

// The MT5 trader engine: its scope's data root.
class TraderExperienceMemory : public operator_ui::ExperienceMemory {
 public:
  explicit TraderExperienceMemory(pure_ai::PureAIEngine& engine) : engine_(engine) {}
  std::filesystem::path scope_data_root() const override;
  void clear_experience_memory() override;

 private:
  pure_ai::PureAIEngine& engine_;
};

// A martingale controller (MT5 or exchange): the folder of its AI's topic
// memory; nothing (no scope matches) when it has no AI.
class MartingaleExperienceMemory : public operator_ui::ExperienceMemory {
 public:
  explicit MartingaleExperienceMemory(martingale::Controller& controller) : controller_(controller) {}
  std::filesystem::path scope_data_root() const override;
  void clear_experience_memory() override;

 private:
  martingale::Controller& controller_;
};

// The hybrid engine: its scope's data root, nothing before it has a scope. Its
// executors are not memories of their own: a reset of the hybrid scope leaves
// their orders' state alone.
class HybridExperienceMemory : public operator_ui::ExperienceMemory {
 public:
  explicit HybridExperienceMemory(hybrid::HybridEngine& engine) : engine_(engine) {}
  std::filesystem::path scope_data_root() const override;
  void clear_experience_memory() override;

 private:
  hybrid::HybridEngine& engine_;
};

}  // namespace qv::shell
