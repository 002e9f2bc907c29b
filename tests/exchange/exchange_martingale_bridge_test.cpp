#include "exchange/exchange_martingale_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>

#include "exchange/exchange_execution.h"
#include "exchange/ladder_ledger.h"
#include "foundation/atomic_file.h"
#include "foundation/scope.h"
#include "support/exchange_martingale_venue.h"

namespace qv::exchange {
namespace {

namespace fd = qv::foundation;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using venues::BridgeAck;

// The venues' own rules for client order ids.
const std::regex kOkxClientId("^[A-Za-z0-9]{1,32}$");
const std::regex kBinanceClientId("^[\\.A-Z\\:/a-z0-9_-]{1,36}$");

TEST(LadderClientIds, FitBothVenuesForEveryKindSideAndSymbol) {
  const char* symbols[] = {"BTCUSDT", "1000SHIBUSDT", "1000SHIB-USDT-SWAP", "1000000MOGUSDT_PERP",
                           ""};
  const LadderOrderKind kinds[] = {LadderOrderKind::kEntry, LadderOrderKind::kTakeProfit,
                                   LadderOrderKind::kStop, LadderOrderKind::kProtect,
                                   LadderOrderKind::kClose};
  std::set<std::string> seen;
  for (const char* symbol : symbols) {
    const std::string tag = ExchangeMartingaleBridge::session_tag_for(
        "0123456789abcdef0123456789abcdef", symbol);
    EXPECT_EQ(tag.size(), ExchangeMartingaleBridge::kTagLength);
    EXPECT_THAT(tag, StartsWith("QVM"));
    for (LadderOrderKind kind : kinds) {
      for (const char* side : {"LONG", "SHORT"}) {
        for (int i = 0; i < 50; ++i) {
          const std::string id = ExchangeMartingaleBridge::make_client_id(tag, kind, side);
          SCOPED_TRACE(std::string(symbol) + " " + id);
          EXPECT_TRUE(std::regex_match(id, kOkxClientId));
          EXPECT_TRUE(std::regex_match(id, kBinanceClientId));
          EXPECT_THAT(id, StartsWith(tag));
          EXPECT_EQ(id[tag.size()], static_cast<char>(kind));
          EXPECT_EQ(id[tag.size() + 1], std::string(side) == "LONG" ? 'L' : 'S');
          EXPECT_TRUE(venues::is_quorvantis_order(Json{{"clOrdId", id}}));
          EXPECT_TRUE(seen.insert(id).second) << "id repeated";
        }
      }
    }
  }
  // Tags tell accounts and symbols apart.
  const std::string a = ExchangeMartingaleBridge::session_tag_for("aaaa", "BTCUSDT");
  EXPECT_NE(a, ExchangeMartingaleBridge::session_tag_for("bbbb", "BTCUSDT"));
  EXPECT_NE(a, ExchangeMartingaleBridge::session_tag_for("aaaa", "ETHUSDT"));
  EXPECT_EQ(a, ExchangeMartingaleBridge::session_tag_for("aaaa", " btcusdt "));
}

class LadderBridgeTest : public ::testing::TestWithParam<qv::testing::LadderVenueCase> {
 protected:
  LadderBridgeTest() : venue(GetParam()) {}

  std::unique_ptr<ExchangeMartingaleBridge> make_bridge() {
    return std::make_unique<ExchangeMartingaleBridge>(venue.options<ExchangeMartingaleBridgeOptions>());
  }
  ExchangeMartingaleBridge& bridge() {
    if (!bridge_) bridge_ = make_bridge();
    return *bridge_;
  }
  std::string connect_error() {
    try {
      bridge().connect();
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
  void configure(const std::function<void(fd::Config&)>& change) { venue.config->update(change); }

  BridgeAck place(const char* side, double volume, double price, double stop = 0.0,
                  std::string session = "") {
    venues::MartingalePlaceArgs a;
    a.symbol = venue.symbol();
    a.side = side;
    a.volume = volume;
    a.price = price;
    a.stop_loss = stop;
    return bridge().place_martingale_pending(session.empty() ? bridge().session() : session, a);
  }
  void place_long_ladder() {
    for (auto [volume, price] : {std::pair{0.01, 49000.0}, {0.02, 48500.0}, {0.04, 48000.0}}) {
      ASSERT_TRUE(place("LONG", volume, price, 47000.0).success);
    }
    venue.clock.advance(10.0);
  }
  static Json long_plan(double remote_stop = 47000.0) {
    return {{"sides",
             {{"LONG",
               {{"levels", Json::array({{{"volume", 0.01}}, {{"volume", 0.02}}, {{"volume", 0.04}}})},
                {"target_prices_by_filled_count", Json::array({49500.0, 49200.0, 48900.0})},
                {"remote_stop", remote_stop}}}}}};
  }
  BridgeAck ensure(const Json& plan) {
    BridgeAck ack = bridge().ensure_martingale_take_profits(bridge().session(), plan);
    venue.clock.advance(10.0);
    return ack;
  }
  venues::MartingaleSideArgs side_args(const char* side, bool dry_run = false) {
    venues::MartingaleSideArgs a;
    a.side = side;
    a.symbol = venue.symbol();
    a.dry_run = dry_run;
    return a;
  }
  Json own(const char* kind) {
    Json out = Json::array();
    for (const Json& row : venue.open_orders()) {
      const std::string id = !fd::to_text(row.value("clientAlgoId", Json())).empty()
                                 ? fd::to_text(row["clientAlgoId"])
                             : !fd::to_text(row.value("algoClOrdId", Json())).empty()
                                 ? fd::to_text(row["algoClOrdId"])
                             : row.contains("clientOrderId") ? fd::to_text(row["clientOrderId"])
                                                             : fd::to_text(row.value("clOrdId", Json()));
      if (id.rfind(bridge().session(), 0) == 0 && id[bridge().session().size()] == kind[0])
        out.push_back(row);
    }
    return out;
  }
  fs::path scope_state_file() const {
    return fd::ScopePaths(venue.root, "martingale_exchange", venue.symbol(),
                          fd::exchange_account_key(venue.account_id))
               .data_root() /
           "runtime_state.json";
  }
  venues::AccountState fresh() {
    venue.clock.advance(10.0);
    return bridge().read_fresh_state();
  }
  fs::path ledger_file() const { return scope_state_file().parent_path() / "ladder_orders.json"; }
  std::optional<OwnOrder> ledger_order(const std::string& client_id) {
    for (const OwnOrder& o : bridge().ledger().orders())
      if (o.client_id == client_id) return o;
    return std::nullopt;
  }
  static double stop_quantity(const Json& row) { return std::stod(fd::to_text(row["quantity"])); }
  // What our open stops of the LONG side close together: Binance's stop of
  // ours, OKX's stops attached to our entries and any stop of ours there.
  double long_stop_cover() {
    double total = 0.0;
    for (const char* kind : {"S", "P"}) {
      for (const Json& row : own(kind)) total += std::stod(fd::to_text(row.contains("sz") ? row["sz"] : row["quantity"]));
    }
    return total;
  }

  void user_position_after_closing_ours(double later);
  void restart_under_lagging_lists(bool position_list);

  qv::testing::LadderVenue venue;
  std::unique_ptr<ExchangeMartingaleBridge> bridge_;
};

INSTANTIATE_TEST_SUITE_P(Venues, LadderBridgeTest,
                         ::testing::Values(qv::testing::kLadderBinance, qv::testing::kLadderOkx),
                         [](const auto& info) { return std::string(info.param.exchange); });

TEST_P(LadderBridgeTest, ConnectRefusalsLeaveTheBridgeUnconnected) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* message;
  };
  const std::string account = venue.account_id;
  const Case cases[] = {
      {"no symbol", [&] { configure([](fd::Config& c) { c.martingale_exchange_symbol = " "; }); },
       "请在通用设置中选择马丁交易所账户和品种"},
      {"unknown account",
       [&] { configure([](fd::Config& c) { c.martingale_exchange_account_id = "ffff0000"; }); },
       "马丁交易所账户不存在，请重新选择账户"},
      {"unlisted symbol",
       [&] { configure([](fd::Config& c) { c.martingale_exchange_symbol = "NOPEUSDT"; }); },
       "交易所不支持或已下架品种：NOPEUSDT"},
      {"two-way on a one-way account",
       [&] { configure([](fd::Config& c) { c.martingale_ai_direction_mode = "two_way"; }); },
       "双向马丁需要交易所开启双向/对冲持仓模式"},
      {"a manual order on the symbol", [&] { venue.manual_limit_buy("40000"); },
       "该交易所品种已有持仓或非Quorvantis挂单"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_THROW(bridge().connect());  // connected before: a failure must undo it
    ASSERT_TRUE(bridge().available());
    c.arrange();
    EXPECT_THAT(connect_error(), HasSubstr(c.message));
    EXPECT_FALSE(bridge().available());
    EXPECT_TRUE(bridge().session().empty());
    EXPECT_FALSE(bridge().read_state().online);
    venue.config->update([&](fd::Config& cfg) { cfg = venue.settings; });
  }
  // The refusal of a two-way ladder comes before any position or order is read.
  configure([](fd::Config& c) { c.martingale_ai_direction_mode = "two_way"; });
  venue.server().clear_journal();
  EXPECT_THAT(connect_error(), HasSubstr("双向马丁"));
  for (const auto& r : venue.server().journal()) {
    EXPECT_EQ(r.path.find("openOrders"), std::string::npos);
    EXPECT_EQ(r.path.find("orders-pending"), std::string::npos);
  }
  // Hedge mode takes a two-way ladder.
  venue.set_hedge(true);
  EXPECT_EQ(connect_error(), "该交易所品种已有持仓或非Quorvantis挂单。为防止误接管，请先清空该品种，或使用独立子账户");
}

TEST_P(LadderBridgeTest, PlacementChecksSessionAndSymbolAndFillsTheLedger) {
  bridge().connect();
  const std::string tag = bridge().session();
  venue.server().clear_journal();
  // Another session or symbol sends nothing, dry run or not.
  EXPECT_EQ(place("LONG", 0.01, 49000, 0, "QVMother").error, "session_mismatch_or_symbol_mismatch");
  venues::MartingalePlaceArgs other;
  other.symbol = "ETHUSDT";
  other.side = "LONG";
  other.volume = 0.01;
  other.price = 100;
  other.dry_run = true;
  EXPECT_EQ(bridge().place_martingale_pending(tag, other).error,
            "session_mismatch_or_symbol_mismatch");
  EXPECT_TRUE(venue.server().requests(venue.order_path(), "POST").empty());

  venues::MartingalePlaceArgs dry;
  dry.symbol = venue.symbol();
  dry.side = "LONG";
  dry.volume = 0.01;
  dry.price = 49000;
  dry.dry_run = true;
  BridgeAck d = bridge().place_martingale_pending(tag, dry);
  EXPECT_TRUE(d.success);
  EXPECT_EQ(d.extra["order"]["clientOrderId"], tag);
  EXPECT_TRUE(bridge().ledger().orders().empty());
  EXPECT_TRUE(venue.server().requests(venue.order_path(), "POST").empty());

  ASSERT_TRUE(place("LONG", 0.01, 49000, 47000).success);
  ASSERT_TRUE(place("SHORT", 0.02, 51000).success);
  // Each order is on the ledger file with its venue id; resting, none is volume of ours.
  const Json on_file = fd::parse_json(fd::read_file_bytes(ledger_file()));
  const auto recorded = own_orders_from_json(on_file["orders"]);
  ASSERT_EQ(recorded.size(), venue.is_binance() ? 2u : 3u);  // OKX: the stop attached to the entry too
  for (const OwnOrder& o : recorded) {
    EXPECT_THAT(o.client_id, StartsWith(tag));
    if (o.role == OwnRole::entry) {
      EXPECT_FALSE(o.order_id.empty());
    }
  }
  EXPECT_EQ(bridge().own_volume("LONG"), 0.0);
  EXPECT_EQ(bridge().own_volume("SHORT"), 0.0);
  auto posted = venue.server().requests(venue.order_path(), "POST");
  ASSERT_EQ(posted.size(), 2u);
  if (venue.is_binance()) {
    EXPECT_EQ(posted[0].field("type"), "LIMIT");
    EXPECT_EQ(posted[0].field("timeInForce"), "GTC");
    EXPECT_EQ(posted[0].field("quantity"), "0.01");
    EXPECT_EQ(posted[0].field("price"), "49000.0");
    EXPECT_FALSE(posted[0].has_field("stopPrice"));  // Binance entries carry no stop
    EXPECT_THAT(posted[0].field("newClientOrderId"), StartsWith(tag + "EL"));
  } else {
    Json first = fd::parse_json(posted[0].body);
    Json second = fd::parse_json(posted[1].body);
    EXPECT_EQ(first["ordType"], "limit");
    EXPECT_EQ(first["posSide"], "net");
    EXPECT_THAT(first["clOrdId"].get<std::string>(), StartsWith(tag + "EL"));
    ASSERT_EQ(first["attachAlgoOrds"].size(), 1u);
    EXPECT_EQ(first["attachAlgoOrds"][0]["slTriggerPx"], "47000.0");
    // The attached stop shares its entry's id but for the kind letter.
    std::string rider = first["clOrdId"].get<std::string>();
    rider[tag.size()] = 'P';
    EXPECT_EQ(first["attachAlgoOrds"][0]["attachAlgoClOrdId"], rider);
    EXPECT_FALSE(second.contains("attachAlgoOrds"));  // no stop loss given
  }
  // A lost answer is looked up by client id: the order stands, nothing is resent.
  qv::testing::Fault lost;
  lost.status = 504;
  lost.after_handling = true;
  lost.method = "POST";
  venue.server().inject(venue.order_path(), lost);
  venue.server().clear_journal();
  BridgeAck reconciled = place("LONG", 0.02, 48500);
  EXPECT_TRUE(reconciled.success) << reconciled.error;
  EXPECT_EQ(venue.server().requests(venue.order_path(), "POST").size(), 1u);
  const auto found = ledger_order(reconciled.extra["client_order_id"].get<std::string>());
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->order_id.empty());  // taken from the lookup
  // Lost before the venue took it: the lookup finds nothing and says so; the
  // ledger keeps it as never placed.
  qv::testing::Fault dropped;
  dropped.status = 504;
  dropped.method = "POST";
  venue.server().inject(venue.order_path(), dropped);
  venue.server().clear_journal();
  BridgeAck refused = place("LONG", 0.04, 48000);
  EXPECT_FALSE(refused.success);
  EXPECT_THAT(refused.error, HasSubstr("交易所无此订单"));
  std::string lost_id;
  for (const auto& r : venue.server().requests(venue.order_path(), "POST")) {
    lost_id = venue.is_binance() ? r.field("newClientOrderId") : fd::parse_json(r.body)["clOrdId"].get<std::string>();
  }
  const auto never = ledger_order(lost_id);
  ASSERT_TRUE(never.has_value()) << lost_id;
  EXPECT_TRUE(never->finished());
  EXPECT_EQ(never->executed.value_or(Decimal(1)), Decimal(0));
}

TEST_P(LadderBridgeTest, StateReadsNeverWaitAndStartOneWorker) {
  bridge().connect();
  EXPECT_FALSE(bridge().read_state().online);  // first call: the empty state, a worker started
  EXPECT_FALSE(bridge().read_state().online);  // a second call within 5 s starts none
  bridge().join_workers();
  venues::AccountState st = bridge().read_state();
  EXPECT_TRUE(st.online);
  EXPECT_EQ(st.login, "exchange:" + venue.account_id);
  EXPECT_EQ(st.server, venue.is_binance() ? "BINANCE" : "OKX");
  EXPECT_EQ(st.bridge_session, bridge().session());
  EXPECT_GT(st.current_symbol_bid, 0.0);
  // Served from the cache, shown offline once 31 s old.
  venue.clock.advance(31.0);
  EXPECT_FALSE(bridge().read_state().online);
  bridge().join_workers();
  EXPECT_TRUE(bridge().read_state().online);
  // A failed read keeps the cache and never raises.
  qv::testing::Fault down;
  down.times = 100;
  venue.server().inject(venue.is_binance() ? "/fapi/v2/positionRisk" : "/api/v5/account/positions",
                        down);
  venue.server().inject(venue.is_binance() ? "/fapi/v3/positionRisk" : "/api/v5/account/positions",
                        down);
  venue.clock.advance(60.0);  // past the clients' stale-read grace
  EXPECT_FALSE(bridge().read_fresh_state().online);
}

// A venue that answers slowly is not offline: the last state stays live while
// the read after it runs, up to the bound of one read; a read past that bound
// shows it offline, and the read's answer, once it comes, is live again.
TEST_P(LadderBridgeTest, ASlowReadKeepsTheLastStateLiveWithinItsBound) {
  bridge().connect();
  bridge().read_state();
  bridge().join_workers();
  ASSERT_TRUE(bridge().read_state().online);
  auto hold = std::make_shared<qv::testing::RequestHold>();
  qv::testing::Fault held;
  held.hold = hold;
  for (const char* path : {"/fapi/v2/positionRisk", "/fapi/v3/positionRisk", "/api/v5/account/positions"}) {
    venue.server().inject(path, held);
  }
  venue.clock.advance(6.0);
  EXPECT_TRUE(bridge().read_state().online);  // the next read starts and is held
  ASSERT_TRUE(hold->wait_until_held(30.0));
  struct Step {
    double advance;  // manual seconds
    bool online;
    const char* what;
  };
  const Step steps[] = {
      {20.0, true, "26 s old, its read running 20 s"},
      {30.0, true, "56 s old, its read running 50 s"},
      {80.0, false, "136 s old, its read running 130 s: past the bound of one read"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    venue.clock.advance(step.advance);
    const venues::AccountState st = bridge().read_state();
    EXPECT_EQ(st.online, step.online);
    EXPECT_EQ(st.server, venue.is_binance() ? "BINANCE" : "OKX");
  }
  hold->open();
  bridge().join_workers();
  const venues::AccountState fresh = bridge().read_state();
  EXPECT_TRUE(fresh.online);
  EXPECT_EQ(fresh.timestamp, static_cast<long long>(std::floor(venue.clock.now())));
}

// A read begun before one of our order changes is set aside for the read
// after the change, yet it is an answer of the venue: the reads after it keep
// the state live, however old the state they could keep is.
TEST_P(LadderBridgeTest, AReadSetAsideForANewerOneStillCountsAsAnAnswer) {
  bridge().connect();
  bridge().read_state();
  bridge().join_workers();
  ASSERT_TRUE(bridge().read_state().online);
  const char* paths[] = {"/fapi/v2/positionRisk", "/fapi/v3/positionRisk", "/api/v5/account/positions"};
  auto hold_next_read = [&] {
    auto hold = std::make_shared<qv::testing::RequestHold>();
    qv::testing::Fault held;
    held.hold = hold;
    for (const char* path : paths) venue.server().inject(path, held);
    return hold;
  };
  auto first = hold_next_read();
  venue.clock.advance(6.0);
  bridge().read_state();  // a read starts and is held
  ASSERT_TRUE(first->wait_until_held(30.0));
  for (const char* path : paths) venue.server().clear_faults(path);
  ASSERT_TRUE(place("LONG", 0.01, 49000).success);  // our change reads for itself
  venue.clock.advance(40.0);
  first->open();
  bridge().join_workers();  // the held read ends, older than the change: set aside
  auto second = hold_next_read();
  EXPECT_TRUE(bridge().read_state().online);  // the next read starts and is held
  ASSERT_TRUE(second->wait_until_held(30.0));
  venue.clock.advance(40.0);
  // The state kept is 80 s old; the venue answered 40 s ago, when the running read began.
  const venues::AccountState st = bridge().read_state();
  EXPECT_TRUE(st.online);
  EXPECT_EQ(st.orders, 1);
  second->open();
  bridge().join_workers();
}

// The cached state is read again once the bridge changes its own orders: the
// next read shows the book the venue holds, not the one from before.
TEST_P(LadderBridgeTest, OwnOrderChangesShowInTheNextStateRead) {
  bridge().connect();
  bridge().read_state();
  bridge().join_workers();
  ASSERT_TRUE(bridge().read_state().online);
  ASSERT_EQ(bridge().read_state().orders, 0);
  struct Step {
    const char* what;
    std::function<void()> change;
    long long long_orders, short_orders;
  };
  const Step steps[] = {
      {"two long entries", [&] {
         ASSERT_TRUE(place("LONG", 0.01, 49000, 47000).success);
         ASSERT_TRUE(place("LONG", 0.02, 48500, 47000).success);
       }, 2, 0},
      {"a short entry", [&] { ASSERT_TRUE(place("SHORT", 0.01, 51000).success); }, 2, 1},
      {"the long side cancelled", [&] {
         ASSERT_TRUE(bridge().cancel_martingale_pending(bridge().session(), side_args("LONG")).success);
       }, 0, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const venues::AccountState st = bridge().read_state();  // no worker waited for
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.orders, step.long_orders + step.short_orders);
    EXPECT_EQ(st.martingale_ai.side("long").orders, step.long_orders);
    EXPECT_EQ(st.martingale_ai.side("short").orders, step.short_orders);
  }
  // The venue unreadable right after a change: the cache from before it is
  // not served as current.
  qv::testing::Fault down;
  down.times = 100;
  venue.server().inject(venue.is_binance() ? "/fapi/v1/openOrders" : "/api/v5/trade/orders-pending", down);
  EXPECT_TRUE(place("LONG", 0.01, 49000).success);
  EXPECT_FALSE(bridge().read_state().online);
}

TEST_P(LadderBridgeTest, FilledSideGetsOneTakeProfitAndStopUntilItFillsFlat) {
  bridge().connect();
  place_long_ladder();
  EXPECT_EQ(bridge().own_volume("LONG"), 0.0);  // resting levels are not volume of ours
  // Nothing filled: nothing to keep.
  BridgeAck idle = ensure(long_plan());
  ASSERT_TRUE(idle.success) << idle.error;
  EXPECT_TRUE(idle.extra["changed"].empty());

  venue.set_price("48900");  // the first level fills
  venues::AccountState st = fresh();
  EXPECT_EQ(st.martingale_ai.side("long").positions, 1);
  EXPECT_EQ(st.martingale_ai.side("long").orders, 2);
  EXPECT_DOUBLE_EQ(st.martingale_ai.side("long").volume, 0.01);
  EXPECT_FALSE(fd::truthy(st.martingale_ai.raw["foreign_positions"]));

  if (venue.is_binance()) {
    // A filled Binance side needs a remote stop in the plan.
    BridgeAck missing = ensure(long_plan(0.0));
    EXPECT_EQ(missing.error, "LONG已成交但计划缺少有效远端止损");
    EXPECT_TRUE(own("T").empty());
  }
  venue.server().clear_journal();
  BridgeAck first = ensure(long_plan());
  ASSERT_TRUE(first.success) << first.error;
  // One-way account: the take profit only reduces.
  auto posted = venue.server().requests(venue.order_path(), "POST");
  ASSERT_EQ(posted.size(), 1u);
  if (venue.is_binance()) {
    EXPECT_EQ(posted[0].field("reduceOnly"), "true");
    EXPECT_FALSE(posted[0].has_field("positionSide"));
    EXPECT_EQ(posted[0].field("side"), "SELL");
  } else {
    Json body = fd::parse_json(posted[0].body);
    EXPECT_EQ(body["reduceOnly"], true);
    EXPECT_EQ(body["posSide"], "net");
    EXPECT_EQ(body["side"], "sell");
  }
  Json tps = own("T");
  ASSERT_EQ(tps.size(), 1u);
  EXPECT_EQ(std::stod(fd::to_text(venue.is_binance() ? tps[0]["price"] : tps[0]["px"])), 49500.0);
  std::string first_stop;
  if (venue.is_binance()) {
    // The stop closes our volume only: reduce-only, sized, never the whole position.
    const Json stop = own("S").at(0);
    first_stop = fd::to_text(stop["clientAlgoId"]);
    EXPECT_FALSE(stop["closePosition"].get<bool>());
    EXPECT_TRUE(stop["reduceOnly"].get<bool>());
    EXPECT_DOUBLE_EQ(stop_quantity(stop), 0.01);
  }

  // Unchanged volume and target: no request at all on the next passes.
  for (int pass = 0; pass < 3; ++pass) {
    venue.server().clear_journal();
    BridgeAck again = ensure(long_plan());
    ASSERT_TRUE(again.success) << again.error;
    EXPECT_TRUE(again.extra["changed"].empty()) << again.extra.dump();
    EXPECT_TRUE(venue.server().requests(venue.order_path(), "POST").empty());
  }

  venue.set_price("48450");  // the second level fills: 0.03, the second target
  BridgeAck second = ensure(long_plan());
  ASSERT_TRUE(second.success) << second.error;
  tps = own("T");
  ASSERT_EQ(tps.size(), 1u);
  EXPECT_DOUBLE_EQ(std::stod(fd::to_text(venue.is_binance() ? tps[0]["origQty"] : tps[0]["sz"])), 0.03);
  if (venue.is_binance()) {
    // The stop follows our volume, under a new id; a moved one is placed anew too.
    ASSERT_EQ(own("S").size(), 1u);
    EXPECT_NE(fd::to_text(own("S")[0]["clientAlgoId"]), first_stop);
    EXPECT_DOUBLE_EQ(stop_quantity(own("S")[0]), 0.03);
    const std::string sized = fd::to_text(own("S")[0]["clientAlgoId"]);
    venue.server().clear_journal();
    BridgeAck moved = ensure(long_plan(46800.0));
    ASSERT_TRUE(moved.success) << moved.error;
    Json stops = own("S");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NE(fd::to_text(stops[0]["clientAlgoId"]), sized);
    EXPECT_DOUBLE_EQ(std::stod(fd::to_text(stops[0]["triggerPrice"])), 46800.0);
    EXPECT_DOUBLE_EQ(stop_quantity(stops[0]), 0.03);
    for (const auto& r : venue.server().requests("/fapi/v1/algoOrder", "POST")) {
      EXPECT_NE(r.field("clientAlgoId"), sized);
      EXPECT_NE(r.field("clientAlgoId"), first_stop);
    }
  }

  venue.set_price("49300");  // the take profit fills: the side is flat
  EXPECT_NEAR(venue.net_position(), 0.0, 1e-12);
  venues::AccountState flat = fresh();
  EXPECT_EQ(flat.martingale_ai.side("long").positions, 0);
  // The remaining entry and stops are ours to cancel; the ledger forgets the side.
  BridgeAck canceled = bridge().cancel_martingale_pending(bridge().session(), side_args("LONG"));
  ASSERT_TRUE(canceled.success) << canceled.error;
  EXPECT_GE(canceled.extra["canceled"].get<long long>(), 1);
  EXPECT_TRUE(own("E").empty());
  EXPECT_TRUE(own("S").empty());
  EXPECT_EQ(bridge().own_volume("LONG"), 0.0);
  EXPECT_EQ(bridge().confirm_martingale_side_flat(bridge().session(), "long").extra["side"], "LONG");
  EXPECT_EQ(bridge().confirm_martingale_side_flat(bridge().session(), "").error, "invalid_side");
  EXPECT_EQ(bridge().confirm_martingale_side_flat("QVMold", "LONG").error, "session_mismatch");
}

// A level fills between two reads of the book: the venue clients may still
// serve an order listing from before the fill (OKX has made the level's
// attached stop since). The side's close leaves no order of ours behind.
TEST_P(LadderBridgeTest, SideCloseLeavesNoOrderOfOursBehindAFillTheListingMissed) {
  bridge().connect();
  place_long_ladder();
  ASSERT_TRUE(fresh().online);  // the clients now hold a listing of the resting levels
  if (venue.binance) venue.binance->set_price(venue.symbol(), "48900");
  if (venue.okx) venue.okx->set_price(venue.symbol(), "48900");
  venue.clock.advance(3.0);  // past the clients' position caches, within their order caches
  ASSERT_NEAR(venue.net_position(), 0.01, 1e-12);
  if (venue.okx) {
    ASSERT_EQ(own("P").size(), 1u);  // the first level's attached stop
  }

  const BridgeAck closed = bridge().close_martingale_side(bridge().session(), side_args("LONG"));
  ASSERT_TRUE(closed.success) << closed.error;
  EXPECT_NEAR(venue.net_position(), 0.0, 1e-12);
  for (const char* kind : {"E", "T", "S", "P", "C"}) EXPECT_TRUE(own(kind).empty()) << kind << own(kind).dump();
  const venues::AccountState after = fresh();
  EXPECT_EQ(after.positions, 0);
  EXPECT_EQ(after.orders, 0);
}

// A level that fills at the venue drops none of the clients' read caches; a
// fresh read is the venue's answer now all the same, so an exit that asks
// whether anything of ours is left never finishes on a listing from before.
TEST_P(LadderBridgeTest, AFreshReadSeesALevelThatFilledWithinTheClientsCache) {
  bridge().connect();
  place_long_ladder();
  const venues::AccountState before = fresh();
  ASSERT_EQ(before.positions, 0);
  if (venue.binance) venue.binance->set_price(venue.symbol(), "48900");
  if (venue.okx) venue.okx->set_price(venue.symbol(), "48900");
  ASSERT_NEAR(venue.net_position(), 0.01, 1e-12);
  const venues::AccountState now = bridge().read_fresh_state();  // no time has passed
  EXPECT_EQ(now.positions, 1);
  EXPECT_NEAR(now.martingale_ai.side("long").volume, 0.01, 1e-12);
  EXPECT_EQ(now.orders, before.orders - 1 + (venue.okx ? 1 : 0)) << "the filled level leaves the list";
}

// Taking back the resting levels of a side that holds a fill of ours leaves
// that fill's take profit and stop standing.
TEST_P(LadderBridgeTest, TakingBackRestingLevelsKeepsTheProtectionOfWhatWeHold) {
  bridge().connect();
  place_long_ladder();
  venue.set_price("48900");  // the first level fills
  ASSERT_TRUE(ensure(long_plan()).success);
  ASSERT_EQ(own("T").size(), 1u);
  ASSERT_NEAR(long_stop_cover(), 0.01, 1e-12);

  BridgeAck canceled = bridge().cancel_martingale_pending(bridge().session(), side_args("LONG"));
  ASSERT_TRUE(canceled.success) << canceled.error;
  EXPECT_EQ(canceled.extra["canceled"], 2);  // the two resting levels
  EXPECT_TRUE(own("E").empty());
  EXPECT_EQ(own("T").size(), 1u);
  EXPECT_NEAR(long_stop_cover(), 0.01, 1e-12);
  venue.server().clear_journal();
  BridgeAck again = ensure(long_plan());
  ASSERT_TRUE(again.success) << again.error;
  EXPECT_TRUE(again.extra["changed"].empty()) << again.extra.dump();
}

// A close killed after its cancel step leaves our filled volume without its
// stop. After the restart the first upkeep pass gives it a stop of our volume
// again (on OKX a stop of ours in place of the entries' attached ones), and
// that stop closes our volume when the market reaches it.
TEST_P(LadderBridgeTest, ARestartGivesOurVolumeItsStopAgain) {
  bridge().connect();
  place_long_ladder();
  venue.set_price("48450");  // 0.03 filled
  ASSERT_TRUE(ensure(long_plan()).success);
  ASSERT_NEAR(long_stop_cover(), 0.03, 1e-12);

  qv::testing::Fault refused;  // the close itself never goes through
  refused.status = 400;
  refused.method = "POST";
  venue.server().inject(venue.order_path(), refused);
  EXPECT_FALSE(bridge().close_martingale_side(bridge().session(), side_args("LONG")).success);
  ASSERT_NEAR(venue.net_position(), 0.03, 1e-9);
  ASSERT_EQ(long_stop_cover(), 0.0);
  bridge_.reset();  // the kill
  venue.server().clear_faults(venue.order_path());

  ASSERT_NO_THROW(bridge().connect());
  BridgeAck pass = ensure(long_plan());
  ASSERT_TRUE(pass.success) << pass.error;
  EXPECT_NEAR(long_stop_cover(), 0.03, 1e-12);
  ASSERT_EQ(own("S").size(), 1u);
  const Json stop = own("S")[0];
  EXPECT_DOUBLE_EQ(std::stod(fd::to_text(venue.is_binance() ? stop["triggerPrice"] : stop["slTriggerPx"])), 47000.0);
  if (!venue.is_binance()) {
    EXPECT_EQ(fd::to_text(stop["reduceOnly"]), "true");
  }
  // Covered: the next pass sends nothing.
  venue.server().clear_journal();
  BridgeAck again = ensure(long_plan());
  ASSERT_TRUE(again.success) << again.error;
  EXPECT_TRUE(again.extra["changed"].empty()) << again.extra.dump();

  venue.set_price("46900");  // the stop fires
  EXPECT_NEAR(venue.net_position(), 0.0, 1e-12);
  EXPECT_EQ(fresh().martingale_ai.side("long").positions, 0);
  EXPECT_EQ(bridge().own_volume("LONG"), 0.0);
}

// Beside the user's volume our stops never cover more than is ours, also when
// the venue's order listing (read a few seconds earlier) does not show yet the
// stop the venue attached to a level that has just filled.
TEST_P(LadderBridgeTest, StopsBesideTheUsersVolumeNeverCoverMoreThanOurs) {
  bridge().connect();
  place_long_ladder();
  venue.manual_market_buy("1");  // the user's, beside the ladder
  auto pass = [&] {
    BridgeAck ack = bridge().ensure_martingale_take_profits(bridge().session(), long_plan());
    ASSERT_TRUE(ack.success) << ack.error;
  };
  pass();  // reads the order listing now
  venue.clock.advance(3.0);
  if (venue.binance) venue.binance->set_price(venue.symbol(), "48900");
  if (venue.okx) venue.okx->set_price(venue.symbol(), "48900");  // the first level fills
  pass();
  EXPECT_NEAR(long_stop_cover(), 0.01, 1e-12);
  venue.clock.advance(10.0);
  pass();
  EXPECT_NEAR(long_stop_cover(), 0.01, 1e-12);
  EXPECT_EQ(own("T").size(), 1u);
}

// A restart beside the user's volume and the user's order resumes: our fill is
// proven ours at the venue, so it is protected again, and nothing of the
// user's is touched.
TEST_P(LadderBridgeTest, ARestartBesideTheUsersVolumeAndOrderResumesOurPart) {
  bridge().connect();
  place_long_ladder();
  venue.set_price("48900");  // our first level fills
  venue.manual_market_buy("1");
  venue.manual_limit_buy("20000");
  bridge_.reset();  // the kill, before our fill had its protection
  ASSERT_EQ(connect_error(), "");
  ASSERT_TRUE(ensure(long_plan()).success);
  EXPECT_NEAR(long_stop_cover(), 0.01, 1e-12);
  ASSERT_EQ(own("T").size(), 1u);
  EXPECT_DOUBLE_EQ(std::stod(fd::to_text(venue.is_binance() ? own("T")[0]["origQty"] : own("T")[0]["sz"])), 0.01);
  EXPECT_NEAR(venue.net_position(), 1.01, 1e-9);
  EXPECT_EQ(bridge().foreign_orders().size(), 1u);  // the user's order stands
  EXPECT_DOUBLE_EQ(bridge().users_volume("LONG"), 1.0);
}

TEST_P(LadderBridgeTest, HedgeAccountKeepsBothSidesApart) {
  venue.set_hedge(true);
  configure([](fd::Config& c) { c.martingale_ai_direction_mode = "two_way"; });
  bridge().connect();
  EXPECT_TRUE(bridge().hedge_mode());
  venue.server().clear_journal();
  ASSERT_TRUE(place("LONG", 0.01, 49000).success);
  ASSERT_TRUE(place("SHORT", 0.01, 51000).success);
  auto entries = venue.server().requests(venue.order_path(), "POST");
  ASSERT_EQ(entries.size(), 2u);
  venue.set_price("48900");  // LONG fills, SHORT rests
  Json plan = long_plan();
  plan["sides"]["SHORT"] = {{"levels", Json::array({{{"volume", 0.01}}})},
                            {"target_prices_by_filled_count", Json::array({50500.0})},
                            {"remote_stop", 52000.0}};
  venue.server().clear_journal();
  BridgeAck ack = ensure(plan);
  ASSERT_TRUE(ack.success) << ack.error;
  auto posted = venue.server().requests(venue.order_path(), "POST");
  ASSERT_EQ(posted.size(), 1u);  // only the filled side gets a take profit
  if (venue.is_binance()) {
    EXPECT_EQ(entries[0].field("positionSide"), "LONG");
    EXPECT_EQ(entries[1].field("positionSide"), "SHORT");
    EXPECT_EQ(posted[0].field("positionSide"), "LONG");
    EXPECT_FALSE(posted[0].has_field("reduceOnly"));
    EXPECT_DOUBLE_EQ(std::stod(venue.binance->position_amount(venue.symbol(), "LONG")), 0.01);
  } else {
    EXPECT_EQ(fd::parse_json(entries[0].body)["posSide"], "long");
    EXPECT_EQ(fd::parse_json(entries[1].body)["posSide"], "short");
    Json body = fd::parse_json(posted[0].body);
    EXPECT_EQ(body["posSide"], "long");
    EXPECT_FALSE(body.contains("reduceOnly"));
  }
  venues::AccountState st = fresh();
  EXPECT_EQ(st.martingale_ai.side("long").positions, 1);
  EXPECT_EQ(st.martingale_ai.side("short").orders, 1);
  EXPECT_EQ(st.martingale_ai.side("long").orders, 0);  // its take profit is no ladder order
  // Cancelling SHORT leaves LONG's take profit alone and forgets SHORT's ledger.
  ASSERT_TRUE(bridge().cancel_martingale_pending(bridge().session(), side_args("SHORT")).success);
  EXPECT_EQ(own("T").size(), 1u);
  EXPECT_EQ(bridge().own_volume("SHORT"), 0.0);
  EXPECT_DOUBLE_EQ(bridge().own_volume("LONG"), 0.01);
}

TEST_P(LadderBridgeTest, LostProtectionAnswersAreLookedUpNotResent) {
  bridge().connect();
  place_long_ladder();
  venue.set_price("48900");
  // Binance: the stop's answer is lost after the venue took it; OKX: the take profit's.
  qv::testing::Fault lost;
  lost.status = 504;
  lost.after_handling = true;
  lost.method = "POST";
  venue.server().inject(venue.is_binance() ? "/fapi/v1/algoOrder" : venue.order_path(), lost);
  BridgeAck first = ensure(long_plan());
  ASSERT_TRUE(first.success) << first.error;
  EXPECT_EQ(own("T").size(), 1u);
  if (venue.is_binance()) {
    EXPECT_EQ(own("S").size(), 1u);
  }
  venue.server().clear_journal();
  BridgeAck again = ensure(long_plan());
  ASSERT_TRUE(again.success) << again.error;
  EXPECT_TRUE(again.extra["changed"].empty());
  EXPECT_EQ(own("T").size(), 1u);
  if (venue.is_binance()) {
    EXPECT_EQ(own("S").size(), 1u);
  }
}

TEST_P(LadderBridgeTest, HandAdditionIsFlaggedNeverCoveredAndNeverClosed) {
  bridge().connect();
  place_long_ladder();
  venue.set_price("47900");  // all three levels fill: 0.07 of our own
  venue.manual_market_buy("0.05");
  venues::AccountState st = fresh();
  EXPECT_TRUE(fd::truthy(st.martingale_ai.raw["foreign_positions"]));
  EXPECT_NEAR(st.martingale_ai.side("long").volume, 0.07, 1e-9);  // the view is our part
  EXPECT_NEAR(st.martingale_ai.raw["long_foreign_volume"].get<double>(), 0.05, 1e-9);
  EXPECT_NEAR(st.buy_volume, 0.12, 1e-9);  // the account shows the whole side

  // The upkeep keeps our part only: a target and (Binance) a stop of our 0.07.
  const BridgeAck upkeep = ensure(long_plan());
  ASSERT_TRUE(upkeep.success) << upkeep.error;
  ASSERT_EQ(upkeep.extra["not_ours"].size(), 1u);
  EXPECT_NEAR(upkeep.extra["not_ours"][0]["users"].get<double>(), 0.05, 1e-9);
  ASSERT_EQ(own("T").size(), 1u);
  EXPECT_DOUBLE_EQ(std::stod(fd::to_text(venue.is_binance() ? own("T")[0]["origQty"] : own("T")[0]["sz"])), 0.07);
  if (venue.is_binance()) {
    ASSERT_EQ(own("S").size(), 1u);
    EXPECT_DOUBLE_EQ(stop_quantity(own("S")[0]), 0.07);
    EXPECT_FALSE(own("S")[0]["closePosition"].get<bool>());
  }

  // Dry runs and a wrong session send nothing.
  venue.server().clear_journal();
  EXPECT_TRUE(bridge().close_martingale_side("QVMold", side_args("LONG", true)).success);
  EXPECT_TRUE(bridge().cancel_martingale_pending("QVMold", side_args("LONG", true)).success);
  EXPECT_EQ(bridge().cancel_martingale_pending("QVMold", side_args("LONG")).error, "session_mismatch");
  EXPECT_EQ(bridge().close_martingale_side("QVMold", side_args("LONG")).error, "session_mismatch");
  EXPECT_TRUE(venue.server().requests(venue.order_path(), "POST").empty());

  // The ladder's part is closed; the user's part stays, and the answer says how much.
  BridgeAck closed = bridge().close_martingale_side(bridge().session(), side_args("LONG"));
  ASSERT_TRUE(closed.success) << closed.error;
  EXPECT_NEAR(closed.extra["users_volume"].get<double>(), 0.05, 1e-9);
  venue.clock.advance(10.0);
  EXPECT_NEAR(venue.net_position(), 0.05, 1e-9);
  venues::AccountState after = fresh();
  EXPECT_EQ(bridge().own_volume("LONG"), 0.0);
  EXPECT_EQ(after.martingale_ai.side("long").positions, 0);
  EXPECT_TRUE(own("T").empty());
  // A second close touches nothing.
  venue.server().clear_journal();
  EXPECT_TRUE(bridge().close_martingale_side(bridge().session(), side_args("LONG")).success);
  EXPECT_TRUE(venue.server().requests(venue.order_path(), "POST").empty());
  venue.clock.advance(10.0);
  EXPECT_NEAR(venue.net_position(), 0.05, 1e-9);
  // The connection now refuses to take the symbol over.
  EXPECT_THAT(connect_error(), HasSubstr("为防止误接管"));
}

TEST_P(LadderBridgeTest, RestartResumesFromTheLedgerFile) {
  bridge().connect();
  place_long_ladder();
  venue.set_price("48450");  // 0.03 filled
  // A plan in the controller's state file says nothing of what is ours.
  fd::write_file_atomic(scope_state_file(),
                        R"({"martingale_plan": {"sides": {"LONG": {"levels": [{"volume": 0.5}]}}}})");
  bridge_.reset();
  Json opened;
  ASSERT_NO_THROW(opened = bridge().connect());
  EXPECT_FALSE(opened.contains("ledger_rebuilt")) << "the ledger file stands: nothing was rebuilt";
  EXPECT_DOUBLE_EQ(bridge().own_volume("LONG"), 0.03);
  EXPECT_FALSE(fd::truthy(fresh().martingale_ai.raw["foreign_positions"]));
  EXPECT_EQ(own("E").size(), 1u);  // the resting level is still ours

  // A ledger deleted, emptied or unreadable (set aside, never overwritten) is
  // rebuilt from the venue's order history by our tag: the filled volume and
  // the resting level are ours again, and the ladder resumes.
  struct Lost {
    const char* name;
    std::function<void()> lose;
  };
  for (const Lost& lost : {Lost{"unreadable", [&] { fd::write_file_atomic(ledger_file(), "{not json"); }},
                           Lost{"emptied", [&] { fd::write_file_atomic(ledger_file(), ""); }},
                           Lost{"deleted", [&] { fs::remove(ledger_file()); }}}) {
    SCOPED_TRACE(lost.name);
    bridge_.reset();
    lost.lose();
    ASSERT_NO_THROW(opened = bridge().connect());
    // The connect tells what was rebuilt and from what, once.
    EXPECT_THAT(fd::to_text(opened["ledger_rebuilt"]),
                HasSubstr("本软件订单记录已按本机标识从交易所订单历史重建：认领"));
    EXPECT_THAT(fd::to_text(opened["ledger_rebuilt"]), HasSubstr("订单历史"));
    EXPECT_FALSE(bridge().connect().contains("ledger_rebuilt"));
    EXPECT_DOUBLE_EQ(bridge().own_volume("LONG"), 0.03);
    EXPECT_FALSE(fd::truthy(fresh().martingale_ai.raw["foreign_positions"]));
    EXPECT_EQ(own("E").size(), 1u);
  }
  bool set_aside = false;
  for (const auto& entry : fs::directory_iterator(ledger_file().parent_path()))
    set_aside = set_aside || entry.path().filename().string().rfind("ladder_orders.json.corrupt-", 0) == 0;
  EXPECT_TRUE(set_aside);
}

// A ledger lost after the venue's order history stopped reaching back to
// our first order: nothing is claimed, the connect names the orders of ours
// that were still at the venue, and takes them back (no ledger holds them).
TEST_P(LadderBridgeTest, ALedgerLostBeyondTheHistorysReachNamesWhatMayRemain) {
  bridge().connect();
  place_long_ladder();
  const Json resting = own("E");
  ASSERT_EQ(resting.size(), 3u);
  venue.clock.advance(8.0 * 86400.0);  // past what either venue's history keeps
  bridge_.reset();
  fs::remove(ledger_file());
  Json opened;
  ASSERT_NO_THROW(opened = bridge().connect());
  const std::string told = fd::to_text(opened["ledger_rebuilt"]);
  EXPECT_THAT(told, HasSubstr("交易所订单历史已无法覆盖本软件此前的订单，未认领任何持仓或挂单；可能仍有本软件订单："));
  for (const Json& row : resting) {
    const auto order = venues::read_order(row);
    ASSERT_TRUE(order);
    EXPECT_THAT(told, HasSubstr(order->client_id));
  }
  EXPECT_THAT(told, HasSubstr("已撤销无人监管的本软件挂单"));
  EXPECT_TRUE(own("E").empty()) << venue.open_orders().dump();
  EXPECT_DOUBLE_EQ(bridge().own_volume("LONG"), 0.0);
}

// A start refused beside the user's position: our resting levels would stand
// with nothing supervising them, so they are taken back at once.
TEST_P(LadderBridgeTest, ARefusedStartTakesBackOurUnsupervisedLevels) {
  bridge().connect();
  place_long_ladder();
  ASSERT_EQ(own("E").size(), 3u);
  venue.manual_market_buy("0.05");
  venue.manual_limit_buy("30000");  // the user's own resting order stays
  bridge_.reset();
  fs::remove(ledger_file());
  ASSERT_EQ(venue.open_orders().size(), 4u);
  // The refusal says too what the rebuild of the lost ledger found.
  const std::string refusal = connect_error();
  EXPECT_THAT(refusal, HasSubstr("为防止误接管"));
  EXPECT_THAT(refusal, HasSubstr("本软件订单记录已按本机标识从交易所订单历史重建"));
  const Json left = venue.open_orders();
  ASSERT_EQ(left.size(), 1u) << left.dump();
  EXPECT_EQ(venues::read_order(left[0])->client_id, "manual1");
  EXPECT_NEAR(venue.net_position(), 0.05, 1e-9);
}

// Killed between a level's request and its answer: the venue took the order
// and it fills while the program is down. After the restart the fill is ours
// (found by our client id), so the ladder resumes and nothing of it is foreign.
TEST_P(LadderBridgeTest, AKillBetweenRequestAndAnswerLeavesTheFillOurs) {
  bridge().connect();
  qv::testing::Fault lost;  // the venue takes the order; its answer never comes back
  lost.status = 504;
  lost.after_handling = true;
  lost.method = "POST";
  venue.server().inject(venue.order_path(), lost);
  qv::testing::Fault unreachable;  // and nothing more is heard from the venue before the kill
  unreachable.times = 1000;
  unreachable.method = "GET";
  venue.server().inject(venue.order_path(), unreachable);
  EXPECT_FALSE(place("LONG", 0.01, 49000).success);
  bridge_.reset();  // the kill
  venue.server().clear_faults(venue.order_path());

  venue.set_price("48900");  // the level fills while the program is down
  ASSERT_NEAR(venue.net_position(), 0.01, 1e-9);
  ASSERT_NO_THROW(bridge().connect());
  const venues::AccountState st = fresh();
  EXPECT_FALSE(fd::truthy(st.martingale_ai.raw["foreign_positions"]));
  EXPECT_EQ(st.martingale_ai.side("long").positions, 1);
  EXPECT_DOUBLE_EQ(st.martingale_ai.side("long").volume, 0.01);
  // The fill is counted once: a second restart reads the same.
  bridge_.reset();
  ASSERT_NO_THROW(bridge().connect());
  EXPECT_DOUBLE_EQ(fresh().martingale_ai.side("long").volume, 0.01);
}

// State reads ask for lookups and the fill history only when the ledger can
// have changed: idle reads of a resting ladder send neither.
TEST_P(LadderBridgeTest, IdleStateReadsAskTheLedgerNothing) {
  bridge().connect();
  place_long_ladder();
  ASSERT_TRUE(fresh().online);
  ASSERT_TRUE(fresh().online);
  auto ledger_reads = [&] {
    std::size_t n = 0;
    for (const std::string& path : venue.ledger_read_paths()) n += venue.server().requests(path, "GET").size();
    return n;
  };
  venue.server().clear_journal();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fresh().online);
  EXPECT_EQ(ledger_reads(), 0u);
  venue.set_price("48900");  // a level fills: the next read settles it
  const venues::AccountState st = fresh();
  EXPECT_GT(ledger_reads(), 0u);
  EXPECT_DOUBLE_EQ(st.martingale_ai.side("long").volume, 0.01);
  venue.server().clear_journal();
  ASSERT_TRUE(fresh().online);
  EXPECT_EQ(ledger_reads(), 0u);
}

// The user closes our filled level by hand: the fill that closed ours ends
// the level's episode at once, so a position the user opens next, a second
// or ten minutes later, is the user's: never covered, never closed by us.
void LadderBridgeTest::user_position_after_closing_ours(double later) {
  bridge().connect();
  ASSERT_TRUE(place("LONG", 0.01, 49000).success);
  venue.set_price("48900");
  EXPECT_DOUBLE_EQ(fresh().martingale_ai.side("long").volume, 0.01);
  ASSERT_TRUE(ensure(long_plan()).success);
  venue.manual_market_sell("0.01");
  EXPECT_EQ(fresh().martingale_ai.side("long").volume, 0.0);
  venue.clock.advance(later);
  if (venue.is_binance()) {
    venue.manual().place({{"symbol", venue.symbol()}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.05"}});
  } else {
    venue.manual().place({{"instId", venue.symbol()}, {"tdMode", "cross"}, {"side", "buy"}, {"posSide", "net"},
                          {"ordType", "market"}, {"sz", "0.05"}});
  }
  const venues::AccountState st = bridge().read_fresh_state();
  EXPECT_EQ(st.martingale_ai.side("long").volume, 0.0);
  EXPECT_NEAR(st.martingale_ai.raw["long_foreign_volume"].get<double>(), 0.05, 1e-9);
  // Nothing of ours goes onto it, and a close of the side sells none of it.
  ASSERT_TRUE(ensure(long_plan()).success);
  EXPECT_TRUE(own("T").empty());
  EXPECT_TRUE(own("S").empty());
  EXPECT_TRUE(bridge().close_martingale_side(bridge().session(), side_args("LONG")).success);
  venue.clock.advance(10.0);
  EXPECT_NEAR(venue.net_position(), 0.05, 1e-9);
}

// The user closes our filled level by hand: the fill that closed ours ends
// the level's episode at once, so a position the user opens next, a second
// or ten minutes later, is the user's: never covered, never closed by us.
TEST_P(LadderBridgeTest, AUserPositionASecondAfterClosingOursIsTheUsers) { user_position_after_closing_ours(1.0); }
TEST_P(LadderBridgeTest, AUserPositionMinutesAfterClosingOursIsTheUsers) { user_position_after_closing_ours(600.0); }

// The user closes part of our side by hand: the rest is ours at once, its
// take profit and stop follow it down, the next level's fill is protected at
// our full volume, and a close of the side ends flat of ours.
TEST_P(LadderBridgeTest, AHandPartialCloseLeavesTheRestOursAndDecided) {
  bridge().connect();
  place_long_ladder();
  venue.set_price("48450");  // 0.03 of ours
  ASSERT_TRUE(ensure(long_plan()).success);
  venue.manual_market_sell("0.02");
  EXPECT_DOUBLE_EQ(fresh().martingale_ai.side("long").volume, 0.01);
  const BridgeAck after_hand = ensure(long_plan());
  ASSERT_TRUE(after_hand.success) << after_hand.error;
  ASSERT_EQ(own("T").size(), 1u);
  EXPECT_DOUBLE_EQ(std::stod(fd::to_text(venue.is_binance() ? own("T")[0]["origQty"] : own("T")[0]["sz"])), 0.01);
  if (venue.is_binance()) {
    ASSERT_EQ(own("S").size(), 1u);
    EXPECT_DOUBLE_EQ(stop_quantity(own("S")[0]), 0.01);
  }
  venue.set_price("47950");  // the last level fills: 0.05 of ours
  EXPECT_DOUBLE_EQ(fresh().martingale_ai.side("long").volume, 0.05);
  ASSERT_TRUE(ensure(long_plan()).success);
  ASSERT_EQ(own("T").size(), 1u);
  EXPECT_DOUBLE_EQ(std::stod(fd::to_text(venue.is_binance() ? own("T")[0]["origQty"] : own("T")[0]["sz"])), 0.05);
  EXPECT_GE(long_stop_cover(), 0.05 - 1e-9);
  const BridgeAck closed = bridge().close_martingale_side(bridge().session(), side_args("LONG"));
  ASSERT_TRUE(closed.success) << closed.error;
  venue.clock.advance(10.0);
  EXPECT_NEAR(venue.net_position(), 0.0, 1e-9);
  EXPECT_TRUE(own("T").empty());
  EXPECT_EQ(long_stop_cover(), 0.0);
}

// A close of our part beside the user's volume while the position list lags
// six reads: the next reads follow our own close, not the rows from before
// it, so no second close goes out and nothing of ours goes onto the user's.
TEST_P(LadderBridgeTest, AClosedSideUnderALaggingListIsClosedOnce) {
  bridge().connect();
  ASSERT_TRUE(place("LONG", 0.01, 49000).success);
  venue.set_price("48900");
  venue.manual_market_buy("0.05");
  EXPECT_DOUBLE_EQ(fresh().martingale_ai.side("long").volume, 0.01);
  venue.lag_position_listing(6);
  ASSERT_TRUE(bridge().close_martingale_side(bridge().session(), side_args("LONG")).success);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    venue.clock.advance(4.0);
    bridge().read_fresh_state();
    ensure(long_plan());
    EXPECT_TRUE(own("T").empty());
    EXPECT_TRUE(own("S").empty());
    bridge().close_martingale_side(bridge().session(), side_args("LONG"));
  }
  EXPECT_NEAR(venue.net_position(), 0.05, 1e-9);
  EXPECT_TRUE(own("T").empty());
  EXPECT_TRUE(own("S").empty());
  EXPECT_TRUE(own("P").empty());
  std::size_t closes = 0;
  for (const auto& r : venue.server().requests(venue.order_path(), "POST")) {
    const std::string id = venue.is_binance() ? r.field("newClientOrderId")
                                              : std::string(fd::parse_json(r.body).value("clOrdId", ""));
    if (id.rfind(bridge().session(), 0) == 0 && id[bridge().session().size()] == 'C') closes += 1;
  }
  EXPECT_EQ(closes, 1u);
  EXPECT_DOUBLE_EQ(fresh().martingale_ai.side("long").volume, 0.0);
}

// A side's episode ends while the venue's position listing still lags the
// fill of the next level placed: that fill stays ours.
TEST_P(LadderBridgeTest, AFillTheListingShowsLateStaysOursWhenTheEpisodeBeforeItEnds) {
  bridge().connect();
  ASSERT_TRUE(place("LONG", 0.01, 49000).success);
  venue.set_price("48900");
  EXPECT_DOUBLE_EQ(fresh().martingale_ai.side("long").volume, 0.01);
  ASSERT_TRUE(bridge().close_martingale_side(bridge().session(), side_args("LONG")).success);
  EXPECT_EQ(fresh().martingale_ai.side("long").volume, 0.0);  // the episode's quiet starts
  ASSERT_TRUE(place("LONG", 0.02, 48800).success);
  venue.lag_position_listing(6);
  venue.set_price("48700");  // the new level fills; the listing still shows flat
  ASSERT_NEAR(venue.net_position(), 0.02, 1e-9);
  // Reads a few seconds apart: the lag lasts longer than a quiet side waits,
  // and less long than our fills wait for the venue to show them.
  const auto read_soon = [&] {
    venue.clock.advance(4.0);
    return bridge().read_fresh_state();
  };
  ASSERT_TRUE(read_soon().online);
  ASSERT_TRUE(read_soon().online);
  // Meanwhile the side is not closed on a guess, and what protects it stays.
  const std::size_t protection = own("P").size() + own("S").size();
  EXPECT_FALSE(bridge().close_martingale_side(bridge().session(), side_args("LONG")).success);
  EXPECT_EQ(own("P").size() + own("S").size(), protection);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(read_soon().online);  // past the lag
  const venues::AccountState st = read_soon();
  EXPECT_DOUBLE_EQ(st.martingale_ai.side("long").volume, 0.02);
  EXPECT_FALSE(fd::truthy(st.martingale_ai.raw["foreign_positions"]));
}

TEST_P(LadderBridgeTest, MarketServesCachedBarsWithALiveQuote) {
  EXPECT_FALSE(bridge().read_market().has_value());  // not connected
  bridge().connect();
  EXPECT_FALSE(bridge().read_market("ETHUSDT").has_value());
  auto first = bridge().read_market();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->symbol, venue.symbol());
  EXPECT_FALSE(first->m1.empty());
  EXPECT_THAT(first->source, HasSubstr("Futures/Swap"));
  EXPECT_DOUBLE_EQ(*first->symbol_rules.tick_size, venue.is_binance() ? 0.1 : 0.1);
  EXPECT_DOUBLE_EQ(*first->symbol_rules.volume_step, venue.is_binance() ? 0.001 : 0.01);
  venue.set_price("50100");
  venue.server().clear_journal();
  auto cached = bridge().read_trade_market(venue.symbol());
  ASSERT_TRUE(cached.has_value());
  EXPECT_GE(cached->bid, 50100.0 - 1.0);
  EXPECT_EQ(cached->m1.size(), first->m1.size());
  for (const auto& r : venue.server().journal())
    EXPECT_EQ(r.path.find("kline"), std::string::npos) << "bars re-read within 120 s";
}

// A restart while the venue's lists lag behind what happened while the program
// was down (a level filled beside the user's position): nothing is decided on
// the lagging rows. The start waits and says so; it is never refused as a
// takeover, and our resting levels are not taken back. Once the lists catch
// up the start goes through and our part is protected again.
void LadderBridgeTest::restart_under_lagging_lists(bool position_list) {
  bridge().connect();
  place_long_ladder();
  venue.manual_market_buy("0.05");
  bridge_.reset();  // the kill
  if (position_list) {
    venue.lag_position_listing(3);
  } else {
    venue.lag_fill_history(3);
  }
  venue.set_price("48900");  // our first level fills while the program is down
  ASSERT_NEAR(venue.net_position(), 0.06, 1e-9);
  const auto resting_entries = [&] {
    std::size_t n = 0;
    for (const Json& row : venue.open_orders()) n += venues::read_order(row)->client_id.rfind("manual", 0) != 0;
    return n;
  };
  const std::size_t resting = resting_entries();  // two levels, on OKX the stop the filled one carries
  ASSERT_GE(resting, 2u);
  std::string error = connect_error();
  int tries = 0;
  for (; tries < 10 && !error.empty(); ++tries) {
    EXPECT_THAT(error, ::testing::Not(HasSubstr("为防止误接管")));
    EXPECT_EQ(resting_entries(), resting) << venue.open_orders().dump();  // the levels stay ours, supervised at the next start
    venue.clock.advance(2.0);
    error = connect_error();
  }
  ASSERT_EQ(error, "") << tries;
  ASSERT_TRUE(ensure(long_plan()).success);
  EXPECT_NEAR(long_stop_cover(), 0.01, 1e-12);
  EXPECT_NEAR(venue.net_position(), 0.06, 1e-9);
  EXPECT_DOUBLE_EQ(bridge().users_volume("LONG"), 0.05);
}
TEST_P(LadderBridgeTest, ARestartUnderALaggingPositionListWaitsAndResumes) { restart_under_lagging_lists(true); }
TEST_P(LadderBridgeTest, ARestartUnderALaggingFillHistoryWaitsAndResumes) { restart_under_lagging_lists(false); }

}  // namespace
}  // namespace qv::exchange
