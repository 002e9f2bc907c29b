/*
 * Checks the arithmetic between a trade plan and an order: snapping prices to the tick grid,
 * moving an entry away from the quote, refusing bad distances, sizing the volume and capping the
 * loss. The tests run on plain values without an engine or a bridge, and compare exact decimals or
 * the exact text of a refusal. Most money figures rest on grid(), where one tick costs 1 per lot,
 * so each expected number can be worked out by hand. The last tests cover how long to wait after a
 * refused plan and which error text a rejected command gives.
 */
#include "pure_ai/pricing.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "foundation/errors.h"

namespace qv::foundation {
// Readable failures: a Decimal is printed as its text.
inline void PrintTo(const Decimal& d, std::ostream* os) { *os << d.to_string(); }
}  // namespace qv::foundation

namespace qv::pure_ai {
namespace {

using foundation::Decimal;

// Prices are built from text so that 2649.93 is exactly that number; a double would bring binary
// rounding into the equality checks.
Decimal D(const char* text) { return Decimal::from_string(text); }

// By default a tick costs 1 per lot, so on a 0.01 grid a stop 5.00 away is 500 ticks and loses 500
// per lot. Passing no tick loss leaves that field unset.
venues::SymbolRules grid(double tick, std::optional<double> tick_loss = 1.0, long long stops_level = 0) {
  venues::SymbolRules r;
  r.tick_size = tick;
  // With the point equal to the tick, a stops level of 100 on the 0.01 grid means 1.00 in price.
  r.point = tick;
  r.stops_level_points = stops_level;
  r.volume_min = 0.01;
  r.volume_max = 100.0;
  r.volume_step = 0.01;
  if (tick_loss) r.calculated_tick_loss = *tick_loss;
  return r;
}

// The text of what `f` throws, with whether it was a safe refusal.
struct Outcome {
  std::string text;
  bool refusal = false;
};
template <typename F>
Outcome outcome(F&& f) {
  // Handlers are tried in order, so the narrower type must come first, or the general one would
  // catch the refusals as well.
  try {
    f();
  } catch (const foundation::PlanValidationError& e) {
    return {e.what(), true};
  } catch (const std::exception& e) {
    return {e.what(), false};
  }
  // Empty text means that the call returned normally, which is how the tests express acceptance.
  return {};
}

// A price goes to the nearest tick first, and if it lands on a whole number it moves seven ticks
// further: 2650.004 becomes 2650.00 and then 2649.93, while a tick of 0.25 gives 2648.25. Stops
// and targets move away from the entry, and a waiting entry moves away from the quote, so a long
// limit goes down and a long stop order goes up.
TEST(TraderPricing, SnapKeepsOnGridPricesAndMovesRoundNumbersOffTheGridOfEachTick) {
  struct Case {
    double tick;
    const char *side, *type, *entry, *stop, *take;
    const char *want_entry, *want_stop, *want_take;
  };
  // Exact halves go to the even tick: 2660.005 rounds to 2660.00 and is then moved, 2630.015
  // rounds to 2630.02 and stays. A market entry keeps its round price, and so do all prices on a
  // tick of 1.0, where the whole grid consists of whole numbers. Lower-case side and type work
  // too.
  const Case cases[] = {
      {0.01, "LONG", "LIMIT", "2650.004", "2640", "2670", "2649.93", "2639.93", "2670.07"},
      {0.01, "SHORT", "STOP_MARKET", "2650", "2660.005", "2630.015", "2649.93", "2660.07", "2630.02"},
      {0.01, "LONG", "MARKET", "2650", "2640.12", "2670.34", "2650", "2640.12", "2670.34"},
      {0.01, "long", "limit", "2651.37", "2641.05", "2671.99", "2651.37", "2641.05", "2671.99"},
      {0.1, "LONG", "LIMIT", "2650.04", "2640.26", "2670.35", "2649.3", "2640.3", "2670.4"},
      {0.1, "SHORT", "LIMIT", "2651.3", "2660.7", "2630.9", "2651.3", "2660.7", "2630.9"},
      {0.1, "LONG", "STOP_MARKET", "2650", "2640", "2670", "2650.7", "2639.3", "2670.7"},
      {0.25, "LONG", "LIMIT", "2650.1", "2640.25", "2670.75", "2648.25", "2640.25", "2670.75"},
      {0.25, "SHORT", "LIMIT", "2651.25", "2660.5", "2630.75", "2651.25", "2660.5", "2630.75"},
      {0.25, "SHORT", "STOP_MARKET", "2650.1", "2660.1", "2630.1", "2648.25", "2661.75", "2628.25"},
      {1e-5, "LONG", "LIMIT", "1.0850049", "0.9999951", "1.10000", "1.08500", "0.99993", "1.10000"},
      {1e-5, "SHORT", "LIMIT", "1.08517", "1.09013", "1.07521", "1.08517", "1.09013", "1.07521"},
      {1.0, "LONG", "LIMIT", "2650.4", "2640", "2670", "2650", "2640", "2670"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.side) + " " + c.type + " " + c.entry + " tick " + std::to_string(c.tick));
    const auto p = _snap_prices(c.side, c.type, D(c.entry), D(c.stop), D(c.take), grid(c.tick));
    EXPECT_EQ(p.entry, D(c.want_entry));
    EXPECT_EQ(p.stop, D(c.want_stop));
    EXPECT_EQ(p.take, D(c.want_take));
  }
}

// A tick of zero is replaced by the point and gives the same 2649.93 as a real tick of 0.01. With
// neither there is no grid to snap to, so the call throws instead of letting the raw prices
// through.
TEST(TraderPricing, SnapFallsBackToThePointAndRefusesNoTick) {
  venues::SymbolRules r = grid(0.0);
  r.point = 0.01;
  EXPECT_EQ(_snap_prices("LONG", "LIMIT", D("2650.004"), D("2640"), D("2670"), r).entry, D("2649.93"));
  r.point = std::nullopt;
  EXPECT_EQ(outcome([&] { _snap_prices("LONG", "LIMIT", D("1"), D("0.5"), D("2"), r); }).text,
            "经纪商Tick Size无效");
}

// Longs are measured from the ask and shorts from the bid. The first long limit is 0.30 below the
// ask, less than the floor of 0.90, so it moves to 2650.30 - 0.90 = 2649.40. In the second row the
// stop at 2649.50 would then lie above the entry, so the entry stays where it was.
TEST(TraderPricing, RepairMovesAnEntryOutToTheFloorOnlyWhenThePriceOrderHolds) {
  struct Case {
    const char *side, *type, *entry, *stop, *take, *bid, *ask;
    double tick;
    const char* floor;
    const char* want;
    bool moved;
  };
  // A target off the grid is rounded outward so that the floor still holds: 2650.30 + 0.90 =
  // 2651.20 becomes 2651.25 on a 0.25 tick. A market order and a tick of zero leave the entry
  // unchanged.
  const Case cases[] = {
      {"LONG", "LIMIT", "2650.00", "2640", "2670", "2650.10", "2650.30", 0.01, "0.90", "2649.40", true},
      {"LONG", "LIMIT", "2650.00", "2649.50", "2670", "2650.10", "2650.30", 0.01, "0.90", "2650.00", false},
      {"LONG", "LIMIT", "2649.00", "2640", "2670", "2650.10", "2650.30", 0.01, "0.90", "2649.00", false},
      {"SHORT", "LIMIT", "2650.20", "2660", "2630", "2650.10", "2650.30", 0.01, "0.90", "2651.00", true},
      {"LONG", "STOP_MARKET", "2650.50", "2640", "2670", "2650.10", "2650.30", 0.25, "0.90", "2651.25", true},
      // An entry on the wrong side of the quote counts as too close.
      {"SHORT", "STOP_MARKET", "2650.40", "2660", "2630", "2650.10", "2650.30", 0.1, "0.90", "2649.2", true},
      {"LONG", "LIMIT", "1.08520", "1.08000", "1.09000", "1.08510", "1.08530", 1e-5, "0.0005", "1.08480", true},
      {"LONG", "MARKET", "2650.30", "2640", "2670", "2650.10", "2650.30", 0.01, "0.90", "2650.30", false},
      {"LONG", "LIMIT", "2650.00", "2640", "2670", "2650.10", "2650.30", 0.0, "0.90", "2650.00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.side) + " " + c.type + " " + c.entry);
    const auto [entry, moved] = repair_entry_to_floor(c.side, c.type, D(c.entry), D(c.stop), D(c.take),
                                                      D(c.bid), D(c.ask), Decimal::from_double(c.tick),
                                                      D(c.floor));
    EXPECT_EQ(entry, D(c.want));
    EXPECT_EQ(moved, c.moved);
  }
}

// The entry is only 0.05 below the ask in both calls, so the switch alone explains the different
// results.
TEST(TraderPricing, RepairIsOffWithRuleProtectionOff) {
  foundation::Config config;
  config.pure_ai_rule_protection_enabled = false;
  const auto [entry, moved] = _repair_limit_entry(config, "LONG", "LIMIT", D("2650.25"), D("2640"), D("2670"),
                                                  D("2650.10"), D("2650.30"), grid(0.01));
  EXPECT_EQ(entry, D("2650.25"));
  EXPECT_FALSE(moved);
  config.pure_ai_rule_protection_enabled = true;
  // Three spreads (0.60) at least: the entry moves below ask - 0.60.
  const auto repaired = _repair_limit_entry(config, "LONG", "LIMIT", D("2650.25"), D("2640"), D("2670"),
                                            D("2650.10"), D("2650.30"), grid(0.01));
  EXPECT_TRUE(repaired.second);
  // An upper bound rather than an exact price, because three spreads are the least distance and
  // the floor may be larger.
  EXPECT_LE(repaired.first, D("2649.70"));
}

// The refusal flag separates plans with impossible prices or ratios from well-formed plans that
// sit too close to the quote or to normal noise. Only the second kind throws PlanValidationError.
TEST(TraderPricing, ValidationGivesEachRefusalInItsOrder) {
  // The stop needs a distance of at least 2 and the target at least 8; the label appears in
  // capitals in the refusal of a near target.
  const rules::DistanceFloors floors{D("2"), D("8"), "m5"};
  struct Case {
    const char *side, *type, *entry, *stop, *take;
    long long stops_level;
    std::string want;
    bool refusal;
  };
  // Each row fails at one check. A target 4 away against a risk of 10 gives 0.4 and fails the
  // ratio, while a target 6 away gives 0.6, passes it and then fails the floor of 8. In the broker
  // row the stop is 0.50 away, under the level of 100 points or 1.00.
  const Case cases[] = {
      {"LONG", "LIMIT", "2640", "2645", "2670", 0, "多单价格顺序错误", false},
      {"SHORT", "LIMIT", "2660", "2655", "2630", 0, "空单价格顺序错误", false},
      {"LONG", "LIMIT", "2650.30", "2640", "2670", 0, "限价单位于现价错误一侧", false},
      {"SHORT", "STOP_MARKET", "2650.10", "2660", "2630", 0, "突破Stop位于现价错误一侧", false},
      {"LONG", "LIMIT", "2640", "2639.50", "2660", 100, "止损或止盈小于经纪商最小距离", false},
      {"LONG", "LIMIT", "2640", "2630", "2644", 0, "盈亏比低于0.5", false},
      {"LONG", "LIMIT", "2650.00", "2640", "2670", 0,
       "限价挂单距离现价过近（0.3000 < 1.0000），容易瞬间成交；本轮改为继续观察", true},
      {"LONG", "STOP_MARKET", "2650.50", "2640", "2670", 0,
       "突破触发位距离现价/结构噪声过近（0.2000 < 1.0000），容易形成假突破后打损", true},
      {"LONG", "LIMIT", "2640", "2639", "2660", 0,
       "结构止损过紧（1.0000 < 2.0000），容易被正常波动扫损；本轮不下单", true},
      {"LONG", "LIMIT", "2640", "2630", "2646", 0,
       "止盈距离小于M5正常波动/点差缓冲（6.0000 < 8.0000），本轮不下单", true},
      {"SHORT", "LIMIT", "2660", "2670", "2640", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.side) + " " + c.type + " " + c.entry);
    const auto got = outcome([&] {
      validate_prices_with_floors(true, c.side, c.type, D(c.entry), D(c.stop), D(c.take), D("2650.10"),
                                  D("2650.30"), grid(0.01, 1.0, c.stops_level), floors);
    });
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.refusal, c.refusal);
  }
  // Without rule protection the reward-to-risk and the noise floors are not checked.
  for (const char* take : {"2644", "2646"}) {
    // The same two plans are refused above, one for its ratio and one for its target distance;
    // here the first argument is false and both pass.
    EXPECT_EQ(outcome([&] {
                validate_prices_with_floors(false, "LONG", "LIMIT", D("2640"), D("2630"), D(take), D("2650.10"),
                                            D("2650.30"), grid(0.01), floors);
              }).text,
              "");
  }
}

rules::TradePlan plan(const char* entry, const char* stop, const char* risk_pct, double confidence = 100) {
  rules::TradePlan p;
  p.entry_price = D(entry);
  p.stop_price = D(stop);
  p.recommended_risk_pct = D(risk_pct);
  p.confidence = confidence;
  return p;
}

// The absolute cap of 50 percent lies far above the cap of 5, so the lower one decides in these
// tests.
foundation::Config auto_config() {
  foundation::Config c;
  c.pure_ai_sizing_mode = "auto";
  c.pure_ai_max_risk_pct = 5.0;
  c.pure_ai_absolute_max_risk_pct = 50.0;
  return c;
}

TEST(TraderSizing, VolumeFollowsTheBudgetTheStepAndTheMaximum) {
  struct Case {
    const char* balance;
    const char* risk_pct;
    double step;
    const char* want;
  };
  const Case cases[] = {
      {"10000", "0.5", 0.01, "0.10"},
      {"10000", "0.7", 0.1, "0.1"},    // 0.14 lots floored to the 0.1 step
      {"10000", "0.73", 0.01, "0.14"}, // 0.146 floored, never rounded up
      {"1500000", "5", 0.01, "100.00"},  // 150 lots capped by the maximum on the step
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.balance) + " at " + c.risk_pct);
    venues::SymbolRules r = grid(0.01);
    r.volume_step = c.step;
    const Decimal v = _volume(auto_config(), plan("2650", "2645", c.risk_pct), {D(c.balance), "USD"}, r);
    EXPECT_EQ(v, D(c.want));
    // The text is checked as well, because 0.1 and 0.10 are equal as numbers but differ in the
    // digits that the volume step calls for.
    EXPECT_EQ(v.to_fixed(), c.want);
  }
}

TEST(TraderSizing, VolumeRefusals) {
  const auto r = grid(0.01);
  EXPECT_EQ(outcome([&] { _volume(auto_config(), plan("2650", "2645", "0.1"), {D("1000"), "USD"}, r); }).text,
            "经纪商最小手数0.01的预计止损5.00超过本单风险预算1.00 USD，本次不下单");
  EXPECT_TRUE(outcome([&] { _volume(auto_config(), plan("2650", "2645", "0.1"), {D("1000"), "USD"}, r); }).refusal);
  EXPECT_EQ(outcome([&] {
              _volume(auto_config(), plan("2650", "2645", "0.5"), {D("10000"), "USD"}, default_symbol_rules());
            }).text,
            "经纪商未提供可试算的品种盈亏参数；请在设置中重新安装并重启最新版MT5桥接服务");
  // A cap of zero leaves no usable percentage, even though the plan itself asks for 0.5.
  auto no_cap = auto_config();
  no_cap.pure_ai_max_risk_pct = 0.0;
  EXPECT_EQ(outcome([&] { _volume(no_cap, plan("2650", "2645", "0.5"), {D("10000"), "USD"}, r); }).text,
            "自动仓位缺少有效风险比例");

  foundation::Config fixed;
  fixed.pure_ai_sizing_mode = "fixed";
  fixed.pure_ai_fixed_volume = 0.05;
  // Fixed mode takes its volume from the settings, so it works with a plan risk of zero and
  // without tick data.
  EXPECT_EQ(_volume(fixed, plan("2650", "2645", "0"), {D("1000"), "USD"}, default_symbol_rules()), D("0.05"));
  // A fixed volume under the broker's minimum is refused, not raised to 0.01. The message is the
  // same as in auto mode but shows 0.00 for both amounts.
  fixed.pure_ai_fixed_volume = 0.004;
  EXPECT_EQ(outcome([&] { _volume(fixed, plan("2650", "2645", "0"), {D("1000"), "EUR"}, r); }).text,
            "经纪商最小手数0.01的预计止损0.00超过本单风险预算0.00 EUR，本次不下单");
}

TEST(TraderRisk, OrderAndLayerCapsAndMissingTickData) {
  const auto r = grid(0.01);
  const auto c = auto_config();  // cap 5 %
  // 1000 x 5 % = 50; 10.00 over 0.01 ticks of 1 on 0.06 lots = 60.
  EXPECT_EQ(outcome([&] { _validate_account_risk(c, D("2650"), D("2640"), D("0.06"), {D("1000"), "USD"}, r); }).text,
            "预计止损60.00超过账户风险上限50.00 USD");
  // 0.05 lots lose exactly 50.00, and a loss equal to the cap is still allowed.
  EXPECT_EQ(outcome([&] { _validate_account_risk(c, D("2650"), D("2640"), D("0.05"), {D("1000"), "USD"}, r); }).text,
            "");

  // The cap on 2000 is 100. The layers lose 60 and 50, so each passes alone, but together they
  // reach 110, which only the check of the total can catch.
  const std::vector<LayerRisk> layers = {{D("2650"), D("2640"), D("0.06")}, {D("2650"), D("2645"), D("0.10")}};
  for (const auto& l : layers) {
    EXPECT_EQ(outcome([&] { _validate_account_risk(c, l.entry, l.stop, l.volume, {D("2000"), "USD"}, r); }).text, "");
  }
  EXPECT_EQ(outcome([&] { _validate_total_account_risk(c, layers, {D("2000"), "USD"}, r); }).text,
            "多仓位组合预计止损110.00超过总风险上限100.00 USD");

  const auto bare = default_symbol_rules();
  EXPECT_EQ(outcome([&] { _validate_total_account_risk(c, layers, {D("2000"), "USD"}, bare); }).text,
            "多仓位需要经纪商可试算的Tick盈亏参数，无法安全确认组合风险");
  // A single layer passes the total check even without tick data. The check of the single order,
  // on the next line, is the one that refuses it in auto mode.
  EXPECT_EQ(outcome([&] { _validate_total_account_risk(c, {layers[0]}, {D("2000"), "USD"}, bare); }).text, "");
  EXPECT_EQ(outcome([&] { _validate_account_risk(c, D("2650"), D("2640"), D("0.06"), {D("1000"), "USD"}, bare); }).text,
            "自动手数需要经纪商盈亏试算数据；请在设置中点击安装桥接程序，并在MT5服务中重启PelloravineBridge");
  foundation::Config fixed;
  fixed.pure_ai_sizing_mode = "fixed";
  std::string warning;
  // Fixed mode goes on without tick data but reports it through the optional warning pointer, so
  // the caller can tell that the loss was not computed.
  EXPECT_EQ(outcome([&] {
              _validate_account_risk(fixed, D("2650"), D("2640"), D("5"), {D("1000"), "USD"}, bare, &warning);
            }).text,
            "");
  EXPECT_EQ(warning,
            "Broker profit metadata unavailable; fixed-volume order uses user-selected volume and broker-side SL");
  // Fixed mode is still capped when the tick data is there.
  EXPECT_FALSE(outcome([&] { _validate_account_risk(fixed, D("2650"), D("2640"), D("5"), {D("1000"), "USD"}, r); })
                   .text.empty());
}

// NaN compares false with every number, so an ordinary limit test could let it through. It becomes
// a cap of zero, and so does infinity, which must not mean unlimited risk. Sizing then finds no
// valid percentage, and even 0.01 lots with a loss of 5.00 exceed the cap.
TEST(TraderRisk, ANonFiniteRiskCapAllowsNoRisk) {
  auto c = auto_config();
  c.pure_ai_max_risk_pct = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(configured_risk_cap(c), Decimal());
  EXPECT_EQ(outcome([&] { _volume(c, plan("2650", "2645", "0.5"), {D("10000"), "USD"}, grid(0.01)); }).text,
            "自动仓位缺少有效风险比例");
  EXPECT_EQ(outcome([&] { _validate_account_risk(c, D("2650"), D("2645"), D("0.01"), {D("10000"), "USD"}, grid(0.01)); }).text,
            "预计止损5.00超过账户风险上限0.00 USD");
  c.pure_ai_max_risk_pct = std::numeric_limits<double>::infinity();
  EXPECT_EQ(configured_risk_cap(c), Decimal());
}

// Zero and negative values are passed over like missing ones, so 0.0 and -1.0 lead on to the 3.0.
// A loss value added later takes precedence over the profit value, and with no usable field the
// result is zero.
TEST(TraderRisk, TickLossValueTakesTheFirstPositiveField) {
  venues::SymbolRules r;
  EXPECT_EQ(_tick_loss_value(r), Decimal());
  r.tick_value_profit = 3.0;
  r.tick_value = -1.0;
  r.calculated_tick_loss = 0.0;
  EXPECT_EQ(_tick_loss_value(r), D("3"));
  r.tick_value_loss = 2.5;
  EXPECT_EQ(_tick_loss_value(r), D("2.5"));
}

// The text must speak both of a stop and of its being too close; either the reason or the
// hypothesis in the observation plan may say so, in upper or lower case. A bare string is not an
// answer object and does not match.
TEST(TraderRetry, StopDistanceWaitsAndRetrySeconds) {
  EXPECT_TRUE(_is_stop_distance_wait(Json{{"reason", "止损距离过紧"}}));
  EXPECT_TRUE(_is_stop_distance_wait(Json{{"reason", "Stop Loss sits INSIDE NOISE"}}));
  EXPECT_TRUE(_is_stop_distance_wait(Json{{"observation_plan", {{"hypothesis", "the stop is too close"}}}}));
  EXPECT_FALSE(_is_stop_distance_wait(Json{{"reason", "趋势反转，等待"}}));
  EXPECT_FALSE(_is_stop_distance_wait(Json{{"reason", "止损"}}));  // no closeness word
  EXPECT_FALSE(_is_stop_distance_wait(Json("止损距离过紧")));

  foundation::Config c;
  c.pure_ai_timeframe_profile = "short";
  // For a stop that is too close the wait depends on the profile, 600 seconds for short and 300
  // for scalp. Another refusal under scalp waits only 60.
  EXPECT_EQ(_plan_validation_retry_seconds(c, "止损距离过紧"), 600);
  c.pure_ai_timeframe_profile = "scalp";
  EXPECT_EQ(_plan_validation_retry_seconds(c, "结构止损过紧（1.0000 < 2.0000），容易被正常波动扫损；本轮不下单"), 300);
  EXPECT_EQ(_plan_validation_retry_seconds(c, "盈亏比低于0.5"), 60);
}

// The fields are filled from the weakest source to the strongest, so each new one has to replace
// the text before it; an empty acknowledgement still gives a readable message.
TEST(TraderCommands, AckErrorPrefersTheErrorThenTheRetcode) {
  venues::BridgeAck ack;
  EXPECT_EQ(_ack_error(ack), "MT5桥接拒绝命令");
  ack.retcode_description = "Invalid stops";
  EXPECT_EQ(_ack_error(ack), "Invalid stops");
  ack.error = "market closed";
  EXPECT_EQ(_ack_error(ack), "market closed");
}

}  // namespace
}  // namespace qv::pure_ai
