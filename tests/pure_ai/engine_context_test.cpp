// The engine's own context helpers: symbol adoption through the settings
// writer, the analysis-only command door, and the memory it hands the AI roles.
#include <gtest/gtest.h>

#include <string>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "pure_ai/engine.h"
#include "pure_ai/engine_fixture.h"
#include "venues/bridge.h"

namespace qv::pure_ai::test {
namespace {

namespace fs = std::filesystem;

// Gives the text of the exception that f throws, or an empty string when it returns normally.
// Comparing the result with a message therefore also proves that something was thrown.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(EngineTest, AdoptingABrokerGoldSymbolRewritesOnlyThatSetting) {
  const fs::path config = root_ / "config.json";
  // The file starts with a byte order mark and holds a "note" key and a risk value, so the rewrite
  // has to read past the mark and carry the other entries over.
  qv::testing::write_text(config, "\xEF\xBB\xBF{\n  \"trading_symbol\": \"XAUUSD\",\n  \"note\": \"黄金\",\n  \"pure_ai_max_risk_pct\": 2.5\n}");
  auto& e = engine();
  e._adopt_broker_symbol("XAUUSD.m");
  EXPECT_EQ(e.config()->snapshot()->trading_symbol, "XAUUSD.m");
  const Json written = foundation::read_json_file(config);
  EXPECT_EQ(written, (Json{{"trading_symbol", "XAUUSD.m"}, {"note", "黄金"}, {"pure_ai_max_risk_pct", 2.5}}));
  EXPECT_NE(qv::testing::read_text(config).find("黄金"), std::string::npos);  // non-ASCII kept as is

  // Refused symbols change nothing, in memory or on disk.
  for (const char* bad : {"GOLD", "", "XAUUSD\",\"analysis_only\":false,\"x\":\"", "XAUUSD/../../evil"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(failure([&] { e._adopt_broker_symbol(bad); }), "无法自动识别经纪商黄金品种");
    EXPECT_EQ(e.config()->snapshot()->trading_symbol, "XAUUSD.m");
    EXPECT_EQ(foundation::read_json_file(config), written);
  }
}

TEST_F(EngineTest, AdoptionThatCannotSaveSaysSoAndKeepsTheSettingInMemory) {
  const fs::path config = root_ / "config.json";
  qv::testing::write_text(config, "{ not json");
  auto& e = engine();
  const std::string text = failure([&] { e._adopt_broker_symbol("XAUUSDm"); });
  // Only the start of the message is compared, since the reason after the colon depends on the
  // failure. The setting in memory changes even though the call throws.
  EXPECT_EQ(text.rfind("已识别经纪商品种 XAUUSDm，但无法保存到设置：", 0), 0u) << text;
  EXPECT_EQ(e.config()->snapshot()->trading_symbol, "XAUUSDm");
  EXPECT_EQ(qv::testing::read_text(config), "{ not json");  // a broken file is never replaced
}

TEST_F(EngineTest, AnalysisOnlyRefusesEveryCommandBeforeTheBridge) {
  start_service();
  // This must be set before engine(), which builds the shared config from these settings on its
  // first call.
  settings().analysis_only = true;
  auto& e = engine();
  const auto account = bridge_->read_state();
  EXPECT_EQ(failure([&] { e._command(venues::bridge_command::kTraderCancel, account); }),
            "只看分析模式禁止执行MT5交易命令");
  EXPECT_EQ(failure([&] { e._command_for_origin(venues::bridge_command::kTraderClose, account, "hybrid"); }),
            "只看分析模式禁止执行MT5交易命令");
  // The refusal has to come before the bridge: the fake service has received nothing from either
  // call.
  EXPECT_TRUE(service_->commands().empty());

  // The switch is flipped on the running engine through its shared config, with no rebuild. The
  // next command goes out and carries its origin to the service.
  e.config()->update([](foundation::Config& c) { c.analysis_only = false; });
  const auto ack = e._command_for_origin(venues::bridge_command::kTraderCancel, account, "hybrid");
  ASSERT_EQ(service_->commands().size(), 1u);
  EXPECT_EQ(service_->commands()[0]["strategy_origin"], "hybrid");
  EXPECT_FALSE(ack.id.empty());
}

TEST_F(EngineTest, RollingFeedbackIsHandedOutOnceWhileFresh) {
  auto& e = engine();
  const fs::path path = e.data_root() / "latest_ai3.json";
  // A negative argument puts the review time ahead of the clock.
  auto write_review = [&](double minutes_ago) {
    foundation::write_json_atomic(
        path, Json{{"review_time", foundation::iso_utc(clock_.now() - minutes_ago * 60)}, {"ai1_score", 70}});
  };
  // 179 and 181 minutes lie on either side of the age limit.
  write_review(179);
  const Json first = e._latest_feedback();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["feedback_age_minutes"], 179.0);
  EXPECT_EQ(first["usage_rule"], "本反馈只供当前一轮使用；当前MT5证据优先，禁止递归累积。");
  EXPECT_TRUE(e._latest_feedback().is_null());  // used once

  write_review(181);
  EXPECT_TRUE(e._latest_feedback().is_null());  // too old
  write_review(-5);
  EXPECT_TRUE(e._latest_feedback().is_null());  // from the future
  // A new review is handed out again, so neither the earlier use nor the refusals block later
  // ones.
  write_review(3);
  EXPECT_TRUE(e._latest_feedback().is_object());
  // Unreadable JSON gives null like a missing review, not an exception.
  qv::testing::write_text(path, "{broken");
  EXPECT_TRUE(e._latest_feedback().is_null());
}

}  // namespace
}  // namespace qv::pure_ai::test
