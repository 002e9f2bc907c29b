#include "shell/theme.h"

#include <QApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

namespace qv::shell::theme {

namespace {

// Replaces the checkbox indicator with the two images; everything else is the
// base style under the style sheet.
class DarkStyle : public QProxyStyle {
 public:
  DarkStyle() : QProxyStyle(QStyleFactory::create("Fusion")), off_(checkbox_image(false)), on_(checkbox_image(true)) {}

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element == PE_IndicatorCheckBox) {
      const bool checked = option->state & State_On;
      const QRect box = option->rect;
      painter->drawImage(QPoint(box.left(), box.top() + (box.height() - 18) / 2), checked ? on_ : off_);
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }

  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight) return 18;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }

 private:
  QImage off_, on_;
};

}  // namespace

void set_style(QWidget* widget, const char* name) {
  widget->setProperty("qvStyle", QString::fromLatin1(name));
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
}

QImage checkbox_image(bool on) {
  QImage image(18, 18, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  const QColor fill(on ? "#17795d" : "#0b1728");
  const QColor border(on ? "#2db385" : "#617794");
  for (int y = 2; y < 16; ++y) {
    for (int x = 2; x < 16; ++x) {
      const bool edge = y == 2 || y == 15 || x == 2 || x == 15;
      image.setPixelColor(x, y, edge ? border : fill);
    }
  }
  if (on) {
    static const int marks[][2] = {{4, 9},  {5, 9},  {5, 10}, {6, 10}, {6, 11}, {7, 11},
                                   {7, 10}, {8, 10}, {8, 9},  {9, 9},  {9, 8},  {10, 8},
                                   {10, 7}, {11, 7}, {11, 6}, {12, 6}, {12, 5}};
    for (const auto& mark : marks) {
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) image.setPixelColor(mark[0] + dx, mark[1] + dy, QColor("#f7fffb"));
      }
    }
  }
  return image;
}

QString style_sheet() {
  return QString::fromUtf8(R"(
* { font-family: "Microsoft YaHei UI"; }
QWidget { background: #07111f; color: #dce8f7; }
QFrame[qvStyle="TFrame"] { background: #07111f; }
QFrame[qvStyle="Panel.TFrame"], QWidget[qvStyle="Panel.TFrame"] { background: #0d1b2e; }
QFrame[qvStyle="Card.TFrame"], QWidget[qvStyle="Card.TFrame"] { background: #11233a; }
QLabel { background: transparent; color: #dce8f7; }
QLabel[qvStyle="Panel.TLabel"] { color: #edf4ff; }
QLabel[qvStyle="Card.TLabel"] { color: #edf4ff; }
QLabel[qvStyle="Muted.TLabel"] { color: #91a4bf; }
QLabel[qvStyle="Title.TLabel"] { font-size: 18pt; font-weight: bold; }
QGroupBox { background: #0d1b2e; border: 1px solid #263b57; margin-top: 14px; padding-top: 8px; }
QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; background: #07111f;
  color: #b9c9df; font-size: 10pt; font-weight: bold; }
QGroupBox QWidget { background: transparent; }
QGroupBox QFrame[qvStyle="Card.TFrame"] { background: #11233a; }
QPushButton { font-size: 9pt; padding: 8px 13px; background: #182b44; color: #e9f2ff;
  border: 1px solid #2a4465; }
QPushButton:hover { background: #223b5c; }
QPushButton:pressed { background: #10223a; }
QPushButton[qvStyle="Primary.TButton"] { background: #347df1; color: white; border-color: #347df1; }
QPushButton[qvStyle="Primary.TButton"]:hover { background: #4b8df5; }
QPushButton[qvStyle="Primary.TButton"]:pressed { background: #2467d3; }
QPushButton[qvStyle="Danger.TButton"] { background: #b83b52; color: white; border-color: #b83b52; }
QPushButton[qvStyle="Danger.TButton"]:hover { background: #cf4b63; }
QPushButton[qvStyle="Danger.TButton"]:pressed { background: #922d41; }
QScrollBar:vertical { background: #081523; border: 1px solid #081523; width: 14px; }
QScrollBar::handle:vertical { background: #172a43; min-height: 24px; }
QScrollBar::handle:vertical:hover { background: #274665; }
QScrollBar::handle:vertical:pressed { background: #33577b; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { background: #172a43; height: 0; }
QLineEdit { background: #0b1728; color: #edf4ff; border: 1px solid #2a4465; padding: 8px; }
QLineEdit:read-only { background: #0b1728; }
QLineEdit:disabled { background: #101c2b; color: #70849d; }
QComboBox { background: #0b1728; color: #edf4ff; border: 1px solid #2a4465; padding: 7px; }
QComboBox QAbstractItemView { background: #0b1728; color: #edf4ff; selection-background-color: #0b1728; }
QSpinBox, QDoubleSpinBox { background: #0b1728; color: #edf4ff; border: 1px solid #2a4465; padding: 6px; }
QCheckBox { background: #07111f; color: #dce8f7; padding: 2px 0; }
QCheckBox:hover { color: #ffffff; }
QMessageBox, QDialog { background: #07111f; }
)");
}

void apply(QApplication& application) {
  if (application.property("qvThemed").toBool()) return;
  application.setProperty("qvThemed", true);
  application.setStyle(new DarkStyle());
  QFont font(kFontFamily);
  font.setPointSize(9);
  application.setFont(font);
  application.setStyleSheet(style_sheet());
}

}  // namespace qv::shell::theme
