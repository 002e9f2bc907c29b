#pragma once
// The dark theme every window of the application uses: the colours, the named
// styles (a widget takes one with set_style(widget, "Muted.TLabel")) and the
// checkbox indicator drawn from two 18 x 18 images.
#include <QImage>
#include <QString>

class QApplication;
class QWidget;

namespace qv::shell::theme {

inline constexpr const char* kBackground = "#07111f";
inline constexpr const char* kPanel = "#0d1b2e";
inline constexpr const char* kCard = "#11233a";
inline constexpr const char* kText = "#edf4ff";
inline constexpr const char* kMuted = "#91a4bf";
inline constexpr const char* kFrameLine = "#263b57";
inline constexpr const char* kFontFamily = "Microsoft YaHei UI";

// Gives a widget one of the named styles ("Panel.TFrame", "Card.TLabel",
// "Primary.TButton", "Dark.TEntry", ...).
void set_style(QWidget* widget, const char* name);
QString style_sheet();
// The checkbox indicator images; on draws the check mark.
QImage checkbox_image(bool on);
// Installs the theme on the application once; later calls change nothing.
void apply(QApplication& application);

}  // namespace qv::shell::theme
