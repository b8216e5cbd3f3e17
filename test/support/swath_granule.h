// A level-2 granule for the swath tests and benchmarks: the project's own
// template examples/l2_ocean_dim.cdl created through ncdfFile::cdlCreateDim
// (as examples/demo.sh does), with the groups a granule's navigation adds:
// navigation_data/latitude and longitude(number_of_lines, pixels_per_line)
// from a simple polar-orbit model, and scan_line_attributes/time per line.
// geophysical_data/chlor_a holds GranuleValue at each pixel's position.
// Header only, so that the benchmarks can use it without the test library.
#ifndef BRINDLEWICK_TEST_SWATH_GRANULE_H
#define BRINDLEWICK_TEST_SWATH_GRANULE_H

#include <netcdf.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdl_utils.h"

namespace bwtest {

// The orbit: a circular orbit of the given inclination whose ascending node
// lies at node_lon; line k is at orbit angle first_angle + k * line_angle
// (degrees from the node), pixel j at cross-track angle
// (j - (pixels - 1) / 2) * pixel_angle, perpendicular to the track. The
// defaults start the granule on the 180-degree meridian and pass it over the
// north pole (the track reaches 81.3 N, the swath 11 degrees beyond).
struct GranuleLayout {
  size_t lines = 120, pixels = 90;
  double inclination = 98.7;
  double node_lon = 209.4;
  double first_angle = 75, line_angle = 0.25, pixel_angle = 0.25;
  double t0 = 1.6e9, line_seconds = 10;  // scan start times, seconds since 1970
  // Lines k with k % edge_every == 3 have no position at their first and last
  // edge_pixels pixels; every data_gap-th cell has no data.
  size_t edge_every = 10, edge_pixels = 2, data_gap = 37;
  // One line without a time (0: none).
  size_t timeless_line = 5;
};

inline void GranulePosition(const GranuleLayout &g, size_t line, size_t pixel, double *lat,
                            double *lon) {
  const double d = M_PI / 180;
  const double u = (g.first_angle + g.line_angle * static_cast<double>(line)) * d;
  const double c =
      (static_cast<double>(pixel) - (static_cast<double>(g.pixels) - 1) / 2) * g.pixel_angle * d;
  const double i = g.inclination * d, o = g.node_lon * d;
  // Track point and orbit normal in the orbit's frame, then rotated by the
  // inclination (about x) and the node (about z).
  const double s[3] = {std::cos(u), std::sin(u), 0}, n[3] = {0, 0, 1};
  double p[3];
  for (int k = 0; k < 3; ++k) p[k] = std::cos(c) * s[k] + std::sin(c) * n[k];
  const double y = p[1] * std::cos(i) - p[2] * std::sin(i),
               z = p[1] * std::sin(i) + p[2] * std::cos(i);
  const double x = p[0] * std::cos(o) - y * std::sin(o), yy = p[0] * std::sin(o) + y * std::cos(o);
  *lat = std::asin(std::max(-1.0, std::min(1.0, z))) / d;
  *lon = std::atan2(yy, x) / d;
}

// The data value at a position: smooth, within chlor_a's valid range.
inline double GranuleValue(double lat, double lon) {
  const double d = M_PI / 180;
  const double x = std::cos(lat * d) * std::cos(lon * d), y = std::cos(lat * d) * std::sin(lon * d);
  return 10 + 4 * x + 3 * y + 2 * std::sin(lat * d);
}

inline bool GranuleHasPosition(const GranuleLayout &g, size_t line, size_t pixel) {
  return !(g.edge_every > 0 && line % g.edge_every == 3 &&
           (pixel < g.edge_pixels || pixel + g.edge_pixels >= g.pixels));
}

inline bool GranuleHasData(const GranuleLayout &g, size_t line, size_t pixel) {
  return g.data_gap == 0 || (line * g.pixels + pixel) % g.data_gap != g.data_gap - 1;
}

namespace granule_detail {
inline void ok(int status, const char *what) {
  if (status != NC_NOERR) throw std::runtime_error(std::string(what) + ": " + nc_strerror(status));
}
inline int def(int grp, const char *name, nc_type t, int nd, const int *dims, const char *lname,
               const char *units, double lo, double hi, double fill) {
  int v = -1;
  ok(nc_def_var(grp, name, t, nd, dims, &v), name);
  ok(nc_put_att_text(grp, v, "long_name", std::string(lname).size(), lname), name);
  ok(nc_put_att_text(grp, v, "units", std::string(units).size(), units), name);
  ok(nc_put_att_double(grp, v, "valid_min", t, 1, &lo), name);
  ok(nc_put_att_double(grp, v, "valid_max", t, 1, &hi), name);
  ok(nc_put_att_double(grp, v, "_FillValue", t, 1, &fill), name);
  return v;
}
}  // namespace granule_detail

// Creates the granule at path from the template (its path given). Throws
// std::runtime_error when netCDF refuses a step; cdlCreateDim itself ends
// the process on a failure (and prints its progress on stdout).
inline void MakeGranule(const std::string &path, const std::string &tmpl, const GranuleLayout &g) {
  using granule_detail::def;
  using granule_detail::ok;
  std::string p = path, t = tmpl;
  const char *names[] = {"number_of_lines", "pixels_per_line", "number_of_bands"};
  size_t sizes[] = {g.lines, g.pixels, 6};
  ncdfFile file;
  file.cdlCreateDim(&p[0], &t[0], names, sizes, 3, 0);
  const int nc = file.getNcid();
  int dims[2], nav = -1, sla = -1, geo = -1, chl = -1;
  ok(nc_inq_dimid(nc, "number_of_lines", &dims[0]), "lines");
  ok(nc_inq_dimid(nc, "pixels_per_line", &dims[1]), "pixels");
  ok(nc_def_grp(nc, "navigation_data", &nav), "navigation_data");
  ok(nc_def_grp(nc, "scan_line_attributes", &sla), "scan_line_attributes");
  const int lat =
      def(nav, "latitude", NC_FLOAT, 2, dims, "Latitude", "degrees_north", -90, 90, -999);
  const int lon =
      def(nav, "longitude", NC_FLOAT, 2, dims, "Longitude", "degrees_east", -180, 180, -999);
  const int tim = def(sla, "time", NC_DOUBLE, 1, dims, "Scan start time",
                      "seconds since 1970-01-01 00:00:00 UTC", 0, 4102444800.0, -999);
  ok(nc_inq_grp_ncid(nc, "geophysical_data", &geo), "geophysical_data");
  ok(nc_inq_varid(geo, "chlor_a", &chl), "chlor_a");
  ok(nc_enddef(nc), "enddef");
  const size_t n = g.lines * g.pixels;
  std::vector<float> la(n), lo(n), v(n);
  std::vector<double> ti(g.lines);
  for (size_t r = 0; r < g.lines; ++r) {
    ti[r] = g.timeless_line == r && r > 0 ? -999 : g.t0 + g.line_seconds * static_cast<double>(r);
    for (size_t c = 0; c < g.pixels; ++c) {
      double a, b;
      GranulePosition(g, r, c, &a, &b);
      const size_t k = r * g.pixels + c;
      // The value of the position as stored (float), so that a reader of
      // the file gets GranuleValue of what it reads.
      la[k] = static_cast<float>(a);
      lo[k] = static_cast<float>(b);
      v[k] = GranuleHasData(g, r, c) ? static_cast<float>(GranuleValue(la[k], lo[k])) : -32767.f;
      if (!GranuleHasPosition(g, r, c)) la[k] = lo[k] = -999.f;
    }
  }
  ok(nc_put_var_float(nav, lat, la.data()), "latitude");
  ok(nc_put_var_float(nav, lon, lo.data()), "longitude");
  ok(nc_put_var_double(sla, tim, ti.data()), "time");
  ok(nc_put_var_float(geo, chl, v.data()), "chlor_a");
  ok(nc_close(nc), "close");
}

}  // namespace bwtest

#endif
