#pragma once
// The small painted widgets of the main window: the rounded button used for
// every action, the animated assistant button, the smart-trading badge, the
// three-way mode switch and a hover tooltip. They hold no trading logic; the
// window changes their texts and colours.
#include <QColor>
#include <QHash>
#include <QLabel>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>

#include "foundation/clock.h"

namespace qv::shell {

// The rule of the main window's message line: a control's error stays in
// sight until the user acts again, and at least kErrorHoldSeconds, while the
// status passes keep writing their ordinary texts. Each call returns the text
// the line shows afterwards; a status text that arrived during the hold is
// remembered and shown by the first status call after it.
class MessageLine {
 public:
  static constexpr double kErrorHoldSeconds = 30.0;
  explicit MessageLine(const foundation::Clock& clock) : clock_(clock) {}
  const std::string& status(const std::string& text);
  const std::string& error(const std::string& text);
  // The user started another action: a held error gives way at once.
  const std::string& user_action();
  const std::string& shown() const { return shown_; }
  bool holding_error() const { return holding_; }

 private:
  const foundation::Clock& clock_;
  std::string shown_;
  std::string latest_status_;
  bool holding_ = false;
  double held_until_ = 0;  // monotonic seconds
};

class RoundedButton : public QWidget {
 public:
  RoundedButton(QWidget* parent, const QString& text, std::function<void()> command,
                const QString& background = "#172a43", const QString& hover = "#234566",
                const QString& foreground = "#eef5ff", const QString& parent_background = "#07111f",
                int width = 128, int height = 38);

  void set_text(const QString& text);
  QString text() const { return text_; }
  // New normal and hover colours; the shape takes the normal colour at once,
  // also while the pointer is over it.
  void set_colours(const QString& normal, const QString& hover);
  QString normal() const { return normal_; }
  QString hover() const { return hover_; }
  QString fill() const { return fill_; }
  void set_command(std::function<void()> command) { command_ = std::move(command); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  virtual void paint_extra(class QPainter&) {}

 private:
  QString text_;
  std::function<void()> command_;
  QString normal_, hover_, foreground_, parent_background_;
  QString fill_;
  QPixmap face_;
  QString face_key_;
};

class AnimatedAssistantButton : public RoundedButton {
 public:
  AnimatedAssistantButton(QWidget* parent, std::function<void()> command,
                          const QString& parent_background = "#07111f");
  double phase() const { return phase_; }
  bool animating() const { return timer_.isActive(); }
  QColor spark_colour() const;

 protected:
  void paint_extra(QPainter& painter) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void step();
  void sync_timer();
  QTimer timer_;
  double phase_ = 0;
  QPainterPath spark_;
};

class SmartTradingIndicator : public QWidget {
 public:
  // One pulse frame every this many ms. Each frame is a wake-up of the
  // window's thread, a paint and a flush to the display: at five a second
  // the slow glow (a 5 px swell over 2.1 s) still reads as breathing, and
  // the frames cost less than the rest of the window on.
  static constexpr int kFrameMs = 200;

  SmartTradingIndicator(QWidget* parent, const QString& background);
  // Redraws only when the flag changes.
  void set_enabled(bool enabled);
  bool is_on() const { return enabled_; }
  int redraws() const { return redraws_; }
  double phase() const { return phase_; }
  QString text() const;
  // One pulse frame, as the timer makes it.
  void advance();
  // The part of the badge a pulse frame changes: the glow at its widest.
  static QRect glow_rect() { return QRect(5, 4, 26, 26); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  // What a pulse frame draws, rounded as it lands on pixels.
  int glow_look() const;
  // The glow and the dot over the face.
  void paint_dot(QPainter& painter) const;
  QString background_;
  bool enabled_ = false;
  double phase_ = 0;
  int redraws_ = 0;
  int drawn_look_ = -1;
  QTimer timer_;
  // The still parts (background, dot, text) per state: text shaping is the
  // costly part of a frame.
  QPixmap face_;
  bool face_on_ = false;
  // A pulse frame repaints only the glow's square: each look's square is
  // drawn once (a few dozen looks) and then copied.
  QHash<int, QPixmap> glow_tiles_;
};

class TradingModeSwitch : public QWidget {
 public:
  TradingModeSwitch(QWidget* parent, const std::string& mode,
                    std::function<void(const std::string&)> command, const QString& background);
  void set_mode(const std::string& mode);
  const std::string& mode() const { return mode_; }
  // The mode a click at x selects.
  static std::string mode_at(int x);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::string mode_;
  std::function<void(const std::string&)> command_;
  QString background_;
};

// A word-wrapped text of any length (the current reason, the message line):
// its row is as tall as the text at the width the label really gets. A plain
// wrapped QLabel reports its height for the whole cell even when its maximum
// width keeps it narrower, so a text that wraps once more is clipped top and
// bottom.
class WrappedLabel : public QLabel {
 public:
  explicit WrappedLabel(const QString& text = {}, QWidget* parent = nullptr);
  int heightForWidth(int width) const override;
};

// Shows a dark tip beside the widget while the pointer is over it.
class Tooltip : public QObject {
 public:
  Tooltip(QWidget* widget, const QString& text);
  ~Tooltip() override;
  bool shown() const { return window_ != nullptr; }
  void show_tip();
  void hide_tip();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> widget_;
  QString text_;
  QPointer<QLabel> window_;
};

}  // namespace qv::shell
