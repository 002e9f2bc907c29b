/*
 * Checks how raw OKX answers become candles, account settings, trading rules, balances, closing
 * orders and merged order lists. Recorded answers are loaded from fixture files and reduced to
 * their `data` part, while small hand-built JSON values cover the edge cases. The parsers are
 * chained as a caller would chain them, so a position row feeds the closing order and a ticker row
 * feeds the price readers. Expected failures go through one helper that turns the exception into
 * text, which pins the exact wording or a part of it.
 */
#include "venues/okx_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/json.h"
#include "support/fixtures.h"

namespace qv::venues {
namespace {

namespace fd = qv::foundation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::filesystem::path fixture_dir() { return testing::fixture_path("venues/fixtures/okx"); }

// The `data` of a recorded answer; where each shape comes from: fixtures/okx/SOURCES.md.
Json read_data(const std::string& name) { return fd::read_json_file(fixture_dir() / name)["data"]; }

// Returns a sentinel when nothing is thrown, so a missing refusal shows up as a readable text
// mismatch. Exceptions of other types are not caught and fail the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ExchangeAPIError& e) {
    return e.what();
  }
  return "no ExchangeAPIError";
}

TEST(OkxParse, CandlesRunOldestFirst) {
  const Json bars = okx_candles(read_data("candles_1m.json"), "1m");
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0]["time"], 1767225600);
  // Times are in seconds: three one-minute bars span 1767225720 - 1767225600 = 120.
  EXPECT_EQ(bars[2]["time"], 1767225720);
  EXPECT_DOUBLE_EQ(bars[2]["close"].get<double>(), 3345.80);
  EXPECT_DOUBLE_EQ(bars[2]["volume"].get<double>(), 812.4);
  EXPECT_DOUBLE_EQ(bars[2]["volume_quote"].get<double>(), 271791.3);
  EXPECT_EQ(bars[0]["confirmed"], true);
  // The newest bar is still forming; it is kept and flagged rather than dropped.
  EXPECT_EQ(bars[2]["confirmed"], false);
}

TEST(OkxParse, CandlesOutOfOrderOrRepeatedAreRefused) {
  // The bar age is read from the last bar: a list whose last bar is not the
  // newest would make a stale market look fresh.
  for (const char* name : {"candles_out_of_order.json", "candles_repeated.json"})
    EXPECT_EQ(error_of([&] { okx_candles(read_data(name), "1m"); }),
              "OKX 1m K线时间顺序或重复数据异常")
        << name;
  struct Case {
    const char* name;
    Json data;
    const char* message;
  };
  // The text price row has nine fields, so it gets past the shape check that stops the two-field
  // row and fails on the number itself, with the offending text quoted in the message.
  const Case cases[] = {
      {"not a list", Json::object(), "OKX 5m K线响应格式异常"},
      {"short row", Json::array({Json::array({"1", "2"})}), "OKX 5m K线响应格式异常"},
      {"text price", Json::array({Json::array({"0", "x", "1", "1", "1", "1", "1", "1", "1"})}),
       "OKX 5m K线字段无效：x"},
      {"empty", Json::array(), "OKX 5m K线为空"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { okx_candles(c.data, "5m"); }), c.message) << c.name;
}

TEST(OkxParse, AccountConfigInstrumentsAndRules) {
  EXPECT_EQ(okx_account_position_mode(read_data("account_config.json")), "long_short_mode");
  EXPECT_THAT(error_of([] {
                okx_account_position_mode(Json::array({{{"perm", "read_only"}}}));
              }),
              HasSubstr("OKX API没有交易权限"));
  // With neither `perm` nor a position mode present, the account is accepted and counts as net
  // mode; only the explicit read-only permission above is refused.
  EXPECT_EQ(okx_account_position_mode(Json::array({Json::object()})), "net_mode");

  const Json instruments = read_data("instruments.json");
  EXPECT_THAT(okx_symbols(instruments), ElementsAre("BTC-USD-SWAP", "ETH-USDT-SWAP"));
  const Json rules = okx_rules(instruments);
  // Rules stay strings, so the exchange's decimal steps are not rounded through a double.
  EXPECT_EQ(rules["tick_size"], "0.01");
  EXPECT_EQ(rules["lot_size"], "0.01");
  EXPECT_EQ(rules["min_size"], "0.01");
  EXPECT_EQ(rules["contract_value"], "0.1");
  EXPECT_EQ(okx_settlement_currency(instruments[1]), "BTC");
  EXPECT_EQ(error_of([] { okx_rules(Json::array()); }), "OKX品种规则响应格式异常或品种不可交易");
}

TEST(OkxParse, BalancePositionsAndTicker) {
  const Balance b = okx_balance_of(okx_balance_detail(read_data("balance.json"), "USDT"), "USDT");
  // Equity includes open profit: 2000.05 + 10.50 = 2010.55.
  EXPECT_EQ(b.equity, Decimal::from_string("2010.55"));
  EXPECT_EQ(b.balance, Decimal::from_string("2000.05"));
  EXPECT_EQ(b.available, Decimal::from_string("1500.25"));
  EXPECT_EQ(b.unrealized, Decimal::from_string("10.50"));
  // A currency the account does not hold gives an empty object, not an error.
  EXPECT_EQ(okx_balance_detail(read_data("balance.json"), "ETH"), Json::object());

  const Json open = okx_positions(read_data("positions.json"));
  ASSERT_EQ(open.size(), 1u);
  const Json close = okx_close_position_params("ETH-USDT-SWAP", open[0]);
  // A long is closed by selling its size of 2; `posSide` names the leg, so `reduceOnly` is left
  // out.
  EXPECT_EQ(close["side"], "sell");
  EXPECT_EQ(close["posSide"], "long");
  EXPECT_EQ(close["sz"], "2");
  EXPECT_FALSE(close.contains("reduceOnly"));

  const Json ticker = okx_first_ticker(read_data("ticker.json"));
  EXPECT_EQ(okx_last_price(ticker), Decimal::from_string("3345.8"));
  EXPECT_EQ(okx_book_quote(ticker).bid, Decimal::from_string("3345.79"));
  EXPECT_EQ(okx_book_quote(ticker).ask, Decimal::from_string("3345.81"));
  // Both calls sit inside the lambda, so the message is checked whichever of them throws.
  EXPECT_EQ(error_of([] { okx_last_price(okx_first_ticker(Json::array())); }), "OKX行情报价为空");
}

TEST(OkxParse, AlgoOrdersAndRefusals) {
  const Json algo = okx_algo_orders(read_data("orders_algo_pending.json"));
  ASSERT_EQ(algo.size(), 2u);
  // The id is compared as a string because it exceeds 2^53 and a double could not hold all its
  // digits.
  EXPECT_EQ(algo[0]["orderId"], "1753184812254216192");
  EXPECT_EQ(algo[0]["type"], "STOP_MARKET");
  EXPECT_EQ(algo[1]["type"], "TAKE_PROFIT");
  EXPECT_EQ(algo[1]["_algo"], true);
  // A row seen twice keeps its first place and its latest content.
  Json newer = algo[0];
  newer["slTriggerPx"] = "3300";
  // Four rows go in and three come out: order 7 first, then the stop order with `newer`'s trigger
  // price at index 1, then the take-profit. `newer` is a copy of `algo[0]`, so they share an id.
  const Json merged =
      okx_merge_orders(Json::array({{{"ordId", "7"}}}), Json::array({algo[0], algo[1], newer}));
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[1]["slTriggerPx"], "3300");

  auto refusal = okx_row_refusal(read_data("order_refused.json"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->first, "51008");
  EXPECT_EQ(refusal->second, "margin left in the account does not cover this order");
  EXPECT_EQ(okx_row_refusal(Json::array({{{"sCode", "51000"}, {"sMsg", ""}}}))->second, "未知错误");
  // Code 0 means the row was accepted, so there is no refusal to return.
  EXPECT_FALSE(okx_row_refusal(Json::array({{{"sCode", "0"}}})));
}

}  // namespace
}  // namespace qv::venues
