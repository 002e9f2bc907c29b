#pragma once
// The martingale exposure governor: AI2 may describe the range structure, but
// the account's one-way tail exposure is decided here. From a risk score built
// of the AI1 and classifier one-way risks, the M1 shock and the news clock, it
// lowers the levels per side, the lot factor per side and the risk cap. It only
// tightens the user's limits: it never moves a stop, creates a level, raises a
// cap or takes an AI statement as a safety override.
#include <string>
#include <vector>

#include "foundation/json.h"

namespace qv::hybrid {

struct MartingaleGovernorResult {
  bool applied = false;
  double risk_score = 0.0;                       // 0..100, 2 decimals
  Json max_levels_by_side = Json::object();      // active side -> whole number >= 1
  Json minimum_levels_by_side = Json::object();  // active side -> (limit + 1) / 2
  Json size_factors_by_side = Json::object();    // active side -> 0.2..1.0, 4 decimals
  long long effective_max_levels = 1;
  double risk_cap_pct = 0.0;                     // percent, 4 decimals
  Json entries = Json::array();                  // kept entries, per side nearest first
  std::vector<std::string> reasons;
  std::string total_stop_level_policy;           // set when the user's total stop owns the levels

  // `with_entries` false gives the record stored in the AI2 answer.
  Json to_json(bool with_entries = true) const;
};

// `configured_max_levels` is clamped to 1..100; `configured_risk_pct` unreadable
// gives 2.0, then clamped to 0.01..50. `time_and_news_context` may be null.
// Non-records in place of the answers count as empty.
MartingaleGovernorResult govern_hybrid_martingale(const Json& ai1, const Json& classifier,
                                                  const Json& ai2, long long configured_max_levels,
                                                  const Json& configured_risk_pct,
                                                  const Json& time_and_news_context = nullptr);

// LONG, SHORT or BOTH from a direction text and its synonyms; "" otherwise.
std::string hybrid_ladder_direction(const Json& value);

}  // namespace qv::hybrid
