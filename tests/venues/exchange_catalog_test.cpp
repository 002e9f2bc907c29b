/*
 * Pins how typed text finds instruments in an exchange's symbol list. filter_symbols gives the
 * sorted matches for a picker, symbol_match_key gives the form in which query and entry are
 * compared, and resolve_symbol settles on one name.
 */
#include "venues/exchange_catalog.h"

#include <gtest/gtest.h>

namespace qv::venues {
namespace {

using Catalog = std::vector<std::string>;

// The lower-case entry, the repeated BTCUSDT and the blank are deliberate: results come back in
// upper case, once each and without the blank.
const Catalog kBinance = {"ETHUSDT",  "BTCUSDT",      "BTCUSDC",  "BTCDOMUSDT", "SOLUSDT",
                          "DOGEUSDT", "1000PEPEUSDT", "SANDUSDT", "ethbtc",     "BTCUSDT",
                          ""};
const Catalog kOkx = {"ETH-USDT-SWAP", "ETH-USD-SWAP", "BTC-USDT-SWAP", "SAND-USDT-SWAP"};

TEST(ExchangeCatalogTest, FilterMatchesByLettersAndDigitsAndChineseNames) {
  struct Case {
    const Catalog* catalog;
    const char* query;
    Catalog expected;
  };
  // Punctuation is dropped before comparing and a match may lie anywhere: "eth_usd" becomes
  // ETHUSD, which both ETH swaps contain. Results keep the dashes of the catalog entry.
  const Case cases[] = {
      {&kBinance, "比特币", {"BTCDOMUSDT", "BTCUSDC", "BTCUSDT", "ETHBTC"}},
      {&kBinance, " btc-usdt ", {"BTCUSDT"}},
      {&kBinance, "Eth", {"ETHBTC", "ETHUSDT"}},
      {&kBinance, "狗狗币", {"DOGEUSDT"}},
      {&kOkx, "闪迪", {"SAND-USDT-SWAP"}},
      {&kOkx, "eth_usd", {"ETH-USD-SWAP", "ETH-USDT-SWAP"}},
      {&kOkx, "以太坊币", {}},  // not an alias: no entry holds those characters
      {&kBinance, "xyz", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_symbols(*c.catalog, c.query), c.expected) << c.query;
}

TEST(ExchangeCatalogTest, EmptyQueryListsTheFirstEntriesSortedAndDistinct) {
  Catalog big;
  // Filled from the highest number down and then given a duplicate, the list has 1001 entries,
  // 1000 of them distinct. The default limit leaves 300.
  for (int i = 999; i >= 0; --i) big.push_back("S" + std::to_string(1000 + i) + "USDT");
  big.push_back("S1000USDT");
  Catalog result = filter_symbols(big, "");
  ASSERT_EQ(result.size(), 300u);
  EXPECT_EQ(result.front(), "S1000USDT");
  EXPECT_EQ(result[1], "S1001USDT");
  EXPECT_EQ(filter_symbols(kBinance, "  ", 3), (Catalog{"1000PEPEUSDT", "BTCDOMUSDT", "BTCUSDC"}));
}

TEST(ExchangeCatalogTest, KeysKeepLettersOfAnyScript) {
  EXPECT_EQ(symbol_match_key("btc-usdt swap"), "BTCUSDTSWAP");
  EXPECT_EQ(symbol_match_key("比特/币 1"), "比特币1");
  EXPECT_EQ(filter_symbols({"测试币-USDT", "BTCUSDT"}, "测试"), (Catalog{"测试币-USDT"}));
}

TEST(ExchangeCatalogTest, ResolveTurnsTypedTextIntoOneInstrument) {
  struct Case {
    Catalog catalog;
    const char* text;
    const char* expected;
  };
  // Unlike the filter, a match must begin at the front: "pepe" does not reach 1000PEPEUSDT and
  // comes back as PEPE. Among several candidates the USDT one wins.
  const Case cases[] = {
      {{"ETHUSDT", "ETHBTC", "ETHUSDC"}, "eth", "ETHUSDT"},
      {kOkx, "ETH", "ETH-USDT-SWAP"},
      {kBinance, "pepe", "PEPE"},
      {kBinance, "btc-usdt", "BTCUSDT"},
      {kBinance, "以太坊", "ETHUSDT"},
      {kBinance, "1000pepe", "1000PEPEUSDT"},
      {{"ETHBTC", "ETHUSDC"}, "eth", "ETH"},  // two candidates, neither USDT: the text itself
      {{"ETHBTC"}, "eth", "ETHBTC"},          // the only candidate
      {kBinance, "  sol usdt ", "SOLUSDT"},
      {kBinance, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_symbol(c.catalog, c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace qv::venues
