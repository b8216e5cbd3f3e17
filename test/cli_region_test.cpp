// grid region --nc run as a real process: the subset against gmt grdcut and
// cdo sellonlatbox cell for cell (across 180 degrees and across a 0..360
// seam), stored types, packing and fill kept, read back by xarray; several
// variables in one subset; the CSV on standard output.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <string>
#include <vector>

#include "factories.h"
#include "tempdir.h"

namespace {

// The arguments travel as one piece of shell text, so callers join options with spaces and may add
// redirections.
bwtest::ProgramRun Cli(const bwtest::TempDir &tmp, const std::string &args) {
  return bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args);
}

// Works for a bare name looked up on PATH and for an absolute path such as /usr/bin/python3, since
// command -v accepts both.
bool Have(const std::string &tool) {
  return bwtest::RunCommand("command -v " + tool + " > /dev/null 2>&1") == 0;
}

// ASSERT_EQ returns from this helper alone, which is why it is void. The calling test goes on
// after a failed command, so later reads of a file that was not made add failures of their own.
void Shell(const std::string &cmd) { ASSERT_EQ(0, bwtest::RunCommand(cmd)) << cmd; }

// A two-dimensional grid as stored: its coordinates and stored values.
struct Stored {
  // NC_NAT, "not a type", stays here if the variable could not be queried, so a failed read does
  // not look like a real type.
  nc_type type = NC_NAT;
  std::vector<double> lat, lon, values;
};

// Follows the variable's dimension ids to the coordinate variables of the same names, so the axes
// need not be called lat and lon. The variable must have exactly two dimensions, latitude first,
// because dims and n have room for two.
Stored Read(const std::string &path, const std::string &var) {
  Stored s;
  int ncid = -1, varid = -1, dims[2];
  EXPECT_EQ(NC_NOERR, nc_open(path.c_str(), NC_NOWRITE, &ncid)) << path;
  EXPECT_EQ(NC_NOERR, nc_inq_varid(ncid, var.c_str(), &varid)) << path << " " << var;
  nc_inq_vartype(ncid, varid, &s.type);
  nc_inq_vardimid(ncid, varid, dims);
  char name[NC_MAX_NAME + 1];
  size_t n[2];
  std::vector<double> *axes[2] = {&s.lat, &s.lon};
  for (int k = 0; k < 2; k++) {
    int cv;
    nc_inq_dim(ncid, dims[k], name, &n[k]);
    axes[k]->resize(n[k]);
    EXPECT_EQ(NC_NOERR, nc_inq_varid(ncid, name, &cv)) << name;
    nc_get_var_double(ncid, cv, axes[k]->data());
  }
  // Row-major as netCDF stores it: the cell at row i, column j is values[i * lon.size() + j].
  s.values.resize(n[0] * n[1]);
  // The library converts the number type to double but does not apply scale_factor or add_offset,
  // so a packed short 300 arrives as 300.
  nc_get_var_double(ncid, varid, s.values.data());
  nc_close(ncid);
  return s;
}

// Same cells, coordinates equal modulo 360, values equal (NaN to NaN).
void ExpectSameCells(const Stored &want, const Stored &got) {
  // The sizes are asserted, not just expected, because the loops below index got with the lengths
  // of want. Equal axes also give equal lengths of values.
  ASSERT_EQ(want.lat.size(), got.lat.size());
  ASSERT_EQ(want.lon.size(), got.lon.size());
  for (size_t i = 0; i < want.lat.size(); i++) EXPECT_DOUBLE_EQ(want.lat[i], got.lat[i]);
  // Tools may write the same meridian as 190 or -170. Their difference is 360, whose remainder is
  // 0, so the two count as equal.
  for (size_t i = 0; i < want.lon.size(); i++)
    EXPECT_DOUBLE_EQ(0.0, std::remainder(want.lon[i] - got.lon[i], 360.0)) << i;
  EXPECT_EQ(want.type, got.type);
  for (size_t i = 0; i < want.values.size(); i++) {
    // NaN differs from itself, so a plain EXPECT_EQ would fail on cells that are missing in both
    // grids.
    if (std::isnan(want.values[i]))
      EXPECT_TRUE(std::isnan(got.values[i])) << i;
    else
      EXPECT_EQ(want.values[i], got.values[i]) << i;
  }
}

class CliRegionTest : public bwtest::TempDirTest {};

TEST_F(CliRegionTest, SubsetEqualsGrdcutAndSellonlatbox) {
  if (!Have("gmt") || !Have("cdo")) GTEST_SKIP() << "gmt and cdo are needed";
  struct Case {
    // grid is the -R option for gmt grdmath; box and cdo_box are the same west, east, south and
    // north bounds, in the two notations. With -I1 -r the cell centres fall on half degrees, so
    // the west bound -30.5 of the last case lies exactly on a column of centres.
    std::string name, grid, box, cdo_box;
  } cases[] = {
      {"across 180", "-R-180/180/-90/90", "170/-170/10/20", "170,-170,10,20"},
      {"across the 0..360 seam", "-R0/360/-90/90", "-10/10/30/40", "-10,10,30,40"},
      {"inside, south-up rows", "-R-180/180/-90/90", "-30.5/12/-41/-3", "-30.5,12,-41,-3"},
  };
  for (const Case &c : cases) {
    // The names are the same in each pass, so from the second case on the runs write over the
    // files of the case before.
    SCOPED_TRACE(c.name);
    const std::string in = tmp.file("in.nc"), ours = tmp.file("ours.nc"), gmt = tmp.file("gmt.nc"),
                      cdo = tmp.file("cdo.nc");
    // Missing cells too: the product is NaN at the poles' rows.
    Shell("cd '" + tmp.path() + "' && gmt grdmath " + c.grid +
          " -I1 -r -fg X Y MUL Y ABS 85 GT NAN = in.nc");
    bwtest::ProgramRun r = Cli(tmp, "grid region " + in + " -R " + c.box + " --nc " + ours);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("subset written to " + ours + "\n", r.out);
    Shell("gmt grdcut '" + in + "' -R" + c.box.substr(0, c.box.find('/')) + "/" +
          [&] {
            // grdcut takes the east bound past the west one.
            std::string rest = c.box.substr(c.box.find('/') + 1);
            // stod stops at the first slash, so both bounds can be read without splitting:
            // "170/-170/10/20" gives w = 170 and, from rest, e = -170.
            double e = std::stod(rest), w = std::stod(c.box);
            // Here -170 becomes 190 and the option reads -R170/190/10/20. For -10/10 the east
            // bound is already the larger and stays 10.
            if (e < w) e += 360;
            char buf[32];
            // %g writes 190 rather than 190.000000.
            std::snprintf(buf, sizeof buf, "%g", e);
            return std::string(buf) + rest.substr(rest.find('/'));
          }() +
          " -G'" + gmt + "'");
    Shell("cdo -s sellonlatbox," + c.cdo_box + " '" + in + "' '" + cdo + "'");
    Stored mine = Read(ours, "z");
    ExpectSameCells(Read(gmt, "z"), mine);
    ExpectSameCells(Read(cdo, "z"), mine);
    // xarray reads it as CF.
    if (Have("/usr/bin/python3"))
      Shell("/usr/bin/python3 -c \"import xarray; d = xarray.open_dataset('" + ours +
            "'); assert d.z.dims == ('lat', 'lon'), d.z.dims\"");
  }
}

// Packed shorts with a fill value: the stored numbers, scale_factor,
// add_offset and _FillValue are those of the input, as cdo keeps them, and
// xarray decodes the subset to the input's values in the box.
TEST_F(CliRegionTest, PackingFillAndAttributesKept) {
  if (!Have("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string in = tmp.file("packed.nc"), ours = tmp.file("ours.nc");
  // The quoted EOF keeps the shell from expanding anything in the script. Automatic scaling is
  // off, so the shorts are stored as given. The fill cell a[5, 5] lies at latitude -35, longitude
  // 55, inside the box cut below, so the subset must carry a missing cell. The coarse variable has
  // its own axes y and x for the two-grid refusal at the end.
  Shell("/usr/bin/python3 - '" + in +
        "' <<'EOF'\n"
        "import sys, numpy as np, netCDF4\n"
        "n = netCDF4.Dataset(sys.argv[1], 'w')\n"
        "n.createDimension('lat', 18); n.createDimension('lon', 36)\n"
        "la = n.createVariable('lat', 'f4', ('lat',)); la[:] = np.arange(-85, 90, 10)\n"
        "la.units = 'degrees_north'; la.standard_name = 'latitude'\n"
        "lo = n.createVariable('lon', 'f4', ('lon',)); lo[:] = np.arange(5, 360, 10)\n"
        "lo.units = 'degrees_east'; lo.bounds = 'lon_bnds'\n"
        "for name in ('sst', 'ice'):\n"
        "    v = n.createVariable(name, 'i2', ('lat', 'lon'), fill_value=np.int16(-32767))\n"
        "    v.set_auto_maskandscale(False)\n"
        "    v.scale_factor = 0.01; v.add_offset = 20.0; v.units = 'degC'\n"
        "    a = (np.arange(18 * 36).reshape(18, 36) * 3 % 2000).astype('i2')\n"
        "    a[5, 5] = -32767\n"
        "    v[:] = a\n"
        "n.createDimension('y', 9); n.createDimension('x', 18)\n"
        "y = n.createVariable('y', 'f4', ('y',)); y[:] = np.arange(-80, 90, 20)\n"
        "y.units = 'degrees_north'\n"
        "x = n.createVariable('x', 'f4', ('x',)); x[:] = np.arange(10, 360, 20)\n"
        "x.units = 'degrees_east'\n"
        "n.createVariable('coarse', 'f4', ('y', 'x'))[:] = np.ones((9, 18))\n"
        "n.title = 'packed'; n.history = 'made by a test'\n"
        "n.close()\n"
        "EOF");
  bwtest::ProgramRun r =
      Cli(tmp, "grid region " + in + " -R 30/80/-40/10 --var sst --var ice --nc " + ours);
  ASSERT_EQ(0, r.status) << r.err;
  for (const char *var : {"sst", "ice"}) {
    Stored s = Read(ours, var);
    EXPECT_EQ(NC_SHORT, s.type);
    // Centres 35, 45, 55, 65 and 75 lie between 30 and 80; the rows are -35, -25, -15, -5 and 5.
    EXPECT_EQ(5u, s.lon.size());
    EXPECT_EQ(5u, s.lat.size());
  }
  int ncid, varid;
  ASSERT_EQ(NC_NOERR, nc_open(ours.c_str(), NC_NOWRITE, &ncid));
  ASSERT_EQ(NC_NOERR, nc_inq_varid(ncid, "sst", &varid));
  int shuffle = 0, deflate = 0, level = 0;
  nc_inq_var_deflate(ncid, varid, &shuffle, &deflate, &level);
  // The input was created without compression, so both settings come from the program.
  EXPECT_TRUE(deflate && shuffle) << level;
  short fill = 0;
  EXPECT_EQ(NC_NOERR, nc_get_att_short(ncid, varid, "_FillValue", &fill));
  EXPECT_EQ(-32767, fill);
  int lon;
  nc_inq_varid(ncid, "lon", &lon);
  // The input's lon names lon_bnds as its bounds, a variable that file does not hold; the subset
  // must drop the attribute.
  EXPECT_EQ(NC_ENOTATT, nc_inq_attid(ncid, lon, "bounds", nullptr));
  size_t len = 0;
  // The length is asked first because attribute text carries no terminator to rely on.
  nc_inq_attlen(ncid, NC_GLOBAL, "history", &len);
  std::string history(len, '\0');
  nc_get_att_text(ncid, NC_GLOBAL, "history", &history[0]);
  EXPECT_NE(std::string::npos, history.find(": "));
  EXPECT_NE(std::string::npos, history.find(" grid region " + in + " -R 30/80/-40/10 --var sst"));
  // The old history must be the very end of the text: its 15 characters, newline included, start
  // at size - 15. The new entry therefore stands before it.
  EXPECT_EQ(history.size() - std::string("\nmade by a test").size(), history.find("\nmade by"));
  nc_close(ncid);
  // The stored values and their decoding equal the input's in the box.
  Shell("/usr/bin/python3 - '" + in + "' '" + ours +
        "' <<'EOF'\n"
        "import sys, numpy as np, xarray as xr\n"
        "a = xr.open_dataset(sys.argv[1]).sel(lat=slice(-40, 10), lon=slice(30, 80))\n"
        "b = xr.open_dataset(sys.argv[2])\n"
        "for v in ('sst', 'ice'):\n"
        "    np.testing.assert_array_equal(a[v].values, b[v].values)\n"
        "    assert b[v].encoding['dtype'] == np.int16, b[v].encoding\n"
        "    assert b[v].encoding['scale_factor'] == 0.01\n"
        "assert np.isnan(b.sst.values).sum() == np.isnan(a.sst.values).sum()\n"
        "assert b.attrs['title'] == 'packed'\n"
        "EOF");
  // Variables of two grids do not go into one subset.
  bwtest::ProgramRun two =
      Cli(tmp, "grid region " + in + " -R 30/80/-40/10 --var sst --var coarse --nc " +
                   tmp.file("two.nc"));
  EXPECT_EQ(1, two.status);
  EXPECT_EQ("brindlewick: " + in +
                ": coarse is not on the grid of sst: one subset holds variables of one grid\n",
            two.err);
  // The refusal must also leave no output file behind.
  EXPECT_NE(0, bwtest::RunCommand("test -e '" + tmp.file("two.nc") + "'"));
  if (Have("cdo")) {
    const std::string cdo = tmp.file("cdo.nc");
    Shell("cdo -s sellonlatbox,30,80,-40,10 '" + in + "' '" + cdo + "'");
    // Read does not unpack, so this compares the stored shorts and their type, fill value
    // included.
    ExpectSameCells(Read(cdo, "sst"), Read(ours, "sst"));
  }
}

TEST_F(CliRegionTest, OutputsAndUsage) {
  // Four rows from -30 in steps of 20 and eight columns from -157.5 in steps of 45, stored south
  // to north.
  bwtest::GridLayout s = bwtest::FourByEight();
  s.lat_name = "lat";
  s.lon_name = "lon";
  s.lat_values = bwtest::Range(-30, 20, 4);
  s.lon_values = bwtest::Range(-157.5, 45, 8);
  s.time_dim = false;
  s.varname = "a";
  const std::string grid = tmp.file("g.nc");
  bwtest::MakeGrid(grid, s);
  // The CSV on standard output, the summary on standard error.
  for (const char *to : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(to);
    bwtest::ProgramRun r = Cli(tmp, "grid region " + grid + " -R -180/-90/-40/0 --csv " + to);
    ASSERT_EQ(0, r.status) << r.err;
    // The box holds rows -30 and -10 and columns -157.5 and -112.5. Values count along the stored
    // rows, eight to a row, so row -10 starts at 8. The CSV lists the northern row first, the
    // reverse of the stored order.
    EXPECT_EQ("lat,lon,a\n-10,-157.5,8\n-10,-112.5,9\n-30,-157.5,0\n-30,-112.5,1\n", r.out);
    EXPECT_EQ("rows 2, columns 2\nlatitude -40 to 0, longitude -180 to -90\n", r.err);
  }
  bwtest::ProgramRun c = Cli(tmp, "grid region --classic " + grid + " -R -180/-90/-40/0 --csv -");
  ASSERT_EQ(0, c.status) << c.err;
  // With --classic the third column is headed value instead of the variable's name; the dash after
  // the newline begins the first row's negative latitude.
  EXPECT_EQ(0u, c.out.find("lat,lon,value\n-")) << c.out;
  EXPECT_EQ(0u, c.err.find("rows ")) << c.err;
  // The dash must mean standard output, not a file of that name.
  EXPECT_NE(0, bwtest::RunCommand("test -e '" + tmp.file("-") + "'"));
  const std::string o = tmp.file("o.nc");
  struct Case {
    std::string args;
    // In these cases 2 goes with a refused option or combination of options, and 1 with an output
    // that turns out to be the input file.
    int status;
    std::string err;
  } cases[] = {
      {"--nc -", 2, "brindlewick: --nc needs a file name\n"},
      {"--nc /dev/stdout", 2, "brindlewick: --nc needs a file name\n"},
      {"--nc " + grid, 1, "brindlewick: --nc " + grid + ": is the input file\n"},
      {"--var a --var a --nc " + o, 2, "brindlewick: --var a is given twice\n"},
      {"--var a --var b --csv " + tmp.file("o.csv"), 2,
       "brindlewick: --var: several variables go only into a netCDF subset (--nc), alone\n"},
      {"--nc " + o + " --time 2020-01-01", 2, "brindlewick: --time is not available with --nc\n"},
      {"--nc " + o + " --classic", 2, "brindlewick: --classic is not available with --nc\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    bwtest::ProgramRun r = Cli(tmp, "grid region " + grid + " -R -180/-90/-40/0 " + c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
  }
  // Checked once after the loop, this covers each of the refused runs that named o.nc.
  EXPECT_NE(0, bwtest::RunCommand("test -e '" + o + "'"));
}

}  // namespace
