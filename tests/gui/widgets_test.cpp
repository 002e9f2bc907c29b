#include "shell/widgets.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <QEnterEvent>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>

#include "shell/theme.h"

namespace qv::shell {
namespace {

void send_enter(QWidget* widget) {
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QCoreApplication::sendEvent(widget, &enter);
}
void send_leave(QWidget* widget) {
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(widget, &leave);
}
void click(QWidget* widget, int x) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(x, 10), QPointF(x, 10), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &press);
}

TEST(Widgets, RoundedButtonHoverKeepsTheNewNormalColour) {
  int clicks = 0;
  RoundedButton button(nullptr, "设置", [&] { ++clicks; });
  send_enter(&button);
  EXPECT_EQ(button.fill().toStdString(), "#234566");
  button.set_colours("#b83b52", "#cf4b63");
  EXPECT_EQ(button.fill().toStdString(), "#b83b52");  // filled at once, also under the pointer
  send_leave(&button);
  EXPECT_EQ(button.fill().toStdString(), "#b83b52");
  click(&button, 5);
  EXPECT_EQ(clicks, 1);
}

TEST(Widgets, BadgeRedrawsOnlyOnAChange) {
  SmartTradingIndicator badge(nullptr, "#0d1b2e");
  badge.set_enabled(false);
  EXPECT_EQ(badge.redraws(), 0);
  badge.set_enabled(true);
  badge.set_enabled(true);
  EXPECT_EQ(badge.redraws(), 1);
  EXPECT_EQ(badge.text().toStdString(), "智能交易已开启");
}

TEST(Widgets, ModeSwitchReportsTheClickAndWaitsForSetMode) {
  std::vector<std::string> asked;
  TradingModeSwitch modes(nullptr, "martingale", [&](const std::string& mode) { asked.push_back(mode); }, "#07111f");
  for (int x : {0, 111, 112, 224, 335}) click(&modes, x);
  EXPECT_EQ(asked, (std::vector<std::string>{"martingale", "martingale", "pure_ai", "hybrid", "hybrid"}));
  EXPECT_EQ(modes.mode(), "martingale");
  modes.set_mode("hybrid");
  EXPECT_EQ(modes.mode(), "hybrid");
}

TEST(Widgets, TooltipShowsOnceAndLeavesNothingBehind) {
  QLabel target("？");
  target.show();
  Tooltip empty(&target, "");
  Tooltip tip(&target, "说明文字");
  for (int i = 0; i < 2; ++i) {
    send_enter(&target);
    EXPECT_TRUE(tip.shown());
    EXPECT_FALSE(empty.shown());
    send_enter(&target);  // a second enter makes no second window
    send_leave(&target);
    EXPECT_FALSE(tip.shown());
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  int tips = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->windowFlags().testFlag(Qt::ToolTip)) ++tips;
  }
  EXPECT_EQ(tips, 0);
}

TEST(Widgets, AssistantSparkColourFollowsThePhase) {
  AnimatedAssistantButton button(nullptr, [] {});
  EXPECT_EQ(button.text().toStdString(), "AI 助手");
  // phase 0: wave 0.5 -> green 217 (d9), blue 235 (eb).
  EXPECT_EQ(button.spark_colour().name().toStdString(), "#7fd9eb");
}

TEST(Widgets, AssistantSparkMovesOnlyWhileItCanBeSeen) {
  auto pump = [](int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  };
  QWidget window;
  window.resize(200, 60);
  auto* button = new AnimatedAssistantButton(&window, [] {});
  EXPECT_FALSE(button->animating());  // never shown: no timer at all
  window.show();
  QCoreApplication::processEvents();
  if (QGuiApplication::applicationState() != Qt::ApplicationActive) GTEST_SKIP() << "no active application here";
  EXPECT_TRUE(button->animating());
  pump(400);
  EXPECT_GT(button->phase(), 0.0);
  window.hide();
  EXPECT_FALSE(button->animating());
  const double still = button->phase();
  pump(300);
  EXPECT_EQ(button->phase(), still);
}

TEST(Widgets, CheckboxImagesAndThemeTwice) {
  const QImage off = theme::checkbox_image(false);
  const QImage on = theme::checkbox_image(true);
  EXPECT_EQ(off.size(), QSize(18, 18));
  EXPECT_EQ(off.pixelColor(2, 2).name().toStdString(), "#617794");
  EXPECT_EQ(off.pixelColor(8, 8).name().toStdString(), "#0b1728");
  EXPECT_EQ(off.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(on.pixelColor(15, 9).name().toStdString(), "#2db385");
  EXPECT_EQ(on.pixelColor(4, 9).name().toStdString(), "#f7fffb");
  EXPECT_EQ(on.pixelColor(13, 6).name().toStdString(), "#f7fffb");
  EXPECT_EQ(on.pixelColor(3, 3).name().toStdString(), "#17795d");
  auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  theme::apply(*application);
  QStyle* style = application->style();
  theme::apply(*application);  // a second window in one process reuses the theme
  EXPECT_EQ(application->style(), style);
}

}  // namespace
}  // namespace qv::shell
