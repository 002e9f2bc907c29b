/*
 * Checks the functions that turn Binance futures answers into klines, bars, symbol rules,
 * balances, positions, algo orders and error codes. Most well-formed answers are read from
 * recorded JSON fixtures and most broken ones are built inline, so no test needs the network.
 * Several tests feed one function's result into the next, as when parsed klines go on to the order
 * check and to market_bars, or an open position goes on to the parameters that close it. Expected
 * failures go through error_of, which turns the exception into text to compare.
 */
#include "venues/binance_parse.h"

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

std::filesystem::path fixture_dir() { return testing::fixture_path("venues/fixtures/binance"); }

// Recorded answers; where each shape comes from: fixtures/binance/SOURCES.md.
Json read_fixture(const std::string& name) { return fd::read_json_file(fixture_dir() / name); }

// Another exception type is not caught here and fails the test that called. When nothing is
// thrown, the fixed text at the end matches none of the expected messages, so a missing error
// shows up as a failed comparison.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ExchangeAPIError& e) {
    return e.what();
  }
  return "no ExchangeAPIError";
}

TEST(BinanceParse, KlinesOfARecordedAnswer) {
  const auto klines = parse_klines(read_fixture("klines_1m.json"), "1m");
  ASSERT_EQ(klines.size(), 3u);
  EXPECT_EQ(klines[0].open_time_s, 1767225600);
  // The close is the last second inside the minute, 59 after the open, not the open of the next
  // bar.
  EXPECT_EQ(klines[0].close_time_s, 1767225659);
  EXPECT_DOUBLE_EQ(klines[0].close, 93890.70);
  EXPECT_DOUBLE_EQ(klines[0].volume, 152.318);
  EXPECT_DOUBLE_EQ(klines[0].taker_buy, 91.391);
  EXPECT_NO_THROW(check_klines_rising(klines, "1m"));

  const Json bars = market_bars(klines);
  // Delta is taker buys minus the rest of the volume: 91.391 - (152.318 - 91.391) = 30.464, a
  // ratio of about 0.2.
  EXPECT_DOUBLE_EQ(bars[0]["delta"].get<double>(), 2 * 91.391 - 152.318);
  EXPECT_DOUBLE_EQ(bars[0]["delta_ratio"].get<double>(), (2 * 91.391 - 152.318) / 152.318);
  EXPECT_EQ(bars[2]["delta_ratio"], 0.0) << "a bar without volume has no ratio";
  EXPECT_EQ(bars[2]["time"], 1767225720);
}

TEST(BinanceParse, BrokenKlineAnswersNameTheInterval) {
  const Json repeated = read_fixture("klines_repeated.json");
  EXPECT_EQ(error_of([&] { check_klines_rising(parse_klines(repeated, "5m"), "5m"); }),
            "Binance 5m K线时间顺序或重复数据异常");
  struct Case {
    const char* name;
    Json rows;
    const char* message;
  };
  // The time of 1e19 is above the largest signed 64-bit value, about 9.22e18. Converting it
  // without a range check would be undefined behaviour, so it has to end as a field error.
  const Case cases[] = {
      {"not a list", Json::object(), "Binance 1m K线响应格式异常：应为数组"},
      {"short row", Json::array({Json::array({1, "2", "3"})}), "Binance 1m K线字段数量不足"},
      {"text price", Json::array({Json::array({0, "x", 1, 1, 1, 1, 0, 0, 0, 1})}),
       "Binance 1m K线字段无效：x"},
      {"time beyond range", Json::array({Json::array({1e19, 1, 1, 1, 1, 1, 0, 0, 0, 1})}),
       "Binance 1m K线字段无效"},
  };
  for (const Case& c : cases)
    EXPECT_THAT(error_of([&] { parse_klines(c.rows, "1m"); }), HasSubstr(c.message)) << c.name;
}

TEST(BinanceParse, SymbolsRulesAndSettlementOfExchangeInfo) {
  const Json info = read_fixture("exchange_info.json");
  EXPECT_THAT(parse_symbols(info), ElementsAre("BTCUSDT", "ETHUSDT", "XAUUSDT"));
  const Json rules = parse_symbol_rules(info, "ETHUSDT");
  EXPECT_EQ(rules["raw"]["pricePrecision"], 2);
  std::vector<std::string> filters;
  for (const auto& [type, filter] : rules["filters"].items()) filters.push_back(type);
  // This is the order in which the filters were stored. A JSON type that sorts its keys would put
  // LOT_SIZE first and fail here.
  EXPECT_THAT(filters, ElementsAre("PRICE_FILTER", "LOT_SIZE", "MIN_NOTIONAL"));
  EXPECT_EQ(rules["filters"]["LOT_SIZE"]["stepSize"], "0.001");
  EXPECT_EQ(settlement_currency_of(rules["raw"]), "USDT");
  EXPECT_EQ(settlement_currency_of(parse_symbol_rules(info, "XAUUSDT")["raw"]), "USDT");
  EXPECT_EQ(settlement_currency_of(Json::object()), "USDT");
  EXPECT_EQ(error_of([&] { parse_symbol_rules(info, "DOGEUSDT"); }), "品种不可交易");
}

TEST(BinanceParse, AccountBalanceAndPositions) {
  EXPECT_EQ(parse_account(read_fixture("account.json")), 2u);
  EXPECT_THAT(error_of([] {
                parse_account({{"canTrade", false}});
              }),
              HasSubstr("没有合约交易权限"));
  EXPECT_EQ(parse_position_mode({{"dualSidePosition", true}}), "hedge");
  // The text "true" is not the JSON value true, so it does not switch the account to hedge mode.
  EXPECT_EQ(parse_position_mode({{"dualSidePosition", "true"}}), "one_way");

  const Json rows = read_fixture("balance.json");
  Balance usdt = balance_of(find_balance_row(rows, "USDT"), "USDT");
  EXPECT_EQ(usdt.balance, Decimal::from_string("1250.5"));
  EXPECT_EQ(usdt.unrealized, Decimal::from_string("-12.25"));
  EXPECT_EQ(usdt.available, Decimal::from_string("980.1"));
  // Equity is the balance plus the unrealized result: 1250.5 - 12.25 = 1238.25. Decimal keeps such
  // sums exact, so plain equality is enough.
  EXPECT_EQ(usdt.equity, Decimal::from_string("1238.25"));
  Balance none = balance_of(find_balance_row(rows, "USDC"), "USDC");
  EXPECT_TRUE(none.balance.is_zero() && none.equity.is_zero() && none.available.is_zero());

  const Json open = parse_positions(read_fixture("position_risk.json"));
  ASSERT_EQ(open.size(), 1u);
  const Json close = close_position_params("BTCUSDT", open[0]);
  // Closing with BUY means that the recorded position is short. The quantity is its size without
  // the sign, still text with its trailing zero.
  EXPECT_EQ(close["side"], "BUY");
  EXPECT_EQ(close["quantity"], "0.010");
  EXPECT_EQ(close["reduceOnly"], "true");
}

TEST(BinanceParse, AlgoOrdersTakeTheShapeOfOpenOrders) {
  std::set<std::string> ids;
  const Json rows = parse_algo_orders(read_fixture("open_algo_orders.json"), ids);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["orderId"], 4000000012345LL);
  EXPECT_EQ(rows[0]["type"], "STOP_MARKET");
  EXPECT_EQ(rows[0]["stopPrice"], "95500.00");
  EXPECT_EQ(rows[0]["_algo"], true);
  // The same id is a number in the row and text in the set.
  EXPECT_THAT(ids, ElementsAre("4000000012345"));
  // The wrapped form reads the same.
  std::set<std::string> again;
  EXPECT_EQ(parse_algo_orders({{"orders", read_fixture("open_algo_orders.json")}}, again), rows);
  EXPECT_EQ(error_of([&] { parse_algo_orders(Json::array({1}), again); }),
            "Binance算法挂单字段格式异常");
}

TEST(BinanceParse, ErrorBodiesGiveTheVenueCode) {
  BinanceErrorBody time = parse_error_body(read_fixture("error_time.json").dump());
  EXPECT_EQ(time.code, "-1021");
  EXPECT_EQ(time.msg, "timestamp outside of the receive window");
  // A body that is not a JSON object gives an empty code instead of an exception.
  EXPECT_EQ(parse_error_body("<html>blocked</html>").code, "");
  EXPECT_EQ(parse_error_body("[1]").code, "");
}

TEST(BinanceParse, AbsurdVenueNumbersAreRefused) {
  // The amounts are a huge exponent, a plain 1e13 and a tiny fraction. Both the parser and the
  // builder of the closing order must refuse each of them, since either can be handed a raw row.
  for (const char* amount :
       {"1E+999999", "10000000000000", "0.00000000000000000000000000000000000000000001"}) {
    EXPECT_THAT(error_of([&] {
                  parse_positions(Json::array({{{"positionAmt", amount}}}));
                }),
                HasSubstr("Binance持仓字段无效"))
        << amount;
    EXPECT_THAT(error_of([&] {
                  close_position_params("BTCUSDT", {{"positionAmt", amount}});
                }),
                HasSubstr("Binance持仓字段无效"))
        << amount;
  }
  EXPECT_THAT(error_of([] {
                parse_mark_price({{"markPrice", 5e12}});
              }),
              HasSubstr("Binance标记价格字段无效"));
}

}  // namespace
}  // namespace qv::venues
