/*
 * Pins the text shown for positions held on an exchange. Each position becomes one line that
 * combines its own fields with the stop and target prices found in the open orders, and rows with
 * Binance or OKX field names go through the same function. Numbers in these lines follow the plain
 * style that exchange_number_text is tested for.
 */
#include "venues/exchange_display.h"

#include <gtest/gtest.h>

namespace qv::venues {
namespace {

TEST(ExchangeDisplayTest, NumberTextIsPlainWithoutTrailingZeros) {
  struct Case {
    Json value;
    bool sign;
    const char* text;
  };
  // A plus sign is added only on request and not to zero; "-0.000" also loses its minus. Values
  // that are not finite numbers give a dash, and so does 1E+999999, which would need a million
  // digits in plain form.
  const Case cases[] = {{Json("12.30"), true, "+12.3"},
                        {Json("-4.50"), true, "-4.5"},
                        {Json("0"), true, "0"},
                        {Json("-0.000"), false, "0"},
                        {Json("1E-7"), false, "0.0000001"},
                        {Json(2650.0), false, "2650"},
                        {Json("100"), false, "100"},
                        {Json("abc"), false, "-"},
                        {Json(), false, "-"},
                        {Json("NaN"), false, "-"},
                        {Json(true), false, "-"},
                        {Json(" 7.10 "), false, "7.1"},
                        {Json("1E+999999"), false, "-"}};
  for (const Case& c : cases)
    EXPECT_EQ(exchange_number_text(c.value, c.sign), c.text) << c.value.dump();
}

TEST(ExchangeDisplayTest, NoPositionsGivesTheEmptyLine) {
  EXPECT_EQ(format_exchange_positions(Json::array(), Json::array(), "BTCUSDT", "USDT"),
            "当前无交易所持仓和挂单 | BTCUSDT");
  // Values that are not arrays count as empty lists, and an empty symbol is replaced by a notice
  // that none is selected.
  EXPECT_EQ(format_exchange_positions(Json(), Json("bad"), "", "USDT"),
            "当前无交易所持仓和挂单 | 未选择品种");
}

TEST(ExchangeDisplayTest, BinancePositionWithStopAndReduceOnlyTakeProfit) {
  // The side BOTH says nothing about direction, so the negative amount makes this a short, and the
  // quantity is shown without its sign.
  Json positions = Json::array({{{"positionAmt", "-0.010"},
                                 {"positionSide", "BOTH"},
                                 {"entryPrice", "50000.00"},
                                 {"markPrice", "49500.50000000"},
                                 {"unRealizedProfit", "4.50"},
                                 {"leverage", "20"}}});
  // The first usable price wins: the stop at 0 is passed over, 51000 is taken and the later 52000
  // is ignored. A LIMIT order counts as a take profit only when it is reduce-only, so 47000 is
  // skipped for 48000.
  Json orders = Json::array({{{"type", "STOP_MARKET"}, {"stopPrice", "0"}},
                             {{"type", "STOP_MARKET"}, {"stopPrice", "51000.00"}},
                             {{"type", "LIMIT"}, {"reduceOnly", false}, {"price", "47000.00"}},
                             {{"type", "LIMIT"}, {"reduceOnly", true}, {"price", "48000.00"}},
                             {{"type", "STOP_MARKET"}, {"stopPrice", "52000"}}});
  EXPECT_EQ(format_exchange_positions(positions, orders, "BTCUSDT", "USDT"),
            "BTCUSDT 空 | 数量 0.01 | 开仓 50000 | 现价 49500.5 | 浮盈亏 +4.5 USDT | SL 51000 | "
            "TP 48000 | 杠杆 20x");
}

TEST(ExchangeDisplayTest, OkxRowsUseTheirOwnFieldNames) {
  Json positions = Json::array({{{"pos", "3"},
                                 {"posSide", "long"},
                                 {"avgPx", "3000.1"},
                                 {"markPx", "3010"},
                                 {"upl", "-1.20"},
                                 {"lever", ""}}});
  // One OKX row can carry both prices. The first row's -1 and empty text are unusable, so both
  // come from the second. The empty lever removes the leverage part instead of showing a dash.
  Json orders = Json::array(
      {{{"ordType", "oco"}, {"slTriggerPx", "-1"}, {"tpTriggerPx", ""}},
       {{"ordType", "conditional"}, {"slTriggerPx", "2900.0"}, {"tpTriggerPx", "3200.00"}}});
  EXPECT_EQ(
      format_exchange_positions(positions, orders, "ETH-USDT-SWAP", "USDT"),
      "ETH-USDT-SWAP 多 | 数量 3 | 开仓 3000.1 | 现价 3010 | 浮盈亏 -1.2 USDT | SL 2900 | TP 3200");
}

TEST(ExchangeDisplayTest, MissingValuesShowDashesAndSideFollowsTheSize) {
  // An empty positionAmt falls back to pos, here -2. Unreadable or huge sizes count as 0, and a
  // size of 0 with no side given is shown as short. A missing profit reads 0, while missing prices
  // read as a dash.
  Json positions = Json::array({{{"positionAmt", ""}, {"pos", "-2"}},
                                {{"positionAmt", "oops"}},
                                {{"positionAmt", "1E+999999999"}}});
  EXPECT_EQ(format_exchange_positions(positions, Json::array(), "X", "USDT"),
            "X 空 | 数量 2 | 开仓 - | 现价 - | 浮盈亏 0 USDT | SL - | TP -\n"
            "X 空 | 数量 0 | 开仓 - | 现价 - | 浮盈亏 0 USDT | SL - | TP -\n"
            "X 空 | 数量 0 | 开仓 - | 现价 - | 浮盈亏 0 USDT | SL - | TP -");
}

TEST(ExchangeDisplayTest, SevenPositionsGiveFiveLinesAndTheRest) {
  Json positions = Json::array();
  for (int i = 1; i <= 7; ++i) positions.push_back({{"positionAmt", std::to_string(i)}});
  std::string text = format_exchange_positions(positions, Json::array(), "BTCUSDT", "USDT");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The last line has no newline after it, so the loop leaves it for the push that follows.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  lines.push_back(text.substr(start));
  ASSERT_EQ(lines.size(), 6u);
  // rfind with position 0 is a prefix test; the fifth line must hold the position of size 5, so
  // input order is kept.
  EXPECT_EQ(lines[4].rfind("BTCUSDT 多 | 数量 5 |", 0), 0u);
  EXPECT_EQ(lines[5], "另有 2 个持仓，请在交易所查看");
}

}  // namespace
}  // namespace qv::venues
