/* Internal pieces of the sampling path (grid_sample.h): axis geometry and
 * time-axis conversion. Not installed, not exported. */
#ifndef BRINDLEWICK_GRID_SAMPLE_INTERNAL_H
#define BRINDLEWICK_GRID_SAMPLE_INTERNAL_H

#include <stddef.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace bw {
namespace sample {

/* One axis. A regular axis has stored index k at first + k * step.
 * Sampling works in ascending terms: ascending index a (0 <= a < m) has its
 * centre at lo + a * astep (regular) or c[a] (irregular) and is stored
 * index a (ascending axis) or m - 1 - a (descending axis). m is n, or n - 1
 * when the last column repeats the first one 360 degrees on (never read).
 * An irregular axis keeps first (stored index 0) and step (the mean signed
 * step, so that first + (n - 1) * step is the last centre); lo is c[0] and
 * astep the mean step, for display only. */
struct Axis {
  std::string dim;
  std::string coord;  // "" when from global attributes
  size_t n = 0;
  size_t m = 0;
  double first = 0, step = 0;
  double lo = 0, astep = 0;
  bool descending = false;
  bool is_lon = false;
  bool periodic = false;
  bool repeated = false;
  bool nodes = false;  // node-registered: the extent ends at the outermost centres
  double lo_edge = 0, hi_edge = 0;
  // Irregular axes.
  bool regular = true;
  std::vector<double> values;              // the n stored centres (longitudes unwrapped)
  std::vector<double> bound_lo, bound_hi;  // per stored index, from the bounds variable
  std::string bounds;                      // its name, "" when none
  std::vector<double> c;                   // ascending centres, m of them
  double gap = 0;                          // periodic: from c[m - 1] to c[0] + 360
  double min_step = 0, max_step = 0;       // between neighbouring centres used
  // Look-up table: bin b = floor((p - c[0]) * lut_scale) holds the centres
  // from lut[b] to lut[b + 1] (the highest a with c[a] at or below the
  // bin's start), so that a position needs a short search only. Bins of at
  // most half the smallest spacing (lut_exact) hold instead the highest a
  // with c[a] a 64th of the smallest spacing below the bin's start: a
  // position of the bin then lies in [c[lut[b]], c[lut[b] + 2]) however its
  // product was rounded, so that one compare finds its centres.
  double lut_scale = 0;
  double lut_last = 0;     // the last bin, as a double
  bool lut_exact = false;  // bins of at most half the smallest spacing
  std::vector<uint32_t> lut;
  // Nearest centres of an exact table's axis: ascending index a + 1 is the
  // nearest from near_at[a] on (the first position whose fraction rounds to
  // it), and bin b holds near_lut[b], the count of near_at below its start
  // (as lut, early), so that a position in [c[0], c[m - 1]) needs one
  // compare and no division. near_at ends with an infinity.
  std::vector<double> near_at;
  std::vector<uint32_t> near_lut;
  // Per stored index: the cell's centre and edges (for display).
  std::vector<double> cell_centre, cell_lo, cell_hi;

  size_t stored(size_t a) const { return descending ? m - 1 - a : a; }
};

/* Fills the derived fields of an axis from n, first and step (and is_lon):
 * periodicity, the ascending form and the extent. */
void finish_axis(Axis *ax);

/* Ascending fractional index of a position along ax: centre a at g == a.
 * False when the position is outside the axis' extent (or not a number).
 * For a periodic axis g lies in [-0.5, m - 0.5).
 * Nearest ascending index for a fraction: a half-way position takes the
 * larger index (north, east); wraps on a periodic axis, clamps otherwise.
 * Bilinear neighbours along one axis: ascending indices a0, a1 and the
 * weight t of a1. Holds the edge value outside the outermost centres of a
 * non-periodic axis (t = 0).
 * Inline: they run once or twice per position. */

/* floor(g) for the fractions here (|g| below the grid's size, far from
 * 2^63): a truncation and a compare, where std::floor may be a call. The
 * fraction is held within +-2^62 first, so that the conversion stays in
 * range whatever the axis. */
__attribute__((always_inline)) inline double floor_small(double g) {
  g = std::min(std::max(g, -0x1p62), 0x1p62);
  const double k = static_cast<double>(static_cast<long long>(g));
  return k > g ? k - 1 : k;
}

/* The fraction of an irregular axis: piecewise linear between the
 * centres (c[a] at a), and beyond the outermost centres with the outermost
 * spacing (the gap across the seam of a periodic axis). */
__attribute__((always_inline)) inline double irregular_fraction(const Axis &ax, double p) {
  // Signed indices: their conversions to and from double are single
  // instructions, where unsigned ones are not.
  const double *c = ax.c.data();
  const long long m = static_cast<long long>(ax.m);
  if (p < c[0]) return (p - c[0]) / (ax.periodic ? ax.gap : c[1] - c[0]);
  if (p >= c[m - 1])
    return static_cast<double>(m - 1) +
           (p - c[m - 1]) / (ax.periodic ? ax.gap : c[m - 1] - c[m - 2]);
  const double b = std::min((p - c[0]) * ax.lut_scale, ax.lut_last);
  const long long bin = static_cast<long long>(b);
  if (ax.lut_exact) {
    // One compare, no branch on the position (the next centre is below
    // c[m - 1], which p is below).
    const long long a = static_cast<long long>(ax.lut[bin]) + (c[ax.lut[bin] + 1] <= p);
    return static_cast<double>(a) + (p - c[a]) / (c[a + 1] - c[a]);
  }
  // The answer lies in [lut[bin], lut[bin + 1]]; the product may round
  // across a bin's start, which the two (rarely taken) checks undo.
  long long lo = ax.lut[bin], hi = std::min(static_cast<long long>(ax.lut[bin + 1]), m - 2);
  if (c[lo] > p) lo = 0;
  if (c[hi + 1] <= p) hi = m - 2;
  if (hi <= lo + 1) {
    // Bins narrower than every spacing: one compare, without a branch.
    lo += static_cast<long long>((hi > lo) & (c[hi] <= p));
  } else {
    // The highest a in [lo, hi] with c[a] <= p.
    while (lo < hi) {
      const long long mid = (lo + hi + 1) / 2;
      if (c[mid] <= p)
        lo = mid;
      else
        hi = mid - 1;
    }
  }
  return static_cast<double>(lo) + (p - c[lo]) / (c[lo + 1] - c[lo]);
}

__attribute__((always_inline)) /* Whether p lies within the axis' extent (not NaN); a longitude is
                                * brought into [lo_edge, lo_edge + 360) on the way. */
__attribute__((always_inline)) inline bool
place(const Axis &ax, double *at) {
  double p = *at;
  if (!ax.is_lon) {
    // The extent lies within -90 and 90; NaN fails the comparison.
    return p >= ax.lo_edge && p <= ax.hi_edge;
  }
  if (!std::isfinite(p)) return false;
  // Bring the longitude into [lo_edge, lo_edge + 360) by whole turns; a
  // position already there is used as given, so that its fraction is the
  // plain (p - lo) / astep.
  const double w = ax.lo_edge;
  if (p < w || p >= w + 360.0) {
    // fmod is exact, so even a huge longitude keeps its place in the turn;
    // w lies within a turn or two of 0, so the loops end at once. Within a
    // turn of 0 fmod gives p itself, and the call is left out.
    if (!(std::fabs(p) < 360.0)) p = std::fmod(p, 360.0);
    while (p >= w + 360.0) p -= 360.0;
    while (p < w) p += 360.0;
  }
  *at = p;
  return ax.periodic || p <= ax.hi_edge;
}

__attribute__((always_inline)) inline bool fraction(const Axis &ax, double p, double *g) {
  if (!place(ax, &p)) return false;
  *g = ax.regular ? (p - ax.lo) / ax.astep : irregular_fraction(ax, p);
  return true;
}

__attribute__((always_inline)) inline size_t nearest_index(const Axis &ax, double g) {
  // Written without branches on the position: positions come in random
  // order and mispredicted branches would cost more than the arithmetic.
  const double k = floor_small(g);
  double a = k + static_cast<double>(g - k >= 0.5);
  const double m = static_cast<double>(ax.m);
  if (ax.periodic) {
    a += m * static_cast<double>(a < 0) - m * static_cast<double>(a >= m);
  } else {
    a = std::min(std::max(a, 0.0), m - 1);
  }
  return static_cast<size_t>(a);
}

/* The nearest ascending index of a position, as nearest_index of its
 * fraction gives it. False when outside the extent. */
__attribute__((always_inline)) inline bool nearest_of(const Axis &ax, double p, size_t *a) {
  if (!place(ax, &p)) return false;
  if (ax.regular) {
    *a = nearest_index(ax, (p - ax.lo) / ax.astep);
  } else if (!ax.near_lut.empty() && p >= ax.c[0] && p < ax.c[ax.m - 1]) {
    const double b = std::min((p - ax.c[0]) * ax.lut_scale, ax.lut_last);
    const uint32_t k = ax.near_lut[static_cast<size_t>(static_cast<long long>(b))];
    *a = k + static_cast<size_t>(ax.near_at[k] <= p);
  } else {
    *a = nearest_index(ax, irregular_fraction(ax, p));
  }
  return true;
}

__attribute__((always_inline)) inline void linear_pair(const Axis &ax, double g, size_t *a0,
                                                       size_t *a1, double *t) {
  const double m = static_cast<double>(ax.m);
  if (ax.periodic) {
    double k = floor_small(g);
    *t = g - k;
    if (k < 0) k += m;
    if (k >= m) k -= m;
    *a0 = static_cast<size_t>(k);
    *a1 = *a0 + 1 == ax.m ? 0 : *a0 + 1;
    return;
  }
  if (ax.m == 1 || g <= 0) {
    *a0 = *a1 = 0;
    *t = 0;
    return;
  }
  if (g >= m - 1) {
    *a0 = *a1 = ax.m - 1;
    *t = 0;
    return;
  }
  const double k = floor_small(g);
  *a0 = static_cast<size_t>(k);
  *a1 = *a0 + 1;
  *t = g - k;
}

/* Reads a coordinate axis from values: unwraps longitudes, checks that they
 * are regular (within 1% of a step) or else strictly monotonic (irregular:
 * keeps them), and sets n, first and step. Returns "" or the reason. */
std::string axis_from_values(const std::vector<double> &v, bool is_lon, Axis *ax);

/* The parts of finish_axis for irregular axes (periodicity, extent, the
 * look-up table) and for every axis (the cells of each stored index). */
void finish_irregular(Axis *ax);
void cell_table(Axis *ax);

/* Takes the bounds of an irregular axis: b holds 2 n values, a pair per
 * stored index (either order), longitudes in any convention. Returns "" or
 * the reason they cannot be used. */
std::string axis_bounds(const std::vector<double> &b, Axis *ax);

/* The cells of an irregular axis whose centres lie in [lo, hi] (within a
 * millionth of the local step), as an unwrapped run of ascending indices
 * [*a0, *a0 + *count) (a periodic axis' indices continue past m into the
 * next turn); the centre of such an index is centre_at. */
void irregular_within(const Axis &ax, double lo, double hi, long long *a0, long long *count);
double centre_at(const Axis &ax, long long a);
/* The lower and upper edge of ascending index a (any turn on a periodic
 * axis): the bounds when given, else half way to the neighbouring centres,
 * the outermost ones at the extent. */
void edges_at(const Axis &ax, long long a, double *lo, double *hi);

/* Conversion between a time axis' numbers and calendar dates. */
struct TimeConv {
  std::string units;
  std::string calendar;  // as given ("" means standard)
  int kind = 0;          // internal calendar kind
  double unit_seconds = 0;
  // The reference date of "<unit> since <date>", in the calendar.
  long long ref_days = 0;   // day number of the reference date in the calendar
  double ref_seconds = 0;   // seconds into that day (zone applied)
  void *ut_unit = nullptr;  // the udunits time unit (standard calendar)
};

/* Parses units ("<unit> since <date>") and calendar into conv. Returns 0, or
 * a grid_sample.h code (BW_ETIME: not a time unit; BW_ECALENDAR: a calendar
 * or unit the library cannot convert) with the reason in *why. */
int time_parse(const std::string &units, const std::string &calendar, TimeConv *conv,
               std::string *why);

/* Releases what time_parse kept. */
void time_release(TimeConv *conv);

/* The caller's time (ISO 8601 date-time or a plain number) in the axis'
 * units. Returns 0 or BW_ETIME with *why. */
int time_value(const TimeConv &conv, const std::string &when, double *out, std::string *why);

/* A number of the axis as "YYYY-MM-DDTHH:MM:SS[.fff]Z"; "" when it cannot
 * be converted. */
std::string time_iso(const TimeConv &conv, double v);

}  // namespace sample
}  // namespace bw

#endif
