// The files most tests start from: netCDF files created from a template in a
// child process, and regular grid files described by a GridLayout.
#ifndef BRINDLEWICK_TEST_FACTORIES_H
#define BRINDLEWICK_TEST_FACTORIES_H

#include <netcdf.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "child.h"
#include "tempdir.h"

namespace bwtest {

// RunInChild for calls that may hang or throw: an alarm ends the child after
// 120 seconds, and an exception that leaves fn is reported on stderr as
// "exception: <what>" with exit status 3.
ChildResult Child(const std::function<void()> &fn);

// ncdfFile::cdlCreate(nc, cdl, third) in a child; the file is closed after.
ChildResult Create(const std::string &nc, const std::string &cdl, int third = 0);

// One caller dimension of cdlCreateDim.
struct CallerDim {
  std::string name;
  size_t len;
};
using Dims = std::vector<CallerDim>;

// ncdfFile::cdlCreateDim(nc, cdl, names, sizes, dims.size(), sixth) in a
// child; the file is closed after.
ChildResult CreateDim(const std::string &nc, const std::string &cdl, const Dims &dims,
                      size_t sixth = 0);

// What a run of a program left: its exit status and both streams.
struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// Runs program (a path) with args (a shell-quoted text) through the shell,
// standard input from the text input (kept in tmp), and returns what it did.
// The shell runs wrap first when given ("ulimit -f 8; ", "NAME=value ").
ProgramRun RunProgram(const TempDir &tmp, const std::string &program, const std::string &args,
                      const std::string &input = "", const std::string &wrap = "");

// The value MakeGrid writes at a cell unless the layout says otherwise.
double V(size_t row, size_t col);

// A grid file: one data variable of rows x cols cells (over a leading "time"
// dimension of 2 layers when three_dims), the geometry as global attributes
// and/or coordinate variables, and whatever define adds.
struct GridLayout {
  size_t rows = 180, cols = 360;
  std::string row_dim = "rows", col_dim = "cols";
  bool time_dim = true;  // define the "time" dimension (first) even in 2-D
  nc_type type = NC_DOUBLE;
  std::string varname = "sst";
  std::optional<double> fill = -999.0;
  std::optional<double> lower_lat, upper_lat, left_lon, right_lon;
  std::optional<int> node_offset;
  std::string lat_name, lon_name;  // coordinate variables, written when named
  std::vector<double> lat_values, lon_values;
  std::string lat_extra_name;  // a second latitude variable (other values)
  bool three_dims = false;
  size_t chunk_rows = 0, chunk_cols = 0;                    // chunked and deflated when set
  std::function<double(size_t row, size_t col)> value = V;  // called row by row
  std::vector<std::tuple<size_t, size_t, double>> cells;    // overrides
  std::function<void(int ncid, int varid)> define;          // extra definitions
};

// Writes the grid file of layout at path (clobbering).
void MakeGrid(const std::string &path, const GridLayout &layout);

// A small grid: 4 rows ("lat") of 8 float columns ("lon") holding 0 to 31 row
// by row, no fill value, no geometry yet.
GridLayout FourByEight();

// n values from first in steps of step.
std::vector<double> Range(double first, double step, size_t n);

// Compares actual with the golden file test/data/<name>; with BW_UPDATE_GOLDEN
// set in the environment the file is rewritten instead (after a deliberate
// change of the output).
void ExpectGolden(const std::string &name, const std::string &actual);

}  // namespace bwtest

#endif
