/*
 * Runs the Binance futures client against a fake venue with two hosts, and checks both what the
 * client returns and what the venue received. The fixture gives client and venue one manual clock,
 * so cache ages, clock syncs and rate-limit blocks pass when a test advances it or the client
 * waits on it, not in real time. Faults are injected per path to replace the venue's answers, or
 * thrown by a hook in the HTTP client before a request leaves. The venue's journal then shows how
 * many requests were sent, to which host and with which fields. Much of the checking rests on
 * those counts, so an extra request in a test can change its meaning.
 */
#include "venues/binance_futures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "support/fake_binance.h"
#include "support/httplib_client.h"

namespace qv::venues {
namespace {

namespace fd = qv::foundation;
using qv::testing::FakeBinance;
using qv::testing::Fault;
using ::testing::HasSubstr;
using ::testing::Not;

// Key and secret both start with "binanc", which the tests on blanked error texts rely on.
constexpr const char* kKey = "binanceKey123";
constexpr const char* kSecret = "binanceSecret456";

// Tests run on a new instance each, so venue state, caches and the clock start afresh. The client
// is given both venue addresses, which lets reads move from one to the other.
class BinanceTest : public ::testing::Test {
 protected:
  BinanceTest()
      : fake(kKey, kSecret, clock),
        faulty(
            std::make_shared<qv::testing::FaultyHttpClient>(qv::testing::make_test_http_client())),
        api(kKey, kSecret, false, {clock, faulty, fake.base_urls()}) {}

  // Returns the message for further checks. A call that throws nothing is recorded as a failure
  // and gives an empty text; an exception of another type is not caught here and fails the test by
  // itself.
  std::string expect_error(const std::function<void()>& call) {
    try {
      call();
    } catch (const ExchangeAPIError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no ExchangeAPIError";
    return {};
  }
  // Counts what reached the venue, so answers from the client's caches do not show up. Without a
  // method, requests of different methods to the path count together.
  std::size_t count(const std::string& path, const std::string& method = "") {
    return fake.requests(path, method).size();
  }
  // Quantities stay text so that "0.010" reaches the venue with its zeros. The client order id is
  // fixed; tests that must tell several orders apart replace it.
  Json market_order(const std::string& side, const std::string& qty) {
    return {{"symbol", "BTCUSDT"},
            {"side", side},
            {"type", "MARKET"},
            {"quantity", qty},
            {"newClientOrderId", "qvt_market_1"}};
  }

  // The order of these members matters: the venue is built with the clock, and the client with the
  // clock, the HTTP wrapper and the venue's addresses. They are destroyed in reverse, so the
  // client goes before the venue it talks to.
  fd::ManualClock clock;
  FakeBinance fake;
  std::shared_ptr<qv::testing::FaultyHttpClient> faulty;
  BinanceFuturesAPI api;
};

TEST_F(BinanceTest, SignedRequestsPassTheVenueCheckAndCarryTheKeyHeader) {
  Json result = api.validate_credentials();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["account_assets"], 1);
  EXPECT_EQ(result["endpoint"], fake.base_urls()[0]);
  EXPECT_EQ(result["position_mode"], "one_way");

  auto journal = fake.journal();
  // The time sync, the account and the position mode make three requests.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].path, "/fapi/v1/time");  // first signed request syncs the clock
  const auto& account = journal[1];
  EXPECT_EQ(account.path, "/fapi/v2/account");
  EXPECT_EQ(account.header("X-MBX-APIKEY"), kKey);
  EXPECT_EQ(account.header("User-Agent"), "Quorvantis/1.10.14-beta");
  EXPECT_EQ(account.field("recvWindow"), "5000");
  // Client and venue share a clock that has not moved, so the timestamp can be compared exactly.
  EXPECT_EQ(account.field("timestamp"), std::to_string(fake.server_ms()));
  std::string query = account.query;
  // The signature is the last field, and 11 is the length of "&signature=". What is signed is the
  // query exactly as sent up to that point; a field added or encoded again after signing would
  // break the match.
  std::string signature = query.substr(query.rfind("&signature=") + 11);
  EXPECT_EQ(signature, fd::hmac_sha256_hex(kSecret, query.substr(0, query.rfind("&signature="))));
}

TEST_F(BinanceTest, WrongSecretIsRefusedByTheVenueAndTheTextHidesKeyAndQuery) {
  // The venue checks signatures with kSecret, so this client's requests are well formed but
  // refused with -1022.
  BinanceFuturesAPI wrong(kKey, "otherSecret", false,
                          {clock, qv::testing::make_test_http_client(), fake.base_urls()});
  std::string text = expect_error([&] { wrong.positions("BTCUSDT"); });
  EXPECT_THAT(text, HasSubstr("Binance HTTP 400"));
  EXPECT_THAT(text, HasSubstr("-1022"));
  EXPECT_THAT(text, Not(HasSubstr(kKey)));
  EXPECT_THAT(text, Not(HasSubstr("signature=")));
}

TEST_F(BinanceTest, AnErrorBodyEchoingTheKeyIsBlanked) {
  // Blanked before the detail is cut at 1000 characters: a key across the cut
  // must not survive as its first characters either.
  const std::string secrets = std::string(kKey) + " " + kSecret;
  // With 994 characters in front, a cut at 1000 made before the blanking would leave the first six
  // characters of the key, and with 990 the first ten of the secret. Such a remainder no longer
  // matches the whole credential and would stay visible.
  const std::string bodies[] = {std::string("{\"msg\":\"bad key ") + kKey + "\"}",
                                std::string(994, 'x') + kKey, std::string(990, 'y') + kSecret};
  for (const std::string& body : bodies) {
    // The fields of a fault are status, body, headers, host, number of answers and method. Host -1
    // means either host and an empty method any method.
    fake.inject("/fapi/v1/premiumIndex", {400, body, {}, -1, 1, ""});
    std::string text = expect_error([&] { api.quote("BTCUSDT"); });
    EXPECT_THAT(text, HasSubstr("***"));
    // The comparison minds case, so the "Binance" that the message itself starts with does not
    // match the lower-case "binanc".
    EXPECT_THAT(text, Not(HasSubstr(std::string(kKey).substr(0, 6))))
        << text.substr(text.size() - 20);
    EXPECT_THAT(text, Not(HasSubstr(std::string(kSecret).substr(0, 6))));
  }
}

TEST_F(BinanceTest, VenueErrorsCarryTheVenueCodeAndTheHttpStatus) {
  // A 4xx answer with a JSON body gives the venue's code as text beside the HTTP status.
  fake.inject("/fapi/v1/premiumIndex",
              {400, R"({"code":-1121,"msg":"Invalid symbol."})", {}, -1, 1, ""});
  try {
    api.quote("BTCUSDT");
    ADD_FAILURE() << "no error";
  } catch (const ExchangeAPIError& e) {
    EXPECT_EQ(e.venue_code(), "-1121");
    EXPECT_EQ(e.http_status(), 400);
  }
  // A 5xx on an order gives the other error type, because the venue may have taken the order
  // before it failed. The body is empty, so there is no venue code, but the status is still
  // carried.
  fake.inject("/fapi/v1/order", {503, "", {}, -1, 1, "POST"});
  try {
    api.place(market_order("BUY", "0.010"));
    ADD_FAILURE() << "no error";
  } catch (const ExchangeOutcomeUnknownError& e) {
    EXPECT_EQ(e.venue_code(), "");
    EXPECT_EQ(e.http_status(), 503);
  }
}

TEST_F(BinanceTest, AnAbsurdPositionSizeIsRefusedAsAVenueError) {
  EXPECT_THAT(expect_error([&] {
                // Written out in plain digits this amount would have about a million of them, so
                // it has to be refused before a quantity is built from it. The count below shows
                // that no order went out.
                api.close_market("BTCUSDT", {{"positionAmt", "1E+999999"}});
              }),
              HasSubstr("Binance持仓字段无效"));
  EXPECT_EQ(count("/fapi/v1/order", "POST"), 0u);
}

TEST_F(BinanceTest, CredentialsAreCheckedBeforeAnyRequest) {
  struct Case {
    const char* key;
    const char* expected;
  };
  // A space inside the key, a full-width letter and a blank key each have a message of their own.
  for (const Case& c : {Case{"ab cd", "含空格或不可见字符"}, Case{"ａbc", "含中文、全角符号"},
                        Case{"  ", "不能为空"}}) {
    std::string text = expect_error([&] {
      // Building the client is enough to raise the error; no method is called on it.
      BinanceFuturesAPI(c.key, kSecret, false, {clock, faulty, fake.base_urls()});
    });
    EXPECT_THAT(text, HasSubstr(c.expected)) << c.key;
  }
  // A space and a line break at the end, as pasting leaves them, are accepted, unlike the space
  // inside the key above.
  EXPECT_NO_THROW(BinanceFuturesAPI(std::string(kKey) + " \n", kSecret, false,
                                    {clock, faulty, fake.base_urls()}));
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(BinanceTest, TradePermissionAndHedgeModeAreReported) {
  fake.set_hedge_mode(true);
  EXPECT_EQ(api.validate_credentials()["position_mode"], "hedge");
  // Two faults cover both tries of the read. The validation still succeeds and reports "one_way",
  // although the venue is in hedge mode at this point, so this value is also what a failed read
  // looks like.
  fake.inject("/fapi/v1/positionSide/dual", {500, "{}", {}, -1, 2, ""});
  EXPECT_EQ(api.validate_credentials()["position_mode"], "one_way");
  fake.set_can_trade(false);
  EXPECT_THAT(expect_error([&] { api.validate_credentials(); }), HasSubstr("没有合约交易权限"));
}

TEST_F(BinanceTest, TimeErrorResyncsTheClockAndResendsTheOrderOnce) {
  api.validate_credentials();
  // 20 s is far outside the 5000 ms of recvWindow, so the venue refuses the next signed request
  // for its timestamp.
  fake.set_skew_ms(20000);
  Json answer = api.place(market_order("BUY", "0.010"));
  EXPECT_EQ(answer["status"], "FILLED");
  // Two posts are the refused one and its resend, and two time reads are the first sync and the
  // one the refusal caused. The position of 0.010 further down shows that the order was carried
  // out once.
  EXPECT_EQ(count("/fapi/v1/order", "POST"), 2u);
  EXPECT_EQ(count("/fapi/v1/time"), 2u);
  EXPECT_EQ(api.offset_ms(), 20000);
  EXPECT_EQ(fake.position_amount("BTCUSDT"), "0.010");
}

TEST_F(BinanceTest, ClockIsSyncedAgainAfterFiveMinutes) {
  // The first signed request syncs the clock at second 0. The later calls come at 200 s and 301 s,
  // on either side of the 300 s limit, and are far enough apart that the balance cache does not
  // answer them.
  api.positions("BTCUSDT");
  clock.advance(200);
  api.balance();
  EXPECT_EQ(count("/fapi/v1/time"), 1u);
  clock.advance(101);
  api.balance();
  EXPECT_EQ(count("/fapi/v1/time"), 2u);
}

TEST_F(BinanceTest, GetMovesToTheAlternateHostAndStaysThere) {
  // Only host 0 is faulty, so the second try can succeed on host 1.
  fake.inject("/fapi/v1/premiumIndex", {503, "busy", {}, 0, 1, ""});
  double before = clock.monotonic();
  EXPECT_EQ(api.quote("BTCUSDT"), Decimal::from_string("50000"));
  // The pause between the two tries is taken on the manual clock, so it can be measured exactly
  // and costs the test no real time.
  EXPECT_DOUBLE_EQ(clock.monotonic() - before, 0.5);
  auto calls = fake.requests("/fapi/v1/premiumIndex");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].host, 0);
  EXPECT_EQ(calls[1].host, 1);
  EXPECT_EQ(api.base_url(), fake.base_urls()[1]);
  // The fault is used up and host 0 would answer again, yet the client keeps to the host that
  // worked last.
  api.quote("BTCUSDT");
  EXPECT_EQ(fake.requests("/fapi/v1/premiumIndex").back().host, 1);
}

TEST_F(BinanceTest, PostIsNeverRetriedAndAServerErrorLeavesTheOutcomeUnknown) {
  // The fault answers once. Had the client sent the order again, the second try would have
  // succeeded and no error would be seen.
  fake.inject("/fapi/v1/order", {503, "busy", {}, -1, 1, ""});
  try {
    api.place(market_order("BUY", "0.010"));
    FAIL() << "no error";
  } catch (const ExchangeOutcomeUnknownError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Binance HTTP 503"));
  }
  EXPECT_EQ(count("/fapi/v1/order"), 1u);
  // A status of 200 with a body that is not JSON is no confirmation, and the order may have been
  // accepted, so this outcome is unknown too.
  fake.inject("/fapi/v1/order", {200, "<html>", {}, -1, 1, ""});
  EXPECT_THROW(api.place(market_order("BUY", "0.010")), ExchangeOutcomeUnknownError);
  Json reduce = market_order("SELL", "0.010");
  // The faults answered in place of the venue, so neither order above was carried out. There is no
  // position to reduce, and the venue itself refuses with -2022.
  reduce["reduceOnly"] = "true";
  try {
    api.place(reduce);  // a refusal is known: nothing was placed
    // This handler stands first so that it catches an unknown outcome even where the type is also
    // an ExchangeAPIError.
    FAIL() << "no error";
  } catch (const ExchangeOutcomeUnknownError&) {
    FAIL() << "a 4xx refusal is not unknown";
  } catch (const ExchangeAPIError& e) {
    EXPECT_THAT(e.what(), HasSubstr("-2022"));
  }
}

TEST_F(BinanceTest, EmptyAndHtmlBodiesAreRetriedOnGetThenReported) {
  for (const char* body : {"", "  ", "<html>blocked</html>"}) {
    // Two faults per body, one for each try of a read.
    fake.inject("/fapi/v1/ticker/bookTicker", {200, body, {}, -1, 2, ""});
    std::string text = expect_error([&] { api.book_quote("BTCUSDT"); });
    EXPECT_THAT(text, HasSubstr("Binance返回了空内容或非JSON响应")) << body;
  }
  // Three bodies with two tries each make six requests. After that a single empty answer is
  // followed by a good one, and the caller sees no error.
  EXPECT_EQ(count("/fapi/v1/ticker/bookTicker"), 6u);
  fake.inject("/fapi/v1/ticker/bookTicker", {200, "", {}, -1, 1, ""});
  BookQuote q = api.book_quote("BTCUSDT");
  EXPECT_EQ(q.bid, Decimal::from_string("50000"));
  EXPECT_EQ(q.ask, Decimal::from_string("50000.1"));
}

TEST_F(BinanceTest, RateLimitBlocksReadsForTheClampedRetryAfterButNotOrders) {
  struct Case {
    const char* retry_after;  // nullptr: no header
    int blocked_seconds;
  };
  // The wait is kept between 10 and 120 s: "5" becomes 10 and "300" becomes 120. A missing header
  // and one that is not a whole number, such as "1.5", both give 30.
  for (const Case& c : {Case{"5", 10}, Case{"300", 120}, Case{nullptr, 30}, Case{"1.5", 30}}) {
    fd::HttpHeaders headers;
    if (c.retry_after) headers.emplace_back("Retry-After", c.retry_after);
    // One fault is enough: a 429 is reported at once and not tried on the other host, where the
    // read would have succeeded.
    fake.inject("/fapi/v1/premiumIndex", {429, "{\"code\":-1003}", headers, -1, 1, ""});
    EXPECT_THAT(expect_error([&] { api.quote("BTCUSDT"); }), HasSubstr("Binance HTTP 429"));
    std::size_t sent = fake.journal().size();
    EXPECT_THAT(expect_error([&] { api.quote("BTCUSDT"); }),
                HasSubstr(fmt::format("约{}秒后自动恢复", c.blocked_seconds)));
    EXPECT_EQ(fake.journal().size(), sent);  // refused without a request
    // Orders must get through while reads are blocked, otherwise a rate limit could keep a
    // position from being closed.
    EXPECT_NO_THROW(api.place(market_order("BUY", "0.001")));
    // For the first case this goes to 9 s of 10, with one second left in the message, and then to
    // 10.01 s, when reads work again. Ending on a good read also lets the next case start without
    // a block.
    clock.advance(c.blocked_seconds - 1);
    EXPECT_THAT(expect_error([&] { api.quote("BTCUSDT"); }), HasSubstr("约1秒后"));
    clock.advance(1.01);
    EXPECT_NO_THROW(api.quote("BTCUSDT"));
  }
}

TEST_F(BinanceTest, NetworkFailureOnOneHostFallsBackAndASingleHostTriesOnce) {
  // A stopped host fails at the connection, not with an HTTP status, and the read still moves on
  // to the other one.
  fake.stop_host(0);
  EXPECT_EQ(api.quote("BTCUSDT"), Decimal::from_string("50000"));

  // This client is given a single address, so there is nothing to fall back on and the message
  // counts 1/1.
  BinanceFuturesAPI testnet(kKey, kSecret, true,
                            {clock, qv::testing::make_test_http_client(), {fake.base_urls()[0]}});
  std::string text = expect_error([&] { testnet.quote("BTCUSDT"); });
  EXPECT_THAT(text, HasSubstr("Binance网络连接失败（已尝试官方线路 1/1）"));
}

TEST_F(BinanceTest, AnOrderThatTimesOutHasAnUnknownOutcome) {
  api.validate_credentials();
  // The hook lets reads through and fails posts. After a timeout the order may have reached the
  // venue, so the error has to say that the result is unknown and point to the client order id, by
  // which the order can be looked up.
  faulty->set_hook([](const fd::HttpRequest& r) {
    if (r.method == "POST")
      throw fd::ConnectionError(fd::ConnectionError::Kind::Timeout, "read timed out");
  });
  try {
    api.place(market_order("BUY", "0.010"));
    FAIL() << "no error";
  } catch (const ExchangeOutcomeUnknownError& e) {
    EXPECT_THAT(e.what(), HasSubstr("结果未知"));
    EXPECT_THAT(e.what(), HasSubstr("客户订单号"));
  }
  // With a refused connection the order cannot have arrived, so this must be an ordinary error;
  // calling it unknown would send the caller looking for an order that does not exist.
  faulty->set_hook([](const fd::HttpRequest& r) {
    if (r.method == "POST")
      throw fd::ConnectionError(fd::ConnectionError::Kind::Refused, "connection refused");
  });
  try {
    api.place(market_order("BUY", "0.010"));
    FAIL() << "no error";
  } catch (const ExchangeOutcomeUnknownError&) {
    FAIL() << "a refused connection sent nothing";
  } catch (const ExchangeAPIError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Binance网络连接失败"));
  }
}

TEST_F(BinanceTest, SymbolsRulesAndSettlementCurrency) {
  EXPECT_EQ(api.symbols(), (std::vector<std::string>{"BTCUSDC", "BTCUSDT", "ETHUSDT", "XAUUSDT"}));
  Json rules = api.rules("BTCUSDT");
  EXPECT_EQ(rules["raw"]["symbol"], "BTCUSDT");
  // The venue's list of filters is handed out as an object keyed by the filter's name.
  EXPECT_EQ(rules["filters"]["LOT_SIZE"]["stepSize"], "0.001");
  EXPECT_EQ(rules["filters"]["PRICE_FILTER"]["tickSize"], "0.10");
  EXPECT_EQ(rules["filters"].size(), 3u);
  EXPECT_EQ(api.settlement_currency("BTCUSDC"), "USDC");
  EXPECT_THAT(expect_error([&] { api.rules("NOPEUSDT"); }), HasSubstr("品种不可交易"));
  // Counted after the lookups above, so that whatever they read does not matter. The symbol data
  // is kept for about an hour: at 3500 s it still serves, at 3601 s it is read again.
  std::size_t info_reads = count("/fapi/v1/exchangeInfo");
  clock.advance(3500);
  api.rules("BTCUSDT");
  EXPECT_EQ(count("/fapi/v1/exchangeInfo"), info_reads);
  clock.advance(101);
  api.rules("BTCUSDT");
  EXPECT_EQ(count("/fapi/v1/exchangeInfo"), info_reads + 1);
}

TEST_F(BinanceTest, ResponseShapesAreGuarded) {
  // Each fault answers once and the error still comes through, so a JSON body of the wrong shape
  // is not retried, unlike an empty or HTML one.
  fake.inject("/fapi/v2/positionRisk", {200, "{\"a\":1}", {}, -1, 1, ""});
  EXPECT_EQ(expect_error([&] { api.positions("BTCUSDT"); }), "Binance持仓响应格式异常：应为数组");
  fake.inject("/fapi/v1/premiumIndex", {200, "[]", {}, -1, 1, ""});
  EXPECT_EQ(expect_error([&] { api.quote("BTCUSDT"); }), "Binance标记价格响应格式异常：应为对象");
  fake.inject("/fapi/v1/premiumIndex", {200, "{\"markPrice\":\"abc\"}", {}, -1, 1, ""});
  EXPECT_THAT(expect_error([&] { api.quote("BTCUSDT"); }), HasSubstr("Binance标记价格字段无效"));
}

TEST_F(BinanceTest, BalanceReadsTheCurrencyIgnoringCaseAndIsCachedThreeSeconds) {
  Balance b = api.balance("usdt");
  EXPECT_EQ(b.currency, "USDT");
  EXPECT_EQ(b.balance, Decimal::from_string("1000"));
  EXPECT_EQ(b.available, Decimal::from_string("900"));
  EXPECT_EQ(b.equity, Decimal::from_string("1000"));
  // A currency the account does not list gives zeros, not an error.
  Balance none = api.balance("BNB");
  EXPECT_TRUE(none.balance.is_zero());
  EXPECT_TRUE(none.equity.is_zero());
  EXPECT_TRUE(none.available.is_zero());
  std::size_t reads = count("/fapi/v2/balance");
  // 2.9 s after the read the cached balance still serves; the further 0.2 s makes 3.1 s and causes
  // one new read.
  clock.advance(2.9);
  api.balance("USDT");
  EXPECT_EQ(count("/fapi/v2/balance"), reads);
  clock.advance(0.2);
  api.balance("USDT");
  EXPECT_EQ(count("/fapi/v2/balance"), reads + 1);
}

TEST_F(BinanceTest, MarketOrderFillsAndPositionsTradesAndCloseReadBack) {
  EXPECT_TRUE(api.positions("BTCUSDT").empty());
  Json answer = api.place(market_order("SELL", "0.010"));
  EXPECT_EQ(answer["status"], "FILLED");
  EXPECT_EQ(answer["clientOrderId"], "qvt_market_1");
  // An order drops the cached read: the fill shows at once, not 1.5 s later.
  Json rows = api.positions("BTCUSDT");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["positionAmt"], "-0.010");

  // The short of 0.010 was sold at 50000, so buying it back at 49000 earns 1000 * 0.010 = 10, the
  // profit expected from the second trade below.
  fake.set_price("BTCUSDT", "49000.00");
  Json closed = api.close_market("BTCUSDT", rows[0]);
  EXPECT_EQ(closed["status"], "FILLED");
  auto sent = fake.requests("/fapi/v1/order", "POST").back();
  // A negative amount is closed by buying its absolute value. The order is reduce-only, so it
  // cannot open a position the other way if the position has shrunk since it was read.
  EXPECT_EQ(sent.field("side"), "BUY");
  EXPECT_EQ(sent.field("quantity"), "0.010");
  EXPECT_EQ(sent.field("reduceOnly"), "true");
  EXPECT_EQ(sent.field("newOrderRespType"), "RESULT");
  EXPECT_FALSE(sent.has_field("positionSide"));
  EXPECT_EQ(fake.position_amount("BTCUSDT"), "0.000");

  // A negative start is sent as 0, as the startTime below shows.
  Json trades = api.trade_history("BTCUSDT", -5);
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[1]["realizedPnl"], "10.00000");
  EXPECT_EQ(fake.requests("/fapi/v1/userTrades").back().field("startTime"), "0");
  EXPECT_EQ(fake.requests("/fapi/v1/userTrades").back().field("limit"), "1000");
}

TEST_F(BinanceTest, CloseMarketInHedgeModeIsRefusedWithoutARequest) {
  // A row whose positionSide names a side comes from hedge mode. The refusal comes before the
  // client's first signed request, so not even a time sync is sent.
  Json row = {{"symbol", "BTCUSDT"}, {"positionAmt", "0.5"}, {"positionSide", "LONG"}};
  std::size_t sent = fake.journal().size();
  EXPECT_THAT(expect_error([&] { api.close_market("BTCUSDT", row); }), HasSubstr("双向持仓模式"));
  EXPECT_EQ(fake.journal().size(), sent);
}

TEST_F(BinanceTest, ReduceOnlyAndPositionModeRefusalsComeBackInTheVenueShape) {
  // The account is flat, so a reduce-only order has nothing to reduce.
  Json order = market_order("SELL", "0.010");
  order["reduceOnly"] = "true";
  EXPECT_THAT(expect_error([&] { api.place(order); }), HasSubstr("-2022"));
  fake.set_hedge_mode(true);
  EXPECT_THAT(expect_error([&] { api.place(market_order("BUY", "0.010")); }), HasSubstr("-4061"));
  // The same order passes in hedge mode once it names its side: the client sends positionSide on
  // as given and does not add it.
  Json hedged = market_order("BUY", "0.010");
  hedged["positionSide"] = "LONG";
  EXPECT_EQ(api.place(hedged)["status"], "FILLED");
  EXPECT_EQ(fake.position_amount("BTCUSDT", "LONG"), "0.010");
}

TEST_F(BinanceTest, LimitOrderRestsThenFillsWhenThePriceCrosses) {
  Json order = {{"symbol", "BTCUSDT"},
                {"side", "BUY"},
                {"type", "LIMIT"},
                {"quantity", "0.002"},
                {"price", "49500.0"},
                {"timeInForce", "GTC"},
                {"newClientOrderId", "qvt_limit_1"},
                {"stopPrice", nullptr}};
  // The null stopPrice must be left out of the request rather than sent as text, as the check on
  // the sent fields shows.
  Json answer = api.place(order);
  EXPECT_EQ(answer["status"], "NEW");
  EXPECT_FALSE(fake.requests("/fapi/v1/order", "POST").back().has_field("stopPrice"));
  Json open = api.orders("BTCUSDT");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(is_quorvantis_order(open[0]));
  // The venue fills the order by itself when the price falls below 49500. The client placed
  // nothing that would drop its cache, so its list still shows the order until the 4 s are over.
  fake.set_price("BTCUSDT", "49400.00");
  EXPECT_EQ(fake.position_amount("BTCUSDT"), "0.002");
  EXPECT_EQ(api.orders("BTCUSDT").size(), 1u);  // cached 4 s
  clock.advance(4.1);
  EXPECT_TRUE(api.orders("BTCUSDT").empty());
}

TEST_F(BinanceTest, ANewOrderListedLateIsSeenOnceTheVenueShowsIt) {
  // The next listing leaves the new order out. That empty answer is cached like any other, so the
  // order shows up on the first read after the 4 s.
  fake.delay_new_order_listing(1);
  api.place({{"symbol", "BTCUSDT"},
             {"side", "SELL"},
             {"type", "LIMIT"},
             {"quantity", "0.002"},
             {"price", "51000"},
             {"timeInForce", "GTC"}});
  EXPECT_TRUE(api.orders("BTCUSDT").empty());
  clock.advance(4.1);
  EXPECT_EQ(api.orders("BTCUSDT").size(), 1u);
}

// The fill history and the position list lag apart: each is what ownership is
// read from, and a fill the history does not list yet must stay unlisted
// while the position already shows it.
TEST_F(BinanceTest, AFillListedLateShowsInTheFillHistoryAfterItsReadsApartFromThePositions) {
  // Filled before the lag is set, so this trade stays listed throughout, and the late one is the
  // difference between one row and two.
  api.place(market_order("BUY", "0.010"));
  // The next two history reads that should show the new fill leave it out; the third lists it.
  fake.lag_fill_history(2);
  Json late = market_order("BUY", "0.005");
  late["newClientOrderId"] = "qvt_market_2";
  api.place(late);
  EXPECT_EQ(api.positions("BTCUSDT")[0]["positionAmt"], "0.015");
  // A listing that starts after the fill would not show it: no read counted.
  EXPECT_TRUE(api.trade_history("BTCUSDT", fake.server_ms() + 1000).empty());
  for (int read = 0; read < 2; ++read)
    EXPECT_EQ(api.trade_history("BTCUSDT", -5).size(), 1u) << "read " << read;
  EXPECT_EQ(api.trade_history("BTCUSDT", -5).size(), 2u);
  // The venue's own record has both trades, so what was late was the listing and not the fill.
  EXPECT_EQ(fake.trades().size(), 2u);

  fake.lag_fill_history(0);
  // Now the other way round: the history lists the third fill at once, while the position still
  // reads 0.015 where 0.016 is held.
  fake.lag_position_listing(1);
  Json third = market_order("BUY", "0.001");
  third["newClientOrderId"] = "qvt_market_3";
  api.place(third);
  EXPECT_EQ(api.trade_history("BTCUSDT", -5).size(), 3u);
  EXPECT_EQ(api.positions("BTCUSDT")[0]["positionAmt"], "0.015");
}

// A busy account lists more trades than one call answers (1,000 from the
// start): the history reads on from the last trade, each trade once, up to
// the newest.
TEST_F(BinanceTest, TheFillHistoryReadsEveryPageSinceItsStart) {
  // 1010 trades are ten more than one answer holds, so a second page is needed. Buys and sells
  // alternate to keep the position near zero.
  for (int i = 0; i < 1010; ++i) {
    Json order = market_order(i % 2 ? "SELL" : "BUY", "0.001");
    order["newClientOrderId"] = "qvpage" + std::to_string(i);
    api.place(order);
  }
  const Json trades = api.trade_history("BTCUSDT", -5);
  ASSERT_EQ(trades.size(), 1010u);
  // Reading on from the last trade could list it twice; as many different ids as rows shows that
  // it does not.
  std::set<long long> ids;
  for (const Json& t : trades) ids.insert(t["id"].get<long long>());
  EXPECT_EQ(ids.size(), 1010u);
  EXPECT_EQ(fd::to_text(trades.back()["orderId"]), fd::to_text(fake.trades().back()["orderId"]));  // the newest is there
}

TEST_F(BinanceTest, ALimitOrderFillsInPartsAndStaysOpenBetweenThem) {
  fake.fill_limit_in_parts({"0.001", "0.003"});
  auto limit_buy = [&](const std::string& client_id) {
    return api.place({{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "LIMIT"},
                      {"quantity", "0.005"}, {"price", "49500"}, {"timeInForce", "GTC"},
                      {"newClientOrderId", client_id}});
  };
  limit_buy("qvt_part_1");
  struct Step {
    const char* price;
    const char* executed;
    const char* status;
  };
  // Each price at or below the limit of 49500 fills the next part: 0.001, then 0.003 for 0.004 in
  // all, then the 0.001 left of 0.005, which completes the order. The prices differ from step to
  // step, but it is the new price set each time that triggers a part.
  const Step steps[] = {{"49400.00", "0.001", "PARTIALLY_FILLED"},
                        {"49450.00", "0.004", "PARTIALLY_FILLED"},
                        {"49400.00", "0.005", "FILLED"}};
  for (const Step& step : steps) {
    fake.set_price("BTCUSDT", step.price);
    Json order = api.find_order("BTCUSDT", "qvt_part_1");
    EXPECT_EQ(order["executedQty"], step.executed) << step.price;
    EXPECT_EQ(order["status"], step.status) << step.price;
    EXPECT_EQ(fake.position_amount("BTCUSDT"), step.executed) << step.price;
    EXPECT_EQ(fake.open_orders("BTCUSDT").size(), std::string(step.status) == "FILLED" ? 0u : 1u);
  }
  Json trades = api.trade_history("BTCUSDT", -5);
  ASSERT_EQ(trades.size(), 3u);
  // The parts are booked at the limit price, not at the lower market price that set them off.
  for (const Json& t : trades) EXPECT_EQ(t["price"], "49500");

  // A partly filled order cancelled keeps what it filled.
  fake.set_price("BTCUSDT", "50000.00");
  Json second = limit_buy("qvt_part_2");
  fake.set_price("BTCUSDT", "49400.00");
  api.cancel("BTCUSDT", std::to_string(second["orderId"].get<long long>()));
  Json cancelled = api.find_order("BTCUSDT", "qvt_part_2");
  EXPECT_EQ(cancelled["status"], "CANCELED");
  EXPECT_EQ(cancelled["executedQty"], "0.001");
  // 0.005 from the first order and the 0.001 that the second one filled before it was cancelled.
  EXPECT_EQ(fake.position_amount("BTCUSDT"), "0.006");
}

// Binance never lets a reduce-only order open or extend a position: a resting
// one expires once its position is closed or turned, a triggered one closes at
// most the position and expires with nothing to close.
TEST_F(BinanceTest, AReduceOnlyOrderNeverOpensOrExtendsAPositionAndExpiresInstead) {
  struct Case {
    const char* name;
    bool conditional;
    const char* user_sells;  // by hand, after our reduce-only sell of 0.010 rests
    const char* status;
    const char* position;  // after the price crosses our order
  };
  // We hold 0.010 and rest a sell of 0.010. Selling 0.015 by hand leaves -0.005, which our order
  // must not extend. Selling 0.006 leaves 0.004: our order closes just that, after which the limit
  // order ends as EXPIRED and the triggered stop as FINISHED.
  const Case cases[] = {
      {"limit, position closed by hand", false, "0.010", "EXPIRED", "0.000"},
      {"limit, position turned short by hand", false, "0.015", "EXPIRED", "-0.005"},
      {"limit, position reduced by hand", false, "0.006", "EXPIRED", "0.000"},
      {"limit, position whole", false, "", "FILLED", "0.000"},
      {"stop, position closed by hand", true, "0.010", "EXPIRED", "0.000"},
      {"stop, position turned short by hand", true, "0.015", "EXPIRED", "-0.005"},
      {"stop, position reduced by hand", true, "0.006", "FINISHED", "0.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a clock, venue and client of its own, so positions and orders do not carry
    // over to the next.
    fd::ManualClock case_clock;
    FakeBinance venue(kKey, kSecret, case_clock);
    BinanceFuturesAPI client(kKey, kSecret, false,
                             {case_clock, qv::testing::make_test_http_client(), venue.base_urls()});
    client.place(market_order("BUY", "0.010"));
    Json ours = {{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", "0.010"},
                 {"reduceOnly", "true"}, {"newClientOrderId", "qvt_reduce_1"}};
    if (c.conditional) {
      ours["type"] = "STOP_MARKET";
      ours["stopPrice"] = "49000";
    } else {
      ours["type"] = "LIMIT";
      ours["price"] = "51000";
      ours["timeInForce"] = "GTC";
    }
    client.place(ours);
    // An empty quantity means that the user does nothing in this case.
    if (*c.user_sells) venue.place_user_order("BTCUSDT", "SELL", "MARKET", c.user_sells);
    // The price goes 100 beyond our order: above the limit sell at 51000, or below the stop sell
    // at 49000.
    venue.set_price("BTCUSDT", c.conditional ? "48900.00" : "51100.00");
    EXPECT_EQ(venue.position_amount("BTCUSDT"), c.position);
    // In the list of ordinary orders the opening buy is at 0 and ours at 1, before any sell by
    // hand. Stops are kept in a separate list, with their state under another field name.
    Json row = c.conditional ? venue.all_algo_orders().back() : venue.all_orders()[1];
    EXPECT_EQ(row[c.conditional ? "algoStatus" : "status"], c.status);
    EXPECT_TRUE(venue.open_orders("BTCUSDT").empty());
    EXPECT_TRUE(venue.open_algo_orders("BTCUSDT").empty());
  }
}

TEST_F(BinanceTest, StopMarketGoesToTheAlgoEndpointAndIsListedCancelledAndTriggered) {
  // The trigger price of 100 is far below the market, so this sell stop rests. It is given as a
  // number, while other tests use text; the client has to send "100" either way.
  Json stop = {
      {"symbol", "BTCUSDT"},         {"side", "SELL"},   {"type", "STOP_MARKET"},
      {"quantity", "0.004"},         {"stopPrice", 100}, {"newClientOrderId", "qvs1700000000000"},
      {"newOrderRespType", "RESULT"}};
  Json answer = api.place(stop);
  auto sent = fake.requests("/fapi/v1/algoOrder", "POST").back();
  // On this endpoint the trigger price and the client id have other names. The client renames them
  // and must not send the old ones along.
  EXPECT_EQ(sent.field("triggerPrice"), "100");
  EXPECT_EQ(sent.field("clientAlgoId"), "qvs1700000000000");
  EXPECT_EQ(sent.field("algoType"), "CONDITIONAL");
  EXPECT_FALSE(sent.has_field("stopPrice"));
  EXPECT_FALSE(sent.has_field("newClientOrderId"));
  // The answer repeats the algo id as orderId, so that callers can handle a stop like an ordinary
  // order, as the cancel below does.
  EXPECT_EQ(answer["orderId"], answer["algoId"]);
  EXPECT_EQ(answer["type"], "STOP_MARKET");

  Json listed = api.orders("BTCUSDT");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["_algo"], true);
  EXPECT_EQ(listed[0]["orderId"], answer["algoId"]);
  EXPECT_EQ(listed[0]["stopPrice"], "100");
  EXPECT_TRUE(is_quorvantis_order(listed[0]));

  // The caller passes nothing but the id; the client itself has to pick the endpoint for
  // conditional orders.
  api.cancel("BTCUSDT", std::to_string(answer["algoId"].get<long long>()));
  EXPECT_EQ(fake.requests("/fapi/v1/algoOrder", "DELETE").size(), 1u);
  EXPECT_TRUE(fake.open_algo_orders("BTCUSDT").empty());
  EXPECT_TRUE(api.orders("BTCUSDT").empty());  // the cancel dropped the cache

  // A long of 0.004 and a stop at 49000: the fall to 48900 triggers it, and the position is
  // closed.
  api.place(market_order("BUY", "0.004"));
  stop["stopPrice"] = "49000";
  stop["reduceOnly"] = "true";
  api.place(stop);
  fake.set_price("BTCUSDT", "48900.00");
  EXPECT_EQ(fake.position_amount("BTCUSDT"), "0.000");
}

TEST_F(BinanceTest, OrdinaryOrdersAreCancelledOnTheOrderEndpoint) {
  Json answer = api.place({{"symbol", "BTCUSDT"},
                           {"side", "BUY"},
                           {"type", "LIMIT"},
                           {"quantity", "0.002"},
                           {"price", "40000"},
                           {"timeInForce", "GTC"}});
  // Cancelled straight after placing, without listing the orders in between. An id not known as a
  // conditional order goes to the ordinary endpoint.
  api.cancel("BTCUSDT", std::to_string(answer["orderId"].get<long long>()));
  auto sent = fake.requests("/fapi/v1/order", "DELETE");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].field("orderId"), std::to_string(answer["orderId"].get<long long>()));
  EXPECT_TRUE(fake.open_orders("BTCUSDT").empty());
}

TEST_F(BinanceTest, AlgoReadFailureFallsBackToTheLastGoodAlgoOrders) {
  fake.wrap_algo_orders(true);  // the object form {"orders": [...]}
  api.place({{"symbol", "BTCUSDT"},
             {"side", "BUY"},
             {"type", "STOP_MARKET"},
             {"quantity", "0.002"},
             {"stopPrice", "52000"}});
  api.place({{"symbol", "BTCUSDT"},
             {"side", "BUY"},
             {"type", "LIMIT"},
             {"quantity", "0.002"},
             {"price", "40000"},
             {"timeInForce", "GTC"}});
  // This good read is what the client later falls back on for the conditional orders.
  ASSERT_EQ(api.orders("BTCUSDT").size(), 2u);
  // 5 s is past the 4 s cache, so the next call really asks the venue again.
  clock.advance(5);
  fake.inject("/fapi/v1/openAlgoOrders", {500, "oops", {}, -1, 2, ""});
  Json rows = api.orders("BTCUSDT");
  ASSERT_EQ(rows.size(), 2u);
  // Fresh ordinary orders come first and the remembered conditional ones after them. Dropping the
  // latter would make a stop that still protects a position look gone.
  EXPECT_EQ(rows[0]["type"], "LIMIT");
  EXPECT_EQ(rows[1]["_algo"], true);
  EXPECT_EQ(rows[1]["stopPrice"], "52000");
  clock.advance(5);
  // The fallback does not extend to ordinary orders: when their read fails on both tries, the
  // caller gets the error and no list.
  fake.inject("/fapi/v1/openOrders", {500, "oops", {}, -1, 2, ""});
  EXPECT_THAT(expect_error([&] { api.orders("BTCUSDT"); }), HasSubstr("Binance HTTP 500"));
}

TEST_F(BinanceTest, MarketReadsEveryTimeframeWithDelta) {
  Json m = api.market("BTCUSDT");
  EXPECT_EQ(m["source"], "Binance Futures");
  EXPECT_EQ(m["symbol"], "BTCUSDT");
  const std::pair<const char*, std::size_t> sizes[] = {{"m1", 240}, {"m5", 180}, {"m15", 160},
                                                       {"h1", 120}, {"h4", 90},  {"d1", 45}};
  for (const auto& [key, size] : sizes) EXPECT_EQ(m["timeframes"][key].size(), size) << key;
  // Of a volume of 10, takers bought 6 and so sold 4: the delta is 6 - 4 = 2 and its ratio 2 / 10
  // = 0.2.
  const Json& bar = m["timeframes"]["m1"].back();
  EXPECT_DOUBLE_EQ(bar["delta"].get<double>(), 2.0);  // taker buy 6 of 10
  EXPECT_DOUBLE_EQ(bar["delta_ratio"].get<double>(), 0.2);
  EXPECT_DOUBLE_EQ(m["bid"].get<double>(), 50000.0);
  EXPECT_DOUBLE_EQ(m["ask"].get<double>(), 50000.1);
  EXPECT_DOUBLE_EQ(m["latest_bar_age_seconds"].get<double>(), 0.0);
  EXPECT_FALSE(m.contains("m1"));
  EXPECT_EQ(fake.requests("/fapi/v1/klines")[0].field("limit"), "240");
}

TEST_F(BinanceTest, BrokenKlinesFallBackToRecentGoodBarsOnly) {
  api.market("BTCUSDT");  // remembers good bars
  // The start of the current minute in milliseconds; the whole division drops the seconds, so 125
  // s becomes 120000.
  long long t = static_cast<long long>(clock.now()) / 60 * 60 * 1000;
  // Two rows with the same opening time, which the client must refuse as repeated data.
  Json repeated = Json::array(
      {Json::array({t, "1", "2", "0.5", "1.5", "10", t + 59999, "0", 1, "5", "0", "0"}),
       Json::array({t, "1", "2", "0.5", "1.5", "10", t + 59999, "0", 1, "5", "0", "0"})});
  fake.set_klines("BTCUSDT", "1m", repeated);
  // After two minutes the remembered bars still stand in for the broken ones, so the caller sees
  // the full 240. At 200 s they are too old and the error comes through, so stale prices are not
  // passed off as a current market.
  clock.advance(120);
  Json m = api.market("BTCUSDT");
  EXPECT_EQ(m["timeframes"]["m1"].size(), 240u);
  clock.advance(80);  // the newest good bar opened 200 s ago
  EXPECT_THAT(expect_error([&] { api.market("BTCUSDT"); }),
              HasSubstr("Binance 1m K线时间顺序或重复数据异常"));
}

TEST_F(BinanceTest, BookTickerFailureGivesTheNewestM1Close) {
  // Both tries fail. Bid and ask then take the same close, so the spread reads as zero where the
  // book would give an ask of 50000.1.
  fake.inject("/fapi/v1/ticker/bookTicker", {500, "", {}, -1, 2, ""});
  Json m = api.market("BTCUSDT");
  EXPECT_DOUBLE_EQ(m["bid"].get<double>(), 50000.0);
  EXPECT_DOUBLE_EQ(m["ask"].get<double>(), 50000.0);
}

TEST_F(BinanceTest, ConcurrentCallersShareOneClient) {
  api.place(market_order("BUY", "0.010"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads with 15 steps of 0.05 s move the clock 3 s in all. That outlasts the 1.5 s cache
  // of the positions, so cached and fresh reads mix, and it stays within the 5 s window of a
  // signed request.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        try {
          if (t % 2 == 0) {
            if (api.positions("BTCUSDT").size() != 1) ++failures;
          } else {
            api.orders("BTCUSDT");
            api.quote("BTCUSDT");
          }
          clock.advance(0.05);  // small steps: the window of a signed request stays open
        } catch (const std::exception& e) {
          // Caught inside the thread, because an exception leaving a std::thread ends the whole
          // process.
          ADD_FAILURE() << e.what();
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// The same venue through the program's own libcurl client.
TEST_F(BinanceTest, TheProgramsHttpClientSpeaksToTheVenue) {
  // libcurl takes proxies from these variables and could send the requests for the local venue
  // through one. The change lasts for the rest of the test process.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  BinanceFuturesAPI real(kKey, kSecret, false, {clock, fd::make_http_client(), fake.base_urls()});
  EXPECT_EQ(real.validate_credentials()["ok"], true);
  real.place({{"symbol", "BTCUSDT"},
              {"side", "BUY"},
              {"type", "LIMIT"},
              {"quantity", "0.002"},
              {"price", "40000"},
              {"timeInForce", "GTC"},
              {"newClientOrderId", "qvt 1"}});
  Json open = real.orders("BTCUSDT");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["clientOrderId"], "qvt 1");  // form-encoded with "+", signed as sent
  real.cancel("BTCUSDT", std::to_string(open[0]["orderId"].get<long long>()));
  EXPECT_TRUE(fake.open_orders("BTCUSDT").empty());
  // 12 lies between the bounds of 10 and 120, so it is used unchanged. The first call meets the
  // 429 itself; the second is refused by the block and names the wait.
  fake.inject("/fapi/v1/premiumIndex", {429, "{}", {{"Retry-After", "12"}}, -1, 1, ""});
  EXPECT_THROW(real.quote("BTCUSDT"), ExchangeAPIError);
  EXPECT_THAT(expect_error([&] { real.quote("BTCUSDT"); }), HasSubstr("约12秒"));
}

}  // namespace
}  // namespace qv::venues

namespace qv::venues {
namespace {

TEST_F(BinanceTest, FindOrderLooksUpOrdinaryAndConditionalOrdersByClientId) {
  api.place(market_order("BUY", "0.010"));
  Json found = api.find_order("BTCUSDT", "qvt_market_1");
  EXPECT_EQ(found["status"], "FILLED");
  EXPECT_EQ(fake.requests("/fapi/v1/order", "GET").at(0).field("origClientOrderId"),
            "qvt_market_1");

  // This stop closes the whole position, so it carries no quantity.
  api.place({{"symbol", "BTCUSDT"},
             {"side", "SELL"},
             {"type", "STOP_MARKET"},
             {"stopPrice", "45000"},
             {"closePosition", "true"},
             {"newClientOrderId", "qvs1"}});
  // The third argument makes the lookup ask for a conditional order, which comes back in the same
  // shape as a listed one.
  Json stop = api.find_order("BTCUSDT", "qvs1", true);
  EXPECT_TRUE(stop["_algo"].get<bool>());
  EXPECT_EQ(stop["type"], "STOP_MARKET");
  EXPECT_EQ(stop["orderId"], stop["algoId"]);
  EXPECT_TRUE(stop["closePosition"].get<bool>());

  // The venue never heard of it: null, not an error.
  EXPECT_TRUE(api.find_order("BTCUSDT", "qvnothing").is_null());
  EXPECT_TRUE(api.find_order("BTCUSDT", "qvnothing", true).is_null());
  // A rejected key says nothing about the order, so it must raise an error; null here would read
  // as proof that the order does not exist.
  fake.inject("/fapi/v1/order", Fault{401, R"({"code":-2015,"msg":"Invalid API-key"})"});
  EXPECT_THAT(expect_error([&] { api.find_order("BTCUSDT", "qvt_market_1"); }),
              HasSubstr("-2015"));
}

// A read that reached the venue before our order and is answered after it
// shows the book from before the order: it must not be served from the cache
// once the order has been placed.
TEST_F(BinanceTest, AReadAnsweredAfterOurOrderIsNotServedFromTheCache) {
  struct Case {
    const char* path;
    std::function<Json()> read;
    Json order;
    std::size_t rows_after;
  };
  // The limit buy at 40000 rests far below the market, so the account is still flat when the
  // second case begins and its early read can be empty too.
  const Case cases[] = {
      {"/fapi/v1/openOrders", [&] { return api.orders("BTCUSDT"); },
       Json{{"symbol", "BTCUSDT"},
            {"side", "BUY"},
            {"type", "LIMIT"},
            {"quantity", "0.002"},
            {"price", "40000"},
            {"timeInForce", "GTC"},
            {"newClientOrderId", "qvt_tp_1"}},
       1},
      {"/fapi/v2/positionRisk", [&] { return api.positions("BTCUSDT"); },
       market_order("BUY", "0.010"), 1},
  };
  for (const Case& c : cases) {
    // The read is held open while the order is placed, so its answer arrives after the order has
    // dropped the cache. Storing that answer then would bring the old book back.
    const Json early = qv::testing::read_held_across(fake, c.path, c.read, [&] { api.place(c.order); });
    EXPECT_TRUE(early.empty()) << c.path << ": the held answer is from before the order";
    // Counted after the held read, so exactly one more request shows that the next call went to
    // the venue.
    const std::size_t reads = count(c.path, "GET");
    EXPECT_EQ(c.read().size(), c.rows_after) << c.path;
    EXPECT_EQ(count(c.path, "GET"), reads + 1) << c.path << ": read again, not cached";
  }
}

// A venue (or a proxy in front of it) that echoes a credential into a field:
// the parse message quotes the field cut to 40 characters, and a client made
// without the factory must still show neither the credential nor its head.
TEST_F(BinanceTest, AnEchoedCredentialInAQuotedFieldNeverReachesTheErrorText) {
  // Both values are longer than the 40 characters kept of a quoted field. A cut made before the
  // blanking would leave a head that no longer matches the whole value; kKey, at 13 characters,
  // would fit whole and not show this.
  const std::string key = "Kq7vXw2LmN9pRt4ZyB6cHd8FjG3sUe5VaQ1oWi0PkTn7MbYx2CzLr4Ds6Gh8Jf9E";
  const std::string secret = "Sx3Mx7FfGk3Rc2Mh2Tr6Xm4Ne9Ms6Gc0Ly9Ue3Tf6Un4Tm9Ql3Tw2Qq9Ae2Bv4Bh";
  FakeBinance echo(key, secret, clock);
  BinanceFuturesAPI raw(key, secret, false,
                        {clock, qv::testing::make_test_http_client(), echo.base_urls()});
  struct Case {
    const char* path;
    std::function<std::string(const std::string&)> body;
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {"/fapi/v1/klines",
       [](const std::string& v) {
         // The credential stands in the place of the opening time, the first value of the row.
         return Json::array({Json::array({v, "1", "1", "1", "1", "1", 0, "1", 1, "1", "0"})})
             .dump();
       },
       [&] { raw.market("BTCUSDT"); }, "Binance 1m K线字段无效："},
      {"/fapi/v1/premiumIndex",
       [](const std::string& v) { return Json{{"markPrice", v}}.dump(); },
       [&] { raw.quote("BTCUSDT"); }, "Binance标记价格字段无效："},
      {"/fapi/v1/ticker/bookTicker",
       [](const std::string& v) { return Json{{"bidPrice", v}, {"askPrice", "1"}}.dump(); },
       [&] { raw.book_quote("BTCUSDT"); }, "Binance盘口字段无效："},
      {"/fapi/v2/positionRisk",
       [](const std::string& v) {
         return Json::array({{{"symbol", "BTCUSDT"}, {"positionAmt", v}}}).dump();
       },
       [&] { raw.positions("BTCUSDT"); }, "Binance持仓字段无效："},
      {"/fapi/v2/balance",
       [](const std::string& v) { return Json::array({{{"asset", "USDT"}, {"balance", v}}}).dump(); },
       [&] { raw.balance(); }, "Binance余额字段无效："},
  };
  for (const Case& c : cases) {
    for (const std::string& planted : {key, secret}) {
      // Two faults are laid in so that a retry meets the same body.
      echo.inject(c.path, {200, c.body(planted), {}, -1, 2, "GET"});
      const std::string text = expect_error(c.call);
      // A fault that was not used would otherwise still be waiting when the next credential is
      // planted on this path.
      echo.clear_faults(c.path);
      EXPECT_THAT(text, HasSubstr(c.message)) << c.path;
      EXPECT_THAT(text, HasSubstr("***")) << c.path;
      // Both credentials are looked for, whichever was planted, and by their first eight
      // characters, so that a cut-off piece is found as well.
      for (const std::string& hidden : {key, secret})
        EXPECT_THAT(text, Not(HasSubstr(hidden.substr(0, 8)))) << c.path << ": " << text;
    }
  }
}

}  // namespace
}  // namespace qv::venues
