#include "shell/hybrid_adapters.h"

#include <chrono>

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/trading_clock.h"
#include "rules/trade_lifecycle.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

class DayRecords : public ::testing::Test {
 protected:
  testing::TempDir dir;
  foundation::ManualClock clock{*foundation::parse_iso_time("2026-01-07T10:00:00", foundation::kBeijingOffsetSeconds)};
  rules::TradeLifecycleJournal journal{dir / "data", dir / "logs", clock};
  TradingDayRecords cache;
  const std::string day = "2026-01-07";

  std::string close_one() {
    clock.advance(60);
    const std::string id = journal.begin({.venue = "mt5",
                                          .symbol = "XAUUSD",
                                          .profile = "short",
                                          .decision_price = 2000.0,
                                          .planned_side = "LONG",
                                          .entry_type = "MARKET",
                                          .requested_entry = 2000.0,
                                          .stop_loss = 1990.0,
                                          .take_profit = 2020.0})["trade_id"];
    journal.filled({.side = "LONG", .fill_price = 2000.0});
    journal.close({.reason = "manual_safe_close", .exit_price = 2001.0, .realized_pnl = 1.0});
    return id;
  }
  // Stamps the folder as changed long ago, so that the cache may trust it.
  void settle() {
    fs::last_write_time(journal.lifecycle_dir(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
};

TEST_F(DayRecords, ReadsAgainOnlyWhenTheFolderChanged) {
  for (int i = 0; i < 30; ++i) close_one();
  settle();
  const std::vector<Json> fresh = journal.for_trading_day(day);
  ASSERT_EQ(fresh.size(), 30u);
  EXPECT_EQ(cache.get(journal, day), fresh);
  EXPECT_EQ(cache.get(journal, day), fresh);
  EXPECT_EQ(cache.reads(), 1);

  // A new closed trade is picked up at the next pass.
  const std::string id = close_one();
  const std::vector<Json> with_new = cache.get(journal, day);
  EXPECT_EQ(cache.reads(), 2);
  EXPECT_EQ(with_new, journal.for_trading_day(day));
  ASSERT_EQ(with_new.size(), 31u);
  EXPECT_EQ(with_new.back()["trade_id"], id);
  // A folder changed just now is read again: a second change in the same
  // tick would not move its stamp.
  cache.get(journal, day);
  EXPECT_EQ(cache.reads(), 3);
  settle();
  cache.get(journal, day);
  cache.get(journal, day);
  EXPECT_EQ(cache.reads(), 4);

  // Another day is another read.
  EXPECT_TRUE(cache.get(journal, "2026-01-08").empty());
  EXPECT_EQ(cache.reads(), 5);
}

TEST_F(DayRecords, NoFolderYetAndABadDay) {
  EXPECT_TRUE(cache.get(journal, day).empty());
  EXPECT_THROW(cache.get(journal, "yesterday"), std::exception);
  close_one();
  EXPECT_EQ(cache.get(journal, day).size(), 1u);  // the throw kept nothing stale
}

}  // namespace
}  // namespace qv::shell
