/*
 * Cuts a longitude and latitude box out of a netCDF file and writes it as a new netCDF-4 file with
 * the variables' stored types and attributes. Each requested variable is opened through the
 * bw_grid library, which delivers the raw cells of the box, and must lie on the same grid as the
 * first one. The input is then opened a second time with the netCDF library itself, from which the
 * attributes are copied. Regular grids and swaths take separate paths that share Writer and follow
 * one order: define dimensions, variables and attributes, leave define mode, write the data,
 * correct actual_range, close, and commit the file. Errors end the run through fail().
 */
#include "region_nc.h"

#include <netcdf.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "cli.h"
#include "grid_common.h"
#include "grid_sample.h"
#include "stamp_attrs.h"

namespace bwcli {
namespace {

// Owns the library's handle and region and releases both, the region first. A copy would release
// them twice, so the grids are held through unique_ptr.
struct Grid {
  bw_grid *handle = nullptr;
  bw_grid_info info{};
  bw_region region{};
  std::string name;
  ~Grid() {
    bw_region_free(&region);
    bw_grid_close(handle);
  }
};

// Attributes that name variables the subset does not hold.
bool names_other_variables(const char *att) {
  static const char *const kRefs[] = {"bounds",        "coordinates",         "grid_mapping",
                                      "cell_measures", "ancillary_variables", "climatology"};
  for (const char *r : kRefs)
    if (std::string(att) == r) return true;
  return false;
}

// Holds the two open netCDF ids and reports a failed call under the name of the file it concerns:
// check() for the output, check_in() for the input. The field in may also be the id of a group,
// which is how the swath code copies attributes of variables that are not in the root group.
// Neither id is closed here.
struct Writer {
  const RegionNcRequest &req;
  int in = -1, out = -1;

  void check(int status, const std::string &what) const {
    if (status != NC_NOERR) fail(1, req.output + ": " + what + ": " + nc_strerror(status));
  }
  void check_in(int status, const std::string &what) const {
    if (status != NC_NOERR) fail(1, req.input + ": " + what + ": " + nc_strerror(status));
  }
  // Copies the attributes of varid in the input to ovar, but skip_refs.
  void copy_atts(int ivar, int ovar, bool skip_refs, const char *skip = nullptr,
                 const char *skip_too = nullptr) const {
    int natts = 0;
    if (ivar == NC_GLOBAL)
      check_in(nc_inq_natts(in, &natts), "attributes");
    else
      check_in(nc_inq_varnatts(in, ivar, &natts), "attributes");
    char name[NC_MAX_NAME + 1];
    for (int a = 0; a < natts; a++) {
      check_in(nc_inq_attname(in, ivar, a, name), "attribute");
      if ((skip_refs && names_other_variables(name)) || (skip && std::string(name) == skip) ||
          (skip_too && std::string(name) == skip_too))
        continue;
      // This needs the output in define mode. A copied _FillValue must have the type of its
      // variable, so callers that change the type pass it as a name to skip.
      check(nc_copy_att(in, ivar, name, out, ovar), std::string("attribute ") + name);
    }
  }
  void data_range(int ovar, const bw_grid_info &info, const double *data, size_t n) const;
  int coordinate(const bw_grid_axis &axis, bool is_lat, int dim, const std::vector<double> &values);
  void history();
};

// Defines one axis variable and returns its id; the values are written later, after define mode
// ends. Here they just supply the new actual_range, so they must not be empty if the input has
// that attribute.
int Writer::coordinate(const bw_grid_axis &axis, bool is_lat, int dim,
                       const std::vector<double> &values) {
  int ivar = -1, ovar = -1;
  nc_type type = NC_DOUBLE;
  // An axis without a coordinate variable is named after its dimension, and gets its standard_name
  // and units below instead of copied attributes.
  std::string name = axis.coord[0] ? axis.coord : axis.dim;
  if (axis.coord[0]) {
    check_in(nc_inq_varid(in, axis.coord, &ivar), axis.coord);
    check_in(nc_inq_vartype(in, ivar, &type), axis.coord);
    // A float axis stays float and any other type becomes double. A short axis thus loses its
    // _FillValue, which would no longer match the type.
    if (type != NC_FLOAT) type = NC_DOUBLE;
  }
  check(nc_def_var(out, name.c_str(), type, 1, &dim, &ovar), name);
  if (ivar >= 0) {
    nc_type stored = NC_NAT;
    nc_inq_vartype(in, ivar, &stored);
    copy_atts(ivar, ovar, true, "actual_range", stored == type ? nullptr : "_FillValue");
    nc_type rt;
    size_t len;
    if (nc_inq_att(in, ivar, "actual_range", &rt, &len) == NC_NOERR) {
      auto [lo, hi] = std::minmax_element(values.begin(), values.end());
      double range[2] = {*lo, *hi};
      check(nc_put_att_double(out, ovar, "actual_range", type, 2, range), name + ":actual_range");
    }
  } else {
    const char *sn = is_lat ? "latitude" : "longitude";
    const char *un = is_lat ? "degrees_north" : "degrees_east";
    check(nc_put_att_text(out, ovar, "standard_name", std::strlen(sn), sn), name);
    check(nc_put_att_text(out, ovar, "units", std::strlen(un), un), name);
  }
  return ovar;
}

// An actual_range copied from the input describes the whole grid: it is
// rewritten for the cells of the subset (decoded when the attribute is not
// of the stored type of a packed variable), or removed when none has data.
void Writer::data_range(int ovar, const bw_grid_info &info, const double *data, size_t n) const {
  nc_type t;
  size_t len = 0;
  // The attribute was copied with the others when the variable was defined, so its absence here
  // means the input had none, and the file is left as it is.
  if (nc_inq_att(out, ovar, "actual_range", &t, &len) != NC_NOERR) return;
  const bool decode = info.packed && t != info.nc_type;
  double lo = INFINITY, hi = -INFINITY;
  for (size_t i = 0; i < n; i++) {
    double v = data[i];
    if (std::isnan(v)) continue;
    // The cells are raw. With scale_factor 0.01 and add_offset 20, a stored 500 counts as 25 in a
    // decoded range.
    if (decode) v = v * info.scale_factor + info.add_offset;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // The data are already written, so define mode has to be entered again to change an attribute,
  // and left before the next variable is written.
  check(nc_redef(out), "actual_range");
  // No cell had data: lo is still INFINITY and hi -INFINITY.
  if (lo > hi) {
    check(nc_del_att(out, ovar, "actual_range"), "actual_range");
  } else {
    double range[2] = {lo, hi};
    check(nc_put_att_double(out, ovar, "actual_range", t, 2, range), "actual_range");
  }
  check(nc_enddef(out), "actual_range");
}

void Writer::history() {
  std::string line = command_line();
  nc_type t;
  size_t len = 0;
  // The newest entry comes first and the old text follows on its own lines. The callers leave
  // history out of copy_atts(), so this is the one place that carries it over, and it does so for
  // a text of type NC_CHAR.
  if (nc_inq_att(in, NC_GLOBAL, "history", &t, &len) == NC_NOERR && t == NC_CHAR && len > 0) {
    std::string old(len, '\0');
    check_in(nc_get_att_text(in, NC_GLOBAL, "history", &old[0]), "history");
    while (!old.empty() && old.back() == '\0') old.pop_back();
    if (!old.empty()) line += "\n" + old;
  }
  check(nc_put_att_text(out, NC_GLOBAL, "history", line.size(), line.c_str()), "history");
}

void open_grid(const RegionNcRequest &req, const std::string &names, Grid *g) {
  const CNames parts(names, req.index);
  // parts stays in scope until the grid is open, because o is filled from what it returns.
  bw_grid_options o{};
  o.varnames = parts.varnames();
  o.index = parts.index();
  // Raw values go back out under the copied scale_factor and add_offset; decoded ones would be
  // scaled twice by a reader.
  o.raw = 1;
  int rc = bw_grid_open(req.input.c_str(), &o, &g->handle);
  // There is no handle to ask when opening fails; later errors are read from the handle.
  if (rc != 0) fail(1, bw_grid_last_error(nullptr));
  bw_grid_get_info(g->handle, &g->info);
  g->name = g->info.varname;
  rc = bw_grid_region(g->handle, req.west, req.east, req.south, req.north, &g->region);
  if (rc != 0) fail(1, bw_grid_last_error(g->handle));
}

bool same_grid(const bw_region &a, const bw_region &b) {
  // The sizes come first because std::equal trusts b to be as long as a. Positions are compared
  // exactly, without a tolerance.
  return a.nlat == b.nlat && a.nlon == b.nlon && std::equal(a.lat, a.lat + a.nlat, b.lat) &&
         std::equal(a.lon, a.lon + a.nlon, b.lon);
}

// The stored value for a cell without data: _FillValue, else the first
// missing_value, else the type's default fill (NaN stays NaN for reals).
double no_data_value(const bw_grid_info &info) {
  if (info.has_fill) return info.fill;
  if (info.n_missing > 0) return info.missing[0];
  switch (info.nc_type) {
    case NC_BYTE:
      return NC_FILL_BYTE;
    case NC_UBYTE:
      return NC_FILL_UBYTE;
    case NC_SHORT:
      return NC_FILL_SHORT;
    case NC_USHORT:
      return NC_FILL_USHORT;
    case NC_INT:
      return NC_FILL_INT;
    case NC_UINT:
      return NC_FILL_UINT;
    case NC_INT64:
      return static_cast<double>(NC_FILL_INT64);
    case NC_UINT64:
      return static_cast<double>(NC_FILL_UINT64);
    default:
      return NAN;
  }
}

// ---- a swath: the block of lines and pixels that holds the box ----

struct SwathVar {
  bw_grid *handle = nullptr;
  bw_grid_info info{};
  bw_grid_swath_info where{};
  bw_swath_window win{};
  std::string name;
  ~SwathVar() {
    bw_swath_window_free(&win);
    bw_grid_close(handle);
  }
};

// The group and id of the variable at path ("/grp/name" or "grp/name").
bool var_at(int root, const std::string &path, int *grp, int *var) {
  // With the slash in front, rfind always finds one. "lat" becomes "/lat" with slash at 0 and
  // stays in the root; "/geo/lat" has it at 4 and splits into the group "/geo" and the name "lat".
  const std::string p = path[0] == '/' ? path : "/" + path;
  const size_t slash = p.rfind('/');
  *grp = root;
  if (slash > 0 && nc_inq_grp_full_ncid(root, p.substr(0, slash).c_str(), grp) != NC_NOERR)
    return false;
  return nc_inq_varid(*grp, p.substr(slash + 1).c_str(), var) == NC_NOERR;
}

// Whether variable var of grp has dims ending in lines x pixels.
bool fits(int grp, int var, size_t lines, size_t pixels) {
  int nd = 0, dims[NC_MAX_VAR_DIMS];
  size_t a = 0, b = 0;
  // The count is checked before the ids are fetched, so dims has room for them. Leading dimensions
  // are ignored: 1 x 100 x 50 fits a swath of 100 lines and 50 pixels.
  if (nc_inq_varndims(grp, var, &nd) != NC_NOERR || nd < 2 || nd > NC_MAX_VAR_DIMS ||
      nc_inq_vardimid(grp, var, dims) != NC_NOERR)
    return false;
  return nc_inq_dimlen(grp, dims[nd - 2], &a) == NC_NOERR &&
         nc_inq_dimlen(grp, dims[nd - 1], &b) == NC_NOERR && a == lines && b == pixels;
}

// The data variable the handle read, as the library looks it up: a path
// given, else the name in the root group, then in every group in file order.
bool find_data(int grp, const std::string &name, size_t lines, size_t pixels, int *g, int *v) {
  // A variable of the right name but another shape is passed over and the search goes on into the
  // subgroups, depth first. v may then hold the id of a rejected variable, so g and v count only
  // when the result is true.
  if (nc_inq_varid(grp, name.c_str(), v) == NC_NOERR && fits(grp, *v, lines, pixels)) {
    *g = grp;
    return true;
  }
  int n = 0;
  if (nc_inq_grps(grp, &n, nullptr) != NC_NOERR || n == 0) return false;
  std::vector<int> kids(static_cast<size_t>(n));
  nc_inq_grps(grp, nullptr, kids.data());
  for (int k : kids)
    if (find_data(k, name, lines, pixels, g, v)) return true;
  return false;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is returned.
std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// Opens one variable with its 2-D positions and reads the window around the box, in raw values as
// open_grid() does. An empty req.lat or req.lon is passed as a null pointer.
void open_swath_var(const RegionNcRequest &req, const std::string &names, SwathVar *s) {
  const CNames parts(names, req.index);
  bw_grid_options o{};
  o.varnames = parts.varnames();
  o.index = parts.index();
  o.raw = 1;
  bw_grid_swath_options sw{};
  sw.lat = req.lat.empty() ? nullptr : req.lat.c_str();
  sw.lon = req.lon.empty() ? nullptr : req.lon.c_str();
  if (bw_grid_open2(req.input.c_str(), &o, &sw, &s->handle) != 0)
    fail(1, bw_grid_last_error(nullptr));
  bw_grid_get_info(s->handle, &s->info);
  bw_grid_get_swath_info(s->handle, &s->where);
  s->name = s->info.varname;
  // A variable on 1-D axes has no window of lines and pixels to share with the others, so it ends
  // the run here.
  if (s->where.kind != BW_GRID_SWATH)
    fail(1, req.input + ": " + s->name + " has 1-D axes, not the 2-D positions of the others");
  if (bw_grid_region_window(s->handle, req.west, req.east, req.south, req.north, &s->win) != 0)
    fail(1, bw_grid_last_error(s->handle));
}

// The window of one position variable, stored type (float, else double)
// and attributes kept.
int position_var(Writer &w, const std::string &path, const int dims[2], const bw_swath_window &win,
                 std::vector<double> *values) {
  int grp = -1, ivar = -1, ovar = -1;
  if (!var_at(w.in, path, &grp, &ivar)) fail(1, w.req.input + ": " + path + ": not found");
  nc_type type = NC_DOUBLE;
  w.check_in(nc_inq_vartype(grp, ivar, &type), path);
  const nc_type stored = type;
  if (type != NC_FLOAT) type = NC_DOUBLE;
  const std::string name = base_name(path);
  w.check(nc_def_var(w.out, name.c_str(), type, 2, dims, &ovar), name);
  w.check(nc_def_var_deflate(w.out, ovar, 1, 1, 4), name + ": deflate");
  // The variable may sit in a group, so its attributes are read through a Writer whose input id is
  // that group.
  Writer from{w.req, grp, w.out};
  // actual_range is left out because it describes the whole swath, not this window.
  from.copy_atts(ivar, ovar, true, "actual_range", stored == type ? nullptr : "_FillValue");
  const size_t start[2] = {win.line0, win.pixel0}, count[2] = {win.lines, win.pixels};
  values->resize(win.lines * win.pixels);
  // Reads the window alone, converted to double; the caller writes the values once define mode has
  // ended.
  w.check_in(nc_get_vara_double(grp, ivar, start, count, values->data()), path);
  return ovar;
}

void write_swath_nc(const RegionNcRequest &req) {
  std::vector<std::unique_ptr<SwathVar>> vars;
  // Without a --var list, one empty entry makes the loop run once.
  for (const std::string &names : req.vars.empty() ? std::vector<std::string>{""} : req.vars) {
    vars.push_back(std::make_unique<SwathVar>());
    open_swath_var(req, names, vars.back().get());
    const SwathVar &a = *vars.front(), &b = *vars.back();
    // Both the position variables and the window must agree, since the output has a single pair of
    // dimensions and one set of positions. The first variable is compared with itself and passes.
    if (std::strcmp(a.where.lat, b.where.lat) != 0 || std::strcmp(a.where.lon, b.where.lon) != 0 ||
        a.win.line0 != b.win.line0 || a.win.lines != b.win.lines || a.win.pixel0 != b.win.pixel0 ||
        a.win.pixels != b.win.pixels)
      fail(1, req.input + ": " + b.name + " is not on the positions of " + a.name +
                  ": one subset holds variables of one grid");
    for (size_t k = 0; k + 1 < vars.size(); k++)
      if (vars[k]->name == b.name) fail(2, "--var " + b.name + " is given twice");
  }
  const SwathVar &first = *vars.front();
  const bw_swath_window &win = first.win;
  const std::string latname = base_name(first.where.lat), lonname = base_name(first.where.lon);
  // Groups are flattened: everything lands in the root of the output, where a data variable and a
  // position variable cannot share a name.
  for (const auto &v : vars)
    if (v->name == latname || v->name == lonname)
      fail(1, req.input + ": " + v->name + " has the name of a position variable");

  OutputFile file(req.output);
  Writer w{req};
  w.in = open_or_fail(req.input);
  // Cleared so that nc_cause() does not see the errno of an earlier call.
  errno = 0;
  int st = nc_create(file.path().c_str(), NC_NETCDF4 | NC_CLOBBER, &w.out);
  if (st != NC_NOERR) fail(1, req.output + ": " + nc_cause(st, errno));
  int dims[2];
  w.check(nc_def_dim(w.out, first.info.lat.dim, win.lines, &dims[0]), first.info.lat.dim);
  w.check(nc_def_dim(w.out, first.info.lon.dim, win.pixels, &dims[1]), first.info.lon.dim);
  std::vector<double> lat, lon;
  const int latvar = position_var(w, first.where.lat, dims, win, &lat);
  const int lonvar = position_var(w, first.where.lon, dims, win, &lon);
  // copy_atts() drops the input's coordinates attribute, whose paths may name groups that the
  // output lacks; this one names the two variables just defined.
  const std::string coords = lonname + " " + latname;
  std::vector<int> ovars;
  for (const auto &v : vars) {
    int grp = -1, ivar = -1, ovar = -1;
    // The shape to look for is that of the full swath, not of the window.
    if (!find_data(w.in, v->name, first.where.lines, first.where.pixels, &grp, &ivar))
      fail(1, req.input + ": " + v->name + ": not found");
    w.check(nc_def_var(w.out, v->name.c_str(), v->info.nc_type, 2, dims, &ovar), v->name);
    w.check(nc_def_var_deflate(w.out, ovar, 1, 1, 4), v->name + ": deflate");
    Writer from{req, grp, w.out};
    from.copy_atts(ivar, ovar, true);
    w.check(nc_put_att_text(w.out, ovar, "coordinates", coords.size(), coords.c_str()), v->name);
    ovars.push_back(ovar);
  }
  w.copy_atts(NC_GLOBAL, NC_GLOBAL, false, "history");
  w.history();
  w.check(nc_enddef(w.out), "definitions");
  w.check(nc_put_var_double(w.out, latvar, lat.data()), "latitudes");
  w.check(nc_put_var_double(w.out, lonvar, lon.data()), "longitudes");
  const size_t n = win.lines * win.pixels;
  std::vector<double> cells(n);
  size_t inside = 0;
  // Counts the pixels within the box for the message at the end. The window is a rectangle around
  // them, and its other pixels are written as well if they hold data.
  for (size_t k = 0; k < n; k++) inside += win.inside[k];
  for (size_t k = 0; k < vars.size(); k++) {
    const double none = no_data_value(vars[k]->info);
    const double *d = vars[k]->win.data;
    for (size_t i = 0; i < n; i++) cells[i] = std::isnan(d[i]) ? none : d[i];
    w.check(nc_put_var_double(w.out, ovars[k], cells.data()), vars[k]->name);
    // Gets the cells from the library, where NaN still marks missing data, and not the filled
    // copy, whose fill value would widen the range.
    w.data_range(ovars[k], vars[k]->info, d, n);
  }
  // The output must be closed before commit(), as netCDF may write data until then.
  close_or_fail(w.out, req.output);
  nc_close(w.in);
  file.commit();
  // Both ranges count from 0 and include their ends: line0 = 10 with 5 lines prints 10 to 14.
  std::printf("pixels %zu, in lines %zu to %zu and pixels %zu to %zu of the swath\n", inside,
              win.line0, win.line0 + win.lines - 1, win.pixel0, win.pixel0 + win.pixels - 1);
}

}  // namespace

std::string command_line() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Arguments are separated by NULs. An empty one in the middle is kept, and the final NUL adds
  // none, as at then equals the size.
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  // Reached when /proc cannot be read; the program's name then stands for the whole line.
  if (args.empty()) args.push_back(kProg);
  std::vector<char *> argv;
  // The pointers lead into the strings of args, which must not change from here on.
  for (std::string &a : args) argv.push_back(&a[0]);
  return command_entry(static_cast<int>(argv.size()), argv.data(), utc_now());
}

// Writes the subset for a regular grid, or passes a swath on. All variables are opened and
// compared before the output is created, so a bad request fails before anything is written.
void write_region_nc(const RegionNcRequest &req) {
  if (req.swath) return write_swath_nc(req);
  std::vector<std::unique_ptr<Grid>> grids;
  std::vector<std::string> lists = req.vars.empty() ? std::vector<std::string>{""} : req.vars;
  for (const std::string &names : lists) {
    grids.push_back(std::make_unique<Grid>());
    open_grid(req, names, grids.back().get());
    const Grid &g = *grids.back();
    if (!same_grid(grids.front()->region, g.region))
      fail(1, req.input + ": " + g.name + " is not on the grid of " + grids.front()->name +
                  ": one subset holds variables of one grid");
    for (size_t k = 0; k + 1 < grids.size(); k++)
      if (grids[k]->name == g.name) fail(2, "--var " + g.name + " is given twice");
  }
  const Grid &first = *grids.front();
  const bw_region &r = first.region;
  const bw_grid_info &info = first.info;
  // Rows and columns in the input's storage order.
  const bool south_first = info.lat.step > 0, west_first = info.lon.step > 0;
  std::vector<double> lat(r.lat, r.lat + r.nlat), lon(r.lon, r.lon + r.nlon);
  if (south_first) std::reverse(lat.begin(), lat.end());
  if (!west_first) std::reverse(lon.begin(), lon.end());

  OutputFile file(req.output);
  Writer w{req};
  w.in = open_or_fail(req.input);
  errno = 0;
  int st = nc_create(file.path().c_str(), NC_NETCDF4 | NC_CLOBBER, &w.out);
  if (st != NC_NOERR) fail(1, req.output + ": " + nc_cause(st, errno));
  int dims[2];
  w.check(nc_def_dim(w.out, info.lat.dim, lat.size(), &dims[0]), info.lat.dim);
  w.check(nc_def_dim(w.out, info.lon.dim, lon.size(), &dims[1]), info.lon.dim);
  int latvar = w.coordinate(info.lat, true, dims[0], lat);
  int lonvar = w.coordinate(info.lon, false, dims[1], lon);
  std::vector<int> ovars;
  for (const auto &g : grids) {
    int ivar = -1, ovar = -1;
    w.check_in(nc_inq_varid(w.in, g->name.c_str(), &ivar), g->name);
    w.check(nc_def_var(w.out, g->name.c_str(), g->info.nc_type, 2, dims, &ovar), g->name);
    w.check(nc_def_var_deflate(w.out, ovar, 1, 1, 4), g->name + ": deflate");
    w.copy_atts(ivar, ovar, true);
    ovars.push_back(ovar);
  }
  w.copy_atts(NC_GLOBAL, NC_GLOBAL, false, "history");
  w.history();
  w.check(nc_enddef(w.out), "definitions");
  w.check(nc_put_var_double(w.out, latvar, lat.data()), "latitudes");
  w.check(nc_put_var_double(w.out, lonvar, lon.data()), "longitudes");
  std::vector<double> cells(r.nlat * r.nlon);
  for (size_t k = 0; k < grids.size(); k++) {
    const bw_region &gr = grids[k]->region;
    const double none = no_data_value(grids[k]->info);
    for (size_t i = 0; i < gr.nlat; i++) {
      // The cells are turned the same way as the axes above: with three rows stored south first,
      // row 0 of the region goes to row 2. Both must change together, or the data would no longer
      // match their coordinates.
      size_t row = south_first ? gr.nlat - 1 - i : i;
      for (size_t c = 0; c < gr.nlon; c++) {
        size_t col = west_first ? c : gr.nlon - 1 - c;
        double v = gr.data[i * gr.nlon + c];
        cells[row * gr.nlon + col] = std::isnan(v) ? none : v;
      }
    }
    w.check(nc_put_var_double(w.out, ovars[k], cells.data()), grids[k]->name);
    // The order of cells does not matter for a range, so the region's own data serve, with NaN
    // still in place.
    w.data_range(ovars[k], grids[k]->info, gr.data, gr.nlat * gr.nlon);
  }
  close_or_fail(w.out, req.output);
  nc_close(w.in);
  file.commit();
}

}  // namespace bwcli
