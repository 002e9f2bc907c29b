/*
 * Decides whether a filled, profitable position should be closed or have its stop moved. The open
 * record and the quote are first reduced to one state: the move in the position's favour, its
 * share of the target distance, its multiple of the initial risk, a noise estimate and the recent
 * samples. Six rules then read that state in a fixed order, and the first to give a signal ends
 * the evaluation; a null result means no action. Thresholds come from a policy chosen by profile,
 * and most price limits scale with the noise, with tick and spread as lower bounds.
 */
#include "rules/adaptive_exit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::rules {

using foundation::finite_or;
using foundation::py_round;

namespace {

// One row per profile, wider and slower as the horizon grows.
const ExitPolicy kScalp{
    .minimum_progress = 30,
    .failed_push_progress = 50,
    .minimum_retrace_age = 15,
    .minimum_failed_push_age = 0,
    .sample_window_seconds = 150,
    .stagnation_without_adverse_progress = 50,
    .profit_lock_progress = 75,
    .close_if_lock_illegal_progress = 75,
    .risk_activation_r = 0.65,
    .profit_lock_r = 0.8,
    .close_if_lock_illegal_r = 1.0,
    .profit_lock_r_fraction = 0.12,
    .risk_retrace_noise_multiple = 1.0,
    .risk_retrace_fraction = 0.28,
    .peak_decay_seconds = 20,
    .peak_decay_giveback_fraction = 0.22,
    .stagnation_levels = {{90, 8, 1.8}, {75, 12, 1.4}, {50, 15, 1.0}, {30, 30, 0.7}},
    .retrace_levels = {{90, 0.8, 0.12}, {75, 1.0, 0.2}, {50, 1.2, 0.3}},
};
// Also serves profile names that are not recognised. In every profile the level tables must stay
// in falling order of progress, because the rules stop at the first level reached; with 50 listed
// before 90, the 90 row would never be used.
const ExitPolicy kShort{
    .minimum_progress = 50,
    .failed_push_progress = 75,
    .minimum_retrace_age = 45,
    .minimum_failed_push_age = 45,
    .sample_window_seconds = 240,
    .stagnation_without_adverse_progress = 90,
    .profit_lock_progress = 75,
    .close_if_lock_illegal_progress = 90,
    .risk_activation_r = 0.8,
    .profit_lock_r = 1.0,
    .close_if_lock_illegal_r = 1.25,
    .profit_lock_r_fraction = 0.15,
    .risk_retrace_noise_multiple = 1.6,
    .risk_retrace_fraction = 0.32,
    .peak_decay_seconds = 45,
    .peak_decay_giveback_fraction = 0.28,
    .stagnation_levels = {{90, 20, 2.5}, {75, 30, 2.0}, {50, 45, 1.5}},
    .retrace_levels = {{90, 1.2, 0.18}, {75, 1.6, 0.28}, {50, 2.0, 0.4}},
};
// The sample window has to cover the longest stagnation window, here 420 s against 150 s. Were it
// shorter than 0.9 of a level's window, that level could never gather enough history to fire.
const ExitPolicy kSwing{
    .minimum_progress = 50,
    .failed_push_progress = 75,
    .minimum_retrace_age = 120,
    .minimum_failed_push_age = 120,
    .sample_window_seconds = 420,
    .stagnation_without_adverse_progress = 90,
    .profit_lock_progress = 75,
    .close_if_lock_illegal_progress = 90,
    .risk_activation_r = 1.0,
    .profit_lock_r = 1.25,
    .close_if_lock_illegal_r = 1.5,
    .profit_lock_r_fraction = 0.18,
    .risk_retrace_noise_multiple = 2.0,
    .risk_retrace_fraction = 0.38,
    .peak_decay_seconds = 120,
    .peak_decay_giveback_fraction = 0.34,
    .stagnation_levels = {{90, 45, 3.0}, {75, 90, 2.5}, {50, 150, 2.0}},
    .retrace_levels = {{90, 1.6, 0.22}, {75, 2.0, 0.32}, {50, 2.5, 0.45}},
};
// Arming by risk matters most for distant targets: with a risk of 10 and a target distance of 40,
// a peak of 12.5 is 1.25 R and arms the rules at 31.25 % progress, below the 50 % that arming by
// target needs.
const ExitPolicy kPosition{
    .minimum_progress = 50,
    .failed_push_progress = 90,
    .minimum_retrace_age = 300,
    .minimum_failed_push_age = 300,
    .sample_window_seconds = 720,
    .stagnation_without_adverse_progress = 90,
    .profit_lock_progress = 75,
    .close_if_lock_illegal_progress = 90,
    .risk_activation_r = 1.25,
    .profit_lock_r = 1.5,
    .close_if_lock_illegal_r = 1.75,
    .profit_lock_r_fraction = 0.2,
    .risk_retrace_noise_multiple = 2.5,
    .risk_retrace_fraction = 0.42,
    .peak_decay_seconds = 300,
    .peak_decay_giveback_fraction = 0.38,
    .stagnation_levels = {{90, 120, 3.5}, {75, 240, 3.0}, {50, 360, 2.5}},
    .retrace_levels = {{90, 2.0, 0.25}, {75, 2.5, 0.36}, {50, 3.0, 0.5}},
};

// The timestamp is in seconds on the same clock as the `now` given to the evaluation, since the
// two are subtracted directly.
struct Sample {
  double timestamp;
  double price;
};

// Decimals of a tick (0.05 -> 2), so snapped prices carry no binary tail.
int tick_decimals(double tick) {
  for (int d = 0; d <= 10; ++d) {
    double scaled = tick * std::pow(10.0, d);
    if (std::fabs(scaled - std::nearbyint(scaled)) < 1e-9 * std::max(1.0, scaled)) return d;
  }
  return 10;
}

double pct(double value) { return py_round(value, 2); }
double r3(double value) { return py_round(value, 3); }

// Starts each signal with the three keys common to all rules; the caller adds its own measurements
// after them.
Json head(const char* action, const std::string& reason, const std::string& profile) {
  Json out = Json::object();
  out["action"] = action;
  out["reason"] = reason;
  out["profile"] = profile;
  return out;
}

}  // namespace

// Matching is exact, so the caller must pass the name in lower case. The reference is to a
// constant that lives as long as the program, which lets ExitState hold it.
const ExitPolicy& _exit_policy(const std::string& profile) {
  if (profile == "scalp") return kScalp;
  if (profile == "swing") return kSwing;
  if (profile == "position") return kPosition;
  return kShort;
}

// Estimates ordinary price movement as half of a low-ranking recent range, so a few wide bars do
// not inflate it. For ranges 2, 3, 4, 5, 6, 8 the third smallest is 4, giving 2.0. With tick 0.01,
// spread 0.1, target distance 40 and atr 5, the floor is 0.3 and the cap 2.25, so 2.0 stands.
double _scalp_noise(const std::vector<double>& recent_ranges, double atr, double spread,
                    double tick_size, double target_distance) {
  std::vector<double> values;
  for (double v : recent_ranges)
    if (std::isfinite(v) && v > 0) values.push_back(v);
  // The trim goes by position and must come before the sort; afterwards it would drop the smallest
  // ranges instead of the leading ones.
  if (values.size() > 10) values.erase(values.begin(), values.end() - 10);
  std::sort(values.begin(), values.end());
  double raw;
  // Six or more ranges use the third smallest, four or five the second smallest, and one to three
  // the middle one, the upper of two. With none, a quarter of the atr stands in.
  if (values.size() >= 4)
    raw = (values.size() >= 6 ? values[2] : values[1]) / 2.0;
  else if (!values.empty())
    raw = values[values.size() / 2] / 2.0;
  else
    raw = atr > 0 ? atr / 4.0 : 0.0;
  double floor = std::max({8.0 * tick_size, 3.0 * spread, 0.0025 * target_distance});
  // The cap is never below the floor, as std::clamp requires, so a small atr yields the floor.
  double cap = std::max(floor, 0.45 * atr);
  return std::clamp(raw, floor, cap);
}

// Looks for a first peak i, a pullback j, a second peak k and a fall after k, in moves ordered by
// time. Take moves 0, 20, 14, 19, 15 with noise 5, target distance 30 and negligible spread and
// tick: the pullback of 6 passes the 4 needed, 19 lies within 15 to 21.75, and the fall of 4
// passes the 2.5 needed. The result is first push 20, pullback 6, second push 19, extension -1 and
// rejection 4.
std::optional<FailedPush> _failed_scalp_continuation(const std::vector<double>& f, double noise,
                                                     double spread, double tick_size,
                                                     double target_distance) {
  const std::size_t n = f.size();
  // A shorter series cannot hold a leading sample, two peaks, the pullback between them and a
  // later sample; the check also keeps n - 4 at 1 or more below.
  if (n < 5) return std::nullopt;
  const double rebound = std::max({0.8 * noise, 2.0 * spread, 4.0 * tick_size});
  const double tolerance = std::max({0.35 * noise, spread, 2.0 * tick_size});
  const double rejection = std::max({0.5 * noise, 2.0 * spread, 4.0 * tick_size});
  const double minimum_test = std::max(noise, 0.04 * target_distance);
  // after_max[j]: index of the first largest value after j; low_after[k]: lowest value after k.
  std::vector<std::size_t> after_max(n, n);
  std::vector<double> low_after(n, 0.0);
  // Runs backwards so that each entry builds on the one after it; testing before the decrement
  // lets the unsigned index finish at 0 without wrapping.
  for (std::size_t j = n - 1; j-- > 0;) {
    std::size_t next = j + 1;
    std::size_t best = after_max[next];
    // The comparison includes equality, so of equal values the earlier index is kept, which leaves
    // more samples after the second peak.
    after_max[j] = (best == n || f[next] >= f[best]) ? next : best;
    // The entry next to the end starts from the last sample itself; taking the minimum with
    // low_after[n - 1], a placeholder 0, would give a false low.
    low_after[j] = (j + 1 == n - 1) ? f[n - 1] : std::min(f[j + 1], low_after[j + 1]);
  }
  // A pullback j can only pass with its second peak k = after_max[j] before the
  // last sample and a large enough rejection after it; neither depends on i.
  // Its second peak f[k] never rises as j grows (a suffix maximum), so for each
  // first peak the band test picks one contiguous run of j, found by binary
  // search, and a min-tree over the passable pullbacks finds the last j in that
  // run deep enough below f[i]. O(n log n) over the window instead of O(n^2).
  constexpr double kBlocked = std::numeric_limits<double>::infinity();
  // A power of two gives all leaves the same depth, so pullback j sits at size + j and a node's
  // children at 2 * node and 2 * node + 1.
  std::size_t size = 1;
  while (size < n) size <<= 1;
  std::vector<double> tree(2 * size, kBlocked);
  // j starts at 2 because the first peak is at index 1 or later, and ends at n - 3 to leave room
  // for a second peak and one sample after it.
  for (std::size_t j = 2; j + 3 <= n; ++j) {
    const std::size_t k = after_max[j];
    // A second peak on the last sample has no fall to measure yet. Such pullbacks keep the
    // infinite value, and the search can never take them as deep enough.
    if (k == n - 1 || f[k] - low_after[k] < rejection) continue;
    tree[size + j] = f[j];
  }
  for (std::size_t node = size - 1; node >= 1; --node) {
    tree[node] = std::min(tree[2 * node], tree[2 * node + 1]);
  }
  // The last j in [lo, hi] with first - f[j] >= rebound (the same expression as
  // the direct test, so rounding cannot change the answer).
  auto last_deep_pullback = [&](double first, std::size_t lo, std::size_t hi) -> std::optional<std::size_t> {
    std::optional<std::size_t> found;
    auto visit = [&](auto&& self, std::size_t node, std::size_t node_lo, std::size_t node_hi) -> void {
      // A node's minimum is the deepest pullback below it, so if even that one is too shallow the
      // whole subtree is skipped.
      if (found || node_hi < lo || node_lo > hi || first - tree[node] < rebound) return;
      if (node_lo == node_hi) {
        found = node_lo;
        return;
      }
      const std::size_t mid = (node_lo + node_hi) / 2;
      // The right half is searched first, which makes the first hit the latest pullback in the
      // range.
      self(self, 2 * node + 1, mid + 1, node_hi);
      self(self, 2 * node, node_lo, mid);
    };
    visit(visit, 1, 0, size - 1);
    return found;
  };
  auto second_peak = [&](std::size_t j) { return f[after_max[j]]; };
  // The last passing pair in (i, j) order wins, so search from the end backwards.
  for (std::size_t i = n - 4; i >= 1; --i) {
    // A first push counts only if it covered at least half of the target distance.
    if (f[i] >= target_distance / 2.0) {
      // [lo, hi]: the pullbacks whose second peak lies within the test band.
      std::size_t lo = i + 1, hi = n - 3;
      std::size_t a = lo, b = hi + 1;  // first j whose second peak is not too high
      while (a < b) {
        const std::size_t mid = (a + b) / 2;
        if (second_peak(mid) > f[i] + tolerance) a = mid + 1; else b = mid;
      }
      // Starts from a, so the run of usable pullbacks is a to c - 1, and a == c means that no
      // second peak fits the band.
      std::size_t c = a, d = hi + 1;  // first j whose second peak is too low
      while (c < d) {
        const std::size_t mid = (c + d) / 2;
        if (second_peak(mid) < f[i] - minimum_test) d = mid; else c = mid + 1;
      }
      if (a < c) {
        if (auto j = last_deep_pullback(f[i], a, c - 1)) {
          const std::size_t k = after_max[*j];
          const double second = f[k];
          return FailedPush{f[i], f[i] - f[*j], second, second - f[i], second - low_after[k]};
        }
      }
    }
    if (i == 1) break;
  }
  return std::nullopt;
}

// Requires, in time order, a peak, a trough, a lower recovery, a late recovery no better than that
// one within tolerance, and a current value well below both. With moves 5, 20, 12, 16, 15, 14, 13,
// 11, noise 4 and a giveback fraction of 0.28, the peak is 20, trough 12, recovery 16 and late
// recovery 15. The giveback of 9 passes the 5.6 required, and the last drop of 5 passes 2.6.
std::optional<PeakDecay> _profit_peak_decay(const std::vector<double>& f,
                                            const std::vector<double>& times, double noise,
                                            double minimum_peak, double minimum_seconds,
                                            double giveback_fraction) {
  const std::size_t n = f.size();
  if (n < 8 || times.size() != n) return std::nullopt;
  std::size_t p = std::max_element(f.begin(), f.end()) - f.begin();  // first occurrence
  double peak = f[p];
  // At least five samples after the peak are needed, so that the trough, both recoveries and the
  // current value can each have a sample of their own.
  if (peak < minimum_peak || n - 1 - p < 5) return std::nullopt;
  double seconds_since_peak = times[n - 1] - times[p];
  if (seconds_since_peak < minimum_seconds) return std::nullopt;
  std::vector<double> post(f.begin() + p + 1, f.end());
  const std::size_t m = post.size();
  // The last three samples are kept out of the trough search to leave one each for the recovery,
  // the late recovery and the current value.
  std::size_t t = std::min_element(post.begin(), post.end() - 3) - post.begin();
  if (t + 1 >= m - 2) return std::nullopt;  // nothing between the trough and the last two
  std::size_t r = std::max_element(post.begin() + t + 1, post.end() - 2) - post.begin();
  double trough = post[t];
  double recovery = post[r];
  // Starts after the recovery and stops before the current sample. The range cannot be empty,
  // since the recovery search already left out the last two samples.
  double late_recovery = *std::max_element(post.begin() + r + 1, post.end() - 1);
  double tolerance = std::max(0.35 * noise, 0.025 * peak);
  double current = post[m - 1];
  double giveback = peak - current;
  double required = std::max(1.25 * noise, peak * giveback_fraction);
  bool decay = peak - trough >= std::max(noise, 0.12 * peak) &&
               recovery - trough >= std::max(0.55 * noise, 0.06 * peak) &&
               recovery <= peak - tolerance && late_recovery <= recovery + tolerance &&
               giveback >= required &&
               std::max(recovery, late_recovery) - current >= std::max(0.65 * noise, 0.06 * peak);
  if (!decay) return std::nullopt;
  return PeakDecay{peak, trough, recovery, late_recovery, giveback, required, seconds_since_peak};
}

// Rounds to the side of the tick that locks slightly less profit and leaves more room to the
// market. With a tick of 0.05, 100.07 becomes 100.05 for a LONG and 100.10 for a SHORT. Without a
// usable tick, or with a price that is not finite, the price is returned unchanged.
double _snap_profit_stop(double price, const std::string& side, double tick_size) {
  if (!(tick_size > 0) || !std::isfinite(price)) return price;
  double units = price / tick_size;
  // The small offset keeps a price already on a tick from slipping by a whole tick through
  // division error.
  double whole = side == "LONG" ? std::floor(units + 1e-9) : std::ceil(units - 1e-9);
  return py_round(whole * tick_size, tick_decimals(tick_size));
}

namespace {

// What every rule reads: the open record and the quote reduced to the side's
// favourable move, the progress towards the target, R and the sample window.
struct ExitState {
  // Held by reference, so the input must outlive the state; evaluate_adaptive_exit uses the state
  // only within its own call.
  const AdaptiveExitInput& in;
  double now;
  std::string profile;
  const ExitPolicy& policy;
  bool scalp;
  double entry;
  std::string side;
  bool is_long;
  double target;
  // The favourable move and the peak are price distances, positive in the position's favour; the
  // two progress values are percentages of the target distance.
  double favourable, progress, peak, peak_progress;
  double risk, current_r, peak_r;
  bool armed_by_target, armed_by_risk;
  double noise;
  std::vector<Sample> window;
  // Both run parallel to the window: index i in each refers to the same sample.
  std::vector<double> moves, times;
  double age;

  double favourable_of(double price) const { return is_long ? price - entry : entry - price; }
};

// Steps 1 to 5: the state, or nullopt when the record is not filled, the target
// or side is unusable, or the position is not armed or not in profit.
std::optional<ExitState> exit_state(const Json& record, const AdaptiveExitInput& in, double now) {
  if (!record.is_object() || !record.contains("filled_timestamp")) return std::nullopt;
  // The record's own profile wins over the input's, and scalp is used when both are empty.
  // Lower-casing must precede the policy lookup and the scalp test, which compare exactly.
  std::string profile = foundation::to_trimmed_text(record.value("profile", Json("")));
  if (profile.empty()) profile = in.profile;
  if (profile.empty()) profile = "scalp";
  profile = foundation::to_lower(profile);
  const ExitPolicy& policy = _exit_policy(profile);
  const bool scalp = profile == "scalp";

  // 2. Entry, side and the target distance.
  double entry = finite_or(record.value("fill_price", Json()), 0.0);
  std::string side = foundation::ascii_upper(
      foundation::to_trimmed_text(record.value("filled_direction", Json(""))));
  double target = std::fabs(in.take_profit - entry);
  if (entry == 0 || !(target > 0) || !std::isfinite(target) || (side != "LONG" && side != "SHORT"))
    return std::nullopt;
  const bool is_long = side == "LONG";
  auto favourable_of = [&](double price) { return is_long ? price - entry : entry - price; };

  // 3. Progress, peak and R.
  double favourable = favourable_of(in.current_price);
  double progress = favourable / target * 100.0;
  // Without a recorded excursion, the current move serves as the peak.
  double peak = finite_or(record.value("maximum_favorable_excursion", Json()), 0.0);
  if (peak == 0) peak = favourable;
  double peak_progress = peak / target * 100.0;
  // Risk stays 0 when the initial stop is missing or zero. The R values are then 0 as well, and
  // the rules that depend on risk do not apply.
  double risk = 0.0;
  if (auto stop = foundation::read_finite(record.value("initial_stop_loss", Json())); stop && *stop)
    risk = std::fabs(entry - *stop);
  double current_r = risk > 0 ? favourable / risk : 0.0;
  double peak_r = risk > 0 ? peak / risk : 0.0;

  // 4. Arming.
  bool armed_by_target = peak_progress >= policy.minimum_progress;
  bool armed_by_risk = !scalp && risk > 0 && peak_r >= policy.risk_activation_r;
  if (!armed_by_target && !armed_by_risk) return std::nullopt;
  if (!(favourable > 0)) return std::nullopt;
  // A supplied net profit must exceed the estimated exit cost, with a negative cost counted as 0;
  // when no net profit is supplied, the price move alone decides.
  if (in.net_profit && !(*in.net_profit > std::max(0.0, in.estimated_exit_cost)))
    return std::nullopt;

  // 5. Noise, window and age.
  double noise = _scalp_noise(in.recent_ranges, in.atr, in.spread, in.tick_size, target);
  std::vector<Sample> window;
  // Presence is tested first because indexing a const Json object with an absent key is undefined
  // behaviour.
  if (const Json* samples = record.contains("samples") ? &record["samples"] : nullptr;
      samples && samples->is_array()) {
    for (const Json& s : *samples) {
      if (!s.is_object()) continue;
      auto ts = foundation::read_finite(s.value("timestamp", Json()));
      auto price = foundation::read_finite(s.value("price", Json()));
      // Samples keep the record's order, and the later rules read that order as time, so the
      // record must list them oldest first.
      if (ts && price && now - *ts <= policy.sample_window_seconds) window.push_back({*ts, *price});
    }
  }
  std::vector<double> moves, times;
  for (const Sample& s : window) {
    moves.push_back(favourable_of(s.price));
    times.push_back(s.timestamp);
  }
  // An unusable fill time falls back to now, giving an age of 0 and thereby holding back the rules
  // that ask for a minimum age.
  double age = now - finite_or(record.value("filled_timestamp", Json()), now);
  // The values are matched to the fields by position, so this list must follow the declaration
  // order; two neighbouring doubles swapped here would still compile.
  return ExitState{in,
                   now,
                   std::move(profile),
                   policy,
                   scalp,
                   entry,
                   std::move(side),
                   is_long,
                   target,
                   favourable,
                   progress,
                   peak,
                   peak_progress,
                   risk,
                   current_r,
                   peak_r,
                   armed_by_target,
                   armed_by_risk,
                   noise,
                   std::move(window),
                   std::move(moves),
                   std::move(times),
                   age};
}

// A scalp that reaches 90 % at once or jumps from below 70 % within 10 s.
Json rapid_target_capture(const ExitState& s) {
  if (s.scalp && s.progress >= 90 && s.age > 0) {
    // Dividing by at least one second keeps a fill only moments old from showing an inflated
    // velocity.
    double velocity = s.progress / std::max(s.age, 1.0);
    bool crossed = false;
    for (std::size_t i = 0; i + 1 < s.window.size(); ++i)
      if (s.now - s.window[i].timestamp <= 10 &&
          s.favourable_of(s.window[i].price) / s.target * 100 < 70)
        crossed = true;
    // A scalp at 92 % after 50 s moves at 1.84 % per second and is closed. After 62 s the same
    // progress needs an earlier sample from the last 10 s that was below 70 %.
    if ((s.age <= 60 && velocity >= 1.5) || crossed) {
      Json out = head("MARKET_CLOSE", "scalp_rapid_target_capture", s.profile);
      out["progress_pct"] = pct(s.progress);
      out["peak_progress_pct"] = pct(s.peak_progress);
      out["position_age_seconds"] = py_round(s.age, 2);
      out["target_progress_velocity_pct_per_second"] = py_round(velocity, 3);
      out["crossed_from_below_70_within_10s"] = crossed;
      out["adaptive_noise"] = s.noise;
      return out;
    }
  }
  return nullptr;
}

// A second push that fails to extend the first and is rejected.
Json failed_second_push(const ExitState& s) {
  // The gate uses the recorded peak, while the pattern itself is sought only among samples still
  // in the window, so a push older than the window cannot complete it.
  if (s.peak_progress >= s.policy.failed_push_progress &&
      s.age >= s.policy.minimum_failed_push_age) {
    if (auto push =
            _failed_scalp_continuation(s.moves, s.noise, s.in.spread, s.in.tick_size, s.target)) {
      Json out = head("MARKET_CLOSE", s.profile + "_failed_second_push", s.profile);
      out["progress_pct"] = pct(s.progress);
      out["peak_progress_pct"] = pct(s.peak_progress);
      out["adaptive_noise"] = s.noise;
      out["first_push"] = push->first_push;
      out["pullback"] = push->pullback;
      out["second_push"] = push->second_push;
      out["second_extension"] = push->second_extension;
      out["rejection_after_second_push"] = push->rejection;
      return out;
    }
  }
  return nullptr;
}

// Away from scalps: a peak given back in a falling sequence of recoveries.
Json profit_peak_decay(const ExitState& s) {
  if (!s.scalp) {
    // Infinity is replaced by the smaller limit among the ways the position is armed. With a
    // target distance of 40 at 50 % and a risk of 10 at 1.0 R, the limits are 20 and 10, so a
    // window peak of 10 is enough when both apply.
    double minimum_peak = INFINITY;
    if (s.armed_by_target) minimum_peak = s.target * s.policy.minimum_progress / 100.0;
    if (s.armed_by_risk) minimum_peak = std::min(minimum_peak, s.risk * s.policy.risk_activation_r);
    auto decay =
        _profit_peak_decay(s.moves, s.times, s.noise, minimum_peak, s.policy.peak_decay_seconds,
                           s.policy.peak_decay_giveback_fraction);
    if (decay && s.age >= s.policy.minimum_retrace_age) {
      Json out = head("MARKET_CLOSE", s.profile + "_profit_peak_decay", s.profile);
      out["progress_pct"] = pct(s.progress);
      out["peak_progress_pct"] = pct(s.peak_progress);
      out["current_r"] = r3(s.current_r);
      out["peak_r"] = r3(s.peak_r);
      out["adaptive_noise"] = s.noise;
      out["peak_favorable"] = decay->peak;
      out["pullback_trough"] = decay->trough;
      out["recovery_peak"] = decay->recovery;
      out["late_recovery"] = decay->late_recovery;
      out["giveback"] = decay->giveback;
      out["required_giveback"] = decay->required_giveback;
      out["seconds_since_peak"] = py_round(decay->seconds_since_peak, 2);
      return out;
    }
  }
  return nullptr;
}

// A retracement from the peak beyond the adaptive floor of its progress level.
Json profit_retracement(const ExitState& s) {
  double retrace = std::max(0.0, s.peak - s.favourable);
  // Stays empty when the peak has reached no level and the position is not armed by risk; the rule
  // then cannot fire, however large the retracement.
  std::optional<double> retrace_floor;
  for (const RetraceLevel& level : s.policy.retrace_levels) {
    if (s.peak_progress >= level.progress) {
      retrace_floor = std::max(s.noise * level.noise_multiple, s.peak * level.peak_fraction);
      break;
    }
  }
  if (s.armed_by_risk) {
    double by_risk = std::max(s.noise * s.policy.risk_retrace_noise_multiple,
                              s.peak * s.policy.risk_retrace_fraction);
    // The tighter limit wins. A swing with peak 32 of target 40, noise 3 and risk 10 gets 10.24
    // from the 75 % level and 12.16 by risk, so after 120 s it closes once the move is down to
    // 21.76 or less.
    retrace_floor = retrace_floor ? std::min(*retrace_floor, by_risk) : by_risk;
  }
  if (retrace_floor && s.age >= s.policy.minimum_retrace_age && retrace >= *retrace_floor) {
    Json out = head("MARKET_CLOSE", s.profile + "_profit_retracement", s.profile);
    out["progress_pct"] = pct(s.progress);
    out["peak_progress_pct"] = pct(s.peak_progress);
    out["maximum_favorable_excursion"] = s.peak;
    out["retrace"] = retrace;
    out["adaptive_retrace"] = *retrace_floor;
    out["adaptive_noise"] = s.noise;
    out["current_r"] = r3(s.current_r);
    out["peak_r"] = r3(s.peak_r);
    return out;
  }
  return nullptr;
}

// Progress that has stopped moving within the level's window.
Json target_progress_stagnation(const ExitState& s) {
  // A position armed by risk is lifted to the minimum progress, so it has a level to use even
  // while far from the target: a swing at 20 % is judged by its 50 % row, over 150 s.
  double management_progress =
      s.armed_by_risk ? std::max(s.progress, s.policy.minimum_progress) : s.progress;
  const StagnationLevel* level = nullptr;
  for (const StagnationLevel& candidate : s.policy.stagnation_levels) {
    if (management_progress >= candidate.progress) {
      level = &candidate;
      break;
    }
  }
  if (!level) return nullptr;
  double radius = s.noise * level->radius_multiple;
  std::vector<Sample> rows;
  for (const Sample& sample : s.window)
    if (s.now - sample.timestamp <= level->window_seconds) rows.push_back(sample);
  // The oldest sample must reach back over 0.9 of the window, 135 s of 150 for example; otherwise
  // a quiet few seconds after a gap would pass for stagnation.
  if (!rows.empty() && s.now - rows.front().timestamp >= 0.9 * level->window_seconds) {
    double high = rows.front().price, low = rows.front().price;
    for (const Sample& row : rows) {
      high = std::max(high, row.price);
      low = std::min(low, row.price);
    }
    double observed_range = high - low;
    // Splits the samples into an earlier and a later half: 5 rows give 0 to 1 and 2 to 4. A single
    // row serves as both halves, so neither is empty and the mean never divides by zero.
    std::size_t half = std::max<std::size_t>(1, rows.size() / 2);
    std::size_t later_start = half < rows.size() ? half : rows.size() - 1;
    auto best_and_mean = [&](std::size_t from, std::size_t to) {
      double best = -INFINITY, sum = 0;
      for (std::size_t i = from; i < to; ++i) {
        best = std::max(best, s.favourable_of(rows[i].price));
        sum += rows[i].price;
      }
      return std::pair<double, double>{best, sum / double(to - from)};
    };
    auto [early_best, early_mean] = best_and_mean(0, half);
    auto [later_best, later_mean] = best_and_mean(later_start, rows.size());
    // The best values are favourable moves, so one test serves both sides; a later best below the
    // earlier one also counts as no new extreme.
    bool no_new_extreme = later_best - early_best < std::max(0.25 * s.noise, 2.0 * s.in.tick_size);
    bool tilt;
    if (s.scalp) {
      tilt = s.is_long ? later_mean <= early_mean : later_mean >= early_mean;
    } else {
      double threshold = std::max(0.1 * s.noise, 2.0 * s.in.tick_size);
      // The means are raw prices, so the adverse direction depends on the side. Outside scalps the
      // drift must exceed a threshold, so that jitter between the halves does not count.
      tilt = s.is_long ? later_mean < early_mean - threshold : later_mean > early_mean + threshold;
    }
    // Scalps need no further evidence. Other profiles must either be close to the target or show
    // the adverse drift.
    bool confirmed = s.scalp || s.progress >= s.policy.stagnation_without_adverse_progress || tilt;
    if (observed_range <= 2.0 * radius && no_new_extreme && confirmed) {
      Json out = head("MARKET_CLOSE", s.profile + "_target_progress_stagnation", s.profile);
      out["progress_pct"] = pct(s.progress);
      out["peak_progress_pct"] = pct(s.peak_progress);
      out["window_seconds"] = level->window_seconds;
      out["observed_range"] = observed_range;
      out["adaptive_radius"] = radius;
      out["adaptive_noise"] = s.noise;
      out["adverse_micro_tilt"] = tilt;
      out["no_new_effective_extreme"] = no_new_extreme;
      return out;
    }
  }
  return nullptr;
}

// A stop moved to lock part of the progress, or a close when no legal room is left.
Json profit_lock(const ExitState& s) {
  bool r_lock = !s.scalp && s.risk > 0 && s.current_r >= s.policy.profit_lock_r;
  if (s.progress >= s.policy.profit_lock_progress || r_lock) {
    // The locked distance must at least cover trading costs and a little noise, so that a stop
    // placed near the entry does not merely give the gain back.
    double cost_buffer = std::max({3.0 * s.in.spread, 8.0 * s.in.tick_size, 0.25 * s.noise,
                                   1.5 * s.in.estimated_cost_price_distance});
    // The share locked rises with progress: at 85 % of a target distance of 40, 0.4 of it locks
    // 16, which puts the stop of a LONG from 100 at 116.
    double fraction = s.progress >= 95 ? 0.6 : s.progress >= 80 ? 0.4 : 0.075;
    double structural = s.target * fraction;
    // A lock earned through R alone is kept small while the target is still far. A swing at 40 %
    // of a target of 40 with risk 10 locks min(3, 1.8) = 1.8 before the cost buffer is applied.
    if (r_lock && s.progress < s.policy.profit_lock_progress)
      structural = std::min(structural, s.risk * s.policy.profit_lock_r_fraction);
    double locked = std::max(cost_buffer, structural);
    double proposed =
        _snap_profit_stop(s.is_long ? s.entry + locked : s.entry - locked, s.side, s.in.tick_size);
    double room = std::max({s.in.minimum_stop_distance, 2.0 * s.in.spread, 4.0 * s.in.tick_size});
    // Measured after snapping to the tick, so the distance tested is that of the price actually
    // proposed.
    bool legal =
        s.is_long ? s.in.current_price - proposed >= room : proposed - s.in.current_price >= room;
    double current_stop = s.in.current_stop.value_or(0.0);
    // A missing stop counts as 0, meaning none is set. Otherwise the new stop must beat it by more
    // than one tick, which avoids repeated moves of no consequence and never loosens the stop.
    bool improves = current_stop == 0 || (s.is_long ? proposed > current_stop + s.in.tick_size
                                                    : proposed < current_stop - s.in.tick_size);
    if (legal && improves) {
      // The reason carries whole percent, cut and not rounded, and held at 99: 85.7 gives 85 and
      // 120 gives 99.
      int n = std::min(99, static_cast<int>(std::trunc(s.progress)));
      Json out = head("MOVE_STOP", s.profile + "_profit_lock_" + std::to_string(n), s.profile);
      out["new_stop_price"] = proposed;
      out["progress_pct"] = pct(s.progress);
      out["peak_progress_pct"] = pct(s.peak_progress);
      out["locked_distance"] = locked;
      out["profit_lock_fraction"] = fraction;
      out["current_r"] = r3(s.current_r);
      out["peak_r"] = r3(s.peak_r);
      out["adaptive_noise"] = s.noise;
      return out;
    }
    // Reached with a better stop only when the market is too near for it. Below the closing
    // thresholds nothing is done, and the next evaluation may find more room.
    if (improves && (s.progress >= s.policy.close_if_lock_illegal_progress ||
                     (r_lock && s.current_r >= s.policy.close_if_lock_illegal_r))) {
      Json out = head("MARKET_CLOSE", s.profile + "_profit_lock_no_legal_room", s.profile);
      out["progress_pct"] = pct(s.progress);
      out["peak_progress_pct"] = pct(s.peak_progress);
      out["proposed_stop_price"] = proposed;
      out["minimum_stop_room"] = room;
      out["adaptive_noise"] = s.noise;
      return out;
    }
  }
  return nullptr;
}

}  // namespace

Json evaluate_adaptive_exit(const Json& record, const AdaptiveExitInput& in, double now) {
  const std::optional<ExitState> state = exit_state(record, in, now);
  if (!state) return nullptr;
  // The rules in order of urgency; the first that fires decides.
  for (Json (*rule)(const ExitState&) :
       {rapid_target_capture, failed_second_push, profit_peak_decay, profit_retracement,
        target_progress_stagnation, profit_lock}) {
    // Every rule returns null when it does not apply. The stop move stands last, so it is
    // considered only after no earlier rule has asked for a close.
    Json signal = rule(*state);
    if (!signal.is_null()) return signal;
  }
  return nullptr;
}

}  // namespace qv::rules
