#pragma once
// Martingale ladder safeguards: the spacing policy of a ladder, the checks of
// an AI ladder plan, the priced and sized levels, and the stop, target and loss
// arithmetic. Pure functions: no files, clock or shared state. Every refusal
// is a ValueError carrying the Chinese text shown to the user; a ladder that
// fails any rule is never sent.
//
// Prices of one side's ladder are ordered from the level nearest the quote to
// the farthest (LONG descending, SHORT ascending). Sides are "LONG" or "SHORT"
// in any case. Distances are in price units, money in the account currency.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json.h"

namespace qv::rules {

// The spacing policy of one ladder, also sent to AI2 as `distance_policy`.
struct SpacingPolicy {
  std::string kind;  // "adaptive_structure", "xau_adaptive_structure", "xau_legacy"
  bool xau_legacy_unchanged = false;
  std::optional<bool> quote_aligned;  // gold kinds only
  double m1_atr = 0.0;
  double m1_average_candle_length = 0.0;
  double m5_atr = 0.0;
  double range_expansion_ratio = 1.0;  // 4 decimals
  bool high_volatility = false;
  double volatility_multiplier = 1.0;
  double first_entry_minimum_distance = 0.0;
  double minimum_spacing = 0.0;
  double normal_maximum_spacing = 0.0;
  std::optional<double> hard_maximum_spacing;  // absent for "xau_legacy"
  std::string instruction;

  // Keys in the order of the policy's kind.
  Json to_json() const;
  // Reads a stored policy leniently: missing or unreadable values count 0.
  static SpacingPolicy from_json(const Json& value);
};

// Gold: the upper-cased letters and digits start with "XAU" or contain "GOLD".
bool is_gold_symbol(std::string_view symbol);

// The market's ATR (venues::atr) over the readable bar objects of a list.
double _atr(const Json& bars, int period = 14);
// Mean high - low of the latest `period` bars.
double _average_candle_length(const Json& bars, int period = 5);

// `market`: a snapshot with top-level m1/m5 lists, an object whose `timeframes`
// holds them, or that `timeframes` object itself; bid/ask are read from it.
SpacingPolicy adaptive_spacing_policy(std::string_view symbol, const Json& market,
                                      double tick_size, double minimum_limit_distance);

void validate_limit_price(std::string_view side, double price, double bid, double ask,
                          double minimum_distance);
void validate_first_entry_buffer(std::string_view side, double price, double bid, double ask,
                                 const SpacingPolicy& policy);
void validate_adaptive_spacing(std::string_view symbol, const std::vector<double>& prices,
                               const SpacingPolicy& policy);

struct TrimmedLadder {
  std::vector<double> prices;
  std::optional<Json> feedback;  // {"code": "ladder_spacing_trimmed", ...} when trimmed
};
TrimmedLadder trim_excessive_spacing(std::string_view side, const std::vector<double>& prices,
                                     const SpacingPolicy& policy, int minimum_levels);

// Refuses a mechanical equal-distance grid.
void validate_structure_spacing(const std::vector<double>& prices, double tick_size);

struct NormalizedLadder {
  std::vector<double> prices;
  bool changed = false;
};
NormalizedLadder normalize_ladder_spacing(std::string_view side, const std::vector<double>& prices,
                                          double tick_size, double minimum_spacing);

// One planned level of a ladder; compared by value.
struct PendingLevel {
  std::string side;
  double price = 0.0;
  double volume = 0.0;
  double stop_loss = 0.0;  // 0.0: none
  std::string reason;

  bool operator==(const PendingLevel&) const = default;
  Json to_json() const;
};

// Smallest acceptable partial ladder for `levels_per_side` (1 to 100).
int minimum_pending_levels(int levels_per_side);

// Groups the plan's `pending_orders` by side ({"LONG": [...], "SHORT": [...]},
// the AI's order kept). `minimum_levels_per_side`: null (1), an integer for both
// sides, or {"LONG": n, "SHORT": n}.
Json group_exact_pending_orders(const Json& orders, std::string_view direction_mode,
                                int levels_per_side, bool allow_partial = false,
                                const Json& minimum_levels_per_side = nullptr);

struct PrefillPlan {
  int lifetime_minutes = 0;
  double cancel_below = 0.0;
  double cancel_above = 0.0;
  std::string expected_path;
};
PrefillPlan validate_prefill_plan(const Json& plan, double bid, double ask,
                                  int minimum_expiry_minutes = 1);

// Volume truncated down to the grid that starts at `minimum`.
double normalize_volume(double volume, double minimum, double step, double maximum);

std::vector<PendingLevel> build_levels(std::string_view side, const std::vector<double>& prices,
                                       double start_volume, double multiplier, double minimum,
                                       double step, double maximum, double stop_loss = 0.0,
                                       const std::vector<std::string>& reasons = {});

double remote_stop_distance(std::string_view symbol, double minimum_limit_distance,
                            double configured_buffer, double tick_size);
double stop_noise_distance(const SpacingPolicy& policy, double configured_distance,
                           double tick_size);
// A tighter stop under the M1/M5 swing structure beyond the ladder, or old_stop.
double hybrid_nearer_structural_stop(std::string_view side, const std::vector<double>& prices,
                                     double old_stop, const Json& market, double tick_size,
                                     double minimum_distance, double bid, double ask,
                                     double invalidation_price = 0.0);
double effective_tick_value(double tick_size, double tick_value, double contract_size = 0.0);

struct LadderPosition {
  std::string side;
  double price = 0.0;
  double volume = 0.0;
};
double target_price_for_profit(std::string_view side, const std::vector<LadderPosition>& positions,
                               double target_profit, double current_price, double tick_size,
                               double tick_value);
std::vector<double> target_prices_by_filled_count(std::string_view side,
                                                  const std::vector<PendingLevel>& levels,
                                                  double target_profit, double current_price,
                                                  double tick_size, double tick_value);
double theoretical_stop_loss(const std::vector<PendingLevel>& levels, double tick_size,
                             double tick_value);

struct FirstLevelStop {
  std::vector<PendingLevel> levels;  // kept levels, carrying the stop
  double stop_price = 0.0;
};
FirstLevelStop first_level_stop_and_trim(std::string_view side,
                                         const std::vector<PendingLevel>& levels,
                                         double loss_amount, double tick_size, double tick_value,
                                         double minimum_distance = 0.0);

struct ActiveLossStop {
  double stop_price = 0.0;
  // The quote is already at or beyond the price where the basket loses the cap:
  // a resting stop no longer caps the loss, so the caller closes at market.
  bool loss_cap_breached = false;
};
ActiveLossStop shared_stop_price_for_active_loss(std::string_view side, double weighted_open_price,
                                                 double volume, double loss_amount,
                                                 double tick_size, double tick_value,
                                                 double current_bid = 0.0,
                                                 double current_ask = 0.0,
                                                 double minimum_distance = 0.0);

}  // namespace qv::rules
