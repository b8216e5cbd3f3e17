/*
 * Puts a C interface on the series code: arguments are checked here, the work is handed on, and
 * failures come back as return codes. Calls that can explain a failure run their body inside
 * guarded, so that what it throws ends as a code and a message instead of crossing into C. The
 * message is kept in the handle, or in a per-thread string while opening, since a failed open
 * leaves no handle to hold it. The plain queries return a bare code and leave the stored message
 * as it was.
 */
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include "grid_series.h"
#include "series_internal.h"

namespace {

// The message of this thread's last failed bw_series_open.
thread_local std::string open_error;

// Runs body, turning what it throws into a return code and a message.
template <typename F>
int guarded(std::string *error, F body) {
  try {
    body();
    // A success empties the message, so the text of an earlier failure is not taken for this
    // call's.
    error->clear();
    return 0;
  } catch (const bw::series::Failure &f) {
    *error = f.what;
    return f.code;
  } catch (const std::bad_alloc &) {
    *error = "out of memory";
    return BW_ENOMEM;
  } catch (...) {
    *error = "unexpected failure";
    return BW_EINTERNAL;
  }
}

}  // namespace

extern "C" {

int bw_series_open(const char *const *paths, size_t npaths, const bw_series_options *opt,
                   bw_series **out) {
  // Set before any check, so that a failed open leaves the caller a null handle and not an old
  // pointer.
  if (out != nullptr) *out = nullptr;
  bw_series *s = nullptr;
  const int code = guarded(&open_error, [&] {
    if (paths == nullptr || out == nullptr) bw::series::fail(BW_EARG, "a null argument");
    if (npaths == 0) bw::series::fail(BW_EARG, "a series needs at least one file");
    s = new bw_series;
    bw::series::open_series(s, paths, npaths, opt);
  });
  if (code != 0) {
    // s is null when the arguments were refused, and partly filled when open_series threw; its
    // destructor releases what it had gathered by then.
    delete s;
    return code;
  }
  *out = s;
  return 0;
}

void bw_series_close(bw_series *s) { delete s; }

int bw_series_sample(bw_series *s, int method, size_t n, const double *lat, const double *lon,
                     const double *time, const double *level, double *value,
                     unsigned char *status) {
  if (s == nullptr) return BW_EARG;
  return guarded(&s->error, [&] {
    using bw::series::fail;
    if (method != BW_NEAREST && method != BW_BILINEAR)
      fail(BW_EARG, "unknown method " + std::to_string(method));
    if (n > 0 && (lat == nullptr || lon == nullptr || value == nullptr))
      fail(BW_EARG, "a null argument");
    // Without times plan_record leaves every record at step 0, which is right only when there is
    // no other step.
    if (time == nullptr && s->has_time && s->step_time.size() > 1)
      fail(BW_EARG, "the series has " + std::to_string(s->step_time.size()) +
                        " steps: each record needs a time");
    if (time != nullptr && !s->has_time)
      fail(BW_EARG, s->paths[0] + ": times were given but the variable has no time axis");
    if (level != nullptr && !s->has_level)
      fail(BW_EARG, "levels were given but the series has no level option");
    // A fixed level stands in for missing levels; when both are there, plan_record takes the
    // record's own.
    if (level == nullptr && s->has_level && !s->level_fixed)
      fail(BW_EARG, "the level option " + s->level_dim + " needs a level per record");
    if (n > 0) bw::series::sample_series(s, method, n, lat, lon, time, level, value, status);
  });
}

// The gap is in the units of step_time and is measured to the nearest step, not between steps; 0
// turns the test off. With steps at 0 and 10 and a gap of 3, a record at 2 is interpolated, while
// one at 4 is 4 away from the nearest step and gets no data.
int bw_series_set_max_gap(bw_series *s, double max_gap) {
  if (s == nullptr) return BW_EARG;
  return guarded(&s->error, [&] {
    if (!(max_gap >= 0) || std::isinf(max_gap))
      bw::series::fail(BW_EARG, "the maximum gap must be a finite number, 0 or more");
    s->max_gap = max_gap;
  });
}

int bw_series_time(bw_series *s, const char *when, double *out) {
  if (s == nullptr) return BW_EARG;
  return guarded(&s->error, [&] {
    using bw::series::fail;
    if (when == nullptr || out == nullptr) fail(BW_EARG, "a null argument");
    if (!s->has_time) fail(BW_ETIME, s->paths[0] + ": the series has no time axis");
    std::string why;
    if (bw::sample::time_value(s->ref, when, out, &why) != 0)
      fail(BW_ETIME, "time \"" + std::string(when) + "\": " + why);
  });
}

int bw_series_format_time(const bw_series *s, double t, char *buf, size_t size) {
  if (s == nullptr || buf == nullptr || size == 0) return BW_EARG;
  // Emptied first, so that the failures below leave a valid empty string.
  buf[0] = '\0';
  if (!s->has_time) return BW_ETIME;
  std::string iso;
  try {
    iso = bw::sample::time_iso(s->ref, t);
  } catch (...) {
    return BW_ENOMEM;
  }
  if (iso.empty()) return BW_ETIME;
  // The terminator needs a byte too: a text of 20 characters takes a buffer of 21. A shorter
  // buffer is refused rather than given a cut time.
  if (iso.size() + 1 > size) return BW_EARG;
  std::snprintf(buf, size, "%s", iso.c_str());
  return 0;
}

int bw_series_get_info(const bw_series *s, bw_series_info *out) {
  if (s == nullptr || out == nullptr) return BW_EARG;
  *out = bw_series_info{};
  // The pointers handed out here lead into the handle's own strings and arrays, so they end with
  // bw_series_close.
  out->nfiles = s->paths.size();
  out->paths = s->path_ptrs.data();
  out->varname = s->varname.c_str();
  out->time_dim = s->time_dim.c_str();
  out->time_units = s->has_time ? s->ref.units.c_str() : "";
  out->calendar = s->has_time ? s->ref.calendar.c_str() : "";
  out->time_unit_seconds = s->has_time ? s->ref.unit_seconds : 0;
  out->nsteps = s->step_time.size();
  out->step_time = s->step_time.data();
  out->step_file = s->step_file.data();
  out->step_index = s->step_index.data();
  out->time_first_iso = s->first_iso.c_str();
  out->time_last_iso = s->last_iso.c_str();
  out->level_dim = s->level_dim.c_str();
  out->nlevels = s->levels.size();
  out->levels = s->levels.data();
  out->level_units = s->level_units.c_str();
  out->level_positive = s->level_positive.c_str();
  out->level_fixed = s->level_fixed;
  // NaN tells "no fixed level" apart from a level fixed at 0.
  out->level_value = s->level_fixed ? s->level_value : std::numeric_limits<double>::quiet_NaN();
  out->max_open = s->max_open;
  out->open_now = s->cache.open_now();
  out->most_open = s->cache.most_open;
  out->opened = s->cache.opened;
  return 0;
}

int bw_series_value_type(const bw_series *s, int *nc_type) {
  if (s == nullptr || nc_type == nullptr) return BW_EARG;
  *nc_type = s->value_type;
  return 0;
}

// The pointer leads into the stored string, which the next guarded call on the same handle, or the
// next open on this thread, rewrites; copy the text to keep it.
const char *bw_series_last_error(const bw_series *s) {
  return s == nullptr ? open_error.c_str() : s->error.c_str();
}

}  // extern "C"
