#include "venues/market_structure.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::venues {
namespace {

// bid = ask = 100 and ten M1 bars of range 1: the buffer is 0.66, near is 1.32.
Json context_with(Json zones, Json m5 = Json::array(), double bid = 100, double ask = 100) {
  Json m1 = Json::array();
  for (int k = 0; k < 12; ++k)
    m1.push_back({{"open", 100}, {"high", 100.5}, {"low", 99.5}, {"close", 100}});
  return {{"bid", bid},
          {"ask", ask},
          {"timeframes", {{"m1", m1}, {"m5", m5}, {"m15", Json::array()}}},
          {"consolidated_key_zones", zones}};
}

Json zone(double price, const char* role, Json importance = 1.0,
          Json frames = Json::array({"h1"})) {
  return {
      {"price", price}, {"role", role}, {"importance_score", importance}, {"timeframes", frames}};
}

// Four M5 bars (too few for swing points): lows, highs and closes as given.
Json m5_bars(std::vector<double> lows, std::vector<double> highs, std::vector<double> closes) {
  Json bars = Json::array();
  for (std::size_t k = 0; k < lows.size(); ++k) {
    bars.push_back(
        {{"open", closes[k]}, {"high", highs[k]}, {"low", lows[k]}, {"close", closes[k]}});
  }
  return bars;
}

TEST(MarketStructure, NoBarsNoZones) {
  const Json map = build_market_structure_map({{"bid", 2000}, {"ask", 2000}});
  EXPECT_EQ(map, Json::parse(R"({"current_price":2000.0,"noise_buffer_price_units":0.066,
      "support_contact":null,"resistance_contact":null,
      "rule":"Contact states constrain only same-side continuation at a key zone; they never force an opposite trade."})"));
  // The spread widens the buffer.
  EXPECT_EQ(
      build_market_structure_map({{"bid", 1999.9}, {"ask", 2000.1}})["noise_buffer_price_units"],
      0.6);
  // Nothing at all: a tiny buffer, no price.
  const Json empty = build_market_structure_map(Json::object());
  EXPECT_EQ(empty["current_price"], 0.0);
  EXPECT_EQ(empty["noise_buffer_price_units"], 1e-8);
}

TEST(MarketStructure, MidPriceFallsBackToTheLastM1Close) {
  Json ctx = context_with(Json::array(), Json::array(), 0, 0);
  ctx["timeframes"]["m1"].back()["close"] = 101.25;
  EXPECT_EQ(build_market_structure_map(ctx)["current_price"], 101.25);
}

TEST(MarketStructure, ChoosingTheLevels) {
  // Supports: not "resistance" and at most 4 buffers above; the highest wins, equal
  // prices go to the higher importance. An empty role serves both sides; the role is
  // read in lower case.
  const Json zones = Json::array(
      {zone(99, "support", 2), zone(99.5, "", 1), zone(99.5, "support", 3), zone(101, "resistance"),
       zone(99.8, "Resistance", 5), zone(0, "support", 9), zone(99.6, "support", "heavy")});
  const Json map = build_market_structure_map(context_with(zones));
  ASSERT_TRUE(map["support_contact"].is_object());
  EXPECT_EQ(map["support_contact"]["price"], 99.6);
  EXPECT_EQ(map["support_contact"]["importance"], 1.0);  // unreadable importance: 1.0
  EXPECT_EQ(map["resistance_contact"]["price"], 99.5);   // the empty-role zone
  EXPECT_EQ(map["resistance_contact"]["importance"], 1.0);

  const Json ties = Json::array({zone(99.5, "", 1), zone(99.5, "support", 3, Json::array({"m15"})),
                                 zone(99.5, "support", 3, Json::array({"h4"}))});
  const Json t = build_market_structure_map(context_with(ties));
  EXPECT_EQ(t["support_contact"]["timeframes"], Json::array({"m15"}));
  EXPECT_EQ(t["support_contact"]["importance"], 3.0);

  // A resistance zone just below the price is still a resistance candidate.
  const Json below = build_market_structure_map(
      context_with(Json::array({zone(99.8, "resistance"), zone(101, "resistance")})));
  EXPECT_EQ(below["resistance_contact"]["price"], 99.8);
  EXPECT_EQ(below["resistance_contact"]["distance_price_units"], 0.2);
  EXPECT_TRUE(below["support_contact"].is_null());
}

TEST(MarketStructure, ContactStates) {
  struct Case {
    const char* name;
    double level;
    const char* role;
    Json m5;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"far below", 95, "support", m5_bars({99.5, 99.5}, {100.5, 100.5}, {100, 100}), "AWAY"},
      {"on the support", 100, "support", m5_bars({100.2, 100.2}, {101, 101}, {100.5, 100.5}),
       "UNRESOLVED_LOW_CONTACT"},
      {"pierced and back", 100, "support",
       m5_bars({100.2, 99.0, 99.8, 100.1}, {101, 100.5, 100.6, 100.6}, {100.5, 99.5, 100.2, 100.3}),
       "RECLAIMED_LOW"},
      // Two closes under the level beat the reclaim (the price is back above it).
      {"accepted below", 100, "support",
       m5_bars({99.5, 98.8, 98.9, 99}, {100.5, 99.6, 99.5, 99.4}, {100, 99.0, 99.1, 99.2}),
       "BREAKDOWN_ACCEPTED"},
      {"only the newer close below", 100, "support",
       m5_bars({99.5, 98.8, 98.9}, {100.5, 99.6, 100.5}, {99.0, 100.1, 99.1}), "RECLAIMED_LOW"},
      {"far above", 105, "resistance", m5_bars({99.5}, {100.5}, {100}), "AWAY"},
      {"near a high", 101, "resistance", m5_bars({99.5}, {100.5}, {100}),
       "UNRESOLVED_HIGH_CONTACT"},
      {"probed and rejected", 100, "resistance",
       m5_bars({99.5, 99.9, 99.4}, {100.2, 101.0, 100.1}, {99.8, 100.2, 99.7}), "REJECTED_HIGH"},
      {"accepted above", 100, "resistance",
       m5_bars({100.2, 100.8, 100.9}, {100.9, 101.5, 101.4}, {100.4, 100.8, 100.9}),
       "BREAKOUT_ACCEPTED"},
      {"reached only through the M5 low", 98.5, "support", m5_bars({97.5}, {100.5}, {100}),
       "RECLAIMED_LOW"},
      {"the M5 low touches without piercing", 98.5, "support", m5_bars({98.9}, {100.5}, {100}),
       "UNRESOLVED_LOW_CONTACT"},
  };
  for (const Case& c : cases) {
    const Json map =
        build_market_structure_map(context_with(Json::array({zone(c.level, c.role)}), c.m5));
    const char* key = std::string(c.role) == "support" ? "support_contact" : "resistance_contact";
    ASSERT_TRUE(map[key].is_object()) << c.name;
    EXPECT_EQ(map[key]["state"], c.state) << c.name;
  }
}

TEST(MarketStructure, SwingPointsBecomeLevels) {
  Json m5 = Json::array();
  const double highs[] = {100.2, 100.4, 100.9, 100.3, 100.1, 100.2, 100.3};
  for (double h : highs) m5.push_back({{"open", 100}, {"high", h}, {"low", 99.8}, {"close", 100}});
  m5[5]["low"] = 99.6;
  const StructureSwings s = structure_pivots(m5);
  EXPECT_EQ(s.highs, (std::vector<double>{100.9}));
  EXPECT_EQ(s.lows, (std::vector<double>{99.8}));  // 3 and 4 see the lower low of bar 5
  const Json map = build_market_structure_map(context_with(Json::array(), m5));
  EXPECT_EQ(map["resistance_contact"]["price"], 100.9);
  EXPECT_EQ(map["resistance_contact"]["importance"], 2.0);
  EXPECT_EQ(map["resistance_contact"]["timeframes"], Json::array({"m5"}));

  // A missing high or low reads as 0 and never qualifies; non-objects read as empty.
  Json holes = Json::array();
  for (int k = 0; k < 5; ++k) holes.push_back({{"low", 1.0}});
  holes[2] = 7;
  const StructureSwings h = structure_pivots(holes);
  EXPECT_TRUE(h.highs.empty());
  EXPECT_TRUE(h.lows.empty());
}

TEST(MarketStructure, EntryStructureBlock) {
  auto map = [](const char* support, const char* resistance) {
    Json m = {{"support_contact", nullptr}, {"resistance_contact", nullptr}};
    if (support) m["support_contact"] = {{"price", 99.5}, {"state", support}};
    if (resistance) m["resistance_contact"] = {{"price", 100.5}, {"state", resistance}};
    return m;
  };
  const Json reclaimed = map("RECLAIMED_LOW", "UNRESOLVED_HIGH_CONTACT");
  const Json block = entry_structure_block(reclaimed, "short");
  EXPECT_EQ(
      block,
      Json({{"side", "SHORT"},
            {"zone", reclaimed["support_contact"]},
            {"required_evidence", "M5有效跌破并在该低点下方接受，或失败回收后的重新测试失败"}}));
  const Json rejected = map("UNRESOLVED_LOW_CONTACT", "REJECTED_HIGH");
  EXPECT_EQ(entry_structure_block(rejected, "LONG")["required_evidence"],
            "M5有效突破并在该高点上方接受，或回踩后保持在上方");
  EXPECT_EQ(entry_structure_block(rejected, "LONG")["zone"], rejected["resistance_contact"]);

  struct Free {
    Json map;
    const char* side;
  };
  for (const Free& f : {Free{reclaimed, "LONG"}, Free{rejected, "SHORT"},
                        Free{map("UNRESOLVED_LOW_CONTACT", "UNRESOLVED_HIGH_CONTACT"), "SHORT"},
                        Free{map("UNRESOLVED_LOW_CONTACT", "UNRESOLVED_HIGH_CONTACT"), "LONG"},
                        Free{map(nullptr, nullptr), "SHORT"}, Free{Json(5), "LONG"},
                        Free{map("RECLAIMED_LOW", nullptr), "sell"}}) {
    EXPECT_TRUE(entry_structure_block(f.map, f.side).is_null()) << f.map.dump() << " " << f.side;
  }
}

TEST(MarketStructure, Ai3TemporaryBlock) {
  const Json structure = Json::parse(R"({"current_price":100.0,"noise_buffer_price_units":0.5,
      "support_contact":{"state":"UNRESOLVED_LOW_CONTACT"},
      "resistance_contact":{"state":"UNRESOLVED_HIGH_CONTACT"}})");
  auto review = [](Json changes) {
    Json c = {{"type", "block_same_side_at_zone"},
              {"side", "short"},
              {"evidence_ids", {"e1", "e2"}},
              {"zone_price", 100.2},
              {"zone_radius", 0.4}};
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it.value() == "erase")
        c.erase(it.key());
      else
        c[it.key()] = it.value();
    }
    return Json{{"temporary_constraint", c}};
  };
  const Json base = ai3_temporary_block(review(Json::object()), structure, "SHORT");
  EXPECT_EQ(base, Json::parse(R"({"side":"SHORT","zone_price":100.2,"zone_radius":0.5,
      "evidence_ids":["e1","e2"],"required_evidence":"fresh accepted break/retest evidence"})"));

  struct Case {
    const char* name;
    Json changes;
    const char* side;
    Json entry;
    bool blocks;
  };
  const std::vector<Case> cases = {
      {"other type", {{"type", "note"}}, "SHORT", nullptr, false},
      {"other side", Json::object(), "LONG", nullptr, false},
      {"side not a direction", {{"side", "flat"}}, "FLAT", nullptr, false},
      {"one identifier twice", {{"evidence_ids", {"e1", " e1 "}}}, "SHORT", nullptr, false},
      {"blank identifiers dropped",
       {{"evidence_ids", {" e1 ", "", nullptr, 7}}},
       "SHORT",
       nullptr,
       true},
      {"identifiers not a list", {{"evidence_ids", "e1,e2"}}, "SHORT", nullptr, false},
      {"zone price unreadable", {{"zone_price", "near"}}, "SHORT", nullptr, false},
      {"zone price not positive", {{"zone_price", -100.2}}, "SHORT", nullptr, false},
      {"radius unreadable", {{"zone_radius", "wide"}}, "SHORT", nullptr, false},
      {"radius absent: one buffer, 0.6 away",
       {{"zone_radius", "erase"}, {"zone_price", 100.6}},
       "SHORT",
       nullptr,
       false},
      {"radius of 10 buffers is cut to 3",
       {{"zone_radius", -5}, {"zone_price", 101.4}},
       "SHORT",
       nullptr,
       true},
      {"beyond 3 buffers", {{"zone_radius", 5}, {"zone_price", 101.6}}, "SHORT", nullptr, false},
      {"the entry price decides",
       {{"zone_price", 100.6}, {"zone_radius", 0}},
       "SHORT",
       "100.55",
       true},
      {"an unreadable entry uses the map price",
       {{"zone_price", 100.6}, {"zone_radius", 0}},
       "SHORT",
       "soon",
       false},
  };
  for (const Case& c : cases) {
    const Json r = ai3_temporary_block(review(c.changes), structure, c.side, c.entry);
    EXPECT_EQ(r.is_object(), c.blocks) << c.name << ": " << r.dump();
  }
  const Json wide =
      ai3_temporary_block(review({{"zone_radius", 10}, {"zone_price", 101.4}}), structure, "short");
  EXPECT_EQ(wide["zone_radius"], 1.5);

  // A fresh accepted break releases the block of its own side only.
  Json broken = structure;
  broken["support_contact"]["state"] = "BREAKDOWN_ACCEPTED";
  EXPECT_TRUE(ai3_temporary_block(review(Json::object()), broken, "SHORT").is_null());
  EXPECT_TRUE(ai3_temporary_block(review({{"side", "LONG"}}), broken, "long").is_object());
  broken["resistance_contact"]["state"] = "BREAKOUT_ACCEPTED";
  EXPECT_TRUE(ai3_temporary_block(review({{"side", "LONG"}}), broken, "LONG").is_null());

  const Json many =
      ai3_temporary_block(review({{"evidence_ids", {"a", "b", "c", "d", "e", "f", "g"}},
                                  {"required_release_evidence", "M5收回区间上方"}}),
                          structure, "SHORT");
  EXPECT_EQ(many["evidence_ids"], Json::array({"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(many["required_evidence"], "M5收回区间上方");
  EXPECT_TRUE(ai3_temporary_block(nullptr, structure, "SHORT").is_null());
  EXPECT_TRUE(
      ai3_temporary_block({{"temporary_constraint", "block"}}, structure, "SHORT").is_null());
}

}  // namespace
}  // namespace qv::venues
