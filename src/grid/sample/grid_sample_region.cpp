#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "grid_sample_decode.h"
#include "grid_sample_handle.h"

namespace bw {
namespace sample {

namespace {

// A fraction brought into [least, most] (NaN to least) before it becomes an
// index: a bound far outside the grid (or a step near zero) must not
// overflow the conversion.
double bounded(double f, double least, double most) {
  return !(f >= least) ? least : f > most ? most : f;
}

// Ascending indices [a0, a0 + count) of the centres inside [lo, hi] along a
// non-wrapping frame of the axis; count 0 when none.
void centres_within(const Axis &ax, double lo, double hi, long long *a0, long long *count) {
  const double tol = 1e-6;
  double ga = (lo - ax.lo) / ax.astep, gb = (hi - ax.lo) / ax.astep;
  const double m = static_cast<double>(ax.m);
  if (!ax.periodic) {
    // Beyond one cell outside either end, every bound gives what the end does.
    ga = bounded(ga, -2.0, m + 1);
    gb = bounded(gb, -2.0, m + 1);
  } else if (!(std::fabs(ga) < 0x1p52)) {
    // A bound many turns away: its place in the turn, as the exact fmod
    // gives it.
    const double width = hi - lo;
    lo = std::fmod(lo, 360.0);
    ga = (lo - ax.lo) / ax.astep;
    gb = (lo + width - ax.lo) / ax.astep;
  }
  if (ax.periodic) gb = bounded(gb, ga - 2.0, ga + m + 2);
  long long k0 = static_cast<long long>(std::ceil(ga - tol));
  long long k1 = static_cast<long long>(std::floor(gb + tol));
  if (!ax.periodic) {
    k0 = std::max(k0, 0ll);
    k1 = std::min(k1, static_cast<long long>(ax.m) - 1);
  } else if (k1 - k0 + 1 > static_cast<long long>(ax.m)) {
    k1 = k0 + static_cast<long long>(ax.m) - 1;
  }
  *a0 = k0;
  *count = k1 >= k0 ? k1 - k0 + 1 : 0;
}

// The centres inside [lo, hi] by the axis' own arithmetic.
void within(const Axis &ax, double lo, double hi, long long *a0, long long *count) {
  if (ax.regular)
    centres_within(ax, lo, hi, a0, count);
  else
    irregular_within(ax, lo, hi, a0, count);
}

template <typename E>
void region_layer(bw_grid *g, bw_grid::Layer &layer, size_t r0, size_t nr,
                  const std::vector<size_t> &cols_stored, size_t c_lo, size_t c_hi,
                  std::vector<double> *out, const std::vector<size_t> &rows_stored) {
  // One read over the stored rows and the span of stored columns needed
  // (the whole width when the region wraps), decoded in place.
  const size_t nc = c_hi - c_lo + 1;
  std::vector<E> cells(nr * nc);
  LayerReader<E> reader(g, &layer.lead);
  reader.fill(r0, c_lo, nr, nc, cells.data());
  const CellValue<E> decode(g->dec);
  out->resize(rows_stored.size() * cols_stored.size());
  size_t k = 0;
  for (size_t r : rows_stored)
    for (size_t c : cols_stored) (*out)[k++] = decode(cells[(r - r0) * nc + (c - c_lo)]);
}

// The centres and outer edges of a region with an irregular axis: each
// cell's own centre, the edges those of the outermost cells.
void irregular_frame(const bw_grid &g, long long ra, long long nrows, long long ca, long long ncols,
                     double west, bw_region *out) {
  const Axis &la = g.lat, &lx = g.lon;
  for (long long k = 0; k < nrows; k++) out->lat[k] = centre_at(la, ra + nrows - 1 - k);
  // Longitudes continue eastward from the first centre, in the turn that
  // starts at west.
  const double lon0 = centre_at(lx, ca);
  const double shift = -360.0 * std::floor((lon0 - west) / 360.0 + 1e-9);
  for (long long k = 0; k < ncols; k++) out->lon[k] = centre_at(lx, ca + k) + shift;
  double lo = 0, hi = 0;
  edges_at(la, ra + nrows - 1, &lo, &hi);
  out->north = hi;
  edges_at(la, ra, &lo, &hi);
  out->south = lo;
  edges_at(lx, ca, &lo, &hi);
  out->west = lo + shift;
  edges_at(lx, ca + ncols - 1, &lo, &hi);
  out->east = hi + shift;
}

template <typename E>
void region_typed(bw_grid *g, double west, double east, double south, double north,
                  bw_region *out) {
  if (std::isnan(west) || std::isnan(east) || std::isnan(south) || std::isnan(north) ||
      !std::isfinite(west) || !std::isfinite(east))
    fail(BW_EREGION, g->where() + ": a region bound is not a finite number");
  if (g->time_weight < 0)
    fail(BW_EREGION, g->where() + ": the time asked for lies outside the time axis");
  if (south > north) std::swap(south, north);
  // Rows.
  long long ra = 0, nrows = 0;
  within(g->lat, south, north, &ra, &nrows);
  // Columns: the region runs eastward from west for width degrees.
  double width = east - west;
  if (width < 0) width += 360.0 * std::ceil(-width / 360.0);
  const Axis &lx = g->lon;
  long long ca = 0, ncols = 0;
  if (lx.periodic) {
    within(lx, west, west + width, &ca, &ncols);
  } else {
    // Try the region in the turns that can meet the grid's extent.
    const double w0 = west - 360.0 * std::floor((west - lx.lo_edge) / 360.0);
    for (double w : {w0 - 360.0, w0}) {
      long long a = 0, c = 0;
      within(lx, w, w + width, &a, &c);
      if (c > ncols) {
        ca = a;
        ncols = c;
      }
    }
  }
  if (nrows == 0 || ncols == 0)
    fail(BW_EREGION, g->where() + ": no cell centre lies inside the region");
  if (static_cast<unsigned long long>(nrows) >
      SIZE_MAX / sizeof(double) / static_cast<unsigned long long>(ncols))
    throw std::bad_alloc();
  const long long m = static_cast<long long>(lx.m);
  std::vector<size_t> rows_stored, cols_stored;
  for (long long k = ra + nrows - 1; k >= ra; k--)  // north first
    rows_stored.push_back(g->lat.stored(static_cast<size_t>(k)));
  size_t c_lo = SIZE_MAX, c_hi = 0;
  for (long long k = ca; k < ca + ncols; k++) {
    const long long a = ((k % m) + m) % m;
    const size_t c = lx.stored(static_cast<size_t>(a));
    cols_stored.push_back(c);
    c_lo = std::min(c_lo, c);
    c_hi = std::max(c_hi, c);
  }
  const size_t r_lo = std::min(rows_stored.front(), rows_stored.back());
  const size_t r_hi = std::max(rows_stored.front(), rows_stored.back());
  std::vector<double> d0, d1;
  region_layer<E>(g, g->layers[0], r_lo, r_hi - r_lo + 1, cols_stored, c_lo, c_hi, &d0,
                  rows_stored);
  if (g->nlayers == 2) {
    region_layer<E>(g, g->layers[1], r_lo, r_hi - r_lo + 1, cols_stored, c_lo, c_hi, &d1,
                    rows_stored);
    const double w = g->time_weight;
    for (size_t k = 0; k < d0.size(); k++) d0[k] = (1 - w) * d0[k] + w * d1[k];
  }
  const size_t nr = rows_stored.size(), nc = cols_stored.size();
  double *data = static_cast<double *>(std::malloc(nr * nc * sizeof(double)));
  double *lats = static_cast<double *>(std::malloc(nr * sizeof(double)));
  double *lons = static_cast<double *>(std::malloc(nc * sizeof(double)));
  if (data == nullptr || lats == nullptr || lons == nullptr) {
    std::free(data);
    std::free(lats);
    std::free(lons);
    throw std::bad_alloc();
  }
  std::copy(d0.begin(), d0.end(), data);
  out->nlat = nr;
  out->nlon = nc;
  out->lat = lats;
  out->lon = lons;
  out->data = data;
  if (!g->lat.regular || !lx.regular) {
    irregular_frame(*g, ra, nrows, ca, ncols, west, out);
    return;
  }
  for (size_t k = 0; k < nr; k++)
    lats[k] =
        g->lat.lo + static_cast<double>(ra + nrows - 1 - static_cast<long long>(k)) * g->lat.astep;
  // Longitudes continue eastward from the first centre, given in the turn
  // that starts at west.
  double lon0 = lx.lo + static_cast<double>(ca) * lx.astep;
  lon0 -= 360.0 * std::floor((lon0 - west) / 360.0 + 1e-9);
  for (size_t k = 0; k < nc; k++) lons[k] = lon0 + static_cast<double>(k) * lx.astep;
  out->north = std::min(90.0, lats[0] + g->lat.astep / 2);
  out->south = std::max(-90.0, lats[nr - 1] - g->lat.astep / 2);
  out->west = lons[0] - lx.astep / 2;
  out->east = lons[nc - 1] + lx.astep / 2;
}

}  // namespace

void region(bw_grid *g, double west, double east, double south, double north, bw_region *out) {
  if (g->swath)
    fail(BW_EGEOMETRY, g->where() +
                           ": 2-D positions make no block of rows and columns "
                           "(bw_grid_region_points lists the pixels inside a box)");
  switch (g->cells) {
    case Cells::kFloat:
      return region_typed<float>(g, west, east, south, north, out);
    case Cells::kDouble:
      return region_typed<double>(g, west, east, south, north, out);
    case Cells::kInt64:
      return region_typed<long long>(g, west, east, south, north, out);
    case Cells::kUInt64:
      return region_typed<unsigned long long>(g, west, east, south, north, out);
  }
}

}  // namespace sample
}  // namespace bw
