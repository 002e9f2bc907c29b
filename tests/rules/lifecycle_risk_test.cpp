/*
 * Checks the rules that decide what to do with an open position when time, forecasts and price
 * turn against it. The first tests cover input cleaning: broker timestamps, direction words and
 * probabilities in mixed units. The next ones combine such values with age, profit and M1/M5 bars
 * to escalate a tail risk, detect an adverse breakout and choose a response phase, and the last
 * ones place a tighter stop. Many tables start from a case that triggers and then change one
 * input, so a failing row points to one condition. An empty optional or a stop of 0.0 means that
 * no action is proposed.
 */
#include "rules/lifecycle_risk.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/decimal.h"

namespace qv::rules {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// A fixed time in Unix seconds. Test inputs are written as distances from it, so 10800 reads as
// three hours ahead.
constexpr double kNow = 1773115509.0;

// Without a known offset, a time well ahead of the clock is taken to carry a broker offset, which
// is estimated and removed: 10500 s is close to 3 h, so 10500 - 10800 leaves kNow - 300. At 3 h 10
// min the same step would leave 600 s in the future, and the result is held at kNow.
TEST(Mt5Timestamp, RemovesTheBrokerOffset) {
  const struct {
    const char* name;
    // Values that cannot be a time, such as zero, text, a boolean or NaN, fall back to the current
    // clock.
    Json raw;
    // Broker time minus UTC gives the offset, and it applies to past times as well: -5000 - 10800
    // = -15800. The pair near 2e9 shows that the difference counts, not its closeness to the
    // clock. A difference of 60000 s is over 14 h and is ignored, so the offset is estimated from
    // the raw time instead.
    Json broker;
    Json utc;
    // The last row checks the result after the subtraction: 946684900 - 500 = 946684400 lies
    // before the start of 2000 (946684800), so the clock is used even though the raw value was in
    // range.
    double expected;
  } cases[] = {
      {"2 h 55 min ahead", kNow + 10500, nullptr, nullptr, kNow - 300},
      {"2 h 30 min ahead", kNow + 9000, nullptr, nullptr, kNow},
      {"3 h 10 min ahead", kNow + 11400, nullptr, nullptr, kNow},
      {"known offset, past time", kNow - 5000, kNow + 10800, kNow, kNow - 15800},
      {"known offset, future time", kNow + 10700, 2e9 + 10800, 2e9, kNow - 100},
      {"negative offset", kNow - 7200, kNow - 3600, kNow, kNow - 3600},
      {"offset beyond 14 h is ignored", kNow + 3600 - 30, kNow + 60000, kNow, kNow - 30},
      {"offset with a missing clock", kNow + 3600, kNow + 3600, nullptr, kNow},
      {"in the past", kNow - 100, nullptr, nullptr, kNow - 100},
      {"slightly ahead", kNow + 30, nullptr, nullptr, kNow},
      {"fifteen hours ahead", kNow + 15 * 3600, nullptr, nullptr, kNow},
      {"zero", 0, nullptr, nullptr, kNow},
      {"negative", -5, nullptr, nullptr, kNow},
      {"text", "1773115000", nullptr, nullptr, kNow},
      {"boolean", true, nullptr, nullptr, kNow},
      {"NaN", kNan, nullptr, nullptr, kNow},
      {"before 2000", 900000000, nullptr, nullptr, kNow},
      {"offset lands before 2000", 946684900, 1000, 500, kNow},
  };
  // The manual clock holds the current time still, which lets the rows expect exact results.
  const foundation::ManualClock clock(kNow);
  for (const auto& c : cases) {
    Mt5TimestampOptions options;
    options.broker_time = c.broker;
    options.utc_time = c.utc;
    EXPECT_DOUBLE_EQ(normalize_mt5_timestamp(c.raw, clock, options), c.expected) << c.name;
  }
}

// The sources are tried in order: first_leg_direction, then the direction inside
// remaining_day_forecast, then side. A neutral first leg is a real answer and stops the search,
// while null moves on to the next source. In a phrase such as "偏弱，先涨后跌" the first move decides, so
// the result is LONG despite the weak outlook.
TEST(ForecastDirection, FirstTradableLeg) {
  const struct {
    // A forecast that is bare text instead of an object is passed over in favour of side, and an
    // answer that is not an object gives UNKNOWN.
    Json answer;
    const char* expected;
  } cases[] = {
      {{{"first_leg_direction", "看涨"}, {"remaining_day_forecast", {{"direction", "先跌后涨"}}}},
       "LONG"},
      {{{"first_leg_direction", "NEUTRAL"}, {"remaining_day_forecast", {{"direction", "看涨"}}}},
       "NEUTRAL"},
      {{{"remaining_day_forecast", {{"direction", "看涨"}}}}, "LONG"},
      {{{"remaining_day_forecast", {{"direction", "先跌后震荡再看"}}}}, "SHORT"},
      {{{"remaining_day_forecast", {{"direction", "偏弱，先涨后跌"}}}}, "LONG"},
      {{{"remaining_day_forecast", {{"direction", " bullish "}}}}, "LONG"},
      {{{"remaining_day_forecast", "先跌"}, {"side", "long"}}, "LONG"},
      {{{"side", "sell"}}, "SHORT"},
      {{{"first_leg_direction", " bearish "}}, "SHORT"},
      {{{"first_leg_direction", "先涨"}}, "LONG"},
      {{{"first_leg_direction", "先跌一波"}}, "SHORT"},
      {{{"first_leg_direction", "震荡"}}, "NEUTRAL"},
      {{{"first_leg_direction", "range"}}, "NEUTRAL"},
      {{{"first_leg_direction", "中性"}, {"side", "LONG"}}, "NEUTRAL"},
      {{{"first_leg_direction", "UP"}}, "UNKNOWN"},
      {{{"first_leg_direction", nullptr}, {"side", "SHORT"}}, "SHORT"},
      {Json::object(), "UNKNOWN"},
      {Json::array({"LONG"}), "UNKNOWN"},
      {Json("LONG"), "UNKNOWN"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(forecast_direction(c.answer), c.expected) << c.answer.dump();
}

// Values up to and including 1 are read as fractions, so 1 means 100 percent while 42 stays 42.
// Numbers outside 0 to 100, booleans and text such as "55%" give no value, because a guessed
// probability could trigger an exit.
TEST(ProbabilityPercent, FractionsPercentsAndDefaults) {
  const struct {
    Json value;
    std::optional<double> expected;
  } cases[] = {
      {0.42, 42}, {1, 100},   {42, 42},    {"0.6", 60},   {100, 100}, {0, 0},       {150, {}},
      {-1, {}},   {true, {}}, {false, {}}, {nullptr, {}}, {kNan, {}}, {"high", {}}, {"55%", {}},
  };
  for (const auto& c : cases) {
    const auto got = _probability_percent(c.value);
    // This has to be an ASSERT: if the two sides disagree, the loop must stop before an empty
    // expected value is dereferenced below.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.value.dump();
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected) << c.value.dump();
    }
  }
  // The second argument replaces a rejected value, here 150, and is returned as it is.
  EXPECT_EQ(_probability_percent(150, 7.0), 7.0);
}

Json urgent_review(Json stop, Json target) {
  return Json{{"stop_hit_probability", stop},
              {"target_reach_probability", target},
              {"protective_urgency", "high"}};
}

// There are two ways to escalate. An aging loss needs a long-held position, a target of at most 45
// and a gap of at least 15 points; 56 against 44 passes the first limit but fails the second with
// 12. An acute loss may be as young as 300 s but needs a sign of shock and a gap of 25, so 65
// against 41 fails with 24.
TEST(TailRiskEscalation, AgingAndAcuteLosses) {
  const struct {
    const char* name;
    // An empty or null field gives way to its substitute: urgency for protective_urgency,
    // tp_reachability for target_reach_probability. With neither target present there is no
    // escalation, since a missing target must not count as 0. A boolean stop is likewise refused
    // and not read as 100 percent.
    Json review;
    double age;
    double profit;
    // The pressure text is matched without regard to case, as the lower-case "shock" row shows.
    std::string pressure;
    // The flag has to be a JSON boolean; the text "true" does not count as a shock.
    Json micro_shock;
    Json breakout;
    bool escalates;
  } cases[] = {
      {"aging loss", urgent_review(0.6, 0.4), 700, -5, "", nullptr, nullptr, true},
      {"target above 45", urgent_review(0.6, 0.5), 700, -5, "", nullptr, nullptr, false},
      {"gap below 15", urgent_review(56, 44), 700, -5, "", nullptr, nullptr, false},
      {"young position", urgent_review(0.6, 0.4), 599, -5, "", nullptr, nullptr, false},
      {"not losing", urgent_review(0.6, 0.4), 700, 0, "", nullptr, nullptr, false},
      {"not urgent",
       Json{{"stop_hit_probability", 60},
            {"target_reach_probability", 40},
            {"protective_urgency", "medium"}},
       700, -5, "", nullptr, nullptr, false},
      {"urgency fallback",
       Json{{"stop_hit_probability", 60},
            {"tp_reachability", 40},
            {"protective_urgency", ""},
            {"urgency", " 紧急 "}},
       700, -5, "", nullptr, nullptr, true},
      {"null target uses tp",
       Json{{"stop_hit_probability", 60},
            {"target_reach_probability", nullptr},
            {"tp_reachability", 0.4},
            {"urgency", "critical"}},
       700, -5, "", nullptr, nullptr, true},
      {"no target at all", Json{{"stop_hit_probability", 0.9}, {"protective_urgency", "HIGH"}},
       7000, -5, "SHOCK", nullptr, nullptr, false},
      {"stop out of range", urgent_review(150, 10), 700, -5, "", nullptr, nullptr, false},
      {"boolean stop", urgent_review(true, 0), 700, -5, "", nullptr, nullptr, false},
      {"acute by pressure", urgent_review(70, 30), 300, -1, "shock", nullptr, nullptr, true},
      {"acute by micro shock", urgent_review(70, 30), 300, -1, "",
       Json{{"rapid_directional_move", true}}, nullptr, true},
      {"acute by breakout risk", urgent_review(70, 30), 300, -1, "", nullptr,
       Json{{"high_risk", true}}, true},
      {"text flag is no shock", urgent_review(70, 30), 300, -1, "",
       Json{{"rapid_directional_move", "true"}}, nullptr, false},
      {"acute needs 300 s", urgent_review(70, 30), 299, -1, "DIRECTIONAL_PRESSURE", nullptr,
       nullptr, false},
      {"acute gap below 25", urgent_review(65, 41), 300, -1, "SHOCK", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    TailRiskOptions options;
    options.position_age_seconds = c.age;
    options.floating_profit = c.profit;
    options.pressure_state = c.pressure;
    options.micro_shock = c.micro_shock;
    options.delta_breakout_risk = c.breakout;
    EXPECT_EQ(ai4_tail_risk_escalation(c.review, options).has_value(), c.escalates) << c.name;
  }
}

TEST(TailRiskEscalation, AnswerRecord) {
  TailRiskOptions options;
  options.position_age_seconds = 700.04;
  options.floating_profit = -3.5;
  const auto exit = ai4_tail_risk_escalation(urgent_review(0.60123, "0.4"), options);
  ASSERT_TRUE(exit);
  // Comparing the dumped text is stricter than comparing values, because 40 and 40.0 are equal as
  // JSON numbers but print differently.
  EXPECT_EQ(exit->dump(),
            Json({{"action", "MARKET_CLOSE"},
                  {"reason", "deterministic_tail_risk_stop_probability_dominates_target"},
                  {"stop_hit_probability", 60.12},
                  {"target_reach_probability", 40.0},
                  {"position_age_seconds", 700.0},
                  {"protective_urgency", "HIGH"},
                  {"cancel_pending_before_exit", true}})
                .dump());
  // Missing or non-finite age and profit never escalate.
  options.position_age_seconds.reset();
  EXPECT_FALSE(ai4_tail_risk_escalation(urgent_review(0.6, 0.4), options));
  options.position_age_seconds = 700;
  options.floating_profit = kNan;
  EXPECT_FALSE(ai4_tail_risk_escalation(urgent_review(0.6, 0.4), options));
}

// Bars whose closes follow the list, each opening at the previous close.
Json bars_from(const std::vector<double>& closes, double first_open) {
  Json bars = Json::array();
  double open = first_open;
  for (double close : closes) {
    // High and low reach 0.2 beyond the body, so the bar stays consistent whether it rises or
    // falls.
    bars.push_back({{"open", open},
                    {"high", std::max(open, close) + 0.2},
                    {"low", std::min(open, close) - 0.2},
                    {"close", close}});
    open = close;
  }
  return bars;
}

// The list of closes must not be empty. The first bar opens 0.5 above its close, so a falling run
// falls from its first bar: 2005.5 to 2001 is a move of -4.5. Leaving delta_fields null gives a
// frame without Delta data, which the price fallback needs.
Json frame(const std::vector<double>& closes, double efficiency, Json delta_fields = nullptr) {
  Json f{{"recent_bars", bars_from(closes, closes.front() + 0.5)},
         {"atr14", 1.0},
         {"directional_efficiency", efficiency}};
  if (delta_fields.is_object()) f.update(delta_fields);
  return f;
}

Json summary(Json m1, Json m5) { return Json{{"timeframes", {{"m1", m1}, {"m5", m5}}}}; }

// Five closes give four steps, all in one direction, which is the directional_closes count
// expected below.
const std::vector<double> kFalling = {2005, 2004, 2003, 2002, 2001};
const std::vector<double> kRising = {2001, 2002, 2003, 2004, 2005};

// Without Delta, both frames must be path-aligned and efficient enough before the risk is high.
TEST(AdverseDeltaBreakout, PriceFallbackWithoutDelta) {
  // An older rising bar is outside the last five and does not count.
  Json m1 = frame(kFalling, 0.7);
  // If this bar were counted, the move would start at 1980 and come out as +21 instead of -4.5,
  // pointing the other way.
  m1["recent_bars"].insert(m1["recent_bars"].begin(),
                           Json{{"open", 1980}, {"high", 1991}, {"low", 1979}, {"close", 1990}});
  const Json risk = ai4_adverse_delta_breakout_risk("long", summary(m1, frame(kFalling, 0.65)));
  EXPECT_TRUE(risk["available"]);
  EXPECT_TRUE(risk["high_risk"]);
  EXPECT_FALSE(risk["delta_confirmed"]);
  EXPECT_TRUE(risk["price_fallback"]);
  EXPECT_EQ(risk["position_side"], "LONG");
  EXPECT_EQ(risk["adverse_direction"], "SHORT");
  const Json& f1 = risk["frames"]["m1"];
  EXPECT_EQ(f1["directional_closes"], 4);
  EXPECT_TRUE(f1["path_aligned"]);
  EXPECT_TRUE(f1["fallback_aligned"]);
  EXPECT_FALSE(f1["aligned"]);
  EXPECT_DOUBLE_EQ(f1["price_move"].get<double>(), 2001 - 2005.5);
  EXPECT_EQ(risk["evidence"],
            Json::array({"M1连续收盘和方向效率同向，Delta不可用，采用价格路径保守替代证据",
                         "M5连续收盘和方向效率同向，Delta不可用，采用价格路径保守替代证据"}));
  EXPECT_EQ(risk["instruction"],
            "高风险时优先撤销扩展层并评估收紧SL、缩短TP或退出；不得扩大原始风险");

  m1["directional_efficiency"] = 0.6;  // path-aligned, but not enough for the fallback
  const Json weaker = ai4_adverse_delta_breakout_risk("LONG", summary(m1, frame(kFalling, 0.65)));
  EXPECT_FALSE(weaker["high_risk"]);
  EXPECT_TRUE(weaker["frames"]["m1"]["path_aligned"]);
  EXPECT_EQ(weaker["evidence"].size(), 1u);
}

// Delta and volume make up for lower efficiency: 0.5 and 0.42 are accepted here, although 0.6 was
// too low for the price fallback.
TEST(AdverseDeltaBreakout, DeltaConfirmedAgainstAShort) {
  const Json delta{{"delta_available", true},
                   {"delta_sum_5_bars", 123.456789},
                   {"latest_delta_ratio", 0.31},
                   {"latest_volume_vs_median", 1.05}};
  const Json risk = ai4_adverse_delta_breakout_risk(
      "SHORT", summary(frame(kRising, 0.5, delta), frame(kRising, 0.42, delta)));
  EXPECT_TRUE(risk["delta_confirmed"]);
  EXPECT_TRUE(risk["high_risk"]);
  EXPECT_EQ(risk["adverse_direction"], "LONG");
  EXPECT_DOUBLE_EQ(risk["frames"]["m5"]["delta_sum_5_bars"].get<double>(), 123.4568);
  EXPECT_EQ(risk["evidence"][0], "M1价格、Delta与放量同向指向持仓止损侧");

  // A volume ratio of 1.05 still confirms and 1.04 does not; one weak frame is enough to lose the
  // confirmation.
  Json weak = delta;
  weak["latest_volume_vs_median"] = 1.04;
  EXPECT_FALSE(ai4_adverse_delta_breakout_risk(
      "SHORT", summary(frame(kRising, 0.5, delta), frame(kRising, 0.5, weak)))["delta_confirmed"]);
  // A text flag leaves Delta unavailable, which sends M1 to the price fallback, where an
  // efficiency of 0.5 is too low.
  Json text_flag = delta;
  text_flag["delta_available"] = "true";
  EXPECT_FALSE(ai4_adverse_delta_breakout_risk(
      "SHORT", summary(frame(kRising, 0.5, text_flag), frame(kRising, 0.5, delta)))["high_risk"]);
}

// Without a LONG or SHORT position no direction is adverse, so even strong frames stay unaligned.
// The side that was passed in is still reported.
TEST(AdverseDeltaBreakout, UnknownSidesAndUnreadableFrames) {
  const Json strong = summary(frame(kFalling, 0.9), frame(kFalling, 0.9));
  const Json flat = ai4_adverse_delta_breakout_risk("FLAT", strong);
  EXPECT_EQ(flat["adverse_direction"], "UNKNOWN");
  EXPECT_EQ(flat["position_side"], "FLAT");
  EXPECT_FALSE(flat["high_risk"]);
  EXPECT_FALSE(flat["frames"]["m1"]["path_aligned"]);

  Json broken_bar = frame(kFalling, 0.9);
  broken_bar["recent_bars"][2]["close"] = "x";
  Json boolean_delta = frame(kFalling, 0.9);
  boolean_delta["delta_sum_5_bars"] = true;
  // In these rows M5 is strong, so the result depends on M1 alone. A bad Delta value makes the
  // frame unusable even though the price path by itself would qualify, and two bars are too few.
  for (const Json& m1 : {broken_bar, boolean_delta, frame({2005, 2001}, 0.9), Json("junk")}) {
    const Json risk = ai4_adverse_delta_breakout_risk("LONG", summary(m1, frame(kFalling, 0.9)));
    EXPECT_FALSE(risk["high_risk"]) << m1.dump();
    EXPECT_FALSE(risk["frames"]["m1"]["path_aligned"]) << m1.dump();
  }
  // Missing frames are still reported with zero counts, so readers can index m1 and m5 in any
  // result.
  const Json empty = ai4_adverse_delta_breakout_risk("LONG", Json::object());
  EXPECT_EQ(empty["frames"]["m5"]["directional_closes"], 0);
  EXPECT_EQ(empty["evidence"], Json::array());
}

// Meets the position, breakout and shock conditions for an EXIT. The phase tests spoil one field
// at a time and watch the response weaken.
BreakoutResponseOptions losing_side(double age = 400) {
  BreakoutResponseOptions o;
  o.position_age_seconds = age;
  o.floating_profit = -12.5;
  o.delta_breakout_risk = Json{{"high_risk", true}, {"delta_confirmed", true}};
  o.micro_shock = Json{{"rapid_directional_move", true},
                       {"displacement_atr_ratio", 3.5},
                       {"directional_efficiency_3m", 0.95}};
  return o;
}

// The two target fields disagree on purpose: 0.3 allows an EXIT, while 0.9 would put the target
// above the stop probability.
const Json kUrgentReview{{"stop_hit_probability", 0.7},
                         {"tp_reachability", 0.3},
                         {"target_reach_probability", 0.9},
                         {"protective_urgency", "urgent"}};

// An accepted and confirmed exclusion leads to EXIT without any help from the review, which is
// empty here. A profit of exactly 0 still counts as losing, and the negative age is reported as 0.
TEST(HybridBreakoutResponse, AcceptedExclusionExitsALosingBasket) {
  BreakoutResponseOptions o;
  o.position_age_seconds = -5;
  o.floating_profit = 0;
  o.breakout_exclusion = Json{{"accepted", true}, {"confirmed", true}, {"zone", "2001-2003"}};
  const auto response = hybrid_adverse_breakout_response(Json::object(), o);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->dump(),
            Json({{"phase", "EXIT"},
                  {"reason", "confirmed_breakout_exclusion_accepted_against_open_basket"},
                  {"position_age_seconds", 0.0},
                  {"floating_profit", 0.0},
                  {"cancel_pending_before_protection", true},
                  {"source", "deterministic_hybrid_breakout_exclusion"},
                  {"breakout_exclusion", o.breakout_exclusion}})
                .dump());
  o.floating_profit = 0.01;  // in profit: on to the breakout test, which has no risk here
  EXPECT_FALSE(hybrid_adverse_breakout_response(Json::object(), o));
  o.floating_profit = -1;
  // A text value does not confirm the exclusion, and with no breakout risk set there is nothing
  // left to respond to.
  o.breakout_exclusion["confirmed"] = "yes";
  EXPECT_FALSE(hybrid_adverse_breakout_response(Json::object(), o));
}

TEST(HybridBreakoutResponse, Phases) {
  // An empty response is mapped to "none", so the checks below compare plain strings and do not
  // dereference an empty optional.
  const auto phase = [](const Json& review, const BreakoutResponseOptions& o) -> std::string {
    const auto response = hybrid_adverse_breakout_response(review, o);
    return response ? (*response)["phase"].get<std::string>() : "none";
  };
  EXPECT_EQ(phase(kUrgentReview, losing_side()), "EXIT");
  // The efficiency is read under the key the market summary writes.
  BreakoutResponseOptions o = losing_side();
  o.micro_shock.erase("directional_efficiency_3m");
  o.micro_shock["efficiency"] = 0.95;
  EXPECT_EQ(phase(kUrgentReview, o), "EXIT");
  // EXIT needs both a large and a straight move. Dropping efficiency from 0.95 to 0.85, or
  // displacement from 3.5 to 3.2 below, leaves REDUCE.
  o.micro_shock["efficiency"] = 0.85;
  EXPECT_EQ(phase(kUrgentReview, o), "REDUCE");
  o = losing_side();
  o.micro_shock["displacement_atr_ratio"] = 3.2;
  EXPECT_EQ(phase(kUrgentReview, o), "REDUCE");
  // tp_reachability comes before target_reach_probability.
  Json review = kUrgentReview;
  // The stop at 70 against a target of 50 no longer dominates clearly enough for an EXIT.
  review["tp_reachability"] = 0.5;
  EXPECT_EQ(phase(review, losing_side()), "REDUCE");
  review = kUrgentReview;
  review["protective_urgency"] = "low";
  EXPECT_EQ(phase(review, losing_side()), "REDUCE");
  // At 120 s the position is too young to act on, unless the pressure state reports directional
  // pressure, which lifts WATCH to REDUCE.
  EXPECT_EQ(phase(kUrgentReview, losing_side(120)), "WATCH");
  o = losing_side(120);
  o.pressure_state = " directional_pressure ";
  EXPECT_EQ(phase(kUrgentReview, o), "REDUCE");
  o = losing_side();
  o.floating_profit = 3;
  EXPECT_EQ(phase(kUrgentReview, o), "WATCH");
  o = losing_side();
  o.delta_breakout_risk["high_risk"] = false;
  EXPECT_EQ(phase(kUrgentReview, o), "none");
  o = losing_side();
  // Missing profit gives no response, as does a NaN age, while a missing age is allowed and
  // treated as a new position.
  o.floating_profit.reset();
  EXPECT_EQ(phase(kUrgentReview, o), "none");
  o = losing_side();
  o.position_age_seconds = kNan;
  EXPECT_EQ(phase(kUrgentReview, o), "none");
  o = losing_side();
  o.position_age_seconds.reset();  // missing age counts as 0
  EXPECT_EQ(phase(kUrgentReview, o), "WATCH");
}

// With an empty review the stop probability defaults to 0 and the target to 100, the values least
// likely to cause an EXIT, so the response stays at REDUCE. The reason text follows
// delta_confirmed and here names the price path.
TEST(HybridBreakoutResponse, AdverseRecord) {
  BreakoutResponseOptions o = losing_side();
  o.delta_breakout_risk["delta_confirmed"] = false;
  const auto response = hybrid_adverse_breakout_response(Json::object(), o);
  ASSERT_TRUE(response);
  EXPECT_EQ(
      response->dump(),
      Json({{"phase", "REDUCE"},
            {"reason", "M1/M5连续收盘和方向效率已一致指向持仓止损侧，Delta不可用采用保守保护"},
            {"position_age_seconds", 400.0},
            {"floating_profit", -12.5},
            {"shock_event", true},
            {"stop_hit_probability", 0.0},
            {"target_reach_probability", 100.0},
            {"cancel_pending_before_protection", true},
            {"source", "deterministic_hybrid_adverse_breakout"}})
          .dump());
}

// Bars open at their low and close at their high, so callers give just the two extremes, high
// first.
Json m1_summary(const std::vector<std::pair<double, double>>& high_low, Json atr = 1.0) {
  Json bars = Json::array();
  for (const auto& [high, low] : high_low) {
    bars.push_back({{"open", low}, {"high", high}, {"low", low}, {"close", high}});
  }
  return Json{{"timeframes", {{"m1", {{"recent_bars", bars}, {"atr14", atr}}}}}};
}

TEST(HybridProtectiveStop, TightensBetweenTheStopAndTheQuote) {
  // The lowest low, 1998.5, lies farther from the bid than the volatility distance, so the nearer
  // level applies: 2000 - 0.6 = 1999.4 with an ATR of 1.0. The short case mirrors this from the
  // ask, 2000 + 0.6 = 2000.6.
  const Json lows_1998_5 = m1_summary({{2000.5, 1999}, {2000.2, 1998.5}, {2000.4, 1999.5}});
  EXPECT_DOUBLE_EQ(
      hybrid_adverse_protective_stop("LONG", 1990.0, lows_1998_5, 0.1, 0.2, 2000.0, 2000.2),
      1999.4);
  const Json highs_2001_5 = m1_summary({{2001, 1999.5}, {2001.5, 2000}, {2000.8, 1999.9}});
  EXPECT_DOUBLE_EQ(
      hybrid_adverse_protective_stop("short", 2010.0, highs_2001_5, 0.1, 0.2, 1999.8, 2000.0),
      2000.6);
  // A structural anchor nearer the quote wins: lowest low 1999.8, anchor 1999.7.
  const Json near_lows = m1_summary({{2000.5, 1999.9}, {2000.3, 1999.8}, {2000.4, 1999.85}});
  EXPECT_DOUBLE_EQ(
      hybrid_adverse_protective_stop("LONG", 1990.0, near_lows, 0.1, 0.2, 2000.0, 2000.2), 1999.7);
  // The distance is at most 0.45 of the old gap: 2000 - 0.45 = 1999.55, down to 1999.5.
  EXPECT_DOUBLE_EQ(
      hybrid_adverse_protective_stop("LONG", 1999.0, lows_1998_5, 0.1, 0.2, 2000.0, 2000.2),
      1999.5);
}

// A return of 0.0 means that the old stop should be left alone. In the first row a new stop must
// keep 0.2 from the bid, so the best possible level is 1999.8, which is no tighter than the old
// one.
TEST(HybridProtectiveStop, NoProposal) {
  const Json bars = m1_summary({{2000.5, 1999}, {2000.2, 1998.5}, {2000.4, 1999.5}});
  const struct {
    const char* name;
    std::string side;
    double old, tick, minimum, bid, ask;
    Json summary;
  } cases[] = {
      {"old stop already near", "LONG", 1999.8, 0.1, 0.2, 2000.0, 2000.2, bars},
      {"flat side", "FLAT", 1990, 0.1, 0.2, 2000.0, 2000.2, bars},
      {"no tick", "LONG", 1990, 0, 0.2, 2000.0, 2000.2, bars},
      {"no stop", "LONG", 0, 0.1, 0.2, 2000.0, 2000.2, bars},
      {"NaN bid", "LONG", 1990, 0.1, 0.2, kNan, 2000.2, bars},
      {"stop beyond the quote", "LONG", 2005, 0.1, 0.2, 2000.0, 2000.2, bars},
      {"two bars", "LONG", 1990, 0.1, 0.2, 2000.0, 2000.2,
       m1_summary({{2000, 1999}, {2001, 1999}})},
      {"unreadable atr", "LONG", 1990, 0.1, 0.2, 2000.0, 2000.2,
       m1_summary({{2000, 1999}, {2001, 1999}, {2001, 1999}}, "x")},
      {"no summary", "SHORT", 2010, 0.1, 0.2, 1999.8, 2000.0, Json::array()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        hybrid_adverse_protective_stop(c.side, c.old, c.summary, c.tick, c.minimum, c.bid, c.ask),
        0.0)
        << c.name;
  }
}

// Checks what must hold for any proposal instead of exact prices: the stop moves toward the quote,
// stays on its own side of it, keeps the minimum distance and lies on the tick grid. The fixed
// seed makes a failing case repeatable.
TEST(HybridProtectiveStopProperty, NeverLoosensAStop) {
  std::mt19937 rng(4242);
  std::uniform_real_distribution<double> unit(0, 1);
  // Distances below are multiples of the tick, so the same situations arise at 0.00001 as at 1.
  const double ticks[] = {0.01, 0.1, 0.25, 1, 0.00001};
  int proposed = 0;
  for (int i = 0; i < 3000; ++i) {
    const double tick = ticks[i % 5];
    const auto on_tick = [tick](double x) { return std::round(x / tick) * tick; };
    const bool is_long = unit(rng) < 0.5;
    const double bid = on_tick(1000 + unit(rng) * 2000);
    const double ask = on_tick(bid + unit(rng) * 20 * tick);
    // A long is closed at the bid and a short at the ask, so the stop distance is measured from
    // that side.
    const double live = is_long ? bid : ask;
    // The gap runs from -10 to 390 ticks, so about one case in forty starts with the stop beyond
    // the quote.
    const double gap = unit(rng) * 400 * tick - 10 * tick;  // now and then on the wrong side
    const double old = on_tick(is_long ? live - gap : live + gap);
    std::vector<std::pair<double, double>> high_low;
    // Draws 3 to 7 bars; three is the smallest number that can lead to a proposal.
    for (int k = 3 + static_cast<int>(unit(rng) * 5); k > 0; --k) {
      const double low = live - unit(rng) * 300 * tick;
      high_low.emplace_back(low + unit(rng) * 300 * tick, low);
    }
    const double minimum = unit(rng) * 5 * tick;
    const double stop = hybrid_adverse_protective_stop(is_long ? "LONG" : "SHORT", old,
                                                       m1_summary(high_low, unit(rng) * 300 * tick),
                                                       tick, minimum, bid, ask);
    if (stop == 0.0) continue;
    ++proposed;
    // The distance is at least one tick even when the drawn minimum is smaller, which keeps the
    // stop off the quote itself.
    const double min_gap = std::max(minimum, tick);
    if (is_long) {
      EXPECT_GT(stop, old);
      EXPECT_LT(stop, bid);
      EXPECT_GE(bid - stop, min_gap - 1e-9);
    } else {
      EXPECT_LT(stop, old);
      EXPECT_GT(stop, ask);
      EXPECT_GE(stop - ask, min_gap - 1e-9);
    }
    // Dividing by the tick gives a ratio of up to about 3e8 for the smallest tick, so rounding
    // error has to be tolerated.
    EXPECT_NEAR(stop / tick, std::round(stop / tick), 1e-6) << "on the tick";
    // Stops at the first bad case and prints its inputs, since EXPECT alone would go on and flood
    // the output.
    if (HasFailure()) {
      ADD_FAILURE() << "old " << old << " bid " << bid << " ask " << ask << " tick " << tick;
      break;
    }
  }
  // Refused cases are skipped above, so without this check a function that returned 0.0 each time
  // would pass.
  EXPECT_GT(proposed, 500);
}

}  // namespace
}  // namespace qv::rules
