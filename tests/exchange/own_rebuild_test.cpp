// Our orders rebuilt from the history of the fake venues, as the clients read
// it: what carries our exact tag is ours again, with its fills; nothing of the
// user's is claimed; what nothing will supervise is named to be taken back.
#include "exchange/own_rebuild.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/text.h"
#include "foundation/values.h"
#include "support/fake_binance.h"
#include "support/fake_okx.h"
#include "support/fake_venue_client.h"
#include "support/httplib_client.h"
#include "venues/exchange_api.h"

namespace qv::exchange {
namespace {

namespace fd = qv::foundation;
using ::testing::HasSubstr;
using Status = venues::VenueOrderState::Status;

constexpr const char* kTag = "k3j9x2ab";
constexpr const char* kScope = "3fa09c";

class RebuildTest : public qv::testing::FakeVenueTest {
 protected:
  std::string qty() const { return "0.02"; }

  // An order with our (or any) id; `attached` adds an OKX stop and target riding on it.
  Json order(const std::string& id, const char* side, bool market, const char* price = "",
             const std::string& attached = "", bool reduce = false) {
    Json p;
    if (binance()) {
      p = {{"symbol", symbol()}, {"side", side}, {"type", market ? "MARKET" : "LIMIT"}, {"quantity", qty()},
           {"newClientOrderId", id}};
      if (!market) {
        p["price"] = price;
        p["timeInForce"] = "GTC";
      }
      if (reduce) p["reduceOnly"] = "true";
    } else {
      p = {{"instId", symbol()}, {"tdMode", "cross"}, {"side", fd::to_lower(side)},
           {"ordType", market ? "market" : "limit"}, {"sz", qty()}, {"clOrdId", id}};
      if (!market) p["px"] = price;
      if (reduce) p["reduceOnly"] = true;
      if (!attached.empty())
        p["attachAlgoOrds"] = Json::array({{{"attachAlgoClOrdId", attached}, {"tpTriggerPx", "60000"},
                                            {"tpOrdPx", "-1"}, {"slTriggerPx", "40000"}, {"slOrdPx", "-1"}}});
    }
    const Json answer = api->place(p);
    clock.advance(1);
    return answer;
  }
  // A Binance stop of ours sized to the entry.
  void binance_stop(const std::string& id) {
    api->place({{"symbol", symbol()}, {"side", "SELL"}, {"type", "STOP_MARKET"}, {"stopPrice", "2000"},
                {"quantity", qty()}, {"reduceOnly", "true"}, {"workingType", "MARK_PRICE"},
                {"newClientOrderId", id}});
    clock.advance(1);
  }
  const char* far_below() const { return binance() ? "1000" : "10000"; }
  const char* far_above() const { return binance() ? "9000" : "90000"; }
  RebuiltOrders rebuild(IdEngine engine, double reach = 3 * 86400.0) {
    RebuildRequest r{kTag, engine, kScope, clock.now(), reach};
    const long long start = static_cast<long long>((clock.now() - reach) * 1000.0);
    return rebuild_own_orders(r, api->order_history(symbol(), start), api->orders(symbol()));
  }
  static const OwnOrder* find(const RebuiltOrders& out, const std::string& id) {
    for (const OwnOrder& o : out.orders)
      if (o.client_id == id) return &o;
    return nullptr;
  }
  static std::vector<std::string> ids(const std::vector<venues::VenueOrder>& orders) {
    std::vector<std::string> out;
    for (const auto& o : orders) out.push_back(o.client_id);
    return out;
  }

};

INSTANTIATE_TEST_SUITE_P(Venues, RebuildTest, ::testing::Values("binance", "okx"),
                         [](const auto& info) { return info.param; });

// The trader's record is lost beside the user's orders: our protected entry
// of the newest trade is ours again and its fills make our part; a resting
// order of an older trade of ours is taken back; the user's, also one whose id
// merely starts like ours, are never claimed; an older-version id is named.
TEST_P(RebuildTest, TheTradersLostRecordIsRebuiltByTheTagAlone) {
  const std::string old_entry = trader_client_id(kTag, "oldtrade01", 'e', 0, 11);
  order(old_entry, "BUY", false, far_below());
  const std::string entry = trader_client_id(kTag, "newtrade02", 'e', 0, 12);
  const std::string protection = trader_client_id(kTag, "newtrade02", 'p', 1, 13);
  const std::string stop = trader_client_id(kTag, "newtrade02", 's', 1, 14);
  const std::string target = trader_client_id(kTag, "newtrade02", 't', 2, 15);
  order(entry, "BUY", true, "", binance() ? "" : protection);
  if (binance()) {
    binance_stop(stop);
    order(target, "SELL", false, far_above(), "", true);
  }
  // The user's: a plain id, one that starts like ours, and another installation's.
  order("userhand", "BUY", true);
  order(entry + "9", "BUY", false, far_below());
  order(trader_client_id("zz99zz99", "newtrade02", 'e', 0, 16), "BUY", false, far_below());
  const std::string older = "qvxnewtrade02e039999";
  order(older, "BUY", false, far_below());

  const RebuiltOrders out = rebuild(IdEngine::trader);
  ASSERT_TRUE(out.reached) << out.message();
  EXPECT_EQ(out.trade, "newtrade02");
  std::vector<std::string> claimed;
  for (const OwnOrder& o : out.orders) claimed.push_back(o.client_id);
  if (binance()) {
    EXPECT_THAT(claimed, ::testing::ElementsAre(entry, stop, target));
  } else {
    EXPECT_THAT(claimed, ::testing::ElementsAre(entry, protection));
    const OwnOrder* p = find(out, protection);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->role, OwnRole::protection);
    EXPECT_EQ(p->parent, entry);
    EXPECT_TRUE(p->conditional);
    EXPECT_EQ(p->status, Status::open);
  }
  const OwnOrder* e = find(out, entry);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->role, OwnRole::entry);
  EXPECT_EQ(e->status, Status::filled);
  EXPECT_EQ(e->executed, fd::Decimal::from_string(qty()));
  // Our part of the position: ours, beside the user's 0.02, from the rebuilt orders and the fills.
  const LedgerView view = read_ledger(out.orders, venues::read_fills(api->trade_history(symbol(), 0)),
                                      api->position_records(symbol()));
  EXPECT_EQ(view.ours, fd::Decimal::from_string(qty()));
  EXPECT_EQ(view.users(), fd::Decimal::from_string(qty()));
  EXPECT_THAT(ids(out.take_back), ::testing::ElementsAre(old_entry));
  EXPECT_THAT(out.may_remain, ::testing::ElementsAre(older));
  EXPECT_THAT(out.message(), HasSubstr("已按本机标识从交易所订单历史重建"));
  EXPECT_THAT(out.message(), HasSubstr("1笔无人监管的本软件挂单将撤销"));
}

// The history no longer reaches our entry: nothing is claimed, and what of
// ours is still open is named and to be taken back.
TEST_P(RebuildTest, AHistoryThatNoLongerReachesOurEntryClaimsNothing) {
  const std::string entry = trader_client_id(kTag, "newtrade02", 'e', 0, 12);
  const std::string resting = trader_client_id(kTag, "newtrade02", 'e', 1, 13);
  order(entry, "BUY", true);
  clock.advance(600);
  order(resting, "BUY", false, far_below());
  const RebuiltOrders out = rebuild(IdEngine::trader, 300.0);
  EXPECT_FALSE(out.reached);
  EXPECT_TRUE(out.orders.empty());
  EXPECT_THAT(ids(out.take_back), ::testing::ElementsAre(resting));
  EXPECT_THAT(out.message(), HasSubstr("未认领任何持仓或挂单"));
  EXPECT_THAT(out.message(), HasSubstr(resting));
}

// The ladder's lost ledger: its levels of this scope, under the tag or the
// older session of the same scope, are ours again; another scope's are not.
TEST_P(RebuildTest, TheLaddersLostLedgerIsRebuiltForItsScope) {
  const std::string session = ladder_session(kTag, kScope);
  const std::string filled = ladder_client_id(session, 'E', 'L', "aaaaaaaaaaa1");
  const std::string resting = ladder_client_id(session, 'E', 'L', "aaaaaaaaaaa2");
  const std::string older = ladder_client_id(older_ladder_session(kScope), 'E', 'L', "aaaaaaaaaaa3");
  const std::string take_profit = ladder_client_id(session, 'T', 'L', "aaaaaaaaaaa4");
  const std::string other_scope = ladder_client_id(ladder_session(kTag, "999999"), 'E', 'L', "aaaaaaaaaaa5");
  order(filled, "BUY", true);
  order(resting, "BUY", false, far_below());
  order(older, "BUY", false, far_below());
  order(take_profit, "SELL", false, far_above(), "", true);
  order(other_scope, "BUY", false, far_below());
  order(trader_client_id(kTag, "newtrade02", 'e', 0, 1), "BUY", false, far_below());

  const RebuiltOrders out = rebuild(IdEngine::ladder);
  ASSERT_TRUE(out.reached) << out.message();
  std::vector<std::string> claimed;
  for (const OwnOrder& o : out.orders) claimed.push_back(o.client_id);
  EXPECT_THAT(claimed, ::testing::UnorderedElementsAre(filled, resting, older, take_profit));
  EXPECT_EQ(find(out, take_profit)->role, OwnRole::take_profit);
  EXPECT_EQ(find(out, resting)->status, Status::open);
  EXPECT_TRUE(out.take_back.empty()) << out.message();
  const LedgerView view = read_ledger(out.orders, venues::read_fills(api->trade_history(symbol(), 0)),
                                      api->position_records(symbol()));
  EXPECT_EQ(view.ours, fd::Decimal::from_string(qty()));
}

// A ladder episode that began beyond the history: a later level and the close
// of the whole side are listed, the first level is not. The close takes out
// more than the history put in: nothing is claimed.
TEST_P(RebuildTest, ALadderEpisodeBegunBeyondTheHistoryClaimsNothing) {
  const std::string session = ladder_session(kTag, kScope);
  order(ladder_client_id(session, 'E', 'L', "bbbbbbbbbbb1"), "BUY", true);
  clock.advance(600);
  order(ladder_client_id(session, 'E', 'L', "bbbbbbbbbbb2"), "BUY", true);
  Json close;
  if (binance()) {
    close = {{"symbol", symbol()}, {"side", "SELL"}, {"type", "MARKET"}, {"quantity", "0.04"},
             {"reduceOnly", "true"}, {"newClientOrderId", ladder_client_id(session, 'C', 'L', "bbbbbbbbbbb3")}};
  } else {
    close = {{"instId", symbol()}, {"tdMode", "cross"}, {"side", "sell"}, {"ordType", "market"}, {"sz", "0.04"},
             {"reduceOnly", true}, {"clOrdId", ladder_client_id(session, 'C', 'L', "bbbbbbbbbbb3")}};
  }
  api->place(close);
  clock.advance(1);
  const RebuiltOrders out = rebuild(IdEngine::ladder, 300.0);
  EXPECT_FALSE(out.reached) << out.message();
  EXPECT_TRUE(out.orders.empty());
}

}  // namespace
}  // namespace qv::exchange
