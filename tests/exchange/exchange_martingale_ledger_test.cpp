/*
 * Builds small venue snapshots by hand, made of our ladder orders, a fill list and a position
 * list, and checks how own_holdings divides each position between our ladder and the user's own
 * trading. The order ids carry meaning: the helper that builds an order reads its role back out of
 * the id, and a fill counts as ours through the order id it names. The remaining tests cover what
 * surrounds that split: the average entry of our fills, the wait for a fill list that trails the
 * positions, the round trip of the orders file, and the parsing of ids.
 */
#include "exchange/ladder_ledger.h"

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::exchange {
namespace {

using venues::VenueOrderState;
using Status = VenueOrderState::Status;

// The kind letter has to land at index kLadderTagLength, so the tag's nine characters must match
// that constant; the LadderIds test writes a letter at that index.
constexpr const char* kTag = "QVM123abc";

Decimal dec(const char* text) { return Decimal::from_string(text); }

// The kind letter comes straight after the tag and the side letter after it, so id('E', 'L',
// "aaaaaaaaaaaa") gives "QVM123abcELaaaaaaaaaaaa". An attached stop is tied to its entry by using
// the same rest with kind 'P'.
std::string id(char kind, char side, const char* rest) { return std::string(kTag) + kind + side + rest; }

// An empty order_id together with a nullopt status stands for an order the venue has not answered.
// A null executed leaves the field at its default, which differs from passing "0".
OwnOrder order(const std::string& client_id, const char* side, const char* order_id, std::optional<Status> status,
               const char* executed = nullptr, const char* position_side = "") {
  OwnOrder o;
  o.client_id = client_id;
  // The optional is dereferenced unchecked, so client_id must carry the tag and a known kind
  // letter.
  o.role = ladder_role(*ladder_kind_of(client_id));
  o.side = side;
  o.position_side = position_side;
  o.order_id = order_id;
  o.status = status;
  o.conditional = o.role == OwnRole::stop || o.role == OwnRole::protection;
  if (executed) o.executed = dec(executed);
  return o;
}

// The fill id joins order id and quantity, so two fills of one order with equal quantities would
// share an id; give them different quantities or overwrite the id as the timed lambda does.
Json fill(const char* order_id, const char* side, const char* qty, const char* price, const char* position_side = "BOTH") {
  return {{"id", std::string("f") + order_id + qty}, {"orderId", order_id}, {"side", side}, {"qty", qty},
          {"price", price}, {"realizedPnl", "0"}, {"commission", "0.01"}, {"positionSide", position_side}};
}

// The amount is signed, negative for a short, and the entry price is fixed at 49000. A test that
// depends on the entry price has to build its own row.
Json position(const char* amount, const char* side = "BOTH") {
  return {{"symbol", "BTCUSDT"}, {"positionAmt", amount}, {"entryPrice", "49000"}, {"positionSide", side}};
}

// Expected result for one side: ours and users are unsigned sizes, unsettled is compared with
// outcome_unknown and fills_unshown with lagging.
struct SideCase {
  const char* ours;
  const char* users;
  bool unsettled;
  bool fills_unshown = false;
};

struct HoldingsCase {
  const char* name;
  std::vector<OwnOrder> orders;
  Json fills;
  Json positions;
  bool hedge;
  SideCase long_side, short_side;
  const char* users_before = "0";  // the user's net position when our first fill came
};

TEST(OwnHoldings, OursIsOurFillsAndTheRestIsTheUsers) {
  const OwnOrder e1 = order(id('E', 'L', "aaaaaaaaaaaa"), "BUY", "11", Status::filled, "0.01");
  const OwnOrder e2 = order(id('E', 'L', "bbbbbbbbbbbb"), "BUY", "12", Status::filled, "0.02");
  const OwnOrder resting = order(id('E', 'L', "cccccccccccc"), "BUY", "13", Status::open, "0");
  const OwnOrder tp_filled = order(id('T', 'L', "dddddddddddd"), "SELL", "14", Status::filled, "0.03");
  OwnOrder stop_fired = order(id('S', 'L', "eeeeeeeeeeee"), "SELL", "15", Status::triggered);
  // A fired stop fills under its child's order id, so a fill of order 16 must be credited to this
  // stop although its own id is 15.
  stop_fired.child_order_ids = {"16"};
  const OwnOrder unanswered = order(id('E', 'L', "ffffffffffff"), "BUY", "", std::nullopt);
  // Shares its rest with the resting entry. Unlike the unanswered entry above, a missing answer
  // here must not leave the outcome unknown.
  const OwnOrder rider = order(id('P', 'L', "cccccccccccc"), "SELL", "", std::nullopt);
  const Json both_fills = Json::array({fill("11", "BUY", "0.01", "49000"), fill("12", "BUY", "0.02", "48500")});
  // One-way cases work on the net amount: with 0.050 held before us and fills of 0.01 and 0.02, a
  // shown 0.080 splits into 0.03 ours and 0.050 the user's. If the venue shows only 0.010 of our
  // 0.03, ours is cut to 0.01 and both sides lag, because they share one net position. In hedge
  // mode a lag on the long leaves the short unaffected. The filled take profit has no row in the
  // fill list, but its order reports 0.03 executed, equal to both entries.
  const HoldingsCase cases[] = {
      {"a resting ladder beside the user's buy", {resting}, Json::array(), Json::array({position("0.050")}), false,
       {"0", "0.050", false}, {"0", "0", false}},
      {"two levels filled into the user's position", {e1, e2, resting}, both_fills,
       Json::array({position("0.080")}), false, {"0.03", "0.050", false}, {"0", "0", false}, "0.050"},
      {"our take profit filled: flat", {e1, e2, tp_filled}, both_fills, Json::array(), false, {"0", "0", false},
       {"0", "0", false}},
      {"the user sold past our long: the short is the user's", {e1},
       Json::array({fill("11", "BUY", "0.01", "49000"), fill("99", "SELL", "0.06", "48000")}),
       Json::array({position("-0.050")}), false, {"0", "0", false}, {"0", "0.050", false}},
      {"our stop fired, its fill not listed yet", {e1, stop_fired}, Json::array({fill("11", "BUY", "0.01", "49000")}),
       Json::array(), false, {"0", "0", true, true}, {"0", "0", true, true}},
      {"our stop fired and filled", {e1, stop_fired},
       Json::array({fill("11", "BUY", "0.01", "49000"), fill("16", "SELL", "0.01", "48000")}), Json::array(), false,
       {"0", "0", false}, {"0", "0", false}},
      {"an entry sent and never answered", {unanswered}, Json::array(), Json::array({position("0.010")}), false,
       {"0", "0.010", true}, {"0", "0", true}},
      {"an attached stop the venue has not made yet", {resting, rider}, Json::array(), Json::array(), false,
       {"0", "0", false}, {"0", "0", false}},
      {"our fill the venue's position list does not show yet", {e1, e2},  both_fills, Json::array(), false,
       {"0", "0", false, true}, {"0", "0", false, true}},
      {"the venue shows part of our fills", {e1, e2}, both_fills, Json::array({position("0.010")}), false,
       {"0.01", "0", false, true}, {"0", "0", false, true}},
      {"hedge mode: our long shown short of our fills, the short apart",
       {order(id('E', 'L', "hhhhhhhhhhhh"), "BUY", "22", Status::filled, "0.02", "LONG")},
       Json::array({fill("22", "BUY", "0.02", "49000", "LONG")}), Json::array({position("-0.020", "SHORT")}), true,
       {"0", "0", false, true}, {"0", "0.020", false, false}},
      {"hedge mode keeps the sides apart",
       {order(id('E', 'L', "gggggggggggg"), "BUY", "21", Status::filled, "0.01", "LONG")},
       Json::array({fill("21", "BUY", "0.01", "49000", "LONG")}),
       Json::array({position("0.010", "LONG"), position("-0.020", "SHORT")}), true, {"0.01", "0.000", false},
       {"0", "0.020", false}},
  };
  for (const HoldingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingsRules rules;
    // The empty key is the one-way net position; hedge sides have keys of their own, such as
    // "SHORT".
    rules.base[""] = dec(c.users_before);
    const OwnHoldings h = own_holdings(c.orders, venues::read_fills(c.fills), venues::read_positions(c.positions),
                                       c.hedge, rules);
    // The pairs hold references, so h has to be a named object that outlives this array.
    const std::pair<const LedgerView&, const SideCase&> sides[] = {{h.long_side, c.long_side},
                                                                   {h.short_side, c.short_side}};
    for (const auto& [got, want] : sides) {
      EXPECT_EQ(got.ours, dec(want.ours));
      EXPECT_EQ(got.users(), dec(want.users));
      EXPECT_EQ(got.outcome_unknown, want.unsettled);
      EXPECT_EQ(got.lagging, want.fills_unshown);
    }
  }
}

// The expected entry is (0.01 × 50000 + 0.03 × 49000) / 0.04 = 49250. The user's 0.5 at 51000 must
// affect neither that average nor our 0.04 of the 0.540 held.
TEST(OwnHoldings, OurEntryIsTheAverageOfOurEntryFills) {
  const std::vector<OwnOrder> orders = {order(id('E', 'L', "aaaaaaaaaaaa"), "BUY", "11", Status::filled, "0.01"),
                                        order(id('E', 'L', "bbbbbbbbbbbb"), "BUY", "12", Status::filled, "0.03")};
  const Json fills = Json::array({fill("11", "BUY", "0.01", "50000"), fill("12", "BUY", "0.03", "49000"),
                                  fill("99", "BUY", "0.5", "51000")});  // the user's
  const OwnHoldings h = own_holdings(orders, venues::read_fills(fills),
                                     venues::read_positions(Json::array({position("0.540")})), false);
  // ASSERT ends the test here, so the next line never dereferences an empty optional.
  ASSERT_TRUE(h.long_side.our_entry.has_value());
  EXPECT_EQ(*h.long_side.our_entry, dec("49250"));
  EXPECT_EQ(h.long_side.ours, dec("0.04"));
}

// The list holds what our fills alone hold: at the average entry our fills
// make (as the venue averages: an addition averages in, a reduction keeps it)
// the side is ours; at another, fills not listed yet moved it (the user
// closed ours by hand and opened as much again), and nothing is decided until
// they are listed or the wait for the list ends.
TEST(OwnHoldings, AnEntryOurFillsCannotMakeIsAFillHistoryNotListedYet) {
  const OwnOrder e1 = order(id('E', 'L', "aaaaaaaaaaaa"), "BUY", "11", Status::filled, "0.02");
  const OwnOrder e2 = order(id('E', 'L', "bbbbbbbbbbbb"), "BUY", "12", Status::filled, "0.01");
  // Still open with 0.01 executed, so it is a partly filled reduction.
  const OwnOrder tp = order(id('T', 'L', "cccccccccccc"), "SELL", "13", Status::open, "0.01");
  auto at = [](const char* amount, const char* entry) {
    return Json::array({{{"symbol", "BTCUSDT"}, {"positionAmt", amount}, {"entryPrice", entry}, {"positionSide", "BOTH"}}});
  };
  struct Case {
    const char* name;
    std::vector<OwnOrder> orders;
    Json fills;
    Json positions;
    bool list_waited_for;
    bool lagging;
  };
  const Json one = Json::array({fill("11", "BUY", "0.02", "49997.5")});
  const Json two = Json::array({fill("11", "BUY", "0.02", "50000"), fill("12", "BUY", "0.01", "49000")});
  // Order matters: selling 0.01 first leaves 0.01 at 50000, and adding 0.01 at 49000 gives 49500.
  // With both buys first the average would stay at 49666.67 after the sale.
  const Json reduced_then_added = Json::array(
      {fill("11", "BUY", "0.02", "50000"), fill("13", "SELL", "0.01", "51000"), fill("12", "BUY", "0.01", "49000")});
  // The same three fills in one millisecond as OKX lists them, newest first:
  // the venue's trade ids keep their order.
  auto timed = [](Json row, const char* trade_id) {
    row["id"] = trade_id;
    // Equal times leave only the trade id to order these fills by.
    row["time"] = 1798000000000LL;
    return row;
  };
  // Replayed as listed, the first buy and the sale cancel out and the last buy leaves 0.02 at
  // 50000, which does not match the 49500 shown. Ordered by id, 901 to 903, they give 49500.
  const Json newest_first = Json::array({timed(fill("12", "BUY", "0.01", "49000"), "903"),
                                          timed(fill("13", "SELL", "0.01", "51000"), "902"),
                                          timed(fill("11", "BUY", "0.02", "50000"), "901")});
  // The comparison needs a narrow tolerance: 49666.66666667 is a rounded 1490 / 0.03 and must
  // match, while 50000.1 against 49997.5, about 0.005% apart, must not.
  const Case cases[] = {
      {"our one fill, at its price", {e1}, one, at("0.02", "49997.5"), true, false},
      {"fills of one millisecond listed newest first", {e1, e2, tp}, newest_first, at("0.02", "49500"), true, false},
      {"our one fill, at the price of another's", {e1}, one, at("0.02", "50000.1"), true, true},
      {"the same once the wait for the list is over", {e1}, one, at("0.02", "50000.1"), false, false},
      {"two fills of ours averaged", {e1, e2}, two, at("0.03", "49666.66666667"), true, false},
      {"a reduction keeps the average, an addition averages in", {e1, e2, tp}, reduced_then_added,
       at("0.02", "49500"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingsRules rules;
    // A base of zero means the user held nothing before us, so a matching position can be ours
    // alone.
    rules.base[""] = Decimal(0);
    const bool waits = c.list_waited_for;
    // Stands in for the time limit on waiting and ignores its arguments. Once it returns false, a
    // mismatched entry no longer blocks the decision and the holding is taken as ours.
    rules.wait_for_list = [waits](const std::string&, const Decimal&) { return waits; };
    const OwnHoldings h =
        own_holdings(c.orders, venues::read_fills(c.fills), venues::read_positions(c.positions), false, rules);
    EXPECT_EQ(h.long_side.lagging, c.lagging);
    EXPECT_EQ(h.net.holding, c.lagging ? Holding::unknown : Holding::ours) << holding_name(h.net.holding);
  }
}

// A file an older version wrote (no base, attached stops without their
// parent) loads; what is stored reads back the same.
TEST(LadderOrdersFile, OlderFilesLoadAndStoredRecordsReadBack) {
  qv::testing::TempDir dir;
  foundation::ManualClock clock;
  const std::filesystem::path path = dir.path() / "ladder_orders.json";
  const OwnOrder entry = order(id('E', 'L', "aaaaaaaaaaaa"), "BUY", "11", Status::filled, "0.01");
  // Has the same rest as the entry, which is all that links the two in the older layout.
  const OwnOrder rider = order(id('P', 'L', "aaaaaaaaaaaa"), "SELL", "", std::nullopt);
  foundation::write_file_atomic(path, foundation::to_json_text(
                                          Json{{"orders", Json::array({entry.to_json(), rider.to_json()})},
                                               {"settled", Json::array()}},
                                          foundation::kFileJson));
  LadderOrdersFile file(path, clock, nullptr);
  OwnRecords loaded = file.load();
  // ASSERT, because the next line indexes the second order.
  ASSERT_EQ(loaded.orders.size(), 2u);
  // The parent is rebuilt from the rider's id while loading.
  EXPECT_EQ(loaded.orders[1].parent, entry.client_id);
  EXPECT_TRUE(loaded.base.empty());
  loaded.base[""] = dec("0.05");
  loaded.base["SHORT"] = dec("0.2");
  file.store(loaded, {});
  // A second object on the same path makes the records come from disk rather than from anything
  // the first one holds.
  const OwnRecords again = LadderOrdersFile(path, clock, nullptr).load();
  EXPECT_EQ(to_json(again.orders), to_json(loaded.orders));
  EXPECT_EQ(again.base, loaded.base);
}

TEST(LadderIds, KindsSidesAndTheEntryAnAttachedStopRidesOn) {
  // The letter 'S' depends on its place: in the side position, as here, it means SHORT, while in
  // the kind position it marks a stop.
  const std::string entry = id('E', 'S', "abcdefghijkl");
  EXPECT_EQ(ladder_kind_of(entry), LadderOrderKind::kEntry);
  EXPECT_EQ(ladder_side_of(entry), "SHORT");
  std::string rider = entry;
  // Changing the kind letter alone turns the entry's id into its attached stop's;
  // ladder_parent_entry must undo exactly that, and return an empty string for an id that is not
  // an attached stop.
  rider[kLadderTagLength] = 'P';
  EXPECT_EQ(ladder_parent_entry(rider), entry);
  EXPECT_EQ(ladder_parent_entry(entry), "");
  EXPECT_FALSE(ladder_kind_of("qv123456789ELx").has_value());  // the trader's ids are not the ladder's
  // The right tag is not enough: an unknown kind letter gives no kind.
  EXPECT_FALSE(ladder_kind_of(std::string(kTag) + "XL1").has_value());
}

}  // namespace
}  // namespace qv::exchange
