/*
 * Drives the OKX swap client against a fake venue and checks both sides of the exchange: what the
 * client returns or throws, and which requests the venue recorded. A test sets the venue up
 * (prices, faults, clock skew, listing delays), calls the client, then reads results, error texts
 * and request counts. Client and venue share one manual clock, so signing times, retry waits and
 * cache ages are exact, and a test must advance that clock to make cached data old. Faults come
 * from two places: answers injected at the venue, and a hook in the HTTP client that throws before
 * an answer exists. A few tests check the fake venue's own fill and protection rules, on which the
 * others rely.
 */
#include "venues/okx_swap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <thread>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "support/fake_okx.h"
#include "support/httplib_client.h"

namespace qv::venues {
namespace {

namespace fd = qv::foundation;
using qv::testing::FakeOkx;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "okx-key-1";
constexpr const char* kSecret = "OKXSECRET42";
constexpr const char* kPass = "Pass#phrase1";
constexpr const char* kInst = "BTC-USDT-SWAP";

// Runs the call and hands back the text of the ExchangeAPIError it throws. If nothing is thrown,
// the test is marked failed and an empty string comes back, so the caller's text check runs
// without crashing. An exception outside the ExchangeAPIError family passes through.
std::string expect_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const ExchangeAPIError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ExchangeAPIError";
  return {};
}

// Gives each test its own clock, venue and client. One demo flag goes to both venue and client so
// that they agree on the kind of account; tests needing a client with an empty cache or other
// credentials build a second one on the same clock.
class OkxTest : public ::testing::Test {
 protected:
  // The client is built from the venue's URLs and from the fault-injecting HTTP client, so both
  // must exist before it.
  explicit OkxTest(bool demo = false)
      : fake(kKey, kSecret, kPass, clock, demo),
        faulty(
            std::make_shared<qv::testing::FaultyHttpClient>(qv::testing::make_test_http_client())),
        api(kKey, kSecret, kPass, demo, {clock, faulty, fake.base_urls()}) {}

  // Counts the requests the venue recorded for a path since the journal was last cleared. Caching
  // and retry checks rest on it: an unchanged count means the answer came from the cache.
  std::size_t count(const std::string& path) { return fake.requests(path).size(); }
  // The client order id is the same for each order built here, so a test that must tell two orders
  // apart overwrites clOrdId. There is no posSide, which suits net mode; a long/short test has to
  // add it.
  Json market_order(const std::string& side, const std::string& sz) {
    return {{"instId", kInst},     {"tdMode", "cross"}, {"side", side},
            {"ordType", "market"}, {"sz", sz},          {"clOrdId", "qvt1"}};
  }

  // Declaration order matters: members are constructed top to bottom, and the venue takes the
  // clock while the client takes the clock, the HTTP client and the venue's URLs. Moving the
  // client up would hand it objects that are not constructed yet.
  fd::ManualClock clock;
  FakeOkx fake;
  std::shared_ptr<qv::testing::FaultyHttpClient> faulty;
  OKXSwapAPI api;
};

class OkxDemoTest : public OkxTest {
 protected:
  // Both ends must be in demo mode, so the flag goes through the base class and is not set
  // afterwards.
  OkxDemoTest() : OkxTest(true) {}
};

TEST_F(OkxTest, SignedRequestsCarryTheAccessHeadersAndPassTheVenueCheck) {
  Json result = api.validate_credentials();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["position_mode"], "net_mode");
  EXPECT_EQ(result["endpoint"], fake.base_urls()[0]);
  auto sent = fake.requests("/api/v5/account/config");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("OK-ACCESS-KEY"), kKey);
  EXPECT_EQ(sent[0].header("OK-ACCESS-PASSPHRASE"), kPass);
  EXPECT_EQ(sent[0].header("x-simulated-trading"), "");
  EXPECT_EQ(sent[0].header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
  std::string ts = sent[0].header("OK-ACCESS-TIMESTAMP");
  EXPECT_EQ(ts, "2026-03-10T04:05:09.000Z");
  // The signature covers the timestamp, the method and the path joined without separators; a GET
  // adds no body. It uses the timestamp header as sent, so the two cannot drift apart.
  EXPECT_EQ(sent[0].header("OK-ACCESS-SIGN"),
            fd::hmac_sha256_base64(kSecret, ts + "GET/api/v5/account/config"));
  // The venue's time is read before the first signed request, because the timestamp is built from
  // the offset it gives.
  EXPECT_EQ(fake.journal()[0].path, "/api/v5/public/time");
}

TEST_F(OkxTest, PostBodiesAreCompactJsonAndSignedWithTheirBody) {
  api.place(market_order("buy", "1"));
  auto sent = fake.requests("/api/v5/trade/order").back();
  // Compared as text, so key order and the lack of spaces count too. The signature is computed
  // over these bytes, and writing the JSON again in another form after signing would break it.
  EXPECT_EQ(
      sent.body,
      R"({"instId":"BTC-USDT-SWAP","tdMode":"cross","side":"buy","ordType":"market","sz":"1","clOrdId":"qvt1"})");
  EXPECT_EQ(sent.query, "");
  // The position shows that the venue accepted the signature and filled the order, not just that a
  // request arrived.
  EXPECT_EQ(fake.position_size(kInst), "1");
}

TEST_F(OkxTest, CredentialsAreCheckedOnConstruction) {
  struct Case {
    const char* key;
    const char* secret;
    const char* pass;
    const char* expected;
  };
  // One field is bad in each case, so the message must name that field. Inner spaces, control
  // characters and non-ASCII text are refused, each with a text of its own.
  for (const Case& c :
       {Case{"", kSecret, kPass, "OKX API Key不能为空"},
        Case{kKey, "a b", kPass, "OKX Secret Key含空格或不可见字符"},
        Case{kKey, kSecret, "密码", "OKX Passphrase含中文、全角符号或不可见的非英文字符"},
        Case{kKey, kSecret, "pass\x01", "OKX Passphrase含空格或不可见字符"}}) {
    std::string text = expect_error([&] {
      OKXSwapAPI(c.key, c.secret, c.pass, false, {clock, faulty, fake.base_urls()});
    });
    EXPECT_THAT(text, HasSubstr(c.expected));
  }
  // Blanks around a value are removed, unlike the space inside "a b" above, which is refused.
  OKXSwapAPI trimmed(std::string(kKey) + " ", kSecret, std::string("\t") + kPass, false,
                     {clock, faulty, fake.base_urls()});
  // Neither the refused constructions nor the good one sent a request: the checks are local, and
  // the clock is first synchronised when a call needs it.
  EXPECT_TRUE(fake.journal().empty());
  EXPECT_NO_THROW(trimmed.validate_credentials());  // the trimmed values sign correctly
}

TEST_F(OkxTest, MissingTradePermissionIsRefusedAndLongShortModeIsRead) {
  fake.set_perm("read_only");
  EXPECT_THAT(expect_error([&] { api.validate_credentials(); }), HasSubstr("OKX API没有交易权限"));
  // The permission is found inside a comma-separated list, whatever its letter case and with a
  // space before it.
  fake.set_perm("read_only, Trade");
  fake.set_position_mode("long_short_mode");
  // Validation asks the venue again, so a mode changed since the last call shows in the result.
  EXPECT_EQ(api.validate_credentials()["position_mode"], "long_short_mode");
}

// In net mode the answer is "net" for both directions. In long/short mode the order side or
// position side is mapped to the side held: "SELL" gives "short", "long" stays "long".
TEST_F(OkxTest, OrderPositionSideFollowsTheAccountMode) {
  EXPECT_EQ(api.order_position_side("SELL"), "net");
  EXPECT_EQ(count("/api/v5/account/config"), 1u);  // read once, when still unknown
  EXPECT_EQ(api.order_position_side("BUY"), "net");
  EXPECT_EQ(count("/api/v5/account/config"), 1u);

  // A second client is needed because the first has already remembered net mode and would not ask
  // the venue again.
  OKXSwapAPI hedged(kKey, kSecret, kPass, false,
                    {clock, qv::testing::make_test_http_client(), fake.base_urls()});
  fake.set_position_mode("long_short_mode");
  EXPECT_EQ(hedged.order_position_side("SELL"), "short");
  EXPECT_EQ(hedged.order_position_side("long"), "long");
}

// The positions call is signed and carries the demo mark. The ticker and time calls are public and
// go out without it, even from a demo client.
TEST_F(OkxDemoTest, DemoAccountsMarkSignedRequestsOnly) {
  api.positions(kInst);
  api.quote(kInst);
  EXPECT_EQ(fake.requests("/api/v5/account/positions")[0].header("x-simulated-trading"), "1");
  EXPECT_EQ(fake.requests("/api/v5/market/ticker")[0].header("x-simulated-trading"), "");
  EXPECT_EQ(fake.requests("/api/v5/public/time")[0].header("x-simulated-trading"), "");
}

TEST_F(OkxTest, ExpiredTimestampResyncsAndResendsOnceAlsoOnAnHttpErrorStatus) {
  // The refusal is tried as an HTTP 401 and as a 200 with an error code in the body, since the
  // client must recognise both.
  for (int status : {401, 200}) {
    // Synchronises the offset with the skew still in force, so that the time read counted below
    // can only be the resync. In the second round the offset is 60000 here and turns wrong when
    // the skew goes to 120000.
    api.validate_credentials();
    fake.clear_journal();
    fake.set_expired_status(status);
    fake.set_skew_ms(status == 401 ? 60000 : 120000);
    Json row = api.place(market_order("buy", "1"));
    EXPECT_EQ(row["sCode"], "0") << status;
    // The first send is refused for its timestamp and the second goes through. A refused timestamp
    // means that the order was not accepted, which is why this case may be sent again although
    // orders are otherwise not retried.
    EXPECT_EQ(count("/api/v5/trade/order"), 2u) << status;
    EXPECT_EQ(count("/api/v5/public/time"), 1u) << status;
    EXPECT_EQ(api.offset_ms(), status == 401 ? 60000 : 120000);
  }
}

TEST_F(OkxTest, ASecondExpiredAnswerIsRaised) {
  api.validate_credentials();
  fake.set_expired_status(200);
  // The fifth value is how many requests the fault answers. With two, both the first send and the
  // resend are refused, and a third send would succeed; the error and the count of two show that
  // there is none.
  fake.inject(
      "/api/v5/trade/order",
      {200, R"({"code":"50102","msg":"Timestamp request expired","data":[]})", {}, -1, 2, ""});
  EXPECT_EQ(expect_error([&] { api.place(market_order("buy", "1")); }),
            "OKX 50102: Timestamp request expired");
  EXPECT_EQ(count("/api/v5/trade/order"), 2u);
}

// Three attempts alternate between the hosts: host 0, a wait of 0.5 s, host 1, a wait of 1 s, host
// 0 again. The waits run on the manual clock, hence the 1.5 s measured and no real delay.
TEST_F(OkxTest, GetRetriesOnTheOtherHostAfterHalfASecondThenOneSecond) {
  fake.inject("/api/v5/market/ticker", {502, "bad gateway", {}, -1, 2, ""});
  double before = clock.monotonic();
  EXPECT_EQ(api.quote(kInst), Decimal::from_string("50000.0"));
  auto sent = fake.requests("/api/v5/market/ticker");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].host, 0);
  EXPECT_EQ(sent[1].host, 1);
  EXPECT_EQ(sent[2].host, 0);
  EXPECT_DOUBLE_EQ(clock.monotonic() - before, 1.5);

  // An access refusal naming 1010 (a blocked region or proxy) also moves on; other 4xx do not.
  fake.inject("/api/v5/public/instruments",
              {400, R"({"code":"1010","msg":"blocked"})", {}, -1, 1, ""});
  EXPECT_EQ(api.symbols().size(), 3u);
  fake.inject("/api/v5/public/instruments",
              {400, R"({"code":"51000","msg":"bad"})", {}, -1, 1, ""});
  EXPECT_THAT(expect_error([&] { api.symbols(); }), HasSubstr("OKX HTTP 400"));
  // Two requests for the blocked call (refused, then answered by the next attempt) plus one for
  // the call refused with 51000, which was not repeated.
  EXPECT_EQ(count("/api/v5/public/instruments"), 3u);
}

// A repeated order could fill twice, so an answer that does not tell whether the order was taken
// raises ExchangeOutcomeUnknownError and nothing is sent again. A 503, an unreadable body with
// status 200 and a timeout all count as such answers.
TEST_F(OkxTest, OrdersAreNeverRetriedAndATimeoutLeavesTheOutcomeUnknown) {
  api.validate_credentials();
  fake.inject("/api/v5/trade/order", {503, "busy", {}, -1, 1, ""});
  EXPECT_THROW(api.place(market_order("buy", "1")), ExchangeOutcomeUnknownError);
  EXPECT_EQ(count("/api/v5/trade/order"), 1u);
  fake.inject("/api/v5/trade/order", {200, "not json", {}, -1, 1, ""});
  EXPECT_THROW(api.place(market_order("buy", "1")), ExchangeOutcomeUnknownError);
  // The hook stays in place for both calls below. It lets GETs through, so any reads they make
  // still work and the timeout hits the sending of the order or the cancel itself.
  faulty->set_hook([](const fd::HttpRequest& r) {
    if (r.method == "POST")
      throw fd::ConnectionError(fd::ConnectionError::Kind::Timeout, "timed out");
  });
  EXPECT_THROW(api.place(market_order("buy", "1")), ExchangeOutcomeUnknownError);
  EXPECT_THROW(api.cancel(kInst, "1"), ExchangeOutcomeUnknownError);
}

TEST_F(OkxTest, MalformedBodiesAreReported) {
  // The fault covers one answer, so a second attempt would have returned a good price. That the
  // call fails shows that a broken body ends it at once.
  fake.inject("/api/v5/market/ticker", {200, "<html>", {}, -1, 1, ""});
  EXPECT_THAT(expect_error([&] { api.quote(kInst); }), HasSubstr("OKX响应格式错误"));
  EXPECT_EQ(count("/api/v5/market/ticker"), 1u);  // not retried
  // This is valid JSON but an array where an object is required, which has its own message.
  fake.inject("/api/v5/market/ticker", {200, "[1,2]", {}, -1, 1, ""});
  EXPECT_EQ(expect_error([&] { api.book_quote(kInst); }),
            "OKX response is empty or not JSON object");
}

// A position read has three ages: up to 2 s it is served without asking, after that the venue is
// asked, and if that fails the old rows may still stand in for a while. At 20 s they do; at 31 s
// the network error comes through instead.
TEST_F(OkxTest, FreshAndStaleCacheLimitsOfPositions) {
  api.place(market_order("buy", "2"));
  ASSERT_EQ(api.positions(kInst).size(), 1u);
  std::size_t reads = count("/api/v5/account/positions");
  clock.advance(2.0);  // the limit itself is still fresh
  api.positions(kInst);
  EXPECT_EQ(count("/api/v5/account/positions"), reads);

  // Only the positions path is cut off, so a failure below can come from nothing else.
  faulty->set_hook([](const fd::HttpRequest& r) {
    if (r.url.find("/account/positions") != std::string::npos)
      throw fd::ConnectionError(fd::ConnectionError::Kind::Refused, "refused");
  });
  clock.advance(18.0);  // 20 s after the good read
  EXPECT_EQ(api.positions(kInst)[0]["pos"], "2");
  clock.advance(11.0);  // 31 s
  EXPECT_THAT(expect_error([&] { api.positions(kInst); }),
              HasSubstr("OKX网络连接失败（已尝试官方线路 3/3）"));
}

// An order changes balance, positions and the order book view, so those must be read again; the
// last price is not made stale by it. The last price and the bid/ask come from the same ticker
// path but are cached apart, which the ticker count shows.
TEST_F(OkxTest, PlaceAndCancelDropTradeCachesButKeepTheLastPrice) {
  api.balance();
  api.positions(kInst);
  api.quote(kInst);
  api.book_quote(kInst);
  // Saved and compared later, since the two price calls above share this path and the test is
  // about the change, not the total.
  std::size_t tickers = count("/api/v5/market/ticker");
  api.place(market_order("buy", "1"));
  api.balance();
  api.positions(kInst);
  api.quote(kInst);
  EXPECT_EQ(count("/api/v5/account/balance"), 2u);
  EXPECT_EQ(count("/api/v5/account/positions"), 2u);
  EXPECT_EQ(count("/api/v5/market/ticker"), tickers);  // last: kept
  api.book_quote(kInst);
  EXPECT_EQ(count("/api/v5/market/ticker"), tickers + 1);  // quote: dropped
}

TEST_F(OkxTest, BalanceReadsTheDetailOfTheCurrency) {
  // The currency is matched in upper case, whatever case the caller uses.
  Balance b = api.balance("usdt");
  EXPECT_EQ(b.currency, "USDT");
  EXPECT_EQ(b.equity, Decimal::from_string("1005.5"));
  EXPECT_EQ(b.balance, Decimal::from_string("1000"));
  EXPECT_EQ(b.available, Decimal::from_string("800.25"));
  EXPECT_EQ(b.unrealized, Decimal::from_string("5.5"));
  // A currency absent from the account details gives zero amounts and not an error.
  EXPECT_TRUE(api.balance("BTC").equity.is_zero());
}

TEST_F(OkxTest, RefusedOrderShowsTheRowCodeAndMessage) {
  Json order = market_order("sell", "1");
  // A reduce-only sell with no position to reduce makes the venue itself refuse, so this text
  // comes from a real refusal and not an injected one.
  order["reduceOnly"] = true;
  std::string text = expect_error([&] { api.place(order); });
  EXPECT_THAT(text,
              HasSubstr("OKX下单失败 51169: Order failed because you don't have any positions"));

  // The outer code "0" says the request was accepted, while the row's own code says the order was
  // not. The row decides, and an empty message is replaced by a general one.
  fake.inject("/api/v5/trade/order",
              {200,
               R"({"code":"0","msg":"","data":[{"ordId":"","sCode":"51008","sMsg":""}]})",
               {},
               -1,
               1,
               ""});
  EXPECT_EQ(expect_error([&] { api.place(market_order("buy", "1")); }),
            "OKX下单失败 51008: 未知错误");
  // An empty result list cannot confirm an order, so it is an error too, even though the outer
  // code reports success.
  fake.inject("/api/v5/trade/order", {200, R"({"code":"0","msg":"","data":[]})", {}, -1, 1, ""});
  EXPECT_EQ(expect_error([&] { api.place(market_order("buy", "1")); }), "OKX下单响应缺少订单结果");
}

TEST_F(OkxTest, RefusalsCarryTheVenueCodeAndStatusAndNeverEchoSecrets) {
  // A venue (or a proxy in front of it) that echoes the credentials in sMsg.
  const std::string echo = std::string("key ") + kKey + " pass " + kPass + " secret " + kSecret;
  // The row's refusal must be reported the same way whether the outer code says success or
  // failure.
  for (const char* code : {"0", "1"}) {
    fake.inject("/api/v5/trade/order",
                {200,
                 Json({{"code", code},
                       {"msg", ""},
                       {"data", Json::array({{{"sCode", "51000"}, {"sMsg", echo}}})}})
                     .dump(),
                 {},
                 -1,
                 1,
                 ""});
    try {
      api.place(market_order("buy", "1"));
      ADD_FAILURE() << "no refusal";
    } catch (const ExchangeAPIError& e) {
      const std::string text = e.what();
      EXPECT_TRUE(text.starts_with("OKX下单失败 51000: key *** pass *** secret ***")) << text;
      // Checked one by one besides the masked text above, so that a credential further along in
      // the message is caught as well.
      for (const char* secret : {kKey, kPass, kSecret})
        EXPECT_THAT(text, Not(HasSubstr(secret))) << code;
      // Callers get the row's code 51000, not the outer "0" or "1", along with the HTTP status of
      // the answer.
      EXPECT_EQ(e.venue_code(), "51000");
      EXPECT_EQ(e.http_status(), 200);
    }
  }
  // Three faults cover all three attempts of a GET; with fewer, a retry would succeed. The error
  // that remains carries the status and venue code of the failed answers.
  fake.inject("/api/v5/market/ticker", {503, R"({"code":"50001","msg":"busy"})", {}, -1, 3, ""});
  try {
    api.quote(kInst);
    ADD_FAILURE() << "no error";
  } catch (const ExchangeAPIError& e) {
    EXPECT_EQ(e.http_status(), 503);
    EXPECT_EQ(e.venue_code(), "50001");
  }
}

TEST_F(OkxTest, CandlesThatDoNotRiseAfterTheReversalAreRefused) {
  // Oldest first instead of newest first: reversed, the last bar would be the
  // oldest and the market would look fresher or staler than it is.
  const long long t = static_cast<long long>(clock.now()) / 60 * 60 * 1000;
  auto row = [](long long ms) {
    return Json::array({std::to_string(ms), "1", "2", "0.5", "1.5", "10", "1", "15", "1"});
  };
  const Json wrong_order = Json::array({row(t - 600000), row(t - 60000), row(t)});
  const Json repeated = Json::array({row(t), row(t)});
  // The client reverses the venue's newest-first rows and then needs strictly rising times. The
  // first list falls once it is reversed; the second has the same time twice, which does not rise
  // either.
  for (const Json& data : {wrong_order, repeated}) {
    fake.inject("/api/v5/market/candles",
                {200, Json({{"code", "0"}, {"msg", ""}, {"data", data}}).dump(), {}, -1, 1, ""});
    EXPECT_EQ(expect_error([&] { api.market(kInst); }), "OKX 1m K线时间顺序或重复数据异常");
  }
}

TEST_F(OkxTest, APriceThatCannotBeSentIsRefusedBeforeAnyRequest) {
  // A row with just the algo id and the mark for protection orders is enough to reach the price
  // check.
  const Json stop = {{"algoId", "77"}, {"_algo", true}};
  EXPECT_THAT(expect_error([&] {
                // The number parses as a decimal but is refused as an order price. The zero count
                // below shows that the check comes before sending.
                api.amend_protection(kInst, stop, "MOVE_STOP", Decimal::from_string("1E+20"));
              }),
              HasSubstr("OKX保护单价格无效"));
  EXPECT_EQ(count("/api/v5/trade/amend-algos"), 0u);
  EXPECT_THAT(expect_error([&] {
                // An absurd exponent in the position row must stop the close before an order is
                // built from it.
                api.close_market(kInst, {{"pos", "1E+999999"}});
              }),
              HasSubstr("OKX持仓数量字段无效"));
  EXPECT_EQ(count("/api/v5/trade/order"), 0u);
}

// Follows one trade from resting entry to stop: the limit buy at 49500 rests under the price of
// 50000, fills at 49400, and its attached protection turns into an algo order, which is then
// moved, amended again and triggered.
TEST_F(OkxTest, LimitEntryWithAttachedProtectionFillsAndIsReadBackWithItsAlgoOrder) {
  Json order = {{"instId", kInst},
                {"tdMode", "cross"},
                {"side", "buy"},
                {"ordType", "limit"},
                {"px", "49500"},
                {"sz", "3"},
                {"clOrdId", "qvt_entry"},
                {"attachAlgoOrds", Json::array({{{"attachAlgoClOrdId", "qvtp1"},
                                                 {"tpTriggerPx", "52000"},
                                                 {"tpOrdPx", "-1"},
                                                 {"slTriggerPx", "48000"},
                                                 {"slOrdPx", "-1"}}})}};
  Json row = api.place(order);
  EXPECT_FALSE(row["ordId"].get<std::string>().empty());
  Json open = api.orders(kInst);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["clOrdId"], "qvt_entry");

  fake.set_price(kInst, "49400");
  EXPECT_EQ(fake.position_size(kInst), "3");
  // Lets the cached order list grow old. Otherwise the list read before the fill could be served,
  // still showing the entry.
  clock.advance(6.1);
  Json after = api.orders(kInst);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["_algo"], true);
  // The row has both a stop and a target price; the stop decides the type.
  EXPECT_EQ(after[0]["type"], "STOP_MARKET");
  // The algo id is copied to orderId, so callers can treat ordinary and protection orders alike.
  EXPECT_EQ(after[0]["orderId"], after[0]["algoId"]);
  EXPECT_TRUE(is_quorvantis_order(after[0]));

  Json amended =
      api.amend_protection(kInst, after[0], "MOVE_STOP", Decimal::from_string("49000.50"));
  // The trailing zero is kept: the price is sent and returned with the digits it was given, not
  // shortened to 49000.5.
  EXPECT_EQ(amended["new_price"], "49000.50");
  EXPECT_EQ(amended["action"], "MOVE_STOP");
  EXPECT_EQ(fake.requests("/api/v5/trade/amend-algos").back().body,
            R"([{"instId":"BTC-USDT-SWAP","algoId":")" + after[0]["algoId"].get<std::string>() +
                R"(","newSlTriggerPx":"49000.50","newSlOrdPx":"-1"}])");
  EXPECT_EQ(fake.algo_orders(kInst)[0]["slTriggerPx"], "49000.50");
  // The list read before the amend is not served after it.
  EXPECT_EQ(api.orders(kInst)[0]["slTriggerPx"], "49000.50");
  // The row is older than the first amend but still works, because the algo id identifies the
  // order. A target move leaves the stop at 49000.50.
  api.amend_protection(kInst, after[0], "MOVE_TP", Decimal::from_string("53000"));
  EXPECT_EQ(fake.algo_orders(kInst)[0]["tpTriggerPx"], "53000");
  EXPECT_THAT(
      expect_error([&] { api.amend_protection(kInst, Json::object(), "MOVE_STOP", Decimal(1)); }),
      HasSubstr("OKX保护单缺少Algo ID"));

  // 48999 lies below the moved stop of 49000.50 but above the first one at 48000, so the fill
  // proves that the move took effect at the venue.
  fake.set_price(kInst, "48999");  // the moved stop fires
  EXPECT_EQ(fake.position_size(kInst), "0");
  Json fills = api.trade_history(kInst, -1);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0]["fillPx"], "48999");  // OKX lists the newest first
  // A negative start means from the beginning and is sent as 0.
  EXPECT_EQ(fake.requests("/api/v5/trade/fills-history").back().field("begin"), "0");
}

TEST_F(OkxTest, CancelChoosesTheAlgoOrTheOrdinaryEndpoint) {
  fake.add_algo_order({{"instId", kInst},
                       {"algoId", "777"},
                       {"ordType", "conditional"},
                       {"side", "sell"},
                       {"posSide", "net"},
                       {"sz", "1"},
                       {"slTriggerPx", "-1"},
                       {"tpTriggerPx", "60000"},
                       {"algoClOrdId", "manual1"}});
  Json rows = api.orders(kInst);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["type"], "TAKE_PROFIT");
  EXPECT_FALSE(is_quorvantis_order(rows[0]));
  // The id alone is given; the client has to find out that it belongs to a protection order and
  // use that endpoint.
  api.cancel(kInst, "777");
  auto sent = fake.requests("/api/v5/trade/cancel-algos");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"([{"instId":"BTC-USDT-SWAP","algoId":"777"}])");
  EXPECT_TRUE(fake.algo_orders(kInst).empty());

  Json placed = api.place({{"instId", kInst},
                           {"tdMode", "cross"},
                           {"side", "buy"},
                           {"ordType", "limit"},
                           {"px", "40000"},
                           {"sz", "1"}});
  api.cancel(kInst, placed["ordId"]);
  EXPECT_EQ(fake.requests("/api/v5/trade/cancel-order").size(), 1u);
  EXPECT_TRUE(fake.pending_orders(kInst).empty());
  // An id that matches no order still produces the venue's refusal, which is passed on with its
  // code.
  std::string text = expect_error([&] { api.cancel(kInst, "123"); });
  EXPECT_THAT(text, HasSubstr("51400"));
}

// Protection orders are asked for one kind at a time. If one kind fails, its rows are taken from
// the last good list, while the fresh kinds are used as they are; an id present in both appears
// once.
TEST_F(OkxTest, AFailingAlgoKindIsAnsweredFromTheCachedRowsEachIdOnce) {
  fake.add_algo_order({{"instId", kInst},
                       {"algoId", "10"},
                       {"ordType", "conditional"},
                       {"side", "sell"},
                       {"slTriggerPx", "45000"},
                       {"sz", "1"},
                       {"posSide", "net"}});
  fake.add_algo_order({{"instId", kInst},
                       {"algoId", "20"},
                       {"ordType", "trigger"},
                       {"side", "sell"},
                       {"slTriggerPx", ""},
                       {"sz", "1"},
                       {"posSide", "net"}});
  api.place({{"instId", kInst},
             {"tdMode", "cross"},
             {"side", "buy"},
             {"ordType", "limit"},
             {"px", "40000"},
             {"sz", "1"}});
  ASSERT_EQ(api.orders(kInst).size(), 3u);
  // Makes the list old enough to be read again, yet recent enough to fill in for the failing kind.
  clock.advance(6.5);
  // Three faults use up the attempts for the first kind asked; the next kind then gets a real
  // answer.
  fake.inject("/api/v5/trade/orders-algo-pending",
              {500, "", {}, -1, 3, ""});  // "conditional" fails
  Json rows = api.orders(kInst);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["ordType"], "limit");
  EXPECT_EQ(rows[1]["algoId"], "20");  // fresh "trigger" row, its cached copy merged into it
  EXPECT_EQ(rows[1]["type"], "TAKE_PROFIT");
  EXPECT_EQ(rows[2]["algoId"], "10");  // the cached "conditional" row
  EXPECT_EQ(rows[2]["type"], "STOP_MARKET");

  // A client without an earlier list has nothing to fall back on. It must fail, because a short
  // list would look as if the protection did not exist.
  OKXSwapAPI cold(kKey, kSecret, kPass, false,
                  {clock, qv::testing::make_test_http_client(), fake.base_urls()});
  fake.inject("/api/v5/trade/orders-algo-pending", {500, "", {}, -1, 3, ""});
  EXPECT_THAT(expect_error([&] { cold.orders(kInst); }), HasSubstr("策略保护单暂时无法查询"));
}

TEST_F(OkxTest, ANewOrderListedLateIsSeenOnceTheVenueShowsIt) {
  fake.delay_new_order_listing(1);
  api.place({{"instId", kInst},
             {"tdMode", "cross"},
             {"side", "sell"},
             {"ordType", "limit"},
             {"px", "60000"},
             {"sz", "1"}});
  // The venue leaves the new order out of one listing, so an empty list right after placing does
  // not prove that the order is missing.
  EXPECT_TRUE(api.orders(kInst).empty());
  // Carries the empty list past its fresh period, so that the next call asks the venue.
  clock.advance(6.1);
  EXPECT_EQ(api.orders(kInst).size(), 1u);
}

// The fill history and the position list lag apart: each is what ownership is
// read from, and a fill the history does not list yet must stay unlisted
// while the position already shows it.
TEST_F(OkxTest, AFillListedLateShowsInTheFillHistoryAfterItsReadsApartFromThePositions) {
  api.place(market_order("buy", "2"));
  // The next fill stays out of two history reads that would otherwise show it; the third shows it.
  // The position moves from 2 to 3 at once.
  fake.lag_fill_history(2);
  Json late = market_order("buy", "1");
  late["clOrdId"] = "qvt2";
  api.place(late);
  EXPECT_EQ(api.positions(kInst)[0]["pos"], "3");
  // A listing that begins after the fill would not show it: no read counted.
  EXPECT_TRUE(api.trade_history(kInst, fake.server_ms() + 1000).empty());
  for (int read = 0; read < 2; ++read)
    EXPECT_EQ(api.trade_history(kInst, -1).size(), 1u) << "read " << read;
  EXPECT_EQ(api.trade_history(kInst, -1).size(), 2u);
  // The venue's own record has both fills, so the short history was a matter of listing and not of
  // a lost trade.
  EXPECT_EQ(fake.fills().size(), 2u);

  fake.lag_fill_history(0);
  // Now the lag is the other way round: the history has the third fill while the position still
  // says 3 and not 4.
  fake.lag_position_listing(1);
  Json third = market_order("buy", "1");
  third["clOrdId"] = "qvt3";
  api.place(third);
  EXPECT_EQ(api.trade_history(kInst, -1).size(), 3u);
  EXPECT_EQ(api.positions(kInst)[0]["pos"], "3");
}

// A busy account lists more fills than one page holds (the newest 100): the
// history reads on to the oldest since the start asked for, each fill once.
TEST_F(OkxTest, TheFillHistoryReadsEveryPageSinceItsStart) {
  // 230 fills need three pages of 100, 100 and 30. Buys and sells alternate, so the position stays
  // at 0 or 1 while the history grows.
  for (int i = 0; i < 230; ++i) {
    Json order = market_order(i % 2 ? "sell" : "buy", "1");
    order["clOrdId"] = "qvpage" + std::to_string(i);
    api.place(order);
  }
  const Json fills = api.trade_history(kInst, -1);
  ASSERT_EQ(fills.size(), 230u);
  std::set<std::string> ids;
  for (const Json& f : fills) ids.insert(fd::to_text(f["tradeId"]));
  // As many distinct trade ids as rows: no fill is repeated where two pages meet.
  EXPECT_EQ(ids.size(), 230u);
  EXPECT_EQ(fd::to_text(fills.back()["clOrdId"]), "qvpage0");  // the oldest is there
}

TEST_F(OkxTest, ALimitOrderFillsInPartsAndItsAttachedProtectionComesWhenItIsDone) {
  // Each price update that reaches the limit fills one part: 1, then 2, then whatever is left. For
  // an order of 5 that gives totals of 1, 3 and 5.
  fake.fill_limit_in_parts({"1", "2"});
  auto limit_buy = [&](const std::string& client_id) {
    return api.place({{"instId", kInst}, {"tdMode", "cross"}, {"side", "buy"},
                      {"ordType", "limit"}, {"px", "49500"}, {"sz", "5"}, {"clOrdId", client_id},
                      {"attachAlgoOrds", Json::array({{{"attachAlgoClOrdId", client_id + "s"},
                                                       {"slTriggerPx", "40000"},
                                                       {"slOrdPx", "-1"}}})}});
  };
  limit_buy("qvtpart1");
  struct Step {
    const char* price;
    const char* filled;
    const char* state;
  };
  const Step steps[] = {{"49400", "1", "partially_filled"},
                        {"49450", "3", "partially_filled"},
                        {"49400", "5", "filled"}};
  for (const Step& step : steps) {
    fake.set_price(kInst, step.price);
    Json order = api.find_order(kInst, "qvtpart1");
    EXPECT_EQ(order["accFillSz"], step.filled) << step.price;
    EXPECT_EQ(order["state"], step.state) << step.price;
    EXPECT_EQ(fake.position_size(kInst), step.filled) << step.price;
    const bool done = std::string(step.state) == "filled";
    EXPECT_EQ(fake.pending_orders(kInst).size(), done ? 0u : 1u) << step.price;
    // Asserted and not just expected, because the first algo row is indexed after the loop.
    ASSERT_EQ(fake.algo_orders(kInst).size(), done ? 1u : 0u) << step.price;
  }
  EXPECT_EQ(fake.algo_orders(kInst)[0]["sz"], "5");
  Json fills = api.trade_history(kInst, -1);
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(fills[2]["fillSz"], "1");  // the first part, listed last (newest first)

  // A partly filled entry cancelled: its protection covers what it filled.
  fake.set_price(kInst, "50000");
  Json second = limit_buy("qvtpart2");
  fake.set_price(kInst, "49400");
  api.cancel(kInst, second["ordId"]);
  Json cancelled = api.find_order(kInst, "qvtpart2");
  EXPECT_EQ(cancelled["state"], "canceled");
  EXPECT_EQ(cancelled["accFillSz"], "1");
  // 5 from the first order and 1 from the second. The second stop is for 1, the part filled before
  // the cancel, and not for the 5 ordered.
  EXPECT_EQ(fake.position_size(kInst), "6");
  ASSERT_EQ(fake.algo_orders(kInst).size(), 2u);
  EXPECT_EQ(fake.algo_orders(kInst)[1]["algoClOrdId"], "qvtpart2s");
  EXPECT_EQ(fake.algo_orders(kInst)[1]["sz"], "1");
}

// In net mode a stop or target only reduces: fired, it closes at most the
// position on its exit side, and with nothing there it is cancelled.
TEST_F(OkxTest, ANetModeProtectionOrderOnlyReducesThePosition) {
  struct Case {
    const char* name;
    const char* user_sells;  // by hand, after our stop of 2 rests beside our long of 2
    const char* state;
    const char* position;  // after the stop's price is reached
  };
  // The long is 2 and the stop sells 2. After selling 1 by hand it closes the remaining 1 and not
  // 2, so the position ends at 0. After selling 3 the position is -1, and a sell would enlarge it,
  // so the stop is cancelled.
  const Case cases[] = {
      {"position whole", "", "effective", "0"},
      {"position reduced by hand", "1", "effective", "0"},
      {"position closed by hand", "2", "canceled", "0"},
      {"position turned short by hand", "3", "canceled", "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own clock and venue, so orders and positions from one case do not reach
    // the next.
    fd::ManualClock case_clock;
    FakeOkx venue(kKey, kSecret, kPass, case_clock);
    venue.place_user_order(kInst, "buy", "market", "2");
    venue.add_algo_order({{"instId", kInst},
                          {"ordType", "conditional"},
                          {"side", "sell"},
                          {"posSide", "net"},
                          {"sz", "2"},
                          {"tdMode", "cross"},
                          {"slTriggerPx", "49000"},
                          {"tpTriggerPx", ""},
                          {"algoClOrdId", "qvtstop1"}});
    // An empty string means no sale by hand.
    if (*c.user_sells) venue.place_user_order(kInst, "sell", "market", c.user_sells);
    venue.set_price(kInst, "48900");
    EXPECT_EQ(venue.position_size(kInst), c.position);
    EXPECT_EQ(venue.all_algo_orders().back()["state"], c.state);
    EXPECT_TRUE(venue.algo_orders(kInst).empty());
  }
}

TEST_F(OkxTest, CloseMarketFollowsThePositionMode) {
  api.place(market_order("sell", "3"));
  // Goes past the 2 s for which positions are served from the cache.
  clock.advance(2.1);
  Json net = api.positions(kInst)[0];
  EXPECT_EQ(net["pos"], "-3");
  // The sign of pos gives the direction and its absolute value the size: -3 becomes a buy of 3. In
  // net mode reduceOnly keeps the close from opening a position the other way.
  api.close_market(kInst, net);
  Json sent = fd::parse_json(fake.requests("/api/v5/trade/order").back().body);
  EXPECT_EQ(
      sent,
      Json::parse(
          R"({"instId":"BTC-USDT-SWAP","tdMode":"cross","side":"buy","posSide":"net","ordType":"market","sz":"3","reduceOnly":true})"));
  EXPECT_EQ(fake.position_size(kInst), "0");

  fake.set_position_mode("long_short_mode");
  Json order = market_order("buy", "2");
  order["posSide"] = "long";
  api.place(order);
  clock.advance(2.1);
  Json long_row = api.positions(kInst)[0];
  api.close_market(kInst, long_row);
  sent = fd::parse_json(fake.requests("/api/v5/trade/order").back().body);
  EXPECT_EQ(sent["side"], "sell");
  EXPECT_EQ(sent["posSide"], "long");
  // In long/short mode the position side already says that this sell closes the long, so
  // reduceOnly is left out.
  EXPECT_FALSE(sent.contains("reduceOnly"));
  EXPECT_EQ(fake.position_size(kInst, "long"), "0");
}

TEST_F(OkxTest, SymbolsRulesAndSettlementCurrency) {
  EXPECT_EQ(api.symbols(),
            (std::vector<std::string>{"BTC-USDT-SWAP", "ETH-USD-SWAP", "ETH-USDT-SWAP"}));
  Json rules = api.rules("ETH-USDT-SWAP");
  EXPECT_EQ(rules["tick_size"], "0.1");
  EXPECT_EQ(rules["lot_size"], "0.01");
  EXPECT_EQ(rules["min_size"], "0.01");
  EXPECT_EQ(rules["contract_value"], "0.1");
  // The contract is quoted in USD but settles in the coin, so the currency cannot be taken from
  // the middle of the name.
  EXPECT_EQ(api.settlement_currency("ETH-USD-SWAP"), "ETH");
  EXPECT_THAT(expect_error([&] { api.rules("NOPE-USDT-SWAP"); }), HasSubstr("OKX 51001"));
}

TEST_F(OkxTest, MarketReadsEveryBarOldestFirst) {
  Json m = api.market(kInst);
  EXPECT_EQ(m["source"], "OKX Swap");
  const std::pair<const char*, std::size_t> sizes[] = {{"m1", 240}, {"m5", 180}, {"m15", 160},
                                                       {"h1", 120}, {"h4", 90},  {"d1", 45}};
  for (const auto& [key, size] : sizes) EXPECT_EQ(m["timeframes"][key].size(), size) << key;
  const Json& m1 = m["timeframes"]["m1"];
  EXPECT_LT(m1[0]["time"].get<long long>(), m1.back()["time"].get<long long>());
  // The newest bar is still forming and is marked so; older ones are final.
  EXPECT_EQ(m1.back()["confirmed"], false);
  EXPECT_EQ(m1[0]["confirmed"], true);
  EXPECT_DOUBLE_EQ(m["bid"].get<double>(), 50000.0);
  EXPECT_DOUBLE_EQ(m["ask"].get<double>(), 50000.1);
  // The timeframes are requested in the order of the table above, so the fourth request is the
  // hourly one, spelled "1H" for the venue.
  EXPECT_EQ(fake.requests("/api/v5/market/candles")[3].field("bar"), "1H");

  // One fault hits the first timeframe asked, which is why the message names 1m.
  fake.inject("/api/v5/market/candles", {200, R"({"code":"0","msg":"","data":[]})", {}, -1, 1, ""});
  EXPECT_EQ(expect_error([&] { api.market(kInst); }), "OKX 1m K线为空");
}

// The same venue through the program's own libcurl client.
TEST_F(OkxDemoTest, TheProgramsHttpClientSpeaksToTheVenue) {
  // With a proxy set in the environment, libcurl would send these requests to it and not to the
  // fake venue.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  OKXSwapAPI real(kKey, kSecret, kPass, true, {clock, fd::make_http_client(), fake.base_urls()});
  EXPECT_EQ(real.validate_credentials()["position_mode"], "net_mode");
  Json row = real.place({{"instId", kInst},
                         {"tdMode", "cross"},
                         {"side", "buy"},
                         {"ordType", "limit"},
                         {"px", "40000"},
                         {"sz", "1"},
                         {"clOrdId", "qvt中"}});
  Json open = real.orders(kInst);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["clOrdId"], "qvt中");  // ASCII-escaped in the body, signed as sent
  real.cancel(kInst, row["ordId"]);
  EXPECT_TRUE(fake.pending_orders(kInst).empty());
}

}  // namespace
}  // namespace qv::venues

namespace qv::venues {
namespace {

// A read that reached the venue before our order and is answered after it
// shows the book from before the order: it must not be served from the cache
// once the order has been placed (a ladder would place a second take profit).
TEST_F(OkxTest, AReadAnsweredAfterOurOrderIsNotServedFromTheCache) {
  // A path to hold, the read that uses it, and an order placed while that read is in flight and
  // which changes its answer.
  struct Case {
    const char* path;
    std::function<Json()> read;
    Json order;
  };
  const Case cases[] = {
      {"/api/v5/trade/orders-pending", [&] { return api.orders(kInst); },
       Json{{"instId", kInst},
            {"tdMode", "cross"},
            {"side", "sell"},
            {"ordType", "limit"},
            {"px", "60000"},
            {"sz", "1"},
            {"reduceOnly", true},
            {"clOrdId", "qvtp2"}}},
      {"/api/v5/account/positions", [&] { return api.positions(kInst); },
       market_order("buy", "1")},
  };
  api.place(market_order("buy", "2"));  // the position the take profit reduces
  for (const Case& c : cases) {
    clock.advance(10);  // nothing cached is fresh
    // The read is held at the venue while the order is placed and is answered afterwards, so its
    // rows are older than the order although they arrive later.
    const Json early = qv::testing::read_held_across(fake, c.path, c.read, [&] { api.place(c.order); });
    const std::size_t reads = count(c.path);
    const Json now = c.read();
    // Placing the order drops the cache, but the late answer could fill it again with old rows.
    // One more request shows that the client did not keep it as fresh.
    EXPECT_EQ(count(c.path), reads + 1) << c.path << ": read again, not cached";
    EXPECT_NE(now, early) << c.path << ": the book after the order";
  }
  EXPECT_EQ(api.orders(kInst).size(), 1u);
  EXPECT_EQ(api.positions(kInst)[0]["pos"], "3");
}

// A venue (or a proxy in front of it) that echoes a credential into a field:
// the parse message quotes the field cut to 40 characters, and a client made
// without the factory must still show neither the credential nor its head.
TEST_F(OkxTest, AnEchoedCredentialInAQuotedFieldNeverReachesTheErrorText) {
  // All three credentials are longer than 40 characters. Cutting the field before masking would
  // leave a piece that no longer equals the whole credential, and a search for the whole would
  // miss it.
  const std::string key = "3f9c2a7e-41b8-4d6f-9e02-7ac5d1b3f8e4-a6c90d2e7b";
  const std::string secret = "D47DC27AC4B362E795B5832E09C114CA91E319D89A2A";
  const std::string pass = "Ladder#Pass-2026-very-long-phrase-for-echo-tests";
  FakeOkx echo(key, secret, pass, clock);
  OKXSwapAPI raw(key, secret, pass, false,
                 {clock, qv::testing::make_test_http_client(), echo.base_urls()});
  auto answer = [](Json data) {
    return Json{{"code", "0"}, {"msg", ""}, {"data", std::move(data)}}.dump();
  };
  // Each case plants a value where the client expects a number, so parsing fails and the message
  // quotes the field.
  struct Case {
    const char* path;
    std::function<Json(const std::string&)> data;
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {"/api/v5/market/candles",
       [](const std::string& v) {
         return Json::array({Json::array({v, "1", "1", "1", "1", "1", "1", "1", "1"})});
       },
       [&] { raw.market(kInst); }, "OKX 1m K线字段无效："},
      {"/api/v5/account/balance",
       [](const std::string& v) {
         return Json::array({{{"details", Json::array({{{"ccy", "USDT"}, {"eq", v}}})}}});
       },
       [&] { raw.balance(); }, "OKX余额字段无效："},
      {"/api/v5/account/positions",
       [](const std::string& v) { return Json::array({{{"instId", kInst}, {"pos", v}}}); },
       [&] { raw.positions(kInst); }, "OKX持仓数量字段无效："},
      {"/api/v5/market/ticker",
       [](const std::string& v) { return Json::array({{{"bidPx", v}, {"askPx", "1"}}}); },
       [&] { raw.book_quote(kInst); }, "OKX盘口字段无效："},
  };
  for (const Case& c : cases) {
    for (const std::string& planted : {key, secret, pass}) {
      echo.inject(c.path, {200, answer(c.data(planted)), {}, -1, 1, "GET"});
      const std::string text = expect_error(c.call);
      // Removes any part of the fault that was not used, so that it cannot answer the next round
      // on the same path.
      echo.clear_faults(c.path);
      EXPECT_THAT(text, HasSubstr(c.message)) << c.path;
      EXPECT_THAT(text, HasSubstr("***")) << c.path;
      // The first 8 characters are searched for, and not the whole value, since a shortened
      // credential would pass a check for the full text.
      for (const std::string& hidden : {key, secret, pass})
        EXPECT_THAT(text, Not(HasSubstr(hidden.substr(0, 8)))) << c.path << ": " << text;
    }
  }
}

TEST_F(OkxTest, FindOrderLooksUpAnOrderByClientIdAndNullWhenUnknown) {
  api.place(market_order("buy", "1"));
  Json found = api.find_order(kInst, "qvt1");
  EXPECT_EQ(found["state"], "filled");
  EXPECT_EQ(found["clOrdId"], "qvt1");
  // Placing and looking up share one path, so the method is needed to pick out the lookup.
  EXPECT_EQ(fake.requests("/api/v5/trade/order", "GET").at(0).field("clOrdId"), "qvt1");
  // An unknown id gives null and not an error, so a caller can tell "no such order" from a failed
  // request. An empty id is refused, as it names no order.
  EXPECT_TRUE(api.find_order(kInst, "qvnothing").is_null());
  EXPECT_THAT(expect_error([&] { api.find_order(kInst, ""); }), HasSubstr("客户订单号为空"));
}

}  // namespace
}  // namespace qv::venues
