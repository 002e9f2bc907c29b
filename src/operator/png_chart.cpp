/*
 * Turns curve points into a PNG file in three stages: the chart is drawn into an RGB buffer, the
 * buffer is packed into PNG chunks, and the finished bytes are written out. Drawing of lines, dots
 * and text ends in PixelImage::set, which drops pixels outside the image, so the code above it
 * does no clipping. Balance and equity share one vertical scale, taken from the points themselves.
 * Each stage uses only the result of the one before, so a chart can also be drawn or encoded
 * without touching the disk.
 */
#include "operator/png_chart.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "foundation/clock.h"
#include "foundation/errors.h"

namespace qv::operator_views {
namespace {

constexpr int kLabelX = 5;         // where the value labels start
// Must equal the 4 * scale step in PixelImage::text at scale 2: three cells of glyph and one
// blank, two pixels each. The left margin depends on it.
constexpr int kGlyphAdvance = 8;   // one character at scale 2

// Nearest integer, halves to the even neighbour (the default rounding mode).
int round_even(double value) { return static_cast<int>(std::nearbyint(value)); }

// Each glyph: five rows of three cells, top row first, "#" lit.
struct Glyph {
  char ch;
  const char* rows[5];
};

constexpr Glyph kFont[] = {
    {'0', {"###", "#.#", "#.#", "#.#", "###"}}, {'1', {".#.", "##.", ".#.", ".#.", "###"}},
    {'2', {"###", "..#", "###", "#..", "###"}}, {'3', {"###", "..#", "###", "..#", "###"}},
    {'4', {"#.#", "#.#", "###", "..#", "..#"}}, {'5', {"###", "#..", "###", "..#", "###"}},
    {'6', {"###", "#..", "###", "#.#", "###"}}, {'7', {"###", "..#", "..#", "..#", "..#"}},
    {'8', {"###", "#.#", "###", "#.#", "###"}}, {'9', {"###", "#.#", "###", "..#", "###"}},
    {'.', {"...", "...", "...", "...", ".#."}}, {'-', {"...", "...", "###", "...", "..."}},
    {':', {"...", ".#.", "...", ".#.", "..."}},
};

// Returns a pointer into the static table, so it stays valid; nullptr tells text() to leave the
// cell blank.
const Glyph* glyph_for(char ch) {
  for (const auto& glyph : kFont)
    if (glyph.ch == ch) return &glyph;
  return nullptr;
}

// Shifts give big-endian order on any host: 1000 is written as 00 00 03 e8.
void put_u32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>((value >> 24) & 0xff));
  out.push_back(static_cast<char>((value >> 16) & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

// The length field counts the data alone, while the checksum covers type and data. That is why
// start is taken after the length has been written.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.append(type);
  out.append(data);
  const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + start);
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

// Sizes below 1 become 1, so the buffer holds at least one pixel. rgb_ is sized from the two
// clamped members, which therefore have to be declared before it.
PixelImage::PixelImage(int width, int height)
    : width_(std::max(width, 1)),
      height_(std::max(height, 1)),
      rgb_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3, 255) {}

// Unlike set(), this does no range check: x and y must lie inside the image.
Rgb PixelImage::at(int x, int y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                         static_cast<std::size_t>(x)) *
                        3;
  return {rgb_[i], rgb_[i + 1], rgb_[i + 2]};
}

void PixelImage::set(int x, int y, Rgb colour) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  // Widened before multiplying, so that a large image cannot overflow int.
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                         static_cast<std::size_t>(x)) *
                        3;
  rgb_[i] = colour[0];
  rgb_[i + 1] = colour[1];
  rgb_[i + 2] = colour[2];
}

// Paints a square of side 2 * radius + 1: radius 1 gives 3 x 3 pixels, radius 0 a single one.
void PixelImage::dot(int x, int y, Rgb colour, int radius) {
  for (int yy = y - radius; yy <= y + radius; ++yy)
    for (int xx = x - radius; xx <= x + radius; ++xx) set(xx, yy, colour);
}

void PixelImage::line(int x0, int y0, int x1, int y1, Rgb colour) {
  // One step per pixel of the longer axis leaves no gaps, and the minimum of 1 avoids dividing by
  // zero when both ends coincide. From (0,0) to (4,2) there are 4 steps; the second sample has y =
  // 0.5, which rounds to 0.
  const int steps = std::max({std::abs(x1 - x0), std::abs(y1 - y0), 1});
  for (int i = 0; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    dot(round_even(x0 + (x1 - x0) * t), round_even(y0 + (y1 - y0) * t), colour, 1);
  }
}

void PixelImage::text(int x, int y, std::string_view value, Rgb colour, int scale) {
  int cursor = x;
  for (const char ch : value) {
    if (const Glyph* glyph = glyph_for(ch)) {
      for (int gy = 0; gy < 5; ++gy)
        for (int gx = 0; gx < 3; ++gx) {
          if (glyph->rows[gy][gx] != '#') continue;
          for (int by = 0; by < scale; ++by)
            for (int bx = 0; bx < scale; ++bx)
              set(cursor + gx * scale + bx, y + gy * scale + by, colour);
        }
    }
    // The cursor moves on for unknown characters too, so the label keeps its width.
    cursor += 4 * scale;
  }
}

PixelImage draw_curve_image(const std::vector<foundation::CurvePoint>& points, int width,
                            int height) {
  PixelImage image(width, height);
  // With no points the scale runs from 0 to 1, so the axis still gets labels.
  double low = 0.0, high = 1.0;
  if (!points.empty()) {
    low = high = points.front().balance;
    for (const auto& point : points) {
      low = std::min({low, point.balance, point.equity});
      high = std::max({high, point.balance, point.equity});
    }
  }
  // At least 1, so a flat curve does not divide by zero. A constant 100 gets labels from 101.00
  // down to 100.00 and lies on the bottom axis.
  const double span = std::max(high - low, 1.0);
  std::string values[5];
  // 95 is the least left margin; a longer value label moves the axis right so
  // that the label ends clear of the ticks.
  int left = 95;
  for (int i = 0; i <= 4; ++i) {
    values[i] = fmt::format("{:.2f}", low + span * (4 - i) / 4.0);
    // Ten characters need 5 + 80 + 6 = 91 and keep the margin of 95; eleven need 99 and move the
    // axis.
    left = std::max(left, kLabelX + kGlyphAdvance * static_cast<int>(values[i].size()) + 6);
  }
  const int top = 20, right = std::max(width - 20, left + 1), bottom = height - 55;
  image.line(left, top, left, bottom, kPngAxis);
  image.line(left, bottom, right, bottom, kPngAxis);
  for (int i = 0; i <= 4; ++i) {
    // i = 0 is the top line and carries the highest value, matching values[0]. At height 520 the
    // lines fall on 20, 131, 242, 354 and 465; the middle one is 242.5 rounded to even.
    const int y = round_even(top + (bottom - top) * i / 4.0);
    image.line(left, y, right, y, kPngGrid);
    image.text(kLabelX, y - 5, values[i]);
    image.line(left - 5, y, left, y, kPngAxis);
  }
  // A curve needs two points. Leaving here also keeps n - 1 from being zero, or from wrapping
  // round when n is 0.
  if (points.size() < 2) return image;

  const auto n = points.size();
  auto x_of = [&](std::size_t k) {
    return round_even(left + static_cast<double>(right - left) * static_cast<double>(k) /
                                 static_cast<double>(n - 1));
  };
  auto y_of = [&](double value) {
    // Pixel rows grow downwards, so a higher value is taken further off the bottom.
    return round_even(bottom - (value - low) / span * (bottom - top));
  };
  int px = 0, pyb = 0, pye = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const int x = x_of(k), yb = y_of(points[k].balance), ye = y_of(points[k].equity);
    if (k > 0) {
      image.line(px, pyb, x, yb, kPngBalance);
      image.line(px, pye, x, ye, kPngEquity);
    }
    px = x;
    pyb = yb;
    pye = ye;
  }
  for (int j = 0; j <= 4; ++j) {
    // Five indices spread over the points, first and last included: ten points give 0, 2, 4, 7 and
    // 9. With few points some repeat and the same label is drawn again in place.
    const auto index = static_cast<std::size_t>(round_even(static_cast<double>(n - 1) * j / 4.0));
    const int x = x_of(index);
    image.line(x, bottom, x, bottom + 5, kPngAxis);
    const std::string label =
        foundation::format_time(points[index].time, foundation::kBeijingOffsetSeconds, "%H:%M");
    const int length = static_cast<int>(label.size());
    // Centres the label under its tick, then pulls it inside the image. At width 1000 a
    // five-character label under x = 980 starts at 960 and ends at the edge.
    image.text(std::max(0, std::min(width - 8 * length, x - 4 * length)), bottom + 12, label);
  }
  return image;
}

std::string encode_png(const PixelImage& image) {
  const auto row_bytes = static_cast<std::size_t>(image.width()) * 3;
  std::string raw;
  raw.reserve((row_bytes + 1) * static_cast<std::size_t>(image.height()));
  const auto& rgb = image.bytes();
  for (int y = 0; y < image.height(); ++y) {
    // The filter byte stands before its row, so 1000 x 520 pixels make 520 * 3001 = 1560520 raw
    // bytes.
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(rgb.data()) + static_cast<std::size_t>(y) * row_bytes,
               row_bytes);
  }
  // Passed to compress2 as the capacity and changed by it to the length really used, hence the
  // resize afterwards.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  const int rc =
      compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
  if (rc != Z_OK) throw foundation::ValueError(fmt::format("zlib compress failed ({})", rc));
  packed.resize(packed_size);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(image.width()));
  put_u32(header, static_cast<std::uint32_t>(image.height()));
  // The explicit length keeps the zero bytes; without it the string would end at the first one.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", {});
  return out;
}

std::filesystem::path render_curve_png(const std::vector<foundation::CurvePoint>& points,
                                       const std::filesystem::path& output, int width, int height) {
  // Encoding is finished before the file is opened, so a zlib failure leaves an existing picture
  // as it was.
  const std::string bytes = encode_png(draw_curve_image(points, width, height));
  std::error_code ec;
  if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path(), ec);
  if (ec)
    throw foundation::OsError(
        "cannot create " + output.parent_path().string() + ": " + ec.message(), ec.value());
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  if (!file) throw foundation::OsError("cannot open " + output.string(), errno);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the check after it catches a failed write as well
  // as a failed flush.
  file.close();
  if (!file) throw foundation::OsError("cannot write " + output.string(), errno);
  return output;
}

}  // namespace qv::operator_views
