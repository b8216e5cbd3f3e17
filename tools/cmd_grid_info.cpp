// brindlewick grid info: the grid as the sampling path sees it, or with
// --classic the classic description record.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "grid_common.h"
#include "grid_sample.h"
#include "grid_series_cli.h"

namespace bwcli {
namespace {

// Filled by the parser through add_grid_info, then read by run_grid_info. file is bound to no
// option: it is copied from the first entry of the series' file list. time_given tells an empty
// --time from none at all, which the string alone cannot.
struct InfoOptions {
  std::string file;
  std::vector<std::string> vars;
  std::vector<std::string> index;
  std::string time;
  bool classic = false;
  bool raw = false;
  bool time_given = false;
  std::string lat, lon;
};

int run_classic_info(const std::string &path, const std::vector<std::string> &vars) {
  gridinfo_t *grid = open_grid(path, vars);
  print_gridinfo(*grid);
  close_grid(grid);
  return 0;
}

// Ten significant digits without trailing zeros hide binary rounding noise: 359.9999999999 prints
// as 360, and a third as 0.3333333333.
std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

// The index is the netCDF type code, so the order of the names is fixed: 5 is float, 10 is int64.
// Code 0 and codes outside the table give "?".
const char *grid_type_name(int t) {
  static const char *const names[] = {"?",     "byte",   "char",  "short",  "int",
                                      "float", "double", "ubyte", "ushort", "uint",
                                      "int64", "uint64", "string"};
  return t >= 0 && t <= 12 ? names[t] : "?";
}

// sp: the axis' spacing (its kind and range), when known.
void print_grid_axis(const char *label, const char *unit, const bw_grid_axis &a,
                     const bw_grid_spacing *sp) {
  // The far end is computed rather than read from the file: 181 rows from -90 with step 1 end at
  // 90, and a negative step ends below first. a.n must be at least 1, since the subtraction is
  // unsigned.
  const double last = a.first + static_cast<double>(a.n - 1) * a.step;
  // An empty coord means that no coordinate variable describes the axis; the text then names the
  // global attributes as its source.
  std::printf("%s\t= dimension %s, %s %s, %zu %s from %s to %s", label, a.dim,
              a.coord[0] != '\0' ? "coordinate" : "from",
              a.coord[0] != '\0' ? a.coord : "global attributes", a.n, unit, num(a.first).c_str(),
              num(last).c_str());
  // Without sp nothing is said about regularity. On an irregular axis a.step is only a mean, so
  // the smallest and largest spacing are printed before it.
  if (sp == nullptr)
    std::printf(", step %s", num(a.step).c_str());
  else if (sp->regular)
    std::printf(", regular, step %s", num(a.step).c_str());
  else
    std::printf(", irregular, spacing %s to %s (mean step %s)", num(sp->min_step).c_str(),
                num(sp->max_step).c_str(), num(a.step).c_str());
  if (sp != nullptr && sp->bounds[0] != '\0') std::printf(", bounds %s", sp->bounds);
  if (a.nodes) std::printf(", node-registered");
  if (a.periodic) std::printf(", periodic%s", a.repeated ? " (last column repeats the first)" : "");
  std::printf(", extent %s to %s\n", num(a.lo_edge).c_str(), num(a.hi_edge).c_str());
}

// Joins entries such as "time = 12 (index 3), level = 5 (index 0)"; no leading dimension gives an
// empty string. without_time drops the entry at time_dim, and a negative time_dim matches no
// entry, so nothing is dropped.
std::string leading_dims(const bw_grid_info &i, bool without_time) {
  std::string lead;
  for (size_t k = 0; k < i.n_lead; k++)
    if (!without_time || static_cast<int>(k) != i.time_dim)
      lead += std::string(lead.empty() ? "" : ", ") + i.lead_dim[k] + " = " +
              std::to_string(i.lead_len[k]) + " (index " + std::to_string(i.lead_index[k]) + ")";
  return lead;
}

// Rounds to hundredths of a kilometre: 1234 m becomes 123.4, then 123, then "1.23 km". Distances
// under 5 m print as "0 km".
std::string km(double metres) { return num(std::round(metres / 10) / 100) + " km"; }

// The geometry of 2-D positions: the kind, the position variables, the
// index and the pixel times.
void print_swath(const bw_grid_info &i, const bw_grid_swath_info &s) {
  // The presence of a time variable alone decides between the two names.
  std::printf("kind\t= %s (2-D positions)\n", s.time[0] != '\0' ? "swath" : "curvilinear");
  std::printf("positions\t= %s, %s\n", s.lat, s.lon);
  std::printf("lines\t= dimension %s, %zu lines\n", i.lat.dim, s.lines);
  std::printf("pixels\t= dimension %s, %zu pixels\n", i.lon.dim, s.pixels);
  std::printf("pixels with a position\t= %zu of %zu\n", s.valid, s.lines * s.pixels);
  std::printf("pixel size\t= %s to %s between neighbouring centres\n", km(s.min_spacing).c_str(),
              km(s.max_spacing).c_str());
  // Rounded to one decimal: 1000 bytes over 300 pixels give 33.3, then 33, then 3.3. The divisor
  // is held at 1 or more so that an empty grid does not divide by zero.
  std::printf("index\t= %zu bytes (%s bytes a pixel)\n", s.index_bytes,
              num(std::round(10.0 * static_cast<double>(s.index_bytes) /
                             static_cast<double>(std::max<size_t>(1, s.lines * s.pixels))) /
                  10)
                  .c_str());
  if (s.time[0] == '\0') {
    std::printf("pixel time\t= none\n");
    return;
  }
  std::printf("pixel time\t= %s, one per %s, units \"%s\"", s.time,
              s.time_per_pixel ? "pixel" : "line", s.time_units);
  // NaN marks a time variable without a usable value. Otherwise the ISO texts are preferred, and
  // the plain numbers are printed when there is no ISO form.
  if (std::isnan(s.time_first))
    std::printf(", no pixel has a time\n");
  else if (s.time_first_iso[0] != '\0')
    std::printf(", %s to %s\n", s.time_first_iso, s.time_last_iso);
  else
    std::printf(", %s to %s\n", num(s.time_first).c_str(), num(s.time_last).c_str());
}

namespace {

// Only the geometry part depends on the kind of grid; decoding, leading dimensions and time are
// printed for both. The lat and lon spacings are not used for 2-D positions.
void print_view(const bw_grid_info &i, const bw_grid_spacing &lat, const bw_grid_spacing &lon,
                const bw_grid_swath_info &s) {
  std::printf("file\t= %s\n", i.path);
  std::printf("variable\t= %s (%s)\n", i.varname, grid_type_name(i.nc_type));
  if (s.kind == BW_GRID_SWATH) {
    print_swath(i, s);
  } else {
    if (i.lon_first)
      std::printf("storage\t= longitude first (..., %s, %s)\n", i.lon.dim, i.lat.dim);
    print_grid_axis("latitude", "rows", i.lat, &lat);
    print_grid_axis("longitude", "columns", i.lon, &lon);
    // Node registration on either axis is tested first and so wins over node_offset. A node_offset
    // other than 0 or 1 adds no remark to the last form.
    if (i.lat.nodes || i.lon.nodes)
      std::printf("registration\t= gridline: values at the nodes (coordinate actual_range)\n");
    else if (i.node_offset == 1)
      std::printf("registration\t= pixel (node_offset 1)\n");
    else
      std::printf("registration\t= cells centred on their coordinates%s\n",
                  i.node_offset == 0 ? " (node_offset 0)" : "");
  }
  // Collects the attributes into one line, in a fixed order. Raw mode still lists valid range and
  // packing, and the note at the end says that they were not applied.
  std::string dec = i.raw ? "raw (stored values)" : "CF";
  if (i.has_fill) dec += ", _FillValue " + num(i.fill);
  if (i.n_missing > 0) {
    dec += ", missing_value";
    for (size_t k = 0; k < i.n_missing; k++) dec += " " + num(i.missing[k]);
  }
  if (i.has_valid_min) dec += ", valid_min " + num(i.valid_min);
  if (i.has_valid_max) dec += ", valid_max " + num(i.valid_max);
  if (i.packed)
    dec += ", scale_factor " + num(i.scale_factor) + ", add_offset " + num(i.add_offset);
  if (i.raw && (i.has_valid_min || i.has_valid_max || i.packed))
    dec += " (valid range and packing not applied)";
  std::printf("decoding\t= %s\n", dec.c_str());
  // The time dimension is kept in this list, so its length and index appear here as well as in the
  // time line.
  const std::string lead = leading_dims(i, false);
  std::printf("leading\t= %s\n", lead.empty() ? "none" : lead.c_str());
  // The return is needed: the lines below use time_dim as an array index.
  if (i.time_dim < 0) {
    std::printf("time\t= none\n");
    return;
  }
  std::printf("time\t= %s, units \"%s\", calendar %s, %zu steps", i.lead_dim[i.time_dim],
              i.time_units, i.calendar[0] != '\0' ? i.calendar : "standard (default)",
              i.lead_len[i.time_dim]);
  if (i.time_first_iso[0] != '\0')
    std::printf(", %s to %s", i.time_first_iso, i.time_last_iso);
  else
    std::printf(", calendar not convertible");
  std::printf("\n");
  if (i.time_requested) {
    const std::string when =
        num(i.time_value) +
        (i.time_value_iso[0] != '\0' ? std::string(" = ") + i.time_value_iso : "");
    // A negative weight marks a time outside the axis. Otherwise weight 0.25 with index 4 means
    // that step 5 counts for a quarter.
    if (i.time_weight < 0)
      std::printf("time asked\t= %s (outside the axis)\n", when.c_str());
    else
      std::printf("time asked\t= %s (weight %s on the step after index %zu)\n", when.c_str(),
                  num(i.time_weight).c_str(), i.lead_index[i.time_dim]);
  }
}

// Takes one of three routes: a series goes to run_series_info, --classic to run_classic_info, and
// the rest through a grid handle to print_view. split_arguments comes first because the file list
// and so.series are read right after it.
int run_grid_info(InfoOptions &o, SeriesOptions &so, CLI::App *sub) {
  split_arguments(sub, so, nullptr);
  o.file = so.files[0];
  if (so.series) {
    if (o.classic) fail(2, "--classic describes one file");
    if (o.time_given) fail(2, "--time is not available for a series");
    // The false stands for "no --time given", which the check above has already ensured.
    check_sample_options(o.index, o.time, false);
    SeriesInfoOptions io;
    io.vars = o.vars;
    io.index = o.index;
    io.raw = o.raw;
    return run_series_info(so, io);
  }
  // The message names --lat when both options were given, and --lon only when it stands alone.
  if (o.classic && (!o.lat.empty() || !o.lon.empty()))
    fail(2, std::string(o.lat.empty() ? "--lon" : "--lat") + " is not available with --classic");
  if (o.classic) return run_classic_info(o.file, o.vars);
  check_sample_options(o.index, o.time, o.time_given);
  require_readable(o.file);
  // Every name of every --var use is a candidate: the first found is described.
  const CNames names(classic_names(o.vars), o.index);
  // Both option structs start zeroed, so fields not set here stay at zero. An empty string is
  // passed as a null pointer, not as "". The c_str pointers reach into o, which outlives the open
  // call.
  bw_grid_options opt{};
  opt.varnames = names.varnames();
  opt.index = names.index();
  opt.time = o.time.empty() ? nullptr : o.time.c_str();
  opt.raw = o.raw ? 1 : 0;
  bw_grid_swath_options sw{};
  sw.lat = o.lat.empty() ? nullptr : o.lat.c_str();
  sw.lon = o.lon.empty() ? nullptr : o.lon.c_str();
  bw_grid *g = nullptr;
  if (bw_grid_open2(o.file.c_str(), &opt, &sw, &g) != 0) fail_open(o.file);
  bw_grid_info info;
  bw_grid_get_info(g, &info);
  bw_grid_spacing lat, lon;
  bw_grid_get_spacing(g, BW_AXIS_LAT, &lat);
  bw_grid_get_spacing(g, BW_AXIS_LON, &lon);
  bw_grid_swath_info swath;
  bw_grid_get_swath_info(g, &swath);
  // Printing comes before the close, so the handle is open for as long as its description is in
  // use.
  print_view(info, lat, lon, swath);
  bw_grid_close(g);
  return 0;
}

}  // namespace

// The parser writes straight into *o and *so after this function has returned. The returned
// callback holds both shared pointers, which keeps the targets alive through parsing and running.
Command add_grid_info(CLI::App &grid) {
  auto o = std::make_shared<InfoOptions>();
  auto so = std::make_shared<SeriesOptions>();
  CLI::App *info = grid.add_subcommand("info", "Describe the grid");
  info->add_option("FILE", so->file, "grid file (the first of a series)");
  info->add_option("MORE", so->args, "further files of a series");
  add_series_options(info, *so, false);
  add_var_option(info, o->vars);
  info->add_flag("--classic", o->classic, "print the classic grid description record");
  add_index_option(info, o->index);
  CLI::Option *time = info->add_option("--time", o->time,
                                       "a time on the time axis (ISO 8601, or in the axis' units)");
  info->add_flag("--raw", o->raw, "stored values: no CF scaling or valid range");
  add_position_options(info, o->lat, o->lon);
  return {info, [o, so, info, time] {
            // The count is known only after parsing, so it is taken when the command runs.
            o->time_given = time->count() > 0;
            return run_grid_info(*o, *so, info);
          }};
}

}  // namespace bwcli
