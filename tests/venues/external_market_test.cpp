/*
 * Checks the market snapshot built from Binance futures candles, and the lag computed from it. A
 * local fake feed serves the time and kline endpoints over HTTP; the market object asks for the
 * server time first, then for six timeframes in a fixed order. A snapshot is all or nothing: a
 * failed request, a malformed body or too few bars gives an empty result. The fixture's clock
 * stands at kNow, so bar times can be compared exactly.
 */
#include "venues/external_market.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/http_client.h"
#include "support/fake_feeds.h"
#include "support/json_keys.h"

namespace qv::venues {
namespace {

using foundation::ManualClock;
using testing::FakeFeeds;
using testing::FeedReply;

constexpr long long kNow = 1773136800;  // 2026-03-10 10:00:00 UTC

// One timeframe: the interval name sent in the request, the bar length in seconds, and the bar
// limit the market is expected to ask for.
struct Frame {
  const char* interval;
  long long seconds;
  int limit;
};
constexpr Frame kFrames[] = {{"1m", 60, 1000},   {"5m", 300, 1000},  {"15m", 900, 1000},
                             {"1h", 3600, 1000}, {"4h", 14400, 600}, {"1d", 86400, 365}};

using qv::testing::keys_of;

class ExternalGoldMarketTest : public ::testing::Test {
 protected:
  // Every timeframe with `count` bars ending at the bar that holds kNow.
  void serve(int count, const char* symbol = "XAUUSDT") {
    for (const Frame& f : kFrames) {
      // Integer division rounds down to the start of the bar that holds kNow. At 10:00 the 4h bar
      // began at 08:00 and the daily bar at 00:00. Going back count - 1 bars makes that bar the
      // last of the series.
      const long long newest = kNow / f.seconds * f.seconds;
      feeds.set_klines(symbol, f.interval,
                       FakeFeeds::series(newest - (count - 1) * f.seconds, f.seconds, count));
    }
    feeds.set_server_time_ms(kNow * 1000 + 250);
  }

  ExternalGoldMarket market(std::string symbol = "XAUUSDT",
                            ExternalGoldMarketOptions options = {}) {
    return ExternalGoldMarket(http, clock, std::move(symbol), feeds.base_url(), options);
  }

  std::shared_ptr<foundation::HttpClient> http = foundation::make_http_client();
  ManualClock clock{static_cast<double>(kNow)};
  FakeFeeds feeds;
};

TEST_F(ExternalGoldMarketTest, ReadsAFullSnapshotWithTopLevelBarLists) {
  for (const Frame& f : kFrames) {
    const long long newest = kNow / f.seconds * f.seconds;
    // Ten bars more than each limit are on offer, so the sizes checked below show that the
    // snapshot stops at the limit, and the last m1 time shows that it keeps the newest bars.
    feeds.set_klines("XAUUSDT", f.interval,
                     FakeFeeds::series(newest - (f.limit + 9) * f.seconds, f.seconds, f.limit + 10,
                                       2000.0, 10.0, 0.7));
  }
  feeds.set_server_time_ms(kNow * 1000 + 250);
  auto snapshot = market().snapshot();
  ASSERT_TRUE(snapshot);
  const Json& s = *snapshot;
  // The expected list is not alphabetical, so this pins the order of the keys as well as their
  // names.
  EXPECT_EQ(keys_of(s),
            (std::vector<std::string>{"timestamp", "server_time_ms", "symbol", "source",
                                      "price_usage", "m1", "m5", "m15", "h1", "h4", "d1"}));
  EXPECT_EQ(s["timestamp"], kNow);
  EXPECT_EQ(s["server_time_ms"], kNow * 1000 + 250);
  EXPECT_EQ(s["source"], "Binance Futures XAUUSDT Perpetual");
  EXPECT_EQ(s["price_usage"], "market_regime_only_not_order_price");
  EXPECT_EQ(s["m1"].size(), 1000u);
  EXPECT_EQ(s["h1"].size(), 1000u);
  EXPECT_EQ(s["h4"].size(), 600u);
  EXPECT_EQ(s["d1"].size(), 365u);

  const Json& newest = s["m1"].back();
  EXPECT_EQ(keys_of(newest), (std::vector<std::string>{"time", "close_time", "open", "high", "low",
                                                    "close", "volume", "taker_buy_volume",
                                                    "taker_sell_volume", "delta", "delta_ratio"}));
  EXPECT_EQ(newest["time"], kNow);
  // Times are whole seconds: a one-minute bar ends 59 seconds after it opens, not 60.
  EXPECT_EQ(newest["close_time"], kNow + 59);
  // Volume is 10 with a taker buy share of 0.7, so 7 is bought and 10 - 7 = 3 sold. The delta is 7
  // - 3 = 4, and its ratio to the volume 4 / 10 = 0.4.
  EXPECT_DOUBLE_EQ(newest["taker_buy_volume"].get<double>(), 7.0);
  EXPECT_DOUBLE_EQ(newest["taker_sell_volume"].get<double>(), 3.0);
  EXPECT_DOUBLE_EQ(newest["delta"].get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(newest["delta_ratio"].get<double>(), 0.4);
  EXPECT_LT(s["m1"][0]["time"].get<long long>(), newest["time"].get<long long>());

  auto requests = feeds.requests();
  // One time request and six kline requests, with no repeats.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].path, "/fapi/v1/time");
  std::vector<std::string> intervals;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].path, "/fapi/v1/klines");
    EXPECT_EQ(requests[i].param("symbol"), "XAUUSDT");
    intervals.push_back(requests[i].param("interval") + "/" + requests[i].param("limit"));
  }
  EXPECT_EQ(intervals, (std::vector<std::string>{"1m/1000", "5m/1000", "15m/1000", "1h/1000",
                                                 "4h/600", "1d/365"}));
  for (const auto& r : requests) EXPECT_EQ(r.header("User-Agent"), "Pelloravine/1.0");
}

TEST_F(ExternalGoldMarketTest, AnyFailureGivesNothing) {
  struct Case {
    const char* name;
    std::vector<FeedReply> replies;
    int h4_bars = 50;
    bool ok = false;
  };
  // Apart from the bar counts, each failing case spoils a single reply while the rest stay good,
  // which shows that one bad answer discards the whole snapshot. The first two rows place the
  // minimum number of h4 bars above 40 and no higher than 50.
  std::vector<Case> cases = {
      {"fifty bars everywhere are enough", {}, 50, true},
      {"forty h4 bars are too few", {}, 40},
      {"no serverTime", {{"/fapi/v1/time", 200, std::string(R"({"time":1})"), 0, 1}}},
      {"an HTTP error", {{"/fapi/v1/klines", 502, std::nullopt, 0, 1}}},
      {"a body that is not JSON", {{"/fapi/v1/klines", 200, std::string("<html>"), 0, 1}}},
      {"an error object", {{"/fapi/v1/klines", 200, std::string(R"({"code":-1})"), 0, 1}}},
      {"a field that does not convert",
       {{"/fapi/v1/klines", 200, std::string(R"([[1,"1","1","1","1","x",2,"0",1,"0","0","0"]])"), 0,
         1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps an unused scripted reply from reaching the next one.
    FakeFeeds fake;
    for (const Frame& f : kFrames) {
      const int count = std::string(f.interval) == "4h" ? c.h4_bars : 50;
      fake.set_klines("XAUUSDT", f.interval,
                      FakeFeeds::series(kNow - count * f.seconds, f.seconds, count));
    }
    fake.set_server_time_ms(kNow * 1000);
    for (const FeedReply& r : c.replies) fake.script(r);
    ExternalGoldMarket feed(http, clock, "XAUUSDT", fake.base_url());
    auto snapshot = feed.snapshot();
    EXPECT_EQ(snapshot.has_value(), c.ok);
    if (snapshot) {
      EXPECT_EQ((*snapshot)["m1"].size(), 50u);
    }
  }
}

TEST_F(ExternalGoldMarketTest, TheSymbolIsUpperCased) {
  serve(50);
  ExternalGoldMarket feed = market("xauusdt");
  EXPECT_EQ(feed.symbol(), "XAUUSDT");
  auto snapshot = feed.snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["symbol"], "XAUUSDT");
  // Index 1 is the first kline request, because index 0 asks for the server time and has no symbol
  // to check.
  EXPECT_EQ(feeds.requests()[1].param("symbol"), "XAUUSDT");
}

TEST_F(ExternalGoldMarketTest, ASlowHostCostsOneTimeOutNotOnePerRequest) {
  serve(50);
  feeds.script({"", 200, std::nullopt, 0.3, 10});
  ExternalGoldMarketOptions options;
  options.timeout_seconds = 0.5;
  // This test needs the real clock: the fixture's manual clock would stand still while the replies
  // take real time.
  ExternalGoldMarket feed(http, foundation::system_clock(), "XAUUSDT", feeds.base_url(), options);
  const auto started = std::chrono::steady_clock::now();
  // The 0.5 s covers the whole snapshot, not each request. Every reply takes 0.3 s, less than the
  // limit, so a limit per request would never trip; with a shared one the second reply, due at
  // about 0.6 s, is already too late.
  EXPECT_FALSE(feed.snapshot());
  const double spent =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(spent, 1.5);  // seven answers of 0.3 s each would take 2.1 s
  EXPECT_LE(feeds.request_count(), 3u);
}

TEST(ExternalMarketLagTest, SecondsSinceTheNewestM1BarClosed) {
  auto snapshot = [](long long server_ms, Json close_time) {
    // The first bar's close time of 1 is a decoy: using it instead of the last bar's would give an
    // enormous lag.
    return Json{{"server_time_ms", server_ms},
                {"m1", Json::array({Json{{"close_time", 1}}, Json{{"close_time", close_time}}})}};
  };
  const long long noon = 1773144000;  // 12:00:00 UTC
  // The server time is 540 s past noon and the bar closed at 59 s, so the lag is 540 - 59 = 481.
  EXPECT_EQ(lag_seconds(snapshot((noon + 540) * 1000, noon + 59)), 481);
  // Milliseconds are cut to 30 s, and 30 - 59 is negative, so the result is held at 0. An
  // unreadable close time or an empty list gives no value at all, which callers can tell apart
  // from a lag of 0.
  EXPECT_EQ(lag_seconds(snapshot((noon + 30) * 1000 + 999, noon + 59)), 0);  // still forming
  EXPECT_EQ(lag_seconds(snapshot(noon * 1000, "later")), std::nullopt);
  EXPECT_EQ(lag_seconds(Json{{"server_time_ms", noon * 1000}, {"m1", Json::array()}}),
            std::nullopt);
}

}  // namespace
}  // namespace qv::venues
