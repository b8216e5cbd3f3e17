// The sampling handle over 2-D positions (grid_sample.h, bw_grid_open2 and
// the calls beside it): on the level-2 granule the project creates from its
// template, the handle answers bit for bit what the swath engine answers
// over the same cells, and pyresample's nearest pixel; leading dimensions,
// time interpolation, regions, figures and errors.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "grid_sample.h"
#include "ncbuild.h"
#include "swath.h"
#include "swath_granule.h"
#include "tempdir.h"

namespace {

const double kNaN = std::nan("");
// BRINDLEWICK_SOURCE_DIR is set by the build, so the template and the peer script are found in the
// source tree whatever directory the test runs from.
const std::string kTemplate = std::string(BRINDLEWICK_SOURCE_DIR) + "/examples/l2_ocean_dim.cdl";
const std::string kPeer =
    "/usr/bin/python3 " + std::string(BRINDLEWICK_SOURCE_DIR) + "/test/swath_peer.py";

// Two NaNs count as equal whatever their payload. Other values must agree in every bit, so 0.0 and
// -0.0 differ.
bool Same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// chlor_a of the granule, read whole and decoded as CF says (fill and the
// valid range to NaN), for the engine's own answers.
class Chlorophyll : public bw::swath::CellSource {
 public:
  // Reads the whole variable into memory once, so that fetch needs no file access. The variable
  // must have two dimensions: dims has room for two ids, and the cell count is the product of both
  // lengths.
  Chlorophyll(int grp, int var) {
    int nd = 0, dims[2];
    nc_inq_var(grp, var, nullptr, nullptr, &nd, dims, nullptr);
    size_t a = 0, b = 0;
    nc_inq_dimlen(grp, dims[0], &a);
    nc_inq_dimlen(grp, dims[1], &b);
    std::vector<float> f(a * b);
    nc_get_var_float(grp, var, f.data());
    // Both ends of the valid range are kept: 100 stays, while the next float above it becomes NaN.
    // A NaN already in the data fails all three comparisons and passes through unchanged.
    for (float x : f) v_.push_back(x == -32767.f || x < 0.001f || x > 100.f ? kNaN : x);
  }
  // Cells are row-major numbers, line * pixels + pixel, in the order nc_get_var_float delivered
  // them. A number past the end makes at() throw rather than read beyond the vector. The zero
  // returned means success, so the message argument stays unused.
  int fetch(size_t n, const uint64_t *cells, double *out, std::string *) override {
    for (size_t k = 0; k < n; ++k) out[k] = v_.at(cells[k]);
    return 0;
  }

 private:
  std::vector<double> v_;
};

// Positions near the granule's pixels, plus the pole, the meridian and far away.
void Positions(const bwtest::GranuleLayout &g, size_t n, std::vector<double> *lat,
               std::vector<double> *lon) {
  // The fixed seed makes each run of a build draw the same positions, so a failing index can be
  // looked up again.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  for (size_t k = 0; k < n; ++k) {
    double a, b;
    // u is below 1, so truncation gives a line from 0 to lines - 1 and a pixel from 0 to pixels -
    // 1.
    bwtest::GranulePosition(g, static_cast<size_t>(u(rng) * static_cast<double>(g.lines)),
                            static_cast<size_t>(u(rng) * static_cast<double>(g.pixels)), &a, &b);
    // Shifts the latitude by up to one and a half pixel angles either way, so positions fall
    // between pixels and past the swath's edge as well as on it.
    a += (u(rng) - 0.5) * 3 * g.pixel_angle;
    // Dividing by the cosine of the latitude keeps the shift about as long on the ground as the
    // one in latitude. The floor of 0.05 limits the stretch to 20 times near a pole, and also
    // covers a latitude just pushed past 90, where the cosine turns negative.
    b += (u(rng) - 0.5) * 3 * g.pixel_angle / std::max(0.05, std::cos(a * M_PI / 180));
    // Clamped only after the cosine was taken. The longitude on the next line is brought back by
    // one turn: 190 becomes -170.
    lat->push_back(std::max(-90.0, std::min(90.0, a)));
    lon->push_back(b > 180 ? b - 360 : b < -180 ? b + 360 : b);
  }
  // Seven fixed positions follow the n random ones, so the vectors grow by n + 7 and a caller that
  // wants the random ones alone can cut them back to n. Both spellings of the 180-degree meridian
  // are here, as are a NaN and a latitude of 91, which is out of range.
  for (const auto &e : std::vector<std::pair<double, double>>{
           {90, 0}, {89.95, -60}, {72.7, 180}, {72.7, -180}, {0, 0}, {kNaN, 0}, {91, 0}}) {
    lat->push_back(e.first);
    lon->push_back(e.second);
  }
}

class GridSampleSwathTest : public bwtest::TempDirTest {
 protected:
  // Writes the granule into the test's temporary directory. The name is fixed, so a test that
  // needs two granules must give the second its own path.
  std::string Granule(const bwtest::GranuleLayout &g = {}) {
    const std::string path = tmp.file("granule.nc");
    bwtest::MakeGranule(path, kTemplate, g);
    return path;
  }
};

// Takes two routes to the same answers. The engine is driven by hand (find_positions, then load,
// then sample with Chlorophyll supplying the cells), while the handle opens the file by path and
// does its own finding and decoding.
TEST_F(GridSampleSwathTest, TheHandleAnswersWhatTheEngineAnswers) {
  const bwtest::GranuleLayout layout;
  const std::string path = Granule(layout);
  // The engine over the file's cells.
  const int nc = bwtest::OpenNc(path);
  int geo = -1, chl = -1;
  nc_inq_grp_ncid(nc, "geophysical_data", &geo);
  nc_inq_varid(geo, "chlor_a", &chl);
  bw::swath::Positions p;
  bw::swath::Swath engine;
  std::string why;
  // The order matters: find_positions fills p, and load builds the engine from it before anything
  // can be sampled.
  ASSERT_EQ(0, bw::swath::find_positions(nc, geo, chl, {}, &p, &why)) << why;
  ASSERT_EQ(0, engine.load(p, &why)) << why;
  Chlorophyll cells(geo, chl);
  std::vector<double> lat, lon;
  Positions(layout, 5000, &lat, &lon);
  const size_t n = lat.size();
  // Zero is also what a zero-initialised options struct holds, so the first pass covers the
  // default radius and the second an explicit 40 km.
  for (double radius : {0.0, 40e3}) {
    bw_grid_swath_options sw{};
    sw.radius = radius;
    bw_grid *g = nullptr;
    // The data variable is found by itself (l2_flags, a flag variable, is
    // passed over), and so are its positions.
    ASSERT_EQ(0, bw_grid_open2(path.c_str(), nullptr, &sw, &g)) << bw_grid_last_error(nullptr);
    bw_grid_info info;
    ASSERT_EQ(0, bw_grid_get_info(g, &info));
    EXPECT_STREQ("chlor_a", info.varname);
    for (int method : {BW_NEAREST, BW_BILINEAR}) {
      SCOPED_TRACE(std::to_string(radius) + " " + std::to_string(method));
      bw::swath::SampleOptions opt;
      opt.method = method;
      opt.radius = radius;
      std::vector<double> want(n), wdist(n), wtime(n), got(n), dist(n), ptime(n);
      std::vector<unsigned char> wst(n), st(n);
      // One engine call yields the values, statuses, distances and pixel times that both handle
      // calls below are held against.
      ASSERT_EQ(0, engine.sample(opt, n, lat.data(), lon.data(), &cells, want.data(), wst.data(),
                                 {wdist.data(), wtime.data(), nullptr, nullptr}, &why));
      ASSERT_EQ(0, bw_grid_sample(g, method, n, lat.data(), lon.data(), got.data(), st.data()));
      size_t ok = 0;
      for (size_t i = 0; i < n; ++i) {
        // The status is compared before the value, so a mismatch shows first as a difference in
        // kind (no data against outside, say) and not as two unequal numbers.
        ASSERT_EQ(wst[i], st[i]) << i;
        ASSERT_TRUE(Same(want[i], got[i])) << i << " " << want[i] << " " << got[i];
        ok += st[i] == BW_OK;
      }
      // Without this floor the comparison could pass with nearly every position unanswered. More
      // than 70 percent must have a value.
      EXPECT_GT(ok, n * 7 / 10);
      // Overwrites got, so the loop below also checks that asking for distances and times leaves
      // the sampled values unchanged.
      ASSERT_EQ(0, bw_grid_sample_report(g, method, n, lat.data(), lon.data(), nullptr, got.data(),
                                         st.data(), dist.data(), ptime.data()));
      for (size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(Same(want[i], got[i]) && Same(wdist[i], dist[i]) && Same(wtime[i], ptime[i]))
            << i;
      }
    }
    bw_grid_close(g);
  }
  nc_close(nc);
}

// One "lat,lon" pair to a line. Seventeen significant digits are enough for a double to be read
// back as the same bits, so the peer samples exactly the positions the handle does.
void WritePoints(const std::string &path, const std::vector<double> &lat,
                 const std::vector<double> &lon) {
  std::ofstream f(path);
  f.precision(17);
  for (size_t i = 0; i < lat.size(); ++i) f << lat[i] << "," << lon[i] << "\n";
}

// Reads tokens separated by white space, one value each. The word nan is matched by itself and
// mapped to kNaN; the rest goes through strtod.
std::vector<double> ReadValues(const std::string &path) {
  std::ifstream f(path);
  std::vector<double> v;
  std::string s;
  while (f >> s) v.push_back(s == "nan" ? kNaN : std::strtod(s.c_str(), nullptr));
  return v;
}

// Runs pyresample in a separate Python process over the same granule, positions and 40 km radius,
// then compares its values with the handle's nearest pixel.
TEST_F(GridSampleSwathTest, NearestIsPyresamplesPixel) {
  const bwtest::GranuleLayout layout;
  const std::string path = Granule(layout);
  std::vector<double> lat, lon;
  Positions(layout, 3000, &lat, &lon);
  lat.resize(3000);  // the peer takes positions only
  lon.resize(3000);
  WritePoints(tmp.file("p.csv"), lat, lon);
  std::string out;
  // The peer's arguments are the mode, the granule, the positions, the radius in metres and the
  // output file. Its error stream is joined to its output, so a Python traceback shows in the
  // failure message.
  ASSERT_EQ(0, bwtest::RunCommand(kPeer + " pyresample " + path + " " + tmp.file("p.csv") +
                                      " 40000 " + tmp.file("o.csv") + " 2>&1",
                                  &out))
      << out;
  const auto peer = ReadValues(tmp.file("o.csv"));
  // The comparison goes by index, so the peer must have written one value for each position.
  ASSERT_EQ(lat.size(), peer.size());
  bw_grid_swath_options sw{};
  // One name is written without a leading slash and the other with it: both forms must lead to the
  // variable.
  sw.lat = "navigation_data/latitude";
  sw.lon = "/navigation_data/longitude";
  sw.radius = 40e3;
  // The list of names ends with a null pointer, which is how its length is known.
  const char *vars[] = {"geophysical_data/chlor_a", nullptr};
  bw_grid_options opt{};
  opt.varnames = vars;
  bw_grid *g = nullptr;
  ASSERT_EQ(0, bw_grid_open2(path.c_str(), &opt, &sw, &g)) << bw_grid_last_error(nullptr);
  std::vector<double> value(lat.size()), dist(lat.size());
  // The null arguments are the record times, the statuses and the pixel times, none of which is
  // needed here.
  ASSERT_EQ(0, bw_grid_sample_report(g, BW_NEAREST, lat.size(), lat.data(), lon.data(), nullptr,
                                     value.data(), nullptr, dist.data(), nullptr));
  size_t same = 0, compared = 0;
  for (size_t i = 0; i < lat.size(); ++i) {
    // pyresample measures chords on a sphere of 6370997 m: beside the
    // radius either answer is right.
    if (std::fabs(dist[i] - 40e3) < 40 ||
        (std::isnan(dist[i]) != std::isnan(peer[i]) && !std::isnan(dist[i]) && dist[i] > 39e3))
      continue;
    // Skipped are positions whose distance is within 40 m of the radius, and those where the
    // handle has a pixel beyond 39 km but the peer has no value. A position for which the handle
    // found no pixel still counts, so a pixel missed on its side shows up as a difference.
    compared++;
    // Values are compared as floats, the type the granule's data are read in above, so digits
    // beyond float precision in the peer's text do not matter. Where the peer has NaN the handle
    // must have it too.
    same += std::isnan(peer[i]) ? std::isnan(value[i])
                                : static_cast<float>(peer[i]) == static_cast<float>(value[i]);
  }
  // Two floors: over 95 percent of the positions must survive the skipping, and over 99 percent of
  // those must agree. The second leaves room for a few positions where two pixels are almost
  // equally near.
  EXPECT_GT(compared, lat.size() * 95 / 100);
  EXPECT_GT(same, compared * 99 / 100);
  bw_grid_close(g);
}

TEST_F(GridSampleSwathTest, InfoSaysTheKindTheIndexAndTheTimeSpan) {
  const bwtest::GranuleLayout layout;
  const std::string path = Granule(layout);
  bw_grid *g = nullptr;
  ASSERT_EQ(0, bw_grid_open(path.c_str(), nullptr, &g)) << bw_grid_last_error(nullptr);
  bw_grid_swath_info s;
  ASSERT_EQ(0, bw_grid_get_swath_info(g, &s));
  EXPECT_EQ(BW_GRID_SWATH, s.kind);
  EXPECT_STREQ("/navigation_data/latitude", s.lat);
  EXPECT_STREQ("/navigation_data/longitude", s.lon);
  EXPECT_STREQ("/scan_line_attributes/time", s.time);
  EXPECT_EQ(0, s.time_per_pixel);
  EXPECT_EQ(layout.lines, s.lines);
  EXPECT_EQ(layout.pixels, s.pixels);
  // The default layout has 12 * 4 = 48 pixels without a position, and these are left out of the
  // count.
  EXPECT_EQ(layout.lines * layout.pixels - 12 * 4, s.valid);
  EXPECT_NEAR(27.8e3, s.max_spacing, 0.5e3);
  EXPECT_GT(s.min_spacing, 10e3);
  EXPECT_GT(s.index_bytes, layout.lines * layout.pixels * 8);
  EXPECT_STREQ("2020-09-13T12:26:40Z", s.time_first_iso);  // 1.6e9 s
  // Lines are 10 seconds apart, so the last of them is 10 * (lines - 1) seconds after t0.
  EXPECT_EQ(layout.t0 + 10 * (layout.lines - 1), s.time_last);
  bw_grid_info info;
  ASSERT_EQ(0, bw_grid_get_info(g, &info));
  EXPECT_STREQ("number_of_lines", info.lat.dim);
  EXPECT_STREQ("/navigation_data/latitude", info.lat.coord);
  EXPECT_EQ(layout.pixels, info.lon.n);
  // Latitudes that vary in two dimensions have no single step, which is reported as NaN and not as
  // zero.
  EXPECT_TRUE(std::isnan(info.lat.step));
  EXPECT_EQ(0u, info.n_lead);
  EXPECT_EQ(1, info.has_fill);
  EXPECT_EQ(1, info.has_valid_min);
  bw_grid_close(g);
  // A regular grid says so.
  const int nc = bwtest::CreateNc4(tmp.file("r.nc"));
  // A grid of 2 x 3 with 1-D axes. Nothing is written to z, so the checks below concern the kind,
  // the return codes and the positions, not the data.
  int dy, dx, vy, vx, v;
  nc_def_dim(nc, "lat", 2, &dy);
  nc_def_dim(nc, "lon", 3, &dx);
  nc_def_var(nc, "lat", NC_DOUBLE, 1, &dy, &vy);
  nc_def_var(nc, "lon", NC_DOUBLE, 1, &dx, &vx);
  const int d[2] = {dy, dx};
  nc_def_var(nc, "z", NC_FLOAT, 2, d, &v);
  const double la[2] = {0, 1}, lo[3] = {0, 1, 2};
  nc_put_var_double(nc, vy, la);
  nc_put_var_double(nc, vx, lo);
  nc_close(nc);
  ASSERT_EQ(0, bw_grid_open(tmp.file("r.nc").c_str(), nullptr, &g));
  ASSERT_EQ(0, bw_grid_get_swath_info(g, &s));
  EXPECT_EQ(BW_GRID_REGULAR, s.kind);
  EXPECT_STREQ("", s.lat);
  double value;
  const double one = 1;
  // Distances and pixel times belong to swaths, so the report call refuses a regular grid with
  // BW_EARG.
  EXPECT_EQ(BW_EARG, bw_grid_sample_report(g, BW_NEAREST, 1, &one, &one, nullptr, &value, nullptr,
                                           nullptr, nullptr));
  bw_points pts;
  // The box holds both latitudes but only the longitudes 0 and 1 of the three, hence 2 * 2 = 4
  // points. The second of them has longitude 1, which shows that the column varies fastest.
  ASSERT_EQ(0, bw_grid_region_points(g, 0, 1, 0, 1, &pts));
  EXPECT_EQ(4u, pts.n);
  EXPECT_EQ(1.0, pts.lat[0]);  // north first
  EXPECT_EQ(1.0, pts.lon[1]);
  bw_points_free(&pts);
  bw_grid_close(g);
}

TEST_F(GridSampleSwathTest, RegionPointsAreThePixelsInTheBox) {
  const bwtest::GranuleLayout layout;
  const std::string path = Granule(layout);
  bw_grid *g = nullptr;
  ASSERT_EQ(0, bw_grid_open(path.c_str(), nullptr, &g)) << bw_grid_last_error(nullptr);
  bw_region r;
  // The bounds run west, east, south, north. A west of 170 with an east of -170 means the box
  // crosses the 180-degree meridian. The pixels of a swath form no rectangular block of a regular
  // grid, so this call fails and its message names the one to use.
  EXPECT_EQ(BW_EGEOMETRY, bw_grid_region(g, 170, -170, 70, 80, &r));
  EXPECT_NE(nullptr, std::strstr(bw_grid_last_error(g), "bw_grid_region_points"));
  bw_points pts;
  // Across the 180-degree meridian.
  ASSERT_EQ(0, bw_grid_region_points(g, 170, -170, 70, 80, &pts)) << bw_grid_last_error(g);
  // The expected count comes from the layout alone, pixel by pixel, independently of the index
  // behind the handle.
  size_t want = 0, nodata = 0;
  for (size_t r = 0; r < layout.lines; ++r) {
    for (size_t c = 0; c < layout.pixels; ++c) {
      double a, b;
      bwtest::GranulePosition(layout, r, c, &a, &b);
      // Rounded to float before the test against the box: a latitude computed just below 70 can
      // round to 70 and then counts as inside.
      const float fa = static_cast<float>(a), fb = static_cast<float>(b);
      // Either side of the meridian will do, so the longitude test is an "or". With an "and" no
      // pixel could satisfy it.
      want += bwtest::GranuleHasPosition(layout, r, c) && fa >= 70 && fa <= 80 &&
              (fb >= 170 || fb <= -170);
    }
  }
  ASSERT_EQ(want, pts.n);
  for (size_t k = 0; k < pts.n; ++k) {
    EXPECT_TRUE(pts.lat[k] >= 70 && pts.lat[k] <= 80) << k;
    EXPECT_TRUE(pts.lon[k] >= 170 || pts.lon[k] <= -170) << k;
    // Pixels without data are still returned as points, with NaN as their value. They are counted,
    // since the check after the loop needs at least one to show that they are not dropped.
    if (std::isnan(pts.data[k])) {
      nodata++;
      continue;
    }
    // The value the granule stored for the position it stored.
    EXPECT_EQ(static_cast<float>(bwtest::GranuleValue(static_cast<float>(pts.lat[k]),
                                                      static_cast<float>(pts.lon[k]))),
              static_cast<float>(pts.data[k]))
        << k;
  }
  EXPECT_GT(nodata, 0u);
  bw_points_free(&pts);
  // A box that holds no pixel is an error, and it leaves the struct empty with null pointers, so
  // there is nothing to free.
  EXPECT_EQ(BW_EREGION, bw_grid_region_points(g, 0, 10, -10, 0, &pts));
  EXPECT_EQ(0u, pts.n);
  EXPECT_EQ(nullptr, pts.lat);
  bw_grid_close(g);
}

// A small curvilinear grid in the root group: data(time, y, x) with 2-D
// lat/lon named by a coordinates attribute and a time axis of two steps.
std::string Curvilinear(const std::string &path, nc_type type,
                        const std::function<void(int nc, int y, int x, int data)> &extra = {}) {
  // The file stays in define mode until nc_enddef, which is what lets extra add its own variables
  // and attributes further down.
  const int nc = bwtest::CreateNc4(path);
  int dt, dy, dx, vt, la, lo, data;
  nc_def_dim(nc, "time", 2, &dt);
  nc_def_dim(nc, "y", 3, &dy);
  nc_def_dim(nc, "x", 4, &dx);
  nc_def_var(nc, "time", NC_DOUBLE, 1, &dt, &vt);
  nc_put_att_text(nc, vt, "units", 20, "hours since 2020-1-1");
  // Dimension ids go slowest first, so one time step of data is a run of 12 values in the same
  // order as la and lo.
  const int d2[2] = {dy, dx}, d3[3] = {dt, dy, dx};
  nc_def_var(nc, "la", NC_DOUBLE, 2, d2, &la);
  nc_put_att_text(nc, la, "units", 13, "degrees_north");
  nc_def_var(nc, "lo", NC_DOUBLE, 2, d2, &lo);
  nc_put_att_text(nc, lo, "units", 12, "degrees_east");
  nc_def_var(nc, "data", type, 3, d3, &data);
  nc_put_att_text(nc, data, "coordinates", 5, "lo la");
  // Called once all the variables exist but before any data is written: netCDF refuses a
  // _FillValue set on a netCDF-4 variable after that.
  if (extra) extra(nc, dy, dx, data);
  nc_enddef(nc);
  const double t[2] = {0, 6};
  nc_put_var_double(nc, vt, t);
  double a[12], b[12], v[24];
  for (int k = 0; k < 12; ++k) {
    // k / 4 is the row and k % 4 the column. Cell 5 is row 1, column 1, at latitude 50.6 and
    // longitude 10.5; cell 10 is row 2, column 2, at 51.2 and 11.0.
    a[k] = 50 + 0.5 * (k / 4) + 0.1 * (k % 4);  // sheared: no 1-D axes
    b[k] = 10 + 0.5 * (k % 4);
    // Each value is its cell number in the first step and 100 more in the second, so an answer
    // tells both the pixel and the step it came from.
    v[k] = k;
    v[12 + k] = 100 + k;
  }
  nc_put_var_double(nc, la, a);
  nc_put_var_double(nc, lo, b);
  // The library converts the doubles to the type data was defined with, so the same numbers serve
  // NC_DOUBLE and NC_INT64.
  nc_put_var_double(nc, data, v);
  nc_close(nc);
  return path;
}

TEST_F(GridSampleSwathTest, LeadingDimensionsAndTimeAsOnARegularGrid) {
  const std::string path = Curvilinear(tmp.file("c.nc"), NC_DOUBLE);
  const double lat[2] = {50.5, 51.2}, lon[2] = {10.5, 11.0};  // cells 5 and 10
  // The steps lie at 0 and 6 hours, so 01:30 is a quarter of the way: 0.75 * 5 + 0.25 * 105 = 30,
  // and 0.75 * 10 + 0.25 * 110 = 35. The weights are exact in binary, which is why the values can
  // be compared with plain equality.
  struct Case {
    const char *name;
    const char *index;
    const char *time;
    double v0, v1;
  } cases[] = {
      {"first step by default", nullptr, nullptr, 5, 10},
      {"an index", "time=1", nullptr, 105, 110},
      {"a quarter of the way", nullptr, "2020-01-01T01:30", 30, 35},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const char *index[] = {c.index, nullptr};
    bw_grid_options opt{};
    // Without an index the option itself must be null; the array would otherwise be an empty list,
    // which is a different request.
    opt.index = c.index ? index : nullptr;
    opt.time = c.time;
    bw_grid *g = nullptr;
    ASSERT_EQ(0, bw_grid_open(path.c_str(), &opt, &g)) << bw_grid_last_error(nullptr);
    double v[2];
    unsigned char st[2];
    ASSERT_EQ(0, bw_grid_sample(g, BW_NEAREST, 2, lat, lon, v, st)) << bw_grid_last_error(g);
    EXPECT_EQ(c.v0, v[0]);
    EXPECT_EQ(c.v1, v[1]);
    EXPECT_EQ(BW_OK, st[0]);
    bw_grid_close(g);
  }
  bw_grid_options opt{};
  // A time beyond the axis, which ends at 06:00 on the first of January 2020, does not stop the
  // handle from opening. It shows as BW_OUTSIDE in the status of the sampled position.
  opt.time = "2021-01-01";
  bw_grid *g = nullptr;
  ASSERT_EQ(0, bw_grid_open(path.c_str(), &opt, &g));
  double v;
  unsigned char st;
  ASSERT_EQ(0, bw_grid_sample(g, BW_NEAREST, 1, lat, lon, &v, &st));
  EXPECT_EQ(BW_OUTSIDE, st);
  bw_grid_close(g);
}

// The fill value 7 is also what cell 7 holds in the first step, so that one pixel becomes no data
// while its neighbours keep their values.
TEST_F(GridSampleSwathTest, ExactIntegersComeFromTheNearestPixel) {
  const std::string path = Curvilinear(tmp.file("i.nc"), NC_INT64, [](int nc, int, int, int v) {
    const long long fill = 7;
    nc_put_att_longlong(nc, v, "_FillValue", NC_INT64, 1, &fill);
  });
  bw_grid *g = nullptr;
  ASSERT_EQ(0, bw_grid_open(path.c_str(), nullptr, &g)) << bw_grid_last_error(nullptr);
  EXPECT_EQ(1, bw_grid_exact_integers(g));
  const double lat[3] = {50.5, 50.7, 60}, lon[3] = {10.5, 11.5, 10};  // cells 5, 7 (fill), none
  double v[3];
  long long iv[3];
  unsigned char st[3];
  ASSERT_EQ(0, bw_grid_sample_int64(g, BW_NEAREST, 3, lat, lon, v, iv, st));
  EXPECT_EQ(5, iv[0]);
  EXPECT_EQ(BW_NODATA, st[1]);
  // Where there is no data the integer is 0, which could equally be a stored value; only the
  // status tells the two apart.
  EXPECT_EQ(0, iv[1]);
  EXPECT_EQ(BW_OUTSIDE, st[2]);
  bw_grid_close(g);
}

TEST_F(GridSampleSwathTest, TheWindowAdmitsPixelsOfTheRecordsTime) {
  const bwtest::GranuleLayout layout;
  const std::string path = Granule(layout);
  bw_grid_swath_options sw{};
  // The radius must reach two lines away, about 2 * 27.8 = 55.6 km, or the second position below
  // would find no pixel in its time window.
  sw.radius = 100e3;
  sw.max_gap = 5;
  bw_grid *g = nullptr;
  ASSERT_EQ(0, bw_grid_open2(path.c_str(), nullptr, &sw, &g)) << bw_grid_last_error(nullptr);
  double lat, lon;
  bwtest::GranulePosition(layout, 50, 45, &lat, &lon);
  const double la[2] = {lat, lat}, lo[2] = {lon, lon};
  const double when[2] = {layout.t0 + 503, layout.t0 + 520};  // line 50; line 52
  double v[2], dist[2], t[2];
  unsigned char st[2];
  ASSERT_EQ(0, bw_grid_sample_report(g, BW_NEAREST, 2, la, lo, when, v, st, dist, t))
      << bw_grid_last_error(g);
  EXPECT_EQ(layout.t0 + 500, t[0]);
  EXPECT_LT(dist[0], 1);
  EXPECT_EQ(layout.t0 + 520, t[1]);
  EXPECT_NEAR(2 * 27.8e3, dist[1], 2e3);
  // With a window set, leaving out the times is an error and not a search without the window.
  EXPECT_EQ(BW_ETIME,
            bw_grid_sample_report(g, BW_NEAREST, 2, la, lo, nullptr, v, st, nullptr, nullptr));
  EXPECT_STREQ((path + ": variable chlor_a: a match-up window needs the positions' times").c_str(),
               bw_grid_last_error(g));
  bw_grid_close(g);
}

TEST_F(GridSampleSwathTest, HandlesShareTheIndexOfTheSamePositionsOnly) {
  const bwtest::GranuleLayout layout;
  const std::string path = Granule(layout);
  std::vector<double> lat, lon;
  Positions(layout, 2000, &lat, &lon);
  const size_t n = lat.size();
  // Samples all the positions through one handle. It serves the threads below as well, so it only
  // reads the shared vectors and returns its own.
  auto answers = [&](bw_grid *g) {
    std::vector<double> v(n);
    EXPECT_EQ(0, bw_grid_sample(g, BW_NEAREST, n, lat.data(), lon.data(), v.data(), nullptr))
        << bw_grid_last_error(g);
    return v;
  };
  bw_grid *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(0, bw_grid_open(path.c_str(), nullptr, &a));
  ASSERT_EQ(0, bw_grid_open(path.c_str(), nullptr, &b));
  const std::vector<double> want = answers(a);
  // The order is the point: b must still answer after the handle opened first has gone.
  bw_grid_close(a);  // b keeps the index it shares
  const std::vector<double> from_b = answers(b);
  for (size_t k = 0; k < n; k++) ASSERT_TRUE(Same(want[k], from_b[k])) << k;

  // Another granule put in its place (another file): its own positions.
  bwtest::GranuleLayout moved = layout;
  // The orbit is moved by 40 degrees, so an answer taken from the old positions would be far from
  // the expected one.
  moved.node_lon += 40;
  const std::string other = tmp.file("other.nc");
  bwtest::MakeGranule(other, kTemplate, moved);
  // The new file takes over the old path while b is still open on the earlier one. An index shared
  // by path alone would hand c the wrong positions.
  ASSERT_EQ(0, std::rename(other.c_str(), path.c_str()));
  ASSERT_EQ(0, bw_grid_open(path.c_str(), nullptr, &c));
  double la, lo, v = 0;
  bwtest::GranulePosition(moved, 60, 45, &la, &lo);
  ASSERT_EQ(0, bw_grid_sample(c, BW_NEAREST, 1, &la, &lo, &v, nullptr));
  EXPECT_FLOAT_EQ(static_cast<float>(bwtest::GranuleValue(la, lo)), static_cast<float>(v));
  bw_grid_close(c);
  bw_grid_close(b);

  // Handles opened and closed on several threads at once answer alike.
  std::vector<std::vector<double>> got(4);
  std::vector<std::thread> threads;
  for (auto &g : got)
    threads.emplace_back([&] {
      bw_grid *h = nullptr;
      // A failed open leaves this thread's vector empty, which the size check after the joins
      // reports.
      if (bw_grid_open(path.c_str(), nullptr, &h) != 0) return;
      g = answers(h);
      bw_grid_close(h);
    });
  // All threads must be joined before got is read.
  for (auto &t : threads) t.join();
  for (const auto &g : got) {
    ASSERT_EQ(n, g.size());
    // Compared with the first thread's answers and not with want, which belongs to the granule
    // that has since been replaced.
    for (size_t k = 0; k < n; k++) ASSERT_TRUE(Same(got[0][k], g[k])) << k;
  }
}

TEST_F(GridSampleSwathTest, TimesConvertToThePixelTimesUnits) {
  const bwtest::GranuleLayout layout;
  const std::string path = Granule(layout);
  bw_grid *g = nullptr;
  ASSERT_EQ(0, bw_grid_open(path.c_str(), nullptr, &g));
  double t = 0, origin = 0, scale = 0;
  ASSERT_EQ(0, bw_grid_swath_time(g, "2020-09-13T12:26:50Z", &t)) << bw_grid_last_error(g);
  EXPECT_EQ(layout.t0 + 10, t);
  // A bare number is taken as already being in the units of the pixel times and comes back
  // unchanged.
  ASSERT_EQ(0, bw_grid_swath_time(g, "1600000020.5", &t));
  EXPECT_EQ(1600000020.5, t);
  // Gives the origin in the units of the pixel times, and how many of them one of the given units
  // lasts: 2 minutes after the origin is t0 + 2 * 60.
  ASSERT_EQ(0, bw_grid_swath_time_units(g, "minutes since 2020-09-13 12:26:40", &origin, &scale))
      << bw_grid_last_error(g);
  EXPECT_EQ(layout.t0, origin);
  EXPECT_EQ(60, scale);
  // The failures in turn: a day that does not exist, a unit without a fixed length, units without
  // a reference time, and a null text.
  EXPECT_EQ(BW_ETIME, bw_grid_swath_time(g, "2020-02-30T00:00:00Z", &t));
  EXPECT_EQ(BW_ECALENDAR, bw_grid_swath_time_units(g, "months since 2020-01-01", &origin, &scale));
  EXPECT_EQ(BW_ETIME, bw_grid_swath_time_units(g, "minutes", &origin, &scale));
  EXPECT_EQ(BW_EARG, bw_grid_swath_time(g, nullptr, &t));

  // The box as a block of the swath: every pixel inside, and no other, marked.
  bw_swath_window w{};
  ASSERT_EQ(0, bw_grid_region_window(g, -180, -170, 70, 75, &w)) << bw_grid_last_error(g);
  bw_points p{};
  ASSERT_EQ(0, bw_grid_region_points(g, -180, -170, 70, 75, &p));
  // k walks through the points while the loops walk through the block line by line. This works
  // because both calls give the inside pixels in the same order.
  size_t inside = 0, k = 0;
  for (size_t i = 0; i < w.lines; i++)
    for (size_t j = 0; j < w.pixels; j++) {
      const size_t at = i * w.pixels + j;
      if (!w.inside[at]) {
        EXPECT_TRUE(std::isnan(w.data[at]));
        continue;
      }
      inside++;
      // Checked before p.data is read, so that a block with more marked pixels than there are
      // points stops here.
      ASSERT_LT(k, p.n);
      EXPECT_TRUE(Same(p.data[k++], w.data[at])) << i << " " << j;
    }
  // Catches the opposite case, points left over that the block did not mark.
  EXPECT_EQ(p.n, inside);
  for (bool edge : {false, true}) {  // the block is the smallest: each edge holds a pixel inside
    // The first pass looks at the first line and first pixel column, the second at the last of
    // each. An edge with nothing marked would mean the block could be smaller.
    size_t any_line = 0, any_pixel = 0;
    for (size_t j = 0; j < w.pixels; j++)
      any_line += w.inside[(edge ? w.lines - 1 : 0) * w.pixels + j];
    for (size_t i = 0; i < w.lines; i++)
      any_pixel += w.inside[i * w.pixels + (edge ? w.pixels - 1 : 0)];
    EXPECT_GT(any_line, 0u);
    EXPECT_GT(any_pixel, 0u);
  }
  bw_points_free(&p);
  bw_swath_window_free(&w);
  // The struct was freed just above and is used again; a failed call must leave its data pointer
  // null.
  EXPECT_EQ(BW_EREGION, bw_grid_region_window(g, 0, 10, -10, 0, &w));
  EXPECT_EQ(nullptr, w.data);
  bw_grid_close(g);

  // A regular grid has neither.
  const std::string cdl = bwtest::WriteFile(tmp.file("r.cdl"),
                                            "netcdf r {\ndimensions: lat = 2 ; lon = 2 ;\n"
                                            "variables: double lat(lat) ; double lon(lon) ;\n"
                                            "float z(lat, lon) ;\ndata: lat = 0, 1 ; "
                                            "lon = 0, 1 ; z = 1, 2, 3, 4 ;\n}\n");
  ASSERT_EQ(0, bwtest::RunCommand("ncgen -4 -o " + tmp.file("r.nc") + " " + cdl));
  ASSERT_EQ(0, bw_grid_open(tmp.file("r.nc").c_str(), nullptr, &g));
  EXPECT_EQ(BW_EARG, bw_grid_swath_time(g, "2020-01-01", &t));
  EXPECT_EQ(BW_EARG, bw_grid_region_window(g, 0, 1, 0, 1, &w));
  bw_grid_close(g);
}

TEST_F(GridSampleSwathTest, ErrorsNameTheCause) {
  const std::string granule = Granule();
  // y and x are dimension ids. Giving them in reverse makes the variable 4 x 3 where data is 3 x
  // 4, the mismatch that the first case names.
  const std::string curvi = Curvilinear(tmp.file("c.nc"), NC_DOUBLE, [](int nc, int y, int x, int) {
    int v;
    const int d[2] = {x, y};
    nc_def_var(nc, "wrong", NC_DOUBLE, 2, d, &v);
    nc_put_att_text(nc, v, "units", 13, "degrees_north");
  });
  // Positions all missing.
  const int nc = bwtest::CreateNc4(tmp.file("m.nc"));
  int dy, dx, a, b, z;
  nc_def_dim(nc, "y", 2, &dy);
  nc_def_dim(nc, "x", 2, &dx);
  const int d[2] = {dy, dx};
  nc_def_var(nc, "lat", NC_DOUBLE, 2, d, &a);
  nc_put_att_text(nc, a, "units", 13, "degrees_north");
  const double fill = -999, fills[4] = {-999, -999, -999, -999};
  // Set before nc_enddef and before the values are written, as netCDF requires of a fill value.
  nc_put_att_double(nc, a, "_FillValue", NC_DOUBLE, 1, &fill);
  nc_def_var(nc, "lon", NC_DOUBLE, 2, d, &b);
  nc_put_att_text(nc, b, "units", 12, "degrees_east");
  nc_def_var(nc, "z", NC_FLOAT, 2, d, &z);
  nc_enddef(nc);
  // Missing latitudes are enough: a pixel needs both coordinates to have a position, so the
  // longitudes can stay unwritten.
  nc_put_var_double(nc, a, fills);
  nc_close(nc);
  // A null var or lat leaves that choice to the library, and a zero radius or gap leaves the
  // option at its default.
  struct Case {
    const char *name;
    std::string path;
    const char *var, *lat;
    double radius, gap;
    int code;
    std::string message;
  } cases[] = {
      {"shape does not match", curvi, "data", "wrong", 0, 0, BW_EGEOMETRY,
       curvi + ": variable data: latitude /wrong has shape 4 x 3, which does not match the data's "
               "3 x 4"},
      {"named but absent", granule, nullptr, "navigation_data/lat", 0, 0, BW_EGEOMETRY,
       granule + ": variable chlor_a: no latitude variable navigation_data/lat"},
      {"all missing", tmp.file("m.nc"), nullptr, nullptr, 0, 0, BW_EGEOMETRY,
       tmp.file("m.nc") + ": variable z: positions /lat / /lon are all missing"},
      {"a radius that is no length", granule, nullptr, nullptr, -1, 0, BW_EARG,
       granule + ": the radius of influence must be a length in metres (0 or more)"},
      {"a window without pixel times", curvi, nullptr, nullptr, 0, 60, BW_ETIME,
       curvi + ": variable data: a match-up window needs pixel times, and /la has none beside it"},
      {"no such variable", granule, "geophysical_data/sst", nullptr, 0, 0, BW_ENOVAR,
       granule + ": none of the variables geophysical_data/sst exists"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const char *vars[] = {c.var, nullptr};
    bw_grid_options opt{};
    opt.varnames = c.var ? vars : nullptr;
    bw_grid_swath_options sw{};
    sw.lat = c.lat;
    sw.radius = c.radius;
    sw.max_gap = c.gap;
    bw_grid *g = nullptr;
    EXPECT_EQ(c.code, bw_grid_open2(c.path.c_str(), &opt, &sw, &g));
    // A failed open returns no handle, so there is nothing to close, and its message is fetched
    // with a null handle. The whole text is compared, path included.
    EXPECT_EQ(nullptr, g);
    EXPECT_EQ(c.message, bw_grid_last_error(nullptr));
  }
}

}  // namespace
