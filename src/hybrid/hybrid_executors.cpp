#include "hybrid/hybrid_executors.h"

namespace qv::hybrid {

Json HybridExecutorResult::to_json() const {
  return Json{{"success", success},
              {"mode", mode},
              {"message", message},
              {"plan", plan},
              {"execution_feedback", execution_feedback}};
}

}  // namespace qv::hybrid
