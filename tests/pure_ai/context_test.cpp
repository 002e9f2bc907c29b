/*
 * Checks the functions that turn a market read into the JSON the AI roles see: the context, its
 * forecast, decision and review views, the order-flow delta with its zones, and the readiness and
 * broker symbol checks. The tests build their input by hand at the fixed time kNow and pass it
 * straight to these functions, with no engine or bridge. A snapshot becomes a context, a profile
 * picks the windows cut from it, and a scripted feed supplies the flows aligned to its bars.
 */
#include "pure_ai/context.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/config.h"
#include "foundation/errors.h"
#include "pure_ai/profiles.h"
#include "venues/delta.h"

namespace qv::pure_ai {
namespace {

constexpr double kNow = 1773115509.0;
// The order matters: sizes() lists its counts in this order, so every expected size vector below
// reads m1, m5, m15, h1, h4, d1.
constexpr const char* kFrames[] = {"m1", "m5", "m15", "h1", "h4", "d1"};

// A read with `count` bars on every timeframe, the newest ending a minute before kNow.
venues::MarketSnapshot snapshot(std::size_t count = 250) {
  venues::MarketSnapshot m;
  m.symbol = "XAUUSD";
  m.bid = 2650.1;
  m.ask = 2650.3;
  m.quote_age_seconds = 1.0;
  for (const char* tf : kFrames) {
    const long long step = venues::timeframe_seconds(tf);
    auto& bars = m.bars(tf);
    for (std::size_t i = 0; i < count; ++i) {
      venues::PriceBar b;
      // Bars run oldest first. With 250 m1 bars the first opens 249 * 60 seconds before the last,
      // which sits at kNow - 60.
      b.time = static_cast<long long>(kNow) - 60 - static_cast<long long>(count - 1 - i) * step;
      // Prices climb 1.5 per bar for 40 bars, from 2600 to 2658.5, then drop back, so highs and
      // lows repeat across the window.
      const double base = 2600.0 + static_cast<double>(i % 40) * 1.5;
      b.open = base;
      b.close = base + 0.8;
      b.high = base + 1.6;
      b.low = base - 0.9;
      b.volume = 100;
      bars.push_back(b);
    }
  }
  return m;
}

// Goes through Config because the profile depends on the symbol as well as on the key; see the
// BTCUSDT case below.
Json profile(const std::string& key, const std::string& symbol = "XAUUSD") {
  foundation::Config c;
  c.pure_ai_timeframe_profile = key;
  c.trading_symbol = symbol;
  return timeframe_profile(c);
}

std::vector<std::size_t> sizes(const Json& view) {
  std::vector<std::size_t> out;
  for (const char* tf : kFrames) out.push_back(view["timeframes"][tf].size());
  return out;
}

TEST(TraderContext, ContextCarriesBoundedBarsFeaturesAndAQuoteFallback) {
  auto m = snapshot();
  const Json c = market_context(m);
  EXPECT_EQ(c["source"], "MT5 Broker");
  // The snapshot holds 250 bars on each timeframe, more than any of these limits, so the sizes
  // seen here are the limits themselves.
  EXPECT_EQ(sizes(c), (std::vector<std::size_t>{240, 180, 160, 120, 90, 45}));
  // Trimming must drop the oldest bars: the last one kept is still the newest of the snapshot.
  EXPECT_EQ(c["timeframes"]["m1"].back()["time"], m.m1.back().time);
  ASSERT_TRUE(c["timeframe_features"].contains("m5"));
  EXPECT_FALSE(c["timeframe_features"]["m5"].contains("recent_bars"));
  EXPECT_TRUE(c["timeframe_features"]["m5"].contains("atr14"));
  EXPECT_TRUE(c["consolidated_key_zones"].is_array());

  // Zero on both sides means no quote, so bid and ask both come from the newest m1 close. Setting
  // that close to 2651.2 keeps it apart from the old bid of 2650.1 and from the generated close of
  // 2614.3.
  m.bid = 0;
  m.ask = 0;
  m.m1.back().close = 2651.2;
  const Json fallback = market_context(m);
  EXPECT_EQ(fallback["bid"], 2651.2);
  EXPECT_EQ(fallback["ask"], 2651.2);
  // With the m1 bars gone as well there is no price to fall back on, and the context is refused.
  m.m1.clear();
  EXPECT_THROW(market_context(m), foundation::Error);
  // The new snapshot has its quote and m1 bars again, so the next throw is not the missing price
  // but the blank symbol.
  m = snapshot(5);
  m.symbol = " ";
  EXPECT_THROW(market_context(m), foundation::Error);
}

TEST(TraderContext, ViewWindowsPerProfile) {
  const Json c = market_context(snapshot());
  struct Case {
    std::string key;
    std::vector<std::size_t> forecast, decision;
  };
  // Each row gives the forecast windows, then the decision windows. No window is larger than the
  // context's own limit for that timeframe, so the full context always fills them.
  const Case cases[] = {
      {"scalp", {100, 60, 32, 12, 6, 3}, {75, 45, 24, 10, 6, 3}},
      {"short", {120, 90, 60, 30, 12, 6}, {60, 52, 30, 15, 8, 4}},
      {"swing", {50, 90, 120, 90, 45, 18}, {25, 45, 60, 45, 24, 9}},
      {"position", {25, 45, 90, 120, 90, 36}, {15, 24, 45, 60, 45, 18}},
      {"unknown", {120, 90, 60, 30, 12, 6}, {60, 52, 30, 15, 8, 4}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    // An unrecognised key is not an error: the views use the same windows as "short". The profile
    // is written by hand here, with nothing but its key.
    const Json p = k.key == "unknown" ? Json{{"key", "weekly"}} : profile(k.key);
    const Json f = forecast_context(c, p);
    EXPECT_EQ(sizes(f), k.forecast);
    EXPECT_EQ(f["timeframes"]["m5"].back(), c["timeframes"]["m5"].back());  // the newest bars are kept
    EXPECT_EQ(f["timeframe_features"], c["timeframe_features"]);
    const Json d = decision_context(c, p);
    EXPECT_EQ(sizes(d), k.decision);
    EXPECT_TRUE(d["focus_instruction"].is_string());
    EXPECT_FALSE(d["focus_instruction"].get<std::string>().empty());
  }
  // Crypto short: an M5 floor keeps 12 m1 bars and says so in the instruction.
  const Json crypto = profile("short", "BTCUSDT");
  // The same "short" key with a crypto symbol cuts m1 from 60 bars to 12 but leaves m5 at 52, so
  // the floor comes from the profile's content, not from its key.
  const Json d = decision_context(c, crypto);
  EXPECT_EQ(d["timeframes"]["m1"].size(), 12u);
  EXPECT_EQ(d["timeframes"]["m5"].size(), 52u);
  EXPECT_EQ(d["focus_instruction"], crypto["decision_floor_instruction"]);

  // The review view takes no profile; its windows are fixed.
  const Json r = review_market(c);
  EXPECT_EQ(sizes(r), (std::vector<std::size_t>{20, 20, 20, 15, 8, 4}));
  // A context with fewer bars than the window gives what it has; a missing timeframe an empty list.
  Json small = c;
  // Swing asks for 45 h4 and 18 d1 bars. With one h4 bar left and d1 erased, the view must give 1
  // and 0 instead of failing.
  small["timeframes"].erase("d1");
  small["timeframes"]["h4"] = Json::array({c["timeframes"]["h4"][0]});
  EXPECT_EQ(sizes(forecast_context(small, profile("swing"))), (std::vector<std::size_t>{50, 90, 120, 90, 1, 0}));
}

// A feed double that records what it was asked for. It answers with a flow of 1.0 for each bar it
// receives on m1 to h1, and has no h4 or d1 frames at all.
class ScriptedDelta : public venues::DeltaFeed {
 public:
  explicit ScriptedDelta(std::string symbol, bool fail = false) : symbol_(std::move(symbol)), fail_(fail) {}
  const std::string& symbol() const override { return symbol_; }
  Json enrich(const venues::MarketSnapshot& market) override {
    // Counting comes before the scripted failure, so a call that throws is still recorded.
    ++calls;
    seen_m1 = market.m1.size();
    seen_h4 = market.h4.size();
    if (fail_) throw std::runtime_error("HTTP 503 from the order-flow host");
    Json frames = Json::object();
    for (const char* tf : {"m1", "m5", "m15", "h1"}) {
      Json bars = Json::array();
      for (const auto& b : market.bars(tf)) bars.push_back(Json{{"mt5_bar_time", b.time}, {"external_delta", 1.0}});
      // Every bar gets an entry, so requested and aligned counts start out equal; a difference
      // seen later comes from compaction.
      frames[tf] = Json{{"requested_mt5_bars", market.bars(tf).size()}, {"aligned_bars", bars.size()}, {"bars", bars}};
    }
    return Json{{"source", "Binance Futures XAUUSDT"}, {"symbol", symbol_}, {"timeframes", frames}};
  }
  int calls = 0;
  std::size_t seen_m1 = 0, seen_h4 = 0;

 private:
  std::string symbol_;
  bool fail_;
};

TEST(TraderOrderFlow, GuardGivesAnUnavailableObjectAndCompactionKeepsTheProfileWindows) {
  const auto m = snapshot();
  ScriptedDelta none(std::string(venues::kUnavailableDeltaSymbol));
  const Json unavailable = safe_delta(&none, m, "XAUUSD");
  // The reserved symbol stands for "no matching instrument". The guard must answer without calling
  // the feed, and reports the symbol as null.
  EXPECT_EQ(none.calls, 0);
  EXPECT_EQ(unavailable["available"], false);
  EXPECT_EQ(unavailable["usage"], "no_compatible_delta_symbol_mt5_prices_only");
  EXPECT_TRUE(unavailable["symbol"].is_null());

  ScriptedDelta failing("XAUUSDT", true);
  // The feed's exception must not escape: its text becomes the "error" field, and the usage text
  // differs from the one for a missing symbol.
  const Json failed = safe_delta(&failing, m, "XAUUSD");
  EXPECT_EQ(failed["available"], false);
  EXPECT_EQ(failed["error"], "HTTP 503 from the order-flow host");
  EXPECT_EQ(failed["usage"], "no_delta_fallback_mt5_prices_only");
  // An unavailable object passes through compaction unchanged, so flow_issue can still report its
  // error. Without an error text, or when the value is not an object, a general message is given.
  EXPECT_EQ(compact_delta(failed, profile("short")), failed);
  EXPECT_EQ(flow_issue(failed, profile("short")), "HTTP 503 from the order-flow host");
  EXPECT_EQ(flow_issue(Json{{"available", false}}, profile("short")), "实时订单流连接中断");
  EXPECT_EQ(flow_issue(Json("down"), profile("short")), "实时订单流连接中断");

  // The feed is asked only for the profile's timeframes and windows.
  ScriptedDelta feed("XAUUSDT");
  // market_for_delta trims the snapshot before the feed sees it: 100 m1 bars remain of 250, and h4
  // is emptied because "short" does not use it.
  const Json delta = safe_delta(&feed, market_for_delta(m, profile("short")), "XAUUSD");
  EXPECT_EQ(feed.seen_m1, 100u);
  EXPECT_EQ(feed.seen_h4, 0u);
  const Json compact = compact_delta(delta, profile("short"));
  EXPECT_EQ(compact["source"], "Binance Futures XAUUSDT");
  // aligned_bars is rewritten to the number of bars kept, 65, while requested_mt5_bars keeps the
  // 100 that were asked for.
  EXPECT_EQ(compact["timeframes"]["m1"]["aligned_bars"], 65);
  EXPECT_EQ(compact["timeframes"]["m1"]["requested_mt5_bars"], 100);
  EXPECT_EQ(compact["timeframes"]["m5"]["bars"].size(), 52u);
  EXPECT_EQ(compact["timeframes"]["h1"]["bars"].size(), 10u);
  EXPECT_EQ(compact["timeframes"]["m1"]["bars"].back(), delta["timeframes"]["m1"]["bars"].back());
  // An empty string means there is no issue to report.
  EXPECT_EQ(flow_issue(delta, profile("short")), "");
  // Another profile keeps nothing.
  EXPECT_TRUE(compact_delta(delta, Json{{"key", "weekly"}})["timeframes"].empty());

  // A timeframe counts as missing when its bar list is empty, when it has no "bars" key, or when
  // it is absent. All the missing ones are named in one message, joined by commas.
  Json swing = delta;
  swing["timeframes"]["m15"]["bars"] = Json::array();
  EXPECT_EQ(flow_issue(swing, profile("swing")), "实时订单流缺少时间框架：m15");
  EXPECT_EQ(flow_issue(delta, profile("position")), "");
  Json scalp = delta;
  scalp["timeframes"].erase("m1");
  scalp["timeframes"]["m5"].erase("bars");
  EXPECT_EQ(flow_issue(scalp, profile("scalp")), "实时订单流缺少时间框架：m1,m5");
}

// A context of m5 bars and a delta with the given flows for all but the newest two.
std::pair<Json, Json> flows(const std::vector<Json>& values) {
  Json bars = Json::array(), delta_bars = Json::array();
  // The two extra bars carry no flow but give the last flows some later prices to be judged by.
  // Twelve flows make 14 bars, the newest at kNow - 300.
  const std::size_t n = values.size() + 2;
  for (std::size_t i = 0; i < n; ++i) {
    const long long t = static_cast<long long>(kNow) - static_cast<long long>(n - i) * 300;
    const double close = 2650.0 + static_cast<double>(i);  // rising one per bar
    bars.push_back(Json{{"time", t}, {"open", close - 0.5}, {"high", close + 0.5}, {"low", close - 1.0}, {"close", close}});
    if (i < values.size()) delta_bars.push_back(Json{{"mt5_bar_time", t}, {"external_delta", values[i]}, {"delta_ratio", 0.123456}});
  }
  Json context{{"timeframes", {{"m5", bars}}}, {"timeframe_features", {{"m5", {{"atr14", 2.0}}}}}};
  Json delta{{"source", "Binance Futures XAUUSDT"}, {"timeframes", {{"m5", {{"bars", delta_bars}}}}}};
  return {context, delta};
}

TEST(TraderOrderFlow, SignificantZonesNeedAnOutsizedFlow) {
  std::vector<Json> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(i);
  auto [context, delta] = flows(twelve);
  // The largest flow is 12, so an evenly growing series yields no zone.
  EXPECT_TRUE(significant_order_flow_zones(context, delta, kNow).empty());  // threshold 21

  // A flat background of 1.0 leaves 40 and -30 as the only outsized flows; the sign gives the
  // aggressive side and the magnitude is unsigned.
  std::vector<Json> spikes(12, Json(1.0));
  spikes[3] = 40.0;   // buying, price rises 3 afterwards: follow-through
  spikes[6] = -30.0;  // selling into a rise: absorption
  spikes[8] = true;   // a boolean is no flow
  auto [c2, d2] = flows(spikes);
  const Json zones = significant_order_flow_zones(c2, d2, kNow);
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0]["delta_magnitude"], 40.0);
  EXPECT_EQ(zones[0]["aggressive_side"], "buy");
  EXPECT_EQ(zones[0]["event_interpretation"], "initiative_follow_through");
  // Closes rise by one per bar, so 3.0 is the move from 2653 at index 3 to 2656 at index 6.
  EXPECT_EQ(zones[0]["subsequent_price_result"], 3.0);
  EXPECT_EQ(zones[0]["delta_ratio"], 0.1235);
  EXPECT_EQ(zones[0]["timeframe"], "m5");
  EXPECT_EQ(zones[0]["source"], "MT5 price + time-aligned Binance Futures XAUUSDT taker Delta");
  // Centre (high + low + close) / 3 = close - 1/6; half width max(0.3, 0.525, 0.05).
  const double close = c2["timeframes"]["m5"][3]["close"].get<double>();
  // For index 3 the centre is (2653.5 + 2652 + 2653) / 3 = 2652.8333, and the widest half width,
  // 0.525, puts the low edge at 2652.3083.
  EXPECT_NEAR(zones[0]["zone_low"].get<double>(), close - 1.0 / 6 - 0.525, 1e-4);
  EXPECT_EQ(zones[1]["aggressive_side"], "sell");
  EXPECT_EQ(zones[1]["event_interpretation"], "possible_absorption_or_trapped_aggression");
  // The last argument caps the number of zones, although two qualify.
  EXPECT_EQ(significant_order_flow_zones(c2, d2, kNow, 1).size(), 1u);
}

TEST(TraderReadiness, FlatOnlineWithAFreshQuote) {
  venues::AccountState a;
  a.online = true;
  a.bridge_session = "s1";
  a.timestamp = 1773115500;
  auto m = snapshot(3);
  const Json zero{{"positions", 0}, {"orders", 0}};
  const Json ready = execution_readiness(a, zero, m, kNow + 0.7);
  EXPECT_EQ(ready["status"], "VERIFIED_FLAT_READY");
  // The time is cut to whole seconds, not rounded: kNow + 0.7 would otherwise give the next
  // second.
  EXPECT_EQ(ready["verified_at_epoch"], static_cast<long long>(kNow));
  EXPECT_EQ(ready["terminal_order_history_required_for_new_plan"], false);

  m.bid = 2650.1;
  m.ask = 2650.3;
  m.quote_age_seconds = 6.0;
  const Json stale = execution_readiness(a, zero, m, kNow);
  EXPECT_EQ(stale["quote_ready"], false);
  EXPECT_EQ(stale["status"], "NOT_READY");
  m.quote_age_seconds.reset();
  EXPECT_EQ(execution_readiness(a, zero, m, kNow)["quote_ready"], false);  // unknown age reads 999
  // The quote is fresh again, so the refusals that follow come from the open order and then from
  // the empty bridge session.
  m.quote_age_seconds = 1.0;
  a.orders = 1;
  EXPECT_EQ(execution_readiness(a, Json{{"positions", 0}, {"orders", 1}}, m, kNow)["status"], "NOT_READY");
  a.orders = 0;
  a.bridge_session.clear();
  EXPECT_EQ(execution_readiness(a, zero, m, kNow)["status"], "NOT_READY");
  // A boolean count is not a number: `true` orders read as 0, never as 1.
  a.bridge_session = "s1";
  EXPECT_EQ(execution_readiness(a, Json{{"positions", true}, {"orders", true}}, m, kNow)["pure_ai_positions"], 0);
}

TEST(TraderSymbol, OnlyPlainSuffixedGoldSymbolsAreAccepted) {
  for (const char* ok : {"XAUUSD.m", "xauusd", "XAUUSDc", "XAUUSD#", "XAUUSD_i-pro", " XAUUSD.m "}) {
    SCOPED_TRACE(ok);
    EXPECT_NO_THROW(checked_broker_symbol(ok));
  }
  EXPECT_EQ(checked_broker_symbol(" XAUUSD.m "), "XAUUSD.m");
  // The cases cover an empty or wrong name, a cut-off prefix, quotes, slashes, inner whitespace, a
  // non-ASCII letter, and 6 + 27 = 33 characters, one over the limit.
  for (const std::string& bad : {std::string(""), std::string("GOLD"), std::string("XAUUS"),
                                std::string("XAUUSD\"}"), std::string("XAUUSD/../x"), std::string("XAUUSD m"),
                                std::string("XAUUSD\nm"), std::string("XAUUSD") + std::string(27, 'x'),
                                std::string("XAUUSD\xc3\xa9")}) {
    SCOPED_TRACE(bad);
    try {
      checked_broker_symbol(bad);
      // Without this line a symbol that was wrongly accepted would pass unnoticed, since the
      // checks sit in the catch block.
      ADD_FAILURE() << "accepted";
    } catch (const foundation::Error& e) {
      EXPECT_STREQ(e.what(), "无法自动识别经纪商黄金品种");
    }
  }
  EXPECT_NO_THROW(checked_broker_symbol("XAUUSD" + std::string(26, 'x')));  // 32 characters
}

}  // namespace
}  // namespace qv::pure_ai
