/*
 * Checks the arguments of the C interface, passes the work to bw::sample and turns what comes back
 * into codes, arrays and plain structures. Calls that may throw mostly run inside guarded, which
 * clears the previous message before the work starts; an open that fails leaves no handle, so its
 * message goes to a per-thread string instead. The info getters lend pointers into the handle,
 * which end with it. Regions and point lists belong to the caller, who gives them back through
 * their own free functions.
 */
#include "grid_sample.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "grid_sample_handle.h"
#include "grid_sample_swath.h"

// The C edge of the sampling path: every failure becomes a return code and
// the handle's message.

using bw::sample::fail;
using bw::sample::Failure;

namespace {

// Message of this thread's latest open, read through bw_grid_last_error(nullptr). Being per
// thread, it is not overwritten by an open that fails elsewhere at the same time.
thread_local std::string open_error;

// Stores a message; when even that needs memory that is not there, the
// message is left empty (the code still says what happened).
void set_message(std::string *message, const std::string &prefix, const char *what) noexcept {
  // Joining the strings can throw, and this runs inside the handlers of a noexcept function, where
  // an escaping exception would end the process.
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
  // Declared outside the try so the handlers can read it. If building it throws, it is still empty
  // and the message carries the cause alone.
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
    // std::bad_alloc derives from std::exception, so its handler has to come first; otherwise
    // running out of memory would be reported as BW_EINTERNAL.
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
  return bw_grid_open2(path, opt, nullptr, out);
}

int bw_grid_open2(const char *path, const bw_grid_options *opt, const bw_grid_swath_options *sw,
                  bw_grid **out) {
  // Cleared before any check, so after a failed open the caller holds a null handle, which
  // bw_grid_close accepts.
  if (out != nullptr) *out = nullptr;
  std::unique_ptr<bw_grid> g;
  const int code = guarded(&open_error, nullptr, path, [&] {
    if (path == nullptr || out == nullptr) fail(BW_EARG, "bw_grid_open: null path or handle");
    // The comparison is negated so that a radius that is not a number is refused too: NaN >= 0 is
    // false. Infinity passes that comparison and needs its own test; 0 is accepted. The match-up
    // window below follows the same pattern.
    if (sw != nullptr && (!(sw->radius >= 0) || std::isinf(sw->radius)))
      fail(BW_EARG,
           std::string(path) + ": the radius of influence must be a length in metres (0 or more)");
    if (sw != nullptr && (!(sw->max_gap >= 0) || std::isinf(sw->max_gap)))
      fail(BW_EARG,
           std::string(path) + ": the match-up window must be a number of seconds (0 or more)");
    // The unique_ptr owns the handle before open_grid fills it, so an exception half way through
    // still destroys it. Ownership passes to the caller only once the code is 0.
    g.reset(new bw_grid);
    bw::sample::open_grid(g.get(), path, opt, sw);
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

// A null handle is allowed. Strings and arrays lent by the getters, and the text from
// bw_grid_last_error, must not be used afterwards.
void bw_grid_close(bw_grid *g) { delete g; }

// Without a handle there is nowhere to keep a message, so the code alone reports a null one; the
// other calls do likewise.
int bw_grid_set_budget(bw_grid *g, size_t bytes) {
  if (g == nullptr) return BW_EARG;
  return guarded(&g->message, g, nullptr, [&] { bw::sample::set_budget(g, bytes); });
}

int bw_grid_sample(bw_grid *g, int method, size_t n, const double *lat, const double *lon,
                   double *value, unsigned char *status) {
  if (g == nullptr) return BW_EARG;
  return guarded(&g->message, g, nullptr, [&] {
    if (method != BW_NEAREST && method != BW_BILINEAR)
      fail(BW_EARG, g->where() + ": unknown method " + std::to_string(method));
    // An empty batch succeeds even with null arrays, but only after the method has been checked: n
    // = 0 with an unknown method still gives BW_EARG.
    if (n == 0) return;
    if (lat == nullptr || lon == nullptr || value == nullptr)
      fail(BW_EARG, g->where() + ": null position or value array");
    bw::sample::sample(g, method, n, lat, lon, value, nullptr, status);
  });
}

int bw_grid_sample_int64(bw_grid *g, int method, size_t n, const double *lat, const double *lon,
                         double *value, long long *ivalue, unsigned char *status) {
  if (g == nullptr) return BW_EARG;
  return guarded(&g->message, g, nullptr, [&] {
    if (method != BW_NEAREST && method != BW_BILINEAR)
      fail(BW_EARG, g->where() + ": unknown method " + std::to_string(method));
    if (n == 0) return;
    // The integer array is required here, whereas bw_grid_sample passes null in its place to the
    // same routine.
    if (lat == nullptr || lon == nullptr || value == nullptr || ivalue == nullptr)
      fail(BW_EARG, g->where() + ": null position or value array");
    bw::sample::sample(g, method, n, lat, lon, value, ivalue, status);
  });
}

// Works on a const handle and therefore bypasses guarded, which would write the message. Failures
// are told by the code alone, and bw_grid_last_error keeps whatever an earlier call left. Unlike
// in bw_grid_sample_int64, ivalue may be null here and is passed on as it is.
int bw_grid_sample_held(const bw_grid *g, int method, size_t n, const double *lat,
                        const double *lon, double *value, long long *ivalue,
                        unsigned char *status) {
  if (g == nullptr || (method != BW_NEAREST && method != BW_BILINEAR)) return BW_EARG;
  if (n > 0 && (lat == nullptr || lon == nullptr || value == nullptr)) return BW_EARG;
  try {
    return bw::sample::sample_held(*g, method, n, lat, lon, value, ivalue, status) ? 0 : BW_EARG;
  } catch (const std::bad_alloc &) {
    // The call's own bookkeeping; nothing is read.
    return BW_ENOMEM;
  } catch (...) {
    return BW_EINTERNAL;
  }
}

int bw_grid_exact_integers(const bw_grid *g) {
  return g != nullptr && bw::sample::exact_integers(*g) ? 1 : 0;
}

int bw_grid_region(bw_grid *g, double west, double east, double south, double north,
                   bw_region *out) {
  // Zeroed before the handle is checked, so even a call refused for a null handle leaves a
  // structure that bw_region_free can take.
  if (out != nullptr) std::memset(out, 0, sizeof *out);
  if (g == nullptr || out == nullptr) return BW_EARG;
  return guarded(&g->message, g, nullptr,
                 [&] { bw::sample::region(g, west, east, south, north, out); });
}

void bw_region_free(bw_region *r) {
  if (r == nullptr) return;
  std::free(r->data);
  std::free(r->lat);
  std::free(r->lon);
  // Clearing the pointers makes a second call on the same structure harmless. The structure itself
  // stays the caller's.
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
      return "no usable latitude/longitude geometry";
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
    case BW_EATTR:
      return "a decoding attribute of the wrong type or length";
    default:
      return "unknown error code";
  }
}

// The text stays valid only until the next call that changes this message, so a caller that needs
// it longer must copy it.
const char *bw_grid_last_error(const bw_grid *g) {
  return g == nullptr ? open_error.c_str() : g->message.c_str();
}

int bw_grid_get_info(const bw_grid *cg, bw_grid_info *out) {
  if (cg == nullptr || out == nullptr) return BW_EARG;
  // The array of C string pointers for lead_dim must outlive this call, so it is kept in the
  // handle; the cast is needed to refill it.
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
  // Pairs each axis with its place in the result, so that latitude and longitude are copied by the
  // same loop.
  const bw::sample::Axis *axes[2] = {&g->lat, &g->lon};
  bw_grid_axis *outs[2] = {&out->lat, &out->lon};
  for (int k = 0; k < 2; k++) {
    const bw::sample::Axis &a = *axes[k];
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
  const bw::sample::Decoding &d = g->dec;
  out->raw = d.raw;
  out->has_fill = d.has_fill;
  out->fill = d.fill;
  out->n_missing = d.missing.size();
  // Empty lists are given as null, since data() of an empty vector need not be null. The leading
  // dimensions below are treated alike.
  out->missing = d.missing.empty() ? nullptr : d.missing.data();
  out->has_valid_min = d.has_min;
  out->has_valid_max = d.has_max;
  out->valid_min = d.vmin;
  out->valid_max = d.vmax;
  // Either attribute is enough: a variable with only an offset counts as packed.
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
  // front and back must not be called on an empty vector; without times both fields keep the zero
  // from the memset.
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

int bw_grid_get_spacing(const bw_grid *g, int axis, bw_grid_spacing *out) {
  if (out != nullptr) std::memset(out, 0, sizeof *out);
  if (g == nullptr || out == nullptr || (axis != BW_AXIS_LAT && axis != BW_AXIS_LON))
    return BW_EARG;
  const bw::sample::Axis &a = axis == BW_AXIS_LAT ? g->lat : g->lon;
  out->regular = a.regular;
  out->min_step = a.min_step;
  out->max_step = a.max_step;
  out->bounds = a.bounds.c_str();
  out->n = a.n;
  out->centre = a.cell_centre.data();
  out->lower = a.cell_lo.data();
  out->upper = a.cell_hi.data();
  return 0;
}

int bw_grid_get_swath_info(const bw_grid *g, bw_grid_swath_info *out) {
  if (g == nullptr || out == nullptr) return BW_EARG;
  bw::sample::swath_info(*g, out);
  return 0;
}

int bw_grid_sample_report(bw_grid *g, int method, size_t n, const double *lat, const double *lon,
                          const double *time, double *value, unsigned char *status,
                          double *distance, double *pixel_time) {
  if (g == nullptr) return BW_EARG;
  return guarded(&g->message, g, nullptr, [&] {
    if (!g->swath)
      fail(BW_EARG, g->where() + ": a report of pixels needs 2-D positions; the grid is regular");
    if (method != BW_NEAREST && method != BW_BILINEAR)
      fail(BW_EARG, g->where() + ": unknown method " + std::to_string(method));
    if (n == 0) return;
    if (lat == nullptr || lon == nullptr || value == nullptr)
      fail(BW_EARG, g->where() + ": null position or value array");
    // Times matter only with a window above 0. With max_gap 600 a null time array gives BW_ETIME;
    // with max_gap 0 the times are ignored and null is passed on, even if the caller supplied
    // them.
    if (g->swath->max_gap > 0 && time == nullptr)
      fail(BW_ETIME, g->where() + ": a match-up window needs the positions' times");
    bw::sample::swath_sample(g, method, n, lat, lon, g->swath->max_gap > 0 ? time : nullptr, value,
                             nullptr, status, distance, pixel_time);
  });
}

int bw_grid_region_points(bw_grid *g, double west, double east, double south, double north,
                          bw_points *out) {
  if (out != nullptr) std::memset(out, 0, sizeof *out);
  if (g == nullptr || out == nullptr) return BW_EARG;
  const int code = guarded(&g->message, g, nullptr, [&] {
    if (g->swath) return bw::sample::swath_points(g, west, east, south, north, out);
    // A regular grid is read as a region and its axes are expanded to one position per value, row
    // by row. With nlat 2 and nlon 3, n is 6, and row 1, column 2 lands at 1 * 3 + 2 = 5, matching
    // the order of the data.
    bw_region r{};
    try {
      bw::sample::region(g, west, east, south, north, &r);
      const size_t n = r.nlat * r.nlon;
      out->lat = static_cast<double *>(std::malloc(n * sizeof(double)));
      out->lon = static_cast<double *>(std::malloc(n * sizeof(double)));
      if (out->lat == nullptr || out->lon == nullptr) throw std::bad_alloc();
      for (size_t i = 0; i < r.nlat; i++)
        for (size_t c = 0; c < r.nlon; c++) {
          out->lat[i * r.nlon + c] = r.lat[i];
          out->lon[i * r.nlon + c] = r.lon[c];
        }
      out->n = n;
      out->data = r.data;
      // The values move to the result without a copy; clearing the pointer keeps bw_region_free
      // from releasing them as well.
      r.data = nullptr;
    } catch (...) {
      // Frees the region before guarded turns the exception into a code; the arrays already hung
      // on out are released after guarded returns.
      bw_region_free(&r);
      throw;
    }
    bw_region_free(&r);
  });
  if (code != 0) bw_points_free(out);
  return code;
}

void bw_points_free(bw_points *p) {
  if (p == nullptr) return;
  std::free(p->lat);
  std::free(p->lon);
  std::free(p->data);
  std::memset(p, 0, sizeof *p);
}

}  // extern "C"
