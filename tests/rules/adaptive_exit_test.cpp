#include "rules/adaptive_exit.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "rules/trade_lifecycle.h"
#include "support/temp_dir.h"

namespace qv::rules {
namespace {

constexpr double kNow = 1767225600.0;  // 2026-01-01 00:00:00 UTC
constexpr double kEntry = 2000.0;

// One open LONG record, target 10 above the fill; samples are (seconds ago,
// favourable move). Ranges of 1.0 and an ATR of 2.0 give a noise of 0.5.
struct Trade {
  std::string profile = "short";
  double stop = 0.0;  // 0: no initial stop
  double age = 1000.0;
  std::vector<std::pair<double, double>> samples;
  double mfe = -1.0;  // below 0: the best sampled move
  double take_profit = kEntry + 10.0;
  double current = 0.0;  // favourable move now
  std::optional<double> current_stop = std::nullopt;
  double minimum_stop_distance = 0.0;
  std::optional<double> net_profit = std::nullopt;
  double exit_cost = 0.0;
};

Json evaluate(const Trade& t) {
  Json record = {{"profile", t.profile},
                 {"fill_price", kEntry},
                 {"filled_direction", "LONG"},
                 {"initial_stop_loss", t.stop},
                 {"filled_timestamp", kNow - t.age}};
  double best = 0.0;
  Json samples = Json::array();
  for (auto [ago, move] : t.samples) {
    samples.push_back({{"timestamp", kNow - ago}, {"price", kEntry + move}});
    best = std::max(best, move);
  }
  record["samples"] = samples;
  record["maximum_favorable_excursion"] = t.mfe >= 0 ? t.mfe : best;
  AdaptiveExitInput in;
  in.current_price = kEntry + t.current;
  in.take_profit = t.take_profit;
  in.atr = 2.0;
  in.spread = 0.02;
  in.tick_size = 0.01;
  in.recent_ranges = std::vector<double>(10, 1.0);
  in.current_stop = t.current_stop;
  in.minimum_stop_distance = t.minimum_stop_distance;
  in.net_profit = t.net_profit;
  in.estimated_exit_cost = t.exit_cost;
  return evaluate_adaptive_exit(record, in, kNow);
}

std::string reason(const Json& signal) {
  return signal.is_null() ? "" : signal["reason"].get<std::string>();
}

// Moves spaced evenly, the last one now.
std::vector<std::pair<double, double>> series(const std::vector<double>& moves, double spacing) {
  std::vector<std::pair<double, double>> out;
  for (std::size_t i = 0; i < moves.size(); ++i)
    out.push_back({double(moves.size() - 1 - i) * spacing, moves[i]});
  return out;
}

// A flat series over the last 150 s, every 2 s.
std::vector<std::pair<double, double>> flat(double move) {
  return series(std::vector<double>(76, move), 2.0);
}

TEST(AdaptiveExit, PolicyTableAndUnknownProfiles) {
  EXPECT_EQ(_exit_policy("scalp").minimum_progress, 30);
  EXPECT_EQ(_exit_policy("position").failed_push_progress, 90);
  EXPECT_EQ(_exit_policy("swing").sample_window_seconds, 420);
  EXPECT_EQ(_exit_policy("scalp").stagnation_levels.size(), 4u);
  EXPECT_EQ(_exit_policy("position").retrace_levels[2].peak_fraction, 0.5);
  EXPECT_EQ(&_exit_policy("weekly"), &_exit_policy("short"));
  // An unknown key is managed with the short row and keeps its name.
  Trade t{.profile = "weekly", .samples = {{0, 8.2}}, .take_profit = kEntry + 10, .current = 8.2};
  EXPECT_EQ(reason(evaluate(t)), "weekly_profit_lock_82");
}

TEST(AdaptiveExit, Noise) {
  EXPECT_DOUBLE_EQ(_scalp_noise(std::vector<double>(10, 1.0), 2.0, 0.02, 0.01, 10), 0.5);
  // Six or more: half the third smallest; four or five: half the second smallest.
  EXPECT_DOUBLE_EQ(_scalp_noise({0.2, 0.4, 0.6, 0.8, 1.0, 1.2}, 10, 0, 0, 10), 0.3);
  EXPECT_DOUBLE_EQ(_scalp_noise({0.2, 0.4, 0.6, 0.8}, 10, 0, 0, 10), 0.2);
  EXPECT_DOUBLE_EQ(_scalp_noise({0.2, 0.6, 0.4}, 10, 0, 0, 10), 0.2);
  // No usable range: a quarter of the ATR, within the floor and cap.
  EXPECT_DOUBLE_EQ(_scalp_noise({NAN, -1, 0}, 2.0, 0, 0, 10), 0.5);
  EXPECT_DOUBLE_EQ(_scalp_noise({}, 2.0, 1.0, 0, 10), 3.0);   // floor of 3 spreads
  EXPECT_DOUBLE_EQ(_scalp_noise({100}, 2.0, 0, 0, 10), 0.9);  // cap of 0.45 ATR
  // Only the last ten count.
  std::vector<double> many(10, 1.0);
  many.insert(many.begin(), {0.01, 0.01, 0.01});
  EXPECT_DOUBLE_EQ(_scalp_noise(many, 2.0, 0, 0, 10), 0.5);
}

TEST(AdaptiveExit, SnapProfitStop) {
  EXPECT_DOUBLE_EQ(_snap_profit_stop(2003.37, "LONG", 0.05), 2003.35);
  EXPECT_DOUBLE_EQ(_snap_profit_stop(2003.37, "SHORT", 0.05), 2003.40);
  EXPECT_DOUBLE_EQ(_snap_profit_stop(2003.35, "LONG", 0.05), 2003.35);
  EXPECT_DOUBLE_EQ(_snap_profit_stop(2003.37, "LONG", 0.0), 2003.37);
}

TEST(AdaptiveExit, RapidTargetCaptureScalpOnly) {
  // 92 % in 30 s: 3.067 % per second.
  Trade fast{.profile = "scalp", .age = 30, .samples = {{0, 9.2}}, .current = 9.2};
  Json signal = evaluate(fast);
  ASSERT_EQ(reason(signal), "scalp_rapid_target_capture");
  EXPECT_EQ(signal["action"], "MARKET_CLOSE");
  EXPECT_EQ(signal["target_progress_velocity_pct_per_second"], 3.067);
  EXPECT_EQ(signal["position_age_seconds"], 30.0);
  EXPECT_EQ(signal["crossed_from_below_70_within_10s"], false);
  // An old position that jumped from below 70 % within 10 s.
  Trade jump{.profile = "scalp", .age = 600, .samples = {{6, 6.5}, {0, 9.2}}, .current = 9.2};
  Json crossed = evaluate(jump);
  ASSERT_EQ(reason(crossed), "scalp_rapid_target_capture");
  EXPECT_EQ(crossed["crossed_from_below_70_within_10s"], true);
  // Slow and steady is not a capture; the same for other profiles.
  Trade slow = jump;
  slow.samples = {{30, 6.5}, {0, 9.2}};
  EXPECT_NE(reason(evaluate(slow)), "scalp_rapid_target_capture");
  fast.profile = "short";
  EXPECT_NE(reason(evaluate(fast)), "scalp_rapid_target_capture");
}

TEST(AdaptiveExit, FailedSecondPushPerProfile) {
  // First push 9.2, pullback to 8.0, second push 9.1, rejected to 8.5.
  const std::vector<double> moves = {2.0, 9.2, 8.0, 9.1, 8.5, 8.6};
  for (const char* profile : {"scalp", "short", "swing", "position"}) {
    Trade t{.profile = profile, .samples = series(moves, 2.0), .current = 8.6};
    Json signal = evaluate(t);
    ASSERT_EQ(reason(signal), std::string(profile) + "_failed_second_push") << profile;
    EXPECT_NEAR(signal["first_push"].get<double>(), 9.2, 1e-9);
    EXPECT_NEAR(signal["pullback"].get<double>(), 1.2, 1e-9);
    EXPECT_NEAR(signal["second_push"].get<double>(), 9.1, 1e-9);
    EXPECT_NEAR(signal["second_extension"].get<double>(), -0.1, 1e-9);
    EXPECT_NEAR(signal["rejection_after_second_push"].get<double>(), 0.6, 1e-9);
    EXPECT_EQ(signal["progress_pct"], 86.0);
    EXPECT_EQ(signal["peak_progress_pct"], 92.0);
  }
  // Too young for the position profile's 300 s.
  Trade young{.profile = "position", .age = 200, .samples = series(moves, 2.0), .current = 8.6};
  EXPECT_NE(reason(evaluate(young)), "position_failed_second_push");
  // A second push that falls short of the first by more than the test distance.
  EXPECT_FALSE(_failed_scalp_continuation({2.0, 9.2, 8.0, 8.6, 8.0, 8.1}, 0.5, 0.02, 0.01, 10));
  // A second push that is the newest sample is still running.
  EXPECT_FALSE(_failed_scalp_continuation({2.0, 9.2, 8.0, 8.5, 8.4, 9.1}, 0.5, 0.02, 0.01, 10));
  EXPECT_FALSE(_failed_scalp_continuation({9.2, 8.0, 9.1, 8.5}, 0.5, 0.02, 0.01, 10));
}

TEST(AdaptiveExit, FailedPushLastPassingPairWins) {
  // Two qualifying first peaks: the later one (index 3) is reported.
  auto push =
      _failed_scalp_continuation({1, 9.0, 7.0, 9.5, 8.0, 9.4, 8.0, 8.2}, 0.5, 0.02, 0.01, 10);
  ASSERT_TRUE(push);
  EXPECT_DOUBLE_EQ(push->first_push, 9.5);
  EXPECT_DOUBLE_EQ(push->second_push, 9.4);
  EXPECT_DOUBLE_EQ(push->pullback, 1.5);
}

// The search written out directly, pair by pair, as the rule states it.
std::optional<FailedPush> failed_push_by_pairs(const std::vector<double>& f, double noise,
                                               double spread, double tick, double target) {
  const std::size_t n = f.size();
  if (n < 5) return std::nullopt;
  const double rebound = std::max({0.8 * noise, 2.0 * spread, 4.0 * tick});
  const double tolerance = std::max({0.35 * noise, spread, 2.0 * tick});
  const double rejection = std::max({0.5 * noise, 2.0 * spread, 4.0 * tick});
  const double minimum_test = std::max(noise, 0.04 * target);
  std::optional<FailedPush> result;
  for (std::size_t i = 1; i + 4 <= n; ++i) {
    if (f[i] < target / 2.0) continue;
    for (std::size_t j = i + 1; j + 3 <= n; ++j) {
      if (f[i] - f[j] < rebound) continue;
      const std::size_t k = std::max_element(f.begin() + j + 1, f.end()) - f.begin();
      if (k == n - 1) continue;
      const double second = f[k];
      if (second < f[i] - minimum_test || second > f[i] + tolerance) continue;
      const double low = *std::min_element(f.begin() + k + 1, f.end());
      if (second - low < rejection) continue;
      result = FailedPush{f[i], f[i] - f[j], second, second - f[i], second - low};
    }
  }
  return result;
}

TEST(AdaptiveExit, FailedPushMatchesThePairByPairSearch) {
  std::mt19937 rng(314159);
  std::uniform_real_distribution<double> step(-1.2, 1.2);
  int found = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = 5 + round % 60;
    std::vector<double> f{0.0};
    for (std::size_t i = 1; i < n; ++i) {
      // Coarse steps make ties and exact band edges common.
      f.push_back(std::clamp(f.back() + std::round(step(rng) * 4) / 4, -2.0, 12.0));
    }
    const auto fast = _failed_scalp_continuation(f, 0.5, 0.02, 0.01, 10);
    const auto slow = failed_push_by_pairs(f, 0.5, 0.02, 0.01, 10);
    ASSERT_EQ(fast.has_value(), slow.has_value()) << round;
    if (fast) {
      ++found;
      EXPECT_EQ(fast->first_push, slow->first_push) << round;
      EXPECT_EQ(fast->pullback, slow->pullback) << round;
      EXPECT_EQ(fast->second_push, slow->second_push) << round;
      EXPECT_EQ(fast->rejection, slow->rejection) << round;
    }
  }
  EXPECT_GT(found, 100);  // the paths exercise the rule, not only its refusals
}

TEST(AdaptiveExit, ProfitPeakDecayPerProfile) {
  // Peak 6.0, trough 4.0, recovery 5.0, then a slide to 3.6.
  const std::vector<double> moves = {3.0, 6.0, 4.5, 4.0, 5.0, 4.6, 4.4, 4.2, 3.6};
  for (const char* profile : {"short", "swing", "position"}) {
    double spacing = _exit_policy(profile).sample_window_seconds / 10.0;
    Trade t{.profile = profile, .samples = series(moves, spacing), .current = 3.6};
    Json signal = evaluate(t);
    ASSERT_EQ(reason(signal), std::string(profile) + "_profit_peak_decay") << profile;
    EXPECT_NEAR(signal["pullback_trough"].get<double>(), 4.0, 1e-9);
    EXPECT_NEAR(signal["recovery_peak"].get<double>(), 5.0, 1e-9);
    EXPECT_NEAR(signal["late_recovery"].get<double>(), 4.6, 1e-9);
    EXPECT_NEAR(signal["giveback"].get<double>(), 2.4, 1e-9);
    EXPECT_EQ(signal["seconds_since_peak"], 7 * spacing);
  }
  // The scalp profile has no peak decay: the same path is a retracement there.
  Trade scalp{.profile = "scalp", .samples = series(moves, 15.0), .current = 3.6};
  EXPECT_EQ(reason(evaluate(scalp)), "scalp_profit_retracement");
  // Fewer than eight samples: no decay.
  EXPECT_FALSE(
      _profit_peak_decay({6, 4.5, 4, 5, 4.6, 4.4, 3.6}, {0, 1, 2, 3, 4, 5, 6}, 0.5, 5, 0, 0.28));
  // Too soon after the peak.
  std::vector<double> times = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(_profit_peak_decay(moves, times, 0.5, 5, 45, 0.28));
  EXPECT_TRUE(_profit_peak_decay(moves, times, 0.5, 5, 7, 0.28));
}

TEST(AdaptiveExit, RetracementFloors) {
  struct Case {
    const char* profile;
    double stop;
    double current;
    double age;
    bool fires;
  };
  // Peak 6.0 of 10 (60 %), noise 0.5.
  const Case cases[] = {
      {"short", 0, 4.5, 100, false},    // retrace 1.5 below the floor 2.4
      {"short", 0, 3.6, 100, true},     // retrace 2.4
      {"short", 0, 3.6, 30, false},     // younger than 45 s
      {"short", 1995, 4.0, 100, true},  // armed by risk: floor min(2.4, 1.92)
      {"short", 0, 4.0, 100, false},    // the same move without the risk floor
      {"scalp", 0, 4.25, 100, false},   // floor 1.8
      {"scalp", 0, 4.19, 100, true},   {"swing", 0, 3.4, 150, false},     // floor 2.7
      {"swing", 0, 3.3, 150, true},    {"position", 0, 3.1, 400, false},  // floor 3.0
      {"position", 0, 3.0, 400, true},
  };
  for (const Case& c : cases) {
    Trade t{.profile = c.profile,
            .stop = c.stop,
            .age = c.age,
            .samples = {{20, 6.0}, {0, c.current}},
            .current = c.current};
    Json signal = evaluate(t);
    EXPECT_EQ(reason(signal) == std::string(c.profile) + "_profit_retracement", c.fires)
        << c.profile << " " << c.current << " " << signal.dump();
  }
  Trade t{.profile = "short", .age = 100, .samples = {{20, 6.0}, {0, 3.6}}, .current = 3.6};
  Json signal = evaluate(t);
  EXPECT_NEAR(signal["adaptive_retrace"].get<double>(), 2.4, 1e-9);
  EXPECT_EQ(signal["maximum_favorable_excursion"], 6.0);
}

TEST(AdaptiveExit, StagnationPerProfile) {
  for (const char* profile : {"scalp", "short", "swing", "position"}) {
    Trade t{.profile = profile, .samples = flat(9.2), .current = 9.2};
    Json signal = evaluate(t);
    ASSERT_EQ(reason(signal), std::string(profile) + "_target_progress_stagnation") << profile;
    EXPECT_EQ(signal["no_new_effective_extreme"], true);
    EXPECT_EQ(signal["window_seconds"], _exit_policy(profile).stagnation_levels[0].window_seconds);
  }
  // Below 90 % a non-scalp profile needs the price to lean against it.
  Trade level{.profile = "short", .samples = flat(6.0), .current = 6.0};
  EXPECT_TRUE(evaluate(level).is_null());
  std::vector<std::pair<double, double>> leaning;
  for (int ago = 148; ago >= 0; ago -= 2) leaning.push_back({double(ago), ago > 22 ? 6.1 : 5.9});
  Trade tilted{.profile = "short", .samples = leaning, .current = 5.9};
  Json signal = evaluate(tilted);
  ASSERT_EQ(reason(signal), "short_target_progress_stagnation");
  EXPECT_EQ(signal["adverse_micro_tilt"], true);
  // The engine was paused: no samples in the window, so no stagnation (the lock follows).
  Trade paused{.profile = "short", .samples = {{200, 9.2}, {0, 9.2}}, .current = 9.2};
  EXPECT_EQ(reason(evaluate(paused)), "short_profit_lock_92");
  // A new extreme in the later half is progress, not stagnation.
  std::vector<std::pair<double, double>> rising;
  for (int ago = 30; ago >= 0; ago -= 2) rising.push_back({double(ago), 9.0 + (30 - ago) * 0.02});
  Trade moving{.profile = "short", .samples = rising, .current = 9.6};
  EXPECT_NE(reason(evaluate(moving)), "short_target_progress_stagnation");
}

TEST(AdaptiveExit, ProfitLockPerProfile) {
  struct Case {
    const char* profile;
    double current;  // of a target distance of 20
    double fraction;
    double stop;
    const char* reason;
  };
  const Case cases[] = {
      {"swing", 16.4, 0.4, 2008.0, "swing_profit_lock_82"},
      {"scalp", 16.0, 0.4, 2008.0, "scalp_profit_lock_80"},
      {"short", 15.2, 0.075, 2001.5, "short_profit_lock_76"},
      {"position", 19.2, 0.6, 2012.0, "position_profit_lock_96"},
  };
  for (const Case& c : cases) {
    Trade t{.profile = c.profile,
            .samples = {{0, c.current}},
            .take_profit = kEntry + 20,
            .current = c.current};
    Json signal = evaluate(t);
    ASSERT_EQ(signal["action"], "MOVE_STOP") << c.profile << signal.dump();
    EXPECT_EQ(signal["profit_lock_fraction"], c.fraction);
    EXPECT_DOUBLE_EQ(signal["new_stop_price"].get<double>(), c.stop);
    EXPECT_EQ(reason(signal), c.reason);
  }
  // The stop already stands there: no move, and nothing else.
  Trade there{.profile = "swing",
              .samples = {{0, 16.4}},
              .take_profit = kEntry + 20,
              .current = 16.4,
              .current_stop = 2008.0};
  EXPECT_TRUE(evaluate(there).is_null());
  // One tick better is not an improvement; two ticks are.
  there.current_stop = 2007.99;
  EXPECT_TRUE(evaluate(there).is_null());
  there.current_stop = 2007.98;
  EXPECT_EQ(evaluate(there)["action"], "MOVE_STOP");
}

TEST(AdaptiveExit, ProfitLockByRiskAndWithoutRoom) {
  // 30 % of a target of 20 but 1.2 R of a 5.0 risk: the R-lock, capped at 0.15 R.
  Trade r_lock{.profile = "short",
               .stop = 1995,
               .samples = {{0, 6.0}},
               .take_profit = kEntry + 20,
               .current = 6.0};
  Json signal = evaluate(r_lock);
  ASSERT_EQ(reason(signal), "short_profit_lock_30");
  EXPECT_DOUBLE_EQ(signal["new_stop_price"].get<double>(), 2000.75);
  EXPECT_EQ(signal["current_r"], 1.2);
  // The scalp profile has no R-lock.
  r_lock.profile = "scalp";
  EXPECT_TRUE(evaluate(r_lock).is_null());
  // The lock cannot be placed: at 96 % the position closes, at 85 % it waits.
  Trade no_room{
      .profile = "short", .samples = {{0, 9.6}}, .current = 9.6, .minimum_stop_distance = 5.0};
  signal = evaluate(no_room);
  ASSERT_EQ(reason(signal), "short_profit_lock_no_legal_room");
  EXPECT_DOUBLE_EQ(signal["proposed_stop_price"].get<double>(), 2006.0);
  EXPECT_EQ(signal["minimum_stop_room"], 5.0);
  no_room.samples = {{0, 8.5}};
  no_room.current = 8.5;
  EXPECT_TRUE(evaluate(no_room).is_null());
}

TEST(AdaptiveExit, NothingDue) {
  // Floating profit not above the exit cost: no signal however far it went.
  Trade costly{.profile = "short",
               .samples = {{0, 9.6}},
               .current = 9.6,
               .net_profit = 3.0,
               .exit_cost = 3.0};
  EXPECT_TRUE(evaluate(costly).is_null());
  costly.net_profit = 3.5;
  EXPECT_FALSE(evaluate(costly).is_null());
  // A scalp that peaked at 25 % arms nothing, even when it gives the gain back.
  Trade small{.profile = "scalp", .samples = {{60, 2.5}, {0, 0.1}}, .current = 0.1};
  EXPECT_TRUE(evaluate(small).is_null());
  // Armed but under water.
  Trade losing{.profile = "short", .samples = {{60, 6.0}, {0, -0.5}}, .current = -0.5};
  EXPECT_TRUE(evaluate(losing).is_null());
  // No fill, or no target distance.
  EXPECT_TRUE(evaluate_adaptive_exit(Json{{"profile", "short"}}, {}, kNow).is_null());
  Trade flat_target{.samples = {{0, 9.0}}, .take_profit = kEntry, .current = 9.0};
  EXPECT_TRUE(evaluate(flat_target).is_null());
}

TEST(AdaptiveExit, ThroughTheJournalSamplesFirst) {
  testing::TempDir dir;
  foundation::ManualClock clock(kNow);
  TradeLifecycleJournal journal(dir / "data", dir / "logs", clock);
  AdaptiveExitInput in{.profile = "short",
                       .current_price = 2009.2,
                       .take_profit = 2010.0,
                       .atr = 2.0,
                       .spread = 0.02,
                       .tick_size = 0.01};
  EXPECT_TRUE(journal.adaptive_exit_signal(in).is_null());  // nothing open
  journal.begin({.venue = "mt5",
                 .symbol = "XAUUSD",
                 .profile = "scalp",
                 .ai1 = {{"first_leg_direction", "LONG"}},
                 .decision_price = 2000.0,
                 .planned_side = "long",
                 .entry_type = "market",
                 .requested_entry = 2000.0,
                 .stop_loss = 1995.0,
                 .take_profit = 2010.0});
  EXPECT_TRUE(journal.adaptive_exit_signal(in).is_null());  // not filled
  journal.filled({.side = "LONG", .fill_price = 2000.0});
  clock.advance(30);
  // The record's own profile (scalp) wins over the engine's.
  Json signal = journal.adaptive_exit_signal(in);
  EXPECT_EQ(reason(signal), "scalp_rapid_target_capture");
  EXPECT_EQ(signal["target_progress_velocity_pct_per_second"], 3.067);
  Json active = journal.active();
  EXPECT_EQ(active["samples"].size(), 2u);
  EXPECT_NEAR(active["maximum_favorable_excursion"].get<double>(), 9.2, 1e-9);
}

}  // namespace
}  // namespace qv::rules
