/*
 * Pins the frequency rules to fixed inputs and exact results, from the text of a mode to the
 * feedback given after a day's trading. Mode spellings are normalised and turned into policy
 * tables, a profile has its quotas removed, and a log of fill events becomes a review with counts,
 * averages, a projection and a status. That review then limits which feedback is accepted and
 * supplies the daily reference. Times are fixed in Beijing time, with a trading day that runs from
 * 06:00 to 06:00, and the tests share no state.
 */
#include "rules/frequency.h"

#include <gtest/gtest.h>

#include "support/json_keys.h"

#include "foundation/clock.h"

namespace qv::rules {
namespace {

// The parse result is dereferenced directly, so the text must be a valid time. The Beijing offset
// is passed along for text that carries none of its own.
double beijing(const char* text) {
  return *foundation::parse_iso_time(text, foundation::kBeijingOffsetSeconds);
}

Json fill(const char* time, const char* event = events::ENTRY_FILLED) {
  return Json{{"time_beijing", time}, {"event", event}};
}

// One value goes through both normalisers because they accept different words: "持续" is continuous
// for martingale but falls back to medium for trade, and "every_analysis" does the reverse. Null
// and unknown words such as "fast" give medium in both.
TEST(Frequency, ModeSpellings) {
  struct Case {
    Json value;
    const char* trade;
    const char* martingale;
  };
  const Case cases[] = {
      {"持续", "medium", "continuous"},      {" NORMAL ", "medium", "medium"},
      {"每次分析完必下单", "every_analysis", "medium"}, {"fast", "medium", "medium"},
      {"低频", "low", "low"},                {"High", "high", "high"},
      {nullptr, "medium", "medium"},         {"持续运行", "medium", "continuous"},
      {"every_analysis", "every_analysis", "medium"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_trade_frequency(c.value), c.trade) << c.value.dump();
    EXPECT_EQ(normalize_martingale_frequency(c.value), c.martingale) << c.value.dump();
  }
}

// The quality floor depends on mode and profile together: low gives 80 for position and 64 for
// short, while high with swing gives 0.
TEST(Frequency, TraderPolicyTable) {
  Json high = trade_frequency_policy("high", "swing");
  EXPECT_EQ(high["maximum_entries_per_hour"], 10);
  EXPECT_EQ(high["wait_review_multiplier"], 0.5);
  EXPECT_EQ(high["target_trades_per_day"], "2-7");
  EXPECT_EQ(high["quality_floor"], 0);
  EXPECT_EQ(high["must_plan_each_valid_analysis"], false);
  Json low = trade_frequency_policy("低频", "position");
  EXPECT_EQ(low["quality_floor"], 80);
  EXPECT_EQ(low["target_trades_per_day"], "0-1");
  EXPECT_EQ(trade_frequency_policy("low", "")["quality_floor"], 64);  // missing profile: short
  // An unknown profile name is not treated like an empty one: "weekly" gets floor 0 and an empty
  // target range, where "" gets the short profile's 64.
  EXPECT_EQ(trade_frequency_policy("low", "weekly")["quality_floor"], 0);
  EXPECT_EQ(trade_frequency_policy("low", "weekly")["target_trades_per_day"], "");
  Json every = trade_frequency_policy("every_analysis", "scalp");
  EXPECT_EQ(every["must_plan_each_valid_analysis"], true);
  EXPECT_EQ(every["maximum_entries_per_hour"], 12);
  EXPECT_EQ(every["target_trades_per_day"], "");
  // Comparing vectors checks the names, their number and their order as keys_of returns them, so
  // adding or moving a policy field needs a change here too.
  EXPECT_EQ(testing::keys_of(every), (std::vector<std::string>{"mode", "label", "quality_floor",
                                            "maximum_entries_per_hour", "target_trades_per_day",
                                            "must_plan_each_valid_analysis",
                                            "wait_review_multiplier", "instruction",
                                            "hard_safety_unchanged"}));
}

TEST(Frequency, MartingalePolicyTable) {
  Json c = martingale_frequency_policy("持续");
  EXPECT_EQ(c["mode"], "continuous");
  EXPECT_EQ(c["normal_review_minutes"], 2);
  EXPECT_EQ(c["pending_review_max_minutes"], 4);
  EXPECT_EQ(c["continuous_mode"], true);
  EXPECT_EQ(c["activation"]["target_activation_rate"], 0.85);
  // Null here means that no number is set for the levels per side, which a reader of the policy
  // must tell apart from 0.
  EXPECT_TRUE(c["activation"]["maximum_initial_levels_per_side"].is_null());
  Json low = martingale_frequency_policy("low");
  EXPECT_EQ(low["rejected_plan_retry_minutes"], 5);
  EXPECT_EQ(low["activation"]["allow_soft_pause_promotion"], false);
  EXPECT_EQ(low["quality_bias"], "higher");
  // "every_analysis" is a trade mode with no martingale counterpart, so the policy is built from
  // the medium fallback.
  EXPECT_EQ(martingale_frequency_policy("every_analysis")["mode"], "medium");
}

// Quotas must go from the top level and from the nested trade_frequency object, while other keys
// such as mode stay.
TEST(Frequency, DecisionProfileDropsQuotas) {
  Json profile{{"key", "short"}, {"target_trades_per_day", "10-20"},
               {"target_completed_trades_per_day", "10"},
               {"trade_frequency", {{"mode", "high"}, {"target_trades_per_day", "15-25"}}}};
  Json copy = decision_profile(profile);
  EXPECT_FALSE(copy.contains("target_trades_per_day"));
  EXPECT_FALSE(copy.contains("target_completed_trades_per_day"));
  EXPECT_EQ(copy["trade_frequency"], (Json{{"mode", "high"}}));
  EXPECT_EQ(profile["trade_frequency"]["target_trades_per_day"], "15-25");  // original untouched
  // A profile without trade_frequency still yields an empty object, so callers can index into it
  // without a null check.
  EXPECT_EQ(decision_profile(Json{{"key", "swing"}})["trade_frequency"], Json::object());
}

// Three fills count: 09:00, 09:30 and 10:10. The 05:59 record falls before the 06:00 start, the
// repeated 09:00 record is merged, and a submitted entry is not a fill.
TEST(Frequency, ReviewCountsExplicitFillsOfTheDay) {
  Json records = Json::array({
      fill("2026-03-10T05:59:00+08:00"),  // previous trading day
      fill("2026-03-10T09:00:00+08:00"),
      fill("2026-03-10T09:00:00+08:00"),  // same time and event: once
      fill("2026-03-10T09:30:00+08:00", events::ENTRY_FILLED_PROTECTION_SUBMITTED),
      Json{{"time_beijing", "2026-03-10T09:40:00+08:00"}, {"event", events::ENTRY_SUBMITTED}},
      Json{{"time", "2026-03-10T10:10:00"}, {"event", events::ENTRY_FILLED}},  // no offset: Beijing
      Json{{"time_beijing", "2026-03-10T09:20:00+08:00"}, {"event", events::POSITION_FINISHED}},
  });
  Json profile{{"key", "short"}, {"target_trades_per_day", "10-20"}};
  FrequencyReviewOptions options;
  options.now = beijing("2026-03-10T12:00:00+08:00");
  Json review = build_frequency_review(records, profile, options);
  EXPECT_EQ(review["actual_completed_entries"], 3);
  // The gaps are 30 minutes (09:00 to 09:30) and 40 minutes (09:30 to 10:10), so the mean is 35.
  EXPECT_EQ(review["average_minutes_between_entries"], 35.0);
  // The finish at 09:20 pairs with the 09:00 fill although it stands last in the array, after the
  // 10:10 fill, so the pairing follows time and not array order.
  EXPECT_EQ(review["average_holding_minutes"], 20.0);
  EXPECT_EQ(review["evidence_quality"], "medium");
  EXPECT_EQ(review["trading_day_start"], "2026-03-10T06:00:00+08:00");
  EXPECT_EQ(review["current_time"], "2026-03-10T12:00:00+08:00");
  EXPECT_EQ(review["elapsed_hours"], 6.0);
  EXPECT_EQ(review["remaining_hours"], 18.0);
  EXPECT_EQ(review["target_min"], 10);
  EXPECT_EQ(review["target_max"], 20);
  // 3 + 3 / 360 * 1080 = 12
  EXPECT_EQ(review["projected_entries_by_day_end"], 12.0);
  EXPECT_EQ(review["status"], "on_track");
  EXPECT_EQ(review["profile"], "short");
  EXPECT_EQ(review["mode"], "pure_ai");

  // Entry times: 1 s from a logged fill is the same fill, 3 s away is another.
  options.entry_times = {beijing("2026-03-10T09:00:01+08:00"), beijing("2026-03-10T11:00:03+08:00"),
                         beijing("2026-03-10T11:00:00+08:00")};
  // The three logged fills stay, 09:00:01 merges into the first, and the two times around 11:00
  // both count although they are listed out of order: 3 + 2 = 5.
  EXPECT_EQ(build_frequency_review(records, profile, options)["actual_completed_entries"], 5);
}

// Lack of evidence is decided before the target is looked at. One fill after 20 minutes would
// project to 1 * 1440 / 20 = 72, far above 20, yet the status is insufficient_evidence, and it
// stays so when the target is empty.
TEST(Frequency, ReviewStatusAgainstTheTarget) {
  struct Case {
    const char* now;
    int fills;
    const char* target;
    const char* status;
  };
  // Fills spread from 06:10; the projection is count * 1440 / elapsed.
  const Case cases[] = {
      {"2026-03-10T18:00:00+08:00", 3, "10-20", "below_target"},  // 3 + 3/720*720 = 6
      {"2026-03-10T18:00:00+08:00", 13, "10-20", "above_target"},  // 26 > 25
      {"2026-03-10T06:20:00+08:00", 1, "10-20", "insufficient_evidence"},
      {"2026-03-10T18:00:00+08:00", 4, "", "unconfigured"},
      {"2026-03-10T06:20:00+08:00", 1, "", "insufficient_evidence"},
  };
  for (const Case& c : cases) {
    Json records = Json::array();
    for (int i = 0; i < c.fills; ++i) {
      // Fills are a minute apart so that they are not merged as duplicates; even the thirteenth,
      // at 06:22, lies before the 18:00 review time.
      const double t = beijing("2026-03-10T06:10:00+08:00") + 60.0 * i;
      records.push_back(Json{{"time_beijing", foundation::iso_beijing(t)}, {"event", events::ENTRY_FILLED}});
    }
    FrequencyReviewOptions options;
    options.now = beijing(c.now);
    Json review = build_frequency_review(records, Json{{"key", "short"}, {"target_trades_per_day", c.target}}, options);
    EXPECT_EQ(review["status"], c.status) << c.now << " " << c.fills << " " << c.target;
  }
  // A review after the day ended measures at the day's end.
  FrequencyReviewOptions late;
  // The chosen day ends at 06:00 on the 11th, so the review uses that moment instead of the later
  // clock. A position opened at 05:00 has then been held for 60 minutes, not for more than a day.
  late.now = beijing("2026-03-12T09:00:00+08:00");
  late.trading_day = "2026-03-10";
  late.position_opened_at = beijing("2026-03-11T05:00:00+08:00");
  Json review = build_frequency_review(Json::array(), Json(), late);
  EXPECT_EQ(review["current_time"], "2026-03-11T06:00:00+08:00");
  EXPECT_EQ(review["remaining_hours"], 0.0);
  EXPECT_EQ(review["current_holding_minutes"], 60.0);
  EXPECT_TRUE(review["target_min"].is_null());
}

// A request for more activity passes when the status is below_target and two missed opportunities
// are reported; one is not enough, and on_track blocks it even with nine. A request for less
// passes with two bad orders, or with none reported when the status is above_target. Accepted
// directions are softened to the "slightly" forms.
TEST(Frequency, FeedbackClamp) {
  struct Case {
    const char* status;
    Json adjustment;
    const char* direction;
    int strength;
  };
  const Case cases[] = {
      {"below_target", {{"direction", "more_active"}, {"strength", 9}, {"missed_valid_opportunities", 1}},
       "neutral", 0},
      {"below_target", {{"direction", "MORE_ACTIVE"}, {"strength", 99}, {"missed_valid_opportunities", 2}},
       "slightly_more_active", 15},
      {"on_track", {{"direction", "slightly_more_active"}, {"strength", 5}, {"missed_valid_opportunities", 9}},
       "neutral", 0},
      {"below_target", {{"direction", "more_conservative"}, {"strength", 4.9}, {"repeated_bad_order_count", 2}},
       "slightly_less_active", 4},
      {"above_target", {{"direction", "less_active"}, {"strength", "7"}}, "slightly_less_active", 7},
      {"below_target", {{"direction", "wild"}, {"strength", 7}}, "neutral", 0},
  };
  for (const Case& c : cases) {
    Json review{{"status", c.status}};
    Json out = normalize_frequency_feedback(Json{{"next_cycle_frequency_adjustment", c.adjustment}}, review);
    const Json& adj = out["next_cycle_frequency_adjustment"];
    EXPECT_EQ(adj["direction"], c.direction) << c.adjustment.dump();
    // Strength is capped and cut to a whole number: 99 becomes 15, 4.9 becomes 4 and the text "7"
    // is read as 7. A neutral direction forces it to 0 whatever was asked.
    EXPECT_EQ(adj["strength"], c.strength) << c.adjustment.dump();
    EXPECT_EQ(adj["expires_after_cycles"], 1);
    EXPECT_EQ(adj["hard_rules_unchanged"], true);
    EXPECT_EQ(out["frequency_review"], review);
  }
  // Out-of-range input is trimmed, not rejected: 500 becomes 20, -4 becomes 0, six list items
  // become four and 700 characters become 600. The absent avoid_patterns list comes back as an
  // empty array.
  Json messy{{"next_cycle_frequency_adjustment",
              {{"missed_valid_opportunities", 500}, {"repeated_bad_order_count", -4},
               {"applies_to", {1, 2, 3, 4, 5, 6}}, {"reason", std::string(700, 'x')}}}};
  Json adj = normalize_frequency_feedback(messy, Json())["next_cycle_frequency_adjustment"];
  EXPECT_EQ(adj["missed_valid_opportunities"], 20);
  EXPECT_EQ(adj["repeated_bad_order_count"], 0);
  EXPECT_EQ(adj["applies_to"].size(), 4u);
  EXPECT_EQ(adj["avoid_patterns"], Json::array());
  EXPECT_EQ(adj["reason"].get<std::string>().size(), 600u);
  // An answer that is plain text instead of an object still has to produce an object, so later
  // lookups by key keep working.
  EXPECT_TRUE(normalize_frequency_feedback(Json("prose"), Json()).is_object());
}

// With limited history the number of entries is unknown, so it is null and not 0, while a negative
// cycle count is raised to 0. The daily reference carries this on as an empty range and a neutral
// last adjustment.
TEST(Frequency, LimitedReviewAndDailyReference) {
  Json limited = limited_frequency_review(beijing("2026-03-10T12:00:00+08:00"), "martingale", -3);
  EXPECT_EQ(limited["observed_cycles"], 0);
  EXPECT_TRUE(limited["actual_completed_entries"].is_null());
  EXPECT_EQ(limited["current_time"], "2026-03-10T12:00:00+08:00");
  Json reference = daily_frequency_reference(limited, Json());
  EXPECT_EQ(reference["frequency_observability"], "limited_bridge_history");
  EXPECT_EQ(reference["last_adjustment"], "neutral");
  EXPECT_EQ(reference["target_range"], (Json::array({nullptr, nullptr})));

  Json review{{"status", "below_target"}, {"target_min", 10}, {"target_max", 20},
              {"actual_completed_entries", 3}, {"projected_entries_by_day_end", 6.0},
              {"evidence_quality", "medium"}};
  // Without the limited-history marker, the review is taken as based on fill events, and its
  // counts and target bounds are copied into the reference.
  Json full = daily_frequency_reference(review, Json{{"direction", "slightly_more_active"}});
  EXPECT_EQ(full["frequency_observability"], "explicit_fill_events");
  EXPECT_EQ(full["target_range"], (Json::array({10, 20})));
  EXPECT_EQ(full["completed_entries"], 3);
  EXPECT_EQ(full["last_adjustment"], "slightly_more_active");
}

}  // namespace
}  // namespace qv::rules
