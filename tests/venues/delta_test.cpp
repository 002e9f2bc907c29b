/*
 * Checks the two feeds that add outside trading volume and delta to the bars of a market snapshot,
 * and the function that picks a feed for a symbol. BinanceDelta fetches klines for each timeframe
 * that has bars and matches them by open time; HyperliquidDelta fetches recent trades once and
 * sums them into bars. Both shift times by the broker's clock offset and keep a result for a short
 * while, but they differ on failure: Binance can fall back to a recent result, Hyperliquid raises.
 * Local fake servers give the answers and count the requests, and a manual clock moves time in
 * most tests.
 */
#include "venues/delta.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/http_client.h"
#include "support/fake_feeds.h"
#include "support/json_keys.h"

namespace qv::venues {
namespace {

using foundation::ManualClock;
using testing::FakeFeeds;
using testing::FakeKline;
using testing::FeedReply;

constexpr long long kT1000 = 1773136800;  // 2026-03-10 10:00:00 UTC

// Makes bars in rising time order, with first as the time of the oldest. The feeds align by time,
// so the prices just need to be plausible.
std::vector<PriceBar> bars(long long first, long long step, int count, double price = 2000.0) {
  std::vector<PriceBar> out;
  for (int i = 0; i < count; ++i) {
    PriceBar bar;
    bar.time = first + i * step;
    bar.open = bar.close = price + i;
    bar.high = bar.open + 1;
    bar.low = bar.open - 1;
    bar.volume = 100;
    out.push_back(bar);
  }
  return out;
}

FakeKline kline(long long open_seconds, double volume, double taker_buy) {
  FakeKline k;
  // Klines carry milliseconds, while the bars and the tests count in seconds.
  k.open_time_ms = open_seconds * 1000;
  k.open = k.high = k.low = k.close = 2000.0;
  k.volume = volume;
  k.taker_buy_volume = taker_buy;
  return k;
}

using qv::testing::keys_of;

// The tests share one clock at 10:05:30, one fake server with M1 and M5 klines, and a snapshot
// whose bars fit them. Time moves just when a test advances the clock, so cache ages are exact and
// need no waiting.
class BinanceDeltaTest : public ::testing::Test {
 protected:
  BinanceDeltaTest() : clock(kT1000 + 330) {  // 10:05:30
    // M1 09:56 ... 10:05 and M5 09:45 ... 10:00; the 10:01 kline is missing.
    auto m1 = FakeFeeds::series(kT1000 - 600, 60, 16, 2000.0, 10.0, 0.6);
    // The series starts at 09:50, so index 11 is the 10:01 kline.
    m1.erase(m1.begin() + 11);
    feeds.set_klines("XAUUSDT", "1m", m1);
    feeds.set_klines("XAUUSDT", "5m", FakeFeeds::series(kT1000 - 900, 300, 4, 2000.0, 40.0, 0.25));
    market.m1 = bars(kT1000 - 240, 60, 10);
    market.m5 = bars(kT1000 - 900, 300, 4);
  }

  // Each call makes a new feed with an empty cache and the first host selected, so a test of the
  // cache must keep one object. The slash added to the address must not end up doubled in the
  // request path.
  BinanceDelta feed(BinanceDeltaOptions options = {}) {
    return BinanceDelta(http, clock, "XAUUSDT", feeds.base_url() + "/", options);
  }

  std::shared_ptr<foundation::HttpClient> http = foundation::make_http_client();
  ManualClock clock;
  FakeFeeds feeds;
  MarketSnapshot market;
};

TEST_F(BinanceDeltaTest, AlignsKlinesToTheBarsOfEachTimeframeGiven) {
  BinanceDelta delta = feed();
  Json result = delta.enrich(market);

  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"source", "symbol", "usage", "broker_time_offset_seconds",
                                      "timeframes", "generated_at"}));
  EXPECT_EQ(result["source"], "Binance Futures");
  EXPECT_EQ(result["symbol"], "XAUUSDT");
  EXPECT_EQ(result["usage"], "time_aligned_delta_only_no_binance_prices");
  EXPECT_EQ(result["broker_time_offset_seconds"], 0);
  EXPECT_EQ(result["generated_at"], kT1000 + 330);
  // Timeframes without bars in the snapshot are left out here, and no request is made for them.
  EXPECT_EQ(keys_of(result["timeframes"]), (std::vector<std::string>{"m1", "m5"}));

  const Json& m1 = result["timeframes"]["m1"];
  EXPECT_EQ(m1["requested_mt5_bars"], 10);
  EXPECT_EQ(m1["aligned_bars"], 9);  // the 10:01 bar has no kline
  ASSERT_EQ(m1["bars"].size(), 9u);
  const Json& first = m1["bars"][0];
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"mt5_bar_time", "binance_volume",
                                                   "binance_delta", "delta_ratio"}));
  EXPECT_EQ(first["mt5_bar_time"], kT1000 - 240);
  EXPECT_DOUBLE_EQ(first["binance_volume"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(first["binance_delta"].get<double>(), 2.0);  // 2 x 6 - 10
  EXPECT_DOUBLE_EQ(first["delta_ratio"].get<double>(), 0.2);
  // The bar without a kline is dropped, not filled with zeros, which would look like a minute
  // without trades.
  for (const Json& bar : m1["bars"]) EXPECT_NE(bar["mt5_bar_time"], kT1000 + 60);
  const Json& m5 = result["timeframes"]["m5"];
  EXPECT_EQ(m5["aligned_bars"], 4);
  EXPECT_DOUBLE_EQ(m5["bars"][3]["binance_delta"].get<double>(), -20.0);  // 2 x 10 - 40

  auto requests = feeds.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests[0];
  EXPECT_EQ(r.path, "/fapi/v1/klines");
  EXPECT_EQ(r.param("symbol"), "XAUUSDT");
  EXPECT_EQ(r.param("interval"), "1m");
  EXPECT_EQ(r.param("startTime"), std::to_string((kT1000 - 240) * 1000));
  // The range ends one step after the open of the last bar, at 10:06, so the 10:05 kline lies
  // inside it.
  EXPECT_EQ(r.param("endTime"), std::to_string((kT1000 + 300 + 60) * 1000));
  // Ten bars ask for fifteen klines, which leaves room for more rows than there are bars.
  EXPECT_EQ(r.param("limit"), "15");
  EXPECT_EQ(r.header("User-Agent"), "Quorvantis/1.10.14-beta");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(requests[1].param("interval"), "5m");
}

TEST_F(BinanceDeltaTest, ServesTheCachedResultForFortyFiveSecondsWhateverTheSnapshot) {
  BinanceDelta delta = feed();
  Json first = delta.enrich(market);
  clock.advance(30);
  // The cache does not look at the snapshot, so a caller may get timeframes and bar times that
  // belong to an earlier one.
  MarketSnapshot other;
  other.m1 = bars(kT1000, 60, 2);
  Json cached = delta.enrich(other);
  EXPECT_EQ(feeds.request_count(), 2u);
  EXPECT_DOUBLE_EQ(cached["cache_age_seconds"].get<double>(), 30.0);
  cached.erase("cache_age_seconds");
  EXPECT_EQ(cached, first);

  // At exactly 45 seconds the result has already expired. The new snapshot holds M1 bars alone, so
  // one request is added to the two before.
  clock.advance(15);  // 45 s: computed again
  Json fresh = delta.enrich(other);
  EXPECT_EQ(feeds.request_count(), 3u);
  EXPECT_FALSE(fresh.contains("cache_age_seconds"));
  EXPECT_EQ(fresh["timeframes"]["m1"]["requested_mt5_bars"], 2);
}

TEST_F(BinanceDeltaTest, UsesTheRecentResultMarkedDegradedWhenTheNetworkFails) {
  // This server is on the heap so that it can be destroyed in the middle of the test, after which
  // connections to its address fail.
  auto gone = std::make_unique<FakeFeeds>();
  gone->set_klines("XAUUSDT", "1m", FakeFeeds::series(kT1000 - 600, 60, 16));
  gone->set_klines("XAUUSDT", "5m", FakeFeeds::series(kT1000 - 900, 300, 4));
  BinanceDelta delta(http, clock, "XAUUSDT", gone->base_url());
  Json first = delta.enrich(market);
  gone.reset();  // nothing listens there any more

  // After 200 seconds the normal cache time is over, so a fetch is tried first and the old result
  // is returned because that fetch fails.
  clock.advance(200);
  Json stale = delta.enrich(market);
  EXPECT_TRUE(stale["degraded"].get<bool>());
  EXPECT_DOUBLE_EQ(stale["cache_age_seconds"].get<double>(), 200.0);
  EXPECT_EQ(stale["degraded_reason"],
            "Binance temporary network failure; using recent time-aligned Delta cache");
  EXPECT_EQ(stale["timeframes"], first["timeframes"]);

  // Serving the old result did not renew it: the age still counts from the last success. At 400
  // seconds it is too old and the network error reaches the caller.
  clock.advance(200);  // 400 s after the last success
  EXPECT_THROW(delta.enrich(market), foundation::ConnectionError);
}

TEST_F(BinanceDeltaTest, AnHttpErrorStatusAlsoFallsBackToTheRecentResult) {
  BinanceDelta delta = feed();
  delta.enrich(market);
  // Ten failing replies are queued, so a repeated attempt in the same refresh would fail as well.
  feeds.script({"/fapi/v1/klines", 503, std::nullopt, 0, 10});
  clock.advance(100);
  Json stale = delta.enrich(market);
  EXPECT_TRUE(stale["degraded"].get<bool>());
  EXPECT_DOUBLE_EQ(stale["cache_age_seconds"].get<double>(), 100.0);
}

TEST_F(BinanceDeltaTest, MatchesTheNearestKlineWithinHalfTheTimeframe) {
  // Each case gives the klines for one timeframe and the volume expected at one bar. The volumes
  // differ within a case, so they show which kline was chosen.
  struct Case {
    const char* name;
    // A pointer to member selects the snapshot list to fill, so one loop serves both timeframes.
    std::vector<PriceBar> MarketSnapshot::*list;
    const char* interval;
    long long step;
    std::vector<FakeKline> klines;
    long long bar;                 // the bar looked at
    std::optional<double> volume;  // its matched kline, by volume
  };
  const long long b = kT1000;
  // The limit is half the step and includes its end: for M1, 30 seconds matches and 31 does not.
  // For M5 it is 150, so klines at -150 and +150 are equally near and the earlier one is taken.
  std::vector<Case> cases = {
      {"m1 kline 30 s late matches", &MarketSnapshot::m1, "1m", 60, {kline(b + 30, 3, 1)}, b, 3},
      {"m1 kline 31 s late does not",
       &MarketSnapshot::m1,
       "1m",
       60,
       {kline(b + 31, 3, 1)},
       b,
       std::nullopt},
      {"m5 kline 150 s late matches", &MarketSnapshot::m5, "5m", 300, {kline(b + 150, 4, 1)}, b, 4},
      {"m5 tie goes to the earlier kline",
       &MarketSnapshot::m5,
       "5m",
       300,
       {kline(b - 150, 1, 1), kline(b + 150, 2, 1)},
       b,
       1},
      {"exact open time wins",
       &MarketSnapshot::m5,
       "5m",
       300,
       {kline(b - 100, 1, 1), kline(b, 7, 1)},
       b,
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFeeds fake;
    fake.set_klines("XAUUSDT", c.interval, c.klines);
    MarketSnapshot snapshot;
    // The bar looked at is the middle one of three. A kline halfway between two bars is within
    // reach of both, so the loop below picks its bar by time.
    snapshot.*c.list = bars(b - c.step, c.step, 3);
    BinanceDelta delta(http, clock, "XAUUSDT", fake.base_url());
    Json result = delta.enrich(snapshot);
    std::optional<double> volume;
    // Just one timeframe was filled, so the first entry is the right one. The volume stays empty
    // when the bar was dropped for lack of a kline.
    for (const Json& bar : result["timeframes"].begin()->at("bars")) {
      if (bar["mt5_bar_time"] == c.bar) volume = bar["binance_volume"].get<double>();
    }
    EXPECT_EQ(volume, c.volume);
  }
}

TEST_F(BinanceDeltaTest, AlignsAtTheBrokerOffsetAndKeepsTheBarTimes) {
  MarketSnapshot shifted;
  // The newest bar reads 12:05 while the clock says 10:05:30. The difference of 7170 seconds
  // rounds to two hours.
  shifted.m1 = bars(kT1000 - 240 + 7200, 60, 10);  // the broker's wall clock, 2 h ahead
  Json result = feed().enrich(shifted);
  EXPECT_EQ(result["broker_time_offset_seconds"], 7200);
  EXPECT_EQ(feeds.requests()[0].param("startTime"), std::to_string((kT1000 - 240) * 1000));
  // The offset is taken off for the request alone. The result keeps the broker's times, so it can
  // be joined to the snapshot's bars.
  EXPECT_EQ(result["timeframes"]["m1"]["bars"][0]["mt5_bar_time"], kT1000 - 240 + 7200);
  EXPECT_EQ(result["timeframes"]["m1"]["aligned_bars"], 9);
}

TEST_F(BinanceDeltaTest, BadAnswersAreRaisedFromEveryHostNotReplacedByTheCache) {
  FakeFeeds a, b, c;
  // This replaces the klines set by the fixture with a complete M1 series, so all ten bars find a
  // match further down.
  for (FakeFeeds* f : {&feeds, &a, &b, &c}) {
    f->set_klines("XAUUSDT", "1m", FakeFeeds::series(kT1000 - 600, 60, 16));
    f->set_klines("XAUUSDT", "5m", FakeFeeds::series(kT1000 - 900, 300, 4));
  }
  BinanceDeltaOptions options;
  options.alternate_urls = std::vector<std::string>{a.base_url(), b.base_url(), c.base_url()};
  BinanceDelta delta = feed(options);
  ASSERT_EQ(delta.base_urls().size(), 4u);
  delta.enrich(market);
  ASSERT_EQ(feeds.request_count(), 2u);

  // The empty path matches any request, and each host gives its error object once.
  for (FakeFeeds* f : {&feeds, &a, &b, &c}) {
    f->script({"", 200, std::string(R"({"code":-1121,"msg":"Invalid symbol."})"), 0, 1});
  }
  // The cached result is 100 seconds old, an age at which a failing network would still bring it
  // back. A readable answer of the wrong shape has to be raised instead.
  clock.advance(100);
  try {
    delta.enrich(market);
    FAIL() << "an error object must be raised";
  } catch (const foundation::ValueError& e) {
    EXPECT_STREQ(e.what(), "Binance returned a non-list kline response");
  }
  for (FakeFeeds* f : {&a, &b, &c}) EXPECT_EQ(f->request_count(), 1u);
  // Two requests came from the first refresh and one from the failed one. Each host was asked once
  // before the error was raised.
  EXPECT_EQ(feeds.request_count(), 3u);

  feeds.script({"", 200, std::string(""), 0, 1});
  clock.advance(50);
  // A new feed has no cached result to serve and starts at the first host, whose next reply is
  // empty.
  BinanceDelta fresh = feed(options);
  // An empty body moves on to the next host, which answers.
  Json result = fresh.enrich(market);
  EXPECT_EQ(result["timeframes"]["m1"]["aligned_bars"], 10);
  EXPECT_EQ(fresh.base_index(), 1u);
}

TEST_F(BinanceDeltaTest, RotatesToTheNextHostAndStaysThere) {
  FakeFeeds second;
  second.set_klines("XAUUSDT", "1m", FakeFeeds::series(kT1000 - 600, 60, 16));
  second.set_klines("XAUUSDT", "5m", FakeFeeds::series(kT1000 - 900, 300, 4));
  feeds.script({"", 503, std::nullopt, 0, 100});
  BinanceDeltaOptions options;
  options.alternate_urls = std::vector<std::string>{second.base_url()};
  BinanceDelta delta = feed(options);

  Json result = delta.enrich(market);
  EXPECT_FALSE(result.contains("degraded"));
  EXPECT_EQ(delta.base_index(), 1u);
  // The first host fails on the M1 request and is not asked again for M5. The second host then
  // answers both timeframes.
  EXPECT_EQ(feeds.request_count(), 1u);
  EXPECT_EQ(second.request_count(), 2u);

  clock.advance(60);
  delta.enrich(market);
  EXPECT_EQ(feeds.request_count(), 1u);  // the next refresh starts where the last one left
  EXPECT_EQ(second.request_count(), 4u);
}

TEST_F(BinanceDeltaTest, AnUnreachableFeedCostsOneTimeOutPerRefreshNotOnePerHostAndTimeframe) {
  FakeFeeds a, b, c;
  // The servers answer after a full second, well past the timeout of 0.2 set below.
  for (FakeFeeds* f : {&feeds, &a, &b, &c}) f->script({"", 200, std::nullopt, 1.0, 100});
  BinanceDeltaOptions options;
  options.timeout_seconds = 0.2;
  options.alternate_urls = std::vector<std::string>{a.base_url(), b.base_url(), c.base_url()};
  // The real clock is passed because the manual one would stand still while the request waits.
  BinanceDelta delta(http, foundation::system_clock(), "XAUUSDT", feeds.base_url(), options);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(delta.enrich(market), foundation::ConnectionError);
  const double spent =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // That product is 1.6 seconds, so a refresh that tried every combination would go over the
  // limit.
  EXPECT_LT(spent, 1.2);  // unbounded: 4 hosts x 2 timeframes x 0.2 s
  EXPECT_EQ(feeds.request_count() + a.request_count() + b.request_count() + c.request_count(), 1u);
  EXPECT_EQ(delta.base_index(), 1u);  // the next refresh tries the next host
}

TEST(BrokerOffsetTest, WholeHoursWithinFourteenElseZero) {
  const double now = kT1000;
  struct Case {
    double ahead_seconds;
    long long offset;
  };
  // Halves go to the even hour: 1.5 and 2.5 hours both give 2, where the usual rounding away from
  // zero would turn 2.5 into 3. At 1799 seconds the offset is just short of half an hour and gives
  // 0. Fourteen hours is kept and fifteen is rejected as no valid offset.
  for (Case c :
       {Case{0, 0}, Case{1.5 * 3600, 7200}, Case{2.5 * 3600, 7200}, Case{-3 * 3600, -10800},
        Case{14 * 3600, 50400}, Case{15 * 3600, 0}, Case{1799, 0}}) {
    MarketSnapshot market;
    // The second of the two bars is the newest and lies exactly ahead_seconds from now.
    market.h1 = bars(static_cast<long long>(now + c.ahead_seconds) - 3600, 3600, 2);
    market.m1 = bars(kT1000 - 86400, 60, 2);  // older: the newest of all counts
    EXPECT_EQ(broker_time_offset_seconds(market, now), c.offset) << c.ahead_seconds;
  }
  EXPECT_EQ(broker_time_offset_seconds(MarketSnapshot{}, now), 0);
}

class HyperliquidDeltaTest : public ::testing::Test {
 protected:
  HyperliquidDeltaTest() : clock(kT1000 + 330) {}

  static Json trade(long long time_ms, Json tid, const char* side, const char* size) {
    Json t = {{"coin", "xyz:XYZ100"}, {"side", side},    {"px", "21000.5"},
              {"sz", size},           {"time", time_ms}, {"hash", "0xabc"}};
    // A null id leaves the key out, which makes a trade that cannot be told from a repeat.
    if (!tid.is_null()) t["tid"] = tid;
    return t;
  }

  std::shared_ptr<foundation::HttpClient> http = foundation::make_http_client();
  ManualClock clock;
  FakeFeeds feeds;
};

TEST_F(HyperliquidDeltaTest, SumsSignedTradesPerBarAndCountsEachTradeOnce) {
  const long long ms = kT1000 * 1000;
  // Trades 1, 2 and 5 are kept. The one without an id, the one with time zero and the one older
  // than four hours are dropped. Trade 5 has an unknown side, so it adds to the volume but not to
  // the delta.
  feeds.set_trades("xyz:XYZ100",
                   Json::array({trade(ms + 299'500, 1, "B", "2"),    // 10:04:59.5
                                trade(ms + 300'000, 2, "A", "0.5"),  // 10:05:00
                                trade(ms + 190'000, 5, "X", "1"),    // 10:03:10, no side
                                trade(ms + 200'000, nullptr, "B", "9"), trade(0, 3, "B", "9"),
                                trade(ms - 5 * 3600'000, 4, "B", "9")}));  // older than 4 h
  MarketSnapshot market;
  market.m1 = bars(kT1000 + 180, 60, 3);  // 10:03, 10:04, 10:05
  market.m5 = bars(kT1000, 300, 1);       // 10:00
  HyperliquidDelta delta(http, clock, "xyz:XYZ100", feeds.base_url());
  Json result = delta.enrich(market);

  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"source", "symbol", "usage", "limitations",
                                                    "broker_time_offset_seconds", "timeframes",
                                                    "generated_at", "observed_unique_trades"}));
  EXPECT_EQ(result["source"], "Hyperliquid");
  EXPECT_EQ(result["symbol"], "xyz:XYZ100");
  EXPECT_EQ(result["observed_unique_trades"], 3);
  EXPECT_EQ(keys_of(result["timeframes"]),
            (std::vector<std::string>{"m1", "m5", "m15", "h1", "h4", "d1"}));
  // Unlike the Binance feed, this one lists every timeframe, with an empty entry for those without
  // bars.
  EXPECT_EQ(result["timeframes"]["h1"],
            Json({{"requested_mt5_bars", 0}, {"aligned_bars", 0}, {"bars", Json::array()}}));

  const Json& m1 = result["timeframes"]["m1"]["bars"];
  ASSERT_EQ(m1.size(), 3u);
  EXPECT_EQ(m1[0], Json({{"mt5_bar_time", kT1000 + 180},
                         {"external_volume", 1.0},
                         {"external_delta", 0.0},
                         {"delta_ratio", 0.0},
                         {"trade_count", 1}}));
  EXPECT_EQ(m1[1]["mt5_bar_time"], kT1000 + 240);  // 10:04:59 stays in 10:04
  EXPECT_DOUBLE_EQ(m1[1]["external_delta"].get<double>(), 2.0);
  EXPECT_EQ(m1[1]["trade_count"], 1);
  EXPECT_DOUBLE_EQ(m1[2]["external_delta"].get<double>(), -0.5);
  const Json& m5 = result["timeframes"]["m5"]["bars"];
  ASSERT_EQ(m5.size(), 1u);
  // The 10:05:00 trade opens the next M5 bar.
  EXPECT_DOUBLE_EQ(m5[0]["external_volume"].get<double>(), 3.0);
  // Trade 1 buys 2, and trade 5 adds 1 to the volume without a direction, so the delta is 2 out of
  // a volume of 3.
  EXPECT_DOUBLE_EQ(m5[0]["external_delta"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(m5[0]["delta_ratio"].get<double>(), 2.0 / 3.0);
  EXPECT_EQ(m5[0]["trade_count"], 2);

  auto requests = feeds.requests();
  // One request serves all timeframes, since each is summed from the same trades.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/info");
  EXPECT_EQ(Json::parse(requests[0].body),
            Json({{"type", "recentTrades"}, {"coin", "xyz:XYZ100"}}));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Quorvantis/1.10.14-beta");

  // Within 20 s the result is served again.
  clock.advance(10);
  EXPECT_DOUBLE_EQ(delta.enrich(market)["cache_age_seconds"].get<double>(), 10.0);
  EXPECT_EQ(feeds.request_count(), 1u);

  // The next answer repeats trade 1: it still counts once.
  feeds.set_trades("xyz:XYZ100", Json::array({trade(ms + 299'500, 1, "B", "2"),
                                              trade(ms + 250'000, 6, "A", "1")}));
  // This makes 25 seconds since the fetch, past the 20 for which a result is kept.
  clock.advance(15);
  Json again = delta.enrich(market);
  // Trades 2 and 5 are missing from the new answer but still remembered, and trade 6 is new. In
  // the 10:04 bar the delta is now 2 - 1 = 1.
  EXPECT_EQ(again["observed_unique_trades"], 4);
  EXPECT_DOUBLE_EQ(again["timeframes"]["m1"]["bars"][1]["external_delta"].get<double>(), 1.0);
  EXPECT_EQ(again["timeframes"]["m1"]["bars"][1]["trade_count"], 2);

  // Four hours on, the memory has let them all go.
  feeds.set_trades("xyz:XYZ100", Json::array());
  // The newest trade is from 10:05:00 and the clock passes 14:05, so none is within four hours any
  // more.
  clock.advance(4 * 3600 + 1);
  EXPECT_EQ(delta.enrich(market)["observed_unique_trades"], 0);
}

TEST_F(HyperliquidDeltaTest, RaisesEveryFailureWithoutAStaleFallback) {
  MarketSnapshot market;
  market.m1 = bars(kT1000, 60, 3);
  HyperliquidDelta delta(http, clock, "xyz:SP500", feeds.base_url());
  // This success leaves a result in the cache. The failures below must be raised all the same once
  // its 20 seconds are over.
  delta.enrich(market);

  feeds.script({"/info", 200, std::string(R"({"error":"busy"})"), 0, 1});
  clock.advance(30);
  try {
    delta.enrich(market);
    FAIL() << "a non-list answer must be raised";
  } catch (const foundation::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid Hyperliquid recentTrades response");
  }
  feeds.script({"/info", 500, std::nullopt, 0, 1});
  clock.advance(30);
  // The status error keeps its own type here, while the Binance feed answers a failing status with
  // its recent result.
  EXPECT_THROW(delta.enrich(market), foundation::HttpStatusError);

  HyperliquidDeltaOptions quick;
  quick.timeout_seconds = 0.2;
  // A new object is used because its cache is empty, so the slow request is made at once without
  // moving the clock.
  HyperliquidDelta slow(http, clock, "xyz:SP500", feeds.base_url(), quick);
  feeds.script({"/info", 200, std::nullopt, 1.0, 1});
  EXPECT_THROW(slow.enrich(market), foundation::ConnectionError);
}

TEST(DeltaFeedForTest, PicksTheFeedOfTheSymbol) {
  ManualClock clock;
  auto http = foundation::make_http_client();
  struct Case {
    const char* trading_symbol;
    bool hyperliquid;
    const char* symbol;
  };
  // Endings such as .cash or a trailing c do not change the choice. A symbol without a source
  // still gets a feed object, marked UNAVAILABLE, so the caller need not test for null.
  for (Case c : {Case{"NAS100", true, "xyz:XYZ100"}, Case{"US500.cash", true, "xyz:SP500"},
                 Case{"XAUUSDc", false, "XAUUSDT"}, Case{"BTCUSD", false, "BTCUSDT"},
                 Case{"EURUSD", false, "UNAVAILABLE"}}) {
    auto feed = delta_feed_for(c.trading_symbol, http, clock);
    EXPECT_EQ(dynamic_cast<HyperliquidDelta*>(feed.get()) != nullptr, c.hyperliquid)
        << c.trading_symbol;
    EXPECT_EQ(feed->symbol(), c.symbol) << c.trading_symbol;
  }
  auto gold = delta_feed_for("XAUUSD", http, clock);
  // The cast to a reference throws if the feed is of another type, so a wrong choice fails the
  // test instead of reading a null pointer.
  EXPECT_EQ(dynamic_cast<BinanceDelta&>(*gold).base_urls().size(), 4u);

  FakeFeeds feeds;
  auto none = delta_feed_for("EURUSD", http, clock, {feeds.base_url(), feeds.base_url()});
  MarketSnapshot market;
  market.m1 = bars(kT1000, 60, 3);
  // The feed without a source refuses before any request goes out, which the count of zero
  // confirms. A server was given to it so that a request would be seen.
  EXPECT_THROW(none->enrich(market), foundation::ValueError);
  EXPECT_EQ(feeds.request_count(), 0u);
}

}  // namespace
}  // namespace qv::venues
