// The command line of grid value and grid info over a series: the files
// (FILE... and --files), and the options the series adds.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "grid_series_cli.h"

namespace bwcli {
namespace {

// Whatever stat finds counts, a directory included, so an argument such as "10" is taken as a file
// when something of that name exists.
bool names_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The lines of the list file, each a path (a '\r' before the line end is
// dropped; empty lines and lines starting with '#' are skipped).
void read_list(const std::string &list, std::vector<std::string> *files) {
  require_readable(list);
  std::FILE *f = std::fopen(list.c_str(), "r");
  if (f == nullptr) fail(1, list + ": " + cause(errno));
  std::string line;
  size_t lineno = 0, before = files->size();
  int c;
  // Ends one line. Skipped lines are counted too, so the number in an error is the line's place in
  // the list. "a.nc\r" gives "a.nc", and a line of "\r" alone becomes empty and is skipped.
  auto take = [&] {
    lineno++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Paths are handed on as C strings, which would end at the NUL and name another file.
    if (line.find('\0') != std::string::npos)
      fail(2, "--files " + list + " line " + std::to_string(lineno) + ": a NUL byte");
    if (!line.empty() && line[0] != '#') files->push_back(line);
    line.clear();
  };
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n')
      take();
    else
      line.push_back(static_cast<char>(c));
  }
  const bool bad = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int err = errno;
  std::fclose(f);
  if (bad) fail(1, list + ": " + cause(err));
  // A last line without a newline has not been taken yet.
  if (!line.empty()) take();
  // Compared with the size on entry, since files given on the command line may already be there.
  if (files->size() == before) fail(2, "--files " + list + ": names no file");
}

}  // namespace

void add_series_options(CLI::App *sub, SeriesOptions &so, bool value) {
  sub->add_option("--files", so.list,
                  "a file naming the files of the series, one per line (after any FILE given)");
  // With value false only --files exists on sub, which is why split_arguments looks up each other
  // option before counting it.
  if (!value) return;
  sub->add_option("--time-field", so.time_field,
                  "N or NAME: each record's time in field N (or in the header's field NAME): "
                  "ISO 8601, or a number in the series' units (see --time-units); with --binary, "
                  "double N of each record");
  sub->add_option("--time-units", so.time_units,
                  "\"UNIT since DATE\" (seconds, minutes, hours or days): the units of numeric "
                  "times in the records and --time");
  sub->add_option("--time-method", so.time_method, "linear (default) or nearest, between steps")
      ->check(CLI::IsMember({"linear", "nearest"}));
  sub->add_option("--max-gap", so.max_gap,
                  "DURATION (90s, 30m, 3h, 1d): no value for a record farther than this from "
                  "the nearest step");
  sub->add_option("--level", so.level,
                  "DIM=VALUE: the level of DIM at coordinate VALUE (between the two levels "
                  "around it)");
  sub->add_option("--level-field", so.level_field,
                  "DIM=N or DIM=NAME: each record's coordinate of DIM in field N (or NAME; with "
                  "--binary, double N)");
  sub->add_option("--level-method", so.level_method, "linear (default) or nearest, between levels")
      ->check(CLI::IsMember({"linear", "nearest"}));
}

void split_arguments(CLI::App *sub, SeriesOptions &so, ValueOptions *o) {
  std::vector<std::string> a = so.args;
  // FILE, when it is a positional of its own, goes back in front, so the code below sees one list
  // in the order typed.
  if (sub->count("FILE") > 0) a.insert(a.begin(), so.file);
  const size_t n = a.size();
  so.files.clear();
  if (n == 0 && sub->count("--files") == 0) {
    // As CLI11 words a missing required positional.
    std::cout.flush();
    std::cerr << kProg << ": FILE is required\nRun with --help for more information.\n";
    std::exit(2);
  }
  size_t nfiles = n;
  if (o == nullptr) {
    // grid info: every argument is a file.
  } else if (n >= 2 && n <= 3 && sub->count("--files") == 0 && !names_file(a[1])) {
    // The second argument names no file, so it is kept as the latitude even when it is not a
    // number: "a.nc 1x 20" stays one file with the position "1x", "20", not three files.
    nfiles = 1;
  } else {
    // With --files, every argument may be the position.
    const size_t least = sub->count("--files") > 0 ? 0 : 1;
    // Takes at most two numbers off the end, stopping at the first argument that is no number or
    // names a file. "a.nc b.nc 10 20" goes from nfiles 4 to 2; "a.nc b.nc 10" ends at 2 with a
    // latitude only. Without --files the first argument stays a file.
    while (n - nfiles < 2 && nfiles > least) {
      double v;
      if (!parse_number(a[nfiles - 1], &v) || names_file(a[nfiles - 1])) break;
      nfiles--;
    }
  }
  so.files.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(nfiles));
  so.has_lat = n > nfiles;
  so.has_lon = n > nfiles + 1;
  if (o != nullptr) {
    o->first = so.has_lat ? a[nfiles] : "";
    o->second = so.has_lon ? a[nfiles + 1] : "";
  }
  // Listed files follow those typed. This comes before files[0] is read below, because with
  // --files alone the list supplies the first file; read_list fails when it adds none, so files[0]
  // exists.
  if (sub->count("--files") > 0) read_list(so.list, &so.files);
  if (o != nullptr) o->file = so.files[0];
  so.series = so.files.size() > 1 || sub->count("--files") > 0;
  for (const char *opt : {"--time-field", "--time-units", "--time-method", "--max-gap", "--level",
                          "--level-field", "--level-method"})
    if (sub->get_option_no_throw(opt) != nullptr && sub->count(opt) > 0) so.series = true;
}

}  // namespace bwcli
