// brindlewick grid value and grid region as table tools, run as real
// processes: record forms in and out, value digits, binary records, the
// -R box and its crossing rule, usage errors, unsafe inputs and outputs,
// the installed program's run path and many files through GNU parallel.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "factories.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

// Runs grid value and grid region as command-line tools on generated grids and checks the bytes
// they write, their messages and their exit status. The builders store values that follow from row
// and column, so an expected number tells which cell was read. Cli passes input as text and
// CliFrom redirects a file, and both reduce the run to the status and two texts held here. Later
// tests move from record forms and errors to file safety, an installed copy, a comparison with GMT
// and batch runs. Some tests need outside tools: without GMT its test is skipped, while a missing
// GNU parallel counts as a failure.
struct CliRun {
  int status;
  std::string out, err;
};

// A single quote cannot stand inside a single-quoted shell word, so each one closes the word, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text gives '', which is still
// one word.
std::string Quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the program with args (shell words) and standard input from the file
// stdin_path (or the given text), started directly (no shell).
CliRun CliFrom(const bwtest::TempDir &tmp, const std::string &args, const std::string &stdin_path) {
  // The redirection is part of the argument text, so the path is quoted to stay one word. The
  // binary tests feed their records this way, and another test names a folder here to get a read
  // error.
  bwtest::ProgramRun p = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args + " < " + Quote(stdin_path));
  return {p.status, p.out, p.err};
}

std::string CliDir() {
  // Cuts the path at its last slash, leaving the folder to put on PATH so that scripts can call
  // the program by its bare name.
  std::string cli = BRINDLEWICK_CLI;
  return cli.substr(0, cli.rfind('/'));
}

CliRun Cli(const bwtest::TempDir &tmp, const std::string &args, const std::string &input = "") {
  bwtest::ProgramRun p = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, input);
  return {p.status, p.out, p.err};
}

// A grid of 1-degree cells with coordinate variables: rows from south to
// north centred on lat0 + r, columns centred on lon0 + c. Each variable is
// filled by its function of (row, column).
struct Var {
  std::string name;
  nc_type type;
  // Gives the stored value, before any scale_factor applies. Returning -999 while fill is set
  // makes a cell without data.
  std::function<double(size_t, size_t)> value;
  bool fill = false;  // give a _FillValue of -999
  double scale = 0;   // with a float scale_factor when not 0
};

std::string MakeGrid(const bwtest::TempDir &tmp, const std::string &name,
                     const std::vector<Var> &vars, size_t rows = 180, size_t cols = 360,
                     double lat0 = -89.5, double lon0 = -179.5) {
  // Names, dimensions and attributes are all written before nc_enddef and the data after it. The
  // defaults give a global grid whose centres run from -89.5 to 89.5 and from -179.5 to 179.5.
  std::string path = tmp.file(name);
  int ncid = bwtest::CreateNc4(path);
  int dims[2], latv, lonv;
  nc_def_dim(ncid, "lat", rows, &dims[0]);
  nc_def_dim(ncid, "lon", cols, &dims[1]);
  nc_def_var(ncid, "lat", NC_DOUBLE, 1, &dims[0], &latv);
  nc_def_var(ncid, "lon", NC_DOUBLE, 1, &dims[1], &lonv);
  nc_put_att_text(ncid, latv, "units", 13, "degrees_north");
  nc_put_att_text(ncid, lonv, "units", 12, "degrees_east");
  // Kept in the order of vars, because the data loop pairs ids[k] with vars[k] once the define
  // phase is over.
  std::vector<int> ids;
  for (const Var &v : vars) {
    int id;
    nc_def_var(ncid, v.name.c_str(), v.type, 2, dims, &id);
    if (v.fill) {
      double fill = -999;
      // The attribute is stored in the variable's own type, as NetCDF requires of _FillValue; the
      // library converts the -999 from double.
      nc_put_att_double(ncid, id, "_FillValue", v.type, 1, &fill);
    }
    if (v.scale != 0) {
      // Stored as a float on purpose, so that a packed short unpacks to a float-like value: 1234
      // with 0.01 is expected to print as 12.34.
      float s = static_cast<float>(v.scale);
      nc_put_att_float(ncid, id, "scale_factor", NC_FLOAT, 1, &s);
    }
    ids.push_back(id);
  }
  nc_enddef(ncid);
  std::vector<double> la(rows), lo(cols);
  // Row 100 of the default grid is centred on -89.5 + 100 = 10.5, and column 200 on -179.5 + 200 =
  // 20.5.
  for (size_t r = 0; r < rows; r++) la[r] = lat0 + static_cast<double>(r);
  for (size_t c = 0; c < cols; c++) lo[c] = lon0 + static_cast<double>(c);
  nc_put_var_double(ncid, latv, la.data());
  nc_put_var_double(ncid, lonv, lo.data());
  for (size_t k = 0; k < vars.size(); k++) {
    // 64-bit integers are written through the long long call. The other types go in as doubles,
    // which NetCDF converts to the type of the variable.
    if (vars[k].type == NC_INT64) {
      std::vector<long long> d(rows * cols);
      for (size_t r = 0; r < rows; r++)
        for (size_t c = 0; c < cols; c++)
          d[r * cols + c] = static_cast<long long>(vars[k].value(r, c));
      nc_put_var_longlong(ncid, ids[k], d.data());
    } else {
      std::vector<double> d(rows * cols);
      for (size_t r = 0; r < rows; r++)
        for (size_t c = 0; c < cols; c++) d[r * cols + c] = vars[k].value(r, c);
      nc_put_var_double(ncid, ids[k], d.data());
    }
  }
  nc_close(ncid);
  return path;
}

// sst = 1000 * row + column, cell (100, 200) (10.5N 20.5E) without data;
// ice = row.
std::string MakeSst(const bwtest::TempDir &tmp, const std::string &name = "sst.nc") {
  // Position 0.5 -179.5 is row 90, column 0, so it reads 90000, and -89.5 179.5 is row 0, column
  // 359, so it reads 359. The largest value, 179359, is well within the integers a float holds
  // exactly.
  Var sst{"sst", NC_FLOAT,
          [](size_t r, size_t c) { return r == 100 && c == 200 ? -999.0 : 1000.0 * r + c; }, true};
  // Has data in each cell, also where sst has none, so a record can be "fill" for one variable and
  // "ok" for the other.
  Var ice{"ice", NC_FLOAT, [](size_t r, size_t) { return static_cast<double>(r); }};
  return MakeGrid(tmp, name, {sst, ice});
}

class CliGridTest : public bwtest::TempDirTest {};

TEST_F(CliGridTest, RecordFormsComeBackWithTheirValues) {
  std::string grid = MakeSst(tmp);
  // Covers only 0 to 10 degrees in both directions, so positions can fall outside it; the global
  // grid leaves no longitude uncovered.
  std::string regional =
      MakeGrid(tmp, "regional.nc", {{"sst", NC_FLOAT, [](size_t, size_t) { return 7.0; }}}, 10, 10,
               0.5, 0.5);
  // A record comes back as it was written, with results after a comma if it is comma-separated and
  // after a tab if not. The position 45 45 lies on a corner between four cells and goes to the
  // northern and eastern one: row 135, column 225, hence 135225.
  struct Case {
    const char *name;
    std::string args, in, out;
  } cases[] = {
      {"blanks", "", "0.5 -179.5\n  45   45  \n", "0.5 -179.5\t90000\n  45   45  \t135225\n"},
      {"tabs and extra fields", "", "0.5\t-179.5\tid7 x\n", "0.5\t-179.5\tid7 x\t90000\n"},
      {"csv with header", "--header 1", "lat,lon,id\n0.5,-179.5,a\n-89.5, 179.5 ,b\n",
       "lat,lon,id,sst\n0.5,-179.5,a,90000\n-89.5, 179.5 ,b,359\n"},
      {"comments and blank lines", "", "# positions\n\n \t\n0.5 -179.5\n  # indented\n",
       "# positions\n\n \t\n0.5 -179.5\t90000\n  # indented\n"},
      {"header lines copied", "--header 2", "a b\nc d\n0.5 -179.5\n",
       "a b\nc d\n0.5 -179.5\t90000\n"},
      {"lon lat", "--lonlat", "-179.5 0.5\n", "-179.5 0.5\t90000\n"},
      {"crlf and no last line end", "", "0.5,-179.5\r\n1.5 -179.5",
       "0.5,-179.5,90000\n1.5 -179.5\t91000\n"},
      {"signs and exponents", "", "+0.5 -1.795e2\n", "+0.5 -1.795e2\t90000\n"},
      {"no data is NaN", "", "10.5 20.5\n", "10.5 20.5\tNaN\n"},
      {"nodata text", "--nodata -9999", "10.5 20.5\n", "10.5 20.5\t-9999\n"},
      {"status", "--status", "0.5 -179.5\n10.5 20.5\n",
       "0.5 -179.5\t90000\tok\n10.5 20.5\tNaN\tfill\n"},
      {"two variables in order", "--var ice --var sst", "0.5 -179.5\n", "0.5 -179.5\t90\t90000\n"},
      {"candidates", "--var nothing,sst", "0.5 -179.5\n", "0.5 -179.5\t90000\n"},
      {"csv header with two variables and status", "--header 1 --var sst --var ice --status",
       "lat,lon\n10.5,20.5\n",
       "lat,lon,sst,ice,status_sst,status_ice\n10.5,20.5,NaN,100,fill,ok\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The grid is named without --var in most cases, which selects sst; the cases with several
    // variables also pin the column order to the order of the options.
    CliRun r = Cli(tmp, "grid value " + grid + " " + c.args, c.in);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }
  // Longitude 60 is off the regional grid and latitude 95 is off the globe. Both give NaN with
  // status "outside" and the run goes on, unlike text that is not a number, which stops it.
  CliRun out = Cli(tmp, "grid value " + regional + " --status", "5.5 5.5\n5.5 60\n95 5.5\n");
  EXPECT_EQ("5.5 5.5\t7\tok\n5.5 60\tNaN\toutside\n95 5.5\tNaN\toutside\n", out.out);

  // One position on the command line, the variable named before or after.
  for (const std::string &args : {"--var sst " + grid + " 0.5 -179.5",
                                  grid + " --var sst 0.5 -179.5", grid + " 0.5 -179.5 --var=sst"}) {
    SCOPED_TRACE(args);
    // A position given as arguments is printed with tabs, in the same layout as a tab-separated
    // record.
    CliRun one = Cli(tmp, "grid value " + args);
    EXPECT_EQ(0, one.status) << one.err;
    EXPECT_EQ("0.5\t-179.5\t90000\n", one.out);
  }
  // The -- ends the options, so that the leading -179.5 is taken as a position and not as an
  // option.
  CliRun lonlat = Cli(tmp, "grid value " + grid + " --lonlat -- -179.5 0.5");
  EXPECT_EQ("-179.5\t0.5\t90000\n", lonlat.out) << lonlat.err;
}

// Every value reads back as the same value of the variable's own type.
TEST_F(CliGridTest, ValuesPrintWithTheDigitsOfTheirType) {
  // Doubles hold each integer up to 2^53 exactly, so this value and 2^53 itself pass through the
  // double-valued function without change and differ in the last digit when printed.
  const double big = 9007199254740991.0;  // 2^53 - 1
  // The same number needs different digits by type: one third prints as 0.33333334 from a float
  // and 0.3333333333333333 from a double. A float 0.1 widened to double would show stray digits
  // after the 1, which the first case rules out.
  struct Case {
    Var var;
    std::string text;
  } cases[] = {
      {{"f", NC_FLOAT, [](size_t, size_t) { return 0.1; }}, "0.1"},
      {{"f3", NC_FLOAT, [](size_t, size_t) { return 1.0 / 3; }}, "0.33333334"},
      {{"d", NC_DOUBLE, [](size_t, size_t) { return 0.1; }}, "0.1"},
      {{"d3", NC_DOUBLE, [](size_t, size_t) { return 1.0 / 3; }}, "0.3333333333333333"},
      {{"dbig", NC_DOUBLE, [](size_t, size_t) { return 16777216.0; }}, "16777216"},
      {{"i64", NC_INT64, [big](size_t, size_t) { return big; }}, "9007199254740991"},
      {{"i64p2", NC_INT64, [](size_t, size_t) { return 9007199254740992.0; }}, "9007199254740992"},
      {{"s", NC_SHORT, [](size_t, size_t) { return -32000.0; }}, "-32000"},
      {{"packed", NC_SHORT, [](size_t, size_t) { return 1234.0; }, false, 0.01}, "12.34"},
  };
  // All variables go into one file, and each run picks its own by name. The functions ignore row
  // and column, so the position 1.5 1.5 does not affect the result.
  std::vector<Var> vars;
  for (const Case &c : cases) vars.push_back(c.var);
  std::string grid = MakeGrid(tmp, "digits.nc", vars, 4, 4, 0.5, 0.5);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.var.name);
    CliRun r = Cli(tmp, "grid value " + grid + " --var " + c.var.name + " 1.5 1.5");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("1.5\t1.5\t" + c.text + "\n", r.out);
  }
  // With --raw the stored short is printed and the scale factor is left out: 1234 and not 12.34.
  CliRun raw = Cli(tmp, "grid value " + grid + " --var packed --raw 1.5 1.5");
  EXPECT_EQ("1.5\t1.5\t1234\n", raw.out) << raw.err;
}

// Copies the bytes in the machine's own order. The numpy check below reads them as little-endian,
// so the test expects a little-endian host.
std::string Doubles(const std::vector<double> &v) {
  return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(double));
}

// Uses memcpy because the characters of a string need not be aligned for a double. Bytes beyond
// the last whole double are ignored, so callers check the size themselves.
std::vector<double> FromBytes(const std::string &s) {
  std::vector<double> v(s.size() / sizeof(double));
  std::memcpy(v.data(), s.data(), v.size() * sizeof(double));
  return v;
}

TEST_F(CliGridTest, BinaryRecordsRoundTrip) {
  std::string grid = MakeSst(tmp);
  // Four latitude and longitude pairs: a normal cell, the cell where sst has no data, a latitude
  // beyond the pole, and the south-eastern corner cell.
  const std::vector<double> in = {0.5, -179.5, 10.5, 20.5, 95, 0, -89.5, 179.5};
  std::string path = bwtest::WriteFile(tmp.file("in.bin"), Doubles(in));
  CliRun r = CliFrom(tmp, "grid value " + grid + " --binary --var sst --var ice", path);
  ASSERT_EQ(0, r.status) << r.err;
  // Each output record is the two input numbers and then one double per variable, so four records
  // of four doubles make 128 bytes.
  ASSERT_EQ(4 * 4 * sizeof(double), r.out.size());
  std::vector<double> out = FromBytes(r.out);
  // The second row has NaN for sst only, since ice has data there; the third is NaN for both
  // because the position itself is outside.
  const double want[4][2] = {{90000, 90}, {NAN, 100}, {NAN, NAN}, {359, 0}};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    // The coordinates must come back bit for bit, which a detour through decimal text could spoil.
    EXPECT_EQ(in[2 * i], out[4 * i]);
    EXPECT_EQ(in[2 * i + 1], out[4 * i + 1]);
    for (size_t v = 0; v < 2; v++) {
      // NaN is unequal to itself, so it needs its own test.
      if (std::isnan(want[i][v]))
        EXPECT_TRUE(std::isnan(out[4 * i + 2 + v])) << out[4 * i + 2 + v];
      else
        EXPECT_EQ(want[i][v], out[4 * i + 2 + v]);
    }
  }
  // GMT's order with --lonlat; numpy reads the records as they are.
  std::string lonlat = bwtest::WriteFile(tmp.file("ll.bin"), Doubles({-179.5, 0.5}));
  CliRun ll = CliFrom(tmp, "grid value " + grid + " --binary --lonlat", lonlat);
  ASSERT_EQ(0, ll.status) << ll.err;
  std::string outbin = bwtest::WriteFile(tmp.file("out.bin"), ll.out);
  std::string printed;
  ASSERT_EQ(0, bwtest::RunCommand("/usr/bin/python3 -c \"import numpy as np; "
                                  "print(np.fromfile('" +
                                      outbin + "', '<f8').reshape(-1, 3))\"",
                                  &printed));
  // One row of three: longitude and latitude in the order they were given, then the value 90000.
  EXPECT_EQ("[[-1.795e+02  5.000e-01  9.000e+04]]\n", printed);

  // A partial record at the end: the whole ones are written, then status 2.
  std::string partial = bwtest::WriteFile(tmp.file("p.bin"), Doubles({0.5, -179.5}) + "abc");
  // The input is 19 bytes: one record of 16 and 3 left over. The whole record gives three doubles
  // of output, and the rest gives the error.
  CliRun p = CliFrom(tmp, "grid value " + grid + " --binary", partial);
  EXPECT_EQ(2, p.status);
  EXPECT_EQ(3 * sizeof(double), p.out.size());
  EXPECT_EQ(
      "brindlewick: standard input: 3 bytes after the last whole record (records are two "
      "8-byte doubles)\n",
      p.err);
}

TEST_F(CliGridTest, MalformedRecordStopsAfterTheRecordsBefore) {
  std::string grid = MakeSst(tmp);
  // Line numbers count each line of input, including comments and headers, so a user can go
  // straight to the line. The field name follows the order in use: with --lonlat the second field
  // is LAT.
  struct Case {
    const char *name;
    std::string args, in, err;
  } cases[] = {
      {"not a number", "", "0.5 -179.5\nten 20\n",
       "standard input line 2, field 1 (LAT): \"ten\" is not a number"},
      {"missing field", "", "0.5 -179.5\n# c\n7\n",
       "standard input line 3, field 2 (LON): missing"},
      {"empty csv field", "", "0.5,-179.5\n,5\n", "standard input line 2, field 1 (LAT): missing"},
      {"trailing junk in a number", "--lonlat", "-179.5 0.5\n1 2x\n",
       "standard input line 2, field 2 (LAT): \"2x\" is not a number"},
      {"header counts lines", "--header 1", "lat lon\n0.5 -179.5\n1 --\n",
       "standard input line 3, field 2 (LON): \"--\" is not a number"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CliRun r = Cli(tmp, "grid value " + grid + " " + c.args, c.in);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("brindlewick: " + c.err + "\n", r.err);
    // The good first record must already be in the output, so a long run that stops on bad input
    // still keeps the results before it.
    EXPECT_NE(std::string::npos, r.out.find("90000\n")) << r.out;
  }
}

TEST_F(CliGridTest, UsageErrorsNameTheArgument) {
  std::string grid = MakeSst(tmp);
  // The quotes in these arguments are shell quoting, so '' passes an empty argument and ' 1' one
  // with a leading blank. The count 18446744073709551617 is 2^64 + 1, which would wrap round to 1
  // in 64 bits if overflow were not caught.
  struct Case {
    std::string args, err;
  } cases[] = {
      {"grid value " + grid + " 10", "LON is required with LAT"},
      {"grid value " + grid + " '' 10", "LAT: \"\" is not a number"},
      {"grid value " + grid + " 10 ''", "LON: \"\" is not a number"},
      {"grid value " + grid + " --method cubic 1 2", "--method"},
      {"grid value " + grid + " --bilinear --method nearest 1 2", "--bilinear contradicts"},
      {"grid value " + grid + " --binary 1 2", "--binary"},
      {"grid value " + grid + " --classic --status", "--status is not available with --classic"},
      {"grid value " + grid + " --var sst, 1 2", "--var"},
      // Counts and indexes: digits only, within range.
      {"grid value " + grid + " --header -1", "--header: \"-1\" is not a count (digits only)"},
      {"grid value " + grid + " --header 18446744073709551617",
       "--header: \"18446744073709551617\" is larger than 18446744073709551615"},
      {"grid value " + grid + " --header +1", "--header: \"+1\" is not a count"},
      {"grid value " + grid + " --header ' 1'", "--header: \" 1\" is not a count"},
      {"grid value " + grid + " --header 0x10", "--header: \"0x10\" is not a count"},
      {"grid value " + grid + " --header 1e3", "--header: \"1e3\" is not a count"},
      {"grid value " + grid + " --header ''", "--header: \"\" is not a count"},
      {"grid value " + grid + " 1 2 --index time=-1", "--index time: \"-1\" is not a count"},
      {"grid value " + grid + " 1 2 --index 'time= 1'", "--index time: \" 1\" is not a count"},
      {"grid value " + grid + " 1 2 --index time=1x", "--index time: \"1x\" is not a count"},
      {"grid value " + grid + " 1 2 --index time=18446744073709551616", "is larger than"},
      {"grid value " + grid + " 1 2 --index =1", "--index: \"=1\" is not DIM=I"},
      {"grid value " + grid + " 1 2 --index time", "--index: \"time\" is not DIM=I"},
      {"grid info " + grid + " --index time=-1", "--index time: \"-1\" is not a count"},
      {"grid value " + grid + " 1 2 --time 0x1", "--time: \"0x1\" is neither a decimal number"},
      {"grid value " + grid + " 1 2 --time ' 0.5'", "--time: \" 0.5\" is neither"},
      {"grid value " + grid + " 1 2 --time nan", "--time: \"nan\" is not a finite number"},
      {"grid value " + grid + " 1 2 --time ''", "--time: empty"},
      {"grid info " + grid + " --time inf", "--time: \"inf\" is not a finite number"},
      {"grid region " + grid + " 1 2 3 4", "-R WEST/EAST/SOUTH/NORTH"},
      {"grid region " + grid, "-R WEST/EAST/SOUTH/NORTH is required"},
      {"grid region " + grid + " -R 10/20/30", "expected WEST/EAST/SOUTH/NORTH"},
      {"grid region " + grid + " -R 10//0/5", "the east bound is empty"},
      {"grid region " + grid + " '-R10/20/0/'", "the north bound is empty"},
      {"grid region " + grid + " -R 10/20/x/5", "the south bound \"x\" is not a number"},
      {"grid region " + grid + " -R 10/20/5/0", "south <= north"},
      {"grid region " + grid + " -R 10/20/-95/0", "south <= north"},
      {"grid region " + grid + " -R 10/10/0/5", "the same longitude"},
      {"grid region " + grid + " -R 0/400/0/5", "wider than 360"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    CliRun r = Cli(tmp, c.args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    // A result of 0 means that the message starts with the program's name, not merely that the
    // name occurs somewhere.
    EXPECT_EQ(0u, r.err.find("brindlewick: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
  }
}

// West above east is a box across the 180-degree meridian only when it
// plainly is one; anything else is refused, never read as the complement.
TEST_F(CliGridTest, RegionOrderAndCrossingRule) {
  std::string grid = MakeSst(tmp);
  // A cell belongs to the box when its centre does. From 150.2 to -150.2 the centres run 150.5 to
  // 209.5, which is 60 columns, and from -9.8 to 9.8 they give 20 rows. The same bounds the other
  // way round take the long way, with 300 columns.
  struct Case {
    std::string box;
    int status;
    // Success is checked against the whole first line, while a refusal only has to contain the
    // text.
    std::string first;  // first line of the output, or a part of the message
  } cases[] = {
      {"150.2/-150.2/-9.8/9.8", 0, "rows 20, columns 60"},
      {"150.2/209.8/-9.8/9.8", 0, "rows 20, columns 60"},
      {"-150.2/150.2/-9.8/9.8", 0, "rows 20, columns 300"},
      {"10.2/29.8/-9.8/9.8", 0, "rows 20, columns 20"},
      {"29.8/10.2/-9.8/9.8", 2, "west is east of east"},
      {"10/-10/0/5", 2, "give -R-10/10/"},
      {"-10/-30/0/5", 2, "west is east of east"},
      {"350/10/0/5", 2, "west is east of east"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.box);
    CliRun r = Cli(tmp, "grid region " + grid + " -R" + c.box);
    EXPECT_EQ(c.status, r.status) << r.err;
    if (c.status == 0)
      EXPECT_EQ(c.first, r.out.substr(0, r.out.find('\n')));
    else
      EXPECT_NE(std::string::npos, r.err.find(c.first)) << r.err;
  }
  // The whole globe in either convention, on both paths.
  for (const char *args : {"-Rg", "-Rd", "-R0/360/-90/90", "--classic -Rg", "--classic -Rd"}) {
    SCOPED_TRACE(args);
    CliRun r = Cli(tmp, "grid region " + grid + " " + std::string(args));
    EXPECT_EQ(0, r.status) << r.err;
    // Each column must count once: a box of exactly 360 degrees must not repeat the one at the
    // seam.
    EXPECT_EQ("rows 180, columns 360", r.out.substr(0, r.out.find('\n')));
  }
  // --region is the long form; the columns run on across the meridian.
  CliRun csv =
      Cli(tmp, "grid region " + grid + " --region 170.2/-170.2/5.2/6.8 --csv " + tmp.file("r.csv"));
  ASSERT_EQ(0, csv.status) << csv.err;
  // The box runs from 170.2 to 189.8 in continuous longitude, so it holds centres 170.5 to 189.5,
  // or 20 columns, and the two rows 5.5 and 6.5.
  std::string text = bwtest::ReadFile(tmp.file("r.csv"));
  // Rows are written from the north, so 6.5 comes first although the grid stores the south first.
  // It is row 96, and 170.5 is column 350, hence 96350.
  EXPECT_EQ(0u, text.find("lat,lon,sst\n6.5,170.5,96350\n")) << text.substr(0, 60);
  // Past the meridian the longitude is written as -179.5 and not 180.5, and the value 96000 shows
  // that reading went on at column 0.
  EXPECT_NE(std::string::npos, text.find("\n6.5,-179.5,96000\n")) << text;
  // One header line, then two rows of 20 columns.
  EXPECT_EQ(1 + 2 * 20, std::count(text.begin(), text.end(), '\n'));
}

TEST_F(CliGridTest, UnsafeInputsAndOutputsAreRefused) {
  std::string grid = MakeSst(tmp);
  // A FIFO as the grid file: refused before anything opens it.
  std::string fifo = tmp.file("fifo.nc");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string &args : {"grid value " + fifo + " 1 2", "grid region " + fifo + " -Rg"}) {
    SCOPED_TRACE(args);
    // Opening a FIFO for reading waits until something writes to it. The timeout ends such a run,
    // so a regression shows as a wrong status and does not hang the test.
    bwtest::ProgramRun r = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, "", "timeout 20 ");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("brindlewick: " + fifo + ": not a regular file (a FIFO)\n", r.err);
  }
  // A folder as standard input is a read error.
  CliRun dir = CliFrom(tmp, "grid value " + grid, tmp.path());
  EXPECT_EQ(1, dir.status);
  EXPECT_EQ("brindlewick: standard input: Is a directory\n", dir.err);
  // A line longer than the bound, after the records before it.
  std::string longline = "0.5 -179.5\n1 2 " + std::string((1 << 20) + 1, 'x') + "\n";
  CliRun lng = Cli(tmp, "grid value " + grid, longline);
  EXPECT_EQ(2, lng.status);
  EXPECT_EQ("0.5 -179.5\t90000\n", lng.out);
  EXPECT_EQ("brindlewick: standard input line 2: longer than 1048576 bytes\n", lng.err);
  // Zero bytes without any line end: the bound must work on the bytes read, on the --classic path
  // too, and not on a string length that stops at the first NUL.
  CliRun nul = Cli(tmp, "grid value --classic " + grid, std::string((1 << 20) + 5, '\0'));
  EXPECT_EQ(2, nul.status);
  EXPECT_EQ("brindlewick: standard input line 1: longer than 1048576 bytes\n", nul.err);
  // A full standard output is a failure with its cause.
  for (const std::string &args :
       {"grid value " + grid, "grid value --binary " + grid, "grid value --classic " + grid}) {
    SCOPED_TRACE(args);
    // Writes to /dev/full fail with "No space left on device". The input has to hold one valid
    // record in the form that each mode reads, so that there is output to write.
    CliRun r = Cli(tmp, args + " >/dev/full",
                   args.find("binary") != std::string::npos ? Doubles({0.5, -179.5})
                                                            : std::string("0.5 -179.5\n"));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("brindlewick: standard output: No space left on device\n", r.err);
  }
  // Region outputs never overwrite the input, also through a link, and a
  // failed run leaves an existing output as it was.
  std::string link = tmp.file("link.nc");
  ASSERT_EQ(0, symlink(grid.c_str(), link.c_str()));
  // Holds the bytes of the grid before the refused runs, to show afterwards that none of them
  // touched it.
  const std::string before = bwtest::ReadFile(grid);
  for (const std::string &opt : {"--csv " + grid, "--png " + link, "--csv " + link}) {
    SCOPED_TRACE(opt);
    // The link has a different name from the grid, so comparing path texts would not notice that
    // both are the same file.
    CliRun r = Cli(tmp, "grid region " + grid + " -R0/10/0/10 " + opt);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("is the input file")) << r.err;
  }
  EXPECT_EQ(before, bwtest::ReadFile(grid));
  // The failing run names a variable that does not exist, and the old table must survive it. The
  // good run after it then replaces the same file, which shows that the path was writable all
  // along.
  std::string kept = bwtest::WriteFile(tmp.file("kept.csv"), "old\n");
  CliRun bad = Cli(tmp, "grid region " + grid + " -R0/10/0/10 --var nothing --csv " + kept);
  EXPECT_EQ(1, bad.status);
  EXPECT_EQ("old\n", bwtest::ReadFile(kept));
  CliRun good = Cli(
      tmp, "grid region " + grid + " -R0/10/0/10 --csv " + kept + " --png " + tmp.file("q.png"));
  EXPECT_EQ(0, good.status) << good.err;
  EXPECT_EQ(0u, bwtest::ReadFile(kept).find("lat,lon,sst\n"));
  std::string listing;
  // The -A option also lists names that start with a dot, so a hidden temporary file left by any
  // of the runs above would show up too.
  bwtest::RunCommand("ls -A " + Quote(tmp.path()), &listing);
  EXPECT_EQ(std::string::npos, listing.find(".tmp")) << listing;
}

// The installed program finds its library beside it, with no library path.
TEST_F(CliGridTest, InstalledProgramRunsWithoutLibraryPath) {
  std::string cli = BRINDLEWICK_CLI;
  // Two cuts at the last slash remove the program's name and its folder, which leaves the build
  // folder that cmake --install expects.
  std::string build = cli.substr(0, cli.rfind('/'));
  build = build.substr(0, build.rfind('/'));
  std::string prefix = tmp.file("prefix");
  ASSERT_EQ(0, bwtest::RunCommand("cmake --install " + Quote(build) + " --prefix " + Quote(prefix) +
                                  " >/dev/null"));
  std::string grid = MakeSst(tmp);
  std::string out;
  // The variable is removed for this run because a value inherited from the test environment could
  // let the loader find the library in another place and hide a broken run path.
  EXPECT_EQ(0, bwtest::RunCommand("env -u LD_LIBRARY_PATH " + Quote(prefix + "/bin/brindlewick") +
                                      " grid value " + grid + " 0.5 -179.5",
                                  &out));
  EXPECT_EQ("0.5\t-179.5\t90000\n", out);
}

// A (time, lat, lon) cube of 4 daily steps on a 1-degree global grid:
// value = 100 * step + lat + lon / 1000 at cell centres.
std::string MakeCube(const bwtest::TempDir &tmp) {
  // Step, latitude and longitude each have their own decimal places in the value, so one number
  // shows which of the three went wrong: 210.5205 is step 2 at 10.5 north and 20.5 east.
  std::string path = tmp.file("cube.nc");
  int ncid = bwtest::CreateNc4(path);
  int dims[3], tv, latv, lonv, zv;
  nc_def_dim(ncid, "time", 4, &dims[0]);
  nc_def_dim(ncid, "lat", 180, &dims[1]);
  nc_def_dim(ncid, "lon", 360, &dims[2]);
  nc_def_var(ncid, "time", NC_DOUBLE, 1, &dims[0], &tv);
  nc_def_var(ncid, "lat", NC_DOUBLE, 1, &dims[1], &latv);
  nc_def_var(ncid, "lon", NC_DOUBLE, 1, &dims[2], &lonv);
  nc_def_var(ncid, "z", NC_DOUBLE, 3, dims, &zv);
  const char units[] = "days since 2020-01-01";
  // sizeof counts the closing NUL of the array, which is not part of the attribute, hence the
  // minus one.
  nc_put_att_text(ncid, tv, "units", sizeof units - 1, units);
  nc_put_att_text(ncid, latv, "units", 13, "degrees_north");
  nc_put_att_text(ncid, lonv, "units", 12, "degrees_east");
  nc_enddef(ncid);
  // The time axis holds whole days, so 2020-01-02T12:00 is 1.5 and lies between the second and
  // third step.
  std::vector<double> t = {0, 1, 2, 3}, la(180), lo(360), z(4 * 180 * 360);
  for (size_t r = 0; r < 180; r++) la[r] = -89.5 + static_cast<double>(r);
  for (size_t c = 0; c < 360; c++) lo[c] = -179.5 + static_cast<double>(c);
  // Row-major order with time slowest and longitude fastest, matching the order of the dimensions
  // in the definition of z.
  for (size_t k = 0; k < 4; k++)
    for (size_t r = 0; r < 180; r++)
      for (size_t c = 0; c < 360; c++)
        z[(k * 180 + r) * 360 + c] = 100.0 * static_cast<double>(k) + la[r] + lo[c] / 1000;
  nc_put_var_double(ncid, tv, t.data());
  nc_put_var_double(ncid, latv, la.data());
  nc_put_var_double(ncid, lonv, lo.data());
  nc_put_var_double(ncid, zv, z.data());
  nc_close(ncid);
  return path;
}

// The sampling path's options through the program; --classic keeps the
// classic blend, measured from the cell's outer edge.
TEST_F(CliGridTest, SamplingOptions) {
  // The field is longitude + 1000 * latitude at the cell centres. Being linear, it is met exactly
  // by bilinear interpolation: 10.2 20.7 gives 10220.7, while the nearest centre 10.5 20.5 gives
  // 10520.5.
  std::string field = MakeGrid(
      tmp, "field.nc",
      {{"f", NC_FLOAT, [](size_t r, size_t c) { return (c - 179.5) + 1000.0 * (r - 89.5); }}});
  std::string cube = MakeCube(tmp);
  // Across the seam the neighbours 179.5 and -179.5 average to 0, leaving the 500 of latitude 0.5.
  // Between time steps, 1.5 gives 150 + 10.5205 = 160.5205. A time beyond the axis is no error but
  // a NaN with status "outside".
  struct Case {
    const char *name;
    std::string args, out;
  } cases[] = {
      {"nearest by default", field + " 10.2 20.7", "10.2\t20.7\t10520.5\n"},
      {"bilinear", field + " --method bilinear 10.5 20.5", "10.5\t20.5\t10520.5\n"},
      {"bilinear short form", field + " --bilinear 10.2 20.7", "10.2\t20.7\t10220.7\n"},
      {"bilinear across the seam", field + " --bilinear 0.5 180",
       "0.5\t180\t" + std::string("500") + "\n"},
      {"leading dimension fixed at 0", cube + " 10.5 20.5", "10.5\t20.5\t10.5205\n"},
      {"--index", cube + " --index time=2 10.5 20.5", "10.5\t20.5\t210.5205\n"},
      {"--time between steps", cube + " --time 2020-01-02T12:00 10.5 20.5",
       "10.5\t20.5\t160.5205\n"},
      {"--time in the axis' units", cube + " --time 3 10.5 20.5", "10.5\t20.5\t310.5205\n"},
      {"--time outside the axis", cube + " --time 2021-01-01 --status 10.5 20.5",
       "10.5\t20.5\tNaN\toutside\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CliRun r = Cli(tmp, "grid value " + c.args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
  }
  CliRun classic = Cli(tmp, "grid value --classic --bilinear " + field + " 10.5 20.5");
  // At a cell centre the sampling path gives the cell's own 10520.5. The classic blend, measured
  // from the edge, lands half a cell further on in both directions: 11 * 1000 + 21 = 11021. Its
  // output is separated by blanks.
  EXPECT_EQ("10.5 20.5 11021\n", classic.out) << classic.err;
  // Separate --var options must all be found, unlike the comma list, where one match is enough.
  CliRun lacks = Cli(tmp, "grid value " + cube + " --var z --var nope 10.5 20.5");
  EXPECT_EQ(1, lacks.status);
  EXPECT_NE(std::string::npos, lacks.err.find("nope")) << lacks.err;
  CliRun bad = Cli(tmp, "grid value " + cube + " --index depth=1 10.5 20.5");
  EXPECT_EQ(1, bad.status);
  EXPECT_NE(std::string::npos, bad.err.find("depth")) << bad.err;
  // A region of a fixed step.
  CliRun region = Cli(tmp, "grid region " + cube + " -R20.2/20.8/10.2/10.8 --index time=3 --csv " +
                               tmp.file("c.csv"));
  ASSERT_EQ(0, region.status) << region.err;
  EXPECT_EQ("lat,lon,z\n10.5,20.5,310.5205\n", bwtest::ReadFile(tmp.file("c.csv")));
}

// The program answers what GMT's grdtrack answers on a grid GMT made.
TEST_F(CliGridTest, AgreesWithGrdtrack) {
  if (bwtest::RunCommand("command -v gmt >/dev/null") != 0) GTEST_SKIP() << "no gmt";
  const std::string grid = tmp.file("gmt.nc");
  // GMT computes the field itself on a global 2-degree grid, so the test also covers reading a
  // file that GMT laid out.
  ASSERT_EQ(0, bwtest::RunCommand("gmt grdmath -Rg -I2 -r X 0.1 MUL COSD Y 0.05 MUL SIND ADD Y "
                                  "ADD = " +
                                  Quote(grid) + " 2>&1"));
  // Random positions away from the seam (GMT 6.4 takes a wrong row within
  // half a cell of it), GMT's order.
  std::string pos;
  unsigned x = 12345;
  // A small linear congruential generator: the unsigned product wraps on purpose, and dropping the
  // low 16 bits leaves 15 bits, giving numbers from 0 up to but not including 1. The starting
  // value is fixed, so the positions repeat from run to run.
  auto next = [&x] { return (x = x * 1103515245u + 12345u) / 65536 % 32768 / 32768.0; };
  char line[64];
  for (int i = 0; i < 500; i++) {
    // Longitudes stay within 2 to 358 and latitudes within -89 to 89. Both programs read this one
    // file, so they see the same decimals.
    std::snprintf(line, sizeof line, "%.4f %.4f\n", 2 + 356 * next(), -89 + 178 * next());
    pos += line;
  }
  const std::string in = bwtest::WriteFile(tmp.file("pos.txt"), pos);
  for (const char *m : {"nearest", "bilinear"}) {
    SCOPED_TRACE(m);
    std::string gmt;
    CliRun r = CliFrom(tmp, "grid value " + Quote(grid) + " --lonlat --method " + m, in);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string &ours = r.out;
    // The first letter of the method picks GMT's matching interpolation, -nn or -nl. With -o2 only
    // the sampled value is written, so the lines in gmt hold a single number.
    ASSERT_EQ(0,
              bwtest::RunCommand("gmt grdtrack " + Quote(in) + " -G" + Quote(grid) + " -n" +
                                     (m[0] == 'n' ? "n" : "l") + " -fg -o2 --FORMAT_FLOAT_OUT=%.9g",
                                 &gmt));
    std::istringstream a(ours), b(gmt);
    std::string la, lb;
    int n = 0;
    while (std::getline(a, la) && std::getline(b, lb)) {
      // Our line still carries the position, so the value is what follows the last tab.
      double va = std::stod(la.substr(la.rfind('\t') + 1)), vb = std::stod(lb);
      // The tolerance grows with the value: near 0 it is 1e-5, and at 50 it is about 5e-4. Values
      // stored as floats and printed with nine digits need that much room.
      EXPECT_NEAR(vb, va, 1e-5 * (1 + std::fabs(vb))) << la;
      n++;
    }
    // The loop stops at the shorter of the two outputs, so the count is needed to notice a missing
    // line on either side.
    EXPECT_EQ(500, n);
  }
}

// The README's forms for a folder of grids: GNU parallel, and the Slurm
// array script run as one of its tasks.
TEST_F(CliGridTest, ManyFilesThroughGnuParallelAndTheArrayScript) {
  std::string dir = tmp.file("grids");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  // The names include the folder, so it must exist before the files are created.
  for (const char *name : {"grids/a.nc", "grids/b.nc", "grids/c.nc"}) MakeSst(tmp, name);
  bwtest::WriteFile(tmp.file("positions.csv"), "lat,lon,id\n0.5,-179.5,p1\n10.5,20.5,p2\n");
  // The header goes through with the variable's name added and the id column stays in place. p2 is
  // the cell without data.
  const std::string want = "lat,lon,id,sst\n0.5,-179.5,p1,90000\n10.5,20.5,p2,NaN\n";
  // Puts the tested build first on PATH, so the plain name brindlewick does not pick up an
  // installed copy. The text ends in a blank because the command follows directly, and the cd
  // makes the relative paths below work.
  const std::string env = "cd " + Quote(tmp.path()) + " && PATH=" + Quote(CliDir()) + ":$PATH ";
  std::string out;
  if (bwtest::RunCommand("command -v parallel >/dev/null") == 0) {
    // In GNU parallel {} is the input file and {.} the same path without its extension, so
    // grids/a.nc is written to grids/a.csv. With --halt now,fail=1 one failing job stops the batch
    // and makes the command's status non-zero.
    ASSERT_EQ(0, bwtest::RunCommand(env + "parallel --will-cite --halt now,fail=1 "
                                          "'brindlewick grid value {} --var sst < positions.csv "
                                          "--header 1 > {.}.csv' ::: grids/*.nc 2>&1",
                                    &out))
        << out;
    for (const char *name : {"a", "b", "c"})
      EXPECT_EQ(want, bwtest::ReadFile(dir + "/" + name + ".csv")) << name;
  } else {
    ADD_FAILURE() << "GNU parallel is not installed (scripts/test.sh installs it)";
  }
  // The task number normally comes from Slurm and is set by hand here, so the script runs without
  // a cluster. Number 1 must produce the table for b.nc, the second of the three grids, so the
  // numbering starts at 0.
  ASSERT_EQ(0, bwtest::RunCommand(env + "SLURM_ARRAY_TASK_ID=1 bash " +
                                      Quote(std::string(BRINDLEWICK_SOURCE_DIR) +
                                            "/examples/grid_value_array.sh") +
                                      " grids positions.csv tables 2>&1",
                                  &out))
      << out;
  // The script's table must be the same, byte for byte, as the one from the direct command, so
  // both ways of running a folder agree.
  EXPECT_EQ(want, bwtest::ReadFile(tmp.file("tables/b.csv")));
}

}  // namespace
