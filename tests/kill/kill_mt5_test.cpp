// The kill harness's reading of the fake MT5 bridge service: what the checks
// see of our trade, its protection and the user's own orders and positions.
#include "kill/kill_mt5.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/clock.h"
#include "kill/kill_checks.h"
#include "support/fake_mt5_service.h"
#include "support/temp_dir.h"
#include "venues/bridge.h"

namespace qv::testing::kill {
namespace {

class KillMt5Venue : public ::testing::Test {
 protected:
  void SetUp() override {
    price->pin(0, 2650.0);
    FakeMt5Options options;
    options.price_path = [p = price](double t) { return (*p)(t); };
    service = std::make_unique<FakeMt5Service>(dir / "mailbox", clock, options);
    service->step();
  }

  // One command through the mailbox, answered by one pass of the service.
  void send(const std::string& command, const Json& arguments) {
    venues::BridgeCommand c;
    c.id = "c" + std::to_string(++sent);
    c.command = command;
    c.created_at = static_cast<long long>(clock.now());
    c.bridge_session = service->session();
    c.arguments = arguments;
    venues::publish_mailbox_file(venues::MailboxPaths(dir / "mailbox").command, c.to_json());
    service->step();
  }
  void move(double mid) {
    price->set(mid);
    clock.advance(1);
    service->step();
  }
  Book read() { return venue->read(); }
  static std::vector<std::string> invariants(const std::vector<Violation>& found) {
    std::vector<std::string> out;
    for (const auto& v : found) out.push_back(v.invariant);
    return out;
  }

  TempDir dir;
  foundation::ManualClock clock;
  std::shared_ptr<Mt5Price> price = std::make_shared<Mt5Price>();
  std::unique_ptr<FakeMt5Service> service;
  std::unique_ptr<Venue> venue;
  int sent = 0;
};

TEST_F(KillMt5Venue, OurTradeItsProtectionAndItsCloseBesideTheUsersOwn) {
  venue = mt5_venue(*service, price, false);
  send(venues::bridge_command::kTraderPlace, Json{{"symbol", "XAUUSD"},
                                                  {"side", "LONG"},
                                                  {"entry_type", "MARKET"},
                                                  {"volume", 0.01},
                                                  {"stop_loss", 2640.0},
                                                  {"take_profit", 2670.0}});
  const std::string manual = venue->user_order("SELL", "0.05", "");
  const std::string limit = venue->user_order("BUY", "0.05", "2400.00");
  service->step();

  Book book = read();
  Holdings held = holdings(book);
  EXPECT_DOUBLE_EQ(held.ours, 0.01);
  EXPECT_DOUBLE_EQ(held.user, -0.05);
  EXPECT_FALSE(missing_protection(book, held)) << *missing_protection(book, held);
  ASSERT_EQ(held.episode_entries.size(), 1u);
  const Order* entry = find_order(book, held.episode_entries[0]);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->record_key, entry->id) << "the trade record names the position by its ticket";
  EXPECT_TRUE(
      check_trader_records(book, {R"({"broker_position_id": ")" + entry->id + R"("})"}).empty());
  EXPECT_TRUE(check_user_untouched(book, held).empty());
  EXPECT_TRUE(check_tagged(book).empty());

  // The stop fires: we are flat, the user's position and limit stay.
  move(2639.0);
  book = read();
  held = holdings(book);
  EXPECT_DOUBLE_EQ(held.ours, 0);
  EXPECT_DOUBLE_EQ(held.user, -0.05);
  EXPECT_FALSE(missing_protection(book, held));
  EXPECT_TRUE(check_user_untouched(book, held).empty());

  // The user takes their limit back by hand: nothing of theirs was touched.
  EXPECT_TRUE(venue->user_cancel(limit));
  EXPECT_FALSE(venue->user_cancel(limit)) << "gone already";
  EXPECT_TRUE(check_user_untouched(read(), held).empty());

  // A whole-account close takes the user's position (and a fresh limit) with it.
  venue->user_order("BUY", "0.05", "2400.00");
  send(venues::bridge_command::kCloseAll, Json{{"dry_run", false}});
  book = read();
  EXPECT_EQ(invariants(check_user_untouched(book, holdings(book))),
            (std::vector<std::string>{"user orders untouched", "user orders untouched"}));
  EXPECT_FALSE(venue->user_close(manual, "SELL", "0.05"))
      << "closed by the engine, not by the user";
}

TEST_F(KillMt5Venue, UnprotectedPositionsDoubledLevelsAndForeignCommands) {
  venue = mt5_venue(*service, price, true);
  for (int i = 0; i < 2; ++i) {
    send(venues::bridge_command::kMartingalePlace, Json{{"symbol", "XAUUSD"},
                                                        {"side", "LONG"},
                                                        {"entry_type", "LIMIT"},
                                                        {"volume", 0.01},
                                                        {"price", 2645.0}});
  }
  Book book = read();
  EXPECT_EQ(invariants(check_single_entries(book, holdings(book), true)),
            std::vector<std::string>{"one order per level"});

  // Both fill; no take profit of ours covers them yet.
  move(2644.0);
  book = read();
  Holdings held = holdings(book);
  EXPECT_DOUBLE_EQ(held.ours, 0.02);
  EXPECT_TRUE(missing_protection(book, held, false).has_value());
  send(venues::bridge_command::kMartingaleSyncTp, Json{{"side", "LONG"}, {"take_profit", 2655.0}});
  book = read();
  EXPECT_FALSE(missing_protection(book, holdings(book), false).has_value());

  // The trader's command from the ladder is another strategy's.
  EXPECT_TRUE(check_tagged(book).empty());
  send(venues::bridge_command::kTraderCancel, Json::object());
  EXPECT_EQ(invariants(check_tagged(read())), std::vector<std::string>{"our orders carry our tag"});
}

}  // namespace
}  // namespace qv::testing::kill
