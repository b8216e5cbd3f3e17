// The sampling path on irregular axes against the field's tools: Gaussian
// grids made by CDO (N80 without bounds, T63 with them) and stretched or
// refined grids written by xarray, read back by xarray's .sel(nearest) and
// .interp() and by CDO's remapbil onto the same points.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "grid_sample.h"
#include "tempdir.h"

namespace {

const char kPython[] = "/usr/bin/python3";
const std::string kScript = std::string(BRINDLEWICK_SOURCE_DIR) + "/test/grid_sample_peer.py";

bwtest::TempDir *dir = nullptr;
std::string setup_error;

bool Shell(const std::string &cmd, std::string *out = nullptr) {
  std::string log;
  const int st = bwtest::RunCommand(cmd + " 2>&1", &log);
  if (st != 0) setup_error += cmd + ": " + log + "\n";
  if (out != nullptr) *out = log;
  return st == 0;
}

std::string F(const std::string &name) { return dir->file(name); }

class IrregularPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new bwtest::TempDir;
    Shell("cdo -s -f nc4 topo,n80 " + F("cdo_n80.nc"));
    Shell("cdo -s -f nc4 topo,t63grid " + F("cdo_t63.nc"));
    Shell(std::string(kPython) + " " + kScript + " make_irregular " + dir->path());
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override { ASSERT_EQ("", setup_error); }
};

struct Grid {
  const char *file, *var;
  double value_scale;  // magnitude of the values, for the tolerance
};

const Grid kGrids[] = {
    {"cdo_n80.nc", "topo", 8000},      {"cdo_t63.nc", "topo", 8000},
    {"xr_stretched.nc", "v", 80},      {"xr_stretched_desc.nc", "v", 80},
    {"xr_refined_global.nc", "v", 80},
};

using Positions = std::vector<std::pair<double, double>>;

// The outermost centres of the handle's axes, and whether longitudes wrap.
struct Span {
  double lat0, lat1, lon0, lon1;
  bool wraps, irregular;
};

Span SpanOf(const std::string &path) {
  bw_grid *g = nullptr;
  Span s{};
  EXPECT_EQ(0, bw_grid_open(path.c_str(), nullptr, &g)) << bw_grid_last_error(nullptr);
  if (g == nullptr) return s;
  bw_grid_info i;
  bw_grid_get_info(g, &i);
  bw_grid_spacing sl;
  bw_grid_get_spacing(g, BW_AXIS_LAT, &sl);
  const double la = i.lat.first + static_cast<double>(i.lat.n - 1) * i.lat.step;
  const double lo = i.lon.first + static_cast<double>(i.lon.n - 1) * i.lon.step;
  s = {std::min(i.lat.first, la), std::max(i.lat.first, la), std::min(i.lon.first, lo),
       std::max(i.lon.first, lo), i.lon.periodic != 0,       sl.regular == 0};
  bw_grid_close(g);
  return s;
}

// Random positions between the outermost centres (xarray neither wraps nor
// holds edges; CDO extends over the poles), in the file's own longitudes;
// on a wrapping grid also across the seam, for CDO.
Positions Inside(const Span &s, bool seam, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> la(s.lat0, s.lat1);
  std::uniform_real_distribution<double> lo(s.lon0, seam && s.wraps ? s.lon0 + 360 : s.lon1);
  Positions p;
  for (int k = 0; k < 3000; k++) p.push_back({la(rng), lo(rng)});
  return p;
}

struct Answers {
  std::vector<double> value;
  std::vector<unsigned char> status;
};

Answers Ours(const std::string &path, int method, const Positions &pos) {
  bw_grid *g = nullptr;
  Answers a;
  EXPECT_EQ(0, bw_grid_open(path.c_str(), nullptr, &g)) << bw_grid_last_error(nullptr);
  if (g == nullptr) return a;
  std::vector<double> lat, lon;
  for (auto &p : pos) lat.push_back(p.first), lon.push_back(p.second);
  a.value.resize(pos.size());
  a.status.resize(pos.size());
  EXPECT_EQ(0, bw_grid_sample(g, method, pos.size(), lat.data(), lon.data(), a.value.data(),
                              a.status.data()));
  bw_grid_close(g);
  return a;
}

std::vector<double> ReadColumn(const std::string &path) {
  std::ifstream f(path);
  std::vector<double> v;
  std::string tok;
  while (f >> tok) v.push_back(tok == "nan" || tok == "NaN" ? NAN : std::stod(tok));
  return v;
}

bool Close(double a, double b, double scale) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= 1e-9 * (std::fabs(a) + scale);
}

// The centres of each axis, by stored index.
struct Centres {
  std::vector<double> lat, lon;
};

Centres CentresOf(const std::string &path) {
  Centres c;
  bw_grid *g = nullptr;
  if (bw_grid_open(path.c_str(), nullptr, &g) != 0) return c;
  bw_grid_spacing s;
  bw_grid_get_spacing(g, BW_AXIS_LAT, &s);
  c.lat.assign(s.centre, s.centre + s.n);
  bw_grid_get_spacing(g, BW_AXIS_LON, &s);
  c.lon.assign(s.centre, s.centre + s.n);
  bw_grid_close(g);
  return c;
}

// Within a millionth of a cell of half way between two centres along
// either axis: a nearest tie, which xarray breaks its own way.
bool NearTie(const Centres &c, double lat, double lon) {
  for (const std::vector<double> *axis : {&c.lat, &c.lon}) {
    const double p = axis == &c.lat ? lat : lon;
    const std::vector<double> &x = *axis;
    for (size_t k = 0; k + 1 < x.size(); k++)
      if (std::fabs(p - (x[k] + x[k + 1]) / 2) < 1e-6 * std::fabs(x[k + 1] - x[k])) return true;
  }
  return false;
}

TEST_F(IrregularPeerTest, XarraySelAndInterp) {
  for (const Grid &grid : kGrids) {
    SCOPED_TRACE(grid.file);
    const std::string path = F(grid.file);
    const Span span = SpanOf(path);
    EXPECT_TRUE(span.irregular);
    const Positions pos = Inside(span, false, 31);
    const Centres centres = CentresOf(path);
    const std::string in = F("pos.txt"), out = F("xr_out");
    {
      std::ofstream f(in);
      f.precision(17);
      for (auto &p : pos) f << p.first << " " << p.second << "\n";
    }
    std::string log;
    ASSERT_TRUE(Shell(std::string(kPython) + " " + kScript + " sample " + path + " " + grid.var +
                          " " + in + " " + out,
                      &log))
        << log;
    for (bool bilinear : {false, true}) {
      SCOPED_TRACE(bilinear ? "interp" : "sel nearest");
      const Answers ours = Ours(path, bilinear ? BW_BILINEAR : BW_NEAREST, pos);
      const std::vector<double> xr = ReadColumn(out + (bilinear ? ".linear" : ".nearest"));
      ASSERT_EQ(pos.size(), xr.size());
      size_t bad = 0, compared = 0;
      for (size_t i = 0; i < pos.size() && bad < 5; i++) {
        if (!bilinear && NearTie(centres, pos[i].first, pos[i].second)) continue;
        compared++;
        if (!Close(ours.value[i], xr[i], grid.value_scale)) {
          bad++;
          ADD_FAILURE() << pos[i].first << " " << pos[i].second << ": ours " << ours.value[i]
                        << ", xarray " << xr[i];
        }
      }
      EXPECT_GT(compared, pos.size() * 9 / 10);
    }
  }
}

TEST_F(IrregularPeerTest, CdoRemapbil) {
  for (const Grid &grid : kGrids) {
    SCOPED_TRACE(grid.file);
    const std::string path = F(grid.file);
    const Span span = SpanOf(path);
    // Across the seam of the global grids too: CDO wraps them as we do.
    const Positions pos = Inside(span, true, 32);
    const std::string desc = F("points.txt"), out = F("cdo_out.nc");
    {
      std::ofstream f(desc);
      f.precision(17);
      f << "gridtype = unstructured\ngridsize = " << pos.size() << "\nxvals =";
      for (auto &p : pos) f << " " << p.second;
      f << "\nyvals =";
      for (auto &p : pos) f << " " << p.first;
      f << "\n";
    }
    ASSERT_TRUE(Shell("cdo -s -b F64 remapbil," + desc + " " + path + " " + out)) << setup_error;
    int ncid = -1, v = -1;
    ASSERT_EQ(NC_NOERR, nc_open(out.c_str(), NC_NOWRITE, &ncid));
    ASSERT_EQ(NC_NOERR, nc_inq_varid(ncid, grid.var, &v));
    std::vector<double> cdo(pos.size());
    ASSERT_EQ(NC_NOERR, nc_get_var_double(ncid, v, cdo.data()));
    nc_close(ncid);
    const Answers ours = Ours(path, BW_BILINEAR, pos);
    size_t bad = 0;
    for (size_t i = 0; i < pos.size() && bad < 5; i++) {
      EXPECT_EQ(BW_OK, ours.status[i]);
      // CDO solves the weights iteratively: agreement to a few 1e-9.
      if (std::fabs(ours.value[i] - cdo[i]) > 1e-8 * (std::fabs(cdo[i]) + grid.value_scale)) {
        bad++;
        ADD_FAILURE() << pos[i].first << " " << pos[i].second << ": ours " << ours.value[i]
                      << ", cdo " << cdo[i];
      }
    }
  }
}

}  // namespace
