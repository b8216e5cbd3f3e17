// The sampling path against an independent brute-force reference on grids of
// every shape it accepts, plus decoding, leading dimensions, time axes,
// regions and failures.
#include "grid_sample.h"

#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "factories.h"
#include "grid_sample_ref.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

using bwtest::Positions;
using bwtest::Range;
using bwtest::Ref;
using bwtest::RefFromFile;
using bwtest::RefSample;

// Serves two ways in the tests: as an input without a place on any grid, and in the case tables as
// the mark for an answer that must be NaN. The loops test for it with std::isnan, since NaN
// compares unequal even to itself.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Files.

struct Att {
  std::string name;
  nc_type type;
  // Held as doubles whatever the type; the library converts them when the attribute is written. A
  // value of 0.01 with type NC_FLOAT is thus stored as 0.01f, which is no longer exactly 0.01.
  std::vector<double> values;
};

// A dimension in front of the two horizontal ones. When coord is given it must hold len values,
// because Write hands its bare pointer to a call that reads the full length of the dimension.
struct Lead {
  std::string name;
  size_t len;
  std::vector<double> coord;  // empty: no coordinate variable
  // Written as attributes of the coordinate variable, so they have no effect while coord is empty.
  std::string units, calendar;
};

// Describes one file for Write to build. Give both lat and lon or neither: Write decides from lat
// alone whether to create the two coordinate variables, and then reads as many longitudes as there
// are columns.
struct Layout {
  std::vector<double> lat, lon;  // stored coordinates; empty: geometry attributes
  std::vector<Att> global;       // e.g. lower_lat ... node_offset
  size_t rows = 0, cols = 0;     // when there are no coordinates
  nc_type type = NC_DOUBLE;
  std::vector<Att> atts;  // on the data variable
  std::vector<Lead> lead;
  // In stored rows and columns whatever lon_first says. A zero chunk_r leaves the storage layout
  // to the library; any other value also turns on compression.
  size_t chunk_r = 0, chunk_c = 0;
  // Changes only the order on disk. The value function still receives row before column, so a
  // layout can be flipped without touching its field.
  bool lon_first = false;  // the data variable as (..., lon, lat)
  // Stored value of (flat leading index, row, column).
  std::function<double(size_t, size_t, size_t)> value;
};

size_t Rows(const Layout &s) { return s.lat.empty() ? s.rows : s.lat.size(); }
size_t Cols(const Layout &s) { return s.lon.empty() ? s.cols : s.lon.size(); }

// Must run while the file is in define mode. A _FillValue has to carry the variable's own type and
// be set before that variable receives data, which is why Write puts attributes before nc_enddef.
void PutAtt(int ncid, int varid, const Att &a) {
  NC_OK(nc_put_att_double(ncid, varid, a.name.c_str(), a.type, a.values.size(), a.values.data()));
}

// Works in the order netCDF asks for: dimensions, variables and attributes first, then nc_enddef,
// then the data. The stored field comes from calling the layout's value function once for each
// cell of each layer.
void Write(const std::string &path, const Layout &s) {
  const int ncid = bwtest::CreateNc4(path);
  std::vector<int> dims;
  // Starts at one so that a file without leading dimensions still has a single layer, flat index
  // 0.
  size_t nlead = 1;
  std::vector<int> leadvars;
  for (const Lead &l : s.lead) {
    // The -1 stays in place when the dimension has no coordinate variable, and the data phase
    // further down skips such entries.
    int d, v = -1;
    NC_OK(nc_def_dim(ncid, l.name.c_str(), l.len, &d));
    dims.push_back(d);
    nlead *= l.len;
    if (!l.coord.empty()) {
      NC_OK(nc_def_var(ncid, l.name.c_str(), NC_DOUBLE, 1, &d, &v));
      if (!l.units.empty()) {
        NC_OK(nc_put_att_text(ncid, v, "units", l.units.size(), l.units.c_str()));
      }
      if (!l.calendar.empty()) {
        NC_OK(nc_put_att_text(ncid, v, "calendar", l.calendar.size(), l.calendar.c_str()));
      }
    }
    // Pushed for a dimension without coordinates too, so that leadvars[k] keeps matching lead[k].
    leadvars.push_back(v);
  }
  int dlat, dlon, vlat = -1, vlon = -1, var;
  NC_OK(nc_def_dim(ncid, "lat", Rows(s), &dlat));
  NC_OK(nc_def_dim(ncid, "lon", Cols(s), &dlon));
  if (!s.lat.empty()) {
    NC_OK(nc_def_var(ncid, "lat", NC_DOUBLE, 1, &dlat, &vlat));
    // The count is the length of the text without its terminating zero: 13 characters here and 12
    // for degrees_east. It must change together with the text.
    NC_OK(nc_put_att_text(ncid, vlat, "units", 13, "degrees_north"));
    NC_OK(nc_def_var(ncid, "lon", NC_DOUBLE, 1, &dlon, &vlon));
    NC_OK(nc_put_att_text(ncid, vlon, "units", 12, "degrees_east"));
  }
  // The dimension listed last varies fastest in the file, so this order has to agree with the
  // index computed when the value buffer is filled.
  dims.push_back(s.lon_first ? dlon : dlat);
  dims.push_back(s.lon_first ? dlat : dlon);
  NC_OK(nc_def_var(ncid, "z", s.type, static_cast<int>(dims.size()), dims.data(), &var));
  if (s.chunk_r != 0) {
    // A chunk length of one along the leading dimensions keeps each layer in chunks of its own.
    // The two horizontal lengths follow in the same order as the dimensions.
    std::vector<size_t> chunks(s.lead.size(), 1);
    chunks.push_back(s.lon_first ? s.chunk_c : s.chunk_r);
    chunks.push_back(s.lon_first ? s.chunk_r : s.chunk_c);
    NC_OK(nc_def_var_chunking(ncid, var, NC_CHUNKED, chunks.data()));
    // The three flags are shuffle on, deflate on, and compression level 1. Deflate needs chunked
    // storage, hence its place inside this branch.
    NC_OK(nc_def_var_deflate(ncid, var, 1, 1, 1));
  }
  for (const Att &a : s.atts) PutAtt(ncid, var, a);
  for (const Att &a : s.global) PutAtt(ncid, NC_GLOBAL, a);
  NC_OK(nc_enddef(ncid));
  if (vlat >= 0) {
    NC_OK(nc_put_var_double(ncid, vlat, s.lat.data()));
    NC_OK(nc_put_var_double(ncid, vlon, s.lon.data()));
  }
  for (size_t k = 0; k < s.lead.size(); k++)
    if (leadvars[k] >= 0) {
      NC_OK(nc_put_var_double(ncid, leadvars[k], s.lead[k].coord.data()));
    }
  const size_t R = Rows(s), C = Cols(s);
  // One buffer for all layers in file order. With 50 rows and 70 columns, row 2, column 3 of layer
  // 0 goes to 2 * 70 + 3 = 143 normally and to 3 * 50 + 2 = 152 with longitude first.
  std::vector<double> v(nlead * R * C);
  for (size_t l = 0; l < nlead; l++)
    for (size_t r = 0; r < R; r++)
      for (size_t c = 0; c < C; c++)
        v[s.lon_first ? (l * C + c) * R + r : (l * R + r) * C + c] = s.value(l, r, c);
  // The library converts the doubles to the variable's type, so an NC_FLOAT grid holds rounded
  // values and an NC_SHORT grid whole numbers. Expected answers must allow for that.
  NC_OK(nc_put_var_double(ncid, var, v.data()));
  // Closing completes the file on disk, so a test can open it as soon as Write returns.
  NC_OK(nc_close(ncid));
}

// Opens a grid for the length of a scope. A failed open does not throw: the code stays in rc, and
// a test has to check it before using g.
struct Handle {
  bw_grid *g = nullptr;
  int rc = -1;
  Handle(const std::string &path, const bw_grid_options *opt = nullptr) {
    rc = bw_grid_open(path.c_str(), opt, &g);
  }
  // Runs after a failed open as well, when g is null; closing a null grid is allowed.
  ~Handle() { bw_grid_close(g); }
  // A copy would hold the same grid pointer, and the two destructors would close it twice.
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
};

// One position answered alone.
double One(bw_grid *g, int method, double lat, double lon, unsigned char *st = nullptr) {
  double v = 0;
  unsigned char s = 99;
  // This has to be an EXPECT: the ASSERT macros return without a value, which a function returning
  // double cannot do. After a failure the caller still gets a value and a status, so the failure
  // shows up here and perhaps again at the caller.
  EXPECT_EQ(0, bw_grid_sample(g, method, 1, &lat, &lon, &v, &s)) << bw_grid_last_error(g);
  if (st != nullptr) *st = s;
  return v;
}

bool SameBits(double a, double b) {
  // Two NaNs count as equal whatever their bits. Other values are compared byte by byte, which is
  // stricter than ==: 0.0 and -0.0 differ.
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// A smooth field of the centre, the same whatever the storage order, with
// no data on about one cell in twenty.
double Field(double lat, double lon) {
  // The long constant is pi / 180, so the cosine makes three full waves around the globe and takes
  // the same value at lon and lon + 360, up to rounding. The latitude term goes into the sine
  // without that conversion.
  const double x = std::sin(lat * 0.31) * 100 + std::cos(lon * 0.017453292519943295 * 3) * 50;
  // The fractional part scatters the gaps without a random generator. At (0.5, 0.5) the sum is
  // 3.65 + 1.55 = 5.2, so h is 0.2 and the cell has a value of about 65.4; at (0, 0) h is 0 and
  // the cell has none.
  const double h = std::fmod(std::fabs(lat * 7.3 + lon * 3.1), 1.0);
  return h < 0.05 ? -999.0 : x + 0.01 * lat;
}

Layout FieldLayout(std::vector<double> lat, std::vector<double> lon, nc_type type, size_t cr,
                   size_t cc) {
  Layout s;
  s.lat = lat;
  s.lon = lon;
  s.type = type;
  s.chunk_r = cr;
  s.chunk_c = cc;
  // The same number that Field returns for a cell without data, given in the variable's own type.
  // Changing one without the other would turn the gaps into ordinary values.
  s.atts = {{"_FillValue", type, {-999.0}}};
  // The coordinates are captured by copy because the function outlives this call inside the
  // returned layout; references to the parameters would dangle.
  s.value = [lat, lon](size_t, size_t r, size_t c) { return Field(lat[r], lon[c]); };
  return s;
}

// n positions drawn from seed: latitudes in [-90, 90), longitudes in
// [-180, east).
void RandomPositions(unsigned seed, int n, double east, std::vector<double> *lat,
                     std::vector<double> *lon) {
  // A fixed seed repeats the same positions on each run of a build, so a reported index can be
  // looked up again. Positions are appended, so the two vectors should have equal length on entry
  // to stay paired.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> a(-90, 90), o(-180, east);
  for (int k = 0; k < n; k++) {
    lat->push_back(a(rng));
    lon->push_back(o(rng));
  }
}

struct Shape {
  const char *name;
  Layout layout;
};

std::vector<Shape> Shapes() {
  // Forty neighbouring columns across the 180 meridian whose stored numbers run 170.25 ... 179.75
  // and then jump to -179.75 ... -170.25. The unwrapped shape has the same longitudes without the
  // jump, running on to 189.75.
  std::vector<double> wrapped = Range(170.25, 0.5, 20), tail = Range(-179.75, 0.5, 20);
  wrapped.insert(wrapped.end(), tail.begin(), tail.end());
  // Covers both row orders, both column orders, chunked and default storage, and three stored
  // types. The grid with a repeated column runs from -180 to 180 in 181 columns, so its first and
  // last lie on the same meridian. The one degree grid has row centres on the poles themselves.
  return {
      {"global 0..360, rows south to north",
       FieldLayout(Range(-89.5, 1, 180), Range(0.5, 1, 360), NC_FLOAT, 45, 90)},
      {"global -180..180, rows north to south",
       FieldLayout(Range(89.5, -1, 180), Range(-179.5, 1, 360), NC_DOUBLE, 0, 0)},
      {"global nodes with a repeated column",
       FieldLayout(Range(-90, 2, 91), Range(-180, 2, 181), NC_FLOAT, 30, 60)},
      {"global, shifted start",
       FieldLayout(Range(-88.75, 2.5, 72), Range(20, 2.5, 144), NC_SHORT, 0, 0)},
      {"regional across 180, coordinates wrapped",
       FieldLayout(Range(10.25, 0.5, 20), wrapped, NC_FLOAT, 8, 16)},
      {"regional across 180, coordinates unwrapped",
       FieldLayout(Range(19.75, -0.5, 20), Range(170.25, 0.5, 40), NC_DOUBLE, 0, 0)},
      {"regional, columns east to west",
       FieldLayout(Range(30.125, 0.25, 37), Range(5.125, -0.25, 61), NC_FLOAT, 10, 10)},
      {"one degree cells reaching the poles",
       FieldLayout(Range(-90, 1, 181), Range(-179.5, 1, 360), NC_FLOAT, 0, 0)},
      {"stored longitude first",
       [] {
         // Chunks are given as 16 rows by 20 columns; since longitude is stored first, Write turns
         // them into 20 by 16 on disk.
         Layout s = FieldLayout(Range(-60.25, 0.5, 50), Range(100.25, 0.5, 70), NC_DOUBLE, 16, 20);
         s.lon_first = true;
         return s;
       }()},
      {"global, longitude first, contiguous",
       [] {
         Layout s = FieldLayout(Range(88.5, -3, 60), Range(-178.5, 3, 120), NC_FLOAT, 0, 0);
         s.lon_first = true;
         return s;
       }()},
  };
}

// The base class supplies tmp, the directory in which the tests create their files.
class GridSampleTest : public bwtest::TempDirTest {};

TEST_F(GridSampleTest, AgreesWithTheBruteForceReferenceOnEveryShape) {
  for (const Shape &shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    const std::string path = tmp.file("grid.nc");
    Write(path, shape.layout);
    // The reference is built from the written file and not from Field, so rounding to float or
    // cutting to short affects both sides alike.
    const Ref ref = RefFromFile(path);
    // Drawn once for each shape, so both budgets and both methods answer the same positions.
    const auto pos = Positions(ref, 4000, 11);
    for (size_t budget : {size_t{0}, size_t{20000}}) {
      SCOPED_TRACE(budget == 0 ? "one window" : "tiles");
      bw_grid_options opt{};
      opt.budget = budget;
      Handle h(path, &opt);
      // Must stop the test here, as the handle holds no grid after a failed open. For the same
      // reason the message is asked for with a null handle.
      ASSERT_EQ(0, h.rc) << bw_grid_last_error(nullptr);
      for (int method : {BW_NEAREST, BW_BILINEAR}) {
        SCOPED_TRACE(method == BW_NEAREST ? "nearest" : "bilinear");
        std::vector<double> lat, lon;
        for (auto &p : pos) {
          lat.push_back(p.first);
          lon.push_back(p.second);
        }
        std::vector<double> v(pos.size());
        std::vector<unsigned char> st(pos.size());
        ASSERT_EQ(0, bw_grid_sample(h.g, method, pos.size(), lat.data(), lon.data(), v.data(),
                                    st.data()));
        size_t bad = 0;
        // Gives up after five mismatches in one combination, so a broken path does not flood the
        // log with thousands of lines.
        for (size_t i = 0; i < pos.size() && bad < 5; i++) {
          unsigned char rs;
          const double rv = RefSample(ref, method, lat[i], lon[i], &rs);
          // The status must match exactly and a NaN is matched only by a NaN. The tolerance acts
          // as absolute near zero and as relative for large values: a reference of 100 allows a
          // difference of 1.01e-7.
          const bool ok =
              rs == st[i] && (std::isnan(rv) ? std::isnan(v[i])
                                             : std::fabs(rv - v[i]) <= 1e-9 * (1 + std::fabs(rv)));
          if (!ok) {
            bad++;
            ADD_FAILURE() << "at lat " << lat[i] << " lon " << lon[i] << ": got " << v[i] << "/"
                          << int(st[i]) << ", reference " << rv << "/" << int(rs);
          }
          // One position alone gives the same bits as the batch.
          if (i % 97 == 0) {
            unsigned char s1;
            const double v1 = One(h.g, method, lat[i], lon[i], &s1);
            EXPECT_TRUE(SameBits(v1, v[i]) && s1 == st[i]) << lat[i] << " " << lon[i];
          }
        }
      }
    }
  }
}

TEST_F(GridSampleTest, BothRowOrdersGiveTheSameBits) {
  // The same cells stored south-up and north-up, and west-east and
  // east-west: every answer, ties included, must be identical.
  const std::string a = tmp.file("a.nc"), b = tmp.file("b.nc");
  Write(a, FieldLayout(Range(-9.75, 0.5, 40), Range(-9.75, 0.5, 40), NC_DOUBLE, 0, 0));
  // Row r and column c of the first file are row 39 - r and column 39 - c here. Field depends only
  // on the centre, so both files store the same number for the same place.
  Write(b, FieldLayout(Range(9.75, -0.5, 40), Range(9.75, -0.5, 40), NC_DOUBLE, 0, 0));
  Handle ha(a), hb(b);
  ASSERT_EQ(0, ha.rc);
  ASSERT_EQ(0, hb.rc);
  std::vector<double> lat, lon;
  std::mt19937 rng(5);
  // The grids end at -10 and 10, so part of the draw falls outside them. There both answers are
  // NaN, which SameBits accepts.
  std::uniform_real_distribution<double> u(-10.5, 10.5);
  for (int k = 0; k < 2000; k++) {
    lat.push_back(u(rng));
    lon.push_back(u(rng));
  }
  // Multiples of a half and a quarter are exact in binary, so these positions lie precisely on the
  // boundaries and centres. A random draw would hardly ever hit such a tie.
  for (int i = -20; i <= 20; i++) {
    lat.push_back(i * 0.5);  // boundaries between rows
    lon.push_back(i * 0.5);
    lat.push_back(i * 0.5 + 0.25);  // centres
    lon.push_back(i * 0.5);
  }
  for (int method : {BW_NEAREST, BW_BILINEAR}) {
    std::vector<double> va(lat.size()), vb(lat.size());
    ASSERT_EQ(0,
              bw_grid_sample(ha.g, method, lat.size(), lat.data(), lon.data(), va.data(), nullptr));
    ASSERT_EQ(0,
              bw_grid_sample(hb.g, method, lat.size(), lat.data(), lon.data(), vb.data(), nullptr));
    for (size_t i = 0; i < lat.size(); i++)
      ASSERT_TRUE(SameBits(va[i], vb[i]))
          << method << " at " << lat[i] << " " << lon[i] << ": " << va[i] << " vs " << vb[i];
  }
}

TEST_F(GridSampleTest, LinearFieldAndBoundaryRule) {
  // lon + 1000 * lat on one-degree cells centred on half degrees: bilinear is
  // exact for a linear field; a boundary takes the cell to the north-east.
  Layout s;
  s.lat = Range(0.5, 1, 40);
  s.lon = Range(0.5, 1, 40);
  // Refers to s itself rather than to a copy, so s has to stay alive and unchanged until Write has
  // returned.
  s.value = [&](size_t, size_t r, size_t c) { return s.lon[c] + 1000 * s.lat[r]; };
  const std::string path = tmp.file("lin.nc");
  Write(path, s);
  Handle h(path);
  ASSERT_EQ(0, h.rc);
  struct Case {
    // nearest is the field at the centre of the chosen cell, bilinear the field at the position.
    // For (10.25, 20.75) the cell centre is (10.5, 20.5), giving 10520.5, while interpolation
    // gives 10250 + 20.75 = 10270.75. Beyond the last centres both take the outermost cell: (40.0,
    // 39.9) gives 39500 + 39.5.
    double lat, lon, nearest, bilinear;
  } cases[] = {
      {20.5, 10.5, 20510.5, 20510.5},
      {10.5, 20.5, 10520.5, 10520.5},
      {10.0, 20.0, 10520.5, 10020.0},  // on a corner: the cell to the north-east
      {10.25, 20.75, 10520.5, 10270.75},
      {0.2, 0.2, 500.5, 500.5},        // beyond the outermost centres: held
      {40.0, 39.9, 39539.5, 39539.5},  // the far edge
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon);
    EXPECT_DOUBLE_EQ(c.nearest, One(h.g, BW_NEAREST, c.lat, c.lon));
    EXPECT_DOUBLE_EQ(c.bilinear, One(h.g, BW_BILINEAR, c.lat, c.lon));
  }
  unsigned char st;
  // Longitudes many turns away keep their place in the turn.
  EXPECT_DOUBLE_EQ(One(h.g, BW_BILINEAR, 10.25, 20.75),
                   One(h.g, BW_BILINEAR, 10.25, 20.75 + 360.0 * 1e6));
  for (double far : {1e300, -1e300, 1e20, -7.2e17}) {
    One(h.g, BW_BILINEAR, 10, far, &st);
    // The expected status comes from reducing the longitude to [0, 360); adding 360 between the
    // two fmod calls handles negative remainders. The grid spans 0 to 40. 1e20 leaves 280 and is
    // outside, while -7.2e17 is a whole number of turns, lands on 0 and is inside.
    EXPECT_EQ(std::fmod(std::fmod(far, 360.0) + 360.0, 360.0) <= 40 ? BW_OK : BW_OUTSIDE, st)
        << far;
  }
  // The far edge at 40 still belongs to the grid, as the last case above shows, but a hundredth of
  // a degree beyond it does not. This grid is not periodic, so the same holds just west of 0.
  EXPECT_TRUE(std::isnan(One(h.g, BW_NEAREST, 40.01, 10, &st)));
  EXPECT_EQ(BW_OUTSIDE, st);
  EXPECT_TRUE(std::isnan(One(h.g, BW_BILINEAR, 10, -0.01, &st)));
  EXPECT_EQ(BW_OUTSIDE, st);
}

TEST_F(GridSampleTest, FarLongitudesOnAPeriodicGrid) {
  const std::string path = tmp.file("far.nc");
  Write(path, FieldLayout(Range(-89.5, 1, 180), Range(0.5, 1, 360), NC_FLOAT, 0, 0));
  Handle h(path);
  ASSERT_EQ(0, h.rc);
  // Near 7.2e17 neighbouring doubles are 128 apart, so the added 0.3 is lost and the longitude is
  // a whole number of turns. 3.6e9 is ten million turns, and there the 10.5 survives.
  for (double far : {1e300, -1e300, 1e20, -7.2e17 + 0.3, 3.6e9 + 10.5}) {
    SCOPED_TRACE(far);
    for (int method : {BW_NEAREST, BW_BILINEAR}) {
      unsigned char st;
      const double v = One(h.g, method, 12.3, far, &st);
      EXPECT_EQ(BW_OK, st);
      // fmod is exact and keeps the sign of its argument, so the comparison also asks negative
      // longitudes between -360 and 0 to land in the same cell as their distant equivalents.
      EXPECT_TRUE(SameBits(v, One(h.g, method, 12.3, std::fmod(far, 360.0))));
    }
  }
}

TEST_F(GridSampleTest, Decoding) {
  // A 2 x 2 grid of stored values 10, 20 / 30, 40 (rows south to north) with
  // one decoding rule each; stored 20 is the no-data candidate.
  struct Case {
    const char *name;
    nc_type type;
    std::vector<Att> atts;
    // With raw set, stored 20 must come back as 20 and not as 20 * 0.5 = 10, while the fill value
    // still makes the southwestern cell empty.
    int raw;
    // The packed case multiplies by 0.01f widened to double, because the file holds the factor as
    // a float; plain 0.01 would give a slightly different expectation. Of the range cases, 11 to
    // 50 rejects stored 10 and keeps 20, and a maximum of 15 does the reverse.
    double sw, se;  // decoded values of the southern cells (NaN: no data)
  } cases[] = {
      {"plain", NC_SHORT, {}, 0, 10, 20},
      {"_FillValue", NC_SHORT, {{"_FillValue", NC_SHORT, {20}}}, 0, 10, kNaN},
      {"missing_value, several", NC_INT, {{"missing_value", NC_INT, {-5, 20}}}, 0, 10, kNaN},
      {"valid_range", NC_FLOAT, {{"valid_range", NC_FLOAT, {11, 50}}}, 0, kNaN, 20},
      {"valid_min", NC_DOUBLE, {{"valid_min", NC_DOUBLE, {15}}}, 0, kNaN, 20},
      {"valid_max", NC_DOUBLE, {{"valid_max", NC_DOUBLE, {15}}}, 0, 10, kNaN},
      {"packed",
       NC_SHORT,
       {{"scale_factor", NC_FLOAT, {0.01}}, {"add_offset", NC_DOUBLE, {273.15}}},
       0,
       10 * static_cast<double>(0.01f) + 273.15,
       20 * static_cast<double>(0.01f) + 273.15},
      {"packed with fill",
       NC_SHORT,
       {{"_FillValue", NC_SHORT, {20}}, {"scale_factor", NC_DOUBLE, {0.5}}},
       0,
       5,
       kNaN},
      {"double fill on a float variable",
       NC_FLOAT,
       {{"missing_value", NC_DOUBLE, {20}}},
       0,
       10,
       kNaN},
      {"raw keeps packing off and fill on",
       NC_SHORT,
       {{"_FillValue", NC_SHORT, {10}},
        {"scale_factor", NC_DOUBLE, {0.5}},
        {"valid_min", NC_SHORT, {15}}},
       1,
       kNaN,
       20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Layout s;
    s.lat = {0, 1};
    s.lon = {0, 1};
    s.type = c.type;
    s.atts = c.atts;
    s.value = [](size_t, size_t r, size_t col) { return 10.0 + 20.0 * r + 10.0 * col; };
    // The name is reused in each pass. The previous handle went out of scope at the end of its
    // pass, so the file is closed before it is written again.
    const std::string path = tmp.file("dec.nc");
    Write(path, s);
    bw_grid_options opt{};
    opt.raw = c.raw;
    Handle h(path, &opt);
    ASSERT_EQ(0, h.rc) << bw_grid_last_error(nullptr);
    unsigned char st;
    const double sw = One(h.g, BW_NEAREST, 0, 0, &st);
    // A NaN in the table stands for two demands at once: the status says no data and the value is
    // NaN.
    EXPECT_EQ(std::isnan(c.sw) ? BW_NODATA : BW_OK, st);
    if (std::isnan(c.sw)) {
      EXPECT_TRUE(std::isnan(sw));
    } else {
      EXPECT_DOUBLE_EQ(c.sw, sw);
    }
    const double se = One(h.g, BW_NEAREST, 0, 1, &st);
    if (std::isnan(c.se)) {
      EXPECT_TRUE(std::isnan(se));
    } else {
      EXPECT_DOUBLE_EQ(c.se, se);
    }
  }
}

TEST_F(GridSampleTest, BilinearLeavesOutCornersWithoutData) {
  // Corners 10 (sw), NaN (se), 30 (nw), 40 (ne): the present corners are
  // renormalised while their weights reach 0.5.
  Layout s;
  s.lat = {0, 1};
  s.lon = {0, 1};
  s.type = NC_FLOAT;
  s.value = [](size_t, size_t r, size_t c) {
    // The file has no fill attribute, so a stored NaN has to count as missing by itself.
    return r == 0 && c == 1 ? kNaN : 10.0 + 20.0 * r + 10.0 * c;
  };
  const std::string path = tmp.file("nan.nc");
  Write(path, s);
  Handle h(path);
  ASSERT_EQ(0, h.rc);
  unsigned char st;
  // Centre: three corners of weight 1/4 each.
  EXPECT_DOUBLE_EQ((10 + 30 + 40) / 3.0, One(h.g, BW_BILINEAR, 0.5, 0.5, &st));
  EXPECT_EQ(BW_OK, st);
  // On the missing corner itself, and near it: the others weigh under 0.5.
  EXPECT_TRUE(std::isnan(One(h.g, BW_BILINEAR, 0, 1, &st)));
  EXPECT_EQ(BW_NODATA, st);
  // The weights are 0.8 * 0.2 = 0.16 for sw, 0.64 for the missing se, 0.04 for nw and 0.16 for ne.
  // The present corners add up to 0.36.
  EXPECT_TRUE(std::isnan(One(h.g, BW_BILINEAR, 0.2, 0.8, &st)));
  EXPECT_EQ(BW_NODATA, st);
  // On the western edge the missing corner has weight 0 and does not count.
  EXPECT_DOUBLE_EQ(20, One(h.g, BW_BILINEAR, 0.5, 0, &st));
  EXPECT_EQ(BW_OK, st);
}

TEST_F(GridSampleTest, GeometryFromAttributes) {
  // No coordinate variables: the classic attributes, as centres (node_offset
  // 0) or as outer edges (node_offset 1), and a crossing of the 180 meridian.
  struct Case {
    const char *name;
    // lower_lat belongs to the first stored row and upper_lat to the last, so the third case, with
    // 19.5 above 10.5, describes rows running north to south.
    std::vector<Att> global;
    size_t rows, cols;
    double lat, lon;
    // In the first case latitude 0.7 lies 90.7 degrees above the edge at -90, so row 90, and 200.2
    // is -159.8, or 20.2 east of -180, so column 20. In the third, -171 is 189, exactly 19 columns
    // from the edge at 170; the boundary goes to the eastern cell, column 19.
    size_t row, col;  // the stored cell expected by nearest
  } cases[] = {
      {"centres",
       {{"lower_lat", NC_DOUBLE, {-89.5}},
        {"upper_lat", NC_DOUBLE, {89.5}},
        {"left_lon", NC_DOUBLE, {-179.5}},
        {"right_lon", NC_DOUBLE, {179.5}}},
       180,
       360,
       0.7,
       200.2,
       90,
       20},
      {"edges with node_offset 1",
       {{"lower_lat", NC_DOUBLE, {-90}},
        {"upper_lat", NC_DOUBLE, {90}},
        {"left_lon", NC_DOUBLE, {0}},
        {"right_lon", NC_DOUBLE, {360}},
        {"node_offset", NC_INT, {1}}},
       180,
       360,
       -89.9,
       -0.2,
       0,
       359},
      {"north to south across 180",
       {{"lower_lat", NC_DOUBLE, {19.5}},
        {"upper_lat", NC_DOUBLE, {10.5}},
        {"left_lon", NC_DOUBLE, {170.5}},
        {"right_lon", NC_DOUBLE, {-170.5}}},
       10,
       20,
       10.6,
       -171,
       9,
       19},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Layout s;
    s.rows = c.rows;
    s.cols = c.cols;
    s.global = c.global;
    const size_t cols = c.cols;
    // A cell stores its own flat index, so the answer tells which cell was picked. In the first
    // case that is 90 * 360 + 20 = 32420.
    s.value = [cols](size_t, size_t r, size_t col) { return static_cast<double>(r * cols + col); };
    const std::string path = tmp.file("attr.nc");
    Write(path, s);
    Handle h(path);
    ASSERT_EQ(0, h.rc) << bw_grid_last_error(nullptr);
    // An exact comparison is fine here, since these small whole numbers are stored as doubles
    // without rounding.
    EXPECT_EQ(static_cast<double>(c.row * c.cols + c.col), One(h.g, BW_NEAREST, c.lat, c.lon));
  }
}

TEST_F(GridSampleTest, LeadingDimensionsByIndex) {
  Layout s;
  s.lat = {0, 1};
  s.lon = {0, 1};
  s.lead = {{"depth", 3, {}, "", ""}, {"band", 2, {}, "", ""}};
  // The flat index l is depth * 2 + band, the last leading dimension varying fastest. At (1, 1)
  // the value is 100 * l + 3: depth=2 gives l = 4 and 403, and band=1 with depth=1 gives l = 3 and
  // 303. A dimension that is not named stays at index 0.
  s.value = [](size_t l, size_t r, size_t c) { return 100.0 * l + 2.0 * r + c; };
  const std::string path = tmp.file("cube.nc");
  Write(path, s);
  struct Case {
    // The failing entries are one past the end, a negative index, text that is not a number, an
    // unknown dimension, a missing equals sign and a dimension named twice.
    std::vector<const char *> index;
    int rc;
    double value;  // at (1, 1)
  } cases[] = {
      {{}, 0, 3},
      {{"depth=2"}, 0, 403},
      {{"band=1", "depth=1"}, 0, 303},
      {{"depth=3"}, BW_EINDEX, 0},
      {{"depth=-1"}, BW_EINDEX, 0},
      {{"depth=x"}, BW_EINDEX, 0},
      {{"time=0"}, BW_EINDEX, 0},
      {{"depth"}, BW_EINDEX, 0},
      {{"depth=1", "depth=2"}, BW_EINDEX, 0},
  };
  for (const Case &c : cases) {
    std::vector<const char *> idx = c.index;
    // The option is a bare array of strings with no count, so a null pointer has to mark its end.
    // idx must also stay alive until the open has returned.
    idx.push_back(nullptr);
    SCOPED_TRACE(c.index.empty() ? "none" : c.index[0]);
    bw_grid_options opt{};
    opt.index = idx.data();
    Handle h(path, &opt);
    ASSERT_EQ(c.rc, h.rc) << bw_grid_last_error(nullptr);
    if (c.rc != 0) {
      EXPECT_NE(std::string::npos, std::string(bw_grid_last_error(nullptr)).find(path));
      EXPECT_NE(std::string::npos, std::string(bw_grid_last_error(nullptr)).find("z"));
      continue;
    }
    EXPECT_EQ(c.value, One(h.g, BW_NEAREST, 1, 1));
  }
}

TEST_F(GridSampleTest, FailuresAreCodesWithMessages) {
  const std::string good = tmp.file("good.nc");
  Write(good, FieldLayout(Range(0.5, 1, 4), Range(0.5, 1, 4), NC_FLOAT, 0, 0));
  // Steps of 1, 2 and -1 make these latitudes neither evenly spaced nor monotonic.
  Layout irregular = FieldLayout({0, 1, 3, 2}, Range(0.5, 1, 4), NC_FLOAT, 0, 0);
  const std::string bad = tmp.file("unordered.nc");
  Write(bad, irregular);
  // Has neither coordinates nor geometry attributes, so nothing in the file says where its cells
  // lie.
  Layout noaxes;
  noaxes.rows = 3;
  noaxes.cols = 3;
  noaxes.value = [](size_t, size_t, size_t) { return 1.0; };
  const std::string plain = tmp.file("plain.nc");
  Write(plain, noaxes);
  const char *missing_var[] = {"nothere", "neither", nullptr};
  // The coordinate variable itself: it exists in the file but has one dimension, too few for a
  // grid.
  const char *coord_var[] = {"lat", nullptr};
  struct Case {
    const char *name;
    std::string path;
    const char *const *vars;
    int rc;
    const char *says;
  } cases[] = {
      {"no file", tmp.file("none.nc"), nullptr, BW_EOPEN, "none.nc"},
      {"no such variable", good, missing_var, BW_ENOVAR, "nothere, neither"},
      {"a one-dimensional variable", good, coord_var, BW_ENOVAR, "fewer than two"},
      {"latitudes out of order", bad, nullptr, BW_ENOVAR, "no variable"},
      {"no axes at all", plain, nullptr, BW_ENOVAR, "plain.nc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bw_grid_options opt{};
    opt.varnames = c.vars;
    // Starts from a non-null dummy to show that a failed open sets the pointer to null. The dummy
    // is only compared and must never be used as a handle.
    bw_grid *g = reinterpret_cast<bw_grid *>(1);
    EXPECT_EQ(c.rc, bw_grid_open(c.path.c_str(), &opt, &g));
    EXPECT_EQ(nullptr, g);
    EXPECT_NE(std::string::npos, std::string(bw_grid_last_error(nullptr)).find(c.says))
        << bw_grid_last_error(nullptr);
  }
  // Named explicitly, the unordered axis says what is wrong with it.
  const char *z[] = {"z", nullptr};
  bw_grid_options opt{};
  opt.varnames = z;
  bw_grid *g = nullptr;
  // Without a name the same file gave BW_ENOVAR, because no variable qualified. Asking for z by
  // name turns this into a geometry error about its axis.
  EXPECT_EQ(BW_EGEOMETRY, bw_grid_open(bad.c_str(), &opt, &g));
  EXPECT_NE(std::string::npos, std::string(bw_grid_last_error(nullptr))
                                   .find("latitude coordinate lat is neither equally spaced "
                                         "nor monotonic"))
      << bw_grid_last_error(nullptr);
  // Calls with bad arguments.
  Handle h(good);
  ASSERT_EQ(0, h.rc);
  double la = 1, lo = 1, v;
  EXPECT_EQ(BW_EARG, bw_grid_sample(h.g, 7, 1, &la, &lo, &v, nullptr));
  EXPECT_NE(std::string::npos, std::string(bw_grid_last_error(h.g)).find("good.nc: variable z"));
  EXPECT_EQ(BW_EARG, bw_grid_sample(h.g, BW_NEAREST, 1, nullptr, &lo, &v, nullptr));
  // With a count of zero the arrays are not needed, so null pointers are accepted and the call
  // succeeds. With a count of one, as in the call before, a null latitude array is an error.
  EXPECT_EQ(0, bw_grid_sample(h.g, BW_NEAREST, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(BW_EARG, bw_grid_sample(nullptr, BW_NEAREST, 1, &la, &lo, &v, nullptr));
  EXPECT_EQ(BW_EARG, bw_grid_open(nullptr, nullptr, &g));
  EXPECT_STREQ("success", bw_strerror(0));
  // Walks the whole range of codes, so a new code placed between these two without a text of its
  // own fails here.
  for (int code = BW_EARG; code <= BW_EINTERNAL; code++)
    EXPECT_STRNE("unknown error code", bw_strerror(code));
  bw_grid_close(nullptr);
  bw_region_free(nullptr);
}

TEST_F(GridSampleTest, AFailedReadIsACodeNotAnAnswer) {
  // The data chunks vanish from under an open handle: every call that needs
  // them reports the failure, naming file and variable, and never answers.
  const std::string path = tmp.file("cut.nc");
  Layout s = FieldLayout(Range(-89.5, 1, 180), Range(0.5, 1, 360), NC_DOUBLE, 30, 30);
  // Replaces the usual field with sines of full precision, which compress poorly. The 180 * 360
  // doubles take 518400 bytes before compression, so the file should stay well beyond the length
  // it is cut to below.
  s.value = [](size_t, size_t r, size_t c) { return std::sin(r * 0.37 + c * 1.3) * 1e6; };
  Write(path, s);
  Handle h(path);
  ASSERT_EQ(0, h.rc);
  // Has to follow the open, which needs an intact file to read the variable and its axes.
  ASSERT_EQ(0, truncate(path.c_str(), 40000));
  // Row 170 and column 300, in the last of the six rows of chunks. Bilinear also needs row 169 and
  // column 299.
  double la = 80, lo = 300, v = 0;
  unsigned char st = 0;
  // The second pass repeats the demand on the same handle, so a failed read must not leave behind
  // a block that later passes for data.
  for (int method : {BW_NEAREST, BW_BILINEAR}) {
    EXPECT_EQ(BW_ENETCDF, bw_grid_sample(h.g, method, 1, &la, &lo, &v, &st));
    EXPECT_NE(std::string::npos, std::string(bw_grid_last_error(h.g)).find("cut.nc: variable z"))
        << bw_grid_last_error(h.g);
  }
  bw_region r;
  EXPECT_EQ(BW_ENETCDF, bw_grid_region(h.g, 0, 360, -90, 90, &r));
  // r was not initialised, so this shows that a failing region call sets data to null itself.
  EXPECT_EQ(nullptr, r.data);
}

TEST_F(GridSampleTest, HandlesOnSeveralThreads) {
  const std::string path = tmp.file("t.nc");
  Write(path, FieldLayout(Range(-89.5, 1, 180), Range(0.5, 1, 360), NC_FLOAT, 30, 30));
  std::vector<double> lat, lon;
  RandomPositions(3, 20000, 180, &lat, &lon);
  std::vector<double> expect(lat.size());
  {
    // The expected values come from one handle with default options, closed again before the
    // threads start. The threads use a small budget, so the comparison also covers the two ways of
    // reading.
    Handle h(path);
    ASSERT_EQ(0, h.rc);
    ASSERT_EQ(0, bw_grid_sample(h.g, BW_BILINEAR, lat.size(), lat.data(), lon.data(), expect.data(),
                                nullptr));
  }
  // Sized before the threads start, and each thread writes only to its own element t. Nothing is
  // reallocated and no two threads touch the same element, so no lock is needed.
  std::vector<std::vector<double>> got(4, std::vector<double>(lat.size()));
  std::vector<int> rcs(4, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      bw_grid_options opt{};
      opt.budget = 40000;  // tiles: many reads interleaved across threads
      // Each thread opens a handle of its own; none is shared between threads.
      bw_grid *g = nullptr;
      // Only the code is stored here. The checks run on the main thread after the join, so a
      // failure there ends the test in the normal way.
      rcs[t] = bw_grid_open(path.c_str(), &opt, &g);
      if (rcs[t] == 0)
        rcs[t] = bw_grid_sample(g, BW_BILINEAR, lat.size(), lat.data(), lon.data(), got[t].data(),
                                nullptr);
      bw_grid_close(g);
    });
  for (auto &th : threads) th.join();
  for (int t = 0; t < 4; t++) {
    ASSERT_EQ(0, rcs[t]);
    for (size_t i = 0; i < lat.size(); i++) ASSERT_TRUE(SameBits(expect[i], got[t][i]));
  }
}

TEST_F(GridSampleTest, BlocksStayInTheHandleBetweenCalls) {
  // After the first call has read the grid, removing the file's data from
  // under the handle is invisible: later calls in the same area do not read.
  const std::string path = tmp.file("keep.nc");
  Write(path, FieldLayout(Range(-89.5, 1, 180), Range(0.5, 1, 360), NC_FLOAT, 60, 60));
  Handle h(path);
  ASSERT_EQ(0, h.rc);
  std::vector<double> lat{-80, 80, 0}, lon{1, 359, 180}, v1(3), v2(3);
  ASSERT_EQ(0, bw_grid_sample(h.g, BW_BILINEAR, 3, lat.data(), lon.data(), v1.data(), nullptr));
  const std::string other = tmp.file("other.nc");
  Write(other, FieldLayout(Range(-89.5, 1, 180), Range(0.5, 1, 360), NC_FLOAT, 60, 60));
  // Overwrite the open file's bytes with a different but same-shaped file.
  Layout zero = FieldLayout(Range(-89.5, 1, 180), Range(0.5, 1, 360), NC_FLOAT, 60, 60);
  zero.value = [](size_t, size_t, size_t) { return 0.0; };
  Write(path + ".new", zero);
  ASSERT_EQ(0, std::rename((path + ".new").c_str(), path.c_str()));
  ASSERT_EQ(0, bw_grid_sample(h.g, BW_BILINEAR, 3, lat.data(), lon.data(), v2.data(), nullptr));
  for (int i = 0; i < 3; i++) EXPECT_TRUE(SameBits(v1[i], v2[i]));
}

// A handle that holds the whole grid answers a later call at once: the same
// bits and statuses as a fresh handle, positions outside the grid and
// without a place (NaN) included, with one layer and with two in time.
TEST_F(GridSampleTest, AHeldWholeGridAnswersLikeAFreshHandle) {
  // Centres from 10.5 to 39.5 and from 100.5 to 149.5, so the cells cover 10 to 40 north and 100
  // to 150 east.
  Layout s = FieldLayout(Range(10.5, 1, 30), Range(100.5, 1, 50), NC_FLOAT, 8, 16);
  s.lead = {{"time", 2, {0, 6}, "hours since 2010-06-01", "proleptic_gregorian"}};
  s.value = [&](size_t l, size_t r, size_t c) { return Field(s.lat[r], s.lon[c]) + 3.0 * l; };
  const std::string path = tmp.file("held.nc");
  Write(path, s);
  // The four outer corners of the grid. One call with all of them spans every row and column,
  // which makes the handle take in the whole grid.
  std::vector<double> flat{10, 40, 10, 40}, flon{100, 100, 150, 150}, fv(4);
  std::vector<double> lat, lon;
  RandomPositions(5, 3000, 180, &lat, &lon);
  // Folds every third position into the grid; most of the others stay outside. Latitude -75.5, for
  // instance, becomes 10 + 15.5 = 25.5.
  for (size_t i = 0; i < lat.size(); i += 3) {
    lat[i] = 10 + std::fmod(std::fabs(lat[i]), 30.0);
    lon[i] = 100 + std::fmod(std::fabs(lon[i]), 50.0);
  }
  // Indices 1 and 2 are not multiples of three, so these two do not replace positions that were
  // just moved inside.
  lat[1] = kNaN;
  lon[2] = kNaN;
  // Midnight falls on the first step and needs one layer. Two o'clock lies a third of the way to
  // the step at six hours and needs both.
  for (const char *time : {"2010-06-01T00:00:00", "2010-06-01T02:00:00"})
    for (int method : {BW_NEAREST, BW_BILINEAR}) {
      bw_grid_options opt{};
      opt.time = time;
      std::vector<double> v[2];
      std::vector<unsigned char> st[2];
      for (int k = 0; k < 2; k++) {
        Handle h(path, &opt);
        ASSERT_EQ(0, h.rc) << bw_grid_last_error(nullptr);
        // The second handle reads the whole grid first.
        if (k == 1) {
          ASSERT_EQ(0,
                    bw_grid_sample(h.g, method, 4, flat.data(), flon.data(), fv.data(), nullptr));
        }
        v[k].resize(lat.size());
        st[k].resize(lat.size());
        ASSERT_EQ(0, bw_grid_sample(h.g, method, lat.size(), lat.data(), lon.data(), v[k].data(),
                                    st[k].data()));
      }
      for (size_t i = 0; i < lat.size(); i++)
        ASSERT_TRUE(SameBits(v[0][i], v[1][i]) && st[0][i] == st[1][i]) << time << " " << i;
      EXPECT_EQ(BW_OUTSIDE, st[1][1]);
      EXPECT_EQ(BW_OUTSIDE, st[1][2]);
    }
}

// ---- Time axes.

Layout TimeLayout(const std::string &units, const std::string &calendar, std::vector<double> t) {
  Layout s;
  s.lat = {0, 1};
  s.lon = {0, 1};
  s.lead = {{"time", t.size(), t, units, calendar}};
  // The steps hold 0, 10, 20 and so on, so -1 cannot be mistaken for a real value.
  s.atts = {{"_FillValue", NC_DOUBLE, {-1}}};
  // Step k holds 10 * k everywhere, but cell (1, 1) of step 2 has no data.
  s.value = [](size_t l, size_t r, size_t c) {
    return l == 2 && r == 1 && c == 1 ? -1.0 : 10.0 * l;
  };
  return s;
}

TEST_F(GridSampleTest, TimeAxes) {
  struct Case {
    const char *name;
    std::string units, calendar;
    std::vector<double> t;
    // Either a date, read in the axis' calendar, or a bare number in the axis' units. A number
    // does not get round the calendar check: 0.5 on the lunar axis is still refused.
    const char *when;
    int rc;
    // Ten times the fractional step. 18:00 on 2 January is hour 42, three quarters of the way from
    // 24 to 48, giving 17.5. 30 February of a 360-day year is day 59 of 60, giving 9.8333. In the
    // Julian calendar 1900 has a 29 February, so 1 March is two days after the 28th and gives 20.
    double value;  // at (0, 0); NaN: outside
    // Null means the formatted start of the axis is not checked for that case.
    const char *first_iso;
  } cases[] = {
      {"days, standard, ISO date",
       "days since 2000-01-01",
       "standard",
       {0, 10, 20},
       "2000-01-06",
       0,
       5,
       "2000-01-01T00:00:00Z"},
      {"hours, gregorian, date-time",
       "hours since 2000-01-01 00:00:00",
       "gregorian",
       {0, 24, 48},
       "2000-01-02T18:00:00Z",
       0,
       17.5,
       "2000-01-01T00:00:00Z"},
      {"a number in the axis' units",
       "days since 2000-01-01",
       "",
       {0, 10, 20},
       "15",
       0,
       15,
       "2000-01-01T00:00:00Z"},
      {"on a step", "days since 2000-01-01", "", {0, 10, 20}, "2000-01-11", 0, 10, nullptr},
      {"the last step", "days since 2000-01-01", "", {0, 10, 20}, "20", 0, 20, nullptr},
      {"before the axis", "days since 2000-01-01", "", {0, 10, 20}, "1999-12-31", 0, kNaN, nullptr},
      {"after the axis", "days since 2000-01-01", "", {0, 10, 20}, "2000-01-22", 0, kNaN, nullptr},
      {"360_day",
       "days since 2000-01-01",
       "360_day",
       {0, 30, 60},
       "2000-02-16",
       0,
       15,
       "2000-01-01T00:00:00Z"},
      {"360_day has a 30 February",
       "days since 2000-01-01",
       "360_day",
       {0, 60, 120},
       "2000-02-30",
       0,
       9.8333333333333339,
       nullptr},
      {"noleap skips 29 February",
       "days since 2001-02-28",
       "noleap",
       {0, 1, 2},
       "2001-03-01",
       0,
       10,
       "2001-02-28T00:00:00Z"},
      {"noleap has no 29 February",
       "days since 2001-01-01",
       "365_day",
       {0, 100},
       "2004-02-29",
       BW_ETIME,
       0,
       nullptr},
      {"all_leap", "days since 2001-02-28", "all_leap", {0, 1, 2}, "2001-03-01", 0, 20, nullptr},
      {"julian",
       "days since 1900-02-28",
       "julian",
       {0, 1, 2},
       "1900-03-01",
       0,
       20,
       "1900-02-28T00:00:00Z"},
      {"proleptic before 1582",
       "days since 1500-02-28",
       "proleptic_gregorian",
       {0, 1, 2},
       "1500-03-01",
       0,
       10,
       "1500-02-28T00:00:00Z"},
      {"standard before 1582 is Julian",
       "days since 1500-02-28",
       "standard",
       {0, 1, 2},
       "1500-03-01",
       0,
       20,
       "1500-02-28T00:00:00Z"},
      {"standard across the switch",
       "days since 1582-10-04",
       "standard",
       {0, 1, 2},
       "1582-10-15",
       0,
       10,
       nullptr},
      {"the missing days of 1582",
       "days since 1582-10-01",
       "standard",
       {0, 10},
       "1582-10-10",
       BW_ETIME,
       0,
       nullptr},
      {"a time zone",
       "hours since 2000-01-01",
       "",
       {0, 10, 20},
       "2000-01-01T07:00:00+02:00",
       0,
       5,
       nullptr},
      {"seconds since, fractional",
       "seconds since 2000-01-01T00:00:00Z",
       "",
       {0, 10, 20},
       "2000-01-01T00:00:02.5Z",
       0,
       2.5,
       nullptr},
      {"unknown calendar",
       "days since 2000-01-01",
       "lunar",
       {0, 1},
       "0.5",
       BW_ECALENDAR,
       0,
       nullptr},
      {"months are not fixed",
       "months since 2000-01-01",
       "",
       {0, 1},
       "0.5",
       BW_ECALENDAR,
       0,
       nullptr},
      {"not a time", "days since 2000-01-01", "", {0, 1}, "yesterday", BW_ETIME, 0, nullptr},
      {"not increasing", "days since 2000-01-01", "", {0, 2, 1}, "0.5", BW_ETIME, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.file("time.nc");
    Write(path, TimeLayout(c.units, c.calendar, c.t));
    bw_grid_options opt{};
    opt.time = c.when;
    Handle h(path, &opt);
    ASSERT_EQ(c.rc, h.rc) << bw_grid_last_error(nullptr);
    if (c.rc != 0) {
      EXPECT_NE(std::string::npos, std::string(bw_grid_last_error(nullptr)).find("time.nc"));
      continue;
    }
    unsigned char st;
    // Cell (0, 0) has data in each step, unlike (1, 1), so the answer depends on the time weights
    // alone.
    const double v = One(h.g, BW_BILINEAR, 0, 0, &st);
    if (std::isnan(c.value)) {
      // A time beyond the axis is no reason for the open to fail: rc is 0, and the sampled
      // positions report being outside.
      EXPECT_EQ(BW_OUTSIDE, st);
      EXPECT_TRUE(std::isnan(v));
    } else {
      EXPECT_EQ(BW_OK, st);
      EXPECT_NEAR(c.value, v, 1e-9);
    }
    bw_grid_info info;
    ASSERT_EQ(0, bw_grid_get_info(h.g, &info));
    // The position of the time axis among the leading dimensions, where it is the only one.
    EXPECT_EQ(0, info.time_dim);
    if (c.first_iso != nullptr) {
      EXPECT_STREQ(c.first_iso, info.time_first_iso);
    }
  }
}

TEST_F(GridSampleTest, TimeStepWithoutDataGivesNoData) {
  const std::string path = tmp.file("time.nc");
  Write(path, TimeLayout("days since 2000-01-01", "", {0, 10, 20}));
  struct Case {
    const char *when;
    // At 15 the second bracketing step is empty in this cell, and the first does not stand in for
    // it. At 10 the time falls on a step with data, so the empty neighbour does not matter. 25
    // lies past the end of the axis at 20.
    unsigned char status;
  } cases[] = {{"15", BW_NODATA}, {"25", BW_OUTSIDE}, {"10", BW_OK}, {"20", BW_NODATA}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.when);
    bw_grid_options opt{};
    opt.time = c.when;
    Handle h(path, &opt);
    ASSERT_EQ(0, h.rc);
    unsigned char st;
    One(h.g, BW_NEAREST, 1, 1, &st);
    EXPECT_EQ(c.status, st);
  }
  // A time and an index on the same axis, or a time without a time axis.
  const char *idx[] = {"time=1", nullptr};
  bw_grid_options opt{};
  opt.time = "5";
  // Both options would choose the step on the time dimension. The combination is refused rather
  // than one of them silently winning.
  opt.index = idx;
  bw_grid *g = nullptr;
  EXPECT_EQ(BW_ETIME, bw_grid_open(path.c_str(), &opt, &g));
  const std::string flat = tmp.file("flat.nc");
  Write(flat, FieldLayout(Range(0.5, 1, 4), Range(0.5, 1, 4), NC_FLOAT, 0, 0));
  // Cleared so that the missing time axis is the only thing left to complain about.
  opt.index = nullptr;
  EXPECT_EQ(BW_ETIME, bw_grid_open(flat.c_str(), &opt, &g));
  EXPECT_NE(std::string::npos, std::string(bw_grid_last_error(nullptr)).find("no time axis"));
}

TEST_F(GridSampleTest, TimeBetweenStepsFromWindowsAndFromTiles) {
  // Two bracketing steps of a cube: the same bits whether each step is held
  // in one window or read in tiles, and regions agree with nearest sampling.
  Layout s = FieldLayout(Range(-88.5, 3, 60), Range(1.5, 3, 120), NC_FLOAT, 16, 16);
  s.lead = {{"time", 3, {0, 6, 12}, "hours since 2010-06-01", "proleptic_gregorian"}};
  s.value = [&](size_t l, size_t r, size_t c) { return Field(s.lat[r], s.lon[c]) + 7.0 * l; };
  const std::string path = tmp.file("cube.nc");
  Write(path, s);
  std::vector<double> lat, lon;
  // Longitudes from -180 up to 360 on a grid stored as 0 to 360, so about a third of them have to
  // be wrapped first.
  RandomPositions(8, 5000, 360, &lat, &lon);
  for (int method : {BW_NEAREST, BW_BILINEAR}) {
    std::vector<double> v[2];
    std::vector<unsigned char> st[2];
    const size_t budgets[2] = {0, 6000};
    for (int k = 0; k < 2; k++) {
      bw_grid_options opt{};
      // Eight hours lies between the steps at 6 and 12, so the steps with index 1 and 2 are
      // blended.
      opt.time = "2010-06-01T08:00:00";
      opt.budget = budgets[k];
      Handle h(path, &opt);
      ASSERT_EQ(0, h.rc) << bw_grid_last_error(nullptr);
      v[k].resize(lat.size());
      st[k].resize(lat.size());
      ASSERT_EQ(0, bw_grid_sample(h.g, method, lat.size(), lat.data(), lon.data(), v[k].data(),
                                  st[k].data()));
      if (k == 0 && method == BW_NEAREST) {
        bw_region r;
        ASSERT_EQ(0, bw_grid_region(h.g, 100, 200, -30, 30, &r)) << bw_grid_last_error(h.g);
        for (size_t i = 0; i < r.nlat; i++)
          for (size_t j = 0; j < r.nlon; j++)
            ASSERT_TRUE(SameBits(One(h.g, BW_NEAREST, r.lat[i], r.lon[j]), r.data[i * r.nlon + j]));
        bw_region_free(&r);
      }
    }
    // A third of the way from the second step to the third.
    std::vector<double> steps[2];
    // Opens the two bracketing steps one at a time by index, which gives their values without any
    // blending in time.
    const char *fix[2][2] = {{"time=1", nullptr}, {"time=2", nullptr}};
    for (int k = 0; k < 2; k++) {
      bw_grid_options opt{};
      opt.index = fix[k];
      Handle h(path, &opt);
      ASSERT_EQ(0, h.rc);
      steps[k].resize(lat.size());
      ASSERT_EQ(0, bw_grid_sample(h.g, method, lat.size(), lat.data(), lon.data(), steps[k].data(),
                                  nullptr));
    }
    // Evaluates to a third. Written with the axis values because the comparison below is on bits
    // and a weight rounded differently would fail it.
    const double w = (8.0 - 6.0) / (12.0 - 6.0);
    for (size_t i = 0; i < lat.size(); i++) {
      ASSERT_TRUE(SameBits(v[0][i], v[1][i]) && st[0][i] == st[1][i]) << lat[i] << " " << lon[i];
      // The form of the blend matters: a + w * (b - a) is equal in algebra but can differ in the
      // last bit. If either step is NaN the sum is NaN, which matches an answer without data.
      ASSERT_TRUE(SameBits((1 - w) * steps[0][i] + w * steps[1][i], v[0][i])) << i;
    }
  }
}

// ---- Regions.

TEST_F(GridSampleTest, Regions) {
  const std::string path = tmp.file("r.nc");
  // Cells centred on half degrees, south to north, 0..360: value lon + 1000 lat
  // of the centre in -180..180 terms.
  Layout s;
  s.lat = Range(-89.5, 1, 180);
  s.lon = Range(0.5, 1, 360);
  s.value = [&](size_t, size_t r, size_t c) {
    // Column 190 has its centre at 190.5 and stores -169.5 plus the latitude term, so the expected
    // first values can be written with longitudes in either half.
    const double lon = s.lon[c] > 180 ? s.lon[c] - 360 : s.lon[c];
    return lon + 1000 * s.lat[r];
  };
  Write(path, s);
  Handle h(path);
  ASSERT_EQ(0, h.rc);
  struct Case {
    const char *name;
    // West greater than east means a region across the 180 meridian, not a mistake to be swapped:
    // 170 to -170 gives 20 columns. Latitudes are accepted in either order.
    double west, east, south, north;
    int rc;
    size_t nlat, nlon;
    // The outer edges of the chosen cells rather than the bounds asked for: 10.5 to 12.5 takes
    // three whole columns and reports 10 to 13. Across 180 the east edge runs on to 190, so west
    // stays below east.
    double w, e, so, no;  // edges
    // Rows come back from north to south whatever the file's order. For 170 to -170 and -2 to 2
    // the first cell is at 1.5 north, 170.5 east, giving 1500 + 170.5.
    double first;         // data[0]: north-west cell
  } cases[] = {
      {"inside", 10, 20, 30, 40, 0, 10, 10, 10, 20, 30, 40, 39510.5},
      {"latitudes swapped", 10, 20, 40, 30, 0, 10, 10, 10, 20, 30, 40, 39510.5},
      {"across the 180 meridian", 170, -170, -2, 2, 0, 4, 20, 170, 190, -2, 2, 1670.5},
      {"across 0 on a 0..360 grid", -10, 10, 0, 1, 0, 1, 20, -10, 10, 0, 1, 490.5},
      {"the whole globe", -180, 180, -90, 90, 0, 180, 360, -180, 180, -90, 90, 89320.5},
      {"centres on the bounds count", 10.5, 12.5, 0.5, 1.5, 0, 2, 3, 10, 13, 0, 2, 1510.5},
      {"no centre inside", 10.1, 10.2, 0, 1, BW_EREGION, 0, 0, 0, 0, 0, 0, 0},
      {"beyond the pole", 0, 10, 91, 95, BW_EREGION, 0, 0, 0, 0, 0, 0, 0},
      {"not a number", kNaN, 10, 0, 1, BW_EREGION, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bw_region r;
    // A cell belongs to the region when its centre does. Between 10.1 and 10.2 there is no centre,
    // and that is an error rather than an empty result.
    ASSERT_EQ(c.rc, bw_grid_region(h.g, c.west, c.east, c.south, c.north, &r))
        << bw_grid_last_error(h.g);
    if (c.rc != 0) {
      EXPECT_EQ(nullptr, r.data);
      EXPECT_NE(std::string::npos, std::string(bw_grid_last_error(h.g)).find("r.nc"));
      continue;
    }
    EXPECT_EQ(c.nlat, r.nlat);
    EXPECT_EQ(c.nlon, r.nlon);
    EXPECT_DOUBLE_EQ(c.w, r.west);
    EXPECT_DOUBLE_EQ(c.e, r.east);
    EXPECT_DOUBLE_EQ(c.so, r.south);
    EXPECT_DOUBLE_EQ(c.no, r.north);
    EXPECT_DOUBLE_EQ(c.first, r.data[0]);
    // Every cell agrees with nearest sampling at its centre.
    for (size_t i = 0; i < r.nlat; i++)
      for (size_t j = 0; j < r.nlon; j++)
        ASSERT_TRUE(SameBits(One(h.g, BW_NEAREST, r.lat[i], r.lon[j]), r.data[i * r.nlon + j]))
            << i << " " << j;
    bw_region_free(&r);
    // Freeing also clears the pointer, so a region that has been freed no longer looks filled.
    EXPECT_EQ(nullptr, r.data);
  }
}

TEST_F(GridSampleTest, RegionsOfRegionalAndNorthToSouthGrids) {
  struct Case {
    const char *name;
    Layout layout;
    double west, east, south, north;
    // In the first case rows 12.25 to 13.75 make 4 and columns 175.25 to 184.75 make 20. In the
    // second the bounds start west of the grid, so the region is cut to what exists: centres
    // 170.25 to 171.75, four columns, and all 20 rows.
    size_t nlat, nlon;
  } cases[] = {
      {"regional across 180, wrapped coordinates",
       FieldLayout(
           Range(10.25, 0.5, 20),
           [] {
             std::vector<double> v = Range(170.25, 0.5, 20), t = Range(-179.75, 0.5, 20);
             v.insert(v.end(), t.begin(), t.end());
             return v;
           }(),
           NC_FLOAT, 0, 0),
       175, -175, 12, 14, 4, 20},
      {"regional, west bound before the grid",
       FieldLayout(Range(19.75, -0.5, 20), Range(170.25, 0.5, 40), NC_DOUBLE, 0, 0), 160, 172, 0,
       90, 20, 4},
      {"north to south rows",
       FieldLayout(Range(89.5, -1, 180), Range(-179.5, 1, 360), NC_SHORT, 0, 0), -1, 1, -1, 1, 2,
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.file("rr.nc");
    Write(path, c.layout);
    Handle h(path);
    ASSERT_EQ(0, h.rc) << bw_grid_last_error(nullptr);
    bw_region r;
    ASSERT_EQ(0, bw_grid_region(h.g, c.west, c.east, c.south, c.north, &r))
        << bw_grid_last_error(h.g);
    EXPECT_EQ(c.nlat, r.nlat);
    EXPECT_EQ(c.nlon, r.nlon);
    EXPECT_GT(r.lat[0], r.lat[r.nlat - 1]);
    // Holds across 180 as well: the longitudes returned must not jump back there, even when the
    // stored ones do.
    for (size_t j = 1; j < r.nlon; j++) EXPECT_GT(r.lon[j], r.lon[j - 1]);
    for (size_t i = 0; i < r.nlat; i++)
      for (size_t j = 0; j < r.nlon; j++)
        ASSERT_TRUE(SameBits(One(h.g, BW_NEAREST, r.lat[i], r.lon[j]), r.data[i * r.nlon + j]));
    bw_region_free(&r);
  }
}

TEST_F(GridSampleTest, InfoDescribesTheHandle) {
  Layout s = FieldLayout(Range(89.5, -1, 180), Range(0.5, 1, 360), NC_SHORT, 0, 0);
  s.atts.push_back({"scale_factor", NC_DOUBLE, {0.5}});
  // Two missing values next to the _FillValue that FieldLayout has already set; the handle has to
  // report the two kinds separately.
  s.atts.push_back({"missing_value", NC_SHORT, {-1, -2}});
  s.lead = {{"time", 2, {0, 1}, "days since 2020-01-01", "noleap"}};
  const std::string path = tmp.file("info.nc");
  Write(path, s);
  Handle h(path);
  ASSERT_EQ(0, h.rc) << bw_grid_last_error(nullptr);
  bw_grid_info i;
  ASSERT_EQ(0, bw_grid_get_info(h.g, &i));
  EXPECT_STREQ("z", i.varname);
  EXPECT_EQ(NC_SHORT, i.nc_type);
  EXPECT_STREQ("lat", i.lat.coord);
  EXPECT_EQ(180u, i.lat.n);
  // The step keeps the sign of the storage order, negative for rows from north to south, while
  // lo_edge is the southern end: the last centre at -89.5 less half a cell.
  EXPECT_DOUBLE_EQ(-1, i.lat.step);
  EXPECT_DOUBLE_EQ(-90, i.lat.lo_edge);
  // 360 columns of one degree close the circle. None of them is stored twice, so repeated stays 0.
  EXPECT_EQ(1, i.lon.periodic);
  EXPECT_EQ(0, i.lon.repeated);
  // The file carries no node_offset attribute, which is reported as -1 and so differs from an
  // attribute of 0.
  EXPECT_EQ(-1, i.node_offset);
  EXPECT_EQ(1, i.has_fill);
  EXPECT_EQ(2u, i.n_missing);
  EXPECT_EQ(1, i.packed);
  EXPECT_DOUBLE_EQ(0.5, i.scale_factor);
  // Has to stop the test on a mismatch, because the next two checks read the first entry of the
  // leading dimensions.
  ASSERT_EQ(1u, i.n_lead);
  EXPECT_STREQ("time", i.lead_dim[0]);
  EXPECT_EQ(2u, i.lead_len[0]);
  EXPECT_STREQ("noleap", i.calendar);
  // The second step is one day after the start of the axis.
  EXPECT_STREQ("2020-01-02T00:00:00Z", i.time_last_iso);
  EXPECT_EQ(BW_EARG, bw_grid_get_info(nullptr, &i));
}

}  // namespace
