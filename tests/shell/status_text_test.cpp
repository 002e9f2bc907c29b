/*
 * Checks the Chinese status texts built from engine state. Most tests write a small JSON state,
 * wrap it with the fixture's input(), run it through one of the pass functions and compare entries
 * of the returned view's vars map, plus its optional dry line and its card where they matter.
 * Smaller helpers for money, durations, mode labels, refusals and review timing are called
 * directly. The fixture fixes the clock value, time zone, symbol and currency that the expected
 * strings depend on. Googletest builds a new fixture for each test, so config edits last only to
 * the end of their test, while the TZ variable belongs to the whole process.
 */
#include "operator/status_text.h"

#include <gtest/gtest.h>

#include <regex>

#include "exchange/exchange_state.h"
#include "hybrid/hybrid_mode.h"
#include "martingale/runtime_state.h"
#include "pure_ai/trader_state.h"

#include <cstdlib>
#include <ctime>

namespace qv::shell {
namespace {

using foundation::Config;

constexpr double kNow = 1798300000.0;  // 2026-12-26 15:46:40 UTC

// Whole-second form of the same instant, for the integer account timestamps in the venue line
// cases.
constexpr long long kNowSeconds() { return static_cast<long long>(kNow); }

// Holds the Config that the passes read through a pointer. A test that edits config therefore
// affects the calls after the edit, so the order of statements inside a test matters.
class StatusText : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock part of next-action texts is local time; pin it.
    setenv("TZ", "UTC", 1);
    // setenv only changes the environment; tzset makes the C library read TZ again, so local time
    // conversions follow the new zone.
    tzset();
    config.trading_symbol = "XAUUSDc";
    config.account_currency = "USD";
  }
  // Copies the state but only points at the fixture's config, so the result must not outlive the
  // test. The bridge account keeps its default here; tests that need the bridge's own read set it
  // on the returned value.
  PassInput input(const Json& state) {
    PassInput in;
    in.config = &config;
    in.now = kNow;
    in.state = state;
    return in;
  }
  Config config;
};

// Pins how units are dropped as durations grow, and how a missing or past time reads.
TEST_F(StatusText, DurationAndNextActionTexts) {
  // Below an hour the text keeps seconds; from 3600 on it shows hours and minutes only. 7322 is 2
  // hours, 2 minutes and 2 seconds, and the last 2 seconds are left out. Negative and absent
  // values both read as zero seconds.
  const std::pair<std::optional<double>, std::string> cases[] = {
      {0.0, "0秒"},     {59.0, "59秒"},          {60.0, "1分0秒"}, {3599.0, "59分59秒"},
      {3600.0, "1小时0分"}, {7322.0, "2小时2分"}, {-5.0, "0秒"},    {std::nullopt, "0秒"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text);
  // A time of 0 means nothing is scheduled, so neither a countdown nor a clock time appears.
  EXPECT_EQ(next_action_text(0, kNow), "等待触发");
  EXPECT_EQ(next_action_text(kNow + 90, kNow), "1分30秒后（15:48:10）");
  // For a time already past, the countdown stops at zero but the clock part still gives the real
  // moment, 30 seconds before 15:46:40.
  EXPECT_EQ(next_action_text(kNow - 30, kNow), "0秒后（15:46:10）");
}

TEST_F(StatusText, MartingalePassTable) {
  // The counts text takes the account totals, 2 and 3, while the ladder detail takes the
  // martingale_ai numbers, 2 and 1. The different order counts show which source each text uses.
  const Json online_account = {{"online", true},        {"currency", "usd"}, {"floating_profit", -3.456},
                               {"positions", 2},        {"orders", 3},
                               {"martingale_ai", {{"long_positions", 2}, {"long_orders", 1}}}};
  // The list is indexed by filled layers, starting from one: with 2 layers filled the current
  // target is the second entry, 2651.5.
  const Json plan = {{"sides",
                      {{"LONG", {{"target_prices_by_filled_count", {2650.5, 2651.5, 2652.5}}, {"remote_stop", 2600}}}}}};
  // One state with the vars it must produce. Only the listed keys are compared, so a row can leave
  // out the ones it does not care about.
  struct Case {
    const char* name;
    Json state;
    std::map<std::string, std::string> expected;
  };
  // The second row also pins several small rules: a busy analysis overrides the TRADING label,
  // -3.456 is rounded to -3.46, the account's lower-case currency is shown as it came, and the
  // message loses its outer spaces.
  const Case cases[] = {
      {"offline, nothing yet",
       {{"mode", "IDLE"}, {"mt5_open", false}},
       {{"mt5", "MT5 · XAUUSDc · 已关闭"}, {"bridge", "离线"}, {"mode", "等待操作"}, {"pnl", "-"},
        {"counts", "-"}, {"decision", "尚未分析"}, {"until", "-"}, {"next", "等待触发"},
        {"trade_detail", "AI挂单模式：当前无AI马丁持仓和挂单"}, {"message", "马丁AI正在等待下一轮分析"}}},
      {"online with a ladder and a decision",
       {{"mode", "TRADING"}, {"mt5_open", true}, {"analysis_busy", true}, {"account", online_account},
        {"martingale_plan", plan}, {"trading_until", "2026-12-26T20:30:00+08:00"},
        {"latest_decision", {{"action", "ALLOW_EA"}, {"duration_minutes", 30}, {"confidence", 72}}},
        {"message", "  运行中  "}},
       {{"mt5", "MT5 · XAUUSDc · 已打开"}, {"bridge", "在线"}, {"mode", "AI分析中"}, {"pnl", "-3.46 usd"},
        {"counts", "2 / 3"}, {"decision", "AI挂单计划就绪 / 30分钟 / 72%"}, {"until", "12:30:00"},
        {"trade_detail", "LONG 成交2层/挂单1层，当前目标价2651.5，统一止损2600 "}, {"message", "运行中"}}},
  };
  for (const Case& c : cases) {
    // The view is not const because vars is read with operator[], which inserts an empty string
    // for a missing key. A key the pass never sets then fails as a text mismatch instead of
    // throwing.
    PassView view = mt5_martingale_pass(input(c.state));
    for (const auto& [key, value] : c.expected) EXPECT_EQ(view.vars[key], value) << c.name << " " << key;
    EXPECT_EQ(*view.dry_line, "当前为演练模式：不会真实平仓或关闭 MT5");
  }
}

// The authorisation's end reads on the same local clock as the next analysis
// beside it, whatever zone the engine stamped it in.
TEST_F(StatusText, AuthorisationEndOnTheLocalClock) {
  const std::pair<Json, std::string> cases[] = {
      {"2026-12-26T20:30:00+08:00", "12:30:00"},
      {"2026-12-26T12:30:00Z", "12:30:00"},
      {"2026-12-26 20:30:00", "12:30:00"},  // no offset: Beijing, as the engines write it
      {"不是时间", "-"},
      {Json(), "-"},
  };
  // The inputs at +08:00, with Z and without an offset all name the same instant, 12:30 UTC.
  // Unreadable text and null both give a dash.
  for (const auto& [until, text] : cases) {
    EXPECT_EQ(mt5_martingale_pass(input(Json{{"trading_until", until}})).vars["until"], text) << until;
  }
  // Moves the local zone eight hours ahead to show that both clock texts follow it: 12:30 UTC
  // becomes 20:30, and 15:48:10 becomes 23:48:10.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  PassView view = mt5_martingale_pass(
      input(Json{{"trading_until", "2026-12-26T12:30:00Z"}, {"next_analysis_at", kNow + 90}}));
  EXPECT_EQ(view.vars["until"], "20:30:00");
  EXPECT_EQ(view.vars["next"], "1分30秒后（23:48:10）");
  // Puts the process-wide zone back for whatever runs next. The checks above are EXPECT, which do
  // not leave the test on failure, so this is reached even when one of them fails.
  setenv("TZ", "UTC", 1);
  tzset();
}

// Runs the ladder and currency checks on the untouched config first, because the later switch to
// the ea execution mode changes what trade_detail says.
TEST_F(StatusText, MartingaleTargetsCurrencyAndExecutionMode) {
  // Builds a SHORT ladder with the given number of filled layers and target list, and no orders or
  // stop, so the expected texts show 0 resting layers and a dash for the stop.
  auto detail_for = [&](long long filled, const Json& targets) {
    Json state = {{"account", {{"online", true}, {"currency", "USD"}, {"martingale_ai", {{"short_positions", filled}}}}},
                  {"martingale_plan", {{"sides", {{"SHORT", {{"target_prices_by_filled_count", targets}}}}}}}};
    return mt5_martingale_pass(input(state)).vars["trade_detail"];
  };
  // Five layers are filled but only three targets exist, so the last target, 3, stays in use. An
  // empty list gives a dash.
  EXPECT_EQ(detail_for(5, Json::array({1, 2, 3})), "SHORT 成交5层/挂单0层，当前目标价3，统一止损- ");
  EXPECT_EQ(detail_for(2, Json::array()), "SHORT 成交2层/挂单0层，当前目标价-，统一止损- ");

  Json usc = {{"account", {{"online", true}, {"currency", "USC"}}}, {"message", "x"}};
  // The configured USD and the account's USC differ, and that warning takes the place of the
  // engine's own message.
  EXPECT_EQ(mt5_martingale_pass(input(usc)).vars["message"],
            "账户货币不一致：设置=USD，MT5实际=USC。安全阈值按MT5实际账户单位执行。");
  // With the ea mode the detail line is a fixed sentence, and with dry_run off the dry line
  // changes from the rehearsal text to the live one.
  config.martingale_execution_mode = "ea";
  config.dry_run = false;
  Json ea = {{"latest_decision", {{"action", "PAUSE_EA"}, {"duration_minutes", 15}, {"confidence", 60}}}};
  PassView view = mt5_martingale_pass(input(ea));
  EXPECT_EQ(view.vars["trade_detail"], "马丁模式由EA管理具体订单");
  EXPECT_EQ(view.vars["decision"], "暂停EA / 15分钟 / 60%");
  EXPECT_EQ(*view.dry_line, "真实执行模式");
}

TEST_F(StatusText, ExchangeMartingalePass) {
  Json state = {{"mode", "ANALYZING"}, {"exchange_symbol", "BTCUSDT"}};
  PassView view = exchange_martingale_pass(input(state));
  EXPECT_EQ(view.vars["mt5"], "交易所 · BTCUSDT");
  EXPECT_EQ(view.vars["bridge"], "未连接");
  EXPECT_EQ(view.vars["trade_detail"], "当前无交易所马丁持仓和挂单 · BTCUSDT");
  EXPECT_EQ(view.vars["decision"], "尚未分析");
  // The dry line is optional and stays unset for the exchange ladder, so it must be tested before
  // it is dereferenced.
  EXPECT_FALSE(view.dry_line);
  // Both sides are in the plan, so both are listed, even SHORT with 0 layers. The LONG figure is
  // positions plus orders, here 0 + 3.
  state["martingale_plan"] = {{"sides", {{"LONG", Json::object()}, {"SHORT", Json::object()}}}};
  state["account"] = {{"online", true}, {"currency", "USDT"}, {"martingale_ai", {{"long_orders", 3}}}};
  state["latest_decision"] = {{"action", "PAUSE_EA"}, {"duration_minutes", 10}, {"confidence", 55}};
  view = exchange_martingale_pass(input(state));
  EXPECT_EQ(view.vars["trade_detail"], "LONG挂单/持仓 3层；SHORT挂单/持仓 0层");
  EXPECT_EQ(view.vars["bridge"], "API在线");
  // A submission still placing its levels: our orders rest, no plan on record yet.
  Json placing = state;
  // With no plan to name the sides, only the side that holds something is listed, so SHORT
  // disappears from the text.
  placing.erase("martingale_plan");
  EXPECT_EQ(exchange_martingale_pass(input(placing)).vars["trade_detail"], "LONG挂单/持仓 3层");
  // This still reads the view made before the plan was removed. The same PAUSE_EA action reads
  // differently here than in the MT5 pass, since no EA is involved.
  EXPECT_EQ(view.vars["decision"], "暂停观察 / 10分钟 / 55%");
  // A running analysis: no start time in the past as the next one.
  state["analysis_busy"] = true;
  // Left alone, a time 40 seconds in the past would read as a zero countdown; the busy flag must
  // win over it.
  state["next_analysis_at"] = kNow - 40;
  view = exchange_martingale_pass(input(state));
  EXPECT_EQ(view.vars["mode"], "AI分析中");
  EXPECT_EQ(view.vars["next"], "正在分析");
}

// The exchange ladder's venue line: a venue that answers slowly or is read for
// the first time is not offline; only one whose reads fail is unreadable.
TEST_F(StatusText, ExchangeMartingaleVenueLine) {
  struct Case {
    bool connected, online, smart;
    long long timestamp;
    const char* shown;
  };
  // The timestamp separates the two cases that are not online: 0 means no read has succeeded yet,
  // while one 120 seconds old with online false means reads now fail. Without a connection,
  // smart_enabled decides between connecting and not connected.
  const Case cases[] = {
      {true, true, true, kNowSeconds(), "API在线"},
      {true, false, true, 0, "读取中"},
      {true, false, true, kNowSeconds() - 120, "暂时无法读取"},
      {false, false, false, 0, "未连接"},
      {false, false, true, 0, "连接中"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Json state = {{"mode", "BRIDGE_WAIT"}, {"exchange_symbol", "ETHUSDT"}, {"mt5_open", c.connected},
                  {"smart_enabled", c.smart}};
    // The account is left out when not connected, so those rows run the pass with no account at
    // all.
    if (c.connected) state["account"] = {{"online", c.online}, {"timestamp", c.timestamp}, {"server", "OKX"}};
    const PassView view = exchange_martingale_pass(input(state));
    EXPECT_EQ(view.vars.at("bridge"), c.shown);
    EXPECT_EQ(view.vars.at("mode"), "等待交易所数据");
  }
}

// The exchange ladder shares the MT5 ladder's texts; on screen they name the
// venue and its currency, and the MT5 pass keeps its own words.
TEST_F(StatusText, ExchangeLadderTextsNameTheVenue) {
  struct Case {
    const char* engine;
    const char* shown;
  };
  // Each row covers a different kind of change: the MT5 name replaced by the venue, a clause about
  // MT5 staying open removed together with its punctuation, and USC amounts relabelled USDT. The
  // number itself is not converted.
  const Case cases[] = {
      {"AI挂单计划已提交MT5：共3层；已预计算各成交层数目标价", "AI挂单计划已提交Binance：共3层；已预计算各成交层数目标价"},
      {"AI挂单模式暂停新挂单（MT5保持开启）：区间太窄", "AI挂单模式暂停新挂单：区间太窄"},
      {"正在同步 BTCUSDT 经纪商实时Bid/Ask；MT5保持开启，就绪后自动分析", "正在同步 BTCUSDT Binance实时Bid/Ask，就绪后自动分析"},
      {"已停止新挂单，正在安全退出AI马丁持仓和挂单；MT5将保持开启", "已停止新挂单，正在安全退出AI马丁持仓和挂单"},
      {"撤单返回成功，等待MT5桥接返回最新状态后确认", "撤单返回成功，等待Binance接口返回最新状态后确认"},
      {"LONG AI4风险退出已送达桥接，等待MT5持仓/挂单终态确认", "LONG AI4风险退出已送达Binance，等待Binance持仓/挂单终态确认"},
      {"只看分析已开启，立即分析但不会打开MT5或交易", "只看分析已开启，立即分析但不会交易"},
      {"浮亏达到高风险观察线 -100 USC", "浮亏达到高风险观察线 -100 USDT"},
      {"AI马丁持仓和挂单已安全退出；MT5保持开启，EA及用户手动订单未处理", "AI马丁持仓和挂单已安全退出，非本软件订单未处理"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    // The wording is checked directly and then through the pass, which gets the venue from the
    // account's server code BINANCE and must show the same text. With no plan or decision to
    // explain, trade_reason repeats the message.
    EXPECT_EQ(exchange_ladder_wording(c.engine, "Binance", "USDT"), c.shown);
    Json state = {{"message", c.engine},
                  {"mt5_open", true},
                  {"account", {{"online", true}, {"server", "BINANCE"}, {"currency", "USDT"}}}};
    const PassView view = exchange_martingale_pass(input(state));
    EXPECT_EQ(view.vars.at("message"), c.shown);
    EXPECT_EQ(view.vars.at("trade_reason"), c.shown);
    // The same engine text must pass through the MT5 view unchanged, so the rewriting has to stay
    // on the exchange side.
    const PassView mt5 = mt5_martingale_pass(input({{"message", c.engine}}));
    EXPECT_EQ(mt5.vars.at("message"), c.engine);
  }
  // Without a venue read yet the venue is named generically; without its
  // currency the amounts keep theirs.
  EXPECT_EQ(exchange_ladder_wording("MT5未确认撤单 -5 USC", "", ""), "交易所未确认撤单 -5 USC");
}

// The venue as the texts name it, the exchange ladder's state line and the
// close dialog's note: MT5 words for MT5, the venue's for an exchange.
TEST_F(StatusText, VenueNamesAndTheCloseNote) {
  struct Name {
    const char* code;
    const char* shown;
  };
  // Codes match regardless of case and outer spaces. One without a display name of its own, such
  // as bybit, is shown in capitals, and an empty code stays empty.
  for (const Name& n : {Name{"binance", "Binance"}, Name{"BINANCE", "Binance"}, Name{"okx", "OKX"},
                        Name{" OKX ", "OKX"}, Name{"bybit", "BYBIT"}, Name{"", ""}}) {
    EXPECT_EQ(venue_display_name(n.code), n.shown) << n.code;
  }
  // An empty venue selects the MT5 note; a name selects the exchange note and is inserted into it.
  EXPECT_EQ(close_dialog_note(""), "完全退出只停止 Quorvantis 总控，不会自动关闭 MT5 或处理持仓。");
  EXPECT_EQ(close_dialog_note("OKX"), "完全退出只停止 Quorvantis 总控，不会平掉OKX上的持仓或撤销挂单。");
  EXPECT_EQ(exchange_ladder_mode_label("BRIDGE_WAIT"), "等待交易所数据");
  // Only labels that need exchange wording differ; this code has the same label as in the general
  // table.
  EXPECT_EQ(exchange_ladder_mode_label("AI_PENDING_ACTIVE"), mode_label("AI_PENDING_ACTIVE"));
  const ExchangeLadderVenue at = exchange_ladder_venue(
      {{"mt5_open", true}, {"account", {{"online", true}, {"server", "BINANCE"}, {"currency", "USDT"}}}});
  EXPECT_EQ(at.venue, "Binance");
  EXPECT_EQ(at.currency, "USDT");
  EXPECT_EQ(at.reach, "API在线");
}

// Mode-switch refusals name the engine, the symbol and what is held there.
TEST_F(StatusText, ModeSwitchRefusals) {
  // The first form gives exact position and order counts. The ladder form is used without counts:
  // its flag adds that the exchange cannot confirm at present, and an empty symbol drops the whole
  // location phrase.
  EXPECT_EQ(mode_switch_refusal("马丁模式 · 交易所", "ETHUSDT", 1, 3),
            "马丁模式 · 交易所在 ETHUSDT 上仍有1个持仓、3个挂单，不能切换模式；请先结束这些交易");
  EXPECT_EQ(mode_switch_ladder_refusal("马丁模式 · 交易所", "ETHUSDT", true),
            "马丁模式 · 交易所在 ETHUSDT 上仍有未结束的挂单梯队（交易所当前无法确认），不能切换模式；请先结束这些交易");
  EXPECT_EQ(mode_switch_ladder_refusal("马丁模式 · 交易所", "", false),
            "马丁模式 · 交易所仍有未结束的挂单梯队，不能切换模式；请先结束这些交易");
}

TEST_F(StatusText, MoneyNeverShowsASignedZero) {
  struct Case {
    double value;
    const char* shown;
  };
  // The minus sign is dropped only when the rounded amount is zero: -0.004 gives 0.00, but -0.006
  // rounds to -0.01 and keeps its sign.
  const Case cases[] = {{-0.0, "0.00"}, {-0.004, "0.00"}, {0.004, "0.00"}, {-0.006, "-0.01"},
                        {-0.04, "-0.04"}, {12.345, "12.35"}, {-3.5, "-3.50"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(money_text(c.value), c.shown);
    // Every pass that shows an amount goes through it.
    const Json account = {{"online", true}, {"currency", "USDT"}, {"floating_profit", c.value}};
    EXPECT_EQ(exchange_martingale_pass(input({{"account", account}, {"mt5_open", true}})).vars.at("pnl"),
              std::string(c.shown) + " USDT");
    EXPECT_EQ(mt5_martingale_pass(input({{"account", account}})).vars.at("pnl"), std::string(c.shown) + " USDT");
    // The exchange trader takes its amount from the cached balance's unrealized field, not from an
    // account's floating_profit, so it needs a state of its own.
    const Json balance = {{"unrealized", c.value}, {"currency", "USDT"}};
    EXPECT_EQ(exchange_trader_pass(input({{"cached_balance", balance}})).vars.at("pnl"),
              std::string(c.shown) + " USDT");
  }
}

// Every mode code of every engine has its Chinese label: no code reaches the screen.
TEST_F(StatusText, EveryEngineModeHasAChineseLabel) {
  namespace mg = martingale::mode;
  namespace tr = pure_ai::mode;
  namespace ex = exchange::mode;
  namespace hy = hybrid::modes;
  // This list is written by hand, so a new mode constant is covered only once it is added here.
  // Codes shared by several engines may repeat without harm.
  const char* codes[] = {
      mg::kIdle, mg::kAnalyzing, mg::kAnalysisOnly, mg::kBridgeWait, mg::kDataStale, mg::kWeekendLock,
      mg::kOutOfSession, mg::kObserving, mg::kTrading, mg::kPaused, mg::kPlanValidating, mg::kAiPendingWait,
      mg::kAiPendingMonitoring, mg::kAiPendingActive, mg::kAccountSyncWait, mg::kHybridSyncWait, mg::kSafetyLock,
      mg::kWaitingExit, mg::kClosing,
      tr::IDLE, tr::ANALYZING, tr::ANALYSIS_ONLY, tr::WAITING, tr::FREQUENCY_WAIT, tr::SESSION_WAIT,
      tr::SAFETY_WAIT, tr::SAFETY_LOCK, tr::ACCOUNT_SYNC_WAIT, tr::PLAN_REJECTED, tr::SCALP_CONFIRMATION_WAIT,
      tr::ENTRY_PENDING, tr::ENTRY_SYNC, tr::POSITION_OPEN, tr::MONITORING_POSITION, tr::MONITORING_ORDER,
      tr::EXITING, tr::EXIT_SYNC, tr::AI_SERVICE_WAIT, tr::BRIDGE_WAIT, tr::CONFIG_WAIT, tr::ERROR_WAIT,
      tr::HYBRID_MONITOR_WAIT,
      ex::IDLE, ex::ANALYZING, ex::MONITORING_POSITION, ex::MONITORING_ORDER, ex::EXTERNAL_POSITION_WAIT,
      ex::EXTERNAL_ORDER_WAIT, ex::SESSION_WAIT, ex::ANALYSIS_ONLY, ex::SAFETY_WAIT, ex::ERROR_WAIT,
      ex::FREQUENCY_WAIT, ex::PLAN_REJECTED, ex::WAITING, ex::ENTRY_PENDING, ex::ENTRY_SYNC, ex::POSITION_OPEN,
      ex::SCALP_CONFIRMATION_WAIT,
      hy::HYBRID_ANALYZING, hy::IDLE, hy::SESSION_WAIT, hy::HYBRID_SYNC_WAIT, hy::HYBRID_AI1_ANALYZING,
      hy::HYBRID_AI2_REVIEWING, hy::HYBRID_AI3_REVIEWING, hy::HYBRID_SUBMITTING, hy::HYBRID_EXECUTING,
      hy::HYBRID_EXECUTION_FAILED, hy::HYBRID_AI_SERVICE_WAIT, hy::HYBRID_ANALYSIS_ONLY, hy::HYBRID_WAIT,
  };
  // Three capitals in a row mark a leaked code, while short terms such as AI, EA or MT5 may stay
  // in a label. An unknown code falls back to its own words with spaces, which this pattern
  // catches.
  const std::regex code_letters("[A-Z]{3,}");
  for (const char* code : codes) {
    SCOPED_TRACE(code);
    const std::string label = mode_label(code);
    EXPECT_FALSE(std::regex_search(label, code_letters)) << label;
    // The passes show it so.
    EXPECT_EQ(exchange_trader_pass(input({{"mode", code}})).vars.at("mode"), label);
  }
}

// Covers the detail line for each kind of display status, then the offline view, then which
// account read decides the connection.
TEST_F(StatusText, Mt5TraderPassTable) {
  Json account = {{"online", true}, {"currency", "USD"}, {"pure_ai", {{"positions", 0}, {"orders", 0}, {"floating_profit", 1.5}}}};
  struct Case {
    Json detail;
    std::string trade_detail;
    std::string counts;
  };
  // The counts follow the display status, not the account, which reports 0 and 0 throughout: a
  // pending entry shows 0 / 1 and a position 1 / 0. Prices keep their JSON number form, so 2650.0
  // keeps its decimal and 1 has none.
  const Case cases[] = {
      {{{"kind", "pending_sync"}, {"entry_type", "STOP_MARKET"}, {"side", "LONG"}, {"entry_price", 2650.0},
        {"stop_loss", 2640.0}, {"take_profit", 2670.0}, {"remaining_seconds", 95}},
       "突破Stop挂单 LONG @ 2650.0 | SL 2640.0 | TP 2670.0 | 1分35秒后撤单 | 等待MT5同步确认", "0 / 1"},
      {{{"kind", "position"}, {"side", "SHORT"}, {"entry_price", 1}, {"current_price", 2}, {"stop_loss", 3},
        {"take_profit", 4}, {"next_seconds", 20}},
       "持仓 SHORT @ 1 | 现价 2 | SL 3 | TP 4 | 剩余20秒", "1 / 0"},
      {{{"kind", "waiting"}, {"next_seconds", 3600}}, "等待入场机会 | 约1小时0分后重新分析", "0 / 0"},
      {{{"kind", "flat"}}, "当前无交易员模式持仓和挂单", "0 / 0"},
  };
  for (const Case& c : cases) {
    Json state = {{"last_account", account}, {"display_status", c.detail}, {"mode", "WAITING"}};
    PassView view = mt5_trader_pass(input(state));
    EXPECT_EQ(view.vars["trade_detail"], c.trade_detail);
    EXPECT_EQ(view.vars["counts"], c.counts);
    EXPECT_EQ(view.vars["pnl"], "1.50 USD");
    EXPECT_EQ(view.vars["mt5"], "MT5 · XAUUSDc");
    EXPECT_EQ(view.vars["until"], "单笔最长720分钟");
    EXPECT_TRUE(view.profile_visible);
  }
  // With no account the amounts and counts are dashes, yet the plan's confidence is still shown
  // beside the text for no decision.
  PassView offline = mt5_trader_pass(input({{"last_plan", {{"confidence", 70}}}}));
  EXPECT_EQ(offline.vars["mt5"], "MT5 · XAUUSDc（待连接）");
  EXPECT_EQ(offline.vars["bridge"], "离线");
  EXPECT_EQ(offline.vars["pnl"], "-");
  EXPECT_EQ(offline.vars["counts"], "-");
  EXPECT_EQ(offline.vars["decision"], "尚未分析 / 70%");
  EXPECT_EQ(mt5_trader_pass(input(Json::object())).vars["decision"], "尚未分析 / -%");

  // The engine's last online account against the bridge's own read.
  struct Live {
    Json bridge;
    const char* shown;
  };
  // A null bridge read leaves the engine's last account in charge. Once the bridge has answered,
  // its online flag wins, and an offline answer also hides the profit that the engine's account
  // still holds.
  const Live reads[] = {{Json(), "在线"},                                    // not read yet
                        {Json{{"online", false}, {"currency", "USD"}}, "离线"},  // the bridge went away
                        {account, "在线"}};
  for (const Live& r : reads) {
    PassInput in = input({{"last_account", account}});
    in.bridge_account = r.bridge;
    PassView view = mt5_trader_pass(in);
    EXPECT_EQ(view.vars["bridge"], r.shown) << r.bridge.dump();
    EXPECT_EQ(view.vars["pnl"], std::string(r.shown) == "离线" ? "-" : "1.50 USD");
  }
}

TEST_F(StatusText, ExchangeTraderPass) {
  // The currency is shown in capitals, a balance with no total reads as a dash, and an order that
  // expired 10 seconds ago has 0 seconds left, not a negative number.
  Json state = {{"settlement_currency", "usdc"}, {"cached_balance", {{"unrealized", 2}}}, {"mode", "ANALYZING"},
                {"last_plan", {{"action", "PLAN_SHORT"}, {"confidence", 66}, {"_execution_reason", "等待回踩"}}},
                {"pending", {{"expires_at", kNow - 10}}}, {"symbol", "ETHUSDT"}, {"message", "状态"}};
  PassView view = exchange_trader_pass(input(state));
  EXPECT_EQ(view.vars["pnl"], "2.00 USDC");
  EXPECT_EQ(view.vars["until"], "账户余额 - USDC");
  EXPECT_EQ(view.vars["bridge"], "未配置");
  EXPECT_EQ(view.vars["decision"], "计划做空 / 66%");
  EXPECT_EQ(view.vars["trade_detail"], "交易所挂单 ETHUSDT | 剩余0秒");
  EXPECT_EQ(view.vars["trade_reason"], "等待回踩");
  // With no execution reason and an empty plan reason, the explanation falls back to the last
  // result message.
  state["last_plan"] = {{"reason", ""}};
  state["last_result_message"] = "上次结果";
  EXPECT_EQ(exchange_trader_pass(input(state)).vars["trade_reason"], "上次结果");
  // In IDLE the last result is passed over, although it is still in the state, and the current
  // message is shown.
  state["mode"] = "IDLE";
  state.erase("pending");
  state["cached_balance"] = Json::object();
  state.erase("settlement_currency");
  view = exchange_trader_pass(input(state));
  EXPECT_EQ(view.vars["trade_reason"], "状态");
  EXPECT_EQ(view.vars["pnl"], "0.00 -");
  EXPECT_EQ(view.vars["trade_detail"], "当前无交易所持仓和挂单 | ETHUSDT");
}

TEST_F(StatusText, ExpectedCardForms) {
  // For this short the reward is 100 - 94 = 6 and the risk is 102 - 100 = 2, hence 3.00 : 1. The
  // next check puts the stop at the entry, where no ratio exists and a dash is shown.
  CardView card = expected_decision({{"action", "PLAN_SHORT"}, {"entry", 100}, {"stop_loss", 102}, {"take_profit", 94}},
                                    Json(), 0, kNow, config, std::nullopt);
  EXPECT_EQ(card.direction, "▼ 看跌 / 做空");
  EXPECT_EQ(card.direction_colour, "#f87171");
  EXPECT_EQ(card.rr, "3.00 : 1");
  EXPECT_EQ(card.validity, "有效期：等待下一轮复核");
  EXPECT_EQ(expected_decision({{"entry", 100}, {"stop_loss", 100}, {"take_profit", 94}}, Json(), 0, kNow, config,
                              std::nullopt).rr, "-");
  // A ratio given as words is shown as it stands.
  EXPECT_EQ(expected_decision({{"reward_risk", "高"}}, Json(), 0, kNow, config, std::nullopt).rr, "高");
  // The forecast names both a rise and a fall, so it gets the mixed colour although the fall is
  // said to dominate.
  CardView mixed = expected_decision(Json::object(), "先涨后跌，下跌为主", 0, kNow, config, std::nullopt);
  EXPECT_EQ(mixed.forecast_colour, "#f1c66d");
  EXPECT_EQ(mixed.forecast, "今日剩余走势：先涨后跌，下跌为主");

  Json state = {{"large_trend_probability", 34.6}};
  // The two extra arguments select the ladder layout and supply its state. The card's usual fields
  // are then reused: tp holds the trend probability, 34.6 rounded to 35%, and the environment name
  // is matched despite its capital and trailing space.
  CardView ladder = expected_decision({{"martingale_environment", "Spike "}}, Json(), 0, kNow, config, std::nullopt,
                                      true, &state);
  EXPECT_TRUE(ladder.martingale_layout);
  EXPECT_EQ(ladder.direction, "◆ 马丁环境：快速单边");
  EXPECT_EQ(ladder.direction_colour, "#f87171");
  EXPECT_EQ(ladder.tp, "35%");
  EXPECT_EQ(ladder.sl, "等待复核");
  Json none = Json::object();
  CardView allow = expected_decision({{"action", "ALLOW_EA"}}, Json(), 0, kNow, config, std::nullopt, true, &none);
  EXPECT_EQ(allow.entry, "震荡候选");
  EXPECT_EQ(allow.direction_colour, "#4ade80");
  EXPECT_EQ(allow.rr, "允许运行");
  EXPECT_EQ(allow.confidence, "信心 -");

  // Outside the session every form shows the filter; with the filter off the plan shows.
  CardView filtered = expected_decision({{"action", "PLAN_LONG"}}, Json(), 0, kNow, config, false);
  EXPECT_EQ(filtered.direction, "◆ 时间过滤中");
  EXPECT_EQ(filtered.validity, "下一交易时段恢复分析");
  config.time_constraints_enabled = false;
  EXPECT_EQ(expected_decision({{"action", "PLAN_LONG"}}, Json(), 0, kNow, config, false).direction, "▲ 看涨 / 做多");
}

TEST_F(StatusText, HybridHelpers) {
  EXPECT_EQ(hybrid_owned_floating_profit(Json()), 0);
  // Text that is not a number counts as zero, so the sum is 0 + 2.5 + 1. The next check leaves out
  // long_profit, because only the hybrid-prefixed fields belong to this engine.
  EXPECT_DOUBLE_EQ(hybrid_owned_floating_profit({{"martingale_ai", {{"hybrid_long_profit", "abc"}, {"hybrid_short_profit", 2.5}}},
                                                 {"pure_ai", {{"hybrid", {{"floating_profit", 1}}}}}}),
                   3.5);
  EXPECT_DOUBLE_EQ(hybrid_owned_floating_profit({{"martingale_ai", {{"long_profit", 9}}},
                                                 {"pure_ai", {{"hybrid", {{"floating_profit", 1}}}}}}),
                   1);
  // The availability flag must be a JSON boolean; the string "true" does not count. The second
  // member of the pair tells a known total from a missing one.
  EXPECT_EQ(hybrid_martingale_realized_pnl({{"martingale_ai", {{"hybrid_realized_history_available", "true"},
                                                               {"hybrid_realized_pnl_today", 5}}}}).second,
            false);
  EXPECT_EQ(hybrid_martingale_realized_pnl({{"martingale_ai", {{"hybrid_realized_history_available", true},
                                                               {"hybrid_realized_pnl_today", 5}}}}),
            std::make_pair(5.0, true));
  // Only the first row counts: the second has no close time and the third belongs to another
  // origin. Null instead of a list gives zero marked as unavailable.
  Json rows = Json::array({{{"strategy_origin", "hybrid"}, {"close_time_utc", "x"}, {"realized_pnl", 2}},
                           {{"strategy_origin", "hybrid"}, {"close_time_utc", ""}, {"realized_pnl", 9}},
                           {{"strategy_origin", "pure_ai"}, {"close_time_utc", "x"}, {"realized_pnl", 9}}});
  EXPECT_EQ(hybrid_trader_realized_pnl(rows), std::make_pair(2.0, true));
  EXPECT_EQ(hybrid_trader_realized_pnl(Json()), std::make_pair(0.0, false));

  const std::string label = "双边马丁";
  EXPECT_EQ(hybrid_pending_entry_text(label, 4, Json()), "双边马丁 · AI计划 4层结构挂单");
  EXPECT_EQ(hybrid_pending_entry_text(label, 0, Json::object()), "等待AI给出结构挂单");
  // Once something was submitted, the planned figure is the sum requested per side, 2 + 3 = 5, in
  // place of the 4 passed in. The next check requests 0 in total and so falls back to 4.
  EXPECT_EQ(hybrid_pending_entry_text(label, 4, {{"submitted_total", 3}, {"requested_levels_by_side", {{"LONG", 2}, {"SHORT", 3}}},
                                                 {"risk_trimmed_total", 1}}),
            "双边马丁 · 已向MT5提交 3 / AI计划 5层结构挂单（已按风险预算缩减）");
  EXPECT_EQ(hybrid_pending_entry_text(label, 4, {{"submitted_total", 1}, {"requested_levels_by_side", {{"LONG", 0}}}}),
            "双边马丁 · 已向MT5提交 1 / AI计划 4层结构挂单");
}

TEST_F(StatusText, HybridPass) {
  // Gives conflicting sources on purpose: the account holds 3 positions but none are hybrid, and
  // execution says WAIT while effective_execution says the plans went out. The hybrid count and
  // the effective execution must win.
  Json state = {
      {"enabled", true},
      {"mode", "HYBRID_EXECUTING"},
      {"message", "执行中"},
      {"last_account", {{"online", true}, {"currency", "USD"}, {"positions", 3},
                        {"martingale_ai", {{"hybrid_long_positions", 0}}}}},
      {"last_result",
       {{"display", {{"regime", "range"}, {"confidence", 64}, {"source", "AI1"}}},
        {"execution", "WAIT"},
        {"effective_execution", "ASYNC_PLANS"},
        {"plan_results", Json::array({{{"executed", true}, {"plan_id", "p1"}, {"strategy_kind", "HEDGE_STOP"}},
                                      {{"executed", false}}})},
        {"async_plan_count", 2},
        {"async_plan_rejections", Json::array({{{"reason", "R"}}})},
        {"ai2", {{"async_plans", Json::array({{{"plan_id", "p1"}, {"plan", {{"entry_price", 100}, {"stop_price", 100},
                                                                             {"take_profit", 105}}}}})}}},
        {"strategy_route", {{"preferred_execution", "TRADER"}, {"reasons", Json::array({"a", "b", "c"})}}},
        {"strategy_state", "ACTIVE"}}}};
  PassView view = hybrid_pass(input(state));
  EXPECT_TRUE(view.smart_on);
  EXPECT_EQ(view.vars["counts"], "0 / 0");
  EXPECT_EQ(view.vars["until"], "等待有效策略");
  EXPECT_EQ(view.vars["pnl"], "0.00 USD");
  EXPECT_EQ(view.vars["day_pnl"], "马丁成交待MT5归属同步");
  EXPECT_EQ(view.vars["decision"], "附属计划已提交 / 64%");
  EXPECT_EQ(view.vars["trade_detail"], "混合模式当前阶段：混合计划执行中；本轮附属计划 2 项，已确认 1，失败 1，拒绝 1");
  // Only the first two route reasons are shown, so c is dropped, and the rejection reason is added
  // at the end.
  EXPECT_EQ(view.vars["trade_reason"], "执行中｜路由状态 ACTIVE / 首选 TRADER｜a；b｜附属计划未执行：R");
  EXPECT_EQ(view.card.direction, "◆ 市场状态：震荡");
  EXPECT_EQ(view.card.direction_colour, "#4ade80");
  EXPECT_EQ(view.card.confidence, "市场信心 64%（AI1）");
  // The strategy kind comes from the executed plan result and the price from the AI2 plan with the
  // same plan_id, p1.
  EXPECT_EQ(view.card.entry, "已提交 HEDGE_STOP 100");
  // The reward is 5 and the stop distance is 0; the expected figure equals 5 divided by 1e-12. The
  // expected decision card shows a dash for the same situation.
  EXPECT_EQ(view.card.rr, "盈亏比 5000000000000.00:1");
  EXPECT_EQ(view.card.forecast, "今日剩余走势：等待首次分析");
}

// Switched off, the hybrid engine's last account and next analysis are the
// past: the panel counts what the bridge shows now and runs no countdown.
TEST_F(StatusText, HybridPassOffShowsTheBridgeNotTheLastCycle) {
  const Json busy = {{"online", true}, {"currency", "USD"},
                     {"martingale_ai", {{"hybrid_long_positions", 2}, {"hybrid_long_orders", 6},
                                        {"hybrid_long_profit", -2.82}}}};
  const Json flat = {{"online", true}, {"currency", "USD"}, {"martingale_ai", Json::object()}};
  Json state = {{"enabled", true}, {"mode", "HYBRID_EXECUTING"}, {"next_analysis_at", 1000.0 + 90},
                {"last_account", busy}};
  PassInput on = input(state);
  on.now = 1000.0;
  on.bridge_account = flat;
  PassView view = hybrid_pass(on);
  // While the engine is on, its own last account counts, although the bridge reports nothing held.
  // The 8 protected items are the 2 positions plus the 6 orders.
  EXPECT_EQ(view.vars["counts"], "2 / 6");
  EXPECT_EQ(view.vars["until"], "8项受保护活动");
  EXPECT_NE(view.vars["next"], "等待触发");

  state["enabled"] = false;
  state["mode"] = "IDLE";
  PassInput off = input(state);
  // At 1060 the planned analysis at 1090 is still ahead, so the missing countdown comes from the
  // engine being off and not from the time having passed.
  off.now = 1060.0;
  off.bridge_account = flat;
  view = hybrid_pass(off);
  EXPECT_FALSE(view.smart_on);
  EXPECT_EQ(view.vars["counts"], "0 / 0");
  EXPECT_EQ(view.vars["pnl"], "0.00 USD");
  EXPECT_EQ(view.vars["until"], "等待有效策略");
  EXPECT_EQ(view.vars["next"], "等待触发");
}

TEST_F(StatusText, ControlsLooksAndRearm) {
  EXPECT_EQ(smart_trade_button_look(true).normal, "#b83b52");
  EXPECT_EQ(smart_trade_button_look(false).text, "开启智能交易");
  EXPECT_EQ(analysis_only_button_look(true).text, "只看分析：开启");
  EXPECT_EQ(analysis_only_button_look(false).hover, "#344b67");
  // Martingale leads to pure_ai and hybrid back to martingale; an unknown mode also lands on
  // martingale.
  EXPECT_EQ(next_trading_mode("martingale"), "pure_ai");
  EXPECT_EQ(next_trading_mode("hybrid"), "martingale");
  EXPECT_EQ(next_trading_mode("other"), "martingale");
  // A refresh of 0 seconds must not make a busy loop: the normal delay never goes below 1000 ms in
  // these checks. The faster 250 ms needs both the first argument to be true and a closing or
  // exit-waiting mode.
  config.status_refresh_seconds = 0;
  EXPECT_EQ(rearm_delay_ms(true, "CLOSING", config), 250);
  EXPECT_EQ(rearm_delay_ms(true, "WAITING_EXIT", config), 250);
  EXPECT_EQ(rearm_delay_ms(false, "CLOSING", config), 1000);
  EXPECT_EQ(rearm_delay_ms(true, "IDLE", config), 1000);
  config.pure_ai_timeframe_profile = "scalp";
  config.pure_ai_trade_frequency = "every_analysis";
  EXPECT_EQ(trader_profile_text(config), "短线 · 每次分析必下单");
  // Unknown or empty settings fall back to the medium-short profile and medium frequency.
  config.pure_ai_timeframe_profile = "odd";
  config.pure_ai_trade_frequency = "";
  EXPECT_EQ(trader_profile_text(config), "中短线 · 中频");
  EXPECT_EQ(mode_label("SOME_NEW_CODE"), "SOME NEW CODE");
}

TEST_F(StatusText, DailyReviewConditions) {
  // 2026-12-27 06:00 Beijing = 2026-12-26 22:00 UTC.
  const double six = 1798322400.0;
  // Meets all the conditions at once; each copy below breaks one of them. The analysis ended 200
  // seconds ago and the next is 600 seconds away.
  Ai3Inputs base{"martingale", true, false, six - 200, six + 600, six};
  // At 06:00 Beijing time on the 27th the day to review is the one before, the 26th.
  EXPECT_EQ(ai3_review_day(base), "2026-12-26");
  Ai3Inputs early = base;
  early.now = six - 1;
  // Moves with now, so the analysis is still 200 seconds old and only the hour, one second too
  // early, can refuse the review.
  early.analysis_completed_at = early.now - 200;
  EXPECT_FALSE(ai3_review_day(early));
  Ai3Inputs recent = base;
  // 100 seconds after an analysis is too soon, while the 200 in the base case is enough. Likewise
  // 60 seconds before the next analysis is too close and 600 is not.
  recent.analysis_completed_at = six - 100;
  EXPECT_FALSE(ai3_review_day(recent));
  Ai3Inputs due = base;
  due.next_analysis_at = six + 60;
  EXPECT_FALSE(ai3_review_day(due));
  Ai3Inputs off = base;
  off.smart_enabled = false;
  EXPECT_FALSE(ai3_review_day(off));
  Ai3Inputs trader = base;
  trader.active_mode = "pure_ai";
  EXPECT_FALSE(ai3_review_day(trader));
  Ai3Inputs old = base;
  // This is 07:46:40 in Beijing, already past six, so the hour is not what refuses the review.
  old.now = 1783900000.0;  // July 2026, before the first reviewed day
  old.analysis_completed_at = old.now - 500;
  old.next_analysis_at = 0;
  EXPECT_FALSE(ai3_review_day(old));
}

}  // namespace
}  // namespace qv::shell
