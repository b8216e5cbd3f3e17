// grid value, grid info and grid region run as real processes on grids of
// 2-D positions: the level-2 granule the project creates from its template
// (values as the library gives them, the options for positions, radius and
// reports), a polar-stereographic grid against CDO's remapnn, and errors.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "factories.h"
#include "grid_sample.h"
#include "ncbuild.h"
#include "swath_granule.h"
#include "tempdir.h"

namespace {

// Checks the grid commands on grids whose latitude and longitude are 2-D arrays. The fixture
// writes a new granule from a CDL template for each test, and the tests then compare the program's
// text with what the library returns in this process for the same file and positions. A polar grid
// made by a Python peer script is compared with CDO's answers instead. Positions are made from
// fixed seeds and passed on as the printed text, so both sides of a comparison work from the same
// decimals. The last test pairs bad arguments and files with their exit status and message.
const std::string kTemplate = std::string(BRINDLEWICK_SOURCE_DIR) + "/examples/l2_ocean_dim.cdl";
// A command prefix: callers append a subcommand and its file arguments, as in " grid polar FILE".
const std::string kPeer =
    "/usr/bin/python3 " + std::string(BRINDLEWICK_SOURCE_DIR) + "/test/swath_peer.py";

bwtest::ProgramRun Cli(const bwtest::TempDir &tmp, const std::string &args,
                       const std::string &input = "") {
  return bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, input);
}

// A line end at the close of the text adds no empty element, so a header and n records give
// exactly n + 1 elements, and empty text gives none.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// An empty field in the middle is kept, but one after the last comma is dropped: "1,2," gives two
// fields. The region test relies on this to recognise a pixel without data.
std::vector<std::string> Fields(const std::string &line) {
  std::vector<std::string> f;
  std::stringstream in(line);
  std::string x;
  while (std::getline(in, x, ',')) f.push_back(x);
  return f;
}

// Records near the granule's pixels (and a few far away), as "lat,lon".
void Records(const bwtest::GranuleLayout &g, size_t n, std::vector<double> *lat,
             std::vector<double> *lon, std::string *text) {
  // A fixed seed gives the same sequence of draws on each run, so a failing record can be found
  // again by its index.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  char buf[64];
  for (size_t k = 0; k < n; ++k) {
    double a, b;
    bwtest::GranulePosition(g, static_cast<size_t>(u(rng) * static_cast<double>(g.lines)),
                            static_cast<size_t>(u(rng) * static_cast<double>(g.pixels)), &a, &b);
    // The shift is at most one pixel_angle either way in each coordinate, so a record lands near
    // its pixel but seldom on the centre. Rounding to four decimals matches the print format
    // below.
    a = std::round((a + (u(rng) - 0.5) * 2 * g.pixel_angle) * 1e4) / 1e4;
    b = std::round((b + (u(rng) - 0.5) * 2 * g.pixel_angle) * 1e4) / 1e4;
    if (k % 50 == 0) a = -a;  // far from the swath
    // The shift can push a position over a pole or past the 180-degree meridian. Latitude is
    // clamped, while longitude wraps: 180.5 becomes -179.5.
    a = std::max(-90.0, std::min(90.0, a));
    b = b > 180 ? b - 360 : b < -180 ? b + 360 : b;
    std::snprintf(buf, sizeof buf, "%.4f,%.4f\n", a, b);
    // The numbers are read back from the printed text rather than taken from a and b. The library
    // call then gets the same doubles that the program parses from its input, which the exact
    // comparisons need.
    lat->push_back(std::strtod(buf, nullptr));
    lon->push_back(std::strtod(std::strchr(buf, ',') + 1, nullptr));
    *text += buf;
  }
}

class CliGridSwathTest : public bwtest::TempDirTest {
 protected:
  // MakeGranule writes the file from this layout and Records draws positions from it, so both must
  // use the same object for the records to fall on the swath.
  bwtest::GranuleLayout layout;
  std::string granule;
  void SetUp() override {
    // The base class goes first because the next line already uses tmp.
    bwtest::TempDirTest::SetUp();
    granule = tmp.file("granule.nc");
    bwtest::MakeGranule(granule, kTemplate, layout);
  }
};

TEST_F(CliGridSwathTest, ValuesAreTheLibrarysWithDistanceAndTime) {
  std::vector<double> lat, lon;
  std::string text;
  Records(layout, 400, &lat, &lon, &text);
  // Value-initialised, so options other than the radius stay zero. The 40e3 metres must stay equal
  // to the 40km, 40000m and 40000 of the command lines below.
  bw_grid_swath_options sw{};
  sw.radius = 40e3;
  bw_grid *g = nullptr;
  ASSERT_EQ(0, bw_grid_open2(granule.c_str(), nullptr, &sw, &g));
  const size_t n = lat.size();
  std::vector<double> value(n), dist(n), time(n);
  std::vector<unsigned char> st(n);
  ASSERT_EQ(0, bw_grid_sample_report(g, BW_BILINEAR, n, lat.data(), lon.data(), nullptr,
                                     value.data(), st.data(), dist.data(), time.data()));
  // The results are already in vectors owned by the test, so the handle is not needed while the
  // program runs.
  bw_grid_close(g);
  // The same run however the positions and the radius are named.
  const char *forms[] = {
      "--radius 40km",
      "--radius 40000m --var geophysical_data/chlor_a --lat navigation_data/latitude --lon "
      "/navigation_data/longitude",
      "--radius 40000 --var chlor_a"};
  for (const char *form : forms) {
    SCOPED_TRACE(form);
    const auto run = Cli(tmp,
                         "grid value " + granule + " --bilinear --header 1 --status --report " +
                             "distance,time " + form,
                         "lat,lon\n" + text);
    ASSERT_EQ(0, run.status) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(n + 1, lines.size());
    // Values come first, then the reports in the order asked for, then one status for each of
    // those columns. That makes the eight fields, with the first status at index 5.
    EXPECT_EQ("lat,lon,chlor_a,distance,time,status_chlor_a,status_distance,status_time", lines[0]);
    size_t ok = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto f = Fields(lines[i + 1]);
      ASSERT_EQ(8u, f.size()) << lines[i + 1];
      // Indexed by the library's status code, so the order of the words must follow the codes: 0
      // ok, 1 fill, 2 outside. A further code would need a further word.
      static const char *const kWords[] = {"ok", "fill", "outside"};
      EXPECT_EQ(kWords[st[i]], f[5]);
      if (st[i] != BW_OK) {
        EXPECT_EQ("NaN", f[2]);
        continue;
      }
      ok++;
      // chlor_a is a float and is printed with a float's digits, so the library's double is
      // narrowed before the exact comparison. Distance and time are read back as full doubles.
      EXPECT_EQ(static_cast<float>(value[i]), std::strtof(f[2].c_str(), nullptr)) << i;
      EXPECT_EQ(dist[i], std::strtod(f[3].c_str(), nullptr)) << i;
      // NaN compares unequal to itself, so a missing time is checked by its text.
      if (std::isnan(time[i]))  // the line without a time
        EXPECT_EQ("NaN", f[4]);
      else
        EXPECT_EQ(time[i], std::strtod(f[4].c_str(), nullptr)) << i;
    }
    // Without this, a run in which each record was outside would pass, since those records skip
    // the value checks. More than 200 of the 400 must have been compared.
    EXPECT_GT(ok, n / 2);
  }
}

TEST_F(CliGridSwathTest, InfoShowsTheKindTheIndexAndTheTimeSpan) {
  // 120 lines of 90 pixels make the 10800 expected below, of which 48 have no position. The
  // valid_min of 0.001 shows as 0.001000000047 because a float is printed with more digits than it
  // holds.
  const auto run = Cli(tmp, "grid info " + granule);
  ASSERT_EQ(0, run.status) << run.err;
  for (const char *want : {
           "variable\t= chlor_a (float)\n",
           "kind\t= swath (2-D positions)\n",
           "positions\t= /navigation_data/latitude, /navigation_data/longitude\n",
           "lines\t= dimension number_of_lines, 120 lines\n",
           "pixels\t= dimension pixels_per_line, 90 pixels\n",
           "pixels with a position\t= 10752 of 10800\n",
           "pixel time\t= /scan_line_attributes/time, one per line, units \"seconds since "
           "1970-01-01 00:00:00 UTC\", 2020-09-13T12:26:40Z to 2020-09-13T12:46:30Z\n",
           "decoding\t= CF, _FillValue -32767, valid_min 0.001000000047, valid_max 100\n",
       }) {
    EXPECT_NE(std::string::npos, run.out.find(want)) << want << run.out;
  }
  // For these two lines only the label is checked; the figures after it are left open.
  EXPECT_NE(std::string::npos, run.out.find("pixel size\t= ")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("index\t= ")) << run.out;
}

TEST_F(CliGridSwathTest, RegionWritesThePixelsInsideTheBox) {
  bw_grid *g = nullptr;
  ASSERT_EQ(0, bw_grid_open(granule.c_str(), nullptr, &g));
  bw_points p;
  // West 170 and east -170 mean the 20 degrees across the 180-degree meridian, with the bounds in
  // the same order as -R in the command below.
  ASSERT_EQ(0, bw_grid_region_points(g, 170, -170, 70, 80, &p));
  const size_t n = p.n;
  const auto run = Cli(tmp, "grid region " + granule + " -R 170/-170/70/80 --csv -");
  ASSERT_EQ(0, run.status) << run.err;
  // The pixel count goes to standard error because "--csv -" uses standard output for the table,
  // which has to stay free of other text.
  EXPECT_EQ("pixels " + std::to_string(n) + "\n", run.err);
  const auto lines = Lines(run.out);
  ASSERT_EQ(n + 1, lines.size());
  EXPECT_EQ("lat,lon,chlor_a", lines[0]);
  for (size_t k = 0; k < n; ++k) {
    const auto f = Fields(lines[k + 1]);
    // Two fields are enough here: a pixel without data has an empty last column, which Fields
    // drops. The check below tells the two cases apart by the library's own value.
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(p.lat[k], std::strtod(f[0].c_str(), nullptr));
    EXPECT_EQ(p.lon[k], std::strtod(f[1].c_str(), nullptr));
    if (std::isnan(p.data[k]))
      EXPECT_EQ(2u, f.size()) << lines[k + 1];
    else
      EXPECT_EQ(static_cast<float>(p.data[k]), std::strtof(f[2].c_str(), nullptr));
  }
  // The point arrays were filled by the library and go back through its own free function.
  bw_points_free(&p);
  bw_grid_close(g);
}

// CDO solves the bilinear mapping in longitude and latitude, the library in
// the tangent plane: on 100 km cells around the pole they differ by up to
// 1e-2 (the engine's own test shows the library nearer the field).
TEST_F(CliGridSwathTest, APolarGridGivesCdosRemapnnAndRemapbil) {
  const std::string nc = tmp.file("polar.nc");
  std::string out;
  // Standard error is merged into the captured text, so a failure of the peer script shows its
  // reason in the test message.
  ASSERT_EQ(0, bwtest::RunCommand(kPeer + " grid polar " + nc + " 2>&1", &out)) << out;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  std::string text;
  size_t n = 1000;
  char buf[64];
  for (size_t k = 0; k < n; ++k) {
    // Latitudes run from 65 to 88 and longitudes over the full circle, so the records go round the
    // pole, where longitude changes fast from cell to cell.
    std::snprintf(buf, sizeof buf, "%.5f,%.5f\n", 65 + 23 * u(rng), -180 + 360 * u(rng));
    text += buf;
  }
  // CDO's side reads this file and the program gets the same text on standard input, so both see
  // positions with the same five decimals.
  bwtest::WriteFile(tmp.file("p.csv"), text);
  for (const char *method : {"nearest", "bilinear"}) {
    SCOPED_TRACE(method);
    // Chooses CDO's operator and also the tolerance: nearest must pick the same cell and so match
    // exactly, while bilinear may differ by 1e-2.
    const bool nearest = std::string(method) == "nearest";
    ASSERT_EQ(0, bwtest::RunCommand(kPeer + " cdo " + (nearest ? "remapnn " : "remapbil ") + nc +
                                        " " + tmp.file("p.csv") + " " + tmp.file("o.csv") + " 2>&1",
                                    &out))
        << out;
    std::ifstream f(tmp.file("o.csv"));
    std::vector<double> peer;
    std::string s;
    while (f >> s) peer.push_back(s == "nan" ? NAN : std::strtod(s.c_str(), nullptr));
    ASSERT_EQ(n, peer.size());
    const auto run = Cli(tmp, "grid value " + nc + " --status --method " + method, text);
    ASSERT_EQ(0, run.status) << run.err;
    const auto lines = Lines(run.out);
    // No --header is given, so there is one output line per record, and line i belongs to peer
    // value i.
    ASSERT_EQ(n, lines.size());
    size_t compared = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto fl = Fields(lines[i]);
      ASSERT_EQ(4u, fl.size()) << lines[i];
      // Beyond the outermost centres CDO gives nothing where the radius
      // still admits the edge pixel.
      if (fl[3] == "outside" || (std::isnan(peer[i]) && fl[2] != "NaN")) continue;
      // Counted only after the skip above, so that the check after the loop can demand that more
      // than 900 of the 1000 records were really compared.
      compared++;
      if (std::isnan(peer[i]))
        EXPECT_EQ("NaN", fl[2]) << lines[i];
      else
        EXPECT_NEAR(peer[i], std::strtod(fl[2].c_str(), nullptr), nearest ? 0 : 1e-2) << lines[i];
    }
    EXPECT_GT(compared, n * 9 / 10);
  }
}

TEST_F(CliGridSwathTest, ErrorsAreClear) {
  // A pair of the wrong shape (lat/lon over x, y) named by coordinates.
  const int nc = bwtest::CreateNc4(tmp.file("bad.nc"));
  int dy, dx, a, b, z;
  nc_def_dim(nc, "y", 2, &dy);
  nc_def_dim(nc, "x", 3, &dx);
  // The positions are declared over (x, y) and the data over (y, x), which gives the 3 x 2 against
  // 2 x 3 of the expected message. No values are needed, as the shapes alone decide.
  const int d[2] = {dx, dy}, dz[2] = {dy, dx};
  nc_def_var(nc, "lat", NC_DOUBLE, 2, d, &a);
  nc_put_att_text(nc, a, "units", 13, "degrees_north");
  nc_def_var(nc, "lon", NC_DOUBLE, 2, d, &b);
  nc_put_att_text(nc, b, "units", 12, "degrees_east");
  nc_def_var(nc, "z", NC_FLOAT, 2, dz, &z);
  nc_close(nc);
  const std::string bad = tmp.file("bad.nc");
  // An ordinary grid with 1-D axes, for the last case: --report is refused there because the grid
  // has no 2-D positions. ncgen turns the text into the NetCDF file.
  const std::string regular = bwtest::WriteFile(tmp.file("regular.cdl"),
                                                "netcdf r {\ndimensions: lat = 2 ; lon = 2 ;\n"
                                                "variables: double lat(lat) ; double lon(lon) ;\n"
                                                "float z(lat, lon) ;\ndata: lat = 0, 1 ; "
                                                "lon = 0, 1 ; z = 1, 2, 3, 4 ;\n}\n");
  ASSERT_EQ(0, bwtest::RunCommand("ncgen -4 -o " + tmp.file("regular.nc") + " " + regular));
  // Status 2 is for command lines that are wrong in themselves, such as a bad length or options
  // that exclude each other. Status 1 is for requests that fail against the file, such as a
  // missing variable or a shape that does not match.
  struct Case {
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"grid value " + granule + " 70 180 --radius 40kms", 2,
       "--radius: \"40kms\" is not a length (a positive number of metres, or with m or km)"},
      {"grid value " + granule + " 70 180 --radius -5km", 2,
       "--radius: \"-5km\" is not a length (a positive number of metres, or with m or km)"},
      {"grid value " + granule + " 70 180 --report distance,speed", 2,
       "--report: \"distance,speed\" is not a list of distance and time, each at most once"},
      {"grid value " + granule + " 70 180 --lat navigation_data/lat", 1,
       granule + ": variable chlor_a: no latitude variable navigation_data/lat"},
      {"grid info " + bad, 1,
       bad + ": variable z: latitude /lat has shape 3 x 2, which does not match the data's 2 x 3"},
      {"grid value " + granule + " 70 180 --classic --lat x", 2,
       "--lat is not available with --classic"},
      {"grid region " + granule + " -R 179/-179/79/80 --png " + tmp.file("q.png"), 1,
       granule + ": --png needs a regular grid; 2-D positions make no image"},
      {"grid value " + tmp.file("regular.nc") + " 0 0 --report time", 1,
       tmp.file("regular.nc") +
           ": variable z: --report needs 2-D positions (a curvilinear grid or a swath)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const auto run = Cli(tmp, c.args);
    EXPECT_EQ(c.status, run.status);
    EXPECT_NE(std::string::npos, run.err.find(c.err)) << run.err;
    // A refused command must not leave part of a table for the next program in a pipe.
    EXPECT_EQ("", run.out);
  }
}

}  // namespace
