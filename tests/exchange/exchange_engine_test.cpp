#include "exchange/exchange_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <thread>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "exchange/client_ids.h"
#include "exchange/exchange_inputs.h"
#include "exchange/exchange_prompts.h"
#include "exchange/exchange_records.h"
#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/scope.h"
#include "foundation/secret_store.h"
#include "foundation/stop_token.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "rules/trade_lifecycle.h"
#include "rules/validation.h"
#include "support/fake_ai_provider.h"
#include "support/fake_binance.h"
#include "support/fake_okx.h"
#include "support/httplib_client.h"
#include "support/temp_dir.h"
#include "venues/exchange_accounts.h"

namespace qv::exchange {
namespace {

namespace fs = std::filesystem;
namespace fd = qv::foundation;
using ::testing::HasSubstr;

constexpr const char* kKey = "eng-key-1";
constexpr const char* kSecret = "ENGSECRET42";
constexpr const char* kPass = "Pass#phrase1";

// One venue as the tests drive it.
struct VenueCase {
  std::string exchange;
  std::string symbol;
  const char* price;
  const char* stop;
  const char* take_profit;
  const char* below_stop;
  const char* quantity;
};

const VenueCase kBinance{"binance", "ETHUSDT", "3000", "2950", "3100", "2900", "0.5"};
void PrintTo(const VenueCase& v, std::ostream* os) { *os << v.exchange; }

const VenueCase kOkx{"okx", "BTC-USDT-SWAP", "50000", "49000", "52000", "48000", "2"};

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

class EngineTest : public ::testing::TestWithParam<VenueCase> {
 protected:
  EngineTest() : venue(GetParam()) {
    clock.set(1773115509.0);  // Tuesday 12:05 Beijing
    if (venue.exchange == "binance") {
      binance = std::make_unique<qv::testing::FakeBinance>(kKey, kSecret, clock);
    } else {
      okx = std::make_unique<qv::testing::FakeOkx>(kKey, kSecret, kPass, clock);
    }
    fs::create_directories(root / "private");
    fd::save_secret_json(root / "private" / "provider.json",
                         Json{{"provider", {{"base_url", ai.base_url()},
                                            {"model", "m"},
                                            {"api_key", "k"},
                                            {"api_format", "openai_chat"}}}},
                         protector);
    ai.answer_for_prompt(std::string(EXCHANGE_AI3_ROLE_MARKER),
                         R"({"calibration_direction": "neutral", "suggestions": ["keep"]})");
    ai.answer_for_prompt(std::string(EXCHANGE_AI3_DAILY_ROLE_MARKER),
                         R"({"grade": "B", "calibration_topics": [{"topic_key": "late_chase", "status": "candidate", "daily_evidence_count": 1}]})");
    accounts = std::make_shared<venues::ExchangeAccountStore>(
        root, [](const std::string& s) { return "sealed:" + s; },
        [](const std::string& s) { return s.substr(7); });
    Json credentials{{"api_key", kKey}, {"api_secret", kSecret}};
    if (venue.exchange == "okx") credentials["passphrase"] = kPass;
    account_id = accounts->save(venue.exchange, "main", credentials);
    settings.provider_config = root / "private" / "provider.json";
    settings.pure_ai_venue = "exchange";
    settings.pure_ai_exchange_account_id = account_id;
    settings.pure_ai_exchange_symbol = venue.symbol;
    settings.time_constraints_enabled = false;
    config = std::make_shared<fd::SharedConfig>(settings);
    set_active_mode("pure_ai");
  }
  ~EngineTest() override { engine_.reset(); }

  // The engine's own loop runs (in real time, its pauses scaled down), and its
  // venue client is this one; by default passes run only when a test calls them.
  bool with_loop = false;
  std::shared_ptr<fd::HttpClient> venue_http;

  std::vector<std::string> base_urls() const {
    return binance ? binance->base_urls() : okx->base_urls();
  }

  ExchangeEngine& engine() {
    if (!engine_) rebuild();
    return *engine_;
  }
  void rebuild() {
    engine_.reset();
    ExchangeEngineOptions o;
    o.root = root;
    o.config = config;
    o.accounts = accounts;
    o.clock = &clock;
    o.venue_http = venue_http ? venue_http : qv::testing::make_test_http_client();
    o.venue_base_urls = base_urls();
    o.protector = &protector;
    o.provider_env.clock = &clock;
    o.calendar_base_url = "http://127.0.0.1:1";
    o.start_loop = with_loop;
    o.time_scale = 0.01;
    o.logger = logger;
    engine_ = std::make_unique<ExchangeEngine>(std::move(o));
  }
  void set_active_mode(const std::string& mode) {
    fd::write_json_atomic(root / "data" / "active_mode.json", Json{{"active_mode", mode}});
  }
  // One loop pass a few seconds after the last, as the loop would run it.
  double pass() {
    clock.advance(3.5);
    return engine()._loop_pass();
  }
  void wait_for_workers() {
    for (int i = 0; i < 2000 && engine().running_workers() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(engine().running_workers(), 0u);
  }

  Json plan_json() const {
    return Json{{"action", "PLAN_LONG"},       {"side", "LONG"},
                {"entry_type", "MARKET"},      {"entry_price", venue.price},
                {"stop_price", venue.stop},    {"take_profit_price", venue.take_profit},
                {"confidence", 80},            {"expires_minutes", 30}};
  }
  rules::TradePlan plan() const {
    return rules::parse_trade_plan(plan_json(), fd::Decimal::from_string(venue.price), true);
  }
  void begin_lifecycle() {
    rules::LifecycleBegin b;
    b.venue = venue.exchange;
    b.symbol = venue.symbol;
    b.profile = "short";
    b.decision_price = std::stod(venue.price);
    b.planned_side = "LONG";
    b.entry_type = "MARKET";
    b.requested_entry = std::stod(venue.price);
    b.stop_loss = std::stod(venue.stop);
    b.take_profit = std::stod(venue.take_profit);
    engine().lifecycle()->begin(b);
  }
  // Our own protected entry, as the plan execution leaves it.
  void seed_own_position() {
    engine().enable();
    begin_lifecycle();
    JournalOrders ledger(engine().lifecycle());
    const ExchangeSubmission sub =
        engine().executor()->submit(plan(), fd::Decimal::from_string(venue.quantity), ledger);
    engine().update_state([&](ExchangeState& st) {
      ExchangePendingEntry p;
      p.order_id = order_id_of(sub.entry);
      p.plan = plan_json();
      p.layers = Json::array({Json{{"entry", sub.entry}, {"quantity", sub.quantity}}});
      p.submitted_at = clock.now();
      p.expires_at = clock.now() + 1800;
      st.pending = p;
      st.mode = mode::ENTRY_PENDING;
    });
  }
  void set_price(const char* price) {
    if (binance) binance->set_price(venue.symbol, price);
    if (okx) okx->set_price(venue.symbol, price);
  }
  // A market long on the symbol under the given client id.
  void place_market_long(const std::string& client_id) {
    Json params;
    if (binance) {
      params = {{"symbol", venue.symbol}, {"side", "BUY"}, {"type", "MARKET"},
                {"quantity", venue.quantity}, {"newClientOrderId", client_id}};
    } else {
      params = {{"instId", venue.symbol}, {"tdMode", "cross"}, {"side", "buy"},
                {"ordType", "market"}, {"sz", venue.quantity}, {"clOrdId", client_id}};
    }
    engine().api()->place(params);
  }
  // The user's own market long, placed by hand.
  void place_manual_position() { place_market_long("user7"); }
  // A market long of ours, written into the open record before it is sent.
  void place_own_market_long(const std::string& client_id) {
    OwnOrder entry;
    entry.client_id = client_id;
    entry.role = OwnRole::entry;
    entry.side = "BUY";
    entry.sent_at = clock.now();
    engine().lifecycle()->note_order(entry.to_json());
    place_market_long(client_id);
  }
  // Our stop and target at the venue cover the whole position, which is ours.
  bool protected_now() {
    const Json positions = engine().api()->positions(venue.symbol);
    if (positions.size() != 1) return false;
    const Json active = engine().lifecycle()->active();
    return engine().executor()->has_complete_protection(engine().api()->orders(venue.symbol),
                                                        own_orders_from_json(fd::field(active, "own_orders")),
                                                        venues::read_position(positions[0])->amount.abs());
  }
  // Every open order cancelled as the user would, whoever placed it.
  void cancel_open_orders() {
    for (const Json& row : engine().api()->orders(venue.symbol)) engine().api()->cancel(venue.symbol, order_id_of(row));
  }
  // A flat venue, as the user would leave it by hand.
  void flatten() {
    cancel_open_orders();
    const Json positions = engine().api()->positions(venue.symbol);
    if (!positions.empty()) engine().api()->close_market(venue.symbol, positions[0]);
  }
  Json own_open_orders() {
    Json out = Json::array();
    for (const Json& row : engine().api()->orders(venue.symbol)) {
      if (venues::is_quorvantis_order(row)) out.push_back(row);
    }
    return out;
  }
  std::vector<std::string> order_events() {
    std::vector<std::string> out;
    for (const Json& r : newest_records(engine().account_log() / "orders", 1000)) {
      out.push_back(fd::to_text(r["event"]));
    }
    return out;
  }
  // A new engine over a flat venue with no records, for the next case of a table.
  void fresh_engine(const std::string& profile) {
    if (engine_) {
      const fs::path log = engine().account_log();
      engine_.reset();
      if (!log.empty()) fs::remove_all(log);
    }
    fs::remove_all(scope_data(profile));
    set_price(venue.price);
    if (binance) binance->clear_journal();
    if (okx) okx->clear_journal();
  }
  fs::path scope_data(const std::string& profile = "short") const {
    return fd::ScopePaths(root, "exchange", venue.symbol, fd::exchange_account_key(account_id), profile)
        .data_root();
  }

  VenueCase venue;
  qv::testing::TempDir dir;
  fs::path root = dir.path() / "root";
  fd::ManualClock clock;
  fd::SecretProtector protector{dir / "key", {"machine", "user", "/home/user", "host"}};
  qv::testing::FakeAiProvider ai;
  std::unique_ptr<qv::testing::FakeBinance> binance;
  std::unique_ptr<qv::testing::FakeOkx> okx;
  std::shared_ptr<venues::ExchangeAccountStore> accounts;
  std::string account_id;
  fd::Config settings;
  std::shared_ptr<fd::SharedConfig> config;
  std::unique_ptr<ExchangeEngine> engine_;
  std::shared_ptr<spdlog::logger> logger;  // none: the engine's own
};

INSTANTIATE_TEST_SUITE_P(Venues, EngineTest, ::testing::Values(kBinance, kOkx),
                         [](const auto& info) { return info.param.exchange; });

TEST_P(EngineTest, BindsTheProfileScopeAndSavesNothingWhileUnbound) {
  EXPECT_TRUE(engine().bound());
  EXPECT_EQ(engine().account_data(), scope_data());
  for (const char* folder : {"ai1", "ai2", "ai3", "ai4", "orders"}) {
    EXPECT_TRUE(fs::is_directory(engine().account_log() / folder)) << folder;
  }
  EXPECT_EQ(engine().settlement_currency(), "USDT");

  // An account the store does not hold leaves the engine unbound: no scope,
  // no file, and enable refuses.
  config->update([](fd::Config& c) { c.pure_ai_exchange_account_id = "0123456789abcdef0123456789abcdef"; });
  engine().reconfigure();
  EXPECT_FALSE(engine().bound());
  engine()._save();
  EXPECT_EQ(engine().runtime_path(), fs::path());
  EXPECT_EQ(error_of([&] { engine().enable(); }), "请先在设置中选择并测试交易所账户和品种");
  EXPECT_EQ(error_of([&] { engine().safe_close(); }), "交易所执行器未初始化");
  EXPECT_EQ(error_of([&] { engine().connect(); }), "请先配置交易所账户");
}

TEST_P(EngineTest, AnUnreachableVenueLeavesTheEngineUnboundAndEnableRetries) {
  // Nothing listens on the venue address at construction.
  auto urls = base_urls();
  if (binance) binance->stop();
  if (okx) okx->stop();
  rebuild();
  EXPECT_FALSE(engine().bound());
  EXPECT_FALSE(engine().bind_error().empty());
  EXPECT_THAT(engine().status().message, HasSubstr("交易所账户暂时无法连接"));
  EXPECT_THAT(error_of([&] { engine().enable(); }), HasSubstr("请先在设置中选择并测试交易所账户和品种"));
  EXPECT_FALSE(engine().status().enabled);
  EXPECT_EQ(engine()._loop_pass(), 3.0);  // the loop idles
}

TEST_P(EngineTest, EnableRefusesHedgeModeAndWaitsOutForeignPositionsAndOrders) {
  if (binance) binance->set_hedge_mode(true);
  if (okx) okx->set_position_mode("long_short_mode");
  EXPECT_THAT(error_of([&] { engine().enable(); }), HasSubstr("要求单向持仓"));
  EXPECT_FALSE(engine().status().enabled);
  if (binance) binance->set_hedge_mode(false);
  if (okx) okx->set_position_mode("net_mode");

  // A position opened by the user's own client id.
  place_manual_position();
  clock.advance(3);
  engine().enable();
  EXPECT_TRUE(engine().status().enabled);
  EXPECT_EQ(engine().status().mode, mode::EXTERNAL_POSITION_WAIT);
  // The loop keeps waiting and never touches it, also on a safe close.
  EXPECT_EQ(pass(), 3.0);
  EXPECT_EQ(engine().status().mode, mode::EXTERNAL_POSITION_WAIT);
  EXPECT_NEAR(engine().status().next_analysis_at, clock.now() + 30, 1e-6);
  engine().safe_close();
  clock.advance(3);
  EXPECT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  EXPECT_EQ(engine().status().mode, mode::IDLE);
}

TEST_P(EngineTest, ForeignOrdersHoldTheLoopAndTheOffStateTouchesNothing) {
  Json params;
  if (binance) {
    params = {{"symbol", venue.symbol}, {"side", "BUY"}, {"type", "LIMIT"}, {"price", "1000"},
              {"quantity", venue.quantity}, {"timeInForce", "GTC"}, {"newClientOrderId", "user-limit"}};
  } else {
    params = {{"instId", venue.symbol}, {"tdMode", "cross"}, {"side", "buy"}, {"ordType", "limit"},
              {"px", "10000"}, {"sz", venue.quantity}, {"clOrdId", "userlimit"}};
  }
  engine().api()->place(params);
  EXPECT_EQ(pass(), 3.0);
  EXPECT_EQ(engine().status().mode, mode::MONITORING_ORDER);
  engine().enable();
  EXPECT_EQ(engine().status().mode, mode::EXTERNAL_ORDER_WAIT);
  EXPECT_EQ(pass(), 3.0);
  EXPECT_EQ(engine().status().mode, mode::EXTERNAL_ORDER_WAIT);
  EXPECT_EQ(engine().api()->orders(venue.symbol).size(), 1u);

  // Another mode owns the account: the pass reads and changes nothing.
  set_active_mode("martingale");
  engine().update_state([](ExchangeState& st) { st.message = "untouched"; });
  EXPECT_EQ(pass(), 3.0);
  EXPECT_EQ(engine().status().message, "untouched");
}

TEST_P(EngineTest, UnprotectedFillGetsGraceThenEmergencyCloseAndASafetyPause) {
  engine().enable();
  begin_lifecycle();
  // An entry of ours (its id in the record before it went out) whose
  // protection did not make it to the venue.
  place_own_market_long("qvxentry0001");
  engine().update_state([&](ExchangeState& st) {
    ExchangePendingEntry p;
    p.plan = plan_json();
    // A plan that no longer reads: the engine cannot re-place the protection.
    p.plan["stop_price"] = nullptr;
    p.expires_at = clock.now() + 1800;
    st.pending = p;
  });
  EXPECT_EQ(pass(), 1.0);  // within the grace: look again in a second
  EXPECT_TRUE(engine().status().pending->first_fill_seen);
  EXPECT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  clock.advance(15);
  EXPECT_EQ(pass(), 0.0);
  ExchangeState st = engine().status();
  EXPECT_TRUE(st.safety_locked);
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.mode, mode::SAFETY_WAIT);
  EXPECT_THAT(st.message, HasSubstr("安全暂停10分钟"));
  clock.advance(3);
  EXPECT_TRUE(engine().api()->positions(venue.symbol).empty());
  EXPECT_THAT(order_events(), ::testing::Contains("missing_protection_emergency_close"));

  // The pause holds until its time, then a flat venue ends it.
  EXPECT_EQ(pass(), 3.0);
  EXPECT_EQ(engine().status().mode, mode::SAFETY_WAIT);
  clock.advance(600);
  pass();
  st = engine().status();
  EXPECT_FALSE(st.safety_locked);
  EXPECT_TRUE(st.enabled);
  EXPECT_NE(st.mode, mode::SAFETY_WAIT);
  EXPECT_TRUE(st.last_ai.contains("ai1"));  // analysis resumed in the same pass
  EXPECT_FALSE(st.pending);  // our orders went with the emergency close
  // The round trip is recorded with its fills.
  const std::vector<Json> closed = engine().lifecycle()->recent(5);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["close_reason"], "protection_failed_emergency_close");
  EXPECT_FALSE(closed[0]["fees"].is_null());
}

// The user's cancel of our stop and target is no refusal by the venue: our
// protection goes back on our part, sized to it, twice in a day, and neither a
// close nor the refused-protection brake follows.
TEST_P(EngineTest, TheUsersCancelOfOurProtectionPutsItBackAndIsNoRefusal) {
  seed_own_position();
  for (int i = 0; i < 5 && !protected_now(); ++i) pass();
  ASSERT_TRUE(protected_now()) << engine().status().message;
  const Json before = engine().api()->positions(venue.symbol);
  ASSERT_EQ(before.size(), 1u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    cancel_open_orders();  // by hand, in the venue's app
    ASSERT_FALSE(protected_now());
    for (int i = 0; i < 8; ++i) pass();  // well past the 15 s grace
    EXPECT_TRUE(protected_now()) << engine().status().message;
  }
  const Json after = engine().api()->positions(venue.symbol);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(venues::read_position(after[0])->amount, venues::read_position(before[0])->amount);
  EXPECT_THAT(order_events(), ::testing::Not(::testing::Contains("missing_protection_emergency_close")));
  const ExchangeState st = engine().status();
  EXPECT_EQ(st.protection_brake.refusals, 0);
  EXPECT_FALSE(st.protection_brake.held);
  EXPECT_FALSE(st.safety_locked) << st.message;
  // Every order of ours carries this installation's tag.
  const std::string tag = installation_tag(root);
  for (const Json& row : own_open_orders()) {
    const auto parts = parse_client_id(venues::read_order(row)->client_id);
    ASSERT_TRUE(parts) << row.dump();
    EXPECT_EQ(parts->installation, tag) << row.dump();
  }
  // Only our protection rests: no second one beside it.
  std::size_t protections = 0;
  for (const Json& row : own_open_orders()) protections += venues::is_reduce_only(row) || venues::is_conditional(row);
  EXPECT_EQ(protections, binance ? 2u : 1u);
}

TEST_P(EngineTest, StopHitClosesTheLifecycleWithVenuePnlCancelsLeftoversAndReviews) {
  seed_own_position();
  pass();  // first fill, protection confirmed, the position time set
  ExchangeState st = engine().status();
  ASSERT_TRUE(st.position_opened_at);
  EXPECT_TRUE(st.pending->first_fill_seen);
  EXPECT_THAT(order_events(), ::testing::IsSupersetOf({"entry_filled_protection_submitted", "entry_filled"}));
  EXPECT_EQ(engine().entry_times().size(), 1u);
  EXPECT_FALSE(fd::field(engine().lifecycle()->active(), "filled_timestamp").is_null());

  set_price(venue.below_stop);  // the venue's stop closes the position
  clock.advance(3);
  ASSERT_TRUE(engine().api()->positions(venue.symbol).empty());
  pass();
  wait_for_workers();
  st = engine().status();
  EXPECT_FALSE(st.position_opened_at);
  EXPECT_FALSE(st.pending);
  EXPECT_TRUE(engine().lifecycle()->active().is_null() || engine().lifecycle()->active().empty());
  const auto closed = engine().lifecycle()->recent(5);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["close_reason"], "exchange_protective_or_manual_exit");
  const double pnl = fd::finite_or(closed[0]["realized_pnl"], 0.0);
  EXPECT_LT(pnl, 0.0) << closed[0].dump();
  clock.advance(3);
  EXPECT_TRUE(own_open_orders().empty());
  EXPECT_THAT(order_events(), ::testing::Contains("position_finished"));
  // The rolling review ran and left its answer for the next decision.
  const Json latest = fd::read_json_file(engine().account_data() / "latest_ai3.json");
  EXPECT_EQ(latest["feedback_scope"], "completed_ai1_ai2_cycle_for_next_decision");
  EXPECT_TRUE(latest.contains("next_cycle_frequency_adjustment"));
  // One rolling review (the first pass of the day also reviewed yesterday).
  int rolling = 0;
  for (const Json& r : newest_records(engine().account_log() / "ai3", 5)) {
    if (fd::field(r["input"], "kind") != "daily") {
      ++rolling;
      EXPECT_EQ(r["input"]["current_market"]["event"], "position_finished");
      EXPECT_EQ(r["input"]["completed_trade_lifecycles"].size(), 1u);
    }
  }
  EXPECT_EQ(rolling, 1);
  EXPECT_TRUE(engine().status().last_ai.contains("ai3"));
}

TEST_P(EngineTest, MaximumHoldingClosesOurTradeAndStaysOn) {
  seed_own_position();
  pass();
  ASSERT_TRUE(engine().status().position_opened_at);
  clock.advance(721 * 60);
  EXPECT_EQ(pass(), 0.0);
  wait_for_workers();
  clock.advance(3);
  EXPECT_TRUE(engine().api()->positions(venue.symbol).empty());
  const ExchangeState st = engine().status();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.mode, mode::ANALYZING);
  EXPECT_FALSE(st.pending);
  const auto closed = engine().lifecycle()->recent(5);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["close_reason"], "ai_or_max_holding_close");
  EXPECT_TRUE(own_open_orders().empty());
}

TEST_P(EngineTest, ARestartResumesFromTheRuntimeFile) {
  seed_own_position();
  pass();
  const ExchangeState before = engine().status();
  ASSERT_TRUE(before.position_opened_at);
  rebuild();
  const ExchangeState after = engine().status();
  EXPECT_TRUE(after.enabled);
  EXPECT_EQ(after.position_opened_at, before.position_opened_at);
  ASSERT_TRUE(after.pending);
  EXPECT_TRUE(after.pending->first_fill_seen);
  EXPECT_EQ(after.pending->order_id, before.pending->order_id);
  // The next pass goes on managing the position as its own.
  pass();
  EXPECT_NE(engine().status().mode, mode::EXTERNAL_POSITION_WAIT);
  EXPECT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
}

// What the window and the shell are told of our trade comes from the last
// settle, without a venue call; a switch away waits while something of ours stands.
TEST_P(EngineTest, TheOwnTradeHooksFollowTheLedger) {
  EXPECT_EQ(engine().own_trade_text(), "");
  EXPECT_EQ(engine().rebind_refusal("0123456789abcdef0123456789abcdef", "BTCUSDT"), "");
  seed_own_position();
  pass();
  ASSERT_TRUE(engine().status().position_opened_at) << engine().status().message;
  EXPECT_THAT(engine().own_trade_text(), HasSubstr("上仍有本软件的持仓（多单"));
  EXPECT_TRUE(engine()._has_managed_trade_context());
  EXPECT_THAT(engine().rebind_refusal("0123456789abcdef0123456789abcdef", venue.symbol), HasSubstr("运行中"));
  engine().disable();
  EXPECT_THAT(engine().rebind_refusal("0123456789abcdef0123456789abcdef", venue.symbol),
              HasSubstr("请先结束这笔交易再切换"));
  EXPECT_EQ(engine().rebind_refusal(account_id, venue.symbol), "");  // the bound pair itself
  if (binance) binance->clear_journal();
  if (okx) okx->clear_journal();
  (void)engine().own_trade_text();
  (void)engine().rebind_refusal("other", "X");
  EXPECT_TRUE((binance ? binance->journal() : okx->journal()).empty());  // no venue call
  engine().safe_close(false);
  EXPECT_EQ(engine().own_trade_text(), "");
  EXPECT_EQ(engine().rebind_refusal("0123456789abcdef0123456789abcdef", venue.symbol), "");
}

// A steady pass over our protected position reads positions and orders only:
// no order lookup and no fill history while nothing of the ledger changed.
TEST_P(EngineTest, ASteadyPassAsksTheVenueNothingAboutOurOrders) {
  seed_own_position();
  pass();
  pass();
  wait_for_workers();
  ASSERT_TRUE(engine().status().position_opened_at) << engine().status().message;
  ASSERT_TRUE(protected_now());
  if (binance) binance->clear_journal();
  if (okx) okx->clear_journal();
  for (int i = 0; i < 5; ++i) pass();
  wait_for_workers();
  const std::vector<const char*> paths =
      binance ? std::vector<const char*>{"/fapi/v1/userTrades", "/fapi/v1/algoOrder"}
              : std::vector<const char*>{"/api/v5/trade/fills-history", "/api/v5/trade/order-algo"};
  for (const char* path : paths) {
    EXPECT_TRUE((binance ? binance->requests(path, "GET") : okx->requests(path, "GET")).empty()) << path;
  }
  const auto lookups = binance ? binance->requests("/fapi/v1/order", "GET") : okx->requests("/api/v5/trade/order", "GET");
  EXPECT_TRUE(lookups.empty());
  // A fill of ours changes the position: the ledger is read again at once.
  set_price(venue.below_stop);
  pass();
  EXPECT_FALSE((binance ? binance->requests(paths[0], "GET") : okx->requests(paths[0], "GET")).empty());
}

// A record of an older version holds no ledger: its entry (from the pending
// record) and its protection ids (the older formats) are taken over, so the
// position stays managed as ours and is not protected twice.
TEST_P(EngineTest, AnOlderVersionsTradeIsAdoptedIntoTheLedger) {
  if (!binance) GTEST_SKIP() << "the older protection ids are Binance's";
  engine().enable();
  begin_lifecycle();
  place_market_long("qvorder1234567890123");
  const Json stop{{"symbol", venue.symbol}, {"side", "SELL"}, {"type", "STOP_MARKET"}, {"stopPrice", "2950"},
                  {"closePosition", "true"}, {"workingType", "MARK_PRICE"}, {"newClientOrderId", "qvs1773115509000001"}};
  const Json target{{"symbol", venue.symbol}, {"side", "SELL"}, {"type", "LIMIT"}, {"price", "3100"},
                    {"quantity", venue.quantity}, {"timeInForce", "GTC"}, {"reduceOnly", "true"},
                    {"newClientOrderId", "qvt1773115509000001"}};
  engine().api()->place(stop);
  engine().api()->place(target);
  engine().update_state([&](ExchangeState& st) {
    ExchangePendingEntry p;
    p.plan = plan_json();
    p.layers = Json::array({Json{{"entry", {{"clientOrderId", "qvorder1234567890123"}}}}});
    p.submitted_at = clock.now();
    p.expires_at = clock.now() + 1800;
    p.first_fill_seen = true;
    st.pending = p;
    st.position_opened_at = clock.now();
  });
  rebuild();
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  EXPECT_NE(engine().status().mode, mode::EXTERNAL_POSITION_WAIT) << engine().status().message;
  EXPECT_EQ(own_open_orders().size(), 2u);  // the older stop and target, nothing added
  EXPECT_EQ(own_orders_from_json(engine().lifecycle()->active()["own_orders"]).size(), 3u);
}

// After the second refused protection of a day new entries wait; the shell's
// call after a settings save lets them go again.
TEST_P(EngineTest, TheProtectionBrakeHoldsEntriesUntilItIsReleased) {
  engine().enable();
  engine().update_state([&](ExchangeState& st) {
    st.protection_brake = ProtectionBrake{fd::trading_day_key(clock.now()), 2, true, "HTTP 500"};
  });
  pass();
  ExchangeState st = engine().status();
  EXPECT_EQ(st.mode, mode::SAFETY_WAIT);
  EXPECT_THAT(st.message, HasSubstr("今日已2次未接受本软件的止损止盈保护"));
  EXPECT_THAT(st.message, HasSubstr("HTTP 500"));
  EXPECT_FALSE(st.last_ai.contains("ai1"));  // no analysis
  engine().release_protection_brake();
  st = engine().status();
  EXPECT_FALSE(st.protection_brake.held);
  EXPECT_EQ(st.mode, mode::ANALYZING);
  pass();
  EXPECT_TRUE(engine().status().last_ai.contains("ai1"));
  EXPECT_FALSE(fd::read_json_file(engine().runtime_path())["protection_brake"]["held"].get<bool>());
}

TEST_P(EngineTest, SafeCloseWithoutAManagedTradeLeavesThePositionAndCancelsOnlyOurOrders) {
  engine().enable();
  Json user;
  if (binance) {
    user = {{"symbol", venue.symbol}, {"side", "BUY"}, {"type", "MARKET"},
            {"quantity", venue.quantity}, {"newClientOrderId", "user-entry-2"}};
  } else {
    user = {{"instId", venue.symbol}, {"tdMode", "cross"}, {"side", "buy"},
            {"ordType", "market"}, {"sz", venue.quantity}, {"clOrdId", "user2"}};
  }
  engine().api()->place(user);
  const CloseAllResult result = engine().safe_close(false);
  EXPECT_FALSE(result.closed);
  clock.advance(3);
  EXPECT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  EXPECT_THAT(order_events(), ::testing::Contains("safe_close"));
}

// Cases where one venue shows what the engine does for both.
// A venue (or a proxy) that echoes the key into a candle field: the parse
// message quotes the field, and the key must not reach the status, the log or
// the records from there.
TEST_P(EngineTest, AVenueFieldThatEchoesTheKeyReachesNeitherTheStatusNorTheLog) {
  std::ostringstream log_text;
  logger = std::make_shared<spdlog::logger>("exchange-echo", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
  rebuild();
  qv::testing::Fault echo;
  echo.status = 200;
  echo.method = "GET";
  echo.times = 1000;
  if (binance) {
    echo.body = Json::array({Json::array({kKey, "1", "1", "1", "1", "1", 0, "1", 1, "1", "0"})}).dump();
    binance->inject("/fapi/v1/klines", echo);
  } else {
    echo.body = Json{{"code", "0"}, {"msg", ""},
                     {"data", Json::array({Json::array({kKey, "1", "1", "1", "1", "1", "1", "1", "1"})})}}
                    .dump();
    okx->inject("/api/v5/market/candles", echo);
  }
  engine().enable();
  pass();
  const ExchangeState st = engine().status();
  EXPECT_EQ(st.mode, mode::ERROR_WAIT) << st.message;
  EXPECT_THAT(st.message, HasSubstr("K线字段无效"));
  EXPECT_THAT(st.message, ::testing::Not(HasSubstr(kKey)));
  logger->flush();
  EXPECT_THAT(log_text.str(), HasSubstr("K线字段无效"));
  EXPECT_THAT(log_text.str(), ::testing::Not(HasSubstr(kKey)));
  for (const fs::path& folder : {engine().account_log(), engine().account_data()}) {
    if (!fs::exists(folder)) continue;
    for (const auto& f : fs::recursive_directory_iterator(folder)) {
      if (!f.is_regular_file()) continue;
      EXPECT_THAT(fd::read_file_bytes(f.path()), ::testing::Not(HasSubstr(kKey))) << f.path();
    }
  }
}

// A pass that changes nothing writes nothing: runtime.json is replaced (a new
// inode) only when its bytes would differ.
TEST_P(EngineTest, AnIdlePassLeavesTheRuntimeFileAlone) {
  auto inode = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(engine().runtime_path().c_str(), &info), 0);
    return info.st_ino;
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"smart trading off", [&] {}},
      {"analysis only between refreshes",
       [&] {
         config->update([](fd::Config& c) { c.analysis_only = true; });
         engine().update_state([&](ExchangeState& x) {
           x.enabled = true;
           x.next_analysis_at = clock.now() + 3600;
         });
       }},
      {"safety pause",
       [&] {
         engine().update_state([&](ExchangeState& x) {
           x.enabled = true;
           x.safety_locked = true;
           x.next_analysis_at = clock.now() + 3600;
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine("short");
    config->update([](fd::Config& x) { x.analysis_only = false; });
    c.arrange();
    pass();  // the state of this case is on disk
    const auto written = inode();
    const std::string text = fd::read_file_bytes(engine().runtime_path());
    for (int i = 0; i < 5; ++i) pass();
    EXPECT_EQ(inode(), written);
    EXPECT_EQ(fd::read_file_bytes(engine().runtime_path()), text);
    // A real change is written at once.
    engine().update_state([](ExchangeState& x) { x.last_result_message = "changed"; });
    EXPECT_NE(inode(), written);
    EXPECT_THAT(fd::read_file_bytes(engine().runtime_path()), HasSubstr("changed"));
  }
  config->update([](fd::Config& x) { x.analysis_only = false; });
}

class BinanceEngineTest : public EngineTest {};
INSTANTIATE_TEST_SUITE_P(Venue, BinanceEngineTest, ::testing::Values(kBinance),
                         [](const auto& info) { return info.param.exchange; });

TEST_P(BinanceEngineTest, NetworkFailuresBackOffAndOneGoodReadResetsTheSequence) {
  engine().enable();
  auto fail_reads = [&] {
    binance->inject("/fapi/v2/positionRisk", qv::testing::Fault{503, "busy", {}, -1, 2});
  };
  const std::string mode_before = engine().status().mode;
  fail_reads();
  EXPECT_EQ(pass(), 3.0);
  EXPECT_THAT(engine().status().message, HasSubstr("交易所网络临时中断，3秒后自动重连"));
  EXPECT_THAT(engine().status().message, ::testing::Not(HasSubstr("http://")));
  fail_reads();
  EXPECT_EQ(pass(), 6.0);
  fail_reads();
  EXPECT_EQ(pass(), 12.0);
  EXPECT_EQ(engine().status().mode, mode_before);
  pass();  // a good read
  fail_reads();
  EXPECT_EQ(pass(), 3.0);
}

TEST(ExchangeBackoff, DoublesUpToItsCap) {
  struct Case {
    int failures;
    const char* text;
    double want;
  };
  const Case cases[] = {{1, "timeout", 3},    {2, "timeout", 6},    {3, "timeout", 12},
                        {4, "timeout", 24},   {5, "timeout", 30},   {6, "timeout", 30},
                        {9, "timeout", 30},   {5, "Binance HTTP 418", 48}, {6, "Binance HTTP 418", 60}};
  for (const auto& c : cases) {
    EXPECT_EQ(ExchangeEngine::network_backoff_seconds(c.failures, c.text), c.want) << c.failures << c.text;
  }
}

TEST(ExchangeBackoff, OnlyVenueErrorsWithNetworkMarksAreTransient) {
  struct Case {
    bool venue;
    const char* text;
    bool transient;
  };
  const Case cases[] = {{true, "Binance HTTP 503: busy", true},  {true, "OKX请求网络异常", true},
                        {true, "Read timed out", true},          {true, "Binance HTTP 429: slow", true},
                        {true, "Binance HTTP 400: bad", false},  {true, "订单数量无效", false},
                        {false, "connection reset", false}};
  for (const auto& c : cases) {
    const bool got = c.venue ? ExchangeEngine::_is_transient_network_error(ExchangeAPIError(c.text))
                             : ExchangeEngine::_is_transient_network_error(fd::ValueError(c.text));
    EXPECT_EQ(got, c.transient) << c.text;
  }
}

TEST(ExchangeStopDistanceWait, NeedsAStopWordAndACloseness) {
  struct Case {
    Json plan;
    bool wait;
  };
  const Case cases[] = {
      {Json{{"reason", "止损距离不足，等待"}}, true},
      {Json{{"thesis", "The stop loss is too tight for normal volatility"}}, true},
      {Json{{"validation_error", "SL inside noise"}}, true},
      {Json{{"reason", "too close to resistance"}}, false},
      {Json{{"reason", "止损在结构下方"}}, false},
      {Json("止损太近"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ExchangeEngine::_is_stop_distance_wait(c.plan), c.wait) << c.plan.dump();
}

}  // namespace
}  // namespace qv::exchange

namespace qv::exchange {
namespace {

TEST_P(BinanceEngineTest, AnAddedLayerIsRecordedAtItsOwnPrice) {
  seed_own_position();
  pass();
  set_price("3060");
  JournalOrders ledger(engine().lifecycle());
  engine().executor()->submit(plan(), fd::Decimal::from_string("0.5"), ledger, true, 3);
  pass();
  const Json open = engine().lifecycle()->active();
  EXPECT_NEAR(fd::finite_or(open["filled_quantity"], 0), 1.0, 1e-9) << open.dump();
  bool found = false;
  for (const Json& r : newest_records(engine().account_log() / "orders", 100)) {
    if (r["event"] != "additional_entry_filled") continue;
    found = true;
    EXPECT_NEAR(fd::finite_or(r["added_quantity"], 0), 0.5, 1e-9);
    EXPECT_NEAR(fd::finite_or(r["aggregate_entry_price"], 0), 3030, 1e-6);
  }
  EXPECT_TRUE(found);
  const Json& fills = open["fills"];
  ASSERT_TRUE(fills.is_array()) << open.dump();
  EXPECT_NEAR(fd::finite_or(fills.back()["fill_price"], 0), 3060, 1e-6) << fills.dump();
}

TEST_P(EngineTest, TheDailyReviewRunsOncePerTradingDayForTheDayBefore) {
  engine().enable();
  pass();
  wait_for_workers();
  pass();
  wait_for_workers();
  const fs::path daily = engine().account_log() / "ai3" / "daily";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(daily)) files.push_back(e.path().filename().string());
  EXPECT_THAT(files, ::testing::ElementsAre("2026-03-09.json"));
  const Json day = fd::read_json_file(daily / "2026-03-09.json");
  EXPECT_EQ(day["trading_day"], "2026-03-09");
  EXPECT_TRUE(day.contains("next_day_frequency_reference"));
  EXPECT_TRUE(day["cumulative_topic_memory"].dump().find("late_chase") != std::string::npos);
  std::size_t daily_calls = 0;
  for (const auto& r : ai.requests()) {
    if (r.system_prompt.find(EXCHANGE_AI3_DAILY_ROLE_MARKER) != std::string::npos) ++daily_calls;
  }
  EXPECT_EQ(daily_calls, 1u);
}

TEST_P(EngineTest, OutOfSessionOneReviewPerFilteredWindowAlsoAfterARestart) {
  config->update([](fd::Config& c) {
    c.time_constraints_enabled = true;
    c.trading_start_hour_beijing = 20;  // 12:05 Beijing lies outside
    c.trading_end_hour_beijing = 22;
  });
  EXPECT_FALSE(engine()._in_trading_session());
  EXPECT_TRUE(engine()._claim_filter_ai3_review());
  EXPECT_FALSE(engine()._claim_filter_ai3_review());
  rebuild();
  EXPECT_FALSE(engine()._claim_filter_ai3_review());
  clock.advance(9 * 3600);  // 21:05, in session
  EXPECT_TRUE(engine()._claim_filter_ai3_review());
  EXPECT_TRUE(engine()._claim_filter_ai3_review());
}

TEST_P(EngineTest, SwitchingTheProfileKeepsTheSwitchAndLoadsTheNewScope) {
  engine().enable();
  engine().update_state([](ExchangeState& st) {
    st.last_plan = Json{{"action", "NO_TRADE"}};
    st.last_ai["ai1"] = Json{{"summary", "old"}};
  });
  engine().switch_timeframe_profile("swing");
  const ExchangeState st = engine().status();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.mode, mode::ANALYZING);
  EXPECT_EQ(st.message, "已切换为中线，上一时间框架策略已清除，将重新分析");
  EXPECT_TRUE(st.last_plan.is_null());
  EXPECT_TRUE(st.last_ai.empty());
  EXPECT_EQ(engine().account_data(), scope_data("swing"));
  EXPECT_EQ(engine()._safety_retry_minutes(), 30);
  EXPECT_TRUE(fs::exists(scope_data("swing") / "runtime.json"));
  EXPECT_TRUE(fs::exists(scope_data("short") / "runtime.json"));

  // A pending record blocks the switch.
  engine().update_state([](ExchangeState& s) { s.pending = ExchangePendingEntry{}; });
  EXPECT_EQ(error_of([&] { engine().switch_timeframe_profile("short"); }),
            "交易所仍有持仓或挂单，请先结束该笔交易再切换时间框架");
}

TEST_P(EngineTest, EntryTimesCountEachFillOnceFromDurableEvidence) {
  const fs::path log = engine().account_log();
  const double now = clock.now();
  // A closed trade's fill, and the same fill as an order event (same trade id).
  fs::create_directories(log / "lifecycle");
  fd::write_json_atomic(log / "lifecycle" / "20260310_040000_000000_t1.json",
                        Json{{"trade_id", "t1"}, {"filled_timestamp", now - 1200}});
  write_exchange_record(log, "orders", account_id, venue.symbol,
                        Json{{"event", "entry_filled"}, {"trade_id", "t1"}, {"filled_timestamp", now - 1200}}, now - 1200);
  // An event without identity 1 s from a counted fill is the same fill.
  write_exchange_record(log, "orders", account_id, venue.symbol,
                        Json{{"event", "ENTRY_FILLED"}, {"filled_timestamp", now - 1199}}, now - 1199);
  // A naive text time is Beijing time: 11:55 Beijing is ten minutes ago.
  write_exchange_record(log, "orders", account_id, venue.symbol,
                        Json{{"event", "entry_filled"}, {"time", "2026-03-10T11:55:09"}}, now - 600);
  // Older than an hour, and a fill that is not an entry.
  write_exchange_record(log, "orders", account_id, venue.symbol,
                        Json{{"event", "entry_filled"}, {"filled_timestamp", now - 4000}}, now - 4000);
  write_exchange_record(log, "orders", account_id, venue.symbol,
                        Json{{"event", "safe_close"}, {"filled_timestamp", now - 100}}, now - 100);
  const auto times = engine()._reconcile_entry_times();
  EXPECT_EQ(times, (std::vector<double>{now - 1200, now - 600}));
  EXPECT_EQ(engine().entry_times(), times);
  // Medium cadence: 5 entries an hour, 5 minutes apart.
  EXPECT_EQ(engine()._next_entry_allowed(), now - 600 + 300);
  for (int i = 1; i <= 3; ++i) {
    write_exchange_record(log, "orders", account_id, venue.symbol,
                          Json{{"event", "entry_filled"}, {"filled_timestamp", now - 500 + i * 100}}, now);
  }
  EXPECT_EQ(engine()._next_entry_allowed(), now - 1200 + 3600);
}

TEST_P(EngineTest, PositionSelectionNeedsExactlyOneRow) {
  const Json rows = Json::array({Json{{"positionAmt", "1"}, {"positionSide", "LONG"}},
                                 Json{{"positionAmt", "-1"}, {"positionSide", "SHORT"}}});
  EXPECT_EQ(error_of([&] { engine()._position_for_side(rows); }),
            "交易所持仓归属无法唯一确认，已暂停该操作以避免影响外部持仓");
  EXPECT_EQ(engine()._position_for_side(rows, "short")["positionSide"], "SHORT");
  const Json both = Json::array({Json{{"positionAmt", "-2"}, {"positionSide", "BOTH"}}, "junk"});
  EXPECT_EQ(engine()._position_for_side(both, "SHORT")["positionAmt"], "-2");
  EXPECT_EQ(engine()._position_for_side(Json::array({Json{{"pos", "3"}, {"posSide", "net"}}}), "LONG")["pos"], "3");

  struct Clamp {
    long long setting;
    int want;
  };
  for (const Clamp c : {Clamp{0, 1}, Clamp{9, 5}, Clamp{3, 3}}) {
    config->update([&](fd::Config& cfg) { cfg.pure_ai_max_positions = c.setting; });
    EXPECT_EQ(engine()._max_positions(), c.want);
  }
}

TEST_P(EngineTest, ActiveOnlyForTheExchangeTraderMode) {
  struct Case {
    const char* file;
    const char* venue_setting;
    bool active;
  };
  const Case cases[] = {{R"({"active_mode": "pure_ai"})", "exchange", true},
                        {"\xEF\xBB\xBF{\"active_mode\": \"pure_ai\"}", "exchange", true},
                        {R"({"active_mode": "pure_ai"})", "mt5", false},
                        {R"({"active_mode": "martingale"})", "exchange", false},
                        {"{torn", "exchange", false},
                        {"", "exchange", false}};
  for (const auto& c : cases) {
    if (std::string(c.file).empty()) {
      fs::remove(root / "data" / "active_mode.json");
    } else {
      qv::testing::write_text(root / "data" / "active_mode.json", c.file);
    }
    config->update([&](fd::Config& cfg) { cfg.pure_ai_venue = c.venue_setting; });
    EXPECT_EQ(engine()._active(), c.active) << c.file << " " << c.venue_setting;
  }
}

TEST(ExchangeSession, HourWindowsWrapMidnightAndEndExclusive) {
  struct Case {
    int start, end;
    const char* beijing;
    bool open;
  };
  const Case cases[] = {{8, 3, "2026-03-10T02:59:00+08:00", true},
                        {8, 3, "2026-03-10T03:00:00+08:00", false},
                        {8, 3, "2026-03-10T08:00:00+08:00", true},
                        {9, 17, "2026-03-10T17:00:00+08:00", false},
                        {9, 17, "2026-03-10T16:59:59+08:00", true},
                        {9, 9, "2026-03-10T09:30:00+08:00", false}};
  qv::testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "private");
  for (const auto& c : cases) {
    fd::ManualClock clock;
    clock.set(*fd::parse_iso_time(c.beijing));
    fd::Config s;
    s.provider_config = root / "private" / "provider.json";
    s.trading_symbol = "BTCUSDT";  // around the clock: no weekend lock
    s.trading_start_hour_beijing = c.start;
    s.trading_end_hour_beijing = c.end;
    ExchangeEngineOptions o;
    o.root = root;
    o.config = std::make_shared<fd::SharedConfig>(s);
    o.accounts = std::make_shared<venues::ExchangeAccountStore>(
        root, [](const std::string& x) { return x; }, [](const std::string& x) { return x; });
    o.clock = &clock;
    o.calendar_base_url = "http://127.0.0.1:1";
    o.start_loop = false;
    ExchangeEngine engine(std::move(o));
    EXPECT_EQ(engine._in_trading_session(), c.open) << c.start << "-" << c.end << " " << c.beijing;
  }
}

}  // namespace
}  // namespace qv::exchange

namespace qv::exchange {
namespace {

TEST_P(EngineTest, ASecondReviewRequestIsDroppedWhileOneRuns) {
  ai.clear_prompt_answers();
  qv::testing::FakeReply slow;
  slow.answer = R"({"calibration_direction": "neutral"})";
  slow.delay_seconds = 0.5;
  ai.script(slow);
  EXPECT_TRUE(engine()._review_async(Json{{"event", "first"}}));
  EXPECT_FALSE(engine()._review_async(Json{{"event", "second"}}));
  wait_for_workers();
  const auto records = newest_records(engine().account_log() / "ai3", 5);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["input"]["current_market"]["event"], "first");
  EXPECT_EQ(ai.request_count(), 1u);
  // Once it has ended, the next outcome reviews again.
  ai.answer_for_prompt(std::string(EXCHANGE_AI3_ROLE_MARKER), R"({"calibration_direction": "neutral"})");
  EXPECT_TRUE(engine()._review_async(Json{{"event", "third"}}));
  wait_for_workers();
  EXPECT_EQ(newest_records(engine().account_log() / "ai3", 5).size(), 2u);
}

TEST_P(EngineTest, AFailedReviewWritesNothing) {
  ai.clear_prompt_answers();
  ai.set_default_answer("not json at all");
  EXPECT_TRUE(engine()._review_async(Json{{"event", "x"}}));
  wait_for_workers();
  EXPECT_FALSE(fs::exists(engine().account_data() / "latest_ai3.json"));
  EXPECT_TRUE(newest_records(engine().account_log() / "ai3", 5).empty());
}

TEST_P(EngineTest, PlanRulesFollowTheProtectionSettingAndTheFenceDropsStalePlans) {
  rules::TradePlan weak = plan();
  weak.confidence = 10;
  rules::ExecutionGates gates;
  gates.market_min_confidence = 70;
  gates.pending_min_confidence = 50;
  EXPECT_THROW(engine()._validate_plan_rules(weak, gates), foundation::PlanValidationError);
  config->update([](fd::Config& c) { c.pure_ai_rule_protection_enabled = false; });
  EXPECT_TRUE(engine()._validate_plan_rules(weak, gates).is_zero());

  const std::string signature = engine()._analysis_policy_signature();
  EXPECT_FALSE(engine()._discard_stale_analysis(signature));
  engine().update_state([](ExchangeState& st) {
    st.last_plan = Json{{"action", "PLAN_LONG"}};
    st.next_analysis_at = 1e12;
  });
  config->update([](fd::Config& c) { c.pure_ai_trade_frequency = "high"; });
  EXPECT_TRUE(engine()._discard_stale_analysis(signature));
  const ExchangeState st = engine().status();
  EXPECT_TRUE(st.last_plan.is_null());
  EXPECT_EQ(st.next_analysis_at, 0.0);
  EXPECT_EQ(st.mode, mode::ANALYZING);
}

}  // namespace
}  // namespace qv::exchange

namespace qv::exchange {
namespace {

TEST_P(EngineTest, AnalysisOnlyAndOffLeaveAnOpenPositionToTheVenue) {
  seed_own_position();
  pass();
  ASSERT_TRUE(engine().status().position_opened_at);
  const auto before = engine().api()->orders(venue.symbol).size();
  // Long past the maximum holding time: analysis-only neither manages nor closes.
  engine().set_analysis_only(true);
  clock.advance(800 * 60);
  pass();
  // The analysis step ran (AI1 answered) and nothing else: no review, no close.
  EXPECT_TRUE(engine().status().last_ai.contains("ai1"));
  EXPECT_NE(engine().status().mode, mode::POSITION_OPEN);
  clock.advance(3);
  EXPECT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  EXPECT_EQ(engine().api()->orders(venue.symbol).size(), before);

  engine().set_analysis_only(false);
  engine().disable();
  EXPECT_EQ(engine().status().mode, mode::MONITORING_POSITION);
  EXPECT_EQ(engine().status().message,
            "智能交易已关闭：已有仓位和挂单保留，交易所服务器端止盈止损继续生效");
  pass();
  EXPECT_EQ(engine().status().mode, mode::MONITORING_POSITION);
  clock.advance(3);
  EXPECT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  EXPECT_EQ(engine().api()->orders(venue.symbol).size(), before);
}

// A switched-off engine keeps the balance the window shows current: it is
// read at the same pace as while trading, not frozen at the switch-off.
TEST_P(EngineTest, ASwitchedOffEngineKeepsTheShownBalanceCurrent) {
  if (!binance) GTEST_SKIP() << "the fake OKX venue has a fixed balance";
  engine().connect();
  ASSERT_TRUE(engine().cached_balance());
  const auto before = engine().cached_balance()->balance;
  binance->set_balance("USDT", "876.5", "876.5");
  clock.set(std::floor(clock.now() / 30.0) * 30.0 + 27.5);
  pass();  // 3.5 s later: a read is due
  EXPECT_FALSE(engine().status().enabled);
  ASSERT_TRUE(engine().cached_balance());
  EXPECT_NE(engine().cached_balance()->balance, before);
  EXPECT_EQ(engine().cached_balance()->balance, fd::Decimal::from_string("876.5"));
  // Between the due times the pass reads only positions and orders.
  binance->set_balance("USDT", "800", "800");
  clock.advance(10);
  pass();
  EXPECT_EQ(engine().cached_balance()->balance, fd::Decimal::from_string("876.5"));
}

TEST_P(EngineTest, AFrequencyChangeRestartsAnalysisOnlyWhenNothingIsInFlight) {
  engine().apply_frequency_change();  // off: nothing
  EXPECT_EQ(engine().status().mode, mode::IDLE);
  engine().enable();
  engine().update_state([&](ExchangeState& st) {
    st.price_alert = ExchangePriceAlert{1, "ABOVE", "", clock.now() + 600};
    st.next_analysis_at = clock.now() + 600;
    st.position_opened_at = clock.now();
  });
  engine().apply_frequency_change();
  EXPECT_TRUE(engine().status().price_alert);
  engine().update_state([](ExchangeState& st) { st.position_opened_at.reset(); });
  config->update([](fd::Config& c) { c.pure_ai_trade_frequency = "high"; });
  engine().apply_frequency_change();
  const ExchangeState st = engine().status();
  EXPECT_FALSE(st.price_alert);
  EXPECT_EQ(st.next_analysis_at, 0.0);
  EXPECT_THAT(st.message, HasSubstr("交易频率已切换为"));
}

TEST_P(EngineTest, APriceAlertFiresAtItsLevelAndAnExpiredOneIsDropped) {
  engine().enable();
  engine().update_state([&](ExchangeState& st) {
    st.price_alert = ExchangePriceAlert{std::stod(venue.price), "ABOVE", "突破", clock.now() + 600};
    st.next_analysis_at = clock.now() + 3600;
  });
  pass();
  ExchangeState st = engine().status();
  EXPECT_FALSE(st.price_alert);
  EXPECT_TRUE(st.last_ai.contains("ai1"));  // the analysis step ran at once
  EXPECT_LT(st.next_analysis_at, clock.now() + 3600);
  engine().update_state([&](ExchangeState& s) {
    s.price_alert = ExchangePriceAlert{1.0, "BELOW", "", clock.now() + 1};
    s.next_analysis_at = clock.now() + 3600;
  });
  clock.advance(10);
  pass();
  st = engine().status();
  EXPECT_FALSE(st.price_alert);
  EXPECT_GT(st.next_analysis_at, clock.now() + 1000);  // expiry alone asks for no analysis
}


// ---------------------------------------------------------------- full trader cycles

// Prices of one venue for a long LIMIT entry below the market.
struct LimitCase {
  const char* entry;
  const char* stop;
  const char* take_profit;
  const char* below;   // lower cancel line
  const char* above;   // upper cancel line
  const char* fill;    // a price that fills the entry
  const char* runaway; // a price beyond the upper cancel line
  const char* tighter; // a tighter stop for AI4
};

LimitCase limit_case(const VenueCase& v) {
  if (v.exchange == "binance") {
    return {"2990", "2950", "3100", "2940", "3040", "2985", "3050", "2970"};
  }
  return {"49900", "49000", "52000", "48900", "50400", "49850", "50500", "49500"};
}

class CycleTest : public EngineTest {
 protected:
  CycleTest() : prices(limit_case(venue)) {}

  std::string ai1_answer() const {
    if (ai1_override.is_object()) return ai1_override.dump();
    return Json{{"summary", "上行结构"}, {"regime", "trend"}, {"first_leg_direction", "LONG"},
                {"confidence", 72}}
        .dump();
  }
  Json limit_plan() const {
    return Json{{"action", "PLAN_LONG"},
                {"side", "LONG"},
                {"entry_type", "LIMIT"},
                {"entry_price", prices.entry},
                {"stop_price", prices.stop},
                {"take_profit_price", prices.take_profit},
                {"confidence", 80},
                {"expires_minutes", 30},
                {"reason", "回踩支撑"},
                {"pending_expected_path", {{"summary", "回踩后反弹"}, {"stages", {"回踩", "反弹"}}}},
                {"pending_invalidation",
                 {{"cancel_if_below", prices.below},
                  {"cancel_if_above", prices.above},
                  {"lower_reason", "支撑失守"},
                  {"upper_reason", "价格远离"}}}};
  }
  // The AI's answers per role; later calls replace earlier ones.
  void answers(const std::string& ai2, const std::string& pending = R"({"action":"KEEP_PENDING","confidence":60,"reason":"仍可成交"})",
               const std::string& ai4 = R"({"action":"HOLD","confidence":60,"next_review_minutes":10,"reason":"持有"})") {
    ai.clear_prompt_answers();
    ai.answer_for_prompt(std::string(EXCHANGE_AI3_DAILY_ROLE_MARKER), R"({"grade": "B"})");
    ai.answer_for_prompt(std::string(EXCHANGE_AI3_ROLE_MARKER), R"({"calibration_direction": "neutral"})");
    ai.answer_for_prompt(std::string(EXCHANGE_AI1_ROLE_MARKER), ai1_answer());
    ai.answer_for_prompt(std::string(EXCHANGE_AI2_ROLE_MARKER), ai2);
    ai.answer_for_prompt(std::string(EXCHANGE_PENDING_ROLE_MARKER), pending);
    ai.answer_for_prompt(std::string(EXCHANGE_AI4_ROLE_MARKER), ai4);
  }
  bool has_event(const std::string& name) {
    const auto events = order_events();
    return std::find(events.begin(), events.end(), name) != events.end();
  }
  // Passes until the AI4 worker answered and the loop applied it.
  void pass_until_settled() {
    for (int i = 0; i < 6; ++i) {
      pass();
      wait_for_workers();
    }
  }
  void place_limit_entry() {
    answers(limit_plan().dump());
    engine().enable();
    pass();
    wait_for_workers();
    const ExchangeState st = engine().status();
    ASSERT_EQ(st.mode, mode::ENTRY_PENDING) << st.message;
    ASSERT_TRUE(st.pending);
    ASSERT_TRUE(st.pending->pending_guard.is_object());
    ASSERT_EQ(own_open_orders().size(), 1u);
    ASSERT_TRUE(has_event("entry_submitted"));
    ASSERT_FALSE(engine().lifecycle()->active().empty());
  }
  // The ways a resting entry is cancelled: "upper cancel line", "expiry" or "AI4 cancel".
  void cancel_pending_by(const std::string& way) {
    if (way == "upper cancel line") {
      set_price(prices.runaway);
      pass();
    } else if (way == "expiry") {
      engine().update_state([&](ExchangeState& x) {
        x.pending->expires_at = clock.now();
        x.pending->pending_guard = nullptr;
      });
      pass();
    } else if (way == "AI4 cancel") {
      answers(limit_plan().dump(), R"({"action":"CANCEL_PENDING","confidence":75,"reason":"难以成交"})");
      engine().update_state([&](ExchangeState& x) { x.pending->next_review_at = clock.now(); });
      pass();  // the review starts on its worker
      wait_for_workers();
      pass();  // its answer is carried out
    } else {
      FAIL() << "no cancel way " << way;
    }
  }

  // Market entries sent to the venue (targets and stops are not counted).
  std::size_t market_entries() const {
    std::size_t n = 0;
    if (binance) {
      for (const auto& r : binance->requests("/fapi/v1/order", "POST")) {
        n += r.field("type") == "MARKET" && r.field("reduceOnly") != "true";
      }
    } else {
      for (const auto& r : okx->requests("/api/v5/trade/order", "POST")) {
        const Json body = fd::parse_json(r.body);
        n += fd::field(body, "ordType") == "market" && !fd::is_json_true(fd::field(body, "reduceOnly"));
      }
    }
    return n;
  }
  std::string order_path() const { return binance ? "/fapi/v1/order" : "/api/v5/trade/order"; }
  void inject(const std::string& path, qv::testing::Fault f) {
    if (binance) binance->inject(path, std::move(f));
    if (okx) okx->inject(path, std::move(f));
  }
  // The answer to our entry is lost (the venue took the entry when
  // `reached`), and so are the next lookups by our client id: 20 gateway
  // errors, or, `for_good`, a venue error on every one.
  void lose_the_entry_answer(bool reached = true, bool for_good = false) {
    qv::testing::Fault lost;
    lost.status = 503;
    lost.method = "POST";
    lost.after_handling = reached;
    lost.body = "<html>bad gateway</html>";
    inject(order_path(), lost);
    qv::testing::Fault lookup = lost;
    lookup.after_handling = false;
    lookup.times = 20;
    if (for_good) {
      lookup = refused_fault();
      lookup.body = binance ? R"({"code":-1000,"msg":"An unknown error occurred while processing the request."})"
                            : R"({"code":"50004","msg":"Endpoint request timeout","data":[]})";
    }
    lookup.method = "GET";
    inject(order_path(), lookup);
  }
  // From now on the venue never holds our protection: Binance refuses the
  // stop order itself, on OKX the attached protection never shows up.
  void refuse_protection() {
    qv::testing::Fault f;
    f.times = 1000000;
    if (binance) {
      f.status = 500;
      f.method = "POST";
      f.body = R"({"code":-1000,"msg":"An unknown error occurred while processing the request."})";
      inject("/fapi/v1/algoOrder", f);
    } else {
      f.status = 200;
      f.method = "GET";
      f.body = R"({"code":"0","msg":"","data":[]})";
      inject("/api/v5/trade/orders-algo-pending", f);
    }
  }
  // The venue's refusal of an order for want of margin.
  qv::testing::Fault refused_fault() const {
    qv::testing::Fault f;
    f.status = 400;
    f.body = binance ? R"({"code":-2019,"msg":"Margin is insufficient."})"
                     : R"({"code":"51008","msg":"Insufficient margin","data":[]})";
    return f;
  }
  // An AI2 market long at the venue price.
  Json market_plan() const {
    Json plan = plan_json();
    plan["reason"] = "突破后回踩确认";
    return plan;
  }
  // The close reasons of every closed lifecycle file under the data root.
  std::vector<std::string> closed_reasons() const {
    std::vector<std::string> reasons;
    for (const auto& f : fs::recursive_directory_iterator(root)) {
      if (f.path().extension() != ".json") continue;
      try {
        const Json doc = fd::read_json_file(f.path());
        if (doc.is_object() && doc.contains("close_reason")) reasons.push_back(fd::to_text(doc["close_reason"]));
      } catch (const std::exception&) {
      }
    }
    return reasons;
  }

  LimitCase prices;
  Json ai1_override = nullptr;  // AI1's answer when set
};

INSTANTIATE_TEST_SUITE_P(Venues, CycleTest, ::testing::Values(kBinance, kOkx),
                         [](const auto& info) { return info.param.exchange; });

TEST_P(CycleTest, ALimitEntryFillsIsProtectedAndAi4MovesTheStopThenCloses) {
  place_limit_entry();
  const Json submitted = engine().status().pending->plan;
  EXPECT_EQ(submitted["_timeframe_profile"], "short");
  // AI4 keeps the entry: the next review is at most 15 minutes ahead.
  clock.advance(15 * 60);
  pass_until_settled();
  ExchangeState st = engine().status();
  ASSERT_TRUE(st.pending);
  EXPECT_THAT(st.message, HasSubstr("AI4认为剩余时间仍可能成交"));
  EXPECT_LE(st.pending->next_review_at, st.pending->expires_at);

  set_price(prices.fill);
  pass();
  pass();
  ASSERT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  EXPECT_TRUE(protected_now());
  EXPECT_TRUE(engine().status().position_opened_at);
  pass_until_settled();  // the first position review (a hold) runs to its end
  EXPECT_THAT(engine().status().message, HasSubstr("AI4 HOLD"));

  // AI4 tightens the stop.
  answers(limit_plan().dump(), "{}",
          Json{{"action", "MOVE_STOP"}, {"new_stop_price", prices.tighter}, {"confidence", 80},
               {"next_review_minutes", 20}, {"reason", "上移止损"}}
              .dump());
  engine().update_state([](ExchangeState& x) { x.next_analysis_at = 0; });
  pass_until_settled();
  EXPECT_TRUE(has_event("move_stop"));
  st = engine().status();
  EXPECT_THAT(st.message, HasSubstr("AI4 MOVE_STOP"));
  EXPECT_TRUE(protected_now());

  // A loosening stop is refused and held with a short review.
  answers(limit_plan().dump(), "{}",
          Json{{"action", "MOVE_STOP"}, {"new_stop_price", prices.below}, {"confidence", 80},
               {"reason", "放宽"}}
              .dump());
  engine().update_state([](ExchangeState& x) { x.next_analysis_at = 0; });
  pass_until_settled();
  st = engine().status();
  EXPECT_THAT(st.message, HasSubstr("AI4返回的管理动作未通过安全校验"));
  EXPECT_LE(st.next_analysis_at, clock.now() + 120 + 1);

  // AI4 closes: flat, still on, lifecycle closed.
  answers(limit_plan().dump(), "{}",
          R"({"action":"MARKET_CLOSE","confidence":90,"hard_invalidation_confirmed":true,"protective_urgency":true,"reason":"结构失效"})");
  engine().update_state([](ExchangeState& x) { x.next_analysis_at = 0; });
  pass_until_settled();
  EXPECT_TRUE(engine().api()->positions(venue.symbol).empty()) << engine().status().message;
  EXPECT_TRUE(engine().status().enabled);
  EXPECT_TRUE(own_open_orders().empty());
}

TEST_P(CycleTest, ASlowPendingReviewNeverDelaysTheProtectionOfAFill) {
  place_limit_entry();
  // The pending review takes 12 s; the fill arrives while it runs. The
  // margin covers two passes under a sanitizer on a loaded machine.
  ai.script(qv::testing::FakeReply{.answer = R"({"action":"KEEP_PENDING","confidence":50,"reason":"慢"})",
                                   .delay_seconds = 12.0});
  engine().update_state([&](ExchangeState& x) { x.pending->next_review_at = clock.now(); });
  pass();
  ASSERT_GT(engine().running_workers(), 0u);  // the review is out
  set_price(prices.fill);
  const auto started = std::chrono::steady_clock::now();
  pass();
  pass();
  ASSERT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  EXPECT_TRUE(protected_now());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  EXPECT_GT(engine().running_workers(), 0u);  // protection came before the review returned
  wait_for_workers();
  pass();  // the late answer is about an entry that has filled: it changes nothing
  EXPECT_TRUE(protected_now());
  EXPECT_TRUE(engine().status().position_opened_at);
}

TEST_P(CycleTest, PendingEndsOnlyAfterAVerifiedCancel) {
  struct Case {
    const char* name;  // the cancel way
    const char* event;
    const char* lifecycle_reason;
  };
  const std::vector<Case> cases = {
      {"upper cancel line", "pending_canceled_by_rule_guard_verified", "pending_canceled_by_rule_guard"},
      {"expiry", "pending_expired_cancel_verified", "pending_expired_unfilled"},
      {"AI4 cancel", "pending_canceled_by_ai4_verified", "pending_canceled_by_ai4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    fs::remove_all(root / "log");
    place_limit_entry();
    cancel_pending_by(c.name);
    wait_for_workers();
    EXPECT_FALSE(engine().status().pending) << engine().status().message;
    EXPECT_TRUE(own_open_orders().empty());
    EXPECT_TRUE(has_event(c.event));
    // Unfilled trades are kept but not learned from: read the closed files.
    const std::vector<std::string> reasons = closed_reasons();
    EXPECT_THAT(reasons, ::testing::Contains(std::string(c.lifecycle_reason)));
    set_price(venue.price);
    // Back to a clean venue for the next case.
    cancel_open_orders();
  }
}

TEST_P(CycleTest, AFillAtExpiryIsProtectedInsteadOfForgotten) {
  place_limit_entry();
  set_price(prices.fill);  // fills on the venue before the loop looks
  engine().update_state([&](ExchangeState& x) {
    x.pending->expires_at = clock.now();
    x.pending->pending_guard = nullptr;
  });
  // The loop sees the position first: it protects it as the first fill.
  pass();
  pass();
  ASSERT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  EXPECT_TRUE(protected_now());
}

TEST_P(CycleTest, AnalysisOnlyShowsPlansAndSendsNothing) {
  config->update([](fd::Config& c) { c.analysis_only = true; });
  struct Case {
    std::string ai2;
    const char* message;
  };
  const std::vector<Case> cases = {
      {limit_plan().dump(), "只看分析：AI2计划LONG LIMIT 入场"},
      {R"({"action":"NO_TRADE","first_leg_direction":"LONG","reason":"等待"})", "只看分析：本轮计划仅供预览，未执行交易；"},
  };
  engine().enable();
  for (const auto& c : cases) {
    answers(c.ai2);
    engine().update_state([](ExchangeState& x) { x.next_analysis_at = 0; });
    pass();
    wait_for_workers();
    EXPECT_THAT(engine().status().message, HasSubstr(c.message));
    EXPECT_TRUE(engine().api()->orders(venue.symbol).empty());
    EXPECT_TRUE(engine().api()->positions(venue.symbol).empty());
  }
  EXPECT_EQ(engine().status().last_plan["entry_type"], "PREVIEW");
  EXPECT_TRUE(engine().status().last_plan["_preview_only"].get<bool>());
}

TEST_P(CycleTest, TheMandatoryFallbackPassesTheSameGates) {
  config->update([](fd::Config& c) { c.pure_ai_trade_frequency = "every_analysis"; });
  answers(R"({"action":"NO_TRADE","first_leg_direction":"LONG","confidence":80,"reason":"等待"})");
  engine().enable();
  pass();
  wait_for_workers();
  const ExchangeState st = engine().status();
  // Its target is 0.9 of its stop distance: below a reward/risk of 1.
  EXPECT_EQ(st.mode, mode::PLAN_REJECTED) << st.message;
  EXPECT_EQ(st.last_plan["_execution_status"], "mandatory_frequency_fallback");
  EXPECT_TRUE(engine().api()->orders(venue.symbol).empty());
  EXPECT_TRUE(engine().api()->positions(venue.symbol).empty());
  EXPECT_TRUE(has_event("plan_validation_rejected"));
}

TEST_P(CycleTest, EntriesArePacedByTheMinimumInterval) {
  place_limit_entry();
  set_price(prices.fill);
  pass();
  pass();
  ASSERT_TRUE(engine().status().position_opened_at);
  engine().safe_close(false);
  ASSERT_TRUE(engine().api()->positions(venue.symbol).empty());
  set_price(venue.price);
  engine().update_state([](ExchangeState& x) { x.next_analysis_at = 0; });
  pass();
  const ExchangeState st = engine().status();
  EXPECT_EQ(st.mode, mode::FREQUENCY_WAIT) << st.message;
  EXPECT_GT(st.next_analysis_at, clock.now());
  EXPECT_TRUE(engine().api()->orders(venue.symbol).empty() || own_open_orders().empty());
}

TEST_P(CycleTest, AnEntryThatFilledAndExitedBetweenPassesIsJournalledWithItsResult) {
  place_limit_entry();
  set_price(prices.fill);
  engine().api()->close_market(venue.symbol, engine().api()->positions(venue.symbol)[0]);
  cancel_open_orders();
  ASSERT_TRUE(engine().api()->positions(venue.symbol).empty());
  clock.advance(20);
  pass();
  EXPECT_FALSE(engine().status().pending);
  EXPECT_TRUE(has_event("pending_filled_and_closed_between_passes")) << engine().status().message
                                                                     << ::testing::PrintToString(order_events());
  const auto closed = engine().lifecycle()->recent(1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["close_reason"], "exchange_protective_or_manual_exit");
  EXPECT_FALSE(closed[0]["realized_pnl"].is_null());
}


TEST_P(CycleTest, ALayeredLimitEntryPlacesEveryLayerAndProtectsTheWholePosition) {
  // The second layer lies farther from the market, at a higher confidence.
  const bool on_binance = venue.exchange == "binance";
  const char* second = on_binance ? "2975" : "49700";
  const char* second_fill = on_binance ? "2974" : "49690";
  Json plan = limit_plan();
  plan["additional_entries"] = Json::array({Json{{"entry_type", "LIMIT"},
                                                 {"entry_price", second},
                                                 {"stop_price", prices.stop},
                                                 {"take_profit_price", prices.take_profit},
                                                 {"confidence", 88},
                                                 {"thesis", "更深的需求区"}}});
  answers(plan.dump());
  engine().enable();
  pass();
  wait_for_workers();
  ExchangeState st = engine().status();
  ASSERT_EQ(st.mode, mode::ENTRY_PENDING) << st.message;
  ASSERT_EQ(own_open_orders().size(), 2u);
  ASSERT_TRUE(st.pending->layers.is_array());
  EXPECT_EQ(st.pending->layers.size(), 2u);

  set_price(prices.fill);  // the first layer fills
  pass();
  pass();
  ASSERT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  EXPECT_TRUE(protected_now());
  const double first_quantity = fd::finite_or(engine().lifecycle()->active()["filled_quantity"], 0);
  EXPECT_GT(first_quantity, 0);

  set_price(second_fill);  // then the deeper one
  pass();
  pass();
  const Json open = engine().lifecycle()->active();
  EXPECT_NEAR(fd::finite_or(open["filled_quantity"], 0), 2 * first_quantity, 1e-9) << open.dump();
  EXPECT_TRUE(has_event("additional_entry_filled"));
  // One position, stop and target covering both layers.
  ASSERT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  EXPECT_TRUE(protected_now());
  EXPECT_TRUE(engine().status().position_opened_at);
}

TEST_P(CycleTest, AFillThatWinsTheRaceAgainstACancelIsProtected) {
  struct Case {
    const char* name;  // the cancel way
    const char* event;
  };
  const std::vector<Case> cases = {
      {"upper cancel line", "filled_during_rule_cancel_protection_confirmed"},
      {"expiry", "filled_during_expiry_cancel_protection_confirmed"},
      {"AI4 cancel", "filled_during_ai4_cancel_protection_confirmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine("short");
    place_limit_entry();
    // The entry fills at its price while the cancel is on its way.
    if (binance) binance->fill_on_cancel();
    if (okx) okx->fill_on_cancel();
    cancel_pending_by(c.name);
    wait_for_workers();
    const ExchangeState st = engine().status();
    EXPECT_FALSE(st.pending) << st.message;
    EXPECT_TRUE(st.position_opened_at) << st.message;
    EXPECT_TRUE(has_event(c.event)) << ::testing::PrintToString(order_events());
    ASSERT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
    EXPECT_TRUE(protected_now());
    // The trade stays open in the journal: it is managed, not written off as unfilled.
    EXPECT_FALSE(engine().lifecycle()->active().empty());
    pass();  // the next pass manages the protected position instead of closing it
    EXPECT_EQ(engine().api()->positions(venue.symbol).size(), 1u) << engine().status().message;
    // Back to a flat venue for the next case.
    engine().safe_close(false);
    ASSERT_TRUE(engine().api()->positions(venue.symbol).empty());
  }
}

// A plan that sends no order leaves no trade of ours behind: a position the
// user opens afterwards is foreign and is never closed or changed.
TEST_P(CycleTest, APlanThatSendsNoOrderNeverMakesAManualPositionOurs) {
  struct Case {
    const char* name;
    std::function<void()> leave;  // what happened before the user opens a position
  };
  const std::vector<Case> cases = {
      {"sizing below the venue minimum",
       [&] {
         config->update([](fd::Config& c) {
           c.pure_ai_sizing_mode = "fixed";
           c.pure_ai_fixed_volume = 0.0001;
         });
         answers(limit_plan().dump());
         engine().enable();
         pass();
         wait_for_workers();
         EXPECT_THAT(engine().status().message, HasSubstr("最小数量"));
         const Json active = engine().lifecycle()->active();
         EXPECT_TRUE(active.is_null() || active.empty()) << active.dump();
       }},
      {"a journal record that never reached the venue",
       [&] {
         engine().enable();
         begin_lifecycle();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine("short");
    config->update([&](fd::Config& x) {
      x.pure_ai_sizing_mode = settings.pure_ai_sizing_mode;
      x.pure_ai_fixed_volume = settings.pure_ai_fixed_volume;
    });
    c.leave();
    EXPECT_TRUE(engine().api()->orders(venue.symbol).empty());
    EXPECT_TRUE(engine().api()->positions(venue.symbol).empty());
    place_manual_position();
    const Json before = engine().api()->positions(venue.symbol);
    ASSERT_EQ(before.size(), 1u);
    for (int i = 0; i < 40; ++i) pass();
    const ExchangeState st = engine().status();
    EXPECT_EQ(st.mode, mode::EXTERNAL_POSITION_WAIT) << st.message;
    const Json after = engine().api()->positions(venue.symbol);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].value("positionAmt", after[0].value("pos", Json())),
              before[0].value("positionAmt", before[0].value("pos", Json())));
    EXPECT_FALSE(has_event("missing_protection_emergency_close"));
    EXPECT_EQ(market_entries(), 1u);  // the user's own entry only
    engine().api()->close_market(venue.symbol, after[0]);  // the user closes it for the next case
  }
}

// A venue that will not take our protection meets one entry and a pause, not
// a buy, fail and close loop: Binance refuses the stop order itself, on OKX the
// attached protection never shows up.
TEST_P(CycleTest, RefusedProtectionPausesNewEntriesInsteadOfBuyingAgain) {
  refuse_protection();
  answers(market_plan().dump());
  engine().enable();
  for (int i = 0; i < 60; ++i) {
    pass();
    wait_for_workers();
  }
  EXPECT_EQ(market_entries(), 1u);
  ExchangeState st = engine().status();
  EXPECT_TRUE(st.enabled);
  EXPECT_TRUE(st.safety_locked);
  EXPECT_EQ(st.mode, mode::SAFETY_WAIT) << st.message;
  EXPECT_THAT(st.message, HasSubstr("安全暂停10分钟"));
  if (binance) {
    EXPECT_THAT(st.message, HasSubstr("交易所未接受止损止盈保护单"));
  }
  EXPECT_TRUE(engine().api()->positions(venue.symbol).empty());
  const Json active = engine().lifecycle()->active();
  if (binance) {
    EXPECT_TRUE(active.is_null() || active.empty()) << active.dump();
  }

  // The pause ends on its time and, once the entry pacing allows, the engine
  // trades again.
  clock.advance(3600);
  for (int i = 0; i < 120 && market_entries() < 2; ++i) {
    pass();
    wait_for_workers();
  }
  EXPECT_EQ(market_entries(), 2u) << engine().status().message;
}

// The money paths of plan execution that end without a trade, or take back
// what they placed, each leave the state, the record and the venue as they must.
TEST_P(CycleTest, ExecutionRefusalsAndRollbacksLeaveNothingOfOursOpen) {
  const bool on_binance = venue.exchange == "binance";
  // A market long whose target lies far enough for the repriced plan to hold.
  Json wide = market_plan();
  wide["take_profit_price"] = on_binance ? "3200" : "52000";
  // The book quote the execution reads after the two market reads of the
  // analysis (before and after AI1) took theirs.
  auto live_quote = [&](const char* price) {
    qv::testing::Fault q;
    q.status = 200;
    q.method = "GET";
    q.skip = 2;
    q.times = 1000000;
    if (binance) {
      q.body = Json{{"symbol", venue.symbol}, {"bidPrice", price}, {"bidQty", "5"}, {"askPrice", price},
                    {"askQty", "5"}, {"time", binance->server_ms()}}
                   .dump();
      inject("/fapi/v1/ticker/bookTicker", q);
    } else {
      q.body = Json{{"code", "0"},
                    {"msg", ""},
                    {"data", Json::array({Json{{"instType", "SWAP"}, {"instId", venue.symbol}, {"last", price},
                                               {"bidPx", price}, {"askPx", price},
                                               {"ts", std::to_string(okx->server_ms())}}})}}
                   .dump();
      inject("/api/v5/market/ticker", q);
    }
  };
  Json layered = limit_plan();
  layered["additional_entries"] = Json::array({Json{{"entry_type", "LIMIT"},
                                                    {"entry_price", on_binance ? "2975" : "49700"},
                                                    {"stop_price", prices.stop},
                                                    {"take_profit_price", prices.take_profit},
                                                    {"confidence", 88},
                                                    {"thesis", "更深的需求区"}}});
  struct Case {
    const char* name;
    Json plan;
    std::function<void()> arrange;
    const char* mode;
    const char* message;
    const char* event;   // "" none
    const char* reason;  // a closed lifecycle reason, "" none
    std::size_t entries;
  };
  const std::vector<Case> cases = {
      {"price ran 22 % to the target", wide, [&] { live_quote(on_binance ? "3045" : "50441"); },
       mode::PLAN_REJECTED, "超过22%", "market_entry_stale_rejected", "", 0},
      {"price ran 21 % to the target", wide, [&] { live_quote(on_binance ? "3042" : "50420"); },
       mode::ENTRY_PENDING, "已提交1层LONG MARKET", "entry_submitted", "", 1},
      {"mandatory plan below the venue minimum", wide,
       [&] {
         config->update([](fd::Config& c) {
           c.pure_ai_trade_frequency = "every_analysis";
           c.pure_ai_max_risk_pct = 0.0001;
         });
       },
       mode::PLAN_REJECTED, "每次分析必下单被交易所硬规则阻止：minimum_quantity_or_risk",
       "mandatory_exchange_execution_blocked", "", 0},
      {"mandatory plan refused by the venue", wide,
       [&] {
         config->update([](fd::Config& c) { c.pure_ai_trade_frequency = "every_analysis"; });
         qv::testing::Fault r = refused_fault();
         r.method = "POST";
         inject(order_path(), r);
       },
       mode::PLAN_REJECTED, "每次分析必下单被交易所硬规则阻止：venue_submission",
       "mandatory_exchange_execution_blocked", "entry_submission_rejected", 1},
      {"second layer refused", layered,
       [&] {
         qv::testing::Fault r = refused_fault();
         r.method = "POST";
         r.skip = 1;
         inject(order_path(), r);
       },
       mode::ERROR_WAIT, "本轮未下单", "", "multi_layer_submission_rolled_back", 0},
      {"bars older than two minutes", wide,
       [&] {
         if (binance) binance->set_skew_ms(-400000);
         if (okx) okx->set_skew_ms(-400000);
       },
       mode::ERROR_WAIT, "交易所行情过期", "", "", 0},
  };
  const fd::Config defaults = settings;
  std::ostringstream log_text;
  logger = std::make_shared<spdlog::logger>("exchange-orders", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine("short");
    log_text.str("");
    if (binance) binance->clear_faults("/fapi/v1/ticker/bookTicker");
    if (okx) okx->clear_faults("/api/v5/market/ticker");
    config->update([&](fd::Config& x) {
      x.pure_ai_trade_frequency = defaults.pure_ai_trade_frequency;
      x.pure_ai_max_risk_pct = defaults.pure_ai_max_risk_pct;
    });
    answers(c.plan.dump());
    c.arrange();
    engine().enable();
    pass();
    wait_for_workers();
    const ExchangeState st = engine().status();
    EXPECT_EQ(st.mode, c.mode) << st.message;
    EXPECT_THAT(st.message, HasSubstr(c.message));
    if (*c.event) {
      EXPECT_TRUE(has_event(c.event)) << ::testing::PrintToString(order_events());
      // One plain line per order event in the program log, without a key.
      logger->flush();
      EXPECT_THAT(log_text.str(), HasSubstr(std::string("Exchange order event ") + c.event));
      EXPECT_THAT(log_text.str(), ::testing::Not(HasSubstr(kKey)));
    }
    if (st.mode == mode::ENTRY_PENDING) {
      EXPECT_THAT(log_text.str(), HasSubstr("Exchange entry sent: layer 1/1 LONG MARKET"));
      EXPECT_THAT(log_text.str(), HasSubstr("Exchange entry accepted: layer 1"));
    }
    if (*c.reason) {
      EXPECT_THAT(closed_reasons(), ::testing::Contains(std::string(c.reason)));
    }
    if (std::string(c.event) == "mandatory_exchange_execution_blocked") {
      EXPECT_EQ(st.last_plan["_execution_status"], "mandatory_exchange_blocked");
    }
    const std::size_t layered_entries =
        binance ? binance->requests(order_path(), "POST").size() : okx->requests(order_path(), "POST").size();
    EXPECT_EQ(market_entries(), c.entries);
    if (c.plan.contains("additional_entries")) {  // both layers were sent
      EXPECT_GE(layered_entries, 2u);
    }
    if (st.mode != mode::ENTRY_PENDING) {
      EXPECT_TRUE(own_open_orders().empty());
      EXPECT_TRUE(engine().api()->positions(venue.symbol).empty());
      const Json active = engine().lifecycle()->active();
      EXPECT_TRUE(active.is_null() || active.empty()) << active.dump();
    }
    // Back to a flat venue at the venue's own time.
    if (binance) binance->set_skew_ms(0);
    if (okx) okx->set_skew_ms(0);
    if (binance) binance->clear_faults(order_path());
    if (okx) okx->clear_faults(order_path());
    flatten();
  }
}

// An entry whose answer and lookup were both lost may stand at the venue: it is
// supervised under its client id, protected once it shows as a position of
// ours, and never sent a second time.
TEST_P(CycleTest, AnEntryOfUnknownOutcomeIsSupervisedAndProtectedNotLeftAsForeign) {
  lose_the_entry_answer();
  answers(market_plan().dump());
  engine().enable();
  pass();
  wait_for_workers();
  ExchangeState st = engine().status();
  EXPECT_EQ(st.mode, mode::ENTRY_SYNC) << st.message;
  ASSERT_TRUE(st.pending);
  EXPECT_EQ(st.pending->submission_status, "UNKNOWN");
  if (binance) binance->clear_faults(order_path());
  if (okx) okx->clear_faults(order_path());
  for (int i = 0; i < 4; ++i) pass();
  st = engine().status();
  ASSERT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  EXPECT_NE(st.mode, mode::EXTERNAL_POSITION_WAIT) << st.message;
  EXPECT_TRUE(st.position_opened_at) << st.message;
  EXPECT_TRUE(protected_now());
  EXPECT_EQ(market_entries(), 1u);
}

// ---------------------------------------------------------------- the local-confirmation watch

// One venue's long watch below the market (bid = price, ask = price + 0.1).
struct ScalpCase {
  const char* zone;        // the first candidate's centre
  const char* deeper;      // the second candidate's centre
  const char* stop;
  const char* take_profit;
  std::vector<const char*> pause;    // prices inside the first zone, narrowly
  std::vector<const char*> release;  // prices leaving the pause upwards
  std::vector<const char*> pause2;   // the same for the second zone
  std::vector<const char*> release2;
  const char* escape;      // far up toward the target
};

ScalpCase scalp_case(const VenueCase& v) {
  if (v.exchange == "binance") {
    return {"2998",   "2994",  "2980", "3040", {"2997.9", "2998.0", "2997.9", "2998.0", "2997.9"},
            {"2998.6", "2998.7", "2998.8"}, {"2993.9", "2994.0", "2993.9", "2994.0", "2993.9"},
            {"2994.6", "2994.7", "2994.8"}, "3030"};
  }
  return {"49998",   "49994",  "49800", "50500", {"49997.9", "49998.0", "49997.9", "49998.0", "49997.9"},
          {"49999.2", "49999.4", "49999.6"}, {"49993.9", "49994.0", "49993.9", "49994.0", "49993.9"},
          {"49995.2", "49995.4", "49995.6"}, "50400"};
}

class ScalpTest : public CycleTest {
 protected:
  ScalpTest() : scalp(scalp_case(venue)) {
    config->update([](fd::Config& c) {
      c.pure_ai_timeframe_profile = "scalp";
      c.pure_ai_multi_position_enabled = false;
    });
  }
  Json watch_answer(bool two_candidates = false) const {
    Json candidates = Json::array({Json{{"side", "LONG"},
                                        {"entry_price", scalp.zone},
                                        {"zone_radius", 0.3},
                                        {"stop_price", scalp.stop},
                                        {"take_profit_price", scalp.take_profit},
                                        {"dwell_seconds", 6},
                                        {"confidence", 75},
                                        {"reason", "前低需求区"}}});
    if (two_candidates) {
      candidates.push_back(Json{{"side", "LONG"},
                                {"entry_price", scalp.deeper},
                                {"zone_radius", 0.3},
                                {"stop_price", scalp.stop},
                                {"take_profit_price", scalp.take_profit},
                                {"dwell_seconds", 6},
                                {"confidence", 80},
                                {"reason", "更深的需求区"}});
    }
    return Json{{"action", "PLAN_LONG"},
                {"side", "LONG"},
                {"entry_type", "MARKET"},
                {"execution_mode", "WAIT_FOR_LOCAL_CONFIRMATION"},
                {"confidence", 72},
                {"stop_price", scalp.stop},
                {"take_profit_price", scalp.take_profit},
                {"confirmation_expires_seconds", 600},
                {"first_leg_direction", "LONG"},
                {"reason", "回踩需求区后反弹"},
                {"entry_candidates", candidates}};
  }
  // Scalp AI1 answers alone; AI4 holds.
  void scalp_answers(const Json& ai1) {
    ai.clear_prompt_answers();
    ai.answer_for_prompt(std::string(EXCHANGE_AI3_DAILY_ROLE_MARKER), R"({"grade": "B"})");
    ai.answer_for_prompt(std::string(EXCHANGE_AI3_ROLE_MARKER), R"({"calibration_direction": "neutral"})");
    ai.answer_for_prompt(std::string(EXCHANGE_AI1_ROLE_MARKER), ai1.dump());
    ai.answer_for_prompt(std::string(EXCHANGE_AI4_ROLE_MARKER),
                         R"({"action":"HOLD","confidence":60,"next_review_minutes":10,"reason":"持有"})");
  }
  void arm(bool two_candidates = false) {
    scalp_answers(watch_answer(two_candidates));
    engine().enable();
    pass();
    wait_for_workers();
    const ExchangeState st = engine().status();
    ASSERT_EQ(st.mode, mode::SCALP_CONFIRMATION_WAIT) << st.message;
    ASSERT_TRUE(st.scalp_trigger.is_object());
    ASSERT_TRUE(has_event("scalp_confirmation_armed"));
  }
  // Passes inside a zone until candidate `index` (0-based) has paused.
  void pause_in_zone(const std::vector<const char*>& path, std::size_t index = 0) {
    for (const char* price : path) {
      const Json watch = engine().status().scalp_trigger;
      if (!watch.is_object() || watch["candidates"][index].contains("pause_ready_at")) return;
      set_price(price);
      pass();
    }
  }
  // Passes at the given prices; stops once the watch has let go or sent an entry.
  void walk(const std::vector<const char*>& path) {
    const std::size_t before = market_entries();
    for (const char* price : path) {
      if (!engine().status().scalp_trigger.is_object() || market_entries() > before) return;
      set_price(price);
      pass();
    }
  }
  std::size_t quote_reads() const {
    return binance ? binance->requests("/fapi/v1/ticker/bookTicker").size()
                   : okx->requests("/api/v5/market/ticker").size();
  }

  ScalpCase scalp;
};

INSTANTIATE_TEST_SUITE_P(Venues, ScalpTest, ::testing::Values(kBinance, kOkx),
                         [](const auto& info) { return info.param.exchange; });

TEST_P(ScalpTest, AConfirmedCandidateEntersAtMarketWithServerProtection) {
  arm();
  EXPECT_THAT(engine().status().message, HasSubstr("做多候选回踩区："));
  EXPECT_TRUE(engine().api()->orders(venue.symbol).empty());
  // The venue tick reaches the watch (Binance keeps it in PRICE_FILTER).
  EXPECT_GT(fd::finite_or(engine().status().scalp_trigger["tick_size"], 0), 0);

  // Passes closer than 2 s apart share one quote.
  set_price(scalp.pause[0]);
  pass();
  const std::size_t reads = quote_reads();
  engine()._loop_pass();
  clock.advance(1.0);
  engine()._loop_pass();
  EXPECT_EQ(quote_reads(), reads);

  walk(scalp.pause);
  ASSERT_EQ(engine().status().mode, mode::SCALP_CONFIRMATION_WAIT) << engine().status().message;
  EXPECT_TRUE(engine().status().scalp_trigger["candidates"][0].contains("pause_ready_at"))
      << engine().status().scalp_trigger.dump();
  EXPECT_TRUE(engine().api()->orders(venue.symbol).empty());
  walk(scalp.release);
  const ExchangeState st = engine().status();
  ASSERT_EQ(st.mode, mode::POSITION_OPEN) << st.message;
  EXPECT_THAT(st.message, HasSubstr("短线候选区1已确认"));
  EXPECT_FALSE(st.pending);
  EXPECT_TRUE(st.position_opened_at);
  EXPECT_TRUE(st.scalp_trigger.is_null());  // its only candidate is spent
  EXPECT_EQ(st.last_plan["_decision_role"], "SCALP_LOCAL_CONFIRMATION");
  EXPECT_EQ(st.last_plan["entry_type"], "MARKET");
  EXPECT_EQ(market_entries(), 1u);
  ASSERT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  EXPECT_TRUE(protected_now());
  const Json active = engine().lifecycle()->active();
  ASSERT_FALSE(active.empty());
  EXPECT_EQ(active["entry_type"], "MARKET");
  bool entered = false;
  for (const Json& r : newest_records(engine().account_log() / "orders", 100)) {
    if (r["event"] != "scalp_confirmation_entered") continue;
    entered = true;
    EXPECT_EQ(r["trade_id"], active["trade_id"]);
    EXPECT_EQ(r["candidate"]["status"], "FILLED");
  }
  EXPECT_TRUE(entered);
  pass();  // a managed, protected position
  EXPECT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
}

// A confirmed scalp entry whose protection the venue will not take ends in
// one emergency close and the safety pause, not in a new watch a few seconds on.
TEST_P(ScalpTest, RefusedProtectionOfAConfirmedEntryPausesNewEntries) {
  arm();
  walk(scalp.pause);
  ASSERT_EQ(engine().status().mode, mode::SCALP_CONFIRMATION_WAIT) << engine().status().message;
  refuse_protection();
  walk(scalp.release);
  for (int i = 0; i < 40; ++i) {
    pass();
    wait_for_workers();
  }
  const ExchangeState st = engine().status();
  EXPECT_EQ(market_entries(), 1u);
  EXPECT_TRUE(st.enabled);
  EXPECT_TRUE(st.safety_locked) << st.message;
  EXPECT_EQ(st.mode, mode::SAFETY_WAIT) << st.message;
  EXPECT_THAT(st.message, HasSubstr("30分钟"));  // the scalp profile's pause
  EXPECT_TRUE(st.scalp_trigger.is_null());
  EXPECT_TRUE(engine().api()->positions(venue.symbol).empty());
}

TEST_P(ScalpTest, AWatchThatEndsSendsNothingAndAnalysesAgain) {
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* reason;
    const char* message;
    bool quote_read;
  };
  const std::vector<Case> cases = {
      {"price runs to the target first",
       [this] {
         set_price(scalp.escape);
         pass();
       },
       "price_moved_to_target_without_entry", "不追价", true},
      {"expired",
       [this] {
         engine().update_state([&](ExchangeState& x) { x.scalp_trigger["expires_at"] = clock.now(); });
         pass();
       },
       "confirmation_expired_without_entry", "短线候选观察已到期", false},
      {"restored from an older format",
       [this] {
         engine().update_state([](ExchangeState& x) { x.scalp_trigger.erase("entry_semantics"); });
         engine()._save();
         rebuild();
         pass();
       },
       "", "立即按最新行情重新分析", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine("scalp");
    arm();
    const std::size_t reads = quote_reads();
    c.act();
    const ExchangeState st = engine().status();
    EXPECT_TRUE(st.scalp_trigger.is_null());
    EXPECT_THAT(st.message, HasSubstr(c.message));
    EXPECT_EQ(st.mode, mode::ANALYZING);
    EXPECT_LE(st.next_analysis_at, clock.now());
    EXPECT_EQ(quote_reads() > reads, c.quote_read);
    EXPECT_EQ(market_entries(), 0u);
    EXPECT_TRUE(engine().api()->orders(venue.symbol).empty());
    bool logged = false;
    for (const Json& r : newest_records(engine().account_log() / "orders", 100)) {
      const std::string event = fd::to_text(r["event"]);
      if (event == "scalp_confirmation_ended" || event == "scalp_confirmation_replaced") {
        logged = true;
        if (*c.reason) {
          EXPECT_EQ(r["reason"], c.reason);
        }
      }
    }
    EXPECT_TRUE(logged);
  }
}

TEST_P(ScalpTest, AnUnclearEntryAnswerNeverLeadsToASecondOrder) {
  struct Case {
    const char* name;
    std::function<void()> faults;
    const char* mode;
    const char* message;
    bool position;
  };
  auto lost_entry = [this](bool reached) { lose_the_entry_answer(reached, true); };
  const std::vector<Case> cases = {
      {"filled, answer lost", [&] { lost_entry(true); }, mode::POSITION_OPEN,
       "短线入场回执异常，但交易所已确认持仓和保护单", true},
      {"never arrived, answer lost", [&] { lost_entry(false); }, mode::ENTRY_SYNC,
       "短线入场回执暂时未知", false},
      {"refused by the venue",
       [&] {
         qv::testing::Fault f = refused_fault();
         f.method = "POST";
         inject(order_path(), f);
       },
       mode::ANALYZING, "本次不追价", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine("scalp");
    arm();
    pause_in_zone(scalp.pause);
    // The first release sample does not confirm yet; the second does.
    set_price(scalp.release[0]);
    pass();
    ASSERT_EQ(engine().status().mode, mode::SCALP_CONFIRMATION_WAIT) << engine().status().message;
    c.faults();
    set_price(scalp.release[1]);
    pass();
    ExchangeState st = engine().status();
    EXPECT_EQ(st.mode, c.mode) << st.message;
    EXPECT_THAT(st.message, HasSubstr(c.message));
    EXPECT_TRUE(st.scalp_trigger.is_null());
    EXPECT_EQ(market_entries(), 1u);
    EXPECT_EQ(engine().api()->positions(venue.symbol).size(), c.position ? 1u : 0u);
    if (c.position) {
      EXPECT_TRUE(protected_now());
      EXPECT_FALSE(engine().lifecycle()->active().empty());
    }
    if (std::string(c.mode) == mode::ENTRY_SYNC) {
      ASSERT_TRUE(st.pending);
      EXPECT_EQ(st.pending->submission_status, "UNKNOWN");
      // Pending supervision settles it from the venue's fills; nothing is sent meanwhile.
      for (int i = 0; i < 8 && engine().status().pending; ++i) pass();
      EXPECT_FALSE(engine().status().pending) << engine().status().message;
      EXPECT_TRUE(has_event("pending_disappeared"));
      EXPECT_EQ(market_entries(), 1u);
    }
    if (std::string(c.mode) == mode::ANALYZING) {
      EXPECT_TRUE(has_event("scalp_confirmation_rejected"));
      // Unfilled trades stay out of the learning records: read the closed files.
      const std::vector<std::string> reasons = closed_reasons();
      EXPECT_THAT(reasons, ::testing::Contains(std::string("entry_submission_rejected")));
      EXPECT_TRUE(engine().lifecycle()->active().empty());
      EXPECT_GT(st.next_analysis_at, clock.now());
    }
    if (c.position) {
      engine().safe_close(false);
      ASSERT_TRUE(engine().api()->positions(venue.symbol).empty());
    }
  }
}

TEST_P(ScalpTest, ASecondCandidateAddsALayerToTheSameTrade) {
  config->update([](fd::Config& c) {
    c.pure_ai_multi_position_enabled = true;
    c.pure_ai_max_positions = 2;
  });
  arm(true);
  walk(scalp.pause);
  walk(scalp.release);
  ExchangeState st = engine().status();
  ASSERT_EQ(st.mode, mode::POSITION_OPEN) << st.message;
  ASSERT_TRUE(st.scalp_trigger.is_object());  // the deeper candidate still waits
  const Json first = engine().lifecycle()->active();
  const double first_quantity = fd::finite_or(first["filled_quantity"], 0);
  ASSERT_GT(first_quantity, 0);

  walk(scalp.pause2);
  walk(scalp.release2);
  st = engine().status();
  EXPECT_TRUE(st.scalp_trigger.is_null()) << st.message;  // both entries made
  EXPECT_EQ(market_entries(), 2u);
  ASSERT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  EXPECT_TRUE(protected_now());
  const Json active = engine().lifecycle()->active();
  EXPECT_EQ(active["trade_id"], first["trade_id"]);
  EXPECT_NEAR(fd::finite_or(active["filled_quantity"], 0), 2 * first_quantity, 1e-9) << active.dump();
  std::vector<Json> entered;
  for (const Json& r : newest_records(engine().account_log() / "orders", 100)) {
    if (r["event"] == "scalp_confirmation_entered") entered.push_back(r["trade_id"]);
  }
  EXPECT_EQ(entered, (std::vector<Json>{first["trade_id"], first["trade_id"]}));
}

TEST_P(ScalpTest, AnalysisOnlyShowsTheZonesAndArmsNothing) {
  config->update([](fd::Config& c) { c.analysis_only = true; });
  scalp_answers(watch_answer());
  engine().enable();
  pass();
  wait_for_workers();
  const ExchangeState st = engine().status();
  EXPECT_EQ(st.mode, mode::ANALYSIS_ONLY);
  EXPECT_THAT(st.message, HasSubstr("只看分析："));
  EXPECT_THAT(st.message, HasSubstr("不会监测触发或下单"));
  EXPECT_TRUE(st.scalp_trigger.is_null());
  walk(scalp.pause);
  walk(scalp.release);
  EXPECT_EQ(market_entries(), 0u);
  EXPECT_TRUE(engine().api()->positions(venue.symbol).empty());
}


TEST_P(CycleTest, EachAnalysisAddsItsZonesToTheDayMemoryAndMissingFlowReadsThemBack) {
  const char* low = venue.exchange == "binance" ? "2980" : "49800";
  const char* high = venue.exchange == "binance" ? "2984" : "49840";
  Json ai1 = Json::parse(ai1_answer());
  ai1["intraday_key_notes"] = Json::array({Json{{"kind", "liquidity"},
                                                {"timeframe", "m5"},
                                                {"zone_low", low},
                                                {"zone_high", high},
                                                {"side", "buy"},
                                                {"reason", "早盘扫单后的承接区"}}});
  ai1_override = ai1;
  answers(R"({"action":"NO_TRADE","reason":"等待","wait_minutes":5})");
  engine().enable();
  pass();
  wait_for_workers();
  // The day file holds the AI1 zone.
  const fs::path folder = engine().account_log() / "intraday_focus";
  ASSERT_TRUE(fs::is_directory(folder));
  std::string stored;
  for (const auto& f : fs::directory_iterator(folder)) stored += fd::read_file_bytes(f.path());
  EXPECT_THAT(stored, HasSubstr("早盘扫单后的承接区"));

  // The next cycle: a venue without order flow on the required frames
  // (OKX candles carry none here) hands AI1 the stored zones as history.
  engine().update_state([](ExchangeState& x) { x.next_analysis_at = 0; });
  pass();
  wait_for_workers();
  const auto records = newest_records(engine().account_log() / "ai1", 1);
  ASSERT_EQ(records.size(), 1u);
  const Json& fallback = records[0]["input"]["intraday_focus_fallback"];
  const bool flow_missing = !flow_issue(records[0]["input"]["exchange_market"], "short").empty();
  EXPECT_EQ(flow_missing, venue.exchange == "okx");
  EXPECT_EQ(flow_missing, !fallback.is_null()) << fallback.dump();
  if (flow_missing) {
    EXPECT_THAT(fallback.dump(), HasSubstr("早盘扫单后的承接区"));
  }
}


TEST_P(CycleTest, AnExperienceResetForgetsTheAiMemoryAndSavesItButNotTheTrade) {
  ai1_override = Json::parse(ai1_answer());
  ai1_override["intraday_key_notes"] = Json::array({Json{{"kind", "liquidity"},
                                                         {"timeframe", "m5"},
                                                         {"zone_low", venue.exchange == "binance" ? "2980" : "49800"},
                                                         {"zone_high", venue.exchange == "binance" ? "2984" : "49840"},
                                                         {"side", "buy"},
                                                         {"reason", "回踩承接区"}}});
  answers(R"({"action":"NO_TRADE","reason":"等待","wait_minutes":5})");
  engine().enable();
  pass();
  wait_for_workers();
  engine().update_state([](ExchangeState& x) { x.next_analysis_at = 0; });
  pass();  // the second cycle reads the stored zones back where flow is missing
  wait_for_workers();
  const double now = clock.now();
  write_exchange_record(engine().account_log(), "orders", account_id, venue.symbol,
                        Json{{"event", "entry_filled"}, {"filled_timestamp", now - 100}}, now - 100);
  ASSERT_EQ(engine()._reconcile_entry_times().size(), 1u);
  engine().disable();
  engine().update_state([&](ExchangeState& x) {
    x.last_plan = plan_json();
    x.last_ai = Json{{"ai1", {{"summary", "旧结论"}}}};
    x.last_ai_times = Json{{"ai1", "2026-03-10T12:00:00"}};
    x.price_alert = ExchangePriceAlert{1, "ABOVE", "", now + 600};
    x.scalp_trigger = Json{{"armed_at", now}};
    x.next_analysis_at = now + 600;
    x.mode = mode::WAITING;
    x.position_opened_at = now - 50;
    x.last_result_message = "上一笔结果";
  });
  // The fallback of the last cycle reaches the AI3 evidence until the reset.
  auto ai3_evidence = [&] {
    engine()._run_review(Json::object());
    const auto requests = ai.requests();
    for (auto r = requests.rbegin(); r != requests.rend(); ++r) {
      if (r->system_prompt.find(EXCHANGE_AI3_ROLE_MARKER) == std::string::npos) continue;
      for (const auto& m : r->body["messages"]) {
        if (m["role"] == "user") return fd::parse_json(m["content"].get<std::string>());
      }
    }
    ADD_FAILURE() << "no AI3 request";
    return Json();
  };
  const bool flow_missing = venue.exchange == "okx";  // OKX candles carry no order flow here
  EXPECT_EQ(ai3_evidence().contains("intraday_focus_fallback"), flow_missing);

  engine().clear_experience_memory();
  const ExchangeState st = engine().status();
  EXPECT_TRUE(st.last_plan.is_null());
  EXPECT_EQ(st.last_ai, Json::object());
  EXPECT_EQ(st.last_ai_times, Json::object());
  EXPECT_FALSE(st.pending);
  EXPECT_FALSE(st.price_alert);
  EXPECT_TRUE(st.scalp_trigger.is_null());
  EXPECT_EQ(st.next_analysis_at, 0.0);
  EXPECT_EQ(st.mode, mode::IDLE);
  EXPECT_EQ(st.message, "AI经验已重置，等待从当前市场重新分析");
  EXPECT_TRUE(engine().entry_times().empty());
  EXPECT_FALSE(ai3_evidence().contains("intraday_focus_fallback"));
  // What is not AI memory stays.
  EXPECT_FALSE(st.enabled);
  EXPECT_EQ(st.position_opened_at, now - 50);
  EXPECT_EQ(st.last_result_message, "上一笔结果");
  // Saved: a restart finds the blank memory, never the old one.
  const Json saved = fd::read_json_file(engine().runtime_path());
  EXPECT_TRUE(saved["last_plan"].is_null());
  EXPECT_EQ(saved["entry_times"], Json::array());
  EXPECT_EQ(saved["message"], "AI经验已重置，等待从当前市场重新分析");
  EXPECT_FALSE(saved["last_ai"].contains("ai1"));
  rebuild();
  EXPECT_TRUE(engine().status().last_plan.is_null());
  EXPECT_FALSE(engine().status().last_ai.contains("ai1"));  // the review above stored its own AI3
}

TEST_P(EngineTest, RetryAnalysisNowMakesAnAnalysisDueAndChangesNothingElse) {
  struct Case {
    bool enabled;
    std::string mode_after;
  };
  for (const Case& c : {Case{false, mode::WAITING}, Case{true, mode::ANALYZING}}) {
    SCOPED_TRACE(c.enabled);
    if (c.enabled) engine().enable();
    const double now = clock.now();
    engine().update_state([&](ExchangeState& x) {
      x.mode = mode::WAITING;
      x.message = "等待下一轮";
      x.next_analysis_at = now + 600;
      x.last_plan = plan_json();
      x.price_alert = ExchangePriceAlert{1, "ABOVE", "", now + 600};
    });
    const ExchangeState before = engine().status();
    // From a worker, as the assistant runs its repairs.
    std::thread worker([&] { engine().retry_analysis_now(); });
    worker.join();
    const ExchangeState st = engine().status();
    EXPECT_EQ(st.next_analysis_at, 0.0);
    EXPECT_EQ(st.mode, c.mode_after);
    EXPECT_EQ(st.enabled, before.enabled);
    EXPECT_EQ(st.message, before.message);
    EXPECT_EQ(st.last_plan, before.last_plan);
    EXPECT_TRUE(st.price_alert);
    const Json saved = fd::read_json_file(engine().runtime_path());
    EXPECT_EQ(saved["next_analysis_at"], 0.0);
    EXPECT_EQ(saved["mode"], c.mode_after);
  }
}

TEST_P(ScalpTest, AConfirmationWhereAFreshLossNeverWentOurWayIsBlocked) {
  // A long scalp filled 15 minutes ago (outside the entry pacing) at the first
  // zone and was just stopped out without any favourable move.
  const double failed_at = std::stod(scalp.release[1]);
  rules::LifecycleBegin b;
  b.venue = venue.exchange;
  b.symbol = venue.symbol;
  b.profile = "scalp";
  b.decision_price = failed_at;
  b.planned_side = "LONG";
  b.entry_type = "MARKET";
  b.requested_entry = failed_at;
  b.stop_loss = std::stod(scalp.stop);
  b.take_profit = std::stod(scalp.take_profit);
  engine().lifecycle()->begin(b);
  rules::LifecycleFill fill;
  fill.side = "LONG";
  fill.fill_price = failed_at;
  fill.quantity = 0.01;
  fill.filled_at = clock.now() - 900;
  engine().lifecycle()->filled(fill);
  rules::LifecycleClose close;
  close.reason = "exchange_protective_or_manual_exit";
  close.exit_price = std::stod(scalp.stop);
  close.realized_pnl = -1.5;
  engine().lifecycle()->close(close);

  arm();
  pause_in_zone(scalp.pause);
  walk(scalp.release);
  const ExchangeState st = engine().status();
  EXPECT_EQ(st.mode, mode::ANALYZING) << st.message;
  EXPECT_THAT(st.message, HasSubstr("近期零有利波动亏损"));
  EXPECT_TRUE(st.scalp_trigger.is_null());
  EXPECT_NEAR(st.next_analysis_at, clock.now() + 30, 4);
  EXPECT_TRUE(has_event("scalp_repeated_failed_location_blocked"));
  EXPECT_EQ(market_entries(), 0u);
  EXPECT_TRUE(engine().api()->positions(venue.symbol).empty());
}

}  // namespace
}  // namespace qv::exchange

// ---------------------------------------------------------------- what is ours

namespace qv::exchange {
namespace {

// The position, the orders and the records as the venue and the files show
// them, for the cases where what is ours is decided.
class OwnershipTest : public CycleTest {
 protected:
  std::string position_text() const {
    return binance ? binance->position_amount(venue.symbol) : okx->position_size(venue.symbol);
  }
  fd::Decimal position_size() const { return fd::Decimal::from_string(position_text()).abs(); }
  // Our protection at the venue: Binance's stop (an algo order) and target, the
  // OKX algo order carrying both.
  std::vector<Json> own_protection() {
    std::vector<Json> out;
    for (const Json& row : own_open_orders()) {
      const bool algo = fd::is_json_true(fd::field(row, "_algo"));
      const bool target = fd::to_text(fd::field(row, "type")) == "LIMIT" && is_reduce_only(row);
      if (algo || target) out.push_back(row);
    }
    return out;
  }
  // Our stop and target both cover `size`, and no more.
  void expect_protection_of(const fd::Decimal& size) {
    const std::vector<Json> rows = own_protection();
    if (binance) {
      ASSERT_EQ(rows.size(), 2u) << Json(rows).dump();
      for (const Json& row : rows) {
        const bool stop = fd::is_json_true(fd::field(row, "_algo"));
        EXPECT_FALSE(fd::is_json_true(fd::field(row, "closePosition"))) << row.dump();
        const Json& qty = stop ? row["quantity"] : row["origQty"];
        EXPECT_EQ(fd::Decimal::from_string(fd::to_text(qty)), size) << row.dump();
      }
    } else {
      ASSERT_FALSE(rows.empty());
      fd::Decimal covered(0);
      for (const Json& row : rows) covered = covered + fd::Decimal::from_string(fd::to_text(row["sz"]));
      EXPECT_EQ(covered, size) << Json(rows).dump();
    }
  }
  void passes(int n) {
    for (int i = 0; i < n; ++i) {
      pass();
      wait_for_workers();
    }
  }
  // Every closed lifecycle file of the scope, parsed.
  std::vector<Json> closed_records() const {
    std::vector<Json> out;
    const fs::path folder = engine_ ? engine_->account_log() / "lifecycle" : fs::path();
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(folder, ec)) {
      if (f.path().extension() == ".json") out.push_back(fd::read_json_file(f.path()));
    }
    return out;
  }
  // The client ids of our entries that went out, as the venue saw the requests.
  std::vector<std::string> sent_entry_ids() const {
    std::vector<std::string> ids;
    if (binance) {
      for (const auto& r : binance->requests("/fapi/v1/order", "POST")) {
        const std::string id = r.field("newClientOrderId");
        if (id.rfind("qv", 0) == 0 && r.field("reduceOnly") != "true") ids.push_back(id);
      }
    } else {
      for (const auto& r : okx->requests("/api/v5/trade/order", "POST")) {
        const Json body = fd::parse_json(r.body);
        const std::string id = fd::to_text(fd::field(body, "clOrdId"));
        if (id.rfind("qv", 0) == 0 && !fd::is_json_true(fd::field(body, "reduceOnly"))) ids.push_back(id);
      }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }
  bool entry_filled_at_venue(const std::string& client_id) {
    const Json found = engine().api()->find_order(venue.symbol, client_id);
    const std::string status = fd::to_text(fd::field(found, binance ? "status" : "state"));
    return status == "FILLED" || status == "filled";
  }
  // A kill after a pass: the engine is gone and the files hold what a kill
  // between the venue's answer and the next save leaves.
  void kill(const std::string& runtime_before) {
    const fs::path runtime = engine().runtime_path();
    engine_.reset();
    qv::testing::write_text(runtime, runtime_before);
  }
  // Before the answer of the entry was noted: the record holds its client id only.
  void forget_the_entry_answer() {
    const fs::path active = scope_data() / "active_trade_lifecycle.json";
    Json record = fd::read_json_file(active);
    record.erase("submitted_at");
    record.erase("submission_result");
    if (record.contains("own_orders")) {
      for (Json& o : record["own_orders"]) {
        o["order_id"] = "";
        o["status"] = nullptr;
        o["executed"] = nullptr;
      }
    }
    fd::write_json_atomic(active, record);
  }
  std::string runtime_text() { return fd::read_file_bytes(engine().runtime_path()); }
  // A kill before the record learnt the entry's answer; the venue answers again.
  void kill_before_the_entry_answer(const std::string& runtime_before) {
    kill(runtime_before);
    forget_the_entry_answer();
    if (binance) binance->clear_faults(order_path());
    if (okx) okx->clear_faults(order_path());
  }
  // Our part is gone and the user's stays: nothing of ours left open, the
  // engine waits beside the user's position, one closed record of ours.
  Json expect_only_the_users_position_left(const fd::Decimal& user) {
    EXPECT_EQ(position_size(), user) << engine().status().message;
    EXPECT_TRUE(own_open_orders().empty()) << own_open_orders().dump();
    EXPECT_EQ(engine().status().mode, mode::EXTERNAL_POSITION_WAIT) << engine().status().message;
    EXPECT_FALSE(has_event("missing_protection_emergency_close"));
    const std::vector<Json> closed = closed_records();
    EXPECT_EQ(closed.size(), 1u);
    if (closed.size() != 1u) return Json::object();
    EXPECT_EQ(closed[0]["close_reason"], "exchange_protective_or_manual_exit");
    return closed[0];
  }
  // The user's market order by hand.
  void hand_market(const char* side, const fd::Decimal& size) {
    Json params;
    if (binance) {
      params = {{"symbol", venue.symbol}, {"side", side}, {"type", "MARKET"}, {"quantity", size.to_string()}};
    } else {
      params = {{"instId", venue.symbol}, {"tdMode", "cross"}, {"side", std::string(side) == "SELL" ? "sell" : "buy"},
                {"ordType", "market"}, {"sz", size.to_string()}};
    }
    engine().api()->place(params);
  }
  void stop_listed_late(int reads);
  // A price through our target, and one through our stop.
  const char* past_target() const { return binance ? "3101" : "52001"; }
  const char* past_stop() const { return binance ? "2940" : "48900"; }
};

INSTANTIATE_TEST_SUITE_P(Venues, OwnershipTest, ::testing::Values(kBinance, kOkx),
                         [](const auto& info) { return info.param.exchange; });

// Our limit entry rests; the user opens a position by hand. The position is
// the user's: our entry is cancelled (it would merge into it), nothing else is
// touched, and the message says why.
TEST_P(OwnershipTest, AUserPositionBesideOurRestingEntryIsLeftAloneAndOurEntryCancelled) {
  place_limit_entry();
  place_manual_position();
  const std::string before = position_text();
  passes(40);
  EXPECT_EQ(position_text(), before);
  EXPECT_TRUE(own_open_orders().empty()) << own_open_orders().dump();
  const ExchangeState st = engine().status();
  EXPECT_EQ(st.mode, mode::EXTERNAL_POSITION_WAIT) << st.message;
  EXPECT_THAT(st.message, HasSubstr("检测到非本软件开立的同品种持仓，已撤销本软件未成交的入场挂单"));
  EXPECT_THAT(st.message, HasSubstr("不会平仓、修改保护或叠加仓位"));
  EXPECT_FALSE(st.pending);
  EXPECT_FALSE(st.position_opened_at);
  EXPECT_EQ(market_entries(), 1u);  // the user's own
  EXPECT_FALSE(has_event("missing_protection_emergency_close"));
  EXPECT_THAT(closed_reasons(), ::testing::Contains(std::string("pending_canceled_for_user_position")));
}

// One-way mode: our long entry rests and the user sells by hand. Our entry
// would fill against the user's short and close it at our price: it is taken
// back, and a fall through its price leaves the user's short as it was.
TEST_P(OwnershipTest, AUsersShortBesideOurRestingLongEntryIsNeverReducedByIt) {
  place_limit_entry();
  if (binance) {
    engine().api()->place({{"symbol", venue.symbol}, {"side", "SELL"}, {"type", "MARKET"},
                           {"quantity", venue.quantity}, {"newClientOrderId", "user-short"}});
  } else {
    engine().api()->place({{"instId", venue.symbol}, {"tdMode", "cross"}, {"side", "sell"},
                           {"ordType", "market"}, {"sz", venue.quantity}, {"clOrdId", "usershort"}});
  }
  const std::string before = position_text();
  ASSERT_EQ(before.rfind('-', 0), 0u) << before;
  passes(3);
  EXPECT_TRUE(own_open_orders().empty()) << own_open_orders().dump();
  set_price(prices.fill);
  passes(3);
  EXPECT_EQ(position_text(), before);
  const ExchangeState st = engine().status();
  EXPECT_EQ(st.mode, mode::EXTERNAL_POSITION_WAIT) << st.message;
  EXPECT_THAT(st.message, HasSubstr("已撤销本软件未成交的入场挂单"));
  EXPECT_FALSE(st.pending);
}

// The user adds to our open trade by hand: our stop and target stay at our
// quantity, and when our target fills the user's part stays open, untouched.
TEST_P(OwnershipTest, AQuantityTheUserAddsToOurTradeIsNeverClosedOrCovered) {
  place_limit_entry();
  set_price(prices.fill);
  passes(2);
  ASSERT_TRUE(engine().status().position_opened_at) << engine().status().message;
  const fd::Decimal ours = position_size();
  ASSERT_FALSE(ours.is_zero());
  place_market_long("useradd1");
  const fd::Decimal user = position_size() - ours;
  ASSERT_FALSE(user.is_zero());
  passes(10);
  EXPECT_EQ(position_size(), ours + user);
  expect_protection_of(ours);
  EXPECT_THAT(engine().status().message, HasSubstr("不属于本软件"));

  set_price(past_target());  // our target fills our part only
  passes(10);
  const Json closed = expect_only_the_users_position_left(user);
  EXPECT_GT(fd::finite_or(closed["realized_pnl"], 0.0), 0.0) << closed.dump();
}

// Our stop fires beside the user's manual position while the program is
// down (through the order the venue makes of it): the restart finds our part
// gone by our fills, cancels what is left of our protection and leaves the
// user's position alone, unprotected by us.
TEST_P(OwnershipTest, OurStopFiredBesideTheUsersPositionWhileDownEndsOurTradeOnly) {
  place_limit_entry();
  set_price(prices.fill);
  passes(2);
  ASSERT_TRUE(engine().status().position_opened_at) << engine().status().message;
  const fd::Decimal ours = position_size();
  place_manual_position();
  const fd::Decimal user = position_size() - ours;
  ASSERT_FALSE(user.is_zero());
  passes(3);
  expect_protection_of(ours);
  kill(runtime_text());
  set_price(past_stop());
  ASSERT_EQ(position_size(), user);
  rebuild();
  passes(40);
  const Json closed = expect_only_the_users_position_left(user);
  EXPECT_LT(fd::finite_or(closed["realized_pnl"], 0.0), 0.0) << closed.dump();
}

// A kill after our market entry filled and before its answer was written:
// the restart looks the entry up by its client id, protects the position
// within the protection grace and manages it as ours.
TEST_P(OwnershipTest, AKillBetweenOurFillAndItsRecordIsSettledAtRestartAndProtected) {
  answers(market_plan().dump());
  engine().enable();
  const std::string runtime_before = runtime_text();
  lose_the_entry_answer();
  pass();
  wait_for_workers();
  ASSERT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  kill_before_the_entry_answer(runtime_before);

  rebuild();
  const double restarted = clock.now();
  for (int i = 0; i < 8 && own_protection().empty(); ++i) pass();
  EXPECT_LE(clock.now() - restarted, 15.0 + 3.5);
  expect_protection_of(position_size());
  passes(5);
  const ExchangeState st = engine().status();
  EXPECT_NE(st.mode, mode::EXTERNAL_POSITION_WAIT) << st.message;
  EXPECT_TRUE(st.position_opened_at) << st.message;
  EXPECT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  EXPECT_EQ(market_entries(), 1u);
  EXPECT_FALSE(fd::field(engine().lifecycle()->active(), "filled_timestamp").is_null());
}

// The user closes half of our protected trade by hand: our stop and target
// follow ours down at once; the user then buys the half back for themself:
// ours stays the half, and our target, filled, closes ours only.
TEST_P(OwnershipTest, AHandPartialCloseShrinksOursForGoodAndItsProtectionWithIt) {
  if (okx) {
    config->update([](fd::Config& c) {  // more than one lot, so half of it can be closed
      c.pure_ai_sizing_mode = "fixed";
      c.pure_ai_fixed_volume = 0.04;
    });
  }
  place_limit_entry();
  set_price(prices.fill);
  passes(2);
  ASSERT_TRUE(engine().status().position_opened_at) << engine().status().message;
  const fd::Decimal ours = position_size();
  const fd::Decimal step = fd::Decimal::from_string(binance ? "0.001" : "0.01");
  const fd::Decimal half = (ours / fd::Decimal(2)).snap_to_step(step, fd::Rounding::Floor);
  ASSERT_FALSE(half.is_zero()) << ours.to_string();
  passes(2);
  expect_protection_of(ours);
  hand_market("SELL", half);
  passes(4);
  EXPECT_EQ(position_size(), ours - half);
  expect_protection_of(ours - half);
  hand_market("BUY", half);
  passes(6);
  EXPECT_EQ(position_size(), ours);
  expect_protection_of(ours - half);
  set_price(past_target());  // our target fills our part only
  passes(10);
  expect_only_the_users_position_left(half);
}

// Our stop fires beside the user's position while the account's fill history
// lists that fill a few reads late: nothing of the position is called ours
// meanwhile, no protection of ours goes onto it, and the user's quantity stays.
void OwnershipTest::stop_listed_late(int reads) {
  place_limit_entry();
  set_price(prices.fill);
  passes(2);
  ASSERT_TRUE(engine().status().position_opened_at) << engine().status().message;
  const fd::Decimal ours = position_size();
  place_manual_position();
  const fd::Decimal user = position_size() - ours;
  ASSERT_FALSE(user.is_zero());
  passes(3);
  expect_protection_of(ours);
  if (binance) binance->lag_fill_history(reads);
  if (okx) okx->lag_fill_history(reads);
  set_price(past_stop());
  ASSERT_EQ(position_size(), user);
  for (int i = 0; i < 45; ++i) {
    passes(1);
    ASSERT_EQ(position_size(), user) << "pass " << i;
  }
  expect_only_the_users_position_left(user);
}
TEST_P(OwnershipTest, AFiredStopListedTwoReadsLateLeavesTheUsersQuantity) { stop_listed_late(2); }
TEST_P(OwnershipTest, AFiredStopListedThirtyReadsLateLeavesTheUsersQuantity) { stop_listed_late(30); }

// Our protected trade; the user sells as much by hand and buys as much again
// for themself at another price, while the account's fill history lists
// neither for a few reads. The position shows the amount it showed, at
// another entry: it is the user's, and our target, reached, never sells it.
TEST_P(OwnershipTest, TheUsersCloseAndRebuyOfAsMuchIsNeverTakenForOurs) {
  place_limit_entry();
  set_price(prices.fill);
  passes(2);
  const fd::Decimal ours = position_size();
  ASSERT_FALSE(ours.is_zero());
  passes(2);
  expect_protection_of(ours);
  if (binance) binance->lag_fill_history(8);
  if (okx) okx->lag_fill_history(8);
  hand_market("SELL", ours);
  set_price(prices.entry);
  hand_market("BUY", ours);
  const std::string user = position_text();
  for (int i = 0; i < 12; ++i) {
    passes(1);
    ASSERT_EQ(position_text(), user) << "pass " << i;
  }
  set_price(past_target());
  passes(4);
  EXPECT_EQ(position_text(), user);
}

// The user cancels our protection; ours is put back (on OKX an algo order of
// our own), and when it fires the trade ends at once: its fill is ours, and
// the engine never waits on the venue for it.
TEST_P(OwnershipTest, OurReplacedProtectionFiringEndsTheTrade) {
  place_limit_entry();
  set_price(prices.fill);
  passes(2);
  const fd::Decimal ours = position_size();
  ASSERT_FALSE(ours.is_zero());
  passes(2);
  expect_protection_of(ours);
  cancel_open_orders();  // by hand, in the venue's app
  passes(8);
  expect_protection_of(ours);
  set_price(past_stop());
  passes(4);
  EXPECT_TRUE(fd::Decimal::from_string(position_text()).is_zero()) << position_text();
  EXPECT_EQ(closed_records().size(), 1u);
  EXPECT_NE(engine().status().mode, mode::ENTRY_SYNC) << engine().status().message;
  EXPECT_FALSE(engine().status().position_opened_at);
}

// Our protected trade's record is lost while the program is down (deleted,
// emptied or damaged) and the user holds a position beside ours: the restart
// rebuilds the record from the venue's order history by our tag, our part is
// protected and recorded again, the user's is never claimed, and the rebuild
// is logged and shown.
TEST_P(OwnershipTest, ALostTradeRecordIsRebuiltFromTheVenueByOurTag) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lose;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
      {"emptied", [](const fs::path& p) { qv::testing::write_text(p, ""); }},
      {"damaged", [](const fs::path& p) { qv::testing::write_text(p, "{\"trade_id\": \"x\", \"own_orders\": [{"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    place_limit_entry();
    set_price(prices.fill);
    passes(2);
    const fd::Decimal ours = position_size();
    ASSERT_FALSE(ours.is_zero());
    expect_protection_of(ours);
    place_manual_position();
    const fd::Decimal user = position_size() - ours;
    passes(2);
    const fs::path active = scope_data() / "active_trade_lifecycle.json";
    ASSERT_TRUE(fs::exists(active));
    engine_.reset();  // killed
    c.lose(active);
    rebuild();
    passes(6);
    EXPECT_EQ(position_size(), ours + user);
    expect_protection_of(ours);
    const ExchangeState st = engine().status();
    EXPECT_NE(st.mode, mode::EXTERNAL_POSITION_WAIT) << st.message;
    const Json record = engine().lifecycle()->active();
    EXPECT_THAT(fd::to_text(fd::field(record, "rebuilt_from_venue")), HasSubstr("已按本机标识从交易所订单历史重建"))
        << record.dump();
    EXPECT_TRUE(has_event("record_rebuilt_from_venue"));
    // A clean venue and engine for the next case.
    flatten();
    fresh_engine("short");
  }
}

// A trade of ours that ended on record, beside the user's position, is never
// claimed again at a later restart: not when it ended in the running engine,
// nor when it was itself rebuilt from the venue before it ended. Each restart
// would otherwise add a closed record of it and call part of the user's
// position ours.
TEST_P(OwnershipTest, ATradeClosedOnRecordIsNotRebuiltAtALaterRestart) {
  enum class Before { nothing, rebuild, hand_close };
  struct Case {
    const char* name;
    Before before;
  };
  const std::vector<Case> cases = {
      {"closed in the running engine", Before::nothing},
      {"closed after a rebuild", Before::rebuild},
      {"the user closed part of ours by hand, then bought for themself", Before::hand_close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (okx) {
      config->update([](fd::Config& c) {  // more than one lot, so part of it can be closed
        c.pure_ai_sizing_mode = "fixed";
        c.pure_ai_fixed_volume = 0.04;
      });
    }
    place_limit_entry();
    set_price(prices.fill);
    passes(2);
    const fd::Decimal ours = position_size();
    ASSERT_FALSE(ours.is_zero());
    if (c.before == Before::hand_close) {
      const fd::Decimal step = fd::Decimal::from_string(binance ? "0.001" : "0.01");
      const fd::Decimal part = (ours * fd::Decimal::from_string("0.7")).snap_to_step(step, fd::Rounding::Floor);
      ASSERT_FALSE(part.is_zero()) << ours.to_string();
      hand_market("SELL", part);
      passes(3);
    }
    place_manual_position();
    passes(3);
    if (c.before == Before::rebuild) {
      engine_.reset();  // killed, and the record lost
      fs::remove(scope_data() / "active_trade_lifecycle.json");
      rebuild();
      passes(4);
      ASSERT_TRUE(has_event("record_rebuilt_from_venue"));
    }
    set_price(past_stop());
    passes(4);
    const std::string user = position_text();
    ASSERT_EQ(closed_records().size(), 1u);
    for (int restart = 0; restart < 2; ++restart) {
      engine_.reset();
      rebuild();
      passes(4);
      EXPECT_EQ(closed_records().size(), 1u) << "restart " << restart;
      EXPECT_EQ(position_text(), user) << "restart " << restart;
      EXPECT_TRUE(own_open_orders().empty()) << own_open_orders().dump();
      EXPECT_FALSE(qv::rules::holds_own_orders(engine().lifecycle()->active()))
          << engine().lifecycle()->active().dump();
    }
    flatten();
    fresh_engine("short");
  }
}

// Our target filled while the program was down and the record is gone: the
// stop of ours left on the flat book is taken back at restart, so a position
// the user opens later is never sold by it.
TEST_P(OwnershipTest, OurLeftoverStopIsTakenBackWhenTheRecordIsLost) {
  place_limit_entry();
  set_price(prices.fill);
  passes(2);
  ASSERT_FALSE(own_protection().empty());
  engine_.reset();  // killed
  set_price(past_target());
  ASSERT_TRUE(fd::Decimal::from_string(position_text()).is_zero());
  fs::remove(scope_data() / "active_trade_lifecycle.json");
  rebuild();
  passes(3);
  EXPECT_TRUE(own_open_orders().empty()) << own_open_orders().dump();
  // On OKX the target and stop were one order, gone with the fill.
  if (binance) {
    EXPECT_TRUE(has_event("record_lost_orders_taken_back"));
  }
  place_manual_position();
  const std::string user = position_text();
  set_price(prices.fill);
  set_price(past_stop());
  passes(3);
  EXPECT_EQ(position_text(), user);
}

// Our target filled while the program was down: at restart the stop of ours
// left on the flat book is cancelled and the trade closed, and a position the
// user opens later is never touched by it.
TEST_P(OwnershipTest, OurLeftoverOrderOnAFlatBookIsCancelledAtRestart) {
  place_limit_entry();
  const std::string runtime_before = runtime_text();  // the kill comes before the position time is saved
  set_price(prices.fill);
  passes(2);
  ASSERT_FALSE(own_protection().empty());
  kill(runtime_before);
  set_price(past_target());
  ASSERT_TRUE(fd::Decimal::from_string(position_text()).is_zero());
  rebuild();
  passes(5);
  EXPECT_TRUE(own_open_orders().empty()) << own_open_orders().dump();
  EXPECT_EQ(closed_records().size(), 1u);
  EXPECT_NE(engine().status().mode, mode::EXTERNAL_ORDER_WAIT) << engine().status().message;

  set_price(past_stop());
  place_manual_position();
  const std::string user = position_text();
  passes(40);
  EXPECT_EQ(position_text(), user);
  EXPECT_EQ(engine().status().mode, mode::EXTERNAL_POSITION_WAIT) << engine().status().message;
}

// Kills at three points of three trades: every entry of ours that filled at
// the venue ends in exactly one closed record carrying its fills, its result
// and its fees.
TEST_P(OwnershipTest, AfterKillsEveryFilledEntryOfOursHasOneClosedRecord) {
  // Trade 1: a limit entry fills; the kill comes before the position time is
  // saved; the target fills while the program is down.
  place_limit_entry();
  std::string runtime_before = runtime_text();
  set_price(prices.fill);
  passes(2);
  kill(runtime_before);
  set_price(past_target());
  rebuild();
  passes(3);
  set_price(venue.price);

  // Trade 2: a market entry whose answer is lost; the kill comes before the
  // record learnt its answer; after the restart the stop closes it.
  clock.advance(900);
  answers(market_plan().dump());
  engine().update_state([](ExchangeState& x) { x.next_analysis_at = 0; });
  runtime_before = runtime_text();
  lose_the_entry_answer();
  pass();
  wait_for_workers();
  ASSERT_EQ(engine().api()->positions(venue.symbol).size(), 1u);
  kill_before_the_entry_answer(runtime_before);
  rebuild();
  passes(4);
  set_price(past_stop());
  passes(3);
  set_price(venue.price);

  // Trade 3: the venue refuses our protection; the emergency close ends it.
  clock.advance(900);
  engine().update_state([](ExchangeState& x) { x.next_analysis_at = 0; });
  refuse_protection();
  passes(10);

  const std::vector<std::string> sent = sent_entry_ids();
  std::vector<Json> records = closed_records();
  std::size_t filled = 0;
  for (const std::string& id : sent) {
    if (!entry_filled_at_venue(id)) continue;
    ++filled;
    std::vector<Json> holding;
    for (const Json& r : records) {
      if (r.dump().find(id) != std::string::npos) holding.push_back(r);
    }
    ASSERT_EQ(holding.size(), 1u) << id;
    const Json& r = holding[0];
    EXPECT_FALSE(r["realized_pnl"].is_null()) << r.dump();
    EXPECT_FALSE(r["fees"].is_null()) << r.dump();
    EXPECT_GT(fd::finite_or(r["fees"], 0.0), 0.0) << r.dump();  // a cost, on both venues
    EXPECT_FALSE(fd::field(r, "filled_timestamp").is_null()) << r.dump();
    EXPECT_TRUE(fd::field(fd::field(r, "broker_close_details"), "fills").is_array()) << r.dump();
  }
  EXPECT_EQ(filled, 3u) << ::testing::PrintToString(sent);
}

// The venue keeps refusing our stop for a whole day: two round trips, each
// recorded, then new entries wait until the user switches trading off and on.
TEST_P(OwnershipTest, ProtectionRefusedAllDayStopsAfterTwoRoundTripsUntilTheUserActs) {
  refuse_protection();
  answers(market_plan().dump());
  engine().enable();
  const double start = clock.now();
  while (clock.now() - start < 24 * 3600) {
    pass();
    wait_for_workers();
    clock.advance(56.5);
  }
  EXPECT_EQ(market_entries(), 2u);
  ExchangeState st = engine().status();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.mode, mode::SAFETY_WAIT) << st.message;
  EXPECT_THAT(st.message, HasSubstr("停止新开仓"));
  const std::vector<Json> closed = closed_records();
  ASSERT_EQ(closed.size(), 2u);
  for (const Json& r : closed) {
    EXPECT_EQ(r["close_reason"], "protection_failed_emergency_close");
    EXPECT_FALSE(r["realized_pnl"].is_null()) << r.dump();
    EXPECT_FALSE(r["fees"].is_null()) << r.dump();
  }
  const auto events = order_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "entry_filled"), 2);
  // Held across a restart.
  rebuild();
  passes(3);
  EXPECT_EQ(market_entries(), 2u);

  // The user acts: trading resumes.
  engine().disable();
  engine().enable();
  for (int i = 0; i < 10 && market_entries() < 3; ++i) passes(1);
  EXPECT_EQ(market_entries(), 3u) << engine().status().message;
}

class OwnScalpTest : public ScalpTest {};
INSTANTIATE_TEST_SUITE_P(Venues, OwnScalpTest, ::testing::Values(kBinance, kOkx),
                         [](const auto& info) { return info.param.exchange; });

// A scalp market entry whose answer and lookup were lost, on a venue whose
// position list lags the fill for 40 reads: the position is ours and protected
// once it shows, and no second entry goes out.
TEST_P(OwnScalpTest, ALostEntryAnswerWithALaggingPositionListIsOursAndProtected) {
  arm();
  pause_in_zone(scalp.pause);
  set_price(scalp.release[0]);
  pass();
  ASSERT_EQ(engine().status().mode, mode::SCALP_CONFIRMATION_WAIT) << engine().status().message;
  lose_the_entry_answer(true, true);
  if (binance) binance->lag_position_listing(40);
  if (okx) okx->lag_position_listing(40);
  set_price(scalp.release[1]);
  for (int i = 0; i < 80; ++i) {
    pass();
    wait_for_workers();
  }
  const Json positions = engine().api()->positions(venue.symbol);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(market_entries(), 1u);
  const ExchangeState st = engine().status();
  EXPECT_NE(st.mode, mode::EXTERNAL_POSITION_WAIT) << st.message;
  EXPECT_TRUE(st.position_opened_at) << st.message;
  bool stop = false, target = false;
  for (const Json& row : own_open_orders()) {
    if (fd::is_json_true(fd::field(row, "_algo"))) {
      stop = true;
      target = target || okx;  // OKX's algo order carries both
    } else if (is_reduce_only(row)) {
      target = true;
    }
  }
  EXPECT_TRUE(stop && target) << own_open_orders().dump();
  const Json active = engine().lifecycle()->active();
  ASSERT_TRUE(active.is_object() && !active.empty());
  EXPECT_FALSE(active["filled_timestamp"].is_null());
  EXPECT_FALSE(has_event("pending_filled_and_closed_between_passes"));
}

// ---------------------------------------------------------------- stop

// The venue client of a stopping engine: libcurl (whose reads a stop cuts
// short) behind a hook that counts what still begins on a stopping thread.
struct StopWatchedHttp {
  std::shared_ptr<qv::testing::FaultyHttpClient> client =
      std::make_shared<qv::testing::FaultyHttpClient>(fd::make_http_client());
  std::atomic<int> begun{0}, begun_stopping{0}, orders_stopping{0};
  StopWatchedHttp() {
    client->set_hook([this](const fd::HttpRequest& request) {
      ++begun;
      if (!fd::stop_requested()) return;
      ++begun_stopping;
      if (request.method != "GET") ++orders_stopping;
    });
  }
};

qv::testing::FakeExchangeServer& server_of(qv::testing::FakeBinance* binance, qv::testing::FakeOkx* okx) {
  return binance ? static_cast<qv::testing::FakeExchangeServer&>(*binance) : *okx;
}

// The loop in the middle of its reads with every answer held: the stop ends the
// read in flight, nothing more begins, and stop() returns without waiting for
// the held answer.
TEST_P(EngineTest, AStopEndsTheLoopAtTheReadInFlightAndBeginsNothingMore) {
  StopWatchedHttp http;
  venue_http = http.client;
  with_loop = true;
  engine().enable();
  auto& server = server_of(binance.get(), okx.get());
  server.set_answer_delay(5.0);
  const int before = http.begun.load();
  for (int i = 0; i < 3000 && http.begun.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(http.begun.load(), before) << "the loop reads the venue";
  const auto asked = std::chrono::steady_clock::now();
  engine().request_stop();  // as the program's exit does
  engine().stop();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  std::printf("stop took %.2f s with every answer held 5 s\n", took);
  EXPECT_LT(took, 5.0) << "the held read was cut short";
  EXPECT_EQ(http.begun_stopping.load(), 0);
  EXPECT_EQ(engine().running_workers(), 0u);
  server.set_answer_delay(0);
}

// An order in flight when the stop comes is let finish, and its answer is
// recorded; nothing is sent after it: no protection, no rollback, no cancel.
TEST_P(EngineTest, AnOrderInFlightAtTheStopKeepsItsAnswerAndNothingFollowsIt) {
  StopWatchedHttp http;
  venue_http = http.client;
  engine().enable();
  begin_lifecycle();
  const std::string path = binance ? "/fapi/v1/order" : "/api/v5/trade/order";
  auto& server = server_of(binance.get(), okx.get());
  auto hold = std::make_shared<qv::testing::RequestHold>();
  qv::testing::Fault held;
  held.method = "POST";
  held.hold = hold;
  server.inject(path, held);
  fd::StopToken token;
  auto submitted = std::async(std::launch::async, [&] {
    const fd::StopScope bound(token);
    JournalOrders ledger(engine().lifecycle());
    try {
      engine().executor()->submit(plan(), fd::Decimal::from_string(venue.quantity), ledger);
      return std::string("done");
    } catch (const fd::StopRequested&) {
      return std::string("stopped");
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  });
  ASSERT_TRUE(hold->wait_until_held(30.0));
  const std::size_t sent = server.journal().size();
  token.request();
  hold->open();
  const std::string outcome = submitted.get();
  EXPECT_TRUE(outcome == "stopped" || outcome == "done") << outcome;
  EXPECT_EQ(http.orders_stopping.load(), 0);
  EXPECT_EQ(server.journal().size(), sent) << "nothing reached the venue after the entry";
  const auto own = own_orders_from_json(engine().lifecycle()->active()["own_orders"]);
  const auto entry = std::find_if(own.begin(), own.end(), [](const OwnOrder& o) { return o.role == OwnRole::entry; });
  ASSERT_NE(entry, own.end());
  EXPECT_FALSE(entry->order_id.empty()) << "the entry's answer is recorded";
  EXPECT_EQ(engine().api()->positions(venue.symbol).size(), 1u) << "no emergency close";
}

}  // namespace
}  // namespace qv::exchange
