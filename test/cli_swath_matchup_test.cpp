// grid value with a match-up window and grid region --nc, run as real
// processes on the level-2 granule the project creates from its template:
// records matched only with pixels of their time (as the library answers),
// the errors of the window, and the subset of a box as xarray and CDO read it.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "factories.h"
#include "grid_sample.h"
#include "swath_granule.h"
#include "tempdir.h"

namespace {

// Each test builds a swath granule in its temporary folder, runs the program on it and checks the
// printed text, exit status or written subset. The fixture keeps the layout the granule was made
// from, so a test can compute the position of a line and pixel and feed it back as a record.
// Expected answers come from the library called in this process, from hand-worked numbers, or from
// another form of the same input. The tests that need a packed variable add it before the program
// runs, because they open the granule for writing and close it again first.
const std::string kTemplate = std::string(BRINDLEWICK_SOURCE_DIR) + "/examples/l2_ocean_dim.cdl";

// The arguments are one piece of command text, so an option value that holds blanks carries its
// own quotes inside it, as --time-units does below.
bwtest::ProgramRun Cli(const bwtest::TempDir &tmp, const std::string &args,
                       const std::string &input = "") {
  return bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, input);
}

// Keeps empty fields between separators but yields nothing after a final one: "a\nb\n" gives two
// entries, not three. That is why the line counts below are the header plus the records, with no
// extra empty line.
std::vector<std::string> Split(const std::string &text, char sep) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string x;
  while (std::getline(in, x, sep)) out.push_back(x);
  return out;
}

class CliSwathMatchupTest : public bwtest::TempDirTest {
 protected:
  // Must stay as it was when the granule was made: At and the position checks compute from it, not
  // from the file, so a change after SetUp would make them describe pixels the granule does not
  // have.
  bwtest::GranuleLayout layout;
  std::string granule;
  void SetUp() override {
    bwtest::TempDirTest::SetUp();
    granule = tmp.file("granule.nc");
    bwtest::MakeGranule(granule, kTemplate, layout);
  }
  // Seventeen significant digits bring a double back exactly when parsed, so the program and the
  // library, which gets the same text through std::stod, are asked about identical positions.
  std::string At(size_t line, size_t pixel) const {
    double a, b;
    bwtest::GranulePosition(layout, line, pixel, &a, &b);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g,%.17g", a, b);
    return buf;
  }
  // Adds geophysical_data/sst beside chlor_a: shorts packed with a
  // scale_factor of scale_type (fill -1), the stored values line after line.
  void AddSst(nc_type scale_type, double scale, const std::vector<short> &stored) {
    // The dimensions are looked up in the root group, and the variable is defined in the child
    // group, which sees its parents' dimensions. The function returns void because the ASSERT
    // macros need that.
    int nc, geo, sst, dims[2];
    ASSERT_EQ(NC_NOERR, nc_open(granule.c_str(), NC_WRITE, &nc));
    ASSERT_EQ(NC_NOERR, nc_inq_grp_ncid(nc, "geophysical_data", &geo));
    ASSERT_EQ(NC_NOERR, nc_inq_dimid(nc, "number_of_lines", &dims[0]));
    ASSERT_EQ(NC_NOERR, nc_inq_dimid(nc, "pixels_per_line", &dims[1]));
    nc_redef(nc);
    ASSERT_EQ(NC_NOERR, nc_def_var(geo, "sst", NC_SHORT, 2, dims, &sst));
    const short fill = -1;
    // The fill value has to be set while the variable is still being defined, before any data is
    // written; netCDF-4 refuses it later.
    nc_put_att_short(geo, sst, "_FillValue", NC_SHORT, 1, &fill);
    // The value is passed as a double but stored as scale_type, and that stored type is what makes
    // the unpacked values floats or doubles.
    nc_put_att_double(geo, sst, "scale_factor", scale_type, 1, &scale);
    nc_enddef(nc);
    // Writes the whole variable in one call, so stored must hold lines times pixels values; a
    // shorter vector would be read past its end.
    ASSERT_EQ(NC_NOERR, nc_put_var_short(geo, sst, stored.data()));
    nc_close(nc);
  }
};

TEST_F(CliSwathMatchupTest, RecordsMatchOnlyPixelsOfTheirTime) {
  // Line k scans at t0 + 10 k; line 5 has no time.
  const double t0 = layout.t0;
  struct Rec {
    size_t line, pixel;
    double t;
  } recs[] = {{50, 45, t0 + 503}, {50, 45, t0 + 520}, {50, 45, NAN},
              {5, 40, t0 + 50},   {80, 10, t0 + 797}, {80, 10, t0 + 2000}};
  std::string text = "lat,lon,when\n", minutes = text;
  std::vector<double> la, lo, when;
  for (const Rec &r : recs) {
    char t[64], m[64];
    std::snprintf(t, sizeof t, "%.17g", r.t);
    // The same instants in minutes after t0, for the --time-units run: 503 s becomes about
    // 8.38333. The record without a time stays not-a-number in both texts.
    std::snprintf(m, sizeof m, "%.17g", (r.t - t0) / 60);
    text += At(r.line, r.pixel) + "," + t + "\n";
    minutes += At(r.line, r.pixel) + "," + m + "\n";
    const std::vector<std::string> f = Split(At(r.line, r.pixel), ',');
    la.push_back(std::stod(f[0]));
    lo.push_back(std::stod(f[1]));
    when.push_back(r.t);
  }
  // The library's answers with the same window.
  bw_grid_swath_options sw{};
  // The same limits as --radius 100km and --max-gap 5s given to the program further down; the two
  // must change together or the answers are no longer comparable.
  sw.radius = 100e3;
  sw.max_gap = 5;
  bw_grid *g = nullptr;
  ASSERT_EQ(0, bw_grid_open2(granule.c_str(), nullptr, &sw, &g)) << bw_grid_last_error(nullptr);
  const size_t n = la.size();
  std::vector<double> v(n), dist(n), pt(n);
  std::vector<unsigned char> st(n);
  ASSERT_EQ(0, bw_grid_sample_report(g, BW_NEAREST, n, la.data(), lo.data(), when.data(), v.data(),
                                     st.data(), dist.data(), pt.data()));
  bw_grid_close(g);
  EXPECT_EQ(BW_OK, st[0]);
  // The reported time is the matched pixel's, not the record's: the record asks for t0 + 503 and
  // gets t0 + 500.
  EXPECT_EQ(t0 + 500, pt[0]);
  EXPECT_EQ(t0 + 520, pt[1]);
  EXPECT_EQ(BW_OUTSIDE, st[2]);  // a record without a time
  EXPECT_EQ(BW_OUTSIDE, st[3]);  // only the timeless line is within 5 s
  EXPECT_EQ(BW_OUTSIDE, st[5]);  // no pixel of that time

  const std::string common = "grid value " + granule + " --header 1 --radius 100km --max-gap 5s " +
                             "--report distance,time --status ";
  const auto run = Cli(tmp, common + "--time-field when", text);
  ASSERT_EQ(0, run.status) << run.err;
  const std::vector<std::string> lines = Split(run.out, '\n');
  ASSERT_EQ(n + 1, lines.size());
  EXPECT_EQ("lat,lon,when,chlor_a,distance,time,status_chlor_a,status_distance,status_time",
            lines[0]);
  // Indexed by the library's status code, so the order of the words has to follow the numeric
  // values of the codes.
  const char *words[] = {"ok", "fill", "outside"};
  for (size_t k = 0; k < n; k++) {
    SCOPED_TRACE(lines[k + 1]);
    const std::vector<std::string> f = Split(lines[k + 1], ',');
    // Three input columns, then value, distance and time, then one status for each of those three.
    ASSERT_EQ(9u, f.size());
    const double got[3] = {std::stod(f[3]), std::stod(f[4]), std::stod(f[5])};
    const double want[3] = {v[k], dist[k], pt[k]};
    // chlor_a prints as the float it is stored as.
    EXPECT_TRUE(std::isnan(want[0]) ? std::isnan(got[0])
                                    : static_cast<float>(got[0]) == static_cast<float>(want[0]));
    // Distance and time are compared exactly as doubles, so their printed text must carry enough
    // digits to read back unchanged. Not-a-number is tested apart because it never equals itself.
    for (int c = 1; c < 3; c++)
      EXPECT_TRUE(std::isnan(want[c]) ? std::isnan(got[c]) : got[c] == want[c]) << c;
    EXPECT_EQ(words[st[k]], f[6]);
  }
  // The same times as ISO 8601 text and as minutes of --time-units.
  std::string iso = "lat,lon,when\n" + At(50, 45) + ",2020-09-13T12:35:03Z\n";
  const auto by_iso = Cli(tmp, common + "--time-field 3", iso);
  ASSERT_EQ(0, by_iso.status) << by_iso.err;
  // The program copies the record's own time text to the output, so the 20 characters of the ISO
  // time are swapped for 1600000503, the same instant in seconds, before the lines are compared.
  EXPECT_EQ(lines[1], Split(by_iso.out, '\n')[1].replace(Split(by_iso.out, '\n')[1].find("2020"),
                                                         20, "1600000503"));
  const auto by_units =
      Cli(tmp, common + "--time-field when --time-units \"minutes since " + "2020-09-13 12:26:40\"",
          minutes);
  ASSERT_EQ(0, by_units.status) << by_units.err;
  const std::vector<std::string> ul = Split(by_units.out, '\n');
  for (size_t k = 0; k < n; k++) {
    const std::vector<std::string> a = Split(lines[k + 1], ','), b = Split(ul[k + 1], ',');
    // Starts at column 3 because column 2 is the copied input time, which is in seconds in one run
    // and in minutes in the other. All that follows, the matched pixel's time included, has to be
    // the same text.
    for (size_t c = 3; c < a.size(); c++) EXPECT_EQ(a[c], b[c]) << k << " " << c;
  }
  // Two variables of the swath: their values, then each one's reports.
  const auto two = Cli(tmp,
                       "grid value " + granule + " --header 1 --radius 100km --max-gap 5s " +
                           "--report distance --time-field when --var chlor_a --var l2_flags",
                       text);
  ASSERT_EQ(0, two.status) << two.err;
  const std::vector<std::string> tl = Split(two.out, '\n');
  EXPECT_EQ("lat,lon,when,chlor_a,l2_flags,distance_chlor_a,distance_l2_flags", tl[0]);
  for (size_t k = 0; k < n; k++) {
    const std::vector<std::string> a = Split(lines[k + 1], ','), b = Split(tl[k + 1], ',');
    ASSERT_EQ(7u, b.size());
    EXPECT_EQ(a[3], b[3]);
    // Both variables lie on the same pixels, so each one's distance must equal the distance of the
    // run with one variable.
    EXPECT_EQ(a[4], b[5]);
    EXPECT_EQ(a[4], b[6]);
  }
  // Binary records: the time is double 3.
  std::string bin;
  for (size_t k = 0; k < n; k++)
    for (double d : {la[k], lo[k], when[k]}) bin.append(reinterpret_cast<const char *>(&d), 8);
  const auto by_bin = Cli(
      tmp, "grid value " + granule + " --binary --radius 100km --max-gap 5s --time-field 3", bin);
  ASSERT_EQ(0, by_bin.status) << by_bin.err;
  // A record of three doubles takes 24 bytes and comes out as 32: the value is one more double,
  // found at offset 24 of each output record.
  ASSERT_EQ(n * 32, by_bin.out.size());
  for (size_t k = 0; k < n; k++) {
    double x;
    std::memcpy(&x, by_bin.out.data() + 32 * k + 24, 8);
    EXPECT_TRUE(std::isnan(v[k]) ? std::isnan(x) : x == v[k]) << k;
  }
}

TEST_F(CliSwathMatchupTest, TextRecordFormsAnswerAlike) {
  // The same records as CSV with a header, blank-separated among comments
  // and blank lines, with CRLF line ends, blanks around the commas and a
  // quoted header name, and under a header of two lines: the same answers.
  const std::string a = At(50, 45), b = At(80, 10);
  const std::string t[2] = {"1600000500", "2020-09-13T12:40:00Z"};
  auto blanks = [](std::string pos) { return pos.replace(pos.find(','), 1, "\t"); };
  struct Form {
    std::string header, input;
  } forms[] = {
      {"--header 1 --time-field when",
       "lat,lon,when\n" + a + "," + t[0] + "\n" + b + "," + t[1] + "\n"},
      {"--time-field 3", "# buoys\n" + blanks(a) + "  " + t[0] + "\n\n  \t\n" + blanks(b) + "\t" +
                             t[1] + "\n# end\n"},
      {"--header 1 --time-field when",
       "lat , lon , \"when\"\r\n" + a + " , " + t[0] + "\r\n" + b + "," + t[1] + "\r\n"},
      {"--header 2 --time-field when",
       "buoys\nlat,lon,when\n" + a + "," + t[0] + "\n" + b + "," + t[1] + "\n"},
  };
  std::vector<std::string> first;
  for (const Form &f : forms) {
    SCOPED_TRACE(f.input);
    const auto run = Cli(tmp,
                         "grid value " + granule + " --radius 100km --max-gap 30s --report " +
                             "distance --status " + f.header,
                         f.input);
    ASSERT_EQ(0, run.status) << run.err;
    // The last four columns of each record: the value, the distance and their statuses.
    std::vector<std::string> answers;
    for (std::string line : Split(run.out, '\n')) {
      // Data lines are recognised by their two ok statuses, with either separator, because the
      // output keeps the style of the input and may carry copied header or comment lines.
      if (line.find(",ok,ok") == std::string::npos && line.find("\tok\tok") == std::string::npos)
        continue;  // a header or comment line, copied
      for (char &c : line)
        if (c == '\t') c = ',';
      const std::vector<std::string> f = Split(line, ',');
      // Counted from the end, since the leading columns differ between forms: two blanks between
      // position and time, for example, are not split here and leave fewer fields.
      answers.push_back(f[f.size() - 4] + " " + f[f.size() - 3]);
    }
    ASSERT_EQ(2u, answers.size()) << run.out;
    // The value has to begin with a digit; otherwise all the forms could agree on a missing value
    // and still pass.
    EXPECT_EQ(0u, answers[0].find_first_of("0123456789")) << answers[0];
    if (first.empty())
      first = answers;
    else
      EXPECT_EQ(first, answers);
  }
}

TEST_F(CliSwathMatchupTest, PackedValuesInAGroupPrintAsTheirUnpackedType) {
  // A short packed with a float scale_factor in geophysical_data: its values
  // are floats, and print as floats on every path (a value, records, a
  // region), as they do for a variable of the root group.
  std::vector<short> stored(layout.lines * layout.pixels);
  // Stored values run from 4000 to 10293, which fits a short and never meets the fill value -1, so
  // each pixel has a number to print, from 20 to about 51.465.
  for (size_t k = 0; k < stored.size(); k++) stored[k] = static_cast<short>(4000 + 7 * (k % 900));
  AddSst(NC_FLOAT, 0.005, stored);

  // Every value printed is the shortest text of a float (a double such as
  // 24.929999442771077 is not).
  auto as_float = [](const std::string &text) {
    // The text is read as the nearest float and written back in its shortest form.
    // 24.929999442771077 comes back as 24.93, a different text, and so is rejected. std::to_chars
    // adds no terminator, hence the string made from its end pointer.
    char buf[64];
    return text == std::string(buf, std::to_chars(buf, buf + sizeof buf, std::stof(text)).ptr);
  };
  double la, lo;
  bwtest::GranulePosition(layout, 50, 45, &la, &lo);
  char pos[64];
  std::snprintf(pos, sizeof pos, "%.17g %.17g", la, lo);
  const std::string v = "grid value " + granule + " --var geophysical_data/sst --radius 100km ";
  const auto one = Cli(tmp, v + pos);
  ASSERT_EQ(0, one.status) << one.err;
  const auto recs = Cli(tmp, v + "--time-field 3 --max-gap 10s", At(50, 45) + ",1600000500\n");
  ASSERT_EQ(0, recs.status) << recs.err;
  const auto region = Cli(tmp, "grid region " + granule + " --var geophysical_data/sst " +
                                   "-R -180/-170/70/75 --csv -");
  ASSERT_EQ(0, region.status) << region.err;
  std::vector<std::string> values = {Split(Split(one.out, '\n')[0], '\t').back(),
                                     Split(Split(recs.out, '\n')[0], ',').back()};
  EXPECT_EQ(values[0], values[1]);
  const std::vector<std::string> rows = Split(region.out, '\n');
  // A header and at least two rows are needed, or the loop after it, which skips the header, would
  // check almost nothing.
  ASSERT_LT(2u, rows.size());
  for (size_t k = 1; k < rows.size(); k++) values.push_back(Split(rows[k], ',').back());
  for (const std::string &x : values) EXPECT_TRUE(as_float(x)) << x;
}

TEST_F(CliSwathMatchupTest, ErrorsOfTheWindowAreClear) {
  // A granule whose scan times are no times (without units).
  const std::string timeless = tmp.file("timeless.nc");
  bwtest::MakeGranule(timeless, kTemplate, layout);
  int nc, grp;
  ASSERT_EQ(NC_NOERR, nc_open(timeless.c_str(), NC_WRITE, &nc));
  ASSERT_EQ(NC_NOERR, nc_inq_grp_ncid(nc, "scan_line_attributes", &grp));
  int tv;
  ASSERT_EQ(NC_NOERR, nc_inq_varid(grp, "time", &tv));
  nc_redef(nc);
  // Without units the numbers in the time variable cannot be read as times, though the variable
  // itself is still there. The attribute is removed in define mode, which nc_close ends by itself.
  ASSERT_EQ(NC_NOERR, nc_del_att(grp, tv, "units"));
  nc_close(nc);
  const std::string rec = "lat,lon,when\n" + At(50, 45) + ",1600000503\n";
  const std::string v = "grid value " + granule + " --header 1 ";
  struct Case {
    std::string args, input;
    int status;
    std::string err;
  } cases[] = {
      {v + "--max-gap 5s", rec, 2,
       "--max-gap on a swath needs each record's time (--time-field N|NAME)"},
      {v + "--time-field 3", rec, 2,
       "--time-field on a swath matches records with pixels by time: give the window "
       "(--max-gap DURATION)"},
      {v + "--time-field 3 --max-gap 5s", "lat,lon,when\n" + At(50, 45) + "\n", 2,
       "standard input line 2, field 3 (time): missing"},
      {v + "--time-field 3 --max-gap 5s", "lat,lon,when\n" + At(50, 45) + ",yesterday\n", 2,
       "standard input line 2, field 3 (time): \"yesterday\" is neither a number nor an ISO 8601 "
       "date-time"},
      {v + "--time-field 3 --max-gap 5", rec, 2, "--max-gap: \"5\" is not a duration"},
      {v + "--time-field 3 --max-gap 5s --time 2020-09-13", rec, 2,
       "--time interpolates a time axis; a swath matches each record's time (--time-field)"},
      {v + "--time-field 3 --max-gap 5s --level depth=5", rec, 2,
       "--level is not available on a swath"},
      {v + "--time-field 3 --max-gap 5s --time-units \"months since 2020-01-01\"", rec, 2,
       "--time-units: " + granule + ": variable chlor_a: units \"months since 2020-01-01\""},
      {"grid value " + timeless + " --header 1 --time-field 3 --max-gap 5s", rec, 1,
       timeless +
           ": variable chlor_a: --time-field and --max-gap match records with pixel "
           "times, and the positions /navigation_data/latitude, /navigation_data/longitude have "
           "none beside them (nor a time axis)"},
      {"grid value " + timeless + " --header 1 --time-field 3", rec, 1,
       "have none beside them (nor a time axis)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const auto run = Cli(tmp, c.args, c.input);
    EXPECT_EQ(c.status, run.status);
    EXPECT_NE(std::string::npos, run.err.find(c.err)) << run.err;
  }
}

TEST_F(CliSwathMatchupTest, ATimeAxisWithoutPixelTimesIsInterpolatedPerRecord) {
  // A curvilinear grid with three hourly steps: each record's time picks
  // the steps around it, as on a regular grid.
  const std::string cdl = bwtest::WriteFile(
      tmp.file("cv.cdl"),
      "netcdf cv {\ndimensions: time = 3 ; y = 2 ; x = 3 ;\nvariables:\n"
      "double time(time) ; time:units = \"hours since 2020-01-01\" ;\n"
      "double lat(y, x) ; lat:units = \"degrees_north\" ;\n"
      "double lon(y, x) ; lon:units = \"degrees_east\" ;\n"
      "float z(time, y, x) ; z:coordinates = \"lon lat\" ;\ndata:\ntime = 0, 1, 2 ;\n"
      "lat = 10, 10, 10, 11, 11, 11 ;\nlon = 20, 21, 22, 20, 21, 22 ;\n"
      "z = 1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 21, 22, 23, 24, 25, 26 ;\n}\n");
  ASSERT_EQ(0, bwtest::RunCommand("ncgen -4 -o " + tmp.file("cv.nc") + " " + cdl));
  const auto run = Cli(tmp, "grid value " + tmp.file("cv.nc") + " --time-field 3",
                       "10,21,2020-01-01T01:30:00Z\n11,22,1.0\n");
  ASSERT_EQ(0, run.status) << run.err;
  // At latitude 10, longitude 21 the steps hold 2, 12 and 22; 01:30 lies halfway between the last
  // two, giving 17. The bare 1.0 is read in the axis's own units, hours, and hits the second step
  // exactly, giving 16. No --max-gap is needed here.
  EXPECT_EQ("10,21,2020-01-01T01:30:00Z,17\n11,22,1.0,16\n", run.out);
}

TEST_F(CliSwathMatchupTest, RegionNcHoldsTheBlockOfPixelsInsideTheBox) {
  // A second, packed variable beside chlor_a: stored value = 100 * line + pixel.
  const short fill = -1;
  std::vector<short> stored(layout.lines * layout.pixels);
  for (size_t k = 0; k < stored.size(); k++)
    stored[k] = static_cast<short>(100 * (k / layout.pixels) + k % layout.pixels);
  AddSst(NC_DOUBLE, 0.01, stored);
  int nc, sst;
  const std::string sub = tmp.file("sub.nc");
  const auto run = Cli(tmp, "grid region " + granule + " -R -180/-170/70/75 --nc " + sub +
                                " --var chlor_a --var geophysical_data/sst");
  ASSERT_EQ(0, run.status) << run.err;
  size_t inside = 0, l0 = 0, l1 = 0, p0 = 0, p1 = 0;
  // The printed bounds are the only source for where the block lies, and all later checks build on
  // them. Both ends are inclusive, so the block has l1 - l0 + 1 lines.
  ASSERT_EQ(5, std::sscanf(run.out.c_str(),
                           "pixels %zu, in lines %zu to %zu and pixels %zu to %zu of the swath",
                           &inside, &l0, &l1, &p0, &p1))
      << run.out;
  EXPECT_NE(std::string::npos, run.out.find("subset written to " + sub));

  // The source's pixels inside the box, as the library lists them.
  bw_grid *g = nullptr;
  ASSERT_EQ(0, bw_grid_open(granule.c_str(), nullptr, &g));
  bw_points pts{};
  ASSERT_EQ(0, bw_grid_region_points(g, -180, -170, 70, 75, &pts));
  // The count is of positions inside the box, whether or not chlor_a has a value there; the later
  // checks on sst and chlor_a rely on that.
  EXPECT_EQ(pts.n, inside);
  bw_points_free(&pts);
  bw_grid_close(g);

  // The subset read back: the block's positions and stored sst, fill outside the box.
  ASSERT_EQ(NC_NOERR, nc_open(sub.c_str(), NC_NOWRITE, &nc));
  int lat, lon, chl, att_len_ok;
  ASSERT_EQ(NC_NOERR, nc_inq_varid(nc, "latitude", &lat));
  ASSERT_EQ(NC_NOERR, nc_inq_varid(nc, "longitude", &lon));
  ASSERT_EQ(NC_NOERR, nc_inq_varid(nc, "chlor_a", &chl));
  // Found in the root group: the subset does not repeat the source's geophysical_data group.
  ASSERT_EQ(NC_NOERR, nc_inq_varid(nc, "sst", &sst));
  nc_type t;
  ASSERT_EQ(NC_NOERR, nc_inq_vartype(nc, sst, &t));
  EXPECT_EQ(NC_SHORT, t);
  // Zeroed first because nc_get_att_text writes no terminator, and the comparison below needs one.
  char coords[64] = {0};
  att_len_ok = nc_get_att_text(nc, sst, "coordinates", coords);
  EXPECT_EQ(NC_NOERR, att_len_ok);
  EXPECT_STREQ("longitude latitude", coords);
  const size_t lines = l1 - l0 + 1, pixels = p1 - p0 + 1;
  std::vector<float> la(lines * pixels), lo(lines * pixels);
  std::vector<short> s(lines * pixels);
  nc_get_var_float(nc, lat, la.data());
  nc_get_var_float(nc, lon, lo.data());
  // The netCDF library applies no scale_factor, so these are the raw stored shorts and can be
  // compared with the source without rounding.
  nc_get_var_short(nc, sst, s.data());
  nc_close(nc);
  size_t in_box = 0;
  for (size_t i = 0; i < lines; i++)
    for (size_t j = 0; j < pixels; j++) {
      double a, b;
      const size_t k = i * pixels + j;
      bwtest::GranulePosition(layout, l0 + i, p0 + j, &a, &b);
      ASSERT_EQ(static_cast<float>(a), la[k]);
      ASSERT_EQ(static_cast<float>(b), lo[k]);
      // All four edges belong to the box. The block is a rectangle of lines and pixels, while the
      // box follows latitude and longitude, so some pixels of the block may fall outside and must
      // hold the fill value.
      const bool box = la[k] >= 70 && la[k] <= 75 && lo[k] >= -180 && lo[k] <= -170;
      in_box += box;
      EXPECT_EQ(box ? stored[(l0 + i) * layout.pixels + p0 + j] : fill, s[k]) << i << " " << j;
    }
  EXPECT_EQ(inside, in_box);

  // xarray reads the curvilinear grid with the source's decoded values.
  const std::string py = bwtest::WriteFile(
      tmp.file("check.py"),
      "import sys, numpy as np, xarray as xr\n"
      "src = xr.open_dataset(sys.argv[1], group='geophysical_data')\n"
      "sub = xr.open_dataset(sys.argv[2])\n"
      "l0, l1, p0, p1 = map(int, sys.argv[3:7])\n"
      "assert sub.chlor_a.dims == ('number_of_lines', 'pixels_per_line')\n"
      "assert 'latitude' in sub.chlor_a.coords and 'longitude' in sub.chlor_a.coords\n"
      "w = src.chlor_a.values[l0:l1 + 1, p0:p1 + 1]\n"
      "got = sub.chlor_a.values\n"
      "ok = ~np.isnan(got)\n"
      "assert np.array_equal(got[ok], w[ok]), 'chlor_a differs'\n"
      "ws = src.sst.values[l0:l1 + 1, p0:p1 + 1]\n"
      "gs = sub.sst.values\n"
      "assert np.array_equal(gs[~np.isnan(gs)], ws[~np.isnan(gs)]), 'sst differs'\n"
      "print(int(ok.sum()), int((~np.isnan(gs)).sum()))\n");
  std::string out;
  // The script compares only where the subset has a value, so a subset full of missing values
  // would pass its assertions; the two counts it prints are what rules that out.
  ASSERT_EQ(0, bwtest::RunCommand("/usr/bin/python3 " + py + " " + granule + " " + sub + " " +
                                      std::to_string(l0) + " " + std::to_string(l1) + " " +
                                      std::to_string(p0) + " " + std::to_string(p1),
                                  &out))
      << out;
  size_t chl_n = 0, sst_n = 0;
  ASSERT_EQ(2, std::sscanf(out.c_str(), "%zu %zu", &chl_n, &sst_n)) << out;
  // The stored sst has no fill value, so every pixel inside the box must survive decoding, and
  // none outside.
  EXPECT_EQ(inside, sst_n);
  EXPECT_LT(chl_n, inside);  // every 37th pixel has no chlor_a
  // CDO reads it as a curvilinear grid of the block.
  ASSERT_EQ(0, bwtest::RunCommand("cdo -s sinfo " + sub + " 2>&1", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("curvilinear")) << out;
  // CDO counts the whole block, including pixels outside the box that hold only fill.
  EXPECT_NE(std::string::npos, out.find("points=" + std::to_string(lines * pixels))) << out;
}

}  // namespace
