// Opening through the sampling path on hostile files: decoding attributes of
// the wrong type, no qualifying variable, 64-bit integers beyond 2^53 and a
// step near zero. Files come from CDL through ncgen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "grid_sample.h"
#include "tempdir.h"

namespace {

using OpenTest = bwtest::TempDirTest;

std::string Make(const bwtest::TempDir &tmp, const std::string &cdl) {
  const std::string src = bwtest::WriteFile(tmp.file("g.cdl"), cdl);
  const std::string nc = tmp.file("g.nc");
  EXPECT_EQ(0, bwtest::RunCommand(std::string(NCGEN_PATH) + " -4 -o '" + nc + "' '" + src + "'"));
  return nc;
}

// A 3 x 4 grid z of type type with extra attribute lines.
std::string Grid(const std::string &type, const std::string &atts, const std::string &data) {
  return "netcdf g {\ndimensions: lat = 3 ; lon = 4 ;\nvariables:\n"
         "  double lat(lat) ; lat:units = \"degrees_north\" ;\n"
         "  double lon(lon) ; lon:units = \"degrees_east\" ;\n  " +
         type + " z(lat, lon) ;\n" + atts +
         "data:\n  lat = -10, 0, 10 ;\n  lon = 0, 10, 20, 30 ;\n" + "  z = " + data + " ;\n}\n";
}

const char *const kSmallData = "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12";

int OpenWith(const std::string &path, int raw, bw_grid **g) {
  bw_grid_options opt{};
  opt.raw = raw;
  return bw_grid_open(path.c_str(), &opt, g);
}

double Nearest(bw_grid *g, double lat, double lon) {
  double v = NAN;
  unsigned char st = 9;
  EXPECT_EQ(0, bw_grid_sample(g, BW_NEAREST, 1, &lat, &lon, &v, &st)) << bw_grid_last_error(g);
  return v;
}

// Text or the wrong number of values where decoding needs numbers: refused,
// naming the attribute; the raw option still reads the stored values.
TEST_F(OpenTest, DecodingAttributesOfTheWrongTypeAreRefused) {
  struct Case {
    const char *att;
    const char *line;
  };
  const Case cases[] = {
      {"scale_factor", "z:scale_factor = \"0.01\" ;"},
      {"add_offset", "z:add_offset = \"abc\" ;"},
      {"missing_value", "z:missing_value = \"NaN\" ;"},
      {"valid_range", "z:valid_range = \"0 10\" ;"},
      {"scale_factor", "z:scale_factor = 0.01, 0.02 ;"},
      {"valid_range", "z:valid_range = 0s, 5s, 10s ;"},
      {"valid_max", "z:valid_max = \"9\" ;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path =
        Make(tmp, Grid("short", std::string("  ") + c.line + "\n", kSmallData));
    bw_grid *g = nullptr;
    EXPECT_EQ(BW_EATTR, OpenWith(path, 0, &g));
    EXPECT_EQ(nullptr, g);
    const std::string msg = bw_grid_last_error(nullptr);
    EXPECT_NE(std::string::npos, msg.find(path + ": variable z: attribute " + c.att + " ")) << msg;
    ASSERT_EQ(0, OpenWith(path, 1, &g)) << bw_grid_last_error(nullptr);
    EXPECT_EQ(6.0, Nearest(g, 0, 10));
    bw_grid_close(g);
  }
  // The right types still decode.
  const std::string path = Make(
      tmp, Grid("short", "  z:scale_factor = 0.5 ;\n  z:valid_range = 0s, 10s ;\n", kSmallData));
  bw_grid *g = nullptr;
  ASSERT_EQ(0, OpenWith(path, 0, &g)) << bw_grid_last_error(nullptr);
  EXPECT_EQ(3.0, Nearest(g, 0, 10));
  EXPECT_TRUE(std::isnan(Nearest(g, 10, 30)));  // 12 is above the valid range
  bw_grid_close(g);
}

// Without varnames, each candidate says why it was passed over, in the words
// it gets when asked for by name.
TEST_F(OpenTest, NoQualifyingVariableSaysWhyForEachCandidate) {
  std::string cdl = "netcdf g {\ndimensions:\n";
  const char *const names[] = {"a", "b", "c", "d", "e"};
  const char *const lats[] = {"-10, NaN, 10", "-10, 0, 10", "-10, 10, 0", "-10, 0, 10",
                              "-10, 0, 10"};
  const char *const lons[] = {"0, 10, 20, 30", "5, 5, 5, 5", "0, 10, 20, 30", "0",
                              "0, 200, 400, 600"};
  std::string vars, data;
  for (int k = 0; k < 5; k++) {
    const std::string n = names[k], y = "y" + n, x = "x" + n;
    cdl += "  " + y + " = 3 ; " + x + " = " + (k == 3 ? "1" : "4") + " ;\n";
    vars += "  double " + y + "(" + y + ") ; " + y + ":units = \"degrees_north\" ;\n";
    vars += "  double " + x + "(" + x + ") ; " + x + ":units = \"degrees_east\" ;\n";
    vars += "  float " + n + "(" + y + ", " + x + ") ;\n";
    data += "  " + y + " = " + lats[k] + " ;\n  " + x + " = " + lons[k] + " ;\n";
  }
  const std::string path = Make(tmp, cdl + "variables:\n" + vars + "data:\n" + data + "}\n");
  bw_grid *g = nullptr;
  ASSERT_EQ(BW_ENOVAR, OpenWith(path, 0, &g));
  const std::string msg = bw_grid_last_error(nullptr);
  EXPECT_EQ(0u, msg.find(path + ": no variable has a latitude and a longitude axis")) << msg;
  for (const char *n : names) {
    SCOPED_TRACE(n);
    const char *const one[] = {n, nullptr};
    bw_grid_options opt{};
    opt.varnames = one;
    EXPECT_NE(0, bw_grid_open(path.c_str(), &opt, &g));
    const std::string named = bw_grid_last_error(nullptr);
    ASSERT_EQ(0u, named.find(path + ": variable " + n + ": ")) << named;
    EXPECT_NE(std::string::npos, msg.find(named.substr(path.size() + 2))) << msg;
  }
}

// Nearest answers of int64 and uint64 variables carry the stored integer;
// the double beside it is what it always was. Packing, blends and fill give
// no integer.
TEST_F(OpenTest, SixtyFourBitIntegersAreExactInNearestAnswers) {
  struct Case {
    const char *type, *atts, *data;
    int raw, exact;
    long long want;  // stored at row 1, column 1
  };
  const std::string big = "4611686018427387905";
  const std::string ubig = "18446744073709551613";
  const std::string rest = ", 7, 8, 9, 10, 11, 12";
  const std::string d1 = "1, 2, 3, 4, 5, " + big + "LL" + rest;
  const std::string d2 = "1, 2, 3, 4, 5, " + ubig + "ULL" + rest;
  const Case cases[] = {
      {"int64", "", d1.c_str(), 0, 1, 4611686018427387905LL},
      {"uint64", "", d2.c_str(), 0, 1, static_cast<long long>(18446744073709551613ULL)},
      {"int64", "  z:scale_factor = 2. ;\n", d1.c_str(), 1, 1, 4611686018427387905LL},
      {"int64", "  z:scale_factor = 2. ;\n", d1.c_str(), 0, 0, 0},
      {"int64", "  z:_FillValue = 4611686018427387905LL ;\n", d1.c_str(), 0, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.atts + (c.raw ? " raw" : ""));
    const std::string path = Make(tmp, Grid(c.type, c.atts, c.data));
    bw_grid *g = nullptr;
    ASSERT_EQ(0, OpenWith(path, c.raw, &g)) << bw_grid_last_error(nullptr);
    EXPECT_EQ(c.exact, bw_grid_exact_integers(g));
    const double lat[2] = {0, 0}, lon[2] = {10, 12};
    double v[2], plain[2];
    long long iv[2] = {-1, -1};
    unsigned char st[2], plain_st[2];
    ASSERT_EQ(0, bw_grid_sample_int64(g, BW_NEAREST, 2, lat, lon, v, iv, st));
    ASSERT_EQ(0, bw_grid_sample(g, BW_NEAREST, 2, lat, lon, plain, plain_st));
    EXPECT_EQ(c.want, iv[0]);
    EXPECT_EQ(c.want, iv[1]);
    EXPECT_EQ(0, std::memcmp(v, plain, sizeof v));
    EXPECT_EQ(st[0], plain_st[0]);
    if (c.exact && c.want != 0 && !c.raw) {
      EXPECT_EQ(
          static_cast<double>(c.type[0] == 'u' ? 18446744073709551613ULL : 4611686018427387905ULL),
          v[0]);
    }
    ASSERT_EQ(0, bw_grid_sample_int64(g, BW_BILINEAR, 2, lat, lon, v, iv, st));
    EXPECT_EQ(0, iv[1]);
    bw_grid_close(g);
  }
}

// A latitude step of 1e-300: every region bound lies some 1e300 steps away;
// the region still takes every row, with no conversion out of range.
TEST_F(OpenTest, RegionOnAStepNearZeroTakesEveryRow) {
  const std::string path =
      Make(tmp,
           "netcdf g {\ndimensions: lat = 4 ; lon = 4 ;\nvariables:\n"
           "  double lat(lat) ; lat:units = \"degrees_north\" ;\n"
           "  double lon(lon) ; lon:units = \"degrees_east\" ;\n  float z(lat, lon) ;\n"
           "data:\n  lat = 0, 1e-300, 2e-300, 3e-300 ;\n  lon = 0, 90, 180, 270 ;\n"
           "  z = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 ;\n}\n");
  bw_grid *g = nullptr;
  ASSERT_EQ(0, OpenWith(path, 0, &g)) << bw_grid_last_error(nullptr);
  struct Case {
    double west, east, south, north;
    size_t nlat, nlon;
  };
  const Case cases[] = {{0, 359, -90, 90, 4, 4},
                        {1e300, 1e300 + 90, -INFINITY, INFINITY, 4, 0},
                        {-45, 45, 1e-300, 1e-300, 1, 1},
                        {0, 90, 10, 20, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.west);
    bw_region r{};
    const int code = bw_grid_region(g, c.west, c.east, c.south, c.north, &r);
    if (c.nlat == 0 || c.nlon == 0) {
      EXPECT_TRUE(code == 0 || code == BW_EREGION) << bw_grid_last_error(g);
    } else {
      ASSERT_EQ(0, code) << bw_grid_last_error(g);
      EXPECT_EQ(c.nlat, r.nlat);
      EXPECT_EQ(c.nlon, r.nlon);
    }
    bw_region_free(&r);
  }
  bw_grid_close(g);
}

// A time axis whose last step is not a number or lies 1e300 days on: the
// handle opens and shows no date for it, in either kind of calendar.
TEST_F(OpenTest, TimesBeyondAnyCalendarHaveNoDate) {
  for (const char *calendar : {"standard", "noleap"}) {
    for (const char *last : {"NaN", "1e300", "-1e300"}) {
      SCOPED_TRACE(std::string(calendar) + " " + last);
      const std::string path = Make(
          tmp, std::string("netcdf g {\ndimensions: time = 2 ; lat = 3 ; lon = 4 ;\nvariables:\n") +
                   "  double time(time) ; time:units = \"days since 2000-01-01\" ;\n" +
                   "  time:calendar = \"" + calendar + "\" ;\n" +
                   "  double lat(lat) ; lat:units = \"degrees_north\" ;\n" +
                   "  double lon(lon) ; lon:units = \"degrees_east\" ;\n" +
                   "  float z(time, lat, lon) ;\ndata:\n  time = 0, " + last + " ;\n" +
                   "  lat = -10, 0, 10 ;\n  lon = 0, 10, 20, 30 ;\n  z = " + kSmallData + ", " +
                   kSmallData + " ;\n}\n");
      bw_grid *g = nullptr;
      ASSERT_EQ(0, OpenWith(path, 0, &g)) << bw_grid_last_error(nullptr);
      bw_grid_info info;
      ASSERT_EQ(0, bw_grid_get_info(g, &info));
      EXPECT_STREQ("2000-01-01T00:00:00Z", info.time_first_iso);
      EXPECT_STREQ("", info.time_last_iso);
      bw_grid_close(g);
    }
  }
}

}  // namespace
