// The series of files as one grid, against a brute-force reference: each
// step's cells sampled by searching their centres (grid_sample_ref.h), the
// bracketing steps and levels found by scanning every one of them.
#include "grid_series.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "grid_sample.h"
#include "grid_sample_ref.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The field every file holds, in absolute days since 2020-01-01.
double Field(double day, double z, double lat, double lon) {
  // Linear in day and depth, so a value blended between two steps or levels still tracks the
  // field, and dependent on all four coordinates, so a mixed-up step, level, row or column shows
  // in the value. One day adds 0.5, and 10 units of depth add 0.1.
  return 10 + 0.5 * day + 0.01 * z + 3 * std::sin(lat / 20) + 2 * std::cos(lon / 30);
}

// A holed cell of some steps: no data there.
bool Hole(size_t step, size_t row, size_t col) { return (row * 7 + col * 3 + step) % 11 == 0; }

// Days are held on one absolute scale, and the writer converts them to the file's units. The units
// text, origin and unit must be set to agree, as nothing derives one from another: "hours since
// 2020-01-02" goes with origin 1 and unit 1/24.
struct FileSpec {
  std::string units = "days since 2020-01-01";
  double origin = 0;           // the units' origin in days since 2020-01-01
  double unit = 1;             // days per unit
  std::string calendar;        // written when not empty
  std::vector<double> days;    // steps in absolute days; empty: no time axis
  std::vector<double> depths;  // a depth axis when not empty
  std::string positive = "down";
  size_t nlat = 18, nlon = 36;  // a global 10-degree grid
  bool lat_desc = false;
  std::string var = "sst";
  bool holes = true;
};

// Builds the dimensions in the order time, depth, latitude, longitude, leaving out an axis whose
// list is empty. The data loops further down run in that same order, so the two must be changed
// together.
void WriteSeriesFile(const std::string &path, const FileSpec &f) {
  const int nc = bwtest::CreateNc4(path);
  int dt = -1, dz = -1, dy = -1, dx = -1, vt = -1, vz = -1, vy = -1, vx = -1, v = -1;
  std::vector<int> dims;
  // Without days the variable has no time dimension at all, which differs from a time axis of
  // length one and is what the tests of files without time need.
  if (!f.days.empty()) {
    nc_def_dim(nc, "time", f.days.size(), &dt);
    nc_def_var(nc, "time", NC_DOUBLE, 1, &dt, &vt);
    nc_put_att_text(nc, vt, "units", f.units.size(), f.units.c_str());
    if (!f.calendar.empty())
      nc_put_att_text(nc, vt, "calendar", f.calendar.size(), f.calendar.c_str());
    dims.push_back(dt);
  }
  if (!f.depths.empty()) {
    nc_def_dim(nc, "depth", f.depths.size(), &dz);
    nc_def_var(nc, "depth", NC_DOUBLE, 1, &dz, &vz);
    nc_put_att_text(nc, vz, "positive", f.positive.size(), f.positive.c_str());
    dims.push_back(dz);
  }
  nc_def_dim(nc, "lat", f.nlat, &dy);
  nc_def_dim(nc, "lon", f.nlon, &dx);
  nc_def_var(nc, "lat", NC_DOUBLE, 1, &dy, &vy);
  nc_def_var(nc, "lon", NC_DOUBLE, 1, &dx, &vx);
  nc_put_att_text(nc, vy, "units", 13, "degrees_north");
  nc_put_att_text(nc, vx, "units", 12, "degrees_east");
  dims.push_back(dy);
  dims.push_back(dx);
  nc_def_var(nc, f.var.c_str(), NC_FLOAT, static_cast<int>(dims.size()), dims.data(), &v);
  const float fill = -999;
  nc_put_att_float(nc, v, "_FillValue", NC_FLOAT, 1, &fill);
  // Ends define mode; dimensions, variables and attributes are set before this and values after
  // it.
  nc_enddef(nc);
  std::vector<double> lat(f.nlat), lon(f.nlon), t;
  const double dlat = 180.0 / static_cast<double>(f.nlat),
               dlon = 360.0 / static_cast<double>(f.nlon);
  // Centres lie half a step in from the poles: 18 rows run from -85 to 85, or from 85 to -85 when
  // descending.
  for (size_t r = 0; r < f.nlat; r++)
    lat[r] = f.lat_desc ? 90 - dlat / 2 - dlat * r : -90 + dlat / 2 + dlat * r;
  // Longitudes start half a step past 0, so 36 columns run from 5 to 355 and the seam lies between
  // 355 and 5.
  for (size_t c = 0; c < f.nlon; c++) lon[c] = dlon / 2 + dlon * c;
  nc_put_var_double(nc, vy, lat.data());
  nc_put_var_double(nc, vx, lon.data());
  // From absolute days to the file's own count: day 1.5 with origin 1 and unit 1/24 is stored as
  // 12 hours.
  for (double d : f.days) t.push_back((d - f.origin) / f.unit);
  if (!t.empty()) nc_put_var_double(nc, vt, t.data());
  if (!f.depths.empty()) nc_put_var_double(nc, vz, f.depths.data());
  // A missing axis counts as length one, so the loops below still write one full field.
  const size_t nt = std::max<size_t>(f.days.size(), 1), nz = std::max<size_t>(f.depths.size(), 1);
  std::vector<float> data;
  // Longitude varies fastest and time slowest, the layout netCDF expects for dimensions defined in
  // this order.
  for (size_t k = 0; k < nt; k++)
    for (size_t iz = 0; iz < nz; iz++)
      for (size_t r = 0; r < f.nlat; r++)
        for (size_t c = 0; c < f.nlon; c++) {
          const double day = f.days.empty() ? 0 : f.days[k];
          const double z = f.depths.empty() ? 0 : f.depths[iz];
          // Holes shift with step plus level: row 0, column 0 is empty at sum 0 and filled at sum
          // 1. Neighbouring steps therefore lack data in different cells, which exercises blends
          // where just one side is missing.
          data.push_back(f.holes && Hole(k + iz, r, c)
                             ? fill
                             : static_cast<float>(Field(day, z, lat[r], lon[c])));
        }
  nc_put_var_float(nc, v, data.data());
  nc_close(nc);
}

// The decoded cells of one (step, level) of a file as the reference sees them.
bwtest::Ref RefOf(const std::string &path, size_t step, size_t level) {
  // Room for four dimension ids, the most WriteSeriesFile gives a variable.
  int nc = -1, v = -1, vy = -1, vx = -1, ndims = 0, dimids[4];
  EXPECT_EQ(NC_NOERR, nc_open(path.c_str(), NC_NOWRITE, &nc));
  nc_inq_varid(nc, "sst", &v);
  nc_inq_varid(nc, "lat", &vy);
  nc_inq_varid(nc, "lon", &vx);
  nc_inq_varndims(nc, v, &ndims);
  nc_inq_vardimid(nc, v, dimids);
  // Starts of 0 and counts of 1 select a single index per dimension; the loop then widens latitude
  // and longitude to their full length. Step 2 and level 1 of a file with all four axes give
  // starts 2, 1, 0, 0 and counts 1, 1, 18, 36.
  std::vector<size_t> start(static_cast<size_t>(ndims), 0), count(static_cast<size_t>(ndims), 1);
  for (int k = 0; k < ndims; k++) {
    char name[NC_MAX_NAME + 1];
    nc_inq_dimname(nc, dimids[k], name);
    const std::string d = name;
    if (d == "lat" || d == "lon")
      nc_inq_dimlen(nc, dimids[k], &count[static_cast<size_t>(k)]);
    else
      start[static_cast<size_t>(k)] = d == "time" ? step : level;
  }
  // Relies on latitude and longitude being the last two dimensions, in that order.
  const size_t nlat = count[static_cast<size_t>(ndims) - 2], nlon = count.back();
  std::vector<double> lat(nlat), lon(nlon), d(nlat * nlon);
  nc_get_var_double(nc, vy, lat.data());
  nc_get_var_double(nc, vx, lon.data());
  // Read as doubles with no fill handling by this code: the fill value -999 arrives as an ordinary
  // number and is passed to MakeRef along with the cells.
  EXPECT_EQ(NC_NOERR, nc_get_vara_double(nc, v, start.data(), count.data(), d.data()));
  nc_close(nc);
  return bwtest::MakeRef(lat, lon, d, -999);
}

// One time step with its fields. There is at least one level entry even when the files have no
// depth axis, so Sample can index level 0 without a special case.
struct RefStep {
  double day;
  std::vector<bwtest::Ref> levels;  // per level
};

// Brute force over every step (and level): the bracketing pair by scanning.
struct SeriesRef {
  // Times are on whatever scale the steps were filled with: absolute days from add, the handle's
  // own units from RefOfSeries. Sample must be asked on the same scale.
  std::vector<RefStep> steps;  // sorted by day
  std::vector<double> depths;  // as stored

  // Reads every step and level of the file into memory, so later answers need no file access.
  // Files can be added in any order.
  void add(const std::string &path, const FileSpec &f) {
    for (size_t k = 0; k < f.days.size(); k++) {
      RefStep s;
      s.day = f.days[k];
      for (size_t z = 0; z < std::max<size_t>(f.depths.size(), 1); z++)
        s.levels.push_back(RefOf(path, k, z));
      steps.push_back(s);
    }
    // The last file added sets the depths, so the files of one reference have to share their
    // levels.
    depths = f.depths;
    std::sort(steps.begin(), steps.end(),
              [](const RefStep &a, const RefStep &b) { return a.day < b.day; });
  }

  // Pairs (index, weight) along values x (any order) at v.
  static std::vector<std::pair<size_t, double>> Along(const std::vector<double> &x, double v,
                                                      bool nearest, bool clamp) {
    // NaN and infinite positions have no bracket. The empty result makes Sample answer BW_OUTSIDE.
    if (!std::isfinite(v)) return {};
    size_t below = SIZE_MAX, above = SIZE_MAX;
    // Finds the largest entry not above v and the smallest not below it, whatever the order of x.
    // For levels 100, 50, 10, 0.5 and v = 30, below is index 2 (10) and above is index 1 (50).
    for (size_t k = 0; k < x.size(); k++) {
      if (x[k] <= v && (below == SIZE_MAX || x[k] > x[below])) below = k;
      if (x[k] >= v && (above == SIZE_MAX || x[k] < x[above])) above = k;
    }
    // Only one side was found, so v lies beyond an end. With clamp the end entry answers alone;
    // without it there is no answer.
    if (below == SIZE_MAX || above == SIZE_MAX) {
      if (!clamp) return {};
      return {{below == SIZE_MAX ? above : below, 1.0}};
    }
    // On an entry exactly, that entry is used alone. Its neighbour is not read, so missing data
    // there cannot affect the result.
    if (below == above) return {{below, 1.0}};
    // The comparison is strict, so a tie goes to the higher entry: 0.5 between 0 and 1 takes 1.
    if (nearest) return {{v - x[below] < x[above] - v ? below : above, 1.0}};
    // The weight grows with the distance from the lower entry: 30 between 10 and 50 gives 0.5 to
    // each.
    const double w = (v - x[below]) / (x[above] - x[below]);
    return {{below, 1 - w}, {above, w}};
  }

  // Picks the steps and levels first, then samples each chosen field in space, blends levels
  // within a step and lastly blends the steps. Keeping that order keeps rounding differences
  // against the library small.
  double Sample(int method, bool tnear, bool znear, double lat, double lon, double day, double z,
                unsigned char *st) const {
    std::vector<double> days;
    for (const RefStep &s : steps) days.push_back(s.day);
    // Times beyond the first or last step are outside for both time methods, so clamp is false.
    // Levels differ: the nearest method clamps to the end level, the linear one does not.
    const auto tw = Along(days, day, tnear, false);
    const auto zw = depths.empty() ? std::vector<std::pair<size_t, double>>{{0, 1.0}}
                                   : Along(depths, z, znear, znear);
    // Decided before a cell is read, so a time or level off the axis gives BW_OUTSIDE even over a
    // cell without data.
    if (tw.empty() || zw.empty()) {
      *st = BW_OUTSIDE;
      return kNaN;
    }
    double v = 0;
    *st = BW_OK;
    for (size_t a = 0; a < tw.size(); a++) {
      double u = 0;
      for (size_t b = 0; b < zw.size(); b++) {
        unsigned char s = 0;
        const double x =
            bwtest::RefSample(steps[tw[a].first].levels[zw[b].first], method, lat, lon, &s);
        *st = std::max(*st, s);
        // The first entry is taken as it is, so a single level goes through without rounding. The
        // second weight is read only when b is 1, when it exists. For levels 10 and 50 at z = 20,
        // u becomes 0.75 of the first plus 0.25 of the second.
        u = b == 0 ? x : (1 - zw[1].second) * u + zw[1].second * x;
      }
      v = a == 0 ? u : (1 - tw[1].second) * v + tw[1].second * u;
    }
    // The status is the largest met over all contributing fields, so one missing cell of nonzero
    // weight spoils the blend, and the value must then be NaN whatever the arithmetic left.
    if (*st != BW_OK) v = kNaN;
    return v;
  }
};

// Each test gets its own directory. F only builds a path, which suits files that are to be missing
// or are written another way; Write also creates the file and returns the path, ready for Open.
class SeriesTest : public ::testing::Test {
 protected:
  bwtest::TempDir dir;
  std::string F(const std::string &n) { return dir.file(n); }
  std::string Write(const std::string &n, const FileSpec &f) {
    WriteSeriesFile(F(n), f);
    return F(n);
  }
};

// Returns the handle, or null with the reason in code. The caller closes a handle it gets.
bw_series *Open(const std::vector<std::string> &paths, const bw_series_options *opt, int *code) {
  std::vector<const char *> p;
  // These pointers borrow from the strings in paths, which outlive the open call. An empty list
  // passes a count of 0.
  for (const std::string &x : paths) p.push_back(x.c_str());
  bw_series *s = nullptr;
  *code = bw_series_open(p.data(), p.size(), opt, &s);
  return s;
}

// The days stay absolute whatever the units; origin and unit have to describe the same units as
// the text.
FileSpec Days(std::vector<double> days, const std::string &units = "days since 2020-01-01",
              double origin = 0, double unit = 1) {
  FileSpec f;
  f.days = days;
  f.units = units;
  f.origin = origin;
  f.unit = unit;
  return f;
}

TEST_F(SeriesTest, OpenRefusesFilesThatDoNotFit) {
  const std::string a = Write("a.nc", Days({0}));
  // Days 1 and 1.5 are stored as 0 and 12 hours, so b shares no stored unit with a but can still
  // join its series.
  const std::string b = Write("b.nc", Days({1, 1.5}, "hours since 2020-01-02", 1, 1.0 / 24));
  FileSpec geo = Days({5});
  // 72 columns instead of 36 give the file a different longitude axis, while its time would fit
  // the series.
  geo.nlon = 72;
  FileSpec novar = Days({5});
  novar.var = "other";
  FileSpec cal = Days({5});
  cal.calendar = "noleap";
  // Default days are empty, so this file is written without a time dimension.
  FileSpec notime;
  FileSpec depth = Days({5});
  depth.depths = {0, 10};
  Write("geo.nc", geo);
  Write("novar.nc", novar);
  Write("cal.nc", cal);
  Write("notime.nc", notime);
  Write("depth.nc", depth);
  // Day 1 is stored as 24 hours since 2020-01-01, the same instant as b's first step, stored as 0
  // hours since 2020-01-02. The clash shows only once both are converted to common units.
  Write("dup.nc", Days({1}, "hours since 2020-01-01", 0, 1.0 / 24));
  Write("dup_in.nc", Days({4, 4}));
  struct Case {
    const char *name;
    std::vector<std::string> files;
    int code;
    std::vector<std::string> words;  // in the message
  } cases[] = {
      {"geometry", {a, F("geo.nc")}, BW_EGEOMETRY, {"geo.nc", "latitude/longitude"}},
      {"no variable", {a, F("novar.nc")}, BW_ENOVAR, {"novar.nc"}},
      {"calendar", {a, F("cal.nc")}, BW_ECALENDAR, {"cal.nc", "noleap"}},
      {"no time axis", {a, F("notime.nc")}, BW_ETIME, {"notime.nc"}},
      {"leading dimensions", {a, F("depth.nc")}, BW_EINDEX, {"depth.nc"}},
      {"time in two files", {a, b, F("dup.nc")}, BW_ETIME, {"b.nc and ", "dup.nc", "2020-01-02"}},
      {"time twice in a file", {F("dup_in.nc")}, BW_ETIME, {"dup_in.nc", "twice"}},
      {"missing file", {a, F("none.nc")}, BW_EOPEN, {"none.nc"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int code = -1;
    bw_series *s = Open(c.files, nullptr, &code);
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(nullptr, s);
    // A refused open returns no handle, so its message is read through the null handle.
    const std::string msg = bw_series_last_error(nullptr);
    // The message must name the offending file and the cause, not just carry the right code.
    for (const std::string &w : c.words) EXPECT_NE(std::string::npos, msg.find(w)) << msg;
  }
  // Options.
  struct OptCase {
    const char *name;
    bw_series_options opt;
    std::string file;
    int code;
  };
  // Lists of fixed indices end with a null pointer.
  const char *fix_time[] = {"time=0", nullptr};
  const char *fix_depth[] = {"depth=0", nullptr};
  std::vector<OptCase> opts = {
      {"time method", {}, a, BW_EARG},     {"max gap", {}, a, BW_EARG},
      {"level value", {}, a, BW_EARG},     {"level method", {}, a, BW_EARG},
      {"no such level", {}, a, BW_EINDEX}, {"level outside", {}, F("depth.nc"), BW_EINDEX},
      {"time fixed", {}, a, BW_ETIME},     {"level fixed twice", {}, F("depth.nc"), BW_EINDEX},
  };
  // The assignments match the table above by position, so a case inserted in the table moves the
  // numbers here.
  opts[0].opt.time_method = 7;
  opts[1].opt.max_gap = kNaN;
  opts[2].opt.level = "depth=ten";
  opts[3].opt.level_method = 2;
  // File a has no depth dimension, so naming a level in it is an index error.
  opts[4].opt.level = "depth=5";
  // The levels run from 0 to 10. A fixed level of 11 is refused at open and not left to each
  // record's status.
  opts[5].opt.level = "depth=11";
  opts[6].opt.index = fix_time;
  // The level by value and the index both pin depth, which is refused instead of letting one of
  // them win.
  opts[7].opt.level = "depth=5";
  opts[7].opt.index = fix_depth;
  for (const OptCase &c : opts) {
    SCOPED_TRACE(c.name);
    int code = -1;
    EXPECT_EQ(nullptr, Open({c.file}, &c.opt, &code));
    EXPECT_EQ(c.code, code) << bw_series_last_error(nullptr);
  }
  int code = -1;
  // The output pointer and the path list are both null, and the call must return an error rather
  // than use them.
  EXPECT_EQ(BW_EARG, bw_series_open(nullptr, 1, nullptr, nullptr));
  EXPECT_EQ(nullptr, Open({}, nullptr, &code));
  EXPECT_EQ(BW_EARG, code);
}

TEST_F(SeriesTest, StepsAreTheUnionInReferenceUnits) {
  // Given out of order, with units that differ per file.
  const std::string a = Write("a.nc", Days({0.25, 0.5}));
  // 2020-02-01 is day 31, so the stored times are 0 and 6 hours.
  const std::string b = Write("b.nc", Days({31, 31.25}, "hours since 2020-02-01", 31, 1.0 / 24));
  // Day 3 lies one day after the origin 2020-01-03 and is stored as 1440 minutes.
  const std::string c = Write("c.nc", Days({3}, "minutes since 2020-01-03 00:00", 2, 1.0 / 1440));
  FileSpec desc = Days({10});
  // Rows stored north to south over the same centres still count as the same geometry, so d joins
  // the series.
  desc.lat_desc = true;
  const std::string d = Write("d.nc", desc);
  int code = -1;
  // File a comes first, and the series reports its times in a's units.
  bw_series *s = Open({a, b, c, d}, nullptr, &code);
  ASSERT_EQ(0, code) << bw_series_last_error(nullptr);
  bw_series_info info;
  ASSERT_EQ(0, bw_series_get_info(s, &info));
  EXPECT_EQ(4u, info.nfiles);
  EXPECT_STREQ("sst", info.varname);
  EXPECT_STREQ("days since 2020-01-01", info.time_units);
  EXPECT_EQ(86400.0, info.time_unit_seconds);
  // Steps come sorted by time, but the file numbers keep the order given to Open: c is 2, d is 3
  // and b is 1, so b's steps end the list. The index is the step's place within its own file.
  const double want[] = {0.25, 0.5, 3, 10, 31, 31.25};
  const size_t file[] = {0, 0, 2, 3, 1, 1}, index[] = {0, 1, 0, 0, 0, 1};
  ASSERT_EQ(6u, info.nsteps);
  for (size_t k = 0; k < 6; k++) {
    EXPECT_EQ(want[k], info.step_time[k]) << k;
    EXPECT_EQ(file[k], info.step_file[k]) << k;
    EXPECT_EQ(index[k], info.step_index[k]) << k;
  }
  // A quarter day past the origin is 06:00, and day 31.25 is 06:00 on the first of February.
  EXPECT_STREQ("2020-01-01T06:00:00Z", info.time_first_iso);
  EXPECT_STREQ("2020-02-01T06:00:00Z", info.time_last_iso);
  EXPECT_EQ(0u, info.opened);  // nothing opened before a sample
  bw_series_close(s);
}

// Random records over the series: in time (on steps, between them, outside,
// NaN) and in space, as the reference answers them.
struct Records {
  std::vector<double> lat, lon, time, level;
};

// The seed is fixed, so each call gives the same records on every run. The ranges overshoot on
// purpose: latitudes to 92 pass the poles, longitudes from -200 to 400 need wrapping, times reach
// one unit and levels five units past either end.
Records MakeRecords(size_t n, double t0, double t1, double z0, double z1, unsigned seed,
                    const std::vector<double> &on_steps) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> la(-92, 92), lo(-200, 400), t(t0 - 1, t1 + 1),
      z(z0 - 5, z1 + 5);
  Records r;
  for (size_t i = 0; i < n; i++) {
    r.lat.push_back(la(rng));
    r.lon.push_back(lo(rng));
    r.time.push_back(i % 7 == 0 ? on_steps[i % on_steps.size()] : t(rng));
    // Every ninth record sits exactly on z0, where a bracket search has only one side to find.
    r.level.push_back(i % 9 == 0 ? z0 : z(rng));
  }
  // Set after the loop so the drawn values of other records do not change. Records 1 and 2 must
  // exist, so n has to be at least 3.
  r.time[1] = kNaN;
  r.level[2] = kNaN;
  return r;
}

TEST_F(SeriesTest, AnswersAsTheReferenceInAnyOrderAndBatch) {
  // Daily files, one or two steps each, units differing per file, a gap.
  SeriesRef ref;
  std::vector<std::string> files;
  // A -1 means the file has no second step. The jump from day 2 to day 5 is the gap; max_gap stays
  // 0 in the options and the reference bridges the gap, so 0 must set no limit.
  const double days[][2] = {{0, -1}, {1, 1.5}, {2, -1}, {5, 6}, {7, -1}};
  for (size_t k = 0; k < 5; k++) {
    // Each file counts hours from its own date: file 3 starts on 2020-01-04, so day 5 is stored as
    // 48.
    FileSpec f = Days({days[k][0]}, "hours since 2020-01-0" + std::to_string(k + 1), k, 1.0 / 24);
    // The first file counts in days, which makes days the series' units and lets the record times
    // serve both the handle and the reference.
    if (k == 0) f = Days({0});
    if (days[k][1] >= 0) f.days.push_back(days[k][1]);
    files.push_back(Write("d" + std::to_string(k) + ".nc", f));
    ref.add(files.back(), f);
  }
  const Records r = MakeRecords(3000, 0, 7, 0, 0, 1, {0, 1, 1.5, 2, 5, 6, 7});
  const size_t n = r.lat.size();
  for (int tm : {BW_TIME_LINEAR, BW_TIME_NEAREST})
    for (int method : {BW_NEAREST, BW_BILINEAR}) {
      SCOPED_TRACE(std::to_string(tm) + "/" + std::to_string(method));
      bw_series_options opt{};
      opt.time_method = tm;
      // Two open at most, fewer than the five files, so sampling has to close some and go on to
      // others.
      opt.max_open = 2;
      int code = -1;
      // Given out of time order, with files[0] kept first because the first file sets the units.
      bw_series *s = Open({files[0], files[3], files[4], files[1], files[2]}, &opt, &code);
      ASSERT_EQ(0, code) << bw_series_last_error(nullptr);
      std::vector<double> v(n);
      std::vector<unsigned char> st(n);
      ASSERT_EQ(0, bw_series_sample(s, method, n, r.lat.data(), r.lon.data(), r.time.data(),
                                    nullptr, v.data(), st.data()));
      size_t ok = 0;
      for (size_t i = 0; i < n; i++) {
        unsigned char rs = 0;
        const double want =
            ref.Sample(method, tm == BW_TIME_NEAREST, false, r.lat[i], r.lon[i], r.time[i], 0, &rs);
        // The status is compared for every record, before the value, since the value has meaning
        // only with BW_OK.
        ASSERT_EQ(rs, st[i]) << i << " t=" << r.time[i] << " " << r.lat[i] << "," << r.lon[i];
        if (rs == BW_OK) {
          ok++;
          // A relative tolerance, as the library and the reference may round their blends
          // differently.
          EXPECT_NEAR(want, v[i], 1e-9 * std::fabs(want)) << i;
        } else {
          EXPECT_TRUE(std::isnan(v[i]));
        }
      }
      // Guards against a run that passes because nearly every record was outside or had no data.
      EXPECT_GT(ok, n / 3);
      bw_series_info info;
      bw_series_get_info(s, &info);
      EXPECT_LE(info.most_open, 2u);
      EXPECT_LE(info.opened, 7u);  // each step once
      // Shuffled records and single records, with one and many threads.
      std::vector<size_t> perm(n);
      // Record j of the shuffled set is record perm[j] of the first, which is how the answers are
      // matched up again below.
      for (size_t i = 0; i < n; i++) perm[i] = i;
      std::shuffle(perm.begin(), perm.end(), std::mt19937(5));
      Records q;
      for (size_t i : perm) {
        q.lat.push_back(r.lat[i]);
        q.lon.push_back(r.lon[i]);
        q.time.push_back(r.time[i]);
      }
      setenv("BRINDLEWICK_THREADS", "1", 1);
      std::vector<double> v2(n);
      std::vector<unsigned char> st2(n);
      ASSERT_EQ(0, bw_series_sample(s, method, n, q.lat.data(), q.lon.data(), q.time.data(),
                                    nullptr, v2.data(), st2.data()));
      unsetenv("BRINDLEWICK_THREADS");
      for (size_t j = 0; j < n; j++) {
        ASSERT_EQ(st[perm[j]], st2[j]);
        if (st2[j] == BW_OK) {
          // Exact equality: neither the order of the records nor the number of threads may change
          // the last bit of a value.
          ASSERT_EQ(v[perm[j]], v2[j]) << j;
        }
      }
      // Every 97th record alone, 31 calls in all, must also repeat the batch answer exactly.
      for (size_t i = 0; i < n; i += 97) {
        double one = 0;
        unsigned char s1 = 9;
        ASSERT_EQ(0, bw_series_sample(s, method, 1, &r.lat[i], &r.lon[i], &r.time[i], nullptr, &one,
                                      &s1));
        ASSERT_EQ(st[i], s1);
        if (s1 == BW_OK) {
          ASSERT_EQ(v[i], one);
        }
      }
      bw_series_close(s);
    }
}

}  // namespace

namespace {

// Runs both axes with both level methods, with a level per record and with two fixed ones, each
// against the reference. The fixed values lie midway between two levels (30 between 10 and 50) and
// exactly on one (10).
TEST_F(SeriesTest, LevelsByValueAndPerRecord) {
  // Depth positive down stored deepest first, and heights positive up
  // stored lowest first: both searched by value.
  struct Axis {
    const char *positive;
    std::vector<double> levels;
    // The lowest and highest level, given to MakeRecords, which draws up to 5 beyond them. Such
    // records are outside for the linear method and take the end level for the nearest one.
    double lo, hi;
    std::vector<std::string> fixed;
  } axes[] = {
      {"down", {100, 50, 10, 0.5}, 0.5, 100, {"depth=30", "depth=10"}},
      {"up", {-100, -50, -10, -0.5}, -100, -0.5, {"depth=-30", "depth=-10"}},
  };
  for (const Axis &ax : axes) {
    SeriesRef ref;
    std::vector<std::string> files;
    for (size_t k = 0; k < 3; k++) {
      // Two steps per file: days 0 and 1, then 2 and 3, then 4 and 5, so times between 1 and 2
      // blend steps of two files.
      FileSpec f = Days({static_cast<double>(2 * k), 2.0 * k + 1});
      f.depths = ax.levels;
      f.positive = ax.positive;
      files.push_back(Write(std::string(ax.positive) + std::to_string(k) + ".nc", f));
      ref.add(files.back(), f);
    }
    const Records r = MakeRecords(2000, 0, 5, ax.lo, ax.hi, 2, {0, 1, 2, 3, 4, 5});
    const size_t n = r.lat.size();
    std::vector<std::string> levels = ax.fixed;
    // The bare name selects the dimension and leaves the level to each record.
    levels.insert(levels.begin(), "depth");
    for (int zm : {BW_LEVEL_LINEAR, BW_LEVEL_NEAREST})
      for (const std::string &level : levels) {
        SCOPED_TRACE(std::to_string(zm) + " " + level);
        bw_series_options opt{};
        opt.level = level.c_str();
        opt.level_method = zm;
        int code = -1;
        bw_series *s = Open(files, &opt, &code);
        ASSERT_EQ(0, code) << bw_series_last_error(nullptr);
        bw_series_info info;
        bw_series_get_info(s, &info);
        EXPECT_STREQ("depth", info.level_dim);
        EXPECT_STREQ(ax.positive, info.level_positive);
        ASSERT_EQ(4u, info.nlevels);
        // Levels are reported as stored, not sorted: the first is 100 for the axis pointing down.
        EXPECT_EQ(ax.levels[0], info.levels[0]);
        const bool per = level == "depth";
        // Skips the six characters of "depth=", so "depth=-30" gives -30.
        const double fixed = per ? 0 : std::atof(level.c_str() + 6);
        std::vector<double> v(n);
        std::vector<unsigned char> st(n);
        ASSERT_EQ(0, bw_series_sample(s, BW_BILINEAR, n, r.lat.data(), r.lon.data(), r.time.data(),
                                      per ? r.level.data() : nullptr, v.data(), st.data()));
        size_t ok = 0;
        for (size_t i = 0; i < n; i++) {
          unsigned char rs = 0;
          // The reference gets the fixed level as if each record had asked for it, so fixed and
          // per-record levels are held to the same answer.
          const double want = ref.Sample(BW_BILINEAR, false, zm == BW_LEVEL_NEAREST, r.lat[i],
                                         r.lon[i], r.time[i], per ? r.level[i] : fixed, &rs);
          ASSERT_EQ(rs, st[i]) << i << " t=" << r.time[i] << " z=" << r.level[i];
          if (rs == BW_OK) {
            ok++;
            EXPECT_NEAR(want, v[i], 1e-9 * std::fabs(want)) << i;
          }
        }
        // A lower bar than in the test without levels, because records can now also fall outside
        // by level.
        EXPECT_GT(ok, n / 4);
        bw_series_get_info(s, &info);
        EXPECT_LE(info.most_open, 4u);
        // A per-record level array replaces a fixed one; and is needed without.
        EXPECT_EQ(per ? BW_EARG : 0, bw_series_sample(s, BW_BILINEAR, 1, r.lat.data(), r.lon.data(),
                                                      r.time.data(), nullptr, v.data(), st.data()));
        bw_series_close(s);
      }
  }
}

TEST_F(SeriesTest, MaxGapNoDataAndOutside) {
  FileSpec a = Days({0, 1});
  // Without holes, BW_NODATA in the cases below can come only from the gap limit.
  a.holes = false;
  FileSpec b = Days({10});
  b.holes = false;
  const std::string fa = Write("a.nc", a), fb = Write("b.nc", b);
  // The gap as an option, or set on the open handle (a bad value leaves it).
  for (bool later : {false, true}) {
    SCOPED_TRACE(later);
    bw_series_options opt{};
    // The limit is in the series' units, days. The cases measure it to the nearer step: 0.2 is
    // close enough to step 0 and 9.8 to step 10, while 0.5 is half a day from both its neighbours
    // and has no data.
    opt.max_gap = later ? 0 : 0.25;
    int code = -1;
    bw_series *s = Open({fa, fb}, &opt, &code);
    ASSERT_EQ(0, code) << bw_series_last_error(nullptr);
    if (later) {
      EXPECT_EQ(0, bw_series_set_max_gap(s, 0.25));
      // Negative, NaN and infinite limits are refused. The cases that follow still expect 0.25,
      // which shows that a refused value changed nothing.
      for (double bad : {-1.0, kNaN, HUGE_VAL}) EXPECT_EQ(BW_EARG, bw_series_set_max_gap(s, bad));
      EXPECT_EQ(BW_EARG, bw_series_set_max_gap(nullptr, 1));
    }
    struct Case {
      double lat, lon, t;
      unsigned char st;
    } cases[] = {
        {10, 20, 0.2, BW_OK},        {10, 20, 0.5, BW_NODATA},    {10, 20, 9.8, BW_OK},
        {10, 20, 5, BW_NODATA},      {95, 20, 5, BW_OUTSIDE},     {10, 20, 10.01, BW_OUTSIDE},
        {10, 20, -0.01, BW_OUTSIDE}, {10, kNaN, 0.1, BW_OUTSIDE},
    };
    // Latitude 95 at time 5 lies outside and also in the gap; BW_OUTSIDE must win.
    for (const Case &c : cases) {
      double v = 0;
      unsigned char st = 9;
      ASSERT_EQ(0, bw_series_sample(s, BW_BILINEAR, 1, &c.lat, &c.lon, &c.t, nullptr, &v, &st));
      EXPECT_EQ(c.st, st) << c.t;
      // The value is NaN exactly when the status is not BW_OK.
      EXPECT_EQ(c.st != BW_OK, std::isnan(v)) << c.t;
    }
    bw_series_close(s);
  }
  int code = -1;
  bw_series *s = nullptr;
  // No data at a step of weight 0 does not matter; of weight > 0 it does.
  FileSpec h = Days({0, 1});
  h.holes = true;
  const std::string fh = Write("h.nc", h);
  s = Open({fh}, nullptr, &code);
  ASSERT_EQ(0, code);
  for (size_t r = 0; r < 18; r++)
    for (size_t c = 0; c < 36; c++) {
      // Keeps cells empty at step 0 and filled at step 1. Row 0, column 0 is one: its sum is 0 at
      // step 0 and 1 at step 1.
      if (!(Hole(0, r, c) && !Hole(1, r, c))) continue;
      // The centres of the default 10-degree grid, so nearest sampling reads exactly the cell
      // chosen.
      const double lat = -85 + 10.0 * r, lon = 5 + 10.0 * c;
      // At time 1 the empty step has no weight and the answer is good; at 0 it is the only step,
      // and at 0.5 it carries half the weight, so both give no data.
      const double t[] = {0, 1, 0.5};
      const unsigned char want[] = {BW_NODATA, BW_OK, BW_NODATA};
      for (int k = 0; k < 3; k++) {
        double v = 0;
        unsigned char st = 9;
        ASSERT_EQ(0, bw_series_sample(s, BW_NEAREST, 1, &lat, &lon, &t[k], nullptr, &v, &st));
        EXPECT_EQ(want[k], st) << r << " " << c << " t=" << t[k];
      }
    }
  bw_series_close(s);
}

TEST_F(SeriesTest, OneFileIsASeriesOfOne) {
  // As a single handle with the time option, bit for bit.
  const std::string f = Write("one.nc", Days({0, 0.25, 0.5, 1.5}));
  int code = -1;
  bw_series *s = Open({f}, nullptr, &code);
  ASSERT_EQ(0, code);
  // Only the positions of these records are used; the time is set by the loop below, the same for
  // a whole batch.
  const Records r = MakeRecords(500, 0, 1.5, 0, 0, 3, {0, 0.5});
  for (double t : {0.0, 0.1, 0.25, 0.3, 1.2, 1.5}) {
    // The same text goes to both handles, so both turn it into the same number even where six
    // decimals are not exact.
    const std::string when = std::to_string(t);
    double tv = 0;
    ASSERT_EQ(0, bw_series_time(s, when.c_str(), &tv));
    bw_grid_options go{};
    go.time = when.c_str();
    bw_grid *g = nullptr;
    ASSERT_EQ(0, bw_grid_open(f.c_str(), &go, &g));
    const size_t n = r.lat.size();
    std::vector<double> want(n), got(n), times(n, tv);
    std::vector<unsigned char> ws(n), gs(n);
    ASSERT_EQ(
        0, bw_grid_sample(g, BW_BILINEAR, n, r.lat.data(), r.lon.data(), want.data(), ws.data()));
    ASSERT_EQ(0, bw_series_sample(s, BW_BILINEAR, n, r.lat.data(), r.lon.data(), times.data(),
                                  nullptr, got.data(), gs.data()));
    for (size_t i = 0; i < n; i++) {
      ASSERT_EQ(ws[i], gs[i]) << t << " " << i;
      if (ws[i] == BW_OK) {
        // Exact equality, so the series must blend its steps with the same arithmetic as the
        // single handle.
        ASSERT_EQ(want[i], got[i]) << t << " " << i;
      }
    }
    bw_grid_close(g);
  }
  // Several steps need a time per record.
  double v = 0;
  const double lat = 0, lon = 0;
  // Three refusals: no times although there are four steps, an unknown method, and a level without
  // a level dimension. The address of lat doubles as an array holding a single 0.
  EXPECT_EQ(BW_EARG, bw_series_sample(s, BW_NEAREST, 1, &lat, &lon, nullptr, nullptr, &v, nullptr));
  EXPECT_EQ(BW_EARG, bw_series_sample(s, 5, 1, &lat, &lon, &lat, nullptr, &v, nullptr));
  EXPECT_EQ(BW_EARG, bw_series_sample(s, BW_NEAREST, 1, &lat, &lon, &lat, &lat, &v, nullptr));
  bw_series_close(s);
  // A file without a time axis answers every record, and takes no times.
  FileSpec nt;
  nt.holes = false;
  s = Open({Write("notime.nc", nt)}, nullptr, &code);
  ASSERT_EQ(0, code);
  unsigned char st = 9;
  ASSERT_EQ(0, bw_series_sample(s, BW_NEAREST, 1, &lat, &lon, nullptr, nullptr, &v, &st));
  EXPECT_EQ(BW_OK, st);
  // The point 0, 0 lies on cell edges in both directions, and the expected cell is the one centred
  // at 5, 5. Floats are compared because the file stores floats.
  EXPECT_FLOAT_EQ(static_cast<float>(Field(0, 0, 5, 5)), static_cast<float>(v));
  // A time is an error for a series without a time axis, not something to be ignored.
  EXPECT_EQ(BW_EARG, bw_series_sample(s, BW_NEAREST, 1, &lat, &lon, &lat, nullptr, &v, &st));
  double t = 0;
  EXPECT_EQ(BW_ETIME, bw_series_time(s, "2020-01-01", &t));
  bw_series_close(s);
}

// The expected numbers follow from month lengths: in noleap, 2002-03-01 is 365 + 31 + 28 = 424
// days after 2001-01-01, and in 360_day, 2001-02-30 is 30 + 29 = 59. Dates a calendar lacks, such
// as January 31 in 360_day, must give BW_ETIME. A plain number is taken in the series' units, so
// 12.25 is 06:00 on January 13.
TEST_F(SeriesTest, TimeTextInTheSeriesCalendar) {
  struct Case {
    const char *calendar, *units, *when;
    int code;
    double want;
    const char *iso;  // of want
  } cases[] = {
      {"", "days since 2020-01-01", "2020-02-29T12:00", 0, 59.5, "2020-02-29T12:00:00Z"},
      {"standard", "hours since 2020-01-01", "2021-02-29", BW_ETIME, 0, ""},
      {"noleap", "days since 2001-01-01", "2002-03-01", 0, 424, "2002-03-01T00:00:00Z"},
      {"noleap", "days since 2001-01-01", "2004-02-29", BW_ETIME, 0, ""},
      {"360_day", "days since 2001-01-01", "2001-02-30", 0, 59, "2001-02-30T00:00:00Z"},
      {"360_day", "days since 2001-01-01", "2001-01-31", BW_ETIME, 0, ""},
      {"all_leap", "days since 2001-01-01", "2001-03-01", 0, 60, "2001-03-01T00:00:00Z"},
      {"julian", "days since 1900-01-01", "1900-02-29", 0, 59, "1900-02-29T00:00:00Z"},
      {"", "days since 2020-01-01", "12.25", 0, 12.25, "2020-01-13T06:00:00Z"},
      {"", "days since 2020-01-01", "yesterday", BW_ETIME, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.calendar) + " " + c.when);
    // The single step is stored as 0, which holds for any units text, so only units and calendar
    // change between cases.
    FileSpec f = Days({0});
    f.units = c.units;
    f.calendar = c.calendar;
    int code = -1;
    bw_series *s = Open({Write("cal.nc", f)}, nullptr, &code);
    ASSERT_EQ(0, code) << bw_series_last_error(nullptr);
    double t = -1;
    EXPECT_EQ(c.code, bw_series_time(s, c.when, &t)) << bw_series_last_error(s);
    if (c.code == 0) {
      EXPECT_EQ(c.want, t);
      char buf[64];
      ASSERT_EQ(0, bw_series_format_time(s, t, buf, sizeof buf));
      EXPECT_STREQ(c.iso, buf);
      // A buffer too short for the text is refused and left as an empty string, not as a cut-off
      // date.
      EXPECT_EQ(BW_EARG, bw_series_format_time(s, t, buf, 5));
      EXPECT_STREQ("", buf);
    }
    bw_series_close(s);
  }
}

TEST_F(SeriesTest, NoLeapSeriesWithUnitsPerFile) {
  // Two noleap files whose origins differ: 2001-02-28 and 2001-03-01 are one
  // day apart.
  FileSpec a = Days({0});
  a.units = "days since 2001-02-28";
  a.calendar = "noleap";
  // These days count from the file's own date, because origin stays 0. They are stored as 0 and 1
  // hours since 2001-03-01.
  FileSpec b = Days({0, 1.0 / 24});
  b.units = "hours since 2001-03-01";
  // Another name for the noleap calendar; the two files must be accepted as having the same one.
  b.calendar = "365_day";
  b.origin = 0;
  b.unit = 1.0 / 24;
  int code = -1;
  bw_series *s = Open({Write("a.nc", a), Write("b.nc", b)}, nullptr, &code);
  ASSERT_EQ(0, code) << bw_series_last_error(nullptr);
  bw_series_info info;
  bw_series_get_info(s, &info);
  ASSERT_EQ(3u, info.nsteps);
  EXPECT_EQ(0, info.step_time[0]);
  EXPECT_EQ(1, info.step_time[1]);
  // 1/24 has no exact binary form, so this step is compared within a few units in the last place,
  // unlike the whole days above.
  EXPECT_DOUBLE_EQ(1 + 1.0 / 24, info.step_time[2]);
  EXPECT_STREQ("2001-03-01T01:00:00Z", info.time_last_iso);
  bw_series_close(s);
}

}  // namespace

// ---- Against xarray (and CDO's files), on series they write.

namespace {

const char kPython[] = "/usr/bin/python3";
const std::string kScript = std::string(BRINDLEWICK_SOURCE_DIR) + "/test/grid_series_peer.py";

// Shared by the tests of the suite, so the script writes its files once. It is a pointer because
// it must be created and deleted at the suite's start and end.
bwtest::TempDir *peer_dir = nullptr;
// The script's output when making the files failed. SetUp checks it, so the failure is reported in
// each test that needs the files.
std::string peer_error;

class SeriesPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_dir = new bwtest::TempDir;
    std::string out;
    if (bwtest::RunCommand(
            std::string(kPython) + " " + kScript + " make " + peer_dir->path() + " 2>&1", &out) !=
        0)
      peer_error = out;
  }
  static void TearDownTestSuite() {
    delete peer_dir;
    peer_dir = nullptr;
  }
  void SetUp() override { ASSERT_EQ("", peer_error); }
};

// The reference of a series as the handle lists its steps and levels.
SeriesRef RefOfSeries(const bw_series_info &info) {
  // Steps, times and levels are taken from the handle, so this reference checks the sampling and
  // not the listing. Its times are in the series' units, not in days since 2020-01-01.
  SeriesRef r;
  for (size_t k = 0; k < info.nsteps; k++) {
    RefStep s;
    s.day = info.step_time[k];
    for (size_t z = 0; z < std::max<size_t>(info.nlevels, 1); z++)
      s.levels.push_back(RefOf(info.paths[info.step_file[k]], info.step_index[k], z));
    r.steps.push_back(s);
  }
  // Without levels this stays empty, and Sample then uses the single field stored for each step.
  r.depths.assign(info.levels, info.levels + info.nlevels);
  return r;
}

// Values are split on white space and kept in the order written, one per record; the caller checks
// the count.
std::vector<double> ReadValues(const std::string &path) {
  std::vector<double> v;
  std::istringstream in(bwtest::ReadFile(path));
  std::string w;
  while (in >> w) v.push_back(w == "nan" ? kNaN : std::strtod(w.c_str(), nullptr));
  return v;
}

// Each case goes one way: open the series, list its steps, write random records to a text file,
// let the script sample them, then compare the library with the brute-force reference and with
// xarray. Both methods use the same records and the same script run.
TEST_F(SeriesPeerTest, AgreesWithXarray) {
  struct Case {
    const char *name;
    std::vector<std::string> files;  // the first gives the reference units
    bool depth;
  } cases[] = {
      {"daily files",
       {"daily/sst_20200101.nc", "daily/sst_20200107.nc", "daily/sst_20200103.nc",
        "daily/sst_20200102.nc", "daily/sst_20200105.nc", "daily/sst_20200104.nc",
        "daily/sst_20200106.nc", "daily/sst_20200112.nc", "daily/sst_20200109.nc",
        "daily/sst_20200108.nc", "daily/sst_20200110.nc", "daily/sst_20200111.nc"},
       false},
      {"a month of 6-hourly steps", {"monthly_6h.nc"}, false},
      {"units per file", {"units/m02.nc", "units/m01.nc"}, false},
      {"noleap", {"noleap/n1.nc", "noleap/n0.nc", "noleap/n2.nc"}, false},
      {"depth positive down", {"depth.nc"}, true},
      {"CDO", {"cdo/c0.nc", "cdo/c1.nc", "cdo/c2.nc"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    std::string list;
    for (const std::string &f : c.files) {
      paths.push_back(peer_dir->file(f));
      list += " " + paths.back();
    }
    bw_series_options opt{};
    opt.level = c.depth ? "depth" : nullptr;
    int code = -1;
    // This handle serves to list steps, units and calendar; the sampling below opens its own with
    // the methods under test.
    bw_series *s = Open(paths, &opt, &code);
    ASSERT_EQ(0, code) << bw_series_last_error(nullptr);
    bw_series_info info;
    bw_series_get_info(s, &info);
    const SeriesRef ref = RefOfSeries(info);
    // Between the outermost longitudes xarray does not wrap (its nearest
    // cell lies on the wrong side of the seam).
    bw_grid *g = nullptr;
    ASSERT_EQ(0, bw_grid_open(paths[0].c_str(), nullptr, &g));
    bw_grid_info gi;
    bw_grid_get_info(g, &gi);
    // The last centre from the first and the step: 5 + 10 * 35 = 355 on a 36-column grid. The step
    // may be negative, hence the min and max that follow.
    const double lon_a = gi.lon.first, lon_b = gi.lon.first + gi.lon.step * (gi.lon.n - 1.0);
    const double seam_lo = std::min(lon_a, lon_b), seam_hi = std::max(lon_a, lon_b);
    bw_grid_close(g);
    const double t0 = info.step_time[0], t1 = info.step_time[info.nsteps - 1];
    std::vector<double> on(info.step_time, info.step_time + info.nsteps);
    const double span = t1 - t0;
    // Widens the time range by 3 percent at each end, on top of the one unit MakeRecords adds, so
    // that long series also get records outside.
    const Records r = MakeRecords(2000, t0 - 0.03 * span, t1 + 0.03 * span, -5, 205, 11, on);
    const size_t n = r.lat.size();
    std::string in;
    char line[160];
    for (size_t i = 0; i < n; i++) {
      // 17 significant digits bring a double back unchanged, so both sides sample exactly the same
      // points. The one NaN level is written as 0.
      std::snprintf(line, sizeof line, "%.17g %.17g %.17g %.17g\n", r.lat[i], r.lon[i], r.time[i],
                    std::isnan(r.level[i]) ? 0.0 : r.level[i]);
      in += line;
    }
    const std::string fin = bwtest::WriteFile(peer_dir->file("in.txt"), in);
    const std::string fout = peer_dir->file("out");
    std::string out;
    // The units and calendar are quoted because the units text contains spaces; error output is
    // joined in, so a failure shows its reason.
    ASSERT_EQ(0, bwtest::RunCommand(std::string(kPython) + " " + kScript + " sample " + fin + " " +
                                        fout + " '" + info.time_units + "' '" + info.calendar +
                                        "'" + list + " 2>&1",
                                    &out))
        << out;
    std::vector<double> level = r.level;
    level[2] = 0;  // as xarray was given it
    for (int method : {BW_BILINEAR, BW_NEAREST}) {
      const bool nn = method == BW_NEAREST;
      // One method applies to space, time and level alike, to match the script's two outputs,
      // linear and nearest.
      opt.time_method = nn ? BW_TIME_NEAREST : BW_TIME_LINEAR;
      opt.level_method = nn ? BW_LEVEL_NEAREST : BW_LEVEL_LINEAR;
      bw_series *sm = Open(paths, &opt, &code);
      ASSERT_EQ(0, code);
      std::vector<double> v(n);
      std::vector<unsigned char> st(n);
      ASSERT_EQ(0, bw_series_sample(sm, method, n, r.lat.data(), r.lon.data(), r.time.data(),
                                    c.depth ? level.data() : nullptr, v.data(), st.data()));
      bw_series_close(sm);
      const std::vector<double> xv = ReadValues(fout + (nn ? ".nearest" : ".linear"));
      ASSERT_EQ(n, xv.size());
      size_t agree = 0, own = 0;
      for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(std::to_string(method) + " record " + std::to_string(i) + ": " +
                     std::to_string(r.lat[i]) + " " + std::to_string(r.lon[i]) + " t " +
                     std::to_string(r.time[i]) + " z " + std::to_string(level[i]));
        unsigned char rs = 0;
        const double want =
            ref.Sample(method, nn, nn, r.lat[i], r.lon[i], r.time[i], level[i], &rs);
        // The brute-force reference comes first and covers every record, including those that the
        // comparison with xarray passes over below.
        ASSERT_EQ(rs, st[i]);
        if (rs == BW_OK) {
          ASSERT_NEAR(want, v[i], 1e-9 * std::fabs(want));
        }
        if (st[i] == BW_OUTSIDE) continue;
        if (std::isnan(xv[i])) {
          // xarray has no value next to a missing corner or across the seam
          // (and none in a cell without data, nor do we).
          if (nn) {
            ASSERT_EQ(BW_NODATA, st[i]);
          }
          // Counts records where the library has a value and xarray has none. It is only printed
          // if too few records agree.
          own += st[i] == BW_OK;
          continue;
        }
        ASSERT_EQ(BW_OK, st[i]) << xv[i];
        // Brings the longitude into 0 to 360: fmod keeps the sign, so -200 stays -200, and adding
        // 360 and reducing again gives 160.
        const double lon360 = std::fmod(std::fmod(r.lon[i], 360.0) + 360.0, 360.0);
        // Only the nearest method needs this test. With the linear one xarray gives NaN across the
        // seam, and such records were passed over above.
        if (nn && (lon360 < seam_lo || lon360 > seam_hi)) continue;
        if (nn) {
          // Nearest copies a stored cell, so the two must match exactly; the linear blend is
          // allowed rounding.
          ASSERT_EQ(xv[i], v[i]);
        } else {
          ASSERT_NEAR(xv[i], v[i], 1e-9 * std::max(1.0, std::fabs(xv[i])));
        }
        agree++;
      }
      // Demands that at least a third of the records were really compared, since the skips above
      // could otherwise empty the test.
      EXPECT_GT(agree, n / 3) << own;
    }
    bw_series_close(s);
  }
}

}  // namespace

namespace {

TEST_F(SeriesTest, OneFileOpenAtATimeAndAFileGoneSinceOpen) {
  std::vector<std::string> files;
  for (int k = 0; k < 4; k++)
    files.push_back(Write("f" + std::to_string(k) + ".nc", Days({1.0 * k})));
  bw_series_options opt{};
  // With one step in each file, a time between two steps needs two files, yet only one may be
  // open. The first file's share has to be taken before the next is opened.
  opt.max_open = 1;
  int code = -1;
  bw_series *s = Open(files, &opt, &code);
  ASSERT_EQ(0, code);
  const Records r = MakeRecords(400, 0, 3, 0, 0, 4, {0, 1, 2, 3});
  const size_t n = r.lat.size();
  std::vector<double> v(n);
  ASSERT_EQ(0, bw_series_sample(s, BW_BILINEAR, n, r.lat.data(), r.lon.data(), r.time.data(),
                                nullptr, v.data(), nullptr));
  bw_series_info info;
  bw_series_get_info(s, &info);
  EXPECT_EQ(1u, info.max_open);
  EXPECT_EQ(1u, info.most_open);
  EXPECT_EQ(1u, info.open_now);
  // Four opens for four files although 400 records jump between them in time, so files are not
  // reopened for each record.
  EXPECT_EQ(4u, info.opened);
  ASSERT_EQ(0, std::remove(files[2].c_str()));
  // The file existed when the series was opened but is gone when sampling returns to it. The call
  // must fail as a whole and name the file.
  EXPECT_EQ(BW_EOPEN, bw_series_sample(s, BW_BILINEAR, n, r.lat.data(), r.lon.data(), r.time.data(),
                                       nullptr, v.data(), nullptr));
  EXPECT_NE(std::string::npos, std::string(bw_series_last_error(s)).find("f2.nc"))
      << bw_series_last_error(s);
  bw_series_close(s);
}

}  // namespace

namespace {

// A one-step file of a short variable with the given packing attributes.
std::string WritePacked(const std::string &path, nc_type scale, nc_type offset) {
  // Return codes aside, the layout is fixed: one step of two rows by four columns, enough for a
  // value type to be asked for.
  const int nc = bwtest::CreateNc4(path);
  int dt, dy, dx, vt, vy, vx, v;
  nc_def_dim(nc, "time", 1, &dt);
  nc_def_dim(nc, "lat", 2, &dy);
  nc_def_dim(nc, "lon", 4, &dx);
  nc_def_var(nc, "time", NC_DOUBLE, 1, &dt, &vt);
  nc_put_att_text(nc, vt, "units", 21, "days since 2020-01-01");
  nc_def_var(nc, "lat", NC_DOUBLE, 1, &dy, &vy);
  nc_def_var(nc, "lon", NC_DOUBLE, 1, &dx, &vx);
  const int dims[3] = {dt, dy, dx};
  nc_def_var(nc, "sst", NC_SHORT, 3, dims, &v);
  const double half = 0.5;
  // NC_NAT leaves the attribute out. Otherwise its argument is the type the attribute is stored
  // as, and 0.5 is exact in both float and double.
  if (scale != NC_NAT) nc_put_att_double(nc, v, "scale_factor", scale, 1, &half);
  if (offset != NC_NAT) nc_put_att_double(nc, v, "add_offset", offset, 1, &half);
  nc_enddef(nc);
  const double t = 0, lat[2] = {-45, 45}, lon[4] = {45, 135, 225, 315};
  const short cells[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  nc_put_var_double(nc, vt, &t);
  nc_put_var_double(nc, vy, lat);
  nc_put_var_double(nc, vx, lon);
  nc_put_var_short(nc, v, cells);
  nc_close(nc);
  return path;
}

}  // namespace

// The type depends on the packing attributes and the raw option, not on the stored type alone.
// Unpacked values take the type of scale_factor, or of add_offset when there is no scale; with a
// float scale and a double offset the answer is float. With raw set, or without packing, it is the
// stored short.
TEST_F(SeriesTest, ValueTypeIsWhatTheReaderGets) {
  struct Case {
    const char *what;
    std::string path;
    int raw, want;
  };
  const Case cases[] = {
      {"float", Write("vt_float.nc", Days({0})), 0, NC_FLOAT},
      {"short, float scale", WritePacked(F("vt_fs.nc"), NC_FLOAT, NC_NAT), 0, NC_FLOAT},
      {"short, stored", WritePacked(F("vt_raw.nc"), NC_FLOAT, NC_NAT), 1, NC_SHORT},
      {"short, double offset", WritePacked(F("vt_do.nc"), NC_NAT, NC_DOUBLE), 0, NC_DOUBLE},
      {"short, float scale and double offset", WritePacked(F("vt_fd.nc"), NC_FLOAT, NC_DOUBLE), 0,
       NC_FLOAT},
      {"short, not packed", WritePacked(F("vt_plain.nc"), NC_NAT, NC_NAT), 0, NC_SHORT},
  };
  for (const Case &c : cases) {
    bw_series_options opt{};
    opt.raw = c.raw;
    int code = -1;
    bw_series *s = Open({c.path}, &opt, &code);
    ASSERT_EQ(0, code) << c.what;
    int type = -1;
    EXPECT_EQ(0, bw_series_value_type(s, &type));
    EXPECT_EQ(c.want, type) << c.what;
    EXPECT_EQ(BW_EARG, bw_series_value_type(s, nullptr));
    bw_series_close(s);
  }
  // A refused call must leave the output untouched, so the 7 has to survive.
  int type = 7;
  EXPECT_EQ(BW_EARG, bw_series_value_type(nullptr, &type));
  EXPECT_EQ(7, type);
}

TEST_F(SeriesTest, UnevenStepsBracketAsASingleHandleDoes) {
  // Ten daily steps and one far later: times between any two of them, on
  // them and at the ends take the steps a single handle's time option takes.
  const std::string f = Write("uneven.nc", Days({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100}));
  int code = -1;
  bw_series *s = Open({f}, nullptr, &code);
  ASSERT_EQ(0, code);
  // Only the latitudes and longitudes are used; every record of a batch takes the loop's time.
  const Records r = MakeRecords(200, 0, 1.5, 0, 0, 3, {0, 0.5});
  const size_t n = r.lat.size();
  for (double t : {0.0, 0.5, 4.25, 8.999, 9.0, 9.5, 50.0, 99.9, 100.0}) {
    bw_grid_options go{};
    // The times have at most three decimals, so the six written here read back as the same double,
    // and the series can be given t directly.
    const std::string when = std::to_string(t);
    go.time = when.c_str();
    bw_grid *g = nullptr;
    ASSERT_EQ(0, bw_grid_open(f.c_str(), &go, &g));
    std::vector<double> want(n), got(n), times(n, t);
    std::vector<unsigned char> ws(n), gs(n);
    ASSERT_EQ(
        0, bw_grid_sample(g, BW_BILINEAR, n, r.lat.data(), r.lon.data(), want.data(), ws.data()));
    ASSERT_EQ(0, bw_series_sample(s, BW_BILINEAR, n, r.lat.data(), r.lon.data(), times.data(),
                                  nullptr, got.data(), gs.data()));
    for (size_t i = 0; i < n; i++) {
      ASSERT_EQ(ws[i], gs[i]) << t << " " << i;
      if (ws[i] == BW_OK) {
        // Exact equality, so both must choose the same two steps and compute the same weights.
        ASSERT_EQ(want[i], got[i]) << t << " " << i;
      }
    }
    bw_grid_close(g);
  }
  bw_series_close(s);
}
