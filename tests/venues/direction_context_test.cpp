/*
 * Checks how build_direction_context condenses plan records and order records into counts, a
 * streak, a short sequence and trade outcomes. Each test builds its arrays by hand, passes them in
 * and compares parts of the returned JSON. Position in the array stands for age, with the last
 * element the newest, so both the streak and the size limits work from the end. The tests share
 * only the plan helper and keep no state between them.
 */
#include "venues/direction_context.h"

#include <string>

#include <gtest/gtest.h>

namespace qv::venues {
namespace {

// A null side or entry leaves the key out of the output object instead of storing a JSON null, so
// the tests can produce records with fields missing.
Json plan(const char* action, const char* side = nullptr, const char* entry = nullptr,
          const char* time = "2026-03-10T10:00:00+08:00") {
  Json output = {{"action", action}};
  if (side) output["side"] = side;
  if (entry) output["entry_type"] = entry;
  return {{"time_beijing", time}, {"output", output}};
}

TEST(DirectionContext, NoRecords) {
  const Json c = build_direction_context(Json::array());
  EXPECT_EQ(c, Json::parse(R"({"sample_size":0,"plan_direction_counts":{"LONG":0,"SHORT":0},
      "no_trade_count":0,"entry_type_counts":{"MARKET":0,"LIMIT":0,"STOP_MARKET":0},
      "same_direction_plan_streak":{"side":null,"count":0},"recent_plan_sequence":[],
      "explicit_trade_outcomes":[],
      "outcome_evidence_limit":"Only explicit realized PnL is classified as a win/loss. Plans, cancellations, later price movement and position_finished without PnL are not trade outcomes. Use direction concentration to trigger a fresh neutral review, never to force the opposite side."})"));
  // Arguments that are not arrays give the same result as an empty history.
  EXPECT_EQ(build_direction_context(Json("none"), Json(3)), c);
}

TEST(DirectionContext, CountsAndStreak) {
  const Json records = Json::array({plan("PLAN_LONG", "LONG", "LIMIT"),
                                    plan("PLAN_SHORT", "SHORT", "market"),
                                    plan("NO_TRADE", nullptr, "LIMIT"),
                                    plan("PLAN_SHORT", nullptr, "STOP_MARKET"),
                                    plan("PLAN_SHORT", "short"),
                                    7,
                                    {{"output", "junk"}, {"time", 5}}});
  const Json c = build_direction_context(records);
  // Seven records go in, but the bare 7 and the one whose output is "junk" carry no action. Read
  // from the newest, the streak takes "short", the PLAN_SHORT without a side and the explicit
  // SHORT, giving 3 before PLAN_LONG ends it.
  EXPECT_EQ(c["sample_size"], 5);
  EXPECT_EQ(c["plan_direction_counts"], Json({{"LONG", 1}, {"SHORT", 3}}));
  EXPECT_EQ(c["no_trade_count"], 1);
  // The LIMIT of the NO_TRADE record counts too, and lower-case "market" lands under MARKET.
  EXPECT_EQ(c["entry_type_counts"], Json({{"MARKET", 1}, {"LIMIT", 2}, {"STOP_MARKET", 1}}));
  // The NO_TRADE entry has no side and does not break the run.
  EXPECT_EQ(c["same_direction_plan_streak"], Json({{"side", "SHORT"}, {"count", 3}}));
  EXPECT_EQ(c["recent_plan_sequence"][2], Json({{"time", "2026-03-10T10:00:00+08:00"},
                                                {"action", "NO_TRADE"},
                                                {"side", nullptr},
                                                {"entry_type", "LIMIT"}}));
  EXPECT_EQ(c["recent_plan_sequence"][3]["side"], "SHORT");  // PLAN_SHORT without a side

  // An explicit side wins over the action; `time` stands in for `time_beijing`.
  Json odd = plan("PLAN_SHORT", "long");
  odd.erase("time_beijing");
  odd["time"] = 1767225600;
  const Json o = build_direction_context(Json::array({odd}));
  EXPECT_EQ(o["plan_direction_counts"]["LONG"], 1);
  EXPECT_EQ(o["recent_plan_sequence"][0]["time"], 1767225600);
  // A side without an action counts, but never enters the sequence.
  const Json bare = build_direction_context(Json::array({Json{{"output", {{"side", "LONG"}}}}}));
  EXPECT_EQ(bare["plan_direction_counts"]["LONG"], 1);
  EXPECT_EQ(bare["sample_size"], 0);
  EXPECT_EQ(bare["same_direction_plan_streak"]["count"], 0);
}

TEST(DirectionContext, OnlyTheLatestRecordsCount) {
  Json records = Json::array();
  for (int k = 0; k < 5; ++k) records.push_back(plan("PLAN_LONG", "LONG"));  // outside the 20
  // The loop index becomes the time text, so the 12 sequence entries kept out of 20 can be
  // recognised: "8" to "19", oldest first.
  for (int k = 0; k < 20; ++k)
    records.push_back(plan("PLAN_SHORT", "SHORT", "LIMIT", std::to_string(k).c_str()));
  Json orders = Json::array();
  // PnL values 0 to 44 show where the cut falls: the last 12 are 33 to 44.
  for (int k = 0; k < 45; ++k)
    orders.push_back({{"realized_pnl", k}, {"side", "LONG"}, {"event", "position_finished"}});
  const Json c = build_direction_context(records, orders);
  EXPECT_EQ(c["sample_size"], 20);
  EXPECT_EQ(c["plan_direction_counts"]["LONG"], 0);
  EXPECT_EQ(c["same_direction_plan_streak"]["count"], 20);
  ASSERT_EQ(c["recent_plan_sequence"].size(), 12u);
  EXPECT_EQ(c["recent_plan_sequence"][0]["time"], "8");
  ASSERT_EQ(c["explicit_trade_outcomes"].size(), 12u);
  EXPECT_EQ(c["explicit_trade_outcomes"][0]["realized_pnl"], 33);
  EXPECT_EQ(c["explicit_trade_outcomes"][11]["realized_pnl"], 44);
}

TEST(DirectionContext, ExplicitOutcomesOnly) {
  // A PnL value decides, not the event name: the first record is finished but has none and is
  // dropped, while a PnL of 0 is kept. A null realized_pnl gives way to realized_profit, an absent
  // or empty side is taken from the plan, and the text "12.5" stays text.
  const Json orders = Json::parse(R"([
      {"event":"position_finished","side":"LONG","time_beijing":"t1"},
      {"event":"position_finished","realized_pnl":0,"side":"SHORT","time_beijing":"t2"},
      {"event":"closed","realized_pnl":null,"realized_profit":-4.5,"plan":{"side":"LONG"},"time":"t3"},
      {"event":"closed","pnl":"12.5","side":"","plan":{"side":"SHORT"}},
      {"event":"pending_cancelled","plan":{"side":"LONG"}},
      "not a record"])");
  const Json c = build_direction_context(Json::array(), orders);
  EXPECT_EQ(c["explicit_trade_outcomes"], Json::parse(R"([
      {"time":"t2","side":"SHORT","realized_pnl":0,"event":"position_finished"},
      {"time":"t3","side":"LONG","realized_pnl":-4.5,"event":"closed"},
      {"time":null,"side":"SHORT","realized_pnl":"12.5","event":"closed"}])"));
}

}  // namespace
}  // namespace qv::venues
