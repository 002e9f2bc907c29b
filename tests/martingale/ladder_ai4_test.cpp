// AI4 reviews of a live ladder over the fake AI provider, the in-memory ladder
// bridge and the manual clock: the unfilled-ladder review with its two cancel
// rules, the AI4 lock files shared by two controllers, and the filled-side
// protection review with its gates.
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "foundation/numbers.h"
#include "foundation/values.h"
#include "martingale/ai_fixture.h"
#include "martingale/ladder_plan.h"
#include "support/market_fixtures.h"

namespace qv::martingale::test {
namespace {

namespace fs = std::filesystem;
using qv::testing::FakeLadderBridge;

// Shared setup for the AI4 tests. The order inside a test matters: the account view is set first,
// then running() takes a stored plan, then an answer is scripted, and only then does a refresh
// start the review.
class LadderAi4Test : public MartingaleAiTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    configure(ai_pending_all_day);
    build_ai();
    bridge->set_market(market());
  }

  // A new data root and bridge, the AI roles rebuilt on them, the quote in place.
  void fresh() {
    // Tables call this per row because they check the bridge's call counts as absolute numbers;
    // commands of an earlier row would be added in. Request counts of the provider are compared
    // with a value taken beforehand instead.
    fresh_root();
    build_ai();
    bridge->set_market(market());
  }

  static venues::MarketSnapshot market() {
    qv::testing::MarketFixtureOptions options;
    options.symbol = "XAUUSDc";
    auto m = venues::MarketSnapshot::from_json(qv::testing::make_market_snapshot(options));
    m.latest_bar_age_seconds = 5;
    return m;
  }

  // A one-way LONG ladder of three unfilled levels, its AI4 review due now.
  MartingalePlan plan() {
    MartingalePlan p;
    p.plan_id = random_hex_id();
    p.symbol = "XAUUSDc";
    // The creation time is part of the lock key, so two controllers given the same stored plan
    // compete for the same lock file.
    p.created_at = clock.now() - 60;
    p.first_fill_deadline = clock.now() + 3600;
    p.authorization_deadline = clock.now() + 7200;
    // A review time equal to now is already due at the next refresh; zero means that no pending
    // review is planned.
    p.next_ai4_review_at = clock.now();
    MartingaleSidePlan sp;
    for (double price : {2638.0, 2636.0, 2633.0}) sp.levels.push_back({"LONG", price, 0.01, 2620.0, "r"});
    // Indexed by filled levels minus one: one filled level aims at 2650, two at 2648, three at
    // 2646. The protection tests rely on the second entry.
    sp.target_prices_by_filled_count = {2650.0, 2648.0, 2646.0};
    sp.profit_target = 10.0;
    sp.tick_size = 0.01;
    sp.tick_value = 1.0;
    sp.remote_stop = 2620.0;
    sp.first_fill_deadline = p.first_fill_deadline;
    // The quote of 2640 used by the pending tests lies well inside these bounds, so a cancel seen
    // there comes from AI4's answer and not from the price.
    sp.cancel_if_below = 2600.0;
    sp.cancel_if_above = 2700.0;
    p.sides["LONG"] = sp;
    return p;
  }

  // The venue's own LONG side and the quote.
  static venues::AccountState view(long long positions, long long orders, double bid, double profit = 0.0) {
    return long_side_view(positions, orders, bid, profit, 0.01 * static_cast<double>(positions),
                          positions > 0 ? 2640.0 : 0.0);
  }

  // One tick that starts the pending review answered by `answer`; waits for it.
  RuntimeState review(Controller& c, const std::string& answer) {
    fake.script({.answer = answer});
    // Taken before the refresh, because the request may already be counted by the time refresh()
    // returns.
    const std::size_t before = fake.request_count();
    c.refresh();
    EXPECT_TRUE(wait_until([&] { return !c.ai4_pending_review_running(); }));
    // The wait above also succeeds when no review was ever started, so this count is what proves
    // that one ran.
    EXPECT_EQ(fake.request_count(), before + 1) << "the review did not ask AI4";
    return c.state();
  }

  // The extra text is pasted in just before the closing brace, so it has to begin with a comma.
  // The direction is fixed at "rising"; answers that need another one are written out in full.
  static std::string pending_answer(double risk, const std::string& action, double confidence,
                                    const std::string& extra = "") {
    return fmt::format(R"({{"action": "{}", "confidence": {}, "next_30m_large_trend_probability": {},
      "probability_direction": "rising", "reason": "r"{}}})",
                       action, confidence, risk, extra);
  }

  // Rebuilds the name of the pending lock from prefix, creation time, login and symbol. The text
  // must match the controller's byte for byte, including how the float is printed; otherwise a
  // planted lock would lie under another name and hold nobody back.
  std::string lock_file(double created_at) const {
    const std::string key = foundation::sha256_hex("pending|" + foundation::py_float_text(created_at) + "|" +
                                                   FakeLadderBridge::account().login + "|XAUUSDc");
    return (root / "data" / "ai4_locks" / (key + ".lock")).string();
  }

  // A lock file left by another process, last written `age` seconds ago.
  void foreign_lock(const std::string& path, double age) {
    qv::testing::write_text(path, "{\"pid\": 1, \"time\": 0}");
    // The age is counted on the manual clock and carried by the file's modification time. The
    // content is the same for a fresh and an expired lock, so the content cannot be what decides.
    // Dropping the fraction of a second makes the file less than one second older, which keeps an
    // age of 899 below the limit of 900.
    const double when = clock.now() - age;
    timeval times[2];
    for (auto& t : times) {
      t.tv_sec = static_cast<time_t>(when);
      t.tv_usec = 0;
    }
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
};

TEST_F(LadderAi4Test, RisingRiskConfirmedThreeTimesCancelsTheLadder) {
  set_account(view(0, 3, 2640.0));
  Controller& c = running(plan().to_json());
  struct Step {
    double risk;
    const char* action;
    long long rising_count;
    const char* message_part;
  };
  // The first review has nothing to compare with and leaves the count at 0. The rise from 40 to 65
  // makes it 1, and 70 makes it 2. That third answer already asks for a cancel, but the ladder
  // stays and the message shows the confirmation as 2 of 3.
  const std::vector<Step> steps = {
      {40, "KEEP_PENDING", 0, "AI4复核后维持挂单：r"},
      {65, "KEEP_PENDING", 1, "AI4复核后维持挂单"},
      {70, "CANCEL_PENDING", 2, "第2/3次确认"},
  };
  for (const auto& step : steps) {
    const RuntimeState s = review(c, pending_answer(step.risk, step.action, 75));
    ASSERT_TRUE(s.martingale_plan.has_value()) << step.risk;
    const Json& p = *s.martingale_plan;
    EXPECT_EQ(p["one_way_rising_count"], step.rising_count) << step.risk;
    EXPECT_DOUBLE_EQ(p["one_way_risk_history"].back()["probability"].get<double>(), step.risk);
    EXPECT_NE(s.message.find(step.message_part), std::string::npos) << s.message;
    EXPECT_EQ(bridge->count("cancel"), 0);
    // The medium cadence: the next review ten minutes on.
    EXPECT_DOUBLE_EQ(p["next_ai4_review_at"].get<double>(), clock.now() + 600);
    // Moves exactly to the stored review time, which makes the next pass due.
    clock.advance(600);
  }
  // 74 after 70 is the third rise in a row, and with a confidence of 75 the request is now carried
  // out: one cancel, the plan removed and the mode back to analyzing.
  const RuntimeState s = review(c, pending_answer(74, "CANCEL_PENDING", 75));
  EXPECT_EQ(bridge->count("cancel"), 1);
  EXPECT_FALSE(s.martingale_plan.has_value());
  EXPECT_EQ(s.mode, mode::kAnalyzing);
  EXPECT_DOUBLE_EQ(s.next_analysis_at, 0.0);
  EXPECT_NE(s.message.find("单边风险连续上升三次"), std::string::npos) << s.message;
  // is_empty() throws when the directory does not exist, so this shows both that locks were kept
  // here and that the reviews released them.
  EXPECT_TRUE(fs::is_empty(root / "data" / "ai4_locks"));
}

TEST_F(LadderAi4Test, OneReviewAgainstItsHistory) {
  struct Case {
    const char* name;
    std::vector<double> history;
    long long stored_count;
    std::string answer;
    bool cancelled;
    long long rising_count;
    double probability;
  };
  // A falling direction resets the count from 1 to 0 although 90 is above 65. A probability of 0.7
  // is read as 70, which exceeds 65 and raises the count to 2; a plain 1 is read as 100. A
  // confirmed breakout needs no rises: 0.9 is a confidence of 90 and cancels at a risk of only 30.
  // The last row reaches 3 without naming a direction, yet a confidence of 74 stops it, where 75
  // was enough in the test above.
  const std::vector<Case> cases = {
      {"falling never rises", {65}, 1,
       R"({"action": "CANCEL_PENDING", "confidence": 80, "next_30m_large_trend_probability": 90,
           "probability_direction": "falling"})",
       false, 0, 90},
      {"a fraction is a percent", {65}, 1,
       R"({"action": "KEEP_PENDING", "next_30m_large_trend_probability": 0.7, "probability_direction": "上升"})",
       false, 2, 70},
      {"one is a hundred percent", {}, 0, R"({"one_way_risk_probability": 1})", false, 0, 100},
      {"confirmed breakout cancels at once", {}, 0,
       R"({"action": "cancel_pending", "confidence": 0.9, "next_30m_large_trend_probability": 30,
           "confirmed_one_way_breakout": true})",
       true, 0, 30},
      {"breakout in words is not a confirmation", {}, 0,
       R"({"action": "CANCEL_PENDING", "confidence": 95, "confirmed_one_way_breakout": "确认"})", false, 0, 0},
      {"breakout below the hard confidence", {}, 0,
       R"({"action": "CANCEL_PENDING", "confidence": 84, "confirmed_one_way_breakout": "yes"})", false, 0, 0},
      {"three rises but too little confidence", {65, 68, 71}, 2,
       R"({"action": "CANCEL_PENDING", "confidence": 74, "next_30m_large_trend_probability": 80})", false, 3, 80},
  };
  for (const auto& k : cases) {
    fresh();
    set_account(view(0, 3, 2640.0));
    Json stored = plan().to_json();
    for (double p : k.history) stored["one_way_risk_history"].push_back(Json{{"probability", p}, {"time", 1}});
    // The stored count stands in for earlier reviews, so a single answer can be tested as the
    // second or third rise.
    stored["one_way_rising_count"] = k.stored_count;
    Controller& c = running(stored);
    const RuntimeState s = review(c, k.answer);
    EXPECT_EQ(bridge->count("cancel"), k.cancelled ? 1 : 0) << k.name;
    // Stops here when the plan is unexpectedly gone, since the checks below dereference it.
    ASSERT_EQ(s.martingale_plan.has_value(), !k.cancelled) << k.name << ": " << s.message;
    if (k.cancelled) {
      EXPECT_NE(s.message.find("明确单边突破"), std::string::npos) << k.name << ": " << s.message;
      // No plan is left to read, so the count and probability of a cancelled row are not compared.
      continue;
    }
    const Json& p = *s.martingale_plan;
    EXPECT_EQ(p["one_way_rising_count"], k.rising_count) << k.name;
    EXPECT_DOUBLE_EQ(p["one_way_risk_history"].back()["probability"].get<double>(), k.probability) << k.name;
  }
}

TEST_F(LadderAi4Test, CancellationStandsOnlyOnTheVenuesView) {
  // A confirmation given as the text "1" is accepted, and with a confidence of 90 the first review
  // already asks for the cancel.
  const std::string breakout = pending_answer(90, "CANCEL_PENDING", 90, R"(, "confirmed_one_way_breakout": "1")");
  // The bridge's reply and the venue's behaviour are set separately: ack is the reply, answer_lost
  // loses it on the way, and venue_applies decides whether the orders really disappear from the
  // account view.
  struct Case {
    const char* name;
    bool ack;
    bool answer_lost;
    bool venue_applies;
    bool filled_meanwhile;
    bool dropped;
    int cancels;
  };
  // The plan is dropped when the orders are gone, even if the reply was lost. It stays when the
  // cancel was acknowledged but the orders are still shown, and when it was refused; in both rows
  // the command was sent once. A fill during the review prevents the command altogether, as the
  // answer judged a ladder without positions.
  const std::vector<Case> cases = {
      {"acknowledged and gone", true, false, true, false, true, 1},
      {"answer lost, orders gone", true, true, true, false, true, 1},
      {"acknowledged, orders still shown", true, false, false, false, false, 1},
      {"refused", false, false, true, false, false, 1},
      {"a level filled while AI4 thought", true, false, true, true, false, 0},
  };
  for (const auto& k : cases) {
    fresh();
    set_account(view(0, 3, 2640.0));
    bridge->set_side_result(k.ack);
    bridge->set_side_answer_lost(k.answer_lost);
    bridge->set_apply_commands(k.venue_applies);
    Controller& c = running(plan().to_json());
    if (k.filled_meanwhile) {
      // The delay keeps AI4 busy while the account changes. The new view must come after
      // refresh(), so that the review starts on three unfilled orders and finds one position and
      // two orders when it ends.
      fake.script({.answer = breakout, .delay_seconds = 0.3});
      c.refresh();
      set_account(view(1, 2, 2637.0));
      ASSERT_TRUE(wait_until([&] { return !c.ai4_pending_review_running(); }));
    } else {
      review(c, breakout);
    }
    const RuntimeState s = c.state();
    EXPECT_EQ(bridge->count("cancel"), k.cancels) << k.name;
    EXPECT_EQ(!s.martingale_plan.has_value(), k.dropped) << k.name << ": " << s.message;
    if (!k.dropped && k.cancels > 0) {
      EXPECT_NE(s.message.find("MT5尚未全部确认"), std::string::npos) << k.name << ": " << s.message;
    }
    for (const auto& call : bridge->calls()) EXPECT_EQ(call.side, "LONG") << k.name;
  }
}

TEST_F(LadderAi4Test, CadenceFollowsTheFrequencyAndStopsBeforeTheDeadline) {
  struct Case {
    const char* frequency;
    double deadline_from_now;
    double next_from_now;  // -1: no further review
    double minutes;
  };
  // The next review is the cadence or 60 s before the deadline, whichever is earlier. With a
  // medium cadence of 600 s and 90 s left it falls at 30 s; with 50 s left that point has already
  // passed, so none is planned.
  const std::vector<Case> cases = {
      {"high", 3600, 240, 4}, {"continuous", 3600, 120, 2}, {"low", 3600, 1200, 20},
      {"medium", 90, 30, 10}, {"medium", 50, -1, 10},
  };
  for (const auto& k : cases) {
    fresh();
    configure([&](foundation::Config& cfg) { cfg.martingale_ai_trade_frequency = k.frequency; });
    set_account(view(0, 3, 2640.0));
    MartingalePlan p = plan();
    // Only the side's deadline moves; the plan's own stays at 3600 s. The shortened times below
    // therefore show that the side's value is the one used.
    p.sides["LONG"].first_fill_deadline = clock.now() + k.deadline_from_now;
    Controller& c = running(p.to_json());
    const RuntimeState s = review(c, R"({"action": "KEEP_PENDING"})");
    ASSERT_TRUE(s.martingale_plan.has_value());
    const Json& stored = *s.martingale_plan;
    const double expected = k.next_from_now < 0 ? 0.0 : clock.now() + k.next_from_now;
    EXPECT_DOUBLE_EQ(stored["next_ai4_review_at"].get<double>(), expected) << k.frequency << " " << k.deadline_from_now;
    // The stored cadence stays at 10 minutes even where the deadline pulled the next review
    // forward to 30 s or removed it.
    EXPECT_DOUBLE_EQ(stored["pending_review_minutes"].get<double>(), k.minutes) << k.frequency;
    EXPECT_NE(s.message.find("期望走势仍可能在剩余时效内完成"), std::string::npos) << s.message;
  }
}

TEST_F(LadderAi4Test, FailedReviewKeepsTheLadderAndRetriesAtTheCadence) {
  struct Case {
    const char* name;
    bool market;
    std::string answer;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"no broker quote", false, "", "经纪商实时行情暂不可用"},
      {"provider failure", true, "500", "AI4挂单复核暂时失败"},
  };
  for (const auto& k : cases) {
    fresh_root();
    build_ai();
    // The quote differs by row, which is why this loop does not use fresh(): that would put a
    // quote in place for both.
    bridge->set_market(k.market ? std::optional(market()) : std::nullopt);
    set_account(view(0, 3, 2640.0));
    Controller& c = running(plan().to_json());
    // Every attempt of the provider client fails.
    if (!k.answer.empty()) fake.script({.status = 500, .answer = "{}", .times = 10});
    c.refresh();
    ASSERT_TRUE(wait_until([&] { return !c.ai4_pending_review_running(); }));
    const RuntimeState s = c.state();
    ASSERT_TRUE(s.martingale_plan.has_value()) << k.name;
    // A failure moves the review on by the full cadence, so a broken provider or a missing quote
    // does not cause a new attempt on every tick.
    EXPECT_DOUBLE_EQ((*s.martingale_plan)["next_ai4_review_at"].get<double>(), clock.now() + 600) << k.name;
    EXPECT_NE(s.message.find(k.message_part), std::string::npos) << k.name << ": " << s.message;
    EXPECT_NE(s.message.find("10.0分钟后重试"), std::string::npos) << k.name << ": " << s.message;
    EXPECT_EQ(bridge->count("cancel"), 0);
    // A lock left here would be only 600 s old at the retry, still short of the 900 s after which
    // it may be taken over.
    EXPECT_TRUE(fs::is_empty(root / "data" / "ai4_locks")) << k.name;
  }
}

TEST_F(LadderAi4Test, TwoControllersShareOneLockKey) {
  set_account(view(0, 3, 2640.0));
  const Json stored = plan().to_json();
  Controller& first = running(stored);
  // A second engine on the same data root (another process would look the same).
  auto second_ai = ai;
  build_ai();
  // build_ai() has put a new object into the fixture's member; the swap gives the first
  // controller's AI back to the member and leaves the new one for the second controller.
  std::swap(ai, second_ai);
  ControllerOptions second_options = options();
  second_options.ai = second_ai;
  Controller second(std::move(second_options));
  // The same stored plan gives the same creation time, login and symbol, hence the same lock key
  // as the first controller's.
  supervise(second, stored);

  fake.script({.answer = R"({"action": "KEEP_PENDING"})", .delay_seconds = 0.3});
  first.refresh();
  // The delayed answer keeps the lock held; without this check the second refresh could run
  // against a lock already released.
  ASSERT_TRUE(first.ai4_pending_review_running());
  second.refresh();  // the first holds the lock: the second waits 30 s
  EXPECT_FALSE(second.ai4_pending_review_running());
  EXPECT_DOUBLE_EQ((*second.state().martingale_plan)["next_ai4_review_at"].get<double>(), clock.now() + 30);
  ASSERT_TRUE(wait_until([&] { return !first.ai4_pending_review_running(); }));
  // One request for two controllers: the second gave way and did not ask.
  EXPECT_EQ(fake.request_count(), 1u);
  clock.advance(30);
  review(second, R"({"action": "KEEP_PENDING"})");
  EXPECT_EQ(fake.request_count(), 2u);

  // A lock left behind by a process that died is taken over after 900 s.
  const std::string path = lock_file(stored["created_at"].get<double>());
  struct Case {
    double age;
    bool taken_over;
  };
  for (const Case k : {Case{899, false}, Case{901, true}}) {
    // Longer than either wait that can be pending here, the 600 s after a finished review or the
    // 30 s after a held lock, so both rows start with a review due.
    clock.advance(600);
    foreign_lock(path, k.age);
    const std::size_t before = fake.request_count();
    fake.script({.answer = R"({"action": "KEEP_PENDING"})"});
    second.refresh();
    ASSERT_TRUE(wait_until([&] { return !second.ai4_pending_review_running(); }));
    EXPECT_EQ(fake.request_count(), before + (k.taken_over ? 1 : 0)) << k.age;
    // After a takeover the file disappears, because the review releases the lock as its own. A
    // lock that is respected stays where it is.
    EXPECT_EQ(fs::exists(path), !k.taken_over) << k.age;
    if (!k.taken_over) {
      EXPECT_DOUBLE_EQ((*second.state().martingale_plan)["next_ai4_review_at"].get<double>(), clock.now() + 30);
      // The next row must start without this file, and the answer nobody fetched must not be left
      // to serve a later request.
      fs::remove(path);
      fake.clear_script();
    }
  }
  second.stop();
}

// ---------------------------------------------------------------- filled side

TEST_F(LadderAi4Test, TimeRiskGrowsWithAgeAndLoss) {
  struct Case {
    double opened_minutes_ago;
    double loss_minutes;  // 0: in profit
    long long score;
    double age_minutes;
  };
  // The rows with a negative age describe a position opened after the controller's present time,
  // as when the venue's clock runs ahead; age and score are then 0 instead of negative. The
  // profitable position of 5 minutes still scores 1 from its age.
  const std::vector<Case> cases = {
      {20, 20, 30, 20}, {130, 80, 100, 130}, {5, 0, 1, 5}, {-3, 0, 0, 0}, {-1, 0, 0, 0},
  };
  for (const auto& k : cases) {
    const double now = clock.now();
    venues::OwnedMartingaleView status;
    status.raw = Json{{"long_positions", 1},
                      {"long_profit", k.loss_minutes > 0 ? -5.0 : 3.0},
                      {"long_oldest_position_time", now - k.opened_minutes_ago * 60}};
    // The start of the loss is read from the side plan, while the opening time comes from the
    // venue's view. In profit the key is left out.
    Json sp = Json::object();
    if (k.loss_minutes > 0) sp["floating_loss_since"] = now - k.loss_minutes * 60;
    const Json t = Controller::_martingale_position_timing(status, "LONG", sp, now);
    EXPECT_EQ(t["time_risk_score"], k.score) << k.opened_minutes_ago;
    EXPECT_DOUBLE_EQ(t["position_age_minutes"].get<double>(), k.age_minutes) << k.opened_minutes_ago;
    EXPECT_EQ(t["time_risk_factors"]["loss_persisting"], k.loss_minutes > 0);
  }
}

// Adds a side with open positions, where a review may move the stop, move the take profit or close
// the basket. Results are read from the bridge's record of synced prices and commands and from the
// plan's lifecycle events.
class ProtectionReviewTest : public LadderAi4Test {
 protected:
  // Two filled LONG levels at 2640 on a quote of 2643 with one order left; the
  // basket target is the precomputed 2648 (no tick value to recompute it).
  Json filled_plan() {
    MartingalePlan p = plan();
    // Zero switches the pending review off, so a request counted in these tests belongs to the
    // protection review.
    p.next_ai4_review_at = 0;
    p.sides["LONG"].ever_filled = true;
    p.sides["LONG"].tick_value = 0.0;
    return p.to_json();
  }

  void filled_view(double profit, double oldest_minutes_ago = 20) {
    auto a = view(2, 1, 2643.0, profit);
    // The opening time is set after view() has built the account, and the position's age is
    // derived from it.
    a.martingale_ai.raw["long_oldest_position_time"] = clock.now() - oldest_minutes_ago * 60;
    set_account(a);
  }

  // One tick that offers the review; waits for it when one starts.
  RuntimeState protect(Controller& c, const std::string& answer) {
    fake.script({.answer = answer});
    c.refresh();
    // Returns at once when no review was started. Unlike review() this helper does not insist on a
    // request, so callers compare the request count themselves.
    EXPECT_TRUE(wait_until([&] { return !c.ai4_stop_review_running("LONG"); }));
    return c.state();
  }

  static int events(const Json& plan, const std::string& stage, const std::string& action) {
    int n = 0;
    // Both comparisons must hold for an event to count; the boolean adds 1 or 0.
    for (const auto& e : plan["lifecycle_events"]) n += e["stage"] == stage && e["action"] == action;
    return n;
  }
};

// On a profitable side a stop passes when it lies between the hard stop of 2620 and the price of
// 2643 with enough confidence: 2630 at 70 is synced, while 2615, 2646 and a confidence of 54 are
// not. A losing side also needs confirmed adverse acceptance. A stop already held at 2635 rules
// out 2630, since a long stop may only rise. A hard stop of 0 counts as none and sets no lower
// bound.
TEST_F(ProtectionReviewTest, AnswersActOnlyThroughTheirGates) {
  struct Case {
    const char* name;
    double profit;
    std::string answer;
    Json side_extra;  // keys merged into the side plan
    std::vector<double> stops;
    int closes;
    std::vector<double> take_profits;
  };
  // Closing has stricter gates. An invalidation close works only on a losing side with a broken
  // structure and a stated low reachability; leaving the reachability out refuses it. Taking
  // profit early passes at a reachability of 30, but not with a target probability of 60. A new
  // take profit must lie nearer than the baseline of 2648, so 2647 passes and 2649 does not.
  const std::vector<Case> cases = {
      {"stop tightened on a profitable side", 2,
       R"({"action": "MOVE_STOP", "confidence": 70, "new_stop_price": 2630})", Json::object(), {2630}, 0, {}},
      {"stop beyond the hard stop", 2, R"({"action": "MOVE_STOP", "confidence": 70, "new_stop_price": 2615})",
       Json::object(), {}, 0, {}},
      {"stop beyond the price", 2, R"({"action": "MOVE_STOP", "confidence": 70, "new_stop_price": 2646})",
       Json::object(), {}, 0, {}},
      {"stop at too little confidence", 2, R"({"action": "MOVE_STOP", "confidence": 54, "new_stop_price": 2630})",
       Json::object(), {}, 0, {}},
      {"losing side without adverse acceptance", -3,
       R"({"action": "MOVE_STOP", "confidence": 90, "new_stop_price": 2630})", Json::object(), {}, 0, {}},
      {"losing side with adverse acceptance", -3,
       R"({"action": "MOVE_STOP", "confidence": 85, "new_stop_price": 2630, "adverse_acceptance_confirmed": "是"})",
       Json::object(), {2630}, 0, {}},
      {"a stop that would loosen the one held", 2,
       R"({"action": "MOVE_STOP", "confidence": 70, "new_stop_price": 2630})", Json{{"last_rule_stop", 2635.0}},
       {}, 0, {}},
      {"a long side without any hard stop", 2, R"({"action": "MOVE_STOP", "confidence": 70, "new_stop_price": 2630})",
       Json{{"remote_stop", 0}}, {2630}, 0, {}},
      {"AI4 alone never closes at market", -3, R"({"action": "MARKET_CLOSE", "confidence": 99})", Json::object(), {},
       0, {}},
      {"invalidation close of a profitable side", 2,
       R"({"action": "CLOSE_INVALIDATED", "confidence": 95, "structure_still_valid": false, "tp_reachability": 10})",
       Json::object(), {}, 0, {}},
      {"invalidation close of a losing side", -3,
       R"({"action": "CLOSE_INVALIDATED", "confidence": 90, "structure_still_valid": false, "tp_reachability": 0.3})",
       Json::object(), {}, 1, {}},
      {"invalidation close with reachable target", -3,
       R"({"action": "CLOSE_INVALIDATED", "confidence": 90, "structure_still_valid": false})", Json::object(), {}, 0,
       {}},
      {"profit taken early", 2, R"({"action": "TAKE_PROFIT", "confidence": 85, "tp_reachability": 30})",
       Json::object(), {}, 1, {}},
      {"profit taken while the target is still likely", 2,
       R"({"action": "TAKE_PROFIT", "confidence": 85, "target_reach_probability": 60})", Json::object(), {}, 0, {}},
      {"nearer take profit", 2, R"({"action": "MOVE_TAKE_PROFIT", "confidence": 75, "new_take_profit_price": 2647})",
       Json::object(), {}, 0, {2647}},
      {"take profit beyond the baseline", 2,
       R"({"action": "MOVE_TAKE_PROFIT", "confidence": 75, "new_take_profit_price": 2649})", Json::object(), {}, 0,
       {}},
  };
  for (const auto& k : cases) {
    fresh();
    bridge->offer_protection_sync(true);
    bridge->script_syncs({});
    filled_view(k.profit);
    Json stored = filled_plan();
    for (const auto& item : k.side_extra.items()) stored["sides"]["LONG"][item.key()] = item.value();
    Controller& c = running(stored);
    const std::size_t before = fake.request_count();
    const RuntimeState s = protect(c, k.answer);
    // Many rows expect that nothing happens; without this check they would also pass if no review
    // had run.
    ASSERT_EQ(fake.request_count(), before + 1) << k.name;
    EXPECT_EQ(bridge->synced_stop_losses(), k.stops) << k.name;
    EXPECT_EQ(bridge->count("close_side"), k.closes) << k.name;
    // The monitor syncs the basket target too; only AI4's proposal is of interest here.
    std::vector<double> nearer;
    for (double tp : bridge->synced_take_profits()) {
      // The small margin keeps the monitor's own 2648 out of the list despite rounding.
      if (tp < 2648.0 - 1e-9) nearer.push_back(tp);
    }
    EXPECT_EQ(nearer, k.take_profits) << k.name;
    ASSERT_TRUE(s.martingale_plan.has_value()) << k.name;
    const Json& sp = (*s.martingale_plan)["sides"]["LONG"];
    // The answer is logged once under its own action, whether or not its gates let it through.
    EXPECT_EQ(events(*s.martingale_plan, "ai4_review", Json::parse(k.answer)["action"].get<std::string>()), 1)
        << k.name;
    if (!k.stops.empty()) {
      EXPECT_DOUBLE_EQ(sp["last_ai4_stop"].get<double>(), k.stops.back()) << k.name;
    }
    if (k.closes > 0) {
      // The plan outlives the acknowledged close: the state records the bridge's reply, and the
      // venue's view in this test still shows the positions.
      EXPECT_EQ(sp["close_state"], "ACKNOWLEDGED") << k.name;
      EXPECT_EQ(events(*s.martingale_plan, "bridge_ack", "close"), 1) << k.name;
      EXPECT_EQ(bridge->count("cancel"), 1) << k.name << ": the left order goes first";
    }
    if (!k.take_profits.empty()) {
      EXPECT_DOUBLE_EQ(sp["ai4_take_profit_override"]["price"].get<double>(), k.take_profits.back());
      // The override is stored with the number of filled levels it was made for, as the baseline
      // target changes with that number.
      EXPECT_EQ(sp["ai4_take_profit_override"]["filled_count"], 2);
    }
    for (const auto& call : bridge->calls()) EXPECT_EQ(call.side, "LONG") << k.name;
  }
}

TEST_F(ProtectionReviewTest, LostStopAnswerIsSentOnceMoreWhileTheSideIsOpen) {
  bridge->offer_protection_sync(true);
  bridge->script_stop_syncs({FakeLadderBridge::StopSync::kThrow, FakeLadderBridge::StopSync::kAccept});
  filled_view(2);
  Controller& c = running(filled_plan());
  const RuntimeState s = protect(c, R"({"action": "MOVE_STOP", "confidence": 70, "new_stop_price": 2630})");
  // The bridge records the attempt that threw as well, so the same price appears twice; the stop
  // is then kept in the plan from the accepted one.
  EXPECT_EQ(bridge->synced_stop_losses(), (std::vector<double>{2630, 2630}));
  EXPECT_DOUBLE_EQ((*s.martingale_plan)["sides"]["LONG"]["last_ai4_stop"].get<double>(), 2630);
}

TEST_F(ProtectionReviewTest, AcceptedBreakoutAgainstAHybridBasketClosesItWhateverAi4Says) {
  bridge->offer_protection_sync(true);
  auto a = view(2, 1, 2643.0, -3.0);
  FakeLadderBridge::set_hybrid_side(a, "long", 2, 1, -3.0);
  a.martingale_ai.raw["hybrid_long_volume"] = 0.02;
  a.martingale_ai.raw["hybrid_long_weighted_open_price"] = 2640.0;
  set_account(a);
  Json stored = filled_plan();
  // The breakout is already accepted in the stored plan, so the rule can act without help from
  // AI4's answer.
  stored["sides"]["LONG"]["breakout_exclusion"] = Json{{"accepted", true}, {"confirmed", true}};
  Controller& c = live("hybrid");
  c.enable_smart();
  // Plan and mode go in through one update, so neither is set without the other.
  c.update_state([&](RuntimeState& s) {
    s.martingale_plan = stored;
    s.mode = mode::kAiPendingActive;
  });
  // The answer asks to hold with high confidence, and the basket is closed all the same: one
  // cancel for the remaining order and one close for the side.
  const RuntimeState s = protect(c, R"({"action": "HOLD_STOP", "confidence": 90})");
  EXPECT_EQ(bridge->count("cancel"), 1);
  EXPECT_EQ(bridge->count("close_side"), 1);
  for (const auto& call : bridge->calls()) {
    if (call.command == "cancel" || call.command == "close_side") {
      EXPECT_EQ(call.strategy_origin, "hybrid");
    }
  }
  ASSERT_TRUE(s.martingale_plan.has_value());
  const Json& p = *s.martingale_plan;
  // Two separate records are expected: the rule's own verdict and the fact that it replaced AI4's
  // answer.
  EXPECT_EQ(events(p, "deterministic_breakout_protection", "EXIT"), 1);
  EXPECT_EQ(events(p, "deterministic_override", "MARKET_CLOSE"), 1);
  EXPECT_EQ(p["sides"]["LONG"]["close_state"], "ACKNOWLEDGED");
  EXPECT_EQ(p["sides"]["LONG"]["deterministic_breakout_protection"]["phase"], "EXIT");
}

TEST_F(ProtectionReviewTest, ReviewIsScheduledOnlyWhereItMayRun) {
  struct Case {
    const char* name;
    std::function<void(foundation::Config&)> settings;
    bool foreign_lock;
    bool reviewed;
    double next_from_now;
  };
  // An excluded venue or a disabled AI4 plans no review time at all, whereas a lock held elsewhere
  // only postpones the review by 60 s.
  const std::vector<Case> cases = {
      // 20 minutes old, in loss for 20 minutes: a score of 30, the next review after 90 s.
      {"due", [](foundation::Config&) {}, false, true, 90},
      {"exchange venue", [](foundation::Config& c) { c.martingale_venue = "exchange"; }, false, false, 0},
      {"AI4 switched off", [](foundation::Config& c) { c.ai4_enabled = false; }, false, false, 0},
      {"lock held elsewhere", [](foundation::Config&) {}, true, false, 60},
  };
  for (const auto& k : cases) {
    fresh();
    bridge->offer_protection_sync(true);
    // Puts venue and switch back to the reviewing state before the row's own change, so a row does
    // not inherit what an earlier one turned off.
    configure([](foundation::Config& cfg) {
      cfg.martingale_venue = "mt5";
      cfg.ai4_enabled = true;
    });
    configure(k.settings);
    filled_view(-3, 20);
    Json stored = filled_plan();
    stored["sides"]["LONG"]["floating_loss_since"] = clock.now() - 20 * 60;
    if (k.foreign_lock) {
      // This key has its own prefix and ends with the side, unlike the pending key, so the two
      // kinds of review do not block each other, nor do the two sides of one plan.
      const std::string key =
          foundation::sha256_hex("martingale_stop|" + foundation::py_float_text(stored["created_at"].get<double>()) +
                                 "|" + FakeLadderBridge::account().login + "|XAUUSDc|LONG");
      foreign_lock((root / "data" / "ai4_locks" / (key + ".lock")).string(), 10);
    }
    Controller& c = running(stored);
    const std::size_t before = fake.request_count();
    const RuntimeState s = protect(c, R"({"action": "HOLD_STOP"})");
    EXPECT_EQ(fake.request_count(), before + (k.reviewed ? 1 : 0)) << k.name;
    const Json& next = foundation::field((*s.martingale_plan)["sides"]["LONG"], "next_stop_ai4_review_at");
    if (k.next_from_now > 0) {
      EXPECT_DOUBLE_EQ(next.get<double>(), clock.now() + k.next_from_now) << k.name;
    } else {
      EXPECT_TRUE(next.is_null()) << k.name;
    }
    // Rows without a review leave their scripted answer unused; it must not reach the next row.
    fake.clear_script();
  }
}

}  // namespace
}  // namespace qv::martingale::test
