/*
 * Checks when a pause answered by the AI is promoted to permission to trade, and how trading
 * cycles are judged eligible, recorded and later updated. The tests plant the AI1 probabilities by
 * hand and then call the controller's steps directly with a decision, a market snapshot and a
 * frequency policy. Recorded cycles live in the controller's state and influence later promotions,
 * so the order of calls inside a test matters.
 */
#include <string>

#include <gtest/gtest.h>

#include "martingale/ai_controller.h"
#include "martingale/controller_fixture.h"
#include "rules/frequency.h"

namespace qv::martingale::test {
namespace {

class FrequencyTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    AiControllerOptions o;
    o.provider_config = root / "private" / "provider.json";
    o.clock = &clock;
    o.event_options.base_url = "http://127.0.0.1:1";
    ai = std::make_shared<AiController>(o);
  }
  // Both ages are within the limits; raising the quote to 20 s or the bar to 400 s is enough to
  // make the snapshot stale.
  venues::MarketSnapshot fresh_market() {
    venues::MarketSnapshot m;
    m.symbol = "XAUUSDc";
    m.quote_age_seconds = 2;
    m.latest_bar_age_seconds = 30;
    return m;
  }
  void ai1(double r, double l, double o, double t) {
    ai->set_last_ai1(Json{{"scenario_probabilities",
                           {{"range_30m_probability", r},
                            {"next_30m_large_trend_probability", l},
                            {"probability_one_way_move_over_8_usd_30m", o},
                            {"two_sided_reversion_probability", t}}}});
  }
};

TEST_F(FrequencyTest, SoftPauseIsPromotedByTheNormalOrTheCatchUpProfile) {
  Controller& c = live();
  c.enable_smart();
  const Json medium = rules::martingale_frequency_policy(Json("medium"));
  const Decision pause(kPauseEa, 2, "wait", 61);

  ai1(60, 20, 30, 55);
  // The 15 minutes come from the promotion, not from the pause, which asked for 2; the confidence
  // of 61 is carried over.
  Decision d = c._promote_frequency_eligible_pending_pause(pause, fresh_market(), medium, false, 20, 10, false);
  EXPECT_EQ(d.action, kAllowEa);
  EXPECT_EQ(d.duration_minutes, 15);
  EXPECT_EQ(d.confidence, 61);
  EXPECT_EQ(ai->last_ai2()["frequency_soft_pause_promotion"], true);

  ai1(45, 35, 50, 40);  // only the relaxed profile accepts this
  EXPECT_EQ(c._promote_frequency_eligible_pending_pause(pause, fresh_market(), medium, false, 20, 10, false).action,
            kPauseEa);
  // Five eligible cycles that ended in a pause open the relaxed profile. The call after the loop
  // has the same arguments and probabilities as the refused one before it, so only this record
  // changes the result.
  for (int i = 0; i < 5; ++i) {
    auto id = c._record_martingale_frequency_cycle(pause, medium, true, "eligible_range_candidate");
    ASSERT_TRUE(id.has_value());
  }
  EXPECT_EQ(c._promote_frequency_eligible_pending_pause(pause, fresh_market(), medium, false, 20, 10, false).action,
            kAllowEa);

  // Never for a safe exit, a confirmed one way, stale data or the low cadence.
  ai1(60, 20, 30, 55);
  // The probabilities that were promoted at the start are back in place, so each refusal below
  // comes from the one input that differs.
  const Decision exit(kSafeExit, 0, "x");
  EXPECT_EQ(c._promote_frequency_eligible_pending_pause(exit, fresh_market(), medium, false, 20, 10, false).action, kSafeExit);
  EXPECT_EQ(c._promote_frequency_eligible_pending_pause(pause, fresh_market(), medium, true, 20, 10, false).action, kPauseEa);
  auto stale = fresh_market();
  stale.latest_bar_age_seconds = 400;
  EXPECT_EQ(c._promote_frequency_eligible_pending_pause(pause, stale, medium, false, 20, 10, false).action, kPauseEa);
  const Json low = rules::martingale_frequency_policy(Json("low"));
  EXPECT_EQ(c._promote_frequency_eligible_pending_pause(pause, fresh_market(), low, false, 20, 10, false).action, kPauseEa);
}

TEST_F(FrequencyTest, EligibilityCodesAndRecording) {
  Controller& c = live();
  c.enable_smart();
  EXPECT_EQ(c._martingale_frequency_cycle_eligibility(fresh_market(), false, 0, 0).second, "eligible_range_candidate");
  // A value of 70 here is enough for the one-way code even though the flag before it is false.
  EXPECT_EQ(c._martingale_frequency_cycle_eligibility(fresh_market(), false, 70, 0).second, "confirmed_one_way");
  auto stale = fresh_market();
  stale.quote_age_seconds = 20;
  EXPECT_EQ(c._martingale_frequency_cycle_eligibility(stale, false, 0, 0).second, "market_data_stale");
  venues::MarketSnapshot bare;  // no ages at all counts as fresh
  EXPECT_TRUE(c._martingale_frequency_cycle_eligibility(bare, false, 0, 0).first);

  const Json medium = rules::martingale_frequency_policy(Json("medium"));
  auto id = c._record_martingale_frequency_cycle(Decision(kAllowEa, 20, "ok"), medium, true, "eligible_range_candidate");
  ASSERT_TRUE(id.has_value());
  // An empty stage is stored as "unknown" and the detail of 300 characters is cut to 240.
  c._update_martingale_frequency_cycle(*id, "", std::nullopt, std::string(300, 'x'));
  const RuntimeState s = c.state();
  ASSERT_FALSE(s.martingale_frequency_cycles.empty());
  EXPECT_EQ(s.martingale_frequency_cycles.back()["stage"], "unknown");
  EXPECT_EQ(s.martingale_frequency_cycles.back()["detail"].get<std::string>().size(), 240u);
  // The cycle still counts as authorized, because the update changed its stage and not the
  // decision it was recorded with.
  EXPECT_EQ(c._martingale_frequency_snapshot(medium)["authorized_count"], 1);

  // With execution handed to the EA, eligibility has its own code and recording returns no id.
  configure([](foundation::Config& cfg) { cfg.martingale_execution_mode = "ea"; });
  EXPECT_EQ(c._martingale_frequency_cycle_eligibility(fresh_market(), false, 0, 0).second, "not_ai_pending");
  EXPECT_FALSE(c._record_martingale_frequency_cycle(Decision(), medium, false, "not_ai_pending").has_value());
}

}  // namespace
}  // namespace qv::martingale::test
