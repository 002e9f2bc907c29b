/*
 * Runs the hybrid plan gates on small hand-made JSON answers, first one gate at a time, then
 * through the plan bundle and the AI3 verdict that build on them. Builders supply a plan, a route
 * and a classifier holding that route; the tests then change a field or two in a copy, so that a
 * different outcome can be traced to that change. The text gates return a refusal, or an empty
 * string for no objection, and the wording is compared in full because it travels on as the
 * rejection reason. Nothing mutable is shared, so the tests can run in any order.
 */
#include "hybrid/hybrid_plan_gates.h"

#include <gtest/gtest.h>

namespace qv::hybrid {
namespace {

// This is built before main runs, so the function behind it must not depend on globals of another
// source file that may not be constructed yet.
const Json kRequirements = _trader_plan_requirements(1.0);

// The prices suit a LONG: risk 10, reward 20, ratio 2. A SHORT made here keeps them, so its stop
// is on the wrong side unless the test replaces them. They are nested under "plan", whereas add_on
// below puts them at the top level. A null kind leaves the key out, which is not the same as an
// empty kind.
Json trader(const char* entry_type, const char* kind, const char* direction = "LONG") {
  Json plan = {{"execution", "TRADER"}, {"entry_type", entry_type}, {"direction", direction},
               {"confidence", 70},
               {"plan", {{"entry_price", 2000}, {"trigger_price", 2000}, {"stop_price", 1990}, {"take_profit_price", 2020}}}};
  if (kind) plan["strategy_kind"] = kind;
  return plan;
}

// Five levels per side and a disarmed exclusion zone keep those two rules quiet, so the allowed
// list alone decides until a test changes one of them.
Json route_allowing(std::vector<std::string> allowed) {
  return Json{{"allowed_strategies", allowed},
              {"max_levels_by_side", {{"LONG", 5}, {"SHORT", 5}}},
              {"breakout_exclusion_zone", {{"armed", false}}}};
}

// Pressure is NORMAL because a SHOCK state closes the candidate-zone way to a market entry, as a
// later test shows.
Json classifier_with_route(const Json& route) {
  return Json{{"regime", "RANGE"}, {"strategy_route", route}, {"short_term_pressure", {{"state", "NORMAL"}}}};
}

TEST(HybridGates, StrategyKinds) {
  // With no declared kind the entry type decides, in either letter case, and STOP_MARKET counts as
  // STOP.
  EXPECT_EQ(_hybrid_strategy_kind(trader("STOP", nullptr)), "TRADER_BREAKOUT");
  EXPECT_EQ(_hybrid_strategy_kind(trader("stop_market", nullptr)), "TRADER_BREAKOUT");
  EXPECT_EQ(_hybrid_strategy_kind(trader("LIMIT", nullptr)), "TRADER_PULLBACK");
  EXPECT_EQ(_hybrid_strategy_kind(trader("MARKET", nullptr)), "CANDIDATE_ZONE_MARKET");
  // A declared kind wins over the one derived: STOP alone would give TRADER_BREAKOUT. It is
  // accepted in lower case and returned in upper case.
  EXPECT_EQ(_hybrid_strategy_kind(trader("STOP", "hedge_stop")), "HEDGE_STOP");
  EXPECT_EQ(_hybrid_strategy_kind(trader("NONE", nullptr)), "WAIT");
  // The execution passed as an argument outranks the TRADER written in the plan.
  EXPECT_EQ(_hybrid_strategy_kind(trader("STOP", nullptr), "MARTINGALE_SINGLE"), "MARTINGALE");
  // An unknown execution, and input that is not even an object, end as WAIT instead of throwing,
  // so a garbled answer leads to no trade.
  EXPECT_EQ(_hybrid_strategy_kind(Json{{"execution", "BUY"}}), "WAIT");
  EXPECT_EQ(_hybrid_strategy_kind("junk"), "WAIT");
}

TEST(HybridGates, SemanticContractTexts) {
  // This contract is stricter than _hybrid_strategy_kind: a STOP with no declared kind is refused,
  // though the kind could be derived. A ladder may declare MARTINGALE but no trader kind, and
  // ANTI_MARTINGALE needs both its own kind and a STOP entry. The last row repeats the first plan
  // under WAIT, where nothing is checked.
  struct Case {
    Json plan;
    const char* execution;
    const char* refusal;
  } cases[] = {
      {trader("STOP", nullptr), "TRADER", "交易员STOP计划的strategy_kind必须为HEDGE_STOP或TRADER_BREAKOUT"},
      {trader("STOP", "HEDGE_STOP"), "TRADER", ""},
      {trader("STOP_MARKET", "TRADER_BREAKOUT"), "TRADER", ""},
      {trader("LIMIT", "TRADER_BREAKOUT"), "TRADER", "交易员LIMIT计划的strategy_kind必须为TRADER_PULLBACK"},
      {trader("MARKET", nullptr), "TRADER", "交易员MARKET计划的strategy_kind必须为CANDIDATE_ZONE_MARKET"},
      {trader("NONE", nullptr), "TRADER", "交易员计划缺少有效入场方式"},
      {trader("STOP", "TRADER_BREAKOUT"), "MARTINGALE_SINGLE", "马丁执行计划不得声明交易员策略类型"},
      {trader("STOP", "MARTINGALE"), "MARTINGALE_TWO_WAY", ""},
      {trader("LIMIT", "ANTI_MARTINGALE"), "ANTI_MARTINGALE", "反马丁必须声明ANTI_MARTINGALE且使用STOP"},
      {trader("STOP", "ANTI_MARTINGALE"), "ANTI_MARTINGALE", ""},
      {trader("STOP", nullptr), "WAIT", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_ai2_semantic_contract_issue(c.plan, c.execution), c.refusal) << c.plan.dump() << " " << c.execution;
  }
}

TEST(HybridGates, QualityGate) {
  // Replacing the whole nested record also drops trigger_price. The passing cases below therefore
  // show that this gate does not need a trigger.
  auto with = [](double entry, double stop, double target, const char* direction = "LONG") {
    Json plan = trader("LIMIT", "TRADER_PULLBACK", direction);
    plan["plan"] = {{"entry_price", entry}, {"stop_price", stop}, {"take_profit_price", target}};
    return plan;
  };
  EXPECT_EQ(_trader_plan_quality_issue(with(2000, 1990, 2010), kRequirements), "");  // exactly 1.00
  // Reward 9.99 over risk 10 is 0.999. The unrounded ratio is compared but two decimals are
  // printed, so the text reads as 1.00 being below 1.00.
  EXPECT_EQ(_trader_plan_quality_issue(with(2000, 1990, 2009.99), kRequirements),
            "交易员计划盈亏比1.00低于计划要求1.00");
  EXPECT_EQ(_trader_plan_quality_issue(with(2000, 1990, 2008), kRequirements), "交易员计划盈亏比0.80低于计划要求1.00");
  // A LONG needs stop < entry < target, and here the stop of 2010 is above the entry of 2000. The
  // next case takes prices that are right for a LONG and fails them as a SHORT, which needs the
  // reverse order.
  EXPECT_EQ(_trader_plan_quality_issue(with(2000, 2010, 2020), kRequirements), "交易员多单价格顺序错误");
  EXPECT_EQ(_trader_plan_quality_issue(with(2000, 1990, 2020, "SHORT"), kRequirements), "交易员空单价格顺序错误");
  EXPECT_EQ(_trader_plan_quality_issue(with(2000, 1990, 2020, "UP"), kRequirements), "交易员计划方向无效");
  EXPECT_EQ(_trader_plan_quality_issue("text", kRequirements), "交易员计划不是JSON对象");

  // Without a target there is no ratio to work out, and the gate lets the plan through instead of
  // refusing it.
  Json no_target = with(2000, 1990, 2020);
  no_target["plan"].erase("take_profit_price");
  EXPECT_EQ(_trader_plan_quality_issue(no_target, kRequirements), "");  // left to the executor
  no_target["plan"]["take_profit_price"] = "0";                         // "0" is missing too
  EXPECT_EQ(_trader_plan_quality_issue(no_target, kRequirements), "");
  Json text = with(2000, 1990, 2020);
  // Text that is no number and a number that is not a usable price get different refusals, so the
  // reason tells a format error from a bad value.
  text["plan"]["stop_price"] = "abc";
  EXPECT_EQ(_trader_plan_quality_issue(text, kRequirements), "交易员计划价格不是有效数字");
  text["plan"]["stop_price"] = -5;
  EXPECT_EQ(_trader_plan_quality_issue(text, kRequirements), "交易员计划价格无效");

  // A value of 12 falls back to 1.0 and is not clamped to an upper limit. 0.7 is raised to 1.0,
  // 1.8 is kept, and text that cannot be read gives 1.0 as well, so no input here gets below 1.0.
  EXPECT_DOUBLE_EQ(_trader_plan_requirements(12)["minimum_reward_risk"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(_trader_plan_requirements(0.7)["minimum_reward_risk"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(_trader_plan_requirements(1.8)["minimum_reward_risk"].get<double>(), 1.8);
  EXPECT_DOUBLE_EQ(_trader_plan_requirements("bad")["minimum_reward_risk"].get<double>(), 1.0);
  // 15 of reward over 10 of risk is 1.50: enough for the default requirement, too little for 1.8.
  EXPECT_EQ(_trader_plan_quality_issue(with(2000, 1990, 2015), _trader_plan_requirements(1.8)),
            "交易员计划盈亏比1.50低于计划要求1.80");
}

// With delta_confirmed false, the signal confirmed in the next test rests on price structure and
// not on delta.
Json edge_context() {
  return Json{{"eligible", true}, {"at_edge", true}, {"direction", "LONG"},
              {"delta_confirmed", false}, {"price_structure_confirmed", true}};
}

TEST(HybridGates, RangeEdgeBreakoutGate) {
  Json classifier = classifier_with_route(route_allowing({"TRADER_BREAKOUT"}));
  classifier["range_edge_breakout"] = edge_context();
  const Json marker = {{"range_edge_breakout", {{"direction", "LONG"}, {"structure_confirmed", true},
                                                {"breakout_probability", 0.7}}}};
  // The result keeps two answers apart: signal_confirmed speaks for the market evidence, while
  // eligible also needs an AI2 plan that can trade it.
  const RangeEdgeBreakoutHandoff ok = _range_edge_breakout_gate(marker, trader("STOP", "TRADER_BREAKOUT"), classifier);
  EXPECT_TRUE(ok.signal_confirmed);
  EXPECT_TRUE(ok.eligible);
  EXPECT_DOUBLE_EQ(ok.probability, 70.0);  // 0.7 is a fraction here
  EXPECT_EQ(ok.reason, "震荡边缘结构与同向Delta确认，切换交易员STOP突破计划");

  // Same evidence, other plan: the signal stays confirmed, but a LIMIT entry cannot carry a
  // breakout, so eligible is false.
  const RangeEdgeBreakoutHandoff limit = _range_edge_breakout_gate(marker, trader("LIMIT", "TRADER_PULLBACK"), classifier);
  EXPECT_TRUE(limit.signal_confirmed);
  EXPECT_FALSE(limit.eligible);
  EXPECT_EQ(limit.reason, "突破证据已确认，但AI2未提供同向且完整的交易员STOP保护计划");
  EXPECT_EQ(limit.to_json()["entry_type"], "LIMIT");

  Json weak = marker;
  // 59 is taken as a percentage as it stands, while 0.7 was scaled to 70. It falls short of the
  // required probability although the structure is confirmed.
  weak["range_edge_breakout"]["breakout_probability"] = 59;
  EXPECT_EQ(_range_edge_breakout_gate(weak, trader("STOP", nullptr), classifier).reason,
            "震荡边缘突破尚未满足结构与有效概率条件");
  // The classifier's edge context is still there, but without AI1's marker it does not count as
  // breakout evidence.
  EXPECT_EQ(_range_edge_breakout_gate(nullptr, trader("STOP", nullptr), classifier).reason, "未形成震荡边缘突破证据");

  // The trader gate refuses a STOP that the confirmed signal does not cover.
  Json incomplete = trader("STOP", "TRADER_BREAKOUT");
  // The entry price is still present, so the missing trigger alone makes the STOP incomplete. The
  // quality gate would have let that pass.
  incomplete["plan"].erase("trigger_price");
  EXPECT_EQ(_trader_plan_gate_failure(marker, incomplete, classifier, nullptr, nullptr, "TRADER"),
            "突破证据已确认，但AI2未提供同向且完整的交易员STOP保护计划");
  EXPECT_EQ(_trader_plan_gate_failure(marker, trader("STOP", "TRADER_BREAKOUT"), classifier, nullptr, nullptr, "TRADER"), "");
}

TEST(HybridGates, TraderGateRouteAndMarketEntries) {
  const Json pullback = classifier_with_route(route_allowing({"TRADER_PULLBACK"}));
  // A pullback needs no AI1 marker, so null is enough for it to pass on the route alone.
  EXPECT_EQ(_trader_plan_gate_failure(nullptr, trader("LIMIT", "TRADER_PULLBACK"), pullback, nullptr, nullptr, "TRADER"), "");
  EXPECT_EQ(_trader_plan_gate_failure(nullptr, trader("STOP", "TRADER_BREAKOUT"), pullback, nullptr, nullptr, "TRADER"),
            "确定性路由未允许TRADER_BREAKOUT");
  EXPECT_EQ(_trader_plan_gate_failure(nullptr, trader("STOP", "HEDGE_STOP"), pullback, nullptr, nullptr, "TRADER"),
            "确定性路由未允许突破保险单");
  // The route forbids this hedge as well, yet the text names the entry type. The STOP rule is
  // tested before the route, and the anti-martingale case below keeps the same order.
  EXPECT_EQ(_trader_plan_gate_failure(nullptr, trader("LIMIT", "HEDGE_STOP"), pullback, nullptr, nullptr, "TRADER"),
            "突破保险单只能使用STOP入场");
  EXPECT_EQ(_trader_plan_gate_failure(nullptr, trader("LIMIT", "ANTI_MARTINGALE"), pullback, nullptr, nullptr,
                                      "ANTI_MARTINGALE"),
            "反马丁只能在顺势确认后使用STOP加仓");
  EXPECT_EQ(_trader_plan_gate_failure(nullptr, trader("STOP", "ANTI_MARTINGALE"), pullback, nullptr, nullptr,
                                      "ANTI_MARTINGALE"),
            "确定性路由未允许反马丁");
  EXPECT_EQ(_trader_plan_gate_failure(nullptr, trader("NONE", nullptr), pullback, nullptr, nullptr, "TRADER"),
            "交易员计划缺少有效入场方式");
  // The plan refused just above passes under a ladder execution, because this gate judges trader
  // plans only. Ladders are checked by _hybrid_route_plan_violation.
  EXPECT_EQ(_trader_plan_gate_failure(nullptr, trader("NONE", nullptr), pullback, nullptr, nullptr, "MARTINGALE_SINGLE"), "");

  Json classifier = classifier_with_route(route_allowing({"CANDIDATE_ZONE_MARKET"}));
  const Json market = trader("MARKET", "CANDIDATE_ZONE_MARKET");
  // This zone meets each condition, with a probability of 60 that is just enough or more. The
  // cases below take away one condition at a time.
  Json ai1 = {{"candidate_zone", {{"direction", "LONG"}, {"structure_confirmed", true}, {"entry_confirmed", true},
                                  {"probability", 60}}}};
  EXPECT_TRUE(_candidate_market_entry_allowed(ai1, market, classifier));
  EXPECT_EQ(_trader_plan_gate_failure(ai1, market, classifier, nullptr, nullptr, "TRADER"), "");
  // The breakout gate turned 0.7 into 70, but this gate does not scale: 0.9 counts as less than
  // one percent.
  Json fraction = ai1;
  fraction["candidate_zone"]["probability"] = 0.9;  // a fraction does not pass here
  EXPECT_FALSE(_candidate_market_entry_allowed(fraction, market, classifier));
  EXPECT_EQ(_trader_plan_gate_failure(fraction, market, classifier, nullptr, nullptr, "TRADER"),
            "候选区市价计划缺少结构确认、入场确认或有效价格证据");
  Json truthy_text = ai1;
  // Confirmation must be the JSON value true. Text that merely reads as agreement is not accepted.
  truthy_text["candidate_zone"]["entry_confirmed"] = "yes";
  EXPECT_FALSE(_candidate_market_entry_allowed(truthy_text, market, classifier));

  // Under SHOCK a market plan passes only through released news.
  Json shock = classifier;
  // The state is matched without regard to case. The zone and plan that passed under NORMAL are
  // now refused, so the pass at the end can come only from the news.
  shock["short_term_pressure"]["state"] = "shock";
  EXPECT_FALSE(_candidate_market_entry_allowed(ai1, market, shock));
  Json news_ai1 = ai1;
  news_ai1["news_trade_setup"] = {{"phase", "post_release"}, {"structure_confirmed", true},
                                  {"market_entry_eligible", true}, {"direction", "long"}};
  // A high-impact event ten minutes in the past with a published figure, read from fresh calendar
  // data, is what counts as released news.
  const Json news = {{"calendar_freshness", "fresh_network_data"}, {"calendar_age_seconds", 0},
                     {"nearby_usd_events", Json::array({{{"impact", "High"}, {"minutes_from_now", -10}, {"actual", "3.1%"}}})}};
  // The trader gate accepts a market plan by either way in, the candidate zone or the news, so one
  // refusal does not settle it.
  EXPECT_EQ(_trader_plan_gate_failure(news_ai1, market, shock, nullptr, news, "TRADER"), "");
}

TEST(HybridGates, NewsMarketEntry) {
  // This setup and the news below pass together. Each later copy breaks one condition and must
  // fail, so the conditions are all required and none makes up for another.
  const Json ai1 = {{"news_trade_setup", {{"phase", "POST_RELEASE"}, {"structure_confirmed", true},
                                          {"market_entry_eligible", true}, {"direction", "LONG"}}}};
  const Json news = {{"calendar_freshness", "fresh_network_data"}, {"calendar_age_seconds", 0},
                     {"nearby_usd_events", Json::array({{{"impact", "HIGH"}, {"minutes_from_now", -10}, {"actual", "210K"}}})}};
  EXPECT_TRUE(_news_market_entry_allowed(ai1, news));
  Json old = news;
  // An age of 0 seconds is accepted and 301 is not.
  old["calendar_age_seconds"] = 301;
  EXPECT_FALSE(_news_market_entry_allowed(ai1, old));
  Json no_age = news;
  // A missing age is not read as 0. Unknown freshness refuses the entry.
  no_age.erase("calendar_age_seconds");
  EXPECT_FALSE(_news_market_entry_allowed(ai1, no_age));
  Json empty_actual = news;
  // A blank figure counts as not yet published, even though the field exists.
  empty_actual["nearby_usd_events"][0]["actual"] = " ";
  EXPECT_FALSE(_news_market_entry_allowed(ai1, empty_actual));
  Json early = news;
  // Negative minutes lie in the past: an event 10 minutes old still qualifies, one 31 minutes old
  // does not.
  early["nearby_usd_events"][0]["minutes_from_now"] = -31;
  EXPECT_FALSE(_news_market_entry_allowed(ai1, early));
  Json stale = news;
  // The age field still says 0 here, so the refusal comes from the freshness label alone. Cached
  // data does not qualify however recent it claims to be.
  stale["calendar_freshness"] = "cached_data_age_hours:0.1";
  EXPECT_FALSE(_news_market_entry_allowed(ai1, stale));
}

TEST(HybridGates, RouteConflict) {
  const Json route = route_allowing({"TRADER_PULLBACK", "MARTINGALE"});
  // The text lists the allowed strategies in the route's own order and then the kind AI2 returned.
  EXPECT_EQ(_strategy_route_conflict(route, trader("STOP", "TRADER_BREAKOUT"), "TRADER"),
            "确定性路由仅允许TRADER_PULLBACK,MARTINGALE，AI2返回TRADER_BREAKOUT");
  // A route without an allowed list permits WAIT only, so missing routing data blocks trades
  // instead of opening the way to any strategy. WAIT itself passes even then.
  EXPECT_EQ(_strategy_route_conflict(Json::object(), trader("STOP", nullptr), "TRADER"),
            "确定性路由仅允许WAIT，AI2返回TRADER_BREAKOUT");
  EXPECT_EQ(_strategy_route_conflict(Json::object(), trader("STOP", nullptr), "WAIT"), "");
  const Json market_route = route_allowing({"CANDIDATE_ZONE_MARKET"});
  Json market = trader("MARKET", "CANDIDATE_ZONE_MARKET");
  EXPECT_EQ(_strategy_route_conflict(market_route, market, "TRADER"), "");
  // An absent flag passed just above, but once the flag is present it must be JSON true. False,
  // the text "true" and the number 1 are all refused.
  for (const Json& flag : {Json(false), Json("true"), Json(1)}) {
    market["candidate_zone_market_authorized"] = flag;
    EXPECT_EQ(_strategy_route_conflict(market_route, market, "TRADER"), "候选区市价单没有明确的候选区授权标记")
        << flag.dump();
  }
  market["candidate_zone_market_authorized"] = true;
  EXPECT_EQ(_strategy_route_conflict(market_route, market, "TRADER"), "");
}

// The direction defaults to BOTH even for one-way ladders. The route check takes the sides from
// the levels, so a MARTINGALE_SINGLE with that default still passes when its levels share one
// side.
Json ladder_answer(const char* execution, Json entries, const char* direction = "BOTH") {
  return Json{{"execution", execution}, {"direction", direction}, {"plan", {{"entries", std::move(entries)}}}};
}

// The price is a Json value and not a double, so that a test can put text where a number belongs.
Json level(const char* side, Json price) { return Json{{"side", side}, {"entry_price", std::move(price)}}; }

TEST(HybridGates, LadderRouteViolations) {
  Json route = route_allowing({"MARTINGALE"});
  const Json two = Json::array({level("LONG", 1990), level("SHORT", 2010)});
  // The same pair of levels is right for a two-way ladder and wrong for a one-way one, and the
  // case after that shows that a two-way ladder needs both sides filled.
  EXPECT_EQ(_hybrid_route_plan_violation(route, ladder_answer("MARTINGALE_TWO_WAY", two), "MARTINGALE_TWO_WAY"), "");
  EXPECT_EQ(_hybrid_route_plan_violation(route, ladder_answer("MARTINGALE_SINGLE", two), "MARTINGALE_SINGLE"),
            "单向马丁计划不能同时包含LONG和SHORT层级");
  EXPECT_EQ(_hybrid_route_plan_violation(route, ladder_answer("MARTINGALE_TWO_WAY", Json::array({level("LONG", 1990)})),
                                         "MARTINGALE_TWO_WAY"),
            "双向马丁计划必须同时包含LONG和SHORT层级");
  // The prices differ by 1e-11, which a double can still tell apart near 2000, yet they count as
  // one level. In the next case the gap is 1e-10 and they count as two, so the tolerance lies
  // between those values.
  EXPECT_EQ(_hybrid_route_plan_violation(route, ladder_answer("MARTINGALE_SINGLE",
                                                             Json::array({level("LONG", 2000), level("LONG", 2000.00000000001)})),
                                         "MARTINGALE_SINGLE"),
            "LONG马丁存在重复入场层级");
  EXPECT_EQ(_hybrid_route_plan_violation(route, ladder_answer("MARTINGALE_SINGLE",
                                                             Json::array({level("LONG", 2000), level("LONG", 2000.0000000001)})),
                                         "MARTINGALE_SINGLE"),
            "");
  // A bad price on a valid side is reported as such. In the next case the side itself is unknown:
  // that entry does not count, which leaves the ladder with no levels.
  EXPECT_EQ(_hybrid_route_plan_violation(route, ladder_answer("MARTINGALE_SINGLE", Json::array({level("LONG", "x")})),
                                         "MARTINGALE_SINGLE"),
            "马丁计划存在无效入场价");
  EXPECT_EQ(_hybrid_route_plan_violation(route, ladder_answer("MARTINGALE_SINGLE", Json::array({level("HOLD", 1)})),
                                         "MARTINGALE_SINGLE"),
            "马丁计划没有有效入场层级");
  EXPECT_EQ(_hybrid_route_plan_violation(route, Json{{"execution", "MARTINGALE_SINGLE"}}, "MARTINGALE_SINGLE"),
            "马丁计划缺少结构化挂单层级");
  // The route allows only MARTINGALE, so a trader plan is turned away before any question of
  // levels comes up.
  EXPECT_EQ(_hybrid_route_plan_violation(route, trader("STOP", nullptr), "TRADER"), "策略计划不在确定性路由允许范围内");

  route["max_levels_by_side"]["LONG"] = 1;
  const Json two_longs = ladder_answer("MARTINGALE_SINGLE", Json::array({level("LONG", 1990), level("LONG", 1980)}));
  EXPECT_EQ(_hybrid_route_plan_violation(route, two_longs, "MARTINGALE_SINGLE"), "LONG马丁层数2超过确定性路由上限1");
  // The trailing true lifts the cap on the number of levels. The path test passes
  // total_stop_enabled in this place.
  EXPECT_EQ(_hybrid_route_plan_violation(route, two_longs, "MARTINGALE_SINGLE", true), "");
  route["max_levels_by_side"]["LONG"] = "many";  // unreadable cap is 1
  EXPECT_EQ(_hybrid_route_plan_violation(route, two_longs, "MARTINGALE_SINGLE"), "LONG马丁层数2超过确定性路由上限1");
}

TEST(HybridGates, BreakoutExclusionZone) {
  // The zone runs from 99.88 to 100.24 and belongs to a LONG breakout, so SHORT entries inside it
  // are the opposing ones.
  const Json route = {{"breakout_exclusion_zone", {{"armed", true}, {"direction", "LONG"}, {"lower", 99.88},
                                                   {"upper", 100.24}, {"accepted_at_route", true}}}};
  const char* ladder_text = "马丁层级进入突破失效区；仅保留区外具有独立结构依据的层级后重新提交";
  const char* limit_text = "突破排除区内的反向LIMIT或未确认回测的同向LIMIT不得提交";
  // A SHORT at 99.9 is inside the zone and refused. At 99.8 it is below the lower edge of 99.88
  // and passes, and a LONG level at 100 is inside but passes because it goes with the breakout.
  EXPECT_EQ(_breakout_exclusion_issue(route, ladder_answer("MARTINGALE_SINGLE", Json::array({level("SHORT", 99.9)})),
                                      "MARTINGALE_SINGLE"),
            ladder_text);
  EXPECT_EQ(_breakout_exclusion_issue(route, ladder_answer("MARTINGALE_SINGLE", Json::array({level("SHORT", 99.8)})),
                                      "MARTINGALE_SINGLE"),
            "");
  EXPECT_EQ(_breakout_exclusion_issue(route, ladder_answer("MARTINGALE_SINGLE", Json::array({level("LONG", 100)})),
                                      "MARTINGALE_SINGLE"),
            "");
  // A single LIMIT is held to more than a ladder level: even in the breakout's direction it is
  // refused inside the zone until a retest is confirmed.
  Json limit = trader("LIMIT", "TRADER_PULLBACK");
  limit["plan"]["entry_price"] = 100;
  EXPECT_EQ(_breakout_exclusion_issue(route, limit, "TRADER"), limit_text);
  limit["retest_confirmed"] = "true";  // only JSON true confirms
  EXPECT_EQ(_breakout_exclusion_issue(route, limit, "TRADER"), limit_text);
  limit["retest_confirmed"] = true;
  EXPECT_EQ(_breakout_exclusion_issue(route, limit, "TRADER"), "");
  // The plan's retest flag is true by now, but it helps only when the route had accepted the
  // breakout as well.
  Json not_accepted = route;
  not_accepted["breakout_exclusion_zone"]["accepted_at_route"] = false;
  EXPECT_EQ(_breakout_exclusion_issue(not_accepted, limit, "TRADER"), limit_text);
  Json stop = trader("STOP", "TRADER_BREAKOUT", "SHORT");
  stop["plan"]["entry_price"] = 100;
  EXPECT_EQ(_breakout_exclusion_issue(route, stop, "TRADER"), "");  // STOP plans are not tested
  Json broken = route;
  broken["breakout_exclusion_zone"]["upper"] = 99.0;
  EXPECT_EQ(_breakout_exclusion_issue(broken, limit, "TRADER"), "");
}

TEST(HybridGates, StructureCheck) {
  HybridControls controls;  // minimum 3 per side
  // Two LONG levels, one SHORT level and the direction "buy", which is read as LONG. Two is under
  // the minimum of 3, so the plain check fails, while the same plan passes once the last argument
  // is true.
  const Json ladder = ladder_answer("MARTINGALE_SINGLE",
                                    Json::array({level("LONG", 1990), level("LONG", 1980), level("SHORT", 2010)}), "buy");
  EXPECT_FALSE(_hybrid_martingale_plan_is_structured(ladder, controls));
  EXPECT_TRUE(_hybrid_martingale_plan_is_structured(ladder, controls, true));
  Json governed = ladder;
  // The governor's minimum replaces the one from the controls, so two LONG levels are now enough.
  governed["martingale_risk_governor"] = {{"minimum_levels_by_side", {{"LONG", 2}}}};
  EXPECT_TRUE(_hybrid_martingale_plan_is_structured(governed, controls));
  Json both = governed;
  // Both sides count now. The governor names no minimum for SHORT, so the controls' 3 applies
  // there against a single level.
  both["direction"] = "two_way";
  EXPECT_FALSE(_hybrid_martingale_plan_is_structured(both, controls));  // SHORT needs 3
  Json none = ladder;
  // Relaxing the minimum does not help a plan without a direction, since there is no side to count
  // levels on.
  none["direction"] = "NONE";
  EXPECT_FALSE(_hybrid_martingale_plan_is_structured(none, controls, true));
}

TEST(HybridGates, RiskAdjustmentsOnlyLower) {
  // The smallest factor wins in either order: 0.6 then 0.35 gives 0.35, and so does 0.35 then 0.6.
  // A later, milder adjustment can never raise the size again.
  Json a = _apply_martingale_risk_adjustment(Json::object(), 0.6, "", "r1");
  a = _apply_martingale_risk_adjustment(a, 0.35, "SHORT", "r2");
  EXPECT_DOUBLE_EQ(a["martingale_risk_adjustment"]["size_factor"].get<double>(), 0.35);
  Json b = _apply_martingale_risk_adjustment(Json::object(), 0.35, "LONG", "r1");
  b = _apply_martingale_risk_adjustment(b, 0.6, "LONG", "r1");
  EXPECT_DOUBLE_EQ(b["martingale_risk_adjustment"]["size_factor"].get<double>(), 0.35);
  // The same reason given twice is stored once.
  EXPECT_EQ(b["martingale_risk_adjustment"]["reasons"], Json::array({"r1"}));
  // An empty side is recorded as BOTH, and later sides are added to the list instead of replacing
  // it.
  EXPECT_EQ(a["martingale_risk_adjustment"]["restricted_sides"], Json::array({"BOTH", "SHORT"}));
  // A factor that cannot be read leaves the plan untouched, so neither LONG nor r3 is recorded.
  EXPECT_EQ(_apply_martingale_risk_adjustment(a, "half", "LONG", "r3"), a);
  EXPECT_DOUBLE_EQ(_martingale_adjusted_size_factor(a), 0.35);
  EXPECT_DOUBLE_EQ(_martingale_adjusted_size_factor(Json::object()), 1.0);
  // A factor of 0 comes out as 0.05: an adjustment shrinks the ladder but does not switch it off.
  // With no adjustment at all the factor is 1.
  EXPECT_DOUBLE_EQ(_martingale_adjusted_size_factor(_apply_martingale_risk_adjustment(Json::object(), 0.0, "", "")), 0.05);
  // Five different reasons go in and four remain, which keeps the list bounded.
  Json many = Json::object();
  for (const char* r : {"a", "b", "c", "d", "e"}) many = _apply_martingale_risk_adjustment(many, 0.9, "", r);
  EXPECT_EQ(many["martingale_risk_adjustment"]["reasons"].size(), 4u);
}

TEST(HybridGates, ShockFilterReducesWeightOnly) {
  const Json market = {{"micro_shock", {{"rapid_directional_move", true}, {"martingale_restricted_side", "SHORT"},
                                        {"reason", "M1急跌"}}}};
  // The ladder has no levels, and the filter works all the same: it records a lower weight and
  // leaves the execution as it was. A rapid move alone costs 0.6.
  const ShockFilterResult out = _filter_martingale_for_micro_shock(ladder_answer("MARTINGALE_TWO_WAY", Json::array()), market);
  EXPECT_EQ(out.execution, "MARTINGALE_TWO_WAY");
  EXPECT_DOUBLE_EQ(out.ai2["martingale_risk_adjustment"]["size_factor"].get<double>(), 0.6);
  EXPECT_EQ(out.ai2["martingale_risk_adjustment"]["restricted_sides"], Json::array({"SHORT"}));
  EXPECT_EQ(out.note, "M1急跌；降低SHORT马丁权重，层数仍由结构与硬风控决定");

  Json severe = market;
  // Reversal risk on top of the rapid move lowers the factor from 0.6 to 0.35. With NONE as the
  // restricted side, the note speaks of both directions.
  severe["micro_shock"]["reversal_risk"] = true;
  severe["micro_shock"]["martingale_restricted_side"] = "NONE";
  const ShockFilterResult hard = _filter_martingale_for_micro_shock(ladder_answer("MARTINGALE_SINGLE", Json::array()), severe);
  EXPECT_DOUBLE_EQ(hard.ai2["martingale_risk_adjustment"]["size_factor"].get<double>(), 0.35);
  EXPECT_EQ(hard.note, "M1急跌；降低双向马丁权重，层数仍由结构与硬风控决定");

  // The same shock leaves a trader plan alone: no note and no adjustment key.
  const ShockFilterResult trader_plan = _filter_martingale_for_micro_shock(trader("STOP", nullptr), market);
  EXPECT_TRUE(trader_plan.note.empty());
  EXPECT_FALSE(trader_plan.ai2.contains("martingale_risk_adjustment"));
}

// Risk 10 and reward 20 give a ratio of 2, so an add-on made here passes the quality gate until a
// test moves a price. The prices are at the top level, as AI2 sends them for add-ons.
Json add_on(const char* entry_type, const char* kind, double entry, const char* direction = "LONG") {
  Json plan = {{"execution", "TRADER"}, {"strategy_kind", kind}, {"direction", direction}, {"entry_type", entry_type},
               {"entry_price", entry}, {"trigger_price", entry}, {"stop_price", entry - 10},
               {"take_profit_price", entry + 20}, {"expires_minutes", 10}, {"reason", "加仓"}};
  // Stop and target swap sides around the entry, which keeps both the SHORT price order and the
  // ratio of 2.
  if (std::string(direction) == "SHORT") {
    plan["stop_price"] = entry + 10;
    plan["take_profit_price"] = entry - 20;
  }
  return plan;
}

TEST(HybridGates, PlanBundleWithRejections) {
  const Json route = route_allowing({"TRADER_BREAKOUT", "TRADER_PULLBACK"});
  const Json classifier = classifier_with_route(route);
  Json ai2 = trader("STOP", "TRADER_BREAKOUT");
  ai2["plan"] = {{"entry_price", 2000}, {"trigger_price", 2000}, {"stop_price", 1990}, {"take_profit_price", 2020}};
  // The first add-on repeats the primary, which keeps its prices nested under "plan". It is still
  // found to be a duplicate, so the comparison works across both layouts.
  ai2["async_plans"] = Json::array({
      add_on("STOP", "TRADER_BREAKOUT", 2000),                          // same identity as the primary
      Json{{"execution", "MARTINGALE_SINGLE"}},                        // not an add-on kind
      "junk",                                                           // not a record
      add_on("LIMIT", "TRADER_PULLBACK", 1980),                         // accepted
      add_on("LIMIT", "TRADER_PULLBACK", 1970),                         // the fifth: ignored
  });
  const HybridPlanBundle bundle =
      _normalize_hybrid_plan_bundle(ai2, route, "c0ffee", nullptr, classifier, nullptr, nullptr, kRequirements);
  ASSERT_EQ(bundle.items.size(), 2u);
  EXPECT_EQ(bundle.items[0]["role"], "primary");
  EXPECT_EQ(bundle.items[0]["plan"]["plan_id"], "c0ffee-primary");
  EXPECT_EQ(bundle.items[0]["plan"]["cycle_id"], "c0ffee");
  EXPECT_FALSE(bundle.items[0]["plan"].contains("async_plans"));
  EXPECT_EQ(bundle.items[1]["role"], "async");
  // The number is the add-on's place in AI2's list, counted from 1, not its place among the
  // accepted. The three before it were refused, and it still is number 4.
  EXPECT_EQ(bundle.items[1]["plan"]["plan_id"], "c0ffee-async-4");
  // Three refused and one accepted make four. The fifth add-on leaves no rejection behind, so it
  // cannot be noticed from this list.
  ASSERT_EQ(bundle.rejections.size(), 3u);
  // A readable plan is reported by id and kind. The entries that could not be used as an add-on at
  // all are reported by their index only, also counted from 1.
  EXPECT_EQ(bundle.rejections[0], (Json{{"plan_id", "c0ffee-async-1"}, {"strategy_kind", "TRADER_BREAKOUT"},
                                        {"reason", "附属计划与本轮已有计划重复"}}));
  EXPECT_EQ(bundle.rejections[1], (Json{{"index", 2}, {"reason", "附属计划只能是非马丁交易员或反马丁计划"}}));
  EXPECT_EQ(bundle.rejections[2], (Json{{"index", 3}, {"reason", "附属计划不是JSON对象"}}));
  // The returned answer keeps just the accepted add-on and carries the refusals beside it.
  EXPECT_EQ(bundle.ai2["async_plans"].size(), 1u);
  EXPECT_EQ(bundle.ai2["async_plan_rejections"].size(), 3u);
  EXPECT_FALSE(ai2.contains("async_plan_rejections"));  // the input is not changed
}

TEST(HybridGates, WaitPrimaryWithTwoAddOnsAndGateRefusals) {
  const Json route = route_allowing({"TRADER_BREAKOUT"});
  const Json classifier = classifier_with_route(route);
  Json ai2 = {{"execution", "WAIT"}, {"reason", "等待"}};
  Json low_rr = add_on("STOP", "TRADER_BREAKOUT", 2100);
  // Entry 2100 and stop 2090 risk 10, and a target of 2105 earns 5, so the ratio of 0.50 is below
  // the required 1.00.
  low_rr["take_profit_price"] = 2105;
  Json own_id = add_on("STOP", "TRADER_BREAKOUT", 2050);
  // An id that AI2 supplies is kept, and only plans without one get an id made from the cycle and
  // position.
  own_id["plan_id"] = "mine";
  ai2["async_plans"] = Json::array({add_on("STOP", "TRADER_BREAKOUT", 2010), own_id,
                                    add_on("LIMIT", "TRADER_PULLBACK", 1980), low_rr});
  const HybridPlanBundle bundle =
      _normalize_hybrid_plan_bundle(ai2, route, "abc", nullptr, classifier, nullptr, nullptr, kRequirements);
  // A WAIT answer puts no primary in the bundle, so item 0 is already an add-on. Code that reads
  // the items must go by role and not by position.
  ASSERT_EQ(bundle.items.size(), 2u);
  EXPECT_EQ(bundle.items[0]["role"], "async");
  EXPECT_EQ(bundle.items[1]["plan"]["plan_id"], "mine");
  ASSERT_EQ(bundle.rejections.size(), 2u);
  EXPECT_EQ(bundle.rejections[0]["reason"], "确定性路由仅允许TRADER_BREAKOUT，AI2返回TRADER_PULLBACK");
  EXPECT_EQ(bundle.rejections[1]["reason"], "交易员计划盈亏比0.50低于计划要求1.00");
}

TEST(HybridGates, Ai3Verdict) {
  HybridControls controls;
  // Two percent of the equity of 10000 is 200, while the balance of 9000 would give 180. The loss
  // of exactly 200 accepted below shows that equity is the base and that the limit itself still
  // passes.
  controls.max_risk_pct = 2.0;
  const Json account = {{"equity", 10000.0}, {"balance", 9000.0}};
  const Json route = route_allowing({"TRADER_BREAKOUT", "MARTINGALE"});
  const Json classifier = classifier_with_route(route);
  const Json plan = trader("STOP", "TRADER_BREAKOUT");

  // A null plan or account stands for the default one, so each call names only what it changes. A
  // test of a truly null account could not go through this helper.
  auto review = [&](const Json& ai3, const Json& ai2 = Json(), const char* execution = "TRADER",
                    const Json& acct = Json()) {
    return review_hybrid_ai3_answer(ai3, ai2.is_null() ? plan : ai2, execution, classifier, false,
                                    acct.is_null() ? account : acct, controls);
  };
  EXPECT_FALSE(review(Json{{"allow", true}, {"max_loss", 250}}).allow);  // over the 200 budget
  const HybridAi3Verdict within = review(Json{{"allow", true}, {"max_loss", 200}});
  EXPECT_TRUE(within.allow);
  EXPECT_DOUBLE_EQ(within.size_factor, 1.0);  // absent size factor approves 1
  EXPECT_EQ(within.ai3["size_factor"], 1.0);
  EXPECT_FALSE(review(Json{{"allow", "true"}, {"max_loss", 10}}).allow);  // only JSON true
  EXPECT_FALSE(review(Json{{"allow", true}}).allow);                      // no loss estimate: fail closed
  EXPECT_FALSE(review(Json{{"allow", true}, {"max_loss", "n/a"}}).allow);
  EXPECT_FALSE(review(Json{{"allow", true}, {"max_loss", -1}}).allow);
  // With no equity there is no budget to compare with, and even a loss of 10 is refused.
  EXPECT_FALSE(review(Json{{"allow", true}, {"max_loss", 10}}, Json(), "TRADER", Json{{"equity", 0}}).allow);
  // Allowed with a size of 0 is a possible outcome, so a caller has to look at the factor and not
  // only at allow.
  const HybridAi3Verdict zero = review(Json{{"allow", true}, {"max_loss", 10}, {"size_factor", 0}});
  EXPECT_TRUE(zero.allow);
  EXPECT_DOUBLE_EQ(zero.size_factor, 0.0);
  // An empty text gives 0, unlike an absent key, which gives 1. In the next case 1.7 is capped at
  // 1, so AI3 cannot enlarge a plan.
  EXPECT_DOUBLE_EQ(review(Json{{"allow", true}, {"max_loss", 10}, {"size_factor", ""}}).size_factor, 0.0);
  EXPECT_DOUBLE_EQ(review(Json{{"allow", true}, {"max_loss", 10}, {"size_factor", 1.7}}).size_factor, 1.0);

  // A structured ladder refused only for the prices the executor computes: overridden,
  // and AI3's own size factor of 0 stays 0.
  const Json ladder = ladder_answer("MARTINGALE_SINGLE",
                                    Json::array({level("LONG", 1990), level("LONG", 1980), level("LONG", 1970)}), "LONG");
  const Json refusal = {{"allow", false}, {"size_factor", 0}, {"risk_reasons", Json::array({"缺少止盈价格"})},
                        {"reason", "未提供止损价"}};
  const HybridAi3Verdict overridden = review(refusal, ladder, "MARTINGALE_SINGLE");
  EXPECT_TRUE(overridden.allow);
  EXPECT_DOUBLE_EQ(overridden.size_factor, 0.0);
  EXPECT_EQ(overridden.ai3["allow_reason"], "混合马丁最终止损/止盈由执行层按经纪商快照计算并复核");
  // AI3's objection is moved to the advisory list instead of being lost, and risk_reasons is
  // emptied to agree with the new verdict.
  EXPECT_EQ(overridden.ai3["advisory_risk_reasons"], Json::array({"缺少止盈价格"}));
  EXPECT_EQ(overridden.ai3["risk_reasons"], Json::array());
  Json over_budget = refusal;
  // The missing target alone would be overridden, but this reason also says that the risk budget
  // is exceeded. With the total stop switched off, the refusal stands.
  over_budget["reason"] = "缺少止盈价格且超过风险预算";
  HybridControls no_total_stop = controls;
  no_total_stop.total_stop_enabled = false;
  EXPECT_FALSE(review_hybrid_ai3_answer(over_budget, ladder, "MARTINGALE_SINGLE", classifier, false, account,
                                        no_total_stop)
                   .allow);
  // With the user's total stop owning the levels a budget concern is advice only.
  EXPECT_EQ(review(over_budget, ladder, "MARTINGALE_SINGLE").override_reason,
            "用户总止损已接管马丁保护价格和可用层裁剪；执行层将继续复核报价、保证金和账户总风险");
  // The total stop covers protective prices and levels, not margin. A margin shortage keeps the
  // refusal even though the total stop is on.
  Json margin = over_budget;
  margin["risk_reasons"] = Json::array({"理论止损偏大"});
  margin["reason"] = "保证金不足";
  EXPECT_FALSE(review(margin, ladder, "MARTINGALE_SINGLE").allow);

  // Total stop owned: the budget comparison is skipped for the ladder.
  const HybridAi3Verdict owned = review(Json{{"allow", true}, {"max_loss", 900}, {"size_factor", 0.5}}, ladder,
                                        "MARTINGALE_SINGLE");
  EXPECT_TRUE(owned.allow);
  EXPECT_DOUBLE_EQ(owned.size_factor, 0.5);

  // Route violation on the primary plan.
  const Json mixed = ladder_answer("MARTINGALE_SINGLE", Json::array({level("LONG", 1990), level("SHORT", 2010)}), "LONG");
  // AI3 allows this with a loss of 1, but the ladder has both sides under a one-way execution. The
  // verdict repeats the route check, so approval does not get a malformed plan through.
  const HybridAi3Verdict vetoed = review(Json{{"allow", true}, {"max_loss", 1}, {"risk_reasons", Json::array({"x"})}},
                                         mixed, "MARTINGALE_SINGLE");
  EXPECT_FALSE(vetoed.allow);
  // The route's refusal goes in front of AI3's own reasons, which stay in the list, and the size
  // in the returned answer drops to 0.
  EXPECT_EQ(vetoed.ai3["risk_reasons"], Json::array({"单向马丁计划不能同时包含LONG和SHORT层级", "x"}));
  EXPECT_EQ(vetoed.ai3["reason"], "单向马丁计划不能同时包含LONG和SHORT层级；执行层不会提交");
  EXPECT_EQ(vetoed.ai3["size_factor"], 0.0);

  Json blocked = classifier;
  // This is the refusal that was overridden above. Under EXTREME_RISK it stands, so the override
  // depends on the regime as well as on the wording.
  blocked["regime"] = "EXTREME_RISK";
  EXPECT_FALSE(review_hybrid_ai3_answer(refusal, ladder, "MARTINGALE_SINGLE", blocked, false, account, controls).allow);
  // Here the fifth argument is true, and an approved plan with a loss of only 1 is refused all the
  // same.
  EXPECT_FALSE(review_hybrid_ai3_answer(Json{{"allow", true}, {"max_loss", 1}}, plan, "TRADER", classifier, true,
                                        account, controls)
                   .allow);
}

}  // namespace
}  // namespace qv::hybrid
