#pragma once
// Execution feedback: when one kind of execution failure repeats since the
// last successful execution (a stale market entry, an unresolved pre-entry
// confirmation, a stop inside the noise, a local confirmation that never
// completed), AI1 and AI2 get one bounded correction for the next decisions
// under `deterministic_execution_feedback`. It is a tie-breaker only: no
// confidence, price, protection or risk check is relaxed. A later success
// neutralises it and it expires after two further AI1 analyses. Network and
// quote problems never count. Pure: the engines read the log records and pass
// them in with the time of their clock.
#include <string>

#include "foundation/json.h"

namespace qv::rules {

struct FeedbackScope {
  std::string venue;
  std::string symbol;
  std::string profile;
};

// `order_records` and `analysis_records` are orders-log and AI1-log records
// (JSON objects, any order); `now` epoch seconds. The result is the neutral or
// the active ExecutionFeedback record.
Json build_execution_feedback(const Json& order_records, const Json& analysis_records,
                              const FeedbackScope& scope, double now,
                              double window_minutes = 360.0);

}  // namespace qv::rules
