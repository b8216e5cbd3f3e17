#include <algorithm>
#include <cfloat>
#include <cstdlib>

#include "nc_gridutils.h"
#include "nc_gridutils_index.h"

using namespace bw::grid;

namespace {

// The two pieces of a region across the seam, read and joined row by row.
template <typename E>
double *read_across_seam(const gridinfo_t &g, size_t i1, size_t j1, size_t rows, size_t ce,
                         size_t cw) {
  E *east_part = nullptr;
  if (ce > 0) {
    east_part = alloc_block<E>(rows, ce, kSeamEastAllocLocation);
    read_area(g, i1, j1, rows, ce, east_part, kSeamEastReadLocation);
  }
  E *west_part = alloc_block<E>(rows, cw, kSeamWestAllocLocation);
  read_area(g, i1, 0, rows, cw, west_part, kSeamWestReadLocation);
  const size_t cols = ce + cw;
  double *data = alloc_block(rows, cols, kSeamJoinAllocLocation);
  for (size_t r = 0; r < rows; r++) {
    double *out = data + r * cols;
    const E *e = east_part + r * ce, *w = west_part + r * cw;
    for (size_t c = 0; c < ce; c++) out[c] = e[c];
    for (size_t c = 0; c < cw; c++) out[ce + c] = w[c];
  }
  std::free(east_part);
  std::free(west_part);
  return data;
}

double round_to_float(double v) { return static_cast<double>(static_cast<float>(v)); }

}  // namespace

int get_grid_area(gridinfo_t *grid, float lat1, float lat2, float east, float west,
                  grid_area_t *area) {
  const gridinfo_t &g = *grid;
  // Written so that a latitude that is not a number stays in play and fails
  // its look-up below.
  float lo = lat2 < lat1 ? lat2 : lat1;
  float hi = lat2 < lat1 ? lat1 : lat2;
  // Within one step of an edge, or beyond it, a latitude becomes that edge;
  // the step is taken unsigned so that north-to-south grids pull alike.
  const double step = std::fabs(g.deltaLat);
  if (g.validLat[0] + step > lo) lo = static_cast<float>(g.validLat[0]);
  if (hi > g.validLat[1] - step) hi = static_cast<float>(g.validLat[1]);

  const float sw_lat = lo - FLT_EPSILON, sw_lon = west - FLT_EPSILON;
  const float ne_lat = hi + FLT_EPSILON, ne_lon = east + FLT_EPSILON;
  size_t sw[2], ne[2];
  if (locate(g, sw_lat, sw_lon, sw) != 0) return 1;
  if (locate(g, ne_lat, ne_lon, ne) != 0) return 1;

  // On a north-to-south grid the southern corner has the larger row.
  const size_t i1 = sw[0] < ne[0] ? sw[0] : ne[0];
  const size_t i2 = sw[0] < ne[0] ? ne[0] : sw[0];
  const size_t j1 = sw[1], j2 = ne[1];
  const size_t rows = i2 + 1 - i1;
  const size_t extra = has_extra_column(grid) ? 1 : 0;
  // Both edges in one column: that column alone when west lies before east,
  // otherwise the region runs round the whole grid.
  const bool one_column = j2 == j1 && fold_lon(sw_lon) <= fold_lon(ne_lon);
  // Round the grid from that column: once, so no column comes twice.
  const bool full_turn = j2 == j1 && !one_column;

  size_t cols = 0;
  double *data = nullptr;
  if (j2 > j1 || one_column || (full_turn && j1 == 0)) {
    cols = full_turn ? g.numLon - extra : j2 - j1 + 1;
    if (cols == g.numLon && extra) cols--;
    data = alloc_block(rows, cols, kAreaAllocLocation);
    if (is_float_variable(g)) {
      // Read as stored and widened here: cheaper than netCDF's conversion.
      float *block = alloc_block<float>(rows, cols, kAreaFloatAllocLocation);
      read_area(g, i1, j1, rows, cols, block, kAreaReadLocation);
      std::copy(block, block + rows * cols, data);
      std::free(block);
    } else {
      read_area(g, i1, j1, rows, cols, data, kAreaReadLocation);
    }
  } else {
    const size_t ce = g.numLon - j1 - extra;
    const size_t cw = full_turn ? j1 : j2 + 1;
    data = is_float_variable(g) ? read_across_seam<float>(g, i1, j1, rows, ce, cw)
                                : read_across_seam<double>(g, i1, j1, rows, ce, cw);
    cols = ce + cw;
  }

  area->grid = grid;
  area->numLat = rows;
  area->startLat = round_to_float(static_cast<double>(i1) * g.deltaLat + g.startLat);
  area->endLat = round_to_float(static_cast<double>(rows) * g.deltaLat + area->startLat);
  area->numLon = cols;
  area->startLon = round_to_float(static_cast<double>(j1) * g.deltaLon + g.startLon);
  area->endLon = round_to_float(static_cast<double>(cols) * g.deltaLon + area->startLon);
  area->data = data;
  return 0;
}
