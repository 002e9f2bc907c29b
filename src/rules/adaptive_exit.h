#pragma once
// Adaptive exit rules of an open trader position: between the AI4 reviews they
// lock part of a profit by moving the stop into profit, or close at market when
// the move has stalled, retraced, failed on a second push, decayed after its
// peak, or (scalp only) reached the target area so fast that the gain should be
// taken at once. The rules adapt to the instrument's noise and to the trade's
// horizon: each timeframe profile has its own policy, wider and slower as the
// horizon grows. They never loosen a stop.
//
// The rules read the open lifecycle record (fill price and side, initial stop,
// best excursion, samples); the journal records the price first and then asks
// evaluate_adaptive_exit on its record.
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace qv::rules {

struct StagnationLevel {
  double progress;
  double window_seconds;
  double radius_multiple;
};

struct RetraceLevel {
  double progress;
  double noise_multiple;
  double peak_fraction;
};

struct ExitPolicy {
  double minimum_progress;
  double failed_push_progress;
  double minimum_retrace_age;
  double minimum_failed_push_age;
  double sample_window_seconds;
  double stagnation_without_adverse_progress;
  double profit_lock_progress;
  double close_if_lock_illegal_progress;
  double risk_activation_r;
  double profit_lock_r;
  double close_if_lock_illegal_r;
  double profit_lock_r_fraction;
  double risk_retrace_noise_multiple;
  double risk_retrace_fraction;
  double peak_decay_seconds;
  double peak_decay_giveback_fraction;
  std::vector<StagnationLevel> stagnation_levels;  // highest threshold first
  std::vector<RetraceLevel> retrace_levels;        // highest threshold first
};

// The policy of a profile key; a key outside the table gets the "short" row.
const ExitPolicy& _exit_policy(const std::string& profile);

struct AdaptiveExitInput {
  std::string profile = {};    // the engine's profile; the record's own wins
  double current_price = 0.0;  // executable exit price
  double take_profit = 0.0;
  double atr = 0.0;  // mean of up to the last 14 true ranges of the profile frame
  double spread = 0.0;
  double tick_size = 0.0;
  std::vector<double> recent_ranges = {};             // the last true ranges (engines pass 10)
  std::optional<double> current_stop = std::nullopt;  // none or 0: no stop
  double minimum_stop_distance = 0.0;
  std::optional<double> net_profit = std::nullopt;  // floating profit
  double estimated_exit_cost = 0.0;
  double estimated_cost_price_distance = 0.0;
  std::optional<double> now = std::nullopt;  // none: the journal's clock
};

// Adaptive noise from the recent ranges, the ATR, spread, tick and target distance.
double _scalp_noise(const std::vector<double>& recent_ranges, double atr, double spread,
                    double tick_size, double target_distance);

struct FailedPush {
  double first_push, pullback, second_push, second_extension, rejection;
};
// The failed second push on favourable moves of the window (n >= 5), the last
// passing (first peak, pullback) pair winning. O(n log n): suffix tables give the
// second peak and the low after it, a min-tree the deepest passable pullback.
std::optional<FailedPush> _failed_scalp_continuation(const std::vector<double>& favorable,
                                                     double noise, double spread, double tick_size,
                                                     double target_distance);

struct PeakDecay {
  double peak, trough, recovery, late_recovery, giveback, required_giveback, seconds_since_peak;
};
// Peak decay on favourable moves and their times (at least 8 samples).
std::optional<PeakDecay> _profit_peak_decay(const std::vector<double>& favorable,
                                            const std::vector<double>& times, double noise,
                                            double minimum_peak, double minimum_seconds,
                                            double giveback_fraction);

// A LONG stop rounds down, a SHORT stop up, to a whole number of ticks.
double _snap_profit_stop(double price, const std::string& side, double tick_size);

// The AdaptiveExitSignal for the (already sampled) open record, or null.
Json evaluate_adaptive_exit(const Json& record, const AdaptiveExitInput& input, double now);

}  // namespace qv::rules
