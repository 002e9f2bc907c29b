/*
 * Checks the record files of the exchange code against a temporary folder: how they are named,
 * what they hold and how they are read back. Records are written with a fixed clock value, which
 * decides both the file name and the time field, and are then read through the newest-records and
 * trading-day readers. Two small text helpers are covered as well, one that shortens venue
 * messages and one that accepts or refuses account ids.
 */
#include "exchange/exchange_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "support/temp_dir.h"

namespace qv::exchange {
namespace {
namespace fs = std::filesystem;

// Near this size neighbouring doubles lie about 0.24 microseconds apart, so the six decimals
// survive closely enough to give 000123 in the file name.
constexpr double kNow = 1773115509.000123;  // 2026-03-10 12:05:09.000123 Beijing

TEST(ExchangeRecords, TwoRecordsOfOneMicrosecondKeepBothFiles) {
  qv::testing::TempDir dir;
  fs::create_directories(dir.path() / "orders");
  const auto a = write_exchange_record(dir.path(), "orders", "acc", "ETHUSDT",
                                       Json{{"event", "entry_filled"}}, kNow);
  // Same folder and same clock value as the first write, so the plain time name is already taken
  // and the second record has to get another one.
  const auto b = write_exchange_record(dir.path(), "orders", "acc", "ETHUSDT",
                                       Json{{"event", "safe_close"}}, kNow);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.filename().string(), "20260310_120509_000123.txt");
  const auto records = newest_records(dir.path() / "orders", 10);
  ASSERT_EQ(records.size(), 2u);
  // The reader returns the chosen records oldest first. With equal times that order must still
  // hold, so the second file's name may not put it ahead of the first.
  EXPECT_EQ(records[0]["event"], "entry_filled");
  EXPECT_EQ(records[1]["event"], "safe_close");
}

TEST(ExchangeRecords, RecordStartsWithTimeAccountAndSymbol) {
  qv::testing::TempDir dir;
  fs::create_directories(dir.path() / "ai3");
  // The payload brings its own "symbol". The argument has to win, and the key must stay in third
  // place instead of appearing again after the output.
  const auto path = write_exchange_record(
      dir.path(), "ai3", "acc", "ETHUSDT",
      Json{{"input", {{"kind", "daily"}}}, {"output", {{"grade", "B"}}}, {"symbol", "forged"}}, kNow);
  const Json record = foundation::read_json_file(path);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("time", "account_id", "symbol", "input", "output"));
  EXPECT_EQ(record["time"], "2026-03-10T12:05:09.000123+08:00");
  EXPECT_EQ(record["symbol"], "ETHUSDT");
  // The folder name is refused when it would lead out of the base folder.
  EXPECT_THROW(write_exchange_record(dir.path(), "../x", "a", "s", Json::object(), kNow),
               foundation::ValueError);
}

TEST(ExchangeRecords, NewestRecordsAndTradingDayRecordsSkipBrokenFiles) {
  qv::testing::TempDir dir;
  const fs::path orders = dir.path() / "orders";
  fs::create_directories(orders);
  // 05:59 Beijing belongs to the trading day before; 06:00 starts the new one.
  const double day_start = 1773093600;  // 2026-03-10 06:00 Beijing
  write_exchange_record(dir.path(), "orders", "a", "s", Json{{"event", "before"}}, day_start - 60);
  write_exchange_record(dir.path(), "orders", "a", "s", Json{{"event", "first"}}, day_start);
  write_exchange_record(dir.path(), "orders", "a", "s", Json{{"event", "second"}}, day_start + 60);
  // Its name makes it the newest file and puts it inside the same trading day, so both readers
  // meet it.
  qv::testing::write_text(orders / "20260310_070000_000000.txt", "{torn");
  const auto day = trading_day_records(orders, "2026-03-10");
  ASSERT_EQ(day.size(), 2u);
  EXPECT_EQ(day[0]["event"], "first");
  EXPECT_EQ(day[1]["event"], "second");
  // The limit counts files before they are parsed: the two newest are the torn one and "second",
  // which leaves one record. "first" does not move up.
  const auto newest = newest_records(orders, 2, true);
  ASSERT_EQ(newest.size(), 1u);  // the torn newest file is skipped, not replaced
  EXPECT_EQ(newest[0]["event"], "second");
  EXPECT_TRUE(newest_records(dir.path() / "missing", 5).empty());
}

TEST(ExchangeRecords, VenueTextsLoseAddressesAndQueries) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A full address goes as a whole up to the next space, while a bare path keeps its path and
  // loses only the query. A question mark followed by a space, or the full-width one, is ordinary
  // text and stays.
  const Case cases[] = {
      {"HTTP 503 from https://fapi.binance.com/fapi/v1/order?symbol=ETH&signature=abc",
       "HTTP 503 from <url>"},
      {"请求失败: /api/v5/trade/order?instId=BTC-USDT-SWAP 超时", "请求失败: /api/v5/trade/order 超时"},
      {"连接 http://127.0.0.1:9/x 被拒绝", "连接 <url> 被拒绝"},
      {"订单数量无效？请检查", "订单数量无效？请检查"},
      {"why? because", "why? because"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_venue_text(c.text), c.want) << c.text;
}

TEST(ExchangeRecords, AccountIdsMustBeThirtyTwoLowerHexDigits) {
  EXPECT_TRUE(is_account_id("0123456789abcdef0123456789abcdef"));
  // Covers empty, upper case, a path, 31 and 33 digits, and a slash within the right length of 32,
  // so neither a length check nor a character check alone would pass.
  for (const char* bad : {"", "0123456789ABCDEF0123456789abcdef", "../../etc/passwd",
                          "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "0123456789abcdef/123456789abcdef"}) {
    EXPECT_FALSE(is_account_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::exchange
