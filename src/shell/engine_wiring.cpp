/*
 * Builds the martingale AI roles in two steps, options first and then the controller with its
 * reviewer, and names the log folders that the snapshot plan and the assistant work from. Between
 * the steps a caller can still change the options.
 */
#include "shell/engine_wiring.h"

#include "foundation/errors.h"
#include "foundation/http_client.h"
#include "martingale/ai_controller.h"
#include "martingale/daily_reviewer.h"

namespace qv::shell {

martingale::AiControllerOptions ai_role_options(const EngineContext& context, const foundation::Config& settings,
                                                const std::string& execution_symbol) {
  martingale::AiControllerOptions ai;
  ai.provider_config = settings.provider_config;
  ai.logger = context.logger;
  ai.execution_symbol = execution_symbol;
  ai.clock = context.clock;
  ai.http = foundation::make_http_client();
  return ai;
}

MartingaleRoles make_martingale_roles(const EngineContext& context, martingale::AiControllerOptions options) {
  MartingaleRoles roles;
  // Made before the reviewer, which takes this same shared pointer; in the other order it would be
  // handed a null one.
  roles.ai = std::make_shared<martingale::AiController>(std::move(options));
  roles.reviewer = std::make_shared<martingale::DailyReviewer>(context.root, roles.ai, context.logger);
  return roles;
}

operator_ui::AiSnapshotPlan MartingaleRoles::snapshot_plan() const {
  // Needs both pointers set, as make_martingale_roles leaves them; a default MartingaleRoles holds
  // null ones.
  return operator_ui::AiSnapshotPlan::martingale(ai->ai1_log_dir(), ai->ai2_log_dir(), ai->ai4_log_dir(),
                                                 reviewer->rolling_dir());
}

operator_ui::AssistantScope MartingaleRoles::assistant_scope() const {
  const std::filesystem::path logs = ai->log_root();
  return operator_ui::AssistantScope{
      .role_log_root = logs, .evidence_dir = reviewer->journal_dir(), .ai3_root = logs / "ai3"};
}

operator_ui::AssistantScope trader_assistant_scope(const std::filesystem::path& log_root) {
  // For a log root "logs" the evidence folder is "logs/ai2" with the suffix ".txt"; ai3_root is
  // not set here.
  return operator_ui::AssistantScope{
      .role_log_root = log_root, .evidence_dir = log_root / "ai2", .evidence_suffix = ".txt"};
}

void refuse_analysis_retry() { throw foundation::Error("当前交易员引擎未提供重新分析的操作，此修复暂不可用"); }

}  // namespace qv::shell
