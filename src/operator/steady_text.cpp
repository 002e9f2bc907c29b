#include "operator/steady_text.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>

namespace qv::operator_ui {

bool show_text(QLabel* label, const QString& text) {
  if (!label || label->text() == text) return false;
  label->setText(text);
  return true;
}

bool show_style(QWidget* widget, const QString& style_sheet) {
  if (!widget || widget->styleSheet() == style_sheet) return false;
  widget->setStyleSheet(style_sheet);
  return true;
}

namespace {

// A widget is polished (in its own handling of the Polish event) before it
// shows, and a new style polishes it before it sends StyleChange.
bool repolished(const QEvent* event) { return event->type() == QEvent::Show || event->type() == QEvent::StyleChange; }

class OpaqueKeeper : public QObject {
 public:
  explicit OpaqueKeeper(QWidget* widget) : QObject(widget) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (repolished(event)) static_cast<QWidget*>(watched)->setAttribute(Qt::WA_OpaquePaintEvent);
    return false;
  }
};

template <class Widget>
void keep_last(std::vector<std::pair<Widget*, QString>>& writes, Widget* widget, const QString& value) {
  for (auto& [written, last] : writes) {
    if (written == widget) {
      last = value;
      return;
    }
  }
  writes.emplace_back(widget, value);
}
}  // namespace

void keep_opaque(QWidget* widget) {
  widget->setAttribute(Qt::WA_OpaquePaintEvent);
  widget->installEventFilter(new OpaqueKeeper(widget));
}

void PassWrites::text(QLabel* label, const QString& text) {
  if (depth_ == 0) {
    show_text(label, text);
    return;
  }
  keep_last(texts_, label, text);
}

void PassWrites::style(QWidget* widget, const QString& style_sheet) {
  if (depth_ == 0) {
    show_style(widget, style_sheet);
    return;
  }
  keep_last(styles_, widget, style_sheet);
}

void PassWrites::flush() {
  // Styles first: a text is then shaped once, in its final font.
  auto styles = std::exchange(styles_, {});
  auto texts = std::exchange(texts_, {});
  for (const auto& [widget, sheet] : styles) show_style(widget, sheet);
  for (const auto& [label, text] : texts) show_text(label, text);
}

TextSlot::TextSlot(QLabel* label, QString reserve, QColor background, QWidget* parent)
    : QWidget(parent), label_(label), reserve_(std::move(reserve)), background_(background) {
  if (background_.isValid()) keep_opaque(this);
  label_->setParent(this);
  setSizePolicy(label_->sizePolicy());
  setMinimumSize(label_->minimumSize());
  setMaximumSize(label_->maximumSize());
  label_->setGeometry(rect());
}

TextSlot::Room TextSlot::measure() const {
  Room out;
  out.hint = label_->sizeHint();
  out.minimum = label_->minimumSizeHint();
  if (!reserve_.isEmpty() && !label_->wordWrap()) {
    // The reserved text in the label's font (measured once per font), with
    // the label's margins and padding around it.
    if (reserve_font_ != label_->font() || reserve_width_ < 0) {
      reserve_font_ = label_->font();
      reserve_width_ = QFontMetrics(reserve_font_).horizontalAdvance(reserve_);
    }
    const QMargins margins = label_->contentsMargins();
    const int room = reserve_width_ + margins.left() + margins.right() + 2 * label_->margin();
    out.hint.setWidth(std::max(out.hint.width(), room));
    out.minimum.setWidth(std::max(out.minimum.width(), room));
  }
  if (measured_) {
    out.hint.setWidth(std::max(out.hint.width(), room_.hint.width()));
    out.minimum.setWidth(std::max(out.minimum.width(), room_.minimum.width()));
  }
  if (label_->hasHeightForWidth()) out.height = label_->heightForWidth(width());
  return out;
}

QSize TextSlot::sizeHint() const {
  if (!measured_) {
    room_ = measure();
    measured_ = true;
  }
  return room_.hint;
}

QSize TextSlot::minimumSizeHint() const {
  sizeHint();
  return room_.minimum;
}

bool TextSlot::hasHeightForWidth() const { return label_->hasHeightForWidth(); }

int TextSlot::heightForWidth(int width) const { return label_->heightForWidth(width); }

void TextSlot::label_changed() {
  const Room before = room_;
  const bool had = measured_;
  room_ = measure();
  measured_ = true;
  if (!had || !(room_ == before)) updateGeometry();
  label_->setGeometry(rect());
}

bool TextSlot::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::LayoutRequest:
      // The label has no layout above it but this slot: its new text, font
      // or style sheet arrives here as a layout request.
      label_changed();
      return true;
    case QEvent::ChildPolished:
    case QEvent::Show:
      // Its style came, or it changed while the slot was hidden (a hidden
      // slot gets no request).
      label_changed();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void TextSlot::paintEvent(QPaintEvent* event) {
  if (!background_.isValid()) return;
  QPainter painter(this);
  painter.fillRect(event->rect(), background_);
}

void TextSlot::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  label_->setGeometry(rect());
  // The layout keeps the heights it asked for at other widths; a wrapped
  // text that changed since needs another height at this one.
  if (label_->hasHeightForWidth() && label_->heightForWidth(width()) != height()) label_changed();
}

}  // namespace qv::operator_ui
