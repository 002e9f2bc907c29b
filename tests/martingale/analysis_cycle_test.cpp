// The analysis cycle end to end: the controller's tick, the fake AI provider
// (roles told apart by their prompt markers), the in-memory ladder bridge and
// the manual clock.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/atomic_file.h"
#include "foundation/secret_store.h"
#include "foundation/trading_clock.h"
#include "martingale/prompts.h"
#include "support/fake_ai_provider.h"
#include "support/fake_feeds.h"
#include "support/market_fixtures.h"
#include "martingale/ai_fixture.h"

namespace qv::martingale::test {
namespace {

namespace fs = std::filesystem;

// Mild numbers under a directional label: trend_risk 50 and a 30 percent probability, so a pause
// drawn from this answer rests on "spike" rather than on a high score.
constexpr const char* kAi1Spike = R"({"summary": "单边加速", "cycle_position": "spike", "trend_risk": 50,
  "scenario_probabilities": {"next_30m_large_trend_probability": 30}})";
// The 20 minutes here are what the first test turns into trading_until, 20 * 60 = 1200 seconds
// after the manual clock.
constexpr const char* kAi2Allow = R"({"action": "ALLOW_EA", "duration_minutes": 20, "confidence": 80, "reason": "可运行"})";

class AnalysisCycleTest : public MartingaleAiTest {
 protected:
  // The base SetUp comes first because it creates the root and the config that the next calls use.
  // `ai` has to exist before a test calls live(), since the controller takes it from options()
  // when it is built.
  void SetUp() override {
    ControllerTest::SetUp();
    configure([](foundation::Config& c) {
      c.martingale_execution_mode = "ea";
      // A 0 to 24 window keeps trading hours open, so the manual clock's time of day cannot decide
      // a test.
      c.trading_start_hour_beijing = 0;
      c.trading_end_hour_beijing = 24;
    });
    build_ai();
    bridge->set_market(broker_market());
  }


  // Answers are matched by prompt marker, so the order in which the roles ask does not matter.
  // Clearing first lets a looping test call this again without stacking answers.
  void answers(const char* ai1, const char* ai2) {
    fake.clear_prompt_answers();
    fake.answer_for_prompt(std::string(MARKET_ROLE_MARKER), ai1);
    fake.answer_for_prompt(std::string(CONTROL_ROLE_MARKER), ai2);
  }

  // One tick that starts an analysis, then waits for the worker.
  RuntimeState run_cycle(Controller& c) {
    c.refresh();
    // The 20 seconds are real time, as the worker runs on its own thread while the manual clock
    // stands still. A timeout is not reported here; tests that depend on it check analysis_busy in
    // the returned state.
    wait_until([&] { return !c.state().analysis_busy; }, 20);
    return c.state();
  }

  // Gathers the lines of every .jsonl file below the root. Directory order is unspecified, so
  // tests first require exactly one line and then read lines[0].
  std::vector<Json> journal_lines() {
    std::vector<Json> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().extension() != ".jsonl") continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    }
    return out;
  }

};

TEST_F(AnalysisCycleTest, TickAnalysesAndEaModeRunsWhileAi2Allows) {
  answers(kAi1Range, kAi2Allow);
  Controller& c = live();
  c.enable_smart();
  RuntimeState s = run_cycle(c);
  // One request per role: a cycle that succeeds asks AI1 and AI2 once each, with no retry.
  ASSERT_EQ(fake.request_count(), 2u);
  ASSERT_TRUE(s.latest_decision.has_value());
  EXPECT_EQ(s.latest_decision->action, kAllowEa);
  EXPECT_EQ(s.mode, mode::kTrading);
  ASSERT_TRUE(s.trading_until.has_value());
  EXPECT_NEAR(*s.trading_until, clock.now() + 20 * 60, 1.0);
  EXPECT_FALSE(s.analysis_busy);
  EXPECT_GT(s.next_analysis_at, clock.now());  // never "at once"

  auto lines = journal_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["final_decision"]["action"], "ALLOW_EA");
  EXPECT_EQ(lines[0]["ai1"]["summary"], "双向震荡");
  EXPECT_TRUE(lines[0]["volatility_snapshot"].contains("m1_atr14"));
  EXPECT_FALSE(fs::is_empty(ai->ai1_log_dir()));
  EXPECT_FALSE(fs::is_empty(ai->ai2_log_dir()));
}

// AI2 still answers ALLOW_EA here, so the pause with confidence 100 must come from the AI1 label
// overriding it. No trading_until may be left behind, or EA mode would have a window to run in.
TEST_F(AnalysisCycleTest, DirectionalLabelRefusesInEaMode) {
  answers(kAi1Spike, kAi2Allow);
  Controller& c = live();
  c.enable_smart();
  RuntimeState s = run_cycle(c);
  ASSERT_TRUE(s.latest_decision.has_value());
  EXPECT_EQ(s.latest_decision->action, kPauseEa);
  EXPECT_EQ(s.latest_decision->confidence, 100);
  EXPECT_FALSE(s.trading_until.has_value());
}

TEST_F(AnalysisCycleTest, Http500TakesTheFailurePathAndTheNextReviewIsScheduled) {
  qv::testing::FakeReply failure;
  failure.status = 500;
  failure.body = R"({"error": "down"})";
  // Enough repeats that retries within the cycle keep meeting the 500 and cannot reach a normal
  // answer.
  failure.times = 1000;
  fake.script(failure);
  Controller& c = live();
  c.enable_smart();
  RuntimeState s = run_cycle(c);
  ASSERT_TRUE(s.latest_decision.has_value());
  EXPECT_NE(s.latest_decision->reason.find("AI分析失败："), std::string::npos);
  EXPECT_FALSE(s.analysis_busy);
  EXPECT_GT(s.next_analysis_at, clock.now());
  // A failed analysis still counts as a decision and is journalled like a successful one.
  EXPECT_EQ(journal_lines().size(), 1u);
}

TEST_F(AnalysisCycleTest, AnUnexpectedErrorClearsTheGuardAndRetriesInAMinute) {
  answers(kAi1Range, kAi2Allow);
  // SetUp gave the AI roles only the path of this file, so swapping its content before the
  // controller starts makes the cycle itself fail, outside the ordinary provider error path.
  fs::remove_all(root / "private");
  fs::create_directories(root / "private");
  foundation::write_file_atomic(root / "private" / "provider.json", "not a sealed file");
  Controller& c = live();
  c.enable_smart();
  RuntimeState s = run_cycle(c);
  EXPECT_FALSE(s.analysis_busy);
  EXPECT_NEAR(s.next_analysis_at, clock.now() + Controller::kAnalysisFailureRetry, 1.0);
}

// Klines of every timeframe for `symbol`, the newest bar open at or before `t`.
void serve_klines(qv::testing::FakeFeeds& feeds, const std::string& symbol, long long t) {
  const std::vector<std::pair<const char*, long long>> frames = {
      {"1m", 60}, {"5m", 300}, {"15m", 900}, {"1h", 3600}, {"4h", 14400}, {"1d", 86400}};
  for (const auto& [interval, step] : frames) {
    // Integer division floors to the bar's open time: t = 1000 with step 300 gives 3 * 300 = 900.
    // Starting 59 steps earlier makes that bar the last of 60.
    const long long newest = t / step * step;
    feeds.set_klines(symbol, interval, qv::testing::FakeFeeds::series(newest - 59 * step, step, 60, 2650.0));
  }
}

TEST_F(AnalysisCycleTest, StaleBrokerBarsFallBackToTheExternalMarketUnlessItLags) {
  const long long newest_m1 = qv::testing::MarketFixtureOptions{}.newest_m1_time;
  struct Case {
    long long lag;
    bool analysed;
  };
  // The lag counts from the close of the newest minute bar: 30 seconds is accepted as a fallback,
  // 900 is refused.
  for (const Case& k : std::vector<Case>{{30, true}, {900, false}}) {
    fresh_root();
    write_provider();
    qv::testing::FakeFeeds feeds;
    serve_klines(feeds, "XAUUSDT", newest_m1);
    feeds.set_server_time_ms((newest_m1 + 60 + k.lag) * 1000);
    // Set before live(), because the controller receives the hosts through options() at
    // construction.
    feed_hosts = {feeds.base_url(), feeds.base_url()};
    auto stale = broker_market();
    stale.latest_bar_age_seconds = 900;
    bridge->set_market(stale);
    // The fake provider lives through both cases and keeps counting, so the check compares against
    // the count at the start of each.
    const std::size_t before = fake.request_count();
    answers(kAi1Range, kAi2Allow);
    Controller& c = live();
    c.enable_smart();
    const RuntimeState s = run_cycle(c);
    if (k.analysed) {
      EXPECT_EQ(fake.request_count() - before, 2u);
      const auto lines = journal_lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["market_symbol"], "XAUUSDT");
      EXPECT_NE(lines[0]["market_source"], "MT5 Broker");
    } else {
      EXPECT_EQ(fake.request_count(), before);
      EXPECT_EQ(s.mode, mode::kDataStale);
      // The message is expected to give one second more than the lag, 901 for the 900 case.
      EXPECT_NE(s.message.find("行情延迟 " + std::to_string(k.lag + 1) + " 秒，超过允许值"), std::string::npos)
          << s.message;
      EXPECT_NEAR(s.next_analysis_at, clock.now() + 60, 1.0);
      EXPECT_FALSE(s.analysis_busy);
    }
    // The controller ends before `feeds` goes out of scope, so none of its workers can call a
    // server that is gone.
    controller.reset();
  }
}

TEST_F(AnalysisCycleTest, OrderFlowEnrichesBrokerBarsAndItsFailureFallsBack) {
  const long long newest_m1 = qv::testing::MarketFixtureOptions{}.newest_m1_time;
  for (bool feed_up : {true, false}) {
    fresh_root();
    write_provider();
    bridge->set_market(broker_market());
    qv::testing::FakeFeeds feeds;
    serve_klines(feeds, "XAUUSDT", newest_m1);
    feeds.set_server_time_ms((newest_m1 + 60) * 1000);
    // Only the klines path fails, and repeatedly, so the broker bars must carry the analysis
    // alone.
    if (!feed_up) feeds.script({"/fapi/v1/klines", 503, std::string("down"), 0, 1000});
    feed_hosts = {feeds.base_url(), feeds.base_url()};
    answers(kAi1Range, kAi2Allow);
    Controller& c = live();
    c.enable_smart();
    run_cycle(c);
    // Checked in both runs: with the feed down, this shows that the enrichment was tried and
    // failed rather than skipped.
    EXPECT_GT(feeds.request_count("/fapi/v1/klines"), 0u);
    for (const auto& r : feeds.requests()) {
      if (r.path == "/fapi/v1/klines") {
        EXPECT_EQ(r.param("symbol"), "XAUUSDT");
      }
    }
    const auto lines = journal_lines();
    ASSERT_EQ(lines.size(), 1u) << feed_up;
    // The fallback field is null exactly when the feed answered.
    EXPECT_EQ(lines[0]["intraday_focus_fallback"].is_null(), feed_up) << lines[0]["intraday_focus_fallback"].dump();
    // The planner hears the spacing policy of this market.
    bool told = false;
    for (const auto& r : fake.requests()) told = told || r.raw_body.find("distance_policy") != std::string::npos;
    EXPECT_TRUE(told);
    controller.reset();
  }
}

// A rise of 3 or more points counts (44 to 47), one of 2 does not (40 to 42). A fall or an
// unchanged value returns the count to 0, and a previous value of 0 is no baseline, so the opening
// 40 is not a rise.
TEST(AnalysisCycleRules, RisingCountFollowsTheTrajectory) {
  struct Step {
    double p;
    long long expected;
  };
  const std::vector<std::vector<Step>> runs = {
      {{40, 0}, {44, 1}, {47, 2}, {50, 3}},
      {{40, 0}, {42, 0}},
      {{40, 0}, {44, 1}, {30, 0}},
      {{50, 0}, {55, 1}, {55, 0}},
  };
  for (const auto& run : runs) {
    double q = 0;
    long long count = 0;
    for (const auto& step : run) {
      count = Controller::next_rising_count(step.p, q, count);
      EXPECT_EQ(count, step.expected) << "p=" << step.p << " q=" << q;
      q = step.p;
    }
  }
}

// Numbers up to 1 are read as fractions, so 0.35 becomes 35 and 1 becomes 100; larger ones are
// percentages clamped to 0..100. Text and booleans give 0, so true must not pass as 1.
TEST(AnalysisCycleRules, NormalizeProbability) {
  EXPECT_DOUBLE_EQ(Controller::_normalize_probability("x"), 0);
  EXPECT_DOUBLE_EQ(Controller::_normalize_probability(0.35), 35);
  EXPECT_DOUBLE_EQ(Controller::_normalize_probability(1), 100);
  EXPECT_DOUBLE_EQ(Controller::_normalize_probability(180), 100);
  EXPECT_DOUBLE_EQ(Controller::_normalize_probability(-5), 0);
  EXPECT_DOUBLE_EQ(Controller::_normalize_probability(true), 0);
}

// A directional label alone does not veto: micro_channel passes at trend_risk 50 and vetoes at 70.
// The environment text is matched despite blanks and capitals. In the pretrend case the scores
// stay fixed, so only the change from the text "false" to a real true brings the veto.
TEST(AnalysisCycleRules, PendingVetoNeedsConfirmationAndTextFalseIsNoWarning) {
  Json label = {{"cycle_position", "micro_channel"}, {"trend_risk", 50},
                {"scenario_probabilities", {{"sustained_trend_probability", 40}}}};
  EXPECT_FALSE(Controller::_martingale_ai1_one_way_veto(label).explicit_one_way);
  label["trend_risk"] = 70;
  EXPECT_TRUE(Controller::_martingale_ai1_one_way_veto(label).explicit_one_way);
  EXPECT_TRUE(Controller::_martingale_ai1_one_way_veto({{"martingale_environment", " UNSAFE "}}).explicit_one_way);
  Json pretrend = {{"pretrend_warning", "false"}, {"trend_risk", 70},
                   {"scenario_probabilities", {{"sustained_trend_probability", 65}}}};
  EXPECT_FALSE(Controller::_martingale_ai1_one_way_veto(pretrend).pretrend);
  pretrend["pretrend_warning"] = true;
  EXPECT_TRUE(Controller::_martingale_ai1_one_way_veto(pretrend).explicit_one_way);
}

TEST(AnalysisCycleRules, ForwardRiskAdjustmentAndTrimming) {
  struct Case {
    double probability;
    int maximum;
    int effective;
    double factor;
    bool applied;
  };
  // At 45 the factor 0.8 cuts 5 levels to 4, at 60 the factor 0.6 leaves 3. With a maximum of 1
  // the product is 0.8, yet one level remains and the adjustment still counts as applied.
  for (const Case& c : std::vector<Case>{{30, 5, 5, 1.0, false}, {45, 5, 4, 0.8, true}, {60, 5, 3, 0.6, true},
                                          {45, 1, 1, 0.8, true}}) {
    Json ai1 = {{"trend_risk", c.probability}};
    Json r = Controller::_martingale_pending_forward_risk_adjustment(ai1, c.maximum);
    EXPECT_EQ(r["effective_max_pending_per_side"], c.effective) << c.probability;
    EXPECT_DOUBLE_EQ(r["start_volume_factor"].get<double>(), c.factor);
    EXPECT_EQ(r["applied"], c.applied);
  }
  Json grouped = {{"LONG", Json::array()}, {"SHORT", Json::array()}};
  // Deliberately unsorted, and with a different price key on each side: trimming must order the
  // levels itself, keeping the highest LONG and the lowest SHORT prices, and accept both keys.
  for (double p : {98.0, 100.0, 96.0, 99.0, 97.0}) grouped["LONG"].push_back({{"entry_price", p}});
  for (double p : {105.0, 101.0, 103.0, 102.0, 104.0}) grouped["SHORT"].push_back({{"price", p}});
  Json trimmed = Controller::_trim_pending_levels_for_forward_risk(grouped, 3);
  EXPECT_EQ(trimmed["LONG"], (Json::array({{{"entry_price", 100.0}}, {{"entry_price", 99.0}}, {{"entry_price", 98.0}}})));
  EXPECT_EQ(trimmed["SHORT"], (Json::array({{{"price", 101.0}}, {{"price", 102.0}}, {{"price", 103.0}}})));
}

}  // namespace
}  // namespace qv::martingale::test
