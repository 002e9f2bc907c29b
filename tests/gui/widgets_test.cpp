#include "shell/widgets.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <numbers>
#include <string_view>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QTimer>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>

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

// Counts the paint events a widget gets and the rects they cover.
class PaintProbe : public QObject {
 public:
  explicit PaintProbe(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;
  QRect covered;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++paints;
      covered |= static_cast<QPaintEvent*>(event)->rect();
    }
    return false;
  }
};

void flush_paints() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

TEST(Widgets, BadgePulseIsCheapOverASecond) {
  QWidget panel;
  panel.resize(220, 60);
  auto* badge = new SmartTradingIndicator(&panel, "#0d1b2e");
  badge->move(10, 10);
  panel.show();
  badge->set_enabled(true);
  // The frames below are the test's own: the badge's timer would add more on
  // a machine slow enough for one of them to outlast a frame.
  ASSERT_NE(badge->findChild<QTimer*>(), nullptr);
  badge->findChild<QTimer*>()->stop();
  flush_paints();
  PaintProbe under(&panel);
  PaintProbe probe(badge);
  // One simulated second of the pulse, frame by frame as the timer makes them.
  int frames = 0;
  for (int ms = 0; ms < 1000; ms += SmartTradingIndicator::kFrameMs, ++frames) {
    badge->advance();
    flush_paints();
  }
  EXPECT_GE(probe.paints, 5);  // it still pulses
  EXPECT_LE(probe.paints, 10);
  EXPECT_TRUE(SmartTradingIndicator::glow_rect().contains(probe.covered)) << "frames repaint only the glow";
  EXPECT_EQ(under.paints, 0) << "a frame repaints nothing beneath the badge";
  // A whole turn of the pulse still takes 2.1 s.
  EXPECT_NEAR(badge->phase(), 2 * std::numbers::pi * frames * SmartTradingIndicator::kFrameMs / 2100, 1e-9);
}

TEST(Widgets, BadgeLooksOnAndOffAcrossSwitches) {
  const QColor background("#0d1b2e");
  SmartTradingIndicator badge(nullptr, background.name());
  // Fresh (off), then on, off and on again: each look is drawn for its state.
  for (bool on : {false, true, false, true}) {
    badge.set_enabled(on);
    const QImage image = badge.grab().toImage();
    EXPECT_EQ(image.pixelColor(18, 17).name(), on ? "#36e39a" : "#ef5268") << on;  // the dot
    // Inside the glow (radius 9.5 at phase 0), outside the dot; off has no glow.
    EXPECT_EQ(image.pixelColor(18, 25).name(), on ? "#174c57" : background.name()) << on;
    EXPECT_EQ(image.pixelColor(18, 31).name(), background.name()) << on;
    int text_pixels = 0;
    int other_pixels = 0;
    for (int x = 34; x < image.width(); ++x) {
      for (int y = 0; y < image.height(); ++y) {
        const QColor pixel = image.pixelColor(x, y);
        const bool greenish = pixel.green() > 150 && pixel.red() < 180;
        const bool reddish = pixel.red() > 200 && pixel.green() < 180;
        if (on ? greenish : reddish) ++text_pixels;
        if (on ? reddish : greenish) ++other_pixels;
      }
    }
    EXPECT_GT(text_pixels, 20) << on;
    EXPECT_EQ(other_pixels, 0) << on << ": the text of the other state";
  }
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

// A wrapped text kept narrower than its cell by a maximum width: the row must
// be as tall as the text at the label's own width, as the status panel and the
// message line build it (a title in column 0, the text across columns 1 to 3).
TEST(Widgets, WrappedLabelRowFitsItsTextAtItsOwnWidth) {
  const QString css = "color: #dbe8f8; font-size: 10pt; padding-top: 7px; padding-bottom: 10px;";
  const QString one_word = QString::fromUtf8("原因");
  struct Case {
    const char* name;
    int repeats;  // how often the word stands in the text
  };
  const Case cases[] = {{"one line", 3}, {"two lines at the maximum width", 0}, {"many lines", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget panel;
    auto* grid = new QGridLayout(&panel);
    grid->setColumnMinimumWidth(0, 160);
    grid->setColumnStretch(1, 1);
    auto* title = new QLabel(QString::fromUtf8("当前原因"));
    auto* text = new WrappedLabel;
    text->setStyleSheet(css);
    text->setMaximumWidth(360);
    grid->addWidget(title, 0, 0, Qt::AlignTop | Qt::AlignLeft);
    grid->addWidget(text, 0, 1, 1, 3);
    panel.resize(1200, 10);
    panel.show();
    text->ensurePolished();
    // The text length that wraps at 360 pixels but would fit the whole cell once.
    const QFontMetrics metrics(text->font());
    int repeats = c.repeats;
    if (repeats == 0) {
      const int target = std::string_view(c.name) == "many lines" ? 900 : 520;
      while (metrics.horizontalAdvance(one_word.repeated(repeats)) < target) ++repeats;
    }
    text->setText(one_word.repeated(repeats));
    panel.adjustSize();
    panel.resize(1200, panel.heightForWidth(1200));
    grid->activate();
    EXPECT_EQ(text->width(), 360);
    const int needed = text->QLabel::heightForWidth(text->width());
    EXPECT_GE(text->height(), needed) << "clipped: the text needs " << needed;
    if (c.repeats == 0) {
      EXPECT_GE(needed, 2 * metrics.lineSpacing()) << "the case must wrap";
    }
  }
}

// A control's error stays on the message line for 30 s of status passes, or
// until the user acts again; the status text that came meanwhile follows.
TEST(Widgets, MessageLineHoldsAnErrorAgainstStatusTexts) {
  foundation::ManualClock clock;
  MessageLine line(clock);
  enum class Call { Status, Error, Action };
  struct Step {
    double advance;  // seconds before the call
    Call call;
    std::string text;
    std::string shown;
  };
  const std::string error = "启动智能交易失败：交易所拒绝了请求";
  const std::vector<Step> steps = {
      {0, Call::Status, "正在后台连接交易所", "正在后台连接交易所"},
      {1, Call::Error, error, error},
      {10, Call::Status, "刷新一", error},
      {19.9, Call::Status, "刷新二", error},
      {0.2, Call::Status, "刷新三", "刷新三"},  // 30.1 s after the error
      {0, Call::Error, error, error},
      {5, Call::Status, "刷新四", error},
      {0, Call::Action, "", error},  // the action's own text comes next
      {0, Call::Status, "已提交：关闭智能交易", "已提交：关闭智能交易"},
      {0, Call::Error, "第二个错误", "第二个错误"},
      {0, Call::Error, error, error},  // a newer error replaces the held one
      {29, Call::Status, "刷新五", error},
  };
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    clock.advance(s.advance);
    const std::string& shown = s.call == Call::Status ? line.status(s.text)
                               : s.call == Call::Error ? line.error(s.text)
                                                       : line.user_action();
    EXPECT_EQ(shown, s.shown) << "step " << k;
    EXPECT_EQ(line.shown(), s.shown) << "step " << k;
  }
  EXPECT_TRUE(line.holding_error());
  clock.advance(1.5);
  EXPECT_EQ(line.status("刷新六"), "刷新六");
  EXPECT_FALSE(line.holding_error());
}

}  // namespace
}  // namespace qv::shell
