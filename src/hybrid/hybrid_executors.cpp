/*
 * Turns a ladder executor's answer into a JSON record, which the hand-off stores as order_result.
 */
#include "hybrid/hybrid_executors.h"

namespace qv::hybrid {

Json HybridExecutorResult::to_json() const {
  return Json{{"success", success},
              {"managing_existing", managing_existing},
              {"mode", mode},
              {"message", message},
              {"plan", plan},
              {"execution_feedback", execution_feedback}};
}

}  // namespace qv::hybrid
