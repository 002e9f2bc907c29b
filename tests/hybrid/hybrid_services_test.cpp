// Cycle services that shape what the AI roles and the executors receive:
// market compaction, order-flow evidence, lineage.
#include "hybrid_engine_fixture.h"

namespace qv::hybrid::test {
namespace {

// A feed driven by the test: symbol_, answer and error are written from outside before each call,
// and enrich() gives back whatever they hold. It also notes how many bars it was handed, which
// shows how far the engine cut the snapshot.
class ScriptedFeed : public venues::DeltaFeed {
 public:
  explicit ScriptedFeed(std::string symbol) : symbol_(std::move(symbol)) {}
  const std::string& symbol() const override { return symbol_; }
  Json enrich(const venues::MarketSnapshot& market) override {
    // The counts are taken before a possible throw, so a call that fails still leaves its sizes
    // behind.
    seen_m1 = market.m1.size();
    seen_m5 = market.m5.size();
    // An empty error means success; other text is thrown as foundation::Error and answer is then
    // ignored.
    if (!error.empty()) throw foundation::Error(error);
    return answer;
  }
  std::string symbol_;
  Json answer;
  std::string error;
  std::size_t seen_m1 = 0, seen_m5 = 0;
};

class HybridServices : public HybridEngineFixture {};

TEST_F(HybridServices, CompactMarketDropsBarListsAndKeepsTwelveRecentBars) {
  const Json compact = HybridEngine::_compact_market(market_json);
  for (const char* key : {"m1", "m5", "m15", "h1", "h4", "d1", "recent_bars"}) EXPECT_FALSE(compact.contains(key)) << key;
  ASSERT_TRUE(compact["timeframes"].is_object());
  // Without this flag the loop would also pass on a market where no timeframe has recent_bars,
  // since such records are skipped.
  bool any_bars = false;
  for (const auto& [name, record] : compact["timeframes"].items()) {
    if (!record.contains("recent_bars")) continue;
    any_bars = true;
    EXPECT_LE(record["recent_bars"].size(), 12u) << name;
  }
  EXPECT_TRUE(any_bars);
  // A record without bar lists is kept as it is, apart from the dropped keys.
  EXPECT_EQ(HybridEngine::_compact_market(Json{{"symbol", "X"}, {"recent_bars", Json::array()}}),
            (Json{{"symbol", "X"}}));
}

TEST_F(HybridServices, OrderFlowEvidenceIsOptionalAndNeverFailsTheCycle) {
  const venues::MarketSnapshot market = venues::MarketSnapshot::from_json(market_json);
  auto feed = std::make_shared<ScriptedFeed>("XAUUSDT");
  // One scripted call: symbol, answer and error are loaded into the shared feed, and check looks
  // at the evidence record that comes back.
  struct Case {
    std::string name;
    std::string symbol;
    Json answer;
    std::string error;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {"unmapped symbol", "UNAVAILABLE", Json::object(), "",
       [](const Json& out) { EXPECT_EQ(out["reason"], "当前品种没有可映射的订单流市场"); }},
      {"nothing aligned", "XAUUSDT", Json{{"timeframes", {{"m1", {{"aligned_bars", 0}}}}}}, "",
       [](const Json& out) {
         // aligned_bars of 0 counts as unavailable even though the feed answered normally; the
         // next case differs only in having 5.
         EXPECT_EQ(out["available"], false);
         EXPECT_EQ(out["reason"], "外部订单流响应正常，但没有与当前经纪商K线对齐的Delta柱");
       }},
      {"aligned", "XAUUSDT", Json{{"timeframes", {{"m1", {{"aligned_bars", 5}}}}}}, "",
       [](const Json& out) {
         EXPECT_EQ(out["available"], true);
         // A usable answer has no reason key at all, not an empty one, so a reader may test for
         // its presence.
         EXPECT_FALSE(out.contains("reason"));
       }},
      {"not a record", "XAUUSDT", Json::array(), "",
       [](const Json& out) { EXPECT_EQ(out["reason"], "订单流返回格式无效"); }},
      {"feed error", "XAUUSDT", Json::object(), std::string(400, 'x'),
       [](const Json& out) {
         EXPECT_EQ(out["available"], false);
         // The 400-character message is cut to 300. The exception itself must not leave
         // _enrich_order_flow, or this check would not be reached.
         EXPECT_EQ(out["error"].get<std::string>().size(), 300u);
         EXPECT_EQ(out["source"], "XAUUSDT");
       }},
  };
  HybridEngine& e = build();
  for (const Case& c : cases) {
    // All three script fields are set on each pass, so that an error or answer from one case can't
    // leak into the next.
    feed->symbol_ = c.symbol;
    feed->answer = c.answer;
    feed->error = c.error;
    trader->set_feed(feed);
    c.check(e._enrich_order_flow(market));
  }
  // Each call overwrites the counts, so these limits are checked against the last call that
  // reached enrich().
  EXPECT_LE(feed->seen_m1, 60u);
  EXPECT_LE(feed->seen_m5, 24u);

  // A missing feed is reported with the same reason as an unmapped symbol.
  trader->set_feed(nullptr);
  EXPECT_EQ(e._enrich_order_flow(market)["reason"], "当前品种没有可映射的订单流市场");

  // Without a bridge nothing is asked.
  HybridEngineOptions o;
  // These options name no trader, unlike the engine above, so the refusal must come from the
  // engine before a feed is considered.
  o.config = config;
  o.root = dir.path();
  o.clock = &clock;
  o.event_options.base_url = "http://127.0.0.1:1";
  HybridEngine no_bridge(o);
  EXPECT_EQ(no_bridge._enrich_order_flow(market)["reason"], "未连接行情桥接");
}

TEST_F(HybridServices, LineageCarriesBoundedReasonsAndThreeEvents) {
  // Each text is made longer than its limit so that the cut shows: summary 700 to 600,
  // invalidation 500 to 400, cycle id 80 to 64, plan reason 900 to 600.
  Json ai1 = range_ai1();
  ai1["summary"] = std::string(700, 'a');
  ai1["invalidation"] = std::string(500, 'b');
  ai1["strategy_route"] = Json{{"state", "MARTINGALE_ACTIVE"}};
  Json plan = pullback_add_on();
  plan["cycle_id"] = std::string(80, 'c');
  plan["reason"] = std::string(900, 'd');
  const Json news = {{"calendar_freshness", "fresh_network_data"},
                     {"calendar_age_seconds", 12.5},
                     {"nearby_usd_events", Json::array({1, 2, 3, 4})}};
  const Json lineage = HybridEngine::_hybrid_lineage(ai1, plan, news);
  EXPECT_EQ(lineage["strategy_origin"], "hybrid");
  EXPECT_EQ(lineage["cycle_id"].get<std::string>().size(), 64u);
  // The route is carried over whole, while the long texts around it are cut.
  EXPECT_EQ(lineage["strategy_route"], ai1["strategy_route"]);
  EXPECT_EQ(lineage["ai1"]["summary"].get<std::string>().size(), 600u);
  EXPECT_EQ(lineage["ai1"]["invalidation"].get<std::string>().size(), 400u);
  EXPECT_TRUE(lineage["ai1"]["continuation_risk"].is_null());  // absent stays absent
  // This field is expected as an empty object, where continuation_risk above is null.
  EXPECT_EQ(lineage["ai1"]["news_trade_setup"], Json::object());
  EXPECT_EQ(lineage["ai2"]["reason"].get<std::string>().size(), 600u);
  EXPECT_EQ(lineage["ai2"]["entry_type"], "LIMIT");
  // The first three of the four events stay, in their order.
  EXPECT_EQ(lineage["news"]["nearby_usd_events"], Json::array({1, 2, 3}));
  EXPECT_EQ(lineage["news"]["calendar_age_seconds"], 12.5);
}

TEST_F(HybridServices, RoleLogsAreNamedByTheCycleAndBindAScopeWhenNoneIs) {
  HybridEngine& e = build();
  // No scope exists until the first write, which makes the write below responsible for binding
  // one.
  EXPECT_FALSE(e.scope());
  const std::string id = "0123456789abcdef0123456789abcdef";
  e._write_role_log("ai2", id, Json{{"cycle_id", id}, {"output", "中文"}});
  ASSERT_TRUE(e.scope());
  EXPECT_EQ(e.scope()->account(), "unbound");
  const auto path = e.scope()->log_root() / "ai2" / (id + ".json");
  // The whole text is compared: two-space indent, keys in the given order, Chinese characters
  // unescaped and no newline at the end.
  EXPECT_EQ(testing::read_text(path), "{\n  \"cycle_id\": \"" + id + "\",\n  \"output\": \"中文\"\n}");
  // No temporary file may remain beside the finished log.
  EXPECT_FALSE(std::filesystem::exists(e.scope()->log_root() / "ai2" / (id + ".tmp")));
  // Only a cycle id may name a file.
  EXPECT_THROW(e._write_role_log("ai2", "../../escape", Json::object()), foundation::ValueError);
}

}  // namespace
}  // namespace qv::hybrid::test
