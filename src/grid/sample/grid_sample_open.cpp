#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "grid_sample_handle.h"
#include "grid_sample_swath.h"

namespace bw {
namespace sample {

namespace {

const char *const kLatNames[] = {"y", "lat", "latitude", "Latitude", nullptr};
const char *const kLonNames[] = {"x", "lon", "longitude", "Longitude", nullptr};

// The CF hints that a one-dimensional variable is a latitude or longitude.
bool says_axis(int ncid, int varid, bool is_lon) {
  std::string units, sn, axis;
  if (att_text(ncid, varid, "units", &units)) {
    const std::string u = lower(units);
    static const char *const lat_units[] = {
        "degrees_north", "degree_north", "degree_n", "degrees_n", "degreen", "degreesn", nullptr};
    static const char *const lon_units[] = {"degrees_east", "degree_east", "degree_e", "degrees_e",
                                            "degreee",      "degreese",    nullptr};
    for (const char *const *p = is_lon ? lon_units : lat_units; *p != nullptr; p++)
      if (u == *p) return true;
  }
  if (att_text(ncid, varid, "standard_name", &sn) &&
      lower(sn) == (is_lon ? "longitude" : "latitude"))
    return true;
  return false;
}

bool classic_name(const std::string &name, bool is_lon) {
  for (const char *const *p = is_lon ? kLonNames : kLatNames; *p != nullptr; p++)
    if (name == *p) return true;
  return false;
}

// The CF bounds of an irregular axis' coordinate, when it names them: a
// numeric variable of (n, 2) values. Regular axes keep their arithmetic
// edges.
void read_bounds(bw_grid *g, int coord, const std::string &cname, bool is_lon, Axis *ax) {
  std::string bname;
  if (!att_text(g->ncid, coord, "bounds", &bname) || bname.empty()) return;
  const std::string what = g->where() + ": " + (is_lon ? "longitude" : "latitude") +
                           " coordinate " + cname + ": bounds variable " + bname;
  int bv = -1;
  {
    Lock lock;
    if (nc_inq_varid(g->ncid, bname.c_str(), &bv) != NC_NOERR)
      fail(BW_EGEOMETRY, what + " does not exist");
  }
  VarShape s;
  bool fits = var_shape(g->ncid, bv, &s) && s.dims.size() == 2 && numeric(s.type);
  if (fits) {
    size_t len0 = 0, len1 = 0;
    dim_name(g->ncid, s.dims[0], &len0);
    dim_name(g->ncid, s.dims[1], &len1);
    fits = len0 == ax->n && len1 == 2;
  }
  if (!fits)
    fail(BW_EGEOMETRY,
         what + " is not a numeric variable of " + std::to_string(ax->n) + " x 2 values");
  std::vector<double> b(2 * ax->n);
  const size_t start[2] = {0, 0}, count[2] = {ax->n, 2};
  const int st = read_values(g->ncid, bv, start, count, NC_DOUBLE, b.data());
  if (st != NC_NOERR) fail(BW_ENETCDF, what + ": " + nc_strerror(st));
  const std::string why = axis_bounds(b, ax);
  if (!why.empty()) fail(BW_EGEOMETRY, what + " " + why);
  ax->bounds = bname;
}

// Finds the axis of dimension dimid: its coordinate variable, a variable on
// it with CF hints, a classic name of the right length, or nothing.
// 1: found; 0: none; -1: the dimension's own coordinate variable is the
// other axis (then no other source may stand in for it).
int coord_axis(bw_grid *g, int dimid, bool is_lon, Axis *ax) {
  size_t len = 0;
  const std::string dname = dim_name(g->ncid, dimid, &len);
  int nvars = 0;
  {
    Lock lock;
    if (nc_inq_nvars(g->ncid, &nvars) != NC_NOERR) return 0;
  }
  int chosen = -1;
  std::string cname;
  int fallback = -1;
  std::string fname;
  bool own_exists = false;
  for (int v = 0; v < nvars && chosen < 0; v++) {
    VarShape s;
    if (!var_shape(g->ncid, v, &s) || s.dims.size() != 1 || !numeric(s.type)) continue;
    if (s.dims[0] == dimid) {
      const bool own = s.name == dname;
      own_exists = own_exists || own;
      if (own && (says_axis(g->ncid, v, !is_lon) || classic_name(s.name, !is_lon))) return -1;
      if ((own && (says_axis(g->ncid, v, is_lon) || classic_name(s.name, is_lon))) ||
          says_axis(g->ncid, v, is_lon)) {
        chosen = v;
        cname = s.name;
      }
    } else if (fallback < 0 && classic_name(s.name, is_lon)) {
      size_t flen = 0;
      dim_name(g->ncid, s.dims[0], &flen);
      if (flen == len) {
        fallback = v;
        fname = s.name;
      }
    }
  }
  if (chosen < 0 && fallback >= 0 && !own_exists) {
    // Classic files name their coordinates without tying them to the
    // grid's dimensions; take them by the classic names in their order.
    for (const char *const *p = is_lon ? kLonNames : kLatNames; *p != nullptr; p++) {
      int v = -1;
      {
        Lock lock;
        if (nc_inq_varid(g->ncid, *p, &v) != NC_NOERR) continue;
      }
      VarShape s;
      size_t flen = 0;
      if (!var_shape(g->ncid, v, &s) || s.dims.size() != 1 || !numeric(s.type)) continue;
      dim_name(g->ncid, s.dims[0], &flen);
      if (flen == len) {
        chosen = v;
        cname = s.name;
        break;
      }
    }
  }
  if (chosen < 0) return 0;
  std::vector<double> values(len);
  const size_t start = 0;
  const int st = read_values(g->ncid, chosen, &start, &len, NC_DOUBLE, values.data());
  if (st != NC_NOERR) fail(BW_ENETCDF, g->path + ": coordinate " + cname + ": " + nc_strerror(st));
  const std::string why = bw::sample::axis_from_values(values, is_lon, ax);
  if (!why.empty())
    fail(BW_EGEOMETRY, g->where() + ": " + (is_lon ? "longitude" : "latitude") + " coordinate " +
                           cname + " " + why);
  ax->dim = dname;
  ax->coord = cname;
  if (!ax->regular) read_bounds(g, chosen, cname, is_lon, ax);
  // GMT's convention: an actual_range equal to the outermost coordinates
  // (not to the outer edges) marks a node-registered (gridline) axis.
  std::vector<double> range;
  if (att_numbers(g->ncid, chosen, "actual_range", &range) && range.size() == 2) {
    const double lo = std::min(values.front(), values.back());
    const double hi = std::max(values.front(), values.back());
    const double tol = 1e-6 * std::fabs(ax->step);
    ax->nodes = std::fabs(std::min(range[0], range[1]) - lo) <= tol &&
                std::fabs(std::max(range[0], range[1]) - hi) <= tol;
  }
  return 1;
}

// The axis from the classic global attributes.
bool attr_axis(bw_grid *g, int dimid, bool is_lon, Axis *ax) {
  double lo = 0, hi = 0;
  if (!att_one(g->ncid, NC_GLOBAL, is_lon ? "left_lon" : "lower_lat", &lo) ||
      !att_one(g->ncid, NC_GLOBAL, is_lon ? "right_lon" : "upper_lat", &hi))
    return false;
  size_t len = 0;
  ax->dim = dim_name(g->ncid, dimid, &len);
  ax->coord = "";
  ax->is_lon = is_lon;
  ax->n = len;
  if (is_lon && lo > hi) hi += 360.0;
  if (!std::isfinite(lo) || !std::isfinite(hi) || len < 1 || lo == hi)
    fail(BW_EGEOMETRY, g->where() + ": the geometry attributes do not describe an axis");
  if (g->node_offset == 1) {
    ax->step = (hi - lo) / static_cast<double>(len);
    ax->first = lo + ax->step / 2;
  } else {
    if (len < 2) fail(BW_EGEOMETRY, g->where() + ": an axis of one node has no step");
    ax->step = (hi - lo) / static_cast<double>(len - 1);
    ax->first = lo;
  }
  return true;
}

bool find_axis(bw_grid *g, int dimid, bool is_lon, Axis *ax) {
  auto seen = g->axes_seen.find({dimid, is_lon});
  if (seen == g->axes_seen.end()) {
    bw_grid::AxisFound f;
    try {
      const int found = coord_axis(g, dimid, is_lon, &f.axis);
      f.ok = found > 0 || (found == 0 && attr_axis(g, dimid, is_lon, &f.axis));
      if (f.ok) bw::sample::finish_axis(&f.axis);
    } catch (const Failure &e) {
      // Kept without the variable's name, so that another variable on the
      // same dimension is named as its own.
      const std::string own = g->where() + ": ";
      f.failed = true;
      f.code = e.code;
      f.named = e.what.compare(0, own.size(), own) == 0;
      f.what = f.named ? e.what.substr(own.size()) : e.what;
    }
    seen = g->axes_seen.emplace(std::make_pair(dimid, is_lon), f).first;
  }
  const bw_grid::AxisFound &f = seen->second;
  if (f.failed) fail(f.code, f.named ? g->where() + ": " + f.what : f.what);
  if (!seen->second.ok) return false;
  *ax = seen->second.axis;
  return true;
}

// Is variable v a grid variable? Sets the axes when it is. A variable asked
// for by name (why null) that is not one is a failure; otherwise *why
// receives the message the failure would have.
bool grid_variable(bw_grid *g, int v, const VarShape &s, std::string *why) {
  const bool named = why == nullptr;
  if (s.dims.size() < 2) {
    const std::string m = g->path + ": variable " + s.name + " has fewer than two dimensions";
    if (named) fail(BW_ENOVAR, m);
    *why = m;
    return false;
  }
  if (!numeric(s.type)) {
    const std::string m = g->path + ": variable " + s.name + " is not numeric";
    if (named) fail(BW_ENOVAR, m);
    *why = m;
    return false;
  }
  const int d0 = s.dims[s.dims.size() - 2], d1 = s.dims[s.dims.size() - 1];
  Axis lat, lon;
  g->varname = s.name;
  // (lat, lon) as the last two dimensions, else (lon, lat).
  bool transposed = false;
  try {
    if (!(find_axis(g, d0, false, &lat) && find_axis(g, d1, true, &lon))) {
      transposed = true;
      if (!(find_axis(g, d1, false, &lat) && find_axis(g, d0, true, &lon))) {
        const std::string m = g->where() +
                              ": its last two dimensions are not a latitude and a longitude "
                              "axis (no coordinate variables or geometry attributes for them)";
        if (named) fail(BW_EGEOMETRY, m);
        *why = m;
        g->varname.clear();
        return false;
      }
    }
  } catch (const Failure &e) {
    if (named) throw;
    *why = e.what;
    g->varname.clear();
    return false;
  }
  g->transposed = transposed;
  g->varid = v;
  g->type = s.type;
  g->lat = lat;
  g->lon = lon;
  return true;
}

void find_variable(bw_grid *g, const char *const *names) {
  if (names != nullptr && names[0] != nullptr) {
    std::string tried;
    for (const char *const *p = names; *p != nullptr; p++) {
      int v = -1;
      {
        Lock lock;
        if (nc_inq_varid(g->ncid, *p, &v) != NC_NOERR) v = -1;
      }
      if (v < 0) {
        tried += std::string(tried.empty() ? "" : ", ") + *p;
        continue;
      }
      VarShape s;
      if (!var_shape(g->ncid, v, &s)) fail(BW_ENETCDF, g->path + ": cannot inquire " + *p);
      grid_variable(g, v, s, nullptr);
      return;
    }
    fail(BW_ENOVAR, g->path + ": none of the variables " + tried + " exists");
  }
  int nvars = 0;
  {
    Lock lock;
    if (nc_inq_nvars(g->ncid, &nvars) != NC_NOERR) nvars = 0;
  }
  // Each variable of two or more dimensions passed over says why, as it
  // would if it were asked for by name.
  std::string reasons;
  for (int v = 0; v < nvars; v++) {
    VarShape s;
    std::string why;
    if (!var_shape(g->ncid, v, &s)) continue;
    if (grid_variable(g, v, s, &why)) return;
    if (s.dims.size() < 2) continue;
    const std::string prefix = g->path + ": ";
    if (why.compare(0, prefix.size(), prefix) == 0) why.erase(0, prefix.size());
    reasons += (reasons.empty() ? " (" : "; ") + why;
  }
  fail(BW_ENOVAR, g->path +
                      ": no variable has a latitude and a longitude axis as its last two "
                      "dimensions" +
                      (reasons.empty() ? "" : reasons + ")"));
}

}  // namespace

void open_grid(bw_grid *g, const char *path, const bw_grid_options *opt,
               const bw_grid_swath_options *sw) {
  g->path = path;
  {
    Lock lock;
    const int st = nc_open(path, NC_NOWRITE, &g->ncid);
    if (st != NC_NOERR) {
      g->ncid = -1;
      fail(BW_EOPEN, g->path + ": " + nc_strerror(st));
    }
  }
  double no = 0;
  if (att_one(g->ncid, NC_GLOBAL, "node_offset", &no)) g->node_offset = no != 0 ? 1 : 0;
  const char *const *names = opt != nullptr ? opt->varnames : nullptr;
  // 2-D positions: when the options name them, or when no 1-D axes fit.
  if (swath_named(sw)) {
    open_swath(g, names, sw, nullptr);
  } else {
    try {
      find_variable(g, names);
    } catch (const Failure &f) {
      if (f.code != BW_ENOVAR && f.code != BW_EGEOMETRY) throw;
      open_swath(g, names, sw, &f);
    }
  }
  read_decoding(g, opt != nullptr ? opt->raw : 0);
  read_leading(g);
  bool time_fixed = false;
  g->time_requested = opt != nullptr && opt->time != nullptr;
  find_time(g);
  if (opt != nullptr) {
    apply_index(g, opt->index);
    if (g->time_dim >= 0 && opt->index != nullptr)
      for (const char *const *p = opt->index; *p != nullptr; p++)
        if (std::string(*p).rfind(g->lead_dim[g->time_dim] + "=", 0) == 0) time_fixed = true;
    if (opt->budget != 0) g->budget = opt->budget;
  }
  g->layers[0].lead = g->lead_index;
  if (g->time_requested) apply_time(g, opt->time, time_fixed);
  if (g->swath) load_swath(g);
  g->axes_seen.clear();
}

}  // namespace sample
}  // namespace bw
