#pragma once
// What the main window's source files share: the small widgets and texts
// of its layout and controls.
#include <QLabel>
#include <QPainter>
#include <QString>
#include <QWidget>

#include <exception>
#include <string>

#include "foundation/json.h"
#include "foundation/values.h"
#include "operator/steady_text.h"
#include "shell/theme.h"
#include "shell/widgets.h"

namespace qv::shell::app_parts {

inline QString q(const std::string& text) { return QString::fromStdString(text); }

inline QLabel* label(const QString& text, const QString& css = {}) {
  auto* out = new QLabel(text);
  if (!css.isEmpty()) out->setStyleSheet(css);
  return out;
}

// A wrapped text whose row grows to the lines it needs at its own width.
inline QLabel* wrapped_label(const QString& css = {}) {
  auto* out = new WrappedLabel("-");
  if (!css.isEmpty()) out->setStyleSheet(css);
  return out;
}

// A label whose text changes in place (a countdown) on a panel of that
// colour: a new text that fits its room repaints it alone. `reserve` is its
// widest countdown.
inline QWidget* slot(QLabel* label, const char* panel, const QString& reserve = {}) {
  return new operator_ui::TextSlot(label, reserve, QColor(panel));
}
// The widest "time left" texts of a countdown, at the clock's widest digits.
inline const QString kCountdownRoom = "59分59秒后（00:00:00）";
inline const QString kValidityRoom = "失效/复核至 59分59秒后（00:00:00）";

// The update dot: one circle whose colour the updater changes.
class Dot : public QWidget {
 public:
  explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(12, 12); }
  void set_colours(const QString& fill, const QString& outline) {
    fill_ = fill;
    outline_ = outline;
    update();
  }
  QString fill() const { return fill_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(theme::kBackground));
    painter.setPen(QColor(outline_));
    painter.setBrush(QColor(fill_));
    painter.drawEllipse(QRectF(2, 2, 8, 8));
  }

 private:
  QString fill_ = "#52657d";
  QString outline_ = "#52657d";
};

// The refusal's own text.
inline std::string what_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "未知错误";
  }
}

inline bool engine_on(const Json& state) {
  return foundation::is_json_true(foundation::field(state, "smart_enabled")) ||
         foundation::is_json_true(foundation::field(state, "enabled"));
}

}  // namespace qv::shell::app_parts
