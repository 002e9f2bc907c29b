#pragma once
// A small line chart of curve points as a PNG file, drawn without an imaging
// library: an RGB buffer with its own line and 3 x 5 digit primitives, encoded
// by a minimal PNG writer over zlib. Used for the curve photo sent to Telegram.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/curve.h"

namespace qv::operator_views {

using Rgb = std::array<std::uint8_t, 3>;

inline constexpr Rgb kPngBackground{255, 255, 255};
inline constexpr Rgb kPngAxis{80, 90, 105};
inline constexpr Rgb kPngGrid{235, 238, 242};
inline constexpr Rgb kPngText{55, 65, 81};
inline constexpr Rgb kPngBalance{37, 99, 235};
inline constexpr Rgb kPngEquity{220, 38, 38};

// Rows top to bottom, three bytes per pixel; every pixel starts white.
class PixelImage {
 public:
  PixelImage(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const;
  // Pixels outside the image are ignored.
  void set(int x, int y, Rgb colour);
  void dot(int x, int y, Rgb colour, int radius = 1);
  void line(int x0, int y0, int x1, int y1, Rgb colour);
  // Glyphs of the 3 x 5 font; any character outside it is a blank cell.
  void text(int x, int y, std::string_view value, Rgb colour = kPngText, int scale = 2);
  const std::vector<std::uint8_t>& bytes() const { return rgb_; }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> rgb_;
};

// The chart of the points (oldest first) as pixels; times are labelled in Beijing time.
PixelImage draw_curve_image(const std::vector<foundation::CurvePoint>& points, int width = 1000,
                            int height = 520);

// PNG bytes: signature, IHDR (8-bit RGB), one IDAT (zlib level 6, filter 0 on
// every row), IEND. Throws ValueError when zlib fails.
std::string encode_png(const PixelImage& image);

// Draws and writes the whole file (creating its folder); returns output.
// Throws OsError when the folder or the file cannot be written.
std::filesystem::path render_curve_png(const std::vector<foundation::CurvePoint>& points,
                                       const std::filesystem::path& output, int width = 1000,
                                       int height = 520);

}  // namespace qv::operator_views
