#pragma once
// The per-side build of an AI pending ladder, shared by a new plan and by the
// refill of one finished side: the instrument geometry of the final quote and
// the working record of one side between build and placement.
#include <string>
#include <vector>

#include "foundation/json.h"
#include "martingale/controller.h"
#include "martingale/ladder_plan.h"
#include "rules/martingale_ai_pending.h"

namespace qv::martingale {

// The broker's minimum distance of a pending price or a stop from the quote:
// its stops or freeze level in points, never under two ticks.
double broker_minimum_distance(const venues::SymbolRules& rules, double tick);

struct Controller::LadderGeometry {
  std::string symbol;
  double bid = 0.0;
  double ask = 0.0;
  double tick = 0.01;
  double broker_distance = 0.02;  // the broker's minimum distance from the quote
  rules::SpacingPolicy policy;
  double volume_min = 0.01;
  double volume_max = 100.0;
  double volume_step = 0.01;
  double multiplier = 1.0;
  double tick_value = 0.0;
  double remote_stop_buffer = 1.0;
  bool stop_enabled = true;
  bool total_stop_on = false;  // the hybrid basket total stop
  double total_stop_amount = 0.0;
  Json market = Json::object();  // the market as JSON, for the structural stop
  // The guard lines of the plan; a positive line bounds the common stop.
  double cancel_below = 0.0;
  double cancel_above = 0.0;
};

struct Controller::PreparedSide {
  std::string side;
  std::vector<double> prices;
  std::vector<std::string> reasons;
  double stop = 0.0;
  std::vector<rules::PendingLevel> levels;
  double tick_value = 0.0;
  double start_volume = 0.0;
  int minimum_levels = 1;
};

// The side's plan record from its build: levels, targets, common or basket
// stop and the structural lines. Lifetime and guard lines are the caller's.
MartingaleSidePlan built_side_plan(const Controller::PreparedSide& p, const Controller::LadderGeometry& g,
                                   const SideProfitTarget& profit, const std::vector<double>& targets,
                                   const rules::PrefillPlan& prefill);

}  // namespace qv::martingale
