#include "operator/png_chart.h"

#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "support/temp_dir.h"

namespace qv::operator_views {
namespace {

namespace fs = std::filesystem;
using foundation::CurvePoint;

// 2026-03-10 12:05:09 Beijing.
constexpr double kNoon = 1773115509.0;

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// A decoder for exactly what the writer produces: checks every chunk's CRC and
// returns the chunk types in order, the header and the unfiltered pixels.
struct Decoded {
  std::vector<std::string> chunks;
  std::uint32_t width = 0, height = 0;
  int depth = 0, colour_type = 0;
  PixelImage pixels{1, 1};
};

Decoded decode(const std::string& png) {
  Decoded out;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, length);
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
    EXPECT_EQ(be32(png, at + 8 + length), crc) << type;
    out.chunks.push_back(type);
    if (type == "IHDR") {
      out.width = be32(data, 0);
      out.height = be32(data, 4);
      out.depth = static_cast<unsigned char>(data[8]);
      out.colour_type = static_cast<unsigned char>(data[9]);
    } else if (type == "IDAT") {
      idat += data;
    }
    at += 12 + length;
  }
  const std::size_t row = out.width * 3 + 1;
  std::string raw(row * out.height, '\0');
  uLongf raw_size = raw.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                       reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
            Z_OK);
  EXPECT_EQ(raw_size, raw.size());
  out.pixels = PixelImage(static_cast<int>(out.width), static_cast<int>(out.height));
  for (std::uint32_t y = 0; y < out.height; ++y) {
    EXPECT_EQ(raw[y * row], '\0') << "filter byte of row " << y;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::size_t i = y * row + 1 + x * 3;
      out.pixels.set(static_cast<int>(x), static_cast<int>(y),
                     {static_cast<std::uint8_t>(raw[i]), static_cast<std::uint8_t>(raw[i + 1]),
                      static_cast<std::uint8_t>(raw[i + 2])});
    }
  }
  return out;
}

CurvePoint point(double time, double balance, double equity) {
  CurvePoint p;
  p.time = time;
  p.balance = balance;
  p.equity = equity;
  return p;
}

// Pixels of a colour inside a rectangle.
int count(const PixelImage& image, Rgb colour, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) n += image.at(x, y) == colour;
  return n;
}

// The pixels of one scale-2 text drawn alone, to compare a label region with.
PixelImage label(std::string_view text) {
  PixelImage image(static_cast<int>(text.size()) * 8, 10);
  image.text(0, 0, text);
  return image;
}

bool region_shows(const PixelImage& image, int x, int y, std::string_view text) {
  const PixelImage expected = label(text);
  for (int yy = 0; yy < expected.height(); ++yy)
    for (int xx = 0; xx < expected.width(); ++xx) {
      const bool lit = expected.at(xx, yy) == kPngText;
      if (lit != (image.at(x + xx, y + yy) == kPngText)) return false;
    }
  return true;
}

TEST(PngChart, FileIsAValidRgbPngWithThreeChunksAndPassesPngcheck) {
  qv::testing::TempDir dir;
  const std::vector<CurvePoint> points{point(kNoon, 1000, 990), point(kNoon + 600, 1010, 1005),
                                       point(kNoon + 1200, 1005, 1012)};
  const fs::path out = dir / "work" / "telegram_curve.png";
  EXPECT_EQ(render_curve_png(points, out), out);
  const std::string bytes = qv::testing::read_text(out);
  const Decoded png = decode(bytes);
  EXPECT_EQ(png.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_EQ(png.width, 1000u);
  EXPECT_EQ(png.height, 520u);
  EXPECT_EQ(png.depth, 8);
  EXPECT_EQ(png.colour_type, 2);
  EXPECT_EQ(png.pixels.bytes(), draw_curve_image(points).bytes())
      << "decoded pixels differ from the drawing";

  // Replacing an existing file.
  render_curve_png({}, out);
  EXPECT_EQ(decode(qv::testing::read_text(out)).pixels.bytes(), draw_curve_image({}).bytes());

  const std::string command = "pngcheck -q '" + out.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system("command -v pngcheck >/dev/null 2>&1"), 0) << "pngcheck is not installed";
  EXPECT_EQ(std::system(command.c_str()), 0) << "pngcheck refused the file";
}

TEST(PngChart, AxesGridAndLabelsWithoutCurvesForFewerThanTwoPoints) {
  const PixelImage none = draw_curve_image({});
  // Left axis at x 95 (3 wide); the bottom grid line, drawn after the axes,
  // covers the bottom axis up to its tick.
  for (int x : {94, 95, 96}) EXPECT_EQ(none.at(x, 200), kPngAxis) << x;
  EXPECT_EQ(none.at(96, 466), kPngAxis);
  EXPECT_EQ(none.at(500, 466), kPngGrid);
  EXPECT_EQ(none.at(200, 200), kPngBackground);
  // Grid lines at y 20, 131 (round 131.25), 242 (242.5 to even), 354, 465.
  for (int y : {131, 242, 354}) {
    EXPECT_EQ(none.at(500, y), kPngGrid) << y;
    EXPECT_EQ(none.at(91, y), kPngAxis) << "tick at " << y;
  }
  EXPECT_TRUE(region_shows(none, 5, 15, "1.00"));
  EXPECT_TRUE(region_shows(none, 5, 126, "0.75"));
  EXPECT_TRUE(region_shows(none, 5, 237, "0.50"));
  EXPECT_TRUE(region_shows(none, 5, 349, "0.25"));
  EXPECT_TRUE(region_shows(none, 5, 460, "0.00"));
  EXPECT_EQ(count(none, kPngBalance, 0, 0, 999, 519) + count(none, kPngEquity, 0, 0, 999, 519), 0);
  EXPECT_EQ(count(none, kPngText, 0, 470, 999, 519), 0) << "no time labels";

  const PixelImage one = draw_curve_image({point(kNoon, 1000, 1000.4)});
  EXPECT_TRUE(region_shows(one, 5, 15, "1001.00"));
  EXPECT_TRUE(region_shows(one, 5, 460, "1000.00"));
  EXPECT_EQ(count(one, kPngBalance, 0, 0, 999, 519) + count(one, kPngEquity, 0, 0, 999, 519), 0);
  EXPECT_EQ(count(one, kPngText, 0, 470, 999, 519), 0);
}

TEST(PngChart, BothLinesRunAcrossTheBoxWithEquityOverBalance) {
  // Balance rises from the bottom to the top; equity stays at the bottom.
  const std::vector<CurvePoint> points{point(kNoon, 1000, 1000), point(kNoon + 3600, 1100, 1000)};
  const PixelImage image = draw_curve_image(points);
  EXPECT_EQ(image.at(980, 20), kPngBalance) << "balance ends at the top right";
  EXPECT_EQ(image.at(538, 243), kPngBalance) << "balance crosses the middle";
  EXPECT_EQ(image.at(500, 465), kPngEquity) << "equity along the bottom, drawn over the axis";
  EXPECT_EQ(image.at(98, 465), kPngEquity) << "equity drawn after balance where they meet";
  EXPECT_TRUE(region_shows(image, 5, 15, "1100.00"));
  EXPECT_TRUE(region_shows(image, 5, 460, "1000.00"));
  // Time labels: 12:05 centred on the first tick, 13:05 kept inside the right edge.
  EXPECT_TRUE(region_shows(image, 75, 477, "12:05"));
  EXPECT_TRUE(region_shows(image, 960, 477, "13:05"));
  EXPECT_EQ(image.at(980, 469), kPngAxis) << "time tick below the box";
}

TEST(PngChart, EqualValuesLieOnTheBottomAxis) {
  const PixelImage image = draw_curve_image(
      {point(kNoon, 1000, 1000), point(kNoon + 60, 1000, 1000), point(kNoon + 120, 1000, 1000)});
  EXPECT_EQ(image.at(300, 465), kPngEquity);
  EXPECT_EQ(
      count(image, kPngBalance, 96, 21, 979, 462) + count(image, kPngEquity, 96, 21, 979, 462), 0);
  EXPECT_TRUE(region_shows(image, 5, 15, "1001.00"));
  EXPECT_TRUE(region_shows(image, 5, 460, "1000.00"));
}

// A long value label must end clear of the axis ticks: the axis moves right.
TEST(PngChart, LongValueLabelsKeepClearOfTheAxis) {
  struct Case {
    double low, high;
    const char* top_label;
    int axis;  // x of the left axis
  };
  const Case cases[] = {
      {1000, 1100, "1100.00", 95},                 // the usual margin
      {9876543.21, 9876600, "9876600.00", 95},     // ten characters still fit
      {98765432.1, 98765500, "98765500.00", 99},   // eleven do not
      {-98765432.1, -98765400, "-98765400.00", 107},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top_label);
    const PixelImage image = draw_curve_image({point(kNoon, c.low, c.low), point(kNoon + 60, c.high, c.low)});
    EXPECT_TRUE(region_shows(image, 5, 15, c.top_label));
    // The axis is three pixels wide around its x; nothing of it left of that.
    EXPECT_EQ(image.at(c.axis - 1, 200), kPngAxis);
    EXPECT_EQ(image.at(c.axis - 2, 200), kPngBackground);
    // Between the label's end and the ticks (they start 6 pixels left of the axis) no text pixel.
    EXPECT_EQ(count(image, kPngText, c.axis - 6, 0, c.axis + 1, 470), 0);
    EXPECT_EQ(image.at(c.axis - 6, 20), kPngAxis) << "tick of the top grid line";
  }
}

TEST(PngChart, TextPrimitive) {
  // A character outside the font is a blank cell of the same width.
  PixelImage image(40, 10);
  image.text(0, 0, "1x1");
  EXPECT_EQ(count(image, kPngText, 8, 0, 15, 9), 0);
  PixelImage expected(40, 10);
  expected.text(0, 0, "1");
  expected.text(16, 0, "1");
  EXPECT_EQ(image.bytes(), expected.bytes());
  // "8" lights all seven segments: at scale 1 every cell but the two inner holes.
  PixelImage eight(3, 5);
  eight.text(0, 0, "8", kPngText, 1);
  EXPECT_EQ(count(eight, kPngText, 0, 0, 2, 4), 13);
  EXPECT_EQ(eight.at(1, 1), kPngBackground);
  EXPECT_EQ(eight.at(1, 3), kPngBackground);
  // Negative grid values carry a leading minus.
  const PixelImage negative = draw_curve_image({point(kNoon, -5, -5), point(kNoon + 60, -4, -4.5)});
  EXPECT_TRUE(region_shows(negative, 5, 460, "-5.00"));
}

TEST(PngChart, UnwritableOutputRaises) {
  qv::testing::TempDir dir;
  qv::testing::write_text(dir / "file", "x");
  EXPECT_THROW(render_curve_png({}, dir / "file" / "curve.png"), foundation::OsError);
}

}  // namespace
}  // namespace qv::operator_views
