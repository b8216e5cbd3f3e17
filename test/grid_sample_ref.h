// An independent brute-force reference of the sampling rules, for the tests:
// cells found by searching their centres, not by index arithmetic.
#ifndef BRINDLEWICK_TEST_GRID_SAMPLE_REF_H
#define BRINDLEWICK_TEST_GRID_SAMPLE_REF_H

#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "grid_sample.h"

namespace bwtest {

const double kRefNaN = std::numeric_limits<double>::quiet_NaN();

struct Ref {
  std::vector<double> lat, lon;  // stored centres, longitudes unwrapped
  std::vector<double> data;      // decoded, NaN without data
  bool periodic = false;
  size_t ncols = 0;  // columns used (without a repeated one)
  double lat_step = 0, lon_step = 0;
};

inline Ref MakeRef(const std::vector<double> &lat, const std::vector<double> &lon,
                   const std::vector<double> &data, double fill) {
  Ref r;
  r.lat = lat;
  r.lon = lon;
  for (size_t k = 1; k < r.lon.size(); k++)
    while (r.lon[k] < r.lon[k - 1] - 180) r.lon[k] += 360;
  r.lat_step = std::fabs(lat[1] - lat[0]);
  r.lon_step = std::fabs(r.lon[1] - r.lon[0]);
  r.ncols = lon.size();
  const double span = r.lon_step * static_cast<double>(lon.size());
  if (std::fabs(span - 360) < 1e-6) r.periodic = true;
  if (std::fabs(span - r.lon_step - 360) < 1e-6) {
    r.periodic = true;
    r.ncols--;
  }
  r.data = data;
  for (double &v : r.data)
    if (v == fill) v = kRefNaN;
  return r;
}

// Along one axis: the (index, weight) pairs of a position, or none when it
// is outside. Nearest gives one pair, linear two (weights summing to 1).
inline std::vector<std::pair<size_t, double>> AxisRef(const std::vector<double> &centres,
                                                      size_t used, double step, bool wrap,
                                                      bool is_lon, double p, bool nearest) {
  std::vector<std::pair<size_t, double>> out;
  if (std::isnan(p) || std::isinf(p)) return out;
  if (!is_lon && std::fabs(p) > 90) return out;
  double lo = centres[0], hi = centres[0];
  for (size_t k = 0; k < used; k++) {
    lo = std::min(lo, centres[k]);
    hi = std::max(hi, centres[k]);
  }
  if (is_lon) {
    // The turn of p that lies in [lo - step/2, lo - step/2 + 360).
    while (p < lo - step / 2) p += 360;
    while (p >= lo - step / 2 + 360) p -= 360;
    if (!wrap && p > hi + step / 2) return out;
  } else if (p < std::max(-90.0, lo - step / 2) || p > std::min(90.0, hi + step / 2)) {
    return out;
  }
  // Every centre (and its neighbours a turn away on a wrapping axis) by its
  // signed distance d = centre - p: the nearest one, a tie going to the
  // centre north or east of p; the nearest at or below p and above it.
  bool have_best = false, have_below = false, have_above = false;
  double best = 0, below = 0, above = 0;
  size_t ibest = 0, ibelow = 0, iabove = 0;
  for (size_t k = 0; k < used; k++) {
    for (int turn = wrap ? -1 : 0; turn <= (wrap ? 1 : 0); turn++) {
      const double d = centres[k] + 360.0 * turn - p;
      if (!have_best || std::fabs(d) < std::fabs(best) ||
          (std::fabs(d) == std::fabs(best) && d > 0)) {
        best = d;
        ibest = k;
        have_best = true;
      }
      if (d <= 0 && (!have_below || d > below)) {
        below = d;
        ibelow = k;
        have_below = true;
      }
      if (d > 0 && (!have_above || d < above)) {
        above = d;
        iabove = k;
        have_above = true;
      }
    }
  }
  if (nearest) return {{ibest, 1.0}};
  if (!have_below) return {{iabove, 1.0}};
  if (!have_above) return {{ibelow, 1.0}};
  const double t = -below / (above - below);
  return {{ibelow, 1 - t}, {iabove, t}};
}

inline double RefSample(const Ref &r, int method, double lat, double lon, unsigned char *status) {
  const bool nn = method == BW_NEAREST;
  auto rows = AxisRef(r.lat, r.lat.size(), r.lat_step, false, false, lat, nn);
  auto cols = AxisRef(r.lon, r.ncols, r.lon_step, r.periodic, true, lon, nn);
  if (rows.empty() || cols.empty()) {
    *status = BW_OUTSIDE;
    return kRefNaN;
  }
  double sum = 0, wsum = 0;
  bool complete = true;
  for (auto &a : rows)
    for (auto &b : cols) {
      const double w = a.second * b.second;
      const double v = r.data[a.first * r.lon.size() + b.first];
      if (w == 0) continue;
      if (std::isnan(v)) {
        complete = false;
        continue;
      }
      sum += w * v;
      wsum += w;
    }
  double v = complete ? sum : (wsum >= 0.5 ? sum / wsum : kRefNaN);
  *status = std::isnan(v) ? BW_NODATA : BW_OK;
  return v;
}

// A variable and its coordinate variables as a file stores them.
struct StoredVar {
  int ncid = -1, v = -1, vlat = -1;
  size_t nlat = 0, nlon = 0;
  std::vector<double> lat, lon, data;
};

// Opens path and reads var and its coordinate variables latname and lonname
// as doubles; the file stays open in ncid for the caller to close.
inline StoredVar ReadStoredVar(const std::string &path, const std::string &var,
                               const std::string &latname, const std::string &lonname) {
  StoredVar s;
  EXPECT_EQ(NC_NOERR, nc_open(path.c_str(), NC_NOWRITE, &s.ncid)) << path;
  int vlon = -1;
  EXPECT_EQ(NC_NOERR, nc_inq_varid(s.ncid, latname.c_str(), &s.vlat));
  EXPECT_EQ(NC_NOERR, nc_inq_varid(s.ncid, lonname.c_str(), &vlon));
  EXPECT_EQ(NC_NOERR, nc_inq_varid(s.ncid, var.c_str(), &s.v));
  int d = -1;
  nc_inq_vardimid(s.ncid, s.vlat, &d);
  nc_inq_dimlen(s.ncid, d, &s.nlat);
  nc_inq_vardimid(s.ncid, vlon, &d);
  nc_inq_dimlen(s.ncid, d, &s.nlon);
  s.lat.resize(s.nlat);
  s.lon.resize(s.nlon);
  s.data.resize(s.nlat * s.nlon);
  nc_get_var_double(s.ncid, s.vlat, s.lat.data());
  nc_get_var_double(s.ncid, vlon, s.lon.data());
  nc_get_var_double(s.ncid, s.v, s.data.data());
  return s;
}

// The cells of variable var of a file, decoded as CF says (fill, missing
// value, NaN; scale and offset).
inline Ref RefFromFile(const std::string &path, const std::string &var = "z",
                       const std::string &latname = "lat", const std::string &lonname = "lon") {
  StoredVar s = ReadStoredVar(path, var, latname, lonname);
  const int ncid = s.ncid, v = s.v, vlat = s.vlat;
  const size_t nlat = s.nlat, nlon = s.nlon;
  std::vector<double> &lat = s.lat, &lon = s.lon, &data = s.data;
  int ndims = 0, vdims[NC_MAX_VAR_DIMS], latdim = -1;
  nc_inq_varndims(ncid, v, &ndims);
  nc_inq_vardimid(ncid, v, vdims);
  nc_inq_vardimid(ncid, vlat, &latdim);
  if (ndims >= 2 && vdims[ndims - 1] == latdim) {
    // Stored longitude first: into rows of latitude.
    std::vector<double> rows(data.size());
    for (size_t c = 0; c < nlon; c++)
      for (size_t r = 0; r < nlat; r++) rows[r * nlon + c] = data[c * nlat + r];
    data.swap(rows);
  }
  double fill = kRefNaN, missing = kRefNaN, scale = 1, offset = 0;
  nc_get_att_double(ncid, v, "_FillValue", &fill);
  nc_get_att_double(ncid, v, "missing_value", &missing);
  nc_get_att_double(ncid, v, "scale_factor", &scale);
  nc_get_att_double(ncid, v, "add_offset", &offset);
  nc_close(ncid);
  for (double &x : data) {
    if (x == missing) x = kRefNaN;
    if (x != fill && !std::isnan(x)) x = x * scale + offset;
  }
  return MakeRef(lat, lon, data, fill);
}

// Random positions over and around a grid, plus every half-way point and
// centre of a few rows and columns, the poles, the edges and the seam.
inline std::vector<std::pair<double, double>> Positions(const Ref &r, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> anylat(-95, 95), anylon(-400, 400), unit(0, 1);
  const double la = *std::min_element(r.lat.begin(), r.lat.end()),
               lb = *std::max_element(r.lat.begin(), r.lat.end());
  const double oa = *std::min_element(r.lon.begin(), r.lon.end()),
               ob = *std::max_element(r.lon.begin(), r.lon.end());
  std::vector<std::pair<double, double>> p;
  for (size_t k = 0; k < n; k++) {
    if (k % 3 == 0)
      p.push_back({anylat(rng), anylon(rng)});
    else
      p.push_back({la - r.lat_step + unit(rng) * (lb - la + 2 * r.lat_step),
                   oa - r.lon_step + unit(rng) * (ob - oa + 2 * r.lon_step)});
  }
  const double hl = r.lat_step / 2, ho = r.lon_step / 2;
  const double lats[] = {la - hl, la, la + hl, lb - hl, lb, lb + hl, 90, -90, 0, la + 3 * hl};
  const double lons[] = {oa - ho, oa,   oa + ho, ob - ho, ob,         ob + ho,
                         180,     -180, 0,       360,     oa + 3 * ho};
  for (double a : lats)
    for (double o : lons) p.push_back({a, o});
  p.push_back({kRefNaN, 0});
  p.push_back({0, kRefNaN});
  p.push_back({0, std::numeric_limits<double>::infinity()});
  p.push_back({90.0000001, 0});
  p.push_back({-95, 10});
  return p;
}

}  // namespace bwtest

#endif
