/*
 * Compares the status, analysis and caption texts for the chat with exact expected lines. Each
 * formatter takes a plain struct or JSON values and returns one string, so no bot, window or
 * server is needed. Status texts are split into lines, which makes their order and number part of
 * the check. Most formatters are called once with full data and once with little or none, to pin
 * down what stands in for a missing value.
 */
#include "operator/telegram_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/text.h"

namespace qv::operator_ui {
namespace {

std::vector<std::string> lines_of(const std::string& text) { return foundation::split(text, "\n"); }

// The filled case and the default one together fix the fallback of each line.
TEST(TelegramStatus, HybridLinesOnlineAndWithAFailedBridgeRead) {
  HybridTelegramStatus in;
  in.enabled = true;
  // Rounded to two decimals, so the line shows -12.35.
  in.account = TelegramAccount{true, -12.345, "USD"};
  in.positions = 3;
  in.orders = 1;
  in.result = Json{{"regime", "range"}, {"execution", "martingale_two_way"}};
  // The regime here differs from the one in result, and the display's wins: the line shows its
  // trend with 72% confidence. The execution comes from result. Codes in lower case are recognised
  // too.
  in.display = Json{{"regime", "trend"}, {"confidence", 72}};
  in.has_ai1 = true;
  in.forecast = "偏多震荡";
  // 2 × 60 + 5, shown as 2 minutes 5 seconds.
  in.next_seconds = 125;
  in.mode = "RUNNING";
  in.message = "等待信号";
  EXPECT_EQ(
      lines_of(hybrid_status_text(in)),
      (std::vector<std::string>{
          "模式：混合模式", "智能交易：开启", "桥接：在线", "持仓/挂单：3 / 1",
          "浮盈亏：-12.35 USD", "行情状态：趋势 / 信心 72%", "当前执行：双边马丁",
          "今日剩余走势：偏多震荡", "下次分析：约2分5秒", "状态：RUNNING", "原因：等待信号"}));

  // No bridge read, no display, no AI1: the fallbacks of every line.
  HybridTelegramStatus empty;
  // Without a result the execution is taken from here. The code has no label, so it is shown as it
  // is, in upper case. The missing currency leaves a space at the end of the profit line.
  empty.runtime_execution = "anti_martingale";
  EXPECT_EQ(lines_of(hybrid_status_text(empty)),
            (std::vector<std::string>{
                "模式：混合模式", "智能交易：关闭", "桥接：状态暂时不可确认", "持仓/挂单：0 / 0",
                "浮盈亏：0.00 ", "行情状态：转换观察 / 信心 -%", "当前执行：ANTI_MARTINGALE",
                "今日剩余走势：等待首次分析", "下次分析：约0秒", "状态：", "原因："}));
}

// The last entry of each table has no label of its own and must come back unchanged, so a new code
// stays visible in the chat instead of vanishing.
TEST(TelegramStatus, LabelsOfRegimesAndExecutions) {
  struct Case {
    std::string code, label;
  } regimes[] = {{"TREND", "趋势"},
                 {"RANGE", "震荡"},
                 {"TRANSITION", "转换观察"},
                 {"EXTREME_RISK", "极端风险"},
                 {"DIRECTIONAL_RISK", "单边风险观察"},
                 {"OTHER", "OTHER"}},
    executions[] = {{"TRADER", "交易员策略"},
                    {"MARTINGALE_SINGLE", "单边马丁"},
                    {"MARTINGALE_TWO_WAY", "双边马丁"},
                    {"WAIT", "等待观察"},
                    {"X", "X"}};
  for (const Case& c : regimes) EXPECT_EQ(regime_label(c.code), c.label);
  for (const Case& c : executions) EXPECT_EQ(execution_label(c.code), c.label);
}

TEST(TelegramStatus, ExchangeTraderLines) {
  // The currency is shown in upper case. 3700 s is one hour and 100 s, shown as 1 hour 1 minute;
  // the remaining 40 s are dropped.
  ExchangeTraderTelegramStatus in{.account_id = "bn-main",
                                  .symbol = "BTCUSDT",
                                  .currency = "usdt",
                                  .enabled = true,
                                  .has_client = true,
                                  .positions = 1,
                                  .orders = 2,
                                  .balance = 1234.5,
                                  .unrealized = 3.0,
                                  .forecast = "震荡",
                                  .next_seconds = 3700,
                                  .mode = "WAIT",
                                  .message = "ok"};
  EXPECT_EQ(
      lines_of(exchange_trader_status_text(in)),
      (std::vector<std::string>{"模式：交易员模式 · 交易所", "账户：bn-main", "品种：BTCUSDT",
                                "结算币种：USDT", "智能交易：开启", "API：在线", "持仓/挂单：1 / 2",
                                "Balance：1234.50 USDT", "浮盈亏：3.00 USDT", "今日剩余走势：震荡",
                                "下次动作：1小时1分", "状态：WAIT", "原因：ok"}));
  // With no client the API line says so, and balance and currency each become a dash, which gives
  // the "- -" below.
  ExchangeTraderTelegramStatus bare;
  const auto bare_lines = lines_of(exchange_trader_status_text(bare));
  EXPECT_EQ(bare_lines[3], "结算币种：-");
  EXPECT_EQ(bare_lines[5], "API：未配置");
  EXPECT_EQ(bare_lines[7], "Balance：- -");
}

TEST(TelegramStatus, Mt5TraderDetailLinesByKind) {
  // The kind decides which lines appear, while all cases pass the same values. "pending_sync"
  // reads like "waiting" and shows no prices, although they are filled in. The 90 s appear as 1
  // minute 30 seconds under three different captions.
  struct Case {
    std::string kind;
    std::vector<std::string> detail;
  } cases[] = {
      {"pending", {"挂单：BUY LIMIT @ 2300.5", "止损/止盈：2290 / 2320", "剩余撤单时间：1分30秒"}},
      {"position",
       {"持仓：BUY @ 2300.5，现价2305", "止损/止盈：2290 / 2320", "剩余最长持仓：1分30秒"}},
      {"pending_sync", {"当前：等待/空仓", "下次动作约：1分30秒"}},
      {"waiting", {"当前：等待/空仓", "下次动作约：1分30秒"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Mt5TraderTelegramStatus in{
        .enabled = false,
        .online = true,
        .positions = 1,
        .orders = 0,
        .floating_profit = 1.5,
        .currency = "USD",
        .forecast = "偏空",
        .detail = {c.kind, "BUY", "LIMIT", "2300.5", "2305", "2290", "2320", 90.0},
        .mode = "IDLE",
        .message = "-"};
    std::vector<std::string> expected = {"模式：交易员模式", "智能交易：关闭",
                                         "桥接：在线",       "交易员模式持仓/挂单：1 / 0",
                                         "浮盈亏：1.50 USD", "今日剩余走势：偏空"};
    // The detail lines stand between the forecast and the state.
    expected.insert(expected.end(), c.detail.begin(), c.detail.end());
    expected.push_back("状态：等待操作");  // the window's label, not the code
    expected.push_back("原因：-");
    EXPECT_EQ(lines_of(mt5_trader_status_text(in)), expected);
  }
}

TEST(TelegramStatus, MartingaleLinesOnlineOfflineAndWithoutCurve) {
  MartingaleTelegramStatus in{.smart_enabled = true,
                              .mt5_open = true,
                              .account = TelegramAccount{true, 8.0, "USD"},
                              .last_balance = 1000.0,
                              .day_change = 12.5,
                              .day_gap = 4.25,
                              .forecast = "上涨",
                              .mode = "AI_PENDING_ACTIVE",
                              .message = "正常"};
  EXPECT_EQ(lines_of(martingale_status_text(in)),
            (std::vector<std::string>{"智能交易：开启", "MT5：已打开", "桥接：在线",
                                      "浮盈亏：8.00 USD", "Balance：1000.00 USD",
                                      "今日已实现：12.50 USD", "曲线最大差值：4.25 USD",
                                      "今日剩余走势：上涨", "状态：AI挂单运行中", "消息：正常"}));
  // Offline there is no floating profit line, so nine lines are left of ten. The balance line says
  // that no curve is recorded, while the day's figures fall back to 0.00 without a currency.
  MartingaleTelegramStatus offline;
  EXPECT_EQ(lines_of(martingale_status_text(offline)),
            (std::vector<std::string>{
                "智能交易：关闭", "MT5：已关闭", "桥接：离线", "Balance：无曲线记录",
                "今日已实现：0.00 ", "曲线最大差值：0.00 ", "今日剩余走势：", "状态：", "消息："}));
}

// The exchange ladder names its venue, symbol and reach where the MT5 ladder
// names MT5 and its bridge, and its state in the window's words.
TEST(TelegramStatus, ExchangeLadderLinesNameTheVenue) {
  struct Case {
    ExchangeLadderTelegramVenue venue;
    const char* mode;
    std::vector<std::string> head;  // the two venue lines
    const char* state;
  };
  // The last venue has no name and no symbol: the first line then shows a dash, and the second
  // uses the general word for an exchange.
  const Case cases[] = {
      {{"Binance", "ETHUSDT", "API在线"}, "AI_PENDING_ACTIVE", {"交易所：Binance · ETHUSDT", "Binance连接：API在线"},
       "状态：AI挂单运行中"},
      {{"OKX", "ETH-USDT-SWAP", "暂时无法读取"}, "BRIDGE_WAIT",
       {"交易所：OKX · ETH-USDT-SWAP", "OKX连接：暂时无法读取"}, "状态：等待交易所数据"},
      {{"", "", "未连接"}, "IDLE", {"交易所：-", "交易所连接：未连接"}, "状态：等待操作"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head[0]);
    // mt5_open is set on purpose: with an exchange present, it must not bring back an MT5 line.
    MartingaleTelegramStatus in{.smart_enabled = true, .mt5_open = true, .exchange = c.venue, .mode = c.mode};
    const std::vector<std::string> shown = lines_of(martingale_status_text(in));
    // Stops the test here if lines are missing, since the iterators below would otherwise run past
    // the end.
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(shown.begin() + 1, shown.begin() + 3), c.head);
    EXPECT_EQ(shown[shown.size() - 2], c.state);
    for (const std::string& line : shown) {
      EXPECT_EQ(line.find("MT5"), std::string::npos) << line;
      EXPECT_EQ(line.find("桥接"), std::string::npos) << line;
    }
  }
}

TEST(TelegramStatus, AnalysisTextsShowEachOutputOrItsPlaceholder) {
  // An output that is present is printed as JSON indented by two spaces; for a missing one a small
  // placeholder object takes its place.
  const std::string hybrid =
      hybrid_analysis_text({Json{{"regime", "趋势"}}, Json(), Json::object()});
  EXPECT_THAT(hybrid, ::testing::StartsWith(
                          "当前模式：混合模式\n\nAI1 市场研判\n{\n  \"regime\": \"趋势\"\n}"));
  EXPECT_THAT(hybrid, ::testing::HasSubstr("AI4 生命周期管理\n{\n  \"状态\": \"尚无本轮输出\"\n}"));

  // An output that is a plain string is printed as JSON too, so it keeps its quotes.
  EXPECT_EQ(mt5_trader_analysis_text(Json{{"ai1", {{"a", 1}}}, {"ai2", "x"}}),
            "当前模式：交易员模式\n\nAI1\n{\n  \"a\": 1\n}\n\nAI2\n\"x\"");
  // With no outputs only the heading remains, including the blank line that would separate it from
  // the first section.
  EXPECT_EQ(exchange_trader_analysis_text("acc", "ETHUSDT", Json::object()),
            "当前模式：交易员模式 · 交易所\n账户：acc\n品种：ETHUSDT\n\n");

  // AI1 is null here while the second output is present, so the placeholder must appear for AI1
  // alone.
  const auto martingale =
      lines_of(martingale_analysis_text(Json(), Json{{"action", "HOLD"}}, 37.6, 2));
  EXPECT_EQ(martingale[2], "AI1（DeepSeek）市场研判");
  EXPECT_EQ(martingale[3], "{");
  EXPECT_EQ(martingale[4], "  \"状态\": \"尚无AI1分析\"");
  // The probability is rounded to a whole percent: 37.6 becomes 38.
  EXPECT_THAT(martingale_analysis_text(Json(), Json(), 37.6, 2),
              ::testing::HasSubstr("总控状态\n30分钟大单边概率：38%\n连续上升次数：2"));
}

TEST(TelegramStatus, CurveCaption) {
  // 12.345 is rounded to 12.35, and zero data points still give a full caption.
  EXPECT_EQ(telegram_curve_caption(12.345, 0),
            "Balance蓝线 / Equity红线\n最大差值：12.35\n数据点：0");
}

}  // namespace
}  // namespace qv::operator_ui
