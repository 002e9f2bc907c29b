#pragma once
// What the AI-pending ladder's source files share: the build handed from the
// submission to the placement, and the small readers of plan and quote values.
// Included by ladder_pieces.cpp (which defines the readers), ladder_submission.cpp,
// ladder_side_build.cpp and ladder_placement.cpp.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "martingale/controller.h"

namespace qv::martingale {

struct Controller::LadderBuild {
  Json grouped;
  Json plan;
  venues::MarketSnapshot market;
  venues::AccountState account;
  Decision decision;
  double start_volume = 0.01;
  int level_cap = 5;
  std::map<std::string, int> minimums;
  std::map<std::string, double> factors;
  std::string direction_mode;
  Json forward_risk;
  std::map<std::string, long long> ai_counts;
  std::optional<std::string> cycle_id;
  std::optional<long long> epoch;
};

namespace ladder_parts {

extern const char* const kSides[2];

// Positive finite number or 0.
double positive(const Json& value);

// The level's entry price under any of the names AI uses; 0 when none.
double entry_of(const Json& level);

double tick_of(const venues::SymbolRules& rules);
double broker_distance_of(const venues::SymbolRules& rules);

// The plan's pending lifetime in minutes, 15 to 120.
long long expiry_minutes_of(const Json& plan);

// The nested plan's order list moved to the top when the top has none.
Json lift_nested_orders(const Json& plan, bool lines_too);

// The distance of a guard line from the quote when the plan gives none.
double buffer_of(const Json& market_json, double tick, double spread);

std::string price_list(const std::vector<double>& prices);

}  // namespace ladder_parts

}  // namespace qv::martingale
