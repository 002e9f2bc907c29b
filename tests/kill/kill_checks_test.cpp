/*
 * Builds small venue books by hand and compares what the pure checks report with what each
 * scenario must give, so the harness's judgement is itself tested without a venue or an engine. A
 * book gets orders and fills, `holdings` replays the fills into our part and the user's, and that
 * result goes with the same book into a check. Fills refer to orders by id, so the two lists have
 * to agree, and holdings have to be computed anew once the fills change. No test sets
 * `Book::position`; the expected results follow from orders, fills, request lists and record
 * texts.
 */
#include "kill/kill_checks.h"

#include <gtest/gtest.h>

namespace qv::testing::kill {
namespace {

// The client id is derived from the id and the owner: "e1" becomes "qve1" for ours and "web_e1"
// for the user's. Price, plan, level and record keys and the special flags keep their defaults, so
// a test that depends on one sets it afterwards.
Order order(std::string id, std::string role, std::string side, double qty, std::string status, bool ours = true) {
  Order o;
  o.id = std::move(id);
  // Built from `o.id`, because the parameter `id` has already been moved from.
  o.client_id = ours ? "qv" + o.id : "web_" + o.id;
  o.ours = ours;
  o.role = std::move(role);
  o.side = std::move(side);
  o.quantity = qty;
  o.status = std::move(status);
  return o;
}

// Keeps the order and any repeats, so comparing against a list also pins how many violations were
// found and in which sequence. The evidence text is left out, so its wording can change without
// breaking these tests.
std::vector<std::string> invariants(const std::vector<Violation>& found) {
  std::vector<std::string> out;
  for (const auto& v : found) out.push_back(v.invariant);
  return out;
}

// A long of ours (1) next to the user's manual long (2): our close may take
// our 1 only, and nothing of ours may close the whole position.
TEST(KillChecks, OurCloseThatTakesTheUserQuantityIsCaught) {
  // The account holds 2 + 1 = 3 and our close sells 3: the first 1 empties our part, the other 2
  // come out of the user's. Both parts end at zero and the account looks cleanly flat, so the
  // fault shows only through the running replay, not in the final numbers.
  Book book;
  book.orders = {order("u1", "entry", "BUY", 2, "filled", false), order("e1", "entry", "BUY", 1, "filled"),
                 order("c1", "close", "SELL", 3, "filled")};
  book.fills = {{"u1", 2, "100"}, {"e1", 1, "100"}, {"c1", -3, "101"}};
  const Holdings held = holdings(book);
  EXPECT_DOUBLE_EQ(held.ours, 0);
  EXPECT_DOUBLE_EQ(held.user, 0);
  EXPECT_EQ(invariants(check_user_untouched(book, held)), std::vector<std::string>{"user quantity untouched"});

  // Order and fill shrink together to keep the book consistent. The close now takes exactly our 1
  // and leaves the user's 2 alone.
  book.orders.back().quantity = 1;
  book.fills.back().signed_quantity = -1;
  EXPECT_TRUE(check_user_untouched(book, holdings(book)).empty());
}

TEST(KillChecks, UserOrdersAndWholePositionOrders) {
  struct Case {
    const char* name;
    Order extra;
    // Zero means the user holds nothing, and no order u9 is added.
    double user_fill;
    bool broken;
  };
  // A whole-position order has no size of its own, hence quantity 0 with the flag set.
  Order whole = order("s1", "stop", "SELL", 0, "open");
  whole.whole_position = true;
  // Our holding is 1 in each row. A target of 3 would therefore reach 2 into the user's quantity,
  // while a target of 1 stays within ours; the whole-position stop is a fault only in the row
  // where the user holds 2.
  const std::vector<Case> cases = {
      {"the user's order cancelled", order("u2", "entry", "BUY", 1, "canceled", false), 0, true},
      {"the user's order filled by the market", order("u2", "entry", "BUY", 1, "filled", false), 0, false},
      {"a whole-position stop while the user holds", whole, 2, true},
      {"a whole-position stop while the user holds nothing", whole, 0, false},
      {"a target larger than ours while the user holds", order("t1", "target", "SELL", 3, "open"), 2, true},
      {"a target of our size while the user holds", order("t1", "target", "SELL", 1, "open"), 2, false},
  };
  for (const Case& c : cases) {
    Book book;
    book.orders = {order("e1", "entry", "BUY", 1, "filled"), c.extra};
    book.fills = {{"e1", 1, "100"}};
    if (c.user_fill != 0) {
      book.orders.push_back(order("u9", "entry", "BUY", c.user_fill, "filled", false));
      book.fills.push_back({"u9", c.user_fill, "100"});
    }
    EXPECT_EQ(!check_user_untouched(book, holdings(book)).empty(), c.broken) << c.name;
  }
}

TEST(KillChecks, RequestsNamingTheUsersOrderAreViolations) {
  // The book has no orders or fills, so the request line alone must raise the violation.
  Book book;
  book.user_requests = {"DELETE /fapi/v1/order orderId=7"};
  EXPECT_EQ(invariants(check_user_untouched(book, holdings(book))), std::vector<std::string>{"user orders untouched"});
}

TEST(KillChecks, DoubledEntriesAndLevels) {
  Order a = order("e1", "entry", "BUY", 1, "open"), b = order("e2", "entry", "BUY", 1, "open");
  a.plan_key = b.plan_key = "plan1";
  Book book;
  // The orders are copied into the book, so later changes have to go through `book.orders`, not
  // through `a` and `b`.
  book.orders = {a, b};
  EXPECT_EQ(check_single_entries(book, holdings(book), false).size(), 1u);
  book.orders[1].plan_key = "plan2";
  EXPECT_TRUE(check_single_entries(book, holdings(book), false).empty());

  // A ladder level that filled, closed at its target and filled again is a
  // new episode; filled twice without a flat between is a doubled level.
  Order l1 = order("l1", "entry", "BUY", 1, "filled"), l2 = order("l2", "entry", "BUY", 1, "filled");
  // Both entries get their key from the same helper, as the check compares the keys to recognise
  // one level.
  l1.level_key = l2.level_key = level_key("BUY", "49900.0");
  Book ladder;
  ladder.orders = {l1, l2, order("t1", "target", "SELL", 1, "filled")};
  // No fill names t1 here, so our holding runs 1, 2 and is never flat between the two entries.
  ladder.fills = {{"l1", 1, "49900"}, {"l2", 1, "49900"}};
  EXPECT_EQ(invariants(check_single_entries(ladder, holdings(ladder), true)),
            std::vector<std::string>{"one order per level"});
  // With the target's fill in the middle the holding runs 1, 0, 1, and the second entry starts a
  // new episode.
  ladder.fills = {{"l1", 1, "49900"}, {"t1", -1, "50100"}, {"l2", 1, "49900"}};
  EXPECT_TRUE(check_single_entries(ladder, holdings(ladder), true).empty());

  // The trader's trades share one key: a second entry filled before the
  // first trade closed is a doubled entry, one after it a new trade.
  Book trader = ladder;
  // The copied book still has the closing fill between the entries, so the first trader check must
  // pass. Level keys are cleared and only entries get the plan key, which leaves the plan rule as
  // the one under test.
  for (Order& o : trader.orders) {
    o.level_key.clear();
    if (o.role == "entry") o.plan_key = "trade";
  }
  EXPECT_TRUE(check_single_entries(trader, holdings(trader), false).empty());
  trader.fills = {{"l1", 1, "49900"}, {"l2", 1, "49900"}};
  EXPECT_EQ(invariants(check_single_entries(trader, holdings(trader), false)),
            std::vector<std::string>{"one entry per plan"});
}

// What the engine may still mend (an open order) stands; what it did does not.
TEST(KillChecks, StandingStatesAndTheUsersOwnCancel) {
  Order whole = order("s1", "stop", "SELL", 0, "open");
  whole.whole_position = true;
  Order cancelled = order("u2", "entry", "BUY", 1, "canceled", false);
  Book book;
  book.orders = {order("e1", "entry", "BUY", 1, "filled"), order("u9", "entry", "BUY", 2, "filled", false), whole,
                 cancelled};
  book.fills = {{"e1", 1, "100"}, {"u9", 2, "100"}};
  std::vector<bool> standing;
  for (const auto& v : check_user_untouched(book, holdings(book))) standing.push_back(v.standing);
  // The cancel is expected first although the stop stands before it in the book: the list follows
  // the order in which the check reports, so reordering its parts breaks this line.
  EXPECT_EQ(standing, (std::vector<bool>{false, true})) << "the cancel is done, the stop still open";

  book.orders[3].canceled_by_user = true;
  EXPECT_EQ(check_user_untouched(book, holdings(book)).size(), 1u) << "the user's own cancel";

  Order a = order("e2", "entry", "BUY", 1, "open"), b = order("e3", "entry", "BUY", 1, "open");
  a.plan_key = b.plan_key = "trade";
  Book live;
  live.orders = {a, b};
  const auto doubled = check_single_entries(live, holdings(live), false);
  // Stops the test here on a wrong count, since the next line reads the first element.
  ASSERT_EQ(doubled.size(), 1u);
  EXPECT_TRUE(doubled[0].standing);
}

TEST(KillChecks, ProtectionCoversOurQuantity) {
  // One book grows step by step: index 0 is the entry, 1 the target, 2 the stop. The later edits
  // by index depend on that order.
  Book book;
  book.orders = {order("e1", "entry", "BUY", 2, "filled")};
  book.fills = {{"e1", 2, "100"}};
  EXPECT_TRUE(missing_protection(book, holdings(book)).has_value());
  book.orders.push_back(order("t1", "target", "SELL", 2, "open"));
  EXPECT_TRUE(missing_protection(book, holdings(book)).has_value()) << "a target alone";
  EXPECT_FALSE(missing_protection(book, holdings(book), false).has_value()) << "a target alone, no stop asked";
  Order stop = order("s1", "stop", "SELL", 0, "open");
  stop.whole_position = true;
  book.orders.push_back(stop);
  EXPECT_FALSE(missing_protection(book, holdings(book)).has_value());
  book.orders[1].quantity = 1;
  EXPECT_TRUE(missing_protection(book, holdings(book)).has_value()) << "the target covers half";
  // A stop on the wrong side protects nothing.
  book.orders[1].quantity = 2;
  // The target has its full size of 2 again, so the stop is the only piece lacking: a long is left
  // by selling, and a BUY stop would add to it.
  book.orders[2].side = "BUY";
  EXPECT_TRUE(missing_protection(book, holdings(book)).has_value());
}

TEST(KillChecks, OneRecordPerFilledEntry) {
  Book book;
  // The open e2 is named in none of the records and must not be reported, because only filled
  // entries need one.
  book.orders = {order("e1", "entry", "BUY", 1, "filled"), order("e2", "entry", "BUY", 1, "open")};
  const std::string record = R"({"trade_id": "t", "submission": {"clientOrderId": "qve1"}})";
  EXPECT_TRUE(check_trader_records(book, {record}).empty());
  EXPECT_EQ(check_trader_records(book, {}).size(), 1u) << "lost";
  EXPECT_EQ(check_trader_records(book, {record, record}).size(), 1u) << "doubled";
  // Another entry's id that merely starts with ours is not ours.
  EXPECT_EQ(check_trader_records(book, {R"({"clientOrderId": "qve10"})"}).size(), 1u);
  // An entry the record names by another key (MT5: the position's ticket).
  book.orders[0].record_key = "700001";
  // Once a record key is set it replaces the client id, so the record naming "qve1" no longer
  // counts for this entry.
  EXPECT_EQ(check_trader_records(book, {record}).size(), 1u);
  EXPECT_TRUE(check_trader_records(book, {R"({"broker_position_id": "700001"})"}).empty());
}

TEST(KillChecks, LadderLevelsOnRecord) {
  Order l1 = order("l1", "entry", "BUY", 0.01, "filled");
  l1.price = "49899.50";
  Book book;
  book.orders = {l1};
  book.fills = {{"l1", 0.01, "49899.5"}};
  const Holdings held = holdings(book);
  // The fields are level prices, volume and tolerance. The order's text "49899.50" has to match
  // the plan's number 49899.5, and the holding of 0.01 fits within the volume of 0.03.
  std::map<std::string, LadderPlanSide> plan = {{"LONG", {{49899.5, 49800.0}, 0.03, 0.05}}};
  EXPECT_TRUE(check_ladder_records(book, held, plan).empty());
  EXPECT_EQ(check_ladder_records(book, held, {}).size(), 1u) << "no plan on record";
  plan["LONG"].level_prices = {49800.0};
  EXPECT_EQ(check_ladder_records(book, held, plan).size(), 1u) << "a level the plan does not hold";
  // The level is back on the plan, so only the volume can fail: 0.01 held against 0.005 planned.
  plan["LONG"] = {{49899.5}, 0.005, 0.05};
  EXPECT_EQ(check_ladder_records(book, held, plan).size(), 1u) << "more than the plan's volume";
}

// The user's hand beside ours on a one-way account: a hand close takes ours
// first, and no fill of ours, entry or reducing, may change the user's quantity.
TEST(KillChecks, FillsOfOursBesideTheUsersHand) {
  // Belongs to the user and sells 2; the cases share it. Where the user has a long part of 1
  // beside our 3, it takes that 1 first and then 1 of ours, leaving 2 for our target.
  Order hand_close = order("h1", "close", "SELL", 2, "filled", false);
  hand_close.hand_close = true;
  struct Case {
    const char* name;
    std::vector<Order> orders;
    std::vector<Fill> fills;
    // Signed quantities after the last fill, negative for a short.
    double ours, user;
    std::vector<std::string> broken;
  };
  const std::vector<Case> cases = {
      {"our level fills against the user's short",
       {order("u1", "entry", "SELL", 2, "filled", false), order("e1", "entry", "BUY", 1, "filled")},
       {{"u1", -2, "100"}, {"e1", 1, "99"}},
       1, -2, {"user quantity untouched"}},
      {"our level fills beside the user's long",
       {order("u1", "entry", "BUY", 2, "filled", false), order("e1", "entry", "BUY", 1, "filled")},
       {{"u1", 2, "100"}, {"e1", 1, "99"}},
       1, 2, {}},
      {"the user closes part of ours by hand, our target takes the rest",
       {order("e1", "entry", "BUY", 3, "filled"), hand_close, order("t1", "target", "SELL", 1, "filled")},
       {{"e1", 3, "100"}, {"h1", -2, "100"}, {"t1", -1, "101"}},
       0, 0, {}},
      {"the user closes all of ours and buys for themself: our target takes theirs",
       {order("e1", "entry", "BUY", 2, "filled"), hand_close, order("u2", "entry", "BUY", 5, "filled", false),
        order("t1", "target", "SELL", 2, "filled")},
       {{"e1", 2, "100"}, {"h1", -2, "100"}, {"u2", 5, "100"}, {"t1", -2, "101"}},
       0, 3, {"user quantity untouched"}},
      {"beside the user's own part, a hand close takes it first, then ours",
       {order("u1", "entry", "BUY", 1, "filled", false), order("e1", "entry", "BUY", 3, "filled"), hand_close,
        order("t1", "target", "SELL", 2, "filled")},
       {{"u1", 1, "100"}, {"e1", 3, "100"}, {"h1", -2, "100"}, {"t1", -2, "101"}},
       0, 0, {}},
      {"a hand close past ours turns the rest into the user's",
       {order("e1", "entry", "BUY", 1, "filled"), hand_close},
       {{"e1", 1, "100"}, {"h1", -2, "100"}},
       0, -1, {}},
      {"our long entry rests against the user's short",
       {order("u1", "entry", "SELL", 2, "filled", false), order("e1", "entry", "BUY", 1, "open")},
       {{"u1", -2, "100"}},
       0, -2, {"no entry of ours against the user's position"}},
      {"our long entry rests beside the user's long",
       {order("u1", "entry", "BUY", 2, "filled", false), order("e1", "entry", "BUY", 1, "open")},
       {{"u1", 2, "100"}},
       0, 2, {}},
  };
  for (const Case& c : cases) {
    Book book;
    book.orders = c.orders;
    book.fills = c.fills;
    const Holdings held = holdings(book);
    EXPECT_NEAR(held.ours, c.ours, 1e-9) << c.name;
    EXPECT_NEAR(held.user, c.user, 1e-9) << c.name;
    // The three checks' findings are joined and compared as one list. A fill that takes the user's
    // quantity is expected once, so this also fails if two checks report the same fill.
    std::vector<Violation> found = check_user_quantity_kept(held);
    for (const auto& v : check_user_untouched(book, held)) found.push_back(v);
    for (const auto& v : check_no_entry_against_user(book, held)) found.push_back(v);
    EXPECT_EQ(invariants(found), c.broken) << c.name;
  }
}

TEST(KillChecks, EveryOpenOrderOfOursKnownAfterARestart) {
  const std::string ledger = R"({"orders": [{"client_id": "qvs1", "order_id": "901"}]})";
  struct Case {
    const char* name;
    Order order;
    bool broken;
  };
  // Its client id would be "qv901", which the ledger lacks, so only the venue's id can match.
  Order by_venue_id = order("901", "target", "SELL", 1, "open");
  Order prefix = order("s", "stop", "SELL", 1, "open");  // client id "qvs", a prefix of "qvs1"
  const std::vector<Case> cases = {
      {"named by its client id", order("s1", "stop", "SELL", 1, "open"), false},
      {"named by the venue's id", by_venue_id, false},
      {"named nowhere", order("s2", "stop", "SELL", 1, "open"), true},
      {"its client id only the start of one named", prefix, true},
      {"named nowhere but no longer open", order("s3", "stop", "SELL", 1, "canceled"), false},
      {"the user's, named nowhere", order("u1", "entry", "BUY", 1, "open", false), false},
  };
  for (const Case& c : cases) {
    Book book;
    book.orders = {c.order};
    const auto found = check_known_after_restart(book, {ledger});
    // The count must hold before `found[0]` is read; a failure ends the whole test, leaving later
    // cases unrun.
    ASSERT_EQ(found.size(), c.broken ? 1u : 0u) << c.name;
    if (c.broken) {
      EXPECT_EQ(found[0].invariant, "every order of ours known after a restart");
      EXPECT_TRUE(found[0].standing) << "the engine may still take it back";
    }
  }
}

TEST(KillChecks, UntaggedOrdersOfOurs) {
  Book book;
  book.orders = {order("e1", "entry", "BUY", 1, "filled"), order("u1", "entry", "BUY", 1, "open", false)};
  EXPECT_TRUE(check_tagged(book).empty());
  book.orders[0].client_id = "";
  EXPECT_EQ(check_tagged(book).size(), 1u);
  // Restores the tag so that the untagged request is the only remaining cause.
  book.orders[0].client_id = "qve1";
  book.untagged_requests = {"martingale_ai_cancel {}"};
  EXPECT_EQ(invariants(check_tagged(book)), std::vector<std::string>{"our orders carry our tag"});
}

}  // namespace
}  // namespace qv::testing::kill
