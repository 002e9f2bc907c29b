#include "exchange/exchange_execution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "foundation/text.h"
#include "foundation/values.h"
#include "support/fake_binance.h"
#include "support/fake_okx.h"
#include "support/httplib_client.h"
#include "venues/binance_futures.h"
#include "venues/okx_swap.h"

namespace qv::exchange {
namespace {

namespace fd = qv::foundation;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Decimal D(const char* text) { return Decimal::from_string(text); }

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ExchangeAPIError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ExchangeAPIError";
  return {};
}

TradePlan plan_of(const std::string& side, const std::string& type, const char* entry,
                  const char* stop, const char* take_profit) {
  TradePlan plan;
  plan.action = side == "LONG" ? "PLAN_LONG" : "PLAN_SHORT";
  plan.side = side;
  plan.entry_type = type;
  plan.entry_price = D(entry);
  plan.stop_price = D(stop);
  plan.take_profit_price = D(take_profit);
  if (type == "STOP_MARKET") plan.trigger_price = D(entry);
  return plan;
}

// A venue that only answers the reads the pure rules need.
class RulesVenue : public venues::ExchangeAPI {
 public:
  explicit RulesVenue(std::string venue, Json rules) : venue_(std::move(venue)), rules_(rules) {}
  std::string name() const override { return venue_; }
  Json validate_credentials() override { return fail(); }
  std::vector<std::string> symbols() override { return {}; }
  Json rules(const std::string&) override { return rules_; }
  Json market(const std::string&) override { return fail(); }
  std::string settlement_currency(const std::string&) override { return "USDT"; }
  venues::Balance balance(const std::string&) override { return {}; }
  Json positions(const std::string&) override { return positions_; }
  Decimal quote(const std::string&) override { return {}; }
  venues::BookQuote book_quote(const std::string&) override { return {}; }
  Json orders(const std::string&) override { return orders_; }
  Json place(const Json&) override { return fail(); }
  Json cancel(const std::string&, const std::string&) override { return fail(); }
  Json close_market(const std::string&, const Json&) override { return fail(); }
  Json trade_history(const std::string&, long long) override { return fail(); }

  Json positions_ = Json::array();
  Json orders_ = Json::array();

 private:
  static Json fail() { throw ExchangeAPIError("not in this test"); }
  std::string venue_;
  Json rules_;
};

Json binance_rules(const char* tick, const char* step, const char* min_qty, const char* max_qty) {
  return {{"raw", Json::object()},
          {"filters",
           {{"PRICE_FILTER", {{"tickSize", tick}}},
            {"LOT_SIZE", {{"stepSize", step}, {"minQty", min_qty}, {"maxQty", max_qty}}}}}};
}

venues::Balance balance_of(const char* amount) { return {"USDT", D(amount), D(amount), {}, {}}; }

// --- price rules ---

TEST(ExchangePriceRules, SnapsHalfUpAndMovesOffRoundNumbers) {
  struct Case {
    const char* tick;
    const char* side;
    const char* type;
    const char* entry;
    const char* stop;
    const char* tp;
    const char* want_entry;
    const char* want_stop;
    const char* want_tp;
  };
  const Case cases[] = {
      {"0.01", "LONG", "LIMIT", "2000", "1990", "2020", "1999.93", "1989.93", "2020.07"},
      {"0.01", "SHORT", "LIMIT", "2000", "2010", "1980", "2000.07", "2010.07", "1979.93"},
      {"0.01", "SHORT", "STOP_MARKET", "2000", "2010.004", "1980.005", "1999.93", "2010.07",
       "1980.01"},
      {"0.01", "LONG", "STOP_MARKET", "2000", "1990.5", "2020.5", "2000.07", "1990.50", "2020.50"},
      // A market entry stays where it is; its stop and target still move.
      {"0.1", "LONG", "MARKET", "3000", "2950", "3100", "3000.0", "2949.3", "3100.7"},
      {"0.1", "LONG", "LIMIT", "2650.05", "2640.04", "2670.15", "2650.1", "2639.3", "2670.2"},
      {"0.0001", "LONG", "LIMIT", "1.23455", "1.2", "2", "1.2346", "1.2000", "2.0007"},
      {"0.0001", "SHORT", "LIMIT", "1", "1.00005", "0.98", "1.0007", "1.0001", "0.9800"},
      // A tick of 1 only rounds.
      {"1", "LONG", "LIMIT", "2000.5", "1990", "2020.4", "2001", "1990", "2020"},
  };
  for (const Case& c : cases) {
    fd::ManualClock clock;
    RulesVenue venue("binance", binance_rules(c.tick, "0.001", "0.001", "1000"));
    ExchangeExecutor executor(venue, "binance", "X", clock);
    TradePlan plan = plan_of(c.side, c.type, c.entry, c.stop, c.tp);
    executor.normalize_prices(plan);
    SCOPED_TRACE(std::string(c.tick) + " " + c.side + " " + c.type + " " + c.entry);
    EXPECT_EQ(plan.entry_price->to_fixed(), c.want_entry);
    EXPECT_EQ(plan.stop_price->to_fixed(), c.want_stop);
    EXPECT_EQ(plan.take_profit_price->to_fixed(), c.want_tp);
    if (std::string(c.type) == "STOP_MARKET") {
      ASSERT_TRUE(plan.trigger_price);
      EXPECT_EQ(*plan.trigger_price, *plan.entry_price);
    }
  }
}

TEST(ExchangePriceRules, NoTradePlanIsOnlyRoundedAndAMissingTickRefuses) {
  fd::ManualClock clock;
  RulesVenue venue("binance", binance_rules("0.01", "0.001", "0.001", "0"));
  ExchangeExecutor executor(venue, "binance", "X", clock);
  TradePlan plan = plan_of("LONG", "LIMIT", "2000", "1990.005", "2020");
  plan.action = "NO_TRADE";
  executor.normalize_prices(plan);
  EXPECT_EQ(plan.entry_price->to_fixed(), "2000.00");
  EXPECT_EQ(plan.stop_price->to_fixed(), "1990.01");

  RulesVenue no_tick("binance", binance_rules("0", "0.001", "0.001", "0"));
  ExchangeExecutor broken(no_tick, "binance", "X", clock);
  EXPECT_EQ(error_of([&] { broken.normalize_prices(plan); }), "交易所价格步长不可用");
}

TEST(ExchangePriceRules, DistanceFloorsRefuseEntriesTooCloseToTheQuote) {
  fd::ManualClock clock;
  RulesVenue venue("binance", binance_rules("0.1", "0.001", "0.001", "0"));
  ExchangeExecutor executor(venue, "binance", "X", clock);
  const Json market = {{"bid", "3000.0"}, {"ask", "3000.2"}, {"timeframes", Json::object()}};
  // A buy limit 0.3 under the ask: the floor is three spreads (0.6).
  std::string message = error_of([&] {
    executor.validate_prices(plan_of("LONG", "LIMIT", "2999.9", "2950", "3100"), market);
  });
  EXPECT_THAT(message, StartsWith("限价挂单距离现价过近（0.3 < "));
  message = error_of([&] {
    executor.validate_prices(plan_of("LONG", "STOP_MARKET", "3000.5", "2950", "3100"), market);
  });
  EXPECT_THAT(message, StartsWith("突破触发位距离现价/结构噪声过近（0.3 < "));
  EXPECT_NO_THROW(
      executor.validate_prices(plan_of("LONG", "LIMIT", "2990", "2950", "3100"), market));
}

// --- quantity rules ---

TEST(ExchangeQuantityRules, RiskSizingRoundsDownToTheStepWithinTheBounds) {
  struct Case {
    const char* venue;
    Json rules;
    const char* mode;
    const char* fixed;
    const char* risk;
    const char* want;  // quantity text or the start of the refusal
  };
  const Json okx = {{"tick_size", "0.1"}, {"lot_size", "1"}, {"min_size", "1"},
                    {"contract_value", "0.01"}};
  // Balance 1000, entry 100, stop 99: 1.1 per unit with the 0.1 % buffer.
  const Case cases[] = {
      {"binance", binance_rules("0.1", "0.001", "0.001", "0"), "risk", "0", "1", "9.090"},
      {"binance", binance_rules("0.1", "1", "1", "0"), "risk", "0", "1", "9"},
      {"binance", binance_rules("0.1", "0.001", "0.001", "5"), "risk", "0", "1", "5"},
      {"binance", binance_rules("0.1", "0.001", "9.090", "0"), "risk", "0", "1", "9.090"},
      {"binance", binance_rules("0.1", "0.001", "9.091", "0"), "risk", "0", "1",
       "风险预算计算数量9.090低于交易所最小数量9.091"},
      {"binance", binance_rules("0.1", "0", "0", "0"), "risk", "0", "1", "交易所数量步长不可用"},
      {"binance", binance_rules("0.1", "0.001", "0.001", "0"), "fixed", "10", "1",
       "预计止损含费用缓冲11.0000超过风险上限10.0000 USDT"},
      {"binance", binance_rules("0.1", "0.001", "0.001", "0"), "fixed", "10", "80", "10.000"},
      // Contracts of 0.01 units: ten dollars buy 909 contracts.
      {"okx", okx, "risk", "0", "1", "909"},
      {"okx", Json{{"tick_size", "0.1"}, {"lot_size", "1"}, {"min_size", "1"}}, "risk", "0", "1",
       "OKX合约面值不可用，拒绝计算张数"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fd::to_json_text(c.rules, fd::kCompactJson) + " " + c.mode);
    fd::ManualClock clock;
    RulesVenue venue(c.venue, c.rules);
    ExchangeExecutor executor(venue, c.venue, "X", clock);
    TradePlan plan = plan_of("LONG", "LIMIT", "100", "99", "103");
    try {
      Decimal q = executor.quantity(plan, balance_of("1000"), c.mode, D(c.fixed), D(c.risk));
      EXPECT_EQ(q.to_fixed(), c.want);
    } catch (const ExchangeAPIError& e) {
      EXPECT_THAT(e.what(), StartsWith(c.want));
    }
  }
}

TEST(ExchangeQuantityRules, SnapFallsBackToTheMinimumSizeOnOkxAndTotalRiskCountsEveryLayer) {
  fd::ManualClock clock;
  RulesVenue okx("okx", {{"tick_size", "0.1"}, {"lot_size", ""}, {"min_size", "0.1"},
                         {"contract_value", "0.01"}});
  ExchangeExecutor executor(okx, "okx", "X", clock);
  EXPECT_EQ(executor.quantity_step(), D("0.1"));
  EXPECT_EQ(executor.snap_quantity(D("2.57")).to_fixed(), "2.5");
  EXPECT_EQ(error_of([&] { executor.snap_quantity(D("0.05")); }),
            "当前风险预算计算出的数量0.0低于交易所最小数量0.1");

  RulesVenue binance("binance", binance_rules("0.1", "0.001", "0.001", "0"));
  ExchangeExecutor b(binance, "binance", "X", clock);
  const TradePlan layer = plan_of("LONG", "LIMIT", "100", "99", "103");
  EXPECT_NO_THROW(b.validate_total_risk({{layer, D("100")}}, balance_of("1000"), D("1")));
  EXPECT_NO_THROW(b.validate_total_risk({{layer, D("4")}, {layer, D("5")}}, balance_of("1000"),
                                        D("1")));
  EXPECT_EQ(error_of([&] {
              b.validate_total_risk({{layer, D("5")}, {layer, D("5")}}, balance_of("1000"),
                                    D("1"));
            }),
            "多仓位组合预计止损11.0000超过总风险上限10.0000 USDT");
}

TEST(ExchangeQuantityRules, FlatnessCheckTellsEntriesFromProtection) {
  fd::ManualClock clock;
  RulesVenue venue("binance", binance_rules("0.1", "0.001", "0.001", "0"));
  ExchangeExecutor executor(venue, "binance", "X", clock);
  venue.orders_ = Json::array({{{"orderId", 1}, {"type", "LIMIT"}, {"clientOrderId", "web"}}});
  EXPECT_EQ(error_of([&] { executor.assert_flat(); }), "账户已有该品种持仓或挂单，禁止重复入场");

  venue.positions_ = Json::array({{{"positionAmt", "0.5"}, {"positionSide", "BOTH"}}});
  venue.orders_ = Json::array({{{"orderId", 2}, {"type", "STOP_MARKET"}, {"_algo", true}},
                               {{"orderId", 3}, {"type", "LIMIT"}, {"reduceOnly", true}}});
  EXPECT_NO_THROW(executor.assert_flat(true, "LONG", 1));
  EXPECT_EQ(error_of([&] { executor.assert_flat(true, "SHORT", 1); }),
            "交易所持仓归属无法唯一确认，已暂停该操作以避免影响外部持仓");
  venue.orders_.push_back({{"orderId", 4}, {"type", "LIMIT"}, {"reduceOnly", false}});
  EXPECT_EQ(error_of([&] { executor.assert_flat(true, "LONG", 1); }),
            "已达到本计划允许的最大仓位/挂单层数");
  EXPECT_NO_THROW(executor.assert_flat(true, "LONG", 2));
}

TEST(ExchangeClientIds, OurIdsNameTheTraderTheTradeAndTheRoleAndNeverRepeat) {
  fd::ManualClock clock;
  RulesVenue venue("binance", binance_rules("0.1", "0.001", "0.001", "0"));
  ExchangeExecutor executor(venue, "binance", "X", clock);
  struct Case {
    OwnRole role;
    const char* pattern;
  };
  const Case cases[] = {{OwnRole::entry, "qvx3f2a9c1b7de07[0-9]{4}"},
                        {OwnRole::stop, "qvx3f2a9c1b7ds07[0-9]{4}"},
                        {OwnRole::take_profit, "qvx3f2a9c1b7dt07[0-9]{4}"},
                        {OwnRole::protection, "qvx3f2a9c1b7dp07[0-9]{4}"},
                        {OwnRole::close, "qvx3f2a9c1b7dc07[0-9]{4}"}};
  for (const Case& c : cases) {
    const std::string id = executor.own_client_id("3f2a-9c1b7d0099aabb", c.role, 107);
    EXPECT_THAT(id, ::testing::MatchesRegex(c.pattern));
    // Never taken for a ladder order (QVM...), within every venue's limit.
    EXPECT_FALSE(id.rfind("QVM", 0) == 0);
    EXPECT_LE(id.size(), 32u);
  }
  EXPECT_EQ(error_of([&] { executor.own_client_id("--", OwnRole::entry, 0); }), "交易记录缺少编号，订单不能发出");
  // The clock does not move: the ids still differ.
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.insert(executor.own_client_id("abc", OwnRole::entry, 0));
  EXPECT_EQ(ids.size(), 50u);
}

// A venue whose position never goes away.
class StuckVenue : public RulesVenue {
 public:
  StuckVenue() : RulesVenue("binance", binance_rules("0.1", "0.001", "0.001", "0")) {
    positions_ = Json::array({{{"positionAmt", "0.5"}, {"positionSide", "BOTH"}}});
    orders_ = Json::array({{{"orderId", 7}, {"clientOrderId", "qvxabc"}, {"type", "LIMIT"}}});
  }
  Json place(const Json& params) override {
    ++closes;
    sent.push_back(params);
    return {{"status", "NEW"}, {"orderId", 9}};
  }
  Json cancel(const std::string&, const std::string&) override {
    ++cancels;
    return Json::object();
  }
  int closes = 0;
  int cancels = 0;
  std::vector<Json> sent;
};

TEST(ExchangeClose, NotFlatAfterTenSecondsKeepsTheProtection) {
  fd::ManualClock clock;
  StuckVenue venue;
  ExchangeExecutor executor(venue, "binance", "X", clock);
  MemoryOrders ledger("a1b2c3d4e5f6");
  const double start = clock.monotonic();
  EXPECT_EQ(error_of([&] { executor.close_ours("超时", ledger, D("0.5")); }),
            "市价平仓已提交但10秒内未确认空仓，保护单继续保留");
  EXPECT_EQ(venue.closes, 1);
  EXPECT_EQ(venue.cancels, 0);
  EXPECT_GE(clock.monotonic() - start, 10.0);
  EXPECT_LT(clock.monotonic() - start, 10.5);
  // The close is a reduce-only market order of our quantity under our id,
  // written into the ledger before it went out.
  ASSERT_EQ(venue.sent.size(), 1u);
  EXPECT_EQ(venue.sent[0]["type"], "MARKET");
  EXPECT_EQ(venue.sent[0]["reduceOnly"], "true");
  EXPECT_EQ(venue.sent[0]["quantity"], "0.500");
  ASSERT_EQ(ledger.orders().size(), 1u);
  EXPECT_EQ(ledger.orders()[0].role, OwnRole::close);
  EXPECT_EQ(ledger.orders()[0].client_id, venue.sent[0]["newClientOrderId"]);
  venue.positions_.push_back({{"positionAmt", "-0.5"}, {"positionSide", "BOTH"}});
  EXPECT_EQ(error_of([&] { executor.close_ours("两笔", ledger, D("0.5")); }),
            "交易所持仓归属无法唯一确认，已暂停该操作以避免影响外部持仓");
  EXPECT_EQ(venue.closes, 1);
}

// --- against the fake Binance ---

constexpr const char* kKey = "bn-key-1";
constexpr const char* kSecret = "BNSECRET42";
constexpr const char* kSymbol = "ETHUSDT";

class BinanceExecution : public ::testing::Test {
 protected:
  BinanceExecution()
      : fake(kKey, kSecret, clock),
        api(kKey, kSecret, false, {clock, qv::testing::make_test_http_client(), fake.base_urls()}),
        executor(api, "binance", kSymbol, clock) {}

  ExchangeSubmission market_long(const char* qty, bool added = false) {
    return executor.submit(plan_of("LONG", "MARKET", "3000", "2950", "3100"), D(qty), ledger, added,
                           added ? 3 : 1);
  }
  bool protected_for(const char* ours) {
    return executor.has_complete_protection(api.orders(kSymbol), ledger.orders(), D(ours));
  }
  // Our part closed and a fresh trade's ledger, for the next case.
  void next_trade() {
    executor.close_ours("下一例", ledger, D(fake.position_amount(kSymbol).c_str()).abs());
    ledger = MemoryOrders("b7c8d9e0f1a2");
  }
  Json own(const Json& rows) {
    Json out = Json::array();
    for (const Json& r : rows)
      if (venues::is_quorvantis_order(r)) out.push_back(r);
    return out;
  }
  void place_foreign_stop() {
    api.place({{"symbol", kSymbol},
               {"side", "SELL"},
               {"type", "STOP_MARKET"},
               {"stopPrice", "2800"},
               {"quantity", "0.1"},
               {"newClientOrderId", "manual-stop"}});
  }

  fd::ManualClock clock;
  qv::testing::FakeBinance fake;
  venues::BinanceFuturesAPI api;
  ExchangeExecutor executor;
  MemoryOrders ledger{"a1b2c3d4e5f6"};
};

TEST_F(BinanceExecution, MarketEntryFillsAndGetsStopAndTakeProfitAsPlainText) {
  ExchangeSubmission sub = market_long("0.5");
  EXPECT_EQ(fd::to_text(sub.entry["status"]), "FILLED");
  EXPECT_THAT(fd::to_text(sub.entry["clientOrderId"]), StartsWith("qvxa1b2c3d4e5e"));
  EXPECT_EQ(sub.quantity, "0.500");
  EXPECT_EQ(sub.plan.stop_price->to_fixed(), "2949.30");
  EXPECT_EQ(fake.position_amount(kSymbol), "0.500");

  Json stops = fake.open_algo_orders(kSymbol);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_THAT(fd::to_text(stops[0]["clientAlgoId"]), StartsWith("qvxa1b2c3d4e5s"));
  // A stop of our quantity, never one that closes the whole position.
  EXPECT_FALSE(stops[0]["closePosition"].get<bool>());
  EXPECT_TRUE(stops[0]["reduceOnly"].get<bool>());
  EXPECT_EQ(stops[0]["quantity"], "0.500");
  EXPECT_EQ(stops[0]["workingType"], "MARK_PRICE");
  Json limits = fake.open_orders(kSymbol);
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_THAT(fd::to_text(limits[0]["clientOrderId"]), StartsWith("qvxa1b2c3d4e5t"));
  EXPECT_EQ(limits[0]["price"], "3100.70");
  EXPECT_EQ(limits[0]["origQty"], "0.500");
  EXPECT_TRUE(protected_for("0.5"));
  // The ledger holds the entry, the stop and the target, as the venue took them.
  const auto orders = ledger.orders();
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[0].order_id, fd::to_text(sub.entry["orderId"]));
  EXPECT_EQ(orders[0].executed, D("0.500"));
  EXPECT_EQ(orders[1].role, OwnRole::stop);
  EXPECT_EQ(orders[2].role, OwnRole::take_profit);

  // Nothing numeric went out in exponent form.
  for (const auto& r : fake.journal()) {
    for (const auto& [name, value] : r.form()) {
      if (name == "quantity" || name == "price" || name == "stopPrice" || name == "triggerPrice") {
        EXPECT_EQ(value.find_first_of("eE"), std::string::npos) << name << "=" << value;
      }
    }
  }
}

TEST_F(BinanceExecution, LimitEntryRestsPostOnlyWithoutProtectionAndOnlyEntriesAreCancelled) {
  executor.submit(plan_of("LONG", "LIMIT", "2990", "2950", "3100"), D("0.25"), ledger);
  auto posted = fake.requests("/fapi/v1/order", "POST");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].field("timeInForce"), "GTX");
  EXPECT_EQ(posted[0].field("price"), "2989.30");  // off the round number
  EXPECT_EQ(posted[0].field("quantity"), "0.250");
  EXPECT_TRUE(fake.open_algo_orders(kSymbol).empty());
  place_foreign_stop();

  MemoryOrders none("c0ffee");
  EXPECT_TRUE(executor.cancel_pending_entries(none).empty());
  EXPECT_EQ(executor.cancel_pending_entries(ledger).size(), 1u);
  EXPECT_TRUE(fake.open_orders(kSymbol).empty());
  EXPECT_EQ(ledger.orders()[0].status, venues::VenueOrderState::Status::canceled);
  EXPECT_EQ(fake.open_algo_orders(kSymbol).size(), 1u);  // the user's stop stays
}

// An entry whose answer never came is known only by its client id; expiry
// still cancels it by that id, and never an order the ledger does not hold.
TEST_F(BinanceExecution, AnEntryKnownOnlyByItsClientIdIsCancelledByIt) {
  const ExchangeSubmission sub =
      executor.submit(plan_of("LONG", "LIMIT", "2990", "2950", "3100"), D("0.25"), ledger);
  api.place({{"symbol", kSymbol}, {"side", "BUY"}, {"type", "LIMIT"}, {"price", "2000"},
             {"quantity", "0.1"}, {"timeInForce", "GTC"}, {"newClientOrderId", "manual-buy"}});
  OwnOrder known_by_id = ledger.orders().at(0);
  known_by_id.order_id.clear();
  known_by_id.status.reset();
  MemoryOrders lost("a1b2c3d4e5f6");
  lost.record(known_by_id);
  EXPECT_EQ(executor.cancel_pending_entries(lost).size(), 1u);
  EXPECT_EQ(lost.orders()[0].order_id, fd::to_text(sub.entry["orderId"]));
  const Json left = fake.open_orders(kSymbol);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["clientOrderId"], "manual-buy");
}

TEST_F(BinanceExecution, ForeignStopIsNeitherCountedNorMoved) {
  market_long("0.5");
  // Our stop goes; the user's stop remains beside our take profit.
  for (const Json& row : api.orders(kSymbol))
    if (fd::to_text(row["type"]) == "STOP_MARKET") api.cancel(kSymbol, order_id_of(row));
  place_foreign_stop();
  const Json orders = api.orders(kSymbol);
  EXPECT_FALSE(protected_for("0.5"));

  const Json position = executor._single_position(api.positions(kSymbol));
  EXPECT_EQ(error_of([&] { executor.modify_protection(position, orders, "MOVE_STOP", D("2990"), ledger, D("0.5")); }),
            "未找到原保护单，已撤销替代单");
  Json left = fake.open_algo_orders(kSymbol);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["clientAlgoId"], "manual-stop");
}

TEST_F(BinanceExecution, StopMoveReplacesThenCancelsAndTheUserStopIsLeftAlone) {
  market_long("0.5");
  place_foreign_stop();
  const Json position = executor._single_position(api.positions(kSymbol));
  Json moved = executor.modify_protection(position, api.orders(kSymbol), "MOVE_STOP", D("2990"), ledger, D("0.5"));
  EXPECT_THAT(fd::to_text(moved["old"]["clientAlgoId"]), StartsWith("qvx"));
  Json stops = fake.open_algo_orders(kSymbol);
  ASSERT_EQ(stops.size(), 2u);
  std::set<std::string> triggers;
  for (const Json& s : stops) triggers.insert(fd::to_text(s["clientAlgoId"]) + "@" +
                                              fd::to_text(s["triggerPrice"]));
  EXPECT_TRUE(triggers.count("manual-stop@2800"));
  EXPECT_TRUE(triggers.count(fd::to_text(moved["new"]["clientAlgoId"]) + "@2990.00"));

  Json tp = executor.modify_protection(position, api.orders(kSymbol), "MOVE_TAKE_PROFIT",
                                       D("3200.04"), ledger, D("0.5"));
  Json limits = fake.open_orders(kSymbol);
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0]["price"], "3200.00");
  EXPECT_EQ(limits[0]["clientOrderId"], tp["new"]["clientOrderId"]);
}

// A lost answer to the cancel of the old protection is settled from a fresh
// listing: gone means moved and the replacement stays; still listed means not
// moved and the replacement is taken back; an unreadable listing keeps both.
// The position is never left without its stop or target.
TEST_F(BinanceExecution, LostCancelAnswerOfTheOldProtectionIsSettledFromAFreshListing) {
  struct Case {
    const char* action;
    const char* cancel_path;
    bool cancel_reached;
    bool listing_fails;
    const char* price;  // the own stop or target left afterwards
    std::size_t own_left;
  };
  const Case cases[] = {
      {"MOVE_STOP", "/fapi/v1/algoOrder", true, false, "2990.00", 1},
      {"MOVE_STOP", "/fapi/v1/algoOrder", false, false, "2949.30", 1},
      {"MOVE_STOP", "/fapi/v1/algoOrder", false, true, "2990.00", 2},
      {"MOVE_TAKE_PROFIT", "/fapi/v1/order", true, false, "3200.00", 1},
      {"MOVE_TAKE_PROFIT", "/fapi/v1/order", false, false, "3100.70", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.cancel_reached ? " reached" : " not reached") +
                 (c.listing_fails ? ", listing fails" : ""));
    market_long("0.5");
    const bool stop = std::string(c.action) == "MOVE_STOP";
    const Json position = executor._single_position(api.positions(kSymbol));
    const Json orders = api.orders(kSymbol);
    qv::testing::Fault lost;
    lost.status = 503;
    lost.method = "DELETE";
    lost.after_handling = c.cancel_reached;
    fake.inject(c.cancel_path, lost);
    if (c.listing_fails) {
      qv::testing::Fault down;
      down.status = 503;
      down.method = "GET";
      down.times = 20;
      down.skip = 1;  // the cancel's own look-up of the order kind
      fake.inject("/fapi/v1/openOrders", down);
    }
    const Decimal price = stop ? D("2990") : D("3200.04");
    bool raised = false, unknown = false;
    std::string error;
    try {
      executor.modify_protection(position, orders, c.action, price, ledger, D("0.5"));
    } catch (const venues::ExchangeOutcomeUnknownError& e) {
      raised = unknown = true;
      error = e.what();
    } catch (const ExchangeAPIError& e) {
      raised = true;
      error = e.what();
    }
    fake.clear_faults("/fapi/v1/openOrders");
    EXPECT_EQ(raised, !c.cancel_reached || c.listing_fails) << error;
    EXPECT_EQ(unknown, c.listing_fails) << error;
    if (!c.cancel_reached && !c.listing_fails) {
      EXPECT_THAT(error, HasSubstr("替代单已回滚"));
    }
    const Json rows = own(stop ? fake.open_algo_orders(kSymbol) : fake.open_orders(kSymbol));
    ASSERT_EQ(rows.size(), c.own_left);
    std::set<std::string> prices;
    for (const Json& r : rows) prices.insert(fd::to_text(r[stop ? "triggerPrice" : "price"]));
    EXPECT_TRUE(prices.count(c.price)) << rows.dump();
    next_trade();
    ASSERT_EQ(D(fake.position_amount(kSymbol).c_str()), D("0"));
  }
}

// The take profit resized after an added layer: a lost answer to the cancel of
// the old one that did go through leaves the resized one in place.
TEST_F(BinanceExecution, AddedLayerKeepsTheResizedTakeProfitWhenTheOldOnesCancelAnswerIsLost) {
  market_long("0.5");
  qv::testing::Fault lost;
  lost.status = 503;
  lost.method = "DELETE";
  lost.after_handling = true;
  fake.inject("/fapi/v1/order", lost);
  market_long("0.3", true);
  const Json limits = own(fake.open_orders(kSymbol));
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(D(fd::to_text(limits[0]["origQty"]).c_str()), D("0.8"));
  EXPECT_TRUE(protected_for("0.8"));
}

TEST_F(BinanceExecution, AddedLayerResizesOurStopAndTargetToOurGrownQuantity) {
  market_long("0.5");
  market_long("0.3", true);
  EXPECT_EQ(fake.position_amount(kSymbol), "0.800");
  Json limits = own(fake.open_orders(kSymbol));
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(D(fd::to_text(limits[0]["origQty"]).c_str()), D("0.8"));
  const Json stops = fake.open_algo_orders(kSymbol);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(D(fd::to_text(stops[0]["quantity"]).c_str()), D("0.8"));
  // The first target fills the whole position: nothing is left unprotected.
  fake.set_price(kSymbol, "3101");
  EXPECT_EQ(D(fake.position_amount(kSymbol).c_str()), D("0"));
}

TEST_F(BinanceExecution, CloseAllReachesFlatAndCancelsOnlyOwnOrders) {
  market_long("0.5");
  place_foreign_stop();
  CloseAllResult result = executor.close_ours("用户安全平仓", ledger, D("0.5"));
  EXPECT_TRUE(result.closed);
  EXPECT_TRUE(result.verified_flat);
  EXPECT_TRUE(result.orders_canceled);
  EXPECT_EQ(fake.position_amount(kSymbol), "0.000");
  EXPECT_TRUE(fake.open_orders(kSymbol).empty());
  Json left = fake.open_algo_orders(kSymbol);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["clientAlgoId"], "manual-stop");

  CloseAllResult again = executor.close_ours("再次", ledger, D("0"), false);
  EXPECT_FALSE(again.closed);
  EXPECT_FALSE(again.orders_canceled);
}

TEST_F(BinanceExecution, LostAnswerIsReconciledByClientIdWithoutASecondOrder) {
  qv::testing::Fault lost;
  lost.status = 503;
  lost.body = "<html>bad gateway</html>";
  lost.method = "POST";
  lost.after_handling = true;
  fake.inject("/fapi/v1/order", lost);
  ExchangeSubmission sub = market_long("0.5");
  EXPECT_EQ(fd::to_text(sub.entry["status"]), "FILLED");
  EXPECT_EQ(fake.position_amount(kSymbol), "0.500");
  EXPECT_EQ(fake.requests("/fapi/v1/order", "GET").size(), 1u);
  // Entry once, then its take profit: never the entry twice.
  EXPECT_EQ(fake.requests("/fapi/v1/order", "POST").size(), 2u);
  EXPECT_TRUE(protected_for("0.5"));
}

TEST_F(BinanceExecution, RefusedProtectionClosesThePositionAndRaisesTheVenueError) {
  qv::testing::Fault refused;
  refused.status = 400;
  refused.body = R"({"code":-2021,"msg":"Order would immediately trigger."})";
  refused.method = "POST";
  fake.inject("/fapi/v1/algoOrder", refused);
  EXPECT_THAT(error_of([&] { market_long("0.5"); }), HasSubstr("-2021"));
  EXPECT_EQ(D(fake.position_amount(kSymbol).c_str()), D("0"));
  EXPECT_TRUE(fake.open_orders(kSymbol).empty());
}

// A stop or target counts only when the answer says it rests or a fresh
// listing shows it; an answer that reads as neither is settled by the listing.
TEST_F(BinanceExecution, AnUnreadableProtectionAnswerIsSettledByTheListing) {
  struct Case {
    const char* name;
    const char* body;
    bool stands;  // the venue took the stop all the same
  };
  const Case cases[] = {
      {"numeric status, order stands", R"({"algoId":"abc","status":5})", true},
      {"numeric status, never placed", R"({"algoId":"abc","status":5})", false},
      {"finished status, never placed", R"({"algoId":77,"algoStatus":"CANCELED"})", false},
      {"no id, never placed", R"({"algoStatus":"NEW"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_faults("/fapi/v1/algoOrder");
    qv::testing::Fault odd;
    odd.status = 200;
    odd.body = c.body;
    odd.method = "POST";
    odd.after_handling = c.stands;
    fake.inject("/fapi/v1/algoOrder", odd);
    if (c.stands) {
      market_long("0.5");
      EXPECT_EQ(fake.position_amount(kSymbol), "0.500");
      EXPECT_TRUE(protected_for("0.5"));
      next_trade();
    } else {
      try {
        market_long("0.5");
        ADD_FAILURE() << "an unconfirmed stop counted as placed";
      } catch (const ProtectionRefusedError& e) {
        EXPECT_THAT(e.what(), HasSubstr("未见该保护单"));
      }
      // Without a confirmed stop the position does not stay open.
      EXPECT_EQ(D(fake.position_amount(kSymbol).c_str()), D("0"));
    }
    EXPECT_TRUE(fake.open_orders(kSymbol).empty());
    EXPECT_TRUE(fake.open_algo_orders(kSymbol).empty());
  }
}

// A moved stop whose replacement is not confirmed keeps the old stop.
TEST_F(BinanceExecution, AnUnconfirmedReplacementStopNeverCancelsTheOldOne) {
  market_long("0.5");
  const Json position = executor._single_position(api.positions(kSymbol));
  const Json before = fake.open_algo_orders(kSymbol);
  ASSERT_EQ(before.size(), 1u);
  qv::testing::Fault odd;
  odd.status = 200;
  odd.body = R"({"algoId":"abc","status":5})";
  odd.method = "POST";
  fake.inject("/fapi/v1/algoOrder", odd);
  EXPECT_THAT(error_of([&] {
                executor.modify_protection(position, api.orders(kSymbol), "MOVE_STOP", D("2990"), ledger, D("0.5"));
              }),
              HasSubstr("未见该保护单"));
  const Json after = fake.open_algo_orders(kSymbol);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["clientAlgoId"], before[0]["clientAlgoId"]);
  EXPECT_TRUE(protected_for("0.5"));
}

TEST_F(BinanceExecution, LostRequestThatNeverArrivedIsReportedAndNotResent) {
  qv::testing::Fault lost;
  lost.status = 502;
  lost.method = "POST";
  fake.inject("/fapi/v1/order", lost);
  EXPECT_THAT(error_of([&] { market_long("0.5"); }), HasSubstr("交易所无此订单"));
  EXPECT_EQ(fake.requests("/fapi/v1/order", "POST").size(), 1u);
  EXPECT_EQ(fake.position_amount(kSymbol), "0");
}

// The user buys beside our filled entry: our stop and target stay sized to
// our 0.5, a close takes only our 0.5, and what the user holds is untouched.
TEST_F(BinanceExecution, OurProtectionAndCloseCoverOnlyOurQuantity) {
  market_long("0.5");
  api.place({{"symbol", kSymbol}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.3"},
             {"newClientOrderId", "manual-add"}});
  ASSERT_EQ(fake.position_amount(kSymbol), "0.800");
  executor.ensure_protection(plan_of("LONG", "MARKET", "3000", "2950", "3100"), ledger);
  const Json stops = fake.open_algo_orders(kSymbol);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["quantity"], "0.500");
  const Json targets = fake.open_orders(kSymbol);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0]["origQty"], "0.500");
  EXPECT_TRUE(protected_for("0.5"));
  EXPECT_FALSE(protected_for("0.8"));  // the user's part is not covered by us

  const CloseAllResult closed = executor.close_ours("结束本软件仓位", ledger, D("0.5"));
  EXPECT_TRUE(closed.verified_flat);
  EXPECT_EQ(fake.position_amount(kSymbol), "0.300");
  EXPECT_TRUE(fake.open_orders(kSymbol).empty());
  EXPECT_TRUE(fake.open_algo_orders(kSymbol).empty());
}

// What became of our orders is read back by client id: a stop that fired
// names the order the venue made from it, whose fills then count as ours.
TEST_F(BinanceExecution, LookupsTellWhatBecameOfOurOrders) {
  market_long("0.5");
  fake.set_price(kSymbol, "2940");  // our stop fires
  ASSERT_EQ(D(fake.position_amount(kSymbol).c_str()), D("0"));
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < ledger.orders().size(); ++i) all.push_back(i);
  EXPECT_TRUE(executor.look_up(ledger, all));
  const auto orders = ledger.orders();
  EXPECT_EQ(orders[0].status, venues::VenueOrderState::Status::filled);
  EXPECT_EQ(orders[1].status, venues::VenueOrderState::Status::triggered);
  ASSERT_EQ(orders[1].child_order_ids.size(), 1u);
  // Binance expires a reduce-only target once its position is closed.
  EXPECT_EQ(orders[2].status, venues::VenueOrderState::Status::canceled);
  const auto fills = venues::read_fills(api.trade_history(kSymbol, 0));
  const LedgerView view = read_ledger(orders, fills, {});
  EXPECT_TRUE(view.own_net.is_zero()) << view.own_net.to_string();
  const TradeFigures figures = trade_figures(orders, own_fills(orders, fills));
  EXPECT_EQ(figures.exit_quantity, D("0.500"));
  EXPECT_TRUE(figures.realized && figures.realized->is_negative());
  // An order the venue never heard of settles as never placed, once its
  // answer had time to come.
  MemoryOrders unknown("d00d");
  OwnOrder never;
  never.client_id = "qvxd00de000001";
  never.sent_at = clock.now();
  unknown.record(never);
  EXPECT_TRUE(executor.look_up(unknown, {0}));
  EXPECT_FALSE(unknown.orders()[0].status);
  clock.advance(11);
  EXPECT_TRUE(executor.look_up(unknown, {0}));
  EXPECT_EQ(unknown.orders()[0].status, venues::VenueOrderState::Status::canceled);
}

// --- against the fake OKX ---

constexpr const char* kOkxKey = "okx-key-1";
constexpr const char* kOkxSecret = "OKXSECRET42";
constexpr const char* kPass = "Pass#phrase1";
constexpr const char* kInst = "BTC-USDT-SWAP";

class OkxExecution : public ::testing::Test {
 protected:
  OkxExecution()
      : fake(kOkxKey, kOkxSecret, kPass, clock),
        api(kOkxKey, kOkxSecret, kPass, false,
            {clock, qv::testing::make_test_http_client(), fake.base_urls()}),
        executor(api, "okx", kInst, clock) {}

  ExchangeSubmission market_long(const char* sz) {
    return executor.submit(plan_of("LONG", "MARKET", "50000", "49000", "52000"), D(sz), ledger);
  }
  void add_foreign_protection() {
    fake.add_algo_order({{"instType", "SWAP"},
                         {"instId", kInst},
                         {"algoClOrdId", "handmade"},
                         {"ordType", "conditional"},  // listed before our oco rows
                         {"side", "sell"},
                         {"posSide", "net"},
                         {"sz", "1"},
                         {"tdMode", "cross"},
                         {"slTriggerPx", "40000"},
                         {"tpTriggerPx", "60000"},
                         {"reduceOnly", "true"}});
  }

  fd::ManualClock clock;
  qv::testing::FakeOkx fake;
  venues::OKXSwapAPI api;
  ExchangeExecutor executor;
  MemoryOrders ledger{"f0e1d2c3b4a5"};
};

TEST_F(OkxExecution, MarketEntryCarriesItsAttachedProtection) {
  add_foreign_protection();
  EXPECT_FALSE(executor.has_complete_protection(api.orders(kInst), ledger.orders(), D("2")));
  // A first entry never goes in beside any open order, the user's included.
  EXPECT_EQ(error_of([&] { market_long("2"); }), "账户已有该品种持仓或挂单，禁止重复入场");
  for (const Json& row : api.orders(kInst)) api.cancel(kInst, order_id_of(row));
  fake.clear_journal();
  ExchangeSubmission sub = market_long("2");
  auto posted = fake.requests("/api/v5/trade/order", "POST");
  ASSERT_EQ(posted.size(), 1u);
  Json body = fd::parse_json(posted[0].body);
  EXPECT_EQ(body["sz"], "2.00");
  EXPECT_EQ(body["posSide"], "net");
  EXPECT_FALSE(body.contains("px"));
  const std::string id = body["clOrdId"];
  EXPECT_THAT(id, StartsWith("qvxf0e1d2c3b4e"));
  const Json& attach = body["attachAlgoOrds"][0];
  // The attached protection has an id of ours too, in the ledger before the request.
  EXPECT_THAT(fd::to_text(attach["attachAlgoClOrdId"]), StartsWith("qvxf0e1d2c3b4p"));
  ASSERT_EQ(ledger.orders().size(), 2u);
  EXPECT_EQ(ledger.orders()[1].client_id, attach["attachAlgoClOrdId"]);
  EXPECT_EQ(ledger.orders()[1].parent, id);
  EXPECT_EQ(attach["slTriggerPx"], "48999.3");
  EXPECT_EQ(attach["tpTriggerPx"], "52000.7");
  EXPECT_EQ(attach["slOrdPx"], "-1");
  EXPECT_EQ(attach["tpTriggerPxType"], "mark");
  EXPECT_EQ(fake.position_size(kInst), "2.00");
  EXPECT_TRUE(executor.has_complete_protection(api.orders(kInst), ledger.orders(), D("2")));
  EXPECT_FALSE(executor.has_complete_protection(api.orders(kInst), ledger.orders(), D("3")));
}

TEST_F(OkxExecution, LimitEntrySendsItsPriceAndBreakoutEntriesAreRefused) {
  executor.submit(plan_of("SHORT", "LIMIT", "50500.34", "51000.05", "49000.3"), D("1.5"), ledger);
  Json body = fd::parse_json(fake.requests("/api/v5/trade/order", "POST").at(0).body);
  EXPECT_EQ(body["ordType"], "limit");
  EXPECT_EQ(body["px"], "50500.3");
  EXPECT_EQ(body["sz"], "1.50");
  EXPECT_EQ(error_of([&] {
              executor.submit(plan_of("LONG", "STOP_MARKET", "51000", "50000", "53000"), D("1"), ledger,
                              true, 3);
            }),
            "OKX突破Stop入场尚未通过保护单原子性验证，已安全拒绝");
}

TEST_F(OkxExecution, StopMoveAmendsOurAttachedOrderAndNotTheUsers) {
  market_long("2");
  add_foreign_protection();
  const Json position = executor._single_position(api.positions(kInst));
  Json record = executor.modify_protection(position, api.orders(kInst), "MOVE_STOP", D("49500"), ledger, D("2"));
  EXPECT_EQ(record["new_price"], "49500.0");
  for (const Json& a : fake.algo_orders(kInst)) {
    const bool users = a["algoClOrdId"] == "handmade";
    EXPECT_EQ(a["slTriggerPx"], users ? "40000" : "49500.0");
  }
  EXPECT_EQ(fake.requests("/api/v5/trade/amend-algos").size(), 1u);

  Json only_users = Json::array();
  for (const Json& row : api.orders(kInst))
    if (!venues::is_quorvantis_order(row)) only_users.push_back(row);
  ASSERT_EQ(only_users.size(), 1u);
  EXPECT_EQ(error_of([&] {
              executor.modify_protection(position, only_users, "MOVE_TAKE_PROFIT", D("55000"), ledger, D("2"));
            }),
            "未找到OKX原保护单，原保护保持不变");
  EXPECT_EQ(fake.requests("/api/v5/trade/amend-algos").size(), 1u);
}

TEST_F(OkxExecution, CloseAllReachesFlatAndLeavesTheUsersProtection) {
  market_long("2");
  add_foreign_protection();
  CloseAllResult result = executor.close_ours("保护不完整", ledger, D("2"));
  EXPECT_TRUE(result.closed);
  EXPECT_TRUE(result.verified_flat);
  EXPECT_EQ(D(fake.position_size(kInst).c_str()), D("0"));
  Json left = fake.algo_orders(kInst);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["algoClOrdId"], "handmade");
}

TEST_F(OkxExecution, LostAnswerIsReconciledByClientIdWithoutASecondOrder) {
  qv::testing::Fault lost;
  lost.status = 504;
  lost.method = "POST";
  lost.after_handling = true;
  fake.inject("/api/v5/trade/order", lost);
  ExchangeSubmission sub = market_long("2");
  EXPECT_FALSE(fd::to_text(sub.entry["ordId"]).empty());
  EXPECT_EQ(fake.requests("/api/v5/trade/order", "POST").size(), 1u);
  EXPECT_EQ(fake.requests("/api/v5/trade/order", "GET").size(), 1u);
  EXPECT_EQ(fake.position_size(kInst), "2.00");
}

// On OKX our protection rides on our entry's size: the user's contract beside
// it is neither covered nor closed, and when our protection fires only ours
// goes, told by the algo order's lookup and its fill.
TEST_F(OkxExecution, OurAttachedProtectionCoversOnlyOursAndItsFillIsOurs) {
  market_long("2");
  api.place({{"instId", kInst}, {"tdMode", "cross"}, {"side", "buy"}, {"ordType", "market"}, {"sz", "1"},
             {"clOrdId", "manualadd"}});
  ASSERT_EQ(fake.position_size(kInst), "3.00");
  EXPECT_TRUE(executor.has_complete_protection(api.orders(kInst), ledger.orders(), D("2")));
  EXPECT_FALSE(executor.has_complete_protection(api.orders(kInst), ledger.orders(), D("3")));
  fake.set_price(kInst, "48000");  // our stop fires: 2 contracts close
  EXPECT_EQ(fake.position_size(kInst), "1.00");
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < ledger.orders().size(); ++i) all.push_back(i);
  EXPECT_TRUE(executor.look_up(ledger, all));
  const auto orders = ledger.orders();
  EXPECT_EQ(orders[1].status, venues::VenueOrderState::Status::triggered);
  ASSERT_EQ(orders[1].child_order_ids.size(), 1u);
  const LedgerView view =
      read_ledger(orders, venues::read_fills(api.trade_history(kInst, 0)), venues::read_positions(api.positions(kInst)));
  EXPECT_EQ(holding_name(view.holding), "users");
  EXPECT_EQ(view.users(), D("1"));
}

}  // namespace
}  // namespace qv::exchange
