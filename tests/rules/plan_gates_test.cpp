/*
 * Exercises the rules that accept, refuse or split a trade plan, working on plans built in memory
 * by limit_plan and layer. A rule refuses by throwing PlanValidationError; refusal_of turns that
 * into its message, so one string comparison covers both outcomes and an empty string means the
 * plan passed. Messages are compared in full, which makes their wording and number formatting part
 * of what is tested. Fixed cases pin the boundaries and worked numbers, and a seeded random test
 * checks what holds for split plans in general. The tests share no mutable state and can run in
 * any order.
 */
#include "rules/plan_gates.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rules/validation.h"

namespace qv::rules {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Expected values come from text because a double such as 0.1 is not exact in binary, and the
// comparisons below are exact Decimal equality.
Decimal D(const char* text) { return Decimal::from_string(text); }

// Runs the call and drops its result. Only PlanValidationError is caught, so another exception
// type escapes and fails the test instead of passing for a refusal.
std::string refusal_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const PlanValidationError& e) {
    return e.what();
  }
  return "";
}

// Builds a LIMIT plan without checking that the prices suit the side, so callers must order them:
// stop < entry < target for LONG, the reverse for SHORT. A side other than the exact text "LONG"
// gets the action PLAN_SHORT.
TradePlan limit_plan(const char* side, const char* entry, const char* stop, const char* target,
                     double confidence = 72) {
  TradePlan plan;
  plan.action = std::string(side) == "LONG" ? "PLAN_LONG" : "PLAN_SHORT";
  plan.side = side;
  plan.entry_type = "LIMIT";
  plan.entry_price = D(entry);
  plan.stop_price = D(stop);
  plan.take_profit_price = D(target);
  plan.confidence = confidence;
  // Kept two points apart from confidence (72 gives 70) so that a test can tell which of the two
  // fields was copied.
  plan.sizing_confidence = confidence - 2;
  plan.expires_minutes = 25;
  plan.expected_holding_minutes = 45;
  plan.reason = "第一层";
  plan.recommended_risk_pct = D("1");
  return plan;
}

// Prices stay text here, unlike in limit_plan, so cases can pass values such as "low", "NaN" or
// "-inf". The thesis and confirmation are left for the caller to fill in.
AdditionalEntry layer(const char* entry, const char* stop, const char* target, double confidence,
                      const char* type = "LIMIT") {
  AdditionalEntry e;
  e.entry_type = type;
  e.entry_price = entry;
  e.stop_price = stop;
  e.take_profit_price = target;
  e.confidence = confidence;
  return e;
}

// Scalp thresholds drop by 5 and stop at 0, so 70 becomes 65 and 3 becomes 0. Numbers are held
// within 0 to 100, and numeric text such as "65" is read. NaN zeroes its own threshold while 150
// beside it still becomes 100, but text that is no number, null or a boolean zeroes all three,
// even when the other two are good.
TEST(ProfileThresholds, ClampsAndLowersScalp) {
  const struct {
    const char* profile;
    Json market, pending, stop;
    double m, p, s;
  } cases[] = {
      {"scalp", 70, 65, 60, 65, 60, 55},       {"SCALP", 3, 3, 3, 0, 0, 0},
      {"short", 70, "65", 60.5, 70, 65, 60.5}, {"swing", 150, -4, kNan, 100, 0, 0},
      {"short", 70, "high", 60, 0, 0, 0},      {"short", 70, nullptr, 60, 0, 0, 0},
      {"position", true, 65, 60, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const ProfileThresholds t =
        effective_profile_thresholds(c.profile, c.market, c.pending, c.stop);
    EXPECT_DOUBLE_EQ(t.market, c.m) << c.profile << c.market.dump();
    EXPECT_DOUBLE_EQ(t.pending, c.p) << c.profile << c.pending.dump();
    EXPECT_DOUBLE_EQ(t.stop, c.s) << c.profile << c.stop.dump();
  }
}

// The lock covers elapsed seconds below 300: 299.9 is refused and 300 passes. Leaving the argument
// out counts as being inside the lock, as the first call shows.
TEST(ShortFirstLeg, LocksTheDirectionForFiveMinutes) {
  const TradePlan short_plan = limit_plan("SHORT", "101", "102", "98");
  // The direction arrives as a Chinese word and must be read as LONG, just as "SELL" further down
  // must be read as SHORT.
  const Json long_leg{{"first_leg_direction", "看涨"}};
  EXPECT_EQ(refusal_of([&] { enforce_short_first_leg(long_leg, short_plan); }),
            "中短线前5分钟方向锁定为LONG，当前计划SHORT与AI1第一段走势冲突");
  EXPECT_EQ(refusal_of([&] { enforce_short_first_leg(long_leg, short_plan, 299.9); }),
            "中短线前5分钟方向锁定为LONG，当前计划SHORT与AI1第一段走势冲突");
  EXPECT_EQ(refusal_of([&] { enforce_short_first_leg(long_leg, short_plan, 300); }), "");
  EXPECT_EQ(refusal_of([&] {
              enforce_short_first_leg(Json{{"first_leg_direction", "SELL"}}, short_plan);
            }),
            "");
  // A leg without a direction locks nothing. The bare string "LONG" passes too, because the
  // direction is looked up as a field of an object.
  for (const Json& leg : {Json{{"first_leg_direction", "震荡"}}, Json("LONG"), Json(nullptr)}) {
    EXPECT_EQ(refusal_of([&] { enforce_short_first_leg(leg, short_plan); }), "") << leg.dump();
  }
  // A plan that opens no position has no direction to conflict with, so it passes under the same
  // leg that refused the short plan.
  TradePlan wait;
  wait.action = "NO_TRADE";
  EXPECT_EQ(refusal_of([&] { enforce_short_first_leg(long_leg, wait); }), "");
}

// A swing or position plan may oppose the first leg only with a reversal whose flags are set and
// whose confidence is high enough. The table changes one thing at a time from a fully confirmed
// reversal.
TEST(ProfileDirection, CounterPlansNeedConfirmedReversal) {
  const TradePlan long_plan = limit_plan("LONG", "99", "98", "102");
  const Json short_leg{{"first_leg_direction", "SHORT"}};
  // The confidence of 78 sits between two limits: it is enough for swing, but position needs 82.
  // One object therefore serves as an accepted and as a refused case.
  const Json confirmed{{"confirmed", true},
                       {"structure_break_confirmed", true},
                       {"retest_or_reclaim_confirmed", true},
                       {"fresh_price_action_or_order_flow_confirmation", true},
                       {"confidence", 78}};
  // Copies the confirmed reversal and overwrites one key, so a refusal can be put down to that
  // key. Passing nullptr stores a JSON null under the key.
  const auto reversal = [&](const std::string& key, Json value) {
    Json r = confirmed;
    r[key] = std::move(value);
    return Json{{"countertrend_reversal", r}};
  };
  const std::string swing_refusal =
      "swing计划方向LONG与AI1第一段SHORT相反，且尚无已发生的结构破坏、回测/"
      "收复和新鲜价格行为或订单流确认";
  // Values are taken literally here. A confidence of 0.9 is not scaled to 90, and the text "true"
  // is not a set flag. The profile is matched by exact case, so "Swing" skips the check, whereas
  // the thresholds above accept "SCALP".
  const struct {
    const char* name;
    const char* profile;
    Json raw;
    std::string expected;
  } cases[] = {
      {"confirmed swing", "swing", Json{{"countertrend_reversal", confirmed}}, ""},
      {"fraction confidence", "swing", reversal("confidence", 0.9), swing_refusal},
      {"text flag", "swing", reversal("structure_break_confirmed", "true"), swing_refusal},
      {"missing flag", "swing", reversal("confirmed", nullptr), swing_refusal},
      {"no reversal", "swing", Json::object(), swing_refusal},
      {"position needs 82", "position", Json{{"countertrend_reversal", confirmed}},
       "position计划方向LONG与AI1第一段SHORT相反，且尚无已发生的结构破坏、回测/"
       "收复和新鲜价格行为或订单流确认"},
      {"position at 82", "position", reversal("confidence", 82), ""},
      {"short profile not checked", "short", Json::object(), ""},
      {"profile key is exact", "Swing", Json::object(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of([&] {
                enforce_profile_direction_consistency(short_leg, c.raw, long_plan, c.profile);
              }),
              c.expected)
        << c.name;
  }
  // Same direction, or no tradable first leg, passes.
  EXPECT_EQ(refusal_of([&] {
              enforce_profile_direction_consistency(Json{{"first_leg_direction", "LONG"}},
                                                    Json::object(), long_plan, "swing");
            }),
            "");
  EXPECT_EQ(refusal_of([&] {
              enforce_profile_direction_consistency(Json{{"first_leg_direction", "NEUTRAL"}},
                                                    Json::object(), long_plan, "position");
            }),
            "");
}

// The maximum of 3 counts the first layer, so the plan's own entry and the first two additions
// survive. Stops of 95, 94.5 and 94 give a shared stop of 94; the dropped addition's 93 must not
// widen it.
TEST(TradeLayers, WorkedExampleSplitsIntoThreeLayers) {
  TradePlan plan = limit_plan("LONG", "100", "95", "106");
  plan.additional_entries = {layer("98", "94.5", "105", 77), layer("97", "94", "104", 80),
                             layer("96", "93", "103", 90)};
  plan.additional_entries[0].thesis = "更深支撑";
  plan.additional_entries[1].confirmation = "回踩确认";
  const auto layers = build_trade_layers(plan, D("101"), true, 3);
  // ASSERT ends the test on a mismatch, which protects the indexing of layers[1] and layers[2]
  // below.
  ASSERT_EQ(layers.size(), 3u);  // the fourth entry is ignored with a maximum of 3
  for (const auto& l : layers) {
    EXPECT_EQ(*l.stop_price, D("94")) << "one farthest stop";
    // A risk of 1 divided over three layers, compared as text to pin the digits kept. Three such
    // shares add up to slightly less than 1.
    EXPECT_EQ(l.recommended_risk_pct.to_string(), "0.3333333333333333333333333333");
    EXPECT_TRUE(l.additional_entries.empty());
    EXPECT_EQ(l.entry_type, "LIMIT");
    EXPECT_EQ(l.action, "PLAN_LONG");
    EXPECT_EQ(l.expires_minutes, 25);
    EXPECT_EQ(l.expected_holding_minutes, 45);
    // Sizing confidence is carried over from the plan to each layer, while confidence is the
    // layer's own: 70 here against 77 for layers[1].
    EXPECT_DOUBLE_EQ(l.sizing_confidence, 70);
    EXPECT_FALSE(l.trigger_price.has_value());
  }
  EXPECT_EQ(*layers[1].entry_price, D("98"));
  EXPECT_EQ(*layers[1].take_profit_price, D("105"));
  // 77 is exactly the lowest value allowed, the first layer's 72 plus 5, so the limit itself
  // passes.
  EXPECT_DOUBLE_EQ(layers[1].confidence, 77);
  // An added layer takes its reason from its thesis, or from its confirmation when that is the
  // text it has. The first layer keeps the plan's reason.
  EXPECT_EQ(layers[1].reason, "更深支撑");
  EXPECT_EQ(layers[2].reason, "回踩确认");
  EXPECT_EQ(*layers[2].take_profit_price, D("104"));
  EXPECT_EQ(layers[0].reason, "第一层");

  // A tenth below the limit of 77 is enough to refuse the whole plan; the bad layer is not just
  // dropped.
  plan.additional_entries[0].confidence = 76.9;
  EXPECT_EQ(refusal_of([&] { build_trade_layers(plan, D("101"), true, 3); }),
            "附加入场层置信度必须至少77.0%，并明显高于第一层");
}

// With splitting off, or a maximum of 1 or less, the plan comes back as one layer with its
// additions removed. The rules for split plans are not applied then, so a MARKET entry and a risk
// of -2 go through, and the stop stays at 95 although the addition had 94.
TEST(TradeLayers, OneLayerWhenSwitchedOffOrSingle) {
  TradePlan market = limit_plan("LONG", "100", "95", "106");
  market.entry_type = "MARKET";
  market.recommended_risk_pct = D("-2");
  market.additional_entries = {layer("98", "94", "105", 90)};
  for (const auto& [enabled, maximum] :
       {std::pair{false, 3}, std::pair{true, 1}, std::pair{true, 0}, std::pair{true, -7}}) {
    const auto layers = build_trade_layers(market, D("100"), enabled, maximum);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_TRUE(layers[0].additional_entries.empty());
    EXPECT_EQ(layers[0].recommended_risk_pct, D("-2"));  // unchanged in a single layer
    EXPECT_EQ(*layers[0].stop_price, D("95"));
  }
  // The same plan is refused once splitting is on, since its first entry is MARKET and several
  // layers must all be limit entries.
  EXPECT_EQ(refusal_of([&] { build_trade_layers(market, D("100"), true, 3); }),
            "多仓位计划只允许多个同方向Limit结构入场；市价或突破单不得复制暴露");
}

// Each case breaks one rule of an otherwise acceptable layer, and the exact message shows which
// check caught it. "low" cannot be read and counts as a missing price, whereas "NaN" and "-inf"
// are read and then fail as not finite and positive. A spacing of Decimal() sets no minimum
// distance, yet an equal entry of 100 is still refused as not deeper.
TEST(TradeLayers, RefusesABadLayer) {
  const struct {
    const char* name;
    const char* side;
    AdditionalEntry entry;
    Decimal spacing;
    const char* expected;
  } cases[] = {
      {"market layer", "LONG", layer("98", "94", "105", 90, "MARKET"), Decimal(),
       "附加入场层必须是Limit，不能用第二个市价或突破单替代结构确认"},
      {"missing entry", "LONG",
       [] {
         auto e = layer("98", "94", "105", 90);
         // The helper sets all three prices, so an absent one has to be cleared afterwards.
         e.entry_price.reset();
         return e;
       }(),
       Decimal(), "附加入场层缺少有效的入场、止损或止盈价格"},
      {"text stop", "LONG", layer("98", "low", "105", 90), Decimal(),
       "附加入场层缺少有效的入场、止损或止盈价格"},
      {"NaN target", "LONG", layer("98", "94", "NaN", 90), Decimal(),
       "附加入场层价格必须为有限正数"},
      {"infinite entry", "LONG", layer("-inf", "94", "105", 90), Decimal(),
       "附加入场层价格必须为有限正数"},
      {"zero stop", "LONG", layer("98", "0", "105", 90), Decimal(), "附加入场层价格必须为有限正数"},
      {"long order", "LONG", layer("98", "99", "105", 90), Decimal(),
       "多单附加层必须满足止损 < 入场 < 止盈"},
      {"long not deeper", "LONG", layer("100", "94", "105", 90), Decimal(),
       "多单附加层必须按更深支撑从近到远排列"},
      {"long above", "LONG", layer("100.5", "94", "105", 90), Decimal(),
       "多单附加层必须按更深支撑从近到远排列"},
      {"short order", "SHORT", layer("102", "101", "96", 90), Decimal(),
       "空单附加层必须满足止盈 < 入场 < 止损"},
      {"short not higher", "SHORT", layer("99.5", "106", "96", 90), Decimal(),
       "空单附加层必须按更高阻力从近到远排列"},
      {"not above the first layer by 5", "LONG", layer("98", "94", "105", 69.9), Decimal(),
       "附加入场层置信度必须至少77.0%，并明显高于第一层"},
      {"too close", "LONG", layer("99.5", "94", "105", 90), D("0.75"),
       "附加入场层与上一层距离0.5000小于品种自适应间距0.7500，无法有效拉低均价"},
  };
  for (const auto& c : cases) {
    // The short plan mirrors the long one around 100. An added layer must lie below 100 for a long
    // and above it for a short, which is why 99.5 is refused for the short but reaches the spacing
    // check for the long: 0.5 apart against the 0.75 asked for.
    TradePlan plan = std::string(c.side) == "LONG" ? limit_plan("LONG", "100", "95", "106")
                                                   : limit_plan("SHORT", "100", "105", "94");
    plan.additional_entries = {c.entry};
    EXPECT_EQ(refusal_of([&] { build_trade_layers(plan, D("100"), true, 5, c.spacing); }),
              c.expected)
        << c.name;
  }
}

// A confidence of 0.75 is read as 75. The limit is the larger of 70 and the first layer's
// confidence plus 5, here 70 against 65. The last layer's 70 therefore passes although it is below
// the 75 of the layer before it.
TEST(TradeLayers, FractionConfidenceIsScaledAndEveryLayerIsComparedWithTheFirst) {
  TradePlan plan = limit_plan("SHORT", "100", "105", "94", 60);
  plan.recommended_risk_pct = D("0");
  plan.additional_entries = {layer("101", "104", "95", 0.75), layer("102", "106", "96", 70)};
  const auto layers = build_trade_layers(plan, D("99"), true, 9);
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_DOUBLE_EQ(layers[1].confidence, 75);
  // The stops are 105, 104 and 106, so the farthest one belongs to the last layer and not to the
  // plan.
  EXPECT_EQ(*layers[0].stop_price, D("106"));  // the highest stop for a short
  EXPECT_TRUE(layers[2].recommended_risk_pct.is_zero());
}

// Random plans go through the splitter and those it refuses are skipped; the checks apply to what
// it returns. The seed is fixed, so a given standard library repeats the same plans.
TEST(TradeLayersProperty, LayersAreDeeperShareOneStopAndSplitTheRisk) {
  std::mt19937 rng(1221);
  std::uniform_real_distribution<double> unit(0, 1);
  const auto price = [](double x) { return Decimal::from_double(std::round(x * 100) / 100); };
  // Counts plans that really were split, because single layers and refusals skip the checks below.
  int split = 0;
  for (int i = 0; i < 1500; ++i) {
    const bool is_long = unit(rng) < 0.5;
    const double sign = is_long ? 1 : -1;
    TradePlan plan = is_long ? limit_plan("LONG", "100", "97", "104", 70 * unit(rng))
                             : limit_plan("SHORT", "100", "103", "96", 70 * unit(rng));
    plan.recommended_risk_pct = price(unit(rng) * 3);
    double entry = 100;
    const int count = static_cast<int>(unit(rng) * 7);
    for (int k = 0; k < count; ++k) {
      // The move lies between -0.1 and 1.1 in the deeper direction, so about one in twelve goes
      // the wrong way and exercises the order check.
      entry -= sign * (unit(rng) * 1.2 - 0.1);  // now and then not deeper
      const double stop = entry - sign * (0.2 + unit(rng) * 4);
      const double target = entry + sign * (0.5 + unit(rng) * 5);
      plan.additional_entries.push_back(
          layer(price(entry).to_string().c_str(), price(stop).to_string().c_str(),
                price(target).to_string().c_str(), 60 + unit(rng) * 40));
    }
    // Requests run from 0 to 7, beyond both ends of the 1 to 5 layers that the bounds below allow.
    const int maximum = static_cast<int>(unit(rng) * 8);
    const Decimal spacing = price(unit(rng) * 0.4);
    std::vector<TradePlan> layers;
    try {
      layers = build_trade_layers(plan, D("100"), true, maximum, spacing);
    } catch (const PlanValidationError&) {
      continue;
    }
    ASSERT_GE(layers.size(), 1u);
    ASSERT_LE(layers.size(), static_cast<std::size_t>(std::clamp(maximum, 1, 5)));
    if (layers.size() == 1) continue;
    ++split;
    Decimal total;
    for (std::size_t k = 0; k < layers.size(); ++k) {
      const TradePlan& l = layers[k];
      total += l.recommended_risk_pct;
      EXPECT_EQ(*l.stop_price, *layers[0].stop_price);
      EXPECT_TRUE(is_long ? *l.stop_price < *l.entry_price : *l.stop_price > *l.entry_price);
      if (k > 0) {
        const Decimal step = is_long ? *layers[k - 1].entry_price - *l.entry_price
                                     : *l.entry_price - *layers[k - 1].entry_price;
        EXPECT_GT(step, Decimal()) << "strictly deeper";
        EXPECT_GE(step, spacing);
        // Compared with the plan's confidence, not the previous layer's, so confidence may fall
        // from one added layer to the next.
        EXPECT_GE(l.confidence, std::max(70.0, plan.confidence + 5));
      }
    }
    // Compares the shared stop with the original stop of each layer kept. Layer k comes from
    // addition k - 1, which holds because layers keep their order and only the tail is cut. The
    // min keeps the index inside additional_entries.
    for (std::size_t k = 0; k <= std::min<std::size_t>(layers.size() - 1, count); ++k) {
      const Decimal own = k == 0 ? *plan.stop_price
                                 : *read_decimal_text(*plan.additional_entries[k - 1].stop_price);
      EXPECT_TRUE(is_long ? *layers[0].stop_price <= own : *layers[0].stop_price >= own)
          << "the farthest stop";
    }
    // Not an exact comparison, because a share such as a third is rounded and the sum can miss the
    // plan's risk in its last digits.
    EXPECT_LT((total - plan.recommended_risk_pct).abs(), D("1E-25")) << "shares add up";
  }
  // Guards against a run in which nearly all plans are refused or left whole, which would pass
  // without testing the split.
  EXPECT_GT(split, 100);
}

// The limit entry pays the maker fee, 0.02 on 100. Leaving at the target of 102 or the stop of 99
// pays the taker fee, 0.051 or 0.0495. Fees shrink the reward and also enlarge the risk.
TEST(ExecutionThresholds, FeeAdjustedRewardToRisk) {
  const TradePlan plan = limit_plan("LONG", "100", "99", "102", 80);
  ExecutionGates gates;
  gates.market_min_confidence = 70;
  gates.pending_min_confidence = 65;
  gates.minimum_reward_risk = 1.5;
  gates.maker_fee_pct = 0.02;
  gates.taker_fee_pct = 0.05;
  // Reward 2 - 0.02 - 0.051 = 1.929, risk 1 + 0.02 + 0.0495 = 1.0695.
  EXPECT_EQ(validate_execution_thresholds(plan, gates), D("1.929") / D("1.0695"));
  // The minimum may be given as text. The ratio is about 1.8037, so it passed 1.5 above and fails
  // 1.9, and the message shows it with three decimals.
  gates.minimum_reward_risk = "1.9";
  EXPECT_EQ(refusal_of([&] { validate_execution_thresholds(plan, gates); }),
            "扣除手续费后的盈亏比1.804低于设置值1.900");
  // Without fees the plain ratio; fees beyond 5 % are cut to 5 %.
  gates = ExecutionGates{};
  EXPECT_EQ(validate_execution_thresholds(plan, gates), D("2"));
  gates.taker_fee_pct = 80;
  // Cut to 5 %, the fee on leaving at 102 is 5.1, more than the gross reward of 2. The negative
  // result is reported as a ratio of 0.000.
  gates.minimum_reward_risk = 0.5;
  EXPECT_EQ(refusal_of([&] { validate_execution_thresholds(plan, gates); }),
            "扣除手续费后的盈亏比0.000低于设置值0.500");
  gates.taker_fee_pct = -3;  // a negative fee is no fee
  EXPECT_EQ(validate_execution_thresholds(plan, gates), D("2"));
}

// A confidence equal to the gate passes. The comparison uses the unrounded value, so 69.95 fails
// although the message prints it as 70.0%. A STOP_MARKET entry uses its own gate when one is set,
// capped at 100, and otherwise the pending gate. The profile's gate can raise the result but not
// lower it: 80 replaces 65, while 40 leaves 65 in force.
TEST(ExecutionThresholds, ConfidenceGateOfTheEntryType) {
  const struct {
    const char* type;
    std::optional<double> stop;
    double profile;
    double confidence;
    const char* expected;
  } cases[] = {
      {"MARKET", std::nullopt, 0, 69.95, "市价入场置信度70.0%低于设置门槛70.0%"},
      {"MARKET", std::nullopt, 0, 70, ""},
      {"LIMIT", std::nullopt, 0, 64, "限价挂单入场置信度64.0%低于设置门槛65.0%"},
      {"STOP_MARKET", std::nullopt, 0, 64, "突破Stop挂单入场置信度64.0%低于设置门槛65.0%"},
      {"STOP_MARKET", 75.0, 0, 74, "突破Stop挂单入场置信度74.0%低于设置门槛75.0%"},
      {"STOP_MARKET", 250.0, 0, 99, "突破Stop挂单入场置信度99.0%低于设置门槛100.0%"},
      {"LIMIT", std::nullopt, 80, 79.5, "限价挂单入场置信度79.5%低于设置门槛80.0%"},
      {"LIMIT", std::nullopt, 40, 66, ""},
  };
  for (const auto& c : cases) {
    // A reward of 2 against a risk of 1 without fees keeps the ratio gate satisfied, so confidence
    // alone decides.
    TradePlan plan = limit_plan("LONG", "100", "99", "102", c.confidence);
    plan.entry_type = c.type;
    ExecutionGates gates;
    gates.market_min_confidence = 70;
    gates.pending_min_confidence = 65;
    gates.stop_min_confidence = c.stop;
    gates.profile_min_confidence = c.profile;
    EXPECT_EQ(refusal_of([&] { validate_execution_thresholds(plan, gates); }), c.expected)
        << c.type << " " << c.confidence;
  }
}

// A value outside the range is replaced by the default, not moved to the nearest bound: 12 gives
// 1, not 10. Both 0.5 and 10 are still accepted. Booleans, arrays and non-finite values are
// treated like unreadable text.
TEST(RewardRiskSetting, UsedOnlyInsideItsRange) {
  const struct {
    Json value;
    const char* expected;
  } cases[] = {
      {0.5, "0.5"}, {10, "10"},  {"2.5", "2.5"},    {12, "1"},
      {0.3, "1"},   {15, "1"},   {nullptr, "1"},    {"abc", "1"},
      {true, "1"},  {kNan, "1"}, {"Infinity", "1"}, {Json::array(), "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_reward_risk(c.value), D(c.expected)) << c.value.dump();
  }
  // The second argument takes the place of the default 1 when the setting cannot be used.
  EXPECT_EQ(normalize_reward_risk("abc", D("1.5")), D("1.5"));
}

// The same price and costs give a stop floor of 1.6 for short and 1.4 for scalp, so the profile
// affects the floor as well as the timeframe.
TEST(DistanceFloors, WorkedExamples) {
  const Json empty = Json::object();
  DistanceFloors f = adaptive_distance_floors(empty, "short", D("2000"), D("0.2"), D("0.1"));
  EXPECT_EQ(f.stop_floor, D("1.6"));
  EXPECT_EQ(f.target_floor, D("1.6"));
  EXPECT_EQ(f.timeframe, "m5");
  f = adaptive_distance_floors(empty, "scalp", D("2000"), D("0.2"), D("0.1"));
  EXPECT_EQ(f.stop_floor, D("1.4"));
  EXPECT_EQ(f.timeframe, "m1");
  // Fees: 3 x 2000 x (0.05 % + 0.05 %) = 6.
  f = adaptive_distance_floors(empty, "short", D("2000"), D("0.2"), D("0.1"), 0.05, "0.05");
  // The fee-based distance of 6 is larger than the 1.6 found without fees, so it becomes the
  // target floor.
  EXPECT_EQ(f.target_floor, D("6"));
  // Unreadable inputs count as 0.
  f = adaptive_distance_floors(Json("x"), "short", Json("?"), kNan, Json(nullptr), Json(true));
  EXPECT_TRUE(f.stop_floor.is_zero());
  EXPECT_TRUE(f.target_floor.is_zero());
}

// The last five bars are picked first and unusable ones dropped afterwards, leaving ranges of 1, 2
// and 3. Dropping first would pull in the oldest bar's range of 10 and make the mean 4; counting
// the bar without a range would make it 1.5.
TEST(DistanceFloors, MeanRangeOfTheLastFiveM1Bars) {
  Json bars = Json::array();
  bars.push_back({{"high", 100}, {"low", 90}});  // older than the last five
  bars.push_back({{"high", 2001}, {"low", 2000}});
  bars.push_back({{"high", "2002.5"}, {"low", "2000.5"}});
  bars.push_back({{"high", 2000}, {"low", 2000}});  // no range
  bars.push_back({{"high", "x"}, {"low", 1}});
  bars.push_back({{"high", 1999}, {"low", 2002}});  // absolute range
  const Json nested{{"timeframes", {{"m1", bars}}}};
  // Both floors are twice the base. The final digit 8 comes from a factor rounded to ten decimals,
  // so an exact two thirds would fail this comparison.
  const DistanceFloors f = adaptive_distance_floors(nested, "swing", D("2000"), D("0.1"), D("0"));
  // Mean of 1, 2 and 3 is 2; base 2 x 0.6666666667 = 1.3333333334.
  EXPECT_EQ(f.stop_floor, D("2.6666666668"));
  EXPECT_EQ(f.target_floor, D("2.6666666668"));
  // The bars are found at the top level as well as under "timeframes", with the same result.
  const Json flat{{"m1", bars}};
  EXPECT_EQ(adaptive_distance_floors(flat, "swing", D("2000"), D("0.1"), D("0")).stop_floor,
            D("2.6666666668"));
}

// The profile's preferred timeframe is used if it has a positive ATR, otherwise another of its
// timeframes that has one; 0 and "none" count as having none. If nothing fits, the preferred one
// is returned: swing stays on m15 when only h1 has an ATR, and scalp stays on m1 when only m5 has.
TEST(DistanceFloors, TimeframeFallsBackToTheFirstWithAnAtr) {
  const auto with_atr = [](Json features) { return Json{{"timeframe_features", features}}; };
  const struct {
    const char* profile;
    Json market;
    const char* expected;
  } cases[] = {
      {"position", with_atr({{"h1", {{"atr14", "3.5"}}}}), "h1"},
      {"position", with_atr({{"h1", {{"atr14", 0}}}, {"m5", {{"atr14", 0.4}}}}), "m5"},
      {"swing", with_atr({{"m15", {{"atr14", "none"}}}, {"m1", {{"atr14", 0.1}}}}), "m1"},
      {"swing", with_atr({{"h1", {{"atr14", 4}}}}), "m15"},
      {"unknown", with_atr(Json::object()), "m5"},
      {"scalp", with_atr({{"m5", {{"atr14", 1}}}}), "m1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adaptive_distance_floors(c.market, c.profile, D("1"), D("0"), D("0")).timeframe,
              c.expected)
        << c.profile << c.market.dump();
  }
}

// The share is the move from the decision price towards the target divided by the whole distance,
// reported from 0.22 upwards. For the long, 2.2 of 10 gives 0.22, while 2.19 gives no value. For
// the short, (100 - 97.8) / (100 - 90) gives the same 0.22. A move away from the target gives no
// value, nor does a target at the decision price, where the distance would be a zero divisor.
TEST(ChasedTarget, ShareOfTheWayCoveredWhileTheAiAnswered) {
  struct Case {
    const char* name;
    const char* side;
    const char* target;
    const char* live;
    const char* share;  // nullptr: no chase
  };
  const Case cases[] = {
      {"long short of the limit", "LONG", "110", "102.19", nullptr},
      {"long at the limit", "LONG", "110", "102.2", "0.22"},
      {"long far along", "LONG", "110", "105", "0.5"},
      {"long moved away", "LONG", "110", "97", nullptr},
      {"short at the limit", "SHORT", "90", "97.8", "0.22"},
      {"short moved away", "SHORT", "90", "103", nullptr},
      {"target at the decision price", "LONG", "100", "104", nullptr},
  };
  for (const Case& c : cases) {
    const TradePlan plan =
        limit_plan(c.side, "100", c.side == std::string("LONG") ? "95" : "105", c.target);
    const auto share = chased_target_share(plan, D("100"), D(c.live));
    if (c.share == nullptr) {
      EXPECT_FALSE(share.has_value()) << c.name;
    } else {
      // ASSERT is needed because the next line dereferences the optional.
      ASSERT_TRUE(share.has_value()) << c.name;
      EXPECT_EQ(*share, D(c.share)) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::rules
