#pragma once
// The pieces the MT5 and exchange engine sets build alike: the martingale AI
// roles with their end-of-day reviewer, and what the window reads of the
// roles' logs.
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/config.h"
#include "operator/ai_summary.h"
#include "operator/assistant_ai.h"
#include "shell/app_engines.h"

namespace qv::martingale {
class AiController;
struct AiControllerOptions;
class DailyReviewer;
}  // namespace qv::martingale

namespace qv::shell {

// The AI role options every martingale controller starts from: the settings'
// providers, the context's log and clock, a client of its own and the symbol
// the roles analyse.
martingale::AiControllerOptions ai_role_options(const EngineContext& context, const foundation::Config& settings,
                                                const std::string& execution_symbol);

// A martingale controller's AI roles and the reviewer that writes its
// end-of-day reviews from them.
struct MartingaleRoles {
  std::shared_ptr<martingale::AiController> ai;
  std::shared_ptr<martingale::DailyReviewer> reviewer;

  operator_ui::AiSnapshotPlan snapshot_plan() const;
  operator_ui::AssistantScope assistant_scope() const;
};

MartingaleRoles make_martingale_roles(const EngineContext& context, martingale::AiControllerOptions options);

// A trader engine's assistant scope: its AI logs, the AI2 texts its evidence.
operator_ui::AssistantScope trader_assistant_scope(const std::filesystem::path& log_root);

// The assistant's analysis retry where the engine offers none.
[[noreturn]] void refuse_analysis_retry();

}  // namespace qv::shell
