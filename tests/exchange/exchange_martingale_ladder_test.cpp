// The exchange ladder end to end: the controller analyses with AI roles answered
// by the fake provider, places its ladder on the fake venue, keeps the take
// profit (and on Binance the remote stop) of a filled side from its upkeep
// worker, and forgets a side that the venue shows flat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "exchange/client_ids.h"
#include "exchange/exchange_martingale_controller.h"
#include "foundation/atomic_file.h"
#include "foundation/decimal.h"
#include "foundation/secret_store.h"
#include "foundation/stop_token.h"
#include "martingale/ai_controller.h"
#include "martingale/prompts.h"
#include "rules/martingale_ai_pending.h"
#include "support/exchange_martingale_venue.h"
#include "support/fake_ai_provider.h"
#include "support/recording_process_control.h"

namespace qv::exchange {
namespace {

namespace fd = qv::foundation;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
namespace mode = martingale::mode;

constexpr const char* kAi1Range = R"({"summary": "双向震荡", "trend_risk": 20, "pretrend_warning": "false",
  "structure_assessment": {"regime": "mature range"},
  "scenario_probabilities": {"next_30m_large_trend_probability": 20, "sustained_trend_probability": 10}})";

Json ai2_long_ladder(const std::vector<double>& prices) {
  Json orders = Json::array();
  for (double p : prices) {
    orders.push_back({{"side", "LONG"}, {"entry_price", p}, {"reason", "结构支撑" + std::to_string(orders.size() + 1)}});
  }
  return Json{{"action", "ALLOW_EA"}, {"duration_minutes", 30}, {"confidence", 80},
              {"reason", "区间"},     {"pending_orders", orders},  {"pending_expiry_minutes", 30},
              {"expected_path", "区间往返"}};
}

class ExchangeLadderRunTest : public ::testing::TestWithParam<qv::testing::LadderVenueCase> {
 public:
  ExchangeLadderRunTest() : venue(GetParam()) {
    fs::create_directories(venue.root);
    fd::write_json_atomic(venue.root / "data" / "active_mode.json", Json{{"active_mode", "martingale"}});
    fd::save_secret_json(venue.root / "private" / "provider.json",
                         Json{{"provider",
                               {{"base_url", fake.base_url()},
                                {"model", "mg"},
                                {"api_key", "k"},
                                {"api_format", "openai_chat"}}}},
                         protector);
    venue.config->update([](fd::Config& c) {
      c.martingale_ai_start_volume = 0.01;
      c.martingale_ai_volume_multiplier = 2.0;
      c.high_drawdown_safe_exit = 1000.0;
      c.max_single_position_volume_safe_exit = 10.0;
    });
    fake.answer_for_prompt(std::string(martingale::MARKET_ROLE_MARKER), kAi1Range);
  }
  ~ExchangeLadderRunTest() override {
    if (controller_) controller_->stop();
  }

  ExchangeMartingaleController& controller() {
    if (!controller_) rebuild();
    return *controller_;
  }
  void rebuild() {
    if (controller_) controller_->stop();
    controller_.reset();
    martingale::AiControllerOptions a;
    a.provider_config = venue.root / "private" / "provider.json";
    a.clock = &venue.clock;
    a.protector = &protector;
    a.provider_env.clock = &venue.clock;
    a.event_options.base_url = "http://127.0.0.1:1";
    a.event_options.timeout_seconds = 1;
    auto o = venue.options<ExchangeMartingaleControllerOptions>();
    o.process = std::make_shared<qv::testing::RecordingProcessControl>();
    o.ai = std::make_shared<martingale::AiController>(a);
    controller_ = std::make_unique<ExchangeMartingaleController>(std::move(o));
  }

  // AI2's LONG levels below the connected venue's bid: past the first-entry
  // distance, gaps between the spacing policy's minimum and its normal maximum.
  std::vector<double> answer_long_ladder(int n) {
    const auto market = controller().exchange_bridge()->read_market();
    if (!market) {
      ADD_FAILURE() << "no market";
      return {};
    }
    const auto policy = rules::adaptive_spacing_policy(venue.symbol(), market->to_json(), 0.1, 0.2);
    std::vector<double> out;
    double price = market->bid - policy.first_entry_minimum_distance - 0.5;
    const double lo = std::max(policy.minimum_spacing, 0.3);
    const double hi = std::max(policy.normal_maximum_spacing, lo * 1.5);
    for (int i = 0; i < n; ++i) {
      out.push_back(std::round(price * 10) / 10);
      price -= lo + (hi - lo) * (i % 2 == 0 ? 0.35 : 0.8);
    }
    fake.answer_for_prompt(std::string(martingale::CONTROL_ROLE_MARKER), ai2_long_ladder(out).dump());
    return out;
  }

  // One status tick after the bridge's background state read has landed.
  martingale::RuntimeState tick() {
    venue.clock.advance(6.0);
    controller().exchange_bridge()->read_state();
    controller().exchange_bridge()->join_workers();
    return controller().refresh();
  }
  // Real time, at most 20 s, until `done` holds.
  template <typename F>
  bool wait_for(F done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Ticks that let a running upkeep pass end, whether or not a pass starts.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      tick();
      ASSERT_TRUE(wait_for([&] { return !controller().tp_upkeep_entry().busy; }));
    }
  }
  // Ticks until the upkeep has finished one more pass.
  void tick_through_upkeep() {
    const long long before = controller().tp_upkeep_entry().passes;
    tick();
    ASSERT_TRUE(wait_for([&] { return controller().tp_upkeep_entry().passes > before; }));
  }
  // Open orders of the symbol that carry our tag and the given kind letter.
  Json own(char kind) {
    const std::string tag = controller().exchange_bridge()->session();
    Json out = Json::array();
    for (const Json& row : venue.open_orders()) {
      for (const char* key : {"clientOrderId", "clOrdId", "clientAlgoId", "algoClOrdId"}) {
        const std::string id = fd::to_text(row.value(key, Json()));
        if (id.size() > tag.size() && id.rfind(tag, 0) == 0 && id[tag.size()] == kind) {
          out.push_back(row);
          break;
        }
      }
    }
    return out;
  }
  // A live ladder of `n` LONG levels laid by the analysis; its LONG side plan.
  Json lay_long_ladder(int n) {
    controller().enable_smart();
    answer_long_ladder(n);
    tick();
    EXPECT_TRUE(wait_for([&] { return !controller().state().analysis_busy; }));
    const martingale::RuntimeState st = controller().state();
    EXPECT_EQ(st.mode, mode::kAiPendingActive) << st.message;
    if (!st.martingale_plan) return Json::object();
    return (*st.martingale_plan)["sides"]["LONG"];
  }
  // The venue's price moved to `price` (snapped to the tick).
  void move_to(double price) {
    venue.set_price(fd::Decimal::from_double(std::round(price * 10) / 10).to_fixed().c_str());
  }
  static double level_price(const Json& side, int i) { return side["levels"][i]["price"].get<double>(); }
  static double level_volume(const Json& side, int i) { return side["levels"][i]["volume"].get<double>(); }
  // Our take profits (and, on Binance, stops) at the venue: each must cover
  // exactly `volume`, and a stop never the whole position.
  void expect_protection_of(double volume) {
    const Json tps = own('T');
    ASSERT_EQ(tps.size(), 1u) << venue.open_orders().dump();
    EXPECT_NEAR(quantity_of(tps[0]), volume, 1e-9);
    if (!venue.is_binance()) return;
    const Json stops = own('S');
    ASSERT_EQ(stops.size(), 1u) << venue.open_orders().dump();
    EXPECT_FALSE(stops[0].value("closePosition", false)) << stops[0].dump();
    EXPECT_NEAR(std::stod(fd::to_text(stops[0]["quantity"])), volume, 1e-9);
  }
  static double price_of(const Json& row) {
    return std::stod(fd::to_text(row.contains("price") ? row["price"] : row["px"]));
  }
  static double quantity_of(const Json& row) {
    return std::stod(fd::to_text(row.contains("origQty") ? row["origQty"] : row["sz"]));
  }

  qv::testing::LadderVenue venue;
  qv::testing::FakeAiProvider fake;
  fd::SecretProtector protector{venue.dir.path() / "key", {"machine", "user", "/home/user", "host"}};
  std::unique_ptr<ExchangeMartingaleController> controller_;
};

INSTANTIATE_TEST_SUITE_P(Venues, ExchangeLadderRunTest,
                         ::testing::Values(qv::testing::kLadderBinance, qv::testing::kLadderOkx),
                         [](const auto& info) { return std::string(info.param.exchange); });

TEST_P(ExchangeLadderRunTest, AnalysedLadderIsProtectedResumedAndForgottenOnceFlat) {
  // The ladder: analysed on the first ready tick and placed at the venue.
  controller().enable_smart();
  const std::vector<double> prices = answer_long_ladder(4);
  tick();
  ASSERT_TRUE(wait_for([&] { return !controller().state().analysis_busy; }));
  martingale::RuntimeState st = controller().state();
  ASSERT_EQ(st.mode, mode::kAiPendingActive) << st.message;
  ASSERT_TRUE(st.martingale_plan.has_value());
  const Json side_plan = (*st.martingale_plan)["sides"]["LONG"];
  const Json plan_id = (*st.martingale_plan)["plan_id"];
  const Json& levels = side_plan["levels"];
  ASSERT_EQ(levels.size(), prices.size());
  EXPECT_EQ(own('E').size(), levels.size());
  double planned = 0.0;
  for (const Json& level : levels) planned += level["volume"].get<double>();
  // Resting levels are no volume of ours until they fill.
  EXPECT_EQ(controller().exchange_bridge()->own_volume("LONG"), 0.0);
  // Nothing filled: the upkeep has nothing to place.
  tick_through_upkeep();
  EXPECT_TRUE(own('T').empty());
  EXPECT_TRUE(own('S').empty());

  // Two levels fill: one take profit for the whole side, and on Binance one remote stop.
  const double first = levels[0]["price"].get<double>();
  const double second = levels[1]["price"].get<double>();
  const double third = levels[2]["price"].get<double>();
  const double filled = levels[0]["volume"].get<double>() + levels[1]["volume"].get<double>();
  const std::string between = fd::Decimal::from_double(std::round((second + third) / 2 * 10) / 10).to_fixed();
  venue.set_price(between.c_str());
  ASSERT_NEAR(venue.net_position(), filled, 1e-9);
  tick_through_upkeep();
  Json tps = own('T');
  ASSERT_EQ(tps.size(), 1u) << venue.open_orders().dump();
  const double weighted = (first * levels[0]["volume"].get<double>() + second * levels[1]["volume"].get<double>()) /
                          filled;
  const double target = price_of(tps[0]);
  EXPECT_NEAR(quantity_of(tps[0]), filled, 1e-9);
  EXPECT_GT(target, weighted);
  EXPECT_LT(target, side_plan["target_prices_by_filled_count"][0].get<double>());  // the two-fill target
  if (venue.is_binance()) {
    Json stops = own('S');
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_DOUBLE_EQ(std::stod(fd::to_text(stops[0]["triggerPrice"])), side_plan["remote_stop"].get<double>());
  }
  // Passes over an unchanged side send nothing.
  venue.server().clear_journal();
  tick_through_upkeep();
  EXPECT_TRUE(venue.server().requests(venue.order_path(), "POST").empty());
  EXPECT_EQ(own('T').size(), 1u);

  // A restart: fresh until connected, then the plan, the ledger and the upkeep go on.
  controller().stop();
  EXPECT_EQ(own('T').size(), 1u);
  rebuild();
  EXPECT_FALSE(controller().state().martingale_plan.has_value());
  controller().enable_smart();
  st = controller().state();
  ASSERT_TRUE(st.martingale_plan.has_value());
  EXPECT_EQ((*st.martingale_plan)["plan_id"], plan_id);
  EXPECT_NEAR(controller().exchange_bridge()->own_volume("LONG"), filled, 1e-9);  // our fills, from the ledger
  venue.server().clear_journal();
  tick_through_upkeep();
  tick_through_upkeep();
  EXPECT_TRUE(venue.server().requests(venue.order_path(), "POST").empty());
  ASSERT_EQ(own('T').size(), 1u);
  // Smart trading on again analyses at once; the live ladder is managed, never laid twice.
  ASSERT_TRUE(wait_for([&] { return !controller().state().analysis_busy; }));
  EXPECT_EQ(controller().state().mode, mode::kAiPendingMonitoring) << controller().state().message;
  EXPECT_EQ(own('E').size(), levels.size() - 2);

  // The last levels fill above the remote stop: the take profit follows the
  // whole side to its nearer target.
  const double last = levels.back()["price"].get<double>();
  const double stop = side_plan["remote_stop"].get<double>();
  const double deepest = std::round((last + stop) / 2 * 10) / 10;
  ASSERT_GT(deepest, stop);
  venue.set_price(fd::Decimal::from_double(deepest).to_fixed().c_str());
  ASSERT_NEAR(venue.net_position(), planned, 1e-9);
  tick_through_upkeep();
  tps = own('T');
  ASSERT_EQ(tps.size(), 1u) << controller().state().message << venue.net_position();
  EXPECT_NEAR(quantity_of(tps[0]), planned, 1e-9);
  const double full_target = price_of(tps[0]);
  EXPECT_LT(full_target, target);
  EXPECT_TRUE(own('E').empty());
  if (venue.is_binance()) {
    EXPECT_EQ(own('S').size(), 1u);
  }

  // The take profit fills: the side is flat with no entry left, yet its stop
  // (and on OKX the stops attached to the entries) are ours to cancel; the
  // ledger forgets the side and the one-way plan ends.
  fake.clear_prompt_answers();
  fake.set_default_answer("no plan now");
  venue.set_price(fd::Decimal::from_double(full_target).to_fixed().c_str());
  ASSERT_NEAR(venue.net_position(), 0.0, 1e-9);
  tick();
  ASSERT_TRUE(wait_for([&] { return !controller().state().analysis_busy; }));
  st = controller().state();
  EXPECT_FALSE(st.martingale_plan.has_value()) << st.martingale_plan->dump();
  EXPECT_EQ(controller().exchange_bridge()->own_volume("LONG"), 0.0);
  for (const Json& row : venue.open_orders()) ADD_FAILURE() << "left open: " << row.dump();
  EXPECT_TRUE(controller().state().smart_enabled);
}

// A venue whose state read takes long is no lost venue: while the read runs,
// the ladder stays in its mode, live, and is supervised on every tick.
TEST_P(ExchangeLadderRunTest, ASlowStateReadNeverPausesTheLadder) {
  lay_long_ladder(3);
  ticks(1);
  auto hold = std::make_shared<qv::testing::RequestHold>();
  qv::testing::Fault held;
  held.hold = hold;
  for (const char* path : {"/fapi/v2/positionRisk", "/fapi/v3/positionRisk", "/api/v5/account/positions"}) {
    venue.server().inject(path, held);
  }
  venue.clock.advance(6.0);
  controller().exchange_bridge()->read_state();  // the next read starts and is held
  ASSERT_TRUE(hold->wait_until_held(30.0));
  // Ten status ticks 5 s apart: the last state read is 56 s old at the end.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const long long passes = controller().tp_upkeep_entry().passes;
    venue.clock.advance(5.0);
    const martingale::RuntimeState st = controller().refresh();
    EXPECT_EQ(st.mode, mode::kAiPendingActive) << st.message;
    ASSERT_TRUE(st.account.has_value());
    EXPECT_TRUE(st.account->online);
    // The supervision ran: it scheduled the upkeep of the ladder's protection.
    EXPECT_TRUE(wait_for([&] {
      const auto upkeep = controller().tp_upkeep_entry();
      return upkeep.busy || upkeep.passes > passes;
    }));
  }
  hold->open();
  ticks(1);
  EXPECT_EQ(controller().state().mode, mode::kAiPendingActive) << controller().state().message;
}

// A venue that stops answering: the ladder waits, and its text names the venue
// and the network, never MT5 or a bridge.
TEST_P(ExchangeLadderRunTest, AVenueThatStopsAnsweringIsNamedInTheWait) {
  lay_long_ladder(3);
  ticks(1);
  qv::testing::Fault down;
  down.times = 1000;
  for (const char* path : {"/fapi/v2/positionRisk", "/fapi/v3/positionRisk", "/api/v5/account/positions"}) {
    venue.server().inject(path, down);
  }
  martingale::RuntimeState st;
  for (int i = 0; i < 10 && st.mode != mode::kBridgeWait; ++i) st = tick();
  ASSERT_EQ(st.mode, mode::kBridgeWait) << st.message;
  EXPECT_THAT(st.message, HasSubstr(venue.is_binance() ? "Binance" : "OKX"));
  EXPECT_THAT(st.message, HasSubstr("网络"));
  for (const char* word : {"MT5", "桥接", "经纪商"}) EXPECT_THAT(st.message, Not(HasSubstr(word)));
}

TEST_P(ExchangeLadderRunTest, StatusPassesLeaveTheAiScopeAloneDuringAndAfterAnAnalysis) {
  controller().enable_smart();
  answer_long_ladder(3);
  // AI1 holds its answer for a while: the status passes meet the analysis mid-way.
  qv::testing::FakeReply held;
  held.answer = kAi1Range;
  held.delay_seconds = 1.5;
  fake.script(held);
  tick();
  ASSERT_TRUE(controller().state().analysis_busy);
  int passes_during = 0;
  ASSERT_TRUE(wait_for([&] {
    if (!controller().state().analysis_busy) return true;
    controller().refresh();
    ++passes_during;
    return false;
  }));
  EXPECT_GT(passes_during, 1);
  ASSERT_EQ(controller().state().mode, mode::kAiPendingActive) << controller().state().message;

  // The fallback and the last answers stay through passes that keep the scope.
  auto ai = controller().ai();
  ASSERT_TRUE(ai);
  EXPECT_EQ(ai->last_ai1().value("summary", ""), "双向震荡");
  const Json fallback = ai->intraday_fallback();
  ASSERT_FALSE(fallback.is_null());  // the venue sends no order flow
  const Json later = {{"action", "ALLOW_EA"}, {"reason", "later answer"}};
  ai->set_last_ai2(later);
  tick();
  tick();
  EXPECT_EQ(ai->last_ai2(), later);
  EXPECT_EQ(ai->intraday_fallback(), fallback);
  EXPECT_EQ(ai->last_ai1().value("summary", ""), "双向震荡");
}

TEST_P(ExchangeLadderRunTest, RefusedUpkeepBacksOffAndRecoversOnTheManualClock) {
  controller().enable_smart();
  answer_long_ladder(3);
  tick();
  ASSERT_TRUE(wait_for([&] { return !controller().state().analysis_busy; }));
  ASSERT_EQ(controller().state().mode, mode::kAiPendingActive) << controller().state().message;
  const Json levels = (*controller().state().martingale_plan)["sides"]["LONG"]["levels"];
  const double first = levels[0]["price"].get<double>();
  const double second = levels[1]["price"].get<double>();
  venue.set_price(fd::Decimal::from_double(std::round((first + second) / 2 * 10) / 10).to_fixed().c_str());

  // The venue refuses the take profit six times in a row.
  qv::testing::Fault refused;
  refused.status = 400;
  refused.method = "POST";
  refused.times = 6;
  refused.body = venue.is_binance() ? R"({"code":-2022,"msg":"ReduceOnly Order is rejected."})"
                                    : R"({"code":"51000","msg":"Parameter refused","data":[]})";
  venue.server().inject(venue.order_path(), refused);

  // A tick `seconds` after the last one; true when it started an upkeep pass.
  auto pass_after = [&](double seconds) {
    const long long before = controller().tp_upkeep_entry().passes;
    venue.clock.advance(seconds);
    controller().exchange_bridge()->read_state();
    controller().exchange_bridge()->join_workers();
    controller().refresh();
    if (!controller().tp_upkeep_entry().busy && controller().tp_upkeep_entry().passes == before) return false;
    EXPECT_TRUE(wait_for([&] { return controller().tp_upkeep_entry().passes > before; }));
    return true;
  };
  ASSERT_TRUE(pass_after(6.0));
  EXPECT_EQ(controller().tp_upkeep_entry().failures, 1);
  // Each refusal waits longer before the next pass: 5, 10, 20, 40, then 60 s.
  struct Step {
    double wait;
    int failures_after;
  };
  for (const Step& step : {Step{5.0, 2}, Step{10.0, 3}, Step{20.0, 4}, Step{40.0, 5}, Step{60.0, 5}}) {
    SCOPED_TRACE(step.wait);
    EXPECT_FALSE(pass_after(step.wait - 1.0));  // still backing off
    EXPECT_TRUE(pass_after(1.0));
    EXPECT_EQ(controller().tp_upkeep_entry().failures, step.failures_after);
  }
  EXPECT_TRUE(own('T').empty());
  // The venue takes it again: the next pass places the take profit and the
  // passes go back to every 5 s.
  EXPECT_FALSE(pass_after(59.0));
  EXPECT_TRUE(pass_after(1.0));
  EXPECT_EQ(controller().tp_upkeep_entry().failures, 0);
  EXPECT_EQ(own('T').size(), 1u) << venue.open_orders().dump();
  EXPECT_FALSE(pass_after(4.0));
  EXPECT_TRUE(pass_after(1.0));
  EXPECT_EQ(own('T').size(), 1u);
}

// The user buys by hand beside a resting ladder: nothing of it gets a target
// or stop of ours. Our levels fill into the same one-way position, and only
// what they filled is ours; a fall through the levels and our stop leaves the
// user's quantity as it was.
TEST_P(ExchangeLadderRunTest, HandPositionBesideARestingLadderKeepsItsQuantityThroughAFall) {
  const Json side = lay_long_ladder(4);
  ASSERT_TRUE(side.contains("levels"));
  venue.manual_market_buy("0.05");
  for (int pass = 0; pass < 3; ++pass) tick_through_upkeep();
  EXPECT_TRUE(own('T').empty()) << venue.open_orders().dump();
  EXPECT_TRUE(own('S').empty()) << venue.open_orders().dump();
  martingale::RuntimeState st = controller().state();
  EXPECT_TRUE(st.smart_enabled);  // our ladder is still supervised
  EXPECT_THAT(st.message, HasSubstr("非本策略0.05")) << st.message;

  // Two levels fill into the user's position: exactly those are ours.
  const double ours = level_volume(side, 0) + level_volume(side, 1);
  move_to((level_price(side, 1) + level_price(side, 2)) / 2);
  ASSERT_NEAR(venue.net_position(), 0.05 + ours, 1e-9);
  tick_through_upkeep();
  expect_protection_of(ours);
  EXPECT_NEAR(controller().state().account->martingale_ai.raw.value("long_volume", 0.0), ours, 1e-9);

  // The fall runs through every level and our stops.
  move_to(side["remote_stop"].get<double>() - 5.0);
  ticks(4);
  venue.clock.advance(10.0);
  EXPECT_NEAR(venue.net_position(), 0.05, 1e-9) << venue.open_orders().dump();
}

// One-way mode: the user sells by hand beside our resting LONG levels. Those
// levels would fill against the user's short and flip it: they are taken back,
// nothing is laid again while the short stands, the message says why, and a
// fall through every level price leaves the user's short as it was.
TEST_P(ExchangeLadderRunTest, AUsersShortBesideOurRestingLongLevelsIsNeverReducedByThem) {
  const Json side = lay_long_ladder(4);
  ASSERT_TRUE(side.contains("levels"));
  ASSERT_EQ(own('E').size(), 4u);
  for (const Json& row : own('E')) {
    const auto parts = parse_client_id(venues::read_order(row)->client_id);
    ASSERT_TRUE(parts) << row.dump();
    EXPECT_EQ(parts->installation, installation_tag(venue.root)) << row.dump();
  }
  venue.manual_market_sell("0.05");
  ASSERT_NEAR(venue.net_position(), -0.05, 1e-9);
  ticks(3);
  EXPECT_TRUE(own('E').empty()) << venue.open_orders().dump();
  martingale::RuntimeState st = controller().state();
  EXPECT_FALSE(st.martingale_plan.has_value()) << st.martingale_plan->dump();
  EXPECT_EQ(st.mode, mode::kSafetyLock) << st.message;
  EXPECT_THAT(st.message, HasSubstr("非本策略的SHORT持仓0.05")) << st.message;
  EXPECT_THAT(st.message, HasSubstr("已撤销本策略挂单")) << st.message;

  move_to(side["remote_stop"].get<double>() - 5.0);
  ticks(4);
  EXPECT_NEAR(venue.net_position(), -0.05, 1e-9) << venue.open_orders().dump();
  EXPECT_TRUE(own('E').empty() && own('T').empty() && own('S').empty()) << venue.open_orders().dump();
  EXPECT_THAT(controller().state().message, HasSubstr("非本策略的SHORT持仓0.05"));
}

// The user adds to a side of ours that has filled, a little and then a lot:
// our take profit and stop keep covering our volume only, and the fall that
// takes our stop leaves the user's 0.53.
TEST_P(ExchangeLadderRunTest, HandAdditionsToAFilledSideAreNeverCovered) {
  const Json side = lay_long_ladder(4);
  ASSERT_TRUE(side.contains("levels"));
  const double ours = level_volume(side, 0);
  move_to((level_price(side, 0) + level_price(side, 1)) / 2);
  ASSERT_NEAR(venue.net_position(), ours, 1e-9);
  tick_through_upkeep();
  expect_protection_of(ours);
  struct Addition {
    const char* size;
    double position;
  };
  for (const Addition& add : {Addition{"0.03", ours + 0.03}, Addition{"0.5", ours + 0.53}}) {
    SCOPED_TRACE(add.size);
    venue.manual_market_buy(add.size);
    tick_through_upkeep();
    tick_through_upkeep();
    ASSERT_NEAR(venue.net_position(), add.position, 1e-9);
    expect_protection_of(ours);
    EXPECT_NE(controller().state().mode, mode::kSafetyLock) << controller().state().message;
  }
  move_to(side["remote_stop"].get<double>() - 5.0);
  ticks(4);
  venue.clock.advance(10.0);
  EXPECT_NEAR(venue.net_position(), 0.53, 1e-9) << venue.open_orders().dump();
}

// Our filled level is protected; the user sells as much by hand and buys as
// much again for themself a moment later, while the account's fill history
// lists neither for a few reads. The position shows the amount it showed, at
// another entry: it is the user's. Running on or restarted, the ladder never
// sells it, neither by a safe exit nor by its take profit.
void close_and_rebuy_by_hand(ExchangeLadderRunTest& t, bool restart) {
  const Json side = t.lay_long_ladder(3);
  ASSERT_TRUE(side.contains("levels"));
  const double ours = t.level_volume(side, 0);
  const double between = (t.level_price(side, 0) + t.level_price(side, 1)) / 2;
  t.move_to(between);
  ASSERT_NEAR(t.venue.net_position(), ours, 1e-9);
  t.tick_through_upkeep();
  t.expect_protection_of(ours);
  const double target = t.price_of(t.own('T')[0]);
  if (restart) t.controller().stop();
  t.venue.lag_fill_history(6);
  const std::string size = fd::Decimal::from_double(ours).to_fixed();
  t.venue.manual_market_sell(size.c_str());
  t.move_to(between + 3.0);
  t.venue.manual_market_buy(size.c_str());
  ASSERT_NEAR(t.venue.net_position(), ours, 1e-9);
  bool refused = false;
  if (restart) {
    t.rebuild();
    try {
      t.controller().enable_smart();
    } catch (const LadderStartWaits& e) {
      // The fill history lags: the start waits, and the ticks retry it.
    } catch (const std::exception& e) {
      // The user's position at the start: refused, which is as safe.
      EXPECT_THAT(e.what(), HasSubstr("为防止误接管"));
      refused = true;
    }
  }
  t.ticks(3);
  if (!refused) t.controller().request_safe_exit("电脑端手动请求");
  for (int i = 0; i < 12; ++i) {
    t.ticks(1);
    ASSERT_NEAR(t.venue.net_position(), ours, 1e-9) << "tick " << i << " " << t.venue.open_orders().dump();
  }
  t.move_to(target + 5.0);
  t.ticks(2);
  EXPECT_NEAR(t.venue.net_position(), ours, 1e-9) << t.venue.open_orders().dump();
  EXPECT_TRUE(t.own('T').empty() && t.own('S').empty() && t.own('E').empty()) << t.venue.open_orders().dump();
}

TEST_P(ExchangeLadderRunTest, TheUsersCloseAndRebuyOfAsMuchIsNeverTakenForOursRunning) {
  close_and_rebuy_by_hand(*this, false);
}

TEST_P(ExchangeLadderRunTest, TheUsersCloseAndRebuyOfAsMuchIsNeverTakenForOursAfterARestart) {
  close_and_rebuy_by_hand(*this, true);
}

// A safe exit with the user's position on the symbol closes our volume only
// and says what of the user's it left, whether a level of ours filled or not.
void exit_beside_a_hand_position(ExchangeLadderRunTest& t, bool one_filled) {
  const Json side = t.lay_long_ladder(3);
  ASSERT_TRUE(side.contains("levels"));
  if (one_filled) t.move_to((t.level_price(side, 0) + t.level_price(side, 1)) / 2);
  t.venue.manual_market_buy("0.05");
  t.tick_through_upkeep();
  t.controller().request_safe_exit("电脑端手动请求");
  t.tick();
  t.venue.clock.advance(10.0);
  EXPECT_NEAR(t.venue.net_position(), 0.05, 1e-9);
  EXPECT_TRUE(t.own('E').empty() && t.own('T').empty() && t.own('S').empty()) << t.venue.open_orders().dump();
  const martingale::RuntimeState st = t.controller().state();
  ASSERT_TRUE(st.recent_exit_event.has_value());
  EXPECT_EQ(st.recent_exit_event->value("status", ""), "EXIT_COMPLETED") << st.message;
  EXPECT_THAT(st.message, HasSubstr("非本策略持仓LONG 0.05未处理")) << st.message;
}

TEST_P(ExchangeLadderRunTest, SafeExitBesideAHandPositionClosesNothingOfTheUsers) {
  exit_beside_a_hand_position(*this, false);
}

TEST_P(ExchangeLadderRunTest, SafeExitBesideAHandPositionClosesOurFilledLevelOnly) {
  exit_beside_a_hand_position(*this, true);
}

// The ladder's safe exit books what the venue's fills of ours realised (and
// cost), read after the close, never a balance from before it.
TEST_P(ExchangeLadderRunTest, SafeExitRecordsTheVenuesRealisedLoss) {
  const Json side = lay_long_ladder(3);
  ASSERT_TRUE(side.contains("levels"));
  const double first = level_price(side, 0), second = level_price(side, 1);
  move_to(first - (first - second) * 0.25);  // the first level fills
  move_to(first - (first - second) * 0.75);  // and loses a little
  ASSERT_NEAR(venue.net_position(), level_volume(side, 0), 1e-9);
  tick_through_upkeep();
  const double began_ms = venue.clock.now() * 1000.0;
  controller().request_safe_exit("止损：测试", false, true, martingale::ExitKind::kStopLoss);
  tick();
  ASSERT_NEAR(venue.net_position(), 0.0, 1e-9);
  const martingale::RuntimeState st = controller().state();
  ASSERT_TRUE(st.recent_exit_event.has_value());
  const Json& event = *st.recent_exit_event;
  ASSERT_EQ(event.value("status", ""), "EXIT_COMPLETED") << st.message;
  // The venue's own rows of what the exit traded: realised result and fee.
  double loss = 0.0;
  const Json rows = venue.is_binance() ? venue.binance->trades() : venue.okx->fills();
  for (const Json& row : rows) {
    const double at = std::stod(fd::to_text(venue.is_binance() ? row["time"] : row["ts"]));
    if (at < began_ms) continue;
    if (venue.is_binance()) {
      loss += std::stod(fd::to_text(row["commission"])) - std::stod(fd::to_text(row["realizedPnl"]));
    } else {
      loss += -std::stod(fd::to_text(row["fee"])) - std::stod(fd::to_text(row["fillPnl"]));
    }
  }
  ASSERT_GT(loss, 0.0);
  ASSERT_TRUE(event["actual_realized_loss"].is_number()) << event.dump();
  EXPECT_NEAR(event["actual_realized_loss"].get<double>(), loss, 1e-9) << event.dump();
  EXPECT_EQ(st.consecutive_stop_losses, 1);
}

// ---------------------------------------------------------------- stop

// A status tick in the middle of its venue reads with every answer held: the
// stop ends the read in flight (the tick's or the background state read's),
// nothing more begins, and no order is placed or cancelled on the way out.
TEST_P(ExchangeLadderRunTest, AStopDuringATickEndsItAtTheReadInFlightAndTouchesNoOrder) {
  auto watched = std::make_shared<qv::testing::FaultyHttpClient>(fd::make_http_client());
  std::atomic<int> begun_stopping{0};
  watched->set_hook([&](const fd::HttpRequest&) {
    if (fd::stop_requested()) ++begun_stopping;
  });
  venue.http = watched;
  lay_long_ladder(3);
  ticks(1);
  const std::size_t resting = own('E').size();
  ASSERT_GT(resting, 0u);
  venue.server().set_answer_delay(5.0);
  venue.clock.advance(6.0);
  const std::size_t before = venue.server().journal().size();
  auto ticked = std::async(std::launch::async, [&] { return controller().refresh(); });
  ASSERT_TRUE(wait_for([&] { return venue.server().journal().size() > before; }));
  const auto asked = std::chrono::steady_clock::now();
  controller().request_stop();  // as the program's exit does
  controller().stop();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_EQ(ticked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ticked.get();
  std::printf("stop took %.2f s with every answer held 5 s\n", took);
  EXPECT_LT(took, 5.0) << "the held read was cut short";
  EXPECT_EQ(begun_stopping.load(), 0);
  venue.server().set_answer_delay(0);
  EXPECT_EQ(own('E').size(), resting);
  const auto journal = venue.server().journal();
  for (std::size_t i = before; i < journal.size(); ++i) {
    EXPECT_EQ(journal[i].method, "GET") << journal[i].path;
  }
}

// The analysis waits for AI1's held answer when the stop comes: the question
// ends, no other role is asked, no ladder is laid and no failure is shown.
TEST_P(ExchangeLadderRunTest, AStopDuringTheAnalysisEndsItsAiQuestionAndLaysNothing) {
  controller().enable_smart();
  answer_long_ladder(3);
  qv::testing::FakeReply held;
  held.answer = kAi1Range;
  held.delay_seconds = 5;
  fake.script(held);
  const std::size_t asked_before = fake.request_count();
  tick();
  ASSERT_TRUE(wait_for([&] { return fake.request_count() > asked_before; }));
  const auto asked = std::chrono::steady_clock::now();
  controller().request_stop();  // as the program's exit does
  controller().stop();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_LT(took, 5.0) << "the held question was cut short";
  EXPECT_EQ(fake.request_count(), asked_before + 1) << "no question after the stop";
  EXPECT_TRUE(own('E').empty());
  EXPECT_TRUE(venue.server().requests(venue.order_path(), "POST").empty());
  EXPECT_THAT(controller().state().message, Not(HasSubstr("AI分析异常")));
}

// The user asks a safe exit while the analysis is still placing its levels on a
// slow venue: the exit ends what was placed, and the submission places nothing
// after it nor records its plan. The ladder stays out.
TEST_P(ExchangeLadderRunTest, ASafeExitDuringTheLevelsPlacementEndsTheSubmission) {
  controller().enable_smart();
  answer_long_ladder(3);
  auto hold = std::make_shared<qv::testing::RequestHold>();
  qv::testing::Fault held;
  held.method = "POST";
  held.skip = 1;  // the second level's answer is slow
  held.hold = hold;
  venue.server().inject(venue.order_path(), held);
  tick();
  ASSERT_TRUE(hold->wait_until_held(30.0));
  controller().request_safe_exit("电脑端手动请求", false, true);
  hold->open();
  ASSERT_TRUE(wait_for([&] { return controller().running_workers() == 0; }));
  for (int i = 0; i < 6; ++i) {
    venue.clock.advance(5.0);
    tick();
  }
  const martingale::RuntimeState st = controller().state();
  EXPECT_NE(st.mode, mode::kAiPendingActive) << st.message;
  EXPECT_FALSE(st.martingale_plan) << st.message;
  EXPECT_TRUE(own('E').empty()) << venue.open_orders().dump();
  std::size_t levels = 0;
  for (const auto& r : venue.server().requests(venue.order_path(), "POST")) levels += r.body.find("\"E") != std::string::npos || r.field("newClientOrderId").find('E') != std::string::npos;
  EXPECT_LE(levels, 2u) << "a level placed after the exit was asked";
}

}  // namespace
}  // namespace qv::exchange
