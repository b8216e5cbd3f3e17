// The sampling path against the field's own tools, on files those tools
// make: GMT grdmath grids read back by grdtrack -nn/-nl, CDO's topography
// and a packed copy, xarray and netCDF4-python files read back by xarray's
// .sel(method="nearest") and .interp(), and regions against grdcut and
// cdo sellonlatbox. Where a peer is known to answer differently (GMT 6.4
// within half a cell of a periodic seam, xarray outside its coordinates and
// next to missing corners), the brute-force reference answers instead.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "grid_sample.h"
#include "grid_sample_ref.h"
#include "tempdir.h"

namespace {

using bwtest::ReadStoredVar;
using bwtest::Ref;
using bwtest::StoredVar;

const char kPython[] = "/usr/bin/python3";
const std::string kScript = std::string(BRINDLEWICK_SOURCE_DIR) + "/test/grid_sample_peer.py";

// A smooth field in GMT's reverse Polish notation, and a scattered mask of
// NaN cells added to it.
const char kField[] = "X 2 MUL COSD 25 MUL Y 3 MUL SIND 40 MUL ADD Y 0.1 MUL ADD";
const char kHoles[] = "X Y 2 MUL ADD 23 MOD 3 LT 1 NAN ADD";

bwtest::TempDir *dir = nullptr;
std::string setup_error;

bool Shell(const std::string &cmd) {
  std::string out;
  const int st = bwtest::RunCommand(cmd + " 2>&1", &out);
  if (st != 0) setup_error += cmd + ": " + out + "\n";
  return st == 0;
}

std::string F(const std::string &name) { return dir->file(name); }

class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new bwtest::TempDir;
    const std::string g = "gmt grdmath ";
    Shell(g + "-Rg -I1 -r " + kField + " = " + F("gmt_pixel_g.nc"));
    Shell(g + "-Rd -I2 " + kField + " = " + F("gmt_node_d.nc"));
    Shell(g + "-Rd -I1.5 -r " + kField + " " + kHoles + " = " + F("gmt_holes_d.nc"));
    Shell(g + "-R-30/40/-20/35 -I0.25 " + kField + " = " + F("gmt_regional_nf.nc") + "=nf");
    Shell(g + "-R160/200/-10/10 -I0.5 -r -fg " + kField + " = " + F("gmt_across180.nc"));
    Shell("cdo -s -f nc4 topo " + F("cdo_topo.nc"));
    Shell("cdo -s -f nc4 -b I16 pack " + F("cdo_topo.nc") + " " + F("cdo_topo_i16.nc"));
    Shell(std::string(kPython) + " " + kScript + " make " + dir->path());
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override { ASSERT_EQ("", setup_error); }
};

struct Grid {
  const char *file, *var, *lat, *lon;
  bool gmt;  // grdtrack reads it
};

const Grid kGrids[] = {
    {"gmt_pixel_g.nc", "z", "lat", "lon", true},
    {"gmt_node_d.nc", "z", "lat", "lon", true},
    {"gmt_holes_d.nc", "z", "lat", "lon", true},
    {"gmt_regional_nf.nc", "z", "y", "x", true},  // not marked geographic: x, y
    {"gmt_across180.nc", "z", "lat", "lon", true},
    {"cdo_topo.nc", "topo", "lat", "lon", true},
    {"cdo_topo_i16.nc", "topo", "lat", "lon", true},
    {"xr_n2s_0360.nc", "sst", "lat", "lon", true},
    {"xr_packed.nc", "sst", "lat", "lon", true},
    {"nc4_mask.nc", "mask", "latitude", "longitude", true},
    {"xr_across180.nc", "t", "lat", "lon", false},
};

std::vector<double> ReadNumbers(const std::string &path, size_t per_line, size_t column) {
  std::ifstream f(path);
  std::vector<double> v;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string tok;
    for (size_t k = 0; k < per_line && s >> tok; k++)
      if (k == column) v.push_back(tok == "NaN" || tok == "nan" ? bwtest::kRefNaN : std::stod(tok));
  }
  return v;
}

struct Answers {
  std::vector<double> value;
  std::vector<unsigned char> status;
};

Answers Ours(const std::string &path, const char *var, int method,
             const std::vector<std::pair<double, double>> &pos, const char *when = nullptr) {
  const char *vars[] = {var, nullptr};
  bw_grid_options opt{};
  opt.varnames = vars;
  opt.time = when;
  bw_grid *g = nullptr;
  Answers a;
  EXPECT_EQ(0, bw_grid_open(path.c_str(), &opt, &g)) << bw_grid_last_error(nullptr);
  if (g == nullptr) return a;
  std::vector<double> lat, lon;
  for (auto &p : pos) {
    lat.push_back(p.first);
    lon.push_back(p.second);
  }
  a.value.resize(pos.size());
  a.status.resize(pos.size());
  EXPECT_EQ(0, bw_grid_sample(g, method, pos.size(), lat.data(), lon.data(), a.value.data(),
                              a.status.data()));
  bw_grid_close(g);
  return a;
}

// grdtrack -N keeps every input line; x y z out.
std::vector<double> Grdtrack(const std::string &path, const char *var, bool bilinear,
                             const std::vector<std::pair<double, double>> &pos) {
  const std::string in = dir->file("pos_xy.txt"), out = dir->file("gmt_out.txt");
  {
    std::ofstream f(in);
    f.precision(17);
    for (auto &p : pos) f << p.second << " " << p.first << "\n";
  }
  const std::string cmd = "gmt grdtrack -N -G" + path + "?" + var + (bilinear ? " -nl" : " -nn") +
                          " --FORMAT_FLOAT_OUT=%.17g " + in + " > " + out;
  std::string log;
  EXPECT_EQ(0, bwtest::RunCommand(cmd + " 2>/dev/null", &log)) << cmd;
  return ReadNumbers(out, 3, 2);
}

// xarray's answers, nearest and linear, for the positions.
struct XarrayAnswers {
  std::vector<double> nearest, linear;
};

XarrayAnswers Xarray(const std::string &path, const char *var,
                     const std::vector<std::pair<double, double>> &pos,
                     const char *when = nullptr) {
  const std::string in = dir->file("pos_latlon.txt"), out = dir->file("xr_out");
  {
    std::ofstream f(in);
    f.precision(17);
    for (auto &p : pos) f << p.first << " " << p.second << "\n";
  }
  std::string cmd =
      std::string(kPython) + " " + kScript + " sample " + path + " " + var + " " + in + " " + out;
  if (when != nullptr) cmd += std::string(" ") + when;
  std::string log;
  EXPECT_EQ(0, bwtest::RunCommand(cmd + " 2>&1", &log)) << cmd << log;
  return {ReadNumbers(out + ".nearest", 1, 0), ReadNumbers(out + ".linear", 1, 0)};
}

bool Close(double a, double b, double scale) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= 1e-6 * (std::fabs(a) + std::fabs(scale) + 1);
}

// Within half a cell of the seam of a periodic grid without a repeated
// column: where GMT 6.4's bilinear takes the wrong row.
bool NearSeam(const Ref &r, double lon) {
  if (!r.periodic || r.ncols != r.lon.size()) return false;
  double lo = r.lon[0], hi = r.lon[0];
  for (double x : r.lon) {
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  const double d = std::fmod(std::fmod(lon - hi, 360.0) + 360.0, 360.0);
  return d > 0 && d < lo + 360 - hi;
}

// Beyond the outermost centres in a direction that does not wrap: GMT's
// boundary conditions (across the pole; natural at a regional edge) blend
// with cells this path does not have, where it holds the edge value.
bool BeyondCentres(const Ref &r, double lat, double lon) {
  double lo = r.lat[0], hi = r.lat[0];
  for (double x : r.lat) {
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  if (lat < lo || lat > hi) return true;
  if (r.periodic) return false;
  lo = hi = r.lon[0];
  for (double x : r.lon) {
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  const double d = std::fmod(std::fmod(lon - lo, 360.0) + 360.0, 360.0);
  return d > hi - lo;
}

// The packing of a variable sets how closely tools computing in single
// precision agree: a relative 1e-6 of this magnitude.
double PackScale(const std::string &path, const char *var) {
  int ncid = -1, v = -1;
  double scale = 0, offset = 0;
  if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) return 0;
  nc_inq_varid(ncid, var, &v);
  nc_get_att_double(ncid, v, "scale_factor", &scale);
  nc_get_att_double(ncid, v, "add_offset", &offset);
  nc_close(ncid);
  return std::fabs(offset) + 32768 * std::fabs(scale);
}

// Exactly half way between two centres along either axis: a nearest tie,
// which each tool breaks its own way.
bool Tie(const Ref &r, double lat, double lon) {
  auto half = [](double p, double first, double step) {
    const double f = (p - first) / step - 0.5;
    return std::fabs(f - std::round(f)) < 1e-9;
  };
  return half(lat, r.lat[0], r.lat_step) || half(lon, r.lon[0], r.lon_step);
}

TEST_F(PeerTest, GrdtrackNearestAndBilinear) {
  for (const Grid &grid : kGrids) {
    if (!grid.gmt) continue;
    SCOPED_TRACE(grid.file);
    const std::string path = F(grid.file);
    const Ref ref = bwtest::RefFromFile(path, grid.var, grid.lat, grid.lon);
    const double pack = PackScale(path, grid.var);
    // Positions within 90 degrees of latitude: GMT folds beyond the poles.
    std::vector<std::pair<double, double>> pos;
    // A grid GMT does not know as geographic (x, y) is not wrapped by it:
    // positions in its own longitudes only.
    const bool cartesian = std::string(grid.lon) == "x";
    for (auto &p : bwtest::Positions(ref, 3000, 21))
      if (std::fabs(p.first) <= 90 && std::isfinite(p.second) &&
          (!cartesian || (p.second >= ref.lon.front() && p.second <= ref.lon.back())))
        pos.push_back(p);
    for (bool bilinear : {false, true}) {
      SCOPED_TRACE(bilinear ? "-nl" : "-nn");
      const Answers ours = Ours(path, grid.var, bilinear ? BW_BILINEAR : BW_NEAREST, pos);
      const std::vector<double> gmt = Grdtrack(path, grid.var, bilinear, pos);
      ASSERT_EQ(pos.size(), gmt.size());
      size_t compared = 0, bad = 0;
      for (size_t i = 0; i < pos.size() && bad < 5; i++) {
        const double lat = pos[i].first, lon = pos[i].second;
        if (ours.status[i] == BW_OUTSIDE) continue;  // GMT extrapolates some of these
        double expect = gmt[i];
        if ((bilinear && (NearSeam(ref, lon) || BeyondCentres(ref, lat, lon))) ||
            (!bilinear && Tie(ref, lat, lon))) {
          unsigned char st;
          expect = bwtest::RefSample(ref, bilinear ? BW_BILINEAR : BW_NEAREST, lat, lon, &st);
        } else {
          compared++;
        }
        if (!Close(ours.value[i], expect, pack)) {
          bad++;
          ADD_FAILURE() << "lat " << lat << " lon " << lon << ": ours " << ours.value[i]
                        << ", expected " << expect << " (grdtrack " << gmt[i] << ")";
        }
      }
      EXPECT_GT(compared, pos.size() / 2);
    }
  }
}

TEST_F(PeerTest, XarraySelAndInterp) {
  for (const Grid &grid : kGrids) {
    SCOPED_TRACE(grid.file);
    const std::string path = F(grid.file);
    const Ref ref = bwtest::RefFromFile(path, grid.var, grid.lat, grid.lon);
    const double pack = PackScale(path, grid.var);
    double lo = ref.lon[0], hi = ref.lon[0], la = ref.lat[0], lb = ref.lat[0];
    for (double x : ref.lon) lo = std::min(lo, x), hi = std::max(hi, x);
    for (double x : ref.lat) la = std::min(la, x), lb = std::max(lb, x);
    // xarray neither wraps nor holds edges, and its coordinates may be
    // stored wrapped: positions between the outermost centres, in the
    // file's own longitudes.
    std::vector<std::pair<double, double>> pos;
    for (auto &p : bwtest::Positions(ref, 3000, 22)) {
      if (!(p.first >= la && p.first <= lb)) continue;
      if (!(p.second >= lo && p.second <= hi)) continue;
      pos.push_back(p);
    }
    const XarrayAnswers both = Xarray(path, grid.var, pos);
    for (bool bilinear : {false, true}) {
      SCOPED_TRACE(bilinear ? "interp" : "sel nearest");
      const Answers ours = Ours(path, grid.var, bilinear ? BW_BILINEAR : BW_NEAREST, pos);
      const std::vector<double> &xr = bilinear ? both.linear : both.nearest;
      ASSERT_EQ(pos.size(), xr.size());
      size_t bad = 0, compared = 0;
      for (size_t i = 0; i < pos.size() && bad < 5; i++) {
        if (!bilinear && Tie(ref, pos[i].first, pos[i].second)) continue;
        // xarray's interp gives NaN next to any corner without data; ours
        // renormalises (checked against GMT and the reference).
        if (bilinear && std::isnan(xr[i])) continue;
        compared++;
        if (!Close(ours.value[i], xr[i], pack)) {
          bad++;
          ADD_FAILURE() << "lat " << pos[i].first << " lon " << pos[i].second << ": ours "
                        << ours.value[i] << ", xarray " << xr[i];
        }
      }
      EXPECT_GT(compared, pos.size() / 4);
    }
  }
}

TEST_F(PeerTest, XarrayCubeInTime) {
  const std::string path = F("xr_cube.nc");
  std::vector<std::pair<double, double>> pos;
  for (int k = 0; k < 400; k++) pos.push_back({-85 + 0.4 * k, -175 + 0.87 * k});
  for (const char *when : {"2020-01-01T06:00:00", "2020-01-02T00:00:00", "2020-01-04T03:00:00",
                           "2020-01-05T00:00:00"}) {
    SCOPED_TRACE(when);
    const XarrayAnswers both = Xarray(path, "air", pos, when);
    for (bool bilinear : {false, true}) {
      const Answers ours = Ours(path, "air", bilinear ? BW_BILINEAR : BW_NEAREST, pos, when);
      const std::vector<double> &xr = bilinear ? both.linear : both.nearest;
      ASSERT_EQ(pos.size(), xr.size());
      for (size_t i = 0; i < pos.size(); i++)
        ASSERT_TRUE(Close(ours.value[i], xr[i], 0))
            << pos[i].first << " " << pos[i].second << ": ours " << ours.value[i] << ", xarray "
            << xr[i];
    }
  }
  // Before the first step: outside.
  const Answers before = Ours(path, "air", BW_NEAREST, pos, "2019-12-31T23:00:00");
  for (unsigned char s : before.status) EXPECT_EQ(BW_OUTSIDE, s);
}

// A region as "lat lon value" lines, north first, each row west to east.
struct Cells {
  std::vector<double> lat, lon, value;
};

Cells OurRegion(const std::string &path, const char *var, double w, double e, double s, double n) {
  const char *vars[] = {var, nullptr};
  bw_grid_options opt{};
  opt.varnames = vars;
  bw_grid *g = nullptr;
  Cells c;
  EXPECT_EQ(0, bw_grid_open(path.c_str(), &opt, &g));
  bw_region r;
  EXPECT_EQ(0, bw_grid_region(g, w, e, s, n, &r)) << bw_grid_last_error(g);
  for (size_t i = 0; i < r.nlat; i++)
    for (size_t j = 0; j < r.nlon; j++) {
      c.lat.push_back(r.lat[i]);
      c.lon.push_back(r.lon[j]);
      c.value.push_back(r.data[i * r.nlon + j]);
    }
  bw_region_free(&r);
  bw_grid_close(g);
  return c;
}

// grdcut and sellonlatbox write a grid: its cells, north first.
Cells CellsOf(const std::string &path, const char *var, const char *latname, const char *lonname) {
  Cells c;
  StoredVar s = ReadStoredVar(path, var, latname, lonname);
  const int ncid = s.ncid, v = s.v;
  const size_t nlat = s.nlat, nlon = s.nlon;
  const std::vector<double> &lat = s.lat, &lon = s.lon, &data = s.data;
  double scale = 1, offset = 0;
  nc_get_att_double(ncid, v, "scale_factor", &scale);
  nc_get_att_double(ncid, v, "add_offset", &offset);
  nc_close(ncid);
  const bool up = nlat > 1 && lat[1] > lat[0];
  for (size_t k = 0; k < nlat; k++) {
    const size_t i = up ? nlat - 1 - k : k;
    for (size_t j = 0; j < nlon; j++) {
      c.lat.push_back(lat[i]);
      c.lon.push_back(lon[j]);
      c.value.push_back(data[i * nlon + j] * scale + offset);
    }
  }
  return c;
}

TEST_F(PeerTest, RegionsAgreeWithGrdcutAndSellonlatbox) {
  struct Case {
    const char *tool, *file, *var, *lat, *lon;
    double w, e, s, n;
  } cases[] = {
      {"grdcut", "gmt_pixel_g.nc", "z", "lat", "lon", 10, 30, -20, 5},
      {"grdcut", "gmt_pixel_g.nc", "z", "lat", "lon", 350, 370, 60, 70},  // across 0 of 0..360
      {"grdcut", "gmt_node_d.nc", "z", "lat", "lon", -60, -20, 10, 40},
      {"grdcut", "gmt_regional_nf.nc", "z", "y", "x", -10, 5.5, 0, 12.25},
      {"cdo", "cdo_topo.nc", "topo", "lat", "lon", -20, 30, 30, 60},
      {"cdo", "cdo_topo.nc", "topo", "lat", "lon", 170, -170, -10, 10},  // across 180
      {"cdo", "cdo_topo_i16.nc", "topo", "lat", "lon", 0, 15, -40, -30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.tool << " " << c.file << " " << c.w << "/" << c.e);
    const std::string in = F(c.file), out = F("cut.nc");
    std::remove(out.c_str());
    char box[128];
    std::string cmd;
    if (std::string(c.tool) == "grdcut") {
      std::snprintf(box, sizeof box, "-R%g/%g/%g/%g", c.w, c.e, c.s, c.n);
      cmd = "gmt grdcut " + in + " " + box + " -G" + out;
    } else {
      std::snprintf(box, sizeof box, "%g,%g,%g,%g", c.w, c.e, c.s, c.n);
      cmd = "cdo -s -f nc4 sellonlatbox," + std::string(box) + " " + in + " " + out;
    }
    ASSERT_TRUE(Shell(cmd)) << setup_error;
    const Cells theirs = CellsOf(out, c.var, c.lat, c.lon);
    const Cells ours = OurRegion(in, c.var, c.w, c.e, c.s, c.n);
    ASSERT_EQ(theirs.value.size(), ours.value.size());
    for (size_t k = 0; k < ours.value.size(); k++) {
      ASSERT_NEAR(theirs.lat[k], ours.lat[k], 1e-9) << k;
      ASSERT_NEAR(0, std::remainder(theirs.lon[k] - ours.lon[k], 360), 1e-9) << k;
      ASSERT_TRUE(Close(theirs.value[k], ours.value[k], 0))
          << k << ": " << theirs.value[k] << " vs " << ours.value[k];
    }
  }
}

}  // namespace
