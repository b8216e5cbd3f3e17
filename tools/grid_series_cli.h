// grid value and grid info over a series of files: the options they add,
// how the command line's FILE... [LAT LON] is read, and the series paths.
#ifndef BRINDLEWICK_TOOLS_GRID_SERIES_CLI_H
#define BRINDLEWICK_TOOLS_GRID_SERIES_CLI_H

#include <string>
#include <vector>

#include "grid_sample.h"
#include "grid_value.h"

namespace bwcli {

// What the series adds to grid value (and, for the files, to grid info).
struct SeriesOptions {
  std::string file;               // FILE, when given as its own positional
  std::vector<std::string> args;  // FILE... [LAT LON] as given (after file)
  std::string list;               // --files: a file naming the files, one per line
  std::string time_field, time_units, level, level_field, max_gap;
  std::string time_method = "linear", level_method = "linear";
  // Filled by split_arguments.
  std::vector<std::string> files;
  bool has_lat = false, has_lon = false;
  bool series = false;  // the series path answers
};

// Adds --files and, with value true, the options of grid value's series.
void add_series_options(CLI::App *sub, SeriesOptions &so, bool value);

// Reads FILE... [LAT LON] and --files into so.files and o (file, first,
// second): up to three arguments whose second does not name a file are
// FILE [LAT [LON]] as with a single file; otherwise the last two are LAT
// LON when both are numbers that name no file. Sets so.series when several
// files, a list or an option of the series is given. No FILE at all: the
// usage error of a missing FILE (status 2).
void split_arguments(CLI::App *sub, SeriesOptions &so, ValueOptions *o);

// grid value over a series (options already checked as for one file).
int run_series_value(const ValueOptions &o, const SeriesOptions &so, CLI::App *value);

// grid info over a series: files, steps, first and last time, gaps.
struct SeriesInfoOptions {
  std::vector<std::string> vars, index;
  std::string level;
  bool raw = false;
};
int run_series_info(const SeriesOptions &so, const SeriesInfoOptions &io);

// Pieces of grid info's own view, shared with the series view.
const char *grid_type_name(int nc_type);
void print_grid_axis(const char *label, const char *unit, const bw_grid_axis &a,
                     const bw_grid_spacing *sp = nullptr);
// The leading dimensions as "DIM = LEN (index I), ..." ("" for none), the
// time axis left out with without_time.
std::string leading_dims(const bw_grid_info &i, bool without_time);

}  // namespace bwcli

#endif
