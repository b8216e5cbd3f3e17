/* Internal pieces of the sampling path (grid_sample.h): axis geometry and
 * time-axis conversion. Not installed, not exported. */
#ifndef BRINDLEWICK_GRID_SAMPLE_INTERNAL_H
#define BRINDLEWICK_GRID_SAMPLE_INTERNAL_H

#include <stddef.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace bw {
namespace sample {

/* One regular axis. Stored index k has its centre at first + k * step.
 * Sampling works in ascending terms: ascending index a (0 <= a < m) has its
 * centre at lo + a * astep and is stored index a (ascending axis) or
 * m - 1 - a (descending axis). m is n, or n - 1 when the last column
 * repeats the first one 360 degrees on (never read). */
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
inline double floor_small(double g) {
  g = std::min(std::max(g, -0x1p62), 0x1p62);
  const double k = static_cast<double>(static_cast<long long>(g));
  return k > g ? k - 1 : k;
}

inline bool fraction(const Axis &ax, double p, double *g) {
  if (!ax.is_lon) {
    // The extent lies within -90 and 90; NaN fails the comparison.
    if (!(p >= ax.lo_edge && p <= ax.hi_edge)) return false;
    *g = (p - ax.lo) / ax.astep;
    return true;
  }
  if (!std::isfinite(p)) return false;
  // Bring the longitude into [lo_edge, lo_edge + 360) by whole turns; a
  // position already there is used as given, so that its fraction is the
  // plain (p - lo) / astep.
  const double w = ax.lo_edge;
  if (p < w || p >= w + 360.0) {
    // fmod is exact, so even a huge longitude keeps its place in the turn;
    // w lies within a turn or two of 0, so the loops end at once.
    p = std::fmod(p, 360.0);
    while (p >= w + 360.0) p -= 360.0;
    while (p < w) p += 360.0;
  }
  if (!ax.periodic && p > ax.hi_edge) return false;
  *g = (p - ax.lo) / ax.astep;
  return true;
}

inline size_t nearest_index(const Axis &ax, double g) {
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

inline void linear_pair(const Axis &ax, double g, size_t *a0, size_t *a1, double *t) {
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
 * are regular, and sets n, first and step. Returns "" or the reason. */
std::string axis_from_values(const std::vector<double> &v, bool is_lon, Axis *ax);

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
