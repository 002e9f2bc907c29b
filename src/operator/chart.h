#pragma once
// The canvas of the main window's curve box: a blue balance line and a red
// equity line over a value grid, the first and last times under the plot, and
// the values of the point nearest to the pointer.
//
// The chart is drawn into a list of items (lines and anchored texts) on every
// redraw and painted from that list, so a redraw costs nothing until painted
// and the items can be read back. It is defined here in full: the window in
// shell/ builds it without linking this folder's library.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <QColor>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include "foundation/clock.h"
#include "foundation/curve.h"

namespace qv::operator_views {

class CurveChart : public QWidget {
 public:
  // kLeft is the least left margin; a wider value label widens it so that its
  // first digit stays on the canvas.
  static constexpr double kLeft = 58, kTop = 18, kRightInset = 18, kBottomInset = 34;
  static constexpr double kLabelGap = 6, kLabelInset = 2;

  struct Line {
    std::vector<QPointF> points;
    QColor colour;
    int width = 1;
  };
  // A text placed by one of its sides: Qt::AlignLeft / AlignRight / AlignHCenter,
  // always centred vertically on `at`.
  struct Text {
    QPointF at;
    QString text;
    Qt::Alignment anchor = Qt::AlignHCenter;
    QColor colour;
    int point_size = 9;
  };

  explicit CurveChart(QWidget* parent = nullptr) : QWidget(parent) {
    setMouseTracking(true);
    setAutoFillBackground(false);
    setMinimumSize(10, 10);
    tooltip_ = new QLabel(this);
    tooltip_->setStyleSheet("color: #f8fafc; background: transparent;");
    tooltip_->setFont(QFont("Microsoft YaHei UI", 9));
    tooltip_->setAttribute(Qt::WA_TransparentForMouseEvents);
    tooltip_->hide();
    redraw();
  }

  bool has_points() const { return !points_.empty(); }
  const std::vector<foundation::CurvePoint>& points() const { return points_; }

  void set_points(std::vector<foundation::CurvePoint> points) {
    points_ = std::move(points);
    redraw();
  }

  void redraw() {
    lines_.clear();
    texts_.clear();
    hover_x_.clear();
    const double w = std::max(width(), 200), h = std::max(height(), 160);
    double low = 0, high = 0, span = 1;
    double left = kLeft;
    std::vector<QString> values;  // the grid labels, top line first
    if (points_.size() >= 2) {
      low = high = points_.front().balance;
      for (const auto& p : points_) {
        low = std::min({low, p.balance, p.equity});
        high = std::max({high, p.balance, p.equity});
      }
      span = std::max(high - low, 1.0);
      for (int i = 0; i <= 4; ++i) {
        values.push_back(money(low + span * (4 - i) / 4.0));
        left = std::max(left, std::ceil(text_size(values.back(), 9).width()) + kLabelGap + kLabelInset);
      }
    }
    const double top = kTop, right = std::max(w - kRightInset, left + 1), bottom = h - kBottomInset;
    frame_ = QRectF(QPointF(left, top), QPointF(right, bottom));
    const QColor muted("#8294ad");
    if (points_.empty()) {
      texts_.push_back({QPointF(w / 2, h / 2), "暂无曲线数据", Qt::AlignHCenter, muted, 9});
    } else if (points_.size() == 1) {
      const auto& p = points_.front();
      const QString text =
          QString("已收到首个账户数据点\nBalance %1   Equity %2\n等待下一次采样后绘制曲线")
              .arg(money(p.balance), money(p.equity));
      texts_.push_back({QPointF(w / 2, h / 2), text, Qt::AlignHCenter, QColor("#b9c8db"), 10});
    } else {
      for (int i = 0; i <= 4; ++i) {
        const double y = top + (bottom - top) * i / 4.0;
        lines_.push_back({{QPointF(left, y), QPointF(right, y)}, QColor("#17263a"), 1});
        texts_.push_back({QPointF(left - kLabelGap, y), values[static_cast<std::size_t>(i)], Qt::AlignRight, muted, 9});
      }
      Line balance{{}, QColor("#4f94ff"), 2}, equity{{}, QColor("#fb7185"), 2};
      const auto n = static_cast<double>(points_.size() - 1);
      for (std::size_t k = 0; k < points_.size(); ++k) {
        const double x = left + (right - left) * static_cast<double>(k) / n;
        hover_x_.push_back(x);
        balance.points.emplace_back(x, bottom - (points_[k].balance - low) / span * (bottom - top));
        equity.points.emplace_back(x, bottom - (points_[k].equity - low) / span * (bottom - top));
      }
      lines_.push_back(std::move(balance));
      lines_.push_back(std::move(equity));
      texts_.push_back(
          {QPointF(left, h - 15), short_time(points_.front().time), Qt::AlignLeft, muted, 9});
      texts_.push_back(
          {QPointF(right, h - 15), short_time(points_.back().time), Qt::AlignRight, muted, 9});
    }
    update();
  }

  // The pointer at canvas position (px, py): the nearest point's values, the
  // earlier point on a tie, kept inside the canvas.
  void hover(double px, double py) {
    if (hover_x_.empty()) return;
    std::size_t best = 0;
    for (std::size_t k = 1; k < hover_x_.size(); ++k)
      if (std::abs(hover_x_[k] - px) < std::abs(hover_x_[best] - px)) best = k;
    const auto& p = points_[best];
    tooltip_->setText(QString("时间: %1\nBalance: %2\nEquity: %3\n差值: %4")
                          .arg(QString::fromStdString(foundation::format_local_time(p.time, "%Y-%m-%d %H:%M:%S")),
                               money(p.balance), money(p.equity), money(p.gap())));
    tooltip_->adjustSize();
    const double x = std::min(px + 14, static_cast<double>(std::max(width() - 170, 10)));
    const double y = std::min(py + 14, static_cast<double>(std::max(height() - 82, 10)));
    tooltip_->move(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    tooltip_->show();
    tooltip_->raise();
  }
  void hide_tooltip() { tooltip_->hide(); }

  const std::vector<Line>& lines() const { return lines_; }
  const std::vector<Text>& texts() const { return texts_; }
  const std::vector<double>& hover_positions() const { return hover_x_; }
  QRectF plot_frame() const { return frame_; }
  const QLabel& tooltip() const { return *tooltip_; }
  // The box a text takes when painted at that size.
  static QSizeF text_size(const QString& text, int point_size) {
    return QFontMetricsF(QFont("Microsoft YaHei UI", point_size))
        .boundingRect(QRectF(0, 0, 4000, 4000), Qt::AlignCenter, text)
        .size();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillRect(rect(), QColor("#0b1728"));
    painter.setPen(QPen(QColor("#263b57"), 1));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.drawRect(frame_);
    for (const auto& line : lines_) {
      painter.setPen(QPen(line.colour, line.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      painter.drawPolyline(line.points.data(), static_cast<int>(line.points.size()));
    }
    for (const auto& text : texts_) {
      painter.setFont(QFont("Microsoft YaHei UI", text.point_size));
      painter.setPen(text.colour);
      const QSizeF box = text_size(text.text, text.point_size);
      double x = text.at.x() - box.width() / 2;
      if (text.anchor & Qt::AlignLeft) x = text.at.x();
      if (text.anchor & Qt::AlignRight) x = text.at.x() - box.width();
      painter.drawText(QRectF(x, text.at.y() - box.height() / 2, box.width(), box.height()),
                       static_cast<int>(Qt::AlignCenter), text.text);
    }
  }
  void resizeEvent(QResizeEvent*) override { redraw(); }
  void mouseMoveEvent(QMouseEvent* event) override {
    hover(event->position().x(), event->position().y());
  }
  void leaveEvent(QEvent*) override { hide_tooltip(); }

 private:
  static QString money(double value) { return QString::number(value, 'f', 2); }
  static QString short_time(double epoch) {
    return QString::fromStdString(
        foundation::format_local_time(epoch, "%m-%d %H:%M"));
  }

  std::vector<foundation::CurvePoint> points_;
  std::vector<Line> lines_;
  std::vector<Text> texts_;
  std::vector<double> hover_x_;
  QRectF frame_;
  QLabel* tooltip_ = nullptr;
};

}  // namespace qv::operator_views
