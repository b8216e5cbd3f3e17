// The swath engine (src/grid/swath/swath.h): finding 2-D positions, the
// kd-tree's nearest pixel against a brute-force search on the sphere,
// bilinear weights and their renormalisation, the match-up window, and the
// answers of pyresample and CDO on a granule made from the project's own
// template and on curvilinear grids made with netCDF4-python.
#include "swath.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "grid_sample.h"
#include "ncbuild.h"
#include "swath_granule.h"
#include "swath_impl.h"
#include "tempdir.h"

namespace {

using bw::swath::FindOptions;
using bw::swath::Positions;
using bw::swath::Report;
using bw::swath::SampleOptions;
using bw::swath::Swath;

// NaN equals nothing, itself included, so expected gaps are checked with std::isnan rather than
// EXPECT_EQ.
const double kNaN = std::nan("");
const std::string kTemplate = std::string(BRINDLEWICK_SOURCE_DIR) + "/examples/l2_ocean_dim.cdl";
const std::string kPeer =
    "/usr/bin/python3 " + std::string(BRINDLEWICK_SOURCE_DIR) + "/test/swath_peer.py";

// Values of one variable, read whole and decoded (fill and valid range to
// NaN); records what the engine asked for.
class VarCells : public bw::swath::CellSource {
 public:
  VarCells(int grp, int var) {
    // The dimension lengths multiply to the number of values, so a cell index is the row-major
    // position in the variable: line * pixels + pixel for a 2-D one.
    size_t n = 1;
    int nd = 0, dims[NC_MAX_VAR_DIMS];
    nc_inq_var(grp, var, nullptr, nullptr, &nd, dims, nullptr);
    for (int k = 0; k < nd; ++k) {
      size_t l = 0;
      nc_inq_dimlen(grp, dims[k], &l);
      n *= l;
    }
    v_.resize(n);
    nc_get_var_double(grp, var, v_.data());
    // An absent attribute leaves its default here, and the defaults change nothing below:
    // comparing with NaN is false for every x, and no value lies beyond the infinities.
    double fill = kNaN, lo = -INFINITY, hi = INFINITY;
    nc_get_att_double(grp, var, "_FillValue", &fill);
    nc_get_att_double(grp, var, "valid_min", &lo);
    nc_get_att_double(grp, var, "valid_max", &hi);
    for (double &x : v_) {
      if (x == fill || x < lo || x > hi) x = kNaN;
    }
  }
  explicit VarCells(std::vector<double> v) : v_(std::move(v)) {}
  // Answers from memory while checking the request. The indices must rise strictly within one
  // call, so a repeated cell clears ordered just as a descending one does; an index past the end
  // makes at() throw instead of reading stray memory.
  int fetch(size_t n, const uint64_t *cells, double *out, std::string *) override {
    ++calls;
    for (size_t k = 0; k < n; ++k) {
      if (k > 0 && cells[k] <= cells[k - 1]) ordered = false;
      out[k] = v_.at(cells[k]);
    }
    fetched += n;
    return 0;
  }
  // Lets a test look up the decoded value it expects without touching the counters that fetch
  // keeps.
  double at(size_t c) const { return v_[c]; }
  size_t calls = 0, fetched = 0;
  bool ordered = true;

 private:
  std::vector<double> v_;
};

// The granule of the default layout, opened; chlor_a's group and id.
struct Granule {
  bwtest::GranuleLayout layout;
  int nc = -1, geo = -1, chl = -1;
  explicit Granule(const std::string &path, const bwtest::GranuleLayout &g = {}) : layout(g) {
    // The file has to be written before it can be opened. The group id is looked up next, because
    // chl is a variable id that means something only together with geo.
    bwtest::MakeGranule(path, kTemplate, g);
    nc = bwtest::OpenNc(path);
    nc_inq_grp_ncid(nc, "geophysical_data", &geo);
    nc_inq_varid(geo, "chlor_a", &chl);
  }
  ~Granule() { nc_close(nc); }
};

// Loads a swath from the file's own positions; fails the test on error.
void Load(const Granule &g, Swath *s, Positions *p = nullptr, FindOptions opt = {}) {
  // Stands in when the caller has no use for the positions, since load still needs them after
  // find_positions has filled them in.
  Positions local;
  if (!p) p = &local;
  std::string why;
  ASSERT_EQ(0, bw::swath::find_positions(g.nc, g.geo, g.chl, opt, p, &why)) << why;
  ASSERT_EQ(0, s->load(*p, &why)) << why;
}

// Every stored position of the granule as unit vectors (x = 4 for none).
std::vector<double> StoredVectors(const Granule &g) {
  // Reads the positions straight through netCDF rather than through the engine, so that the
  // brute-force answers do not depend on how the engine loads them.
  const size_t n = g.layout.lines * g.layout.pixels;
  std::vector<float> la(n), lo(n);
  int nav = -1, v = -1;
  nc_inq_grp_ncid(g.nc, "navigation_data", &nav);
  nc_inq_varid(nav, "latitude", &v);
  nc_get_var_float(nav, v, la.data());
  nc_inq_varid(nav, "longitude", &v);
  nc_get_var_float(nav, v, lo.data());
  // Coordinates of a unit vector lie between -1 and 1, so 4.0 can never be a real one. Testing the
  // first of the three is enough to recognise a cell without position.
  std::vector<double> xyz(3 * n, 4.0);
  for (size_t c = 0; c < n; ++c) {
    if (la[c] != -999.f) bw::swath::unit_vector(la[c], lo[c], &xyz[3 * c]);
  }
  return xyz;
}

// Squared chord between two points on the unit sphere, from 0 to 4 for antipodes. It grows with
// the angle between them, so it ranks distances correctly without a square root.
double D2(const double *a, const double *b) {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return x * x + y * y + z * z;
}

// The brute-force answer: nearest cell (ties to the lower cell), its
// squared chord, and the second-nearest squared chord.
struct Brute {
  size_t cell = SIZE_MAX;
  double d2 = INFINITY, second = INFINITY;
};
Brute Nearest(const std::vector<double> &xyz, double lat, double lon) {
  double q[3];
  bw::swath::unit_vector(lat, lon, q);
  // With no position at all the result keeps cell at SIZE_MAX and both distances infinite.
  Brute b;
  for (size_t c = 0; c < xyz.size() / 3; ++c) {
    if (xyz[3 * c] == 4.0) continue;
    const double d = D2(&xyz[3 * c], q);
    // The strict comparison keeps the lower cell on a tie, and the tied distance then lands in
    // second. For squared chords 0.4, 0.1, 0.1 the result is cell 1 with d2 0.1 and second 0.1, so
    // a difference of zero between the two tells callers that the choice was arbitrary.
    if (d < b.d2) {
      b.second = b.d2;
      b.d2 = d;
      b.cell = c;
    } else if (d < b.second) {
      b.second = d;
    }
  }
  return b;
}

// 1.5 times the largest distance to a direct neighbour, in metres.
double OwnRadius(const std::vector<double> &xyz, size_t lines, size_t pixels, size_t c) {
  double m = 0;
  const size_t r = c / pixels, p = c % pixels;
  const long long off[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
  for (const auto &o : off) {
    const long long rr = static_cast<long long>(r) + o[0], pp = static_cast<long long>(p) + o[1];
    if (rr < 0 || pp < 0 || rr >= static_cast<long long>(lines) ||
        pp >= static_cast<long long>(pixels))
      continue;
    const size_t n = static_cast<size_t>(rr) * pixels + static_cast<size_t>(pp);
    // Neighbours without position are passed over; if none has one, the radius comes out as 0.
    // With the largest neighbour distance at 27.8 km it is 41.7 km.
    if (xyz[3 * n] != 4.0) m = std::max(m, std::sqrt(D2(&xyz[3 * c], &xyz[3 * n])));
  }
  return 1.5 * bw::swath::metres_of_chord(m);
}

// Positions near the granule's pixels (up to a pixel and a half off), plus
// the pole, both sides of the 180-degree meridian and far away.
void TestPositions(const bwtest::GranuleLayout &g, size_t n, std::vector<double> *lat,
                   std::vector<double> *lon) {
  // The fixed seed draws the same positions on each run of a build, so a failure reported for one
  // position can be reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  for (size_t k = 0; k < n; ++k) {
    double a, b;
    // u stays below 1, so cutting off the fraction gives indices from 0 to lines - 1 and 0 to
    // pixels - 1.
    bwtest::GranulePosition(g, static_cast<size_t>(u(rng) * static_cast<double>(g.lines)),
                            static_cast<size_t>(u(rng) * static_cast<double>(g.pixels)), &a, &b);
    // (u - 0.5) * 3 spans 1.5 pixel angles either way. Meridians draw together towards the poles,
    // so the longitude step is divided by the cosine of the latitude: at 60 degrees it doubles.
    // The floor of 0.05 limits the stretch to 20 times where the cosine goes to zero.
    a += (u(rng) - 0.5) * 3 * g.pixel_angle;
    b += (u(rng) - 0.5) * 3 * g.pixel_angle / std::max(0.05, std::cos(a * M_PI / 180));
    // The offset can push a position past the pole or over the meridian. Latitudes are held at 90
    // degrees, while longitudes are turned once round, so 181 becomes -179.
    lat->push_back(std::max(-90.0, std::min(90.0, a)));
    lon->push_back(b > 180 ? b - 360 : b < -180 ? b + 360 : b);
  }
  const double extra[][2] = {{90, 0},        {90, 123},       {89.95, -60}, {89.99, 179.99},
                             {72.7, 179.99}, {72.7, -179.99}, {72.7, 180},  {72.7, -180},
                             {0, 0},         {-45, 30}};
  for (const auto &e : extra) {
    lat->push_back(e[0]);
    lon->push_back(e[1]);
  }
}

// Locals of a test are destroyed before its fixture, so a Granule closes its file before tmp
// removes the folder holding it.
class SwathTest : public bwtest::TempDirTest {};

// ---- Finding the positions.

TEST_F(SwathTest, FindsTheGranulesPositionsAndTimeInTheirGroups) {
  Granule g(tmp.file("g.nc"));
  // A null name leaves that variable to the engine's own search. Paths are accepted with or
  // without the leading slash, and naming the latitude alone must still turn up the longitude; the
  // three cases have to end in the same absolute paths.
  struct Case {
    const char *name, *lat, *lon;
  } cases[] = {{"by units", nullptr, nullptr},
               {"paths", "navigation_data/latitude", "/navigation_data/longitude"},
               {"one path", "navigation_data/latitude", nullptr}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Positions p;
    std::string why;
    ASSERT_EQ(0, bw::swath::find_positions(g.nc, g.geo, g.chl, {c.lat, c.lon, nullptr}, &p, &why))
        << why;
    EXPECT_EQ("/navigation_data/latitude", p.lat.path);
    EXPECT_EQ("/navigation_data/longitude", p.lon.path);
    // No case names a time variable, so this one is found by search. It holds one value per line,
    // in seconds, hence a unit of 1.0 and time_per_pixel false.
    EXPECT_EQ("/scan_line_attributes/time", p.time.path);
    EXPECT_FALSE(p.time_per_pixel);
    EXPECT_EQ(1.0, p.unit_seconds);
    EXPECT_EQ(g.layout.lines, p.lines);
    EXPECT_EQ(g.layout.pixels, p.pixels);
  }
  Swath s;
  Load(g, &s);
  const auto info = s.info();
  EXPECT_EQ(g.layout.lines * g.layout.pixels - 12 * 4, info.valid);  // 12 lines lose 4 pixels
  // 27.8 km is about a quarter of a degree of arc on the Earth, where one degree is some 111.2 km.
  EXPECT_NEAR(27.8e3, info.max_spacing, 0.5e3);
  EXPECT_EQ(g.layout.t0, info.time_first);
  // Lines follow each other every 10 seconds, so the last of n lines comes 10 * (n - 1) seconds
  // after the first.
  EXPECT_EQ(g.layout.t0 + 10 * (g.layout.lines - 1), info.time_last);
  // Holds memory to a fixed cost per cell plus 64 KiB for whatever does not grow with the granule.
  EXPECT_LE(info.bytes, g.layout.lines * g.layout.pixels * bw::swath::kBytesPerCell + 65536);
}

// A small file: data(rows, cols) in the root group with whatever define adds.
int SmallFile(const std::string &path, size_t rows, size_t cols,
              const std::function<void(int nc, int dy, int dx, int data)> &define) {
  // The file is still in define mode when the callback runs, so the callback may add variables and
  // attributes but writes no values; tests that need values put them after this function returns.
  // The caller closes the returned id.
  const int nc = bwtest::CreateNc4(path);
  int dy, dx, data;
  nc_def_dim(nc, "y", rows, &dy);
  nc_def_dim(nc, "x", cols, &dx);
  const int d2[2] = {dy, dx};
  nc_def_var(nc, "data", NC_FLOAT, 2, d2, &data);
  define(nc, dy, dx, data);
  nc_enddef(nc);
  return nc;
}

// The order of d0 and d1 sets the shape, so swapping them gives a transposed variable. Null units
// leave the attribute out, for variables that must be recognised in another way.
int Var2(int nc, const char *name, int d0, int d1, const char *units) {
  int v = -1;
  const int d[2] = {d0, d1};
  nc_def_var(nc, name, NC_DOUBLE, 2, d, &v);
  if (units) nc_put_att_text(nc, v, "units", strlen(units), units);
  return v;
}

TEST_F(SwathTest, FindsPositionsByCoordinatesAndSaysWhyNot) {
  // lat_or_why is read according to code: with 0 it is the path of the latitude that must be
  // chosen, otherwise the exact message expected. The files are 3 x 4 rather than square because a
  // transposed variable would have the same shape in a square one.
  struct Case {
    const char *name;
    std::function<void(int, int, int, int)> define;
    FindOptions opt;
    int code;
    std::string lat_or_why;
  } cases[] = {
      {"coordinates attribute wins over an earlier pair",
       [](int nc, int dy, int dx, int data) {
         Var2(nc, "a_lat", dy, dx, "degrees_north");
         Var2(nc, "a_lon", dy, dx, "degrees_east");
         Var2(nc, "nav_lat", dy, dx, "degrees_N");
         Var2(nc, "nav_lon", dy, dx, "degree_E");
         // The attribute lists the longitude first, so the engine has to tell the two apart by
         // more than their order. The length counts the text without a terminator: 7 + 1 + 7 = 15.
         nc_put_att_text(nc, data, "coordinates", 15, "nav_lon nav_lat");
       },
       {},
       0,
       "/nav_lat"},
      {"standard names",
       [](int nc, int dy, int dx, int) {
         const int a = Var2(nc, "p", dy, dx, nullptr), b = Var2(nc, "q", dy, dx, nullptr);
         nc_put_att_text(nc, a, "standard_name", 8, "latitude");
         nc_put_att_text(nc, b, "standard_name", 9, "longitude");
       },
       {},
       0,
       "/p"},
      {"transposed positions",
       [](int nc, int dy, int dx, int) {
         Var2(nc, "lat", dx, dy, "degrees_north");
         Var2(nc, "lon", dx, dy, "degrees_east");
       },
       {},
       BW_EGEOMETRY,
       "latitude /lat has shape 4 x 3, which does not match the data's 3 x 4"},
      {"named with the wrong shape",
       [](int nc, int dy, int dx, int) {
         Var2(nc, "lat", dy, dx, "degrees_north");
         Var2(nc, "lon", dy, dx, "degrees_east");
         Var2(nc, "other", dx, dy, "degrees_north");
       },
       {"other", nullptr, nullptr},
       BW_EGEOMETRY,
       "latitude /other has shape 4 x 3, which does not match the data's 3 x 4"},
      {"named but absent",
       [](int, int, int, int) {},
       {"nav/lat", nullptr, nullptr},
       BW_EGEOMETRY,
       "no latitude variable nav/lat"},
      {"no positions",
       [](int, int, int, int) {},
       {},
       BW_EGEOMETRY,
       "no pair of 2-D latitude/longitude variables over the data's last two dimensions"},
      {"time of the wrong length",
       [](int nc, int dy, int dx, int) {
         Var2(nc, "lat", dy, dx, "degrees_north");
         Var2(nc, "lon", dy, dx, "degrees_east");
         int t = -1;
         // Laid along x, which has 4 entries, so the time fits the pixels of a line but not the 3
         // lines.
         nc_def_var(nc, "t", NC_DOUBLE, 1, &dx, &t);
         nc_put_att_text(nc, t, "units", 18, "seconds since 2000");
       },
       {nullptr, nullptr, "t"},
       BW_ETIME,
       "time /t has shape 4, neither 3 lines nor 3 x 4 pixels"},
  };
  int k = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int nc = SmallFile(tmp.file("f" + std::to_string(k++) + ".nc"), 3, 4, c.define);
    int data = -1;
    nc_inq_varid(nc, "data", &data);
    Positions p;
    std::string why;
    EXPECT_EQ(c.code, bw::swath::find_positions(nc, nc, data, c.opt, &p, &why)) << why;
    EXPECT_EQ(c.lat_or_why, c.code ? why : p.lat.path);
    nc_close(nc);
  }
}

TEST_F(SwathTest, PositionsAllMissingAreAnError) {
  const int nc = SmallFile(tmp.file("m.nc"), 2, 2, [](int nc, int dy, int dx, int) {
    const int a = Var2(nc, "lat", dy, dx, "degrees_north");
    Var2(nc, "lon", dy, dx, "degrees_east");
    const double fill = -999;
    // netCDF wants _FillValue in the variable's own type, which is NC_DOUBLE for anything Var2
    // makes.
    nc_put_att_double(nc, a, "_FillValue", NC_DOUBLE, 1, &fill);
  });
  int v = -1, data = -1;
  nc_inq_varid(nc, "lat", &v);
  const double fills[4] = {-999, -999, -999, -999};
  nc_put_var_double(nc, v, fills);
  nc_inq_varid(nc, "data", &data);
  Positions p;
  Swath s;
  std::string why;
  // Finding the pair succeeds, as names, units and shapes are in order; the error comes from load,
  // which is the step that meets the values.
  ASSERT_EQ(0, bw::swath::find_positions(nc, nc, data, {}, &p, &why)) << why;
  EXPECT_EQ(BW_EGEOMETRY, s.load(p, &why));
  EXPECT_EQ("positions /lat / /lon are all missing", why);
  nc_close(nc);
}

// ---- Nearest.

TEST_F(SwathTest, NearestIsTheBruteForceNearestOverThePoleAndTheMeridian) {
  Granule g(tmp.file("g.nc"));
  Swath s;
  Load(g, &s);
  VarCells cells(g.geo, g.chl);
  const auto xyz = StoredVectors(g);
  std::vector<double> lat, lon;
  TestPositions(g.layout, 4000, &lat, &lon);
  const size_t n = lat.size();
  // Radius 0 asks the engine for its default, which the loop rebuilds with OwnRadius around the
  // nearest cell. The fixed 20 km is a tight case: the middle of four centres 27.8 km apart lies
  // 19.7 km from each of them.
  for (double radius : {0.0, 20e3}) {
    SCOPED_TRACE(radius);
    std::vector<double> value(n), dist(n);
    std::vector<unsigned char> st(n);
    std::vector<size_t> line(n), pixel(n);
    // The pointers are, in order, distance, time, line and pixel. A null one means that output is
    // not wanted.
    Report rep{dist.data(), nullptr, line.data(), pixel.data()};
    SampleOptions opt;
    opt.radius = radius;
    std::string why;
    ASSERT_EQ(0,
              s.sample(opt, n, lat.data(), lon.data(), &cells, value.data(), st.data(), rep, &why))
        << why;
    size_t outside = 0, nodata = 0;
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(std::to_string(lat[i]) + "," + std::to_string(lon[i]));
      const Brute b = Nearest(xyz, lat[i], lon[i]);
      const double d = bw::swath::metres_of_chord(std::sqrt(b.d2));
      const double r =
          radius > 0 ? radius : OwnRadius(xyz, g.layout.lines, g.layout.pixels, b.cell);
      if (std::fabs(d - r) < 1e-6 * r) continue;  // on the radius: either answer
      // A miss must leave no stale number behind, so value and distance both have to be NaN along
      // with the status.
      if (d > r) {
        EXPECT_EQ(BW_OUTSIDE, st[i]);
        EXPECT_TRUE(std::isnan(value[i]) && std::isnan(dist[i]));
        outside++;
        continue;
      }
      ASSERT_NE(BW_OUTSIDE, st[i]);
      EXPECT_EQ(b.cell, line[i] * g.layout.pixels + pixel[i]);
      EXPECT_NEAR(d, dist[i], 1e-6);
      // The nearest pixel decides even when it holds no data. The answer is then BW_NODATA, not
      // the value of the next pixel that has some, and line, pixel and distance still describe the
      // empty one.
      const double want = cells.at(b.cell);
      if (std::isnan(want)) {
        EXPECT_EQ(BW_NODATA, st[i]);
        nodata++;
      } else {
        EXPECT_EQ(BW_OK, st[i]);
        EXPECT_EQ(want, value[i]);
      }
    }
    // These counts show that the branches above were really taken; without them the loop could
    // pass on a set of positions that never left the data.
    EXPECT_GT(outside, 2u);  // the far positions at least
    EXPECT_GT(nodata, 10u);
    // The same answers on one thread as on the workers, whatever the order.
    std::vector<double> one(n);
    opt.threads = 1;
    ASSERT_EQ(0, s.sample(opt, n, lat.data(), lon.data(), &cells, one.data(), nullptr, {}, &why));
    for (size_t i = 0; i < n; ++i) {
      // Two NaNs compare unequal, so a gap in both runs has to be accepted separately.
      EXPECT_TRUE(one[i] == value[i] || (std::isnan(one[i]) && std::isnan(value[i])));
    }
  }
  // The pole in any longitude, and the meridian from either side, are one place.
  const double plat[] = {90, 90, 72.7, 72.7, 72.7}, plon[] = {0, -137, 180, -180, 540};
  double v[5];
  size_t ln[5], px[5];
  Report rep{nullptr, nullptr, ln, px};
  std::string why;
  ASSERT_EQ(0, s.sample({}, 5, plat, plon, &cells, v, nullptr, rep, &why));
  // Packs line and pixel into one number, distinct for each pair while pixel stays below 1000. The
  // longitudes 180, -180 and 540 are whole turns apart and must give the same pixel.
  EXPECT_EQ(ln[0] * 1000 + px[0], ln[1] * 1000 + px[1]);
  EXPECT_EQ(ln[2] * 1000 + px[2], ln[3] * 1000 + px[3]);
  EXPECT_EQ(ln[2] * 1000 + px[2], ln[4] * 1000 + px[4]);
  // Two misses would also agree with each other, both being SIZE_MAX, so the comparisons above
  // prove something only if a pixel was found.
  EXPECT_NE(SIZE_MAX, ln[0]);
  EXPECT_NE(SIZE_MAX, ln[2]);
}

// Positions that jump (a line displaced by 20 degrees, a pixel across the
// globe, lines without positions) make tiles far larger than the rest; they
// are searched apart from the tree, and the answers stay the nearest.
TEST_F(SwathTest, NearestIsExactWhenPositionsJump) {
  const size_t lines = 40, pixels = 30;
  std::vector<double> lat(lines * pixels), lon(lat.size()), vals(lat.size());
  for (size_t r = 0; r < lines; ++r) {
    for (size_t c = 0; c < pixels; ++c) {
      const size_t k = r * pixels + c;
      lat[k] = 60 + 0.1 * static_cast<double>(r);
      lon[k] = 10 + 0.2 * static_cast<double>(c) + (r == 17 ? 20 : 0);
      if (r >= 30 && r < 33) lat[k] = kNaN;
      vals[k] = static_cast<double>(k);
    }
  }
  lat[5 * pixels + 3] = -60;
  lon[5 * pixels + 3] = -170;
  Swath s;
  std::string why;
  // Builds from arrays in memory instead of a file; the null pointer stands for the times, which
  // this swath does not have.
  ASSERT_EQ(0, s.build(lines, pixels, lat.data(), lon.data(), nullptr, false, 0, &why)) << why;
  std::vector<double> xyz(3 * lat.size(), 4.0);
  for (size_t k = 0; k < lat.size(); ++k) {
    if (!std::isnan(lat[k])) bw::swath::unit_vector(lat[k], lon[k], &xyz[3 * k]);
  }
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> plat, plon;
  for (int k = 0; k < 3000; ++k) {
    // The positions take turns between three places: around the main block, around the displaced
    // line, and within about a degree of the single pixel moved to -60, -170. Each kind of jump
    // gets 1000 of the 3000 searches.
    const int where = k % 3;
    plat.push_back(where == 2 ? -60 + u(rng) - 0.5 : 59.5 + 4.5 * u(rng));
    plon.push_back(where == 0 ? 9.5 + 7 * u(rng) : where == 1 ? 29.5 + 7 * u(rng) : -170 + u(rng));
  }
  const size_t n = plat.size();
  std::vector<double> value(n);
  std::vector<size_t> line(n), pixel(n);
  VarCells cells(vals);
  SampleOptions opt;
  // Wide enough for the displaced line to answer throughout its strip. It lies at latitude 61.7,
  // and the strip reaches 64, which is 2.3 degrees or about 256 km away.
  opt.radius = 500e3;
  ASSERT_EQ(0, s.sample(opt, n, plat.data(), plon.data(), &cells, value.data(), nullptr,
                        {nullptr, nullptr, line.data(), pixel.data()}, &why));
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(std::to_string(plat[i]) + "," + std::to_string(plon[i]));
    const Brute b = Nearest(xyz, plat[i], plon[i]);
    // When the two nearest pixels are this close to a tie, rounding decides between them and
    // either cell would be right.
    if (b.second - b.d2 < 1e-12) continue;
    if (bw::swath::metres_of_chord(std::sqrt(b.d2)) > 500e3) {
      EXPECT_EQ(SIZE_MAX, line[i]);
      continue;
    }
    EXPECT_EQ(b.cell, line[i] * pixels + pixel[i]);
  }
}

// Bilinear on the granule follows its smooth field everywhere, over the pole
// and across the 180-degree meridian too; next to cells without data the
// others are renormalised, and beside cells without position the nearest
// answers.
TEST_F(SwathTest, BilinearFollowsTheFieldOverThePole) {
  Granule g(tmp.file("g.nc"));
  Swath s;
  Load(g, &s);
  VarCells cells(g.geo, g.chl);
  std::vector<double> lat, lon;
  TestPositions(g.layout, 4000, &lat, &lon);
  for (double a = 89.0; a <= 90.0; a += 0.1) {  // a walk over the pole
    lat.push_back(a);
    // Longitude turns 4 degrees with each step of 0.1 in latitude. The values start at 3560, ten
    // turns less 40 degrees, so the walk also covers longitudes far outside the usual range.
    lon.push_back(a * 40);
  }
  const size_t n = lat.size();
  std::vector<double> value(n), dist(n);
  std::vector<unsigned char> st(n);
  SampleOptions opt;
  opt.method = BW_BILINEAR;
  std::string why;
  ASSERT_EQ(0, s.sample(opt, n, lat.data(), lon.data(), &cells, value.data(), st.data(),
                        {dist.data(), nullptr, nullptr, nullptr}, &why));
  size_t ok = 0, polar = 0;
  std::vector<double> errs;
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(std::to_string(lat[i]) + "," + std::to_string(lon[i]));
    // Misses and empty pixels have no value to compare. The counts after the loop make sure that
    // skipping them still leaves at least four fifths of the positions, some of them close to the
    // pole.
    if (st[i] != BW_OK) continue;
    ok++;
    polar += lat[i] > 88;
    // Within a pixel's change of the field: interpolation between centres
    // 28 km apart, renormalised beside cells without data, or the nearest
    // centre beyond the outermost ones.
    EXPECT_NEAR(bwtest::GranuleValue(lat[i], lon[i]), value[i], 0.03);
    errs.push_back(std::fabs(bwtest::GranuleValue(lat[i], lon[i]) - value[i]));
  }
  EXPECT_GT(ok, n * 8 / 10);
  EXPECT_GT(polar, 10u);
  // Most positions lie in a quadrilateral whose corners all have data,
  // where the error is that of interpolation alone.
  std::sort(errs.begin(), errs.end());
  // The median is not moved by the minority of positions beside gaps or edges, which need the wide
  // tolerance above, so the bound here can be 300 times tighter.
  EXPECT_LT(errs[errs.size() / 2], 1e-4);
}

TEST_F(SwathTest, CellsAreFetchedOnceInAscendingOrder) {
  Granule g(tmp.file("g.nc"));
  Swath s;
  Load(g, &s);
  VarCells cells(g.geo, g.chl);
  std::vector<double> lat, lon;
  TestPositions(g.layout, 3000, &lat, &lon);
  std::vector<double> value(lat.size());
  SampleOptions opt;
  opt.method = BW_BILINEAR;
  std::string why;
  ASSERT_EQ(0, s.sample(opt, lat.size(), lat.data(), lon.data(), &cells, value.data(), nullptr, {},
                        &why));
  // Bilinear needs up to four corners for each of the 3010 positions, and neighbouring positions
  // share them. One call with strictly ascending indices means the requests were merged, sorted
  // and stripped of repeats before reading, which is also why no more cells can be fetched than
  // the granule has.
  EXPECT_EQ(1u, cells.calls);
  EXPECT_TRUE(cells.ordered);
  EXPECT_LE(cells.fetched, g.layout.lines * g.layout.pixels);
}

// ---- Bilinear, on a small regular swath of 1-degree pixels.

struct Small {
  Swath s;
  // Lines are latitudes 0, 1, 2 and pixels longitudes 179, 180, 181, so values[r * 3 + c] sits at
  // latitude r, longitude 179 + c. With the values 1 to 9, the 5 is the centre at latitude 1,
  // longitude 180.
  size_t lines = 3, pixels = 3;
  std::vector<double> values;
  explicit Small(std::vector<double> v) : values(std::move(v)) {
    std::vector<double> lat, lon;
    for (size_t r = 0; r < lines; ++r) {
      for (size_t c = 0; c < pixels; ++c) {
        lat.push_back(static_cast<double>(r));
        lon.push_back(static_cast<double>(c) + 179);  // across the meridian: 179, 180, 181
      }
    }
    std::string why;
    // GoogleTest's ASSERT_ macros return from the function and cannot be used in a constructor,
    // hence EXPECT_ here.
    EXPECT_EQ(0, s.build(lines, pixels, lat.data(), lon.data(), nullptr, false, 0, &why)) << why;
  }
  // Samples a single position with the default radius and returns its status; the value goes to v.
  unsigned char at(double lat, double lon, double *v, int method = BW_BILINEAR) {
    VarCells cells(values);
    SampleOptions opt;
    opt.method = method;
    unsigned char st = 255;
    std::string why;
    EXPECT_EQ(0, s.sample(opt, 1, &lat, &lon, &cells, v, &st, {}, &why)) << why;
    return st;
  }
};

TEST_F(SwathTest, BilinearWeightsRenormaliseAndHoldTheEdge) {
  Small full({1, 2, 3, 4, 5, 6, 7, 8, 9});
  // The missing cell is the centre of the grid, a corner of all four quadrilaterals. At 0.5, 179.5
  // it would carry a quarter of the weight, and the other three give (1 + 2 + 4) / 3. At 0.9,
  // 179.9 it would carry about 0.9 * 0.9 = 0.81, and the answer is no data instead of a value
  // drawn from the remaining fifth.
  Small hole({1, 2, 3, 4, kNaN, 6, 7, 8, 9});
  // The edges of the tangent-plane quadrilaterals are great circles, not
  // parallels: off the centres, values differ from those of a bilinear
  // mapping in longitude and latitude by up to 2e-4 here.
  struct Case {
    const char *name;
    Small *grid;
    double lat, lon;
    unsigned char st;
    double value, tol;
  } cases[] = {
      {"a centre", &full, 1, 180, BW_OK, 5, 1e-9},
      {"a centre given as -180", &full, 1, -180, BW_OK, 5, 1e-9},
      {"middle of a quadrilateral", &full, 0.5, 179.5, BW_OK, 3, 5e-4},
      {"on an edge", &full, 1, 180.5, BW_OK, 5.5, 5e-4},
      {"middle of a quadrilateral across the meridian", &full, 1.5, -179.5, BW_OK, 7, 5e-4},
      {"one corner without data: the others renormalised", &hole, 0.5, 179.5, BW_OK,
       (1 + 2 + 4) / 3.0, 5e-4},
      {"near the corner without data", &hole, 0.9, 179.9, BW_NODATA, kNaN, 0},
      {"beyond the outermost centres: the nearest", &full, 2.3, 180.1, BW_OK, 8, 0},
      {"beyond the radius", &full, 4, 180, BW_OUTSIDE, kNaN, 0},
      {"not a position", &full, kNaN, 180, BW_OUTSIDE, kNaN, 0},
      {"beyond the pole", &full, 90.5, 180, BW_OUTSIDE, kNaN, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    double v = 0;
    // The default radius is 1.5 times the spacing of about 111 km, so roughly 167 km. Latitude 2.3
    // is some 35 km past the last line and gets its nearest centre, while latitude 4 is about 222
    // km past it and counts as outside.
    EXPECT_EQ(c.st, c.grid->at(c.lat, c.lon, &v));
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(v));
    } else {
      // A tolerance of 0 demands the stored value itself: beyond the outermost centres it is
      // handed over, not interpolated.
      EXPECT_NEAR(c.value, v, c.tol);
    }
  }
}

TEST_F(SwathTest, RegionListsThePixelsInsideTheBox) {
  Small grid({1, 2, 3, 4, 5, 6, 7, 8, 9});  // latitudes 0, 1, 2; longitudes 179, 180, 181
  // West to east is a direction, so 179.5 to -179.5 is the one-degree strip over the meridian:
  // only longitude 180 is inside, which with latitudes 1 and 2 gives cells 1 * 3 + 1 = 4 and 2 * 3
  // + 1 = 7. The interval -181 to -179 is the same as 179 to 181 and takes all three columns. From
  // -180 to 180 is a full turn, not a strip of no width.
  struct Case {
    const char *name;
    double west, east, south, north;
    int code;
    std::vector<uint64_t> cells;
  } cases[] = {
      {"across the meridian", 179.5, -179.5, 0.5, 2, 0, {4, 7}},
      {"edges included, bounds in either order", 180, 180, 1, 1, 0, {4}},
      {"another convention", -181, -179, 2, 1, 0, {3, 4, 5, 6, 7, 8}},
      {"every longitude", -180, 180, -90, 0, 0, {0, 1, 2}},
      {"nothing inside", 0, 10, 0, 2, BW_EREGION, {}},
      {"not a number", kNaN, 10, 0, 2, BW_EREGION, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> cells;
    std::string why;
    EXPECT_EQ(c.code, grid.s.region(c.west, c.east, c.south, c.north, &cells, &why)) << why;
    // Failing calls are held to this as well: the list must be empty when the region is refused or
    // holds nothing.
    EXPECT_EQ(c.cells, cells);
  }
}

TEST_F(SwathTest, OptionsThatAreNotLengthsAreRefused) {
  Small full({1, 2, 3, 4, 5, 6, 7, 8, 9});
  VarCells cells(full.values);
  // A position on a pixel centre, so that nothing but the option under test can make the call
  // fail.
  const double lat = 1, lon = 180;
  double v;
  struct Case {
    int method;
    double radius, gap;
    int code;
    const char *why;
  } cases[] = {
      {7, 0, 0, BW_EARG, "unknown method"},
      {BW_NEAREST, -1, 0, BW_EARG,
       "the radius of influence must be a length in metres (0 or more)"},
      {BW_NEAREST, kNaN, 0, BW_EARG,
       "the radius of influence must be a length in metres (0 or more)"},
      {BW_NEAREST, INFINITY, 0, BW_EARG,
       "the radius of influence must be a length in metres (0 or more)"},
      {BW_NEAREST, 0, -5, BW_EARG, "the match-up window must be a number of seconds (0 or more)"},
      {BW_NEAREST, 0, 60, BW_ETIME, "a match-up window needs pixel times, and the swath has none"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts from fresh options and gives a single reason to refuse. In the last one the
    // window of 60 seconds is valid by itself, but Small builds its swath without times.
    SampleOptions opt;
    opt.method = c.method;
    opt.radius = c.radius;
    opt.max_gap = c.gap;
    std::string why;
    EXPECT_EQ(c.code, full.s.sample(opt, 1, &lat, &lon, &cells, &v, nullptr, {}, &why));
    EXPECT_EQ(c.why, why);
  }
}

TEST_F(SwathTest, AFailedFetchIsTheCallsCode) {
  // A source that fails whenever it is asked. Both its code and its message have to come back from
  // sample unchanged.
  struct Failing : bw::swath::CellSource {
    int fetch(size_t, const uint64_t *, double *, std::string *why) override {
      *why = "reading /data: HDF error";
      return BW_ENETCDF;
    }
  } failing;
  Small grid({1, 2, 3, 4, 5, 6, 7, 8, 9});
  // The first position sits on a pixel centre and needs a fetch; the second is far outside the
  // swath and needs none. Sampling the second alone therefore succeeds with NaN although the
  // source would fail.
  const double lat[2] = {1, 50}, lon[2] = {180, 0};
  double v[2];
  std::string why;
  EXPECT_EQ(BW_ENETCDF, grid.s.sample({}, 2, lat, lon, &failing, v, nullptr, {}, &why));
  EXPECT_EQ("reading /data: HDF error", why);
  // Nothing to fetch: the source is not asked.
  EXPECT_EQ(0, grid.s.sample({}, 1, &lat[1], &lon[1], &failing, v, nullptr, {}, &why));
  EXPECT_TRUE(std::isnan(v[0]));
}

// ---- The match-up window.

TEST_F(SwathTest, TheWindowAdmitsOnlyPixelsOfTheirTime) {
  Granule g(tmp.file("g.nc"));
  Swath s;
  Load(g, &s);
  VarCells cells(g.geo, g.chl);
  const auto &L = g.layout;
  double lat, lon;
  bwtest::GranulePosition(L, 50, 45, &lat, &lon);
  const double t50 = L.t0 + 500;
  struct Case {
    const char *name;
    double line, t, radius;
    unsigned char st;
    size_t answer_line;
  } cases[] = {
      {"its own line", 50, t50 + 3, 0, BW_OK, 50},
      {"two lines on, within the default radius: no", 50, t50 + 20, 0, BW_OUTSIDE, SIZE_MAX},
      {"two lines on, within 100 km", 50, t50 + 20, 100e3, BW_OK, 52},
      {"a line without time never matches", 5, L.t0 + 50, 100e3, BW_OUTSIDE, SIZE_MAX},
      {"a position without time", 50, kNaN, 100e3, BW_OUTSIDE, SIZE_MAX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bwtest::GranulePosition(L, static_cast<size_t>(c.line), 45, &lat, &lon);
    SampleOptions opt;
    opt.radius = c.radius;
    opt.max_gap = 5;
    // Only the address is stored, one time per position, so the array has to stay alive until
    // sample returns.
    opt.time = &c.t;
    double v, dist, time;
    size_t line;
    unsigned char st;
    std::string why;
    ASSERT_EQ(0,
              s.sample(opt, 1, &lat, &lon, &cells, &v, &st, {&dist, &time, &line, nullptr}, &why))
        << why;
    EXPECT_EQ(c.st, st);
    // A position turned away by the window reports SIZE_MAX as its line, just as one beyond the
    // radius does.
    EXPECT_EQ(c.answer_line, line);
    if (st == BW_OK) {
      EXPECT_EQ(L.t0 + 10 * static_cast<double>(c.answer_line), time);
      EXPECT_NEAR(27.8e3 * std::fabs(static_cast<double>(c.answer_line) - c.line), dist, 1e3);
    }
  }
  SampleOptions opt;
  opt.max_gap = 5;
  double v;
  std::string why;
  // The swath has times here, but opt.time is left unset, so a window has nothing to compare them
  // with. The message differs from the one for a swath without times.
  EXPECT_EQ(BW_ETIME, s.sample(opt, 1, &lat, &lon, &cells, &v, nullptr, {}, &why));
  EXPECT_EQ("a match-up window needs the positions' times", why);
}

TEST_F(SwathTest, PixelTimesComeFromATwoDimensionalTimeToo) {
  // Two pixels at the same place observed an hour apart: the window picks
  // the one of the record's time.
  const int nc = SmallFile(tmp.file("t.nc"), 1, 2, [](int nc, int dy, int dx, int) {
    Var2(nc, "lat", dy, dx, "degrees_north");
    Var2(nc, "lon", dy, dx, "degrees_east");
    Var2(nc, "time", dy, dx, "hours since 2020-01-01");
  });
  // Both pixels share one place, so distance cannot separate them and only the time can.
  const double pos[2] = {10, 10}, times[2] = {1, 2}, data[2] = {100, 200};
  int v = -1, d = -1;
  nc_inq_varid(nc, "lat", &v);
  nc_put_var_double(nc, v, pos);
  nc_inq_varid(nc, "lon", &v);
  nc_put_var_double(nc, v, pos);
  nc_inq_varid(nc, "time", &v);
  nc_put_var_double(nc, v, times);
  nc_inq_varid(nc, "data", &d);
  nc_put_var_double(nc, d, data);
  Positions p;
  Swath s;
  std::string why;
  ASSERT_EQ(0, bw::swath::find_positions(nc, nc, d, {}, &p, &why)) << why;
  EXPECT_EQ("/time", p.time.path);
  EXPECT_TRUE(p.time_per_pixel);
  EXPECT_EQ(3600.0, p.unit_seconds);
  ASSERT_EQ(0, s.load(p, &why)) << why;
  VarCells cells(std::vector<double>(data, data + 2));
  // These times are in the variable's own unit, hours, while max_gap is in seconds; unit_seconds =
  // 3600 links the two. 1.2 is 720 s from the first pixel and 2880 s from the second, so the first
  // answers. 1.9 is 360 s from the second. 3 is 3600 s from the nearer one, twice the window, and
  // finds nothing.
  const double lat[3] = {10, 10, 10}, lon[3] = {10, 10, 10}, when[3] = {1.2, 1.9, 3};
  double value[3], t[3];
  unsigned char st[3];
  SampleOptions opt;
  opt.radius = 1000;
  opt.max_gap = 1800;  // half an hour
  opt.time = when;
  ASSERT_EQ(0, s.sample(opt, 3, lat, lon, &cells, value, st, {nullptr, t, nullptr, nullptr}, &why))
      << why;
  EXPECT_EQ(100, value[0]);
  // The reported time is the pixel's own, in the file's unit and not converted to seconds.
  EXPECT_EQ(1, t[0]);
  EXPECT_EQ(200, value[1]);
  EXPECT_EQ(2, t[1]);
  EXPECT_EQ(BW_OUTSIDE, st[2]);
  nc_close(nc);
}

// ---- The peers.

// The field swath_peer.py writes on its grids.
double Field(double lat, double lon) {
  // MatchesCdoOnCurvilinearGrids measures the errors of both programs against this formula, so it
  // has to stay the same as the one in the script.
  const double la = lat * M_PI / 180, lo = lon * M_PI / 180;
  return 280.0 + 10.0 * std::cos(la) * std::cos(2 * lo) + 5.0 * std::sin(la) +
         3.0 * std::cos(la) * std::sin(lo);
}

void WritePoints(const std::string &path, const std::vector<double> &lat,
                 const std::vector<double> &lon) {
  std::ofstream f(path);
  // 17 significant digits carry a double through text without loss, so the peer searches from the
  // same positions as the engine.
  f.precision(17);
  for (size_t i = 0; i < lat.size(); ++i) f << lat[i] << "," << lon[i] << "\n";
}

std::vector<double> ReadValues(const std::string &path) {
  // Takes one value per whitespace-separated word, in the order of the positions written. Callers
  // check the count before pairing the values up by index.
  std::ifstream f(path);
  std::vector<double> v;
  std::string s;
  while (f >> s) v.push_back(s == "nan" ? kNaN : std::strtod(s.c_str(), nullptr));
  return v;
}

// Error output is folded into out, so that a failed ASSERT_TRUE can print what the script
// complained about.
bool Peer(const std::string &args, std::string *out) {
  return bwtest::RunCommand(kPeer + " " + args + " 2>&1", out) == 0;
}

TEST_F(SwathTest, NearestMatchesPyresampleOnTheGranule) {
  Granule g(tmp.file("g.nc"));
  Swath s;
  Load(g, &s);
  VarCells cells(g.geo, g.chl);
  std::vector<double> lat, lon;
  TestPositions(g.layout, 3000, &lat, &lon);
  // The same length is written out as 40000 in the command below; the two have to change together.
  const double radius = 40e3;
  WritePoints(tmp.file("p.csv"), lat, lon);
  std::string out;
  ASSERT_TRUE(Peer(
      "pyresample " + tmp.file("g.nc") + " " + tmp.file("p.csv") + " 40000 " + tmp.file("o.csv"),
      &out))
      << out;
  const auto peer = ReadValues(tmp.file("o.csv"));
  ASSERT_EQ(lat.size(), peer.size());
  std::vector<double> value(lat.size()), dist(lat.size());
  SampleOptions opt;
  opt.radius = radius;
  std::string why;
  ASSERT_EQ(0, s.sample(opt, lat.size(), lat.data(), lon.data(), &cells, value.data(), nullptr,
                        {dist.data(), nullptr, nullptr, nullptr}, &why));
  const auto xyz = StoredVectors(g);
  size_t same = 0;
  for (size_t i = 0; i < lat.size(); ++i) {
    SCOPED_TRACE(std::to_string(lat[i]) + "," + std::to_string(lon[i]));
    const Brute b = Nearest(xyz, lat[i], lon[i]);
    // pyresample compares the chord on a sphere of 6370997 m with the
    // radius; beside the radius, or between two pixels within 1e-9 of a tie,
    // either answer is right.
    const double d = bw::swath::metres_of_chord(std::sqrt(b.d2));
    // Skips what lies within 40 m of the 40 km radius, as the two programs use slightly different
    // spheres, and what is nearly a tie, where rounding picks the pixel.
    if (std::fabs(d - radius) < 1e-3 * radius || b.second - b.d2 < 1e-9 * b.d2) continue;
    if (std::isnan(peer[i])) {
      EXPECT_TRUE(std::isnan(value[i]));
    } else {
      // Compared in single precision, so that digits beyond it, which may differ after the trip
      // through a text file, do not count.
      EXPECT_EQ(static_cast<float>(peer[i]), static_cast<float>(value[i]));
    }
    same++;
  }
  // Limits the skipped positions to less than one in a hundred, so the tolerances above cannot
  // hide a general disagreement.
  EXPECT_GT(same, lat.size() * 99 / 100);
}

TEST_F(SwathTest, MatchesCdoOnCurvilinearGrids) {
  struct Case {
    const char *grid;
    double lat0, lat1, lon0, lon1;  // where the positions are drawn
    double bil_tol;                 // 100 km cells around the pole, 0.44 degrees at mid-latitudes
  } cases[] = {{"polar", 65, 88, -180, 180, 1e-2}, {"rotated", 42, 58, 0, 30, 1e-4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.grid);
    const std::string nc = tmp.file(std::string(c.grid) + ".nc");
    std::string out;
    ASSERT_TRUE(Peer(std::string("grid ") + c.grid + " " + nc, &out)) << out;
    const int id = bwtest::OpenNc(nc);
    int var = -1;
    nc_inq_varid(id, "field", &var);
    Positions p;
    Swath s;
    std::string why;
    ASSERT_EQ(0, bw::swath::find_positions(id, id, var, {}, &p, &why)) << why;
    EXPECT_EQ("/lat", p.lat.path);
    ASSERT_EQ(0, s.load(p, &why)) << why;
    VarCells cells(id, var);
    // The seed is set anew for each grid, so the positions of one grid do not depend on how many
    // were drawn for another.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> lat, lon;
    for (int k = 0; k < 2000; ++k) {
      lat.push_back(c.lat0 + (c.lat1 - c.lat0) * u(rng));
      lon.push_back(c.lon0 + (c.lon1 - c.lon0) * u(rng));
    }
    WritePoints(tmp.file("p.csv"), lat, lon);
    for (int method : {BW_NEAREST, BW_BILINEAR}) {
      SCOPED_TRACE(method);
      const std::string m = method == BW_NEAREST ? "remapnn" : "remapbil";
      ASSERT_TRUE(
          Peer("cdo " + m + " " + nc + " " + tmp.file("p.csv") + " " + tmp.file("o.csv"), &out))
          << out;
      const auto peer = ReadValues(tmp.file("o.csv"));
      ASSERT_EQ(lat.size(), peer.size());
      std::vector<double> value(lat.size());
      std::vector<unsigned char> st(lat.size());
      // The radius stays at its default of 0, so each pixel reaches as far as its own spacing
      // allows.
      SampleOptions opt;
      opt.method = method;
      ASSERT_EQ(0, s.sample(opt, lat.size(), lat.data(), lon.data(), &cells, value.data(),
                            st.data(), {}, &why));
      size_t compared = 0;
      double mine = 0, theirs = 0, worst = 0;
      for (size_t i = 0; i < lat.size(); ++i) {
        SCOPED_TRACE(std::to_string(lat[i]) + "," + std::to_string(lon[i]));
        // Beyond the grid's outermost centres CDO gives no value, where the
        // engine answers with the nearest pixel within its radius (as the
        // regular path holds the edge value); the other way round never.
        if (st[i] == BW_OUTSIDE) continue;
        if (std::isnan(peer[i]) && !std::isnan(value[i])) continue;
        // After the two skips above, this fails in one case only: CDO has a value where the engine
        // found a pixel but gives none.
        EXPECT_EQ(std::isnan(peer[i]), std::isnan(value[i])) << peer[i] << " " << value[i];
        compared++;
        if (std::isnan(peer[i])) continue;
        // The field is known at the sampled position itself, so each program's error can be
        // measured, not just the difference between them.
        const double truth = Field(lat[i], lon[i]);
        mine += (value[i] - truth) * (value[i] - truth);
        theirs += (peer[i] - truth) * (peer[i] - truth);
        worst = std::max(worst, std::fabs(peer[i] - value[i]));
        // For nearest the tolerance is 0: both must pick the same cell and return its stored
        // value.
        EXPECT_NEAR(peer[i], value[i], method == BW_NEAREST ? 0 : c.bil_tol);
      }
      EXPECT_GT(compared, lat.size() * 95 / 100);
      // CDO solves the bilinear mapping in longitude and latitude, the
      // engine in the tangent plane: they differ by a little, most near the
      // pole, and the engine is the closer to the field sampled.
      printf("%s %s: largest difference to CDO %.3g, rms error %.4g (CDO %.4g)\n", c.grid,
             m.c_str(), worst, std::sqrt(mine / compared), std::sqrt(theirs / compared));
      // Both sums run over the same positions, so comparing them is the same as comparing the rms
      // errors. For nearest the two are equal, and the factor leaves room for rounding.
      EXPECT_LE(mine, theirs * 1.0001);
    }
    nc_close(id);
  }
}

}  // namespace
