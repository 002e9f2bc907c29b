#include "operator/ai_log_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>

#include "foundation/json.h"
#include "support/fake_ai_provider.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {
namespace fs = std::filesystem;

const std::string kEnglish = "Price is holding above support while momentum fades";

std::string tab_text(AiViews& views, const char* key) {
  return views.log_window()->tab(key)->toPlainText().toStdString();
}
std::string label(QLabel* l) { return l->text().toStdString(); }

void drain() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The role outputs of an engine and its log folder, behind a translating
// provider on the fake AI provider.
class AiViewsTest : public ::testing::Test {
 protected:
  AiViewsTest() {
    testing::write_text(dir_ / "private/provider.json",
                        foundation::to_json_text(Json{{"provider",
                                                       {{"base_url", fake_.base_url() + "/v1"},
                                                        {"model", "m"},
                                                        {"api_key", "sk-test"},
                                                        {"api_format", "openai_chat"}}}}));
    fake_.set_default_answer(R"({"translation": "价格守在支撑位上方，动能减弱"})");
    log_root_ = dir_ / "logs";
  }
  AiViewsServices services() {
    return {.outputs = [this] { return outputs_; },
            .snapshot_plan = [this] { return AiSnapshotPlan::hybrid(log_root_); },
            .fetch = operator_views::provider_display_translation(dir_ / "private/provider.json"),
            .clock = &clock_};
  }
  // Lets every worker finish and their posts reach the views.
  void settle(AiViews& views) {
    views.translator().wait_idle();
    views.snapshot().wait_idle();
    drain();
  }

  testing::TempDir dir_;
  testing::FakeAiProvider fake_;
  foundation::ManualClock clock_{1767000000.0};
  fs::path log_root_;
  AiRoleOutputs outputs_{.mode = "hybrid"};
};

TEST_F(AiViewsTest, TheWindowShowsTheActiveModeAndHidesOnClose) {
  outputs_.ai2 = Json{{"action", " PAUSE_EA "}, {"reason", ""}, {"nested", {{"direction", "LONG"}}}};
  AiViews views(services());
  EXPECT_EQ(views.log_window(), nullptr) << "built on the first press";
  views.toggle_log_window();
  AiLogWindow* window = views.log_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(views.log_window_visible());
  EXPECT_EQ(window->windowTitle().toStdString(), "Quorvantis - AI分析过程");
  ASSERT_EQ(window->tabs()->count(), 4);
  EXPECT_EQ(window->tabs()->tabText(3).toStdString(), "AI4 退出评级");

  const Json ai2 = foundation::parse_json(tab_text(views, "AI2"));
  EXPECT_EQ(ai2["动作"], "暂停观察");
  EXPECT_EQ(ai2["决策原因"], "AI已完成分析，当前等待最新行情确认");
  EXPECT_EQ(ai2["nested"]["方向"], "做多") << "labels at every depth";
  EXPECT_NE(tab_text(views, "AI2").find("  \"动作\""), std::string::npos) << "indented by 2, Chinese kept";
  EXPECT_EQ(foundation::parse_json(tab_text(views, "AI1")), (Json{{"状态", "尚无混合模式AI1分析"}}));
  EXPECT_EQ(foundation::parse_json(tab_text(views, "AI4")), (Json{{"状态", "尚无混合模式AI4判断"}}));
  EXPECT_EQ(foundation::parse_json(tab_text(views, "AI3")), (Json{{"状态", "尚无AI3复盘"}})) << "no snapshot yet";

  QCloseEvent close;
  QCoreApplication::sendEvent(window, &close);
  EXPECT_TRUE(window->isHidden());
  EXPECT_FALSE(views.log_window_visible());
  outputs_.mode = "martingale";
  views.refresh();
  EXPECT_EQ(foundation::parse_json(tab_text(views, "AI1")), (Json{{"状态", "尚无混合模式AI1分析"}})) << "hidden tabs wait";
  views.toggle_log_window();
  EXPECT_EQ(views.log_window(), window) << "the same window again";
  EXPECT_FALSE(window->isHidden());
  EXPECT_EQ(foundation::parse_json(tab_text(views, "AI1")), (Json{{"状态", "尚无AI1分析"}})) << "refreshed when shown";
  views.toggle_log_window();
  EXPECT_TRUE(window->isHidden());
}

TEST_F(AiViewsTest, AnUnchangedTabIsNotRewrittenAndAChangeKeepsTheScroll) {
  Json long_record = Json::object();
  for (int i = 0; i < 200; ++i) long_record["k" + std::to_string(1000 + i)] = i;
  outputs_.ai4 = long_record;
  AiViews views(services());
  views.toggle_log_window();
  QPlainTextEdit* area = views.log_window()->tab("AI4");
  views.log_window()->resize(900, 650);
  drain();
  QScrollBar* bar = area->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 10);
  bar->setValue(bar->maximum() / 2);
  const int revision = area->document()->revision();
  views.refresh_tabs();
  EXPECT_EQ(area->document()->revision(), revision) << "nothing changed: not rewritten";

  const double fraction = static_cast<double>(bar->value()) / bar->maximum();
  long_record["k1000"] = "changed";
  outputs_.ai4 = long_record;
  views.refresh_tabs();
  EXPECT_NE(area->document()->revision(), revision);
  EXPECT_NE(tab_text(views, "AI4").find("changed"), std::string::npos);
  EXPECT_NEAR(static_cast<double>(bar->value()) / bar->maximum(), fraction, 0.05);
}

TEST_F(AiViewsTest, EnglishProseIsTranslatedForTheScreenOnly) {
  outputs_.mode = "pure_ai";
  outputs_.ai1 = Json{{"reason", kEnglish}, {"decision_evidence", kEnglish}, {"summary", kEnglish}};
  const Json before = outputs_.ai1;
  const fs::path role_log = dir_ / "ai1/latest.json";
  testing::write_text(role_log, foundation::to_json_text(before));
  const std::string log_bytes = testing::read_text(role_log);

  AiViews views(services());
  views.toggle_log_window();
  EXPECT_EQ(foundation::parse_json(tab_text(views, "AI1"))["决策原因"], kEnglish) << "shown as written until it arrives";
  settle(views);
  const Json shown = foundation::parse_json(tab_text(views, "AI1"));
  EXPECT_EQ(shown["决策原因"], "价格守在支撑位上方，动能减弱") << "arrival refreshes the tab";
  EXPECT_EQ(shown["summary"], "价格守在支撑位上方，动能减弱");
  EXPECT_EQ(shown["决策依据"], kEnglish) << "relabelled evidence stays untranslated";
  EXPECT_EQ(label(views.cards()->card("AI1")), "价格守在支撑位上方，动能减弱") << "the card too";

  EXPECT_EQ(outputs_.ai1, before) << "the engine's output is untouched";
  EXPECT_EQ(testing::read_text(role_log), log_bytes) << "the role log is untouched";
  for (const auto& request : fake_.requests()) {
    EXPECT_EQ(request.api_key, "sk-test");
    EXPECT_NE(request.raw_body.find("Price is holding"), std::string::npos);
  }
  const std::size_t asked = fake_.request_count();
  EXPECT_GE(asked, 2u);
  views.refresh();
  settle(views);
  EXPECT_EQ(fake_.request_count(), asked) << "cached translations are not asked again";
}

TEST_F(AiViewsTest, CardsAgesAndTheForecast) {
  testing::write_text(log_root_ / "ai1/x.json", "{}");
  outputs_.ai1 = Json{{"summary", "多头结构"},
                      {"scenario_probabilities",
                       {{"bullish_continuation_probability", 0.55}, {"bearish_continuation_probability", 0.45}}}};
  outputs_.ai2 = Json{{"action", "PAUSE_EA"}, {"_decision_time", "2026-12-29T09:15:00Z"}};
  outputs_.ai4 = Json{{"action", "MOVE_STOP"}, {"_hybrid_source", "混合马丁"}};
  AiViews views(services());
  AiCardsPanel* cards = views.cards();
  // No review yet: the placeholder record, whether or not the snapshot's
  // worker is back before the cards are drawn.
  views.refresh();
  EXPECT_EQ(label(cards->card("AI3")), "尚无AI3复盘");
  settle(views);
  views.refresh();
  EXPECT_EQ(label(cards->card("AI3")), "尚无AI3复盘") << "a snapshot without a review";
  // The review lands with the next snapshot, due once its gap has passed.
  testing::write_text(log_root_ / "ai3/review.json",
                      R"({"summary": "复盘：趋势延续", "review_time_utc": "2026-12-29T09:19:00Z"})");
  clock_.advance(AiSummarySnapshot::kMinimumGap);
  clock_.set(foundation::parse_iso_time("2026-12-29T09:20:00Z").value());
  views.refresh();
  settle(views);
  views.refresh();
  EXPECT_EQ(label(cards->card("AI1")), "多头结构");
  EXPECT_EQ(label(cards->card("AI2")), "暂停观察");
  EXPECT_EQ(label(cards->card("AI3")), "复盘：趋势延续");
  EXPECT_EQ(label(cards->card("AI4")), "混合马丁：收紧止损保护");
  EXPECT_EQ(label(cards->age("AI2")), "5分钟前") << "the record's own time";
  EXPECT_EQ(label(cards->age("AI3")), "1分钟前");
  EXPECT_EQ(label(cards->age("AI4")), "尚无时间") << "no record time and no ai4 folder";
  EXPECT_NE(label(cards->age("AI1")), "尚无时间") << "the ai1 folder's newest file";
  EXPECT_EQ(views.day_direction(), "看涨（55%）｜多头结构");
  EXPECT_EQ(views.expected_forecast(), "今日剩余走势：看涨（55%）｜多头结构");
  EXPECT_EQ(label(cards->forecast()), views.expected_forecast());
  EXPECT_EQ(views.forecast_colour(), "#4ade80");

  outputs_ = {.mode = "pure_ai", .times = {{"ai1", "2026-12-29T08:20:00Z"}}};
  outputs_.ai1 = Json{{"summary", "x"}};
  views.refresh();
  EXPECT_EQ(label(cards->card("AI4")), "等待交易员模式持仓管理评估");
  EXPECT_EQ(label(cards->age("AI1")), "1小时前") << "the trader's own role times";
  EXPECT_EQ(views.day_direction(), "等待AI1完成本轮多周期预测");
  EXPECT_EQ(views.forecast_colour(), "#8297b3");
}

}  // namespace
}  // namespace qv::operator_ui
