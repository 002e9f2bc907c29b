#pragma once
// How the windows' one-second passes write their labels. Every write that Qt
// sees costs text shaping, style matching, a layout of the row and its
// ancestors and a repaint, so a pass writes only what changed:
// - show_text and show_style touch a widget only when its text or style
//   sheet differs from what it shows (a new style sheet re-polishes the
//   widget and lays its row out again, even when it is the same sheet);
// - PassWrites holds a pass's writes until the pass ends, so a field that two
//   parts of a pass write (the engine's text, then the AI views') is drawn
//   once, with the last value;
// - TextSlot stands in the layout for a label whose text changes in place (a
//   countdown): a new text that fits the room the label had repaints the
//   label alone and lays nothing out.
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <utility>
#include <vector>

namespace qv::operator_ui {

// Each returns whether it changed the widget.
bool show_text(QLabel* label, const QString& text);
bool show_style(QWidget* widget, const QString& style_sheet);

// Keeps a widget that paints every pixel of its rect opaque to the repaint,
// so that a frame of it paints it alone. The style sheet's polish drops the
// attribute of a widget under a rule with a transparent background (every
// widget in a group box), and then each frame also paints the styled panels
// beneath it: the group box's frame and title, shaped again.
void keep_opaque(QWidget* widget);

class PassWrites {
 public:
  void text(QLabel* label, const QString& text);
  void style(QWidget* widget, const QString& style_sheet);

  // While one lives, writes wait; the last one to end shows them.
  class Scope {
   public:
    explicit Scope(PassWrites& writes) : writes_(writes) { ++writes_.depth_; }
    ~Scope() {
      if (--writes_.depth_ == 0) writes_.flush();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    PassWrites& writes_;
  };

 private:
  void flush();
  int depth_ = 0;
  // In the order first written, the last value of each.
  std::vector<std::pair<QLabel*, QString>> texts_;
  std::vector<std::pair<QWidget*, QString>> styles_;
};

class TextSlot : public QWidget {
 public:
  // Takes the label as its child. Its width never shrinks: the widest text
  // shown so far keeps its room, and a one-line label holds from the start
  // the room of `reserve` (its widest countdown), so a digit more or fewer
  // lays nothing out. Its height follows the text. With the colour of the
  // panel beneath, the slot paints that itself, so a new text repaints the
  // slot and its label and not the styled panel around them.
  explicit TextSlot(QLabel* label, QString reserve = {}, QColor background = {}, QWidget* parent = nullptr);
  QLabel* label() const { return label_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Room {
    QSize hint, minimum;
    int height = -1;  // at the slot's width, for a wrapped text
    bool operator==(const Room&) const = default;
  };
  Room measure() const;
  // The label asked for a layout: the slot passes it on only when the label
  // needs other room.
  void label_changed();

  QLabel* label_;
  QString reserve_;
  mutable QFont reserve_font_;
  mutable int reserve_width_ = -1;
  QColor background_;
  mutable Room room_;
  mutable bool measured_ = false;
};

}  // namespace qv::operator_ui
