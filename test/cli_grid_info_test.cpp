// brindlewick grid info: the sampling path's view of a grid, as a process.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "factories.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

// Runs the grid info command as a separate process on small NetCDF files built for each test, and
// checks its exit status, standard output and standard error. Most tests share a packed three-day
// cube; the axis test writes its own file with uneven latitudes. File builders finish with
// nc_close before the program starts, since the process reads the file from disk. Successful runs
// are compared with a golden text, with another run or with expected lines, and failing runs with
// the exact message.
bwtest::ProgramRun Cli(const bwtest::TempDir &tmp, const std::string &args) {
  return bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args);
}

// A (time, lat, lon) cube of packed shorts: rows north to south, longitudes
// 0..360, a noleap time axis of three days.
std::string MakeCube(const bwtest::TempDir &tmp) {
  // Returns the path of the closed file. With one value throughout, 100 unpacks to 100 * 0.01 + 20
  // = 21 everywhere, so tests on this cube can show metadata and selection but not which cell was
  // read.
  const std::string path = tmp.file("cube.nc");
  const int ncid = bwtest::CreateNc4(path);
  int d[3], vt, vlat, vlon, v;
  nc_def_dim(ncid, "time", 3, &d[0]);
  nc_def_dim(ncid, "lat", 90, &d[1]);
  nc_def_dim(ncid, "lon", 180, &d[2]);
  nc_def_var(ncid, "time", NC_DOUBLE, 1, &d[0], &vt);
  // The length arguments count characters without a terminating NUL: this text has 21. Changing a
  // unit string means changing its count too, or the attribute is cut short or runs past the
  // literal.
  nc_put_att_text(ncid, vt, "units", 21, "days since 2001-02-27");
  nc_put_att_text(ncid, vt, "calendar", 6, "noleap");
  nc_def_var(ncid, "lat", NC_FLOAT, 1, &d[1], &vlat);
  nc_put_att_text(ncid, vlat, "units", 13, "degrees_north");
  nc_def_var(ncid, "lon", NC_FLOAT, 1, &d[2], &vlon);
  nc_put_att_text(ncid, vlon, "units", 12, "degrees_east");
  nc_def_var(ncid, "sst", NC_SHORT, 3, d, &v);
  // One fill value and two missing values are set so that the view has both kinds to report. They
  // are in packed units, the same as the stored shorts, and none equals the data value 100.
  const short fill = -32767, missing[2] = {-1, -2};
  nc_def_var_fill(ncid, v, NC_FILL, &fill);
  nc_put_att_short(ncid, v, "missing_value", NC_SHORT, 2, missing);
  const double scale = 0.01, offset = 20;
  nc_put_att_double(ncid, v, "scale_factor", NC_DOUBLE, 1, &scale);
  nc_put_att_double(ncid, v, "add_offset", NC_DOUBLE, 1, &offset);
  nc_enddef(ncid);
  const double t[3] = {0, 1, 2};
  nc_put_var_double(ncid, vt, t);
  std::vector<float> lat(90), lon(180);
  // Centres run 89, 87, ... -89 and 1, 3, ... 359, so the 2-degree cells cover the globe with rows
  // stored from the north.
  for (size_t k = 0; k < 90; k++) lat[k] = 89.0f - 2.0f * static_cast<float>(k);
  for (size_t k = 0; k < 180; k++) lon[k] = 1.0f + 2.0f * static_cast<float>(k);
  nc_put_var_float(ncid, vlat, lat.data());
  nc_put_var_float(ncid, vlon, lon.data());
  std::vector<short> data(3 * 90 * 180, 100);
  nc_put_var_short(ncid, v, data.data());
  nc_close(ncid);
  return path;
}

class CliGridInfoTest : public bwtest::TempDirTest {};

TEST_F(CliGridInfoTest, ShowsTheHandlesView) {
  const std::string cube = MakeCube(tmp);
  // The axis holds days 0, 1 and 2 after 27 February, and this time is day 1.5, halfway between
  // two stored steps. The request therefore needs both neighbours and not just one index.
  bwtest::ProgramRun r = Cli(tmp, "grid info " + cube + " --time 2001-02-28T12:00");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  // The first line names the temporary file.
  EXPECT_EQ("file\t= " + cube + "\n", r.out.substr(0, r.out.find('\n') + 1));
  bwtest::ExpectGolden("ref_cli_grid_view.txt", r.out.substr(r.out.find('\n') + 1));
}

TEST_F(CliGridInfoTest, CommaListGivesCandidatesFirstFoundWins) {
  const std::string cube = MakeCube(tmp);
  bwtest::ProgramRun listed = Cli(tmp, "grid info " + cube + " --var nothing,sst");
  // The second run is the reference: skipping the missing candidate must leave no trace in the
  // output, so the two texts have to be identical.
  bwtest::ProgramRun named = Cli(tmp, "grid info " + cube + " --var sst");
  ASSERT_EQ(0, listed.status) << listed.err;
  EXPECT_EQ(named.out, listed.out);
}

TEST_F(CliGridInfoTest, ShowsTheAxisKindAndSpacing) {
  // Latitudes 40, 20, 10 and 5 degrees apart with CF bounds; longitudes
  // every 10 degrees.
  const std::string path = tmp.file("irregular.nc");
  const int ncid = bwtest::CreateNc4(path);
  int d[2], nv, vlat, vlon, vb, v;
  nc_def_dim(ncid, "lat", 5, &d[0]);
  nc_def_dim(ncid, "lon", 36, &d[1]);
  nc_def_dim(ncid, "nv", 2, &nv);
  nc_def_var(ncid, "lat", NC_DOUBLE, 1, &d[0], &vlat);
  nc_put_att_text(ncid, vlat, "units", 13, "degrees_north");
  nc_put_att_text(ncid, vlat, "bounds", 8, "lat_bnds");
  // CF bounds take the axis dimension first and a dimension of two last, giving each row its own
  // lower and upper edge.
  const int bd[2] = {d[0], nv};
  nc_def_var(ncid, "lat_bnds", NC_DOUBLE, 2, bd, &vb);
  nc_def_var(ncid, "lon", NC_DOUBLE, 1, &d[1], &vlon);
  nc_put_att_text(ncid, vlon, "units", 12, "degrees_east");
  nc_def_var(ncid, "t", NC_FLOAT, 2, d, &v);
  nc_enddef(ncid);
  // Gaps of 40, 20, 10 and 5 add up to 75, and 75 / 4 gives the expected mean step 18.75.
  // Neighbouring bounds share an edge, and the outermost ones, -90 and 20, are the expected
  // extent. Edges guessed from the centres would give other numbers.
  const double lat[5] = {-60, -20, 0, 10, 15},
               bounds[10] = {-90, -40, -40, -10, -10, 5, 5, 12, 12, 20};
  std::vector<double> lon(36);
  // The 36 columns of 10 degrees add up to 360, hence "periodic"; half a step outside the centres
  // 0 and 350 gives the extent -5 to 355.
  for (size_t k = 0; k < 36; k++) lon[k] = 10.0 * static_cast<double>(k);
  nc_put_var_double(ncid, vlat, lat);
  nc_put_var_double(ncid, vb, bounds);
  nc_put_var_double(ncid, vlon, lon.data());
  std::vector<float> data(5 * 36, 1);
  nc_put_var_float(ncid, v, data.data());
  nc_close(ncid);
  bwtest::ProgramRun r = Cli(tmp, "grid info " + path);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("latitude\t= dimension lat, coordinate lat, 5 rows from -60 to 15, "
                       "irregular, spacing 5 to 40 (mean step 18.75), bounds lat_bnds, extent "
                       "-90 to 20\n"))
      << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("longitude\t= dimension lon, coordinate lon, 36 columns from 0 to 350, "
                       "regular, step 10, periodic, extent -5 to 355\n"))
      << r.out;
}

TEST_F(CliGridInfoTest, FailuresNameFileAndVariable) {
  const std::string cube = MakeCube(tmp);
  // Without --var the messages still name sst, the variable chosen by default. The last case names
  // no single variable because none of the candidates was found. Index 5 is refused against 0..2,
  // the three steps of the cube.
  struct Case {
    std::string args, err;
  } cases[] = {
      {"--index depth=1",
       cube + ": variable sst: depth is not a leading dimension of the variable"},
      {"--index time=5", cube + ": variable sst: index 5 of dimension time is not in 0..2"},
      {"--time 2001-02-29", cube + ": variable sst: time \"2001-02-29\": day 29 does not exist in "
                                   "that month of the calendar"},
      {"--var nothing", cube + ": none of the variables nothing exists"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    bwtest::ProgramRun r = Cli(tmp, "grid info " + cube + " " + c.args);
    EXPECT_EQ(1, r.status);
    // The whole of standard error is compared, so an extra warning or a second message would fail
    // here as well.
    EXPECT_EQ("brindlewick: " + c.err + "\n", r.err);
    EXPECT_EQ("", r.out);
  }
}

}  // namespace
