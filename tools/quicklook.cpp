/*
 * Draws a grid of doubles as a colour map with a colour bar and two labels below it, and saves it
 * as an RGBA PNG through libpng. A first pass over the cells finds the lowest and highest value; a
 * second turns each value's place between them into a colour, and the bar runs through the same
 * scale. The whole picture is painted in memory before the output file is opened, so encoding just
 * hands over finished rows.
 */
#include "quicklook.h"

#include <png.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

const unsigned char kViridis[9][3] = {
    {68, 1, 84},    {71, 45, 123}, {59, 82, 139},  {44, 114, 142}, {33, 145, 140},
    {40, 174, 128}, {94, 201, 98}, {173, 220, 48}, {253, 231, 37},
};

// 3x5 glyphs for the colour-bar labels, one row per byte, bit 2 leftmost.
struct Glyph {
  char c;
  unsigned char rows[5];
};
const Glyph kGlyphs[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'-', {0, 0, 7, 0, 0}}, {'+', {0, 2, 7, 2, 0}},
    {'.', {0, 0, 0, 0, 2}}, {'e', {0, 7, 7, 4, 7}}, {'n', {0, 6, 5, 5, 5}}, {'a', {0, 7, 1, 7, 7}},
};

struct Canvas {
  size_t w, h;
  std::vector<unsigned char> px;  // RGBA
  Canvas(size_t w_, size_t h_) : w(w_), h(h_), px(w_ * h_ * 4, 0) {}
  // Pixels beyond the edge are dropped, so a label may run past the canvas without writing outside
  // px.
  void set(size_t x, size_t y, const unsigned char rgb[3], unsigned char a = 255) {
    if (x >= w || y >= h) return;
    unsigned char *p = &px[(y * w + x) * 4];
    p[0] = rgb[0];
    p[1] = rgb[1];
    p[2] = rgb[2];
    p[3] = a;
  }
  void text(size_t x, size_t y, const char *s, size_t scale) {
    const unsigned char ink[3] = {0, 0, 0};
    // A character takes 4 * scale pixels, three of glyph and one of space; one without a glyph
    // leaves a gap.
    for (; *s; s++, x += 4 * scale) {
      for (const Glyph &g : kGlyphs) {
        if (g.c != *s) continue;
        for (size_t r = 0; r < 5; r++)
          for (size_t c = 0; c < 3; c++)
            if (g.rows[r] & (4 >> c))
              for (size_t dy = 0; dy < scale; dy++)
                for (size_t dx = 0; dx < scale; dx++)
                  set(x + c * scale + dx, y + r * scale + dy, ink);
      }
    }
  }
};

bool is_fill(double v, double fill) { return std::isnan(v) || std::fabs(v - fill) < DBL_EPSILON; }

}  // namespace

void viridis(double t, unsigned char rgb[3]) {
  // The negated test also catches NaN, which must not reach the cast to int below.
  if (!(t >= 0)) t = 0;
  if (t > 1) t = 1;
  double x = t * 8;
  // t = 1 gives x = 8; capping i at 7 keeps i + 1 inside the table, and f = 1 then picks the last
  // colour. For t = 0.0625, x is 0.5 and red is 68 + 0.5 * 3 = 69.5, rounded to 70.
  int i = std::min(7, static_cast<int>(x));
  double f = x - i;
  for (int k = 0; k < 3; k++)
    rgb[k] = static_cast<unsigned char>(
        std::lround(kViridis[i][k] + f * (kViridis[i + 1][k] - kViridis[i][k])));
}

std::string write_quicklook_png(const std::string &path, const QuickLook &q) {
  if (q.rows == 0 || q.cols == 0) return "empty region";
  double lo = INFINITY, hi = -INFINITY;
  for (size_t i = 0; i < q.rows * q.cols; i++) {
    if (is_fill(q.data[i], q.fill)) continue;
    lo = std::min(lo, q.data[i]);
    hi = std::max(hi, q.data[i]);
  }
  // Enlarge small regions by a whole factor so the picture is readable.
  size_t scale = std::max<size_t>(1, std::min<size_t>(16, 480 / std::max(q.rows, q.cols)));
  // A region of 60 rows and 100 columns gets scale 480 / 100 = 4 and a map 400 wide and 240 high;
  // past 480 cells the division gives 0 and the scale stays 1.
  const size_t map_w = q.cols * scale, map_h = q.rows * scale;
  const size_t text = 2, bar_h = 12, gap = 4, label_h = 5 * text;
  // The minimum of 160 pixels holds two labels of ten characters at 8 pixels each.
  const size_t w = std::max<size_t>(map_w, 160), h = map_h + gap + bar_h + gap + label_h + gap;
  Canvas cv(w, h);
  const unsigned char white[3] = {255, 255, 255};
  for (size_t y = map_h; y < h; y++)
    for (size_t x = 0; x < w; x++) cv.set(x, y, white);

  for (size_t r = 0; r < q.rows; r++) {
    size_t src_row = q.north_first ? r : q.rows - 1 - r;
    for (size_t c = 0; c < q.cols; c++) {
      double v = q.data[src_row * q.cols + c];
      if (is_fill(v, q.fill)) continue;  // stays transparent
      unsigned char rgb[3];
      // A region of one single value takes the middle colour, which avoids 0 / 0.
      viridis(hi > lo ? (v - lo) / (hi - lo) : 0.5, rgb);
      for (size_t dy = 0; dy < scale; dy++)
        for (size_t dx = 0; dx < scale; dx++) cv.set(c * scale + dx, r * scale + dy, rgb);
    }
  }
  const size_t bar_y = map_h + gap;
  for (size_t x = 0; x < w; x++) {
    unsigned char rgb[3];
    viridis(w > 1 ? static_cast<double>(x) / static_cast<double>(w - 1) : 0, rgb);
    for (size_t y = bar_y; y < bar_y + bar_h; y++) cv.set(x, y, rgb);
  }
  char lo_text[32], hi_text[32];
  // With nothing but fill cells lo is still INFINITY and hi -INFINITY.
  if (lo <= hi) {
    std::snprintf(lo_text, sizeof lo_text, "%.4g", lo);
    std::snprintf(hi_text, sizeof hi_text, "%.4g", hi);
  } else {
    std::snprintf(lo_text, sizeof lo_text, "nan");
    std::snprintf(hi_text, sizeof hi_text, "nan");
  }
  const size_t label_y = bar_y + bar_h + gap;
  cv.text(0, label_y, lo_text, text);
  size_t hi_w = std::char_traits<char>::length(hi_text) * 4 * text;
  cv.text(w > hi_w ? w - hi_w : 0, label_y, hi_text, text);

  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return "cannot open for writing";
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports an error by jumping back here, so this branch cleans up after any failure while
  // encoding.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return "PNG encoding failed";
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (size_t y = 0; y < h; y++) png_write_row(png, &cv.px[y * w * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may fail to reach the disk only now.
  if (std::fclose(f) != 0) return "write failed";
  return "";
}
