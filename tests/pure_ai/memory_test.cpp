/*
 * Exercises the functions that shrink earlier AI answers and reviews into bounded pieces of memory
 * for later decisions. Texts are cut by code points and lists by entries, and a thesis field of
 * the wrong type is left out rather than converted. The file-based tests write reviews and daily
 * grades into a temporary directory and read them back. The latest review also depends on a string
 * owned by the caller, which remembers what was already used, so the same call can give a
 * different answer the second time.
 */
#include "pure_ai/memory.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/text.h"
#include "support/temp_dir.h"

namespace qv::pure_ai {
namespace {

namespace fs = std::filesystem;

// For a multi-byte character the result has n code points but more bytes, which is what lets the
// tests tell the two ways of cutting apart.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(TraderMemory, BriefCutsCodePointsNotBytes) {
  EXPECT_EQ(_brief_ai_text(Json(nullptr)), "");
  EXPECT_EQ(_brief_ai_text(Json("   ")), "");
  EXPECT_EQ(_brief_ai_text(Json::array()), "");
  // Blanks are trimmed before the cut; otherwise the two leading spaces would use up two of the
  // three places.
  EXPECT_EQ(_brief_ai_text(Json("  止损过紧  "), 3), "止损过");
  EXPECT_EQ(_brief_ai_text(Json("abc"), 0), "a");  // at least one
  EXPECT_EQ(_brief_ai_text(Json(2650.5)), "2650.5");
  const std::string long_cn = repeat("黄", 600);
  EXPECT_EQ(foundation::cp_length(_brief_ai_text(Json(long_cn))), 520u);
  // Seven of these characters take 21 bytes. A cut after seven bytes would end inside the third
  // one and leave invalid UTF-8.
  EXPECT_TRUE(foundation::is_valid_utf8(_brief_ai_text(Json(long_cn), 7)));
}

TEST(TraderMemory, ThesisCardBoundsTextsListsAndObjects) {
  Json map = Json::object();
  for (int i = 0; i < 20; ++i) map["level_" + std::to_string(i)] = repeat("x", 400);
  // Replaces one of the texts with a list of eight, to show that a list inside the map has its own
  // bound of six.
  map["level_0"] = Json::array({"a", "b", "c", "d", "e", "f", "g", "h"});
  Json evidence = Json::array();
  for (int i = 0; i < 10; ++i) evidence.push_back(repeat("证", 300));
  // A number among the texts must pass through as a number, not be turned into a string.
  evidence[1] = 42;
  const Json card = _compact_ai1_for_execution(Json{{"summary", repeat("势", 2000)},
                                                    {"regime", repeat("r", 300)},
                                                    {"symbol", ""},
                                                    {"market_map", map},
                                                    {"diagnosis_confidence", 0.8},
                                                    {"supporting_evidence", evidence},
                                                    {"danger_signals", "not a list"},
                                                    {"unrelated", "dropped"}});
  EXPECT_EQ(foundation::cp_length(card["summary"].get<std::string>()), 620u);
  EXPECT_EQ(card["regime"].get<std::string>().size(), 260u);
  EXPECT_FALSE(card.contains("symbol"));
  // 20 levels go in and 14 come out; each text among them is cut separately, from 400 to 360.
  EXPECT_EQ(card["market_map"].size(), 14u);
  EXPECT_EQ(card["market_map"]["level_0"].size(), 6u);
  EXPECT_EQ(card["market_map"]["level_1"].get<std::string>().size(), 360u);
  EXPECT_EQ(card["diagnosis_confidence"], 0.8);
  EXPECT_EQ(card["supporting_evidence"].size(), 6u);
  EXPECT_EQ(foundation::cp_length(card["supporting_evidence"][0].get<std::string>()), 260u);
  EXPECT_EQ(card["supporting_evidence"][1], 42);
  EXPECT_FALSE(card.contains("danger_signals"));
  EXPECT_FALSE(card.contains("unrelated"));
  // Keys in the card's order, the usage rule last.
  std::vector<std::string> keys;
  for (auto it = card.begin(); it != card.end(); ++it) keys.push_back(it.key());
  // The input gave the summary before the regime, so the order comes from the card and not from
  // the answer.
  EXPECT_EQ(keys, (std::vector<std::string>{"regime", "summary", "market_map", "diagnosis_confidence",
                                            "supporting_evidence", "usage_rule"}));
  // Anything but an object gives an empty object here, unlike the memories below, which give null.
  EXPECT_EQ(_compact_ai1_for_execution(Json("text")), Json::object());
}

TEST(TraderMemory, ObservationAndDecisionMemoryOfWaitsAndPlans) {
  const Json wait{{"action", "no_trade"},
                  {"_decision_time", "2026-03-10T12:00:00+08:00"},
                  {"wait_minutes", 15},
                  {"reason", repeat("等", 500)},
                  {"observation_plan", {{"hypothesis", repeat("h", 500)},
                                        {"checks", Json::array({repeat("c", 300), "b", "c", "d", "e", "f"})},
                                        {"empty", ""}}},
                  {"price_alert", {{"price", 2650.5}, {"note", repeat("n", 300)}, {"none", nullptr}}}};
  const Json observation = observation_memory(wait);
  ASSERT_TRUE(observation.is_object());
  EXPECT_EQ(foundation::cp_length(observation["reason"].get<std::string>()), 420u);
  EXPECT_EQ(observation["observation_plan"]["hypothesis"].get<std::string>().size(), 420u);
  EXPECT_EQ(observation["observation_plan"]["checks"].size(), 5u);
  EXPECT_EQ(observation["observation_plan"]["checks"][0].get<std::string>().size(), 220u);
  EXPECT_FALSE(observation["observation_plan"].contains("empty"));
  // The number is kept, the note is cut from 300 to 240 and the null entry disappears.
  EXPECT_EQ(observation["price_alert"], (Json{{"price", 2650.5}, {"note", repeat("n", 240)}}));
  EXPECT_FALSE(observation.contains("_timeframe_profile"));
  // A wait hands its shortened observation plan on as the review contract, so both memories must
  // hold the same cut version.
  EXPECT_EQ(decision_memory(wait)["continuity_contract"]["review_contract"], observation["observation_plan"]);

  const Json plan{{"action", "PLAN_LONG"},
                  {"side", "LONG"},
                  {"entry_price", 2650.0},
                  {"confidence", 72},
                  {"thesis", repeat("t", 900)},
                  {"current_market_path_summary", repeat("p", 900)},
                  {"observation_plan", {{"hypothesis", "x"}}},
                  {"pending_expected_path", {{"first", "dip"}}},
                  {"pending_invalidation", "not an object"}};
  // Only a wait leaves an observation. The plan carries an observation_plan on purpose: it must
  // not become a review contract either.
  EXPECT_TRUE(observation_memory(plan).is_null());
  const Json decision = decision_memory(plan);
  EXPECT_EQ(decision["thesis"].get<std::string>().size(), 520u);
  EXPECT_EQ(decision["entry_price"], 2650.0);
  EXPECT_FALSE(decision.contains("stop_price"));
  const Json& contract = decision["continuity_contract"];
  EXPECT_FALSE(contract.contains("review_contract"));
  EXPECT_EQ(contract["prior_action"], "PLAN_LONG");
  EXPECT_EQ(contract["prior_market_path"].get<std::string>().size(), 480u);
  EXPECT_FALSE(contract.contains("prior_next_path"));
  EXPECT_EQ(contract["prior_pending_path"], (Json{{"first", "dip"}}));
  // The invalidation was given as text where an object is expected, so it is dropped.
  EXPECT_FALSE(contract.contains("prior_invalidation"));
  EXPECT_TRUE(contract["usage_rule"].is_string());
  EXPECT_TRUE(decision_memory(Json(nullptr)).is_null());
}

TEST(TraderMemory, FeedbackKeepsItsNamedKeysInOrder) {
  const Json compact = _compact_feedback(
      Json{{"suggestions", "s"}, {"raw_prompt", "dropped"}, {"ai1_score", 60}, {"temporary_constraint", nullptr}});
  // The unknown key is dropped, but a named key with an explicit null stays, as a null constraint
  // is still an answer.
  EXPECT_EQ(compact, (Json{{"ai1_score", 60}, {"suggestions", "s"}, {"temporary_constraint", nullptr}}));
  EXPECT_TRUE(_compact_feedback(Json::array()).is_null());
}

TEST(TraderMemory, LatestFeedbackIsFreshForOneUseOnly) {
  qv::testing::TempDir dir;
  const fs::path path = dir / "latest_ai3.json";
  const double now = 1773115509.0;
  std::string used;
  // 179 minutes old, just under three hours, and still fresh.
  foundation::write_json_atomic(path, Json{{"review_time", foundation::iso_utc(now - 179 * 60)}});
  EXPECT_TRUE(latest_feedback(path, now, used).is_object());
  // The first call stored the review's mark in the string, so the same file yields nothing now. An
  // empty string, as after a restart, makes it usable again.
  EXPECT_TRUE(latest_feedback(path, now, used).is_null());
  std::string after_restart;
  EXPECT_TRUE(latest_feedback(path, now, after_restart).is_object());
  // A review time without an offset counts as UTC.
  std::string fresh;
  foundation::write_json_atomic(path, Json{{"review_time", "2026-03-10T03:00:00"}});
  const Json naive = latest_feedback(path, now, fresh);  // 04:05:09 UTC now
  ASSERT_TRUE(naive.is_object());
  // From 03:00:00 to 04:05:09 is 65.15 minutes, rounded to one decimal. Read as local time, the
  // age would differ by the whole offset.
  EXPECT_EQ(naive["feedback_age_minutes"], 65.2);
  for (const Json& bad : {Json{{"review_time", "yesterday"}}, Json{{"review_time", 5}}, Json::array()}) {
    foundation::write_json_atomic(path, bad);
    // A new empty string for each file, so that null can come only from the bad content and not
    // from an earlier use.
    std::string none;
    EXPECT_TRUE(latest_feedback(path, now, none).is_null());
  }
  std::string none;
  EXPECT_TRUE(latest_feedback(dir / "missing.json", now, none).is_null());
}

TEST(TraderMemory, DailyHistoryNewestFirstWithDecayingWeights) {
  qv::testing::TempDir dir;
  for (const char* day : {"2025-01-03", "2025-01-06", "2025-01-07"}) {
    // The files hold no date of their own; the trading day is taken from the file name.
    foundation::write_json_atomic(dir / (std::string(day) + ".json"), Json{{"grade", "B"}, {"strengths", "patience"}});
  }
  const Json two = daily_history(dir.path(), 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["trading_day"], "2025-01-07");
  EXPECT_EQ(two[0]["recency_weight"], 1.0);
  EXPECT_EQ(two[1]["trading_day"], "2025-01-06");
  EXPECT_EQ(two[1]["recency_weight"], 0.6);
  // A field missing from the file appears as null instead of being absent.
  EXPECT_TRUE(two[0]["serious_problems"].is_null());
  // A broken newest file is skipped and its weight is not passed on.
  qv::testing::write_text(dir / "2025-01-08.json", "{oops");
  const Json three = daily_history(dir.path(), 9);  // at most 5 files
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["trading_day"], "2025-01-07");
  // The weight follows the file's place in the list. The broken file of the 8th uses up 1.0, so
  // the 7th falls from 1.0 to 0.6 and the oldest gets 0.2.
  EXPECT_EQ(three[0]["recency_weight"], 0.6);
  EXPECT_EQ(three[2]["recency_weight"], 0.2);
  // A directory that does not exist counts as no history, not as an error.
  EXPECT_TRUE(daily_history(dir / "none", 3).empty());
}

}  // namespace
}  // namespace qv::pure_ai
