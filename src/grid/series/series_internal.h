/* Internal pieces of the series (grid_series.h): the handle, its cache of
 * sampling handles and the per-record planning. Not installed, not
 * exported. */
#ifndef BRINDLEWICK_SERIES_INTERNAL_H
#define BRINDLEWICK_SERIES_INTERNAL_H

#include <netcdf.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "grid_sample.h"
#include "grid_sample_internal.h"
#include "grid_series.h"

namespace bw {
namespace series {

/* A failure on the way, turned into a return code at the C edge. */
struct Failure {
  int code;
  std::string what;
};

[[noreturn]] void fail(int code, const std::string &what);

/* Sampling handles of (file, index along the time axis, stored level),
 * opened on demand, at most s.max_open at once, the least recently used idle
 * one closed first. A handle acquired is used by one thread until released;
 * acquire and release may be called from several threads at once. */
class Cache {
 public:
  ~Cache() { clear(); }
  // The handle of a key, opened when no idle one is open. Throws Failure.
  bw_grid *acquire(const bw_series &s, size_t file, size_t index, size_t level);
  void release(bw_grid *g);
  void clear();
  size_t open_now() const { return entries_.size(); }
  size_t most_open = 0;
  size_t opened = 0;
  size_t opened_direct = 0;  // of opened, those reading the stored chunks directly

 private:
  struct Entry {
    size_t file, index, level;
    bw_grid *g;
    uint64_t used;
    bool in_use;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  size_t opening_ = 0;  // handles being opened, not yet in entries_
  uint64_t clock_ = 0;
};

/* What sampling a file without opening it through netCDF again needs
 * (series_direct.cpp). record_direct takes the scan's handle g (setting it
 * to null) when its data variable's chunks can be read directly, and closes
 * its netCDF file; null (g left as it is) otherwise. before: the previous
 * file's, whose axes are shared when the same.  open_direct gives a
 * sampling handle of (file, time index, stored level) reading the stored
 * chunks, or null when the file has no map or the file at its path is no
 * longer the one mapped: the caller then opens it through netCDF. */
struct FileDirect;
std::shared_ptr<const FileDirect> record_direct(bw_grid *&g, const FileDirect *before);
bw_grid *open_direct(const bw_series &s, size_t file, size_t index, size_t level);

/* Where one record lies in the series: the earlier (or only) step s0 and the
 * weight wt of s0 + 1, the lower (or only) level p0 in ascending order of
 * value and the weight wz of p0 + 1. */
struct Plan {
  size_t s0 = 0, p0 = 0;
  double wt = 0, wz = 0;
  bool beyond_gap = false;  // no data, sampled only to tell outside apart
};

/* Plans one record at time *t and level *z (either NULL when not given: the
 * only step, the fixed level); false when it is outside in time or level. */
bool plan_record(const bw_series &s, const double *t, const double *z, Plan *p);

/* The work of bw_series_open (on a fresh handle) and bw_series_sample, with
 * arguments already checked. Throw Failure. */
void open_series(bw_series *s, const char *const *paths, size_t npaths,
                 const bw_series_options *opt);
void sample_series(bw_series *s, int method, size_t n, const double *lat, const double *lon,
                   const double *time, const double *level, double *value, unsigned char *status);

}  // namespace series
}  // namespace bw

struct bw_series {
  std::vector<std::string> paths;
  std::vector<const char *> path_ptrs;
  std::string varname;
  int value_type = NC_DOUBLE;      // a value's type for its reader (bw_series_value_type)
  std::vector<std::string> index;  // the caller's fixings
  int raw = 0;
  size_t budget = 0;  // per cached handle
  size_t max_open = BW_SERIES_OPEN_MAX;
  int time_method = BW_TIME_LINEAR;
  double max_gap = 0;
  int level_method = BW_LEVEL_LINEAR;

  // Time: steps in reference units, increasing, each with its file and
  // index along that file's time axis.
  bool has_time = false;
  std::string time_dim;
  bw::sample::TimeConv ref;
  std::vector<double> step_time;
  std::vector<size_t> step_file, step_index;
  std::string first_iso, last_iso;

  // Level: stored values, and the stored index of each level in ascending
  // order of value.
  bool has_level = false;
  bool level_fixed = false;
  double level_value = 0;
  std::string level_dim, level_units, level_positive;
  std::vector<double> levels;
  std::vector<double> zs;  // ascending
  std::vector<size_t> zorder;

  // Per file: what reading its chunks directly needs, or null.
  std::vector<std::shared_ptr<const bw::series::FileDirect>> direct;
  bw::series::Cache cache;
  std::string error;

  ~bw_series() { bw::sample::time_release(&ref); }
};

#endif
