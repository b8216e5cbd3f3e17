#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "grid_sample_internal.h"

namespace bw {
namespace sample {

namespace {

// Coordinates written as decimals in single precision stray from the regular
// position by far less than this share of a step.
constexpr double kRegularTolerance = 0.01;

bool near(double a, double b, double step) {
  return std::fabs(a - b) <= kRegularTolerance * std::fabs(step);
}

}  // namespace

void finish_axis(Axis *ax) {
  if (!ax->regular) {
    finish_irregular(ax);
    cell_table(ax);
    return;
  }
  const double astep = std::fabs(ax->step);
  ax->descending = ax->step < 0;
  ax->m = ax->n;
  ax->periodic = ax->repeated = false;
  if (ax->is_lon) {
    if (near(static_cast<double>(ax->n) * astep, 360.0, astep)) {
      ax->periodic = true;
    } else if (ax->n > 1 && near(static_cast<double>(ax->n - 1) * astep, 360.0, astep)) {
      ax->periodic = ax->repeated = true;
      ax->m = ax->n - 1;
    }
  }
  // A periodic axis has exactly 360 / m degrees per step: the coordinates'
  // own rounding would otherwise move the seam.
  ax->astep = ax->periodic ? 360.0 / static_cast<double>(ax->m) : astep;
  const double last_used = ax->first + static_cast<double>(ax->m - 1) * ax->step;
  ax->lo = ax->descending ? last_used : ax->first;
  const double half = ax->nodes ? 0.0 : ax->astep / 2;
  ax->lo_edge = ax->lo - half;
  ax->hi_edge = ax->lo + static_cast<double>(ax->m - 1) * ax->astep + half;
  if (ax->periodic) {
    ax->hi_edge = ax->lo_edge + 360.0;
  } else if (!ax->is_lon) {
    if (ax->lo_edge < -90.0) ax->lo_edge = -90.0;
    if (ax->hi_edge > 90.0) ax->hi_edge = 90.0;
  }
  ax->min_step = ax->max_step = ax->astep;
  cell_table(ax);
}

std::string axis_from_values(const std::vector<double> &v, bool is_lon, Axis *ax) {
  const size_t n = v.size();
  if (n < 2) return "has fewer than two values";
  std::vector<double> u(v);
  for (double x : u)
    if (!std::isfinite(x)) return "holds a value that is not a finite number";
  if (is_lon) {
    // A jump of more than half a turn between neighbours is the meridian
    // where the stored convention wraps.
    double shift = 0;
    for (size_t k = 1; k < n; k++) {
      const double d = v[k] - v[k - 1];
      if (d < -180.0) shift += 360.0;
      if (d > 180.0) shift -= 360.0;
      u[k] = v[k] + shift;
    }
  }
  const double step = (u[n - 1] - u[0]) / static_cast<double>(n - 1);
  if (!(step != 0)) return "is constant";
  bool regular = true;
  for (size_t k = 0; k < n && regular; k++)
    regular = near(u[k], u[0] + static_cast<double>(k) * step, step);
  // Beyond the regular tolerance, a strictly monotonic axis is irregular;
  // the outermost spacings stand in for the step in the checks below.
  double step0 = step, step1 = step;
  if (!regular) {
    for (size_t k = 1; k < n; k++)
      if (!((u[k] - u[k - 1]) * step > 0)) return "is neither equally spaced nor monotonic";
    step0 = u[1] - u[0];
    step1 = u[n - 1] - u[n - 2];
  }
  ax->n = n;
  ax->first = u[0];
  ax->step = step;
  ax->is_lon = is_lon;
  ax->regular = regular;
  if (!regular) ax->values = u;
  const double span =
      regular ? static_cast<double>(n - 1) * std::fabs(step) : std::fabs(u[n - 1] - u[0]);
  if (is_lon && span > 360.0 + std::fabs(step1) / 2) return "spans more than 360 degrees";
  if (!is_lon &&
      (std::fabs(u[0]) > 90.0 + std::fabs(step0) || std::fabs(u[n - 1]) > 90.0 + std::fabs(step1)))
    return "reaches beyond the poles";
  return "";
}

}  // namespace sample
}  // namespace bw
