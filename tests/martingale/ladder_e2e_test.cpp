// The AI-pending ladder end to end: the controller's analysis, AI2 plan and
// submission over the real mailbox client and the fake MT5 bridge service, and
// the supervision of the live ladder while the service fills it on a price path.
#include <cmath>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "foundation/decimal.h"
#include "foundation/json.h"
#include "martingale/ladder_plan.h"
#include "martingale/mt5_ladder_fixture.h"
#include "martingale/prompts.h"
#include "martingale/runtime_state.h"
#include "venues/bridge.h"

namespace qv::martingale::test {
namespace {

namespace fs = std::filesystem;
namespace cmd = venues::bridge_command;
using qv::testing::CommandFault;

constexpr const char* kAi1Range = R"({"summary": "双向震荡", "trend_risk": 20, "pretrend_warning": "false",
  "structure_assessment": {"regime": "mature range"},
  "scenario_probabilities": {"next_30m_large_trend_probability": 20, "sustained_trend_probability": 10}})";

bool on_grid(double value, const char* step) {
  const auto d = foundation::Decimal::from_double(value);
  return d.snap_to_step(foundation::Decimal::from_string(step), foundation::Rounding::HalfEven) == d;
}

// Every number under these keys in a command file is written as plain decimal
// text with at most two decimals (the tick and the volume step are 0.01).
void expect_plain_cent_numbers(const std::string& text) {
  static const std::regex number(R"re("(price|volume|stop_loss|take_profit)":\s*([^,}\s]+))re");
  static const std::regex plain(R"(^\d+(\.\d{1,2})?$)");
  int seen = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it) {
    ++seen;
    EXPECT_TRUE(std::regex_match((*it)[2].str(), plain)) << (*it)[1] << " written as " << (*it)[2] << " in " << text;
  }
  EXPECT_GT(seen, 0) << text;
}

class LadderE2eTest : public Mt5LadderTest {
 protected:
  // The plan record against the service's book: the same levels in the same
  // order, and the record's own creation rules.
  void expect_book_equals_plan(const Json& plan) {
    ASSERT_NO_THROW(MartingalePlan::from_json(plan));
    const auto book = ladder_orders();
    std::size_t total = 0;
    for (const auto& [side, sp] : plan["sides"].items()) {
      const Json& levels = sp["levels"];
      const double stop = sp["remote_stop"].get<double>();
      const double first_target = sp["target_prices_by_filled_count"][0].get<double>();
      ASSERT_EQ(sp["target_prices_by_filled_count"].size(), levels.size());
      EXPECT_EQ(plan["submitted_levels_by_side"][side], levels.size());
      std::vector<qv::testing::FakeMt5Service::BookEntry> orders;
      for (const auto& o : book) {
        if (o.side == side) orders.push_back(o);
      }
      ASSERT_EQ(orders.size(), levels.size()) << side;
      for (std::size_t i = 0; i < levels.size(); ++i) {
        const double price = levels[i]["price"].get<double>();
        const double volume = levels[i]["volume"].get<double>();
        EXPECT_EQ(orders[i].type, "LIMIT");
        EXPECT_DOUBLE_EQ(orders[i].price, price) << side << " level " << i;
        EXPECT_DOUBLE_EQ(orders[i].volume, volume) << side << " level " << i;
        EXPECT_DOUBLE_EQ(orders[i].sl, stop);
        EXPECT_DOUBLE_EQ(levels[i]["stop_loss"].get<double>(), stop);
        EXPECT_DOUBLE_EQ(orders[i].tp, first_target);
        EXPECT_EQ(orders[i].plan_id, plan["plan_id"]);
        EXPECT_FALSE(orders[i].hybrid);
        EXPECT_TRUE(on_grid(price, "0.01")) << price;
        EXPECT_TRUE(on_grid(volume, "0.01")) << volume;
        // start x multiplier^i, cut down to the volume grid.
        const double planned = 0.02 * std::pow(1.5, static_cast<double>(i));
        EXPECT_LE(volume, planned + 1e-9);
        EXPECT_GT(volume, planned - 0.01 - 1e-9);
        if (i > 0) {
          const double previous = levels[i - 1]["price"].get<double>();
          EXPECT_TRUE(side == "LONG" ? price < previous : price > previous) << side << " level " << i;
        }
      }
      const double farthest = levels.back()["price"].get<double>();
      EXPECT_TRUE(side == "LONG" ? stop < farthest : stop > farthest) << stop;
      total += levels.size();
    }
    EXPECT_EQ(book.size(), total);
    EXPECT_EQ(plan["submitted_total"], total);
    EXPECT_LT(plan["cancel_if_below"].get<double>(), bid());
    EXPECT_GT(plan["cancel_if_above"].get<double>(), ask());
    EXPECT_GE(plan["authorization_deadline"].get<double>(), plan["first_fill_deadline"].get<double>());
    EXPECT_LE(plan["next_ai4_review_at"].get<double>(), plan["first_fill_deadline"].get<double>() - 60);
    for (const auto& command : service->command_texts()) {
      if (command.find(cmd::kMartingalePlace) != std::string::npos) expect_plain_cent_numbers(command);
    }
  }

  // A placed ladder of `levels` LONG levels; the plan record.
  Json placed(Controller& c, int levels, int duration = 30) {
    submit(c, ai2_plan(ladder_prices(levels), "LONG", duration), Decision(kAllowEa, duration, "区间", 80));
    const RuntimeState s = c.state();
    EXPECT_EQ(s.mode, mode::kAiPendingActive) << s.message;
    EXPECT_TRUE(s.martingale_plan.has_value());
    settle();
    return s.martingale_plan ? *s.martingale_plan : Json();
  }
};

// ---------------------------------------------------------------- placement

TEST_F(LadderE2eTest, TickAnalysesAndPlacesALadderWhoseServiceOrdersEqualThePlan) {
  fake.answer_for_prompt(std::string(MARKET_ROLE_MARKER), kAi1Range);
  fake.answer_for_prompt(std::string(CONTROL_ROLE_MARKER), ai2_plan(ladder_prices(5)).dump());
  Controller& c = live();
  c.enable_smart();
  c.refresh();
  ASSERT_TRUE(wait_idle(c));
  settle();
  const RuntimeState s = c.state();
  ASSERT_EQ(s.mode, mode::kAiPendingActive) << s.message;
  ASSERT_TRUE(s.martingale_plan.has_value());
  const Json& plan = *s.martingale_plan;
  EXPECT_EQ(plan["sides"]["LONG"]["levels"].size(), 5u);
  expect_book_equals_plan(plan);
  EXPECT_EQ(commands(cmd::kMartingalePlace).size(), 5u);
  // Each level left its request and the service's acknowledgement with its ticket.
  const Json& events = plan["lifecycle_events"];
  ASSERT_EQ(events.size(), 10u);
  for (std::size_t i = 0; i < events.size(); i += 2) {
    EXPECT_EQ(events[i + 1]["detail"]["request_id"], events[i]["event_id"]);
    EXPECT_TRUE(events[i + 1]["detail"]["broker_order_ticket"].is_number()) << events[i + 1].dump();
  }
}

TEST_F(LadderE2eTest, PlanWithoutLevelsIsCompletedByAi2BeforeItIsPlaced) {
  fake.answer_for_prompt(std::string(MARKET_ROLE_MARKER), kAi1Range);
  fake.answer_for_prompt(std::string(CONTROL_ROLE_MARKER), ai2_plan({}).dump());
  fake.answer_for_prompt(std::string(PENDING_PLAN_ROLE_MARKER), ai2_plan(ladder_prices(4)).dump());
  Controller& c = live();
  c.enable_smart();
  c.refresh();
  ASSERT_TRUE(wait_idle(c));
  settle();
  const RuntimeState s = c.state();
  ASSERT_EQ(s.mode, mode::kAiPendingActive) << s.message;
  int completions = 0;
  for (const auto& r : fake.requests()) {
    completions += r.system_prompt.find(PENDING_PLAN_ROLE_MARKER) != std::string::npos;
  }
  EXPECT_EQ(completions, 1);
  expect_book_equals_plan(*s.martingale_plan);
  EXPECT_EQ(ladder_orders().size(), 4u);
}

}  // namespace
}  // namespace qv::martingale::test
