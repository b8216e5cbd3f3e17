// Irregular axes: monotonic coordinates that are not equally spaced, their
// periodicity, extent, look-up table, bounds and cells.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "grid_sample_internal.h"

namespace bw {
namespace sample {

namespace {

// The share of a spacing within which two positions count as the same (as
// for regular axes).
constexpr double kTolerance = 0.01;
// The share of the smallest spacing within which a region's bound still
// takes a centre.
constexpr double kRegionTolerance = 1e-6;

long long turn_of(const Axis &ax, long long a, size_t *am) {
  const long long m = static_cast<long long>(ax.m);
  const long long r = ((a % m) + m) % m;
  *am = static_cast<size_t>(r);
  return (a - r) / m;
}

// The first position of [c[a], c[a + 1]] whose nearest index, from its
// fraction, is a + 1: that index only grows with the position, so a search
// over the numbers from about half way finds it.
double nearest_from(const Axis &ax, size_t a) {
  const double lo0 = ax.c[a], hi0 = ax.c[a + 1];
  auto up = [&](double p) { return nearest_index(ax, irregular_fraction(ax, p)) > a; };
  // A bracket close around half way, widened until it holds the change.
  const double mid = lo0 + (hi0 - lo0) / 2;
  double lo = lo0, hi = hi0;
  for (double d = (hi0 - lo0) * 0x1p-40; d < hi0 - lo0; d *= 16) {
    const double l = std::max(lo0, mid - d), h = std::min(hi0, mid + d);
    if (!up(l) && up(h)) {
      lo = l;
      hi = h;
      break;
    }
  }
  if (up(lo)) return lo;  // only when lo is c[a]: never, but exact all the same
  while (std::nextafter(lo, hi) < hi) {
    double m = lo + (hi - lo) / 2;
    if (m <= lo || m >= hi) m = std::nextafter(lo, hi);
    (up(m) ? hi : lo) = m;
  }
  return hi;
}

// The nearest centres' table (Axis::near_at, near_lut) over the bins of
// the exact look-up table, whose bins start early. Neighbouring changes lie
// about a spacing apart, so a bin holds at most one of them.
void nearest_table(Axis *ax, double early) {
  const size_t m = ax->m, bins = ax->lut.size() - 1;
  ax->near_at.resize(m);
  for (size_t a = 0; a + 1 < m; a++) ax->near_at[a] = nearest_from(*ax, a);
  ax->near_at[m - 1] = std::numeric_limits<double>::infinity();
  ax->near_lut.assign(bins + 1, 0);
  size_t k = 0;
  for (size_t b = 0; b <= bins; b++) {
    const double x = ax->c[0] + static_cast<double>(b) / ax->lut_scale - early;
    while (k + 1 < m && ax->near_at[k] <= x) k++;
    ax->near_lut[b] = static_cast<uint32_t>(k);
  }
}

void lookup_table(Axis *ax) {
  const std::vector<double> &c = ax->c;
  const size_t m = ax->m;
  const double span = c[m - 1] - c[0];
  // Bins of half the smallest spacing hold at most one centre each, so
  // that a position needs one compare; a strongly stretched axis is held to
  // eight bins per centre and searches within its bins. An axis too long
  // for the table's indices searches all of it.
  double nb = std::ceil(2 * span / ax->min_step);
  ax->lut_exact = nb <= 8.0 * static_cast<double>(m) + 16 && m < UINT32_MAX;
  nb = std::min(std::max(nb, 1.0), 8.0 * static_cast<double>(m) + 16);
  if (m >= UINT32_MAX) nb = 1;
  const size_t bins = static_cast<size_t>(nb);
  ax->lut_scale = static_cast<double>(bins) / span;
  ax->lut_last = static_cast<double>(bins - 1);
  ax->lut.assign(bins + 1, 0);
  ax->near_at.clear();
  ax->near_lut.clear();
  // Exact bins start a 64th of the smallest spacing early: far beyond the
  // rounding of a position's product (a few units in the last place of the
  // span, and the smallest spacing is at least span / (4 m + 8)), and far
  // within the spacing, so that at most one centre lies between a bin's
  // table entry and a position of the bin.
  const double early = ax->lut_exact ? ax->min_step / 64 : 0;
  size_t a = 0;
  for (size_t b = 0; b <= bins; b++) {
    const double x = c[0] + static_cast<double>(b) / ax->lut_scale - early;
    while (a + 1 < m && c[a + 1] <= x) a++;
    ax->lut[b] = static_cast<uint32_t>(std::min<size_t>(a, ax->lut_exact ? m - 2 : UINT32_MAX));
  }
  if (ax->lut_exact) nearest_table(ax, early);
}

}  // namespace

void finish_irregular(Axis *ax) {
  const std::vector<double> &u = ax->values;
  const size_t n = ax->n;
  ax->descending = ax->step < 0;
  ax->m = n;
  ax->periodic = ax->repeated = false;
  double dmin = std::numeric_limits<double>::infinity();
  for (size_t k = 1; k < n; k++) dmin = std::min(dmin, std::fabs(u[k] - u[k - 1]));
  if (ax->is_lon && n > 2 && std::fabs(std::fabs(u[n - 1] - u[0]) - 360.0) <= kTolerance * dmin) {
    ax->periodic = ax->repeated = true;
    ax->m = n - 1;
  }
  const size_t m = ax->m;
  ax->c.resize(m);
  for (size_t a = 0; a < m; a++) ax->c[a] = u[ax->stored(a)];
  const std::vector<double> &c = ax->c;
  ax->min_step = std::numeric_limits<double>::infinity();
  ax->max_step = 0;
  for (size_t a = 1; a < m; a++) {
    ax->min_step = std::min(ax->min_step, c[a] - c[a - 1]);
    ax->max_step = std::max(ax->max_step, c[a] - c[a - 1]);
  }
  const bool has_bounds = !ax->bound_lo.empty();
  const double d0 = c[1] - c[0], dl = c[m - 1] - c[m - 2];
  const double gap = c[0] + 360.0 - c[m - 1];
  if (ax->is_lon && !ax->repeated) {
    // The axis wraps when its cells close the circle: the bounds span a
    // turn, or the gap across the seam is a spacing like its neighbours'.
    if (has_bounds) {
      const double span = ax->bound_hi[ax->stored(m - 1)] - ax->bound_lo[ax->stored(0)];
      ax->periodic = gap > 0 && std::fabs(span - 360.0) <= kTolerance * ax->min_step;
    } else {
      ax->periodic =
          gap >= std::min(d0, dl) * (1 - kTolerance) && gap <= std::max(d0, dl) * (1 + kTolerance);
    }
  }
  if (ax->periodic) {
    ax->gap = gap;
    ax->min_step = std::min(ax->min_step, gap);
    ax->max_step = std::max(ax->max_step, gap);
  }
  ax->lo = c[0];
  ax->astep = (c[m - 1] - c[0]) / static_cast<double>(m - 1);
  if (ax->periodic) {
    ax->lo_edge = c[0] - gap / 2;
    ax->hi_edge = ax->lo_edge + 360.0;
  } else if (ax->nodes) {
    ax->lo_edge = c[0];
    ax->hi_edge = c[m - 1];
  } else if (has_bounds) {
    ax->lo_edge = ax->bound_lo[ax->stored(0)];
    ax->hi_edge = ax->bound_hi[ax->stored(m - 1)];
  } else {
    ax->lo_edge = c[0] - d0 / 2;
    ax->hi_edge = c[m - 1] + dl / 2;
  }
  if (!ax->is_lon) {
    ax->lo_edge = std::max(ax->lo_edge, -90.0);
    ax->hi_edge = std::min(ax->hi_edge, 90.0);
  }
  lookup_table(ax);
}

std::string axis_bounds(const std::vector<double> &b, Axis *ax) {
  const size_t n = ax->n;
  if (b.size() != 2 * n) return "does not hold two values per coordinate";
  ax->bound_lo.resize(n);
  ax->bound_hi.resize(n);
  for (size_t k = 0; k < n; k++) {
    double p = b[2 * k], q = b[2 * k + 1];
    if (!std::isfinite(p) || !std::isfinite(q)) return "holds a value that is not a finite number";
    const double u = ax->values[k];
    if (ax->is_lon) {
      // Each bound in the turn of its (unwrapped) centre.
      p += 360.0 * std::round((u - p) / 360.0);
      q += 360.0 * std::round((u - q) / 360.0);
    }
    ax->bound_lo[k] = std::min(p, q);
    ax->bound_hi[k] = std::max(p, q);
    if (!(ax->bound_lo[k] <= u && u <= ax->bound_hi[k]))
      return "does not contain its coordinate at index " + std::to_string(k);
  }
  return "";
}

double centre_at(const Axis &ax, long long a) {
  if (ax.regular) return ax.lo + static_cast<double>(a) * ax.astep;
  if (!ax.periodic) return ax.c[static_cast<size_t>(a)];
  size_t am = 0;
  const long long turn = turn_of(ax, a, &am);
  return ax.c[am] + 360.0 * static_cast<double>(turn);
}

void edges_at(const Axis &ax, long long a, double *lo, double *hi) {
  size_t am = static_cast<size_t>(a);
  const double shift = ax.periodic ? 360.0 * static_cast<double>(turn_of(ax, a, &am)) : 0.0;
  const size_t m = ax.m;
  if (ax.regular) {
    const double x = ax.lo + static_cast<double>(am) * ax.astep;
    *lo = am == 0 && !ax.periodic ? ax.lo_edge : x - ax.astep / 2;
    *hi = am == m - 1 && !ax.periodic ? ax.hi_edge : x + ax.astep / 2;
  } else if (!ax.bound_lo.empty()) {
    *lo = ax.bound_lo[ax.stored(am)];
    *hi = ax.bound_hi[ax.stored(am)];
  } else {
    const std::vector<double> &c = ax.c;
    *lo = am > 0 ? (c[am - 1] + c[am]) / 2 : ax.periodic ? c[0] - ax.gap / 2 : ax.lo_edge;
    *hi = am + 1 < m ? (c[am] + c[am + 1]) / 2 : ax.periodic ? c[m - 1] + ax.gap / 2 : ax.hi_edge;
  }
  if (!ax.is_lon) {
    *lo = std::max(*lo, -90.0);
    *hi = std::min(*hi, 90.0);
  }
  *lo += shift;
  *hi += shift;
}

void irregular_within(const Axis &ax, double lo, double hi, long long *a0, long long *count) {
  const std::vector<double> &c = ax.c;
  const double tol = kRegionTolerance * ax.min_step;
  const long long m = static_cast<long long>(ax.m);
  if (!ax.periodic) {
    const long long k0 = std::lower_bound(c.begin(), c.end(), lo - tol) - c.begin();
    const long long k1 = std::upper_bound(c.begin(), c.end(), hi + tol) - c.begin();
    *a0 = k0;
    *count = k1 > k0 ? k1 - k0 : 0;
    return;
  }
  // The low bound in the turn that starts at the extent's low edge.
  const double width = hi - lo;
  double l = std::fmod(lo, 360.0);
  while (l < ax.lo_edge) l += 360.0;
  while (l >= ax.lo_edge + 360.0) l -= 360.0;
  long long k = std::lower_bound(c.begin(), c.end(), l - tol) - c.begin();
  *a0 = k;
  long long n = 0;
  while (n < m && centre_at(ax, k) <= l + width + tol) {
    n++;
    k++;
  }
  *count = n;
}

void cell_table(Axis *ax) {
  const size_t n = ax->n;
  ax->cell_centre.resize(n);
  ax->cell_lo.resize(n);
  ax->cell_hi.resize(n);
  for (size_t k = 0; k < n; k++) {
    const double x = ax->regular ? ax->first + static_cast<double>(k) * ax->step : ax->values[k];
    ax->cell_centre[k] = x;
    // The repeated column is its twin's cell a turn on.
    const size_t t = ax->repeated && k == n - 1 ? 0 : k;
    const size_t a = ax->descending ? ax->m - 1 - t : t;
    double lo = 0, hi = 0;
    edges_at(*ax, static_cast<long long>(a), &lo, &hi);
    const double twin = ax->regular ? ax->first + static_cast<double>(t) * ax->step : ax->values[t];
    ax->cell_lo[k] = lo + (x - twin);
    ax->cell_hi[k] = hi + (x - twin);
  }
}

}  // namespace sample
}  // namespace bw
