#include "grid_sample.h"

#include <hdf5.h>
#include <netcdf.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "chunk_reader.h"
#include "grid_sample_internal.h"
#include "worker_pool.h"

using bw::sample::Axis;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

const char *const kLatNames[] = {"y", "lat", "latitude", "Latitude", nullptr};
const char *const kLonNames[] = {"x", "lon", "longitude", "Longitude", nullptr};

thread_local std::string open_error;

// A failure with its code, thrown inside the library and turned into the
// return code at the C edge.
struct Failure {
  int code;
  std::string what;
};

[[noreturn]] void fail(int code, const std::string &what) { throw Failure{code, what}; }

// ---- netCDF inquiries, each under the process-wide lock.

// Every netCDF call of this path holds the process-wide lock. The first one
// on each thread also turns HDF5's automatic error printing off for that
// thread, as netCDF does only on the thread that initialised it: a look-up
// that fails by design (an absent attribute) must print nothing.
void quiet_hdf5_here() {
  thread_local bool quiet = false;
  if (!quiet) {
    std::lock_guard<std::mutex> lock(bw::nc_mutex());
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    quiet = true;
  }
}

int read_hyperslab(int ncid, int varid, const size_t *start, const size_t *count, nc_type type,
                   void *out, const bw::ReadOptions &options = bw::ReadOptions{}) {
  quiet_hdf5_here();
  return bw::read_hyperslab(ncid, varid, start, count, type, out, options, nullptr);
}

// The part of a handle's budget set aside for the chunk reader's chunks in
// flight (as the classic batch functions do); blocks get the rest.
size_t reader_share(size_t budget) { return std::min(bw::kDefaultReadBudget, budget / 4); }

class Lock {
 public:
  explicit Lock(std::mutex &m) : lock_((quiet_hdf5_here(), m)) {}

 private:
  std::lock_guard<std::mutex> lock_;
};

bool att_text(int ncid, int varid, const char *name, std::string *out) {
  Lock lock(bw::nc_mutex());
  nc_type type = NC_NAT;
  size_t len = 0;
  if (nc_inq_att(ncid, varid, name, &type, &len) != NC_NOERR || type != NC_CHAR) return false;
  std::string s(len, '\0');
  if (len > 0 && nc_get_att_text(ncid, varid, name, &s[0]) != NC_NOERR) return false;
  s.resize(strnlen(s.c_str(), s.size()));
  *out = s;
  return true;
}

bool att_numbers(int ncid, int varid, const char *name, std::vector<double> *out) {
  Lock lock(bw::nc_mutex());
  nc_type type = NC_NAT;
  size_t len = 0;
  if (nc_inq_att(ncid, varid, name, &type, &len) != NC_NOERR) return false;
  if (type == NC_CHAR || type == NC_STRING || type > NC_STRING || len == 0) return false;
  std::vector<double> v(len);
  if (nc_get_att_double(ncid, varid, name, v.data()) != NC_NOERR) return false;
  *out = v;
  return true;
}

bool att_one(int ncid, int varid, const char *name, double *out) {
  std::vector<double> v;
  if (!att_numbers(ncid, varid, name, &v) || v.size() != 1) return false;
  *out = v[0];
  return true;
}

struct VarShape {
  std::string name;
  nc_type type = NC_NAT;
  std::vector<int> dims;
};

bool var_shape(int ncid, int varid, VarShape *out) {
  Lock lock(bw::nc_mutex());
  char name[NC_MAX_NAME + 1] = "";
  int ndims = 0;
  if (nc_inq_var(ncid, varid, name, &out->type, &ndims, nullptr, nullptr) != NC_NOERR) return false;
  out->name = name;
  out->dims.assign(static_cast<size_t>(ndims), 0);
  if (ndims > 0 && nc_inq_vardimid(ncid, varid, out->dims.data()) != NC_NOERR) return false;
  return true;
}

std::string dim_name(int ncid, int dimid, size_t *len) {
  Lock lock(bw::nc_mutex());
  char name[NC_MAX_NAME + 1] = "";
  if (nc_inq_dim(ncid, dimid, name, len) != NC_NOERR) return "";
  return name;
}

bool numeric(nc_type t) { return t != NC_NAT && t != NC_CHAR && t <= NC_UINT64; }

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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

// ---- CF decoding of stored values.

struct Decoding {
  bool raw = false;
  bool has_fill = false;
  double fill = 0;
  std::vector<double> missing;
  bool has_min = false, has_max = false;
  double vmin = 0, vmax = 0;
  bool has_scale = false, has_offset = false;
  double scale = 1, offset = 0;
};

template <typename S>
bool representable(double v) {
  if (std::numeric_limits<S>::is_integer) {
    return v == std::floor(v) && v >= static_cast<double>(std::numeric_limits<S>::lowest()) &&
           v <= static_cast<double>(std::numeric_limits<S>::max());
  }
  return std::isnan(v) || std::fabs(v) <= static_cast<double>(std::numeric_limits<S>::max()) ||
         std::isinf(v);
}

// The no-data values as the stored type holds them, widened to double, so
// that a float variable with a double _FillValue still matches its cells.
template <typename S>
struct Decoder {
  const Decoding &d;
  bool fill_ok;
  double fill;
  std::vector<double> missing;
  explicit Decoder(const Decoding &dec) : d(dec), fill_ok(false), fill(0) {
    if (d.has_fill && representable<S>(d.fill)) {
      fill_ok = true;
      fill = static_cast<double>(static_cast<S>(d.fill));
    }
    for (double m : d.missing)
      if (representable<S>(m)) missing.push_back(static_cast<double>(static_cast<S>(m)));
  }
  double operator()(S s) const {
    const double x = static_cast<double>(s);
    if (std::isnan(x)) return kNaN;
    if (fill_ok && x == fill) return kNaN;
    for (double m : missing)
      if (x == m) return kNaN;
    if (d.raw) return x;
    if ((d.has_min && x < d.vmin) || (d.has_max && x > d.vmax)) return kNaN;
    if (d.has_scale && d.has_offset) return x * d.scale + d.offset;
    if (d.has_scale) return x * d.scale;
    if (d.has_offset) return x + d.offset;
    return x;
  }
};

// Decodes n stored values of type S, read into the front of buf, into
// elements of type E in place (sizeof(S) <= sizeof(E)).
template <typename S, typename E>
void decode_in_place(const Decoding &dec, void *buf, size_t n) {
  static_assert(sizeof(S) <= sizeof(E), "stored values must fit their decoded slots");
  const Decoder<S> decode(dec);
  unsigned char *bytes = static_cast<unsigned char *>(buf);
  if (sizeof(S) == sizeof(E)) {
    // Each value decodes onto its own bytes: slices of the block on the
    // pool's threads. A float or double grid with at most a fill value takes
    // one comparison per value.
    const bool plain = std::is_same<S, E>::value && decode.missing.empty() && !dec.has_scale &&
                       !dec.has_offset && (dec.raw || (!dec.has_min && !dec.has_max));
    bw::parallel_for(n, bw::default_threads(), size_t{1} << 18, [&](size_t begin, size_t end) {
      if (plain) {
        if (!decode.fill_ok) return;
        E *v = reinterpret_cast<E *>(bytes);
        const E fill = static_cast<E>(decode.fill);
        const E nan = std::numeric_limits<E>::quiet_NaN();
        for (size_t i = begin; i < end; i++) v[i] = v[i] == fill ? nan : v[i];
        return;
      }
      for (size_t i = begin; i < end; i++) {
        S s;
        std::memcpy(&s, bytes + i * sizeof(S), sizeof(S));
        const E e = static_cast<E>(decode(s));
        std::memcpy(bytes + i * sizeof(E), &e, sizeof(E));
      }
    });
    return;
  }
  // Widening: walking from the end, every write lands on bytes whose stored
  // value has already been read.
  for (size_t i = n; i-- > 0;) {
    S s;
    std::memcpy(&s, bytes + i * sizeof(S), sizeof(S));
    const E e = static_cast<E>(decode(s));
    std::memcpy(bytes + i * sizeof(E), &e, sizeof(E));
  }
}

template <typename E>
void decode_any(nc_type type, const Decoding &dec, void *buf, size_t n);

template <>
void decode_any<float>(nc_type type, const Decoding &dec, void *buf, size_t n) {
  switch (type) {
    case NC_BYTE:
      return decode_in_place<signed char, float>(dec, buf, n);
    case NC_UBYTE:
      return decode_in_place<unsigned char, float>(dec, buf, n);
    case NC_SHORT:
      return decode_in_place<short, float>(dec, buf, n);
    case NC_USHORT:
      return decode_in_place<unsigned short, float>(dec, buf, n);
    default:
      return decode_in_place<float, float>(dec, buf, n);
  }
}

template <>
void decode_any<double>(nc_type type, const Decoding &dec, void *buf, size_t n) {
  switch (type) {
    case NC_BYTE:
      return decode_in_place<signed char, double>(dec, buf, n);
    case NC_UBYTE:
      return decode_in_place<unsigned char, double>(dec, buf, n);
    case NC_SHORT:
      return decode_in_place<short, double>(dec, buf, n);
    case NC_USHORT:
      return decode_in_place<unsigned short, double>(dec, buf, n);
    case NC_INT:
      return decode_in_place<int, double>(dec, buf, n);
    case NC_UINT:
      return decode_in_place<unsigned int, double>(dec, buf, n);
    case NC_INT64:
      return decode_in_place<long long, double>(dec, buf, n);
    case NC_UINT64:
      return decode_in_place<unsigned long long, double>(dec, buf, n);
    case NC_FLOAT:
      return decode_in_place<float, double>(dec, buf, n);
    default:
      return decode_in_place<double, double>(dec, buf, n);
  }
}

// ---- Blocks of decoded values kept in the handle.

template <typename E>
struct Block {
  size_t r0 = 0, c0 = 0, nr = 0, nc = 0;
  uint64_t key = 0;  // tile number + 1, 0 for a window
  uint64_t used = 0;
  std::unique_ptr<E[]> data;  // uninitialised until read
  bool holds(size_t r, size_t c) const { return r - r0 < nr && c - c0 < nc; }
  bool covers(size_t ra, size_t rb, size_t ca, size_t cb) const {
    return ra >= r0 && rb < r0 + nr && ca >= c0 && cb < c0 + nc;
  }
  double at(size_t r, size_t c) const {
    return static_cast<double>(data[(r - r0) * nc + (c - c0)]);
  }
  const E *addr(size_t r, size_t c) const { return &data[(r - r0) * nc + (c - c0)]; }
};

}  // namespace

// ---- The handle.

struct bw_grid {
  std::string path, varname, message;
  int ncid = -1, varid = -1;
  nc_type type = NC_NAT;
  bool float_blocks = false;
  bool transposed = false;  // stored as (..., lon, lat)
  Axis lat, lon;
  int node_offset = -1;
  Decoding dec;
  // Leading dimensions (all but the last two) and their fixings.
  std::vector<std::string> lead_dim;
  std::vector<size_t> lead_len;
  std::vector<size_t> lead_index;
  size_t chunk_rows = 1, chunk_cols = 1;
  size_t budget = BW_GRID_SAMPLE_BYTES;
  // Time axis.
  int time_dim = -1;
  bw::sample::TimeConv tconv;
  std::vector<double> times;
  std::string time_first_iso, time_last_iso, time_value_iso;
  bool time_requested = false;
  double time_value = 0;
  double time_weight = 0;  // of the later step; -1 outside
  // Layers sampled: one, or the two steps that bracket the time asked for.
  struct Layer {
    std::vector<size_t> lead;  // index of each leading dimension
    std::vector<std::unique_ptr<Block<float>>> fblocks;
    std::vector<std::unique_ptr<Block<double>>> dblocks;
  };
  Layer layers[2];
  int nlayers = 1;
  uint64_t clock = 0;
  // Pointers handed out by bw_grid_get_info.
  std::vector<const char *> lead_names_c;
  // While opening: the axis found (or the failure met) for each dimension
  // and kind, so that a file of many variables is searched once per axis.
  struct AxisFound {
    bool ok = false;
    bool failed = false;
    int code = 0;
    std::string what;
    Axis axis;
  };
  std::map<std::pair<int, bool>, AxisFound> axes_seen;

  ~bw_grid() {
    bw::sample::time_release(&tconv);
    if (ncid >= 0) {
      Lock lock(bw::nc_mutex());
      nc_close(ncid);
    }
  }

  std::string where() const { return varname.empty() ? path : path + ": variable " + varname; }

  template <typename E>
  std::vector<std::unique_ptr<Block<E>>> &blocks(Layer &l);
};

template <>
std::vector<std::unique_ptr<Block<float>>> &bw_grid::blocks<float>(Layer &l) {
  return l.fblocks;
}
template <>
std::vector<std::unique_ptr<Block<double>>> &bw_grid::blocks<double>(Layer &l) {
  return l.dblocks;
}

namespace {

// ---- Opening.

// Finds the axis of dimension dimid: its coordinate variable, a variable on
// it with CF hints, a classic name of the right length, or nothing.
// 1: found; 0: none; -1: the dimension's own coordinate variable is the
// other axis (then no other source may stand in for it).
int coord_axis(bw_grid *g, int dimid, bool is_lon, Axis *ax) {
  size_t len = 0;
  const std::string dname = dim_name(g->ncid, dimid, &len);
  int nvars = 0;
  {
    Lock lock(bw::nc_mutex());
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
        Lock lock(bw::nc_mutex());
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
  const int st = read_hyperslab(g->ncid, chosen, &start, &len, NC_DOUBLE, values.data());
  if (st != NC_NOERR) fail(BW_ENETCDF, g->path + ": coordinate " + cname + ": " + nc_strerror(st));
  const std::string why = bw::sample::axis_from_values(values, is_lon, ax);
  if (!why.empty())
    fail(BW_EGEOMETRY, g->where() + ": " + (is_lon ? "longitude" : "latitude") + " coordinate " +
                           cname + " " + why);
  ax->dim = dname;
  ax->coord = cname;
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
      f.failed = true;
      f.code = e.code;
      f.what = e.what;
    }
    seen = g->axes_seen.emplace(std::make_pair(dimid, is_lon), f).first;
  }
  if (seen->second.failed) fail(seen->second.code, seen->second.what);
  if (!seen->second.ok) return false;
  *ax = seen->second.axis;
  return true;
}

// Is variable v a grid variable? Sets the axes when it is.
bool grid_variable(bw_grid *g, int v, const VarShape &s, bool named) {
  if (s.dims.size() < 2) {
    if (named) fail(BW_ENOVAR, g->path + ": variable " + s.name + " has fewer than two dimensions");
    return false;
  }
  if (!numeric(s.type)) {
    if (named) fail(BW_ENOVAR, g->path + ": variable " + s.name + " is not numeric");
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
        if (named)
          fail(BW_EGEOMETRY, g->where() +
                                 ": its last two dimensions are not a latitude and a longitude "
                                 "axis (no coordinate variables or geometry attributes for them)");
        g->varname.clear();
        return false;
      }
    }
  } catch (const Failure &) {
    if (named) throw;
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
        Lock lock(bw::nc_mutex());
        if (nc_inq_varid(g->ncid, *p, &v) != NC_NOERR) v = -1;
      }
      if (v < 0) {
        tried += std::string(tried.empty() ? "" : ", ") + *p;
        continue;
      }
      VarShape s;
      if (!var_shape(g->ncid, v, &s)) fail(BW_ENETCDF, g->path + ": cannot inquire " + *p);
      grid_variable(g, v, s, true);
      return;
    }
    fail(BW_ENOVAR, g->path + ": none of the variables " + tried + " exists");
  }
  int nvars = 0;
  {
    Lock lock(bw::nc_mutex());
    if (nc_inq_nvars(g->ncid, &nvars) != NC_NOERR) nvars = 0;
  }
  for (int v = 0; v < nvars; v++) {
    VarShape s;
    if (var_shape(g->ncid, v, &s) && grid_variable(g, v, s, false)) return;
  }
  fail(BW_ENOVAR, g->path +
                      ": no variable has a latitude and a longitude axis as its last two "
                      "dimensions");
}

void read_decoding(bw_grid *g, int raw) {
  Decoding &d = g->dec;
  d.raw = raw != 0;
  std::vector<double> v;
  if (att_numbers(g->ncid, g->varid, "_FillValue", &v)) {
    d.has_fill = true;
    d.fill = v[0];
  }
  if (att_numbers(g->ncid, g->varid, "missing_value", &v)) d.missing = v;
  if (att_numbers(g->ncid, g->varid, "valid_range", &v) && v.size() == 2) {
    d.has_min = d.has_max = true;
    d.vmin = v[0];
    d.vmax = v[1];
  }
  if (att_numbers(g->ncid, g->varid, "valid_min", &v)) {
    d.has_min = true;
    d.vmin = v[0];
  }
  if (att_numbers(g->ncid, g->varid, "valid_max", &v)) {
    d.has_max = true;
    d.vmax = v[0];
  }
  if (att_numbers(g->ncid, g->varid, "scale_factor", &v)) {
    d.has_scale = true;
    d.scale = v[0];
  }
  if (att_numbers(g->ncid, g->varid, "add_offset", &v)) {
    d.has_offset = true;
    d.offset = v[0];
  }
  const bool packed = !d.raw && (d.has_scale || d.has_offset);
  // Small stored types and floats decode exactly into floats when no
  // packing applies: half the memory of doubles.
  g->float_blocks = !packed && (g->type == NC_FLOAT || g->type == NC_BYTE || g->type == NC_UBYTE ||
                                g->type == NC_SHORT || g->type == NC_USHORT);
}

void read_leading(bw_grid *g) {
  VarShape s;
  if (!var_shape(g->ncid, g->varid, &s)) fail(BW_ENETCDF, g->where() + ": cannot inquire");
  const size_t nlead = s.dims.size() - 2;
  for (size_t k = 0; k < nlead; k++) {
    size_t len = 0;
    g->lead_dim.push_back(dim_name(g->ncid, s.dims[k], &len));
    g->lead_len.push_back(len);
    if (len == 0) fail(BW_EINDEX, g->where() + ": dimension " + g->lead_dim.back() + " is empty");
  }
  g->lead_index.assign(nlead, 0);
  size_t chunks[NC_MAX_VAR_DIMS];
  int storage = NC_CONTIGUOUS;
  Lock lock(bw::nc_mutex());
  if (s.dims.size() <= NC_MAX_VAR_DIMS &&
      nc_inq_var_chunking(g->ncid, g->varid, &storage, chunks) == NC_NOERR &&
      storage == NC_CHUNKED) {
    g->chunk_rows = std::max<size_t>(1, chunks[nlead + (g->transposed ? 1 : 0)]);
    g->chunk_cols = std::max<size_t>(1, chunks[nlead + (g->transposed ? 0 : 1)]);
  } else {
    // Contiguous: one stored row at a time.
    g->chunk_rows = g->transposed ? g->lat.n : 1;
    g->chunk_cols = g->transposed ? 1 : g->lon.n;
  }
}

void apply_index(bw_grid *g, const char *const *index) {
  if (index == nullptr) return;
  std::vector<bool> seen(g->lead_dim.size(), false);
  for (const char *const *p = index; *p != nullptr; p++) {
    const std::string text = *p;
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
      fail(BW_EINDEX, g->where() + ": index fixing \"" + text + "\" is not DIM=I");
    const std::string name = text.substr(0, eq), num = text.substr(eq + 1);
    size_t k = 0;
    while (k < g->lead_dim.size() && g->lead_dim[k] != name) k++;
    if (k == g->lead_dim.size())
      fail(BW_EINDEX, g->where() + ": " + name + " is not a leading dimension of the variable");
    if (seen[k]) fail(BW_EINDEX, g->where() + ": dimension " + name + " is fixed twice");
    seen[k] = true;
    char *end = nullptr;
    errno = 0;
    const unsigned long long i = num.empty() || num[0] == '-' || num[0] == '+'
                                     ? ~0ull
                                     : std::strtoull(num.c_str(), &end, 10);
    if (num.empty() || end == nullptr || *end != '\0' || errno != 0 || i >= g->lead_len[k])
      fail(BW_EINDEX, g->where() + ": index " + num + " of dimension " + name + " is not in 0.." +
                          std::to_string(g->lead_len[k] - 1));
    g->lead_index[k] = static_cast<size_t>(i);
  }
}

// The time axis: a leading dimension whose coordinate has "<unit> since" units.
void find_time(bw_grid *g) {
  for (size_t k = 0; k < g->lead_dim.size() && g->time_dim < 0; k++) {
    int v = -1;
    {
      Lock lock(bw::nc_mutex());
      if (nc_inq_varid(g->ncid, g->lead_dim[k].c_str(), &v) != NC_NOERR) continue;
    }
    VarShape s;
    if (!var_shape(g->ncid, v, &s) || s.dims.size() != 1 || !numeric(s.type)) continue;
    std::string units, calendar;
    if (!att_text(g->ncid, v, "units", &units) || lower(units).find(" since ") == std::string::npos)
      continue;
    if (!att_text(g->ncid, v, "calendar", &calendar)) calendar = "";
    std::string why;
    const int code = bw::sample::time_parse(units, calendar, &g->tconv, &why);
    g->time_dim = static_cast<int>(k);
    if (code != 0) {
      // Only a caller that asks for a time needs the conversion.
      if (g->time_requested) fail(code, g->where() + ": time axis " + g->lead_dim[k] + ": " + why);
      g->tconv.kind = -1;
      return;
    }
    std::vector<double> t(g->lead_len[k]);
    const size_t start = 0;
    const int st = read_hyperslab(g->ncid, v, &start, &g->lead_len[k], NC_DOUBLE, t.data());
    if (st != NC_NOERR)
      fail(BW_ENETCDF, g->path + ": time coordinate " + g->lead_dim[k] + ": " + nc_strerror(st));
    g->times = t;
    g->time_first_iso = bw::sample::time_iso(g->tconv, t.front());
    g->time_last_iso = bw::sample::time_iso(g->tconv, t.back());
  }
}

void apply_time(bw_grid *g, const char *when, bool time_fixed) {
  if (g->time_dim < 0)
    fail(BW_ETIME, g->where() + ": a time was asked for but the variable has no time axis");
  if (time_fixed)
    fail(BW_ETIME, g->where() + ": the time axis " + g->lead_dim[g->time_dim] +
                       " is fixed by an index and by a time");
  const std::vector<double> &t = g->times;
  for (size_t k = 1; k < t.size(); k++)
    if (!(t[k] > t[k - 1]))
      fail(BW_ETIME, g->where() + ": the time axis " + g->lead_dim[g->time_dim] +
                         " is not strictly increasing");
  std::string why;
  double v = 0;
  if (bw::sample::time_value(g->tconv, when, &v, &why) != 0)
    fail(BW_ETIME, g->where() + ": time \"" + when + "\": " + why);
  g->time_value = v;
  g->time_value_iso = bw::sample::time_iso(g->tconv, v);
  const size_t k = static_cast<size_t>(g->time_dim);
  g->layers[0].lead = g->lead_index;
  if (!(v >= t.front() && v <= t.back())) {
    g->time_weight = -1;
    return;
  }
  size_t i = 0;
  while (i + 1 < t.size() && t[i + 1] <= v) i++;
  if (t[i] == v || i + 1 == t.size()) {
    g->lead_index[k] = i;
    g->layers[0].lead = g->lead_index;
    g->time_weight = 0;
    return;
  }
  g->lead_index[k] = i;
  g->layers[0].lead = g->lead_index;
  g->layers[1].lead = g->lead_index;
  g->layers[1].lead[k] = i + 1;
  g->time_weight = (v - t[i]) / (t[i + 1] - t[i]);
  g->nlayers = 2;
}

void open_grid(bw_grid *g, const char *path, const bw_grid_options *opt) {
  g->path = path;
  {
    Lock lock(bw::nc_mutex());
    const int st = nc_open(path, NC_NOWRITE, &g->ncid);
    if (st != NC_NOERR) {
      g->ncid = -1;
      fail(BW_EOPEN, g->path + ": " + nc_strerror(st));
    }
  }
  double no = 0;
  if (att_one(g->ncid, NC_GLOBAL, "node_offset", &no)) g->node_offset = no != 0 ? 1 : 0;
  find_variable(g, opt != nullptr ? opt->varnames : nullptr);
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
  g->axes_seen.clear();
}

// ---- Reading blocks.

template <typename E>
void read_block(bw_grid *g, bw_grid::Layer &layer, Block<E> *b) {
  const size_t cells = b->nr * b->nc;
  b->data.reset(new E[cells]);
  std::vector<size_t> start(layer.lead), count(layer.lead.size(), 1);
  const bool t = g->transposed;
  start.push_back(t ? b->c0 : b->r0);
  start.push_back(t ? b->r0 : b->c0);
  count.push_back(t ? b->nc : b->nr);
  count.push_back(t ? b->nr : b->nc);
  bw::ReadOptions reader;
  reader.budget = reader_share(g->budget);
  const int st =
      read_hyperslab(g->ncid, g->varid, start.data(), count.data(), NC_NAT, b->data.get(), reader);
  if (st != NC_NOERR)
    fail(BW_ENETCDF, g->where() + ": reading rows " + std::to_string(b->r0) + ".." +
                         std::to_string(b->r0 + b->nr - 1) + ": " + nc_strerror(st));
  decode_any<E>(g->type, g->dec, b->data.get(), cells);
  if (t) {
    // Stored longitude first: the block's rows are its stored columns.
    std::unique_ptr<E[]> rows(new E[cells]);
    for (size_t c = 0; c < b->nc; c++)
      for (size_t r = 0; r < b->nr; r++) rows[r * b->nc + c] = b->data[c * b->nr + r];
    b->data.swap(rows);
  }
}

template <typename E>
size_t block_bytes(const Block<E> &b) {
  return b.nr * b.nc * sizeof(E) + sizeof(Block<E>);
}

// Makes room for bytes more in the layer, dropping its least recently used
// blocks.
template <typename E>
void make_room(std::vector<std::unique_ptr<Block<E>>> &blocks, size_t bytes, size_t budget) {
  for (;;) {
    size_t held = 0;
    for (const auto &b : blocks) held += block_bytes(*b);
    if (blocks.empty() || held + bytes <= budget) return;
    size_t victim = 0;
    for (size_t k = 1; k < blocks.size(); k++)
      if (blocks[k]->used < blocks[victim]->used) victim = k;
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(victim));
  }
}

// Cells of one layer: from one block when the positions' cells fit in one
// (window mode), else from chunk-aligned tiles loaded on demand.
template <typename E>
class Source {
 public:
  Source(bw_grid *g, bw_grid::Layer &layer) : g_(g), layer_(layer) {}

  // Window mode when the box (inclusive stored rows/columns) fits the budget.
  bool use_window(size_t ra, size_t rb, size_t ca, size_t cb, size_t budget) {
    auto &blocks = g_->blocks<E>(layer_);
    for (auto &b : blocks)
      if (b->covers(ra, rb, ca, cb)) {
        b->used = ++g_->clock;
        last_ = b.get();
        return true;
      }
    const size_t nr = rb - ra + 1, nc = cb - ca + 1;
    if (nr > (budget - sizeof(Block<E>)) / sizeof(E) / nc) return false;
    // Widen to whole chunks when that still fits: later calls near by then
    // find their cells here.
    size_t r0 = ra / g_->chunk_rows * g_->chunk_rows, c0 = ca / g_->chunk_cols * g_->chunk_cols;
    size_t r1 = std::min(g_->lat.n, (rb / g_->chunk_rows + 1) * g_->chunk_rows) - 1;
    size_t c1 = std::min(g_->lon.n, (cb / g_->chunk_cols + 1) * g_->chunk_cols) - 1;
    if ((r1 - r0 + 1) > (budget - sizeof(Block<E>)) / sizeof(E) / (c1 - c0 + 1)) {
      r0 = ra;
      r1 = rb;
      c0 = ca;
      c1 = cb;
    }
    auto b = std::make_unique<Block<E>>();
    b->r0 = r0;
    b->c0 = c0;
    b->nr = r1 - r0 + 1;
    b->nc = c1 - c0 + 1;
    make_room(blocks, block_bytes(*b), budget);
    read_block(g_, layer_, b.get());
    b->used = ++g_->clock;
    last_ = b.get();
    blocks.push_back(std::move(b));
    return true;
  }

  void use_tiles(size_t budget) {
    budget_ = budget;
    tile_shape(budget / 4);
    auto &blocks = g_->blocks<E>(layer_);
    for (auto &b : blocks)
      if (b->key != 0) tiles_[b->key] = b.get();
  }

  size_t tile_of(size_t r, size_t c) const {
    return r / tr_ * ((g_->lon.n + tc_ - 1) / tc_) + c / tc_;
  }

  double get(size_t r, size_t c) {
    if (last_ == nullptr || !last_->holds(r, c)) last_ = fetch(r, c);
    return last_->at(r, c);
  }

  // The block use_window settled on.
  const Block<E> *window() const { return last_; }

  // Asks the processor for the cells of a plan that the current block holds.
  template <typename P>
  void prefetch(const P &p) const {
    if (last_ == nullptr) return;
    if (last_->holds(p.r0, p.c0)) __builtin_prefetch(last_->addr(p.r0, p.c0));
    if (p.r1 != p.r0 && last_->holds(p.r1, p.c0)) __builtin_prefetch(last_->addr(p.r1, p.c0));
  }

 private:
  void tile_shape(size_t bytes) {
    size_t r = std::min(g_->chunk_rows, g_->lat.n), c = std::min(g_->chunk_cols, g_->lon.n);
    const size_t room = bytes > sizeof(Block<E>) ? bytes - sizeof(Block<E>) : 0;
    while (r * c * sizeof(E) > room && (r > 1 || c > 1)) {
      if (c >= r)
        c = (c + 1) / 2;
      else
        r = (r + 1) / 2;
    }
    tr_ = r;
    tc_ = c;
  }

  Block<E> *fetch(size_t r, size_t c) {
    const uint64_t key = tile_of(r, c) + 1;
    auto it = tiles_.find(key);
    if (it != tiles_.end()) {
      it->second->used = ++g_->clock;
      return it->second;
    }
    auto &blocks = g_->blocks<E>(layer_);
    auto b = std::make_unique<Block<E>>();
    b->r0 = r / tr_ * tr_;
    b->c0 = c / tc_ * tc_;
    b->nr = std::min(tr_, g_->lat.n - b->r0);
    b->nc = std::min(tc_, g_->lon.n - b->c0);
    b->key = key;
    // Dropping blocks invalidates the tile table; it is rebuilt below.
    const size_t before = blocks.size();
    make_room(blocks, block_bytes(*b), budget_);
    if (blocks.size() != before) {
      tiles_.clear();
      for (auto &k : blocks)
        if (k->key != 0) tiles_[k->key] = k.get();
    }
    read_block(g_, layer_, b.get());
    b->used = ++g_->clock;
    Block<E> *raw = b.get();
    tiles_[key] = raw;
    blocks.push_back(std::move(b));
    return raw;
  }

  bw_grid *g_;
  bw_grid::Layer &layer_;
  Block<E> *last_ = nullptr;
  size_t tr_ = 1, tc_ = 1, budget_ = 0;
  std::unordered_map<uint64_t, Block<E> *> tiles_;
};

// The one block that holds every cell a call needs, read-only: what the
// threads of a call share.
template <typename E>
struct WindowView {
  const Block<E> *b;
  double get(size_t r, size_t c) const { return b->at(r, c); }
  template <typename P>
  void prefetch(const P &p) const {
    __builtin_prefetch(b->addr(p.r0, p.c0));
    if (p.r1 != p.r0) __builtin_prefetch(b->addr(p.r1, p.c0));
  }
};

// Positions per slice below which more threads cost more than they give.
constexpr size_t kMinSlice = 16384;

// ---- Sampling.

// The cells of one position and its weights, in stored indices.
struct Plan {
  size_t r0, r1, c0, c1;
  double u, t;  // weights of r1 and c1
};

__attribute__((always_inline)) inline bool plan(const bw_grid &g, int method, double lat,
                                                double lon, Plan *p) {
  double gr = 0, gc = 0;
  if (!bw::sample::fraction(g.lat, lat, &gr) || !bw::sample::fraction(g.lon, lon, &gc))
    return false;
  if (method == BW_NEAREST) {
    p->r0 = p->r1 = g.lat.stored(bw::sample::nearest_index(g.lat, gr));
    p->c0 = p->c1 = g.lon.stored(bw::sample::nearest_index(g.lon, gc));
    p->u = p->t = 0;
    return true;
  }
  size_t a0, a1;
  bw::sample::linear_pair(g.lat, gr, &a0, &a1, &p->u);
  p->r0 = g.lat.stored(a0);
  p->r1 = g.lat.stored(a1);
  bw::sample::linear_pair(g.lon, gc, &a0, &a1, &p->t);
  p->c0 = g.lon.stored(a0);
  p->c1 = g.lon.stored(a1);
  return true;
}

// The value of a plan from one layer (NaN without data). The corners are
// taken in ascending order (r0 south of r1, c0 west of c1), so that both
// storage orders give the same bits.
template <typename Src>
double evaluate(int method, const Plan &p, Src *src) {
  if (method == BW_NEAREST) return src->get(p.r0, p.c0);
  double v[4] = {src->get(p.r0, p.c0), src->get(p.r0, p.c1), src->get(p.r1, p.c0),
                 src->get(p.r1, p.c1)};
  const double u = p.u, t = p.t;
  const double w[4] = {(1 - u) * (1 - t), (1 - u) * t, u * (1 - t), u * t};
  bool complete = true;
  for (int k = 0; k < 4; k++) {
    if (!std::isnan(v[k])) continue;
    if (w[k] == 0)
      v[k] = 0;
    else
      complete = false;
  }
  if (complete) return (1 - u) * ((1 - t) * v[0] + t * v[1]) + u * ((1 - t) * v[2] + t * v[3]);
  double sum = 0, wsum = 0;
  for (int k = 0; k < 4; k++) {
    if (std::isnan(v[k])) continue;
    sum += w[k] * v[k];
    wsum += w[k];
  }
  return wsum >= 0.5 ? sum / wsum : kNaN;
}

void put(size_t i, double v, unsigned char st, double *value, unsigned char *status) {
  value[i] = v;
  if (status != nullptr) status[i] = st;
}

template <typename E>
void sample_typed(bw_grid *g, int method, size_t n, const double *lat, const double *lon,
                  double *value, unsigned char *status) {
  if (g->time_weight < 0) {
    for (size_t i = 0; i < n; i++) put(i, kNaN, BW_OUTSIDE, value, status);
    return;
  }
  // The box of every cell the positions need, over slices of the positions
  // on the pool's threads (each plan depends on its position alone).
  const int threads = bw::default_threads();
  std::mutex merge;
  size_t ra = SIZE_MAX, rb = 0, ca = SIZE_MAX, cb = 0;
  bw::parallel_for(n, threads, kMinSlice, [&](size_t begin, size_t end) {
    size_t r0 = SIZE_MAX, r1 = 0, c0 = SIZE_MAX, c1 = 0;
    Plan q;
    for (size_t i = begin; i < end; i++) {
      if (!plan(*g, method, lat[i], lon[i], &q)) continue;
      r0 = std::min({r0, q.r0, q.r1});
      r1 = std::max({r1, q.r0, q.r1});
      c0 = std::min({c0, q.c0, q.c1});
      c1 = std::max({c1, q.c0, q.c1});
    }
    std::lock_guard<std::mutex> lock(merge);
    ra = std::min(ra, r0);
    rb = std::max(rb, r1);
    ca = std::min(ca, c0);
    cb = std::max(cb, c1);
  });
  Plan p;
  if (ra == SIZE_MAX) {
    for (size_t i = 0; i < n; i++) put(i, kNaN, BW_OUTSIDE, value, status);
    return;
  }
  const int nl = g->nlayers;
  const size_t budget =
      std::max<size_t>((g->budget - reader_share(g->budget)) / static_cast<size_t>(nl), 4096);
  std::unique_ptr<Source<E>> src[2];
  bool window = true;
  for (int l = 0; l < nl; l++) {
    src[l] = std::make_unique<Source<E>>(g, g->layers[l]);
    if (!src[l]->use_window(ra, rb, ca, cb, budget)) window = false;
  }
  const double w = g->time_weight;
  auto answer_plan = [&](size_t i, const Plan &q) {
    double v = evaluate(method, q, src[0].get());
    if (nl == 2) {
      const double v1 = evaluate(method, q, src[1].get());
      v = (1 - w) * v + w * v1;
    }
    put(i, v, std::isnan(v) ? BW_NODATA : BW_OK, value, status);
  };
  auto answer = [&](size_t i) {
    if (!plan(*g, method, lat[i], lon[i], &p)) {
      put(i, kNaN, BW_OUTSIDE, value, status);
      return;
    }
    answer_plan(i, p);
  };
  if (window) {
    // Each answer depends on its position and the windows alone (read-only
    // now): slices of the positions are answered on the pool's threads. In
    // a slice, positions go in runs: the plans of a run first, then its
    // cells, asked for a few positions ahead so that reads from memory
    // overlap.
    const WindowView<E> views[2] = {WindowView<E>{src[0]->window()},
                                    WindowView<E>{nl == 2 ? src[1]->window() : nullptr}};
    bw::parallel_for(n, threads, kMinSlice, [&](size_t begin, size_t end) {
      constexpr size_t kRun = 512, kAhead = 8;
      Plan plans[kRun];
      size_t which[kRun];
      WindowView<E> v0 = views[0], v1 = views[1];
      for (size_t b0 = begin; b0 < end; b0 += kRun) {
        const size_t m = std::min(kRun, end - b0);
        size_t k = 0;
        for (size_t i = b0; i < b0 + m; i++) {
          if (plan(*g, method, lat[i], lon[i], &plans[k]))
            which[k++] = i;
          else
            put(i, kNaN, BW_OUTSIDE, value, status);
        }
        for (size_t q = 0; q < k; q++) {
          if (q + kAhead < k) {
            v0.prefetch(plans[q + kAhead]);
            if (nl == 2) v1.prefetch(plans[q + kAhead]);
          }
          double v = evaluate(method, plans[q], &v0);
          if (nl == 2) v = (1 - w) * v + w * evaluate(method, plans[q], &v1);
          put(which[q], v, std::isnan(v) ? BW_NODATA : BW_OK, value, status);
        }
      }
    });
    return;
  }
  // Tiles: positions in blocks, each sorted by the tile of its first cell,
  // so that a block loads each of its tiles about once.
  for (int l = 0; l < nl; l++) src[l]->use_tiles(budget);
  const size_t kBlock = size_t{1} << 20;
  std::vector<uint64_t> keys;
  for (size_t b0 = 0; b0 < n; b0 += kBlock) {
    const size_t m = std::min(kBlock, n - b0);
    keys.clear();
    for (size_t i = 0; i < m; i++) {
      if (plan(*g, method, lat[b0 + i], lon[b0 + i], &p))
        keys.push_back(static_cast<uint64_t>(src[0]->tile_of(p.r0, p.c0)) << 32 | i);
      else
        put(b0 + i, kNaN, BW_OUTSIDE, value, status);
    }
    std::sort(keys.begin(), keys.end());
    for (uint64_t k : keys) answer(b0 + static_cast<size_t>(k & 0xffffffffu));
  }
}

// ---- Regions.

// Ascending indices [a0, a0 + count) of the centres inside [lo, hi] along a
// non-wrapping frame of the axis; count 0 when none.
void centres_within(const Axis &ax, double lo, double hi, long long *a0, long long *count) {
  const double tol = 1e-6;
  const double ga = (lo - ax.lo) / ax.astep, gb = (hi - ax.lo) / ax.astep;
  long long k0 = static_cast<long long>(std::ceil(ga - tol));
  long long k1 = static_cast<long long>(std::floor(gb + tol));
  if (!ax.periodic) {
    k0 = std::max(k0, 0ll);
    k1 = std::min(k1, static_cast<long long>(ax.m) - 1);
  } else if (k1 - k0 + 1 > static_cast<long long>(ax.m)) {
    k1 = k0 + static_cast<long long>(ax.m) - 1;
  }
  *a0 = k0;
  *count = k1 >= k0 ? k1 - k0 + 1 : 0;
}

template <typename E>
void region_layer(bw_grid *g, bw_grid::Layer &layer, size_t r0, size_t nr,
                  const std::vector<size_t> &cols_stored, size_t c_lo, size_t c_hi,
                  std::vector<double> *out, const std::vector<size_t> &rows_stored) {
  // One read over the stored rows and the span of stored columns needed
  // (the whole width when the region wraps), decoded in place.
  Block<E> b;
  b.r0 = r0;
  b.nr = nr;
  b.c0 = c_lo;
  b.nc = c_hi - c_lo + 1;
  read_block(g, layer, &b);
  out->resize(rows_stored.size() * cols_stored.size());
  size_t k = 0;
  for (size_t r : rows_stored)
    for (size_t c : cols_stored) (*out)[k++] = b.at(r, c);
}

template <typename E>
void region_typed(bw_grid *g, double west, double east, double south, double north,
                  bw_region *out) {
  if (std::isnan(west) || std::isnan(east) || std::isnan(south) || std::isnan(north) ||
      !std::isfinite(west) || !std::isfinite(east))
    fail(BW_EREGION, g->where() + ": a region bound is not a finite number");
  if (g->time_weight < 0)
    fail(BW_EREGION, g->where() + ": the time asked for lies outside the time axis");
  if (south > north) std::swap(south, north);
  // Rows.
  long long ra = 0, nrows = 0;
  centres_within(g->lat, south, north, &ra, &nrows);
  // Columns: the region runs eastward from west for width degrees.
  double width = east - west;
  if (width < 0) width += 360.0 * std::ceil(-width / 360.0);
  const Axis &lx = g->lon;
  long long ca = 0, ncols = 0;
  if (lx.periodic) {
    centres_within(lx, west, west + width, &ca, &ncols);
  } else {
    // Try the region in the turns that can meet the grid's extent.
    const double w0 = west - 360.0 * std::floor((west - lx.lo_edge) / 360.0);
    for (double w : {w0 - 360.0, w0}) {
      long long a = 0, c = 0;
      centres_within(lx, w, w + width, &a, &c);
      if (c > ncols) {
        ca = a;
        ncols = c;
      }
    }
  }
  if (nrows == 0 || ncols == 0)
    fail(BW_EREGION, g->where() + ": no cell centre lies inside the region");
  if (static_cast<unsigned long long>(nrows) >
      SIZE_MAX / sizeof(double) / static_cast<unsigned long long>(ncols))
    throw std::bad_alloc();
  const long long m = static_cast<long long>(lx.m);
  std::vector<size_t> rows_stored, cols_stored;
  for (long long k = ra + nrows - 1; k >= ra; k--)  // north first
    rows_stored.push_back(g->lat.stored(static_cast<size_t>(k)));
  size_t c_lo = SIZE_MAX, c_hi = 0;
  for (long long k = ca; k < ca + ncols; k++) {
    const long long a = ((k % m) + m) % m;
    const size_t c = lx.stored(static_cast<size_t>(a));
    cols_stored.push_back(c);
    c_lo = std::min(c_lo, c);
    c_hi = std::max(c_hi, c);
  }
  const size_t r_lo = std::min(rows_stored.front(), rows_stored.back());
  const size_t r_hi = std::max(rows_stored.front(), rows_stored.back());
  std::vector<double> d0, d1;
  region_layer<E>(g, g->layers[0], r_lo, r_hi - r_lo + 1, cols_stored, c_lo, c_hi, &d0,
                  rows_stored);
  if (g->nlayers == 2) {
    region_layer<E>(g, g->layers[1], r_lo, r_hi - r_lo + 1, cols_stored, c_lo, c_hi, &d1,
                    rows_stored);
    const double w = g->time_weight;
    for (size_t k = 0; k < d0.size(); k++) d0[k] = (1 - w) * d0[k] + w * d1[k];
  }
  const size_t nr = rows_stored.size(), nc = cols_stored.size();
  double *data = static_cast<double *>(std::malloc(nr * nc * sizeof(double)));
  double *lats = static_cast<double *>(std::malloc(nr * sizeof(double)));
  double *lons = static_cast<double *>(std::malloc(nc * sizeof(double)));
  if (data == nullptr || lats == nullptr || lons == nullptr) {
    std::free(data);
    std::free(lats);
    std::free(lons);
    throw std::bad_alloc();
  }
  std::copy(d0.begin(), d0.end(), data);
  for (size_t k = 0; k < nr; k++)
    lats[k] =
        g->lat.lo + static_cast<double>(ra + nrows - 1 - static_cast<long long>(k)) * g->lat.astep;
  // Longitudes continue eastward from the first centre, given in the turn
  // that starts at west.
  double lon0 = lx.lo + static_cast<double>(ca) * lx.astep;
  lon0 -= 360.0 * std::floor((lon0 - west) / 360.0 + 1e-9);
  for (size_t k = 0; k < nc; k++) lons[k] = lon0 + static_cast<double>(k) * lx.astep;
  out->nlat = nr;
  out->nlon = nc;
  out->lat = lats;
  out->lon = lons;
  out->data = data;
  out->north = std::min(90.0, lats[0] + g->lat.astep / 2);
  out->south = std::max(-90.0, lats[nr - 1] - g->lat.astep / 2);
  out->west = lons[0] - lx.astep / 2;
  out->east = lons[nc - 1] + lx.astep / 2;
}

// Stores a message; when even that needs memory that is not there, the
// message is left empty (the code still says what happened).
void set_message(std::string *message, const std::string &prefix, const char *what) noexcept {
  try {
    *message = prefix.empty() ? std::string(what) : prefix + ": " + what;
  } catch (...) {
    message->clear();
  }
}

// Runs fn, turning failures into return codes and messages; where names
// the file and variable for failures that do not say so themselves.
template <typename Fn>
int guarded(std::string *message, const bw_grid *where, const char *path, Fn fn) noexcept {
  std::string prefix;
  try {
    message->clear();
    if (where != nullptr)
      prefix = where->where();
    else if (path != nullptr)
      prefix = path;
    fn();
    return 0;
  } catch (const Failure &f) {
    set_message(message, "", f.what.c_str());
    return f.code;
  } catch (const std::bad_alloc &) {
    set_message(message, prefix, "out of memory");
    return BW_ENOMEM;
  } catch (const std::exception &e) {
    set_message(message, prefix, e.what());
    return BW_EINTERNAL;
  } catch (...) {
    set_message(message, prefix, "internal failure");
    return BW_EINTERNAL;
  }
}

}  // namespace

extern "C" {

int bw_grid_open(const char *path, const bw_grid_options *opt, bw_grid **out) {
  if (out != nullptr) *out = nullptr;
  std::unique_ptr<bw_grid> g;
  const int code = guarded(&open_error, nullptr, path, [&] {
    if (path == nullptr || out == nullptr) fail(BW_EARG, "bw_grid_open: null path or handle");
    g.reset(new bw_grid);
    open_grid(g.get(), path, opt);
  });
  if (code != 0) {
    // Closing needs no message; a failure to allocate the message is moot.
    try {
      g.reset();
    } catch (...) {
    }
    return code;
  }
  *out = g.release();
  return 0;
}

void bw_grid_close(bw_grid *g) { delete g; }

int bw_grid_sample(bw_grid *g, int method, size_t n, const double *lat, const double *lon,
                   double *value, unsigned char *status) {
  if (g == nullptr) return BW_EARG;
  return guarded(&g->message, g, nullptr, [&] {
    if (method != BW_NEAREST && method != BW_BILINEAR)
      fail(BW_EARG, g->where() + ": unknown method " + std::to_string(method));
    if (n == 0) return;
    if (lat == nullptr || lon == nullptr || value == nullptr)
      fail(BW_EARG, g->where() + ": null position or value array");
    if (g->float_blocks)
      sample_typed<float>(g, method, n, lat, lon, value, status);
    else
      sample_typed<double>(g, method, n, lat, lon, value, status);
  });
}

int bw_grid_region(bw_grid *g, double west, double east, double south, double north,
                   bw_region *out) {
  if (out != nullptr) std::memset(out, 0, sizeof *out);
  if (g == nullptr || out == nullptr) return BW_EARG;
  return guarded(&g->message, g, nullptr, [&] {
    if (g->float_blocks)
      region_typed<float>(g, west, east, south, north, out);
    else
      region_typed<double>(g, west, east, south, north, out);
  });
}

void bw_region_free(bw_region *r) {
  if (r == nullptr) return;
  std::free(r->data);
  std::free(r->lat);
  std::free(r->lon);
  std::memset(r, 0, sizeof *r);
}

const char *bw_strerror(int code) {
  switch (code) {
    case 0:
      return "success";
    case BW_EARG:
      return "invalid argument";
    case BW_EOPEN:
      return "cannot open the file";
    case BW_ENOVAR:
      return "no suitable grid variable";
    case BW_EGEOMETRY:
      return "no regular latitude/longitude geometry";
    case BW_EINDEX:
      return "bad index of a leading dimension";
    case BW_ETIME:
      return "bad time or no time axis";
    case BW_ECALENDAR:
      return "unsupported calendar or time unit";
    case BW_ENETCDF:
      return "netCDF read failed";
    case BW_ENOMEM:
      return "out of memory";
    case BW_EREGION:
      return "empty or invalid region";
    case BW_EINTERNAL:
      return "internal failure";
    default:
      return "unknown error code";
  }
}

const char *bw_grid_last_error(const bw_grid *g) {
  return g == nullptr ? open_error.c_str() : g->message.c_str();
}

int bw_grid_get_info(const bw_grid *cg, bw_grid_info *out) {
  if (cg == nullptr || out == nullptr) return BW_EARG;
  bw_grid *g = const_cast<bw_grid *>(cg);
  std::memset(out, 0, sizeof *out);
  try {
    g->lead_names_c.clear();
    for (const std::string &s : g->lead_dim) g->lead_names_c.push_back(s.c_str());
  } catch (...) {
    return BW_ENOMEM;
  }
  out->path = g->path.c_str();
  out->varname = g->varname.c_str();
  out->nc_type = g->type;
  const Axis *axes[2] = {&g->lat, &g->lon};
  bw_grid_axis *outs[2] = {&out->lat, &out->lon};
  for (int k = 0; k < 2; k++) {
    const Axis &a = *axes[k];
    bw_grid_axis &o = *outs[k];
    o.dim = a.dim.c_str();
    o.coord = a.coord.c_str();
    o.n = a.n;
    o.first = a.first;
    o.step = a.step;
    o.periodic = a.periodic;
    o.repeated = a.repeated;
    o.nodes = a.nodes;
    o.lo_edge = a.lo_edge;
    o.hi_edge = a.hi_edge;
  }
  out->node_offset = g->node_offset;
  out->lon_first = g->transposed;
  const Decoding &d = g->dec;
  out->raw = d.raw;
  out->has_fill = d.has_fill;
  out->fill = d.fill;
  out->n_missing = d.missing.size();
  out->missing = d.missing.empty() ? nullptr : d.missing.data();
  out->has_valid_min = d.has_min;
  out->has_valid_max = d.has_max;
  out->valid_min = d.vmin;
  out->valid_max = d.vmax;
  out->packed = d.has_scale || d.has_offset;
  out->scale_factor = d.scale;
  out->add_offset = d.offset;
  out->n_lead = g->lead_dim.size();
  out->lead_dim = g->lead_names_c.empty() ? nullptr : g->lead_names_c.data();
  out->lead_len = g->lead_len.empty() ? nullptr : g->lead_len.data();
  out->lead_index = g->lead_index.empty() ? nullptr : g->lead_index.data();
  out->time_dim = g->time_dim;
  out->time_units = g->tconv.units.c_str();
  out->calendar = g->tconv.calendar.c_str();
  if (!g->times.empty()) {
    out->time_first = g->times.front();
    out->time_last = g->times.back();
  }
  out->time_first_iso = g->time_first_iso.c_str();
  out->time_last_iso = g->time_last_iso.c_str();
  out->time_value_iso = g->time_value_iso.c_str();
  out->time_requested = g->time_requested;
  out->time_value = g->time_value;
  out->time_weight = g->time_weight;
  return 0;
}

}  // extern "C"
