// Grid description, look-ups, interpolation and regions on real netCDF-4
// grid files. Every cell holds 1000 * row + column, so each value read tells
// which cell it came from.
#include "nc_gridutils.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "child.h"
#include "factories.h"
#include "internal.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

using bwtest::RunInChild;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const float kNaNf = std::numeric_limits<float>::quiet_NaN();
const float kInff = std::numeric_limits<float>::infinity();

using bwtest::GridLayout;
using bwtest::MakeGrid;
using bwtest::Range;
using bwtest::V;

// Global 1-degree grid described by its attributes.
GridLayout Global() {
  // Row and column counts stay at GridLayout's defaults, which the tests below expect to be 180
  // and 360. The attributes name cell centres, so the step is (89.5 + 89.5) / (180 - 1) = 1 and
  // the outer edges lie half a step further out, at -90 and 90.
  GridLayout s;
  s.lower_lat = -89.5;
  s.upper_lat = 89.5;
  s.left_lon = -179.5;
  s.right_lon = 179.5;
  return s;
}

// 50 rows and 100 columns of 0.1-degree cells from 0 to 5 north, 0 to 10 east.
GridLayout Tenth() {
  GridLayout s;
  s.rows = 50;
  s.cols = 100;
  s.lower_lat = 0.05;
  s.upper_lat = 4.95;
  s.left_lon = 0.05;
  s.right_lon = 9.95;
  return s;
}

// 10 rows from 10 to 20 degrees north, 20 columns from 30 to 50 east.
GridLayout Regional() {
  GridLayout s;
  s.rows = 10;
  s.cols = 20;
  s.lower_lat = 10.5;
  s.upper_lat = 19.5;
  s.left_lon = 30.5;
  s.right_lon = 49.5;
  return s;
}

// An initialised grid, closed and released at the end of the test.
struct Grid {
  // The pointer has one owner, and the destructor closes and frees what it points to. The case
  // tables therefore hold Grid by reference; a copy would close and free the same record a second
  // time.
  gridinfo_t *g = allocate_gridinfo();
  int rc = -1;
  Grid(const std::string &path, std::vector<const char *> names = {"sst"}) {
    // The library's name lists end with a null pointer. The vector is taken by value, so the
    // caller's list is not changed.
    names.push_back(nullptr);
    rc = init_gridinfo(path.c_str(), names.data(), g);
  }
  ~Grid() {
    // An id of -1 means that nothing was opened. A failure after the open leaves the file open
    // with its id set, so it is closed here as well, whatever rc says.
    if (g->ncid >= 0) nc_close(g->ncid);
    std::free(g);
  }
  gridinfo_t *operator->() { return g; }
};

// The one "-E- " line of a grid message at location.
void ExpectMessage(const std::string &err, int location, const std::string &text) {
  // The whole of the error output is compared, so an extra line fails the test too. The text
  // carries its own newline where one is expected, because some of the grid messages end without
  // one.
  EXPECT_EQ("-E- src/nc_gridutils.cpp:" + std::to_string(location) + ": " + text, err);
}

class GridTest : public bwtest::TempDirTest {
 protected:
  std::string Make(const std::string &name, const GridLayout &s) {
    const std::string path = tmp.file(name);
    MakeGrid(path, s);
    return path;
  }
};

// ---- handle_nc_error and allocation failures

TEST(HandleNcError, WritesItsLineAndExitsEvenForStatusZero) {
  struct Case {
    int status;
    const char *line;
  } cases[] = {{0, "-E- some/file.c:12: No error\n"},
               {NC_ENOTVAR, "-E- some/file.c:12: NetCDF: Variable not found\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    // The call ends its process, so it runs in a child whose exit status and output can be
    // examined afterwards.
    auto r = RunInChild([&] { handle_nc_error(c.status, "some/file.c", 12); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.line, r.err);
    EXPECT_EQ("", r.out);
  }
}

// The first two cases expect the same location and text, because load_varinfo obtains its record
// through the same allocation as allocate_varinfo. That allocation fails before the ids 0 and 0
// could matter.
TEST(GridAlloc, FailedAllocationsReportTheirLocationAndExit) {
  struct Case {
    int location;
    const char *text;
    void (*call)();
  } cases[] = {
      {40, "Could not allocate variable info memory.\n", [] { allocate_varinfo(); }},
      {40, "Could not allocate variable info memory.\n", [] { load_varinfo(0, 0); }},
      {114, "Could not allocate grid info memory.\n", [] { allocate_gridinfo(); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.location);
    auto r = RunInChild([&] {
      // The hook is set inside the child, so allocations in the test process itself go on working.
      bw::alloc_hook = [](size_t) { return false; };
      c.call();
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    ExpectMessage(r.err, c.location, c.text);
    EXPECT_EQ("", r.out);
  }
}

TEST(GridAlloc, AllocateGridinfoStartsEmpty) {
  gridinfo_t *g = allocate_gridinfo();
  EXPECT_STREQ("", g->file);
  EXPECT_STREQ("", g->varname);
  EXPECT_EQ(-1, g->ncid);
  EXPECT_EQ(-1, g->varid);
  std::free(g);
}

// ---- varinfo_t, find_varid

TEST_F(GridTest, LoadVarinfoDescribesTheVariable) {
  GridLayout s = Global();
  s.three_dims = true;
  s.fill = 12.5;
  int ncid = bwtest::OpenNc(Make("g.nc", s));
  int varid = -1;
  NC_OK(nc_inq_varid(ncid, "sst", &varid));
  varinfo_t *v = load_varinfo(ncid, varid);
  EXPECT_STREQ("sst", v->name);
  // Fatal on purpose: the loop below reads three entries of dimids and dimlens.
  ASSERT_EQ(3, v->ndims);
  const char *dimnames[] = {"time", "rows", "cols"};
  const size_t lens[] = {2, 180, 360};
  for (int d = 0; d < 3; d++) {
    int id = -1;
    NC_OK(nc_inq_dimid(ncid, dimnames[d], &id));
    EXPECT_EQ(id, v->dimids[d]);
    EXPECT_EQ(lens[d], v->dimlens[d]);
  }
  EXPECT_EQ(12.5, v->FillValue);
  std::free(v);
  nc_close(ncid);
}

TEST_F(GridTest, LoadVarinfoWithoutFillValueAndWithAnOverlongName) {
  // Kept open after definition: netCDF 4.9.0 does not read a name of 256
  // characters back reliably, so init_gridinfo's check of one (location 172)
  // cannot be reached from a file on disk.
  const std::string name(256, 'v');  // NC_MAX_NAME: one byte too many for the record
  int ncid = bwtest::CreateNc4(tmp.file("g.nc"));
  int dims[2], varid = -1;
  NC_OK(nc_def_dim(ncid, "rows", 3, &dims[0]));
  NC_OK(nc_def_dim(ncid, "cols", 4, &dims[1]));
  NC_OK(nc_def_var(ncid, name.c_str(), NC_FLOAT, 2, dims, &varid));
  NC_OK(nc_enddef(ncid));
  varinfo_t *v = load_varinfo(ncid, varid);
  // The record's name field has room for 255 characters and the terminator.
  EXPECT_STREQ("", v->name);  // left empty, not cut short
  ASSERT_EQ(2, v->ndims);
  EXPECT_EQ(3u, v->dimlens[0]);
  EXPECT_EQ(4u, v->dimlens[1]);
  // No fill attribute was defined on this variable, so the record falls back to -32767.
  EXPECT_EQ(-32767.0, v->FillValue);
  std::free(v);
  nc_close(ncid);
}

TEST_F(GridTest, FindVaridTakesTheFirstNameFoundInListOrder) {
  GridLayout s = Regional();
  s.lat_name = "lat";
  s.lat_values = Range(10.5, 1, 10);
  int ncid = bwtest::OpenNc(Make("g.nc", s));
  int sst = -1, lat = -1;
  NC_OK(nc_inq_varid(ncid, "sst", &sst));
  NC_OK(nc_inq_varid(ncid, "lat", &lat));
  // The first case shows that list order decides: "chl" is absent, so "lat" is taken although
  // "sst" exists too. The value 77 stands for an output that was not written, which is what a
  // failed look-up must leave behind.
  struct Case {
    std::vector<const char *> names;
    int status, varid;
  } cases[] = {
      {{"chl", "lat", "sst"}, 0, lat},
      {{"sst", "lat"}, 0, sst},
      {{"chl", "sal"}, NC_ENOTVAR, 77},
      {{}, NC_ENOTVAR, 77},  // nothing to look up is no variable found
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.names.size());
    c.names.push_back(nullptr);
    int varid = 77;
    EXPECT_EQ(c.status, find_varid(ncid, c.names.data(), &varid));
    EXPECT_EQ(c.varid, varid);
  }
  int varid = 77;
  // A null list is treated like an empty one.
  EXPECT_EQ(NC_ENOTVAR, find_varid(ncid, nullptr, &varid));
  nc_close(ncid);
}

// ---- init_gridinfo: geometry

TEST_F(GridTest, InitGridinfoComputesTheGeometry) {
  // With node offset 1 the distance between the first and last centre is divided by the number of
  // cells, not by one less. For latitude that is 179 / 180 = 0.99444, so the grid starts at -89.5
  // - 0.49722 = -89.99722.
  const double no1 = 179.0 / 180.0, no1_lon = 359.0 / 360.0;
  struct Case {
    const char *name;
    GridLayout shape;
    int nodeOffset;
    // startLat and deltaLat follow the storage order of the rows and may run downwards, while lat0
    // and lat1 are the valid range in ascending order. The longitude fields follow the same
    // pattern, and extra is the expected result of has_extra_column.
    double startLat, deltaLat, lat0, lat1;
    int globalLat;
    double startLon, deltaLon, lon0, lon1;
    int globalLon, extra;
  };
  std::vector<Case> cases;
  cases.push_back({"attributes", Global(), 0, -90, 1, -90, 90, 1, -180, 1, -180, 180, 1, 0});
  {
    // The range ends at 89.99722 and not at 90, so neither axis counts as global here.
    GridLayout s = Global();
    s.node_offset = 1;
    cases.push_back({"attributes, node offset 1", s, 1, -89.5 - no1 / 2, no1, -89.5 - no1 / 2,
                     89.5 + no1 / 2, 0, -179.5 - no1_lon / 2, no1_lon, -179.5 - no1_lon / 2,
                     179.5 + no1_lon / 2, 0, 0});
  }
  {
    // Swapping the two attributes gives a start of 90 and a step of -1, yet the valid range is
    // still -90 to 90.
    GridLayout s = Global();
    s.lower_lat = 89.5;
    s.upper_lat = -89.5;
    cases.push_back({"rows north to south", s, 0, 90, -1, -90, 90, 1, -180, 1, -180, 180, 1, 0});
  }
  {
    // The right centre is smaller than the left one, so a full turn is added before the step is
    // computed: (-170.5 + 360 - 170.5) / 19 = 1. The valid range then runs past 180, to 190.
    GridLayout s = Regional();
    s.cols = 20;
    s.left_lon = 170.5;
    s.right_lon = -170.5;
    cases.push_back({"across 180", s, 0, 10, 1, 10, 20, 0, 170, 1, 170, 190, 0, 0});
  }
  {
    GridLayout s;  // coordinate variables; node_offset does not change their step
    s.node_offset = 1;
    s.lat_name = "lat";
    s.lat_values = Range(-89.5, 1, 180);
    s.lon_name = "lon";
    s.lon_values = Range(-179.5, 1, 360);
    cases.push_back({"lat/lon variables", s, 1, -90, 1, -90, 90, 1, -180, 1, -180, 180, 1, 0});
  }
  {
    // The additional "lat" variable must lose to "y". The columns start at 0.25 with a step of
    // 0.5, which puts the outer edges at 0 and 10.
    GridLayout s;  // "y" and "x" come first in the name lists
    s.rows = 10;
    s.cols = 20;
    s.lat_name = "y";
    s.lat_values = Range(0.5, 1, 10);
    s.lat_extra_name = "lat";
    s.lon_name = "x";
    s.lon_values = Range(0.25, 0.5, 20);
    cases.push_back({"y and x", s, 0, 0, 1, 0, 10, 0, 0, 0.5, 0, 10, 0, 0});
  }
  {
    // One attribute of the pair is not enough, and the remaining lower_lat of 10.5 is ignored: the
    // start is -4.5 - 0.5 = -5.
    GridLayout s = Regional();  // lower_lat alone: latitudes from the variable
    s.upper_lat.reset();
    s.lat_name = "latitude";
    s.lat_values = Range(-4.5, 1, 10);
    cases.push_back({"mixed sources", s, 0, -5, 1, -5, 5, 0, 30, 1, 30, 50, 0, 0});
  }
  {
    GridLayout s = Global();  // longitudes 0 to 360 from a variable
    s.left_lon.reset();
    s.right_lon.reset();
    s.lon_name = "Longitude";
    s.lon_values = Range(0.5, 1, 360);
    cases.push_back({"0 to 360", s, 0, -90, 1, -90, 90, 1, 0, 1, 0, 360, 1, 0});
  }
  {
    // The step is 360 / 360 = 1 and the edges are -180.5 and 180.5. The range of 361 degrees still
    // counts as global, and has_extra_column reports the surplus column.
    GridLayout s = Global();  // 361 columns, the last repeating the first
    s.cols = 361;
    s.left_lon = -180;
    s.right_lon = 180;
    cases.push_back({"repeated column", s, 0, -90, 1, -90, 90, 1, -180.5, 1, -180.5, 180.5, 1, 1});
  }
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make("g" + std::to_string(n++) + ".nc", c.shape);
    Grid g(path);
    // Fatal, because the geometry fields compared below are meaningful after a successful set-up.
    ASSERT_EQ(0, g.rc);
    EXPECT_EQ(path, g->file);
    EXPECT_GE(g->ncid, 0);
    EXPECT_STREQ("sst", g->varname);
    EXPECT_EQ(-999.0, g->FillValue);
    EXPECT_EQ(c.nodeOffset, g->nodeOffset);
    EXPECT_EQ(c.shape.rows, g->numLat);
    EXPECT_DOUBLE_EQ(c.startLat, g->startLat);
    EXPECT_DOUBLE_EQ(c.deltaLat, g->deltaLat);
    EXPECT_DOUBLE_EQ(c.lat0, g->validLat[0]);
    EXPECT_DOUBLE_EQ(c.lat1, g->validLat[1]);
    EXPECT_EQ(c.globalLat, g->globalLat);
    EXPECT_EQ(c.shape.cols, g->numLon);
    EXPECT_DOUBLE_EQ(c.startLon, g->startLon);
    EXPECT_DOUBLE_EQ(c.deltaLon, g->deltaLon);
    EXPECT_DOUBLE_EQ(c.lon0, g->validLon[0]);
    EXPECT_DOUBLE_EQ(c.lon1, g->validLon[1]);
    EXPECT_EQ(c.globalLon, g->globalLon);
    EXPECT_EQ(c.extra, has_extra_column(g.g));
  }
}

TEST_F(GridTest, InitGridinfoSetsTheChunkCacheAndReadsAnyVariableType) {
  GridLayout s = Regional();
  s.type = NC_INT;
  s.fill.reset();
  // "chl" is not in the file, so the second name is the one used.
  Grid g(Make("g.nc", s), {"chl", "sst"});
  ASSERT_EQ(0, g.rc);
  EXPECT_EQ(-32767.0, g->FillValue);
  size_t size = 0, slots = 0;
  float preemption = 0;
  // This reads netCDF's default cache settings for the whole process, not those of the file opened
  // above. They show what init_gridinfo set.
  NC_OK(nc_get_chunk_cache(&size, &slots, &preemption));
  EXPECT_EQ(240000000u, size);
  EXPECT_EQ(1001u, slots);
  EXPECT_EQ(0.75f, preemption);
  double v = 0;
  // Row 15.5 - 10 = 5.5 and column 40.5 - 30 = 10.5 are cut to 5 and 10. The stored integer 5010
  // comes back as a double.
  EXPECT_EQ(0, get_bylatlon(g.g, 15.5, 40.5, &v));
  EXPECT_EQ(V(5, 10), v);
}

TEST_F(GridTest, InitGridinfoFailuresWithoutMessage) {
  GridLayout three = Global();
  three.three_dims = true;
  // Without lower_lat the latitudes have to come from the variable, and netCDF refuses to convert
  // text to numbers with NC_ECHAR.
  GridLayout text_lat = Global();  // a latitude variable whose values are text
  text_lat.lower_lat.reset();
  text_lat.define = [](int ncid, int) {
    int dim = -1, varid = -1;
    NC_OK(nc_inq_dimid(ncid, "rows", &dim));
    NC_OK(nc_def_var(ncid, "lat", NC_CHAR, 1, &dim, &varid));
  };
  const std::string missing = tmp.file("missing.nc");
  const std::string plain = Make("plain.nc", Global());
  const std::string cube = Make("cube.nc", three);
  struct Case {
    const char *name;
    std::string path;
    std::vector<const char *> names;
    int rc;
    // Tells whether the file is still open after the failure. Once the open has succeeded, a later
    // error leaves ncid and the file name set, and closing is up to the caller.
    bool open;
  } cases[] = {
      {"no such file", missing, {"sst"}, ENOENT, false},
      {"no candidate", plain, {"chl", "sal"}, NC_ENOTVAR, true},
      {"empty list", plain, {}, NC_ENOTVAR, true},
      {"three dimensions", cube, {"sst"}, 1, true},
      {"unreadable latitudes", Make("text.nc", text_lat), {"sst"}, NC_ECHAR, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunInChild([&] {
      Grid g(c.path, c.names);
      std::printf("%d %s", g->ncid >= 0 ? 1 : 0, g->file);
      // _Exit does not flush the standard streams, so without this line the text printed above
      // could be lost. It runs no destructor for g either.
      std::fflush(nullptr);
      std::_Exit(g.rc);
    });
    // For example NC_ENOTVAR is -49, which a parent process sees as 207.
    EXPECT_EQ(c.rc & 0xff, r.status);  // exit statuses keep the low byte
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.open ? "1 " + c.path : "0 ", r.out);
  }
}

TEST_F(GridTest, InitGridinfoFailuresWithMessage) {
  // A lower_lat without its partner and no latitude variable: neither source is complete.
  GridLayout no_lat = Global();
  no_lat.upper_lat.reset();
  // The variable holds 181 values for 180 rows, and the message must name the variable that was
  // tried.
  GridLayout long_lat = Global();
  long_lat.lower_lat.reset();
  long_lat.lat_name = "lat";
  long_lat.lat_values = Range(-90, 1, 181);
  GridLayout two_lats = Global();  // two values in "lower_lat": not a usable attribute
  two_lats.lower_lat.reset();
  two_lats.define = [](int ncid, int) {
    const double v[2] = {-89.5, 0};
    NC_OK(nc_put_att_double(ncid, NC_GLOBAL, "lower_lat", NC_DOUBLE, 2, v));
  };
  GridLayout no_lon = Global();
  no_lon.left_lon.reset();
  // Here 359 values meet 360 columns. With right_lon gone, the remaining left_lon does not stop
  // the look-up of the variable "x".
  GridLayout wrong_lon = Global();
  wrong_lon.right_lon.reset();
  wrong_lon.lon_name = "x";
  wrong_lon.lon_values = Range(0, 1, 359);

  // Whole paths of 255 and 256 characters.
  const std::string dir = tmp.file("");
  // The file name is padded so that directory, padding and the three characters of ".nc" add up to
  // the wanted length. With a directory part of 20 characters, 232 letters are needed to reach
  // 255.
  const std::string fits = dir + std::string(255 - dir.size() - 3, 'f') + ".nc";
  const std::string too_long = dir + std::string(256 - dir.size() - 3, 'f') + ".nc";
  MakeGrid(fits, Regional());
  MakeGrid(too_long, Regional());
  ASSERT_EQ(255u, fits.size());

  struct Case {
    const char *name;
    std::string path;
    std::vector<const char *> names;
    int location;
    std::string text;
  } cases[] = {
      {"no latitude",
       Make("a.nc", no_lat),
       {"sst"},
       190,
       "No latitude attributes or variables found in " + tmp.file("a.nc") + "."},
      {"latitude array",
       Make("b.nc", long_lat),
       {"sst"},
       198,
       "Latitude array lat has wrong dimensions."},
      {"no longitude",
       Make("c.nc", no_lon),
       {"sst"},
       235,
       "No longitude attributes or variables found in " + tmp.file("c.nc") + "."},
      {"longitude array",
       Make("d.nc", wrong_lon),
       {"sst"},
       243,
       "Longitude array x has wrong dimensions."},
      {"file name",
       too_long,
       {"sst"},
       131,
       "File name " + too_long + " is longer than 255 characters.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunInChild([&] {
      Grid g(c.path, c.names);
      std::_Exit(g.rc);
    });
    EXPECT_EQ(1, r.status);
    ExpectMessage(r.err, c.location, c.text);
    EXPECT_EQ("", r.out);
  }
  // The longest accepted path must work and be stored whole, which fixes the limit from both
  // sides.
  Grid g(fits);
  EXPECT_EQ(0, g.rc);
  EXPECT_EQ(fits, g->file);
}

TEST_F(GridTest, PrintGridinfoMatchesGoldenText) {
  GridLayout s = Global();
  // A node offset, rows from north to south and a fill value with a fraction give the printed
  // fields values that differ from the plain global grid.
  s.node_offset = 1;
  s.lower_lat = 89.5;
  s.upper_lat = -89.5;
  s.fill = -999.25;
  const std::string path = Make("print.nc", s);
  Grid g(path);
  ASSERT_EQ(0, g.rc);
  auto r = RunInChild([&] { print_gridinfo(*g.g); });
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  // The path and the id change from run to run.
  std::string out = r.out;
  const std::string file_line = "file\t= " + path + "\n";
  const std::string ncid_line = "ncid\t= " + std::to_string(g->ncid) + "\n";
  // Both positions are asserted before they are used: replacing at npos would throw, and replacing
  // at a wrong offset would damage the text compared with the golden file.
  ASSERT_EQ(0u, out.find(file_line));
  out.replace(0, file_line.size(), "file\t= @FILE@\n");
  ASSERT_NE(std::string::npos, out.find(ncid_line));
  out.replace(out.find(ncid_line), ncid_line.size(), "ncid\t= @NCID@\n");
  bwtest::ExpectGolden("grid_print_ref.txt", out);
}

// ---- Folding and indices

TEST(FixLatlon, FoldsInSinglePrecision) {
  // The southern fold comes first and the northern one follows on its result, so the two sides
  // differ. -300 becomes -180 + 300 = 120 and then 180 - 120 = 60, whereas 300 becomes -120 and
  // stays there with status 0. That is why both infinite latitudes end at minus infinity. A NaN in
  // either value or an infinite longitude returns 1 and changes nothing. Longitudes of exactly 180
  // and -180 are kept as they are.
  struct Case {
    float lat, lon;
    int rc;
    float lat_out, lon_out;
  } cases[] = {
      {100, 0, 0, 80, 0},
      {-95, 0, 0, -85, 0},
      {300, 0, 0, -120, 0},
      {-300, 0, 0, 60, 0},
      {90, 180, 0, 90, 180},
      {-90, -180, 0, -90, -180},
      {0, 190, 0, 0, -170},
      {0, 540, 0, 0, 180},
      {0, -540, 0, 0, -180},
      {0, 360, 0, 0, 0},
      {0, -190.3f, 0, 0, -190.3f + 360.0f},
      {100.3f, 1000.7f, 0, 180.0f - 100.3f, 1000.7f - 1080.0f},
      {-kInff, 0, 0, -kInff, 0},
      {kInff, 0, 0, -kInff, 0},
      {kNaNf, 10, 1, kNaNf, 10},
      {10, kNaNf, 1, 10, kNaNf},
      {10, kInff, 1, 10, kInff},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon);
    float lat = c.lat, lon = c.lon;
    EXPECT_EQ(c.rc, fix_latlon(&lat, &lon));
    // NaN compares unequal to itself, so it needs a test of its own.
    if (std::isnan(c.lat_out))
      EXPECT_TRUE(std::isnan(lat));
    else
      EXPECT_EQ(c.lat_out, lat);
    if (std::isnan(c.lon_out))
      EXPECT_TRUE(std::isnan(lon));
    else
      EXPECT_EQ(c.lon_out, lon);
  }
}

TEST(FixLatlon, HugeLongitudesFoldByWholeTurns) {
  // At these magnitudes neighbouring floats can lie further apart than one turn, so taking off 360
  // again and again might not change the value at all.
  for (float lon : {1.0e10f, -3.0e38f, 123456792.0f, 16777216.0f}) {
    SCOPED_TRACE(lon);
    float lat = 0, out = lon;
    ASSERT_EQ(0, fix_latlon(&lat, &out));
    EXPECT_LE(-180.0f, out);
    EXPECT_GE(180.0f, out);
    // The two remainders may differ by a turn but by nothing else. For 123456792 the remainder is
    // 192 and the folded value is -168, so 192 + 168 + 720 = 1080, a multiple of 360. Adding 720
    // keeps the argument of the second fmod positive.
    const double r = std::fmod(static_cast<double>(lon), 360.0);
    EXPECT_EQ(0.0, std::fmod(r - out + 720.0, 360.0));
  }
}

TEST_F(GridTest, IndicesOfPositions) {
  GridLayout ns = Global();
  ns.lower_lat = 89.5;
  ns.upper_lat = -89.5;
  GridLayout offset = Global();
  offset.node_offset = 1;
  GridLayout east = Global();
  east.left_lon.reset();
  east.right_lon.reset();
  east.lon_name = "lon";
  east.lon_values = Range(0.5, 1, 360);
  Grid global(Make("global.nc", Global()));
  Grid regional(Make("regional.nc", Regional()));
  Grid north_south(Make("ns.nc", ns));
  Grid node1(Make("offset.nc", offset));
  Grid from0(Make("east.nc", east));
  // The index is the distance from the start divided by the step, cut to a whole number, after
  // folding. Latitude 100 folds to 80 and gives row 170. A position on the far edge would give one
  // too many, as 90 gives 180, and is pulled back to 179. With node offset 1 this covers more than
  // the edge: 89.9 gives 180.9. On the 0-to-360 grid, 200 folds to -160 and falls outside, though
  // the grid has a cell there.
  struct Case {
    const char *name;
    Grid &g;
    float lat, lon;
    int rc;
    size_t row, col;
  } cases[] = {
      {"centre", global, 0.5, 0.5, 0, 90, 180},
      {"lowest corner", global, -90, -180, 0, 0, 0},
      {"highest corner", global, 90, 180, 0, 179, 359},
      {"near the pole", global, 89.9f, 179.9f, 0, 179, 359},
      {"lat folds", global, 100, 10, 0, 170, 190},
      {"lat folds south", global, -95, 0, 0, 5, 180},
      {"lat folds out", global, 300, 0, 1, 0, 0},
      {"lon folds", global, 0, 190, 0, 90, 10},
      {"lon 540 folds to the edge", global, 0, 540, 0, 90, 359},
      {"lon -540", global, 0, -540, 0, 90, 0},
      {"NaN lat", global, kNaNf, 0, 1, 0, 0},
      {"NaN lon", global, 0, kNaNf, 1, 0, 0},
      {"infinite lon", global, 0, kInff, 1, 0, 0},
      {"regional inside", regional, 15.5, 40.5, 0, 5, 10},
      {"regional far corner", regional, 20, 50, 0, 9, 19},
      {"regional near corner", regional, 10, 30, 0, 0, 0},
      {"west of it", regional, 15, 29.99f, 1, 0, 0},
      {"east of it", regional, 15, 50.001f, 1, 0, 0},
      {"south of it", regional, 9.999f, 40, 1, 0, 0},
      {"north of it", regional, 20.001f, 40, 1, 0, 0},
      {"rows north to south", north_south, 89.5, 0.5, 0, 0, 180},
      {"north edge", north_south, 90, 0.5, 0, 0, 180},
      {"south edge pulled back", north_south, -90, 0.5, 0, 179, 180},
      {"node offset, last half step", node1, 89.9f, 179.9f, 0, 179, 359},
      {"0 to 360", from0, 0, 100, 0, 90, 100},
      {"0 to 360, 180", from0, 0, 180, 0, 90, 180},
      {"0 to 360, 200 folds out", from0, 0, 200, 1, 0, 0},
      {"0 to 360, 360 folds to 0", from0, 0, 360, 0, 90, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, c.g.rc);
    // The three look-ups must agree on success or failure but differ in what they leave behind:
    // latlon_index does not touch its output, while latlon_findex and get_bylatlon write -999.
    size_t idx[2] = {7, 7};
    ASSERT_EQ(c.rc, latlon_index(c.g.g, c.lat, c.lon, idx));
    if (c.rc == 0) {
      EXPECT_EQ(c.row, idx[0]);
      EXPECT_EQ(c.col, idx[1]);
    } else {
      EXPECT_EQ(7u, idx[0]);
      EXPECT_EQ(7u, idx[1]);
    }
    double f[2] = {1, 1};
    EXPECT_EQ(c.rc, latlon_findex(c.g.g, c.lat, c.lon, f));
    if (c.rc != 0) {
      EXPECT_EQ(-999.0, f[0]);
      EXPECT_EQ(-999.0, f[1]);
    }
    double v = 0.5;
    EXPECT_EQ(c.rc, get_bylatlon(c.g.g, c.lat, c.lon, &v));
    // The value read back identifies the cell: row 90 and column 180 hold 90180.
    EXPECT_EQ(c.rc == 0 ? V(c.row, c.col) : -999.0, v);
  }
}

TEST_F(GridTest, FractionalIndicesAreUnfolded) {
  Grid g(Make("g.nc", Global()));
  // Folding still applies, so latitude 100 becomes 80 and gives 170. On the far edge the result is
  // 180, one past the last row number, so it must not be used directly as an index. The last case
  // shows that the float is widened first and the subtraction is done in double precision.
  struct Case {
    float lat, lon;
    double fr, fc;
  } cases[] = {
      {0.5, 0.5, 90.5, 180.5},
      {90, 180, 180, 360},  // no edge correction here
      {-90, -180, 0, 0},
      {100, 190, 170, 10},
      {0.3f, -0.7f, 90.0 + static_cast<double>(0.3f), 180.0 - static_cast<double>(0.7f)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon);
    double f[2];
    ASSERT_EQ(0, latlon_findex(g.g, c.lat, c.lon, f));
    EXPECT_EQ(c.fr, f[0]);
    EXPECT_EQ(c.fc, f[1]);
  }
}

// ---- get_bylatlon

TEST_F(GridTest, GetBylatlonFillAndNaNCells) {
  GridLayout s = Global();
  // The entries are row, column and value. The centre of row 10 is -90 + 10.5 = -79.5 and that of
  // column 20 is -180 + 20.5 = -159.5, which are the positions read below.
  s.cells = {{10, 20, -999.0}, {11, 21, kNaN}};
  Grid g(Make("g.nc", s));
  double v = 0;
  EXPECT_EQ(0, get_bylatlon(g.g, 0.5, 0.5, &v));
  EXPECT_EQ(V(90, 180), v);
  EXPECT_EQ(1, get_bylatlon(g.g, -79.5, -159.5, &v));  // stored fill value
  EXPECT_EQ(-999.0, v);
  EXPECT_EQ(0, get_bylatlon(g.g, -78.5, -158.5, &v));  // NaN is never the fill value
  EXPECT_TRUE(std::isnan(v));
  // Without a grid there is no fill value to hand out, so the output keeps what it held.
  v = 3;
  EXPECT_EQ(1, get_bylatlon(nullptr, 0, 0, &v));
  EXPECT_EQ(3, v);
}

TEST_F(GridTest, FailedReadsEndTheProcess) {
  const std::string path = Make("g.nc", Global());
  // The two area cases reach different reads. From -10 to 10 is one block, while west 170 and east
  // -170 cross the seam and fail at the first of two pieces.
  struct Case {
    int location;
    void (*call)(gridinfo_t *);
  } cases[] = {
      {379,
       [](gridinfo_t *g) {
         double v;
         get_bylatlon(g, 0, 0, &v);
       }},
      {554,
       [](gridinfo_t *g) {
         double v;
         interp_gridvar(g, 0, 0, &v);
       }},
      {457,
       [](gridinfo_t *g) {
         grid_area_t a;
         get_grid_area(g, 10, -10, 10, -10, &a);
       }},
      {473,
       [](gridinfo_t *g) {
         grid_area_t a;
         get_grid_area(g, 10, -10, -170, 170, &a);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.location);
    Grid g(path);
    ASSERT_EQ(0, g.rc);
    // The geometry in the record remains valid, so the position is found and the failure comes
    // from the read itself, as NC_EBADID.
    NC_OK(nc_close(g->ncid));
    auto r = RunInChild([&] { c.call(g.g); });
    // Keeps the destructor from closing the id a second time.
    g->ncid = -1;
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    ExpectMessage(r.err, c.location, std::string(nc_strerror(NC_EBADID)) + "\n");
    EXPECT_EQ("", r.out);
  }
}

// ---- interp_gridvar

TEST_F(GridTest, InterpolationBlendsTowardsTheNextRowAndColumn) {
  GridLayout offset = Regional();
  offset.node_offset = 1;  // rows 10.05 + 0.9k, half a step more range
  Grid global(Make("global.nc", Global()));
  Grid regional(Make("regional.nc", Regional()));
  Grid node1(Make("offset.nc", offset));
  // The columns of this grid are 0.95 wide and start at 30.5 - 0.475 = 30.025, so longitude 35 has
  // the fractional index 4.975 / 0.95 = 5.2368. Blending column 5 with column 6 gives just that
  // number.
  const double fc35 = (35.0 - (30.5 - 0.95 / 2)) / 0.95;
  // The weights are the fractions of the unrounded index, counted from the cell's outer edge and
  // not from its centre. At 0.25, 0.75 they are 0.25 and 0.75, which adds 250 + 0.75. If the
  // neighbour one step up and along lies outside the grid, the cell's own value is returned
  // unblended on both axes. In the node offset case the neighbour at 19.4 is still inside and is
  // pulled back to row 9, so the row contributes no blend while the column does.
  struct Case {
    const char *name;
    Grid &g;
    float lat, lon;
    int rc;
    double value;
  } cases[] = {
      {"at a row and column: halfway", global, 0.5, 0.5, 0, V(90, 180) + 500.5},
      {"weights from the outer edge", global, 0.25, 0.75, 0, V(90, 180) + 250.75},
      {"on a cell's edge: the cell alone", global, 0, 0, 0, V(90, 180)},
      {"easternmost column wraps to column 0", global, 0.5, 179.5, 0, V(90, 0) + 500 + 0.5 * 359},
      {"neighbour latitude folds at the pole", global, 89.5, 0.5, 0, V(179, 180) + 0.5},
      {"outside", global, 0, kNaNf, 1, -999.0},
      {"regional interior", regional, 15.5, 35.5, 0, V(5, 5) + 500.5},
      {"regional last column", regional, 15.5, 49.5, 0, V(5, 19)},
      {"regional last row", regional, 19.5, 35.5, 0, V(9, 5)},
      {"regional far corner", regional, 20, 50, 0, V(9, 19)},
      {"regional outside", regional, 15, 29, 1, -999.0},
      {"only the row falls back", node1, 18.5, 35, 0, V(9, 0) + fc35},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, c.g.rc);
    double v = 0;
    ASSERT_EQ(c.rc, interp_gridvar(c.g.g, c.lat, c.lon, &v));
    EXPECT_NEAR(c.value, v, 1e-9);
  }
}

// The neighbour position is rounded to single precision before its look-up:
// 0.7f + 0.1 rounds up to 0.8f, which lies in column 8, one further than the
// unrounded sum.
TEST_F(GridTest, InterpolationNeighbourIsRoundedToSinglePrecision) {
  Grid g(Make("tenth.nc", Tenth()));
  ASSERT_EQ(0, g.rc);
  size_t idx[2];
  // 0.7f is slightly below 0.7, so the position belongs to column 6 with a weight of almost 1.
  ASSERT_EQ(0, latlon_index(g.g, 1.25f, 0.7f, idx));
  EXPECT_EQ(6u, idx[1]);
  ASSERT_EQ(0, latlon_index(g.g, 1.35f, static_cast<float>(0.7f + g->deltaLon), idx));
  EXPECT_EQ(8u, idx[1]);
  double f[2];
  ASSERT_EQ(0, latlon_findex(g.g, 1.25f, 0.7f, f));
  const double r = f[0] - 12, c = f[1] - 6;
  double v = 0;
  ASSERT_EQ(0, interp_gridvar(g.g, 1.25f, 0.7f, &v));
  // The blend runs from column 6 to column 8, hence twice the weight. The result is close to
  // 12508, where column 7 as neighbour would give about 12507.
  EXPECT_NEAR(1000 * (12 + r) + 6 + 2 * c, v, 1e-6);
}

// ---- get_grid_area

void ExpectCells(const grid_area_t &a, size_t first_row, const std::vector<size_t> &cols) {
  // Must hold before the loop, which indexes cols by the region's columns. Rows are contiguous and
  // need just their first number, but columns may jump at the seam and are listed. The data is
  // stored row by row, numLon values to a row.
  ASSERT_EQ(cols.size(), a.numLon);
  for (size_t r = 0; r < a.numLat; r++)
    for (size_t c = 0; c < a.numLon; c++)
      ASSERT_EQ(V(first_row + r, cols[c]), a.data[r * a.numLon + c]) << r << "," << c;
}

// Both ends are included, so 170 to 190 makes 21 columns.
std::vector<size_t> Cols(size_t first, size_t last) {
  std::vector<size_t> v;
  for (size_t c = first; c <= last; c++) v.push_back(c);
  return v;
}

std::vector<size_t> Join(std::vector<size_t> a, const std::vector<size_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(GridTest, RegionsReadEveryCellTheyTouch) {
  GridLayout ns = Global();
  ns.lower_lat = 89.5;
  ns.upper_lat = -89.5;
  GridLayout repeated = Global();
  repeated.cols = 361;
  repeated.left_lon = -180;
  repeated.right_lon = 180;
  GridLayout from0 = Global();  // stored as integers, read as doubles
  from0.type = NC_INT;
  from0.left_lon = 0.5;
  from0.right_lon = 359.5;
  GridLayout single = Global();  // float storage: seam pieces widen in the join
  single.type = NC_FLOAT;
  Grid global(Make("global.nc", Global()));
  Grid global_float(Make("global_float.nc", single));
  Grid north_south(Make("ns.nc", ns));
  Grid rep(Make("rep.nc", repeated));
  Grid east(Make("east.nc", from0));
  // The corners are given as two latitudes, then east, then west. A west value beyond the east one
  // means that the region crosses the seam: 170 to -170 takes columns 350 to 359 and then 0 to 10,
  // and endLon goes on counting to 170 + 21 = 191. Latitudes beyond the poles are limited here and
  // not folded, so -95 gives row 0, where latlon_index gives row 5. For rows stored from north to
  // south, startLat is the northern edge and endLat the southern one.
  struct Case {
    const char *name;
    Grid &g;
    float lat1, lat2, east, west;
    size_t first_row, rows;
    std::vector<size_t> cols;
    double startLat, endLat, startLon, endLon;
  } cases[] = {
      {"box", global, 30, -30, 10, -10, 60, 61, Cols(170, 190), -30, 31, -10, 11},
      {"box, float storage", global_float, 30, -30, 10, -10, 60, 61, Cols(170, 190), -30, 31, -10,
       11},
      {"box, latitudes swapped", global, -30, 30, 10, -10, 60, 61, Cols(170, 190), -30, 31, -10,
       11},
      // Below a magnitude of 4 the epsilon reaches into the next cell out.
      {"epsilon corners", global, 1, -1, 1, -1, 88, 4, Cols(178, 181), -2, 2, -2, 2},
      {"pulled to the poles", global, -89.5, 89.5, 0.5, -0.5, 0, 180, Cols(179, 180), -90, 90, -1,
       1},
      {"beyond the poles", global, -95, 95, 0.5, -0.5, 0, 180, Cols(179, 180), -90, 90, -1, 1},
      {"across the seam", global, 1.5, -1.5, -170, 170, 88, 4, Join(Cols(350, 359), Cols(0, 10)),
       -2, 2, 170, 191},
      {"across the seam, float storage", global_float, 1.5, -1.5, -170, 170, 88, 4,
       Join(Cols(350, 359), Cols(0, 10)), -2, 2, 170, 191},
      {"all longitudes", global, 1.5, -1.5, 180, -180, 88, 4, Cols(0, 359), -2, 2, -180, 180},
      {"one column", global, 1.5, -1.5, 10.7f, 10.2f, 88, 4, Cols(190, 190), -2, 2, 10, 11},
      // West just east of east in one cell: once round the grid, no column twice.
      {"round the grid from one column", global, 1.5, -1.5, 10.2f, 10.7f, 88, 4,
       Join(Cols(190, 359), Cols(0, 189)), -2, 2, 10, 370},
      {"round the grid from column 0", global, 1.5, -1.5, -179.8f, -179.3f, 88, 4, Cols(0, 359), -2,
       2, -180, 180},
      {"round a grid with a repeated column", rep, 1.5, -1.5, 10.2f, 10.7f, 88, 4,
       Join(Cols(191, 359), Cols(0, 190)), -2, 2, 10.5, 370.5},
      {"rows north to south", north_south, 30, -30, 10, -10, 60, 61, Cols(170, 190), 30, -31, -10,
       11},
      {"repeated column left out", rep, 1.5, -1.5, 180, -180, 88, 4, Cols(0, 359), -2, 2, -180.5,
       179.5},
      {"seam of a repeated column", rep, 1.5, -1.5, -179, 179, 88, 4,
       Join(Cols(359, 359), Cols(0, 1)), -2, 2, 178.5, 181.5},
      {"0 to 360", east, 1.5, -1.5, 20, 10, 88, 4, Cols(10, 20), -2, 2, 10, 21},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, c.g.rc);
    grid_area_t a;
    ASSERT_EQ(0, get_grid_area(c.g.g, c.lat1, c.lat2, c.east, c.west, &a));
    // The area refers to the caller's grid record, so that record has to outlive it.
    EXPECT_EQ(c.g.g, a.grid);
    EXPECT_EQ(c.rows, a.numLat);
    EXPECT_EQ(c.startLat, a.startLat);
    EXPECT_EQ(c.endLat, a.endLat);
    EXPECT_EQ(c.startLon, a.startLon);
    EXPECT_EQ(c.endLon, a.endLon);
    ExpectCells(a, c.first_row, c.cols);
    // The caller owns the data block and frees it; the record itself lives on the stack.
    std::free(a.data);
  }
}

TEST_F(GridTest, RegionOutsideTheGridLeavesTheRecordAlone) {
  Grid regional(Make("regional.nc", Regional()));
  Grid from0(Make("east.nc", []() {
    GridLayout s = Global();
    s.left_lon = 0.5;
    s.right_lon = 359.5;
    return s;
  }()));
  // Longitudes are folded before they are compared with the range, so east 200 becomes -160 and
  // misses the 0-to-360 grid.
  struct Case {
    const char *name;
    Grid &g;
    float lat1, lat2, east, west;
  } cases[] = {
      {"west outside", regional, 12, 18, 40, 29},
      {"east outside", regional, 12, 18, 51, 40},
      {"NaN latitude", regional, kNaNf, 18, 40, 35},
      {"NaN second latitude", regional, 12, kNaNf, 40, 35},
      {"NaN longitude", regional, 12, 18, kNaNf, 35},
      {"beyond 180 on a 0-to-360 grid", from0, 1, -1, 200, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    grid_area_t a;
    // A fixed byte pattern makes a partial write visible, which an uninitialised record would not.
    std::memset(&a, 0x5a, sizeof a);
    grid_area_t before = a;
    EXPECT_EQ(1, get_grid_area(c.g.g, c.lat1, c.lat2, c.east, c.west, &a));
    EXPECT_EQ(0, std::memcmp(&before, &a, sizeof a));
  }
}

// Edges are rounded to single precision: on a 0.1-degree grid they are the
// floats nearest the tenths, not the doubles.
TEST_F(GridTest, RegionEdgesAreRoundedToSinglePrecision) {
  Grid g(Make("tenth.nc", Tenth()));
  ASSERT_EQ(0, g.rc);
  grid_area_t a;
  // Latitudes 1.23 to 2.37 touch rows 12 to 23, and longitudes 0.71 to 0.93 touch columns 7 to 9.
  ASSERT_EQ(0, get_grid_area(g.g, 1.23f, 2.37f, 0.93f, 0.71f, &a));
  EXPECT_EQ(12u, a.numLat);
  EXPECT_EQ(3u, a.numLon);
  EXPECT_EQ(static_cast<double>(1.2f), a.startLat);
  // Confirms that the float and the double differ here, so that the comparison above can tell them
  // apart.
  EXPECT_NE(1.2, a.startLat);
  // The end is computed from the start that has already been rounded, and is then rounded once
  // more.
  EXPECT_EQ(static_cast<double>(static_cast<float>(12 * g->deltaLat + a.startLat)), a.endLat);
  EXPECT_EQ(static_cast<double>(0.7f), a.startLon);
  EXPECT_EQ(static_cast<double>(static_cast<float>(3 * g->deltaLon + a.startLon)), a.endLon);
  ExpectCells(a, 12, Cols(7, 9));
  std::free(a.data);
}

TEST_F(GridTest, RegionMemoryFailuresEndTheProcess) {
  const std::string path = Make("g.nc", Global());
  // Static, so that the hook below can read it without capturing anything.
  static size_t fail_size;
  // Each allocation is picked out by its size. The region has 4 rows; across the seam it is read
  // as 10 and 11 columns, 320 and 352 bytes with 8-byte doubles, and joined into 21 columns, 672
  // bytes. The single block has that size too, but is requested at another location.
  struct Case {
    const char *name;
    float east, west;
    size_t bytes;
    int location;
  } cases[] = {
      {"block", 10, -10, 4 * 21 * sizeof(double), 455},
      {"eastern piece", -170, 170, 4 * 10 * sizeof(double), 471},
      {"western piece", -170, 170, 4 * 11 * sizeof(double), 479},
      {"joined block", -170, 170, 4 * 21 * sizeof(double), 484},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Grid g(path);
    ASSERT_EQ(0, g.rc);
    fail_size = c.bytes;
    auto r = RunInChild([&] {
      // Requests of other sizes succeed, so the run gets as far as the allocation under test.
      bw::alloc_hook = [](size_t size) { return size != fail_size; };
      grid_area_t a;
      get_grid_area(g.g, 1.5, -1.5, c.east, c.west, &a);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    ExpectMessage(r.err, c.location, "Could not allocate grid area memory.\n");
  }
}

}  // namespace
