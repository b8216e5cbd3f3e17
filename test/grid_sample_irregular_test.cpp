// The sampling path on irregular axes (monotonic, not equally spaced): an
// independent brute-force reference over the centres, ties and edges, CF
// bounds, regions and the spacing call.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "grid_sample.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct File {
  std::vector<double> lat, lon;    // stored centres
  std::vector<double> lat_bounds;  // 2 per row, or none
  std::vector<double> lon_bounds;  // 2 per column, or none
  std::vector<size_t> holes;       // flat indices without data
  bool flipped = false;            // stored index k holds the value of n - 1 - k
};

double Value(size_t r, size_t c) {
  return std::sin(0.3 * static_cast<double>(r)) * 10 + std::cos(0.17 * static_cast<double>(c)) * 7 +
         0.01 * static_cast<double>(r * c);
}

void Write(const std::string &path, const File &f) {
  const int ncid = bwtest::CreateNc4(path);
  int d[2], nv, vlat, vlon, v;
  NC_OK(nc_def_dim(ncid, "lat", f.lat.size(), &d[0]));
  NC_OK(nc_def_dim(ncid, "lon", f.lon.size(), &d[1]));
  NC_OK(nc_def_dim(ncid, "nv", 2, &nv));
  NC_OK(nc_def_var(ncid, "lat", NC_DOUBLE, 1, &d[0], &vlat));
  NC_OK(nc_put_att_text(ncid, vlat, "units", 13, "degrees_north"));
  NC_OK(nc_def_var(ncid, "lon", NC_DOUBLE, 1, &d[1], &vlon));
  NC_OK(nc_put_att_text(ncid, vlon, "units", 12, "degrees_east"));
  int blat = -1, blon = -1;
  if (!f.lat_bounds.empty()) {
    const int bd[2] = {d[0], nv};
    NC_OK(nc_def_var(ncid, "lat_bnds", NC_DOUBLE, 2, bd, &blat));
    NC_OK(nc_put_att_text(ncid, vlat, "bounds", 8, "lat_bnds"));
  }
  if (!f.lon_bounds.empty()) {
    const int bd[2] = {d[1], nv};
    NC_OK(nc_def_var(ncid, "lon_bnds", NC_DOUBLE, 2, bd, &blon));
    NC_OK(nc_put_att_text(ncid, vlon, "bounds", 8, "lon_bnds"));
  }
  NC_OK(nc_def_var(ncid, "v", NC_DOUBLE, 2, d, &v));
  const double fill = -999;
  NC_OK(nc_def_var_fill(ncid, v, NC_FILL, &fill));
  NC_OK(nc_enddef(ncid));
  NC_OK(nc_put_var_double(ncid, vlat, f.lat.data()));
  NC_OK(nc_put_var_double(ncid, vlon, f.lon.data()));
  if (blat >= 0) {
    NC_OK(nc_put_var_double(ncid, blat, f.lat_bounds.data()));
  }
  if (blon >= 0) {
    NC_OK(nc_put_var_double(ncid, blon, f.lon_bounds.data()));
  }
  std::vector<double> data(f.lat.size() * f.lon.size());
  for (size_t r = 0; r < f.lat.size(); r++)
    for (size_t c = 0; c < f.lon.size(); c++)
      data[r * f.lon.size() + c] =
          f.flipped ? Value(f.lat.size() - 1 - r, f.lon.size() - 1 - c) : Value(r, c);
  for (size_t h : f.holes) data[h] = fill;
  NC_OK(nc_put_var_double(ncid, v, data.data()));
  NC_OK(nc_close(ncid));
}

struct Handle {
  bw_grid *g = nullptr;
  int rc = 0;
  explicit Handle(const std::string &path) { rc = bw_grid_open(path.c_str(), nullptr, &g); }
  ~Handle() { bw_grid_close(g); }
};

// Centres growing geometrically apart from lo, n of them.
std::vector<double> Stretched(double lo, double first_step, double ratio, size_t n) {
  std::vector<double> v;
  double x = lo, d = first_step;
  for (size_t k = 0; k < n; k++, x += d, d *= ratio) v.push_back(x);
  return v;
}

std::vector<double> Reversed(std::vector<double> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// ---- The reference: every centre searched, no index arithmetic.

struct RefAxis {
  std::vector<double> c;  // stored centres (unwrapped)
  size_t used;            // centres used (a repeated last one is not)
  bool wrap, is_lon;
  double lo, hi;  // extent
};

// Stored (index, weight) pairs of position p along the axis; none outside.
std::vector<std::pair<size_t, double>> Along(const RefAxis &a, double p, bool nearest) {
  std::vector<std::pair<size_t, double>> out;
  if (!std::isfinite(p)) return out;
  if (a.is_lon) {
    p = std::fmod(p, 360.0);
    while (p < a.lo) p += 360;
    while (p >= a.lo + 360) p -= 360;
    if (!a.wrap && p > a.hi) return out;
  } else if (p < a.lo || p > a.hi) {
    return out;
  }
  // Every centre, and on a wrapping axis its copies a turn either way.
  struct C {
    double x;
    size_t k;
  };
  std::vector<C> cs;
  for (size_t k = 0; k < a.used; k++)
    for (int t = a.wrap ? -1 : 0; t <= (a.wrap ? 1 : 0); t++) cs.push_back({a.c[k] + 360.0 * t, k});
  std::sort(cs.begin(), cs.end(), [](const C &x, const C &y) { return x.x < y.x; });
  if (p <= cs.front().x) return {{cs.front().k, 1}};
  if (p >= cs.back().x) return {{cs.back().k, 1}};
  for (size_t i = 0; i + 1 < cs.size(); i++)
    if (cs[i].x <= p && p < cs[i + 1].x) {
      // Nearest: half way (or beyond) takes the upper centre.
      const double t = (p - cs[i].x) / (cs[i + 1].x - cs[i].x);
      if (nearest) return {{t >= 0.5 ? cs[i + 1].k : cs[i].k, 1}};
      return {{cs[i].k, 1 - t}, {cs[i + 1].k, t}};
    }
  return out;
}

double RefValue(const RefAxis &la, const RefAxis &lo, const File &f, double lat, double lon,
                bool nearest, unsigned char *status) {
  const auto rs = Along(la, lat, nearest), cs = Along(lo, lon, nearest);
  if (rs.empty() || cs.empty()) {
    *status = BW_OUTSIDE;
    return kNaN;
  }
  double sum = 0, wsum = 0, wall = 0;
  for (auto &r : rs)
    for (auto &c : cs) {
      const double w = r.second * c.second;
      const size_t flat = r.first * f.lon.size() + c.first;
      wall += w;
      if (w == 0) continue;
      if (std::find(f.holes.begin(), f.holes.end(), flat) != f.holes.end()) continue;
      sum += w * Value(r.first, c.first);
      wsum += w;
    }
  const double v = wsum >= 0.5 * wall ? sum / wsum : kNaN;
  *status = std::isnan(v) ? BW_NODATA : BW_OK;
  return v;
}

RefAxis Axis(const std::vector<double> &c, bool is_lon) {
  RefAxis a{c, c.size(), false, is_lon, 0, 0};
  std::vector<double> s(c);
  std::sort(s.begin(), s.end());
  const size_t n = s.size();
  a.lo = s[0] - (s[1] - s[0]) / 2;
  a.hi = s[n - 1] + (s[n - 1] - s[n - 2]) / 2;
  if (is_lon && std::fabs(s[n - 1] - s[0] - 360) < 1e-9) {
    a.wrap = true;
    a.used = n - 1;
    a.lo = s[0] - (s[n - 1] - s[n - 2]) / 2;
  } else if (is_lon) {
    const double gap = s[0] + 360 - s[n - 1];
    const double d0 = s[1] - s[0], dl = s[n - 1] - s[n - 2];
    if (gap >= std::min(d0, dl) * 0.99 && gap <= std::max(d0, dl) * 1.01) {
      a.wrap = true;
      a.lo = s[0] - gap / 2;
    }
  }
  if (!is_lon) a.lo = std::max(a.lo, -90.0), a.hi = std::min(a.hi, 90.0);
  return a;
}

class GridSampleIrregularTest : public bwtest::TempDirTest {};

TEST_F(GridSampleIrregularTest, AgreesWithBruteForceOverTheCentres) {
  // A refined band of longitudes, 2 degrees apart outside 90..150 and half
  // a degree inside: the gap across the seam is 2, so it wraps.
  std::vector<double> band;
  for (double x = 1; x < 90; x += 2) band.push_back(x);
  for (double x = 90; x < 150; x += 0.5) band.push_back(x);
  for (double x = 151; x < 360; x += 2) band.push_back(x);
  // The same band stored from -179 across the 180-degree meridian.
  std::vector<double> wrapped;
  for (double x : band) wrapped.push_back(x >= 181 ? x - 360 : x);
  std::rotate(wrapped.begin(),
              std::find_if(wrapped.begin(), wrapped.end(), [](double x) { return x < 0; }),
              wrapped.end());
  std::vector<double> repeated(band);
  repeated.push_back(band[0] + 360);
  // Multiples of 1/8, so that the points half way are exact ties.
  const std::vector<double> gauss_like = {-80.125, -64.25, -47.875, -31.625, -15.25, 0.875,
                                          17.25,   33.625, 50,      66.375,  82.5};
  struct Case {
    const char *name;
    std::vector<double> lat, lon;
    bool wraps;
  } cases[] = {
      {"stretched, regional", Stretched(-40, 0.5, 1.08, 40), Stretched(20, 0.25, 1.1, 30), false},
      {"stretched, descending storage", Reversed(Stretched(-40, 0.5, 1.08, 40)),
       Reversed(Stretched(20, 0.25, 1.1, 30)), false},
      {"refined band, periodic", gauss_like, band, true},
      {"refined band, descending", Reversed(gauss_like), Reversed(band), true},
      {"stored across 180", gauss_like, wrapped, true},
      {"last column repeats the first", gauss_like, repeated, true},
  };
  std::mt19937 rng(5);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    File f{c.lat, c.lon, {}, {}, {3, 17, 18, c.lon.size() + 17, 5 * c.lon.size() + 9}};
    const std::string path = tmp.file("irr.nc");
    Write(path, f);
    Handle h(path);
    ASSERT_EQ(0, h.rc) << bw_grid_last_error(nullptr);
    bw_grid_info info;
    ASSERT_EQ(0, bw_grid_get_info(h.g, &info));
    EXPECT_EQ(c.wraps ? 1 : 0, info.lon.periodic);
    std::vector<double> ulon(c.lon);
    for (size_t k = 1; k < ulon.size(); k++)
      while (ulon[k] < ulon[k - 1] - 180) ulon[k] += 360;
    const RefAxis la = Axis(c.lat, false), lo = Axis(ulon, true);
    ASSERT_EQ(c.wraps, lo.wrap);
    EXPECT_DOUBLE_EQ(la.lo, info.lat.lo_edge);
    EXPECT_DOUBLE_EQ(la.hi, info.lat.hi_edge);
    // Positions over and beyond the extent, in several longitude turns.
    std::vector<double> plat, plon;
    std::uniform_real_distribution<double> ulat(la.lo - 3, la.hi + 3);
    std::uniform_real_distribution<double> ulo(lo.wrap ? -180 : lo.lo - 3,
                                               lo.wrap ? 360 : lo.hi + 3);
    std::uniform_int_distribution<int> turn(-1, 2);
    for (int k = 0; k < 4000; k++) {
      plat.push_back(ulat(rng));
      plon.push_back(ulo(rng) + 360.0 * turn(rng));
    }
    // Every centre and, where the coordinates are exact in binary, the
    // points half way between neighbours (ties).
    auto exact = [](const std::vector<double> &v) {
      for (double x : v)
        if (x * 8 != std::round(x * 8)) return false;
      return true;
    };
    const bool ties = exact(c.lat) && exact(c.lon);
    for (size_t r = 0; r + 1 < c.lat.size(); r++)
      for (size_t k = 0; k + 1 < c.lon.size(); k += 7) {
        plat.push_back(c.lat[r]);
        plon.push_back(c.lon[k]);
        if (!ties) continue;
        plat.push_back((c.lat[r] + c.lat[r + 1]) / 2);
        plon.push_back((ulon[k] + ulon[k + 1]) / 2);
      }
    // The numbers next to every centre, where a look-up table's bin and
    // the bracketing centres change, so that a rounded bin shows.
    for (size_t k = 0; k < ulon.size(); k++)
      for (double y : {std::nextafter(ulon[k], -1e9), std::nextafter(ulon[k], 1e9)}) {
        plat.push_back(c.lat[k % c.lat.size()]);
        plon.push_back(y);
      }
    for (size_t r = 0; r < c.lat.size(); r++)
      for (double y : {std::nextafter(c.lat[r], -1e9), std::nextafter(c.lat[r], 1e9)}) {
        plat.push_back(y);
        plon.push_back(c.lon[r % c.lon.size()]);
      }
    plat.push_back(kNaN);
    plon.push_back(10);
    const size_t n = plat.size();
    for (int method : {BW_NEAREST, BW_BILINEAR}) {
      SCOPED_TRACE(method == BW_NEAREST ? "nearest" : "bilinear");
      std::vector<double> v(n);
      std::vector<unsigned char> st(n);
      ASSERT_EQ(0, bw_grid_sample(h.g, method, n, plat.data(), plon.data(), v.data(), st.data()));
      size_t bad = 0, inside = 0;
      for (size_t i = 0; i < n && bad < 5; i++) {
        unsigned char rst;
        const double e = RefValue(la, lo, f, plat[i], plon[i], method == BW_NEAREST, &rst);
        inside += rst == BW_OK;
        const bool same =
            rst == st[i] && (std::isnan(e) ? std::isnan(v[i]) : std::fabs(e - v[i]) <= 1e-12 * 30);
        if (!same) {
          bad++;
          ADD_FAILURE() << plat[i] << " " << plon[i] << ": ours " << v[i] << " (" << int(st[i])
                        << "), reference " << e << " (" << int(rst) << ")";
        }
      }
      EXPECT_GT(inside, n / 3);
    }
  }
}

TEST_F(GridSampleIrregularTest, NearestTakesTheUpperCentreExactlyWhenTheWeightReachesHalf) {
  // Centres that are not exact in binary, so that half way rounds. With 0
  // on even and 1 on odd indices along one axis, and the position on a
  // centre of the other, the bilinear answer between an even index and the
  // next is the weight of the upper centre itself; nearest must take the
  // upper centre exactly when that weight is at least one half, also for
  // the numbers next to half way.
  std::vector<double> lat, lon;
  for (int k = 0; k < 31; k++) lat.push_back(-60 + 3.1 * k + 0.7 * std::sin(k));
  for (int k = 0; k < 61; k++) lon.push_back(-50 + 2.3 * k + 0.9 * std::sin(0.7 * k));
  for (int along_lon = 0; along_lon < 2; along_lon++) {
    SCOPED_TRACE(along_lon ? "longitudes" : "latitudes");
    const std::vector<double> &axis = along_lon ? lon : lat, &other = along_lon ? lat : lon;
    const std::string path = tmp.file("half.nc");
    const int ncid = bwtest::CreateNc4(path);
    int d[2], vlat, vlon, v;
    NC_OK(nc_def_dim(ncid, "lat", lat.size(), &d[0]));
    NC_OK(nc_def_dim(ncid, "lon", lon.size(), &d[1]));
    NC_OK(nc_def_var(ncid, "lat", NC_DOUBLE, 1, &d[0], &vlat));
    NC_OK(nc_put_att_text(ncid, vlat, "units", 13, "degrees_north"));
    NC_OK(nc_def_var(ncid, "lon", NC_DOUBLE, 1, &d[1], &vlon));
    NC_OK(nc_put_att_text(ncid, vlon, "units", 12, "degrees_east"));
    NC_OK(nc_def_var(ncid, "v", NC_DOUBLE, 2, d, &v));
    NC_OK(nc_enddef(ncid));
    NC_OK(nc_put_var_double(ncid, vlat, lat.data()));
    NC_OK(nc_put_var_double(ncid, vlon, lon.data()));
    std::vector<double> values;
    for (size_t r = 0; r < lat.size(); r++)
      for (size_t c = 0; c < lon.size(); c++) values.push_back((along_lon ? c : r) % 2 ? 1 : 0);
    NC_OK(nc_put_var_double(ncid, v, values.data()));
    NC_OK(nc_close(ncid));
    Handle h(path);
    ASSERT_EQ(0, h.rc) << bw_grid_last_error(nullptr);
    std::vector<double> pa, po;  // along the axis, on a centre of the other
    for (size_t a = 0; a + 1 < axis.size(); a += 2) {
      double x = axis[a] + (axis[a + 1] - axis[a]) / 2;
      for (int k = 0; k < 4; k++) x = std::nextafter(x, -1e9);
      for (int k = 0; k < 9; k++, x = std::nextafter(x, 1e9)) {
        pa.push_back(x);
        po.push_back(other[(a / 2 * 7) % other.size()]);
      }
    }
    const size_t n = pa.size();
    const std::vector<double> &plat = along_lon ? po : pa, &plon = along_lon ? pa : po;
    std::vector<double> nearest(n), weight(n);
    ASSERT_EQ(
        0, bw_grid_sample(h.g, BW_NEAREST, n, plat.data(), plon.data(), nearest.data(), nullptr));
    ASSERT_EQ(
        0, bw_grid_sample(h.g, BW_BILINEAR, n, plat.data(), plon.data(), weight.data(), nullptr));
    size_t upper = 0;
    for (size_t i = 0; i < n; i++) {
      EXPECT_EQ(weight[i] >= 0.5 ? 1.0 : 0.0, nearest[i])
          << plat[i] << " " << plon[i] << ": weight " << weight[i];
      upper += nearest[i] == 1;
    }
    // Both sides of half way are taken.
    EXPECT_GT(upper, n / 4);
    EXPECT_LT(upper, 3 * n / 4);
  }
}

TEST_F(GridSampleIrregularTest, StorageOrderGivesTheSameBits) {
  // The same field stored both ways.
  const std::vector<double> lat = Stretched(-30, 0.7, 1.05, 25), lon = Stretched(100, 0.3, 1.2, 15);
  File up{lat, lon, {}, {}, {}}, down{Reversed(lat), Reversed(lon), {}, {}, {}, true};
  Write(tmp.file("up.nc"), up);
  Write(tmp.file("down.nc"), down);
  Handle a(tmp.file("up.nc")), b(tmp.file("down.nc"));
  ASSERT_EQ(0, a.rc);
  ASSERT_EQ(0, b.rc);
  bw_grid_spacing sa, sb;
  ASSERT_EQ(0, bw_grid_get_spacing(a.g, BW_AXIS_LAT, &sa));
  ASSERT_EQ(0, bw_grid_get_spacing(b.g, BW_AXIS_LAT, &sb));
  EXPECT_EQ(sa.min_step, sb.min_step);
  EXPECT_EQ(sa.max_step, sb.max_step);
  for (size_t k = 0; k < lat.size(); k++) {
    EXPECT_EQ(sa.lower[k], sb.lower[lat.size() - 1 - k]);
    EXPECT_EQ(sa.upper[k], sb.upper[lat.size() - 1 - k]);
  }
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> ulat(-31, 4), ulon(99, 122);
  std::vector<double> la(2000), lo(2000);
  for (size_t k = 0; k < la.size(); k++) la[k] = ulat(rng), lo[k] = ulon(rng);
  for (int method : {BW_NEAREST, BW_BILINEAR}) {
    std::vector<double> va(la.size()), vb(la.size());
    ASSERT_EQ(0, bw_grid_sample(a.g, method, la.size(), la.data(), lo.data(), va.data(), nullptr));
    ASSERT_EQ(0, bw_grid_sample(b.g, method, la.size(), la.data(), lo.data(), vb.data(), nullptr));
    for (size_t k = 0; k < la.size(); k++)
      ASSERT_TRUE(va[k] == vb[k] || (std::isnan(va[k]) && std::isnan(vb[k])))
          << la[k] << " " << lo[k] << ": " << va[k] << " vs " << vb[k];
  }
}

TEST_F(GridSampleIrregularTest, TiesAndEdges) {
  // Latitudes 0, 1, 3, 7 (spacings 1, 2, 4), longitudes 10, 12, 13, 16.
  File f{{0, 1, 3, 7}, {10, 12, 13, 16}, {}, {}, {}};
  Write(tmp.file("t.nc"), f);
  Handle h(tmp.file("t.nc"));
  ASSERT_EQ(0, h.rc) << bw_grid_last_error(nullptr);
  struct Case {
    double lat, lon;
    unsigned char status;
    size_t r, c;  // the stored cell of a nearest answer
  } cases[] = {
      {2, 11, BW_OK, 2, 1},      // half way: north and east
      {0.5, 12.5, BW_OK, 1, 2},  // half way again
      {1.999, 10.999, BW_OK, 1, 0},
      {-0.5, 9, BW_OK, 0, 0},  // the extent: half the outermost spacing
      {9, 17.5, BW_OK, 3, 3},
      {-0.5001, 10, BW_OUTSIDE, 0, 0},
      {9.0001, 10, BW_OUTSIDE, 0, 0},
      {5, 8.999, BW_OUTSIDE, 0, 0},
      {5, 17.5001, BW_OUTSIDE, 0, 0},
      {5, 10 + 360, BW_OK, 3, 0},  // half way, in another turn
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon);
    double v;
    unsigned char st;
    ASSERT_EQ(0, bw_grid_sample(h.g, BW_NEAREST, 1, &c.lat, &c.lon, &v, &st));
    EXPECT_EQ(c.status, st);
    if (c.status == BW_OK) {
      EXPECT_EQ(Value(c.r, c.c), v);
    }
  }
  // Bilinear holds the edge value beyond the outermost centres and weighs
  // linearly between the bracketing ones.
  const double la[3] = {-0.25, 5, 2}, lo[3] = {9.5, 16.8, 12.25};
  double v[3];
  ASSERT_EQ(0, bw_grid_sample(h.g, BW_BILINEAR, 3, la, lo, v, nullptr));
  EXPECT_DOUBLE_EQ(Value(0, 0), v[0]);
  EXPECT_DOUBLE_EQ(0.5 * Value(2, 3) + 0.5 * Value(3, 3), v[1]);
  EXPECT_DOUBLE_EQ(0.5 * (0.75 * Value(1, 1) + 0.25 * Value(1, 2)) +
                       0.5 * (0.75 * Value(2, 1) + 0.25 * Value(2, 2)),
                   v[2]);
}

TEST_F(GridSampleIrregularTest, BoundsGiveTheExtentAndCells) {
  File f{{0, 1, 3, 7}, {10, 12, 13, 16}, {-2, 0.5, 0.5, 2, 2, 5, 5, 10}, {}, {}};
  Write(tmp.file("b.nc"), f);
  Handle h(tmp.file("b.nc"));
  ASSERT_EQ(0, h.rc) << bw_grid_last_error(nullptr);
  bw_grid_info info;
  bw_grid_get_info(h.g, &info);
  EXPECT_EQ(-2, info.lat.lo_edge);
  EXPECT_EQ(10, info.lat.hi_edge);
  bw_grid_spacing s;
  ASSERT_EQ(0, bw_grid_get_spacing(h.g, BW_AXIS_LAT, &s));
  EXPECT_EQ(0, s.regular);
  EXPECT_STREQ("lat_bnds", s.bounds);
  EXPECT_EQ(1, s.min_step);
  EXPECT_EQ(4, s.max_step);
  ASSERT_EQ(4u, s.n);
  const double lower[] = {-2, 0.5, 2, 5}, upper[] = {0.5, 2, 5, 10};
  for (size_t k = 0; k < 4; k++) {
    EXPECT_EQ(f.lat[k], s.centre[k]);
    EXPECT_EQ(lower[k], s.lower[k]);
    EXPECT_EQ(upper[k], s.upper[k]);
  }
  // Nearest still goes by the centres: 1.9 lies in the bounds of row 2 but
  // is nearest to row 1.
  const double la[3] = {-1.9, 9.9, 1.9}, lo[3] = {11, 11, 10};
  double v[3];
  unsigned char st[3];
  ASSERT_EQ(0, bw_grid_sample(h.g, BW_NEAREST, 3, la, lo, v, st));
  EXPECT_EQ(BW_OK, st[0]);
  EXPECT_EQ(BW_OK, st[1]);
  EXPECT_EQ(Value(1, 0), v[2]);
  // The longitudes have no bounds: half the outermost spacing.
  ASSERT_EQ(0, bw_grid_get_spacing(h.g, BW_AXIS_LON, &s));
  EXPECT_STREQ("", s.bounds);
  EXPECT_EQ(9, s.lower[0]);
  EXPECT_EQ(11, s.upper[0]);
  EXPECT_EQ(17.5, s.upper[3]);
  // Bounds that leave out their centre, or of the wrong shape, are refused
  // by name; a regular axis does not read them.
  File bad = f;
  bad.lat_bounds[2] = 1.5;
  Write(tmp.file("bad.nc"), bad);
  const char *v_only[] = {"v", nullptr};
  bw_grid_options opt{};
  opt.varnames = v_only;
  bw_grid *g = nullptr;
  EXPECT_EQ(BW_EGEOMETRY, bw_grid_open(tmp.file("bad.nc").c_str(), &opt, &g));
  EXPECT_NE(std::string::npos,
            std::string(bw_grid_last_error(nullptr))
                .find("latitude coordinate lat: bounds variable lat_bnds does not contain its "
                      "coordinate at index 1"))
      << bw_grid_last_error(nullptr);
  File regular{{0, 1, 2, 3}, {10, 12, 13, 16}, {-5, 0.5, 0.5, 1.5, 1.5, 2.5, 2.5, 9}, {}, {}};
  Write(tmp.file("reg.nc"), regular);
  Handle r(tmp.file("reg.nc"));
  ASSERT_EQ(0, r.rc) << bw_grid_last_error(nullptr);
  bw_grid_get_info(r.g, &info);
  EXPECT_EQ(-0.5, info.lat.lo_edge);
  EXPECT_EQ(3.5, info.lat.hi_edge);
}

TEST_F(GridSampleIrregularTest, RegularDetectionKeepsItsTolerance) {
  // Within 1% of a step of the regular positions: regular, with the exact
  // arithmetic; beyond it: irregular.
  struct Case {
    double shift;
    int regular;
  } cases[] = {{0.009, 1}, {0.011, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shift);
    File f{{0, 1 + c.shift, 2, 3}, {0, 1, 2, 3}, {}, {}, {}};
    Write(tmp.file("d.nc"), f);
    Handle h(tmp.file("d.nc"));
    ASSERT_EQ(0, h.rc);
    bw_grid_spacing s;
    ASSERT_EQ(0, bw_grid_get_spacing(h.g, BW_AXIS_LAT, &s));
    EXPECT_EQ(c.regular, s.regular);
    double la = 1 + c.shift, lo = 1, v;
    ASSERT_EQ(0, bw_grid_sample(h.g, BW_BILINEAR, 1, &la, &lo, &v, nullptr));
    if (!c.regular) {
      EXPECT_EQ(Value(1, 1), v);  // on a centre, exactly
    }
  }
  // Out of order along the longitudes: refused with its reason.
  File f{{0, 1, 2, 3}, {0, 1, 3, 2}, {}, {}, {}};
  Write(tmp.file("o.nc"), f);
  const char *v_only[] = {"v", nullptr};
  bw_grid_options opt{};
  opt.varnames = v_only;
  bw_grid *g = nullptr;
  EXPECT_EQ(BW_EGEOMETRY, bw_grid_open(tmp.file("o.nc").c_str(), &opt, &g));
  EXPECT_NE(std::string::npos, std::string(bw_grid_last_error(nullptr))
                                   .find("longitude coordinate lon is neither equally spaced nor "
                                         "monotonic"));
  bw_grid_spacing s;
  EXPECT_EQ(BW_EARG, bw_grid_get_spacing(nullptr, BW_AXIS_LAT, &s));
  EXPECT_EQ(0, s.n);
}

TEST_F(GridSampleIrregularTest, RegionsTakeTheCentresInsideWithTheirEdges) {
  std::vector<double> band;
  for (double x = 1; x < 90; x += 2) band.push_back(x);
  for (double x = 90; x < 150; x += 0.5) band.push_back(x);
  for (double x = 151; x < 360; x += 2) band.push_back(x);
  const std::vector<double> lat = {50, 40, 25, 5, -20, -50};  // descending
  File f{lat, band, {}, {}, {}};
  Write(tmp.file("r.nc"), f);
  Handle h(tmp.file("r.nc"));
  ASSERT_EQ(0, h.rc);
  struct Case {
    double w, e, s, n;
    std::vector<double> lats, lons;
    double south, north, west, east;
  } cases[] = {
      {88, 91, -25, 30, {25, 5, -20}, {89, 90, 90.5, 91}, -35, 32.5, 88, 91.25},
      {355, 4, 40, 50, {50, 40}, {355, 357, 359, 361, 363}, 32.5, 55, 354, 364},
      {149, 152, 5, 5, {5}, {149, 149.5, 151}, -7.5, 15, 148.75, 152},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "/" << c.e << "/" << c.s << "/" << c.n);
    bw_region r;
    ASSERT_EQ(0, bw_grid_region(h.g, c.w, c.e, c.s, c.n, &r)) << bw_grid_last_error(h.g);
    EXPECT_EQ(std::vector<double>(r.lat, r.lat + r.nlat), c.lats);
    EXPECT_EQ(std::vector<double>(r.lon, r.lon + r.nlon), c.lons);
    EXPECT_EQ(c.south, r.south);
    EXPECT_EQ(c.north, r.north);
    EXPECT_EQ(c.west, r.west);
    EXPECT_EQ(c.east, r.east);
    // The values are the stored cells'.
    for (size_t i = 0; i < r.nlat; i++) {
      const size_t row = std::find(lat.begin(), lat.end(), r.lat[i]) - lat.begin();
      for (size_t j = 0; j < r.nlon; j++) {
        const double x = std::fmod(r.lon[j], 360.0);
        const size_t col = std::find(band.begin(), band.end(), x) - band.begin();
        ASSERT_LT(col, band.size());
        EXPECT_EQ(Value(row, col), r.data[i * r.nlon + j]);
      }
    }
    bw_region_free(&r);
  }
  bw_region r;
  EXPECT_EQ(BW_EREGION, bw_grid_region(h.g, 10, 10.5, 0, 1, &r));
}

}  // namespace
