#include "shell/widgets.h"

#include <QEnterEvent>
#include <QGuiApplication>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "operator/steady_text.h"

namespace qv::shell {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// Frame rates of the two animations and the length of one wave.
constexpr int kSparkFrameMs = 80;
constexpr double kSparkPeriodMs = 2300;
constexpr double kPulsePeriodMs = 2100;

QFont ui_font(int points, bool bold, const QString& family = "Microsoft YaHei UI") {
  QFont font(family);
  font.setPointSize(points);
  font.setBold(bold);
  return font;
}

QPainterPath rounded(double x1, double y1, double x2, double y2, double r) {
  QPainterPath path;
  path.addRoundedRect(QRectF(x1, y1, x2 - x1, y2 - y1), r, r);
  return path;
}

QString hex2(int value) { return QString("%1").arg(std::clamp(value, 0, 255), 2, 16, QChar('0')); }

}  // namespace

RoundedButton::RoundedButton(QWidget* parent, const QString& text, std::function<void()> command,
                             const QString& background, const QString& hover, const QString& foreground,
                             const QString& parent_background, int width, int height)
    : QWidget(parent),
      text_(text),
      command_(std::move(command)),
      normal_(background),
      hover_(hover),
      foreground_(foreground),
      parent_background_(parent_background),
      fill_(background) {
  setFixedSize(width, height);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void RoundedButton::set_text(const QString& text) {
  if (text == text_) return;
  text_ = text;
  update();
}

void RoundedButton::set_colours(const QString& normal, const QString& hover) {
  if (normal == normal_ && hover == hover_ && fill_ == normal) return;
  normal_ = normal;
  hover_ = hover;
  fill_ = normal;
  update();
}

void RoundedButton::paintEvent(QPaintEvent*) {
  // The face is drawn once per text and colour: an animated child repaints
  // about thirty times a second and text shaping is the costly part.
  const qreal ratio = devicePixelRatioF();
  if (face_key_ != fill_ + '\n' + text_ || face_.size() != size() * ratio) {
    face_ = QPixmap(size() * ratio);
    face_.setDevicePixelRatio(ratio);
    QPainter face(&face_);
    face.setRenderHint(QPainter::Antialiasing);
    face.fillRect(rect(), QColor(parent_background_));
    face.fillPath(rounded(1, 1, width() - 1, height() - 1, 11), QColor(fill_));
    face.setPen(QColor(foreground_));
    face.setFont(ui_font(9, true));
    face.drawText(rect(), Qt::AlignCenter, text_);
    face_key_ = fill_ + '\n' + text_;
  }
  QPainter painter(this);
  painter.drawPixmap(0, 0, face_);
  painter.setRenderHint(QPainter::Antialiasing);
  paint_extra(painter);
}

void RoundedButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && command_) command_();
}

void RoundedButton::enterEvent(QEnterEvent*) {
  fill_ = hover_;
  update();
}

void RoundedButton::leaveEvent(QEvent*) {
  fill_ = normal_;
  update();
}

AnimatedAssistantButton::AnimatedAssistantButton(QWidget* parent, std::function<void()> command,
                                                 const QString& parent_background)
    : RoundedButton(parent, "AI 助手  ✦", std::move(command), "#0f766e", "#0d9488", "#eef5ff",
                    parent_background, 132, 38) {
  set_text("AI 助手");
  timer_.setInterval(kSparkFrameMs);
  connect(&timer_, &QTimer::timeout, this, [this] { step(); });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this] { sync_timer(); });
}

QColor AnimatedAssistantButton::spark_colour() const {
  const double wave = (std::sin(phase_) + 1) / 2;
  return QColor("#7f" + hex2(static_cast<int>(190 + 55 * wave)) + hex2(static_cast<int>(215 + 40 * wave)));
}

void AnimatedAssistantButton::step() {
  // One turn of the wave takes the same 2.3 s at any frame rate.
  phase_ = std::fmod(phase_ + kTwoPi * kSparkFrameMs / kSparkPeriodMs, kTwoPi);
  // A frame nobody can see (scrolled away, covered, minimised) is not drawn.
  if (window()->isMinimized() || visibleRegion().isEmpty()) return;
  update(100, 0, 32, height());
}

// The animation runs only while the button can be seen and the application
// is the active one, at a rate a slow shimmer needs: every repaint of the
// small rect still walks the styled page under it, so frames cost CPU.
void AnimatedAssistantButton::sync_timer() {
  const bool wanted = isVisible() && QGuiApplication::applicationState() == Qt::ApplicationActive;
  if (wanted && !timer_.isActive()) timer_.start();
  if (!wanted && timer_.isActive()) timer_.stop();
}
void AnimatedAssistantButton::showEvent(QShowEvent*) { sync_timer(); }
void AnimatedAssistantButton::hideEvent(QHideEvent*) { sync_timer(); }

void AnimatedAssistantButton::paint_extra(QPainter& painter) {
  if (spark_.isEmpty()) {
    // The glyph's outline, centred on the origin, made once.
    spark_.addText(0, 0, ui_font(10, true, "Segoe UI Symbol"), "✦");
    spark_.translate(-spark_.boundingRect().center());
  }
  const double wave = (std::sin(phase_) + 1) / 2;
  painter.translate(115.5 + 1.5 * std::sin(phase_), 18 - 1.8 * wave);
  painter.fillPath(spark_, spark_colour());
}

SmartTradingIndicator::SmartTradingIndicator(QWidget* parent, const QString& background)
    : QWidget(parent), background_(background) {
  setFixedSize(150, 34);
  // The badge fills its whole rect itself, so a frame need not repaint the
  // styled panel beneath it.
  operator_ui::keep_opaque(this);
  timer_.setParent(this);  // findable, so a test can drive the frames itself
  timer_.setInterval(kFrameMs);
  connect(&timer_, &QTimer::timeout, this, [this] { advance(); });
}

QString SmartTradingIndicator::text() const { return enabled_ ? "智能交易已开启" : "智能交易已关闭"; }

void SmartTradingIndicator::set_enabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  phase_ = 0;
  ++redraws_;
  // The pulse needs frames only while on; off is a still picture.
  if (enabled_) timer_.start();
  else timer_.stop();
  update();
}

int SmartTradingIndicator::glow_look() const {
  const double pulse = (std::sin(phase_) + 1) / 2;
  // Blue byte of the glow and its radius in quarter pixels.
  return static_cast<int>(70 + 35 * pulse) * 1000 + static_cast<int>(std::lround((7 + 5 * pulse) * 4));
}

void SmartTradingIndicator::advance() {
  if (!enabled_) return;
  // One turn of the pulse takes the same 2.1 s at any frame rate.
  phase_ = std::fmod(phase_ + kTwoPi * kFrameMs / kPulsePeriodMs, kTwoPi);
  if (window()->isMinimized() || visibleRegion().isEmpty()) return;
  // A frame that would draw the same pixels is not drawn.
  if (glow_look() == drawn_look_) return;
  update(glow_rect());
}

void SmartTradingIndicator::paintEvent(QPaintEvent* event) {
  const qreal ratio = devicePixelRatioF();
  if (face_.isNull() || face_on_ != enabled_ || face_.size() != size() * ratio) {
    glow_tiles_.clear();
    face_ = QPixmap(size() * ratio);
    face_.setDevicePixelRatio(ratio);
    QPainter face(&face_);
    face.setRenderHint(QPainter::Antialiasing);
    face.fillRect(rect(), QColor(background_));
    face.setPen(QColor(enabled_ ? "#78f5bc" : "#ff8796"));
    face.setFont(ui_font(10, true));
    face.drawText(QRectF(34, 0, width() - 34, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    face_on_ = enabled_;
  }
  QPainter painter(this);
  if (enabled_ && glow_rect().contains(event->rect())) {
    const int look = glow_look();
    auto tile = glow_tiles_.find(look);
    if (tile == glow_tiles_.end()) {
      QPixmap square(glow_rect().size() * ratio);
      square.setDevicePixelRatio(ratio);
      QPainter drawing(&square);
      drawing.translate(-glow_rect().topLeft());
      drawing.drawPixmap(0, 0, face_);
      paint_dot(drawing);
      tile = glow_tiles_.insert(look, square);
    }
    painter.drawPixmap(glow_rect().topLeft(), *tile);
    drawn_look_ = look;
    return;
  }
  painter.drawPixmap(0, 0, face_);
  paint_dot(painter);
  if (enabled_) drawn_look_ = glow_look();
}

void SmartTradingIndicator::paint_dot(QPainter& painter) const {
  painter.setRenderHint(QPainter::Antialiasing);
  if (enabled_) {
    const double pulse = (std::sin(phase_) + 1) / 2;
    const double radius = 7 + 5 * pulse;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#174c" + hex2(static_cast<int>(70 + 35 * pulse))));
    painter.drawEllipse(QPointF(18, 17), radius, radius);
    painter.setPen(QColor("#8bffd0"));
    painter.setBrush(QColor("#36e39a"));
  } else {
    painter.setPen(QColor("#ff8a9a"));
    painter.setBrush(QColor("#ef5268"));
  }
  painter.drawEllipse(QRectF(13, 12, 10, 10));
}

TradingModeSwitch::TradingModeSwitch(QWidget* parent, const std::string& mode,
                                     std::function<void(const std::string&)> command, const QString& background)
    : QWidget(parent), mode_(mode), command_(std::move(command)), background_(background) {
  setFixedSize(336, 42);
  setCursor(Qt::PointingHandCursor);
}

namespace {
struct Segment {
  const char* code;
  const char* label;
  const char* fill;
};
constexpr Segment kSegments[] = {
    {"martingale", "马丁模式", "#2f7df4"}, {"pure_ai", "交易员模式", "#0d9488"}, {"hybrid", "混合模式", "#a855f7"}};
}  // namespace

std::string TradingModeSwitch::mode_at(int x) { return kSegments[std::clamp(x / 112, 0, 2)].code; }

void TradingModeSwitch::set_mode(const std::string& mode) {
  mode_ = mode;
  update();
}

void TradingModeSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), QColor(background_));
  painter.setPen(QColor("#29415f"));
  painter.setBrush(QColor("#14243a"));
  painter.drawPath(rounded(2, 3, 334, 39, 18));
  painter.setFont(ui_font(9, true));
  for (int i = 0; i < 3; ++i) {
    const bool selected = mode_ == kSegments[i].code;
    const QRectF box(4 + 112 * i, 5, 108, 32);
    painter.fillPath(rounded(box.left(), box.top(), box.right(), box.bottom(), 16),
                     QColor(selected ? kSegments[i].fill : "#14243a"));
    painter.setPen(QColor(selected ? "#ffffff" : "#8ea3bd"));
    painter.drawText(QRectF(box.left(), 5, box.width(), 32), Qt::AlignCenter, QString::fromUtf8(kSegments[i].label));
  }
}

void TradingModeSwitch::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !command_) return;
  command_(mode_at(static_cast<int>(event->position().x())));
}

Tooltip::Tooltip(QWidget* widget, const QString& text) : QObject(widget), widget_(widget), text_(text) {
  widget->installEventFilter(this);
}

Tooltip::~Tooltip() { hide_tip(); }

bool Tooltip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget_) {
    if (event->type() == QEvent::Enter) show_tip();
    if (event->type() == QEvent::Leave) hide_tip();
  }
  return false;  // other handlers still see the event
}

void Tooltip::show_tip() {
  if (window_ || text_.isEmpty() || !widget_) return;
  auto* label = new QLabel(text_);
  label->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  label->setAttribute(Qt::WA_DeleteOnClose);
  label->setWordWrap(true);
  label->setMaximumWidth(390 + 22);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setStyleSheet(
      "QLabel { background: #0b1728; color: #dce8f7; border: 1px solid #263b57; padding: 7px 10px;"
      " font-family: 'Microsoft YaHei UI'; font-size: 9pt; }");
  const QPoint at = widget_->mapToGlobal(QPoint(widget_->width() + 6, 0));
  label->move(at);
  label->show();
  window_ = label;
}

void Tooltip::hide_tip() {
  if (window_) {
    window_->close();
    window_ = nullptr;
  }
}

WrappedLabel::WrappedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) { setWordWrap(true); }

int WrappedLabel::heightForWidth(int width) const { return QLabel::heightForWidth(std::min(width, maximumWidth())); }

const std::string& MessageLine::status(const std::string& text) {
  latest_status_ = text;
  if (holding_ && clock_.monotonic() < held_until_) return shown_;
  holding_ = false;
  shown_ = text;
  return shown_;
}

const std::string& MessageLine::error(const std::string& text) {
  shown_ = text;
  holding_ = true;
  held_until_ = clock_.monotonic() + kErrorHoldSeconds;
  return shown_;
}

const std::string& MessageLine::user_action() {
  holding_ = false;
  return shown_;
}

}  // namespace qv::shell
