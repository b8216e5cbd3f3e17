// brindlewick: the library's jobs from the shell. Each subcommand is a thin
// layer over the public functions; the library's own fatal paths print
// their messages and end the process with status 1.
#include <netcdf.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdl_utils.h"
#include "global_attrs.h"
#include "nc4utils.h"
#include "nc_gridutils.h"
#include "quicklook.h"

namespace {

const char kProg[] = "brindlewick";

// Standard output is flushed first so that results already printed come before the message when
// both streams share a destination. std::exit does not unwind the stack: destructors of the
// callers' locals do not run, so anything that must be closed or written has to be dealt with
// before the call.
[[noreturn]] void fail(int status, const std::string &what) {
  std::fflush(stdout);
  std::cerr << kProg << ": " << what << "\n";
  std::exit(status);
}

void require_readable(const std::string &path) {
  if (access(path.c_str(), R_OK) != 0) fail(1, path + ": cannot read file");
}

// The result owns the writable text, so it must stay alive for as long as the callee uses its
// data() pointer.
std::vector<char> mutable_text(const std::string &s) {
  std::vector<char> v(s.begin(), s.end());
  v.push_back('\0');
  return v;
}

// --- create ---------------------------------------------------------------

int run_create(const std::string &tpl, const std::string &output,
               const std::vector<std::string> &dims) {
  std::vector<std::string> names;
  std::vector<size_t> sizes;
  for (const std::string &d : dims) {
    size_t eq = d.find('=');
    char *end = nullptr;
    unsigned long long len = 0;
    // strtoull runs only when there is text on both sides of the '='. For "x=" or "=5" end stays
    // null and the test below refuses the argument. errno is cleared first because strtoull sets
    // it on overflow but never resets it.
    if (eq != std::string::npos && eq > 0 && eq + 1 < d.size()) {
      errno = 0;
      len = std::strtoull(d.c_str() + eq + 1, &end, 10);
    }
    // The test for '-' is needed because strtoull accepts a minus sign and wraps the value: "x=-1"
    // would otherwise pass as the largest unsigned number. A length with trailing text, such as
    // "x=5k", is caught by *end, which then points at the 'k'.
    if (eq == std::string::npos || eq == 0 || end == nullptr || *end != '\0' || errno != 0 ||
        d[eq + 1] == '-')
      fail(2, "--dim " + d + ": expected NAME=LENGTH");
    names.push_back(d.substr(0, eq));
    sizes.push_back(static_cast<size_t>(len));
  }
  std::vector<char> out = mutable_text(output), cdl = mutable_text(tpl);
  ncdfFile file;
  try {
    if (names.empty()) {
      file.cdlCreate(out.data(), cdl.data(), 0);
    } else {
      std::vector<const char *> cnames;
      // These pointers refer to the strings in names, which must not change until cdlCreateDim
      // returns. Entry i of cnames belongs to entry i of sizes.
      for (const std::string &n : names) cnames.push_back(n.c_str());
      file.cdlCreateDim(out.data(), cdl.data(), cnames.data(), sizes.data(), names.size(), 0);
    }
  } catch (const std::out_of_range &) {
    file.close();
    fail(1, tpl + ": a variable declaration has an unterminated dimension list");
  }
  file.close();
  return 0;
}

// --- list -----------------------------------------------------------------

int open_or_fail(const std::string &path, int mode = NC_NOWRITE) {
  // On success the caller owns the returned id and has to nc_close it; on failure the process ends
  // here, so callers need no check.
  int ncid = -1;
  int st = nc_open(path.c_str(), mode, &ncid);
  if (st != NC_NOERR) fail(1, path + ": " + nc_strerror(st));
  return ncid;
}

int run_list(const std::string &path, const std::string &group) {
  int ncid = open_or_fail(path);
  int gid = ncid;
  if (!group.empty() && group != "/") {
    // The lookup wants a path from the root, so "a/b" becomes "/a/b" while "/a/b" is used as
    // given. An empty name or "/" skips the lookup and lists from the root.
    std::string full = group[0] == '/' ? group : "/" + group;
    int st = nc_inq_grp_full_ncid(ncid, full.c_str(), &gid);
    if (st != NC_NOERR) fail(1, path + ": no group " + full);
  }
  grp_nc_t grp{};
  grp.ncid = gid;
  load_grp_nc(&grp);
  print_grp_nc(grp);
  std::fflush(stdout);
  free_grp_nc(&grp);
  // The id from nc_open is closed, not gid: a group id belongs to its open file and has no close
  // of its own.
  nc_close(ncid);
  return 0;
}

// --- grid -----------------------------------------------------------------

// Without --var, the candidates are the file's two-dimensional variables in
// file order.
std::vector<std::string> grid_candidates(const std::string &path,
                                         const std::vector<std::string> &given) {
  // Names given by the user are passed on unchecked, in their order; the file is not opened here
  // for them.
  if (!given.empty()) return given;
  int ncid = open_or_fail(path);
  int nvars = 0;
  nc_inq_nvars(ncid, &nvars);
  std::vector<std::string> names;
  // Variable ids in a netCDF group run from 0 to nvars - 1, and ncid stands for the root group, so
  // variables in subgroups are not candidates. One-dimensional coordinate variables drop out
  // through the nd == 2 test.
  for (int v = 0; v < nvars; v++) {
    int nd = 0;
    char name[NC_MAX_NAME + 1];
    if (nc_inq_varndims(ncid, v, &nd) == NC_NOERR && nd == 2 &&
        nc_inq_varname(ncid, v, name) == NC_NOERR)
      names.push_back(name);
  }
  nc_close(ncid);
  if (names.empty()) fail(1, path + ": no two-dimensional variable; name one with --var");
  return names;
}

// Returns a grid whose netCDF file is still open; the caller hands it to close_grid() when done.
// The failure branches free nothing because fail() ends the process.
gridinfo_t *open_grid(const std::string &path, const std::vector<std::string> &vars) {
  require_readable(path);
  std::vector<std::string> names = grid_candidates(path, vars);
  std::vector<const char *> list;
  for (const std::string &n : names) list.push_back(n.c_str());
  // No count is passed to init_gridinfo, so the null pointer marks the end of the list. The other
  // entries point into names, which therefore has to outlive the call.
  list.push_back(nullptr);
  gridinfo_t *grid = allocate_gridinfo();
  int st = init_gridinfo(path.c_str(), list.data(), grid);
  if (st != 0) {
    // Status 1 is kept apart from the netCDF codes: nc_strerror would read a positive number as a
    // system error and print an unrelated text. The variable's rank then decides which of the two
    // messages below is given.
    if (st != 1) fail(1, path + ": " + nc_strerror(st));
    int ndims = -1;
    char name[NC_MAX_NAME + 1] = "";
    if (grid->varid >= 0) {
      nc_inq_varndims(grid->ncid, grid->varid, &ndims);
      nc_inq_varname(grid->ncid, grid->varid, name);
    }
    if (ndims != 2) fail(1, path + ": variable " + name + " is not two-dimensional");
    // The library's message about the coordinates has no line end of its own.
    std::fputc('\n', stderr);
    fail(1, path + ": not a regular latitude/longitude grid");
  }
  return grid;
}

// The id is read out of the struct, so the file is closed before the memory is freed. The struct
// goes back through free(), not delete.
void close_grid(gridinfo_t *grid) {
  nc_close(grid->ncid);
  std::free(grid);
}

int run_grid_info(const std::string &path, const std::vector<std::string> &vars) {
  gridinfo_t *grid = open_grid(path, vars);
  print_gridinfo(*grid);
  close_grid(grid);
  return 0;
}

// One output line: the position as given, then the value, "fill" for a
// fill cell, or "outside" when the position is not in the grid.
// Values that came from single-precision storage print with the digits of
// a float, others with all the digits of a double.
void print_value(float lat, float lon, int result, double value, bool inside) {
  // The round trip through float picks the digits: 0.1 stored as a float survives it and prints as
  // 0.100000001, while the double 0.1 does not and prints as 0.10000000000000001. The FLT_MAX test
  // comes first because converting a double beyond the range of float is undefined; NaN fails it
  // too and takes the last branch.
  if (result != 0)
    std::printf("%.7g %.7g %s\n", lat, lon, inside ? "fill" : "outside");
  else if (std::fabs(value) <= FLT_MAX && static_cast<double>(static_cast<float>(value)) == value)
    std::printf("%.7g %.7g %.9g\n", lat, lon, value);
  else
    std::printf("%.7g %.7g %.17g\n", lat, lon, value);
}

// Only the return status counts here; index is scratch space that the call requires.
bool inside_grid(gridinfo_t *grid, float lat, float lon) {
  size_t index[2];
  return latlon_index(grid, lat, lon, index) == 0;
}

void lookup_batch(gridinfo_t *grid, bool bilinear, const std::vector<float> &lat,
                  const std::vector<float> &lon) {
  std::vector<double> value(lat.size());
  std::vector<int> result(lat.size());
  if (bilinear)
    interp_gridvar_many(grid, lat.size(), lat.data(), lon.data(), value.data(), result.data());
  else
    get_bylatlon_many(grid, lat.size(), lat.data(), lon.data(), value.data(), result.data());
  for (size_t i = 0; i < lat.size(); i++) {
    // A blend of fill cells is the fill value itself: say so as for a cell.
    if (bilinear && result[i] == 0 && value[i] == grid->FillValue) result[i] = 1;
    // The position is looked up again only when result is nonzero, to tell a fill cell from a
    // position off the grid. A blend marked as fill just above goes through the same lookup and
    // prints "fill" when its position is inside.
    print_value(lat[i], lon[i], result[i], value[i],
                result[i] == 0 || inside_grid(grid, lat[i], lon[i]));
  }
}

// pos holds either two numbers, the latitude and longitude from the command line, or nothing,
// which selects standard input; main() refuses one without the other.
int run_grid_value(const std::string &path, const std::vector<std::string> &vars, bool bilinear,
                   const std::vector<double> &pos) {
  gridinfo_t *grid = open_grid(path, vars);
  std::vector<float> lat, lon;
  if (pos.size() == 2) {
    lat.push_back(static_cast<float>(pos[0]));
    lon.push_back(static_cast<float>(pos[1]));
    lookup_batch(grid, bilinear, lat, lon);
  } else {
    // Large blocks: each batch call reads the cells its positions need once.
    const size_t block = 1 << 20;
    std::string line;
    size_t lineno = 0;
    while (std::getline(std::cin, line)) {
      lineno++;
      std::istringstream in(line);
      double a, b;
      std::string rest;
      // A line must hold exactly two numbers: a blank line fails the first read, and "10 20 x"
      // fails because a third word can be read. The positions collected so far are looked up
      // before the failure, so the good lines ahead of the bad one still get their output.
      if (!(in >> a >> b) || (in >> rest)) {
        lookup_batch(grid, bilinear, lat, lon);
        fail(2, "standard input line " + std::to_string(lineno) + ": expected \"LAT LON\"");
      }
      lat.push_back(static_cast<float>(a));
      lon.push_back(static_cast<float>(b));
      if (lat.size() == block) {
        lookup_batch(grid, bilinear, lat, lon);
        lat.clear();
        lon.clear();
      }
    }
    // Handles the positions left after the last full block; with fewer lines than one block, this
    // is the only lookup.
    lookup_batch(grid, bilinear, lat, lon);
  }
  close_grid(grid);
  return 0;
}

// Brings a longitude into -180 up to but not including 180: 190 becomes -170, and 180 itself
// becomes -180.
double fold_lon(double lon) {
  while (lon >= 180) lon -= 360;
  while (lon < -180) lon += 360;
  return lon;
}

int run_grid_region(const std::string &path, const std::vector<std::string> &vars, double lat1,
                    double lat2, double east, double west, const std::string &csv,
                    const std::string &png) {
  gridinfo_t *grid = open_grid(path, vars);
  grid_area_t area{};
  if (get_grid_area(grid, static_cast<float>(lat1), static_cast<float>(lat2),
                    static_cast<float>(east), static_cast<float>(west), &area) != 0)
    fail(1, path + ": the region does not lie within the grid");
  std::printf("rows %zu, columns %zu\n", area.numLat, area.numLon);
  std::printf("latitude %g to %g, longitude %g to %g\n", area.startLat, area.endLat, area.startLon,
              area.endLon);
  // The start and end values are treated as outer edges, so the span divided by the count is the
  // cell size. With latitudes from 10 to 12 in 4 rows, dlat is 0.5 and the first centre, half a
  // cell in, is 10.25. When the end lies below the start the step is negative and the centres
  // descend.
  const double dlat = (area.endLat - area.startLat) / static_cast<double>(area.numLat);
  const double dlon = (area.endLon - area.startLon) / static_cast<double>(area.numLon);
  if (!csv.empty()) {
    std::ofstream out(csv);
    if (!out) fail(1, csv + ": cannot open for writing");
    out << "lat,lon,value\n";
    char buf[96];
    for (size_t r = 0; r < area.numLat; r++) {
      for (size_t c = 0; c < area.numLon; c++) {
        // The values are stored row by row, so column c of row r is found after r full rows of
        // numLon cells.
        double v = area.data[r * area.numLon + c];
        double la = area.startLat + (static_cast<double>(r) + 0.5) * dlat;
        double lo = fold_lon(area.startLon + (static_cast<double>(c) + 0.5) * dlon);
        // NaN needs its own test because any ordered comparison with it is false. For a fill value
        // such as -9999, neighbouring doubles lie farther apart than this tolerance, so only an
        // exact match counts as fill.
        bool fill = std::isnan(v) || std::fabs(v - grid->FillValue) < 2.220446049250313e-16;
        if (fill)
          std::snprintf(buf, sizeof buf, "%.6f,%.6f,\n", la, lo);
        else
          std::snprintf(buf, sizeof buf, "%.6f,%.6f,%.9g\n", la, lo, v);
        out << buf;
      }
    }
    // The stream buffers its output, so an error such as a full disk may only show up at the
    // flush; success is reported after it.
    if (!out.flush()) fail(1, csv + ": write failed");
    std::printf("values written to %s\n", csv.c_str());
  }
  if (!png.empty()) {
    QuickLook q{area.data, area.numLat, area.numLon, grid->deltaLat < 0, grid->FillValue};
    std::string err = write_quicklook_png(png, q);
    if (!err.empty()) fail(1, png + ": " + err);
    std::printf("quick-look image written to %s\n", png.c_str());
  }
  // The image writer is given area.data itself, so the array is freed only after both outputs are
  // finished.
  std::free(area.data);
  close_grid(grid);
  return 0;
}

// --- stamp ----------------------------------------------------------------

int run_stamp(const std::string &path, const std::string &doi, bool history, int argc,
              char **argv) {
  require_readable(path);
  try {
    std::string hist;
    if (history) {
      netCDF::NcFile file(path, netCDF::NcFile::read);
      // The new command line goes after the existing history. The read handle is closed before
      // set_global_attrs, which is given the path rather than this handle.
      hist = get_history(&file) + call_sequence(argc, argv);
      file.close();
    }
    set_global_attrs(path, hist, doi);
  } catch (const std::exception &e) {
    fail(1, path + ": " + e.what());
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"brindlewick: create, list and read netCDF-4 files of gridded earth-science data",
               kProg};
  app.set_version_flag("--version", std::string(kProg) + " " + BRINDLEWICK_VERSION);
  app.require_subcommand(1);

  // Several subcommands share these variables, for example lat1 for LAT of value and LAT1 of
  // region. That works because each level accepts exactly one subcommand, so only one of them
  // fills them in a run.
  std::string tpl, output, file, group, doi, csv, png;
  std::vector<std::string> dims, vars;
  std::vector<double> pos;
  double lat1 = 0, lat2 = 0, east = 0, west = 0, lon1 = 0;
  bool bilinear = false, history = false;

  CLI::App *create = app.add_subcommand("create", "Create a netCDF-4 file from a CDL template");
  create->add_option("TEMPLATE", tpl, "CDL template (a leading $VAR is expanded)")->required();
  create->add_option("OUTPUT", output, "netCDF-4 file to create (replaced if it exists)")
      ->required();
  create->add_option("--dim", dims, "caller dimension NAME=LENGTH (repeatable)");

  CLI::App *list =
      app.add_subcommand("list", "Print the structure of a file as a CDL-like listing");
  list->add_option("FILE", file, "netCDF file")->required();
  list->add_option("--group", group, "list only this group's subtree (path such as /a/b)");

  CLI::App *grid = app.add_subcommand("grid", "Read regular latitude/longitude grid files");
  grid->require_subcommand(1);
  auto add_vars = [&](CLI::App *sub) {
    sub->add_option("--var", vars,
                    "candidate data variable names, first found wins (default: the file's "
                    "two-dimensional variables)");
  };
  CLI::App *info = grid->add_subcommand("info", "Describe the grid");
  info->add_option("FILE", file, "grid file")->required();
  add_vars(info);
  CLI::App *value = grid->add_subcommand(
      "value", "Value at LAT LON, or at each \"LAT LON\" line of standard input");
  value->add_option("FILE", file, "grid file")->required();
  value->add_option("LAT", lat1, "latitude in degrees (without LAT LON: read standard input)");
  value->add_option("LON", lon1, "longitude in degrees");
  value->add_flag("--bilinear", bilinear, "blend the four surrounding cells");
  add_vars(value);
  CLI::App *region = grid->add_subcommand("region", "Read a latitude/longitude box");
  region->add_option("FILE", file, "grid file")->required();
  region->add_option("LAT1", lat1, "one latitude bound")->required();
  region->add_option("LAT2", lat2, "the other latitude bound")->required();
  region->add_option("EAST", east, "eastern longitude")->required();
  region->add_option("WEST", west, "western longitude")->required();
  region->add_option("--csv", csv, "write the values as CSV (lat,lon,value; fill cells empty)");
  region->add_option("--png", png, "write a quick-look PNG image");
  add_vars(region);

  CLI::App *stamp = app.add_subcommand("stamp", "Stamp the standard global attributes");
  stamp->add_option("FILE", file, "netCDF file to update")->required();
  stamp->add_option("--doi", doi, "product DOI");
  stamp->add_flag("--history", history, "append this command line to the file's history");

  // Name an unknown subcommand rather than only asking for one.
  auto unknown = [&](CLI::App *parent, int at) {
    // A missing word or an option such as --help is left to the parser.
    if (argc <= at || argv[at][0] == '-') return;
    // The empty filter makes CLI11 return the registered subcommands; the call without an argument
    // would return only those already parsed, and nothing is parsed yet.
    for (const CLI::App *sub : parent->get_subcommands({}))
      if (sub->get_name() == argv[at]) return;
    fail(2, std::string("unknown subcommand: ") + argv[at]);
  };
  unknown(&app, 1);
  if (argc > 1 && std::string(argv[1]) == "grid") unknown(grid, 2);

  // CLI11 reports help and version requests as exceptions derived from ParseError, so their
  // handlers must stand before the ParseError one; otherwise --help would end as a usage error
  // with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::cerr << kProg << ": " << e.what() << "\n"
              << "Run with --help for more information.\n";
    return 2;
  }
  // LAT and LON are both optional to the parser, so that value can read standard input; the rule
  // that they come together is enforced here.
  if (value->parsed() && value->count("LAT") != value->count("LON"))
    fail(2, "LON is required with LAT");
  if (value->parsed() && value->count("LAT") > 0) pos = {lat1, lon1};

  // The nested commands are tested directly instead of grid, which counts as parsed for all three
  // of them.
  if (create->parsed()) return run_create(tpl, output, dims);
  if (list->parsed()) return run_list(file, group);
  if (info->parsed()) return run_grid_info(file, vars);
  if (value->parsed()) return run_grid_value(file, vars, bilinear, pos);
  if (region->parsed()) return run_grid_region(file, vars, lat1, lat2, east, west, csv, png);
  if (stamp->parsed()) return run_stamp(file, doi, history, argc, argv);
  return 2;
}
