/*
 * Checks how ModeRouter picks one engine from the stored mode and the venue settings, when it
 * refuses to leave a mode, and which engine calls its own calls turn into. The fixture builds a
 * router over recording engines, which note the operations they receive in a shared journal and
 * serve whatever account state a test puts into them. Settings are changed through the same shared
 * config the router holds, so a change takes effect without building a new router. The larger
 * tests are tables whose rows each arrange engine state and then compare a refusal text, a journal
 * or a pair of counts.
 */
#include "shell/mode_router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "foundation/json.h"
#include "support/recording_engines.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// The two JSON arguments become the trader's and the ladder's own views, while the two numbers are
// account-wide totals. Tests give these sources different numbers so that a result shows which one
// was read.
venues::AccountState online_account(Json trader = Json::object(), Json ladder = Json::object(),
                                    long long positions = 0, long long orders = 0) {
  venues::AccountState account;
  account.online = true;
  account.positions = positions;
  account.orders = orders;
  account.pure_ai.raw = std::move(trader);
  account.martingale_ai.raw = std::move(ladder);
  return account;
}

// The members are public because the table rows receive the fixture as a Router& and call set() on
// it from inside a test class derived from it.
class Router : public ::testing::Test {
 public:
  Router() : config_(std::make_shared<foundation::SharedConfig>()) {}

  std::unique_ptr<ModeRouter> make() {
    return std::make_unique<ModeRouter>(root_.path(), config_, engines_->wiring());
  }
  // Clears the journal after construction, since building a router may already call an engine; a
  // test then sees only the calls it causes itself.
  std::unique_ptr<ModeRouter> make_in(const std::string& mode) {
    write_text(root_ / "data/active_mode.json", "{\"active_mode\": \"" + mode + "\"}");
    auto router = make();
    engines_->journal.clear();
    return router;
  }
  void set(const char* field, const Json& value) {
    config_->update([&](foundation::Config& c) { c.set(field, value); });
  }
  // The MT5 terminal and data folder the settings name, present on disk.
  void configure_mt5() {
    write_text(root_ / "mt5/terminal64.exe", "MZ");
    fs::create_directories(root_ / "mt5data/MQL5");
    fs::create_directories(root_ / "mt5data/config");
    set("mt5_executable", (root_ / "mt5/terminal64.exe").string());
    set("mt5_data_dir", (root_ / "mt5data").string());
  }
  // Returns the exception text, or "" when the call went through, which is how the tables below
  // spell "allowed".
  std::string refusal(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }
  // Looks for the whole entry anywhere in the journal. Tests that care about order or about extra
  // calls compare the full journal instead.
  bool called(const std::string& entry) const {
    const auto& j = engines_->journal;
    return std::find(j.begin(), j.end(), entry) != j.end();
  }

  testing::TempDir root_;
  std::shared_ptr<foundation::SharedConfig> config_;
  // Gives a table row fresh engines and settings but keeps the temp folder, whose mode file
  // make_in overwrites. Call it before building the row's router, because a router made earlier is
  // wired to the engines replaced here.
  void reset() {
    engines_ = std::make_unique<testing::RecordingEngines>();
    config_ = std::make_shared<foundation::SharedConfig>();
  }

  std::unique_ptr<testing::RecordingEngines> engines_ =
      std::make_unique<testing::RecordingEngines>();
};

TEST_F(Router, MissingFileMeansTraderModeWrittenAtOnce) {
  engines_->martingale.smart = engines_->martingale_exchange.smart = true;
  engines_->pure_ai.on = engines_->hybrid.on = true;
  auto router = make();
  EXPECT_EQ(router->active_mode(), "pure_ai");
  // Read back from disk right after construction, so the default mode is stored without waiting
  // for a switch.
  EXPECT_EQ(foundation::read_json_file(router->path()), (Json{{"active_mode", "pure_ai"}}));
  EXPECT_FALSE(engines_->martingale.smart);
  EXPECT_FALSE(engines_->martingale_exchange.smart);
  EXPECT_FALSE(engines_->hybrid.on);
  EXPECT_TRUE(engines_->pure_ai.on) << "the active mode keeps its restored state";
  // Hybrid is switched off through its disable operation, which leaves a journal entry, while the
  // ladder engines only have their flag cleared.
  EXPECT_TRUE(called("hybrid.disable"));
}

TEST_F(Router, StoredModeAndUnknownValues) {
  struct Case {
    const char* text;
    const char* mode;
    bool rewritten;
  };
  // An object with an unusable mode falls back to the trader in memory and keeps its file, whereas
  // a non-object or torn text is replaced on disk. A leading byte order mark is accepted.
  const Case cases[] = {{"{\"active_mode\": \"hybrid\"}", "hybrid", false},
                        {"\xEF\xBB\xBF{\"active_mode\": \"martingale\"}", "martingale", false},
                        {"{\"active_mode\": \"scalper\"}", "pure_ai", false},
                        {"{\"active_mode\": 3}", "pure_ai", false},
                        {"[\"hybrid\"]", "pure_ai", true},
                        {"{torn", "pure_ai", true}};
  for (const Case& c : cases) {
    write_text(root_ / "data/active_mode.json", c.text);
    auto router = make();
    EXPECT_EQ(router->active_mode(), c.mode) << c.text;
    // Compares the raw text, so even a rewrite with the same meaning but other formatting would
    // count as rewritten.
    EXPECT_EQ(read_text(router->path()) != c.text, c.rewritten) << c.text;
  }
}

TEST_F(Router, ConstructionSwitchesOffTheInactiveModesByFlagOnly) {
  engines_->martingale.smart = engines_->martingale_exchange.smart = true;
  engines_->pure_ai.on = engines_->exchange.on = engines_->hybrid.on = true;
  write_text(root_ / "data/active_mode.json", "{\"active_mode\": \"hybrid\"}");
  auto router = make();
  EXPECT_FALSE(engines_->martingale.smart);
  EXPECT_FALSE(engines_->pure_ai.on);
  EXPECT_FALSE(engines_->exchange.on);
  EXPECT_TRUE(engines_->hybrid.on);
  // Hybrid is the active mode here, so its disable call is not needed and the other engines go off
  // without any journal entry.
  EXPECT_TRUE(engines_->journal.empty()) << "no engine operation ran";
}

TEST_F(Router, ControllerFollowsTheVenueSettingAtEveryCall) {
  auto router = make_in("martingale");
  EXPECT_EQ(router->controller(), ActiveEngine::martingale);
  set("martingale_venue", "exchange");
  // The router was built before the venue changed, so the venue must be looked up at the time of
  // the call.
  EXPECT_EQ(router->controller(), ActiveEngine::martingale_exchange);
  router->refresh();
  EXPECT_TRUE(called("martingale_exchange.refresh"));
  router->switch_mode("pure_ai");
  EXPECT_EQ(router->controller(), ActiveEngine::pure_ai);
  set("pure_ai_venue", "exchange");
  EXPECT_EQ(router->controller(), ActiveEngine::exchange);
  router->refresh();
  // For the exchange trader a refresh is carried out as a status call, unlike the exchange ladder,
  // which has a refresh of its own.
  EXPECT_TRUE(called("exchange.status"));
}

TEST_F(Router, SwitchChecksInOrder) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    std::function<void(testing::RecordingEngines&, Router&)> arrange;
    const char* message;  // "" when allowed
  };
  // The rows follow the order of the checks: an unknown code, then a switch to the same mode,
  // which passes even with the engine on, then running engines, and last the trades still owned by
  // the mode being left.
  const Case cases[] = {
      {"unknown code", "pure_ai", "scalper", nullptr, "未知交易模式"},
      {"same mode while on", "pure_ai", "pure_ai", [](auto& e, auto&) { e.pure_ai.on = true; }, ""},
      {"an engine on", "pure_ai", "hybrid", [](auto& e, auto&) { e.pure_ai.on = true; },
       "请先关闭当前模式的智能交易，再切换模式"},
      {"general refusal first", "pure_ai", "hybrid",
       [](auto& e, auto&) {
         // Both exchange engines are on. The ladder's flag triggers the general refusal, which
         // must win over the exchange trader's own message used in the next row.
         e.exchange.on = true;
         e.martingale_exchange.smart = true;
       },
       "请先关闭当前模式的智能交易，再切换模式"},
      {"exchange trader on", "pure_ai", "hybrid", [](auto& e, auto&) { e.exchange.on = true; },
       "请先关闭交易员模式 · 交易所智能交易，再切换模式"},
      {"ladder owns orders", "martingale", "pure_ai",
       [](auto& e, auto&) {
         // Long and short sides are added up: 2 + 0 positions and 0 + 3 orders give the numbers in
         // the message.
         e.bridge.fresh = online_account({}, {{"long_positions", 2}, {"short_orders", 3}});
       },
       "AI马丁仍有2个持仓、3个挂单，不能从马丁模式切换"},
      {"EA owns the account", "martingale", "pure_ai",
       [](auto& e, auto&) {
         // In "ea" mode the account-wide totals count, so the one position blocks the switch
         // although the ladder view is empty.
         e.martingale.mode = "ea";
         e.bridge.fresh = online_account({}, {}, 1, 0);
       },
       "马丁EA仍有1个持仓、0个挂单，不能从马丁模式切换"},
      {"MT5 offline with ladder orders shown", "martingale", "pure_ai",
       [](auto& e, auto&) {
         // An offline account's view is not counted, so its 4 orders do not block. The next row
         // shows that a live saved ladder does block while MT5 is offline.
         e.bridge.fresh = online_account({}, {{"long_orders", 4}});
         e.bridge.fresh.online = false;
       },
       ""},
      {"MT5 offline while the saved ladder is live", "martingale", "pure_ai",
       [](auto& e, auto&) { e.martingale.live_sides = true; },
       "AI马丁仍有未结束的挂单梯队（MT5当前无法确认），不能从马丁模式切换"},
      {"fresh read fails, cached shows a trader order", "pure_ai", "martingale",
       [](auto& e, auto&) {
         // When the fresh read fails, the cached state decides, and its single order is enough to
         // refuse.
         e.bridge.fail_fresh = "timeout";
         e.bridge.cached = online_account({{"positions", 0}, {"orders", 1}});
       },
       "交易员模式仍有0个持仓、1个挂单，不能切换模式"},
      {"hybrid-tagged orders are not the trader's", "pure_ai", "martingale",
       [](auto& e, auto&) {
         // The one hybrid position sits in a nested block of the trader's view, and the trader's
         // own counts of 0 decide.
         e.bridge.fresh =
             online_account({{"positions", 0}, {"orders", 0}, {"hybrid", {{"positions", 1}}}});
       },
       ""},
      {"exchange read fails", "pure_ai", "martingale",
       [](auto& e, auto& t) {
         // A failed read is not taken as a flat account: the switch is refused and the error text
         // is appended to the message.
         t.set("pure_ai_venue", "exchange");
         e.exchange.fail_activity = "HTTP 502";
       },
       "交易所状态暂时无法确认，不能切换模式：HTTP 502"},
      {"exchange position", "pure_ai", "martingale",
       [](auto& e, auto& t) {
         // The activity pair is positions, then orders. The symbol is set in lower case and must
         // appear in upper case in the message.
         t.set("pure_ai_venue", "exchange");
         t.set("pure_ai_exchange_symbol", "ethusdt");
         e.exchange.activity = {1, 2};
       },
       "交易员模式 · 交易所在 ETHUSDT 上仍有1个持仓、2个挂单，不能切换模式；请先结束这些交易"},
      {"exchange without a client", "pure_ai", "martingale",
       [](auto& e, auto& t) {
         // Without a client the activity of one position is not consulted and the switch passes.
         // The following row differs by the unverified flag, which turns the same situation into a
         // refusal.
         t.set("pure_ai_venue", "exchange");
         e.exchange.client = false;
         e.exchange.activity = {1, 0};
       },
       ""},
      {"exchange unbound after a failed connection", "pure_ai", "martingale",
       [](auto& e, auto& t) {
         t.set("pure_ai_venue", "exchange");
         e.exchange.client = false;
         e.exchange.unverified = true;
       },
       "无法确认交易所持仓，暂不能切换模式"},
      {"exchange ladder online with orders", "martingale", "hybrid",
       [](auto& e, auto& t) {
         // The triple is online, positions, orders.
         t.set("martingale_venue", "exchange");
         t.set("martingale_exchange_symbol", "btcusdt");
         e.martingale_exchange.read = {true, 1, 2};
       },
       "马丁模式 · 交易所在 BTCUSDT 上仍有1个持仓、2个挂单，不能切换模式；请先结束这些交易"},
      {"exchange ladder offline while its saved ladder is live", "martingale", "hybrid",
       [](auto& e, auto& t) {
         // Offline, the 2 orders are not quoted; the live saved ladder causes the refusal, and the
         // message adds that the exchange cannot confirm it.
         t.set("martingale_venue", "exchange");
         t.set("martingale_exchange_symbol", "BTCUSDT");
         e.martingale_exchange.read = {false, 0, 2};
         e.martingale_exchange.live_sides = true;
       },
       "马丁模式 · 交易所在 BTCUSDT 上仍有未结束的挂单梯队（交易所当前无法确认），不能切换模式；请先结束这些交易"},
      {"exchange ladder flat at the venue while its saved ladder is live", "martingale", "hybrid",
       [](auto& e, auto& t) {
         // A flat answer from the venue does not overrule a live saved ladder, but the message
         // drops the part about the exchange being unreachable.
         t.set("martingale_venue", "exchange");
         t.set("martingale_exchange_symbol", "BTCUSDT");
         e.martingale_exchange.read = {true, 0, 0};
         e.martingale_exchange.live_sides = true;
       },
       "马丁模式 · 交易所在 BTCUSDT 上仍有未结束的挂单梯队，不能切换模式；请先结束这些交易"},
      {"exchange ladder offline", "martingale", "hybrid",
       [](auto& e, auto& t) {
         // Offline and with no live saved ladder, the reported 2 orders alone do not block the
         // switch.
         t.set("martingale_venue", "exchange");
         e.martingale_exchange.read = {false, 0, 2};
       },
       ""},
      {"leaving hybrid with its positions", "hybrid", "pure_ai",
       [](auto& e, auto&) {
         // The 2 positions belong to hybrid itself, and leaving hybrid is allowed while they are
         // open.
         e.bridge.fresh = online_account({}, {{"hybrid_long_positions", 2}});
       },
       ""},
  };
  for (const Case& c : cases) {
    reset();
    auto router = make_in(c.from);
    // Arranged after construction, because building a router clears the flags of the inactive
    // modes and would undo rows such as "exchange trader on".
    if (c.arrange) c.arrange(*engines_, *this);
    std::string message = refusal([&] { router->switch_mode(c.to); });
    EXPECT_EQ(message, c.message) << c.name;
    // A non-empty message means refused, so the mode must stay at the starting one; the next two
    // checks demand this both in memory and on disk.
    const std::string expected_mode = *c.message ? c.from : c.to;
    EXPECT_EQ(router->active_mode(), expected_mode) << c.name;
    EXPECT_EQ(foundation::read_json_file(router->path())["active_mode"], expected_mode) << c.name;
  }
}

TEST_F(Router, FailedWriteLeavesTheModeUnchanged) {
  auto router = make_in("pure_ai");
  fs::remove(router->path());
  // A folder that is not empty cannot be replaced by a file, which makes the write fail reliably.
  fs::create_directories(router->path() / "blocker");  // a folder where the file must go
  EXPECT_THROW(router->switch_mode("hybrid"), std::exception);
  // The mode in memory may change only after the file is written; otherwise the program would run
  // one mode and restart in another.
  EXPECT_EQ(router->active_mode(), "pure_ai");
}

TEST_F(Router, VocabularyTranslation) {
  // Without this the rows that use MT5 for a trader or a ladder would be refused before reaching
  // an engine.
  configure_mt5();
  struct Case {
    const char* mode;
    const char* martingale_venue;
    const char* trader_venue;
    const char* on;
    const char* off;
  };
  const Case cases[] = {
      {"martingale", "mt5", "mt5", "martingale.enable_smart", "martingale.disable_smart"},
      {"martingale", "exchange", "mt5", "martingale_exchange.enable_smart",
       "martingale_exchange.disable_smart"},
      {"pure_ai", "mt5", "mt5", "pure_ai.enable", "pure_ai.disable"},
      {"pure_ai", "mt5", "exchange", "exchange.enable", "exchange.disable"},
      {"hybrid", "exchange", "exchange", "hybrid.enable", "hybrid.disable"},
  };
  for (const Case& c : cases) {
    set("martingale_venue", c.martingale_venue);
    set("pure_ai_venue", c.trader_venue);
    auto router = make_in(c.mode);
    router->enable_smart();
    router->disable_smart();
    // Comparing the whole journal also proves that no other engine was called. The last row sets
    // both venues to the exchange and still ends at the hybrid engine.
    EXPECT_EQ(engines_->journal, (testing::Journal{c.on, c.off})) << c.mode << c.trader_venue;
  }
}

TEST_F(Router, MissingMt5RefusesOnlyWhatNeedsIt) {
  auto router = make_in("martingale");
  EXPECT_EQ(refusal([&] { router->enable_smart(); }),
            "当前未配置MT5。请选择交易员模式的币圈交易所，或先在设置中配置MT5。");
  EXPECT_EQ(refusal([&] { router->open_mt5(); }),
            "当前未配置MT5，因此无法打开MT5交易端；币圈交易所连接不受影响。");
  set("martingale_venue", "exchange");
  router->enable_smart();
  router->open_mt5();
  // The journal holds just the two calls made after the venue change, so the refused ones above
  // never reached an engine.
  EXPECT_EQ(engines_->journal,
            (testing::Journal{"martingale_exchange.enable_smart", "martingale_exchange.open_mt5"}));

  auto trader = make_in("pure_ai");
  set("pure_ai_venue", "exchange");
  trader->enable_smart();
  trader->open_mt5();
  // For the exchange trader, opening the venue means connecting to the exchange.
  EXPECT_EQ(engines_->journal, (testing::Journal{"exchange.enable", "exchange.connect"}));
  EXPECT_EQ(settings_venue_for(*config_->snapshot()), "exchange");
  set("pure_ai_venue", "mt5");
  // MT5 is chosen as the venue but its files are not set up, so the settings fall back to the
  // exchange until configure_mt5 has run.
  EXPECT_EQ(settings_venue_for(*config_->snapshot()), "exchange") << "MT5 is not configured";
  configure_mt5();
  EXPECT_EQ(settings_venue_for(*config_->snapshot()), "mt5");
}

TEST_F(Router, OpenVenueInHybridMode) {
  auto router = make_in("hybrid");
  engines_->hybrid.available = false;
  EXPECT_EQ(refusal([&] { router->open_mt5(); }), "混合模式执行器未就绪，请检查MT5配置");
  engines_->hybrid.available = true;
  engines_->bridge.fresh = online_account();
  // The login marks the fresh state, so finding it in the result shows that the returned JSON was
  // built from that read.
  engines_->bridge.fresh.login = "5001";
  Json state = router->open_mt5();
  EXPECT_EQ(state["login"], "5001");
  // The terminal program is opened first and the account is read afterwards. The refused call
  // above left no entry.
  EXPECT_EQ(engines_->journal,
            (testing::Journal{"hybrid_trader.open_mt5_program", "bridge.read_fresh_state"}));
}

TEST_F(Router, SafeExitPerModeAndTheHybridCollection) {
  auto martingale = make_in("martingale");
  martingale->request_safe_exit("电脑端手动请求", true, false);
  EXPECT_EQ(engines_->journal,
            (testing::Journal{"martingale.request_safe_exit(电脑端手动请求,1,0)"}));

  auto trader = make_in("pure_ai");
  trader->request_safe_exit("Telegram 手动请求");
  EXPECT_EQ(engines_->journal, (testing::Journal{"pure_ai.safe_close(1,none,)"}));

  auto hybrid = make_in("hybrid");
  // The trader's failure must not escape as an exception: the ladder is asked first, then the
  // trader, and each outcome gets its own entry in the results.
  engines_->hybrid.trader.fail = "平仓被拒绝";
  Json result = hybrid->request_safe_exit("电脑端手动请求");
  EXPECT_EQ(engines_->journal,
            (testing::Journal{"hybrid_martingale.request_safe_exit(电脑端手动请求,0,0)",
                              "hybrid_trader.safe_close(1,none,hybrid)"}));
  // Comparing text instead of values also fixes the order of the keys.
  EXPECT_EQ(
      foundation::to_json_text(result, foundation::kCompactJson),
      R"({"action":"SAFE_EXIT","reason":"电脑端手动请求","results":[{"success":true},{"success":false,"error":"平仓被拒绝"}]})");
}

TEST_F(Router, OwnedActivityPerMode) {
  struct Case {
    const char* name;
    const char* mode;
    std::function<void(testing::RecordingEngines&, Router&)> arrange;
    OwnedCounts expected;
  };
  // Adds up to 1 + 2 = 3 positions and 3 + 0 = 3 orders for the hybrid ladder.
  const Json hybrid_ladder = {{"hybrid_long_positions", 1},
                              {"hybrid_short_positions", 2},
                              {"hybrid_long_orders", 3},
                              {"hybrid_short_orders", 0}};
  // All ten hybrid-tagged keys: one short position and three long orders.
  Json tagged_ladder = Json::object();
  // Fills both sides with five keys each, because the hybrid share is taken out of the ladder view
  // only when the view carries the complete set; the last row shows a partial one.
  for (const char* side : {"long", "short"})
    for (const char* key : {"positions", "orders", "profit", "volume", "weighted_open_price"})
      tagged_ladder[std::string("hybrid_") + side + "_" + key] = 0;
  tagged_ladder["hybrid_short_positions"] = 1;
  tagged_ladder["hybrid_long_orders"] = 3;
  const Case cases[] = {
      {"hybrid without ownership fields",
       "hybrid",
       [](auto& e, auto&) {
         // With no counts to read, the answer is 1 and 1 and not zero, so an unknown state is
         // never reported as flat.
         e.bridge.fresh = online_account({{"hybrid", Json::object()}});
       },
       {1, 1}},
      {"hybrid counts",
       "hybrid",
       [&](auto& e, auto&) {
         // The trader's hybrid block adds 1 and 1 to the ladder's 3 and 3, giving 4 and 4. The
         // trader's own 5 positions stay out.
         e.bridge.fresh = online_account(
             {{"positions", 5}, {"hybrid", {{"positions", 1}, {"orders", 1}}}}, hybrid_ladder);
       },
       {4, 4}},
      {"MT5 ladder view",
       "martingale",
       [](auto& e, auto&) {
         e.bridge.fresh = online_account({}, {{"long_orders", 2}}, 7, 7);
       },
       {0, 2}},
      {"EA account-wide",
       "martingale",
       [](auto& e, auto&) {
         // The ladder view is empty here, so the 7 and 1 can only come from the account-wide
         // totals.
         e.martingale.mode = "ea";
         e.bridge.fresh = online_account({}, {}, 7, 1);
       },
       {7, 1}},
      {"exchange ladder offline still counts",
       "martingale",
       [](auto& e, auto& t) {
         // Unlike the switch check, this count keeps the numbers of an offline ladder.
         t.set("martingale_venue", "exchange");
         e.martingale_exchange.read = {false, 1, 0};
       },
       {1, 0}},
      {"exchange ladder read throws",
       "martingale",
       [](auto& e, auto& t) {
         // A read that throws is turned into 1 and 1, so callers get a cautious count and no
         // exception.
         t.set("martingale_venue", "exchange");
         e.martingale_exchange.fail_read = "down";
       },
       {1, 1}},
      {"exchange trader read throws",
       "pure_ai",
       [](auto& e, auto& t) {
         t.set("pure_ai_venue", "exchange");
         e.exchange.fail_activity = "down";
       },
       {1, 1}},
      {"trader view",
       "pure_ai",
       [](auto& e, auto&) {
         e.bridge.fresh = online_account({{"positions", 1}, {"orders", 0}}, {}, 9, 9);
       },
       {1, 0}},
      // The service counts hybrid-tagged trades inside the own views too.
      {"trader view without the hybrid-tagged trades",
       "pure_ai",
       [](auto& e, auto&) {
         // The nested hybrid counts are subtracted: 2 - 1 = 1 position and 1 - 1 = 0 orders.
         e.bridge.fresh =
             online_account({{"positions", 2}, {"orders", 1}, {"hybrid", {{"positions", 1}, {"orders", 1}}}}, {}, 9, 9);
       },
       {1, 0}},
      {"MT5 ladder view without the hybrid-tagged levels",
       "martingale",
       [&](auto& e, auto&) {
         Json ladder = tagged_ladder;
         // Plain keys are merged in next to the hybrid ones. Positions come to 0 + 1 - 1 = 0 and
         // orders to 5 + 2 - 3 = 4.
         ladder.update(Json{{"long_orders", 5}, {"short_positions", 1}, {"short_orders", 2}});
         e.bridge.fresh = online_account({}, ladder, 9, 9);
       },
       {0, 4}},
      {"a ladder view that cannot separate them counts them",
       "martingale",
       [](auto& e, auto&) {
         // Only one hybrid key is present, so nothing is subtracted and the orders stay at 5 + 2 =
         // 7 instead of 4. Counting too much is the careful side here.
         e.bridge.fresh = online_account({}, {{"long_orders", 5}, {"short_orders", 2}, {"hybrid_long_orders", 3}}, 9, 9);
       },
       {0, 7}},
  };
  for (const Case& c : cases) {
    reset();
    auto router = make_in(c.mode);
    c.arrange(*engines_, *this);
    EXPECT_EQ(router->active_owned_activity(), c.expected) << c.name;
  }
}

TEST_F(Router, AnalysisOnlyReachesAllFiveInOrder) {
  auto router = make_in("pure_ai");
  router->set_analysis_only(true);
  // The trader is the active mode, yet each engine must get the flag, and the full comparison
  // fixes the order of the calls as well.
  EXPECT_EQ(
      engines_->journal,
      (testing::Journal{"martingale.set_analysis_only(1)", "pure_ai.set_analysis_only(1)",
                        "exchange.set_analysis_only(1)", "martingale_exchange.set_analysis_only(1)",
                        "hybrid.set_analysis_only(1)"}));
}

}  // namespace
}  // namespace qv::shell
