/*
 * Pins the rules for building requests to the exchanges and for reading what comes back:
 * recognising own orders, checking response shapes, signing, number texts and masked error
 * details. It also checks the factory that turns an account's JSON into a client. Factory tests
 * pass a recording HTTP client and a manual clock through VenueConnection, so nothing reaches a
 * network and the recorded URLs show which host was chosen. Pure helpers are driven by tables
 * whose loop prints the failing input.
 */
#include "venues/exchange_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "venues/binance_futures.h"
#include "venues/okx_http.h"

namespace qv::venues {
namespace {

namespace fd = qv::foundation;
using ::testing::HasSubstr;

// An order is own when one of its client id fields holds text that begins with "qv" in either
// case. The prefix must stand at the front, so "web_qv1" and "xqv" fail. A null field does not end
// the search: the third row is still found through clientAlgoId. The exchange's own orderId does
// not count, nor does a numeric id, and a value that is not an object gives false instead of
// throwing.
TEST(ExchangeApiTest, OwnOrdersAreRecognisedByAnyClientIdField) {
  struct Case {
    Json order;
    bool own;
  };
  const Case cases[] = {
      {{{"clOrdId", "QVM1234_BTC"}}, true},
      {{{"clientOrderId", "web_qv1"}}, false},
      {{{"clientOrderId", nullptr}, {"clientAlgoId", "qvs1700000000000"}}, true},
      {{{"origClientOrderId", "Qvt9"}}, true},
      {{{"cAlgoId", "qv"}}, true},
      {{{"algoClOrdId", "xqv"}}, false},
      {{{"attachAlgoClOrdId", "qvtp1"}}, true},
      {{{"orderId", "qv123"}}, false},
      {{{"clOrdId", 12345}}, false},
      {Json::array({{{"clOrdId", "qv1"}}}), false},
      {Json("qv1"), false},
      {Json(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_quorvantis_order(c.order), c.own) << c.order.dump();
}

TEST(ExchangeApiTest, ResponseGuardsNameTheCallersLabel) {
  Json list = Json::array();
  Json object = Json::object();
  // Comparing addresses proves that the guard hands back the caller's own object, not a copy.
  EXPECT_EQ(&_exchange_list(list, "x"), &list);
  EXPECT_EQ(&_exchange_dict(object, "x"), &object);
  try {
    _exchange_list(object, "Binance持仓");
    // Without FAIL() a guard that threw nothing would let the test pass, since the message is
    // checked only inside the catch block.
    FAIL();
  } catch (const ExchangeAPIError& e) {
    EXPECT_STREQ(e.what(), "Binance持仓响应格式异常：应为数组");
  }
  try {
    _exchange_dict(list, "Binance盘口");
    FAIL();
  } catch (const ExchangeAPIError& e) {
    EXPECT_STREQ(e.what(), "Binance盘口响应格式异常：应为对象");
  }
}

// Counts requests: making a client must send none.
class CountingClient : public fd::HttpClient {
 public:
  // The default response carries no usable answer, so a client that does send a request fails on
  // the reply, after its URL has been recorded.
  fd::HttpResponse send(const fd::HttpRequest& request) override {
    ++calls;
    urls.push_back(request.url);
    return {};
  }
  int calls = 0;
  std::vector<std::string> urls;
};

TEST(ExchangeApiTest, CreateMakesTheClientOfTheAccountsExchangeWithoutARequest) {
  auto http = std::make_shared<CountingClient>();
  fd::ManualClock clock;
  VenueConnection connection{clock, http, {}};
  Json binance = {{"exchange", "binance"},
                  {"testnet", true},
                  {"credentials", {{"api_key", "k1"}, {"api_secret", "s1"}}}};
  EXPECT_EQ(create_exchange_api(binance, connection)->name(), "binance");
  Json okx = {{"exchange", "okx"},
              {"testnet", false},
              {"credentials", {{"api_key", "k"}, {"api_secret", "s"}, {"passphrase", "p"}}}};
  EXPECT_EQ(create_exchange_api(okx, connection)->name(), "okx");
  EXPECT_EQ(http->calls, 0);

  // The credentials are complete, so the refusal can only come from the exchange name.
  Json other = {{"exchange", "bybit"}, {"credentials", {{"api_key", "k"}, {"api_secret", "s"}}}};
  try {
    create_exchange_api(other, connection);
    FAIL();
  } catch (const ExchangeAPIError& e) {
    EXPECT_STREQ(e.what(), "不支持的交易所");
  }
  // OKX needs a third credential. Its absence must show when the client is made, not at the first
  // signed request; the Binance account above does without it.
  okx["credentials"].erase("passphrase");
  EXPECT_THROW(create_exchange_api(okx, connection), fd::KeyError);
}

TEST(ExchangeApiTest, TheTestnetFlagChoosesTheVenueHosts) {
  auto http = std::make_shared<CountingClient>();
  fd::ManualClock clock;
  Json account = {{"exchange", "binance"},
                  {"testnet", true},
                  {"credentials", {{"api_key", "k1"}, {"api_secret", "s1"}}}};
  // The first request of a client goes to the first host of its rotation.
  auto first_host = [&](const Json& a) {
    // Clearing first makes front() the first URL of this client and not one left by the previous
    // call.
    http->urls.clear();
    auto api = create_exchange_api(a, {clock, http, {}});
    EXPECT_ANY_THROW(api->symbols());  // the counting client answers nothing
    // front() on an empty vector is undefined, so a client that sent nothing yields an empty text
    // and the StartsWith check fails cleanly.
    return http->urls.empty() ? std::string() : http->urls.front();
  };
  // The added slash ends the host, so a longer host name that merely begins the same way does not
  // match.
  EXPECT_THAT(first_host(account), ::testing::StartsWith(kBinanceTestnetUrls[0] + "/"));
  account["testnet"] = false;
  EXPECT_THAT(first_host(account), ::testing::StartsWith(kBinanceProductionUrls[0] + "/"));
  EXPECT_EQ(kBinanceProductionUrls.size(), 4u);
}

TEST(ExchangeApiTest, OkxOnlyOperationsAreRefusedByBinance) {
  auto http = std::make_shared<CountingClient>();
  fd::ManualClock clock;
  Json account = {{"exchange", "binance"},
                  {"credentials", {{"api_key", "k1"}, {"api_secret", "s1"}}}};
  auto api = create_exchange_api(account, {clock, http, {}});
  EXPECT_THROW(api->order_position_side("BUY"), ExchangeAPIError);
  EXPECT_THROW(api->amend_protection("BTCUSDT", Json::object(), "MOVE_STOP", Decimal(1)),
               ExchangeAPIError);
  // The refusals must come before any traffic: an unsupported operation may not cost a request.
  EXPECT_EQ(http->calls, 0);
}

TEST(ExchangeApiTest, ParameterTextsArePlainFixedPoint) {
  struct Case {
    Json value;
    const char* text;
  };
  // No exponent may appear, so 1e-7 is written out in full. Text passes through unchanged and
  // "0.010" keeps its last zero, while the double 2650.0 keeps ".0" and 1e16 has none. NaN has no
  // such text and throws.
  const Case cases[] = {{Json(1e-7), "0.0000001"},
                        {Json(2650.0), "2650.0"},
                        {Json(100), "100"},
                        {Json(true), "true"},
                        {Json(false), "false"},
                        {Json("0.010"), "0.010"},
                        {Json(1e16), "10000000000000000"}};
  for (const Case& c : cases) EXPECT_EQ(venue_param_text(c.value), c.text) << c.value.dump();
  EXPECT_THROW(venue_param_text(Json(std::nan(""))), ExchangeAPIError);
}

TEST(ExchangeApiTest, SignaturesMatchPublishedExamples) {
  // Binance's documented signed-request example.
  const std::string query =
      "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&"
      "recvWindow=5000&timestamp=1499827319559";
  // The signature is the hex HMAC-SHA256 of the whole query and comes last; the query before it
  // must stay byte for byte as signed.
  EXPECT_EQ(binance_signed_query(
                query, "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j"),
            query + "&signature=c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
  // The four parts are joined in order with no separator, so the result is the Base64 HMAC-SHA256
  // of the full sentence.
  EXPECT_EQ(okx_signature("key", "The quick brown ", "fox", " jumps over", " the lazy dog"),
            "97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg=");
}

TEST(ExchangeApiTest, ErrorDetailBlanksEverySecretThenCuts) {
  std::string body = "key=abc123 " + std::string(3000, 'x');
  std::string detail = error_detail(body, {"abc123"}, 8192, 1000);
  EXPECT_TRUE(detail.starts_with("key=*** "));
  EXPECT_EQ(detail.size(), 1000u);
  // Each byte that is not valid UTF-8 becomes one replacement character, so two bad bytes give
  // two.
  EXPECT_EQ(error_detail("\xff\xfe ok", {}), "\xEF\xBF\xBD\xEF\xBF\xBD ok");

  // A secret that straddles either cut leaves no part of itself behind.
  const std::string key = "AbCdEfGhIjKlMnOp";
  const std::string passphrase = "Pass-Phrase-42";
  struct Case {
    const char* name;
    std::string body;
    std::size_t max_bytes, max_chars;
  };
  // Masking has to come before cutting. In the first row the 16-character key starts after 995
  // others, so a cut at 1000 made first would leave five of its characters, too few for a search
  // for the whole key to find. The last row raises the character limit to 9000 so that only the
  // byte cut at 8192 falls inside the key, after seven characters.
  const Case cases[] = {
      {"key across the character cut", std::string(995, 'x') + key, 8192, 1000},
      {"passphrase across the character cut", std::string(990, 'y') + passphrase + "!", 8192, 1000},
      {"key across the byte cut", std::string(8185, 'z') + key, 8192, 9000},
  };
  for (const Case& c : cases) {
    const std::string out =
        error_detail(c.body, {key, "secretSecret", passphrase}, c.max_bytes, c.max_chars);
    EXPECT_EQ(out.find(key.substr(0, 5)), std::string::npos) << c.name << ": " << out.substr(980);
    EXPECT_EQ(out.find(passphrase.substr(0, 5)), std::string::npos) << c.name;
  }
}

TEST(ExchangeApiTest, VenueDecimalsReadTextAndNumbers) {
  EXPECT_EQ(read_venue_decimal(Json(" 12.30 ")), Decimal::from_string("12.30"));
  EXPECT_EQ(read_venue_decimal(Json(5)), Decimal(5));
  // The double is read through its short decimal text, giving exactly 0.1 and not the long binary
  // expansion.
  EXPECT_EQ(read_venue_decimal(Json(0.1)), Decimal::from_string("0.1"));
  EXPECT_FALSE(read_venue_decimal(Json(true)));
  EXPECT_FALSE(read_venue_decimal(Json("abc")));
  EXPECT_FALSE(read_venue_decimal(Json()));
  // Null and empty text count as zero here, but text that is no number still throws, so a garbled
  // amount cannot pass for zero.
  EXPECT_TRUE(venue_decimal_or_zero(Json("")).is_zero());
  EXPECT_TRUE(venue_decimal_or_zero(Json()).is_zero());
  EXPECT_THROW(venue_decimal_or_zero(Json("x1")), fd::ValueError);
}

}  // namespace
}  // namespace qv::venues
