/*
 * Checks the curve chart by reading back the lines, texts, plot frame and tooltip it produces,
 * without comparing pixels. Each test builds a Sized chart, hands it account points and compares
 * exact positions, which follow from the canvas size and fixed margins. Hover tests send mouse
 * events straight to the widget, so the tooltip can be read on the next line. Times depend on the
 * process-wide zone, so tests that check them hold a LocalZone while the chart is in use.
 */
#include "operator/chart.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qv::operator_views {
namespace {

using foundation::CurvePoint;

// 2026-03-10 12:05:09 Beijing.
constexpr double kNoon = 1773115509.0;

// The chart writes times on the machine's local clock; pin it for a test.
struct LocalZone {
  // The old value is copied before setenv, which may invalidate the pointer that getenv returned.
  // tzset makes the C library take up the new zone.
  explicit LocalZone(const char* zone) {
    if (const char* given = std::getenv("TZ")) before = given;
    setenv("TZ", zone, 1);
    tzset();
  }
  // An unset variable is removed again and not left as an empty one. Being a destructor, this also
  // runs when an ASSERT leaves the test early.
  ~LocalZone() {
    if (before) {
      setenv("TZ", before->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> before;
};

CurvePoint point(double time, double balance, double equity) {
  CurvePoint p;
  p.time = time;
  p.balance = balance;
  p.equity = equity;
  return p;
}

// Keeps the chart's own order: in a drawn chart the five value labels run from top to bottom and
// the two time labels follow, which is what indexes 5 and 6 rely on.
std::vector<QString> texts_of(const CurveChart& chart) {
  std::vector<QString> out;
  for (const auto& text : chart.texts()) out.push_back(text.text);
  return out;
}

void move_pointer(CurveChart& chart, double x, double y) {
  QMouseEvent move(QEvent::MouseMove, QPointF(x, y), QPointF(x, y), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(&chart, &move);
}

// The chart is shown because a child such as the tooltip counts as visible only when its parent
// is. At 600 by 300 the plot runs from (58, 18) to (582, 266), leaving 18 pixels at the right and
// 34 below.
struct Sized {
  explicit Sized(int w = 600, int h = 300) {
    chart.resize(w, h);
    chart.show();
  }
  CurveChart chart;
};

TEST(CurveChart, EmptyAndSinglePointShowNoticesAndNoTooltip) {
  Sized s;
  EXPECT_FALSE(s.chart.has_points());
  EXPECT_EQ(texts_of(s.chart), std::vector<QString>{"暂无曲线数据"});
  EXPECT_EQ(s.chart.texts()[0].at, QPointF(300, 150));
  EXPECT_EQ(s.chart.plot_frame(), QRectF(QPointF(58, 18), QPointF(582, 266)));
  move_pointer(s.chart, 100, 100);
  EXPECT_FALSE(s.chart.tooltip().isVisible());

  // One point is data but no curve: the notice changes, no lines are drawn, and hovering still
  // shows nothing.
  s.chart.set_points({point(kNoon, 1000, 990.5)});
  EXPECT_TRUE(s.chart.has_points());
  EXPECT_EQ(texts_of(s.chart),
            std::vector<QString>{
                "已收到首个账户数据点\nBalance 1000.00   Equity 990.50\n等待下一次采样后绘制曲线"});
  EXPECT_TRUE(s.chart.lines().empty());
  move_pointer(s.chart, 100, 100);
  EXPECT_FALSE(s.chart.tooltip().isVisible());
}

TEST(CurveChart, LinesSpanTheBoxOverALabelledGrid) {
  const LocalZone beijing("Asia/Shanghai");
  Sized s;
  s.chart.set_points(
      {point(kNoon, 1000, 990), point(kNoon + 60, 1004, 1002), point(kNoon + 3600, 1008, 1000)});
  const auto& lines = s.chart.lines();
  ASSERT_EQ(lines.size(), 7u);  // five grid lines, balance, equity
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i].colour, QColor("#17263a"));
  const auto& balance = lines[5];
  const auto& equity = lines[6];
  EXPECT_EQ(balance.colour, QColor("#4f94ff"));
  EXPECT_EQ(equity.colour, QColor("#fb7185"));
  EXPECT_EQ(balance.width, 2);
  ASSERT_EQ(balance.points.size(), 3u);
  EXPECT_EQ(balance.points.front().x(), 58);
  EXPECT_EQ(balance.points.back().x(), 582);
  // Points are spaced by their index and not by time. The second sample comes 60 seconds after the
  // first and the third 59 minutes later, yet it sits halfway: (58 + 582) / 2 = 320.
  EXPECT_EQ(balance.points[1].x(), 320);
  EXPECT_EQ(balance.points.back().y(), 18) << "highest value on the top edge";
  EXPECT_EQ(equity.points.front().y(), 266) << "lowest value on the bottom edge";
  // Balance and equity share one scale, from the lowest equity 990 to the highest balance 1008.
  // Four steps of 18 / 4 = 4.5 give the five labels.
  const std::vector<QString> expected{"1008.00", "1003.50",     "999.00",     "994.50",
                                      "990.00",  "03-10 12:05", "03-10 13:05"};
  EXPECT_EQ(texts_of(s.chart), expected);
  EXPECT_EQ(s.chart.texts()[5].anchor, Qt::AlignLeft);
  EXPECT_EQ(s.chart.texts()[5].at, QPointF(58, 285));
  EXPECT_EQ(s.chart.texts()[6].anchor, Qt::AlignRight);
  EXPECT_EQ(s.chart.texts()[6].at, QPointF(582, 285));
  EXPECT_EQ(s.chart.hover_positions(), (std::vector<double>{58, 320, 582}));
}

// The times under the plot and in the tooltip read on the same local clock as
// the status panel's times, not in the zone the samples were stamped in.
TEST(CurveChart, TimesFollowTheLocalClock) {
  const std::pair<const char*, QString> zones[] = {{"UTC", "03-10 04:05"}, {"Asia/Shanghai", "03-10 12:05"},
                                                  {"America/New_York", "03-10 00:05"}};
  for (const auto& [zone, first] : zones) {
    // Created before the chart gets its points and alive until the tooltip is read, so both texts
    // are formatted in the same zone.
    const LocalZone local(zone);
    Sized s;
    s.chart.set_points({point(kNoon, 1000, 990), point(kNoon + 3600, 1008, 1000)});
    EXPECT_EQ(s.chart.texts()[5].text, first) << zone;
    move_pointer(s.chart, 58, 40);
    // mid(3) drops the month, so 03-10 04:05 becomes 10 04:05 and completes the tooltip's longer
    // date; the seconds are left unchecked.
    EXPECT_TRUE(s.chart.tooltip().text().startsWith("时间: 2026-03-" + first.mid(3))) << zone;
  }
}

TEST(CurveChart, EqualValuesSitOnTheBottomWithASpanOfOne) {
  Sized s;
  // With equal values the range would be zero and could not be divided by. A span of one puts the
  // scale at 1000 to 1001 and the flat line on the bottom edge.
  s.chart.set_points({point(kNoon, 1000, 1000), point(kNoon + 60, 1000, 1000)});
  for (const auto& p : s.chart.lines()[5].points) EXPECT_EQ(p.y(), 266);
  EXPECT_EQ(s.chart.texts()[0].text, "1001.00");
  EXPECT_EQ(s.chart.texts()[4].text, "1000.00");
}

// A wide value label widened the text past the canvas edge ("10000.87" drawn
// as ".0000.87"): the left margin fits the widest label, never less than 58.
TEST(CurveChart, LeftMarginFitsTheWidestValueLabel) {
  // The labels grow from seven characters to twelve, with a negative value among them, so the
  // margin is tested both at its minimum and beyond it.
  const double values[] = {1000, 10000.87, 1234567.89, -98765432.1};
  for (double low : values) {
    SCOPED_TRACE(low);
    Sized s;
    s.chart.set_points({point(kNoon, low, low), point(kNoon + 60, low + 2, low + 1)});
    const QRectF frame = s.chart.plot_frame();
    EXPECT_GE(frame.left(), CurveChart::kLeft);
    double widest = 0;
    for (int i = 0; i < 5; ++i) {
      const auto& label = s.chart.texts()[static_cast<std::size_t>(i)];
      const double width = CurveChart::text_size(label.text, label.point_size).width();
      widest = std::max(widest, width);
      // Labels end 6 pixels left of the plot and must start at 1 or later, so a label 60 pixels
      // wide needs a margin of at least 67.
      EXPECT_GE(label.at.x() - width, 1.0) << label.text.toStdString() << " starts off the canvas";
      EXPECT_EQ(label.at.x(), frame.left() - 6);
    }
    // No wider than needed: the usual margin unless the label needs more.
    EXPECT_LE(frame.left(), std::max(CurveChart::kLeft, std::ceil(widest) + 8));
    EXPECT_EQ(s.chart.lines()[5].points.front().x(), frame.left()) << "the curve starts at the box";
    EXPECT_EQ(s.chart.lines()[5].points.back().x(), 582);
  }
}

TEST(CurveChart, SmallCanvasIsDrawnAtTheMinimumSize) {
  // The frame ends at (182, 126); adding the margins of 18 and 34 gives a drawing size of 200 by
  // 160, larger than the 100 by 80 widget.
  Sized s(100, 80);
  EXPECT_EQ(s.chart.plot_frame(), QRectF(QPointF(58, 18), QPointF(182, 126)));
}

TEST(CurveChart, HoverShowsTheNearestPointInsideTheCanvas) {
  const LocalZone beijing("Asia/Shanghai");
  Sized s;
  s.chart.set_points(
      {point(kNoon, 1000, 990), point(kNoon + 60, 1004, 1002.25), point(kNoon + 3600, 1008, 1000)});
  struct Case {
    double px, py;
    QString text;
    QPoint at;
  };
  // The tooltip is placed 14 pixels right of and below the pointer: (58, 40) gives (72, 54). At
  // (590, 290) that would be (604, 304), so it is held at 600 - 170 = 430 and 300 - 82 = 218.
  const std::vector<Case> cases{
      {58,
       40,
       "时间: 2026-03-10 12:05:09\nBalance: 1000.00\nEquity: 990.00\n差值: 10.00",
       {72, 54}},
      // 189 is as far from the first point as from the middle one: the first wins.
      {189,
       40,
       "时间: 2026-03-10 12:05:09\nBalance: 1000.00\nEquity: 990.00\n差值: 10.00",
       {203, 54}},
      {330,
       100,
       "时间: 2026-03-10 12:06:09\nBalance: 1004.00\nEquity: 1002.25\n差值: 1.75",
       {344, 114}},
      // Near the right and lower edges the tooltip is held at 170 and 82 pixels in.
      {590,
       290,
       "时间: 2026-03-10 13:05:09\nBalance: 1008.00\nEquity: 1000.00\n差值: 8.00",
       {430, 218}},
  };
  for (const auto& c : cases) {
    move_pointer(s.chart, c.px, c.py);
    EXPECT_TRUE(s.chart.tooltip().isVisible()) << c.px;
    EXPECT_EQ(s.chart.tooltip().text(), c.text) << c.px;
    EXPECT_EQ(s.chart.tooltip().pos(), c.at) << c.px;
  }
  // Redraws keep the tooltip; leaving the canvas hides it.
  s.chart.redraw();
  EXPECT_TRUE(s.chart.tooltip().isVisible());
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&s.chart, &leave);
  EXPECT_FALSE(s.chart.tooltip().isVisible());

  // A tiny canvas never places it closer than 10 pixels to the left and top.
  Sized tiny(120, 60);
  // Here the right and lower limits are negative, 120 - 170 and 60 - 82, so the floor of 10 must
  // be applied after them.
  tiny.chart.set_points({point(kNoon, 1, 1), point(kNoon + 60, 2, 2)});
  move_pointer(tiny.chart, 0, 0);
  EXPECT_EQ(tiny.chart.tooltip().pos(), QPoint(10, 10));
}

}  // namespace
}  // namespace qv::operator_views
