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

// What a run of a program left: its exit status (128 + the signal when a
// signal ended it, as a shell reports it) and both streams.
struct ProgramRun {
  int status = -1;
  int signal = 0;  // the signal that ended the program, or 0
  std::string out, err;
};

// One run of a program, started directly (fork and exec, no shell).
// Whatever the environment variable BW_TEST_WRAPPER holds ("valgrind
// --error-exitcode=99 --log-file=/tmp/vg.%p.log", shell-quoted words) is put
// before argv[0], so that the program runs under it (not for a run with a
// standard descriptor closed: valgrind would put its log file there).
struct ProgramCall {
  std::vector<std::string> prefix;  // words before the wrapper ("setpriv", "--reuid=65534")
  std::vector<std::string> argv;    // argv[0]: the program (found on PATH without a '/')
  std::vector<std::string> env;     // NAME=value, added to the environment
  std::string stdin_path;           // empty: /dev/null
  bool close_stdin = false;         // start with descriptor 0 closed
  bool close_stdout = false;        // start with descriptor 1 closed
  std::string stdout_path;          // empty: captured in out
  std::string stderr_path;          // empty: captured in err
  bool stderr_to_stdout = false;    // 2>&1 (after stdout_path)
  long long file_size_limit = -1;   // RLIMIT_FSIZE in bytes, or none
  std::vector<int> ignored_signals;
  size_t stdout_bytes = static_cast<size_t>(-1);  // close the stdout pipe after this many
  unsigned timeout = 0;                           // seconds until SIGALRM ends it; 0: none
};
ProgramRun Run(const ProgramCall &call);

// Runs program (a path) with args, standard input from the text input (kept
// in tmp), and returns what it did. args are shell words (quotes and
// backslashes as sh reads them) with redirections of the standard streams
// (< PATH, > PATH, 2> PATH, 2>&1, <&-); wrap, when given, is what the shell
// would run first: "NAME=value " settings, "ulimit -f N; " (512-byte
// blocks), "trap '' SIG; " and words that prefix the program ("setpriv
// ..."). The program is started by Run, not by a shell.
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

// A GridLayout::define that writes the "time" coordinate variable of a
// three_dims layout: its two steps, in "days since 2000-01-01".
std::function<void(int ncid, int varid)> DaysAxis(double first, double second);

// Compares actual with the golden file test/data/<name>; with BW_UPDATE_GOLDEN
// set in the environment the file is rewritten instead (after a deliberate
// change of the output).
void ExpectGolden(const std::string &name, const std::string &actual);

}  // namespace bwtest

#endif
