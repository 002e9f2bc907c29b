#pragma once
// AI answers that carry each MT5 mode to an order on a live quote: the
// trader's market entry, the martingale's AI-pending ladder and the hybrid
// two-way ladder with its pullback add-on. Shared by the engine tests and the
// fake provider program, so both trade on the same shapes.
#include <string>
#include <vector>

#include "foundation/json.h"
#include "rules/martingale_ai_pending.h"
#include "venues/market_data.h"

namespace qv::testing {

// Trader AI1: a trend reading that AI2 builds its entry on.
Json trader_ai1_reading();
// Trader AI2: a protected LONG market entry at `entry` (stop 8 below, target 16 above).
Json trader_market_long(double entry);

// Martingale AI1's reading of a mature two-way range: calm enough for a ladder.
inline constexpr const char* kLadderAi1Range = R"({"summary": "双向震荡", "trend_risk": 20, "pretrend_warning": "false",
  "structure_assessment": {"regime": "mature range"},
  "scenario_probabilities": {"next_30m_large_trend_probability": 20, "sustained_trend_probability": 10}})";
// n prices of a LONG ladder below the bid (SHORT: above the ask): past the
// first-entry distance, uneven gaps between the policy's minimum and its normal maximum.
std::vector<double> spaced_ladder(const venues::MarketSnapshot& m, const rules::SpacingPolicy& policy, int n,
                                  const char* side = "LONG");
// Martingale AI2's answer allowing these levels for `duration` minutes, each pending for `expiry`.
Json ai2_plan(const std::vector<double>& prices, const char* side = "LONG", int duration = 30, int expiry = 30);

// Hybrid answers around the recorded XAUUSD read (bid 2634.36); `shift` moves
// every price by the same amount, to follow another quote.
Json hybrid_level(const char* side, double price);
Json hybrid_range_ai1(double shift = 0);
Json hybrid_pullback_add_on(double shift = 0);
Json hybrid_ladder_ai2(double shift = 0);
Json hybrid_allow_ai3(double size_factor = 0.8, double max_loss = 15);
// The bid of the recording the hybrid answers are drawn around.
inline constexpr double kHybridRecordedBid = 2634.36;

}  // namespace qv::testing
