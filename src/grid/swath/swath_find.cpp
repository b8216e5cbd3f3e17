// Which variables hold a swath's positions and pixel times (find_positions),
// and reading them (Swath::load).
#include <H5Epublic.h>
#include <netcdf.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <new>
#include <sstream>

#include "chunk_reader.h"
#include "grid_sample.h"
#include "grid_sample_internal.h"
#include "swath.h"

namespace bw {
namespace swath {

namespace {

// Every netCDF call holds the library's lock; HDF5's error printing is off
// on each thread that calls (an absent attribute is looked for by design).
class Lock {
 public:
  // lock_ is initialised before this body runs, so the HDF5 call is made under the mutex too. The
  // mutex is a plain std::mutex, which one thread may not take twice: a function that holds a Lock
  // must let it go before calling another helper here that makes its own. The thread_local flag
  // limits the printing switch to the first Lock on each thread.
  Lock() : lock_(nc_mutex()) {
    thread_local bool quiet = false;
    if (!quiet) {
      H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
      quiet = true;
    }
  }

 private:
  std::lock_guard<std::mutex> lock_;
};

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts only NC_CHAR attributes; an absent one or one of another type gives false and leaves
// *out as it was. An attribute of length 0 gives true with an empty string.
bool att_text(int grp, int var, const char *name, std::string *out) {
  Lock lock;
  nc_type type = NC_NAT;
  size_t len = 0;
  if (nc_inq_att(grp, var, name, &type, &len) != NC_NOERR || type != NC_CHAR) return false;
  std::string s(len, '\0');
  if (len > 0 && nc_get_att_text(grp, var, name, &s[0]) != NC_NOERR) return false;
  // Cuts at the first NUL. Some writers store the C terminator as part of the attribute, and a
  // std::string that kept it would not compare equal to a literal such as "degrees_north".
  s.resize(strnlen(s.c_str(), s.size()));
  *out = s;
  return true;
}

bool att_numbers(int grp, int var, const char *name, std::vector<double> *out) {
  Lock lock;
  nc_type type = NC_NAT;
  size_t len = 0;
  if (nc_inq_att(grp, var, name, &type, &len) != NC_NOERR) return false;
  // netCDF numbers its atomic types so that NC_STRING and the user-defined types come after the
  // numeric ones. This test therefore leaves numbers only, and a true result has at least one
  // element, which lets callers read a[0].
  if (type == NC_CHAR || type >= NC_STRING || len == 0) return false;
  out->assign(len, 0);
  return nc_get_att_double(grp, var, name, out->data()) == NC_NOERR;
}

// The lengths of a variable's dimensions; false when it is not numeric.
bool var_shape(int grp, int var, std::vector<size_t> *lens) {
  Lock lock;
  nc_type type = NC_NAT;
  int nd = 0;
  if (nc_inq_var(grp, var, nullptr, &type, &nd, nullptr, nullptr) != NC_NOERR) return false;
  std::vector<int> ids(static_cast<size_t>(nd));
  if (nd > 0 && nc_inq_vardimid(grp, var, ids.data()) != NC_NOERR) return false;
  // The lengths are filled in before the type is judged, so a caller gets the shape of a text
  // variable too, together with false. When a query fails before this point *lens keeps what it
  // held, which is empty for the callers here.
  lens->assign(ids.size(), 0);
  for (size_t k = 0; k < ids.size(); ++k) {
    if (nc_inq_dimlen(grp, ids[k], &(*lens)[k]) != NC_NOERR) return false;
  }
  return type != NC_NAT && type != NC_CHAR && type <= NC_UINT64;
}

std::string grp_path(int grp) {
  Lock lock;
  size_t len = 0;
  if (nc_inq_grpname_full(grp, &len, nullptr) != NC_NOERR) return "/";
  // The length leaves out the terminating NUL, which the second call writes onto the string's own
  // terminator.
  std::string s(len, '\0');
  nc_inq_grpname_full(grp, &len, &s[0]);
  return s;
}

std::string var_path(int grp, int var) {
  char name[NC_MAX_NAME + 1] = "";
  {
    // The inner scope releases the mutex before grp_path takes it again; one Lock over the whole
    // function would deadlock.
    Lock lock;
    nc_inq_varname(grp, var, name);
  }
  const std::string g = grp_path(grp);
  // The root's path is already "/", so it is dropped to give "/lat" and not "//lat"; a variable in
  // group /grp gives "/grp/lat".
  return (g == "/" ? "" : g) + "/" + name;
}

// Gives -1 at the root group, which is what ends the upward loops of the form g >= 0; g =
// parent(g).
int parent(int grp) {
  Lock lock;
  int p = -1;
  return nc_inq_grp_parent(grp, &p) == NC_NOERR ? p : -1;
}

std::vector<int> subgroups(int grp) {
  Lock lock;
  int n = 0;
  if (nc_inq_grps(grp, &n, nullptr) != NC_NOERR || n == 0) return {};
  std::vector<int> ids(static_cast<size_t>(n));
  nc_inq_grps(grp, nullptr, ids.data());
  return ids;
}

std::vector<int> variables(int grp) {
  Lock lock;
  int n = 0;
  if (nc_inq_varids(grp, &n, nullptr) != NC_NOERR || n == 0) return {};
  std::vector<int> ids(static_cast<size_t>(n));
  nc_inq_varids(grp, nullptr, ids.data());
  return ids;
}

int var_id(int grp, const std::string &name) {
  Lock lock;
  int v = -1;
  return nc_inq_varid(grp, name.c_str(), &v) == NC_NOERR ? v : -1;
}

// A variable by path from the root, or by name in grp and the groups above.
bool resolve(int root, int grp, std::string name, VarRef *out) {
  const size_t slash = name.rfind('/');
  // Splits at the last slash: "navigation_data/latitude" becomes group "/navigation_data" and
  // variable "latitude", while "/lat" leaves an empty group name that turns into "/" and so keeps
  // gid at the root. A path is looked up in that one group only, with no climb to the groups
  // above.
  if (slash != std::string::npos) {
    std::string g = name.substr(0, slash);
    if (g.empty() || g[0] != '/') g = "/" + g;
    int gid = root;
    if (g != "/") {
      Lock lock;
      if (nc_inq_grp_full_ncid(root, g.c_str(), &gid) != NC_NOERR) return false;
    }
    const int v = var_id(gid, name.substr(slash + 1));
    if (v < 0) return false;
    *out = {gid, v, var_path(gid, v)};
    return true;
  }
  // The nearest group wins: a name present in both grp and its parent resolves to the one in grp.
  for (int g = grp; g >= 0; g = parent(g)) {
    const int v = var_id(g, name);
    if (v >= 0) {
      *out = {g, v, var_path(g, v)};
      return true;
    }
  }
  return false;
}

// 1: latitude, 2: longitude, 0: neither, by CF units or standard_name.
int axis_kind(int grp, int var) {
  std::string u, sn;
  // Units are tried first and compared in lower case, so "degrees_N" and "degreesN" match as well.
  // A standard_name counts only when the units decide nothing, and is compared exactly.
  if (att_text(grp, var, "units", &u)) {
    u = lower(u);
    for (const char *s :
         {"degrees_north", "degree_north", "degree_n", "degrees_n", "degreen", "degreesn"}) {
      if (u == s) return 1;
    }
    for (const char *s :
         {"degrees_east", "degree_east", "degree_e", "degrees_e", "degreee", "degreese"}) {
      if (u == s) return 2;
    }
  }
  if (att_text(grp, var, "standard_name", &sn)) {
    if (sn == "latitude") return 1;
    if (sn == "longitude") return 2;
  }
  return 0;
}

std::string shape_text(const std::vector<size_t> &l) {
  std::string s;
  for (size_t k = 0; k < l.size(); ++k) s += (k ? " x " : "") + std::to_string(l[k]);
  return s.empty() ? "scalar" : s;
}

// What the search needs: the data's last two lengths and the root group.
struct Search {
  int root;
  size_t rows, cols;
  std::string mismatch;  // the first candidate of the wrong shape, for the message
};

// Whether ref is a 2-D position variable over the data's last two
// dimensions; records the first that is not.
bool fits(Search *s, const VarRef &ref, const char *what) {
  std::vector<size_t> l;
  const bool numeric = var_shape(ref.grp, ref.var, &l);
  if (numeric && l.size() == 2 && l[0] == s->rows && l[1] == s->cols) return true;
  // Only the first misfit is kept, so the final message names the candidate that came earliest in
  // the search order.
  if (s->mismatch.empty()) {
    s->mismatch = std::string(what) + " " + ref.path +
                  (numeric ? " has shape " + shape_text(l) : std::string(" is not numeric")) +
                  ", which does not match the data's " + std::to_string(s->rows) + " x " +
                  std::to_string(s->cols);
  }
  return false;
}

// The groups searched, in order: grp, the groups above it, then every group
// of the file depth first.
void all_groups(int g, std::vector<int> *out) {
  out->push_back(g);
  for (int c : subgroups(g)) all_groups(c, out);
}

std::vector<int> search_order(int root, int grp) {
  std::vector<int> order, rest;
  for (int g = grp; g >= 0; g = parent(g)) order.push_back(g);
  all_groups(root, &rest);
  for (int g : rest) {
    // The walk from the root meets grp and its ancestors again; they are skipped to keep their
    // earlier place. For a data variable in /a/b the order is /a/b, /a, /, then the remaining
    // groups.
    if (std::find(order.begin(), order.end(), g) == order.end()) order.push_back(g);
  }
  return order;
}

// Fills the missing members of lat/lon from the coordinates attribute,
// then from the search by units.
void find_pair(Search *s, int grp, int varid, VarRef *lat, VarRef *lon) {
  // The two slots fill independently, and one that already has a variable is never replaced. A
  // caller can thus name the latitude alone and have the longitude found here, and names in the
  // coordinates attribute take precedence over the search by units.
  std::string coords;
  if (att_text(grp, varid, "coordinates", &coords)) {
    std::istringstream in(coords);
    std::string name;
    while (in >> name) {
      VarRef r;
      if (!resolve(s->root, grp, name, &r)) continue;
      const int kind = axis_kind(r.grp, r.var);
      VarRef *slot = kind == 1 ? lat : kind == 2 ? lon : nullptr;
      std::vector<size_t> l;
      var_shape(r.grp, r.var, &l);
      // A 1-D coordinate is passed over without being recorded as a mismatch, whereas one with two
      // or more dimensions goes to fits, which notes a wrong shape for the error message.
      if (slot == nullptr || slot->var >= 0 || l.size() < 2) continue;  // 1-D: not a swath's
      if (fits(s, r, kind == 1 ? "latitude" : "longitude")) *slot = r;
    }
  }
  for (int g : search_order(s->root, grp)) {
    for (int v : variables(g)) {
      // Tested before each variable, so the search stops as soon as both slots are filled, at the
      // first variable if the coordinates attribute supplied the pair.
      if (lat->var >= 0 && lon->var >= 0) return;
      const int kind = axis_kind(g, v);
      VarRef *slot = kind == 1 ? lat : kind == 2 ? lon : nullptr;
      if (slot == nullptr || slot->var >= 0) continue;
      std::vector<size_t> l;
      var_shape(g, v, &l);
      if (l.size() != 2) continue;
      VarRef r{g, v, var_path(g, v)};
      if (fits(s, r, kind == 1 ? "latitude" : "longitude")) *slot = r;
    }
  }
}

// A pixel time: 1-D over the rows or 2-D over both; units "<unit> since".
int time_of(const Search &s, const VarRef &r, Positions *p, std::string *why) {
  std::vector<size_t> l;
  const bool numeric = var_shape(r.grp, r.var, &l);
  const bool line = l.size() == 1 && l[0] == s.rows;
  const bool pixel = l.size() == 2 && l[0] == s.rows && l[1] == s.cols;
  if (!numeric || !(line || pixel)) {
    *why = "time " + r.path + " has shape " + shape_text(l) + ", neither " +
           std::to_string(s.rows) + " lines nor " + std::to_string(s.rows) + " x " +
           std::to_string(s.cols) + " pixels";
    return BW_ETIME;
  }
  std::string units, cal, reason;
  // A missing attribute leaves its string empty, and time_parse then decides whether that is
  // acceptable.
  att_text(r.grp, r.var, "units", &units);
  att_text(r.grp, r.var, "calendar", &cal);
  sample::TimeConv conv;
  const int rc = sample::time_parse(units, cal, &conv, &reason);
  if (rc) {
    *why = "time " + r.path + ": " + reason;
    return rc;
  }
  // *p is written only from here on, after every check has passed, so find_time can try one group
  // after another without a rejected candidate leaving traces.
  p->unit_seconds = conv.unit_seconds;
  sample::time_release(&conv);
  p->time = r;
  p->time_per_pixel = pixel;
  p->time_units = units;
  p->time_calendar = cal;
  return 0;
}

// Tries scan_line_attributes under the root, then the latitude's group, then the data variable's
// group, each once. The time is optional here: the reason for a rejection is dropped, and if
// nothing fits p->time.var stays -1. It has to run after find_pair, since it uses p->lat.grp.
void find_time(const Search &s, int grp, Positions *p) {
  std::vector<int> groups;
  int sla = -1;
  {
    Lock lock;
    if (nc_inq_grp_ncid(s.root, "scan_line_attributes", &sla) != NC_NOERR) sla = -1;
  }
  if (sla >= 0) groups.push_back(sla);
  for (int g : {p->lat.grp, grp}) {
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  }
  for (int g : groups) {
    const int v = var_id(g, "time");
    std::string why;
    if (v >= 0 && time_of(s, {g, v, var_path(g, v)}, p, &why) == 0) return;
  }
}

}  // namespace

int find_positions(int ncid, int grp, int varid, const FindOptions &opt, Positions *out,
                   std::string *why) {
  try {
    std::vector<size_t> l;
    var_shape(grp, varid, &l);
    if (l.size() < 2) {
      *why = "the data variable has fewer than two dimensions";
      return BW_EGEOMETRY;
    }
    int root = ncid;
    // ncid may itself be a subgroup, so the root is found by climbing; paths and the search over
    // all groups start from there.
    for (int g = parent(ncid); g >= 0; g = parent(g)) root = g;
    // Leading dimensions are ignored: data of shape 5 x 2030 x 1354 gives 2030 rows and 1354
    // columns.
    Search s{root, l[l.size() - 2], l[l.size() - 1], ""};
    Positions p;
    p.lines = s.rows;
    p.pixels = s.cols;
    const char *named[2] = {opt.lat, opt.lon};
    VarRef *slot[2] = {&p.lat, &p.lon};
    for (int k = 0; k < 2; ++k) {
      if (named[k] == nullptr || named[k][0] == '\0') continue;
      const char *what = k == 0 ? "latitude" : "longitude";
      if (!resolve(root, grp, named[k], slot[k])) {
        *why = std::string("no ") + what + " variable " + named[k];
        return BW_EGEOMETRY;
      }
      if (!fits(&s, *slot[k], what)) {
        *why = s.mismatch;
        return BW_EGEOMETRY;
      }
    }
    find_pair(&s, grp, varid, &p.lat, &p.lon);
    if (p.lat.var < 0 || p.lon.var < 0) {
      *why = !s.mismatch.empty() ? s.mismatch
                                 : "no pair of 2-D latitude/longitude variables over the data's "
                                   "last two dimensions";
      return BW_EGEOMETRY;
    }
    if (opt.time != nullptr && opt.time[0] != '\0') {
      VarRef t;
      if (!resolve(root, grp, opt.time, &t)) {
        *why = std::string("no time variable ") + opt.time;
        return BW_ETIME;
      }
      // A time the caller named must be usable, so its error is returned, unlike in the automatic
      // search. *out is assigned only after this, and a failed call leaves it untouched.
      if (int rc = time_of(s, t, &p, why)) return rc;
    } else {
      find_time(s, grp, &p);
    }
    *out = p;
    return 0;
  } catch (const std::bad_alloc &) {
    *why = "out of memory";
    return BW_ENOMEM;
  }
}

namespace {

// Reads a whole variable as doubles with CF decoding: fill, missing and
// out-of-range values (compared as stored) become NaN, packing applies.
int read_decoded(const VarRef &r, size_t n, std::vector<double> *out, std::string *why) {
  std::vector<size_t> l;
  var_shape(r.grp, r.var, &l);
  // The read covers the variable's full shape l, while the buffer holds n values, so n must equal
  // the product of those lengths. find_positions establishes this when it matches the shapes
  // against lines and pixels.
  std::vector<size_t> start(l.size(), 0);
  out->assign(n, 0);
  const int st = read_hyperslab(r.grp, r.var, start.data(), l.data(), NC_DOUBLE, out->data());
  if (st != NC_NOERR) {
    *why = "reading " + r.path + ": " + nc_strerror(st);
    return BW_ENETCDF;
  }
  std::vector<double> fill, missing, range, a;
  att_numbers(r.grp, r.var, "_FillValue", &fill);
  att_numbers(r.grp, r.var, "missing_value", &missing);
  fill.insert(fill.end(), missing.begin(), missing.end());
  double lo = -INFINITY, hi = INFINITY;
  if (att_numbers(r.grp, r.var, "valid_range", &range) && range.size() == 2) {
    lo = range[0];
    hi = range[1];
  }
  // valid_min and valid_max are read after valid_range and so override its ends one by one; a
  // limit that is absent stays infinite and rejects nothing.
  if (att_numbers(r.grp, r.var, "valid_min", &a)) lo = a[0];
  if (att_numbers(r.grp, r.var, "valid_max", &a)) hi = a[0];
  double scale = 1, offset = 0;
  if (att_numbers(r.grp, r.var, "scale_factor", &a)) scale = a[0];
  if (att_numbers(r.grp, r.var, "add_offset", &a)) offset = a[0];
  for (double &v : *out) {
    // The tests come before unpacking because these limits are in stored units: with scale_factor
    // 0.01 and valid_max 9000, a stored 4500 passes and becomes 45, and a stored 9500 becomes NaN.
    // A NaN fill value equals nothing, so isnan catches that case.
    bool bad = std::isnan(v) || v < lo || v > hi;
    for (double f : fill) bad = bad || v == f;
    v = bad ? NAN : v * scale + offset;
  }
  return 0;
}

}  // namespace

int Swath::load(const Positions &p, std::string *why) {
  try {
    const size_t n = p.lines * p.pixels;
    std::vector<double> lat, lon, time;
    if (int rc = read_decoded(p.lat, n, &lat, why)) return rc;
    if (int rc = read_decoded(p.lon, n, &lon, why)) return rc;
    if (p.time.var >= 0) {
      // A per-line time has p.lines values and a per-pixel time n. With no time variable the
      // vector stays empty, and build receives null for it.
      if (int rc = read_decoded(p.time, p.time_per_pixel ? n : p.lines, &time, why)) return rc;
    }
    const int rc =
        build(p.lines, p.pixels, lat.data(), lon.data(), time.empty() ? nullptr : time.data(),
              p.time_per_pixel, p.unit_seconds, why);
    // Recognises this failure by the words "all missing" in the text from build, so the two
    // wordings must change together. Other BW_EGEOMETRY reasons pass through unchanged; this one
    // is replaced to name the two variables, which build does not know.
    if (rc == BW_EGEOMETRY && why->find("all missing") != std::string::npos) {
      *why = "positions " + p.lat.path + " / " + p.lon.path + " are all missing";
    }
    return rc;
  } catch (const std::bad_alloc &) {
    *why = "out of memory reading the positions";
    return BW_ENOMEM;
  }
}

}  // namespace swath
}  // namespace bw
