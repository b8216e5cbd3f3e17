// What the grid subcommands share: the candidate variables, the classic
// grid description, and the sampler that answers positions and regions.
#ifndef BRINDLEWICK_TOOLS_GRID_COMMON_H
#define BRINDLEWICK_TOOLS_GRID_COMMON_H

#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "grid_sample.h"
#include "nc_gridutils.h"
#include "records.h"

namespace bwcli {

// --var on sub: each use names one variable (a comma-separated list gives
// candidates, first found wins) and takes exactly one argument.
void add_var_option(CLI::App *sub, std::vector<std::string> &vars);

// --index on sub: DIM=I, repeatable, one argument per use.
void add_index_option(
    CLI::App *sub, std::vector<std::string> &index,
    const std::string &help = "DIM=I: fix a leading dimension at index I (repeatable)");

// Usage errors (status 2) for an --index that is not DIM=I with I a count
// ("--index: \"time=-1\": ..."), and for a --time (when given) that is
// empty, or neither a finite decimal number nor shaped as a date-time
// (digits and '-' or ':'; the library judges those). An index beyond its
// dimension is the library's error (status 1), as it depends on the file.
void check_sample_options(const std::vector<std::string> &index, const std::string &time,
                          bool time_given);

// The classic path takes every name of every --var use as one candidate list.
std::vector<std::string> classic_names(const std::vector<std::string> &vars);
// One candidate list ("a,b") as names; none for "".
std::vector<std::string> split_names(const std::string &list);

// Candidate names (one list "a,b", or names already split) and the --index
// texts as the C options take them (varnames null without names); the
// arrays live as long as this.
class CNames {
 public:
  CNames(const std::string &candidates, const std::vector<std::string> &index)
      : CNames(split_names(candidates), index) {}
  CNames(std::vector<std::string> names, const std::vector<std::string> &index);
  CNames(const CNames &) = delete;
  CNames &operator=(const CNames &) = delete;
  const char *const *varnames() const { return names_.empty() ? nullptr : vars_.data(); }
  const char *const *index() const { return index_.data(); }

 private:
  std::vector<std::string> names_;
  std::vector<const char *> vars_, index_;
};

// Without --var, the candidates are the file's two-dimensional variables in
// file order; none ends with status 1.
std::vector<std::string> grid_candidates(const std::string &path,
                                         const std::vector<std::string> &given);

// The classic description of the grid, or a one-line failure (status 1).
gridinfo_t *open_grid(const std::string &path, const std::vector<std::string> &vars);
void close_grid(gridinfo_t *grid);

// Ends with status 1 after a failed bw_grid_open of path: the library's
// message, or the cause that open_failure_cause names.
[[noreturn]] void fail_open(const std::string &path);

// The name of the variable the classic description chose.
std::string grid_variable_name(const gridinfo_t *grid);

// How values of a netCDF type print: NC_FLOAT as floats, NC_DOUBLE as
// doubles, every other type as integers.
ValueKind kind_of_type(int nc_type);
// How the values of g's variable print: as its stored type, or, when CF
// decoding unpacks them, as the type of scale_factor (else of add_offset;
// doubles when neither can be read), in whatever group the variable lies.
ValueKind value_kind(bw_grid *g);

enum class Method { Nearest, Bilinear };
enum SampleStatus : unsigned char { kSampleOk = 0, kSampleNoData = 1, kSampleOutside = 2 };

// How the modern path reads a variable.
struct SampleOptions {
  std::string candidates;          // comma-separated; empty: the file's default
  std::vector<std::string> index;  // "DIM=I" fixings of leading dimensions
  std::string time;                // empty: no time interpolation
  bool raw = false;                // stored values instead of CF decoding
  std::string lat, lon;            // 2-D position variables; empty: found
  double radius = 0;               // radius of influence in metres; 0: each pixel's own
  size_t budget = 0;               // bytes for the handle's blocks; 0: the library's default
};

// Adds --lat PATH and --lon PATH (2-D position variables) to sub.
void add_position_options(CLI::App *sub, std::string &lat, std::string &lon);

// A length with an optional unit, "40000", "40000m" or "40km", in metres
// (positive and finite); anything else is a usage error (status 2) naming
// the option.
double parse_length(const std::string &option, const std::string &text);

// What a column of a sampler over 2-D positions reports for each position:
// the distance in metres to the pixel that answered, or its time in the
// file's units.
enum class Report { Distance, Time };

// The pixels of a swath inside a box, with their positions.
struct RegionPoints {
  std::vector<double> lat, lon, values;
};

// A block of cells read from a grid: rows x cols values, row 0 the
// northernmost, each row eastward from west (longitudes may pass 180); NaN
// where there is no data.
struct RegionBlock {
  size_t rows = 0, cols = 0;
  double south = 0, north = 0, west = 0, east = 0;  // outer edges of the block
  std::vector<double> lat, lon;                     // cell centres
  std::vector<double> values;
};

// One variable of one file on the modern sampling path. Every failure ends
// the run with status 1 and a line naming the file and the variable (or, for
// a file another program holds open for writing, "PATH: the file is locked
// by another process").
class Sampler {
 public:
  Sampler(const std::string &path, const SampleOptions &opt);
  ~Sampler();
  Sampler(const Sampler &) = delete;
  Sampler &operator=(const Sampler &) = delete;

  // value[i] (NaN without data) and status[i] for n positions.
  void sample(Method m, size_t n, const double *lat, const double *lon, double *value,
              unsigned char *status, long long *ivalue = nullptr);
  // sample() from the whole decoded grid the handle holds after an earlier
  // call, on this thread and changing nothing: safe on several threads at
  // once while no sample() runs. False, with nothing answered, when the
  // handle does not hold its whole grid (or reports on 2-D positions).
  bool sample_held(Method m, size_t n, const double *lat, const double *lon, double *value,
                   unsigned char *status, long long *ivalue = nullptr) const;
  // A column that reports, for the positions the source sampled last (its
  // sample() runs first, on the same positions), what `what` says; status
  // as the source's. The source must be over 2-D positions.
  Sampler(Sampler *source, Report what);
  // The cells whose centres lie in the box (none: status 1).
  void region(double west, double east, double south, double north, RegionBlock *out);
  // The pixels of a grid of 2-D positions inside the box (none: status 1).
  void region_points(double west, double east, double south, double north, RegionPoints *out);
  // Whether the grid has 2-D positions (a curvilinear grid or a swath).
  bool swath() const;
  ValueKind kind() const { return kind_; }
  // 1 (int64) or 2 (uint64) when nearest answers carry the stored integers
  // exactly (sample() then fills ivalue when it is given); 0 otherwise.
  int exact() const;
  // The budget of later samples (bw_grid_set_budget); 0: the default.
  void set_budget(size_t bytes);
  // The handle's view of the grid (valid while the sampler lives).
  bw_grid_info info() const;
  const std::string &name() const { return name_; }

 private:
  std::string path_, name_;
  ValueKind kind_ = ValueKind::Double;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bwcli

#endif
