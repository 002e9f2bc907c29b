// Supervision of a live ladder on the tick: unfilled sides, finished sides,
// basket targets and the take-profit sync with its back-off.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/values.h"
#include "martingale/controller_fixture.h"
#include "martingale/ladder_plan.h"

namespace qv::martingale::test {
namespace {

using foundation::field;
using qv::testing::FakeLadderBridge;
using venues::AccountState;

// Each test sets a venue view on the fake bridge, stores a plan in the runtime state and calls
// refresh() for one supervision pass. The outcome is then read from the controller's state and
// from the calls the bridge recorded. Time is the fixture's clock, so deadlines are reached by
// advancing it.
class LadderMonitorTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    configure(ai_pending_all_day);
  }

  // A one-way LONG ladder of three levels created a minute ago.
  MartingalePlan plan(const std::vector<const char*>& sides = {"LONG"}) {
    MartingalePlan p;
    p.plan_id = random_hex_id();
    p.symbol = "XAUUSDc";
    // A minute of age puts the ladder past the grace a new one gets. With created_at set to now,
    // an empty view would not end the plan yet.
    p.created_at = clock.now() - 60;
    p.first_fill_deadline = clock.now() + 600;
    p.authorization_deadline = clock.now() + 3600;
    p.direction_mode = sides.size() > 1 ? "two_way" : "one_way";
    for (const char* side : sides) {
      const bool is_long = std::string(side) == "LONG";
      MartingaleSidePlan sp;
      for (double offset : {2.0, 4.0, 7.0}) {
        // LONG levels step down to 2638, 2636 and 2633, SHORT levels step up to 2662, 2664 and
        // 2667. The stops at 2620 and 2680 lie beyond the last level.
        const double price = is_long ? 2640.0 - offset : 2660.0 + offset;
        sp.levels.push_back({side, price, 0.01, is_long ? 2620.0 : 2680.0, "r"});
      }
      // Indexed by filled levels minus one: a LONG side with one fill closes at 2642, with two at
      // 2641. Each further fill moves the target closer to the entries.
      sp.target_prices_by_filled_count = is_long ? std::vector<double>{2642.0, 2641.0, 2640.0}
                                                 : std::vector<double>{2658.0, 2659.0, 2660.0};
      sp.profit_target = 10.0;
      sp.tick_size = 0.01;
      sp.tick_value = 1.0;
      sp.first_fill_deadline = p.first_fill_deadline;
      // A LONG test reaches the lower line with a bid such as 2599. The ordinary quotes of these
      // tests stay between the two lines, so only the boundary cases trip them.
      sp.cancel_if_below = 2600.0;
      sp.cancel_if_above = 2700.0;
      p.sides[side] = sp;
    }
    return p;
  }

  // The venue's view: the own LONG side and the quote.
  void view(long long positions, long long orders, double bid, double profit = 0.0, double volume = 0.0,
            double weighted = 0.0) {
    bridge->set_state(long_side_view(positions, orders, bid, profit, volume, weighted));
  }

  // Takes raw JSON so that a test can store older or damaged layouts that to_json() of a fresh
  // plan does not produce. Set the bridge's view before the first refresh(), which is the pass
  // that reads it.
  Controller& running(const Json& stored) {
    Controller& c = live();
    c.enable_smart();
    c.update_state([&](RuntimeState& s) {
      s.martingale_plan = stored;
      s.mode = mode::kAiPendingActive;
    });
    return c;
  }
  Controller& running(const MartingalePlan& p) { return running(p.to_json()); }

  // The sync finishes apart from refresh(), so a test has to wait for it. The count alone is not
  // enough: the call can be recorded while the entry is still in flight and its next_at not yet
  // settled.
  bool wait_sync_done(Controller& c, std::size_t syncs) {
    return wait_until([&] { return bridge->synced_take_profits().size() >= syncs && !c.tp_sync_entry("LONG").inflight; },
                      5);
  }
};

TEST_F(LadderMonitorTest, TakeProfitFollowsTheBasketAndBacksOffOnRefusals) {
  view(2, 1, 2637.0, -1.0, 0.03, 2639.0);
  bridge->offer_protection_sync(true);
  // Six refusals, one for each delay in the loop below, then one success for the refresh after it.
  bridge->script_syncs({false, false, false, false, false, false, true});
  Controller& c = running(plan());
  std::size_t syncs = 0;
  // The wait doubles from 5 s and is capped: 5, 10, 20, 40, then 60 where doubling would give 80,
  // and it stays at 60.
  for (double delay : {5.0, 10.0, 20.0, 40.0, 60.0, 60.0}) {
    c.refresh();
    ASSERT_TRUE(wait_sync_done(c, ++syncs));
    const auto entry = c.tp_sync_entry("LONG");
    // The exact comparison works because the fake clock stands still between the refused sync and
    // this line.
    EXPECT_DOUBLE_EQ(entry.next_at - clock.monotonic(), delay);
    c.refresh();  // still backing off: nothing new is sent
    EXPECT_EQ(bridge->synced_take_profits().size(), syncs);
    // Advancing by exactly the delay also checks that a retry is due at next_at itself, not only
    // after it.
    clock.advance(delay);
  }
  c.refresh();
  ASSERT_TRUE(wait_sync_done(c, ++syncs));
  const auto sent = bridge->synced_take_profits();
  // The basket's own target (above its average entry), the same every time.
  for (double tp : sent) EXPECT_DOUBLE_EQ(tp, sent.front());
  EXPECT_GT(sent.front(), 2639.0);
  Json side;
  // The accepted price can reach the stored plan a little after the in-flight flag clears, so this
  // polls in real time, up to 5000 sleeps of 1 ms. A null side simply contains nothing, which
  // keeps the loop going.
  for (int i = 0; i < 5000 && !side.contains("last_synced_tp"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    side = (*c.state().martingale_plan)["sides"]["LONG"];
  }
  ASSERT_TRUE(side.contains("last_synced_tp"));
  EXPECT_DOUBLE_EQ(side["last_synced_tp"].get<double>(), sent.front());
  // The view carries a profit of -1.0, so the passes above must also have noted the start of the
  // floating loss.
  EXPECT_TRUE(side.contains("floating_loss_since"));
  // Sixty seconds is the longest back-off, so a missing sync after it cannot be put down to
  // waiting.
  clock.advance(60);
  c.refresh();  // in step with the venue: no further sync
  EXPECT_EQ(bridge->synced_take_profits().size(), syncs);
}

TEST_F(LadderMonitorTest, ReachedTargetClosesTheSideAndEndsAOneWayPlan) {
  // One filled level selects the first target, 2642.0, and the bid of 2642.5 is past it. The two
  // orders still pending do not hold up the close.
  view(1, 2, 2642.5);
  Controller& c = running(plan());
  c.refresh();
  EXPECT_EQ(bridge->count("close_side"), 1);
  const RuntimeState s = c.state();
  EXPECT_FALSE(s.martingale_plan.has_value());
  EXPECT_EQ(s.mode, mode::kAnalyzing);
  EXPECT_NE(s.message.find("LONG已达到成交1层对应目标价2642.0"), std::string::npos) << s.message;
}

TEST_F(LadderMonitorTest, UnfilledSides) {
  struct Case {
    const char* name;
    std::vector<const char*> sides;
    double deadline_from_now;
    double bid;
    // When false, the cancel call reports success but the view keeps its orders. The plan must
    // then stay, because the venue's view decides and not the acknowledgement.
    bool venue_applies_cancel;
    int cancels;
    bool plan_kept;
    std::vector<std::string> sides_left;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"expired one-way side", {"LONG"}, -1, 2639.0, true, 1, false, {}, "已撤销单向计划并重新进行完整分析"},
      {"expired side of a two-way plan", {"LONG", "SHORT"}, -1, 2639.0, true, 1, true, {"SHORT"}, "补单首层在时效内未成交"},
      {"boundary touched", {"LONG"}, 600, 2599.0, true, 0, true, {"LONG"}, "挂单继续保留"},
      {"cancel acknowledged but orders still shown", {"LONG"}, -1, 2639.0, false, 1, true, {"LONG"}, "仍检测到LONG挂单"},
  };
  for (const auto& k : cases) {
    // Every case starts afresh, so the cancel counts below belong to that case alone. It has to
    // come before the view is set on the bridge.
    fresh_root();
    MartingalePlan p = plan(k.sides);
    // Replaces the 600 s that plan() gave each side. In the two-way case SHORT is overdue as well,
    // yet the single refresh is expected to cancel one side only, so SHORT is what remains.
    for (auto& [side, sp] : p.sides) sp.first_fill_deadline = clock.now() + k.deadline_from_now;
    // Too little authorisation for a refill: no refill worker races these checks.
    p.authorization_deadline = clock.now() + 600;
    view(0, 3, k.bid);
    auto a = bridge->current();
    if (k.sides.size() > 1) FakeLadderBridge::set_side(a, "short", 0, 3, 0);
    bridge->set_state(a);
    bridge->set_apply_commands(k.venue_applies_cancel);
    Controller& c = running(p);
    c.refresh();
    const RuntimeState s = c.state();
    EXPECT_EQ(bridge->count("cancel"), k.cancels) << k.name;
    // A fatal check, since the lines below dereference the plan. A failure here also ends the
    // remaining cases.
    ASSERT_EQ(s.martingale_plan.has_value(), k.plan_kept) << k.name << ": " << s.message;
    if (k.plan_kept) {
      std::vector<std::string> left;
      for (const auto& [side, sp] : (*s.martingale_plan)["sides"].items()) left.push_back(side);
      EXPECT_EQ(left, k.sides_left) << k.name;
    }
    EXPECT_NE(s.message.find(k.message_part), std::string::npos) << k.name << ": " << s.message;
    if (std::string(k.name) == "boundary touched") {
      // Touching the line cancels nothing. It brings the next review forward to this very moment
      // and records which side touched it.
      EXPECT_DOUBLE_EQ((*s.martingale_plan)["next_ai4_review_at"].get<double>(), clock.now());
      EXPECT_TRUE((*s.martingale_plan)["boundary_breach_sides"].contains("LONG"));
    }
  }
}

// In this layout the deadline, the expected path and the cancel lines sit on the plan itself, so
// an invalid plan has its whole group of orders withdrawn at once instead of side by side.
TEST_F(LadderMonitorTest, OlderLayoutPlanIsJudgedByItsOwnDeadlineAndLines) {
  struct Case {
    const char* name;
    double deadline_from_now;
    const char* expected_path;
    double bid;
    bool venue_applies_cancel;
    bool cancel_refused;
    bool plan_kept;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"no expected path", 600, "", 2639.0, true, false, false,
       "旧版挂单计划缺少首层时效、期望走势或失效线，已撤销整组AI马丁挂单并立即重新分析"},
      {"first fill overdue", -1, "区间往返", 2639.0, true, false, false, "首层在30分钟时效内未成交，已撤销整组"},
      {"cancel acknowledged but orders still shown", -1, "区间往返", 2639.0, false, false, true,
       "挂单计划已失效，正在重试撤销整组挂单：撤单返回成功但仍检测到挂单"},
      {"cancel refused", -1, "区间往返", 2639.0, true, true, true, "挂单计划已失效，正在重试撤销整组挂单："},
      // Only recorded for the review: the tick leaves the message as it was.
      {"lower line touched", 600, "区间往返", 2599.5, true, false, true, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fresh_root();
    Json stored = plan().to_json();
    for (auto& [side, sp] : stored["sides"].items()) {
      (void)side;
      // Without its own deadline a side cannot be judged alone, which leaves the plan's value set
      // below as the one that counts.
      sp.erase("first_fill_deadline");
    }
    stored["first_fill_deadline"] = clock.now() + k.deadline_from_now;
    // This value shows up in the expected text of the overdue case, which speaks of 30 minutes.
    stored["pending_expiry_minutes"] = 30;
    stored["cancel_if_below"] = 2600.0;
    stored["cancel_if_above"] = 2700.0;
    stored["expected_path"] = k.expected_path;
    // Set well ahead so that the touched-line case can show the review being pulled from now + 900
    // to now.
    stored["next_ai4_review_at"] = clock.now() + 900;
    view(0, 3, k.bid);
    bridge->set_apply_commands(k.venue_applies_cancel);
    bridge->set_side_result(!k.cancel_refused);
    Controller& c = running(stored);
    const std::string message_before = c.state().message;
    c.refresh();
    const RuntimeState s = c.state();
    // A missing path or a passed deadline makes the plan invalid and costs one cancel call, even
    // if that call is refused. A touched line alone does not.
    const bool invalid = std::string(k.expected_path).empty() || k.deadline_from_now < 0;
    EXPECT_EQ(bridge->count("cancel"), invalid ? 1 : 0);
    ASSERT_EQ(s.martingale_plan.has_value(), k.plan_kept) << s.message;
    if (k.message_part) {
      EXPECT_NE(s.message.find(k.message_part), std::string::npos) << s.message;
    } else {
      EXPECT_EQ(s.message, message_before);
    }
    if (!invalid) {
      // The lines belong to the whole plan, so the breach is filed under LEGACY and not under a
      // side's name.
      const Json& breach = (*s.martingale_plan)["boundary_breach_sides"]["LEGACY"];
      EXPECT_EQ(breach.value("reason", ""), "Bid 2599.5 触及AI2下方结构边界 2600");
      EXPECT_DOUBLE_EQ((*s.martingale_plan)["next_ai4_review_at"].get<double>(), clock.now());
    }
  }
}

TEST_F(LadderMonitorTest, FreshLadderIsGivenTimeBeforeAnEmptyViewEndsIt) {
  MartingalePlan p = plan();
  p.created_at = clock.now();
  view(0, 0, 2639.0);
  Controller& c = running(p);
  c.refresh();
  EXPECT_TRUE(c.state().martingale_plan.has_value());
  // The same empty view is tolerated at age 0 and ends the plan at 11 s. The test does not fix
  // where in between the limit lies.
  clock.advance(11);
  c.refresh();
  EXPECT_FALSE(c.state().martingale_plan.has_value());
}

TEST_F(LadderMonitorTest, FinishedSideHasItsLeftoverOrdersCancelledFirst) {
  MartingalePlan p = plan();
  // Having been filled once and now showing no positions is what makes the side finished. Its two
  // orders are leftovers, and the plan may not end while their cancel is refused.
  p.sides["LONG"].ever_filled = true;
  view(0, 2, 2645.0);
  bridge->set_side_result(false);
  Controller& c = running(p);
  c.refresh();
  EXPECT_EQ(bridge->count("cancel"), 1);
  EXPECT_TRUE(c.state().martingale_plan.has_value());
  EXPECT_NE(c.state().message.find("残留挂单尚未确认撤销"), std::string::npos);
  bridge->set_side_result(true);
  // The clock has not moved since the refusal, so the retry must happen on the very next pass.
  c.refresh();
  EXPECT_FALSE(c.state().martingale_plan.has_value());
}

// The tick's read shows our side gone (a cached read) while the venue, read
// afresh, still holds it: nothing of the side is cancelled, confirmed flat or
// refilled and it stays in the plan. Once a fresh read shows the side gone, it
// ends as it always did.
TEST_F(LadderMonitorTest, ASideEndsOnlyOnAFreshReadThatShowsItGone) {
  struct Case {
    const char* name;
    const char* venue;
    bool filled;
    const char* close_state;      // a risk exit under way, or empty
    long long positions, orders;  // what the venue holds of LONG meanwhile
    bool fresh_read_tells;        // false: the fresh read is offline
    int cancels_at_end;           // the exchange's take profit and stop
    int flat_confirmations_at_end;
    bool refilled_at_end;
    const char* end_message;  // nullptr: not checked
  };
  const std::vector<Case> cases = {
      {"filled side on an exchange", "exchange", true, "", 2, 1, true, 1, 1, true, nullptr},
      {"filled side on MT5", "mt5", true, "", 2, 1, true, 0, 0, true, nullptr},
      {"never-filled side", "mt5", false, "", 0, 3, true, 0, 0, false, nullptr},
      {"filled side while the fresh read is offline", "exchange", true, "", 2, 1, false, 1, 1, true, nullptr},
      {"risk exit acknowledged", "mt5", true, "ACKNOWLEDGED", 1, 0, true, 0, 0, false,
       "LONG AI4风险退出已由MT5确认，等待下一轮分析"},
  };
  // A refill counts as started if a side is being replenished or LONG already has a retry time, so
  // the check holds whether the refill is still running or has been put off.
  auto refilling = [](const Json& p) {
    const Json& busy = field(p, "replenishing_sides");
    const Json& retry = field(p, "side_retry_at");
    return (busy.is_array() && busy.size() > 0) || (retry.is_object() && retry.contains("LONG"));
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fresh_root();
    configure([&](foundation::Config& cfg) { cfg.martingale_venue = k.venue; });
    auto fake = std::make_shared<CachedFlatRead>();
    fake->set_state(FakeLadderBridge::account());
    fake->offer_flat_confirmation(std::string(k.venue) == "exchange");
    // The replacement must follow fresh_root() and come before running() creates the controller
    // that is to use it.
    bridge = fake;
    MartingalePlan p = plan();
    p.direction_mode = "two_way";  // a finished side is refilled
    p.sides["LONG"].ever_filled = k.filled;
    Json stored = p.to_json();
    // Written into the JSON only when the case names a state, so the other cases keep whatever
    // to_json() stored.
    if (*k.close_state) stored["sides"]["LONG"]["close_state"] = k.close_state;
    Controller& c = running(stored);

    AccountState venue = long_side_view(k.positions, k.orders, 2637.0);
    venue.online = k.fresh_read_tells;
    fake->set_state(venue);
    // From here the tick's ordinary read shows LONG empty while a fresh one returns the venue
    // state set above, or an offline account.
    fake->cached_flat = true;
    RuntimeState s = c.refresh();
    // Reports the failure and moves on, so one broken case does not hide the others. The reference
    // below needs a plan to point to.
    if (!s.martingale_plan) {
      ADD_FAILURE() << "the plan ended on the cached read: " << s.message;
      continue;
    }
    // Refers into s, so it must not be used after s is assigned again by the second refresh.
    const Json& kept = *s.martingale_plan;
    EXPECT_TRUE(kept["sides"].contains("LONG")) << s.message;
    EXPECT_EQ(fake->count("cancel") + fake->count("close_side"), 0);
    EXPECT_EQ(fake->count("confirm_flat"), 0);
    EXPECT_FALSE(refilling(kept)) << kept.dump();
    if (kept["sides"].contains("LONG")) {
      EXPECT_NE(kept["sides"]["LONG"].value("close_state", ""), "CONFIRMED");
    }
    EXPECT_NE(s.message.find("LONG方向缓存显示已空仓，等待最新状态确认后再结束该方向"), std::string::npos)
        << s.message;

    // Now both reads agree that LONG is gone. The call counts were zero until here, so the totals
    // below come from this second pass.
    fake->set_state(long_side_view(0, 0, 2637.0));
    s = c.refresh();
    EXPECT_EQ(fake->count("cancel"), k.cancels_at_end);
    EXPECT_EQ(fake->count("confirm_flat"), k.flat_confirmations_at_end);
    if (k.end_message) {
      EXPECT_NE(s.message.find(k.end_message), std::string::npos) << s.message;
    }
    // Only a side that had filled and was not leaving on a risk exit is refilled. Otherwise no
    // side is left and the plan ends, even though it is two-way.
    if (k.refilled_at_end) {
      ASSERT_TRUE(s.martingale_plan.has_value()) << s.message;
      EXPECT_FALSE((*s.martingale_plan)["sides"].contains("LONG"));
      EXPECT_TRUE(refilling(*s.martingale_plan)) << s.martingale_plan->dump();
    } else {
      EXPECT_FALSE(s.martingale_plan.has_value()) << s.message;
      EXPECT_EQ(s.mode, mode::kAnalyzing);
    }
  }
}

TEST_F(LadderMonitorTest, StoredExpiryIsBoundedAndAMissingAuthorisationIsFilledIn) {
  Json stored = plan().to_json();
  // Both unusable expiries must come out as 120: 500 is above the bound and "x" is not a number.
  // The zero deadline counts as missing and becomes now + 120 * 60, that is 7200 s ahead.
  stored["pending_expiry_minutes"] = 500;
  stored["sides"]["LONG"]["pending_expiry_minutes"] = "x";
  stored["authorization_deadline"] = 0;
  view(0, 3, 2639.0);
  Controller& c = live();
  c.enable_smart();
  c.update_state([&](RuntimeState& s) { s.martingale_plan = stored; });
  c.refresh();
  const Json after = *c.state().martingale_plan;
  EXPECT_EQ(after["pending_expiry_minutes"], 120);
  EXPECT_EQ(after["sides"]["LONG"]["pending_expiry_minutes"], 120);
  EXPECT_EQ(after["authorization_minutes"], 120);
  EXPECT_DOUBLE_EQ(after["authorization_deadline"].get<double>(), clock.now() + 120 * 60);
}

// A hybrid status without the hybrid-tagged counts reads every own count as 0:
// the filled side must not pass for finished. The pass waits for the bridge and
// the next complete status carries on with the same plan.
TEST_F(LadderMonitorTest, HybridViewWithoutItsOwnCountsWaitsInsteadOfDroppingTheLadder) {
  // The stored mode has to be hybrid before the controller is created for that runtime.
  qv::testing::write_text(root / "data" / "active_mode.json", R"({"active_mode": "hybrid"})");
  MartingalePlan p = plan();
  p.sides["LONG"].ever_filled = true;
  auto hybrid_view = [&](double bid) {
    AccountState a = FakeLadderBridge::account(-1.0, 2, 1);
    FakeLadderBridge::set_hybrid_side(a, "long", 2, 1, -1.0);
    a.martingale_ai.raw["bid"] = bid;
    a.martingale_ai.raw["ask"] = bid + 0.1;
    return a;
  };
  bridge->set_state(hybrid_view(2637.0));
  Controller& c = live("hybrid");
  c.enable_smart();
  c.update_state([&](RuntimeState& s) {
    s.martingale_plan = p.to_json();
    s.mode = mode::kAiPendingActive;
  });
  c.refresh();
  // Kept as the baseline: comparing the whole plan with it later proves that the waiting pass
  // changed nothing, not even its observation fields.
  const Json supervised = *c.state().martingale_plan;
  ASSERT_EQ(supervised["sides"]["LONG"]["last_observed_positions"], 2);

  // The plain view alone: another strategy's orders, none of ours told apart.
  AccountState incomplete = FakeLadderBridge::account(-1.0, 2, 1);
  FakeLadderBridge::set_side(incomplete, "long", 0, 0, 0.0);
  incomplete.martingale_ai.raw["bid"] = 2637.0;
  bridge->set_state(incomplete);
  clock.advance(1);
  RuntimeState s = c.refresh();
  EXPECT_EQ(s.mode, mode::kHybridSyncWait);
  // The wait is 15 s, but the complete status one second later already restores the supervising
  // mode, so recovery does not depend on this time.
  EXPECT_DOUBLE_EQ(s.next_analysis_at, clock.now() + 15);
  EXPECT_NE(s.message.find("MT5桥接尚未确认混合订单归属"), std::string::npos) << s.message;
  ASSERT_TRUE(s.martingale_plan.has_value());
  EXPECT_EQ(*s.martingale_plan, supervised);
  EXPECT_EQ(bridge->count("cancel") + bridge->count("close_side"), 0);

  bridge->set_state(hybrid_view(2637.0));
  clock.advance(1);
  s = c.refresh();
  EXPECT_EQ(s.mode, mode::kAiPendingActive);
  ASSERT_TRUE(s.martingale_plan.has_value());
  EXPECT_TRUE((*s.martingale_plan)["sides"].contains("LONG"));

  // Supervision goes on: the two-level target closes the side, in the hybrid scope.
  bridge->set_state(hybrid_view(2641.0));
  // Two filled levels select the second target, 2641.0, and a bid exactly on it is enough.
  s = c.refresh();
  // Fatal, because calls().back() below needs at least one recorded call.
  ASSERT_EQ(bridge->count("close_side"), 1);
  EXPECT_EQ(bridge->calls().back().side, "LONG");
  EXPECT_EQ(bridge->calls().back().strategy_origin, "hybrid");
  EXPECT_FALSE(s.martingale_plan.has_value());
}

}  // namespace
}  // namespace qv::martingale::test
