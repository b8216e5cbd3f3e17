/* Index arithmetic and region reads of the classic grid module, shared by
 * the single look-ups, the regions and the batch look-ups (sources
 * nc_gridutils*.cpp; the batch look-ups read through the block engine,
 * src/grid/blocks.h).
 * Internal: not installed, not exported.
 *
 * Every look-up of a position goes through the same steps: fold it (fold),
 * check it against the valid ranges (in_range), turn it into fractional row
 * and column (fractions) and truncate those (to_index); locate and
 * locate_blend chain them. The functions are inline so that the batch forms,
 * which run them once per position, cost what a single source did. */
#ifndef BRINDLEWICK_NC_GRIDUTILS_INDEX_H
#define BRINDLEWICK_NC_GRIDUTILS_INDEX_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "chunk_reader.h"
#include "fatal.h"
#include "internal.h"
#include "nc_gridutils.h"

namespace bw {
namespace grid {

/* The module's source file as its messages name it (src/nc_gridutils.cpp),
 * whichever of the module's sources prints them. */
extern const char *const kSourceFile;

/* Location numbers of the module's messages. The public header documents
 * those of the batch forms (379, 554 to 569, 600 to 602). */
enum Location : int {
  kVarinfoAllocLocation = 40,
  kGridinfoAllocLocation = 114,
  kFileNameLocation = 131,
  kChunkCacheLocation = 144,
  kVarNameLocation = 172,
  kLatMissingLocation = 190,
  kLatWrongLocation = 198,
  kLonMissingLocation = 235,
  kLonWrongLocation = 243,
  kCellReadLocation = 379,   // get_bylatlon
  kAreaAllocLocation = 455,  // get_grid_area: one block
  kAreaFloatAllocLocation = 456,
  kAreaReadLocation = 457,
  kSeamEastAllocLocation = 471,  // get_grid_area across the seam
  kSeamEastReadLocation = 473,
  kSeamWestAllocLocation = 479,
  kSeamWestReadLocation = 481,
  kSeamJoinAllocLocation = 484,
  kCorner00Location = 554,  // interp_gridvar, its four corners
  kCorner01Location = 559,
  kCorner10Location = 564,
  kCorner11Location = 569,
  kBatchRecordLocation = 600,  // the batch look-ups: block records, blocks, lists
  kBatchBlockLocation = 601,
  kBatchListLocation = 602,
};

/* "-E- src/nc_gridutils.cpp:<location>: <what>" on stderr, exit status 1. */
[[noreturn]] inline void fatal(int location, const char *what) {
  bw::fatal_at(kSourceFile, location, what);
}

// Moves a fraction that lies exactly on the far edge back into the last cell.
constexpr double kEdgeNudge = 1.1920928955078125e-07;  // 2^-23

// Reduces a longitude by whole turns. The reduction is exact, so it equals
// adding or subtracting 360 one turn at a time in single precision, without
// taking a turn per step on huge values.
inline float fold_lon(float lon) {
  if (lon >= -180.0f && lon <= 180.0f) return lon;
  double r = std::fmod(static_cast<double>(lon), 360.0);
  if (lon > 180.0f) {
    if (r > 180.0) r -= 360.0;
  } else if (r < -180.0) {
    r += 360.0;
  }
  return static_cast<float>(r);
}

// Folds in single precision; false for a position that is not a number or
// an infinite longitude (which has no fold).
inline bool fold(float *lat, float *lon) {
  if (std::isnan(*lat) || std::isnan(*lon) || std::isinf(*lon)) return false;
  float a = *lat;
  // Each reflection brings its side into range in one step.
  if (a < -90.0f) a = -180.0f - a;
  if (a > 90.0f) a = 180.0f - a;
  *lat = a;
  *lon = fold_lon(*lon);
  return true;
}

inline bool in_range(const gridinfo_t &g, float lat, float lon) {
  const double a = lat, o = lon;
  return g.validLat[0] <= a && a <= g.validLat[1] && g.validLon[0] <= o && o <= g.validLon[1];
}

inline void fractions(const gridinfo_t &g, float lat, float lon, double f[2]) {
  f[0] = (static_cast<double>(lat) - g.startLat) / g.deltaLat;
  f[1] = (static_cast<double>(lon) - g.startLon) / g.deltaLon;
}

// Truncates a fraction toward zero. A fraction at or past the end (the far
// edge of a north-to-south grid, the extra half step of a node offset) is
// pulled back into the last cell; a fraction that is not a number has none.
inline bool to_index(double f, size_t n, size_t *out) {
  if (!(f > -1.0) || n == 0) return false;
  *out = f >= static_cast<double>(n) ? n - 1 : static_cast<size_t>(f);
  return true;
}

// The cell of a position, as latlon_index gives it. idx is written only on
// success.
inline int locate(const gridinfo_t &g, float lat, float lon, size_t idx[2]) {
  float a = lat, o = lon;
  if (!fold(&a, &o) || !in_range(g, a, o)) return 1;
  double f[2];
  fractions(g, a, o, f);
  if (static_cast<double>(lat) == g.validLat[1]) f[0] -= kEdgeNudge;
  if (static_cast<double>(lon) == g.validLon[1]) f[1] -= kEdgeNudge;
  size_t i = 0, j = 0;
  if (!to_index(f[0], g.numLat, &i) || !to_index(f[1], g.numLon, &j)) return 1;
  idx[0] = i;
  idx[1] = j;
  return 0;
}

// The four corners of a bilinear blend and the weights towards the second
// row (r) and column (c), measured from the outer edge of cell (i0, j0).
struct Blend {
  size_t i0, j0, i1, j1;
  double r, c;
};

inline int locate_blend(const gridinfo_t &g, float lat, float lon, Blend *b) {
  size_t idx[2];
  if (locate(g, lat, lon, idx) != 0) return 1;
  b->i0 = idx[0];
  b->j0 = idx[1];
  // The neighbour is the cell one step further on, folded like any position;
  // when it has no place in the grid, idx still holds (i0, j0).
  const float next_lat = static_cast<float>(lat + g.deltaLat);
  const float next_lon = static_cast<float>(lon + g.deltaLon);
  locate(g, next_lat, next_lon, idx);
  b->i1 = idx[0] >= g.numLat ? b->i0 : idx[0];
  b->j1 = idx[1] >= g.numLon ? b->j0 : idx[1];
  float a = lat, o = lon;
  fold(&a, &o);
  double f[2];
  fractions(g, a, o, f);
  b->r = f[0] - static_cast<double>(b->i0);
  b->c = f[1] - static_cast<double>(b->j0);
  return 0;
}

inline double blend(const Blend &b, const double v[4]) {
  return v[0] * (1 - b.c) * (1 - b.r) + v[1] * b.c * (1 - b.r) + v[2] * (1 - b.c) * b.r +
         v[3] * b.c * b.r;
}

inline bool is_fill(double value, double fill) { return std::fabs(value - fill) < DBL_EPSILON; }

// ---- Reads of the data variable.

inline void read_cell(const gridinfo_t &g, size_t i, size_t j, double *value, int location) {
  const size_t idx[2] = {i, j};
  const int status = nc_get_var1_double(g.ncid, g.varid, idx, value);
  if (status != NC_NOERR) handle_nc_error(status, kSourceFile, location);
}

// A block of rows x cols elements; too large or refused, it ends the process
// with the region's message.
template <typename E = double>
E *alloc_block(size_t rows, size_t cols, int location) {
  if (cols != 0 && rows > SIZE_MAX / sizeof(E) / cols)
    fatal(location, "Could not allocate grid area memory.");
  void *p = bw::xmalloc(rows * cols * sizeof(E));
  if (p == nullptr) fatal(location, "Could not allocate grid area memory.");
  return static_cast<E *>(p);
}

// The rectangle of a region, read by netCDF itself: a region is one read,
// and netCDF's chunk cache keeps its chunks inflated for the next region of
// the same grid (the chunk reader inflates them again on every call). A
// failed read ends the process through handle_nc_error.
inline int read_region_vara(const gridinfo_t &g, const size_t start[2], const size_t count[2],
                            float *out) {
  std::lock_guard<std::mutex> lock(bw::nc_mutex());
  return nc_get_vara_float(g.ncid, g.varid, start, count, out);
}

inline int read_region_vara(const gridinfo_t &g, const size_t start[2], const size_t count[2],
                            double *out) {
  std::lock_guard<std::mutex> lock(bw::nc_mutex());
  return nc_get_vara_double(g.ncid, g.varid, start, count, out);
}

template <typename E>
void read_area(const gridinfo_t &g, size_t row, size_t col, size_t rows, size_t cols, E *out,
               int location) {
  const size_t start[2] = {row, col};
  const size_t count[2] = {rows, cols};
  const int status = read_region_vara(g, start, count, out);
  if (status != NC_NOERR) handle_nc_error(status, kSourceFile, location);
}

// Areas of a float variable are read as floats and widened by the caller
// (exactly what netCDF's own conversion gives, without its extra buffer).
inline bool is_float_variable(const gridinfo_t &g) {
  nc_type type = NC_NAT;
  return nc_inq_vartype(g.ncid, g.varid, &type) == NC_NOERR && type == NC_FLOAT;
}

}  // namespace grid
}  // namespace bw

#endif
